/*
 * Implements the configuration object over an IniFile. Typed reads parse the stored text and fall
 * back to a default when the key is missing or does not parse. Typed writes format a value as
 * text. The reads without a default take their fallback from the key table through DefaultValue.
 * Every typed single write builds a one-entry Batch and hands it to Write, so each format is
 * defined once, in Batch. WriteString goes straight to the IniFile. ReadMoment and WriteMoment
 * pair a local timestamp with a companion "Utc" key of Unix seconds.
 */
#include "common/config.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include "common/config_keys.h"
#include "common/encrypt_pass.h"
#include "platform/files.h"

namespace va {

std::optional<int> ParseConfigInteger(std::string_view text) {
    // Only text longer than two characters is read as hexadecimal, so a bare "0x" falls to the
    // decimal branch and is refused there at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::string_view digits = text.substr(2);
        // At most eight hex digits keeps the value within 32 bits. Leading zeros count, so
        // "0x000000001" is refused.
        if (digits.size() > 8) return std::nullopt;
        std::uint32_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        // Trailing characters refuse the whole text, e.g. "0x1G".
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return static_cast<int>(value);  // 0xFFFFFFFF is -1, as the stored format intends
    }
    // std::from_chars takes a leading minus but not a plus, so one plus is stripped here. A bare
    // "+" or "++5" is refused on the next line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // No blanks are skipped, so "12 " or " 12" is refused. A number beyond int's range gives
    // result_out_of_range and therefore nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

Config::Config(std::filesystem::path file) : ini_(std::move(file)) {}

std::string Config::ReadString(std::string_view section, std::string_view key,
                               std::string_view def) const {
    return ini_.Read(section, key).value_or(std::string(def));
}

int Config::ReadInteger(std::string_view section, std::string_view key, int def) const {
    std::optional<std::string> text = ini_.Read(section, key);
    if (!text) return def;
    // A present but malformed value such as "abc" yields def, exactly as a missing key does.
    return ParseConfigInteger(*text).value_or(def);
}

bool Config::ReadBool(std::string_view section, std::string_view key, bool def) const {
    // A missing or malformed value returns def unchanged through the 1/0 mapping. Any nonzero
    // number, "-1" or "0xFFFFFFFF" too, is true.
    return ReadInteger(section, key, def ? 1 : 0) != 0;
}

TimeOfDay Config::ReadTime(std::string_view section, std::string_view key, TimeOfDay def) const {
    std::optional<std::string> text = ini_.Read(section, key);
    if (!text) return def;
    return ParseTimeOfDay(*text).value_or(def);
}

DateTime Config::ReadDateTime(std::string_view section, std::string_view key, DateTime def) const {
    std::optional<std::string> text = ini_.Read(section, key);
    if (!text) return def;
    return ParseDateTime(*text).value_or(def);
}

std::string Config::ReadScrambled(std::string_view section, std::string_view key,
                                  std::string_view def) const {
    std::optional<std::string> text = ini_.Read(section, key);
    if (!text) return std::string(def);
    // A missing key returns def as given, without descrambling. Only stored text is descrambled.
    return EncryptPass(*text, kDescramble);
}

std::string Config::Text(std::string_view section, std::string_view key) const {
    return ReadString(section, key, DefaultValue(section, key));
}

int Config::Integer(std::string_view section, std::string_view key) const {
    // The table's default text is parsed by the same rules, and a default that does not parse
    // counts as 0.
    return ReadInteger(section, key, ParseConfigInteger(DefaultValue(section, key)).value_or(0));
}

// Going through Integer means a table default of "1" makes the switch on when the file lacks the
// key.
bool Config::Switch(std::string_view section, std::string_view key) const {
    return Integer(section, key) != 0;
}

TimeOfDay Config::Time(std::string_view section, std::string_view key) const {
    // A table default that does not parse as a time becomes TimeOfDay().
    return ReadTime(section, key, ParseTimeOfDay(DefaultValue(section, key)).value_or(TimeOfDay()));
}

std::string Config::Secret(std::string_view section, std::string_view key) const {
    // The table default is returned as plain text, not descrambled.
    return ReadScrambled(section, key, DefaultValue(section, key));
}

DateTime Config::ReadMoment(std::string_view section, std::string_view key, DateTime def) const {
    const DateTime local = ReadDateTime(section, key, def);
    const std::string utc_key = std::string(key) + "Utc";
    std::optional<std::string> utc = ini_.Read(section, utc_key);
    // The Utc key is used only when the local value was read. When local equals def (the key is
    // missing, malformed, or holds exactly def), local is returned and a stray Utc key is ignored.
    if (!utc || local == def) return local;
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(utc->data(), utc->data() + utc->size(), seconds);
    // The Utc text must be a whole signed 64-bit number with nothing after it. Otherwise the local
    // value stands.
    if (ec != std::errc() || end != utc->data() + utc->size()) return local;
    const DateTime moment = FromUnixTime(seconds);
    const auto apart = moment > local ? moment - local : local - moment;
    // The Utc moment wins only within 26 hours of the local value. For example, a Utc moment 2
    // hours off the local value (another zone) is returned, while one 30 hours off is taken as
    // stale and local is returned.
    return apart <= std::chrono::hours(26) ? moment : local;
}

void Config::WriteMoment(std::string_view section, std::string_view key, DateTime value) {
    Batch b;
    b.WriteDateTime(section, key, value);
    // Both keys go in one batch, so the file holds the local value and its Utc seconds together or
    // neither.
    b.WriteString(section, std::string(key) + "Utc", std::to_string(ToUnixTime(value)));
    Write(b);
}

bool Config::Has(std::string_view section, std::string_view key) const {
    return ini_.Read(section, key).has_value();
}

void Config::Batch::WriteString(std::string_view section, std::string_view key,
                                std::string_view value) {
    entries_.push_back({std::string(section), std::string(key), std::string(value)});
}

void Config::Batch::WriteInteger(std::string_view section, std::string_view key, int value) {
    WriteString(section, key, std::to_string(value));
}

void Config::Batch::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteString(section, key, value ? "1" : "0");
}

