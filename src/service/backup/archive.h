// The archive step of a backup run: the entry's backup file, or every file of a folder
// entry, packed into TargetDB + "_.zip" with maximum compression, Zip64 where sizes need
// it, and, when a password is held, traditional PKWARE encryption or WinZip AES-256 (AE-2)
// as ZIP/Encryption says. An existing archive of
// that name is updated (a file of the same name replaced). The archive is written to a
// temporary file and renamed when complete, so a failed step never leaves a half-written
// archive in its place.
#pragma once

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "service/backup/parallel_deflate.h"
#include "service/backup/run_state.h"
#include "service/service_context.h"

namespace va {

// What the deflate stream of an archive's backup adds to the archive's name while the
// archive is made.
inline constexpr const char* kDeflateStreamSuffix = ".deflate";

// How the entries of a password-protected archive are encrypted (ZIP/Encryption).
enum class ZipEncryption { kPkware, kAes256 };

// The method the setting's text names, in any letter case ("PKWARE", "AES256"); nothing
// for any other text.
std::optional<ZipEncryption> ZipEncryptionNamed(std::string_view text);

// Whether this system's zip library can write the method.
bool ZipEncryptionWritable(ZipEncryption method);

// Why archives cannot be made with the setting's text: "" when they can.
std::string ZipEncryptionProblem(std::string_view text);

// Raised when the archive cannot be opened, filled or closed; it ends the run.
class ZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The deflate stream of an entry's backup, made on other threads while the run goes on
// (the test restore only reads the same finished file). MakeZipArchive takes it; the
// stream's file is removed when the object goes, after its threads have ended.
class DeflateInAdvance {
  public:
    // Starts when the backup is large enough to be deflated in chunks; otherwise holds
    // nothing and MakeZipArchive works as without it.
    DeflateInAdvance(ServiceContext& ctx, const RunState& run);
    ~DeflateInAdvance();
    DeflateInAdvance(const DeflateInAdvance&) = delete;
    DeflateInAdvance& operator=(const DeflateInAdvance&) = delete;

    bool Started() const { return result_.valid(); }
    // Waits for the stream; throws what its making threw.
    DeflatedFile Take() { return result_.get(); }

  private:
    std::string stream_;
    std::future<DeflatedFile> result_;
};

// What locks an archive: no encryption when the password is empty.
struct ZipLock {
    std::string password;
    std::string encryption = "PKWARE";  // the text of ZIP/Encryption
};

// Packs the entry. post_delete says that the backup file of a database entry is to be
// moved into the archive: RemovePackedBackup deletes it once the entry's copies are made.
// Main thread. Throws ZipError, also before anything is written when the lock names an
// encryption that cannot be written.
void MakeZipArchive(ServiceContext& ctx, const RunState& run, const ZipLock& lock, bool post_delete,
                    DeflateInAdvance* prepared = nullptr);

// Deletes the backup file that MakeZipArchive moved into the archive; a failure is logged.
void RemovePackedBackup(ServiceContext& ctx, const RunState& run);

}  // namespace va
