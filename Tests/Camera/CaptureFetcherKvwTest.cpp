// The KVW capture fetcher: each capture a device hands over becomes a KVW file laid out as the
// back stores it on its card, checked byte by byte against the generator's file of the same
// capture, by tiffdump and exiftool, and through the card import.
#include "UCaptureFetcherKvw.h"

#include "../Device/DriverTestSupport.h"
#include "ConvertedCapture.h"
#include "CountingTaskManager.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "TestMessageFactory.h"
#include "UCameraHW.h"
#include "UCaptureData.h"
#include "UCaptureHeader.h"
#include "UCaptureGenerator.h"
#include "UClock.h"
#include "UDateTime.h"
#include "UGPSHelper.h"
#include "SimFixture.h"
#include "USimReads.h"
#include "USimRemoteCaptures.h"
#include "USimSlots.h"
#include "UStream.h"
#include "UTaskManagerMac.h"
#include "UTokenNameHandler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

uint16_t Get16(const std::vector<uint8_t>& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

uint32_t Get32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// The position of an entry's 12 bytes in the little-endian directory at `dir`; 0 when absent.
size_t EntryAt(const std::vector<uint8_t>& b, size_t dir, uint16_t tag)
{
    const uint32_t count = Get16(b, dir);
    for (uint32_t i = 0; i < count; ++i)
        if (Get16(b, dir + 2 + 12 * i) == tag)
            return dir + 2 + 12 * i;
    return 0;
}

// Where a capture's maker note begins (its directory), walked by hand from IFD0 through EXIF.
size_t MakerNoteAt(const std::vector<uint8_t>& b)
{
    const size_t exif = Get32(b, EntryAt(b, Get32(b, 4), 34665) + 8);
    return Get32(b, EntryAt(b, exif, 37500) + 8);
}

// The calibration position P and length L (maker-note tag 25) and the raw-data position D (26).
struct sLayout {
    uint32_t fCalibrationAt = 0, fCalibrationLength = 0, fDataAt = 0;
};

// Without top dark rows (no tag 26) the raw data begins at the raw strip.
sLayout LayoutOf(const sCaptureResult& capture)
{
    const std::vector<uint8_t>& b = capture.fBytes;
    const size_t note = MakerNoteAt(b);
    sLayout layout;
    if (const size_t e = EntryAt(b, note, 25)) {
        layout.fCalibrationLength = Get32(b, e + 4);
        layout.fCalibrationAt = Get32(b, e + 8);
    }
    const size_t e = EntryAt(b, note, 26);
    layout.fDataAt = e ? Get32(b, e + 8) : capture.fRawOffset;
    return layout;
}

// A device that holds captures of the generator: the head of each file up to its preview strip
// as the header block, the calibration block, and the file from the raw-data position on as the
// data, in blocks of the size asked for.
class CKvwDevice : public CCameraHW {
public:
    struct sPicture {
        std::vector<uint8_t> fHeader;
        std::vector<uint8_t> fData;
        int32_t fId = 0;
    };

    int32_t MaxBlockSize() override { return fBlock; }
    int32_t GetTransferUnit() override { return 512; }
    const sStorageRecord* GetStorageRecord() override { return &fStorage; }
    sCaptureRecord* GetCaptureRecord() override { return &fRecord; }
    bool HasPendingRemoteCapture() override { return true; }
    void NextRemote(int32_t) override
    {
        ++fNextRemotes;
        fPosition = 0;
    }
    int32_t ReadImageHeaderBlock(void* buffer, bool* preview, int32_t) override
    {
        const std::vector<uint8_t>& h = fPicture.fHeader;
        std::memset(buffer, 0, fStorage.fHeaderSize);
        std::memcpy(buffer, h.data(), std::min<size_t>(h.size(), fStorage.fHeaderSize));
        if (preview)
            *preview = false;
        return 0;
    }
    int32_t ReadCalibrationHeader(void* buffer, int32_t* length, int32_t, CProgress*) override
    {
        ++fCalibrationReads;
        if (fCalibrationFails)
            return -2;
        const size_t n = std::min<size_t>(size_t(*length), fCalibration.size());
        std::memcpy(buffer, fCalibration.data(), n);
        *length = int32_t(n);
        return 0;
    }
    int32_t ReadData(void* buffer, int32_t* length, bool first, bool* last, bool, bool) override
    {
        if (first && fFailedFirstReads > 0) {
            --fFailedFirstReads;
            *length = 0;
            return -2;
        }
        if (first)
            fPosition = 0;
        if (fFailAt >= 0 && fPosition >= size_t(fFailAt))
            return -2;
        ++fReads;
        const size_t n = std::min(size_t(std::max(*length, 0)), fPicture.fData.size() - fPosition);
        std::memcpy(buffer, fPicture.fData.data() + fPosition, n);
        fPosition += n;
        *length = int32_t(n);
        *last = fPosition == fPicture.fData.size();
        return 0;
    }

    sPicture fPicture;
    std::vector<uint8_t> fCalibration;
    sStorageRecord fStorage;
    sCaptureRecord fRecord;     // its data length is the size the device gives for the picture
    int32_t fBlock = 65536;
    int32_t fFailedFirstReads = 0;
    int64_t fFailAt = -1;
    bool fCalibrationFails = false;
    size_t fPosition = 0;
    int32_t fReads = 0;
    int32_t fCalibrationReads = 0;
    int32_t fNextRemotes = 0;
};

sCaptureParameters SmallCapture(uint32_t id)
{
    sCaptureParameters p;
    // A sensor type whose raw size the header check leaves open, so that a small capture passes.
    p.fSensorType = 10;
    p.fWidth = 400;
    p.fHeight = 300;
    p.fSeed = id;
    p.fCaptureId = id;
    // The full calibration puts dark rows above the image, which the device sends first.
    p.fCalibration = "full";
    return p;
}

// The picture of a capture as the device holds it; `headerLength` 0 takes the head up to the end
// of the preview strip.
CKvwDevice::sPicture PictureOf(const sCaptureResult& capture, uint32_t id)
{
    CKvwDevice::sPicture picture;
    const size_t headEnd = size_t(capture.fPreviewOffset) + capture.fPreviewByteCount;
    picture.fHeader.assign(capture.fBytes.begin(), capture.fBytes.begin() + ptrdiff_t(headEnd));
    const uint32_t dataAt = LayoutOf(capture).fDataAt;
    picture.fData.assign(capture.fBytes.begin() + dataAt, capture.fBytes.end());
    picture.fId = int32_t(id);
    return picture;
}

// What the fetcher's file must hold: the generator's file with the header cut at the header's
// length, and zeros between the calibration's end and the raw data.
std::vector<uint8_t> ExpectedFile(const sCaptureResult& capture, uint32_t headerLength)
{
    std::vector<uint8_t> expected = capture.fBytes;
    const sLayout layout = LayoutOf(capture);
    const uint32_t headerEnd = layout.fCalibrationAt ? layout.fCalibrationAt : layout.fDataAt;
    std::fill(expected.begin() + std::min(headerLength, headerEnd), expected.begin() + headerEnd, 0);
    if (layout.fCalibrationAt)
        std::fill(expected.begin() + layout.fCalibrationAt + layout.fCalibrationLength,
                  expected.begin() + layout.fDataAt, 0);
    return expected;
}

class CKvwScene {
public:
    CKvwScene()
    {
        InstallClock(&fClock);
        char pattern[] = "/tmp/zr-kvw-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        fHandler.fPattern = {"Capture"};
        fFetcher.SetOutput(fHandler, CFileSpec(fFolder.c_str()), false);
        TakeLogEntries();
    }
    CKvwScene(const CKvwScene&) = delete;
    CKvwScene& operator=(const CKvwScene&) = delete;
    ~CKvwScene()
    {
        InstallClock(nullptr);
        std::error_code error;
        fs::remove_all(fFolder, error);
    }

    // Hands the capture to the device and its header to the fetcher; false when it was refused.
    bool Offer(const sCaptureResult& capture, uint32_t id, uint32_t headerLength = 0)
    {
        fDevice.fPicture = PictureOf(capture, id);
        fDevice.fCalibration = capture.fCalibrationBlock;
        fDevice.fStorage.fHeaderSize = headerLength ? headerLength : uint32_t(fDevice.fPicture.fHeader.size());
        std::vector<uint8_t> block(fDevice.fStorage.fHeaderSize, 0);
        std::copy_n(fDevice.fPicture.fHeader.begin(), std::min(block.size(), fDevice.fPicture.fHeader.size()),
                    block.begin());
        if (!fFetcher.AddHeader(block.data(), int32_t(block.size()), false)) {
            for (const std::string& line : TakeLogEntries())
                ADD_FAILURE() << line;
            return false;
        }
        return true;
    }
    // Reads the offered capture to its end; its id, -2 after a read error.
    int32_t Finish(uint32_t id)
    {
        for (int32_t step = 0; step < 100000; ++step) {
            if (fFetcher.ReadBlockFromHardware(int32_t(id)))
                return int32_t(id);
            if (fFetcher.GetReadErrorId() == int32_t(id))
                return -2;
        }
        return -3;
    }
    // Hands the capture to the device and fetches it; its id, or -1 when the header was refused,
    // -2 after a read error.
    int32_t Fetch(const sCaptureResult& capture, uint32_t id, uint32_t headerLength = 0)
    {
        return Offer(capture, id, headerLength) ? Finish(id) : -1;
    }
    // The capture's file, closed: the capture is marked fetched and goes.
    std::string Close(int32_t id)
    {
        CCaptureData* capture = fFetcher.CaptureDataForID(id);
        if (!capture || !capture->GetRawStream())
            return {};
        const std::string path = capture->GetRawStream()->GetFileSpec().GetPath();
        capture->SetFetched(true);
        fFetcher.DeleteCapture(id);
        return path;
    }
    std::set<std::string> Files() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(fFolder))
            names.insert(entry.path().filename().string());
        return names;
    }
    // The files under a name (not hidden) and the hidden temporary ones.
    std::set<std::string> Named() const
    {
        std::set<std::string> names;
        for (const std::string& name : Files())
            if (name[0] != '.')
                names.insert(name);
        return names;
    }
    size_t Temporaries() const { return Files().size() - Named().size(); }

    CVirtualClock fClock;
    CInstalledDebugManager<> fDebug;
    std::string fFolder;
    CKvwDevice fDevice;
    CGPSStack fGps;
    CCaptureNameHandler fHandler;
    CCaptureFetcherKvw fFetcher{&fDevice, nullptr, false, nullptr, &fGps};
};

} // namespace

