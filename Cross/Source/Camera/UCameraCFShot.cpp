// Reading a card back's shots: the header in front of the samples, the samples block by block
// into the raw plane, or the whole shot through the conversion with the back calibration.
//
// Every operation reads either from the capture fetcher (the camera captures through the
// pipeline) or from the back over the command transport. Sizes the device gives (raw and extra
// sizes, header and data lengths) are checked against the buffers they will fill before any
// read: a size that does not fit is refused with a log line.
#include "UCamera.h"

#include "UAlignedBuffer.h"
#include "UCameraData.h"
#include "UCameraHW.h"
#include "UCameraMemory.h"
#include "UCameraTestSize.h"
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureHeader.h"
#include "UCaptureTimingLog.h"
#include "UDalsaCorrection.h"
#include "UDebugManager.h"
#include "UImageData.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegReader.h"
#include "ULosslessReaderFetcher.h"
#include "UMorvaneCFCalibration.h"
#include "UMultiShot.h"
#include "UMutex.h"
#include "UProgress.h"
#include "URawFileFormat.h"
#include "URawImageBuffer.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawPreviewAccumulation.h"
#include "URawPreviewBuilder.h"
#include "URawTiffHeader.h"
#include "USensorTables.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStreamedShotCorrection.h"
#include "UTaskManager.h"
#include "UTiffTags.h"
#include "UWorkerTasks.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The number of the next "DumpBackData%02d.raw"; one counter for the process.
std::atomic<uint32_t> gCFShotDumpNumber{0};

// The correction bits a conversion on the host adds to what the back asked for.
constexpr uint64_t kCFShotAddedBits = 0x1800;
// The raw-correction bit that says the back corrected the samples itself: a file with it reads
// without a calibration block.
constexpr uint64_t kCFShotCorrectedByBackBit = 0x2000;
// The most bytes of a header block this reader accepts from a device.
constexpr uint32_t kCFShotMaxHeaderBytes = 16u * 1024 * 1024;
// The most preview headers a back may send in place of one block.
constexpr int32_t kCFShotMostHeadersInPlace = 64;
// The longest wait for data of a capture the fetcher is still receiving.
constexpr uint32_t kCFShotFetchWaitMs = 5000;
// The header's preview kind of an 8-bit RGB preview (3 bytes a pixel); the others are 6.
constexpr uint8_t kEightBitPreviewKind = 16;

// A picture whose last block was asked for asynchronously keeps its slot on the back: the driver
// lets the slot go when it is asked once more, for no bytes, after that block has landed. A back
// whose slots are all held stores no further exposure, so a series would wait for ever.
void CFShotCloseHostRead(CCameraHW& hw, void* buffer)
{
    int32_t length = 0;
    bool last = true;
    hw.ReadData(buffer, &length, false, &last, false, false);
}

// What arrived of an asynchronous block of `length` bytes once it completed: the block less the
// bytes its transfer did not move, or -1 when it ended with a failed status. Before a block is
// asked for, a call with no block forgets an earlier command's outcome.
int32_t CFShotAsyncBlockArrived(CCameraHW& hw, int32_t length)
{
    const int16_t status = hw.TakeLastAsyncStatus();
    const uint32_t residual = hw.TakeLastAsyncResidual();
    if (status != 0)
        return -1;
    return residual >= uint32_t(std::max(length, 0)) ? 0 : length - int32_t(residual);
}

// The samples of a lossless stream that must hold width x height of them; none when it does not
// decode to exactly that many.
std::unique_ptr<uint16_t[]> DecodedShotStream(const uint8_t* bytes, uint32_t length, int32_t width, int32_t height)
{
    if (!bytes || width <= 0 || height <= 0 || width > 65535 || height > 65535)
        return nullptr;
    const size_t count = size_t(width) * size_t(height);
    std::unique_ptr<uint16_t[]> decoded(new (std::nothrow) uint16_t[count]);
    if (!decoded)
        return nullptr;
    CLosslessJpegReader reader;
    reader.SetExpectedFrame(uint16_t(width), uint16_t(height), 16, 1);
    reader.SetInput(bytes, length);
    const int32_t done = reader.Decode(decoded.get(), 1, -1);
    if (done < 0 || size_t(done) != count) {
        DebugMessage("CCamera: the compressed shot of %u bytes does not decode to %d x %d (%d)", length, width, height,
                     done);
        return nullptr;
    }
    return decoded;
}

// Where the picture lies in the data a read without correction takes as the back sends them.
struct PlainShotLayout {
    int64_t fImageStart = 0;        // samples ahead of the image (the dark rows)
    bool fSwapped = false;          // the samples are in the other byte order than this machine's
    bool fOtherOrder = false;       // the back sends in the other order: its dark rows too
    bool fCompressed = false;       // a stream kept as it came, decoded once the read is whole
    bool fDecoded = false;          // a stream the pipeline decoded: samples in this machine's order
    uint32_t fStreamOffset = 0, fStreamBytes = 0;
};

// The layout of `dataLength` bytes of a `frame`-sample image from the document's raw directory;
// the data from their start in this machine's order without one. A pipeline read decodes a
// compressed capture as it arrives: its samples stand where the stream's bytes would.
PlainShotLayout PlainLayout(CRawImageFile* document, uint32_t dataLength, int64_t frame, bool fetcher,
                            bool otherOrder)
{
    PlainShotLayout layout;
    uint32_t offset = 0, bytes = 0;
    if (!document || !document->GetRawHeader() || !document->GetRawDataLocation(offset, bytes) || bytes == 0 ||
        offset % 2 != 0 || uint64_t(offset) + bytes > dataLength)
        return layout;
    const bool samples = uint64_t(bytes) == uint64_t(frame) * 2;
    layout.fImageStart = offset / 2;
    layout.fSwapped = otherOrder && samples;
    layout.fOtherOrder = otherOrder;
    layout.fCompressed = !samples && !fetcher;
    layout.fDecoded = !samples && fetcher;
    layout.fStreamOffset = offset;
    layout.fStreamBytes = bytes;
    return layout;
}

// Parses the header block into a raw header of its own. Values that lie behind the block (the
// raw strip, the calibration block, dark data the device sends later) keep their tags but are not
// loaded.
CRawTiffHeader* CFShotParseHeader(const uint8_t* bytes, uint32_t length)
{
    if (!bytes || length < 8)
        return nullptr;
    auto header = std::make_unique<CRawTiffHeader>();
    CStreamDirectMemory stream(const_cast<uint8_t*>(bytes), length);
    stream.SetByteOrder(bytes[0] == 'M');
    if (!header->Read(stream, false))
        return nullptr;
    struct sHeldTag {
        int32_t fSlot;
        uint16_t fTag;
        uint16_t fCountTag;     // the strip byte counts of an offset tag, else 0
        bool fHeld = false;
        int32_t fType = 0;
        uint32_t fCount = 0, fValue = 0;
    };
    sHeldTag held[] = {
        {kRawIfd, kStripOffsets, kStripByteCounts},   {kRawIfd, kStripByteCounts, 0},
        {kIfd0, kStripOffsets, kStripByteCounts},     {kIfd0, kStripByteCounts, 0},
        {kPreviewIfd, kStripOffsets, kStripByteCounts}, {kPreviewIfd, kStripByteCounts, 0},
        {kMakerNoteIfd, kCorrectionDataMaker, 0},     {kMakerNoteIfd, kExtraPreviewDarkDataMaker, 0},
        {kMakerNoteIfd, kTopBlackDataMaker, 0},
    };
    auto info = [&](int32_t slot, uint16_t tag, int32_t& type, uint32_t& count, uint32_t& value) {
        const void* data = nullptr;
        return header->GetTagInfo(slot, tag, type, count, value, data);
    };
    for (size_t i = 0; i < std::size(held); ++i) {
        sHeldTag& entry = held[i];
        if (!info(entry.fSlot, entry.fTag, entry.fType, entry.fCount, entry.fValue))
            continue;
        uint64_t end = 0;
        if (entry.fCountTag != 0) {
            int32_t type = 0;
            uint32_t count = 0, bytesValue = 0;
            if (entry.fCount != 1 || !info(entry.fSlot, entry.fCountTag, type, count, bytesValue) || count != 1)
                end = UINT64_MAX;
            else
                end = uint64_t(entry.fValue) + bytesValue;
        } else if (entry.fTag == kStripByteCounts) {
            // Held together with its offsets.
            end = held[i - 1].fHeld ? UINT64_MAX : 0;
        } else {
            end = uint64_t(entry.fValue) + entry.fCount;
        }
        if (end > length) {
            entry.fHeld = true;
            header->RemoveTag(entry.fSlot, entry.fTag);
        }
    }
    const bool loaded = header->LoadAllTagData(stream);
    for (const sHeldTag& entry : held)
        if (entry.fHeld)
            header->SetTag(entry.fSlot, entry.fTag, entry.fType, entry.fCount, entry.fValue, nullptr, false);
    return loaded ? header.release() : nullptr;
}

