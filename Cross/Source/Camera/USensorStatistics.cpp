#include "USensorStatistics.h"

#include "UDebugManager.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
// a + b + c - max - min.
int32_t Median3(int32_t a, int32_t b, int32_t c)
{
    return a + b + c - std::max({a, b, c}) - std::min({a, b, c});
}

template <class T>
T MedianByMarking(const T* samples, int32_t count)
{
    if (!samples || count < 1)
        return 0;
    if (count < 2)
        return samples[0];
    int32_t n = count % 2 == 0 ? count + 1 : count;
    n = std::min(n, 31);
    uint32_t marked = 0;
    for (int32_t round = 0; round < n / 2; ++round) {
        int32_t hi = -1, lo = -1;
        for (int32_t i = 0; i < n; ++i) {
            if (marked & (1u << i))
                continue;
            if (hi < 0 || samples[i] > samples[hi])
                hi = i;
        }
        marked |= 1u << hi;
        for (int32_t i = 0; i < n; ++i) {
            if (marked & (1u << i))
                continue;
            if (lo < 0 || samples[i] < samples[lo])
                lo = i;
        }
        marked |= 1u << lo;
    }
    for (int32_t i = 0; i < n; ++i)
        if (!(marked & (1u << i)))
            return samples[i];
    return samples[0];
}

// The median of seven of b[i] - a[i] over positions first .. first + 6.
int32_t MedianOfSevenDifferences(const uint16_t* a, const uint16_t* b, ptrdiff_t step, int32_t first)
{
    int32_t d[7];
    for (int32_t k = 0; k < 7; ++k) {
        const ptrdiff_t at = ptrdiff_t(first + k) * step;
        d[k] = int32_t(b[at]) - (a ? int32_t(a[at]) : 0);
    }
    return MedianOfWindowInt(d, 7);
}

int32_t ChannelOf(int32_t x, int32_t y)
{
    return ((y & 1) << 1) | (x & 1);
}

uint16_t RoundToU16(double v)
{
    if (!(v > 0))
        return 0;
    return v >= 65535.0 ? 65535 : uint16_t(std::floor(v + 0.5));
}
}   // namespace

// ---- Line and window statistics ----

uint16_t RobustSumOf5(const uint16_t samples[5])
{
    uint32_t sum = 0;
    uint16_t hi = samples[0], lo = samples[0];
    for (int i = 0; i < 5; ++i) {
        sum += samples[i];
        hi = std::max(hi, samples[i]);
        lo = std::min(lo, samples[i]);
    }
    return uint16_t(std::min<uint32_t>(sum - hi - lo, 65535));
}

uint16_t MedianOfWindow(const uint16_t* samples, int32_t count)
{
    return MedianByMarking(samples, count);
}

int32_t MedianOfWindowInt(const int32_t* samples, int32_t count)
{
    return MedianByMarking(samples, count);
}

uint16_t TrimmedMean(const uint16_t* samples, int32_t count, int32_t* remainder)
{
    if (remainder)
        *remainder = 0;
    if (!samples || count < 3)
        return 0;
    uint64_t sum = 0;
    uint16_t hi = samples[0], lo = samples[0];
    for (int32_t i = 0; i < count; ++i) {
        sum += samples[i];
        hi = std::max(hi, samples[i]);
        lo = std::min(lo, samples[i]);
    }
    sum -= uint64_t(hi) + lo;
    const uint64_t n = uint64_t(count - 2);
    if (remainder)
        *remainder = int32_t(sum % n);
    return uint16_t((sum + n / 2) / n);
}

double RobustLineMean(const uint16_t* samples, int32_t start, int32_t end, int32_t step, bool running)
{
    if (!samples || step < 1 || start < 0 || int64_t(start) + 2 * int64_t(step) >= end)
        return 0;
    if (running) {
        int64_t sum = 0;
        int64_t n = 0;
        for (int64_t at = start; at + 2 * step < end; at += step, ++n)
            sum += Median3(samples[at], samples[at + step], samples[at + 2 * step]);
        return double(sum) / double(n);
    }
    int64_t sum = Median3(samples[start], samples[start + step], samples[start + 2 * step]);
    int64_t n = 1;
    for (int64_t at = int64_t(start) + 2 * step; at < end; at += step, ++n)
        sum += samples[at];
    return double(sum) / double(n);
}

double LineMean(const sStridedLine& line, bool robust)
{
    if (!line.fStart || line.fCount < (robust ? 3 : 1))
        return 0;
    int64_t sum = 0;
    if (robust) {
        for (int32_t i = 1; i + 1 < line.fCount; ++i)
            sum += Median3(line[i - 1], line[i], line[i + 1]);
        return double(sum) / double(line.fCount - 2);
    }
    for (int32_t i = 0; i < line.fCount; ++i)
        sum += line[i];
    return double(sum) / double(line.fCount);
}

void LineMeanStdDev(const sStridedLine& line, double& mean, double& deviation)
{
    mean = LineMean(line, false);
    deviation = 0;
    if (!line.fStart || line.fCount < 2)
        return;
    double squares = 0;
    for (int32_t i = 0; i < line.fCount; ++i) {
        const double d = double(line[i]) - mean;
        squares += d * d;
    }
    deviation = std::sqrt(squares / double(line.fCount - 1));
}

