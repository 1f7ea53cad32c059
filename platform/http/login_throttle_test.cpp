/*
 * Drives the throttle with made-up times passed as arguments, so hours of waiting are tested
 * without sleeping. The cases cover how waits grow, what makes an address start afresh, and which
 * entries a full table drops.
 */
#include "platform/http/login_throttle.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

using std::chrono::seconds;
using Clock = LoginThrottle::Clock;

// The clock's epoch; the tests use only offsets from it.
const Clock::time_point kStart{};

TEST(LoginThrottle, WaitsGrowAfterTheFreeFailuresUpToTheLongest) {
  LoginThrottle throttle({.freeFailures = 3,
                          .firstWait = seconds(10),
                          .longestWait = seconds(60),
                          .forgetAfter = seconds(3600),
                          .maxAddresses = 10});
  // failure number → the wait it starts
  const std::vector<std::pair<int, seconds>> waits = {{1, seconds(0)},  {2, seconds(0)},  {3, seconds(10)},
                                                      {4, seconds(20)}, {5, seconds(40)}, {6, seconds(60)},
                                                      {7, seconds(60)}, {40, seconds(60)}};
  Clock::time_point now = kStart;
  int failures = 0;
  for (const auto& [number, wait] : waits) {
    Clock::duration started{};
    // Runs up to the listed failure number, so the step from 7 to 40 adds 33 failures and started
    // keeps the last one's wait.
    while (failures < number) {
      // Each failure comes one second after the previous wait ended, far below the forget time, so
      // the count keeps growing.
      now += throttle.WaitLeft("a", now) + seconds(1);
      started = throttle.Failed("a", now);
      ++failures;
    }
    EXPECT_EQ(started, wait) << number;
    EXPECT_EQ(throttle.WaitLeft("a", now), wait) << number;
    EXPECT_EQ(throttle.WaitLeft("b", now), Clock::duration::zero());
  }
}

TEST(LoginThrottle, ASuccessOrALongQuietForgetsTheAddress) {
  LoginThrottle throttle({.freeFailures = 1,
                          .firstWait = seconds(10),
                          .longestWait = seconds(600),
                          .forgetAfter = seconds(100),
                          .maxAddresses = 10});
  // With one free failure, the very first one already starts a wait.
  EXPECT_EQ(throttle.Failed("a", kStart), seconds(10));
  EXPECT_EQ(throttle.Failed("a", kStart + seconds(11)), seconds(20));
  throttle.Succeeded("a");
  EXPECT_EQ(throttle.Addresses(), 0u);
  // Without the success this would be the third failure and start 40 s.
  EXPECT_EQ(throttle.Failed("a", kStart + seconds(40)), seconds(10));
  // Quiet for the forget time after the wait ended: the next failure is a first one again.
  EXPECT_EQ(throttle.Failed("a", kStart + seconds(40 + 10 + 100)), seconds(10));
}

TEST(LoginThrottle, HoldsABoundedNumberOfAddresses) {
  LoginThrottle throttle({.freeFailures = 1,
                          .firstWait = seconds(10),
                          .longestWait = seconds(600),
                          .forgetAfter = seconds(3600),
                          .maxAddresses = 100});
  // Its time is later than that of the other addresses, yet only the order of calls decides who is
  // evicted.
  throttle.Failed("kept", kStart + seconds(1000));
  for (int i = 0; i < 10000; ++i) {
    throttle.Failed("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), kStart);
    // At most 50 new addresses come between two refreshes, fewer than the 100 the table holds, so
    // this entry never reaches the back.
    if (i % 50 == 0) throttle.Failed("kept", kStart + seconds(1000));
  }
  EXPECT_EQ(throttle.Addresses(), 100u);
  // The address that failed most recently is still known; the oldest were let go.
  EXPECT_GT(throttle.WaitLeft("kept", kStart + seconds(1000)), Clock::duration::zero());
  // Were the entry still held, its wait would run until 10 s after the start and this would not be
  // zero.
  EXPECT_EQ(throttle.WaitLeft("10.0.0.0", kStart), Clock::duration::zero());
}

}  // namespace
}  // namespace platform::http
