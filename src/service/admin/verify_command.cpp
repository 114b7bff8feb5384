#include "service/admin/verify_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/file_digest.h"
#include "common/json_text.h"
#include "common/path_names.h"
#include "common/step_progress.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/share_connection.h"
#include "service/admin/restore_command.h"
#include "service/admin/run_wait.h"
#include "service/backup/generation_inventory.h"
#include "service/delivery/ftp_client.h"
#include "service/delivery/ftp_upload.h"

namespace fs = std::filesystem;

namespace va {

namespace {

// The command was asked to stop.
struct Stopped {};

// A backup run took the run lock while files were read: what was read may be replaced.
struct RunStarted {
    std::string holder;
};

// Keeps the reading at its rate, and notices a stop at once and a backup run within a
// second.
class Pace {
  public:
    Pace(std::int64_t bytes_per_second, const std::atomic<bool>* stop, fs::path run_lock)
        : rate_(bytes_per_second), stop_(stop), run_lock_(std::move(run_lock)) {}

    // How much one read takes: a tenth of a second's worth, 64 KiB to 1 MiB.
    std::size_t Block() const {
        if (rate_ <= 0) return 1 << 20;
        return std::size_t(std::clamp<std::int64_t>(rate_ / 10, 64 << 10, 1 << 20));
    }

    // n more bytes were read: waits until the rate allows the next.
    void Took(std::int64_t n) {
        total_ += n;
        Check();
        if (rate_ <= 0) return;
        const auto now = std::chrono::steady_clock::now();
        // At most a second's worth is made up after a pause.
        next_ = std::max(next_, now - std::chrono::seconds(1)) +
                std::chrono::microseconds(n * 1000000 / rate_);
        while (std::chrono::steady_clock::now() < next_) {
            Check();
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                next_ - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
        }
    }

    // Throws Stopped or RunStarted.
    void Check() {
        if (stop_ && *stop_) throw Stopped();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look_ < std::chrono::seconds(1)) return;
        last_look_ = now;
        if (std::optional<std::string> holder = PidLock::Holder(run_lock_)) {
            throw RunStarted{*holder};
        }
    }

    bool Stopping() const { return stop_ && *stop_; }
    bool Unlimited() const { return rate_ <= 0; }
    std::int64_t Total() const { return total_; }
    // An unlimited pace that watches the same stop and run lock.
    Pace OwnUnlimited() const { return Pace(0, stop_, run_lock_); }
    // Counts bytes another pace read.
    void Count(std::int64_t n) { total_ += n; }

  private:
    std::int64_t rate_;
    const std::atomic<bool>* stop_;
    fs::path run_lock_;
    std::int64_t total_ = 0;
    std::chrono::steady_clock::time_point next_{};
    std::chrono::steady_clock::time_point last_look_ = std::chrono::steady_clock::now();
};

enum class Verdict { kOk, kDamaged, kMissing, kUnreadable };

const char* VerdictWord(Verdict v) {
    switch (v) {
        case Verdict::kOk:
            return "OK";
        case Verdict::kDamaged:
            return "DAMAGED";
        case Verdict::kMissing:
            return "MISSING";
        case Verdict::kUnreadable:
            return "UNREADABLE";
    }
    return "UNREADABLE";
}

struct FileVerdict {
    int entry = 0;
    int generation = 0;
    Place place = Place::kBackup;
    std::string path;
    Verdict verdict = Verdict::kOk;
    std::string why;        // what differs, or why it cannot be read
    FileRecord recorded;    // what its record says it holds
    bool repaired = false;  // it was bad and a good copy was put in its place
};

struct GenerationVerdict {
    int entry = 0;
    int generation = 0;
    int files = 0;
    int good = 0;
    bool restore_failed = false;  // --restore: it did not restore into a proven database
    std::string restore;          // --restore: the line that says how its restore went
};

// What reading a file gave: its size and digest, or why there is none.
struct Reading {
    bool missing = false;
    std::string error;  // "" when it was read
    std::int64_t bytes = 0;
    std::string sha256;
};

Reading ReadLocal(const std::string& path, Pace& pace, std::ostream* progress) {
    Reading got;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        got.missing = errno == ENOENT || errno == ENOTDIR;
        got.error = std::string("cannot open it: ") + std::strerror(errno);
        return got;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        got.error = "not a file";
        return got;
    }
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    StepProgress shown(progress, "Reading " + FileNamePart(path), std::int64_t(info.st_size));
    Sha256 digest;
    std::vector<char> buffer(pace.Block());
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            got.error = std::string("cannot read it: ") + std::strerror(errno);
            return got;
        }
        if (n == 0) break;
        digest.Update(buffer.data(), std::size_t(n));
        got.bytes += n;
        shown(got.bytes);
        pace.Took(n);
    }
    shown.Finish(got.bytes);
    // What was read once for the check need not push the machine's own work out of memory.
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED);
    got.sha256 = digest.Hex();
    return got;
}

