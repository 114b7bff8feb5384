/*
 * Builds the zip archive of a backup entry with libzip. MakeZipArchive opens the archive or
 * creates it; a damaged file of that name is first moved aside. It then adds each plain file of a
 * folder entry, or the single backup file, and calls Close, the only point at which libzip writes
 * anything. A large backup can be deflated beforehand on worker threads by DeflateInAdvance.
 * PrecompressedSource hands that finished raw stream to libzip with the original size and CRC, so
 * libzip stores it without compressing again. Cancellation and progress reach Close through
 * callbacks whose state must outlive it.
 */
#include "service/backup/archive.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/path_names.h"
#include "common/sharelib.h"
#include "common/step_progress.h"
#include "platform/files.h"
#include "platform/text.h"
#include "service/backup/parallel_deflate.h"

namespace va {

std::optional<ZipEncryption> ZipEncryptionNamed(std::string_view text) {
    // Case is ignored, so "aes256" gives kAes256, while "AES-256" matches nothing.
    if (EqualsIgnoreCase(text, "PKWARE")) return ZipEncryption::kPkware;
    if (EqualsIgnoreCase(text, "AES256")) return ZipEncryption::kAes256;
    return std::nullopt;
}

namespace {

zip_uint16_t LibraryMethod(ZipEncryption method) {
    // Any method other than kAes256 maps to traditional PKWARE.
    return method == ZipEncryption::kAes256 ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE;
}

}  // namespace

bool ZipEncryptionWritable(ZipEncryption method) {
    // The second argument asks about encrypting, which is what writing an archive needs.
    return zip_encryption_method_supported(LibraryMethod(method), 1) != 0;
}

std::string ZipEncryptionProblem(std::string_view text) {
    const std::optional<ZipEncryption> method = ZipEncryptionNamed(text);
    // An unknown name is reported before support is checked. Empty text counts as unknown.
    if (!method) {
        return "ZIP/Encryption is \"" + std::string(text) +
               "\", which is neither PKWARE nor AES256; no archive is made until it is one of them";
    }
    if (!ZipEncryptionWritable(*method)) {
        return "ZIP/Encryption asks for " + std::string(text) +
               ", which this system's zip library cannot write; no archive is made";
    }
    return "";
}

namespace {

std::string ZipErrorText(int code) {
    // The zip_error_t is built from the code only to get its text, and must be finalized
    // afterwards.
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

// Raised when an existing file of the archive's name is not a readable archive.
class DamagedArchive : public ZipError {
  public:
    using ZipError::ZipError;
};

// A libzip source that hands over a finished raw deflate stream as the compressed data of
// an entry, with the sizes and CRC of the original file.
struct PrecompressedSource {
    DeflatedFile deflated;
    time_t mtime = 0;
    // Open only between ZIP_SOURCE_OPEN and ZIP_SOURCE_CLOSE.
    std::FILE* file = nullptr;
    // Holds the last failure for libzip to fetch with ZIP_SOURCE_ERROR.
    zip_error_t error;

    static zip_int64_t Callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
        auto* self = static_cast<PrecompressedSource*>(user);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                self->file = std::fopen(self->deflated.path.c_str(), "rb");
                if (!self->file) {
                    zip_error_set(&self->error, ZIP_ER_OPEN, errno);
                    return -1;
                }
                return 0;
            case ZIP_SOURCE_READ: {
                std::size_t n = std::fread(data, 1, length, self->file);
                // A short read without a stream error is the end of the file. Its count is
                // returned, and 0 ends the data.
                if (n < length && std::ferror(self->file)) {
                    zip_error_set(&self->error, ZIP_ER_READ, errno);
                    return -1;
                }
                return zip_int64_t(n);
            }
            case ZIP_SOURCE_CLOSE:
                if (self->file) std::fclose(self->file);
                self->file = nullptr;
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                // Declaring the compressed size, the deflate method and the CRC lets libzip copy
                // the bytes as already compressed. ZIP_EM_NONE says the bytes are not encrypted
                // yet, so libzip can still encrypt them when it writes.
                st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                            ZIP_STAT_CRC | ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
                st->size = self->deflated.size;
                st->comp_size = self->deflated.compressed;
                st->comp_method = ZIP_CM_DEFLATE;
                st->crc = self->deflated.crc;
                st->mtime = self->mtime;
                st->encryption_method = ZIP_EM_NONE;
                return sizeof(*st);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, length);
            case ZIP_SOURCE_FREE:
                if (self->file) std::fclose(self->file);
                zip_error_fini(&self->error);
                // Deletes this object. Nothing after this line touches a member.
                std::unique_ptr<PrecompressedSource>(self).reset();  // owned by the source
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                // The list ends at -1. Commands not listed are not sent, and any others that
                // arrive fail in the default branch.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

// An open archive; discarded (nothing written) unless Close succeeds.
class ZipArchive {
  public:
    explicit ZipArchive(const std::string& path) : path_(path) {
        int error = 0;
        // ZIP_CREATE makes a new archive when none exists. ZIP_CHECKCONS adds consistency checks
        // on an existing one.
        zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_CHECKCONS, &error);
        if (zip_ == nullptr) {
            const std::string what = "cannot open archive " + path + ": " + ZipErrorText(error);
            // Only "not a zip" and "inconsistent" mean a damaged file that can be moved aside.
            // Other errors, such as access rights, stay plain ZipError.
            if (error == ZIP_ER_NOZIP || error == ZIP_ER_INCONS) throw DamagedArchive(what);
            throw ZipError(what);
        }
    }
    ~ZipArchive() {
        // Throws away every change. After a successful Close, zip_ is null and nothing is
        // discarded.
        if (zip_) zip_discard(zip_);
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Adds the folder entry "name/" (kept when it is there already).
    void AddFolder(const std::string& name) {
        // zip_dir_add stores the name with a trailing slash, so the lookup needs the slash too.
        if (zip_name_locate(zip_, (name + "/").c_str(), 0) >= 0) return;
        if (zip_dir_add(zip_, name.c_str(), ZIP_FL_ENC_UTF_8) < 0) Fail("cannot add " + name);
    }

    // Adds (or replaces) the file under its bare name.
    void Add(const std::string& file, const std::string& password, zip_uint16_t method) {
        // Start 0 and length -1 take the whole file. It is read only when Close writes.
        zip_source_t* source = zip_source_file(zip_, file.c_str(), 0, -1);
        if (source == nullptr) Fail("cannot read " + file);
        zip_int64_t index = zip_file_add(zip_, FileNamePart(file).c_str(), source,
                                         ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // When adding fails, the source still belongs to this code and must be freed here. On
            // success the archive owns it.
            zip_source_free(source);
            Fail("cannot add " + file);
        }
        auto i = zip_uint64_t(index);
        // Level 9 is maximum compression.
        if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 9) != 0)
            Fail("cannot compress " + file);
        if (!password.empty() && zip_file_set_encryption(zip_, i, method, password.c_str()) != 0) {
            Fail("cannot encrypt " + file);
        }
    }

