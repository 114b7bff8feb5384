// Command decoding, the catalogue and the registry entries of the maker's programs.
#include <gtest/gtest.h>

#include "agent/agent_support.h"
#include "service/agent/catalogue.h"

namespace va {
namespace {

// One HTTP server serves the whole suite while each test builds a fresh harness against it, so
// files and forms left by earlier tests stay on the server.
class AgentDecoding : public ::testing::Test {
  protected:
    // release() moves ownership into the static raw pointer, which TearDownTestSuite deletes; h_'s
    // initializer dereferences server_, so this must have run before any fixture is built.
    static void SetUpTestSuite() { server_ = test::HttpServer::Start().release(); }
    static void TearDownTestSuite() { delete server_; }

    // Empty user and password are the defaults, and the test below expects a slot without them to
    // get default credentials.
    void Register(const std::string& key, const std::string& data_path,
                  const std::string& user = "", const std::string& pass = "") {
        h_.home.Register(key, data_path, user, pass);
    }
    // Creates the folder and a placeholder file, since the registry reading checks that the
    // database file exists; returns the file's full path.
    std::filesystem::path Database(const std::string& folder, const std::string& name) {
        std::filesystem::create_directories(h_.home / folder);
        test::WriteFile(h_.home / folder / name, "db");
        return h_.home / folder / name;
    }

    static test::HttpServer* server_;
    test::AgentHarness h_{*server_};
};

test::HttpServer* AgentDecoding::server_ = nullptr;

TEST_F(AgentDecoding, CommandStringsDecodeOrAreRefusedWhole) {
    struct Case {
        std::string text;
        int count;
        const char* line;  // the agent log's line when refused
    } cases[] = {
        {"1,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;", 1, ""},
        {"1,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP", 0, ""},
        {"1,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;junk", 1, ""},
        {"4711,P_SIMP,P_DATA,UP_EXE_SQL,B_NO_BACKUP;4712,P_DENT,P_DATADENTAL,UP_FULL,"
         "B_BACKUP_RESTORE;",
         2, ""},
        {"1,p_simp,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;", 0,
         "Error decoding VCommand (1) ProgramType:p_simp;Command:p_simp,"},
        {"x,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;", 0,
         "Error VCommand(1), word 1 Command - invalid ID command:"},
        {"1;", 0, "Error VCommand(1), word 1 Command ID not found:1;"},
        {"1,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;2,P_SIMP,P_DATA,UP_BAD,B_NO_BACKUP;", 0,
         "Error decoding VCommand (2) UpdateType:UP_BAD;Command:UP_BAD,B_NO_BACKUP;"},
        {"1,P_SIMP, P_DATA,UP_EXE_ONLY,B_NO_BACKUP;", 0,
         "Error decoding VCommand (1) DatabaseType: P_DATA;"},
        {"1,P_SIMP,P_DATA,UP_EXE_ONLY,B_MAYBE;", 0,
         "Error decoding VCommand (1) BackupType:B_MAYBE"},
    };
    // A refused string counts 0 even when earlier commands in it were valid, as the UP_BAD case
    // shows; text without a closing ';' counts 0, while anything after the last ';' is ignored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(h_.agent.DecodeVCommand(c.text), c.count);
        // An empty log line marks an accepted case, so nothing is looked up in the log.
        if (*c.line) {
            EXPECT_TRUE(h_.Logged(c.line));
        }
    }
    ASSERT_EQ(h_.agent.DecodeVCommand("4711,P_DENT,P_DATADENTAL,UP_FULL,B_BACKUP_RESTORE;"), 1);
    // The command table is indexed from 1, so the only decoded command lands at [1].
    const TVCompCommand& c = h_.agent.Commands[1];
    EXPECT_EQ(c.IDCommand, 4711);
    // The word codes as this test expects them: P_DENT and P_DATADENTAL decode to 3, UP_FULL to 3
    // and B_BACKUP_RESTORE to 1.
    EXPECT_EQ(c.ProgramType, 3);
    EXPECT_EQ(c.DatabaseType, 3);
    EXPECT_EQ(c.UpdateType, 3);
    EXPECT_EQ(c.BackupType, 1);
    EXPECT_EQ(c.Command, "4711,P_DENT,P_DATADENTAL,UP_FULL,B_BACKUP_RESTORE;");
    // The download path is built on the test server's host, so the agent's later downloads reach
    // this server.
    EXPECT_EQ(c.HTTPPath, "http://" + server_->Host() + "/vdent/updateVelaDent.exe");
    EXPECT_EQ(c.UpdateFileName, "updateVeladent");
    EXPECT_EQ(c.ProgramPath,
              (h_.home / "programs" / "VelaDent/NOMENKLATURI/VelaDent.exe").string());

