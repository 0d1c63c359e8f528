// The raw data of a raw document: whole-image reads with the column recheck of one old host's
// files, rectangle reads through the raw image kept in the raw header, the seam recipes of the
// maker note, the six-shot tables and the burn-out bitmap.
#include "URawImageFile.h"

#include "UBitMap32Buffer.h"
#include "UColumnInterpolation.h"
#include "UCustomWhiteSelection.h"
#include "UDebugManager.h"
#include "UGeometry.h"
#include "UImageFileDirectory.h"
#include "UMorvaneCFCalibration.h"
#include "UMutex.h"
#include "UParallelSlices.h"
#include "URawCaptureInfo.h"
#include "URawDefectKernels.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "USensorArea.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Strategy and order values are stored as reals; a value rounds as value + 0.5, truncated.
// A stored value rounded to the nearest whole number; one no recipe can hold (beyond the
// integers, or not a number) reads as -1, which is no strategy or order.
int32_t Rounded(double value)
{
    // The test is written negated so that NaN, which fails both comparisons, also takes the early
    // return. The bounds keep the cast below in range, because converting a real beyond the
    // integers is undefined.
    if (!(value > -2147483648.0 && value < 2147483647.0))
        return -1;
    // For example 2.4 becomes 2.9 and gives 2, while 2.5 becomes 3.0 and gives 3.
    return int32_t(value + 0.5);
}

// A stored strategy as its byte; one outside the byte's range is an unknown strategy.
uint8_t StrategyByte(double value)
{
    // The value is rounded before the range check, so 254.6 gives 255 and 300 gives 255 as well
    // instead of wrapping to 44.
    const int32_t strategy = Rounded(value);
    return strategy >= 0 && strategy <= 255 ? uint8_t(strategy) : uint8_t(255);
}

// Values of the split recipe tag: three sections of a strategy and four groups of an order and
// three coefficients.
constexpr uint32_t kSplitValues = 51;
// One strategy plus four groups of four values is 17, and three such sections make the 51 above.
// The two constants must change together, since the readers step through the tag by this length.
constexpr uint32_t kSplitSectionValues = 17;
// The longest recipe SetStitchRecipe writes takes five values: a strategy with four offsets, or a
// strategy, an order and three coefficients. The array has one place more.
constexpr uint32_t kStitchValues = 6;

// The host revision text as major x 1,000,000 + minor x 1,000 + patch, read as up to three
// decimal numbers separated by "."; reading stops at the third "." or at any other character.
// `dots` counts the separators seen.
int64_t HostVersionNumber(const std::string& text, int32_t& dots)
{
    // For example "2.6.15" gives 2006015 with two dots, and "2.7" gives 2007000 with one, because
    // a part that is not given counts as zero.
    int64_t parts[3] = {0, 0, 0};
    dots = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            // The cap keeps a long run of digits from overflowing the 64-bit number.
            parts[dots] = std::min<int64_t>(parts[dots] * 10 + (c - '0'), 999999);
        } else if (c == '.') {
            // Leaving at the third separator keeps parts[3] from being written. The caller sees
            // dots == 3 and treats the text as no usable version.
            if (++dots == 3)
                break;
        } else {
            break;
        }
    }
    return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}

// The little-endian calibration block the back stored in maker-note tag 25, copied from the
// entry's loaded value or from the file; empty when there is none.
std::vector<uint8_t> StoredCorrectionBlock(CRawTiffHeader* header, CStream* stream)
{
    // Only the undefined type is accepted, because its elements are single bytes and fCount is
    // therefore the block's length in bytes.
    const CRawTiffTag* entry = header ? header->FindTag(kMakerNoteIfd, kCorrectionDataMaker) : nullptr;
    if (!entry || entry->fType != eTiffUndefined || entry->fCount == 0)
        return {};
    // A value already loaded in the header wins over the file. It is copied, so the result does
    // not depend on the entry staying as it is.
    if (entry->HasValue()) {
        const uint8_t* bytes = entry->GetValueBytes();
        return std::vector<uint8_t>(bytes, bytes + entry->fCount);
    }
    // The sum is formed in 64 bits, so an offset and a count near the 32-bit limit cannot wrap
    // round and pass the check.
    if (!stream || uint64_t(entry->fValue) + entry->fCount > stream->GetSize())
        return {};
    std::vector<uint8_t> bytes(entry->fCount);
    // A short read is answered like a missing tag, so the caller gets either the whole block or
    // nothing.
    if (stream->ReadAt(bytes.data(), int32_t(bytes.size()), entry->fValue) != int32_t(bytes.size()))
        return {};
    return bytes;
}

// Reads the bitmap of tag 46281 (its length frame and binary record) into `bitmap`.
bool ReadCurrentBurnout(const CImageFileDirectory& tree, CBitMap32Buffer& bitmap)
{
    uint64_t size = 0;
    CStream* stream = tree.GetTagStream(kTagBurnout, &size);
    if (!stream)
        return false;
    CStreamBuffer buffered(stream, 1 << 20);
    return bitmap.ReadFromWithLength(buffered);
}

// `count` bits of `source` from bit `first` on (bit 31 of a word is its first bit).
uint32_t BitsAt(const int32_t* source, int64_t sourceWords, int64_t first)
{
    // Bit 40 lies in word 1 at shift 8, so the result takes 24 bits of word 1 and 8 bits of word
    // 2. A negative start works too: bit -8 gives word -1 and shift 24, so eight clear bits come
    // before the first 24 bits of word 0. Words outside the source count as zero.
    const int64_t word = first >> 5;
    const int32_t shift = int32_t(first & 31);
    const uint32_t high = word >= 0 && word < sourceWords ? uint32_t(source[word]) : 0;
    // An aligned start needs one word only, and the shift by 32 - 0 further down would be
    // undefined.
    if (shift == 0)
        return high;
    const uint32_t low = word + 1 >= 0 && word + 1 < sourceWords ? uint32_t(source[word + 1]) : 0;
    return (high << shift) | (low >> (32 - shift));
}

// Applies the stored seam correction of the document to its whole raw image in place, through
// the document's stitch interface bound to it for this call.
bool ApplyStoredSeams(CRawImageFile& document, uint16_t* samples, const CXPoint& size, int32_t ccdType)
{
    // The array has room for four deviations. When the document has none, a single one from the
    // capture record is used, or zero without a record, and deviationCount tells the seam code how
    // many are valid.
    double deviations[4] = {0, 0, 0, 0};
    uint32_t deviationCount = 4;
    const CSourceInfo* source = document.GetSourceInfo();
    const CRawCaptureInfo* capture = source ? source->GetCaptureInfo() : nullptr;
    if (!document.GetBlackStandardDeviations(deviations, deviationCount)) {
        deviations[0] = capture ? capture->GetBufferInfo().GetBlackStdDev() : 0;
        deviationCount = 1;
    }
    const int32_t firstStitchColumn = CSensorArea::GetFirstStitchColumn(ccdType);
    // A width whose half is not the first stitch column is only reported. The correction still
    // runs with the given size.
    if (CSensorArea::IsStitchedSensor(ccdType) && size.fX / 2 != firstStitchColumn)
        DebugMessage("inconsistent split coordinate in ReadCrop %d/2 - %d", size.fX, firstStitchColumn);
    // Without a capture record the gains stay neutral at 1 and the black level stays 0.
    double gains[3] = {1, 1, 1};
    int32_t black = 0;
    if (capture) {
        capture->GetBufferInfo().GetGains(gains);
        black = capture->GetBufferInfo().GetBlackLevel();
    }
    CStitchInterface& seams = document.GetStitchInterface();
    // The lock is taken before the document is bound and held until the correction returns.
    // Otherwise another thread using the same interface could bind a different document between
    // the two steps.
    CMutexProtector lock(seams.GetLock());
    seams.fRawImageFile = &document;
    return seams.ConditionallyApplyBuffer(samples, size.fX, size.fY, 0, deviations, document.GetSensorTemperature(),
                                          gains[0], int32_t(deviationCount), black, ccdType, document.GetBackModel(),
                                          nullptr);
}