double LineStdDev(const sStridedLine& line)
{
    double mean = 0, deviation = 0;
    LineMeanStdDev(line, mean, deviation);
    return deviation;
}

double LinePositionRatio(const sStridedLine* line1, const sStridedLine& line2, const sStridedLine& line3)
{
    const double m1 = line1 ? LineMean(*line1, false) : 0.0;
    const double divisor = LineMean(line2, false) - m1;
    return divisor == 0 ? 0 : (LineMean(line3, false) - m1) / divisor;
}

double LineLevelRatio(const sStridedLine& line1, const sStridedLine& line2, const sStridedLine& line3)
{
    const double m1 = LineMean(line1, false);
    const double divisor = LineMean(line2, false) - m1;
    return divisor == 0 ? 0 : (m1 - LineMean(line3, false)) / divisor;
}

double VerticalMedianMean(const uint16_t* samples, ptrdiff_t rowPitch, ptrdiff_t step, int32_t length, int32_t lines)
{
    if (!samples || length < 1 || lines < 3)
        return 0;
    int64_t sum = 0;
    for (int32_t r = 0; r + 2 < lines; ++r)
        for (int32_t i = 0; i < length; ++i) {
            const uint16_t* p = samples + ptrdiff_t(r) * rowPitch + ptrdiff_t(i) * step;
            sum += Median3(p[0], p[rowPitch], p[2 * rowPitch]);
        }
    return double(sum) / (double(lines - 2) * double(length));
}

double RelativeExcess(const uint16_t* reference, const uint16_t* signal, double offset, ptrdiff_t pitch, int32_t rows,
                      double factor)
{
    if (!reference || !signal || rows < 3)
        return 0;
    double sum = 0;
    int32_t n = 0;
    for (int32_t r = 0; r + 2 < rows; ++r) {
        const ptrdiff_t at = ptrdiff_t(r) * pitch;
        const int32_t median = Median3(reference[at], reference[at + pitch], reference[at + 2 * pitch]);
        if (median == 0)
            continue;
        double v[3];
        for (int k = 0; k < 3; ++k)
            v[k] = (double(signal[at + k * pitch]) - offset - double(median) * factor) / double(median);
        sum += v[0] + v[1] + v[2] - std::max({v[0], v[1], v[2]}) - std::min({v[0], v[1], v[2]});
        ++n;
    }
    return n == 0 ? 0 : sum / n;
}

double MedianDifferenceRatio(const uint16_t* a, const uint16_t* b, const uint16_t* c, ptrdiff_t step, int32_t count)
{
    if (!a || !b || !c || count < 7)
        return 0;
    int64_t sumC = 0, sumB = 0;
    for (int32_t i = 0; i + 7 <= count; ++i) {
        sumC += MedianOfSevenDifferences(a, c, step, i);
        sumB += MedianOfSevenDifferences(a, b, step, i);
    }
    return sumB == 0 ? 0 : double(sumC) / double(sumB);
}