    // More commands than the table holds: nothing of it runs.
    std::string eleven;
    // Eleven commands exceed the ten-entry table, so the whole string is refused with a count of 0
    // and the count is logged.
    for (int i = 1; i <= 11; ++i)
        eleven += std::to_string(i) + ",P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;";
    EXPECT_EQ(h_.agent.DecodeVCommand(eleven), 0);
    EXPECT_TRUE(h_.Logged("Error VCommand: 11 commands, more than 10."));
}

TEST_F(AgentDecoding, TheWordTablesNameEveryProgramTheUpdatersKnow) {
    // Code 12 has a name, while code 4 has none and maps to an empty string.
    EXPECT_EQ(agent::ProgramTypeName(12), "P_ARCHIVE");
    EXPECT_EQ(agent::ProgramTypeName(4), "");
    EXPECT_EQ(agent::UpdateTypeName(2), "UP_EXE_SQL");
    EXPECT_EQ(agent::BackupTypeName(0), "B_NO_BACKUP");
    // FindProgram's pointer is used without a null check, so this relies on code 12 being in the
    // catalogue; its program path is empty.
    EXPECT_EQ(agent::FindProgram(12)->program_path, "");
}

TEST_F(AgentDecoding, RegistryPathsAreCleanedUpAndCredentialsDescrambled) {
    const auto data = Database("data", "DATA.GDB");
    const auto lab = Database("lab", "x.fbk");
    const auto dent = Database("dent", "dental.gdb");
    // The 'srv:' prefix and the trailing slash are stripped and the default database file name is
    // appended, which gives the DataPath checked below.
    Register("Vela Medics", "srv:" + (h_.home / "data").string() + "/");
    Register("VelaLabExpert", lab.string(), "LABUSER", "lab-Secret1");
    Register("VelaDent", dent.string());
    EXPECT_EQ(h_.agent.FillDatabaseRecordFromRegistry(), 3);
    EXPECT_EQ(h_.agent.Databases[1].DataPath, data.string());
    // No credentials were registered for this slot, so the default user and password are expected.
    EXPECT_EQ(h_.agent.Databases[1].User, "SYSDBA");
    EXPECT_EQ(h_.agent.Databases[1].Pass, "quillhorn");
    EXPECT_EQ(h_.agent.Databases[2].DataPath, lab.string());
    // Credentials given at registration come back unchanged after the read.
    EXPECT_EQ(h_.agent.Databases[2].User, "LABUSER");
    EXPECT_EQ(h_.agent.Databases[2].Pass, "lab-Secret1");
    EXPECT_EQ(h_.agent.Databases[3].DataPath, dent.string());
    EXPECT_TRUE(h_.Logged("Registered database found in registry:" + data.string()));
}

TEST_F(AgentDecoding, SlotTwoFallsBackToTheRegistryProgramAndMissingFilesAreSaid) {
    const auto reg = Database("reg", "DATAVLAB.GDB");
    // A two-character path is too short to be used, so slot 2 falls back to the registry program's
    // entry, whose folder holds a DATAVLAB.GDB file.
    Register("VelaLabExpert", "ab");  // too short to use
    Register("VelaRegistry", (h_.home / "reg").string());
    Register("Vela Medics", (h_.home / "nowhere").string());
    // Slot 1 points at a folder without its database file, so only slot 2 is filled and the
    // missing path is logged with its slot.
    EXPECT_EQ(h_.agent.FillDatabaseRecordFromRegistry(), 1);
    EXPECT_EQ(h_.agent.Databases[2].DataPath, reg.string());
    EXPECT_TRUE(h_.Logged("Filling all DB Path. GetRegistryData database file not found:" +
                          (h_.home / "nowhere" / "DATA.GDB").string() + " for DBType:1"));
}

TEST_F(AgentDecoding, CommandsForOneSlotTakeTheStrongestTypes) {
    Database("data", "DATA.GDB");
    Register("Vela Medics", (h_.home / "data").string());
    ASSERT_EQ(h_.agent.DecodeVCommand("1,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;"
                                      "2,P_PIMP,P_DATA,UP_EXE_SQL,B_NO_BACKUP;"),
              2);
    // Both commands name slot 1, which keeps the higher update type (UP_EXE_SQL, 2, over
    // UP_EXE_ONLY, 1); the return value is the number of filled slots.
    EXPECT_EQ(h_.agent.FillDatabaseRecord(2), 1);
    EXPECT_EQ(h_.agent.Databases[1].UpdateType, 2);
    EXPECT_EQ(h_.agent.Databases[1].BackupType, 0);
    EXPECT_EQ(h_.agent.Databases[1].Active, 1);
    ASSERT_EQ(h_.agent.DecodeVCommand("1,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;"
                                      "2,P_PIMP,P_DATA,UP_EXE_SQL,B_NO_BACKUP;"
                                      "3,P_SIMP,P_DATA,UP_EXE_ONLY,B_BACKUP_RESTORE;"
                                      "4,P_DENT,P_DATADENTAL,UP_FULL,B_NO_BACKUP;"),
              4);
    // Command 4 names a database with no registry entry, so it is logged and skipped, while slot 1
    // ends at update type 3 and backup type 1.
    EXPECT_EQ(h_.agent.FillDatabaseRecord(4), 1);
    EXPECT_EQ(h_.agent.Databases[1].UpdateType, 3);
    EXPECT_EQ(h_.agent.Databases[1].BackupType, 1);
    EXPECT_TRUE(h_.Logged("Error unable to GetRegistryData for command:4:4,P_DENT,"));
}

}  // namespace
}  // namespace va
