#include "platform/view/exec.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <deque>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "platform/view/escape.hpp"

namespace platform::view::detail {
namespace {

// Deeper template calls than this are runaway recursion.
constexpr int kMaxCallDepth = 100;

// The value of an expression that yields nothing.
const Value kAbsent;

// A view of a value that lives in the render's data, the template or a
// container kept for the render: no copy is made, no count touched.
Value Borrow(const Value& v) { return v.Borrow(); }

// A value for a variable, which outlives the expression that made it: its
// text is copied, its containers borrowed (they live in the data or are kept
// for the render).
Value Own(const Value& v) {
  if (auto text = v.AsText()) return Value(std::string(*text));
  return v.Borrow();
}

bool HoldsContainer(const Value& v) { return v.AsList() || v.AsMap() || v.AsRecord(); }

// Named by the alternative's type, not its place in the variant, so a kind
// added to Value fails to compile here until it has a name.
std::string_view KindName(const Value& v) {
  return std::visit(
      []<class T>(const T&) -> std::string_view {
        if constexpr (std::is_same_v<T, std::monostate>) return "absent";
        else if constexpr (std::is_same_v<T, bool>) return "boolean";
        else if constexpr (std::is_same_v<T, std::int64_t>) return "integer";
        else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Value::Borrowed>) return "text";
        else if constexpr (std::is_same_v<T, Trusted>) return "trusted HTML";
        else if constexpr (std::is_same_v<T, Time>) return "time";
        else if constexpr (std::is_same_v<T, Shared<List>>) return "list";
        else if constexpr (std::is_same_v<T, Shared<Map>>) return "map";
        else if constexpr (std::is_same_v<T, Value::Record>) return "record";
        else static_assert(sizeof(T) == 0, "a kind of value without a name");
      },
      v.Get());
}

bool Truthy(const Value& v) {
  if (v.IsNone()) return false;
  if (auto b = v.AsBool()) return *b;
  if (auto i = v.AsInt()) return *i != 0;
  if (auto s = v.AsText()) return !s->empty();
  if (auto t = v.AsTrusted()) return !t->html.empty();
  if (auto l = v.AsList()) return !l->empty();
  if (auto m = v.AsMap()) return !m->empty();
  return true;  // time, record
}

std::tm LocalTime(const Time& t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Appends a JavaScript literal for v: numbers, booleans, null, strings,
// arrays and objects.
Error AppendJsValue(std::string& out, const Value& v) {
  if (auto text = v.AsText()) {
    AppendJsQuoted(out, *text);
  } else if (auto trusted = v.AsTrusted()) {
    AppendJsQuoted(out, trusted->html);
  } else if (auto list = v.AsList()) {
    out += '[';
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i) out += ',';
      if (Error e = AppendJsValue(out, (*list)[i]); e) return e;
    }
    out += ']';
  } else if (auto map = v.AsMap()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : *map) {
      if (!first) out += ',';
      first = false;
      AppendJsQuoted(out, key);
      out += ':';
      if (Error e = AppendJsValue(out, item); e) return e;
    }
    out += '}';
  } else if (v.AsRecord() || v.AsTime()) {
    return Error(fmt::format("a {} value cannot be written into a script", KindName(v)));
  } else {
    // Spaces keep a literal from gluing to a neighbouring name or operator.
    out += ' ';
    if (auto b = v.AsBool()) out += *b ? "true" : "false";
    else if (auto i = v.AsInt()) fmt::format_to(std::back_inserter(out), "{}", *i);
    else out += "null";
    out += ' ';
  }
  return {};
}

// Up to a few arguments live inline; more go to the heap. Only as many
// values as there are arguments are ever made.
using Arguments = boost::container::small_vector<Value, 4>;

// What an expression evaluates to: a value that lives at least as long as
// the node being run (in the data, the template, a frame or the render's
// temporaries), so that evaluating copies no values.
using Evaluated = Result<const Value*>;