// The file holds the header cut at the calibration position (zeros after a shorter one), the
// calibration block, zeros up to the raw data and the raw data; the device's blocks of any size.
TEST(CaptureFetcherKvw, WritesTheCardLayout)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(0x1234), capture), 0);
    const sLayout layout = LayoutOf(capture);
    ASSERT_GT(layout.fCalibrationAt, 0u);
    ASSERT_GT(layout.fCalibrationLength, 0u);
    ASSERT_GE(layout.fDataAt, layout.fCalibrationAt + layout.fCalibrationLength);
    // The header as the device holds it ends with its preview, at the calibration position.
    ASSERT_EQ(capture.fPreviewOffset + capture.fPreviewByteCount, layout.fCalibrationAt);
    const struct {
        const char* fWhat;
        uint32_t fHeaderLength;
        int32_t fBlock;
    } cases[] = {
        {"header up to the calibration position", 0, 65536},
        {"header longer than the calibration position", layout.fCalibrationAt + 4096, 65536},
        {"header shorter than the calibration position", layout.fCalibrationAt - 64, 2048000},
        {"blocks of 512 bytes", 0, 512},
        {"blocks larger than a staging half", 0, 8 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CKvwScene scene;
        scene.fDevice.fBlock = c.fBlock;
        ASSERT_EQ(scene.Fetch(capture, 0x1234, c.fHeaderLength), 0x1234);
        EXPECT_EQ(scene.fDevice.fNextRemotes, 1);
        CCaptureData* data = scene.fFetcher.CaptureDataForID(0x1234);
        ASSERT_TRUE(data);
        EXPECT_EQ(data->GetWrittenLength(), capture.fBytes.size() - layout.fDataAt);
        const std::string path = scene.Close(0x1234);
        EXPECT_EQ(path, scene.fFolder + "/Capture.kvw");
        const std::vector<uint8_t> written = ReadFile(path);
        const std::vector<uint8_t> expected =
            ExpectedFile(capture, c.fHeaderLength ? c.fHeaderLength : uint32_t(-1));
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
    }
}

// A capture without a calibration block: no calibration is written and the failed read is
// logged; the header reaches up to the raw data.
TEST(CaptureFetcherKvw, WithoutCalibrationWritesNone)
{
    sCaptureParameters p = SmallCapture(77);
    p.fCalibration = "none";
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    ASSERT_EQ(LayoutOf(capture).fCalibrationAt, 0u);
    CKvwScene scene;
    ASSERT_EQ(scene.Fetch(capture, 77), 77);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "ReadCalibration( 0 ) failed"));
    EXPECT_EQ(scene.fDevice.fCalibrationReads, 0);
    EXPECT_TRUE(ReadFile(scene.Close(77)) == ExpectedFile(capture, uint32_t(PictureOf(capture, 77).fHeader.size())));
}

