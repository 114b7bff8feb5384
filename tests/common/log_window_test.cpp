/*
 * Tests LogWindow, which keeps the lines given to ShowLog in memory behind two header lines, stays
 * hidden, and writes its lines to a file on request. A hand-set clock fixes the stamps.
 */
#include "common/log_window.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace va {
namespace {

using test::ManualClock;
using test::TempDir;

TEST(LogWindow, StampsEveryLineAndSavesAllOfThemInOrder) {
    ManualClock clock(DateTime(2026, 3, 4, 3, 5, 9));
    LogWindow window(clock);
    window.ShowLog("SYSTEM: Starting Timer...");
    window.ShowLog("");
    clock.Set(DateTime(2026, 3, 5, 0, 0, 0));
    window.ShowLog("at midnight");
    // A stamp taken exactly at midnight shows only the date. An empty message still gets its stamp
    // followed by a space.
    EXPECT_EQ(window.Lines(),
              (std::vector<std::string>{"Velacorp VelaArchive", "Log Window",
                                        "04.03.2026 3:05:09 SYSTEM: Starting Timer...",
                                        "04.03.2026 3:05:09 ", "05.03.2026 at midnight"}));
    EXPECT_FALSE(window.Visible());

    TempDir dir;
    test::WriteFile(dir / "REAL_LOG.LOG", "old content of an earlier process\r\n");
    // SaveToFile replaces the earlier content rather than appending, and ends every line, the last
    // included, with CR LF.
    window.SaveToFile(dir / "REAL_LOG.LOG");
    EXPECT_EQ(test::ReadFile(dir / "REAL_LOG.LOG"),
              "Velacorp VelaArchive\r\nLog Window\r\n04.03.2026 3:05:09 SYSTEM: Starting "
              "Timer...\r\n04.03.2026 3:05:09 \r\n05.03.2026 at midnight\r\n");
}

TEST(LogWindow, SavingIntoAMissingFolderFails) {
    ManualClock clock;
    LogWindow window(clock);
    TempDir dir;
    // A missing folder makes SaveToFile raise IoError.
    EXPECT_THROW(window.SaveToFile(dir / "missing" / "REAL_LOG.LOG"), IoError);
}

}  // namespace
}  // namespace va
