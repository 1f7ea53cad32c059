// libFuzzer target: any bytes as a template must parse or fail cleanly and
// render data with lists, maps and records, and a fixed page must render any
// data without crashing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/view/engine.hpp"

namespace {

// Container fields come out of every read as new values, which variables
// and ranges must keep valid.
struct FuzzRecord {
  std::int64_t ID = 0;
  std::string Title;
  std::map<std::string, bool> Active;
  std::vector<std::string> Names;
};

}  // namespace

template <>
struct platform::record::Describe<FuzzRecord> {
  static constexpr std::string_view name = "FuzzRecord";
  static constexpr auto fields = std::tuple{Field{"ID", &FuzzRecord::ID}, Field{"Title", &FuzzRecord::Title},
                                            Field{"Active", &FuzzRecord::Active}, Field{"Names", &FuzzRecord::Names}};
};

namespace {

using platform::view::Engine;
using platform::view::FromRecord;
using platform::view::List;
using platform::view::Map;
using platform::view::Value;

constexpr std::string_view kPage =
    "<a href=\"{{.s}}\" title={{.s}} onclick=\"f({{.s}})\" style=\"color: {{.s}}\">{{.s}}</a>"
    "<a href=\"/q?x={{.s}}\">{{range $i, $e := .l}}{{$e}}{{index $.l $i}}{{end}}</a>"
    "<script>var a = {{.l}}, b = '{{.s}}';</script><style>p { color: {{.s}} }</style>"
    "{{if lt (len .s) 3}}short{{else}}{{index .m .s}}{{end}}{{template \"t\" .}}";

// An engine with the one function the templates may call: id returns its last argument.
Engine EngineWithId() {
  Engine engine;
  engine.AddFunc("id", [](std::span<const Value> args) -> platform::Result<Value> {
    return args.empty() ? Value() : args.back();
  });
  return engine;
}

Engine FixedEngine() {
  Engine engine = EngineWithId();
  static_cast<void>(engine.Parse("page", kPage));
  static_cast<void>(engine.Parse("t", "{{define \"t\"}}[{{.s}}]{{end}}"));
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  Engine parsed = EngineWithId();
  if (!parsed.Parse("fuzz", input)) {
    FuzzRecord record{7, std::string(input), {{"go", true}, {std::string(input), false}}, {"a", std::string(input)}};
    static_cast<void>(parsed.Render("fuzz", Map{{"s", std::string(input)},
                                                {"l", List{1, "x", FromRecord(record)}},
                                                {"m", Map{}},
                                                {"r", FromRecord(std::move(record))}}));
  }

  static const Engine fixed = FixedEngine();
  Value hostile = Map{{"s", std::string(input)},
                      {"l", List{std::string(input), static_cast<std::int64_t>(size), size % 2 == 0}},
                      {"m", Map{{std::string(input), std::string(input)}}}};
  static_cast<void>(fixed.Render("page", hostile));
  return 0;
}
