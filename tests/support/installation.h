// A temporary installation folder for one test: the main log, the configuration file,
// and helpers to read the logs as the administrator would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/config.h"
#include "support/temp_dir.h"

namespace va::test {

class Installation {
  public:
    // Creates the folder with an empty main log, as an installation does.
    Installation();

    const std::filesystem::path& Home() const { return dir_.Path(); }
    std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
    Config& Settings() { return config_; }
    // The environment entry that points a program at this folder.
    std::string HomeVariable() const { return "VARCHIVE_HOME=" + Home().string(); }

    // Mail settings for the SMTP test server.
    void UseMailServer(int port, const std::string& user, const std::string& password,
                       const std::string& destination);

    // Adds a key of the maker's programs to registry.ini ("Vela Medics", "VelaRegistry",
    // ...) with DataPath and, when given, the scrambled credentials.
    void Register(const std::string& key, const std::string& data_path,
                  const std::string& user = "", const std::string& password = "");

    // The messages of a log file's lines, each without its date-and-time prefix.
    std::vector<std::string> LogMessages(const std::string& file) const;

  private:
    TempDir dir_;
    Config config_;
};

// The message part of a log line: what follows the first "> ".
std::string MessageOf(const std::string& line);

}  // namespace va::test
