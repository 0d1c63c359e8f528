/*
 * Turns a sensor calibration block into lookup tables and applies them to signed 16-bit raw
 * frames, which leave as unsigned samples on a fixed black level. The constructor reads the header
 * first, because the later table reads take their offsets and sizes from it; the row corrections
 * and the dark frame are loaded by separate calls. RunFpgaCorrection drives a frame: it sets the
 * frame size, repairs listed pixels, then saves the frame (mode 0), subtracts a black frame from
 * the saved one (mode 1) or converts at once. The saved frame and its flags carry over from mode 0
 * to mode 1, so those calls must come in that order on the same object.
 */
#include "UDalsaCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTiffTags.h"

using namespace FourOutputForm;

namespace {

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
int16_t S16(const uint8_t* p) { return int16_t(U16(p)); }
// The bytes are widened to unsigned before shifting, so a top byte of 0x80 or more does not shift
// into the sign bit of an int.
int32_t S32(const uint8_t* p) { return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24); }

int16_t LimitValue(double value)
{
    // NaN is the one value unequal to itself; it has to be caught here because both range tests
    // below are false for it and converting it to an integer is undefined.
    if (!(value == value))
        return int16_t(kMinValue);
    if (value <= kMinValue)
        return int16_t(kMinValue);
    if (value > kMaxValue)
        return int16_t(kMaxValue);
    return int16_t(std::trunc(value));
}

// The order of the tests is the precedence: a sample carrying both the no-signal and the defect
// bit comes out as 0, and one with defect and clipped bits as the defect value. Without any of
// these bits the pattern passes unchanged.
uint16_t OutputOf(int16_t sample)
{
    const uint16_t bits = uint16_t(sample);
    if (bits & kNoSignalBit)
        return 0;
    if (bits & kDefectBit)
        return kDefectOutput;
    if (bits & kClippedBits)
        return kClippedOutput;
    return bits;
}

void WriteWords(std::FILE* file, const std::vector<uint16_t>& words)
{
    if (file && !words.empty())
        std::fwrite(words.data(), sizeof(uint16_t), words.size(), file);
}

} // namespace

CDalsaCorrection::CDalsaCorrection() = default;

CDalsaCorrection::CDalsaCorrection(CStream& stream)
{
    // Table offsets in the header count from here, not from the start of the stream, and
    // ReadBlockBytes adds this position to each of them.
    fBlockStart = stream.GetPosition();
    stream.SetLittleEndian();
    // The default includes bit 0x400, which ApplyDefectLists tests before it repairs listed
    // pixels.
    fCorrectionFlags = 0x5FE;
    fUnsignedBlackOffset = 200;
    fPixelTableKind = 0;
    ReadHeader(stream);

    std::vector<uint8_t> bytes;
    // The defect list carries no size of its own, so it is taken to run up to the linearisation
    // table. A row's entry needs at least two words, hence the demand for more than 4 bytes per
    // row; the mask rounds the length down to whole words.
    if (fDefectListOffset != 0 && int64_t(fLinearisationOffset) > int64_t(fDefectListOffset) + 4 * int64_t(fHeight)
        && ReadBlockBytes(stream, fDefectListOffset,
                          uint32_t((int64_t(fLinearisationOffset) - fDefectListOffset) & ~int64_t(1)), bytes)) {
        // The entries are stored one after the other; every row's entry must fit the room up to
        // the linearisation table.
        std::vector<int16_t> lists(bytes.size() / 2);
        for (size_t i = 0; i < lists.size(); ++i)
            lists[i] = S16(&bytes[2 * i]);
        size_t at = 0;
        bool fits = true;
        for (int32_t row = 0; row < fHeight && fits; ++row) {
            // An entry is one word, a pair count and then two words per pair, so a count of 3
            // takes 8 words. The count is read as unsigned, as in the later walk.
            fits = at + 2 <= lists.size() && at + 2 + 2 * size_t(uint16_t(lists[at + 1])) <= lists.size();
            if (fits)
                at += 2 + 2 * size_t(uint16_t(lists[at + 1]));
        }
        // One entry that does not fit discards the whole list. ApplyDefectLists and
        // RepairListedPixels rely on this and do not check the pair counts again.
        if (fits)
            fDefectLists = std::move(lists);
    }

    // Two words are stored per column, which makes 4 bytes times the width; each is shifted up, so
    // a stored 0 becomes 32758.
    if (fColumnPairOffset != 0 && ReadBlockBytes(stream, fColumnPairOffset, 4u * fWidth, bytes)) {
        fColumnPairs.resize(2 * size_t(fWidth));
        for (size_t i = 0; i < fColumnPairs.size(); ++i)
            fColumnPairs[i] = S16(&bytes[2 * i]) + 32758;
    }

    // A breakpoint count of zero selects this fixed table. With a nonzero count the same offset
    // holds breakpoint records, which BuildChannelLuts reads instead.
    if (fLinearisationOffset != 0 && fBreakpointCount == 0 && ReadBlockBytes(stream, fLinearisationOffset, 6, bytes)) {
        const int16_t kind = S16(&bytes[0]), shift = S16(&bytes[2]), count = S16(&bytes[4]);
        const uint32_t values = uint32_t(count > 0 ? count : 0) * fChannelCount;
        // The lookup reads all 512 values: a table that stores fewer is dropped.
        if (kind == 1 && shift >= 1 && shift <= 15 && count == 64 && values == kLinearisationValues
            && ReadBlockBytes(stream, int64_t(fLinearisationOffset) + 6, 2 * values, bytes)) {
            fLinearisation.assign(kLinearisationValues, 0);
            for (uint32_t i = 0; i < values; ++i)
                fLinearisation[i] = S16(&bytes[2 * i]);
            fLinearisationShift = shift;
        }
    }

    ReadExtraTable(stream);
    ReadPixelTables(stream);
    // A negative time means that nothing is loaded: IsDarkFrameStale then reports true and
    // LoadDarkFrame accepts a frame.
    fDarkFrameTime = fLongExposureTime = -1.0;
}