double ZeroCrossingOfMedianDifference(const uint16_t* a, const uint16_t* b, ptrdiff_t step, int32_t count)
{
    if (!a || !b || count < 8)
        return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int32_t n = 0;
    for (int32_t i = 0; i + 7 <= count; ++i, ++n) {
        const double x = i + 3;
        const double y = MedianOfSevenDifferences(a, b, step, i);
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    const double divisor = n * sxx - sx * sx;
    if (divisor == 0)
        return 0;
    const double slope = (n * sxy - sx * sy) / divisor;
    const double intercept = (sy - slope * sx) / n;
    return slope == 0 ? 0 : -intercept / slope;
}

void SumColumnMedians(int64_t& sum, int64_t& count, const uint16_t* samples, ptrdiff_t pitch, int32_t left, int32_t top,
                      int32_t right, int32_t bottom)
{
    if (!samples)
        return;
    for (int32_t x = left; x < right; ++x)
        for (int32_t y = top; y + 7 <= bottom; ++y) {
            uint16_t run[7];
            for (int k = 0; k < 7; ++k)
                run[k] = samples[ptrdiff_t(y + k) * pitch + x];
            sum += MedianOfWindow(run, 7);
            ++count;
        }
}

double ChannelMedianMeans(double* means, const uint16_t* samples, ptrdiff_t pitch, int32_t width, int32_t rows)
{
    int64_t sums[4] = {}, counts[4] = {};
    if (samples)
        for (int32_t y = 0; y < rows; ++y) {
            const uint16_t* row = samples + ptrdiff_t(y) * pitch;
            for (int32_t x = 2; x + 2 < width; ++x) {
                const int32_t c = ChannelOf(x, y);
                sums[c] += Median3(row[x - 2], row[x], row[x + 2]);
                ++counts[c];
            }
        }
    double total = 0;
    for (int c = 0; c < 4; ++c) {
        const double mean = counts[c] ? double(sums[c]) / double(counts[c]) : 0.0;
        if (means)
            means[c] = mean;
        total += mean;
    }
    return total / 4;
}

double ChannelRatio(const uint16_t* samples, ptrdiff_t pitch, int32_t width)
{
    if (!samples)
        return 0;
    const double first = ChannelMedianMeans(nullptr, samples, pitch, width, 2);
    const double second = ChannelMedianMeans(nullptr, samples + 2 * pitch, pitch, width, 2);
    return first == 0 ? 0 : second / first;
}

double ChannelCrosstalkRatio(const double levelsA[4], const double levelsB[4], int32_t channel)
{
    if (channel < 0 || channel > 3)
        return 0;
    const int32_t d = levelsA[0] + levelsB[0] <= levelsA[3] + levelsB[3] ? 0 : 3;
    const double divisor = levelsB[d] - levelsA[d];
    if (divisor == 0)
        return 0;
    return ((levelsB[channel] - levelsA[channel]) - divisor) / divisor;
}

void ApplyQuadCrosstalk(uint16_t quad[4], double horizontal, double vertical)
{
    double out[4];
    for (int i = 0; i < 4; ++i)
        out[i] = double(quad[i]) - horizontal * quad[i ^ 1] - vertical * quad[i ^ 2];
    for (int i = 0; i < 4; ++i)
        quad[i] = RoundToU16(out[i]);
}

bool Solve2x2(double a, double b, double c, double d, double e, double f, double& x, double& y)
{
    const double determinant = a * d - b * c;
    if (std::fabs(determinant) <= 1e-15)
        return false;
    x = (e * d - b * f) / determinant;
    y = (a * f - e * c) / determinant;
    return true;
}

bool MeasureEdgeRatios(const uint16_t* samples, ptrdiff_t pitch, int32_t width, int32_t height, double ratios[6],
                       double& level)
{
    level = 0;
    std::fill(ratios, ratios + 6, 0.0);
    const int32_t limit = std::min({width - 4, height - 2, 100});
    if (!samples || limit <= 3)
        return false;
    const auto median7 = [&](int32_t x, int32_t y) {
        uint16_t run[7];
        for (int k = 0; k < 7; ++k)
            run[k] = samples[ptrdiff_t(y) * pitch + (x - 3 + k)];
        return int32_t(MedianOfWindow(run, 7));
    };
    const int32_t start = median7(3, 3);
    for (int32_t at = 3; at < limit; at += 2) {
        const int32_t m = median7(at, at);
        if (m <= 2 * start)
            continue;
        level = m;
        const ptrdiff_t offsets[6] = {-1, 1, -pitch, pitch, -pitch - 1, pitch + 1};
        double sums[6] = {};
        int32_t n = 0;
        for (int32_t y = std::max(1, at - 3); y <= std::min(height - 2, at + 3); ++y)
            for (int32_t x = std::max(1, at - 3); x <= std::min(width - 2, at + 3); ++x) {
                const uint16_t* p = samples + ptrdiff_t(y) * pitch + x;
                const double around = (double(p[-1]) + p[1] + p[-pitch] + p[pitch]) / 4;
                if (*p == 0 || std::fabs(double(*p) - around) > 0.1 * around)
                    continue;
                for (int k = 0; k < 6; ++k)
                    sums[k] += double(p[offsets[k]]) / double(*p);
                ++n;
            }
        if (n == 0)
            return false;
        for (int k = 0; k < 6; ++k)
            ratios[k] = sums[k] / n;
        return true;
    }
    return false;
}

bool FitTwoTermPower(double* coefficients, const uint16_t* samples, uint16_t a, uint16_t b, int32_t count,
                     int32_t power)
{
    if (!coefficients || !samples || power < 2 || power > 3)
        return false;
    const double xa = a / 65535.0, xb = b / 65535.0;
    const double pa = power == 2 ? xa * xa : xa * xa * xa;
    const double pb = power == 2 ? xb * xb : xb * xb * xb;
    for (int32_t i = 0; i < count; ++i)
        if (!Solve2x2(xa, pa, xb, pb, samples[2 * i] / 65535.0, samples[2 * i + 1] / 65535.0, coefficients[2 * i],
                      coefficients[2 * i + 1]))
            return false;
    return true;
}

double EvalPolynomial7(const double coefficients[8], double value)
{
    const double t = value / 65535.0;
    double sum = 0;
    for (int k = 7; k >= 0; --k)
        sum = sum * t + coefficients[k];
    return sum * 65535.0;
}

double BilinearSample(const uint16_t* image, int32_t width, int32_t height, ptrdiff_t step, ptrdiff_t pitch, double x,
                      double y)
{
    if (!image || width < 1 || height < 1 || std::isnan(x) || std::isnan(y))
        return 0;
    x = std::clamp(x, 0.0, double(width - 1));
    y = std::clamp(y, 0.0, double(height - 1));
    const int32_t x0 = int32_t(x), y0 = int32_t(y);
    const int32_t x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    const double fx = x - x0, fy = y - y0;
    const auto at = [&](int32_t cx, int32_t cy) { return double(image[ptrdiff_t(cy) * pitch + ptrdiff_t(cx) * step]); };
    const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
    const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
    return std::clamp(top + (bottom - top) * fy, 0.0, 65535.0);
}

void SwapBytes16(uint16_t* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        samples[i] = uint16_t(samples[i] << 8 | samples[i] >> 8);
}

// ---- Histograms ----

void ChannelHistogram(uint32_t* bins, const uint16_t* samples, int32_t width, int32_t height, ptrdiff_t pitch)
{
    std::fill(bins, bins + kHistogramBins, 0u);
    if (!samples)
        return;
    for (int32_t y = 0; y < height; y += 2)
        for (int32_t x = 0; x < width; x += 2)
            ++bins[samples[ptrdiff_t(y) * pitch + x]];
}

double HistogramMean(const uint32_t* bins)
{
    double weighted = 0, total = 0;
    for (size_t i = 0; i < kHistogramBins; ++i) {
        weighted += double(i) * bins[i];
        total += bins[i];
    }
    return total == 0 ? 0 : weighted / total;
}

double HistogramVariance(const uint32_t* bins)
{
    double s1 = 0, s2 = 0, total = 0;
    for (size_t i = 0; i < kHistogramBins; ++i) {
        const double v = double(i) / 65535.0;
        s1 += v * bins[i];
        s2 += v * v * bins[i];
        total += bins[i];
    }
    if (total == 0)
        return 0;
    const double mean = s1 / total;
    return (s2 / total - mean * mean) * 65535.0 * 65535.0;
}

uint64_t HistogramSumBelow(const uint32_t* bins, int32_t n)
{
    uint64_t sum = 0;
    for (int32_t i = 0; i < std::min<int32_t>(n, int32_t(kHistogramBins)); ++i)
        sum += bins[i];
    return sum;
}

uint64_t HistogramSumFrom(const uint32_t* bins, int32_t i)
{
    uint64_t sum = 0;
    for (int32_t k = std::max(i, 0); k < int32_t(kHistogramBins); ++k)
        sum += bins[k];
    return sum;
}

// ---- Grids ----

void GridChannelStats(uint16_t* values, const uint16_t* samples, ptrdiff_t pitch, int32_t across, int32_t down,
                      int32_t cellSize, int32_t kind, int32_t phase)
{
    if (!values || !samples || cellSize < 1 || kind < 0 || kind > 3)
        return;
    for (int32_t cy = 0; cy < down; ++cy)
        for (int32_t cx = 0; cx < across; ++cx) {
            int64_t sums[4] = {}, squares[4] = {}, counts[4] = {};
            const int32_t x0 = cx * cellSize, y0 = cy * cellSize;
            for (int32_t y = y0; y < y0 + cellSize; ++y) {
                const uint16_t* row = samples + ptrdiff_t(y) * pitch;
                for (int32_t x = x0; x < x0 + cellSize; ++x) {
                    int64_t v = row[x];
                    if (kind == 0) {
                        if (x - 2 < x0 || x + 2 >= x0 + cellSize)
                            continue;
                        v = Median3(row[x - 2], row[x], row[x + 2]);
                    }
                    const int32_t c = ChannelOf(x, y) ^ (phase & 3);
                    sums[c] += v;
                    squares[c] += v * v;
                    ++counts[c];
                }
            }
            uint16_t* out = values + 4 * (size_t(cy) * size_t(across) + size_t(cx));
            for (int c = 0; c < 4; ++c) {
                if (counts[c] == 0) {
                    out[c] = 0;
                    continue;
                }
                const double n = double(counts[c]);
                const double mean = double(sums[c]) / n;
                if (kind <= 1) {
                    out[c] = RoundToU16(mean);
                } else {
                    const double variance = std::max(0.0, double(squares[c]) / n - mean * mean);
                    out[c] = RoundToU16(std::sqrt(variance) * (kind == 3 ? 10.0 : 1.0));
                }
            }
        }
}

void GridToGains(uint16_t* values, int32_t across, int32_t down, bool centreOnly, double strength)
{
    if (!values || across < 1 || down < 1)
        return;
    const bool inner = centreOnly && across > 2 && down > 2;
    double grid[4] = {};
    int64_t n = 0;
    for (int32_t y = inner ? 1 : 0; y < (inner ? down - 1 : down); ++y)
        for (int32_t x = inner ? 1 : 0; x < (inner ? across - 1 : across); ++x, ++n)
            for (int c = 0; c < 4; ++c)
                grid[c] += values[4 * (size_t(y) * size_t(across) + size_t(x)) + size_t(c)];
    for (double& g : grid)
        g /= double(n);
    const double gridMean = (grid[0] + grid[1] + grid[2] + grid[3]) / 4;
    for (size_t cell = 0; cell < size_t(across) * size_t(down); ++cell) {
        uint16_t* v = values + 4 * cell;
        const double cellMean = (double(v[0]) + v[1] + v[2] + v[3]) / 4;
        for (int c = 0; c < 4; ++c) {
            double gain = 32768;
            if (v[c] != 0 && gridMean != 0 && cellMean != 0)
                gain = 32768.0 * (1.0 + strength * ((grid[c] / gridMean) / (double(v[c]) / cellMean) - 1.0));
            v[c] = RoundToU16(gain);
        }
    }
}

void ApplyGainGrid(uint16_t* samples, ptrdiff_t pitch, int32_t width, int32_t height, const uint16_t* gains,
                   int32_t across, int32_t down, int32_t cellSize)
{
    if (!samples || !gains || across < 1 || down < 1 || cellSize < 1)
        return;
    const auto gainAt = [&](int32_t cx, int32_t cy, int32_t c) {
        return double(gains[4 * (size_t(cy) * size_t(across) + size_t(cx)) + size_t(c)]);
    };
    for (int32_t y = 0; y < height; ++y) {
        const double gy = std::clamp((y + 0.5) / cellSize - 0.5, 0.0, double(down - 1));
        const int32_t y0 = int32_t(gy), y1 = std::min(y0 + 1, down - 1);
        const double fy = gy - y0;
        uint16_t* row = samples + ptrdiff_t(y) * pitch;
        for (int32_t x = 0; x < width; ++x) {
            const double gx = std::clamp((x + 0.5) / cellSize - 0.5, 0.0, double(across - 1));
            const int32_t x0 = int32_t(gx), x1 = std::min(x0 + 1, across - 1);
            const double fx = gx - x0;
            const int32_t c = ChannelOf(x, y);
            const double top = gainAt(x0, y0, c) + (gainAt(x1, y0, c) - gainAt(x0, y0, c)) * fx;
            const double bottom = gainAt(x0, y1, c) + (gainAt(x1, y1, c) - gainAt(x0, y1, c)) * fx;
            const uint64_t gain = uint64_t(std::floor(top + (bottom - top) * fy + 0.5));
            const uint64_t product = std::min<uint64_t>(uint64_t(row[x]) * gain, uint64_t(65535) << 15);
            row[x] = uint16_t(product >> 15);
        }
    }
}

// ---- Bit maps ----

int32_t CollectConnectedBits(const uint8_t* map, int32_t x, int32_t y, int32_t pitch, int32_t ringRows, int32_t limit,
                             std::vector<uint32_t>& positions)
{
    positions.clear();
    if (!map || pitch < 1 || ringRows < 1 || limit < 1 || x < 0 || x >= pitch)
        return 0;
    const auto row = [ringRows](int32_t r) { return ((r % ringRows) + ringRows) % ringRows; };
    std::vector<uint8_t> seen(size_t(pitch) * size_t(ringRows), 0);
    std::vector<std::pair<int32_t, int32_t>> stack{{x, row(y)}};
    while (!stack.empty() && int32_t(positions.size()) < limit) {
        const auto [px, py] = stack.back();
        stack.pop_back();
        const size_t at = size_t(py) * size_t(pitch) + size_t(px);
        if (seen[at] || !map[at])
            continue;
        seen[at] = 1;
        positions.push_back(uint32_t(px) << 16 | uint32_t(py));
        for (int32_t dy = 1; dy >= -1; --dy)
            for (int32_t dx = 1; dx >= -1; --dx) {
                const int32_t nx = px + dx;
                if ((dx || dy) && nx >= 0 && nx < pitch)
                    stack.push_back({nx, row(py + dy)});
            }
    }
    return int32_t(positions.size());
}

int32_t CollectConnectedBits32(const uint32_t* map, int32_t width, int32_t height, int32_t x, int32_t y, int32_t limit,
                               std::vector<uint32_t>& positions)
{
    positions.clear();
    if (!map || width < 1 || height < 1 || limit < 1)
        return 0;
    const size_t words = (size_t(width) + 31) / 32;
    const auto bit = [&](int32_t px, int32_t py) {
        return px >= 0 && py >= 0 && px < width && py < height &&
               (map[size_t(py) * words + size_t(px) / 32] & (0x80000000u >> (px % 32)));
    };
    std::vector<uint8_t> seen(size_t(width) * size_t(height), 0);
    std::vector<std::pair<int32_t, int32_t>> stack{{x, y}};
    while (!stack.empty() && int32_t(positions.size()) < limit) {
        const auto [px, py] = stack.back();
        stack.pop_back();
        if (!bit(px, py) || seen[size_t(py) * size_t(width) + size_t(px)])
            continue;
        seen[size_t(py) * size_t(width) + size_t(px)] = 1;
        positions.push_back(uint32_t(px) << 16 | uint32_t(py));
        for (int32_t dy = 1; dy >= -1; --dy)
            for (int32_t dx = 1; dx >= -1; --dx)
                if (dx || dy)
                    stack.push_back({px + dx, py + dy});
    }
    return int32_t(positions.size());
}

// ---- Dark-spot scanner ----

bool CDarkSpotScanner::Init(const uint16_t* pixels, ptrdiff_t pitch, int32_t width, int32_t height, int32_t radius,
                            double threshold)
{
    *this = CDarkSpotScanner();
    if (!pixels || radius < 1 || width < 6 || pitch < width) {
        DebugMessage("Dark-spot scanner: no image of %d x %d for radius %d", width, height, radius);
        return false;
    }
    const int32_t left = (radius + 1) & ~1;
    const int32_t right = (width - radius) & ~1;
    const int32_t bottom = (height - radius) & ~1;
    if (right <= left || bottom <= left) {
        DebugMessage("Dark-spot scanner: no image of %d x %d for radius %d", width, height, radius);
        return false;
    }
    fPixels = pixels;
    fPitch = pitch;
    fWidth = width;
    fHeight = height;
    fRadius = radius;
    fThreshold = threshold;
    fRowBytes = (width / 2 + 7) / 8;
    fMapRows = height / 2;
    fMaps.assign(2 * size_t(fRowBytes) * size_t(fMapRows), 0);
    fLeft = fTop = left;
    fRight = right;
    fBottom = bottom;
    fRing.assign(2 * size_t(radius) * size_t(width), 0);
    fColumnSums.assign(size_t(width), 0);
    return true;
}

void CDarkSpotScanner::FilterRow(int32_t y)
{
    if (!fPixels || y < 0 || y >= fHeight)
        return;
    const uint16_t* row = fPixels + ptrdiff_t(y) * fPitch;
    uint16_t* out = fRing.data() + size_t(y % (2 * fRadius)) * size_t(fWidth);
    for (int32_t x = 2; x + 2 < fWidth; ++x)
        out[x] = uint16_t(Median3(row[x - 2], row[x], row[x + 2]));
    out[0] = out[2];
    out[1] = out[3];
    out[fWidth - 2] = out[fWidth - 4];
    out[fWidth - 1] = out[fWidth - 3];
}

void CDarkSpotScanner::ScanRows(int32_t n)
{
    if (!fPixels)
        return;
    const int32_t r = fRadius;
    for (int32_t pass = 0; pass < n; ++pass) {
        const int32_t y = fScannedRow < 0 ? fTop : fScannedRow + 2;
        if (y >= fBottom)
            return;
        // The window of block (x, y) is rows y + 1 - r .. y + r and columns x + 1 - r .. x + r;
        // the ring holds its rows.
        for (int32_t row = std::max(fFilteredRow + 1, y + 1 - r); row <= y + r; ++row)
            FilterRow(row);
        fFilteredRow = y + r;
        std::fill(fColumnSums.begin(), fColumnSums.end(), 0);
        for (int32_t k = 0; k < 2 * r; ++k) {
            const uint16_t* ring = fRing.data() + size_t(k) * size_t(fWidth);
            for (int32_t x = 0; x < fWidth; ++x)
                fColumnSums[size_t(x)] += ring[x];
        }
        int64_t window = 0;
        for (int32_t x = fLeft + 1 - r; x <= fLeft + r; ++x)
            window += fColumnSums[size_t(x)];
        for (int32_t x = fLeft; x < fRight; x += 2) {
            const int64_t block =
                int64_t(Filtered(x, y)) + Filtered(x + 1, y) + Filtered(x, y + 1) + Filtered(x + 1, y + 1);
            if (97 * window >= 100 * int64_t(r) * r * block)
                SetBit(fMaps.data(), x, y);
            // Slide the window two columns on.
            if (x + 2 < fRight)
                window += int64_t(fColumnSums[size_t(x + r + 1)]) + fColumnSums[size_t(x + r + 2)] -
                          fColumnSums[size_t(x + 1 - r)] - fColumnSums[size_t(x + 2 - r)];
        }
        fScannedRow = y;
    }
}

bool CDarkSpotScanner::Bit(const uint8_t* map, int32_t x, int32_t y) const
{
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || x / 2 >= fRowBytes * 8 || y / 2 >= fMapRows)
        return false;
    return map[size_t(y / 2) * size_t(fRowBytes) + size_t(x / 16)] & (0x80 >> ((x / 2) % 8));
}

