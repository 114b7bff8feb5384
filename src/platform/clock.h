// The clock every part of the system reads, so that tests can put the system at any
// moment without waiting.
#pragma once

#include <string>

#include "platform/date_time.h"

namespace va {

class Clock {
  public:
    virtual ~Clock() = default;
    // The current local date and time. Any thread may call it.
    virtual DateTime Now() const = 0;
};

// The machine's clock in the machine's time zone.
class SystemClock final : public Clock {
  public:
    DateTime Now() const override;
};

}  // namespace va

namespace va {

// The machine's current time as a mail Date header wants it, e.g.
// "Wed, 04 Mar 2026 03:05:09 +0100".
std::string MailDateNow();

}  // namespace va

namespace va {

// Another clock moved by a fixed offset; used to start a program at a chosen moment.
class OffsetClock final : public Clock {
  public:
    OffsetClock(const Clock& base, std::chrono::seconds offset) : base_(base), offset_(offset) {}
    DateTime Now() const override { return base_.Now() + offset_; }

  private:
    const Clock& base_;
    std::chrono::seconds offset_;
};

}  // namespace va
