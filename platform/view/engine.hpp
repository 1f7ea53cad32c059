#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/view/function.hpp"
#include "platform/view/value.hpp"

namespace platform::view {

// HTML templates in the style of Go's text/template ("{{" and "}}"), parsed
// once and escaped by context: where each action stands in the HTML (element
// text, attribute, URL, script, style) is decided when the template is
// parsed, and at render time the action's value goes through the escaper
// chosen for it. Only trusted HTML in element text goes out unchanged.
//
// All templates share one namespace. Set-up (AddFunc, Parse, Load) happens
// before rendering starts; Render is const and safe from any number of threads.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // Makes a function callable from templates parsed after this call; a
  // function of the same name is replaced. embed and the comparison, logic,
  // len and index functions are the engine's own.
  void AddFunc(std::string name, Function function);
  // The same for a typed function, which the render calls on its views of
  // the arguments.
  void AddFunc(std::string name, TypedFunction function);

  // Parses source as the template name together with the templates it
  // defines. On error nothing of it is kept.
  Error Parse(std::string_view name, std::string_view source);

  // Reads the directory tree once: every file whose name ends in extension
  // becomes the template named by its path below directory, without the
  // extension ("admin/article_edit"), entries of each directory in lexical
  // order. The first file that cannot be read or parsed stops the walk and
  // its error is returned; the templates before it stay usable. Later calls
  // do nothing.
  Error Load(const std::filesystem::path& directory, std::string_view extension);

  bool Has(std::string_view name) const;

  // Renders view with data; with a layout, the layout is rendered and its
  // embed writes the view in place. Only a complete page is returned. The
  // page is written into room, whose storage is reused and whose text is
  // dropped.
  Result<std::string> Render(std::string_view view, const Value& data, std::string_view layout = {},
                             std::string room = {}) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::view
