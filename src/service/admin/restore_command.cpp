/*
 * Restores one generation of a database entry through the Firebird server into a new file beside
 * the target, proves it, and only then gives it the target's name. RunRestore first locks the
 * target and waits for any backup run, then takes the inventory. ChooseGeneration picks a
 * generation and SourcesOf lists the places that hold it. Each source is tried in turn:
 * FetchFromFtp copies an FTP source into the work folder, and RestoreSource feeds the file through
 * OpenedSource and ReadAhead to the server. SwapIn then moves the result into place. Throughout, a
 * RestoreWork journal records the stage. A SourceError moves on to the next source, Failed ends
 * the command with its one line, and Stopped reports that nothing was restored.
 */
#include "service/admin/restore_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/file_digest.h"
#include "common/path_names.h"
#include "common/sharelib.h"
#include "common/step_progress.h"
#include "firebird/database.h"
#include "firebird/services.h"
#include "platform/files.h"
#include "platform/process_table.h"
#include "service/admin/run_wait.h"
#include "service/backup/generation_inventory.h"
#include "service/backup/restore.h"
#include "service/backup/restore_work.h"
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

// A source that cannot be used: one line, and the next source is tried.
class SourceError : public fb::Error {
  public:
    using fb::Error::Error;
};

// The command was asked to stop.
class Stopped : public fb::Cancelled {
  public:
    // Derived from fb::Cancelled so that the handlers that catch cancellations from the server
    // also catch a stop noticed here.
    Stopped() : fb::Cancelled("stopped") {}
};

