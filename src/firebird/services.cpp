#include "firebird/services.h"

#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
using Clock = std::chrono::steady_clock;

// The parameter blocks of a service run, built on the caller's thread so that the
// worker needs nothing of the caller's.
struct ServiceRequest {
    std::string name;
    std::vector<unsigned char> attach;
    std::vector<unsigned char> start;
};

ServiceRequest BuildRequest(const ServiceTarget& target, const SpbFiller& fill) {
    return Call([&](ThrowStatusWrapper* s) {
        ServiceRequest request;
        request.name = ServiceManagerName(target.server);
        Ref<IXpbBuilder> attach(Util()->getXpbBuilder(s, IXpbBuilder::SPB_ATTACH, nullptr, 0));
        attach->insertString(s, isc_spb_user_name, target.login.user.c_str());
        attach->insertString(s, isc_spb_password, target.login.password.c_str());
        request.attach.assign(attach->getBuffer(s),
                              attach->getBuffer(s) + attach->getBufferLength(s));
        Ref<IXpbBuilder> start(Util()->getXpbBuilder(s, IXpbBuilder::SPB_START, nullptr, 0));
        fill(s, start.Get());
        request.start.assign(start->getBuffer(s), start->getBuffer(s) + start->getBufferLength(s));
        return request;
    });
}

// What the worker and the waiting caller share. The worker may outlive the caller when
// the server stalls, so it holds its own reference.
struct Exchange {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    Clock::time_point heard = Clock::now();  // the server's last answer
    bool done = false;
    std::exception_ptr error;
    std::atomic<bool> abandoned{false};
    // Held while the worker reads the caller's source, and by the caller when it gives the
    // worker up: the source, which lives with the caller, is never read after that.
    std::mutex source_mutex;

    void Heard() {
        std::lock_guard lock(mutex);
        heard = Clock::now();
        changed.notify_all();
    }
    void Line(std::string line) {
        std::lock_guard lock(mutex);
        heard = Clock::now();
        lines.push_back(std::move(line));
        changed.notify_all();
    }
};

// The most a single query hands the server of a backup it reads from this process.
constexpr std::size_t kStdinChunk = 32768;

