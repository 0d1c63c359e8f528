// The capture fetcher over the first-generation driver and the simulated back: remote captures
// scripted on the back's slots, their header blocks and data served by the back's reads.
#include "../Device/DriverTestSupport.h"
#include "../Support/LogCapture.h"
#include "InstalledDebugManager.h"
#include "SimFixture.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "UCaptureHeader.h"
#include "UProtocolR36HW.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USimSlots.h"
#include "UTaskManagerMac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits (in real time, at most `seconds`) until the fetch run the fetcher is busy with has ended.
void WaitForFetch(CCaptureFetcher& fetcher, int32_t seconds = 30)
{
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
    while (fetcher.IsFetchBusy() && std::chrono::system_clock::now() < deadline)
        std::this_thread::yield();
}
constexpr uint32_t kHeaderLength = 65536;

class CFetchDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    void Prepare() { Attach(1, 170), fStorage.fHeaderSize = kHeaderLength; }
};

class CFetchR36Driver : public CProtocolR36HW {
public:
    using CProtocolR36HW::CProtocolR36HW;
    void Prepare()
    {
        fConnectionMode = 1;
        fDeviceType = 3;
        fIdentified = true;
        fDeviceInfo.fValid = 1;
        fDeviceInfo.fFirmwareRevision = 200;
        fBackInfo.fValid = 1;
        fBackInfo.fSensorType = 8;
        fStorage.fHeaderSize = kHeaderLength;
    }
};

struct sRemotePicture {
    int32_t fId = 0;
    std::vector<uint8_t> fHeader, fData, fSamples;
};

sRemotePicture RemotePicture(int32_t id, bool compressed, int32_t width = 64, int32_t height = 48)
{
    sCaptureParameters parameters;
    parameters.fSensorType = 10;
    parameters.fWidth = width;
    parameters.fHeight = height;
    parameters.fCalibration = "none";
    parameters.fEncoding = compressed ? 3 : 1;
    parameters.fCaptureId = uint32_t(id);
    parameters.fSeed = uint32_t(id);
    // A preview as large as the picture: its strip ends past the picture's data, so that a
    // header cut to a data read's length holds no whole preview.
    parameters.fPreviewWidth = width;
    parameters.fPreviewHeight = height;
    sCaptureResult capture;
    EXPECT_EQ(MakeCapture(parameters, capture), 0);
    sRemotePicture picture;
    picture.fId = id;
    picture.fHeader = CSimReads::HeaderOf(capture);
    picture.fHeader.resize(kHeaderLength, 0);
    picture.fData.assign(capture.fBytes.begin() + capture.fRawOffset,
                         capture.fBytes.begin() + capture.fRawOffset + capture.fRawByteCount);
    picture.fSamples.resize(capture.fSamples.size() * 2);
    std::memcpy(picture.fSamples.data(), capture.fSamples.data(), picture.fSamples.size());
    return picture;
}
}   // namespace

// Three remote captures scripted on the back's slots arrive whole through the driver of the
// back's generation, decoded on arrival when compressed.
// With `headerInPlace` the back answers the first data read with the next capture's header.
template <class Driver> void FetchRemoteCaptures(eSimGeneration generation, uint16_t revision, bool headerInPlace = false)
{
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        CInstalledDebugManager<> debug;
        sDefaultPreferences preferences;
        sSimBackConfig config;
        config.fGeneration = generation;
        config.fFirmwareRevision = revision;
        config.fSystemStatusPage = false;
        CSimFixture sim(config);
        CHWInterfaceSCSITaskMac hw;
        CDriverCamera camera;
        Driver* driver = InstallDriver<Driver>(camera, hw);
        driver->Prepare();
        CSimSlots& slots = sim.Back().Slots();
        slots.SetSlotCount(4);
        std::vector<sRemotePicture> pictures;
        for (int32_t id : {31, 32, 33}) {
            pictures.push_back(RemotePicture(id, compressed));
            const sRemotePicture& picture = pictures.back();
            CSimReads& reads = sim.Back().Reads();
            slots.SetNextImageId(uint32_t(id));
            slots.ScriptRemoteExposure(0, uint32_t(picture.fData.size()), 0, [&reads, picture](uint32_t slot, uint32_t) {
                reads.SetPicture(slot, picture.fData);
                reads.SetHeader(slot, picture.fHeader);
            });
            slots.Snapshot();
        }
        if (headerInPlace) {
            sSimFault fault;
            fault.fKind = eSimFaultKind::kHeaderInPlaceOfData;
            sim.Back().Faults().Add(fault);
        }
        int32_t count = 0;
        ASSERT_TRUE(driver->PollForRemoteExposures(false, &count));
        ASSERT_EQ(count, 3);

        CTaskManagerMac manager;
        CCaptureFetcher fetcher(driver, &manager);
        ASSERT_TRUE(fetcher.StartFetch(nullptr));
        WaitForFetch(fetcher);
        ASSERT_FALSE(fetcher.IsFetchBusy());
        EXPECT_EQ(fetcher.CountCaptures(false), 3);
        // The header that came in place of data filed its capture; cut to the read's length it
        // held no whole preview (-16), where the header read of a fetch brings one.
        ASSERT_NE(fetcher.CaptureDataForID(32), nullptr);
        EXPECT_EQ(fetcher.CaptureDataForID(32)->HasPreview(), !headerInPlace);
        for (const sRemotePicture& picture : pictures) {
            SCOPED_TRACE(picture.fId);
            CCaptureData* capture = fetcher.CaptureDataForID(picture.fId);
            ASSERT_NE(capture, nullptr);
            EXPECT_EQ(fetcher.IsDecompressing(picture.fId), compressed);
            std::vector<uint8_t> bytes(picture.fSamples.size() + 100);
            bool end = false, error = false;
            const int32_t n = fetcher.ReadCaptureData(picture.fId, bytes.data(), int32_t(bytes.size()), &end, &error);
            bytes.resize(size_t(std::max(n, 0)));
            EXPECT_EQ(bytes, picture.fSamples);
            EXPECT_FALSE(error);
        }
    }
}

