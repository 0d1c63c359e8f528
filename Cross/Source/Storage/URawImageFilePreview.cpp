// The stored previews of a raw document: where they live, reading them (upright, swapped,
// expanded), recalculating the 16-bit ungained preview from the raw data, rendering it through
// the capture's preview correction, and writing the 8-bit preview with its thumbnail back.
#include "URawImageFile.h"

#include "UCameraImage.h"
#include "UCameraPreviewCorrection.h"
#include "UDebugManager.h"
#include "UGeometry.h"
#include "UImageCache.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageFileDirectory.h"
#include "UMutex.h"
#include "UNoiseInterface.h"
#include "UPreviewCacheController.h"
#include "URawCaptureInfo.h"
#include "URawImageFileData.h"
#include "URawPreviewAccumulation.h"
#include "URawPreviewBuilder.h"
#include "URawTiffHeader.h"
#include "UResize.h"
#include "USensorArea.h"
#include "UStream.h"
#include "UTiffTags.h"
#include "UTiffValues.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {
// A stored preview is a few megabytes; a size claiming more than this is a damaged file.
constexpr uint64_t kMaxPreviewBytes = uint64_t(1) << 30;
// The block a stored 8-bit preview is turned out of stays for the next preview the process reads
// (a job's thumbnail and its fast preview read the same one; a folder's previews have one size):
// fresh pages cost more than the copy. One reader at a time; larger previews get their own.
constexpr uint64_t kKeptPreviewBytes = uint64_t(64) << 20;
// ReadPreview holds this lock from sizing the kept block until the pixels have been turned out of
// it, because the turn reads the block. Released earlier, a second reader could overwrite the
// source in the middle of the turn.
std::mutex gKeptPreviewLock;
// ReadPreview enlarges this block when a preview needs more room and does not shrink it, so it can
// be longer than the preview being read and can still hold pixels of an earlier one behind the
// current data.
std::vector<uint8_t> gKeptPreview;
// Strips are written through a buffer of this size.
constexpr size_t kWriteChunk = size_t(1) << 20;
// The capture record's raw-correction bit that says the 16-bit preview has the seam corrected.
constexpr uint32_t kSeamCorrectedPreview = 0x20000;
// Stored 16-bit directories of a tree-written document carrying this as SMinSampleValue hold
// packed samples.
constexpr uint16_t kPackedMarker = 65535;

// Callers test this before they multiply sizes for a buffer. Zero and negative sides are refused
// before the casts to unsigned, which would turn them into huge values. A 2000 x 1500 preview at 6
// bytes a pixel (three 16-bit samples) takes 18,000,000 bytes and fits. Because the limit is 2^30,
// accepted byte counts also fit the int32_t lengths handed to the streams.
bool FitsPreview(int64_t width, int64_t height, int32_t bytesPerPixel)
{
    return width > 0 && height > 0 && uint64_t(width) * uint64_t(height) * uint64_t(bytesPerPixel) <= kMaxPreviewBytes;
}

// Gives null instead of throwing when memory is short, so callers must test the result. The
// samples are uninitialised, and the caller owns the array and frees it with delete[].
uint16_t* NewSamples(size_t count)
{
    return new (std::nothrow) uint16_t[count];
}

// Exchanges the two bytes of each sample in place, so 0x1234 becomes 0x3412. The operation is its
// own inverse, which is why both the reading and the writing paths use it.
void SwapSamples(uint16_t* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        samples[i] = uint16_t((samples[i] >> 8) | (samples[i] << 8));
}

// The clockwise angle of a TIFF orientation code of a quarter turn or a half turn.
int32_t AngleOfOrientationCode(int32_t code)
{
    // The mirrored codes and unknown values count as upright here: they give 0 and the pixels are
    // copied unturned.
    switch (code) {
    case 6: return 90;
    case 3: return 180;
    case 8: return 270;
    default: return 0;
    }
}

// Expects an angle already brought into 0 to 359; -90 or 450 would not be taken for a quarter
// turn.
bool IsQuarterTurn(int32_t degrees)
{
    return degrees == 90 || degrees == 270;
}

// The ISO gain as the whole factor the stored forms use, at least 1.
int32_t IntegerGain(double gain)
{
    // The fraction is dropped, so 3.9 gives 3 and 1.5 gives 1. Gains below 1, from 65536 up, or
    // not a number fail the comparison and give 1, so the result can be used as a divisor.
    return gain >= 1.0 && gain < 65536.0 ? int32_t(gain) : 1;
}

// Packed ungained samples back in sensor units. They were packed for the reduction class of
// the whole ISO gain, which is the white scale of a file with a white level; the class follows
// the builder's thresholds, so a gain of 3 unpacks class 4 as its builder packed it.
void ExpandUngained(uint16_t* samples, size_t count, int32_t gain)
{
    ExpandPreviewSamples(samples, PreviewReductionClass(gain), count);
}

// Writes the bytes at the stream's position in pieces of the write buffer's size.
bool WriteInChunks(CStream& stream, const uint8_t* bytes, size_t count)
{
    for (size_t done = 0; done < count;) {
        const size_t piece = std::min(kWriteChunk, count - done);
        // Any nonzero result counts as failure. Pieces written before it stay in the stream, so a
        // false return can leave a partly filled strip behind. A count of zero writes nothing and
        // succeeds.
        if (stream.WriteBytes(bytes + done, int32_t(piece)) != 0)
            return false;
        done += piece;
    }
    return true;
}

// The thumbnail's size: the longer side 300, the other in proportion (at least 1).
void ThumbnailSize(int32_t width, int32_t height, int32_t& thumbWidth, int32_t& thumbHeight)
{
    // The division truncates: 3000 x 2000 gives 300 x 200, and 4000 x 5 would give a height of 0
    // without the lower bound of 1. The product is formed in 64 bits so that a long side cannot
    // overflow it.
    const int32_t side = sThumbnail::kMaxSide;
    if (width >= height) {
        thumbWidth = side;
        thumbHeight = std::max<int32_t>(1, int32_t(int64_t(height) * side / width));
    } else {
        thumbHeight = side;
        thumbWidth = std::max<int32_t>(1, int32_t(int64_t(width) * side / height));
    }
}

// 14-bit RGB samples resampled into 8-bit thumbnail pixels.
bool MakeThumbnail(const uint16_t* samples, int32_t width, int32_t height, int32_t thumbWidth, int32_t thumbHeight,
                   std::vector<uint8_t>& pixels)
{
    // The resizer is driven line by line and reports two independent things for each call: whether
    // it is finished with the source line and whether the output line is complete. Both counters
    // below advance from these reports alone.
    CResize resize(uint32_t(width), uint32_t(height), uint32_t(thumbWidth), uint32_t(thumbHeight), false);
    std::vector<uint16_t> line(size_t(thumbWidth) * 3);
    pixels.assign(size_t(thumbWidth) * size_t(thumbHeight) * 3, 0);
    int32_t source = 0, produced = 0;
    // Each pass consumes a source line or produces an output line; the bound only guards the loop.
    for (int64_t guard = int64_t(width + thumbWidth) + height + thumbHeight + 4;
         produced < thumbHeight && guard > 0; --guard) {
        bool consumed = false, made = false;
        resize.ResizeLine(samples + size_t(std::min(source, height - 1)) * size_t(width) * 3, line.data(), consumed,
                          made);
        if (made) {
            uint8_t* row = pixels.data() + size_t(produced) * size_t(thumbWidth) * 3;
            // A 14-bit sample divided by 64 falls into 0 to 255, since 16383 / 64 is 255. Larger
            // samples are clamped rather than wrapped to dark values.
            for (size_t i = 0; i < line.size(); ++i)
                row[i] = uint8_t(std::min(line[i] / 64, 255));
            ++produced;
        }
        // The last source line is not passed: it is offered again until the remaining output lines
        // have been made, so the resizer is not given memory behind the image.
        if (consumed && source < height - 1)
            ++source;
    }
    // False when the guard ran out before all the output lines were made; the rest of the pixels
    // is then still zero.
    return produced == thumbHeight;
}
}   // namespace

