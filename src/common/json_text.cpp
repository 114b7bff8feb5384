/*
 * Converts the text to UTF-8, then wraps it in double quotes, escaping quotes, backslashes and
 * control characters.
 */
#include "common/json_text.h"

#include <cstdio>

#include "common/text_encoding.h"

namespace va {

std::string JsonQuoted(std::string_view raw) {
    const std::string text = ToUtf8(raw);
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if ((unsigned char)c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace va
