/*
 * Runs the static file stage against a real tree of files and links in the temporary directory and
 * checks what it answers, passes on and refuses. Before each test the fixture builds the tree
 * anew, then a stage over it; Get sends one request through that stage and hands back the context,
 * the number of calls to the next stage and the error. A count of 0 means the stage answered by
 * itself, 1 that it passed the request on. Found files and misses are kept, so the order of
 * requests and file changes within a test matters.
 */
#include "platform/http/static_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/stage_test_support.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using testing::MakeCtx;
using testing::NextSpy;
using testing::RunStage;

constexpr std::time_t kModified = 1'600'000'000;  // Sun, 13 Sep 2020 12:26:40 GMT
// The same instant as kModified, spelled as in a Last-Modified header; the two must change
// together.
constexpr std::string_view kModifiedText = "Sun, 13 Sep 2020 12:26:40 GMT";

// Gives each file it writes the same modification time, so that date headers can be compared with
// a constant.
void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement, so the content is written before the
  // times are set; a later flush would move the modification time to now.
  std::ofstream(path, std::ios::binary) << content;
  // A fraction of a second that the answer must drop.
  const timespec times[2] = {{kModified, 700'000'000}, {kModified, 700'000'000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Reads with pread from offset 0, which neither uses nor moves the descriptor's own position, so
// one open file can be read repeatedly and by several threads. A body of another kind yields a
// text that matches no file of the tree.
std::string ReadFileBody(const Ctx& ctx) {
  const auto* file = std::get_if<FileBody>(&ctx.Res().body);
  if (file == nullptr) return "<not a file body>";
  std::string content(file->size, '\0');
  const auto count = ::pread(file->file->Fd(), content.data(), content.size(), 0);
  // A failed read (-1) gives an empty string and a short one loses its unread zero bytes, so both
  // show up as a mismatch.
  content.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return content;
}

class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's tree.
    base_ = fs::temp_directory_path() / ("static_files_test_" + std::to_string(::getpid()));
    // A run that was killed may have left a tree under the same process id.
    fs::remove_all(base_);
    root_ = base_ / "web";
    WriteFile(root_ / "css" / "style.css", "body { color: red }");
    WriteFile(root_ / "docs" / "index.html", "<p>docs</p>");
    // The capital letter matters: a request for /logo.png must miss.
    WriteFile(root_ / "Logo.png", "\x89PNG\r\n\x1A\nrest");
    WriteFile(root_ / "README", "plain words\n");
    // The bytes of Logo.png without an extension, so that only the content can tell the type.
    WriteFile(root_ / "picture", "\x89PNG\r\n\x1A\nrest");
    WriteFile(root_ / "page.unknown", "  <HTML><body>x</body></HTML>");
    // The length is given because the literal holds a zero byte, at which a string built from the
    // bare literal would end.
    WriteFile(root_ / "blob", std::string("\x01\x02\x03\x00", 4));
    fs::create_directories(root_ / "empty");
    WriteFile(base_ / "secret.txt", "secret");
    // A relative link is resolved from its own directory, so this one leads from the root to
    // base_/secret.txt. The next link reaches the same file through a directory; the third stays
    // inside the root and must be served.
    fs::create_symlink("../secret.txt", root_ / "escape.txt");
    fs::create_symlink(base_, root_ / "outside");
    fs::create_symlink("css/style.css", root_ / "inner.css");
    stage_ = StaticFiles(root_.string(), sweeps_);
  }
  // remove_all deletes links without following them, so the link "outside", which points back at
  // base_, causes no loop.
  void TearDown() override { fs::remove_all(base_); }

  struct Answer {
    Ctx ctx;
    int nextCalls;
    Error error;
  };

  // The spy lives only as long as this call, so the returned ctx is for reading and must not be
  // run through a stage again.
  Answer Get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string method = "GET") {
    auto ctx = MakeCtx(std::move(method), std::move(target), std::move(headers));
    NextSpy next;
    next.Attach(ctx);
    auto error = RunStage(stage_, ctx);
    return {std::move(ctx), next.calls, error};
  }

  fs::path base_;
  fs::path root_;
  boost::asio::io_context sweeps_;  // never run: no sweep during a test
  // Declared after sweeps_ and therefore destroyed before it: the loop handed to the stage
  // outlives the stage.
  Handler stage_;
};