TEST(CaptureFetcherSim, RemoteCapturesArriveWholeFromEachGeneration)
{
    {
        SCOPED_TRACE("first generation");
        FetchRemoteCaptures<CFetchDriver>(eSimGeneration::kFirstGeneration, 170);
    }
    {
        SCOPED_TRACE("first generation, a header in place of data");
        FetchRemoteCaptures<CFetchDriver>(eSimGeneration::kFirstGeneration, 170, true);
    }
    {
        SCOPED_TRACE("R36");
        FetchRemoteCaptures<CFetchR36Driver>(eSimGeneration::kR36, 200);
    }
}

namespace {
// A first-generation back with remote captures scripted on its slots, fetched by one run of the
// fetcher until it is idle again.
// With `settleEach` the back's slots are looked at after each capture is scripted, so that each
// takes its slot before the next is scripted; without, all take theirs at the first look.
struct sSimFetch {
    explicit sSimFetch(const std::vector<sSimRemoteCapture>& captures, uint32_t announcedExtra = 0,
                       bool settleEach = true)
        : fSim(Config())
    {
        fDriver = InstallDriver<CFetchDriver>(fCamera, fHw);
        fDriver->Prepare();
        fSim.Back().Slots().SetSlotCount(4);
        for (const sSimRemoteCapture& capture : captures) {
            ScriptSimRemoteCapture(fSim.Back(), 0, capture, announcedExtra);
            if (settleEach)
                fSim.Back().Slots().Snapshot();
        }
        int32_t count = 0;
        EXPECT_TRUE(fDriver->PollForRemoteExposures(false, &count));
        EXPECT_EQ(count, int32_t(captures.size()));
    }
    static sSimBackConfig Config()
    {
        sSimBackConfig config;
        config.fGeneration = eSimGeneration::kFirstGeneration;
        config.fFirmwareRevision = 170;
        config.fSystemStatusPage = false;
        return config;
    }
    // Runs the fetch; false when it does not end.
    bool Run(CCaptureFetcher& fetcher)
    {
        if (!fetcher.StartFetch(nullptr))
            return false;
        WaitForFetch(fetcher, 60);
        return !fetcher.IsFetchBusy();
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CFetchDriver* fDriver = nullptr;
    CTaskManagerMac fManager;
};

sSimRemoteCapture SimCapture(const sSimRemoteCaptureSpec& spec)
{
    sSimRemoteCapture capture;
    EXPECT_TRUE(MakeSimRemoteCapture(spec, capture));
    return capture;
}

// Whether a slot of the back holds picture `id`.
bool BackHolds(CSimBack& back, uint32_t id)
{
    for (const sSimSlot& slot : back.Slots().Snapshot())
        if (slot.fState != 0 && slot.fImageId == id)
            return true;
    return false;
}

// A picture read whole stays in its slot until its file is saved; then the slot is freed.
void ExpectReleasedOnceSaved(sSimFetch& fetch, CCaptureFetcher& fetcher, int32_t id)
{
    const uint32_t released = fetch.fSim.Back().Slots().Released();
    EXPECT_TRUE(BackHolds(fetch.fSim.Back(), uint32_t(id)));
    fetcher.ReleaseOnBack(id);
    EXPECT_EQ(fetch.fSim.Back().Slots().Released(), released + 1);
    EXPECT_FALSE(BackHolds(fetch.fSim.Back(), uint32_t(id)));
}

std::vector<uint8_t> ReadAll(CCaptureFetcher& fetcher, int32_t id, size_t expected)
{
    std::vector<uint8_t> bytes(expected + 100);
    bool end = false, error = false;
    const int32_t n = fetcher.ReadCaptureData(id, bytes.data(), int32_t(bytes.size()), &end, &error);
    bytes.resize(size_t(std::max(n, 0)));
    return bytes;
}
}   // namespace

// The back's scene captures with their leading dark area, lossless and uncompressed, arrive
// whole; a lossless test pattern decodes to its running numbers.
TEST(CaptureFetcherSim, SceneCapturesAndTheTestPatternArriveWhole)
{
    sSimRemoteCaptureSpec lossless;
    lossless.fImageId = 51;
    sSimRemoteCaptureSpec plain = lossless;
    plain.fImageId = 52;
    plain.fCompressed = false;
    sSimRemoteCaptureSpec pattern = lossless;
    pattern.fImageId = 53;
    pattern.fTestPatternColumn = 3;
    const std::vector<sSimRemoteCapture> captures = {SimCapture(lossless), SimCapture(plain), SimCapture(pattern)};
    ASSERT_GT(captures[0].fLeadingBytes, 0u);
    // Scripted one after another without a look at the slots in between, each picture still gets
    // its own id.
    {
        sSimFetch fetch(captures, 0, false);
        CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
        ASSERT_TRUE(fetch.Run(fetcher));
        EXPECT_EQ(fetcher.CountCaptures(false), 3);
        for (const sSimRemoteCapture& capture : captures) {
            SCOPED_TRACE(capture.fImageId);
            EXPECT_EQ(ReadAll(fetcher, int32_t(capture.fImageId), capture.fSamples.size()), capture.fSamples);
        }
    }
    sSimFetch fetch(captures);
    CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
    ASSERT_TRUE(fetch.Run(fetcher));
    for (const sSimRemoteCapture& capture : captures) {
        SCOPED_TRACE(capture.fImageId);
        const int32_t id = int32_t(capture.fImageId);
        ASSERT_NE(fetcher.CaptureDataForID(id), nullptr);
        EXPECT_EQ(ReadAll(fetcher, id, capture.fSamples.size()), capture.fSamples);
    }
    std::string text;
    EXPECT_TRUE(fetcher.CaptureDataForID(53)->CheckTestPattern(captures[2].fLeadingBytes, 3, text)) << text;
    // The scene is no test pattern: its first counted sample is wrong.
    EXPECT_FALSE(fetcher.CaptureDataForID(51)->CheckTestPattern(captures[0].fLeadingBytes, 3, text));
    EXPECT_EQ(text.rfind("Pixel(3, ", 0), 0u) << text;
}

// The back's faults during a fetch: the run ends every time, and the capture that met the fault is
// given up or ends at what arrived.
TEST(CaptureFetcherSim, FaultsOfTheBackEndTheFetchCleanly)
{
    // Larger than one block of the fetcher, so that the fault comes in the middle of the data.
    sSimRemoteCaptureSpec big;
    big.fImageId = 61;
    big.fCompressed = false;
    big.fWidth = 1100;
    big.fHeight = 960;
    const sSimRemoteCapture capture = SimCapture(big);
    ASSERT_GT(capture.fData.size(), size_t(CCaptureData::kDefaultBlockSize));
    auto fault = [](eSimFaultKind kind, int32_t skip, uint32_t value = 0, int32_t count = 1) {
        sSimFault f;
        f.fKind = kind;
        f.fSkip = skip;
        f.fValue = value;
        f.fCount = count;
        f.fSenseKey = 3;
        f.fAsc = 0x11;
        return f;
    };
    const std::string deleted = "CCaptureFetcher::StartTetheredFetch(), Cannot read header. Delete ID: 61";
    const std::string unparsed = "CCaptureFetcher::StartTetheredFetch(). Cannot add header. Delete ID: 61";
    struct sCase {
        const char* fName;
        sSimFault fFault;
        int32_t fSelector;
        uint32_t fAnnouncedExtra;
        std::function<void(sSimFetch&, CCaptureFetcher&, const std::vector<std::string>&)> fCheck;
    };
    // A failed download leaves the picture on the back: nothing of it is let go, and its id is
    // not given up, so that it is fetched again rather than drained when the back offers it.
    auto failed = [](sSimFetch& fetch, CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
        EXPECT_EQ(fetcher.GetReadErrorId(), 61);
        EXPECT_EQ(fetcher.CaptureDataForID(61), nullptr);
        EXPECT_EQ(fetcher.NextPendingCapture(true), 61);
        EXPECT_EQ(fetcher.NextPendingCapture(true), -1);
        EXPECT_TRUE(LogHas(log, "CTaskCaptureFetcher::FetchCaptures() readerror ID: 61"));
        EXPECT_FALSE(fetcher.IsGivenUpId(61));
        EXPECT_EQ(fetch.fSim.Back().Slots().Released(), 0u);
    };
    // The header fails every read of a run: the run ends with the picture on the back, and the
    // next one (the fault spent) fetches it whole.
    auto headerKeptOnBack = [&](const std::string& line) {
        return [&, line](sSimFetch& fetch, CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
            EXPECT_TRUE(LogHas(log, line));
            EXPECT_TRUE(LogHas(log, "Could not delete cd for id 61"));
            EXPECT_EQ(fetcher.CountCaptures(true), 0);
            EXPECT_FALSE(fetcher.IsGivenUpId(61));
            EXPECT_EQ(fetch.fSim.Back().Slots().Released(), 0u);
            ASSERT_TRUE(fetch.Run(fetcher));
            ASSERT_NE(fetcher.CaptureDataForID(61), nullptr);
            EXPECT_TRUE(fetcher.CaptureDataForID(61)->IsAllDataReady());
            EXPECT_EQ(ReadAll(fetcher, 61, capture.fSamples.size()), capture.fSamples);
            ExpectReleasedOnceSaved(fetch, fetcher, 61);
        };
    };
    // One bad answer to the header read: the next read of it brings the capture whole.
    auto headerRetried = [&](const std::string& line) {
        return [&, line](sSimFetch& fetch, CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
            EXPECT_TRUE(LogHas(log, line));
            EXPECT_FALSE(LogHas(log, "Delete ID: 61"));
            ASSERT_NE(fetcher.CaptureDataForID(61), nullptr);
            EXPECT_TRUE(fetcher.CaptureDataForID(61)->IsAllDataReady());
            EXPECT_EQ(ReadAll(fetcher, 61, capture.fSamples.size()), capture.fSamples);
            ExpectReleasedOnceSaved(fetch, fetcher, 61);
        };
    };
    const sCase cases[] = {
        {"a read error in the middle", fault(eSimFaultKind::kCheckCondition, 1), 9, 0,
         [&](sSimFetch& fetch, CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
             failed(fetch, fetcher, log);
             EXPECT_TRUE(fetcher.IsDeviceConnected());
             // The picture left the device's table: the next run finds nothing and ends.
             ASSERT_TRUE(fetcher.StartFetch(nullptr));
             WaitForFetch(fetcher);
             EXPECT_FALSE(fetcher.IsFetchBusy());
             EXPECT_EQ(fetcher.CountCaptures(true), 0);
         }},
        {"the back disappears in the middle", fault(eSimFaultKind::kDisappear, 1), 9, 0,
         [&](sSimFetch& fetch, CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
             failed(fetch, fetcher, log);
             EXPECT_FALSE(fetcher.IsDeviceConnected());
         }},
        {"an unreadable header once", fault(eSimFaultKind::kCheckCondition, 0), 6, 0,
         headerRetried("header of ID 61 not read, attempt 1 of 3")},
        {"an unreadable header at every read of a run", fault(eSimFaultKind::kCheckCondition, 0, 0, 3), 6, 0,
         headerKeptOnBack(deleted)},
        {"an unparsable header once", fault(eSimFaultKind::kInvalidHeader, 0), -1, 0,
         headerRetried("header of ID 61 not readable, attempt 1 of 3")},
        {"an unparsable header at every read of a run", fault(eSimFaultKind::kInvalidHeader, 0, 0, 3), -1, 0,
         headerKeptOnBack(unparsed)},
        {"more data announced than sent", fault(eSimFaultKind::kPictureEndsShort, 0, 0, -1), -1, 4096,
         [&](sSimFetch&, CCaptureFetcher& fetcher, const std::vector<std::string>&) {
             CCaptureData* data = fetcher.CaptureDataForID(61);
             ASSERT_NE(data, nullptr);
             EXPECT_TRUE(data->IsAllDataReady());
             EXPECT_EQ(data->GetWrittenLength(), capture.fData.size());
             EXPECT_EQ(ReadAll(fetcher, 61, capture.fSamples.size() + 4096), capture.fSamples);
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sSimFetch fetch({capture}, c.fAnnouncedExtra);
        sSimFault f = c.fFault;
        f.fSelector = c.fSelector;
        fetch.fSim.Back().Faults().Add(f);
        CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
        TakeLogEntries();
        ASSERT_TRUE(fetch.Run(fetcher));
        const std::vector<std::string> log = TakeLogEntries();
        c.fCheck(fetch, fetcher, log);
    }
}

// A compressed picture whose stream the back ends halfway (its slot finished at half the bytes):
// its last block leaves the capture short of its samples, so it ends as a failed download (the
// read error, the capture deleted, a line in the log) instead of staying incomplete for ever, and
// the picture leaves the device's table: the next run fetches the following one whole.
TEST(CaptureFetcherSim, ACaptureThatEndsShortIsAFailedDownload)
{
    sSimRemoteCaptureSpec spec;
    spec.fImageId = 66;
    spec.fCompressed = true;
    sSimRemoteCapture cut = SimCapture(spec);
    cut.fData.resize(cut.fData.size() / 2);
    spec.fImageId = 67;
    const sSimRemoteCapture whole = SimCapture(spec);
    sSimFetch fetch({cut, whole});
    CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
    TakeLogEntries();
    ASSERT_TRUE(fetch.Run(fetcher));
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(fetcher.GetReadErrorId(), 66);
    EXPECT_EQ(fetcher.CaptureDataForID(66), nullptr);
    EXPECT_EQ(fetcher.NextPendingCapture(true), 66);
    EXPECT_TRUE(LogHas(log, "CCaptureFetcher::ReadBlockFromHardware( ID: 66 ) ended short"));
    EXPECT_TRUE(LogHas(log, "CTaskCaptureFetcher::FetchCaptures() readerror ID: 66"));
    ASSERT_TRUE(fetch.Run(fetcher));
    ASSERT_NE(fetcher.CaptureDataForID(67), nullptr);
    EXPECT_TRUE(fetcher.CaptureDataForID(67)->IsAllDataReady());
    EXPECT_EQ(ReadAll(fetcher, 67, whole.fSamples.size()), whole.fSamples);
}

// A picture whose header cannot be read in a whole run stays on the back and at the head of the
// device's table: its id is not given up, nothing of it is let go, and the next run fetches it
// and the one after it whole. Its id used to be given up and the picture drained, lost although
// the back held it whole.
TEST(CaptureFetcherSim, APictureWhoseHeaderCannotBeReadStaysOnTheBack)
{
    sSimRemoteCaptureSpec spec;
    spec.fImageId = 81;
    const sSimRemoteCapture first = SimCapture(spec);
    spec.fImageId = 82;
    const sSimRemoteCapture next = SimCapture(spec);
    sSimFetch fetch({first, next});
    sSimFault unreadable;
    unreadable.fKind = eSimFaultKind::kCheckCondition;
    unreadable.fSelector = 6;
    unreadable.fSenseKey = 3;
    unreadable.fAsc = 0x11;
    unreadable.fCount = 3;
    fetch.fSim.Back().Faults().Add(unreadable);
    CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
    TakeLogEntries();
    ASSERT_TRUE(fetch.Run(fetcher));
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "CCaptureFetcher::StartTetheredFetch(), Cannot read header. Delete ID: 81"));
    EXPECT_TRUE(LogHas(log, "Could not delete cd for id 81"));
    EXPECT_EQ(fetcher.GetLowestAcceptedId(), 0);
    EXPECT_FALSE(fetcher.IsGivenUpId(81));
    EXPECT_EQ(fetch.fSim.Back().Slots().Released(), 0u);
    EXPECT_EQ(fetch.fSim.Back().Reads().PictureReads(), 0u);

    ASSERT_TRUE(fetch.Run(fetcher));
    EXPECT_FALSE(LogHas(TakeLogEntries(), "was not drained"));
    EXPECT_EQ(fetcher.CountCaptures(true), 2);
    for (const sSimRemoteCapture* capture : {&first, &next}) {
        SCOPED_TRACE(capture->fImageId);
        CCaptureData* data = fetcher.CaptureDataForID(int32_t(capture->fImageId));
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(data->IsAllDataReady());
        EXPECT_EQ(ReadAll(fetcher, int32_t(capture->fImageId), capture->fSamples.size()), capture->fSamples);
    }
    // Both slots are freed, each once its picture is saved.
    EXPECT_EQ(fetch.fDriver->GetImageTable().fCount, 0);
    ExpectReleasedOnceSaved(fetch, fetcher, 81);
    ExpectReleasedOnceSaved(fetch, fetcher, 82);
    EXPECT_EQ(fetch.fSim.Back().Slots().Released(), 2u);
    for (const sSimSlot& slot : fetch.fSim.Back().Slots().Snapshot())
        EXPECT_EQ(slot.fState, 0u);
}

// A picture read whole stays in its slot on the back until its file is saved: the last block
// lets nothing go. A capture saved and removed (the capture manager's release, or a reader's
// delete once it has what it needs) frees its slot; one saved by a writer that finishes later is
// let go only when the writer says its file took its name; one whose file could not be written
// stays on the back, its id not given up (fetched again, never drained, when the back offers it
// again), and the user is told which. The slot used to be freed at the last block, before any
// file was written.
TEST(CaptureFetcherSim, APictureStaysOnTheBackUntilItsFileIsSaved)
{
    std::vector<sSimRemoteCapture> captures;
    for (uint32_t id = 91; id <= 94; ++id) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = id;
        captures.push_back(SimCapture(spec));
    }
    sSimFetch fetch(captures);
    CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
    ASSERT_TRUE(fetch.Run(fetcher));
    for (const sSimRemoteCapture& capture : captures) {
        CCaptureData* data = fetcher.CaptureDataForID(int32_t(capture.fImageId));
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(data->IsAllDataReady());
        EXPECT_TRUE(BackHolds(fetch.fSim.Back(), capture.fImageId));
    }
    EXPECT_EQ(fetch.fSim.Back().Slots().Released(), 0u);
    CSimBack& back = fetch.fSim.Back();
    auto processed = [&](int32_t id) {
        fetcher.CaptureDataForID(id)->SetPreviewConsumed(true);
        fetcher.ReleaseCaptures(id, -1);
        EXPECT_EQ(fetcher.CaptureDataForID(id), nullptr);
    };

