#include "ULosslessJpegWriter.h"

#include "UDebugManager.h"
#include "UResultCodes.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#define ZR_ALWAYS_INLINE inline __attribute__((always_inline))

namespace {
constexpr int32_t kWorstBitsPerSample = 27;     // an 11-bit code and 16 additional bits

ZR_ALWAYS_INLINE void StoreLE32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

// Bits of the system's own selections: 32-bit words, filled from the most significant bit and
// stored least significant byte first.
struct sWordWriter {
    uint64_t fBits;
    int32_t fCount;                             // at most 31 between calls
    uint8_t* fOut;

    ZR_ALWAYS_INLINE void Put(uint32_t value, int32_t bits)   // bits <= 32
    {
        fBits |= (uint64_t(value) << (63 - fCount - bits)) << 1;
        fCount += bits;
        if (fCount >= 32) {
            StoreLE32(fOut, uint32_t(fBits >> 32));
            fOut += 4;
            fBits <<= 32;
            fCount -= 32;
        }
    }
};

// Bits of the standard selections: bytes from the most significant bit, 0x00 after every 0xFF.
struct sByteWriter {
    uint64_t fBits;
    int32_t fCount;
    uint8_t* fOut;

    ZR_ALWAYS_INLINE void Put(uint32_t value, int32_t bits)   // bits <= 32
    {
        fBits |= (uint64_t(value) << (63 - fCount - bits)) << 1;
        fCount += bits;
        if (fCount >= 32) {
            const uint32_t word = uint32_t(fBits >> 32);
            const uint32_t inverse = ~word;
            if (((inverse - 0x01010101u) & ~inverse & 0x80808080u) == 0) {
                fOut[0] = uint8_t(word >> 24);
                fOut[1] = uint8_t(word >> 16);
                fOut[2] = uint8_t(word >> 8);
                fOut[3] = uint8_t(word);
                fOut += 4;
            } else {
                for (int shift = 24; shift >= 0; shift -= 8)
                    PutByte(uint8_t(word >> shift));
            }
            fBits <<= 32;
            fCount -= 32;
        }
    }
    ZR_ALWAYS_INLINE void PutByte(uint8_t byte)
    {
        *fOut++ = byte;
        if (byte == 0xFF)
            *fOut++ = 0x00;
    }
};

// The additional bits of a difference of category c: its low c bits, of d - 1 when negative.
// The own selections write sixteen 1-bits after category 16.
ZR_ALWAYS_INLINE uint32_t AdditionalBits(uint32_t difference, uint32_t category)
{
    const uint32_t bits = (difference - (difference >> 15)) & ((1u << category) - 1);
    return category == 16 ? 0xFFFFu : bits;
}

// Difference of a sample from its prediction, modulo 2^16.
ZR_ALWAYS_INLINE uint32_t Difference(int32_t sample, int32_t prediction)
{
    return uint32_t(sample - prediction) & 0xFFFF;
}

template <int kSelection>
void EncodeStandardRowOf(sByteWriter& w, const uint32_t* table, const uint16_t* row, const uint16_t* above,
                         int32_t samples, int32_t nf, bool firstLine, int32_t initial)
{
    auto put = [&](uint32_t difference) {
        const uint32_t entry = table[difference];
        w.Put(entry >> 5, int32_t(entry & 31));
    };
    if (firstLine) {
        for (int32_t i = 0; i < nf; ++i)
            put(Difference(row[i], initial));
        for (int32_t i = nf; i < samples; ++i)
            put(Difference(row[i], row[i - nf]));
        return;
    }
    for (int32_t i = 0; i < nf; ++i)
        put(Difference(row[i], above[i]));
    for (int32_t i = nf; i < samples; ++i)
        put(Difference(row[i], StandardPrediction<kSelection>(row[i - nf], above[i], above[i - nf])));
}

using tStandardRow = void (*)(sByteWriter&, const uint32_t*, const uint16_t*, const uint16_t*, int32_t, int32_t,
                              bool, int32_t);
constexpr tStandardRow kStandardRows[8] = {
    nullptr,
    EncodeStandardRowOf<1>, EncodeStandardRowOf<2>, EncodeStandardRowOf<3>, EncodeStandardRowOf<4>,
    EncodeStandardRowOf<5>, EncodeStandardRowOf<6>, EncodeStandardRowOf<7>,
};

// The pairs of the own selections: both codes, then both fields of additional bits.
ZR_ALWAYS_INLINE void PutPair(sWordWriter& w, const sCategoryCodes& codes, const uint8_t* categories,
                              uint32_t d1, uint32_t d2)
{
    const uint32_t c1 = categories[d1], c2 = categories[d2];
    w.Put(codes.fCode[c1] << codes.fLength[c2] | codes.fCode[c2], codes.fLength[c1] + codes.fLength[c2]);
    w.Put(uint32_t(uint64_t(AdditionalBits(d1, c1)) << c2) | AdditionalBits(d2, c2), int32_t(c1 + c2));
}

// One row of an own selection, its chains starting afresh.
void EncodeOwnRowOf(sWordWriter& w, const sCategoryCodes& codes, const uint8_t* categories, int32_t predictor,
                    int32_t nf, const uint16_t* row, int32_t samples)
{
    switch (predictor) {
    case 8: {
        // Chains of the even and of the odd samples.
        int32_t a = 32768, b = 32768;
        for (int32_t i = 0; i < samples; i += 2) {
            PutPair(w, codes, categories, Difference(row[i], a), Difference(row[i + 1], b));
            a = row[i];
            b = row[i + 1];
        }
        break;
    }
    case 10: {
        // One chain per component; pairs of consecutive samples.
        int32_t chains[4] = {32768, 32768, 32768, 32768};
        int32_t component = 0;
        for (int32_t i = 0; i < samples; i += 2) {
            const uint32_t d1 = Difference(row[i], chains[component]);
            chains[component] = row[i];
            component = component + 1 == nf ? 0 : component + 1;
            const uint32_t d2 = Difference(row[i + 1], chains[component]);
            chains[component] = row[i + 1];
            component = component + 1 == nf ? 0 : component + 1;
            PutPair(w, codes, categories, d1, d2);
        }
        break;
    }
    case 11: {
        // Even and odd pixels form two chains through all components of their pixels.
        int32_t chains[2] = {32768, 32768};
        for (int32_t i = 0, pixel = 0; i < samples; ++pixel) {
            int32_t value = chains[pixel & 1];
            for (int32_t c = 0; c < nf; c += 2, i += 2) {
                const uint32_t d1 = Difference(row[i], value);
                const uint32_t d2 = Difference(row[i + 1], row[i]);
                value = row[i + 1];
                PutPair(w, codes, categories, d1, d2);
            }
            chains[pixel & 1] = value;
        }
        break;
    }
    default: {
        // Selection 9: prediction from the three samples before, residuals in groups of 8.
        int32_t x1 = 0, x2 = 0, x3 = 0;
        uint32_t residuals[8];
        for (int32_t i = 0; i < samples; i += 8) {
            const int32_t count = std::min(8, samples - i);
            uint32_t width = 1;
            for (int32_t j = 0; j < count; ++j) {
                const int32_t sample = row[i + j];
                residuals[j] = Difference(sample, x2 + ((x1 - x3) >> 1));
                width = std::max<uint32_t>(width, categories[residuals[j]]);
                x3 = x2;
                x2 = x1;
                x1 = sample;
            }
            w.Put(width - 1, 4);
            for (int32_t j = 0; j < count; ++j)
                w.Put(residuals[j] & ((1u << width) - 1), int32_t(width));
        }
        break;
    }
    }
}
}   // namespace

