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

sRemotePicture RemotePicture(int32_t id, bool compressed)
{
    sCaptureParameters parameters;
    parameters.fSensorType = 10;
    parameters.fWidth = 64;
    parameters.fHeight = 48;
    parameters.fCalibration = "none";
    parameters.fEncoding = compressed ? 3 : 1;
    parameters.fCaptureId = uint32_t(id);
    parameters.fSeed = uint32_t(id);
    parameters.fPreviewWidth = 16;
    parameters.fPreviewHeight = 12;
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
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
        while (fetcher.IsFetchBusy() && std::chrono::system_clock::now() < deadline)
            std::this_thread::yield();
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
struct sSimFetch {
    explicit sSimFetch(const std::vector<sSimRemoteCapture>& captures, uint32_t announcedExtra = 0)
        : fSim(Config())
    {
        fDriver = InstallDriver<CFetchDriver>(fCamera, fHw);
        fDriver->Prepare();
        fSim.Back().Slots().SetSlotCount(4);
        for (const sSimRemoteCapture& capture : captures) {
            ScriptSimRemoteCapture(fSim.Back(), 0, capture, announcedExtra);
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
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
        while (fetcher.IsFetchBusy() && std::chrono::system_clock::now() < deadline)
            std::this_thread::yield();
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
        std::function<void(CCaptureFetcher&, const std::vector<std::string>&)> fCheck;
    };
    auto givenUp = [](CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
        EXPECT_EQ(fetcher.GetReadErrorId(), 61);
        EXPECT_EQ(fetcher.CaptureDataForID(61), nullptr);
        EXPECT_EQ(fetcher.NextPendingCapture(true), 61);
        EXPECT_EQ(fetcher.NextPendingCapture(true), -1);
        EXPECT_TRUE(LogHas(log, "CTaskCaptureFetcher::FetchCaptures() readerror ID: 61"));
    };
    const sCase cases[] = {
        {"a read error in the middle", fault(eSimFaultKind::kCheckCondition, 1), 9, 0,
         [&](CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
             givenUp(fetcher, log);
             EXPECT_TRUE(fetcher.IsDeviceConnected());
         }},
        {"the back disappears in the middle", fault(eSimFaultKind::kDisappear, 1), 9, 0,
         [&](CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
             givenUp(fetcher, log);
             EXPECT_FALSE(fetcher.IsDeviceConnected());
         }},
        {"an unreadable header", fault(eSimFaultKind::kCheckCondition, 0), 6, 0,
         [&](CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
             EXPECT_TRUE(LogHas(log, deleted));
             EXPECT_EQ(fetcher.CountCaptures(true), 0);
         }},
        {"an unparsable header", fault(eSimFaultKind::kInvalidHeader, 0), -1, 0,
         [&](CCaptureFetcher& fetcher, const std::vector<std::string>& log) {
             EXPECT_TRUE(LogHas(log, unparsed));
             EXPECT_EQ(fetcher.CountCaptures(true), 0);
         }},
        {"more data announced than sent", fault(eSimFaultKind::kPictureEndsShort, 0, 0, -1), -1, 4096,
         [&](CCaptureFetcher& fetcher, const std::vector<std::string>&) {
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
        c.fCheck(fetcher, log);
    }
}
