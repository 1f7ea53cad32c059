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
// What a string holds in itself, with no room of its own to keep.
const std::size_t kInPlace = std::string().capacity();

// Trivially destroyed, so still readable when a list goes away after the
// thread's kept lists have.
thread_local bool keptListsGone = false;
struct KeptLists {
  std::vector<std::vector<HeaderField>> lists;
  std::vector<std::string> texts;
  ~KeptLists() { keptListsGone = true; }
};
thread_local KeptLists keptLists;

// Keeps the room of a text that has more than a string's own buffer.
void KeepRoom(FieldText& text) {
  std::string* own = text.Own();
  if (!own || own->capacity() <= kInPlace || own->capacity() > kLongestKeptText) return;
  auto& texts = keptLists.texts;
  if (texts.size() >= kKeptTexts) return;
  if (texts.capacity() == 0) texts.reserve(kKeptTexts);
  texts.push_back(std::move(*own));
}

}  // namespace

std::string FieldText::Copy(std::string_view text) {
  if (keptListsGone || text.size() <= kInPlace || keptLists.texts.empty()) return std::string(text);
  std::string room = std::move(keptLists.texts.back());
  keptLists.texts.pop_back();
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

Error Ctx::Render(std::string_view viewName, const view::Value& data, std::string_view layout) {
  if (renderer_ == nullptr) return Error("render: no view engine");
  auto page = renderer_->Render(viewName, data, layout);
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
