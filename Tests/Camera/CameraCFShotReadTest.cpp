// A card back's shot read by the controller from the simulated back: the header applied, the
// samples block by block into the raw plane (plain, or through the streamed correction), and the
// whole shot converted with the back calibration as the card import converts the capture's file.
#include "../Device/DriverTestSupport.h"
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "SimFixture.h"
#include "UCalibrationBlockWriter.h"
#include "UCamera.h"
#include "UCameraMemory.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"
#include "BackCalibrationTestSupport.h"
#include "UCaptureHeader.h"
#include "UDalsaCorrection.h"
#include "ULosslessJpegReader.h"
#include "UMorvaneCFCalibration.h"
#include "UMultiShot.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawPreviewAccumulation.h"
#include "URawPreviewBuilder.h"
#include "URawTiffHeader.h"
#include "USimReads.h"
#include "USimSlots.h"
#include "UStream.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSlot = 3;
constexpr uint32_t kImageId = 41;

class CShotDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    using CQuellmarinHW::fBackInfo;
    using CQuellmarinHW::fCaptureRecord;
    using CQuellmarinHW::fDataSource;
    using CQuellmarinHW::fDeviceInfo;
    using CQuellmarinHW::fStorage;

    void PutEntry(int32_t slot, uint32_t id, uint32_t bytes)
    {
        sSlotRecord record;
        record.fState = 2;
        record.fTotalSize = bytes;
        record.fCurrentSize = bytes;
        record.fImageId = int32_t(id);
        record.fFinished = true;
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fSlots.fCount = 0;
        InsertSlotEntry(0, slot, record);
        fSlots.fEntries[0].fExposureTime = 8;
        fSlots.fNewestId = std::max(fSlots.fNewestId, int32_t(id));
    }
    int32_t MaxBlockSize() override { return fBlock != 0 ? fBlock : CQuellmarinHW::MaxBlockSize(); }

    // Every data request as the controller made it; at request fPreviewAt a preview header
    // arrives in place of the data, as a back answers when a newer exposure's header is ready.
    struct sRequest {
        int32_t fLength;
        bool fFirst, fLast, fAsync;
    };
    int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool async, bool preview) override
    {
        fRequests.push_back({*length, first, *last, async});
        if (int32_t(fRequests.size()) - 1 == fPreviewAt && preview && !fPreviewHeader.empty() &&
            size_t(*length) >= fPreviewHeader.size()) {
            std::memcpy(buffer, fPreviewHeader.data(), fPreviewHeader.size());
            *length = fPreviewId;
            return -9;
        }
        const int32_t status = CAttachableQuellmarinHW::ReadData(buffer, length, first, last, async, preview);
        if (int32_t(fRequests.size()) - 1 == fShortAt && *length > 1000)
            *length -= 1000;
        return status;
    }

    int32_t fBlock = 0;
    std::vector<sRequest> fRequests;
    int32_t fPreviewAt = -1;
    int32_t fShortAt = -1;          // this request delivers 1000 bytes less
    int32_t fPreviewId = 0;
    std::vector<uint8_t> fPreviewHeader;
};

// A dump file in memory that notes, at each block written, how many data requests the driver had
// seen by then.
class CNotingStream : public CMemoryFileStream {
public:
    explicit CNotingStream(const CShotDriver* driver) : CMemoryFileStream(false), fDriver(driver) {}
    int16_t WriteBytes(const void* source, int32_t count) override
    {
        fRequestsSeen.push_back(fDriver->fRequests.size());
        const auto* bytes = static_cast<const uint8_t*>(source);
        fWritten.insert(fWritten.end(), bytes, bytes + count);
        return 0;
    }
    const CShotDriver* fDriver;
    std::vector<size_t> fRequestsSeen;
    std::vector<uint8_t> fWritten;
};

// The platform camera with the controller's inner parts reachable.
class CShotCamera : public CDriverCamera {
public:
    using CCamera::AllocateRawBuffer;
    using CCamera::fAperture;
    using CCamera::fAddedCorrectionBits;
    using CCamera::fCalibrationData;
    using CCamera::fCameraState;
    using CCamera::fCaptureFetcher;
    using CCamera::fFocalLength;
    using CCamera::fLensDiffusion;
    using CCamera::fLensDiffusionKind;
    using CCamera::fSensorType;
    using CCamera::fShutter;
    using CCamera::fStreamedCorrection;
};

// A small capture of the generator: its file, the header block the back sends in front of the
// samples and the samples themselves (top dark rows, then the raw strip).
struct sShot {
    sCaptureParameters fParameters;
    sCaptureResult fCapture;
    std::vector<uint8_t> fHeader;
    std::vector<uint8_t> fData;
};

sShot MakeShot(uint32_t seed = 5, int32_t sensorType = 10, bool bigEndian = false,
              eGeneratorLens lens = eGeneratorLens::kNone, int32_t width = 240, int32_t height = 160,
              int32_t encoding = 1, int64_t rawCorrectionFlags = -1)
{
    sShot shot;
    sCaptureParameters& p = shot.fParameters;
    p.fRawCorrectionFlags = rawCorrectionFlags;
    p.fBigEndian = bigEndian;
    p.fLens = lens;
    p.fSeed = seed;
    p.fSensorType = sensorType;
    p.fWidth = width;
    p.fHeight = height;
    p.fPreviewWidth = 24;
    p.fPreviewHeight = 16;
    p.fCaptureId = kImageId;
    p.fReservedGap = 0;
    p.fEncoding = encoding;
    std::string why;
    EXPECT_EQ(MakeCapture(p, shot.fCapture, &why), 0) << why;
    shot.fHeader = CSimReads::HeaderOf(shot.fCapture);
    if (shot.fHeader.size() < 4096)
        shot.fHeader.resize(4096, 0);
    // The data start at the top dark rows when there are some, else at the raw strip.
    const std::vector<uint8_t>& bytes = shot.fCapture.fBytes;
    CMemoryFileStream stream(bytes[0] == 'M', bytes);
    CRawTiffHeader header;
    EXPECT_TRUE(header.Read(stream, false));
    uint32_t topOffset = 0, topBytes = 0;
    uint32_t start = shot.fCapture.fRawOffset;
    if (CRawImageFileData::GetTopBlackData(&header, topOffset, topBytes) && topBytes > 0)
        start = topOffset;
    const uint32_t end = shot.fCapture.fRawOffset + shot.fCapture.fRawByteCount;
    shot.fData.assign(bytes.begin() + start, bytes.begin() + end);
    return shot;
}

// The samples of the shot's data as the host's memory holds them.
std::vector<uint16_t> SamplesOf(const std::vector<uint8_t>& data)
{
    std::vector<uint16_t> samples(data.size() / 2);
    std::memcpy(samples.data(), data.data(), samples.size() * 2);
    return samples;
}

class CCancelProgress : public CProgress {
public:
    bool IsCancelled() override { return fCancel; }
    bool fCancel = false;
};

// The capture pipeline as its fetch thread fills it: a capture's header filed, then its bytes.
class CPipeFetcher : public CCaptureFetcher {
public:
    explicit CPipeFetcher(CCameraHW* device) : CCaptureFetcher(device, nullptr) {}
    CCaptureData* CreateNewCaptureData(int32_t id, const uint8_t*, int32_t, CCaptureHeader*) override
    {
        return new CCaptureData(id, nullptr, 0);
    }
    void Deliver(const sShot& shot)
    {
        std::vector<uint8_t> header = shot.fHeader;
        header.resize(std::max<size_t>(header.size(), 65536), 0);
        ASSERT_TRUE(AddHeader(header.data(), int32_t(header.size()), false));
        CMutexProtector lock(GetMutex());
        CCaptureData* capture = CaptureDataForID(int32_t(kImageId));
        ASSERT_NE(capture, nullptr);
        capture->SetAvailable(true);
        capture->WriteImageBlock(shot.fData.data(), int32_t(shot.fData.size()), true);
        if (!capture->IsAllDataReady())
            capture->SetRawSize(uint32_t(shot.fData.size()));
    }
    bool Holds(int32_t id)
    {
        CMutexProtector lock(GetMutex());
        return CaptureDataForID(id) != nullptr;
    }
};

// The simulated back with the first-generation driver and the controller, its raw buffer made for
// the shot; the shot waits in the back's slot as the current image.
struct sShotScene {
    sShotScene()
    {
        fDriver = InstallDriver<CShotDriver>(fCamera, fHw);
        fDriver->Attach(1, 200);
        fDriver->fStorage.fHeaderSize = 4096;
        fSim.Back().SetFirmwareRevision(200);
        fSim.Clock().Advance(1000);
        fCamera.fCameraState = 2;
    }
    ~sShotScene() { fCamera.GetCaptureInfo().Begin(nullptr); }

