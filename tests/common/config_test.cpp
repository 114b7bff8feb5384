/*
 * Tests Config, the INI settings reader and writer, against real files in a temporary folder. Each
 * test writes a file or calls a Write method, then checks what the Read methods return or the
 * exact bytes on disk. The reading rules covered are integer parsing with a fallback default,
 * booleans read as integers, times and dates, and section and key lookup that ignores letter case.
 * The writing checks cover CR LF line ends, a blank line between sections, scrambled passwords and
 * the error raised when the folder is missing. The helpers that decide whether a file's bytes are
 * text in either accepted encoding are tested alongside.
 */
#include "common/config.h"

#include <gtest/gtest.h>

#include "common/encrypt_pass.h"
#include "common/text_encoding.h"
#include "support/temp_dir.h"

namespace va {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Every key is one parse case, and 99 is the default, so any value the reader rejects shows up as
// 99. HEX gives 26, not 255: lookup ignores case, so it finds hex=0x1A first. 0xFFFFFFFF wraps to
// -1. A bare "0x", "12abc", an empty value, "1 2" and 99999999999, which is beyond int range, all
// fall back to the default.
TEST(ConfigRead, IntegersAndBooleansFollowTheStoredRules) {
    TempDir dir;
    WriteFile(dir / "vconfig.ini",
              "[T]\nhex=0x1A\nHEX=0XfF\nbig=0xFFFFFFFF\nx=0x\nplain=42\nneg=-7\nplus=+5\n"
              "junk=12abc\nempty=\nspace=1 2\nhuge=99999999999\n"
              "b2=2\nbm1=-1\nb0=0\nyes=yes\n");
    Config config(dir / "vconfig.ini");
    struct Case {
        const char* key;
        int want;
    } ints[] = {
        {"hex", 26}, {"HEX", 26},  {"big", -1},   {"x", 99},     {"plain", 42}, {"neg", -7},
        {"plus", 5}, {"junk", 99}, {"empty", 99}, {"space", 99}, {"huge", 99},  {"missing", 99},
    };
    for (const Case& c : ints) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(config.ReadInteger("T", c.key, 99), c.want);
    }
    // ReadBool goes through the integer reading: a nonzero number, such as 2 or -1, is true, and 0
    // is false.
    EXPECT_TRUE(config.ReadBool("T", "b2", false));
    EXPECT_TRUE(config.ReadBool("T", "bm1", false));
    EXPECT_FALSE(config.ReadBool("T", "b0", true));
    EXPECT_TRUE(config.ReadBool("T", "yes", true));  // unreadable: the default
    // With the line above, this shows that an unparsable value follows whichever default is
    // passed.
    EXPECT_FALSE(config.ReadBool("T", "yes", false));
    EXPECT_TRUE(config.ReadBool("T", "missing", true));
}

// A time or date that is absent or does not parse yields the held value. The date text is
// day.month.year with an unpadded hour, so 04.03.2026 is 4 March.
TEST(ConfigRead, TimesDatesAndTheirDefaults) {
    TempDir dir;
    WriteFile(dir / "vconfig.ini",
              "[General]\nTime1=2:00\nTime2=bad\nLastBackupTime=04.03.2026 3:05:09\n"
              "[Other]\nLastBackupTime=yesterday\n");
    Config config(dir / "vconfig.ini");
    TimeOfDay held(9, 0);
    // A time without seconds is accepted.
    EXPECT_EQ(config.ReadTime("General", "Time1", held), TimeOfDay(2, 0));
    EXPECT_EQ(config.ReadTime("General", "Time2", held), held);
    EXPECT_EQ(config.ReadTime("General", "Time3", held), held);
    DateTime start(2026, 5, 1, 8, 0, 0);
    EXPECT_EQ(config.ReadDateTime("General", "LastBackupTime", start),
              DateTime(2026, 3, 4, 3, 5, 9));
    // The same key name in another section is looked up on its own, and "yesterday" fails to
    // parse, so start comes back.
    EXPECT_EQ(config.ReadDateTime("Other", "LastBackupTime", start), start);
    EXPECT_EQ(config.ReadDateTime("Other", "Missing", start), start);
}

TEST(ConfigRead, SpellingsOfOneEntryFindEachOther) {
    TempDir dir;
    Config config(dir / "vconfig.ini");
    // Written as one program spells it, read as the other does.
    struct Pair {
        const char *write_section, *write_key, *read_section, *read_key;
    } pairs[] = {
        {"General", "StopVA", "General", "StopVa"},
        {"General", "Postdelete", "General", "PostDelete"},
        {"Datas", "NetPath", "Datas", "NETPath"},
        {"Datas", "DbCount", "Datas", "DBCount"},
        {"FTP", "FtpActive", "FTP", "FTPActive"},
        {"Updater", "TimeOut", "Updater", "Timeout"},
        {"ZIP", "Active", "Zip", "Active"},
        {"VNetCopy", "errorcode", "vnetcopy", "errorcode"},
        {"General", "BackUpInterval", "General", "BackupInterval"},
        {"Updater", "URLFolder", "Updater", "UrlFolder"},
    };
    // Every pair gets its own value from 1 to 10, so a read that matched a different pair's entry
    // would return the wrong number.
    int n = 1;
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.read_key);
        config.WriteInteger(p.write_section, p.write_key, n);
        // A miss returns 0, which no pair writes.
        EXPECT_EQ(config.ReadInteger(p.read_section, p.read_key, 0), n);
        ++n;
    }
}

