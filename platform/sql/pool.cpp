#include "platform/sql/pool.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>

#include "platform/sql/client_errors.hpp"

namespace platform::sql {

bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

namespace asio = boost::asio;

struct Pool::Failure {
  Error error;
  unsigned code = 0;  // the client's or server's error number, 0 for our own
  // Nothing reached the server that it could have executed, so running the
  // statement again on another connection is safe.
  bool retry = false;
  // The connection is still in a known state and may serve another call.
  bool reusable = true;
};

namespace {

template <class T>
using Attempt = std::expected<T, Pool::Failure>;

// Where in a call the client reported an error.
enum class Step {
  BeforeExecution,  // connection check, ping, prepare: nothing can have run
  Execution,        // the statement was (perhaps partly) sent
};

// ER_UNKNOWN_COM_ERROR, which a Galera node outside the primary component
// answers to every statement that touches data, before running it.
constexpr unsigned kNodeNotReady = 1047;

// CR_SERVER_GONE_ERROR means the command could not be written at all;
// CR_SERVER_LOST means the reply was lost, which is harmless only when the
// command executes nothing.
Pool::Failure FailureOf(unsigned code, const char* text, Step step) {
  const bool nothingSent = code == CR_SERVER_GONE_ERROR || (step == Step::BeforeExecution && code == CR_SERVER_LOST);
  return {Error(text), code, nothingSent, !IsClientError(code)};
}

Pool::Failure FailureOf(MYSQL* connection, Step step) {
  return FailureOf(mysql_errno(connection), mysql_error(connection), step);
}

Pool::Failure FailureOf(MYSQL_STMT* statement, Step step) {
  return FailureOf(mysql_stmt_errno(statement), mysql_stmt_error(statement), step);
}

// A client failure that took the whole time-out is the server not
// answering; the client's own text ("Lost connection ...") does not say so.
Error NamingTimeout(Error error, std::chrono::steady_clock::time_point started, unsigned timeoutSeconds) {
  if (std::chrono::steady_clock::now() - started < std::chrono::seconds(timeoutSeconds)) return error;
  return Error(fmt::format("sql: the database server did not answer within {} s: {}", timeoutSeconds, error.Text()));
}

template <class Operation>
auto TimedAttempt(MYSQL* connection, unsigned timeoutSeconds, Operation& operation) -> decltype(operation(connection)) {
  const auto started = std::chrono::steady_clock::now();
  auto outcome = operation(connection);
  if (!outcome && !outcome.error().reusable) {
    outcome.error().error = NamingTimeout(std::move(outcome.error().error), started, timeoutSeconds);
  }
  return outcome;
}

// An idle connection expects nothing from the server; anything readable is
// the server closing it (shutdown, KILL, wait_timeout).
bool LooksOpen(MYSQL* connection) {
  pollfd socket{static_cast<int>(mysql_get_socket(connection)), POLLIN | POLLRDHUP, 0};
  return poll(&socket, 1, 0) <= 0;
}

// A node fit for clients: a server without a replication provider, or a
// Galera node that is ready and Synced (not joining, donating or cut off
// from the primary component).
bool IsReadyNode(MYSQL* connection) {
  constexpr std::string_view kStatus =
      "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_provider_name', 'wsrep_ready', 'wsrep_local_state_comment')";
  if (mysql_real_query(connection, kStatus.data(), kStatus.size()) != 0) return false;
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_store_result(connection), mysql_free_result);
  if (!result) return false;
  bool replicated = false, ready = false, synced = false;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    if (row[0] == nullptr || row[1] == nullptr) return false;
    const std::string_view name(row[0]), value(row[1]);
    if (name == "wsrep_provider_name") replicated = !value.empty();
    if (name == "wsrep_ready") ready = value == "ON";
    if (name == "wsrep_local_state_comment") synced = value == "Synced";
  }
  return !replicated || (ready && synced);
}

Pool::Failure NodeNotReady() {
  return {Error("sql: the node is not a synced node of the cluster"), kNodeNotReady, true, false};
}

