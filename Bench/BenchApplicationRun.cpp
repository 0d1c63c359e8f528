// The application's run of a card against the tools' road on the same card, in the same rounds:
//   - ours: `ZevrinRazar --demo` on Qt's offscreen platform, the card below its volumes root:
//     each capture imported and exported with the four presets (four runs of the window's
//     controller, Import pressed through it for each preset in turn), the whole process timed;
//   - anchor: `ZevrinImport` of the card, then `ZevrinExport` of the imported captures with the
//     four presets, both processes timed;
//   - the import alone: ours from a capture's "Importing" status line (stamped as it arrives) to
//     the last write of its VXF (the file's modification time), summed over the captures; the
//     anchor's `ZevrinImport`; beside a plain copy of the card's bytes into a new folder of the
//     same file system.
// Both sides start from the same card, with private homes holding the card's dark files, their
// outputs removed between the runs; the rounds alternate which side goes first. Figures per
// capture, medians over the rounds. Goal: the application at most 1.1 times the tools. The
// machine is shared: other work on the same cores counts in both sides.
#include "ChildProcess.h"
#include "UCardWriter.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tClock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr int kDivisor = 4;

struct sLine {
    double fAt;
    std::string fText;
};

struct sTimedRun {
    int fExitCode = -1;
    double fSeconds = 0;
    double fStartEpoch = 0;     // the start on the wall clock, in seconds since the epoch
    std::vector<sLine> fLines;
};

// Runs `argv` with the extra environment, stamping each output line with the seconds since the
// start as it arrives.
sTimedRun RunStamped(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env)
{
    sTimedRun run;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return run;
    const auto start = tClock::now();
    run.fStartEpoch = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], 1);
        dup2(ends[1], 2);
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> arguments;
        for (const std::string& a : argv)
            arguments.push_back(const_cast<char*>(a.c_str()));
        arguments.push_back(nullptr);
        execv(arguments[0], arguments.data());
        _exit(127);
    }
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return run;
    }
    std::string pending;
    char block[4096];
    for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;) {
        const double at = BenchChild::Seconds(start);
        pending.append(block, size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            run.fLines.push_back({at, pending.substr(0, end)});
    }
    close(ends[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return run;
    run.fSeconds = BenchChild::Seconds(start);
    run.fExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return run;
}

// The seconds from each capture's "Importing <name>.KVW" line to the last write of its VXF below
// `captures`, summed; `captures` counts the imports found.
double ImportSeconds(const sTimedRun& run, const std::string& folder, int* captures)
{
    std::map<std::string, double> started;
    for (const sLine& line : run.fLines)
        if (line.fText.rfind("Status: Importing ", 0) == 0) {
            std::string name = line.fText.substr(18);
            started[name.substr(0, name.rfind('.'))] = run.fStartEpoch + line.fAt;
        }
    double total = 0;
    *captures = 0;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.path().extension() != ".vxf")
            continue;
        const auto found = started.find(entry.path().stem().string());
        struct stat status {};
        if (found == started.end() || stat(entry.path().c_str(), &status) != 0)
            continue;
        total += double(status.st_mtim.tv_sec) + double(status.st_mtim.tv_nsec) / 1e9 - found->second;
        ++*captures;
    }
    return total;
}

using BenchChild::Median;

}   // namespace