// Reads the source on a thread of its own, a few blocks ahead of the server, so that
// unpacking the archive and restoring run at once. Memory stays bounded.
class ReadAhead {
  public:
    // The thread starts reading at once, so the first blocks are ready before the server asks for
    // them.
    explicit ReadAhead(fb::ByteSource source) : source_(std::move(source)) {
        thread_ = std::thread([this] { Fill(); });
    }
    // Setting quit_ wakes a filler waiting for room, and join waits for it to return. A filler
    // still inside a read of the source is joined only once that read comes back.
    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Runs on the server's side and hands out bytes from the oldest block, a part of it at a time.
    // The result is 0 only once the filler has ended and the queue is empty.
    std::size_t Read(char* buffer, std::size_t size) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !blocks_.empty() || ended_; });
        if (blocks_.empty()) {
            // A failure of the filler, such as a SourceError or Stopped from OpenedSource::Read,
            // reaches the server's read here and only after every block read before it.
            if (error_) std::rethrow_exception(error_);
            return 0;
        }
        std::string& block = blocks_.front();
        // For example, a 1 MiB block with offset_ 1048000 and a request of 65536 bytes gives 576
        // bytes, and the block is then dropped.
        const std::size_t n = std::min(size, block.size() - offset_);
        std::memcpy(buffer, block.data() + offset_, n);
        offset_ += n;
        if (offset_ == block.size()) {
            blocks_.pop_front();
            offset_ = 0;
            // Freeing a block makes room, so a filler waiting at kBlocks may go on.
            changed_.notify_all();
        }
        return n;
    }

  private:
    // With eight blocks of 1 MiB, at most eight full blocks wait in the queue, plus the one being
    // filled.
    static constexpr std::size_t kBlock = 1 << 20;
    static constexpr std::size_t kBlocks = 8;

    void Fill() {
        try {
            for (;;) {
                // The source is called until the block is full or it returns 0. A block shorter
                // than kBlock therefore always means the source is at its end.
                std::string block(kBlock, '\0');
                std::size_t filled = 0;
                while (filled < block.size()) {
                    const std::size_t n = source_(block.data() + filled, block.size() - filled);
                    if (n == 0) break;
                    filled += n;
                }
                block.resize(filled);
                std::unique_lock lock(mutex_);
                // The filler waits here while eight blocks are queued, unless the destructor asks
                // it to quit.
                changed_.wait(lock, [&] { return blocks_.size() < kBlocks || quit_; });
                if (quit_) return;
                // An empty last block is not queued, so Read never sees a block of size 0.
                if (!block.empty()) blocks_.push_back(std::move(block));
                // The short block is the last one; ended_ is set below and its notify wakes the
                // reader for it.
                if (filled < kBlock) break;
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
        }
        // ended_ is set on success and on failure alike, so Read never waits for ever; error_ is
        // already set by then.
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    fb::ByteSource source_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> blocks_;
    std::size_t offset_ = 0;
    bool ended_ = false;
    bool quit_ = false;
    std::exception_ptr error_;
};

// One place a generation may be restored from.
struct Source {
    std::string what;                 // "the local archive /srv/backup/DATA_1.Gbk_.zip"
    std::string path;                 // the file here ("" for FTP until it is fetched)
    bool zipped = false;              // a zip archive that holds the backup
    std::optional<FileRecord> check;  // what the record says it holds
    std::string remote;               // the remote name on FTP
};

// The passwords to try on an archive, the likeliest first, and what to say when none
// opens it.
struct ArchivePasswords {
    std::vector<std::string> tried;
    std::string advice;
};

// A source opened and checked, ready to hand its backup to the server.
class OpenedSource {
  public:
    // Opening does all the checks before any byte goes to the server: the size and digest against
    // the record, then the zip member and its password.
    OpenedSource(const Source& source, const std::string& member, const ArchivePasswords& passwords,
                 const std::atomic<bool>* stop, std::ostream* progress)
        : source_(source), passwords_(passwords), stop_(stop) {
        fd_ = UniqueFd(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_.Valid()) {
            throw SourceError("cannot open " + source.what + ": " + std::strerror(errno));
        }
        // The size taken here is the file's; for an archive OpenMember replaces it with the
        // member's uncompressed size.
        struct stat info {};
        ::fstat(fd_.Get(), &info);
        if (source.check) Check(std::int64_t(info.st_size), *source.check, progress);
        size_ = std::int64_t(info.st_size);
        // The archive is opened only after the digest matched, so a damaged download is reported
        // as a mismatch rather than a zip error.
        if (source.zipped) OpenMember(member);
    }

    // The backup's bytes in size, for the progress line.
    std::int64_t BackupSize() const { return size_; }

    std::size_t Read(char* buffer, std::size_t size) {
        // The stop flag is checked on each read, so a stop ends the restore within one read of the
        // source.
        if (stop_ && *stop_) throw Stopped();
        if (!member_) {
            const ssize_t n = ::read(fd_.Get(), buffer, size);
            if (n < 0)
                throw SourceError("cannot read " + source_.what + ": " + std::strerror(errno));
            return std::size_t(n);
        }
        const zip_int64_t n = zip_fread(member_.get(), buffer, size);
        if (n < 0) {
            const int code = zip_error_code_zip(zip_file_get_error(member_.get()));
            // An archive whose bytes match its record is whole: what cannot be read of it
            // was locked with another password (the password check passes one in 256).
            if (source_.check && (code == ZIP_ER_CRC || code == ZIP_ER_ZLIB)) throw WrongPassword();
            throw SourceError(source_.what + " is damaged: " +
                              zip_error_strerror(zip_file_get_error(member_.get())));
        }
        return std::size_t(n);
    }

  private:
    // A size mismatch is cheaper to find than a digest one, so it is tested first and ends without
    // reading the file.
    void Check(std::int64_t bytes, const FileRecord& record, std::ostream* progress) {
        if (bytes != record.bytes) {
            throw SourceError(source_.what +
                              " does not match its record: " + std::to_string(bytes) +
                              " bytes instead of " + std::to_string(record.bytes));
        }
        StepProgress shown(progress, "Checking", bytes);
        Sha256 digest;
        std::vector<char> buffer(1 << 20);
        std::int64_t done = 0;
        for (;;) {
            if (stop_ && *stop_) throw Stopped();
            // pread at the running offset reads the whole file without moving the descriptor's
            // position, so a plain backup's Read later still starts at byte 0.
            const ssize_t n = ::pread(fd_.Get(), buffer.data(), buffer.size(), done);
            if (n < 0)
                throw SourceError("cannot read " + source_.what + ": " + std::strerror(errno));
            if (n == 0) break;
            digest.Update(buffer.data(), std::size_t(n));
            done += n;
            shown(done);
        }
        shown.Finish(done);
        if (digest.Hex() != record.sha256) {
            throw SourceError(source_.what + " does not match its record: its SHA-256 differs");
        }
    }

    // The advice from PasswordsFor is appended, so the line says whether an earlier password may
    // be needed or was tried too.
    SourceError WrongPassword() const {
        return SourceError("the zip password (ZIP/Pass) does not open " + source_.what +
                           passwords_.advice);
    }

    void OpenMember(const std::string& member) {
        // libzip takes ownership of the descriptor it is given when it succeeds, so it gets a
        // duplicate and fd_ keeps its own. On failure the duplicate is closed here.
        const int own = ::dup(fd_.Get());
        int code = 0;
        zip_.reset(zip_fdopen(own, ZIP_RDONLY, &code));
        if (!zip_) {
            ::close(own);
            zip_error_t error;
            zip_error_init_with_code(&error, code);
            const std::string why = zip_error_strerror(&error);
            zip_error_fini(&error);
            throw SourceError(source_.what + " is damaged: " + why);
        }
        zip_stat_t info;
        zip_stat_init(&info);
        // The member is looked up by name, so an archive that holds a differently named backup is
        // reported as holding no member.
        if (zip_stat(zip_.get(), member.c_str(), 0, &info) != 0) {
            throw SourceError(source_.what + " holds no " + member);
        }
        size_ = std::int64_t(info.size);
        // Passwords are tried in the order PasswordsFor chose. An empty one opens the member
        // without decryption.
        for (const std::string& password : passwords_.tried) {
            zip_file_t* raw = password.empty() ? zip_fopen(zip_.get(), member.c_str(), 0)
                                               : zip_fopen_encrypted(zip_.get(), member.c_str(), 0,
                                                                     password.c_str());
            if (raw != nullptr) {
                member_.reset(raw);
                return;
            }
            const int error = zip_error_code_zip(zip_get_error(zip_.get()));
            // Only a wrong or missing password goes on to the next password; any other error means
            // the archive itself is unusable.
            if (error != ZIP_ER_WRONGPASSWD && error != ZIP_ER_NOPASSWD) {
                throw SourceError(source_.what + " is damaged: " + zip_strerror(zip_.get()));
            }
            // The archive's error is cleared so the next attempt's error code is its own.
            zip_error_clear(zip_.get());
        }
        // Every password failed to open the member.
        throw WrongPassword();
    }

    struct ZipDiscard {
        void operator()(zip_t* z) const { zip_discard(z); }
    };
    struct ZipFileClose {
        void operator()(zip_file_t* f) const { zip_fclose(f); }
    };

    Source source_;
    ArchivePasswords passwords_;
    const std::atomic<bool>* stop_;
    // Declared before zip_ and member_, so it is destroyed after them and outlives the libzip
    // handles.
    UniqueFd fd_;
    std::int64_t size_ = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip_;
    // Set only for zipped sources; Read uses it to choose between libzip and the raw descriptor.
    std::unique_ptr<zip_file_t, ZipFileClose> member_;
};

// The generation to restore, as the inventory has it.
struct Choice {
    const InventoryGeneration* generation = nullptr;
    std::string unchecked;  // why its files cannot be checked; "" when they can
};

// Where an intact generation is, for a failure's line: "" when there is none but g.
std::string IntactOther(const EntryInventory& entry, const InventoryGeneration* g,
                        const RestoreRequest& request) {
    // A newest good generation that is g itself is not suggested, so the hint never repeats the
    // failing command.
    const InventoryGeneration* good = entry.NewestGood();
    if (!good || good == g) return "";
    return "; generation " + std::to_string(good->number) + " of " +
           FormatDateTime(good->record->run_started) + " is intact: VelaArchive RESTORE " +
           request.entry + " " + std::to_string(good->number) + " " + request.target;
}

// Picks the requested generation, or, with none given, the newest good one. It also says why the
// chosen files cannot be checked. Warnings go to err; refusals throw Failed.
Choice ChooseGeneration(const Inventory& inventory, const EntryInventory& entry,
                        const RestoreRequest& request, int archive_count, std::ostream& err) {
    const std::string name = "entry " + std::to_string(entry.index);
    std::string unchecked;
    // Without readable records the newest good generation cannot be found, so a number must be
    // given. The files it names are then used unchecked.
    if (inventory.records_lost) {
        if (!request.generation) {
            throw Failed(inventory.unreadable.front() +
                         "; without them the newest good generation is not known: name the "
                         "GENERATION to restore (its files cannot be checked then)");
        }
        unchecked = "has no record to check it by (the generation records cannot be read)";
    } else if (inventory.before_records) {
        unchecked = "was made before generation records were kept";
    }
    if (request.generation) {
        const InventoryGeneration* g = entry.Number(*request.generation);
        // A number within ArchiveCount is a slot that could exist but holds nothing. A higher one
        // never exists. For example, with ArchiveCount 3, an absent generation 2 is "nowhere" and
        // generation 5 "has no generation 5".
        if (!g && *request.generation <= archive_count) {
            throw Failed("generation " + std::to_string(*request.generation) + " of " + name +
                         " is nowhere: no file of it is here, and no record names one elsewhere" +
                         IntactOther(entry, nullptr, request));
        }
        if (!g) throw Failed(name + " has no generation " + std::to_string(*request.generation));
        // A recorded generation that is not Good is restored only with --unproven and a warning.
        if (g->record && !g->record->Good()) {
            const GenerationRecord& r = *g->record;
            const std::string why =
                "generation " + std::to_string(g->number) + " of " + name + " is not proven: " +
                (r.restore_error.empty() ? "its run did not finish its test restore"
                                         : "its test restore failed (" + r.restore_error + ")");
            if (!request.unproven) {
                throw Failed(why + "; give --unproven to restore it all the same" +
                             IntactOther(entry, g, request));
            }
            err << "VelaArchive: RESTORE: WARNING: " << why
                << "; it is restored because --unproven was given\n";
        }
        return Choice{g, unchecked};
    }
    // The newest good generation has a record, so its files can be checked and no reason is given.
    if (const InventoryGeneration* good = entry.NewestGood()) return Choice{good, ""};
    // Generations exist but none is proven, so there is nothing to fall back to without a number.
    if (entry.Newest()) {
        throw Failed(name + " has no proven generation that is present in any place");
    }
    // With records kept and no generation at all, the entry was never backed up.
    if (!inventory.before_records) {
        throw Failed(name + " (" + entry.path + ") has no generation: no run has backed it up");
    }
    // Generations made before records were kept: the newest file there is.
    const InventoryGeneration* best = entry.NewestUnrecorded();
    // A generation from before records can only be found among local files. FTP needs a number
    // because slot names need not match the generation.
    if (!best) throw Failed(name + " has no generation here; name one to fetch it from FTP");
    return Choice{best, unchecked};
}

// The places to try, in order, with what the record says each holds.
std::vector<Source> SourcesOf(const Config& c, const InventoryGeneration& g, std::ostream& err) {
    const std::optional<GenerationRecord>& r = g.record;
    auto note = [&](const std::string& line) { err << "VelaArchive: RESTORE: " << line << "\n"; };
    std::vector<Source> sources;
    // Sources keep the order of g.files, and RunRestore tries them in that order.
    for (const PlacedFile& f : g.files) {
        if (f.condition == Condition::kMissing) continue;
        if (f.place == Place::kFtp) {
            // FTP slots may hold another generation than their name says: only the slot the
            // record names is taken.
            if (!c.Switch("FTP", "FTPActive")) continue;
            // An FTP source has no local path until FetchFromFtp sets one; the remote name is kept
            // apart for the fetch.
            sources.push_back(
                {"the FTP server (" + f.path + ")", "", HoldsArchive(f, r), f.recorded, f.path});
            continue;
        }
        const std::string what = f.place == Place::kArchive ? "the local archive "
                                 : f.place == Place::kBackup
                                     ? "the local backup "
                                     : "the " + std::string(PlaceName(f.place)) + " ";
        // With a record, a local file whose contents do not match it belongs to another run and is
        // skipped with a note. Without a record every present file is taken.
        if (!f.recorded.Present() && r) {
            note(what + f.path + " is not of generation " + std::to_string(g.number) + ": " +
                 f.note + "; skipped");
            continue;
        }
        // Local sources are checked against the record only when there is one.
        sources.push_back({what + f.path, f.path, HoldsArchive(f, r),
                           r ? std::optional(f.recorded) : std::nullopt, ""});
    }
    return sources;
}

// The name of the backup inside the generation's archive.
std::string MemberOf(const InventoryGeneration& g) {
    // For example, an archive named DATA_1.Gbk_.zip with neither a record nor a backup file gives
    // the member DATA_1.Gbk.
    if (g.record) return FileNamePart(g.record->backup.path);
    if (const PlacedFile* backup = g.File(Place::kBackup)) return FileNamePart(backup->path);
    const std::string archive = FileNamePart(g.File(Place::kArchive)->path);
    return archive.substr(0, archive.size() - std::string("_.zip").size());
}

// What the restore needs of the settings, read once.
struct RestoreSettings {
    std::string server;
    fb::Login login;
    fb::ServiceTarget service;
    std::string password;                         // the archives' (ZIP/Pass)
    int password_generation = 1;                  // which one that is (ZIP/PassGeneration)
    std::optional<std::string> earlier_password;  // given for archives made before a change
};

RestoreSettings ReadRestoreSettings(const Config& c, const std::atomic<bool>* stop) {
    RestoreSettings s;
    s.server = c.Text("Firebird", "Server");
    // The restore always logs in as SYSDBA with Firebird/Password.
    s.login = fb::Login{"SYSDBA", c.Secret("Firebird", "Password"), ""};
    s.service = fb::ServiceTarget{s.server, s.login};
    const int stall_minutes = c.Integer("Firebird", "StallMinutes");
    // A StallMinutes of 0 or below leaves the service target's own stall limit.
    if (stall_minutes > 0) s.service.stall_limit = std::chrono::minutes(stall_minutes);
    // The server calls are cancelled through the same stop flag that OpenedSource and FetchFromFtp
    // check.
    s.service.cancelled = [stop] { return stop && *stop; };
    s.password = c.Secret("ZIP", "Pass");
    s.password_generation = c.Integer("ZIP", "PassGeneration");
    return s;
}

ArchivePasswords PasswordsFor(const RestoreSettings& s,
                              const std::optional<GenerationRecord>& record) {
    ArchivePasswords p;
    // The record's password generation is compared only when it is above 0. For example, with
    // archive_password 1 and ZIP/PassGeneration 2, the archive was made with an earlier password.
    const bool made_with_earlier =
        record && record->archive_password > 0 && record->archive_password != s.password_generation;
    p.tried = {s.password};
    if (s.earlier_password) {
        // With an earlier-made archive the given earlier password goes first and ZIP/Pass second;
        // otherwise ZIP/Pass is tried first.
        p.tried.insert(made_with_earlier ? p.tried.begin() : p.tried.end(), *s.earlier_password);
        p.advice = ", nor does the earlier password given";
    } else if (made_with_earlier) {
        p.advice =
            ": it was locked with an earlier password (ZIP/Pass was changed after it "
            "was made); give that password with --password-file FILE or in "
            "VARCHIVE_ZIP_PASSWORD";
    }
    return p;
}

// Refuses a TARGET that is in use. One that does not open as a database may be replaced
// when no process holds it open; a server that does not answer is said as that.
void RefuseWhenInUse(const RestoreSettings& s, const fs::path& target, std::ostream& err) {
    // Asks the server how many user connections other than this one the target has. Failed, thrown
    // inside, passes the catch below, which takes only server errors.
    try {
        fb::Attachment db =
            fb::Attachment::Connect(fb::DatabaseDsn(s.server, target.string()), s.login);
        fb::Transaction tra = db.StartTransaction();
        std::vector<fb::Row> rows =
            db.Query(tra,
                     "select count(*) as n from mon$attachments "
                     "where mon$attachment_id <> current_connection and mon$system_flag = 0");
        tra.Commit();
        // No row counts as in use, shown with "?" for the count.
        if (rows.empty() || rows[0].Text("N") != "0") {
            throw Failed(target.string() + " is in use (" +
                         (rows.empty() ? "?" : rows[0].Text("N")) +
                         " connections); close the programs that use it and try again");
        }
    } catch (const fb::Error& e) {
        if (e.ServerUnreachable()) {
            throw Failed("the Firebird server " +
                         (s.server.empty() ? std::string("localhost") : s.server) +
                         " (Firebird/Server) does not answer, so whether " + target.string() +
                         " is in use cannot be told: " + e.what());
        }
        // The target did not open as a database, so the process table decides. A nullopt means not
        // every process could be looked at, and that refuses too.
        std::optional<std::vector<pid_t>> holders = ProcessesHoldingFile(target);
        if (!holders) {
            throw Failed("cannot tell whether " + target.string() + " is in use: " + e.what() +
                         "; and not every process may be looked at");
        }
        if (!holders->empty()) {
            throw Failed(target.string() + " is open in process " +
                         std::to_string(holders->front()) + "; close it and try again");
        }
        // The file is no database and nothing holds it, so the restore may replace it.
        err << "VelaArchive: RESTORE: " << target.string() << " does not open as a database ("
            << e.what() << ") and no process holds it; it is replaced\n";
    }
}

// Removes the lock file beside the target when the restore ends.
struct TargetLock {
    fs::path file;
    std::optional<PidLock> lock;
    // The lock file is removed in the body, while the PidLock member still holds the lock; the
    // member is released only afterwards.
    ~TargetLock() {
        std::error_code ignored;
        if (lock) fs::remove(file, ignored);
    }
};

// One restore per target at a time: the lock beside it names the holder.
std::unique_ptr<TargetLock> LockTarget(const fs::path& target) {
    std::error_code ec;
    // Checking the folder first gives a plain line instead of a failure to create the lock file.
    if (!fs::is_directory(target.parent_path(), ec)) {
        throw Failed("the folder " + target.parent_path().string() + " does not exist");
    }
    auto lock = std::make_unique<TargetLock>();
    lock->file = RestoreLockOf(target);
    try {
        std::string holder;
        // When the lock is held, holder names the current holder for the refusal line.
        lock->lock = PidLock::TryAcquire(lock->file, &holder);
        if (!lock->lock) {
            throw Failed(target.string() + " is being restored by another RESTORE (" + holder +
                         "); this one is not started");
        }
    } catch (const IoError& e) {
        throw Failed(std::string("cannot lock the target: ") + e.what());
    }
    return lock;
}

// A name beside the target that no file has: the server restores into it, and only the
// proven database takes the target's name.
fs::path FreshName(const fs::path& target) {
    // The name is hidden, beside the target and marked with this process id. For example,
    // /db/DATA.FDB in process 4711 gives /db/.DATA.FDB.varchive-new-4711, then -2 to -999.
    const std::string base =
        (target.parent_path() /
         ("." + target.filename().string() + ".varchive-new-" + std::to_string(::getpid())))
            .string();
    for (int n = 1; n < 1000; ++n) {
        const fs::path made = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        std::error_code ec;
        // symlink_status counts a dangling link as taken, so no name is reused that a link already
        // holds.
        if (!fs::exists(fs::symlink_status(made, ec))) return made;
    }
    throw Failed("no free name beside " + target.string());
}

// A name beside the target that no file has, for the old database.
fs::path AsideName(const fs::path& target, const DateTime& now) {
    // The date and the seconds since midnight keep the asides of separate restores apart; a clash
    // within one second gets -2 and onward.
    const std::string base = target.string() + ".before-restore-" + FormatShortDate(now) + "-" +
                             std::to_string(now.TimeOfDayPart().SecondsSinceMidnight());
    for (int n = 1; n < 1000; ++n) {
        const fs::path aside = n == 1 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(aside, ec))) return aside;
    }
    throw Failed("no free name beside " + target.string() + " to keep the old database");
}

