#include "platform/view/exec.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "platform/view/escape.hpp"

namespace platform::view::detail {
namespace {

// Deeper template calls than this are runaway recursion.
constexpr int kMaxCallDepth = 100;

using Kind = ValueRef::Kind;

// Texts are copied in blocks of this size, inline: most are a few dozen
// bytes, for which a call to memcpy costs more than the copy. The first two
// blocks are copied whatever the size, with no test of it.
constexpr std::size_t kCopyBlock = 16;
constexpr std::size_t kCopyPadding = 2 * kCopyBlock;

// Appends size bytes from text, which may be read up to kCopyPadding bytes
// past the end and then up to the next multiple of kCopyBlock, with room
// asked for the blocks that reach past the end.
[[gnu::always_inline]] inline void AppendBlocks(Sink& out, const char* text, std::size_t size) {
  char* to = out.Room(size + kCopyPadding);
  std::memcpy(to, text, kCopyBlock);
  std::memcpy(to + kCopyBlock, text + kCopyBlock, kCopyBlock);
  for (std::size_t at = 2 * kCopyBlock; at < size; at += kCopyBlock) std::memcpy(to + at, text + at, kCopyBlock);
  out.Advance(to + size);
}

std::string_view KindName(ValueRef v) {
  switch (v.GetKind()) {
    case Kind::Absent: return "absent";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Text: return "text";
    case Kind::Trusted: return "trusted HTML";
    case Kind::Time: return "time";
    case Kind::List:
    case Kind::Sequence: return "list";
    case Kind::Map: return "map";
    case Kind::Record: return "record";
  }
  return "record";
}

[[gnu::always_inline]] inline bool Truthy(const ValueRef& v) {
  switch (v.GetKind()) {
    case Kind::Absent: return false;
    case Kind::Bool:
    case Kind::Int: return v.AsInt() != 0;
    case Kind::Text:
    case Kind::Trusted: return !v.AsText().empty();
    case Kind::List: return !v.AsList().empty();
    case Kind::Map: return !v.AsMap().empty();
    case Kind::Sequence: return v.Count() != 0;
    case Kind::Time:
    case Kind::Record: return true;
  }
  return true;
}

// A page asks for the current year on every render: each thread keeps the
// last second it converted, which most renders ask for again.
std::tm LocalTime(Time t) {
  thread_local std::optional<std::time_t> lastSeconds;
  thread_local std::tm last{};
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  if (seconds != lastSeconds) {
    localtime_r(&seconds, &last);
    lastSeconds = seconds;
  }
  return last;
}

// A name looked up in a map, compared by its first byte before the rest:
// the keys of a page's data mostly differ there, and memcmp is a call.
// The order is std::string's.
struct MapKey {
  std::string_view name;
};
bool Precedes(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}
bool operator<(const std::string& key, MapKey k) { return Precedes(key, k.name); }
bool operator<(MapKey k, const std::string& key) { return Precedes(k.name, key); }

// The elements of a list or a sequence, one by one.
std::size_t ElementCount(ValueRef v) { return v.GetKind() == Kind::List ? v.AsList().size() : v.Count(); }
ValueRef ElementAt(ValueRef v, std::size_t i) {
  return v.GetKind() == Kind::List ? ValueRef::Of(v.AsList()[i]) : v.Element(i);
}
bool IsListLike(ValueRef v) { return v.GetKind() == Kind::List || v.GetKind() == Kind::Sequence; }

// What stands for a URL of an unsafe scheme.
void AppendUnsafeUrl(Sink& out) {
  out.append("#");
  out.append(kUnsafe);
}

// Appends a JavaScript literal for v: numbers, booleans, null, strings,
// arrays and objects.
Error AppendJsValue(Sink& out, ValueRef v) {
  switch (v.GetKind()) {
    case Kind::Text:
    case Kind::Trusted: AppendJsQuoted(out, v.AsText()); return {};
    case Kind::List:
    case Kind::Sequence: {
      out.append("[");
      for (std::size_t i = 0; i < ElementCount(v); ++i) {
        if (i) out.append(",");
        if (Error e = AppendJsValue(out, ElementAt(v, i)); e) return e;
      }
      out.append("]");
      return {};
    }
    case Kind::Map: {
      out.append("{");
      bool first = true;
      for (const auto& [key, item] : v.AsMap()) {
        if (!first) out.append(",");
        first = false;
        AppendJsQuoted(out, key);
        out.append(":");
        if (Error e = AppendJsValue(out, ValueRef::Of(item)); e) return e;
      }
      out.append("}");
      return {};
    }
    case Kind::Record:
    case Kind::Time: return Error(fmt::format("a {} value cannot be written into a script", KindName(v)));
    case Kind::Bool:
    case Kind::Int:
    case Kind::Absent: break;
  }
  // Spaces keep a literal from gluing to a neighbouring name or operator.
  out.append(" ");
  if (v.GetKind() == Kind::Bool) {
    out.append(v.AsBool() ? "true" : "false");
  } else if (v.GetKind() == Kind::Int) {
    const fmt::format_int number(v.AsInt());
    out.append(std::string_view(number.data(), number.size()));
  } else {
    out.append("null");
  }
  out.append(" ");
  return {};
}

// A Value for a function argument; only a sequence (a vector field) has to
// be built into a list, which store keeps for the render.
Value ArgumentValue(ValueRef v, ValueStore& store) {
  switch (v.GetKind()) {
    case Kind::Absent: return Value();
    case Kind::Bool: return Value(v.AsBool());
    case Kind::Int: return Value(v.AsInt());
    case Kind::Text: return Value(Value::Borrowed{v.AsText()});
    case Kind::Trusted: return Value(Trusted{std::string(v.AsText())});
    case Kind::Time: return Value(v.AsTime());
    case Kind::List: return Value::BorrowedList(v.AsList());
    case Kind::Map: return Value::BorrowedMap(v.AsMap(), v.MapSerial());
    case Kind::Record: return Value::BorrowedRecord(v.Type(), v.Object());
    case Kind::Sequence: {
      List list;
      list.reserve(v.Count());
      for (std::size_t i = 0; i < v.Count(); ++i) list.push_back(ArgumentValue(v.Element(i), store));
      return Value::BorrowedList(*store.Keep(Value(std::move(list))).AsList());
    }
  }
  return Value();
}

// A direct call's arguments, each written before it is read: nothing is
// stored in them beforehand.
union DirectArguments {
  DirectArguments() {}
  std::array<ValueRef, kDirectArguments> at;
};

// Up to a few arguments live inline; more go to the heap.
using Arguments = boost::container::small_vector<ValueRef, 4>;

class Executor {
 public:
  Executor(ValueRef data, const Template* embedded, std::span<const AnyFunction> functions, RenderState& state,
           Sink& out)
      : data_(data), embedded_(embedded), functions_(functions), state_(state), out_(out) {}