bool CFShotParseIntoDocument(CRawImageFile* document, const uint8_t* bytes, uint32_t length)
{
    CRawTiffHeader* header = CFShotParseHeader(bytes, length);
    if (!header)
        return false;
    document->SetRawTiffHeader(header);
    return true;
}

std::string CFShotTemporaryFolder()
{
    std::string folder = gStreamFactory ? gStreamFactory->GetTemporaryFolder().GetPath() : std::string();
    if (folder.empty())
        folder = "/tmp";
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

// The size of the next request at `position` of `length`: a whole block, or the rest rounded up
// to 512 bytes for the last one.
int32_t CFShotRequestSize(uint32_t length, uint32_t position, int32_t blockSize, bool& last)
{
    const uint64_t rest = uint64_t(length) - position;
    last = rest <= uint64_t(blockSize);
    if (!last)
        return blockSize;
    return int32_t((uint64_t(length) + 511 - position) / 512 * 512);
}

// Splits sample pairs into rows of the dump buffer: the first of a pair into the left half from
// the row's start, the second into the right half from the row's end. Full sets of 16 rows go to
// the file.
class CCFShotDumpSplitter {
public:
    CCFShotDumpSplitter(uint16_t* buffer, int32_t width, CStream* file) : fBuffer(buffer), fWidth(width), fFile(file)
    {
    }
    // A block may end between the two samples of a pair: the first waits for the next block.
    void Add(const uint16_t* samples, int64_t count)
    {
        const int32_t pairs = fWidth / 2;
        for (int64_t i = 0; i < count; ++i) {
            if (!fHaveFirst) {
                fFirst = samples[i];
                fHaveFirst = true;
                continue;
            }
            fHaveFirst = false;
            uint16_t* row = fBuffer + size_t(fRow) * size_t(fWidth);
            row[fPair] = fFirst;
            row[fWidth - 1 - fPair] = samples[i];
            if (++fPair == pairs) {
                fPair = 0;
                if (++fRow == kRows)
                    Flush();
            }
        }
    }
    // Writes the rows begun.
    void Finish()
    {
        if (fPair > 0)
            ++fRow;
        if (fRow > 0)
            Flush();
    }
    static constexpr int32_t kRows = 16;

private:
    void Flush()
    {
        if (fFile)
            fFile->WriteBytes(fBuffer, int32_t(size_t(fRow) * size_t(fWidth) * 2));
        fRow = 0;
        fPair = 0;
    }
    uint16_t* fBuffer;
    int32_t fWidth;
    CStream* fFile;
    int32_t fRow = 0;
    int32_t fPair = 0;
    bool fHaveFirst = false;
    uint16_t fFirst = 0;
};

}   // namespace

bool CCamera::ReadsFromFetcher() const
{
    return fCaptureFetcher && fHW && fHW->GetConnectionMode(false) == 1 && fCameraState == 1;
}

// ---- The header ----

bool CCamera::MetaDataFromMorvaneCF(bool headerRead, int32_t& orientation, int32_t& imageId, int32_t& rawWidth,
                                    int32_t& rawHeight, int32_t& extraWidth, int32_t& extraHeight, uint64_t& value,
                                    uint32_t& backExposure, bool withPreview, uint8_t* headerCopy)
{
    CRawImageFile* document = fCaptureInfo.GetDocument();
    uint32_t headerSize = kCFShotHeaderBytes;
    if (withPreview) {
        const sStorageRecord* storage = fHW ? fHW->GetStorageRecord() : nullptr;
        if (storage && storage->fHeaderSize > 0)
            headerSize = storage->fHeaderSize;
    }
    if (headerSize < kCFShotHeaderBytes || headerSize > kCFShotMaxHeaderBytes) {
        DebugMessage("CCamera::MetaDataFromMorvaneCF header size %u refused", headerSize);
        return false;
    }
    const bool dump = IsDebugKeySet("dumprawheader");

    CCaptureSettings settings;
    std::vector<uint8_t> ownPreview;          // the preview pixels when the header is ours
    const uint8_t* previewPixels = nullptr;
    const uint16_t* previewSecond = nullptr;
    size_t secondBytes = 0;                   // what the second block holds, whatever the header says
    bool previewAtHand = false;
    std::unique_ptr<CRawTiffIFD> metadata;

    if (ReadsFromFetcher()) {
        const int32_t id = fCaptureFetcher->FindPreviewCapture(0, true, false);
        if (id < 0)
            return false;
        std::vector<uint8_t> block;
        {
            CMutexProtector lock(fCaptureFetcher->GetMutex());
            CCaptureData* capture = fCaptureFetcher->CaptureDataForID(id);
            CCaptureHeader* header = capture ? capture->GetHeader() : nullptr;
            if (!header)
                return false;
            fCaptureFetcher->CopyHeaderBlock(id, block);
            settings = header->GetSettings();
            if (!capture->IsPreviewConsumed()) {
                const uint8_t* pixels = header->GetPreviewData();
                if (withPreview && capture->HasPreview() && pixels) {
                    const size_t bytes = size_t(settings.fPreviewWidth) * settings.fPreviewHeight *
                                         (settings.fPreviewType == kEightBitPreviewKind ? 3 : 6);
                    ownPreview.assign(pixels, pixels + bytes);
                    previewAtHand = true;
                }
                capture->SetPreviewConsumed(true);
            }
        }
        if (dump) {
            DebugLog("Remote capture header: %dl", int32_t(block.size()));
            WriteDumpFile("rawheader", block.data(), block.size());
        }
        fCFShotBigEndian = !block.empty() && block[0] == 'M';
        if (document && !block.empty()) {
            if (headerCopy)
                std::memcpy(headerCopy, block.data(), std::min<size_t>(block.size(), kCFShotHeaderBytes));
            if (!CFShotParseIntoDocument(document, block.data(), uint32_t(block.size()))) {
                DebugMessage("CCamera::MetaDataFromMorvaneCF header of capture %d cannot be read", id);
                return false;
            }
        }
        orientation = settings.fOrientation;
    } else {
        if (!fHW || !document)
            return false;
        if (dump)
            DebugLog("Capture from host");
        CAlignedBuffer aligned(2048);
        auto* block = static_cast<uint8_t*>(aligned.Allocate(headerSize));
        if (!block)
            return false;
        std::memset(block, 0, headerSize);
        bool preview = withPreview;
        if (fHW->ReadImageHeaderBlock(block, &preview, 49) != 0)
            return false;
        fCFShotBigEndian = block[0] == 'M';
        if (headerRead) {
            document->SetRawCorrectionFlags(value);
        } else if (!CFShotParseIntoDocument(document, block, headerSize)) {
            DebugMessage("CCamera::MetaDataFromMorvaneCF the back's header cannot be read");
            return false;
        }
        orientation = document->GetOrientation();
        if (headerCopy)
            std::memcpy(headerCopy, block, kCFShotHeaderBytes);
        std::memset(static_cast<void*>(&settings), 0, sizeof settings);
        document->FillCaptureRecord(settings);
        // The record the back's header fills has no white gains: the header's as-shot neutral
        // gives them, so that a 16-bit or fast preview on a camera without gains of its own is
        // balanced as shot instead of drawn with 1.0.
        document->GetAsShotNeutral(settings.fNeutralGains);
        if (preview) {
            // An 8-bit preview (kind 16, drawn through the tone table that travels with it) is
            // the first directory's 8-bit strip of 3 bytes a pixel, of that directory's size (the
            // record has the size of a 16-bit preview, which such a header has none of); any
            // other is 16-bit, 6 bytes a pixel.
            const bool eightBit = settings.fPreviewType == kEightBitPreviewKind;
            int32_t width = 0, height = 0;
            if (eightBit && document->GetPreviewSize(false, width, height) && width > 0 && height > 0 &&
                width <= UINT16_MAX && height <= UINT16_MAX) {
                settings.fPreviewWidth = uint16_t(width);
                settings.fPreviewHeight = uint16_t(height);
            }
            uint32_t offset = 0, bytes = 0;
            const uint32_t wanted = uint32_t(settings.fPreviewWidth) * settings.fPreviewHeight * (eightBit ? 3 : 6);
            if (document->GetPreviewStrip(!eightBit, offset, bytes) && wanted > 0 && bytes >= wanted &&
                uint64_t(offset) + wanted <= headerSize) {
                ownPreview.assign(block + offset, block + offset + wanted);
                previewAtHand = true;
                uint32_t darkOffset = 0, darkBytes = 0;
                if (document->GetExtraPreviewDarkData(darkOffset, darkBytes) && darkBytes > 0 &&
                    uint64_t(darkOffset) + darkBytes <= headerSize && darkBytes % 2 == 0) {
                    ownPreview.resize(size_t(wanted) + darkBytes);
                    std::memcpy(ownPreview.data() + wanted, block + darkOffset, darkBytes);
                    previewSecond = reinterpret_cast<const uint16_t*>(ownPreview.data() + wanted);
                    secondBytes = darkBytes;
                }
            }
        }
        if (CRawTiffHeader* raw = document->GetRawHeader())
            if (const CRawTiffIFD* exif = raw->GetIFD(kExifIfd))
                metadata = std::make_unique<CRawTiffIFD>(*exif);
    }
    if (previewAtHand)
        previewPixels = ownPreview.data();
    if (previewSecond && ownPreview.size() <= size_t(settings.fPreviewWidth) * settings.fPreviewHeight *
                                                   (settings.fPreviewType == kEightBitPreviewKind ? 3 : 6))
        previewSecond = nullptr;
    if (!previewSecond)
        secondBytes = 0;

    // The extra area of the shot is the dark area the back sends ahead of the raw image (as wide
    // as a sensor row); the extra dark data of the preview travel in the header.
    const int32_t areaWidth = std::max<int32_t>(settings.fTopBlackSizeMax, 0);
    const int32_t areaHeight = std::max<int32_t>(settings.fTopBlackSizeMin, 0);
    // The device's sizes must fit the raw plane the samples go to.
    const int64_t capacity = RawPlaneCapacity();
    const int64_t samples = int64_t(settings.fRawWidth) * settings.fRawHeight + int64_t(areaWidth) * areaHeight;
    if (capacity <= 0 || samples > capacity) {
        DebugMessage("CCamera::MetaDataFromMorvaneCF %d x %d with %d x %d extra does not fit the raw plane of %lld",
                     settings.fRawWidth, settings.fRawHeight, areaWidth, areaHeight, (long long)capacity);
        return false;
    }

    if (document) {
        document->StripCorrectionData(2);
        document->SetCaptureSource(fCameraState == 1 ? 2 : 1);
    }
    imageId = int32_t(settings.fImageIdLow);
    rawWidth = settings.fRawWidth;
    rawHeight = settings.fRawHeight;
    extraWidth = areaWidth;
    extraHeight = areaHeight;
    value = settings.fRawCorrectionFlags;
    backExposure = uint32_t(settings.fExposureTiming[0]);
    if (fHW)
        SetISOValue(fHW->GetBaseIso() * settings.fWhiteLevelGain, "MetaDataFromMorvaneCF");
    fShutter = uint32_t(uint16_t(settings.fExposureNumerator)) * 65536u + uint16_t(settings.fExposureDenominator);
    fAperture = uint32_t(settings.fFNumberPacked);
    fFocalLength = uint32_t(settings.fFocalLength);
    // The lens record of the header: five coefficients' worth of bytes and the byte that says
    // whether they hold a lens.
    static_assert(sizeof fLensDiffusion == sizeof settings.fImprint, "the lens record fills the coefficients");
    std::memcpy(fLensDiffusion, settings.fImprint, sizeof fLensDiffusion);
    fLensDiffusionKind = 2 * settings.fImprintValid;
    // The insertion is told what the blocks hold: a header may ask for a larger companion block
    // than its tag carries.
    if (previewPixels && fPreviewTarget.fMode != 0)
        ShowPreview(&settings, 1, previewPixels, previewSecond, nullptr, false, ownPreview.size() - secondBytes,
                    secondBytes);
    if (!metadata && document)
        if (CRawTiffHeader* raw = document->GetRawHeader())
            if (const CRawTiffIFD* exif = raw->GetIFD(kExifIfd))
                metadata = std::make_unique<CRawTiffIFD>(*exif);
    SetCFShotMetadata(metadata.get());
    return true;
}