    // Saved whole and released by the capture manager.
    processed(91);
    EXPECT_FALSE(BackHolds(back, 91));
    // Its file still being written: the slot waits for the writer.
    fetcher.SavingCapture(92);
    processed(92);
    EXPECT_TRUE(BackHolds(back, 92));
    fetcher.ReleaseOnBack(92);
    EXPECT_FALSE(BackHolds(back, 92));
    // Not saved (a full disk, say).
    fetcher.KeepOnBack(93, "its file could not be written");
    processed(93);
    EXPECT_TRUE(BackHolds(back, 93));
    EXPECT_FALSE(fetcher.IsGivenUpId(93));
    const std::vector<CCaptureFetcher::sLeftOnBack> told = fetcher.TakeLeftOnBack();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].fId, 93);
    EXPECT_EQ(told[0].fWhy, "its file could not be written");
    EXPECT_TRUE(fetcher.TakeLeftOnBack().empty());
    // Handed on by a reader that deletes it once read.
    fetcher.DeleteCapture(94);
    EXPECT_FALSE(BackHolds(back, 94));
    EXPECT_EQ(back.Slots().Released(), 3u);
    // The other pictures were chosen again after each release: only 93 is left.
    std::vector<uint32_t> held;
    for (const sSimSlot& slot : back.Slots().Snapshot())
        if (slot.fState != 0)
            held.push_back(slot.fImageId);
    EXPECT_EQ(held, std::vector<uint32_t>{93});
}