// The query "?v=3" plays no part in finding the file.
TEST_F(StaticFilesTest, FileIsAnsweredWithTypeLengthAndDate) {
  auto [ctx, nextCalls, error] = Get("/css/style.css?v=3");
  EXPECT_FALSE(error);
  EXPECT_EQ(nextCalls, 0);
  const auto& response = ctx.Res();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(std::get<FileBody>(response.body).size, 19u);
  // The file's time is 40.7 seconds past the minute; rounding would give 41, dropping the fraction
  // gives 40.
  EXPECT_EQ(response.headers.Get("Last-Modified"), kModifiedText);
  EXPECT_FALSE(response.omitBody);
  EXPECT_EQ(ReadFileBody(ctx), "body { color: red }");
  for (auto absent : {"Cache-Control", "Accept-Ranges", "Content-Encoding", "Vary", "ETag"}) {
    EXPECT_FALSE(response.headers.Has(absent)) << absent;
  }
}

// The range asks for the four bytes "body", yet the whole file comes back with 200, not a part
// with 206.
TEST_F(StaticFilesTest, RangeIsIgnored) {
  auto [ctx, nextCalls, error] = Get("/css/style.css", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(ctx.Res().status, 200);
  EXPECT_EQ(ReadFileBody(ctx), "body { color: red }");
}

// The body still holds the file, so its size of 19 stays known; omitBody alone says that the
// content is not to be sent.
TEST_F(StaticFilesTest, HeadGetsTheHeadersWithoutBody) {
  auto [ctx, nextCalls, error] = Get("/css/style.css", {}, "HEAD");
  EXPECT_EQ(ctx.Res().status, 200);
  EXPECT_TRUE(ctx.Res().omitBody);
  EXPECT_EQ(std::get<FileBody>(ctx.Res().body).size, 19u);
  EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "text/css; charset=utf-8");
}

// The comparison is in whole seconds: with the file at second 40, a date at 40 or 41 gives 304 and
// one at 39 gives 200. Although the file's real time is 40.7, a date of 40 must count as not
// earlier. Three spellings of an HTTP date are accepted; a text that is no date, or one in a zone
// other than GMT, is ignored and the file is sent.
TEST_F(StaticFilesTest, IfModifiedSinceNotEarlierGives304) {
  struct Case {
    std::string since;
    int status;
  };
  for (const auto& [since, status] : std::vector<Case>{
           {std::string(kModifiedText), 304},
           {"Sun, 13 Sep 2020 12:26:41 GMT", 304},
           {"Sunday, 13-Sep-20 12:26:40 GMT", 304},
           {"Sun Sep 13 12:26:40 2020", 304},
           {"Sun, 13 Sep 2020 12:26:39 GMT", 200},
           {"yesterday", 200},
           {"Sun, 13 Sep 2020 12:26:40 CET", 200},
       }) {
    auto [ctx, nextCalls, error] = Get("/css/style.css", {{"If-Modified-Since", since}});
    EXPECT_FALSE(error) << since;
    EXPECT_EQ(nextCalls, 0) << since;
    EXPECT_EQ(ctx.Res().status, status) << since;
    if (status == 304) {
      EXPECT_EQ(testing::BodyText(ctx), "") << since;
      EXPECT_EQ(ctx.Res().headers.Get("Last-Modified"), kModifiedText) << since;
    }
  }
}

