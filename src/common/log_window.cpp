/*
 * Keeps the window's lines behind one mutex. ShowLog appends, Lines returns a copy, and SaveToFile
 * writes that copy, so the file write runs without the lock.
 */
#include "common/log_window.h"

#include "platform/date_time.h"
#include "platform/files.h"

namespace va {

LogWindow::LogWindow(const Clock& clock)
    : clock_(clock), lines_{"Velacorp VelaArchive", "Log Window"} {}

void LogWindow::ShowLog(std::string_view message) {
    // The stamp is formatted before the lock is taken, which keeps the locked section down to the
    // push.
    std::string line = FormatDateTimeShort(clock_.Now()) + " ";
    line.append(message);
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> LogWindow::Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void LogWindow::SaveToFile(const std::filesystem::path& path) const {
    std::string content;
    for (const std::string& line : Lines()) content += line + "\r\n";
    WriteFileAtomically(path, content);
}

void LogWindow::SetVisible(bool visible) {
    std::lock_guard lock(mutex_);
    visible_ = visible;
}

bool LogWindow::Visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

}  // namespace va