// The calibration is read once per length; a failed read leaves zeros and is tried again with
// the next capture.
TEST(CaptureFetcherKvw, ReadsTheCalibrationAgainOnlyAfterAFailure)
{
    CKvwScene scene;
    scene.fDevice.fCalibration.assign(5000, 0xAB);
    scene.fDevice.fCalibrationFails = true;
    EXPECT_EQ(scene.fFetcher.ReadCalibration(5000), CCaptureFetcherKvw::kCalibrationFailed);
    ASSERT_TRUE(scene.fFetcher.GetCalibration());
    EXPECT_EQ(scene.fFetcher.GetCalibration()[0], 0);
    scene.fDevice.fCalibrationFails = false;
    EXPECT_EQ(scene.fFetcher.ReadCalibration(5000), 0);
    EXPECT_EQ(scene.fFetcher.GetCalibration()[4999], 0xAB);
    EXPECT_EQ(scene.fFetcher.ReadCalibration(5000), 0);
    EXPECT_EQ(scene.fDevice.fCalibrationReads, 2);
    EXPECT_EQ(scene.fFetcher.ReadCalibration(0), CCaptureFetcherKvw::kCalibrationFailed);
    EXPECT_EQ(scene.fFetcher.ReadCalibration(CCaptureFetcherKvw::kMostCalibrationLength + 1),
              CCaptureFetcherKvw::kCalibrationFailed);
    EXPECT_EQ(scene.fDevice.fCalibrationReads, 2);
}

// Header positions a device hands over are bounded before they size any file work: such a
// header is refused and no file is made.
TEST(CaptureFetcherKvw, RefusesHeadersWhosePositionsDoNotMakeAFile)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(9), capture), 0);
    const size_t note = MakerNoteAt(capture.fBytes);
    const size_t calibration = EntryAt(capture.fBytes, note, 25), data = EntryAt(capture.fBytes, note, 26);
    const sLayout layout = LayoutOf(capture);
    const struct {
        const char* fWhat;
        size_t fField;
        uint32_t fValue;
    } cases[] = {
        {"calibration past 64 MiB", calibration + 8, (64u << 20) + 2},
        {"raw data past 64 MiB", data + 8, (64u << 20) + 2},
        {"calibration longer than the read buffer", calibration + 4, (256u << 20) + 1},
        {"raw data inside the calibration", data + 8, layout.fCalibrationAt + layout.fCalibrationLength - 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CKvwScene scene;
        // The picture's data is taken at the undamaged position.
        scene.fDevice.fPicture = PictureOf(capture, 9);
        std::vector<uint8_t> header = PictureOf(capture, 9).fHeader;
        Put32(header, c.fField, c.fValue);
        scene.fDevice.fStorage.fHeaderSize = uint32_t(header.size());
        CCaptureHeader parsed(header.data(), uint32_t(header.size()));
        ASSERT_TRUE(parsed.ReadTiffHeader(false));
        EXPECT_EQ(scene.fFetcher.CreateNewCaptureData(9, header.data(), int32_t(header.size()), &parsed), nullptr);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "do not make a file"));
        EXPECT_FALSE(scene.fFetcher.AddHeader(header.data(), int32_t(header.size()), false));
        EXPECT_TRUE(scene.Files().empty());
        EXPECT_EQ(scene.fDevice.fCalibrationReads, 0);
    }
}

// A first read that keeps failing fails the capture after a bounded number of tries, 100 ms
// apart; a read error later in the capture fails it at once. Either way the unfinished file never
// had the capture's name and goes with the capture. The device keeps a picture it gave no data of
// for a later run; one whose read failed partway leaves its table.
TEST(CaptureFetcherKvw, FailedReadsFailTheCapture)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(21), capture), 0);
    const struct {
        const char* fWhat;
        int32_t fFailedFirstReads;
        int64_t fFailAt;
        int64_t fLeastMilliseconds;
        int32_t fNextRemotes;
    } cases[] = {
        {"first reads fail for ever", 1 << 30, -1,
         int64_t(CCaptureFetcherKvw::kMostFailedFirstReads - 1) * CCaptureFetcherKvw::kRetryMilliseconds, 0},
        {"a read fails in the middle", 0, int64_t(capture.fBytes.size() - LayoutOf(capture).fDataAt) / 2, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CKvwScene scene;
        scene.fDevice.fFailedFirstReads = c.fFailedFirstReads;
        scene.fDevice.fFailAt = c.fFailAt;
        const int64_t start = scene.fClock.Peek();
        EXPECT_EQ(scene.Fetch(capture, 21), -2);
        EXPECT_GE(scene.fClock.Peek() - start, c.fLeastMilliseconds);
        EXPECT_TRUE(scene.Named().empty());
        EXPECT_EQ(scene.Temporaries(), 1u);
        scene.fFetcher.DeleteCapture(21);
        EXPECT_TRUE(scene.Files().empty());
        EXPECT_EQ(scene.fDevice.fNextRemotes, c.fNextRemotes);
    }
    // A few failed first reads are retried.
    CKvwScene scene;
    scene.fDevice.fFailedFirstReads = 3;
    EXPECT_EQ(scene.Fetch(capture, 21), 21);
}

// A capture the device ends before the size it gave for it is a failed download: a line in the
// log, the read error, the picture off the device's table, and no file under the capture's name
// (its temporary file goes with the capture).
TEST(CaptureFetcherKvw, ACaptureTheDeviceEndsShortIsAFailedDownload)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(23), capture), 0);
    CKvwScene scene;
    ASSERT_TRUE(scene.Offer(capture, 23));
    std::vector<uint8_t>& data = scene.fDevice.fPicture.fData;
    scene.fDevice.fRecord.fDataLength = uint32_t(data.size());
    data.resize(data.size() / 2);
    EXPECT_EQ(scene.Finish(23), -2);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureFetcherKvw::ReadBlockFromHardware( ID: 23 ) ended short"));
    EXPECT_EQ(scene.fDevice.fNextRemotes, 1);
    EXPECT_TRUE(scene.Named().empty());
    scene.fFetcher.DeleteCapture(23);
    EXPECT_TRUE(scene.Files().empty());
}

// A fetch killed half way leaves its file under no capture's name, only as a temporary file,
// which the next start removes; that start fetches the capture whole under its name.
TEST(CaptureFetcherKvw, AKilledFetchLeavesNoFileUnderTheCapturesName)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(0x77), capture), 0);
    const uint32_t half = uint32_t(capture.fBytes.size() - LayoutOf(capture).fDataAt) / 2;
    CKvwScene scene;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child fetches half the capture on its own copy of the fetcher and waits for its end
        // (the last block read may still be on its way to the file).
        close(ready[0]);
        if (scene.Offer(capture, 0x77)) {
            while (scene.fDevice.fPosition < half)
                if (scene.fFetcher.ReadBlockFromHardware(0x77) || scene.fFetcher.GetReadErrorId() == 0x77)
                    _exit(1);
            const char byte = 1;
            if (write(ready[1], &byte, 1) == 1)
                for (;;)
                    pause();
        }
        _exit(1);
    }
    close(ready[1]);
    char byte = 0;
    const bool halfWay = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(halfWay);
    EXPECT_TRUE(scene.Named().empty());
    EXPECT_EQ(scene.Temporaries(), 1u);

    scene.fFetcher.SetOutput(scene.fHandler, CFileSpec(scene.fFolder.c_str()), false);
    EXPECT_TRUE(scene.Files().empty());
    ASSERT_EQ(scene.Fetch(capture, 0x77), 0x77);
    EXPECT_EQ(scene.Files(), (std::set<std::string>{"Capture.kvw"}));
    EXPECT_TRUE(ReadFile(scene.Close(0x77)) == ExpectedFile(capture, uint32_t(-1)));
}