  bool Run(const Template& t, ValueRef dot, int line) {
    if (!MayCall(t, line)) return false;
    const Caller caller = Enter(t, dot);
    const bool ran = RunProgram(t.program, dot);
    Leave(caller);
    return ran;
  }

  // The error that stopped the render, once Run has returned false.
  const Error& Failure() const { return failure_; }

 private:
  ValueRef data_;
  const Template* embedded_;
  std::span<const AnyFunction> functions_;
  RenderState& state_;
  Sink& out_;
  std::array<char, 32> number_{};
  std::size_t base_ = 0;  // the running template's frame: slots base_ to top_
  std::size_t top_ = 0;
  const Template* current_ = nullptr;
  int depth_ = 0;
  Error failure_;

  // The steps of the walk return whether they succeeded; the first that
  // fails leaves its error here and every step above returns at once.
  bool Failed(Error e) {
    failure_ = std::move(e);
    return false;
  }

  Error At(int line, std::string_view message) const {
    return Error(fmt::format("template: {}:{}: {}", current_ ? current_->file : std::string_view(), line, message));
  }

  // Frames live in one vector that calls grow: a slot is looked up afresh on
  // every use, never held across a call.
  ValueRef& Slot(int slot) { return state_.frames[base_ + static_cast<std::size_t>(slot)]; }

  bool MayCall(const Template& t, int line) {
    if (depth_ < kMaxCallDepth) return true;
    return Failed(
        At(line, fmt::format("exceeded the maximum template call depth ({}) calling \"{}\"", kMaxCallDepth, t.name)));
  }

  // What a call changes, put back when it returns.
  struct Caller {
    const Template* current;
    std::size_t base;
    std::size_t top;
  };

  // Makes t the running template with a frame of its own, dot in slot 0.
  Caller Enter(const Template& t, const ValueRef& dot) {
    const Caller caller{current_, base_, top_};
    ++depth_;
    current_ = &t;
    // The vector only grows: a frame is the slots above the caller's, its
    // variables cleared on entry (a kept dot is written before it is read),
    // so a call is no resize.
    base_ = top_;
    top_ = base_ + static_cast<std::size_t>(t.frameSize + t.keptDots);
    if (state_.frames.size() < top_) state_.frames.resize(top_);
    std::fill(state_.frames.begin() + static_cast<std::ptrdiff_t>(base_ + 1),
              state_.frames.begin() + static_cast<std::ptrdiff_t>(base_) + t.frameSize, ValueRef());
    Slot(0) = dot;
    return caller;
  }

  void Leave(const Caller& caller) {
    current_ = caller.current;
    base_ = caller.base;
    top_ = caller.top;
    --depth_;
  }

  // Where a {{template}} call returns to in its caller's program.
  struct Return {
    // Made in its place on the stack, with no temporary copied in.
    Return(const Caller& caller, const Op* first, const Op* next, const ValueRef& dot)
        : caller(caller), first(first), next(next), dot(dot) {}
    Caller caller;
    const Op* first;
    const Op* next;
    ValueRef dot;
  };

  // Where a {{range}} stands: its collection and the next element.
  struct Loop {
    ValueRef collection;
    std::size_t index = 0;
    std::size_t count = 0;      // a list's elements
    Map::const_iterator entry;  // a map's
  };

