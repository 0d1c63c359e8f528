// The transfer's operations on the camera's storage images that turn an image record into a raw
// header, a thumbnail, previews and a source record, and read an image record from the capture
// header of a DNG or KVW file of the storage.
#include "UX12Transfer.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UDateTime.h"
#include "UProgress.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UX12_ImageData.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int32_t kThumbnailSide = 300;
constexpr int32_t kMaxPreviewWidth = 900;
// The read length is a multiple of this unit. The cap below is one as well, 750 units of 512
// bytes, so a capped read needs no rounding.
constexpr uint32_t kHeaderReadUnit = 512;
constexpr uint32_t kMaxHeaderRead = 384000;
constexpr int32_t kWholeFileSelector = 7;
constexpr uint32_t kStorageReadFeature = 4;

// Sets the fraction and answers whether the user cancelled.
bool Cancelled(CProgress* progress, double fraction)
{
    // The progress object is used without a null test here, so callers test it first.
    progress->SetFraction(fraction);
    return progress->IsCancelled();
}

bool IsCaptureFileName(const char* name)
{
    // The last dot decides and case counts: "A.DNG.TMP" and "a.dng" are refused, as is a name
    // without a dot.
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && (std::strncmp(dot, ".DNG", 4) == 0 || std::strncmp(dot, ".KVW", 4) == 0);
}

}  // namespace

bool CX12Transfer::CreateRawHeader(CRawTiffHeader** header, CX12_ImageData* record)
{
    // Without a place for the result nothing is touched. Otherwise the result is cleared before
    // the record is tested, so each later failure leaves the caller a null pointer and not a stale
    // one.
    if (header == nullptr)
        return false;
    *header = nullptr;
    if (record == nullptr)
        return false;
    // Held by the smart pointer until the build has succeeded, so a half-built header is freed on
    // failure; release then hands ownership to the caller.
    std::unique_ptr<CRawTiffHeader> made(new (std::nothrow) CRawTiffHeader);
    if (!made || !record->BuildRawHeader(made.get()))
        return false;
    *header = made.release();
    return true;
}

bool CX12Transfer::TransferPreviewFromDNG(CX12_ImageDirectory* directory, CX12_ImageData* record, int32_t index)
{
    if (fCamera == nullptr || record == nullptr)
        return false;
    const uint32_t start = GetMilliseconds();
    CCameraHW* hw = fCamera->GetHW();
    const sStorageRecord* storage = hw != nullptr ? hw->GetStorageInfo() : nullptr;
    const int32_t count = storage != nullptr ? storage->fFileCount : 0;
    // The order of the tests matters: without a hardware object or storage record the count is 0,
    // so any index is refused before either pointer is used. Past this point both are non-null.
    if (index < 0 || index >= count || !hw->SupportsFeature(kStorageReadFeature)) {
        std::fprintf(stderr, "TransferPreviewFromDNG(%d) only %d items\n", index, count);
        return false;
    }

    const sStorageEntryInfo entry = directory != nullptr ? directory->GetEntryInfo(index, true) : sStorageEntryInfo();
    // The header is read in whole 512-byte units, at most 384,000 bytes.
    const uint32_t headerSize = storage->fHeaderSize;
    // Rounds up to whole units: 1000 becomes 1024, and 383,999 becomes 384,000. The cap is tested
    // first, so the addition cannot overflow for a huge header size. A size of 0 stays 0 and is
    // refused below.
    const uint32_t length = headerSize >= kMaxHeaderRead
                                ? kMaxHeaderRead
                                : (headerSize + kHeaderReadUnit - 1) / kHeaderReadUnit * kHeaderReadUnit;
    if (directory == nullptr || !IsCaptureFileName(entry.fName) || length == 0) {
        std::fprintf(stderr, "TransferPreviewFromDNG(%d) hdrSize %d\n", index, 0);
        return false;
    }

    std::vector<uint8_t> bytes;
    try {
        bytes.assign(length, 0);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "TransferPreviewFromDNG(%d) ReadFile failed\n", index);
        return false;
    }
    // Through the proxy when the transfer has one, as every other read of the transfer.
    if (ReadDataBlock(kWholeFileSelector, bytes.data(), length, 0, uint32_t(entry.fId)) != 0) {
        std::fprintf(stderr, "TransferPreviewFromDNG(%d) ReadFile failed\n", index);
        return false;
    }

    CStreamDirectMemory stream(bytes.data(), length);
    if (!record->ReadFromCaptureHeader(&stream, entry.fName)) {
        std::fprintf(stderr, "TransferPreviewFromDNG(%d) bad header %d ms\n", index, int32_t(GetMilliseconds() - start));
        return false;
    }
    // Both links wait until the header has parsed, because the image id and serial number come
    // from the record it has just filled.
    directory->SetImageIds(index, uint32_t(record->GetImageID()), uint32_t(record->GetBackSN()));
    record->SetStorageEntry(entry.fId, entry.fSize);
    return true;
}

