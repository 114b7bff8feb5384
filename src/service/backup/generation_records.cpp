#include "service/backup/generation_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/file_digest.h"
#include "platform/files.h"

namespace va {

namespace {

constexpr const char* kHeader =
    "; The generations the backup runs made and proved, written by the run only.\n"
    "; Read by VelaArchive STATUS and RESTORE; do not edit.\n";
// The format whose last section [End] counts the records and holds the SHA-256 of the
// text before it, so that a file cut or changed is told from one with fewer records.
constexpr const char* kFormat = "2";
constexpr const char* kEndSection = "\n[End]\n";

std::string SectionName(int entry, int number) {
    return "Entry" + std::to_string(entry) + ".Generation" + std::to_string(number);
}

std::int64_t ToInt(const std::string& text, std::int64_t def) {
    std::int64_t value = def;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : def;
}

// One line of a value: line breaks would end it early.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

void PutFile(std::string& out, const char* name, const FileRecord& f) {
    if (!f.Present()) return;
    out += std::string(name) + "=" + OneLine(f.path) + "\n";
    out += std::string(name) + "Bytes=" + std::to_string(f.bytes) + "\n";
    out += std::string(name) + "Sha256=" + f.sha256 + "\n";
    if (f.modified != DateTime()) {
        out += std::string(name) + "Modified=" + FormatDateTime(f.modified) + "\n";
        out += std::string(name) + "ModifiedUtc=" + std::to_string(ToUnixTime(f.modified)) + "\n";
    }
}

void PutText(std::string& out, const char* key, const std::string& value) {
    if (!value.empty()) out += std::string(key) + "=" + OneLine(value) + "\n";
}

std::string Text(std::int64_t last_sequence, const std::vector<GenerationRecord>& records) {
    std::string out = kHeader;
    out += "\n[Records]\nFormat=" + std::string(kFormat) +
           "\nLastSequence=" + std::to_string(last_sequence) + "\n";
    for (const GenerationRecord& r : records) {
        out += "\n[" + SectionName(r.entry, r.number) + "]\n";
        out += "Source=" + OneLine(r.source) + "\n";
        out += "Sequence=" + std::to_string(r.sequence) + "\n";
        // The local form for people, and the moment itself for a reader in another zone.
        out += "RunStarted=" + FormatDateTime(r.run_started) + "\n";
        out += "RunStartedUtc=" + std::to_string(ToUnixTime(r.run_started)) + "\n";
        out += "State=" + r.state + "\n";
        PutText(out, "RestoreError", r.restore_error);
        PutFile(out, "Backup", r.backup);
        if (r.backup_removed) out += "BackupRemoved=1\n";
        PutFile(out, "Archive", r.archive);
        PutText(out, "ArchiveError", r.archive_error);
        PutFile(out, "Reserve", r.reserve);
        PutText(out, "ReserveError", r.reserve_error);
        PutFile(out, "Network", r.network);
        PutText(out, "NetworkError", r.network_error);
        PutFile(out, "Mapped", r.mapped);
        PutText(out, "MappedError", r.mapped_error);
        PutFile(out, "Ftp", r.ftp);
        PutText(out, "UploadError", r.upload_error);
        if (r.page_buffers >= 0) out += "PageBuffers=" + std::to_string(r.page_buffers) + "\n";
        if (r.archive_password > 0)
            out += "ArchivePassword=" + std::to_string(r.archive_password) + "\n";
    }
    Sha256 digest;
    digest.Update(out.data(), out.size());
    out += std::string(kEndSection) + "Records=" + std::to_string(records.size()) +
           "\nSha256=" + digest.Hex() + "\n";
    return out;
}

// Sets the field of a record that key names.
void Assign(GenerationRecord& r, const std::string& key, const std::string& value) {
    struct FileKey {
        const char* name;
        FileRecord GenerationRecord::*file;
    };
    static const FileKey kFiles[] = {
        {"Backup", &GenerationRecord::backup},   {"Archive", &GenerationRecord::archive},
        {"Reserve", &GenerationRecord::reserve}, {"Network", &GenerationRecord::network},
        {"Mapped", &GenerationRecord::mapped},   {"Ftp", &GenerationRecord::ftp}};
    for (const FileKey& f : kFiles) {
        const std::string name = f.name;
        if (key == name) (r.*f.file).path = value;
        if (key == name + "Bytes") (r.*f.file).bytes = ToInt(value, -1);
        if (key == name + "Sha256") (r.*f.file).sha256 = value;
        if (key == name + "Modified") {
            (r.*f.file).modified = ParseDateTime(value).value_or(DateTime());
        }
        if (key == name + "ModifiedUtc") (r.*f.file).modified = FromUnixTime(ToInt(value, 0));
    }
    if (key == "BackupRemoved") r.backup_removed = value == "1";
    if (key == "ReserveError") r.reserve_error = value;
    if (key == "NetworkError") r.network_error = value;
    if (key == "MappedError") r.mapped_error = value;
    if (key == "UploadError") r.upload_error = value;
    if (key == "Source") r.source = value;
    if (key == "Sequence") r.sequence = ToInt(value, 0);
    if (key == "RunStarted") r.run_started = ParseDateTime(value).value_or(DateTime());
    if (key == "RunStartedUtc") r.run_started = FromUnixTime(ToInt(value, 0));
    if (key == "State") r.state = value;
    if (key == "RestoreError") r.restore_error = value;
    if (key == "ArchiveError") r.archive_error = value;
    if (key == "PageBuffers") r.page_buffers = int(ToInt(value, -1));
    if (key == "ArchivePassword") r.archive_password = int(ToInt(value, 0));
}

// Throws RecordsUnreadable unless the text ends as Text() ends it: the [End] section
// with the number of records and the SHA-256 of what precedes it. A file of the first
// format (no Format key) has no end to check.
void CheckEnd(const std::filesystem::path& file, const std::string& text, std::size_t records) {
    const std::size_t end = text.rfind(kEndSection);
    if (end == std::string::npos) {
        if (text.find("\nFormat=") == std::string::npos) return;
        throw RecordsUnreadable("the generation records " + file.string() +
                                " are damaged: their end is missing (the file was cut)");
    }
    Sha256 digest;
    digest.Update(text.data(), end);
    const std::string expected = std::string(kEndSection) + "Records=" + std::to_string(records) +
                                 "\nSha256=" + digest.Hex() + "\n";
    if (text.compare(end, std::string::npos, expected) != 0) {
        throw RecordsUnreadable("the generation records " + file.string() +
                                " are damaged: they do not match their end line (changed or cut)");
    }
}

}  // namespace

bool GenerationRecords::Exists() const {
    struct stat info {};
    return ::stat(file_.c_str(), &info) == 0 || errno != ENOENT;
}

GenerationRecords::Contents GenerationRecords::Load() const {
    Contents contents;
    if (!Exists()) return contents;
    std::optional<std::string> text = ReadWholeFile(file_);
    if (!text) {
        throw RecordsUnreadable("cannot read " + file_.string() + ": " + std::strerror(errno));
    }
    GenerationRecord* current = nullptr;
    bool in_records = false;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos) end = text->size();
        std::string line = text->substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            const std::string name = line.substr(1, line.size() - 2);
            in_records = name == "Records";
            current = nullptr;
            int entry = 0, number = 0;
            if (std::sscanf(name.c_str(), "Entry%d.Generation%d", &entry, &number) == 2) {
                contents.records.push_back(GenerationRecord{});
                current = &contents.records.back();
                current->entry = entry;
                current->number = number;
            }
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (in_records && key == "LastSequence") contents.last_sequence = ToInt(value, 0);
        if (current) Assign(*current, key, value);
    }
    CheckEnd(file_, *text, contents.records.size());
    return contents;
}