bool CCamera::WriteDumpFile(const std::string& path, const uint8_t* bytes, size_t length)
{
    std::unique_ptr<CReplacingStream> file(gStreamFactory ? gStreamFactory->NewReplacingStream(CFileSpec(path.c_str()))
                                                          : nullptr);
    if (!file)
        return false;
    if (length > size_t(INT32_MAX) || file->WriteBytes(bytes, int32_t(length)) != 0) {
        file->Discard();
        return false;
    }
    return file->Commit() == 0;
}

int64_t CCamera::RawPlaneCapacity() const
{
    if (!fRawBuffer || !fRawBuffer->GetPlane(CRawImageBuffer::kRawPlane))
        return 0;
    if (fCameraMemory && fCameraMemory->GetBufferSize() > 0)
        return fCameraMemory->GetBufferSize();
    return fRawBuffer->GetPixelCount();
}

bool CCamera::StorePlainShotData(uint32_t dataLength)
{
    std::unique_ptr<uint16_t[]> decoded = std::move(fPlainShotSamples);
    const int64_t decodedCount = std::exchange(fPlainShotSampleCount, 0);
    const bool pipelineDecoded = std::exchange(fPlainShotDecoded, false);
    CRawImageFile* document = fCaptureInfo.GetDocument();
    CRawTiffHeader* header = document ? document->GetRawHeader() : nullptr;
    const uint16_t* plane = fRawBuffer ? fRawBuffer->GetPlane(CRawImageBuffer::kRawPlane) : nullptr;
    uint32_t offset = 0, byteCount = 0;
    int32_t width = 0, height = 0;
    if (!header || !plane || !document->GetRawDataLocation(offset, byteCount) ||
        !CRawImageFileData::GetRawSize(header, width, height) || width <= 0 || height <= 0) {
        DebugMessage("CCamera::StorePlainShotData the document has no raw data to take the shot");
        return false;
    }
    // Samples whose flags still ask for the host's correction need the back's calibration, which
    // this read never had and the file would not carry: such a file keeps samples no reader gives
    // out, so the shot fails here rather than being saved as a capture. Flags of exactly 1 say the
    // back left nothing to correct.
    if (const uint64_t flags = document->GetRawCorrectionFlags();
        flags != 1 && (flags & kCFShotCorrectedByBackBit) == 0) {
        DebugLog("CCamera::StorePlainShotData the shot's raw correction 0x%llx asks for the back's calibration, "
                 "which the camera does not have: the shot is not stored",
                 (unsigned long long)flags);
        return false;
    }
    // The raw directory's strip, relative to the data the back sent after its header: what was
    // read and what the plane holds bound it.
    const uint64_t end = uint64_t(offset) + byteCount;
    const uint64_t held = uint64_t(std::max<int64_t>(RawPlaneCapacity(), 0)) * 2;
    if (byteCount == 0 || offset % 2 != 0 || end > dataLength || end > held) {
        DebugMessage("CCamera::StorePlainShotData raw data at %u of %u bytes lie outside the %u bytes read", offset,
                     byteCount, dataLength);
        return false;
    }
    // A compressed capture the pipeline decoded left its samples where the stream stood: they are
    // stored uncompressed, as they are.
    if (pipelineDecoded) {
        byteCount = uint32_t(std::min<uint64_t>(uint64_t(width) * uint64_t(height) * 2, UINT32_MAX));
        if (uint64_t(offset) + byteCount > dataLength || uint64_t(offset) + byteCount > held) {
            DebugMessage("CCamera::StorePlainShotData the decoded samples at %u of %u bytes lie outside the %u bytes "
                         "read",
                         offset, byteCount, dataLength);
            return false;
        }
    }
    const bool samples = uint64_t(width) * uint64_t(height) * 2 == byteCount;
    header->RemoveBuffer(kRawIfd, kStripOffsets);
    CRawTiffBuffer* block = header->GetBuffer(kRawIfd, kStripOffsets, byteCount, samples, 1, nullptr);
    if (!block || !block->GetData()) {
        DebugMessage("CCamera::StorePlainShotData no memory for %u bytes", byteCount);
        return false;
    }
    const auto* from = reinterpret_cast<const uint8_t*>(plane) + offset;
    std::memcpy(block->GetData(), from, byteCount);
    if (pipelineDecoded && !CRawImageFileData::SetDataFormat(header, kRawFormatMosaic, false)) {
        DebugMessage("CCamera::StorePlainShotData the decoded samples cannot be marked uncompressed");
        return false;
    }
    // Uncompressed samples are kept in this machine's order; a compressed stream as it came.
    if (samples && !pipelineDecoded && fCFShotBigEndian != (std::endian::native == std::endian::big)) {
        uint16_t* values = block->GetData();
        for (uint32_t i = 0; i < byteCount / 2; ++i)
            values[i] = uint16_t((values[i] << 8) | (values[i] >> 8));
    }
    // The dark rows the back sent ahead of the raw image stay with it, byte for byte; rows the
    // read did not hold would leave the entry pointing at nothing, so it goes.
    uint32_t topOffset = 0, topBytes = 0;
    if (CRawImageFileData::GetTopBlackData(header, topOffset, topBytes) && topBytes > 0) {
        const uint64_t topEnd = uint64_t(topOffset) + topBytes;
        void* top = topEnd <= dataLength && topEnd <= held ? CRawTiffTag::NewData(topBytes) : nullptr;
        if (top) {
            std::memcpy(top, reinterpret_cast<const uint8_t*>(plane) + topOffset, topBytes);
            if (!header->SetTagData(kMakerNoteIfd, kTopBlackDataMaker, top, topBytes, true, eTiffUndefined))
                top = nullptr;
        }
        if (!top) {
            DebugMessage("CCamera::StorePlainShotData the dark rows at %u of %u bytes are not kept", topOffset,
                         topBytes);
            header->RemoveTag(kMakerNoteIfd, kTopBlackDataMaker);
            header->RemoveTag(kMakerNoteIfd, kTopBlackSizeMaker);
        }
    }
    // The back's own preview went with the header's correction data: the document's preview is
    // planned and built from the samples as the conversion does from its corrected ones. A
    // compressed stream is kept as it came and decoded once for the preview; a stream that does
    // not decode to the raw size leaves the shot unsaved.
    const uint16_t* previewSamples = block->GetData();
    if (decodedCount != int64_t(width) * height)
        decoded.reset();
    if (!samples) {
        if (!decoded)
            decoded = DecodedShotStream(reinterpret_cast<const uint8_t*>(block->GetData()), byteCount, width, height);
        if (!decoded)
            return false;
        previewSamples = decoded.get();
    }
    CCameraData data(document, nullptr, false, header);
    // A shot the back corrected itself says so with the raw-correction flags 1: the file says
    // every correction is made, as the conversion without a calibration writes it, or a reader
    // would look for a calibration to correct its samples with and give none.
    if (document->GetRawCorrectionFlags() == 1 && !data.SetupCalibration(1, 0)) {
        DebugMessage("CCamera::StorePlainShotData the corrected shot's flags cannot be written");
        return false;
    }
    if (!data.SetPreviewDimensions() || !data.WritePreview(previewSamples, false)) {
        DebugMessage("CCamera::StorePlainShotData the preview of %d x %d samples was not made", width, height);
        return false;
    }
    // The document holds what the back sent; the raw plane now holds the picture, in this
    // machine's order from its first row, as a calibrated read leaves it, for the preview drawn
    // from it and whatever else looks at the capture's samples.
    if (int64_t(width) * height <= RawPlaneCapacity())
        std::memcpy(fRawBuffer->GetPlane(CRawImageBuffer::kRawPlane), previewSamples,
                    size_t(width) * size_t(height) * sizeof(uint16_t));
    return true;
}

