/*
 * Tests Init against a real database server, whose address and login come from the test
 * environment; without them the tests are skipped. A test starts from a FakeEnv holding the
 * server's working settings and changes just what it is about, so a failure can be traced to that
 * change. Unreachable nodes are made from free loopback ports. The fake also records which
 * database settings Init reads, and reports a test failure from the getters that end in Unused.
 */
#include "internal/services/db/db.hpp"

#include <gtest/gtest.h>

#include "platform/context/run_sync.hpp"
#include "platform/sql/testing.hpp"

namespace services::db {
namespace {

using platform::sql::testing::FreeLoopbackPort;

// The database settings of a configuration, noting which were read.
class FakeEnv : public interfaces::IEnv {
 public:
  // timeout_ is not taken over and stays empty, so Init falls back to the pool's default unless a
  // case sets it.
  explicit FakeEnv(const platform::sql::Config& config)
      : user_(config.user),
        password_(config.password),
        host_(config.host),
        port_(std::to_string(config.port)),
        name_(config.dbname) {}

  // Open to the tests, which overwrite single settings before they call Init.
  std::string user_, password_, host_, port_, name_, timeout_;
  // Mutable because the getters that add to it are const.
  mutable std::vector<std::string> reads;

  const std::string& GetDBUser() const override { return Read("user", user_); }
  const std::string& GetDBPassword() const override { return Read("password", password_); }
  const std::string& GetDBHost() const override { return Read("host", host_); }
  const std::string& GetDBPort() const override { return Read("port", port_); }
  const std::string& GetDBName() const override { return Read("name", name_); }
  const std::string& GetDBTimeout() const override { return Read("timeout", timeout_); }
  const std::string& GetAppPort() const override { return Unused(); }
  const std::string& GetSMTPPort() const override { return Unused(); }
  const std::string& GetSMTPHost() const override { return Unused(); }
  const std::string& GetSMTPUser() const override { return Unused(); }
  const std::string& GetSMTPPassword() const override { return Unused(); }
  const std::string& GetStaticVersion() const override { return Unused(); }
  bool IsGAEnabled() const override { return false; }
  const std::string& GetAdminEmail() const override { return Unused(); }
  const std::string& GetAdminUser() const override { return Unused(); }
  const std::string& GetAdminPassword() const override { return Unused(); }
  const std::string& GetCacheSyncInterval() const override { return Unused(); }
  const std::string& GetAccessLog() const override { return Unused(); }
  const std::string& GetMetricsAddr() const override { return Unused(); }
  // Returns by value, so Unused is called just for the failure it reports and its string is
  // dropped.
  std::chrono::seconds GetShutdownTimeout() const override {
    Unused();
    return {};
  }
  const std::string& GetSiteURL() const override { return Unused(); }
  std::size_t GetPageSize() const override { return 0; }
  bool IsCacheHeadersEnabled() const override { return false; }
  const std::string& GetMailRate() const override { return Unused(); }
  const std::string& GetCacheMaxMB() const override { return Unused(); }
  const std::string& GetUploadDir() const override { return Unused(); }

 private:
  // Every caller passes one of this fake's own members, which outlive the call.
  const std::string& Read(const char* what, const std::string& value) const {
    reads.push_back(what);
    return value;  // NOLINT(bugprone-return-const-ref-from-parameter)
  }
  const std::string& Unused() const {
    // Does not stop the test, so the function still has to return something; the static string
    // gives the reference a target that outlives the call.
    ADD_FAILURE() << "Init reads only the database settings";
    static const std::string none;
    return none;
  }
};

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = platform::sql::testing::ServerFromEnv();
    // Skipping in SetUp keeps the test body from running, so the tests can rely on server_ being
    // filled.
    if (!server) GTEST_SKIP() << "VELNORIK_TEST_DB_* are not set";
    server_ = *server;
  }
  platform::sql::Config server_;
};

TEST_F(InitTest, ReadsTheSettingsInOrderAndHandsOutAPingedPool) {
  FakeEnv env(server_);
  auto pool = Init(env);
  ASSERT_TRUE(pool) << pool.error().Text();
  // Comparing the whole list checks the order and also that no setting is read twice.
  EXPECT_EQ(env.reads, (std::vector<std::string>{"user", "password", "host", "port", "name", "timeout"}));
  // The connection that the ping opened has gone back to the pool, where it waits for the first
  // query.
  EXPECT_EQ((*pool)->IdleConnections(), 1u);
  auto rows = platform::RunSync((*pool)->Query(platform::Context{}, "SELECT DATABASE()"));
  ASSERT_TRUE(rows);
  std::string database;
  ASSERT_TRUE(rows->First());
  // Scan returns an error object, so false is the success case.
  ASSERT_FALSE(rows->First()->Scan(&database));
  EXPECT_EQ(database, server_.dbname);
}

