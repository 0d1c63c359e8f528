#include "UFpgaDarkAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "UDalsaCorrection.h"
#include "UDebugManager.h"
#include "UDumpFile.h"

CFpgaDarkAnalysis::CFpgaDarkAnalysis(CDalsaCorrection& calibration, int32_t width, int32_t height, const int16_t* frame)
    : fGeometry{calibration.fReadoutWidth, calibration.fReadoutHeight, calibration.fSplitColumn, calibration.fSplitRow,
                calibration.fRefLeft,      calibration.fRefTop,        calibration.fRefRight,    calibration.fRefBottom,
                calibration.fRefLeftEnd,   calibration.fRefRightStart, calibration.fWidth,       calibration.fHeight},
      fWidth(std::max(width, 0)),
      fHeight(std::max(height, 0)),
      fFrame(frame)
{
    const size_t columns = 4 * size_t(fGeometry.splitColumn);
    fStepHistory.assign(5 * columns, 0);
    fStepOffsets.assign(columns, 0);
    fStepList.assign(3 * 100, 0);
}

CFpgaDarkAnalysis::~CFpgaDarkAnalysis() = default;

bool CFpgaDarkAnalysis::SecondSmallestOfFive(const int16_t* s, int32_t& value)
{
    // The smallest and the second smallest so far, without branches: the fit takes this for
    // every window of every reference row. A marker is below every other sample, so the smallest
    // tells whether there is one.
    int32_t smallest = s[0], second = INT32_MAX;
    for (int i = 1; i < 5; ++i) {
        const int32_t v = s[i];
        second = std::min(second, std::max(smallest, v));
        smallest = std::min(smallest, v);
    }
    const bool valid = !IsMarker(int16_t(smallest));
    value = valid ? second : 0;
    return valid;
}

bool CFpgaDarkAnalysis::MedianOfColumnMedians(const int16_t* sample, int32_t stride, int32_t& value)
{
    value = 0;
    int32_t medians[5];
    for (int32_t dc = -2; dc <= 2; ++dc) {
        int32_t v[3];
        for (int32_t dr = -1; dr <= 1; ++dr) {
            const int16_t s = sample[ptrdiff_t(dr) * stride + dc];
            if (IsMarker(s))
                return false;
            v[dr + 1] = s;
        }
        medians[dc + 2] = std::max(std::min(v[0], v[1]), std::min(std::max(v[0], v[1]), v[2]));
    }
    std::sort(medians, medians + 5);
    value = medians[2];
    return true;
}

