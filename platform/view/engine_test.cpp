/*
 * Runs the template engine through its public calls: a source is parsed, rendered with a tree of
 * values, and the page or the error's text is compared with the one wanted. The record types at
 * the top and their field lists supply the objects that templates read by field name. Three
 * helpers parse and render a single source in a new engine, so nothing one case defines reaches
 * the next. Tests that need added functions, a layout, several templates or repeated renders keep
 * an engine of their own, and there functions are added before the templates that call them are
 * parsed.
 */
#include "platform/view/engine.hpp"

#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// IsActive exists in this type alone, so a template that reads it from a Tag has to print nothing.
struct Article {
  std::int64_t ID = 0;
  std::string Title;
  bool IsActive = false;
};

// Shares field names with Article, in another order.
struct Tag {
  std::string Title;
  std::int64_t ID = 0;
};

// Fields that are containers come out of each read as new lists and maps.
struct Form {
  std::int64_t ID = 0;
  std::map<std::string, bool> Active;
  std::vector<std::string> Names;
};

}  // namespace

// Specialisations must be declared before a use that would instantiate the primary template, and
// in a namespace enclosing it, so they stand above the tests and outside the unnamed namespace.
template <>
struct platform::record::Describe<Article> {
  static constexpr std::string_view name = "Article";
  // A template finds a member by the string paired with it here, not by the C++ name: {{.ID}}
  // reads whatever pointer stands beside "ID".
  static constexpr auto fields =
      std::tuple{Field{"ID", &Article::ID}, Field{"Title", &Article::Title}, Field{"IsActive", &Article::IsActive}};
};

template <>
struct platform::record::Describe<Tag> {
  static constexpr std::string_view name = "Tag";
  // Title comes first, so "ID" is at position 1 here but at 0 in Article; a position remembered
  // from one type would read the wrong member of the other.
  static constexpr auto fields = std::tuple{Field{"Title", &Tag::Title}, Field{"ID", &Tag::ID}};
};

template <>
struct platform::record::Describe<Form> {
  static constexpr std::string_view name = "Form";
  static constexpr auto fields =
      std::tuple{Field{"ID", &Form::ID}, Field{"Active", &Form::Active}, Field{"Names", &Form::Names}};
};