// A name another writer takes between the choice of the name and the end of the fetch stays
// that writer's: the capture takes the handler's next name.
TEST(CaptureFetcherKvw, ANameTakenMeanwhileGivesTheNextName)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(0x31), capture), 0);
    CKvwScene scene;
    ASSERT_TRUE(scene.Offer(capture, 0x31));
    ASSERT_FALSE(scene.fFetcher.ReadBlockFromHardware(0x31));
    const std::string taken = scene.fFolder + "/Capture.kvw";
    WriteFile(taken, {7, 7, 7});
    ASSERT_EQ(scene.Finish(0x31), 0x31);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Capture.kvw was taken meanwhile"));
    const std::string path = scene.Close(0x31);
    const std::string prefix = scene.fFolder + "/Capture ";
    EXPECT_EQ(path.substr(0, prefix.size()), prefix);
    EXPECT_EQ(path.substr(path.size() - 4), ".kvw");
    EXPECT_TRUE(ReadFile(path) == ExpectedFile(capture, uint32_t(-1)));
    EXPECT_TRUE(ReadFile(taken) == (std::vector<uint8_t>{7, 7, 7}));
    EXPECT_EQ(scene.Named().size(), 2u);
    EXPECT_EQ(scene.Temporaries(), 0u);
    EXPECT_EQ(scene.fDevice.fNextRemotes, 1);
}

// Without a job name the handler's name is empty: the first capture is ".kvw", the next one,
// its name repeating, " " and the date-time before the extension. Neither takes the other's
// file: each holds its own capture.
TEST(CaptureFetcherKvw, CapturesWithoutANameKeepTheirOwnFiles)
{
    CKvwScene scene;
    scene.fHandler.fPattern.clear();
    scene.fFetcher.SetOutput(scene.fHandler, CFileSpec(scene.fFolder.c_str()), false);
    std::vector<std::string> paths;
    std::vector<std::vector<uint8_t>> wanted;
    for (const uint32_t id : {0x41u, 0x42u}) {
        // One back's captures: the calibration the fetcher read for the first serves the second.
        sCaptureParameters parameters = SmallCapture(0x41);
        parameters.fCaptureId = id;
        parameters.fWidth = 96;
        parameters.fHeight = 64;
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(parameters, capture), 0);
        ASSERT_EQ(scene.Fetch(capture, id), int32_t(id));
        paths.push_back(scene.Close(int32_t(id)));
        wanted.push_back(ExpectedFile(capture, uint32_t(-1)));
    }
    EXPECT_EQ(paths[0], scene.fFolder + "/.kvw");
    const std::string dated = scene.fFolder + "/ ";
    EXPECT_EQ(paths[1].substr(0, dated.size()), dated);
    EXPECT_EQ(paths[1].substr(paths[1].size() - 4), ".kvw");
    ASSERT_NE(wanted[0], wanted[1]);
    for (size_t k = 0; k < 2; ++k)
        EXPECT_TRUE(ReadFile(paths[k]) == wanted[k]) << paths[k];
    EXPECT_EQ(scene.Files().size(), 2u);
}

// A file that cannot be made fails the capture at its first read, before any data is read: the
// picture stays on the back (it leaves the device's table, so that the runs go on with the next
// one rather than try this one again into a folder that refuses it), its id is not given up, and
// the user is told.
TEST(CaptureFetcherKvw, AFileThatCannotBeMadeFailsTheCapture)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(61), capture), 0);
    CKvwScene scene;
    CCaptureNameHandler handler;
    handler.fPattern = {"Capture"};
    scene.fFetcher.SetOutput(handler, CFileSpec((scene.fFolder + "/missing/folder").c_str()), false);
    EXPECT_EQ(scene.Fetch(capture, 61), -2);
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_TRUE(LogHas(log, "CCaptureFetcherKvw::CreateNewCaptureData - could not create stream for id 61"));
    EXPECT_TRUE(LogHas(log, "CaptureDataForID( id: 61 ) RawStream is NULL"));
    EXPECT_EQ(scene.fDevice.fReads, 0);
    EXPECT_EQ(scene.fDevice.fNextRemotes, 1);
    EXPECT_FALSE(scene.fFetcher.IsGivenUpId(61));
    const std::vector<CCaptureFetcher::sLeftOnBack> told = scene.fFetcher.TakeLeftOnBack();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].fId, 61);
    EXPECT_EQ(told[0].fWhy, "its file could not be made");
}

// A block's write runs while the device reads the next one. One that fails (a disk that fills,
// here the file size limit) fails the capture: in the middle, at the next read; the last block's,
// before the file takes its name. Nothing stands under the capture's name, the picture stays on
// the back (the user is told why), and the temporary file goes with the capture.
TEST(CaptureFetcherKvw, AWriteThatFailsBehindTheNextReadFailsTheCapture)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(62), capture), 0);
    const sLayout layout = LayoutOf(capture);
    const uint64_t data = capture.fBytes.size() - layout.fDataAt;
    constexpr int32_t kBlock = 16384;
    const struct {
        const char* fWhat;
        uint64_t fLimit;   // bytes of the file that can be written
    } cases[] = {
        {"the second block's write fails", layout.fDataAt + kBlock + 100},
        {"the last block's write fails", layout.fDataAt + data - 10},
    };
    ASSERT_GT(data, uint64_t(3 * kBlock));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CKvwScene scene;
        scene.fDevice.fBlock = kBlock;
        ASSERT_TRUE(scene.Offer(capture, 62));
        rlimit saved{};
        getrlimit(RLIMIT_FSIZE, &saved);
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = c.fLimit;
        setrlimit(RLIMIT_FSIZE, &limited);
        const int32_t result = scene.Finish(62);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(result, -2);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CCaptureFetcherKvw::ReadBlockFromHardware( id: 62 ), writing"));
        EXPECT_TRUE(scene.Named().empty());
        EXPECT_FALSE(scene.fFetcher.IsGivenUpId(62));
        const std::vector<CCaptureFetcher::sLeftOnBack> told = scene.fFetcher.TakeLeftOnBack();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].fWhy, "its file could not be written");
        scene.fFetcher.DeleteCapture(62);
        EXPECT_TRUE(scene.Files().empty());
    }
}

