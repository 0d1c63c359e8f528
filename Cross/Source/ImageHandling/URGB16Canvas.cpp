#include "URGB16Canvas.h"

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr uint32_t kHeaderBytes = 512;
constexpr uint32_t kFirstEntry = 10;        // "II", 42, the directory offset 8, the entry count
constexpr uint32_t kEntryBytes = 12;
constexpr uint32_t kLayouts = 6;

// Per layout: samples per stored pixel, bytes per stored sample, and what the dump holds per
// pixel: samples, bits per sample, bytes per pixel, photometric.
struct sLayout {
    uint32_t fSamples;
    uint32_t fSampleBytes;
    uint32_t fDumpSamples;
    uint32_t fDumpBits;
    uint32_t fDumpPixelBytes;
    uint32_t fPhotometric;
};
constexpr sLayout kLayoutFacts[kLayouts] = {
    {1, 2, 1, 16, 2, 1},    // Bayer mosaic, dumped as grey
    {4, 2, 4, 16, 8, 1},    // RGBA, dumped as four grey samples without an extra-samples tag
    {3, 1, 3, 8, 3, 2},
    {3, 2, 3, 16, 6, 2},
    {3, 4, 3, 16, 6, 2},    // floats, dumped as 16-bit
    {4, 4, 3, 16, 6, 2},    // floats, dumped as 16-bit without alpha
};

// Segments of the glyphs, by mask bit: where each starts, as a step from (x, y) in sizes (the
// centre strokes start half a size in), and its direction.
enum { kLeft, kCentre, kRight };
struct sSegment {
    int32_t fColumn;    // kLeft, kCentre or kRight
    int32_t fRow;       // 0 at the baseline, -1 at the middle, -2 at the top
    int32_t fDirection;
};
constexpr sSegment kSegments[12] = {
    {kLeft, -2, 0},       // top
    {kRight, -2, 90},     // upper right
    {kRight, -1, 90},     // lower right
    {kLeft, 0, 0},        // bottom
    {kLeft, 0, 270},      // lower left
    {kLeft, -1, 270},     // upper left
    {kLeft, -1, 0},       // middle
    {kLeft, -1, 315},     // diagonal up
    {kLeft, -1, 45},      // diagonal down
    {kCentre, -2, 90},    // upper centre
    {kCentre, -1, 90},    // lower centre
    {kLeft, 0, 315},      // long diagonal
};

constexpr uint16_t kDigitMasks[10] = {63, 6, 91, 79, 102, 109, 124, 7, 127, 103};
constexpr uint16_t kLetterMasks[26] = {119, 124, 57, 94, 121, 113, 61, 118, 4, 14, 432, 56, 55,
                                       84, 92, 115, 103, 80, 109, 1537, 62, 2098, 294, 2304, 102, 153};

std::atomic<int32_t> gDumpCounter{0};

// 0 for 0 and below (and NaN), 65535 for 1 and above.
uint16_t FloatTo16(float value)
{
    if (!(value > 0))
        return 0;
    if (value >= 1)
        return 65535;
    return uint16_t(value * 65536);
}

void Put16(uint8_t* at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

void Put32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}
}   // namespace

CRGB16Canvas::CRGB16Canvas(void* pixels, int32_t width, int32_t height, uint32_t layout, int32_t stride)
    : fPixels(pixels), fWidth(width), fHeight(height), fStride(uint32_t(stride > 0 ? stride : std::max(width, 0))),
      fLayout(layout)
{
    SetPen(1, 0, 0, 1);
}

CRGB16Canvas::~CRGB16Canvas() = default;

void CRGB16Canvas::SetPen(float red, float green, float blue, float alpha)
{
    const float values[4] = {red, green, blue, alpha};
    for (int i = 0; i < 4; ++i) {
        const float v = values[i] > 0 ? std::min(values[i], 1.0f) : 0.0f;   // NaN counts as 0
        fPenFloat[i] = v;
        fPen[i] = uint16_t(v * 65535);
    }
}

