/*
 * Turns a calibration block from a stream into the tables that raw rows are corrected with, and
 * answers queries on them. Construction parses the header, cuts its length to what is there,
 * allocates the tables the data can fill, loads them section by section, and last derives the row
 * gain arrays from the colour-shading tiles. Readers go through views and raw pointers into the
 * object's vectors, so these have to be set anew when a vector changes. A run copy borrows those
 * pointers, so the source must outlive it. Separate functions at the end read the header and the
 * defective-column list alone and put the stream back.
 */
#include "UMorvaneCFCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "UCameraPreferences.h"
#include "UDalsaCorrection.h"
#include "UDebugManager.h"
#include "ULensCodes.h"
#include "ULensDiffusion.h"
#include "URawCorrection.h"
#include "UStream.h"
#include "USystemHelpers.h"

namespace {
constexpr uint32_t kHeaderBytes = sCalibrationHeader::kBytes;
constexpr int32_t kLinearisationEntries = 65536;
constexpr int32_t kSegments = 64;
// A row gain array spends two entries on each tile column and four on the two borders, so this is
// the largest number of columns that BuildRowGains can write without passing its end.
constexpr int32_t kMaxTileColumns = (CMorvaneCFCalibration::kRowGainEntries - 4) / 2;

// How the header is read: each run of fields with one width, through the stream's typed readers.
// Width 1 keeps raw bytes, 0 reads and drops them.
struct sHeaderRun {
    // fEnd is exclusive, and the length of a typed run is a multiple of its width, so the reading
    // loop lands exactly on it: 4 to 32 at width 4 is seven values.
    uint32_t fStart, fEnd, fWidth;
};
// The runs join end to end from 0 to 428, so an offset in that range belongs to exactly one run. A
// field whose width changes has to change here too, or its neighbours are read with it.
constexpr sHeaderRun kHeaderRuns[] = {
    {0, 4, 1},     {4, 32, 4},    {32, 36, 2},   {36, 42, 1},   {42, 68, 2},   {68, 76, 4},
    {76, 88, 2},   {88, 116, 4},  {116, 136, 2}, {136, 148, 4}, {148, 160, 0}, {160, 192, 2},
    {192, 200, 4}, {200, 208, 2}, {208, 220, 4}, {220, 224, 2}, {224, 240, 4}, {240, 248, 1},
    {248, 384, 2}, {384, 396, 4}, {396, 400, 2}, {400, 428, 4},
};

// Header offsets of the section starts; each section ends at the next of these above it.
constexpr uint32_t kSectionFields[] = {88, 92, 96, 100, 104, 192, 108, 136, 144};

// The old diffusion layout stores ten values per row in an order of its own: value w goes to
// entry kOldLayoutEntry[w].
constexpr int32_t kOldLayoutEntry[10] = {0, 5, 2, 6, 3, 7, 4, 9, 1, 8};

// Clamps instead of wrapping, so a value past the 16-bit range keeps its sign: 40000 becomes
// 32767, not a negative number.
int16_t SaturateToInt16(int64_t value)
{
    return int16_t(std::clamp<int64_t>(value, INT16_MIN, INT16_MAX));
}

// Cuts toward zero and clamps: 2.9 gives 2, -2.9 gives -2 and 1000000 gives 32767. NaN is unequal
// to itself and gives 0, which keeps it away from the integer cast.
int16_t TruncateToInt16(double value)
{
    if (!(value == value))
        return 0;
    return int16_t(std::clamp(std::trunc(value), double(INT16_MIN), double(INT16_MAX)));
}

// Replays the raw bytes through a memory stream set to the block's byte order, and stores each
// value at the offset it came from. Reading a field at the wrong width would mix the bytes of its
// neighbours whenever the order needs swapping.
void ParseHeader(uint8_t raw[kHeaderBytes], bool bigEndian, sCalibrationHeader& header)
{
    header = sCalibrationHeader();
    CStreamDirectMemory fields(raw, kHeaderBytes);
    fields.SetByteOrder(bigEndian);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(header.fWords);
    for (const sHeaderRun& run : kHeaderRuns) {
        fields.SetPosition(run.fStart);
        // A width of 0 would never advance, so the step is at least 1; the first branch leaves
        // such a run at once.
        for (uint32_t at = run.fStart; at < run.fEnd; at += std::max(run.fWidth, 1u)) {
            if (run.fWidth == 0) {
                at = run.fEnd;
                break;
            }
            if (run.fWidth == 1)
                bytes[at] = fields.ReadUInt8();
            else if (run.fWidth == 2)
                header.SetU16(at, fields.ReadUInt16());
            else
                header.SetU32(at, fields.ReadUInt32());
        }
    }
}

// Older layouts do not carry the fields at the end of the header; only a version-13 block of
// CCD type 4 or 6 calibrated from 8 November 2007 on may say, through flag 0x20, that it does.
void ApplyVersionGates(sCalibrationHeader& header)
{
    const uint16_t version = header.Version();
    const uint16_t ccd = header.CcdType();
    const uint16_t year = header.Year();
    const uint8_t month = header.Month(), day = header.Day();
    const bool dated = year > 2007 || (year == 2007 && month > 11) || (month == 11 && day >= 8);
    uint16_t flags = header.Flags();
    // The flag is cleared in the header too, so that later readers of Flags() agree with the
    // decision taken here.
    if (!(version == 13 && (ccd == 4 || ccd == 6) && dated)) {
        flags = uint16_t(flags & ~0x20u);
        header.SetU16(186, flags);
    }
    if (version <= 13 && !(flags & 0x20)) {
        // Clearing from 132 also wipes the section starts at 136, 144 and 192; clearing from 144
        // spares the one at 136. A wiped start is 0, which Present() takes as an absent section
        // and End() never takes as a border.
        const uint32_t from = version <= 12 ? 132 : 144;
        std::memset(reinterpret_cast<uint8_t*>(header.fWords) + from, 0, kHeaderBytes - from);
    }
}

uint32_t BytesLeft(CStream& stream, uint32_t start)
{
    // A start at or past the stream's end gives 0; the plain unsigned difference would wrap to a
    // huge length.
    const uint32_t size = stream.GetSize();
    return size > start ? size - start : 0;
}
}

// The block's bytes, with the section rules of its header: read into a buffer of its own, or,
// when the stream holds them in memory already, looked at where they stand.
struct CMorvaneCFCalibration::sBlock {
    const uint8_t* fBytes = nullptr;     // fLength bytes
    std::unique_ptr<uint8_t[]> fOwned;   // what fBytes points into when the block was read
    bool fBigEndian = false;
    uint32_t fLength = 0;
    // Not owned. End() looks up the section starts through it, so its length must be cut and its
    // version gates applied before the block is used.
    const sCalibrationHeader* fHeader = nullptr;

    // An offset of 0 stands for a section that is not there, and a start at or past the block's
    // end counts the same, so a damaged offset is handled like a missing section.
    bool Present(uint32_t offset) const { return offset != 0 && offset < fLength; }
    // The end of the section at `offset`: the next section start above it, or the block's end.
    uint32_t End(uint32_t offset) const
    {
        // The starts need no particular order. With sections at 500, 900 and 2000 in a block of
        // 5000 bytes, the one at 900 ends at 2000 and the one at 2000 ends at 5000. The test is
        // strict, so two fields with the same start get the same end instead of an empty section.
        uint32_t end = fLength;
        for (uint32_t field : kSectionFields) {
            const uint32_t other = fHeader->U32(field);
            if (other > offset && other < end)
                end = other;
        }
        return end;
    }
    uint32_t Bytes(uint32_t offset) const { return Present(offset) ? End(offset) - offset : 0; }
    // Values inside [.., end) of the block; 0 outside, so a short section reads as zeros.
    uint8_t Byte(uint64_t at, uint64_t end) const
    {
        return at < end && at < fLength ? fBytes[at] : 0;
    }
    uint16_t Word(uint64_t at, uint64_t end) const
    {
        // Both bytes must lie inside, so a lone last byte of a section is not read as half a
        // value. The position has 64 bits, which keeps the addition from wrapping for offsets
        // taken from the header.
        if (at + 2 > end || at + 2 > fLength)
            return 0;
        return fBigEndian ? uint16_t(fBytes[at] << 8 | fBytes[at + 1]) : uint16_t(fBytes[at + 1] << 8 | fBytes[at]);
    }
    uint32_t Long(uint64_t at, uint64_t end) const
    {
        // Made of two separately checked words: a value cut by the section's end keeps the word
        // inside it and gets 0 for the other.
        const uint32_t first = Word(at, end), second = Word(at + 2, end);
        return fBigEndian ? first << 16 | second : second << 16 | first;
    }
};

CMorvaneCFCalibration::CMorvaneCFCalibration(CStream* stream, uint32_t availableBytes, uint64_t requested,
                                             int32_t blackOffset)
    : fRawCorrection(std::make_unique<CRawCorrection>())
{
    fBlackOffset = IsDebugKeySet("IgnoreblackOffset") ? 0 : blackOffset;
    fUseSimd = IsSimdEnabled() && !IsDebugKeySet("nosimd");
    fNoGainArray = IsDebugKeySet("NoGainArray");
    fNoDiffusionFilter = IsDebugKeySet("NoDiffusionFilter");
    if (!stream)
        return;
    // Taken before ReadBlock moves the stream, because the four-output correction parses the same
    // block again from its first byte.
    const uint32_t blockStart = stream->GetPosition();
    ReadBlock(stream, availableBytes, requested);
    if (fHeader.CcdType() == 12 || fHeader.CcdType() == 14)
        BuildFourOutputCorrection(stream, blockStart);
}

CMorvaneCFCalibration::~CMorvaneCFCalibration()
{
    // The row gain arrays are raw memory and are freed by hand. A run copy has fOwnsGainArray
    // false and merely drops its pointer, so the source's arrays are not freed twice.
    FreePreComputedGA();
}

std::unique_ptr<CMorvaneCFCalibration> CMorvaneCFCalibration::MakeRunCopy() const
{
    // Null for an object without a valid header or with a four-output correction. The copy reads
    // this object's tables, so while it lives they must not be replaced: ReadTileGainStream on the
    // source, for example, frees gain arrays the copy still points to.
    if (!fHeaderValid || fFpgaCalibration)
        return nullptr;
    return std::unique_ptr<CMorvaneCFCalibration>(new CMorvaneCFCalibration(*this, sRunCopy()));
}