void CFpgaDarkAnalysis::FitOutputLevels(double slope[4], double intercept[4], double* mean, double* noise)
{
    const sGeometry& g = fGeometry;
    const int32_t windows = g.leftEnd - g.left - 4;
    const int32_t middle = (g.readoutRows + fHeight) / 2;
    auto rowOf = [&](int32_t output, int32_t x) { return output < 2 ? x : g.bottom - 1 - (x - g.top); };
    auto inside = [&](int32_t row, int32_t column, int32_t count) {
        return fFrame && row >= 0 && row < fHeight && column >= 0 && count >= 0 && int64_t(column) + count <= fWidth;
    };
    // The reference rows lie a frame row apart, too far for the processor to see the next one
    // coming: each is asked for a few rows ahead.
    constexpr int32_t kAhead = 8;
    auto fetch = [&](int32_t o, int32_t x, int32_t column, int32_t count) {
        const int32_t row = rowOf(o, x);
        if (x < g.splitRow && inside(row, column, count)) {
            const int16_t* line = fFrame + size_t(row) * fWidth + column;
            __builtin_prefetch(line);
            __builtin_prefetch(line + count - 1);
        }
    };
    for (int32_t o = 0; o < 4; ++o) {
        const bool right = (o & 1) != 0;
        const int32_t fitColumn = right ? g.rightStart + 1 : g.left;
        const int32_t noiseColumn = right ? g.rightStart + 4 : g.left;
        for (int32_t x = g.top; x < g.splitRow; ++x) {
            fetch(o, x + kAhead, fitColumn, windows + 4);
            const int32_t row = rowOf(o, x);
            if (windows <= 0 || !inside(row, fitColumn, windows + 4))
                continue;
            const int16_t* line = fFrame + size_t(row) * fWidth + fitColumn;
            // Whole samples: the integer sum is exact, as every partial sum in doubles was.
            int64_t sum = 0;
            int32_t count = 0;
            for (int32_t c = 0; c < windows; ++c) {
                int32_t value;
                const bool valid = SecondSmallestOfFive(line + c, value);
                sum += value;
                count += valid;
            }
            if (count > 0)
                fFits[o].Add(x, double(sum) / count);
        }
        if (fFits[o].Count() == 0) {
            slope[o] = intercept[o] = 0;
            DebugLog("CFpgaDarkAnalysis::FitOutputLevels: no dark level for output %d", o);
        } else
            fFits[o].GetLine(slope[o], intercept[o]);

        if (mean) {
            const int32_t r0 = std::max(o < 2 ? g.readoutRows + 1 : middle + 1, 0);
            const int32_t r1 = std::min(o < 2 ? middle - 2 : fHeight - 2, fHeight - 1);
            const int32_t c0 = std::max(right ? g.splitColumn : g.left, 0);
            const int32_t c1 = std::min(right ? g.right - 1 : g.splitColumn - 1, fWidth - 1);
            // Whole samples: the integer sum is exact, as every partial sum in doubles was.
            int64_t sum = 0, count = 0;
            for (int32_t r = r0; fFrame && r <= r1; ++r) {
                const int16_t* line = fFrame + size_t(r) * fWidth;
                int64_t rowSum = 0;
                for (int32_t c = c0; c <= c1; ++c)
                    rowSum += line[c];
                sum += rowSum;
                count += std::max(c1 - c0 + 1, 0);
            }
            if (count > 0)
                mean[o] = double(sum) / double(count);
            else {
                mean[o] = 0;
                DebugLog("CFpgaDarkAnalysis::FitOutputLevels: empty overscan band for output %d, mean 0", o);
            }
        }

        if (noise && windows > 0) {
            double squares = 0;
            int64_t count = 0;
            auto walk = [&](double limit, bool keepAll) {
                squares = 0;
                count = 0;
                for (int32_t x = g.top; x < g.splitRow; ++x) {
                    fetch(o, x + kAhead, noiseColumn, windows);
                    const int32_t row = rowOf(o, x);
                    if (!inside(row, noiseColumn, windows))
                        continue;
                    const int16_t* line = fFrame + size_t(row) * fWidth + noiseColumn;
                    const double level = x * slope[o] + intercept[o];
                    for (int32_t c = 0; c < windows; ++c) {
                        const double d = line[c] - level;
                        if (keepAll || std::abs(d) <= limit) {
                            squares += d * d;
                            ++count;
                        }
                    }
                }
            };
            walk(0, true);
            if (count > 0) {
                const double first = std::sqrt(squares / double(count));
                walk(3 * first, false);
                if (count > 0)
                    noise[o] = std::sqrt(squares / double(count));
            }
        }
    }
}

bool CFpgaDarkAnalysis::BuildBlockGrid(int32_t b, std::vector<int16_t>& grid, int32_t& gridColumns,
                                       int32_t& gridRows) const
{
    grid.clear();
    gridColumns = gridRows = 0;
    const sGeometry& g = fGeometry;
    if (b < 5 || !fFrame)
        return false;
    const int32_t columns = 2 * ((g.splitColumn - g.left) / b), rows = 2 * ((g.splitRow - g.top) / b);
    if (columns <= 0 || rows <= 0)
        return false;   // fewer than one block on a side of a split line
    const int32_t x0 = g.splitColumn - columns * b / 2, y0 = g.splitRow - rows * b / 2;
    if (x0 < 0 || y0 < 0 || int64_t(x0) + int64_t(columns) * b > fWidth || int64_t(y0) + int64_t(rows) * b > fHeight)
        return false;   // the blocks must lie inside the working frame
    std::vector<int16_t> values(size_t(columns) * size_t(rows));
    for (int32_t gy = 0; gy < rows; ++gy)
        for (int32_t gx = 0; gx < columns; ++gx) {
            int64_t sum = 0;
            int64_t count = 0;
            for (int32_t r = y0 + gy * b + 1; r < y0 + (gy + 1) * b - 1; ++r)
                for (int32_t c = x0 + gx * b + 2; c < x0 + (gx + 1) * b - 2; ++c) {
                    int32_t value;
                    if (MedianOfColumnMedians(fFrame + size_t(r) * fWidth + c, fWidth, value)) {
                        sum += value;
                        ++count;
                    }
                }
            if (count == 0)
                return false;
            values[size_t(gy) * columns + gx] = int16_t(sum / count);
        }
    grid = std::move(values);
    gridColumns = columns;
    gridRows = rows;
    return true;
}

