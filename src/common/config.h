// The configuration object: typed reads and writes of single values of the
// configuration file shared by the service and the console.
//
// The reads without a default take the key table's (config_keys.h), so that every
// program takes the same value for a key the file lacks. The reads with a default return
// it when the file or key is missing or the stored text is not a value of the type (the
// service passes the value it holds, so a missing key leaves its setting unchanged). Every write
// goes to the file at once and throws IniWriteError ("Unable to write to " + path) when it fails.
// Any thread may call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"
#include "platform/ini_file.h"

namespace va {

class Config {
  public:
    explicit Config(std::filesystem::path file);

    const std::filesystem::path& Path() const { return ini_.Path(); }

    std::string ReadString(std::string_view section, std::string_view key,
                           std::string_view def) const;
    // Decimal with an optional sign; a value of more than two characters starting with
    // "0x" or "0X" is hexadecimal.
    int ReadInteger(std::string_view section, std::string_view key, int def) const;
    // Read as an integer; any value other than 0 is true.
    bool ReadBool(std::string_view section, std::string_view key, bool def) const;
    TimeOfDay ReadTime(std::string_view section, std::string_view key, TimeOfDay def) const;
    DateTime ReadDateTime(std::string_view section, std::string_view key, DateTime def) const;
    // The stored text descrambled; the default (plain) when the key is missing.
    std::string ReadScrambled(std::string_view section, std::string_view key,
                              std::string_view def) const;

    // The key's value, or the key table's default for it. A key not in the table is a
    // fault of the program: std::logic_error.
    std::string Text(std::string_view section, std::string_view key) const;
    int Integer(std::string_view section, std::string_view key) const;
    bool Switch(std::string_view section, std::string_view key) const;
    TimeOfDay Time(std::string_view section, std::string_view key) const;
    // The stored text descrambled.
    std::string Secret(std::string_view section, std::string_view key) const;
    // A moment: the key in the stored local form, and beside it KeyUtc, seconds since the
    // Unix epoch, so that a reader in another time zone (or after a clock change) gets the
    // same moment. Read: KeyUtc when it belongs to the key's value (within a day of it:
    // a zone apart), else the key; the default when neither is there.
    DateTime ReadMoment(std::string_view section, std::string_view key, DateTime def) const;
    void WriteMoment(std::string_view section, std::string_view key, DateTime value);
    // Whether the file holds the key (in any spelling of its name).
    bool Has(std::string_view section, std::string_view key) const;

    void WriteString(std::string_view section, std::string_view key, std::string_view value);
    void WriteInteger(std::string_view section, std::string_view key, int value);
    // "1" or "0".
    void WriteBool(std::string_view section, std::string_view key, bool value);
    // "H:mm:ss".
    void WriteTime(std::string_view section, std::string_view key, TimeOfDay value);
    // "dd.MM.yyyy H:mm:ss".
    void WriteDateTime(std::string_view section, std::string_view key, DateTime value);
    // The plain text scrambled.
    void WriteScrambled(std::string_view section, std::string_view key, std::string_view plain);

    // Writes gathered to go to the file together: each typed write stores its value in
    // the same form as the single write of that name.
    class Batch {
      public:
        void WriteString(std::string_view section, std::string_view key, std::string_view value);
        void WriteInteger(std::string_view section, std::string_view key, int value);
        void WriteBool(std::string_view section, std::string_view key, bool value);
        void WriteTime(std::string_view section, std::string_view key, TimeOfDay value);
        void WriteDateTime(std::string_view section, std::string_view key, DateTime value);
        void WriteScrambled(std::string_view section, std::string_view key, std::string_view plain);
        const std::vector<IniFile::Entry>& Entries() const { return entries_; }

      private:
        std::vector<IniFile::Entry> entries_;
    };
    // All of the batch in one atomic write: the file holds all of it or none. Throws
    // IniWriteError.
    void Write(const Batch& batch);

    // A view that reads the file once and answers every read from that reading, for
    // loading many keys at a time.
    Config Snapshot() const { return Config(ini_.Frozen()); }

  private:
    explicit Config(IniFile ini) : ini_(std::move(ini)) {}
    IniFile ini_;
};

// Adds the archive password (ZIP/Pass) to the batch. A password other than the one
// stored counts ZIP/PassGeneration up: the generation records keep that number with each
// archive, so that an archive made with an earlier password is known as such.
void WriteArchivePassword(const Config& stored, Config::Batch& batch, std::string_view plain);

// Takes other users' rights from the settings file: the stored passwords are only
// scrambled, so the file's mode is their protection. The installation folder keeps its
// mode: a backup or NBackup folder inside it must stay reachable for the database server's
// account, and the files in it are made private on their own. What was closed, and what
// could not be, one line each.
struct ClosedToOthers {
    std::vector<std::string> closed, failed;
};
ClosedToOthers CloseSettingsToOthers(const std::filesystem::path& config_file);

// The integer the text stands for, by the rules of ReadInteger; nothing when it is
// not a whole number in range.
std::optional<int> ParseConfigInteger(std::string_view text);

}  // namespace va
