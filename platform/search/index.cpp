/*
 * Builds an in-memory word index over weighted document fields and answers queries with ranked
 * hits and marked snippets. Build cleans and stores the texts and records where their words stand;
 * a term's postings lie in order of document, field and position, and the binary searches depend
 * on that. ParseQuery splits a query into units, each a single word or a quoted phrase. Search
 * scores documents unit by unit, sorts only as far as the requested page needs, and finds marks
 * and cuts snippets for the hits of that page alone.
 */
#include "platform/search/index.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace platform::search {

namespace {

// A snippet is about this many bytes (some 150 Cyrillic letters), and begins
// this far before the best match, so that it shows the words around it.
constexpr std::size_t kSnippetBytes = 300;
// Leaves 300 - 80 = 220 bytes from the start of the best match onwards.
constexpr std::size_t kLeadBytes = 80;
// Not counted in kSnippetBytes; it stands only at an end where text was left out.
constexpr std::string_view kEllipsis = "…";

// Quote marks open and close a phrase: "..." toggles, «...» pairs.
enum class Quote { None, Toggle, Open, Close };

// The guillemets take two bytes in UTF-8, the plain quote one; ParseQuery steps over them
// accordingly. At the last byte substr yields a single byte, which matches neither guillemet.
Quote QuoteAt(std::string_view text, std::size_t i) {
  if (text[i] == '"') return Quote::Toggle;
  if (text.substr(i, 2) == "«") return Quote::Open;
  if (text.substr(i, 2) == "»") return Quote::Close;
  return Quote::None;
}

// A phrase becomes one unit of all its terms, other text one unit per term. Equal units are kept
// once, so a repeated word does not score twice, and a quoted single word equals the same word
// unquoted.
void AddUnits(std::string_view part, bool phrase, Query& query) {
  std::vector<std::string> terms;
  for (Word& word : Analyze(part)) terms.push_back(std::move(word.term));
  auto add = [&](std::vector<std::string> unit) {
    if (std::ranges::find(query.units, unit) == query.units.end()) query.units.push_back(std::move(unit));
  };
  if (phrase && !terms.empty()) {
    add(std::move(terms));
    return;
  }
  for (std::string& term : terms) add({std::move(term)});
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Cuts the query at its quote marks. For a "b c" d the parts are a, the phrase b c, and d. A
// phrase left open runs to the end of the query.
Query ParseQuery(std::string_view cleanQuery) {
  Query query;
  bool inPhrase = false;
  std::size_t partBegin = 0;
  for (std::size_t i = 0; i < cleanQuery.size(); ++i) {
    const Quote quote = QuoteAt(cleanQuery, i);
    if (quote == Quote::None) continue;
    AddUnits(cleanQuery.substr(partBegin, i - partBegin), inPhrase, query);
    // This comes after AddUnits, because the part before the mark still belongs to the old state.
    inPhrase = quote == Quote::Toggle ? !inPhrase : quote == Quote::Open;
    partBegin = i + (quote == Quote::Toggle ? 1 : 2);
    // The loop's ++i then lands on partBegin, past both bytes of a guillemet.
    i = partBegin - 1;
  }
  AddUnits(cleanQuery.substr(partBegin), inPhrase, query);
  return query;
}

Index Index::Build(std::vector<Document> documents) {
  Index index;
  index.documents_ = std::move(documents);
  for (std::uint32_t d = 0; d < index.documents_.size(); ++d) {
    auto& fields = index.documents_[d].fields;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Posting offsets point into the stored text, so it must have its final form before Analyze
      // runs.
      fields[f].text = CleanText(fields[f].text);
      if (fields[f].text.ends_with(' ')) fields[f].text.pop_back();
      std::uint32_t position = 0;
      for (Word& word : Analyze(fields[f].text)) {
        const std::uint32_t length = word.end - word.begin;
        if (length > std::numeric_limits<std::uint16_t>::max()) continue;  // no reader types such a word
        // A skipped word does not use up a position, so its neighbours count as adjacent in a
        // phrase. Appending in loop order is what keeps each list sorted by document, field and
        // position.
        index.terms_[std::move(word.term)].postings.push_back(
            Posting{d, position++, word.begin, static_cast<std::uint16_t>(length), static_cast<std::uint16_t>(f)});
      }
    }
  }
  for (auto& [text, term] : index.terms_) {
    term.postings.shrink_to_fit();
    for (const Posting& p : term.postings) {
      const auto weight = static_cast<std::uint32_t>(index.documents_[p.document].fields[p.field].weight);
      // Postings of one document lie together, so comparing with the last entry is enough to get
      // one entry per document. A term once in a field of weight 5 and twice in one of weight 1
      // ends with count 3 and bestWeight 5.
      if (term.documents.empty() || term.documents.back().document != p.document) {
        term.documents.push_back(InOneDocument{p.document, 0, 0});
      }
      ++term.documents.back().count;
      term.documents.back().bestWeight = std::max(term.documents.back().bestWeight, weight);
    }
    term.documents.shrink_to_fit();
  }
  return index;
}

// One unknown term empties the whole result, since a phrase lacking a word can match nowhere;
// callers take empty as no match. The pointers refer into terms_.
Index::Lists Index::ListsOf(const std::vector<std::string>& terms) const {
  Lists lists;
  for (const std::string& term : terms) {
    const auto found = terms_.find(term);
    if (found == terms_.end()) return {};
    lists.push_back(&found->second.postings);
  }
  return lists;
}

// Gives one range per term, in the unit's order, found by binary search; a range is empty where
// the document lacks that term.
Index::InDocument Index::PostingsIn(std::uint32_t document, const Lists& lists) const {
  InDocument postings;
  for (const auto* list : lists) {
    const auto [from, to] = std::ranges::equal_range(*list, document, {}, &Posting::document);
    postings.emplace_back(from, to);
  }
  return postings;
}

// Checks whether the unit begins at first: word i must stand in the same field at first.position +
// i, so after position 4 come 5 and 6. The mark runs from the first word's start to the last one's
// end; a single word is its own mark.
std::optional<Index::Mark> Index::UnitAt(const InDocument& postings, const Posting& first) {
  const auto place = [](const Posting& p) { return std::pair(p.field, p.position); };
  std::uint32_t end = first.begin + first.length;
  for (std::uint32_t i = 1; i < postings.size(); ++i) {
    const auto wanted = std::pair(first.field, first.position + i);
    const auto found = std::ranges::lower_bound(postings[i], wanted, {}, place);
    if (found == postings[i].end() || place(*found) != wanted) return std::nullopt;
    end = found->begin + found->length;
  }
  return Mark{first.field, first.begin, end};
}

void Index::ScoreUnit(const std::vector<std::string>& unit, std::vector<Score>& scores,
                      std::vector<std::uint32_t>& touched) const {
  const auto add = [&](std::uint32_t document, std::uint32_t bestWeight, std::uint32_t count) {
    Score& score = scores[document];
    // units is still 0 only at a document's first matching unit, so touched lists each document
    // once, even across the calls for one query.
    if (score.units == 0) touched.push_back(document);
    ++score.units;
    score.weights += bestWeight;
    score.occurrences += count;
  };
  // Single words use the totals made in Build and need no walk over the postings.
  if (unit.size() == 1) {
    const auto found = terms_.find(unit.front());
    if (found == terms_.end()) return;
    for (const InOneDocument& in : found->second.documents) add(in.document, in.bestWeight, in.count);
    return;
  }
  const Lists lists = ListsOf(unit);
  if (lists.empty()) return;
  const auto& firsts = *lists.front();
  for (auto run = firsts.begin(); run != firsts.end();) {
    const std::uint32_t document = run->document;
    const auto& fields = documents_[document].fields;
    const InDocument postings = PostingsIn(document, lists);
    int best = 0;
    std::uint32_t count = 0;
    // Moves run past all postings of this document, which is also what advances the outer loop.
    for (; run != firsts.end() && run->document == document; ++run) {
      if (!UnitAt(postings, *run)) continue;
      best = std::max(best, fields[run->field].weight);
      ++count;
    }
    if (count > 0) add(document, static_cast<std::uint32_t>(best), count);
  }
}

std::vector<Index::Mark> Index::MarksIn(std::uint32_t document, const Query& query) const {
  std::vector<Mark> marks;
  for (const auto& unit : query.units) {
    const Lists lists = ListsOf(unit);
    if (lists.empty()) continue;
    const InDocument postings = PostingsIn(document, lists);
    for (const Posting& first : postings.front()) {
      if (const auto mark = UnitAt(postings, first)) marks.push_back(*mark);
    }
  }
  return marks;
}

Found Index::Search(const Query& query, std::size_t offset, std::size_t limit) const {
  std::vector<Score> scores(documents_.size());
  std::vector<std::uint32_t> ranked;
  for (const auto& unit : query.units) ScoreUnit(unit, scores, ranked);

  const auto rank = [&](std::uint32_t document) {
    const Score& s = scores[document];
    // Ascending order on negated values puts more matched units first, then higher weights, then
    // more occurrences; the document number settles ties the same way each time. The casts come
    // before the minus because an unsigned value would wrap.
    return std::tuple(-static_cast<std::int64_t>(s.units), -static_cast<std::int64_t>(s.weights),
                      -static_cast<std::int64_t>(s.occurrences), document);
  };
  // Limiting limit first keeps a huge one from overflowing the sum. With 25 matches, offset 20 and
  // limit 10 this gives 25, so hits 20 to 24 follow; an offset past the end gives no hits but
  // still the total.
  const std::size_t wanted = std::min(ranked.size(), offset + std::min(limit, ranked.size()));
  std::ranges::partial_sort(ranked, ranked.begin() + static_cast<std::ptrdiff_t>(wanted), {}, rank);

  Found found{.total = ranked.size(), .hits = {}};
  for (std::size_t i = offset; i < wanted; ++i) {
    found.hits.push_back(Hit{ranked[i], Snippet(ranked[i], MarksIn(ranked[i], query))});
  }
  return found;
}

std::vector<Segment> Index::Snippet(std::uint32_t document, std::vector<Mark> marks) const {
  const auto& fields = documents_[document].fields;
  // The snippet field with the most matches, else the first one with text.
  std::optional<std::uint32_t> chosen;
  std::size_t most = 0;
  for (std::uint32_t f = 0; f < fields.size(); ++f) {
    if (!fields[f].snippet || fields[f].text.empty()) continue;
    const auto count = static_cast<std::size_t>(std::ranges::count(marks, f, &Mark::field));
    // Only a strictly larger count replaces the choice, so ties go to the earlier field.
    if (!chosen || count > most) {
      chosen = f;
      most = count;
    }
  }
  if (!chosen) return {};
  const std::string& text = fields[*chosen].text;
  std::erase_if(marks, [&](const Mark& m) { return m.field != *chosen; });
  std::ranges::sort(marks, {}, &Mark::begin);
  // Overlapping marks (a word in two phrases) keep the first.
  std::vector<Mark> apart;
  for (const Mark& m : marks) {
    if (apart.empty() || m.begin >= apart.back().end) apart.push_back(m);
  }

  // The mark that begins the window holding the most marks.
  std::size_t anchor = 0;
  std::size_t bestCount = 0;
  for (std::size_t i = 0, j = 0; i < apart.size(); ++i) {
    // The marks are sorted by begin, so j never has to move back. With marks at 10, 500, 600 and
    // 700, the window from 10 holds one and the window from 500, reaching to 720, holds three: 500
    // becomes the anchor.
    j = std::max(j, i);
    while (j < apart.size() && apart[j].begin < apart[i].begin + kSnippetBytes - kLeadBytes) ++j;
    if (j - i > bestCount) {
      bestCount = j - i;
      anchor = i;
    }
  }
  // Without marks the snippet starts at the beginning of the text.
  const std::size_t anchorBegin = apart.empty() ? 0 : apart[anchor].begin;
  const std::size_t anchorEnd = apart.empty() ? 0 : apart[anchor].end;

  std::size_t begin = anchorBegin > kLeadBytes ? anchorBegin - kLeadBytes : 0;
  if (begin > 0) {
    // 80 bytes back may fall inside a word or a character, so the start moves behind the next
    // space, or to the match itself if no space comes before it.
    const std::size_t space = text.find(' ', begin);
    begin = space < anchorBegin ? space + 1 : anchorBegin;
  }
  std::size_t end = std::min(text.size(), begin + kSnippetBytes);
  if (end < text.size()) {
    const std::size_t space = text.rfind(' ', end);
    // Ends at a space if one lies behind the anchor, otherwise at least at a whole character.
    if (space != std::string::npos && space > anchorEnd) end = space;
    while (end > anchorEnd && IsContinuationByte(text[end])) --end;
    // An anchor longer than the window is still shown in full.
    end = std::max(end, anchorEnd);
  }
  for (const Mark& m : apart) {
    // A phrase may contain the very space chosen as the cut; the snippet then grows to the
    // phrase's end.
    if (m.begin < end && m.end > end) end = m.end;
  }

  std::vector<Segment> snippet;
  std::string plain(begin > 0 ? kEllipsis : "");
  std::size_t at = begin;
  for (const Mark& m : apart) {
    // A mark that begins before the window is not highlighted; what the window shows of it is
    // plain text.
    if (m.begin < begin || m.begin >= end) continue;
    plain.append(text, at, m.begin - at);
    if (!plain.empty()) snippet.push_back(Segment{std::move(plain), false});
    snippet.push_back(Segment{text.substr(m.begin, m.end - m.begin), true});
    // A moved-from string has unspecified content, so it is emptied before reuse.
    plain.clear();
    at = m.end;
  }
  plain.append(text, at, end - at);
  if (end < text.size()) plain += kEllipsis;
  if (!plain.empty()) snippet.push_back(Segment{std::move(plain), false});
  return snippet;
}

// An estimate that counts capacities, since reserved space is held too, and leaves out the
// allocator's own overhead.
std::size_t Index::MemoryBytes() const {
  std::size_t bytes = sizeof(Index) + documents_.capacity() * sizeof(Document);
  for (const Document& document : documents_) {
    bytes += document.fields.capacity() * sizeof(Field);
    for (const Field& field : document.fields) bytes += field.text.capacity();
  }
  bytes += terms_.bucket_count() * sizeof(void*);
  for (const auto& [text, term] : terms_) {
    // A node holds the pair and the next pointer; a long text sits outside it.
    bytes += sizeof(void*) + sizeof(std::pair<const std::string, Term>) + (text.capacity() > 15 ? text.capacity() : 0) +
             term.postings.capacity() * sizeof(Posting) + term.documents.capacity() * sizeof(InOneDocument);
  }
  return bytes;
}

}  // namespace platform::search