// ---- Where the stored previews live ----

int32_t CRawImageFile::PreviewSlot(bool want16) const
{
    // Chooses the directory by the sample depth of directory 0. If that is 16 bits, directory 0 is
    // the 16-bit preview and there is no 8-bit one. If it is 8 bits, directory 0 is the 8-bit
    // preview and the 16-bit one can be in the preview directory. The result is -1 when the wanted
    // form is absent, and also for a document without raw header directories, so callers must test
    // it before using it as an index.
    if (!fRawIFDs || !fRawIFDs->GetIFD(kIfd0))
        return -1;
    int32_t count = 0;
    const int32_t bits = fRawIFDs->GetBitsPerSample(kIfd0, count);
    if (bits == 16)
        return want16 ? kIfd0 : -1;
    if (bits == 8 && !want16)
        return kIfd0;
    return want16 && fRawIFDs->GetIFD(kPreviewIfd) ? kPreviewIfd : -1;
}

// Reports the 16-bit preview upright: a preview directory of 1600 x 1200 with orientation code 6
// is given as 1200 x 1600. For a document without raw header directories want16 has no effect, and
// the size comes from the second directory after the main one, or from the stored size if there is
// no directory tree. On failure width and height keep their values.
bool CRawImageFile::GetPreviewSize(bool want16, int32_t& width, int32_t& height)
{
    if (fRawIFDs) {
        const int32_t slot = PreviewSlot(want16);
        int32_t w = 0, h = 0;
        if (slot < 0 || !fRawIFDs->GetIntegerTag(slot, kImageWidth, w) ||
            !fRawIFDs->GetIntegerTag(slot, kImageLength, h))
            return false;
        // The turn is applied to the preview directory alone. A preview in directory 0 is reported
        // as stored, and ReadPreview turns the 8-bit one itself by the document's orientation.
        int32_t orientation = 1;
        if (slot == kPreviewIfd && fRawIFDs->GetIntegerTag(slot, kOrientation, orientation) &&
            (orientation == 6 || orientation == 8))
            std::swap(w, h);
        width = w;
        height = h;
        return true;
    }
    CTempOpen open(this, true);
    if (!fImageFileDirectory) {
        width = fStoredWidth;
        height = fStoredHeight;
        return true;
    }
    // The tree is a chain: the main directory, then the 8-bit preview, then the 16-bit preview.
    // The names first and second count from the directory after the main one.
    const CImageFileDirectory* first = fImageFileDirectory->GetNextDirectory();
    const CImageFileDirectory* second = first ? first->GetNextDirectory() : nullptr;
    if (!second)
        return false;
    width = int32_t(second->GetWidth());
    height = int32_t(second->GetHeight());
    return true;
}

// Works for raw headers alone, as PreviewSlot gives -1 without one. Both tags are read before
// either output is set, so a failure leaves offset and byteCount as they were.
bool CRawImageFile::GetPreviewStrip(bool want16, uint32_t& offset, uint32_t& byteCount)
{
    const int32_t slot = PreviewSlot(want16);
    int32_t o = 0, c = 0;
    if (slot < 0 || !fRawIFDs->GetIntegerTag(slot, kStripOffsets, o) ||
        !fRawIFDs->GetIntegerTag(slot, kStripByteCounts, c))
        return false;
    offset = uint32_t(o);
    byteCount = uint32_t(c);
    return true;
}

// Asks for the size alone by passing no sample buffer. The 2000 x 2000 put in are upper limits
// that count for a tree-written document; with a raw header the stored size replaces them without
// a comparison. A failure gives 0 x 0.
bool CRawImageFile::GetPreviewDimensions(int32_t& width, int32_t& height)
{
    bool marked = false;
    int32_t w = 2000, h = 2000;
    if (ReadUngainedPreview(nullptr, w, h, marked, false, false) != 0) {
        width = height = 0;
        return false;
    }
    width = w;
    height = h;
    return true;
}

// ---- Flags and sizes ----

bool CRawImageFile::SetPreviewGainFlag(bool set)
{
    // Opened for writing, because the raw header path below changes the file itself. The flag
    // tells readers which of the two stored forms the 16-bit samples have, so it is set after the
    // samples have been written.
    CTempOpen open(this, false);
    if (!fImageFileDirectory)
        return false;
    if (fRawIFDs) {
        // A raw header's directories stand where its reader expects them: the flags word is
        // rewritten in its entry, or the whole file is written again when it has none yet.
        int32_t flags = 0;
        const bool present = fRawIFDs->GetIntegerTag(kIfd0, kTagUngainedPreview, flags);
        // Just bit 2 changes and the other flags are kept: 5 becomes 7 when set, and 7 becomes 5
        // again when cleared. If the word already has the wanted value, nothing is written.
        const int32_t wanted = set ? flags | 2 : flags & ~2;
        if (present && wanted == flags)
            return fImageFileDirectory->GetWidth() > 0;
        if (!fRawIFDs->SetIntegerTag(kIfd0, kTagUngainedPreview, wanted, eTiffLong) || !fStream)
            return false;
        // An entry that exists can be rewritten where it stands. A missing one makes the directory
        // longer, which is why that case goes through RewriteHeader.
        const bool written = present ? fRawIFDs->GetIFD(kIfd0)->RewriteEntries(*fStream) : RewriteHeader();
        return written && fImageFileDirectory && fImageFileDirectory->GetWidth() > 0;
    }
    fImageFileDirectory->SetUngainedPreview(set);
    return fImageFileDirectory->GetTagCount() > 0 && fImageFileDirectory->GetWidth() > 0;
}

// A missing flags entry counts as not packed. The answer decides how NormaliseUngained treats the
// stored samples, expanding them or dividing them by the gain, so a wrong flag gives wrong
// brightness rather than an error.
bool CRawImageFile::GetPreviewGainFlag()
{
    if (fRawIFDs) {
        int32_t flags = 0;
        return fRawIFDs->GetIntegerTag(kIfd0, kTagUngainedPreview, flags) && (flags & 2) != 0;
    }
    CTempOpen open(this, true);
    return fImageFileDirectory && fImageFileDirectory->IsUngainedPreview();
}

// The tag is set before the members, so a refused tag leaves the stored and directory widths
// unchanged and all of them still agree. A negative width is kept by giving the entry the signed
// type.
bool CRawImageFile::SetImageWidth(int32_t width)
{
    if (fRawIFDs && !fRawIFDs->SetIntegerTag(kIfd0, kImageWidth, width, width < 0 ? eTiffSLong : eTiffLong))
        return false;
    fStoredWidth = fDirectoryWidth = width;
    return true;
}

// Follows the same order as SetImageWidth: the header entry first, then both members, so that a
// failure leaves the old height everywhere.
bool CRawImageFile::SetImageHeight(int32_t height)
{
    if (fRawIFDs && !fRawIFDs->SetIntegerTag(kIfd0, kImageLength, height, height < 0 ? eTiffSLong : eTiffLong))
        return false;
    fStoredHeight = fDirectoryHeight = height;
    return true;
}

// Brings both stored forms to the same ungained sensor units, in place. Packed samples are
// expanded; others still contain the gain and are divided by it, so 6400 at a gain of 4 becomes
// 1600. At a gain of 1 unpacked samples are already right. It must run once and on samples in
// native byte order, since it calculates with their values.
void CRawImageFile::NormaliseUngained(uint16_t* samples, size_t count, bool packed, int32_t gain) const
{
    if (packed) {
        // Expanded in every state of the document, a capture being converted included: the
        // conversion stores its preview packed, like a stored recalculation.
        ExpandUngained(samples, count, gain);
        return;
    }
    if (gain >= 2)
        for (size_t i = 0; i < count; ++i)
            samples[i] = uint16_t(samples[i] / gain);
}

// ---- Reading the 16-bit ungained preview ----

