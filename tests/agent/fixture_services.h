// A ServiceControl for agent tests: it stops and starts the test's own Firebird server.
#pragma once

#include <functional>

#include "platform/service_control.h"
#include "support/firebird_server.h"

namespace va::test {

// Starts and stops the test's Firebird server by the Windows names of the Firebird
// services; a liar claims to stop it and does not.
class FixtureServices final : public ServiceControl {
  public:
    explicit FixtureServices(FirebirdServer& server) : server_(server) {}
    bool Start(const std::string& name) override {
        if (name.find("Firebird") == std::string::npos) return false;
        if (!server_.Running()) server_.Restart();
        return true;
    }
    bool Stop(const std::string& name) override {
        if (name.find("Firebird") == std::string::npos) return false;
        if (!liar) server_.Shutdown();
        if (on_stop) on_stop();
        return true;
    }
    ServiceState Query(const std::string&) override {
        return server_.Running() && !liar ? ServiceState::kRunning : ServiceState::kStopped;
    }
    bool liar = false;
    std::function<void()> on_stop;  // after each stop of Firebird

  private:
    FirebirdServer& server_;
};

}  // namespace va::test
