/*
 * Reads the first line of the work file and splits it at semicolons into up to three fields.
 */
#include "common/self_update_work_file.h"

#include <fstream>

namespace va {

std::optional<SelfUpdateWorkFile> ReadSelfUpdateWorkFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SelfUpdateWorkFile fields;
    std::string* next[] = {&fields.idwork, &fields.gun, &fields.digest};
    std::size_t start = 0;
    int ended = 0;
    for (std::string* field : next) {
        // With no further ";" the field takes the rest of the line and the later fields stay
        // empty: "7;g" gives "7", "g", "" and whole false.
        const std::size_t end = line.find(';', start);
        *field = line.substr(start, end - start);
        if (end == std::string::npos) break;
        ++ended;
        start = end + 1;
    }
    fields.whole = ended >= 2;
    return fields;
}

}  // namespace va
