/*
 * Fixed lookup tables for program types, database slots, update types and backup types. They map
 * each one to its command word, download path, updater name, default executable, registry key and
 * slot. Each lookup searches linearly and returns nullptr, -1 or an empty view when nothing
 * matches, so callers must check.
 */
#include "service/agent/catalogue.h"

#include <array>

namespace va::agent {

namespace {

constexpr std::string_view kMedicsKey = "Software\\Velacorp\\Vela Medics\\Path";
constexpr std::string_view kLabKey = "Software\\Velacorp\\VelaLabExpert\\Path";
constexpr std::string_view kDentKey = "Software\\Velacorp\\VelaDent\\Path";

// Type numbers are not contiguous (1, 2, 3, 5, 8, 11, 12), so lookups search rather than index.
// Types 1, 2 and 8 share one updater, and P_ARCHIVE has no default executable.
constexpr std::array<CatalogueEntry, 7> kPrograms = {{
    {1, "P_SIMP", "/VMedicsSIMP/updateVM_SIMP.exe", "updateVM_SIMP", "C:\\VMedics\\Vmedic.exe",
     kMedicsKey, 1},
    {2, "P_LAB", "/VMedicsSIMP/updateVM_SIMP.exe", "updateVM_SIMP",
     "C:\\VlabExpert\\Update\\Files\\VLabExpert.exe", kLabKey, 2},
    {3, "P_DENT", "/vdent/updateVelaDent.exe", "updateVeladent",
     "C:\\VelaDent\\NOMENKLATURI\\VelaDent.exe", kDentKey, 3},
    {5, "P_HIS", "/vhis/updVHIS.exe", "updVHIS", "C:\\VelaHis\\VelaHIS.exe", kLabKey, 2},
    {8, "P_REG", "/VMedicsSIMP/updateVM_SIMP.exe", "updateVM_SIMP", "C:\\VRegistry\\VRegistry.exe",
     kRegistryProgramKey, 2},
    {11, "P_PIMP", "/VMedicsGP/updateVM_OPL.exe", "updateVM_OPL", "C:\\VMedics\\Vmedic.exe",
     kMedicsKey, 1},
    {12, "P_ARCHIVE", "/varchive/VelaArchive.exe", "VelaArchive", "", kRegistryProgramKey, 2},
}};

// Slots 1 to 3 match the Databases slots and the DatabaseType of commands.
constexpr std::array<DatabaseKind, 3> kDatabases = {{
    {1, "P_DATA", "DATA.GDB", kMedicsKey},
    {2, "P_DATAVLAB", "DATAVLAB.GDB", kLabKey},
    {3, "P_DATADENTAL", "DATADENTAL.GDB", kDentKey},
}};

constexpr std::array<std::string_view, 4> kUpdateWords = {"", "UP_EXE_ONLY", "UP_EXE_SQL",
                                                          "UP_FULL"};
constexpr std::array<std::string_view, 2> kBackupWords = {"B_NO_BACKUP", "B_BACKUP_RESTORE"};

}  // namespace

const CatalogueEntry* FindProgram(int program_type) {
    for (const CatalogueEntry& e : kPrograms) {
        if (e.program_type == program_type) return &e;
    }
    return nullptr;
}

const CatalogueEntry* FindProgramWord(std::string_view word) {
    for (const CatalogueEntry& e : kPrograms) {
        if (e.word == word) return &e;
    }
    return nullptr;
}

const DatabaseKind* FindDatabase(int slot) {
    for (const DatabaseKind& d : kDatabases) {
        if (d.slot == slot) return &d;
    }
    return nullptr;
}

const DatabaseKind* FindDatabaseWord(std::string_view word) {
    for (const DatabaseKind& d : kDatabases) {
        if (d.word == word) return &d;
    }
    return nullptr;
}

int UpdateTypeOf(std::string_view word) {
    // Starting at 1 keeps the empty word at index 0 from matching, so the result is 1 to 3, or -1.
    for (std::size_t i = 1; i < kUpdateWords.size(); ++i) {
        if (kUpdateWords[i] == word) return int(i);
    }
    return -1;
}

int BackupTypeOf(std::string_view word) {
    for (std::size_t i = 0; i < kBackupWords.size(); ++i) {
        if (kBackupWords[i] == word) return int(i);
    }
    return -1;
}

std::string_view ProgramTypeName(int program_type) {
    const CatalogueEntry* e = FindProgram(program_type);
    return e ? e->word : std::string_view();
}

std::string_view UpdateTypeName(int update_type) {
    // Out-of-range types give an empty view rather than reading past the table.
    return update_type >= 1 && update_type <= 3 ? kUpdateWords[std::size_t(update_type)]
                                                : std::string_view();
}

std::string_view BackupTypeName(int backup_type) {
    return backup_type >= 0 && backup_type <= 1 ? kBackupWords[std::size_t(backup_type)]
                                                : std::string_view();
}

}  // namespace va::agent