CDalsaCorrection::~CDalsaCorrection()
{
    if (fDebugText)
        std::fclose(fDebugText);
}

// Reads `count` bytes at an offset relative to the block, false if they do not all lie inside the
// stream. The end is computed in 64 bits, so a damaged offset cannot wrap back into range. `bytes`
// may be left unchanged or partly filled on failure, so use it after true alone; a count of 0
// succeeds with an empty vector.
bool CDalsaCorrection::ReadBlockBytes(CStream& stream, int64_t offset, uint32_t count, std::vector<uint8_t>& bytes) const
{
    const int64_t start = int64_t(fBlockStart) + offset;
    if (offset < 0 || start + count > int64_t(stream.GetSize()) || count > uint32_t(INT32_MAX))
        return false;
    bytes.assign(count, 0);
    return count == 0 || stream.ReadAt(bytes.data(), int32_t(count), uint32_t(start)) == int32_t(count);
}

void CDalsaCorrection::ReadHeader(CStream& stream)
{
    // A block shorter than the header reads as zeros past its end.
    const int64_t left = int64_t(stream.GetSize()) - fBlockStart;
    const int32_t count = int32_t(std::clamp<int64_t>(left, 0, kHeaderBytes));
    // A failed read zeroes the header, and with it every table offset. Offset 0 means "not
    // present" to the table readers, so they skip their work.
    if (count > 0 && stream.ReadAt(fHeaderCopy, count, fBlockStart) != count)
        std::memset(fHeaderCopy, 0, sizeof fHeaderCopy);
    const uint8_t* h = fHeaderCopy;
    std::memcpy(fMagic, h, 4);
    fVersion = U16(h + 32);
    fYear = U16(h + 34);
    fCrosstalkShift = h[41];
    fWidth = U16(h + 44);
    fHeight = U16(h + 46);
    fCropLeft = U16(h + 48);
    fCropTop = U16(h + 50);
    fCropRight = U16(h + 52);
    fCropBottom = U16(h + 54);
    fSensorLeft = U16(h + 58);
    fSensorTop = U16(h + 60);
    fCCDType = S16(h + 66);
    fPixelTableOffset = S32(h + 92);
    fExtraTableOffset = S32(h + 96);
    fDefectListOffset = S32(h + 100);
    fColumnPairOffset = S32(h + 104);
    fLinearisationOffset = S32(h + 136);
    fBreakpointCount = S32(h + 140);
    fChannelCount = U16(h + 160);
    fGainOffset = U16(h + 162);
    fGainScale = U16(h + 164);
    for (int i = 0; i < 8; ++i)
        fRampCoef[i] = S16(h + 166 + 2 * i);
    fChannelShift = S16(h + 182);
    fRowListOffset = S32(h + 228);
    std::memcpy(fChannelOrder, h + 240, 8);
    // The array order is the storage order of twelve consecutive 16-bit words from byte 248, so
    // moving an entry assigns the wrong words to the fields.
    uint16_t* geometry[] = {&fReadoutWidth, &fReadoutHeight, &fSplitColumn,   &fSplitRow,
                            &fRefLeft,      &fRefTop,        &fRefRight,      &fRefBottom,
                            &fRefLeftEnd,   &fRefBottomStart, &fRefRightStart, &fRefTopEnd};
    for (int i = 0; i < 12; ++i)
        *geometry[i] = U16(h + 248 + 2 * i);
    for (int i = 0; i < 16; ++i)
        fChannelCoef[i] = S16(h + 296 + 2 * i);
}

// The table is read twice: first its six-word head, then head and body together once the length is
// known. Head word 4 is the number of words per channel, so 4 channels with 10 words each make 46
// words, or 184 bytes. The table stays empty when anything fails.
void CDalsaCorrection::ReadExtraTable(CStream& stream)
{
    fExtraTable.clear();
    std::vector<uint8_t> bytes;
    if (fExtraTableOffset == 0 || fVersion < 30 || !ReadBlockBytes(stream, fExtraTableOffset, 24, bytes))
        return;
    int32_t head[6];
    for (int i = 0; i < 6; ++i)
        head[i] = S32(&bytes[4 * i]);
    // Computed in 64 bits, so a damaged head cannot overflow; a negative or oversized length is
    // rejected before any memory is sized by it.
    const int64_t more = int64_t(fChannelCount) * head[4];
    if (more < 0 || 6 + more > kMaxExtraWords || !ReadBlockBytes(stream, fExtraTableOffset, uint32_t(4 * (6 + more)), bytes))
        return;
    fExtraTable.resize(size_t(6 + more));
    for (size_t i = 0; i < fExtraTable.size(); ++i)
        fExtraTable[i] = S32(&bytes[4 * i]);
}