int16_t CRawImageFile::ReadUngainedPreview(uint16_t* samples, int32_t& width, int32_t& height, bool& marked,
                                           bool force, bool store)
{
    // Returns 0 on success and -1 on failure. With no buffer it sets the size and marked and reads
    // no samples, which lets a caller allocate width * height * 3 samples before calling again.
    // With force it tries a recalculation first and falls back to the stored preview if that
    // fails.
    try {
        // The file is opened for reading unless the result is to be stored, because a
        // recalculation with store set writes the samples and the flag back.
        CTempOpen open(this, !store);
        const int32_t gain = IntegerGain(GetIsoGain());
        if (!fRawIFDs) {
            if (!fImageFileDirectory)
                return -1;
            CImageFileDirectory* first = fImageFileDirectory->GetNextDirectory();
            if (!first) {
                DebugMessage("No ifd in %s", GetShortName().c_str());
                return -1;
            }
            CImageFileDirectory* second = first->GetNextDirectory();
            if (!second) {
                DebugMessage("No ifd1 in %s", GetShortName().c_str());
                return -1;
            }
            const int32_t w = int32_t(second->GetWidth()), h = int32_t(second->GetHeight());
            // On entry width and height are the largest size the caller accepts; on success they
            // are replaced by the real one. A larger preview is refused, not scaled down.
            if (w > width || h > height) {
                DebugMessage("width=%d height=%d in %s", w, h, GetShortName().c_str());
                return -1;
            }
            if (!FitsPreview(w, h, 6))
                return -1;
            width = w;
            height = h;
            marked = second->FindTag(kSMinSampleValue) != nullptr;
            if (!samples)
                return 0;
            // A failed recalculation is not an error here. It may have left partial samples in the
            // buffer, which the clearing and the strip read below replace.
            if (force) {
                bool state = true;
                if (RecalcUngainedPreview(samples, w, h, state, store))
                    return 0;
            }
            const size_t count = size_t(w) * size_t(h) * 3;
            uint32_t bytes = 0;
            CStream* strip = second->GetStripStream(0, &bytes);
            // Without a strip there are no samples to give: a buffer left as it was is no preview.
            if (!strip)
                return -1;
            // Clearing first makes a strip that is shorter than the preview end in black instead
            // of in whatever the buffer held.
            std::memset(samples, 0, count * 2);
            const uint32_t take = uint32_t(std::min<uint64_t>(count * 2, bytes));
            if (take > 0 && strip->ReadBytes(samples, int32_t(take)) != int32_t(take))
                return -1;
            // The swap has to come before the division, expansion or shift below, which need the
            // samples' real values.
            if (second->IsBigEndian())
                SwapSamples(samples, count);
            // An unmarked directory holds samples widened to 16 bits the way WritePreview does it,
            // and the shift takes them back: 16383 is stored as 65535, and 65535 >> 2 is 16383
            // again. Marked ones go through the gain flag instead.
            if (marked)
                NormaliseUngained(samples, count, GetPreviewGainFlag(), gain);
            else
                for (size_t i = 0; i < count; ++i)
                    samples[i] = uint16_t(samples[i] >> 2);
            return 0;
        }

        marked = true;
        int32_t w = 0, h = 0;
        if (!GetPreviewSize(true, w, h) || !FitsPreview(w, h, 6))
            return -1;
        width = w;
        height = h;
        if (!samples)
            return 0;
        const size_t count = size_t(w) * size_t(h) * 3;
        uint32_t offset = 0, bytes = 0;
        int32_t slot = PreviewSlot(true);
        // The strip must have exactly the length the size asks for: 1200 x 900 needs 1200 * 900 *
        // 3 * 2 = 6,480,000 bytes. Any other length leads to a recalculation, even without force.
        const bool bad = !GetPreviewStrip(true, offset, bytes) || uint64_t(bytes) != uint64_t(count) * 2;
        const bool packed = GetPreviewGainFlag();
        if (bad || force) {
            bool state = true;
            // The buffer then holds the fresh preview, expanded: nothing stored is read.
            if (RecalcUngainedPreview(samples, w, h, state, store))
                return 0;
        }
        if (bad) {
            // A bad preview of directory 0 leaves the preview directory; a bad preview directory
            // leaves nothing that can be trusted.
            if (slot == kPreviewIfd || !fRawIFDs->GetIFD(kPreviewIfd))
                return -1;
            slot = kPreviewIfd;
            int32_t o = 0, c = 0, pw = 0, ph = 0;
            // The areas are compared, not the sides, because this directory can be stored lying on
            // its side while w and h describe the upright preview. Equal areas guarantee that the
            // samples fit the caller's buffer.
            if (!fRawIFDs->GetIntegerTag(slot, kStripOffsets, o) || !fRawIFDs->GetIntegerTag(slot, kStripByteCounts, c)
                || !fRawIFDs->GetIntegerTag(slot, kImageWidth, pw) || !fRawIFDs->GetIntegerTag(slot, kImageLength, ph)
                || int64_t(pw) * ph != int64_t(w) * h || uint64_t(uint32_t(c)) != uint64_t(count) * 2)
                return -1;
            offset = uint32_t(o);
            bytes = uint32_t(c);
        }
        // The stored pixels get a buffer of their own because the turn below reads one image while
        // it writes another.
        std::vector<uint16_t> stored(count, 0);
        const uint32_t take = uint32_t(std::min<uint64_t>(uint64_t(count) * 2, bytes));
        if (take > 0 && !TransferStreamBytes(stored.data(), offset, take, false))
            return -1;
        if (fStream && fStream->GetByteOrder())
            SwapSamples(stored.data(), count);
        int32_t code = 1;
        const int32_t angle = slot == kPreviewIfd && fRawIFDs->GetIntegerTag(slot, kOrientation, code)
            ? AngleOfOrientationCode(code)
            : 0;
        // The sides are read as stored, without the swap GetPreviewSize makes, since the turn
        // needs the layout of its source. 48 is the bits of a pixel, three samples of 16. The area
        // test keeps the turned image within the caller's buffer.
        if (angle != 0) {
            int32_t sw = 0, sh = 0;
            fRawIFDs->GetIntegerTag(slot, kImageWidth, sw);
            fRawIFDs->GetIntegerTag(slot, kImageLength, sh);
            if (int64_t(sw) * sh != int64_t(w) * h ||
                !CRawImageFileData::RotatePixels(samples, stored.data(), sw, sh, 48, angle))
                return -1;
        } else {
            std::memcpy(samples, stored.data(), count * 2);
        }
        // Done last, after the swap and the turn, and with the flag read above for these stored
        // samples.
        NormaliseUngained(samples, count, packed, gain);
        return 0;
    } catch (const std::exception& error) {
        DebugLog("CRawImageFile::ReadUngainedPreview - catch %s %s", error.what(), GetPath().c_str());
        return -1;
    }
}

// The way back for ReadUngainedPreview: it turns an upright preview into the directory's stored
// orientation, swaps it to the stream's byte order and overwrites the existing strip. It works on
// a copy, so the caller's samples stay upright and native. The samples must still be packed,
// because both callers set the gain flag right after it.
bool CRawImageFile::StoreUngainedInPlace(const uint16_t* samples, int32_t width, int32_t height)
{
    uint32_t offset = 0, bytes = 0;
    const int32_t slot = PreviewSlot(true);
    if (!samples || !GetPreviewStrip(true, offset, bytes) || !FitsPreview(width, height, 6))
        return false;
    const size_t count = size_t(width) * size_t(height) * 3;
    std::vector<uint16_t> turned(count);
    int32_t code = 1;
    // Directory 0 is written unturned, just as it is read unturned. For the preview directory the
    // opposite turn is used: code 6 is read with 90 degrees, so it is written with 360 - 90 = 270.
    const int32_t angle = slot == kPreviewIfd && fRawIFDs->GetIntegerTag(slot, kOrientation, code)
        ? AngleOfOrientationCode(code)
        : 0;
    if (angle != 0) {
        // The samples stand upright: ImageLength wide and ImageWidth high for a quarter turn.
        int32_t w = width, h = height;
        if (!CRawImageFileData::RotatePixels(turned.data(), samples, w, h, 48, 360 - angle))
            return false;
    } else {
        std::memcpy(turned.data(), samples, count * 2);
    }
    if (fStream && fStream->GetByteOrder())
        SwapSamples(turned.data(), count);
    // The strip keeps its byte count: a shorter one takes what fits.
    const uint32_t put = uint32_t(std::min<uint64_t>(uint64_t(count) * 2, bytes));
    // An empty strip counts as success with nothing written.
    return put == 0 || TransferStreamBytes(turned.data(), offset, put, true);
}

