/*
 * Checks the text functions first and then the index built on them, comparing each output with a
 * value written out in the test. Small helpers reduce results to terms, document numbers or
 * bracketed strings, so that an expectation reads as one line. The tests share no state: those
 * that search build their own index from Article documents. Raw input goes through CleanText
 * before it reaches Analyze or ParseQuery, and only literals that are already clean skip that
 * step.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/search/index.hpp"
#include "platform/search/text.hpp"

namespace platform::search {
namespace {

std::vector<std::string> Terms(std::string_view text) {
  std::vector<std::string> terms;
  // The returned vector lives as long as the loop and each Word owns its term, so the terms can be
  // moved out whatever becomes of the cleaned string.
  for (Word& word : Analyze(CleanText(text))) terms.push_back(std::move(word.term));
  return terms;
}

TEST(CleanText, AnyBytesBecomeValidText) {
  // Some literals are split after a hex escape because a following "a" or "b" would be read as one
  // more hex digit. The text with a NUL passes its length, as the NUL would otherwise end it.
  const struct {
    std::string in, out;
  } cases[] = {
      {"горутины", "горутины"},
      {"a\x01"
       "b\tc\r\nd\x7f",
       "a b c d "},
      {"  a   b ", "a b "},
      {"\xff"
       "a\xc3",
       "\xef\xbf\xbd"
       "a\xef\xbf\xbd"},
      {"\xd0", "\xef\xbf\xbd"},                                  // a Cyrillic letter cut in half
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
      {std::string("a\0b", 3), "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanText(c.in), c.out) << c.in;
}

TEST(StripMarkup, KeepsTheTextOnly) {
  // A script element leaves one space in all: its opening tag gives it, and its closing tag is
  // skipped with the contents. "scripts" is a different name, so its text stays and both its tags
  // give a space.
  const struct {
    std::string in, out;
  } cases[] = {
      {"<p>Горутины</p>", " Горутины "},
      {"a<br>b", "a b"},
      {"вызов <code>f()</code>. <B>Жирный</b><a href=x>ссылка</a>", "вызов f(). Жирныйссылка"},
      {"<p>абзац</p><pre>код</pre>", " абзац  код "},
      {"<script>var x = '<p>';</script>после", " после"},
      {"<STYLE type=x>p{}</Style>текст", " текст"},
      {"<scripts>остаётся</scripts>", " остаётся "},
      {"&lt;b&gt; &amp; &quot;&#39;&#x41;&nbsp;&laquo;", "<b> & \"'A \u00ab"},
      {"&unknown; &#xZZ; &#0; &", "&unknown; &#xZZ; \ufffd &"},
      {"текст <a href='x", "текст "},
  };
  for (const auto& c : cases) EXPECT_EQ(StripMarkup(c.in), c.out) << c.in;
}

TEST(Analyze, WordFormsShareTheirTerm) {
  const std::vector<std::vector<std::string>> families = {
      {"горутины", "горутин", "горутинами", "горутину", "Горутина"},
      // Not "канал": the Russian stemmer takes its "ал" for a verb's ending.
      {"каналы", "каналами", "каналов", "каналу"},
      {"ёлка", "елка", "ЁЛКИ"},
      {"goroutines", "goroutine", "Goroutine"},
      {"running", "runs", "run"},
      {"connection", "connections", "connected", "CONNECTING"},
  };
  for (const auto& family : families) {
    const auto first = Terms(family.front());
    // Without this check a family whose words gave no terms at all would pass, since empty lists
    // are equal.
    ASSERT_EQ(first.size(), 1u) << family.front();
    for (const auto& form : family) EXPECT_EQ(Terms(form), first) << form << " vs " << family.front();
  }
}

TEST(Analyze, SplitsAtWordBoundariesWithByteSpans) {
  const std::string text = CleanText("Go: каналы, 2024 — «ok»!");
  const auto words = Analyze(text);
  ASSERT_EQ(words.size(), 4u);
  const std::vector<std::string> shown = {"Go", "каналы", "2024", "ok"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Spans count bytes of the cleaned text, not letters: "каналы" runs from 4 to 16, two bytes a
    // letter. They cut out the word as written, while its term is folded and stemmed.
    EXPECT_EQ(text.substr(words[i].begin, words[i].end - words[i].begin), shown[i]);
  }
  EXPECT_TRUE(Analyze("").empty());
  EXPECT_TRUE(Analyze(" — !? ").empty());
}

TEST(ParseQuery, LooseWordsAndPhrases) {
  using Units = std::vector<std::vector<std::string>>;
  // Forms of one word share a term and so give one unit, quotes around no words give none, and an
  // unclosed quote runs to the end of the query.
  const struct {
    std::string in;
    Units units;
  } cases[] = {
      {"горутины каналы", {{"горутин"}, {"канал"}}},
      {"\"горутины и каналы\"", {{"горутин", "и", "канал"}}},
      {"go «горутины каналы» sql", {{"go"}, {"горутин", "канал"}, {"sql"}}},
      {"\"незакрытая фраза", {{"незакрыт", "фраз"}}},
      {"каналы Каналы каналов", {{"канал"}}},
      {"\"\" « » !!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(CleanText(c.in)).units, c.units) << c.in;
}

// Title weighs 10, tags 5, preview 2 and body 1, as the blog uses it.
Document Article(std::string title, std::string body, std::string tags = "") {
  // Title and tags count for ranking but are not marked for snippets. With the preview empty, the
  // body is the only text a snippet can show.
  return Document{
      {{std::move(title), 10, false}, {std::move(tags), 5, false}, {"", 2, true}, {std::move(body), 1, true}}};
}

std::vector<std::size_t> Ranked(const Index& index, std::string_view query) {
  std::vector<std::size_t> order;
  for (const Hit& hit : index.Search(ParseQuery(CleanText(query)), 0, 100).hits) order.push_back(hit.document);
  return order;
}

TEST(IndexSearch, RanksTitleAboveBodyAndAllWordsAboveSome) {
  const Index index = Index::Build({
      Article("Про базы данных", "Горутины упомянуты в тексте."),                // 0: body only
      Article("Горутины в Go", "Текст без того слова."),                         // 1: title
      Article("Каналы", "Горутины и каналы вместе, горутину видно."),            // 2: both words
      Article("Черновик", "Ничего общего."),                                     // 3: none
      Article("Планировщик", "Ещё горутины, горутинами, горутин.", "горутины"),  // 4: tag and body
  });
  // For "горутины" the best fields weigh 10, 5, 1 and 1 in documents 1, 4, 2 and 0, and document 2
  // precedes 0 with two occurrences against one. With "каналы" added, document 2 leads because it
  // matches two units, although document 1 has its word in the title.
  const struct {
    std::string query;
    std::vector<std::size_t> order;
  } cases[] = {
      {"горутины", {1, 4, 2, 0}},
      {"горутины каналы", {2, 1, 4, 0}},
      {"\"горутины и каналы\"", {2}},
      {"\"каналы и горутины\"", {}},
      {"базы", {0}},
      {"нетакогослова", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ranked(index, c.query), c.order) << c.query;
}

TEST(IndexSearch, TotalAndPaging) {
  std::vector<Document> documents;
  documents.reserve(25);
  for (int i = 0; i < 25; ++i) documents.push_back(Article("Статья " + std::to_string(i), "общее слово"));
  const Index index = Index::Build(std::move(documents));
  const auto query = ParseQuery("слово");
  // All 25 documents score the same, so their place in the list decides: offset 10 starts at
  // document 10, offset 20 leaves five, and offset 30 lies past the end and gives no hits.
  const Found second = index.Search(query, 10, 10);
  EXPECT_EQ(second.total, 25u);
  ASSERT_EQ(second.hits.size(), 10u);
  EXPECT_EQ(second.hits.front().document, 10u);
  EXPECT_EQ(index.Search(query, 20, 10).hits.size(), 5u);
  EXPECT_TRUE(index.Search(query, 30, 10).hits.empty());
}

std::string Shown(const std::vector<Segment>& snippet) {
  std::string shown;
  for (const Segment& s : snippet) shown += s.marked ? "[" + s.text + "]" : s.text;
  return shown;
}

TEST(IndexSearch, SnippetMarksTheMatchesAroundTheBestPlace) {
  const std::string filler(400, 'x');
  // The index takes the body as plain text, so its tags show as written. A phrase is marked as one
  // piece, inner space included. The last query matches the title only, so the body appears
  // without marks.
  const struct {
    std::string body, query, shown;
  } cases[] = {
      {"<b>горутины</b> & \"каналы\"", "горутины", "<b>[горутины]</b> & \"каналы\""},
      {"Горутину запускают так", "\"горутину запускают\"", "[Горутину запускают] так"},
      {filler + " начало и горутины тут " + filler, "горутины", "…начало и [горутины] тут…"},
      {"без совпадений в теле", "черновик", "без совпадений в теле"},
  };
  for (const auto& c : cases) {
    const Index index = Index::Build({Article("Черновик", c.body)});
    const Found found = index.Search(ParseQuery(CleanText(c.query)), 0, 1);
    ASSERT_EQ(found.hits.size(), 1u) << c.query;
    std::string shown = Shown(found.hits[0].snippet);
    // Only the words next to the match matter for the long case.
    std::erase(shown, 'x');
    // No expected string holds a Latin x, so erasing it leaves the short cases compared in full.
    EXPECT_EQ(shown, c.shown) << c.query;
  }
}

TEST(IndexSearch, SnippetPiecesStayValidText) {
  std::string body;
  // Each "ж" takes two bytes, so every other byte offset in these runs falls inside a letter, and
  // the runs have no space to cut at.
  for (int i = 0; i < 300; ++i) body += "ж";
  body += " горутины ";
  for (int i = 0; i < 300; ++i) body += "ж";
  const Index index = Index::Build({Article("x", body)});
  const Found found = index.Search(ParseQuery("горутины"), 0, 1);
  ASSERT_EQ(found.hits.size(), 1u);
  for (const Segment& s : found.hits[0].snippet) EXPECT_EQ(s.text.find("\ufffd"), std::string::npos) << s.text;
}

}  // namespace
}  // namespace platform::search