// Every field in declaration order. The large tables (per-pixel images, linearisation tables and
// points, defective-column list, row gain arrays) are read through the views and pointers, which
// keep pointing at the source's; what the rows are corrected with besides them is copied. The
// dark reference rows are read from the start of fDarkImage, so those rows are copied too.
CMorvaneCFCalibration::CMorvaneCFCalibration(const CMorvaneCFCalibration& t, sRunCopy)
    : fNoDiffusionFilter(t.fNoDiffusionFilter),
      fMaskRingRows(t.fMaskRingRows),
      fRowRingRows(t.fRowRingRows),
      fRawCorrection(std::make_unique<CRawCorrection>()),
      fHeaderValid(t.fHeaderValid),
      fHeader(t.fHeader),
      fCaptureLevel(t.fCaptureLevel),
      fCaptureLevelCount(t.fCaptureLevelCount),
      fWidth(t.fWidth),
      fHeight(t.fHeight),
      fEightBitImages(t.fEightBitImages),
      fGainView(t.fGainView),
      fDarkView(t.fDarkView),
      fTopDarkWidth(t.fTopDarkWidth),
      fTopDarkHeight(t.fTopDarkHeight),
      fDarkRowCount(t.fDarkRowCount),
      fDarkRowsLoaded(t.fDarkRowsLoaded),
      fHasDarkPixels(t.fHasDarkPixels),
      fDefectPixelRows(t.fDefectPixelRows),
      fDefectPixelRowsSize(t.fDefectPixelRowsSize),
      fDiffusionPerRow(t.fDiffusionPerRow),
      fDiffusionTable(t.fDiffusionTable),
      fColumnOffsets(t.fColumnOffsets),
      fDefectColumnList(t.fDefectColumnList),
      fDefectColumnCount(t.fDefectColumnCount),
      fLowerDefectColumnCount(t.fLowerDefectColumnCount),
      fSegmentTable(t.fSegmentTable),
      fPointList(t.fPointList),
      fPointCount(t.fPointCount),
      fTileGains(t.fTileGains ? std::make_unique<sTileGains>(*t.fTileGains) : nullptr),
      fPreviewShading(t.fPreviewShading),
      fCorrectionBits(t.fCorrectionBits),
      fSignedBlackLevel(t.fSignedBlackLevel),
      fOwnsTables(false),
      fBlackOffset(t.fBlackOffset),
      fMarkBlackValues(t.fMarkBlackValues),
      fUseBlackValues(t.fUseBlackValues),
      fGainArray(t.fGainArray),
      fOwnsGainArray(false),
      fUseSimd(t.fUseSimd),
      fDiffusionWarned(t.fDiffusionWarned),
      fNoGainArray(t.fNoGainArray),
      fLinearisationPointsChanged(t.fLinearisationPointsChanged),
      fDiffusionModel(t.fDiffusionModel),
      fTileStatistics(t.fTileStatistics ? std::make_unique<CTileStatistics>(*t.fTileStatistics) : nullptr),
      fDefectBitmap(t.fDefectBitmap),
      fDefectBitmapWords(t.fDefectBitmapWords),
      fBlackImage(t.fBlackImage),
      fBlackImageRows(t.fBlackImageRows),
      fDarkLevelRow(t.fDarkLevelRow),
      fDarkLevelD(t.fDarkLevelD),
      fDarkLevelZ(t.fDarkLevelZ),
      fDarkLevelStep(t.fDarkLevelStep),
      fRow(t.fRow),
      fPixelsReceived(t.fPixelsReceived),
      fLateRow(t.fLateRow),
      fLateReached(t.fLateReached),
      fReachedRow(t.fReachedRow),
      fCurrentRunStart(t.fCurrentRunStart),
      fPreviousRunStart(t.fPreviousRunStart),
      fInPlace(t.fInPlace),
      fFetchThroughKernels(t.fFetchThroughKernels),
      fRunBits(t.fRunBits),
      fDarkCurrentScale(t.fDarkCurrentScale),
      fColumnOffsetRow(t.fColumnOffsetRow),
      fRingRowFetched(t.fRingRowFetched),
      fFetchScratch(t.fFetchScratch),
      fCalibrateScratch(t.fCalibrateScratch),
      fWaitMark(t.fWaitMark),
      fScaleRows(t.fScaleRows)
{
    std::copy(std::begin(t.fCaptureLevels), std::end(t.fCaptureLevels), fCaptureLevels);
    if (fDarkRowsLoaded) {
        // The dark rows come first in fDarkImage, so a prefix is enough: 4 rows of 6000 samples
        // copy 24000 values and leave the per-pixel rows, which fDarkView still reaches in the
        // source. The minimum keeps the range inside the source's vector.
        const size_t rows = std::min(t.fDarkImage.size(), size_t(std::max(fDarkRowCount, 0)) *
                                                              size_t(std::max(fWidth, 0)));
        fDarkImage.assign(t.fDarkImage.begin(), t.fDarkImage.begin() + ptrdiff_t(rows));
    }
    for (int32_t d = 0; d < 2; ++d)
        fLinearisationTable[d] = t.fLinearisationTable[d];
    std::copy(std::begin(t.fDisplacement), std::end(t.fDisplacement), fDisplacement);
    std::copy(std::begin(t.fDiffusionHead), std::end(t.fDiffusionHead), fDiffusionHead);
    std::copy(std::begin(t.fPreviewOffsets), std::end(t.fPreviewOffsets), fPreviewOffsets);
    std::copy(std::begin(t.fDarkRamp), std::end(t.fDarkRamp), fDarkRamp);
    std::memcpy(fMessageText, t.fMessageText, sizeof fMessageText);
    // A frame copy that was asked for is asked for again; its samples come with the run.
    if (!t.fFrameCopy.empty())
        SetFrameCopy(true);
    std::copy(std::begin(t.fCentreMeans), std::end(t.fCentreMeans), fCentreMeans);
    for (int32_t s = 0; s < 3; ++s)
        for (int32_t e = 0; e < 2; ++e)
            fExtents[s][e] = t.fExtents[s][e];
    // The noise statistics and the lens diffusion; the rings are made by the run.
    const CRawCorrection& from = *t.fRawCorrection;
    // The copy's CRawCorrection starts fresh and is filled field by field. A new field there that
    // row correction depends on has to be added to this list, or run copies will work with its
    // default.
    CRawCorrection& to = *fRawCorrection;
    to.fNoiseLevel = from.fNoiseLevel;
    to.fNoiseLevelCount = from.fNoiseLevelCount;
    std::copy(std::begin(from.fNoiseLevels), std::end(from.fNoiseLevels), to.fNoiseLevels);
    to.fDefectTolerance = from.fDefectTolerance;
    to.fDarkWidth = from.fDarkWidth;
    to.fDarkRows = from.fDarkRows;
    std::copy(std::begin(from.fLensDiffusion), std::end(from.fLensDiffusion), to.fLensDiffusion);
}

// Bits set in `requested` name corrections to leave out, not to apply. The order of the steps is
// fixed: the header is cut and gated before any section is located, the tables are allocated
// before the loaders test whether they exist, and the tiles are loaded before the row gains are
// computed from them.
void CMorvaneCFCalibration::ReadBlock(CStream* stream, uint32_t availableBytes, uint64_t requested)
{
    const uint32_t start = stream->GetPosition();
    uint8_t raw[kHeaderBytes];
    stream->ReadBytes(raw, int32_t(kHeaderBytes));
    ParseHeader(raw, stream->GetByteOrder(), fHeader);
    fHeaderValid = fHeader.IsValid();
    if (!fHeaderValid)
        return;

    // The block never reaches past what the caller allows nor past the stream's end.
    const uint32_t limit = std::min(availableBytes, BytesLeft(*stream, start));
    // The cut length is written into the header itself, since the block takes its length from
    // there. A header that claims 10000 bytes where 6000 are left becomes one of 6000, and
    // sections starting beyond that count as absent.
    if (fHeader.Length() > limit)
        fHeader.SetU32(4, limit);
    ApplyVersionGates(fHeader);

    sBlock block;
    block.fHeader = &fHeader;
    block.fBigEndian = stream->GetByteOrder();
    block.fLength = fHeader.Length();
    // A block the stream holds in memory is read where it stands (its length never passes the
    // stream's end): a capture's block of per-pixel images is hundreds of megabytes, not to be
    // copied once more into fresh pages. Otherwise only what a short read leaves is zeroed: the
    // tables behind it then read as zeros.
    if (const uint8_t* inPlace = stream->BytesInPlace(start, block.fLength)) {
        block.fBytes = inPlace;
        // A block no longer than its header leaves the position alone, here as in the branch that
        // reads.
        if (block.fLength > kHeaderBytes)
            stream->SetPosition(start + block.fLength);     // where reading the block leaves it
    } else {
        block.fOwned.reset(new uint8_t[block.fLength]);
        block.fBytes = block.fOwned.get();
        // The header bytes are put back in front of the rest, because section offsets count from
        // the block's first byte.
        if (block.fLength > 0)
            std::memcpy(block.fOwned.get(), raw, std::min(block.fLength, kHeaderBytes));
        if (block.fLength > kHeaderBytes) {
            const int32_t wanted = int32_t(block.fLength - kHeaderBytes);
            stream->SetPosition(start + kHeaderBytes);
            // The result is used as a length below, so it is forced into range: a negative answer
            // counts as 0 and the whole remainder is zeroed.
            const int32_t got = std::clamp(stream->ReadBytes(block.fOwned.get() + kHeaderBytes, wanted), 0, wanted);
            std::memset(block.fOwned.get() + kHeaderBytes + got, 0, size_t(wanted - got));
        }
    }

    fWidth = fHeader.Width();
    fHeight = fHeader.Height();
    // Decides both how the image section is measured, 4 bytes per column pair instead of 8, and
    // which row getters answer: the code getters when it is true, the 16-bit getters when it is
    // false.
    fEightBitImages = fHeader.Version() >= 20 && fHeader.GainCodeBase() != 0 && fHeader.ImageCoding() != 1;

    // On four-output backs the offsets of the images, diffusion, defect and column sections locate
    // the sensor correction's own tables, which that object reads; none is read here.
    const bool fourOutput = fHeader.CcdType() == 12 || fHeader.CcdType() == 14;
    if (fourOutput) {
        static std::once_flag logged;
        std::call_once(logged, [] {
            DebugLog("Calibration of a four-output back: its sensor correction reads the block's pixel tables");
        });
        // Setting the bits makes the steps below skip these tables. The defective pixels and
        // columns are also kept out by the explicit tests on fourOutput.
        requested |= kCorrectGainImage | kCorrectDarkImage | kCorrectDiffusion | kCorrectColumnOffsets
                     | kCorrectDefectPixels | kCorrectDefectColumns;
    }
    if (!(requested & kCorrectNothing)) {
        if ((requested & kCorrectDiffusion) && !block.Present(fHeader.DiffusionOffset()))
            requested &= ~uint64_t(kCorrectDiffusion);
        fCorrectionBits |= ~requested & kCorrectionBitsOfBlock;
    }
    AllocateTables(block, requested);
    // Needed before LoadImages, which writes eight-bit codes through GetDarkCodeRow and
    // GetGainCodeRow; these answer null until the views are set.
    ViewOwnTables();
    if (!fourOutput)
        LoadDefectPixels(block);
    LoadLinearisation(block, requested);
    if (!fourOutput)
        LoadDefectColumns(block);
    if (!(requested & kCorrectDiffusion))
        LoadDiffusion(block);
    if (!(requested & kCorrectTileGains))
        LoadTiles(block);
    LoadImages(block, requested);
    // Repeated because the linearisation and defective-column vectors got their storage in the
    // loaders, after the first call.
    ViewOwnTables();
    // Comes after the views are set, because it judges the gain image by its view.
    DropMissingTableBits(fCorrectionBits);

    for (int32_t i = 0; i < 4; ++i)
        fDisplacement[i] = fHeader.Displacement(i);
    // Null when no tile gains were loaded. The computation also uses the image size and the
    // fixed-point shift, so it cannot move ahead of the header.
    fGainArray = PreComputeGainArray(1.0);
}

