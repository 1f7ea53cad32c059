// POST /admin/upload: storing an image uploaded from the editor.

#include "internal/services/handler/admin/upload.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "internal/services/handler/admin/admin.hpp"
#include "platform/form/multipart.hpp"

namespace services::handler::admin {

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Task;
using platform::http::Ctx;

// Relative, so it is resolved against the working directory of the process.
constexpr std::string_view kDefaultUploadRoot = "../../web/uploads";
constexpr std::string_view kFileKey = "file";
constexpr std::string_view kNotAnImage = "Можно загрузить только картинку PNG, JPEG, WebP или GIF";
// The limit is spelled out here, while kMaxUploadBytes is what the parser gets; change them
// together.
constexpr std::string_view kTooLarge = "Файл больше 4 МиБ: выберите картинку поменьше";
constexpr std::string_view kNoFile = "Выберите один файл для загрузки";

// Closes the descriptor on every way out.
class Descriptor {
 public:
  // Takes ownership of fd; a negative one from a failed open is allowed and is not closed.
  explicit Descriptor(int fd) : fd_(fd) {}
  // A copy would close the same descriptor twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

// The caller passes the error number, as it may come from errno or from a std::error_code.
Error SystemError(std::string_view what, const fs::path& path, int errorNumber) {
  return Error(fmt::format("upload: {} {}: {}", what, path.string(), std::generic_category().message(errorNumber)));
}

// One write may take only part of the data: if 6 of 10 bytes go out, the loop continues with the
// other 4. A call interrupted by a signal is repeated with the same bytes. dir serves only the
// error text, as the file has no name yet.
Error WriteAll(int fd, std::string_view data, const fs::path& dir) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return SystemError("write into", dir, errno);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return Error();
}

// Syncing a file does not cover its directory entry, so a new name needs this to survive a crash.
Error SyncDirectory(const fs::path& dir) {
  const Descriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // errno is read while building the result, before the destructor closes fd and could change it.
  if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) return SystemError("sync", dir, errno);
  return Error();
}

// 128 random bits in hex: names nobody can guess or make collide.
platform::Result<std::string> RandomName() {
  std::array<unsigned char, 16> bytes{};
  // A short result counts as a failure too, so no name is built from bytes left at zero.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return platform::Fail(Error("upload: no random bytes for a file name"));
  }
  std::string name;
  // Two digits per byte, with a leading zero where needed (10 becomes "0a"), so a name has 32
  // characters.
  for (const unsigned char byte : bytes) name += fmt::format("{:02x}", byte);
  return name;
}

void Answer(Ctx& ctx, int status, const boost::json::object& body) {
  ctx.Status(status);
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.Send("application/json; charset=utf-8", boost::json::serialize(body));
}

void Refuse(Ctx& ctx, int status, std::string_view message) {
  Answer(ctx, status, boost::json::object{{"error", message}});
}

// The file system work runs on threads of its own, never on the network threads.
struct UploadService {
  fs::path root;
  boost::asio::thread_pool workers{2};
};

// Holds the service by value, which keeps the thread pool alive while the request runs. A refusal
// is a finished answer and returns an empty Error; only a failure to store is passed on as an
// error.
Task<Error> ServeUpload(std::shared_ptr<UploadService> service, Ctx& ctx) {
  const std::string_view contentType = ctx.Header("Content-Type");
  if (!contentType.starts_with("multipart/form-data")) {
    Refuse(ctx, 400, kNoFile);
    co_return Error();
  }
  auto file = platform::form::ParseMultipartFile(contentType, ctx.Body(), kFileKey, kMaxUploadBytes);
  if (!file) {
    // Only an oversized file gets 413; every other parse failure is answered with 400 and the
    // request to choose one file.
    const bool tooLarge = file.error().Is(platform::form::ErrFileTooLarge);
    Refuse(ctx, tooLarge ? 413 : 400, tooLarge ? kTooLarge : kNoFile);
    co_return Error();
  }
  // The content decides the type and the stored extension, not the name or type the client sent.
  const auto extension = ImageExtension(file->data);
  if (!extension) {
    Refuse(ctx, 415, kNotAnImage);
    co_return Error();
  }
  // The lambda may refer to file and extension because this coroutine stays suspended until the
  // pool has finished.
  auto stored = co_await boost::asio::co_spawn(
      service->workers,
      [&]() -> Task<platform::Result<std::string>> {
        co_return StoreImage(service->root, file->data, *extension, std::time(nullptr));
      },
      boost::asio::use_awaitable);
  if (!stored) co_return stored.error();
  Answer(ctx, 201, boost::json::object{{"url", std::string(kUploadsURL) + "/" + *stored}});
  co_return Error();
}

}  // namespace