// Uses the block position and offset found at construction, so the stream must hold the same block
// at the same place.
void CDalsaCorrection::ReloadExtraTable(CStream& stream)
{
    ReadExtraTable(stream);
}

// Unpacks the per-pixel gain and coefficient tables, for a block at the very start of its stream
// and with room behind the table offset. The kind and the directory are kept even when the kind is
// not 2 and nothing is unpacked.
void CDalsaCorrection::ReadPixelTables(CStream& stream)
{
    if (fBlockStart != 0 || int64_t(fPixelTableOffset) + 131072 >= int64_t(stream.GetSize()))
        return;
    fPixelTableKind = 0;
    std::vector<uint8_t> bytes;
    if (fPixelTableOffset == 0 || fVersion < 30 || !ReadBlockBytes(stream, fPixelTableOffset, 28, bytes))
        return;
    fPixelTableKind = S32(&bytes[0]);
    for (int i = 0; i < 6; ++i)
        fPixelDirectory[i] = S32(&bytes[4 + 4 * i]);
    if (fPixelTableKind != 2)
        return;
    const size_t width = fWidth, height = fHeight, groups = width / 2;
    // Each three bytes hold two signed values packed from the top bit down, and rows start
    // `stride` bytes apart. For an odd width the last column has no group and keeps the 0 it was
    // assigned.
    auto readTable = [&](int32_t bits, int32_t stride, int32_t offset, auto store) {
        if (bits < 1 || bits > 16 || stride < 0 || offset < 0)
            return false;
        std::vector<uint8_t> row;
        for (size_t r = 0; r < height; ++r) {
            if (!ReadBlockBytes(stream, int64_t(offset) + int64_t(r) * stride, uint32_t(3 * groups), row))
                return false;
            for (size_t k = 0; k < groups; ++k) {
                // The 24 bits sit at the top of the word so that the right shift extends the sign.
                // With 12 bits, the bytes FF F0 01 give 0xFFF00100: the first value is -1, and
                // after shifting left by 12 the second is 1.
                const uint32_t word = uint32_t(row[3 * k]) << 24 | uint32_t(row[3 * k + 1]) << 16 | uint32_t(row[3 * k + 2]) << 8;
                store(r * width + 2 * k, int32_t(word) >> (32 - bits));
                store(r * width + 2 * k + 1, int32_t(word << bits) >> (32 - bits));
            }
        }
        return true;
    };
    fGainTable.assign(width * height, 0);
    // Directory entries 0, 2 and 4 are the bit width, stride and offset of the gains; 1, 3 and 5
    // are those of the coefficients. A row that cannot be read clears its whole table, so empty
    // means absent and a partial table is not kept.
    if (!readTable(fPixelDirectory[0], fPixelDirectory[2], fPixelDirectory[4], [this](size_t i, int32_t v) {
            fGainTable[i] = uint16_t(v * int32_t(fGainScale) + fGainOffset);
        }))
        fGainTable.clear();
    fCoefficientTable.assign(width * height, 0);
    if (!readTable(fPixelDirectory[1], fPixelDirectory[3], fPixelDirectory[5],
                   [this](size_t i, int32_t v) { fCoefficientTable[i] = int16_t(v); }))
        fCoefficientTable.clear();
}

// Must run before ApplyDefectLists for the row corrections to take effect, as the constructor does
// not call it. An unreadable list header leaves an earlier list in place, while a wrong kind or
// unreadable data leaves none. The entries are not checked here; the code that walks them does
// that.
void CDalsaCorrection::LoadRowCorrections(CStream& stream)
{
    std::vector<uint8_t> bytes;
    if (fRowListOffset == 0 || !ReadBlockBytes(stream, fRowListOffset, 48, bytes))
        return;
    const uint16_t kind = U16(&bytes[0]);
    const int32_t dataOffset = S32(&bytes[4]), size = S32(&bytes[8]);
    fRowList.clear();
    if (kind != 2 || size < 0 || !ReadBlockBytes(stream, dataOffset, uint32_t(size / 2) * 2, bytes))
        return;
    fRowList.resize(bytes.size() / 2);
    for (size_t i = 0; i < fRowList.size(); ++i)
        fRowList[i] = S16(&bytes[2 * i]);
}