static void BM_ApplicationRunAgainstTools(benchmark::State& state)
{
    std::string root = (fs::temp_directory_path() / "zr-bench-app-run-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // The card: the default card's captures an import accepts, at a quarter of their sizes.
    sCardParameters card;
    card.fRoot = root + "/card";
    card.fSizeDivisor = kDivisor;
    std::vector<sCardCapture> chosen;
    for (sCardCapture& capture : DefaultCardCaptures(card))
        if (capture.fExpectedOutcome == "imported")
            chosen.push_back(std::move(capture));
    std::string why;
    if (WriteCard(card, chosen, &why) != 0) {
        state.SkipWithError(("card: " + why).c_str());
        fs::remove_all(root);
        return;
    }
    const int captures = int(chosen.size());
    const std::string volumes = root + "/volumes", cardFolder = volumes + "/" + card.fVolume;
    fs::create_directories(volumes);
    fs::rename(card.fRoot + "/" + card.fVolume, cardFolder);
    uintmax_t cardBytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(cardFolder))
        if (entry.is_regular_file())
            cardBytes += entry.file_size();

    // Each side's private home with the card's dark files.
    const auto home = [&](const std::string& name) {
        const std::string folder = root + "/" + name;
        fs::create_directories(folder + "/data/Zevrin Razar");
        fs::create_directories(folder + "/config");
        fs::create_directories(folder + "/tmp");
        for (const auto& entry : fs::directory_iterator(card.fRoot + "/Calibration"))
            fs::copy_file(entry.path(), folder + "/data/Zevrin Razar/" + entry.path().filename().string());
        return std::vector<std::pair<std::string, std::string>>{
            {"HOME", folder}, {"XDG_DATA_HOME", folder + "/data"}, {"XDG_CONFIG_HOME", folder + "/config"},
            {"TMPDIR", folder + "/tmp"}, {"ZR_VOLUMES_ROOT", volumes}, {"QT_QPA_PLATFORM", "offscreen"}};
    };
    const auto appHome = home("app-home"), toolsHome = home("tools-home");
    const std::string appOut = root + "/app-out", toolsOut = root + "/tools-out", copyOut = root + "/copy";

    std::vector<double> app, appImport, tools, toolsImport, copy;
    std::string failure;
    for (auto _ : state) {
        for (int round = 0; round < kRounds && failure.empty(); ++round)
            for (int turn = 0; turn < 3 && failure.empty(); ++turn)
                switch ((turn + round) % 3) {
                case 0: {
                    fs::remove_all(appOut);
                    const sTimedRun run = RunStamped({ZR_APPLICATION, "--demo", appOut}, appHome);
                    int imported = 0;
                    const double import = ImportSeconds(run, appOut, &imported);
                    if (run.fExitCode != 0 || imported != captures) {
                        failure = "the application's run failed (" + std::to_string(run.fExitCode) + ", " +
                                  std::to_string(imported) + " imports)";
                        for (size_t i = run.fLines.size() > 20 ? run.fLines.size() - 20 : 0; i < run.fLines.size(); ++i)
                            std::fprintf(stderr, "%s\n", run.fLines[i].fText.c_str());
                        break;
                    }
                    app.push_back(run.fSeconds);
                    appImport.push_back(import);
                    break;
                }
                case 1: {
                    fs::remove_all(toolsOut);
                    const sTimedRun import = RunStamped({ZR_IMPORT_TOOL, cardFolder, toolsOut}, toolsHome);
                    const sTimedRun exports = RunStamped({ZR_EXPORT_TOOL, toolsOut, toolsOut}, toolsHome);
                    if (import.fExitCode != 0 || exports.fExitCode != 0) {
                        failure = "the tools failed (" + std::to_string(import.fExitCode) + ", " +
                                  std::to_string(exports.fExitCode) + ")";
                        break;
                    }
                    tools.push_back(import.fSeconds + exports.fSeconds);
                    toolsImport.push_back(import.fSeconds);
                    break;
                }
                default: {
                    fs::remove_all(copyOut);
                    const auto start = tClock::now();
                    fs::copy(cardFolder, copyOut, fs::copy_options::recursive);
                    copy.push_back(BenchChild::Seconds(start));
                    break;
                }
                }
    }
    fs::remove_all(root);
    if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
    }
    const double perApp = Median(app) / captures, perTools = Median(tools) / captures;
    const double perAppImport = Median(appImport) / captures, perToolsImport = Median(toolsImport) / captures;
    const double perCopy = Median(copy) / captures;
    state.counters["app_s_per_capture"] = perApp;
    state.counters["tools_s_per_capture"] = perTools;
    state.counters["ratio"] = perApp / perTools;
    std::printf("Application run of a card of %d captures (%.1f MB, sensor sizes / %d), import and four exports per "
                "capture, %d interleaved rounds, medians per capture:\n"
                "  application (--demo, whole process) %.3f s, tools (ZevrinImport + ZevrinExport) %.3f s: "
                "ratio %.2f (goal at most 1.1)\n"
                "  import: application %.3f s, ZevrinImport %.3f s, plain copy of the card's bytes %.4f s "
                "(application / copy %.0f, tool / copy %.0f)\n",
                captures, double(cardBytes) / 1e6, kDivisor, kRounds, perApp, perTools, perApp / perTools,
                perAppImport, perToolsImport, perCopy, perAppImport / perCopy, perToolsImport / perCopy);
}
BENCHMARK(BM_ApplicationRunAgainstTools)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
