// The transfer of generated captures from a folder into VXF files: every non-stitched sensor
// type, encoding and byte order converted, saved (at once, or with the raw data on the writer
// thread), read back by the document and by independent readers; the failures of loading,
// converting and writing, each leaving no file under the final name; and the film curve table.
#include "UX12Transfer.h"

#include "ConvertedCapture.h"
#include "CountingTaskManager.h"
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "ForwardingStream.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "UCamera.h"
#include "UCameraData.h"
#include "UCameraProxyDirect.h"
#include "UCaptureGenerator.h"
#include "UDarkFileWriter.h"
#include "UImageSetting.h"
#include "UMatrix3x3.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawFileFormat.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "USystemHelpers.h"
#include "UTaskManagerMac.h"
#include "UTiffTags.h"
#include "InertVideoCamera.h"
#include "UXMLLut.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const kHostVersion = "3.0.0 Test";

// A camera without a device whose busy flag can refuse.
class CTransferCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return fClock += 7; }
    std::string GetHostVersion() override { return kHostVersion; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    uint32_t fClock = 0;
};




sCaptureParameters Parameters(int32_t type, int32_t encoding, bool bigEndian)
{
    sCaptureParameters p;
    p.fSensorType = type;
    p.fSerial = 70000 + uint32_t(type);
    p.fWidth = 400;
    p.fHeight = 300;
    p.fEncoding = encoding;
    p.fBigEndian = bigEndian;
    p.fCalibration = "full";
    return p;
}

// A generated capture written into the folder, and its document.
struct sSource {
    sCaptureResult fCapture;
    std::string fPath;
    std::unique_ptr<CRawImageFile> fDocument;
};

std::unique_ptr<sSource> WriteSource(const CFixtureFolder& folder, const sCaptureParameters& p,
                                     const std::string& name = "CAPTURE.KVW")
{
    auto source = std::make_unique<sSource>();
    std::string why;
    EXPECT_EQ(MakeCapture(p, source->fCapture, &why), 0) << why;
    source->fPath = folder.Path(name);
    EXPECT_EQ(WriteFileAtomically(source->fPath, source->fCapture.fBytes), 0);
    source->fDocument = std::make_unique<CRawImageFile>(CFileSpec(source->fPath.c_str()), false, 0);
    return source;
}

// A stream over the capture's file that records the length of every read and can cut the file
// short after its first read, as a card pulled during the import would.
class CCountingStream : public CForwardingStream {
public:
    CCountingStream(CStream* inner, std::vector<int32_t>& reads, std::string cutPath)
        : CForwardingStream(inner), fReads(reads), fCutPath(std::move(cutPath))
    {
    }
    int32_t ReadBytes(void* destination, int32_t count) override
    {
        fReads.push_back(count);
        const int32_t read = fInner->ReadBytes(destination, count);
        if (!fCutPath.empty() && fReads.size() == 1)
            fs::resize_file(fCutPath, fs::file_size(fCutPath) / 2);
        return read;
    }
    int16_t WriteBytes(const void*, int32_t) override { return -1; }
    void Flush() override {}
    void SetSize(uint32_t) override {}

private:
    std::vector<int32_t>& fReads;
    std::string fCutPath;
};

class CCountingTransfer : public CX12Transfer {
public:
    using CX12Transfer::CX12Transfer;
    std::vector<int32_t> fReads;
    std::string fCutPath;

protected:
    CStream* OpenSourceStream(const CFileSpec& file) override
    {
        CStream* inner = CX12Transfer::OpenSourceStream(file);
        return inner ? new CCountingStream(inner, fReads, fCutPath) : nullptr;
    }
};

class CCancelledProgress : public CProgress {
public:
    bool IsCancelled() override { return true; }
};

// A video processor that runs, so that the camera refuses the busy flag.
class CRunningVideo : public CInertVideoCamera {
public:
    bool IsRunning() override { return true; }
};

class CRefusingCamera : public CTransferCamera {
public:
    CRefusingCamera() { fLiveVideo = std::make_unique<CRunningVideo>(); }
};

