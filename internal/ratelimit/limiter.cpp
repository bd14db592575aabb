#include "ratelimit/limiter.h"

#include <algorithm>
#include <utility>

namespace tarnvelle::ratelimit {

namespace {

// A refill summed over many short steps may fall short of the same refill taken at once by a
// rounding error; without the allowance an address that keeps trying would wait longer than one
// that waited quietly.
constexpr double kRoundingAllowance = 1e-9;

bool Covers(double tokens, double want) { return tokens + kRoundingAllowance >= want; }

}  // namespace

double Limiter::Refilled(const Bucket& b, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - b.last).count();
  return std::min(elapsed > 0 ? b.tokens + elapsed * rate_ : b.tokens, burst_);
}

Limiter::Limiter(double rate, int burst, NowFn now)
    : rate_(rate),
      burst_(static_cast<double>(burst)),
      now_(now ? std::move(now) : NowFn(Clock::now)) {}

bool Limiter::Allow(std::string_view key) {
  if (Unlimited()) return true;
  return Take(key, 1, /*first_admits=*/true);
}

bool Limiter::AllowN(std::string_view key, int n) {
  if (Unlimited()) return true;
  // A count of zero or less asks for nothing; taking it literally would add tokens.
  if (n <= 0) return true;
  return Take(key, static_cast<double>(n), /*first_admits=*/false);
}

bool Limiter::Take(std::string_view key, double want, bool first_admits) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    const bool admit = first_admits || want <= burst_;
    // A refused first request leaves its key a full bucket: refusals cost nothing.
    buckets_.emplace(std::string(key), Bucket{admit ? burst_ - want : burst_, now});
    return admit;
  }
  Bucket& b = it->second;
  b.tokens = Refilled(b, now);
  b.last = now;
  if (!Covers(b.tokens, want)) return false;
  b.tokens -= want;
  return true;
}

bool Limiter::Exhausted(std::string_view key) const {
  if (Unlimited()) return false;
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return false;
  return !Covers(Refilled(it->second, now), 1);
}

void Limiter::GC(Clock::duration idle) {
  if (Unlimited()) return;
  const Clock::time_point cutoff = now_() - idle;
  std::lock_guard lock(mu_);
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.last < cutoff; });
}

std::size_t Limiter::Size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace tarnvelle::ratelimit