  // Runs a template's flat program: the loops of {{range}} and the returns
  // of {{template}} calls live on explicit stacks, and the dot that a
  // {{with}} or {{range}} replaces in a slot of the frame, so that a call is
  // a jump into the called template's program.
  bool RunProgram(const std::vector<Op>& program, ValueRef dot) {
    boost::container::small_vector<Loop, 4> loops;
    boost::container::small_vector<Return, 4> returns;
    const Op* first = program.data();
    const Op* next = first;
    ValueRef v;
    while (true) {
      const Op& op = *next++;
      if (op.textSize != 0) AppendBlocks(out_, op.text.data(), op.textSize);
      switch (op.kind) {
        case Op::Kind::Text: break;
        case Op::Kind::End: {
          if (returns.empty()) return true;
          const Return& back = returns.back();
          Leave(back.caller);
          first = back.first;
          next = back.next;
          dot = back.dot;
          returns.pop_back();
          break;
        }
        case Op::Kind::PrintField:
          // A PrintField op always names its field.
          if (const RecordType::Field* known = KnownField(*op.field, dot); known && known->text) {
            op.pass->Into(out_, known->text(dot.Object()));
            break;
          }
          [[fallthrough]];
        case Op::Kind::Print:
          if (!EvalOp(op, dot, v)) return false;
          if (op.node->pass && v.GetKind() == Kind::Text) {
            op.node->pass->Into(out_, v.AsText());
          } else if (!Print(*op.node, v)) {
            return false;
          }
          break;
        case Op::Kind::Assign:
          if (!EvalNode(*op.node, dot, v)) return false;
          break;
        case Op::Kind::If:
          // A text field of dot is true when it is not empty: its characters decide.
          if (const RecordType::Field* known = KnownField(op, dot); known && known->text) {
            const std::string_view text = known->text(dot.Object());
            if (text.empty()) {
              next = first + op.target;
            } else if (op.printsNext) {
              const Op& print = *next++;
              if (print.textSize != 0) AppendBlocks(out_, print.text.data(), print.textSize);
              print.pass->Into(out_, text);
            }
            break;
          }
          if (!EvalOp(op, dot, v)) return false;
          if (!Truthy(v)) next = first + op.target;
          break;
        case Op::Kind::With:
          if (!EvalOp(op, dot, v)) return false;
          if (Truthy(v)) {
            Slot(op.keptDot) = dot;
            dot = v;
          } else {
            next = first + op.target;
          }
          break;
        case Op::Kind::EndWith: dot = Slot(op.keptDot); break;
        case Op::Kind::Range: {
          // Declared variables receive the index and element, not the pipeline's value.
          if (!EvalOp(op, dot, v)) return false;
          Loop loop{v, 0, IsListLike(v) ? ElementCount(v) : 0, {}};
          if (loop.count != 0) {
            const ValueRef element = ElementAt(v, 0);
            SetRangeVariables(op, ValueRef::OfInt(0), element);
            Slot(op.keptDot) = dot;
            dot = element;
          } else if (v.GetKind() == Kind::Map && !v.AsMap().empty()) {
            loop.entry = v.AsMap().begin();
            const ValueRef item = ValueRef::Of(loop.entry->second);
            SetRangeVariables(op, ValueRef::OfText(loop.entry->first), item);
            Slot(op.keptDot) = dot;
            dot = item;
          } else {
            if (!v.IsAbsent() && !IsListLike(v) && v.GetKind() != Kind::Map) {
              return Failed(At(op.node->line, fmt::format("range can't iterate over a {} value", KindName(v))));
            }
            next = first + op.target;
            break;
          }
          loops.push_back(loop);
          break;
        }
        case Op::Kind::Next: {
          Loop& loop = loops.back();
          if (loop.collection.GetKind() == Kind::Map) {
            if (++loop.entry != loop.collection.AsMap().end()) {
              const ValueRef item = ValueRef::Of(loop.entry->second);
              SetRangeVariables(op, ValueRef::OfText(loop.entry->first), item);
              dot = item;
              next = first + op.target;
              break;
            }
          } else if (++loop.index < loop.count) {
            const ValueRef element = ElementAt(loop.collection, loop.index);
            SetRangeVariables(op, ValueRef::OfInt(static_cast<std::int64_t>(loop.index)), element);
            dot = element;
            next = first + op.target;
            break;
          }
          loops.pop_back();
          dot = Slot(op.keptDot);
          break;
        }
        case Op::Kind::Jump: next = first + op.target; break;
        case Op::Kind::Call: {
          const Node& node = *op.node;
          if (!node.target) return Failed(At(node.line, fmt::format("no such template \"{}\"", node.callee)));
          if (node.pipeline.commands.empty()) v = ValueRef();
          else if (!EvalNode(node, dot, v)) return false;
          if (!MayCall(*node.target, node.line)) return false;
          returns.emplace_back(Enter(*node.target, v), first, next, dot);
          dot = v;
          first = node.target->program.data();
          next = first;
          break;
        }
      }
    }
  }

  [[gnu::always_inline]] void SetRangeVariables(const Op& op, const ValueRef& key, const ValueRef& element) {
    if (op.keySlot >= 0) Slot(op.keySlot) = key;
    if (op.elementSlot >= 0) Slot(op.elementSlot) = element;
  }

  // ----- evaluation -----
  // Each step writes its value into `into`.

  // The record field of dot that the op's field name resolved to before,
  // when dot is a record of that type; else nullptr.
  [[gnu::always_inline]] static const RecordType::Field* KnownField(const FieldName& field, const ValueRef& dot) {
    if (dot.GetKind() != Kind::Record) return nullptr;
    const RecordType::Field* known = field.resolved.load(std::memory_order_relaxed);
    return dot.Type()->Owns(known) ? known : nullptr;
  }
  [[gnu::always_inline]] static const RecordType::Field* KnownField(const Op& op, const ValueRef& dot) {
    return op.field ? KnownField(*op.field, dot) : nullptr;
  }

  // The value of an op's node; a record field of dot is read straight from
  // the reader that its name resolved to before.
  [[gnu::always_inline]] bool EvalOp(const Op& op, const ValueRef& dot, ValueRef& into) {
    if (const RecordType::Field* known = KnownField(op, dot); known && known->borrow) {
      into = known->borrow(dot.Object());
      return true;
    }
    return EvalNode(*op.node, dot, into);
  }

  // The value of a node's pipeline; a plain read skips the pipeline's steps.
  [[gnu::always_inline]] bool EvalNode(const Node& node, const ValueRef& dot, ValueRef& into) {
    if (node.isDirectCall) {
      const Command& call = node.pipeline.commands.front();
      if (call.ofVariables) return CallOfVariables(call, dot, node.pipeline.line, into);
      return DirectCall(call, dot, node.pipeline.line, into);
    }
    if (!node.isRead) return EvalPipeline(node.pipeline, dot, into, node.kind != Node::Kind::Range);
    const Operand& read = node.pipeline.commands.front().operands.front();
    into = read.kind == Operand::Kind::Dot ? dot : Slot(read.slot);
    return ThenFields(read.fields, node.pipeline.line, into);
  }

  bool EvalPipeline(const Pipeline& pipeline, const ValueRef& dot, ValueRef& into, bool assignDeclared = true) {
    if (pipeline.commands.size() == 1 && pipeline.declared.empty()) {
      return EvalCommand(pipeline.commands.front(), dot, nullptr, pipeline.line, into);
    }
    into = ValueRef();   // the parser makes no empty pipelines; never crash on one
    bool piped = false;  // whether into holds the value piped into the next command
    for (const Command& command : pipeline.commands) {
      if (!EvalCommand(command, dot, piped ? &into : nullptr, pipeline.line, into)) return false;
      piped = true;
    }
    if (assignDeclared) {
      for (int slot : pipeline.declared) Slot(slot) = into;
    }
    return true;
  }

  bool EvalCommand(const Command& command, const ValueRef& dot, const ValueRef* piped, int line, ValueRef& into) {
    const Operand& first = command.operands.front();
    if (first.kind != Operand::Kind::Function) return EvalOperand(first, dot, line, into);
    if (!Call(first, std::span(command.operands).subspan(1), piped, dot, line, into)) return false;
    return ThenFields(first.fields, line, into);
  }

