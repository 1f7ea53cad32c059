#pragma once

// The parsed form of a template: a tree that the executor walks without ever
// looking at the source again. Names are resolved while parsing: variables to
// frame slots, functions to indexes in the engine's function table.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/view/value.hpp"

namespace platform::view::detail {

struct Pipeline;
struct Pass;

// What a field name holds before it is first resolved: a field of no
// record type, so that no test for null comes before the owner's.
inline constexpr RecordType::Field kUnresolvedField{.owner = nullptr, .name = {}, .read = nullptr};

// A field named in an expression, with the record field it resolved to last:
// an expression meets the same record type again and again. Any rendering
// thread may replace the entry; entries are never freed, and one of another
// record type is looked up afresh.
struct FieldName {
  explicit FieldName(std::string_view name) : name(name), serial(NextSerial()) {}
  FieldName(const FieldName& other)
      : name(other.name), resolved(other.resolved.load(std::memory_order_relaxed)), serial(other.serial) {}
  FieldName& operator=(const FieldName&) = delete;

  const std::string name;
  mutable std::atomic<const RecordType::Field*> resolved{&kUnresolvedField};
  // A number that no other name takes while the process lives (a copy
  // keeps it, as it keeps the name): with a map's serial it tells a look-up
  // done before.
  const std::uint64_t serial;

 private:
  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
};

// Functions the executor implements itself (they need lazy arguments or the
// render state); every other function is called through the engine's table.
enum class Builtin : std::uint8_t { None, And, Or, Not, Len, Index, Eq, Ne, Lt, Le, Gt, Ge, Embed };

struct Operand {
  enum class Kind : std::uint8_t { Dot, Variable, Literal, Function, Sub };
  Kind kind = Kind::Dot;
  int slot = 0;                     // Variable
  Value literal;                    // Literal
  Builtin builtin = Builtin::None;  // Function
  int function = -1;                // Function: index in the function table when not a builtin
  std::string functionName;         // Function: for messages
  std::shared_ptr<Pipeline> sub;    // Sub: a parenthesised pipeline
  std::vector<FieldName> fields;    // field chain applied to the operand's value
};

// The most arguments of a call that the executor reads in place.
inline constexpr std::size_t kDirectArguments = 3;

// One command of a pipeline: a function with its arguments, or one value.
struct Command {
  std::vector<Operand> operands;
  // Set at load for a call of a table function, len or not on at most
  // kDirectArguments operands, each a value or a direct call in parentheses.
  bool isDirect = false;
  // Set with isDirect when the function is one of the table's and each
  // argument a variable as it stands.
  bool ofVariables = false;
  bool IsCall() const { return !operands.empty() && operands.front().kind == Operand::Kind::Function; }
};

struct Pipeline {
  int line = 0;
  std::vector<int> declared;  // slots that receive the result (":=" or "=")
  std::vector<Command> commands;
};

// How an action's value is written, chosen from the HTML around it at load time.
enum class Escaper : std::uint8_t {
  Html,        // element text; trusted HTML passes as it stands
  HtmlInAttr,  // an attribute holding HTML (srcdoc): escaped as text, then for the attribute
  Attr,        // attribute value
  UrlStart,    // start of a URL: unsafe schemes filtered, then normalised
  UrlPath,     // inside a URL before the query: normalised
  UrlQuery,    // query or fragment: fully percent-encoded
  JsValue,     // JavaScript expression: a literal
  JsString,    // inside a JavaScript string or comment: string content
  Css,         // style sheet or style attribute: safe tokens only
  Drop,        // inside an HTML comment, which the output leaves out
};

// The quoting of the attribute an action writes into, if any.
enum class Delimiter : std::uint8_t { None, Quoted, Unquoted };

struct Node {
  enum class Kind : std::uint8_t { Text, Action, If, Range, With, Call };
  Kind kind = Kind::Text;
  int line = 0;
  std::string source;  // Text: as written
  std::string text;    // Text: as printed (HTML comments removed)
  Pipeline pipeline;   // Action, If, Range, With; Call: the argument (may be empty)
  Escaper escaper = Escaper::Html;
  Delimiter delimiter = Delimiter::None;
  std::vector<Node> body;
  std::vector<Node> otherwise;              // the {{else}} part
  std::string callee;                       // Call
  const struct Template* target = nullptr;  // Call: linked once templates are known

  // Filled once the escapers are chosen, for the executor's short ways:
  // the pipeline is one read of dot or a variable and its fields, nothing
  // declared but a range's element variables, or it is one direct call; and
  // the pass that writes a text value here, when one pass does it all.
  bool isRead = false;
  bool isDirectCall = false;
  const Pass* pass = nullptr;
};

// The size of a template's last page, so that its next render allocates
// once; any rendering thread may replace it.
struct PageSizeHint {
  PageSizeHint() = default;
  PageSizeHint(const PageSizeHint& other) : bytes(other.bytes.load(std::memory_order_relaxed)) {}
  PageSizeHint& operator=(const PageSizeHint& other) {
    bytes.store(other.bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  mutable std::atomic<std::size_t> bytes{4096};
};

// One step of a template's flat program, which the executor runs in order
// without walking the tree: the nodes' control flow becomes jumps at load.
struct Op {
  enum class Kind : std::uint8_t {
    Text,        // only the text
    PrintField,  // write dot's text field through escape, else as Print
    Print,       // write the node's value
    Assign,      // evaluate the node's pipeline for the variables it declares
    If,          // go to target unless the node's value is true
    With,        // the node's value becomes dot, or go to target unless it is true
    EndWith,     // dot again as before the With
    Range,       // the first element becomes dot, or go to target when there is none
    Next,        // the next element becomes dot and go to target; after the last, dot as before
    Jump,        // go to target
    Call,        // run the node's template
    End,         // return to the calling template's program, or finish
  };
  Kind kind = Kind::Text;
  std::uint32_t target = 0;
  const Node* node = nullptr;
  // Written before the op's own step (a Text op has no other): adjacent
  // texts joined, textSize bytes, then padding that lets the executor copy
  // it in whole blocks.
  std::string text;
  std::size_t textSize = 0;
  // The field of dot that is the node's whole value, if it is one; and for
  // PrintField the node's pass.
  const FieldName* field = nullptr;
  const Pass* pass = nullptr;
  // If: the next op prints the tested field, which the test's read of it prints.
  bool printsNext = false;
  // Range and Next: the slots that take the key or index and the element, -1 for none.
  int keySlot = -1;
  int elementSlot = -1;
  // With, EndWith, Range and Next: the slot that keeps the dot that the
  // with's or range's body replaces.
  int keptDot = -1;
};

struct Template {
  std::string name;
  std::string file;   // the file it was written in, for messages
  int frameSize = 1;  // variable slots; slot 0 is "$"
  std::vector<Node> body;
  PageSizeHint lastPageSize;  // when rendered as a view
  std::vector<Op> program;    // body compiled, pointing into it
  int keptDots = 0;           // slots after the variables for dots that {{with}} and {{range}} replace
};

}  // namespace platform::view::detail
