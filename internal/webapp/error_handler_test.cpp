/*
 * Runs the error handler against fakes and checks what comes out of it. The fixture wires a fake
 * environment and mailer into a mocked service provider; a test builds a request context around a
 * recording renderer, lets the handler finish on a private event loop, then reads the response,
 * the recorded renders, the posted mails and the captured standard error. One table covers page,
 * status and mail together. Tests of their own cover the log line, the code posted with a mail, a
 * failing render and headers set before the error.
 */
#include "internal/webapp/error_handler.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/interfaces/mock_service_provider.hpp"
#include "internal/services/env/fake.hpp"
#include "platform/context/run_sync.hpp"

namespace webapp {
namespace {

namespace http = platform::http;
namespace view = platform::view;
using interfaces::MockServiceProvider;
using platform::Error;
using platform::Task;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::NiceMock;
using ::testing::ReturnRef;

// The texts of a posted mail without its code. The defaulted comparison lets ElementsAre match a
// whole mail at once.
struct SentMail {
  std::string recipient, subject, text;
  bool operator==(const SentMail&) const = default;
};

// Keeps what was posted; the error handler never sends itself.
class FakeMailer : public interfaces::IMailer {
 public:
  Task<Error> Send(std::string, std::string, std::string) override {
    // Marks the test as failed but still completes with success, so the handler runs on and the
    // remaining expectations are checked too.
    ADD_FAILURE() << "the error handler sent a mail and waited for it";
    co_return Error();
  }
  void Post(interfaces::ErrorMail mail) override {
    sent.push_back({std::move(mail.recipient), std::move(mail.subject), std::move(mail.text)});
    // Reading mail after the moves above is fine: they took only its strings. Both vectors grow
    // together, so codes[i] belongs to sent[i].
    codes.push_back(mail.code);
  }
  interfaces::MailCounts Counts() const override { return {}; }
  std::vector<SentMail> sent;
  std::vector<int> codes;
};

// Keeps what it was asked to render and answers with a fixed page or error.
class StubRenderer : public http::Renderer {
 public:
  platform::Result<std::string> Render(std::string_view viewName, const view::Value& data, std::string_view layout,
                                       std::string /*room*/) const override {
    // Recorded before the failure check, so a render that fails is kept as well. The names are
    // copied because the parameters are only views of the caller's text.
    renders.push_back({std::string(viewName), std::string(layout), data});
    if (failure) return platform::Fail(failure);
    return std::string("<html>error page</html>");
  }
  struct Call {
    std::string view, layout;
    view::Value data;
  };
  // Mutable because Render is const in the interface and still has to record its calls.
  mutable std::vector<Call> renders;
  // Empty by default, which means success; once a test sets it, later renders fail with it.
  Error failure;
};

// The view data as text, for comparing: texts as they are, integers in decimal.
std::map<std::string, std::string> Flatten(const view::Value& data) {
  std::map<std::string, std::string> flat;
  // AsMap() is dereferenced without a check, so data must hold a map. A value that is neither text
  // nor integer gets no key in the result.
  for (const auto& [key, value] : *data.AsMap()) {
    if (auto text = value.AsText()) flat[key] = std::string(*text);
    if (auto number = value.AsInt()) flat[key] = std::to_string(*number);
  }
  return flat;
}

// Whole maps are compared, so an additional text or integer key on the page fails the test just as
// a missing one does.
const std::map<std::string, std::string> kNotFoundPage = {
    {"pageTitle", "Страница не найдена"},
    {"code", "404"},
    {"text", "Запрашиваемая вами страница не найдена"},
    {"headTitle", "Морвалин - статьи про PHP, Go, алгоритмы"},
};
// The page says 500 whatever the error's own code is: a 405 is answered with status 405 and mailed
// as 405, yet its page shows 500.
const std::map<std::string, std::string> kInternalErrorPage = {
    {"pageTitle", "Внутренняя ошибка"},
    {"code", "500"},
    {"text", "Внутренняя ошибка сервера, идем исправлять..."},
    {"headTitle", "Морвалин - статьи про PHP, Go, алгоритмы"},
};

class ErrorHandlerTest : public ::testing::Test {
 protected:
  ErrorHandlerTest() {
    // The mock hands out references to the fixture's own fakes. They are declared before sp_ and
    // therefore outlive it.
    ON_CALL(sp_, GetEnvService()).WillByDefault(ReturnRef(env_));
    ON_CALL(sp_, GetMailerService()).WillByDefault(ReturnRef(mailer_));
    env_.adminEmail = adminEmail_;
  }

