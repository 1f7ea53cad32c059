/*
 * Keeps a namespace of compiled templates and renders a view from it, alone or inside a layout.
 * Load walks a directory tree and hands each matching file to Parse, which chooses escapers,
 * compiles and stores the templates, and then links the calls between them. Render looks its
 * templates up by name and executes them with the registered functions. The parser receives the
 * function names known at that moment, so a function should be added before the sources that use
 * it.
 */
#include "platform/view/engine.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/view/exec.hpp"
#include "platform/view/html_context.hpp"
#include "platform/view/parse.hpp"

namespace platform::view {
namespace {

using detail::Node;
using detail::Template;

// An empty body counts as blank too, since all_of holds for an empty range.
bool IsBlank(const Template& t) {
  return std::all_of(t.body.begin(), t.body.end(), [](const Node& node) {
    return node.kind == Node::Kind::Text && node.source.find_first_not_of(" \t\r\n") == std::string::npos;
  });
}

// Visits a node before its children and follows both branches, so calls nested at any depth are
// reached.
template <class F>
void ForEachNode(std::vector<Node>& nodes, const F& f) {
  for (Node& node : nodes) {
    f(node);
    ForEachNode(node.body, f);
    ForEachNode(node.otherwise, f);
  }
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // Copying an empty file sets the fail bit on content, not on in, so such a file reads as an
  // empty string and not as an error.
  if (in) content << in.rdbuf();
  if (!in || in.bad()) return Fail(Error(fmt::format("read {}: cannot read the file", path.string())));
  return std::move(content).str();
}

}  // namespace

struct Engine::State {
  // Parallel to functions: a name and its function share an index. Execute is given only
  // functions, so a position must not shift once a template has been parsed.
  std::vector<std::string> functionNames;
  std::vector<AnyFunction> functions;
  // Looked up twice on every render: hashed, and by views of names.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  // Owns the templates; Call nodes hold plain pointers into it, so Link must run after an entry is
  // added or replaced.
  std::unordered_map<std::string, std::unique_ptr<Template>, NameHash, std::equal_to<>> templates;
  bool loaded = false;

  void Add(std::string name, AnyFunction function);

  const Template* Find(std::string_view name) const {
    auto found = templates.find(name);
    return found == templates.end() ? nullptr : found->second.get();
  }

  // Points every {{template}} at its template; the names are resolved once
  // the namespace changes, not on each render.
  void Link() {
    // Goes through all templates, not just new ones, because an older template may call one that
    // was just added or replaced. A name still unknown gives a null target, which a later Link can
    // fill.
    for (auto& [name, t] : templates) {
      ForEachNode(t->body, [&](Node& node) {
        if (node.kind == Node::Kind::Call) node.target = Find(node.callee);
      });
    }
  }

  Error Walk(const std::filesystem::path& directory, const std::string& prefix, std::string_view extension,
             Engine& engine) {
    std::error_code ec;
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) return Error(fmt::format("open {}: {}", directory.string(), ec.message()));
    std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
    for (const auto& entry : it) {
      // A symlink to a directory is not descended into, so a link back to a parent cannot make the
      // walk endless.
      entries.emplace_back(entry.path().filename().string(), entry.is_directory(ec) && !entry.is_symlink(ec));
    }
    // Directory iteration has no fixed order; sorting makes it repeatable which file wins when two
    // define the same template.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, isDirectory] : entries) {
      std::filesystem::path path = directory / name;
      if (isDirectory) {
        if (Error e = Walk(path, prefix + name + "/", extension, engine); e) return e;
        continue;
      }
      if (!name.ends_with(extension)) continue;
      Result<std::string> source = ReadFile(path);
      if (!source) return source.error();
      // With prefix "users/" and extension ".html", the file "list.html" becomes "users/list".
      std::string templateName = prefix + name.substr(0, name.size() - extension.size());
      if (Error e = engine.Parse(templateName, *source); e) return e;
    }
    return {};
  }
};

Engine::Engine() : state_(std::make_unique<State>()) {}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

void Engine::AddFunc(std::string name, Function function) { state_->Add(std::move(name), std::move(function)); }

void Engine::AddFunc(std::string name, TypedFunction function) { state_->Add(std::move(name), std::move(function)); }

void Engine::State::Add(std::string name, AnyFunction function) {
  auto& names = functionNames;
  auto found = std::find(names.begin(), names.end(), name);
  if (found != names.end()) {
    // Replacing in place keeps the index, so templates parsed earlier pick up the new function.
    functions[static_cast<std::size_t>(found - names.begin())] = std::move(function);
    return;
  }
  names.push_back(std::move(name));
  functions.push_back(std::move(function));
}

Error Engine::Parse(std::string_view name, std::string_view source) {
  Result<std::vector<Template>> parsed = detail::Parse(name, source, state_->functionNames);
  if (!parsed) return parsed.error();
  // Runs over all the templates before any is stored, so an error here leaves the namespace as it
  // was.
  for (Template& t : *parsed) {
    if (Error e = detail::ChooseEscapers(t); e) return e;
  }
  for (Template& t : *parsed) {
    // A blank definition (a file holding only {{define}}s) keeps an existing one.
    if (IsBlank(t) && state_->Find(t.name)) continue;
    // Copied before t is moved from on the next line.
    std::string key = t.name;
    auto stored = std::make_unique<Template>(std::move(t));
    detail::Compile(*stored);
    // Replacing an entry destroys the old template, and calls that pointed to it stay stale until
    // Link below.
    state_->templates[std::move(key)] = std::move(stored);
  }
  state_->Link();
  return {};
}

Error Engine::Load(const std::filesystem::path& directory, std::string_view extension) {
  // Only the first call walks a directory; later ones return at once, even for another directory.
  if (state_->loaded) return {};
  state_->loaded = true;
  return state_->Walk(directory, "", extension, *this);
}

bool Engine::Has(std::string_view name) const { return state_->Find(name) != nullptr; }

Result<std::string> Engine::Render(std::string_view view, const Value& data, std::string_view layout,
                                   std::string room) const {
  const Template* viewTemplate = state_->Find(view);
  if (!viewTemplate) return Fail(Error(fmt::format("render: template {} does not exist", view)));
  const Template* layoutTemplate = nullptr;
  if (!layout.empty()) {
    layoutTemplate = state_->Find(layout);
    if (!layoutTemplate) return Fail(Error(fmt::format("render: layout {} does not exist", layout)));
  }
  // Takes over the caller's string and empties it, so that its buffer can be reused for this page.
  std::string page = std::move(room);
  page.clear();
  // The hint is only a guess at the size and guards no other data, so relaxed atomic access is
  // enough when renders overlap.
  std::atomic<std::size_t>& sizeHint = viewTemplate->lastPageSize.bytes;
  page.reserve(sizeHint.load(std::memory_order_relaxed));
  // With a layout, execution starts there and the view is passed along; otherwise the view runs by
  // itself.
  Error e = layoutTemplate ? detail::Execute(*layoutTemplate, data, viewTemplate, state_->functions, page)
                           : detail::Execute(*viewTemplate, data, nullptr, state_->functions, page);
  if (e) return Fail(e);
  // Adds an eighth as slack: a page of 8000 bytes makes the next render reserve 9000. A failed
  // render leaves the hint alone.
  sizeHint.store(page.size() + page.size() / 8, std::memory_order_relaxed);
  return page;
}

}  // namespace platform::view