// Builds one table of 65536 entries per channel, laid end to end, by interpolating linearly
// between stored breakpoints. Returns an empty vector when the breakpoints are absent, unreadable
// or do not cover each channel.
std::vector<int16_t> CDalsaCorrection::BuildChannelLuts(CStream& stream) const
{
    const int32_t channels = fChannelCount;
    if (fLinearisationOffset == 0 || channels == 0 || channels > 8)
        return {};
    int32_t position[8];
    for (int32_t k = 0; k < channels; ++k) {
        position[k] = -1;
        // Inverts the channel order: position[k] is the storage slot of channel k. Searching
        // downward lets the lowest slot win if a channel is listed twice.
        for (int32_t j = channels - 1; j >= 0; --j)
            if (fChannelOrder[j] == k)
                position[k] = j;
        if (position[k] < 0)
            return {};   // a channel that is not stored has no table
    }
    const int32_t groups = fBreakpointCount / channels;
    const int64_t byteCount = int64_t(4) * groups * channels;   // a damaged count must not wrap
    std::vector<uint8_t> bytes;
    if (groups <= 0 || byteCount > INT32_MAX ||
        !ReadBlockBytes(stream, fLinearisationOffset, uint32_t(byteCount), bytes))
        return {};
    // A record is 4 bytes, the input word followed by the output word, with the channels of one
    // group stored side by side.
    auto at = [&](int32_t g, int32_t k) { return 4 * (size_t(g) * size_t(channels) + size_t(position[k])); };
    auto input = [&](int32_t g, int32_t k) { return int64_t(U16(&bytes[at(g, k)])); };
    auto output = [&](int32_t g, int32_t k) { return int64_t(U16(&bytes[at(g, k) + 2])); };

    std::vector<int16_t> tables(size_t(channels) * 65536);
    // `group` is the next breakpoint not yet reached. Channel 0's inputs place the intervals for
    // all channels, and they must ascend, since the walk advances only when v equals the next
    // input.
    int32_t group = 0;
    int64_t previous = 0;
    for (int64_t v = 0; v < 65536; ++v) {
        // Breakpoints of equal inputs make intervals of no width: step over them.
        while (group < groups && v == input(group, 0)) {
            previous = v;
            ++group;
        }
        for (int32_t m = 0; m < channels; ++m) {
            int64_t value;
            if (group == 0)
                value = output(0, m);                 // below the first breakpoint
            else if (group >= groups)
                value = output(groups - 1, m);        // at or above the last one
            else {
                // With breakpoints 100 to 200 and 300 to 600, v = 150 gives 200 + 400 * 50 / 200 =
                // 300. The 64-bit operands keep the product from overflowing, and the difference
                // may be negative for a falling curve.
                const int64_t y0 = output(group - 1, m), y1 = output(group, m), span = input(group, 0) - previous;
                value = span == 0 ? y0 : y0 + (y1 - y0) * (v - previous) / span;
            }
            // Outputs above 32767 are stored as their bit pattern, 40000 as -25536, so a reader
            // must convert back to uint16_t.
            tables[size_t(m) * 65536 + size_t(v)] = int16_t(uint16_t(value));
        }
    }
    return tables;
}

// A negative time is a frame that was not loaded and counts as stale, and a time of exactly 0 does
// not go stale. Otherwise a frame loaded at 1000 is still good at 87400 and stale after that.
bool CDalsaCorrection::IsDarkFrameStale(double now) const
{
    if (fDarkFrameTime < 0)
        return true;
    if (fDarkFrameTime == 0)
        return false;
    return now - fDarkFrameTime > 86400;
}

// Refuses while a frame is already loaded. The time is set last, so a failed read leaves the
// object open to another attempt.
bool CDalsaCorrection::LoadDarkFrame(CStream& stream, double time)
{
    const uint64_t bytes = uint64_t(fWidth) * fHeight * 2;
    if (fDarkFrameTime >= 0 || stream.GetSize() < bytes)
        return false;
    stream.SetLittleEndian();
    fDarkFrame.assign(size_t(fWidth) * fHeight, 0);
    if (bytes && stream.ReadAt(fDarkFrame.data(), int32_t(bytes), fBlockStart) < 0)
        return false;
    fDarkFrameTime = time;
    return true;
}

void CDalsaCorrection::WriteGainTable(std::FILE* file) const
{
    WriteWords(file, fGainTable);
}

void CDalsaCorrection::WriteCoefficientImage(std::FILE* file, double a, double b) const
{
    if (fCoefficientTable.empty())
        return;
    std::vector<uint16_t> words(fCoefficientTable.size());
    for (size_t i = 0; i < words.size(); ++i) {
        // Centres the image on 32768 with a scale of 1/32: a coefficient of 64 with a and b at 1
        // gives 32770. Results outside 16 bits are clamped.
        const double v = std::trunc(fCoefficientTable[i] * a * b * 0.03125 + 32768);
        words[i] = uint16_t(v < 0 ? 0 : v >= 65536 ? 65535 : v);
    }
    WriteWords(file, words);
}