  // The fields of the value in into, when the expression names any.
  // A record's field that the name resolved to before is read here; any
  // other field by Field.
  [[gnu::always_inline]] bool ThenFields(const std::vector<FieldName>& fields, int line, ValueRef& into) {
    for (const FieldName& field : fields) {
      if (into.GetKind() == Kind::Record) {
        const RecordType::Field* known = field.resolved.load(std::memory_order_relaxed);
        if (into.Type()->Owns(known) && known->borrow) {
          into = known->borrow(into.Object());
          continue;
        }
      } else if (into.GetKind() == Kind::Map) {
        into = MapField(into, field);
        continue;
      }
      if (!Field(into, field, line, into)) return false;
    }
    return true;
  }

  bool EvalOperand(const Operand& op, const ValueRef& dot, int line, ValueRef& into) {
    switch (op.kind) {
      case Operand::Kind::Dot: into = dot; break;
      case Operand::Kind::Variable: into = Slot(op.slot); break;
      case Operand::Kind::Literal: into = ValueRef::Of(op.literal); break;
      case Operand::Kind::Function:
        if (!Call(op, {}, nullptr, dot, line, into)) return false;
        break;
      case Operand::Kind::Sub:
        if (!EvalPipeline(*op.sub, dot, into)) return false;
        break;
    }
    return ThenFields(op.fields, line, into);
  }

  // The field of a record called fieldName, nullptr when it has none.
  static const RecordType::Field* RecordField(const RecordType* type, const FieldName& fieldName) {
    const RecordType::Field* field = fieldName.resolved.load(std::memory_order_relaxed);
    if (type->Owns(field)) return field;
    field = type->Find(fieldName.name);
    if (field) fieldName.resolved.store(field, std::memory_order_relaxed);
    return field;
  }

  // The value of a map's key called fieldName, absent when it has none.
  // A cached page's data is rendered again and again by the same threads:
  // each thread remembers its last look-ups by the serials of the name and
  // the map, which no other name or map takes, so an entry is never of
  // another map, even at the same address.
  static ValueRef MapField(ValueRef map, const FieldName& fieldName) {
    struct LookUp {
      std::uint64_t field = 0;
      std::uint64_t map = 0;
      ValueRef found;
    };
    thread_local std::array<LookUp, 256> lookUps{};
    const std::uint64_t serial = map.MapSerial();
    LookUp& slot = lookUps[(fieldName.serial * 31 + serial) % lookUps.size()];
    if (serial != 0 && slot.field == fieldName.serial && slot.map == serial) return slot.found;
    auto found = map.AsMap().find(MapKey{fieldName.name});
    const ValueRef value = found == map.AsMap().end() ? ValueRef() : ValueRef::Of(found->second);
    if (serial != 0) slot = LookUp{fieldName.serial, serial, value};
    return value;
  }

  bool Field(ValueRef v, const FieldName& fieldName, int line, ValueRef& into) {
    std::string_view name = fieldName.name;
    switch (v.GetKind()) {
      case Kind::Absent: into = ValueRef(); return true;
      case Kind::Map: into = MapField(v, fieldName); return true;
      case Kind::Record: {
        const RecordType::Field* field = RecordField(v.Type(), fieldName);
        if (!field) into = ValueRef();
        else if (field->borrow) into = field->borrow(v.Object());
        else into = ValueRef::Of(state_.store.Keep(field->read(v.Object())));
        return true;
      }
      case Kind::Time: {
        std::tm local = LocalTime(v.AsTime());
        const std::optional<int> part = name == "Year"     ? local.tm_year + 1900
                                        : name == "Month"  ? local.tm_mon + 1
                                        : name == "Day"    ? local.tm_mday
                                        : name == "Hour"   ? local.tm_hour
                                        : name == "Minute" ? local.tm_min
                                        : name == "Second" ? std::optional<int>(local.tm_sec)
                                                           : std::nullopt;
        if (!part) break;
        into = ValueRef::OfInt(*part);
        return true;
      }
      default: break;
    }
    return Failed(At(line, fmt::format("can't evaluate field {} in a {} value", name, KindName(v))));
  }

  // ----- function calls -----

  bool Call(const Operand& function, std::span<const Operand> operands, const ValueRef* piped, const ValueRef& dot,
            int line, ValueRef& into) {
    if (function.builtin == Builtin::And || function.builtin == Builtin::Or) {
      return Logic(function, operands, piped, dot, line, into);
    }
    Arguments args(operands.size() + (piped ? 1 : 0));
    for (std::size_t i = 0; i < operands.size(); ++i) {
      if (!EvalOperand(operands[i], dot, line, args[i])) return false;
    }
    if (piped) args.back() = *piped;
    if (function.builtin == Builtin::None) {
      const TypedFunction* typed = std::get_if<TypedFunction>(&functions_[static_cast<std::size_t>(function.function)]);
      if (typed && typed->TryCall(args, into)) return true;
    }
    Error e = function.builtin == Builtin::None ? CallFunction(function.function, args, into)
                                                : CallBuiltin(function.builtin, args, line, into);
    if (!e) return true;
    if (e.Text().starts_with("template: ")) return Failed(std::move(e));
    return Failed(At(line, fmt::format("error calling {}: {}", function.functionName, e.Text())));
  }