// Rows of `rowSamples` samples a thread of a parallel copy takes at least: 1 MB of samples.
size_t RowsPerSlice(int64_t rowSamples)
{
    // 2^19 samples of two bytes are 1 MB. A row of 8000 samples gives 524288 / 8000 = 65 rows. The
    // inner limit avoids a division by zero, and the outer one gives at least one row when a row
    // alone is longer than 1 MB.
    return size_t(std::max<int64_t>((int64_t(1) << 19) / std::max<int64_t>(rowSamples, 1), 1));
}

}   // namespace

// ---- Whole-image reads ----

bool CRawImageFile::IsRawDataSwapped()
{
    CTempOpen open(this, true);
    if (!fImageFileDirectory)
        return false;
    // Only a file that has the source info tag and lacks the raw data header can be swapped.
    // ReadRawData asks this for the old layout alone.
    if (!fImageFileDirectory->FindTag(kTagSourceInfo) || fImageFileDirectory->FindTag(kRawDataHeader))
        return false;
    const CRawCaptureInfo* capture = GetCaptureRecord();
    return capture && capture->GetInfoVersion() == 3;
}

// `count` is the room in samples on entry and the number delivered on return. A null destination
// is a size query: it returns 0 and leaves the needed number of samples in `count`. Failures
// return 0 with `count` at 0, so a caller tells a query from a failure by `count`, not by the
// result.
int32_t CRawImageFile::ReadRawData(uint16_t* destination, int32_t& count, int32_t offset, bool decode,
                                   CProgress* progress, const void* correctionBlock, bool* headerChanged,
                                   int32_t* freed)
{
    // The room is saved here because every way out overwrites `count`.
    const int32_t room = count;
    try {
        CTempOpen open(this, true);
        if (open.Failed()) {
            DebugLog("CRawImageFile::ReadRawData - TempOpen failed: %s", GetPath().c_str());
            count = 0;
            return 0;
        }
        // The location serves only as a test that there is raw data. The reads below find the
        // samples through the directories.
        uint32_t location = 0, byteCount = 0;
        if (!GetRawDataLocation(location, byteCount)) {
            count = 0;
            return 0;
        }
        const int32_t components = GetComponentCount();
        CXPoint size;
        bool sized = false;
        // Three-component images take their size from the bounding box, the others from the raw
        // size. The two can differ, which is why the new layout compares against the raw
        // directory's own size before decoding.
        if (components == 3) {
            CXRect box;
            sized = GetBoundingBox(box);
            size.Set(box.GetWidth(), box.GetHeight());
        } else {
            if (components != 1 && components != 4 && components != 6 && components != 16)
                DebugMessage("ReadRawData() components=%d", components);
            sized = GetRawSize(size);
        }
        if (!sized || size.fX <= 0 || size.fY <= 0) {
            DebugMessage("ReadRawData() error retrieving raw size (%d,%d)", size.fX, size.fY);
            count = 0;
            return 0;
        }
        // The product is formed in 64 bits and limited to INT32_MAX, because counts are handed
        // back as 32-bit integers.
        const int64_t total = int64_t(size.fX) * components * size.fY;
        if (total <= 0 || total > INT32_MAX) {
            count = 0;
            return 0;
        }
        // The query is answered before `decode` is looked at, so it works with either value of
        // that flag.
        if (!destination) {
            count = int32_t(total);
            return 0;
        }
        if (!decode) {
            count = 0;
            return 0;
        }

        // Old layout: the 16-bit samples of IFD0's tag, in the file's byte order unless the
        // capture record says otherwise.
        if (!fRawIFDs) {
            // The old layout fills as much as the tag and the room allow, so a room smaller than
            // the image gives a partial read here. The new layout refuses that case when the
            // offset is zero.
            uint64_t bytes = 0;
            CStream* stream = fImageFileDirectory ? fImageFileDirectory->GetTagStream(kRawData, &bytes) : nullptr;
            if (!stream || room <= 0) {
                count = 0;
                return 0;
            }
            const int32_t wanted = int32_t(std::min<uint64_t>(bytes / 2, uint64_t(room)));
            const int32_t read = stream->ReadBytes(destination, wanted * 2) / 2;
            // The two flags combine as an exclusive or. A capture record that reports swapped
            // samples turns the file's byte order round, so a big-endian file with swapped samples
            // needs no exchange of bytes, and a little-endian one does.
            const bool bigEndian = stream->GetByteOrder() != IsRawDataSwapped();
            if (bigEndian)
                CImageFileDirectory::SwapBytes16(destination, uint32_t(read) * 2);
            // The samples actually read are reported, which can be fewer than were wanted.
            count = read;
            return read;
        }

        // New layout: the raw header's accessor decodes (and corrects where needed) the whole
        // image. With an offset only the whole rows that the count holds are delivered from it;
        // the decoders and the calibration always produce the whole image, so those rows are
        // taken from a decoded copy rather than letting the decoder write past the destination.
        const int64_t rowSamples = int64_t(size.fX) * components;
        // The decoder fills the raw directory's whole size, whatever size the caller counted.
        CXPoint rawSize;
        GetRawSize(rawSize);
        const int64_t decodedTotal = int64_t(rawSize.fX) * rawSize.fY * CRawImageFileData::GetSampleCount(fRawIFDs);
        // The decoder writes decodedTotal samples, while the destination was sized from `total`. A
        // larger raw image would run past the end of the destination, so it is refused before
        // anything is written.
        if (decodedTotal > total) {
            DebugMessage("ReadRawData() raw image of %lld samples for %lld", (long long)decodedTotal, (long long)total);
            count = 0;
            return 0;
        }
        std::vector<uint16_t> whole;
        int64_t asked = total;
        uint16_t* target = destination;
        if (offset != 0) {
            const int64_t first = std::clamp<int64_t>(offset, 0, total);
            // With rows of 1000 samples, a total of 5000, an offset of 1500 and room for 2700, the
            // room holds 2 rows and 3 remain after the offset, so 2000 samples are delivered. Rows
            // are counted from the offset, which need not be the start of an image row.
            asked = std::min<int64_t>(room / rowSamples, (total - first) / rowSamples) * rowSamples;
            if (asked <= 0) {
                count = 0;
                return 0;
            }
            whole.resize(size_t(total));
            // From here on `target` is the whole image, either the caller's memory or this copy,
            // so the decoding and the recheck below need not know about the offset.
            target = whole.data();
        } else if (room < total) {
            DebugMessage("ReadRawData() destination of %d samples for %lld", room, (long long)total);
            count = 0;
            return 0;
        }
        int32_t black = 0;
        CRawImageFileData::GetBlackLevel(fRawIFDs, black);
        CRawImageFileData data(fRawIFDs, fStream);
        CXPoint decoded = size;
        // `decoded` is a copy of the size, so the decoder does not work on `size` itself. If this
        // step fails, nothing is delivered, although the caller's memory may already be partly
        // written when the offset is zero.
        if (!data.ReadCorrectedRawInto(target, decoded, 0, progress, black, freed)) {
            DebugLog("CRawImageFile::ReadRawData - the samples of %s could not be read or corrected",
                     GetPath().c_str());
            count = 0;
            return 0;
        }

        // The recheck must come before the copy at the end. It needs the whole image, and a read
        // with an offset would otherwise deliver uncorrected samples.
        if (NeedsColumnRecheck()) {
            // The block stored in the file takes precedence, and the caller's block is used only
            // when there is none.
            const std::vector<uint8_t> stored = StoredCorrectionBlock(fRawIFDs, fStream);
            const bool useStored = !stored.empty();
            uint32_t callerLength = 0;
            // The caller's block comes without a size, so its length is taken from its own bytes 4
            // to 7. The caller must therefore pass at least eight bytes, and as many as that field
            // says.
            if (!useStored && correctionBlock)
                std::memcpy(&callerLength, static_cast<const uint8_t*>(correctionBlock) + 4, 4);
            const void* block = useStored ? stored.data() : correctionBlock;
            const uint32_t capacity = useStored ? uint32_t(stored.size()) : callerLength;
            // The order of the conditions matters. The recheck runs first, and the caller's block
            // is stored in the raw header only when it changed a sample and the file had no block
            // of its own. The block is stored even when `headerChanged` is null; the flag is set
            // only after storing succeeded.
            if (block && RecheckDefectColumns(target, rawSize, block, capacity) && !useStored &&
                CRawImageFileData::SetCorrectionData(fRawIFDs, correctionBlock, callerLength) && headerChanged)
                *headerChanged = true;
        }
        // The offset is clamped in the same way as when `asked` was worked out, so the copy stays
        // inside the decoded image.
        if (offset != 0)
            std::copy_n(whole.data() + std::clamp<int64_t>(offset, 0, total), asked, destination);
        count = int32_t(asked);
        return int32_t(asked);
    } catch (const std::exception&) {
        // This also covers a failed allocation of the whole-image copy. The caller sees the same
        // answer as for any other failed read.
        DebugLog("CRawImageFile::ReadRawData - catch %s", GetPath().c_str());
        count = 0;
        return 0;
    }
}