// What reading every member of an archive through gave.
struct MembersCheck {
    enum Outcome { kWhole, kDamaged, kLocked } outcome = kWhole;
    std::string why;
};

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

MembersCheck CheckMembers(const std::string& path, const std::vector<std::string>& passwords,
                          Pace& pace, std::ostream* progress) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return {MembersCheck::kDamaged, std::string("cannot open it: ") + std::strerror(errno)};
    const int own = ::dup(fd.Get());
    int code = 0;
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_fdopen(own, ZIP_RDONLY, &code));
    if (!zip) {
        ::close(own);
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        MembersCheck bad{MembersCheck::kDamaged, std::string("it does not open as an archive (") +
                                                     zip_error_strerror(&error) + ")"};
        zip_error_fini(&error);
        return bad;
    }
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    std::vector<char> buffer(pace.Block());
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t info;
        zip_stat_init(&info);
        if (zip_stat_index(zip.get(), zip_uint64_t(i), 0, &info) != 0) {
            return {MembersCheck::kDamaged,
                    std::string("its directory is damaged (") + zip_strerror(zip.get()) + ")"};
        }
        const std::string name = info.name ? info.name : "member " + std::to_string(i);
        if (name.ends_with("/")) continue;
        std::unique_ptr<zip_file_t, ZipFileClose> member;
        for (const std::string& password : passwords) {
            member.reset(zip_fopen_index_encrypted(zip.get(), zip_uint64_t(i), 0,
                                                   password.empty() ? nullptr : password.c_str()));
            if (member) break;
            const int error = zip_error_code_zip(zip_get_error(zip.get()));
            if (error != ZIP_ER_WRONGPASSWD && error != ZIP_ER_NOPASSWD) {
                return {MembersCheck::kDamaged,
                        name + " does not open (" + zip_strerror(zip.get()) + ")"};
            }
            zip_error_clear(zip.get());
        }
        if (!member) return {MembersCheck::kLocked, "the zip password (ZIP/Pass) does not open it"};
        // The pace counts the archive's bytes, not the unpacked ones.
        const bool sized =
            (info.valid & ZIP_STAT_SIZE) && (info.valid & ZIP_STAT_COMP_SIZE) && info.size > 0;
        StepProgress shown(progress, "Unpacking " + name, sized ? std::int64_t(info.size) : -1);
        std::int64_t done = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
            if (n < 0) {
                const int error = zip_error_code_zip(zip_file_get_error(member.get()));
                if (error == ZIP_ER_CRC)
                    return {MembersCheck::kDamaged, "the CRC of " + name + " fails"};
                return {MembersCheck::kDamaged,
                        name + " cannot be unpacked (" +
                            zip_error_strerror(zip_file_get_error(member.get())) + ")"};
            }
            if (n == 0) break;
            done += n;
            shown(done);
            pace.Took(sized ? std::int64_t(double(n) * double(info.comp_size) / double(info.size))
                            : n);
        }
        shown.Finish(done);
    }
    return {};
}

// What the command needs of the settings, read once.
struct VerifySettings {
    std::int64_t rate = 0;  // bytes a second; 0: unlimited
    bool ftp_on = false;
    FtpSettings ftp;
    std::string password;  // the archives' (ZIP/Pass)
    int password_generation = 1;
    std::optional<std::string> earlier_password;
};

std::string Line(const FileVerdict& v);
std::string Line(const char* word, const FileVerdict& v, const std::string& why);

// Reads the files of one generation, one verdict each.
class GenerationReader {
  public:
    GenerationReader(const VerifySettings& s, Pace& pace, FtpClient& ftp, std::ostream* progress)
        : s_(s), pace_(pace), ftp_(ftp), progress_(progress) {}

    // next, when given, is the generation to be read after g: read as fast as it can, the
    // members of both archives are read through on other cores while this thread reads
    // the generation's files.
    std::vector<FileVerdict> Read(int entry, const InventoryGeneration& g,
                                  const std::function<void(const FileVerdict&)>& said,
                                  const InventoryGeneration* next = nullptr) {
        const GenerationRecord& r = *g.record;
        members_.clear();
        PrefetchArchive(g);
        if (next) PrefetchArchive(*next);
        std::vector<FileVerdict> verdicts;
        for (const PlacedFile& f : g.files) {
            if (!f.recorded.Present()) continue;  // not this generation's file
            FileVerdict v;
            v.entry = entry;
            v.generation = g.number;
            v.place = f.place;
            v.path = f.path;
            v.recorded = f.recorded;
            Judge(r, f, HoldsArchive(f, g.record), v);
            said(v);
            verdicts.push_back(std::move(v));
        }
        if (const PlacedFile* archive = LocalArchive(g)) prefetched_.erase(archive->path);
        return verdicts;
    }

