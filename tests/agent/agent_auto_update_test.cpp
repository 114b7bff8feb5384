// Whole update runs: the command from the test HTTP server, updaters downloaded from it
// (scripts that play the maker's updaters), the databases on the test's own Firebird
// server, which the test ServiceControl stops and starts, and every report recorded.
#include <gtest/gtest.h>

#include <thread>

#include "agent/agent_support.h"
#include "agent/fixture_services.h"
#include "firebird/database.h"
#include "support/firebird_server.h"

namespace va {
namespace {

struct Sent {
    int stage, progress, exit_code, idcommand;
    std::string note;
    bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) {
    *os << "{" << s.stage << ", " << s.progress << ", " << s.exit_code << ", " << s.idcommand
        << ", \"" << s.note << "\"}";
}

class AutoUpdate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        firebird_ = test::FirebirdServer::Start().release();
        http_ = test::HttpServer::Start().release();
    }
    static void TearDownTestSuite() {
        delete http_;
        delete firebird_;
    }

    void SetUp() override {
        if (!firebird_->Running()) firebird_->Restart();
        http_->SetReply("write", "|1|");
        http_->SetReply("read", "");
        services_ = std::make_unique<test::FixtureServices>(*firebird_);
        h_ = std::make_unique<test::AgentHarness>(*http_, services_.get());
        auto& agent = h_->agent;
        agent.CapWaits(std::chrono::milliseconds(50));
        h_->home.Settings().WriteString("Firebird", "Server", firebird_->Host());
        data_ = firebird_->MakeWritableDir("data");
        database_ = data_ / "DATA.GDB";
        firebird_->CreateDatabase(database_,
                                  "create table obshta (gun varchar(20));\n"
                                  "insert into obshta values ('4711');\n"
                                  "create generator DB_STOP;\n"
                                  "create table t (v integer);\n"
                                  "insert into t values (1);\n");
        h_->home.Register("Vela Medics", data_.string(), "SYSDBA", firebird_->Password());
        // The program the run tests afterwards.
        Script(h_->home / "programs" / "VMedics" / "Vmedic.exe", "echo 'OK;' > \"$2\"");
    }

    // A shell script made executable; an updater gets "-s2" and "-sp<words>", whose
    // fourth and fifth words are the database and the status file.
    static void Script(const std::filesystem::path& path, const std::string& body) {
        std::filesystem::create_directories(path.parent_path());
        test::WriteFile(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms(0700));
    }
    // The updater of P_SIMP as the HTTP server offers it.
    void OfferUpdater(const std::string& body) {
        Script(http_->Files() / "VMedicsSIMP" / "updateVM_SIMP.exe",
               "words=${2#-sp}\nset -- $words\ndb=$4\nstatus=$5\n" + body);
    }
    // An updater that runs the statement on the database it is given, then says OK.
    std::string SqlBody(const std::string& statement) const {
        return "printf '" + statement + "\\ncommit;\\n' | FIREBIRD=" + firebird_->Root().string() +
               " isql-fb -q -user SYSDBA -password " + firebird_->Password() + " \"" +
               firebird_->Host() +
               ":$db\" || { echo 'ER;isql failed' > \"$status\"; exit 1; }\n"
               "echo 'OK;' > \"$status\"";
    }
    // An updater that adds a row to the database it is given, then says OK.
    std::string AddRowBody() const { return SqlBody("insert into t values (2);"); }