  // A direct call: its arguments go into an array in place, nested direct
  // calls among them too, and a typed function, len or not takes them. Any
  // other function, or arguments that do not fit, go the general way, which
  // evaluates them again and tells why.
  bool DirectCall(const Command& command, const ValueRef& dot, int line, ValueRef& into) {
    const Operand& function = command.operands.front();
    const std::span<const Operand> operands = std::span(command.operands).subspan(1);
    DirectArguments arguments;
    ValueRef* value = arguments.at.data();
    for (const Operand& operand : operands) {
      if (operand.kind == Operand::Kind::Variable && operand.fields.empty()) {
        *value = Slot(operand.slot);
      } else if (operand.kind != Operand::Kind::Sub) {
        if (!EvalOperand(operand, dot, line, *value)) return false;
      } else if (!DirectCall(operand.sub->commands.front(), dot, line, *value) ||
                 !ThenFields(operand.fields, line, *value)) {
        return false;
      }
      ++value;
    }
    const std::span<const ValueRef> args(arguments.at.data(), operands.size());
    bool called = false;
    switch (function.builtin) {
      case Builtin::None: {
        const auto* typed = std::get_if<TypedFunction>(&functions_[static_cast<std::size_t>(function.function)]);
        called = typed && typed->TryCall(args, into);
        break;
      }
      case Builtin::Len: called = args.size() == 1 && LengthOf(args[0], into); break;
      case Builtin::Not:
        called = args.size() == 1;
        if (called) into = ValueRef::OfBool(!Truthy(args[0]));
        break;
      default: break;
    }
    return called || Call(function, operands, nullptr, dot, line, into);
  }

  // The most common direct call, a typed function of variables as they
  // stand, in a function of its own that saves few registers.
  [[gnu::noinline]] bool CallOfVariables(const Command& command, const ValueRef& dot, int line, ValueRef& into) {
    const std::size_t count = command.operands.size() - 1;
    DirectArguments arguments;
    for (std::size_t i = 0; i < count; ++i) arguments.at[i] = Slot(command.operands[i + 1].slot);
    const auto* typed =
        std::get_if<TypedFunction>(&functions_[static_cast<std::size_t>(command.operands.front().function)]);
    if (typed && typed->TryCall(std::span<const ValueRef>(arguments.at.data(), count), into)) return true;
    return DirectCall(command, dot, line, into);
  }

  // A function of the engine's table: a typed one on the views of its
  // arguments (Call has tried it already; here it only tells why they do
  // not fit), any other on its arguments as Values, its result kept for
  // the render.
  Error CallFunction(int index, std::span<const ValueRef> args, ValueRef& into) {
    const AnyFunction& function = functions_[static_cast<std::size_t>(index)];
    if (const TypedFunction* typed = std::get_if<TypedFunction>(&function)) return typed->Call(args, into);
    boost::container::small_vector<Value, 4> values;
    for (ValueRef arg : args) values.push_back(ArgumentValue(arg, state_.store));
    Result<Value> result = std::get<Function>(function)(std::span<const Value>(values));
    if (!result) return result.error();
    into = ValueRef::Of(state_.store.Keep(std::move(*result)));
    return {};
  }

  // and/or evaluate their arguments only as far as needed and give the
  // argument that decided.
  bool Logic(const Operand& function, std::span<const Operand> operands, const ValueRef* piped, const ValueRef& dot,
             int line, ValueRef& into) {
    std::size_t count = operands.size() + (piped ? 1 : 0);
    if (count == 0) return Failed(At(line, fmt::format("error calling {}: missing arguments", function.functionName)));
    bool stopWhen = function.builtin == Builtin::Or;
    for (std::size_t i = 0; i < count; ++i) {
      if (i < operands.size()) {
        if (!EvalOperand(operands[i], dot, line, into)) return false;
      } else {
        into = *piped;
      }
      if (Truthy(into) == stopWhen) break;
    }
    return true;
  }

  static Error WantArguments(std::span<const ValueRef> args, std::size_t n) {
    if (args.size() == n) return {};
    return Error(fmt::format("wrong number of arguments: want {}, got {}", n, args.size()));
  }

  Error CallBuiltin(Builtin builtin, std::span<const ValueRef> args, int line, ValueRef& into) {
    switch (builtin) {
      case Builtin::Not:
        if (Error e = WantArguments(args, 1); e) return e;
        into = ValueRef::OfBool(!Truthy(args[0]));
        return {};
      case Builtin::Len:
        if (Error e = WantArguments(args, 1); e) return e;
        return Length(args[0], into);
      case Builtin::Index:
        if (args.empty()) return Error("missing arguments");
        return Index(args, into);
      case Builtin::Eq: {
        if (args.size() < 2) return Error("missing arguments for comparison");
        bool same = false;
        for (ValueRef other : args.subspan(1)) {
          if (Error e = Equal(args[0], other, same); e) return e;
          if (same) break;
        }
        into = ValueRef::OfBool(same);
        return {};
      }
      case Builtin::Ne: {
        if (Error e = WantArguments(args, 2); e) return e;
        bool same = false;
        if (Error e = Equal(args[0], args[1], same); e) return e;
        into = ValueRef::OfBool(!same);
        return {};
      }
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: {
        if (Error e = WantArguments(args, 2); e) return e;
        int order = 0;
        if (Error e = Compare(args[0], args[1], order); e) return e;
        bool result = builtin == Builtin::Lt   ? order < 0
                      : builtin == Builtin::Le ? order <= 0
                      : builtin == Builtin::Gt ? order > 0
                                               : order >= 0;
        into = ValueRef::OfBool(result);
        return {};
      }
      case Builtin::Embed:
        if (Error e = WantArguments(args, 0); e) return e;
        into = ValueRef();
        return Embed(line);
      case Builtin::And:
      case Builtin::Or:
      case Builtin::None: break;
    }
    return Error("unknown builtin");
  }

  Error Embed(int line) {
    if (!embedded_) return Error("layout called unexpectedly.");
    // The view itself may not embed again.
    const Template* view = std::exchange(embedded_, nullptr);
    const bool ran = Run(*view, data_, line);
    embedded_ = view;
    return ran ? Error() : failure_;
  }

  // False for a value that has no length.
  static bool LengthOf(const ValueRef& v, ValueRef& into) {
    std::size_t length = 0;
    switch (v.GetKind()) {
      case Kind::Text: length = v.AsText().size(); break;
      case Kind::List:
      case Kind::Sequence: length = ElementCount(v); break;
      case Kind::Map: length = v.AsMap().size(); break;
      default: return false;
    }
    into = ValueRef::OfInt(static_cast<std::int64_t>(length));
    return true;
  }