namespace platform::view {
namespace {

using ::testing::HasSubstr;

// Renders source as the template "t" with data, failing the test on errors.
std::string RenderOk(std::string_view source, const Value& data = Map{}) {
  Engine engine;
  if (Error e = engine.Parse("t", source); e) {
    // ADD_FAILURE records the failure and goes on, since the fatal assertions can only be used in
    // functions that return void; the empty string then goes to the caller's comparison.
    ADD_FAILURE() << e.Text();
    return {};
  }
  Result<std::string> page = engine.Render("t", data);
  if (!page) {
    ADD_FAILURE() << page.error().Text();
    return {};
  }
  return *page;
}

// The template is named "t", which is why the wanted messages begin with "template: t:" and a
// line.
std::string ParseError(std::string_view source) {
  Engine engine;
  return engine.Parse("t", source).Text();
}

// The prefixes show in a mismatch which stage gave the text: a source that wrongly succeeds comes
// back as "rendered: " and its page, which does not look like an error.
std::string RenderError(std::string_view source, const Value& data = Map{}) {
  Engine engine;
  if (Error e = engine.Parse("t", source); e) return "parse: " + e.Text();
  Result<std::string> page = engine.Render("t", data);
  return page ? "rendered: " + *page : page.error().Text();
}

Value Articles(int count) {
  List list;
  // IDs count from 1 and every other article is active: Articles(4) gives "Title 1" to "Title 4",
  // active for IDs 1 and 3. A count of 0 gives an empty list.
  for (int i = 0; i < count; ++i)
    list.push_back(FromRecord(Article{i + 1, "Title " + std::to_string(i + 1), i % 2 == 0}));
  return list;
}

TEST(Template, EvaluatesFieldsVariablesAndControlStructures) {
  // The keys "missing" and "none" are absent here. Cases that name them check that an absent value
  // prints nothing, counts as false in a test and sends range and with to their else.
  Value data = Map{{"name", "Ann"},
                   {"n", 3},
                   {"yes", true},
                   {"empty", ""},
                   {"article", FromRecord(Article{7, "Hello", true})},
                   {"articles", Articles(4)},
                   {"tags", Map{{"1", "go"}, {"2", "php"}}},
                   {"mixed", List{FromRecord(Article{1, "", true}), FromRecord(Article{2, "<b>", false}),
                                  FromRecord(Tag{"go", 3}), Map{{"Title", "m"}}}}};
  struct Case {
    std::string_view source;
    std::string_view want;
  };
  // Some results need working out. In the mixed list the first title is empty, so only ";" is
  // written; the second is escaped and followed by its ID; the map has a title but no ID, giving
  // "[m];". The call eq .n 1 2 3 is true because n is 3 and one match is enough. The call and 1
  // .empty 2 gives its first empty operand, hence nothing before the bar, while or gives "x", its
  // first that is not. The number 2 finds the map key "2".
  const Case cases[] = {
      {"{{.name}}", "Ann"},
      {"{{.article.Title}}/{{.article.ID}}/{{.article.IsActive}}", "Hello/7/true"},
      {"[{{.missing}}][{{.missing.deeper}}][{{.article.Nope}}]", "[][][]"},
      {"{{$x := .name}}{{$x}}-{{$.n}}", "Ann-3"},
      {"{{$x := 1}}{{if .yes}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{if .empty}}a{{else if .n}}b{{else}}c{{end}}", "b"},
      {"{{if .missing}}a{{else}}c{{end}}", "c"},
      {"{{range $i, $a := .articles}}{{$i}}:{{$a.Title}};{{end}}", "0:Title 1;1:Title 2;2:Title 3;3:Title 4;"},
      {"{{range .articles}}{{.ID}}{{end}}", "1234"},
      {"{{range $a := .articles}}{{$a.ID}}{{end}}", "1234"},
      {"{{range .none}}x{{else}}none{{end}}", "none"},
      {"{{range $k, $v := .tags}}{{$k}}={{$v}} {{end}}", "1=go 2=php "},
      {"{{with .article}}{{.Title}}{{end}}{{with .missing}}x{{else}}w{{end}}", "Hellow"},
      // Each with and range gives back the dot it replaced, nested or in an else.
      {"{{range .articles}}{{with $.article}}{{.ID}}{{end}}{{.ID}}{{range $.tags}}{{.}}{{end}}{{.ID}};{{end}}{{.name}}",
       "71gophp1;72gophp2;73gophp3;74gophp4;Ann"},
      {"{{with .missing}}x{{else}}{{with .article}}{{.ID}}{{end}}{{.n}}{{end}}", "73"},
      // A test of a field followed by its print, and followed by another's.
      {"{{range .mixed}}{{if .Title}}[{{.Title}}]{{end}}{{if .Title}}{{.ID}}{{end}};{{end}}",
       ";[&lt;b&gt;]2;[go]3;[m];"},
      {"{{len .articles}} {{len .name}} {{len .tags}}", "4 3 2"},
      {"{{index .tags 2}}|{{index .tags \"1\"}}|{{index .tags 9}}|{{(index .articles 1).Title}}", "php|go||Title 2"},
      {"{{eq .n 3}} {{ne .n 3}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1 2}} {{eq .n 1 2 3}}",
       "true false true true true false true"},
      {"{{and 1 .empty 2}}|{{or .empty 0 \"x\"}}|{{not .yes}}|{{and .missing.x .n}}", "|x|false|"},
      {"{{.n | eq 3}} {{\"a\\\"b\\u00e9\\n\" | len}}", "true 6"},
      {"{{define \"item\"}}({{.}}){{end}}{{range .articles}}{{template \"item\" .ID}}{{end}}", "(1)(2)(3)(4)"},
      {"{{block \"b\" .name}}[{{.}}]{{end}}", "[Ann]"},
      {"a {{- /* comment */ -}} b\n  {{- .n -}}  \n c", "ab3c"},
      {"{{`raw {{x}}`}} {{-1}} {{true}}", "raw {{x}} -1 true"},
  };
  // The source is added to the message because all cases share this line. EXPECT lets the
  // remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(RenderOk(c.source, data), c.want) << c.source;
}

// An expression remembers the field it found in one record type; records of
// another type reaching it must still get their own field.
TEST(Template, OneExpressionReadsFieldsOfDifferentRecordTypes) {
  // The types alternate, so each step of the range brings the same three expressions a record of
  // the other type. A Tag has no IsActive, which leaves the blank before the bracket in "[2 go ]".
  Value items = List{FromRecord(Article{1, "first", true}), FromRecord(Tag{"go", 2}),
                     FromRecord(Article{3, "third", false}), FromRecord(Tag{"c++", 4})};
  EXPECT_EQ(RenderOk("{{range .items}}[{{.ID}} {{.Title}} {{.IsActive}}]{{end}}", Map{{"items", items}}),
            "[1 first true][2 go ][3 third false][4 c++ ]");
}

// What a thread remembers of a look-up in one map never answers for
// another, though the other often takes the freed one's memory, and a name
// of another engine's template never answers for this one's.
TEST(Template, MapLookUpsAreNeverThoseOfAnotherMapOrName) {
  Engine engine;
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the source parsed. The
  // same name is read twice, first in the outer map and then, inside with, in the inner one.
  ASSERT_FALSE(engine.Parse("t", "{{.a}}{{with .m}}{{.a}}{{end}}"));
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    const std::string inner = "m" + n;
    // In every third round neither map has the key "a", so a value left from the round before
    // would show in a page that must be empty. Round 3 wants "", round 4 wants "4m4".
    const Value data = i % 3 == 0 ? Map{{"m", Map{{"b", "x"}}}} : Map{{"a", n}, {"m", Map{{"a", inner}}}};
    const std::string want = i % 3 == 0 ? "" : n + inner;
    EXPECT_EQ(engine.Render("t", data).value(), want);
    // The second render reads the very same maps, so whatever the first one remembered may now be
    // used and must give the same page.
    EXPECT_EQ(engine.Render("t", data).value(), want) << "rendered again";
    // This other engine also names its template "t" and runs on the same thread between two
    // rounds. Its single expression alternates between .a and .m, and has to print "A" or "M" from
    // its own map.
    EXPECT_EQ(RenderOk(i % 2 ? "{{.a}}" : "{{.m}}", Map{{"a", "A"}, {"m", "M"}}), i % 2 ? "A" : "M");
  }
}

// A variable holding a container read from a record must stay valid while
// later actions read other fields (each read makes a new value).
TEST(Template, VariablesKeepContainersReadFromRecords) {
  Value data = Map{{"form", FromRecord(Form{7, {{"go", true}, {"php", false}}, {"a", "b"}})}};
  // Both containers are put in variables first. The two IDs then write "77" and the range over a
  // new read of Names writes "01", before $m and $n are used again; were they no longer valid, the
  // bracketed part would show it.
  EXPECT_EQ(RenderOk("{{$m := .form.Active}}{{$n := .form.Names}}{{.form.ID}}{{.form.ID}}"
                     "{{range $i, $x := .form.Names}}{{$i}}{{end}}"
                     "[{{index $m \"go\"}} {{index $m \"php\"}} {{len $m}} {{index $n 1}}]",
                     data),
            "7701[true false 2 b]");
}

TEST(Template, TimeExposesItsDate) {
  Engine engine;
  engine.AddFunc("now",
                 [](std::span<const Value>) -> Result<Value> { return Value(std::chrono::system_clock::now()); });
  // Covers both ways to reach a field of a call's result: the call in parentheses with the field
  // after it, and with, which makes the result the dot.
  ASSERT_FALSE(engine.Parse("t", "{{(now).Year}}-{{with now}}{{.Month}}-{{.Day}}{{end}}"));
  std::time_t seconds = std::time(nullptr);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 stand for 2024 and 3. The numbers are
  // not padded, and the wanted date is in the local time zone.
  EXPECT_EQ(engine.Render("t", Map{}).value(), std::to_string(local.tm_year + 1900) + "-" +
                                                   std::to_string(local.tm_mon + 1) + "-" +
                                                   std::to_string(local.tm_mday));
}

TEST(Template, SyntaxErrorsNameFileAndLine) {
  struct Case {
    std::string_view source;
    std::string_view want;
  };
  const Case cases[] = {
      {"line one\n{{.x", "template: t:2: unclosed action"},
      {"\n\n{{.x}\n{{end}}", "template: t:3: unexpected \"}\" in action"},
      {"a\n{{nosuch .x}}", "template: t:2: function \"nosuch\" not defined"},
      {"{{if .x}}\nno end", "template: t:1: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{$undefined}}", "undefined variable \"$undefined\""},
      {"{{\"unterminated}}", "unterminated quoted string"},
      {"{{.x | .y}}", "only a function can take a piped value"},
      {"{{if .a}}{{define \"x\"}}{{end}}{{end}}", "unexpected {{define}}"},
      {"{{/* open", "unclosed comment"},
  };
  for (const Case& c : cases) EXPECT_THAT(ParseError(c.source), HasSubstr(c.want)) << c.source;
}

TEST(Template, RuntimeErrorsNameFileAndLine) {
  Value data = Map{{"n", 3}, {"name", "x"}, {"list", Articles(2)}};
  struct Case {
    std::string_view source;
    std::string_view want;
  };
  // These sources parse; what fails depends on the data or on templates looked up while rendering.
  // The list has two entries, so index 5 is an error, whereas a key absent from a map just gives
  // nothing. The template that calls itself has to end in an error from the depth limit instead of
  // using up the stack. The last case renders without a layout, so embed has nothing to write.
  const Case cases[] = {
      {"\n{{lt .n .name}}", "template: t:2: error calling lt: incompatible types for comparison: integer and text"},
      {"{{index .list 5}}", "template: t:1: error calling index: index out of range: 5"},
      {"\n\n{{template \"missing\" .}}", "template: t:3: no such template \"missing\""},
      {"{{define \"r\"}}{{template \"r\" .}}{{end}}\n{{template \"r\" .}}", "exceeded the maximum template call depth"},
      {"{{.n.field}}", "template: t:1: can't evaluate field field in a integer value"},
      {"{{.list}}", "template: t:1: a list value cannot be printed"},
      {"{{range .n}}{{end}}", "range can't iterate over a integer value"},
      {"{{embed}}", "template: t:1: error calling embed: layout called unexpectedly."},
  };
  for (const Case& c : cases) EXPECT_THAT(RenderError(c.source, data), HasSubstr(c.want)) << c.source;
}

TEST(Template, FunctionsReceiveArgumentsAndPipedValueLast) {
  Engine engine;
  // Joins its arguments in the order received, each followed by a comma, so the output shows at
  // which position a piped value arrived. It is added before Parse, which rejects names it does
  // not know.
  engine.AddFunc("join", [](std::span<const Value> args) -> Result<Value> {
    std::string out;
    for (const Value& a : args) out += std::string(a.AsText().value_or("?")) + ",";
    return Value(out);
  });
  engine.AddFunc("fail", [](std::span<const Value>) -> Result<Value> { return Fail(Error("broken")); });
  // The inner join gives "b,". The outer one receives "a", "b," and then the piped "c", which
  // makes "a,b,,c,".
  ASSERT_FALSE(engine.Parse("t", "{{\"c\" | join \"a\" (join \"b\")}}"));
  ASSERT_FALSE(engine.Parse("f", "x\n{{fail}}"));
  EXPECT_EQ(engine.Render("t", Map{}).value(), "a,b,,c,");
  EXPECT_EQ(engine.Render("f", Map{}).error().Text(), "template: f:2: error calling fail: broken");
}

std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }

// Calls whose arguments are values or calls in parentheses take the short
// way; one that does not fit must fail as any other call does.
TEST(Template, TypedFunctionsTakeNestedCallsAndTellWhyArgumentsDoNotFit) {
  Engine engine;
  // The text is the error given when an argument has the wrong type; a wrong number of arguments
  // has a message of its own, as the cases below show.
  engine.AddFunc("add", TypedFunction(&Add, "add takes two integers"));
  Value data = Map{{"n", 3}, {"name", "x"}, {"list", Articles(2)}};
  // With two articles and n at 3, the calls give 1+2=3, (3+1)+2=6, false for a length of 2, "+"
  // because the name is not empty, and 2+3=5 from the variables.
  ASSERT_FALSE(
      engine.Parse("ok",
                   "{{add 1 (len .list)}} {{add (add .n 1) 2}} {{not (len .list)}} {{if not .name}}-{{else}}+{{end}}"
                   " {{$a := 2}}{{$b := .n}}{{add $a $b}}"));
  EXPECT_EQ(engine.Render("ok", data).value(), "3 6 false + 5");
  struct Case {
    std::string_view source;
    std::string_view want;
  };
  // In the case of len .n the inner call fails, so the error must name len, not the add around it.
  const Case errors[] = {
      {"{{add 1 .name}}", "template: e:1: error calling add: add takes two integers"},
      {"{{add 1}}", "template: e:1: error calling add: wrong number of arguments: want 2, got 1"},
      {"{{$x := .name}}{{add $x $x}}", "template: e:1: error calling add: add takes two integers"},
      {"{{$x := 1}}\n{{add $x}}", "template: e:2: error calling add: wrong number of arguments: want 2, got 1"},
      {"\n{{add 1 (len .n)}}", "template: e:2: error calling len: len of a integer value"},
      {"{{not}}", "template: e:1: error calling not: wrong number of arguments: want 1, got 0"},
  };
  for (const Case& c : errors) {
    // Each source is parsed under the same name and takes the place of the one before.
    ASSERT_FALSE(engine.Parse("e", c.source)) << c.source;
    EXPECT_EQ(engine.Render("e", data).error().Text(), c.want) << c.source;
  }
}