// ---- Recalculating it from the raw data ----

uint16_t* CRawImageFile::NewUncorrectedPreviewImage(int32_t& width, int32_t& height, int32_t pixelCount, bool store)
{
    // Builds the preview of a single-shot raw file at the stored preview's size and returns it
    // packed; RecalcUngainedPreview expands it. The caller owns the array. The width and height
    // arguments change only with store: they get the size when the preview was stored and 0 when
    // storing failed. Without store they come back untouched.
    try {
        int32_t w = 0, h = 0;
        if (!fRawIFDs || !GetPreviewSize(true, w, h) || !FitsPreview(w, h, 6))
            return nullptr;
        CTempOpen open(this, !store);
        if (open.Failed() || !fStream)
            return nullptr;
        CRawImageFileData data(fRawIFDs, fStream);
        const int32_t ccdType = GetCCDType();
        const CRawCaptureInfo* capture = GetCaptureRecord();
        // 20 stands in when there is no capture record or its deviation is not positive. The
        // exposure time below has a fallback as well, 1000 ms.
        double deviation = 20;
        if (capture && capture->GetBufferInfo().GetBlackStdDev() > 0)
            deviation = capture->GetBufferInfo().GetBlackStdDev();
        const double exposureMs = capture ? capture->GetExposureTimeSeconds() * 1000.0 : 1000.0;
        const double checked = CNoiseInterface::CheckBlackStandardDeviation(
            &deviation, 1, ccdType, 1, false, exposureMs, GetIntegrationSeconds() * 1000.0, GetAnalogGain());
        // The stitch interface works for one document at a time through its fRawImageFile pointer.
        // The lock is taken before the pointer is set and held until after it is cleared, so
        // another thread using the same lock cannot exchange the document during the calculation.
        CMutexProtector lock(fStitchInterface.GetLock());
        fStitchInterface.fRawImageFile = this;
        double seamReal = checked;
        std::unique_ptr<uint16_t[]> preview(data.NewUncorrectedPreview(
            CXPoint(w, h), pixelCount, &fStitchInterface, ccdType, GetInputBlackLevel(), seamReal, nullptr));
        fStitchInterface.fRawImageFile = nullptr;
        if (!preview)
            return nullptr;
        // Storing is part of the result: if the format is not 16-bit RGB, or the samples or the
        // flag cannot be written, the finished preview is discarded and null returned. The flag
        // comes last in the chain, so it is not set for samples that failed to be written.
        if (store) {
            const int32_t format = CRawImageFileData::GetDataFormat(fRawIFDs, kPreviewIfd);
            if (format != 5 || !StoreUngainedInPlace(preview.get(), w, h) || !SetPreviewGainFlag(true)) {
                if (format != 5)
                    DebugMessage("Unexpected data format %d for Uncorrected preview - should have been %d (16bit rgb)",
                                 format, 5);
                width = height = 0;
                return nullptr;
            }
            width = w;
            height = h;
        }
        return preview.release();
    } catch (const std::exception& error) {
        DebugLog("CRawImageFile::NewUncorrectedPreviewImage - catch %s %s", error.what(), GetPath().c_str());
        return nullptr;
    }
}

namespace {
// Feeds merged RGB raw data (three samples a pixel) to the builder as an R G / G B mosaic, a
// strip of rows at a time, so that only one strip is held as a mosaic.
void FeedMergedRaw(CRawPreviewBuilder& builder, const uint16_t* rgb, int32_t rawWidth, int32_t rawHeight, bool dual)
{
    // At least two rows a strip, so that small images still end.
    const int32_t rows = std::max(2, (rawHeight / 16) & ~1);
    // The row count is even, so each strip begins with an R G row: a height of 3000 gives 187 and
    // then 186 rows, and a height of 20 gives 1, then 0, which the lower bound raises to 2.
    std::vector<uint16_t> mosaic(size_t(rows) * size_t(rawWidth));
    for (int32_t top = 0; top < rawHeight; top += rows) {
        // The last strip can be shorter; just its filled rows are handed to the builder, not the
        // remains of the strip before.
        const int32_t count = std::min(rows, rawHeight - top);
        for (int32_t r = 0; r < count; ++r) {
            const int32_t y = top + r;
            const uint16_t* in = rgb + size_t(y) * size_t(rawWidth) * 3;
            uint16_t* out = mosaic.data() + size_t(r) * size_t(rawWidth);
            for (int32_t x = 0; x < rawWidth; ++x) {
                // The channel follows from the parity of the position in the whole image. Even
                // rows take samples 0 and 1 in turn, odd rows 1 and 2, so the pixel at x = 3, y =
                // 1 gives its third sample. The other two samples of each pixel are left out.
                const int32_t channel = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
                out[x] = in[size_t(x) * 3 + size_t(channel)];
            }
        }
        if (dual)
            AccumulateRawPreviewDual(builder, mosaic.data(), int64_t(count) * rawWidth);
        else
            AccumulateRawPreview(builder, mosaic.data(), int64_t(count) * rawWidth);
    }
}
}   // namespace