// Decides whether ReadRawData must go over the defect columns again. The correction flags, the
// capture source and the host revision must all agree; one that does not match is enough to skip
// the recheck.
bool CRawImageFile::NeedsColumnRecheck()
{
    if (!fRawIFDs)
        return false;
    // Bit 29 must be clear and at least one of bits 27 and 28 set. For example 0x08000000 passes,
    // while 0x28000000 does not.
    const uint64_t flags = GetRawCorrectionFlags();
    if (flags == 0 || (flags & 0x20000000) != 0 || (flags & 0x18000000) == 0)
        return false;
    if (GetCaptureSource() != 2)
        return false;
    const std::string host = GetHostRevision().substr(0, 50);
    // "1.2", "1.2b" and "1.21" match, while "1.2.3" does not, because its fourth character is a
    // dot. The size test comes first so that host[3] is read only when it exists.
    return host.compare(0, 3, "1.2") == 0 && (host.size() < 4 || host[3] != '.');
}

// Returns true only when a compared sample changed, which ReadRawData takes as the reason to store
// the caller's block. An unusable block and a block that changes nothing both give false. The
// samples must be the whole raw image with one sample per column, since rows are stepped by
// `width`.
bool CRawImageFile::RecheckDefectColumns(uint16_t* samples, const CXPoint& size, const void* correctionBlock,
                                         uint32_t blockCapacity)
{
    // Eight bytes are the least that hold the length field read next.
    if (!samples || !correctionBlock || blockCapacity < 8 || size.fX <= 0 || size.fY <= 0)
        return false;
    uint32_t length = 0;
    std::memcpy(&length, static_cast<const uint8_t*>(correctionBlock) + 4, 4);
    // The block's own length is cut to the bytes really at hand, so the stream ends no later than
    // the memory does.
    length = std::min(length, blockCapacity);
    // The memory stream only reads the block; it never writes into the caller's bytes.
    CStreamDirectMemory stream(const_cast<void*>(correctionBlock), length);
    sCalibrationHeader header;
    if (!ReadCalibrationHeader(stream, header))
        return false;
    // The upper 32 bits of the image's unique ID must equal the serial in the block. A block made
    // for another back lists other columns and would alter good samples.
    if (uint32_t(header.BackSerial()) != uint32_t(GetImageUniqueID() >> 32))
        return false;
    const uint32_t list = header.DefectColumnsOffset();
    // The two bytes of the entry count must lie within the header's length before they are read.
    if (list == 0 || uint64_t(list) + 2 > header.Length())
        return false;
    stream.SetPosition(list);
    const uint32_t count = stream.ReadUInt16();
    // Each entry takes eight bytes. A list at offset 100 with 10 entries ends at 100 + 2 + 80 =
    // 182, which must not exceed the header's length.
    if (count < 1 || count > 199 || uint64_t(list) + 2 + uint64_t(count) * 8 > header.Length())
        return false;
    std::vector<sDefectColumnRecord> entries(count);
    // The fields are read one at a time through the stream, in the order they are stored, and not
    // copied as a block of memory.
    for (sDefectColumnRecord& entry : entries) {
        entry.fColumn = stream.ReadUInt16();
        entry.fKind = stream.ReadUInt16();
        entry.fRow = stream.ReadUInt16();
        entry.fValue = stream.ReadUInt16();
    }

    const int32_t width = size.fX, height = size.fY;
    bool changed = false;
    uint16_t before[9];
    // Twelve rows at the top and bottom are left alone. That keeps the comparison rows r - 4 to r
    // + 4 inside the image; an image of 24 rows or fewer is not touched at all.
    for (int32_t r = 12; r < height - 12; ++r) {
        uint16_t* row = samples + int64_t(r) * width;
        // The corrections work in place, so the order of the list matters: a later entry sees what
        // earlier entries left in this row and in the rows above.
        for (const sDefectColumnRecord& entry : entries) {
            const int32_t column = entry.fColumn;
            // Twenty columns at each side are left out as well. With a width of 100 the columns 20
            // to 79 are corrected. Entries of kind 4 and 6 are passed over.
            if (column < 20 || column > width - 21 || entry.fKind == 4 || entry.fKind == 6)
                continue;
            // Until a first change is seen, the nine samples of the column around this row are
            // kept and compared after the correction. Once one differs the answer is settled, and
            // the remaining entries skip this cost.
            if (!changed)
                for (int32_t k = 0; k < 9; ++k)
                    before[k] = samples[int64_t(r - 4 + k) * width + column];
            // CorrectColumnStep receives the record as a plain array of 16-bit values, so the
            // record must stay a run of 16-bit fields without gaps. Other kinds need only the
            // column.
            if (entry.fKind == 9)
                CorrectColumnStep(column, r, row, width, reinterpret_cast<const uint16_t*>(&entry), true);
            else
                CorrectColumn(0, r, row, width, column, 0, 0);
            if (!changed)
                for (int32_t k = 0; k < 9 && !changed; ++k)
                    changed = before[k] != samples[int64_t(r - 4 + k) * width + column];
        }
    }
    return changed;
}

