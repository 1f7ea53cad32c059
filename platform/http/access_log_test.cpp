/*
 * Checks the text that two writers produce, the access log line and the metrics exposition, by
 * comparing each whole output with an exact string. The log cases build a request, set its status
 * and pass an Answered with a fixed time and duration to FormatAccessLine. No file is opened and
 * no writer thread runs.
 */
#include "platform/http/access_log.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/prometheus.hpp"

namespace platform::http {
namespace {

struct LineCase {
  std::string method, target;
  unsigned version;
  // Headers feed three fields of the line: Referer and User-Agent at its end, and the user name
  // from Basic credentials in third place, without the password.
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::uint64_t bytes;
  std::string client;
  std::string expected;
};

// The zone is set to UTC before any formatting, so that the expected +0000 holds on every machine.
TEST(AccessLogTest, LinesInTheCombinedFormat) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t when = 1'700'000'000;  // 14/Nov/2023:22:13:20 UTC
  const LineCase cases[] = {
      {"GET",
       "/a?b=1",
       11,
       {{"Referer", "http://x/"}, {"User-Agent", "curl"}},
       200,
       12,
       "10.0.0.1",
       "10.0.0.1 - - [14/Nov/2023:22:13:20 +0000] \"GET /a?b=1 HTTP/1.1\" 200 12 \"http://x/\" \"curl\" 1.500\n"},
      {"HEAD",
       "/",
       10,
       {},
       304,
       0,
       "::1",
       "::1 - - [14/Nov/2023:22:13:20 +0000] \"HEAD / HTTP/1.0\" 304 0 \"-\" \"-\" 1.500\n"},
      // Nothing readable arrived: no request line.
      {"", "", 11, {}, 400, 11, "", "- - - [14/Nov/2023:22:13:20 +0000] \"-\" 400 11 \"-\" \"-\" 1.500\n"},
      {"GET",
       "/\"q\"\\\x01",
       11,
       {{"Authorization", "Basic YWRtaW46cHc="}, {"User-Agent", "\xD0\xAF"}},
       500,
       3,
       "c",
       "c - admin [14/Nov/2023:22:13:20 +0000] \"GET /\\x22q\\x22\\x5C\\x01 HTTP/1.1\" 500 3 \"-\" \"\\xD0\\xAF\" "
       "1.500\n"},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    request.version = c.version;
    for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
    Ctx ctx(std::move(request), nullptr);
    ctx.Status(c.status);
    // Answered refers to ctx and views c.client, so both must outlive the call. The 1500
    // microseconds come out as 1.500 milliseconds.
    const Answered answered{ctx, c.client, c.bytes, std::chrono::microseconds(1500)};
    EXPECT_EQ(FormatAccessLine(answered, when), c.expected);
  }
}

TEST(ExpositionTest, FamiliesSamplesAndEscapedLabels) {
  Exposition out;
  out.Family("x_total", "counter", "Things.");
  // The label value holds a quote, a backslash and a newline, and each comes out as a
  // two-character escape.
  out.Sample("x_total", {{"route", "/a\"b\\c\nd"}, {"status", "2xx"}}, 3);
  out.Sample("x_total", 0.25);
  // A sample whose family was not announced gets no HELP or TYPE lines.
  out.Sample("y", {{"le", "+Inf"}}, 1e21);
  EXPECT_EQ(out.Text(),
            "# HELP x_total Things.\n# TYPE x_total counter\n"
            "x_total{route=\"/a\\\"b\\\\c\\nd\",status=\"2xx\"} 3\n"
            "x_total 0.25\n"
            "y{le=\"+Inf\"} 1e+21\n");
}

}  // namespace
}  // namespace platform::http
