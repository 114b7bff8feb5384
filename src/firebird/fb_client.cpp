#include "firebird/fb_client.h"

#include <vector>

namespace va::fb::detail {

Firebird::IMaster* Master() { return Firebird::fb_get_master_interface(); }

Firebird::IUtil* Util() { return Master()->getUtilInterface(); }

std::string StatusText(const Firebird::IStatus* status) {
    std::vector<char> buffer(4096);
    Util()->formatStatus(buffer.data(), unsigned(buffer.size()),
                         const_cast<Firebird::IStatus*>(status));
    std::string text(buffer.data());
    std::string out;
    std::size_t start = 0;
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

}  // namespace va::fb::detail