// ---- Rectangles ----

bool CRawImageFile::ReadCrop(uint16_t* destination, int32_t rowLength, const CXRect& rect, const void* correctionBlock,
                             bool* headerChanged, bool* seam)
{
    // The first rectangle decodes the whole raw image into a block held by the raw header, and
    // later rectangles copy from that block. A change to the decoding path therefore shows only
    // after the block has been dropped.
    if (!fRawIFDs || !destination || rowLength <= 0 || rect.IsEmpty())
        return false;
    try {
        // A block that covers the rectangle is served as it is; it is the whole raw image.
        const auto covers = [&](const CRawTiffBuffer* block) {
            // The length is checked besides the rectangle, because the rectangle is only a label.
            // For 100 x 50 with 4 components at least 40000 bytes must be there.
            if (!block || !block->GetData() || block->GetSamples() <= 0 || !block->GetRect().Contains(rect))
                return false;
            const CXRect& r = block->GetRect();
            return uint64_t(r.GetWidth()) * r.GetHeight() * block->GetSamples() * 2 <= block->GetLength();
        };
        CRawTiffBuffer* block = fRawIFDs->FindBuffer(kRawIfd, kStripOffsets);
        if (!covers(block)) {
            CXPoint size;
            if (!GetRawSize(size) || size.fX <= 0 || size.fY <= 0)
                return false;
            // A block that does not cover the rectangle is removed first, so that GetBuffer makes
            // one of the size asked for here.
            fRawIFDs->RemoveBuffer(kRawIfd, kStripOffsets);
            const int32_t components = GetComponentCount();
            const uint64_t samples = uint64_t(size.fX) * size.fY * components;
            // Both limits stop at 2147483647 samples: the block's length in bytes is an unsigned
            // 32-bit number, and ReadRawData counts samples in a signed one.
            if (samples * 2 > UINT32_MAX || samples > INT32_MAX) {
                DebugMessage("ReadCrop() raw image of %d x %d x %d samples is too large", size.fX, size.fY, components);
                return false;
            }
            block = fRawIFDs->GetBuffer(kRawIfd, kStripOffsets, uint32_t(samples * 2), true, components, nullptr);
            if (!block || !block->GetData())
                return false;
            // Zeroed on several threads before the decoder, which runs on one, writes it: the
            // fresh pages' faults are taken in parallel, and samples a decoder leaves unwritten
            // read as zeros rather than as whatever the memory held.
            ZeroFillInSlices(block->GetData(), size_t(samples) * 2);
            block->SetRect(CXRect(0, 0, size.fX, size.fY));
            // The whole image is asked for without an offset, so ReadRawData decodes straight into
            // the block and needs no second copy.
            int32_t count = int32_t(samples);
            const int32_t read =
                ReadRawData(block->GetData(), count, 0, true, nullptr, correctionBlock, headerChanged, nullptr);
            // The read may have dropped the block with the raw header's strips; look it up again.
            block = fRawIFDs->FindBuffer(kRawIfd, kStripOffsets);
            // After a failed read the block is removed. Left in place, its zeros would satisfy
            // `covers` and be served as the image by the next call.
            if (!block || !block->GetData() || read <= 0) {
                fRawIFDs->RemoveBuffer(kRawIfd, kStripOffsets);
                return false;
            }

            const CRawCaptureInfo* capture = GetCaptureRecord();
            const int32_t ccdType = capture ? capture->GetCCDType() : 0;
            bool ok = true;
            // `seam` carries the request in and the outcome out. A correction that fails is
            // reported through it but does not fail the read. This step runs only right after
            // decoding: a rectangle served from a held block gets the samples as the decoding call
            // left them, and `*seam` keeps the caller's value.
            if (seam && *seam) {
                *seam = ApplyStoredSeams(*this, block->GetData(), size, ccdType);
                if (!*seam)
                    DebugMessage("Warning! ConditionallyApply failed correcting stitch in ReadCrop()");
            } else if (read != int32_t(samples)) {
                DebugMessage("Warning! ReadRawData() attempted to read length(%d) read len (%d)", int32_t(samples),
                             read);
                ok = read <= int32_t(samples);
            }
            if (!ok)
                return false;
            ::SeamLessCollectData(gCwSmlHolder, ccdType, block->GetData(), size.fX, size.fY, GetPath(),
                                  GetInputBlackLevel());
            // The rectangle may reach beyond the image even though the decoding went well. The
            // call then fails; a one-component block stays for later rectangles, while a larger
            // one is dropped.
            if (!covers(block)) {
                if (components >= 2)
                    fRawIFDs->RemoveBuffer(kRawIfd, kStripOffsets);
                return false;
            }
        }

        // Each row copies the rectangle's samples and no more, whatever the destination's row
        // length: a longer destination row must not take samples from beyond the rectangle or
        // beyond the block.
        const CXRect& area = block->GetRect();
        // From here the component count is the block's own, which also fits a block put there by
        // SetSixShotBuffer.
        const int32_t components = block->GetSamples();
        const int64_t blockRow = int64_t(area.GetWidth()) * components;
        const int64_t copy = std::min<int64_t>(int64_t(rect.GetWidth()) * components, rowLength);
        // The start is found relative to the block's corner. With 4 components and a rectangle 10
        // columns to the right, it lies 40 samples into the row.
        const uint16_t* source = block->GetData() + int64_t(rect.fTop - area.fTop) * blockRow +
                                 int64_t(rect.fLeft - area.fLeft) * components;
        // The rows go on several threads: the destination is mostly fresh memory.
        RunInSlices(size_t(rect.GetHeight()), RowsPerSlice(copy), [&](size_t from, size_t to) {
            for (size_t y = from; y < to; ++y)
                std::copy_n(source + int64_t(y) * blockRow, copy, destination + int64_t(y) * rowLength);
        });
        // An image with several components is given up after each rectangle unless fKeepDecodedRaw
        // is set, so without the flag every rectangle decodes again. A one-component image stays
        // until ReleaseDecodedRaw or another removal.
        if (components >= 2 && !fKeepDecodedRaw)
            fRawIFDs->RemoveBuffer(kRawIfd, kStripOffsets);
        return true;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::ReadCrop - catch %s", GetPath().c_str());
        return false;
    }
}