fs::path UploadRoot(const interfaces::IEnv& env) {
  return env.GetUploadDir().empty() ? fs::path(kDefaultUploadRoot) : fs::path(env.GetUploadDir());
}

// An unset directory passes unchecked because UploadRoot then uses the default.
Error CheckUploadRoot(const interfaces::IEnv& env) {
  if (env.GetUploadDir().empty()) return Error();
  std::error_code error;
  // With an error_code the check does not throw; a missing path simply gives false.
  if (!fs::is_directory(env.GetUploadDir(), error)) {
    return Error(fmt::format("config: UPLOAD_DIR {} is not a directory", env.GetUploadDir()));
  }
  return Error();
}

std::optional<std::string_view> ImageExtension(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return "png";
  if (data.starts_with("\xff\xd8\xff")) return "jpg";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "gif";
  // RIFF is a container shared with other formats, so the four characters at offset 8 decide. The
  // size test comes first because substr throws when the offset lies past the end.
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// Writes and syncs an unnamed file, links it under a random name, then syncs the directory;
// returns the path relative to root, which the caller appends to the uploads URL.
platform::Result<std::string> StoreImage(const fs::path& root, std::string_view data, std::string_view extension,
                                         std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, so January becomes "01".
  const std::string month = fmt::format("{:04}/{:02}", local.tm_year + 1900, local.tm_mon + 1);
  const fs::path dir = root / month;
  std::error_code error;
  // A directory that already exists is not an error.
  fs::create_directories(dir, error);
  if (error) return platform::Fail(SystemError("make", dir, error.value()));

  // Unnamed until complete: nothing of it can be seen or served before the link.
  const Descriptor fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (fd.Get() < 0) return platform::Fail(SystemError("open an unnamed file in", dir, errno));
  if (auto err = WriteAll(fd.Get(), data, dir)) return platform::Fail(err);
  // Comes before the link, so the name never appears ahead of data that has reached the disk.
  if (::fsync(fd.Get()) != 0) return platform::Fail(SystemError("sync a file in", dir, errno));

  // linkat gives the unnamed file its name through this link in /proc, which AT_SYMLINK_FOLLOW
  // makes it resolve to the open file.
  const std::string unnamed = fmt::format("/proc/self/fd/{}", fd.Get());
  for (;;) {
    auto name = RandomName();
    if (!name) return platform::Fail(name.error());
    std::string relative = fmt::format("{}/{}.{}", month, *name, extension);
    // A link never replaces an existing name; a taken one only draws another.
    if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, (root / relative).c_str(), AT_SYMLINK_FOLLOW) == 0) {
      if (auto err = SyncDirectory(dir)) return platform::Fail(err);
      return relative;
    }
    // Only a taken name leads to another round; other errors would repeat, so they end the loop.
    if (errno != EEXIST) return platform::Fail(SystemError("name a file in", dir, errno));
  }
}

// The root is read once, when the handler is made; its requests share that root and one pool.
platform::http::Handler UploadHandler(const interfaces::IServiceProvider& sp) {
  auto service = std::make_shared<UploadService>();
  service->root = UploadRoot(sp.GetEnvService());
  return [service](Ctx& ctx) { return ServeUpload(service, ctx); };
}

}  // namespace services::handler::admin