    // Puts a good copy of the same content (the same recorded size and SHA-256) in the
    // place of each damaged or missing copy of the generation, reads it back and says
    // each on out. A local good copy is taken first; the FTP copy serves a local place
    // only. A copy that matches its record is never touched, nor one that could not be
    // read (the reason may pass).
    void Repair(std::vector<FileVerdict>& verdicts, std::ostream& out) {
        for (FileVerdict& bad : verdicts) {
            if (bad.verdict != Verdict::kDamaged && bad.verdict != Verdict::kMissing) continue;
            const FileVerdict* good = nullptr;
            for (const FileVerdict& v : verdicts) {
                const bool same = v.verdict == Verdict::kOk && !v.recorded.sha256.empty() &&
                                  v.recorded.sha256 == bad.recorded.sha256 &&
                                  v.recorded.bytes == bad.recorded.bytes;
                if (!same || (v.place == Place::kFtp && bad.place == Place::kFtp)) continue;
                if (!good || (good->place == Place::kFtp && v.place != Place::kFtp)) good = &v;
            }
            if (!good) {
                out << Line("NOT REPAIRED", bad, "no other place holds a good copy of it") << "\n";
                continue;
            }
            pace_.Check();
            const std::string error = PutCopy(*good, bad);
            if (!error.empty()) {
                out << Line("NOT REPAIRED", bad, error) << "\n";
                continue;
            }
            bad.verdict = Verdict::kOk;
            bad.repaired = true;
            bad.why = std::string("from the ") + PlaceName(good->place) + " " + good->path;
            out << Line(bad) << "\n";
        }
        out.flush();
    }

  private:
    // Copies good over bad as the run makes its copies (a temporary name, then a rename;
    // on FTP an upload to a temporary name, then a rename) and reads the copy back. What
    // went wrong, or "".
    std::string PutCopy(const FileVerdict& good, const FileVerdict& bad) {
        if (good.place == Place::kFtp) return FetchCopy(good, bad);
        std::string error;
        StepProgress shown(progress_, "Repairing " + FileNamePart(bad.path), good.recorded.bytes);
        if (bad.place == Place::kFtp) {
            if (!s_.ftp_on) return "FTP is off (FTP/FTPActive)";
            const FtpResult put =
                ftp_.Put(s_.ftp, good.path, bad.path, [&](std::int64_t n) { shown(n); });
            if (!put.ok) error = "the upload failed: " + put.error;
        } else {
            CopyFileReplacing(
                good.path, bad.path, error, [&](std::int64_t n) { shown(n); },
                [&] { return pace_.Stopping(); });
        }
        shown.Done();
        if (pace_.Stopping()) throw Stopped();
        if (!error.empty()) return error;
        const Reading back =
            bad.place == Place::kFtp ? ReadFtp(bad.path) : ReadLocal(bad.path, pace_, progress_);
        if (!back.error.empty()) return "the copy cannot be read back: " + back.error;
        if (back.bytes != bad.recorded.bytes || back.sha256 != bad.recorded.sha256) {
            return "the copy read back differs from its record";
        }
        return bad.place == Place::kFtp ? "" : KeepRecordedTime(bad);
    }

    // A local copy made anew gets the time its record holds, so that it is again the
    // generation's file as the records know it (STATUS compares the times).
    static std::string KeepRecordedTime(const FileVerdict& bad) {
        if (bad.recorded.modified == DateTime() ||
            SetFileModifiedTime(bad.path, bad.recorded.modified)) {
            return "";
        }
        return "the copy is whole, but its time cannot be set back to " +
               FormatDateTime(bad.recorded.modified) + ", its record's";
    }

    // The FTP copy put in a local place: downloaded to a temporary name beside it, checked
    // against its record, and only then renamed over the bad copy.
    std::string FetchCopy(const FileVerdict& good, const FileVerdict& bad) {
        struct Partial {
            fs::path path;
            ~Partial() {
                std::error_code ignored;
                if (!path.empty()) fs::remove(path, ignored);
            }
        } partial{bad.path + ".part-verify-" + std::to_string(::getpid())};
        std::error_code ec;
        fs::remove(partial.path, ec);
        FtpResult got;
        {
            StepProgress shown(progress_, "Fetching " + good.path + " from FTP",
                               good.recorded.bytes);
            got = ftp_.Get(s_.ftp, good.path, partial.path.string(),
                           [&](std::int64_t n) { shown(n); });
        }
        if (pace_.Stopping()) throw Stopped();
        if (!got.ok) return "the download from FTP failed: " + got.error;
        const Reading fetched = ReadLocal(partial.path.string(), pace_, progress_);
        if (!fetched.error.empty()) return "the download cannot be read: " + fetched.error;
        if (fetched.bytes != bad.recorded.bytes || fetched.sha256 != bad.recorded.sha256) {
            return "the download from FTP differs from its record";
        }
        fs::rename(partial.path, bad.path, ec);
        if (ec) return "cannot rename the download to " + bad.path + ": " + ec.message();
        partial.path.clear();
        const Reading back = ReadLocal(bad.path, pace_, progress_);
        if (back.bytes != bad.recorded.bytes || back.sha256 != bad.recorded.sha256) {
            return "the copy read back differs from its record";
        }
        return KeepRecordedTime(bad);
    }

