// The generation records file: what readers get back, which generation is the newest
// good one, which record holds a shared file, which slot the next run writes, and that a
// file cut or changed is never read as fewer records.
#include "service/backup/generation_records.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "service/backup/generation_inventory.h"
#include "support/temp_dir.h"

namespace va {
namespace {

// Builds a record whose backup fields follow from the generation number. Generation 3 gets
// /srv/backup/DATA_3.Gbk, 1003 bytes and a time of 02:00:03. Every record shares one source path,
// and NewestRecord matches on that path as well as on the entry.
GenerationRecord Made(int entry, int number, std::int64_t sequence, const char* state) {
    GenerationRecord r;
    r.entry = entry;
    r.number = number;
    r.sequence = sequence;
    r.state = state;
    r.source = "/srv/firebird/DATA.FDB";
    r.backup = {"/srv/backup/DATA_" + std::to_string(number) + ".Gbk", 1000 + number, "ab12",
                DateTime(2026, 12, 1, 2, 0, number)};
    return r;
}

TEST(GenerationRecords, TheNewestRecordIsTheLatestRunsAndTheNewestGoodNeverAnUnprovenOne) {
    test::TempDir dir;
    GenerationRecords records(dir / "generations.ini");
    EXPECT_TRUE(records.ReadAll().empty());  // no file: no records
    EXPECT_FALSE(records.Exists());
    // BeginRun hands out sequences that grow with each call. The test stamps records with them, so
    // a later call marks a later run.
    const std::int64_t first = records.BeginRun();
    const std::int64_t second = records.BeginRun();
    EXPECT_GT(second, first);
    // Returns the number of the newest record for entry 1 and DATA.FDB, or 0 when none qualifies.
    // With good_only, the unproven and testing records below are passed over.
    auto newest = [&](bool good_only) {
        auto r = NewestRecord(records.ReadAll(), 1, "/srv/firebird/DATA.FDB", good_only);
        return r ? r->number : 0;
    };
    // Two runs in one second: the sequence, not the time, says which is later.
    records.Put(Made(1, 3, second, GenerationRecord::kProven));
    // Generation 1 is put after generation 3 but carries the earlier sequence, and 3 stays newest:
    // the order of the Put calls does not decide.
    records.Put(Made(1, 1, first, GenerationRecord::kProven));
    EXPECT_EQ(newest(true), 3);
    // Generation 2 takes the latest sequence but is unproven. The good-only search still returns
    // 3, while the plain search returns 2.
    records.Put(Made(1, 2, records.BeginRun(), GenerationRecord::kUnproven));
    EXPECT_EQ(newest(true), 3);
    EXPECT_EQ(newest(false), 2);
    // Putting generation 3 again replaces its record. Now in testing, it no longer counts as good,
    // so proven generation 1 is the newest good, though 2 and 3 have later sequences.
    records.Put(Made(1, 3, records.BeginRun(), GenerationRecord::kTesting));
    EXPECT_EQ(newest(true), 1);
    // Entry 2 has no records at all, so the search finds nothing.
    EXPECT_FALSE(NewestRecord(records.ReadAll(), 2, "/srv/firebird/DATA.FDB", true));
    // Another database under the same entry number is another entry's history.
    EXPECT_FALSE(NewestRecord(records.ReadAll(), 1, "/srv/firebird/OTHER.FDB", false));
}

TEST(GenerationRecords, WhatIsPutReadsBackAndASharedFileHoldsOneGeneration) {
    test::TempDir dir;
    GenerationRecords records(dir / "generations.ini");
    // Generation 1 fills every location and two errors, so that each field's round trip through
    // the file can be checked.
    GenerationRecord one = Made(2, 1, records.BeginRun(), GenerationRecord::kProven);
    one.archive = {"/srv/backup/DATA_1.Gbk_.zip", 400, "cd34", DateTime(2026, 12, 1, 2, 0, 9)};
    one.ftp = {"DATA_1.Gbk_.zip", 400, "cd34", {}};
    one.mapped = {"/mnt/map/DATA.Gbk", 1001, "ab12", DateTime(2026, 12, 1, 2, 1, 0)};
    // A newline in an error does not survive the file: it reads back as a space, giving "two
    // lines".
    one.restore_error = "two\nlines";
    one.upload_error = "Upload error: 550";
    records.Put(one);
    GenerationRecord two = Made(2, 2, records.BeginRun(), GenerationRecord::kProven);
    two.archive_error = "disk full";
    two.reserve_error = "NETWORK: Error during netcopy: No such file or directory";
    // Generation 2 names the same FTP file and the same mapped path as generation 1, so those
    // copies now hold generation 2.
    two.ftp = {"DATA_1.Gbk_.zip", 1002, "ab12", {}};  // the same slot: generation 1 is gone
    two.mapped = {"/mnt/map/DATA.Gbk", 1002, "ab12", DateTime(2026, 12, 2, 2, 1, 0)};
    records.Put(two);

    std::optional<GenerationRecord> back = records.Find(2, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->archive.path, "/srv/backup/DATA_1.Gbk_.zip");
    EXPECT_EQ(back->archive.bytes, 400);
    EXPECT_EQ(back->archive.modified, DateTime(2026, 12, 1, 2, 0, 9));
    EXPECT_EQ(back->backup.sha256, "ab12");
    EXPECT_EQ(back->restore_error, "two lines");
    EXPECT_EQ(back->upload_error, "Upload error: 550");
    // Generation 1's FTP and mapped copies read back as absent: a shared file belongs only to the
    // later generation that was put into it.
    EXPECT_FALSE(back->ftp.Present());
    EXPECT_FALSE(back->mapped.Present());
    back = records.Find(2, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ftp.path, "DATA_1.Gbk_.zip");
    EXPECT_EQ(back->mapped.modified, DateTime(2026, 12, 2, 2, 1, 0));
    EXPECT_EQ(back->archive_error, "disk full");
    // FailedSteps turns the archive and reserve errors into sentences in that order, with each
    // error text in parentheses.
    EXPECT_EQ(FailedSteps(*back),
              (std::vector<std::string>{
                  "its archive could not be made (disk full)",
                  "its reserve copy failed (NETWORK: Error during netcopy: No such file or "
                  "directory)"}));
    // Generation 2 was given only an archive error and no archive, so its archive reads as absent.
    EXPECT_FALSE(back->archive.Present());
    // Taking the shared copies from generation 1 does not drop its record: both records remain.
    EXPECT_EQ(records.ReadAll().size(), 2u);
}

TEST(GenerationRecords, AFileCutOrChangedIsUnreadableNeverFewerRecords) {
    test::TempDir dir;
    const auto file = dir / "generations.ini";
    GenerationRecords records(file);
    // Three proven records make a file with three sections and an end line, which the cases below
    // damage.
    for (int n = 1; n <= 3; ++n) records.Put(Made(1, n, records.BeginRun(), "proven"));
    const std::string whole = *ReadWholeFile(file);
    // The "changed" case replaces the 12 characters of the first State=proven, so every section is
    // still present and only its content differs.
    const std::size_t at = whole.find("State=proven");
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"cut in a record", whole.substr(0, whole.size() / 2)},
        {"cut before its end line", whole.substr(0, whole.rfind("[End]"))},
        {"a record changed", whole.substr(0, at) + "State=unproven" + whole.substr(at + 12)},
        {"a record taken out", whole.substr(0, whole.find("[Entry1.Generation2]")) +
                                   whole.substr(whole.find("[Entry1.Generation3]"))},
    };
    // Each damaged text is written in place. ReadAll must throw rather than return the records it
    // could parse, and Put throws as well instead of writing over the damaged file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileAtomically(file, c.text, 0640);
        EXPECT_THROW(records.ReadAll(), RecordsUnreadable);
        EXPECT_THROW(records.Put(Made(1, 1, 9, "proven")), RecordsUnreadable);
    }
    // A file of the first format, without an end, is read as it is.
    WriteFileAtomically(file,
                        "[Records]\nLastSequence=4\n\n[Entry1.Generation2]\nSource=/d.fdb\n"
                        "Sequence=4\nState=proven\nBackup=/b/d_2.Gbk\nBackupBytes=9\n",
                        0640);
    // This older form has no [End] line, yet it still yields its one record with its byte count of
    // 9.
    ASSERT_EQ(records.ReadAll().size(), 1u);
    EXPECT_EQ(records.ReadAll()[0].backup.bytes, 9);
}