  static Error Length(ValueRef v, ValueRef& into) {
    if (LengthOf(v, into)) return {};
    return Error(fmt::format("len of a {} value", KindName(v)));
  }

  static Error Index(std::span<const ValueRef> args, ValueRef& into) {
    ValueRef v = args[0];
    for (ValueRef key : args.subspan(1)) {
      if (v.IsAbsent()) break;
      if (IsListLike(v)) {
        if (key.GetKind() != Kind::Int) return Error(fmt::format("cannot index a list with a {} value", KindName(key)));
        const std::int64_t i = key.AsInt();
        if (i < 0 || static_cast<std::uint64_t>(i) >= ElementCount(v)) {
          return Error(fmt::format("index out of range: {}", i));
        }
        v = ElementAt(v, static_cast<std::size_t>(i));
      } else if (v.GetKind() == Kind::Map) {
        std::string number;
        std::string_view name;
        if (key.GetKind() == Kind::Int) name = number = std::to_string(key.AsInt());
        else if (key.GetKind() == Kind::Text) name = key.AsText();
        else return Error(fmt::format("cannot index a map with a {} value", KindName(key)));
        auto found = v.AsMap().find(MapKey{name});
        v = found == v.AsMap().end() ? ValueRef() : ValueRef::Of(found->second);
      } else {
        return Error(fmt::format("can't index a {} value", KindName(v)));
      }
    }
    into = v;
    return {};
  }

  static Error Incomparable(ValueRef a, ValueRef b) {
    return Error(fmt::format("incompatible types for comparison: {} and {}", KindName(a), KindName(b)));
  }

  static Error Equal(ValueRef a, ValueRef b, bool& same) {
    if (a.IsAbsent() || b.IsAbsent()) {
      same = a.IsAbsent() && b.IsAbsent();
      return {};
    }
    if (a.GetKind() != b.GetKind()) return Incomparable(a, b);
    if (a.GetKind() == Kind::Int || a.GetKind() == Kind::Bool) same = a.AsInt() == b.AsInt();
    else if (a.GetKind() == Kind::Text) same = a.AsText() == b.AsText();
    else return Incomparable(a, b);
    return {};
  }

  static Error Compare(ValueRef a, ValueRef b, int& order) {
    if (a.GetKind() != b.GetKind()) return Incomparable(a, b);
    if (a.GetKind() == Kind::Int) order = a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
    else if (a.GetKind() == Kind::Text) order = a.AsText().compare(b.AsText());
    else return Incomparable(a, b);
    return {};
  }

  // ----- printing -----

  // The printed form of a scalar value; lists, maps and records have none.
  Result<std::string_view> TextOf(ValueRef v) {
    switch (v.GetKind()) {
      case Kind::Absent: return std::string_view();
      case Kind::Text:
      case Kind::Trusted: return v.AsText();
      case Kind::Bool: return std::string_view(v.AsBool() ? "true" : "false");
      case Kind::Int: {
        auto end = std::to_chars(number_.data(), number_.data() + number_.size(), v.AsInt()).ptr;
        return std::string_view(number_.data(), static_cast<std::size_t>(end - number_.data()));
      }
      case Kind::Time: {
        std::tm local = LocalTime(v.AsTime());
        std::size_t n = std::strftime(number_.data(), number_.size(), "%Y-%m-%d %H:%M:%S", &local);
        return std::string_view(number_.data(), n);
      }
      default: return Fail(Error(fmt::format("a {} value cannot be printed", KindName(v))));
    }
  }

  // Writes a value that the node's one-pass escaper, if any, does not take.
  bool Print(const Node& node, ValueRef v) {
    if (node.escaper == Escaper::Html && v.GetKind() == Kind::Trusted) {
      out_.append(v.AsText());
      return true;
    }
    if (EscapesForItsAttribute(node)) return Stage(node, v, out_);
    // Attribute values get their context's escaping first, then the attribute's.
    state_.scratch.clear();
    {
      Sink scratch(state_.scratch);
      if (!Stage(node, v, scratch)) return false;
    }
    EscapeForAttribute(node.delimiter, state_.scratch);
    return true;
  }

  // Writes v escaped for the node's context.
  bool Stage(const Node& node, ValueRef v, Sink& stage) {
    if (node.escaper == Escaper::JsValue) {
      if (Error e = AppendJsValue(stage, v); e) return Failed(At(node.line, e.Text()));
      return true;
    }
    Result<std::string_view> text = TextOf(v);
    if (!text) return Failed(At(node.line, text.error().Text()));
    EscapeText(node, *text, stage);
    return true;
  }

  // True when the node's escaper leaves nothing to the attribute's: there is
  // no attribute, the escaper is the attribute's own, or the value is a URL
  // in quotes, whose escapers write what may stand there.
  static bool EscapesForItsAttribute(const Node& node) {
    if (node.delimiter == Delimiter::None || node.escaper == Escaper::Attr) return true;
    const bool url =
        node.escaper == Escaper::UrlStart || node.escaper == Escaper::UrlPath || node.escaper == Escaper::UrlQuery;
    return url && node.delimiter == Delimiter::Quoted;
  }

  static void NormalizeUrl(const Node& node, std::string_view text, Sink& stage) {
    if (node.delimiter == Delimiter::Quoted) AppendUrlNormalizedInQuotedAttr(stage, text);
    else AppendUrlNormalized(stage, text);
  }

  void EscapeText(const Node& node, std::string_view text, Sink& stage) {
    switch (node.escaper) {
      case Escaper::Html:
      case Escaper::HtmlInAttr: AppendHtmlEscaped(stage, text); break;
      case Escaper::Attr: EscapeForAttribute(node.delimiter, text); break;
      case Escaper::UrlStart:
        if (HasSafeScheme(text)) NormalizeUrl(node, text, stage);
        else AppendUnsafeUrl(stage);
        break;
      case Escaper::UrlPath: NormalizeUrl(node, text, stage); break;
      case Escaper::UrlQuery: AppendUrlQueryEscaped(stage, text); break;
      case Escaper::JsString: AppendJsStringEscaped(stage, text); break;
      case Escaper::Css: AppendCssFiltered(stage, text); break;
      case Escaper::JsValue:
      case Escaper::Drop: break;
    }
  }

