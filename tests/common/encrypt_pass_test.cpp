/*
 * Checks the substitution table behind EncryptPass, and the function itself. The table is read as
 * consecutive pairs of plain and scrambled characters covering the letters and digits. Scrambling
 * then descrambling restores any text. Characters outside the table, and the direction values 0
 * and 3, leave text unchanged.
 */
#include "common/encrypt_pass.h"

#include <gtest/gtest.h>

#include <set>

#include "common/scramble_table.h"

namespace va {
namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(ScrambleTable, PairsEveryLetterAndDigitWithAnother) {
    std::set<char> plain, scrambled;
    // Even positions hold plain characters and odd positions their partners. Both columns must
    // equal the full 62-character alphabet, which makes the pairing one-to-one.
    for (std::size_t i = 0; i < kScrambleTable.size(); i += 2) {
        EXPECT_NE(kScrambleTable[i], kScrambleTable[i + 1]) << "paired with itself";
        plain.insert(kScrambleTable[i]);
        scrambled.insert(kScrambleTable[i + 1]);
    }
    std::set<char> all(kAlphabet.begin(), kAlphabet.end());
    EXPECT_EQ(plain, all);
    EXPECT_EQ(scrambled, all);
}

TEST(EncryptPass, ScramblesEveryLetterAndDigitAndDescramblesBack) {
    std::string scrambled = EncryptPass(kAlphabet, kScramble);
    ASSERT_EQ(scrambled.size(), kAlphabet.size());
    // No letter or digit maps to itself.
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) EXPECT_NE(scrambled[i], kAlphabet[i]);
    EXPECT_EQ(EncryptPass(scrambled, kDescramble), kAlphabet);

    for (std::string text :
         {"masterkey", "P@ss w0rd!", "ftp.example.org", "\xC3\xA9t\xC3\xA9", "", "aaaa"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(EncryptPass(EncryptPass(text, kScramble), kDescramble), text);
    }
}

TEST(EncryptPass, LeavesOtherCharactersAndOtherDirectionsAlone) {
    const std::string symbols = "!@#$%^&*()_+-=[]{};':\",./<>? \\|`~\t";
    EXPECT_EQ(EncryptPass(symbols, kScramble), symbols);
    EXPECT_EQ(EncryptPass(symbols, kDescramble), symbols);
    EXPECT_EQ(EncryptPass("Secret1", 0), "Secret1");
    EXPECT_EQ(EncryptPass("Secret1", 3), "Secret1");
    // Each character is converted once: scrambling is not its own inverse.
    EXPECT_NE(EncryptPass(EncryptPass("Secret1", kScramble), kScramble), "Secret1");
}

}  // namespace
}  // namespace va
