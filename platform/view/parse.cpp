/*
 * Turns template source into node trees by recursive descent, lexing straight from the characters
 * with no token list. Parser::Run reads the file through ParseList, which alternates AddText for
 * literal text with ParseAction for what stands between the delimiters; control actions call
 * ParseList again for their bodies and learn from the returned Stop what ended them. Variables are
 * resolved to frame slots and functions to indexes on the way. Lookahead saves pos_ and line_ and
 * restores both. The first error ends the parse, so failing paths leave counters and frames as
 * they are.
 */
#include "platform/view/parse.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "platform/text/text.hpp"

namespace platform::view::detail {
namespace {

// Deeper nesting than this is no sensible view and would only deepen the
// executor's recursion.
constexpr int kMaxNesting = 100;

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

struct BuiltinName {
  std::string_view name;
  Builtin builtin;
};
// Function searches this table before the registered functions, so a name listed here cannot be
// replaced by registering it.
constexpr std::array kBuiltins = {
    BuiltinName{"and", Builtin::And}, BuiltinName{"or", Builtin::Or},       BuiltinName{"not", Builtin::Not},
    BuiltinName{"len", Builtin::Len}, BuiltinName{"index", Builtin::Index}, BuiltinName{"eq", Builtin::Eq},
    BuiltinName{"ne", Builtin::Ne},   BuiltinName{"lt", Builtin::Lt},       BuiltinName{"le", Builtin::Le},
    BuiltinName{"gt", Builtin::Gt},   BuiltinName{"ge", Builtin::Ge},       BuiltinName{"embed", Builtin::Embed},
};

// White space for trimming and between tokens. A form feed is not included.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A default token is End, which Lex relies on when it returns t untouched at the closing
// delimiter.
struct Token {
  enum class Kind {
    End,
    Ident,
    Fields,
    Dot,
    Variable,
    String,
    Number,
    Bool,
    Declare,
    Assign,
    Pipe,
    LParen,
    RParen,
    Comma
  };
  Kind kind = Kind::End;
  std::string text;               // Ident, Variable name, String value
  std::vector<FieldName> fields;  // Fields, Variable chain
  std::int64_t number = 0;
  bool boolean = false;
  bool trimAfter = false;  // End: "-}}"
};

// Expects a valid code point; LexQuoted has already refused surrogates and values above 0x10FFFF.
// For example 0x20AC takes the three-byte form and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Where a list of nodes stopped: at the end of input, {{end}} or {{else}}.
struct Stop {
  enum class Kind { Eof, End, Else } kind = Kind::Eof;
  std::string elseKeyword;  // "if" or "with" for {{else if ...}} / {{else with ...}}
  int line = 0;
};

class Parser {
 public:
  Parser(std::string_view file, std::string_view source, std::span<const std::string> functions)
      : file_(file), src_(source), functions_(functions) {}

  Result<std::vector<Template>> Run() {
    BeginFrame();
    // The file's template bears the file's name twice, once as its own name and once as the place
    // for error messages.
    Template file{std::string(file_), std::string(file_), 1, {}, {}, {}};
    Result<Stop> stop = ParseList(file.body, /*topLevel=*/true);
    if (!stop) return Fail(stop.error());
    // An {{end}} or {{else}} at the outermost level has no action to belong to.
    if (stop->kind != Stop::Kind::Eof)
      return Fail(ErrorAt(stop->line, fmt::format("unexpected {{{{{}}}}}", StopName(*stop))));
    // Read only after the body is parsed, when next has passed the last slot handed out.
    file.frameSize = frame_.next;
    // The file's own template first, then its definitions in order.
    std::vector<Template> templates;
    templates.push_back(std::move(file));
    std::move(definitions_.begin(), definitions_.end(), std::back_inserter(templates));
    return templates;
  }

 private:
  struct Frame {
    // The names in scope, innermost last, with their slots. Leaving a scope shortens this list but
    // does not lower next, so a slot is not given to a second variable in the same template.
    std::vector<std::pair<std::string, int>> vars;
    int next = 1;
  };

