#include "service/backup/archive.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/path_names.h"

namespace va {

namespace {

// An open archive; discarded (nothing written) unless Close succeeds.
class ZipArchive {
  public:
    explicit ZipArchive(const std::string& path) : path_(path) {
        int error = 0;
        zip_ = zip_open(path.c_str(), ZIP_CREATE, &error);
        if (zip_ == nullptr) {
            zip_error_t e;
            zip_error_init_with_code(&e, error);
            std::string text = zip_error_strerror(&e);
            zip_error_fini(&e);
            throw ZipError("cannot open archive " + path + ": " + text);
        }
    }
    ~ZipArchive() {
        if (zip_) zip_discard(zip_);
    }
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // Adds (or replaces) the file under its bare name.
    void Add(const std::string& file, const std::string& password) {
        zip_source_t* source = zip_source_file(zip_, file.c_str(), 0, -1);
        if (source == nullptr) Fail("cannot read " + file);
        zip_int64_t index = zip_file_add(zip_, FileNamePart(file).c_str(), source,
                                         ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            Fail("cannot add " + file);
        }
        auto i = zip_uint64_t(index);
        if (zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, 9) != 0)
            Fail("cannot compress " + file);
        if (!password.empty() &&
            zip_file_set_encryption(zip_, i, ZIP_EM_TRAD_PKWARE, password.c_str()) != 0) {
            Fail("cannot encrypt " + file);
        }
    }

    // Writes the archive (through a temporary file that replaces the old archive).
    void Close() {
        if (zip_close(zip_) != 0) Fail("cannot write archive " + path_);
        zip_ = nullptr;
    }

  private:
    [[noreturn]] void Fail(const std::string& what) {
        throw ZipError(what + ": " + zip_error_strerror(zip_get_error(zip_)));
    }

    std::string path_;
    zip_t* zip_ = nullptr;
};

std::vector<std::string> FilesOfFolder(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    if (ec) throw ZipError("cannot list " + folder + ": " + ec.message());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

void MakeZipArchive(ServiceContext& ctx, const RunState& run, const std::string& password,
                    bool post_delete) {
    const std::string archive_name = ZipArchiveName(run.target_db);
    WriteLog(ctx.main_log, "ZIP: ZIP Active! Creating Zip archive...");
    if (!password.empty()) WriteLog(ctx.main_log, "ZIP: Setting ZIP Password!");
    ZipArchive archive(archive_name);
    WriteLog(ctx.main_log, "ZIP is opened!!!!");
    if (run.folder_mode) {
        WriteLog(ctx.main_log,
                 "ZIP: Adding files " + run.current_database + "*.*" + " to archive...");
        for (const std::string& file : FilesOfFolder(run.current_database)) {
            archive.Add(file, password);
        }
        archive.Close();
    } else {
        archive.Add(run.target_db, password);
        WriteLog(ctx.main_log, post_delete ? "ZIP: Moving files to archive..."
                                           : "ZIP: Adding files to archive...");
        archive.Close();
    }
    WriteLog(ctx.main_log, "ZIP: Zip created successfully:" + archive_name);
}

void RemovePackedBackup(ServiceContext& ctx, const RunState& run) {
    std::error_code ec;
    if (!std::filesystem::remove(run.target_db, ec)) {
        WriteLog(ctx.main_log, "ZIP: Could not delete file:" + run.target_db);
    }
}

}  // namespace va