TEST(Layout, EmbedsTheViewWithTheSameData) {
  Engine engine;
  ASSERT_FALSE(engine.Parse("_layout", "<main>{{embed}}</main><footer>{{.site}}</footer>"));
  ASSERT_FALSE(engine.Parse("index", "<h1>{{.title}}</h1>"));
  Value data = Map{{"title", "<Hi>"}, {"site", "Blog"}};
  // The view's title is escaped once, by its own action, and embed must not escape the finished
  // view again, or its tags would appear as text.
  EXPECT_EQ(engine.Render("index", data, "_layout").value(), "<main><h1>&lt;Hi&gt;</h1></main><footer>Blog</footer>");
  EXPECT_EQ(engine.Render("index", data).value(), "<h1>&lt;Hi&gt;</h1>");
}

TEST(Layout, MissingViewOrLayoutAndFailuresReturnNoPage) {
  Engine engine;
  ASSERT_FALSE(engine.Parse("_layout", "<main>{{embed}}</main>"));
  ASSERT_FALSE(engine.Parse("broken", "before {{index .list 3}} after"));
  ASSERT_FALSE(engine.Parse("selfembed", "{{embed}}"));
  EXPECT_EQ(engine.Render("nope", Map{}, "_layout").error().Text(), "render: template nope does not exist");
  // The view exists here, so the error has to name the layout.
  EXPECT_EQ(engine.Render("broken", Map{}, "nolayout").error().Text(), "render: layout nolayout does not exist");
  // The index fails on the empty list after "<main>" and "before " have come up for output; the
  // result must hold the error and none of that text.
  Result<std::string> failed = engine.Render("broken", Map{{"list", List{}}}, "_layout");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), HasSubstr("template: broken:1: error calling index"));
  // Here embed stands in the view, not in the layout. It has to be refused, as the view would
  // otherwise be embedding itself.
  EXPECT_THAT(engine.Render("selfembed", Map{}, "_layout").error().Text(), HasSubstr("layout called unexpectedly."));
}

