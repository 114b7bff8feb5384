// The scrambling of stored passwords and other confidential settings.
#pragma once

#include <string>
#include <string_view>

namespace va {

inline constexpr int kScramble = 1;
inline constexpr int kDescramble = 2;

// Direction 1 (kScramble) replaces each ASCII letter and digit by its partner in the
// scramble table, direction 2 (kDescramble) reverses that; any other direction returns
// the text unchanged. Other characters are never changed; the result has the length
// of the text.
std::string EncryptPass(std::string_view text, int direction);

}  // namespace va
