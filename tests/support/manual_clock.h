// A clock that tests set by hand. With queued readings it returns them in order (to
// show what two readings across midnight do); then it keeps returning the set time.
// Setting it later lets that much time pass; setting it earlier, or JumpTo, moves the
// wall clock only, as a clock set by hand or a daylight saving change does.
#pragma once

#include <deque>
#include <mutex>

#include "platform/clock.h"

namespace va::test {

class ManualClock final : public Clock {
  public:
    explicit ManualClock(DateTime now = DateTime(2026, 3, 4, 3, 5, 9)) : now_(now) {}

    DateTime Now() const override {
        std::lock_guard lock(mutex_);
        if (!queued_.empty()) {
            DateTime next = queued_.front();
            queued_.pop_front();
            return next;
        }
        return now_;
    }
    std::chrono::seconds Elapsed() const override {
        std::lock_guard lock(mutex_);
        return elapsed_;
    }
    void Set(DateTime now) {
        std::lock_guard lock(mutex_);
        if (now > now_) elapsed_ += now - now_;
        now_ = now;
    }
    void JumpTo(DateTime now) {
        std::lock_guard lock(mutex_);
        now_ = now;
    }
    void Advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        now_ = now_ + by;
        elapsed_ += by;
    }
    void QueueReading(DateTime reading) {
        std::lock_guard lock(mutex_);
        queued_.push_back(reading);
    }

  private:
    mutable std::mutex mutex_;
    DateTime now_;
    std::chrono::seconds elapsed_{0};
    mutable std::deque<DateTime> queued_;
};

}  // namespace va::test
