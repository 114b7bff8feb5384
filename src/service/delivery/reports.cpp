/*
 * Helpers that fill a Mailer::Report from the held settings and the configuration, and two
 * complete report senders. Each sender copies the held settings, takes the mail lock through
 * Begin, sets subject, recipients and body, and sends with the SMTP settings held at that moment.
 */
#include "service/delivery/reports.h"

namespace va {

void InitMailMessage(ServiceContext& ctx, Mailer::Report& report) {
    report.InitMailMessage(ctx.settings.Get().destination_mail, SenderAddress(ctx.config));
}

SmtpSettings HeldSmtpSettings(const ServiceContext& ctx) {
    HeldSettings held = ctx.settings.Get();
    return SmtpSettings{held.mail_host,   held.mail_port, held.mail_username, held.mail_password,
                        held.mail_active, held.mail_tls,  held.mail_ca_file};
}

void RereadServerAddress(ServiceContext& ctx) {
    ctx.settings.Update([&](HeldSettings& h) {
        h.Read(ctx.config, {"General/ServerIP", "General/ServerPort"});
    });
}

void LoadRunLogIntoBody(ServiceContext& ctx, Mailer::Report& report) {
    report.AddBodyText(ctx.run_log.CloseAndRead());
    RereadServerAddress(ctx);
}

void AddErrorReportBody(ServiceContext& ctx, Mailer::Report& report,
                        std::initializer_list<std::string> short_body) {
    // With SendToVcpOffice on, the short lines are dropped entirely and the full run log plus
    // kVersionLine goes out instead.
    if (ctx.settings.Get().send_to_vcp_office) {
        LoadRunLogIntoBody(ctx, report);
        report.MBody(kVersionLine);
    } else {
        for (const std::string& line : short_body) report.MBody(line);
    }
}

void SendErrorReport(ServiceContext& ctx, const std::string& step, const std::string& text) {
    // The held settings are copied before Begin, which may wait for another thread's mail to
    // finish.
    const HeldSettings held = ctx.settings.Get();
    Mailer::Report report = ctx.mailer.Begin();
    report.SetSubject("VelaArchive error during " + step + " on " + held.client_name);
    InitMailMessage(ctx, report);
    AddErrorReportBody(ctx, report, {"VArchive Error during " + step + ": " + text});
    report.SendMail(HeldSmtpSettings(ctx));
}

SmtpResult SendVerifyReport(ServiceContext& ctx, const std::string& summary,
                            const std::vector<std::string>& lines) {
    const HeldSettings held = ctx.settings.Get();
    Mailer::Report report = ctx.mailer.Begin();
    report.SetSubject("VelaArchive VERIFY found bad copies on " + held.client_name);
    InitMailMessage(ctx, report);
    report.MBody(summary);
    report.MBody("");
    for (const std::string& line : lines) report.MBody(line);
    report.MBody("");
    report.MBody(
        "VelaArchive VERIFY --repair puts a good copy in the place of a bad one where another "
        "place holds one.");
    // Unlike SendErrorReport, this passes the SMTP result back, so the caller can tell whether the
    // report went out.
    return report.SendMail(HeldSmtpSettings(ctx));
}

}  // namespace va
