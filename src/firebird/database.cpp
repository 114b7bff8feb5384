/*
 * Wraps the Firebird client's object interfaces. Connect or Create yields an Attachment,
 * StartTransaction yields a Transaction, and Execute and Query run SQL inside that transaction.
 * Every client call goes through Call, which turns the client's exceptions into fb::Error, and
 * each handle sits in a Ref that frees it when its owner goes. A statement with ":name" parameters
 * is first rewritten by PositionalSql into "?" placeholders, and BuildInput then lays the named
 * values out in an input message in that order. Query asks the server for every column except
 * timestamps and blobs as varying text, and copies each fetched row into a Row.
 */
#include "firebird/database.h"

#include <cstring>

#include "platform/text.h"

namespace va::fb {

using namespace Firebird;
using detail::Call;
using detail::Master;
using detail::Ref;
using detail::Util;

// Scans the columns in fetch order and matches names with EqualsIgnoreCase; when two columns share
// an alias, the first one wins.
const std::string& Row::Text(const std::string& name) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (EqualsIgnoreCase(names_[i], name)) return texts_[i];
    }
    throw Error("no column " + name);
}

// Runs only while the handle is still held, that is, when neither Commit nor Rollback succeeded;
// the catch keeps the destructor from throwing.
Transaction::~Transaction() {
    if (tra_) {
        try {
            Rollback();
        } catch (const Error&) {
            // The connection is gone; the server rolls the transaction back itself.
        }
    }
}

void Transaction::Commit() {
    // If commit throws, tra_ keeps the handle, so the destructor still rolls the transaction back.
    Call([&](ThrowStatusWrapper* s) { tra_->commit(s); });
    tra_.Release();  // commit released the interface
}

void Transaction::Rollback() {
    Call([&](ThrowStatusWrapper* s) { tra_->rollback(s); });
    // A successful rollback frees the interface, so the pointer is only dropped here and
    // Ref::Reset never releases it a second time.
    tra_.Release();
}

namespace {

// Seconds, sent as isc_dpb_connect_timeout by both Connect and Create.
constexpr int kConnectTimeoutSeconds = 60;

}  // namespace

Attachment Attachment::Connect(const std::string& dsn, const Login& login) {
    return Call([&](ThrowStatusWrapper* s) {
        // The DPB builder and the provider are Refs, so they are freed even when a later step
        // throws.
        Ref<IXpbBuilder> dpb(Util()->getXpbBuilder(s, IXpbBuilder::DPB, nullptr, 0));
        dpb->insertString(s, isc_dpb_user_name, login.user.c_str());
        dpb->insertString(s, isc_dpb_password, login.password.c_str());
        // An empty lc_ctype leaves the item out of the parameter block.
        if (!login.lc_ctype.empty()) dpb->insertString(s, isc_dpb_lc_ctype, login.lc_ctype.c_str());
        // A server that accepts the connection and never answers fails the attach.
        dpb->insertInt(s, isc_dpb_connect_timeout, kConnectTimeoutSeconds);
        Ref<IProvider> provider(Master()->getDispatcher());
        IAttachment* att =
            provider->attachDatabase(s, dsn.c_str(), dpb->getBufferLength(s), dpb->getBuffer(s));
        // The Attachment takes the raw handle over before the lambda returns, so the handle is
        // detached when that object goes.
        return Attachment(att);
    });
}

Attachment Attachment::Create(const std::string& dsn, const Login& login) {
    return Call([&](ThrowStatusWrapper* s) {
        Ref<IXpbBuilder> dpb(Util()->getXpbBuilder(s, IXpbBuilder::DPB, nullptr, 0));
        dpb->insertString(s, isc_dpb_user_name, login.user.c_str());
        dpb->insertString(s, isc_dpb_password, login.password.c_str());
        dpb->insertInt(s, isc_dpb_connect_timeout, kConnectTimeoutSeconds);
        // Unlike Connect, Create fixes the page size at 4096 bytes and sends no lc_ctype.
        dpb->insertInt(s, isc_dpb_page_size, 4096);
        Ref<IProvider> provider(Master()->getDispatcher());
        IAttachment* att =
            provider->createDatabase(s, dsn.c_str(), dpb->getBufferLength(s), dpb->getBuffer(s));
        return Attachment(att);
    });
}

void Attachment::Drop() {
    if (!att_) return;
    Call([&](ThrowStatusWrapper* s) { att_->dropDatabase(s); });
    // If dropDatabase throws, att_ keeps the handle and the destructor detaches it.
    att_.Release();
}

Attachment::~Attachment() {
    try {
        Disconnect();
    } catch (const Error&) {
        // If detach throws, Reset still frees the client's reference, and the destructor itself
        // does not throw.
        att_.Reset();
    }
}

