// The update agent as the main timer sees it: one command check per idle tick.
#pragma once

#include <string>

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
    // What the agent could not put right and a person must know (the databases it gave
    // up holding, for one); "" when nothing. Taken once: the main timer mails it.
    virtual std::string TakeAlarm() { return ""; }
    // At the service's start, before any backup: takes up a self-update's hand-over.
    virtual void TakeUpHandOver() {}
};

}  // namespace va