// ---------------------------------------------------------------------------------------------

CJpegWriter::CJpegWriter() = default;
CJpegWriter::~CJpegWriter() = default;

void CJpegWriter::FlushBits()
{
    while (fBitCount > 0) {
        WriteByte(uint8_t(fAccumulator >> 56));
        WriteByte(uint8_t(fAccumulator >> 48));
        fAccumulator <<= 16;
        fBitCount -= 16;
    }
    fAccumulator = 0;
    fBitCount = 0;
}

void CJpegWriter::Write16(uint16_t value)
{
    WriteByte(uint8_t(value >> 8));
    WriteByte(uint8_t(value));
}

void CJpegWriter::WriteSegment(uint8_t marker, const std::vector<uint8_t>& content, bool fillOddLength)
{
    WriteByte(0xFF);
    WriteByte(marker);
    const uint16_t length = uint16_t(content.size() + 2);
    Write16(length);
    for (uint8_t byte : content)
        WriteByte(byte);
    if (fillOddLength && (length & 1))
        WriteByte(0xFF);
}

uint32_t CJpegWriter::SegmentBytes(size_t content, bool fillOddLength)
{
    const uint32_t length = uint32_t(content + 2);
    return 2 + length + ((fillOddLength && (length & 1)) ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------

CLosslessJpegWriter::CLosslessJpegWriter(int32_t x, int32_t y, uint16_t* samples, int32_t predictor, int32_t nf)
{
    fSamples = samples;
    fPredictor = predictor;
    const char* why = nullptr;
    if (x < 1 || x > 65535 || y < 1 || y > 65535)
        why = "a dimension outside 1..65535";
    else if (nf < 1 || nf > 255)
        why = "a component count outside 1..255";
    else if (predictor <= 7 && nf > 4)
        why = "more than 4 components in a standard scan";
    else if (predictor < 1 || predictor > 11)
        why = "an unknown predictor selection";
    else if ((predictor == 8 || predictor == 10) && (int64_t(x) * nf) % 2 != 0)
        why = "an odd number of samples per row, which pairs cannot cover";
    else if (predictor == 10 && nf > 4)
        why = "more than 4 components for one chain each";
    else if (predictor == 11 && (nf % 2 != 0 || x % 2 != 0))
        why = "an odd pixel count or component count, which pairs cannot cover";
    if (why) {
        DebugLog("Lossless writer refuses %dx%d, %d components, selection %d: %s", x, y, nf, predictor, why);
        return;
    }
    fValid = true;
    fFrame.fX = uint16_t(x);
    fFrame.fY = uint16_t(y);
    fFrame.fNf = uint8_t(nf);
    fCategories.resize(65536);
    for (uint32_t v = 0; v < 65536; ++v)
        fCategories[v] = predictor == 9 ? TwosComplementWidth(uint16_t(v)) : DifferenceCategory(uint16_t(v));
    if (predictor != 9)
        fHuffmanTables.emplace_back();
}

CLosslessJpegWriter::~CLosslessJpegWriter() = default;

void CLosslessJpegWriter::BuildHuffmanTable()
{
    // A stream carries the default table unless its caller fitted one to the image: the default
    // codes any 16-bit image, and a table built from a histogram alone would offer no category
    // that a later image might need.
    if (fHuffmanTables.empty())
        return;
    if (fHasGivenTable) {
        fHuffmanTables.front() = fGivenTable;
        return;
    }
    FillDefaultLosslessTable(fHuffmanTables.front());
}

bool CLosslessJpegWriter::UseHuffmanTable(const sHuffmanTable& table)
{
    if (!IsStandard() || table.fCodes.size() != 17 || table.fBySymbol.size() < 17)
        return false;
    for (uint32_t c = 0; c <= 16; ++c) {
        const int32_t length = table.fBySymbol[c].fLength;
        if (length <= 0 || length > 16 || length + (c == 16 ? 0 : int32_t(c)) > kWorstBitsPerSample)
            return false;
    }
    fGivenTable = table;
    fGivenTable.fClassAndId = 0;
    fHasGivenTable = true;
    return true;
}

void CLosslessJpegWriter::BuildEncodeTable()
{
    // Code and additional bits of every difference in one entry: bits << 5 | length. The
    // standard process appends no additional bits to category 16.
    const sHuffmanTable& table = fHuffmanTables.front();
    fEncodeTable.resize(65536);
    for (uint32_t d = 0; d < 65536; ++d) {
        const uint32_t category = fCategories[d];
        const sHuffmanCode& code = table.fBySymbol[category];
        const uint32_t extraLength = category == 16 ? 0 : category;
        const uint32_t extra = (d - (d >> 15)) & ((1u << extraLength) - 1);
        fEncodeTable[d] = (uint32_t(code.fCode) << extraLength | extra) << 5 | (code.fLength + extraLength);
    }
}

int64_t CLosslessJpegWriter::RowReserve() const
{
    const int64_t samples = RowSamples();
    int64_t worst = (samples * kWorstBitsPerSample + 7) / 8 + 16;
    if (IsStandard())
        worst = worst * 2 + 16;                  // every byte may need a stuffed 0x00
    return std::max(worst, 5 * samples);
}

uint32_t CLosslessJpegWriter::HeaderBytes() const
{
    const bool own = !IsStandard();
    uint32_t bytes = 2 + SegmentBytes(6 + 3 * size_t(fFrame.fNf), own);
    if (!fHuffmanTables.empty())
        bytes += SegmentBytes(17 + 17, own);
    if (fRestartInterval > 0)
        bytes += SegmentBytes(2, own);
    bytes += SegmentBytes(4 + 2 * size_t(own ? 1 : fFrame.fNf), own);
    return bytes;
}

int64_t CLosslessJpegWriter::GetWorstCaseLength() const
{
    if (!fValid)
        return 0;
    const int64_t samples = RowSamples();
    int64_t row = (samples * kWorstBitsPerSample + 7) / 8 + 6;   // with a marker and a flush
    if (IsStandard())
        row = row * 2;
    return HeaderBytes() + (int64_t(fFrame.fY) - 1) * row + RowReserve() + 1;
}

uint64_t CLosslessJpegWriter::EffectiveCapacity(int32_t capacity) const
{
    // A capacity of 0 stands for 2 bytes per sample of the image.
    return capacity > 0 ? uint64_t(capacity) : uint64_t(RowSamples()) * fFrame.fY * 2;
}

void CLosslessJpegWriter::WriteHeaders()
{
    const bool own = !IsStandard();
    WriteByte(0xFF);
    WriteByte(0xD8);
    std::vector<uint8_t> frame = {fFrame.fP, uint8_t(fFrame.fY >> 8), uint8_t(fFrame.fY), uint8_t(fFrame.fX >> 8),
                                  uint8_t(fFrame.fX), fFrame.fNf};
    for (uint8_t i = 0; i < fFrame.fNf; ++i) {
        frame.push_back(i);
        frame.push_back(0x11);
        frame.push_back(0);
    }
    WriteSegment(0xC3, frame, own);
    for (const sHuffmanTable& table : fHuffmanTables) {
        std::vector<uint8_t> dht = {table.fClassAndId};
        dht.insert(dht.end(), table.fBits, table.fBits + 16);
        for (const sHuffmanCode& code : table.fCodes)
            dht.push_back(code.fSymbol);
        WriteSegment(0xC4, dht, own);
    }
    if (fRestartInterval > 0) {
        // The own selections count restart intervals in rows; the standard counts samples.
        const uint32_t ri = own ? uint32_t(fRestartInterval) : uint32_t(fRestartInterval) * fFrame.fX;
        WriteSegment(0xDD, {uint8_t(ri >> 8), uint8_t(ri)}, own);
    }
    const uint8_t ns = own ? 1 : fFrame.fNf;
    std::vector<uint8_t> scan = {ns};
    for (uint8_t i = 0; i < ns; ++i) {
        scan.push_back(i);
        scan.push_back(0);
    }
    scan.push_back(uint8_t(fPredictor));
    scan.push_back(0);
    scan.push_back(0);
    WriteSegment(0xDA, scan, own);
}

int32_t CLosslessJpegWriter::Begin(uint8_t* output, int32_t capacity, bool allowOverflow)
{
    fBegun = false;
    if (!fValid)
        return kErrInvalidArgument;
    if (fRestartInterval < 0 || (IsStandard() && int64_t(fRestartInterval) * fFrame.fX > 65535)
        || (!IsStandard() && fRestartInterval > 65535)) {
        DebugLog("Lossless restart interval of %d rows is too big for rows of %u samples", fRestartInterval, fFrame.fX);
        return kErrInvalidArgument;
    }
    if (!output || capacity < 0) {
        DebugLog("Lossless writer given no output");
        return kErrInvalidArgument;
    }
    if (EffectiveCapacity(capacity) < HeaderBytes() + 8) {
        DebugLog("Lossless output of %d bytes cannot hold the headers", capacity);
        return kErrInvalidArgument;
    }
    fOutput = output;
    fMainOutput = output;
    fCapacity = capacity;
    fLength = 0;
    fHeaderLength = 0;
    fOverflow.clear();
    fOverflowing = false;
    fSavedLength = 0;
    fOverflowLength = 0;
    fAllowOverflow = allowOverflow;
    fReportedFull = false;
    fFlushed = false;
    fRingBytes = 0;
    if (fPredictor != 9)
        BuildHuffmanTable();
    if (IsStandard())
        BuildEncodeTable();
    WriteHeaders();
    fRestartOffsets.assign(fRestartInterval > 0 ? size_t((fFrame.fY + fRestartInterval - 1) / fRestartInterval) : 0, 0);
    fAccumulator = 0;
    fBitCount = 0;
    fRowsEncoded = 0;
    fSizeCheckRow = 0;
    fSizeCheckLength = -1;
    fHeaderLength = int32_t(fLength);
    fBegun = true;
    return kNoErr;
}

int32_t CLosslessJpegWriter::BeginIncremental(uint8_t* output, uint16_t* samples, int32_t capacity, bool allowOverflow)
{
    fSamples = samples;
    return Begin(output, capacity, allowOverflow);
}

void CLosslessJpegWriter::FlushBits()
{
    if (IsStandard())
        FlushStandardBits();
    else
        FlushOwnBits();
}

void CLosslessJpegWriter::FlushOwnBits()
{
    // The last word of an interval is completed with zero bits.
    if (fBitCount > 0) {
        StoreLE32(fOutput + fLength, uint32_t(fAccumulator >> 32));
        fLength += 4;
    }
    fAccumulator = 0;
    fBitCount = 0;
}

void CLosslessJpegWriter::FlushStandardBits()
{
    // The last byte before a marker is completed with 1-bits.
    sByteWriter w{fAccumulator, fBitCount, fOutput + fLength};
    const int32_t pad = (8 - (w.fCount & 7)) & 7;
    if (pad > 0) {
        w.fBits |= ((uint64_t(1) << pad) - 1) << (64 - w.fCount - pad);
        w.fCount += pad;
    }
    for (; w.fCount > 0; w.fCount -= 8, w.fBits <<= 8)
        w.PutByte(uint8_t(w.fBits >> 56));
    fLength = uint32_t(w.fOut - fOutput);
    fAccumulator = 0;
    fBitCount = 0;
}

void CLosslessJpegWriter::StartRestartInterval()
{
    const uint32_t index = fRowsEncoded / uint32_t(fRestartInterval);
    const int32_t offset = fSavedLength + int32_t(fLength);
    if (IsStandard() && fRowsEncoded == 0) {
        fRestartOffsets[0] = offset;             // the first interval needs no marker
        return;
    }
    FlushBits();
    const int32_t markerOffset = fSavedLength + int32_t(fLength);
    fRestartOffsets[index] = markerOffset;
    // The own selections number the marker before row 0 as the first; the standard starts
    // counting with the marker after the first interval.
    const uint32_t number = IsStandard() ? index - 1 : index;
    WriteByte(0xFF);
    WriteByte(uint8_t(0xD0 | (number & 7)));
}

void CLosslessJpegWriter::EncodeRows(int64_t limit, uint32_t rowsAvailable)
{
    const uint32_t rows = std::min<uint32_t>(rowsAvailable, fFrame.fY);
    const bool inflate = fInflatePercent > 0;
    while (int64_t(fLength) < limit && fRowsEncoded < rows) {
        if (fRestartInterval > 0 && fRowsEncoded % uint32_t(fRestartInterval) == 0)
            StartRestartInterval();
        if (inflate)
            InflateRow(fSamples + int64_t(fRowsEncoded) * RowSamples());
        EncodeRow(fRowsEncoded);
        ++fRowsEncoded;
    }
}

void CLosslessJpegWriter::EncodeRow(uint32_t row)
{
    const uint16_t* samples = fSamples + int64_t(row) * RowSamples();
    if (!IsStandard()) {
        EncodeOwnRow(samples);
        return;
    }
    const bool firstLine = row == 0 || (fRestartInterval > 0 && row % uint32_t(fRestartInterval) == 0);
    EncodeStandardRow(samples, firstLine ? nullptr : samples - RowSamples(), firstLine);
}

void CLosslessJpegWriter::EncodeStandardRow(const uint16_t* row, const uint16_t* above, bool firstLine)
{
    sByteWriter w{fAccumulator, fBitCount, fOutput + fLength};
    kStandardRows[fPredictor](w, fEncodeTable.data(), row, above, RowSamples(), fFrame.fNf, firstLine,
                              1 << (fFrame.fP - 1));
    fAccumulator = w.fBits;
    fBitCount = w.fCount;
    fLength = uint32_t(w.fOut - fOutput);
}

sCategoryCodes CLosslessJpegWriter::CategoryCodes() const
{
    sCategoryCodes codes;
    if (fPredictor != 9 && !fHuffmanTables.empty()) {
        const sHuffmanTable& table = fHuffmanTables.front();
        for (uint32_t c = 0; c <= 16; ++c) {
            codes.fCode[c] = table.fBySymbol[c].fCode;
            codes.fLength[c] = table.fBySymbol[c].fLength;
        }
    }
    return codes;
}

void CLosslessJpegWriter::EncodeOwnRow(const uint16_t* row)
{
    sWordWriter w{fAccumulator, fBitCount, fOutput + fLength};
    EncodeOwnRowOf(w, CategoryCodes(), fCategories.data(), fPredictor, fFrame.fNf, row, RowSamples());
    fAccumulator = w.fBits;
    fBitCount = w.fCount;
    fLength = uint32_t(w.fOut - fOutput);
}

// Debug key "LargeLossless": inflates the stream towards the key's percentage of 2 bytes per
// sample by flipping bit 15 of samples in the caller's buffer. For testing large captures only.
void CLosslessJpegWriter::UpdateLargeLosslessLevel()
{
    fInflatePercent = 0;
    if (!gDebugManager || !gDebugManager->IsKeySet("LargeLossless"))
        return;
    double percent = gDebugManager->GetKeyValue("LargeLossless");
    if (percent <= 0)
        percent = 100;
    fInflatePercent = percent;
    const int32_t h = int32_t(250 * percent - 18750);
    fInflateLevel = h < -74 ? 0 : h > 18824 ? 250 : h / 75;
    if (fSizeCheckLength < 0) {
        fSizeCheckLength = int32_t(fLength);
        fSizeCheckRow = int32_t(fRowsEncoded);
    }
}

void CLosslessJpegWriter::InflateRow(uint16_t* row)
{
    if (int32_t(fRowsEncoded) >= fSizeCheckRow + 10) {
        fSizeCheckRow = int32_t(fRowsEncoded);
        const int64_t written = int64_t(fLength) - fSizeCheckLength + fSavedLength;
        const int64_t wanted = int64_t(fInflatePercent * 2 * double(fRowsEncoded) * RowSamples() / 100);
        if (written < wanted)
            fInflateLevel = std::min(250, fInflateLevel + 1);
        else if (written > wanted)
            fInflateLevel = std::max(0, fInflateLevel - 1);
    }
    const int32_t samples = RowSamples();
    if (fInflateLevel <= 0 || samples < 250)
        return;
    for (int32_t block = 0; block + 250 <= samples; block += 250) {
        int32_t flipped = 0;
        for (int32_t i = block; i < block + 250 && flipped < fInflateLevel; ++i) {
            if (i & 2) {
                row[i] ^= 0x8000;
                ++flipped;
            }
        }
    }
}

namespace {
// Images of fewer samples are encoded on the caller's thread alone: threads would not pay.
constexpr int64_t kBandMinimumSamples = int64_t(4) << 20;
// Bands per thread: enough that the first bands are joined, and can be written, while the later
// ones are still being encoded.
constexpr int32_t kBandsPerThread = 4;
// Bytes behind a ring that a word stored across its end spills into before it is moved to the front.
constexpr size_t kRingSlack = 8;
// The most bytes the join stores at once: the end of a stream, its last word and end marker.
constexpr int64_t kEndBytes = 6;

ZR_ALWAYS_INLINE uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}   // namespace

// The banded encode: threads take the bands in row order and encode each from bit 0 into words
// of its own; the bands are joined onto the stream in order, by whichever thread finishes the
// band the join waits for. Bytes the join has stored are final.
struct CLosslessJpegWriter::sBandState {
    struct sBand {
        int32_t fFirstRow = 0;
        int32_t fEndRow = 0;
        std::unique_ptr<uint8_t[]> fBytes;  // whole words as the stream stores them
        uint64_t fWords = 0;
        uint64_t fLastBits = 0;             // the incomplete last word, most significant first
        int32_t fLastCount = 0;
        bool fEncoded = false;
    };

    std::vector<sBand> fBands;
    // Buffers of joined bands, each of fBandBytes, for the bands still to come: the stream's
    // bytes go through a few buffers whose pages are touched once, not through fresh ones.
    std::vector<std::unique_ptr<uint8_t[]>> fSpare;
    size_t fBandBytes = 0;
    std::vector<std::thread> fThreads;
    std::atomic<int32_t> fNext{0};
    std::atomic<bool> fCancelled{false};
    std::mutex fMutex;
    std::condition_variable fJoinedMore;
    bool fJoining = false;
    size_t fJoined = 0;
    uint64_t fOutBits = 0;                  // the joined stream's pending bits, as sWordWriter keeps them
    int32_t fOutCount = 0;
    uint8_t* fOutAt = nullptr;
    uint8_t* fOutput = nullptr;
    int64_t fFinal = 0;                     // bytes of the stream that are final
    bool fComplete = false;
    bool fFailed = false;
    // In a ring, the join stores a byte only once the reader has released the byte a ring
    // before it; the stream position of fOutput[0] moves on by the ring at every lap.
    int64_t fRingBytes = 0;                 // 0: the output holds the whole stream
    int64_t fRingBase = 0;
    int64_t fReleased = 0;
    bool fReaderDone = false;               // no bytes will be released any more
    bool fGaveUp = false;                   // the join stopped for want of room
    std::condition_variable fRoomMade;

    ~sBandState()
    {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fCancelled = true;
        }
        fRoomMade.notify_all();
        for (std::thread& thread : fThreads)
            if (thread.joinable())
                thread.join();
    }

    // The stream position of the join's next store.
    int64_t At(const uint8_t* out) const { return fRingBase + (out - fOutput); }

    // The bytes the join may store from `out` on, once there are at least `need`; 0 when the
    // reader is done or the encode cancelled before there is room. The bytes before `out` are
    // made final first, so that the reader can take them and release room.
    int64_t WaitForRoom(const uint8_t* out, int64_t need)
    {
        if (fRingBytes == 0)
            return INT64_MAX;
        std::unique_lock<std::mutex> lock(fMutex);
        fFinal = At(out);
        fJoinedMore.notify_all();
        const auto room = [&] { return fReleased + fRingBytes - fFinal; };
        fRoomMade.wait(lock, [&] { return room() >= need || fReaderDone || fCancelled; });
        return room() >= need ? room() : 0;
    }

    // A store that reached the ring's end goes on at its front: the bytes stored in the slack
    // behind the end are moved there.
    void Wrap(uint8_t*& out)
    {
        if (fRingBytes == 0 || out < fOutput + fRingBytes)
            return;
        std::memcpy(fOutput, fOutput + fRingBytes, size_t(out - fOutput - fRingBytes));
        out -= fRingBytes;
        fRingBase += fRingBytes;
    }

    // Puts the band's bits after the stream's, in runs of words that the ring has room for.
    bool Join(const sBand& band, sWordWriter& out)
    {
        const uint8_t* word = band.fBytes.get();
        for (uint64_t left = band.fWords; left > 0;) {
            int64_t room = WaitForRoom(out.fOut, 4);
            if (room == 0)
                return false;
            // Every 32-bit put stores one whole word; the last may cross the end into the slack.
            if (fRingBytes > 0)
                room = std::min(room, fRingBytes + 3 - (out.fOut - fOutput));
            const uint64_t run = std::min(left, uint64_t(room / 4));
            for (uint64_t i = 0; i < run; ++i, word += 4)
                out.Put(LoadLE32(word), 32);
            left -= run;
            Wrap(out.fOut);
        }
        if (band.fLastCount > 0) {
            if (WaitForRoom(out.fOut, 4) == 0)
                return false;
            out.Put(uint32_t(band.fLastBits >> 32) >> (32 - band.fLastCount), band.fLastCount);
            Wrap(out.fOut);
        }
        return true;
    }

    // The last word completed with zero bits, then the end of image; the stream's length.
    int64_t End(sWordWriter& out)
    {
        uint8_t tail[kEndBytes];
        int64_t n = 0;
        if (out.fCount > 0) {
            StoreLE32(tail, uint32_t(out.fBits >> 32));
            n = 4;
        }
        tail[n++] = 0xFF;
        tail[n++] = 0xD9;
        if (WaitForRoom(out.fOut, n) == 0)
            return 0;
        for (int64_t i = 0; i < n; ++i) {
            *out.fOut++ = tail[i];
            Wrap(out.fOut);
        }
        out.fBits = 0;
        out.fCount = 0;
        return At(out.fOut);
    }
};

bool CLosslessJpegWriter::StartBands()
{
    const int64_t rowSamples = RowSamples();
    const int32_t rows = fFrame.fY;
    const int32_t cores = std::min(GetUsableProcessorCount(), 16);
    if (IsStandard() || fRestartInterval > 0 || fInflatePercent > 0 || fRowsEncoded != 0 || cores < 2 ||
        !fSamples || rowSamples * rows < kBandMinimumSamples)
        return false;
    auto state = std::make_unique<sBandState>();
    const int32_t bandCount = std::min(cores * kBandsPerThread, rows);
    state->fBands.resize(size_t(bandCount));
    int32_t mostRows = 0;
    for (int32_t b = 0; b < bandCount; ++b) {
        state->fBands[size_t(b)].fFirstRow = int32_t(int64_t(rows) * b / bandCount);
        state->fBands[size_t(b)].fEndRow = int32_t(int64_t(rows) * (b + 1) / bandCount);
        mostRows = std::max(mostRows, state->fBands[size_t(b)].fEndRow - state->fBands[size_t(b)].fFirstRow);
    }
    state->fBandBytes = size_t(int64_t(mostRows) * RowReserve() + 8);
    state->fSpare.reserve(size_t(bandCount));      // never grown on a band's thread
    state->fOutput = fOutput;
    state->fOutAt = fOutput + fLength;
    state->fRingBytes = fRingBytes;
    state->fFinal = fLength;
    sBandState& st = *state;
    const sCategoryCodes codes = CategoryCodes();
    const auto work = [&st, codes, categories = fCategories.data(), predictor = fPredictor, nf = int32_t(fFrame.fNf),
                       samples = fSamples, rowSamples] {
        for (int32_t b; !st.fCancelled && (b = st.fNext++) < int32_t(st.fBands.size());) {
            sBandState::sBand& band = st.fBands[size_t(b)];
            {
                // The encoder writes every byte it stores: a spare buffer needs no clearing.
                std::lock_guard<std::mutex> lock(st.fMutex);
                if (!st.fSpare.empty()) {
                    band.fBytes = std::move(st.fSpare.back());
                    st.fSpare.pop_back();
                }
            }
            if (!band.fBytes)
                band.fBytes.reset(new (std::nothrow) uint8_t[st.fBandBytes]);
            if (band.fBytes) {
                sWordWriter w{0, 0, band.fBytes.get()};
                for (int32_t r = band.fFirstRow; r < band.fEndRow && !st.fCancelled; ++r)
                    EncodeOwnRowOf(w, codes, categories, predictor, nf, samples + int64_t(r) * rowSamples,
                                   int32_t(rowSamples));
                band.fWords = uint64_t(w.fOut - band.fBytes.get()) / 4;
                band.fLastBits = w.fBits;
                band.fLastCount = w.fCount;
            }
            std::unique_lock<std::mutex> lock(st.fMutex);
            band.fEncoded = true;
            if (!band.fBytes)
                st.fFailed = true;
            if (st.fJoining)
                continue;
            // This thread joins every band that is ready, in order, outside the lock.
            st.fJoining = true;
            while (st.fJoined < st.fBands.size() && st.fBands[st.fJoined].fEncoded && !st.fFailed) {
                sBandState::sBand& next = st.fBands[st.fJoined];
                const bool last = st.fJoined + 1 == st.fBands.size();
                lock.unlock();
                sWordWriter out{st.fOutBits, st.fOutCount, st.fOutAt};
                int64_t length = 0;
                const bool joined = st.Join(next, out) && (!last || (length = st.End(out)) > 0);
                lock.lock();
                if (!joined) {
                    st.fFailed = true;
                    st.fGaveUp = true;
                    st.fCancelled = true;
                    break;
                }
                if (!last)
                    st.fSpare.push_back(std::move(next.fBytes));
                next.fBytes.reset();
                st.fOutBits = out.fBits;
                st.fOutCount = out.fCount;
                st.fOutAt = out.fOut;
                ++st.fJoined;
                st.fFinal = last ? length : st.At(st.fOutAt);
                st.fComplete = last;
                st.fJoinedMore.notify_all();
            }
            st.fJoining = false;
            if (st.fFailed) {
                st.fComplete = true;
                st.fJoinedMore.notify_all();
            }
        }
    };
    try {
        for (int32_t t = 0; t < cores; ++t)
            state->fThreads.emplace_back(work);
    } catch (const std::system_error&) {
        if (state->fThreads.empty())
            return false;                       // the caller encodes row by row
    }
    fBands = std::move(state);
    return true;
}

bool CLosslessJpegWriter::StartBandedEncode(uint8_t* output, int32_t capacity)
{
    if (Begin(output, capacity, false) != kNoErr)
        return false;
    UpdateLargeLosslessLevel();
    return int64_t(EffectiveCapacity(capacity)) >= GetWorstCaseLength() && StartBands();
}

bool CLosslessJpegWriter::StartBandedEncodeInRing(int32_t ringBytes)
{
    if (ringBytes <= 0)
        return false;
    fRing.reset(new (std::nothrow) uint8_t[size_t(ringBytes) + kRingSlack]);
    if (fRing && Begin(fRing.get(), ringBytes, false) == kNoErr) {
        UpdateLargeLosslessLevel();
        fRingBytes = ringBytes;
        if (StartBands())
            return true;
    }
    fBegun = false;
    fOutput = fMainOutput = nullptr;
    fRingBytes = 0;
    fRing.reset();
    return false;
}

int64_t CLosslessJpegWriter::WaitForFinalBytes(int64_t bytes, bool& complete)
{
    complete = true;
    if (!fBands)
        return fLength;
    sBandState& st = *fBands;
    std::unique_lock<std::mutex> lock(st.fMutex);
    // A join that waits for room has made final all it could: the ring less the stream's end.
    const auto enough = [&] {
        return st.fFinal >= (st.fRingBytes > 0 ? std::min(bytes, st.fReleased + st.fRingBytes - kEndBytes + 1) : bytes);
    };
    st.fJoinedMore.wait(lock, [&] { return st.fComplete || enough(); });
    complete = st.fComplete;
    return st.fFailed ? 0 : st.fFinal;
}

void CLosslessJpegWriter::ReleaseFinalBytes(int64_t bytes)
{
    if (!fBands)
        return;
    {
        std::lock_guard<std::mutex> lock(fBands->fMutex);
        fBands->fReleased = std::max(fBands->fReleased, std::min(bytes, fBands->fFinal));
    }
    fBands->fRoomMade.notify_all();
}

int32_t CLosslessJpegWriter::FinishBandedEncode()
{
    if (!fBands)
        return kErrInvalidArgument;
    bool failed = false, gaveUp = false;
    int64_t length = 0;
    {
        sBandState& st = *fBands;
        std::unique_lock<std::mutex> lock(st.fMutex);
        st.fReaderDone = true;
        st.fRoomMade.notify_all();
        st.fJoinedMore.wait(lock, [&] { return st.fComplete; });
        failed = st.fFailed;
        gaveUp = st.fGaveUp;
        length = st.fFinal;
    }
    fBands.reset();
    fAccumulator = 0;
    fBitCount = 0;
    if (failed || length <= 0) {
        if (gaveUp)
            DebugLog("Lossless encode of %ux%u in bands stopped after %lld bytes: they were not taken from its ring",
                     fFrame.fX, fFrame.fY, (long long)length);
        else
            DebugLog("Lossless encode of %ux%u in bands failed: no memory for a band", fFrame.fX, fFrame.fY);
        return kErrFailed;
    }
    fLength = uint32_t(length);
    fRowsEncoded = fFrame.fY;
    return int32_t(fLength);
}

int32_t CLosslessJpegWriter::Encode(uint8_t* output, int32_t capacity)
{
    if (int32_t err = Begin(output, capacity, false); err != kNoErr)
        return err;
    if (!fSamples) {
        DebugLog("Lossless writer given no samples");
        return kErrInvalidArgument;
    }
    UpdateLargeLosslessLevel();
    // Room for the worst case: the bands cannot stop short, so they give what row by row gives.
    if (int64_t(EffectiveCapacity(capacity)) >= GetWorstCaseLength() && StartBands())
        return FinishBandedEncode();
    EncodeRows(int64_t(EffectiveCapacity(capacity)) - RowReserve(), fFrame.fY);
    if (fRowsEncoded < fFrame.fY) {
        DebugLog("Lossless encode of %ux%u stopped at row %u: an output of %d bytes is too small (%lld needed at most)",
                 fFrame.fX, fFrame.fY, fRowsEncoded, capacity, (long long)GetWorstCaseLength());
        return kErrFailed;
    }
    FlushBits();
    WriteByte(0xFF);
    WriteByte(0xD9);
    return int32_t(fLength);
}

int32_t CLosslessJpegWriter::EncodeAvailable(uint32_t rowsAvailable)
{
    if (fBegun && fFlushed)
        return int32_t(fLength);                 // every row is in the stream already
    if (!fBegun || !fSamples || (fOverflowing && fOverflow.empty())) {
        DebugLog("Lossless writer not ready: begun %d, samples %d, overflow taken %d", fBegun, fSamples != nullptr,
                 fOverflowing && fOverflow.empty());
        return kErrInvalidArgument;
    }
    UpdateLargeLosslessLevel();
    const uint32_t rows = std::min<uint32_t>(rowsAvailable, fFrame.fY);
    const int64_t reserve = RowReserve();
    if (!fOverflowing) {
        EncodeRows(int64_t(EffectiveCapacity(fCapacity)) - reserve, rows);
        if (fRowsEncoded < rows) {
            if (!fAllowOverflow) {
                if (!fReportedFull)
                    DebugLog("Lossless encode stopped at row %u of %u: an output of %d bytes is full", fRowsEncoded,
                             fFrame.fY, fCapacity);
                fReportedFull = true;
                return kErrFailed;
            }
            // Continue in a buffer of our own, sized at twice the projected rest of the stream.
            const int64_t projected = fRowsEncoded > 0 ? int64_t(fLength) * fFrame.fY / fRowsEncoded - fLength
                                                       : GetWorstCaseLength();
            fOverflow.resize(size_t(std::max<int64_t>(2 * projected, 4 * reserve)));
            fSavedLength = int32_t(fLength);
            fOutput = fOverflow.data();
            fLength = 0;
            fOverflowing = true;
        }
    }
    if (fOverflowing) {
        for (;;) {
            EncodeRows(int64_t(fOverflow.size()) - reserve, rows);
            if (fRowsEncoded >= rows)
                break;
            fOverflow.resize(fOverflow.size() * 2);   // the projection was short: grow, never drop rows
            fOutput = fOverflow.data();
        }
    }
    if (fRowsEncoded == fFrame.fY && !fFlushed) {
        FlushBits();
        fFlushed = true;
    }
    if (fOverflowing)
        fOverflowLength = int32_t(fLength);
    return int32_t(fLength);
}

int32_t CLosslessJpegWriter::EncodeAvailableSamples(uint16_t* samples, uint32_t sampleCount)
{
    fSamples = samples;
    if (RowSamples() <= 0) {
        DebugLog("Lossless writer has rows of %u x %u samples: nothing to encode", fFrame.fX, fFrame.fNf);
        return kErrInvalidArgument;
    }
    return EncodeAvailable(sampleCount / uint32_t(RowSamples()));
}

std::vector<uint8_t> CLosslessJpegWriter::TakeOverflowBuffer()
{
    std::vector<uint8_t> buffer;
    buffer.swap(fOverflow);
    buffer.resize(size_t(fOverflowLength));
    if (fOverflowing)
        fOutput = nullptr;
    return buffer;
}

void CLosslessJpegWriter::WriteHistogram()
{
    std::fill(std::begin(fHistogram), std::end(fHistogram), 0);
    if (fValid && fSamples && (fPredictor == 8 || fPredictor == 9)) {
        const int32_t samples = RowSamples();
        for (uint32_t r = 0; r < fFrame.fY; ++r) {
            const uint16_t* row = fSamples + int64_t(r) * samples;
            if (fPredictor == 8) {
                int32_t a = 32768, b = 32768;
                for (int32_t i = 0; i < samples; i += 2) {
                    ++fHistogram[fCategories[Difference(row[i], a)]];
                    ++fHistogram[fCategories[Difference(row[i + 1], b)]];
                    a = row[i];
                    b = row[i + 1];
                }
            } else {
                int32_t x1 = 0, x2 = 0, x3 = 0;
                for (int32_t i = 0; i < samples; i += 8) {
                    uint32_t width = 1;
                    for (int32_t j = i; j < std::min(samples, i + 8); ++j) {
                        width = std::max<uint32_t>(width, fCategories[Difference(row[j], x2 + ((x1 - x3) >> 1))]);
                        x3 = x2;
                        x2 = x1;
                        x1 = row[j];
                    }
                    ++fHistogram[width];
                }
            }
        }
    }
    FILE* file = std::fopen("Histogram.txt", "a");
    if (!file) {
        DebugMessage("Cannot append to Histogram.txt");
        return;
    }
    std::fprintf(file, "%d\n", fPredictor > 9 ? 0 : fPredictor);
    for (int i = 0; i <= 16; ++i)
        std::fprintf(file, "%d\t%d\n", i, fHistogram[i]);
    std::fclose(file);
}
