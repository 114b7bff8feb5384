// Proves the Firebird test server: a database made from a schema can be read back
// through the client library, with the fixture's SYSDBA password and no other.
#include "support/firebird_server.h"

#include <firebird/Interface.h>
#include <gtest/gtest.h>

#include <cstring>

namespace va {
namespace {

using namespace Firebird;
using test::SharedFirebirdServer;

// One row of items: the integer id and the name bytes as they sit in the message buffer.
struct Row {
    int id;
    std::string name;
};

// Reads the rows of "select id, name from items order by id" through the client's
// object interface.
std::vector<Row> ReadItems(const std::string& dsn, const std::string& password) {
    // The master interface is the entry point to the client library. ThrowStatusWrapper turns
    // every failing call into an FbException, which the catch block below handles.
    IMaster* master = fb_get_master_interface();
    ThrowStatusWrapper status(master->getStatus());
    std::vector<Row> rows;
    // Every handle starts as null, so the catch block frees only what was actually obtained.
    IXpbBuilder* dpb = nullptr;
    IAttachment* attachment = nullptr;
    ITransaction* transaction = nullptr;
    IResultSet* cursor = nullptr;
    IMessageMetadata* meta = nullptr;
    try {
        // The database parameter block carries the user name and password for the attach.
        dpb = master->getUtilInterface()->getXpbBuilder(&status, IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
        dpb->insertString(&status, isc_dpb_password, password.c_str());
        attachment = master->getDispatcher()->attachDatabase(
            &status, dsn.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
        transaction = attachment->startTransaction(&status, 0, nullptr);
        // Casting the name to octets delivers its bytes without any character set conversion.
        cursor = attachment->openCursor(&status, transaction, 0,
                                        "select id, cast(name as varchar(40) character set "
                                        "octets) from items order by id",
                                        SQL_DIALECT_V6, nullptr, nullptr, nullptr, nullptr, 0);
        meta = cursor->getMetadata(&status);
        // One buffer holds a whole row. The metadata gives its length and the offset of each
        // column.
        std::vector<unsigned char> buffer(meta->getMessageLength(&status));
        unsigned id_at = meta->getOffset(&status, 0);
        unsigned name_at = meta->getOffset(&status, 1);
        while (cursor->fetchNext(&status, buffer.data()) == IStatus::RESULT_OK) {
            int id = 0;
            // The int is copied out with memcpy because its offset in the buffer need not be
            // aligned for an int.
            std::memcpy(&id, buffer.data() + id_at, sizeof id);
            unsigned short length = 0;
            // In a message, a varchar is a two-byte length followed by that many bytes, hence the
            // +2 when building the string.
            std::memcpy(&length, buffer.data() + name_at, sizeof length);
            rows.push_back(
                {id, std::string(reinterpret_cast<char*>(buffer.data() + name_at + 2), length)});
        }
        cursor->close(&status);
        // Each pointer is cleared as soon as its close, commit or detach has succeeded, so the
        // catch block never touches it again.
        cursor = nullptr;
        transaction->commit(&status);
        transaction = nullptr;
        attachment->detach(&status);
        attachment = nullptr;
    } catch (const FbException& e) {
        char text[512];
        // The server's message becomes the text of the runtime_error thrown below, so callers see
        // it without the Firebird types.
        master->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
        if (cursor) cursor->release();
        if (transaction) transaction->release();
        if (attachment) attachment->release();
        if (meta) meta->release();
        if (dpb) dpb->dispose();
        status.dispose();
        throw std::runtime_error(text);
    }
    // On success only the metadata and the builder are left to free. The status is disposed on
    // both the success and the error path.
    if (meta) meta->release();
    if (dpb) dpb->dispose();
    status.dispose();
    return rows;
}

TEST(FirebirdTestServer, CreatesADatabaseThatReadsBackThroughTheClient) {
    test::FirebirdServer& server = SharedFirebirdServer();
    auto folder = server.MakeWritableDir("proof");
    auto database = folder / "proof.fdb";
    server.CreateDatabase(database,
                          "create table items (id integer not null primary key, "
                          "name varchar(40));\n"
                          "insert into items values (1, 'first');\n"
                          "insert into items values (2, 'second');\n");
    server.RunSql(database, "insert into items values (3, 'third');");

    // Reading with the fixture's password must return all three rows: two from the schema and one
    // added by RunSql.
    std::vector<Row> rows = ReadItems(server.Dsn(database), server.Password());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].name, "first");
    EXPECT_EQ(rows[2].name, "third");

    // A password with one extra character must be refused. The error reaches the caller as
    // runtime_error.
    EXPECT_THROW(ReadItems(server.Dsn(database), server.Password() + "x"), std::runtime_error);
}

}  // namespace
}  // namespace va