void CRGB16Canvas::SetPen16(uint16_t red, uint16_t green, uint16_t blue, uint16_t alpha)
{
    const uint16_t values[4] = {red, green, blue, alpha};
    for (int i = 0; i < 4; ++i) {
        fPen[i] = values[i];
        fPenFloat[i] = values[i] / 65535.0f;
    }
}

void CRGB16Canvas::PutPixel(int32_t column, int32_t row)
{
    if (!fPixels || column < 0 || column >= fWidth || row < 0 || row >= fHeight || fLayout >= kLayouts)
        return;
    const size_t pixel = size_t(column) + size_t(row) * fStride;
    const size_t sample = pixel * kLayoutFacts[fLayout].fSamples;
    switch (fLayout) {
    case kLayoutMosaic16:
        // RGGB: red on even rows and columns, blue on odd ones, green between.
        static_cast<uint16_t*>(fPixels)[pixel] = fPen[row % 2 + column % 2];
        break;
    case kLayoutRGBA16:
        std::copy_n(fPen, 4, static_cast<uint16_t*>(fPixels) + sample);
        break;
    case kLayoutRGB8:
        for (int c = 0; c < 3; ++c)
            static_cast<uint8_t*>(fPixels)[sample + size_t(c)] = uint8_t(fPen[c] >> 8);
        break;
    case kLayoutRGB16:
        std::copy_n(fPen, 3, static_cast<uint16_t*>(fPixels) + sample);
        break;
    case kLayoutRGBFloat:
        std::copy_n(fPenFloat, 3, static_cast<float*>(fPixels) + sample);
        break;
    case kLayoutRGBAFloat:
        std::copy_n(fPenFloat, 4, static_cast<float*>(fPixels) + sample);
        break;
    }
}

uint32_t CRGB16Canvas::GlyphMask(char character)
{
    const unsigned char c = static_cast<unsigned char>(character);
    if (c >= '0' && c <= '9')
        return kDigitMasks[c - '0'];
    if (const int lower = std::tolower(c); lower >= 'a' && lower <= 'z')
        return kLetterMasks[lower - 'a'];
    if (c == '_')
        return 8;
    if (c == '-')
        return 64;
    return 0;
}

void CRGB16Canvas::StampText(const char* text)
{
    if (!text)
        return;
    const int64_t length = int64_t(std::strlen(text));
    int32_t advance = int32_t(fWidth / (length + 2));
    if (int64_t(fHeight) < 3 * int64_t(advance))
        advance = fHeight / 3;
    DrawText(text, advance, 3 * advance / 4, advance, advance + fHeight / 2);
}

void CRGB16Canvas::DrawText(const char* text, int32_t advance, int32_t size, int32_t x, int32_t y)
{
    if (!text)
        return;
    for (const char* c = text; *c; ++c, x += advance)
        if (const uint32_t mask = GlyphMask(*c))
            DrawGlyph(mask, size, x, y);
}

void CRGB16Canvas::DrawGlyph(uint32_t mask, int32_t size, int32_t x, int32_t y)
{
    for (uint32_t bit = 0; bit < std::size(kSegments); ++bit) {
        if (!(mask & (1u << bit)))
            continue;
        const sSegment& s = kSegments[bit];
        const int32_t columns[] = {x, x + size / 2, x + size};
        DrawStroke(columns[s.fColumn], y + s.fRow * size, size, s.fDirection);
    }
}

