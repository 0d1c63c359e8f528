// The card controller's search of a card of 2,000 captures on a tmpfs (/dev/shm): every KVW file
// found with its five marks, against find(1) listing the same files in the same process run; and
// the same search with half of the captures imported, where each imported capture's VXF and KVW
// headers are read to tell whether they hold the same capture. Times per capture beside the total.
#include "UDebugManager.h"
#include "UFileSystemController.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"
#include "UCaptureFolders.h"
#include "UCaptureGenerator.h"
#include "UStreamFactoryMac.h"
#include "UThumbnailHandlerMacNG.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kCaptures = 2000;
// Capture i goes into folder 100 + i / 250, so the 2,000 captures fill eight folders, 100QUELL to
// 107QUELL.
constexpr int kPerFolder = 250;

// Scratch card, capture folder and home, all under fRoot, so removing that one folder cleans up
// everything written here. The constructor sets the environment first, then installs the stream
// factory, then stores the destination preference.
struct sCard {
    std::string fRoot, fVolume, fDcim, fCaptures;
    std::unique_ptr<CStreamFactoryMac> fFactory;

    sCard()
    {
        const std::string base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
        char folder[] = "zr-card-search-XXXXXX";
        fRoot = base + "/" + folder;
        // mkdtemp replaces the X characters inside fRoot's own buffer, so fRoot holds the real
        // path afterwards and every path below must be built after this call.
        char* made = mkdtemp(fRoot.data());
        if (!made)
            std::abort();
        // Set before the factory and the preference domain are used, so that whatever looks up the
        // home or XDG folders from here on finds the scratch ones and not the user's.
        setenv("HOME", (fRoot + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (fRoot + "/home/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (fRoot + "/home/config").c_str(), 1);
        setenv("TZ", "UTC", 1);
        tzset();
        fFactory = std::make_unique<CStreamFactoryMac>();
        gStreamFactory = fFactory.get();
        fCaptures = fRoot + "/captures";
        fs::create_directories(fCaptures);
        CPreferenceDomain::CurrentApplication().SetValue("destination", CPlistValue::String(fCaptures));

        // One small capture's bytes, written under every name, dated March 2011.
        sCaptureParameters parameters;
        parameters.fSensorType = 4;
        parameters.fWidth = 64;
        parameters.fHeight = 48;
        parameters.fPreviewWidth = 32;
        parameters.fPreviewHeight = 24;
        parameters.fKeepSamples = false;
        sCaptureResult capture;
        if (MakeCapture(parameters, capture) != 0)
            std::abort();
        fVolume = fRoot + "/QM_CARD";
        fDcim = fVolume + "/DCIM";
        // 1300180020 is 15 March 2011, 09:07 UTC; it has to fall in the month that ImportHalf
        // passes to MonthFolderPath.
        const timeval march[2] = {{1300180020, 0}, {1300180020, 0}};
        for (int i = 0; i < kCaptures; ++i) {
            const std::string folder = fDcim + "/" + std::to_string(100 + i / kPerFolder) + "QUELL";
            fs::create_directories(folder);
            const std::string path = folder + "/" + Name(i) + ".KVW";
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(capture.fBytes.data()), std::streamsize(capture.fBytes.size()));
            // The temporary stream above is closed at the end of its statement, so no later write
            // can replace the modification time set here.
            utimes(path.c_str(), march);
        }
        fCaptureBytes = capture.fBytes;
    }

    ~sCard()
    {
        // fFactory is destroyed only after this body has run, so the global pointer is cleared
        // while the object still exists.
        gStreamFactory = nullptr;
        std::error_code error;
        fs::remove_all(fRoot, error);
    }

    static std::string Name(int i)
    {
        char name[16];
        std::snprintf(name, sizeof name, "A%07d", i);
        return name;
    }

    // The VXF files of every other capture, as an import leaves them (the same capture's id).
    void ImportHalf()
    {
        const std::string month = MonthFolderPath(fCaptures, 2011, 3, true);
        const std::string raw = LocalizedSubfolderPath(month, "Locations#10", "Raw", true);
        // Even numbers only: capture 0 gets a VXF and capture 1999 does not. In a list sorted by
        // name, either way round, exactly one end is therefore imported, which the check in Search
        // relies on.
        for (int i = 0; i < kCaptures; i += 2)
            std::ofstream(raw + "/" + Name(i) + ".vxf", std::ios::binary)
                .write(reinterpret_cast<const char*>(fCaptureBytes.data()), std::streamsize(fCaptureBytes.size()));
    }

    std::vector<uint8_t> fCaptureBytes;
};

sCard& Card()
{
    // Built at the first call, which each benchmark makes before its timed loop, and shared by
    // them all until the process exits; files added by one benchmark are seen by the next.
    static sCard card;
    return card;
}

void PerCapture(benchmark::State& state)
{
    // The counter is elapsed time / (iterations x 2,000), in seconds: an iteration of 20 ms gives
    // 10 microseconds per capture.
    state.counters["per capture"] =
        benchmark::Counter(kCaptures, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_FindCard(benchmark::State& state)
{
    sCard& card = Card();
    const std::string command =
        "cd '" + card.fVolume + "' && find DCIM -type f \\( -name '*.kvw' -o -name '*.KVW' \\)";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        char line[512];
        int found = 0;
        // Each path, such as DCIM/100QUELL/A0000000.KVW, is far shorter than the buffer, so one
        // fgets call is one file. If cd fails, nothing is listed and the count check reports it.
        while (std::fgets(line, sizeof line, pipe))
            ++found;
        pclose(pipe);
        if (found != kCaptures)
            state.SkipWithError("find listed another number of files");
    }
    PerCapture(state);
}

void Search(benchmark::State& state, bool halfImported)
{
    sCard& card = Card();
    // The library may call a benchmark function several times while it settles the iteration
    // count; the flag keeps the VXF files from being written again.
    static bool imported = false;
    if (halfImported && !imported) {
        card.ImportHalf();
        imported = true;
    }
    if (!halfImported && imported) {
        state.SkipWithError("run the plain search before the half-imported one");
        return;
    }
    // Declared before the controller that points to it, so it is destroyed after it.
    CThumbnailHandlerMacNG browser;
    FileSystemController controller;
    controller.fThumbnailHandler = &browser;
    const QString dcim = QString::fromStdString(card.fDcim);
    for (auto _ : state) {
        const FileSystemController::tSources found = controller.rawFilesAtDirectory(dcim, "QM_CARD");
        if (!found || found->size() != kCaptures)
            state.SkipWithError("the search found another number of captures");
        // Either end having bit 0 set is enough, since only one of capture 0 and capture 1999 has
        // a VXF.
        if (halfImported && found && (found->front().value("FilesFoundMask").toLongLong() & 1) == 0 &&
            (found->back().value("FilesFoundMask").toLongLong() & 1) == 0)
            state.SkipWithError("no capture counts as imported");
    }
    PerCapture(state);
}

void BM_SearchCard(benchmark::State& state)
{
    Search(state, false);
}

void BM_SearchCardHalfImported(benchmark::State& state)
{
    Search(state, true);
}

}   // namespace

// Wall time is needed because find works in a child process, whose CPU time the benchmark's own
// would miss. Benchmarks run in the order registered here by default, and the half-imported search
// must stay last: it leaves the VXF files in place, and Search then refuses a plain run.
BENCHMARK(BM_FindCard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindCard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCard)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchCardHalfImported)->Unit(benchmark::kMillisecond)->UseRealTime();
