/*
 * Runs Pool and Transaction against a live MariaDB server, and checks the client-error ranges and
 * the connect time-out without one. Each PoolTest case works on a scratch database with one item
 * table, its helpers blocking on the coroutine calls through RunSync; cases that need overlapping
 * calls spawn coroutines on an io_context instead. Connection reuse is judged from outside, by
 * IdleConnections and the server's CONNECTION_ID(). Cases that kill a connection do so from a
 * second pool, and the restart case starts a server of its own. Cases that need a database skip
 * when ServerFromEnv yields nothing.
 */
#include "platform/sql/pool.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/context/run_sync.hpp"
#include "platform/sql/client_errors.hpp"
#include "platform/sql/testing.hpp"

namespace platform::sql {
namespace {

using testing::ScratchDatabase;

// Gives each test its own database name, such as sql_PoolTest_KeepsAtMostTwoIdleConnections.
// GoogleTest has a current test only while one runs, so this must be called from SetUp or a test
// body.
std::string CurrentTestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("sql_") + info->test_suite_name() + "_" + info->name();
}

// The tests lean on this schema: ids count from 1 in a fresh table, the unique key item_name
// provokes duplicate errors, and the nullable columns let NULL be told from an empty string.
const std::vector<std::string> kItemTable = {
    "CREATE TABLE item (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, name VARCHAR(255) NULL, "
    "body LONGTEXT NULL, flag TINYINT NULL, at DATETIME NULL, UNIQUE KEY item_name (name)) "
    "ENGINE = InnoDB DEFAULT CHARSET = utf8mb4"};

class PoolTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps GoogleTest from running the test body, so bodies may
  // use db_ without checking it.
  void SetUp() override {
    auto server = testing::ServerFromEnv();
    if (!server) GTEST_SKIP() << "VELNORIK_TEST_DB_* are not set";
    auto db = ScratchDatabase::Create(*server, CurrentTestName(), kItemTable);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  Pool& pool() { return *db_->pool(); }

  // Each call may run on a different connection of the pool, so session state must not be expected
  // to carry over from one to the next.
  Result<ExecResult> Exec(std::string_view sql, std::vector<Param> params = {}) {
    return RunSync(pool().Exec(Context{}, sql, std::move(params)));
  }
  Result<Rows> Query(std::string_view sql, std::vector<Param> params = {}) {
    return RunSync(pool().Query(Context{}, sql, std::move(params)));
  }
  // The single integer that sql yields.
  std::int64_t QueryNumber(Executor& on, std::string_view sql, std::vector<Param> params = {}) {
    auto rows = RunSync(on.Query(Context{}, sql, std::move(params)));
    EXPECT_TRUE(rows) << rows.error().Text();
    // Stays -1 when the query fails or yields no row, so a broken query cannot pass for a count of
    // 0.
    std::int64_t number = -1;
    if (rows && rows->First()) {
      // Scan returns an Error, which tests true on failure; success is therefore EXPECT_FALSE here
      // and throughout.
      EXPECT_FALSE(rows->First()->Scan(&number));
    }
    return number;
  }

  std::unique_ptr<ScratchDatabase> db_;
};

// One row of the item table. The flag is held as text so that NULL, 0 and 1 stay distinct, and the
// defaulted comparison lets whole result sets be compared at once.
struct Item {
  std::int64_t id = 0;
  NullString name, body;
  NullString flag;
  NullString at;
  friend bool operator==(const Item&, const Item&) = default;
};

// The query must select id, name, body, flag and at in that order: Scan pairs destinations with
// columns by position and fails on a different count.
std::vector<Item> ReadItems(const Rows& rows) {
  std::vector<Item> items;
  for (const Row& row : rows) {
    Item& item = items.emplace_back();
    EXPECT_FALSE(row.Scan(&item.id, &item.name, &item.body, &item.flag, &item.at));
  }
  return items;
}

TEST_F(PoolTest, ParametersOfEveryKindRoundTripThroughBothProtocols) {
  // The default NullString is sent as NULL, and true as 1.
  auto first = Exec("INSERT INTO item (name, body, flag, at) VALUES (?, ?, ?, ?)",
                    {std::string("first"), NullString{}, true, std::string("2021-03-05 10:07:00")});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->LastInsertId(), 1);
  EXPECT_EQ(first->RowsAffected(), 1);
  // NullString{"", true} is a valid empty string, which must come back as such and not as NULL.
  auto second = Exec("INSERT INTO item (name, body, flag, at) VALUES (?, ?, ?, ?)",
                     {NullString{"", true}, NullString{"body", true}, false, std::string("1999-12-31 23:59:59")});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->LastInsertId(), 2);

  const std::vector<Item> expected = {
      {1, {"first", true}, {}, {"1", true}, {"2021-03-05 10:07:00", true}},
      {2, {"", true}, {"body", true}, {"0", true}, {"1999-12-31 23:59:59", true}},
  };
  // Without parameters the statement goes as plain text; the same rows are then read through a
  // prepared statement, and both must give identical cells, the DATETIME included.
  auto text = Query("SELECT id, name, body, flag, at FROM item ORDER BY id");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(ReadItems(*text), expected);
  auto prepared = Query("SELECT id, name, body, flag, at FROM item WHERE id >= ? ORDER BY id", {std::int64_t{1}});
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->Columns(), (std::vector<std::string>{"id", "name", "body", "flag", "at"}));
  EXPECT_EQ(ReadItems(*prepared), expected);

  // Reads the flags into bool, which accepts just the texts 1 and 0.
  auto flags = Query("SELECT flag FROM item WHERE flag = ? OR flag = ? ORDER BY id", {true, false});
  ASSERT_TRUE(flags);
  std::vector<bool> read;
  for (const Row& row : *flags) {
    bool flag = false;
    ASSERT_FALSE(row.Scan(&flag));
    read.push_back(flag);
  }
  EXPECT_EQ(read, (std::vector<bool>{true, false}));
}

