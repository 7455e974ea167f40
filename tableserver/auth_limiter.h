#pragma once
// Failed proofs of the server key, counted per client address, so that no one can go on guessing.
//
// Each address has a bucket of `burst` tokens that refills at one token per `refill`; a failed
// proof takes a token. When the bucket runs dry the address is blocked: every connection from it
// is refused before any proof for `firstBlock`, doubled each further time it runs dry (up to
// `maxBlock`) until the bucket has filled up again. The bucket does not refill during a block, so
// a guesser gets one try after each block. Attempts refused while blocked do not count.
// A connection that brings no proof at all (a client that cannot read the key) is no guess and
// does not count either, so users who may not connect cannot lock the administrators out.
//
// Thread-safe. Addresses whose bucket is full again and that are not blocked are forgotten.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace hlsrv {

class AuthLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Policy {
    int burst = 5;
    Clock::duration refill = std::chrono::seconds(10);
    Clock::duration firstBlock = std::chrono::seconds(10);
    Clock::duration maxBlock = std::chrono::minutes(5);
  };

  AuthLimiter() : AuthLimiter(Policy{}) {}
  explicit AuthLimiter(Policy policy) : policy_(policy) {}

  // How long connections from `address` are still refused; zero when it may try now.
  Clock::duration Blocked(const std::string& address, Clock::time_point now = Clock::now());
  // Records a failed proof from `address`; answers the block it starts (zero when none).
  Clock::duration Failed(const std::string& address, Clock::time_point now = Clock::now());
  // Addresses remembered, for tests.
  size_t Tracked() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
    Clock::time_point blockedUntil;
    int strikes = 0;  // times it ran dry since it was last full
  };
  void Refill(Bucket& bucket, Clock::time_point now) const;
  void ForgetIdle(Clock::time_point now);  // REQUIRES: mutex_ held

  Policy policy_;
  mutable std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
};

}  // namespace hlsrv