  void EscapeForAttribute(Delimiter delimiter, std::string_view text) {
    if (delimiter == Delimiter::Unquoted) AppendUnquotedAttrEscaped(out_, text);
    else AppendHtmlEscaped(out_, text);
  }
};

// Each thread renders with its own state, reused from render to render so
// that a render allocates nothing beyond its page.
thread_local RenderState threadState;
thread_local bool threadStateInUse = false;

}  // namespace

const Value& ValueStore::Keep(Value v) {
  if (used_ == slots_.size()) slots_.emplace_back();
  Value& slot = slots_[used_++];
  slot = std::move(v);
  return slot;
}

void ValueStore::Release() {
  for (std::size_t i = 0; i < used_; ++i) slots_[i] = Value();
  used_ = 0;
}

// The pass that writes a text value where the node stands, nullptr where
// escaping it takes two steps.
const Pass* SinglePass(const Node& node) {
  const bool inAttribute = node.delimiter != Delimiter::None;
  const bool quoted = node.delimiter == Delimiter::Quoted;
  switch (node.escaper) {
    case Escaper::Html:
      if (inAttribute) return nullptr;
      return &kHtmlPass;
    case Escaper::Attr:
      if (node.delimiter == Delimiter::Unquoted) return &kUnquotedAttrPass;
      return &kHtmlPass;
    case Escaper::UrlPath:
      if (!inAttribute) return &kUrlPass;
      if (quoted) return &kUrlInQuotedAttrPass;
      return nullptr;
    case Escaper::UrlQuery:
      if (inAttribute && !quoted) return nullptr;
      return &kUrlQueryPass;
    case Escaper::JsString:
      if (inAttribute) return nullptr;
      return &kJsStringPass;
    case Escaper::Css:
      if (inAttribute) return nullptr;
      return &kCssPass;
    case Escaper::UrlStart:
      if (!inAttribute) return &kUrlStartPass;
      if (quoted) return &kUrlStartInQuotedAttrPass;
      return nullptr;
    case Escaper::HtmlInAttr:
    case Escaper::JsValue:
    case Escaper::Drop: return nullptr;
  }
  return nullptr;
}

namespace {

// Whether a pipeline is one command with nothing declared, marking its
// command and those in parentheses among its arguments direct where they are.
bool IsDirectCall(Pipeline& pipeline);

void MarkDirect(Command& command) {
  if (!command.IsCall() || command.operands.size() - 1 > kDirectArguments) return;
  const Operand& function = command.operands.front();
  const bool callable =
      function.builtin == Builtin::None || function.builtin == Builtin::Len || function.builtin == Builtin::Not;
  if (!callable || !function.fields.empty()) return;
  bool direct = true;
  for (Operand& operand : command.operands) {
    if (operand.kind == Operand::Kind::Sub) direct = IsDirectCall(*operand.sub) && direct;
    else if (operand.kind == Operand::Kind::Function && &operand != &function) direct = false;
  }
  command.isDirect = direct;
  command.ofVariables = direct && function.builtin == Builtin::None &&
                        std::all_of(command.operands.begin() + 1, command.operands.end(), [](const Operand& operand) {
                          return operand.kind == Operand::Kind::Variable && operand.fields.empty();
                        });
}

bool IsDirectCall(Pipeline& pipeline) {
  if (pipeline.commands.size() != 1 || !pipeline.declared.empty()) return false;
  MarkDirect(pipeline.commands.front());
  return pipeline.commands.front().isDirect;
}

void PrepareShortWays(Node& node) {
  Pipeline& pipeline = node.pipeline;
  // A range's declared variables take its elements, not the pipeline's value.
  const bool assigns = !pipeline.declared.empty() && node.kind != Node::Kind::Range;
  if (!assigns && pipeline.commands.size() == 1 && pipeline.commands.front().operands.size() == 1) {
    const Operand::Kind kind = pipeline.commands.front().operands.front().kind;
    node.isRead = kind == Operand::Kind::Dot || kind == Operand::Kind::Variable;
  }
  node.isDirectCall = IsDirectCall(pipeline);
  if (node.kind == Node::Kind::Action) node.pass = SinglePass(node);
}

// Lays nodes out as ops; a jump's target is the index of the op it goes to.
class Compiler {
 public:
  // The dots that {{with}} and {{range}} replace are kept in the frame's
  // slots from firstKeptDot, one for each level of their nesting.
  Compiler(std::vector<Op>& program, int firstKeptDot)
      : program_(program), firstKeptDot_(firstKeptDot), nextKeptDot_(firstKeptDot) {}

  // The slots that kept dots take.
  int KeptDots() const { return mostKeptDots_ - firstKeptDot_; }

  void List(std::vector<Node>& nodes) {
    for (Node& node : nodes) One(node);
  }

 private:
  std::vector<Op>& program_;
  int firstKeptDot_;
  int nextKeptDot_;
  int mostKeptDots_ = nextKeptDot_;
  std::size_t label_ = 0;  // the last index a jump goes to: text before it stays apart

  std::uint32_t Here() const { return static_cast<std::uint32_t>(program_.size()); }
  std::uint32_t Label() {
    label_ = program_.size();
    return Here();
  }
  // The field when the node's value is one field of dot.
  static const FieldName* DotField(const Node& node) {
    if (!node.isRead) return nullptr;
    const Operand& read = node.pipeline.commands.front().operands.front();
    if (read.kind != Operand::Kind::Dot || read.fields.size() != 1) return nullptr;
    return &read.fields.front();
  }

  std::size_t Emit(Op::Kind kind, const Node& node) {
    program_.push_back(Op{.kind = kind, .node = &node, .text = {}, .field = DotField(node)});
    return program_.size() - 1;
  }

  // A range's step, with the slots of the variables it sets: $element, or $key and $element.
  std::size_t EmitRange(Op::Kind kind, const Node& node) {
    const std::size_t at = Emit(kind, node);
    const std::vector<int>& declared = node.pipeline.declared;
    if (declared.size() == 2) program_[at].keySlot = declared[0];
    if (!declared.empty()) program_[at].elementSlot = declared.back();
    return at;
  }

