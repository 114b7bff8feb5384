// The service's log window: an in-memory list of short status lines, each stamped
// with the date and time, saved whole to the window log when the service stops.
// Nothing is drawn. Any thread may call.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace va {

class LogWindow {
  public:
    explicit LogWindow(const Clock& clock);

    // ShowLog: appends date and time (the time left out at exactly midnight), a blank
    // and the message. Never shows or hides the window.
    void ShowLog(std::string_view message);

    // Every line, starting with "Velacorp VelaArchive" and "Log Window".
    std::vector<std::string> Lines() const;

    // Replaces the file with the window's lines, one CR LF line each. Throws IoError.
    void SaveToFile(const std::filesystem::path& path) const;

    // The window is hidden except while a stop shows it.
    void SetVisible(bool visible);
    bool Visible() const;

  private:
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    bool visible_ = false;
};

}  // namespace va
