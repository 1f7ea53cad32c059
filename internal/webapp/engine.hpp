#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/interfaces/env.hpp"
#include "platform/error/error.hpp"
#include "platform/http/ctx.hpp"
#include "platform/view/engine.hpp"

namespace webapp {

inline constexpr std::string_view kViewsDirectory = "./../../internal/templates";
inline constexpr std::string_view kViewExtension = ".html";

// The view engine as the HTTP application sees it: a renderer over the view
// files of one directory, read once by Load when the application is created.
class ViewEngine final : public platform::http::Renderer {
 public:
  ViewEngine(std::filesystem::path directory, std::string extension)
      : directory_(std::move(directory)), extension_(std::move(extension)) {}

  platform::view::Engine& Engine() { return engine_; }

  // Reads the view files; a file that fails is reported as one "views: " line
  // on standard output and ends the reading, which is not retried.
  platform::Error Load();

  platform::Result<std::string> Render(std::string_view view, const platform::view::Value& data,
                                       std::string_view layout, std::string room) const override {
    return engine_.Render(view, data, layout, std::move(room));
  }

 private:
  std::filesystem::path directory_;
  std::string extension_;
  platform::view::Engine engine_;
};

// The engine for the views directory with the blog's template functions
// registered after the engine's own embed: now, noescape, gridsep, version, ga.
std::unique_ptr<ViewEngine> initEngine(const interfaces::IEnv& env,
                                       std::filesystem::path directory = std::string(kViewsDirectory));

// True after every third item of a list of l items except after the last one.
bool gridsep(std::int64_t i, std::int64_t l);

}  // namespace webapp