void CMorvaneCFCalibration::AllocateTables(const sBlock& block, uint64_t requested)
{
    // All ones or zero: `bit & mark` switches a correction on, or with kCorrectNothing leaves it
    // off while its table is still allocated and loaded.
    const uint64_t mark = (requested & kCorrectNothing) ? 0 : ~uint64_t(0);
    const uint64_t width = uint64_t(fWidth), height = uint64_t(fHeight), pairs = width / 2;
    const uint64_t darkRows = fHeader.DarkRows();
    const bool coded = fHeader.ImageCoding() == 1;

    // A table is only as large as the data that fills it, so a header that claims more than the
    // block holds cannot make us allocate for it.
    const bool hasImages = block.Present(fHeader.ImagesOffset());
    bool imagesFit = false, darkRowsFit = false;
    const bool hasDarkRows = block.Present(fHeader.DarkRowsOffset());
    if (coded) {
        const uint32_t streamStart = block.Present(fHeader.ColumnOffsetsOffset()) ? fHeader.ColumnOffsetsOffset()
                                                                                   : fHeader.DarkRowsOffset();
        const uint64_t streamBytes = block.Bytes(streamStart);     // a sample takes at least a byte
        imagesFit = 4 * pairs * height <= streamBytes;
        darkRowsFit = darkRows * width <= streamBytes;
    } else {
        // A column pair has two dark and two gain samples, 4 bytes as codes and 8 bytes as words.
        // An image of 6000 x 4000 has 3000 pairs a row and needs 48000000 or 96000000 bytes. If
        // the section is shorter, neither image table is made.
        imagesFit = (fEightBitImages ? 4 : 8) * pairs * height <= block.Bytes(fHeader.ImagesOffset());
        darkRowsFit = 2 * darkRows * width <= block.Bytes(fHeader.DarkRowsOffset());
    }
    if (hasImages && !imagesFit)
        DebugMessage("Calibration images of %u x %u do not fit their %u bytes", unsigned(width), unsigned(height),
                     unsigned(block.Bytes(fHeader.ImagesOffset())));
    const bool reserveDarkRows = hasDarkRows && darkRowsFit && darkRows > 0;

    if (hasImages && imagesFit && pairs > 0) {
        if (!(requested & kCorrectGainImage)) {
            fGainImage.assign(width * height, 0);
            fCorrectionBits |= kCorrectGainImage & mark;
        }
        if (!(requested & kCorrectDarkImage)) {
            fDarkRowCount = reserveDarkRows ? int32_t(darkRows) : 0;
            // The dark reference rows stand in front of the per-pixel image: with 4 of them, image
            // row y starts at (4 + y) x width. The loaders and fDarkView rely on this shift.
            fDarkImage.assign(width * (height + uint64_t(fDarkRowCount)), 0);
            fHasDarkPixels = true;
            fCorrectionBits |= kCorrectDarkImage & mark;
        }
    }
    // The dark reference rows live at the start of the dark image; without a per-pixel dark
    // image they still get their rows, so the dark ramp does not depend on it.
    if (!fHasDarkPixels && reserveDarkRows && !(requested & kCorrectDarkRamp)) {
        fDarkRowCount = int32_t(darkRows);
        fDarkImage.assign(width * darkRows, 0);
    }
    // Without a column-offset section the offsets are zeros.
    fColumnOffsets.assign(width, 0);
    if (block.Present(fHeader.ColumnOffsetsOffset()) && !(requested & kCorrectColumnOffsets))
        fCorrectionBits |= kCorrectColumnOffsets & mark;
    if (block.Present(fHeader.DiffusionOffset()) && !(requested & kCorrectDiffusion))
        fCorrectionBits |= kCorrectDiffusion & mark;
    if (block.Present(fHeader.DefectPixelsOffset()) && !(requested & kCorrectDefectPixels)) {
        fCorrectionBits |= kCorrectDefectPixels & mark;
        // As many words as the section has, so LoadDefectPixels, which copies records that fit the
        // section, cannot run past the vector's end.
        fDefectPixelRows.assign(block.Bytes(fHeader.DefectPixelsOffset()) / 2, 0);
        fDefectPixelRowsSize = int32_t(fDefectPixelRows.size());
    }
}

// One record per image row: entries in effect, entries stored (n), then n two-word entries.
// Copying stops at the first record that does not fit the section.
void CMorvaneCFCalibration::LoadDefectPixels(const sBlock& block)
{
    if (fDefectPixelRows.empty())
        return;
    const uint32_t start = fHeader.DefectPixelsOffset(), end = block.End(start);
    uint64_t at = start;
    size_t out = 0;
    for (int32_t row = 0; row < fHeight; ++row) {
        if (at + 4 > end)
            break;
        // Read as signed, so a count of 0x8000 or more turns negative and ends the copying.
        const int16_t stored = int16_t(block.Word(at + 2, end));
        // Two leading words and two for each entry: a record with 3 entries has 8 words, and the
        // next one starts 16 bytes further.
        const uint64_t words = 2 + 2 * uint64_t(std::max<int16_t>(stored, 0));
        if (stored < 0 || at + 2 * words > end) {
            DebugMessage("Defective-pixel record of row %d claims %d entries past its section end %u", row,
                         int32_t(stored), end);
            break;
        }
        // Both counts are copied with the entries, so the table is walked record by record just
        // like the section. What follows the last good record stays 0.
        for (uint64_t w = 0; w < words; ++w)
            fDefectPixelRows[out++] = block.Word(at + 2 * w, end);
        at += 2 * words;
    }
}

// The section has two forms. With no points in the header and a first word of 1 it holds slopes
// and offsets for 64 segments; otherwise it holds (input, output) points, from which blocks of
// version 20 and up get one full table per readout.
void CMorvaneCFCalibration::LoadLinearisation(const sBlock& block, uint64_t requested)
{
    const uint32_t start = fHeader.LinearisationOffset(), end = block.End(start);
    const uint32_t points = fHeader.LinearisationPoints();
    const uint64_t mark = (requested & kCorrectNothing) ? 0 : ~uint64_t(0);
    if (block.Present(start)) {
        if (points == 0) {
            if (block.Word(start, end) == 1) {
                // Per segment j and channel c: slope at 8j + 2c, offset at 8j + 2c + 1.
                fSegmentTable.assign(size_t(kSegments) * 256 * 4, 0);
                // The values begin six bytes into the section, eight words per segment, one signed
                // slope and offset for each of the four channels.
                const uint64_t values = uint64_t(start) + 6;
                for (int32_t j = 0; j < kSegments; ++j)
                    for (int32_t c = 0; c < 4; ++c) {
                        const int32_t slope = int16_t(block.Word(values + 2 * uint64_t(8 * j + 2 * c), end));
                        const int32_t offset = int16_t(block.Word(values + 2 * uint64_t(8 * j + 2 * c + 1), end));
                        // Slopes count in 512ths per step: slope 1024 with offset 100 gives 100 +
                        // 2k, so 610 at k = 255. The product is formed before the division, which
                        // keeps the effect of slopes below 512.
                        for (int32_t k = 0; k < 256; ++k)
                            fSegmentTable[size_t(256 * j + k) * 4 + size_t(c)] =
                                SaturateToInt16(int64_t(offset) + int64_t(k) * slope / 512);
                    }
            }
        } else if (!(requested & kCorrectLinearisation)) {
            const uint64_t count = std::min<uint64_t>(2 * uint64_t(points), (end - start) / 2);
            // Rounds down to whole points, so an input value whose output was cut off is dropped:
            // 9 words give 4 points.
            fLinearisationPoints.resize(count & ~uint64_t(1));
            for (size_t i = 0; i < fLinearisationPoints.size(); ++i)
                fLinearisationPoints[i] = block.Word(start + 2 * uint64_t(i), end);
        }
    }
    const uint16_t readouts = fHeader.Readouts();
    // There is storage for two tables, so a block with more readouts gets none. Below version 20
    // the points are kept but no full table is made.
    if (fHeader.Version() < 20 || (requested & kCorrectLinearisation) || readouts > 2)
        return;
    const size_t pointCount = fLinearisationPoints.size() / 2;
    for (int32_t d = 0; d < readouts; ++d) {
        if (!fLinearisation[d].empty())
            continue;
        fCorrectionBits |= kCorrectLinearisation & mark;
        fLinearisation[d].resize(kLinearisationEntries);
        // The points of the readouts are interleaved, so readout d starts at point d and steps by
        // the number of readouts. Without points the table comes out as the identity.
        BuildLinearisationTable(fLinearisationPoints.data(), pointCount, d, readouts, fLinearisation[d].data());
    }
}

