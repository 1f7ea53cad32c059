#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/view/value.hpp"

namespace platform::http {

// A copy of text, in the room of a text of a request or its answer that went
// away on this thread when it needs more than a string's own buffer and the
// thread kept one.
std::string CopyText(std::string_view text);

// A header field's name or value: text of its own, or a constant (a literal)
// that it borrows, so that the fixed fields of an answer copy nothing. Only a
// constant converts to a borrowed text; any other text is copied by CopyText.
class FieldText {
 public:
  FieldText(std::string text) : text_(std::move(text)) {}                     // NOLINT(google-explicit-constructor)
  FieldText(std::string_view text) : text_(CopyText(text)) {}                 // NOLINT(google-explicit-constructor)
  consteval FieldText(const char* fixed) : text_(std::string_view(fixed)) {}  // NOLINT(google-explicit-constructor)

  std::string_view View() const {
    if (const auto* fixed = std::get_if<std::string_view>(&text_)) return *fixed;
    return std::get<std::string>(text_);
  }
  operator std::string_view() const { return View(); }  // NOLINT(google-explicit-constructor): read as text
  bool operator==(const FieldText& other) const { return View() == other.View(); }

  // The text's own string, if it has one, whose room a later copy may take.
  std::string* Own() { return std::get_if<std::string>(&text_); }

 private:
  std::variant<std::string, std::string_view> text_;
};

struct HeaderField {
  FieldText name;
  FieldText value;
  bool operator==(const HeaderField&) const = default;
};

// Header fields in the order received or set; names compare without regard to case.
// A list's room is kept by its thread for the next list when it goes away,
// and so are its fields' texts too long for a string's own buffer: every
// request and every answer has one, and so allocates none for it.
class Headers {
 public:
  Headers() = default;
  Headers(const Headers&) = default;
  Headers(Headers&&) noexcept = default;
  Headers& operator=(const Headers&) = default;
  Headers& operator=(Headers&&) noexcept = default;
  ~Headers();

  // The first value of the field, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(FieldText name, FieldText value);
  void Add(FieldText name, FieldText value);
  void Remove(std::string_view name);
  // Room for count fields, so that adding them grows nothing.
  void Reserve(std::size_t count);
  const std::vector<HeaderField>& All() const { return fields_; }

 private:
  // Takes a kept list's room, when the thread has one, for a list with none.
  void TakeRoom();

  std::vector<HeaderField> fields_;
};

struct Request {
  std::string method;     // exactly as received
  std::string target;     // the raw request target
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
  std::string remoteAddress;  // the client's IP address, as text

  // The raw path: the target before "?". Views of the target, which a
  // request holds once.
  std::string_view Path() const { return std::string_view(target).substr(0, target.find('?')); }
  // The raw query: the target after "?", without it.
  std::string_view Query() const {
    const std::size_t question = target.find('?');
    return question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1);
  }
};

// A file opened for answering; closed when the last holder lets go of it.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// A body sent from an open file without reading it into memory.
struct FileBody {
  std::shared_ptr<const OpenFile> file;
  std::uint64_t size = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::variant<std::string, FileBody> body;
  bool omitBody = false;  // HEAD: headers only, Content-Length kept
  bool close = false;     // close the connection after this answer
};

// Renders a view inside a layout into text; the view engine implements it.
// The page is written into room, whose storage it may reuse and whose text
// it drops.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual Result<std::string> Render(std::string_view view, const view::Value& data, std::string_view layout,
                                     std::string room) const = 0;
};

// A route parameter: its name in the route table and where its raw text
// sits in the request path (a place, not a view, so that it survives a move).
struct RouteParam {
  std::string_view name;
  std::size_t begin = 0;
  std::size_t size = 0;
};
// Routes have few parameters: finding them allocates nothing.
using RouteParams = boost::container::small_vector<RouteParam, 4>;

class Ctx;
using Handler = std::function<Task<Error>(Ctx&)>;

// A stage that never suspends, run by the route table as plain calls rather
// than as a coroutine and a continuation of its own. before runs ahead of
// what follows it and passes the request on (nothing) or answers it (the
// error to hand on; none when the answer is in ctx). after, when set, runs
// once what followed has answered, with its error.
struct PlainStage {
  std::function<std::optional<Error>(Ctx&)> before;
  std::function<void(Ctx&, Error&)> after = {};

  // The same stage as a handler that passes on through ctx.Next().
  operator Handler() const;  // NOLINT(google-explicit-constructor): a stage stands wherever a handler does
};

// A handler that runs serve with an object that outlives every request (such
// as the service container). The lambda itself is no coroutine, so a copy of
// it going away while a request is suspended leaves nothing dangling.
template <class T>
Handler Bind(const T& services, Task<Error> (*serve)(const T&, Ctx&)) {
  return [&services, serve](Ctx& ctx) { return serve(services, ctx); };
}

// The per-request object that stages and handlers work with. When it goes
// away, the rooms of its request's target and its answer's body are kept by
// its thread for the next request's and page's, so that serving a page
// allocates none for them.
class Ctx {
 public:
  Ctx(Request request, const Renderer* renderer, platform::Context context = {})
      : request_(std::move(request)), renderer_(renderer), context_(std::move(context)) {}
  Ctx(Ctx&&) = default;
  Ctx& operator=(Ctx&&) = default;
  ~Ctx();

  // The request.
  const Request& Req() const { return request_; }
  std::string_view Method() const { return request_.method; }
  std::string_view Path() const { return request_.Path(); }
  std::string_view Query() const { return request_.Query(); }
  std::string_view Header(std::string_view name) const { return request_.headers.Get(name); }
  const std::string& Body() const { return request_.body; }
  // A route parameter by name: the raw text of its path segment.
  std::string_view Param(std::string_view name) const;
  void SetParams(const RouteParams& params) { params_ = params; }
  // The cancellation context for storage calls.
  const platform::Context& Context() const { return context_; }
  // The pattern of the route that took the request; empty when none did.
  std::string_view Route() const { return route_; }
  void SetRoute(std::string_view pattern) { route_ = pattern; }

  // The answer.
  Response& Res() { return response_; }
  const Response& Res() const { return response_; }
  void Status(int code) { response_.status = code; }
  void SetHeader(FieldText name, FieldText value) { response_.headers.Set(std::move(name), std::move(value)); }
  void SetBody(std::string body) { response_.body = std::move(body); }
  // Sets the body and its content type.
  void Send(FieldText contentType, std::string body);
  // Sets "Location" and the status (302 unless told otherwise).
  Error Redirect(std::string_view location, int status = 302);
  // Renders view inside layout; the answer gets the page only when the whole
  // render succeeded, with "text/html; charset=utf-8". The status is untouched.
  Error Render(std::string_view viewName, const view::Value& data, std::string_view layout);

  // For stages: runs the rest of the matching routes and returns their error.
  Task<Error> Next();
  void SetNext(std::function<Task<Error>()> next) { next_ = std::move(next); }

 private:
  Request request_;
  Response response_;
  RouteParams params_;
  const Renderer* renderer_;
  platform::Context context_;
  std::function<Task<Error>()> next_;
  std::string_view route_;  // points into the route table, which outlives every request
};

}  // namespace platform::http
