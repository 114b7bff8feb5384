// The Firebird client wrapper against the real test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "firebird/database.h"
#include "firebird/services.h"
#include "support/firebird_server.h"
#include "support/temp_dir.h"

namespace va {
namespace {

using test::SharedFirebirdServer;

// PositionalSql replaces each :name with ? and returns the names in order, with their spelling
// kept. Text inside single quotes, such as ':x' and 'a:b', stays as it is. The operators <= and <>
// next to a parameter also stay intact.
TEST(PositionalSql, NamedParametersBecomeQuestionMarksOutsideQuotes) {
    auto [sql, names] =
        fb::PositionalSql("select ':x' from t where (a<=:otdata) and b<>:ExcludeIPS and c='a:b'");
    EXPECT_EQ(sql, "select ':x' from t where (a<=?) and b<>? and c='a:b'");
    EXPECT_EQ(names, (std::vector<std::string>{"otdata", "ExcludeIPS"}));
}

// Each test gets its own writable folder, named after the test, and a fresh client.fdb with three
// rows. Ids 1 and 2 are on or before 04.03.2026 3:05:09, and id 3 has a null note.
class FirebirdClient : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = server_.MakeWritableDir(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        database_ = folder_ / "client.fdb";
        server_.CreateDatabase(database_,
                               "create table log (id integer, data timestamp, note varchar(20));\n"
                               "insert into log values (1, '2026-03-01 10:00:00', 'old');\n"
                               "insert into log values (2, '2026-03-04 03:05:09', 'edge');\n"
                               "insert into log values (3, '2026-03-05 00:00:00', null);\n");
    }
    // A Login is user, password and character set. Target adds the server host, which the service
    // manager calls below need.
    fb::Login Sysdba() const { return {"SYSDBA", server_.Password(), "UTF8"}; }
    fb::ServiceTarget Target() const { return {server_.Host(), Sysdba()}; }