// `table` must have room for 65536 entries and `pointCount` counts the points of all readouts
// together. The table starts as the identity and stays so with two points or fewer, or with an
// unusable start or step.
void BuildLinearisationTable(const uint16_t* points, size_t pointCount, int32_t first, int32_t step, uint16_t* table)
{
    for (int32_t v = 0; v < kLinearisationEntries; ++v)
        table[size_t(v)] = uint16_t(v);
    if (pointCount <= 2 || first < 0 || step < 1)
        return;
    // The knots are every step-th pair from pair `first`; 65535 stands for 65536.
    std::vector<std::pair<int32_t, int32_t>> own;
    for (size_t p = size_t(first); p < pointCount; p += size_t(step)) {
        const int32_t x = points[2 * p], y = points[2 * p + 1];
        own.emplace_back(x == 65535 ? 65536 : x, y == 65535 ? 65536 : y);
    }
    // The line through a and b at input v, cut to a whole number and held within 0 to 65535, since
    // the end segments are also used outside their knots. Between (1000, 2000) and (3000, 5000),
    // input 2000 gives 2000 + 1000 x 3000 / 2000 = 3500.
    const auto value = [](const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b, int32_t v) {
        const float y = float(a.second) + float(v - a.first) * float(b.second - a.second) / float(b.first - a.first);
        if (!(y > 0))
            return uint16_t(0);
        return y >= 65535.0f ? uint16_t(65535) : uint16_t(int32_t(y));
    };
    int32_t firstSegment = -1, last = -1;       // the first and the last segment used
    bool saturated = false;
    for (size_t p = 0; p < own.size(); ++p) {
        const auto& a = own[p];
        // From the first knot at full scale upward the output is 65535, and knots after it are not
        // looked at.
        if (a.second >= 65535) {
            for (int32_t v = std::max(a.first, 0); v < kLinearisationEntries; ++v)
                table[size_t(v)] = 65535;
            saturated = true;
            break;
        }
        if (p + 1 >= own.size())
            break;
        const auto& b = own[p + 1];
        if (b.first <= a.first)
            continue;                           // a segment without width has no slope
        for (int32_t v = std::max(a.first, 0); v < std::min(b.first, kLinearisationEntries); ++v)
            table[size_t(v)] = value(a, b, v);
        if (firstSegment < 0)
            firstSegment = int32_t(p);
        last = int32_t(p);
    }
    // Below the first point and above the last the end segments go on.
    if (firstSegment >= 0) {
        // The first usable segment is extended down to input 0: from (100, 300) to (200, 500),
        // input 0 gives 300 - 100 x 200 / 100 = 100.
        const auto& a = own[size_t(firstSegment)];
        for (int32_t v = 0; v < std::min(a.first, kLinearisationEntries); ++v)
            table[size_t(v)] = value(a, own[size_t(firstSegment) + 1], v);
        const auto& c = own[size_t(last)];
        // The entry after `last` exists, because a segment is recorded only when it has a
        // following knot.
        const auto& d = own[size_t(last) + 1];
        // After a saturated knot the upper range already holds 65535 and must not be overwritten
        // by the extended line.
        if (!saturated)
            for (int32_t v = std::max(d.first, 0); v < kLinearisationEntries; ++v)
                table[size_t(v)] = value(c, d, v);
    }
}

void CMorvaneCFCalibration::LoadDefectColumns(const sBlock& block)
{
    const uint32_t start = fHeader.DefectColumnsOffset();
    if (!block.Present(start))
        return;
    const uint32_t end = block.End(start);
    const uint64_t claimed = block.Word(start, end);
    // A two-byte count is followed by eight bytes per column, so a section of 50 bytes holds (50 -
    // 2) / 8 = 6 of them whatever the count says. The size test keeps the unsigned subtraction
    // from wrapping in a section of one byte.
    const uint64_t count = std::min<uint64_t>(claimed, end - start >= 2 ? (end - start - 2) / 8 : 0);
    if (count < claimed)
        DebugMessage("Defective-column list claims %u columns, its section holds %u", unsigned(claimed),
                     unsigned(count));
    fDefectColumns.resize(count);
    const bool recorrect = IsDebugKeySet("recorrectcolumn");
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = start + 2 + 8 * i;
        sDefectColumnRecord& record = fDefectColumns[i];
        record.fColumn = block.Word(at, end);
        // The debug key replaces every stored kind with 7.
        record.fKind = recorrect ? 7 : block.Word(at + 2, end);
        record.fRow = block.Word(at + 4, end);
        record.fValue = block.Word(at + 6, end);
    }
    // Backs read in two halves list the columns of the lower half after those of the upper.
    auto lower = fDefectColumns.end();
    if (fHeader.Version() >= 30 && fHeader.SplitRow() != 0) {
        // Shifts the split row by the distance between frame top and image top before it is
        // compared with the records' rows: split row 2000 with tops of 10 and 30 gives 1980, so a
        // record of row 1980 belongs to the lower half.
        const int32_t split = int32_t(fHeader.SplitRow()) + fHeader.FrameTop() - fHeader.ImageTop();
        // The stable form keeps the stored order of the records within each half.
        lower = std::stable_partition(fDefectColumns.begin(), fDefectColumns.end(),
                                      [split](const sDefectColumnRecord& r) { return int32_t(r.fRow) < split; });
    }
    // Without a split `lower` is still the end of the list, so the lower count is 0. The claimed
    // count was a 16-bit value, so both parts fit their fields.
    fDefectColumnCount = uint16_t(lower - fDefectColumns.begin());
    fLowerDefectColumnCount = uint16_t(fDefectColumns.end() - lower);
}

// Brings several section layouts to one table of fDiffusionPerRow values for each image row.
// Version 30 describes its table in a head of its own, early blocks use the split old layout, and
// for the others the row length follows from the section's size. Later versions load nothing.
void CMorvaneCFCalibration::LoadDiffusion(const sBlock& block)
{
    const uint32_t start = fHeader.DiffusionOffset();
    if (!block.Present(start) || fHeight <= 0)
        return;
    const uint32_t end = block.End(start);
    const uint16_t version = fHeader.Version();
    const size_t height = size_t(fHeight);
    if (version >= 30) {
        if (version > 30)
            return;
        for (int32_t i = 0; i < 26; ++i)
            fDiffusionHead[i] = int32_t(block.Long(start + 4 * uint64_t(i), end));
        const uint64_t perRow = uint32_t(fDiffusionHead[3]);
        // Entry 2 of the head is the table's byte offset from the section's start, entry 3 its
        // values per row. The sum is formed in 64 bits, so a huge stored offset fails the test
        // below instead of wrapping.
        const uint64_t entries = uint64_t(start) + uint32_t(fDiffusionHead[2]);
        // Only kind 1 fills the table; a table the section cannot hold is left out, and the
        // diffusion stage then passes its rows through.
        if (fDiffusionHead[0] != 1 || perRow == 0 || entries + 2 * perRow * height > end) {
            if (fDiffusionHead[0] == 1)
                DebugMessage("Diffusion table of %u entries a row does not fit its section of %u bytes",
                             unsigned(perRow), unsigned(end - start));
            return;
        }
        fDiffusionPerRow = int32_t(perRow);
        fDiffusionTable.resize(perRow * height);
        for (size_t i = 0; i < fDiffusionTable.size(); ++i)
            fDiffusionTable[i] = int16_t(block.Word(entries + 2 * uint64_t(i), end));
        // A row whose first two entries are both 0 takes the row two above when that one has both.
        if (perRow >= 2)
            for (size_t r = 2; r < height; ++r) {
                // Two rows up is the nearest row of the same parity. Working downward lets a
                // filled row serve the next one: if rows 4, 6 and 8 start with zeros, all three
                // end up with row 2's values.
                int16_t* row = &fDiffusionTable[r * perRow];
                const int16_t* above = row - 2 * perRow;
                if (row[0] == 0 && row[1] == 0 && above[0] != 0 && above[1] != 0)
                    std::copy(above, above + perRow, row);
            }
        return;
    }
    const bool oldLayout = version <= 10 && !(fHeader.Month() > 7 || (fHeader.Month() == 7 && fHeader.Day() > 28));
    if (oldLayout) {
        // Rows get ten values from the first part of the section and five from a second part.
        fDiffusionPerRow = 15;
        fDiffusionTable.assign(15 * height, 0);
        for (size_t y = 0; y < height; ++y) {
            for (int32_t w = 0; w < 10; ++w)
                fDiffusionTable[y * 15 + size_t(kOldLayoutEntry[w])] =
                    int16_t(block.Word(start + 2 * (uint64_t(y) * 10 + uint64_t(w)), end));
            // The second part begins after the ten words of every row. With 4000 rows, the five
            // values of row 7 start at word 40000 + 35.
            for (int32_t i = 0; i < 5; ++i)
                fDiffusionTable[y * 15 + 10 + size_t(i)] =
                    int16_t(block.Word(start + 2 * (10 * uint64_t(height) + 5 * uint64_t(y) + uint64_t(i)), end));
        }
    } else {
        // The row length is not stored but taken from the size: 120000 bytes for 4000 rows are 15
        // values a row. A section with less than one value per row is ignored.
        uint64_t stored = (end - start) / 2 / height;
        if (version < 20)
            stored = std::min<uint64_t>(stored, 15);
        if (stored == 0)
            return;
        // From version 20 on, rows of nine values or fewer are widened to ten and keep six at
        // most: 8 stored values give 6 kept and 4 zeros. Reading still steps by the 8 stored ones,
        // so rows do not slide into each other.
        const bool widened = version >= 20 && stored <= 9;
        const uint64_t perRow = widened ? 10 : stored;
        const uint64_t kept = widened ? std::min<uint64_t>(stored, 6) : stored;
        fDiffusionPerRow = int32_t(perRow);
        fDiffusionTable.assign(perRow * height, 0);
        for (size_t y = 0; y < height; ++y)
            for (uint64_t i = 0; i < kept; ++i)
                fDiffusionTable[y * perRow + i] = int16_t(block.Word(start + 2 * (y * stored + i), end));
    }
    if (version >= 20 && version <= 29)
        SetPreviewOffsets();
}