// tiffdump and exiftool read the file's directory chain, its image id and maker note; the card
// import makes of it the same raw samples as of the generator's file of the same capture.
TEST(CaptureFetcherKvw, IndependentReadersAndTheCardImportReadTheFile)
{
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(SmallCapture(0xCAFE), capture), 0);
    CKvwScene scene;
    ASSERT_EQ(scene.Fetch(capture, 0xCAFE), 0xCAFE);
    const std::string path = scene.Close(0xCAFE);
    if (HasProgram("tiffdump")) {
        // IFD0 at 8 with its EXIF pointer.
        const sCommandResult dump = RunCommand("tiffdump '" + path + "'");
        EXPECT_EQ(dump.fStatus, 0) << dump.fOutput;
        EXPECT_NE(dump.fOutput.find("Directory 0: offset 8"), std::string::npos) << dump.fOutput;
        EXPECT_NE(dump.fOutput.find("34665"), std::string::npos) << dump.fOutput;
    }
    if (HasProgram("exiftool")) {
        const auto tags = ExiftoolTags(path);
        ASSERT_TRUE(tags.count("ExifIFD:ImageUniqueID"));
        const std::string unique = tags.at("ExifIFD:ImageUniqueID");
        EXPECT_EQ(unique.substr(unique.size() - 8), "0000CAFE");
        // exiftool reads the maker note as a directory of a maker it does not know.
        const sCommandResult unknown = RunCommand("exiftool -u -a -G1 -s '" + path + "'");
        EXPECT_NE(unknown.fOutput.find("[MakerUnknown]"), std::string::npos) << unknown.fOutput;
    }
    const std::string root = scene.fFolder + "/import";
    std::vector<std::vector<uint16_t>> samples;
    for (const bool ours : {true, false}) {
        const std::string card = root + (ours ? "/ours" : "/generated");
        fs::create_directories(card + "/card/DCIM/100QUELL");
        ASSERT_EQ(WriteFileAtomically(card + "/card/DCIM/100QUELL/K0000001.KVW",
                                      ours ? ReadFile(path) : capture.fBytes, 1778000000),
                  0);
        const sCommandResult run =
            RunCommand("env HOME='" + card + "/home' XDG_DATA_HOME='" + card + "/data' XDG_CONFIG_HOME='" + card +
                       "/config' TZ=UTC '" ZR_IMPORT_TOOL "' '" + card + "/card' '" + card + "/imported'");
        ASSERT_EQ(run.fStatus, 0) << run.fOutput;
        samples.push_back(RawSamplesOf(card + "/imported/2026-05.localized/Raw.localized/K0000001.vxf"));
        EXPECT_FALSE(samples.back().empty());
    }
    EXPECT_TRUE(samples[0] == samples[1]);
}

// The files are named by the handler; a name that repeats gets " " and the compact date-time,
// with "Alert#22" when asked, and the naming waits for the clock when that name is taken too.
TEST(CaptureFetcherKvw, NamesRepeatedCapturesByTheirDateTime)
{
    CTestMessageFactory messages;
    messages.AddText("Alert#22", "Named with the date");
    char pattern[] = "/tmp/zr-kvw-names-XXXXXX";
    const std::string folder = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(folder.empty());
    // The first five readings of the clock fall in one second, the later ones in the next.
    static int32_t sReads;
    sReads = 0;
    auto now = []() { return CDateTime(2026, 5, 14, 10, 30, uint8_t(++sReads <= 5 ? 0 : 1), 0); };
    CCaptureNameHandler handler;
    handler.fPattern = {"Capture"};
    std::string alert;
    const CFileSpec first = CCaptureFetcherKvw::NewCaptureFileSpec(handler, CFileSpec(folder.c_str()), "kvw", &alert, now);
    EXPECT_EQ(first.GetPath(), folder + "/Capture.kvw");
    EXPECT_EQ(alert, "");
    WriteFile(first.GetPath(), {1});
    const CFileSpec second = CCaptureFetcherKvw::NewCaptureFileSpec(handler, CFileSpec(folder.c_str()), ".kvw", &alert, now);
    EXPECT_EQ(second.GetPath(), folder + "/Capture 260514T103000.kvw");
    EXPECT_EQ(alert, "Named with the date");
    WriteFile(second.GetPath(), {1});
    const CFileSpec third = CCaptureFetcherKvw::NewCaptureFileSpec(handler, CFileSpec(folder.c_str()), ".kvw", nullptr, now);
    EXPECT_EQ(third.GetPath(), folder + "/Capture 260514T103001.kvw");
    fs::remove_all(folder);
}

// The naming state comes from the caller's handler; with keep sequence the number never goes back.
TEST(CaptureFetcherKvw, SetOutputKeepsTheSequenceFromGoingBack)
{
    const struct {
        int32_t fHeld, fGiven;
        bool fKeep;
        int32_t fExpected;
    } cases[] = {{10, 5, true, 10}, {10, 5, false, 5}, {10, 20, true, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fHeld << " " << c.fGiven << " " << c.fKeep);
        CKvwDevice device;
        CCaptureFetcherKvw fetcher(&device, nullptr, false, nullptr, nullptr);
        CCaptureNameHandler held;
        held.fSequenceNumber = c.fHeld;
        fetcher.SetOutput(held, CFileSpec("/a"), false);
        CCaptureNameHandler given;
        given.fSequenceNumber = c.fGiven;
        given.fPattern = {"Shot", "-"};
        given.fNameText = "base";
        fetcher.SetOutput(given, CFileSpec("/b"), c.fKeep);
        EXPECT_EQ(fetcher.GetSequenceNumber(), c.fExpected);
        EXPECT_EQ(fetcher.GetOutputFolder().GetPath(), "/b");
    }
}