void Attachment::Disconnect() {
    if (!att_) return;
    Call([&](ThrowStatusWrapper* s) { att_->detach(s); });
    // Only a successful detach drops the pointer; on failure the handle stays, so a later
    // Disconnect or the destructor tries again.
    att_.Release();
}

Transaction Attachment::StartTransaction() {
    return Call(
        [&](ThrowStatusWrapper* s) { return Transaction(att_->startTransaction(s, 0, nullptr)); });
}

// Makes a single pass with one quote state. Inside '...' or "..." each character is copied
// unchanged until the same quote closes it, so ':x' in a literal stays as it is. For example, "a =
// :otdata and b = ':x'" becomes "a = ? and b = ':x'" with names {"otdata"}.
std::pair<std::string, std::vector<std::string>> PositionalSql(const std::string& sql) {
    std::string out;
    std::vector<std::string> names;
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (quote) {
            out += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            continue;
        }
        auto name_char = [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$';
        };
        // A colon counts only when a name character follows it, so a lone ':' stays as text.
        if (c == ':' && i + 1 < sql.size() && name_char(sql[i + 1])) {
            std::size_t end = i + 1;
            while (end < sql.size() && name_char(sql[end])) ++end;
            // A name used twice yields two "?" and two entries, and BuildInput binds both to the
            // same value.
            names.push_back(sql.substr(i + 1, end - i - 1));
            out += '?';
            // Jumps to the name's last character; the loop's ++i then moves past it.
            i = end - 1;
            continue;
        }
        out += c;
    }
    return {out, names};
}

namespace {

// A name the statement uses but params lacks throws here, inside BuildInput, before the statement
// is executed.
const Value& Lookup(const Params& params, const std::string& name) {
    for (const auto& [key, value] : params) {
        if (EqualsIgnoreCase(key, name)) return value;
    }
    throw Error("no value for parameter " + name);
}

// The input message for the parameters, in the order the statement names them.
struct InputMessage {
    Ref<IMessageMetadata> meta;
    std::vector<unsigned char> buffer;
};

// Works in two passes. The first declares each parameter's type and length so the client can
// compute the message layout, and the second writes each value at its offset. With no names, the
// empty message is returned and callers pass null metadata and a null buffer.
InputMessage BuildInput(ThrowStatusWrapper* s, const std::vector<std::string>& names,
                        const Params& params) {
    InputMessage in;
    if (names.empty()) return in;
    Ref<IMetadataBuilder> builder(Master()->getMetadataBuilder(s, unsigned(names.size())));
    for (unsigned i = 0; i < names.size(); ++i) {
        const Value& v = Lookup(params, names[i]);
        if (std::holds_alternative<std::string>(v)) {
            builder->setType(s, i, SQL_VARYING);
            // Declares the exact byte length of this value.
            builder->setLength(s, i, unsigned(std::get<std::string>(v).size()));
        } else if (std::holds_alternative<std::int64_t>(v)) {
            builder->setType(s, i, SQL_INT64);
            builder->setLength(s, i, sizeof(ISC_INT64));
            builder->setScale(s, i, 0);
        } else {
            builder->setType(s, i, SQL_TIMESTAMP);
            builder->setLength(s, i, sizeof(ISC_TIMESTAMP));
        }
    }
    in.meta = Ref<IMessageMetadata>(builder->getMetadata(s));
    in.buffer.assign(in.meta->getMessageLength(s), 0);
    for (unsigned i = 0; i < names.size(); ++i) {
        unsigned char* at = in.buffer.data() + in.meta->getOffset(s, i);
        const Value& v = Lookup(params, names[i]);
        if (const auto* text = std::get_if<std::string>(&v)) {
            // A varying field is a 2-byte length followed by the bytes; "abc" is written as length
            // 3, then 'a', 'b', 'c'.
            ISC_USHORT length = ISC_USHORT(text->size());
            std::memcpy(at, &length, sizeof length);
            std::memcpy(at + sizeof length, text->data(), text->size());
        } else if (const auto* number = std::get_if<std::int64_t>(&v)) {
            ISC_INT64 n = *number;
            std::memcpy(at, &n, sizeof n);
        } else {
            const DateTime& t = std::get<DateTime>(v);
            ISC_TIMESTAMP ts;
            ts.timestamp_date =
                Util()->encodeDate(unsigned(t.Year()), unsigned(t.Month()), unsigned(t.Day()));
            // Passes seconds only: the fraction argument to encodeTime is 0.
            ts.timestamp_time = Util()->encodeTime(unsigned(t.Hour()), unsigned(t.Minute()),
                                                   unsigned(t.Second()), 0);
            std::memcpy(at, &ts, sizeof ts);
        }
        // Every parameter is sent as non-NULL, since Value has no NULL case.
        short not_null = 0;
        std::memcpy(in.buffer.data() + in.meta->getNullOffset(s, i), &not_null, sizeof not_null);
    }
    return in;
}

// Drops the fraction of a second that decodeTime returns, then formats the rest through DateTime.
std::string TimestampText(const ISC_TIMESTAMP& ts) {
    unsigned y, mo, d, h, mi, sec, frac;
    Util()->decodeDate(ts.timestamp_date, &y, &mo, &d);
    Util()->decodeTime(ts.timestamp_time, &h, &mi, &sec, &frac);
    return FormatDateTime(DateTime(int(y), int(mo), int(d), int(h), int(mi), int(sec)));
}

}  // namespace

