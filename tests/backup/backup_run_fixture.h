// The world of whole backup runs: a temporary installation with real Firebird, FTP and
// SMTP servers, a data and a backup folder the server's user may write, a reserve
// folder, zip and FTP on, and the real program (VelaArchive RUN) to run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/firebird_server.h"
#include "support/ftp_server.h"
#include "support/installation.h"
#include "support/smtp_server.h"

namespace va {

using test::ReadFile;
using test::RunCommand;

class BackupRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        smtp_ = test::SmtpServer::Start().release();
        ftp_ = test::FtpServer::Start().release();
    }
    static void TearDownTestSuite() {
        delete smtp_;
        delete ftp_;
    }

    void SetUp() override {
        data_ = firebird_.MakeWritableDir("data");
        backup_ = firebird_.MakeWritableDir("backup");
        // As a backup folder should be: only the server's user (and root) may enter it.
        std::filesystem::permissions(backup_, std::filesystem::perms(0750));
        reserve_ = home_ / "reserve";
        std::filesystem::create_directories(reserve_);
        for (const auto& entry : std::filesystem::directory_iterator(ftp_->Folder())) {
            std::filesystem::remove_all(entry.path());
        }
        Config& c = home_.Settings();
        c.WriteString("General", "ClientName", "Clinic");
        c.WriteInteger("General", "ArchiveCount", 2);
        c.WriteInteger("General", "FTPArchiveCount", 2);
        c.WriteString("Datas", "BackupPath", backup_.string());
        c.WriteString("Datas", "ReserveBackupPath", reserve_.string());
        c.WriteString("Datas", "NETPath", "DISABLED");
        c.WriteString("Datas", "NetMap", "DISABLED");
        c.WriteString("Firebird", "Server", firebird_.Host());
        c.WriteString("Firebird", "Username", "SYSDBA");
        c.WriteScrambled("Firebird", "Password", firebird_.Password());
        home_.UseMailServer(smtp_->Port(), smtp_->User(), smtp_->Password(), "admin@example.org");
        c.WriteBool("FTP", "FTPActive", true);
        c.WriteScrambled("FTP", "Host", "127.0.0.1");
        c.WriteInteger("FTP", "Port", ftp_->Port());
        c.WriteScrambled("FTP", "User", ftp_->User());
        c.WriteScrambled("FTP", "Pass", ftp_->Password());
        c.WriteBool("ZIP", "Active", true);
        c.WriteScrambled("ZIP", "Pass", "zip-Secret");
    }

    std::string CreateDatabase(const std::string& name) {
        auto path = data_ / name;
        firebird_.CreateDatabase(path, "create table t (id integer);\ninsert into t values (1);");
        return path.string();
    }

    int RunOnce(std::vector<std::string> env = {}) {
        env.push_back(home_.HomeVariable());
        test::RunResult r = RunCommand({VELAARCHIVE_PATH, "RUN"}, env, std::chrono::seconds(300));
        output_ = r.output;
        return r.exit_code;
    }

    std::vector<std::string> Names(const std::filesystem::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    bool MainLogHas(const std::string& message) {
        auto log = home_.LogMessages("varchive.log");
        return std::find(log.begin(), log.end(), message) != log.end();
    }

    static inline test::SmtpServer* smtp_ = nullptr;
    static inline test::FtpServer* ftp_ = nullptr;
    test::FirebirdServer& firebird_ = test::SharedFirebirdServer();
    test::Installation home_;
    std::filesystem::path data_, backup_, reserve_;
    std::string output_;
};

// A backup run of one database entry, ONE.FDB with one row.
class OneDatabaseRun : public BackupRun {
  protected:
    void SetUp() override {
        BackupRun::SetUp();
        database_ = CreateDatabase("ONE.FDB");
        home_.Settings().WriteString("Datas", "DataPath01", database_);
    }
    // Starts an FTP server over TLS, and the settings send there with AES-256 archives.
    std::unique_ptr<test::FtpServer> UseFtpOverTlsWithAesArchives() {
        auto tls = test::FtpServer::Start({.tls = true});
        Config& c = home_.Settings();
        c.WriteInteger("FTP", "Port", tls->Port());
        c.WriteBool("FTP", "TLS", true);
        c.WriteString("FTP", "CAFile", tls->Certificate().string());
        c.WriteString("ZIP", "Encryption", "AES256");
        return tls;
    }
    std::string database_;
};

}  // namespace va