// A picture whose slot holds a header naming another picture is given up with a line in the log,
// as an unparsable header is: no capture is left without data under either id, and the fetch ends.
TEST(CaptureFetcherSim, AHeaderNamingAnotherPictureLeavesNoEmptyCapture)
{
    sSimRemoteCaptureSpec spec;
    spec.fImageId = 71;
    sSimRemoteCapture capture = SimCapture(spec);
    capture.fImageId = 72;                      // the slot's id; the header still names 71
    sSimFetch fetch({capture});
    CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
    TakeLogEntries();
    ASSERT_TRUE(fetch.Run(fetcher));
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "CCaptureFetcher::StartTetheredFetch(). The header of ID 72 names ID 71"));
    EXPECT_EQ(fetcher.CountCaptures(true), 0);
    EXPECT_EQ(fetcher.CaptureDataForID(71), nullptr);
    EXPECT_EQ(fetcher.CaptureDataForID(72), nullptr);
}

namespace {
// A burst of remote captures on a back (first generation unless told) whose host reads move at
// `rate` bytes per second, fetched by one run of the fetcher while a reader on this thread follows
// each capture's data as it arrives.
struct sBurstFetch {
    sBurstFetch(uint32_t rate, eSimGeneration generation = eSimGeneration::kFirstGeneration)
        : fSim(Config(rate, generation))
    {
        if (generation == eSimGeneration::kR36)
            fDriver = Install<CFetchR36Driver>();
        else
            fDriver = Install<CFetchDriver>();
        fSim.Back().Slots().SetSlotCount(4);
    }
    template <class Driver> CQuellmarinHW* Install()
    {
        Driver* driver = InstallDriver<Driver>(fCamera, fHw);
        driver->Prepare();
        return driver;
    }
    static sSimBackConfig Config(uint32_t rate, eSimGeneration generation)
    {
        sSimBackConfig config = sSimFetch::Config();
        if (generation == eSimGeneration::kR36) {
            config.fGeneration = generation;
            config.fFirmwareRevision = 200;
            config.fSensorType = 8;
        }
        config.fTransferBytesPerSecond = rate;
        // Blocks of 128 KB, so that a capture comes in several.
        config.fTransferUnitCount = 64;
        return config;
    }
    uint64_t Now() { return uint64_t(fSim.Clock().Peek()); }

