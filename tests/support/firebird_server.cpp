/*
 * Runs a private Firebird 3 server for tests from a temporary folder. Start links the read-only
 * package files, and copies the system security database and gives it to the server's user. It
 * then writes a config with a free loopback port, sets a random SYSDBA password offline through
 * isql, and launches the server. When the tests run as root, every server-side command is wrapped
 * in setpriv to run as the firebird user. SQL is run through isql with credentials passed in the
 * environment. SharedFirebirdServer starts one such server on first use.
 */
#include "support/firebird_server.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

#include "support/net_wait.h"

namespace va::test {

namespace {

constexpr const char* kPackageRoot = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
constexpr const char* kSystemSecurityDb = "/var/lib/firebird/3.0/system/security3.fdb";
constexpr const char* kServerProgram = "/usr/sbin/firebird";
constexpr const char* kIsql = "isql-fb";

// The user the server runs as: "firebird" when the tests run as root, else ourselves.
struct ServerUser {
    bool switch_user = false;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
};

// Looks the user up on each call. Running as root without a firebird account throws.
ServerUser TheServerUser() {
    ServerUser user;
    if (::geteuid() != 0) return user;
    passwd* pw = ::getpwnam("firebird");
    if (pw == nullptr) {
        throw std::runtime_error(
            "Firebird test server: user 'firebird' missing; is firebird3.0-server installed?");
    }
    user.switch_user = true;
    user.uid = pw->pw_uid;
    user.gid = pw->pw_gid;
    return user;
}

std::vector<std::string> AsServerUser(std::vector<std::string> argv) {
    if (!TheServerUser().switch_user) return argv;
    std::vector<std::string> wrapped = {"setpriv", "--reuid=firebird", "--regid=firebird",
                                        "--init-groups"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Wraps text in single quotes and doubles any inner quote: O'Brien becomes 'O''Brien'.
std::string QuoteSql(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace

std::unique_ptr<FirebirdServer> FirebirdServer::Start() {
    namespace fs = std::filesystem;
    std::unique_ptr<FirebirdServer> server(new FirebirdServer());
    const fs::path root = server->root_.Path();
    if (!fs::exists(kServerProgram) || !fs::exists(kSystemSecurityDb)) {
        throw std::runtime_error(
            "Firebird test server: firebird3.0-server is not installed (run scripts/setup)");
    }
    // Read-only package parts are shared by symlink. The lock folder and security database are
    // private because the server writes them.
    for (const char* item : {"plugins", "intl", "lib", "firebird.msg", "plugins.conf"}) {
        fs::create_symlink(fs::path(kPackageRoot) / item, root / item);
    }
    fs::create_directory(root / "lock");
    fs::copy_file(kSystemSecurityDb, root / "security3.fdb");
    server->port_ = FreeLoopbackPort();
    WriteFile(root / "firebird.conf", "RemoteServicePort = " + std::to_string(server->port_) +
                                          "\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = " +
                                          (root / "security3.fdb").string() +
                                          "\nServerMode = Super\n");
    server->GiveToServer(root / "lock");
    server->GiveToServer(root / "security3.fdb");

    std::random_device random;
    // A new password per server: "Vt" followed by up to nine digits.
    server->password_ = "Vt" + std::to_string(random() % 1000000000);
    const std::vector<std::string> env = {"FIREBIRD=" + root.string(),
                                          "FIREBIRD_LOCK=" + (root / "lock").string()};

    // The SYSDBA password is set in the security database while the server is down.
    fs::path script = root / "password.sql";
    WriteFile(script, "create or alter user SYSDBA password " + QuoteSql(server->password_) +
                          " using plugin Srp;\ncommit;\n");
    // The script must be readable by the firebird user when isql runs through setpriv.
    fs::permissions(script, fs::perms(0644));
    RunResult set = RunCommand(AsServerUser({kIsql, "-q", "-bail", "-user", "SYSDBA", "-i",
                                             script.string(), (root / "security3.fdb").string()}),
                               env);
    // Removed before the exit code is checked, so the password file never stays behind.
    fs::remove(script);
    if (set.exit_code != 0) {
        throw std::runtime_error("Firebird test server: cannot set the SYSDBA password: " +
                                 set.output);
    }

    server->Restart();
    return server;
}

void FirebirdServer::Restart() {
    const std::filesystem::path root = root_.Path();
    // The message file named outright: without it the server's backup tool cannot
    // format its lines, and its verbose restores then end early.
    const std::vector<std::string> env = {"FIREBIRD=" + root.string(),
                                          "FIREBIRD_LOCK=" + (root / "lock").string(),
                                          std::string("FIREBIRD_MSG=") + kPackageRoot};
    // WaitUntilListening gets the process as well as the port, and waits up to 20 s. On failure
    // the server's own output goes into the exception.
    process_ =
        std::make_unique<ChildProcess>(AsServerUser({kServerProgram}), env, root / "server.out");
    if (!WaitUntilListening(port_, *process_, std::chrono::seconds(20))) {
        throw std::runtime_error("Firebird test server did not start on port " +
                                 std::to_string(port_) + ": " + ReadFile(root / "server.out"));
    }
}

// Asks for a clean stop, escalates to SIGKILL after 20 s, then drops the process. Running then
// reports false and Restart can start it again.
void FirebirdServer::Shutdown() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    if (process_->Wait(std::chrono::seconds(20)) < 0) process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(5));
    process_.reset();
}

void FirebirdServer::Kill() {
    if (!process_) return;
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(5));
    process_.reset();
}

bool FirebirdServer::Running() const { return process_ && process_->Running(); }

// SIGSTOP freezes the server without closing its port; Resume continues it with SIGCONT.
void FirebirdServer::Pause() const {
    if (process_) process_->Signal(SIGSTOP);
}

void FirebirdServer::Resume() const {
    if (process_) process_->Signal(SIGCONT);
}

FirebirdServer::~FirebirdServer() {
    if (process_) {
        // SIGCONT first, so a paused server can act on SIGTERM. Anything still alive after 3 s is
        // killed, and the ChildProcess destructor reaps it.
        process_->Signal(SIGCONT);
        process_->Signal(SIGTERM);
        // A test server is thrown away with its folder: no need to wait for a slow stop.
        if (process_->Wait(std::chrono::seconds(3)) < 0) process_->Signal(SIGKILL);
    }
}

std::string FirebirdServer::Dsn(const std::filesystem::path& database) const {
    return Host() + ":" + database.string();
}

std::filesystem::path FirebirdServer::MakeWritableDir(const std::string& name) const {
    std::filesystem::path dir = root_ / "data" / name;
    // Taken names get a suffix: "db", then "db-2", "db-3".
    for (int n = 2; std::filesystem::exists(dir); ++n) {
        dir = root_ / "data" / (name + "-" + std::to_string(n));
    }
    std::filesystem::create_directories(dir);
    // 0755 lets the server's user reach the subfolders it owns.
    std::filesystem::permissions(root_ / "data", std::filesystem::perms(0755));
    GiveToServer(dir);
    return dir;
}

void FirebirdServer::GiveToServer(const std::filesystem::path& path) const {
    ServerUser user = TheServerUser();
    if (user.switch_user && ::chown(path.c_str(), user.uid, user.gid) != 0) {
        throw std::runtime_error("cannot give " + path.string() + " to the server's user");
    }
}

void FirebirdServer::RunIsql(std::string_view script) const {
    TempDir dir;
    std::filesystem::path file = dir / "script.sql";
    WriteFile(file, std::string(script));
    // The password travels in the environment, never on a command line.
    RunResult result = RunCommand({kIsql, "-q", "-bail", "-i", file.string()},
                                  {"ISC_USER=SYSDBA", "ISC_PASSWORD=" + password_});
    if (result.exit_code != 0) {
        throw std::runtime_error("isql failed (" + std::to_string(result.exit_code) +
                                 "): " + result.output);
    }
}

void FirebirdServer::CreateDatabase(const std::filesystem::path& database, std::string_view script,
                                    int page_size) const {
    // One isql run creates the database with the given page size and UTF8, applies the script and
    // commits.
    RunIsql("create database " + QuoteSql(Dsn(database)) + " page_size " +
            std::to_string(page_size) + " default character set UTF8;\n" + std::string(script) +
            "\ncommit;\n");
}

void FirebirdServer::RunSql(const std::filesystem::path& database, std::string_view script) const {
    RunIsql("connect " + QuoteSql(Dsn(database)) + ";\n" + std::string(script) + "\ncommit;\n");
}

FirebirdServer& SharedFirebirdServer() {
    // Started once, on the first call. If Start throws, the static stays uninitialised and the
    // next call tries again.
    static std::unique_ptr<FirebirdServer> server = FirebirdServer::Start();
    return *server;
}

}  // namespace va::test