void CRGB16Canvas::DrawStroke(int32_t x, int32_t y, int32_t length, int32_t direction)
{
    // A point `along` the stroke and `across` beside it.
    const auto plot = [&](int32_t along, int32_t across, int32_t x0, int32_t y0) {
        switch (direction) {
        case 0: PutPixel(x0 + along, y0 + across); break;
        case 45: PutPixel(x0 + along - across, y0 + along + across); break;
        case 90: PutPixel(x0 + across, y0 + along); break;
        case 270: PutPixel(x0 - across, y0 - along); break;
        case 315: PutPixel(x0 + along + across, y0 - along + across); break;
        default: break;   // no glyph asks for other directions
        }
    };
    const bool diagonal = direction == 45 || direction == 315;
    const int32_t inset = length / 40 + (diagonal ? length / 10 : 0);
    for (int32_t along = inset; along < length - inset; ++along)
        plot(along, 0, x, y);
    if (!diagonal && length >= 20) {
        // Parallel lines on both sides, each two points shorter than the one inside it.
        for (int32_t i = 1; i <= length / 10 - 1 && inset + i < length - i - inset; ++i)
            for (int32_t along = inset + i; along < length - inset - i; ++along) {
                plot(along, i, x, y);
                plot(along, -i, x, y);
            }
    } else if (diagonal && length > 13) {
        // Copies of the centre line shifted one step down or up and one step right.
        const int32_t sign = direction == 45 ? 1 : -1;
        for (int32_t i = 1; i <= length / 7 - 1 && inset < length - inset - i; ++i)
            for (int32_t along = inset; along < length - inset - i; ++along) {
                plot(along, 0, x, y + sign * i);
                plot(along, 0, x + i, y);
            }
    }
}

bool CRGB16Canvas::DumpTiff(const char* pattern)
{
    if (!pattern)
        return false;
    std::string path = pattern;
    // The number goes in as text: the pattern is never used as a format, so other "%" in a
    // name are kept as they are.
    if (const size_t at = path.find("%d"); at != std::string::npos)
        path.replace(at, 2, std::to_string(++gDumpCounter));
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.size() - dot < 4)
        return false;
    std::string extension = path.substr(dot + 1, 3);
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension != "tif")
        return false;
    return WriteTiff(path.c_str());
}

bool CRGB16Canvas::AddEntry(uint16_t tag, uint16_t type, uint32_t count, const uint32_t* values)
{
    uint8_t* header = fHeader.get();
    const uint32_t valueBytes = type == eTiffShort ? 2 : 4;
    const uint32_t entries = (fHeaderUsed - kFirstEntry) / kEntryBytes;
    uint32_t index = 0;
    while (index < entries && uint32_t(header[kFirstEntry + index * kEntryBytes] |
                                       header[kFirstEntry + index * kEntryBytes + 1] << 8) < tag)
        ++index;
    uint8_t* entry = header + kFirstEntry + index * kEntryBytes;
    const bool replace = index < entries && uint32_t(entry[0] | entry[1] << 8) == tag;
    const uint32_t total = count * valueBytes;
    // Room for the entry and the next-directory offset after the last one.
    const uint32_t usedAfter = fHeaderUsed + (replace ? 0 : kEntryBytes);
    const uint32_t freeEnd = total > 4 ? (fHeaderFreeEnd - total) & ~1u : fHeaderFreeEnd;
    if (total > fHeaderFreeEnd || usedAfter + 4 > freeEnd) {
        DebugMessage("CRGB16Canvas::WriteTiff: tag %u does not fit into the %u-byte header", tag, fHeaderSize);
        return false;
    }
    if (!replace) {
        std::memmove(entry + kEntryBytes, entry, fHeaderUsed - (kFirstEntry + index * kEntryBytes));
        fHeaderUsed += kEntryBytes;
    }
    Put16(entry, tag);
    Put16(entry + 2, type);
    Put32(entry + 4, count);
    uint8_t* value = entry + 8;
    if (total > 4) {
        fHeaderFreeEnd = freeEnd;
        Put32(entry + 8, freeEnd);
        value = header + freeEnd;
    } else {
        Put32(entry + 8, 0);
    }
    for (uint32_t i = 0; i < count; ++i)
        valueBytes == 2 ? Put16(value + 2 * i, values[i]) : Put32(value + 4 * i, values[i]);
    return true;
}

