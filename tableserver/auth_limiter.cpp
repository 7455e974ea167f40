#include "tableserver/auth_limiter.h"

#include <algorithm>

namespace hlsrv {

namespace {
constexpr size_t kSweepAbove = 256;
}  // namespace

void AuthLimiter::Refill(Bucket& bucket, Clock::time_point now) const {
  // Nothing comes back while the address is blocked: after a block it has one try, no more.
  const Clock::time_point from = std::max(bucket.updated, bucket.blockedUntil);
  if (now > from) {
    const double gained = std::chrono::duration<double>(now - from) / policy_.refill;
    bucket.tokens = std::min<double>(policy_.burst, bucket.tokens + gained);
    bucket.updated = now;
  }
  if (bucket.tokens >= policy_.burst && now >= bucket.blockedUntil) bucket.strikes = 0;
}

void AuthLimiter::ForgetIdle(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Refill(it->second, now);
    if (it->second.tokens >= policy_.burst && now >= it->second.blockedUntil)
      it = buckets_.erase(it);
    else
      ++it;
  }
}

AuthLimiter::Clock::duration AuthLimiter::Blocked(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(address);
  if (it == buckets_.end() || now >= it->second.blockedUntil) return Clock::duration::zero();
  return it->second.blockedUntil - now;
}

AuthLimiter::Clock::duration AuthLimiter::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // The map holds only addresses that failed lately; with many of them, the quiet ones go.
  if (buckets_.size() >= kSweepAbove) ForgetIdle(now);
  auto [it, added] = buckets_.try_emplace(address);
  Bucket& bucket = it->second;
  if (added) {
    bucket.tokens = policy_.burst;
    bucket.updated = now;
  }
  Refill(bucket, now);
  bucket.tokens -= 1;
  if (bucket.tokens >= 1) return Clock::duration::zero();
  bucket.tokens = std::max(bucket.tokens, 0.0);
  // Dry: blocked for the first block, doubled for each time it ran dry before.
  Clock::duration block = policy_.firstBlock;
  for (int i = 0; i < bucket.strikes && block < policy_.maxBlock; ++i) block *= 2;
  block = std::min(block, policy_.maxBlock);
  ++bucket.strikes;
  bucket.blockedUntil = now + block;
  return block;
}

size_t AuthLimiter::Tracked() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

}  // namespace hlsrv