// Fills samples with a preview calculated from the raw data, by one of three ways: RecalcFromTree
// without raw header directories, NewUncorrectedPreviewImage for a single shot, or a builder fed
// with merged RGB data for two to four shots. When the two- to four-shot and tree paths reach
// their end, sampleState on entry asks for expanded samples and on return gives the success. With
// store the packed form is written to the file before any expansion.
bool CRawImageFile::RecalcUngainedPreview(uint16_t* samples, int32_t width, int32_t height, bool& sampleState,
                                          bool store)
{
    try {
        if (!samples || !FitsPreview(width, height, 6))
            return false;
        // Six- and sixteen-shot captures get no recalculated preview.
        if (GetShotCount() > 4)
            return false;
        int32_t rawCount = 0;
        // A call without a buffer serves to learn the number of raw samples; a document that
        // reports none is left alone before anything is allocated.
        ReadRawData(nullptr, rawCount, 0, true, nullptr, nullptr, nullptr, nullptr);
        if (rawCount <= 0)
            return false;
        const int32_t gain = IntegerGain(GetIsoGain());
        const size_t count = size_t(width) * size_t(height) * 3;
        if (!fRawIFDs)
            return RecalcFromTree(samples, width, height, sampleState, store, gain);

        if (GetShotCount() <= 1) {
            int32_t w = width, h = height;
            // Storing happens inside this call, while the samples are still packed.
            std::unique_ptr<uint16_t[]> preview(NewUncorrectedPreviewImage(w, h, width * height, store));
            if (!preview) {
                std::fprintf(stderr, "RecalcUngainedPreview->NewUncorrectedPreviewImage returned NULL newRawPreview\n");
                return false;
            }
            // The two sides may come back exchanged, because both orders have the same number of
            // samples and the copy takes them all.
            if ((w == width && h == height) || (w == height && h == width)) {
                std::memcpy(samples, preview.get(), count * 2);
                sampleState = true;
                // Expansion follows the store on purpose: the file keeps packed samples, matching
                // its gain flag, while the caller receives sensor units.
                ExpandUngained(samples, count, gain);
                return true;
            }
            std::fprintf(stderr, "RecalcUngainedPreview: preview sizes mismatch %dx%d / %dx%d\n", w, h, width, height);
            sampleState = false;
            return false;
        }

        CXPoint rawSize;
        std::vector<uint16_t> raw(static_cast<size_t>(rawCount));
        int32_t read = rawCount;
        // Merged data has three samples a pixel, so the count must be exactly width * height * 3.
        // FeedMergedRaw computes its positions from these sides and would read outside the data if
        // they did not agree.
        if (!GetRawSize(rawSize) || rawSize.fX <= 0 || rawSize.fY <= 0
            || int64_t(rawSize.fX) * rawSize.fY * 3 != rawCount
            || ReadRawData(raw.data(), read, 0, true, nullptr, nullptr, nullptr, nullptr) != rawCount) {
            sampleState = false;
            return false;
        }
        int32_t black = 0;
        CRawImageFileData::GetBlackLevel(fRawIFDs, black);
        CRawPreviewBuilder builder;
        // The reduction is the raw width over the preview width, rounded to the nearest whole
        // number: 5800 raw columns for 1500 preview columns give (5800 + 750) / 1500 = 4.
        builder.Init(rawSize.fX, rawSize.fY, 0, 0, width, height, (rawSize.fX + width / 2) / width, samples, 0, black,
                     true);
        builder.SetReduction(gain);
        // The caller's buffer is the builder's target, so it has to be cleared before the first
        // strip is fed; old contents would otherwise show wherever the builder writes nothing.
        std::memset(samples, 0, count * 2);
        FeedMergedRaw(builder, raw.data(), rawSize.fX, rawSize.fY, black != 0);
        bool result = true;
        if (store) {
            const int32_t format = CRawImageFileData::GetDataFormat(fRawIFDs, kPreviewIfd);
            if (format != 5) {
                std::fprintf(stderr,
                             "Unexpected data format %d for Uncorrected preview - should have been %d (16bit rgb)",
                             format, 5);
                result = false;
            } else {
                CTempOpen open(this, false);
                result = StoreUngainedInPlace(samples, width, height) && SetPreviewGainFlag(true);
            }
        }
        // sampleState is read here as the request and overwritten just below with the result, so
        // the order of these two steps matters.
        if (sampleState)
            ExpandUngained(samples, count, gain);
        sampleState = result;
        return result;
    } catch (const std::exception& error) {
        DebugLog("CRawImageFile::RecalcUngainedPreview - catch %s %s", error.what(), GetPath().c_str());
        sampleState = false;
        return false;
    }
}

// The counterpart for documents without raw header directories. It reads the raw data itself,
// builds the preview straight into samples and, with store, writes it into the strip of the second
// directory after the main one. The early returns leave sampleState as the caller set it, so the
// return value is what tells of failure.
bool CRawImageFile::RecalcFromTree(uint16_t* samples, int32_t width, int32_t height, bool& sampleState, bool store,
                                   int32_t gain)
{
    const size_t count = size_t(width) * size_t(height) * 3;
    int32_t rawCount = 0;
    ReadRawData(nullptr, rawCount, 0, true, nullptr, nullptr, nullptr, nullptr);
    std::vector<uint16_t> raw(size_t(std::max(rawCount, 0)));
    int32_t read = rawCount;
    // A short read is refused, since the rest of the buffer would be zeros that look like black
    // raw data.
    if (rawCount <= 0 || ReadRawData(raw.data(), read, 0, true, nullptr, nullptr, nullptr, nullptr) != rawCount)
        return false;
    const CRawCaptureInfo* capture = GetCaptureRecord();
    const int32_t shots = GetShotCount();
    CXRect box;
    const bool boxKnown = GetBoundingBox(box);
    CRawPreviewBuilder builder;
    std::memset(samples, 0, count * 2);
    if (shots <= 1) {
        // A capture record without its buffer record gives no raw size.
        if (!capture || capture->GetBufferInfo().GetWidth() <= 0 || capture->GetBufferInfo().GetHeight() <= 0)
            return false;
        const CRawImageBufferInfo& buffer = capture->GetBufferInfo();
        const int32_t rawWidth = buffer.GetWidth(), rawHeight = buffer.GetHeight();
        // The raw data may hold more samples than the sensor size needs, but not fewer, because
        // the builder is fed rawWidth * rawHeight of them.
        if (int64_t(rawWidth) * rawHeight > rawCount)
            return false;
        double deviation = buffer.GetBlackStdDev() > 0 ? buffer.GetBlackStdDev() : 20;
        CMutexProtector lock(fStitchInterface.GetLock());
        fStitchInterface.fRawImageFile = this;
        // This has to precede the feeding of the builder, which reads the same raw buffer. The
        // lock above is held for the rest of this branch, and the document pointer is cleared
        // again before it is released.
        fStitchInterface.ConditionallyApplyBuffer(raw.data(), rawWidth, rawHeight, 0, &deviation,
                                                  GetSensorTemperature(), gain, 1, buffer.GetBlackLevel(),
                                                  capture->GetCCDType(), GetBackModel(), nullptr);
        fStitchInterface.fRawImageFile = nullptr;
        const int32_t rotation = GetOrientation();
        const int32_t reduction = IsQuarterTurn(rotation) ? (rawHeight + width / 2) / width
                                                          : (rawWidth + height / 2) / width;
        // An unknown bounding box starts the preview at the raw image's corner. The reduction is
        // kept at 1 or more, since a preview wider than the raw data would otherwise round it to
        // 0.
        builder.Init(rawWidth, rawHeight, boxKnown ? box.fLeft : 0, boxKnown ? box.fTop : 0, width, height,
                     std::max(reduction, 1), samples, rotation, 0, true);
        builder.SetReduction(gain);
        AccumulateRawPreview(builder, raw.data(), int64_t(rawWidth) * rawHeight);
    } else {
        const int32_t rawWidth = GetStoredWidth(), rawHeight = GetStoredHeight();
        // Several shots give merged data with three samples a pixel, unlike the single-sample
        // mosaic of the branch above, so the expected count is three times the area.
        if (!boxKnown || rawWidth <= 0 || rawHeight <= 0 || int64_t(rawWidth) * rawHeight * 3 != rawCount)
            return false;
        builder.Init(rawWidth, rawHeight, 0, 0, width, height, std::max((rawWidth + height / 2) / width, 1), samples,
                     0, 0, true);
        builder.SetReduction(gain);
        FeedMergedRaw(builder, raw.data(), rawWidth, rawHeight, false);
    }
    bool result = true;
    if (store) {
        CTempOpen open(this, false);
        CImageFileDirectory* first = fImageFileDirectory ? fImageFileDirectory->GetNextDirectory() : nullptr;
        CImageFileDirectory* second = first ? first->GetNextDirectory() : nullptr;
        uint32_t bytes = 0;
        // Each step runs only if the one before it succeeded, so the gain flag is set after the
        // packed samples are in the strip. The write is limited to the strip's present length, and
        // it comes before the expansion for the caller.
        result = second && second->GetStripStream(0, &bytes) &&
                 second->WriteStripData(0, 0, samples, uint32_t(std::min<uint64_t>(uint64_t(count) * 2, bytes))) &&
                 SetPreviewGainFlag(true);
    }
    if (sampleState)
        ExpandUngained(samples, count, gain);
    sampleState = result;
    return result;
}

// ---- The corrected preview ----