    // Adds (or replaces) a file whose deflate stream is made already: libzip only
    // encrypts and writes it.
    void AddDeflated(const DeflatedFile& deflated, const std::string& name, time_t mtime,
                     const std::string& password, zip_uint16_t method) {
        auto state = std::make_unique<PrecompressedSource>();
        state->deflated = deflated;
        state->mtime = mtime;
        zip_error_init(&state->error);
        zip_error_t error;
        zip_error_init(&error);
        // No compression is set for this entry: the stat already declares deflate data.
        zip_source_t* source =
            zip_source_function_create(PrecompressedSource::Callback, state.get(), &error);
        if (source == nullptr) {
            zip_error_fini(&error);
            Fail("cannot add " + name);
        }
        // If creation failed, `state` still owns the object. From here on, libzip frees it through
        // ZIP_SOURCE_FREE.
        state.release();  // the source owns it now and frees it
        zip_int64_t index =
            zip_file_add(zip_, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // Freeing the source sends ZIP_SOURCE_FREE, which also deletes the state.
            zip_source_free(source);
            Fail("cannot add " + name);
        }
        if (!password.empty() &&
            zip_file_set_encryption(zip_, zip_uint64_t(index), method, password.c_str()) != 0) {
            Fail("cannot encrypt " + name);
        }
    }

    // Makes Close give up (and write nothing) once cancelled() says so.
    void CancelWhen(const std::function<bool()>* cancelled) {
        // libzip cancels Close when the callback returns nonzero. The function pointed to must
        // live until Close ends.
        zip_register_cancel_callback_with_state(
            zip_,
            [](zip_t*, void* ud) {
                auto* check = static_cast<const std::function<bool()>*>(ud);
                return (*check)() ? 1 : 0;
            },
            nullptr, const_cast<std::function<bool()>*>(cancelled));
    }

