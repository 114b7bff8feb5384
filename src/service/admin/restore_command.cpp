#include "service/admin/restore_command.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>

#include "common/path_names.h"
#include "common/sharelib.h"
#include "firebird/database.h"
#include "firebird/services.h"
#include "platform/files.h"
#include "service/admin/status.h"
#include "service/backup/restore.h"
#include "service/backup/run_state.h"
#include "service/delivery/ftp_upload.h"

namespace fs = std::filesystem;

namespace va {

namespace {

// A failure of the command: its text is the one line the administrator reads.
class Failed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Progress of one step on a terminal: "Extracting: 1048576 of 4194304 bytes (25%)".
class StepProgress {
  public:
    StepProgress(std::ostream* out, std::string step, std::int64_t total)
        : out_(out), step_(std::move(step)), total_(total) {}
    void operator()(std::int64_t done) {
        if (!out_) return;
        const int percent = total_ > 0 ? int(done * 100 / total_) : -1;
        if (percent == last_percent_ && percent >= 0) return;
        last_percent_ = percent;
        *out_ << "\r" << step_ << ": " << done
              << (total_ > 0 ? " of " + std::to_string(total_) : "") << " bytes";
        if (percent >= 0) *out_ << " (" << percent << "%)";
        out_->flush();
    }
    void Done() {
        if (out_) *out_ << "\n";
    }

  private:
    std::ostream* out_;
    std::string step_;
    std::int64_t total_;
    int last_percent_ = -2;
};

// A private work folder beside TARGET that the Firebird server may read; removed with
// everything in it when the object goes.
class WorkFolder {
  public:
    explicit WorkFolder(const fs::path& beside) {
        std::string name = (beside / ".varchive-restore-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw Failed("cannot make a work folder in " + beside.string() + ": " +
                         std::strerror(errno));
        }
        path_ = name;
        // The server reads the backup file as the owner of the folder it restores into.
        struct stat folder {};
        if (::stat(beside.c_str(), &folder) == 0 && ::geteuid() == 0) {
            (void)!::chown(path_.c_str(), folder.st_uid, folder.st_gid);
        }
        ::chmod(path_.c_str(), 0750);
    }
    ~WorkFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // Gives a file in the folder to the folder's owner, so the server may read it.
    void Share(const fs::path& file) const {
        struct stat folder {};
        if (::stat(path_.c_str(), &folder) == 0 && ::geteuid() == 0) {
            (void)!::chown(file.c_str(), folder.st_uid, folder.st_gid);
        }
        ::chmod(file.c_str(), 0640);
    }
    const fs::path& Path() const { return path_; }

  private:
    fs::path path_;
};

// Writes the archive's member into file, checking the password.
void ExtractFromArchive(const std::string& archive, const std::string& member,
                        const std::string& password, const fs::path& file, std::ostream* progress) {
    int code = 0;
    std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(archive.c_str(), ZIP_RDONLY, &code),
                                                       zip_discard);
    if (!zip) throw Failed("cannot open the archive " + archive);
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat(zip.get(), member.c_str(), 0, &info) != 0) {
        throw Failed("the archive " + archive + " holds no " + member);
    }
    zip_file_t* raw = password.empty()
                          ? zip_fopen(zip.get(), member.c_str(), 0)
                          : zip_fopen_encrypted(zip.get(), member.c_str(), 0, password.c_str());
    if (raw == nullptr) {
        const int error = zip_error_code_zip(zip_get_error(zip.get()));
        if (error == ZIP_ER_WRONGPASSWD || error == ZIP_ER_NOPASSWD) {
            throw Failed("the zip password (ZIP/Pass) does not open " + archive);
        }
        throw Failed("cannot read " + member + " in " + archive);
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(raw, zip_fclose);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wbx"),
                                                           std::fclose);
    if (!out) throw Failed("cannot write " + file.string());
    StepProgress shown(progress, "Extracting", std::int64_t(info.size));
    std::vector<char> buffer(1 << 20);
    std::int64_t done = 0;
    for (;;) {
        zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            const int error = zip_error_code_zip(zip_file_get_error(in.get()));
            if (error == ZIP_ER_WRONGPASSWD || error == ZIP_ER_CRC) {
                throw Failed("the zip password (ZIP/Pass) does not open " + archive);
            }
            throw Failed("cannot read " + member + " in " + archive);
        }
        if (n == 0) break;
        if (std::fwrite(buffer.data(), 1, std::size_t(n), out.get()) != std::size_t(n)) {
            throw Failed("cannot write " + file.string() + ": " + std::strerror(errno));
        }
        done += n;
        shown(done);
    }
    if (std::fflush(out.get()) != 0) throw Failed("cannot write " + file.string());
    shown.Done();
}