    // The shot in the slot, current, with its header; a raw buffer for it and a new document.
    void Put(const sShot& shot, int32_t sensorType = 10)
    {
        fSim.Back().Reads().SetHeader(kSlot, shot.fHeader);
        PutData(shot.fData);
        fCamera.fSensorType = sensorType;
        bool changed = false;
        ASSERT_TRUE(fCamera.AllocateRawBuffer(shot.fCapture.fRawWidth, shot.fCapture.fRawHeight, changed));
        fDocument = std::make_unique<CRawImageFile>(nullptr, "/nonexistent/shot.kvw", 0);
        fCamera.GetCaptureInfo().Begin(fDocument.get());
    }
    void PutData(const std::vector<uint8_t>& data)
    {
        fSim.Back().Reads().SetPicture(kSlot, data);
        std::vector<sSimSlot> slots(kSlot + 1, sSimSlot{0, 0, 0, 0, 0, 0});
        slots[kSlot] = sSimSlot{2, uint32_t(data.size()), uint32_t(data.size()), kImageId, 0, CSimSlots::kFinishedFlag};
        fSim.Back().Slots().SetSlots(slots);
        fDriver->PutEntry(int32_t(kSlot), kImageId, uint32_t(data.size()));
        ASSERT_EQ(fDriver->SendSlotCommand(true, int32_t(kSlot)), 0);
        fDriver->fCaptureRecord.fDataLength = uint32_t(data.size());
        fDriver->fDataSource = 1;
    }
    bool ReadHeader(bool withPreview = false)
    {
        return fCamera.MetaDataFromMorvaneCF(false, fOrientation, fImageId, fRawWidth, fRawHeight, fExtraWidth,
                                             fExtraHeight, fValue, fBackExposure, withPreview, fHeaderCopy);
    }
    std::vector<uint16_t> Plane(size_t count)
    {
        const uint16_t* plane = fCamera.GetRawBuffer()->GetPlane(CRawImageBuffer::kRawPlane);
        return std::vector<uint16_t>(plane, plane + count);
    }
    // Whether the back let go of the shot's slot (a read that took the picture frees it).
    bool SlotFreed() { return fSim.Back().Slots().Snapshot()[kSlot].fState == 0; }
    // The selector-9 reads the back saw, in order: (address, length).
    std::vector<std::pair<uint32_t, uint32_t>> DataReads()
    {
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        for (const std::string& line : fSim.Log().Lines()) {
            unsigned long long ms = 0;
            char kind = 0, direction = 0;
            char cdb[64] = {};
            unsigned length = 0;
            if (sscanf(line.c_str(), "%llu %c %63s %c %u", &ms, &kind, cdb, &direction, &length) != 5 ||
                strncmp(cdb, "280009", 6) != 0)
                continue;
            const uint32_t address = uint32_t(strtoul(std::string(cdb + 6, 6).c_str(), nullptr, 16));
            if (length > 0)
                reads.emplace_back(address, length);
        }
        return reads;
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CShotCamera fCamera;
    CShotDriver* fDriver = nullptr;
    std::unique_ptr<CRawImageFile> fDocument;
    int32_t fOrientation = -1, fImageId = 0, fRawWidth = 0, fRawHeight = 0, fExtraWidth = 0, fExtraHeight = 0;
    uint64_t fValue = 0;
    uint32_t fBackExposure = 0;
    uint8_t fHeaderCopy[4096] = {};
};

}   // namespace

// ---------------------------------------------------------------------------------------------
// The header.

TEST(CameraCFShotRead, TheHostsHeaderIsAppliedToTheControllerAndTheDocument)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    ASSERT_TRUE(scene.ReadHeader());
    EXPECT_EQ(scene.fRawWidth, shot.fCapture.fRawWidth);
    EXPECT_EQ(scene.fRawHeight, shot.fCapture.fRawHeight);
    EXPECT_EQ(uint32_t(scene.fImageId), uint32_t(shot.fCapture.fCaptureId));
    EXPECT_EQ(scene.fValue, shot.fCapture.fRawCorrectionFlags);
    EXPECT_EQ(0, memcmp(scene.fHeaderCopy, shot.fHeader.data(), 4096));
    EXPECT_EQ(scene.fCamera.fShutter, 1u * 65536 + 125);
    EXPECT_EQ(scene.fCamera.fAperture, 8u << 16 | 1);
    EXPECT_EQ(scene.fCamera.fFocalLength, 80u << 16 | 1);
    // The document: its header parsed, stripped of what the back sends apart, and taken from
    // the back (capture source 1 outside the pipeline).
    CRawTiffHeader* header = scene.fDocument->GetRawHeader();
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->FindTag(kMakerNoteIfd, kCorrectionDataMaker), nullptr);
    EXPECT_EQ(scene.fDocument->GetCaptureSource(), 1);
    EXPECT_NE(scene.fCamera.GetCFShotMetadata(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The samples, block by block.

TEST(CameraCFShotRead, PlainReadsFillTheRawPlaneWithTheBacksSamples)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    scene.fDriver->fBlock = 16384;
    ASSERT_TRUE(scene.ReadHeader());
    CCancelProgress progress;
    ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight, uint32_t(shot.fData.size()),
                                              nullptr, nullptr, false, nullptr, nullptr, nullptr, 0, &progress),
              0);
    const std::vector<uint16_t> expected = SamplesOf(shot.fData);
    EXPECT_TRUE(scene.Plane(expected.size()) == expected);
}

// A shot read for a merge is taken from the raw plane: sent compressed, it stands there decoded
// as the same shot sent plainly does, with or without a preview built on the way.
TEST(CameraCFShotRead, ACompressedShotReadForAMergeStandsDecodedInTheRawPlane)
{
    const sShot plainShot = MakeShot();
    const sShot packed = MakeShot(5, 10, false, eGeneratorLens::kNone, 240, 160, 3);
    ASSERT_LT(packed.fData.size(), plainShot.fData.size());
    const std::vector<uint16_t> expected = SamplesOf(plainShot.fData);
    for (const bool preview : {false, true}) {
        SCOPED_TRACE(preview);
        sShotScene scene;
        scene.Put(packed);
        scene.fDriver->fBlock = 16384;
        ASSERT_TRUE(scene.ReadHeader());
        CMultiShot merge(1, false, false, 0, nullptr);
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight, uint32_t(packed.fData.size()),
                                                  nullptr, &merge, preview, nullptr, nullptr, nullptr, 0, nullptr),
                  0);
        EXPECT_TRUE(scene.Plane(expected.size()) == expected);
    }
}

// The requests: a whole block each, the next one out before the block in hand is worked on, the
// last one the rest rounded up to 512 bytes; a length ending on a block boundary asks no more
// data. A last block asked for asynchronously is followed by one request for no bytes, which
// frees the picture's slot on the back (a single block, read at once, frees it itself).
TEST(CameraCFShotRead, EachNextBlockIsAskedForBeforeTheCurrentOneIsWorkedOn)
{
    const sShot shot = MakeShot();
    const uint32_t whole = uint32_t(shot.fData.size());
    for (const uint32_t length : {whole, 8192u * 4, 8192u * 4 + 1, 8192u * 3 + 100, 8192u, 300u}) {
        SCOPED_TRACE(length);
        sShotScene scene;
        scene.Put(shot);
        scene.fDriver->fBlock = 8192;
        ASSERT_TRUE(scene.ReadHeader());
        scene.fDriver->fRequests.clear();
        CNotingStream dump(scene.fDriver);
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight, length, nullptr, nullptr,
                                                  false, nullptr, &dump, nullptr, 0, nullptr),
                  0);
        const auto& requests = scene.fDriver->fRequests;
        const size_t blocks = (length + 8191) / 8192;
        ASSERT_EQ(requests.size(), blocks + (blocks > 1 ? 1 : 0));
        if (blocks > 1) {
            EXPECT_EQ(requests.back().fLength, 0);
            EXPECT_FALSE(requests.back().fFirst);
            EXPECT_TRUE(requests.back().fLast);
            EXPECT_FALSE(requests.back().fAsync);
        }
        EXPECT_TRUE(scene.SlotFreed());
        for (size_t i = 0; i < blocks; ++i) {
            SCOPED_TRACE(i);
            const bool last = i + 1 == blocks;
            const uint32_t rest = length - uint32_t(i) * 8192;
            EXPECT_EQ(requests[i].fLength, last ? int32_t((rest + 511) / 512 * 512) : 8192);
            EXPECT_EQ(requests[i].fFirst, i == 0);
            EXPECT_EQ(requests[i].fLast, last);
            EXPECT_EQ(requests[i].fAsync, i > 0);
        }
        // Block k was written to the dump with request k + 1 already out (the last with all).
        ASSERT_EQ(dump.fRequestsSeen.size(), blocks);
        for (size_t k = 0; k < blocks; ++k)
            EXPECT_EQ(dump.fRequestsSeen[k], std::min(k + 2, blocks)) << k;
        EXPECT_TRUE(std::equal(dump.fWritten.begin(), dump.fWritten.end(), shot.fData.begin()));
        EXPECT_EQ(dump.fWritten.size(), length);
    }
}

