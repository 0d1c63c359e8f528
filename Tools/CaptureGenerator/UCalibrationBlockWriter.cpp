#include "UCalibrationBlockWriter.h"

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace {
constexpr uint32_t kHeaderBytes = 428;

class CLittleEndianBytes {
public:
    explicit CLittleEndianBytes(std::vector<uint8_t>& out) : fOut(out) {}
    void U8(uint32_t v) { fOut.push_back(uint8_t(v)); }
    void U16(uint32_t v) { U8(v); U8(v >> 8); }
    void U32(uint32_t v) { U16(v); U16(v >> 16); }
    // Many 16-bit values at once: the images and tables run to millions of bytes, which byte by
    // byte appends make the slowest part of writing a capture.
    template <typename Values>
    void U16Each(const Values& values)
    {
        uint8_t* p = Append(values.size() * 2);
        for (const auto v : values)
            p = Put16(p, uint16_t(v));
    }
    void Bytes(const std::vector<uint8_t>& bytes) { fOut.insert(fOut.end(), bytes.begin(), bytes.end()); }
    // Room for `count` more bytes at the end, to be filled through the pointer returned.
    uint8_t* Append(size_t count)
    {
        const size_t at = fOut.size();
        fOut.resize(at + count);
        return fOut.data() + at;
    }
    static uint8_t* Put16(uint8_t* p, uint16_t v)
    {
        p[0] = uint8_t(v);
        p[1] = uint8_t(v >> 8);
        return p + 2;
    }
    void PadTo4() { while (fOut.size() % 4) U8(0); }
    uint32_t Size() const { return uint32_t(fOut.size()); }
    void Patch32(uint32_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            fOut[at + uint32_t(i)] = uint8_t(v >> (8 * i));
    }
    void Patch16(uint32_t at, uint32_t v)
    {
        fOut[at] = uint8_t(v);
        fOut[at + 1] = uint8_t(v >> 8);
    }

private:
    std::vector<uint8_t>& fOut;
};

// Bits written most significant first into 16-bit words.
class CWordBits {
public:
    void Put(uint32_t value, int32_t bits)
    {
        for (int32_t b = bits - 1; b >= 0; --b) {
            fWord = uint16_t((fWord << 1) | ((value >> b) & 1));
            if (++fFill == 16)
                Flush();
        }
    }
    std::vector<uint8_t> Finish()
    {
        if (fFill > 0) {
            fWord = uint16_t(fWord << (16 - fFill));    // zero bits after the last code
            Flush();
        }
        return std::move(fBytes);
    }

private:
    void Flush()
    {
        fBytes.push_back(uint8_t(fWord));
        fBytes.push_back(uint8_t(fWord >> 8));
        fWord = 0;
        fFill = 0;
    }
    std::vector<uint8_t> fBytes;
    uint16_t fWord = 0;
    int32_t fFill = 0;
};

// The header field offsets the writer fills after the sections are placed.
enum : uint32_t {
    kLength = 4, kDataStart = 24, kImageCoding = 28, kDarkRowsOffset = 88, kImagesOffset = 92,
    kDiffusionOffset = 96, kDefectPixelsOffset = 100, kColumnOffsetsOffset = 104, kDefectColumnsOffset = 108,
    kCodedBase = 112, kLinearisationOffset = 136, kLinearisationPoints = 140, kTileGainsOffset = 144
};

void WriteHeader(CLittleEndianBytes& out, const sCalibrationBlock& b)
{
    for (char c : b.fMagic)
        out.U8(uint8_t(c));
    out.U32(0);                                 // length, patched
    out.U32(0);
    out.U32(b.fSerial);                         // 12: the sensor's serial, naming its dark file
    out.U32(0);
    out.U32(0);
    out.U32(0);                                 // dataStart, patched
    out.U32(b.fImageCoding ? 1 : 0);
    out.U16(b.fVersion);                        // 32
    out.U16(b.fYear);
    out.U8(b.fMonth);
    out.U8(b.fDay);
    out.U8(0); out.U8(0); out.U8(0);
    out.U8(b.fFixedPointShift);                 // 41
    out.U16(0);
    out.U16(b.fWidth);                          // 44
    out.U16(b.fHeight);
    out.U16(b.fFrameLeft); out.U16(b.fFrameTop); out.U16(b.fFrameRight); out.U16(b.fFrameBottom);
    out.U16(uint32_t(b.fDarkRows.size() / (b.fWidth ? b.fWidth : 1)));   // 56 darkRows
    out.U16(b.fImageLeft); out.U16(b.fImageTop);
    out.U16(b.fDarkRowsStart);                  // 62
    out.U16(0);
    out.U16(b.fCcdType);                        // 66
    out.U32(0); out.U32(0); out.U16(0);
    out.U16(b.fDarkDefectThreshold);            // 78
    out.U16(b.fChannelGainShift);               // 80
    for (uint16_t g : b.fChannelGain)
        out.U16(g);
    assert(out.Size() == kDarkRowsOffset);
    for (int i = 0; i < 6; ++i)                 // 88..108: section offsets, patched
        out.U32(0);
    out.U32(0);                                 // 112 codedBase, patched
    for (int i = 0; i < 10; ++i)
        out.U16(0);
    out.U32(0);                                 // 136 linearisation offset
    out.U32(0);                                 // 140 points
    out.U32(0);                                 // 144 tile gains offset
    for (int i = 0; i < 12; ++i)
        out.U8(0);
    assert(out.Size() == 160);
    out.U16(b.fReadouts);                       // 160
    out.U16(b.fGainCodeBase);
    out.U16(b.fGainCodeStep);
    out.U16(b.fSmearStart[0]); out.U16(b.fSmearStart[1]);
    out.U16(uint16_t(b.fSmearSlope[0])); out.U16(uint16_t(b.fSmearSlope[1]));
    for (int i = 0; i < 6; ++i)
        out.U16(0);
    assert(out.Size() == 186);
    out.U16(b.fFlags);                          // 186
    out.U16(b.fGainFactor);
    out.U16(0);
    out.U32(0);                                 // 192 extraOffset
    out.U32(b.fIrFilter);
    for (uint16_t d : b.fDisplacement)          // 200
        out.U16(d);
    while (out.Size() < 254)
        out.U8(0);
    out.U16(b.fSplitRow);                       // 254
    while (out.Size() < kHeaderBytes)
        out.U8(0);
}

bool EightBitImages(const sCalibrationBlock& b)
{
    return b.fVersion >= 20 && b.fGainCodeBase != 0;
}

// The 16-bit layout of section B: per column pair, both dark values plus 2048, then both gains.
std::vector<uint16_t> SixteenBitImageWords(const sCalibrationBlock& b)
{
    std::vector<uint16_t> words;
    if (b.fPixelDark.empty())
        return words;
    words.reserve(size_t(b.fWidth) * b.fHeight * 2);
    for (uint32_t y = 0; y < b.fHeight; ++y)
        for (uint32_t x = 0; x + 1 < b.fWidth; x += 2) {
            const size_t i = size_t(y) * b.fWidth + x;
            words.push_back(uint16_t(b.fPixelDark[i] + 2048));
            words.push_back(uint16_t(b.fPixelDark[i + 1] + 2048));
            words.push_back(b.fPixelGain[i]);
            words.push_back(b.fPixelGain[i + 1]);
        }
    return words;
}

void WriteSixteenBitImages(CLittleEndianBytes& out, const sCalibrationBlock& b)
{
    const uint32_t pairs = b.fWidth / 2u;
    uint8_t* p = out.Append(size_t(b.fHeight) * pairs * 8);
    for (uint32_t y = 0; y < b.fHeight; ++y)
        for (uint32_t x = 0; x + 1 < b.fWidth; x += 2) {
            const size_t i = size_t(y) * b.fWidth + x;
            p = CLittleEndianBytes::Put16(p, uint16_t(b.fPixelDark[i] + 2048));
            p = CLittleEndianBytes::Put16(p, uint16_t(b.fPixelDark[i + 1] + 2048));
            p = CLittleEndianBytes::Put16(p, b.fPixelGain[i]);
            p = CLittleEndianBytes::Put16(p, b.fPixelGain[i + 1]);
        }
}

void WriteEightBitImages(CLittleEndianBytes& out, const sCalibrationBlock& b)
{
    // Each row is stored from both ends: word 2k holds the dark codes and word 2k+1 the gain codes
    // of column k (low byte) and of column width-1-k (high byte).
    uint8_t* p = out.Append(size_t(b.fHeight) * (b.fWidth / 2u) * 4);
    for (uint32_t y = 0; y < b.fHeight; ++y) {
        const size_t row = size_t(y) * b.fWidth;
        for (uint32_t k = 0; k < b.fWidth / 2u; ++k) {
            const size_t left = row + k, right = row + b.fWidth - 1 - k;
            *p++ = uint8_t(b.fDarkCodes[left]);
            *p++ = uint8_t(b.fDarkCodes[right]);
            *p++ = uint8_t(b.fGainCodes[left]);
            *p++ = uint8_t(b.fGainCodes[right]);
        }
    }
}

void WriteDiffusion(CLittleEndianBytes& out, const sCalibrationBlock& b)
{
    const uint32_t perRow = b.fDiffusionPerRow;
    auto entry = [&](uint32_t row, uint32_t i) { return uint16_t(b.fDiffusion[size_t(row) * perRow + i]); };
    switch (b.fDiffusionLayout) {
    case eDiffusionLayout::kHeaded: {
        const uint32_t head[6] = {1, 0, 26 * 4, perRow, 0, 0};
        for (uint32_t v : head)
            out.U32(v);
        for (int i = 0; i < 20; ++i)
            out.U32(0);
        out.U16Each(b.fDiffusion);
        break;
    }
    case eDiffusionLayout::kOld: {
        // Ten values per row first, stored in the order w0..w9 that the reader scatters as
        // entries 0, 5, 2, 6, 3, 7, 4, 9, 1, 8; then five values per row, entries 10 to 14.
        assert(perRow == 15);
        static constexpr uint32_t kEntryOfW[10] = {0, 5, 2, 6, 3, 7, 4, 9, 1, 8};
        for (uint32_t y = 0; y < b.fHeight; ++y)
            for (uint32_t w = 0; w < 10; ++w)
                out.U16(entry(y, kEntryOfW[w]));
        for (uint32_t y = 0; y < b.fHeight; ++y)
            for (uint32_t i = 10; i < 15; ++i)
                out.U16(entry(y, i));
        break;
    }
    case eDiffusionLayout::kNew:
        out.U16Each(b.fDiffusion);
        break;
    case eDiffusionLayout::kNone:
        break;
    }
}
}

