#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "platform/context/context.hpp"
#include "platform/error/error.hpp"
#include "platform/sql/errors.hpp"
#include "platform/sql/null_string.hpp"
#include "platform/sql/rows.hpp"

struct st_mysql;

namespace platform::sql {

struct Config {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::string dbname;
};

// A bound statement parameter. A bool travels as 1 or 0, a NullString whose
// Valid is off as NULL.
using Param = std::variant<std::int64_t, std::string, NullString, bool>;

// A pool of MariaDB connections over TCP, safe for concurrent use.
//
// Connections are made on demand with utf8mb4 (utf8mb4_general_ci) and TCP
// keep-alive and without time-outs; at most two idle ones are kept, and there
// is no limit on open ones. A statement with parameters runs as a server-side
// prepared statement that lives for that one call; one without runs as plain
// text. Date and time columns are read as text.
//
// The client library blocks, so every call runs on the pool's own worker
// threads and the awaiting coroutine resumes on its own executor.
class Pool {
 public:
  // Makes no connection; that happens on the first call.
  static Result<std::shared_ptr<Pool>> Open(Config config);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a connection, has the server answer a ping and keeps it idle.
  Task<Error> Ping(const Context& ctx);

  // Runs a statement that yields rows. The rows are read in full, and the
  // connection is free again, when this returns.
  Task<Result<Rows>> Query(const Context& ctx, std::string_view sql, std::vector<Param> params = {});

  Task<Result<ExecResult>> Exec(const Context& ctx, std::string_view sql, std::vector<Param> params = {});

  std::size_t IdleConnections() const;

  // How one attempt on one connection failed; defined where it is used.
  struct Failure;

 private:
  struct CloseConnection {
    void operator()(st_mysql* connection) const;
  };
  using Connection = std::unique_ptr<st_mysql, CloseConnection>;

  explicit Pool(Config config);

  template <class T, class Operation>
  Result<T> WithConnection(const Context& ctx, Operation operation);
  template <class Work>
  auto OnWorkerThread(Work work) -> Task<decltype(work())>;

  Result<Connection> Connect() const;
  Connection TakeIdle();
  void Release(Connection connection);

  static constexpr std::size_t kMaxIdle = 2;
  static constexpr std::size_t kWorkerThreads = 16;

  const Config config_;
  mutable std::mutex mutex_;
  std::vector<Connection> idle_;
  boost::asio::thread_pool workers_{kWorkerThreads};
};

}  // namespace platform::sql
