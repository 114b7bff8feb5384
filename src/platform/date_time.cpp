/*
 * Parses, formats and converts local dates and times. DateTime holds a std::chrono local_seconds
 * value. The readers build values from small take-functions that each consume the front of a
 * string_view. Conversions to and from Unix time go through the C library's view of the machine's
 * time zone.
 */
#include "platform/date_time.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/text.h"

namespace va {

namespace {

using namespace std::chrono;

// Reads 1 to max_digits decimal digits from the front of text.
std::optional<int> TakeNumber(std::string_view& text, std::size_t max_digits) {
    // Counts leading digits up to max_digits, so "2026" with max_digits 2 gives 20 and leaves
    // "26"; the callers ask for at most four digits, which fit an int.
    std::size_t n = 0;
    while (n < text.size() && n < max_digits && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + n, value);
    text.remove_prefix(n);
    return value;
}

bool TakeChar(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

year_month_day Ymd(local_seconds value) { return year_month_day{floor<days>(value)}; }

}  // namespace

TimeOfDay::TimeOfDay(int hour, int minute, int second)
    : seconds_(hour * 3600 + minute * 60 + second) {}

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second)
    : value_(local_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
             seconds{second}) {}

int DateTime::Year() const { return int(Ymd(value_).year()); }
int DateTime::Month() const { return int(unsigned(Ymd(value_).month())); }
int DateTime::Day() const { return int(unsigned(Ymd(value_).day())); }

// c_encoding counts Sunday as 0, so Sunday gives 1 and Saturday gives 7.
int DateTime::DayOfWeek() const { return int(weekday{floor<days>(value_)}.c_encoding()) + 1; }

TimeOfDay DateTime::TimeOfDayPart() const {
    // Seconds since the day's midnight: 3725 gives 1:02:05.
    auto s = int((value_ - floor<days>(value_)).count());
    return TimeOfDay(s / 3600, s / 60 % 60, s % 60);
}

DateTime DateTime::DatePart() const { return DateTime(local_seconds{floor<days>(value_)}); }

std::string FormatShortDate(const DateTime& value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d", value.Day(), value.Month(), value.Year());
    return buf;
}

std::string FormatLongTime(const TimeOfDay& value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", value.Hour(), value.Minute(), value.Second());
    return buf;
}

std::string FormatDateTime(const DateTime& value) {
    return FormatShortDate(value) + " " + FormatLongTime(value.TimeOfDayPart());
}

std::string FormatDateTimeShort(const DateTime& value) {
    // Only exact midnight drops the time; 00:00:01 still prints it.
    if (value.TimeOfDayPart() == TimeOfDay()) return FormatShortDate(value);
    return FormatDateTime(value);
}

namespace {

std::optional<TimeOfDay> TakeTime(std::string_view& text) {
    // One or two digits per part, so "7:5" reads as 7:05:00; the ranges are checked only once
    // every part is read.
    auto hour = TakeNumber(text, 2);
    if (!hour || !TakeChar(text, ':')) return std::nullopt;
    auto minute = TakeNumber(text, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    if (TakeChar(text, ':')) {
        auto s = TakeNumber(text, 2);
        if (!s) return std::nullopt;
        second = *s;
    }
    if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
    return TimeOfDay(*hour, *minute, second);
}

}  // namespace

std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text) {
    text = TrimBlanks(text);
    auto time = TakeTime(text);
    // Anything left over after the time makes the whole text invalid.
    if (!time || !text.empty()) return std::nullopt;
    return time;
}

std::optional<DateTime> ParseDateTime(std::string_view text) {
    text = TrimBlanks(text);
    auto day = TakeNumber(text, 2);
    if (!day || !TakeChar(text, '.')) return std::nullopt;
    auto month = TakeNumber(text, 2);
    if (!month || !TakeChar(text, '.')) return std::nullopt;
    // Up to four year digits, and two-digit years are refused: "1.2.26" gives nothing.
    auto year = TakeNumber(text, 4);
    if (!year || *year < 100) return std::nullopt;
    year_month_day ymd{std::chrono::year{*year}, std::chrono::month(unsigned(*month)),
                       std::chrono::day(unsigned(*day))};
    // ok() rejects impossible days such as 31.04, or 29.02 in a year that is not a leap year.
    if (!ymd.ok()) return std::nullopt;
    TimeOfDay time;
    // Text left after the year must begin with a blank: "1.2.20261" fails, because the year takes
    // four digits and the "1" that remains has no blank before it.
    if (!text.empty()) {
        std::string_view rest = TrimBlanks(text);
        if (rest.size() == text.size()) return std::nullopt;  // no blank between date and time
        auto t = TakeTime(rest);
        if (!t || !rest.empty()) return std::nullopt;
        time = *t;
    }
    // With no time part, the default TimeOfDay gives midnight: "1.2.2026" reads as 01.02.2026
    // 00:00:00.
    return DateTime(*year, *month, *day, time.Hour(), time.Minute(), time.Second());
}

std::string FormatIso8601(const DateTime& value) {
    const std::time_t at = std::time_t(ToUnixTime(value));
    std::tm local{};
    ::localtime_r(&at, &local);
    // tm_gmtoff is the zone's offset in seconds at that moment: -12600 gives -210 minutes, printed
    // as "-03:30".
    const long offset = local.tm_gmtoff / 60;
    char text[64];
    // The date and time fields come from value itself; local is read only for its offset.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", value.Year(),
                  value.Month(), value.Day(), value.Hour(), value.Minute(), value.Second(),
                  offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
    return text;
}

DateTime FromUnixTime(std::int64_t seconds) {
    const std::time_t at = std::time_t(seconds);
    std::tm local{};
    ::localtime_r(&at, &local);
    return DateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, local.tm_sec);
}

std::int64_t ToUnixTime(const DateTime& value) {
    std::tm parts{};
    parts.tm_year = value.Year() - 1900;
    parts.tm_mon = value.Month() - 1;
    parts.tm_mday = value.Day();
    parts.tm_hour = value.Hour();
    parts.tm_min = value.Minute();
    parts.tm_sec = value.Second();
    parts.tm_isdst = -1;  // the time zone's own rule for that day
    return std::int64_t(std::mktime(&parts));
}

}  // namespace va