void CX12Transfer::MakeThumbnail(CRawImageFile* document, const uint16_t* pixels, int32_t width, int32_t height)
{
    if (document == nullptr || pixels == nullptr || width <= 0 || height <= 0)
        return;
    // 300 pixels on the longer side; a side of the other never shrinks to nothing.
    int32_t tw = kThumbnailSide, th = kThumbnailSide;
    // The shorter side follows the aspect ratio in 64-bit arithmetic: 6000 x 4000 gives 300 x 200.
    // A very narrow image would round to 0 without the lower limit of 1.
    if (width > height)
        th = std::max<int32_t>(1, int32_t(int64_t(kThumbnailSide) * height / width));
    else
        tw = std::max<int32_t>(1, int32_t(int64_t(kThumbnailSide) * width / height));
    std::vector<uint8_t> thumbnail(size_t(tw) * th * 3);
    // Half a step moves each sample towards the middle of its source cell. For 6000 pixels onto
    // 300 the offset is 10, so the last column reads 299 * 20 + 10 = 5990, still inside the row.
    // An image smaller than the thumbnail has offset 0 and repeats pixels.
    const int64_t halfX = width / (2 * tw), halfY = height / (2 * th);
    for (int32_t y = 0; y < th; ++y) {
        const int64_t row = int64_t(y) * height / th + halfY;
        for (int32_t x = 0; x < tw; ++x) {
            const int64_t column = int64_t(x) * width / tw + halfX;
            const uint16_t* from = pixels + 3 * (row * width + column);
            uint8_t* to = &thumbnail[3 * (size_t(y) * tw + x)];
            // Keeps the high byte of each 16-bit channel: 0x80FF becomes 0x80.
            for (int32_t c = 0; c < 3; ++c)
                to[c] = uint8_t(from[c] >> 8);
        }
    }
    document->WriteThumbnail(tw, th, thumbnail.data());
}

void CX12Transfer::ComputePreviewSize(const CX12_ImageData* record, int32_t& decimation, int32_t& width,
                                      int32_t& height)
{
    const int32_t areaWidth = std::max(0, int32_t(record->GetRightBorder()) - record->GetLeftBorder());
    const int32_t areaHeight = std::max(0, int32_t(record->GetBottomBorder()) - record->GetTopBorder());
    const int32_t rotation = int32_t(record->GetRotation());
    // Turns within 44 degrees of 90, 270 or -90 count as quarter turns, which exchange width and
    // height; 45 does not, 46 does.
    const bool quarter = (rotation >= 46 && rotation <= 134) || (rotation >= 226 && rotation <= 314)
                         || (rotation >= -134 && rotation <= -46);
    // Starts even and grows by 2, so it stays even. An area of 12000 x 6000 starts at 10 and
    // passes 1200 and 1000 pixels before 14 gives 857 x 428. The limit applies to the width after
    // the swap, so a quarter turn of the same area stops at 10 with 600 x 1200. An empty area ends
    // at once with size 0.
    decimation = 2 * (areaHeight / 1500) + 2;
    for (;;) {
        width = areaWidth / decimation;
        height = areaHeight / decimation;
        if (quarter)
            std::swap(width, height);
        if (width <= kMaxPreviewWidth)
            break;
        decimation += 2;
    }
}

int32_t CX12Transfer::WritePreviewAndThumbnail(CRawImageFile* document, const uint16_t* pixels, int32_t width,
                                               int32_t height, CProgress* progress)
{
    // No pixels means nothing to write and counts as success, even without a document.
    if (pixels == nullptr)
        return 0;
    if (document == nullptr)
        return kTransferFailed;
    // This first cancel point comes before any change to the document; a cancel at a later one
    // does not undo what was already written.
    if (progress != nullptr && Cancelled(progress, 0.75))
        return kTransferCancelled;
    MakeThumbnail(document, pixels, width, height);
    document->SetImageWidth(width);
    document->SetImageHeight(height);
    // A document that cannot be written is not reported as written.
    if (document->Write() != 0)
        return kTransferFailed;
    if (progress != nullptr && Cancelled(progress, 0.8))
        return kTransferCancelled;
    // The document itself is written by now, so a failure here still returns 0, and the second
    // preview is not attempted.
    if (document->WritePreviewScaled(false, pixels, width, height) != 0)
        return 0;
    if (progress != nullptr && Cancelled(progress, 0.9)) {
        progress->SetFraction(0.95);
        return kTransferCancelled;
    }
    document->WritePreview(true, pixels, width, height, false);
    if (progress != nullptr && Cancelled(progress, 0.95))
        return kTransferCancelled;
    return 0;
}

CSourceInfo* CX12Transfer::CreateSourceInfo(const CX12_ImageData* record)
{
    // Plain new: lack of memory throws here instead of giving null. A null record still yields a
    // source record, only without a date.
    auto* source = new CSourceInfo;
    source->SetSourceType(1);
    if (record != nullptr) {
        const CX12_Date date = record->GetDate();
        source->SetDateTime(CDateTime(uint16_t(date.fYear), date.fMonth, date.fDay, date.fHour, date.fMinute,
                                      date.fSecond, CDateTime::kUnknownGMTOffset));
    }
    return source;
}