bool CRawImageFile::HoldsDecodedRaw() const
{
    // This says only that a block exists. Whether it covers a given rectangle is decided in
    // ReadCrop.
    const CRawTiffBuffer* block = fRawIFDs ? fRawIFDs->FindBuffer(kRawIfd, kStripOffsets) : nullptr;
    return block && block->GetData();
}

void CRawImageFile::ReleaseDecodedRaw()
{
    // The next ReadCrop has to decode again, and that is also the moment when it can apply the
    // seam correction anew.
    if (fRawIFDs)
        fRawIFDs->RemoveBuffer(kRawIfd, kStripOffsets);
}

// Decodes a private copy of the raw image, corrects its seams and hands it to the global
// collector. The block held for ReadCrop is neither used nor changed.
bool CRawImageFile::SeamLessCollectData()
{
    try {
        const CRawCaptureInfo* capture = GetCaptureRecord();
        if (!capture || !CSensorArea::HasStitchRow(capture->GetCCDType()))
            return false;
        const int32_t ccdType = capture->GetCCDType();
        int32_t total = 0;
        // The null destination makes this a size query that puts the number of samples in `total`.
        // On failure `total` is 0, which the check below refuses.
        ReadRawData(nullptr, total, 0, true, nullptr, nullptr, nullptr, nullptr);
        const int32_t components = GetComponentCount();
        int32_t width = 0, height = 0;
        // The size comes from the capture record for fewer than two shots, from the raw size for
        // 4, 6 or 16 components, and from the image size otherwise.
        if (GetShotCount() < 2) {
            width = capture->GetBufferInfo().GetWidth();
            height = capture->GetBufferInfo().GetHeight();
        } else if (components == 4 || components == 6 || components == 16) {
            CXPoint size;
            GetRawSize(size);
            width = size.fX;
            height = size.fY;
            // The raw size can need more samples than the query counted. The larger number is
            // taken so that the vector holds the full area passed on below.
            total = int32_t(std::max<int64_t>(total, int64_t(components) * width * height));
        } else {
            GetImageSize(width, height);
        }
        const int64_t needed = int64_t(components) * width * height;
        // The seam code and the collector receive only a width and a height, so the samples must
        // cover that whole area before either is called.
        if (total <= 0 || total < needed || needed <= 0) {
            DebugMessage("CRawImageFile::SeamLessCollectData() neededSize=%d rawBufferSize=%d", int32_t(needed), total);
            return false;
        }
        std::vector<uint16_t> samples(static_cast<size_t>(total));
        int32_t count = total;
        if (ReadRawData(samples.data(), count, 0, true, nullptr, nullptr, nullptr, nullptr) <= 0)
            return false;
        // The result is not a condition here: the samples are collected whether or not a
        // correction was applied.
        ApplyStoredSeams(*this, samples.data(), CXPoint(width, height), ccdType);
        return ::SeamLessCollectData(gCwSmlHolder, ccdType, samples.data(), width, height, GetPath(),
                                     GetInputBlackLevel());
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::SeamLessCollectData - catch %s", GetPath().c_str());
        return false;
    }
}

// ---- Seam recipes ----

bool CRawImageFile::GetRecipeValues(int32_t slot, uint16_t tag, double* values, uint32_t& count)
{
    // `count` is the room on entry and the stored number afterwards. The room is kept because the
    // later limits need both.
    const uint32_t room = count;
    const bool result = fRawIFDs && fRawIFDs->GetMultiDoubleTag(slot, tag, values, count);
    // A lone value is just a strategy and has no coefficients that could be damaged.
    if (!result || count <= 1)
        return result;
    const uint32_t present = std::min(count, room);

    // Sections of the tag and the first value that may be damaged in each.
    int32_t sections = 1;
    // Value 0 of a section is its strategy, a small whole number the check below would take for
    // damage, so checking starts after it. Split sections also leave out their first order; with
    // 51 values each section is 17 long.
    uint32_t sectionLength = present, firstChecked = 1;
    if (tag == kStitchStrategyMaker && Rounded(values[0]) == 1) {
        firstChecked = 2;
    } else if (tag == kSplitStrategyMaker) {
        sections = 3;
        sectionLength = count / 3;
        firstChecked = 2;
    }

    const CSourceInfo* source = GetSourceInfo();
    // Without source info the host is unknown, and the values are returned as they were read.
    if (!source)
        return result;
    int32_t dots = 0;
    const int64_t version = HostVersionNumber(source->fHostVersion, dots);
    if (dots < 1 || dots > 2 || version >= 2007000)
        return result;

    // Hosts before 2.7.0 could store a real of a recipe as a small fraction; such a recipe is
    // detected again.
    int32_t type = 0;
    // The stored words are fetched again because the reals no longer show the numerator and the
    // denominator. If that fails the answer is false although `values` is already filled, so
    // callers must go by the result.
    uint32_t stored = 0, value = 0;
    const void* data = nullptr;
    if (!fRawIFDs->GetTagInfo(slot, tag, type, stored, value, data) || !data)
        return false;
    const bool isSigned = type == eTiffSRational || type == eTiffSLong;
    if (!(type == eTiffRational || type == eTiffLong || isSigned))
        return result;
    // Rationals hold a pair per value; the integer types are read as pairs of their words, and
    // only as far as their words go.
    const uint32_t pairs = (type == eTiffRational || type == eTiffSRational) ? stored : stored / 2;
    // Value i is the pair at words 2i and 2i + 1, numerator first. The loop below stops at the end
    // of the pairs even when a section would go further.
    const uint32_t* words = static_cast<const uint32_t*>(data);
    bool damaged = false;
    for (int32_t s = 0; s < sections && !damaged; ++s)
        for (uint32_t i = uint32_t(s) * sectionLength + firstChecked; i < uint32_t(s + 1) * sectionLength && i < pairs;
             ++i) {
            // A pair counts as damaged when its denominator is at most 2 and its numerator at most
            // 10 in size. So 3/1 and 1/2 are damaged, while 25/1 and 31/10 are kept.
            const uint32_t numerator = words[2 * i], denominator = words[2 * i + 1];
            if (denominator > 2)
                continue;
            // Signed types are compared as signed numbers: -5 read as unsigned would be 4294967291
            // and escape the test.
            if (isSigned ? (int32_t(numerator) >= -10 && int32_t(numerator) <= 10) : numerator <= 10) {
                damaged = true;
                break;
            }
        }
    // One damaged value discards the whole recipe, not just its section. What remains is one
    // strategy per section: a single value for the stitch tag and three for the split tag, a form
    // GetSplitRecipe recognises.
    if (damaged) {
        for (int32_t s = 0; s < sections && uint32_t(s) < room; ++s)
            values[s] = FORCE_RE_DETECTION;
        count = uint32_t(sections);
    }
    return result;
}

