// A month of service in half an hour: the real service under a test clock that runs RATE
// times as fast, with real Firebird (two databases a writer keeps changing), FTP, SMTP and
// a central server that has no command, and the faults a real machine has along the way.
//
//   soak_bench [DAYS] [RATE]     (default: 30 days at 1800 times, about 25 minutes)
//
// Day 1 is Sunday 1 March 2026, in a time zone whose summer time begins on day 8 at 2:00
// (the hour to 3:00 never comes) and ends on day 22 at 3:00 (the hour from 2:00 comes
// twice). Runs at Time2 02:30, in both those hours, and Time1 20:00 (21:00 after the
// SIGHUP), zip on, a reserve folder, FTP with three slots, NBackup daily at 1:00 (monthly
// on the 1st, weekly on Wednesdays) and every two hours from 8:00 to 18:00. Faults:
//   day  5 11:00 .. day  8 11:00   the Firebird server is killed, then started again
//   day 12 00:00 .. day 13 00:00   the FTP server refuses the login
//   day 15 19:00 .. day 15 23:00   the backup disk is full (the 20:00 run)
//   day 17 12:00                   Time1 moved to 21:00, then SIGHUP
//   day 20 12:30                   the service is stopped and started again, from then on
//                                  with its main timer ticking 6 simulated minutes apart
//   day 24 20:50 .. day 24 21:15   the service is suspended (SIGSTOP) over Time1
//   day 26 20:45 .. day 26 21:20   the central server answers each exchange 20 simulated
//                                  minutes late: the main thread is busy over Time1
// The backup folder is a tmpfs of its own (the disk that fills up): run it as root.
// Prints a table and exits 1 when a line does not hold; the logs are kept in soak-logs/.
#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "firebird/database.h"
#include "platform/date_time.h"
#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/ftp_server.h"
#include "support/http_server.h"
#include "support/installation.h"
#include "support/smtp_server.h"

namespace {

using namespace va;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

const DateTime kDayOne(2026, 3, 1);
// Summer time from the second Sunday of March at 2:00 to the fourth at 3:00: both clock
// changes in the month.
const char* const kZone = "VST-1VDT,M3.2.0/2,M3.4.0/3";

DateTime At(int day, int hour, int minute = 0) {
    return kDayOne + hours(24 * (day - 1) + hour) + minutes(minute);
}

// The service's clock as this program follows it: Unix time, shown in the zone.
class SimulatedTime {
  public:
    explicit SimulatedTime(double rate) : rate_(rate) { Restart(kDayOne); }
    void Restart(DateTime at) {
        base_ = ToUnixTime(at);
        real_ = std::chrono::steady_clock::now();
    }
    DateTime Now() const {
        const std::chrono::duration<double> real = std::chrono::steady_clock::now() - real_;
        return FromUnixTime(base_ + std::int64_t(real.count() * rate_));
    }
    // Waits until the clock shows `at`, or until it has passed it when the hour is skipped.
    void WaitUntil(DateTime at) const {
        const std::int64_t until = ToUnixTime(at);
        for (;;) {
            const std::chrono::duration<double> real = std::chrono::steady_clock::now() - real_;
            if (base_ + std::int64_t(real.count() * rate_) >= until) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

  private:
    double rate_;
    std::int64_t base_ = 0;
    std::chrono::steady_clock::time_point real_;
};

struct Resources {
    long rss_kb = 0;
    int threads = 0;
    int files = 0;
    int children = 0;
};

int ParentOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = content.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(content.substr(close + 2));
    std::string state;
    int parent = -1;
    fields >> state >> parent;
    return parent;
}

Resources Measure(pid_t pid) {
    Resources r;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) r.rss_kb = std::stol(line.substr(6));
        if (line.starts_with("Threads:")) r.threads = std::stoi(line.substr(8));
    }
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         it != fs::directory_iterator(); ++it) {
        ++r.files;
    }
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos && ParentOf(name) == pid)
            ++r.children;
    }
    return r;
}

