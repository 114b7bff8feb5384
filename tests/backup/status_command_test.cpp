// VelaArchive STATUS and the metrics file after real runs: what they say is true, what
// cannot be read is said as unknown, and the exit status follows the monitoring plugins'
// convention (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).
#include <gtest/gtest.h>
#include <unistd.h>

#include "backup/backup_run_fixture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "support/net_wait.h"

namespace va {
namespace {

namespace fs = std::filesystem;

class StatusCommand : public OneDatabaseRun {
  protected:
    test::RunResult Status(const std::vector<std::string>& args = {},
                           const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {VELAARCHIVE_PATH, "STATUS"});
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, {home_.HomeVariable()});
    }
    static std::string FirstLine(const std::string& text) {
        return text.substr(0, text.find('\n'));
    }
    // Changes one byte in the middle of a file; its size stays, its time moves on.
    static void FlipByteKeepingSize(const fs::path& file) {
        std::string bytes = ReadFile(file);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x5a);
        test::WriteFile(file, bytes);
        SetFileModifiedTime(file, DateTime(2030, 1, 1, 0, 0, 0));
    }
    // Runs a Python snippet on a file; its output.
    std::string Python(const std::string& code, const std::string& text) {
        test::WriteFile(home_ / "python.in", text);
        return RunCommand({"/usr/bin/python3", "-c", code, (home_ / "python.in").string()}, {})
            .output;
    }
};