// The longest run of zero bytes of a file: the reserve after the header block.
size_t LongestZeroRun(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    size_t run = 0, longest = 0;
    for (char byte; in.get(byte);) {
        run = byte == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The offset of the first 12-byte directory entry of a little-endian capture with the tag whose
// count (at 4) or value (at 8) is `field`; npos when there is none.
size_t FindEntry(const std::vector<uint8_t>& bytes, uint16_t tag, size_t fieldAt, uint32_t field)
{
    for (size_t at = 8; at + 12 <= bytes.size(); at += 2) {
        uint16_t entryTag, type;
        uint32_t value;
        std::memcpy(&entryTag, &bytes[at], 2);
        std::memcpy(&type, &bytes[at + 2], 2);
        std::memcpy(&value, &bytes[at + fieldAt], 4);
        if (entryTag == tag && type >= 1 && type <= 12 && value == field)
            return at;
    }
    return std::string::npos;
}

// A progress that keeps the largest value shown, for another thread to look at.
class CWatchedProgress : public CProgress {
public:
    void SetValue(int32_t value) override
    {
        CProgress::SetValue(value);
        for (int32_t seen = fLargest.load(); value > seen && !fLargest.compare_exchange_weak(seen, value);) {
        }
    }
    std::atomic<int32_t> fLargest{0};
};

// A medium that holds the read of the capture's last block back until `ready` answers true, at
// most for `most`; meanwhile the block's room holds a pattern no capture has, which shows in what
// a read of it too early makes. fReadyFirst says whether `ready` came before the time ran out.
class CHeldTransfer : public CX12Transfer {
public:
    CHeldTransfer(CCamera* camera, std::function<bool()> ready, std::chrono::milliseconds most)
        : CX12Transfer(camera), fReady(std::move(ready)), fMost(most)
    {
    }
    std::atomic<bool> fReadyFirst{false};

protected:
    class CHeldStream : public CForwardingStream {
    public:
        CHeldStream(CStream* inner, CHeldTransfer& owner) : CForwardingStream(inner), fOwner(owner) {}
        int32_t ReadBytes(void* destination, int32_t count) override
        {
            if (GetPosition() > 0 && uint64_t(GetPosition()) + uint32_t(count) >= GetSize()) {
                std::memset(destination, 0xA5, size_t(std::max(count, 0)));
                const auto end = std::chrono::steady_clock::now() + fOwner.fMost;
                while (!fOwner.fReady() && std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                fOwner.fReadyFirst.store(fOwner.fReady());
            }
            return CForwardingStream::ReadBytes(destination, count);
        }
        int16_t WriteBytes(const void*, int32_t) override { return -1; }
        void Flush() override {}
        void SetSize(uint32_t) override {}

    private:
        CHeldTransfer& fOwner;
    };

    CStream* OpenSourceStream(const CFileSpec& file) override
    {
        CStream* inner = CX12Transfer::OpenSourceStream(file);
        return inner ? new CHeldStream(inner, *this) : nullptr;
    }

private:
    std::function<bool()> fReady;
    std::chrono::milliseconds fMost;
};

// Sets whether lossless captures decode while they are read, and puts the normal road back.
class CDecodeWhileReading {
public:
    explicit CDecodeWhileReading(bool on) { CX12Transfer::SetDecodeWhileReading(on); }
    CDecodeWhileReading(const CDecodeWhileReading&) = delete;
    CDecodeWhileReading& operator=(const CDecodeWhileReading&) = delete;
    ~CDecodeWhileReading() { CX12Transfer::SetDecodeWhileReading(true); }
};

class X12Transfer : public testing::Test {
protected:
    CInstalledStreamFactory fFactory;
    CInstalledDebugManager<> fDebug;
    CFixtureFolder fFolder;
};

}   // namespace

// Every non-stitched sensor type in both encodings and byte orders, through the writer thread
// and written at once.
TEST_F(X12Transfer, CapturesOfEveryNonStitchedTypeBecomeVxfFilesThatReadBack)
{
    CCountingTaskManager manager(4);
    std::vector<std::string> written;
    int32_t round = 0;
    for (const int32_t type : {1, 2, 3, 4, 5, 6, 7, 10, 15}) {
        for (const int32_t encoding : {1, 3}) {
            for (const bool big : {false, true}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " encoding " << encoding << (big ? " MM" : " II"));
                sCaptureParameters p = Parameters(type, encoding, big);
                p.fColorTags = (round % 3) != 0;    // kind 1 and kind 0 sources both
                p.fSeed = uint32_t(round + 1);
                const bool withWriter = round % 2 == 0;
                const std::string base = "C" + std::to_string(round++);
                auto source = WriteSource(fFolder, p, base + ".KVW");
                if (type == 15) {
                    ASSERT_EQ(WriteDarkFile(fDebug.fFolder.Path(), DarkFileForCapture(source->fCapture)), 0);
                }
                const auto expected = ConvertedInMemory(source->fCapture.fBytes);
                ASSERT_NE(expected, nullptr);

                CTransferCamera camera;
                if (withWriter)
                    camera.SetTaskManager(&manager);
                const std::string path = fFolder.Path(base + ".vxf");
                {
                    CRawImageFile target(CFileSpec(path.c_str()), true, 0);
                    CX12Transfer transfer(&camera);
                    ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), 0);
                    EXPECT_EQ(transfer.IsWriterRunning(), withWriter);
                    transfer.StartRawDataWrite(&target, &target);
                    EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
                    EXPECT_FALSE(camera.IsBusy());
                }
                camera.SetTaskManager(nullptr);
                ASSERT_TRUE(fs::exists(path));
                written.push_back(path);

                // The document: kind 0, the conversion's mosaic, tags and stamps.
                CRawImageFile document(CFileSpec(path.c_str()), false, 0);
                EXPECT_FALSE(document.IsOpenFailed());
                EXPECT_EQ(document.GetKind(), 0);
                const CRawTiffBuffer* mosaic = expected->FindBuffer(kRawIfd, kStripOffsets);
                ASSERT_NE(mosaic, nullptr);
                const std::vector<uint16_t> want(mosaic->GetData(), mosaic->GetData() + mosaic->GetLength() / 2);
                EXPECT_TRUE(RawSamplesOf(path) == want);
                EXPECT_EQ(document.GetRawCorrectionFlags(), CRawImageFileData::GetRawCorrectionFlags(expected.get()));
                EXPECT_EQ(document.GetCaptureSource(), 3);
                EXPECT_EQ(document.GetHostRevision(), kHostVersion);
                EXPECT_EQ(document.GetFilmCurve(), DefaultFilmCurve(int16_t(p.fBackModel), "QB firmware 3.2"));
                EXPECT_EQ(document.GetExposureTime(), source->fDocument->GetExposureTime());
                EXPECT_EQ(document.GetFNumber(), source->fDocument->GetFNumber());
                EXPECT_EQ(document.GetImageUniqueID(), source->fDocument->GetImageUniqueID());
                EXPECT_EQ(document.GetCCDType(), type);
                EXPECT_EQ(document.GetBackModel(), p.fBackModel);

                const auto header = HeaderOf(path);
                ASSERT_NE(header, nullptr);
                double matrix2[9] = {};
                uint32_t count = 9;
                ASSERT_TRUE(header->GetMultiDoubleTag(kIfd0, kDNGColorMatrix2, matrix2, count));
                Matrix3x3 table;
                GetColorMatrix(table, type, document.GetIRFilter(), 2, false);
                double values[9];
                table.Get(values);
                for (int32_t i = 0; i < 9; ++i)
                    EXPECT_NEAR(matrix2[i], values[i], 1e-4);
                EXPECT_EQ(header->FindTag(kIfd0, kDNGColorMatrix1), nullptr);
                EXPECT_EQ(header->FindTag(kMakerNoteIfd, kTopBlackSizeMaker), nullptr);
                EXPECT_NE(header->FindTag(kMakerNoteIfd, kBlackStandardDeviationMaker), nullptr);
                EXPECT_NE(header->FindTag(kMakerNoteIfd, kBlackStandardDeviationRMaker), nullptr);
                CXRect crop, sourceCrop;
                EXPECT_TRUE(CRawImageFileData::GetRawCrop(header.get(), crop));
                EXPECT_TRUE(CRawImageFileData::GetRawCrop(source->fDocument->GetRawHeader(), sourceCrop));
                EXPECT_EQ(crop, sourceCrop);

                // The 16-bit preview in directory 0 and the preview directory, the thumbnail from
                // its high bytes.
                int32_t pw = 0, ph = 0, w2 = 0, h2 = 0;
                EXPECT_EQ(CRawImageFileData::GetDataFormat(header.get(), kIfd0), kRawFormatRGB16);
                ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageWidth, pw));
                ASSERT_TRUE(header->GetIntegerTag(kIfd0, kImageLength, ph));
                ASSERT_TRUE(header->GetIntegerTag(kPreviewIfd, kImageWidth, w2));
                ASSERT_TRUE(header->GetIntegerTag(kPreviewIfd, kImageLength, h2));
                EXPECT_EQ(w2, pw);
                EXPECT_EQ(h2, ph);
                const CRawTiffBuffer* preview = header->FindBuffer(kIfd0, kStripOffsets);
                const CRawTiffBuffer* previewDir = header->FindBuffer(kPreviewIfd, kStripOffsets);
                ASSERT_TRUE(preview && previewDir);
                ASSERT_EQ(preview->GetLength(), uint32_t(pw * ph * 6));
                EXPECT_EQ(std::memcmp(preview->GetData(), previewDir->GetData(), preview->GetLength()), 0);
                int32_t tw = 0, th = 0;
                ASSERT_EQ(document.ReadThumbnail(tw, th, nullptr), 0);
                EXPECT_EQ(std::max(tw, th), 300);
                EXPECT_EQ(document.GetThumbnailVersion(), 3);
                std::vector<uint8_t> thumbnail(size_t(tw) * th * 3);
                ASSERT_EQ(document.ReadThumbnail(tw, th, thumbnail.data()), 0);
                const int32_t m = std::max(pw, ph);
                bool same = true;
                for (int32_t r = 0; r < th && same; ++r)
                    for (int32_t c = 0; c < tw && same; ++c)
                        for (int32_t k = 0; k < 3; ++k)
                            same = same && thumbnail[size_t((r * tw + c) * 3 + k)] ==
                                               uint8_t(preview->GetData()[(size_t(r) * m / 300 * pw +
                                                                           size_t(c) * m / 300) * 3 + k] >> 8);
                EXPECT_TRUE(same);
            }
        }
    }
    EXPECT_EQ(fFolder.Names().size(), 2 * written.size());   // no temporary file is left

    // The independent readers accept every file.
    std::string list;
    for (const std::string& path : written)
        list += " '" + path + "'";
    if (HasProgram("tiffdump") && HasProgram("tiffinfo")) {
        for (const std::string& path : written) {
            const sCommandResult dump = RunCommand("tiffdump '" + path + "' >/dev/null");
            EXPECT_EQ(dump.fStatus, 0) << path << dump.fOutput;
            const sCommandResult info = RunCommand("tiffinfo -D '" + path + "' >/dev/null");
            EXPECT_EQ(info.fStatus, 0) << path << info.fOutput;
            EXPECT_EQ(info.fOutput.find("rror"), std::string::npos) << path << info.fOutput;
        }
    }
    if (HasProgram("exiftool")) {
        // Warnings name tags a capture does not carry (resolution, EXIF version); no errors.
        const sCommandResult check = RunCommand("exiftool -validate -warning -a" + list);
        EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
    }
}