void CDarkSpotScanner::SetBit(uint8_t* map, int32_t x, int32_t y)
{
    if (x < 0 || y < 0 || y / 2 >= fMapRows || x / 2 >= fRowBytes * 8)
        return;
    map[size_t(y / 2) * size_t(fRowBytes) + size_t(x / 16)] |= uint8_t(0x80 >> ((x / 2) % 8));
}

bool CDarkSpotScanner::IsFlagged(int32_t x, int32_t y) const
{
    return fPixels && Bit(fMaps.data(), x, y);
}

bool CDarkSpotScanner::IsMarked(int32_t x, int32_t y) const
{
    return fPixels && Bit(fMaps.data() + size_t(fRowBytes) * size_t(fMapRows), x, y);
}

void CDarkSpotScanner::MarkRegion(int32_t x, int32_t y, int32_t depth)
{
    if (!fPixels || depth > kMaxDepth)
        return;
    uint8_t* visited = fMaps.data() + size_t(fRowBytes) * size_t(fMapRows);
    // Down the column in a loop; up, left and right by recursion, to a limited depth.
    for (int32_t cy = y; cy < fBottom && IsFlagged(x, cy) && !IsMarked(x, cy); cy += 2) {
        SetBit(visited, x, cy);
        const int32_t next[3][2] = {{x, cy - 2}, {x - 2, cy}, {x + 2, cy}};
        for (const auto& n : next)
            if (IsFlagged(n[0], n[1]) && !IsMarked(n[0], n[1]))
                MarkRegion(n[0], n[1], depth + 1);
    }
}