    std::vector<Sent> Reports(std::size_t from) const {
        std::vector<Sent> sent;
        auto forms = http_->Forms();
        for (std::size_t i = from; i < forms.size(); ++i) {
            if (!forms[i].path.ends_with("vupdateWrite.php")) continue;
            auto& f = forms[i].fields;
            sent.push_back(Sent{std::stoi(f[1].second), std::stoi(f[2].second),
                                std::stoi(f[3].second), std::stoi(f[0].second), f[4].second});
        }
        return sent;
    }
    static bool Has(const std::vector<Sent>& sent, const std::string& prefix) {
        return std::any_of(sent.begin(), sent.end(),
                           [&](const Sent& s) { return s.note.starts_with(prefix); });
    }
    std::vector<int> Rows() const { return Rows(database_); }
    std::vector<int> Rows(const std::filesystem::path& database) const {
        fb::Attachment db = fb::Attachment::Connect(firebird_->Dsn(database),
                                                    fb::Login{"SYSDBA", firebird_->Password(), ""});
        fb::Transaction tra = db.StartTransaction();
        std::vector<int> rows;
        for (const fb::Row& r : db.Query(tra, "select v from t order by v")) {
            rows.push_back(std::stoi(r.Text("V")));
        }
        return rows;
    }
    std::string DbStop() const { return DbStop(database_); }
    std::string DbStop(const std::filesystem::path& database) const {
        fb::Attachment db = fb::Attachment::Connect(firebird_->Dsn(database),
                                                    fb::Login{"SYSDBA", firebird_->Password(), ""});
        fb::Transaction tra = db.StartTransaction();
        return db.Query(tra, "select gen_id(DB_STOP, 0) as v from rdb$database")[0].Text("V");
    }
    void ExpectDatabaseBackAndReleased() {
        EXPECT_TRUE(std::filesystem::exists(database_));
        EXPECT_FALSE(std::filesystem::exists(database_.string() + ".WORK"));
        EXPECT_TRUE(firebird_->Running());
        EXPECT_EQ(DbStop(), "0");
        EXPECT_FALSE(std::filesystem::exists(h_->home / "autoUpdate.journal"));
        EXPECT_FALSE(h_->agent.HoldsDatabases());
    }
    std::string Downloads() const { return (h_->home / "VUpdates").string() + "/"; }

    // The run ends right after the move of a database file onto a name that ends so, as a
    // kill or a power cut would end it there: nothing of the agent's own clean-up runs.
    struct Killed {};
    void RunKilledAfterMoveTo(const std::string& command, const std::string& target_end) {
        h_->agent.after_move = [target_end](const std::string&, const std::string& to) {
            if (to.ends_with(target_end)) throw Killed{};
        };
        EXPECT_THROW(h_->agent.DoAutoUpdate(command), Killed);
    }
    // The next start of the service: a new agent whose first check recovers the run.
    std::vector<Sent> Restart() {
        TDMAuto next(h_->paths, h_->clock, h_->home.Settings(), nullptr, services_.get());
        next.CapWaits(std::chrono::milliseconds(50));
        const std::size_t before = http_->Forms().size();
        next.StartAutoUpdateIfCommand();
        EXPECT_FALSE(next.HoldsDatabases());
        return Reports(before);
    }

    static test::FirebirdServer* firebird_;
    static test::HttpServer* http_;
    std::unique_ptr<test::FixtureServices> services_;
    std::unique_ptr<test::AgentHarness> h_;
    std::filesystem::path data_, database_;
};

test::FirebirdServer* AutoUpdate::firebird_ = nullptr;
test::HttpServer* AutoUpdate::http_ = nullptr;