    // Has Close draw its progress as bytes of total.
    void ShowProgress(StepProgress* shown, std::int64_t total) {
        shown->SetTotal(total);
        progress_ = {shown, total};
        // Called each time the written share moves by at least 1%.
        zip_register_progress_callback_with_state(
            zip_, 0.01,
            [](zip_t*, double fraction, void* ud) {
                auto* p = static_cast<Progress*>(ud);
                (*p->shown)(std::int64_t(fraction * double(p->total)));
            },
            nullptr, &progress_);
    }

    // Writes the archive (through a temporary file that replaces the old archive).
    void Close() {
        // On failure zip_ is kept, so the destructor discards the changes.
        if (zip_close(zip_) != 0) Fail("cannot write archive " + path_);
        // On success libzip has freed the archive, and nulling the pointer keeps the destructor
        // from freeing it again.
        zip_ = nullptr;
    }

  private:
    [[noreturn]] void Fail(const std::string& what) {
        throw ZipError(what + ": " + zip_error_strerror(zip_get_error(zip_)));
    }

    struct Progress {
        StepProgress* shown = nullptr;
        std::int64_t total = 0;
    };
    std::string path_;
    zip_t* zip_ = nullptr;
    Progress progress_;
};

// The plain files of a folder, sorted. A link is never followed (it could lead anywhere
// the service may read): it is left out with a line.
std::vector<std::string> FilesOfFolder(ServiceContext& ctx, const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // Only the top level is read, and subfolders are left out. A listing error ends the loop early
    // and is thrown after it.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code status_error;
        // An entry whose status cannot be read is neither a link nor a regular file, so it is
        // skipped silently.
        const auto status = entry.symlink_status(status_error);
        if (std::filesystem::is_symlink(status)) {
            WriteLog(ctx.main_log, "ZIP: Skipping link " + entry.path().string());
        } else if (std::filesystem::is_regular_file(status)) {
            files.push_back(entry.path().string());
        }
    }
    if (ec) throw ZipError("cannot list " + folder + ": " + ec.message());
    // Sorting gives the archive the same entry order on every run.
    std::sort(files.begin(), files.end());
    return files;
}

// Opens the archive; a damaged file of its name is moved aside to name + ".corrupt" and
// a new archive is made in its place.
std::unique_ptr<ZipArchive> OpenArchive(ServiceContext& ctx, const std::string& name) {
    try {
        return std::make_unique<ZipArchive>(name);
    } catch (const DamagedArchive& e) {
        const std::string aside = name + ".corrupt";
        std::error_code ec;
        // Only a damaged archive is moved aside. If the second open fails too, that ZipError ends
        // the step.
        std::filesystem::rename(name, aside, ec);
        if (ec) throw ZipError(std::string(e.what()) + "; cannot move it aside: " + ec.message());
        WriteLog(ctx.main_log, "ZIP: Existing archive is damaged (" + std::string(e.what()) +
                                   "). Moved aside to " + aside + ". Creating a new one...");
        return std::make_unique<ZipArchive>(name);
    }
}

time_t ModifiedUnixTime(const std::string& file) {
    std::optional<DateTime> modified = FileModifiedTime(file);
    // 0 when the time cannot be read.
    return modified ? time_t(ToUnixTime(*modified)) : time_t(0);
}

}  // namespace

DeflateInAdvance::DeflateInAdvance(ServiceContext& ctx, const RunState& run)
    : stream_(ZipArchiveName(run.target_db) + kDeflateStreamSuffix) {
    // Folder entries, and backups no larger than one chunk, start nothing. result_ then stays
    // invalid, and Started() is false.
    if (run.folder_mode || FileSizeOf(run.target_db) <= std::int64_t(kDeflateChunk)) return;
    std::error_code ignored;
    // Removes a stream left by an earlier run before a new one is written.
    std::filesystem::remove(stream_, ignored);
    // Source and stream are copied into the thread. ctx is held by reference, which the
    // destructor's wait keeps valid.
    result_ = std::async(std::launch::async, [&ctx, source = run.target_db, stream = stream_] {
        // hardware_concurrency may report 0, which is raised to one thread.
        return DeflateFile(source, stream, std::max(1u, std::thread::hardware_concurrency()),
                           [&ctx] { return StopRequested(ctx); });
    });
}