bool CDarkSpotScanner::NextSpot(int32_t& x, int32_t& y)
{
    return FindNext(x, y, nullptr);
}

bool CDarkSpotScanner::NextSpotMask(int32_t& x, int32_t& y, uint32_t mask[32])
{
    return FindNext(x, y, mask);
}

bool CDarkSpotScanner::FindNext(int32_t& x, int32_t& y, uint32_t* mask)
{
    if (!fPixels)
        return false;
    fSearching = true;
    int32_t cx = x & ~1, cy = y & ~1;
    if (x <= 0 && y <= 0) {
        std::fill(fMaps.begin() + ptrdiff_t(fRowBytes) * fMapRows, fMaps.end(), 0);
        cx = fLeft;
        cy = fTop;
    }
    cx = std::max(cx, fLeft);
    cy = std::max(cy, fTop);
    const auto areaHasVisited = [&](int32_t bx, int32_t by) {
        for (int32_t py = by; py < by + 32; py += 2)
            for (int32_t px = bx - 16; px < bx + 16; px += 2)
                if (IsMarked(px, py))
                    return true;
        return false;
    };
    for (; cy < fBottom; cy += 2, cx = fLeft) {
        if (fScannedRow < std::min(cy + kLookAhead, fBottom - 2))
            ScanRows((std::min(cy + kLookAhead, fBottom - 2) - std::max(fScannedRow, fTop - 2)) / 2 + 1);
        const uint8_t* flagged = fMaps.data() + size_t(cy / 2) * size_t(fRowBytes);
        for (; cx < fRight; cx += 2) {
            if (cx % 16 == 0 && flagged[cx / 16] == 0) {   // eight blocks without a flag
                cx += 14;
                continue;
            }
            if (!IsFlagged(cx, cy) || IsMarked(cx, cy))
                continue;
            if (mask && areaHasVisited(cx, cy))
                continue;
            MarkRegion(cx, cy, 0);
            if (mask)
                for (int32_t j = 0; j < 32; ++j) {
                    mask[j] = 0;
                    for (int32_t i = 0; i < 32; ++i)
                        if (IsMarked(cx - 16 + i, cy + j))
                            mask[j] |= 0x80000000u >> i;
                }
            x = cx;
            y = cy;
            fSearching = false;
            return true;
        }
    }
    fSearching = false;
    return false;
}