TEST_F(StatusCommand, AHealthyInstallationIsOkAndItsJsonAndMetricsParse) {
    ASSERT_EQ(RunOnce(), 0) << output_;
    ASSERT_EQ(RunOnce(), 0) << output_;
    const std::string before = ReadFile(home_ / "vconfig.ini");
    auto status = Status();
    EXPECT_EQ(status.exit_code, 0) << status.output;
    EXPECT_TRUE(FirstLine(status.output).starts_with("OK: every entry has a fresh, proven backup"))
        << status.output;
    // The monitoring plugin's performance data: the newest's age and size, entries OK.
    const std::string archive_bytes =
        std::to_string(std::filesystem::file_size(backup_ / "ONE_2.Gbk_.zip"));
    EXPECT_TRUE(FirstLine(status.output)
                    .ends_with(" | newest_age_hours=0.0;48;168;0 newest_bytes=" + archive_bytes +
                               "B;;;0 entries_ok=1;;;0;1"))
        << status.output;
    for (const std::string& expected :
         {std::string("    generation 1, proven, run of "),
          std::string("    generation 2 (newest), proven, run of "),
          "      archive  " + (backup_ / "ONE_2.Gbk_.zip").string(),
          "      reserve copy " + (reserve_ / "ONE_1.Gbk").string(),
          std::string("    on FTP: ONE_1.Gbk_.zip ONE_2.Gbk_.zip\n"),
          std::string("Newest generation: 2; the next run writes 1\n"),
          std::string("  No-backup alarm: none\n")}) {
        EXPECT_NE(status.output.find(expected), std::string::npos) << expected << status.output;
    }
    auto json = Status({"--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(
        Python("import json,sys,re; d=json.load(open(sys.argv[1])); "
               "iso=re.compile(r'^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$');"
               "print(d['status'], d['healthy'], d['newest_number'], "
               "len(d['entries'][0]['remote']), d['last_run']['result'], "
               "bool(iso.match(d['now'])), bool(iso.match(d['entries'][0]['generations'][0]"
               "['run_started'])))",
               json.output),
        "OK True 2 2 ok True True\n")
        << json.output;
    EXPECT_EQ(ReadFile(home_ / "vconfig.ini"), before);  // STATUS only reads

    // The metrics file passes a real parser of the text format.
    const std::string metrics = ReadFile(home_ / "varchive.prom");
    EXPECT_EQ(Python("import sys\nfrom prometheus_client.parser import "
                     "text_string_to_metric_families as parse\n"
                     "n = sum(len(f.samples) for f in parse(open(sys.argv[1]).read()))\n"
                     "print('parsed', n > 8)",
                     metrics),
              "parsed True\n")
        << metrics;
    for (const std::string& expected :
         {"varchive_entry_fresh{entry=\"1\",path=\"" + database_ + "\"} 1",
          "varchive_entry_last_run_success{entry=\"1\",path=\"" + database_ + "\"} 1",
          "varchive_archive_bytes{entry=\"1\",path=\"" + database_ + "\"} " +
              std::to_string(fs::file_size(backup_ / "ONE_2.Gbk_.zip")),
          std::string("\nvarchive_facts_readable 1\n"),
          "varchive_entry_last_success_timestamp_seconds{entry=\"1\",path=\"" + database_ +
              "\"} 1"}) {
        EXPECT_NE(metrics.find(expected), std::string::npos) << expected << metrics;
    }
}

TEST_F(StatusCommand, FailedRunsAreAWarningAndTheNewestStaysTheNewestGoodGeneration) {
    home_.Settings().WriteInteger("General", "ArchiveCount", 3);
    ASSERT_EQ(RunOnce(), 0) << output_;
    ASSERT_EQ(RunOnce(), 0) << output_;
    const std::string last_good = home_.Settings().ReadString("General", "LastBackupTime", "");

    // The test restore of generation 3 fails (its scratch name is taken): it is made, not
    // proven, and every reader says so.
    fs::create_directory(backup_ / "ONE_3.VRestore");
    EXPECT_EQ(RunOnce(), 1) << output_;
    fs::remove(backup_ / "ONE_3.VRestore");
    auto unproven = Status();
    EXPECT_EQ(unproven.exit_code, 1) << unproven.output;
    EXPECT_NE(FirstLine(unproven.output).find("generation 2 of "), std::string::npos)
        << unproven.output;
    EXPECT_EQ(unproven.output.find("fresh, proven"), std::string::npos) << unproven.output;
    EXPECT_NE(unproven.output.find("    generation 3, unproven, run of "), std::string::npos)
        << unproven.output;
    EXPECT_EQ(home_.Settings().ReadString("General", "LastBackupTime", ""), last_good);
    EXPECT_NE(
        ReadFile(home_ / "varchive.prom")
            .find("varchive_entry_last_run_success{entry=\"1\",path=\"" + database_ + "\"} 0"),
        std::string::npos);

    fs::rename(database_, database_ + ".moved");
    EXPECT_EQ(RunOnce(), 1);
    EXPECT_EQ(RunOnce(), 1);
    auto status = Status();
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_TRUE(
        FirstLine(status.output)
            .starts_with("WARNING: entry 1 (" + database_ + "): its newest generation 3 of "))
        << status.output;
    EXPECT_NE(FirstLine(status.output).find("; the newest good is generation 2 of "),
              std::string::npos);
    EXPECT_NE(status.output.find("(NOT fresh in the last run)"), std::string::npos);
    // Runs that made no backup leave the number: slot 1 still holds the oldest generation.
    EXPECT_NE(status.output.find("Newest generation: 2; the next run writes 1\n"),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("    generation 2 (newest), proven"), std::string::npos);
    EXPECT_NE(ReadFile(home_ / "varchive.prom").find("\nvarchive_last_run_success 0\n"),
              std::string::npos);
}

TEST_F(StatusCommand, ARunWhoseZipFailedIsAWarningAndItsStaleArchiveIsFlagged) {
    home_.Settings().WriteInteger("General", "ArchiveCount", 1);
    ASSERT_EQ(RunOnce(), 0) << output_;
    const std::string old_archive = ReadFile(backup_ / "ONE_1.Gbk_.zip");
    // The next run cannot write its archive; the earlier one stays where it was.
    fs::remove(backup_ / "ONE_1.Gbk_.zip");
    fs::create_directory(backup_ / "ONE_1.Gbk_.zip");
    EXPECT_EQ(RunOnce(), 1);
    fs::remove(backup_ / "ONE_1.Gbk_.zip");
    test::WriteFile(backup_ / "ONE_1.Gbk_.zip", old_archive);

    auto status = Status();
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_TRUE(FirstLine(status.output)
                    .starts_with("WARNING: entry 1 (" + database_ +
                                 "): the archive of its newest generation 1 of "))
        << status.output;
    EXPECT_NE(status.output.find("could not be made ("), std::string::npos);
    EXPECT_NE(status.output.find("(not of this generation: its run made no archive ("),
              std::string::npos)
        << status.output;
    const std::string metrics = ReadFile(home_ / "varchive.prom");
    EXPECT_EQ(metrics.find("varchive_archive_bytes{"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("varchive_backup_bytes{entry=\"1\",path=\"" + database_ + "\"} " +
                           std::to_string(fs::file_size(backup_ / "ONE_1.Gbk"))),
              std::string::npos)
        << metrics;
    EXPECT_NE(
        metrics.find("varchive_entry_last_run_success{entry=\"1\",path=\"" + database_ + "\"} 0"),
        std::string::npos);
}

TEST_F(StatusCommand, ARunKilledBeforeItsEndIsAWarningAndTheNextRunClearsIt) {
    ASSERT_EQ(RunOnce(), 0) << output_;
    // The next run proves its backup and packs it, then waits on an FTP server that never
    // answers; it is killed there, before it records its end.
    const int ftp_port = home_.Settings().Integer("FTP", "Port");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // times count whole seconds
    {
        test::SilentServer silent;
        home_.Settings().WriteInteger("FTP", "Port", silent.Port());
        test::ChildProcess run({VELAARCHIVE_PATH, "RUN"}, {home_.HomeVariable()},
                               home_ / "killed.out");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The first run's log has the line once; the killed run's upload adds it again.
        auto uploading = [&] {
            const std::string log = ReadFile(home_ / "varchive.log");
            const std::size_t first = log.find("Before colling FtpUpload");
            return first != std::string::npos &&
                   log.find("Before colling FtpUpload", first + 1) != std::string::npos;
        };
        while (!uploading() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.Signal(SIGKILL);
        ASSERT_EQ(run.Wait(std::chrono::seconds(10)), 128 + SIGKILL);
        home_.Settings().WriteInteger("FTP", "Port", ftp_port);
    }
    auto status = Status({"--no-remote"});
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_NE(status.output.find(" never ended (it was killed, or the machine stopped): its "
                                 "upload and copies may be missing"),
              std::string::npos)
        << status.output;
    ASSERT_EQ(RunOnce(), 0) << output_;
    status = Status({"--no-remote"});
    EXPECT_EQ(status.output.find("never ended"), std::string::npos) << status.output;
}

TEST_F(StatusCommand, WhatCannotBeReadIsUnknownWithItsReasonNeverEmpty) {
    ASSERT_EQ(RunOnce(), 0) << output_;
    // Another user: may read the settings but not the backup folder nor the records.
    fs::permissions(home_.Home(), fs::perms(0755));
    fs::permissions(home_ / "vconfig.ini", fs::perms(0644));
    fs::permissions(backup_, fs::perms(0700));
    const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                                "--clear-groups"};
    auto status = Status({}, as_nobody);
    EXPECT_EQ(status.exit_code, 3) << status.output;
    EXPECT_TRUE(FirstLine(status.output).starts_with("UNKNOWN: cannot read ")) << status.output;
    EXPECT_NE(status.output.find("  Unknown: cannot read the folder " + backup_.string() +
                                 ": Permission denied\n"),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("  Unknown: cannot read " + (home_ / "generations.ini").string()),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("  Healthy: no\n"), std::string::npos);

    // ... nor the settings.
    fs::permissions(home_ / "vconfig.ini", fs::perms(0600));
    status = Status({"--json"}, as_nobody);
    EXPECT_EQ(status.exit_code, 3) << status.output;
    EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1])); "
                     "print(d['status'], d['last_backup'], d['unreadable'][0].endswith("
                     "'Permission denied'))",
                     status.output),
              "UNKNOWN None True\n")
        << status.output;
    fs::permissions(home_ / "vconfig.ini", fs::perms(0640));
    fs::permissions(backup_, fs::perms(0755));

    // An FTP server that does not answer: the remote files are unknown, not "nothing".
    home_.Settings().WriteInteger("FTP", "Port", test::FreeLoopbackPort());
    status = Status();
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_TRUE(FirstLine(status.output).starts_with("WARNING: the FTP listing failed: "))
        << status.output;
    EXPECT_NE(status.output.find("    on FTP: unknown (the listing failed)\n"), std::string::npos);
}