TEST_F(AutoUpdate, AnExeOnlyCommandSendsEveryReportInOrder) {
    OfferUpdater("echo 'OK;' > \"$status\"");
    http_->SetReply("read", "4711,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;|0|99|");
    const std::size_t before = http_->Forms().size();
    EXPECT_EQ(h_->agent.StartAutoUpdateIfCommand(), 1);
    EXPECT_EQ(h_->agent.IDWork, 99);

    const std::string cmd = "4711,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;";
    const std::string updater = Downloads() + "updateVM_SIMP.exe";
    const std::string program = (h_->home / "programs" / "VMedics" / "Vmedic.exe").string();
    const std::string url = "http://" + http_->Host() + "/VMedicsSIMP/updateVM_SIMP.exe";
    std::vector<Sent> sent = Reports(before);
    // The download's own progress reports (stage 4, command 4711) are not part of the table.
    std::vector<Sent> main;
    for (const Sent& s : sent) {
        if (s.note.starts_with("HTTPCopy:")) continue;
        main.push_back(s);
    }
    EXPECT_EQ(main,
              (std::vector<Sent>{
                  {3, 10, 0, -1, "Test connection to VComp."},
                  {3, 20, 0, -1, "Connection successfull."},
                  {3, 30, 0, -1, "Decoding VCommand:" + cmd},
                  {3, 50, 0, -1, "Successfully decoded:1 commands."},
                  {3, 60, 0, -1, "Successfully decoded:1 databases."},
                  {3, 100, 0, -1, "Decoding command OK."},
                  {4, 2, 0, -1, "Downloading files to:" + Downloads()},
                  {4, 100, 0, 4711, "Update for:P_SIMP downloaded from:" + url + " to " + updater},
                  // Only once the download is here are the client programs stopped.
                  {4, 15, 0, -1, "Stopping all running Velacorp Medical software on server..."},
                  {8, 10, 0, -1, "Checking for updates for every database..."},
                  {8, 10, 0, 4711, "Starting update: " + updater + " on:" + database_.string()},
                  {8, 100, 0, 4711, "Update finished OK: " + updater + " on:" + database_.string()},
                  {11, 2, 0, -1, "Enable starting programs on local computers(DB_STOP=0)..."},
                  {11, 10, 0, -1, "Programs on local computers enabled successfully."},
                  {11, 12, 0, -1, "Testing programs..."},
                  {11, 20, 0, 4711,
                   "Starting " + program + " TEST " + Downloads() + "updateVM_SIMP1.txt" +
                       " for test ..."},
                  {11, 29, 0, 4711, "Waiting test on program..."},
                  {11, 100, 1, 4711, "Test finished OK: " + program},
                  {11, 100, 0, -1, "Testing programs completed successfully."},
                  {12, 100, 1000, -1, "---------- AUTO UPDATE PROCESS ENDED OK----------"},
              }));
    // Nothing was moved or blocked for an exe-only run.
    EXPECT_FALSE(std::filesystem::exists(database_.string() + ".COPY"));
    EXPECT_TRUE(firebird_->Running());

    // The next check takes the short path: one question, no scan.
    http_->SetReply("read", "");
    EXPECT_EQ(h_->agent.StartAutoUpdateIfCommand(), 0);
}

