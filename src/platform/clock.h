// The clock every part of the system reads, so that tests can put the system at any
// moment without waiting.
#pragma once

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
