// The settings the service holds in memory. They start as the key table's defaults; each
// read of the configuration file passes the held value as its default, so a missing or
// unreadable key keeps the held value.
#pragma once

#include <array>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/date_time.h"

namespace va {

class Config;

struct HeldSettings {
    // Every setting as the key table's default.
    HeldSettings();

    // General
    std::string client_name;
    std::string server_ip;
    int server_port = 0;
    bool on_terminate = false;
    bool invisible = false;  // read only by a backup run
    TimeOfDay time1;
    TimeOfDay time2;
    bool archive2 = false;
    int archive_count = 0;
    int ftp_archive_count = 0;
    int current_archive_number = 0;
    int del_days = 0;
    int del_logs = 0;
    int del_buffers = 0;
    std::string exclude_ips;
    bool send_to_vcp_office = false;
    // Datas
    std::array<std::string, 10> data_paths;
    std::string reserve_backup_path;
    std::string backup_path;
    std::string net_path;
    int db_count = 0;
    // Mailsender
    std::string mail_host;
    int mail_port = 0;
    std::string mail_username;
    std::string mail_password;
    std::string destination_mail;
    int connection_timeout_ms = 0;  // pause after a failed backup
    bool send_on_success = false;
    bool mail_active = true;
    std::string mail_tls;  // Mailsender/TLS: none, starttls or tls
    std::string mail_ca_file;
    // Firebird
    std::string firebird_username;
    std::string firebird_password;
    std::string firebird_server;
    // A Firebird service call that gets no answer this long has failed.
    std::chrono::seconds stall_limit{};
    // Updater
    std::string update_host;
    int update_port = 0;
    int update_passes = 0;
    bool auto_update = false;
    // ZIP, as the main timer last read them
    bool zip_active = false;
    std::string zip_password;
    int zip_password_generation = 1;  // ZIP/PassGeneration: which password zip_password is
    std::string zip_encryption;

    // Reads the keys named ("Section/Key"; "Datas/DataPath" for all ten entries) into
    // their fields, each with the held value as its default. One table in the source
    // says which field each key fills.
    void Read(const Config& config, std::initializer_list<std::string_view> keys);
};

// The held settings, shared by the service's two threads.
class SettingsStore {
  public:
    HeldSettings Get() const {
        std::lock_guard lock(mutex_);
        return held_;
    }
    // Runs change on the held settings under the lock; keep it short (reads of the
    // configuration file at most).
    template <typename Change>
    void Update(Change&& change) {
        std::lock_guard lock(mutex_);
        change(held_);
    }

  private:
    mutable std::mutex mutex_;
    HeldSettings held_;
};

}  // namespace va
