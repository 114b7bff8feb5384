// The update agent as the main timer sees it: one command check per idle tick.
#pragma once

namespace va {

class UpdateAgent {
  public:
    virtual ~UpdateAgent() = default;
    // StartAutoUpdateIfCommand: asks the central server for a command and carries it out.
    // Main thread; the main timer guards it with AutoUpdateRunning and ignores the result.
    virtual int StartAutoUpdateIfCommand() = 0;
    // True while an update run holds the databases (client programs blocked, files moved
    // aside), also when a stopped run left them so: backups and NBackup wait meanwhile.
    virtual bool HoldsDatabases() const { return false; }
};

}  // namespace va
