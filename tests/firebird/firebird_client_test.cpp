// The Firebird client wrapper against the real test server.
#include <gtest/gtest.h>

#include "firebird/database.h"
#include "firebird/services.h"
#include "support/firebird_server.h"

namespace va {
namespace {

using test::SharedFirebirdServer;

TEST(PositionalSql, NamedParametersBecomeQuestionMarksOutsideQuotes) {
    auto [sql, names] =
        fb::PositionalSql("select ':x' from t where (a<=:otdata) and b<>:ExcludeIPS and c='a:b'");
    EXPECT_EQ(sql, "select ':x' from t where (a<=?) and b<>? and c='a:b'");
    EXPECT_EQ(names, (std::vector<std::string>{"otdata", "ExcludeIPS"}));
}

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
    fb::Login Sysdba() const { return {"SYSDBA", server_.Password(), "UTF8"}; }
    fb::ServiceTarget Target() const { return {server_.Host(), Sysdba()}; }

    test::FirebirdServer& server_ = SharedFirebirdServer();
    std::filesystem::path folder_;
    std::filesystem::path database_;
};

TEST_F(FirebirdClient, StatementsWithNamedParametersRowsAndRowsAffected) {
    fb::Attachment db = fb::Attachment::Connect(server_.Dsn(database_), Sysdba());
    fb::Transaction tra = db.StartTransaction();
    auto rows = db.Query(tra, "select id, data, note from log where data<=:otdata order by id",
                         {{"OTDATA", DateTime(2026, 3, 4, 3, 5, 9)}});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Text("ID"), "1");
    EXPECT_EQ(rows[1].Text("data"), "04.03.2026 3:05:09");
    EXPECT_EQ(rows[1].Text("NOTE"), "edge");
    EXPECT_EQ(db.Execute(tra, " delete from log where (data<=:otdata) ",
                         {{"otdata", DateTime(2026, 3, 4, 3, 5, 9)}}),
              2);
    tra.Commit();
    EXPECT_FALSE(tra.Active());
    fb::Transaction check = db.StartTransaction();
    auto left = db.Query(check, "select id, note from log where note is null or note=:n",
                         {{"n", std::string("x")}});
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].Text("note"), "");
}

TEST_F(FirebirdClient, ErrorsCarryTheServersTextAndNeverThePassword) {
    fb::Attachment db = fb::Attachment::Connect(server_.Dsn(database_), Sysdba());
    fb::Transaction tra = db.StartTransaction();
    try {
        db.Execute(tra, "delete from no_such_table");
        FAIL() << "no error";
    } catch (const fb::Error& e) {
        EXPECT_NE(std::string(e.what()).find("Table unknown"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
    }
    try {
        fb::Attachment::Connect(server_.Dsn(database_), {"SYSDBA", "wrong-Secret", ""});
        FAIL() << "no error";
    } catch (const fb::Error& e) {
        EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("wrong-Secret"), std::string::npos);
    }
}

TEST_F(FirebirdClient, SweepBackupAndRestoreThroughTheServiceManager) {
    fb::Sweep(Target(), database_.string());
    std::vector<std::string> lines;
    auto backup = folder_ / "client.fbk";
    fb::Backup(Target(), database_.string(), backup.string(),
               [&](const std::string& line) { lines.push_back(line); });
    EXPECT_GT(lines.size(), 10u);
    EXPECT_TRUE(std::filesystem::exists(backup));
    bool table_line = false;
    for (const auto& l : lines) table_line |= l.find("LOG") != std::string::npos;
    EXPECT_TRUE(table_line);

    auto restored = folder_ / "client.VRestore";
    std::vector<std::string> restore_lines;
    fb::Restore(Target(), backup.string(), restored.string(), 4096,
                [&](const std::string& line) { restore_lines.push_back(line); });
    fb::Attachment db = fb::Attachment::Connect(server_.Dsn(restored), Sysdba());
    fb::Transaction tra = db.StartTransaction();
    EXPECT_EQ(db.Query(tra, "select count(*) as n from log")[0].Text("N"), "3");
    EXPECT_EQ(db.Query(tra, "select mon$page_size as p from mon$database")[0].Text("P"), "4096");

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

}  // namespace
}  // namespace va