// A preview header in place of a block is shown, its image id becomes the last preview's, and the
// same block is asked for again.
TEST(CameraCFShotRead, APreviewHeaderInPlaceOfABlockIsShownAndTheBlockAskedAgain)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    scene.fDriver->fBlock = 8192;
    ASSERT_TRUE(scene.ReadHeader());
    sSimHeaderSpec spec;
    spec.fImageId = 77;
    spec.fLength = 8192;
    scene.fDriver->fPreviewHeader = CSimReads::MakeHeader(spec);
    ASSERT_FALSE(scene.fDriver->fPreviewHeader.empty());
    scene.fDriver->fPreviewId = 77;
    scene.fDriver->fRequests.clear();
    scene.fDriver->fPreviewAt = 2;
    scene.fCamera.SetPreviewTarget(nullptr, nullptr, 4, 1);
    ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight, uint32_t(shot.fData.size()),
                                              nullptr, nullptr, false, nullptr, nullptr, nullptr, 0, nullptr),
              0);
    EXPECT_EQ(scene.fCamera.GetLastPreviewId(), 77);
    const auto& requests = scene.fDriver->fRequests;
    ASSERT_GT(requests.size(), 3u);
    EXPECT_EQ(requests[3].fLength, requests[2].fLength);
    // The blocks, the one asked again, and the request that frees the slot.
    EXPECT_EQ(requests.size(), (shot.fData.size() + 8191) / 8192 + 2);
    EXPECT_TRUE(scene.SlotFreed());
    const std::vector<uint16_t> expected = SamplesOf(shot.fData);
    EXPECT_TRUE(scene.Plane(expected.size()) == expected);
}

// Each header dump takes the next number of the process, modulo 100.
TEST(CameraCFShotRead, TheHundredAndFirstHeaderDumpReusesTheFirstNumber)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    const std::string folder = gStreamFactory->GetTemporaryFolder().GetPath();
    auto numberOf = [&](uint32_t mark) {
        for (int32_t n = 0; n < 100; ++n) {
            char name[32];
            snprintf(name, sizeof name, "/DumpBackData%02d.raw", n);
            std::ifstream in(folder + name, std::ios::binary);
            uint32_t first = 0;
            if (in.read(reinterpret_cast<char*>(&first), 4) && first == mark)
                return n;
        }
        return -1;
    };
    std::vector<uint8_t> header(4096, 0);
    std::vector<int32_t> numbers;
    for (uint32_t call = 0; call < 101; ++call) {
        const uint32_t mark = 0x5EED0000u + call;
        std::memcpy(header.data(), &mark, 4);
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, 64, 64, 0, nullptr, nullptr, false, header.data(), nullptr,
                                                  nullptr, 0, nullptr),
                  0);
        numbers.push_back(numberOf(mark));
        ASSERT_GE(numbers.back(), 0) << call;
    }
    for (uint32_t call = 1; call < 101; ++call)
        EXPECT_EQ(numbers[call], (numbers[call - 1] + 1) % 100) << call;
    EXPECT_EQ(numbers[100], numbers[0]);
    for (int32_t n = 0; n < 100; ++n) {
        char name[32];
        snprintf(name, sizeof name, "/DumpBackData%02d.raw", n);
        std::remove((folder + name).c_str());
    }
}

// With a dump buffer the blocks go to the dump file as rows: the first sample of each pair from
// the row's start, the second from its end backwards; only complete rows are written.
TEST(CameraCFShotRead, TheDumpBufferSplitsSamplePairsAsTheModelDoes)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    scene.fDriver->fBlock = 8192;
    ASSERT_TRUE(scene.ReadHeader());
    const int32_t width = scene.fRawWidth;
    std::vector<uint16_t> rows(size_t(width) * 16 + 8, 0xBEEF);
    CNotingStream dump(scene.fDriver);
    ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, width, scene.fRawHeight, uint32_t(shot.fData.size()), nullptr,
                                              nullptr, false, nullptr, &dump, rows.data(), int32_t(rows.size()) - 8,
                                              nullptr),
              0);
    // Nothing beyond the 16 rows was touched.
    for (size_t i = size_t(width) * 16; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], 0xBEEF);

    const fs::path folder = fs::temp_directory_path() / ("zr-cfshot-dump-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string input = (folder / "data.raw").string(), output = (folder / "model.raw").string();
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(shot.fData.data()), std::streamsize(shot.fData.size()));
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const std::string command = std::string(kSystemPython) + " " + ZR_CFSHOT_DUMP_MODEL + " " + std::to_string(width) + " " +
                                input + " " + output;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<uint8_t> model = WholeFileBytes(output);
    fs::remove_all(folder);
    ASSERT_FALSE(model.empty());
    EXPECT_EQ(dump.fWritten.size(), model.size());
    EXPECT_TRUE(dump.fWritten == model);
}

// The preview built block by block equals the builder fed the whole image at once (the dark rows
// sent ahead of it are not part of the picture), with and without a black level.
TEST(CameraCFShotRead, ThePreviewBuiltWhileReadingEqualsTheWholeFramesPreview)
{
    for (const int32_t black : {0, 256}) {
        SCOPED_TRACE(black);
        sShotScene scene;
        const sShot shot = MakeShot();
        scene.Put(shot);
        scene.fDriver->fBlock = 4096;
        ASSERT_TRUE(scene.ReadHeader());
        CRawImageBuffer* raw = scene.fCamera.GetRawBuffer();
        raw->SetInfoValue(black);
        scene.fCamera.SetPreviewTarget(nullptr, nullptr, 4, 1);
        sRawPreviewRequest request;
        request.fFactor = 4;
        request.fBottom = raw->GetHeight();
        request.fRight = raw->GetWidth();
        raw->SetupPreview(request);
        const uint16_t* store = raw->GetPreviewRecord().GetBuffer();
        const int32_t width = raw->GetPreviewRecord().GetWidth(), height = raw->GetPreviewRecord().GetHeight();
        ASSERT_NE(store, nullptr);
        ASSERT_GT(width, 0);
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight, uint32_t(shot.fData.size()),
                                                  nullptr, nullptr, true, nullptr, nullptr, nullptr, 0, nullptr),
                  0);
        std::vector<uint16_t> expected(size_t(width) * height * 3, 0);
        CRawPreviewBuilder builder;
        builder.Init(scene.fRawWidth, scene.fRawHeight, 0, 0, width, height, 4, expected.data(), 0, black, true);
        double gains[3] = {1, 1, 1};
        raw->GetChannelGains(gains);
        builder.SetReduction(gains[0] == gains[1] && gains[1] == gains[2] ? gains[0] : 1.0);
        const std::vector<uint16_t> samples = SamplesOf(shot.fData);
        const size_t dark = shot.fCapture.fTopDark.size();
        const int64_t frame = int64_t(scene.fRawWidth) * scene.fRawHeight;
        ASSERT_GT(dark, 0u);
        ASSERT_EQ(samples.size(), dark + size_t(frame));
        if (black != 0)
            AccumulateRawPreviewDual(builder, samples.data() + dark, frame);
        else
            AccumulateRawPreview(builder, samples.data() + dark, frame);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), store));
        EXPECT_NE(*std::max_element(expected.begin(), expected.end()), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The streamed correction: the raw plane as the correction makes it of the whole frame at once.

namespace {

constexpr int32_t kRowWords = 4192;
constexpr int32_t kStreamWidth = 48, kStreamHeight = 40, kStreamTop = 8, kStreamLeft = 8;
constexpr int32_t kStreamRows = kStreamTop + kStreamHeight + 16;

sCalibrationBlock StreamCalibration()
{
    sCalibrationBlock b;
    b.fVersion = 10;
    b.fWidth = kStreamWidth;
    b.fHeight = kStreamHeight;
    b.fFrameRight = kRowWords;
    b.fFrameBottom = kStreamRows;
    b.fImageLeft = kStreamLeft;
    b.fImageTop = kStreamTop;
    b.fDarkRowsStart = 2;
    b.fFixedPointShift = 14;
    b.fChannelGainShift = 15;
    b.fChannelGain[0] = b.fChannelGain[1] = b.fChannelGain[2] = 32768;
    b.fDarkRows.assign(size_t(kStreamWidth) * 4, 0);
    b.fPixelDark.assign(size_t(kStreamWidth) * kStreamHeight, 0);
    b.fPixelGain.assign(size_t(kStreamWidth) * kStreamHeight, 32768);
    b.fColumnOffsets.assign(kStreamWidth, 0);
    b.fDiffusionLayout = eDiffusionLayout::kOld;
    b.fDiffusionPerRow = 15;
    b.fDiffusion.assign(size_t(kStreamHeight) * 15, 0);
    b.fDefectPixels.assign(kStreamHeight, {});
    for (int32_t y = 4; y < kStreamHeight - 4; y += 7)
        b.fDefectPixels[size_t(y)] = {uint32_t(10 + y) | 0x001Au << 16};
    return b;
}

bool LoadStream(CStreamedShotCorrection& correction)
{
    std::vector<uint8_t> bytes = WriteCalibrationBlock(StreamCalibration());
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    stream.SetByteOrder(false);
    return correction.LoadCalibration(stream, false);
}

// A frame of 4192-word rows: noise around black, a ramp in the image area, a hot pixel.
std::vector<uint16_t> StreamFrame()
{
    std::vector<uint16_t> raw(size_t(kStreamRows) * kRowWords);
    uint32_t state = 7;
    for (int32_t i = 0; i < kStreamRows; ++i)
        for (int32_t k = 0; k < kRowWords; ++k) {
            state = state * 1103515245u + 12345u;
            uint16_t v = uint16_t(255 + (state >> 16) % 3);
            const int32_t r = i - kStreamTop, j = k - kStreamLeft;
            if (r >= 0 && r < kStreamHeight && j >= 0 && j < kStreamWidth)
                v = uint16_t(256 + 400 + 37 * j + 23 * r + (r * j) % 5);
            raw[size_t(i) * kRowWords + size_t(k)] = v;
        }
    raw[size_t(kStreamTop + 11) * kRowWords + kStreamLeft + 21] = 0xFFFC;
    return raw;
}

}   // namespace

TEST(CameraCFShotRead, AStreamedCorrectionFillsTheRawPlaneAsTheWholeFrameAtOnce)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    const std::vector<uint16_t> frame = StreamFrame();
    std::vector<uint8_t> data(frame.size() * 2);
    std::memcpy(data.data(), frame.data(), data.size());
    scene.PutData(data);
    bool changed = false;
    ASSERT_TRUE(scene.fCamera.AllocateRawBuffer(kRowWords, kStreamRows, changed));
    CStreamedShotCorrection correction, whole;
    ASSERT_TRUE(LoadStream(correction));
    ASSERT_TRUE(LoadStream(whole));
    const int64_t capacity = scene.fCamera.RawPlaneCapacity();
    ASSERT_GE(capacity, int64_t(frame.size()));
    std::vector<uint16_t> expected(size_t(capacity), 0);
    whole.Reset();
    whole.Feed(frame.data(), int32_t(frame.size()), expected.data(), expected.size(), ~0u);
    expected.resize(frame.size());

    for (const int32_t block : {8192, 65536, 12800}) {
        SCOPED_TRACE(block);
        scene.PutData(data);
        scene.fDriver->fBlock = block;
        // Width and height come from the correction's area.
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, 1, 1, uint32_t(data.size()), &correction, nullptr, false,
                                                  nullptr, nullptr, nullptr, 0, nullptr),
                  0);
        EXPECT_TRUE(scene.Plane(expected.size()) == expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Sizes from the device that do not fit: refused before any read, nothing written past a buffer.

TEST(CameraCFShotRead, SizesThatDoNotFitTheirBuffersAreRefusedBeforeAnyRead)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    ASSERT_TRUE(scene.ReadHeader());
    const int64_t capacity = scene.fCamera.RawPlaneCapacity();
    std::vector<uint16_t> rows(size_t(scene.fRawWidth) * 16, 0);
    const struct {
        const char* fWhat;
        int32_t fWidth, fHeight;
        uint32_t fLength;
        int32_t fRoom;
        const char* fLine;
    } cases[] = {
        {"frame", 100000, 100000, 4096, 0, "do not fit the raw plane"},
        {"length", 64, 64, uint32_t(std::min<int64_t>(capacity * 2 + 2, UINT32_MAX)), 0, "do not fit the raw plane"},
        {"dump rows", scene.fRawWidth, scene.fRawHeight, 4096, int32_t(rows.size()) - 1, "do not fit the dump buffer"},
        {"no size", 0, 10, 4096, 0, "do not fit the raw plane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        TakeLogEntries();
        scene.fDriver->fRequests.clear();
        EXPECT_EQ(scene.fCamera.ReadMorvaneCFShot(0, c.fWidth, c.fHeight, c.fLength, nullptr, nullptr, false, nullptr,
                                                  nullptr, c.fRoom ? rows.data() : nullptr, c.fRoom, nullptr),
                  -1);
        EXPECT_TRUE(scene.fDriver->fRequests.empty());
        EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLine));
    }
}