// The client library's per-thread state, set up once on each worker thread.
struct ClientThread {
  ClientThread() { mysql_thread_init(); }
  ~ClientThread() { mysql_thread_end(); }
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;
};

void EnsureClientThread() { thread_local ClientThread clientThread; }

struct CloseStatement {
  void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};
using Statement = std::unique_ptr<MYSQL_STMT, CloseStatement>;

struct FreeResult {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultSet = std::unique_ptr<MYSQL_RES, FreeResult>;

std::vector<std::string> ColumnNames(MYSQL_RES* metadata) {
  const unsigned count = mysql_num_fields(metadata);
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);
  std::vector<std::string> names;
  names.reserve(count);
  for (unsigned i = 0; i < count; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

// Binds the parameters in place; the binds point into params and scratch,
// which must outlive the execution.
std::vector<MYSQL_BIND> BindParams(const std::vector<Param>& params, std::vector<long long>& scratch) {
  std::vector<MYSQL_BIND> binds(params.size());
  scratch.assign(params.size(), 0);
  auto bindText = [](MYSQL_BIND& bind, const std::string& text) {
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(text.data());
    bind.buffer_length = text.size();
  };
  auto bindNumber = [&](MYSQL_BIND& bind, std::size_t i, long long value) {
    scratch[i] = value;
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &scratch[i];
  };
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& bind = binds[i];
    const Param& param = params[i];
    if (const auto* number = std::get_if<std::int64_t>(&param)) {
      bindNumber(bind, i, *number);
    } else if (const auto* text = std::get_if<std::string>(&param)) {
      bindText(bind, *text);
    } else if (const auto* nullable = std::get_if<NullString>(&param)) {
      if (nullable->Valid) {
        bindText(bind, nullable->String);
      } else {
        bind.buffer_type = MYSQL_TYPE_NULL;
      }
    } else {
      bindNumber(bind, i, std::get<bool>(param) ? 1 : 0);
    }
  }
  return binds;
}

Attempt<Statement> PrepareAndExecute(MYSQL* connection, std::string_view sql, const std::vector<Param>& params) {
  Statement statement(mysql_stmt_init(connection));
  if (!statement) return std::unexpected(FailureOf(connection, Step::BeforeExecution));
  if (mysql_stmt_prepare(statement.get(), sql.data(), sql.size()) != 0) {
    return std::unexpected(FailureOf(statement.get(), Step::BeforeExecution));
  }
  const unsigned long expected = mysql_stmt_param_count(statement.get());
  if (expected != params.size()) {
    return std::unexpected(
        Pool::Failure{Error(fmt::format("sql: expected {} arguments, got {}", expected, params.size()))});
  }
  std::vector<long long> scratch;
  std::vector<MYSQL_BIND> binds = BindParams(params, scratch);
  if (mysql_stmt_bind_param(statement.get(), binds.data()) != 0 || mysql_stmt_execute(statement.get()) != 0) {
    return std::unexpected(FailureOf(statement.get(), Step::Execution));
  }
  return statement;
}

Attempt<Rows> ReadRows(MYSQL_STMT* statement) {
  ResultSet metadata(mysql_stmt_result_metadata(statement));
  if (!metadata) {
    // No result set, or one the client could not describe (out of memory).
    if (mysql_stmt_field_count(statement) == 0) return Rows{};
    return std::unexpected(FailureOf(statement, Step::Execution));
  }
  std::vector<std::string> columns = ColumnNames(metadata.get());
  const std::size_t count = columns.size();
  if (mysql_stmt_store_result(statement) != 0) return std::unexpected(FailureOf(statement, Step::Execution));

  // Every column is fetched as text; a value longer than its buffer is
  // fetched again into one of the right size.
  constexpr std::size_t kInitialBuffer = 64;
  std::vector<std::string> buffers(count, std::string(kInitialBuffer, '\0'));
  std::vector<unsigned long> lengths(count);
  std::vector<my_bool> nulls(count);
  std::vector<MYSQL_BIND> binds(count);
  for (std::size_t i = 0; i < count; ++i) {
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(statement, binds.data()) != 0) {
    return std::unexpected(FailureOf(statement, Step::Execution));
  }

  std::vector<std::vector<Cell>> rows;
  for (;;) {
    const int status = mysql_stmt_fetch(statement);
    if (status == MYSQL_NO_DATA) break;
    if (status == 1) return std::unexpected(FailureOf(statement, Step::Execution));
    std::vector<Cell>& row = rows.emplace_back(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (nulls[i]) continue;
      if (lengths[i] <= buffers[i].size()) {
        row[i].emplace(buffers[i].data(), lengths[i]);
        continue;
      }
      std::string whole(lengths[i], '\0');
      MYSQL_BIND column{};
      column.buffer_type = MYSQL_TYPE_STRING;
      column.buffer = whole.data();
      column.buffer_length = whole.size();
      if (mysql_stmt_fetch_column(statement, &column, static_cast<unsigned>(i), 0) != 0) {
        return std::unexpected(FailureOf(statement, Step::Execution));
      }
      row[i] = std::move(whole);
    }
  }
  return Rows(std::move(columns), std::move(rows));
}

Attempt<Rows> ReadRows(MYSQL* connection) {
  ResultSet result(mysql_store_result(connection));
  if (!result) {
    if (mysql_field_count(connection) == 0) return Rows{};
    return std::unexpected(FailureOf(connection, Step::Execution));
  }
  std::vector<std::string> columns = ColumnNames(result.get());
  std::vector<std::vector<Cell>> rows;
  while (MYSQL_ROW values = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<Cell>& row = rows.emplace_back(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (values[i] != nullptr) row[i].emplace(values[i], lengths[i]);
    }
  }
  return Rows(std::move(columns), std::move(rows));
}

Attempt<Rows> QueryOn(MYSQL* connection, std::string_view sql, const std::vector<Param>& params) {
  if (params.empty()) {
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) {
      return std::unexpected(FailureOf(connection, Step::Execution));
    }
    return ReadRows(connection);
  }
  Attempt<Statement> statement = PrepareAndExecute(connection, sql, params);
  if (!statement) return std::unexpected(statement.error());
  return ReadRows(statement->get());
}

