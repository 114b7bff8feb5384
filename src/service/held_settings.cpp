/*
 * Fills HeldSettings from the configuration through one table that maps each section and key to a
 * pointer to the member it fills. The constructor gives each tabled member its default from
 * DefaultValue, and Read reads each named key into its member, with the member's current value as
 * the fallback. std::visit on the member pointer's type picks the matching Config reader, or
 * parser for defaults. Datas/DataPath, which fills all ten data_paths, and Firebird/StallMinutes,
 * stored as a duration, are handled outside the table.
 */
#include "service/held_settings.h"

#include <stdexcept>
#include <variant>

#include "common/config.h"
#include "common/config_keys.h"

namespace va {

namespace {

using Field = std::variant<std::string HeldSettings::*, int HeldSettings::*, bool HeldSettings::*,
                           TimeOfDay HeldSettings::*>;

// One table row: the field is a member pointer of one of four types, and scrambled makes a string
// go through ReadScrambled.
struct HeldKey {
    std::string_view section;
    std::string_view key;
    Field field;
    bool scrambled = false;
};

// Which field each key of the file fills.
const HeldKey kHeldKeys[] = {
    {"General", "ClientName", &HeldSettings::client_name},
    {"General", "ServerIP", &HeldSettings::server_ip},
    {"General", "ServerPort", &HeldSettings::server_port},
    {"General", "OnTerminate", &HeldSettings::on_terminate},
    {"General", "Invisible", &HeldSettings::invisible},
    {"General", "Time1", &HeldSettings::time1},
    {"General", "Time2", &HeldSettings::time2},
    {"General", "Archive2", &HeldSettings::archive2},
    {"General", "ArchiveCount", &HeldSettings::archive_count},
    {"General", "FTPArchiveCount", &HeldSettings::ftp_archive_count},
    {"General", "CurrentArchiveNumber", &HeldSettings::current_archive_number},
    {"General", "DelDays", &HeldSettings::del_days},
    {"General", "DelLogs", &HeldSettings::del_logs},
    {"General", "DelBuffers", &HeldSettings::del_buffers},
    {"General", "ExcludeIPs", &HeldSettings::exclude_ips},
    {"General", "SendToVcpOffice", &HeldSettings::send_to_vcp_office},
    {"Datas", "ReserveBackupPath", &HeldSettings::reserve_backup_path},
    {"Datas", "BackupPath", &HeldSettings::backup_path},
    {"Datas", "NETPath", &HeldSettings::net_path},
    {"Datas", "DbCount", &HeldSettings::db_count},
    {"Mailsender", "Host", &HeldSettings::mail_host},
    {"Mailsender", "Port", &HeldSettings::mail_port},
    {"Mailsender", "Username", &HeldSettings::mail_username},
    {"Mailsender", "Password", &HeldSettings::mail_password, true},
    {"Mailsender", "DestinationMail", &HeldSettings::destination_mail},
    {"Mailsender", "ConnectionTimeOut", &HeldSettings::connection_timeout_ms},
    {"Mailsender", "SendOnSuccess", &HeldSettings::send_on_success},
    {"Mailsender", "Active", &HeldSettings::mail_active},
    {"Mailsender", "TLS", &HeldSettings::mail_tls},
    {"Mailsender", "CAFile", &HeldSettings::mail_ca_file},
    {"Firebird", "Username", &HeldSettings::firebird_username},
    {"Firebird", "Password", &HeldSettings::firebird_password, true},
    {"Firebird", "Server", &HeldSettings::firebird_server},
    {"Updater", "Host", &HeldSettings::update_host},
    {"Updater", "Port", &HeldSettings::update_port},
    {"Updater", "Passes", &HeldSettings::update_passes},
    {"Updater", "AutoUpdate", &HeldSettings::auto_update},
    {"ZIP", "Active", &HeldSettings::zip_active},
    {"ZIP", "Pass", &HeldSettings::zip_password, true},
    {"ZIP", "PassGeneration", &HeldSettings::zip_password_generation},
    {"ZIP", "Encryption", &HeldSettings::zip_encryption},
};

// Reads one key into its field, with the held value as the default.
void ReadKey(const Config& c, const HeldKey& k, HeldSettings& h) {
    // The lambda is instantiated per member type and if constexpr picks that type's reader;
    // passing the current value as the default leaves the field unchanged when the key is missing.
    std::visit(
        [&](auto member) {
            auto& value = h.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
                value = k.scrambled ? c.ReadScrambled(k.section, k.key, value)
                                    : c.ReadString(k.section, k.key, value);
            } else if constexpr (std::is_same_v<T, int>) {
                value = c.ReadInteger(k.section, k.key, value);
            } else if constexpr (std::is_same_v<T, bool>) {
                value = c.ReadBool(k.section, k.key, value);
            } else {
                value = c.ReadTime(k.section, k.key, value);
            }
        },
        k.field);
}

// Gives the field the table's default for its key.
void SetDefault(const HeldKey& k, HeldSettings& h) {
    // Defaults come as text and are parsed per type; text that does not parse gives 0, false or a
    // default TimeOfDay.
    const std::string text = DefaultValue(k.section, k.key);
    std::visit(
        [&](auto member) {
            auto& value = h.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
                value = text;
            } else if constexpr (std::is_same_v<T, int>) {
                value = ParseConfigInteger(text).value_or(0);
            } else if constexpr (std::is_same_v<T, bool>) {
                // Any nonzero integer is true: "2" gives true, "0" or non-numeric text false.
                value = ParseConfigInteger(text).value_or(0) != 0;
            } else {
                value = ParseTimeOfDay(text).value_or(TimeOfDay());
            }
        },
        k.field);
}

