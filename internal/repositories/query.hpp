#pragma once

// The read and write steps that every repository operation shares.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/sql/pool.hpp"

namespace repositories {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Task;
using platform::sql::Executor;
using platform::sql::Param;
using platform::sql::Pool;
using platform::sql::Row;
using platform::sql::Rows;

// The parameters of one statement. (Built outside the coroutines: g++ 12
// cannot keep a braced list alive across co_await.)
template <class... Values>
std::vector<Param> Params(Values&&... values) {
  std::vector<Param> params;
  params.reserve(sizeof...(Values));
  (params.emplace_back(std::forward<Values>(values)), ...);
  return params;
}

// Every row, each scanned into a new Record by scanRow(row, record).
template <class Record, class ScanRow>
Task<Result<std::vector<Record>>> QueryList(Executor& db, const Context& ctx, std::string_view sql,
                                            std::vector<Param> params, ScanRow scanRow) {
  Result<Rows> rows = co_await db.Query(ctx, sql, std::move(params));
  if (!rows) co_return platform::Fail(rows.error());
  std::vector<Record> list;
  list.reserve(rows->size());
  for (const Row& row : *rows) {
    if (Error scanned = scanRow(row, list.emplace_back())) co_return platform::Fail(scanned);
  }
  co_return list;
}

// The first row scanned into a new Record, or ErrNoRows when there is none.
template <class Record, class ScanRow>
Task<Result<Record>> QueryOne(Executor& db, const Context& ctx, std::string_view sql, std::vector<Param> params,
                              ScanRow scanRow) {
  Result<Rows> rows = co_await db.Query(ctx, sql, std::move(params));
  if (!rows) co_return platform::Fail(rows.error());
  Result<Row> first = rows->First();
  if (!first) co_return platform::Fail(first.error());
  Record record{};
  if (Error scanned = scanRow(*first, record)) co_return platform::Fail(scanned);
  co_return record;
}

// The one column of a count or a single-number read.
inline Error ScanNumber(const Row& row, std::int64_t& number) { return row.Scan(&number); }

// Runs a statement for its effect alone; the rows it changed are not looked at.
inline Task<Error> ExecOnly(Executor& db, const Context& ctx, std::string_view sql, std::vector<Param> params) {
  auto done = co_await db.Exec(ctx, sql, std::move(params));
  co_return done ? Error{} : done.error();
}

}  // namespace repositories
