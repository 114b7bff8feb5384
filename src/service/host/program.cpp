// The service process: the service thread runs the start sequence and waits for the
// stop request; the main thread runs the event loop that serves the timers and, at the
// end, the destroy handler.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/json_text.h"
#include "common/log_writers.h"
#include "common/step_progress.h"
#include "platform/control_requests.h"
#include "platform/files.h"
#include "platform/priority.h"
#include "service/admin/check_command.h"
#include "service/admin/dry_run.h"
#include "service/admin/restore_command.h"
#include "service/admin/run_record.h"
#include "service/admin/status.h"
#include "service/admin/verify_command.h"
#include "service/backup/generation_records.h"
#include "service/delivery/reports.h"
#include "service/host/command_line.h"
#include "service/host/service_module.h"

namespace va {

namespace {

// How long the service thread waits, after the stop, for the main thread to finish the
// event in progress before it ends the process itself.
constexpr std::chrono::seconds kMainThreadGrace(30);

void Report(const std::string& what) { std::cerr << kServiceName << ": " << what << std::endl; }

// Passes everything on to a stream and hands each whole line to a log as well, so that
// what a command said to the administrator stays in the service's log.
class TeeLines : public std::streambuf {
  public:
    TeeLines(std::ostream& to, std::function<void(const std::string&)> log)
        : to_(to), log_(std::move(log)) {}
    ~TeeLines() override {
        if (!line_.empty()) log_(line_);
    }

  protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        to_.put(char(c));
        if (c == '\n') {
            log_(line_);
            line_.clear();
        } else {
            line_ += char(c);
        }
        return c;
    }
    int sync() override {
        to_.flush();
        return 0;
    }

  private:
    std::ostream& to_;
    std::function<void(const std::string&)> log_;
    std::string line_;
};

// Test-only settings: VARCHIVE_TEST_CLOCK ("dd.MM.yyyy H:mm:ss") starts the service's
// clock at that moment, VARCHIVE_TEST_CLOCK_RATE makes it run that many times as fast
// (the main timer's tick with it), VARCHIVE_TEST_TICK_MS sets the main timer's interval
// outright, so that a test sees a scheduled run without waiting for it,
// VARCHIVE_TEST_AGENT_WAIT_MS shortens the update agent's fixed waits. Never set in
// production. Limits that guard against a server that hangs stay in real time.
double TestClockRate() {
    std::optional<std::string> rate = EnvironmentVariable("VARCHIVE_TEST_CLOCK_RATE");
    const double factor = rate ? std::atof(rate->c_str()) : 1.0;
    return factor > 0 ? factor : 1.0;
}

std::unique_ptr<Clock> ServiceClock() {
    std::optional<std::string> start = EnvironmentVariable("VARCHIVE_TEST_CLOCK");
    std::optional<DateTime> at = start ? ParseDateTime(*start) : std::nullopt;
    if (!at && !EnvironmentVariable("VARCHIVE_TEST_CLOCK_RATE")) {
        return std::make_unique<SystemClock>();
    }
    return std::make_unique<TestClock>(at.value_or(SystemClock().Now()), TestClockRate());
}

TVelaArchive::Options TestOptions() {
    TVelaArchive::Options options;
    options.timer1_interval =
        std::max(std::chrono::milliseconds(10),
                 std::chrono::milliseconds(
                     std::int64_t(double(options.timer1_interval.count()) / TestClockRate())));
    if (std::optional<std::string> tick = EnvironmentVariable("VARCHIVE_TEST_TICK_MS")) {
        options.timer1_interval =
            std::chrono::milliseconds(std::max(100, std::atoi(tick->c_str())));
    }
    if (std::optional<std::string> cap = EnvironmentVariable("VARCHIVE_TEST_AGENT_WAIT_MS")) {
        options.agent_wait_cap = std::chrono::milliseconds(std::max(10, std::atoi(cap->c_str())));
    }
    return options;
}

}  // namespace