void ReadStallLimit(const Config& c, HeldSettings& h) {
    // Minutes in the file, seconds in the field: a held 600 s is offered as a default of 10
    // minutes.
    const int minutes = c.ReadInteger("Firebird", "StallMinutes", int(h.stall_limit.count() / 60));
    // Zero or a negative number keeps the held limit rather than setting no limit.
    if (minutes > 0) h.stall_limit = std::chrono::minutes(minutes);
}

}  // namespace

// Only tabled fields get table defaults; data_paths stays empty until read, and stall_limit falls
// back to 10 minutes if its default text is not an integer.
HeldSettings::HeldSettings() {
    for (const HeldKey& k : kHeldKeys) SetDefault(k, *this);
    stall_limit = std::chrono::minutes(
        ParseConfigInteger(DefaultValue("Firebird", "StallMinutes")).value_or(10));
}

void HeldSettings::Read(const Config& config, std::initializer_list<std::string_view> keys) {
    for (std::string_view name : keys) {
        // A name without '/' gives npos; section becomes the whole name and key, from npos+1
        // wrapping to 0, also the whole name, which matches no row and throws below.
        const std::size_t slash = name.find('/');
        const std::string_view section = name.substr(0, slash);
        const std::string_view key = name.substr(slash + 1);
        if (section == "Datas" && key == "DataPath") {
            // Entries 0 to 9 are read from DataPathKey(1) to DataPathKey(10).
            for (std::size_t i = 0; i < data_paths.size(); ++i) {
                data_paths[i] = config.ReadString("Datas", DataPathKey(int(i) + 1), data_paths[i]);
            }
            continue;
        }
        if (section == "Firebird" && key == "StallMinutes") {
            ReadStallLimit(config, *this);
            continue;
        }
        bool found = false;
        // Every row is scanned, not just up to the first match, so each row with this section and
        // key is read.
        for (const HeldKey& k : kHeldKeys) {
            if (k.section == section && k.key == key) {
                ReadKey(config, k, *this);
                found = true;
            }
        }
        // Keys named before the unknown one keep their newly read values.
        if (!found) throw std::logic_error(std::string(name) + " is not a held setting");
    }
}

}  // namespace va