  std::string_view file_;
  std::string_view src_;
  std::span<const std::string> functions_;
  std::size_t pos_ = 0;
  int line_ = 1;
  // Set by whatever closes an action with a trim marker and used up by the next AddText.
  bool trimNextText_ = false;
  int nesting_ = 0;
  Frame frame_;
  std::vector<Template> definitions_;

  static std::string_view StopName(const Stop& stop) { return stop.kind == Stop::Kind::End ? "end" : "else"; }

  Error ErrorAt(int line, std::string_view message) const {
    return Error(fmt::format("template: {}:{}: {}", file_, line, message));
  }
  Error ErrorHere(std::string_view message) const { return ErrorAt(line_, message); }

  // Slot 0 belongs to "$", so the first variable a template declares gets slot 1.
  void BeginFrame() { frame_ = Frame{{{"$", 0}}, 1}; }

  // Moves the position forward, counting lines.
  void Advance(std::size_t to) {
    // Works forward only. To go back, callers restore pos_ and line_ together, or later errors
    // would name wrong lines.
    line_ += static_cast<int>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                         src_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    pos_ = to;
  }

  // Gives '\0' past the end, so scanning loops stop there without a bounds check of their own.
  char Peek(std::size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }

  // ----- the text between actions -----

  // Parses nodes into out until {{end}}, {{else}} or the end of input.
  Result<Stop> ParseList(std::vector<Node>& out, bool topLevel) {
    for (;;) {
      std::size_t open = src_.find(kOpen, pos_);
      std::size_t textEnd = open == std::string_view::npos ? src_.size() : open;
      // The white space after the dash is required, which keeps `{{-3}}` a negative number while
      // `{{- 3}}` trims the text before it.
      bool trimBefore =
          open != std::string_view::npos && open + 3 < src_.size() && src_[open + 2] == '-' && IsSpace(src_[open + 3]);
      AddText(out, textEnd, trimBefore);
      // A default Stop means the end of input. The text before it has been added already.
      if (open == std::string_view::npos) return Stop{};
      Advance(open + (trimBefore ? 4 : 2));
      int actionLine = line_;
      if (Result<bool> wasComment = SkipComment(); !wasComment) {
        return Fail(wasComment.error());
      } else if (*wasComment) {
        // A comment leaves no node, so the texts on its two sides become separate neighbouring
        // text nodes.
        continue;
      }
      Result<std::optional<Stop>> stop = ParseAction(out, topLevel, actionLine);
      if (!stop) return Fail(stop.error());
      // An empty optional means the action was complete in itself and the list goes on.
      if (*stop) return **stop;
    }
  }

  void AddText(std::vector<Node>& out, std::size_t end, bool trimRight) {
    int line = line_;
    std::string_view text = src_.substr(pos_, end - pos_);
    if (trimNextText_) {
      std::size_t first = 0;
      while (first < text.size() && IsSpace(text[first])) ++first;
      text.remove_prefix(first);
      // Cleared even if no text is left, so the trim does not reach past the next action.
      trimNextText_ = false;
    }
    if (trimRight) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    // Lines count from where the text really starts.
    line += static_cast<int>(std::count(src_.data() + pos_, text.data(), '\n'));
    Advance(end);
    if (text.empty()) return;
    Node node;
    node.kind = Node::Kind::Text;
    node.line = line;
    // The source is kept beside the text because choosing escapers rewrites the text and may read
    // the source more than once.
    node.source = std::string(text);
    node.text = node.source;
    out.push_back(std::move(node));
  }

  // {{/* ... */}}, with optional trim markers; true when one was skipped.
  Result<bool> SkipComment() {
    std::size_t at = pos_;
    if (src_.substr(at, 2) != "/*") return false;
    // Looks for the comment's own end first, so a comment may contain "}}".
    std::size_t close = src_.find("*/", at + 2);
    if (close == std::string_view::npos) return Fail(ErrorHere("unclosed comment"));
    std::size_t after = close + 2;
    bool trim = false;
    // Exactly one space and the dash are accepted between the comment's end and the closing
    // delimiter.
    if (src_.substr(after, 4) == " -}}") {
      trim = true;
      after += 4;
    } else if (src_.substr(after, 2) == kClose) {
      after += 2;
    } else {
      return Fail(ErrorHere("comment ends before closing delimiter"));
    }
    Advance(after);
    trimNextText_ = trim;
    return true;
  }