void GenerationRecords::Store(const Contents& contents) {
    WriteFileAtomically(file_, Text(contents.last_sequence, contents.records), 0640);
}

std::vector<GenerationRecord> GenerationRecords::ReadAll() const { return Load().records; }

std::optional<GenerationRecord> GenerationRecords::Find(int entry, int number) const {
    for (const GenerationRecord& r : ReadAll()) {
        if (r.entry == entry && r.number == number) return r;
    }
    return std::nullopt;
}

std::int64_t GenerationRecords::BeginRun() {
    Contents contents = Load();
    for (const GenerationRecord& r : contents.records) {
        contents.last_sequence = std::max(contents.last_sequence, r.sequence);
    }
    ++contents.last_sequence;
    Store(contents);
    return contents.last_sequence;
}

void GenerationRecords::Put(const GenerationRecord& record) {
    Contents contents = Load();
    std::erase_if(contents.records, [&](const GenerationRecord& r) {
        return r.entry == record.entry && r.number == record.number;
    });
    for (GenerationRecord& r : contents.records) {
        if (r.entry != record.entry) continue;
        for (FileRecord GenerationRecord::*place :
             {&GenerationRecord::ftp, &GenerationRecord::mapped, &GenerationRecord::network,
              &GenerationRecord::reserve}) {
            if ((record.*place).Present() && (r.*place).path == (record.*place).path) {
                r.*place = FileRecord{};
            }
        }
    }
    contents.records.push_back(record);
    std::sort(contents.records.begin(), contents.records.end(),
              [](const GenerationRecord& a, const GenerationRecord& b) {
                  return std::pair(a.entry, a.number) < std::pair(b.entry, b.number);
              });
    contents.last_sequence = std::max(contents.last_sequence, record.sequence);
    Store(contents);
}

}  // namespace va