TEST(GenerationRecords, TheNextSlotHoldsTheOldestGenerationAndGoesRoundWithoutRecords) {
    // Only the keys that RotationSlot compares are set: entry, number and sequence.
    auto record = [](int entry, int number, std::int64_t sequence) {
        GenerationRecord r;
        r.entry = entry;
        r.number = number;
        r.sequence = sequence;
        return r;
    };
    struct Case {
        const char* what;
        std::vector<GenerationRecord> records;
        int current, count, expected;
    } cases[] = {
        {"no records: round from the current", {}, 2, 3, 3},
        {"no records: wraps", {}, 3, 3, 1},
        {"one slot", {record(1, 1, 5)}, 1, 1, 1},
        {"an empty slot first", {record(1, 1, 1), record(1, 2, 2)}, 2, 3, 3},
        {"the oldest, not the next", {record(1, 1, 5), record(1, 2, 2), record(1, 3, 4)}, 1, 3, 2},
        {"a slot is as new as its newest entry",
         {record(1, 1, 1), record(2, 1, 6), record(1, 2, 4), record(2, 2, 4)},
         2,
         2,
         2},
        {"numbers beyond the count do not count", {record(1, 1, 3), record(1, 5, 1)}, 1, 2, 2},
    };
    // Worked case "a slot is as new as its newest entry": slot 1's newest sequence is 6 and slot
    // 2's is 4, so slot 2 is the oldest and is chosen. With no records the slot after current is
    // taken: 3 after 2, and 1 after 3 when count is 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RotationSlot(c.records, c.current, c.count), c.expected);
    }
}

}  // namespace
}  // namespace va
