// The clock every part of the system reads, so that tests can put the system at any
// moment without waiting.
#pragma once

#include <chrono>
#include <string>

#include "platform/date_time.h"

namespace va {

class Clock {
  public:
    virtual ~Clock() = default;
    // The current local date and time. Any thread may call it.
    virtual DateTime Now() const = 0;
    // The time passed since a fixed moment (the machine's start): steps of the wall clock
    // and daylight saving time do not change it; a suspended machine's pause counts.
    virtual std::chrono::seconds Elapsed() const = 0;
};

// The machine's clock in the machine's time zone.
class SystemClock final : public Clock {
  public:
    DateTime Now() const override;
    std::chrono::seconds Elapsed() const override;
};

}  // namespace va

namespace va {

// A local date and time as a mail Date header wants it, with the machine's zone offset at
// that moment, e.g. "Wed, 04 Mar 2026 03:05:09 +0100".
std::string MailDate(const DateTime& local);

// A clock for tests: it starts at a chosen local moment and runs rate times as fast as
// real time, so that days of the service pass in minutes. It runs in Unix time and shows
// the machine's zone, so that daylight saving time changes come as on a real clock.
class TestClock final : public Clock {
  public:
    TestClock(DateTime start, double rate);
    DateTime Now() const override;
    std::chrono::seconds Elapsed() const override;

  private:
    std::int64_t start_;  // Unix time
    double rate_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace va
