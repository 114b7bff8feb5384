// Text of the settings as UTF-8. The settings file may hold text in the Windows code page
// the console of the first installations wrote (Windows-1251) or in UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace va {

// The text itself when it is valid UTF-8; otherwise its bytes read as Windows-1251.
std::string ToUtf8(std::string_view text);

}  // namespace va
