/*
 * Reads the machine's clocks for the rest of the system and runs the test clock. Wall time goes
 * through localtime_r into a DateTime, and elapsed time comes from the boot-time clock. MailDate
 * and TestClock both pass local times through Unix time, so the machine's zone rules apply to
 * them.
 */
#include "platform/clock.h"

#include <cstdio>
#include <ctime>

namespace va {

DateTime SystemClock::Now() const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_sec can be 60 during a leap second; it is held at 59 so the value stays in DateTime's
    // range.
    return DateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec);
}

std::chrono::seconds SystemClock::Elapsed() const {
    timespec since_boot{};
    ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
    // CLOCK_BOOTTIME keeps counting while the machine is suspended; the nanoseconds are dropped.
    return std::chrono::seconds(since_boot.tv_sec);
}

}  // namespace va

namespace va {

std::string MailDate(const DateTime& local) {
    // Back through the epoch, which gives the weekday and the zone's offset for that day.
    const std::time_t t = std::time_t(ToUnixTime(local));
    std::tm at{};
    localtime_r(&t, &at);
    char buf[64];
    // Day and month names in English whatever the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &at);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[at.tm_wday % 7],
                  at.tm_mday, kMonths[at.tm_mon % 12], at.tm_year + 1900, at.tm_hour, at.tm_min,
                  at.tm_sec, zone);
    return buf;
}

TestClock::TestClock(DateTime start, double rate)
    : start_(ToUnixTime(start)), rate_(rate), started_(std::chrono::steady_clock::now()) {}

DateTime TestClock::Now() const { return FromUnixTime(start_ + Elapsed().count()); }

std::chrono::seconds TestClock::Elapsed() const {
    const std::chrono::duration<double> real = std::chrono::steady_clock::now() - started_;
    // Real time is scaled by rate_ and cut to whole seconds: at rate 60, 2.5 real seconds give 150
    // s.
    return std::chrono::seconds(std::int64_t(real.count() * rate_));
}

}  // namespace va