// The capture is read in blocks of 2 MiB, every byte counted: a capture that is shorter than it
// claims, or that shrinks while it is read, is refused and nothing is written.
TEST_F(X12Transfer, CapturesAreReadInBlocksAndEveryByteIsCounted)
{
    CTransferCamera camera;
    const sCaptureParameters p = Parameters(6, 1, false);
    for (const uint32_t size : {2097152u, 2097153u}) {
        SCOPED_TRACE(size);
        sCaptureResult capture;
        ASSERT_EQ(MakeCapture(p, capture), 0);
        ASSERT_LE(capture.fBytes.size(), size);
        capture.fBytes.resize(size, 0);
        const std::string path = fFolder.Path("SIZED.KVW");
        ASSERT_EQ(WriteFileAtomically(path, capture.fBytes), 0);
        CRawImageFile source(CFileSpec(path.c_str()), false, 0);
        CCountingTransfer transfer(&camera);
        uint8_t* bytes = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(transfer.LoadCameraData(bytes, count, &source, nullptr), 0);
        std::unique_ptr<uint8_t[]> owned(bytes);
        EXPECT_EQ(count, size);
        const std::vector<int32_t> blocks =
            size == 2097152u ? std::vector<int32_t>{2097152} : std::vector<int32_t>{2097152, 1};
        EXPECT_EQ(transfer.fReads, blocks);
        EXPECT_EQ(std::memcmp(bytes, capture.fBytes.data(), size), 0);
        // A cancel through the progress stops the load.
        CCancelledProgress cancelled;
        uint8_t* none = reinterpret_cast<uint8_t*>(&cancelled);
        EXPECT_EQ(transfer.LoadCameraData(none, count, &source, &cancelled), kTransferCancelled);
        EXPECT_EQ(none, nullptr);
        fs::remove(path);
    }

    // Uncompressed captures are read whole first; lossless ones are decoded while they are read.
    for (const auto& [encoding, whileReading] : {std::pair{1, false}, {1, true}, {3, false}, {3, true}}) {
        SCOPED_TRACE(whileReading ? "shrinks while read" : "shorter than recorded");
        SCOPED_TRACE(encoding);
        sCaptureParameters big = Parameters(6, encoding, true);
        big.fWidth = 1600;
        big.fHeight = 1200;
        auto source = WriteSource(fFolder, big);
        if (!whileReading)
            fs::resize_file(source->fPath, source->fCapture.fBytes.size() - 1);
        const std::string path = fFolder.Path("CUT.vxf");
        CRawImageFile target(CFileSpec(path.c_str()), true, 0);
        CCountingTransfer transfer(&camera);
        if (whileReading)
            transfer.fCutPath = source->fPath;
        TakeLogEntries();
        EXPECT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), kTransferFailed);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CX12Transfer::LoadCameraData, "));
        EXPECT_EQ(fFolder.Names(), std::vector<std::string>{"CAPTURE.KVW"});
        fs::remove(source->fPath);
    }
}