// Draws the row corrections as three bytes per pixel: the first and second correction amounts and
// the type. Amounts are divided by 16 and clamped, so 800 is drawn as 50.
void CDalsaCorrection::WriteRowListImage(std::FILE* file, double base, double a) const
{
    if (fRowList.empty() || !file)
        return;
    auto toByte = [](double c) {
        const double v = std::trunc(c / 16);
        return uint8_t(v < 0 ? 0 : v >= 256 ? 255 : v);
    };
    size_t at = 0;
    std::vector<uint8_t> row(size_t(fWidth) * 3);
    // One row is written on each pass even after a malformed entry, from which point the rows are
    // blank, so the image keeps its full height.
    for (int32_t r = 0; r < fHeight; ++r) {
        std::fill(row.begin(), row.end(), 0);
        if (at + 2 <= fRowList.size() && fRowList[at] >= 2 && at + size_t(fRowList[at]) <= fRowList.size()) {
            const size_t end = at + size_t(fRowList[at]);
            size_t i = at + 2;
            for (int32_t n = 0; n < fRowList[at + 1] && i + 2 <= end; ++n) {
                const int32_t column = fRowList[i], type = fRowList[i + 1];
                const int16_t* p = &fRowList[i + 2];
                // The type fixes how many parameter words follow. An unknown type ends the row,
                // because the start of the next item cannot be found.
                const size_t words = type == 2 || type == 4 ? 2 : type == 3 ? 4 : type == 5 ? 0 : SIZE_MAX;
                if (words == SIZE_MAX || i + 2 + words > end)
                    break;
                double c0 = 0, c1 = 0;
                if (type == 2)
                    c0 = std::pow(base, p[0] / 64.0) * p[1] * a / 64;
                else if (type == 3) {
                    c0 = (p[1] * base + p[0]) * a / 64;
                    c1 = (p[3] * base + p[2]) * a / 64;
                } else if (type == 4)
                    c0 = (p[1] * base + p[0]) * a / 64;
                if (column >= 0 && column < fWidth) {
                    row[3 * size_t(column)] = toByte(c0);
                    row[3 * size_t(column) + 1] = toByte(c1);
                    row[3 * size_t(column) + 2] = uint8_t(type);
                }
                i += 2 + words;
            }
            // Moves on by the stored entry length rather than by the words consumed, so a row
            // whose items were cut short does not disturb the next one.
            at = end;
        } else
            at = fRowList.size();
        std::fwrite(row.data(), 1, row.size(), file);
    }
}

// The repair, noise and output methods index pixels by this size, so it must match the buffer
// before any of them runs.
void CDalsaCorrection::SetFrameSize(int32_t width, int32_t height)
{
    fFrameWidth = width;
    fFrameHeight = height;
    fLastWidth = width;
}

// Row corrections go first, so the repair of listed pixels afterwards averages neighbours that are
// already corrected. Both walks stop at the smaller of the calibrated and the frame height.
void CDalsaCorrection::ApplyDefectLists(int16_t* pixels, const double blacks[4], double seconds)
{
    const int32_t rows = std::min<int32_t>(fHeight, fFrameHeight);
    if (!fRowList.empty()) {
        size_t at = 0;
        for (int32_t r = 0; r < rows && at + 2 <= fRowList.size(); ++r) {
            // The first word is the entry's length in words, counting itself and the item count
            // after it: one item of type 2 has column, type and two parameters, so its entry has
            // length 6.
            const int32_t length = fRowList[at];
            if (length < 2 || at + size_t(length) > fRowList.size())
                break;   // a malformed entry ends the walk: the rows after it are unknown
            // The four black levels are ordered top left, top right, bottom left, bottom right;
            // the row picks the pair and ApplyRowCorrections picks the side.
            const double* pair = r < SplitRow() ? blacks : blacks + 2;
            ApplyRowCorrections(pixels, r, &fRowList[at + 2], length - 2, fRowList[at + 1], pair, seconds);
            at += size_t(length);
        }
    }
    if ((fCorrectionFlags & 0x400) && !fDefectLists.empty()) {
        size_t at = 0;
        for (int32_t r = 0; r < rows && at + 2 <= fDefectLists.size(); ++r) {
            RepairListedPixels(pixels, r, &fDefectLists[at]);
            at += 2 * size_t(uint16_t(fDefectLists[at + 1])) + 2;
        }
    }
}

