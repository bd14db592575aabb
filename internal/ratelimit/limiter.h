// Per-key token buckets for the hub's per-address limits.
//
// A `Limiter` keeps one bucket per key (a remote IP address as text). Every bucket holds at most
// `burst` tokens and gains `rate` tokens per second; an admitted event takes one token, a refused
// one takes nothing. Buckets appear with the first event of their key and are forgotten by `GC`
// once idle, after which the key starts again with a full bucket. All methods are safe to call
// from several threads at once; each holds the limiter's one lock for its whole run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnvelle::ratelimit {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Source of the current time; tests pass a fake one.
  using NowFn = std::function<Clock::time_point()>;

  // A limiter admitting `rate` events per second with bursts of `burst`. With a rate of 0 or less
  // it keeps no buckets and admits everything.
  Limiter(double rate, int burst, NowFn now = nullptr);

  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Whether one more event of `key` is admitted now.
  bool Allow(std::string_view key);
  // Whether `n` events of `key` are admitted now, all or none.
  bool AllowN(std::string_view key, int n);
  // Whether the next event of `key` would be refused now; changes nothing.
  bool Exhausted(std::string_view key) const;
  // Forgets the buckets not updated within `idle`.
  void GC(Clock::duration idle);

  // Number of buckets held; for tests and diagnostics.
  std::size_t Size() const;
  bool Unlimited() const { return rate_ <= 0; }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Refills the bucket of `key` and takes `want` tokens when it holds them. A key without a bucket
  // gets a full one; `first_admits` admits its first event whatever the burst.
  bool Take(std::string_view key, double want, bool first_admits);
  // The tokens of `b` at `now`, refilled up to the burst.
  double Refilled(const Bucket& b, Clock::time_point now) const;

  const double rate_;
  const double burst_;
  const NowFn now_;

  mutable std::mutex mu_;  // guards buckets_
  std::unordered_map<std::string, Bucket, KeyHash, std::equal_to<>> buckets_;
};

}  // namespace tarnvelle::ratelimit