void Config::Batch::WriteTime(std::string_view section, std::string_view key, TimeOfDay value) {
    WriteString(section, key, FormatLongTime(value));
}

void Config::Batch::WriteDateTime(std::string_view section, std::string_view key, DateTime value) {
    WriteString(section, key, FormatDateTime(value));
}

void Config::Batch::WriteScrambled(std::string_view section, std::string_view key,
                                   std::string_view plain) {
    WriteString(section, key, EncryptPass(plain, kScramble));
}

// The entries go to the IniFile in the order they were added.
void Config::Write(const Batch& batch) { ini_.Write(batch.Entries()); }

ClosedToOthers CloseSettingsToOthers(const std::filesystem::path& config_file) {
    ClosedToOthers result;
    for (const std::filesystem::path& path : {config_file}) {
        unsigned was = 0;
        // CloseToOthers returns an empty text on success, or why it failed, and reports the file's
        // previous mode through was.
        const std::string why = CloseToOthers(path, &was);
        char modes[64];
        // The second mode is the old one with the "others" bits cleared: 0644 prints "(0644); now
        // 0640".
        std::snprintf(modes, sizeof modes, "(%04o); now %04o", was, was & 07770u);
        if (!why.empty()) {
            result.failed.push_back("Cannot close " + path.string() + " to other users: " + why);
        } else if (was != 0) {
            // A success adds a line only when was is nonzero. A zero was adds nothing.
            result.closed.push_back(path.string() + " was open to every user " + modes);
        }
    }
    return result;
}

void WriteArchivePassword(const Config& stored, Config::Batch& batch, std::string_view plain) {
    // The password is always added. The batch is not written here, so the caller must pass it to
    // Write.
    batch.WriteScrambled("ZIP", "Pass", plain);
    // The comparison is against the stored password descrambled, or the table default when the key
    // is missing. Stored "a", plain "b" and generation 4 add generation 5. The same password
    // leaves the generation key out of the batch.
    if (stored.Secret("ZIP", "Pass") != plain) {
        batch.WriteInteger("ZIP", "PassGeneration", stored.Integer("ZIP", "PassGeneration") + 1);
    }
}

void Config::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    // Unlike the other single writes, this goes to the IniFile directly with the text as given.
    ini_.Write(section, key, value);
}

void Config::WriteInteger(std::string_view section, std::string_view key, int value) {
    // A one-entry batch, so the stored form matches Batch::WriteInteger exactly.
    Batch b;
    b.WriteInteger(section, key, value);
    Write(b);
}

void Config::WriteBool(std::string_view section, std::string_view key, bool value) {
    Batch b;
    b.WriteBool(section, key, value);
    Write(b);
}

void Config::WriteTime(std::string_view section, std::string_view key, TimeOfDay value) {
    Batch b;
    b.WriteTime(section, key, value);
    Write(b);
}

void Config::WriteDateTime(std::string_view section, std::string_view key, DateTime value) {
    Batch b;
    b.WriteDateTime(section, key, value);
    Write(b);
}

void Config::WriteScrambled(std::string_view section, std::string_view key,
                            std::string_view plain) {
    Batch b;
    b.WriteScrambled(section, key, plain);
    Write(b);
}

}  // namespace va
