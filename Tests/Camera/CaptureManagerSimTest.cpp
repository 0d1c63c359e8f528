// Tethered captures of the simulated first-generation back, end to end: the fetcher downloads
// them while they arrive, the capture manager's slots convert them with the calibration read from
// the back, and the controller's side finishes them into raw files written in the background.
// Each file is held against the card import's conversion of the same capture's file.
#include "../Device/DriverTestSupport.h"
#include "BackCalibrationTestSupport.h"
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "SimFixture.h"
#include "UCamera.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureManager.h"
#include "URawPreviewBuilder.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USensorTables.h"
#include "USimSlots.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kHeaderLength = 65536;
constexpr uint64_t kAddedBits = 0x1800;

class CTetherDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    void Prepare() { Attach(1, 170), fStorage.fHeaderSize = kHeaderLength; }
};

uint32_t ClockNow()
{
    return uint32_t(CurrentClock().NowMilliseconds());
}

class CTetherCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return ClockNow(); }
    std::string GetHostVersion() override { return "3.0.0 Tether"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

class CListener : public CWrittenFileListener {
public:
    void FileWritten(const CFileSpec& file) override { fFiles.push_back(file.GetPath()); }
    std::vector<std::string> fFiles;
};

std::vector<uint8_t> ReadFile(const std::string& path)
{
    return WholeFileBytes(path);
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A generated capture of the back: what the back sends, and its whole file as a card holds it.
struct sTetheredCapture {
    sSimRemoteCaptureSpec fSpec;
    sSimRemoteCapture fRemote;
    sCaptureResult fFile;
};

// The capture's file as the back would have written it: with the back's calibration block in
// place of the capture's own.
std::vector<uint8_t> WithBlock(const sCaptureResult& file, const std::vector<uint8_t>& block)
{
    std::vector<uint8_t> bytes = file.fBytes;
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(bytes[0] == 'M');
    CRawTiffHeader header;
    uint32_t offset = 0, count = 0;
    if (!header.Read(stream, false) || !CRawImageFileData::GetCorrectionDataLocation(&header, offset, count) ||
        count != block.size() || size_t(offset) + count > bytes.size())
        return {};
    std::copy(block.begin(), block.end(), bytes.begin() + offset);
    return bytes;
}

sTetheredCapture Tethered(const sSimRemoteCaptureSpec& spec)
{
    sTetheredCapture capture;
    capture.fSpec = spec;
    EXPECT_TRUE(MakeSimRemoteCapture(spec, capture.fRemote, &capture.fFile));
    return capture;
}

// The session's fetcher. It may hold the download of one capture until a slot has begun to read
// it, so that a test of a slot's read meets that slot reading, however the threads are scheduled:
// otherwise a controller thread late to start the slot (a loaded machine) finds the capture
// already given up by the fetch thread, when its download failed, and no slot ever reads it.
class CSessionFetcher : public CCaptureFetcher {
public:
    using CCaptureFetcher::CCaptureFetcher;
    ~CSessionFetcher() override { Release(); }

    void HoldDownloadUntilRead(int32_t id) { fHeldId = id; }

    bool ReadBlockFromHardware(int32_t id) override
    {
        if (id == fHeldId) {
            std::unique_lock<std::mutex> lock(fHoldMutex);
            fHold.wait(lock, [this] { return fRead || fReleased; });
        }
        return CCaptureFetcher::ReadBlockFromHardware(id);
    }
    int32_t ReadCaptureData(int32_t id, uint8_t* destination, int32_t maximum, bool* endOfData,
                            bool* decodeError) override
    {
        if (id == fHeldId) {
            std::lock_guard<std::mutex> lock(fHoldMutex);
            fRead = true;
            fHold.notify_all();
        }
        return CCaptureFetcher::ReadCaptureData(id, destination, maximum, endOfData, decodeError);
    }

private:
    // A download still held when the fetcher goes runs on, so that the fetch thread ends.
    void Release()
    {
        std::lock_guard<std::mutex> lock(fHoldMutex);
        fReleased = true;
        fHold.notify_all();
    }

    std::atomic<int32_t> fHeldId{0};
    std::mutex fHoldMutex;
    std::condition_variable fHold;
    bool fRead = false;
    bool fReleased = false;
};

// A tethered session: the simulated back with its slots, the first-generation driver, the fetcher
// and the capture manager with the calibration the back holds, and the controller's loop.
class CTetherSession {
public:
    CTetherSession(uint32_t rate, int32_t slots, CVirtualClock::eMode mode = CVirtualClock::eMode::kAuto)
        : fSim(Config(rate))
    {
        fDriver = InstallDriver<CTetherDriver>(fCamera, fHw);
        fDriver->Prepare();
        fSim.Back().Slots().SetSlotCount(8);
        char pattern[] = "/tmp/zr-tether-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        fSlots = slots;
        fMode = mode;
    }
    ~CTetherSession()
    {
        StopTicker();
        fManager.reset();
        fFetcher.reset();
        std::error_code error;
        fs::remove_all(fFolder, error);
    }
    static sSimBackConfig Config(uint32_t rate)
    {
        sSimBackConfig config;
        config.fGeneration = eSimGeneration::kFirstGeneration;
        config.fFirmwareRevision = 170;
        config.fSystemStatusPage = false;
        config.fTransferBytesPerSecond = rate;
        // Blocks of 32 KB, so that a capture comes over the wire in many.
        config.fTransferUnitCount = 16;
        return config;
    }

    // Reads the back's calibration block through the driver and makes the calibration of it, with
    // the correction a capture of `file` asks for (as the card import makes it from the file).
    bool ReadCalibration(const sCaptureResult& file)
    {
        fSim.Back().Reads().SetCalibration(file.fCalibrationBlock);
        fBlock.assign(file.fCalibrationBlock.size() + 4096, 0);
        int32_t length = int32_t(fBlock.size());
        if (fDriver->ReadCalibrationHeader(fBlock.data(), &length, 1, nullptr) != 0 || length <= 0)
            return false;
        fBlock.resize(size_t(length));
        fCalibration = BackCalibrationOfCapture(fBlock, file.fBytes, kAddedBits);
        if (!fCalibration)
            return false;
        return true;
    }

    // Scripts the captures as one burst, each stored at `arrivalRate` in its slot (0: at once),
    // and starts the fetcher and the manager. The captures reach the host at the wire's rate.
    bool Start(const std::vector<sTetheredCapture>& captures, uint32_t intervalMs, uint32_t arrivalRate)
    {
        std::vector<sSimRemoteCapture> remote;
        for (const sTetheredCapture& capture : captures)
            remote.push_back(capture.fRemote);
        fStart = uint64_t(fSim.Clock().Peek()) + 10;
        if (!ScriptSimRemoteBurst(fSim.Back(), fStart, intervalMs, arrivalRate, std::move(remote)))
            return false;
        fFetcher = std::make_unique<CSessionFetcher>(fDriver, &fTasks);
        fFetcher->HoldDownloadUntilRead(fHeldDownload);
        fManager = std::make_unique<CCaptureManager>(fFetcher.get(), fSlots, &fTasks, ClockNow, nullptr, nullptr);
        fManager->SetCalibration(fCalibration.get());
        if (fMode == CVirtualClock::eMode::kManual) {
            fSim.Clock().SetMode(fMode);
            fTicker = std::thread([this] {
                while (!fStopTicker) {
                    fSim.Clock().Advance(fTick.load());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        return true;
    }
    // A manual clock moves on by the tick each real millisecond until the ticker stops; then the
    // clock runs by itself again.
    void StopTicker()
    {
        fStopTicker = true;
        if (fTicker.joinable())
            fTicker.join();
        fSim.Clock().SetMode(CVirtualClock::eMode::kAuto);
    }
    // The capture's file as the card import gets it from this back.
    std::vector<uint8_t> FileOf(const sTetheredCapture& capture)
    {
        return WithBlock(capture.fFile, fSim.Back().Reads().Calibration());
    }

    std::string PathOf(int32_t id) const { return fFolder + "/T" + std::to_string(id) + ".vxf"; }

    // The service keywords the manager reads. They go to the support folder of the session's own
    // debug manager: while the session lives, a folder made before it is not the one read.
    void SetServiceKeys(const char* keys) const
    {
        std::ofstream(fDebug.fFolder.Path() + "/Calibration.txt", std::ios::binary) << keys;
    }

    // One pass of the controller's loop: the fetch started again when the back holds more, new
    // captures started on slots, the first finished one written (its raw data deferred to the
    // writer while others wait) and the writer's confirmation collected.
    void Step(bool statistics)
    {
        if (!fFetcher->IsFetchBusy() && !fSim.Back().IsGone()) {
            int32_t count = 0;
            if (fDriver->PollForRemoteExposures(false, &count) && count > 0)
                fFetcher->StartFetch(nullptr);
        }
        fManager->CaptureAvailable(nullptr, false);
        const int32_t first = fManager->First();
        if (first >= 0) {
            const int32_t id = fManager->GetSlot(first)->GetImageId();
            const std::string path = PathOf(id);
            CRawImageFile document(CFileSpec(path.c_str()), true, 0);
            sCaptureTimes times;
            fResults[id] = fManager->Capture(&document, &fController, nullptr, nullptr, &times, false);
            fTimes[id] = times;
            if (fResults[id] == 0)
                fManager->WriteCapture(CFileSpec(), &fListener, nullptr);
        }
        uint32_t result = 0;
        fManager->WaitForWrite(&result, nullptr, &fListener, false);
        if (statistics) {
            char text[512];
            fManager->GetStatistics(text, int32_t(sizeof text));
            char cut[40];
            fManager->GetStatistics(cut, int32_t(sizeof cut));
        }
    }

    // Runs the controller's loop until `count` captures are finished or the deadline, then waits
    // for the last write.
    bool Run(size_t count, bool statistics = false)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (fResults.size() < count && std::chrono::steady_clock::now() < deadline) {
            Step(statistics);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        StopTicker();
        uint32_t result = 0;
        fManager->WaitForWrite(&result, nullptr, &fListener, true);
        return fResults.size() >= count;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CTetherDriver* fDriver = nullptr;
    CTaskManagerMac fTasks;
    CTetherCamera fController;
    CListener fListener;
    std::string fFolder;
    int32_t fSlots = 3;
    CVirtualClock::eMode fMode = CVirtualClock::eMode::kAuto;
    std::vector<uint8_t> fBlock;
    std::unique_ptr<CMorvaneCFCalibration> fCalibration;
    // The capture whose download waits until a slot reads it (0: none).
    int32_t fHeldDownload = 0;
    std::unique_ptr<CSessionFetcher> fFetcher;
    std::unique_ptr<CCaptureManager> fManager;
    uint64_t fStart = 0;
    std::atomic<int64_t> fTick{5};
    std::atomic<bool> fStopTicker{false};
    std::thread fTicker;
    std::map<int32_t, int32_t> fResults;
    std::map<int32_t, sCaptureTimes> fTimes;
};

// The written file's 16-bit preview, unpacked by the landed reader, and whether it was marked.
std::vector<uint16_t> PreviewOf(const std::string& path, bool& marked)
{
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    int32_t width = 4000, height = 4000;
    marked = false;
    if (document.ReadUngainedPreview(nullptr, width, height, marked, false, false) != 0)
        return {};
    std::vector<uint16_t> samples(size_t(width) * size_t(height) * 3);
    if (document.ReadUngainedPreview(samples.data(), width, height, marked, false, false) != 0)
        return {};
    return samples;
}

}   // namespace

// Captures of the CCD types, lossless and uncompressed, "II" and "MM": the file the manager
// writes holds the raw samples of the card import's conversion of the capture's file, its preview
// packed and marked and within 1 % of the import's, the tethered header edits and the added
// correction bits, and libtiff reads it whole. Under "FULLRAWCORRECTION" no bits are added: the
// two filters run, and the file says so; under "SAVEUNCOMPRESSED" the raw strip is uncompressed.
//
// Tags that differ from the import's file by design: the capture source (maker-note tag 37 is 2
// for a tethered capture), the writing time and host version, and the preview's own tags (made
// from the conversion at the controller's preview size).
namespace {
struct sServiceMode {
    const char* fWhat;
    const char* fServiceKeys;
};

// The card import of the captures' files, as the import tool makes it from a card in `root`: the
// imported files' paths in the files' order.
std::vector<std::string> ImportedFiles(const std::string& root, const std::vector<std::vector<uint8_t>>& files)
{
    const std::string card = root + "/card/DCIM/100QUELL/";
    fs::create_directories(card);
    std::vector<std::string> imported;
    for (size_t i = 0; i < files.size(); ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "K%07zu", i + 1);
        EXPECT_EQ(WriteFileAtomically(card + name + ".KVW", files[i], 1778000000), 0);
        imported.push_back(root + "/imported/2026-05.localized/Raw.localized/" + name + ".vxf");
    }
    const sCommandResult run = RunCommand("env HOME='" + root + "/home' XDG_DATA_HOME='" + root +
                                          "/data' XDG_CONFIG_HOME='" + root + "/config' TZ=UTC '" ZR_IMPORT_TOOL
                                          "' '" + root + "/card' '" + root + "/imported'");
    EXPECT_EQ(run.fStatus, 0) << run.fOutput;
    return imported;
}

// How far two 16-bit previews are apart: the summed differences over the summed samples of `b`.
double PreviewDistance(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    double difference = 0, total = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        difference += std::abs(double(a[i]) - double(b[i]));
        total += b[i];
    }
    return total > 0 ? difference / total : 1;
}

}   // namespace

// `keep`, when given, receives a copy of every file written, named "<mode>-<capture id>.vxf"; such
// a run, for a comparison of its own, leaves out the card import and the sensor-sized capture.
static void CheckTetheredFiles(const std::vector<sServiceMode>& modes, const std::string& keep = {})
{
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.fWhat);
        CInstalledStreamFactory factory;
        const bool full = std::strstr(mode.fServiceKeys, "FULLRAWCORRECTION") != nullptr;
        const bool uncompressed = std::strstr(mode.fServiceKeys, "SAVEUNCOMPRESSED") != nullptr;
        for (const int32_t type : {4, 6, 7}) {
            SCOPED_TRACE(type);
            // A type-6 header is refused unless it has the sensor's size: one such capture, and
            // only in the plain mode.
            if (type == 6 && (full || uncompressed || !keep.empty()))
                continue;
            std::vector<sTetheredCapture> captures;
            uint32_t id = 200 + uint32_t(type) * 10;
            for (const bool compressed : {true, false})
                for (const bool big : {false, true}) {
                    if (type == 6 && !(compressed && big))
                        continue;
                    sSimRemoteCaptureSpec spec;
                    spec.fImageId = id++;
                    spec.fSensorType = type;
                    spec.fWidth = type == 6 ? 0 : 160;
                    spec.fHeight = type == 6 ? 0 : 120;
                    spec.fCompressed = compressed;
                    spec.fBigEndian = big;
                    captures.push_back(Tethered(spec));
                }
            CTetherSession session(40000000, 3);
            session.SetServiceKeys(mode.fServiceKeys);
            // The keywords are where the manager looks for them.
            EXPECT_EQ(ReadServiceKeyword("FULLRAWCORRECTION"), full);
            EXPECT_EQ(ReadServiceKeyword("SAVEUNCOMPRESSED"), uncompressed);
            ASSERT_TRUE(session.ReadCalibration(captures[0].fFile));
            ASSERT_TRUE(session.Start(captures, 20, 0));
            ASSERT_TRUE(session.Run(captures.size()));
            // The card import of the same captures' files; the import reads no service keywords,
            // so its samples are those of every mode but the full raw correction.
            std::vector<std::vector<uint8_t>> files;
            for (const sTetheredCapture& capture : captures)
                files.push_back(session.FileOf(capture));
            std::vector<std::string> imported;
            if (!full && keep.empty())
                imported = ImportedFiles(session.fFolder + "/import", files);
            for (size_t k = 0; k < captures.size(); ++k) {
                const sTetheredCapture& capture = captures[k];
                const int32_t captureId = int32_t(capture.fRemote.fImageId);
                SCOPED_TRACE(captureId);
                EXPECT_EQ(session.fResults[captureId], 0);
                const std::string path = session.PathOf(captureId);
                ASSERT_TRUE(fs::exists(path));
                const std::vector<uint8_t>& file = files[k];
                ASSERT_FALSE(file.empty());
                // The card import's conversion: the imported file where the import ran, else the
                // same conversion worked out in memory.
                std::unique_ptr<CRawTiffHeader> expected =
                    imported.empty() ? ConvertedInMemory(file) : HeaderOf(imported[k]);
                ASSERT_NE(expected, nullptr);
                // The raw samples are read whole, and are the card import's.
                const std::vector<uint16_t> samples = RawSamplesOf(path);
                int32_t rawWidth = 0, rawHeight = 0;
                ASSERT_TRUE(CRawImageFileData::GetRawSize(expected.get(), rawWidth, rawHeight));
                EXPECT_EQ(samples.size(), size_t(rawWidth) * size_t(rawHeight));
                ASSERT_FALSE(samples.empty());
                // Not flat: some sample differs from the first (a plain loop over the pointer, since a
                // capture of the sensor's size holds millions of samples).
                const uint16_t* const sample = samples.data();
                size_t differs = 1;
                while (differs < samples.size() && sample[differs] == sample[0])
                    ++differs;
                EXPECT_LT(differs, samples.size()) << "every sample is " << sample[0];
                if (!imported.empty()) {
                    const std::vector<uint16_t> card = RawSamplesOf(imported[k]);
                    ASSERT_EQ(card.size(), samples.size());
                    size_t differing = 0;
                    for (size_t i = 0; i < card.size(); ++i)
                        differing += card[i] != samples[i];
                    EXPECT_EQ(differing, 0u) << "of " << card.size() << " samples";
                }
                if (!keep.empty())
                    fs::copy_file(path, keep + "/" + mode.fWhat + "-" + std::to_string(captureId) + ".vxf");

                std::unique_ptr<CRawTiffHeader> written = HeaderOf(path);
                ASSERT_NE(written, nullptr);
                int32_t compression = 0;
                EXPECT_TRUE(written->GetIntegerTag(kRawIfd, kCompression, compression));
                EXPECT_EQ(compression, uncompressed ? 1 : 7);
                // The preview, packed and marked as the import stores it.
                bool marked = false;
                const std::vector<uint16_t> preview = PreviewOf(path, marked);
                EXPECT_TRUE(marked);
                int32_t previewFlags = 0;
                EXPECT_TRUE(written->GetIntegerTag(kIfd0, kTagUngainedPreview, previewFlags));
                EXPECT_EQ(previewFlags & 2, 2);
                EXPECT_FALSE(preview.empty());
                if (!imported.empty()) {
                    bool cardMarked = false;
                    const std::vector<uint16_t> cardPreview = PreviewOf(imported[k], cardMarked);
                    EXPECT_EQ(preview.size(), cardPreview.size());
                    EXPECT_LE(PreviewDistance(preview, cardPreview), 0.01);
                }
                // The tethered header edits and the correction bits.
                for (const uint16_t tag : {uint16_t(25), uint16_t(28), uint16_t(29), uint16_t(30)})
                    EXPECT_EQ(written->FindTag(kMakerNoteIfd, tag), nullptr) << tag;
                int32_t source = 0;
                EXPECT_TRUE(written->GetIntegerTag(kMakerNoteIfd, 37, source));
                EXPECT_EQ(source, 2);
                const uint64_t flags = CRawImageFileData::GetRawCorrectionFlags(written.get());
                const uint64_t own = capture.fFile.fRawCorrectionFlags;
                // As the import's conversion leaves them; under "FULLRAWCORRECTION" nothing is
                // added, and the two filters ran.
                if (full)
                    EXPECT_EQ(flags & kAddedBits, kAddedBits) << std::hex << own;
                else
                    EXPECT_EQ(flags, CRawImageFileData::GetRawCorrectionFlags(expected.get()));
                EXPECT_NE(written->FindTag(kIfd0, kDNGAsShotNeutral), nullptr);
                // libtiff reads the file and its strips whole.
                const sCommandResult info = RunCommand("{ tiffinfo -D " + path + " >/dev/null; }");
                EXPECT_EQ(info.fStatus, 0) << info.fOutput;
                EXPECT_EQ(info.fOutput.find("rror"), std::string::npos) << info.fOutput;
            }
            // Every file under its final name, no temporary left.
            for (const auto& entry : fs::directory_iterator(session.fFolder))
                EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
        }
    }
}


TEST(CaptureManagerSim, TetheredFilesHoldTheCardImportsSamples)
{
    CheckTetheredFiles({{"plain", ""}, {"full raw correction", "FULLRAWCORRECTION\n"}});
}

// "SAVEUNCOMPRESSED" gives an uncompressed raw strip. An independent reader (tifffile) finds the
// raw directory uncompressed, with the samples the lossless file of the same capture decodes to.
TEST(CaptureManagerSim, SaveUncompressedWritesAnUncompressedStrip)
{
    CInstalledStreamFactory factory;
    char pattern[] = "/tmp/zr-uncompressed-XXXXXX";
    const std::string keep = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(keep.empty());
    CheckTetheredFiles({{"lossless", ""}, {"uncompressed", "SAVEUNCOMPRESSED\n"}}, keep);
    std::string arguments;
    int32_t pairs = 0;
    for (const auto& entry : fs::directory_iterator(keep)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("lossless-", 0) != 0)
            continue;
        const std::string rest = name.substr(std::strlen("lossless-"));
        const std::string uncompressed = keep + "/uncompressed-" + rest;
        if (!fs::exists(uncompressed))
            continue;
        const std::vector<uint16_t> samples = RawSamplesOf(entry.path().string());
        ASSERT_FALSE(samples.empty()) << name;
        const std::string expected = keep + "/expected-" + rest + ".u16";
        std::ofstream(expected, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
        arguments += " '" + uncompressed + "' '" + expected + "'";
        ++pairs;
    }
    EXPECT_GE(pairs, 8);
    if (RunCommand(std::string(kSystemPython) + " -c 'import numpy, tifffile'", eErrorOutput::kDrop).fStatus != 0) {
        fs::remove_all(keep);
        GTEST_SKIP() << "python3 with numpy and tifffile is not installed";
    }
    const sCommandResult check = RunPythonScript(
        "import sys, numpy as np, tifffile\n"
        "args = sys.argv[1:]\n"
        "for path, expected in zip(args[0::2], args[1::2]):\n"
        "    want = np.fromfile(expected, dtype='<u2')\n"
        "    assert want.min() < want.max(), (expected, 'flat')\n"
        "    with tifffile.TiffFile(path) as f:\n"
        "        pages = []\n"
        "        for page in f.pages:\n"
        "            pages += [page] + list(page.pages or [])\n"
        "        raw = [p for p in pages if int(p.photometric) == 32803]\n"
        "        assert len(raw) == 1, (path, len(raw))\n"
        "        assert int(raw[0].compression) == 1, (path, raw[0].compression)\n"
        "        got = raw[0].asarray().ravel()\n"
        "    assert got.size == want.size, (path, got.size, want.size)\n"
        "    assert np.array_equal(got, want), (path, int(np.count_nonzero(got != want)))\n"
        "print('checked', len(args) // 2)\n",
        arguments);
    EXPECT_EQ(check.fStatus, 0) << check.fOutput;
    EXPECT_NE(check.fOutput.find("checked " + std::to_string(pairs)), std::string::npos) << check.fOutput;
    fs::remove_all(keep);
}
// A capture arriving over several virtual seconds is converted while it arrives: its slot's run
// ends within a small margin of the last byte on the clock, and the file equals the one made of
// the capture whole.
TEST(CaptureManagerSim, ACaptureConvertedWhileItArrivesEndsWithItsLastByte)
{
    CInstalledStreamFactory factory;
    sSimRemoteCaptureSpec spec;
    spec.fImageId = 301;
    spec.fSensorType = 7;
    spec.fWidth = 480;
    spec.fHeight = 360;
    const sTetheredCapture capture = Tethered(spec);
    constexpr uint32_t kRate = 100000;     // bytes per second
    const uint32_t arrival = SimArrivalMs(capture.fRemote.fData.size(), kRate);
    ASSERT_GT(arrival, 2000u);

    std::vector<uint8_t> whole;
    {
        CTetherSession session(40000000, 1);
        ASSERT_TRUE(session.ReadCalibration(capture.fFile));
        ASSERT_TRUE(session.Start({capture}, 0, 0));
        ASSERT_TRUE(session.Run(1));
        ASSERT_EQ(session.fResults[301], 0);
        whole = ReadFile(session.PathOf(301));
    }
    CTetherSession session(kRate, 1, CVirtualClock::eMode::kManual);
    ASSERT_TRUE(session.ReadCalibration(capture.fFile));
    ASSERT_TRUE(session.Start({capture}, 0, 0));
    // The clock runs on briskly until the fetcher holds the last byte, then slowly while the slot
    // ends its conversion.
    session.fTick = 20;
    uint64_t lastByte = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (session.fResults.empty() && std::chrono::steady_clock::now() < deadline) {
        if (lastByte == 0) {
            CCaptureData* data = session.fFetcher->CaptureDataForID(301);
            if (data && data->IsAllDataReady()) {
                session.fTick = 1;
                lastByte = uint64_t(session.fSim.Clock().Peek());
            }
        }
        session.Step(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    session.StopTicker();
    uint32_t result = 0;
    session.fManager->WaitForWrite(&result, nullptr, &session.fListener, true);
    ASSERT_EQ(session.fResults[301], 0);
    ASSERT_NE(lastByte, 0u);
    EXPECT_GE(lastByte, session.fStart + arrival);
    const sCaptureTimes& times = session.fTimes[301];
    EXPECT_GT(times.fStart, 0u);
    EXPECT_LT(uint64_t(times.fStart), lastByte);
    EXPECT_LE(uint64_t(times.fRunEnd), lastByte + 500) << "ended " << (int64_t(times.fRunEnd) - int64_t(lastByte))
                                                       << " ms after the last byte";
    EXPECT_EQ(session.fManager->GetLentReads(), 0);
    const std::vector<uint8_t> streamed = ReadFile(session.PathOf(301));
    // The files differ only where they hold the time they were written; the raw data is equal.
    EXPECT_EQ(streamed.size(), whole.size());
    EXPECT_TRUE(RawSamplesOf(session.PathOf(301)) == [&] {
        const std::string path = session.fFolder + "/whole.vxf";
        WriteFile(path, whole);
        return RawSamplesOf(path);
    }());
}

// A hundred captures through three slots while the controller's thread starts, finishes, writes
// and asks for statistics: none is lost, every file is whole.
TEST(CaptureManagerSim, AHundredCapturesThroughThreeSlots)
{
    CInstalledStreamFactory factory;
    std::vector<sTetheredCapture> captures;
    for (uint32_t k = 0; k < 100; ++k) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = 1000 + k;
        spec.fSensorType = 7;
        spec.fWidth = 96;
        spec.fHeight = 64;
        spec.fCompressed = k % 3 != 1;
        captures.push_back(Tethered(spec));
    }
    CTetherSession session(40000000, 3);
    ASSERT_TRUE(session.ReadCalibration(captures[0].fFile));
    ASSERT_TRUE(session.Start(captures, 5, 0));
    ASSERT_TRUE(session.Run(captures.size(), true));
    std::set<std::vector<uint16_t>> seen;
    for (const sTetheredCapture& capture : captures) {
        const int32_t id = int32_t(capture.fRemote.fImageId);
        SCOPED_TRACE(id);
        ASSERT_EQ(session.fResults.count(id), 1u);
        EXPECT_EQ(session.fResults[id], 0);
        // Whole, and each file its own capture's.
        const std::vector<uint16_t> samples = RawSamplesOf(session.PathOf(id));
        EXPECT_EQ(samples.size(), size_t(capture.fFile.fRawWidth) * size_t(capture.fFile.fRawHeight));
        EXPECT_TRUE(seen.insert(samples).second) << "the same samples as another capture's";
    }
    char text[256];
    EXPECT_TRUE(session.fManager->GetStatistics(text, int32_t(sizeof text)));
    EXPECT_EQ(std::string(text).rfind("WaitThread\t", 0), 0u) << text;
}

// The back goes away in the middle of a capture the slot is reading while it arrives: the read
// gives -16 with the capture as the fetcher's read error and the log line, no file is left, and
// the capture before it is written whole. The capture's download waits until its slot reads.
TEST(CaptureManagerSim, ABackGoneDuringTheReadFailsTheCapture)
{
    CInstalledStreamFactory factory;
    std::vector<sTetheredCapture> captures;
    for (uint32_t k = 0; k < 2; ++k) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = 401 + k;
        spec.fSensorType = 7;
        spec.fWidth = 320;
        spec.fHeight = 240;
        spec.fCompressed = false;
        captures.push_back(Tethered(spec));
    }
    CTetherSession session(400000, 2, CVirtualClock::eMode::kManual);
    ASSERT_TRUE(session.ReadCalibration(captures[0].fFile));
    session.fSim.Back().Reads().SetDisconnect(402, uint32_t(captures[1].fRemote.fData.size() / 2));
    session.fHeldDownload = 402;
    TakeLogEntries();
    ASSERT_TRUE(session.Start(captures, 10, 0));
    ASSERT_TRUE(session.Run(2));
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(session.fResults[401], 0);
    EXPECT_TRUE(fs::exists(session.PathOf(401)));
    EXPECT_EQ(session.fResults[402], -1);
    EXPECT_FALSE(fs::exists(session.PathOf(402)));
    EXPECT_EQ(session.fFetcher->GetReadErrorId(), 402);
    EXPECT_TRUE(LogHas(log, "CCaptureManager::ReadCapture(id=402) HW faliure (or disconnect) at pos "));
    EXPECT_TRUE(LogHas(log, "CCaptureManager::Capture No RawTiffHeader/failed -16 for id: 402"));

    // The picture stays on the back: its slot is not let go and its id not given up, so that the
    // fetch after the back returns downloads it. It used to be given up, and its slot emptied
    // without a byte read once the back was there again.
    EXPECT_FALSE(session.fFetcher->IsGivenUpId(402));
    bool held = false;
    for (const sSimSlot& slot : session.fSim.Back().Slots().Snapshot())
        held = held || (slot.fState != 0 && slot.fImageId == 402);
    EXPECT_TRUE(held);
    // 401's slot is freed once its file took its name, when the back is still there to hear it.
    EXPECT_LE(session.fSim.Back().Slots().Released(), 1u);
    const std::vector<CCaptureFetcher::sLeftOnBack> told = session.fFetcher->TakeLeftOnBack();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].fId, 402);
}

