// VelaArchive CHECK [--mail]: tries the installation's settings without making a backup and
// says, one line per item, whether each holds: the Firebird server and every database, the
// backup folder (proven by the server itself making a file there), the free space, the
// reserve and network folders, the FTP account, the mail server, the NBackup folder and
// tool, and the update agent's central server. It changes no setting and leaves no file behind.
#pragma once

#include <ostream>

#include "common/config.h"
#include "platform/paths.h"

namespace va {

// Prints "OK    area: ..." or "FAIL  area: ..." per item and a last line; 0 when every
// item holds, 1 otherwise. With send_mail, a test mail goes to Mailsender/DestinationMail.
int RunCheck(const Paths& paths, const Config& config, bool send_mail, std::ostream& out,
             bool json = false);

}  // namespace va