std::int64_t Attachment::Execute(Transaction& tra, const std::string& sql, const Params& params) {
    auto [text, names] = PositionalSql(sql);
    return Call([&](ThrowStatusWrapper* s) {
        Ref<IStatement> stmt(att_->prepare(s, tra.tra_.Get(), 0, text.c_str(), SQL_DIALECT_V6,
                                           IStatement::PREPARE_PREFETCH_METADATA));
        InputMessage in = BuildInput(s, names, params);
        stmt->execute(s, tra.tra_.Get(), in.meta.Get(),
                      in.buffer.empty() ? nullptr : in.buffer.data(), nullptr, nullptr);
        std::int64_t affected = std::int64_t(stmt->getAffectedRecords(s));
        // free ends the statement on success, so the Ref is emptied instead of released; if an
        // earlier step throws, the Ref's destructor frees it.
        stmt->free(s);
        stmt.Release();
        return affected;
    });
}

std::vector<Row> Attachment::Query(Transaction& tra, const std::string& sql, const Params& params) {
    auto [text, names] = PositionalSql(sql);
    return Call([&](ThrowStatusWrapper* s) {
        Ref<IStatement> stmt(att_->prepare(s, tra.tra_.Get(), 0, text.c_str(), SQL_DIALECT_V6,
                                           IStatement::PREPARE_PREFETCH_METADATA));
        Ref<IMessageMetadata> columns(stmt->getOutputMetadata(s));
        unsigned count = columns->getCount(s);
        // Every column but timestamps is read as text, converted by the server.
        Ref<IMetadataBuilder> builder(columns->getBuilder(s));
        for (unsigned i = 0; i < count; ++i) {
            // "& ~1u" clears the low bit that marks a nullable column's type, so nullable and
            // non-nullable columns compare the same.
            unsigned type = columns->getType(s, i) & ~1u;
            // Timestamps stay binary and are formatted by TimestampText. Blobs stay blob ids and
            // are never read, so they end up as "".
            if (type == SQL_TIMESTAMP || type == SQL_BLOB) continue;
            builder->setType(s, i, SQL_VARYING);
            unsigned length = columns->getLength(s, i);
            // Text columns keep their declared length; every other converted type gets a 64-byte
            // varying field for the server's text.
            builder->setLength(s, i, (type == SQL_TEXT || type == SQL_VARYING) ? length : 64);
        }
        Ref<IMessageMetadata> out(builder->getMetadata(s));
        InputMessage in = BuildInput(s, names, params);
        Ref<IResultSet> cursor(stmt->openCursor(s, tra.tra_.Get(), in.meta.Get(),
                                                in.buffer.empty() ? nullptr : in.buffer.data(),
                                                out.Get(), 0));
        // One buffer is reused for every fetch, and each row's text is copied out before the next
        // fetchNext overwrites it.
        std::vector<unsigned char> buffer(out->getMessageLength(s));
        std::vector<Row> rows;
        while (cursor->fetchNext(s, buffer.data()) == IStatus::RESULT_OK) {
            Row row;
            for (unsigned i = 0; i < count; ++i) {
                const unsigned char* at = buffer.data() + out->getOffset(s, i);
                short null_flag = 0;
                std::memcpy(&null_flag, buffer.data() + out->getNullOffset(s, i), sizeof null_flag);
                unsigned type = out->getType(s, i) & ~1u;
                std::string value;
                // A NULL column, and any type other than varying text or timestamp, leaves value
                // empty.
                if (null_flag == 0 && type == SQL_VARYING) {
                    ISC_USHORT length = 0;
                    std::memcpy(&length, at, sizeof length);
                    value.assign(reinterpret_cast<const char*>(at + sizeof length), length);
                } else if (null_flag == 0 && type == SQL_TIMESTAMP) {
                    ISC_TIMESTAMP ts;
                    std::memcpy(&ts, at, sizeof ts);
                    value = TimestampText(ts);
                }
                // Columns are stored by alias, so callers look them up by the select list's "as"
                // name.
                row.Add(columns->getAlias(s, i), std::move(value));
            }
            rows.push_back(std::move(row));
        }
        cursor->close(s);
        // close and free each end their interface on success, so the Refs are emptied afterwards;
        // on an exception, the Refs free them instead.
        cursor.Release();
        stmt->free(s);
        stmt.Release();
        return rows;
    });
}

}  // namespace va::fb
