#include "common/log_writers.h"

#include "platform/files.h"

namespace va {

LogFile::LogFile(std::filesystem::path path, const Clock& clock)
    : file_(std::move(path)), clock_(clock) {}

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

namespace {

void AppendLine(TextFile& file, const Clock& clock, std::string_view message) {
    std::string line = LogLinePrefix(clock);
    line.append(message);
    try {
        file.Append();
    } catch (const IoError&) {
        // The write below fails and reports it.
    }
    file.WriteLine(line);
}

}  // namespace

void WriteLog(LogFile& file, std::string_view message) {
    std::lock_guard lock(file.mutex_);
    AppendLine(file.file_, file.clock_, message);
}

void WriteLogLine(LogFile& file, std::string_view message) {
    std::lock_guard lock(file.mutex_);
    AppendLine(file.file_, file.clock_, message);
    file.file_.Close();
}

}  // namespace va