  // Runs the handler for error on a fresh request and returns its result.
  Error Handle(http::Ctx& ctx, const Error& error) {
    // Each call builds a new handler, so nothing kept inside one carries over to the next error;
    // what adds up between calls is in mailer_ and renderer_.
    auto handler = initErrorHandler(sp_);
    return platform::RunSync(handler(ctx, error));
  }

  const std::string adminEmail_ = "admin@example.org";
  services::env::FakeEnv env_;
  FakeMailer mailer_;
  NiceMock<MockServiceProvider> sp_;
  StubRenderer renderer_;
};

struct Case {
  std::string name;
  Error error;
  int status;
  std::map<std::string, std::string> page;
  std::optional<std::string> mailText;  // none: no mail

  // GoogleTest finds this function by argument-dependent lookup and prints the row's name in its
  // messages.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ErrorPages : public ErrorHandlerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ErrorPages, ShowThePageAndMailAllButNotFound) {
  const Case& c = GetParam();
  http::Ctx ctx(http::Request{}, &renderer_);
  ::testing::internal::CaptureStderr();
  // An empty result means the handler has dealt with the error. The log is captured only to keep
  // it out of the test's output.
  EXPECT_FALSE(Handle(ctx, c.error));
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(ctx.Res().status, c.status);
  EXPECT_EQ(std::get<std::string>(ctx.Res().body), "<html>error page</html>");
  // An assertion rather than an expectation, because the lines below index renders[0].
  ASSERT_EQ(renderer_.renders.size(), 1u);
  EXPECT_EQ(renderer_.renders[0].view, "error");
  EXPECT_EQ(renderer_.renders[0].layout, "_layout");
  EXPECT_EQ(Flatten(renderer_.renders[0].data), c.page);
  if (c.mailText) {
    EXPECT_THAT(mailer_.sent, ElementsAre(SentMail{"admin@example.org", "Ошибка на сайте morvalin.ru", *c.mailText}));
  } else {
    EXPECT_THAT(mailer_.sent, IsEmpty());
  }
}

// The code decides, not the text. A 413 is answered with 413, a 503 with 500 although its mail
// still says 503, and an error without a code counts as 500 in both. The plain error reading "Not
// Found" therefore gets the internal-error page. The two rows with an empty text expect the page
// but no mail.
INSTANTIATE_TEST_SUITE_P(
    WebApp, ErrorPages,
    ::testing::Values(
        Case{"NotFound", Error::Http(404, "Not Found"), 404, kNotFoundPage, std::nullopt},
        Case{"BadRequest", Error::Http(400, "Bad Request"), 400, kInternalErrorPage, "Код: 400\r\nТекст: Bad Request"},
        Case{"MethodNotAllowed", Error::Http(405, "Method Not Allowed"), 405, kInternalErrorPage,
             "Код: 405\r\nТекст: Method Not Allowed"},
        Case{"RequestTimeout", Error::Http(408, "Request Timeout"), 408, kInternalErrorPage,
             "Код: 408\r\nТекст: Request Timeout"},
        Case{"BodyTooLarge", Error::Http(413, "Request Entity Too Large"), 413, kInternalErrorPage,
             "Код: 413\r\nТекст: Request Entity Too Large"},
        Case{"UnprocessableBody", Error::Http(422, "Unprocessable Entity"), 422, kInternalErrorPage,
             "Код: 422\r\nТекст: Unprocessable Entity"},
        Case{"HeadTooLarge", Error::Http(431, "Request Header Fields Too Large"), 431, kInternalErrorPage,
             "Код: 431\r\nТекст: Request Header Fields Too Large"},
        Case{"ServerSideHttpError", Error::Http(503, "Service Unavailable"), 500, kInternalErrorPage,
             "Код: 503\r\nТекст: Service Unavailable"},
        Case{"StorageFailure", Error("dial tcp 127.0.0.1:3306: connect: connection refused"), 500, kInternalErrorPage,
             "Код: 500\r\nТекст: dial tcp 127.0.0.1:3306: connect: connection refused"},
        Case{"PlainErrorThatReadsLikeNotFound", Error("Not Found"), 500, kInternalErrorPage,
             "Код: 500\r\nТекст: Not Found"},
        Case{"EmptyText", Error(""), 500, kInternalErrorPage, std::nullopt},
        Case{"HttpErrorWithEmptyText", Error::Http(500, ""), 500, kInternalErrorPage, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(ErrorHandlerTest, EveryErrorButNotFoundIsLoggedInOneLine) {
  struct LogCase {
    std::string method, path;
    Error error;
    std::string line;  // without the date and time; empty: nothing logged
  };
  // An empty method or path is logged as a dash, and line breaks inside the text are written as
  // escapes, which keeps one error on one line. An empty text is still logged, though it is not
  // mailed.
  const std::vector<LogCase> cases = {
      {"POST", "/", Error::Http(405, "Method Not Allowed"), "error 405 POST /: Method Not Allowed\n"},
      {"GET", "/tag/x", Error("Error 1146: Table 'blog.tag' doesn't exist"),
       "error 500 GET /tag/x: Error 1146: Table 'blog.tag' doesn't exist\n"},
      {"", "", Error::Http(431, "Request Header Fields Too Large"), "error 431 - -: Request Header Fields Too Large\n"},
      {"GET", "/a", Error("two\r\nlines"), "error 500 GET /a: two\\r\\nlines\n"},
      {"GET", "/a", Error(""), "error 500 GET /a: \n"},
      {"GET", "/no/such/page", Error::Http(404, "Not Found"), ""},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.target = c.path;
    http::Ctx ctx(std::move(request), &renderer_);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(Handle(ctx, c.error));
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.line.empty()) {
      EXPECT_EQ(log, "") << c.path;
    } else {
      EXPECT_THAT(log, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*")) << log;
      // The stamp takes 10 characters for the date, 8 for the time and a blank after each, 20 in
      // all. The minimum keeps substr from throwing on a shorter log, which then simply fails the
      // comparison.
      EXPECT_EQ(log.substr(std::min<std::size_t>(log.size(), 20)), c.line);
    }
  }
}

TEST_F(ErrorHandlerTest, MailsAreCountedByTheErrorsOwnCode) {
  http::Ctx ctx(http::Request{}, &renderer_);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(Handle(ctx, Error::Http(405, "Method Not Allowed")));
  EXPECT_FALSE(Handle(ctx, Error("boom")));
  ::testing::internal::GetCapturedStderr();
  // The plain error has Code() 0 and is posted as 500; the 405 keeps its code.
  EXPECT_THAT(mailer_.codes, ElementsAre(405, 500));
}

TEST_F(ErrorHandlerTest, RenderFailureIsReturned) {
  renderer_.failure = Error("views: no view \"error\"");
  http::Ctx ctx(http::Request{}, &renderer_);
  // The caller gets the renderer's error back, not the 404 the handler was called with.
  EXPECT_EQ(Handle(ctx, Error::Http(404, "Not Found")).Text(), "views: no view \"error\"");
}

TEST_F(ErrorHandlerTest, KeepsHeadersAlreadySet) {
  http::Ctx ctx(http::Request{}, &renderer_);
  // HTTP requires Allow on a 405 answer, so the handler must not drop headers set before it ran.
  ctx.SetHeader("Allow", "GET, HEAD");
  EXPECT_FALSE(Handle(ctx, Error::Http(405, "Method Not Allowed")));
  EXPECT_EQ(ctx.Res().headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(ctx.Res().status, 405);
}

}  // namespace
}  // namespace webapp