Attempt<ExecResult> ExecOn(MYSQL* connection, std::string_view sql, const std::vector<Param>& params) {
  if (params.empty()) {
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) {
      return std::unexpected(FailureOf(connection, Step::Execution));
    }
    // A statement that yields rows anyway has them read and dropped, so the
    // connection stays usable.
    if (mysql_field_count(connection) != 0) {
      ResultSet discarded(mysql_store_result(connection));
      if (!discarded) return std::unexpected(FailureOf(connection, Step::Execution));
    }
    return ExecResult(static_cast<std::int64_t>(mysql_insert_id(connection)),
                      static_cast<std::int64_t>(mysql_affected_rows(connection)));
  }
  Attempt<Statement> statement = PrepareAndExecute(connection, sql, params);
  if (!statement) return std::unexpected(statement.error());
  MYSQL_STMT* executed = statement->get();
  if (mysql_stmt_field_count(executed) != 0 && mysql_stmt_store_result(executed) != 0) {
    return std::unexpected(FailureOf(executed, Step::Execution));
  }
  return ExecResult(static_cast<std::int64_t>(mysql_stmt_insert_id(executed)),
                    static_cast<std::int64_t>(mysql_stmt_affected_rows(executed)));
}

}  // namespace

void Pool::CloseConnection::operator()(MYSQL* connection) const { mysql_close(connection); }

Result<std::shared_ptr<Pool>> Pool::Open(Config config) {
  static const int libraryStatus = mysql_library_init(0, nullptr, nullptr);
  if (libraryStatus != 0) return Fail(Error("sql: the MariaDB client library could not be initialised"));
  return std::shared_ptr<Pool>(new Pool(std::move(config)));
}

