// Text of the settings as UTF-8. The settings file may hold text in the Windows code page
// the console of the first installations wrote (Windows-1251) or in UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace va {

// The text itself when it is valid UTF-8; otherwise its bytes read as Windows-1251.
std::string ToUtf8(std::string_view text);

// Whether the bytes are valid UTF-8 (plain ASCII is).
bool IsUtf8(std::string_view text);

// The UTF-8 text in Windows-1251; nothing when it holds a character the code page lacks.
std::optional<std::string> ToWindows1251(std::string_view utf8);

// The offset of the first byte that is not text in the installation's encodings, nothing
// when all are: a control byte other than tab, CR and LF, or a byte that is no character
// of its line's encoding. Each line is UTF-8 when it is valid UTF-8 and Windows-1251
// otherwise (a file the first consoles wrote may have gained UTF-8 lines since), so only
// 0x98, which Windows-1251 leaves unassigned, is not text above 0x7F.
std::optional<std::size_t> FirstNonTextByte(std::string_view bytes);

}  // namespace va