TEST_F(PoolTest, TextTravelsAsUtf8mb4ByteForByte) {
  // The emoji takes four bytes in UTF-8, so it survives only if the connection and the column both
  // use utf8mb4.
  const std::string russian = "Привет, мир: ёлка — 😀";
  // The long body ends in the non-ASCII text, so a cell cut short at any length would show in the
  // comparison.
  ASSERT_TRUE(Exec("INSERT INTO item (name, body) VALUES (?, ?)", {russian, std::string(200'000, 'x') + russian}));
  // The empty list sends plain text; the list holding id 1 sends a prepared statement.
  for (const auto& params : {std::vector<Param>{}, std::vector<Param>{std::int64_t{1}}}) {
    auto rows =
        Query(params.empty() ? "SELECT name, body FROM item" : "SELECT name, body FROM item WHERE id = ?", params);
    ASSERT_TRUE(rows) << rows.error().Text();
    const auto row = rows->First();
    ASSERT_TRUE(row);
    std::string name, body;
    ASSERT_FALSE(row->Scan(&name, &body));
    EXPECT_EQ(name, russian);
    EXPECT_EQ(body, std::string(200'000, 'x') + russian);
  }
  // Asks the server what the session negotiated, since matching bytes alone would not reveal a
  // wrong collation.
  auto session = Query("SELECT @@character_set_client, @@character_set_results, @@collation_connection");
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->First());
  std::string client, results, collation;
  ASSERT_FALSE(session->First()->Scan(&client, &results, &collation));
  EXPECT_EQ(client, "utf8mb4");
  EXPECT_EQ(results, "utf8mb4");
  EXPECT_EQ(collation, "utf8mb4_general_ci");
}

TEST_F(PoolTest, ServerErrorsComeBackUnchangedAndLeaveTheConnectionUsable) {
  ASSERT_TRUE(Exec("INSERT INTO item (name) VALUES (?)", {std::string("taken")}));
  struct Case {
    std::string_view sql;
    std::vector<Param> params;
    std::string text;
  };
  // In order: a syntax error, a missing table in a statement with a parameter, a duplicate key,
  // and two arguments for one placeholder.
  const Case cases[] = {
      {"SELEC 1", {}, "You have an error in your SQL syntax"},
      {"SELECT id FROM missing WHERE id = ?", {std::int64_t{1}}, "missing' doesn't exist"},
      {"INSERT INTO item (name) VALUES (?)", {std::string("taken")}, "Duplicate entry 'taken' for key 'item_name'"},
      {"INSERT INTO item (name) VALUES (?)", {std::string("a"), std::string("b")}, "sql: expected 1 arguments, got 2"},
  };
  for (const Case& c : cases) {
    auto done = Exec(c.sql, c.params);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_NE(done.error().Text().find(c.text), std::string::npos) << done.error().Text();
  }
  // Only the row inserted at the start exists, and since the calls ran one after another, a single
  // connection served them and went back to the pool after each failure.
  EXPECT_EQ(QueryNumber(pool(), "SELECT COUNT(*) FROM item"), 1);
  EXPECT_EQ(pool().IdleConnections(), 1u);
}

// Four sleeping queries overlap, so each needs its own connection; when they end, two are kept and
// the other two closed.
TEST_F(PoolTest, KeepsAtMostTwoIdleConnections) {
  boost::asio::io_context loop;
  int finished = 0;
  for (int i = 0; i < 4; ++i) {
    boost::asio::co_spawn(
        loop,
        [&]() -> Task<void> {
          auto slept = co_await pool().Query(Context{}, "SELECT SLEEP(0.3)");
          EXPECT_TRUE(slept) << slept.error().Text();
          ++finished;
        },
        boost::asio::detached);
  }
  // Every coroutine resumes on this thread, so finished needs no lock.
  loop.run();
  EXPECT_EQ(finished, 4);
  EXPECT_EQ(pool().IdleConnections(), 2u);
}

TEST_F(PoolTest, CancelledContextSendsNothing) {
  // The stop is requested before the call, so the context is already cancelled when Exec first
  // looks at it.
  std::stop_source stop;
  stop.request_stop();
  auto done = RunSync(pool().Exec(Context{stop.get_token()}, "INSERT INTO item (name) VALUES (?)", {std::string("x")}));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().Is(ErrCanceled));
  EXPECT_EQ(done.error().Text(), "context canceled");
  // The error alone would not prove that nothing was sent; the empty table does.
  EXPECT_EQ(QueryNumber(pool(), "SELECT COUNT(*) FROM item"), 0);
}

TEST_F(PoolTest, KilledIdleConnectionsAreReplacedBeforeAnythingIsSent) {
  // Two idle connections, both killed by the server.
  boost::asio::io_context loop;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        loop,
        [&]() -> Task<void> {
          // The sleep makes the two queries overlap. Without it the second could reuse the first
          // one's connection, and there would be only one to kill.
          auto rows = co_await pool().Query(Context{}, "SELECT CONNECTION_ID(), SLEEP(0.2)");
          std::int64_t id = 0, slept = 0;
          // The SLEEP column is scanned merely because Scan wants one destination for each column.
          if (rows && rows->First() && !rows->First()->Scan(&id, &slept)) ids.push_back(id);
        },
        boost::asio::detached);
  }
  loop.run();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_EQ(pool().IdleConnections(), 2u);

  // The kills come from a separate pool, so that they do not run on one of the connections being
  // killed.
  auto killer = Pool::Open(db_->config());
  ASSERT_TRUE(killer);
  for (std::int64_t id : ids) {
    ASSERT_TRUE(RunSync((*killer)->Exec(Context{}, "KILL CONNECTION " + std::to_string(id))));
  }
  // KILL can return before the connection is gone, so the process list is polled, for 100 rounds
  // of 50 ms, about 5 s, at most.
  for (int waited = 0; waited < 100; ++waited) {
    if (QueryNumber(**killer, "SELECT COUNT(*) FROM information_schema.processlist WHERE id IN (?, ?)",
                    {ids[0], ids[1]}) == 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Both idle connections are dead by now, yet the insert must succeed at the first call and leave
  // exactly one row.
  auto inserted = Exec("INSERT INTO item (name) VALUES (?)", {std::string("after kill")});
  ASSERT_TRUE(inserted) << inserted.error().Text();
  EXPECT_EQ(QueryNumber(pool(), "SELECT COUNT(*) FROM item WHERE name = ?", {std::string("after kill")}), 1);
}

// How a transaction that inserted one row ends, and whether the row stays.
TEST_F(PoolTest, TransactionKeepsItsRowsOnlyWhenCommitted) {
  enum class End { Commit, Rollback, Dropped, FailedStatementThenRollback };
  struct Case {
    End end;
    std::int64_t kept;
  };
  const Case cases[] = {{End::Commit, 1}, {End::Rollback, 0}, {End::Dropped, 0}, {End::FailedStatementThenRollback, 0}};
  for (const Case& c : cases) {
    // Clears the row a committed case left behind; inserting the name "one" again would otherwise
    // break the unique key.
    ASSERT_TRUE(Exec("DELETE FROM item"));
    {
      // The enclosing block bounds the transaction's life: in the Dropped case, leaving it is what
      // ends the transaction.
      auto tx = RunSync(pool().Begin(Context{}));
      ASSERT_TRUE(tx) << tx.error().Text();
      auto inserted = RunSync((*tx)->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {std::string("one")}));
      ASSERT_TRUE(inserted) << inserted.error().Text();
      // Nothing is seen outside before the commit.
      EXPECT_EQ(QueryNumber(pool(), "SELECT COUNT(*) FROM item"), 0);
      switch (c.end) {
        case End::Commit: EXPECT_FALSE(RunSync((*tx)->Commit(Context{}))); break;
        case End::Rollback: EXPECT_FALSE(RunSync((*tx)->Rollback())); break;
        case End::Dropped: break;
        case End::FailedStatementThenRollback: {
          // InnoDB undoes just the failed statement on a duplicate key, so the transaction is
          // still open and its first insert still has to be rolled back.
          auto duplicate = RunSync((*tx)->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {std::string("one")}));
          EXPECT_FALSE(duplicate);
          EXPECT_FALSE(RunSync((*tx)->Rollback()));
          break;
        }
      }
      // An ended transaction holds no connection any more, so a second end reports ErrTxDone and a
      // query fails.
      if (c.end != End::Dropped) {
        EXPECT_TRUE(RunSync((*tx)->Commit(Context{})).Is(ErrTxDone));
        EXPECT_FALSE(RunSync((*tx)->Query(Context{}, "SELECT 1")));
      }
    }
    // Counted after the transaction object is gone, from a connection of the pool, so only
    // committed rows are seen.
    EXPECT_EQ(QueryNumber(pool(), "SELECT COUNT(*) FROM item"), c.kept) << static_cast<int>(c.end);
  }
}

TEST_F(PoolTest, TransactionReadsItsOwnWritesOnOneConnection) {
  auto tx = RunSync(pool().Begin(Context{}));
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE(RunSync((*tx)->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {std::string("mine")})));
  // The uncommitted row is visible here because the count runs on the transaction's own
  // connection.
  EXPECT_EQ(QueryNumber(**tx, "SELECT COUNT(*) FROM item"), 1);
  // The server's id for the connection; two statements reporting the same one shows they shared
  // it.
  const std::int64_t connection = QueryNumber(**tx, "SELECT CONNECTION_ID()");
  EXPECT_EQ(QueryNumber(**tx, "SELECT CONNECTION_ID()"), connection);
  ASSERT_FALSE(RunSync((*tx)->Commit(Context{})));
  // The committed connection serves the pool again.
  EXPECT_EQ(QueryNumber(pool(), "SELECT CONNECTION_ID()"), connection);
}

TEST_F(PoolTest, CancelledContextNeverCommits) {
  auto tx = RunSync(pool().Begin(Context{}));
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE(RunSync((*tx)->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {std::string("x")})));
  std::stop_source stop;
  stop.request_stop();
  // The commit is refused on the cancelled context, so the transaction is still open after this
  // call.
  EXPECT_TRUE(RunSync((*tx)->Commit(Context{stop.get_token()})).Is(ErrCanceled));
  // Drops the transaction without an end; its connection closes and the server rolls the insert
  // back.
  tx->reset();
  EXPECT_EQ(QueryNumber(pool(), "SELECT COUNT(*) FROM item"), 0);
}

