#include "platform/http/ctx.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/text/text.hpp"

namespace platform::http {

namespace {

// The rooms kept per thread: a request and its answer hold two while the
// answer is written, so a loop serving a few dozen connections at once
// needs some dozens; lists longer than a browser's usual request are let go
// rather than kept.
constexpr std::size_t kKeptLists = 64;
constexpr std::size_t kLongestKept = 32;
// The texts kept: a browser's request has about five fields longer than a
// string's own buffer, mostly under a few hundred bytes.
constexpr std::size_t kKeptTexts = 256;
constexpr std::size_t kLongestKeptText = 512;
// The bodies kept: a loop renders each of a batch of ready requests before
// the first of their writes completes, so a few rooms serve; a room larger
// than a big page is let go. A kept room spares a page's allocation and its
// freeing, which lets the allocator give the top of its arena back to the
// system (a TLB shootdown on every core) only to fault it in again.
constexpr std::size_t kKeptBodies = 8;
constexpr std::size_t kLongestKeptBody = 256 * 1024;
// What a string holds in itself, with no room of its own to keep.
const std::size_t kInPlace = std::string().capacity();

// Trivially destroyed, so still readable when a list goes away after the
// thread's kept lists have.
thread_local bool keptListsGone = false;
struct KeptLists {
  std::vector<std::vector<HeaderField>> lists;
  std::vector<std::string> texts;
  std::vector<std::string> bodies;
  ~KeptLists() { keptListsGone = true; }
};
thread_local KeptLists keptLists;

// Keeps room in kept, which holds at most count rooms, when it has more than
// a string's own buffer and at most longest bytes.
void KeepString(std::string& room, std::vector<std::string>& kept, std::size_t count, std::size_t longest) {
  if (room.capacity() <= kInPlace || room.capacity() > longest || kept.size() >= count) return;
  if (kept.capacity() == 0) kept.reserve(count);
  kept.push_back(std::move(room));
}

// A kept room, or none.
std::string TakeString(std::vector<std::string>& kept) {
  if (kept.empty()) return {};
  std::string room = std::move(kept.back());
  kept.pop_back();
  return room;
}

// Room for a page: a kept body's, or none.
std::string TakeBodyRoom() { return keptListsGone ? std::string() : TakeString(keptLists.bodies); }

// Keeps the room of a text that has more than a string's own buffer.
void KeepRoom(FieldText& text) {
  if (std::string* own = text.Own()) KeepString(*own, keptLists.texts, kKeptTexts, kLongestKeptText);
}

}  // namespace

std::string CopyText(std::string_view text) {
  if (keptListsGone || text.size() <= kInPlace || keptLists.texts.empty()) return std::string(text);
  std::string room = TakeString(keptLists.texts);
  room.assign(text);
  return room;
}

Headers::~Headers() {
  if (keptListsGone) return;
  for (HeaderField& field : fields_) {
    KeepRoom(field.name);
    KeepRoom(field.value);
  }
  if (fields_.capacity() == 0 || fields_.capacity() > kLongestKept) return;
  auto& lists = keptLists.lists;
  if (lists.size() >= kKeptLists) return;
  if (lists.capacity() == 0) lists.reserve(kKeptLists);
  fields_.clear();
  lists.push_back(std::move(fields_));
}

void Headers::TakeRoom() {
  if (fields_.capacity() > 0 || keptListsGone) return;
  auto& lists = keptLists.lists;
  if (lists.empty()) return;
  fields_ = std::move(lists.back());
  lists.pop_back();
}

void Headers::Reserve(std::size_t count) {
  TakeRoom();
  fields_.reserve(count);
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::EqualFold(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const { return Count(name) > 0; }

std::size_t Headers::Count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(fields_, [&](const auto& field) { return text::EqualFold(field.name, name); }));
}

void Headers::Set(FieldText name, FieldText value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Add(FieldText name, FieldText value) {
  TakeRoom();
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return text::EqualFold(field.name, name); });
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& param : params_) {
    if (param.name == name) return request_.Path().substr(param.begin, param.size);
  }
  return {};
}

void Ctx::Send(FieldText contentType, std::string body) {
  response_.headers.Set("Content-Type", std::move(contentType));
  response_.body = std::move(body);
}

Error Ctx::Redirect(std::string_view location, int status) {
  response_.headers.Set("Location", std::string(location));
  response_.status = status;
  return {};
}

Ctx::~Ctx() {
  if (keptListsGone) return;
  KeepString(request_.target, keptLists.texts, kKeptTexts, kLongestKeptText);
  if (auto* body = std::get_if<std::string>(&response_.body)) {
    KeepString(*body, keptLists.bodies, kKeptBodies, kLongestKeptBody);
  }
}

Error Ctx::Render(std::string_view viewName, const view::Value& data, std::string_view layout) {
  if (renderer_ == nullptr) return Error("render: no view engine");
  auto page = renderer_->Render(viewName, data, layout, TakeBodyRoom());
  if (!page) return page.error();
  Send("text/html; charset=utf-8", std::move(*page));
  return {};
}

Task<Error> Ctx::Next() {
  if (!next_) co_return Error::Http(404, "Not Found");
  co_return co_await next_();
}

}  // namespace platform::http

namespace platform::http {

namespace {

// Takes the stage by value: a suspended run keeps it whatever becomes of the handler.
Task<Error> RunPlainStage(std::shared_ptr<const PlainStage> stage, Ctx& ctx) {
  if (auto answered = stage->before(ctx)) co_return std::move(*answered);
  Error error = co_await ctx.Next();
  if (stage->after) stage->after(ctx, error);
  co_return error;
}

}  // namespace

PlainStage::operator Handler() const {
  return [stage = std::make_shared<const PlainStage>(*this)](Ctx& ctx) { return RunPlainStage(stage, ctx); };
}

}  // namespace platform::http