// Gives the proven database the target's name. The old one is kept under an aside name,
// a second name made before the swap, so that at every instant the target's name holds
// either the old database, whole, or the proven one. Returns the aside name ("" when there
// was no old database).
fs::path SwapIn(const fs::path& made, const fs::path& target, bool target_exists,
                const DateTime& now, RestoreWork& work) {
    fs::path aside;
    std::string error;
    if (target_exists) {
        aside = AsideName(target, now);
        work.Note(target, made, aside, RestoreWork::kSwapping);
        // link gives the old database a second name while it keeps the target's name, so the
        // rename below replaces the target in one step.
        if (::link(target.c_str(), aside.c_str()) != 0) {
            // A filesystem without second names: the old database moves aside first.
            if (!MoveFileNoReplace(target, aside, &error)) {
                throw Failed("cannot keep " + target.string() + " aside: " + error);
            }
        }
        if (::rename(made.c_str(), target.c_str()) != 0) {
            error = std::strerror(errno);
            std::error_code ec;
            // If the target's name still holds the old database, the aside is only a second name
            // and is removed. Otherwise the old file was moved aside and is moved back.
            if (fs::exists(fs::symlink_status(target, ec))) {
                fs::remove(aside, ec);
            } else {
                MoveFileNoReplace(aside, target, nullptr);
            }
            throw Failed("cannot give the restored database the name " + target.string() + ": " +
                         error);
        }
    } else {
        // With no old database there is nothing to keep; a no-replace move keeps a file that
        // appears meanwhile from being overwritten.
        work.Note(target, made, "", RestoreWork::kSwapping);
        if (!MoveFileNoReplace(made, target, &error)) {
            throw Failed("cannot give the restored database the name " + target.string() + ": " +
                         error);
        }
    }
    try {
        // The journal marks the swap as done, with the aside name and no new file left to clean
        // up.
        work.Note(target, "", aside, RestoreWork::kDone);
    } catch (const IoError&) {
        // The swap is made: a journal still "swapping" without its new file says so too.
    }
    return aside;
}

