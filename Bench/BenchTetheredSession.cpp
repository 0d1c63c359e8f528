// A tethered session end to end: ten lossless captures of 12000 x 8400 (100.8 megapixels, the
// CMOS sensor) released on a simulated first-generation back, whose link to the host runs at 80 MB/s
// in real time, through the simulated bus, the device manager, the direct camera proxy, the
// camera's capture fetcher, the capture manager's tethered conversion and the capture flow, which
// writes each VXF. The anchor, in the same process and alternating with it round by round: the
// card importer's import of the same ten captures' KVW files, as ZevrinImport imports a card.
// Both sides run in ZevrinBenchTether (Bench/BenchTetheredSessionRun.cpp), a child process with
// a home of its own, the engine started for each side as the tools start it.
//  - The time from the last byte on the link (the last capture's last byte in the fetcher) to
//    the last VXF written, against the card import's time per capture. Goal: at most 0.3.
//  - The megabytes a second the host sustains: the bytes on the link over the time from the
//    first exposure to the last VXF written (the link itself carries 80).
// Medians of the rounds (the ratio the median of the rounds' ratios). ZR_BENCH_TETHER="WIDTH
// HEIGHT COUNT ROUNDS" sets another size for the full session (the default "12000 8400 10 2");
// --benchmark_filter=TetheredSession/2400/ runs a small session.
#include "ChildProcess.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

void BM_TetheredSession(benchmark::State& state)
{
    std::vector<int64_t> args = {state.range(0), state.range(1), state.range(2), state.range(3)};
    // The size from the environment replaces the full session's.
    if (const char* size = getenv("ZR_BENCH_TETHER"); size && *size && state.range(0) == 12000) {
        std::istringstream in(size);
        for (int64_t& value : args)
            in >> value;
        if (!in && !in.eof()) {
            state.SkipWithError("ZR_BENCH_TETHER holds WIDTH HEIGHT COUNT ROUNDS");
            return;
        }
    }
    std::string folder = "/tmp/zr-bench-tether-XXXXXX";
    if (!mkdtemp(folder.data())) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const std::string home = folder + "/home";
    std::filesystem::create_directories(home + "/tmp");
    const std::string helper = BenchChild::HelperPath();
    const std::string program = helper.substr(0, helper.find_last_of('/') + 1) + "ZevrinBenchTether";
    BenchChild::sRun run;
    for (auto _ : state)
        run = BenchChild::Run({program, folder + "/work", std::to_string(args[0]), std::to_string(args[1]),
                               std::to_string(args[2]), std::to_string(args[3])},
                              {{"HOME", home},
                               {"XDG_CONFIG_HOME", home + "/.config"},
                               {"XDG_DATA_HOME", home + "/.local/share"},
                               {"TMPDIR", home + "/tmp"}});
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::fputs(run.fOutput.c_str(), stdout);
    const std::string result = BenchChild::LineAfter(run.fOutput, "result: ");
    double tail = 0, perCapture = 0, ratio = 0, hostRate = 0, session = 0, lag = 0;
    if (!run.Succeeded() ||
        std::sscanf(result.c_str(), "%lf %lf %lf %lf %lf %lf", &tail, &perCapture, &ratio, &hostRate, &session, &lag) !=
            6) {
        state.SkipWithError("the tethered session failed");
        return;
    }
    state.counters["ratio"] = ratio;
    state.counters["host_MBps"] = hostRate;
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf("Tethered session of %d captures of %d x %d at 80 MB/s, %d rounds (medians), peak memory %.1f GiB, "
                "load average %.1f at the end:\n"
                "  last byte on the link to last VXF written %.0f ms against the card import's %.0f ms a capture: "
                "%.2f (goal at most 0.3); each capture's last byte to its VXF %.0f ms\n"
                "  the host sustains %.1f MB/s (the link carries 80), first exposure to last VXF %.2f s\n",
                int(args[2]), int(args[0]), int(args[1]), int(args[3]), run.fPeakGiB, load[0], tail * 1000,
                perCapture * 1000,
                ratio, lag * 1000, hostRate, session);
}
// The full session, and a small one to try it out.
BENCHMARK(BM_TetheredSession)
    ->Args({12000, 8400, 10, 2})
    ->Args({2400, 1680, 10, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}   // namespace