DeflateInAdvance::~DeflateInAdvance() {
    // Waits so the file is not removed while the threads still write it. Take does not delete it,
    // so it stays readable until this object goes.
    if (result_.valid()) result_.wait();
    std::error_code ignored;
    std::filesystem::remove(stream_, ignored);
}

void MakeZipArchive(ServiceContext& ctx, const RunState& run, const ZipLock& lock, bool post_delete,
                    DeflateInAdvance* prepared) {
    const std::string archive_name = ZipArchiveName(run.target_db);
    const std::string& password = lock.password;
    WriteLog(ctx.main_log, "ZIP: ZIP Active! Creating Zip archive...");
    // Without a password, entries are not encrypted and the setting is not checked.
    zip_uint16_t method = ZIP_EM_NONE;
    if (!password.empty()) {
        if (const std::string problem = ZipEncryptionProblem(lock.encryption); !problem.empty()) {
            // Thrown before the archive is opened, so a bad setting writes nothing.
            throw ZipError(problem);
        }
        // The dereference holds because an empty problem means the text named a method.
        method = LibraryMethod(*ZipEncryptionNamed(lock.encryption));
        WriteLog(ctx.main_log, "ZIP: Setting ZIP Password!");
        if (method == ZIP_EM_AES_256) WriteLog(ctx.main_log, "ZIP: AES-256 encryption.");
    }
    // Made before the archive, which calls it while it lives.
    StepProgress shown(ctx.progress, "Archive " + FileNamePart(archive_name), -1);
    std::unique_ptr<ZipArchive> archive = OpenArchive(ctx, archive_name);
    // Lives until the function returns, which is after Close has used it.
    const std::function<bool()> stopping = [&ctx] { return StopRequested(ctx); };
    archive->CancelWhen(&stopping);
    WriteLog(ctx.main_log, "ZIP is opened!!!!");
    if (run.folder_mode) {
        WriteLog(ctx.main_log,
                 "ZIP: Adding files " + run.current_database + "*.*" + " to archive...");
        const std::vector<std::string> files = FilesOfFolder(ctx, run.current_database);
        // An empty folder still gives an archive: one that holds the folder itself.
        if (files.empty()) archive->AddFolder(FolderNamePart(run.current_database));
        std::int64_t total = 0;
        for (const std::string& file : files) {
            archive->Add(file, password, method);
            // An unreadable size (negative) counts as 0 bytes of progress.
            total += std::max<std::int64_t>(0, FileSizeOf(file));
        }
        // Registered after the files are added. Progress is drawn only when the context has a
        // progress display.
        if (ctx.progress) archive->ShowProgress(&shown, total);
        archive->Close();
        shown.Finish(total);
    } else {
        // A large backup is deflated on every core first (perhaps while the restore ran);
        // libzip then only encrypts and writes the stream.
        std::optional<DeflateInAdvance> own;
        // Without a stream from the caller, one is started here. `own` ends with this block, after
        // Close has read the stream file.
        if (!prepared) prepared = &own.emplace(ctx, run);
        if (prepared->Started()) {
            // Take waits for the deflate threads and rethrows their error, which ends the step.
            archive->AddDeflated(prepared->Take(), FileNamePart(run.target_db),
                                 ModifiedUnixTime(run.target_db), password, method);
        } else {
            // Backups too small for chunks are compressed by libzip during Close.
            archive->Add(run.target_db, password, method);
        }
        WriteLog(ctx.main_log, post_delete ? "ZIP: Moving files to archive..."
                                           : "ZIP: Adding files to archive...");
        // The total is the original file size, which the libzip fraction is scaled against.
        const std::int64_t total = FileSizeOf(run.target_db);
        if (ctx.progress) archive->ShowProgress(&shown, total);
        archive->Close();
        shown.Finish(total);
    }
    // Close reported success. This extra check still demands the file exist under its final name.
    if (!std::filesystem::exists(archive_name)) {
        throw ZipError("the archive " + archive_name + " was not written");
    }
    WriteLog(ctx.main_log, "ZIP: Zip created successfully:" + archive_name);
}

void RemovePackedBackup(ServiceContext& ctx, const RunState& run) {
    std::error_code ec;
    // remove also returns false when the file is already gone, and that case is logged too.
    if (!std::filesystem::remove(run.target_db, ec)) {
        WriteLog(ctx.main_log, "ZIP: Could not delete file:" + run.target_db);
    }
}

}  // namespace va
