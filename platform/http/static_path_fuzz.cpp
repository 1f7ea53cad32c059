// libFuzzer target for the static-file stage: the input is the raw request
// path. Whatever it is, an answered file lies under the root (links and all),
// and a path that names nothing there passes on with a clean answer.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/http/stage_test_support.hpp"
#include "platform/http/static_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform::http;

void WriteFile(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// A root with a few files, a directory with an index, and links that lead
// out of it, beside a secret that must never be answered.
struct Tree {
  Tree() {
    std::array<char, 64> pattern{};
    std::string("/tmp/velnorik-static-fuzz.XXXXXX").copy(pattern.data(), pattern.size() - 1);
    base = ::mkdtemp(pattern.data());
    root = base / "web";
    fs::create_directories(root / "css");
    fs::create_directories(root / "docs");
    WriteFile(root / "css" / "app.css", "body{}");
    WriteFile(root / "docs" / "index.html", "<p>docs</p>");
    WriteFile(root / "robots.txt", "User-agent: *");
    WriteFile(base / "secret.env", "ADMIN_PASSWORD=leaked");
    fs::create_symlink(base / "secret.env", root / "secret.txt");
    fs::create_symlink(base, root / "up");
    root = fs::canonical(root);
  }
  ~Tree() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  fs::path base;
  fs::path root;
};

fs::path PathOfDescriptor(int fd) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
}

bool IsBeneath(const fs::path& root, const fs::path& path) {
  auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return rootEnd == root.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tree tree;
  // The sweep of kept files runs on a loop that is never run here.
  static boost::asio::io_context sweeps;
  static const Handler stage = StaticFiles(tree.root.string(), sweeps);

  // The target as the server takes it apart: the path is what precedes "?".
  Ctx probe = testing::MakeCtx("GET", std::string(reinterpret_cast<const char*>(data), size));
  testing::NextSpy next;
  next.Attach(probe);
  if (testing::RunStage(stage, probe)) std::abort();

  const Response& response = probe.Res();
  if (const auto* file = std::get_if<FileBody>(&response.body)) {
    if (next.calls != 0 || !IsBeneath(tree.root, PathOfDescriptor(file->file->Fd()))) std::abort();
  } else if (next.calls == 1) {
    if (response.status != 200 || response.headers.Has("Content-Type") || !testing::BodyText(probe).empty()) {
      std::abort();
    }
  } else if (response.status != 400 && response.status != 304) {
    std::abort();
  }
  return 0;
}