// The header checks that decide between the device's header and the previous one.
TEST(CaptureFetcherKvw, HeaderValidity)
{
    // "II*\0", IFD at 8 with the entries given (tag, type, value).
    auto header = [](std::vector<std::array<uint32_t, 3>> entries, uint32_t length) {
        std::vector<uint8_t> b(length, 0);
        b[0] = b[1] = 0x49;
        b[2] = 0x2A;
        b[8] = uint8_t(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t at = 10 + 12 * i;
            b[at] = uint8_t(entries[i][0]);
            b[at + 1] = uint8_t(entries[i][0] >> 8);
            b[at + 2] = uint8_t(entries[i][1]);
            b[at + 4] = 1;
            Put32(b, at + 8, entries[i][2]);
        }
        return b;
    };
    const struct {
        const char* fWhat;
        std::vector<uint8_t> fBytes;
        bool fValid;
    } cases[] = {
        {"width as SHORT", header({{256, 3, 400}}, 64), true},
        {"width as LONG", header({{256, 4, 70000}}, 64), true},
        {"width 0", header({{256, 3, 0}}, 64), false},
        {"the last width counts", header({{256, 3, 400}, {256, 3, 0}}, 64), false},
        {"no width", header({{257, 3, 300}}, 64), false},
        {"no entries", header({}, 64), false},
        {"entries past the block", header({{256, 3, 400}}, 22), false},
        {"big-endian", [&] { auto b = header({{256, 3, 400}}, 64); b[0] = b[1] = 'M'; return b; }(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        EXPECT_EQ(CCaptureFetcherKvw::HeaderIsValid(c.fBytes.data(), uint32_t(c.fBytes.size())), c.fValid);
    }
}

// With background saving, no further capture is fetched while three streams wait to be closed
// or three captures are held; the streams close on the save thread.
TEST(CaptureFetcherKvw, BackgroundSavingHoldsTheFetchWhileThreeStreamsWait)
{
    CInstalledDebugManager<> debug;
    // A stream whose closing waits until the test lets it go.
    struct sGate {
        std::mutex fMutex;
        std::condition_variable fChanged;
        bool fOpen = false;
        int32_t fClosed = 0;
    };
    class CGatedStream : public CStreamDirectMemory {
    public:
        explicit CGatedStream(sGate& gate) : CStreamDirectMemory(nullptr, 0), fGate(gate) {}
        ~CGatedStream() override
        {
            std::unique_lock<std::mutex> lock(fGate.fMutex);
            fGate.fChanged.wait(lock, [this] { return fGate.fOpen; });
            ++fGate.fClosed;
            fGate.fChanged.notify_all();
        }
        sGate& fGate;
    };
    sGate gate;
    CCountingTaskManager tasks(2);
    {
        CKvwDevice device;
        CCaptureFetcherKvw fetcher(&device, &tasks, true, nullptr, nullptr);
        ASSERT_TRUE(fetcher.GetSaveTask());
        EXPECT_EQ(fetcher.GetSaveTask()->GetName(), "Save kvw Captures");
        EXPECT_TRUE(fetcher.CanFetchMore());
        for (int32_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(fetcher.CanFetchMore());
            fetcher.GetSaveTask()->AddStream(new CGatedStream(gate));
        }
        EXPECT_EQ(fetcher.GetSaveTask()->QueueLength(), 3);
        EXPECT_FALSE(fetcher.CanFetchMore());
        {
            std::lock_guard<std::mutex> lock(gate.fMutex);
            gate.fOpen = true;
        }
        gate.fChanged.notify_all();
        std::unique_lock<std::mutex> lock(gate.fMutex);
        gate.fChanged.wait(lock, [&] { return gate.fClosed == 3; });
        lock.unlock();
        while (fetcher.GetSaveTask()->QueueLength() > 0)
            std::this_thread::yield();
        EXPECT_TRUE(fetcher.CanFetchMore());

        // Three captures held pause the fetch as well; one removed lets it go on.
        char pattern[] = "/tmp/zr-kvw-held-XXXXXX";
        const std::string folder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(folder.empty());
        CCaptureNameHandler handler;
        handler.fPattern = {"Held"};
        fetcher.SetOutput(handler, CFileSpec(folder.c_str()), false);
        for (uint32_t id : {51u, 52u, 53u}) {
            EXPECT_TRUE(fetcher.CanFetchMore());
            sCaptureResult capture;
            ASSERT_EQ(MakeCapture(SmallCapture(id), capture), 0);
            const std::vector<uint8_t> header = PictureOf(capture, id).fHeader;
            device.fStorage.fHeaderSize = uint32_t(header.size());
            device.fCalibration = capture.fCalibrationBlock;
            ASSERT_TRUE(fetcher.AddHeader(header.data(), int32_t(header.size()), false));
        }
        EXPECT_FALSE(fetcher.CanFetchMore());
        fetcher.DeleteCapture(51);
        EXPECT_TRUE(fetcher.CanFetchMore());
        fs::remove_all(folder);
    }
    EXPECT_EQ(gate.fClosed, 3);
}

// Remote captures of the simulated back through the first-generation driver, fetched on the
// fetcher's thread: each becomes its file, laid out as the generator's file of the capture.
TEST(CaptureFetcherKvwSim, RemoteCapturesBecomeKvwFiles)
{
    constexpr uint32_t kHeaderLength = 65536;
    class CFetchDriver : public CAttachableQuellmarinHW {
    public:
        using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
        void SetHeaderSize(uint32_t size) { fStorage.fHeaderSize = size; }
    };
    CInstalledDebugManager<> debug;
    sDefaultPreferences preferences;
    sSimBackConfig config;
    config.fFirmwareRevision = 170;
    config.fSystemStatusPage = false;
    CSimFixture sim(config);
    CHWInterfaceSCSITaskMac hw;
    CDriverCamera camera;
    CFetchDriver* driver = InstallDriver<CFetchDriver>(camera, hw);
    driver->Attach(1, 170);
    driver->SetHeaderSize(kHeaderLength);
    CSimSlots& slots = sim.Back().Slots();
    CSimReads& reads = sim.Back().Reads();
    slots.SetSlotCount(4);
    std::vector<sCaptureResult> captures;
    const std::vector<int32_t> ids = {41, 42, 43};
    for (int32_t id : ids) {
        sCaptureParameters p;
        p.fSensorType = 10;
        p.fWidth = 64;
        p.fHeight = 48;
        p.fCalibration = "rows";
        p.fEncoding = id == 42 ? 1 : 3;         // one uncompressed among the lossless ones
        p.fCaptureId = uint32_t(id);
        p.fSeed = uint32_t(id);
        p.fPreviewWidth = 16;
        p.fPreviewHeight = 12;
        captures.emplace_back();
        ASSERT_EQ(MakeCapture(p, captures.back()), 0);
        std::vector<uint8_t> header = CSimReads::HeaderOf(captures.back());
        header.resize(kHeaderLength, 0);
        const std::vector<uint8_t> data(captures.back().fBytes.begin() + LayoutOf(captures.back()).fDataAt,
                                        captures.back().fBytes.end());
        slots.SetNextImageId(uint32_t(id));
        slots.ScriptRemoteExposure(0, uint32_t(data.size()), 0, [&reads, header, data](uint32_t slot, uint32_t) {
            reads.SetPicture(slot, data);
            reads.SetHeader(slot, header);
        });
        slots.Snapshot();
    }
    // The back has one calibration block, which every file gets.
    const std::vector<uint8_t> calibration = captures.front().fCalibrationBlock;
    reads.SetCalibration(calibration);
    int32_t count = 0;
    ASSERT_TRUE(driver->PollForRemoteExposures(false, &count));
    ASSERT_EQ(count, 3);

    char pattern[] = "/tmp/zr-kvw-sim-XXXXXX";
    const std::string folder = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(folder.empty());
    CTaskManagerMac manager;
    {
        CCaptureFetcherKvw fetcher(driver, &manager, false, nullptr, nullptr);
        CCaptureNameHandler handler;
        handler.fPattern = {"Remote"};
        fetcher.SetOutput(handler, CFileSpec(folder.c_str()), false);
        ASSERT_TRUE(fetcher.StartFetch(nullptr));
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
        while (fetcher.IsFetchBusy() && std::chrono::system_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_FALSE(fetcher.IsFetchBusy());
        EXPECT_EQ(fetcher.CountCaptures(true), 3);
        for (size_t i = 0; i < ids.size(); ++i) {
            SCOPED_TRACE(ids[i]);
            CCaptureData* capture = fetcher.CaptureDataForID(ids[i]);
            ASSERT_TRUE(capture && capture->GetRawStream());
            const std::string path = capture->GetRawStream()->GetFileSpec().GetPath();
            capture->GetRawStream()->Flush();
            const std::vector<uint8_t> written = ReadFile(path);
            std::vector<uint8_t> expected = ExpectedFile(captures[i], kHeaderLength);
            const sLayout layout = LayoutOf(captures[i]);
            for (uint32_t k = 0; k < layout.fCalibrationLength; ++k)
                expected[layout.fCalibrationAt + k] = k < calibration.size() ? calibration[k] : 0;
            // The back sends whole units of 512 bytes: the last one ends in zeros.
            ASSERT_GE(written.size(), expected.size());
            EXPECT_LT(written.size(), expected.size() + 512);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), written.begin()));
            EXPECT_TRUE(std::all_of(written.begin() + ptrdiff_t(expected.size()), written.end(),
                                    [](uint8_t b) { return b == 0; }));
        }
    }
    fs::remove_all(folder);
}