// ---- The samples, block by block ----

int32_t CCamera::ReadMorvaneCFShot(int32_t orientation, int32_t width, int32_t height, uint32_t dataLength,
                                   CStreamedShotCorrection* correction, CMultiShot* merge, bool buildPreview,
                                   const uint8_t* headerDump, CStream* dumpFile, uint16_t* dumpBuffer,
                                   int32_t dumpBufferSamples, CProgress* progress)
{
    CRawImageBuffer* raw = fRawBuffer.get();
    uint16_t* plane = raw ? raw->GetPlane(CRawImageBuffer::kRawPlane) : nullptr;
    if (!raw || !plane || !fHW) {
        DebugMessage("CCamera::ReadMorvaneCFShot() return %d", -1);
        return -1;
    }
    const bool fetcher = ReadsFromFetcher();

    // Step 1.
    raw->SetRotation(orientation);
    double gains[3] = {1, 1, 1};
    raw->GetChannelGains(gains);
    const double reduction = gains[0] == gains[1] && gains[1] == gains[2] ? gains[0] : 1.0;

    // Step 2.
    if (correction) {
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        correction->GetActiveArea(top, left, bottom, right);
        width = right - left;
        height = bottom - top;
        correction->Reset();
    }

    // The device's sizes must fit what they fill, before anything is read.
    const int64_t capacity = RawPlaneCapacity();
    const int64_t frame = int64_t(width) * height;
    const char* refused = nullptr;
    if (width <= 0 || height <= 0 || frame > capacity)
        refused = "the raw plane";
    else if ((int64_t(dataLength) + 1) / 2 > capacity)
        refused = "the raw plane";
    else if (dumpBuffer && (dumpBufferSamples < CCFShotDumpSplitter::kRows * int64_t(width) || width < 2))
        refused = "the dump buffer";
    if (refused) {
        DebugMessage("CCamera::ReadMorvaneCFShot %d x %d, %u bytes do not fit %s", width, height, dataLength, refused);
        DebugMessage("CCamera::ReadMorvaneCFShot() return %d", -1);
        return -1;
    }
    std::unique_ptr<uint16_t[]> wholeFrame(buildPreview ? fStitchInterface.AllocCorrectionBuffer(fSensorType, frame)
                                                        : nullptr);

    // Step 3.
    if (merge && fCameraMemory && !merge->fBuffer)
        GiveMergeShotBlock(*merge, *raw);

    // Step 4.
    const CRawBufferPreview& store = raw->GetPreviewRecord();
    uint16_t* previewStore = store.GetBuffer();
    const int32_t previewWidth = store.GetWidth(), previewHeight = store.GetHeight();
    const int32_t blackLevel = raw->GetInfoValue();
    CRawPreviewBuilder builder;
    const bool previewing = buildPreview && previewStore && previewWidth > 0 && previewHeight > 0;
    if (previewing) {
        builder.Init(width, height, 0, 0, previewWidth, previewHeight, std::max(fPreviewTarget.fFactor, 1),
                     previewStore, orientation, blackLevel, true);
        builder.SetReduction(reduction);
    }
    auto accumulate = [&](const uint16_t* samples, int64_t first, int64_t count) {
        if (!previewing || count <= 0)
            return;
        if (wholeFrame) {
            if (first < frame)
                std::memcpy(wholeFrame.get() + first, samples, size_t(std::min(count, frame - first)) * 2);
        } else if (blackLevel != 0) {
            AccumulateRawPreviewDual(builder, samples, count);
        } else {
            AccumulateRawPreview(builder, samples, count);
        }
    };
    // Without a correction the data come as the back sent them: the dark rows ahead of the image
    // (where the document's raw directory places the image) are not part of the picture, the
    // samples keep the capture's byte order, and a compressed stream is decoded once it is whole.
    fPlainShotSamples.reset();
    fPlainShotSampleCount = 0;
    PlainShotLayout plain;
    if (!correction)
        plain = PlainLayout(fCaptureInfo.GetDocument(), dataLength, frame, fetcher,
                            fCFShotBigEndian != (std::endian::native == std::endian::big));
    fPlainShotDecoded = plain.fDecoded;
    auto handOnPlain = [&](const uint16_t* samples, int64_t at, int64_t count) {
        if (!previewing || plain.fCompressed)
            return;
        const int64_t begin = std::max(at, plain.fImageStart);
        const int64_t end = std::min(at + count, plain.fImageStart + frame);
        if (end <= begin)
            return;
        samples += begin - at;
        if (!plain.fSwapped) {
            accumulate(samples, begin - plain.fImageStart, end - begin);
            return;
        }
        uint16_t swapped[2048];
        for (int64_t i = begin; i < end; i += 2048) {
            const int64_t n = std::min<int64_t>(2048, end - i);
            for (int64_t k = 0; k < n; ++k)
                swapped[k] = uint16_t(samples[i - begin + k] << 8 | samples[i - begin + k] >> 8);
            accumulate(swapped, i - plain.fImageStart, n);
        }
    };

    // Step 5.
    // A preview header that arrives in place of a block must fit the block.
    int32_t blockSize = fHW->MaxBlockSize();
    if (const sStorageRecord* storage = fHW->GetStorageRecord())
        if (storage->fHeaderSize <= kCFShotMaxHeaderBytes)
            blockSize = std::max(blockSize, int32_t((storage->fHeaderSize + 3) / 4 * 4));
    if (blockSize <= 0) {
        DebugMessage("CCamera::ReadMorvaneCFShot() return %d", -1);
        return -1;
    }
    // Room for a last request rounded up to 512 bytes.
    const uint32_t blockRoom = (uint32_t(blockSize) + 511) / 512 * 512;
    CAlignedBuffer aligned(2048);
    auto* blocks = static_cast<uint8_t*>(aligned.Allocate(2 * blockRoom));
    if (!blocks) {
        DebugMessage("CCamera::ReadMorvaneCFShot() return %d", -3);
        return -3;
    }
    uint8_t* buffers[2] = {blocks, blocks + blockRoom};

    // Step 6.
    // Named once the read is over, whatever its outcome: a dump of a failed read is the one wanted.
    std::unique_ptr<CReplacingStream> headerFile;
    if (headerDump) {
        char name[32];
        snprintf(name, sizeof name, "DumpBackData%02u.raw", gCFShotDumpNumber.fetch_add(1) % 100);
        if (gStreamFactory)
            headerFile.reset(gStreamFactory->NewReplacingStream(CFileSpec((CFShotTemporaryFolder() + name).c_str())));
        if (headerFile)
            headerFile->WriteBytes(headerDump, int32_t(kCFShotHeaderBytes));
    }
    CCFShotDumpSplitter splitter(dumpBuffer, width, dumpFile);

    // Step 7: the first block.
    int32_t result = 0;
    int32_t captureId = -1;
    bool compressed = false;
    std::unique_ptr<CLosslessReaderFetcher> reader;
    uint32_t position = 0;              // bytes asked of the source
    int32_t current = 0;
    int32_t currentLength = 0;
    bool currentLast = false;

    // The next bytes of a pipeline capture into `destination`: decoded samples or the bytes as
    // received, until `wanted` are in or the capture ends.
    auto fetchPlain = [&](uint8_t* destination, int32_t wanted) -> int32_t {
        int32_t got = 0;
        uint32_t waited = 0;
        while (got < wanted) {
            bool end = false, decodeError = false;
            const int32_t n = fCaptureFetcher->ReadCaptureData(captureId, destination + got, wanted - got, &end,
                                                               &decodeError);
            if (decodeError)
                return -1;
            if (n > 0) {
                got += n;
                waited = 0;
                continue;
            }
            if (end)
                break;
            if (!fCaptureFetcher->IsDeviceConnected() || waited >= kCFShotFetchWaitMs)
                return -1;
            DelayMilliseconds(1);
            ++waited;
        }
        return got;
    };
    // A compressed capture starts with its top dark samples as they are; the lossless stream
    // follows them.
    int32_t topBytes = 0, topTaken = 0;
    auto fetch = [&](uint8_t* destination, int32_t wanted) -> int32_t {
        if (!compressed)
            return fetchPlain(destination, wanted);
        int32_t got = 0;
        if (topTaken < topBytes) {
            got = fetchPlain(destination, std::min(wanted, topBytes - topTaken));
            if (got < 0)
                return -1;
            topTaken += got;
            if (topTaken < topBytes)
                return got;
        }
        const int32_t samples = (wanted - got) / 2;
        if (samples > 0 && reader->Decode(reinterpret_cast<uint16_t*>(destination + got), samples) != 0)
            return -1;
        return got + samples * 2;
    };

    // A request of the host, asked again while a preview header arrives in its place.
    auto request = [&](uint8_t* destination, int32_t size, bool first, bool& last, bool async,
                       int32_t& delivered) -> int32_t {
        // A back that keeps sending headers in place of the data gives up the read.
        for (int32_t headers = 0; headers < kCFShotMostHeadersInPlace; ++headers) {
            int32_t length = size;
            bool lastFlag = last;
            const int32_t status = fHW->ReadData(destination, &length, first, &lastFlag, async, !first);
            if (status == -9) {
                ShowCFShotPreview(destination, uint32_t(std::min<int32_t>(size, int32_t(blockRoom))));
                fLastPreviewId = length;
                continue;
            }
            // A header without a usable preview took the block's place all the same.
            if (status == -16)
                continue;
            delivered = length;
            last = lastFlag;
            return status;
        }
        DebugMessage("CCamera::ReadMorvaneCFShot %d headers in place of a block", kCFShotMostHeadersInPlace);
        delivered = 0;
        return -1;
    };

    if (dataLength > 0) {
        if (fetcher) {
            captureId = fCaptureFetcher->FindPreviewCapture(0, true, false);
            CCaptureSettings settings;
            bool known = false;
            if (captureId >= 0) {
                CMutexProtector lock(fCaptureFetcher->GetMutex());
                if (CCaptureData* capture = fCaptureFetcher->CaptureDataForID(captureId))
                    if (CCaptureHeader* header = capture->GetHeader()) {
                        settings = header->GetSettings();
                        known = true;
                    }
            }
            if (!known) {
                result = -1;
            } else {
                // A capture decoded on arrival is read as samples already.
                compressed = settings.fRawIsJpeg != 0 && !fCaptureFetcher->IsDecompressing(captureId);
                if (compressed) {
                    topBytes = 2 * int32_t(settings.fTopBlackSizeMax) * int32_t(settings.fTopBlackSizeMin);
                    reader = std::make_unique<CLosslessReaderFetcher>(fCaptureFetcher.get(), captureId);
                    reader->SetExpectedFrame(settings.fRawWidth, settings.fRawHeight, 16, 1);
                }
                if (IsDebugKeySet("dumpcf")) {
                    char name[32];
                    snprintf(name, sizeof name, "IM%d", captureId);
                    CMutexProtector lock(fCaptureFetcher->GetMutex());
                    if (CCaptureData* capture = fCaptureFetcher->CaptureDataForID(captureId))
                        capture->Dump((CFShotTemporaryFolder() + name).c_str());
                }
                const int32_t size = CFShotRequestSize(dataLength, 0, blockSize, currentLast);
                const int32_t got = fetch(buffers[0], std::min<int32_t>(size, int32_t(dataLength)));
                if (got < 0)
                    result = -1;
                currentLength = got;
                position = uint32_t(std::min<int64_t>(size, dataLength));
            }
        } else {
            const int32_t size = CFShotRequestSize(dataLength, 0, blockSize, currentLast);
            int32_t delivered = 0;
            const int32_t status = request(buffers[0], size, true, currentLast, false, delivered);
            // A block the transport failed or moved short is a failed read, never a cancel: the
            // loop below reports it with the bytes that arrived.
            currentLength = status < 0 ? -1 : delivered;
            position = uint32_t(std::min<int64_t>(size, dataLength));
        }
    }

    // Step 8: the block loop.
    uint32_t done = 0;                  // bytes processed
    bool askedAsync = false;            // a block was asked of the host asynchronously
    int32_t rowsDone = 0;               // image rows the correction finished
    int32_t blockNumber = 0;
    std::vector<uint8_t> carry;         // an odd byte left over from a block
    while (result == 0 && done < dataLength) {
        if (progress)
            progress->SetFraction(double(done) / double(dataLength));
        // The block must hold what its request promised: a short one leaves the frame short.
        const uint32_t expected = std::min<uint32_t>(dataLength - done, uint32_t(currentLast ? dataLength - done
                                                                                             : uint32_t(blockSize)));
        if (currentLength < 0 || uint32_t(currentLength) < expected) {
            DebugMessage("CCamera::ReadMorvaneCFShot short block at %u: %d of %u bytes", done, currentLength, expected);
            result = -1;
            break;
        }
        // The next request goes out before this block is worked on.
        const int32_t next = 1 - current;
        bool nextLast = false;
        int32_t nextLength = 0;
        int32_t nextStatus = 0;
        const bool more = position < dataLength;
        if (more && !fetcher) {
            const int32_t size = CFShotRequestSize(dataLength, position, blockSize, nextLast);
            CFShotAsyncBlockArrived(*fHW, 0);
            nextStatus = request(buffers[next], size, false, nextLast, true, nextLength);
            askedAsync = true;
            position += uint32_t(std::min<int64_t>(size, int64_t(dataLength) - position));
        }

        // The current block.
        const uint32_t bytes = expected;
        const uint8_t* block = buffers[current];
        const auto* samples = reinterpret_cast<const uint16_t*>(block);
        const int64_t count = bytes / 2;
        if (dumpFile && !dumpBuffer)
            dumpFile->WriteBytes(block, int32_t(bytes));
        if (dumpBuffer)
            splitter.Add(samples, count);
        if (headerFile)
            headerFile->WriteBytes(block, int32_t(bytes));
        if (correction) {
            const int32_t finished = correction->Feed(samples, int32_t(count), plane, size_t(capacity), ~0u);
            if (finished > 0) {
                const int32_t rows = std::min(finished + 1, height);
                if (rows > rowsDone) {
                    accumulate(plane + int64_t(rowsDone) * width, int64_t(rowsDone) * width,
                               int64_t(rows - rowsDone) * width);
                    rowsDone = rows;
                }
            }
        } else {
            const int64_t at = done / 2;
            handOnPlain(samples, at, count);
            std::memcpy(plane + at, samples, size_t(count) * 2);
        }
        done += bytes;
        ++blockNumber;

        if (fetcher) {
            if (done < dataLength) {
                const int32_t size = CFShotRequestSize(dataLength, position, blockSize, nextLast);
                const int32_t wanted = int32_t(std::min<int64_t>(size, int64_t(dataLength) - position));
                nextLength = fetch(buffers[next], wanted);
                position += uint32_t(wanted);
                if (nextLength < 0)
                    result = -1;
            }
            const int32_t newest = fCaptureFetcher->FindPreviewCapture(-1, false, false);
            if (newest > 0 && newest != captureId)
                ShowNewestFetchedPreview(newest);
            if (blockNumber % 6 == 0 && !fCaptureFetcher->IsFetchBusy() &&
                fHW->CountRemoteImages(false, nullptr, nullptr) > 0)
                fCaptureFetcher->StartFetch(nullptr);
        } else if (more) {
            // A cancel still lets the block in flight land before its buffer goes.
            while (nextStatus == 1 && fHW->PollAsyncCommand())
                if (result == 0 && progress && progress->IsCancelled())
                    result = -2;
            // A block that failed or came short on the wire counts as short when it is worked on.
            if (nextStatus < 0)
                nextLength = -1;
            else if (nextStatus == 1)
                nextLength = CFShotAsyncBlockArrived(*fHW, nextLength);
        }
        current = next;
        currentLength = nextLength;
        currentLast = nextLast;
        if (result == 0 && progress && progress->IsCancelled())
            result = -2;
    }
    if (result == 0 && askedAsync)
        CFShotCloseHostRead(*fHW, buffers[0]);
    if (dumpBuffer)
        splitter.Finish();
    if (headerFile && headerFile->Commit() != 0)
        DebugLog("CCamera::ReadMorvaneCFShot() the header dump was not written");

    // The rows the correction finished last; a compressed stream kept as sent, decoded whole.
    if (result == 0 && correction && rowsDone < height)
        accumulate(plane + int64_t(rowsDone) * width, int64_t(rowsDone) * width, int64_t(height - rowsDone) * width);
    // A merge takes its shot from the raw plane in this machine's order, whatever the back's: the
    // dark rows ahead of the picture and its samples sent plainly are turned round there (a
    // compressed stream is decoded in this machine's order, below or by the pipeline's reader).
    if (result == 0 && merge && plain.fOtherOrder) {
        const int64_t end = std::min<int64_t>(plain.fImageStart + (plain.fSwapped ? frame : 0),
                                              std::min<int64_t>(capacity, dataLength / 2));
        for (int64_t i = 0; i < end; ++i)
            plane[i] = uint16_t(plane[i] << 8 | plane[i] >> 8);
    }
    // A merge takes its shot from the raw plane: the stream's samples stand there, decoded, where
    // a shot sent uncompressed puts them.
    if (result == 0 && (previewing || merge) && plain.fCompressed) {
        std::unique_ptr<uint16_t[]> decoded = DecodedShotStream(
            reinterpret_cast<const uint8_t*>(plane) + plain.fStreamOffset, plain.fStreamBytes, width, height);
        if (decoded && previewing)
            accumulate(decoded.get(), 0, frame);
        if (merge) {
            if (!decoded || plain.fImageStart + frame > capacity) {
                DebugMessage("CCamera::ReadMorvaneCFShot the compressed shot cannot be merged");
                result = -1;
            } else {
                std::memcpy(plane + plain.fImageStart, decoded.get(), size_t(frame) * 2);
            }
        } else if (decoded) {
            // A shot that is not merged is stored as it came next: its decoded samples go with it.
            fPlainShotSamples = std::move(decoded);
            fPlainShotSampleCount = frame;
        }
    }

    // Under the simulation's test size (UCameraTestSize.h) the buffer is laid out at the
    // picture's raw size, active from its origin, where a corrected read leaves the picture; it
    // has no border for the dark rows a back sends ahead of a picture read plainly, which would
    // move the merged picture down by their height and leave its last rows out. The picture is
    // moved to the origin there. A sensor's own layout places its active area past those rows.
    int32_t testWidth = 0, testHeight = 0;
    if (result == 0 && merge && !correction && plain.fImageStart > 0 && CameraTestSensorSize(testWidth, testHeight)) {
        if (plain.fImageStart + frame > capacity) {
            DebugMessage("CCamera::ReadMorvaneCFShot the shot's picture at %lld lies beyond the raw plane",
                         (long long)plain.fImageStart);
            result = -1;
        } else {
            std::memmove(plane, plane + plain.fImageStart, size_t(frame) * 2);
        }
    }

    // Step 9.
    if (result == 0 && wholeFrame && previewing) {
        const double level = double(fCalibrationLevel);
        const double levels[4] = {level, level, level, level};
        CRawImageFile* document = fCaptureInfo.GetDocument();
        const double temperature = document ? document->GetSensorTemperature() : -274.0;
        const int32_t backModel = document ? document->GetBackModel() : 0;
        fStitchInterface.fRawImageFile = document;
        fStitchInterface.ConditionallyApply(wholeFrame.get(), width, height, 0, levels, temperature, 1.0, 4,
                                            blackLevel, fSensorType, false, backModel, nullptr);
        fStitchInterface.fRawImageFile = nullptr;
        if (blackLevel != 0)
            AccumulateRawPreviewDual(builder, wholeFrame.get(), frame);
        else
            AccumulateRawPreview(builder, wholeFrame.get(), frame);
    }
    wholeFrame.reset();

    // Step 10.
    if (result == 0 && previewing)
        CopyPreviewToImageData(previewStore, previewWidth, previewHeight);
    if (fetcher && captureId >= 0)
        fCaptureFetcher->DeleteCapture(captureId);
    if (result != 0)
        DebugMessage("CCamera::ReadMorvaneCFShot() return %d", result);
    return result;
}