TEST(CameraCFShotRead, AHeaderTooLargeForTheRawPlaneOrItsBufferIsRefused)
{
    {
        // The header's raw size against a raw plane of another sensor's small size.
        sShotScene scene;
        const sShot shot = MakeShot(5, 10, false, eGeneratorLens::kNone, 480, 320);
        scene.Put(shot);
        bool changed = false;
        ASSERT_TRUE(scene.fCamera.AllocateRawBuffer(16, 16, changed));
        TakeLogEntries();
        EXPECT_FALSE(scene.ReadHeader());
        EXPECT_TRUE(LogHas(TakeLogEntries(), "does not fit the raw plane"));
    }
    {
        // A header size of the device's storage record that no buffer should take.
        sShotScene scene;
        const sShot shot = MakeShot();
        scene.Put(shot);
        scene.fDriver->fStorage.fHeaderSize = 0x7FFFFFF0;
        TakeLogEntries();
        EXPECT_FALSE(scene.ReadHeader(true));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "header size"));
    }
}

// ---------------------------------------------------------------------------------------------
// The whole shot through the conversion.

namespace {

// The back calibration of the shot as the controller holds it: the block the back sends, with
// the corrections the capture's flags and the host's added bits leave.
std::unique_ptr<CMorvaneCFCalibration> BackCalibration(const sShot& shot)
{
    return BackCalibrationOfCapture(shot.fCapture.fCalibrationBlock, shot.fCapture.fBytes);
}

std::vector<uint16_t> MosaicOf(const CRawTiffHeader& header)
{
    int32_t width = 0, height = 0;
    CRawTiffHeader& h = const_cast<CRawTiffHeader&>(header);
    if (!CRawImageFileData::GetRawSize(&h, width, height))
        return {};
    const CRawTiffBuffer* strip = header.FindBuffer(kRawIfd, kStripOffsets);
    if (!strip)
        return {};
    const auto* bytes = reinterpret_cast<const uint8_t*>(strip->GetData());
    std::vector<uint16_t> mosaic(size_t(width) * height);
    if (strip->GetLength() == mosaic.size() * 2) {
        std::memcpy(mosaic.data(), bytes, mosaic.size() * 2);
        return mosaic;
    }
    CLosslessJpegReader reader;
    reader.SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
    reader.SetInput(bytes, strip->GetLength());
    if (reader.Decode(mosaic.data(), 1, -1) != int32_t(mosaic.size()))
        return {};
    return mosaic;
}

std::vector<uint16_t> PreviewStripOf(const CRawTiffHeader& header)
{
    const CRawTiffBuffer* strip = header.FindBuffer(kIfd0, kStripOffsets);
    if (!strip)
        return {};
    std::vector<uint16_t> samples(strip->GetLength() / 2);
    std::memcpy(samples.data(), strip->GetData(), samples.size() * 2);
    return samples;
}

double PreviewDistance(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b)
{
    double difference = 0, total = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        difference += std::abs(double(a[i]) - double(b[i]));
        total += b[i];
    }
    return total > 0 ? difference / total : 1;
}

// The samples a reader of the header's file gets: the file written whole and read back with the
// corrections its flags leave to reading, from the calibration block the file carries. Empty
// when the file cannot be written or read so.
std::vector<uint16_t> ReadBackSamples(CRawTiffHeader& header)
{
    CMemoryFileStream out(false);
    if (!header.WriteAll(out) || out.Bytes().size() < 8)
        return {};
    CMemoryFileStream in(out.Bytes()[0] == 'M', out.Bytes());
    CRawTiffHeader written;
    if (!written.Read(in, false) || !written.LoadAllTagData(in))
        return {};
    CRawImageFileData data(&written, &in);
    CXPoint size;
    std::unique_ptr<uint16_t[]> samples(data.ReadCorrectedRaw(size));
    if (!samples || size.fX <= 0 || size.fY <= 0)
        return {};
    return std::vector<uint16_t>(samples.get(), samples.get() + size_t(size.fX) * size_t(size.fY));
}

// A shot of a four-output back (type 12, little-endian, or 14, big-endian) of the sensor's width
// and 64 rows, the scene's back of that type and firmware revision.
sShot FourOutputShot(sShotScene& scene, int32_t type, uint32_t firmware, uint32_t seed, int64_t flags = -1)
{
    scene.fDriver->fBackInfo.fSensorType = type;
    scene.fDriver->fDeviceInfo.fFirmwareRevision = firmware;
    return MakeShot(seed, type, type == 14, eGeneratorLens::kNone, GeneratorSensorForType(type).fWidth, 64, 1, flags);
}