void CFpgaDarkAnalysis::InterpolateBlockGrid(int16_t* black, const std::vector<int16_t>& grid, int32_t gridColumns,
                                             int32_t gridRows, int32_t b) const
{
    const sGeometry& g = fGeometry;
    if (!black || gridColumns < 2 || gridRows < 2 || b <= 0 || grid.size() < size_t(gridColumns) * gridRows)
        return;
    if (g.readoutColumns > g.width || g.readoutRows > g.height || g.splitColumn > g.readoutColumns)
        return;   // the surface must fit the black frame
    const int32_t x0 = g.splitColumn - gridColumns * b / 2, y0 = g.splitRow - gridRows * b / 2;
    const int32_t half = b / 2, n = gridColumns / 2;
    std::vector<double> v(static_cast<size_t>(gridColumns));
    auto store = [](double value) {
        const double t = std::trunc(value + 32767.5) - 32767;
        return int16_t(std::clamp(t, -32768.0, 32767.0));
    };
    for (int32_t i = 0; i < g.readoutRows; ++i) {
        const int32_t f = (i - y0 - half) / b, m = (i - y0 + half) / b;
        const int32_t t = (4 * b + i - y0 - half) % b;
        int32_t h, l;
        if (f < 0)
            h = 0;
        else if (i >= g.splitRow && f < gridRows / 2)
            h = gridRows / 2;
        else
            h = std::min(f, gridRows - 1);
        if (m < 0)
            l = 0;
        else if (i < g.splitRow && m >= gridRows / 2)
            l = gridRows / 2 - 1;
        else
            l = std::min(m, gridRows - 1);
        for (int32_t k = 0; k < gridColumns; ++k) {
            const double upper = grid[size_t(h) * gridColumns + k], lower = grid[size_t(l) * gridColumns + k];
            v[size_t(k)] = upper + (lower - upper) * t / b;
        }
        int16_t* row = black + size_t(i) * g.width;
        // Left half: a constant margin, then B columns per grid step, then the last value.
        int32_t c = 0;
        for (; c <= x0 + half - 1 && c < g.splitColumn; ++c)
            row[c] = store(v[0]);
        for (int32_t k = 1; k < n; ++k)
            for (int32_t j = 0; j < b && c < g.splitColumn; ++j, ++c)
                row[c] = store(v[size_t(k - 1)] + (v[size_t(k)] - v[size_t(k - 1)]) * j / b);
        for (; c < g.splitColumn; ++c)
            row[c] = store(v[size_t(n - 1)]);
        // Right half, the same from the split column.
        c = g.splitColumn;
        for (; c < g.splitColumn + half && c < g.readoutColumns; ++c)
            row[c] = store(v[size_t(n)]);
        for (int32_t k = n + 1; k < gridColumns; ++k)
            for (int32_t j = 0; j < b && c < g.readoutColumns; ++j, ++c)
                row[c] = store(v[size_t(k - 1)] + (v[size_t(k)] - v[size_t(k - 1)]) * j / b);
        for (; c < g.readoutColumns; ++c)
            row[c] = store(v[size_t(gridColumns - 1)]);
    }
}

void CFpgaDarkAnalysis::RebuildShortBlack(int16_t* black)
{
    const sGeometry& g = fGeometry;
    if (!black || g.readoutColumns > g.width || g.readoutRows > g.height) {
        DebugLog("CFpgaDarkAnalysis::RebuildShortBlack: the readout area %d x %d exceeds the black frame %d x %d",
                 g.readoutColumns, g.readoutRows, g.width, g.height);
        return;
    }
    std::vector<int16_t> grid;
    int32_t columns, rows;
    if (!BuildBlockGrid(kBlockSize, grid, columns, rows)) {
        DebugLog("CFpgaDarkAnalysis::RebuildShortBlack: no block grid, the black frame is kept");
        return;
    }
    InterpolateBlockGrid(black, grid, columns, rows, kBlockSize);
    if (IsDebugKeySet("DumpFpga")) {
        CDumpFile dump(GetDumpFolder() + "ShortBlack.raw");
        if (std::FILE* file = dump.Get()) {
            std::vector<uint8_t> bytes(2 * size_t(g.width));
            bool written = true;
            for (int32_t r = 0; r < g.height && written; ++r) {
                for (int32_t c = 0; c < g.width; ++c) {
                    const uint16_t s = uint16_t(black[size_t(r) * g.width + c]);
                    bytes[2 * size_t(c)] = uint8_t(s);
                    bytes[2 * size_t(c) + 1] = uint8_t(s >> 8);
                }
                written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
            }
            if (written)
                dump.Commit();
        }
    }
}