std::vector<Endpoint> NodesOf(const Config& config) {
  std::vector<Endpoint> nodes{{config.host, config.port}};
  nodes.insert(nodes.end(), config.fallbacks.begin(), config.fallbacks.end());
  return nodes;
}

Pool::Pool(Config config) : config_(std::move(config)), nodes_(NodesOf(config_)) {}

Pool::~Pool() {
  workers_.join();
  std::lock_guard lock(mutex_);
  idle_.clear();
}

std::size_t Pool::IdleConnections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

bool Pool::PreferredNodeDue() const {
  return current_ != 0 && std::chrono::steady_clock::now() - leftPreferred_ >= kPreferredNodeRetry;
}

std::size_t Pool::FirstNodeToTry() {
  std::lock_guard lock(mutex_);
  return PreferredNodeDue() ? 0 : current_;
}

// A connection to node was made; firstTried is where the search began.
void Pool::NodeAnswered(std::size_t node, std::size_t firstTried) {
  std::lock_guard lock(mutex_);
  if (node != 0 && (current_ == 0 || firstTried == 0)) leftPreferred_ = std::chrono::steady_clock::now();
  current_ = node;
}

// node answered as a node outside the cluster: new connections go elsewhere.
void Pool::LeaveNode(std::size_t node) {
  std::lock_guard lock(mutex_);
  if (current_ != node) return;
  if (node == 0) leftPreferred_ = std::chrono::steady_clock::now();
  current_ = (node + 1) % nodes_.size();
}

// Tries every node once, starting with the one in use (or the preferred one
// when it is due again); the error is the last node's.
Result<Pool::Connection> Pool::Connect() {
  const std::size_t first = FirstNodeToTry();
  Error lastError;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const std::size_t node = (first + i) % nodes_.size();
    auto made = ConnectTo(nodes_[node]);
    if (!made) {
      lastError = made.error();
      continue;
    }
    if (nodes_.size() > 1 && !IsReadyNode(made->get())) {
      lastError =
          Error(fmt::format("sql: {}:{} is not a synced node of the cluster", nodes_[node].host, nodes_[node].port));
      continue;
    }
    if (nodes_.size() > 1) NodeAnswered(node, first);
    made->node = node;
    return std::move(*made);
  }
  return Fail(std::move(lastError));
}