void CopyInto(const std::string& source, const fs::path& file, std::ostream* progress) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(source.c_str(), "rb"),
                                                          std::fclose);
    std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wbx"),
                                                           std::fclose);
    if (!in || !out) throw Failed("cannot copy " + source + ": " + std::strerror(errno));
    StepProgress shown(progress, "Copying", FileSizeOf(source));
    std::vector<char> buffer(1 << 20);
    std::int64_t done = 0;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get())) {
        if (std::fwrite(buffer.data(), 1, n, out.get()) != n) {
            throw Failed("cannot write " + file.string() + ": " + std::strerror(errno));
        }
        done += std::int64_t(n);
        shown(done);
    }
    if (std::ferror(in.get()) || std::fflush(out.get()) != 0) {
        throw Failed("cannot copy " + source + ": " + std::strerror(errno));
    }
    shown.Done();
}

// The generation the request names, or the newest one that has a local file.
const GenerationState& ChooseGeneration(const EntryState& entry, const RestoreRequest& request,
                                        int newest_number) {
    if (request.generation) {
        for (const GenerationState& g : entry.generations) {
            if (g.number == *request.generation) return g;
        }
        throw Failed("entry " + std::to_string(entry.index) + " has no generation " +
                     std::to_string(*request.generation));
    }
    const GenerationState* best = nullptr;
    for (const GenerationState& g : entry.generations) {
        for (const FileState* f : {&g.archive, &g.backup, &g.reserve}) {
            if (f->bytes >= 0 && (!best || f->modified > best->archive.modified)) {
                best = &g;
            }
        }
    }
    if (best) return *best;
    for (const GenerationState& g : entry.generations) {
        if (g.number == newest_number) return g;
    }
    throw Failed("entry " + std::to_string(entry.index) + " has no generation");
}

// TARGET is open when the server counts attachments to it other than this check's own.
void RefuseWhenInUse(const std::string& server, const fb::Login& login, const std::string& target) {
    try {
        fb::Attachment db = fb::Attachment::Connect(fb::DatabaseDsn(server, target), login);
        fb::Transaction tra = db.StartTransaction();
        std::vector<fb::Row> rows =
            db.Query(tra,
                     "select count(*) as n from mon$attachments "
                     "where mon$attachment_id <> current_connection and mon$system_flag = 0");
        tra.Commit();
        if (rows.empty() || rows[0].Text("N") != "0") {
            throw Failed(target + " is in use (" + (rows.empty() ? "?" : rows[0].Text("N")) +
                         " connections); close the programs that use it and try again");
        }
    } catch (const fb::Error& e) {
        throw Failed("cannot tell whether " + target + " is in use: " + e.what());
    }
}

}  // namespace

std::optional<RestoreRequest> ParseRestoreArguments(const std::vector<std::string>& args,
                                                    std::string* error) {
    RestoreRequest request;
    std::vector<std::string> plain;
    for (const std::string& a : args) {
        if (a == "--replace") {
            request.replace = true;
        } else {
            plain.push_back(a);
        }
    }
    if (plain.size() == 3) {
        int n = 0;
        const std::string& g = plain[1];
        auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), n);
        if (ec != std::errc() || end != g.data() + g.size() || n < 1) {
            if (error) *error = "GENERATION must be a number from 1: " + g;
            return std::nullopt;
        }
        request.generation = n;
        plain.erase(plain.begin() + 1);
    }
    if (plain.size() != 2) {
        if (error) *error = "usage: VelaArchive RESTORE ENTRY [GENERATION] TARGET [--replace]";
        return std::nullopt;
    }
    request.entry = plain[0];
    request.target = plain[1];
    return request;
}

