/*
 * Keeps a coarse grid of values per channel over an image and interpolates between its points. The
 * constructors and ReadFromFile() set the geometry and allocate the cells; Setup_Y() then selects
 * two grid rows and their weights, which GetValueAt() combines with two columns for each x.
 * Setup_Y() must therefore come first for each image row, and again after a file was read.
 * WriteToFile() and ReadFromFile() share one text format, line by line. GridSize() is a separate
 * helper that divides one length by another.
 */
#include "UGridMap.h"

#include "UAlignedBuffer.h"
#include "UDebugManager.h"
#include "UDumpFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr double kEpsilon = 1.1920928955078125e-07;   // 2^-23
// A grid never needs more values than this; a larger claim is a damaged file or a wrong argument.
constexpr int64_t kMaxValues = int64_t(1) << 28;

// Bytes per element; 0 marks an unknown type, which Build() and ReadFromFile() both refuse.
int32_t ElementSize(int32_t type)
{
    switch (type) {
    case 1:
        return 2;
    case 3:
    case 5:
        return 4;
    case 6:
        return 8;
    default:
        return 0;
    }
}

// Reads the next line of the text without its newline; false at the end of the text.
bool NextLine(const std::string& text, size_t& position, std::string& line)
{
    if (position >= text.size())
        return false;
    const size_t end = text.find('\n', position);
    // A last line without a newline is still returned, while a final newline does not produce an
    // extra empty line.
    if (end == std::string::npos) {
        line = text.substr(position);
        position = text.size();
    } else {
        line = text.substr(position, end - position);
        position = end + 1;
    }
    return true;
}

// True when the whole line matched the form (the form ends with "%n").
template <class... Args>
bool ScanWhole(const std::string& line, const char* form, Args*... values)
{
    // Stays -1 when sscanf stops before reaching "%n", which is not counted in the returned number
    // of fields. Comparing it with the line length refuses trailing text, including a carriage
    // return.
    int consumed = -1;
    const int fields = std::sscanf(line.c_str(), form, values..., &consumed);
    return fields == int(sizeof...(Args)) && consumed == int(line.size());
}

}   // namespace

CGridMap::CGridMap() = default;

// Rounds the number of cells up: a width of 100 with cells of 32 gives 4 points, and 96 gives 3.
// Invalid arguments throw the int 1.
CGridMap::CGridMap(int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight, int32_t originX,
                   int32_t originY, const uint8_t channelMask[4], int32_t elementType)
{
    if (cellWidth <= 0 || cellHeight <= 0 || width <= 0 || height <= 0 || !channelMask)
        throw 1;
    for (int32_t c = 0; c < 4; ++c) {
        fChannelMask[c] = channelMask[c] ? 1 : 0;
        fNbChannels += fChannelMask[c];
    }
    Build((int64_t(width) + cellWidth - 1) / cellWidth, (int64_t(height) + cellHeight - 1) / cellHeight, cellWidth,
          cellHeight, originX, originY, elementType);
}

// Always adds one point after the last full cell: widths of 100 and 96 with cells of 32 both give
// 4, and a width of 0 gives 1. Zero channels pass this check but are refused in Build().
CGridMap::CGridMap(int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight, int32_t originX,
                   int32_t originY, int32_t channels, int32_t elementType)
{
    if (cellWidth <= 0 || cellHeight <= 0 || width < 0 || height < 0 || channels < 0 || channels > 4)
        throw 1;
    fNbChannels = channels;
    for (int32_t c = 0; c < 4; ++c)
        fChannelMask[c] = c < channels ? 1 : 0;
    Build(int64_t(width) / cellWidth + 1, int64_t(height) / cellHeight + 1, cellWidth, cellHeight, originX, originY, elementType);
}

CGridMap::~CGridMap() = default;

void CGridMap::sFreeCells::operator()(uint8_t* cells) const
{
    // The cells come from calloc, so they must go back through free and not delete[].
    std::free(cells);
}

// The cells start as zero, which GetValueAt() treats as missing values. Null means that the
// allocation failed, and both callers check for it; at least one byte is requested so that an
// empty size cannot be mistaken for that.
std::unique_ptr<uint8_t[], CGridMap::sFreeCells> CGridMap::NewCells(size_t bytes)
{
    auto* cells = static_cast<uint8_t*>(std::calloc(std::max<size_t>(bytes, 1), 1));
    if (cells && bytes >= (size_t(8) << 20))
        AdviseHugePages(cells, bytes);
    return std::unique_ptr<uint8_t[], sFreeCells>(cells);
}