    void Judge(const GenerationRecord& r, const PlacedFile& f, bool archive, FileVerdict& v) {
        Reading got;
        if (f.place == Place::kFtp) {
            if (!s_.ftp_on) {
                v.verdict = Verdict::kUnreadable;
                v.why = "FTP is off (FTP/FTPActive)";
                return;
            }
            got = ReadFtp(f.path);
        } else {
            got = ReadLocal(f.path, pace_, progress_);
        }
        if (got.missing) {
            v.verdict = Verdict::kMissing;
            return;
        }
        if (!got.error.empty()) {
            v.verdict = Verdict::kUnreadable;
            v.why = got.error;
            return;
        }
        std::vector<std::string> differs;
        if (got.bytes != f.recorded.bytes) {
            differs.push_back("size: " + std::to_string(got.bytes) + " bytes instead of " +
                              std::to_string(f.recorded.bytes));
        } else if (got.sha256 != f.recorded.sha256) {
            differs.push_back("SHA-256 differs from its record");
        }
        if (archive) {
            const bool earlier = r.archive_password > 0 &&
                                 r.archive_password != s_.password_generation &&
                                 !s_.earlier_password;
            if (earlier && differs.empty()) {
                v.verdict = Verdict::kUnreadable;
                v.why =
                    "it was locked with an earlier password (ZIP/Pass was changed after it was "
                    "made); give that password with --password-file FILE or in "
                    "VARCHIVE_ZIP_PASSWORD";
                return;
            }
            if (!earlier) {
                const MembersCheck m = Members(f, got.sha256, r);
                if (differs.empty() && m.outcome != MembersCheck::kWhole) {
                    // The archive its run made, byte for byte: what does not unpack was
                    // locked with another password (the password check passes one in 256).
                    v.verdict = Verdict::kUnreadable;
                    v.why = m.outcome == MembersCheck::kLocked || m.why.starts_with("the CRC") ||
                                    m.why.find("cannot be unpacked") != std::string::npos
                                ? "the zip password (ZIP/Pass) does not open it"
                                : m.why;
                    return;
                }
                if (m.outcome == MembersCheck::kDamaged) differs.push_back(m.why);
            }
        }
        if (differs.empty()) {
            v.verdict = Verdict::kOk;
            return;
        }
        v.verdict = Verdict::kDamaged;
        for (const std::string& d : differs) v.why += (v.why.empty() ? "" : "; ") + d;
    }

    // The members of an archive, checked once for each content the generation holds:
    // copies with the same digest are the same bytes. An archive only on FTP is not
    // stored to be opened; its digest vouches for it.
    MembersCheck Members(const PlacedFile& f, const std::string& digest,
                         const GenerationRecord& r) {
        if (auto known = members_.find(digest); known != members_.end()) return known->second;
        if (f.place == Place::kFtp) return {};
        MembersCheck m;
        if (auto early = prefetched_.find(f.path); early != prefetched_.end()) {
            m = early->second->Take();
            prefetched_.erase(early);
        } else {
            m = CheckMembers(f.path, PasswordsFor(r), pace_, progress_);
        }
        members_[digest] = m;
        return m;
    }

    // The generation's archive in the backup folder, if it has one.
    static const PlacedFile* LocalArchive(const InventoryGeneration& g) {
        for (const PlacedFile& f : g.files) {
            if (f.recorded.Present() && f.place != Place::kFtp && HoldsArchive(f, g.record)) {
                return &f;
            }
        }
        return nullptr;
    }

    void PrefetchArchive(const InventoryGeneration& g) {
        const PlacedFile* archive = LocalArchive(g);
        if (!pace_.Unlimited() || !g.record || !archive || prefetched_.count(archive->path)) {
            return;
        }
        prefetched_.emplace(archive->path, std::make_unique<Prefetch>(
                                               archive->path, PasswordsFor(*g.record), pace_));
    }

    // The passwords to try on the generation's archive, the likeliest first.
    std::vector<std::string> PasswordsFor(const GenerationRecord& r) const {
        std::vector<std::string> passwords{s_.password};
        if (s_.earlier_password) {
            const bool made_with_earlier =
                r.archive_password > 0 && r.archive_password != s_.password_generation;
            passwords.insert(made_with_earlier ? passwords.begin() : passwords.end(),
                             *s_.earlier_password);
        }
        return passwords;
    }

