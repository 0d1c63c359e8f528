// The tethered session of BM_TetheredSession, run by it as a child process (the foundation's
// objects live until the process ends and the application's folders are the child's own):
//   ZevrinBenchTether FOLDER WIDTH HEIGHT COUNT ROUNDS
// makes COUNT lossless captures of WIDTH x HEIGHT (the CMOS sensor, type 15) once, and writes each
// as its KVW file into FOLDER/card, and the back's dark file into the application's folder. Then, in ROUNDS rounds whose order alternates, each side with the engine
// started as the tools start it and stopped after it:
//  - tethered: a first-generation back on the simulated bus, its link at 80 MB/s in real time (no
//    virtual clock), found by the device manager and handed to the direct camera proxy; the COUNT
//    exposures released on its camera 100 ms apart. The main loop polls the capture flow on the
//    application's 0.3 s tick, shows each fetched capture's instant preview (event 16) and takes
//    each ready capture over through the flow (event 1), as the front end does: the camera's
//    fetcher downloads them, the capture manager's slots convert them while they arrive with the
//    calibration read from the back, and the flow's capture writes each VXF. A watcher notes, every
//    millisecond, when each capture's last byte is in the fetcher;
//  - card: the same COUNT KVW files imported one after the other by the card importer, as
//    ZevrinImport imports a card.
// The first round checks that the first tethered VXF holds the card import's raw samples.
// Prints each round and the medians; the last line starts with "result:". The exit code is 0 on
// success, 1 when a side failed and 2 for wrong arguments.
#include "UApplicationStart.h"
#include "UCamera.h"
#include "UCameraMac.h"
#include "UCameraProxyDirect.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureFlowMacNG.h"
#include "UCaptureGenerator.h"
#include "UCardImport.h"
#include "UClock.h"
#include "UCmosDark.h"
#include "UDarkFileWriter.h"
#include "UDebugPrint.h"
#include "UDeviceManagerMac.h"
#include "UFileReference.h"
#include "UMutex.h"
#include "URawImageFile.h"
#include "UScsiTaskRegistry.h"
#include "USimBack.h"
#include "USimBus.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USimSlots.h"
#include "USimTetheredBack.h"
#include "UStreamFactory.h"
#include "UTetherStart.h"
#include "UUserInterfaceHeadless.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kLinkRate = 80000000;     // bytes per second
constexpr uint32_t kIntervalMs = 100;        // between the exposures
constexpr uint32_t kFirstId = 501;
// The CMOS sensor: a first-generation back streams its calibration for it, which the capture
// manager's tethered conversion needs (for the CCD types it runs only on some backs).
constexpr int32_t kSensorType = 15;
constexpr uint32_t kSerial = 1001;
constexpr auto kTick = std::chrono::milliseconds(300);
constexpr uint64_t kGuid = 0x0050C50000007001ull;

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void Quiet(const char*) {}

// The engine as the tools start it, stopped when the object goes.
class CEngine {
public:
    CEngine() : fEngine(StartEngine(nullptr, nullptr, nullptr, nullptr)) {}
    ~CEngine() { StopEngine(fEngine); }
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;
    sEngine fEngine;
};

struct sCaptures {
    std::vector<sSimRemoteCapture> fRemote;   // what the back sends
    std::vector<std::string> fFiles;          // the KVW files on the card
    std::vector<uint8_t> fCalibration;        // the captures' calibration block, which the back serves
    double fWireBytes = 0;
};

struct sTetherRound {
    std::vector<double> fLastBytes;   // each capture's last byte in the fetcher, in order
    std::vector<double> fWritten;     // each VXF written (the flow's capture returned), in order
    std::vector<std::string> fPaths;
    std::vector<double> fTakeovers;   // the seconds of each capture's takeover by the flow
    double fStart = 0;                // the first exposure
};