    // What a reader of capture `id` gets until its end: the bytes, the reads that found nothing
    // yet (not at the end), the clock at its last byte. Empty when the capture never appears or
    // goes before its end.
    struct sFollowed {
        std::vector<uint8_t> fBytes;
        int32_t fEmptyReads = 0;
        uint64_t fLastByteAt = 0;
        bool fEnded = false;
    };
    sFollowed Follow(CCaptureFetcher& fetcher, int32_t id)
    {
        sFollowed followed;
        std::vector<uint8_t> chunk(256 * 1024);
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
        bool seen = false;
        while (std::chrono::system_clock::now() < deadline) {
            if (!fetcher.CaptureDataForID(id)) {
                if (seen || !fetcher.IsFetchBusy())
                    return followed;
                std::this_thread::yield();
                continue;
            }
            seen = true;
            bool end = false, error = false;
            const int32_t n = fetcher.ReadCaptureData(id, chunk.data(), int32_t(chunk.size()), &end, &error);
            EXPECT_FALSE(error);
            if (n > 0) {
                followed.fBytes.insert(followed.fBytes.end(), chunk.begin(), chunk.begin() + n);
                followed.fLastByteAt = Now();
            } else if (end) {
                followed.fEnded = true;
                return followed;
            } else {
                ++followed.fEmptyReads;
                std::this_thread::yield();
            }
        }
        return followed;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CQuellmarinHW* fDriver = nullptr;
    CTaskManagerMac fManager;
};

std::vector<sSimRemoteCapture> BurstCaptures(uint32_t firstId, const std::vector<bool>& compressed)
{
    std::vector<sSimRemoteCapture> captures;
    for (size_t k = 0; k < compressed.size(); ++k) {
        sSimRemoteCaptureSpec spec;
        spec.fImageId = firstId + uint32_t(k);
        spec.fWidth = 800;
        spec.fHeight = 600;
        spec.fCompressed = compressed[k];
        captures.push_back(SimCapture(spec));
    }
    return captures;
}
}   // namespace

// A burst released faster than its pictures are stored: the back's slots fill several at once.
// Once stored, the captures come over the wire one after the other, and a reader of each finds its
// data growing (nothing yet, not at the end) until it is whole, its last byte no earlier than the
// wire allows.
TEST(CaptureFetcherSim, BurstArrivesAtTheWireRate)
{
    constexpr uint32_t kRate = 500000;
    constexpr uint32_t kInterval = 100;
    const std::vector<sSimRemoteCapture> captures = BurstCaptures(71, {true, false, true});
    sBurstFetch fetch(kRate);
    const uint64_t start = fetch.Now() + 10;
    // Ids that do not count up refuse the burst.
    EXPECT_FALSE(ScriptSimRemoteBurst(fetch.fSim.Back(), start, kInterval, kRate, {captures[1], captures[0]}));
    ASSERT_TRUE(ScriptSimRemoteBurst(fetch.fSim.Back(), start, kInterval, kRate, captures));
    for (const sSimRemoteCapture& capture : captures)
        ASSERT_GT(SimArrivalMs(capture.fData.size(), kRate), 3 * kInterval);
    fetch.fSim.Clock().Advance(int64_t(start + 2 * kInterval + 10 - fetch.Now()));
    const std::vector<sSimSlot> slots = fetch.fSim.Back().Slots().Snapshot();
    ASSERT_EQ(slots.size(), 4u);
    for (uint32_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(slots[k].fState, 1u);
        EXPECT_EQ(slots[k].fImageId, 71 + k);
        EXPECT_GT(slots[k].fCurrentSize, 0u);
        EXPECT_LT(slots[k].fCurrentSize, slots[k].fTotalSize);
    }
    EXPECT_EQ(slots[3].fState, 0u);
    // The host fetches stored pictures: the first-generation driver ends a capture at the size
    // its slot had when it was polled.
    uint64_t stored = 0;
    for (size_t k = 0; k < captures.size(); ++k)
        stored = std::max<uint64_t>(stored, start + k * kInterval + SimArrivalMs(captures[k].fData.size(), kRate));
    fetch.fSim.Clock().Advance(int64_t(stored + 10 - fetch.Now()));
    int32_t count = 0;
    ASSERT_TRUE(fetch.fDriver->PollForRemoteExposures(false, &count));
    ASSERT_EQ(count, 3);

    CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
    const uint64_t fetchStart = fetch.Now();
    ASSERT_TRUE(fetcher.StartFetch(nullptr));
    int32_t emptyReads = 0;
    size_t sent = 0;
    for (size_t k = 0; k < captures.size(); ++k) {
        SCOPED_TRACE(k);
        const sBurstFetch::sFollowed followed = fetch.Follow(fetcher, int32_t(captures[k].fImageId));
        EXPECT_TRUE(followed.fEnded);
        EXPECT_EQ(followed.fBytes, captures[k].fSamples);
        emptyReads += followed.fEmptyReads;
        sent += captures[k].fData.size();
        EXPECT_GE(followed.fLastByteAt, fetchStart + SimArrivalMs(sent, kRate) - 5);
    }
    EXPECT_GT(emptyReads, 0);
    WaitForFetch(fetcher);
    EXPECT_FALSE(fetcher.IsFetchBusy());
    EXPECT_EQ(fetcher.GetReadErrorId(), -1);
}

// The back goes away in the middle of a capture's data while it arrives: the captures before it
// are whole, what a reader got of it is its true beginning, and the fetch gives it up with its id
// as the read error.
TEST(CaptureFetcherSim, BackGoneInTheMiddleOfArrivingData)
{
    constexpr uint32_t kRate = 500000;
    const std::vector<sSimRemoteCapture> captures = BurstCaptures(81, {true, false});
    sBurstFetch fetch(kRate);
    const uint64_t start = fetch.Now() + 10;
    ASSERT_TRUE(ScriptSimRemoteBurst(fetch.fSim.Back(), start, 50, kRate, captures));
    const uint32_t cut = uint32_t(captures[1].fData.size() / 2);
    fetch.fSim.Back().Reads().SetDisconnect(82, cut);
    fetch.fSim.Clock().Advance(int64_t(start + 50 + SimArrivalMs(captures[1].fData.size(), kRate) + 10 - fetch.Now()));
    int32_t count = 0;
    ASSERT_TRUE(fetch.fDriver->PollForRemoteExposures(false, &count));
    ASSERT_EQ(count, 2);

    CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
    TakeLogEntries();
    ASSERT_TRUE(fetcher.StartFetch(nullptr));
    const sBurstFetch::sFollowed first = fetch.Follow(fetcher, 81);
    EXPECT_TRUE(first.fEnded);
    EXPECT_EQ(first.fBytes, captures[0].fSamples);
    const sBurstFetch::sFollowed second = fetch.Follow(fetcher, 82);
    EXPECT_FALSE(second.fEnded);
    EXPECT_LE(second.fBytes.size(), size_t(cut));
    EXPECT_TRUE(std::equal(second.fBytes.begin(), second.fBytes.end(), captures[1].fSamples.begin()));
    WaitForFetch(fetcher);
    ASSERT_FALSE(fetcher.IsFetchBusy());
    EXPECT_EQ(fetcher.GetReadErrorId(), 82);
    EXPECT_EQ(fetcher.CaptureDataForID(82), nullptr);
    EXPECT_FALSE(fetcher.IsDeviceConnected());
    EXPECT_TRUE(fetch.fSim.Back().IsGone());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CTaskCaptureFetcher::FetchCaptures() readerror ID: 82"));
}

// The back stops storing a capture halfway and never finishes it: the fetch reads what was
// stored, waits for more for the 40 s of the clock the back is given after 0xE1, then gives the
// capture up as a read error, with the driver's line saying why. The back stays connected, the
// picture leaves the device's table (it stays in its slot on the back), and a capture released
// after it arrives whole. The R36 back hands the picture over before its size is final, so its
// driver reads it in parts, following the size the slot reports.
TEST(CaptureFetcherSim, ACaptureTheBackStopsStoringIsGivenUpAfterTheSlotWait)
{
    constexpr uint32_t kRate = 500000;
    const struct {
        eSimGeneration fGeneration;
        const char* fLine;
    } cases[] = {{eSimGeneration::kFirstGeneration, "CQuellmarinHW::ReadData() image 91 stopped at"},
                 {eSimGeneration::kR36, "CProtocolR36HW::ReadData() image 91 stopped at"}};
    const std::vector<sSimRemoteCapture> captures = BurstCaptures(91, {true, true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fLine);
        sBurstFetch fetch(kRate, c.fGeneration);
        sSimFault stops;
        stops.fKind = eSimFaultKind::kStoringStops;
        fetch.fSim.Back().Faults().Add(stops);
        const uint64_t start = fetch.Now() + 10;
        ASSERT_TRUE(ScriptSimRemoteBurst(fetch.fSim.Back(), start, 0, kRate, {captures[0]}));
        fetch.fSim.Clock().Advance(int64_t(start + SimArrivalMs(captures[0].fData.size(), kRate) + 10 - fetch.Now()));
        int32_t count = 0;
        ASSERT_TRUE(fetch.fDriver->PollForRemoteExposures(true, &count));

        CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
        TakeLogEntries();
        const uint64_t started = fetch.Now();
        ASSERT_TRUE(fetcher.StartFetch(nullptr));
        const sBurstFetch::sFollowed followed = fetch.Follow(fetcher, 91);
        EXPECT_FALSE(followed.fEnded);
        WaitForFetch(fetcher);
        ASSERT_FALSE(fetcher.IsFetchBusy());
        EXPECT_GE(fetch.Now() - started, 40000u);
        EXPECT_EQ(fetcher.GetReadErrorId(), 91);
        EXPECT_EQ(fetcher.CaptureDataForID(91), nullptr);
        EXPECT_EQ(fetcher.NextPendingCapture(true), 91);
        EXPECT_TRUE(fetcher.IsDeviceConnected());
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, c.fLine));
        EXPECT_TRUE(LogHas(log, "CTaskCaptureFetcher::FetchCaptures() readerror ID: 91"));
        EXPECT_EQ(fetch.fDriver->GetImageTable().fCount, 0);
        EXPECT_EQ(fetch.fSim.Back().Slots().Released(), 0u);
        // The next run finds nothing to fetch and ends.
        ASSERT_TRUE(fetcher.StartFetch(nullptr));
        WaitForFetch(fetcher);
        EXPECT_FALSE(fetcher.IsFetchBusy());
        EXPECT_EQ(fetcher.CountCaptures(true), 0);

