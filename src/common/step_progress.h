// How far a long step is, drawn on one terminal line that is redrawn in place:
// "Restoring: 120.5 of 340.2 MB (35%)". Without a stream it draws nothing, so a step
// that nobody watches pays nothing for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace va {

class StepProgress {
  public:
    // total: the bytes the step will come to, or -1 when unknown. A total that turns out
    // too small (an estimate) is dropped and the bytes alone are shown.
    StepProgress(std::ostream* out, std::string step, std::int64_t total);
    // Ends the line as it stands.
    ~StepProgress();
    StepProgress(const StepProgress&) = delete;
    StepProgress& operator=(const StepProgress&) = delete;

    // The total, once the step knows it.
    void SetTotal(std::int64_t total) { total_ = total > 0 ? total : -1; }
    // done bytes so far. Redrawn when the percent changes, or every quarter second
    // without a total.
    void operator()(std::int64_t done);
    // The step ended with done bytes in all (100%), and the line with it.
    void Finish(std::int64_t done);
    // Ends the line as it stands.
    void Done();

  private:
    void Draw(std::int64_t done);

    std::ostream* out_;
    std::string step_;
    std::int64_t total_;
    int last_percent_ = -1;
    std::int64_t last_done_ = -1;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_draw_{};
};

// "512 bytes", "1.5 MB", "2.25 GB" of both figures in the unit of the larger one.
std::string ByteFigures(std::int64_t done, std::int64_t total);

}  // namespace va
