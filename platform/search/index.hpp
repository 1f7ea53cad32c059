#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/search/text.hpp"

namespace platform::search {

// One searchable part of a document. A match in a field of higher weight
// ranks above any number of matches in lower ones; snippets are cut from the
// fields marked for them.
struct Field {
  std::string text;
  int weight = 1;
  bool snippet = false;
};

// A document is known by its place in the list the index was built from.
struct Document {
  std::vector<Field> fields;
};

// A piece of a snippet; marked pieces are the words that matched.
struct Segment {
  std::string text;
  bool marked = false;

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct Hit {
  std::size_t document = 0;
  std::vector<Segment> snippet;
};

struct Found {
  std::size_t total = 0;  // every matching document
  std::vector<Hit> hits;  // the requested stretch of them, best first
};

// What a query asks for: loose words and "quoted phrases", each a unit of
// one or more terms in order.
struct Query {
  std::vector<std::vector<std::string>> units;

  friend bool operator==(const Query&, const Query&) = default;
};

// Splits a clean query into its units; quotes are "..." or «...».
Query ParseQuery(std::string_view cleanQuery);

// An inverted index over a fixed list of documents; read-only once built, so
// any number of threads may search it at once.
class Index {
 public:
  static Index Build(std::vector<Document> documents);

  // Documents matching at least one unit, ranked by the number of units they
  // match, then by the weights of the fields where each unit matched best,
  // then by how often they match, then by their place in the list.
  Found Search(const Query& query, std::size_t offset, std::size_t limit) const;

  std::size_t DocumentCount() const { return documents_.size(); }
  // About how much memory the index holds, texts included.
  std::size_t MemoryBytes() const;

 private:
  struct Posting {
    std::uint32_t document = 0;
    std::uint32_t position = 0;  // word number within the field
    std::uint32_t begin = 0;     // the word's first byte in the field's text
    std::uint16_t length = 0;    // the word's bytes
    std::uint16_t field = 0;
  };
  // A term's matches in one document, summed up for ranking loose words
  // without walking their every posting.
  struct InOneDocument {
    std::uint32_t document = 0;
    std::uint32_t count = 0;
    std::uint32_t bestWeight = 0;
  };
  struct Term {
    std::vector<Posting> postings;
    std::vector<InOneDocument> documents;
  };
  // The posting lists of one unit's terms, in the unit's order.
  using Lists = std::vector<const std::vector<Posting>*>;
  struct Mark {
    std::uint32_t field = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  struct Score {
    std::uint32_t units = 0;
    std::uint32_t weights = 0;
    std::uint32_t occurrences = 0;
  };

  // Empty when a term of the unit occurs nowhere.
  Lists ListsOf(const std::vector<std::string>& terms) const;
  // Each list's postings in one document.
  using InDocument = std::vector<std::span<const Posting>>;
  InDocument PostingsIn(std::uint32_t document, const Lists& lists) const;
  // Where the unit stands in the document when its first word is first, if it does.
  static std::optional<Mark> UnitAt(const InDocument& postings, const Posting& first);
  void ScoreUnit(const std::vector<std::string>& unit, std::vector<Score>& scores,
                 std::vector<std::uint32_t>& touched) const;
  std::vector<Mark> MarksIn(std::uint32_t document, const Query& query) const;
  std::vector<Segment> Snippet(std::uint32_t document, std::vector<Mark> marks) const;

  std::vector<Document> documents_;
  std::unordered_map<std::string, Term> terms_;
};

}  // namespace platform::search
