#include "service/admin/check_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/config_keys.h"
#include "common/path_names.h"
#include "common/sharelib.h"
#include "firebird/database.h"
#include "platform/files.h"
#include "service/agent/central_server.h"
#include "service/backup/archive.h"
#include "service/backup/generation_inventory.h"
#include "service/delivery/ftp_upload.h"
#include "service/delivery/mail.h"
#include "service/delivery/smtp_client.h"

namespace fs = std::filesystem;

namespace va {

namespace {

// The lines of the check, and whether every item held.
class Report {
  public:
    explicit Report(std::ostream& out) : out_(out) {}
    void Ok(const std::string& area, const std::string& text) { Line("OK    ", area, text); }
    // An item that cannot be tried while another fails; it fails with that one.
    void Skip(const std::string& area, const std::string& text) { Line("SKIP  ", area, text); }
    void Fail(const std::string& area, const std::string& text) {
        ++failed_;
        Line("FAIL  ", area, text);
    }
    int Failed() const { return failed_; }
    int Items() const { return items_; }

  private:
    void Line(const char* word, const std::string& area, const std::string& text) {
        ++items_;
        out_ << word << area << ": " << text << std::endl;
    }
    std::ostream& out_;
    int failed_ = 0;
    int items_ = 0;
};

std::string Megabytes(std::uintmax_t bytes) { return std::to_string(bytes / 1048576) + " MB"; }

void CheckFolder(Report& r, const std::string& area, const std::string& folder) {
    if (folder.empty() || folder == "DISABLED") return;
    const std::string why = WriteTestIn(folder);
    if (why.empty()) {
        r.Ok(area, "this program may write in " + folder);
    } else {
        r.Fail(area, "this program may not write in " + folder + " (" + why + ")");
    }
}

// The backups made so far: every entry's newest good generation is present and has all
// it should (the inventory's quick look: sizes and times against the records).
void CheckGenerations(Report& r, const Inventory& inventory) {
    if (inventory.records_lost) {
        r.Fail("Generations", inventory.unreadable.front());
        return;
    }
    if (inventory.before_records) {
        r.Ok("Generations", "no run has kept generation records yet");
        return;
    }
    for (const EntryInventory& e : inventory.entries) {
        const std::string entry = "entry " + std::to_string(e.index) + " (" + e.path + ")";
        const InventoryGeneration* good = e.NewestGood();
        if (!e.Newest()) {
            r.Ok("Generations", entry + ": no backup of it made yet");
        } else if (!good) {
            r.Fail("Generations", entry + ": no generation of it is proven and present");
        } else if (const std::vector<std::string> lacks = good->Shortfalls(); !lacks.empty()) {
            r.Fail("Generations",
                   entry + ": generation " + std::to_string(good->number) + ": " + lacks.front());
        } else {
            r.Ok("Generations", entry + ": generation " + std::to_string(good->number) + " of " +
                                    FormatDateTime(good->record->run_started) +
                                    " is proven and in every place it was put");
        }
    }
}

}  // namespace

int RunCheck(const Paths& paths, const Config& c, bool send_mail, std::ostream& out) {
    Report r(out);
    const Inventory inventory = TakeInventory(c, GenerationRecords(paths.GenerationRecordsFile()));
    const std::string server = c.ReadString("Firebird", "Server", "");
    const std::string user = c.ReadString("Firebird", "Username", "SYSDBA");
    const fb::Login login{user.empty() ? "SYSDBA" : user,
                          c.ReadScrambled("Firebird", "Password", ""), ""};

    // The server and every database.
    std::string first_database;
    bool server_answers = false;
    const int count = std::min(c.ReadInteger("Datas", "DbCount", 0), 10);
    for (int i = 1; i <= std::max(count, 1); ++i) {
        const std::string path = c.ReadString("Datas", DataPathKey(i), "");
        if (path.empty() || IsFolderEntry(path)) continue;
        if (first_database.empty()) first_database = path;
        try {
            fb::Attachment db = fb::Attachment::Connect(fb::DatabaseDsn(server, path), login);
            fb::Transaction tra = db.StartTransaction();
            const std::string page =
                db.Query(tra, "select mon$page_size as p from mon$database")[0].Text("P");
            tra.Commit();
            server_answers = true;
            const std::int64_t bytes = FileSizeOf(path);
            r.Ok("Firebird", path + " opens (page size " + page +
                                 (bytes >= 0 ? ", " + Megabytes(std::uintmax_t(bytes)) : "") + ")");
        } catch (const fb::Error& e) {
            r.Fail("Firebird", path + " does not open through the server " +
                                   (server.empty() ? std::string("localhost") : server) + ": " +
                                   e.what());
        }
    }
    for (int ignored : IgnoredDataPaths(c)) r.Fail("Databases", IgnoredDataPathText(c, ignored));
    if (first_database.empty())
        r.Fail("Databases", "no database entry is configured (Datas/DataPath01)");

    // The backup folder: the server itself must make its files there.
    const std::string backup_path = c.ReadString("Datas", "BackupPath", "");
    const std::string owner = FileOwnerName(first_database, "firebird:firebird");
    std::error_code ec;
    if (backup_path.empty()) {
        r.Fail("Backup folder", "Datas/BackupPath is empty");
    } else if (!fs::is_directory(backup_path, ec)) {
        r.Fail("Backup folder", backup_path + " does not exist; make it: mkdir -p " + backup_path +
                                    " && chown " + owner + " " + backup_path);
    } else if (!first_database.empty() && !server_answers) {
        r.Skip("Backup folder", "the Firebird server's own test of " + backup_path +
                                    " needs the server and its login (see above)");
        CheckFolder(r, "Backup folder", backup_path);
    } else {
        const std::string probe =
            JoinPath(backup_path, ".varchive-check-" + std::to_string(::getpid()) + ".fdb");
        try {
            fb::Attachment made = fb::Attachment::Create(fb::DatabaseDsn(server, probe), login);
            made.Drop();
            r.Ok("Backup folder", "the Firebird server may make its files in " + backup_path);
        } catch (const fb::Error& e) {
            r.Fail("Backup folder", "the Firebird server may not make files in " + backup_path +
                                        " (" + e.what() + "); give it the folder: chown " + owner +
                                        " " + backup_path);
        }
        fs::remove(probe, ec);
        CheckFolder(r, "Backup folder", backup_path);

        // Room for the next backups, as large as the last ones.
        std::uintmax_t needed = 0;
        for (const EntryInventory& e : inventory.entries) {
            if (const InventoryGeneration* g = e.NewestGood()) {
                needed += std::uintmax_t(std::max<std::int64_t>(0, g->record->backup.bytes)) +
                          std::uintmax_t(std::max<std::int64_t>(0, g->record->archive.bytes));
            }
        }
        const fs::space_info space = fs::space(backup_path, ec);
        if (ec) {
            r.Fail("Space", "cannot tell the free space of " + backup_path + ": " + ec.message());
        } else if (needed > 0 && space.available < needed + needed / 10) {
            r.Fail("Space", backup_path + " has " + Megabytes(space.available) +
                                " free; the last backups took " + Megabytes(needed));
        } else {
            r.Ok("Space", backup_path + " has " + Megabytes(space.available) + " free" +
                              (needed > 0 ? "; the last backups took " + Megabytes(needed)
                                          : " (no backup made yet to compare)"));
        }
    }

    CheckGenerations(r, inventory);

    // The copies.
    CheckFolder(r, "Reserve folder", c.ReadString("Datas", "ReserveBackupPath", ""));
    CheckFolder(r, "Network folder", c.ReadString("Datas", "NETPath", ""));
    const std::string net_map = c.ReadString("Datas", "NetMap", "");
    if (!net_map.empty() && net_map != "DISABLED") {
        CheckFolder(r, "Mapped copy", fs::path(net_map).parent_path().string());
    }

    // The archives' lock.
    if (c.ReadBool("ZIP", "Active", false)) {
        const std::string encryption = c.ReadString("ZIP", "Encryption", "PKWARE");
        if (c.ReadScrambled("ZIP", "Pass", "").empty()) {
            r.Ok("Archive", "archives are made without a password (ZIP/Pass is empty)");
        } else if (const std::string problem = ZipEncryptionProblem(encryption); !problem.empty()) {
            r.Fail("Archive", problem);
        } else if (*ZipEncryptionNamed(encryption) == ZipEncryption::kAes256) {
            r.Ok("Archive", "archives are encrypted with AES-256");
        } else {
            r.Ok("Archive",
                 "archives are encrypted with traditional PKWARE encryption, which known "
                 "plaintext breaks; ZIP/Encryption AES256 is strong");
        }
    }

    // The FTP account: log in, list, store, rename and delete a small probe file.
    if (c.ReadBool("FTP", "FTPActive", false)) {
        const FtpSettings settings = ReadFtpSettings(c);
        FtpClient ftp(FtpTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)});
        std::string error;
        const std::string name = ".varchive-check-" + std::to_string(::getpid());
        if (!ftp.List(settings, &error)) {
            r.Fail("FTP", settings.host + " does not log in and list: " + error);
        } else {
            try {
                TempFile local("varchive-check");
                WriteFileAtomically(local.Path(), "VelaArchive CHECK probe\n", 0600);
                FtpResult put = ftp.Put(settings, local.Path().string(), name, nullptr);
                FtpResult renamed = put.ok ? ftp.Rename(settings, name, name + ".renamed")
                                           : FtpResult{false, "", ""};
                FtpResult removed = ftp.Delete(settings, renamed.ok ? name + ".renamed" : name);
                if (!put.ok) {
                    r.Fail("FTP", settings.host + " may not store files: " + put.error);
                } else if (!put.warning.empty() || !renamed.ok) {
                    r.Fail("FTP", settings.host + " may not rename files: " +
                                      (renamed.ok ? put.warning : renamed.error));
                } else if (!removed.ok) {
                    r.Fail("FTP", settings.host + " may not delete files: " + removed.error);
                } else {
                    r.Ok("FTP", settings.host + " logs in, lists, stores, renames and deletes");
                }
            } catch (const IoError& e) {
                r.Fail("FTP", std::string("cannot make the probe file: ") + e.what());
            }
        }
    }

    // The mail server.
    const SmtpSettings smtp{
        c.ReadString("Mailsender", "Host", ""), c.ReadInteger("Mailsender", "Port", 25),
        c.ReadString("Mailsender", "Username", ""), c.ReadScrambled("Mailsender", "Password", "")};
    SmtpTimeouts timeouts;
    timeouts.connect = std::chrono::seconds(10);
    timeouts.response = std::chrono::seconds(10);
    timeouts.total = std::chrono::seconds(20);
    SmtpClient mail(timeouts);
    mail.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    SmtpResult connected = mail.Connect(smtp);
    if (!connected.ok) {
        r.Fail("Mail", connected.error);
    } else if (!send_mail) {
        r.Ok("Mail", smtp.host + " connects and takes the login (--mail sends a test mail)");
    } else {
        MailMessage message;
        message.subject =
            "VelaArchive CHECK from client " + c.ReadString("General", "ClientName", "");
        message.sender_address = c.ReadString("Mailsender", "From", kDefaultSenderAddress);
        message.sender_name = kSenderDisplayName;
        message.recipients = c.ReadString("Mailsender", "DestinationMail", "");
        message.body = {"", "This e-mail was sent by VelaArchive CHECK."};
        SmtpResult sent =
            mail.Send(smtp, message.sender_address, SplitRecipients(message.recipients),
                      RenderMail(message, MailDate(SystemClock().Now())));
        if (sent.ok) {
            r.Ok("Mail", "a test mail went to " + message.recipients);
        } else {
            r.Fail("Mail", "the test mail did not go out: " + sent.error);
        }
    }
    mail.Disconnect();

    // NBackup.
    const NBackupSettings nb = ReadNBSettings(c);
    if (nb.nb_active == 1) {
        CheckFolder(r, "NBackup folder", nb.nb_path);
        const fs::path tool = paths.NBackupTool();
        bool found = tool.has_parent_path() && ::access(tool.c_str(), X_OK) == 0;
        if (!tool.has_parent_path()) {
            const std::string path = EnvironmentVariable("PATH").value_or("/usr/bin:/bin");
            for (std::size_t at = 0; !found && at <= path.size();) {
                const std::size_t end = std::min(path.find(':', at), path.size());
                found = ::access((fs::path(path.substr(at, end - at)) / tool).c_str(), X_OK) == 0;
                at = end + 1;
            }
        }
        if (found) {
            r.Ok("NBackup", "the tool " + tool.string() + " is there");
        } else {
            r.Fail("NBackup", "the tool " + tool.string() +
                                  " is not found (install firebird3.0-utils or set "
                                  "VARCHIVE_NBACKUP)");
        }
    }

    // The central server, when the update agent is on.
    if (c.ReadBool("Updater", "AutoUpdate", false)) {
        const std::string base = agent::CentralServerBase(c);
        if (c.ReadString("Updater", "Host", "").empty()) {
            r.Fail("Central server", "Updater/AutoUpdate is on, but Updater/Host is empty");
        } else if (const std::string why = agent::ProbeCentralServer(c, std::chrono::seconds(10));
                   why.empty()) {
            r.Ok("Central server", base + " answers");
        } else {
            r.Fail("Central server", base + " does not answer: " + why);
        }
    }

    out << (r.Failed() == 0 ? "CHECK: all " + std::to_string(r.Items()) + " items hold."
                            : "CHECK: " + std::to_string(r.Failed()) + " of " +
                                  std::to_string(r.Items()) + " items fail.")
        << std::endl;
    return r.Failed() == 0 ? 0 : 1;
}

}  // namespace va
