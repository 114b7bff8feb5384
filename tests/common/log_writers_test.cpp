/*
 * Tests the run log writers. LogFile pairs a path with a clock; WriteLog, WriteLogLine and
 * AddToLog add stamped lines; and LogLinePrefix builds the "date_time> " stamp. Each line is on
 * disk as soon as its call returns. Rewrite empties the file, and CloseAndRead returns its
 * contents. A LogFile built without a path holds lines until WriteHeldLines copies them into one
 * with a path. Writes from two threads must keep whole lines apart.
 */
#include "common/log_writers.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/files.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace va {
namespace {

using test::ManualClock;
using test::ReadFile;
using test::TempDir;

TEST(LogLine, HasTheDateTimePrefixAndEndsWithCrLf) {
    TempDir dir;
    ManualClock clock(DateTime(2026, 3, 4, 3, 5, 9));
    LogFile log(dir / "varchive.log", clock);
    WriteLog(log, "SYSTEM: Reading settings...");
    WriteLog(log, "");
    // The format is day.month.year, an underscore, an unpadded hour with minutes and seconds, then
    // "> ". An empty message keeps the stamp.
    EXPECT_EQ(ReadFile(dir / "varchive.log"),
              "04.03.2026_3:05:09> SYSTEM: Reading settings...\r\n04.03.2026_3:05:09> \r\n");
}

TEST(LogLine, DateIsReadBeforeTheTime) {
    // Across midnight the line can carry the old date with the new day's time.
    ManualClock clock;
    // The clock returns these readings in turn. The first supplies the date and the second the
    // time, so the prefix combines 4 March with 0:00:00.
    clock.QueueReading(DateTime(2026, 3, 4, 23, 59, 59));
    clock.QueueReading(DateTime(2026, 3, 5, 0, 0, 0));
    EXPECT_EQ(LogLinePrefix(clock), "04.03.2026_0:00:00> ");
}

TEST(LogWriters, EveryLineIsOnDiskAsSoonAsItIsWritten) {
    TempDir dir;
    ManualClock clock;
    LogFile log(dir / "varchive.log", clock);
    // The default ManualClock reading stamps every line here as 04.03.2026_3:05:09.
    log.Rewrite();
    WriteLog(log, "one");
    EXPECT_EQ(ReadFile(dir / "varchive.log"), "04.03.2026_3:05:09> one\r\n");
    WriteLogLine(log, "two");  // closes the file
    WriteLog(log, "three");    // opens it again and appends
    EXPECT_EQ(ReadFile(dir / "varchive.log"),
              "04.03.2026_3:05:09> one\r\n04.03.2026_3:05:09> two\r\n"
              "04.03.2026_3:05:09> three\r\n");
    // Emptying the run log at the start of a run, then reading it whole for a mail.
    log.Rewrite();
    WriteLog(log, "BACKUP: started");
    // CloseAndRead returns the whole file, and the next WriteLog appends after it instead of
    // starting over.
    EXPECT_EQ(log.CloseAndRead(), "04.03.2026_3:05:09> BACKUP: started\r\n");
    WriteLog(log, "after the mail");
    EXPECT_EQ(ReadFile(dir / "varchive.log"),
              "04.03.2026_3:05:09> BACKUP: started\r\n04.03.2026_3:05:09> after the mail\r\n");
}

TEST(LogWriters, ResetNeedsAnExistingFile) {
    TempDir dir;
    ManualClock clock;
    LogFile log(dir / "varchive.log", clock);
    // Reset raises IoError when the file is absent, and does not create it.
    EXPECT_THROW(log.Reset(), IoError);
    EXPECT_FALSE(std::filesystem::exists(dir / "varchive.log"));
}

TEST(LogWriters, AFileThatCannotBeOpenedRaisesAnIoError) {
    TempDir dir;
    ManualClock clock;
    LogFile log(dir / "no-such-folder" / "varchive.log", clock);
    // Each of the three writers raises IoError when the folder is missing.
    EXPECT_THROW(WriteLog(log, "x"), IoError);
    EXPECT_THROW(WriteLogLine(log, "x"), IoError);
    EXPECT_THROW(AddToLog(log, "x"), IoError);
}

TEST(LogWriters, LinesFromTwoThreadsNeverMix) {
    TempDir dir;
    ManualClock clock;
    LogFile log(dir / "varchive.log", clock);
    // getline splits on LF, so each 300-character line keeps its CR. The count of 600 (300 from
    // each thread), with every line matching one whole pattern, shows that no line was lost or
    // interleaved.
    const std::string a(300, 'a'), b(300, 'b');
    std::thread main_thread([&] {
        for (int i = 0; i < 300; ++i) WriteLog(log, a);
    });
    std::thread service_thread([&] {
        for (int i = 0; i < 300; ++i) WriteLogLine(log, b);
    });
    main_thread.join();
    service_thread.join();
    std::istringstream lines(ReadFile(dir / "varchive.log"));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(line == "04.03.2026_3:05:09> " + a + "\r" ||
                    line == "04.03.2026_3:05:09> " + b + "\r")
            << line.substr(0, 60);
    }
    EXPECT_EQ(count, 600);
}

// A step on another thread holds its lines; they reach the file after the lines written
// meanwhile, in their order, each with the time it was written.
TEST(LogWriters, HeldLinesFollowTheOthersWithTheirOwnTimes) {
    TempDir dir;
    ManualClock clock(DateTime(2026, 3, 4, 3, 5, 9));
    LogFile log(dir / "varchive.log", clock);
    // Without a path, this LogFile holds its lines in memory.
    LogFile held(clock);
    WriteLog(held, "NETWORK: first");
    clock.Advance(std::chrono::seconds(2));
    WriteLog(held, "NETWORK: second");
    // Held writes touch no file.
    EXPECT_FALSE(std::filesystem::exists(dir / "varchive.log"));
    clock.Advance(std::chrono::seconds(5));
    WriteLog(log, "FTP: Uploaded");
    WriteHeldLines(log, held);
    WriteHeldLines(log, held);  // nothing is written twice
    WriteLog(log, "after");
    EXPECT_EQ(ReadFile(dir / "varchive.log"),
              "04.03.2026_3:05:16> FTP: Uploaded\r\n"
              "04.03.2026_3:05:09> NETWORK: first\r\n"
              "04.03.2026_3:05:11> NETWORK: second\r\n"
              "04.03.2026_3:05:16> after\r\n");
}

}  // namespace
}  // namespace va