        // The camera releases again: that capture takes another slot and arrives whole.
        const uint64_t later = fetch.Now() + 10;
        ASSERT_TRUE(ScriptSimRemoteBurst(fetch.fSim.Back(), later, 0, kRate, {captures[1]}));
        fetch.fSim.Clock().Advance(int64_t(later + SimArrivalMs(captures[1].fData.size(), kRate) + 10 - fetch.Now()));
        ASSERT_TRUE(fetch.fDriver->PollForRemoteExposures(true, &count));
        ASSERT_TRUE(fetcher.StartFetch(nullptr));
        const sBurstFetch::sFollowed next = fetch.Follow(fetcher, 92);
        EXPECT_TRUE(next.fEnded);
        EXPECT_EQ(next.fBytes, captures[1].fSamples);
        WaitForFetch(fetcher);
        EXPECT_FALSE(fetcher.IsFetchBusy());
        // Its slot is freed once it is saved; the stopped one stays.
        EXPECT_EQ(fetch.fSim.Back().Slots().Released(), 0u);
        fetcher.ReleaseOnBack(92);
        EXPECT_EQ(fetch.fSim.Back().Slots().Released(), 1u);
    }
}

// Captures of the CCD types in either encoding and byte order arrive whole: "MM" leading areas
// and uncompressed samples as the file holds them, lossless samples decoded in the host's order.
TEST(CaptureFetcherSim, CcdCapturesArriveWholeInEitherByteOrder)
{
    for (const int32_t type : {4, 6, 7}) {
        SCOPED_TRACE(type);
        std::vector<sSimRemoteCapture> captures;
        uint32_t id = 90 + uint32_t(type) * 10;
        for (const bool compressed : {true, false})
            for (const bool big : {false, true}) {
                sSimRemoteCaptureSpec spec;
                spec.fImageId = id++;
                spec.fSensorType = type;
                spec.fCompressed = compressed;
                spec.fBigEndian = big;
                // The header of a type-6 capture is refused unless it has the sensor's size.
                if (type == 6) {
                    if (compressed == big)
                        continue;
                    spec.fWidth = spec.fHeight = 0;
                }
                captures.push_back(SimCapture(spec));
                EXPECT_EQ(captures.back().fHeader[0], big ? 'M' : 'I');
            }
        sSimFetch fetch(captures);
        CCaptureFetcher fetcher(fetch.fDriver, &fetch.fManager);
        ASSERT_TRUE(fetch.Run(fetcher));
        for (const sSimRemoteCapture& capture : captures) {
            SCOPED_TRACE(capture.fImageId);
            EXPECT_EQ(ReadAll(fetcher, int32_t(capture.fImageId), capture.fSamples.size()), capture.fSamples);
        }
    }
}