class Executor {
 public:
  Executor(const Value& data, const Template* embedded, std::span<const Function> functions, std::string& out)
      : data_(data), embedded_(embedded), functions_(functions), out_(out) {}

  Error Run(const Template& t, const Value& dot, int line) {
    if (depth_ >= kMaxCallDepth) {
      return At(line, fmt::format("exceeded the maximum template call depth ({}) calling \"{}\"", kMaxCallDepth, t.name));
    }
    const Template* caller = current_;
    std::size_t callerBase = base_;
    ++depth_;
    current_ = &t;
    base_ = vars_.size();
    vars_.resize(base_ + static_cast<std::size_t>(t.frameSize));
    vars_[base_] = Borrow(dot);
    Error e = RunList(t.body, dot);
    vars_.resize(base_);
    base_ = callerBase;
    current_ = caller;
    --depth_;
    return e;
  }

 private:
  const Value& data_;
  const Template* embedded_;
  std::span<const Function> functions_;
  std::string& out_;
  std::string scratch_;
  std::array<char, 32> number_{};
  // Frames of variables; a deque, so that growing it moves nothing borrowed.
  std::deque<Value> vars_;
  std::size_t base_ = 0;
  const Template* current_ = nullptr;
  int depth_ = 0;
  // Containers made during the render (function results, record fields),
  // kept to its end: variables and range elements borrow from them after
  // the temporary that held them is reused.
  std::vector<Value> keptAlive_;
  // Values made while evaluating (record fields, function results), used as
  // a stack: those of a node are given up when it ends, and their slots are
  // reused. A deque, so that growing it moves nothing pointed at.
  std::deque<Value> temporaries_;
  std::size_t temporariesUsed_ = 0;

  const Value* Keep(Value v) {
    if (HoldsContainer(v)) keptAlive_.push_back(v);
    if (temporariesUsed_ == temporaries_.size()) temporaries_.emplace_back();
    Value& slot = temporaries_[temporariesUsed_++];
    slot = std::move(v);
    return &slot;
  }

  // Gives up the temporaries made from its construction on.
  class TemporaryScope {
   public:
    explicit TemporaryScope(Executor& executor) : executor_(executor), mark_(executor.temporariesUsed_) {}
    ~TemporaryScope() { executor_.temporariesUsed_ = mark_; }
    TemporaryScope(const TemporaryScope&) = delete;
    TemporaryScope& operator=(const TemporaryScope&) = delete;

   private:
    Executor& executor_;
    std::size_t mark_;
  };

  Error At(int line, std::string_view message) const {
    return Error(fmt::format("template: {}:{}: {}", current_ ? current_->file : std::string_view(), line, message));
  }

  Value& Slot(int slot) { return vars_[base_ + static_cast<std::size_t>(slot)]; }

  Error RunList(const std::vector<Node>& nodes, const Value& dot) {
    for (const Node& node : nodes) {
      if (Error e = RunNode(node, dot); e) return e;
    }
    return {};
  }

  Error RunNode(const Node& node, const Value& dot) {
    if (node.kind == Node::Kind::Text) {
      out_.append(node.text);
      return {};
    }
    TemporaryScope scope(*this);
    switch (node.kind) {
      case Node::Kind::Text: break;
      case Node::Kind::Action: {
        if (node.escaper == Escaper::Drop) return {};
        if (const RecordType::Field* field = DotRecordField(node.pipeline, dot)) {
          return Print(node, field->read(dot.AsRecord()->object));
        }
        Evaluated v = EvalPipeline(node.pipeline, dot);
        if (!v) return v.error();
        if (!node.pipeline.declared.empty()) return {};
        return Print(node, **v);
      }
      case Node::Kind::If: {
        if (const RecordType::Field* field = DotRecordField(node.pipeline, dot)) {
          return RunList(Truthy(field->read(dot.AsRecord()->object)) ? node.body : node.otherwise, dot);
        }
        Evaluated v = EvalPipeline(node.pipeline, dot);
        if (!v) return v.error();
        return RunList(Truthy(**v) ? node.body : node.otherwise, dot);
      }
      case Node::Kind::With: {
        Evaluated v = EvalPipeline(node.pipeline, dot);
        if (!v) return v.error();
        return Truthy(**v) ? RunList(node.body, **v) : RunList(node.otherwise, dot);
      }
      case Node::Kind::Range:
        return RunRange(node, dot);
      case Node::Kind::Call: {
        if (!node.target) return At(node.line, fmt::format("no such template \"{}\"", node.callee));
        if (node.pipeline.commands.empty()) return Run(*node.target, kAbsent, node.line);
        Evaluated v = EvalPipeline(node.pipeline, dot);
        if (!v) return v.error();
        return Run(*node.target, **v, node.line);
      }
    }
    return {};
  }