    // Refers to the single server shared by the whole test binary, so its host and password are
    // the same in every test.
    test::FirebirdServer& server_ = SharedFirebirdServer();
    std::filesystem::path folder_;
    std::filesystem::path database_;
};

TEST_F(FirebirdClient, StatementsWithNamedParametersRowsAndRowsAffected) {
    fb::Attachment db = fb::Attachment::Connect(server_.Dsn(database_), Sysdba());
    fb::Transaction tra = db.StartTransaction();
    // Parameter names match without regard to case: "OTDATA" binds to :otdata. Row 2 equals the
    // parameter exactly, so <= returns ids 1 and 2.
    auto rows = db.Query(tra, "select id, data, note from log where data<=:otdata order by id",
                         {{"OTDATA", DateTime(2026, 3, 4, 3, 5, 9)}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Text("ID"), "1");
    // Column lookup also ignores case. A timestamp comes back as text in the fixed form dd.mm.yyyy
    // H:MM:SS, with no leading zero on the hour.
    EXPECT_EQ(rows[1].Text("data"), "04.03.2026 3:05:09");
    EXPECT_EQ(rows[1].Text("NOTE"), "edge");
    // Execute returns the number of rows affected. The same two rows are deleted, and the blanks
    // around the statement do no harm.
    EXPECT_EQ(db.Execute(tra, " delete from log where (data<=:otdata) ",
                         {{"otdata", DateTime(2026, 3, 4, 3, 5, 9)}}),
              2);
    tra.Commit();
    EXPECT_FALSE(tra.Active());
    fb::Transaction check = db.StartTransaction();
    // A fresh transaction after the commit sees the delete.
    auto left = db.Query(check, "select id, note from log where note is null or note=:n",
                         {{"n", std::string("x")}});
    ASSERT_EQ(left.size(), 1u);
    // Only id 3 remains, since no note equals 'x'. Its null note reads as empty text.
    EXPECT_EQ(left[0].Text("note"), "");
}

TEST_F(FirebirdClient, ErrorsCarryTheServersTextAndNeverThePassword) {
    fb::Attachment db = fb::Attachment::Connect(server_.Dsn(database_), Sysdba());
    fb::Transaction tra = db.StartTransaction();
    try {
        db.Execute(tra, "delete from no_such_table");
        FAIL() << "no error";
    } catch (const fb::Error& e) {
        // The error text carries the server's own message and the table name in upper case, as the
        // server reports it.
        EXPECT_NE(std::string(e.what()).find("Table unknown"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
    }
    try {
        fb::Attachment::Connect(server_.Dsn(database_), {"SYSDBA", "wrong-Secret", ""});
        FAIL() << "no error";
    } catch (const fb::Error& e) {
        // A wrong password must fail with a message that mentions the password, without ever
        // repeating the password that was given.
        EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("wrong-Secret"), std::string::npos);
    }
}

TEST_F(FirebirdClient, SweepBackupAndRestoreThroughTheServiceManager) {
    // Sweep, Backup and Restore go through the service manager on Target's host, not through an
    // attachment.
    fb::Sweep(Target(), database_.string());
    std::vector<std::string> lines;
    auto backup = folder_ / "client.fbk";
    // Each line of the backup's output reaches the callback. The test expects more than ten lines
    // and at least one that names the LOG table.
    fb::Backup(Target(), database_.string(), backup.string(),
               [&](const std::string& line) { lines.push_back(line); });
    EXPECT_GT(lines.size(), 10u);
    EXPECT_TRUE(std::filesystem::exists(backup));
    bool table_line = false;
    for (const auto& l : lines) table_line |= l.find("LOG") != std::string::npos;
    EXPECT_TRUE(table_line);

    auto restored = folder_ / "client.VRestore";
    std::vector<std::string> restore_lines;
    // The restore creates client.VRestore with 4096-byte pages. The row count of 3 and the page
    // size read from mon$database confirm both the data and the page size.
    fb::Restore(Target(), backup.string(), restored.string(), 4096,
                [&](const std::string& line) { restore_lines.push_back(line); });
    fb::Attachment db = fb::Attachment::Connect(server_.Dsn(restored), Sysdba());
    fb::Transaction tra = db.StartTransaction();
    EXPECT_EQ(db.Query(tra, "select count(*) as n from log")[0].Text("N"), "3");
    EXPECT_EQ(db.Query(tra, "select mon$page_size as p from mon$database")[0].Text("P"), "4096");

    // A null callback is accepted. Each failure in turn must surface as fb::Error: a missing
    // source database, a target folder that does not exist, a file that is not a backup, and a
    // wrong password.
    EXPECT_THROW(fb::Backup(Target(), (folder_ / "missing.fdb").string(),
                            (folder_ / "x.fbk").string(), nullptr),
                 fb::Error);
    EXPECT_THROW(fb::Backup(Target(), database_.string(), "/no/such/folder/x.fbk", nullptr),
                 fb::Error);
    test::WriteFile(folder_ / "damaged.fbk", "this is no backup");
    EXPECT_THROW(fb::Restore(Target(), (folder_ / "damaged.fbk").string(),
                             (folder_ / "damaged.VRestore").string(), 4096, nullptr),
                 fb::Error);
    fb::ServiceTarget wrong = Target();
    wrong.login.password = "wrong";
    EXPECT_THROW(fb::Sweep(wrong, database_.string()), fb::Error);
}

// A backup the server reads from this process, a byte source at a time.
fb::ByteSource FromString(const std::string& bytes, std::size_t stop_at = std::string::npos) {
    // The read position lives in a shared_ptr, so every copy of the returned function reads from
    // one shared offset. The bytes are captured by reference, so the caller's string must outlive
    // the source.
    auto offset = std::make_shared<std::size_t>(0);
    return [&bytes, offset, stop_at](char* buffer, std::size_t size) {
        const std::size_t end = std::min(bytes.size(), stop_at);
        // The inner min keeps end - offset from going below zero. For example, with 10 bytes,
        // stop_at 5, offset 3 and a request for 4: end is 5, 2 bytes are left, and 2 are copied.
        // The next call, at offset 5, returns 0, which marks the end of the data.
        const std::size_t n = std::min(size, end - std::min(end, *offset));
        std::memcpy(buffer, bytes.data() + *offset, n);
        *offset += n;
        return n;
    };
}

TEST_F(FirebirdClient, ARestoreCountsOnlyWhenTheServerReachedTheEndOfTheBackup) {
    // The execute block inserts 20000 rows, ids 0 to 19999, each padded with 150 'x' followed by
    // its id. The row counts after each whole restore check for all of them.
    server_.RunSql(database_,
                   "create table rows_ (id integer primary key, pad varchar(200));\ncommit;\n"
                   "set term ^;\nexecute block as declare i integer = 0; begin\n"
                   "  while (i < 20000) do begin\n"
                   "    insert into rows_ values (:i, lpad('', 150, 'x') || :i); i = i + 1;\n"
                   "  end\nend^\nset term ;^\n");
    const auto backup = folder_ / "rows.fbk";
    fb::Backup(Target(), database_.string(), backup.string(), nullptr);
    const std::string bytes = test::ReadFile(backup);
    // Attaches to a restored database and returns its row count as text.
    auto rows = [&](const std::filesystem::path& db) {
        fb::Attachment a = fb::Attachment::Connect(server_.Dsn(db), Sysdba());
        fb::Transaction tra = a.StartTransaction();
        return a.Query(tra, "select count(*) as n from rows_")[0].Text("N");
    };

    // Whole: from the file and from a stream, with the closing line among the lines.
    std::vector<std::string> lines;
    // The callback gathers every line of the restore. IsRestoreClosingLine must find the line that
    // marks a restore that reached the end of the backup.
    fb::Restore(Target(), backup.string(), (folder_ / "file.fdb").string(), 0,
                [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(rows(folder_ / "file.fdb"), "20000");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), fb::IsRestoreClosingLine));
    // The same restore, but with the backup pulled through the ByteSource rather than read from a
    // file.
    fb::RestoreFromStream(Target(), FromString(bytes), (folder_ / "stream.fdb").string(), 0,
                          nullptr, fb::RestoreMode::kCreateOnly);
    EXPECT_EQ(rows(folder_ / "stream.fdb"), "20000");

    // Half of the backup: the server restores a part without an error of its own.
    const auto half = folder_ / "half.fbk";
    test::WriteFile(half, bytes.substr(0, bytes.size() / 2));
    // Only the first half of the backup reaches the server here.
    server_.GiveToServer(half);
    try {
        fb::Restore(Target(), half.string(), (folder_ / "half.fdb").string(), 0, nullptr);
        FAIL() << "a half backup restored";
    } catch (const fb::Incomplete& e) {
        EXPECT_NE(std::string(e.what()).find("the restore stopped before its end"),
                  std::string::npos)
            << e.what();
    }
    // This source returns 0 at half the bytes. The restore must still end with an fb::Error.
    EXPECT_THROW(fb::RestoreFromStream(Target(), FromString(bytes, bytes.size() / 2),
                                       (folder_ / "half-stream.fdb").string(), 0, nullptr,
                                       fb::RestoreMode::kCreateOnly),
                 fb::Error);
    // A source that fails ends the restore with its own error.
    auto failing = [](char*, std::size_t) -> std::size_t { throw fb::Error("source broke"); };
    // The source throws on its first read. The caller must get that exception's exact message, not
    // one from the server.
    try {
        fb::RestoreFromStream(Target(), failing, (folder_ / "failing.fdb").string(), 0, nullptr,
                              fb::RestoreMode::kCreateOnly);
        FAIL() << "a failing source restored";
    } catch (const fb::Error& e) {
        EXPECT_STREQ(e.what(), "source broke");
    }
}

}  // namespace
}  // namespace va