// The capture's calibration block (megabytes with its per-pixel images) reaches each file whole,
// in both byte orders, and the source document lends none of the conversion's memory beyond it:
// the same document converts again, and its own block still reads as the capture's.
TEST_F(X12Transfer, TheCalibrationBlockReachesEveryFileAndTheSourceKeepsItsOwn)
{
    CTransferCamera camera;
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "MM" : "II");
        sCaptureParameters p = Parameters(6, 3, big);
        p.fCalibration = "plain";
        p.fWidth = 1024;
        p.fHeight = 768;
        auto source = WriteSource(fFolder, p);
        CRawTiffHeader* sourceHeader = source->fDocument->GetRawHeader();
        uint32_t offset = 0, length = 0;
        ASSERT_TRUE(CRawImageFileData::GetCorrectionDataLocation(sourceHeader, offset, length));
        ASSERT_GT(length, 1u << 20);
        ASSERT_LE(uint64_t(offset) + length, source->fCapture.fBytes.size());
        const uint8_t* block = source->fCapture.fBytes.data() + offset;
        for (int32_t round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const std::string path = fFolder.Path("ROUND" + std::to_string(round) + (big ? "MM" : "II") + ".vxf");
            {
                CRawImageFile target(CFileSpec(path.c_str()), true, 0);
                CX12Transfer transfer(&camera);
                ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), 0);
                transfer.StartRawDataWrite(&target, &target);
                ASSERT_EQ(transfer.FinishRawDataWrite(), 0);
            }
            const auto header = HeaderOf(path);
            ASSERT_NE(header, nullptr);
            const CRawTiffTag* kept = header->FindTag(kMakerNoteIfd, kCorrectionDataMaker);
            ASSERT_TRUE(kept && kept->fData);
            ASSERT_EQ(kept->GetSize(), length);
            EXPECT_EQ(std::memcmp(kept->fData, block, length), 0);
            // The source's entry: still where the capture has it, and its value, when loaded, the
            // capture's bytes.
            const CRawTiffTag* own = sourceHeader->FindTag(kMakerNoteIfd, kCorrectionDataMaker);
            ASSERT_NE(own, nullptr);
            EXPECT_EQ(own->fValue, offset);
            EXPECT_EQ(own->GetSize(), length);
            if (own->fData)
                EXPECT_EQ(std::memcmp(own->fData, block, length), 0);
        }
    }
}

// A lossless capture is decoded while it is read: rows are converted before its last block is
// read (the stream holds that read back until they are).
TEST_F(X12Transfer, ALosslessCaptureIsConvertedWhileItsLastBlockIsStillUnread)
{
    sCaptureParameters p = Parameters(6, 3, false);
    p.fWidth = 3000;
    p.fHeight = 2000;
    auto source = WriteSource(fFolder, p);
    const sCaptureResult& capture = source->fCapture;
    // Several blocks of samples after the calibration, so that rows can decode before the last.
    ASSERT_GT(capture.fRawByteCount, 2 * CX12Transfer::kFileBlockBytes);
    ASSERT_EQ(capture.fRawOffset + capture.fRawByteCount, capture.fBytes.size());
    const std::string path = fFolder.Path("LAST.vxf");
    CCountingTaskManager manager(4);
    CTransferCamera camera;
    camera.SetTaskManager(&manager);
    {
        CWatchedProgress progress;
        progress.Start(1000, "", false, false);
        // The load takes the progress's first quarter, the conversion what follows.
        CHeldTransfer transfer(
            &camera, [&progress] { return progress.fLargest.load() > 250; }, std::chrono::seconds(20));
        CRawImageFile target(CFileSpec(path.c_str()), true, 0);
        ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), &progress, nullptr), 0);
        EXPECT_TRUE(transfer.fReadyFirst.load());
        transfer.StartRawDataWrite(&target, &target);
        EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
    }
    camera.SetTaskManager(nullptr);
    EXPECT_EQ(RawSamplesOf(path).size(), size_t(capture.fRawWidth) * size_t(capture.fRawHeight));
}