// Keeps changing both databases, a row a tenth of a second each, through every outage.
class Writer {
  public:
    Writer(const test::FirebirdServer& server, std::vector<fs::path> databases)
        : thread_([this, &server, databases] {
              for (int id = 1; !stop_; ++id) {
                  for (const fs::path& db : databases) {
                      try {
                          fb::Attachment a = fb::Attachment::Connect(
                              server.Dsn(db), fb::Login{"SYSDBA", server.Password(), ""});
                          fb::Transaction tra = a.StartTransaction();
                          a.Execute(tra, "insert into items values (" +
                                             std::to_string(1000000 + id) +
                                             ", 'written while the service runs')");
                          tra.Commit();
                          ++rows_;
                      } catch (const std::exception&) {
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          }) {}
    ~Writer() {
        stop_ = true;
        thread_.join();
    }
    long Rows() const { return rows_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<long> rows_{0};
    std::thread thread_;
};

// The backup disk: a small file system of its own, so that it can fill up.
class SmallDisk {
  public:
    SmallDisk(const fs::path& at, int megabytes) : at_(at) {
        fs::create_directories(at);
        const std::string size = "size=" + std::to_string(megabytes) + "m";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) != 0)
            throw std::runtime_error("cannot mount the backup disk (run as root)");
    }
    ~SmallDisk() { ::umount2(at_.c_str(), MNT_DETACH); }
    // Fills what is free but a few kilobytes.
    void Fill() {
        const fs::space_info space = fs::space(at_);
        std::ofstream filler(at_ / "filler", std::ios::binary);
        const std::string block(1 << 16, '\0');
        for (std::uintmax_t left = space.available > 65536 ? space.available - 65536 : 0;
             left >= block.size(); left -= block.size()) {
            filler.write(block.data(), std::streamsize(block.size()));
        }
    }
    void Empty() { fs::remove(at_ / "filler"); }

  private:
    fs::path at_;
};

// The run lines of the main log: when each run finished, in Unix time. The log's local
// times repeat in the autumn hour: a time that would go back by the hour is the second one.
std::vector<std::int64_t> RunEnds(const test::Installation& home) {
    std::vector<std::int64_t> ends;
    for (const std::string& line : home.LogMessages("varchive.log")) {
        const std::string prefix = "TIMER: Main event finished at ";
        if (!line.starts_with(prefix)) continue;
        if (auto at = ParseDateTime(line.substr(prefix.size()))) {
            std::int64_t t = ToUnixTime(*at);
            if (!ends.empty() && t < ends.back() && t + 3600 >= ends.back()) t += 3600;
            ends.push_back(t);
        }
    }
    return ends;
}

class Table {
  public:
    void Row(const std::string& check, const std::string& expected, const std::string& measured,
             bool holds) {
        rows_.push_back({check, expected, measured, holds ? "yes" : "NO"});
        failed_ += holds ? 0 : 1;
    }
    void Print() const {
        std::printf("| %-46s | %-22s | %-30s | %-5s |\n", "check", "expected", "measured", "holds");
        std::printf("|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(24, '-').c_str(),
                    std::string(32, '-').c_str(), std::string(7, '-').c_str());
        for (const auto& r : rows_) {
            std::printf("| %-46s | %-22s | %-30s | %-5s |\n", r[0].c_str(), r[1].c_str(),
                        r[2].c_str(), r[3].c_str());
        }
    }
    int Failed() const { return failed_; }

  private:
    std::vector<std::array<std::string, 4>> rows_;
    int failed_ = 0;
};

std::string Within(double a, double b) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f -> %.0f (%+.1f %%)", a, b,
                  a > 0 ? (b - a) * 100 / a : 0);
    return text;
}

bool WithinTenPercent(double a, double b) { return b <= a * 1.1 && b >= a * 0.9; }

// The files a run or a restore leaves while it works and removes when it ends.
std::vector<std::string> Leftovers(const std::vector<fs::path>& folders) {
    std::vector<std::string> found;
    for (const fs::path& folder : folders) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.ends_with(".part") || name.find(".part-") != std::string::npos ||
                name.ends_with(".VRestore") || name.starts_with(".varchive-") ||
                name.find(".deflate") != std::string::npos || name.ends_with(".tmp")) {
                found.push_back(it->path().string());
            }
        }
    }
    return found;
}