// The calibration of a four-output shot as capture initialisation keeps it from the back's
// block: the header and the controller's copy of the block. Null without a four-output
// correction.
CMorvaneCFCalibration* LoadCalibrationAsCaptureStartDoes(sShotScene& scene, const sShot& shot)
{
    std::vector<uint8_t> block = shot.fCapture.fCalibrationBlock;
    {
        CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
        stream.SetLittleEndian();
        auto correction = std::make_unique<CStreamedShotCorrection>();
        correction->LoadCalibration(stream, true);
        scene.fCamera.fStreamedCorrection = std::move(correction);
    }
    scene.fCamera.fCalibrationData = std::make_shared<const std::vector<uint8_t>>(block);
    CStreamedShotCorrection* streamed = scene.fCamera.GetCurrentStreamedCorrection();
    CMorvaneCFCalibration* calibration = streamed ? streamed->GetCalibration() : nullptr;
    return calibration && calibration->GetFourOutputCorrection() ? calibration : nullptr;
}

// The shot's document against the card import of `card`: the frame finished with the back's
// tables (listed defects, row items, black level 512, flag 0x400), every sample equal, the same
// flags, and what a reader gets back of either file.
void ExpectFinishedAsItsCardImport(CRawTiffHeader& got, const std::vector<uint8_t>& card)
{
    std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(card);
    ASSERT_NE(expected, nullptr);
    const std::vector<uint16_t> want = MosaicOf(*expected);
    ASSERT_FALSE(want.empty());
    const std::vector<uint16_t> samples = MosaicOf(got);
    ASSERT_EQ(samples.size(), want.size());
    size_t differing = 0, first = samples.size();
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != want[i]) {
            first = std::min(first, i);
            ++differing;
        }
    EXPECT_EQ(differing, 0u) << "of " << samples.size() << ", first at " << first << ": "
                             << (first < samples.size() ? samples[first] : 0) << " for "
                             << (first < samples.size() ? want[first] : 0);
    EXPECT_NE(CRawImageFileData::GetRawCorrectionFlags(&got) & 0x400, 0u);
    int32_t black = 0;
    EXPECT_TRUE(CRawImageFileData::GetBlackLevel(&got, black));
    EXPECT_EQ(black, 512);
    // Its flags leave corrections to reading, as the imported file's do: the file carries the
    // block they need, and a reader gets what it gets of the imported file.
    EXPECT_EQ(CRawImageFileData::GetRawCorrectionFlags(&got), CRawImageFileData::GetRawCorrectionFlags(expected.get()));
    const std::vector<uint16_t> read = ReadBackSamples(got);
    const std::vector<uint16_t> wantRead = ReadBackSamples(*expected);
    ASSERT_FALSE(wantRead.empty());
    EXPECT_TRUE(read == wantRead) << read.size() << " samples read of " << wantRead.size();
}

}   // namespace

// Read from the back and converted with the back calibration, the shot's document holds the raw
// samples the card import's conversion makes of the capture's file, and a preview within 1 %:
// in either byte order, and, uncompressed or lossless, with the camera's processors and its
// raw-correction worker, which corrects rows while the capture arrives.
TEST(CameraCFShotRead, AShotConvertedWithTheBackCalibrationEqualsTheFileRoadsConversion)
{
    struct sRoad {
        bool fBigEndian;
        int32_t fEncoding;
        bool fTasks;
    };
    for (const sRoad road : {sRoad{false, 1, false}, sRoad{true, 1, false}, sRoad{false, 1, true},
                             sRoad{false, 3, true}, sRoad{true, 3, true}}) {
        const bool bigEndian = road.fBigEndian;
        SCOPED_TRACE(testing::Message() << "big-endian " << bigEndian << ", encoding " << road.fEncoding
                                        << (road.fTasks ? ", tasks" : ""));
        CTaskManagerMac manager;   // outlives the camera's worker
        sShotScene scene;
        if (road.fTasks) {
            scene.fCamera.SetTaskManager(&manager);
            ASSERT_NE(scene.fCamera.GetRawCorrectionTask(), nullptr);
        }
        const sShot shot = MakeShot(9, 10, bigEndian, eGeneratorLens::kNone, 960, 640, road.fEncoding);
        scene.Put(shot);
        scene.fDriver->fBlock = 32768;   // the rows arrive in steps
        ASSERT_TRUE(scene.ReadHeader());
        std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibration(shot);
        ASSERT_NE(calibration, nullptr);
        CCancelProgress progress;
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot2(calibration.get(), 0, true, &progress), 0);
        // Every block went out asynchronously; the back still lets go of the picture.
        EXPECT_TRUE(scene.SlotFreed());
        std::unique_ptr<CRawTiffHeader> expected = ConvertedInMemory(shot.fCapture.fBytes);
        ASSERT_NE(expected, nullptr);
        const std::vector<uint16_t> want = MosaicOf(*expected);
        ASSERT_FALSE(want.empty());
        const std::vector<uint16_t> got = MosaicOf(*scene.fDocument->GetRawHeader());
        ASSERT_EQ(got.size(), want.size());
        size_t differing = 0;
        for (size_t i = 0; i < got.size(); ++i)
            differing += got[i] != want[i];
        EXPECT_EQ(differing, 0u) << "of " << got.size();
        const std::vector<uint16_t> preview = PreviewStripOf(*scene.fDocument->GetRawHeader());
        const std::vector<uint16_t> wantPreview = PreviewStripOf(*expected);
        ASSERT_FALSE(wantPreview.empty());
        EXPECT_EQ(preview.size(), wantPreview.size());
        EXPECT_LE(PreviewDistance(preview, wantPreview), 0.01);
    }
}

// A four-output back (types 12 and 14) whose firmware corrects its frames itself sends the
// signed internal form it also writes to its card. Read from the back with the calibration that
// capture initialisation loaded from the back, the shot's document holds the samples the card
// import makes of the same capture: the frame finished with the back's tables (listed defects,
// row items, black level 512, flag 0x400), every sample equal.
TEST(CameraCFShotRead, AFourOutputShotIsFinishedAsItsCardImportIs)
{
    for (const int32_t type : {12, 14}) {
        SCOPED_TRACE(type);
        sShotScene scene;
        // Firmware that corrects the frames itself: the host loads the calibration whole.
        const sShot shot = FourOutputShot(scene, type, 400, 21);
        ASSERT_EQ(shot.fCapture.fRawCorrectionFlags & 0x400, 0u);
        CMorvaneCFCalibration* calibration = LoadCalibrationAsCaptureStartDoes(scene, shot);
        ASSERT_NE(calibration, nullptr);
        scene.Put(shot, type);
        ASSERT_TRUE(scene.ReadHeader());
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot2(calibration, 0, false, nullptr), 0);
        ExpectFinishedAsItsCardImport(*scene.fDocument->GetRawHeader(), shot.fCapture.fBytes);
    }
}

// A back whose firmware leaves the readout correction to the host (revision below 344, flags
// bit 7 clear) sends the readout frame as the sensor gave it: its four outputs interleaved,
// unsigned, each sample tagged with its output. Read from the back, the shot's document holds
// the samples the card import makes of the capture its own correction would have stored (the
// internal form the readout correction makes of that frame), every sample equal; and a light
// shot leaves the correction's learned dark frame alone.
TEST(CameraCFShotRead, AHostCorrectedFourOutputShotIsFinishedAsItsCardImportIs)
{
    for (const int32_t type : {12, 14}) {
        SCOPED_TRACE(type);
        sShotScene scene;
        const bool bigEndian = type == 14;
        const sShot shot = FourOutputShot(scene, type, 300, 23, 0x17E);
        ASSERT_EQ(shot.fCapture.fRawCorrectionFlags & 0x80, 0u);
        CMorvaneCFCalibration* calibration = LoadCalibrationAsCaptureStartDoes(scene, shot);
        ASSERT_NE(calibration, nullptr);
        CDalsaCorrection* host = calibration->GetFourOutputCorrection();
        ASSERT_TRUE(scene.fCamera.NeedsHostRawCorrection());

        // The readout frame: a picture with a dark band at the end of each row, in readout
        // order, each sample's low two bits naming its output.
        const int32_t w = shot.fCapture.fRawWidth, h = shot.fCapture.fRawHeight;
        const size_t count = size_t(w) * size_t(h);
        std::vector<uint16_t> picture(count);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c)
                picture[size_t(r) * w + c] =
                    uint16_t(c >= shot.fCapture.fImageWidth ? 2000 + (r * 7 + c * 3) % 23
                                                            : 6000 + 37 * ((r / 3 + c / 5) % 97) + 900 * (r & 1) + 400 * (c & 1));
        picture[size_t(10) * w + 20] = 0xFFFF;   // a defective site
        std::vector<uint16_t> readout(count);
        host->ToReadoutOrder(readout.data(), picture.data(), w, h);
        for (size_t i = 0; i < count; ++i)
            readout[i] = uint16_t((readout[i] & ~3u) | (i & 3));
        sShot fromBack = shot;
        fromBack.fData.resize(count * 2);
        for (size_t i = 0; i < count; ++i) {
            const uint16_t v = readout[i];
            fromBack.fData[2 * i + (bigEndian ? 1 : 0)] = uint8_t(v);
            fromBack.fData[2 * i + (bigEndian ? 0 : 1)] = uint8_t(v >> 8);
        }
        ASSERT_EQ(fromBack.fData.size(), size_t(shot.fCapture.fRawByteCount));
        // A dark frame learned before.
        host->fDarkFrame.resize(size_t(host->fWidth) * host->fHeight);
        for (size_t i = 0; i < host->fDarkFrame.size(); ++i)
            host->fDarkFrame[i] = int16_t(int32_t(i % 7) - 3);
        const std::vector<int16_t> dark = host->fDarkFrame;

        scene.Put(fromBack, type);
        ASSERT_TRUE(scene.ReadHeader());
        const double exposure = scene.fDocument->GetIntegrationSeconds();

        // The capture the back's own correction would have stored: the same readout corrected
        // by a second object loaded from the same block, with the same dark frame.
        CStreamedShotCorrection reference;
        {
            std::vector<uint8_t> block = shot.fCapture.fCalibrationBlock;
            CStreamDirectMemory stream(block.data(), uint32_t(block.size()));
            stream.SetLittleEndian();
            reference.LoadCalibration(stream, true);
        }
        ASSERT_NE(reference.GetCalibration(), nullptr);
        CDalsaCorrection* back = reference.GetCalibration()->GetFourOutputCorrection();
        ASSERT_NE(back, nullptr);
        back->fDarkFrame = dark;
        std::vector<uint16_t> stored = readout;
        ASSERT_TRUE(back->CorrectReadoutShot(stored.data(), w, h, exposure));
        std::vector<uint8_t> card = shot.fCapture.fBytes;
        for (size_t i = 0; i < count; ++i) {
            const uint16_t v = stored[i];
            card[shot.fCapture.fRawOffset + 2 * i + (bigEndian ? 1 : 0)] = uint8_t(v);
            card[shot.fCapture.fRawOffset + 2 * i + (bigEndian ? 0 : 1)] = uint8_t(v >> 8);
        }

        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot2(calibration, 0, false, nullptr), 0);
        ExpectFinishedAsItsCardImport(*scene.fDocument->GetRawHeader(), card);
        EXPECT_TRUE(host->fDarkFrame == dark);
    }
}

