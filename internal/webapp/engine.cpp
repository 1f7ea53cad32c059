/*
 * Sets up the view engine of the web application and gives templates the functions they call.
 * initEngine only registers the functions; no view file is read until the caller runs Load. The
 * version and ga functions consult the settings whenever a template calls them, so the settings
 * must outlive the engine.
 */
#include "internal/webapp/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace webapp {
namespace {

platform::view::Time Now() { return std::chrono::system_clock::now(); }

// The settings outlive every render, so the version is viewed in place.
std::string_view StaticVersion(const interfaces::IEnv& env) { return env.GetStaticVersion(); }
bool GAEnabled(const interfaces::IEnv& env) { return env.IsGAEnabled(); }

// The text as markup that is written as it stands; nothing gives nothing.
platform::view::TrustedView NoEscape(std::optional<std::string_view> text) { return {text.value_or("")}; }

}  // namespace

platform::Error ViewEngine::Load() {
  platform::Error e = engine_.Load(directory_, extension_);
  if (e) {
    std::string text = e.Text();
    // Error texts can carry line breaks, for instance from a file name, and the report has to stay
    // on one line. Only the printed copy is changed; the caller gets the error as it was.
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    std::fputs(fmt::format("views: {}\n", text).c_str(), stdout);
    std::fflush(stdout);
  }
  return e;
}

bool gridsep(std::int64_t i, std::int64_t l) {
  if (i == std::numeric_limits<std::int64_t>::max()) return false;  // i + 1 would overflow
  // i counts from zero: 2 of 10 gives true, while 2 of 3 is the last item and gives false.
  return (i + 1) % 3 == 0 && i + 1 != l;
}

std::unique_ptr<ViewEngine> initEngine(const interfaces::IEnv& env, std::filesystem::path directory) {
  auto views = std::make_unique<ViewEngine>(std::move(directory), std::string(kViewExtension));
  platform::view::Engine& engine = views->Engine();

  engine.AddFunc("now", platform::view::TypedFunction(&Now, ""));
  engine.AddFunc("noescape", platform::view::TypedFunction(&NoEscape, "noescape takes a text"));
  engine.AddFunc("gridsep", platform::view::TypedFunction(&gridsep, "gridsep takes two integers"));
  engine.AddFunc("version", platform::view::TypedFunction(&StaticVersion, env, ""));
  engine.AddFunc("ga", platform::view::TypedFunction(&GAEnabled, env, ""));
  return views;
}

}  // namespace webapp