// True means that the recipe can be used as it stands, which includes strategy 0 and a stored wish
// for detection. False means that there is no raw header, no tag or too few values.
bool CRawImageFile::GetStitchRecipe(sStitchRecipe& recipe, const CRawCaptureInfo* capture)
{
    if (!capture)
        capture = GetCaptureRecord();
    if (capture) {
        const int32_t ccdType = capture->GetCCDType();
        if (ccdType <= 0)
            DebugMessage("ccdType = %d in CRawImageFile::GetStitchRecipe()", ccdType);
        // A sensor without a stitch needs no recipe, so strategy 0 is given without looking at the
        // tag.
        if (!CSensorArea::IsStitchedSensor(ccdType)) {
            recipe.stitchStrategy = 0;
            return fRawIFDs != nullptr;
        }
    }
    // Set before the tag is read, so a missing header or tag leaves the recipe asking for
    // detection.
    recipe.stitchStrategy = FORCE_RE_DETECTION;
    if (!fRawIFDs)
        return false;
    double values[kStitchValues] = {};
    uint32_t count = kStitchValues;
    if (!GetRecipeValues(kMakerNoteIfd, kStitchStrategyMaker, values, count))
        return false;
    const uint32_t n = std::min(count, kStitchValues);
    recipe.stitchStrategy = StrategyByte(values[0]);
    // These two strategies stand alone, and no further values are required of the tag.
    if (recipe.stitchStrategy == 0 || recipe.stitchStrategy == FORCE_RE_DETECTION)
        return true;
    if (recipe.stitchStrategy == 1) {
        // Strategy 1 is followed by four offsets, so five values are needed. The strategy is
        // already set at this point, which is why a caller must heed the false result.
        if (n < 5)
            return false;
        std::copy(values + 1, values + 5, recipe.offsets);
        return true;
    }
    if (n < 3)
        return false;
    recipe.poly.order = uint8_t(Rounded(values[1]));
    recipe.poly.coefficients[0] = values[2];
    // Each coefficient is taken only if the order calls for it and the value is present. The
    // others become 0, so nothing from an earlier use of the recipe remains.
    recipe.poly.coefficients[1] = recipe.poly.order != 0 && n > 3 ? values[3] : 0;
    recipe.poly.coefficients[2] = recipe.poly.order > 1 && n > 4 ? values[4] : 0;
    // A polynomial of order k has k + 1 coefficients, which with the strategy and the order makes
    // k + 3 values. Order 2 needs five.
    return n >= uint32_t(recipe.poly.order) + 3;
}

bool CRawImageFile::SetStitchRecipe(const sStitchRecipe& recipe)
{
    // Values not set below are written as zeros. Strategy 0 relies on this: it is stored as five
    // zeros, the same length as strategy 1.
    double values[kStitchValues] = {};
    uint32_t count = 1;
    values[0] = recipe.stitchStrategy;
    switch (recipe.stitchStrategy) {
    case 0:
        count = 5;
        break;
    case 1:
        std::copy(recipe.offsets, recipe.offsets + 4, values + 1);
        count = 5;
        break;
    case 2:
    case 3: {
        // The order is limited so that it fits the three coefficients of a recipe. Order 0 writes
        // three values, order 1 four and order 2 five, which is the length GetStitchRecipe
        // requires.
        const int32_t order = std::min<int32_t>(recipe.poly.order, MAXPOLYORDER);
        values[1] = order;
        values[2] = recipe.poly.coefficients[0];
        count = 3;
        if (order >= 1)
            values[count++] = recipe.poly.coefficients[1];
        if (order == 2)
            values[count++] = recipe.poly.coefficients[2];
        break;
    }
    // Here and for an unknown strategy only the strategy itself is written, because `count` is
    // still 1.
    case FORCE_RE_DETECTION:
        DebugMessage("CRawImageFile::SetStitchRecipe() stitchStrategy=FORCE_RE_DETECTION!");
        break;
    default:
        DebugMessage("CRawImageFile::SetStitchRecipe() stitchStrategy=%d!", recipe.stitchStrategy);
        break;
    }
    if (!fRawIFDs) {
        DebugMessage("CRawImageFile::SetStitchRecipe() fRawIFDs NULL");
        return false;
    }
    if (!fRawIFDs->SetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, values, count, kTiffTypeChoose)) {
        DebugMessage("CRawImageFile::SetStitchRecipe() fRawIFDs->SetMultiDoubleTag(kStitchStrategyMaker) returned "
                     "false!");
        return false;
    }
    // The tag is read back directly and not through GetRecipeValues, whose check for old hosts
    // could replace the values. Differences are only logged, and the result stays true. The
    // tolerance of 0.01 allows for a stored form that cannot hold a real exactly.
    double stored[kStitchValues] = {};
    uint32_t storedCount = kStitchValues;
    if (fRawIFDs->GetMultiDoubleTag(kMakerNoteIfd, kStitchStrategyMaker, stored, storedCount) && storedCount == count) {
        for (uint32_t i = 0; i < count; ++i)
            if (std::fabs(stored[i] - values[i]) > 0.01)
                DebugMessage("CRawImageFile::SetStitchRecipe() sr2[%d]=%g sr[%d]=%g", int32_t(i), stored[i], int32_t(i),
                             values[i]);
    } else {
        DebugMessage("CRawImageFile::SetStitchRecipe() srLen2=%d srLen=%d", int32_t(storedCount), int32_t(count));
    }
    return true;
}

bool CRawImageFile::GetSplitRecipe(sSplitRecipe* recipe, const CRawCaptureInfo* capture)
{
    if (!recipe)
        return false;
    if (!capture)
        capture = GetCaptureRecord();
    if (capture) {
        const int32_t ccdType = capture->GetCCDType();
        // An unknown sensor type is treated like one without a stitch. On this way out only the
        // strategies are set; the polynomials keep what the caller had in them.
        if (ccdType <= 0 || !CSensorArea::IsStitchedSensor(ccdType)) {
            std::fill(recipe->splitStrategy, recipe->splitStrategy + 3, uint8_t(0));
            return fRawIFDs != nullptr;
        }
    }
    double values[kSplitValues] = {};
    uint32_t count = kSplitValues;
    if (!fRawIFDs || !GetRecipeValues(kMakerNoteIfd, kSplitStrategyMaker, values, count)) {
        std::fill(recipe->splitStrategy, recipe->splitStrategy + 3, FORCE_RE_DETECTION);
        return false;
    }
    // This is the short form GetRecipeValues leaves after finding damage. It is expected, so it
    // causes no warning about the length, but it still passes through the loop below, which marks
    // all three sections and answers false.
    const bool forced = count == 3 && Rounded(values[0]) == FORCE_RE_DETECTION &&
                        Rounded(values[1]) == FORCE_RE_DETECTION && Rounded(values[2]) == FORCE_RE_DETECTION;
    if (!forced && count != kSplitValues)
        DebugMessage("Warning! GetSplitRecipe(): splitLen=%d srLen=%d", int32_t(kSplitValues), int32_t(count));

    // Values past the stored count are missing: a section that needs one is detected again.
    const uint32_t present = std::min(count, kSplitValues);
    bool answer = true;
    uint32_t index = 0;
    for (int32_t section = 0; section < 3; ++section) {
        // Order 255 marks a group without a polynomial. The zeros also serve as the coefficients
        // above the order of a group that is read.
        for (sStitchPolynomial& entry : recipe->poly[section])
            entry = {255, {0, 0, 0}};
        if (index >= present) {
            recipe->splitStrategy[section] = FORCE_RE_DETECTION;
            answer = false;
            continue;
        }
        // `index` runs through the tag across all sections, so each branch must move it past what
        // its section occupies.
        const int32_t strategy = StrategyByte(values[index++]);
        recipe->splitStrategy[section] = uint8_t(strategy);
        if (strategy >= 1 && strategy <= 5) {
            for (sStitchPolynomial& entry : recipe->poly[section]) {
                // A group is read only if all four of its values are there. If not, the whole
                // section is to be detected again, even when earlier groups were complete.
                if (index + 4 > present) {
                    recipe->splitStrategy[section] = FORCE_RE_DETECTION;
                    answer = false;
                    break;
                }
                const int32_t order = Rounded(values[index]);
                // A bad order spoils the section, yet the loop goes on through its other groups.
                // That brings `index` to the start of the next section, which can still be read
                // properly.
                if (order < 0 || order > MAXPOLYORDER) {
                    recipe->splitStrategy[section] = FORCE_RE_DETECTION;
                    answer = false;
                    index += 4;
                    continue;
                }
                entry.order = uint8_t(order);
                for (int32_t k = 0; k <= order; ++k)
                    entry.coefficients[k] = values[index + 1 + k];
                // A group takes four places whatever its order, so the step does not depend on how
                // many coefficients were used.
                index += 4;
            }
        } else if (strategy == 0) {
            // Strategy 0 has no polynomials, but its 16 places are present in the tag and must be
            // passed over.
            index += kSplitSectionValues - 1;
        } else if (strategy == FORCE_RE_DETECTION) {
            index += kSplitSectionValues - 1;
            answer = false;
        } else {
            answer = false;
        }
    }
    return answer;
}