void CGridMap::Build(int64_t across, int64_t down, int32_t cellWidth, int32_t cellHeight, int32_t originX,
                     int32_t originY, int32_t elementType)
{
    const int32_t elementSize = ElementSize(elementType);
    // Each count is checked alone before the product is formed: with both at most 2^28 and four
    // channels, the product stays within 2^58 and cannot overflow.
    if (elementSize == 0 || fNbChannels == 0 || across > kMaxValues || down > kMaxValues ||
        across * down * fNbChannels > kMaxValues)
        throw 1;
    const int64_t values = across * down * fNbChannels;
    fNbOfGridPoints_X = int32_t(across);
    fNbOfGridPoints_Y = int32_t(down);
    fResX = cellWidth;
    fResY = cellHeight;
    fabsOfsX = originX;
    fabsOfsY = originY;
    fCentreX = originX + cellWidth / 2;
    fCentreY = originY + cellHeight / 2;
    fElementType = elementType;
    fRowSamples = fNbChannels * fNbOfGridPoints_X;
    fRowBytes = fRowSamples * elementSize;
    // Each value gets at least four bytes, even for the two-byte type, because ReadFromFile()
    // stores floats whatever the type says.
    fGrid = NewCells(size_t(values) * size_t(std::max(elementSize, 4)));
    if (!fGrid)
        throw std::bad_alloc();
    fMinimum.reset(new float[size_t(fNbChannels)]());
    fMaximum.reset(new float[size_t(fNbChannels)]());
    fMean.reset(new float[size_t(fNbChannels)]());
    fStdDev.reset(new float[size_t(fNbChannels)]());
    // Null rows make GetValueAt() return 0 until Setup_Y() has chosen a pair.
    fTopRow = fBottomRow = nullptr;
    fYTopWeight = fYBotWeight = -1;
}

// Chooses the grid rows above and below y and their weights for the GetValueAt() calls that
// follow. The pointers refer into the grid and end with it.
bool CGridMap::Setup_Y(int32_t y)
{
    if (!fGrid || fNbOfGridPoints_Y <= 0 || fResY <= 0)
        return false;
    const int64_t s = int64_t(y) + fCentreY;
    // The last half cell below the last centre (and anything further) reads the last grid row:
    // the geometry of a map may leave the image's bottom rows past it.
    const int64_t r = std::clamp<int64_t>(s / fResY, 0, fNbOfGridPoints_Y - 1);
    const float* values = GetValues();
    fTopRow = values + r * fRowSamples;
    // The last grid row is its own lower neighbour, so no row past the grid is read.
    fBottomRow = r + 1 < fNbOfGridPoints_Y ? fTopRow + fRowSamples : fTopRow;
    // With cells of 32 and s = 40, r is 1 and the remainder 8, so the weights are 0.75 and 0.25.
    // The cap at 1 matters for negative s, whose remainder is negative.
    fYTopWeight = std::min(1.0, 1.0 - double(s % fResY) / fResY);
    fYBotWeight = 1.0 - fYTopWeight;
    return true;
}

// Interpolates one channel between the four surrounding points, ordered top left, top right,
// bottom left, bottom right. mask is read and written: a cleared entry excludes its point, and
// points without a value are cleared on return. used receives the number of points that really
// contributed.
float CGridMap::GetValueAt(int32_t x, int32_t channel, uint8_t mask[4], int32_t& used) const
{
    used = 0;
    if (!fTopRow || !fBottomRow || channel < 0 || channel >= fNbChannels || fResX <= 0)
        return 0;
    const int64_t s = int64_t(x) + fCentreX;
    const int64_t q0 = std::clamp<int64_t>(s / fResX, 0, fNbOfGridPoints_X - 1);
    const int64_t q1 = q0 + 1 < fNbOfGridPoints_X ? q0 + 1 : q0;
    const double fx = std::min(1.0, 1.0 - double(s % fResX) / fResX);
    const double values[4] = {fTopRow[q0 * fNbChannels + channel], fTopRow[q1 * fNbChannels + channel],
                              fBottomRow[q0 * fNbChannels + channel], fBottomRow[q1 * fNbChannels + channel]};
    double weights[4] = {fYTopWeight * fx, fYTopWeight * (1 - fx), fYBotWeight * fx, fYBotWeight * (1 - fx)};
    int32_t valid = 0;
    for (int32_t k = 0; k < 4; ++k) {
        if (!mask[k])
            continue;
        // Values at or below the epsilon count as missing. They are tolerated in valid when their
        // weight is negligible, but only points with both a value and a weight raise used.
        if (values[k] > kEpsilon) {
            ++valid;
            if (weights[k] > kEpsilon)
                ++used;
        } else {
            mask[k] = 0;
            if (weights[k] < kEpsilon)
                ++valid;
        }
    }
    if (used == 0 || valid == 0)
        return 0;
    double sum = 0;
    for (int32_t k = 0; k < 4; ++k) {
        if (!mask[k] && weights[k] > kEpsilon)
            weights[k] = 0;
        sum += weights[k];
    }
    // Spreads the weight of excluded points over the others: weights 0.75 and 0.25 with the second
    // point missing become 1 and 0, so a gap does not darken the result.
    if (used < 4 && sum > 0)
        for (double& weight : weights)
            weight /= sum;
    double result = 0;
    for (int32_t k = 0; k < 4; ++k)
        result += values[k] * weights[k];
    return float(result);
}

