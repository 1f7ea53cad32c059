/*
 * Runs the recovery stage in front of a fake next stage that either throws or returns, and checks
 * the error that comes out.
 */
#include "platform/http/recovery.hpp"

#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http/stage_test_support.hpp"

namespace platform::http {
namespace {

using testing::MakeCtx;
using testing::RunStage;

template <class Thrown>
Error RecoverFrom(Thrown thrown) {
  auto ctx = MakeCtx("GET", "/");
  ctx.SetNext([thrown = std::move(thrown)]() -> Task<Error> {
    throw thrown;
    // Never reached, but it makes the lambda a coroutine, so the exception travels through the
    // task.
    co_return Error();
  });
  return RunStage(Recovery(), ctx);
}

TEST(Recovery, ThrownValuesBecomeErrorsWithTheirText) {
  EXPECT_EQ(RecoverFrom(std::runtime_error("index out of range")).Text(), "index out of range");
  EXPECT_EQ(RecoverFrom(std::string("broken")).Text(), "broken");
  // Thrown is deduced as const char*, which exercises that catch clause and not the one for
  // std::string.
  EXPECT_EQ(RecoverFrom("plain text").Text(), "plain text");

  const auto fromInt = RecoverFrom(42);
  EXPECT_TRUE(fromInt);
  EXPECT_EQ(fromInt.Text(), "unknown exception");
  EXPECT_FALSE(fromInt.IsHttp());
}

TEST(Recovery, ReturnedErrorsAndSuccessPassThroughUntouched) {
  const auto notFound = Error::Http(404, "Not Found");
  for (const auto& returned : {Error(), notFound}) {
    auto ctx = MakeCtx("GET", "/");
    testing::NextSpy next{.calls = 0, .next = returned};
    next.Attach(ctx);
    EXPECT_TRUE(RunStage(Recovery(), ctx).Is(returned));
    // The next stage must run exactly once, whether it succeeds or fails.
    EXPECT_EQ(next.calls, 1);
  }
}

}  // namespace
}  // namespace platform::http
