// A private Firebird 3 server for tests: its own root folder, configuration, security
// database (with a known SYSDBA password) and lock folder, listening on a free
// loopback port. It never touches a system server. Started by Start(), stopped when
// the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace va::test {

class FirebirdServer {
  public:
    // Starts the server. Throws std::runtime_error saying why when it cannot start.
    static std::unique_ptr<FirebirdServer> Start();
    ~FirebirdServer();

    int Port() const { return port_; }
    // The server as the client library names it: "127.0.0.1/PORT".
    std::string Host() const { return "127.0.0.1/" + std::to_string(port_); }
    // "127.0.0.1/PORT:" + path.
    std::string Dsn(const std::filesystem::path& database) const;
    const std::string& Password() const { return password_; }
    // The server's root folder; a client given FIREBIRD=Root() finds this server's port
    // for "localhost" in its firebird.conf.
    const std::filesystem::path& Root() const { return root_.Path(); }

    // Stops the server process, and starts it again, with the same folder, port, password
    // and databases, as a service manager does.
    void Shutdown();
    void Restart();
    // Ends the server at once (SIGKILL), as a power cut or the kernel does.
    void Kill();
    bool Running() const;

    // Freezes the server (SIGSTOP): it still accepts connections and never answers, as a
    // hung server does. Resume() lets it go on.
    void Pause() const;
    void Resume() const;

    // A new empty folder that the server's user may write to (name, or name-2, ...).
    std::filesystem::path MakeWritableDir(const std::string& name) const;
    // Gives an existing folder to the server's user.
    void GiveToServer(const std::filesystem::path& path) const;

    // Creates a database (UTF8, page size 4096 unless told) and runs the SQL script in it,
    // then commits. Throws std::runtime_error with the tool's output on any error.
    void CreateDatabase(const std::filesystem::path& database, std::string_view script,
                        int page_size = 4096) const;
    // Runs a SQL script in an existing database and commits.
    void RunSql(const std::filesystem::path& database, std::string_view script) const;

  private:
    FirebirdServer() = default;
    void RunIsql(std::string_view script) const;

    TempDir root_;
    int port_ = 0;
    std::string password_;
    std::unique_ptr<ChildProcess> process_;
};

// One server shared by all tests of a test program, started at first use.
FirebirdServer& SharedFirebirdServer();

}  // namespace va::test