namespace {
// The controller asks the driver for its transfer rate after each capture while the fetcher reads
// pictures on its own thread: every answer is 0 (nothing measured yet) or the link's rate, and the
// one after the fetch is the link's.
template <class Driver>
void AskTheRateWhileFetching(eSimGeneration generation, uint16_t revision, const std::vector<sRemotePicture>& pictures)
{
    constexpr double kLink = 1 << 20;   // bytes a second
    CInstalledDebugManager<> debug;
    sDefaultPreferences preferences;
    sSimBackConfig config;
    config.fGeneration = generation;
    config.fFirmwareRevision = revision;
    config.fSystemStatusPage = false;
    config.fTransferBytesPerSecond = uint32_t(kLink);
    // Blocks of 16 KB, so that a capture comes in several.
    config.fTransferUnitCount = 8;
    CSimFixture sim(config);
    CHWInterfaceSCSITaskMac hw;
    CDriverCamera camera;
    Driver* driver = InstallDriver<Driver>(camera, hw);
    driver->Prepare();
    sim.Back().Slots().SetSlotCount(4);
    for (const sRemotePicture& picture : pictures) {
        sSimRemoteCapture capture;
        capture.fImageId = uint32_t(picture.fId);
        capture.fHeader = picture.fHeader;
        capture.fData = picture.fData;
        ScriptSimRemoteCapture(sim.Back(), 0, capture);
        sim.Back().Slots().Snapshot();
    }
    int32_t count = 0;
    ASSERT_TRUE(driver->PollForRemoteExposures(false, &count));
    ASSERT_EQ(count, int32_t(pictures.size()));

    CTaskManagerMac manager;
    CCaptureFetcher fetcher(driver, &manager);
    ASSERT_TRUE(fetcher.StartFetch(nullptr));
    auto isLinkRate = [](double rate) { return rate > kLink * 0.75 && rate <= kLink * 1.02; };
    int64_t measured = 0, wrong = 0;
    double wrongRate = 0.0;
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
    // Asked at least once: on a loaded machine the fetch may be over before this thread runs again.
    do {
        const double rate = driver->GetTransferRate();
        if (rate != 0.0 && !isLinkRate(rate)) {
            ++wrong;
            wrongRate = rate;
        }
        measured += rate != 0.0 ? 1 : 0;
        std::this_thread::yield();
    } while (fetcher.IsFetchBusy() && std::chrono::system_clock::now() < deadline);
    ASSERT_FALSE(fetcher.IsFetchBusy());
    EXPECT_EQ(wrong, 0) << wrongRate << " of " << measured << " measured answers";
    const double rate = driver->GetTransferRate();
    EXPECT_TRUE(isLinkRate(rate)) << rate;
    for (const sRemotePicture& picture : pictures) {
        SCOPED_TRACE(picture.fId);
        EXPECT_EQ(ReadAll(fetcher, picture.fId, picture.fSamples.size()), picture.fSamples);
    }
}
}   // namespace

TEST(CaptureFetcherSim, TheRateAskedDuringAFetchIsTheLinks)
{
    const std::vector<sRemotePicture> pictures = {RemotePicture(91, false, 256, 192), RemotePicture(92, true, 256, 192)};
    {
        SCOPED_TRACE("first generation");
        AskTheRateWhileFetching<CFetchDriver>(eSimGeneration::kFirstGeneration, 170, pictures);
    }
    {
        SCOPED_TRACE("R36");
        AskTheRateWhileFetching<CFetchR36Driver>(eSimGeneration::kR36, 200, pictures);
    }
}
