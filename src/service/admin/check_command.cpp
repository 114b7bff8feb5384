#include "service/admin/check_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <string>

#include "common/config_keys.h"
#include "common/json_text.h"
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

// The lines of the check, and whether every item held. For JSON the items are kept and
// printed at the end, as one object.
class Report {
  public:
    Report(std::ostream& out, bool json) : out_(out), json_(json) {}
    void Ok(const std::string& area, const std::string& text) { Line("OK    ", area, text); }
    // An item that cannot be tried while another fails; it fails with that one.
    void Skip(const std::string& area, const std::string& text) { Line("SKIP  ", area, text); }
    void Fail(const std::string& area, const std::string& text) {
        ++failed_;
        Line("FAIL  ", area, text);
    }
    int Failed() const { return failed_; }
    int Items() const { return items_; }
    // {"items":[{"result":"ok","area":"...","text":"..."},...],"failed":N,"holds":true}
    std::string Json() const {
        std::string out = "{\"items\":[";
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            std::string result = kept_[i][0];
            while (!result.empty() && result.back() == ' ') result.pop_back();
            for (char& ch : result) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            out += std::string(i ? "," : "") + "{\"result\":" + JsonQuoted(result) +
                   ",\"area\":" + JsonQuoted(kept_[i][1]) + ",\"text\":" + JsonQuoted(kept_[i][2]) +
                   "}";
        }
        return out + "],\"failed\":" + std::to_string(failed_) +
               ",\"holds\":" + (failed_ == 0 ? "true" : "false") + "}\n";
    }

  private:
    void Line(const char* word, const std::string& area, const std::string& text) {
        ++items_;
        if (json_) {
            kept_.push_back({word, area, text});
        } else {
            out_ << word << area << ": " << text << std::endl;
        }
    }
    std::ostream& out_;
    bool json_;
    std::vector<std::array<std::string, 3>> kept_;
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

// How the check reaches the Firebird server.
struct ServerAccess {
    std::string server;
    fb::Login login;
};

// As the run's backup, sweep, restore and purges do: SYSDBA, whatever Firebird/Username
// (the NBackup runs' user) says.
ServerAccess ReadServerAccess(const Config& c) {
    return ServerAccess{c.Text("Firebird", "Server"),
                        fb::Login{"SYSDBA", c.Secret("Firebird", "Password"), ""}};
}

// What the check of the databases found out, for the check of the backup folder.
struct DatabasesSeen {
    std::string first_database;
    bool server_answers = false;
};

// The server and every database: each opens through the server.
DatabasesSeen CheckDatabases(Report& r, const Config& c, const ServerAccess& access) {
    DatabasesSeen seen;
    const int count = std::min(c.Integer("Datas", "DbCount"), 10);
    for (int i = 1; i <= std::max(count, 1); ++i) {
        const std::string path = c.Text("Datas", DataPathKey(i));
        if (path.empty() || IsFolderEntry(path)) continue;
        if (seen.first_database.empty()) seen.first_database = path;
        try {
            fb::Attachment db =
                fb::Attachment::Connect(fb::DatabaseDsn(access.server, path), access.login);
            fb::Transaction tra = db.StartTransaction();
            const std::string page =
                db.Query(tra, "select mon$page_size as p from mon$database")[0].Text("P");
            tra.Commit();
            seen.server_answers = true;
            const std::int64_t bytes = FileSizeOf(path);
            r.Ok("Firebird", path + " opens (page size " + page +
                                 (bytes >= 0 ? ", " + Megabytes(std::uintmax_t(bytes)) : "") + ")");
        } catch (const fb::Error& e) {
            r.Fail("Firebird",
                   path + " does not open through the server " +
                       (access.server.empty() ? std::string("localhost") : access.server) + ": " +
                       e.what());
        }
    }
    for (int ignored : IgnoredDataPaths(c)) r.Fail("Databases", IgnoredDataPathText(c, ignored));
    if (seen.first_database.empty())
        r.Fail("Databases", "no database entry is configured (Datas/DataPath01)");
    return seen;
}