// The correction bits the host adds, and what it asks of the conversion.
TEST(CameraCFShotRead, TheHostAddsItsCorrectionBitsUnlessTheFullRawCorrectionIsOn)
{
    const sShot shot = MakeShot();
    const uint64_t own = shot.fCapture.fRawCorrectionFlags;
    const struct {
        const char* fKeys;
        int32_t fKind;
        uint64_t fAdded;
    } cases[] = {
        {"", 0, 0x1800 & ~own},
        {"", 2, 0},
        {"FULLRAWCORRECTION\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fKeys) + std::to_string(c.fKind));
        sShotScene scene;
        std::ofstream(scene.fDebug.fFolder.Path() + "/Calibration.txt", std::ios::binary) << c.fKeys;
        scene.Put(shot);
        ASSERT_TRUE(scene.ReadHeader());
        std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibration(shot);
        ASSERT_NE(calibration, nullptr);
        scene.fCamera.fAddedCorrectionBits = 0xDEAD;
        scene.fCamera.ReadMorvaneCFShot2(calibration.get(), c.fKind, false, nullptr);
        EXPECT_EQ(scene.fCamera.GetAddedCorrectionBits(), c.fAdded);
    }
}

TEST(CameraCFShotRead, RunModesFollowTheShotKindAndTheKeys)
{
    sShotScene scene;
    const std::string keys = scene.fDebug.fFolder.Path() + "/Calibration.txt";
    const struct {
        int32_t fKind;
        bool fSixShot;
        bool fOldMulti;
        const char* fKeys;
        int32_t fMode;
    } cases[] = {
        {1, false, false, "", 5},  {3, true, false, "", 7},  {3, true, true, "", 5},
        {0, false, false, "", 3},  {0, false, false, "SAVEUNCOMPRESSED\n", 1}, {0, true, false, "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fKind << c.fSixShot << c.fOldMulti << c.fKeys);
        std::ofstream(keys, std::ios::binary) << c.fKeys;
        std::string name = "useOldMulti";
        if (c.fOldMulti)
            scene.fDebug.fManager.SetKey(name, false, 1);
        else
            scene.fDebug.fManager.RemoveKey(name, false);
        EXPECT_EQ(CCamera::CFShotRunMode(c.fKind, c.fSixShot), c.fMode);
    }
}

// The pre-run step: 128 KiB more after a block that needed more than one service round (up to
// 2 MiB), the same after one, 128 KiB less after none (down to 128 KiB).
TEST(CameraCFShotRead, ThePreRunStepFollowsTheServiceRounds)
{
    constexpr int64_t k = 128 * 1024;
    const struct {
        int64_t fStart;
        std::vector<int32_t> fRounds;
        std::vector<int64_t> fSteps;
    } cases[] = {
        {8 * k, {2, 2, 1, 0, 0, 5}, {9 * k, 10 * k, 10 * k, 9 * k, 8 * k, 9 * k}},
        {15 * k, {3, 3, 3}, {16 * k, 16 * k, 16 * k}},
        {2 * k, {0, 0, 0, 1, 2}, {k, k, k, k, 2 * k}},
        {4 * k - 512, {2, 0}, {5 * k - 512, 4 * k - 512}},
    };
    for (const auto& c : cases) {
        int64_t step = c.fStart;
        for (size_t i = 0; i < c.fRounds.size(); ++i) {
            step = CCamera::NextPreRunStep(step, c.fRounds[i]);
            EXPECT_EQ(step, c.fSteps[i]) << c.fStart << " " << i;
        }
    }
}

TEST(CameraCFShotRead, AShotWithoutADocumentIsRefused)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    scene.fCamera.GetCaptureInfo().Begin(nullptr);
    TakeLogEntries();
    EXPECT_EQ(scene.fCamera.ReadMorvaneCFShot2(nullptr, 0, false, nullptr), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCamera::ReadMorvaneCFShot2 - No Rawfile"));
}

// The conversion's failure is the read's result, logged with its code. Out of memory (here the
// calibration of a taller frame than the raw plane holds) gives -3, whether the samples came from
// the back or from the pipeline; any other failure (here samples short of the header's strip,
// although every block arrived) gives -1. The pipeline's capture is let go either way.
TEST(CameraCFShotRead, TheConversionsFailureDecidesTheResult)
{
    const sShot shot = MakeShot();
    // Taller than the plane's room (the frame, 100 rows more and 50,000 samples).
    const sShot taller = MakeShot(5, 10, false, eGeneratorLens::kNone, 240, 720);
    const std::vector<uint8_t> shortData(shot.fData.begin(), shot.fData.end() - 4096);
    const struct {
        const char* fName;
        bool fPipeline;
        const sShot* fCalibrated;   // the shot whose back calibration converts
        bool fShortData;
        int32_t fResult;
        const char* fLine;
    } cases[] = {
        {"taller calibration, back", false, &taller, false, -3, "RunAndSave returned 0x80C90002"},
        {"taller calibration, pipeline", true, &taller, false, -3, "RunAndSave returned 0x80C90002"},
        {"short samples, back", false, &shot, true, -1, "RunAndSave returned 0x80C80001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        sShotScene scene;
        scene.Put(shot);
        CPipeFetcher* fetcher = nullptr;
        if (c.fPipeline) {
            scene.fCamera.fCameraState = 1;
            fetcher = new CPipeFetcher(scene.fDriver);
            scene.fCamera.fCaptureFetcher.reset(fetcher);
            fetcher->Deliver(shot);
        }
        ASSERT_TRUE(scene.ReadHeader());
        if (c.fShortData)
            scene.PutData(shortData);
        std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibration(*c.fCalibrated);
        ASSERT_NE(calibration, nullptr);
        TakeLogEntries();
        EXPECT_EQ(scene.fCamera.ReadMorvaneCFShot2(calibration.get(), 0, false, nullptr), c.fResult);
        const std::vector<std::string> log = TakeLogEntries();
        EXPECT_TRUE(LogHas(log, c.fLine)) << testing::PrintToString(log);
        if (fetcher)
            EXPECT_FALSE(fetcher->Holds(int32_t(kImageId)));
    }
}

// A block the driver reports short, one that comes short on the wire or ends in a check condition
// while it is asked for asynchronously, or a back that goes away in the middle fails the read,
// by blocks and whole.
TEST(CameraCFShotRead, AShortBlockOrABackThatGoesAwayFailsTheRead)
{
    enum eBreak { kDriverShort, kWireShort, kWireCheck, kGone };
    const struct {
        const char* fName;
        eBreak fBreak;
        const char* fLine;      // of the read by blocks; none: only its return line
        const char* fWholeLine; // of the whole read; none: it is not tried
    } cases[] = {
        {"the driver reports 1000 bytes less", kDriverShort, "short block at 16384: 7192 of 8192 bytes", nullptr},
        {"4096 bytes short on the wire", kWireShort, "short block at 16384: 4096 of 8192 bytes",
         "ReadMorvaneCFShot2 short block at 16384: 4096 of 8192 bytes"},
        {"a check condition on the wire", kWireCheck, "short block at 16384: -1 of 8192 bytes",
         "ReadMorvaneCFShot2 short block at 16384: -1 of 8192 bytes"},
        {"the back goes away", kGone, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const sShot shot = MakeShot();
        for (const bool whole : {false, true}) {
            if (whole && !c.fWholeLine)
                continue;
            sShotScene scene;
            scene.Put(shot);
            scene.fDriver->fBlock = 8192;
            ASSERT_TRUE(scene.ReadHeader());
            // The third block of the picture: the second asked for asynchronously by blocks.
            sSimFault fault;
            fault.fOpcode = 0x28;
            fault.fSelector = 9;
            fault.fSkip = 2;
            fault.fKind = c.fBreak == kWireShort ? eSimFaultKind::kShortTransfer : eSimFaultKind::kCheckCondition;
            fault.fValue = 4096;
            fault.fSenseKey = 3;
            fault.fAsc = 0x11;
            if (c.fBreak == kDriverShort)
                scene.fDriver->fShortAt = 2;
            else if (c.fBreak == kGone)
                scene.fSim.Back().Reads().SetDisconnect(kImageId, 8192 * 3 + 100);
            else
                scene.fSim.Back().Faults().Add(fault);
            TakeLogEntries();
            std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibration(shot);
            ASSERT_NE(calibration, nullptr);
            const int32_t result =
                whole ? scene.fCamera.ReadMorvaneCFShot2(calibration.get(), 0, false, nullptr)
                      : scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight,
                                                        uint32_t(shot.fData.size()), nullptr, nullptr, false, nullptr,
                                                        nullptr, nullptr, 0, nullptr);
            if (c.fBreak == kGone)
                EXPECT_NE(result, 0) << whole;
            else
                EXPECT_EQ(result, -1) << whole;
            const std::vector<std::string> log = TakeLogEntries();
            EXPECT_TRUE(LogHas(log, whole ? "CCamera::ReadMorvaneCFShot2 - ???" : "CCamera::ReadMorvaneCFShot() return"))
                << whole << testing::PrintToString(log);
            if (const char* line = whole ? c.fWholeLine : c.fLine)
                EXPECT_TRUE(LogHas(log, line)) << whole << testing::PrintToString(log);
        }
    }
}

// A header block the transfer moves short is not taken: the rest of the buffer would hold another
// header's bytes. Older firmware reads the header in one block; newer firmware reads it in blocks
// and reads it once more when a block fails.
TEST(CameraCFShotRead, AHeaderThatComesShortIsNotApplied)
{
    const struct {
        uint32_t fFirmware;
        int32_t fShortReads;
        bool fApplied;
    } cases[] = {{140, 1, false}, {200, 1, true}, {200, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fFirmware << ", " << c.fShortReads << " short");
        sShotScene scene;
        scene.fDriver->Attach(1, c.fFirmware);
        scene.fSim.Back().SetFirmwareRevision(c.fFirmware);
        scene.Put(MakeShot());
        sSimFault fault;
        fault.fOpcode = 0x28;
        fault.fSelector = 6;
        fault.fKind = eSimFaultKind::kShortTransfer;
        fault.fValue = 1000;
        fault.fCount = c.fShortReads;
        scene.fSim.Back().Faults().Add(fault);
        EXPECT_EQ(scene.ReadHeader(), c.fApplied);
        // Read whole, the same header is applied.
        EXPECT_TRUE(scene.ReadHeader());
        TakeLogEntries();
    }
}

// A header whose lens record is marked present hands the lens to the controller, and the back
// calibration takes the record's diffusion for the conversion.
TEST(CameraCFShotRead, ALensRecordOfTheHeaderReachesTheCalibrationsDiffusion)
{
    sShotScene scene;
    const sShot lensShot = MakeShot(11, 8, false, eGeneratorLens::kIdentified);
    scene.Put(lensShot, 8);
    ASSERT_TRUE(scene.ReadHeader());
    EXPECT_EQ(scene.fCamera.fLensDiffusionKind, 2);
    uint8_t imprints[34] = {};
    ASSERT_TRUE(scene.fDocument->GetImprints(imprints));
    EXPECT_EQ(0, memcmp(scene.fCamera.fLensDiffusion, imprints, sizeof imprints));
    std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibration(lensShot);
    ASSERT_NE(calibration, nullptr);
    int16_t expected[9] = {};
    calibration->SetDiffusionFromLens(imprints, sizeof imprints, expected);
    EXPECT_NE(expected[0], 0);
    scene.fCamera.ReadMorvaneCFShot2(calibration.get(), 0, false, nullptr);
    EXPECT_EQ(0, memcmp(calibration->GetRawCorrection().fLensDiffusion, expected, sizeof expected));
}

// ---------------------------------------------------------------------------------------------
// The pipeline: the fetcher's oldest capture, read through the fetcher and then let go.

TEST(CameraCFShotRead, ThePipelinesOldestCaptureIsReadThroughTheFetcher)
{
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        sShotScene scene;
        const sShot shot = MakeShot(5, 10, false, eGeneratorLens::kNone, 240, 160, compressed ? 3 : 1);
        scene.Put(shot);
        scene.fCamera.fCameraState = 1;
        auto* fetcher = new CPipeFetcher(scene.fDriver);
        scene.fCamera.fCaptureFetcher.reset(fetcher);
        ASSERT_TRUE(scene.fCamera.ReadsFromFetcher());
        fetcher->Deliver(shot);
        ASSERT_TRUE(scene.ReadHeader());
        EXPECT_EQ(scene.fRawWidth, shot.fCapture.fRawWidth);
        EXPECT_EQ(uint32_t(scene.fImageId), kImageId);
        EXPECT_EQ(scene.fDocument->GetCaptureSource(), 2);
        EXPECT_EQ(0, memcmp(scene.fHeaderCopy, shot.fHeader.data(), 4096));

        std::vector<uint16_t> expected = shot.fCapture.fTopDark;
        expected.insert(expected.end(), shot.fCapture.fSamples.begin(), shot.fCapture.fSamples.end());
        scene.fDriver->fBlock = 8192;
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight,
                                                  uint32_t(expected.size() * 2), nullptr, nullptr, false, nullptr,
                                                  nullptr, nullptr, 0, nullptr),
                  0);
        EXPECT_TRUE(scene.Plane(expected.size()) == expected);
        EXPECT_FALSE(fetcher->Holds(int32_t(kImageId)));
        EXPECT_TRUE(scene.fDriver->fRequests.empty());

        // The same capture again, converted: the fetcher lends its buffer.
        fetcher->Deliver(shot);
        ASSERT_TRUE(scene.ReadHeader());
        std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibration(shot);
        ASSERT_NE(calibration, nullptr);
        TakeLogEntries();
        ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot2(calibration.get(), 0, false, nullptr), 0)
            << testing::PrintToString(TakeLogEntries());
        std::unique_ptr<CRawTiffHeader> converted = ConvertedInMemory(shot.fCapture.fBytes);
        ASSERT_NE(converted, nullptr);
        EXPECT_TRUE(MosaicOf(*scene.fDocument->GetRawHeader()) == MosaicOf(*converted));
        EXPECT_FALSE(fetcher->Holds(int32_t(kImageId)));
    }
}