// Damaged lossless captures give what they gave when they were read whole before decoding: the
// same result, the same log lines and the same converted samples. Whatever their tags say, the
// bytes read are those that have arrived, and every case ends.
TEST_F(X12Transfer, DamagedLosslessCapturesGiveTheSameWhetherDecodedWhileReadOrReadWholeFirst)
{
    sCaptureParameters p = Parameters(6, 3, false);
    p.fWidth = 1600;
    p.fHeight = 1400;
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    const std::vector<uint8_t>& bytes = capture.fBytes;
    const uint32_t size = uint32_t(bytes.size()), rawOffset = capture.fRawOffset;
    const uint32_t middle = rawOffset + capture.fRawByteCount / 2;
    ASSERT_GT(capture.fRawByteCount, CX12Transfer::kFileBlockBytes);
    ASSERT_GT(capture.fTopDarkRows, 0);
    const size_t rawStrip = FindEntry(bytes, 273, 8, rawOffset);
    const size_t rawCount = FindEntry(bytes, 279, 8, capture.fRawByteCount);
    const size_t preview = FindEntry(bytes, 273, 8, capture.fPreviewOffset);
    const size_t calibration = FindEntry(bytes, 25, 4, uint32_t(capture.fCalibrationBlock.size()));
    const size_t topDark = FindEntry(bytes, 26, 4, uint32_t(capture.fTopDark.size() * 2));
    for (const size_t entry : {rawStrip, rawCount, preview, calibration, topDark})
        ASSERT_NE(entry, std::string::npos);
    const struct {
        const char* fWhat;
        size_t fEntry;          // the entry whose value becomes `fValue`; npos: none
        uint32_t fValue;
        uint32_t fCut;          // the file's length (0: whole)
    } cases[] = {
        {"the file cut inside its samples", std::string::npos, 0, middle},
        {"the file cut inside its first block", std::string::npos, 0, CX12Transfer::kFileBlockBytes / 2},
        {"the samples' offset past the end", rawStrip, size + 4096, 0},
        {"the samples' offset inside the samples", rawStrip, middle, 0},
        {"the samples' offset before them", rawStrip, rawOffset - 4096, 0},
        {"the samples' byte count of one byte", rawCount, 1, 0},
        {"the samples' byte count past the end", rawCount, capture.fRawByteCount * 2, 0},
        {"the preview strip inside the samples", preview, middle, 0},
        {"the preview strip at the last bytes", preview, size - capture.fPreviewByteCount, 0},
        {"the preview strip past the end", preview, size, 0},
        {"the calibration block inside the samples", calibration, rawOffset + 4096, 0},
        {"the calibration block past the end", calibration, size - 16, 0},
        {"the top dark rows inside the samples", topDark, middle, 0},
        {"the top dark rows at the last bytes", topDark, size - uint32_t(capture.fTopDark.size() * 2), 0},
    };
    CCountingTaskManager manager(4);
    CTransferCamera camera;
    camera.SetTaskManager(&manager);
    {
        // The whole capture converts; what a first conversion logs once is taken here.
        const std::string sourcePath = fFolder.Path("WHOLE.KVW"), path = fFolder.Path("WHOLE.vxf");
        ASSERT_EQ(WriteFileAtomically(sourcePath, bytes), 0);
        CRawImageFile sourceDocument(CFileSpec(sourcePath.c_str()), false, 0);
        CRawImageFile target(CFileSpec(path.c_str()), true, 0);
        CX12Transfer transfer(&camera);
        ASSERT_EQ(transfer.ImportCapture(&target, &sourceDocument, nullptr, nullptr), 0);
        transfer.StartRawDataWrite(&target, &target);
        EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
        TakeLogEntries();
    }
    int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::vector<uint8_t> damaged = bytes;
        if (c.fEntry != std::string::npos)
            std::memcpy(&damaged[c.fEntry + 8], &c.fValue, 4);
        if (c.fCut)
            damaged.resize(c.fCut);
        const std::string sourcePath = fFolder.Path("D" + std::to_string(n++) + ".KVW");
        ASSERT_EQ(WriteFileAtomically(sourcePath, damaged), 0);
        struct sOutcome {
            int32_t fResult = 0;
            std::vector<std::string> fLog;
            std::vector<uint8_t> fFile;
        } outcomes[2];
        for (const bool whileRead : {false, true}) {
            const CDecodeWhileReading road(whileRead);
            const std::string path = fFolder.Path("D.vxf");
            CRawImageFile sourceDocument(CFileSpec(sourcePath.c_str()), false, 0);
            sOutcome& outcome = outcomes[whileRead];
            {
                CRawImageFile target(CFileSpec(path.c_str()), true, 0);
                // The last block comes late, so that the bytes the tags point at are still on
                // their way when the conversion wants them.
                CHeldTransfer transfer(&camera, [] { return false; }, std::chrono::milliseconds(300));
                TakeLogEntries();
                outcome.fResult = transfer.ImportCapture(&target, &sourceDocument, nullptr, nullptr);
                outcome.fLog = TakeLogEntries();
                if (outcome.fResult == 0) {
                    transfer.StartRawDataWrite(&target, &target);
                    EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
                }
            }
            EXPECT_EQ(fs::exists(path), outcome.fResult == 0);
            if (outcome.fResult == 0)
                outcome.fFile = WholeFileBytes(path);
            fs::remove(path);
        }
        EXPECT_EQ(outcomes[1].fResult, outcomes[0].fResult);
        EXPECT_EQ(outcomes[1].fLog, outcomes[0].fLog);
        // The same file but the import's time in its XML (digits where both have digits).
        const std::vector<uint8_t>&a = outcomes[0].fFile, &b = outcomes[1].fFile;
        ASSERT_EQ(a.size(), b.size());
        size_t differing = 0;
        for (size_t i = 0; i < a.size(); ++i)
            differing += a[i] != b[i] && !(std::isdigit(a[i]) && std::isdigit(b[i]));
        EXPECT_EQ(differing, 0u);
        fs::remove(sourcePath);
    }
    camera.SetTaskManager(nullptr);
}

