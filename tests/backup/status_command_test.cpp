// VelaArchive STATUS and the metrics file after real runs: what they say is true, what
// cannot be read is said as unknown, and the exit status follows the monitoring plugins'
// convention (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).
#include <gtest/gtest.h>
#include <unistd.h>

#include "backup/backup_run_fixture.h"
#include "platform/files.h"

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
    for (const std::string& expected :
         {std::string("    generation 1, proven, run of "),
          std::string("    generation 2 (newest), proven, run of "),
          "      archive  " + (backup_ / "ONE_2.Gbk_.zip").string(),
          "      reserve  " + (reserve_ / "ONE_1.Gbk").string(),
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
    fs::rename(database_, database_ + ".moved");
    EXPECT_EQ(RunOnce(), 1);
    EXPECT_EQ(RunOnce(), 1);
    auto status = Status();
    EXPECT_EQ(status.exit_code, 1) << status.output;
    EXPECT_TRUE(FirstLine(status.output)
                    .starts_with("WARNING: entry 1 (" + database_ +
                                 "): the last run made no fresh backup of it; the newest good is "
                                 "generation 2 of "))
        << status.output;
    EXPECT_NE(status.output.find("Newest generation: 2; the next run writes 2\n"),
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
              "CRITICAL: entry 1 (" + database_ + "): no backup of it has been made yet");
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

}  // namespace
}  // namespace va