// With the maker's key, a signed command and a signed updater run; an updater changed after
// it was signed is refused before any program is stopped, and nothing is blocked.
TEST_F(AutoUpdate, WithTheMakersKeyOnlyWhatTheMakerSignedRuns) {
    test::TempDir keys;
    const std::filesystem::path key = keys / "maker.pem";
    test::RunResult made = test::RunCommand({VARCHIVE_SIGN_PATH, "keygen", key.string()}, {});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    h_->home.Settings().WriteString("Updater", "PublicKey",
                                    made.output.substr(0, made.output.find('\n')));
    http_->SignRepliesWith(VARCHIVE_SIGN_PATH, key);
    const auto updater = http_->Files() / "VMedicsSIMP" / "updateVM_SIMP.exe";
    auto sign = [&] {
        ASSERT_EQ(test::RunCommand({VARCHIVE_SIGN_PATH, "sign", key.string(), updater.string()}, {})
                      .exit_code,
                  0);
    };
    auto notes = [&](std::size_t from) {
        std::vector<std::string> out;
        for (const Sent& s : Reports(from)) out.push_back(s.note);
        return out;
    };
    auto has = [](const std::vector<std::string>& all, const std::string& prefix) {
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& n) { return n.starts_with(prefix); });
    };
    OfferUpdater("echo 'OK;' > \"$status\"");
    sign();
    http_->SetReply("read", "4711,P_SIMP,P_DATA,UP_EXE_ONLY,B_NO_BACKUP;|0|99|");
    std::size_t before = http_->Forms().size();
    EXPECT_EQ(h_->agent.StartAutoUpdateIfCommand(), 1);
    auto sent = notes(before);
    EXPECT_TRUE(has(sent, "Update finished OK: ")) << ::testing::PrintToString(sent);

    // A newer updater whose bytes changed after signing.
    sign();
    OfferUpdater("echo 'OK;' > \"$status\" # changed");
    SetFileModifiedTime(updater, DateTime(2030, 1, 1, 0, 0, 0));
    before = http_->Forms().size();
    h_->agent.StartAutoUpdateIfCommand();
    sent = notes(before);
    EXPECT_TRUE(has(sent, "ERROR: Unable to download:")) << ::testing::PrintToString(sent);
    EXPECT_TRUE(h_->Logged("ERROR:The download of http://" + http_->Host() +
                           "/VMedicsSIMP/updateVM_SIMP.exe is refused: its signature is not the "
                           "maker's (Updater/PublicKey)"));
    EXPECT_FALSE(has(sent, "Stopping all running")) << ::testing::PrintToString(sent);
    EXPECT_FALSE(has(sent, "Starting update: ")) << ::testing::PrintToString(sent);
    EXPECT_EQ(DbStop(), "0");
    EXPECT_TRUE(firebird_->Running());
    EXPECT_FALSE(h_->agent.HoldsDatabases());
    http_->SignRepliesWith("", "");
}

TEST_F(AutoUpdate, AFullUpdateWorksOnTheWorkFileAndReturnsTheDatabaseProven) {
    OfferUpdater(AddRowBody());
    // An old work file of an earlier run goes to a stamped name.
    test::WriteFile(database_.string() + ".WORK", "old");
    h_->clock.Set(DateTime(2026, 3, 4, 5, 6, 7));
    h_->agent.GUN = "4711";
    h_->agent.GunDatabaseCount = 1;
    const std::size_t before = http_->Forms().size();
    EXPECT_EQ(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"), 1000);
    auto sent = Reports(before);
    EXPECT_TRUE(Has(sent, "Old work DB renamed to:" + database_.string() + "20260304_050607.WORK"))
        << ::testing::PrintToString(sent);
    EXPECT_EQ(test::ReadFile(database_.string() + "20260304_050607.WORK"), "old");
    EXPECT_TRUE(Has(sent, "Starting update: " + Downloads() +
                              "updateVM_SIMP.exe on:" + database_.string() + ".WORK"));
    EXPECT_TRUE(Has(sent, "Original DB:" + database_.string() + " ready."));
    EXPECT_EQ(sent.back().note, "---------- AUTO UPDATE PROCESS ENDED OK----------");
    // The update reached the database, which is back, open and released; the safety copy
    // holds the state before it.
    EXPECT_EQ(Rows(), (std::vector<int>{1, 2}));
    ExpectDatabaseBackAndReleased();
    EXPECT_TRUE(std::filesystem::exists(database_.string() + ".COPY"));
}

TEST_F(AutoUpdate, FailedUpdatesReturnTheirDatabaseFromItsCopyAndEveryOtherDatabaseComesBack) {
    // Two databases: the updater fails on the first and updates the second.
    const auto lab = data_ / "DATAVLAB.GDB";
    firebird_->CreateDatabase(lab,
                              "create table obshta (gun varchar(20));\n"
                              "insert into obshta values ('4711');\n"
                              "create generator DB_STOP;\n"
                              "create table t (v integer);\n"
                              "insert into t values (1);\n");
    h_->home.Register("VelaLabExpert", data_.string(), "SYSDBA", firebird_->Password());
    OfferUpdater(
        "case \"$db\" in *DATA.GDB.WORK) echo 'ER;script 7 failed' > \"$status\"; exit 1;; "
        "esac\n" +
        AddRowBody());
    h_->agent.GUN = "4711";
    const std::size_t before = http_->Forms().size();
    EXPECT_EQ(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"
                                     "6,P_LAB,P_DATAVLAB,UP_FULL,B_BACKUP_RESTORE;"),
              -180);
    auto sent = Reports(before);
    EXPECT_TRUE(Has(sent, "Skipping downloaded for:P_LAB")) << ::testing::PrintToString(sent);
    EXPECT_TRUE(Has(sent, "Original DB:" + database_.string() + " ready from .COPY."));
    EXPECT_TRUE(Has(sent, "Original DB:" + lab.string() + " ready."));
    EXPECT_EQ(sent.back(), (Sent{8, 95, 20, 5,
                                 "ERROR: Updates NOT executed successfully on work DB:" +
                                     database_.string() + ".WORK.Run updates manually!"}));
    // The failed database is its copy again, with its work file kept for inspection; the
    // other one is back updated. Both open and are released.
    EXPECT_EQ(Rows(), (std::vector<int>{1}));
    EXPECT_EQ(Rows(lab), (std::vector<int>{1, 2}));
    EXPECT_EQ(DbStop(), "0");
    EXPECT_EQ(DbStop(lab), "0");
    EXPECT_TRUE(firebird_->Running());
    EXPECT_TRUE(std::filesystem::exists(database_.string() + ".WORK"));
    EXPECT_FALSE(std::filesystem::exists(database_.string() + ".COPY"));
    EXPECT_FALSE(std::filesystem::exists(lab.string() + ".WORK"));
    EXPECT_FALSE(h_->agent.HoldsDatabases());
}

