// When the scheduled backup runs are due. Each tick of the main timer looks at the span
// of clock time since the tick before it: a trigger time of day that lies in that span is
// due, so a tick that comes late (a busy main thread, a suspended machine, a clock that
// jumped) never loses its run. Each trigger gives at most one run per calendar day, also
// when the clock goes back over it (the autumn hour, a clock set back). A trigger found
// late is still run within the catch-up window; an older one is missed, and said so.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "platform/date_time.h"

namespace va {

class RunSchedule {
  public:
    // How late a trigger may still be run.
    static constexpr std::chrono::hours kCatchUp{6};
    // From how late on a due trigger is said to be late.
    static constexpr std::chrono::minutes kLateFrom{5};

    enum class Verdict { kNotDue, kDue, kLate, kMissed };
    struct Check {
        Verdict verdict = Verdict::kNotDue;
        DateTime at;                   // the trigger's moment that was passed
        std::chrono::seconds late{0};  // how long ago that was
    };

    // Trigger slot (0: Time1, 1: Time2) at time of day `time`, at the tick that read the
    // clock as `now`; `previous` is the reading of the tick before (for the first tick, a
    // minute before now). A trigger found due, late or missed is taken for its day.
    Check Look(int slot, const TimeOfDay& time, const DateTime& previous, const DateTime& now);

  private:
    std::array<DateTime, 2> taken_{};  // the day each trigger has given its run for
};

// The next moment after now at which a trigger at time of day `time` falls.
DateTime NextTrigger(const TimeOfDay& time, const DateTime& now);

// A trigger's time as the log says it: "3:00".
std::string FormatTriggerTime(const TimeOfDay& time);
// How late a trigger was found: "9 min", "6 h 30 min".
std::string FormatLateness(std::chrono::seconds late);

}  // namespace va