// The Firebird server itself may make its files in the backup folder: it makes and drops
// a probe database there. True when it may.
bool CheckServerMakesFiles(Report& r, const ServerAccess& access, const std::string& backup_path,
                           const std::string& owner) {
    bool made_it = false;
    const std::string probe =
        JoinPath(backup_path, ".varchive-check-" + std::to_string(::getpid()) + ".fdb");
    try {
        fb::Attachment made =
            fb::Attachment::Create(fb::DatabaseDsn(access.server, probe), access.login);
        made.Drop();
        made_it = true;
        r.Ok("Backup folder", "the Firebird server may make its files in " + backup_path);
    } catch (const fb::Error& e) {
        r.Fail("Backup folder", "the Firebird server may not make files in " + backup_path + " (" +
                                    e.what() + "); give it the folder: chown " + owner + " " +
                                    backup_path);
    }
    std::error_code ec;
    fs::remove(probe, ec);
    return made_it;
}

// The bytes the newest good generations of all entries take: their backups and archives.
std::uintmax_t LastBackupsBytes(const Inventory& inventory) {
    std::uintmax_t needed = 0;
    for (const EntryInventory& e : inventory.entries) {
        if (const InventoryGeneration* g = e.NewestGood()) {
            needed += std::uintmax_t(std::max<std::int64_t>(0, g->record->backup.bytes)) +
                      std::uintmax_t(std::max<std::int64_t>(0, g->record->archive.bytes));
        }
    }
    return needed;
}