namespace {

class CKvwFetchDriver : public CAttachableQuellmarinHW {
public:
    using CAttachableQuellmarinHW::CAttachableQuellmarinHW;
    void SetHeaderSize(uint32_t size) { fStorage.fHeaderSize = size; }
};

// The simulated first-generation back with pictures scripted on its slots, and a folder that
// receives the KVW fetcher's files.
class CKvwSimScene {
public:
    static constexpr uint32_t kHeaderLength = 65536;

    CKvwSimScene() : fSim(Config())
    {
        fDriver = InstallDriver<CKvwFetchDriver>(fCamera, fHw);
        fDriver->Attach(1, 170);
        fDriver->SetHeaderSize(kHeaderLength);
        fSim.Back().Slots().SetSlotCount(4);
        char pattern[] = "/tmp/zr-kvw-sim-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
    }
    CKvwSimScene(const CKvwSimScene&) = delete;
    CKvwSimScene& operator=(const CKvwSimScene&) = delete;
    ~CKvwSimScene()
    {
        std::error_code error;
        fs::remove_all(fFolder, error);
    }

    static sSimBackConfig Config()
    {
        sSimBackConfig config;
        config.fFirmwareRevision = 170;
        config.fSystemStatusPage = false;
        return config;
    }
    CSimBack& Back() { return fSim.Back(); }
    // The back announces the scripted pictures; how many.
    int32_t Poll()
    {
        Back().Slots().Snapshot();
        int32_t count = 0;
        return fDriver->PollForRemoteExposures(false, &count) ? count : -1;
    }
    // A fetcher on its thread has fetched every announced picture; false when it did not end.
    bool FetchAll(CCaptureFetcherKvw& fetcher)
    {
        CCaptureNameHandler handler;
        handler.fPattern = {"Remote"};
        fetcher.SetOutput(handler, CFileSpec(fFolder.c_str()), false);
        if (!fetcher.StartFetch(nullptr))
            return false;
        const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(60);
        while (fetcher.IsFetchBusy() && std::chrono::system_clock::now() < deadline)
            std::this_thread::yield();
        return !fetcher.IsFetchBusy();
    }
    static std::string PathOf(CCaptureFetcherKvw& fetcher, int32_t id)
    {
        CCaptureData* capture = fetcher.CaptureDataForID(id);
        return capture && capture->GetRawStream() ? capture->GetRawStream()->GetFileSpec().GetPath() : std::string();
    }

    CInstalledDebugManager<> fDebug;
    sDefaultPreferences fPreferences;
    CSimFixture fSim;
    CHWInterfaceSCSITaskMac fHw;
    CDriverCamera fCamera;
    CKvwFetchDriver* fDriver = nullptr;
    CTaskManagerMac fManager;
    std::string fFolder;
};

// The header region (up to the calibration position, or the raw data without one) and the raw-data
// position of a header block.
struct sHeaderLayout {
    uint32_t fHeaderEnd = 0, fDataAt = 0;
};

sHeaderLayout HeaderLayoutOf(const std::vector<uint8_t>& header)
{
    const size_t note = MakerNoteAt(header);
    sHeaderLayout layout;
    const size_t data = EntryAt(header, note, 26);
    layout.fDataAt = data ? Get32(header, data + 8) : 0;
    const size_t calibration = EntryAt(header, note, 25);
    layout.fHeaderEnd = calibration ? Get32(header, calibration + 8) : layout.fDataAt;
    return layout;
}

// The file holds the header block up to its end (cut at the header region, zeros after a shorter
// block) and the picture's data from the raw-data position on.
void ExpectHeaderAndData(const std::vector<uint8_t>& written, const std::vector<uint8_t>& header,
                         const sSimRemoteCapture& capture)
{
    const sHeaderLayout layout = HeaderLayoutOf(capture.fHeader);
    ASSERT_GT(layout.fDataAt, 0u);
    ASSERT_GE(written.size(), layout.fDataAt + capture.fData.size());
    std::vector<uint8_t> head(layout.fHeaderEnd, 0);
    std::copy_n(header.begin(), std::min<size_t>(header.size(), head.size()), head.begin());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), written.begin()));
    EXPECT_TRUE(std::equal(capture.fData.begin(), capture.fData.end(), written.begin() + layout.fDataAt));
}

} // namespace

// A device read that fails partway fails the capture's download, and its picture leaves the
// device's table (it stays in its slot on the back): the next run finds nothing to fetch and
// makes no file.
TEST(CaptureFetcherKvwSim, AFailedReadTakesThePictureOffTheDevicesTable)
{
    CKvwSimScene scene;
    sSimRemoteCaptureSpec spec;
    spec.fHeaderLength = CKvwSimScene::kHeaderLength;
    spec.fImageId = 91;
    spec.fCompressed = false;
    // Larger than the first block, so that the failing read comes in the middle of the data.
    spec.fWidth = 1100;
    spec.fHeight = 960;
    sSimRemoteCapture capture;
    ASSERT_TRUE(MakeSimRemoteCapture(spec, capture));
    ASSERT_GT(capture.fData.size(), size_t(scene.fDriver->MaxBlockSize()));
    ScriptSimRemoteCapture(scene.Back(), 0, capture);
    ASSERT_EQ(scene.Poll(), 1);
    sSimFault fault;
    fault.fKind = eSimFaultKind::kCheckCondition;
    fault.fSelector = 9;
    fault.fSkip = 1;
    fault.fSenseKey = 3;
    fault.fAsc = 0x11;
    scene.Back().Faults().Add(fault);
    CCaptureFetcherKvw fetcher(scene.fDriver, &scene.fManager, false, nullptr, nullptr);
    TakeLogEntries();
    ASSERT_TRUE(scene.FetchAll(fetcher));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CTaskCaptureFetcher::FetchCaptures() readerror ID: 91"));
    EXPECT_EQ(fetcher.CaptureDataForID(91), nullptr);
    EXPECT_EQ(scene.fDriver->GetImageTable().fCount, 0);
    ASSERT_TRUE(scene.FetchAll(fetcher));
    EXPECT_EQ(fetcher.CountCaptures(true), 0);
    EXPECT_TRUE(fs::is_empty(scene.fFolder));
}