TEST(ConfigWrite, ValuesAreStoredInTheirEncodingsAndReadBack) {
    TempDir dir;
    Config config(dir / "vconfig.ini");
    config.WriteString("General", "ClientName", "Clinic One");
    config.WriteInteger("General", "CurrentArchiveNumber", -12);
    config.WriteBool("General", "OnTerminate", true);
    config.WriteBool("General", "Invisible", false);
    config.WriteTime("General", "Time1", TimeOfDay(2, 0));
    config.WriteDateTime("General", "LastBackupTime", DateTime(2026, 3, 4, 3, 5, 9));
    config.WriteScrambled("Firebird", "Password", "masterkey");
    // The expected bytes show the write format: CR LF after every line, an empty line between
    // sections, booleans as 1 and 0, and times written with seconds (2:00:00) even though 2:00 is
    // read. The password is stored as the kScramble form of its text.
    EXPECT_EQ(ReadFile(dir / "vconfig.ini"),
              "[General]\r\nClientName=Clinic One\r\nCurrentArchiveNumber=-12\r\n"
              "OnTerminate=1\r\nInvisible=0\r\nTime1=2:00:00\r\n"
              "LastBackupTime=04.03.2026 3:05:09\r\n\r\n[Firebird]\r\nPassword=" +
                  EncryptPass("masterkey", kScramble) + "\r\n");
    EXPECT_EQ(config.ReadScrambled("Firebird", "Password", "held"), "masterkey");
    // A missing scrambled key leaves the held (plain) value as it is.
    EXPECT_EQ(config.ReadScrambled("Firebird", "Missing", "held"), "held");
    // A value written by hand in plain text is descrambled all the same.
    config.WriteString("ZIP", "Pass", "plain");
    // The expected value is the descrambled form of "plain", not "plain" itself.
    EXPECT_EQ(config.ReadScrambled("ZIP", "Pass", ""), EncryptPass("plain", kDescramble));
}

// The parent folder does not exist, so the write cannot create the file, and the exception message
// names the full path.
TEST(ConfigWrite, FailureRaisesUnableToWrite) {
    TempDir dir;
    auto path = dir / "missing" / "vconfig.ini";
    Config config(path);
    EXPECT_THROW(
        {
            try {
                config.WriteInteger("General", "CurrentArchiveNumber", 1);
            } catch (const IniWriteError& e) {
                EXPECT_EQ(std::string(e.what()), "Unable to write to " + path.string());
                // The exception is rethrown so that EXPECT_THROW also checks its type after the
                // message has been checked.
                throw;
            }
        },
        IniWriteError);
}

// The two encodings a settings file's text may be in, and what is no text in either.
TEST(TextEncoding, Windows1251AndUtf8AreTextAndEveryLetterGoesBothWays) {
    // Every character of the code page comes back as its byte; 0x98 has none.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        SCOPED_TRACE(byte);
        const std::string one(1, char(byte));
        // Each byte from 0x80 up is converted to UTF-8 and back; ToWindows1251 returns nullopt
        // when a character has no byte in the code page.
        const std::optional<std::string> back = ToWindows1251(ToUtf8(one));
        EXPECT_EQ(back, byte == 0x98 ? std::nullopt : std::optional<std::string>(one));
    }
    // ASCII passes through unchanged, and each multibyte letter becomes one byte.
    EXPECT_EQ(ToWindows1251("Clinic \xd0\x9a\xd0\xbb\xd0\xb8\xd0\xbd\xd0\xb8\xd0\xba\xd0\xb0"),
              "Clinic \xca\xeb\xe8\xed\xe8\xea\xe0");
    EXPECT_EQ(ToWindows1251("\xe2\x98\x98"), std::nullopt);  // U+2618 is not in the code page
    EXPECT_EQ(ToWindows1251("\xf0\x9f\x98\x80"), std::nullopt);

    // first_non_text is the offset of the first byte that is not text, or nullopt when every byte
    // is. The cases show that each line may be in either encoding. For "A=1\nB=\xca\xeb\x98\n" the
    // offsets run A 0, = 1, 1 2, newline 3, B 4, = 5, then the two letters at 6 and 7, so 0x98 is
    // at 8. Tabs, CR LF, a control byte and DEL are judged as the table shows, and an executable's
    // leading 0x7f gives offset 0.
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<std::size_t> first_non_text;
    } cases[] = {
        {"ASCII with tabs and CR LF", "[General]\r\nClientName=A\tB\r\n", std::nullopt},
        {"Windows-1251", "[General]\nClientName=\xca\xeb\xe8\xed\xe8\xea\xe0\n", std::nullopt},
        {"a UTF-8 line whose letters hold 0x98 beside a Windows-1251 one",
         "A=\xe2\x98\x98\nB=\xca\xeb\n", std::nullopt},
        {"0x98 in a Windows-1251 line", "A=1\nB=\xca\xeb\x98\n", 8},
        {"a control byte", "A=1\nB=\x01\x02\n", 6},
        {"DEL", "A=\x7f", 2},
        {"an executable without NUL bytes",
         "\x7f"
         "ELF\x02\x01\x01\x03",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FirstNonTextByte(c.bytes), c.first_non_text);
    }
}

}  // namespace
}  // namespace va
