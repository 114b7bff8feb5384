/*
 * Connects the wrapper to the Firebird client library. Master and Util fetch its global interfaces
 * on every call. StatusText and StatusCodes turn a failed call's status into the message and the
 * ErrorCodes that Call packs into fb::Error. The Error predicates then classify a failure by
 * searching those codes.
 */
#include "firebird/fb_client.h"

#include <ibase.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace va::fb::detail {

Firebird::IMaster* Master() { return Firebird::fb_get_master_interface(); }

Firebird::IUtil* Util() { return Master()->getUtilInterface(); }

// formatStatus writes at most 4096 bytes. The text is split at '\n', a trailing '\r' is trimmed
// from each line and empty lines are skipped, so "a\r\nb\n" gives "a; b".
std::string StatusText(const Firebird::IStatus* status) {
    std::vector<char> buffer(4096);
    Util()->formatStatus(buffer.data(), unsigned(buffer.size()),
                         const_cast<Firebird::IStatus*>(status));
    std::string text(buffer.data());
    std::string out;
    std::size_t start = 0;
    // The "<=" keeps a last line that has no '\n'; after a final '\n', the loop meets one empty
    // line and stops.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
        start = end + 1;
    }
    return out.empty() ? "unknown Firebird error" : out;
}

ErrorCodes StatusCodes(const Firebird::IStatus* status) {
    ErrorCodes out;
    const ISC_STATUS* v = const_cast<Firebird::IStatus*>(status)->getErrors();
    // The status vector is a run of kind/value slots ended by isc_arg_end. Only gds codes, the
    // unix error number and the interpreted text are kept, and other kinds are stepped over.
    while (v && *v != isc_arg_end) {
        const ISC_STATUS kind = v[0];
        const ISC_STATUS value = v[1];
        if (kind == isc_arg_gds) out.codes.push_back(std::intptr_t(value));
        if (kind == isc_arg_unix) out.os_error = int(value);
        // A remote server hands the system's error over as its text.
        if (kind == isc_arg_interpreted && value != 0) {
            // For this kind, the value slot holds a pointer to the text, which is copied here into
            // a string.
            out.os_error_text = reinterpret_cast<const char*>(value);
        }
        // A counted string takes three slots: its kind, its length and its text.
        v += kind == isc_arg_cstring ? 3 : 2;
    }
    return out;
}

}  // namespace va::fb::detail

namespace va::fb {

namespace {

// Linear search of the collected gds codes.
bool Has(const ErrorCodes& c, std::intptr_t code) {
    for (std::intptr_t x : c.codes)
        if (x == code) return true;
    return false;
}

}  // namespace

// Needs an I/O error together with EACCES or EPERM, given either as the number or as the text
// strerror gives for it.
bool Error::FileNotPermitted() const {
    if (!Has(codes_, isc_io_error)) return false;
    for (int denied : {EACCES, EPERM}) {
        if (codes_.os_error == denied || codes_.os_error_text == std::strerror(denied)) return true;
    }
    return false;
}

// True when any of the listed network or connection codes is present.
bool Error::ServerUnreachable() const {
    static constexpr std::intptr_t kUnreachable[] = {
        isc_network_error, isc_net_connect_err, isc_net_connect_listen_err, isc_net_read_err,
        isc_net_write_err, isc_conn_lost,       isc_connect_reject,         isc_lost_db_connection};
    for (std::intptr_t code : kUnreachable)
        if (Has(codes_, code)) return true;
    return false;
}

// True when any of the listed backup-reading codes is present.
bool Error::BackupUnreadable() const {
    // The backup tool's words for a backup it cannot read on in.
    static constexpr std::intptr_t kUnreadable[] = {
        isc_gbak_unexp_eof,        isc_gbak_exp_data_type,     isc_gbak_rec_len_exp,
        isc_gbak_inv_rec_len,      isc_gbak_unk_rec_type,      isc_gbak_inv_bkup_ver,
        isc_gbak_inv_bkup_ver2,    isc_gbak_missing_bkup_desc, isc_gbak_xdr_len_expected,
        isc_gbak_decomp_len_error, isc_gbak_read_error,        isc_gbak_bkup_corrupt,
        isc_gbak_invalid_data,     isc_gbak_invalid_metadata,  isc_gbak_unk_type,
        isc_gbak_string_trunc,     isc_gbak_inv_array_dim};
    for (std::intptr_t code : kUnreadable)
        if (Has(codes_, code)) return true;
    return false;
}

}  // namespace va::fb