Result<Pool::Connection> Pool::ConnectTo(const Endpoint& node) const {
  Connection connection(mysql_init(nullptr));
  if (!connection) return Fail(Error("sql: out of memory for a new connection"));
  MYSQL* handle = connection.get();
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned localInfile = 0;
  mysql_optionsv(handle, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  // Without these a server that stops answering holds the calling thread for ever.
  mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &config_.timeoutSeconds);
  mysql_optionsv(handle, MYSQL_OPT_READ_TIMEOUT, &config_.timeoutSeconds);
  mysql_optionsv(handle, MYSQL_OPT_WRITE_TIMEOUT, &config_.timeoutSeconds);
  const char* dbname = config_.dbname.empty() ? nullptr : config_.dbname.c_str();
  const auto started = std::chrono::steady_clock::now();
  if (mysql_real_connect(handle, node.host.c_str(), config_.user.c_str(), config_.password.c_str(), dbname, node.port,
                         nullptr, 0) == nullptr) {
    return Fail(NamingTimeout(Error(mysql_error(handle)), started, config_.timeoutSeconds));
  }
  const int on = 1;
  setsockopt(static_cast<int>(mysql_get_socket(handle)), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return connection;
}

// Idle connections to a node other than the one in use are dropped, and so
// are all of them when the preferred node is due to be tried again.
Pool::Connection Pool::TakeIdle() {
  std::lock_guard lock(mutex_);
  if (PreferredNodeDue()) idle_.clear();
  while (!idle_.empty()) {
    Connection connection = std::move(idle_.back());
    idle_.pop_back();
    if (connection.node == current_) return connection;
  }
  return nullptr;
}

void Pool::Release(Connection connection) {
  // Pending further results would put the next call out of sync.
  if (mysql_more_results(connection.get())) return;
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

// Runs operation on a pooled or new connection and hands that connection
// back with the outcome. An attempt that failed before anything could run is
// repeated: twice on a pooled or new connection, then once on a new one.
template <class T, class Operation>
Result<std::pair<Pool::Connection, T>> Pool::RunOnConnection(const Context& ctx, Operation operation) {
  constexpr int kAttempts = 3;
  constexpr int kAttemptsOnPooled = 2;
  Error lastError;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (ctx.Cancelled()) return Fail(ErrCanceled);
    Connection connection = attempt < kAttemptsOnPooled ? TakeIdle() : nullptr;
    if (connection && !LooksOpen(connection.get())) continue;
    if (!connection) {
      Result<Connection> made = Connect();
      if (!made) return Fail(made.error());
      connection = std::move(*made);
    }
    Attempt<T> outcome = TimedAttempt(connection.get(), config_.timeoutSeconds, operation);
    if (outcome) return std::pair<Connection, T>(std::move(connection), std::move(*outcome));
    Failure& failure = outcome.error();
    if (failure.code == kNodeNotReady && nodes_.size() > 1) {
      LeaveNode(connection.node);
      failure.retry = true;
      failure.reusable = false;
    }
    if (failure.reusable) Release(std::move(connection));
    if (!failure.retry) return Fail(std::move(failure.error));
    lastError = std::move(failure.error);
  }
  return Fail(std::move(lastError));
}

template <class T, class Operation>
Result<T> Pool::WithConnection(const Context& ctx, Operation operation) {
  Result<std::pair<Connection, T>> ran = RunOnConnection<T>(ctx, std::move(operation));
  if (!ran) return Fail(std::move(ran.error()));
  Release(std::move(ran->first));
  return std::move(ran->second);
}

template <class Work>
auto Pool::OnWorkerThread(Work work) -> Task<decltype(work())> {
  struct Busy {
    std::atomic<std::size_t>& count;
    explicit Busy(std::atomic<std::size_t>& counted) : count(counted) { count.fetch_add(1, std::memory_order_relaxed); }
    ~Busy() { count.fetch_sub(1, std::memory_order_relaxed); }
  };
  std::optional<Busy> waiting(std::in_place, waiting_);
  co_return co_await asio::co_spawn(
      workers_,
      [&work, &waiting, this]() -> Task<decltype(work())> {
        EnsureClientThread();
        waiting.reset();
        const Busy running(inUse_);
        co_return work();
      },
      asio::use_awaitable);
}

Pool::Stats Pool::Snapshot() const {
  return Stats{inUse_.load(std::memory_order_relaxed), IdleConnections(), waiting_.load(std::memory_order_relaxed),
               statementErrors_.load(std::memory_order_relaxed)};
}

Task<Error> Pool::Ping(const Context& ctx) {
  Result<bool> pinged = co_await OnWorkerThread([&] {
    return WithConnection<bool>(ctx, [](MYSQL* connection) -> Attempt<bool> {
      if (mysql_ping(connection) != 0) return std::unexpected(FailureOf(connection, Step::BeforeExecution));
      return true;
    });
  });
  co_return pinged ? Error{} : pinged.error();
}

Task<Result<Rows>> Pool::Query(const Context& ctx, std::string_view sql, std::vector<Param> params) {
  auto rows = co_await OnWorkerThread(
      [&] { return WithConnection<Rows>(ctx, [&](MYSQL* connection) { return QueryOn(connection, sql, params); }); });
  if (!rows) statementErrors_.fetch_add(1, std::memory_order_relaxed);
  co_return rows;
}

Task<Result<ExecResult>> Pool::Exec(const Context& ctx, std::string_view sql, std::vector<Param> params) {
  auto executed = co_await OnWorkerThread([&] {
    return WithConnection<ExecResult>(ctx, [&](MYSQL* connection) { return ExecOn(connection, sql, params); });
  });
  if (!executed) statementErrors_.fetch_add(1, std::memory_order_relaxed);
  co_return executed;
}

Task<Result<std::shared_ptr<Transaction>>> Pool::Begin(const Context& ctx) {
  // A pooled connection may go to a node that has left the cluster since it
  // was made; no statement of a transaction could be sent again elsewhere,
  // so the node is checked before the transaction begins there.
  const bool checkNode = nodes_.size() > 1;
  auto begun = co_await OnWorkerThread([&] {
    return RunOnConnection<ExecResult>(ctx, [checkNode](MYSQL* connection) -> Attempt<ExecResult> {
      if (checkNode && !IsReadyNode(connection)) return std::unexpected(NodeNotReady());
      return ExecOn(connection, "BEGIN", {});
    });
  });
  if (!begun) co_return Fail(std::move(begun.error()));
  co_return std::shared_ptr<Transaction>(new Transaction(shared_from_this(), std::move(begun->first)));
}

Transaction::Transaction(std::shared_ptr<Pool> pool, Pool::Connection connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

// Only the post's allocation can throw, and then ending the program is the
// answer to a heap that is gone.
Transaction::~Transaction() {  // NOLINT(bugprone-exception-escape)
  if (!connection_) return;
  // Closing the connection makes the server roll back; closing may block,
  // so a worker does it.
  asio::post(pool_->workers_, [connection = std::move(connection_)]() mutable {
    EnsureClientThread();
    connection.reset();
  });
}

// Runs operation on the transaction's connection; a failure that leaves the
// connection in an unknown state closes it, which ends the transaction.
template <class T, class Operation>
Task<Result<T>> Transaction::Run(const Context& ctx, Operation operation) {
  if (!connection_) co_return Fail(ErrTxDone);
  if (ctx.Cancelled()) co_return Fail(ErrCanceled);
  co_return co_await pool_->OnWorkerThread([&]() -> Result<T> {
    Attempt<T> outcome = TimedAttempt(connection_.get(), pool_->config_.timeoutSeconds, operation);
    if (outcome) return std::move(*outcome);
    if (outcome.error().code == kNodeNotReady && pool_->nodes_.size() > 1) {
      pool_->LeaveNode(connection_.node);
      connection_.reset();
    }
    if (!outcome.error().reusable) connection_.reset();
    return Fail(std::move(outcome.error().error));
  });
}

Task<Result<Rows>> Transaction::Query(const Context& ctx, std::string_view sql, std::vector<Param> params) {
  co_return co_await Run<Rows>(ctx, [&](MYSQL* connection) { return QueryOn(connection, sql, params); });
}

Task<Result<ExecResult>> Transaction::Exec(const Context& ctx, std::string_view sql, std::vector<Param> params) {
  co_return co_await Run<ExecResult>(ctx, [&](MYSQL* connection) { return ExecOn(connection, sql, params); });
}

Task<Error> Transaction::Commit(const Context& ctx) {
  if (connection_ && ctx.Cancelled()) co_return ErrCanceled;
  co_return co_await End("COMMIT");
}

Task<Error> Transaction::Rollback() { co_return co_await End("ROLLBACK"); }

// Whatever the server answers, the transaction is over; a connection whose
// end was not confirmed is closed, never reused.
Task<Error> Transaction::End(std::string_view sql) {
  if (!connection_) co_return ErrTxDone;
  co_return co_await pool_->OnWorkerThread([&]() -> Error {
    Pool::Connection connection = std::move(connection_);
    auto end = [&](MYSQL* handle) { return ExecOn(handle, sql, {}); };
    Attempt<ExecResult> ended = TimedAttempt(connection.get(), pool_->config_.timeoutSeconds, end);
    if (!ended) return std::move(ended.error().error);
    pool_->Release(std::move(connection));
    return {};
  });
}

}  // namespace platform::sql