int RunRestore(const Config& c, const RestoreRequest& request, const DateTime& now,
               std::ostream& out, std::ostream& err, std::ostream* progress) {
    const fs::path target = fs::absolute(request.target);
    fs::path aside;
    bool restored_into_target = false;
    try {
        const StatusReport status = GatherStatus(c, now);
        const EntryState* entry = nullptr;
        for (const EntryState& e : status.entries) {
            if (std::to_string(e.index) == request.entry || e.path == request.entry) entry = &e;
        }
        if (!entry) throw Failed("no configured entry " + request.entry);
        if (entry->folder) {
            throw Failed("entry " + std::to_string(entry->index) +
                         " is a folder; RESTORE gives databases back");
        }
        const GenerationState& generation = ChooseGeneration(*entry, request, status.newest_number);

        std::error_code ec;
        const bool target_exists = fs::exists(fs::symlink_status(target, ec));
        if (target_exists && !request.replace) {
            throw Failed(target.string() +
                         " exists; give --replace to replace it (the old file is kept aside)");
        }
        const std::string server = c.ReadString("Firebird", "Server", "");
        const fb::Login login{"SYSDBA", c.ReadScrambled("Firebird", "Password", ""), ""};
        if (target_exists) RefuseWhenInUse(server, login, target.string());

        // Fetch the backup file into the work folder.
        WorkFolder work(target.parent_path());
        const std::string member = FileNamePart(generation.backup.path);
        const fs::path backup_file = work.Path() / member;
        const std::string password = c.ReadScrambled("ZIP", "Pass", "");
        std::string source;
        if (generation.archive.bytes >= 0) {
            source = "the local archive " + generation.archive.path;
            ExtractFromArchive(generation.archive.path, member, password, backup_file, progress);
        } else if (generation.backup.bytes >= 0) {
            source = "the local backup " + generation.backup.path;
            CopyInto(generation.backup.path, backup_file, progress);
        } else if (generation.reserve.bytes >= 0) {
            source = "the reserve copy " + generation.reserve.path;
            CopyInto(generation.reserve.path, backup_file, progress);
        } else if (c.ReadBool("FTP", "FTPActive", false)) {
            const int slots = c.ReadInteger("General", "FTPArchiveCount", 0);
            const bool zip = c.ReadBool("ZIP", "Active", false);
            const std::string local =
                FileNamePart(zip ? generation.archive.path : generation.backup.path);
            const std::string remote = RemoteNameOf(local, slots);
            FtpClient ftp(FtpTimeouts{std::chrono::seconds(60), std::chrono::seconds(600)});
            const fs::path fetched = work.Path() / local;
            StepProgress shown(progress, "Downloading", -1);
            FtpResult got = ftp.Get(ReadFtpSettings(c), remote, fetched.string(),
                                    [&](std::int64_t n) { shown(n); });
            shown.Done();
            if (!got.ok) {
                throw Failed("generation " + std::to_string(generation.number) + " of entry " +
                             std::to_string(entry->index) +
                             " is neither here nor on the reserve folder, and FTP gave no " +
                             remote + ": " + got.error);
            }
            source = "the FTP server (" + remote + ")";
            if (zip)
                ExtractFromArchive(fetched.string(), member, password, backup_file, progress);
            else
                fs::rename(fetched, backup_file);
        } else {
            throw Failed("generation " + std::to_string(generation.number) + " of entry " +
                         std::to_string(entry->index) +
                         " is nowhere: not in the backup folder, not on the reserve folder, and "
                         "FTP is off");
        }
        work.Share(backup_file);

        if (target_exists) {
            aside = target;
            aside += ".before-restore-" + FormatShortDate(now) + "-" +
                     std::to_string(now.TimeOfDayPart().SecondsSinceMidnight());
            fs::rename(target, aside, ec);
            if (ec) throw Failed("cannot move " + target.string() + " aside: " + ec.message());
        }
        if (progress) *progress << "Restoring through the server..." << std::endl;
        restored_into_target = true;
        fb::Restore(fb::ServiceTarget{server, login}, backup_file.string(), target.string(), 0,
                    nullptr, fb::RestoreMode::kCreateOnly);
        HeldSettings held;
        held.firebird_server = server;
        held.firebird_password = login.password;
        ProveRestoredDatabase(held, target.string());
        out << "Restored entry " << entry->index << " generation " << generation.number << " from "
            << source << " into " << target.string()
            << "; the database opens and every index is active."
            << (aside.empty() ? "" : " The old file is kept as " + aside.string() + ".") << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::error_code ignored;
        if (restored_into_target) fs::remove(target, ignored);
        if (!aside.empty()) fs::rename(aside, target, ignored);
        err << "VelaArchive: RESTORE failed: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace va