// A back that sends in the other byte order, read for a merge from the host or the pipeline,
// plainly or compressed: the raw plane holds its dark rows and samples in this machine's order,
// where the merge takes them.
TEST(CameraCFShotRead, AShotInTheOtherByteOrderReadForAMergeStandsInThisMachinesOrder)
{
    for (const bool pipeline : {false, true})
        for (const bool compressed : {false, true}) {
            SCOPED_TRACE(testing::Message() << (pipeline ? "pipeline" : "host") << (compressed ? " compressed" : ""));
            sShotScene scene;
            const sShot shot = MakeShot(5, 10, true, eGeneratorLens::kNone, 240, 160, compressed ? 3 : 1);
            ASSERT_EQ(shot.fCapture.fBytes.at(0), 'M');
            scene.Put(shot);
            if (pipeline) {
                scene.fCamera.fCameraState = 1;
                auto* fetcher = new CPipeFetcher(scene.fDriver);
                scene.fCamera.fCaptureFetcher.reset(fetcher);
                ASSERT_TRUE(scene.fCamera.ReadsFromFetcher());
                fetcher->Deliver(shot);
            }
            ASSERT_TRUE(scene.ReadHeader());
            std::vector<uint16_t> expected = shot.fCapture.fTopDark;
            ASSERT_FALSE(expected.empty());
            expected.insert(expected.end(), shot.fCapture.fSamples.begin(), shot.fCapture.fSamples.end());
            scene.fDriver->fBlock = 16384;
            CMultiShot merge(1, false, false, 0, nullptr);
            const uint32_t length = pipeline ? uint32_t(expected.size() * 2) : uint32_t(shot.fData.size());
            ASSERT_EQ(scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight, length, nullptr, &merge,
                                                      false, nullptr, nullptr, nullptr, 0, nullptr),
                      0);
            EXPECT_TRUE(scene.Plane(expected.size()) == expected);
        }
}