// Fetches an FTP source into the work folder; its path is then the local copy.
void FetchFromFtp(const Config& c, Source& source, const RestoreWork& work, std::ostream* progress,
                  const std::atomic<bool>* stop) {
    FtpClient ftp(FtpTimeouts{std::chrono::seconds(60), std::chrono::seconds(600)});
    ftp.CancelWhen([stop] { return stop && *stop; });
    // The copy takes the remote file's name inside the work folder, which RemoveStaleRestoreWork
    // clears after a crash.
    const fs::path fetched = work.Path() / FileNamePart(source.remote);
    StepProgress shown(progress, "Downloading", source.check->bytes);
    FtpResult got = ftp.Get(ReadFtpSettings(c), source.remote, fetched.string(),
                            [&](std::int64_t n) { shown(n); });
    shown.Done();
    // A stop is tested before the result, so a cancelled download reports a stop rather than an
    // FTP failure.
    if (stop && *stop) throw Stopped();
    if (!got.ok) throw SourceError("FTP gave no " + source.remote + ": " + got.error);
    // From here on the source is read from the local copy like any local archive.
    source.path = fetched.string();
}

// Restores one source into the new file, through the server, and proves it: it opens and
// every index is active. Throws SourceError when the source cannot give the backup.
void RestoreSource(const RestoreSettings& s, const Source& source, const std::string& member,
                   const std::optional<GenerationRecord>& record, const fs::path& made,
                   const fs::path& owner_of, std::ostream* progress, const std::atomic<bool>* stop,
                   std::ostream& err) {
    // Opening checks the source against its record before the server is asked to create anything.
    OpenedSource opened(source, member, PasswordsFor(s, record), stop, progress);
    StepProgress shown(progress, "Restoring", opened.BackupSize());
    // fed is counted on the ReadAhead thread and shown on the server's, so it is atomic.
    std::atomic<std::int64_t> fed{0};
    bool ended = false;
    // ahead is declared after opened and so destroyed first: its thread is joined before the file
    // it reads is closed.
    ReadAhead ahead([&](char* buffer, std::size_t size) {
        const std::size_t n = opened.Read(buffer, size);
        fed += std::int64_t(n);
        return n;
    });
    // With the backup's own page buffers known, the restore gets a cache that holds much of
    // the database, and the backup's value is set afterwards.
    const int buffers = record && record->page_buffers >= 0 ? RestoreCache(opened.BackupSize()) : 0;
    try {
        // kCreateOnly makes the server refuse to overwrite an existing file, which FreshName's
        // unused name allows for.
        fb::RestoreFromStream(
            s.service,
            [&](char* buffer, std::size_t size) {
                const std::size_t n = ahead.Read(buffer, size);
                if (n == 0) ended = true;  // the server has had it all
                shown(fed);
                return n;
            },
            made.string(), 0, nullptr, fb::RestoreMode::kCreateOnly, buffers);
    } catch (const fb::Cancelled&) {
        throw;
    } catch (const fb::Stalled&) {
        throw;
    } catch (const SourceError&) {
        throw;
    } catch (const fb::Error& e) {
        // A permission failure is the folder's, not the source's, so it ends the command as
        // Failed; the next source would fail the same way.
        if (e.FileNotPermitted()) {
            const std::string folder = made.parent_path().string();
            throw Failed(std::string(e.what()) +
                         " (the Firebird server's user may not create files in " + folder +
                         "; give it the folder: chown " +
                         FileOwnerName(owner_of, "firebird:firebird") + " " + folder + ")");
        }
        // The server could not read on in the backup: it ends early or is damaged.
        if (ended || e.BackupUnreadable()) {
            // This becomes a SourceError, so the next source is tried.
            throw SourceError(source.what + " is incomplete or damaged: " + e.what());
        }
        throw;
    }
    shown.Finish(fed);
    // The record's own page buffers are restored only when the restore used a larger cache; a
    // failure leaves the cache value and only warns.
    if (buffers > 0) {
        try {
            fb::SetPageBuffers(s.service, made.string(), record->page_buffers);
        } catch (const fb::Error& e) {
            err << "VelaArchive: RESTORE: the page buffers of the restored database stay "
                << buffers << " instead of " << record->page_buffers << ": " << e.what() << "\n";
        }
    }
    // ProveRestoredDatabase gets only the server and password; it opens the new file and checks
    // that every index is active.
    HeldSettings held;
    held.firebird_server = s.server;
    held.firebird_password = s.login.password;
    ProveRestoredDatabase(held, made.string());
}

}  // namespace