// The form without a closing slash is answered directly with 200 rather than redirected, and
// doubled slashes and "." segments make no difference.
TEST_F(StaticFilesTest, DirectoryIsAnsweredWithItsIndex) {
  for (std::string target : {"/docs", "/docs/", "/docs//", "//docs/./"}) {
    auto [ctx, nextCalls, error] = Get(target);
    EXPECT_EQ(nextCalls, 0) << target;
    EXPECT_EQ(ctx.Res().status, 200) << target;
    EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(ReadFileBody(ctx), "<p>docs</p>") << target;
  }
}

// The targets cover directories without an index, absent names, wrong letter case, a path that
// goes on below a file, broken percent escapes and links that lead out of the root.
TEST_F(StaticFilesTest, WhatNamesNoFileResetsTheAnswerAndPassesOn) {
  for (std::string target : {"/", "/empty", "/tag/php", "/logo.png", "/LOGO.PNG", "/README/x", "/%zz", "/css%2",
                             "/escape.txt", "/outside/secret.txt"}) {
    auto ctx = MakeCtx("GET", target);
    // Stands for an answer an earlier stage has begun; status, type and body must be back at their
    // defaults once the request is passed on.
    ctx.Status(404);
    ctx.Send("text/html", "left over");
    // The next stage's own error must come back through the stage unchanged.
    NextSpy next{.calls = 0, .next = Error::Http(404, "Not Found")};
    next.Attach(ctx);

    EXPECT_TRUE(RunStage(stage_, ctx).Is(next.next)) << target;
    EXPECT_EQ(next.calls, 1) << target;
    EXPECT_EQ(ctx.Res().status, 200) << target;
    EXPECT_FALSE(ctx.Res().headers.Has("Content-Type")) << target;
    EXPECT_EQ(testing::BodyText(ctx), "") << target;
  }
}

TEST_F(StaticFilesTest, TraversalNeverLeavesTheRoot) {
  // Each names secret.txt beside the root, or a file inside it by a detour.
  struct Case {
    std::string target;
    std::string served;  // empty: passed on
  };
  // A ".." at the top is dropped rather than followed: "/../css/style.css" becomes
  // "/css/style.css" and is served, while "/../web/css/style.css" becomes "/web/css/style.css",
  // which the root does not hold, although following it on disk would find the file. Encoded dots
  // and slashes count like plain ones.
  for (const auto& [target, served] : std::vector<Case>{
           {"/../secret.txt", ""},
           {"/%2e%2e/secret.txt", ""},
           {"/%2E%2E/%2e%2e/secret.txt", ""},
           {"/..%2Fsecret.txt", ""},
           {"/%2e%2e%2fsecret.txt", ""},
           {"/css/../../secret.txt", ""},
           {"/css/..%2f..%2fweb%2f..%2fsecret.txt", ""},
           {"/../css/style.css", "body { color: red }"},
           {"/css/style.css//", "body { color: red }"},
           {"/../web/css/style.css", ""},
           {"/css%2Fstyle.css", "body { color: red }"},
           {"/docs/%2e%2e/css/./style.css", "body { color: red }"},
           {"/inner.css", "body { color: red }"},
       }) {
    auto [ctx, nextCalls, error] = Get(target);
    EXPECT_EQ(nextCalls, served.empty() ? 1 : 0) << target;
    if (!served.empty()) {
      EXPECT_EQ(ReadFileBody(ctx), served) << target;
    }
  }
}

// System calls end a path at a zero byte, so "style.css%00.png" would open style.css under another
// extension. In the third target the byte sits in a segment that the ".." after it removes, and
// the request is refused all the same.
TEST_F(StaticFilesTest, DecodedNulIsRefusedAtOnce) {
  for (std::string target : {"/css/style.css%00.png", "/%00", "/nothing%00/../x"}) {
    auto [ctx, nextCalls, error] = Get(target);
    EXPECT_FALSE(error) << target;
    EXPECT_EQ(nextCalls, 0) << target;
    EXPECT_EQ(ctx.Res().status, 400) << target;
    EXPECT_EQ(testing::BodyText(ctx), "Are you a hacker?") << target;
  }
}

