// The requests the service manager sends the running service. Here they are signals:
// SIGTERM or SIGINT is a stop request, or the shutdown request when it comes while the
// system is stopping.
#pragma once

namespace va {

enum class ControlRequest { kStop, kShutdown };

class ControlRequests {
  public:
    virtual ~ControlRequests() = default;
    // Blocks the service thread until the next request arrives.
    virtual ControlRequest Wait() = 0;
};

class SignalControlRequests final : public ControlRequests {
  public:
    // Keeps SIGTERM and SIGINT from every thread so that Wait receives them. Call on the
    // main thread before any other thread starts.
    static void BlockStopSignals();
    ControlRequest Wait() override;
};

// True while systemd reports that the system is going down.
bool SystemIsStopping();

}  // namespace va