std::vector<uint8_t> EncodeImageCodeStream(const std::vector<uint16_t>& samples)
{
    CWordBits bits;
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint16_t prediction = i >= 4 ? samples[i - 4] : 0;
        const int32_t k = (i % 4) < 2 ? 8 : 10;
        const uint32_t half = 1u << (k - 1), allOnes = (1u << k) - 1;
        // The difference as the reader sees it: code - half, modulo 2^16.
        const int32_t difference = int16_t(uint16_t(samples[i] - prediction));
        const int32_t code = difference + int32_t(half);
        if (code >= 0 && uint32_t(code) < allOnes) {
            bits.Put(uint32_t(code), k);
        } else {
            bits.Put(allOnes, k);
            bits.Put(uint16_t(samples[i] - prediction + half), 16);   // wraps modulo 2^16
        }
    }
    return bits.Finish();
}

std::vector<uint8_t> WriteCalibrationBlock(const sCalibrationBlock& b)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(kHeaderBytes + 64 * 4 + 1024 + 2 * (b.fColumnOffsets.size() + b.fDarkRows.size() + b.fDiffusion.size() +
                  2 * b.fPixelDark.size() + b.fDarkCodes.size() + b.fSegments.size() + 2 * b.fPoints.size() + b.fTiles.size()) +
                  4 * b.fDefectColumns.size() + 4 * size_t(b.fHeight) + 4 * b.fDefectPixels.size() * 2);
    CLittleEndianBytes out(bytes);
    WriteHeader(out, b);
    const uint32_t dataStart = out.Size();
    out.Patch32(kDataStart, dataStart);

    if (b.fDiffusionLayout != eDiffusionLayout::kNone && !b.fDiffusion.empty()) {
        out.Patch32(kDiffusionOffset, out.Size());
        WriteDiffusion(out, b);
        out.PadTo4();
    }
    if (!b.fDefectPixels.empty()) {
        out.Patch32(kDefectPixelsOffset, out.Size());
        for (const std::vector<uint32_t>& row : b.fDefectPixels) {
            out.U16(uint32_t(row.size()));      // in effect
            out.U16(uint32_t(row.size()));      // stored
            for (uint32_t entry : row) {
                out.U16(entry & 0xFFFF);        // low word first
                out.U16(entry >> 16);
            }
        }
        out.PadTo4();
    }
    if (!b.fDefectColumns.empty()) {
        out.Patch32(kDefectColumnsOffset, out.Size());
        out.U16(uint32_t(b.fDefectColumns.size()));
        for (const sDefectColumn& c : b.fDefectColumns) {
            out.U16(c.fColumn);
            out.U16(c.fKind);
            out.U16(c.fRow);
            out.U16(c.fValue);
        }
        out.PadTo4();
    }
    if (!b.fSegments.empty() || !b.fPoints.empty()) {
        out.Patch32(kLinearisationOffset, out.Size());
        if (!b.fSegments.empty()) {
            out.U16(1);
            out.U16(0);
            out.U16(0);
            for (int16_t v : b.fSegments)
                out.U16(uint16_t(v));
        } else {
            out.Patch32(kLinearisationPoints, uint32_t(b.fPoints.size()));
            for (const auto& [x, y] : b.fPoints) {
                out.U16(x);
                out.U16(y);
            }
        }
        out.PadTo4();
    }
    if (!b.fTiles.empty()) {
        out.Patch32(kTileGainsOffset, out.Size());
        const uint16_t head[16] = {1, b.fTileWidth, b.fTileHeight, b.fTilesAcross, b.fTilesDown};
        for (uint16_t v : head)
            out.U16(v);
        out.U16Each(b.fTiles);
        out.PadTo4();
    }
    // The column offsets, the dark rows and the per-pixel images come last, the images at the
    // very end, as on a back: a read up to the images' offset then keeps every list before them.
    const bool hasImages = EightBitImages(b) ? !b.fDarkCodes.empty() : !b.fPixelDark.empty();
    const bool coded = b.fImageCoding && !EightBitImages(b) && (!b.fColumnOffsets.empty() || !b.fDarkRows.empty());
    out.Patch32(kImageCoding, coded ? 1 : 0);
    if (coded) {
        // One stream from the first of the column offsets and the dark rows: those, then the
        // 16-bit image layout. The offsets of the sections inside it mark where the stream ends,
        // and codedBase is chosen so that the reader's sample count comes out exact.
        std::vector<uint16_t> samples;
        for (int16_t v : b.fColumnOffsets)
            samples.push_back(uint16_t(v + 2048));
        samples.insert(samples.end(), b.fDarkRows.begin(), b.fDarkRows.end());
        const std::vector<uint16_t> images = SixteenBitImageWords(b);
        samples.insert(samples.end(), images.begin(), images.end());
        const std::vector<uint8_t> stream = EncodeImageCodeStream(samples);
        const uint32_t start = out.Size();
        out.Patch32(b.fColumnOffsets.empty() ? kDarkRowsOffset : kColumnOffsetsOffset, start);
        out.Bytes(stream);
        const uint32_t before = uint32_t(samples.size() - images.size()) * 2;
        while (out.Size() < before + dataStart)
            out.U8(0);                          // keeps codedBase above 0 for very short streams
        out.PadTo4();
        const uint32_t end = out.Size();
        if (!b.fColumnOffsets.empty() && !b.fDarkRows.empty())
            out.Patch32(kDarkRowsOffset, end);
        if (hasImages)
            out.Patch32(kImagesOffset, end);
        // samples = (imagesOffset - codedBase + 4 x width x height) / 2
        out.Patch32(kCodedBase, end - before);
        // The block goes on past the stream, so that the sections marked at its end lie inside
        // the block; a read cut at the images' offset still keeps the whole stream.
        out.U32(0);
    } else {
        if (!b.fColumnOffsets.empty()) {
            out.Patch32(kColumnOffsetsOffset, out.Size());
            for (int16_t v : b.fColumnOffsets)
                out.U16(uint16_t(v + 2048));
            out.PadTo4();
        }
        if (!b.fDarkRows.empty()) {
            out.Patch32(kDarkRowsOffset, out.Size());
            out.U16Each(b.fDarkRows);
            out.PadTo4();
        }
        if (hasImages) {
            out.Patch32(kImagesOffset, out.Size());
            if (EightBitImages(b))
                WriteEightBitImages(out, b);
            else
                WriteSixteenBitImages(out, b);
            out.PadTo4();
        }
    }
    out.Patch32(kLength, out.Size());
    return bytes;
}

