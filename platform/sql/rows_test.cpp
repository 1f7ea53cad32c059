/*
 * Checks that reading a query result converts cells into typed targets, reports misuse and bad
 * values as errors with exact texts, and hands out rows in order. The results are built in memory
 * from literal cells, so no server is needed. A Row is a view into its Rows, so the tests that
 * scan keep the Rows in a named variable meanwhile.
 */
#include "platform/sql/rows.hpp"

#include <gtest/gtest.h>

#include "platform/sql/errors.hpp"

namespace platform::sql {
namespace {

// Builds a one-row result with a column name per cell: two cells give "c0" and "c1". The names are
// made first because the cells are moved away afterwards.
Rows OneRow(std::vector<Cell> cells) {
  std::vector<std::string> columns;
  columns.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) columns.push_back("c" + std::to_string(i));
  return Rows(std::move(columns), {std::move(cells)});
}

TEST(RowsTest, ScanConvertsEveryKindOfTarget) {
  const Rows rows = OneRow({"42", "text", std::nullopt, "", "1", "0", "-9223372036854775808"});
  const auto row = rows.First();
  ASSERT_TRUE(row);
  std::int64_t number = 0, smallest = 0;
  std::string text;
  // The targets start with the opposite of what is expected, so a Scan that reports success
  // without writing them is caught.
  NullString null{"stale", true}, empty;
  bool yes = false, no = true;
  ASSERT_FALSE(row->Scan(&number, &text, &null, &empty, &yes, &no, &smallest));
  EXPECT_EQ(number, 42);
  EXPECT_EQ(text, "text");
  EXPECT_EQ(null, (NullString{"", false}));
  EXPECT_EQ(empty, (NullString{"", true}));
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);
  EXPECT_EQ(smallest, INT64_MIN);
  EXPECT_EQ(rows.size(), 1u);
}

TEST(RowsTest, ScanErrorsNameTheColumnAndTheCause) {
  struct Case {
    Cell cell;
    Dest (*target)();
    std::string cause;
  };
  // Static, because lambdas without captures, which the function pointer in Case requires, can
  // name no local variables of automatic storage.
  static std::int64_t number;
  static std::string text;
  static bool flag;
  const Case cases[] = {
      {std::nullopt, [] { return Dest{&text}; }, "converting NULL to string is unsupported"},
      {std::nullopt, [] { return Dest{&number}; }, "converting NULL to int64 is unsupported"},
      {"12x", [] { return Dest{&number}; }, "converting \"12x\" to int64: invalid syntax"},
      {"99999999999999999999", [] { return Dest{&number}; },
       "converting \"99999999999999999999\" to int64: value out of range"},
      {"2", [] { return Dest{&flag}; }, "sql/driver: couldn't convert 2 into type bool"},
      {"true", [] { return Dest{&flag}; }, "sql/driver: couldn't convert true into type bool"},
      {std::nullopt, [] { return Dest{&flag}; }, "sql/driver: couldn't convert NULL into type bool"},
  };
  for (const Case& c : cases) {
    // The first column converts without trouble, so the message must give index 1 and "title", the
    // place of the failing cell.
    const Rows rows({"id", "title"}, {{"1", c.cell}});
    ASSERT_TRUE(rows.First());
    std::int64_t id = 0;
    const Dest targets[] = {Dest{&id}, c.target()};
    EXPECT_EQ(rows.First()->ScanInto(targets).Text(), "sql: Scan error on column index 1, name \"title\": " + c.cause);
  }
}

TEST(RowsTest, MisuseIsAnErrorNotACrash) {
  const Rows rows = OneRow({"1"});
  std::int64_t a = 0, b = 0;
  ASSERT_TRUE(rows.First());
  EXPECT_EQ(rows.First()->Scan(&a, &b).Text(), "sql: expected 1 destination arguments in Scan, not 2");
  EXPECT_FALSE(Rows().First());
}

TEST(RowsTest, RangeForHandsOutEveryRowInOrderAndFirstTheFirstOrNoRows) {
  const Rows rows({"id", "title"}, {{"1", "one"}, {"2", std::nullopt}, {"3", "three"}});
  std::vector<std::pair<std::int64_t, NullString>> read;
  for (const Row& row : rows) {
    // The references from emplace_back are used up before the next round, when growth of the
    // vector could invalidate them.
    auto& [id, title] = read.emplace_back();
    EXPECT_FALSE(row.Scan(&id, &title));
  }
  EXPECT_EQ(read,
            (std::vector<std::pair<std::int64_t, NullString>>{{1, {"one", true}}, {2, {}}, {3, {"three", true}}}));
  EXPECT_EQ(rows.size(), 3u);
  std::int64_t id = 0;
  std::string title;
  ASSERT_TRUE(rows.First());
  ASSERT_FALSE(rows.First()->Scan(&id, &title));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(title, "one");

  // A result may be empty with or without column names; both must give ErrNoRows.
  for (const Rows& none : {Rows{}, Rows({"id"}, {})}) {
    EXPECT_EQ(none.begin(), none.end());
    EXPECT_EQ(none.size(), 0u);
    ASSERT_FALSE(none.First());
    EXPECT_TRUE(none.First().error().Is(ErrNoRows));
  }
}

TEST(RowsTest, NoRowsErrorIsKnownByIdentityNotText) {
  // A copy keeps the identity, while a new Error with the same text is a different one.
  const Error copy = ErrNoRows;
  EXPECT_TRUE(copy.Is(ErrNoRows));
  EXPECT_EQ(ErrNoRows.Text(), "sql: no rows in result set");
  EXPECT_FALSE(Error("sql: no rows in result set").Is(ErrNoRows));
}

}  // namespace
}  // namespace platform::sql