TEST_F(X12Transfer, TheBusyFlagIsTakenForCapturesWithoutColorMatrixOne)
{
    sCaptureParameters p = Parameters(6, 1, false);
    p.fColorTags = false;
    auto kind0 = WriteSource(fFolder, p, "KIND0.KVW");
    p.fColorTags = true;
    auto kind1 = WriteSource(fFolder, p, "KIND1.KVW");
    ASSERT_EQ(kind0->fDocument->GetKind(), 0);
    ASSERT_EQ(kind1->fDocument->GetKind(), 1);
    // The proxy owns its camera; the cases reach the same camera through it.
    CCameraProxyDirect proxy(new CTransferCamera, nullptr, nullptr, 0);
    CCamera& camera = *proxy.GetCamera();
    CRefusingCamera refusing;
    const struct {
        const char* fWhat;
        CCamera* fCamera;
        bool fProxy;
        sSource* fSource;
        int32_t fResult;
    } cases[] = {
        {"kind 1 without a camera", nullptr, false, kind1.get(), 0},
        {"kind 1, the camera refuses", &refusing, false, kind1.get(), 0},
        {"kind 0 without a camera", nullptr, false, kind0.get(), kTransferFailed},
        {"kind 0, the camera refuses", &refusing, false, kind0.get(), kTransferFailed},
        {"kind 0 with a camera", &camera, false, kind0.get(), 0},
        {"kind 0 through the proxy", nullptr, true, kind0.get(), 0},
    };
    int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string path = fFolder.Path("T" + std::to_string(n++) + ".vxf");
        CRawImageFile target(CFileSpec(path.c_str()), true, 0);
        std::unique_ptr<CCountingTransfer> transfer =
            c.fProxy ? std::make_unique<CCountingTransfer>(&proxy) : std::make_unique<CCountingTransfer>(c.fCamera);
        EXPECT_EQ(transfer->ImportCapture(&target, c.fSource->fDocument.get(), nullptr, nullptr), c.fResult);
        EXPECT_EQ(transfer->fReads.empty(), c.fResult != 0);   // refused before any load
        EXPECT_EQ(fs::exists(path), c.fResult == 0);
        EXPECT_FALSE(camera.IsBusy());
        EXPECT_FALSE(refusing.IsBusy());
    }
}

// Results of the conversion, each leaving the camera free and no file behind.
TEST_F(X12Transfer, ConversionFailuresGiveTheirResults)
{
    CTransferCamera camera;
    const auto base = [] {
        sCaptureParameters p = Parameters(6, 1, false);
        p.fColorTags = false;
        return p;
    };
    sCaptureParameters model13 = base();
    model13.fBackModel = 13;
    model13.fRawCorrectionFlags = 1;
    sCaptureParameters invalid = base();
    invalid.fCalibration = "invalid";
    invalid.fRawCorrectionFlags = 0x400;
    sCaptureParameters narrow = base();
    narrow.fWidth = 298;
    narrow.fHeight = 200;
    sCaptureParameters noDarkFile = base();
    noDarkFile.fSensorType = 15;
    noDarkFile.fSerial = 99123;
    sCaptureParameters cut = base();
    cut.fEncoding = 3;
    cut.fDamage = eCaptureDamage::kLosslessCutAfterRows;
    cut.fDamageValue = 20;
    const struct {
        const char* fWhat;
        sCaptureParameters fParameters;
        int32_t fResult;
    } cases[] = {
        {"back model 13: no calibration, no extra bits", model13, 0},
        {"the calibration cannot be set up", invalid, kTransferFailed},
        {"a preview below 300 pixels still saves, its thumbnail enlarged", narrow, 0},
        {"no dark file for a whole-frame sensor", noDarkFile, kTransferMissingCalibration},
        {"a lossless stream cut short", cut, kTransferFailed},
    };
    int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string name = "F" + std::to_string(n++);
        auto source = WriteSource(fFolder, c.fParameters, name + ".KVW");
        const std::string path = fFolder.Path(name + ".vxf");
        {
            CRawImageFile target(CFileSpec(path.c_str()), true, 0);
            CX12Transfer transfer(&camera);
            testing::internal::CaptureStderr();
            EXPECT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), c.fResult);
            testing::internal::GetCapturedStderr();
        }
        EXPECT_FALSE(camera.IsBusy());
        EXPECT_EQ(fs::exists(path), c.fResult == 0);
        if (c.fResult != 0 || c.fParameters.fBackModel != 13)
            continue;
        // Without a calibration the stored mosaic is the capture's own samples, and the flags
        // say that every step is still to be done.
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        EXPECT_EQ(document.GetRawCorrectionFlags(), 0xFFFFFFFFull);
        const sCaptureResult& capture = source->fCapture;
        std::vector<uint16_t> own(capture.fSamples.begin(),
                                  capture.fSamples.begin() + ptrdiff_t(capture.fRawWidth) * capture.fRawHeight);
        EXPECT_TRUE(RawSamplesOf(path) == own);
    }
    EXPECT_EQ(fFolder.Names().size(), 7u);   // the five captures and the two converted files
}

// An import adds its setting to the new document before the conversion; the document then looks
// for its (missing) file read-only. The transfer still writes the file, through the writer and at
// once.
TEST_F(X12Transfer, ATargetThatLookedForItsMissingFileIsStillWritten)
{
    CCountingTaskManager manager(4);
    for (const bool withWriter : {true, false}) {
        SCOPED_TRACE(withWriter ? "writer" : "at once");
        CTransferCamera camera;
        if (withWriter)
            camera.SetTaskManager(&manager);
        auto source = WriteSource(fFolder, Parameters(6, 3, false), withWriter ? "S1.KVW" : "S2.KVW");
        const std::string path = fFolder.Path(withWriter ? "S1.vxf" : "S2.vxf");
        {
            CRawImageFile target(CFileSpec(path.c_str()), true, 0);
            target.AddSetting(new CHistoryEntry, -1);
            CX12Transfer transfer(&camera);
            ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), 0);
            transfer.StartRawDataWrite(&target, &target);
            EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
        }
        camera.SetTaskManager(nullptr);
        EXPECT_FALSE(RawSamplesOf(path).empty());
    }
}

