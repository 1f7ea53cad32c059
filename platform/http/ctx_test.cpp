#include "platform/http/ctx.hpp"

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

std::vector<std::pair<std::string, std::string>> Fields(const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [name, value] : headers.All()) fields.emplace_back(name, value);
  return fields;
}

TEST(Headers, FieldsKeepTheirOrderAndTextWhetherBorrowedOrCopied) {
  std::string name = "X-Request-Id";
  std::string value(40, 'v');
  Headers headers;
  headers.Add("Access-Control-Allow-Origin", "*");
  headers.Add(std::string_view(name), std::string_view(value));
  headers.Add("Content-Type", "text/plain");
  // The copied field owns its text: what it was copied from changes.
  name.assign("X-Changed");
  value.assign("changed");
  headers.Set("content-type", "text/html; charset=utf-8");
  EXPECT_EQ(Fields(headers), (std::vector<std::pair<std::string, std::string>>{
                                 {"Access-Control-Allow-Origin", "*"},
                                 {"X-Request-Id", std::string(40, 'v')},
                                 {"content-type", "text/html; charset=utf-8"},
                             }));
  EXPECT_EQ(headers.Get("CONTENT-TYPE"), "text/html; charset=utf-8");
}

// The room of a list that went away is reused by later lists, on any thread,
// and none of its fields comes with it.
TEST(Headers, ListsMadeAfterOthersWentAwayHoldOnlyTheirOwnFields) {
  auto fill = [](Headers& headers, std::size_t count, std::string_view prefix) {
    for (std::size_t i = 0; i < count; ++i) {
      headers.Add(std::string(prefix) + std::to_string(i), std::string(30, static_cast<char>('a' + i % 26)));
    }
  };
  for (std::size_t count : {1, 8, 40}) {
    std::vector<Headers> gone(100);
    for (auto& headers : gone) fill(headers, count, "X-Old-");
    std::thread([&] { gone.resize(50); }).join();
    gone.clear();

    Headers copied;
    {
      Headers first;
      fill(first, 3, "X-First-");
      copied = first;
      Headers moved(std::move(first));
      EXPECT_EQ(Fields(moved), Fields(copied)) << count;
    }
    std::vector<Headers> next(3);
    for (auto& headers : next) {
      EXPECT_TRUE(headers.All().empty()) << count;
      headers.Reserve(4);
      headers.Add("Vary", "Origin");
      EXPECT_EQ(Fields(headers), (std::vector<std::pair<std::string, std::string>>{{"Vary", "Origin"}})) << count;
      EXPECT_FALSE(headers.Has("X-Old-0")) << count;
    }
    EXPECT_EQ(copied.Count("X-First-1"), 1u) << count;
    EXPECT_EQ(copied.All().size(), 3u) << count;
  }
}

// A copied text longer than a string's own buffer takes the room of one that
// went away on its thread; nothing of the old text shows.
TEST(Headers, CopiedTextsTakeTheRoomOfTextsThatWentAway) {
  const std::string agent(120, 'a');
  const char* room = nullptr;
  {
    Headers gone;
    gone.Add("User-Agent", std::string_view(agent));
    room = gone.Get("User-Agent").data();
  }
  const std::string accept(60, 'b');
  Headers next;
  next.Add("Accept", std::string_view(accept));
  EXPECT_EQ(next.Get("Accept").data(), room);
  EXPECT_EQ(next.Get("Accept"), accept);
  EXPECT_EQ(Fields(next), (std::vector<std::pair<std::string, std::string>>{{"Accept", accept}}));
}

// Writes a page of a set size into the room it is given, and tells where
// that room was.
class RoomRenderer : public Renderer {
 public:
  Result<std::string> Render(std::string_view, const view::Value&, std::string_view, std::string room) const override {
    roomData = room.capacity() > std::string().capacity() ? room.data() : nullptr;
    room.assign(pageSize, 'p');
    return room;
  }
  std::size_t pageSize = 10000;
  mutable const char* roomData = nullptr;
};

// A page is written into the room of the body of an answer that went away
// on its thread, unless that body was larger than a big page; the room of
// its request's target is copied into by the next text. Each case runs on a
// thread of its own, which starts with no room kept.
TEST(Ctx, PagesAndTextsAreWrittenIntoTheRoomsOfARequestThatWentAway) {
  for (const std::size_t goneSize : {std::size_t{10000}, std::size_t{300 * 1024}}) {
    std::thread([goneSize] {
      RoomRenderer renderer;
      const char* goneBody = nullptr;
      const char* goneTarget = nullptr;
      {
        Request request;
        request.target = "/article/" + std::string(40, 'a');
        Ctx gone(std::move(request), &renderer);
        gone.Send("text/plain; charset=utf-8", std::string(goneSize, 'g'));
        goneBody = std::get<std::string>(gone.Res().body).data();
        goneTarget = gone.Req().target.data();
      }
      const std::string target = CopyText("/tag/" + std::string(30, 't'));
      EXPECT_EQ(target.data(), goneTarget) << goneSize;
      EXPECT_EQ(target, "/tag/" + std::string(30, 't')) << goneSize;
      Ctx next({}, &renderer);
      ASSERT_FALSE(next.Render("index", view::Value(), "_layout"));
      EXPECT_EQ(renderer.roomData, goneSize == 10000 ? goneBody : nullptr) << goneSize;
      EXPECT_EQ(std::get<std::string>(next.Res().body), std::string(renderer.pageSize, 'p')) << goneSize;
    }).join();
  }
}

}  // namespace
}  // namespace platform::http