void CCamera::ShowNewestFetchedPreview(int32_t id)
{
    CCaptureSettings settings;
    std::vector<uint8_t> pixels;
    {
        CMutexProtector lock(fCaptureFetcher->GetMutex());
        CCaptureData* capture = fCaptureFetcher->CaptureDataForID(id);
        CCaptureHeader* header = capture ? capture->GetHeader() : nullptr;
        if (!header || capture->IsPreviewConsumed())
            return;
        capture->SetPreviewConsumed(true);
        settings = header->GetSettings();
        if (const uint8_t* data = header->GetPreviewData())
            pixels.assign(data, data + size_t(settings.fPreviewWidth) * settings.fPreviewHeight *
                                           (settings.fPreviewType == 16 ? 3 : 6));
    }
    if (!pixels.empty())
        ShowPreview(&settings, 1, pixels.data(), nullptr, nullptr, false);
}

void CCamera::CopyPreviewToImageData(const uint16_t* preview, int32_t width, int32_t height)
{
    uint16_t* destination = fImageData ? fImageData->GetPreviewBuffer() : nullptr;
    if (!destination || !preview || width <= 0 || height <= 0 ||
        int64_t(width) * height > int64_t(CImageData::kPreviewPixels))
        return;
    std::memcpy(destination, preview, size_t(width) * size_t(height) * 3 * sizeof(uint16_t));
}