    // An archive's members read through on a thread of their own, with a pace of their
    // own (unlimited, as the reader's) that still notices a stop and a backup run; its
    // bytes count with the reader's. Its result is the file's as it was when read.
    class Prefetch {
      public:
        Prefetch(std::string archive, std::vector<std::string> passwords, Pace& reader)
            : path(std::move(archive)), reader_(reader), own_(reader.OwnUnlimited()) {
            result_ = std::async(std::launch::async, [this, passwords = std::move(passwords)] {
                return CheckMembers(path, passwords, own_, nullptr);
            });
        }
        ~Prefetch() {
            if (result_.valid()) result_.wait();
        }
        Prefetch(const Prefetch&) = delete;
        Prefetch& operator=(const Prefetch&) = delete;

        // Waits for the result; throws what the reading threw (Stopped, RunStarted).
        MembersCheck Take() {
            MembersCheck m = result_.get();
            reader_.Count(own_.Total());
            return m;
        }

        const std::string path;

      private:
        Pace& reader_;
        Pace own_;
        std::future<MembersCheck> result_;
    };

    Reading ReadFtp(const std::string& remote) {
        Reading got;
        Sha256 digest;
        StepProgress shown(progress_, "Reading " + remote + " on FTP", -1);
        bool missing = false;
        std::optional<RunStarted> run;
        const FtpResult result = ftp_.Read(
            s_.ftp, remote,
            [&](const char* data, std::size_t n) {
                digest.Update(data, n);
                got.bytes += std::int64_t(n);
                shown(got.bytes);
                try {
                    pace_.Took(std::int64_t(n));
                } catch (const Stopped&) {
                    return false;
                } catch (const RunStarted& started) {
                    run = started;
                    return false;
                }
                return true;
            },
            &missing);
        shown.Done();
        if (pace_.Stopping()) throw Stopped();
        if (run) throw *run;
        if (!result.ok) {
            got.missing = missing;
            got.error = "the FTP server gave no " + remote + ": " + result.error;
            return got;
        }
        got.sha256 = digest.Hex();
        return got;
    }

    const VerifySettings& s_;
    Pace& pace_;
    FtpClient& ftp_;
    std::ostream* progress_;
    std::map<std::string, MembersCheck> members_;
    // Archives whose members are being read through on their own threads, by path.
    std::map<std::string, std::unique_ptr<Prefetch>> prefetched_;
};

std::string Line(const char* word, const FileVerdict& v, const std::string& why) {
    std::string text = word;
    text += std::string(text.size() < 9 ? 10 - text.size() : 1, ' ');
    return text + "entry " + std::to_string(v.entry) + " generation " +
           std::to_string(v.generation) + " " + PlaceName(v.place) + " " + v.path +
           (why.empty() ? "" : ": " + why);
}

std::string Line(const FileVerdict& v) {
    return Line(v.repaired ? "REPAIRED" : VerdictWord(v.verdict), v, v.why);
}

// The scratch database of a generation's restore: beside its backups, where the server
// writes, under a name no run uses. Not a hidden name: the restore writes "." + the name
// first, and the server takes a name that starts with ".." for the folder above.
fs::path ScratchDatabase(const InventoryGeneration& g, int entry) {
    for (const PlacedFile& f : g.files) {
        if (f.place == Place::kBackup || f.place == Place::kArchive) {
            return fs::path(f.path).parent_path() /
                   ("varchive-verify-" + std::to_string(entry) + "-" + std::to_string(g.number) +
                    "-" + std::to_string(::getpid()) + ".fdb");
        }
    }
    return {};
}

// Removes the scratch database whatever happens.
struct ScratchRemover {
    fs::path path;
    ~ScratchRemover() {
        std::error_code ignored;
        if (!path.empty()) fs::remove(path, ignored);
    }
};

// --restore: restores the generation from its first good source into a scratch database
// through the server, proven as the run's test restore proves it, and removes it. The
// line that says so, and whether it was proven.
// A failure of the Firebird server, not of the generation: VERIFY cannot prove any.
struct ServerDown {
    std::string why;
};

// Throws ServerDown when the server does not answer or stops answering.
std::pair<std::string, bool> RestoreGeneration(const Paths& paths, const Config& c,
                                               const VerifyRequest& request, int entry,
                                               const InventoryGeneration& g, std::ostream* progress,
                                               const std::atomic<bool>* stop) {
    const std::string name =
        "entry " + std::to_string(entry) + " generation " + std::to_string(g.number);
    RestoreRequest restore;
    restore.entry = std::to_string(entry);
    restore.generation = g.number;
    restore.unproven = true;  // the verify proves it anew
    restore.earlier_password = request.earlier_password;
    const ScratchRemover scratch{ScratchDatabase(g, entry)};
    if (scratch.path.empty()) {
        return {"NOT RESTORED " + name + ": it has no file in the backup folder to restore beside",
                false};
    }
    restore.target = scratch.path.string();
    std::ostringstream said, complaints;
    bool server_down = false;
    const int code = RunRestore(paths, c, restore, SystemClock().Now(), said, complaints, progress,
                                stop, &server_down);
    if (stop && *stop) throw Stopped();
    if (code == 0) {
        return {"RESTORED  " + name +
                    ": it restores through the server into a database that opens with every "
                    "index active",
                true};
    }
    // The last line says why; the lines before it name the sources that failed.
    std::string why = complaints.str();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    why = why.substr(why.rfind('\n') == std::string::npos ? 0 : why.rfind('\n') + 1);
    for (std::string_view own : {"VelaArchive: RESTORE failed: ", "VelaArchive: RESTORE "}) {
        if (why.starts_with(own)) {
            why = why.substr(own.size());
            break;
        }
    }
    if (server_down) throw ServerDown{why};
    return {"NOT RESTORED " + name + ": " + why, false};
}

