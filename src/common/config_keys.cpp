/*
 * Holds the one table of every configuration key and answers questions about it: lookups by name
 * in any letter case, the default a program takes for a missing key, the word a choice key stores,
 * and the known name nearest to a misspelt one. FindConfigKey and NearestConfigName both scan the
 * whole table in order, so its order decides which entry wins a tie. IgnoredDataPaths and
 * IgnoredDataPathText read a Config to report Datas entries that DbCount leaves out, and both read
 * the same DbCount. The table is constexpr, and every function here only reads it.
 */
#include "common/config_keys.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "common/config.h"
#include "platform/text.h"

namespace va {

namespace {

using enum ValueType;

// The bounds of a key that takes any number, for the entries with a default.
constexpr int kLeast = std::numeric_limits<int>::min();
// kLeast and kMost equal ConfigKey's own default bounds, so an entry that passes them states no
// range and the manual prints none for it. Entries pass them only to reach the fallback and
// choices fields that follow.
constexpr int kMost = std::numeric_limits<int>::max();
// These short names keep each table row compact; they are the KeyWriter values themselves.
constexpr KeyWriter kAdmin = KeyWriter::kAdministrator;
constexpr KeyWriter kState = KeyWriter::kState;

// Entries are grouped by section in the order the manual prints them. ConfigManualPage starts a
// new section heading each time the section changes, so an entry moved away from its section would
// make that section appear twice. The same key name appears in several sections (Host, Port,
// Password, TLS, CAFile), so a lookup always needs both names. Fields follow ConfigKey: section,
// key, type, writer and meaning, then min, max, fallback and choices where given.
constexpr ConfigKey kKeys[] = {
    {"General", "ClientName", kText, kAdmin,
     "The installation's name, in the subject of every mail and in STATUS."},
    {"General", "ServerIP", kText, kAdmin,
     "This server's outer address (IP or domain), named in the shutdown mail."},
    {"General", "ServerPort", kInteger, kAdmin,
     "The port named beside ServerIP in the shutdown mail.", 0, 65535},
    {"General", "OnTerminate", kBoolean, kAdmin,
     "Mail when the service is stopped, shut down or ends."},
    {"General", "Time1", kTime, kAdmin, "The time of day of the daily backup run."},
    {"General", "Time2", kTime, kAdmin, "The time of day of the second run, with Archive2 on."},
    {"General", "Archive2", kBoolean, kAdmin, "Make a second backup run each day, at Time2."},
    {"General", "ArchiveCount", kInteger, kAdmin,
     "How many generations of each entry are kept; the runs write generations 1 to ArchiveCount in "
     "turn.",
     1, 999999, "1"},
    {"General", "FTPArchiveCount", kInteger, kAdmin,
     "How many archives of each entry the FTP server keeps; 0: the local names, as many as "
     "ArchiveCount.",
     0, 999999},
    {"General", "CurrentArchiveNumber", kInteger, kState, "The generation the next run writes.", 1,
     999999, "1"},
    {"General", "LastBackupTime", kDateTime, kState,
     "The end of the last run that made a proven backup (local time); the no-backup alarms count "
     "from it."},
    {"General", "LastBackupTimeUtc", kText, kState, "LastBackupTime in seconds since 1970 (UTC)."},
    {"General", "LastRunTime", kDateTime, kState, "The end of the last backup run (local time)."},
    {"General", "LastRunTimeUtc", kText, kState, "LastRunTime in seconds since 1970 (UTC)."},
    {"General", "LastRunSeconds", kInteger, kState, "How long the last run took, in seconds.", 0,
     kMost},
    {"General", "LastRunResult", kText, kState, "The last run's result: ok or error."},
    {"General", "LastRunEntries", kText, kState, "The entries the last run processed."},
    {"General", "LastRunFresh", kText, kState, "The entries the last run made a fresh backup of."},
    {"General", "MetricsFile", kText, kAdmin,
     "The metrics file written after every run (a name without a folder lies in the installation "
     "folder); empty: none.",
     kLeast, kMost, "varchive.prom"},
    {"General", "DelDays", kInteger, kAdmin,
     "Before each backup, end the database's attachments older than this many days, except those "
     "from ExcludeIPs; 0: none.",
     0, kMost},
    {"General", "DelLogs", kInteger, kAdmin,
     "Before each backup, delete the rows of the log tables older than this many days; 0: none.", 0,
     kMost},
    {"General", "DelBuffers", kInteger, kAdmin,
     "Before each backup, delete the rows of the buffer tables older than this many days; 0: none.",
     0, kMost},
    {"General", "ExcludeIPs", kText, kAdmin, "The address whose attachments DelDays spares."},
    {"General", "SendToVcpOffice", kBoolean, kAdmin,
     "Error mails carry the run's whole log instead of a short text."},
    {"General", "Invisible", kBoolean, kAdmin,
     "The service's log window stays hidden while the service stops."},
    {"General", "PostDelete", kBoolean, kAdmin,
     "Keep only the archives: a backup file is removed once its archive and copies are made."},
    {"General", "StopVA", kBoolean, kState,
     "Set by the console's Stop button and cleared by its Start button; with "
     "Updater/UpdateInProgress a run ends the service."},
    {"General", "MissedNetCopies", kInteger, kState,
     "How often the reserve folder's share could not be connected.", 0, kMost},
    {"General", "Guardian", kBoolean, kAdmin,
     "The console keeps the Wardlock watchdog unit running."},
    {"General", "Fade", kBoolean, kAdmin, "The console's visual fade effect."},
    {"General", "Tab", kInteger, kState, "The console's page shown last (0 to 7).", 0, 7},
    {"General", "DebugLog", kBoolean, kAdmin,
     "Write the test restore's per-line trace to the logs."},
    {"Datas", "DataPath01", kText, kAdmin,
     "Entry 1: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath02", kText, kAdmin,
     "Entry 2: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath03", kText, kAdmin,
     "Entry 3: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath04", kText, kAdmin,
     "Entry 4: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath05", kText, kAdmin,
     "Entry 5: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath06", kText, kAdmin,
     "Entry 6: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath07", kText, kAdmin,
     "Entry 7: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath08", kText, kAdmin,
     "Entry 8: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath09", kText, kAdmin,
     "Entry 9: a database file (backed up through the Firebird server) or a folder (packed into an "
     "archive)."},
    {"Datas", "DataPath10", kText, kAdmin,
     "Entry 10: a database file (backed up through the Firebird server) or a folder (packed into "
     "an archive)."},
    {"Datas", "DbCount", kInteger, kAdmin,
     "How many of DataPath01 to DataPath10 are processed (at least the first).", 0, 10},
    {"Datas", "BackupPath", kText, kAdmin,
     "The folder of the backups and their archives; the Firebird server writes there."},
    {"Datas", "ReserveBackupPath", kText, kAdmin,
     "The reserve folder (a local folder or a share) each backup is copied to; empty or DISABLED: "
     "none."},
    {"Datas", "NETPath", kText, kAdmin,
     "The network folder (a share) each backup is copied to; empty or DISABLED: none."},
    {"Datas", "NetMap", kText, kAdmin,
     "The folder of the mapped copy (a mounted share); empty or DISABLED: none."},
    {"Mailsender", "Host", kText, kAdmin,
     "The mail relay (host name or address); empty: mail is not configured."},
    {"Mailsender", "Port", kInteger, kAdmin, "The relay's port (587 for starttls, 465 for tls).", 0,
     65535, "25"},
    {"Mailsender", "Username", kText, kAdmin, "The relay's login; empty: no login."},
    {"Mailsender", "Password", kScrambled, kAdmin, "The relay's password."},
    {"Mailsender", "DestinationMail", kText, kAdmin, "The address the reports and alarms go to."},
    {"Mailsender", "ConnectionTimeOut", kInteger, kAdmin,
     "Milliseconds to wait after a failed backup before the run goes on.", 0, kMost},
    {"Mailsender", "SendOnSuccess", kBoolean, kAdmin,
     "Mail a report after a run without error too."},
    {"Mailsender", "Active", kBoolean, kAdmin,
     "0 turns every mail off; each mail not sent is a line of the log.", kLeast, kMost, "1"},
    {"Mailsender", "From", kText, kAdmin, "The sender address of the mails.", kLeast, kMost,
     "varchive@localhost"},
    {"Mailsender", "TLS", kText, kAdmin,
     "How the login and the reports travel: none (in clear), starttls (STARTTLS required) or tls "
     "(TLS from the first byte).",
     kLeast, kMost, "none", "none|starttls|tls"},
    {"Mailsender", "CAFile", kText, kAdmin,
     "A PEM file the relay's certificate is checked against; empty: the system's store."},
    {"Firebird", "Username", kText, kAdmin,
     "The Firebird login of the backups, restores and NBackup.", kLeast, kMost, "SYSDBA"},
    {"Firebird", "Password", kScrambled, kAdmin, "The Firebird login's password."},
    {"Firebird", "Server", kText, kAdmin,
     "The Firebird server that holds the databases (host, or host/port); empty: localhost."},
    {"Firebird", "StallMinutes", kInteger, kAdmin,
     "A call the Firebird server does not answer for this many minutes fails.", 0, kMost, "10"},
    {"FTP", "FTPActive", kBoolean, kAdmin,
     "Upload each archive by FTP (archives need ZIP/Active)."},
    {"FTP", "Host", kScrambled, kAdmin, "The FTP server."},
    {"FTP", "Port", kInteger, kAdmin, "The FTP server's port.", 0, 65535, "21"},
    {"FTP", "User", kScrambled, kAdmin, "The FTP login."},
    {"FTP", "Pass", kScrambled, kAdmin, "The FTP login's password."},
    {"FTP", "Mode", kBoolean, kAdmin, "1: active mode; 0: passive mode (the mode for TLS)."},
    {"FTP", "FTPFolder", kScrambled, kAdmin,
     "A folder on the FTP server, kept for the console; the archives go to the login's own "
     "folder."},
    {"FTP", "TLS", kBoolean, kAdmin,
     "Explicit TLS (AUTH TLS) for the login and every transfer; never clear text instead."},
    {"FTP", "CAFile", kText, kAdmin,
     "A PEM file the FTP server's certificate is checked against; empty: the system's store."},
    {"ZIP", "Active", kBoolean, kAdmin, "Pack each backup into a zip archive."},
    {"ZIP", "Pass", kScrambled, kAdmin,
     "The archives' password; empty: archives without encryption."},
    {"ZIP", "PassGeneration", kInteger, kState,
     "Counts the changes of ZIP/Pass; the generation records note it with each archive.", 1, kMost,
     "1"},
    {"ZIP", "ArchiveCopies", kBoolean, kAdmin,
     "The reserve, network and mapped copies are of the archive instead of the backup file."},
    {"ZIP", "Encryption", kText, kAdmin,
     "The archives' encryption: PKWARE (traditional) or AES256 (WinZip AES-256).", kLeast, kMost,
     "PKWARE", "PKWARE|AES256"},
    {"Verify", "MBPerSecond", kInteger, kAdmin,
     "How fast VERIFY reads the kept copies, in MB (2^20 bytes) a second; 0: as fast as it can.", 0,
     kMost, "50"},
    {"Verify", "LastTime", kDateTime, kState, "The end of the last VERIFY (local time)."},
    {"Verify", "LastTimeUtc", kText, kState, "LastTime in seconds since 1970 (UTC)."},
    {"Verify", "LastResult", kText, kState,
     "The last VERIFY's result: ok, warning, critical, stopped or error."},
    {"Verify", "Findings", kText, kState,
     "Per entry, what the last VERIFY that read all its generations found: "
     "ENTRY:SECONDS:BAD:LOST:GENERATIONS, a comma between entries (SECONDS: its end since "
     "1970, UTC; GENERATIONS: the bad ones as NUMBER.BAD.LOST, a slash between); a backup run "
     "that makes a generation anew takes that generation's part away."},
    {"Updater", "AutoUpdate", kBoolean, kAdmin,
     "Ask the central server for update commands (the update agent)."},
    {"Updater", "Passes", kInteger, kAdmin,
     "Main-timer ticks between two asks of the central server.", 0, kMost},
    {"Updater", "Host", kText, kAdmin, "The central server (host, or host:port)."},
    {"Updater", "PublicKey", kText, kAdmin,
     "The maker's Ed25519 public key (PEM or base64); when set, every reply and download must "
     "carry the maker's signature."},
    {"Updater", "Scheme", kText, kAdmin,
     "http, or https (the server's certificate checked against the system's store or CAFile).",
     kLeast, kMost, "http"},
    {"Updater", "CAFile", kText, kAdmin,
     "A PEM file the central server's certificate is checked against; empty: the system's store."},
    {"Updater", "Port", kInteger, kAdmin,
     "Kept for the console; the service takes the port from Host.", 0, 65535},
    {"Updater", "TimeOut", kInteger, kAdmin,
     "Kept for the console; the service's calls have deadlines of their own.", 0, kMost},
    {"Updater", "UpdateInProgress", kBoolean, kState,
     "Set by the console's Update! button; with General/StopVA a run ends the service."},
    {"VNetCopy", "Username", kScrambled, kAdmin,
     "The login of the reserve and network folders' shares."},
    {"VNetCopy", "Password", kScrambled, kAdmin, "That login's password."},
    {"VNetCopy", "errorcode", kInteger, kState,
     "The result of the last share connection (0: connected)."},
    {"NBACKUP", "NBActive", kInteger, kAdmin,
     "1: make the nbackup levels of the first entry on their schedule.", 0, 1},
    {"NBACKUP", "RunTime", kTime, kAdmin,
     "The time of day of the daily level (the monthly one on the 1st, the weekly one on "
     "Wednesdays).",
     kLeast, kMost, "1:00:00"},
    {"NBACKUP", "NBPath", kText, kAdmin, "The folder of the nbackup files.", kLeast, kMost,
     "E:\\NB"},
    {"NBACKUP", "HStart", kTime, kAdmin, "The first hourly level of the day is due at this time.",
     kLeast, kMost, "7:00:00"},
    {"NBACKUP", "HEnd", kTime, kAdmin, "No hourly level after this time.", kLeast, kMost,
     "19:00:00"},
    {"NBACKUP", "HInterval", kInteger, kAdmin, "Minutes between two hourly levels.", 0, 1440,
     "120"},
    {"NBACKUP", "MCount", kInteger, kState, "The number of the last monthly file (level 0).", 0,
     kMost},
    {"NBACKUP", "WCount", kInteger, kState, "The number of the last weekly file (level 1).", 0,
     kMost},
    {"NBACKUP", "DCount", kInteger, kState, "The number of the last daily file (level 2).", 0,
     kMost},
    {"NBACKUP", "HCount", kInteger, kState, "The number of the last hourly file (level 3).", 0,
     kMost},
};

}  // namespace

// Pads single digits with one zero, so 1 gives "DataPath01" and 10 gives "DataPath10", matching
// the table. The lookup ignores letter case but not the zero.
std::string DataPathKey(int i) {
    return std::string(i < 10 ? "DataPath0" : "DataPath") + std::to_string(i);
}

// The span views the static table, so the entries and string_views reached through it stay valid
// for the whole program.
std::span<const ConfigKey> AllConfigKeys() { return kKeys; }

namespace {

// The Datas section holds DataPath01 to DataPath10, and DbCount's table range of 0 to 10 matches
// this bound.
constexpr int kMaxDataPaths = 10;

// Read through Config::Integer, which handles a missing or malformed value in its own way.
// IgnoredDataPathText prints this same number.
int DbCountOf(const Config& config) { return config.Integer("Datas", "DbCount"); }

}  // namespace

// Example: DbCount 3 with DataPath02 and DataPath05 set gives processed 3 and the result {5}.
// DbCount 0 or less gives processed 1, so entries 2 to 10 are checked. DbCount 12 is cut to 10, so
// the loop is empty and nothing is ignored. An entry whose text is empty is never reported.
std::vector<int> IgnoredDataPaths(const Config& config) {
    // The run goes through entry 1 even when DbCount is 0 or less.
    const int processed = std::max(std::min(DbCountOf(config), kMaxDataPaths), 1);
    std::vector<int> ignored;
    for (int i = processed + 1; i <= kMaxDataPaths; ++i) {
        if (!config.Text("Datas", DataPathKey(i)).empty()) ignored.push_back(i);
    }
    return ignored;
}

// The text quotes DbCount as read, not clamped. With DbCount 0 and DataPath02 set it reads
// "Datas/DataPath02 is set but Datas/DbCount is 0: it is ignored".
std::string IgnoredDataPathText(const Config& config, int entry) {
    return "Datas/" + DataPathKey(entry) + " is set but Datas/DbCount is " +
           std::to_string(DbCountOf(config)) + ": it is ignored";
}

// Example: for Mailsender/TLS, with choices "none|starttls|tls", the text "StartTLS" is compared
// with "none", then with "starttls", which matches. The word comes back as the table spells it.
std::optional<std::string> ChosenWord(const ConfigKey& key, std::string_view text) {
    // A key without choices takes any text unchanged, an empty one included.
    if (key.choices.empty()) return std::string(text);
    std::string_view rest = key.choices;
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        const std::string_view word = rest.substr(0, bar);
        if (EqualsIgnoreCase(word, text)) return std::string(word);
        // With no bar left, the word just tried was the last one, so rest becomes empty and the
        // loop ends; otherwise rest moves past the bar.
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    return std::nullopt;
}

// A fallback wins over the type's default, so ArchiveCount yields "1" and NBACKUP/RunTime yields
// "1:00:00". Without a fallback, a time yields "0:00:00", a number or switch yields "0", and text,
// scrambled text and date-time keys yield "".
std::string DefaultValue(const ConfigKey& key) {
    if (!key.fallback.empty()) return std::string(key.fallback);
    if (key.type == ValueType::kTime) return "0:00:00";
    return key.type == ValueType::kInteger || key.type == ValueType::kBoolean ? "0" : "";
}

// FindConfigKey matches in any letter case, so "datas" and "dbcount" resolve to the same entry as
// "Datas" and "DbCount".
std::string DefaultValue(std::string_view section, std::string_view key) {
    const ConfigKey* known = FindConfigKey(section, key);
    // An unknown name throws instead of returning a default, so a caller never quietly gets "" for
    // a mistyped name.
    if (!known) {
        throw std::logic_error(std::string(section) + "/" + std::string(key) +
                               " is not in the key table");
    }
    return DefaultValue(*known);
}

namespace {

// The edits that turn one name into the other, without regard to letter case.
std::size_t Distance(std::string_view a, std::string_view b) {
    // One row of the edit-distance table: after pass i, row[j] holds the distance between the
    // first i characters of a and the first j of b. It starts as 0 to b.size(), the cost of
    // inserting j characters into an empty prefix.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal carries the previous row's value at j-1, the cost of a match or substitution,
        // before the loop overwrites it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same =
                std::tolower((unsigned char)a[i - 1]) == std::tolower((unsigned char)b[j - 1]);
            // Takes the least of three costs: deletion (above plus one), insertion (left plus
            // one), or substitution (diagonal plus one, unless the letters match without regard to
            // case). Example: "Datas" and "data" end at 1, one deletion.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// Works in two passes: first the nearest section, then the nearest key within that section only.
// The strict "<" keeps the first entry met on a tie, so table order decides. A name that matches
// exactly in any case has distance 0 and wins.
std::string NearestConfigName(std::string_view section, std::string_view key) {
    const ConfigKey* best_section = nullptr;
    // A section name at most 2 edits away counts as a typo.
    std::size_t section_distance = 3;  // more edits than this are not a typo
    for (const ConfigKey& entry : kKeys) {
        const std::size_t d = Distance(entry.section, section);
        if (d < section_distance) {
            section_distance = d;
            best_section = &entry;
        }
    }
    if (!best_section) return "";
    const ConfigKey* best_key = nullptr;
    // A key name at most 3 edits away counts as a typo; a key farther than that leaves only the
    // section. Example: "Mailsender" with "Pasword" gives "Mailsender/Password" at distance 1,
    // while "Mailsender" with "Xyzzy" gives "Mailsender".
    std::size_t key_distance = 4;
    for (const ConfigKey& entry : kKeys) {
        // The comparison ignores case as a safeguard; every entry of a section in the table is
        // spelt the same way as best_section.
        if (!EqualsIgnoreCase(entry.section, best_section->section)) continue;
        const std::size_t d = Distance(entry.key, key);
        if (d < key_distance) {
            key_distance = d;
            best_key = &entry;
        }
    }
    // Both results are spelt as the table spells them, not as the caller typed them.
    if (!best_key) return std::string(best_section->section);
    return std::string(best_key->section) + "/" + std::string(best_key->key);
}

// A linear scan that returns the first entry in table order matching both names in any letter
// case.
const ConfigKey* FindConfigKey(std::string_view section, std::string_view key) {
    for (const ConfigKey& entry : kKeys) {
        if (EqualsIgnoreCase(entry.section, section) && EqualsIgnoreCase(entry.key, key))
            return &entry;
    }
    return nullptr;
}

}  // namespace va