// ReadFromFile() matches these lines literally and in this order, so the two methods have to
// change together. Returns 0, or -1 when there is no name, no grid or a failed write.
int32_t CGridMap::WriteToFile(const char* name) const
{
    if (!name || !fGrid)
        return -1;
    CDumpFile file(std::string(name) + ".txt");
    FILE* out = file.Get();
    if (!out) {
        DebugMessage("CGridMap::WriteToFile() cannot open %s.txt", name);
        return -1;
    }
    std::fprintf(out, "fNbOfGridPoints_X=%d,fNbOfGridPoints_Y=%d\n", fNbOfGridPoints_X, fNbOfGridPoints_Y);
    std::fprintf(out, "fResX=%d,fResY=%d\n", fResX, fResY);
    std::fprintf(out, "fabsOfsX=%d,fabsOfsY=%d\n", fabsOfsX, fabsOfsY);
    std::fprintf(out, "Red=%d,Green1=%d,Green2=%d,Blue=%d\n", fChannelMask[0], fChannelMask[1], fChannelMask[2],
                 fChannelMask[3]);
    std::fprintf(out, "ElementType=%d\n", fElementType);
    // One statistics line per stored channel and every channel's values: with a single channel
    // this is one line and fNbOfGridPoints_X values per row.
    for (int32_t c = 0; c < fNbChannels; ++c)
        std::fprintf(out, "Minimum=%12.10f, Maximum=%12.10f, Mean=%12.10f, StdDev=%12.10f\n", double(fMinimum[c]),
                     double(fMaximum[c]), double(fMean[c]), double(fStdDev[c]));
    const float* values = GetValues();
    for (int32_t y = 0; y < fNbOfGridPoints_Y; ++y) {
        // The values are written as floats with ten decimals, whatever the element type. The blank
        // after each one also ends the row, and the reader skips it.
        for (int32_t i = 0; i < fRowSamples; ++i)
            std::fprintf(out, "%12.10f ", double(values[int64_t(y) * fRowSamples + i]));
        std::fputc('\n', out);
    }
    if (!file.Commit()) {
        DebugMessage("CGridMap::WriteToFile() cannot write %s.txt", name);
        return -1;
    }
    return 0;
}

