// The log line format and the writers of the log files.
//
// A log line is date + "_" + time + "> " + message, ended by CR LF, with the date
// ("dd.MM.yyyy") and the time ("H:mm:ss") taken from two readings of the clock, the
// date first. Every line reaches the file whole, and writers on several threads are
// serialised per file.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/text_file.h"

namespace va {

// One log file record, held for the life of the process and passed to the writers.
class LogFile {
  public:
    LogFile(std::filesystem::path path, const Clock& clock);
    // A held log: it keeps its lines, each with the prefix of the moment it was written,
    // until WriteHeldLines writes them to a file. For a step that runs on another thread
    // beside one whose lines come first in the file.
    explicit LogFile(const Clock& clock);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const std::filesystem::path& Path() const { return file_.Path(); }
    const Clock& GetClock() const { return clock_; }

    // Where a line goes that cannot be written to the file (a full disk, a folder that
    // vanished): given the whole line and the error. With a fallback set, the writers
    // hand such a line to it and return normally, so that a step that logs before it
    // mails still mails; without one they raise IoError.
    using Fallback = std::function<void(const std::string& line, const std::string& error)>;
    void SetFallback(Fallback fallback);
    // The fallback of a program under systemd: the line on standard error, which the
    // journal keeps.
    static void ToStandardError(const std::string& line, const std::string& error);

    // Creates the file empty (replacing its content) and leaves it open. Throws IoError.
    void Rewrite();
    // Opens the existing file for reading. Throws IoError when it does not exist.
    void Reset();
    // Closes the file; the next WriteLog opens it again. Throws IoError.
    void Close();
    // Closes the file and returns its whole content ("" when it cannot be read).
    std::string CloseAndRead();

  private:
    friend void WriteLog(LogFile&, std::string_view);
    friend void WriteLogLine(LogFile&, std::string_view);
    friend void WriteHeldLines(LogFile&, LogFile&);

    // Writes the line; a failure goes to the fallback when one is set.
    void Append(std::string_view message, bool close);
    // Writes a whole line, prefix included, or holds it. The caller holds mutex_.
    void WriteLocked(const std::string& line, bool close);

    std::mutex mutex_;
    std::optional<std::vector<std::string>> held_;  // the lines of a held log
    Fallback fallback_;
    TextFile file_;
    const Clock& clock_;
};

// date + "_" + time + "> ", from two readings of the clock, the date first.
std::string LogLinePrefix(const Clock& clock);

// Writes one line and leaves the file open for appending. A failure to reopen the file
// shows as the failure of the write: IoError reaches the caller, unless the file has a
// fallback.
void WriteLog(LogFile& file, std::string_view message);

// Writes one line, then closes the file. Throws IoError when the line cannot be
// written or the file cannot be closed, unless the file has a fallback.
void WriteLogLine(LogFile& file, std::string_view message);

// Writes the lines that the held log keeps to file, in their order and with the times
// they were written, and empties the held log. Failures as with WriteLog.
void WriteHeldLines(LogFile& file, LogFile& held);

// The update agent's writer; the same as WriteLogLine.
inline void AddToLog(LogFile& file, std::string_view message) { WriteLogLine(file, message); }

}  // namespace va
