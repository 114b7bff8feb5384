// The priority the kernel gives this process: a background command that reads much
// (VERIFY) asks for less CPU and disk time than the work it shares the machine with.
#pragma once

#include <string>

namespace va {

// Lowers the calling thread's CPU priority (nice 10) and its I/O priority (best effort,
// lowest level); threads started afterwards inherit both. Returns what could not be
// lowered and why, "" when both were.
std::string LowerOwnPriority();

}  // namespace va
