// Control of other services (the Firebird server, Wardlock, VelaArchive) by their Windows
// names, which one table maps to systemd units. Every wait is bounded.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace va {

enum class ServiceState { kRunning, kStopped, kUnknown };

class ServiceControl {
  public:
    virtual ~ServiceControl() = default;
    // True once the service runs (or already ran).
    virtual bool Start(const std::string& windows_name) = 0;
    // True once the service is stopped (or already was).
    virtual bool Stop(const std::string& windows_name) = 0;
    virtual ServiceState Query(const std::string& windows_name) = 0;
    // What the service manager said about the last call that failed ("" when nothing).
    virtual std::string LastError() const { return ""; }
};

// The systemd unit of a Windows service name (in any letter case): both Firebird names
// are "firebird3.0", "VelaArchive" and "Wardlock" keep their names; "" for a name not in
// the table.
std::string UnitOfService(const std::string& windows_name);

// ServiceControl over `systemctl --no-ask-password`; a call that takes longer than limit
// is ended and fails. program is the systemctl to run (a stand-in that takes the same
// words, in tests).
class SystemdServiceControl final : public ServiceControl {
  public:
    explicit SystemdServiceControl(std::chrono::seconds limit = std::chrono::seconds(120),
                                   std::string program = "systemctl")
        : limit_(limit), program_(std::move(program)) {}
    bool Start(const std::string& windows_name) override;
    bool Stop(const std::string& windows_name) override;
    ServiceState Query(const std::string& windows_name) override;
    std::string LastError() const override;

  private:
    // Runs systemctl with the words; its exit status, -1 when it did not start or did not
    // end within limit (it is then killed). What it wrote to stderr is kept.
    int Systemctl(std::vector<std::string> words, std::chrono::seconds limit);

    std::chrono::seconds limit_;
    std::string program_;
    mutable std::mutex mutex_;
    std::string last_error_;
};

}  // namespace va
