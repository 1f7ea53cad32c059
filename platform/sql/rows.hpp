#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/sql/null_string.hpp"

namespace platform::sql {

// One column value as the server sent it, in text form; nullopt is NULL.
using Cell = std::optional<std::string>;

// Where Scan puts one column.
using Dest = std::variant<std::int64_t*, std::string*, NullString*, bool*>;

// One row of a result: its cells and the names of their columns, both owned
// by the Rows it came from.
class Row {
 public:
  Row(std::span<const std::string> columns, std::span<const Cell> cells) : columns_(columns), cells_(cells) {}

  // Converts the columns, in select order, into dest.
  template <class... T>
  Error Scan(T*... dest) const {
    const Dest targets[] = {Dest{dest}...};
    return ScanInto(targets);
  }
  Error ScanInto(std::span<const Dest> dest) const;

 private:
  std::span<const std::string> columns_;
  std::span<const Cell> cells_;
};

// The rows of one query. The whole result is read before the query returns,
// so going through it needs no I/O, holds no connection and cannot fail:
// for (const Row& row : rows) ...
class Rows {
 public:
  class Iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Row operator*() const { return Row(rows_->columns_, rows_->rows_[index_]); }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      const Iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    friend class Rows;
    Iterator(const Rows* rows, std::size_t index) : rows_(rows), index_(index) {}

    const Rows* rows_ = nullptr;
    std::size_t index_ = 0;
  };

  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, rows_.size()); }
  std::size_t size() const { return rows_.size(); }

  // The first row, or ErrNoRows when there is none.
  Result<Row> First() const;

  const std::vector<std::string>& Columns() const { return columns_; }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
};

// What a statement without a result set reports.
class ExecResult {
 public:
  ExecResult(std::int64_t lastInsertId = 0, std::int64_t rowsAffected = 0)
      : lastInsertId_(lastInsertId), rowsAffected_(rowsAffected) {}

  // The AUTO_INCREMENT value the statement generated, 0 if none.
  std::int64_t LastInsertId() const { return lastInsertId_; }
  std::int64_t RowsAffected() const { return rowsAffected_; }

 private:
  std::int64_t lastInsertId_;
  std::int64_t rowsAffected_;
};

}  // namespace platform::sql
