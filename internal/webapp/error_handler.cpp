/*
 * Turns an error that reached the HTTP application into an error page, and unless it is a
 * not-found also into a log line and a mail to the administrator. The error's own code goes into
 * the log and the mail, while the answer's status and the page's content are each derived from it
 * separately. The returned handler refers to the service provider, which must outlive it.
 */
#include "internal/webapp/error_handler.hpp"

#include <fmt/format.h>

#include "internal/services/handler/site.hpp"
#include "platform/log/log.hpp"
#include "platform/view/value.hpp"

namespace webapp {

namespace {

namespace http = platform::http;
namespace view = platform::view;
namespace log = platform::log;
using platform::Error;
using platform::Task;

constexpr int kNotFound = 404;
constexpr int kInternalError = 500;

view::Map PageData(int code) {
  view::Map data;
  if (code == kNotFound) {
    data = {
        {"pageTitle", "Страница не найдена"}, {"code", kNotFound}, {"text", "Запрашиваемая вами страница не найдена"}};
  } else {
    // Serves every code but 404: a 403 is answered with status 403, yet its page shows these texts
    // and 500.
    data = {{"pageTitle", "Внутренняя ошибка"},
            {"code", kInternalError},
            {"text", "Внутренняя ошибка сервера, идем исправлять..."}};
  }
  data.emplace("headTitle", std::string(services::handler::kSiteTitle));
  return data;
}

// The answer's status: a client error keeps its own code, anything else
// that is not a not-found is a 500.
int StatusOf(int code) {
  // A 503 goes out as 500, though the log and the mail still say 503.
  if (code == kNotFound || (code >= 400 && code < 500)) return code;
  return kInternalError;
}

// One line per error, mail or not: "error CODE METHOD PATH: TEXT".
void LogError(const http::Ctx& ctx, int code, const std::string& text) {
  // The dash stands in for an empty field, so the method and the path keep their places in the
  // line.
  const auto orDash = [](std::string_view field) { return field.empty() ? std::string("-") : log::Escape(field); };
  log::Print(fmt::format("error {} {} {}: {}", code, orDash(ctx.Method()), orDash(ctx.Path()), log::Escape(text)));
}

void MailAdministrator(const interfaces::IServiceProvider& sp, int code, const std::string& text) {
  sp.GetMailerService().Post({.recipient = sp.GetEnvService().GetAdminEmail(),
                              .subject = fmt::format("Ошибка на сайте {}", kSiteDomain),
                              .text = fmt::format("Код: {}\r\nТекст: {}", code, text),
                              .code = code});
}

// The error is taken by value so that it lives in the coroutine's frame; text refers into it and
// stays valid if the task runs after the caller's error is gone. ctx and sp are references and
// must last until the task ends.
Task<Error> HandleError(const interfaces::IServiceProvider& sp, http::Ctx& ctx, Error error) {
  const std::string& text = error.Text();
  const int code = error.IsHttp() ? error.Code() : kInternalError;
  // An error without a text is logged but not mailed.
  if (code != kNotFound) {
    LogError(ctx, code, text);
    // Queued: the visitor's page never waits for the mail.
    if (!text.empty()) MailAdministrator(sp, code, text);
  }
  ctx.Status(StatusOf(code));
  co_return ctx.Render("error", PageData(code), "_layout");
}

}  // namespace

http::ErrorHandler initErrorHandler(const interfaces::IServiceProvider& sp) {
  // The lambda is not a coroutine itself, so the task it returns does not depend on the lambda
  // staying alive.
  return [&sp](http::Ctx& ctx, const Error& error) { return HandleError(sp, ctx, error); };
}

}  // namespace webapp