TEST_F(PoolTest, KilledTransactionConnectionStoresNothingAndThePoolRecovers) {
  auto tx = RunSync(pool().Begin(Context{}));
  ASSERT_TRUE(tx) << tx.error().Text();
  ASSERT_TRUE(RunSync((*tx)->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {std::string("lost")})));
  const std::int64_t connection = QueryNumber(**tx, "SELECT CONNECTION_ID()");
  auto killer = Pool::Open(db_->config());
  ASSERT_TRUE(killer);
  ASSERT_TRUE(RunSync((*killer)->Exec(Context{}, "KILL CONNECTION " + std::to_string(connection))));

  // The first statement after the kill meets the broken connection and fails. The transaction
  // gives that connection up, which is why the commit below reports ErrTxDone instead of trying to
  // send anything.
  auto after = RunSync((*tx)->Exec(Context{}, "INSERT INTO item (name) VALUES (?)", {std::string("after")}));
  ASSERT_FALSE(after);
  EXPECT_TRUE(RunSync((*tx)->Commit(Context{})).Is(ErrTxDone));
  tx->reset();
  // The insert made before the kill is gone as well, since the server rolls back a transaction
  // whose connection ends.
  EXPECT_EQ(QueryNumber(pool(), "SELECT COUNT(*) FROM item"), 0);
  EXPECT_TRUE(Exec("INSERT INTO item (name) VALUES (?)", {std::string("later")}));
}