int16_t CMorvaneCFCalibration::DiffusionEntry(int32_t row, int32_t k) const
{
    // A missing table or row reads as 0. An index past the row's length is not refused: it runs on
    // into the following row, which GetRowDiffusionParams uses to reach a neighbour.
    if (row < 0 || k < 0)
        return 0;
    const uint64_t index = uint64_t(row) * uint64_t(fDiffusionPerRow) + uint64_t(k);
    return index < fDiffusionTable.size() ? fDiffusionTable[index] : 0;
}

// The camera preview corrects crosstalk with fixed offsets from the table's middle rows, less
// half the charge-transfer coefficient reached in the middle of a readout.
void CMorvaneCFCalibration::SetPreviewOffsets()
{
    // Rounded down to an even row, so that m has a fixed parity and m - 1 and m + 1 the other: a
    // height of 4006 gives 2002, not 2003.
    const int32_t m = (fHeight / 2) & ~1;
    fPreviewOffsets[0] = int16_t(-DiffusionEntry(m, 7));
    fPreviewOffsets[1] = int16_t(-DiffusionEntry(m, 6));
    fPreviewOffsets[2] = int16_t(-DiffusionEntry(m + 1, 6));
    fPreviewOffsets[3] = int16_t(-DiffusionEntry(m - 1, 1));
    fPreviewOffsets[4] = int16_t(-DiffusionEntry(m, 1));
    fPreviewOffsets[5] = int16_t(-DiffusionEntry(m, 3));
    const bool two = fHeader.Readouts() == 2;
    // With two readouts each covers half the width, so its middle lies a quarter of the width in.
    const int32_t w = two ? fWidth / 4 : fWidth / 2;
    // The slope has 16 fraction bits: start 40, slope 6554 and w = 3000 give 40 + 300 = 340. With
    // two readouts the values of both are averaged below.
    int32_t j = int16_t(fHeader.SmearStart(0)) + ((w * fHeader.SmearSlope(0)) >> 16);
    if (two)
        j = (j + int16_t(fHeader.SmearStart(1)) + ((w * fHeader.SmearSlope(1)) >> 16)) / 2;
    // Half the coefficient comes off the first three offsets alone: 340 lowers them by 170.
    for (int32_t i = 0; i < 3; ++i)
        fPreviewOffsets[i] = int16_t(fPreviewOffsets[i] - j / 2);
}

void CMorvaneCFCalibration::LoadTiles(const sBlock& block)
{
    const uint32_t start = fHeader.TileGainsOffset();
    if (!block.Present(start))
        return;
    const uint32_t end = block.End(start);
    sTileGains tiles;
    tiles.fKind = block.Word(start, end);
    tiles.fTileWidth = block.Word(start + 2, end);
    tiles.fTileHeight = block.Word(start + 4, end);
    tiles.fTilesAcross = block.Word(start + 6, end);
    tiles.fTilesDown = block.Word(start + 8, end);
    // Four channel levels per tile, multiplied in 64 bits so that two large counts cannot wrap
    // past the limit test.
    const uint64_t values = uint64_t(tiles.fTilesAcross) * tiles.fTilesDown * 4;
    if (values >= uint64_t(kMaxTileValues)) {
        std::fprintf(stderr, "Numtiles=%d in CMorvaneCFCalibration()", int32_t(values));
        return;
    }
    tiles.fLevels.resize(values);
    // The levels start 32 bytes into the section, of which the first ten are the five words read
    // above. Levels past the section's end become 0.
    for (uint64_t i = 0; i < values; ++i)
        tiles.fLevels[i] = block.Word(start + 32 + 2 * i, end);
    // The kind and the tile sizes are checked there, so an unusable grid leaves the object without
    // tile gains.
    CreateTileGains(tiles);
}

// Fills the tables that AllocateTables reserved, from one of three layouts: a coded stream,
// eight-bit codes or 16-bit words. A table that was not reserved is passed over while the others
// are read.
void CMorvaneCFCalibration::LoadImages(const sBlock& block, uint64_t requested)
{
    const bool anyTable = fHasDarkPixels || !fGainImage.empty() ||
                          (block.Present(fHeader.ColumnOffsetsOffset()) && !(requested & kCorrectColumnOffsets));
    const bool loadDarkRows = fDarkRowCount > 0 && !(requested & kCorrectDarkRamp);
    if (fHeader.ImageCoding() == 1) {
        if (anyTable || loadDarkRows) {
            // The stream is decoded from its start even if a single part of it is wanted, because
            // its samples are stored as differences from earlier ones.
            DecodeImageStream(block, !(requested & kCorrectColumnOffsets));
            fDarkRowsLoaded = loadDarkRows;
            // The decoder writes the dark rows wherever room was reserved for them; if the dark
            // ramp is left out they are zeroed again.
            if (!loadDarkRows && fDarkRowCount > 0)
                std::fill(fDarkImage.begin(), fDarkImage.begin() + size_t(fDarkRowCount) * size_t(fWidth), 0);
        }
        return;
    }
    const size_t width = size_t(fWidth);
    const uint32_t columns = fHeader.ColumnOffsetsOffset();
    if (block.Present(columns) && !(requested & kCorrectColumnOffsets)) {
        const uint32_t end = block.End(columns);
        // Offsets are stored with 2048 added, so a stored 2050 means +2.
        for (size_t x = 0; x < width; ++x)
            fColumnOffsets[x] = int16_t(block.Word(columns + 2 * uint64_t(x), end) - 2048);
    }
    if (loadDarkRows) {
        // Unlike the per-pixel dark image, these rows are kept as stored, without taking 2048 off.
        const uint32_t rows = fHeader.DarkRowsOffset(), end = block.End(rows);
        for (size_t i = 0; i < size_t(fDarkRowCount) * width; ++i)
            fDarkImage[i] = int16_t(block.Word(rows + 2 * uint64_t(i), end));
        fDarkRowsLoaded = true;
    }
    if (!fHasDarkPixels && fGainImage.empty())
        return;
    const uint32_t images = fHeader.ImagesOffset(), end = block.End(images);
    const size_t pairs = width / 2;
    for (size_t y = 0; y < size_t(fHeight); ++y) {
        if (fEightBitImages) {
            // Codes stay as stored: byte 2k column k, byte 2k+1 column width-1-k.
            const uint64_t row = images + 4 * uint64_t(y) * pairs;
            // The getters hand out const rows, but the storage is this object's own writable
            // vector, so the cast only lifts the getter's restriction.
            int8_t* dark = fHasDarkPixels ? const_cast<int8_t*>(GetDarkCodeRow(int32_t(y))) : nullptr;
            int8_t* gain = fGainImage.empty() ? nullptr : const_cast<int8_t*>(GetGainCodeRow(int32_t(y)));
            for (size_t k = 0; k < pairs; ++k) {
                const uint64_t at = row + 4 * uint64_t(k);
                if (dark) {
                    dark[2 * k] = int8_t(block.Byte(at, end));
                    dark[2 * k + 1] = int8_t(block.Byte(at + 1, end));
                }
                if (gain) {
                    gain[2 * k] = int8_t(block.Byte(at + 2, end));
                    gain[2 * k + 1] = int8_t(block.Byte(at + 3, end));
                }
            }
        } else {
            const uint64_t row = images + 8 * uint64_t(y) * pairs;
            // A row that lies wholly in its section is read without checking every word. A row cut
            // by the section's end goes through the slower loop below, where words outside it read
            // as 0.
            if (row + 8 * uint64_t(pairs) <= end) {
                // A whole row inside its section: dark, dark, gain, gain per column pair.
                int16_t* dark = fHasDarkPixels ? fDarkImage.data() + (size_t(fDarkRowCount) + y) * width : nullptr;
                int16_t* gain = fGainImage.empty() ? nullptr : fGainImage.data() + y * width;
                const uint8_t* at = block.fBytes + row;
                const bool big = block.fBigEndian;
                const auto word = [at, big](size_t i) {
                    return big ? uint16_t(at[2 * i] << 8 | at[2 * i + 1]) : uint16_t(at[2 * i + 1] << 8 | at[2 * i]);
                };
                for (size_t k = 0; k < pairs; ++k) {
                    if (dark) {
                        // Dark samples carry an added 2048, gain samples do not.
                        dark[2 * k] = int16_t(word(4 * k) - 2048);
                        dark[2 * k + 1] = int16_t(word(4 * k + 1) - 2048);
                    }
                    if (gain) {
                        gain[2 * k] = int16_t(word(4 * k + 2));
                        gain[2 * k + 1] = int16_t(word(4 * k + 3));
                    }
                }
                continue;
            }
            for (size_t k = 0; k < pairs; ++k) {
                const uint64_t at = row + 8 * uint64_t(k);
                for (size_t i = 0; i < 4; ++i)
                    PutImageSample(4 * (y * pairs + k) + i, block.Word(at + 2 * i, end));
            }
        }
    }
}

// Sample `index` of the image part of the 16-bit layout (dark, dark, gain, gain per column pair)
// into the tables that exist; samples beyond the tables are dropped.
void CMorvaneCFCalibration::PutImageSample(uint64_t index, uint16_t sample)
{
    const uint64_t pairs = uint64_t(fWidth) / 2;
    if (pairs == 0)
        return;
    // With 3000 pairs a row, index 12006 is sample 2 of pair 3001: row 1, x = 2, and as samples 2
    // and 3 are gains it goes to gain column 2.
    const uint64_t pair = index / 4, y = pair / pairs;
    if (y >= uint64_t(fHeight))
        return;
    const uint64_t x = 2 * (pair % pairs), within = index % 4;
    if (within < 2) {
        if (fHasDarkPixels)
            fDarkImage[(uint64_t(fDarkRowCount) + y) * uint64_t(fWidth) + x + within] = int16_t(sample - 2048);
    } else if (!fGainImage.empty()) {
        fGainImage[y * uint64_t(fWidth) + x + within - 2] = int16_t(sample);
    }
}