TEST_F(StatusCommand, BeforeAnyRunNothingIsInventedAndItIsCritical) {
    home_.Settings().WriteInteger("General", "ArchiveCount", 999999);  // the console's maximum
    auto status = Status();
    EXPECT_EQ(status.exit_code, 2) << status.output;
    EXPECT_EQ(FirstLine(status.output),
              "CRITICAL: entry 1 (" + database_ +
                  "): no backup of it has been made yet | newest_age_hours=U;48;168;0 "
                  "newest_bytes=0B;;;0 entries_ok=0;;;0;1");
    EXPECT_NE(status.output.find("Newest generation: none yet; the next run writes 1\n"),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("  NBackup: off\n"), std::string::npos) << status.output;
    EXPECT_EQ(status.output.find("E:\\NB"), std::string::npos);

    // Only generations that exist are listed, however many the settings allow.
    ASSERT_EQ(RunOnce(), 0) << output_;
    auto json = Status({"--json"});
    EXPECT_EQ(json.exit_code, 0) << json.output;
    EXPECT_LT(json.output.size(), 4000u);
    EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1])); "
                     "print(len(d['entries'][0]['generations']))",
                     json.output),
              "1\n");
}

TEST_F(StatusCommand, AClockSetBackIsUnknownAndEightBitTextIsValidJson) {
    ASSERT_EQ(RunOnce(), 0) << output_;
    Config& c = home_.Settings();
    c.WriteString("General", "LastBackupTime", "01.01.2099 2:00:00");
    c.WriteString("General", "ClientName", "\xca\xeb\xe8\xed\xe8\xea\xe0");  // Windows-1251
    auto status = Status({"--json"});
    EXPECT_EQ(status.exit_code, 3) << status.output;
    EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
                     "print(d['status'], d['healthy'], d['clock_skew'], d['hours_since_backup'], "
                     "d['client'] == '\\u041a\\u043b\\u0438\\u043d\\u0438\\u043a\\u0430')",
                     status.output),
              "UNKNOWN False True None True\n")
        << status.output;
    EXPECT_TRUE(FirstLine(Status().output).starts_with("UNKNOWN: clock skew: LastBackupTime "));
}

