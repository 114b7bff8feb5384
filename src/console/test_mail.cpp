// The test mail of the Mail page, sent with the service's own mail client.
#include "console/settings_form.h"
#include "platform/clock.h"
#include "service/delivery/mail.h"

namespace va::console {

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
    // A test is short: a server that does not answer is reported within seconds.
    SmtpTimeouts timeouts;
    timeouts.connect = std::chrono::seconds(15);
    timeouts.response = std::chrono::seconds(15);
    timeouts.total = std::chrono::seconds(60);
    SmtpClient client(timeouts);
    // The whole test, the connection and the mail, within 15 s.
    client.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
    setCursor(Qt::WaitCursor);
    SmtpResult connected = client.Connect(settings);
    if (!connected.ok) {
        system_.dialogs.Error(this, "Error: " + QString::fromStdString(connected.error));
    } else {
        system_.dialogs.Message(this, "Test.CONNECT passed OK.", "Varchive");
    }
    SmtpResult sent =
        client.Send(settings, message.sender_address, SplitRecipients(message.recipients),
                    RenderMail(message, MailDate(SystemClock().Now())));
    if (!sent.ok) {
        system_.dialogs.Error(this, "Error: " + QString::fromStdString(sent.error));
    } else {
        system_.dialogs.Message(this, "Test.SENDMAIL passed OK.", "Varchive");
    }
    client.Disconnect();
    unsetCursor();
}

}  // namespace va::console
