// libFuzzer target: any bytes as a template must parse or fail cleanly, and a
// fixed page must render any data without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/view/engine.hpp"

namespace {

using platform::view::Engine;
using platform::view::List;
using platform::view::Map;
using platform::view::Value;

constexpr std::string_view kPage =
    "<a href=\"{{.s}}\" title={{.s}} onclick=\"f({{.s}})\" style=\"color: {{.s}}\">{{.s}}</a>"
    "<a href=\"/q?x={{.s}}\">{{range $i, $e := .l}}{{$e}}{{index $.l $i}}{{end}}</a>"
    "<script>var a = {{.l}}, b = '{{.s}}';</script><style>p { color: {{.s}} }</style>"
    "{{if lt (len .s) 3}}short{{else}}{{index .m .s}}{{end}}{{template \"t\" .}}";

Engine FixedEngine() {
  Engine engine;
  engine.AddFunc("id", [](std::span<const Value> args) -> platform::Result<Value> {
    return args.empty() ? Value() : args.back();
  });
  static_cast<void>(engine.Parse("page", kPage));
  static_cast<void>(engine.Parse("t", "{{define \"t\"}}[{{.s}}]{{end}}"));
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  Engine parsed;
  parsed.AddFunc("id", [](std::span<const Value> args) -> platform::Result<Value> {
    return args.empty() ? Value() : args.back();
  });
  if (!parsed.Parse("fuzz", input)) {
    static_cast<void>(parsed.Render("fuzz", Map{{"s", std::string(input)}, {"l", List{1, "x"}}, {"m", Map{}}}));
  }

  static const Engine fixed = FixedEngine();
  Value hostile = Map{{"s", std::string(input)},
                      {"l", List{std::string(input), static_cast<std::int64_t>(size), size % 2 == 0}},
                      {"m", Map{{std::string(input), std::string(input)}}}};
  static_cast<void>(fixed.Render("page", hostile));
  return 0;
}