// The column offsets, the dark rows and the 16-bit image layout as one stream of codes: each
// sample predicted from the one four places before it, 8-bit codes at positions 0 and 1 of each
// four and 10-bit codes at 2 and 3, an all-ones code escaping to a 16-bit value; sums wrap at
// 2^16. Decoding stops at the end of the stream's section and at the end of the tables.
void CMorvaneCFCalibration::DecodeImageStream(const sBlock& block, bool loadColumns)
{
    const bool withColumns = block.Present(fHeader.ColumnOffsetsOffset());
    // The column offsets open the stream when they have a section, otherwise the dark rows do. The
    // sample counts below follow the same choice, so the position in the stream alone tells which
    // table a sample belongs to.
    const uint32_t start = withColumns ? fHeader.ColumnOffsetsOffset() : fHeader.DarkRowsOffset();
    if (!block.Present(start))
        return;
    const uint64_t end = block.End(start);
    const uint64_t width = uint64_t(fWidth);
    const uint64_t columnSamples = withColumns ? width : 0;
    const uint64_t darkSamples = uint64_t(fHeader.DarkRows()) * width;
    const uint64_t imageSamples = 4 * (width / 2) * uint64_t(fHeight);
    // The claim describes the uncoded layout in bytes, halved to 16-bit samples. For 10 x 4 pixels
    // with 20 bytes of column offsets ahead of the images it is (20 + 160) / 2 = 90. It is then
    // held to what the three parts can take, and a negative claim counts as 0.
    const int64_t claimed =
        (int64_t(fHeader.ImagesOffset()) - int64_t(fHeader.CodedBase()) + 4 * int64_t(width) * fHeight) / 2;
    const uint64_t count = std::min<uint64_t>(uint64_t(std::max<int64_t>(claimed, 0)),
                                              columnSamples + darkSamples + imageSamples);

    uint64_t at = start;
    uint32_t bits = 0;
    int32_t fill = 0;
    bool shortStream = false;
    // Takes the next k bits, highest first, refilling by whole words. With 3 bits left and k = 10,
    // one word makes 19, ten are taken and 9 stay. A refill happens below k, which is 16 at most,
    // so no more than 31 unread bits ever stand in the 32-bit store.
    const auto take = [&](int32_t k, uint32_t& value) {
        while (fill < k) {
            if (at + 2 > end) {
                shortStream = true;
                return false;
            }
            bits = bits << 16 | block.Word(at, end);
            at += 2;
            fill += 16;
        }
        value = (bits >> (fill - k)) & ((1u << k) - 1);
        fill -= k;
        return true;
    };
    uint16_t history[4] = {0, 0, 0, 0};
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t k = (i % 4) < 2 ? 8 : 10;
        const uint32_t half = 1u << (k - 1);
        uint32_t code = 0;
        if (!take(k, code))
            break;
        // An escape replaces the code by the next 16 bits; decoding ends here only if those cannot
        // be read.
        if (code == (1u << k) - 1 && !take(16, code))
            break;
        // Codes are differences with half the code range added: an 8-bit code of 130 means 2 more
        // than the sample four places back. The same half comes off an escaped value, so 1128
        // after an 8-bit escape adds 1000.
        const uint16_t sample = uint16_t(history[i % 4] + code - half);
        history[i % 4] = sample;
        if (i < columnSamples) {
            if (loadColumns)
                fColumnOffsets[i] = int16_t(sample - 2048);
        } else if (i < columnSamples + darkSamples) {
            // Dark samples without reserved rows are decoded all the same, to keep the history
            // right for what follows. A count above 0 equals the header's number of dark rows, so
            // the index stays inside the table.
            if (fDarkRowCount > 0)
                fDarkImage[i - columnSamples] = int16_t(sample);
        } else {
            PutImageSample(i - columnSamples - darkSamples, sample);
        }
    }
    if (shortStream)
        DebugMessage("Calibration code stream ends early at byte %u of its section ending at %u", unsigned(at),
                     unsigned(end));
}

// Clears the bits of the dark ramp, dark image and gain image when their data is not there, so a
// bit that stays set promises the table behind it. Used after loading and whenever the bits are
// chosen anew.
void CMorvaneCFCalibration::DropMissingTableBits(uint64_t& bits) const
{
    if (!fDarkRowsLoaded)
        bits &= ~uint64_t(kCorrectDarkRamp);
    if (!fHasDarkPixels)
        bits &= ~uint64_t(kCorrectDarkImage);
    if (!fGainView.fOrigin)
        bits &= ~uint64_t(kCorrectGainImage);
}

// Points the views at the object's own tables.
void CMorvaneCFCalibration::ViewOwnTables()
{
    // The views hold raw pointers, so a step that gives one of these vectors new storage has to be
    // followed by this call.
    const size_t width = size_t(std::max(fWidth, 0));
    fGainView = {};
    if (!fGainImage.empty())
        fGainView = {fGainImage.data(), width};
    fDarkView = {};
    // The view starts behind the dark reference rows, so its row 0 is image row 0.
    if (fHasDarkPixels)
        fDarkView = {fDarkImage.data() + size_t(fDarkRowCount) * width, width};
    for (int32_t d = 0; d < 2; ++d)
        fLinearisationTable[d] = fLinearisation[d].empty() ? nullptr : fLinearisation[d].data();
    fPointList = fLinearisationPoints.empty() ? nullptr : fLinearisationPoints.data();
    fPointCount = fLinearisationPoints.size() / 2;
    fDefectColumnList = fDefectColumns.empty() ? nullptr : fDefectColumns.data();
}

// The four-output backs get their sensor correction from the same block.
void CMorvaneCFCalibration::BuildFourOutputCorrection(CStream* stream, uint32_t blockStart)
{
    // The block is parsed a second time from its start, now as little endian whatever order
    // ReadBlock used.
    stream->SetPosition(blockStart);
    stream->SetLittleEndian();
    fFpgaCalibration = std::make_unique<CDalsaCorrection>(*stream);
}

void CMorvaneCFCalibration::SetSourceBlackLevel(int32_t level)
{
    fBlackOffset = IsDebugKeySet("IgnoreblackOffset") ? 0 : level;
}

bool CMorvaneCFCalibration::SetCorrectionBits(uint64_t requested)
{
    // As in ReadBlock, bits set in `requested` are the corrections to leave out. On a false answer
    // fCorrectionBits is unchanged, but the black level settings made just below have already
    // taken effect.
    if (!fHeaderValid)
        return false;
    fSignedBlackLevel = 0;
    if (requested & kCorrectSignedSamples) {
        fSignedBlackLevel = 512;
        fBlackOffset = 512;
    }
    if (requested & kCorrectNothing) {
        fCorrectionBits = 0;
        return true;
    }
    uint64_t bits = uint32_t(~requested & kCorrectionBitsOfBlock);
    // True for a correction that is being switched on now. One that was active before is not
    // checked again and cannot make the call fail.
    const auto adds = [&](uint64_t bit) { return (bits & bit) && !(fCorrectionBits & bit); };
    if (adds(kCorrectDefectPixels) && fDefectPixelRows.empty())
        return false;
    if (adds(kCorrectDiffusion) && fDiffusionTable.empty())
        return false;
    if (adds(kCorrectDiagonalColumns) && fDefectColumnCount + fLowerDefectColumnCount == 0)
        return false;
    // Missing tiles, like a missing dark or gain image below, silently drop their correction
    // instead of failing the call.
    if (adds(kCorrectTileGains) && !fTileGains)
        bits &= ~uint64_t(kCorrectTileGains);
    DropMissingTableBits(bits);
    fCorrectionBits = bits;
    return true;
}

uint64_t CMorvaneCFCalibration::GetActiveCorrectionBits() const
{
    // Without preferences the mask is -1, which widens to 64 ones and lets every bit through.
    // Widening by sign means that a mask whose top bit is clear also removes the corrections above
    // bit 31.
    const int32_t mask = gCameraPreferences ? gCameraPreferences->fCalibrationCorrectionMask : -1;
    return fCorrectionBits & uint64_t(int64_t(mask));
}

bool CMorvaneCFCalibration::SupportsEarlyCorrection() const
{
    return (GetActiveCorrectionBits() & (kCorrectRowOutliers | kCorrectLowSignal)) == 0;
}

double CMorvaneCFCalibration::GetGainFactor() const
{
    // The factor is a fixed-point number: 24576 with a shift of 14 is 24576 / 16384 = 1.5. A
    // stored 0 stands for no factor.
    if (!fHeaderValid || fHeader.GainFactor() == 0)
        return 1.0;
    return fHeader.GainFactor() / std::ldexp(1.0, fHeader.FixedPointShift());
}

void CMorvaneCFCalibration::GetChannelGains(double gains[3]) const
{
    // Gains stay 1.0 when the first channel's is 0, and for CCD type 9 without flag 0x10.
    // Otherwise they are divided by the shift's power of two: 6144 at shift 12 gives 1.5.
    gains[0] = gains[1] = gains[2] = 1.0;
    if (!fHeaderValid || fHeader.ChannelGain(0) == 0)
        return;
    if (fHeader.CcdType() == 9 && !(fHeader.Flags() & 0x10))
        return;
    const double scale = std::ldexp(1.0, fHeader.ChannelGainShift() & 31);
    for (int32_t i = 0; i < 3; ++i)
        gains[i] = fHeader.ChannelGain(i) / scale;
}