  // A print of one field of dot through a one-pass escaper, or any other print.
  void EmitPrint(const Node& node) {
    Op& op = program_[Emit(Op::Kind::Print, node)];
    if (!op.field || !node.pass) return;
    op.kind = Op::Kind::PrintField;
    op.pass = node.pass;
  }

  // The body, then the {{else}} part when there is one.
  void Branches(Node& node, std::size_t test) {
    List(node.body);
    Otherwise(node, test);
  }

  // A {{with}}: its body runs with the node's value as dot, the dot before
  // it kept in the slot of the with's level.
  void With(Node& node) {
    const std::size_t test = Emit(Op::Kind::With, node);
    program_[test].keptDot = KeepDot();
    List(node.body);
    Emit(Op::Kind::EndWith, node);
    program_.back().keptDot = ReleaseDot();
    Otherwise(node, test);
  }

  void Range(Node& node) {
    const std::size_t test = EmitRange(Op::Kind::Range, node);
    program_[test].keptDot = KeepDot();
    const std::uint32_t body = Label();
    List(node.body);
    const std::size_t next = EmitRange(Op::Kind::Next, node);
    program_[next].target = body;
    program_[next].keptDot = ReleaseDot();
    Otherwise(node, test);
  }

  int KeepDot() {
    mostKeptDots_ = std::max(mostKeptDots_, nextKeptDot_ + 1);
    return nextKeptDot_++;
  }
  int ReleaseDot() { return --nextKeptDot_; }

  // Written after a body: the op at test jumps to the {{else}} part, which a
  // jump at the body's end skips, or past the body when there is none.
  void Otherwise(Node& node, std::size_t test) {
    if (node.otherwise.empty()) {
      program_[test].target = Label();
      return;
    }
    const std::size_t jump = Emit(Op::Kind::Jump, node);
    program_[test].target = Label();
    List(node.otherwise);
    program_[jump].target = Label();
  }

  void One(Node& node) {
    PrepareShortWays(node);
    switch (node.kind) {
      case Node::Kind::Text:
        if (node.text.empty()) return;
        if (!program_.empty() && program_.back().kind == Op::Kind::Text && label_ < program_.size()) {
          program_.back().text += node.text;
        } else {
          program_.push_back(Op{.kind = Op::Kind::Text, .node = &node, .text = node.text});
        }
        return;
      case Node::Kind::Action:
        if (node.escaper == Escaper::Drop) return;
        if (node.pipeline.declared.empty()) EmitPrint(node);
        else Emit(Op::Kind::Assign, node);
        return;
      case Node::Kind::If: Branches(node, Emit(Op::Kind::If, node)); return;
      case Node::Kind::With: With(node); return;
      case Node::Kind::Range: Range(node); return;
      case Node::Kind::Call: Emit(Op::Kind::Call, node); return;
    }
  }
};

}  // namespace

namespace {

// Moves each text into the op after it, which writes it before its own step:
// one op fewer to dispatch. A text stays an op of its own where a jump lands
// between the two, or where nothing follows it.
void LeadWithTexts(std::vector<Op>& program) {
  std::vector<bool> landing(program.size() + 1, false);
  for (const Op& op : program) {
    if (op.kind == Op::Kind::If || op.kind == Op::Kind::With || op.kind == Op::Kind::Range ||
        op.kind == Op::Kind::Next || op.kind == Op::Kind::Jump) {
      landing[op.target] = true;
    }
  }
  // moved[i]: where the op at i is now; a text that led its follower is
  // where the follower is, so that a jump to the text still writes it.
  std::vector<std::uint32_t> moved(program.size() + 1);
  std::vector<Op> fused;
  fused.reserve(program.size());
  for (std::size_t i = 0; i < program.size(); ++i) {
    moved[i] = static_cast<std::uint32_t>(fused.size());
    Op& op = program[i];
    const bool leads =
        op.kind == Op::Kind::Text && i + 1 < program.size() && program[i + 1].kind != Op::Kind::Text && !landing[i + 1];
    if (leads) {
      program[i + 1].text = std::move(op.text);
      continue;
    }
    fused.push_back(std::move(op));
  }
  moved[program.size()] = static_cast<std::uint32_t>(fused.size());
  for (Op& op : fused) op.target = moved[op.target];
  program = std::move(fused);
}

// Marks each {{if}} of a field of dot whose body begins with a print of that
// field: the test's read of the field serves the print.
void PrintTestedFields(std::vector<Op>& program) {
  for (std::size_t i = 0; i + 1 < program.size(); ++i) {
    Op& test = program[i];
    const Op& print = program[i + 1];
    test.printsNext = test.kind == Op::Kind::If && test.field && print.kind == Op::Kind::PrintField &&
                      print.field->name == test.field->name;
  }
}

}  // namespace

void Compile(Template& t) {
  t.program.clear();
  Compiler compiler(t.program, t.frameSize);
  compiler.List(t.body);
  t.keptDots = compiler.KeptDots();
  t.program.push_back(Op{.kind = Op::Kind::End, .text = {}});
  LeadWithTexts(t.program);
  PrintTestedFields(t.program);
  for (Op& op : t.program) {
    op.textSize = op.text.size();
    if (op.textSize != 0) op.text.append(kCopyPadding, '\0');
  }
}

Error Execute(const Template& t, const Value& data, const Template* embedded, std::span<const AnyFunction> functions,
              std::string& out) {
  // A function that renders again while this render runs gets a state of its own.
  std::optional<RenderState> ownState;
  RenderState& state = threadStateInUse ? ownState.emplace() : threadState;
  const bool shared = &state == &threadState;
  if (shared) threadStateInUse = true;
  Sink page(out);
  Executor executor(ValueRef::Of(data), embedded, functions, state, page);
  const bool ran = executor.Run(t, ValueRef::Of(data), 1);
  state.frames.clear();
  state.store.Release();
  if (shared) threadStateInUse = false;
  return ran ? Error() : executor.Failure();
}

}  // namespace platform::view::detail
