// The update agent in a temporary installation, talking to the test HTTP server.
#pragma once

#include <algorithm>

#include "service/agent/dm_auto.h"
#include "support/http_server.h"
#include "support/installation.h"
#include "support/manual_clock.h"

namespace va::test {

struct AgentHarness {
    explicit AgentHarness(const HttpServer& server, ServiceControl* services = nullptr)
        : agent(paths, clock, home.Settings(), nullptr, services) {
        home.Settings().WriteString("Updater", "Host", server.Host());
    }
    // The messages of the agent log.
    std::vector<std::string> Log() const { return home.LogMessages("autoUpdate.log"); }
    bool Logged(const std::string& prefix) const {
        auto log = Log();
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    }

    Installation home;
    Paths paths{home.Home(), home / "VUpdates", "nbackup", home / "programs"};
    ManualClock clock;
    TDMAuto agent;
};

}  // namespace va::test
