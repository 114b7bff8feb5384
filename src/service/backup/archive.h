// The archive step of a backup run: the entry's backup file, or every file of a folder
// entry, packed into TargetDB + "_.zip" with maximum compression, Zip64 where sizes need
// it, and traditional PKWARE encryption when a password is held. An existing archive of
// that name is updated (a file of the same name replaced). The archive is written to a
// temporary file and renamed when complete, so a failed step never leaves a half-written
// archive in its place.
#pragma once

#include <stdexcept>
#include <string>

#include "service/backup/run_state.h"
#include "service/service_context.h"

namespace va {

// Raised when the archive cannot be opened, filled or closed; it ends the run.
class ZipError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Packs the entry. With post_delete the backup file of a database entry is deleted once
// it is in the archive. Main thread. Throws ZipError.
void MakeZipArchive(ServiceContext& ctx, const RunState& run, const std::string& password,
                    bool post_delete);

}  // namespace va