// A fix waiting on the GPS stack lands in the GPS directory of the back's header; a header
// without one is written unchanged. Either way the fix is used up.
TEST(CaptureFetcherKvwSim, WritesAWaitingFixIntoTheGpsDirectory)
{
    tGPSHelperData fix;
    fix.fValid = true;
    fix.fLatitude.SetDecimal(48.25, 'a');
    fix.fLongitude.SetDecimal(-11.5, 'o');
    fix.fAltitude = 512;
    for (const bool hasGps : {true, false}) {
        SCOPED_TRACE(hasGps ? "with a GPS directory" : "without one");
        CKvwSimScene scene;
        sSimRemoteCaptureSpec spec;
        spec.fImageId = 0x31;
        spec.fGps = hasGps;
        spec.fHeaderLength = CKvwSimScene::kHeaderLength;
        sSimRemoteCapture capture;
        ASSERT_TRUE(MakeSimRemoteCapture(spec, capture));
        const size_t ifd0 = Get32(capture.fHeader, 4);
        ASSERT_EQ(EntryAt(capture.fHeader, ifd0, 34853) != 0, hasGps);
        ScriptSimRemoteCapture(scene.Back(), 0, capture);
        ASSERT_EQ(scene.Poll(), 1);
        CGPSStack gps;
        gps.Push(&fix);
        CCaptureFetcherKvw fetcher(scene.fDriver, &scene.fManager, false, nullptr, &gps);
        ASSERT_TRUE(scene.FetchAll(fetcher));
        tGPSHelperData left;
        EXPECT_FALSE(gps.Pop(left));
        const std::string path = CKvwSimScene::PathOf(fetcher, 0x31);
        ASSERT_FALSE(path.empty());
        const std::vector<uint8_t> written = ReadFile(path);
        if (!hasGps) {
            ExpectHeaderAndData(written, capture.fHeader, capture);
            continue;
        }
        // The header region changed, the data did not.
        const sHeaderLayout layout = HeaderLayoutOf(capture.fHeader);
        ASSERT_GE(written.size(), layout.fDataAt + capture.fData.size());
        const size_t head = std::min<size_t>(layout.fHeaderEnd, capture.fHeader.size());
        EXPECT_FALSE(std::equal(written.begin(), written.begin() + ptrdiff_t(head), capture.fHeader.begin()));
        EXPECT_TRUE(std::equal(capture.fData.begin(), capture.fData.end(), written.begin() + layout.fDataAt));
        if (!HasProgram("exiftool"))
            GTEST_SKIP() << "exiftool is not installed";
        const auto tags = ExiftoolTags(path);
        EXPECT_EQ(tags.count("GPS:GPSVersionID") ? tags.at("GPS:GPSVersionID") : "", "2 2 0 0");
        EXPECT_NEAR(std::stod(tags.count("GPS:GPSLatitude") ? tags.at("GPS:GPSLatitude") : "0"), 48.25, 1e-4);
        EXPECT_EQ(tags.count("GPS:GPSLatitudeRef") ? tags.at("GPS:GPSLatitudeRef") : "", "N");
        EXPECT_NEAR(std::stod(tags.count("GPS:GPSLongitude") ? tags.at("GPS:GPSLongitude") : "0"), 11.5, 1e-4);
        EXPECT_EQ(tags.count("GPS:GPSLongitudeRef") ? tags.at("GPS:GPSLongitudeRef") : "", "W");
        EXPECT_NEAR(std::stod(tags.count("GPS:GPSAltitude") ? tags.at("GPS:GPSAltitude") : "0"), 512, 1e-3);
    }
}

// A back that hands over an invalid header after a capture's data: the file gets the previous
// capture's header with this capture's id written in, and both lines are logged.
TEST(CaptureFetcherKvwSim, AnInvalidFinalHeaderTakesThePreviousOneWithTheNewId)
{
    CKvwSimScene scene;
    sSimRemoteCapture first, second;
    sSimRemoteCaptureSpec spec;
    spec.fHeaderLength = CKvwSimScene::kHeaderLength;
    spec.fImageId = 0x1001;
    ASSERT_TRUE(MakeSimRemoteCapture(spec, first));
    spec.fImageId = 0x2002;
    ASSERT_TRUE(MakeSimRemoteCapture(spec, second));
    // Each picture takes its slot, under its id, before the next is scripted.
    ScriptSimRemoteCapture(scene.Back(), 0, first);
    scene.Back().Slots().Snapshot();
    ScriptSimRemoteCaptureInvalidAfterData(scene.Back(), 0, second);
    ASSERT_EQ(scene.Poll(), 2);
    TakeLogEntries();
    CCaptureFetcherKvw fetcher(scene.fDriver, &scene.fManager, false, nullptr, nullptr);
    ASSERT_TRUE(scene.FetchAll(fetcher));
    const std::vector<std::string> log = TakeLogEntries();

    EXPECT_TRUE(LogHas(log, "CCaptureFetcherKvw::OnCaptureDone( id: 8194 ), Invalid header len: 65536"));
    EXPECT_TRUE(LogHas(log, "CCaptureFetcherKvw::UpdateFakeHeader( id: 8194 ), source header id: 00001001 new header "
                            "id: 00002002"));
    EXPECT_FALSE(LogHas(log, "CCaptureFetcherKvw::OnCaptureDone( id: 4097 ), Invalid header"));

    ExpectHeaderAndData(ReadFile(CKvwSimScene::PathOf(fetcher, 0x1001)), first.fHeader, first);
    // The second file: the first capture's header with the second's id as its image id.
    std::vector<uint8_t> expected = first.fHeader;
    const std::string from = "00001001", to = "00002002";
    size_t replaced = 0;
    for (auto at = std::search(expected.begin(), expected.end(), from.begin(), from.end()); at != expected.end();
         at = std::search(at + 8, expected.end(), from.begin(), from.end())) {
        std::copy(to.begin(), to.end(), at);
        ++replaced;
    }
    EXPECT_GE(replaced, 1u);
    const std::string path = CKvwSimScene::PathOf(fetcher, 0x2002);
    ExpectHeaderAndData(ReadFile(path), expected, second);
    if (HasProgram("exiftool")) {
        const auto tags = ExiftoolTags(path);
        ASSERT_TRUE(tags.count("ExifIFD:ImageUniqueID"));
        const std::string unique = tags.at("ExifIFD:ImageUniqueID");
        EXPECT_EQ(unique.substr(unique.size() - 8), "00002002");
    }
}