// A copy that fails counts in the run's outcome wherever the run is read: RUN's exit
// status and summary, the error mail, LastRunResult, the metrics and STATUS; no success
// mail goes out for that run.
TEST_F(StatusCommand, ACopyThatFailsCountsInTheRunsOutcomeEverywhere) {
    Config& c = home_.Settings();
    c.WriteBool("Mailsender", "SendOnSuccess", true);
    const fs::path gone = home_ / "gone";
    struct Case {
        const char* section;
        const char* key;
        std::string value;
        const char* step;
        const char* mail_area;
        const char* log_line;
    } cases[] = {
        {"Datas", "ReserveBackupPath", gone.string(), "reserve copy", "NETWORK",
         "NETWORK: Error during netcopy: "},
        {"Datas", "NETPath", gone.string(), "network copy", "NETWORK",
         "NETWORK: Error during netcopy: "},
        {"Datas", "NetMap", (gone / "ONE.Gbk").string(), "mapped copy", "MAPDRIVE",
         "MAPDRIVE: Error: unable to copy."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.step);
        c.WriteString("Datas", "ReserveBackupPath", reserve_.string());
        c.WriteString("Datas", "NETPath", "DISABLED");
        c.WriteString("Datas", "NetMap", "DISABLED");
        c.WriteString(k.section, k.key, k.value);
        fs::remove_all(gone);
        const std::size_t before = smtp_->Mails().size();

        EXPECT_EQ(RunOnce(), 1) << output_;
        EXPECT_TRUE(MainLogHas(k.log_line) ||
                    ReadFile(home_ / "varchive.log").find(k.log_line) != std::string::npos);
        EXPECT_EQ(c.ReadString("General", "LastRunResult", ""), "error");
        EXPECT_NE(ReadFile(home_ / "varchive.prom").find("\nvarchive_last_run_success 0\n"),
                  std::string::npos);
        auto mails = smtp_->WaitForMails(before + 1);
        ASSERT_GE(mails.size(), before + 1);
        std::vector<std::string> subjects;
        for (std::size_t i = before; i < mails.size(); ++i) subjects.push_back(mails[i].subject);
        EXPECT_NE(std::find(subjects.begin(), subjects.end(),
                            "VelaArchive error during " + std::string(k.mail_area) + " on Clinic"),
                  subjects.end());
        EXPECT_EQ(std::find(subjects.begin(), subjects.end(), "Successful backup procedure:Clinic"),
                  subjects.end());

        // The place exists again: the generation still lacks its copy, and STATUS says so.
        fs::create_directories(gone);
        auto status = Status();
        EXPECT_EQ(status.exit_code, 1) << status.output;
        EXPECT_NE(FirstLine(status.output).find("its " + std::string(k.step) + " failed"),
                  std::string::npos)
            << status.output;
    }
    // With every copy made, the run is a success again, and says so everywhere.
    c.WriteString("Datas", "NetMap", "DISABLED");
    EXPECT_EQ(RunOnce(), 0) << output_;
    EXPECT_EQ(c.ReadString("General", "LastRunResult", ""), "ok");
    EXPECT_EQ(Status().exit_code, 0);
}