uint16_t* CRawImageFile::UpdatePreviewImage(CImageCorrection* correction, CImageData* imageData,
                                            const uint16_t* samples, int32_t width, int32_t height, int32_t mode)
{
    // Renders ungained samples through the capture's preview correction into a new array that the
    // caller owns. The input is not changed. Null comes back when the source has no capture
    // record, the size is refused, memory is short or the correction fails.
    CSourceInfo* source = GetSourceInfo();
    if (!source || !source->GetCaptureInfo()) {
        DebugMessage("CRawImageFile::UpdatePreviewImage - fSourceInfo not initialized");
        return nullptr;
    }
    if (!samples || !FitsPreview(width, height, 6))
        return nullptr;
    // A caller without adjustments (an import's first render, a job thumbnail) sees the
    // capture with the default ones.
    CImageCorrection defaults;
    // The default correction is a local declared before this object, so it outlives it. Without
    // image data the correction gets a null colour manager.
    CCameraPreviewCorrection preview(imageData, correction ? correction : &defaults,
                                     imageData ? imageData->GetColorManager() : nullptr, source, mode, GetIsoGain());
    std::unique_ptr<uint16_t[]> result(NewSamples(size_t(width) * size_t(height) * 3));
    if (!result || !preview.Correct(samples, result.get(), width, height))
        return nullptr;
    return result.release();
}

// Reads the ungained preview twice, first for its size and then for its samples, and renders it
// with UpdatePreviewImage. On entry width and height are the limits ReadUngainedPreview applies;
// they are replaced only when an image is returned, which the caller then owns.
uint16_t* CRawImageFile::CorrectedPreviewImage(CImageCorrection* correction, CImageData* imageData, int32_t& width,
                                               int32_t& height)
{
    try {
        bool marked = false;
        int32_t w = width, h = height;
        if (ReadUngainedPreview(nullptr, w, h, marked, false, false) != 0)
            return nullptr;
        CSourceInfo* source = GetSourceInfo();
        const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
        if (!capture) {
            DebugMessage("CRawImageFile::UpdatePreviewImage - fSourceInfo not initialized");
            return nullptr;
        }
        // Highlight recovery asks for a recalculation while the stored preview is not flagged as
        // packed. The same value is passed as force and as store, so a successful recalculation
        // sets the flag and the next call can read the stored result. The debug key forces it each
        // time.
        const bool force = IsDebugKeySet("ForcerecalcUngained") ||
            (correction && correction->GetApplyEV() && correction->GetHighlightRecovery() > 0 && !GetPreviewGainFlag());
        std::unique_ptr<uint16_t[]> ungained(NewSamples(size_t(w) * size_t(h) * 3));
        if (!ungained || ReadUngainedPreview(ungained.get(), w, h, marked, force, force) != 0)
            return nullptr;
        // A recalculated preview is built upright at the stored preview's size, like the stored
        // one: its width and height stay as read.
        uint16_t* corrected = UpdatePreviewImage(correction, imageData, ungained.get(), w, h, 0);
        if (corrected) {
            width = w;
            height = h;
        }
        return corrected;
    } catch (const std::exception& error) {
        DebugLog("CRawImageFile::CorrectedPreviewImage - catch %s %s", error.what(), GetPath().c_str());
        return nullptr;
    }
}

// ---- Writing previews ----

int16_t CRawImageFile::WritePreview(bool sixteenBit, const uint16_t* samples, int32_t width, int32_t height,
                                    bool packed)
{
    // Returns 0 or -1. The 16-bit form goes into the third directory of a tree and is refused for
    // raw headers. The 8-bit form is turned to sensor orientation, written into the second
    // directory and followed by a new thumbnail. Except when already packed, samples are expected
    // in 14 bits.
    try {
        CTempOpen open(this, false);
        if (!fImageFileDirectory || !samples || !FitsPreview(width, height, 6))
            return -1;
        // Here first is the main directory itself, while in ReadUngainedPreview and GetPreviewSize
        // the same name means the one after it.
        CImageFileDirectory* first = fImageFileDirectory;
        const size_t count = size_t(width) * size_t(height) * 3;
        std::vector<uint8_t> bytes;
        CImageFileDirectory* target = nullptr;
        bool shareWithFirst = false;
        if (sixteenBit) {
            if (fRawIFDs)
                return -1;
            // The 16-bit preview is found by its place in the chain, so the 8-bit directory must
            // exist before it. Appending without one would put these samples where readers expect
            // the 8-bit preview.
            CImageFileDirectory* eightBit = first->GetNextDirectory();
            if (!eightBit)
                return -1;
            target = eightBit->GetNextDirectory();
            if (!target) {
                target = first->AppendDirectory();
                if (!target->SetImageFormat(uint32_t(height), uint32_t(width), eKindRGB16, 72, 2, 0, 0, 0))
                    return -1;
                if (packed) {
                    const uint16_t marker[3] = {kPackedMarker, kPackedMarker, kPackedMarker};
                    target->SetTag(kSMinSampleValue, 3, eTiffShort, marker, false);
                }
            } else {
                if (packed && !target->FindTag(kSMinSampleValue)) {
                    const uint16_t marker[3] = {kPackedMarker, kPackedMarker, kPackedMarker};
                    target->SetTag(kSMinSampleValue, 3, eTiffShort, marker, false);
                    target->SetImageType(eKindRGB16, 0, 3);
                }
                target->SetWidth(uint32_t(width));
                target->SetHeight(uint32_t(height));
            }
            std::vector<uint16_t> words(count);
            // Packed samples are stored as they are. Others are widened from 14 to 16 bits with
            // their top bits repeated at the bottom: 16383 gives 65532 + 3 = 65535, and 4096 gives
            // 16384 + 1 = 16385. Values beyond 14 bits are held at 65535.
            for (size_t i = 0; i < count; ++i)
                words[i] = packed ? samples[i] : uint16_t(std::min<uint32_t>(uint32_t(samples[i]) * 4 + samples[i] / 4096,
                                                                              0xFFFF));
            if (target->IsBigEndian())
                SwapSamples(words.data(), count);
            bytes.resize(count * 2);
            std::memcpy(bytes.data(), words.data(), bytes.size());
        } else {
            const int32_t orientation = fRawIFDs ? GetOrientation() : 0;
            const int32_t degrees = orientation < 0 ? 0 : orientation % 360;
            // Stored in sensor orientation: the turn that the reader (and the orientation tag)
            // undoes, a half turn included.
            const int32_t turn = degrees == 90 || degrees == 180 || degrees == 270 ? 360 - degrees : 0;
            // The stored sides start as the upright ones and are used below as the size of the
            // turned image, so directories and header tags describe the pixels as they lie in the
            // strip.
            int32_t storedWidth = width, storedHeight = height;
            bytes.resize(count);
            if (!CRawImageFileData::RotatePixels(bytes.data(), samples, storedWidth, storedHeight, 42, turn))
                return -1;
            first->SetWidth(uint32_t(storedWidth));
            first->SetHeight(uint32_t(storedHeight));
            if (fRawIFDs && (!SetImageHeight(storedHeight) || !SetImageWidth(storedWidth)))
                return -1;
            target = first->GetNextDirectory();
            if (!target) {
                target = first->AppendDirectory();
                if (!target->SetImageFormat(uint32_t(storedHeight), uint32_t(storedWidth), eKindRGB8, 72, 2, 0, 0, 0))
                    return -1;
                target->SetNewSubfileType(1);
                if (fSourceType == 1) {
                    fImageMode = 0;
                    shareWithFirst = true;
                }
            } else {
                target->SetWidth(uint32_t(storedWidth));
                target->SetHeight(uint32_t(storedHeight));
            }
            // A capture's first directory shows the same preview, and so does directory 0 of a
            // raw header, where the 8-bit preview is read from.
            shareWithFirst = shareWithFirst || fRawIFDs != nullptr;
        }
        // One strip takes the whole preview, reserved at its full length and then filled piece by
        // piece.
        CStream* strip = target->CreateStrip(uint32_t(bytes.size()), 0);
        if (!strip || !WriteInChunks(*strip, bytes.data(), bytes.size()))
            return -1;
        if (shareWithFirst) {
            // The first directory's flags word still describes the 16-bit preview.
            const bool packedFlag = fRawIFDs ? GetPreviewGainFlag() : first->IsUngainedPreview();
            if (!first->CopyImage(target, true))
                return -1;
            // Put back after the copy, so that describing the 8-bit image in the main directory
            // cannot change how the 16-bit samples are interpreted.
            first->SetUngainedPreview(packedFlag);
        }
        // The tree is written before the raw header tags below take over the strip's offset and
        // length, which they read from the first directory.
        if (!fImageFileDirectory->WriteTree())
            return -1;
        if (sixteenBit) {
            if (packed)
                fPackedPreviewWritten = true;
            return 0;
        }
        if (fRawIFDs) {
            // The raw header reads the preview where the tree put it.
            const int32_t bits[3] = {8, 8, 8};
            if (first->GetStripCount() > 0) {
                // The depth of 8 is what makes PreviewSlot choose directory 0 for the 8-bit
                // preview from now on; offset and length have to change with it, or a reader would
                // combine the new depth with the old strip.
                fRawIFDs->SetMultiIntegerTag(kIfd0, kBitsPerSample, bits, 3, eTiffShort);
                fRawIFDs->SetIntegerTag(kIfd0, kStripOffsets, int32_t(first->GetStripOffset(0)), eTiffLong);
                fRawIFDs->SetIntegerTag(kIfd0, kStripByteCounts, int32_t(first->GetStripByteCount(0)), eTiffLong);
            }
        }
        // The thumbnail is made from the caller's upright samples and sides, not from the turned
        // bytes written above. If it fails, -1 is returned although the preview itself is already
        // in the file.
        std::vector<uint8_t> thumbnail;
        int32_t thumbWidth = 0, thumbHeight = 0;
        ThumbnailSize(width, height, thumbWidth, thumbHeight);
        if (!MakeThumbnail(samples, width, height, thumbWidth, thumbHeight, thumbnail) ||
            WriteThumbnail(thumbWidth, thumbHeight, thumbnail.data()) != 0)
            return -1;
        return 0;
    } catch (const std::exception& error) {
        DebugLog("CRawImageFile::WritePreview - catch %s %s", error.what(), GetPath().c_str());
        return -1;
    }
}