// Works out an amount for each item from its type, the local black level and `t`, and subtracts it
// from the pixel in place.
void CDalsaCorrection::ApplyRowCorrections(int16_t* pixels, int32_t row, const int16_t* items, int32_t itemWords,
                                           int32_t count, const double blacks[2], double t) const
{
    const int32_t width = fFrameWidth;
    if (row < 0 || row >= fFrameHeight)
        return;
    int16_t* line = pixels + size_t(row) * width;
    int32_t i = 0;
    for (int32_t n = 0; n < count && i + 2 <= itemWords; ++n) {
        const int32_t c = items[i], type = items[i + 1];
        const int32_t words = type == 2 || type == 4 ? 2 : type == 3 ? 4 : type == 5 ? 0 : -1;
        if (words < 0 || i + 2 + words > itemWords)
            return;   // an unknown type has no known length: the rest of the row is lost
        const int16_t* p = items + i + 2;
        // Advanced before the column test, so an item outside the frame is skipped without losing
        // the items after it.
        i += 2 + words;
        if (c < 0 || c >= width)
            continue;
        const int16_t v = line[c];
        const double e = c < SplitColumn() ? blacks[0] : blacks[1];
        // Averages unflagged samples two steps away, which keeps to the same position of a 2 x 2
        // mosaic. The row two above was already corrected, as ApplyDefectLists goes from the top
        // down.
        auto neighbourMean = [&](bool& any) {
            double sum = 0;
            int32_t counted = 0;
            const int16_t samples[4] = {pixels[size_t(row - 2) * width + c - 2], pixels[size_t(row - 2) * width + c],
                                        pixels[size_t(row - 2) * width + c + 2], line[c - 2]};
            for (int16_t s : samples)
                if (!IsCode(s)) {
                    sum += s;
                    ++counted;
                }
            any = counted > 0;
            return any ? sum / counted : 0.0;
        };
        // Guards the neighbour accesses: row - 2 would be negative in the first two rows, and the
        // columns reach two to either side.
        const bool inside = row >= 2 && c >= 2 && c + 2 < width && !IsCode(v);
        double r = 0;
        // With a black level of 256, parameters 32 and 64 and t = 2, the amount is 256^0.5 * 64 *
        // 2 / 128 = 16.
        if (type == 2)
            r = std::pow(e, p[0] / 64.0) * p[1] * t / 128;
        else if (type == 4)
            r = (p[0] + p[1] * e) * t / 128;
        else if (type == 3 && inside) {
            // A type 3 pixel has two possible offsets, and the one nearer to its excess over the
            // neighbours is taken. With offsets 10 and 50, a value of 1045 and a mean of 1000, the
            // excess 45 is nearer to 50 and the pixel becomes 995. Without usable neighbours the
            // average, 30, is subtracted.
            const double r1 = (p[0] + p[1] * e) * t / 128, r2 = (p[2] + p[3] * e) * t / 128;
            bool any;
            const double mean = neighbourMean(any);
            const double m = v - mean;
            r = !any ? (r1 + r2) / 2 : std::abs(m - r1) < std::abs(m - r2) ? r1 : r2;
        } else if (type == 5 && inside) {
            // Subtracting the excess replaces the pixel by the neighbours' mean; with no usable
            // neighbour it keeps its value.
            bool any;
            const double mean = neighbourMean(any);
            r = any ? v - mean : 0;
        }
        // Flagged samples must keep their code bits, so they are left alone. The self-comparison
        // drops a NaN amount, which std::pow gives for a negative black level with a fractional
        // exponent.
        if (!IsCode(v) && r == r)
            line[c] = LimitValue(v - r);
    }
}

