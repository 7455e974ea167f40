#include "tableserver/auth_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace hlsrv {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = AuthLimiter::Clock;

TEST(AuthLimiter, ABurstOfFailuresBlocksThatAddressWithGrowingBlocks) {
  AuthLimiter limiter;  // 5 failures, one more every 10 s, blocks from 10 s up to 5 min
  const Clock::time_point t0{};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.Failed("10.0.0.7", t0), Clock::duration::zero()) << i;
  EXPECT_EQ(limiter.Blocked("10.0.0.7", t0), Clock::duration::zero());
  EXPECT_EQ(limiter.Failed("10.0.0.7", t0), seconds(10)) << "the fifth failure in a row";
  EXPECT_EQ(limiter.Blocked("10.0.0.7", t0 + seconds(4)), seconds(6));
  EXPECT_EQ(limiter.Blocked("10.0.0.8", t0 + seconds(4)), Clock::duration::zero()) << "other addresses are not";

  // One token back after the block; the next failure blocks twice as long, then four times...
  EXPECT_EQ(limiter.Blocked("10.0.0.7", t0 + seconds(10)), Clock::duration::zero());
  EXPECT_EQ(limiter.Failed("10.0.0.7", t0 + seconds(10)), seconds(20));
  EXPECT_EQ(limiter.Failed("10.0.0.7", t0 + seconds(30)), seconds(40));
  // ... up to the longest block.
  Clock::time_point t = t0 + seconds(70);
  for (int i = 0; i < 8; ++i) t += limiter.Failed("10.0.0.7", t);
  EXPECT_EQ(limiter.Failed("10.0.0.7", t), minutes(5));

  // Quiet until the bucket is full again: the address starts afresh.
  t += minutes(5) + seconds(50);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(limiter.Failed("10.0.0.7", t), Clock::duration::zero()) << i;
  EXPECT_EQ(limiter.Failed("10.0.0.7", t), seconds(10));
}

TEST(AuthLimiter, FailuresSpreadOutNeverBlock) {
  AuthLimiter limiter;
  Clock::time_point t{};
  for (int i = 0; i < 100; ++i, t += seconds(10)) EXPECT_EQ(limiter.Failed("127.0.0.1", t), Clock::duration::zero()) << i;
}

TEST(AuthLimiter, QuietAddressesAreForgotten) {
  AuthLimiter limiter;
  const Clock::time_point t0{};
  for (int i = 0; i < 300; ++i) limiter.Failed("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0);
  limiter.Failed("10.9.9.9", t0 + seconds(50));
  EXPECT_LT(limiter.Tracked(), 10u);
  EXPECT_EQ(limiter.Blocked("10.1.0.1", t0 + seconds(50)), Clock::duration::zero());
}

}  // namespace
}  // namespace hlsrv