// Takes full 16-bit samples and brings them into the 14-bit range WritePreview expects: 65535 / 4
// is 16383. The scaling is done in a copy, so the caller's samples stay unchanged.
int16_t CRawImageFile::WritePreviewScaled(bool sixteenBit, const uint16_t* samples, int32_t width, int32_t height)
{
    if (!samples || !FitsPreview(width, height, 6))
        return -1;
    const size_t count = size_t(width) * size_t(height) * 3;
    std::unique_ptr<uint16_t[]> scaled(NewSamples(count));
    if (!scaled)
        return -1;
    for (size_t i = 0; i < count; ++i)
        scaled[i] = uint16_t(samples[i] / 4);
    return WritePreview(sixteenBit, scaled.get(), width, height, false);
}

// Receives a 16-bit preview in consecutive pieces. The first piece must come with first set: it
// reserves a strip of width * height * 6 bytes and resets the offset. If that strip cannot be
// made, later pieces are refused until a new first piece comes. An empty piece may have a null
// pointer.
bool CRawImageFile::AppendPreviewData(const void* bytes, uint32_t count, bool first)
{
    if (!fImageFileDirectory || (!bytes && count > 0))
        return false;
    if (first) {
        // Calculated in 64 bits and compared with the limit before it is narrowed to the 32-bit
        // strip length.
        const uint64_t size = uint64_t(fImageFileDirectory->GetWidth()) * fImageFileDirectory->GetHeight() * 6;
        fPreviewDataStream = size > 0 && size <= kMaxPreviewBytes ? fImageFileDirectory->CreateStrip(uint32_t(size), 0)
                                                                  : nullptr;
        fPreviewDataOffset = 0;
    }
    if (!fPreviewDataStream)
        return false;
    // Pieces never run past the strip reserved for the whole preview.
    if (uint64_t(fPreviewDataOffset) + count > fImageFileDirectory->GetStripByteCount(0))
        return false;
    if (!fImageFileDirectory->WriteStripData(0, fPreviewDataOffset, bytes, count))
        return false;
    // The offset moves on only after a successful write, so a piece that failed leaves the
    // position where it was.
    fPreviewDataOffset += count;
    return true;
}

// ---- The 8-bit preview ----

int16_t CRawImageFile::ReadPreview(uint8_t* buffer, int32_t& width, int32_t& height)
{
    // Returns 0 or -1 and gives the 8-bit preview upright, three bytes a pixel. Without a buffer
    // it sets the size alone, which callers use to allocate width * height * 3 bytes before they
    // call again.
    CTempOpen open(this, true);
    if (fRawIFDs) {
        int32_t w = 0, h = 0;
        if (!GetPreviewSize(false, w, h) || w <= 0 || h <= 0)
            return -1;
        const int32_t orientation = GetOrientation();
        const int32_t degrees = orientation < 0 ? orientation : orientation % 360;
        // The size follows the nearest quarter turn: at 92 degrees the sides are exchanged. Such
        // an angle can still be answered for the size, but the pixels are refused below, because
        // only exact quarter turns can be carried out.
        const bool sideways = (degrees >= 45 && degrees <= 134) || (degrees >= 225 && degrees <= 314);
        width = sideways ? h : w;
        height = sideways ? w : h;
        if (!buffer)
            return 0;
        uint32_t offset = 0, byteCount = 0;
        if (!GetPreviewStrip(false, offset, byteCount))
            return -1;
        const uint64_t expected = uint64_t(w) * uint64_t(h) * 3;
        if (expected > kMaxPreviewBytes) {
            DebugMessage("CRawImageFile::ReadPreview - a preview of %d x %d pixels in %s is refused", w, h,
                         fFileSpec.GetFullPath().c_str());
            return -1;
        }
        // A buffer left unfilled is no preview: the caller hears of it.
        if (byteCount > expected) {
            DebugMessage("Invalid preview length %d expected %d file %s\n", int32_t(byteCount), int32_t(expected),
                         fFileSpec.GetFullPath().c_str());
            return -1;
        }
        if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270)
            return -1;
        // A strip shorter than the preview gives what it holds; the rest stays black.
        const auto readInto = [&](uint8_t* stored) {
            if (byteCount > 0 && !TransferStreamBytes(stored, offset, byteCount, false)) {
                DebugMessage("CRawImageFile::ReadPreview - the preview of %s cannot be read",
                             fFileSpec.GetFullPath().c_str());
                return false;
            }
            // The clearing is needed for the kept block too, whose tail could otherwise show
            // pixels of the preview read before.
            std::memset(stored + byteCount, 0, size_t(expected - byteCount));
            return true;
        };
        // An upright preview is read straight into the caller's buffer and needs neither the lock
        // nor a second block.
        if (degrees == 0)
            return readInto(buffer) ? 0 : -1;
        // Created unlocked and locked only when the shared block is used. As it belongs to the
        // function and not to the inner block, it stays locked until the turn is finished; a
        // preview above the limit uses its own vector without waiting.
        std::unique_lock<std::mutex> kept(gKeptPreviewLock, std::defer_lock);
        std::vector<uint8_t> own;
        std::vector<uint8_t>* stored = &own;
        if (expected <= kKeptPreviewBytes) {
            kept.lock();
            stored = &gKeptPreview;
        }
        if (stored->size() < expected)
            stored->resize(size_t(expected));
        if (!readInto(stored->data()))
            return -1;
        int32_t turnedWidth = w, turnedHeight = h;
        // The copies of the sides are passed because the turn takes the stored layout, while width
        // and height already hold the upright size for the caller. 24 is the bits of a pixel,
        // three samples of 8.
        CRawImageFileData::RotatePixels(buffer, stored->data(), turnedWidth, turnedHeight, 24, degrees);
        return 0;
    }
    if (!fImageFileDirectory)
        return -1;
    const CImageFileDirectory* first = fImageFileDirectory->GetNextDirectory();
    const int32_t w = first ? int32_t(first->GetWidth()) : 0, h = first ? int32_t(first->GetHeight()) : 0;
    width = w;
    height = h;
    if (w < 1 || h < 1) {
        std::fprintf(stderr, "width=%d Height=%d in %s\n", w, h, fFileSpec.GetFullPath().c_str());
        return -1;
    }
    if (!buffer || first->GetBitsPerSample() != 8)
        return 0;
    uint32_t stripBytes = 0;
    CStream* strip = first->GetStripStream(0, &stripBytes);
    const uint64_t expected = uint64_t(w) * uint64_t(h) * 3;
    // Limits the read to the smaller of the preview and its strip, so a strip longer than the size
    // asks for cannot run past the caller's buffer.
    const uint32_t take = uint32_t(std::min<uint64_t>(expected, stripBytes));
    if (strip && take > 0)
        strip->ReadBytes(buffer, int32_t(take));
    return 0;
}

