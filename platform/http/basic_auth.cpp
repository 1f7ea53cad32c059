#include "platform/http/basic_auth.hpp"

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/http/login_throttle.hpp"
#include "platform/log/log.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/text.hpp"

namespace platform::http {

namespace {

// Equal lengths compare every byte, so the time taken does not tell how
// much of a guess was right.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

void Refuse(Ctx& ctx, int status, std::string text) {
  ctx.Status(status);
  ctx.Send("text/plain; charset=utf-8", std::move(text));
}

// Whole seconds, rounded up: what "Retry-After" can say.
long long SecondsUp(LoginThrottle::Clock::duration wait) {
  return std::chrono::ceil<std::chrono::seconds>(wait).count();
}

// One line per refused login, for the operator and for tools that block
// addresses; the password never appears in it.
std::string RefusalLine(std::string_view address, const std::optional<Credentials>& credentials,
                        LoginThrottle::Clock::duration wait) {
  std::string line = fmt::format("login refused from {}", address.empty() ? "-" : log::Escape(address));
  line += credentials ? fmt::format(" user=\"{}\"", log::Escape(credentials->user, 100)) : " (malformed credentials)";
  if (wait > LoginThrottle::Clock::duration::zero()) line += fmt::format(", waits {} s", SecondsUp(wait));
  return line;
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view header) {
  constexpr std::size_t kSchemeLength = 6;  // "basic" and the separator after it
  if (header.size() <= kSchemeLength || !text::EqualFold(header.substr(0, 5), "basic")) return std::nullopt;
  auto decoded = text::Base64Decode(header.substr(kSchemeLength));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Handler BasicAuth(std::string user, std::string password, LogWriter writeLog) {
  if (!writeLog) writeLog = [](std::string_view line) { log::Print(line); };
  auto throttle = std::make_shared<LoginThrottle>();
  return [user = std::move(user), password = std::move(password), writeLog = std::move(writeLog),
          throttle](Ctx& ctx) -> Task<Error> {
    const std::string_view address = ctx.Req().remoteAddress;
    const auto now = LoginThrottle::Clock::now();
    // A waiting address is not even looked at: a right guess would pass unseen otherwise.
    if (const auto wait = throttle->WaitLeft(address, now); wait > LoginThrottle::Clock::duration::zero()) {
      ctx.SetHeader("Retry-After", std::to_string(SecondsUp(wait)));
      Refuse(ctx, 429, "Too Many Requests");
      co_return Error();
    }
    const std::string_view authorization = ctx.Header("Authorization");
    const auto credentials = ParseBasicAuthorization(authorization);
    if (credentials && credentials->user == user && ConstantTimeEqual(credentials->password, password)) {
      throttle->Succeeded(address);
      co_return co_await ctx.Next();
    }
    // A request without credentials is a browser asking for the login box, not a guess.
    if (!authorization.empty()) writeLog(RefusalLine(address, credentials, throttle->Failed(address, now)));
    ctx.SetHeader("WWW-Authenticate", "basic realm=Restricted");
    Refuse(ctx, 401, "Unauthorized");
    co_return Error();
  };
}

}  // namespace platform::http
