// Mail reports: the one mail message of the service, the SMTP client that sends it, and
// the flags that tie mailing to the rest of the service.
//
// Building and sending a mail holds the mail lock from clearing the message to the end
// of SendMail (Mailer::Report), so a report of the stop handler on the service thread
// never mixes with one of a backup run on the main thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_window.h"
#include "common/log_writers.h"
#include "service/delivery/smtp_client.h"

namespace va {

inline constexpr const char* kSenderDisplayName = "<VCP backup>";

struct MailMessage {
    std::string subject;
    std::vector<std::string> body;
    std::string recipients;  // the recipient list text: addresses separated by commas
    std::string sender_address;
    std::string sender_name;
};

// The addresses of a recipient list text ("a@x, b@y"), blanks trimmed, empties dropped.
std::vector<std::string> SplitRecipients(std::string_view list);

class Config;
// The address every mail is sent from: Mailsender/From, its default when missing or empty.
std::string SenderAddress(const Config& config);

// The message as sent: headers (From, To, Subject, Date, MIME) and the body lines, all
// ended by CR LF. Line breaks cannot reach a header; a non-ASCII subject is encoded.
std::string RenderMail(const MailMessage& message, const std::string& date);

class Mailer {
  public:
    Mailer(LogFile& main_log, LogWindow& window, SmtpTimeouts timeouts = {});

    // One report under construction; holds the mail lock while it lives.
    class Report {
      public:
        Report(Report&&) = default;
        MailMessage& Message() { return mailer_->message_; }
        void SetSubject(std::string subject) { mailer_->message_.subject = std::move(subject); }
        // MBody: adds the text as one body line; an empty text adds an empty line.
        void MBody(std::string_view text);
        // Adds every line of a text file's content as one body line each.
        void AddBodyText(std::string_view content);
        // InitMailMessage: recipients from the destination list, the sender address and
        // the display name "<VCP backup>".
        void InitMailMessage(const std::string& destination, const std::string& sender_address);
        // SendMail: connects, sends and disconnects, logging each failure to the main log
        // and the log window (a failed connection is not tried again for the send, which
        // fails with its reason); never throws for a mail failure. MailDoneFlag is cleared at
        // its start and set at its end on every path. Returns whether the mail went out, and
        // why not (Mailsender/Active off, or the server's failure).
        SmtpResult SendMail(const SmtpSettings& settings);

      private:
        friend class Mailer;
        Report(Mailer* mailer, std::unique_lock<std::mutex> lock);
        Mailer* mailer_;
        std::unique_lock<std::mutex> lock_;
    };

    // Takes the mail lock (waiting for a mail in progress) and clears the message.
    Report Begin();

    // No mail goes on past the deadline, also one being sent now (any thread): the
    // reports sent while the service stops share the time systemd gives the stop.
    void LimitSendingUntil(std::chrono::steady_clock::time_point deadline) {
        smtp_.SetDeadline(deadline);
    }

    void SetRunErrorFlag() { run_error_ = true; }
    void ClearRunErrorFlag() { run_error_ = false; }
    bool RunErrorFlag() const { return run_error_; }
    bool MailDoneFlag() const { return mail_done_; }

  private:
    LogFile& main_log_;
    LogWindow& window_;
    SmtpClient smtp_;
    std::mutex mutex_;
    MailMessage message_;
    std::atomic<bool> run_error_{false};
    std::atomic<bool> mail_done_{true};
};

}  // namespace va
