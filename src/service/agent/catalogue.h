// The word tables of the command grammar and the catalogue of the maker's programs: data
// in one place, read by the decoder, the registry reader and the updater runs.
#pragma once

#include <string_view>

namespace va::agent {

// A program of the catalogue. The download path is joined to the update server's host;
// the program path is a Windows path that MapProgramPath places below the programs root.
struct CatalogueEntry {
    int program_type;
    std::string_view word;           // word 2 of a command ("P_SIMP")
    std::string_view download_path;  // "/VMedicsSIMP/updateVM_SIMP.exe"
    std::string_view update_file;    // "updateVM_SIMP"
    std::string_view program_path;   // "C:\\VMedics\\Vmedic.exe" ("" for P_ARCHIVE)
    std::string_view registry_key;   // the key GetRegistryData reads for it
    int default_database_slot;       // whose default file name a folder path gets
};

// A database kind: word 3 of a command.
struct DatabaseKind {
    int slot;
    std::string_view word;               // "P_DATA"
    std::string_view default_file_name;  // "DATA.GDB"
    std::string_view registry_key;       // the key GetRegistryDataForDatabase reads
};

// The key of the VelaRegistry program, read for slot 2 when the VelaLabExpert key gives
// no usable path.
inline constexpr std::string_view kRegistryProgramKey = "Software\\Velacorp\\VelaRegistry\\Path";

// The entry of a program type or word; nullptr when there is none.
const CatalogueEntry* FindProgram(int program_type);
const CatalogueEntry* FindProgramWord(std::string_view word);
// The database kind of a slot (1 to 3) or word; nullptr when there is none.
const DatabaseKind* FindDatabase(int slot);
const DatabaseKind* FindDatabaseWord(std::string_view word);
// Word 4 ("UP_EXE_ONLY" 1, "UP_EXE_SQL" 2, "UP_FULL" 3) and word 5 ("B_NO_BACKUP" 0,
// "B_BACKUP_RESTORE" 1); -1 for an unknown word.
int UpdateTypeOf(std::string_view word);
int BackupTypeOf(std::string_view word);

// The name tables the updaters are given: ProgramTypeNames 1 to 12 (4, 6, 7, 9 and 10
// empty), UpdateTypeNames 1 to 3, BackupTypeNames 0 to 1; "" out of range.
std::string_view ProgramTypeName(int program_type);
std::string_view UpdateTypeName(int update_type);
std::string_view BackupTypeName(int backup_type);

}  // namespace va::agent
