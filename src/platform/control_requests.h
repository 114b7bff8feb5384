// The requests the service manager sends the running service. Here they are signals:
// SIGTERM or SIGINT is a stop request, or the shutdown request when it comes while the
// system is stopping; SIGHUP asks the service to read its settings again.
#pragma once

namespace va {

enum class ControlRequest { kStop, kShutdown, kReload };

class ControlRequests {
  public:
    virtual ~ControlRequests() = default;
    // Blocks the service thread until the next request arrives.
    virtual ControlRequest Wait() = 0;
};

class SignalControlRequests final : public ControlRequests {
  public:
    // Keeps SIGTERM, SIGINT and SIGHUP from every thread so that Wait receives them (and
    // no handler a library installs ever runs for them). Call on the main thread before
    // any other thread starts.
    static void BlockStopSignals();
    ControlRequest Wait() override;
};

// True while systemd reports that the system is going down.
bool SystemIsStopping();

}  // namespace va