// ---- The whole shot through the conversion ----

int32_t CCamera::ReadMorvaneCFShot2(CMorvaneCFCalibration* calibration, int32_t shotKind, bool buildPreview,
                                    CProgress* progress)
{
    // Step 1.
    CRawImageFile* document = fCaptureInfo.GetDocument();
    if (!document) {
        DebugMessage("CCamera::ReadMorvaneCFShot2 - No Rawfile");
        return -1;
    }
    if (!fHW)
        return -1;

    // Step 2: the corrections asked of the conversion. A back that leaves its readout correction
    // to the host gets it from the four-output correction below, which makes of its frame what
    // a back that corrects itself sends: the capture's own flags stay the request, as theirs do
    // (the calibration's bits of an earlier conversion would ask another correction of the same
    // frame than the card import of the capture asks).
    CDalsaCorrection* hostObject = nullptr;
    uint64_t requestBits = ~uint64_t(0);
    if (shotKind != 2) {
        requestBits = document->GetRawCorrectionFlags();
        if ((requestBits & 0x80) == 0 && calibration && calibration->GetFourOutputCorrection() &&
            NeedsHostRawCorrection())
            hostObject = calibration->GetFourOutputCorrection();
    }
    const bool full = fHW->UseFullRawCorrection();
    fAddedCorrectionBits = full ? 0 : kCFShotAddedBits & ~requestBits;
    if (calibration) {
        calibration->SetCorrectionBits(requestBits | fAddedCorrectionBits);
        if (fLensDiffusionKind == 2)
            calibration->SetDiffusionFromLens(reinterpret_cast<const uint8_t*>(fLensDiffusion), 34);
        else
            calibration->SetDiffusionFromLens(nullptr, 0);
    }

    // Step 3.
    CRawTiffHeader* header = document->GetRawHeader();
    // Samples arrive in the header's byte order.
    CCameraData data(document, nullptr, fCFShotBigEndian != (std::endian::native == std::endian::big), header);
    data.fRawFile = document;
    data.fRawFileRaw = header;
    data.fSourceFile = document;
    data.fSourceFileRaw = header;
    data.fClock = fHW->GetTimeSource();
    data.fConversion = calibration;
    data.fShotKind = shotKind;
    data.fFullRawCorrection = full;
    bool failed = false;
    if (calibration && !data.SetupCalibration(requestBits, fAddedCorrectionBits))
        failed = true;
    document->SetHostRevision(GetHostVersion());
    CRawImageBuffer* raw = fRawBuffer.get();
    uint16_t* plane = raw ? raw->GetPlane(CRawImageBuffer::kRawPlane) : nullptr;
    // The data size: what the document's raw strip and top dark area hold.
    int32_t rawWidth = 0, rawHeight = 0, topWidth = 0, topHeight = 0;
    CRawImageFileData::GetRawSize(header, rawWidth, rawHeight);
    CRawImageFileData::GetTopBlackSize(header, topWidth, topHeight);
    const int64_t frameSamples = int64_t(std::max(rawWidth, 0)) * std::max(rawHeight, 0) +
                                 int64_t(std::max(topWidth, 0)) * std::max(topHeight, 0);
    const int64_t capacity = RawPlaneCapacity();
    if (rawWidth <= 0 || rawHeight <= 0 || (plane && frameSamples > capacity)) {
        DebugMessage("CCamera::ReadMorvaneCFShot2 %d x %d does not fit the raw plane", rawWidth, rawHeight);
        return -1;
    }
    // The corrected frame goes to the raw plane, with all the rows the plane has room for.
    if (plane)
        data.SetCorrectedBuffer(plane, rawWidth, int32_t(std::min<int64_t>(capacity / rawWidth, INT32_MAX)));
    int64_t dataSize = fHW->DataLength();
    // The processors are set before the read: a lossless capture decodes on a task of its own
    // while it arrives, and the rows it releases are corrected with the raw-correction worker,
    // so that the correction keeps pace with the decoding.
    const CWorkerClaim claim(fTaskManager ? fRawCorrectionTask.get() : nullptr);
    if (fTaskManager) {
        const int32_t processors = fTaskManager->GetProcessorCount();
        CTask* worker = claim.Get();
        data.SetTaskList(fTaskManager, full ? 1 : processors > 1 ? processors - 1 : 1, &worker, worker ? 1 : 0);
    }

    uint8_t* source = nullptr;
    std::unique_ptr<uint8_t[]> owned;
    // That task reads the capture's bytes: on every way out it ends before they go.
    const struct sStopPreRun {
        CCameraData& fData;
        ~sStopPreRun() { fData.StopPreRun(); }
    } stopPreRun{data};
    bool lent = false;
    int32_t lentId = -1;
    char report[256] = {};

    if (ReadsFromFetcher()) {
        // Step 4.
        lentId = fCaptureFetcher->FindPreviewCapture(0, true, false);
        if (lentId >= 0) {
            CMutexProtector lock(fCaptureFetcher->GetMutex());
            if (CCaptureData* capture = fCaptureFetcher->CaptureDataForID(lentId)) {
                dataSize = capture->GetExpectedSize();
                if (dataSize <= 0 && capture->GetHeader())
                    dataSize = int64_t(std::min<uint64_t>(CCaptureData::RawSize(capture->GetHeader()->GetSettings()),
                                                          INT32_MAX));
            }
        }
        int32_t length = 0;
        if (lentId >= 0)
            source = fCaptureFetcher->GetCaptureBuffer(lentId, &length);
        if (source && length > 0) {
            lent = true;
            data.fStreamedSource = fCaptureFetcher->IsDecompressing(lentId);
            data.fSourceBuffer = source;
            dataSize = length;
            snprintf(report, sizeof report, "got buffer from captureFetcher");
        } else {
            source = nullptr;
            if (dataSize > 0 && dataSize <= int64_t(INT32_MAX) * 4 / 5) {
                owned.reset(new (std::nothrow) uint8_t[size_t(dataSize + dataSize / 4)]);
                source = owned.get();
            }
            if (!source) {
                DebugMessage("CCamera::ReadMorvaneCFShot2, UseCaptureFetcher, sourceBuffer = 0x%p, dataSize %d",
                             static_cast<void*>(source), int32_t(dataSize));
                return -3;
            }
            data.fSourceBuffer = source;
            const uint32_t start = fHW->Now();
            int64_t position = 0;
            uint32_t waited = 0;
            const int64_t room = dataSize + dataSize / 4;
            while (position < dataSize && lentId >= 0) {
                bool end = false, decodeError = false;
                const int32_t n = fCaptureFetcher->ReadCaptureData(
                    lentId, source + position, int32_t(std::min<int64_t>(room - position, INT32_MAX)), &end,
                    &decodeError);
                if (decodeError) {
                    failed = true;
                    break;
                }
                if (n > 0) {
                    position += n;
                    waited = 0;
                    data.fSourceLength = int32_t(position);
                    data.PreRun(uint32_t(position), false);
                    continue;
                }
                if (end)
                    break;
                if (waited >= kCFShotFetchWaitMs || !fCaptureFetcher->IsDeviceConnected()) {
                    failed = true;
                    break;
                }
                DelayMilliseconds(1);
                ++waited;
            }
            dataSize = position;
            snprintf(report, sizeof report, "%.3f fetch [%d..%d]", (fHW->Now() - start) / 1000.0, 0,
                     int32_t(position));
            if (lentId >= 0)
                fCaptureFetcher->DeleteCapture(lentId);
            lentId = -1;
        }
        if (fPreviewTarget.fMode != 0) {
            const size_t used = strlen(report);
            ShowFetchedPreviews(report + used, int32_t(sizeof report - used), false);
        }
        if (IsDebugKeySet("capturetiming"))
            DebugLog("ReadMorvaneCFShot2() %s Time=%.3f", report, fHW->Now() / 1000.0);
    } else {
        // Step 5.
        if (dataSize <= 0) {
            DebugMessage("CCamera::ReadMorvaneCFShot2 - no buffer");
            return -1;
        }
        if (dataSize <= INT32_MAX - 512)
            owned.reset(new (std::nothrow) uint8_t[size_t(dataSize + 512)]);
        source = owned.get();
        if (!source) {
            DebugMessage("CCamera::ReadMorvaneCFShot2, sourceBuffer = 0x%p, dataSize %d", static_cast<void*>(source),
                         int32_t(dataSize));
            return -3;
        }
        data.fSourceBuffer = source;
        const int32_t blockSize = std::max(fHW->MaxBlockSize(), 512);
        const bool flagLast = fSensorType == 12 || fSensorType == 14;
        const bool preRun = shotKind == 0 && !hostObject;
        int64_t step = int64_t(blockSize / 2) / 512 * 512;
        int64_t preRunAt = 0;
        int64_t position = 0;
        bool first = true;
        while (position < dataSize) {
            int32_t length = int32_t(std::min<int64_t>(blockSize, dataSize + 511 - position) / 512 * 512);
            if (length <= 0)
                length = int32_t(std::min<int64_t>(blockSize, dataSize - position));
            bool last = flagLast && position + length >= dataSize;
            CFShotAsyncBlockArrived(*fHW, 0);
            const int32_t status = fHW->ReadData(source + position, &length, first, &last, true, false);
            first = false;
            if (status < 0 || length <= 0) {
                DebugMessage("CCamera::ReadMorvaneCFShot2 read %d at %lld", status, (long long)position);
                failed = true;
                break;
            }
            // A cancel still lets the block in flight land before its buffer goes.
            int32_t rounds = 0;
            bool cancelled = false;
            while (status == 1 && fHW->PollAsyncCommand())
                ++rounds;
            cancelled = progress && progress->IsCancelled();
            if (cancelled) {
                data.fSourceBuffer = nullptr;
                return -2;
            }
            if (status == 1) {
                const int32_t arrived = CFShotAsyncBlockArrived(*fHW, length);
                if (arrived < std::min<int64_t>(length, dataSize - position)) {
                    DebugMessage("CCamera::ReadMorvaneCFShot2 short block at %lld: %d of %d bytes", (long long)position,
                                 arrived, length);
                    failed = true;
                    break;
                }
            }
            position += std::min<int64_t>(length, dataSize - position);
            data.fSourceLength = int32_t(position);
            if (preRun) {
                preRunAt = std::min(position, preRunAt + step);
                data.PreRun(uint32_t(preRunAt), false);
                step = NextPreRunStep(step, rounds);
            }
            if (last)
                break;
        }
        if (!failed)
            CFShotCloseHostRead(*fHW, source);
        dataSize = position;
        if (!failed && hostObject) {
            // The back sent its readout frame as the sensor gave it: the host does the readout
            // correction the back's own would have done, in place, and the conversion finishes
            // the frame as the import finishes a card's capture (defect lists, output form,
            // black level). A light shot is no dark frame: the correction's dark frame stays.
            uint32_t rawOffset = 0;
            const int64_t count = int64_t(rawWidth) * rawHeight;
            const bool swapped = fCFShotBigEndian != (std::endian::native == std::endian::big);
            if (!CRawImageFileData::GetRawDataLocation(header, rawOffset, nullptr) || rawOffset % 2 != 0 ||
                dataSize < int64_t(rawOffset) + count * 2) {
                DebugMessage("CCamera::ReadMorvaneCFShot2 %lld bytes for a readout frame of %d x %d at %u",
                             (long long)dataSize, rawWidth, rawHeight, rawOffset);
                failed = true;
            } else {
                auto* samples = reinterpret_cast<uint16_t*>(source + rawOffset);
                if (swapped)
                    CCameraData::SwapBytes(reinterpret_cast<int16_t*>(samples), int32_t(count));
                if (!hostObject->CorrectReadoutShot(samples, rawWidth, rawHeight, document->GetIntegrationSeconds())) {
                    DebugMessage("CCamera::ReadMorvaneCFShot2 the readout frame %d x %d cannot be corrected", rawWidth,
                                 rawHeight);
                    failed = true;
                }
                if (swapped)
                    CCameraData::SwapBytes(reinterpret_cast<int16_t*>(samples), int32_t(count));
            }
        }
    }
    data.fSourceLength = int32_t(std::min<int64_t>(dataSize, INT32_MAX));

    // Step 6.
    if (progress)
        progress->SetFraction(0.5);
    if (raw)
        data.SetPreviewSize(raw->GetPreviewRecord().GetWidth(), raw->GetPreviewRecord().GetHeight());
    // Step 7.
    const int32_t runMode = CFShotRunMode(shotKind, fMultiShot && fMultiShot->fKind == 7);

    // Step 8.
    int32_t result = 0;
    if (failed) {
        DebugMessage("CCamera::ReadMorvaneCFShot2 - ???");
        result = -1;
    } else {
        const uint32_t run = data.RunAndSave(runMode, false, fCalibrationData.get());
        if (int32_t(run) < 0) {
            DebugMessage("CCamera::ReadMorvaneCFShot2 - RunAndSave returned 0x%08X", run);
            result = run == 0x80C90002u ? -3 : -1;
        }
    }

    // Step 9.
    if (result == 0 && buildPreview && raw) {
        const CRawBufferPreview& preview = raw->GetPreviewRecord();
        if (preview.GetBuffer() && data.GetPreviewCopy(preview.GetBuffer(), preview.GetWidth(), preview.GetHeight()))
            CopyPreviewToImageData(preview.GetBuffer(), preview.GetWidth(), preview.GetHeight());
    }
    data.fSourceBuffer = nullptr;
    owned.reset();
    if (lent && lentId >= 0) {
        fCaptureFetcher->DeleteCapture(lentId);
        ReserveNextCaptureBuffer();
    }
    if (IsDebugKeySet("capturetimer"))
        if (CCaptureTimingLog* log = fHW->GetTimingLog()) {
            int32_t values[8];
            for (int32_t i = 0; i < 8; ++i)
                values[i] = int32_t(data.fTimes[i]);
            log->AppendValues(document->GetImageUniqueID() == 0 ? -1 : int32_t(document->GetImageUniqueID()), values,
                              8, false);
        }
    return result;
}