int Soak(int days, double rate) {
    const auto real_start = std::chrono::steady_clock::now();
    auto firebird = test::FirebirdServer::Start();
    const fs::path data = firebird->MakeWritableDir("data");
    const fs::path nb = firebird->MakeWritableDir("nb");
    const fs::path reserve = firebird->MakeWritableDir("reserve");
    const fs::path restored = firebird->MakeWritableDir("restored");
    // The first database is the one the update agent finds through the registry, so that it
    // asks the central server for commands at every tick that has time for it.
    const fs::path one = data / "DATA.GDB", two = data / "LAB.FDB";
    bench::CreateBenchDatabase(*firebird, one, 2);
    bench::CreateBenchDatabase(*firebird, two, 2);
    firebird->RunSql(one,
                     "create table obshta (gun varchar(20));\ninsert into obshta values "
                     "('GUN-SOAK');\n");
    auto ftp = test::FtpServer::Start();
    auto smtp = test::SmtpServer::Start();
    auto central = test::HttpServer::Start();
    central->SetReply("read", "");  // no command

    test::Installation home;
    const fs::path backup = home / "backup";
    SmallDisk disk(backup, 96);
    firebird->GiveToServer(backup);
    Config& c = home.Settings();
    c.WriteString("General", "ClientName", "Soak clinic");
    c.WriteTime("General", "Time1", TimeOfDay(20, 0));
    c.WriteTime("General", "Time2", TimeOfDay(2, 30));
    c.WriteBool("General", "Archive2", true);
    c.WriteInteger("General", "ArchiveCount", 3);
    c.WriteInteger("General", "FTPArchiveCount", 3);
    c.WriteString("Datas", "DataPath01", one.string());
    c.WriteString("Datas", "DataPath02", two.string());
    c.WriteInteger("Datas", "DbCount", 2);
    c.WriteString("Datas", "BackupPath", backup.string());
    c.WriteString("Datas", "ReserveBackupPath", reserve.string());
    c.WriteString("Datas", "NETPath", "DISABLED");
    c.WriteString("Datas", "NetMap", "DISABLED");
    c.WriteString("Firebird", "Server", firebird->Host());
    c.WriteString("Firebird", "Username", "SYSDBA");
    c.WriteScrambled("Firebird", "Password", firebird->Password());
    c.WriteBool("FTP", "FTPActive", true);
    c.WriteScrambled("FTP", "Host", "127.0.0.1");
    c.WriteInteger("FTP", "Port", ftp->Port());
    c.WriteScrambled("FTP", "User", ftp->User());
    c.WriteScrambled("FTP", "Pass", ftp->Password());
    c.WriteBool("ZIP", "Active", true);
    c.WriteScrambled("ZIP", "Pass", "soak-Secret");
    home.UseMailServer(smtp->Port(), smtp->User(), smtp->Password(), "admin@example.org");
    c.WriteInteger("NBACKUP", "NBActive", 1);
    c.WriteTime("NBACKUP", "RunTime", TimeOfDay(1, 0));
    c.WriteString("NBACKUP", "NBPath", nb.string());
    c.WriteTime("NBACKUP", "HStart", TimeOfDay(8, 0));
    c.WriteTime("NBACKUP", "HEnd", TimeOfDay(18, 0));
    c.WriteInteger("NBACKUP", "HInterval", 120);
    c.WriteBool("Updater", "AutoUpdate", true);
    c.WriteInteger("Updater", "Passes", 60);
    c.WriteString("Updater", "Host", central->Host());
    home.Register("Vela Medics", data.string(), "SYSDBA", firebird->Password());

    Writer writer(*firebird, {one, two});
    SimulatedTime sim(rate);
    const std::string rate_text = "VARCHIVE_TEST_CLOCK_RATE=" + std::to_string(rate);
    // Ticks 6 simulated minutes apart, for the slow half of the month.
    const std::string slow_ticks =
        "VARCHIVE_TEST_TICK_MS=" + std::to_string(std::max(100, int(6 * 60 * 1000 / rate)));
    auto start_service = [&](DateTime at, bool slow) {
        sim.Restart(at);
        std::vector<std::string> env{home.HomeVariable(),
                                     "VARCHIVE_TEST_CLOCK=" + FormatDateTime(at), rate_text};
        if (slow) env.push_back(slow_ticks);
        return std::make_unique<test::ChildProcess>(std::vector<std::string>{VELAARCHIVE_PATH}, env,
                                                    home / "service.out");
    };
    auto service = start_service(kDayOne, false);
    auto log_bytes = [&] { return double(fs::file_size(home / "varchive.log")); };

    // The calendar of the month, with its faults. Each fault's window is taken as it
    // really was, from when its action had ended to when its undoing had.
    Resources day2, day30;
    DateTime down_from = At(5, 11), down_to = At(8, 11), full_from = At(15, 19),
             full_to = At(15, 23), stopped_from = At(20, 12, 30), stopped_to = At(20, 12, 30);
    double log_half = 0, runs_half = 0;
    struct Event {
        DateTime at;
        std::function<void()> act;
    };
    std::vector<Event> events = {
        {At(2, 13), [&] { day2 = Measure(service->Pid()); }},
        {At(5, 11),
         [&] {
             firebird->Kill();
             down_from = sim.Now();
         }},
        {At(8, 11),
         [&] {
             down_to = sim.Now();  // the server answers only once started
             firebird->Restart();
         }},
        {At(12, 0), [&] { c.WriteScrambled("FTP", "Pass", "refused-Secret"); }},
        {At(13, 0), [&] { c.WriteScrambled("FTP", "Pass", ftp->Password()); }},
        {At(15, 12),
         [&] {
             log_half = log_bytes();
             runs_half = double(RunEnds(home).size());
         }},
        {At(15, 19),
         [&] {
             disk.Fill();
             full_from = sim.Now();
         }},
        {At(15, 23),
         [&] {
             full_to = sim.Now();
             disk.Empty();
         }},
        {At(17, 12),
         [&] {
             c.WriteTime("General", "Time1", TimeOfDay(21, 0));
             service->Signal(SIGHUP);
         }},
        {At(20, 12, 30),
         [&] {
             stopped_from = sim.Now();
             service->Signal(SIGTERM);
             if (service->Wait(std::chrono::seconds(120)) != 0)
                 throw std::runtime_error("the service did not stop well");
             service = start_service(sim.Now(), true);
             stopped_to = sim.Now();
         }},
        {At(24, 20, 50), [&] { service->Signal(SIGSTOP); }},
        {At(24, 21, 15), [&] { service->Signal(SIGCONT); }},
        {At(26, 20, 45), [&] { central->SetStall(20 * 60 / rate); }},
        {At(26, 21, 20), [&] { central->SetStall(0); }},
        {At(days, 13), [&] { day30 = Measure(service->Pid()); }},
    };
    for (Event& e : events) {
        if (e.at >= At(days + 1, 0)) continue;
        sim.WaitUntil(e.at);
        std::fprintf(stderr, "soak: %s\n", FormatDateTime(sim.Now()).c_str());
        e.act();
    }
    sim.WaitUntil(At(days + 1, 0));
    const double log_end = log_bytes();
    service->Signal(SIGTERM);
    const int service_exit = service->Wait(std::chrono::seconds(120));
    const long rows_written = writer.Rows();

    // What the month should have been.
    Table table;
    std::vector<DateTime> scheduled;
    for (int day = 1; day <= days; ++day) {
        scheduled.push_back(At(day, 2, 30));
        scheduled.push_back(At(day, day < 17 ? 20 : 21));
    }
    const std::vector<std::int64_t> ends = RunEnds(home);
    // The runs that ended from two hours before a trigger to five hours after it: a
    // trigger in the skipped or the repeated hour, and a run's end in the repeated hour,
    // may each be read an hour off in Unix time.
    auto runs_after = [&](DateTime s) {
        const std::int64_t at = ToUnixTime(s);
        int n = 0;
        for (std::int64_t e : ends) n += (e >= at - 2 * 3600 && e < at + 5 * 3600) ? 1 : 0;
        return n;
    };
    int once = 0;
    for (const DateTime& s : scheduled) once += runs_after(s) == 1 ? 1 : 0;
    table.Row("scheduled runs that ran exactly once", std::to_string(scheduled.size()),
              std::to_string(once) + " of " + std::to_string(ends.size()) + " runs",
              once == int(scheduled.size()) && ends.size() == scheduled.size());

    // The runs of one trigger on one day, and whether the service said it was late.
    const std::string main_log = test::ReadFile(home / "varchive.log");
    auto runs_of = [&](int day, int hour, int minute) { return runs_after(At(day, hour, minute)); };
    auto said_late = [&](int day, const std::string& trigger) {
        std::istringstream in(main_log);
        const std::string date = FormatShortDate(At(day, 0));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(date) &&
                line.find("TIMER: " + trigger + " passed") != std::string::npos &&
                line.find("running now") != std::string::npos)
                return true;
        }
        return false;
    };
    if (days >= 8) {
        table.Row("Time2 in the skipped spring hour (day 8)", "1 run",
                  std::to_string(runs_of(8, 2, 30)), runs_of(8, 2, 30) == 1);
    }
    if (days >= 22) {
        table.Row("Time2 in the repeated autumn hour (day 22)", "1 run",
                  std::to_string(runs_of(22, 2, 30)), runs_of(22, 2, 30) == 1);
    }
    if (days >= 21) {
        int slow = 0, slow_expected = 0;
        for (int day = 21; day <= days; ++day) {
            slow_expected += 2;
            slow += runs_of(day, 2, 30) == 1 ? 1 : 0;
            slow += runs_of(day, 21, 0) == 1 ? 1 : 0;
        }
        table.Row("ticks 6 min apart (days 21-): runs once", std::to_string(slow_expected),
                  std::to_string(slow), slow == slow_expected);
    }
    if (days >= 24) {
        const bool late = said_late(24, "Time1 21:00");
        table.Row("suspended over Time1 (day 24): late, once", "1 run, said late",
                  std::to_string(runs_of(24, 21, 0)) + " run" + (late ? ", said late" : ""),
                  runs_of(24, 21, 0) == 1 && late);
    }
    if (days >= 26) {
        const bool late = said_late(26, "Time1 21:00");
        table.Row("main thread busy over Time1 (day 26)", "1 run, said late",
                  std::to_string(runs_of(26, 21, 0)) + " run" + (late ? ", said late" : ""),
                  runs_of(26, 21, 0) == 1 && late);
    }

    auto failed_in = [&](DateTime from, DateTime to) {
        int n = 0;
        for (const DateTime& s : scheduled) n += (s >= from && s < to) ? 1 : 0;
        return n;
    };
    const int outage_runs = failed_in(down_from, down_to);
    const int full_runs = failed_in(full_from, full_to);
    int proven = 0;
    std::set<std::int64_t> sequences;
    {
        const std::string records = test::ReadFile(home / "generations.ini");
        std::istringstream in(records);
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("State=proven")) ++proven;
            if (line.starts_with("Sequence=")) sequences.insert(std::stoll(line.substr(9)));
        }
    }
    // The records keep the kept generations only: count the proven entries in the log.
    int fresh_entries = 0;
    for (const std::string& line : home.LogMessages("varchive.log"))
        fresh_entries += line == "RESTORE: Restore OK!" ? 1 : 0;
    const int expected_fresh = 2 * (int(scheduled.size()) - outage_runs - full_runs);
    table.Row("entries backed up and proven", std::to_string(expected_fresh),
              std::to_string(fresh_entries), fresh_entries == expected_fresh);

    // Mails, by kind: the subject up to " on " (the client's name).
    std::map<std::string, int> subjects;
    int alarms = 0, alarm2 = 0;
    for (const test::ReceivedMail& m : smtp->Mails()) {
        ++subjects[m.subject.substr(0, m.subject.find(" on "))];
        if (m.subject.starts_with("VelaArchive not working")) {
            ++alarms;
            alarm2 += m.subject.find("from 2 days") != std::string::npos ? 1 : 0;
        }
    }
    for (const auto& [kind, n] : subjects)
        std::fprintf(stderr, "soak: mail %4d x %s\n", n, kind.c_str());
    table.Row("2-day alarm during the outage, once", "1 (7-day: 0)", std::to_string(alarms),
              alarms == 1 && alarm2 == 1);
    const int backup_mails = subjects["VelaArchive error during BACKUP"];
    table.Row("failed backups mailed (an entry a mail)",
              std::to_string(2 * (outage_runs + full_runs)), std::to_string(backup_mails),
              backup_mails == 2 * (outage_runs + full_runs));
    const int ftp_runs = failed_in(At(12, 0), At(13, 0));
    int ftp_mails = 0;
    for (const auto& [kind, n] : subjects)
        ftp_mails += kind.find("upload") != std::string::npos ? n : 0;
    table.Row("refused uploads mailed (an entry a mail)", std::to_string(2 * ftp_runs),
              std::to_string(ftp_mails), ftp_mails == 2 * ftp_runs);
    // NBackup runs that fall into the outage fail, and each such day mails once.
    auto down = [&](DateTime at) { return at >= down_from && at < down_to; };
    std::set<int> nbackup_fail_days;
    for (int day = 1; day <= days; ++day) {
        if (down(At(day, 1))) nbackup_fail_days.insert(day);
        for (int hour = 8; hour <= 18; hour += 2)
            if (down(At(day, hour))) nbackup_fail_days.insert(day);
    }
    const int nbackup_mails = subjects["VelaArchive error during NBackup"];
    table.Row("NBackup failures mailed, once a day", std::to_string(nbackup_fail_days.size()),
              std::to_string(nbackup_mails), nbackup_mails == int(nbackup_fail_days.size()));

    // NBackup files by level, against the calendar less the outage.
    std::map<int, int> files_by_level, expected_by_level;
    for (const auto& entry : fs::directory_iterator(nb)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".nbk")) continue;
        ++files_by_level[int(std::count(name.begin(), name.end(), '_')) - 1];
    }
    // The calendar's levels, as the chain allows them: a level is made on the last one
    // below it, so a level whose lower one is missing comes down to the one after it.
    std::set<int> made_levels;
    auto expect = [&](DateTime at, int scheduled_level) {
        if (down(at)) return;                               // the server was down
        if (at >= stopped_from && at < stopped_to) return;  // so was the service
        int level = scheduled_level;
        while (level > 0 && made_levels.count(level - 1) == 0) --level;
        made_levels.insert(level);
        ++expected_by_level[level];
    };
    for (int day = 1; day <= days; ++day) {
        const DateTime daily = At(day, 1);
        expect(daily, daily.Day() == 1 ? 0 : daily.DayOfWeek() == 4 ? 1 : 2);
        for (int hour = 8; hour <= 18; hour += 2) expect(At(day, hour), 3);
    }
    std::string expected_levels, found_levels;
    for (int level = 0; level <= 3; ++level) {
        expected_levels += (level ? "/" : "") + std::to_string(expected_by_level[level]);
        found_levels += (level ? "/" : "") + std::to_string(files_by_level[level]);
    }
    table.Row("NBackup files of levels 0/1/2/3", expected_levels, found_levels,
              expected_levels == found_levels);

    // The archive number goes 1, 2, 3, 1, ... run after run.
    std::vector<int> numbers;
    for (const std::string& line : home.LogMessages("varchive.log")) {
        const std::string prefix = "SYSTEM: Currentarchive number: ";
        if (line.starts_with(prefix)) numbers.push_back(std::stoi(line.substr(prefix.size())));
    }
    // A run that made no generation (the server down, the disk full) keeps its number for
    // the next run: a number is never skipped.
    int gaps = 0, repeats = 0;
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        repeats += numbers[i] == numbers[i - 1] ? 1 : 0;
        gaps += numbers[i] == numbers[i - 1] % 3 + 1 || numbers[i] == numbers[i - 1] ? 0 : 1;
    }
    table.Row(
        "generation numbers rotate with no gap",
        "0 gaps, " + std::to_string(outage_runs + full_runs) + " kept",
        std::to_string(gaps) + " gaps, " + std::to_string(repeats) + " kept, " +
            std::to_string(numbers.size()) + " runs",
        gaps == 0 && repeats == outage_runs + full_runs && numbers.size() == scheduled.size());

    // Every kept generation restores.
    int restores = 0, restored_ok = 0;
    for (int entry = 1; entry <= 2; ++entry) {
        for (int generation = 1; generation <= 3; ++generation) {
            ++restores;
            const fs::path target = restored / ("E" + std::to_string(entry) + "G" +
                                                std::to_string(generation) + ".FDB");
            auto r = test::RunCommand({VELAARCHIVE_PATH, "RESTORE", std::to_string(entry),
                                       std::to_string(generation), target.string()},
                                      {home.HomeVariable()}, std::chrono::seconds(300));
            if (r.exit_code == 0) {
                ++restored_ok;
            } else {
                std::fprintf(stderr, "soak: RESTORE %d %d: %s\n", entry, generation,
                             r.output.c_str());
            }
        }
    }
    table.Row("kept generations that RESTORE gives back", std::to_string(restores),
              std::to_string(restored_ok), restored_ok == restores);

    table.Row("resident memory, day 2 -> last day (kB)", "within 10 %",
              Within(day2.rss_kb, day30.rss_kb), WithinTenPercent(day2.rss_kb, day30.rss_kb));
    // A handful of files: one more or less is no leak, ten percent of eight would be none.
    table.Row("open files, day 2 -> last day", "within 10 % or 1", Within(day2.files, day30.files),
              WithinTenPercent(day2.files, day30.files) || std::abs(day30.files - day2.files) <= 1);
    table.Row("threads, day 2 -> last day", "within 10 %", Within(day2.threads, day30.threads),
              WithinTenPercent(day2.threads, day30.threads));
    table.Row("child processes (day 2, last day)", "0, 0",
              std::to_string(day2.children) + ", " + std::to_string(day30.children),
              day2.children == 0 && day30.children == 0);
    const std::vector<std::string> left = Leftovers({backup, reserve, nb, home.Home()});
    table.Row("work files left at the end", "0", std::to_string(left.size()), left.empty());
    for (const std::string& f : left) std::fprintf(stderr, "soak: left %s\n", f.c_str());

    const double per_run_first = log_half / std::max(1.0, runs_half);
    const double per_run_second =
        (log_end - log_half) / std::max(1.0, double(ends.size()) - runs_half);
    char growth[64];
    std::snprintf(growth, sizeof growth, "%.0f / %.0f bytes a run", per_run_first, per_run_second);
    if (days >= 16) {
        table.Row("log growth a run, days 1-15 / 15-30", "within a factor of 2", growth,
                  per_run_second < 2 * per_run_first && per_run_first < 2 * per_run_second);
    }
    table.Row("service stopped well at the end", "exit 0", std::to_string(service_exit),
              service_exit == 0);

    // The logs stay for a look afterwards.
    const fs::path kept = fs::current_path() / "soak-logs";
    fs::create_directories(kept);
    for (const char* name : {"varchive.log", "autoUpdate.log", "service.out", "generations.ini"}) {
        std::error_code ec;
        fs::copy_file(home / name, kept / name, fs::copy_options::overwrite_existing, ec);
    }

    const double minutes_taken =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start).count() / 60;
    std::printf("%d simulated days at %.0fx in %.1f real minutes; %ld rows written meanwhile\n",
                days, rate, minutes_taken, rows_written);
    table.Print();
    return table.Failed() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("TZ", kZone, 1);
    ::tzset();
    const int days = argc > 1 ? std::stoi(argv[1]) : 30;
    const double rate = argc > 2 ? std::stod(argv[2]) : 1800;
    try {
        return Soak(days, rate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak_bench: %s\n", e.what());
        return 1;
    }
}
