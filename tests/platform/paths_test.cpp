/*
 * Checks how Paths finds the installation folder, its files and the nbackup tool from an injected
 * environment lookup instead of the process environment. FromEnv builds that lookup from a map, so
 * each test names exactly the variables that exist.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace va {
namespace {

// Names absent from the map read as nullptr, as an unset variable would. The returned pointers
// point into the lambda's own copy of the map.
Paths FromEnv(std::map<std::string, std::string> env) {
    return Paths::FromEnvironment([env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(Paths, InstallationFolderComesFromTheEnvironment) {
    // With no VARCHIVE_ variables set, the defaults apply. With no nbackup on PATH, the bare tool
    // name is kept.
    Paths defaults = FromEnv({{"PATH", "/nonexistent"}});
    EXPECT_EQ(defaults.Home(), "/var/lib/varchive");
    EXPECT_EQ(defaults.Downloads(), "/var/lib/varchive/VUpdates");
    EXPECT_EQ(defaults.NBackupTool(), "nbackup");

    Paths moved = FromEnv({{"VARCHIVE_HOME", "/srv/va"},
                           {"VARCHIVE_DOWNLOADS", "/srv/dl"},
                           {"VARCHIVE_NBACKUP", "/opt/fb/nbackup"}});
    EXPECT_EQ(moved.ConfigFile(), "/srv/va/vconfig.ini");
    EXPECT_EQ(moved.MainLog(), "/srv/va/varchive.log");
    EXPECT_EQ(moved.RunLog(), "/srv/va/LASTBACKUP.LOG");
    EXPECT_EQ(moved.WindowLog(), "/srv/va/REAL_LOG.LOG");
    EXPECT_EQ(moved.Downloads(), "/srv/dl");
    EXPECT_EQ(moved.NBackupTool(), "/opt/fb/nbackup");
    // A folder given with a trailing slash names the same folder, without it.
    Paths slashed = FromEnv({{"VARCHIVE_HOME", "/srv/va/"}, {"VARCHIVE_DOWNLOADS", "/srv/dl//"}});
    EXPECT_EQ(slashed.Home(), "/srv/va");
    EXPECT_EQ(slashed.Downloads(), "/srv/dl");
    EXPECT_EQ(slashed.ConfigFile(), "/srv/va/vconfig.ini");
}

TEST(Paths, NBackupIsFoundOnPath) {
    // The first PATH entry has no nbackup, so the search goes on to /usr/bin. The test needs
    // nbackup installed there.
    Paths paths = FromEnv({{"PATH", "/nonexistent:/usr/bin"}});
    EXPECT_EQ(paths.NBackupTool(), "/usr/bin/nbackup");
}

}  // namespace
}  // namespace va
