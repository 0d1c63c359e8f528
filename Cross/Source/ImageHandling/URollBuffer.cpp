#include "URollBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {
constexpr int64_t kMaxRingSamples = int64_t(1) << 28;
}   // namespace

CRollBuffer2::CRollBuffer2(const uint16_t* source, int32_t width, int32_t height, int32_t kernelSize,
                           int32_t lineSamples, int32_t padSamples, int32_t repeat, bool usable)
{
    const int32_t quarter = std::max(kernelSize, 0) / 4;
    fNbLines = 4 * quarter + 2;
    fHalf = 2 * quarter;
    fWriteIndex = fNbLines - 1;
    fWidth = width;
    fHeight = height;
    fSource = usable ? source : nullptr;
    fLineSamples = lineSamples;
    fPadSamples = padSamples;
    fRepeat = repeat;
}

CRollBuffer2::~CRollBuffer2() = default;

void CRollBuffer2::Fill()
{
    // A window far taller than any filter needs is a wrong argument, not a request for memory.
    if (!fSource || int64_t(fNbLines) * fLineSamples > kMaxRingSamples)
        return;
    fLines.reset(new std::unique_ptr<uint16_t[]>[size_t(fNbLines)]);
    for (int32_t i = 0; i < fNbLines; ++i)
        fLines[i].reset(new uint16_t[size_t(fLineSamples)]);
    fRowPointers.reset(new uint16_t*[size_t(fNbLines)]);
    FillTop(fSource);
    // The first rows are in their lines already; the rest of the window loads below them, each
    // source row once, and lines past the bottom repeat the line `fRepeat` places up.
    for (int32_t i = fHalf + fTopRowsLoaded; i < fNbLines; ++i) {
        if (i - fHalf < fHeight)
            LoadLine(i - fHalf, i);
        else
            CopyLine(i - fRepeat, i);
    }
    SetRowPointers();
}

void CRollBuffer2::CopyLine(int32_t from, int32_t to)
{
    std::memcpy(fLines[to].get(), fLines[from].get(), size_t(fLineSamples) * sizeof(uint16_t));
}

void CRollBuffer2::SetRowPointers()
{
    for (int32_t i = 0; i < fNbLines; ++i)
        fRowPointers[i] = fLines[(i + fLinesAdvanced) % fNbLines].get() + fPadSamples;
    fRows = fRowPointers.get() + fHalf;
}

uint16_t** CRollBuffer2::AdvanceLine()
{
    if (!fRows)
        return nullptr;
    const int32_t incoming = fLinesAdvanced + fHalf + 2;
    ++fLinesAdvanced;
    ++fWriteIndex;
    const int32_t line = fWriteIndex % fNbLines;
    if (incoming < fHeight)
        LoadLine(incoming, line);
    else
        // Past the bottom the line repeats the one `fRepeat` rows up (for Bayer the same
        // parity), also once the centre itself has left the image, so no stale row shows.
        CopyLine((line - fRepeat + fNbLines) % fNbLines, line);
    SetRowPointers();
    return fRows;
}

CRollBufferBeyer::CRollBufferBeyer(const uint16_t* source, int32_t width, int32_t height, int32_t margin,
                                   int32_t kernelSize)
    : CRollBufferBeyer(source, width, height, margin, kernelSize, true)
{
}

CRollBufferBeyer::CRollBufferBeyer(const uint16_t* source, int32_t width, int32_t height, int32_t margin,
                                   int32_t kernelSize, bool fill)
    : CRollBuffer2(source, width, height, kernelSize, width + 2 * std::max(margin, 0), std::max(margin, 0), 2,
                   source && width >= 2 && height >= 2 && margin >= 0 && int64_t(width) + 2 * int64_t(margin) < INT32_MAX)
{
    if (fill)
        Fill();
}

void CRollBufferBeyer::FillTop(const uint16_t*)
{
    // Rows 0 and 1 at the centre and just below it; above, lines of the centre's parity repeat
    // row 0 and the others row 1 (fHalf is even).
    LoadLine(0, fHalf);
    LoadLine(1, fHalf + 1);
    for (int32_t i = 0; i < fHalf; ++i)
        CopyLine(fHalf + (i & 1), i);
    fTopRowsLoaded = 2;
}

void CRollBufferBeyer::LoadLine(int32_t row, int32_t line)
{
    const uint16_t* in = fSource + int64_t(row) * fWidth;
    uint16_t* out = fLines[line].get() + fPadSamples;
    std::memcpy(out, in, size_t(fWidth) * sizeof(uint16_t));
    for (int32_t x = 1; x <= fPadSamples; ++x) {
        // Sample -x takes sample 1 for odd x, 0 for even x; sample width - 1 + x likewise from
        // the last pair, so every margin sample, an odd margin's outermost one included, keeps
        // the colour of its column.
        out[-x] = in[x & 1 ? 1 : 0];
        out[fWidth - 1 + x] = in[x & 1 ? fWidth - 2 : fWidth - 1];
    }
}