// A failure before any file is read: one line, and "could not run".
struct CannotRun {
    std::string why;
};

struct Totals {
    int ok = 0, damaged = 0, missing = 0, unreadable = 0, repaired = 0;
    int restored = 0, not_restored = 0;
    int lost = 0;  // generations with no good copy left
    VerifyStatus status = VerifyStatus::kAllGood;
    std::string summary;
};

Totals Summarise(const std::vector<FileVerdict>& files,
                 const std::vector<GenerationVerdict>& generations, std::int64_t bytes,
                 bool restore) {
    Totals t;
    if (restore) {
        for (const GenerationVerdict& g : generations) t.restored += g.restore_failed ? 0 : 1;
    }
    for (const FileVerdict& f : files) {
        switch (f.verdict) {
            case Verdict::kOk:
                ++(f.repaired ? t.repaired : t.ok);
                break;
            case Verdict::kDamaged:
                ++t.damaged;
                break;
            case Verdict::kMissing:
                ++t.missing;
                break;
            case Verdict::kUnreadable:
                ++t.unreadable;
                break;
        }
    }
    std::string lost_names;
    for (const GenerationVerdict& g : generations) {
        if (g.restore_failed) ++t.not_restored;
        if (g.files > 0 && (g.good == 0 || g.restore_failed)) {
            ++t.lost;
            lost_names += std::string(lost_names.empty() ? "" : ", ") + "entry " +
                          std::to_string(g.entry) + " generation " + std::to_string(g.generation);
        }
    }
    const int bad = t.damaged + t.missing + t.unreadable + t.not_restored;
    t.status = t.lost > 0 ? VerifyStatus::kGenerationLost
               : bad > 0  ? VerifyStatus::kSomeBad
                          : VerifyStatus::kAllGood;
    t.summary = std::string(t.status == VerifyStatus::kAllGood   ? "VERIFY OK: "
                            : t.status == VerifyStatus::kSomeBad ? "VERIFY WARNING: "
                                                                 : "VERIFY CRITICAL: ") +
                std::to_string(files.size()) + " files of " + std::to_string(generations.size()) +
                " generations read (" + ByteFigures(bytes, -1) + "): " + std::to_string(t.ok) +
                " OK, " + std::to_string(t.damaged) + " DAMAGED, " + std::to_string(t.missing) +
                " MISSING, " + std::to_string(t.unreadable) + " UNREADABLE" +
                (t.repaired > 0 ? ", " + std::to_string(t.repaired) + " REPAIRED" : "");
    if (restore) {
        t.summary +=
            "; " + std::to_string(t.restored) + " generations restored and proven" +
            (t.not_restored > 0 ? ", " + std::to_string(t.not_restored) + " NOT" : std::string());
    }
    if (t.lost > 0) {
        t.summary += "; no good copy is left of " + lost_names;
    } else if (bad > 0) {
        t.summary += "; every generation still has a good copy";
    }
    return t;
}

std::string Json(const std::vector<FileVerdict>& files,
                 const std::vector<GenerationVerdict>& generations, const Totals& t,
                 std::int64_t bytes) {
    std::string out = "{\"status\":" + std::to_string(int(t.status)) + ",\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileVerdict& f = files[i];
        out += std::string(i ? "," : "") + "{\"entry\":" + std::to_string(f.entry) +
               ",\"generation\":" + std::to_string(f.generation) +
               ",\"place\":" + JsonQuoted(PlaceName(f.place)) + ",\"path\":" + JsonQuoted(f.path) +
               ",\"result\":" + JsonQuoted(f.repaired ? "REPAIRED" : VerdictWord(f.verdict)) +
               ",\"why\":" + (f.why.empty() ? "null" : JsonQuoted(f.why)) + "}";
    }
    out += "],\"generations\":[";
    for (std::size_t i = 0; i < generations.size(); ++i) {
        const GenerationVerdict& g = generations[i];
        out += std::string(i ? "," : "") + "{\"entry\":" + std::to_string(g.entry) +
               ",\"generation\":" + std::to_string(g.generation) +
               ",\"files\":" + std::to_string(g.files) +
               ",\"good_copies\":" + std::to_string(g.good) +
               ",\"restore_failed\":" + (g.restore_failed ? "true" : "false") +
               ",\"restore\":" + (g.restore.empty() ? "null" : JsonQuoted(g.restore)) + "}";
    }
    out += "],\"ok\":" + std::to_string(t.ok) + ",\"damaged\":" + std::to_string(t.damaged) +
           ",\"missing\":" + std::to_string(t.missing) +
           ",\"unreadable\":" + std::to_string(t.unreadable) +
           ",\"repaired\":" + std::to_string(t.repaired) +
           ",\"not_restored\":" + std::to_string(t.not_restored) +
           ",\"generations_lost\":" + std::to_string(t.lost) +
           ",\"bytes_read\":" + std::to_string(bytes) + ",\"summary\":" + JsonQuoted(t.summary) +
           "}\n";
    return out;
}