double CMorvaneCFCalibration::SetDiffusionFromLens(const uint8_t* lensRecord, size_t recordLength,
                                                   int16_t* coefficients)
{
    // These stay 0 without a lens record or when it cannot be parsed. The default values are
    // looked up only for a record that parses but whose lens is not found.
    double d[3] = {0, 0, 0};
    CCameraSettingsBlock lens;
    if (lensRecord && lens.SetFromImprint(lensRecord, recordLength) && !LookupLensDiffusion(d, lens.GetBytes()))
        LookupDefaultLensDiffusion(d);
    const double f = std::ldexp(1.0, fHeaderValid ? fHeader.FixedPointShift() : 0);
    // Nine values are written, to the caller's array or, for null, to the correction's own.
    // Outside CCD types 8 and 13 they are all 0.
    int16_t* out = coefficients ? coefficients : fRawCorrection->fLensDiffusion;
    std::fill(out, out + 9, int16_t(0));
    const uint16_t ccd = fHeaderValid ? fHeader.CcdType() : 0;
    if (ccd == 8 || ccd == 13)
        for (int32_t i = 0; i < 3; ++i) {
            // The first three entries are the scaled coefficients, the next three their halves and
            // the last three stay 0: with f = 16384, a value of 0.01 gives 163 and 81.
            out[i] = TruncateToInt16(f * d[i]);
            out[3 + i] = TruncateToInt16(0.5 * d[i] * f);
        }
    return f;
}

void CMorvaneCFCalibration::GetRowDiffusionParams(int32_t row, sDiffusionParams& params) const
{
    // The array mirrors sDiffusionParams value by value for the copy at the end, so the order of
    // the fields there must match these indices and the struct must not exceed 16 values.
    int16_t p[16] = {};
    const auto e = [&](int32_t k) { return DiffusionEntry(row, k); };
    const bool odd = (row & 1) != 0;
    if (fHeader.Version() < 20) {
        // Rows before version 20 hold their values in another order; this picks the entry for each
        // of the first eight parameters.
        constexpr int32_t kEntryOfParam[8] = {0, 4, 5, 9, 10, 11, 3, 8};
        for (int32_t i = 0; i < 8; ++i)
            p[i] = e(kEntryOfParam[i]);
        // With 15 values a row, entry 22 is entry 7 of the next row and entry 17 its entry 2. An
        // odd row thus averages its entry 2 with the next row's entry 7, an even row its entry 7
        // with the next row's entry 2. Below the last row these read as 0.
        p[10] = odd ? int16_t((e(2) + e(22)) / 2) : e(2);
        p[11] = odd ? e(7) : int16_t((e(7) + e(17)) / 2);
    } else {
        for (int32_t i = 0; i < 10; ++i)
            p[i] = e(i);
        const uint8_t shift = fHeader.FixedPointShift();
        // Fixed-point one, 16384 at a shift of 14; a shift of 31 or more would overflow the 32-bit
        // one and gives 0.
        p[10] = p[11] = int16_t(shift < 31 ? int32_t(1) << shift : 0);
        // For a table of kind 1, values from 1 to 9 in parameters 2 and 3 count as 0; negative
        // values and those from 10 up are kept.
        if (fDiffusionHead[0] == 1)
            for (int32_t i = 2; i <= 3; ++i)
                if (p[i] >= 1 && p[i] <= 9)
                    p[i] = 0;
    }
    // Odd rows use the first displacement pair, even rows the second.
    p[12] = odd ? fDisplacement[0] : fDisplacement[2];
    p[13] = odd ? fDisplacement[1] : fDisplacement[3];
    std::memcpy(&params, p, sizeof(params));
}

void CMorvaneCFCalibration::SetDisplacement(const int16_t displacement[4])
{
    std::copy(displacement, displacement + 4, fDisplacement);
}

const int16_t* CMorvaneCFCalibration::GetDarkImageRow(int32_t y) const
{
    // Null for eight-bit images as well, so that codes are never taken for 16-bit samples;
    // GetDarkCodeRow is the way to those.
    if (!fHasDarkPixels || !fDarkView.fOrigin || fEightBitImages || y < 0 || y >= fHeight)
        return nullptr;
    return fDarkView.fOrigin + size_t(y) * fDarkView.fStride;
}

const int16_t* CMorvaneCFCalibration::GetGainImageRow(int32_t y) const
{
    if (!fGainView.fOrigin || fEightBitImages || y < 0 || y >= fHeight)
        return nullptr;
    return fGainView.fOrigin + size_t(y) * fGainView.fStride;
}

const int8_t* CMorvaneCFCalibration::GetDarkCodeRow(int32_t y) const
{
    if (!fHasDarkPixels || !fDarkView.fOrigin || !fEightBitImages || y < 0 || y >= fHeight)
        return nullptr;
    // The pointer is cast before the row is added, so the stride counts bytes here: code rows lie
    // width bytes apart and take up half of the room reserved for 16-bit samples.
    return reinterpret_cast<const int8_t*>(fDarkView.fOrigin) + size_t(y) * fDarkView.fStride;
}

const int8_t* CMorvaneCFCalibration::GetGainCodeRow(int32_t y) const
{
    if (!fGainView.fOrigin || !fEightBitImages || y < 0 || y >= fHeight)
        return nullptr;
    return reinterpret_cast<const int8_t*>(fGainView.fOrigin) + size_t(y) * fGainView.fStride;
}

const uint16_t* CMorvaneCFCalibration::GetLinearisation(int32_t direction) const
{
    if (direction < 0 || direction > 1)
        return nullptr;
    return fLinearisationTable[direction];
}

// ---- Colour-shading tiles and row gain arrays ----

bool CMorvaneCFCalibration::CreateTileGains(const sTileGains& tiles)
{
    // The old tiles and the shading made from them go before the new ones are checked, so a
    // rejected grid leaves none. The row gain arrays are not touched here; the caller has to
    // rebuild them.
    fTileGains.reset();
    fPreviewShading.clear();
    const uint64_t values = uint64_t(tiles.fTilesAcross) * tiles.fTilesDown * 4;
    if (tiles.fKind != 1 || tiles.fTileWidth == 0 || tiles.fTileHeight == 0 || values == 0 ||
        values >= uint64_t(kMaxTileValues))
        return false;
    fTileGains = std::make_unique<sTileGains>(tiles);
    // Missing levels are filled up with 0, which BuildRowGains treats as a channel without level
    // and gives gain 1.0.
    fTileGains->fLevels.resize(values, 0);
    ComputeTileReferences();
    return true;
}

// The references are the channel means of the 3 x 3 tiles around the grid centre; tiles of a
// smaller grid that would lie outside it are left out.
void CMorvaneCFCalibration::ComputeTileReferences()
{
    if (!fTileGains)
        return;
    sTileGains& t = *fTileGains;
    const int32_t across = t.fTilesAcross, down = t.fTilesDown;
    for (int32_t c = 0; c < 4; ++c) {
        uint64_t sum = 0, count = 0;
        // With 9 tiles down the rows are 3, 4 and 5. A grid of one tile asks for rows -1 to 1, and
        // the test below keeps row 0 alone.
        for (int32_t y = down / 2 - 1; y <= down / 2 + 1; ++y)
            for (int32_t x = across / 2 - 1; x <= across / 2 + 1; ++x)
                if (y >= 0 && y < down && x >= 0 && x < across) {
                    sum += t.Level(x, y, c);
                    ++count;
                }
        t.fRef[c] = uint16_t(count ? sum / count : 0);
    }
}

bool CMorvaneCFCalibration::ReadTileGainStream(CStream& stream)
{
    char magic[8];
    stream.ReadBytes(magic, 8);
    if (std::memcmp(magic, "CASTGAIN", 8) != 0)
        return false;
    const bool order = stream.GetByteOrder();
    const uint16_t mark = uint16_t(stream.ReadInt16());
    // The mark gives the byte order by which of its halves is larger: one that reads 0x1234 has
    // the smaller half on top and switches the order, one that reads 0x3412 keeps it.
    if (int8_t(mark >> 8) < int8_t(mark & 0xFF))
        stream.SetByteOrder(!order);
    sTileGains tiles;
    int16_t head[5];
    for (int16_t& value : head)
        value = stream.ReadInt16();
    tiles.fKind = uint16_t(head[0]);
    // Negative sizes become 0 instead of large unsigned numbers, and CreateTileGains turns such a
    // grid down.
    tiles.fTileWidth = uint16_t(std::max<int16_t>(head[1], 0));
    tiles.fTileHeight = uint16_t(std::max<int16_t>(head[2], 0));
    tiles.fTilesAcross = uint16_t(std::max<int16_t>(head[3], 0));
    tiles.fTilesDown = uint16_t(std::max<int16_t>(head[4], 0));
    const uint64_t values = uint64_t(tiles.fTilesAcross) * tiles.fTilesDown * 4;
    if (values < uint64_t(kMaxTileValues)) {
        // Reads no more levels than the stream still has; the rest stay 0. A grid over the limit
        // gets no levels at all and is rejected below.
        const uint64_t present = std::min<uint64_t>(values, BytesLeft(stream, stream.GetPosition()) / 2);
        tiles.fLevels.assign(values, 0);
        stream.ReadUInt16Array(tiles.fLevels.data(), uint32_t(present));
    }
    stream.SetByteOrder(order);
    CreateTileGains(tiles);
    // The gain arrays follow the tiles they were built from.
    FreePreComputedGA();
    fGainArray = PreComputeGainArray(1.0);
    // Says that the magic was found. A grid that was rejected also ends here, with neither tiles
    // nor gain arrays.
    return true;
}

bool CMorvaneCFCalibration::HasTileGains() const
{
    return fTileGains && fTileGains->fTilesAcross > 1 && fTileGains->fTilesDown > 1;
}

