// The pieces every report builder of the service shares.
#pragma once

#include "service/delivery/mail.h"
#include "service/service_context.h"

namespace va {

inline constexpr const char* kVersionLine = "VelaArchive version 3.00";

// InitMailMessage: recipients from the held DestinationMail, the sender address from
// Mailsender/From (default varchive@localhost), the display name "<VCP backup>".
void InitMailMessage(ServiceContext& ctx, Mailer::Report& report);

// The SMTP settings held now.
SmtpSettings HeldSmtpSettings(const ServiceContext& ctx);

// Reads General/ServerIP and General/ServerPort again into the held settings.
void RereadServerAddress(ServiceContext& ctx);

// The log-report body: closes the run log and adds its content, one body line per file
// line, then reads the server address again.
void LoadRunLogIntoBody(ServiceContext& ctx, Mailer::Report& report);

// Mails the report of a step that failed: subject "VelaArchive error during " + step +
// " on " + ClientName, body "VArchive Error during " + step + ": " + text (or the run
// log, as SendToVcpOffice chooses). Mail failures are logged by SendMail.
void SendErrorReport(ServiceContext& ctx, const std::string& step, const std::string& text);

// Mails what a VERIFY found bad to the failure mails' recipients: subject "VelaArchive
// VERIFY found bad copies on " + ClientName, body the summary, then one line per copy that
// is not good. Whether it went out, and why not.
SmtpResult SendVerifyReport(ServiceContext& ctx, const std::string& summary,
                            const std::vector<std::string>& lines);

// The body of an error report in the form General/SendToVcpOffice chooses: the run log
// and the version line, or the given short lines.
void AddErrorReportBody(ServiceContext& ctx, Mailer::Report& report,
                        std::initializer_list<std::string> short_body);

}  // namespace va