TEST(Layout, ConcurrentRendersGiveIdenticalPages) {
  Engine engine;
  ASSERT_FALSE(engine.Parse("_layout", "<title>{{.title}}</title>{{embed}}"));
  ASSERT_FALSE(engine.Parse("index", "{{range .articles}}<a href=\"/article/{{.ID}}\">{{.Title}}</a>{{end}}"));
  Value data = Map{{"title", "T"}, {"articles", Articles(20)}};
  // Rendered before any thread starts, so it is the reference that the 8 times 500 concurrent
  // pages are compared with.
  const std::string expected = engine.Render("index", data, "_layout").value();
  // Each thread counts in its own element, so the counts need no lock.
  std::vector<int> mismatches(8);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads run; what is captured by
    // reference outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        Result<std::string> page = engine.Render("index", data, "_layout");
        if (!page || *page != expected) ++mismatches[static_cast<std::size_t>(t)];
      }
    });
  }
  // Joining comes before the counts are read, and a std::thread still joinable when destroyed
  // would end the program.
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
}

TEST(Namespace, FilesShareDefinitionsAndBlankDefinitionsKeepExistingOnes) {
  Engine engine;
  // The block both defines "title" and writes it in place, so "Default" shows only until another
  // template defines the name.
  ASSERT_FALSE(engine.Parse("_layout", "<title>{{block \"title\" .}}Default{{end}}</title>{{embed}}"));
  ASSERT_FALSE(engine.Parse("article", "{{define \"title\"}}Article{{end}}body"));
  // This definition of "article" is blank, so the body parsed before it must stay.
  ASSERT_FALSE(engine.Parse("defs", "\n{{define \"article\"}}{{end}}\n"));
  EXPECT_EQ(engine.Render("article", Map{}, "_layout").value(), "<title>Article</title>body");
  // The definition of "title" is complete when the unknown function makes the parse fail. It must
  // be dropped with the rest: the page still says "Article", and "bad" does not exist.
  Error failed = engine.Parse("bad", "{{define \"title\"}}Lost{{end}}{{nosuch}}");
  EXPECT_TRUE(failed);
  EXPECT_EQ(engine.Render("article", Map{}, "_layout").value(), "<title>Article</title>body");
  EXPECT_FALSE(engine.Has("bad"));
}

}  // namespace
}  // namespace platform::view