  void SetRangeVariables(const Node& node, Value key, const Value& element) {
    const std::vector<int>& declared = node.pipeline.declared;
    if (declared.size() == 1) Slot(declared[0]) = Borrow(element);
    if (declared.size() == 2) {
      Slot(declared[0]) = std::move(key);
      Slot(declared[1]) = Borrow(element);
    }
  }

  Error RunRange(const Node& node, const Value& dot) {
    // Declared variables receive the index and element, not the pipeline's value.
    Evaluated v = EvalPipeline(node.pipeline, dot, /*assignDeclared=*/false);
    if (!v) return v.error();
    const Value& collection = **v;
    if (const List* list = collection.AsList(); list && !list->empty()) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        SetRangeVariables(node, Value(static_cast<std::int64_t>(i)), (*list)[i]);
        if (Error e = RunList(node.body, (*list)[i]); e) return e;
      }
      return {};
    }
    if (const Map* map = collection.AsMap(); map && !map->empty()) {
      for (const auto& [key, element] : *map) {
        SetRangeVariables(node, Value::Borrowed{key}, element);
        if (Error e = RunList(node.body, element); e) return e;
      }
      return {};
    }
    if (!collection.IsNone() && !collection.AsList() && !collection.AsMap()) {
      return At(node.line, fmt::format("range can't iterate over a {} value", KindName(collection)));
    }
    return RunList(node.otherwise, dot);
  }

  // ----- evaluation -----

  // The field of the record at dot that a pipeline of just .Name prints or
  // tests, or nullptr for any other pipeline or value. Such a field, the
  // commonest action, is read straight into the value its node uses: no
  // temporary is kept, no evaluation steps are taken.
  static const RecordType::Field* DotRecordField(const Pipeline& pipeline, const Value& dot) {
    const Value::Record* record = dot.AsRecord();
    if (!record || !pipeline.declared.empty() || pipeline.commands.size() != 1) return nullptr;
    const std::vector<Operand>& operands = pipeline.commands.front().operands;
    if (operands.size() != 1 || operands.front().kind != Operand::Kind::Dot || operands.front().fields.size() != 1) {
      return nullptr;
    }
    return RecordField(*record, operands.front().fields.front());
  }

  // The field of record called fieldName, nullptr when it has none.
  static const RecordType::Field* RecordField(const Value::Record& record, const FieldName& fieldName) {
    const RecordType::Field* field = fieldName.resolved.load(std::memory_order_relaxed);
    if (record.type->Owns(field)) return field;
    field = record.type->Find(fieldName.name);
    if (field) fieldName.resolved.store(field, std::memory_order_relaxed);
    return field;
  }

  Evaluated EvalPipeline(const Pipeline& pipeline, const Value& dot, bool assignDeclared = true) {
    const Value* result = nullptr;  // the value piped into the next command
    for (const Command& command : pipeline.commands) {
      Evaluated v = EvalCommand(command, dot, result, pipeline.line);
      if (!v) return v;
      result = *v;
    }
    if (!result) return &kAbsent;  // the parser makes no empty pipelines; never crash on one
    if (assignDeclared) {
      for (int slot : pipeline.declared) Slot(slot) = Own(*result);
    }
    return result;
  }

  Evaluated EvalCommand(const Command& command, const Value& dot, const Value* piped, int line) {
    const Operand& first = command.operands.front();
    if (first.kind != Operand::Kind::Function) return EvalOperand(first, dot, line);
    return ThenFields(Call(first, std::span(command.operands).subspan(1), piped, dot, line), first.fields, line);
  }

  // The fields of a value just computed, when the expression names any.
  Evaluated ThenFields(Evaluated v, const std::vector<FieldName>& fields, int line) {
    if (!v || fields.empty()) return v;
    return FieldChain(**v, fields, line);
  }

  Evaluated EvalOperand(const Operand& op, const Value& dot, int line) {
    switch (op.kind) {
      case Operand::Kind::Dot: return ThenFields(&dot, op.fields, line);
      case Operand::Kind::Variable: return ThenFields(&Slot(op.slot), op.fields, line);
      case Operand::Kind::Literal: return ThenFields(&op.literal, op.fields, line);
      case Operand::Kind::Function: return ThenFields(Call(op, {}, nullptr, dot, line), op.fields, line);
      case Operand::Kind::Sub: return ThenFields(EvalPipeline(*op.sub, dot), op.fields, line);
    }
    return &kAbsent;
  }

  Evaluated FieldChain(const Value& start, const std::vector<FieldName>& fields, int line) {
    Evaluated v = &start;
    for (std::size_t i = 0; i < fields.size() && v; ++i) v = Field(**v, fields[i], line);
    return v;
  }

  Evaluated Field(const Value& v, const FieldName& fieldName, int line) {
    std::string_view name = fieldName.name;
    if (v.IsNone()) return &kAbsent;
    if (const Map* map = v.AsMap()) {
      auto found = map->find(name);
      return found == map->end() ? &kAbsent : &found->second;
    }
    if (const Value::Record* record = v.AsRecord()) {
      const RecordType::Field* field = RecordField(*record, fieldName);
      return field ? Keep(field->read(record->object)) : &kAbsent;
    }
    if (const Time* time = v.AsTime()) {
      std::tm local = LocalTime(*time);
      if (name == "Year") return Keep(Value(local.tm_year + 1900));
      if (name == "Month") return Keep(Value(local.tm_mon + 1));
      if (name == "Day") return Keep(Value(local.tm_mday));
      if (name == "Hour") return Keep(Value(local.tm_hour));
      if (name == "Minute") return Keep(Value(local.tm_min));
      if (name == "Second") return Keep(Value(local.tm_sec));
    }
    return Fail(At(line, fmt::format("can't evaluate field {} in a {} value", name, KindName(v))));
  }

  // ----- function calls -----

  Evaluated Call(const Operand& function, std::span<const Operand> operands, const Value* piped, const Value& dot,
                 int line) {
    if (function.builtin == Builtin::And || function.builtin == Builtin::Or) {
      return Logic(function, operands, piped, dot, line);
    }
    Arguments args;
    args.reserve(operands.size() + (piped ? 1 : 0));
    for (const Operand& operand : operands) {
      Evaluated v = EvalOperand(operand, dot, line);
      if (!v) return Fail(v.error());
      args.push_back(Borrow(**v));
    }
    if (piped) args.push_back(Borrow(*piped));
    const std::span<const Value> all(args.data(), args.size());
    Result<Value> result = function.builtin == Builtin::None ? functions_[static_cast<std::size_t>(function.function)](all)
                                                             : CallBuiltin(function.builtin, all, line);
    if (!result) {
      if (result.error().Text().starts_with("template: ")) return Fail(result.error());
      return Fail(At(line, fmt::format("error calling {}: {}", function.functionName, result.error().Text())));
    }
    return Keep(std::move(*result));
  }

  // and/or evaluate their arguments only as far as needed and give the
  // argument that decided.
  Evaluated Logic(const Operand& function, std::span<const Operand> operands, const Value* piped, const Value& dot,
                  int line) {
    std::size_t count = operands.size() + (piped ? 1 : 0);
    if (count == 0) return Fail(At(line, fmt::format("error calling {}: missing arguments", function.functionName)));
    bool stopWhen = function.builtin == Builtin::Or;
    const Value* v = &kAbsent;
    for (std::size_t i = 0; i < count; ++i) {
      if (i < operands.size()) {
        Evaluated next = EvalOperand(operands[i], dot, line);
        if (!next) return next;
        v = *next;
      } else {
        v = piped;
      }
      if (Truthy(*v) == stopWhen) break;
    }
    return v;
  }

  Result<Value> CallBuiltin(Builtin builtin, std::span<const Value> args, int line) {
    auto want = [&](std::size_t n) -> Error {
      if (args.size() == n) return {};
      return Error(fmt::format("wrong number of arguments: want {}, got {}", n, args.size()));
    };
    switch (builtin) {
      case Builtin::Not:
        if (Error e = want(1); e) return Fail(e);
        return Value(!Truthy(args[0]));
      case Builtin::Len:
        if (Error e = want(1); e) return Fail(e);
        return Length(args[0]);
      case Builtin::Index:
        if (args.empty()) return Fail(Error("missing arguments"));
        return Index(args);
      case Builtin::Eq: {
        if (args.size() < 2) return Fail(Error("missing arguments for comparison"));
        for (const Value& other : args.subspan(1)) {
          Result<bool> same = Equal(args[0], other);
          if (!same) return Fail(same.error());
          if (*same) return Value(true);
        }
        return Value(false);
      }
      case Builtin::Ne: {
        if (Error e = want(2); e) return Fail(e);
        Result<bool> same = Equal(args[0], args[1]);
        if (!same) return Fail(same.error());
        return Value(!*same);
      }
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: {
        if (Error e = want(2); e) return Fail(e);
        Result<int> order = Compare(args[0], args[1]);
        if (!order) return Fail(order.error());
        bool result = builtin == Builtin::Lt   ? *order < 0
                      : builtin == Builtin::Le ? *order <= 0
                      : builtin == Builtin::Gt ? *order > 0
                                               : *order >= 0;
        return Value(result);
      }
      case Builtin::Embed:
        if (Error e = want(0); e) return Fail(e);
        return Embed(line);
      case Builtin::And:
      case Builtin::Or:
      case Builtin::None:
        break;
    }
    return Fail(Error("unknown builtin"));
  }

  Result<Value> Embed(int line) {
    if (!embedded_) return Fail(Error("layout called unexpectedly."));
    // The view itself may not embed again.
    const Template* view = std::exchange(embedded_, nullptr);
    Error e = Run(*view, data_, line);
    embedded_ = view;
    if (e) return Fail(e);
    return Value();
  }

  static Result<Value> Length(const Value& v) {
    if (auto s = v.AsText()) return Value(static_cast<std::int64_t>(s->size()));
    if (auto l = v.AsList()) return Value(static_cast<std::int64_t>(l->size()));
    if (auto m = v.AsMap()) return Value(static_cast<std::int64_t>(m->size()));
    return Fail(Error(fmt::format("len of a {} value", KindName(v))));
  }

  static Result<Value> Index(std::span<const Value> args) {
    Value v = args[0];
    for (const Value& key : args.subspan(1)) {
      if (v.IsNone()) return Value();
      if (const List* list = v.AsList()) {
        const std::int64_t* i = key.AsInt();
        if (!i) return Fail(Error(fmt::format("cannot index a list with a {} value", KindName(key))));
        if (*i < 0 || static_cast<std::uint64_t>(*i) >= list->size()) {
          return Fail(Error(fmt::format("index out of range: {}", *i)));
        }
        v = Borrow((*list)[static_cast<std::size_t>(*i)]);
      } else if (const Map* map = v.AsMap()) {
        std::string number;
        std::optional<std::string_view> name = key.AsText();
        if (auto i = key.AsInt()) name = number = std::to_string(*i);
        if (!name) return Fail(Error(fmt::format("cannot index a map with a {} value", KindName(key))));
        auto found = map->find(*name);
        v = found == map->end() ? Value() : Borrow(found->second);
      } else {
        return Fail(Error(fmt::format("can't index a {} value", KindName(v))));
      }
    }
    return v;
  }

  static Result<bool> Equal(const Value& a, const Value& b) {
    if (a.IsNone() || b.IsNone()) return a.IsNone() && b.IsNone();
    if (auto x = a.AsInt(), y = b.AsInt(); x && y) return *x == *y;
    if (auto x = a.AsBool(), y = b.AsBool(); x && y) return *x == *y;
    if (auto x = a.AsText(), y = b.AsText(); x && y) return *x == *y;
    return Fail(Error(fmt::format("incompatible types for comparison: {} and {}", KindName(a), KindName(b))));
  }

  static Result<int> Compare(const Value& a, const Value& b) {
    if (auto x = a.AsInt(), y = b.AsInt(); x && y) return *x < *y ? -1 : *x > *y ? 1 : 0;
    if (auto x = a.AsText(), y = b.AsText(); x && y) return x->compare(*y) < 0 ? -1 : x->compare(*y) > 0 ? 1 : 0;
    return Fail(Error(fmt::format("incompatible types for comparison: {} and {}", KindName(a), KindName(b))));
  }

  // ----- printing -----

  // The printed form of a scalar value; lists, maps and records have none.
  Result<std::string_view> TextOf(const Value& v) {
    if (v.IsNone()) return std::string_view();
    if (auto s = v.AsText()) return *s;
    if (auto t = v.AsTrusted()) return std::string_view(t->html);
    if (auto b = v.AsBool()) return std::string_view(*b ? "true" : "false");
    if (auto i = v.AsInt()) {
      auto end = std::to_chars(number_.data(), number_.data() + number_.size(), *i).ptr;
      return std::string_view(number_.data(), static_cast<std::size_t>(end - number_.data()));
    }
    if (auto t = v.AsTime()) {
      std::tm local = LocalTime(*t);
      std::size_t n = std::strftime(number_.data(), number_.size(), "%Y-%m-%d %H:%M:%S", &local);
      return std::string_view(number_.data(), n);
    }
    return Fail(Error(fmt::format("a {} value cannot be printed", KindName(v))));
  }

  Error Print(const Node& node, const Value& v) {
    if (node.escaper == Escaper::Html) {
      if (auto trusted = v.AsTrusted()) {
        out_.append(trusted->html);
        return {};
      }
    }
    // Attribute values get their context's escaping first, then the attribute's,
    // unless one escaper does both.
    std::string& stage = EscapesForItsAttribute(node) ? out_ : scratch_;
    scratch_.clear();
    if (node.escaper == Escaper::JsValue) {
      if (Error e = AppendJsValue(stage, v); e) return At(node.line, e.Text());
    } else {
      Result<std::string_view> text = TextOf(v);
      if (!text) return At(node.line, text.error().Text());
      EscapeText(node, *text, stage);
    }
    if (&stage == &scratch_) EscapeForAttribute(node.delimiter, scratch_);
    return {};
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

  static void NormalizeUrl(const Node& node, std::string_view text, std::string& stage) {
    if (node.delimiter == Delimiter::Quoted) AppendUrlNormalizedInQuotedAttr(stage, text);
    else AppendUrlNormalized(stage, text);
  }

  void EscapeText(const Node& node, std::string_view text, std::string& stage) {
    switch (node.escaper) {
      case Escaper::Html:
      case Escaper::HtmlInAttr: AppendHtmlEscaped(stage, text); break;
      case Escaper::Attr: EscapeForAttribute(node.delimiter, text); break;
      case Escaper::UrlStart:
        if (HasSafeScheme(text)) NormalizeUrl(node, text, stage);
        else stage.append("#").append(kUnsafe);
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

}  // namespace

Error Execute(const Template& t, const Value& data, const Template* embedded, std::span<const Function> functions,
              std::string& out) {
  Executor executor(data, embedded, functions, out);
  return executor.Run(t, data, 1);
}

}  // namespace platform::view::detail
