/*
 * Decides for each trigger whether its time of day fell in the span since the previous tick. It
 * remembers, per slot, the day last taken, so that a trigger runs at most once a day.
 */
#include "common/run_schedule.h"

namespace va {

namespace {

DateTime At(const DateTime& day, const TimeOfDay& time) {
    return day.DatePart() + std::chrono::seconds(time.SecondsSinceMidnight());
}

}  // namespace

RunSchedule::Check RunSchedule::Look(int slot, const TimeOfDay& time, const DateTime& previous,
                                     const DateTime& now) {
    Check check;
    // A clock that went back passes no trigger; the day's guard keeps a repeated hour off.
    if (now <= previous) return check;
    DateTime at = At(now, time);
    // A trigger later than now is looked for on the day before: time 3:00 and now 2:59 give
    // yesterday 3:00, which the previous tick already covered.
    if (at > now) at = At(now.DatePart() - std::chrono::hours(24), time);
    if (at <= previous) return check;
    DateTime& taken = taken_[std::size_t(slot)];
    if (taken == at.DatePart()) return check;
    taken = at.DatePart();
    check.at = at;
    check.late = now - at;
    check.verdict = check.late > kCatchUp     ? Verdict::kMissed
                    : check.late >= kLateFrom ? Verdict::kLate
                                              : Verdict::kDue;
    return check;
}

DateTime NextTrigger(const TimeOfDay& time, const DateTime& now) {
    DateTime at = At(now, time);
    // Midnight plus 36 hours lies inside the next day, and At then takes that day's date.
    if (at <= now) at = At(now.DatePart() + std::chrono::hours(36), time);
    return at;
}

std::string FormatTriggerTime(const TimeOfDay& time) {
    const std::string long_time = FormatLongTime(time);
    return long_time.substr(0, long_time.size() - 3);
}

std::string FormatLateness(std::chrono::seconds late) {
    const long minutes = long(late.count() / 60);
    // Minutes are truncated: 390 minutes gives "6 h 30 min", and 119 gives "119 min".
    if (minutes < 120) return std::to_string(minutes) + " min";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

}  // namespace va