TEST_F(AutoUpdate, AnUpdatedDatabaseThatDoesNotOpenIsSetAsideAndItsCopyComesBack) {
    // The updater says OK but leaves no database behind.
    OfferUpdater("head -c 16384 /dev/urandom > \"$db\"\necho 'OK;' > \"$status\"");
    h_->agent.GUN = "4711";
    h_->clock.Set(DateTime(2026, 3, 4, 5, 6, 7));
    const std::size_t before = http_->Forms().size();
    EXPECT_EQ(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"), 300);
    auto sent = Reports(before);
    const std::string aside = database_.string() + "20260304_050607.WORK";
    EXPECT_TRUE(Has(sent, "ERROR: Updated DB does not open:" + database_.string() + ";"))
        << ::testing::PrintToString(sent);
    EXPECT_TRUE(Has(sent, "Original DB:" + database_.string() + " ready from .COPY."));
    EXPECT_FALSE(Has(sent, "Testing programs..."));
    EXPECT_EQ(sent.back().note, "---------- Auto update process ended with 1 ERRORS!----------");
    EXPECT_EQ(std::filesystem::file_size(aside), 16384u);
    EXPECT_EQ(Rows(), (std::vector<int>{1}));
    ExpectDatabaseBackAndReleased();
}

TEST_F(AutoUpdate, AFailedCopyEndsThroughTheEmergencyExitWithEverythingBack) {
    OfferUpdater("echo 'OK;' > \"$status\"");
    // A folder where the copy's partial file must go makes the copy fail.
    std::filesystem::create_directories(database_.string() + ".COPY.part/x");
    h_->agent.GUN = "4711";
    const std::size_t before = http_->Forms().size();
    EXPECT_EQ(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"), -40);
    auto sent = Reports(before);
    EXPECT_TRUE(Has(sent, "ERROR: Unable to create copy:" + database_.string()))
        << ::testing::PrintToString(sent);
    EXPECT_EQ(sent.back(), (Sent{7, 0, -40, 5, "EMERGENCY EXIT!"}));
    EXPECT_FALSE(Has(sent, "Starting update:"));
    // Every report of the emergency exit carries the command's number.
    int emergency = 0;
    for (const Sent& s : sent) {
        if (s.note.find("emergency EXIT") != std::string::npos) {
            ++emergency;
            EXPECT_EQ(s.idcommand, 5) << s.note;
        }
    }
    EXPECT_EQ(emergency, 2);  // starting Firebird, enabling the programs
    EXPECT_EQ(Rows(), (std::vector<int>{1}));
    ExpectDatabaseBackAndReleased();
}

TEST_F(AutoUpdate, WithoutAJournalTheDatabasesAreNotTouched) {
    OfferUpdater(AddRowBody());
    // The journal cannot be written: a folder stands in its place.
    std::filesystem::create_directories(h_->home / "autoUpdate.journal" / "x");
    h_->agent.GUN = "4711";
    const std::size_t before = http_->Forms().size();
    EXPECT_EQ(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"),
              kJournalNotWritten);
    auto sent = Reports(before);
    EXPECT_EQ(sent.back().note, "ERROR: Unable to write " +
                                    (h_->home / "autoUpdate.journal").string() +
                                    "; the databases are not touched.");
    EXPECT_FALSE(Has(sent, "Stopping all programs on local computers"));
    EXPECT_TRUE(h_->Logged("ERROR:Unable to write the journal of held databases:"));
    EXPECT_EQ(Rows(), (std::vector<int>{1}));
    EXPECT_EQ(DbStop(), "0");
    EXPECT_FALSE(std::filesystem::exists(database_.string() + ".COPY"));
    EXPECT_TRUE(firebird_->Running());
}

TEST_F(AutoUpdate, AStopInTheMiddleIsRecoveredAtTheNextStart) {
    // The updater is still at work when the service stops.
    OfferUpdater("echo '100;50;working' > \"$status\"\nwhile :; do sleep 0.2; done");
    h_->agent.GUN = "4711";
    h_->agent.IDWork = 321;
    std::atomic<bool> stop{false};
    h_->agent.SetStopFlag(&stop);
    std::thread stopper([&] {
        const auto status = h_->home / "VUpdates" / "updateVM_SIMP1.txt";
        for (int i = 0; i < 600 && !std::filesystem::exists(status); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop = true;
    });
    EXPECT_THROW(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"), AgentStopped);
    stopper.join();
    std::system("pkill -f 'VUpdates/updateVM_SIMP.exe' >/dev/null 2>&1");
    // The database is still aside and the journal says so: backups wait.
    EXPECT_FALSE(std::filesystem::exists(database_));
    EXPECT_TRUE(std::filesystem::exists(h_->home / "autoUpdate.journal"));
    EXPECT_TRUE(h_->agent.HoldsDatabases());

    // The next process: its first check returns the database before anything else.
    TDMAuto next(h_->paths, h_->clock, h_->home.Settings(), nullptr, services_.get());
    next.CapWaits(std::chrono::milliseconds(50));
    EXPECT_TRUE(next.HoldsDatabases());
    const std::size_t before = http_->Forms().size();
    next.StartAutoUpdateIfCommand();
    auto sent = Reports(before);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().note,
              "RECOVERY: An update run was stopped while it held the databases. Returning the "
              "databases it holds...");
    // The updates never said OK: the copy is what comes back, the work file stays aside.
    EXPECT_TRUE(
        Has(sent, "Database returned:" + database_.string() + ".COPY to:" + database_.string()))
        << ::testing::PrintToString(sent);
    EXPECT_TRUE(Has(sent, "Databases returned and programs on local computers enabled."));
    // Only the run's true end is stage 12 at 100 %: a watcher that stops there misses nothing.
    std::vector<std::string> ends;
    for (const Sent& s : sent) {
        if (s.stage == 12 && s.progress == 100) ends.push_back(s.note);
    }
    EXPECT_EQ(ends, std::vector<std::string>{
                        "Databases returned and programs on local computers enabled."});
    EXPECT_EQ(Rows(), (std::vector<int>{1}));
    EXPECT_TRUE(firebird_->Running());
    EXPECT_EQ(DbStop(), "0");
    EXPECT_FALSE(std::filesystem::exists(h_->home / "autoUpdate.journal"));
    EXPECT_FALSE(next.HoldsDatabases());
    // The saved numbers went with the reports.
    auto forms = http_->Forms();
    EXPECT_EQ(forms[before].fields[5].second, "4711");
    EXPECT_EQ(forms[before].fields[6].second, "321");
}

TEST_F(AutoUpdate, AKillAtAnyMoveLeavesTheDatabaseWhereTheNextStartFindsIt) {
    const std::string data = database_.string();
    const std::string garbage = "head -c 16384 /dev/urandom > \"$db\"\necho 'OK;' > \"$status\"";
    struct Case {
        const char* what;
        std::string updater;
        std::string killed_after;  // the end of the name the last move went to
        std::vector<int> rows;     // what the database holds after the next start
        std::string returned;      // a report of the next start ("" for none)
    } cases[] = {
        {"the database moved to its work name",
         AddRowBody(),
         "DATA.GDB.WORK",
         {1},
         "Database returned:" + data + ".WORK to:" + data},
        {"the updated work file returned", AddRowBody(), "DATA.GDB", {1, 2}, ""},
        {"a broken update returned, unproven",
         garbage,
         "DATA.GDB",
         {1},
         "ERROR: Updated DB does not open:" + data + ";"},
        {"a broken update set aside, its copy not yet back",
         garbage,
         "_050607.WORK",
         {1},
         "Database returned:" + data + ".COPY to:" + data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(data_);  // a new installation for each case
        SetUp();
        OfferUpdater(c.updater);
        h_->clock.Set(DateTime(2026, 3, 4, 5, 6, 7));
        h_->agent.GUN = "4711";
        RunKilledAfterMoveTo("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;", c.killed_after);
        ASSERT_TRUE(std::filesystem::exists(h_->home / "autoUpdate.journal"));

        auto sent = Restart();
        EXPECT_FALSE(Has(sent, "CRITICAL:")) << ::testing::PrintToString(sent);
        if (!c.returned.empty()) {
            EXPECT_TRUE(Has(sent, c.returned));
        }
        EXPECT_EQ(sent.back().note, "Databases returned and programs on local computers enabled.");
        EXPECT_EQ(Rows(), c.rows);
        EXPECT_FALSE(std::filesystem::exists(database_.string() + ".WORK"));
        EXPECT_TRUE(firebird_->Running());
        EXPECT_EQ(DbStop(), "0");
        EXPECT_FALSE(std::filesystem::exists(h_->home / "autoUpdate.journal"));
        EXPECT_FALSE(std::filesystem::exists(h_->home / "autoUpdate.journal.failed"));
    }
}

TEST_F(AutoUpdate, ADatabaseFoundNowhereStillLeavesTheServerRunningWithAnErrorCode) {
    OfferUpdater(AddRowBody());
    h_->agent.GUN = "4711";
    RunKilledAfterMoveTo("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;", "DATA.GDB.WORK");
    std::filesystem::remove(database_.string() + ".WORK");
    std::filesystem::remove(database_.string() + ".COPY");
    auto sent = Restart();
    EXPECT_EQ(sent.back(), (Sent{12, 100, -140, -1,
                                 "CRITICAL:Database file missing:" + database_.string() +
                                     ". Programs on local computers stay blocked. Return it "
                                     "manually!"}))
        << ::testing::PrintToString(sent);
    EXPECT_TRUE(firebird_->Running());
    EXPECT_TRUE(std::filesystem::exists(h_->home / "autoUpdate.journal.failed"));
}

TEST_F(AutoUpdate, AJournalThatCannotBeWrittenMidRunStopsTheRunBeforeTheNextMove) {
    OfferUpdater(AddRowBody());
    // The disk fills once the run has blocked the programs: every later write fails.
    const auto journal = h_->home / "autoUpdate.journal";
    services_->on_stop = [&] {
        std::filesystem::remove(journal);
        std::filesystem::create_directories(journal / "full");
    };
    h_->agent.GUN = "4711";
    const std::size_t before = http_->Forms().size();
    EXPECT_EQ(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"),
              kJournalNotWritten);
    services_->on_stop = nullptr;
    auto sent = Reports(before);
    EXPECT_TRUE(Has(sent, "ERROR: Unable to write " + journal.string() +
                              "; the run stops before "
                              "moving " +
                              database_.string() + " and returns what it holds."))
        << ::testing::PrintToString(sent);
    EXPECT_FALSE(Has(sent, "Starting update:"));
    // Nothing moved; the server runs and the programs are released.
    EXPECT_FALSE(std::filesystem::exists(database_.string() + ".WORK"));
    EXPECT_EQ(Rows(), (std::vector<int>{1}));
    EXPECT_TRUE(firebird_->Running());
    EXPECT_EQ(DbStop(), "0");
    std::filesystem::remove_all(journal);
}

TEST_F(AutoUpdate, AReleaseThatFailsIsTriedAgainWithPausesAndGivenUpAfterTheBound) {
    // The update takes DB_STOP away: the programs cannot be released.
    OfferUpdater(SqlBody("drop generator DB_STOP;"));
    h_->agent.GUN = "4711";
    const DateTime start(2026, 3, 4, 5, 0, 0);
    h_->clock.Set(start);
    EXPECT_EQ(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"), -300);
    EXPECT_TRUE(h_->agent.HoldsDatabases());
    const auto journal = h_->home / "autoUpdate.journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    auto check_at = [&](int minutes) {
        h_->clock.Set(start + std::chrono::minutes(minutes));
        const std::size_t before = http_->Forms().size();
        h_->agent.StartAutoUpdateIfCommand();
        return Reports(before);
    };
    // Tried again after a minute, then after 2, 4, ... minutes; nothing in between.
    EXPECT_TRUE(Has(check_at(1), "CRITICAL: Unable to set DB_STOP=0 for database:"));
    EXPECT_TRUE(check_at(2).empty());
    EXPECT_TRUE(Has(check_at(3), "CRITICAL: Unable to set DB_STOP=0 for database:"));
    EXPECT_TRUE(h_->agent.HoldsDatabases());
    EXPECT_EQ(h_->agent.TakeAlarm(), "");

    // Mended: the next try releases the programs, and backups go on.
    {
        fb::Attachment db = fb::Attachment::Connect(firebird_->Dsn(database_),
                                                    fb::Login{"SYSDBA", firebird_->Password(), ""});
        fb::Transaction tra = db.StartTransaction();
        db.Execute(tra, "create generator DB_STOP");
        tra.Commit();
    }
    auto sent = check_at(7);
    EXPECT_EQ(sent.back().note, "Databases returned and programs on local computers enabled.")
        << ::testing::PrintToString(sent);
    EXPECT_FALSE(h_->agent.HoldsDatabases());
    EXPECT_FALSE(std::filesystem::exists(journal));

    // Never mended: after the bound the backups run and a person is told.
    h_->clock.Set(start);
    EXPECT_EQ(h_->agent.DoAutoUpdate("5,P_SIMP,P_DATA,UP_FULL,B_BACKUP_RESTORE;"), -300);
    for (int minutes : {1, 3, 7, 15, 31}) check_at(minutes);
    EXPECT_TRUE(h_->agent.HoldsDatabases());
    check_at(61);
    EXPECT_FALSE(h_->agent.HoldsDatabases());
    EXPECT_TRUE(std::filesystem::exists(journal.string() + ".failed"));
    EXPECT_TRUE(h_->agent.TakeAlarm().starts_with(
        "The update agent: The databases of an update run could not be released within 60 "
        "minutes; the journal is kept as:"));
    EXPECT_EQ(h_->agent.TakeAlarm(), "");
}

}  // namespace
}  // namespace va
