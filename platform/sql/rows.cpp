/*
 * Turns the text cells of a result row into C++ values and defines the errors shared by the SQL
 * code. Row::ScanInto pairs cells with destinations by position, and std::visit picks the
 * ConvertInto overload from the destination's type. An overload returns an empty cause on success;
 * any other text is wrapped with the column's index and name.
 */
#include "platform/sql/rows.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/sql/errors.hpp"

namespace platform::sql {

const Error ErrNoRows{"sql: no rows in result set"};
const Error ErrCanceled{"context canceled"};
const Error ErrTxDone{"sql: transaction has already been committed or rolled back"};

namespace {

// The cause of a failed conversion, or an empty string when it worked.
using Cause = std::string;

Cause ConvertInto(const Cell& cell, std::int64_t* out) {
  if (!cell) return "converting NULL to int64 is unsupported";
  const std::string& text = *cell;
  std::int64_t value = 0;
  // Parsing stops at the first character that does not fit, so "12a" yields 12 with end short of
  // the text; the check on end below rejects it.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return fmt::format("converting \"{}\" to int64: value out of range", text);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    return fmt::format("converting \"{}\" to int64: invalid syntax", text);
  }
  *out = value;
  return {};
}

Cause ConvertInto(const Cell& cell, std::string* out) {
  if (!cell) return "converting NULL to string is unsupported";
  *out = *cell;
  return {};
}

// The one overload that accepts NULL, so nullable columns need this destination.
Cause ConvertInto(const Cell& cell, NullString* out) {
  *out = cell ? NullString{*cell, true} : NullString{};
  return {};
}

Cause ConvertInto(const Cell& cell, bool* out) {
  if (!cell) return "sql/driver: couldn't convert NULL into type bool";
  if (*cell == "1" || *cell == "0") {
    *out = *cell == "1";
    return {};
  }
  return fmt::format("sql/driver: couldn't convert {} into type bool", *cell);
}

std::string Quote(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

Error Row::ScanInto(std::span<const Dest> dest) const {
  if (dest.size() != cells_.size()) {
    return Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", cells_.size(), dest.size()));
  }
  // Stops at the first failure; destinations before it have already been written.
  for (std::size_t i = 0; i < dest.size(); ++i) {
    const Cause cause = std::visit([&](auto* out) { return ConvertInto(cells_[i], out); }, dest[i]);
    if (!cause.empty()) {
      return Error(fmt::format("sql: Scan error on column index {}, name {}: {}", i, Quote(columns_[i]), cause));
    }
  }
  return {};
}

Result<Row> Rows::First() const {
  // An empty result becomes ErrNoRows, so begin() is dereferenced only when a row exists.
  if (rows_.empty()) return Fail(ErrNoRows);
  return *begin();
}

}  // namespace platform::sql
