#pragma once

#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/view/function.hpp"
#include "platform/view/template.hpp"

namespace platform::view::detail {

// Values a render has to make (function results, record fields that have no
// view), kept until it ends; their slots are reused by the next render. A
// deque, so that growing it moves nothing viewed.
class ValueStore {
 public:
  const Value& Keep(Value v);
  // Drops the values kept, keeping the slots.
  void Release();

 private:
  std::deque<Value> slots_;
  std::size_t used_ = 0;
};

// What a render needs beside its page: frames of variables, the values it
// made and a scratch buffer for two-step escaping.
struct RenderState {
  std::vector<ValueRef> frames;
  ValueStore store;
  std::string scratch;
};

// Compiles t's body into t.program, filling in each node's short ways
// (Node::isRead, Node::isDirectCall, Node::pass) from its pipeline and its
// chosen escaper.
// The program points into the body, which must not move afterwards.
void Compile(Template& t);

// Runs t with data, appending to out. embedded is the view that embed writes
// (nullptr: embed fails). functions are indexed as the parser resolved them.
// On error out holds a partial page, which the caller discards.
Error Execute(const Template& t, const Value& data, const Template* embedded, std::span<const AnyFunction> functions,
              std::string& out);

}  // namespace platform::view::detail
