/*
 * Tests the DateTime and TimeOfDay helpers. Formatting always uses dd.mm.yyyy for the date and
 * H:MM:SS for the time. Parsing accepts the same forms, with blanks, leading zeros and seconds
 * optional, and rejects anything else. The tests also cover weekday and duration arithmetic, and a
 * TestClock whose fast-running wall time follows the local zone's daylight saving change while its
 * elapsed time stays even.
 */
#include "platform/date_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "platform/clock.h"

namespace va {
namespace {

TEST(DateTimeFormat, UsesTheFixedShortDateAndLongTime) {
    DateTime t(2026, 3, 4, 3, 5, 9);
    EXPECT_EQ(FormatShortDate(t), "04.03.2026");
    // The hour has no leading zero, while minutes and seconds always have two digits.
    EXPECT_EQ(FormatLongTime(t.TimeOfDayPart()), "3:05:09");
    EXPECT_EQ(FormatDateTime(t), "04.03.2026 3:05:09");
    EXPECT_EQ(FormatDateTime(DateTime(2026, 12, 31, 23, 59, 59)), "31.12.2026 23:59:59");
    // The combined short form leaves the time out at exactly midnight only.
    EXPECT_EQ(FormatDateTimeShort(DateTime(2026, 3, 4)), "04.03.2026");
    EXPECT_EQ(FormatDateTimeShort(DateTime(2026, 3, 4, 0, 0, 1)), "04.03.2026 0:00:01");
    // The zero date stands for "no date".
    EXPECT_EQ(FormatDateTime(DateTime()), "30.12.1899 0:00:00");
}

TEST(DateTimeParse, TimesOfDay) {
    struct Case {
        const char* text;
        bool ok;
        int h, m, s;
    } cases[] = {
        {"2:00", true, 2, 0, 0},        {"02:00", true, 2, 0, 0},
        {"14:30:15", true, 14, 30, 15}, {" 7:05:00 ", true, 7, 5, 0},
        {"23:59:59", true, 23, 59, 59}, {"24:00", false, 0, 0, 0},
        {"12:60", false, 0, 0, 0},      {"12", false, 0, 0, 0},
        {"", false, 0, 0, 0},           {"12:30pm", false, 0, 0, 0},
        {"1:2:3:4", false, 0, 0, 0},
    };
    // The accepted cases allow hours 0 to 23 and minutes 0 to 59, two or three fields, surrounding
    // blanks and an optional leading zero. For rejected cases only the missing value is checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = ParseTimeOfDay(c.text);
        ASSERT_EQ(t.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*t, TimeOfDay(c.h, c.m, c.s));
        }
    }
}

TEST(DateTimeParse, DatesWithAndWithoutTime) {
    EXPECT_EQ(ParseDateTime("04.03.2026 3:05:09"), DateTime(2026, 3, 4, 3, 5, 9));
    // Single-digit day and month are accepted, and missing seconds are taken as 0.
    EXPECT_EQ(ParseDateTime("4.3.2026 13:05"), DateTime(2026, 3, 4, 13, 5, 0));
    EXPECT_EQ(ParseDateTime("29.02.2028"), DateTime(2028, 2, 29));
    // Rejected inputs: a day past the end of the month, trailing text, no space before the time,
    // other separators or ISO order, and hour 25.
    for (const char* bad : {"", "not a date", "31.02.2026", "04.03.2026x", "04.03.202612:00",
                            "04/03/2026", "04.03.2026 25:00", "2026-03-04 10:00:00"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseDateTime(bad).has_value());
    }
    // What is written reads back the same.
    DateTime t(2027, 1, 9, 0, 0, 7);
    // FormatDateTime's output must parse back to the same value.
    EXPECT_EQ(ParseDateTime(FormatDateTime(t)), t);
}

TEST(DateTimeParts, CalendarArithmetic) {
    DateTime t(2026, 3, 1, 2, 0, 0);  // a Sunday
    // DayOfWeek counts Sunday as 1.
    EXPECT_EQ(t.DayOfWeek(), 1);
    // Three hours before 1 March 02:00 is 28 February 23:00, because 2026 has no 29 February.
    EXPECT_EQ((t - std::chrono::hours(3)).Day(), 28);
    EXPECT_EQ((t - std::chrono::hours(3)).Month(), 2);
    // The difference of two DateTimes is a duration. 27 February to 1 March at the same hour is
    // two days, or 48 hours.
    EXPECT_EQ(t - DateTime(2026, 2, 27, 2, 0, 0), std::chrono::hours(48));
    EXPECT_EQ(t.DatePart(), DateTime(2026, 3, 1));
}

// The service's test clock shows the zone's own clock: the spring hour is skipped, as
// on the machine's clock, while elapsed time goes on evenly.
TEST(TestClockTime, FollowsDaylightSavingTimeAndCountsElapsedTimeEvenly) {
    const char* before = ::getenv("TZ");
    // The old TZ value is saved so the process zone can be put back for the tests that follow.
    const std::string saved = before ? before : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    TestClock clock(DateTime(2026, 3, 29, 1, 30, 0), 3600);  // an hour a second
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const DateTime now = clock.Now();
    const std::chrono::seconds elapsed = clock.Elapsed();
    // The zone is restored before any check, so a failed check cannot leave Berlin time set.
    if (before) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    // One real second moves the clock from 01:30 to what would be 02:30. Berlin skips 02:00 to
    // 03:00 that night, so the clock must read 03:30. The 15-minute margin allows 0.25 s of real
    // delay at 3600 times speed.
    EXPECT_GE(now, DateTime(2026, 3, 29, 3, 30, 0));
    EXPECT_LT(now, DateTime(2026, 3, 29, 3, 45, 0));
    // Elapsed time counts the one even hour that passed, not the two hours the wall clock jumped.
    EXPECT_GE(elapsed, std::chrono::seconds(3600));
    EXPECT_LT(elapsed, std::chrono::seconds(3600 + 15 * 60));
}

}  // namespace
}  // namespace va
