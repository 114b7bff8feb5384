// The update agent as the main timer sees it: one command check per idle tick.
#pragma once

namespace va {

class UpdateAgent {
  public:
    virtual ~UpdateAgent() = default;
    // StartAutoUpdateIfCommand: asks the central server for a command and carries it out.
    // Main thread; the main timer guards it with AutoUpdateRunning.
    virtual void StartAutoUpdateIfCommand() = 0;
};

}  // namespace va