std::vector<uint8_t> WriteFourOutputBlock(const sCalibrationBlock& header, const sFourOutputTables& t)
{
    sCalibrationBlock plain;
    std::copy(header.fMagic, header.fMagic + 4, plain.fMagic);
    plain.fVersion = header.fVersion;
    plain.fYear = header.fYear;
    plain.fMonth = header.fMonth;
    plain.fDay = header.fDay;
    plain.fSerial = header.fSerial;
    plain.fWidth = header.fWidth;
    plain.fHeight = header.fHeight;
    plain.fFrameLeft = header.fFrameLeft;
    plain.fFrameTop = header.fFrameTop;
    plain.fFrameRight = header.fFrameRight;
    plain.fFrameBottom = header.fFrameBottom;
    plain.fImageLeft = header.fImageLeft;
    plain.fImageTop = header.fImageTop;
    plain.fCcdType = header.fCcdType;
    plain.fIrFilter = header.fIrFilter;
    plain.fReadouts = t.fChannelCount;      // the same word: the correction's channel count
    plain.fSplitRow = t.fGeometry[3];
    std::vector<uint8_t> bytes = WriteCalibrationBlock(plain);
    CLittleEndianBytes out(bytes);
    for (int i = 0; i < 12; ++i)
        out.Patch16(248 + 2 * uint32_t(i), t.fGeometry[i]);
    for (int i = 0; i < 16; ++i)
        out.Patch16(296 + 2 * uint32_t(i), uint16_t(t.fChannelCoef[i]));
    if (!t.fExtra.empty()) {
        out.Patch32(96, out.Size());
        for (int32_t v : t.fExtra)
            out.U32(uint32_t(v));
    }
    // The defect lists end where the linearisation table starts.
    out.Patch32(100, out.Size());
    for (size_t row = 0; row < t.fDefects.size(); ++row) {
        out.U16(uint32_t(row));
        out.U16(uint32_t(t.fDefects[row].size()));
        for (const auto& [column, flags] : t.fDefects[row]) {
            out.U16(uint16_t(column));
            out.U16(uint16_t(flags));
        }
    }
    out.PadTo4();
    out.Patch32(136, out.Size());
    out.U16(1);
    out.U16(uint16_t(t.fSegmentShift));
    out.U16(64);
    for (int16_t v : t.fSegments)
        out.U16(uint16_t(v));
    out.PadTo4();
    // The row list: a 48-byte descriptor (kind 2, data offset, size), then per row its length in
    // words, its item count and the items.
    std::vector<int16_t> words;
    for (size_t row = 0; row < t.fRowItems.size(); ++row) {
        words.push_back(int16_t(2 + t.fRowItems[row].size()));
        words.push_back(row < t.fRowItemCounts.size() ? t.fRowItemCounts[row] : 0);
        words.insert(words.end(), t.fRowItems[row].begin(), t.fRowItems[row].end());
    }
    const uint32_t descriptor = out.Size();
    out.Patch32(228, descriptor);
    out.U16(2);
    out.U16(0);
    out.U32(descriptor + 48);
    out.U32(uint32_t(2 * words.size()));
    while (out.Size() < descriptor + 48)
        out.U8(0);
    out.U16Each(words);
    out.PadTo4();
    // The pixel tables: a directory of seven words, then each table's rows of width / 2 groups
    // of three bytes, two values of n bits each from the group's top bit down.
    const size_t pixels = size_t(header.fWidth) * header.fHeight;
    if (t.fGainBits > 0 && t.fCoefficientBits > 0 && t.fPixelGains.size() == pixels &&
        t.fPixelCoefficients.size() == pixels) {
        out.Patch16(162, t.fGainOffset);
        out.Patch16(164, t.fGainScale);
        const uint32_t directory = out.Size();
        out.Patch32(92, directory);
        const uint32_t stride = 3 * uint32_t(header.fWidth / 2);
        const uint32_t gains = directory + 28, coefficients = gains + stride * header.fHeight;
        for (uint32_t v : {2u, uint32_t(t.fGainBits), uint32_t(t.fCoefficientBits), stride, stride, gains, coefficients})
            out.U32(v);
        const auto table = [&](const std::vector<int16_t>& values, int32_t bits) {
            const uint32_t mask = (1u << bits) - 1;
            uint8_t* p = out.Append(size_t(header.fHeight) * size_t(header.fWidth / 2) * 3);
            for (size_t r = 0; r < header.fHeight; ++r)
                for (size_t k = 0; k < size_t(header.fWidth / 2); ++k) {
                    const size_t i = r * header.fWidth + 2 * k;
                    const uint32_t word = (uint32_t(values[i]) & mask) << (32 - bits) |
                                          (uint32_t(values[i + 1]) & mask) << (32 - 2 * bits);
                    *p++ = uint8_t(word >> 24);
                    *p++ = uint8_t(word >> 16);
                    *p++ = uint8_t(word >> 8);
                }
        };
        table(t.fPixelGains, t.fGainBits);
        table(t.fPixelCoefficients, t.fCoefficientBits);
        while (out.Size() <= directory + 131072)
            out.U8(0);
        out.PadTo4();
    }
    out.Patch32(kLength, out.Size());
    return bytes;
}