// ---- Grid map ----

CSensorGridMap::CSensorGridMap(int32_t w, int32_t h) : fW(std::max(w, 0)), fH(std::max(h, 0))
{
    const size_t cells = size_t(fW) * size_t(fH);
    fCounters.assign(cells, 0);
    fMarks.assign((cells + 31) / 32, 0);
    for (auto& image : fImages)
        image.assign(cells * 3, 0);
    fBitImage.assign(size_t(fH) * ((size_t(fW) + 7) / 8), 0);
    fCellBytes.assign(cells, 0);
    fValues.assign(cells * 4, 0);
    fResetBytes.assign(cells, 255);
    Reset();
}

void CSensorGridMap::SetCell(int32_t x, int32_t y, const uint16_t values[4])
{
    if (!Inside(x, y))
        return;
    std::copy(values, values + 4, fValues.begin() + ptrdiff_t(4 * Cell(x, y)));
    fValuesChanged = true;
}

void CSensorGridMap::GetCell(int32_t x, int32_t y, uint16_t values[4]) const
{
    if (!Inside(x, y)) {
        std::fill(values, values + 4, uint16_t(0));
        return;
    }
    std::copy(fValues.begin() + ptrdiff_t(4 * Cell(x, y)), fValues.begin() + ptrdiff_t(4 * Cell(x, y) + 4), values);
}

