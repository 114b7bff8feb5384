#include "platform/ini_file.h"

#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace va {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// One line of the file as it stands, with what it means.
struct Line {
    enum Kind { kOther, kSection, kValue };
    explicit Line(std::string t) : text(std::move(t)) {
        std::string_view trimmed = TrimBlanks(text);
        if (trimmed.empty() || trimmed.front() == ';') return;
        if (trimmed.front() == '[') {
            std::size_t close = trimmed.find(']');
            kind = kSection;
            name = std::string(TrimBlanks(
                trimmed.substr(1, close == std::string_view::npos ? trimmed.npos : close - 1)));
        } else if (std::size_t eq = trimmed.find('='); eq != std::string_view::npos) {
            kind = kValue;
            name = std::string(TrimBlanks(trimmed.substr(0, eq)));
            value = std::string(TrimBlanks(trimmed.substr(eq + 1)));
        }
    }
    std::string text;  // without the line end
    Kind kind = kOther;
    std::string name;  // section or key name
    std::string value;
};

std::vector<Line> ParseLines(std::string_view content, bool* had_bom) {
    *had_bom = content.starts_with(kByteOrderMark);
    if (*had_bom) content.remove_prefix(kByteOrderMark.size());
    std::vector<Line> lines;
    while (!content.empty()) {
        std::size_t end = content.find('\n');
        std::string_view raw = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        lines.emplace_back(std::string(raw));
    }
    return lines;
}

// The range [begin, end) of the lines of the first section of that name; begin is the
// header line. Both are lines.size() when there is no such section.
std::pair<std::size_t, std::size_t> FindSection(const std::vector<Line>& lines,
                                                std::string_view section) {
    std::size_t begin = 0;
    while (begin < lines.size() &&
           !(lines[begin].kind == Line::kSection && EqualsIgnoreCase(lines[begin].name, section))) {
        ++begin;
    }
    if (begin == lines.size()) return {begin, begin};
    std::size_t end = begin + 1;
    while (end < lines.size() && lines[end].kind != Line::kSection) ++end;
    return {begin, end};
}

std::size_t FindKey(const std::vector<Line>& lines, std::pair<std::size_t, std::size_t> range,
                    std::string_view key) {
    for (std::size_t i = range.first + 1; i < range.second; ++i) {
        if (lines[i].kind == Line::kValue && EqualsIgnoreCase(lines[i].name, key)) return i;
    }
    return lines.size();
}

std::string Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    if (value.size() > IniFile::kMaxValueLength) {
        std::size_t cut = IniFile::kMaxValueLength;
        // Never split a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
        value = value.substr(0, cut);
    }
    return std::string(value);
}

}  // namespace

// The lines of the file as a frozen view read them once.
struct IniFile::Parsed {
    bool exists = false;
    std::vector<Line> lines;
};

IniFile::IniFile(std::filesystem::path path) : path_(std::move(path)) {}

IniFile IniFile::Frozen() const {
    auto parsed = std::make_shared<Parsed>();
    if (std::optional<std::string> content = ReadWholeFile(path_)) {
        bool had_bom = false;
        parsed->exists = true;
        parsed->lines = ParseLines(*content, &had_bom);
    }
    IniFile frozen(path_);
    frozen.frozen_ = std::move(parsed);
    return frozen;
}

std::optional<std::string> IniFile::Read(std::string_view section, std::string_view key) const {
    std::vector<Line> read;
    if (!frozen_) {
        std::optional<std::string> content = ReadWholeFile(path_);
        if (!content) return std::nullopt;
        bool had_bom = false;
        read = ParseLines(*content, &had_bom);
    } else if (!frozen_->exists) {
        return std::nullopt;
    }
    const std::vector<Line>& lines = frozen_ ? frozen_->lines : read;
    auto range = FindSection(lines, section);
    std::size_t at = FindKey(lines, range, key);
    if (at == lines.size()) return std::nullopt;
    return Unquote(lines[at].value);
}

std::vector<IniFile::Entry> IniFile::Keys() const {
    const IniFile frozen = frozen_ ? *this : Frozen();
    std::vector<Entry> keys;
    std::string section;
    for (const Line& line : frozen.frozen_->lines) {
        if (line.kind == Line::kSection) section = line.name;
        if (line.kind == Line::kValue) keys.push_back({section, line.name, Unquote(line.value)});
    }
    return keys;
}