// A statement that outlasts the time-out fails with the client's error, and
// its connection is closed rather than pooled.
TEST_F(PoolTest, StatementLongerThanTheTimeoutFailsAndItsConnectionIsDropped) {
  // A copy of the scratch database's settings, so the short limit applies to this pool alone.
  Config config = db_->config();
  config.timeoutSeconds = 1;
  auto impatient = Pool::Open(config);
  ASSERT_TRUE(impatient);
  // Puts one connection in the idle list first, so that the count of 0 further down shows it was
  // closed and not merely never made.
  ASSERT_FALSE(RunSync((*impatient)->Ping(Context{})));
  ASSERT_EQ((*impatient)->IdleConnections(), 1u);

  // 20 s is well past the limit even if the client library tries the read three times, which would
  // take 3 s.
  auto slept = RunSync((*impatient)->Query(Context{}, "SELECT SLEEP(20)"));
  ASSERT_FALSE(slept);
  EXPECT_NE(slept.error().Text().find("within 1 s"), std::string::npos) << slept.error().Text();
  EXPECT_EQ((*impatient)->IdleConnections(), 0u);
  // The pool itself is unharmed: the next query gets a new connection.
  EXPECT_EQ(QueryNumber(**impatient, "SELECT 5"), 5);
}

// A peer that accepts TCP connections and never says a word.
class SilentListener {
 public:
  // Nothing here calls accept: the kernel completes the TCP handshake for a listening socket, so a
  // client connects and then waits for a greeting that does not come. The address leaves the port
  // at 0, which makes the kernel pick a free one, and getsockname reads back which.
  SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 16) != 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(socket_); }
  unsigned port() const { return port_; }

 private:
  int socket_;
  unsigned port_ = 0;
};

