#include "support/ftp_server.h"

#include <signal.h>

#include <stdexcept>

#include "support/net_wait.h"

namespace va::test {

std::unique_ptr<FtpServer> FtpServer::Start(const FtpAccount& account) {
    std::unique_ptr<FtpServer> server(new FtpServer());
    server->user_ = account.user;
    server->password_ = account.password;
    server->port_ = FreeLoopbackPort();
    std::filesystem::create_directory(server->Folder());
    server->process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", VA_TEST_SUPPORT_DIR "/ftp_server.py",
                                 std::to_string(server->port_), server->Folder().string(),
                                 account.user, account.permissions},
        std::vector<std::string>{"FTP_TEST_PASSWORD=" + account.password,
                                 std::string("FTP_TEST_NO_REPLACE=") +
                                     (account.refuse_rename_onto_existing ? "1" : "0")},
        server->dir_ / "server.out");
    if (!WaitUntilListening(server->port_, *server->process_, std::chrono::seconds(20))) {
        throw std::runtime_error("FTP test server did not start: " +
                                 ReadFile(server->dir_ / "server.out"));
    }
    return server;
}

FtpServer::~FtpServer() {
    if (process_) {
        process_->Signal(SIGTERM);
        if (process_->Wait(std::chrono::seconds(5)) < 0) process_->Signal(SIGKILL);
    }
}

}  // namespace va::test
