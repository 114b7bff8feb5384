// What the machine knows of the network.
#pragma once

#include <string>

namespace va {

// True when the host name (an address, or a name the resolver knows) resolves: the
// "internet connected" state of the update agent.
bool HostResolves(const std::string& host);

// True when something accepts a TCP connection on host:port within a few seconds.
bool PortAccepts(const std::string& host, int port);

}  // namespace va
