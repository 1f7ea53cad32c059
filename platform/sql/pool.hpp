#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

struct Endpoint {
  std::string host;
  unsigned port = 3306;
};

struct Config {
  std::string user;
  std::string password;
  std::string host;
  unsigned port = 3306;
  std::string dbname;
  // Limit of each connect, read and write on a connection, in seconds. A
  // client library may try a read up to three times, so a silent server may
  // hold a statement up to three times this (Connector/C 3.3 tries once).
  unsigned timeoutSeconds = 30;
  // Further nodes of one Galera cluster, in order of preference after
  // host:port. With any, a node that is not ready for clients is a broken
  // connection: see Pool.
  std::vector<Endpoint> fallbacks = {};
};

// A bound statement parameter. A bool travels as 1 or 0, a NullString whose
// Valid is off as NULL.
using Param = std::variant<std::int64_t, std::string, NullString, bool>;

// Where statements run: the pool, each on any of its connections, or one
// transaction, all on the connection it holds.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs a statement that yields rows. The rows are read in full when this returns.
  virtual Task<Result<Rows>> Query(const Context& ctx, std::string_view sql, std::vector<Param> params = {}) = 0;

  virtual Task<Result<ExecResult>> Exec(const Context& ctx, std::string_view sql, std::vector<Param> params = {}) = 0;
};

class Transaction;

// A pool of MariaDB connections over TCP, safe for concurrent use.
//
// Connections are made on demand with utf8mb4 (utf8mb4_general_ci), TCP
// keep-alive and the configured connect, read and write time-outs; a
// statement whose connection times out fails and that connection is closed.
// At most two idle ones are kept, and there is no limit on open ones. A statement with parameters runs as a server-side
// prepared statement that lives for that one call; one without runs as plain
// text. Date and time columns are read as text.
//
// The client library blocks, so every call runs on the pool's own worker
// threads and the awaiting coroutine resumes on its own executor.
//
// With fallbacks, new connections go to the node in use, and on to the next
// one in order when it refuses the connection, is not Synced or answers 1047
// (the node is outside the cluster's primary component). A statement that
// got 1047 ran nowhere and is sent again on the next node; one that may have
// run is never repeated. A while after leaving the preferred node the pool
// tries it again.
class Pool final : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  // Makes no connection; that happens on the first call.
  static Result<std::shared_ptr<Pool>> Open(Config config);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // Takes a connection, has the server answer a ping and keeps it idle.
  Task<Error> Ping(const Context& ctx);

  // The connection is free again when these return.
  Task<Result<Rows>> Query(const Context& ctx, std::string_view sql, std::vector<Param> params = {}) override;
  Task<Result<ExecResult>> Exec(const Context& ctx, std::string_view sql, std::vector<Param> params = {}) override;

  // Checks a connection out of the pool and starts a transaction on it.
  Task<Result<std::shared_ptr<Transaction>>> Begin(const Context& ctx);

  std::size_t IdleConnections() const;

  // Figures for monitoring, each read on its own without a lock.
  struct Stats {
    std::size_t inUse;              // connections running a call now
    std::size_t idle;               // connections kept for the next call
    std::size_t waiting;            // calls waiting for a worker thread
    std::uint64_t statementErrors;  // queries and statements that failed
  };
  Stats Snapshot() const;

  // How one attempt on one connection failed; defined where it is used.
  struct Failure;

 private:
  friend class Transaction;

  struct CloseConnection {
    void operator()(st_mysql* connection) const;
  };
  // A connection and the index of the node it goes to.
  struct Connection : std::unique_ptr<st_mysql, CloseConnection> {
    using std::unique_ptr<st_mysql, CloseConnection>::unique_ptr;
    std::size_t node = 0;
  };

  explicit Pool(Config config);

  template <class T, class Operation>
  Result<std::pair<Connection, T>> RunOnConnection(const Context& ctx, Operation operation);
  template <class T, class Operation>
  Result<T> WithConnection(const Context& ctx, Operation operation);
  template <class Work>
  auto OnWorkerThread(Work work) -> Task<decltype(work())>;

  Result<Connection> Connect();
  Result<Connection> ConnectTo(const Endpoint& node) const;
  Connection TakeIdle();
  void Release(Connection connection);
  std::size_t FirstNodeToTry();
  void NodeAnswered(std::size_t node, std::size_t firstTried);
  void LeaveNode(std::size_t node);
  bool PreferredNodeDue() const;

  static constexpr std::size_t kMaxIdle = 2;
  static constexpr std::size_t kWorkerThreads = 16;
  static constexpr std::chrono::seconds kPreferredNodeRetry{5};

  const Config config_;
  const std::vector<Endpoint> nodes_;  // host:port, then the fallbacks
  std::atomic<std::size_t> inUse_ = 0;
  std::atomic<std::size_t> waiting_ = 0;
  std::atomic<std::uint64_t> statementErrors_ = 0;
  mutable std::mutex mutex_;
  std::vector<Connection> idle_;
  std::size_t current_ = 0;  // the node new connections go to first
  std::chrono::steady_clock::time_point leftPreferred_;
  boost::asio::thread_pool workers_{kWorkerThreads};
};

// Statements on the one connection checked out for them, between a BEGIN and
// a COMMIT or ROLLBACK. A transaction dropped without either, or whose
// connection broke, is rolled back by the server when its connection closes.
// One caller at a time: each statement is awaited before the next.
class Transaction final : public Executor {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() override;

  Task<Result<Rows>> Query(const Context& ctx, std::string_view sql, std::vector<Param> params = {}) override;
  Task<Result<ExecResult>> Exec(const Context& ctx, std::string_view sql, std::vector<Param> params = {}) override;

  // Each ends the transaction; the connection goes back to the pool only
  // when the server confirmed the end.
  Task<Error> Commit(const Context& ctx);
  Task<Error> Rollback();

 private:
  friend class Pool;
  Transaction(std::shared_ptr<Pool> pool, Pool::Connection connection);

  template <class T, class Operation>
  Task<Result<T>> Run(const Context& ctx, Operation operation);
  Task<Error> End(std::string_view sql);

  std::shared_ptr<Pool> pool_;
  Pool::Connection connection_;  // null once the transaction ended or its connection broke
};

}  // namespace platform::sql