bool CRawImageFile::SetSplitRecipe(const sSplitRecipe& recipe)
{
    if (!fRawIFDs)
        return false;
    // The tag is written at its full length of 51, and unused places stay zero, so sections begin
    // at 0, 17 and 34 as GetSplitRecipe expects.
    double values[kSplitValues] = {};
    uint32_t index = 0;
    for (int32_t section = 0; section < 3; ++section) {
        const int32_t strategy = recipe.splitStrategy[section];
        values[index++] = strategy;
        if (strategy >= 1 && strategy <= 5) {
            for (const sStitchPolynomial& entry : recipe.poly[section]) {
                const int32_t order = std::min<int32_t>(entry.order, MAXPOLYORDER);
                values[index] = order;
                for (int32_t k = 0; k <= order; ++k)
                    values[index + 1 + k] = entry.coefficients[k];
                index += 4;
            }
        } else if (strategy == 0) {
            index += kSplitSectionValues - 1;
        } else if (strategy == FORCE_RE_DETECTION) {
            // Each of the four groups gets order -1 and zero coefficients. GetSplitRecipe steps
            // over these places when it meets this strategy.
            for (int32_t group = 0; group < 4; ++group, index += 4)
                values[index] = -1;
        } else {
            // The tag is set only after the loop, so an unknown strategy leaves the stored recipe
            // unchanged.
            return false;
        }
    }
    return fRawIFDs->SetMultiDoubleTag(kMakerNoteIfd, kSplitStrategyMaker, values, kSplitValues, kTiffTypeChoose);
}

// ---- Six-shot tables ----

bool CRawImageFile::SetSixShotBuffer(uint16_t* samples, int32_t width, int32_t height, int32_t components,
                                     const int32_t* hsMulti, uint32_t hsMultiCount, const int32_t* msMultiCol,
                                     uint32_t msMultiColCount, const int16_t* blemishList, uint32_t blemishCount,
                                     const int16_t* blackHotPixels, uint32_t blackHotPixelCount,
                                     const int16_t* shotPositions, uint32_t shotPositionCount)
{
    if (!fRawIFDs)
        return false;
    // The crop is read before anything is changed, both because it is the base of the doubled crop
    // and so that a failure here leaves the header as it was.
    CXRect crop;
    if (!CRawImageFileData::GetRawCrop(fRawIFDs, crop)) {
        DebugMessage("CRawImageFileData::GetRawCrop() failed");
        return false;
    }
    // Negative dimensions count as zero, so they end in the refusal below and not in a huge
    // unsigned product.
    const uint64_t bytes = uint64_t(std::max(width, 0)) * std::max(height, 0) * std::max(components, 0) * 2;
    if (!samples || bytes == 0 || bytes > UINT32_MAX)
        return false;
    // The old block has to go first, since the new samples take its place. ReadCrop then serves
    // rectangles from them without decoding.
    fRawIFDs->RemoveBuffer(kRawIfd, kStripOffsets);
    CRawTiffBuffer* block = fRawIFDs->GetBuffer(kRawIfd, kStripOffsets, uint32_t(bytes), true, components, samples);
    if (block) {
        block->SetRect(CXRect(0, 0, width, height));
        SetRawSize(width, height);
        // From six components on the crop is stored at twice the scale: (10, 20, 1010, 820)
        // becomes (20, 40, 2020, 1640). With the debug key the whole doubled area is used instead.
        if (components >= 6) {
            const CXRect doubled = IsDebugKeySet("Old6Margin")
                                       ? CXRect(0, 0, 2 * width, 2 * height)
                                       : CXRect(2 * crop.fLeft, 2 * crop.fTop, 2 * crop.fRight, 2 * crop.fBottom);
            if (!CRawImageFileData::SetRawCrop(fRawIFDs, doubled)) {
                DebugMessage("SetRawCrop() failed");
                return false;
            }
        }
    }

    // fShort selects both the cast of fValues and the setter, so it must agree with the real
    // element type of the table. fCountMessage is used as a format and must hold exactly one %d.
    struct sTable {
        uint16_t fTag;
        const char* fTagName;
        const char* fCountMessage;
        uint32_t fCount;
        bool fShort;
        int32_t fType;
        const void* fValues;
    };
    const sTable tables[] = {
        {kMultiHsMaker, "kMultiHsMaker", "CRawImageFile::SetSixShotBuffer() hsMultiCnt=%d", hsMultiCount, false,
         eTiffSLong, hsMulti},
        {kMsMultiColMaker, "kMsMultiColMaker", "CRawImageFile::SetSixShotBuffer() msMultiColCnt=%d", msMultiColCount,
         false, eTiffLong, msMultiCol},
        {kBlemishListMaker, "kBlemishListMaker", "CRawImageFile::SetSixShotBuffer() blemishListLen=%d", blemishCount,
         true, eTiffSShort, blemishList},
        {kBlackHotPixMaker, "kBlackHotPixMaker", "CRawImageFile::SetSixShotBuffer() blackHotPixListSize=%d",
         blackHotPixelCount, true, eTiffShort, blackHotPixels},
        {kMultiShotPosMaker, "kMultiShotPosMaker", "CRawImageFile::SetSixShotBuffer() multiShotPosListSize=%d",
         shotPositionCount, true, eTiffSShort, shotPositions},
    };
    for (const sTable& table : tables) {
        // An empty table is logged and passed over without failing the call. A tag from an earlier
        // call is not removed by this.
        if (table.fCount == 0 || !table.fValues) {
            DebugMessage(table.fCountMessage, int32_t(table.fCount));
            continue;
        }
        const bool written =
            table.fShort
                ? fRawIFDs->SetMultiShortTag(kMakerNoteIfd, table.fTag, static_cast<const int16_t*>(table.fValues),
                                             table.fCount, table.fType)
                : fRawIFDs->SetMultiIntegerTag(kMakerNoteIfd, table.fTag, static_cast<const int32_t*>(table.fValues),
                                               table.fCount, table.fType);
        // The first failure ends the call. Tables earlier in the list, the samples and the crop
        // have been set by then and are not taken back.
        if (!written) {
            DebugMessage("CRawImageFileData::SetMultiIntegerTag(%s) failed", table.fTagName);
            return false;
        }
    }
    return true;
}

