#pragma once
// A token bucket: an allowance that refills at a steady rate up to a burst. Pure, with the time
// passed in; each connection owns its own, on the main thread.

#include <algorithm>
#include <chrono>

namespace kelvaro {

class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    // `rate` units a second, at most `burst` saved up; it starts full.
    TokenBucket(double rate, double burst, Clock::time_point now)
        : rate_(rate), burst_(burst), balance_(burst), updated_(now) {}

    // Takes `amount` even beyond the balance, and says how long until the debt is repaid: zero
    // while the balance stays positive.
    [[nodiscard]] Clock::duration take(double amount, Clock::time_point now) {
        refill(now);
        balance_ -= amount;
        if (balance_ >= 0)
            return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(-balance_ / rate_));
    }

    // Takes `amount` only when the balance holds it.
    [[nodiscard]] bool try_take(double amount, Clock::time_point now) {
        refill(now);
        if (balance_ < amount)
            return false;
        balance_ -= amount;
        return true;
    }

  private:
    void refill(Clock::time_point now) {
        if (now > updated_) {
            const std::chrono::duration<double> elapsed = now - updated_;
            balance_ = std::min(burst_, balance_ + elapsed.count() * rate_);
            updated_ = now;
        }
    }

    double rate_;
    double burst_;
    double balance_;
    Clock::time_point updated_;
};

} // namespace kelvaro
