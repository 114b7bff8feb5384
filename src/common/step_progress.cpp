/*
 * Draws a step's progress as one terminal line that is redrawn in place. The call operator
 * throttles the drawings: with a total it redraws only when the whole percent changes, and without
 * one at most every 250 ms. Draw writes the line, and Finish or Done end it with a newline. Done
 * clears the stream, so every later call, the destructor included, draws nothing.
 */
#include "common/step_progress.h"

#include <algorithm>
#include <cstdio>

namespace va {

namespace {

constexpr std::chrono::milliseconds kRedrawInterval(250);

std::string InUnit(std::int64_t bytes, double unit, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, double(bytes) / unit);
    return text;
}

}  // namespace

std::string ByteFigures(std::int64_t done, std::int64_t total) {
    const std::int64_t larger = std::max(done, total);
    const auto both = [&](double unit, int decimals, const char* name) {
        return InUnit(done, unit, decimals) +
               (total >= 0 ? " of " + InUnit(total, unit, decimals) : std::string()) + " " + name;
    };
    // The larger figure picks the unit for both, so 3 GiB of 12 GiB gives "3.00 of 12.00 GB". GB
    // is used only from 10 GiB up, so 5 GiB shows as "5120.0 MB".
    if (larger >= (std::int64_t(10) << 30)) return both(double(1 << 30), 2, "GB");
    if (larger >= (1 << 20)) return both(double(1 << 20), 1, "MB");
    return both(1, 0, "bytes");
}

StepProgress::StepProgress(std::ostream* out, std::string step, std::int64_t total)
    : out_(out), step_(std::move(step)), total_(total > 0 ? total : -1) {}

StepProgress::~StepProgress() { Done(); }

void StepProgress::operator()(std::int64_t done) {
    if (!out_ || done < 0) return;
    // Once done passes the total, the total becomes -1, so the line shows bytes alone under the
    // quarter-second throttle.
    if (total_ > 0 && done > total_) {
        total_ = -1;  // the estimate was short
        last_percent_ = -1;
    }
    const auto now = std::chrono::steady_clock::now();
    if (total_ > 0) {
        const int percent = int(done * 100 / total_);
        if (drawn_ && percent == last_percent_) return;
        last_percent_ = percent;
    } else if (drawn_ && now - last_draw_ < kRedrawInterval) {
        return;
    }
    last_draw_ = now;
    Draw(done);
}

void StepProgress::Finish(std::int64_t done) {
    if (!out_) return;
    // The drawing is skipped only when the last one already showed exactly this done at 100%. The
    // max with 1 keeps Draw's division away from zero when done is 0.
    const bool shown = drawn_ && done == last_done_ && done == total_;
    total_ = std::max<std::int64_t>(done, 1);
    if (!shown) Draw(done);
    Done();
}

void StepProgress::Done() {
    if (out_ && drawn_) {
        *out_ << "\n";
        out_->flush();
    }
    drawn_ = false;
    out_ = nullptr;
}

void StepProgress::Draw(std::int64_t done) {
    // \x1b[K clears what a longer earlier drawing left at the end of the line.
    *out_ << "\r" << step_ << ": " << ByteFigures(done, total_);
    if (total_ > 0) *out_ << " (" << std::min<std::int64_t>(100, done * 100 / total_) << "%)";
    *out_ << "\x1b[K";
    out_->flush();
    drawn_ = true;
    last_done_ = done;
}

}  // namespace va
