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

// The rows of one query. The whole result is read before the query returns,
// so moving through it needs no I/O and holds no connection.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  // Moves to the next row; false when none is left or the rows are closed.
  bool Next();

  // Converts the current row's columns, in select order, into dest.
  template <class... T>
  Error Scan(T*... dest) {
    const Dest targets[] = {Dest{dest}...};
    return ScanInto(targets);
  }
  Error ScanInto(std::span<const Dest> dest);

  // The error that ended the rows early. A broken stream already fails the
  // query itself, because the result is read in full before it returns.
  Error Err() const { return {}; }

  // Drops the rows; later calls of Next return false.
  Error Close();

  const std::vector<std::string>& Columns() const { return columns_; }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
  std::size_t next_ = 0;
  const std::vector<Cell>* current_ = nullptr;
  bool closed_ = false;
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