int64_t CCamera::NextPreRunStep(int64_t step, int32_t rounds)
{
    constexpr int64_t kStepChange = 128 * 1024;
    if (rounds > 1)
        return step < 2 * 1024 * 1024 ? step + kStepChange : step;
    if (rounds == 0)
        return step > kStepChange ? step - kStepChange : step;
    return step;
}

int32_t CCamera::CFShotRunMode(int32_t shotKind, bool sixShotMerge)
{
    if (shotKind != 0)
        return sixShotMerge && !IsDebugKeySet("useOldMulti") ? 7 : 5;
    return ReadServiceKeyword("SAVEUNCOMPRESSED") ? 1 : 3;
}

bool CCamera::GiveMergeShotBlock(CMultiShot& merge, const CRawImageBuffer& raw)
{
    // The block of one shot holds 3 samples a pixel of the active area; a merge on the doubled
    // grid needs four times that, which the block sized for one more shot holds. The area is
    // the one shot's: the buffer's own active size is doubled already while a six- or
    // sixteen-shot capture runs.
    const int32_t step = std::max<int32_t>(merge.fStep, 1);
    const int64_t width = int64_t(raw.GetActiveWidth(1)) * step, height = int64_t(raw.GetActiveHeight(1)) * step;
    uint16_t* block = fCameraMemory ? fCameraMemory->GetShotBlock(step > 1 ? 1 : 0) : nullptr;
    const CCameraMemoryEntry* entry = fCameraMemory ? fCameraMemory->GetShotBlockEntry() : nullptr;
    if (!block || !entry || width <= 0 || height <= 0)
        return false;
    const int64_t held = int64_t(entry->GetCount()) * entry->GetElementSize() / int64_t(sizeof(uint16_t));
    if (3 * width * height > held || 3 * width > std::numeric_limits<int32_t>::max()) {
        DebugLog("CCamera::GiveMergeShotBlock() a merge of %lld x %lld does not fit the shot block of %lld samples",
                 (long long)width, (long long)height, (long long)held);
        return false;
    }
    // The block holds what its memory held before (an earlier capture's merge, or anything the
    // allocator left): the merge starts on a cleared one. Where no exposure reaches, the series
    // keeps zeros or its preshots' copies, and the first of two greens at a pixel is compared with
    // (and averaged with) zero, not with an old sample.
    std::fill_n(block, size_t(3 * width * height), uint16_t(0));
    merge.SetBuffer(block, int32_t(3 * width), int32_t(width), int32_t(height), false);
    return true;
}

void CCamera::ReserveNextCaptureBuffer()
{
    if (!fCaptureFetcher)
        return;
    const int32_t id = fCaptureFetcher->FindPreviewCapture(0, true, false);
    if (id < 0)
        return;
    int32_t length = 0;
    fCaptureFetcher->GetCaptureBuffer(id, &length);
}