// Serves raw headers for which GetPreviewSize finds no 16-bit preview; where one is found it
// returns null. It either widens the stored 8-bit preview or, with fromRaw, builds a new one from
// the raw data. The caller owns the array, and width and height are set only when there is an
// image.
uint16_t* CRawImageFile::GetPreviewImage(int32_t& width, int32_t& height, int32_t pixelCount, bool store,
                                         bool fromRaw)
{
    try {
        int32_t w = 0, h = 0;
        if (!fRawIFDs || GetPreviewSize(true, w, h))
            return nullptr;
        // The file is opened for writing only when a preview built from the raw data is to be
        // stored; widening the 8-bit one changes nothing in it, whatever store says.
        CTempOpen open(this, !(store && fromRaw));
        if (!fStream)
            return nullptr;
        CRawImageFileData data(fRawIFDs, fStream);
        if (!fromRaw) {
            if (ReadPreview(nullptr, w, h) != 0 || !FitsPreview(w, h, 6))
                return nullptr;
            std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 3);
            if (ReadPreview(pixels.data(), w, h) != 0)
                return nullptr;
            uint16_t* widened = data.WidenPreview(CXPoint(w, h), pixels.data());
            if (widened) {
                width = w;
                height = h;
            }
            return widened;
        }
        CXPoint size;
        std::unique_ptr<uint16_t[]> preview(data.NewRawPreview(size, pixelCount));
        if (!preview)
            return nullptr;
        width = size.fX;
        height = size.fY;
        // A failure to store is logged and the image still returned, unlike in
        // NewUncorrectedPreviewImage, where it discards the result. The orientation is written as
        // 1 because the new preview is stored as built.
        if (store) {
            // The whole file is written again from the header, through a new file that replaces
            // it only when complete; the source record stays in it.
            if (!fRawIFDs->SetImageData(kPreviewIfd, preview.get(), 16, 3, size.fX, size.fY, kSubfilePreview, true) ||
                !fRawIFDs->SetIntegerTag(kPreviewIfd, kOrientation, 1, eTiffShort) || !RewriteHeader())
                DebugMessage("CRawImageFile::GetPreviewImage - the preview of %s was not stored",
                             GetShortName().c_str());
        }
        return preview.release();
    } catch (const std::exception& error) {
        DebugLog("CRawImageFile::GetPreviewImage - catch %s %s", error.what(), GetPath().c_str());
        return nullptr;
    }
}

// Makes sure a capture has a marked 16-bit preview and, for a stitched sensor, one with its seam
// corrected. Returns 0 when nothing was needed, when the preview was rebuilt, or when the source
// could make none; -1 when directories are missing or writing fails.
int16_t CRawImageFile::VerifyPreview(CCameraImage* source)
{
    try {
        // The decision is made in a scope of its own, so that the read-only opening ends before
        // the file is opened again for writing.
        bool redo = false;
        {
            CTempOpen open(this, true);
            if (fSourceType != 1 || !fImageFileDirectory || !source)
                return -1;
            const CImageFileDirectory* first = fImageFileDirectory->GetNextDirectory();
            if (!first) {
                std::fprintf(stderr, "No ifd1 in %s\n", GetShortName().c_str());
                return -1;
            }
            const CImageFileDirectory* second = first->GetNextDirectory();
            if (!second) {
                std::fprintf(stderr, "No ifd2 in %s\n", GetShortName().c_str());
                return -1;
            }
            const CRawCaptureInfo* capture = GetCaptureRecord();
            // The sensor type in the capture record takes precedence; the document's own is used
            // when there is no record. Without a record the seam counts as not corrected.
            const int32_t ccdType = capture ? capture->GetCCDType() : GetCCDType();
            const bool seamDone = capture && (capture->GetRawCorrectionFlags() & kSeamCorrectedPreview) != 0;
            // The seam correction of stitched sensors cannot be switched off here: it is on.
            redo = CSensorArea::IsStitchedSensor(ccdType) && !seamDone;
            if (!redo && second->FindTag(kSMinSampleValue))
                return 0;
        }
        CTempOpen open(this, false);
        int32_t w = 0, h = 0;
        std::unique_ptr<uint16_t[]> preview(source->MakeRawPreview(this, redo, w, h));
        if (!preview)
            return 0;
        // When the rebuilt preview cannot be stored, the record keeps describing the old one.
        if (WritePreview(true, preview.get(), w, h, true) != 0)
            return -1;
        // The seam bit is added to the record once the new preview is in the file, and the other
        // correction flags are kept. Once recorded, it keeps the next call from rebuilding the
        // preview for the seam again.
        if (redo) {
            CSourceInfo* record = GetSourceInfo();
            if (record && record->GetCaptureInfo())
                record->GetCaptureInfo()->SetRawCorrectionFlags(record->GetCaptureInfo()->GetRawCorrectionFlags() |
                                                                kSeamCorrectedPreview);
            if (WriteSourceInfo(nullptr) != 0)
                return -1;
        }
        return 0;
    } catch (const std::exception& error) {
        DebugLog("CRawImageFile::VerifyPreview - catch %s %s", error.what(), GetPath().c_str());
        return -1;
    }
}

// Renders the corrected preview anew and stores it as the 8-bit preview, from which WritePreview
// also makes the thumbnail. Returns 0 on success, 1 when nothing could be rendered and the stored
// preview was left alone, and -1 when storing failed, possibly after part of it was written.
int16_t CRawImageFile::UpdateThumbnails(CImageCorrection* correction, CImageDescription* description,
                                        CImageData* imageData)
{
    // A foreign image's preview is rendered by the preview cache, which keeps its own files.
    if (IsForeignImage()) {
        // The cached image is dropped and 0 returned even without a preview cache controller, so
        // for a foreign image the result does not tell whether a preview was stored.
        if (gPreviewCacheController)
            gPreviewCacheController->StorePreview(*this, correction, description, false, nullptr);
        InvalidateCache();
        return 0;
    }
    // These are limits on entry: a tree-written document with a larger 16-bit preview is refused
    // and ends in the return of 1. Afterwards they hold the size of the rendered image.
    int32_t width = 2000, height = 2000;
    std::unique_ptr<uint16_t[]> corrected(CorrectedPreviewImage(correction, imageData, width, height));
    if (!corrected) {
        DebugMessage("CRawImageFile::UpdateThumbnails - no preview of %s could be rendered", GetShortName().c_str());
        return 1;
    }
    if (WritePreview(false, corrected.get(), width, height, false) != 0) {
        DebugMessage("CRawImageFile::UpdateThumbnails - the preview of %s was not stored", GetShortName().c_str());
        return -1;
    }
    return 0;
}

// ---- The browser's image cache ----

void CRawImageFile::InvalidateCache()
{
    // The cache is keyed by the full path, as in IsInImageCache. The request mark below is cleared
    // even when there is no cache, so that a preview can be asked for again.
    if (CImageCache* cache = GetImageCache())
        cache->Remove(fFileSpec.GetFullPath());
    fPreviewRequested = false;
}

// Without an image cache the answer is false, the same as for a picture that is not in it.
bool CRawImageFile::IsInImageCache()
{
    CImageCache* cache = GetImageCache();
    return cache && cache->Contains(fFileSpec.GetFullPath());
}