// ---------------------------------------------------------------------------------------------
// The capture record of a raw document, against what exiftool reads from the same file.

namespace {

// exiftool's values by "group:0xID", tag ids in hexadecimal (-H), numbers as numbers.
std::map<std::string, std::string> ExiftoolById(const std::string& path)
{
    std::map<std::string, std::string> tags;
    const sCommandResult result = RunCommand("exiftool -a -u -G1 -H -s -n '" + path + "'");
    std::istringstream lines(result.fOutput);
    for (std::string line; std::getline(lines, line);) {
        // "[IFD0]          0x0100 ImageWidth                      : 240"
        const size_t close = line.find(']');
        const size_t colon = line.find(" : ");
        if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 1, colon - close - 1));
        std::string id;
        fields >> id;
        tags[line.substr(1, close - 1) + ":" + id] = line.substr(colon + 3);
    }
    return tags;
}

std::vector<double> Numbers(const std::string& text)
{
    std::vector<double> values;
    std::istringstream in(text);
    for (double v; in >> v;)
        values.push_back(v);
    return values;
}

}   // namespace

TEST(CameraCFShotRead, TheCaptureRecordHoldsWhatTheFileSays)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    CInstalledDebugManager<> debug;
    sShot shot = MakeShot(13, 10, false, eGeneratorLens::kIdentified);
    shot.fParameters.fPreviewSubIfd = true;
    ASSERT_EQ(MakeCapture(shot.fParameters, shot.fCapture), 0);
    const std::string path = debug.fFolder.Path() + "/record.kvw";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(shot.fCapture.fBytes.data()), std::streamsize(shot.fCapture.fBytes.size()));
    const std::map<std::string, std::string> tags = ExiftoolById(path);
    auto number = [&](const char* key, size_t index = 0) {
        const auto found = tags.find(key);
        const std::vector<double> values = found == tags.end() ? std::vector<double>() : Numbers(found->second);
        return index < values.size() ? values[index] : -1.0;
    };
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    CCaptureSettings record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    document.FillCaptureRecord(record);

    EXPECT_EQ(record.fRawWidth, number("SubIFD:0x0100"));
    EXPECT_EQ(record.fRawHeight, number("SubIFD:0x0101"));
    EXPECT_EQ(record.fPreviewWidth, number("SubIFD1:0x0100"));
    EXPECT_EQ(record.fPreviewHeight, number("SubIFD1:0x0101"));
    EXPECT_EQ(number("IFD0:0x0112"), 1);
    EXPECT_EQ(record.fOrientation, 0);
    const std::string unique = tags.at("ExifIFD:0xa420");
    ASSERT_EQ(unique.size(), 32u);
    EXPECT_EQ(record.fImageIdLow, uint32_t(std::stoul(unique.substr(24, 8), nullptr, 16)));
    EXPECT_EQ(record.fImageIdHigh, uint32_t(std::stoul(unique.substr(16, 8), nullptr, 16)));
    EXPECT_DOUBLE_EQ(record.fWhiteLevelGain, 65536.0 / (number("SubIFD:0xc61d") + 1));
    EXPECT_EQ(record.fISO, number("ExifIFD:0x8827"));
    EXPECT_EQ(record.fCCDType, number("MakerUnknown:0x0011"));
    EXPECT_EQ(record.fBackModel, number("MakerUnknown:0x0012"));
    EXPECT_EQ(double(record.fRawCorrectionFlags), number("MakerUnknown:0x0013"));
    EXPECT_EQ(record.fIRFilter, number("MakerUnknown:0x0016"));
    const uint32_t fNumber = uint32_t(record.fFNumberPacked);
    ASSERT_NE(fNumber & 0xFFFF, 0u);
    EXPECT_DOUBLE_EQ(double(fNumber >> 16) / (fNumber & 0xFFFF), number("ExifIFD:0x829d"));
    ASSERT_NE(record.fExposureDenominator, 0);
    EXPECT_DOUBLE_EQ(double(record.fExposureNumerator) / record.fExposureDenominator, number("ExifIFD:0x829a"));
    const uint32_t focal = uint32_t(record.fFocalLength);
    ASSERT_NE(focal & 0xFFFF, 0u);
    EXPECT_DOUBLE_EQ(double(focal >> 16) / (focal & 0xFFFF), number("ExifIFD:0x920a"));
    // Both imprints are there.
    EXPECT_TRUE(tags.count("MakerUnknown:0x0017") && tags.count("MakerUnknown:0x0018"));
    EXPECT_EQ(record.fImprintValid, 1);
    // exiftool places the maker note's out-of-line values of these files wrongly (it reads the
    // timing values as zeros): they are held against the raw header's own reading.
    int32_t timing[7] = {};
    ASSERT_TRUE(CRawImageFileData::GetExposureTimingVariables(document.GetRawHeader(), timing));
    EXPECT_GT(timing[0], 0);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(record.fExposureTiming[i], timing[i]) << i;
    EXPECT_EQ(record.fExposureTiming7, timing[6]);
    EXPECT_EQ(record.fTopBlackSizeMax,
              std::max(number("MakerUnknown:0x001b", 0), number("MakerUnknown:0x001b", 1)));
    EXPECT_EQ(record.fTopBlackSizeMin,
              std::min(number("MakerUnknown:0x001b", 0), number("MakerUnknown:0x001b", 1)));
    // The 8-bit preview's kind, 16, and its tone table as extra dark data without a size: 256 by 3.
    EXPECT_TRUE(tags.count("MakerUnknown:0x001c") && tags.count("MakerUnknown:0x001e"));
    EXPECT_FALSE(tags.count("MakerUnknown:0x001d"));
    EXPECT_EQ(record.fExtraDarkWidth, 256);
    EXPECT_EQ(record.fExtraDarkHeight, 3);
    EXPECT_EQ(record.fPreviewType, 16);
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(std::equal(identity, identity + 9, record.fColorMatrix));
    // Without them: no extra dark data, no preview kind: 0 by 0, and kind 3.
    {
        CRawTiffHeader* raw = document.GetRawHeader();
        ASSERT_NE(raw, nullptr);
        raw->RemoveTag(kMakerNoteIfd, kExtraPreviewDarkDataMaker);
        raw->RemoveTag(kMakerNoteIfd, kPreviewTypeMaker);
        document.FillCaptureRecord(record);
        EXPECT_EQ(record.fExtraDarkWidth, 0);
        EXPECT_EQ(record.fExtraDarkHeight, 0);
        EXPECT_EQ(record.fPreviewType, 3);
    }

    // The fallbacks: no timing tag gives the temperature value 6400; extra dark data without
    // their size are 256 wide and 3 high; with the size, width is its second value.
    CRawTiffHeader* header = document.GetRawHeader();
    ASSERT_NE(header, nullptr);
    header->RemoveTag(kMakerNoteIfd, kExposureTimingVariablesMaker);
    header->SetTag(kMakerNoteIfd, kExtraPreviewDarkDataMaker, kTypeUndefined, 1536, 4096, nullptr, false);
    std::memset(static_cast<void*>(&record), 0x55, sizeof record);
    document.FillCaptureRecord(record);
    EXPECT_EQ(record.fExposureTiming7, 6400);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(record.fExposureTiming[i], 0) << i;
    EXPECT_EQ(record.fExtraDarkWidth, 256);
    EXPECT_EQ(record.fExtraDarkHeight, 3);
    const int16_t size[2] = {5, 300};
    ASSERT_TRUE(header->SetMultiShortTag(kMakerNoteIfd, kExtraPreviewDarkSizeMaker, size, 2, kTypeShort));
    document.FillCaptureRecord(record);
    EXPECT_EQ(record.fExtraDarkWidth, 300);
    EXPECT_EQ(record.fExtraDarkHeight, 5);
}

// A cancel through the progress gives -2, the block in flight landing first.
TEST(CameraCFShotRead, ACancelStopsBothReads)
{
    sShotScene scene;
    const sShot shot = MakeShot();
    scene.Put(shot);
    scene.fDriver->fBlock = 8192;
    ASSERT_TRUE(scene.ReadHeader());
    CCancelProgress progress;
    progress.fCancel = true;
    EXPECT_EQ(scene.fCamera.ReadMorvaneCFShot(0, scene.fRawWidth, scene.fRawHeight, uint32_t(shot.fData.size()),
                                              nullptr, nullptr, false, nullptr, nullptr, nullptr, 0, &progress),
              -2);
    EXPECT_EQ(scene.fDriver->fRequests.size(), 2u);
    EXPECT_FALSE(scene.fDriver->PollAsyncCommand());

    scene.PutData(shot.fData);
    std::unique_ptr<CMorvaneCFCalibration> calibration = BackCalibration(shot);
    ASSERT_NE(calibration, nullptr);
    EXPECT_EQ(scene.fCamera.ReadMorvaneCFShot2(calibration.get(), 0, false, &progress), -2);
    EXPECT_FALSE(scene.fDriver->PollAsyncCommand());
}