namespace {

// One line per entry of the run, from its outcome: fresh and proven (with what it made),
// or what failed and why, then where the logs are.
std::string RunSummary(const RunOutcome& outcome, const Paths& paths) {
    auto joined = [](const std::vector<std::string>& parts) {
        std::string out;
        for (const std::string& part : parts) out += (out.empty() ? "" : "; ") + part;
        return out;
    };
    std::string out;
    for (const RunOutcome::Entry& e : outcome.entries) {
        out += "Entry " + std::to_string(e.index) + " " + e.path + ": ";
        if (e.complete) {
            out += "fresh and proven";
            if (e.archive_bytes >= 0) out += ", archive " + ByteFigures(e.archive_bytes, -1);
        } else if (e.proven) {
            out += "FAILED: its backup is proven, but " + (e.failed_steps.empty()
                                                               ? std::string("no archive was made")
                                                               : joined(e.failed_steps));
        } else if (!e.failed_steps.empty()) {
            out += "FAILED: " + joined(e.failed_steps);
        } else {
            out += "FAILED: no fresh backup of it was made";
            if (!e.why.empty()) out += " (" + e.why + ")";
        }
        out += "\n";
    }
    if (!outcome.refused.empty()) out += outcome.refused + "\n";
    out += "The log of this run: " + paths.RunLog().string() +
           "; of every run: " + paths.MainLog().string() + "\n";
    return out;
}

// The same for scripts: one object.
std::string RunSummaryJson(const RunOutcome& outcome, const Paths& paths, int status) {
    auto bytes = [](std::int64_t n) { return n >= 0 ? std::to_string(n) : std::string("null"); };
    std::string out = "{\"entries\":[";
    for (std::size_t i = 0; i < outcome.entries.size(); ++i) {
        const RunOutcome::Entry& e = outcome.entries[i];
        out += std::string(i ? "," : "") + "{\"index\":" + std::to_string(e.index) +
               ",\"path\":" + JsonQuoted(e.path) + ",\"fresh\":" + (e.fresh ? "true" : "false") +
               ",\"proven\":" + (e.proven ? "true" : "false") +
               ",\"complete\":" + (e.complete ? "true" : "false") +
               ",\"backup_bytes\":" + bytes(e.backup_bytes) +
               ",\"archive_bytes\":" + bytes(e.archive_bytes) +
               ",\"why\":" + (e.why.empty() ? "null" : JsonQuoted(e.why)) + ",\"failed_steps\":[";
        for (std::size_t k = 0; k < e.failed_steps.size(); ++k)
            out += std::string(k ? "," : "") + JsonQuoted(e.failed_steps[k]);
        out += "]}";
    }
    out += "],\"refused\":" + (outcome.refused.empty() ? "null" : JsonQuoted(outcome.refused)) +
           ",\"stopped\":" + (outcome.stopped ? "true" : "false") +
           ",\"failed\":" + (status != 0 ? "true" : "false") +
           ",\"run_log\":" + JsonQuoted(paths.RunLog().string()) +
           ",\"main_log\":" + JsonQuoted(paths.MainLog().string()) + "}\n";
    return out;
}

}  // namespace