// The server's numbers leave a connection usable; the client library's own,
// in both of Connector/C's ranges, drop it.
TEST(ClientErrorTest, BothClientRangesAndNothingElse) {
  struct Case {
    unsigned code;
    bool client;
  };
  // Pairs such as 1999 and 2000, 2999 and 3000, 4999 and 5000, 5999 and 6000 pin both edges of
  // each range.
  const Case cases[] = {
      {0, false},   {1047, false}, {1062, false}, {1064, false}, {1999, false}, {2000, true},
      {2006, true}, {2013, true},  {2999, true},  {3000, false}, {4031, false}, {4999, false},
      {5000, true}, {5013, true},  {5014, true},  {5999, true},  {6000, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsClientError(c.code), c.client) << c.code;
}

TEST(PoolTimeoutTest, ServerThatNeverGreetsFailsTheConnection) {
  SilentListener silent;
  // The trailing 1 is timeoutSeconds, and the port is the silent listener's.
  auto pool = Pool::Open({"user", "password", "127.0.0.1", silent.port(), "db", 1});
  ASSERT_TRUE(pool);
  const Error pinged = RunSync((*pool)->Ping(Context{}));
  ASSERT_TRUE(pinged);
  EXPECT_TRUE(pinged.Text().starts_with("sql: the database server did not answer within 1 s: ")) << pinged.Text();
  // A connection that never finished its handshake must not be pooled.
  EXPECT_EQ((*pool)->IdleConnections(), 0u);
}

// A private server of this test's own, so that it can be stopped and started.
class PrivateServer {
 public:
  // The process id keeps test programs running at once out of each other's directory. The port is
  // chosen once and kept, so a restarted server is found under the same config.
  PrivateServer()
      : dir_(std::filesystem::temp_directory_path() / ("velnorik-pool-" + std::to_string(getpid()))),
        port_(testing::FreeLoopbackPort()) {}
  // The server is stopped before its directory is removed from under it.
  ~PrivateServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  bool Start() {
    // The database, user and password given here must match those in config().
    return Script("start " + dir_.string() + " " + std::to_string(port_) + " restart_db restart_user secret");
  }
  bool Stop() { return Script("stop " + dir_.string()); }
  Config config() const { return {"restart_user", "secret", "127.0.0.1", port_, "restart_db"}; }

 private:
  // True when the script exits with status 0. Its standard output is discarded, while its error
  // output still shows in the test log.
  static bool Script(const std::string& arguments) {
    return std::system((std::string(VELNORIK_SOURCE_DIR "/scripts/mariadb.sh ") + arguments + " >/dev/null").c_str()) ==
           0;
  }
  std::filesystem::path dir_;
  unsigned port_ = 0;
};

TEST(PoolRestartTest, ServerRestartBetweenCallsFailsCleanlyThenReconnects) {
  // The configured server is not used here; its presence only tells that database tests are
  // wanted.
  if (!testing::ServerFromEnv()) GTEST_SKIP() << "VELNORIK_TEST_DB_* are not set";
  PrivateServer server;
  ASSERT_TRUE(server.Start());
  auto pool = Pool::Open(server.config());
  ASSERT_TRUE(pool);
  ASSERT_FALSE(RunSync((*pool)->Ping(Context{})));
  ASSERT_EQ((*pool)->IdleConnections(), 1u);

  ASSERT_TRUE(server.Stop());
  // The idle connection died with the server and no new one can be made, so the caller gets the
  // connect error.
  auto down = RunSync((*pool)->Query(Context{}, "SELECT 1"));
  ASSERT_FALSE(down);
  // Connector/C reports the errno of its non-blocking connect (115), not
  // the refusal itself; the text is passed on as the client gives it.
  EXPECT_TRUE(down.error().Text().starts_with("Can't connect to server on '127.0.0.1' (")) << down.error().Text();

  ASSERT_TRUE(server.Start());
  // The same pool object recovers without being reopened, and the parameter takes the prepared
  // path on the new connection.
  auto up = RunSync((*pool)->Query(Context{}, "SELECT ?", {std::int64_t{7}}));
  ASSERT_TRUE(up) << up.error().Text();
  std::int64_t seven = 0;
  ASSERT_TRUE(up->First());
  ASSERT_FALSE(up->First()->Scan(&seven));
  EXPECT_EQ(seven, 7);

  // Restarted under an idle connection: the stale one is dropped unused.
  ASSERT_TRUE(server.Stop());
  ASSERT_TRUE(server.Start());
  EXPECT_FALSE(RunSync((*pool)->Ping(Context{})));
}

}  // namespace
}  // namespace platform::sql
