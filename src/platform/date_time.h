// Local dates and times in the fixed formats every program of the system uses:
// short date "dd.MM.yyyy", long time "H:mm:ss". Readers also accept "HH:mm" and
// "HH:mm:ss" (and one-digit days, months and hours).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace va {

// A time of day, to the second. The default is midnight (00:00:00).
class TimeOfDay {
  public:
    TimeOfDay() = default;
    // Hours 0-23, minutes and seconds 0-59; out-of-range parts are the caller's fault.
    TimeOfDay(int hour, int minute, int second = 0);

    int Hour() const { return seconds_ / 3600; }
    int Minute() const { return seconds_ / 60 % 60; }
    int Second() const { return seconds_ % 60; }
    int SecondsSinceMidnight() const { return seconds_; }

    auto operator<=>(const TimeOfDay&) const = default;

  private:
    int seconds_ = 0;
};

// A local date and time, to the second. The default is the "zero date",
// 30.12.1899 00:00:00, which stands for "no date" in the stored settings.
class DateTime {
  public:
    DateTime() = default;
    DateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
    explicit DateTime(std::chrono::local_seconds value) : value_(value) {}

    int Year() const;
    int Month() const;
    int Day() const;
    int DayOfWeek() const;  // 1 = Sunday ... 7 = Saturday
    int Hour() const { return TimeOfDayPart().Hour(); }
    int Minute() const { return TimeOfDayPart().Minute(); }
    int Second() const { return TimeOfDayPart().Second(); }
    TimeOfDay TimeOfDayPart() const;
    DateTime DatePart() const;  // midnight of the same day
    std::chrono::local_seconds Value() const { return value_; }

    DateTime operator+(std::chrono::seconds d) const { return DateTime(value_ + d); }
    DateTime operator-(std::chrono::seconds d) const { return DateTime(value_ - d); }
    std::chrono::seconds operator-(const DateTime& other) const { return value_ - other.value_; }
    auto operator<=>(const DateTime&) const = default;

  private:
    std::chrono::local_seconds value_ = std::chrono::local_days{
        std::chrono::year{1899} / std::chrono::December / std::chrono::day{30}};
};

// Seconds since the Unix epoch of a local date and time (the machine's time zone).
std::int64_t ToUnixTime(const DateTime& value);
// The local date and time (the machine's time zone now) of seconds since the Unix epoch.
DateTime FromUnixTime(std::int64_t seconds);
// ISO 8601 with the local time zone's offset for that moment: "2026-12-13T02:00:41+02:00".
std::string FormatIso8601(const DateTime& value);

// "dd.MM.yyyy"
std::string FormatShortDate(const DateTime& value);
// "H:mm:ss"
std::string FormatLongTime(const TimeOfDay& value);
// "dd.MM.yyyy H:mm:ss": how dates and times are stored in the configuration file.
std::string FormatDateTime(const DateTime& value);
// Short date, then a blank and the long time unless the time is exactly midnight.
std::string FormatDateTimeShort(const DateTime& value);

// "H:mm" or "H:mm:ss" (one or two hour digits, surrounding blanks allowed).
// Nothing when the text is not a valid time of day.
std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text);
// "d.M.yyyy", optionally followed by a blank and a time of day. Nothing when the
// text is not a valid date (and time).
std::optional<DateTime> ParseDateTime(std::string_view text);

}  // namespace va