// README and picture have no extension and "unknown" is not a known one, so the content decides;
// the HTML is recognised despite leading spaces and capitals. Logo.png goes by its extension.
TEST_F(StaticFilesTest, UnknownExtensionsAreSniffed) {
  struct Case {
    std::string target;
    std::string type;
  };
  for (const auto& [target, type] : std::vector<Case>{
           {"/README", "text/plain; charset=utf-8"},
           {"/picture", "image/png"},
           {"/page.unknown", "text/html; charset=utf-8"},
           {"/blob", "application/octet-stream"},
           {"/Logo.png", "image/png"},
       }) {
    auto [ctx, nextCalls, error] = Get(target);
    EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), type) << target;
  }
}

TEST_F(StaticFilesTest, OpenedFilesAreKeptForReuse) {
  EXPECT_EQ(ReadFileBody(Get("/README").ctx), "plain words\n");
  // Removing the name leaves an open descriptor readable, so the second request can still deliver
  // the content.
  fs::remove(root_ / "README");
  auto [ctx, nextCalls, error] = Get("/README");
  EXPECT_EQ(nextCalls, 0);
  EXPECT_EQ(ReadFileBody(ctx), "plain words\n");
}

// Until the sweep, on every thread.
TEST_F(StaticFilesTest, PathsThatNameNoFileAreRememberedToo) {
  // This miss must come before the file is written, or there would be nothing to remember.
  EXPECT_EQ(Get("/later.txt").nextCalls, 1);
  WriteFile(root_ / "later.txt", "written after the miss");
  EXPECT_EQ(Get("/later.txt").nextCalls, 1);
  // A second thread must see the miss that this one caused; join makes it finish before the next
  // step.
  std::jthread([&] { EXPECT_EQ(Get("/later.txt").nextCalls, 1); }).join();
  // The other way round: the miss arises on a thread that has ended by the time this one asks.
  std::jthread([&] {
    EXPECT_EQ(Get("/sooner.txt").nextCalls, 1);
    WriteFile(root_ / "sooner.txt", "written after the miss");
  }).join();
  EXPECT_EQ(Get("/sooner.txt").nextCalls, 1);
}

// Many threads at once, more than the misses have parts, each finding a
// file, a miss every thread shares and misses of its own; run under
// ThreadSanitizer this shows the remembered answers are guarded.
TEST_F(StaticFilesTest, ThreadsLookUpAtOnce) {
  constexpr int kThreads = 24;
  // The vector's destructor joins the threads, so they end before the fixture they use through
  // this is torn down.
  std::vector<std::jthread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ReadFileBody(Get("/css/style.css").ctx), "body { color: red }");
        EXPECT_EQ(Get("/tag/php").nextCalls, 1);
        // The number t keeps the paths of the threads apart. With i % 10 each thread asks for ten
        // paths five times: first a new miss, then four remembered ones.
        EXPECT_EQ(Get("/article/" + std::to_string(t) + "-" + std::to_string(i % 10)).nextCalls, 1);
      }
    });
  }
}

// The prefix must end at a slash: "/assetscss/style.css" only shares its letters, and "/assets"
// alone names nothing beneath the mount. What follows the prefix obeys the same rules about ".."
// and links as without a mount.
TEST_F(StaticFilesTest, AMountServesOnlyPathsBeneathIt) {
  const auto mounted = StaticFiles(root_.string(), sweeps_, StaticMount{"/assets", {}});
  struct Case {
    std::string target;
    bool answered;
  };
  for (const auto& [target, answered] : std::vector<Case>{{"/assets/css/style.css", true},
                                                          {"/assets/docs", true},
                                                          {"/css/style.css", false},
                                                          {"/assetscss/style.css", false},
                                                          {"/assets", false},
                                                          {"/assets/../secret.txt", false},
                                                          {"/assets/escape.txt", false}}) {
    auto ctx = MakeCtx("GET", target);
    NextSpy next;
    next.Attach(ctx);
    EXPECT_FALSE(RunStage(mounted, ctx)) << target;
    EXPECT_EQ(next.calls, answered ? 0 : 1) << target;
    EXPECT_EQ(std::holds_alternative<FileBody>(ctx.Res().body), answered) << target;
  }
}