bool CRGB16Canvas::BuildHeader()
{
    fHeaderSize = kHeaderBytes;
    fHeader = std::make_unique<uint8_t[]>(kHeaderBytes);
    uint8_t* header = fHeader.get();
    header[0] = header[1] = 'I';
    Put16(header + 2, 42);
    Put32(header + 4, 8);
    fHeaderUsed = kFirstEntry;
    fHeaderFreeEnd = kHeaderBytes;

    const sLayout& facts = kLayoutFacts[fLayout];
    const uint32_t zero = 0, one = 1, start = kHeaderBytes;
    const uint32_t stride = fStride, height = uint32_t(fHeight);
    const uint32_t bits[4] = {facts.fDumpBits, facts.fDumpBits, facts.fDumpBits, facts.fDumpBits};
    const uint32_t bytes = uint32_t(uint64_t(height) * stride * facts.fDumpPixelBytes);
    const bool built = AddEntry(kNewSubfile, eTiffLong, 1, &zero) && AddEntry(kImageWidth, eTiffShort, 1, &stride) &&
                       AddEntry(kImageLength, eTiffShort, 1, &height) &&
                       AddEntry(kBitsPerSample, eTiffShort, facts.fDumpSamples, bits) &&
                       AddEntry(kCompression, eTiffShort, 1, &one) &&
                       AddEntry(kPhotometric, eTiffShort, 1, &facts.fPhotometric) &&
                       AddEntry(kStripOffsets, eTiffLong, 1, &start) &&
                       AddEntry(kSamplesPerPixel, eTiffShort, 1, &facts.fDumpSamples) &&
                       AddEntry(kStripByteCounts, eTiffLong, 1, &bytes);
    if (!built)
        return false;
    Put16(header + 8, (fHeaderUsed - kFirstEntry) / kEntryBytes);
    Put32(header + fHeaderUsed, 0);   // no further directory
    return true;
}

bool CRGB16Canvas::WriteTiff(const char* path)
{
    if (!path || !*path)
        return false;
    if (!fPixels || fWidth <= 0 || fHeight <= 0 || fLayout >= kLayouts) {
        DebugMessage("CRGB16Canvas::WriteTiff(%s): nothing to write (%d x %d, layout %u)", path, fWidth, fHeight,
                     fLayout);
        return false;
    }
    const sLayout& facts = kLayoutFacts[fLayout];
    // The sizes travel as SHORT values and the strip's bytes as one LONG.
    if (fStride > 0xFFFF || uint32_t(fHeight) > 0xFFFF ||
        uint64_t(fStride) * uint32_t(fHeight) * facts.fDumpPixelBytes > UINT32_MAX - kHeaderBytes) {
        DebugMessage("CRGB16Canvas::WriteTiff(%s): %u x %d pixels do not fit a dump", path, fStride, fHeight);
        return false;
    }
    if (!BuildHeader())
        return false;
    const std::string target = path[0] == '/' ? std::string(path) : GetDumpFolder() + path;

    // Samples go out in the host's order under an "II" header: this engine runs on
    // little-endian processors only.
    CDumpFile file(target);
    std::FILE* f = file.Get();
    if (!f) {
        DebugMessage("CRGB16Canvas::WriteTiff: cannot open %s", target.c_str());
        return false;
    }
    bool written = std::fwrite(fHeader.get(), 1, kHeaderBytes, f) == kHeaderBytes;
    const size_t pixels = size_t(fStride) * size_t(fHeight);
    if (fLayout <= kLayoutRGB16) {
        const size_t bytes = pixels * facts.fSamples * facts.fSampleBytes;
        written = written && std::fwrite(fPixels, 1, bytes, f) == bytes;
    } else {
        // One line at a time: floats become 16-bit R, G, B.
        const float* source = static_cast<const float*>(fPixels);
        std::vector<uint16_t> line(size_t(fStride) * 3);
        for (int32_t row = 0; row < fHeight && written; ++row) {
            for (size_t i = 0; i < fStride; ++i, source += facts.fSamples)
                for (size_t c = 0; c < 3; ++c)
                    line[i * 3 + c] = FloatTo16(source[c]);
            written = std::fwrite(line.data(), sizeof(uint16_t), line.size(), f) == line.size();
        }
    }
    if (!written || !file.Commit()) {
        DebugMessage("CRGB16Canvas::WriteTiff: writing %s failed", target.c_str());
        return false;
    }
    return true;
}
