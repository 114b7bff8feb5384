// The generation records file: what readers get back, which generation is the newest
// good one, and which record holds an FTP slot.
#include "service/backup/generation_records.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace va {
namespace {

GenerationRecord Made(int entry, int number, std::int64_t sequence, const char* state) {
    GenerationRecord r;
    r.entry = entry;
    r.number = number;
    r.sequence = sequence;
    r.state = state;
    r.source = "/srv/firebird/DATA.FDB";
    r.backup = {"/srv/backup/DATA_" + std::to_string(number) + ".Gbk", 1000 + number, "ab12"};
    return r;
}

TEST(GenerationRecords, TheNewestGoodGenerationIsTheLatestRunsAndNeverAnUnprovenOne) {
    test::TempDir dir;
    GenerationRecords records(dir / "generations.ini");
    EXPECT_FALSE(records.NewestGood(1));  // no file: no records
    const std::int64_t first = records.BeginRun();
    const std::int64_t second = records.BeginRun();
    EXPECT_GT(second, first);
    // Two runs in one second: the sequence, not the time, says which is later.
    records.Put(Made(1, 3, second, GenerationRecord::kProven));
    records.Put(Made(1, 1, first, GenerationRecord::kProven));
    EXPECT_EQ(records.NewestGood(1)->number, 3);
    records.Put(Made(1, 2, records.BeginRun(), GenerationRecord::kUnproven));
    EXPECT_EQ(records.NewestGood(1)->number, 3);
    records.Put(Made(1, 3, records.BeginRun(), GenerationRecord::kTesting));
    EXPECT_EQ(records.NewestGood(1)->number, 1);
    EXPECT_FALSE(records.NewestGood(2));
}

TEST(GenerationRecords, WhatIsPutReadsBackAndAnFtpSlotHoldsOneGeneration) {
    test::TempDir dir;
    GenerationRecords records(dir / "generations.ini");
    GenerationRecord one = Made(2, 1, records.BeginRun(), GenerationRecord::kProven);
    one.archive = {"/srv/backup/DATA_1.Gbk_.zip", 400, "cd34"};
    one.ftp = {"DATA_1.Gbk_.zip", 400, "cd34"};
    one.restore_error = "two\nlines";
    records.Put(one);
    GenerationRecord two = Made(2, 2, records.BeginRun(), GenerationRecord::kProven);
    two.archive_error = "disk full";
    two.ftp = {"DATA_1.Gbk_.zip", 1002, "ab12"};  // the same slot: generation 1 is gone from it
    records.Put(two);

    std::optional<GenerationRecord> back = records.Find(2, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->archive.path, "/srv/backup/DATA_1.Gbk_.zip");
    EXPECT_EQ(back->archive.bytes, 400);
    EXPECT_EQ(back->backup.sha256, "ab12");
    EXPECT_EQ(back->restore_error, "two lines");
    EXPECT_FALSE(back->ftp.Present());
    back = records.Find(2, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ftp.path, "DATA_1.Gbk_.zip");
    EXPECT_EQ(back->archive_error, "disk full");
    EXPECT_FALSE(back->archive.Present());
    EXPECT_EQ(records.ReadAll().size(), 2u);
}

}  // namespace
}  // namespace va
