// The test mail of the Mail page, sent with the service's own mail client.
#include <functional>

#include "console/settings_form.h"
#include "platform/clock.h"
#include "service/delivery/mail.h"

namespace va::console {

namespace {

// How long the server has for each exchange of the test: the connection, then the mail.
constexpr std::chrono::seconds kServerBound(15);

}  // namespace

void TForm1::SpeedButton1Click() {
    MailMessage message;
    message.subject = "VelaArchive TESTMAIL from client " + workstation.toStdString();
    message.sender_address = SenderAddress(config_);
    message.sender_name = kSenderDisplayName;
    message.recipients = mdestmailedit->text().toStdString();
    message.body = {
        "", "This e-mail was sent by VSetup program, VelaArchive settings utility,",
        "ServerIP: " + server_ip.toStdString() + "   ServerPort: " + std::to_string(server_port)};

    bool port_ok = false;
    const int port = mportedit->text().trimmed().toInt(&port_ok);
    if (!port_ok || port < 0 || port > 65535) {
        system_.dialogs.Error(
            this, QString("'%1' is not a valid port (0 to 65535).").arg(mportedit->text()));
        return;
    }
    SmtpSettings settings{mhostedit->text().toStdString(), port, museredit->text().toStdString(),
                          mail_password.toStdString()};
    settings.tls = ComboBoxMailTls->currentData().toString().toStdString();
    settings.ca_file = mcafileedit->text().trimmed().toStdString();
    SmtpClient client(SmtpTimeouts{kServerBound, kServerBound, kServerBound});
    // One exchange with the server within its bound, which starts only now: the time a
    // message box waits for its click is never the server's. A failure cut at the bound
    // is said as that, not in the client's words for a cut exchange.
    auto exchange = [&](const std::function<SmtpResult()>& call) -> QString {
        const auto deadline = std::chrono::steady_clock::now() + kServerBound;
        client.SetDeadline(deadline);
        setCursor(Qt::WaitCursor);
        const SmtpResult result = call();
        unsetCursor();
        if (result.ok) return "";
        if (std::chrono::steady_clock::now() >= deadline - std::chrono::seconds(1)) {
            return QString("the mail server did not answer within %1 s.")
                .arg(qlonglong(kServerBound.count()));
        }
        return QString::fromStdString(result.error);
    };
    const QString not_connected = exchange([&] { return client.Connect(settings); });
    if (!not_connected.isEmpty()) {
        // The mail is not tried on a server that failed already: that would only double the
        // wait for the same answer.
        system_.dialogs.Error(this, "Error: " + not_connected);
        system_.dialogs.Error(this, "Error: no test mail was sent, as the connection failed.");
        client.Disconnect();
        return;
    }
    system_.dialogs.Message(this, "Test.CONNECT passed OK.", "Varchive");
    const QString not_sent = exchange([&] {
        return client.Send(settings, message.sender_address, SplitRecipients(message.recipients),
                           RenderMail(message, MailDate(SystemClock().Now())));
    });
    if (!not_sent.isEmpty()) {
        system_.dialogs.Error(this, "Error: " + not_sent);
    } else {
        system_.dialogs.Message(this, "Test.SENDMAIL passed OK.", "Varchive");
    }
    client.Disconnect();
}

}  // namespace va::console