// Parses everything into locals and assigns the members only at the end, so each return of -1
// leaves the map as it was.
int32_t CGridMap::ReadFromFile(const char* name)
{
    if (!name)
        return -1;
    const std::string path = std::string(name) + ".txt";
    std::string text;
    {
        FILE* in = std::fopen(path.c_str(), "rb");
        if (!in)
            return -1;
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            text.append(buffer, n);
        std::fclose(in);
    }
    size_t position = 0;
    std::string line;
    int32_t across, down, resX, resY, originX, originY, type;
    int32_t mask[4];
    const auto fail = [&](const char* what) {
        DebugMessage("CGridMap::ReadFromFile() %s: %s", path.c_str(), what);
        return -1;
    };
    if (!NextLine(text, position, line) ||
        !ScanWhole(line, "fNbOfGridPoints_X=%d,fNbOfGridPoints_Y=%d%n", &across, &down))
        return fail("bad grid size line");
    if (!NextLine(text, position, line) || !ScanWhole(line, "fResX=%d,fResY=%d%n", &resX, &resY))
        return fail("bad cell size line");
    if (!NextLine(text, position, line) || !ScanWhole(line, "fabsOfsX=%d,fabsOfsY=%d%n", &originX, &originY))
        return fail("bad origin line");
    if (!NextLine(text, position, line) ||
        !ScanWhole(line, "Red=%d,Green1=%d,Green2=%d,Blue=%d%n", &mask[0], &mask[1], &mask[2], &mask[3]))
        return fail("bad channel line");
    if (!NextLine(text, position, line) || !ScanWhole(line, "ElementType=%d%n", &type))
        return fail("bad element type line");
    int32_t channels = 0;
    for (int32_t m : mask)
        channels += m != 0;
    const int32_t elementSize = ElementSize(type);
    // Every value takes at least two characters of the file, so a count the file cannot hold
    // is refused before anything is allocated for it.
    const int64_t values = int64_t(across) * down * channels;
    if (across <= 0 || down <= 0 || resX <= 0 || resY <= 0 || channels == 0 || elementSize == 0 ||
        values > int64_t(text.size()) / 2 || values > kMaxValues)
        return fail("implausible geometry");
    std::vector<float> statistics(size_t(channels) * 4);
    for (int32_t c = 0; c < channels; ++c) {
        float* s = &statistics[size_t(c) * 4];
        if (!NextLine(text, position, line) ||
            !ScanWhole(line, "Minimum=%f, Maximum=%f, Mean=%f, StdDev=%f%n", &s[0], &s[1], &s[2], &s[3]))
            return fail("bad statistics line");
    }
    auto grid = NewCells(size_t(values) * size_t(std::max(elementSize, 4)));
    if (!grid)
        return fail("no memory for the grid");
    float* cells = reinterpret_cast<float*>(grid.get());
    const int64_t rowSamples = int64_t(across) * channels;
    for (int32_t y = 0; y < down; ++y) {
        if (!NextLine(text, position, line))
            return fail("missing rows");
        const char* cursor = line.c_str();
        for (int64_t i = 0; i < rowSamples; ++i) {
            char* end = nullptr;
            // strtof reports overflow and underflow only through errno and never clears it, so it
            // is reset for every value.
            errno = 0;
            const float v = std::strtof(cursor, &end);
            if (end == cursor || errno == ERANGE)
                return fail("missing or bad value");
            cells[y * rowSamples + i] = v;
            cursor = end;
        }
        // Only blanks may follow the last value of a row; anything else means more columns than
        // the header announced.
        while (*cursor == ' ')
            ++cursor;
        if (*cursor != '\0')
            return fail("too many values in a row");
    }
    fNbOfGridPoints_X = across;
    fNbOfGridPoints_Y = down;
    fResX = resX;
    fResY = resY;
    fabsOfsX = originX;
    fabsOfsY = originY;
    fCentreX = originX + resX / 2;
    fCentreY = originY + resY / 2;
    for (int32_t c = 0; c < 4; ++c)
        fChannelMask[c] = mask[c] ? 1 : 0;
    fNbChannels = channels;
    fElementType = type;
    fRowSamples = int32_t(rowSamples);
    fRowBytes = fRowSamples * elementSize;
    fMinimum.reset(new float[size_t(channels)]);
    fMaximum.reset(new float[size_t(channels)]);
    fMean.reset(new float[size_t(channels)]);
    fStdDev.reset(new float[size_t(channels)]);
    for (int32_t c = 0; c < channels; ++c) {
        fMinimum[c] = statistics[size_t(c) * 4];
        fMaximum[c] = statistics[size_t(c) * 4 + 1];
        fMean[c] = statistics[size_t(c) * 4 + 2];
        fStdDev[c] = statistics[size_t(c) * 4 + 3];
    }
    // This releases the old cells, into which the row pointers may still point; they are cleared
    // next, and Setup_Y() has to run again.
    fGrid = std::move(grid);
    fTopRow = fBottomRow = nullptr;
    fYTopWeight = fYBotWeight = -1;
    return 0;
}

// Number of small lengths in the large one. The process aborts unless small is positive and no
// larger than large.
int32_t GridSize(int32_t large, int32_t small)
{
    if (small <= 0 || large < small) {
        DebugMessage("GridSize: large>=smal (large %d, small %d)", large, small);
        std::abort();
    }
    // Adding 0.1 before truncation rounds up only when the division falls just short of a whole
    // number: 199 / 20 gives 10, but 95 / 10 gives 9.
    const int32_t size = int32_t(double(large) / small + 0.1);
    if (size <= 0) {
        DebugMessage("GridSize: gridSize>0 (large %d, small %d)", large, small);
        std::abort();
    }
    return size;
}