TEST_F(InitTest, AHostListReachesTheFirstNodeThatAnswers) {
  const std::string real = server_.host + ":" + std::to_string(server_.port);
  // The port was free a moment ago, so a connection to it is expected to be refused and the pool
  // has to move on.
  const std::string dead = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::string bracketed = "[" + server_.host + "]:" + std::to_string(server_.port);
  // The server that answers stands second, first, third and, in brackets, second again, so both
  // the first choice and the fallbacks are covered.
  const std::string hostLists[] = {dead + "," + real, real + "," + dead, dead + "," + dead + "," + real,
                                   dead + "," + bracketed};
  for (const std::string& hosts : hostLists) {
    FakeEnv env(server_);
    env.host_ = hosts;
    // If an entry's own port were ignored, the connection would go to port 1 and the test would
    // fail.
    env.port_ = "1";  // every entry names its own port
    auto pool = Init(env);
    ASSERT_TRUE(pool) << hosts << ": " << pool.error().Text();
    // A query shows that the pool works beyond the ping that Init has already done.
    EXPECT_TRUE(platform::RunSync((*pool)->Query(platform::Context{}, "SELECT 1"))) << hosts;
  }
}

TEST_F(InitTest, FailuresCarryTheClientsError) {
  struct Case {
    std::string name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*spoil)(FakeEnv&);
    // Just the beginning is compared, because the rest of a client message can depend on the
    // machine, such as the user name or the system's error code.
    std::string textStart;
  };
  // The cases for port, timeout and host entries fail while the settings are parsed; the others
  // need the client to attempt a connection. Cases that append to host_ keep the real host as a
  // valid first entry, so the appended one is what gets refused: adding a lone comma, for example,
  // leaves an empty second entry.
  const Case cases[] = {
      {"wrong password", [](FakeEnv& env) { env.password_ += "-wrong"; }, "Access denied for user '"},
      {"unknown database", [](FakeEnv& env) { env.name_ = "velnorik_no_such_db"; },
       "Unknown database 'velnorik_no_such_db'"},
      {"server down", [](FakeEnv& env) { env.port_ = std::to_string(FreeLoopbackPort()); },
       "Can't connect to server on '127.0.0.1' ("},
      {"port not a number", [](FakeEnv& env) { env.port_ = "33o6"; },
       "db: DB_PORT must be a port number from 1 to 65535, not \"33o6\""},
      {"port out of range", [](FakeEnv& env) { env.port_ = "70000"; },
       "db: DB_PORT must be a port number from 1 to 65535, not \"70000\""},
      {"timeout zero", [](FakeEnv& env) { env.timeout_ = "0"; },
       "db: DB_TIMEOUT must be a number of seconds from 1 to 3600, not \"0\""},
      {"timeout with a unit", [](FakeEnv& env) { env.timeout_ = "30s"; },
       "db: DB_TIMEOUT must be a number of seconds from 1 to 3600, not \"30s\""},
      {"timeout negative", [](FakeEnv& env) { env.timeout_ = "-5"; },
       "db: DB_TIMEOUT must be a number of seconds from 1 to 3600, not \"-5\""},
      {"timeout too long", [](FakeEnv& env) { env.timeout_ = "3601"; },
       "db: DB_TIMEOUT must be a number of seconds from 1 to 3600, not \"3601\""},
      {"empty host entry", [](FakeEnv& env) { env.host_ += ","; },
       "db: DB_HOST entry \"\" must be host or host:port with a port from 1 to 65535"},
      {"host entry port not a number", [](FakeEnv& env) { env.host_ = "127.0.0.1:33o6," + env.host_; },
       "db: DB_HOST entry \"127.0.0.1:33o6\" must be host"},
      {"host entry port empty", [](FakeEnv& env) { env.host_ = "127.0.0.1:," + env.host_; },
       "db: DB_HOST entry \"127.0.0.1:\" must be host"},
      {"host entry port out of range", [](FakeEnv& env) { env.host_ += ",[::1]:0"; },
       "db: DB_HOST entry \"[::1]:0\" must be host"},
      {"host entry bracket with empty port", [](FakeEnv& env) { env.host_ += ",[::1]:"; },
       "db: DB_HOST entry \"[::1]:\" must be host"},
      {"host entry bracket then text", [](FakeEnv& env) { env.host_ += ",[::1]x"; },
       "db: DB_HOST entry \"[::1]x\" must be host"},
      {"host entry unclosed bracket", [](FakeEnv& env) { env.host_ += ",[::1"; },
       "db: DB_HOST entry \"[::1\" must be host"},
      {"host entry without host", [](FakeEnv& env) { env.host_ += ",:3306"; },
       "db: DB_HOST entry \":3306\" must be host"},
      {"every node down",
       [](FakeEnv& env) {
         // The first entry names its own port and the second takes DB_PORT, so both ways of
         // finding a port lead to a node that is down.
         env.host_ = "127.0.0.1:" + std::to_string(FreeLoopbackPort()) + ",127.0.0.1";
         env.port_ = std::to_string(FreeLoopbackPort());
       },
       "Can't connect to server on '127.0.0.1' ("},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change does not carry over into the next.
    FakeEnv env(server_);
    c.spoil(env);
    auto pool = Init(env);
    // Must hold before the error is read below, since a successful result has none.
    ASSERT_FALSE(pool) << c.name;
    EXPECT_TRUE(pool.error().Text().starts_with(c.textStart)) << c.name << ": " << pool.error().Text();
  }
}

}  // namespace
}  // namespace services::db
