// The installation's scramble table for stored passwords: 62 pairs (plain, scrambled)
// of the characters A-Z, a-z, 0-9. Every plain character appears once, every scrambled
// character once, and no character is paired with itself. Every program of one
// installation must carry this same table: the console scrambles what the service
// descrambles.
#pragma once

#include <string_view>

namespace va {

inline constexpr std::string_view kScrambleTable =
    "AgBpCtDsE5FkGcH9IYJyK0LEMHNDOVPaQvR3SJTeUnVdWKXGY4Z7aMbocZdIeRfFgbh2iUjNkjlhmTn6oupBqLrO"
    "swtCumvxwlx8ySzA0Q1f2r3i415z6X7q8P9W";

static_assert(kScrambleTable.size() == 124);

}  // namespace va
