// What a client sends to a server, recorded on its way as a capture of the wire would show
// it: a forwarder (tcp_forward.py) on a free loopback port in front of the server's port.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/child_process.h"
#include "support/net_wait.h"
#include "support/temp_dir.h"

namespace va::test {

class WireRecorder {
  public:
    // Throws std::runtime_error when the forwarder does not start.
    explicit WireRecorder(int server_port)
        : port_(FreeLoopbackPort()),
          forwarder_(
              {"/usr/bin/python3", VA_TEST_SUPPORT_DIR "/tcp_forward.py", std::to_string(port_),
               std::to_string(server_port), "127.0.0.1", (dir_ / "wire").string()},
              {}, dir_ / "forward.out") {
        if (!WaitUntilListening(port_, forwarder_, std::chrono::seconds(10)))
            throw std::runtime_error("the forwarder did not start: " +
                                     ReadFile(dir_ / "forward.out"));
    }
    // The port a client connects to instead of the server's.
    int Port() const { return port_; }
    // Every byte the clients sent so far.
    std::string Sent() const {
        return std::filesystem::exists(dir_ / "wire") ? ReadFile(dir_ / "wire") : "";
    }

  private:
    TempDir dir_;
    int port_;
    ChildProcess forwarder_;
};

}  // namespace va::test