// STATUS is OK only when the newest generation can be restored and the last run was
// whole; the worst state wins and the JSON says the same as the text.
TEST_F(StatusCommand, ASilentFtpServerNeverHoldsStatusPastAMonitorsTimeOut) {
    ASSERT_EQ(RunOnce(), 0) << output_;
    test::SilentServer silent;  // accepts connections, never answers
    home_.Settings().WriteInteger("FTP", "Port", silent.Port());
    const auto started = std::chrono::steady_clock::now();
    auto status = Status();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_NE(FirstLine(status.output).find("the FTP listing failed"), std::string::npos)
        << status.output;

    // Without the remote look: at once, and said so.
    status = Status({"--no-remote"});
    EXPECT_EQ(status.exit_code, 0) << status.output;
    EXPECT_NE(status.output.find("    on FTP: not looked at (--no-remote)\n"), std::string::npos)
        << status.output;
    auto json = Status({"--no-remote", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_NE(json.output.find("\"looked\":false"), std::string::npos) << json.output;

    // A wrong call is UNKNOWN to monitoring, never CRITICAL.
    auto wrong = Status({"--jsn"});
    EXPECT_EQ(wrong.exit_code, 3);
    EXPECT_NE(wrong.output.find("usage: VelaArchive STATUS [--json] [--no-remote]"),
              std::string::npos)
        << wrong.output;
    // Asked for help, it answers and exits 0.
    auto help = Status({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.output.starts_with("usage: VelaArchive STATUS [--json] [--no-remote]\n"))
        << help.output;
}

TEST_F(StatusCommand, AnotherTimeZoneReadsTheSameMoments) {
    ASSERT_EQ(RunOnce(), 0) << output_;
    // Hours behind and hours ahead of the zone the run wrote in: the same moments, no
    // clock skew, and every file still of its generation.
    for (const char* zone : {"TZ=Pacific/Honolulu", "TZ=Pacific/Kiritimati"}) {
        SCOPED_TRACE(zone);
        auto status = Status({}, {"/usr/bin/env", zone});
        EXPECT_EQ(status.exit_code, 0) << status.output;
        EXPECT_TRUE(FirstLine(status.output).starts_with("OK: ")) << status.output;
        EXPECT_NE(status.output.find("(0 hours ago)"), std::string::npos) << status.output;
    }
}

TEST_F(StatusCommand, NeverOkWhileTheNewestCannotBeRestoredOrTheLastRunFailed) {
    auto expect = [&](int code, const std::string& first_line_has) {
        auto text = Status();
        EXPECT_EQ(text.exit_code, code) << text.output;
        EXPECT_NE(FirstLine(text.output).find(first_line_has), std::string::npos) << text.output;
        auto json = Status({"--json"});
        EXPECT_EQ(json.exit_code, code);
        EXPECT_EQ(Python("import json,sys; d=json.load(open(sys.argv[1])); print(d['status'])",
                         json.output),
                  FirstLine(text.output).substr(0, FirstLine(text.output).find(':')) + "\n");
        return text.output;
    };
    Config& c = home_.Settings();
    ASSERT_EQ(RunOnce(), 0) << output_;
    // The upload of generation 2 fails: slot 1 on the server is generation 1's, not 2's.
    const int port = c.ReadInteger("FTP", "Port", 0);
    c.WriteInteger("FTP", "Port", test::FreeLoopbackPort());
    EXPECT_EQ(RunOnce(), 1) << output_;
    c.WriteInteger("FTP", "Port", port);
    std::string out = expect(1, "its newest generation 2 of ");
    EXPECT_NE(FirstLine(out).find("its upload failed ("), std::string::npos) << out;

    // Every file of generation 2 damaged: generation 1 is still good, so a WARNING.
    FlipByteKeepingSize(backup_ / "ONE_2.Gbk_.zip");
    fs::resize_file(backup_ / "ONE_2.Gbk", 10);
    fs::resize_file(reserve_ / "ONE_2.Gbk", 10);
    out = expect(1, "its newest generation 2 of ");
    EXPECT_NE(out.find("is not good (no file of it is left)"), std::string::npos) << out;
    EXPECT_NE(out.find("    generation 1 (newest), proven"), std::string::npos) << out;

    // ... and generation 1's too, on the FTP server as well: nothing can be restored.
    fs::resize_file(backup_ / "ONE_1.Gbk_.zip", 10);
    fs::resize_file(backup_ / "ONE_1.Gbk", 10);
    fs::resize_file(reserve_ / "ONE_1.Gbk", 10);
    fs::resize_file(ftp_->Folder() / "ONE_1.Gbk_.zip", 10);
    out = expect(2, "no generation of it is proven and present in any place");

    // The run's own word counts: an error is a WARNING, a run in the future UNKNOWN.
    ASSERT_EQ(RunOnce(), 0) << output_;
    expect(0, "every entry has a fresh, proven backup");
    c.WriteString("General", "LastRunResult", "error");
    expect(1, "reported an error");
    c.WriteString("General", "LastRunResult", "ok");
    c.WriteDateTime("General", "LastRunTime", DateTime(2099, 1, 1, 2, 0, 0));
    expect(3, "clock skew: LastRunTime ");

    // What cannot be read never hides what is known: no backup for 72 hours is CRITICAL.
    const DateTime three_days_ago = SystemClock().Now() - std::chrono::hours(72);
    c.WriteDateTime("General", "LastRunTime", three_days_ago);
    c.WriteDateTime("General", "LastBackupTime", three_days_ago);
    fs::remove(home_ / "generations.ini");
    fs::create_directory(home_ / "generations.ini");
    out = expect(2, "no backup of it within 48 h");
    EXPECT_NE(out.find("  Unknown: cannot read "), std::string::npos) << out;
    fs::remove(home_ / "generations.ini");
}

}  // namespace
}  // namespace va
