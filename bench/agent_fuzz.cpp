// A seeded random test of what the update agent reads from the network: the command
// decoder and the two reply parsers are fed inputs built from the grammar's own words,
// separators, line ends, NULs and high bytes, and must neither crash nor break their
// promises. Run under AddressSanitizer for the most of it.
//
//   agent_fuzz [INPUTS] [SEED]      (default: 1000000 inputs, seed 1)
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "service/agent/dm_auto.h"
#include "support/installation.h"
#include "support/manual_clock.h"

namespace {

// The separators "," ";" and "|" appear twice each, so a random pick lands on them twice as often
// as on any other piece. A piece whose first byte is NUL is appended as a single NUL byte by
// RandomInput.
const char* const kPieces[] = {"P_SIMP",
                               "P_LAB",
                               "P_DENT",
                               "P_HIS",
                               "P_REG",
                               "P_PIMP",
                               "P_ARCHIVE",
                               "P_DATA",
                               "P_DATAVLAB",
                               "P_DATADENTAL",
                               "UP_EXE_ONLY",
                               "UP_EXE_SQL",
                               "UP_FULL",
                               "B_NO_BACKUP",
                               "B_BACKUP_RESTORE",
                               ",",
                               ",",
                               ";",
                               ";",
                               "|",
                               "|",
                               "false",
                               "0",
                               "1",
                               "-1",
                               "4711",
                               "2147483648",
                               "0x1F",
                               " ",
                               "\r\n",
                               "\n",
                               "\r",
                               std::string_view("\0", 1).data(),
                               "\xEF\xBB\xBF",
                               "\xFF\xFE",
                               "\xD0\xBF",
                               "p_simp",
                               "%",
                               "=",
                               "&"};

// A command string of the grammar's shape, of 1 to 12 commands, now and then mutated.
std::string GrammarInput(std::mt19937_64& random) {
    static const char* const programs[] = {"P_SIMP", "P_LAB",  "P_DENT",   "P_HIS",
                                           "P_REG",  "P_PIMP", "P_ARCHIVE"};
    static const char* const databases[] = {"P_DATA", "P_DATAVLAB", "P_DATADENTAL"};
    static const char* const updates[] = {"UP_EXE_ONLY", "UP_EXE_SQL", "UP_FULL"};
    static const char* const backups[] = {"B_NO_BACKUP", "B_BACKUP_RESTORE"};
    std::string input;
    // Between 1 and 12 commands. Each command is five comma-separated fields ending in ";".
    const int commands = 1 + int(random() % 12);
    for (int i = 0; i < commands; ++i) {
        // The number field ranges from -50 to 99949, so negative numbers and zero turn up now and
        // then. The other fields always come from the valid word lists.
        input += std::to_string(int(random() % 100000) - 50) + "," + programs[random() % 7] + "," +
                 databases[random() % 3] + "," + updates[random() % 3] + "," +
                 backups[random() % 2] + ";";
    }
    // Zero, one or two mutations. Each overwrites one random position with any byte, so most
    // inputs stay close to the grammar. An empty input is skipped, which avoids taking a modulus
    // by zero.
    for (int m = int(random() % 3); m > 0 && !input.empty(); --m) {
        input[random() % input.size()] = char(random() % 256);
    }
    return input;
}

std::string RandomInput(std::mt19937_64& random) {
    // Half of the inputs follow the grammar; the other half are free sequences of pieces.
    if (random() % 2 == 0) return GrammarInput(random);
    std::string input;
    // Between 0 and 39 pieces, so the empty string is among the inputs.
    const int pieces = int(random() % 40);
    for (int i = 0; i < pieces; ++i) {
        // About one piece in eight is a single random byte instead of a listed word.
        if (random() % 8 == 0) {
            input += char(random() % 256);
        } else {
            // The entry count comes from sizeof, so a new entry in kPieces is picked up with no
            // other change.
            const char* piece = kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
            // Converting a NUL-first piece through std::string(const char*) would yield an empty
            // string, so one NUL byte is appended explicitly.
            input += *piece == '\0' ? std::string(1, '\0') : std::string(piece);
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    const long inputs = argc > 1 ? std::atol(argv[1]) : 1000000;
    // The same seed replays the same sequence of inputs, so the input number printed on a failure
    // can be reproduced.
    std::mt19937_64 random(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
    va::test::Installation home;
    va::Paths paths(home.Home(), home / "VUpdates", "nbackup", home / "programs");
    va::test::ManualClock clock;
    va::TDMAuto agent(paths, clock, home.Settings(), nullptr);
    long decoded = 0;
    for (long i = 0; i < inputs; ++i) {
        const std::string input = RandomInput(random);
        const int count = agent.DecodeVCommand(input);
        // The decoder's count must lie between 0 and kMaxCommands, whatever the input.
        if (count < 0 || count > va::TDMAuto::kMaxCommands) {
            std::fprintf(stderr, "input %ld: %d commands\n", i, count);
            return 1;
        }
        // Decoded commands are read from index 1 to count, so entry 0 is not checked.
        for (int k = 1; k <= count; ++k) {
            const va::TVCompCommand& c = agent.Commands[std::size_t(k)];
            // Every decoded command must carry database and update types from 1 to 3 and a backup
            // type of 0 or 1. Its text must end with ";".
            if (c.DatabaseType < 1 || c.DatabaseType > 3 || c.UpdateType < 1 || c.UpdateType > 3 ||
                c.BackupType < 0 || c.BackupType > 1 || !c.Command.ends_with(";")) {
                std::fprintf(stderr, "input %ld: command %d decoded wrongly\n", i, k);
                return 1;
            }
        }
        // Counts the inputs that yielded at least one command, as a rough measure of how much of
        // the grammar got through.
        decoded += count > 0;
        const va::ReadReply reply = va::SplitReadReply(input);
        // Splitting a read reply only takes pieces of the input, so the three parts together can
        // never be longer than it.
        if (reply.vcommand.size() + reply.status.size() + reply.work.size() > input.size()) {
            std::fprintf(stderr, "input %ld: the read reply grew\n", i);
            return 1;
        }
        (void)va::ParseConfigInteger(reply.status);
        (void)va::ParseConfigInteger(va::WriteReplyStatus(input));
        // This also runs at input 0. The error_code overload keeps a missing log from throwing.
        if (i % 100000 == 0) {
            std::error_code ignored;  // keeps the log from filling the disk
            std::filesystem::resize_file(home / "autoUpdate.log", 0, ignored);
        }
    }
    std::printf("%ld inputs, %ld decoded to commands, no crash and no broken promise\n", inputs,
                decoded);
    return 0;
}