// With completion deferred a whole file keeps its temporary name until TakeFinalName names it;
// a held file never completed, or discarded, is removed. Through the writer and at once.
TEST_F(X12Transfer, ADeferredWriteTakesItsNameOnlyWhenCompleted)
{
    CCountingTaskManager manager(4);
    for (const bool withWriter : {true, false}) {
        for (const int32_t ending : {0, 1, 2}) {   // completed, discarded, left to the destructor
            SCOPED_TRACE(testing::Message() << (withWriter ? "writer " : "at once ") << ending);
            CTransferCamera camera;
            if (withWriter)
                camera.SetTaskManager(&manager);
            auto source = WriteSource(fFolder, Parameters(6, 3, false), "D.KVW");
            const std::string path = fFolder.Path("D.vxf");
            std::string temporary;
            {
                CRawImageFile target(CFileSpec(path.c_str()), true, 0);
                CX12Transfer transfer(&camera);
                transfer.DeferCompletion(true);
                ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), 0);
                transfer.StartRawDataWrite(&target, &target);
                EXPECT_EQ(transfer.FinishRawDataWrite(), 0);
                ASSERT_NE(transfer.GetHeldFile(), nullptr);
                temporary = transfer.GetHeldFile()->GetPath();
                EXPECT_EQ(fs::path(temporary).parent_path(), fs::path(path).parent_path());
                EXPECT_TRUE(fs::path(temporary).filename().string().starts_with(".D.vxf.zrtmp-")) << temporary;
                EXPECT_FALSE(fs::exists(path));
                EXPECT_FALSE(RawSamplesOf(temporary).empty());
                if (ending == 0) {
                    EXPECT_EQ(transfer.TakeFinalName(), 0);
                }
                if (ending == 1)
                    transfer.DiscardWrite();
                if (ending != 2) {
                    EXPECT_EQ(transfer.GetHeldFile(), nullptr);
                }
            }
            camera.SetTaskManager(nullptr);
            EXPECT_FALSE(fs::exists(temporary));
            EXPECT_EQ(fs::exists(path), ending == 0);
            if (ending == 0) {
                EXPECT_FALSE(RawSamplesOf(path).empty());
            }
            fs::remove(path);
        }
    }
}

// An empty file under the final name is a claim the caller made on the name: with placeholders
// accepted the converted file replaces it. A file with content is kept and the import refused.
TEST_F(X12Transfer, AnEmptyPlaceholderIsReplacedAndAFileWithContentKept)
{
    CTransferCamera camera;
    auto source = WriteSource(fFolder, Parameters(6, 3, false), "P.KVW");
    for (const std::string standing : {"", "an earlier file"}) {
        SCOPED_TRACE(standing.empty() ? "placeholder" : "content");
        const std::string path = fFolder.Path("P.vxf");
        std::ofstream(path, std::ios::binary) << standing;
        {
            CRawImageFile target(CFileSpec(path.c_str()), true, 0);
            CX12Transfer transfer(&camera);
            transfer.AcceptPlaceholder(true);
            EXPECT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr),
                      standing.empty() ? 0 : kTransferFailed);
        }
        if (standing.empty()) {
            EXPECT_FALSE(RawSamplesOf(path).empty());
        } else {
            std::ifstream in(path, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), standing);
        }
        EXPECT_EQ(fFolder.Names(), (std::vector<std::string>{"P.KVW", "P.vxf"}));
        fs::remove(path);
    }
}

// With a task manager the header is written first, with its reserve, and the raw data on the
// writer thread; the write is started only for the document the save prepared, and the
// destructor waits for it. Without a task manager no writer is made.
TEST_F(X12Transfer, TheRawDataIsWrittenByTheWriterForItsOwnDocument)
{
    CCountingTaskManager manager(4);
    CTransferCamera camera;
    camera.SetTaskManager(&manager);
    auto source = WriteSource(fFolder, Parameters(7, 3, true));
    const std::string path = fFolder.Path("W.vxf");
    {
        CRawImageFile target(CFileSpec(path.c_str()), true, 0);
        CRawImageFile other(CFileSpec(fFolder.Path("other.vxf").c_str()), true, 0);
        CX12Transfer transfer(&camera);
        ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), 0);
        EXPECT_TRUE(transfer.IsWriterRunning());
        EXPECT_EQ(transfer.GetWriteStatus(), 1);
        // Only the header stands, under the temporary name.
        EXPECT_FALSE(fs::exists(path));
        std::string temporary;
        for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
            if (entry.path().filename().string().starts_with(".W.vxf.zrtmp-"))
                temporary = entry.path().string();
        ASSERT_TRUE(fs::exists(temporary));
        EXPECT_GE(LongestZeroRun(temporary), size_t(CX12Transfer::kHeaderReserve));
        transfer.StartRawDataWrite(&other, &other);
        EXPECT_EQ(transfer.GetWriteStatus(), 1);
        transfer.StartRawDataWrite(&target, &target);
    }
    // The destructor waited for the write and ended the writer.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(fFolder.Names(), (std::vector<std::string>{"CAPTURE.KVW", "W.vxf"}));
    EXPECT_EQ(CRawImageFile(CFileSpec(path.c_str()), false, 0).GetKind(), 0);
    EXPECT_FALSE(RawSamplesOf(path).empty());

    // A file prepared but never handed to the writer is removed.
    const std::string unstarted = fFolder.Path("U.vxf");
    {
        CRawImageFile target(CFileSpec(unstarted.c_str()), true, 0);
        CX12Transfer transfer(&camera);
        ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), 0);
        EXPECT_EQ(transfer.FinishRawDataWrite(), -1);
    }
    EXPECT_EQ(fFolder.Names(), (std::vector<std::string>{"CAPTURE.KVW", "W.vxf"}));

    // An existing file of the final name is kept.
    {
        CRawImageFile target(CFileSpec(path.c_str()), true, 0);
        CX12Transfer transfer(&camera);
        const auto before = fs::file_size(path);
        EXPECT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), kTransferFailed);
        EXPECT_EQ(fs::file_size(path), before);
    }
    camera.SetTaskManager(nullptr);
}