namespace {

// Sets the key in the parsed lines: an existing key keeps its spelling and place, a new
// key goes at the end of its section, a new section at the end of the file.
void SetKey(std::vector<Line>& lines, std::string_view section, std::string_view key,
            const std::string& new_value) {
    auto range = FindSection(lines, section);
    std::size_t at = FindKey(lines, range, key);
    if (at != lines.size()) {
        Line& line = lines[at];
        std::string_view t = TrimBlanks(line.text);
        std::size_t indent = std::size_t(t.data() - line.text.data());
        line = Line(line.text.substr(0, indent) + line.name + "=" + new_value);
    } else if (range.first != lines.size()) {
        std::size_t insert_at = range.second;
        while (insert_at > range.first + 1 && TrimBlanks(lines[insert_at - 1].text).empty()) {
            --insert_at;
        }
        lines.insert(lines.begin() + std::ptrdiff_t(insert_at),
                     Line(std::string(key) + "=" + new_value));
    } else {
        if (!lines.empty() && !TrimBlanks(lines.back().text).empty()) lines.push_back(Line(""));
        std::string header = "[";
        lines.push_back(Line(header.append(section).append("]")));
        lines.push_back(Line(std::string(key) + "=" + new_value));
    }
}

}  // namespace

namespace {

// The line end a file uses: LF when its first line ends so, else CR LF.
const char* LineEndOf(const std::string& content) {
    const std::size_t first_end = content.find('\n');
    return first_end != std::string::npos && (first_end == 0 || content[first_end - 1] != '\r')
               ? "\n"
               : "\r\n";
}

std::string Joined(const std::vector<Line>& lines, const char* eol, bool bom) {
    std::string out;
    for (const Line& line : lines) out.append(line.text).append(eol);
    if (bom) out.insert(0, kByteOrderMark);
    return out;
}

}  // namespace

void IniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
    Write(std::vector<Entry>{{std::string(section), std::string(key), std::string(value)}});
}

void IniFile::Write(const std::vector<Entry>& entries) {
    if (entries.empty()) return;
    try {
        FileLock lock(path_.string() + ".lock", path_);
        std::optional<std::string> current = ReadWholeFile(path_);
        std::error_code ec;
        // A file that exists but cannot be read is never replaced by the keys alone.
        if (!current && std::filesystem::exists(path_, ec)) throw IoError("it cannot be read");
        std::string content = current.value_or("");
        bool had_bom = false;
        std::vector<Line> lines = ParseLines(content, &had_bom);
        // The file keeps its own line ends.
        const char* eol = LineEndOf(content);
        // Every line SetKey adds is parsed as it is made: the next key finds it.
        for (const Entry& e : entries) SetKey(lines, e.section, e.key, SingleLine(e.value));
        WriteFileAtomically(path_, Joined(lines, eol, had_bom), 0640);
    } catch (const IoError& e) {
        throw IniWriteError("Unable to write to " + path_.string(), e.what());
    }
}

bool IniFile::Remove(std::string_view section, std::string_view key) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) return false;  // no file, no key
    try {
        FileLock lock(path_.string() + ".lock", path_);
        std::optional<std::string> current = ReadWholeFile(path_);
        if (!current) {
            if (std::filesystem::exists(path_, ec)) throw IoError("it cannot be read");
            return false;
        }
        bool had_bom = false;
        std::vector<Line> lines = ParseLines(*current, &had_bom);
        const auto [header, end] = FindSection(lines, section);
        bool removed = false;
        // From the end, so that each erase leaves the lines still to look at in place.
        for (std::size_t i = end; i > header + 1;) {
            --i;
            if (lines[i].kind == Line::kValue && EqualsIgnoreCase(lines[i].name, key)) {
                lines.erase(lines.begin() + std::ptrdiff_t(i));
                removed = true;
            }
        }
        if (!removed) return false;
        WriteFileAtomically(path_, Joined(lines, LineEndOf(*current), had_bom), 0640);
        return true;
    } catch (const IoError& e) {
        throw IniWriteError("Unable to write to " + path_.string(), e.what());
    }
}

}  // namespace va
