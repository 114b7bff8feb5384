/*
 * Implements the test installation: the constructor creates the empty main log, UseMailServer
 * writes the mail settings through Config, Register appends entries to registry.ini, and
 * LogMessages reads a log back as bare messages.
 */
#include "support/installation.h"

#include <sstream>

#include "common/encrypt_pass.h"

namespace va::test {

// config_ is built from dir_, which works because dir_ is declared first and so exists already.
Installation::Installation() : config_(dir_ / "vconfig.ini") {
    WriteFile(dir_ / "varchive.log", "");
}

void Installation::UseMailServer(int port, const std::string& user, const std::string& password,
                                 const std::string& destination) {
    config_.WriteString("Mailsender", "Host", "127.0.0.1");
    config_.WriteInteger("Mailsender", "Port", port);
    config_.WriteString("Mailsender", "Username", user);
    config_.WriteScrambled("Mailsender", "Password", password);
    config_.WriteString("Mailsender", "DestinationMail", destination);
}

// For "T> done" it gives "done"; a line without "> " is returned whole.
std::string MessageOf(const std::string& line) {
    std::size_t at = line.find("> ");
    return at == std::string::npos ? line : line.substr(at + 2);
}

std::vector<std::string> Installation::LogMessages(const std::string& file) const {
    std::istringstream in(ReadFile(dir_ / file));
    std::vector<std::string> messages;
    std::string line;
    while (std::getline(in, line)) {
        // Drops the carriage return of CRLF lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        messages.push_back(MessageOf(line));
    }
    return messages;
}

void Installation::Register(const std::string& key, const std::string& data_path,
                            const std::string& user, const std::string& password) {
    // Appends, so each call adds its section after earlier ones; lines end in CRLF, and an empty
    // user or password leaves its line out.
    std::string entry = ReadFile(*this / "registry.ini");
    entry += "[HKEY_LOCAL_MACHINE\\Software\\Velacorp\\" + key + "\\Path]\r\n";
    entry += "DataPath=" + data_path + "\r\n";
    if (!user.empty()) entry += "User=" + EncryptPass(user, kScramble) + "\r\n";
    if (!password.empty()) entry += "Pass=" + EncryptPass(password, kScramble) + "\r\n";
    WriteFile(*this / "registry.ini", entry);
}

}  // namespace va::test
