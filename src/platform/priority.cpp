/*
 * Lowers the caller's CPU niceness to 10 and its I/O priority to best-effort level 7, skipping
 * either when it is already as low or lower. The reason for each change that fails is gathered
 * into one message.
 */
#include "platform/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace va {

namespace {

// From linux/ioprio.h, which not every libc ships.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioLowestLevel = 7;

}  // namespace

std::string LowerOwnPriority() {
    std::string failed;
    // Never raises a priority that is already lower.
    errno = 0;
    // getpriority can return -1 as a real nice value, so errno is cleared first and checked after
    // to tell a failure from that value.
    const int nice_now = ::getpriority(PRIO_PROCESS, 0);
    if (!(errno == 0 && nice_now >= 10) && ::setpriority(PRIO_PROCESS, 0, 10) != 0) {
        failed = std::string("CPU priority: ") + std::strerror(errno);
    }
    // The class goes in the bits from 13 up and the level in the low bits: (2 << 13) | 7 = 16391.
    const long io = (long(kIoprioClassBestEffort) << kIoprioClassShift) | kIoprioLowestLevel;
    const long io_now = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0);
    // The idle class already ranks below best effort, so a thread in it is left there; a failed
    // ioprio_get (negative) counts as not idle.
    const bool idle_already = io_now >= 0 && (io_now >> kIoprioClassShift) == kIoprioClassIdle;
    if (!idle_already && ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, io) != 0) {
        failed += std::string(failed.empty() ? "" : "; ") + "I/O priority: " + std::strerror(errno);
    }
    return failed;
}

}  // namespace va
