// Text for the JSON the commands print: a string quoted and escaped, in UTF-8 whatever the
// encoding it came in.
#pragma once

#include <string>
#include <string_view>

namespace va {

std::string JsonQuoted(std::string_view raw);

}  // namespace va