// The whole query has to be "v=7"; a further "&x" already prevents the mark. The version alone is
// not enough either: "/page?v=7" yields no file and gets no header.
TEST_F(StaticFilesTest, OnlyFilesOfTheCurrentVersionAreMarkedImmutable) {
  const auto marking = ImmutableVersionedFiles("7");
  struct Case {
    std::string target;
    bool file;
    bool immutable;
  };
  for (const auto& [target, file, immutable] : std::vector<Case>{{"/css/style.css?v=7", true, true},
                                                                 {"/css/style.css?v=6", true, false},
                                                                 {"/css/style.css?v=7&x", true, false},
                                                                 {"/css/style.css", true, false},
                                                                 {"/page?v=7", false, false}}) {
    auto ctx = MakeCtx("GET", target);
    // The files stage comes next; what it passes on ends there.
    bool filesRan = false;
    ctx.SetNext([&]() -> Task<Error> {
      // The files stage passes on through this same function. For "/page?v=7" the first call sets
      // the flag and runs stage_, whose miss calls again and ends here; without the flag the two
      // would call each other endlessly.
      if (std::exchange(filesRan, true)) co_return Error();
      co_return co_await stage_(ctx);
    });
    EXPECT_FALSE(RunStage(marking, ctx)) << target;
    EXPECT_EQ(std::holds_alternative<FileBody>(ctx.Res().body), file) << target;
    EXPECT_EQ(ctx.Res().headers.Get("Cache-Control"), immutable ? "public, max-age=31536000, immutable" : "") << target;
  }
}

TEST_F(StaticFilesTest, MountedStageAnswersOnlyBelowItsPrefixWithItsHeaders) {
  // Replaces the fixture's stage, so that Get goes through the mounted one.
  stage_ = StaticFiles(root_.string(), sweeps_, StaticMount{"/files", {{"X-Content-Type-Options", "nosniff"}}});
  {
    auto [ctx, nextCalls, error] = Get("/files/Logo.png");
    EXPECT_EQ(nextCalls, 0);
    EXPECT_EQ(ctx.Res().headers.Get("Content-Type"), "image/png");
    EXPECT_EQ(ctx.Res().headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // A request that is passed on must not carry the mount's headers into another stage's answer.
  for (std::string target : {"/Logo.png", "/filesLogo.png", "/files", "/files/../Logo.png/x", "/other/Logo.png"}) {
    auto [ctx, nextCalls, error] = Get(target);
    EXPECT_EQ(nextCalls, 1) << target;
    EXPECT_FALSE(ctx.Res().headers.Has("X-Content-Type-Options")) << target;
  }
  // Below the prefix, a decoded zero byte is refused just as without a mount.
  auto [ctx, nextCalls, error] = Get("/files/%00");
  EXPECT_EQ(ctx.Res().status, 400);
}

// Extensions match in either case, and a dot in a directory name is none: "dir.d/README" gives "",
// meaning unknown. In sniffing, "<Anchor" begins like an <a> tag, but the name runs on, so it
// stays plain text, as does empty content.
TEST(ContentType, ExtensionsDecideBeforeContent) {
  EXPECT_EQ(ContentTypeByExtension("a/b/site.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("font.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeByExtension("photo.jpeg"), "image/jpeg");
  EXPECT_EQ(ContentTypeByExtension("dir.d/README"), "");
  EXPECT_EQ(SniffContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(SniffContentType("%PDF-1.7"), "application/pdf");
  EXPECT_EQ(SniffContentType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(SniffContentType("<?xml version=\"1.0\"?>"), "text/xml; charset=utf-8");
  EXPECT_EQ(SniffContentType("<!doctype html>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType("<Anchor"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace platform::http