int RunService() {
    SignalControlRequests::BlockStopSignals();
    const Paths paths = Paths::FromEnvironment();
    // One service per installation folder.
    std::optional<PidLock> only_service;
    try {
        std::string holder;
        only_service = PidLock::TryAcquire(paths.ServiceLockFile(), &holder);
        if (!only_service) {
            Report("another VelaArchive (" + holder + ") runs on " + paths.Home().string() +
                   "; this one ends");
            return 1;
        }
    } catch (const IoError& e) {
        Report(std::string("the service cannot start: ") + e.what());
        return kCannotStart;
    }
    const std::unique_ptr<Clock> clock = ServiceClock();
    LogWindow window(*clock);
    EventLoop loop([](const std::string& error) { Report("error in a timer event: " + error); });
    TVelaArchive service(paths, *clock, window, loop, TestOptions());

    std::atomic<int> exit_code{0};
    std::atomic<bool> destroy_claimed{false};
    std::mutex mutex;
    std::condition_variable main_free;

    std::thread service_thread([&] {
        try {
            service.StartSequence();
        } catch (const std::exception& e) {
            Report(std::string("the service cannot start: ") + e.what());
            exit_code = kCannotStart;
            destroy_claimed = true;  // a service that never started reports no end
            loop.Quit();
            return;
        }
        SignalControlRequests requests;
        service.RequestLoop(requests);
        service.EndSequence();
        loop.Quit();
        std::unique_lock lock(mutex);
        if (main_free.wait_for(lock, kMainThreadGrace, [&] { return destroy_claimed.load(); })) {
            return;
        }
        lock.unlock();
        // The main thread is still inside a long step: end without waiting for it.
        if (destroy_claimed.exchange(true)) return;
        Report("the main thread is still busy; ending the process");
        try {
            service.ServiceDestroy();
        } catch (const std::exception& e) {
            Report(std::string("error in the destroy handler: ") + e.what());
        }
        std::_Exit(0);
    });

    loop.Run();
    bool destroy_here = !destroy_claimed.exchange(true);
    {
        std::lock_guard lock(mutex);
        main_free.notify_all();
    }
    if (destroy_here) {
        try {
            service.ServiceDestroy();
        } catch (const std::exception& e) {
            Report(std::string("error in the destroy handler: ") + e.what());
        }
    }
    service_thread.join();
    return exit_code;
}

int RunBackupOnce(bool json) {
    // SIGTERM and SIGINT end the run at its next safe point, whatever handlers the
    // libraries install; SIGHUP is ignored (the run reads its settings itself).
    SignalControlRequests::BlockStopSignals();
    const Paths paths = Paths::FromEnvironment();
    SystemClock clock;
    LogWindow window(clock);
    EventLoop loop;
    TVelaArchive service(paths, clock, window, loop);
    std::atomic<bool> finished{false};
    std::thread signals([&] {
        SignalControlRequests requests;
        while (requests.Wait() == ControlRequest::kReload) {
            if (finished) return;
        }
        Report("stop requested; the run ends at its next safe point");
        service.RequestStop();
    });
    // On a terminal, each long step draws how far it is.
    if (::isatty(1) && !json) service.Context().progress = &std::cout;
    int status = 1;
    RunOutcome outcome;
    try {
        status = service.RunOnce(&outcome);
    } catch (const std::exception& e) {
        Report(std::string("the backup run failed: ") + e.what());
    }
    // On a terminal, what became of each entry, and where to read more; asked for JSON,
    // the same as one object, wherever it goes.
    if (json) {
        std::cout << RunSummaryJson(outcome, paths, status);
    } else if (::isatty(1)) {
        std::cout << RunSummary(outcome, paths);
    }
    finished = true;
    pthread_kill(signals.native_handle(), SIGHUP);  // wakes the signal thread to end it
    signals.join();
    return status;
}

int RunRunCommand(const std::vector<std::string>& arguments) {
    const bool dry = std::find(arguments.begin(), arguments.end(), "--dry-run") != arguments.end();
    const bool json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    if (dry && json) {
        std::cerr << "usage: VelaArchive RUN [--json | --dry-run]" << std::endl;
        return 2;
    }
    if (!dry) return RunBackupOnce(json);
    const Paths paths = Paths::FromEnvironment();
    const Config config(paths.ConfigFile());
    return RunDryRun(paths, config, std::cout);
}

int RunStatus(const std::vector<std::string>& arguments) {
    const Paths paths = Paths::FromEnvironment();
    SystemClock clock;
    const Config config(paths.ConfigFile());
    bool json = false;
    bool remote = true;
    for (const std::string& a : arguments) {
        if (a == "--json") {
            json = true;
        } else if (a == "--no-remote") {
            remote = false;
        } else if (a == "--help" || a == "-h") {
            std::cout << "usage: VelaArchive STATUS [--json] [--no-remote]\n"
                         "The first line is a monitoring plugin's line, with performance data;\n"
                         "exit status 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.\n";
            return 0;
        } else {
            // Monitoring shows a wrong call as UNKNOWN, never as CRITICAL.
            std::cerr << "usage: VelaArchive STATUS [--json] [--no-remote]" << std::endl;
            return int(Health::kUnknown);
        }
    }
    const StatusReport report =
        GatherStatus(config, GenerationRecords(paths.GenerationRecordsFile()), clock.Now(), remote,
                     PidLock::Holder(paths.RunLockFile()));
    std::cout << (json ? StatusJson(report) : StatusText(report));
    return int(report.health);
}