void CSensorGridMap::MarkCell(int32_t x, int32_t y, uint8_t byte)
{
    if (!Inside(x, y))
        return;
    const size_t i = Cell(x, y);
    const uint32_t bit = 0x80000000u >> (i % 32);
    uint8_t& image = fBitImage[size_t(y) * ((size_t(fW) + 7) / 8) + size_t(x) / 8];
    if (byte) {
        fMarks[i / 32] |= bit;
        image |= uint8_t(0x80 >> (x % 8));
    } else {
        fMarks[i / 32] &= ~bit;
        image &= uint8_t(~(0x80 >> (x % 8)));
    }
    fCellBytes[i] = byte;
}

bool CSensorGridMap::IsMarkedCell(int32_t x, int32_t y) const
{
    if (!Inside(x, y))
        return false;
    const size_t i = Cell(x, y);
    return fMarks[i / 32] & (0x80000000u >> (i % 32));
}

void CSensorGridMap::CountUp(int32_t x, int32_t y)
{
    if (!Inside(x, y))
        return;
    uint8_t& c = fCounters[Cell(x, y)];
    if ((c & 0x7F) < 0x7F)
        ++c;
}

void CSensorGridMap::ClearSeen(int32_t x, int32_t y)
{
    if (Inside(x, y))
        fCounters[Cell(x, y)] &= 0x7F;
}

