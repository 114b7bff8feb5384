/*
 * Renders and sends the service's mail reports over SMTP. Begin takes the mailer's lock and clears
 * the single shared message. The returned Report keeps that lock while the caller sets subject,
 * body and addresses. SendMail then connects, renders the message with the current date and sends
 * it. The helpers split recipient lists, Base64-encode a non-ASCII subject as a UTF-8 encoded
 * word, and turn multi-line text into body lines.
 */
#include "service/delivery/mail.h"

#include "common/config.h"
#include "common/config_keys.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace va {

// An empty From counts as missing and falls back to the default value for that key.
std::string SenderAddress(const Config& config) {
    const std::string from = config.Text("Mailsender", "From");
    return from.empty() ? DefaultValue("Mailsender", "From") : from;
}

namespace {

// Base64 with "=" padding: every 3 bytes give 4 digits, and a remainder of 1 or 2 bytes gives 2 or
// 3 digits padded to 4, so "Ma" becomes "TWE=".
std::string Base64(std::string_view data) {
    static const char* const kDigits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 |
                     (unsigned char)data[i + 2];
        out += {kDigits[v >> 18], kDigits[v >> 12 & 63], kDigits[v >> 6 & 63], kDigits[v & 63]};
    }
    if (i + 1 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16;
        out += {kDigits[v >> 18], kDigits[v >> 12 & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
        out += {kDigits[v >> 18], kDigits[v >> 12 & 63], kDigits[v >> 6 & 63], '='};
    }
    return out;
}

// Any byte of 0x80 or more sends the whole text as one encoded word labelled UTF-8; plain ASCII
// passes unchanged.
std::string EncodeHeaderText(std::string_view text) {
    for (char c : text) {
        if ((unsigned char)c >= 0x80) return "=?UTF-8?B?" + Base64(text) + "?=";
    }
    return std::string(text);
}

}  // namespace

// Example: "a@x, ,b@y," gives a@x and b@y; a piece with no comma after it takes the rest of the
// list.
std::vector<std::string> SplitRecipients(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view one = TrimBlanks(list.substr(0, comma));
        if (!one.empty()) out.emplace_back(one);
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    }
    return out;
}

std::string RenderMail(const MailMessage& message, const std::string& date) {
    std::string out;
    out += "From: \"" + SingleLine(message.sender_name) + "\" <" +
           SingleLine(message.sender_address) + ">\r\n";
    out += "To: " + SingleLine(message.recipients) + "\r\n";
    out += "Subject: " + EncodeHeaderText(SingleLine(message.subject)) + "\r\n";
    out += "Date: " + date + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
    for (const std::string& line : message.body) out += line + "\r\n";
    return out;
}

Mailer::Mailer(LogFile& main_log, LogWindow& window, SmtpTimeouts timeouts)
    : main_log_(main_log), window_(window), smtp_(timeouts) {}

Mailer::Report Mailer::Begin() {
    std::unique_lock lock(mutex_);
    // The lock moves into the Report, so the message stays this caller's until the Report is
    // destroyed; clearing it under the lock drops any earlier report's content.
    message_ = MailMessage{};
    return Report(this, std::move(lock));
}

Mailer::Report::Report(Mailer* mailer, std::unique_lock<std::mutex> lock)
    : mailer_(mailer), lock_(std::move(lock)) {}

void Mailer::Report::MBody(std::string_view text) { mailer_->message_.body.emplace_back(text); }

// Splits on LF and drops one trailing CR per line, so "a\r\n\nb\n" gives "a", "" and "b"; a final
// line break adds no empty line.
void Mailer::Report::AddBodyText(std::string_view content) {
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        MBody(line);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    }
}

void Mailer::Report::InitMailMessage(const std::string& destination,
                                     const std::string& sender_address) {
    MailMessage& m = mailer_->message_;
    m.recipients = destination;
    m.sender_address = sender_address;
    m.sender_name = kSenderDisplayName;
}

SmtpResult Mailer::Report::SendMail(const SmtpSettings& settings) {
    Mailer& mailer = *mailer_;
    // When mailing is off, nothing connects and MailDoneFlag is left as it was.
    if (!settings.active) {
        WriteLog(mailer.main_log_, "MAILSENDER: Mailsender/Active is off; not sent: " +
                                       SingleLine(mailer.message_.subject));
        return {false, "Mailsender/Active is off"};
    }
    mailer.mail_done_ = false;
    // The destructor runs on every exit, including an exception from Connect or Send, so the
    // connection is closed and MailDoneFlag is set again.
    struct Done {
        Mailer& mailer;
        ~Done() {
            mailer.smtp_.Disconnect();
            mailer.mail_done_ = true;
        }
    } done{mailer};

    SmtpResult connected = mailer.smtp_.Connect(settings);
    if (!connected.ok) {
        WriteLog(mailer.main_log_, "MAILSENDER: Error during connection: " + connected.error);
        mailer.window_.ShowLog("MAILSENDER: Error during connection: " + connected.error);
    } else {
        mailer.window_.ShowLog("MAILSENDER: Connection OK!");
        WriteLog(mailer.main_log_, "MAILSENDER: Connection OK.");
    }

    // The Date header comes from the main log's clock at the moment of sending, not when the
    // report was begun.
    const MailMessage& m = mailer.message_;
    // A server that could not be reached is not tried a second time: the send fails with
    // the connection's reason, so one mail never waits out the time-outs twice.
    SmtpResult sent =
        connected.ok ? mailer.smtp_.Send(settings, m.sender_address, SplitRecipients(m.recipients),
                                         RenderMail(m, MailDate(mailer.main_log_.GetClock().Now())))
                     : connected;
    if (!sent.ok) {
        mailer.window_.ShowLog("MAILsender: " + sent.error);
        WriteLog(mailer.main_log_, "MAILSENDER: Error during SENDMAIL: " + sent.error);
    } else {
        mailer.window_.ShowLog("SYSTEM: Mailsender sent error report MailMessage OK!");
    }
    return sent;
}

}  // namespace va
