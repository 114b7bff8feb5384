/*
 * Swaps each character for its partner in the scramble table, searching the plain entries to
 * scramble and the scrambled entries to descramble.
 */
#include "common/encrypt_pass.h"

#include "common/scramble_table.h"

namespace va {

std::string EncryptPass(std::string_view text, int direction) {
    std::string out(text);
    if (direction != kScramble && direction != kDescramble) return out;
    const std::size_t from = direction == kScramble ? 0 : 1;
    for (char& c : out) {
        for (std::size_t i = from; i < kScrambleTable.size(); i += 2) {
            if (kScrambleTable[i] == c) {
                // i ^ 1 moves to the other member of the pair: 4 gives 5, and 5 gives 4.
                c = kScrambleTable[i ^ 1];
                break;
            }
        }
    }
    return out;
}

}  // namespace va
