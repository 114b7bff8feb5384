/*
 * Checks the name helpers behind backup entries: a database path, with either separator and any
 * case of .gdb, maps to a numbered target in the backup folder, with its restore and zip names
 * derived from that target. A path ending in a separator is a folder entry, named after its last
 * component.
 */
#include "service/backup/run_state.h"

#include <gtest/gtest.h>

namespace va {
namespace {

TEST(EntryNames, DatabaseAndFolderEntries) {
    struct Case {
        const char* path;
        const char* target;
        const char* restore;
    } databases[] = {
        {"/srv/data/DATA.GDB", "/backup/DATA_3.Gbk", "/backup/DATA_3.VRestore"},
        {"C:\\Data\\DATA.GDB", "/backup/DATA_3.Gbk", "/backup/DATA_3.VRestore"},
        {"/srv/data/DATA", "/backup/DATA_3.Gbk", "/backup/DATA_3.VRestore"},
        {"/srv/data/my.data.gdb", "/backup/my.data_3.Gbk", "/backup/my.data_3.VRestore"},
        {"/srv/data/DATA.gdb", "/backup/DATA_3.Gbk", "/backup/DATA_3.VRestore"},
        {"/srv/dotted.dir/DATA", "/backup/DATA_3.Gbk", "/backup/DATA_3.VRestore"},
    };
    for (const Case& c : databases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(IsFolderEntry(c.path));
        // Only a final .gdb is dropped: "/srv/data/my.data.gdb" with number 3 gives
        // "/backup/my.data_3.Gbk".
        std::string target = DatabaseTargetName(c.path, "/backup", 3);
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(RestoreName(target), c.restore);
        // The zip name keeps the whole target, .Gbk included, and appends "_.zip".
        EXPECT_EQ(ZipArchiveName(target), std::string(c.target) + "_.zip");
    }
    EXPECT_TRUE(IsFolderEntry("/srv/scans/"));
    EXPECT_TRUE(IsFolderEntry("C:\\Scans\\"));
    // An empty path has no trailing separator, so it is not a folder entry.
    EXPECT_FALSE(IsFolderEntry(""));
    // The backup folder's trailing slash is not doubled.
    EXPECT_EQ(FolderTargetName("/srv/scans/", "/backup/", 3), "/backup/scans_3");
    EXPECT_EQ(FolderTargetName("C:\\Scans\\", "/backup", 12), "/backup/Scans_12");
    EXPECT_EQ(ZipArchiveName(FolderTargetName("/srv/scans/", "/backup", 3)),
              "/backup/scans_3_.zip");
}

}  // namespace
}  // namespace va
