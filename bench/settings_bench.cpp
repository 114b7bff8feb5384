// Loading and saving a large settings file the way VSetup does: one reading of the file for
// every key of the window, and one batch of the keys a save writes.
//
//   settings_bench [SIZE_MB ...]      (default: 24)
//
// Prints both times (goal: well under a second each, for any file up to a few MB, and
// under a second at 24 MB).
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/config.h"
#include "support/temp_dir.h"

namespace {

using namespace va;
using Clock = std::chrono::steady_clock;

void RunSize(int megabytes) {
    test::TempDir dir;
    const auto file = dir / "vconfig.ini";
    std::string text = "[General]\r\nClientName=Clinic\r\nTime1=2:00:00\r\n[Junk]\r\n";
    for (int i = 0; text.size() < std::size_t(megabytes) << 20; ++i) {
        text += "Key" + std::to_string(i) + "=" + std::string(100, 'x') + "\r\n";
    }
    text += "[Mailsender]\r\nHost=mail.example.org\r\nPort=25\r\n";
    test::WriteFile(file, text);
    Config config(file);

    auto t = Clock::now();
    const Config snapshot = config.Snapshot();
    std::size_t found = 0;
    for (int i = 0; i < 90; ++i) found += snapshot.ReadString("Mailsender", "Host", "").size();
    const double load = std::chrono::duration<double>(Clock::now() - t).count();

    Config::Batch batch;
    for (int i = 0; i < 60; ++i) batch.WriteString("General", "K" + std::to_string(i), "v");
    t = Clock::now();
    config.Write(batch);
    const double save = std::chrono::duration<double>(Clock::now() - t).count();
    std::printf("size %d MB: load (90 keys) %.3f s, save (60 keys) %.3f s%s\n", megabytes, load,
                save, found == 0 ? " (nothing read!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
    if (sizes.empty()) sizes.push_back(24);
    for (int size : sizes) RunSize(size);
    return 0;
}