std::optional<RestoreRequest> ParseRestoreArguments(const std::vector<std::string>& args,
                                                    std::string* error) {
    RestoreRequest request;
    std::vector<std::string> plain;
    bool expect_password_file = false;
    // Flags may stand anywhere among the plain arguments; --password-file takes the next argument
    // as its value.
    for (const std::string& a : args) {
        if (a == "--replace") {
            request.replace = true;
        } else if (a == "--unproven") {
            request.unproven = true;
        } else if (a.starts_with("--password-file=")) {
            request.password_file = a.substr(std::string("--password-file=").size());
        } else if (a == "--password-file") {
            expect_password_file = true;
        } else if (expect_password_file) {
            request.password_file = a;
            expect_password_file = false;
        } else {
            plain.push_back(a);
        }
    }
    // Three plain arguments mean the middle one is GENERATION. For example, "2 3 /db/x.fdb"
    // restores generation 3 of entry 2.
    if (plain.size() == 3) {
        int n = 0;
        const std::string& g = plain[1];
        // The whole text must be a number of 1 or more, so "3a" and "0" are refused.
        auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), n);
        if (ec != std::errc() || end != g.data() + g.size() || n < 1) {
            if (error) *error = "GENERATION must be a number from 1: " + g;
            return std::nullopt;
        }
        request.generation = n;
        plain.erase(plain.begin() + 1);
    }
    // A --password-file without a value is a usage error like a wrong count.
    if (plain.size() != 2 || expect_password_file) {
        if (error) {
            *error =
                "usage: VelaArchive RESTORE ENTRY [GENERATION] TARGET [--replace] [--unproven] "
                "[--password-file FILE]";
        }
        return std::nullopt;
    }
    request.entry = plain[0];
    request.target = plain[1];
    return request;
}