int RunCheckCommand(const std::vector<std::string>& arguments) {
    const Paths paths = Paths::FromEnvironment();
    const Config config(paths.ConfigFile());
    bool mail = false, json = false;
    for (const std::string& a : arguments) {
        if (a == "--mail") {
            mail = true;
        } else if (a == "--json") {
            json = true;
        } else {
            std::cerr << "usage: VelaArchive CHECK [--mail] [--json]" << std::endl;
            return 2;
        }
    }
    return RunCheck(paths, config, mail, std::cout, json);
}

namespace {

// Sets a stop flag on SIGINT, SIGTERM or SIGHUP (a terminal that goes) until End(). The
// signals must be blocked (SignalControlRequests::BlockStopSignals) before any thread starts.
class StopOnSignals {
  public:
    StopOnSignals()
        : thread_([this] {
              SignalControlRequests requests;
              requests.Wait();
              if (!finished_) stop_ = true;
          }) {}
    ~StopOnSignals() { End(); }
    const std::atomic<bool>& Flag() const { return stop_; }
    // Ends the signal thread; a signal from now on no longer stops anything.
    void End() {
        if (!thread_.joinable()) return;
        finished_ = true;
        pthread_kill(thread_.native_handle(), SIGHUP);  // wakes the signal thread to end it
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace

namespace {

// An earlier archive password for RESTORE and VERIFY: the first line of the password file
// when one is named, else VARCHIVE_ZIP_PASSWORD (never an argument: every user sees the
// process list). False, with a line on standard error, when the file cannot be read.
bool ReadEarlierPassword(const char* command, const std::string& password_file,
                         std::optional<std::string>& password) {
    if (password_file.empty()) {
        password = EnvironmentVariable("VARCHIVE_ZIP_PASSWORD");
        return true;
    }
    std::ifstream in(password_file);
    std::string line;
    if (!in || !std::getline(in, line)) {
        std::cerr << "VelaArchive: " << command << ": cannot read the password file "
                  << password_file << std::endl;
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    password = line;
    return true;
}

}  // namespace

int RunRestoreCommand(const std::vector<std::string>& arguments) {
    std::string error;
    std::optional<RestoreRequest> request = ParseRestoreArguments(arguments, &error);
    if (!request) {
        std::cerr << error << std::endl;
        return 2;
    }
    if (!ReadEarlierPassword("RESTORE", request->password_file, request->earlier_password))
        return 2;
    // SIGINT, SIGTERM and SIGHUP (a terminal that goes) end the restore at its next safe
    // point; it then removes what it made and puts an old database back.
    SignalControlRequests::BlockStopSignals();
    const Paths paths = Paths::FromEnvironment();
    SystemClock clock;
    const Config config(paths.ConfigFile());
    StopOnSignals stopping;
    const std::atomic<bool>& stop = stopping.Flag();
    // What RESTORE says goes to the service's log too, under its area word.
    LogFile main_log(paths.MainLog(), clock);
    main_log.SetFallback([](const std::string&, const std::string&) {});
    auto log = [&](const std::string& line) {
        constexpr std::string_view kOwn = "VelaArchive: RESTORE";
        std::string_view text = line;
        if (text.starts_with(kOwn)) text.remove_prefix(kOwn.size());
        if (text.starts_with(":")) text.remove_prefix(1);
        while (text.starts_with(" ")) text.remove_prefix(1);
        if (!text.empty()) WriteLog(main_log, "RESTORE: " + std::string(text));
    };
    int status = 1;
    {
        TeeLines out_lines(std::cout, log), err_lines(std::cerr, log);
        std::ostream out(&out_lines), err(&err_lines);
        WriteLog(main_log,
                 "RESTORE: Restore of entry " + request->entry +
                     (request->generation ? " generation " + std::to_string(*request->generation)
                                          : std::string()) +
                     " into " + request->target + (request->replace ? " (--replace)" : "") +
                     " started");
        status = RunRestore(paths, config, *request, clock.Now(), out, err,
                            ::isatty(2) ? &std::cerr : nullptr, &stop);
    }
    stopping.End();
    // A restore given up on a server that stopped answering leaves a client thread waiting
    // for it, which the client library's exit handlers would wait for too: the command has
    // put everything in order, so it ends here.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
}

int RunVerifyCommand(const std::vector<std::string>& arguments) {
    std::string error;
    std::optional<VerifyRequest> request = ParseVerifyArguments(arguments, &error);
    if (!request) {
        std::cerr << error << std::endl;
        return int(VerifyStatus::kCannotRun);
    }
    if (!ReadEarlierPassword("VERIFY", request->password_file, request->earlier_password))
        return int(VerifyStatus::kCannotRun);
    // It reads much and is never urgent: the machine's own work goes first. Lowered before
    // any thread starts, so that every thread of it is lowered.
    const std::string not_lowered = LowerOwnPriority();
    if (!not_lowered.empty()) {
        std::cerr << "VelaArchive: VERIFY: its priority stays as it was (" << not_lowered << ")"
                  << std::endl;
    }
    // SIGINT, SIGTERM and SIGHUP (a terminal that goes) end it at once.
    SignalControlRequests::BlockStopSignals();
    const Paths paths = Paths::FromEnvironment();
    SystemClock clock;
    StopOnSignals stopping;
    const std::atomic<bool>& stop = stopping.Flag();
    VerifyStatus status = VerifyStatus::kCannotRun;
    try {
        Config config(paths.ConfigFile());
        LogFile main_log(paths.MainLog(), clock);
        main_log.SetFallback([](const std::string&, const std::string&) {});
        // What it says goes to the service's log too, under its area word (its JSON does
        // not: the status says enough there).
        auto log = [&](const std::string& line) {
            std::string_view text = line;
            for (std::string_view own : {"VelaArchive: VERIFY", ":", " "}) {
                if (text.starts_with(own)) text.remove_prefix(own.size());
            }
            if (!text.empty()) WriteLog(main_log, "VERIFY: " + std::string(text));
        };
        TeeLines out_lines(std::cout, log), err_lines(std::cerr, log);
        std::ostream out(request->json ? std::cout.rdbuf() : &out_lines), err(&err_lines);
        VerifyOutcome outcome;
        status = RunVerify(paths, config, *request, out, err,
                           ::isatty(2) && !request->json ? &std::cerr : nullptr, &stop, &outcome);
        if (request->json) {
            WriteLog(main_log, "VERIFY: ended with status " + std::to_string(int(status)));
        }
        // Its result goes where the administrator looks: the record that STATUS and the
        // metrics read, and a mail to the failure mails' recipients when a copy is bad.
        LogWindow window(clock);
        Mailer mailer(main_log, window);
        LogFile run_log(paths.RunLog(), clock);
        SettingsStore settings;
        settings.Update([&](HeldSettings& held) {
            held.Read(config,
                      {"General/ClientName", "Mailsender/Host", "Mailsender/Port",
                       "Mailsender/Username", "Mailsender/Password", "Mailsender/DestinationMail",
                       "Mailsender/Active", "Mailsender/TLS", "Mailsender/CAFile"});
        });
        ServiceContext ctx{paths, clock, config, main_log, run_log, window, mailer, settings};
        for (const std::string& failure : RecordVerify(ctx, outcome, clock.Now())) {
            err << "VelaArchive: VERIFY: " << failure << "\n";
        }
        if (status == VerifyStatus::kSomeBad || status == VerifyStatus::kGenerationLost) {
            const SmtpResult sent = SendVerifyReport(ctx, outcome.summary, outcome.bad_lines);
            if (!sent.ok) {
                err << "VelaArchive: VERIFY: the mail of its findings was not sent: " << sent.error
                    << "\n";
            }
        }
        err.flush();
    } catch (const std::exception& e) {
        std::cerr << "VelaArchive: VERIFY cannot run: " << e.what() << std::endl;
    }
    stopping.End();
    return int(status);
}

}  // namespace va
