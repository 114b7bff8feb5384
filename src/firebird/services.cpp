#include "firebird/services.h"

#include <ibase.h>

#include <chrono>
#include <thread>
#include <vector>

#include "firebird/fb_client.h"

namespace va::fb {

using namespace Firebird;
using detail::Call;
using detail::Master;
using detail::Ref;
using detail::Util;

namespace {

using SpbFiller = std::function<void(ThrowStatusWrapper*, IXpbBuilder*)>;

// Attaches to the service manager, starts the action the filler describes and hands
// the output lines to on_line until the server reports the end.
void RunService(const ServiceTarget& target, const SpbFiller& fill, const LineHandler& on_line) {
    Call([&](ThrowStatusWrapper* s) {
        Ref<IXpbBuilder> attach(Util()->getXpbBuilder(s, IXpbBuilder::SPB_ATTACH, nullptr, 0));
        attach->insertString(s, isc_spb_user_name, target.login.user.c_str());
        attach->insertString(s, isc_spb_password, target.login.password.c_str());
        std::string name = target.server.empty() ? "service_mgr" : target.server + ":service_mgr";
        Ref<IProvider> provider(Master()->getDispatcher());
        Ref<IService> service(provider->attachServiceManager(
            s, name.c_str(), attach->getBufferLength(s), attach->getBuffer(s)));

        Ref<IXpbBuilder> start(Util()->getXpbBuilder(s, IXpbBuilder::SPB_START, nullptr, 0));
        fill(s, start.Get());
        service->start(s, start->getBufferLength(s), start->getBuffer(s));

        const unsigned char items[] = {isc_info_svc_line};
        std::vector<unsigned char> buffer(32000);  // the protocol counts in 16 bits
        std::string pending;                       // a line the server sent in parts
        bool done = false;
        while (!done) {
            service->query(s, 0, nullptr, sizeof items, items, unsigned(buffer.size()),
                           buffer.data());
            const unsigned char* p = buffer.data();
            const unsigned char* end = p + buffer.size();
            bool truncated = false;
            bool got_line = false;
            bool not_ready = false;
            while (p < end && *p != isc_info_end) {
                unsigned char tag = *p++;
                if (tag == isc_info_svc_line) {
                    auto length = unsigned(isc_portable_integer(p, 2));
                    p += 2;
                    pending.append(reinterpret_cast<const char*>(p), length);
                    p += length;
                    got_line = length > 0;
                } else if (tag == isc_info_truncated) {
                    truncated = true;
                } else if (tag == isc_info_svc_timeout || tag == isc_info_data_not_ready) {
                    not_ready = true;
                } else {
                    break;
                }
            }
            if (truncated && !got_line) throw Error("service output does not fit the buffer");
            if (truncated) continue;
            if (not_ready && pending.empty()) {
                // Nothing to read yet: ask again shortly, without spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (!got_line && pending.empty()) {
                done = true;
            } else if (!pending.empty()) {
                if (on_line) on_line(pending);
                pending.clear();
            }
        }
        service->detach(s);
        service.Release();
    });
}

}  // namespace

void Sweep(const ServiceTarget& target, const std::string& database) {
    RunService(
        target,
        [&](ThrowStatusWrapper* s, IXpbBuilder* spb) {
            spb->insertTag(s, isc_action_svc_repair);
            spb->insertString(s, isc_spb_dbname, database.c_str());
            spb->insertInt(s, isc_spb_options, isc_spb_rpr_sweep_db);
        },
        nullptr);
}

void Backup(const ServiceTarget& target, const std::string& database,
            const std::string& backup_file, const LineHandler& on_line) {
    RunService(
        target,
        [&](ThrowStatusWrapper* s, IXpbBuilder* spb) {
            spb->insertTag(s, isc_action_svc_backup);
            spb->insertString(s, isc_spb_dbname, database.c_str());
            spb->insertString(s, isc_spb_bkp_file, backup_file.c_str());
            spb->insertInt(s, isc_spb_options, isc_spb_bkp_no_garbage_collect);
            spb->insertTag(s, isc_spb_verbose);
        },
        on_line);
}

void Restore(const ServiceTarget& target, const std::string& backup_file,
             const std::string& database, int page_size, const LineHandler& on_line) {
    RunService(
        target,
        [&](ThrowStatusWrapper* s, IXpbBuilder* spb) {
            spb->insertTag(s, isc_action_svc_restore);
            spb->insertString(s, isc_spb_bkp_file, backup_file.c_str());
            spb->insertString(s, isc_spb_dbname, database.c_str());
            spb->insertInt(s, isc_spb_options, isc_spb_res_replace | isc_spb_res_create);
            spb->insertInt(s, isc_spb_res_page_size, page_size);
        },
        on_line);
}

}  // namespace va::fb
