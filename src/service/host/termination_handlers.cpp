// The stop, shutdown and destroy handlers of the service module and their reports.
#include <filesystem>
#include <string>
#include <thread>

#include "service/delivery/reports.h"
#include "service/host/service_module.h"

namespace va {

namespace {

// Fifty-nine asterisks, the frame that both the log star blocks and the report openings put around
// their text.
const std::string kStars(59, '*');
const char* const kStopLine = "* ERROR: Service stopped by user or other application! *";
const char* const kShutdownLine = "* ERROR: Service shutdown by user or other application! *";
const char* const kDestroyLine = "* ERROR: Service terminated by user or other application! *";

// The report's opening: stars, the text, stars, then empty_lines empty lines.
void AddStarBlock(Mailer::Report& report, const char* text, int empty_lines) {
    // ServiceStop and ServiceShutdown pass two empty lines and ServiceDestroy passes one; with
    // zero the loop adds none.
    report.MBody(kStars);
    report.MBody(text);
    report.MBody(kStars);
    for (int i = 0; i < empty_lines; ++i) report.MBody("");
}

}  // namespace

// The log counterpart of AddStarBlock, always followed by two empty lines.
void TVelaArchive::WriteStarBlock(LogFile& log, const std::string& text) {
    WriteLog(log, kStars);
    WriteLog(log, text);
    WriteLog(log, kStars);
    WriteLog(log, "");
    WriteLog(log, "");
}

bool TVelaArchive::RereadOnTerminate() {
    // Only General/OnTerminate is read again, so a change made while the service ran decides
    // whether the report goes out; it returns the value just stored.
    settings_.Update([&](HeldSettings& h) { h.Read(config_, {"General/OnTerminate"}); });
    return settings_.Get().on_terminate;
}

void TVelaArchive::ServiceStop() {
    // The window is shown for the closing message unless the held settings say invisible, and it
    // is hidden again after the two-second pause either way.
    if (!Held().invisible) window_.SetVisible(true);
    window_.ShowLog("Closing SERVICE...");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    window_.SetVisible(false);
    WriteLog(main_log_, "SERVICE_STOP---------------------------------");
    window_.SaveToFile(paths_.WindowLog());
    WriteStarBlock(run_log_, kStopLine);

    // The whole report is built even when OnTerminate is off; only the send, and the setting of
    // RunErrorFlag, are skipped then.
    Mailer::Report report = mailer_.Begin();
    const std::string cn = Held().client_name;
    report.SetSubject("VelaArchive service stopped. ClientName = " + cn);
    AddStarBlock(report, kStopLine, 2);
    report.MBody(kVersionLine);
    report.MBody("Error unknown. ClientName = " + cn);
    report.MBody("Call Velacorp support team. Tel: 02/4470963.");
    report.MBody(kVersionLine);
    RereadServerAddress(context_);
    InitMailMessage(context_, report);
    if (!RereadOnTerminate()) return;
    // Set before sending, so a later SendSuccessReport sees an error report and sends nothing.
    mailer_.SetRunErrorFlag();
    report.SendMail(HeldSmtpSettings(context_));
}

void TVelaArchive::ServiceShutdown() {
    Mailer::Report report = mailer_.Begin();
    // One copy of the held settings, so the subject and the body take the name, IP and port from
    // the same snapshot.
    const HeldSettings held = Held();
    const std::string& cn = held.client_name;
    report.SetSubject("VelaArchive service shutdown. ClientName = " + cn);
    AddStarBlock(report, kShutdownLine, 2);
    report.MBody(kVersionLine);
    report.MBody("Error unknown. ClientName = " + cn);
    report.MBody(
        "If the server is running Remote Desktop, you can go to there directly, running the "
        "attached .BAT file, that redirects you to the remote machine.");
    report.MBody("ServerName: " + cn + "   Server IP: " + held.server_ip +
                 "  Server Port: " + std::to_string(held.server_port));
    report.MBody("Call Velacorp support team. Tel: 02/4470963.");
    RereadServerAddress(context_);
    // Unlike ServiceStop, InitMailMessage runs only when the report is sent, and RunErrorFlag is
    // never set here.
    if (RereadOnTerminate()) {
        InitMailMessage(context_, report);
        report.SendMail(HeldSmtpSettings(context_));
    }
    // The batch file goes whether or not the report was sent; a missing file or a failed removal
    // is ignored through the error_code overload.
    std::error_code ignored;
    std::filesystem::remove(paths_.RunRdpBat(), ignored);
}

void TVelaArchive::ServiceDestroy() {
    Mailer::Report report = mailer_.Begin();
    const std::string cn = Held().client_name;
    report.SetSubject("VelaArchive service terminated. ClientName: " + cn);
    AddStarBlock(report, kDestroyLine, 1);
    report.MBody("Error unknown. Call VCP support team 02/4470963 for more info and help.");
    report.MBody("ClientName=" + cn);
    report.MBody(kVersionLine);
    InitMailMessage(context_, report);
    // With OnTerminate off, the run-log star block is skipped too, while ServiceStop writes its
    // block before it checks the setting.
    if (!RereadOnTerminate()) return;
    WriteStarBlock(run_log_, kDestroyLine);
    mailer_.SetRunErrorFlag();
    report.SendMail(HeldSmtpSettings(context_));
}

}  // namespace va
