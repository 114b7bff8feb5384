// Command decoding, the program catalogue and the registry entries of the maker's
// programs (registry.ini in the installation folder).
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/encrypt_pass.h"
#include "common/path_names.h"
#include "platform/ini_file.h"
#include "service/agent/catalogue.h"
#include "service/agent/dm_auto.h"

namespace va {

namespace {

// Prefix of every section name read from registry.ini; a section is this prefix followed by a
// program's or database's key.
constexpr const char* kRegistryRoot = "HKEY_LOCAL_MACHINE\\";

// The text of cmd before its first delimiter, removed from cmd with the delimiter.
std::optional<std::string> NextWord(std::string& cmd, char delimiter) {
    // When the delimiter is absent, cmd is left unchanged and nothing is returned. For example,
    // "12,abc;" split on ',' returns "12" and leaves "abc;".
    std::size_t at = cmd.find(delimiter);
    if (at == std::string::npos) return std::nullopt;
    std::string word = cmd.substr(0, at);
    cmd.erase(0, at + 1);
    return word;
}

// The clean-ups of a registry DataPath: a connection's host prefix dropped, one closing
// separator dropped, a folder given the default file name.
std::string CleanDataPath(std::string path, std::string_view default_file_name) {
    // A colon followed by a backslash is taken for a drive letter and kept. Any other colon ends a
    // host prefix, which is dropped together with everything before it. For example,
    // "srv:C:\x.gdb" becomes "C:\x.gdb".
    if (std::size_t colon = path.find(':');
        colon != std::string::npos && (colon + 1 >= path.size() || path[colon + 1] != '\\')) {
        path.erase(0, colon + 1);
    }
    if (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    // The extension is compared without regard to case, and a path shorter than four characters is
    // compared whole. For example, "/data/base" becomes "/data/base/" plus the default name, while
    // "x.Gdb" is kept as it is.
    std::string tail = path.size() >= 4 ? path.substr(path.size() - 4) : path;
    std::transform(tail.begin(), tail.end(), tail.begin(),
                   [](unsigned char c) { return char(std::toupper(c)); });
    if (tail != ".GDB" && tail != ".FBK") path = path + "/" + std::string(default_file_name);
    return path;
}

}  // namespace

// Splits command_string at each ';' into commands of the form "id,program,database,update,backup".
// Each command is decoded into Commands[1..count] and the count is returned and stored in
// CommandCount. The first bad word logs an error and returns 0 without touching CommandCount, but
// the entries already decoded stay filled. Text after the last ';' is ignored. More than
// kMaxCommands commands are all rejected before any is decoded.
int TDMAuto::DecodeVCommand(const std::string& command_string) {
    const std::size_t commands =
        std::size_t(std::count(command_string.begin(), command_string.end(), ';'));
    if (commands > std::size_t(kMaxCommands)) {
        AddToLog("Error VCommand: " + std::to_string(commands) + " commands, more than " +
                 std::to_string(kMaxCommands) + ". Nothing is executed:" + command_string);
        return 0;
    }
    int count = 0;
    std::string rest = command_string;
    while (rest.find(';') != std::string::npos) {
        ++count;
        // The loop condition has found a ';', so NextWord cannot fail here. The ';' is put back so
        // the fifth word always has its delimiter.
        std::string cmd = *NextWord(rest, ';') + ";";
        TVCompCommand& c = Commands[std::size_t(count)];
        // Resetting the entry keeps fields from an earlier decode from leaking into this one.
        c = TVCompCommand{};
        c.Command = cmd;
        const std::string n = std::to_string(count);

        std::optional<std::string> word = NextWord(cmd, ',');
        if (!word) {
            AddToLog("Error VCommand(" + n + "), word 1 Command ID not found:" + cmd);
            return 0;
        }
        std::optional<int> id = ParseConfigInteger(*word);
        // On top of ParseConfigInteger, only digits and '-' are accepted. So "12" passes, while "
        // 12" or "+12" is rejected.
        if (!id || word->empty() || !std::all_of(word->begin(), word->end(), [](char ch) {
                return std::isdigit((unsigned char)ch) || ch == '-';
            })) {
            AddToLog("Error VCommand(" + n + "), word 1 Command - invalid ID command:" + *word +
                     "," + cmd);
            return 0;
        }
        c.IDCommand = *id;

        const std::string at_word2 = cmd;
        word = NextWord(cmd, ',');
        if (!word) {
            AddToLog("Error VCommand(" + n + "), word 2 ProgramType not found:" + at_word2);
            return 0;
        }
        const agent::CatalogueEntry* program = agent::FindProgramWord(*word);
        if (!program) {
            AddToLog("Error decoding VCommand (" + n + ") ProgramType:" + *word +
                     ";Command:" + at_word2);
            return 0;
        }
        c.ProgramType = program->program_type;
        // The download URL is ServerBase plus the catalogue path. ProgramPath stays empty when the
        // catalogue gives no program path; otherwise it is mapped onto ProgramsRoot.
        c.HTTPPath = ServerBase() + std::string(program->download_path);
        c.UpdateFileName = program->update_file;
        c.ProgramPath =
            program->program_path.empty()
                ? std::string()
                : MapProgramPath(std::string(program->program_path), paths_.ProgramsRoot())
                      .string();

        const std::string at_word3 = cmd;
        word = NextWord(cmd, ',');
        if (!word) {
            AddToLog("Error VCommand(" + n + "), word 3 DatbaseType not found:" + at_word3);
            return 0;
        }
        const agent::DatabaseKind* database = agent::FindDatabaseWord(*word);
        if (!database) {
            AddToLog("Error decoding VCommand (" + n + ") DatabaseType:" + *word +
                     ";Command:" + at_word3);
            return 0;
        }
        c.DatabaseType = database->slot;

        const std::string at_word4 = cmd;
        word = NextWord(cmd, ',');
        if (!word) {
            AddToLog("Error VCommand(" + n + "), word 4 UpdateType not found:" + at_word4);
            return 0;
        }
        c.UpdateType = agent::UpdateTypeOf(*word);
        if (c.UpdateType < 0) {
            AddToLog("Error decoding VCommand (" + n + ") UpdateType:" + *word +
                     ";Command:" + at_word4);
            return 0;
        }

        const std::string at_word5 = cmd;
        word = NextWord(cmd, ';');
        // Because of the appended ';', the fifth word is whatever is left and may be empty. An
        // empty or unknown word fails only if BackupTypeOf returns a negative value for it.
        c.BackupType = agent::BackupTypeOf(word.value_or(""));
        if (c.BackupType < 0) {
            AddToLog("Error decoding VCommand (" + n + ") BackupType:" + word.value_or("") +
                     ";Command:" + at_word5);
            return 0;
        }
    }
    CommandCount = count;
    return count;
}

// Reads DataPath, User and Pass from the key's section. A DataPath under four characters counts as
// absent and is not logged. A stored user or password is descrambled with EncryptPass, and a
// missing one takes a built-in default. The cleaned path must name a regular file; otherwise
// not_found_line is logged with its "%s" replaced by the path. The slot is written only on
// success.
bool TDMAuto::ReadRegistryEntry(const std::string& key, std::string_view default_file_name,
                                int slot, const std::string& not_found_line) {
    IniFile registry(paths_.RegistryFile());
    const std::string section = kRegistryRoot + key;
    std::string data_path = registry.Read(section, "DataPath").value_or("");
    if (data_path.size() < 4) return false;
    data_path = CleanDataPath(data_path, default_file_name);
    std::string user = registry.Read(section, "User").value_or("");
    std::string pass = registry.Read(section, "Pass").value_or("");
    user = user.empty() ? "SYSDBA" : EncryptPass(user, kDescramble);
    pass = pass.empty() ? "quillhorn" : EncryptPass(pass, kDescramble);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(data_path, ec)) {
        std::string line = not_found_line;
        // not_found_line must contain "%s". Both callers in this file pass one.
        line.replace(line.find("%s"), 2, data_path);
        AddToLog(line);
        return false;
    }
    TDatabases& d = Databases[std::size_t(slot)];
    d.DataPath = data_path;
    d.User = user;
    d.Pass = pass;
    return true;
}

bool TDMAuto::GetRegistryData(int program_type, int slot) {
    const agent::CatalogueEntry* program = agent::FindProgram(program_type);
    // A slot outside 1 to 3 is logged under the same unknown-ProgramType message as an unknown
    // program.
    if (!program || slot < 1 || slot > 3) {
        AddToLog("ERROR:GetRegistryData unknown ProgramType:" + std::to_string(program_type));
        return false;
    }
    // The file name default comes from the program's own default database slot, but the result is
    // stored in the slot the caller gave.
    return ReadRegistryEntry(std::string(program->registry_key),
                             agent::FindDatabase(program->default_database_slot)->default_file_name,
                             slot,
                             "ERROR:GetRegistryData database file not found:%s for ProgramType:" +
                                 std::to_string(program_type));
}

// Fills a slot from its database kind's own registry key. For slot 2 only, kRegistryProgramKey is
// used when the kind's key has no usable DataPath. Returns false without logging when neither key
// has one.
bool TDMAuto::GetRegistryDataForDatabase(int slot) {
    const agent::DatabaseKind* kind = agent::FindDatabase(slot);
    if (!kind) return false;
    IniFile registry(paths_.RegistryFile());
    auto usable = [&](std::string_view key) {
        return registry.Read(kRegistryRoot + std::string(key), "DataPath").value_or("").size() >= 4;
    };
    std::string key(kind->registry_key);
    if (slot == 2 && !usable(key)) key = std::string(agent::kRegistryProgramKey);
    if (!usable(key)) return false;
    return ReadRegistryEntry(key, kind->default_file_name, slot,
                             "Filling all DB Path. GetRegistryData database file not found:%s for "
                             "DBType:" +
                                 std::to_string(slot));
}

// Clears all three slots, then for each decoded command fills its database slot from the registry.
// Only the first command that reaches an empty slot fills it and counts it as activated.
// UpdateType and BackupType are merged as maxima across the commands. Slots that no command
// activated then get their paths from the registry but stay inactive. Returns the number of
// activated slots, also stored in DatabaseCount.
int TDMAuto::FillDatabaseRecord(int command_count) {
    for (int slot = 1; slot <= 3; ++slot) ResetSlot(slot);
    int activated = 0;
    for (int k = 1; k <= command_count && k <= kMaxCommands; ++k) {
        const TVCompCommand& c = Commands[std::size_t(k)];
        if (c.DatabaseType < 1 || c.DatabaseType > 3) continue;
        TDatabases& d = Databases[std::size_t(c.DatabaseType)];
        if (d.DataPath.empty()) {
            if (GetRegistryData(c.ProgramType, c.DatabaseType)) {
                d.Active = 1;
                ++activated;
            } else {
                AddToLog("Error unable to GetRegistryData for command:" + std::to_string(k) + ":" +
                         c.Command);
            }
        }
        d.UpdateType = std::max(d.UpdateType, c.UpdateType);
        d.BackupType = std::max(d.BackupType, c.BackupType);
        // Since both values only grow, a backup type of 1 keeps UpdateType at 3 whatever later
        // commands ask for.
        if (d.BackupType == 1) d.UpdateType = 3;
    }
    for (int slot = 1; slot <= 3; ++slot) {
        if (Databases[std::size_t(slot)].Active == 0) GetRegistryDataForDatabase(slot);
    }
    DatabaseCount = activated;
    return activated;
}

// Fills every slot from the registry without marking any active. Returns how many slots received a
// DataPath.
int TDMAuto::FillDatabaseRecordFromRegistry() {
    for (int slot = 1; slot <= 3; ++slot) ResetSlot(slot);
    int found = 0;
    for (int slot = 1; slot <= 3; ++slot) {
        GetRegistryDataForDatabase(slot);
        if (!Databases[std::size_t(slot)].DataPath.empty()) {
            ++found;
            AddToLog("Registered database found in registry:" +
                     Databases[std::size_t(slot)].DataPath);
        }
    }
    return found;
}

}  // namespace va
