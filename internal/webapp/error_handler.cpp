#include "internal/webapp/error_handler.hpp"

#include <fmt/format.h>

#include "internal/services/handler/site.hpp"
#include "platform/log/log.hpp"
#include "platform/view/value.hpp"

namespace webapp {

namespace {

namespace http = platform::http;
namespace view = platform::view;
using platform::Error;
using platform::Task;

constexpr int kNotFound = 404;
constexpr int kInternalError = 500;

view::Map PageData(int code) {
  view::Map data;
  if (code == kNotFound) {
    data = {{"pageTitle", "Страница не найдена"},
            {"code", kNotFound},
            {"text", "Запрашиваемая вами страница не найдена"}};
  } else {
    data = {{"pageTitle", "Внутренняя ошибка"},
            {"code", kInternalError},
            {"text", "Внутренняя ошибка сервера, идем исправлять..."}};
  }
  data.emplace("headTitle", std::string(services::handler::kSiteTitle));
  return data;
}

Task<Error> MailAdministrator(const interfaces::IServiceProvider& sp, int code, const std::string& text) {
  const std::string& recipient = sp.GetEnvService().GetAdminEmail();
  co_return co_await sp.GetMailerService().Send(recipient, fmt::format("Ошибка на сайте {}", kSiteDomain),
                                                fmt::format("Код: {}\r\nТекст: {}", code, text));
}

Task<Error> HandleError(const interfaces::IServiceProvider& sp, http::Ctx& ctx, Error error) {
  const std::string& text = error.Text();
  const int code = error.IsHttp() ? error.Code() : kInternalError;
  if (code != kNotFound && !text.empty()) {
    // A failed mail must not cost the visitor the page.
    if (auto mailError = co_await MailAdministrator(sp, code, text)) platform::log::Print(mailError.Text());
  }
  ctx.Status(code == kNotFound ? kNotFound : kInternalError);
  co_return ctx.Render("error", PageData(code), "_layout");
}

}  // namespace

http::ErrorHandler initErrorHandler(const interfaces::IServiceProvider& sp) {
  return [&sp](http::Ctx& ctx, const Error& error) { return HandleError(sp, ctx, error); };
}

}  // namespace webapp
