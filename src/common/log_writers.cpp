/*
 * Each LogFile pairs a text file with a mutex. The free writers lock it, add the prefix and pass
 * the line to WriteLocked, which either keeps the line in a held log or opens the file, writes the
 * line and may close it. Write failures go to the fallback when one is set.
 */
#include "common/log_writers.h"

#include <cstdio>

#include "platform/files.h"

namespace va {

LogFile::LogFile(std::filesystem::path path, const Clock& clock)
    : file_(std::move(path)), clock_(clock) {}

// The held form has an empty path and an engaged line list, so WriteLocked never touches its file.
LogFile::LogFile(const Clock& clock) : held_(std::in_place), file_({}), clock_(clock) {}

void LogFile::Rewrite() {
    std::lock_guard lock(mutex_);
    file_.Rewrite();
}

void LogFile::Reset() {
    std::lock_guard lock(mutex_);
    file_.Reset();
}

void LogFile::Close() {
    std::lock_guard lock(mutex_);
    file_.Close();
}

std::string LogFile::CloseAndRead() {
    std::lock_guard lock(mutex_);
    try {
        file_.Close();
    } catch (const IoError&) {
        // Every line was written whole before; what is on disk is complete.
    }
    return ReadWholeFile(file_.Path()).value_or("");
}

std::string LogLinePrefix(const Clock& clock) {
    std::string date = FormatShortDate(clock.Now());
    std::string time = FormatLongTime(clock.Now().TimeOfDayPart());
    return date + "_" + time + "> ";
}

void LogFile::SetFallback(Fallback fallback) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(fallback);
}

void LogFile::ToStandardError(const std::string& line, const std::string& error) {
    std::fprintf(stderr, "VelaArchive: %s: %s\n", error.c_str(), line.c_str());
}

void LogFile::Append(std::string_view message, bool close) {
    std::lock_guard lock(mutex_);
    std::string line = LogLinePrefix(clock_);
    line.append(message);
    WriteLocked(line, close);
}

void LogFile::WriteLocked(const std::string& line, bool close) {
    if (held_) {
        held_->push_back(line);
        return;
    }
    try {
        try {
            file_.Append();
        } catch (const IoError&) {
            // The write below fails and reports it.
        }
        file_.WriteLine(line);
        if (close) file_.Close();
    } catch (const IoError& e) {
        // Without a fallback the IoError reaches the caller unchanged.
        if (!fallback_) throw;
        fallback_(line, e.what());
    }
}

void WriteLog(LogFile& file, std::string_view message) { file.Append(message, false); }

void WriteLogLine(LogFile& file, std::string_view message) { file.Append(message, true); }

void WriteHeldLines(LogFile& file, LogFile& held) {
    std::vector<std::string> lines;
    {
        // The lines are taken out under the held log's lock alone and written later under the
        // target's lock, so the two mutexes are never held together. The held list stays engaged
        // but empty.
        std::lock_guard lock(held.mutex_);
        if (held.held_) lines.swap(*held.held_);
    }
    std::lock_guard lock(file.mutex_);
    for (const std::string& line : lines) file.WriteLocked(line, false);
}

}  // namespace va