// A CCD back keeps its calibration's pixel images to itself: it streams its block up to them, and
// corrects the samples of a capture the host converts (tether target 1) itself, saying so in the
// capture's flags. The controller holds that block as capture initialisation loads it (the header
// and the tables before the images). The manager's conversion runs only what the capture's flags
// and the added bits leave, so that the file holds the card import's samples of the same
// capture's file, in its active area (the image comes first in each readout row of the card's
// file, its overscan after it), and its flags are the import's. Lossless "II" and uncompressed
// "MM" captures.
TEST(CaptureManagerSim, ACaptureTheBackCorrectedIsNotCorrectedAgain)
{
    CInstalledStreamFactory factory;
    std::vector<sTetheredCapture> captures;
    for (const bool compressed : {true, false}) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = 501 + uint32_t(captures.size());
        spec.fSensorType = 7;
        spec.fWidth = 160;
        spec.fHeight = 120;
        spec.fCompressed = compressed;
        spec.fBigEndian = !compressed;
        // One back's sensor: the calibration block the back corrects with is the one it streams.
        spec.fSensorSeed = 7007;
        spec.fBackCorrects = true;
        // A back that streams its calibration (below) and so corrects the per-sample part alone.
        spec.fCorrectsWholly = 0;
        captures.push_back(Tethered(spec));
        ASSERT_FALSE(captures.back().fRemote.fCorrectedData.empty());
    }
    CTetherSession session(40000000, 2);
    ASSERT_EQ(session.fDriver->Tether(1, true), 0);
    const std::vector<uint8_t>& block = captures[0].fFile.fCalibrationBlock;
    session.fSim.Back().Reads().SetCalibration(block);
    // The block as the controller reads it for a back that corrects itself: up to its images.
    std::vector<uint8_t> streamed(5242880, 0);
    int32_t length = int32_t(streamed.size());
    ASSERT_EQ(session.fDriver->ReadCalibrationHeader(streamed.data(), &length, 3, nullptr), 0);
    ASSERT_GE(block.size(), 96u);
    const uint32_t images =
        uint32_t(block[92]) | uint32_t(block[93]) << 8 | uint32_t(block[94]) << 16 | uint32_t(block[95]) << 24;
    EXPECT_GT(length, 512);
    EXPECT_EQ(uint32_t(length), images);
    streamed.resize(size_t(length));
    CStreamDirectMemory stream(streamed.data(), uint32_t(streamed.size()));
    stream.SetLittleEndian();
    CStreamedShotCorrection correction;
    correction.LoadCalibration(stream, true);
    ASSERT_TRUE(correction.HasValidCalibration());

    ASSERT_TRUE(session.Start(captures, 20, 0));
    session.fManager->SetCalibration(correction.GetCalibration());
    ASSERT_TRUE(session.Run(captures.size()));
    for (const sTetheredCapture& capture : captures) {
        const int32_t id = int32_t(capture.fRemote.fImageId);
        SCOPED_TRACE(id);
        ASSERT_EQ(session.fResults[id], 0);
        std::unique_ptr<CRawTiffHeader> card = ConvertedInMemory(session.FileOf(capture));
        ASSERT_NE(card, nullptr);
        const std::vector<uint16_t> cardMosaic = DecodedMosaic(*card);
        int32_t cardWidth = 0, cardHeight = 0;
        ASSERT_TRUE(CRawImageFileData::GetRawSize(card.get(), cardWidth, cardHeight));
        const std::string path = session.PathOf(id);
        const std::vector<uint16_t> samples = RawSamplesOf(path);
        std::unique_ptr<CRawTiffHeader> written = HeaderOf(path);
        ASSERT_NE(written, nullptr);
        int32_t width = 0, height = 0;
        ASSERT_TRUE(CRawImageFileData::GetRawSize(written.get(), width, height));
        EXPECT_EQ(width, 160);
        EXPECT_EQ(height, 120);
        ASSERT_EQ(samples.size(), size_t(width) * size_t(height));
        ASSERT_GT(cardWidth, width);
        ASSERT_EQ(cardHeight, height);
        ASSERT_EQ(cardMosaic.size(), size_t(cardWidth) * size_t(cardHeight));
        size_t differing = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                differing += samples[size_t(y) * size_t(width) + size_t(x)] !=
                             cardMosaic[size_t(y) * size_t(cardWidth) + size_t(x)];
        EXPECT_EQ(differing, 0u) << "of " << samples.size() << " samples";
        EXPECT_EQ(CRawImageFileData::GetRawCorrectionFlags(written.get()),
                  CRawImageFileData::GetRawCorrectionFlags(card.get()));
    }
}