void CDalsaCorrection::RepairListedPixels(int16_t* pixels, int32_t row, const int16_t* entry) const
{
    // The weights add up to 8, which `count` reaches over a full pass, so a flat area of 1000 sums
    // to 8000 and returns 1000.
    static const int32_t kWeights[5][5] = {
        {1, -1, 1, -1, 1}, {-1, 0, 2, 0, -1}, {1, 2, 0, 2, 1}, {-1, 0, 2, 0, -1}, {1, -1, 1, -1, 1}};
    const int32_t width = fFrameWidth, height = fFrameHeight;
    auto at = [&](int32_t r, int32_t c, int16_t& s) {
        if (r < 0 || r >= height || c < 0 || c >= width)
            return false;   // outside the frame counts as absent
        s = pixels[size_t(r) * width + c];
        return true;
    };
    const int32_t pairs = uint16_t(entry[1]);
    // Pixels are replaced in place, so a later pair can use one repaired by an earlier pair; the
    // order of the list affects the result.
    for (int32_t k = 0; k < pairs; ++k) {
        const int32_t c = entry[2 + 2 * k], flags = entry[3 + 2 * k];
        if (c < 0 || c >= width || row < 0 || row >= height)
            continue;
        int64_t sum = 0, count = 0;
        // Bit 0x400 asks for the weighted kernel, which needs each of its weighted neighbours
        // present and unflagged. Otherwise the low eight bits choose plain neighbours to average:
        // 0x018 selects the samples two to the left and two to the right.
        bool kernel = (flags & 0x400) != 0;
        if (kernel) {
            for (int32_t dr = -2; dr <= 2 && kernel; ++dr)
                for (int32_t dc = -2; dc <= 2 && kernel; ++dc) {
                    const int32_t w = kWeights[dr + 2][dc + 2];
                    int16_t s;
                    // Zero weights are skipped before the flag test, so the bad pixel itself, at
                    // the centre, does not rule out the kernel.
                    if (w == 0)
                        continue;
                    if (!at(row + dr, c + dc, s) || IsCode(s))
                        kernel = false;
                    else {
                        sum += int64_t(w) * s;
                        count += w;
                    }
                }
        }
        if (!kernel) {
            static const int32_t kOffsets[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
            // The kernel may have stopped halfway, so its partial sums must be dropped.
            sum = count = 0;
            for (int32_t b = 0; b < 8; ++b) {
                int16_t s;
                if ((flags >> b & 1) && at(row + kOffsets[b][0], c + kOffsets[b][1], s) && !IsCode(s)) {
                    sum += s;
                    ++count;
                }
            }
        }
        int16_t& pixel = pixels[size_t(row) * width + c];
        // With no usable neighbour the pixel copies the one two columns to the left, whatever that
        // holds; in the first two columns it stays as it is.
        if (count > 0)
            pixel = sum <= count * 32767 ? int16_t(sum / count) : int16_t(32767);
        else if (c >= 2)
            pixel = pixels[size_t(row) * width + c - 2];
    }
}

// Sets fNoise for the four quadrants, in the order top left, top right, bottom left, bottom right,
// to the root mean square of the central values in the reference columns. An empty area returns
// false at once, leaving that quadrant and those after it at their old values.
bool CDalsaCorrection::MeasureNoise(const int16_t* pixels)
{
    std::vector<int64_t> histogram(65536);
    for (int32_t q = 0; q < 4; ++q) {
        const bool left = (q & 1) == 0, top = q < 2;
        int32_t c0 = FrameColumn(left ? fRefLeft : fRefRightStart + 1);
        int32_t c1 = FrameColumn(left ? fRefLeftEnd - 2 : fRefRight - 1);
        int32_t r0 = FrameRow(top ? fRefTop : fSplitRow);
        int32_t r1 = FrameRow(top ? fSplitRow - 1 : fRefBottom - 1);
        c0 = std::max(c0, 0);
        r0 = std::max(r0, 0);
        c1 = std::min(c1, fFrameWidth - 1);
        r1 = std::min(r1, fFrameHeight - 1);
        if (c1 < c0 || r1 < r0)
            return false;
        std::fill(histogram.begin(), histogram.end(), 0);
        for (int32_t r = r0; r <= r1; ++r)
            for (int32_t c = c0; c <= c1; ++c)
                ++histogram[size_t(pixels[size_t(r) * fFrameWidth + c] + 32768)];
        auto count = [&](int32_t v) { return histogram[size_t(v + 32768)]; };
        // Closes in on the median from both ends: `d` is the count passed from above minus the
        // count passed from below, and the side that has passed fewer samples moves. For the
        // samples 1, 2 and 9 both ends meet at 2.
        int64_t d = count(32767) - count(-32768);
        int32_t lo = -32768, hi = 32767;
        while (hi > lo) {
            if (d >= 0)
                d -= count(++lo);
            else
                d += count(--hi);
        }
        // Starting at the median, the window grows by one value below and above in turn until it
        // holds 80 percent of the area's samples, which leaves far outliers out of the result.
        const int64_t target = int64_t(c1 - c0 + 1) * (r1 - r0 + 1) * 80 / 100;
        int64_t n = count(lo);
        int32_t low = lo, high = lo;
        bool below = true;
        while (n < target && (low > -32768 || high < 32767)) {
            if (below && low > -32768)
                n += count(--low);
            else if (!below && high < 32767)
                n += count(++high);
            below = !below;
        }
        const int32_t from = low - 1, to = high + 1;
        int64_t squares = 0, samples = 0;
        for (int32_t r = r0; r <= r1; ++r)
            for (int32_t c = c0; c <= c1; ++c) {
                const int32_t v = pixels[size_t(r) * fFrameWidth + c];
                if (v >= from && v <= to) {
                    // Squares are taken about zero and not about the mean, so an offset shared by
                    // the area raises the result: samples 3 and 4 give about 3.54.
                    squares += int64_t(v) * v;
                    ++samples;
                }
            }
        if (samples == 0)
            return false;
        fNoise[q] = std::sqrt(double(squares) / double(samples));
    }
    return true;
}

// Subtracts the black frame from `image` in place, then converts the result into `output`. Only
// black samples beyond their quadrant's noise are subtracted, so that plain noise in the black
// frame is not added to the image.
void CDalsaCorrection::SubtractBlackFrame(uint16_t* output, int16_t* image, const int16_t* black, const double noise[4]) const
{
    const int32_t width = fFrameWidth, rows = fFrameHeight;
    // Dumped before the loop below, because that loop overwrites `image`.
    if (IsDebugKeySet("DumpFpga")) {
        const std::string folder = GetDumpFolder();
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        WriteSignedRaw(image, width, rows, folder + "BlackSum_I.raw");
        WriteSignedRaw(black, width, rows, folder + "BlackSum_B.raw");
    }
    for (int32_t r = 0; r < rows; ++r) {
        const bool top = r < SplitRow();
        for (int32_t c = 0; c < width; ++c) {
            // Truncated to an integer: noise 12.7 gives threshold 12, so a black sample of 12 is
            // ignored and one of 13 turns 1000 into 987. The indices follow the quadrant order of
            // MeasureNoise.
            const int32_t threshold = int32_t(c < SplitColumn() ? noise[top ? 0 : 2] : noise[top ? 1 : 3]);
            const size_t i = size_t(r) * width + c;
            const int16_t s = image[i], b = black[i];
            if (!IsCode(s) && !IsCode(b) && (b < -threshold || b > threshold))
                image[i] = int16_t(std::clamp<int32_t>(s - b, kMinValue, kMaxValue));
        }
    }
    ToOutput(output, image);
}

// Input and output may be the same buffer, as in RunFpgaCorrection, since each sample is read
// before its own place is written.
void CDalsaCorrection::ToOutput(uint16_t* output, const int16_t* input) const
{
    const size_t count = size_t(fFrameWidth) * size_t(std::max(fFrameHeight, 0));
    for (size_t i = 0; i < count; ++i) {
        const int16_t s = input[i];
        // Doubles the signed sample and lifts it onto the output black level. The clamp stops at
        // 65534, so an ordinary sample does not come out as 65535.
        output[i] = IsCode(s) ? OutputOf(s) : uint16_t(std::clamp(2 * int32_t(s) + kOutputBlack, 0, 65534));
    }
}

// Unlike ToOutput, an unflagged sample is neither scaled nor shifted here; its bits pass as they
// are.
uint16_t CDalsaCorrection::DecodeFlaggedOutput(int16_t sample)
{
    return IsCode(sample) ? OutputOf(sample) : uint16_t(sample);
}

// All four values are copied in any case; true needs each of them above zero, which fails after
// RunFpgaCorrection has reset them and no measurement followed.
bool CDalsaCorrection::GetNoise(double noise[4]) const
{
    bool positive = true;
    for (int i = 0; i < 4; ++i) {
        noise[i] = fNoise[i];
        positive = positive && fNoise[i] > 0;
    }
    return positive;
}

void CDalsaCorrection::WriteSignedRaw(const int16_t* values, int32_t width, int32_t rows, const std::string& name)
{
    if (!values || width <= 0 || rows <= 0)
        return;
    // Written under a temporary name and renamed, so that no half-written dump carries the name.
    const std::string temporary = name + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return;
    std::vector<uint16_t> line(static_cast<size_t>(width));
    bool written = true;
    for (int32_t r = 0; r < rows && written; ++r) {
        for (int32_t c = 0; c < width; ++c) {
            const int16_t s = values[size_t(r) * width + c];
            line[size_t(c)] = IsCode(s) ? 65535 : uint16_t(std::clamp(2 * int32_t(s) + kOutputBlack, 0, 65535));
        }
        written = std::fwrite(line.data(), 2, line.size(), file) == line.size();
    }
    // Closing flushes buffered data and can fail, so its result counts. It stands first in the
    // condition so that the file is closed even after a failed write.
    written = std::fclose(file) == 0 && written;
    if (!written || std::rename(temporary.c_str(), name.c_str()) != 0)
        std::remove(temporary.c_str());
}

// Corrects `pixels` in place and updates the flags and black level in `raw`. Mode 0 keeps the
// repaired image and leaves `pixels` signed; mode 1 takes the matching black frame and returns the
// finished image in its place; other modes convert the frame on its own.
bool CDalsaCorrection::RunFpgaCorrection(uint16_t* pixels, CRawTiffHeader* raw, int32_t mode)
{
    if (!raw || !pixels)
        return false;
    // Cleared so that values from an earlier frame are not taken for this one's if the run fails
    // or does not measure.
    for (double& n : fNoise)
        n = 0;
    // A failure in mode -1 drops the saved image; in the other modes it stays.
    auto fail = [&] {
        if (mode == -1)
            fSavedFrame.clear();
        return false;
    };
    int32_t width = 0, height = 0;
    if (!CRawImageFileData::GetRawSize(raw, width, height) || width <= 0 || height <= 0)
        return fail();
    // The calibration's rows and columns must all exist in the frame; a smaller calibrated area is
    // accepted.
    if (fWidth > width || fHeight > height) {
        DebugLog("CDalsaCorrection::RunFpgaCorrection: calibration geometry %d x %d exceeds the frame %d x %d", fWidth,
                 fHeight, width, height);
        return fail();
    }
    SetFrameSize(width, height);
    int32_t timing[7] = {};
    CRawImageFileData::GetExposureTimingVariables(raw, timing);
    double blacks[4], eight[8];
    uint32_t count = 4;
    if (!raw->GetMultiDoubleTag(kMakerNoteIfd, kVerticalOverClockLevelMaker, blacks, count) || std::min(count, 4u) != 4)
        return fail();
    count = 8;
    const bool eightRead = raw->GetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, eight, count);
    if (std::min(count, 8u) != 8)
        return fail();
    auto* samples = reinterpret_cast<int16_t*>(pixels);
    const size_t frame = size_t(width) * size_t(height);
    if (mode == 1 && fSavedFrame.size() != frame)
        return fail();   // a black frame without the image it belongs to
    if (mode == -1)
        MeasureNoise(samples);
    if (!eightRead)
        return fail();
    // The first timing value is scaled by 0.001, so 250 reaches the row corrections as t = 0.25.
    ApplyDefectLists(samples, blacks, timing[0] * 0.001);
    uint64_t flags;
    if (mode == 0) {
        // Saved after the repair, so in mode 1 both the image and the black frame have had their
        // listed pixels corrected.
        fSavedFrame.assign(pixels, pixels + frame);
    } else if (mode == 1) {
        MeasureNoise(samples);
        double noise[4];
        std::copy(fNoise, fNoise + 4, noise);
        // The saved image is changed by the subtraction, so a further black frame needs a new mode
        // 0 call first.
        SubtractBlackFrame(pixels, reinterpret_cast<int16_t*>(fSavedFrame.data()), samples, noise);
        MeasureNoise(samples);
    } else {
        fSavedFrame.clear();
        ToOutput(pixels, samples);
    }
    // In mode 1 the flags recorded with the image are written, not those read from the header
    // passed with the black frame.
    if (mode == 1)
        flags = fSavedFlags;
    else
        fSavedFlags = flags = CRawImageFileData::GetRawCorrectionFlags(raw) | kCorrectedFlag;
    // Both writes are attempted before the results are combined, so a failure of the first does
    // not skip the second.
    const bool flagsWritten = CRawImageFileData::SetRawCorrectionFlags(raw, flags);
    const bool blackWritten = CRawImageFileData::SetBlackLevel(raw, kOutputBlack);
    return flagsWritten && blackWritten;
}