// One tethered session into `folder`; false with the reason in `why`.
bool TetheredRound(const sCaptures& captures, const std::string& folder, sTetherRound& round, std::string& why)
{
    const size_t count = captures.fRemote.size();
    CEngine engine;
    sEngine& e = engine.fEngine;
    // The back outlives the bus, the bus the device manager, which outlives the engine's proxy.
    sSimBackConfig config = SimTetheredConfig(eSimGeneration::kFirstGeneration, kSerial);
    config.fSensorType = kSensorType;
    config.fTransferBytesPerSecond = kLinkRate;
    CSimTetheredBack back(config, false);
    back.Back().Reads().SetCalibration(captures.fCalibration);
    back.Back().Slots().SetSlotCount(8);
    CScsiTaskRegistry::Instance().Reset();
    CSimBus bus;
    bool ok = false;
    {
        CDeviceManagerMac manager(e.fCamera, &bus);
        AttachTetherDeviceManager(e, manager, folder);
        bus.Plug(back.Back(), kGuid);
        CCamera* camera = e.fCameraProxy->GetCamera();
        auto next = std::chrono::steady_clock::now();
        auto tick = [&]() {
            std::this_thread::sleep_until(next);
            next = std::max(next + kTick, std::chrono::steady_clock::now());
            e.fCaptureFlow->Poll();
            return e.fCaptureFlow->PollCamera();
        };
        // Found, attached and ready, its calibration read: the capture manager is there.
        const double found = Now() + 120;
        std::vector<int32_t> events;
        while (Now() < found && !(camera && camera->GetCaptureManager() && camera->GetCaptureFetcher() &&
                                  !events.empty() && events.back() == 0))
            events.push_back(tick());
        CCaptureFetcher* fetcher = camera ? camera->GetCaptureFetcher() : nullptr;
        if (!fetcher || !camera->GetCaptureManager()) {
            why = "the back was not ready within 120 s (events";
            for (int32_t event : events)
                why += " " + std::to_string(event);
            why += ")";
        } else {
            // The back's own copy of the pictures stands for its memory: made before the burst.
            std::vector<sSimRemoteCapture> pictures = captures.fRemote;
            round.fStart = Now() + 0.010;
            if (!ScriptSimRemoteBurst(back.Back(), uint64_t(CurrentClock().NowMilliseconds()) + 10, kIntervalMs, 0,
                                      std::move(pictures))) {
                why = "the burst cannot be scripted";
            } else {
                // The fetch thread downloads the captures one after the other: the watcher looks
                // at the next one only, once a millisecond.
                std::vector<double> lastBytes;
                std::atomic<bool> watching{true};
                std::thread watcher([&]() {
                    while (watching && lastBytes.size() < count) {
                        bool whole = false;
                        {
                            CMutexProtector lock(fetcher->GetMutex());
                            const CCaptureData* data = fetcher->CaptureDataForID(int32_t(kFirstId + lastBytes.size()));
                            whole = data && data->IsAllDataReady();
                        }
                        if (whole)
                            lastBytes.push_back(Now());
                        else
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
                const double deadline = Now() + 120 + 30.0 * double(count);
                int32_t failed = 0;
                while (round.fWritten.size() < count && Now() < deadline && failed == 0) {
                    const int32_t event = tick();
                    if (event == 16) {
                        camera->ShowNextFetchedPreview();
                    } else if (event == 1) {
                        bool shown = false;
                        const double takeover = Now();
                        const int32_t result = e.fCaptureFlow->Capture(0, &shown);
                        if (result != 0) {
                            failed = result;
                        } else {
                            round.fWritten.push_back(Now());
                            round.fTakeovers.push_back(round.fWritten.back() - takeover);
                            round.fPaths.push_back(e.fCaptureFlow->GetCaptureFileSpec().GetPath());
                        }
                    }
                }
                watching = false;
                watcher.join();
                round.fLastBytes = lastBytes;
                if (failed != 0)
                    why = "a capture failed (" + std::to_string(failed) + ")";
                else if (round.fWritten.size() < count)
                    why = "only " + std::to_string(round.fWritten.size()) + " of the captures were written in time";
                else if (round.fLastBytes.size() < count)
                    why = "the last bytes of only " + std::to_string(round.fLastBytes.size()) + " captures were seen";
                else
                    ok = true;
                for (const std::string& path : round.fPaths)
                    if (ok && !fs::is_regular_file(path)) {
                        why = "the capture " + path + " is not on file";
                        ok = false;
                    }
            }
        }
        // The engine's proxy shuts the device manager down.
        StopEngine(e);
    }
    bus.Stop();
    CScsiTaskRegistry::Instance().Reset();
    return ok;
}

// The card's captures imported into `destination`: the seconds, or -1 (why in `why`). With
// `compare` the first import's raw samples are held against that VXF's.
double CardRound(const sCaptures& captures, const std::string& destination, const std::string& compare,
                 std::string& why)
{
    CEngine engine;
    std::error_code error;
    fs::create_directories(destination, error);
    CCardImporter importer(engine.fEngine.fCaptureFlow, destination);
    std::string first;
    const double start = Now();
    for (const std::string& file : captures.fFiles) {
        const sCaptureOutcome outcome = importer.ImportCapture(file);
        if (outcome.fResult != 0) {
            why = "the card import of " + file + " failed: " + outcome.fText + " (" + std::to_string(outcome.fResult) +
                  ") " + outcome.fLogLine;
            return -1;
        }
        if (first.empty())
            first = outcome.fPath;
    }
    const double seconds = Now() - start;
    if (!compare.empty()) {
        const std::vector<uint16_t> want = RawSamplesOf(first), got = RawSamplesOf(compare);
        if (want.empty() || got != want) {
            why = "the first tethered capture's raw samples (" + std::to_string(got.size()) +
                  ") differ from the card import's (" + std::to_string(want.size()) + ")";
            return -1;
        }
    }
    return seconds;
}

bool MakeCaptures(const std::string& card, int32_t width, int32_t height, int32_t count, sCaptures& captures,
                  std::string& why)
{
    fs::create_directories(card);
    for (int32_t k = 0; k < count; ++k) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = kFirstId + uint32_t(k);
        spec.fSensorType = kSensorType;
        spec.fWidth = width;
        spec.fHeight = height;
        sSimRemoteCapture remote;
        sCaptureResult file;
        if (!MakeSimRemoteCapture(spec, remote, &file)) {
            why = "the generator refuses the capture";
            return false;
        }
        remote.fSamples.clear();
        remote.fSamples.shrink_to_fit();
        captures.fWireBytes += double(remote.fData.size());
        captures.fRemote.push_back(std::move(remote));
        if (k == 0) {
            captures.fCalibration = file.fCalibrationBlock;
            // The back's dark file, installed with the application as its calibration is: both
            // roads correct the CMOS captures with it.
            const std::string dark =
                gStreamFactory ? gStreamFactory->GetSupportFilePath(CmosDarkFileName(int32_t(kSerial)).c_str(), false)
                               : std::string();
            if (dark.empty() || WriteDarkFile(fs::path(dark).parent_path().string(), DarkFileForCapture(file)) != 0) {
                why = "the back's dark file cannot be written";
                return false;
            }
        }
        char name[32];
        std::snprintf(name, sizeof name, "/CF%06u.KVW", unsigned(spec.fImageId));
        captures.fFiles.push_back(card + name);
        if (!WriteFileBytes(captures.fFiles.back(), file.fBytes)) {
            why = "the KVW file " + captures.fFiles.back() + " cannot be written";
            return false;
        }
    }
    return true;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: ZevrinBenchTether FOLDER WIDTH HEIGHT COUNT ROUNDS\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int32_t width = std::atoi(argv[2]), height = std::atoi(argv[3]), count = std::atoi(argv[4]);
    const int32_t rounds = std::atoi(argv[5]);
    if (width <= 0 || height <= 0 || count <= 0 || rounds <= 0) {
        std::fprintf(stderr, "ZevrinBenchTether: sizes, count and rounds are positive numbers\n");
        return 2;
    }
    SetDebugPrintHook(&Quiet);   // the log goes to its file, not to the output
    CUserInterfaceHeadless userInterface(false);
    gUserInterface = &userInterface;
    try {
        StartFoundation();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "ZevrinBenchTether: %s\n", failure.what());
        return 1;
    }
    sCaptures captures;
    std::string why;
    const double makeStart = Now();
    if (!MakeCaptures(folder + "/card", width, height, count, captures, why)) {
        std::fprintf(stderr, "ZevrinBenchTether: %s\n", why.c_str());
        return 1;
    }
    std::printf("made %d captures of %d x %d in %.1f s, %.1f MB each on the link\n", int(count), int(width),
                int(height), Now() - makeStart, captures.fWireBytes / double(count) / 1e6);
    std::fflush(stdout);

    std::vector<double> tails, cards, ratios, lags, hostRates, sessions;
    for (int32_t r = 0; r < rounds; ++r) {
        const std::string tetherFolder = folder + "/tether-" + std::to_string(r);
        const std::string cardFolder = folder + "/import-" + std::to_string(r);
        fs::create_directories(tetherFolder);
        sTetherRound round;
        double card = -1;
        for (const bool tetherSide : {r % 2 == 0, r % 2 != 0}) {
            if (tetherSide) {
                if (!TetheredRound(captures, tetherFolder, round, why)) {
                    std::fprintf(stderr, "ZevrinBenchTether: round %d, tethered: %s\n", int(r), why.c_str());
                    return 1;
                }
            } else {
                // The first round's card side comes second: it checks the first tethered file.
                card = CardRound(captures, cardFolder, r == 0 ? round.fPaths.front() : std::string(), why);
                if (card < 0) {
                    std::fprintf(stderr, "ZevrinBenchTether: round %d, card: %s\n", int(r), why.c_str());
                    return 1;
                }
            }
        }
        const double lastByte = round.fLastBytes.back(), lastWritten = round.fWritten.back();
        const double tail = lastWritten - lastByte, perCapture = card / double(count);
        std::vector<double> roundLags;
        for (size_t k = 0; k < round.fWritten.size(); ++k)
            roundLags.push_back(round.fWritten[k] - round.fLastBytes[k]);
        const double session = lastWritten - round.fStart;
        tails.push_back(tail);
        cards.push_back(perCapture);
        ratios.push_back(tail / perCapture);
        sessions.push_back(session);
        hostRates.push_back(captures.fWireBytes / session / 1e6);
        lags.insert(lags.end(), roundLags.begin(), roundLags.end());
        std::printf("round %d (%s first): last byte %.2f s after the first exposure, last VXF %.2f s after it "
                    "(%.0f ms after the last byte; each capture's lag median %.0f ms, worst %.0f ms; the flow's "
                    "takeover of a capture median %.0f ms); card import %.2f s (%.0f ms a capture): %.2f\n",
                    int(r), r % 2 == 0 ? "tethered" : "card", lastByte - round.fStart, session, tail * 1000,
                    Median(roundLags) * 1000, *std::max_element(roundLags.begin(), roundLags.end()) * 1000,
                    Median(round.fTakeovers) * 1000, card, perCapture * 1000, tail / perCapture);
        std::fflush(stdout);
        std::error_code ignored;
        fs::remove_all(tetherFolder, ignored);
        fs::remove_all(cardFolder, ignored);
    }
    gUserInterface = nullptr;
    const double tail = Median(tails), perCapture = Median(cards);
    std::printf("result: %.3f %.3f %.3f %.1f %.3f %.3f\n", tail, perCapture, Median(ratios), Median(hostRates),
                Median(sessions), Median(lags));
    return 0;
}
