// SQL access to a Firebird database: an attachment, its transactions, statements with
// named parameters (":otdata"), rows read as text, rows affected. Every class owns its
// client handle; a transaction still active when its owner goes is rolled back, an
// attachment is detached. Every failure throws fb::Error with the server's text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "firebird/fb_client.h"
#include "firebird/fb_error.h"
#include "platform/date_time.h"

namespace va::fb {

using Value = std::variant<std::string, std::int64_t, DateTime>;
// Parameter values by name, without the colon; names match without regard to case.
using Params = std::map<std::string, Value>;

// One fetched row: each column by its alias, as text. Timestamps read "dd.MM.yyyy
// H:mm:ss", numbers in decimal; NULL and blobs read as "".
class Row {
  public:
    void Add(std::string name, std::string text) {
        names_.push_back(std::move(name));
        texts_.push_back(std::move(text));
    }
    // The column's text; throws fb::Error when there is no such column.
    const std::string& Text(const std::string& name) const;
    std::size_t Size() const { return texts_.size(); }
    const std::string& At(std::size_t i) const { return texts_.at(i); }

  private:
    std::vector<std::string> names_;
    std::vector<std::string> texts_;
};

class Attachment;

class Transaction {
  public:
    Transaction(Transaction&&) = default;
    Transaction& operator=(Transaction&&) = default;
    ~Transaction();

    bool Active() const { return bool(tra_); }
    void Commit();
    void Rollback();

  private:
    friend class Attachment;
    explicit Transaction(Firebird::ITransaction* tra) : tra_(tra) {}
    detail::Ref<Firebird::ITransaction> tra_;
};

class Attachment {
  public:
    // Connects to the database named dsn ("host/port:path", or a plain path); a server
    // that does not answer within a minute fails the attach.
    static Attachment Connect(const std::string& dsn, const Login& login);
    // Creates a new empty database (the server makes the file, as its own user) and
    // attaches to it. Throws fb::Error, also when the file exists.
    static Attachment Create(const std::string& dsn, const Login& login);
    // Removes the attached database's file through the server, and detaches.
    void Drop();
    Attachment(Attachment&&) = default;
    Attachment& operator=(Attachment&&) = default;
    ~Attachment();

    void Disconnect();
    bool Connected() const { return bool(att_); }

    Transaction StartTransaction();
    // Runs a statement; the number of rows it inserted, changed or deleted.
    std::int64_t Execute(Transaction& tra, const std::string& sql, const Params& params = {});
    // Runs a query and returns all its rows.
    std::vector<Row> Query(Transaction& tra, const std::string& sql, const Params& params = {});

  private:
    explicit Attachment(Firebird::IAttachment* att) : att_(att) {}
    detail::Ref<Firebird::IAttachment> att_;
};

// The statement with each ":name" (outside quotes) replaced by "?", and the names in
// order. Exposed for tests.
std::pair<std::string, std::vector<std::string>> PositionalSql(const std::string& sql);

}  // namespace va::fb