std::string JsonFailure(VerifyStatus status, const std::string& why) {
    return "{\"status\":" + std::to_string(int(status)) + ",\"error\":" + JsonQuoted(why) + "}\n";
}

}  // namespace

std::optional<VerifyRequest> ParseVerifyArguments(const std::vector<std::string>& args,
                                                  std::string* error) {
    VerifyRequest request;
    std::vector<std::string> plain;
    bool expect_password_file = false;
    bool wrong = false;
    for (const std::string& a : args) {
        if (expect_password_file) {
            request.password_file = a;
            expect_password_file = false;
        } else if (a == "--json") {
            request.json = true;
        } else if (a == "--repair") {
            request.repair = true;
        } else if (a == "--restore") {
            request.restore = true;
        } else if (a.starts_with("--password-file=")) {
            request.password_file = a.substr(std::string("--password-file=").size());
        } else if (a == "--password-file") {
            expect_password_file = true;
        } else if (a.starts_with("-")) {
            wrong = true;
        } else {
            plain.push_back(a);
        }
    }
    const std::string usage =
        "usage: VelaArchive VERIFY [ENTRY [GENERATION]] [--repair] [--restore] [--json] "
        "[--password-file FILE]";
    if (wrong || expect_password_file || plain.size() > 2) {
        if (error) *error = usage;
        return std::nullopt;
    }
    if (!plain.empty()) request.entry = plain[0];
    if (plain.size() == 2) {
        int n = 0;
        const std::string& g = plain[1];
        auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), n);
        if (ec != std::errc() || end != g.data() + g.size() || n < 1) {
            if (error) *error = "GENERATION must be a number from 1: " + g + "; " + usage;
            return std::nullopt;
        }
        request.generation = n;
    }
    return request;
}

