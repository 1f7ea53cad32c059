#pragma once

// Helpers for the unit tests of stages: a request context built by hand and
// a way to run one stage on it to the end.

#include <string>
#include <utility>
#include <vector>

#include "platform/context/run_sync.hpp"
#include "platform/http/ctx.hpp"

namespace platform::http::testing {

inline Ctx MakeCtx(std::string method, std::string target,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  for (auto& [name, value] : headers) request.headers.Add(name, std::move(value));
  return Ctx(std::move(request), nullptr);
}

// Counts how often the stage passed the request on and answers with next.
struct NextSpy {
  int calls = 0;
  Error next;

  void Attach(Ctx& ctx) {
    ctx.SetNext([this]() -> Task<Error> {
      ++calls;
      co_return next;
    });
  }
};

inline Error RunStage(const Handler& stage, Ctx& ctx) { return RunSync(stage(ctx)); }

inline std::string BodyText(const Ctx& ctx) {
  const auto* text = std::get_if<std::string>(&ctx.Res().body);
  return text != nullptr ? *text : std::string("<file body>");
}

}  // namespace platform::http::testing