  // ----- actions -----

  Result<std::optional<Stop>> ParseAction(std::vector<Node>& out, bool topLevel, int line) {
    std::size_t start = pos_;
    int startLine = line_;
    Result<Token> first = Lex();
    if (!first) return Fail(first.error());
    // Keywords count only as the first word of an action. Anything else is read again from the
    // start as a pipeline that prints or sets a variable.
    if (first->kind == Token::Kind::Ident) {
      const std::string& word = first->text;
      if (word == "end") {
        if (Error e = ExpectEnd("end"); e) return Fail(e);
        // The end is handed up to the ParseList caller that opened the body; this function does
        // not know which action it closes.
        return std::optional<Stop>(Stop{Stop::Kind::End, {}, line});
      }
      if (word == "else") return ParseElse(line);
      if (word == "if") return Control(out, Node::Kind::If, line);
      if (word == "with") return Control(out, Node::Kind::With, line);
      if (word == "range") return Control(out, Node::Kind::Range, line);
      if (word == "template") return TemplateCall(out, line);
      if (word == "block") return Block(out, line);
      if (word == "define") {
        // Bodies are parsed with topLevel false, so a definition inside {{if}} or another
        // definition is refused. {{block}} has no such limit.
        if (!topLevel) return Fail(ErrorAt(line, "unexpected {{define}}: only allowed outside other actions"));
        return Define(line);
      }
      if (word == "break" || word == "continue" || word == "nil") {
        return Fail(ErrorAt(line, fmt::format("{} is not supported", word)));
      }
    }
    // A plain pipeline: start again from its first token.
    pos_ = start;
    line_ = startLine;
    Node node;
    node.kind = Node::Kind::Action;
    node.line = line;
    Result<Pipeline> pipeline = ParsePipeline(line, /*maxDeclared=*/1, /*allowAssign=*/true);
    if (!pipeline) return Fail(pipeline.error());
    node.pipeline = std::move(*pipeline);
    out.push_back(std::move(node));
    return std::optional<Stop>{};
  }

  Result<std::optional<Stop>> ParseElse(int line) {
    std::size_t start = pos_;
    int startLine = line_;
    Result<Token> next = Lex();
    if (!next) return Fail(next.error());
    if (next->kind == Token::Kind::Ident && (next->text == "if" || next->text == "with")) {
      // The chained control is parsed by the caller; leave its pipeline unread.
      return std::optional<Stop>(Stop{Stop::Kind::Else, next->text, line});
    }
    pos_ = start;
    line_ = startLine;
    if (Error e = ExpectEnd("else"); e) return Fail(e);
    return std::optional<Stop>(Stop{Stop::Kind::Else, {}, line});
  }

  Error Nest(int line) {
    // Counts control actions, definitions and parentheses together: 100 open levels pass, the next
    // one fails. Callers lower the count again once their construct is closed.
    if (++nesting_ > kMaxNesting) return ErrorAt(line, "actions nested too deeply");
    return {};
  }

  // {{if}}, {{with}}, {{range}}: pipeline, body, optional else, {{end}}.
  Result<std::optional<Stop>> Control(std::vector<Node>& out, Node::Kind kind, int line) {
    Result<Node> node = ParseControl(kind, line);
    if (!node) return Fail(node.error());
    out.push_back(std::move(*node));
    return std::optional<Stop>{};
  }