CRollBufferRGB::CRollBufferRGB(const uint16_t* source, int32_t width, int32_t height, int32_t margin,
                               int32_t kernelSize)
    : CRollBufferRGB(source, width, height, margin, kernelSize, true)
{
}

CRollBufferRGB::CRollBufferRGB(const uint16_t* source, int32_t width, int32_t height, int32_t margin,
                               int32_t kernelSize, bool fill)
    : CRollBuffer2(source, width, height, kernelSize, 3 * (width + 2 * std::max(margin, 0)), 3 * std::max(margin, 0), 1,
                   source && width >= 1 && height >= 1 && margin >= 0 &&
                       3 * (int64_t(width) + 2 * int64_t(margin)) < INT32_MAX)
{
    fPadPixels = std::max(margin, 0);
    if (fill)
        Fill();
}

void CRollBufferRGB::FillTop(const uint16_t*)
{
    LoadLine(0, fHalf);
    for (int32_t i = 0; i < fHalf; ++i)
        CopyLine(fHalf, i);
    fTopRowsLoaded = 1;
}

void CRollBufferRGB::LoadLine(int32_t row, int32_t line)
{
    const uint16_t* in = fSource + int64_t(row) * fWidth * 3;
    uint16_t* out = fLines[line].get() + fPadSamples;
    std::memcpy(out, in, size_t(fWidth) * 3 * sizeof(uint16_t));
    const uint16_t* last = in + int64_t(fWidth - 1) * 3;
    for (int32_t p = 1; p <= fPadPixels; ++p)
        for (int32_t c = 0; c < 3; ++c) {
            out[-3 * p + c] = in[c];
            out[int64_t(fWidth - 1 + p) * 3 + c] = last[c];
        }
}

CRollBuffer::CRollBuffer(const uint16_t* source, int32_t width, int32_t height)
    : fWidth(width), fHeight(height), fSource(source)
{
    if (!source || width < 2 || height < 2 || int64_t(width) + kMarginLeft + kMarginRight >= INT32_MAX / kLines)
        return;
    // The right margin is one pair wider than the left, so that the offset +5 of the last
    // sample still lies inside the line.
    fLineSamples = width + kMarginLeft + kMarginRight;
    fStore.reset(new uint16_t[size_t(fLineSamples) * kLines]);
    for (int32_t i = 0; i < kLines; ++i)
        fLines[i] = fStore.get() + int64_t(i) * fLineSamples;
    // Rows 0, 1, 0, 1 above the centre, then rows 0 .. 5 (repeated pairs past a short bottom).
    for (int32_t i = 0; i < kLines; ++i)
        LoadLine(i < kCentre ? (i & 1) : i - kCentre, i);
    fOldest = 0;
    SetRowPointers();
    SetSample(0, 5);
}

CRollBuffer::~CRollBuffer() = default;

void CRollBuffer::LoadLine(int32_t row, int32_t line)
{
    if (row >= fHeight)
        row = fHeight - 2 + ((row - fHeight) & 1);
    const uint16_t* in = fSource + int64_t(row) * fWidth;
    uint16_t* out = fLines[line] + kMarginLeft;
    std::memcpy(out, in, size_t(fWidth) * sizeof(uint16_t));
    for (int32_t x = 1; x <= kMarginLeft; ++x)
        out[-x] = in[x & 1 ? 1 : 0];
    for (int32_t x = 1; x <= kMarginRight; ++x)
        out[fWidth - 1 + x] = in[x & 1 ? fWidth - 2 : fWidth - 1];
}

void CRollBuffer::SetRowPointers()
{
    for (int32_t i = 0; i < kLines; ++i)
        fRowPointers[i] = fLines[(fOldest + i) % kLines] + kMarginLeft;
    fRows = fRowPointers + kCentre;
}

void CRollBuffer::AdvanceLine()
{
    if (!fRows)
        return;
    ++fCentreRow;
    LoadLine(fCentreRow + kLines - 1 - kCentre, fOldest);
    fOldest = (fOldest + 1) % kLines;
    SetRowPointers();
    BuildSets();
}

void CRollBuffer::SetSample(int32_t x, int32_t pointerType)
{
    if (!fRows)
        return;
    fX = std::clamp(x, 0, fWidth - 1);
    fPointerType = pointerType;
    BuildSets();
}

void CRollBuffer::MoveRight()
{
    if (fRows && fX + 1 < fWidth) {
        ++fX;
        BuildSets();
    }
}

void CRollBuffer::BuildSets()
{
    if (fPointerType != 5)
        return;
    for (int32_t j = 0; j < 5; ++j)
        for (int32_t i = 0; i < 5; ++i) {
            fSameColour[j * 5 + i] = fRows[2 * j - 4] + fX + 2 * i - 4;
            fOtherColour[j * 5 + i] = fRows[2 * j - 3] + fX + 2 * i - 3;
        }
}