VerifyStatus RunVerify(const Paths& paths, const Config& c, const VerifyRequest& request,
                       std::ostream& out, std::ostream& err, std::ostream* progress,
                       const std::atomic<bool>* stop, VerifyOutcome* outcome) {
    VerifyOutcome found;
    auto ended = [&](VerifyStatus status, std::string summary) {
        found.status = status;
        found.summary = std::move(summary);
        if (outcome) *outcome = std::move(found);
        return status;
    };
    auto cannot_run = [&](const std::string& why) {
        if (request.json) {
            out << JsonFailure(VerifyStatus::kCannotRun, why);
        }
        err << "VelaArchive: VERIFY cannot run: " << why << "\n";
        found.entries.clear();  // nothing of what was read counts for the entries
        return ended(VerifyStatus::kCannotRun, "VERIFY cannot run: " + why);
    };
    VerifySettings s;
    s.rate = std::int64_t(std::max(0, c.Integer("Verify", "MBPerSecond"))) << 20;
    s.ftp_on = c.Switch("FTP", "FTPActive");
    if (s.ftp_on) s.ftp = ReadFtpSettings(c);
    s.password = c.Secret("ZIP", "Pass");
    s.password_generation = c.Integer("ZIP", "PassGeneration");
    s.earlier_password = request.earlier_password;

    std::vector<FileVerdict> files;
    std::vector<GenerationVerdict> generations;
    std::vector<std::string> restore_lines;
    std::int64_t bytes_read = 0;
    try {
        for (;;) {
            if (!WaitForBackupRun(paths, stop, err, "VERIFY")) throw Stopped();
            const Inventory inventory =
                TakeInventory(c, GenerationRecords(paths.GenerationRecordsFile()));
            if (inventory.records_lost) {
                throw CannotRun{inventory.unreadable.empty() ? "the generation records are lost"
                                                             : inventory.unreadable.front()};
            }
            if (inventory.before_records) {
                throw CannotRun{
                    "no run has kept generation records yet: there is nothing to "
                    "verify"};
            }
            std::vector<const EntryInventory*> entries;
            if (request.entry.empty()) {
                for (const EntryInventory& e : inventory.entries) entries.push_back(&e);
            } else if (const EntryInventory* e = inventory.Entry(request.entry)) {
                entries.push_back(e);
            } else {
                throw CannotRun{"no configured entry " + request.entry};
            }
            if (request.generation && !entries.front()->Number(*request.generation)) {
                throw CannotRun{"entry " + std::to_string(entries.front()->index) +
                                " has no generation " + std::to_string(*request.generation)};
            }
            Pace pace(s.rate, stop, paths.RunLockFile());
            FtpClient ftp(FtpTimeouts{std::chrono::seconds(60), std::chrono::seconds(120)});
            ftp.CancelWhen([stop] { return stop && *stop; });
            GenerationReader reader(s, pace, ftp, progress);
            files.clear();
            generations.clear();
            restore_lines.clear();
            found.entries.clear();
            auto say = [&](const std::string& line) {
                if (!request.json) {
                    out << line << "\n";
                    out.flush();
                }
            };
            try {
                for (const EntryInventory* e : entries) {
                    found.entries.push_back(
                        VerifiedEntry{e->index, e->path, 0, 0, !request.generation, {}});
                    std::vector<const InventoryGeneration*> chosen;
                    for (const InventoryGeneration& g : e->generations) {
                        if (!g.record) continue;
                        if (request.generation && g.number != *request.generation) continue;
                        chosen.push_back(&g);
                    }
                    for (std::size_t i = 0; i < chosen.size(); ++i) {
                        const InventoryGeneration& g = *chosen[i];
                        std::vector<FileVerdict> verdicts = reader.Read(
                            e->index, g, [&](const FileVerdict& v) { say(Line(v)); },
                            i + 1 < chosen.size() ? chosen[i + 1] : nullptr);
                        if (verdicts.empty()) continue;  // its run made no file
                        if (request.repair) {
                            std::ostringstream repairs;
                            reader.Repair(verdicts, repairs);
                            std::istringstream lines(repairs.str());
                            for (std::string line; std::getline(lines, line);) say(line);
                        }
                        GenerationVerdict gv{e->index, g.number, int(verdicts.size()),
                                             0,        false,    ""};
                        for (const FileVerdict& v : verdicts) {
                            if (v.verdict == Verdict::kOk) ++gv.good;
                        }
                        if (request.restore && gv.good > 0 && !e->folder) {
                            pace.Check();
                            auto [line, proven] =
                                RestoreGeneration(paths, c, request, e->index, g, progress, stop);
                            say(line);
                            gv.restore_failed = !proven;
                            gv.restore = line;
                            if (!proven) restore_lines.push_back(line);
                        }
                        generations.push_back(gv);
                        files.insert(files.end(), verdicts.begin(), verdicts.end());
                    }
                }
                bytes_read = pace.Total();
                break;
            } catch (const RunStarted& run) {
                // The run may replace what is being read: the whole look again once it ends.
                err << "VelaArchive: VERIFY: a backup run (" << run.holder
                    << ") started; verifying again once it ends\n";
            }
        }
    } catch (const CannotRun& failed) {
        return cannot_run(failed.why);
    } catch (const ServerDown& down) {
        return cannot_run("the Firebird server (Firebird/Server) cannot restore: " + down.why +
                          "; no generation was proven or found lost by a restore");
    } catch (const Stopped&) {
        if (request.json) out << JsonFailure(VerifyStatus::kCannotRun, "stopped");
        err << "VelaArchive: VERIFY stopped: not every file was read\n";
        found.stopped = true;
        found.entries.clear();
        return ended(VerifyStatus::kCannotRun, "VERIFY stopped: not every file was read");
    } catch (const std::exception& e) {
        return cannot_run(e.what());
    }
    const Totals totals = Summarise(files, generations, bytes_read, request.restore);
    if (request.json) {
        out << Json(files, generations, totals, bytes_read);
    } else {
        out << totals.summary << "\n";
    }
    // Per entry: its bad files and its generations without a good copy.
    for (VerifiedEntry& e : found.entries) {
        for (const GenerationVerdict& g : generations) {
            if (g.entry != e.index) continue;
            VerifiedGeneration bad{g.generation, 0,
                                   g.files > 0 && (g.good == 0 || g.restore_failed)};
            for (const FileVerdict& f : files) {
                if (f.entry == e.index && f.generation == g.generation &&
                    f.verdict != Verdict::kOk) {
                    ++bad.files_bad;
                    found.bad_lines.push_back(Line(f));
                }
            }
            e.files_bad += bad.files_bad;
            if (bad.lost) ++e.generations_lost;
            if (bad.files_bad > 0 || bad.lost) e.bad.push_back(bad);
        }
    }
    found.bad_lines.insert(found.bad_lines.end(), restore_lines.begin(), restore_lines.end());
    return ended(totals.status, totals.summary);
}

}  // namespace va
