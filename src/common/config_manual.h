// The manual page vconfig.ini(5), made from the key table so that the page, varchive-config
// and the programs never disagree about a key: its section, type, range, default, words,
// writer and meaning.
#pragma once

#include <string>
#include <string_view>

#include "common/config_keys.h"

namespace va {

// The whole page, in roff (man(7) macros).
std::string ConfigManualPage();

// What the table says of one key's value, as the page shows it: "number from 0 to 65535,
// default 25", "one of none, starttls, tls, default none", "switch, default 0, state".
std::string KeySummary(const ConfigKey& key);

// Text made safe for roff: backslashes doubled as \e, minus signs made \-, and a line
// that would start with a control character guarded.
std::string RoffText(std::string_view text);

}  // namespace va