int32_t CSensorGridMap::GetCount(int32_t x, int32_t y) const
{
    return Inside(x, y) ? fCounters[Cell(x, y)] & 0x7F : 0;
}

bool CSensorGridMap::IsSeen(int32_t x, int32_t y) const
{
    return Inside(x, y) && (fCounters[Cell(x, y)] & 0x80);
}

int32_t CSensorGridMap::UpdateCounts()
{
    int32_t marked = 0;
    for (int32_t y = 0; y < fH; ++y)
        for (int32_t x = 0; x < fW; ++x) {
            uint8_t& c = fCounters[Cell(x, y)];
            if (IsMarkedCell(x, y)) {
                c &= 0x7F;
                ++marked;
            } else {
                const int32_t count = (c & 0x7F) + 1;
                c = count > 126 ? 255 : uint8_t(count | 0x80);
            }
        }
    return marked;
}

double CSensorGridMap::Score(double* perCell) const
{
    int32_t highest = 0;
    for (uint8_t c : fCounters)
        highest = std::max(highest, int32_t(c & 0x7F));
    double sum = 0;
    if (highest > 0)
        for (int32_t y = 0; y < fH; ++y)
            for (int32_t x = 0; x < fW; ++x) {
                const uint8_t c = fCounters[Cell(x, y)];
                if (c & 0x80)
                    continue;
                const int32_t edge = std::min({x, fW - 1 - x, y, fH - 1 - y});
                const double weight = edge < 4 ? 20.0 * (edge + 1) : 100.0;
                sum += double(highest - (c & 0x7F)) * weight / highest;
            }
    if (perCell)
        *perCell = fW * fH > 0 ? sum / (double(fW) * fH) : 0;
    return sum;
}

void CSensorGridMap::RenderChannel(int32_t kind)
{
    if (kind < 1 || kind > 5)
        return;
    const auto value = [&](size_t cell) {
        const uint16_t* v = fValues.data() + 4 * cell;
        switch (kind) {
        case 1:
            return double(v[0]);
        case 2:
            return (double(v[1]) + v[2]) / 2;
        case 3:
            return double(v[3]);
        case 4:
            return double(v[1]);
        default:
            return double(v[2]);
        }
    };
    double lo = 0, hi = 0;
    bool any = false;
    for (int32_t y = 1; y + 1 < fH; ++y)
        for (int32_t x = 1; x + 1 < fW; ++x) {
            const double v = value(Cell(x, y));
            lo = any ? std::min(lo, v) : v;
            hi = any ? std::max(hi, v) : v;
            any = true;
        }
    std::vector<uint8_t>& image = fImages[kind];
    for (size_t cell = 0; cell < size_t(fW) * size_t(fH); ++cell) {
        uint8_t gray = 128;
        if (any && hi > lo)
            gray = uint8_t(std::clamp((value(cell) - lo) * 255.0 / (hi - lo), 0.0, 255.0));
        image[3 * cell] = image[3 * cell + 1] = image[3 * cell + 2] = gray;
    }
    if (kind <= 3)
        fRendered[kind] = true;
}

void CSensorGridMap::RenderFromImage(int32_t index)
{
    if (index < 0 || index > 5)
        return;
    for (int32_t y = 0; y < fH; ++y)
        for (int32_t x = 0; x < fW; ++x) {
            const uint8_t v = IsMarkedCell(x, y) ? 255 : 0;
            std::fill_n(fImages[index].begin() + ptrdiff_t(3 * Cell(x, y)), 3, v);
        }
    if (index == 0)
        fMaskRendered = true;
}

const uint8_t* CSensorGridMap::GetImage(int32_t index)
{
    if (index < 1 || index > 3)
        return nullptr;
    if (fValuesChanged) {
        fRendered[1] = fRendered[2] = fRendered[3] = false;
        fValuesChanged = false;
    }
    if (!fRendered[index])
        RenderChannel(index);
    return fImages[index].data();
}

const uint8_t* CSensorGridMap::GetRawImage(int32_t index) const
{
    return index >= 0 && index < 6 ? fImages[index].data() : nullptr;
}

void CSensorGridMap::SetPixel(int32_t x, int32_t y, int32_t image, uint8_t r, uint8_t g, uint8_t b)
{
    if (!Inside(x, y) || image < 0 || image > 5)
        return;
    uint8_t* p = fImages[image].data() + 3 * Cell(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

void CSensorGridMap::Reset()
{
    std::fill(fMarks.begin(), fMarks.end(), 0u);
    std::fill(fBitImage.begin(), fBitImage.end(), 0);
    std::fill(fCellBytes.begin(), fCellBytes.end(), 0);
    std::fill(fResetBytes.begin(), fResetBytes.end(), 255);
    for (auto& image : fImages)
        std::fill(image.begin(), image.end(), 0);
    fValuesChanged = true;
    fRendered[0] = fRendered[1] = fRendered[2] = fRendered[3] = false;
    fMaskRendered = false;
}
