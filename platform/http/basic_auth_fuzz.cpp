// libFuzzer target for the administration guard: the input is the
// "Authorization" header. The guard lets the request pass only with the one
// user's credentials and otherwise answers 401 with the challenge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/basic_auth.hpp"
#include "platform/http/stage_test_support.hpp"

namespace {

using namespace platform::http;

// "admin:s3cret" in standard Base64.
constexpr std::string_view kEncodedCredentials = "YWRtaW46czNjcmV0";

bool CarriesTheCredentials(std::string_view header) {
  if (header.size() <= 6 || header.substr(6) != kEncodedCredentials) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if ((header[i] | 0x20) != "basic"[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A guard of its own for every input: one that had seen five refusals would make the next input wait.
  const Handler guard = BasicAuth("admin", "s3cret", [](std::string_view) {});
  const std::string header(reinterpret_cast<const char*>(data), size);
  Ctx ctx = testing::MakeCtx("GET", "/admin", {{"Authorization", header}});
  testing::NextSpy next;
  next.Attach(ctx);
  const auto error = testing::RunStage(guard, ctx);
  if (error) std::abort();
  const bool passed = next.calls == 1;
  if (passed != CarriesTheCredentials(header)) std::abort();
  if (!passed && (ctx.Res().status != 401 || ctx.Res().headers.Get("WWW-Authenticate") != "basic realm=Restricted")) {
    std::abort();
  }
  return 0;
}
