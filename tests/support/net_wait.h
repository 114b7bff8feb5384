// Waiting for a test server to listen.
#pragma once

#include <chrono>

#include "support/child_process.h"

namespace va::test {

// True when something accepts connections on the loopback port.
bool Accepts(int port);

// Waits until the server process listens on the port; false when it ended or the
// timeout passed first.
bool WaitUntilListening(int port, ChildProcess& server, std::chrono::seconds timeout);

}  // namespace va::test
