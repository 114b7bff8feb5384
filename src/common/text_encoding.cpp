/*
 * Converts settings text between Windows-1251 and UTF-8 through one 128-entry table of the code
 * points of the bytes from 0x80 up. IsUtf8 decides which encoding a text is in. ToUtf8 keeps valid
 * UTF-8 as it is and otherwise maps every byte through the table. ToWindows1251 looks each decoded
 * code point up in the same table, and FirstNonTextByte makes the choice line by line.
 */
#include "common/text_encoding.h"

#include <cstdint>

namespace va {

namespace {

// The characters of the bytes 0x80 to 0xFF in Windows-1251 (0x98, unassigned, as U+FFFD).
constexpr std::uint16_t kWindows1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// At most three bytes are written, enough for an ASCII byte or any table value; 0x20AC, for
// example, becomes E2 82 AC.
void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | (code >> 6));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xE0 | (code >> 12));
        out += char(0x80 | ((code >> 6) & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

}  // namespace

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        // Lead bytes C0, C1 and F5 to FF, and a continuation byte where a lead is expected, fall
        // to the return false below; an ASCII byte keeps more at 0.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
        } else if (c >= 0x80) {
            return false;
        }
        // The last continuation byte, at i + more, must lie inside the text: a lone C3 at the end
        // fails, since i + more = 1 = size.
        if (i + more >= text.size() && more > 0) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += more + 1;
    }
    return true;
}

std::string ToUtf8(std::string_view text) {
    // A text with even one invalid sequence is converted whole, so any valid UTF-8 in it is also
    // read byte by byte as Windows-1251.
    if (IsUtf8(text)) return std::string(text);
    std::string out;
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        AppendUtf8(out, c < 0x80 ? c : kWindows1251[c - 0x80]);
    }
    return out;
}

std::optional<std::string> ToWindows1251(std::string_view utf8) {
    if (!IsUtf8(utf8)) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // The IsUtf8 check above guarantees that the continuation bytes read here exist and that
        // the lead is at least C2, so no code point below 0x80 reaches the lookup.
        const std::size_t more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        if (more == 3) return std::nullopt;  // beyond the Basic Multilingual Plane
        // For D0 90 the mask leaves 0x10, and the loop gives (0x10 << 6) | 0x10 = 0x410.
        unsigned code = c & (more == 2 ? 0x0F : 0x1F);
        for (std::size_t k = 1; k <= more; ++k) {
            code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        i += more + 1;
        const std::uint16_t* found = nullptr;
        // U+FFFD is skipped so that the table's unassigned slot is never written back as a byte;
        // that character gives nothing instead.
        if (code != 0xFFFD) {
            for (const std::uint16_t& mapped : kWindows1251) {
                if (mapped == code) found = &mapped;
            }
        }
        if (!found) return std::nullopt;
        out += char(0x80 + (found - kWindows1251));
    }
    return out;
}

std::optional<std::size_t> FirstNonTextByte(std::string_view bytes) {
    for (std::size_t start = 0; start < bytes.size();) {
        // Lines are split at LF, which is itself never tested. The offset returned counts from the
        // start of bytes, so "ab\n\x01" gives 3.
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view line = bytes.substr(start, end - start);
        const bool utf8 = IsUtf8(line);
        for (std::size_t i = 0; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            const bool control = (c < 0x20 && c != '\t' && c != '\r') || c == 0x7F;
            // 0x98 counts only in a line that is not valid UTF-8, because inside UTF-8 it is an
            // ordinary continuation byte.
            if (control || (!utf8 && c == 0x98)) return start + i;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace va