  Result<Node> ParseControl(Node::Kind kind, int line) {
    if (Error e = Nest(line); e) return Fail(e);
    // Two marks bound the scopes: names from the pipeline stay visible in the body and the else
    // part, while names declared in the body end with it.
    std::size_t scope = frame_.vars.size();
    Node node;
    node.kind = kind;
    node.line = line;
    // A range may declare two variables, the others one. Assigning to an existing variable is not
    // allowed here.
    Result<Pipeline> pipeline = ParsePipeline(line, kind == Node::Kind::Range ? 2 : 1, /*allowAssign=*/false);
    if (!pipeline) return Fail(pipeline.error());
    node.pipeline = std::move(*pipeline);
    std::size_t afterPipeline = frame_.vars.size();

    Result<Stop> stop = ParseList(node.body, false);
    if (!stop) return Fail(stop.error());
    // Drops the body's variables before the else part is read, so the else part cannot refer to
    // them.
    frame_.vars.resize(afterPipeline);
    if (stop->kind == Stop::Kind::Else && !stop->elseKeyword.empty()) {
      if (kind == Node::Kind::Range)
        return Fail(ErrorAt(stop->line, "{{else " + stop->elseKeyword + "}} in {{range}}"));
      // {{else if x}} is {{else}}{{if x}}...{{end}}{{end}} sharing one {{end}}.
      Result<Node> chained = ParseControl(stop->elseKeyword == "if" ? Node::Kind::If : Node::Kind::With, stop->line);
      if (!chained) return Fail(chained.error());
      node.otherwise.push_back(std::move(*chained));
    } else if (stop->kind == Stop::Kind::Else) {
      stop = ParseList(node.otherwise, false);
      if (!stop) return Fail(stop.error());
      // A second {{else}} stops the list as well and is reported here.
      if (stop->kind != Stop::Kind::End) return Fail(UnclosedOr(*stop, line));
    } else if (stop->kind != Stop::Kind::End) {
      return Fail(UnclosedOr(*stop, line));
    }
    frame_.vars.resize(scope);
    --nesting_;
    return node;
  }

  Error UnclosedOr(const Stop& stop, int openedAt) const {
    // At the end of input the opening line is the useful one to name; otherwise it is the line of
    // the misplaced action.
    if (stop.kind == Stop::Kind::Eof) return ErrorAt(openedAt, "unexpected EOF: action opened here has no {{end}}");
    return ErrorAt(stop.line, fmt::format("expected {{{{end}}}}; found {{{{{}}}}}", StopName(stop)));
  }

  Result<std::string> TemplateName(std::string_view action) {
    Result<Token> name = Lex();
    if (!name) return Fail(name.error());
    // Raw strings in backquotes pass as well, since the lexer gives both the same kind.
    if (name->kind != Token::Kind::String) {
      return Fail(ErrorHere(fmt::format("{{{{{}}}}} needs a quoted template name", action)));
    }
    return std::move(name->text);
  }

  // The optional argument of {{template}} and the pipeline of {{block}}.
  Result<Pipeline> CallArgument(int line) {
    std::size_t start = pos_;
    int startLine = line_;
    Result<Token> next = Lex();
    if (!next) return Fail(next.error());
    if (next->kind == Token::Kind::End) {
      trimNextText_ = next->trimAfter;
      // No argument is expressed as a pipeline without commands.
      return Pipeline{line, {}, {}};
    }
    pos_ = start;
    line_ = startLine;
    // With no declarations permitted, a ":=" in the argument is refused as an unexpected token.
    return ParsePipeline(line, 0, false);
  }

  Result<std::optional<Stop>> TemplateCall(std::vector<Node>& out, int line) {
    Result<std::string> name = TemplateName("template");
    if (!name) return Fail(name.error());
    Result<Pipeline> argument = CallArgument(line);
    if (!argument) return Fail(argument.error());
    out.push_back(CallNode(std::move(*name), std::move(*argument), line));
    return std::optional<Stop>{};
  }

  static Node CallNode(std::string callee, Pipeline argument, int line) {
    Node node;
    node.kind = Node::Kind::Call;
    node.line = line;
    node.callee = std::move(callee);
    node.pipeline = std::move(argument);
    return node;
  }

