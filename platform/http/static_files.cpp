#include "platform/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <ranges>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/http/http_date.hpp"
#include "platform/http/periodic.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kKeepFor = std::chrono::seconds(10);
constexpr auto kSweepEvery = std::chrono::seconds(5);
constexpr std::size_t kSniffLength = 512;

// Strict percent-decoding into decoded: a "%" not followed by two hex digits
// makes the path name no file (false).
bool PercentDecode(std::string_view raw, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int high = text::HexDigitValue(raw[i + 1]);
    const int low = text::HexDigitValue(raw[i + 2]);
    if (high < 0 || low < 0) return false;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// The decoded path relative to the root, written into relative: separators
// folded, "." dropped and ".." resolved by name, never above the root; ""
// is the root itself.
void Normalise(std::string_view decoded, std::string& relative) {
  relative.clear();
  for (auto part : decoded | std::views::split('/')) {
    const std::string_view segment(part.begin(), part.end());
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      const auto slash = relative.rfind('/');
      relative.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (!relative.empty()) relative += '/';
    relative += segment;
  }
}

bool IsBeneath(const std::filesystem::path& root, const std::filesystem::path& path) {
  return std::ranges::mismatch(root, path).in1 == root.end();
}

struct Opened {
  std::shared_ptr<const OpenFile> file;
  std::filesystem::path path;  // with every link resolved
  struct stat status;
};

// Failures that say the path names no file, now or until the tree changes;
// any other (no descriptor left, no permission) says nothing about the file.
bool NamesNoFile(int error) { return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG; }

// Nothing when the path names no file, an error when the lookup itself failed.
template <class Found>
Result<std::optional<Found>> NoFileOr(int error, const std::filesystem::path& path) {
  if (NamesNoFile(error)) return std::nullopt;
  return Fail(Error(fmt::format("open {}: {}", path.string(), std::generic_category().message(error))));
}

// Opens path only when it resolves, links and all, to a place under root.
Result<std::optional<Opened>> OpenBeneath(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return NoFileOr<Opened>(error.value(), path);
  if (!IsBeneath(root, resolved)) return std::nullopt;
  // No link is followed now, and a FIFO put in the root cannot hold the open.
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NoFileOr<Opened>(errno, resolved);
  Opened opened{std::make_shared<const OpenFile>(fd), std::move(resolved), {}};
  if (::fstat(fd, &opened.status) != 0) return NoFileOr<Opened>(errno, opened.path);
  return opened;
}

std::string ReadHead(const OpenFile& file, std::uint64_t size) {
  std::string head(std::min<std::uint64_t>(size, kSniffLength), '\0');
  const auto count = ::pread(file.Fd(), head.data(), head.size(), 0);
  head.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return head;
}

struct KeptFile {
  std::shared_ptr<const OpenFile> file;
  std::uint64_t size = 0;
  std::string contentType;
  std::time_t modified = 0;  // whole seconds
  std::string lastModified;  // modified as the field's text
  Clock::time_point found;
};

// A path found to name no file.
struct Miss {
  Clock::time_point found;
};

// A thread's copy of what another found. A file's copy shares the file but
// counts its holders on a count of the thread's own, so that answering with
// the same file on every thread touches no count they all share.
Miss CopyForThread(const Miss& miss) { return miss; }
KeptFile CopyForThread(const KeptFile& kept) {
  KeptFile copy = kept;
  copy.file =
      std::shared_ptr<const OpenFile>(std::make_shared<std::shared_ptr<const OpenFile>>(kept.file), kept.file.get());
  return copy;
}

// Every page request passes the stage and names no file: that answer is
// kept for the same time as a found file, since looking it up on disk
// costs more than the rest of serving a cached page. Misses are kept up to
// this many at once, so that a stream of made-up paths cannot grow the store.
constexpr std::size_t kMaxKeptMisses = 10000;

// What the stage found for a path, file or miss. Every request looks one
// up, on every network thread at once, and one lock for them all was a line
// they fought over: each thread keeps what it met in a part of its own,
// behind a lock that only the sweep shares with it, and takes the lock of
// them all only the first time it meets a path, to learn what another
// thread found or to add what it found itself. A copy keeps the time its
// original was found, and the sweep takes every copy with it.
template <class Found>
class Kept {
 public:
  explicit Kept(std::size_t limit) : limit_(limit) {}

  // Runs use on what is kept for path, under this thread's part's lock;
  // false when nothing is.
  template <class Visit>
  bool Use(const std::string& path, Visit&& use) {
    Part& part = Mine();
    {
      const std::scoped_lock lock(part.mutex);
      if (const auto mine = part.paths.find(path); mine != part.paths.end()) {
        use(mine->second);
        return true;
      }
    }
    const std::scoped_lock lock(mutex_);
    const auto found = all_.find(path);
    if (found == all_.end()) return false;
    use(Copy(part, *found));
    return true;
  }

  // Keeps found for path unless something is kept for it already (then
  // that) or the limit is reached (then nothing), and runs use on it.
  template <class Visit>
  void Add(const std::string& path, const Found& found, Visit&& use) {
    const std::scoped_lock lock(mutex_);
    if (const auto kept = all_.find(path); kept != all_.end()) {
      use(Copy(Mine(), *kept));
    } else if (all_.size() < limit_) {
      use(Copy(Mine(), *all_.try_emplace(path, found).first));
    } else {
      use(found);
    }
  }

  void Sweep(Clock::time_point now) {
    const auto expired = [&](const auto& entry) { return now - entry.second.found >= kKeepFor; };
    const std::scoped_lock lock(mutex_);
    std::erase_if(all_, expired);
    for (Part& part : parts_) {
      const std::scoped_lock partLock(part.mutex);
      std::erase_if(part.paths, expired);
    }
  }

 private:
  using Paths = std::unordered_map<std::string, Found>;
  static constexpr std::size_t kParts = 16;
  struct alignas(64) Part {
    std::mutex mutex;
    Paths paths;
  };

  Part& Mine() {
    static std::atomic<std::size_t> threads = 0;
    thread_local const std::size_t index = threads.fetch_add(1, std::memory_order_relaxed) % kParts;
    return parts_[index];
  }

  // Under mutex_, so that a sweep cannot pass between the look and the copy.
  static const Found& Copy(Part& part, const typename Paths::value_type& kept) {
    const std::scoped_lock lock(part.mutex);
    return part.paths.try_emplace(kept.first, CopyForThread(kept.second)).first->second;
  }

  const std::size_t limit_;
  std::mutex mutex_;  // for all_; taken before a part's
  Paths all_;
  std::array<Part, kParts> parts_;
};

class FileStore {
 public:
  explicit FileStore(std::string root) : root_(std::move(root)) {}

  // Runs answer on the file that a normalised relative path names; false
  // when it names none. A failed lookup is an error and is not remembered.
  template <class Answer>
  Result<bool> Find(const std::string& relative, Answer&& answer) {
    if (missed_.Use(relative, [](const Miss&) {})) return false;
    if (files_.Use(relative, answer)) return true;
    auto opened = Open(relative);
    if (!opened) return Fail(opened.error());
    if (!*opened) {
      missed_.Add(relative, Miss{Clock::now()}, [](const Miss&) {});
      return false;
    }
    files_.Add(relative, **opened, answer);
    return true;
  }

  void Sweep(Clock::time_point now) {
    files_.Sweep(now);
    missed_.Sweep(now);
  }

 private:
  Result<std::optional<KeptFile>> Open(const std::string& relative) const {
    std::error_code error;
    const auto root = std::filesystem::canonical(root_, error);
    if (error) return NoFileOr<KeptFile>(error.value(), root_);
    std::string name = relative;
    auto opened = OpenBeneath(root, root / relative);
    if (opened && *opened && S_ISDIR((*opened)->status.st_mode)) {
      name = "index.html";
      opened = OpenBeneath(root, (*opened)->path / name);
    }
    if (!opened) return Fail(opened.error());
    if (!*opened || !S_ISREG((*opened)->status.st_mode)) return std::nullopt;

    KeptFile kept{
        std::move((*opened)->file),       static_cast<std::uint64_t>((*opened)->status.st_size), {},
        (*opened)->status.st_mtim.tv_sec, FormatHttpDate((*opened)->status.st_mtim.tv_sec),      Clock::now()};
    kept.contentType = ContentTypeByExtension(name);
    if (kept.contentType.empty()) kept.contentType = SniffContentType(ReadHead(*kept.file, kept.size));
    return kept;
  }

  std::string root_;
  // Found files are not limited in number: the tree holds so many.
  Kept<KeptFile> files_{std::numeric_limits<std::size_t>::max()};
  Kept<Miss> missed_{kMaxKeptMisses};
};

// What a stage that passes on leaves behind: no trace of a file answer.
void ResetAnswer(Response& response) {
  response.status = 200;
  response.headers.Remove("Content-Type");
  response.body = std::string();
}

void AnswerWithFile(Ctx& ctx, const KeptFile& kept) {
  auto& response = ctx.Res();
  response.headers.Set("Last-Modified", kept.lastModified);
  if (auto since = ParseHttpDate(ctx.Header("If-Modified-Since")); since && kept.modified <= *since) {
    response.status = 304;
    response.body = std::string();
    return;
  }
  response.status = 200;
  response.headers.Set("Content-Type", kept.contentType);
  response.body = FileBody{kept.file, kept.size};
  response.omitBody = ctx.Method() == "HEAD";
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view name) {
  static const std::unordered_map<std::string, std::string_view> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"zip", "application/zip"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
  };
  const auto base = name.substr(name.rfind('/') + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const auto type = kTypes.find(text::LowerAscii(base.substr(dot + 1)));
  return type == kTypes.end() ? std::string_view() : type->second;
}

std::string_view SniffContentType(std::string_view head) {
  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  // Markup is recognised after leading white space, without regard to case,
  // when the tag name ends in a space or ">".
  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  static constexpr std::array<Signature, 18> kSignatures = {{
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("OggS\x00", 5), "application/ogg"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  }};

  const auto markup = head.substr(std::min(head.find_first_not_of("\t\n\x0C\r "), head.size()));
  for (auto tag : kHtmlTags) {
    if (text::StartsWithFold(markup, tag) && markup.size() > tag.size() &&
        (markup[tag.size()] == ' ' || markup[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const auto& signature : kSignatures) {
    if (head.starts_with(signature.prefix)) return signature.type;
  }
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";

  const bool binary = std::ranges::any_of(head, [](unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

PlainStage StaticFiles(std::string root, boost::asio::io_context& io, StaticMount mount) {
  auto store = std::make_shared<FileStore>(std::move(root));
  RunEvery(io, kSweepEvery, [weakStore = std::weak_ptr<FileStore>(store)] {
    const auto store = weakStore.lock();
    if (!store) return false;
    store->Sweep(Clock::now());
    return true;
  });

  return {[store, mount = std::move(mount)](Ctx& ctx) -> std::optional<Error> {
    std::string_view path = ctx.Path();
    if (!mount.prefix.empty()) {
      if (!path.starts_with(mount.prefix) || !path.substr(mount.prefix.size()).starts_with('/')) {
        return std::nullopt;
      }
      path.remove_prefix(mount.prefix.size());
    }
    // Every page request comes this way: the thread's buffers, grown once,
    // make the look-up allocate nothing. Nothing here suspends.
    thread_local std::string decoded;
    thread_local std::string relative;
    const bool decodes = PercentDecode(path, decoded);
    if (decodes && decoded.find('\0') != std::string::npos) {
      ctx.Status(400);
      ctx.Send("text/plain; charset=utf-8", "Are you a hacker?");
      return Error();
    }
    if (decodes) Normalise(decoded, relative);
    const auto answered =
        decodes ? store->Find(relative, [&](const KeptFile& kept) { AnswerWithFile(ctx, kept); }) : Result<bool>(false);
    if (!answered) return answered.error();
    if (!*answered) {
      ResetAnswer(ctx.Res());
      return std::nullopt;
    }
    for (const auto& [name, value] : mount.headers) ctx.SetHeader(name, value);
    return Error();
  }};
}

PlainStage ImmutableVersionedFiles(std::string version) {
  return {[](Ctx&) -> std::optional<Error> { return std::nullopt; },
          [query = "v=" + std::move(version)](Ctx& ctx, Error&) {
            if (ctx.Query() == query && std::holds_alternative<FileBody>(ctx.Res().body)) {
              ctx.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
            }
          }};
}

}  // namespace platform::http