// A disk that fills up: the header, or the raw data behind it, cannot be written. The failure
// reaches the caller and the unfinished file is removed, its name in the log.
TEST_F(X12Transfer, AWriteThatFailsIsReportedAndLeavesNoFile)
{
    CCountingTaskManager manager(4);
    auto source = WriteSource(fFolder, Parameters(6, 3, false));
    // The size of the whole file, written once without a limit.
    const std::string reference = fFolder.Path("R.vxf");
    {
        CTransferCamera camera;
        CRawImageFile target(CFileSpec(reference.c_str()), true, 0);
        CX12Transfer transfer(&camera);
        ASSERT_EQ(transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr), 0);
    }
    const auto whole = fs::file_size(reference);
    fs::remove(reference);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const struct {
        const char* fWhat;
        bool fWriter;
        rlim_t fLimit;
        int32_t fImported;      // what the import itself answers
    } cases[] = {
        {"header, with the writer", true, 4096, kTransferFailed},
        {"raw data on the writer thread", true, rlim_t(whole - 1000), 0},
        {"whole file at once", false, rlim_t(whole - 1000), kTransferFailed},
    };
    int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CTransferCamera camera;
        if (c.fWriter)
            camera.SetTaskManager(&manager);
        const std::string path = fFolder.Path("D" + std::to_string(n++) + ".vxf");
        int32_t imported = 0, status = 0;
        TakeLogEntries();
        {
            CRawImageFile target(CFileSpec(path.c_str()), true, 0);
            CX12Transfer transfer(&camera);
            struct rlimit limited = saved;
            limited.rlim_cur = c.fLimit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            imported = transfer.ImportCapture(&target, source->fDocument.get(), nullptr, nullptr);
            transfer.StartRawDataWrite(&target, &target);
            status = transfer.FinishRawDataWrite();
            setrlimit(RLIMIT_FSIZE, &saved);
        }
        camera.SetTaskManager(nullptr);
        EXPECT_EQ(imported, c.fImported);
        EXPECT_EQ(status, -1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), path + " was not written; the unfinished file is removed"));
        EXPECT_EQ(fFolder.Names(), std::vector<std::string>{"CAPTURE.KVW"});
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
}

// n processors give the conversion n - 1 tasks, one fewer while this transfer's raw-data write
// runs: a lossless capture gets its decode thread only with two tasks or more.
TEST_F(X12Transfer, TheConversionLeavesAProcessorToTheCallerAndOneToTheWriter)
{
    auto source = WriteSource(fFolder, Parameters(6, 3, false));
    const struct {
        int16_t fProcessors;
        int32_t fFirst, fSecond;   // threads started by the first import and by the second
    } cases[] = {
        {2, 1, 0},   // one task: no decode thread; the first import starts the writer
        {3, 2, 0},   // two tasks, then one while the first file's raw data is written
        {4, 2, 1},   // three tasks, then two
    };
    int32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fProcessors);
        CCountingTaskManager manager(c.fProcessors);
        CTransferCamera camera;
        camera.SetTaskManager(&manager);
        {
            CRawImageFile first(CFileSpec(fFolder.Path("P" + std::to_string(n++) + ".vxf").c_str()), true, 0);
            CRawImageFile second(CFileSpec(fFolder.Path("P" + std::to_string(n++) + ".vxf").c_str()), true, 0);
            CX12Transfer transfer(&camera);
            int32_t before = manager.fStarted;
            ASSERT_EQ(transfer.ImportCapture(&first, source->fDocument.get(), nullptr, nullptr), 0);
            EXPECT_EQ(manager.fStarted - before, c.fFirst);
            transfer.StartRawDataWrite(&first, &first);
            before = manager.fStarted;
            ASSERT_EQ(transfer.ImportCapture(&second, source->fDocument.get(), nullptr, nullptr), 0);
            EXPECT_EQ(manager.fStarted - before, c.fSecond);
            EXPECT_EQ(transfer.GetWriteStatus(), 1);   // the second file waits for its raw data
            transfer.StartRawDataWrite(&second, &second);
        }
        camera.SetTaskManager(nullptr);
    }
    EXPECT_EQ(fFolder.Names().size(), 7u);
}

TEST_F(X12Transfer, ClockHeaderCheckAndDestination)
{
    CTransferCamera camera;
    CCameraProxyDirect proxy(new CTransferCamera, nullptr, nullptr, 0);
    EXPECT_EQ(CX12Transfer(&camera).GetMilliseconds(), 7u);
    // The proxy's clock is the process's monotonic one, not the camera's.
    const uint32_t before = ClockMilliseconds();
    const uint32_t proxyClock = CX12Transfer(&proxy).GetMilliseconds();
    EXPECT_LE(proxyClock - before, 1000u);
    EXPECT_EQ(CX12Transfer(static_cast<CCamera*>(nullptr)).GetMilliseconds(), 0u);
    auto source = WriteSource(fFolder, Parameters(6, 1, false));
    EXPECT_EQ(CX12Transfer::CheckHeader(source->fDocument.get()), 0);
    CRawImageFile empty(CFileSpec(fFolder.Path("none.vxf").c_str()), true, 0);
    EXPECT_EQ(CX12Transfer::CheckHeader(&empty), -1);
    EXPECT_EQ(CX12Transfer::CheckHeader(nullptr), -1);
    CX12Transfer transfer(&camera);
    transfer.SetDestination(CFileSpec(fFolder.Path("x").c_str()), 5);   // kept, read by no one
    EXPECT_EQ(NumberedName(CFileSpec("/a/b/C.vxf"), 0).GetPath(), "/a/b/C.vxf");
    EXPECT_EQ(NumberedName(CFileSpec("/a/b/C.vxf"), 2).GetPath(), "/a/b/C_2.vxf");
    EXPECT_EQ(NumberedName(CFileSpec("/a/b/.C"), 1).GetPath(), "/a/b/.C_1");
}

TEST(X12TransferFilmCurve, FollowsTheBackModelAndTheSoftwareText)
{
    const struct {
        int16_t fModel;
        const char* fText;
        int32_t fCurve;
    } cases[] = {
        {20, "ABC166", 2}, {20, "ABC165", 0}, {20, "ABC", 2}, {52, "any text", 2}, {52, "", 2},
        {5, "x224", 2},    {5, "x223", 0},    {5, "x", 0},    {20, nullptr, 0},  {50, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fModel << " " << (c.fText ? c.fText : "(none)"));
        EXPECT_EQ(DefaultFilmCurve(c.fModel, c.fText), c.fCurve);
    }
}