bool CMorvaneCFCalibration::BuildRowGains(int32_t* entries, int32_t row, double strength) const
{
    if (!fTileGains || fTileGains->fTilesAcross == 0 || fTileGains->fTilesDown == 0)
        return false;
    const sTileGains& t = *fTileGains;
    // The result is a list of nodes along the row, two entries per node for even and odd columns,
    // with the column in the low 16 bits and the fixed-point gain in the high 16. A border node
    // stands before the first tile and another after the last.
    std::fill(entries, entries + kRowGainEntries, 0);
    const int32_t f = t.fTileHeight, m = t.fTileWidth, down = t.fTilesDown;
    const int32_t n = std::min<int32_t>(t.fTilesAcross, kMaxTileColumns);
    // The row's place in the grid: a tile row and how far it is on the way to the next.
    const int64_t g = int64_t(row) + (int64_t(down) * f) / 2 - fHeight / 2 - f / 2;
    // The grid is centred on the image, and g counts from the centre of its first tile row. For a
    // height of 4000 and 10 tiles of 400, row 300 has g = 300 + 2000 - 2000 - 200 = 100: tile row
    // 0, a quarter of the way to the next. Rows above the first centre or below the last use that
    // tile row alone.
    int32_t h = 0, fraction = 0;
    if (g > 0) {
        h = down - 1;
        if (g < int64_t(f) * h) {
            h = int32_t(g / f);
            fraction = int32_t(g % f);
        }
    }
    const double rs = double(t.fRef[0]) + t.fRef[1] + t.fRef[2] + t.fRef[3];
    const double one = std::ldexp(1.0, fHeader.FixedPointShift());
    // Even rows carry channels 0 and 1, odd rows channels 2 and 3.
    const int32_t firstChannel = 2 * (row & 1);
    for (int32_t i = 0; i < n; ++i) {
        int32_t level[4];
        for (int32_t c = 0; c < 4; ++c) {
            level[c] = t.Level(i, h, c);
            // The fraction is above 0 only when h lies before the last tile row, so h + 1 exists.
            if (fraction > 0)
                level[c] += int32_t((int64_t(t.Level(i, h + 1, c)) - level[c]) * fraction / f);
        }
        const double total = double(level[0]) + level[1] + level[2] + level[3];
        // The centre of tile column i, with the grid centred on the width: 10 tiles of 600 over
        // 6000 columns put column 0 at 300.
        const int32_t x = m / 2 + fWidth / 2 + m * i - n * m / 2;
        for (int32_t parity = 0; parity < 2; ++parity) {
            const int32_t c = firstChannel + parity;
            // A channel without level, or tiles without references, keep gain 1.0.
            double gain = 1.0;
            // Compares the channel's share of the total in the grid centre with its share here.
            // With references of 1000 and levels of 1000, 1000, 1000 and 800, the last channel
            // gets 1000 x 3800 / (800 x 4000) = 1.1875; a strength of 0.5 halves the excess to
            // 1.09375.
            if (level[c] != 0 && rs != 0)
                gain = ((t.fRef[c] * total) / (level[c] * rs) - 1) * strength + 1;
            const double scaled = std::clamp(std::trunc(gain * one), 0.0, 65535.0);
            entries[2 * (i + 1) + parity] = int32_t(uint32_t(uint16_t(x)) | uint32_t(scaled) << 16);
        }
    }
    for (int32_t parity = 0; parity < 2; ++parity) {
        // The border nodes repeat the gain of the first and last tile at columns 0 and 32767, so
        // the gain stays flat outside the outer tile centres.
        entries[parity] = int32_t(uint32_t(entries[2 + parity]) & 0xFFFF0000u);
        entries[2 * (n + 1) + parity] = int32_t((uint32_t(entries[2 * n + parity]) & 0xFFFF0000u) | 0x7FFF);
    }
    return true;
}

int32_t** CMorvaneCFCalibration::PreComputeGainArray(double strength) const
{
    if (!fTileGains || fTileGains->fTilesAcross == 0 || fTileGains->fTilesDown == 0 || fHeight <= 0)
        return nullptr;
    const size_t height = size_t(fHeight);
    auto** arrays = new int32_t*[height]();
    for (size_t y = 0; y < std::min<size_t>(height, 2); ++y) {
        arrays[y] = new int32_t[kRowGainEntries];
        BuildRowGains(arrays[y], int32_t(y), strength);
    }
    std::vector<int32_t> candidate(kRowGainEntries);
    for (size_t y = 2; y < height; ++y) {
        // Rows of one parity that come out equal share the array of the row two above.
        BuildRowGains(candidate.data(), int32_t(y), strength);
        // Row y - 2 is the nearest row with the same channels. Rows beyond the outer tile centres
        // come out equal and share one array, so writing through one row's pointer would change
        // the others.
        int32_t* previous = arrays[y - 2];
        if (std::equal(candidate.begin(), candidate.end(), previous)) {
            arrays[y] = previous;
        } else {
            arrays[y] = new int32_t[kRowGainEntries];
            std::copy(candidate.begin(), candidate.end(), arrays[y]);
        }
    }
    return arrays;
}

// Each array is freed once: where the next row of its parity moves to another array, and at
// the last row of each parity.
void CMorvaneCFCalibration::FreeGainArrays(int32_t** arrays) const
{
    if (!arrays)
        return;
    const size_t height = size_t(std::max(fHeight, 0));
    // Sharing runs through consecutive rows of one parity, so looking two rows ahead is enough: if
    // rows 0, 2 and 4 share an array and row 6 has another, the first is freed at row 4. The
    // height must still be the one the arrays were built with.
    for (size_t y = 0; y < height; ++y)
        if (y + 2 >= height || arrays[y + 2] != arrays[y])
            delete[] arrays[y];
    delete[] arrays;
}

bool CMorvaneCFCalibration::FreePreComputedGA()
{
    if (!fGainArray)
        return false;
    if (fOwnsGainArray)
        FreeGainArrays(fGainArray);
    fGainArray = nullptr;
    // Whatever is stored next was built by this object, even in a run copy that had only borrowed
    // its source's arrays.
    fOwnsGainArray = true;
    return true;
}

const int16_t* CMorvaneCFCalibration::GetPreviewShading(int32_t columns, int32_t rows)
{
    // The size limit comes from the result itself, which stores columns and rows as 16-bit values
    // in its first two entries.
    if (!fTileGains || fTileGains->fTilesAcross < 2 || fTileGains->fTilesDown < 2 || fHeader.Readouts() < 2 ||
        columns <= 0 || rows <= 0 || columns > INT16_MAX || rows > INT16_MAX)
        return nullptr;
    // The stored size serves as the key of the cache, and new tiles clear it. The pointer handed
    // out stays good until the tiles change or another size is asked for.
    if (fPreviewShading.size() >= 2 && fPreviewShading[0] == columns && fPreviewShading[1] == rows)
        return fPreviewShading.data();
    const sTileGains& t = *fTileGains;
    const int32_t across = t.fTilesAcross, down = t.fTilesDown;
    const double rs = double(t.fRef[0]) + t.fRef[1] + t.fRef[2] + t.fRef[3];
    std::vector<int16_t> grid(2 + 3 * size_t(columns) * size_t(rows));
    grid[0] = int16_t(columns);
    grid[1] = int16_t(rows);
    for (int32_t i = 0; i < rows; ++i) {
        // The place in tile units: of 16 rows over 8 tiles, row 3 lies at 1.5, halfway between
        // tile rows 1 and 2. Past the last tile both neighbours are that tile.
        const double yy = double(i) * down / rows;
        const int32_t y0 = std::min(int32_t(yy), down - 1), y1 = std::min(y0 + 1, down - 1);
        const double fy = yy - y0;
        for (int32_t j = 0; j < columns; ++j) {
            const double xx = double(j) * across / columns;
            const int32_t x0 = std::min(int32_t(xx), across - 1), x1 = std::min(x0 + 1, across - 1);
            const double fx = xx - x0;
            double level[4], sum = 0;
            for (int32_t c = 0; c < 4; ++c) {
                const double top = t.Level(x0, y0, c) + (t.Level(x1, y0, c) - double(t.Level(x0, y0, c))) * fx;
                const double bottom = t.Level(x0, y1, c) + (t.Level(x1, y1, c) - double(t.Level(x0, y1, c))) * fx;
                level[c] = top + (bottom - top) * fy;
                sum += level[c];
            }
            // The same ratio as in BuildRowGains at full strength, in units of 1/16384, so 16384
            // is gain 1.0 and 1.1875 becomes 19456.
            double gain[4];
            for (int32_t c = 0; c < 4; ++c)
                gain[c] = level[c] != 0 && rs != 0 ? t.fRef[c] * (sum * 16384 / rs) / level[c] : 16384.0;
            int16_t* cell = &grid[2 + 3 * (size_t(i) * size_t(columns) + size_t(j))];
            cell[0] = TruncateToInt16(gain[0]);
            // Channels 1 and 2 are merged into one value, leaving three per cell. Gains are capped
            // at 32767, just below 2.0.
            cell[1] = TruncateToInt16((gain[1] + gain[2]) / 2);
            cell[2] = TruncateToInt16(gain[3]);
        }
    }
    fPreviewShading = std::move(grid);
    return fPreviewShading.data();
}

// ---- The header alone ----

bool ReadCalibrationHeader(CStream& stream, sCalibrationHeader& header, std::vector<sDefectColumnRecord>* columns)
{
    // The stream is put back here on success and after an invalid header, so the caller can read
    // the block itself next. Too short a stream is refused before anything is read.
    const uint32_t start = stream.GetPosition();
    const uint32_t left = BytesLeft(stream, start);
    if (columns)
        columns->clear();
    if (left < kHeaderBytes)
        return false;
    uint8_t raw[kHeaderBytes];
    stream.ReadBytes(raw, int32_t(kHeaderBytes));
    ParseHeader(raw, stream.GetByteOrder(), header);
    if (!header.IsValid() || header.Length() < kHeaderBytes) {
        stream.SetPosition(start);
        return false;
    }
    // Cut before the gates and the list are handled, in the same order as ReadBlock, so the count
    // below is measured against bytes that exist.
    if (header.Length() > left)
        header.SetU32(4, left);
    ApplyVersionGates(header);
    const uint32_t list = header.DefectColumnsOffset();
    if (columns && list != 0 && uint64_t(list) + 2 <= header.Length()) {
        stream.SetPosition(start + list);
        // The list is limited by the block's end, not by the next section: a length of 1000 with
        // the list at 900 allows (1000 - 900 - 2) / 8 = 12 columns. The test above ensures that
        // the subtraction cannot wrap. Records keep their stored order and kinds, without the
        // split of LoadDefectColumns.
        const uint32_t count = std::min<uint32_t>(stream.ReadUInt16(), (header.Length() - list - 2) / 8);
        columns->resize(count);
        for (sDefectColumnRecord& record : *columns) {
            record.fColumn = stream.ReadUInt16();
            record.fKind = stream.ReadUInt16();
            record.fRow = stream.ReadUInt16();
            record.fValue = stream.ReadUInt16();
        }
    }
    stream.SetPosition(start);
    return true;
}