  // A template of its own: its body has a fresh frame of variables.
  Result<Template> ParseDefinition(std::string name, int line) {
    if (Error e = Nest(line); e) return Fail(e);
    // Sets the surrounding variables aside. The body sees only its own "$" and what it declares,
    // and counts its slots from 1 again.
    Frame outer = std::exchange(frame_, Frame{});
    BeginFrame();
    Template t{std::move(name), std::string(file_), 1, {}, {}, {}};
    Result<Stop> stop = ParseList(t.body, false);
    if (!stop) return Fail(stop.error());
    if (stop->kind != Stop::Kind::End) return Fail(UnclosedOr(*stop, line));
    t.frameSize = frame_.next;
    frame_ = std::move(outer);
    --nesting_;
    return t;
  }

  Result<std::optional<Stop>> Define(int line) {
    Result<std::string> name = TemplateName("define");
    if (!name) return Fail(name.error());
    if (Error e = ExpectEnd("define"); e) return Fail(e);
    Result<Template> t = ParseDefinition(std::move(*name), line);
    if (!t) return Fail(t.error());
    // A block nested in this body has been added already, so inner definitions come before the one
    // that holds them.
    definitions_.push_back(std::move(*t));
    return std::optional<Stop>{};
  }

  Result<std::optional<Stop>> Block(std::vector<Node>& out, int line) {
    Result<std::string> name = TemplateName("block");
    if (!name) return Fail(name.error());
    // Read before the definition swaps the frame, so the argument may use variables of the
    // surrounding template although the body may not.
    Result<Pipeline> argument = CallArgument(line);
    if (!argument) return Fail(argument.error());
    Result<Template> t = ParseDefinition(*name, line);
    if (!t) return Fail(t.error());
    definitions_.push_back(std::move(*t));
    // The block is replaced by a call of the template it defines, standing where the block stood.
    out.push_back(CallNode(std::move(*name), std::move(*argument), line));
    return std::optional<Stop>{};
  }

  Error ExpectEnd(std::string_view action) {
    Result<Token> t = Lex();
    if (!t) return t.error();
    if (t->kind != Token::Kind::End) return ErrorHere(fmt::format("unexpected text in {{{{{}}}}}", action));
    // Hands the trim marker on to the text behind the action.
    trimNextText_ = t->trimAfter;
    return {};
  }

  // ----- pipelines -----