int RunRestore(const Paths& paths, const Config& c, const RestoreRequest& request,
               const DateTime& now, std::ostream& out, std::ostream& err, std::ostream* progress,
               const std::atomic<bool>* stop, bool* server_down) {
    // server_down is reset first, so it is false on every path that does not set it.
    if (server_down) *server_down = false;
    auto note = [&](const std::string& line) { err << "VelaArchive: RESTORE: " << line << "\n"; };
    // Left-over new files and journals from a restore that ended abruptly are cleared before this
    // one starts.
    RemoveStaleRestoreWork(paths.Home(), note);
    const fs::path target = fs::absolute(request.target);
    bool target_exists = false;
    std::optional<RestoreWork> work;
    fs::path made;  // the new database while it is not yet proven and named
    auto remove_made = [&] {
        std::error_code ignored;
        if (!made.empty()) fs::remove(made, ignored);
    };
    try {
        // The target lock comes first, so two restores into one target never both wait for the
        // backup run. It is released when the try block is left, before the handler runs.
        const std::unique_ptr<TargetLock> target_lock = LockTarget(target);
        if (!WaitForBackupRun(paths, stop, err, "RESTORE")) throw Stopped();
        // Chosen only now: a run that just ended may have replaced a generation.
        const Inventory inventory =
            TakeInventory(c, GenerationRecords(paths.GenerationRecordsFile()));
        const EntryInventory* entry = inventory.Entry(request.entry);
        if (!entry) throw Failed("no configured entry " + request.entry);
        // A folder entry only has archives of files, so there is no database to restore.
        if (entry->folder) {
            throw Failed("entry " + std::to_string(entry->index) +
                         " is a folder; RESTORE gives databases back");
        }
        const Choice choice = ChooseGeneration(
            inventory, *entry, request, std::max(1, c.Integer("General", "ArchiveCount")), err);
        const InventoryGeneration& chosen = *choice.generation;
        const std::string generation_name = "generation " + std::to_string(chosen.number) +
                                            " of entry " + std::to_string(entry->index);

        std::error_code ec;
        target_exists = fs::exists(fs::symlink_status(target, ec));
        // An existing target is only replaced with --replace, and even then it is kept aside by
        // SwapIn.
        if (target_exists && !request.replace) {
            throw Failed(target.string() +
                         " exists; give --replace to replace it (the old file is kept aside)");
        }
        RestoreSettings settings = ReadRestoreSettings(c, stop);
        settings.earlier_password = request.earlier_password;
        // An in-use check is needed only when there is a file to replace.
        if (target_exists) RefuseWhenInUse(settings, target, err);

        work.emplace(paths.Home());
        // The journal records the target before any file is made, so a crash from here on is
        // cleaned up by the next run.
        work->Note(target, "", "", RestoreWork::kFetching);
        if (!choice.unchecked.empty()) {
            note(generation_name + " " + choice.unchecked + ": its files cannot be checked");
        }
        std::vector<Source> sources = SourcesOf(c, chosen, err);
        if (sources.empty()) {
            throw Failed(generation_name + " is nowhere: not in the backup folder, not on the " +
                         "reserve folder, and " +
                         (c.Switch("FTP", "FTPActive")
                              ? "no record says which file on the FTP server holds it"
                              : "FTP is off") +
                         IntactOther(*entry, &chosen, request));
        }
        // The member name is worked out once and used for every archive source.
        const std::string member = MemberOf(chosen);
        std::string tried;
        for (Source& source : sources) {
            // A source that fails is one line when another follows; the last one's reason
            // joins the others in the failure's line.
            const bool last = &source == &sources.back();
            try {
                // An FTP source is fetched inside the try, so a failed download moves on to the
                // next source like any other SourceError.
                if (!source.remote.empty()) FetchFromFtp(c, source, *work, progress, stop);
                // Each attempt gets its own fresh name, and the journal records it before the
                // server creates it.
                made = FreshName(target);
                work->Note(target, made, "", RestoreWork::kRestoring);
                RestoreSource(settings, source, member, chosen.record, made, entry->path, progress,
                              stop, err);
                const fs::path aside = SwapIn(made, target, target_exists, now, *work);
                // Once the swap is made, made no longer names a file of this restore, so nothing
                // is removed.
                made.clear();
                out << "Restored entry " << entry->index << " generation " << chosen.number
                    << " from " << source.what << " into " << target.string()
                    << "; the database opens and every index is active."
                    << (aside.empty() ? "" : " The old file is kept as " + aside.string() + ".")
                    << "\n";
                return 0;
            } catch (const SourceError& e) {
                // A failure that is not the last becomes a note; every reason is kept in tried for
                // the final line.
                if (!last) note(std::string(e.what()) + "; trying the next source");
                tried += std::string(tried.empty() ? "" : "; ") + e.what();
            } catch (const fb::Incomplete& e) {
                // An incomplete restore from the server is also a source failure, and its line is
                // prefixed with the source.
                if (!last) note(source.what + ": " + e.what() + "; trying the next source");
                tried += std::string(tried.empty() ? "" : "; ") + source.what + ": " + e.what();
            }
            // The unproven file of the failed attempt is removed before the next source starts.
            remove_made();
            made.clear();
        }
        // With one source its own reason is the whole line; with several, all reasons are listed
        // in order.
        throw Failed(sources.size() == 1 ? tried
                                         : "no source of " + generation_name +
                                               " could be restored (" + tried + ")");
    } catch (const std::exception& e) {
        // A stop counts either by the flag or by any cancellation that came through, including one
        // raised inside the server calls.
        const bool stopped = (stop && *stop) || dynamic_cast<const fb::Cancelled*>(&e) != nullptr;
        if (server_down) {
            const auto* server = dynamic_cast<const fb::Error*>(&e);
            *server_down = !stopped && server &&
                           (dynamic_cast<const fb::Stalled*>(&e) || server->ServerUnreachable());
        }
        remove_made();
        // The journal is closed as done, so the next run does not clean up after this one again.
        if (work) work->Note(target, "", "", RestoreWork::kDone);
        // "is as it was" is said only when a target existed; SwapIn restores the old file's name
        // whenever its rename fails.
        err << "VelaArchive: RESTORE " << (stopped ? "stopped" : "failed") << ": "
            << (stopped ? std::string("nothing was restored") : std::string(e.what()))
            << (work && target_exists ? "; " + target.string() + " is as it was" : std::string())
            << "\n";
        return 1;
    }
}

}  // namespace va