// Attaches to the service manager, starts the action and reads the output lines until
// the server reports the end; feeds the server the source's bytes when it asks for its
// standard input. Runs on the worker thread.
void Converse(const ServiceRequest& request, const ByteSource& source, Exchange& exchange) {
    Call([&](ThrowStatusWrapper* s) {
        Ref<IProvider> provider(Master()->getDispatcher());
        Ref<IService> service(provider->attachServiceManager(
            s, request.name.c_str(), unsigned(request.attach.size()), request.attach.data()));
        exchange.Heard();
        service->start(s, unsigned(request.start.size()), request.start.data());
        exchange.Heard();

        // The server answers every query within a second, with output or without, so a
        // silent server shows as one that stopped answering.
        const unsigned char timeout[] = {isc_info_svc_timeout, 4, 0, 1, 0, 0, 0};
        std::vector<unsigned char> items = {isc_info_svc_line};
        if (source) items.push_back(isc_info_svc_stdin);
        std::vector<unsigned char> send;
        std::vector<char> chunk;
        std::vector<unsigned char> buffer(32000);  // the protocol counts in 16 bits
        std::string pending;                       // a line the server sent in parts
        unsigned stdin_request = 0;
        bool done = false;
        while (!done && !exchange.abandoned) {
            send.assign(std::begin(timeout), std::end(timeout));
            if (stdin_request > 0) {
                chunk.resize(std::min<std::size_t>(stdin_request, kStdinChunk));
                std::size_t n = 0;  // 0: the end
                {
                    std::lock_guard lock(exchange.source_mutex);
                    if (exchange.abandoned) break;
                    n = source(chunk.data(), chunk.size());
                }
                send.push_back(isc_info_svc_line);
                send.push_back(static_cast<unsigned char>(n & 0xff));
                send.push_back(static_cast<unsigned char>(n >> 8));
                send.insert(send.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
            }
            service->query(s, unsigned(send.size()), send.data(), unsigned(items.size()),
                           items.data(), unsigned(buffer.size()), buffer.data());
            exchange.Heard();
            const unsigned char* p = buffer.data();
            const unsigned char* end = p + buffer.size();
            bool truncated = false;
            bool got_line = false;
            bool not_ready = false;
            stdin_request = 0;
            while (p < end && *p != isc_info_end) {
                unsigned char tag = *p++;
                if (tag == isc_info_svc_line) {
                    auto length = unsigned(isc_portable_integer(p, 2));
                    p += 2;
                    pending.append(reinterpret_cast<const char*>(p), length);
                    p += length;
                    got_line = length > 0;
                } else if (tag == isc_info_svc_stdin) {
                    stdin_request = unsigned(isc_portable_integer(p, 4));
                    p += 4;
                } else if (tag == isc_info_truncated) {
                    truncated = true;
                } else if (tag == isc_info_svc_timeout || tag == isc_info_data_not_ready) {
                    not_ready = true;
                } else {
                    break;
                }
            }
            if (truncated && !got_line) throw Error("service output does not fit the buffer");
            if (!pending.empty() && !truncated) {
                exchange.Line(std::move(pending));
                pending.clear();
            }
            if (truncated || got_line || stdin_request > 0) continue;
            if (not_ready) {
                // Nothing to read yet: ask again shortly, without spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            done = true;
        }
        service->detach(s);
        service.Release();
    });
}

// Runs the service on a worker thread and hands its output lines to on_line on this
// thread. When the server has not answered for target.stall_limit the run fails with
// Stalled, and the worker is left to end on its own.
void RunService(const ServiceTarget& target, const SpbFiller& fill, const LineHandler& on_line,
                const ByteSource& source = nullptr) {
    auto exchange = std::make_shared<Exchange>();
    std::thread worker([exchange, source, request = BuildRequest(target, fill)] {
        try {
            Converse(request, source, *exchange);
        } catch (...) {
            std::lock_guard lock(exchange->mutex);
            exchange->error = std::current_exception();
        }
        std::lock_guard lock(exchange->mutex);
        exchange->done = true;
        exchange->changed.notify_all();
    });
    struct Release {
        std::thread& worker;
        Exchange& exchange;
        ~Release() {
            if (!worker.joinable()) return;
            {
                std::lock_guard lock(exchange.source_mutex);
                exchange.abandoned = true;
            }
            worker.detach();
        }
    } release{worker, *exchange};

    std::unique_lock lock(exchange->mutex);
    while (true) {
        const auto limit =
            std::min(exchange->heard + target.stall_limit, Clock::now() + std::chrono::seconds(1));
        exchange->changed.wait_until(lock, limit, [&] {
            return exchange->done || !exchange->lines.empty() || Clock::now() >= limit;
        });
        while (!exchange->lines.empty()) {
            std::string line = std::move(exchange->lines.front());
            exchange->lines.pop_front();
            lock.unlock();
            if (on_line) on_line(line);
            lock.lock();
        }
        if (exchange->done) break;
        if (target.cancelled && target.cancelled()) throw Cancelled("stopped");
        if (Clock::now() >= exchange->heard + target.stall_limit) {
            throw Stalled("the Firebird server has not answered for " +
                          std::to_string(target.stall_limit.count()) + " seconds");
        }
    }
    std::exception_ptr error = exchange->error;
    lock.unlock();
    worker.join();
    if (error) std::rethrow_exception(error);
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

namespace {

// Runs a restore from backup_file ("stdin" when source gives the bytes) and checks that
// the server's output reached its closing line.
void RunRestore(const ServiceTarget& target, const std::string& backup_file,
                const ByteSource& source, const std::string& database, int page_size,
                const LineHandler& on_line, RestoreMode mode, int page_buffers) {
    bool closed = false;
    std::string last = "none";
    RunService(
        target,
        [&](ThrowStatusWrapper* s, IXpbBuilder* spb) {
            spb->insertTag(s, isc_action_svc_restore);
            spb->insertString(s, isc_spb_bkp_file, backup_file.c_str());
            spb->insertString(s, isc_spb_dbname, database.c_str());
            spb->insertInt(s, isc_spb_options,
                           mode == RestoreMode::kCreateOnly
                               ? isc_spb_res_create
                               : isc_spb_res_replace | isc_spb_res_create);
            if (page_size > 0) spb->insertInt(s, isc_spb_res_page_size, page_size);
            if (page_buffers > 0) spb->insertInt(s, isc_spb_res_buffers, page_buffers);
            spb->insertTag(s, isc_spb_verbose);
        },
        [&](const std::string& line) {
            if (IsRestoreClosingLine(line)) closed = true;
            last = "\"" + line + "\"";
            if (on_line) on_line(line);
        },
        source);
    if (!closed) {
        throw Incomplete("the restore stopped before its end (the server's last line: " + last +
                         "); the backup is incomplete or damaged");
    }
}

}  // namespace

bool IsRestoreClosingLine(const std::string& line) {
    // Message 88 of the backup tool; a server without its message file names the number.
    return line.find("finishing, closing, and going home") != std::string::npos ||
           line.find("can't format message 12:88 ") != std::string::npos;
}

void Restore(const ServiceTarget& target, const std::string& backup_file,
             const std::string& database, int page_size, const LineHandler& on_line,
             RestoreMode mode, int page_buffers) {
    RunRestore(target, backup_file, nullptr, database, page_size, on_line, mode, page_buffers);
}

void RestoreFromStream(const ServiceTarget& target, const ByteSource& source,
                       const std::string& database, int page_size, const LineHandler& on_line,
                       RestoreMode mode, int page_buffers) {
    RunRestore(target, "stdin", source, database, page_size, on_line, mode, page_buffers);
}

int HeaderPageBuffers(const ServiceTarget& target, const std::string& database) {
    std::optional<int> buffers;
    RunService(
        target,
        [&](ThrowStatusWrapper* s, IXpbBuilder* spb) {
            spb->insertTag(s, isc_action_svc_db_stats);
            spb->insertString(s, isc_spb_dbname, database.c_str());
            spb->insertInt(s, isc_spb_options, isc_spb_sts_hdr_pages);
        },
        [&](const std::string& line) {
            // "\tPage buffers\t\t3000"
            const std::size_t at = line.find("Page buffers");
            if (at == std::string::npos) return;
            const std::size_t digits = line.find_first_of("0123456789", at);
            if (digits != std::string::npos) buffers = std::atoi(line.c_str() + digits);
        });
    if (!buffers) throw Error("the header of " + database + " names no page buffers");
    return *buffers;
}

void SetPageBuffers(const ServiceTarget& target, const std::string& database, int page_buffers) {
    RunService(
        target,
        [&](ThrowStatusWrapper* s, IXpbBuilder* spb) {
            spb->insertTag(s, isc_action_svc_properties);
            spb->insertString(s, isc_spb_dbname, database.c_str());
            spb->insertInt(s, isc_spb_prp_page_buffers, page_buffers);
        },
        nullptr);
}

}  // namespace va::fb