// ---- The burn-out bitmap ----

CBitMap32Buffer* CRawImageFile::ReadBurnoutBuffer(CBitMap32Buffer* bitmap)
{
    try {
        CTempOpen open(this, true);
        if (!fImageFileDirectory)
            return nullptr;
        if (fImageFileDirectory->FindTag(kTagBurnout)) {
            // Owns a bitmap made here until reading has succeeded, so a failed read or an
            // exception frees it.
            std::unique_ptr<CBitMap32Buffer> made;
            if (!bitmap) {
                made = std::make_unique<CBitMap32Buffer>(0, 0);
                bitmap = made.get();
            }
            if (!ReadCurrentBurnout(*fImageFileDirectory, *bitmap))
                return nullptr;
            // Ownership passes to the caller only if the bitmap was made here. If the caller
            // supplied one, `made` is empty and this does nothing.
            made.release();
            return bitmap;
        }
        uint64_t bytes = 0;
        CStream* stream = fImageFileDirectory->GetTagStream(kBurnOutData, &bytes);
        if (stream) {
            // The old format carries no size, so a bitmap cannot be made for it. The exception is
            // caught below, logged and answered with null.
            if (!bitmap)
                throw std::runtime_error("Reading old format burnout buffer requires preallocated object!");
            int32_t words = 0;
            bitmap->GetData(&words);
            const uint64_t tagWords = bytes / 4;
            // Only a tag with fewer words than the bitmap can change its size, and only at two
            // fixed lengths. Otherwise the caller's size stays.
            if (tagWords < uint64_t(words)) {
                if (bytes == 786432)
                    bitmap->Resize(4080, 3072, false);
                else if (bytes == 2088960)
                    bitmap->Resize(4080, 4080, false);
            }
            // The pointer and the word count are asked for again because Resize may have changed
            // both.
            int32_t* data = bitmap->GetData(&words);
            // Only the words both the tag and the bitmap hold.
            const uint32_t count = uint32_t(std::min<uint64_t>(tagWords, uint64_t(std::max(words, 0))));
            if (data && count > 0)
                stream->ReadInt32Array(data, count);
            // The words were written directly into the bitmap's memory, so its bounding box has to
            // be worked out afresh.
            bitmap->UpdateBoundingBox();
            return bitmap;
        }
        // Without any burn-out tag the caller's bitmap is emptied, so it does not keep the marks
        // of a previous image. The result is still null.
        if (bitmap)
            bitmap->Clear();
        return nullptr;
    } catch (const std::exception& error) {
        DebugMessage("%s", error.what());
        DebugLog("CRawImageFile::ReadBurnoutBuffer - catch %s", GetPath().c_str());
        return nullptr;
    }
}

bool CRawImageFile::ReadBurnoutBits(int32_t* words, int32_t wordsPerRow, const CXRect& rect)
{
    if (!words || wordsPerRow <= 0 || rect.IsEmpty())
        return false;
    const int32_t rows = rect.GetHeight();
    // Clearing comes first, so rows and words that are never reached read as unmarked, also when
    // the tag is missing or cannot be read. `wordsPerRow` may be larger than the rectangle needs.
    std::fill(words, words + int64_t(wordsPerRow) * rows, 0);
    try {
        CTempOpen open(this, true);
        // Only the tag with the framed record is read here. Old-format data gives false.
        if (!fImageFileDirectory || !fImageFileDirectory->FindTag(kTagBurnout))
            return false;
        CBitMap32Buffer bitmap(0, 0);
        if (!ReadCurrentBurnout(*fImageFileDirectory, bitmap))
            return false;
        int32_t total = 0;
        const int32_t* data = bitmap.GetData(&total);
        const int32_t stride = bitmap.GetWordsPerRow();
        // A bitmap without data means no marks, and the cleared words are already the right
        // answer.
        if (!data || stride <= 0)
            return true;
        for (int32_t y = 0; y < rows; ++y) {
            const int32_t sourceRow = rect.fTop + y;
            // Rows of the rectangle above or below the bitmap keep their zeros.
            if (sourceRow < 0 || sourceRow >= bitmap.Height())
                continue;
            const int32_t* row = data + int64_t(sourceRow) * stride;
            // The last word of a row can hold padding bits. With a width of 4080 in 128 words the
            // row has 4096 bits, of which 4080 count.
            const int64_t rowBits = std::min<int64_t>(int64_t(stride) * 32, bitmap.Width());
            int32_t* target = words + int64_t(y) * wordsPerRow;
            for (int32_t w = 0; w < wordsPerRow; ++w) {
                // Column of the word's first bit. The rectangle need not begin at a multiple of
                // 32, nor inside the bitmap; BitsAt joins neighbouring words and supplies zeros
                // outside.
                const int64_t first = int64_t(rect.fLeft) + int64_t(w) * 32;
                uint32_t bits = BitsAt(row, stride, first);
                // Columns beyond the bitmap's width or the rectangle stay clear.
                const int64_t end = std::min<int64_t>(rowBits, rect.fRight);
                // If the columns end at 4080 and this word starts at 4064, 16 bits are valid and
                // the mask is 0xFFFF0000, which keeps the first 16. From 32 on no mask is applied,
                // since a shift by 32 or more would be undefined.
                const int64_t valid = end - first;
                if (valid <= 0)
                    bits = 0;
                else if (valid < 32)
                    bits &= ~(0xFFFFFFFFu >> valid);
                target[w] = int32_t(bits);
            }
        }
        return true;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::ReadBurnoutBits - catch %s", GetPath().c_str());
        return false;
    }
}

int32_t CRawImageFile::WriteBurnoutBuffer(const CBitMap32Buffer* bitmap)
{
    // Returns 0 on success and -1 for every failure, including an exception while writing.
    if (!bitmap)
        return -1;
    try {
        CTempOpen open(this, false);
        if (open.Failed() || !fImageFileDirectory)
            return -1;
        // The space is reserved before writing, so the size asked for must include the length
        // frame that WriteToWithLength puts before the record.
        CStream* stream = fImageFileDirectory->CreateTagData(kTagBurnout, bitmap->GetStreamSize(true), eTiffByte);
        if (!stream)
            return -1;
        bitmap->WriteToWithLength(*stream);
        // The directory is written last, once the tag's data is in place, and its outcome decides
        // the result.
        return fImageFileDirectory->Write() ? 0 : -1;
    } catch (const std::exception&) {
        DebugLog("CRawImageFile::WriteBurnoutBuffer - catch %s", GetPath().c_str());
        return -1;
    }
}