// Room in the backup folder for the next backups, as large as the last ones.
void CheckSpace(Report& r, const std::string& backup_path, const Inventory& inventory) {
    const std::uintmax_t needed = LastBackupsBytes(inventory);
    std::error_code ec;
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

// Every backup file is private from the moment the server begins it; still, a folder every
// user may enter shows them the backups' names and sizes, and a file the server had to make
// itself (a database it reaches through others' rights) is open while written.
void CheckBackupFolderPrivate(Report& r, const std::string& backup_path) {
    std::error_code ec;
    const fs::perms mode = fs::status(backup_path, ec).permissions();
    if (ec || (mode & fs::perms::others_exec) == fs::perms::none) return;
    r.Fail("Backup folder", backup_path +
                                " may be entered by every user, who may then see the backups "
                                "and read any the server had to make with its own mode; close "
                                "it: chmod o-rwx " +
                                backup_path);
}

// The backup folder: the server itself must make its files there, and there must be room.
void CheckBackupFolder(Report& r, const Config& c, const ServerAccess& access,
                       const DatabasesSeen& seen, const Inventory& inventory) {
    const std::string backup_path = c.Text("Datas", "BackupPath");
    const std::string owner = FileOwnerName(seen.first_database, "firebird:firebird");
    std::error_code ec;
    if (backup_path.empty()) {
        r.Fail("Backup folder", "Datas/BackupPath is empty");
    } else if (!fs::is_directory(backup_path, ec)) {
        r.Fail("Backup folder", backup_path + " does not exist; make it: mkdir -p -m 0750 " +
                                    backup_path + " && chown " + owner + " " + backup_path);
    } else if (!seen.first_database.empty() && !seen.server_answers) {
        r.Skip("Backup folder", "the Firebird server's own test of " + backup_path +
                                    " needs the server and its login (see above)");
        CheckFolder(r, "Backup folder", backup_path);
    } else {
        const bool server_writes = CheckServerMakesFiles(r, access, backup_path, owner);
        CheckFolder(r, "Backup folder", backup_path);
        if (server_writes) CheckBackupFolderPrivate(r, backup_path);
        CheckSpace(r, backup_path, inventory);
    }
}

// The places the backups are copied to.
void CheckCopies(Report& r, const Config& c) {
    CheckFolder(r, "Reserve folder", c.Text("Datas", "ReserveBackupPath"));
    CheckFolder(r, "Network folder", c.Text("Datas", "NETPath"));
    const std::string net_map = c.Text("Datas", "NetMap");
    if (!net_map.empty() && net_map != "DISABLED") {
        CheckFolder(r, "Mapped copy", fs::path(net_map).parent_path().string());
    }
}

// The archives' lock.
void CheckArchiveLock(Report& r, const Config& c) {
    if (!c.Switch("ZIP", "Active")) return;
    const std::string encryption = c.Text("ZIP", "Encryption");
    if (c.Secret("ZIP", "Pass").empty()) {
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

// Stores, renames and deletes a small probe file on the FTP account.
void ProbeFtpFiles(Report& r, FtpClient& ftp, const FtpSettings& settings) {
    const std::string name = ".varchive-check-" + std::to_string(::getpid());
    try {
        TempFile local("varchive-check");
        WriteFileAtomically(local.Path(), "VelaArchive CHECK probe\n", 0600);
        FtpResult put = ftp.Put(settings, local.Path().string(), name, nullptr);
        FtpResult renamed =
            put.ok ? ftp.Rename(settings, name, name + ".renamed") : FtpResult{false, "", ""};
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

// The FTP account: log in, list, store, rename and delete a small probe file.
void CheckFtp(Report& r, const Config& c) {
    if (!c.Switch("FTP", "FTPActive")) return;
    const FtpSettings settings = ReadFtpSettings(c);
    FtpClient ftp(FtpTimeouts{std::chrono::seconds(20), std::chrono::seconds(60)});
    std::string error;
    if (!ftp.List(settings, &error)) {
        r.Fail("FTP", settings.host + " does not log in and list: " + error);
    } else {
        ProbeFtpFiles(r, ftp, settings);
    }
}

// Whether the login and the reports travel in clear or under TLS.
std::string MailTravel(const SmtpSettings& smtp) {
    const std::string what = smtp.username.empty() ? "the reports" : "the login and the reports";
    return SmtpTlsNamed(smtp.tls) == SmtpTls::kNone
               ? what + " travel in clear (Mailsender/TLS is none)"
               : what + " travel under TLS (Mailsender/TLS is " + smtp.tls + ")";
}

// Sends a test mail through the mail server that took the login.
void SendTestMail(Report& r, SmtpClient& mail, const SmtpSettings& smtp, const Config& c) {
    MailMessage message;
    message.subject = "VelaArchive CHECK from client " + c.Text("General", "ClientName");
    message.sender_address = SenderAddress(c);
    message.sender_name = kSenderDisplayName;
    message.recipients = c.Text("Mailsender", "DestinationMail");
    message.body = {"", "This e-mail was sent by VelaArchive CHECK."};
    SmtpResult sent = mail.Send(smtp, message.sender_address, SplitRecipients(message.recipients),
                                RenderMail(message, MailDate(SystemClock().Now())));
    if (sent.ok) {
        r.Ok("Mail", "a test mail went to " + message.recipients + "; " + MailTravel(smtp));
    } else {
        r.Fail("Mail", "the test mail did not go out: " + sent.error);
    }
}

// The mail server: it logs in for real with the stored user and password, then quits
// without sending; with send_mail, a test mail goes out the same way.
void CheckMail(Report& r, const Config& c, bool send_mail) {
    if (!c.Switch("Mailsender", "Active")) {
        r.Fail("Mail",
               "Mailsender/Active is off: the service mails nothing, so a failure "
               "reaches only varchive.log");
        return;
    }
    SmtpSettings smtp{c.Text("Mailsender", "Host"), c.Integer("Mailsender", "Port"),
                      c.Text("Mailsender", "Username"), c.Secret("Mailsender", "Password")};
    smtp.tls = c.Text("Mailsender", "TLS");
    smtp.ca_file = c.Text("Mailsender", "CAFile");
    SmtpTimeouts timeouts;
    timeouts.connect = std::chrono::seconds(10);
    timeouts.response = std::chrono::seconds(10);
    timeouts.total = std::chrono::seconds(20);
    SmtpClient mail(timeouts);
    mail.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    SmtpResult logged_in = mail.LogIn(smtp);
    if (!logged_in.ok) {
        r.Fail("Mail", logged_in.error);
    } else if (!send_mail) {
        r.Ok("Mail", (smtp.username.empty()
                          ? smtp.host + " answers (no login: Mailsender/Username is empty)"
                          : smtp.host + " takes the login of " + smtp.username) +
                         "; " + MailTravel(smtp) + " (--mail sends a test mail)");
    } else {
        SendTestMail(r, mail, smtp, c);
    }
    mail.Disconnect();
}

// Whether the tool may be run: a path is tried as it is, a bare name in every folder of
// PATH.
bool ToolFound(const fs::path& tool) {
    bool found = tool.has_parent_path() && ::access(tool.c_str(), X_OK) == 0;
    if (!tool.has_parent_path()) {
        const std::string path = EnvironmentVariable("PATH").value_or("/usr/bin:/bin");
        for (std::size_t at = 0; !found && at <= path.size();) {
            const std::size_t end = std::min(path.find(':', at), path.size());
            found = ::access((fs::path(path.substr(at, end - at)) / tool).c_str(), X_OK) == 0;
            at = end + 1;
        }
    }
    return found;
}

// NBackup: its folder and its tool.
void CheckNBackup(Report& r, const Config& c, const Paths& paths) {
    const NBackupSettings nb = ReadNBSettings(c);
    if (nb.nb_active != 1) return;
    CheckFolder(r, "NBackup folder", nb.nb_path);
    const fs::path tool = paths.NBackupTool();
    if (ToolFound(tool)) {
        r.Ok("NBackup", "the tool " + tool.string() + " is there");
    } else {
        r.Fail("NBackup", "the tool " + tool.string() +
                              " is not found (install firebird3.0-utils or set "
                              "VARCHIVE_NBACKUP)");
    }
}

// How each path that leaves the machine is protected, in one line. A raw backup that
// goes to the FTP server in clear (no archive password, no TLS) fails: anyone on the way
// reads the database.
void CheckPrivacy(Report& r, const Config& c) {
    const bool zip = c.Switch("ZIP", "Active");
    const bool locked = zip && !c.Secret("ZIP", "Pass").empty();
    const std::optional<ZipEncryption> encryption = ZipEncryptionNamed(c.Text("ZIP", "Encryption"));
    std::string archives = !zip      ? "none (ZIP/Active is off: the backups leave unpacked)"
                           : !locked ? "no password (ZIP/Pass is empty)"
                           : encryption == ZipEncryption::kAes256 ? "AES-256"
                                                                  : "PKWARE (weak)";
    std::string line = "archives: " + archives;
    const bool ftp = c.Switch("FTP", "FTPActive");
    const bool ftp_tls = c.Switch("FTP", "TLS");
    if (ftp) line += std::string("; FTP: ") + (ftp_tls ? "TLS" : "in clear (FTP/TLS is 0)");
    if (c.Switch("Mailsender", "Active") && !c.Text("Mailsender", "Host").empty()) {
        const std::string tls = c.Text("Mailsender", "TLS");
        line += "; mail: " + (tls == "none" ? std::string("in clear (Mailsender/TLS is none)")
                                            : "TLS (" + tls + ")");
    }
    if (c.Switch("Updater", "AutoUpdate")) {
        const bool signed_updates = !c.Text("Updater", "PublicKey").empty();
        line += std::string("; updates: ") + (signed_updates ? "signed" : "not signed") +
                (agent::CentralServerScheme(c) == "http" ? ", in clear (http)" : ", https");
    }
    line += std::string("; copies: ") +
            (c.Switch("ZIP", "ArchiveCopies") ? "the archive" : "the plain backup");
    if (ftp && !ftp_tls && !locked) {
        r.Fail("Privacy", line +
                              ". The backups go to the FTP server readable by anyone on the "
                              "way: set a ZIP password, or FTP/TLS 1");
    } else {
        r.Ok("Privacy", line);
    }
}

// The central server, when the update agent is on.
void CheckCentralServer(Report& r, const Config& c) {
    if (!c.Switch("Updater", "AutoUpdate")) return;
    const std::string base = agent::CentralServerBase(c);
    if (c.Text("Updater", "Host").empty()) {
        r.Fail("Central server", "Updater/AutoUpdate is on, but Updater/Host is empty");
    } else if (const std::string why = agent::ProbeCentralServer(c, std::chrono::seconds(10));
               why.empty()) {
        r.Ok("Central server", base + " answers");
    } else {
        r.Fail("Central server", base + " does not answer: " + why);
    }
}

}  // namespace

int RunCheck(const Paths& paths, const Config& c, bool send_mail, std::ostream& out, bool json) {
    Report r(out, json);
    const Inventory inventory = TakeInventory(c, GenerationRecords(paths.GenerationRecordsFile()));
    const ServerAccess access = ReadServerAccess(c);
    const DatabasesSeen seen = CheckDatabases(r, c, access);
    CheckBackupFolder(r, c, access, seen, inventory);
    CheckGenerations(r, inventory);
    CheckCopies(r, c);
    CheckArchiveLock(r, c);
    CheckFtp(r, c);
    CheckMail(r, c, send_mail);
    CheckNBackup(r, c, paths);
    CheckCentralServer(r, c);
    CheckPrivacy(r, c);

    if (json) {
        out << r.Json();
        return r.Failed() == 0 ? 0 : 1;
    }
    out << (r.Failed() == 0 ? "CHECK: all " + std::to_string(r.Items()) + " items hold."
                            : "CHECK: " + std::to_string(r.Failed()) + " of " +
                                  std::to_string(r.Items()) + " items fail.")
        << std::endl;
    return r.Failed() == 0 ? 0 : 1;
}

}  // namespace va
