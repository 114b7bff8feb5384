// Waiting for a test server to listen, and a server that never answers.
#pragma once

#include <chrono>

#include "support/child_process.h"

namespace va::test {

// True when something accepts connections on the loopback port.
bool Accepts(int port);

// Waits until the server process listens on the port; false when it ended or the
// timeout passed first.
bool WaitUntilListening(int port, ChildProcess& server, std::chrono::seconds timeout);

// A server that accepts connections on a loopback port and never says a word, as a
// hung server does. Closed when the object goes.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    int Port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace va::test