  int FindVariable(std::string_view name) const {
    // Searches from the innermost name outwards, so a redeclared name hides the earlier one.
    for (auto it = frame_.vars.rbegin(); it != frame_.vars.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return -1;
  }

  // Reads "$a :=", "$a, $b :=" or "$a =" when present.
  Result<std::vector<std::string>> Declarations(int maxDeclared, bool allowAssign, bool& assign) {
    std::vector<std::string> names;
    std::size_t start = pos_;
    int startLine = line_;
    auto rewind = [&] {
      pos_ = start;
      line_ = startLine;
      names.clear();
    };
    for (;;) {
      Result<Token> var = Lex();
      if (!var) return Fail(var.error());
      // A variable with a field chain, such as "$a.b", cannot be declared or assigned, so it
      // starts an expression.
      if (var->kind != Token::Kind::Variable || !var->fields.empty()) break;
      Result<Token> op = Lex();
      if (!op) return Fail(op.error());
      names.push_back(var->text);
      if (op->kind == Token::Kind::Declare) return names;
      if (op->kind == Token::Kind::Assign && allowAssign && names.size() == 1) {
        assign = true;
        return names;
      }
      // A comma goes on only while another name is allowed: in a range "$i, $v" fits, and a third
      // name makes it rewind.
      if (op->kind != Token::Kind::Comma || static_cast<int>(names.size()) >= maxDeclared) break;
    }
    rewind();
    return names;
  }

  Result<Pipeline> ParsePipeline(int line, int maxDeclared, bool allowAssign) {
    Pipeline pipeline;
    pipeline.line = line;
    bool assign = false;
    Result<std::vector<std::string>> names =
        maxDeclared > 0 ? Declarations(maxDeclared, allowAssign, assign) : std::vector<std::string>{};
    if (!names) return Fail(names.error());
    // The commands are parsed before the names enter the frame, so the right side sees the old
    // meaning: in `{{$x := 1}}{{$x := $x}}` the second action reads slot 1 and declares slot 2.
    Result<Token> end = ParseCommands(pipeline, /*inParens=*/false);
    if (!end) return Fail(end.error());
    trimNextText_ = end->trimAfter;
    if (pipeline.commands.empty()) return Fail(ErrorAt(line, "missing value for command"));
    for (const std::string& name : *names) {
      if (assign) {
        int slot = FindVariable(name);
        if (slot < 0) return Fail(ErrorAt(line, fmt::format("undefined variable \"{}\"", name)));
        // An assignment reuses the slot it found, so the change is seen wherever that variable is
        // in scope.
        pipeline.declared.push_back(slot);
      } else {
        frame_.vars.emplace_back(name, frame_.next);
        pipeline.declared.push_back(frame_.next++);
      }
    }
    return pipeline;
  }

  // Commands separated by "|" up to "}}" (or ")" inside parentheses).
  Result<Token> ParseCommands(Pipeline& pipeline, bool inParens) {
    Command command;
    for (;;) {
      Result<Token> t = Lex();
      if (!t) return Fail(t.error());
      // The closing token depends on the caller; the opposite one is an error further down.
      bool closes = inParens ? t->kind == Token::Kind::RParen : t->kind == Token::Kind::End;
      if (closes || t->kind == Token::Kind::Pipe) {
        if (command.operands.empty()) return Fail(ErrorHere("missing command"));
        // The first command may be a plain value, but a later one receives the value before it and
        // must be a call: `.x | len` passes, `len .x | .y` does not.
        if (!pipeline.commands.empty() && !command.IsCall()) {
          return Fail(ErrorHere("only a function can take a piped value"));
        }
        pipeline.commands.push_back(std::move(command));
        // A moved-from command has no dependable content, so it is replaced before the next one is
        // collected.
        command = Command{};
        if (closes) return t;
        continue;
      }
      if (t->kind == Token::Kind::End || t->kind == Token::Kind::RParen) {
        return Fail(ErrorHere(t->kind == Token::Kind::End ? "unclosed left paren" : "unexpected right paren"));
      }
      Result<Operand> operand = ParseOperand(std::move(*t));
      if (!operand) return Fail(operand.error());
      // Checked before the operand is added, so a command that starts with a value, as in `.a .b`,
      // fails at its second operand.
      if (!command.operands.empty() && !command.IsCall()) return Fail(ErrorHere("can't give argument to non-function"));
      command.operands.push_back(std::move(*operand));
    }
  }

  Result<Operand> ParseOperand(Token t) {
    Operand op;
    switch (t.kind) {
      // A default Operand stands for the dot itself, and the next case only adds the fields to
      // follow from it.
      case Token::Kind::Dot: return op;
      case Token::Kind::Fields: op.fields = std::move(t.fields); return op;
      case Token::Kind::Variable:
        op.kind = Operand::Kind::Variable;
        op.slot = FindVariable(t.text);
        if (op.slot < 0) return Fail(ErrorHere(fmt::format("undefined variable \"{}\"", t.text)));
        op.fields = std::move(t.fields);
        return op;
      case Token::Kind::String:
        op.kind = Operand::Kind::Literal;
        op.literal = Value(std::move(t.text));
        return op;
      case Token::Kind::Number:
        op.kind = Operand::Kind::Literal;
        op.literal = Value(t.number);
        return op;
      case Token::Kind::Bool:
        op.kind = Operand::Kind::Literal;
        op.literal = Value(t.boolean);
        return op;
      case Token::Kind::Ident: return Function(t.text);
      case Token::Kind::LParen: {
        if (Error e = Nest(line_); e) return Fail(e);
        op.kind = Operand::Kind::Sub;
        // The nested pipeline is filled in by the same ParseCommands, which returns once it has
        // consumed the matching parenthesis.
        op.sub = std::make_shared<Pipeline>();
        op.sub->line = line_;
        if (Result<Token> end = ParseCommands(*op.sub, true); !end) return Fail(end.error());
        --nesting_;
        // Fields apply to the result only if they touch the parenthesis: `(f .x).name` reads a
        // field, while a space before the dot would begin another operand.
        if (Peek() == '.' && IsIdentChar(Peek(1))) op.fields = LexFieldChain();
        return op;
      }
      default: return Fail(ErrorHere("unexpected token in command"));
    }
  }

  Result<Operand> Function(const std::string& name) {
    // Here a keyword stands where a value is expected, such as in `len if`; this gives a clearer
    // message than an undefined function.
    static constexpr std::array kKeywords = {"if", "else", "end", "range", "with", "define", "template", "block"};
    if (std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end()) {
      return Fail(ErrorHere(fmt::format("unexpected keyword \"{}\" in command", name)));
    }
    Operand op;
    op.kind = Operand::Kind::Function;
    op.functionName = name;
    auto builtin =
        std::find_if(kBuiltins.begin(), kBuiltins.end(), [&](const BuiltinName& b) { return b.name == name; });
    if (builtin != kBuiltins.end()) {
      op.builtin = builtin->builtin;
      return op;
    }
    auto found = std::find(functions_.begin(), functions_.end(), name);
    if (found == functions_.end()) return Fail(ErrorHere(fmt::format("function \"{}\" not defined", name)));
    // The index follows the order of the names passed to Parse, so it only makes sense with a
    // function table in that same order.
    op.function = static_cast<int>(found - functions_.begin());
    return op;
  }

  // ----- tokens inside an action -----

  std::vector<FieldName> LexFieldChain() {
    std::vector<FieldName> fields;
    // A dot counts only with a name character right behind it, so ".a.b" gives two fields.
    while (Peek() == '.' && IsIdentChar(Peek(1))) {
      std::size_t start = ++pos_;
      while (IsIdentChar(Peek())) ++pos_;
      fields.emplace_back(src_.substr(start, pos_ - start));
    }
    return fields;
  }

  Result<Token> Lex() {
    while (pos_ < src_.size() && IsSpace(src_[pos_])) Advance(pos_ + 1);
    Token t;
    if (pos_ >= src_.size()) return Fail(ErrorHere("unclosed action"));
    char c = src_[pos_];
    // The trim marker needs white space before its dash, matching the rule for the opening one.
    // The returned token keeps the default kind End.
    if (c == '-' && src_.substr(pos_ + 1, 2) == kClose && pos_ > 0 && IsSpace(src_[pos_ - 1])) {
      pos_ += 3;
      t.trimAfter = true;
      return t;
    }
    if (src_.substr(pos_, 2) == kClose) {
      pos_ += 2;
      return t;
    }
    // A new opening delimiter shows that the action before it was not closed. Inside a string it
    // is harmless, because strings are lexed whole.
    if (src_.substr(pos_, 2) == kOpen) return Fail(ErrorHere("unclosed action"));
    if (c == '.') {
      if (IsIdentChar(Peek(1)) && !IsDigit(Peek(1))) {
        t.kind = Token::Kind::Fields;
        t.fields = LexFieldChain();
        return t;
      }
      ++pos_;
      t.kind = Token::Kind::Dot;
      return t;
    }
    if (c == '$') {
      std::size_t start = pos_++;
      while (IsIdentChar(Peek())) ++pos_;
      t.kind = Token::Kind::Variable;
      // The name includes the "$", in agreement with the "$" entry that BeginFrame puts in the
      // frame.
      t.text = std::string(src_.substr(start, pos_ - start));
      t.fields = LexFieldChain();
      return t;
    }
    if (c == '"') return LexQuoted();
    if (c == '`') return LexRaw();
    if (IsDigit(c) || ((c == '-' || c == '+') && IsDigit(Peek(1)))) return LexNumber();
    if (IsIdentChar(c)) {
      std::size_t start = pos_;
      while (IsIdentChar(Peek())) ++pos_;
      t.text = std::string(src_.substr(start, pos_ - start));
      if (t.text == "true" || t.text == "false") {
        t.kind = Token::Kind::Bool;
        t.boolean = t.text == "true";
      } else {
        t.kind = Token::Kind::Ident;
      }
      return t;
    }
    ++pos_;
    switch (c) {
      case '|': t.kind = Token::Kind::Pipe; return t;
      case '(': t.kind = Token::Kind::LParen; return t;
      case ')': t.kind = Token::Kind::RParen; return t;
      case ',': t.kind = Token::Kind::Comma; return t;
      case '=': t.kind = Token::Kind::Assign; return t;
      case ':':
        // A colon means something only as part of ":=".
        if (Peek() == '=') {
          ++pos_;
          t.kind = Token::Kind::Declare;
          return t;
        }
        break;
      default: break;
    }
    return Fail(ErrorHere(fmt::format("unexpected \"{}\" in action", c)));
  }

  Result<Token> LexNumber() {
    std::size_t start = pos_;
    // A plus sign is left out of the range because std::from_chars does not accept one; a minus
    // sign stays in.
    if (Peek() == '+') ++start, ++pos_;
    else if (Peek() == '-') ++pos_;
    while (IsDigit(Peek())) ++pos_;
    // Refuses "12ab" and "1.5" as a whole instead of splitting them into two tokens. Only integers
    // are supported.
    if (IsIdentChar(Peek()) || Peek() == '.') return Fail(ErrorHere("bad number syntax"));
    Token t;
    t.kind = Token::Kind::Number;
    auto [end, ec] = std::from_chars(src_.data() + start, src_.data() + pos_, t.number);
    // Limits are those of a signed 64-bit integer: 9223372036854775807 is accepted, one more is
    // not.
    if (ec != std::errc{} || end != src_.data() + pos_) return Fail(ErrorHere("number out of range"));
    return t;
  }

  Result<Token> LexRaw() {
    std::size_t close = src_.find('`', pos_ + 1);
    if (close == std::string_view::npos) return Fail(ErrorHere("unterminated raw quoted string"));
    Token t;
    t.kind = Token::Kind::String;
    t.text = std::string(src_.substr(pos_ + 1, close - pos_ - 1));
    // A raw string may span lines and has no escapes, so the newlines in it have to be counted
    // here.
    Advance(close + 1);
    return t;
  }

  Result<std::uint32_t> Hex(std::size_t digits) {
    std::uint32_t value = 0;
    // Wants exactly the given number of digits. Eight digits make 32 bits, so the value cannot
    // overflow.
    for (std::size_t i = 0; i < digits; ++i) {
      char c = Peek();
      const int digit = text::HexDigitValue(c);
      if (digit < 0) return Fail(ErrorHere("invalid escape in quoted string"));
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++pos_;
    }
    return value;
  }

  Result<Token> LexQuoted() {
    Token t;
    t.kind = Token::Kind::String;
    ++pos_;
    for (;;) {
      // A newline ends the string with an error, which is why moving pos_ without counting lines
      // is enough in this function.
      if (pos_ >= src_.size() || Peek() == '\n') return Fail(ErrorHere("unterminated quoted string"));
      char c = src_[pos_++];
      if (c == '"') return t;
      if (c != '\\') {
        t.text += c;
        continue;
      }
      if (pos_ >= src_.size()) return Fail(ErrorHere("unterminated quoted string"));
      char e = src_[pos_++];
      switch (e) {
        case 'n': t.text += '\n'; break;
        case 't': t.text += '\t'; break;
        case 'r': t.text += '\r'; break;
        case '\\': t.text += '\\'; break;
        case '"': t.text += '"'; break;
        case '\'': t.text += '\''; break;
        case 'x':
        case 'u':
        case 'U': {
          Result<std::uint32_t> cp = Hex(e == 'x' ? 2 : e == 'u' ? 4 : 8);
          if (!cp) return Fail(cp.error());
          if (e == 'x') {
            t.text += static_cast<char>(*cp);
          } else if (*cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) {
            return Fail(ErrorHere("invalid code point in quoted string"));
          } else {
            AppendUtf8(t.text, *cp);
          }
          break;
        }
        default: return Fail(ErrorHere("invalid escape in quoted string"));
      }
    }
  }
};

}  // namespace

// The parser keeps only views of its arguments, so they must stay alive until this call returns.
Result<std::vector<Template>> Parse(std::string_view file, std::string_view source,
                                    std::span<const std::string> functionNames) {
  return Parser(file, source, functionNames).Run();
}

}  // namespace platform::view::detail
