#pragma once
// Small numeric tools over raw 16-bit sensor samples: robust means and medians of short runs,
// strided line statistics, histograms of one Bayer channel, per-channel grid statistics and gain
// grids, a dark-spot bit-map scanner and a grid map of per-cell values with counters.
//
// A strided line is a start, a step between samples (1 along a row, the row pitch down a column,
// 2 for one Bayer colour along a row) and a count. Bayer channels are numbered 0 to 3 as (even
// row, even column), (even row, odd column), (odd row, even column), (odd row, odd column).
// Pitches and steps count samples, not bytes. Functions given too few samples answer 0.
#include <cstddef>
#include <cstdint>
#include <vector>

struct sStridedLine {
    const uint16_t* fStart = nullptr;
    ptrdiff_t fStep = 1;
    int32_t fCount = 0;
    uint16_t operator[](int32_t i) const { return fStart[ptrdiff_t(i) * fStep]; }
};

// ---- Line and window statistics ----

// The sum of the five without one largest and one smallest, at most 65,535.
uint16_t RobustSumOf5(const uint16_t samples[5]);
// The median of up to 31 samples: an even count takes one sample more (the caller provides it),
// more than 31 take the first 31. Counts below 2 answer the first sample (0 for none).
uint16_t MedianOfWindow(const uint16_t* samples, int32_t count);
int32_t MedianOfWindowInt(const int32_t* samples, int32_t count);
// The mean, rounded to nearest, of the count - 2 samples left after dropping one largest and one
// smallest; `remainder` gets their sum modulo count - 2. Fewer than 3 samples answer 0.
uint16_t TrimmedMean(const uint16_t* samples, int32_t count, int32_t* remainder);
// The robust mean of samples[start], samples[start + step], ... before samples[end].
// Running: the mean of the medians of three consecutive samples over every position whose three
// samples lie before `end`. Otherwise: (the median of the first three + each sample from
// start + 2 x step on) / (1 + their number). 0 when there is no median of three.
double RobustLineMean(const uint16_t* samples, int32_t start, int32_t end, int32_t step, bool running);
// The mean; robust: of the medians of three over the count - 2 inner positions.
double LineMean(const sStridedLine& line, bool robust);
// The sample standard deviation (divisor count - 1).
double LineStdDev(const sStridedLine& line);
void LineMeanStdDev(const sStridedLine& line, double& mean, double& deviation);
// (mean 3 - mean 1) / (mean 2 - mean 1); a missing line 1 counts as mean 0. 0 when the divisor is.
double LinePositionRatio(const sStridedLine* line1, const sStridedLine& line2, const sStridedLine& line3);
// (mean 1 - mean 3) / (mean 2 - mean 1); 0 when the divisor is.
double LineLevelRatio(const sStridedLine& line1, const sStridedLine& line2, const sStridedLine& line3);
// The mean, over `length` positions `step` apart and the rows 0 .. lines - 3, of the medians of
// the samples of three vertically adjacent rows.
double VerticalMedianMean(const uint16_t* samples, ptrdiff_t rowPitch, ptrdiff_t step, int32_t length, int32_t lines);
// Down a column of `rows` samples `pitch` apart: for each run of three rows, the reference median
// R of the run and the median of (signal - offset - R x factor) / R over the run; the mean of
// those medians. Runs with R = 0 are left out.
double RelativeExcess(const uint16_t* reference, const uint16_t* signal, double offset, ptrdiff_t pitch, int32_t rows,
                      double factor);
// Along lines a, b, c (`step` apart, `count` samples): the sum of the medians of seven of c - a
// over the sum of those of b - a; 0 when the latter is 0.
double MedianDifferenceRatio(const uint16_t* a, const uint16_t* b, const uint16_t* c, ptrdiff_t step, int32_t count);
// The least-squares line through the medians of seven of b - a (each at the position of its
// middle sample) and where it crosses 0; 0 for fewer than two medians or a flat line.
double ZeroCrossingOfMedianDifference(const uint16_t* a, const uint16_t* b, ptrdiff_t step, int32_t count);
// Adds to `sum` and `count` the medians of seven consecutive samples down every column left ..
// right - 1 over the rows top .. bottom - 1.
void SumColumnMedians(int64_t& sum, int64_t& count, const uint16_t* samples, ptrdiff_t pitch, int32_t left, int32_t top,
                      int32_t right, int32_t bottom);
// Per Bayer channel the mean of the medians of three same-colour neighbours (x - 2, x, x + 2)
// for x from 2 to width - 3 over `rows` rows; the result is the mean of the four (0 for a
// channel without samples). `means` may be null.
double ChannelMedianMeans(double* means, const uint16_t* samples, ptrdiff_t pitch, int32_t width, int32_t rows);
// The channel median mean of rows 2 and 3 over that of rows 0 and 1; 0 when the latter is 0.
double ChannelRatio(const uint16_t* samples, ptrdiff_t pitch, int32_t width);
// The darker of channels 0 and 3 (by a + b) is the reference d; answers
// ((b[channel] - a[channel]) - (b[d] - a[d])) / (b[d] - a[d]), 0 when the divisor is.
double ChannelCrosstalkRatio(const double levelsA[4], const double levelsB[4], int32_t channel);
// Each sample of a Bayer quad (channels 0 to 3) loses `horizontal` times its neighbour in the
// row and `vertical` times its neighbour in the column, rounded and limited to 0..65535.
void ApplyQuadCrosstalk(uint16_t quad[4], double horizontal, double vertical);
// a x + b y = e, c x + d y = f by Cramer's rule; false when |ad - bc| <= 1e-15.
bool Solve2x2(double a, double b, double c, double d, double e, double f, double& x, double& y);
// In the first 100 rows and columns: walks the diagonal from (3, 3) in steps of 2 and stops where
// the median of seven of row y around x rises above twice that at the start. There, each of six
// neighbours (left, right, up, down, up-left, down-right) over the sample, counting samples
// within 10 % of the mean of their four direct neighbours only. False when no rise is found.
bool MeasureEdgeRatios(const uint16_t* samples, ptrdiff_t pitch, int32_t width, int32_t height, double ratios[6],
                       double& level);
// For each of `count` lines: y = c1 x + c2 x^power through (a / 65535, y1 / 65535) and
// (b / 65535, y2 / 65535), the two y of line i being samples[2i] and samples[2i + 1].
// coefficients[2i] = c1, [2i + 1] = c2. False for a power outside 2..3 or a zero determinant.
bool FitTwoTermPower(double* coefficients, const uint16_t* samples, uint16_t a, uint16_t b, int32_t count,
                     int32_t power);
// 65535 x the polynomial of eight coefficients (constant first) at value / 65535.
double EvalPolynomial7(const double coefficients[8], double value);
// Bilinear sample at (x, y), both limited to the image, and the result to 0..65535.
double BilinearSample(const uint16_t* image, int32_t width, int32_t height, ptrdiff_t step, ptrdiff_t pitch, double x,
                      double y);
void SwapBytes16(uint16_t* samples, size_t count);

// ---- Histograms of 65,536 bins ----

constexpr size_t kHistogramBins = 65536;
// Clears the bins and counts the samples of Bayer channel 0.
void ChannelHistogram(uint32_t* bins, const uint16_t* samples, int32_t width, int32_t height, ptrdiff_t pitch);
double HistogramMean(const uint32_t* bins);
// The variance of the values in units of 1/65535, times 65535²; 0 for no values.
double HistogramVariance(const uint32_t* bins);
uint64_t HistogramSumBelow(const uint32_t* bins, int32_t n);
uint64_t HistogramSumFrom(const uint32_t* bins, int32_t i);

// ---- Grids of per-cell channel values, four uint16 per cell ----

// Per cell of cellSize x cellSize samples and Bayer channel (the channel of (x, y) exclusive-or
// the phase): kind 0 the mean of the medians of three same-colour neighbours inside the cell, 1
// the mean, 2 the standard deviation (divisor n), 3 ten times that; rounded, at most 65,535.
void GridChannelStats(uint16_t* values, const uint16_t* samples, ptrdiff_t pitch, int32_t across, int32_t down,
                      int32_t cellSize, int32_t kind, int32_t phase);
// The grid's per-channel means (over the cells off the border when asked and the grid has any),
// then each cell's values become gains (32768 = 1) that move the cell's channel balance towards
// the grid's by the strength (0 none, 1 all the way): 32768 x (1 + s x ((M_c / M) / (v_c / v) - 1))
// where M, v are the means of the four channel values; rounded, limited to 0..65535.
void GridToGains(uint16_t* values, int32_t across, int32_t down, bool centreOnly, double strength);
// Multiplies every sample by the gain of its channel interpolated bilinearly between cell centres
// (held at the outer centres); the product is limited to 65535 x 32768 before the division.
void ApplyGainGrid(uint16_t* samples, ptrdiff_t pitch, int32_t width, int32_t height, const uint16_t* gains,
                   int32_t across, int32_t down, int32_t cellSize);

// ---- Bit maps ----

// The set bytes connected in 8-neighbourhood to (x, y) in a map of `ringRows` rows of `pitch`
// bytes, rows taken modulo ringRows: each position once, at most `limit`, depth first. Positions
// are packed column << 16 | map row. Answers the count.
int32_t CollectConnectedBits(const uint8_t* map, int32_t x, int32_t y, int32_t pitch, int32_t ringRows, int32_t limit,
                             std::vector<uint32_t>& positions);
// The same over a bit map of height rows of (width + 31) / 32 words, bit 0x80000000 >> (x % 32);
// positions outside it are not set.
int32_t CollectConnectedBits32(const uint32_t* map, int32_t width, int32_t height, int32_t x, int32_t y, int32_t limit,
                               std::vector<uint32_t>& positions);

// Finds dark spots: 2 x 2 blocks (even x, y) whose filtered mean is at most 97 % of the mean of
// the filtered 2r x 2r window around them (rows y + 1 - r .. y + r, columns x + 1 - r .. x + r).
class CDarkSpotScanner {
public:
    static constexpr int32_t kMaxDepth = 50;
    static constexpr int32_t kLookAhead = 25;

    CDarkSpotScanner() = default;
    // False (with nothing set up) for a null source, a radius below 1 or an image too small for
    // one window.
    bool Init(const uint16_t* pixels, ptrdiff_t pitch, int32_t width, int32_t height, int32_t radius, double threshold);
    // Ring row y mod 2r: the median of the same-colour samples at x - 2, x, x + 2.
    void FilterRow(int32_t y);
    // Scans up to n more block rows.
    void ScanRows(int32_t n);
    void MarkRegion(int32_t x, int32_t y, int32_t depth);
    bool IsFlagged(int32_t x, int32_t y) const;
    bool IsMarked(int32_t x, int32_t y) const;
    // The next flagged block not yet visited from (x, y) on, or from the area's corner (visited
    // map cleared) when both are 0 or less; its region is marked visited.
    bool NextSpot(int32_t& x, int32_t& y);
    // The same, giving up blocks whose 32 x 32 pixel area from (x - 16, y) already holds a visited
    // block; mask row j, bit 0x80000000 >> i, tells whether pixel (x - 16 + i, y + j) lies in the
    // spot.
    bool NextSpotMask(int32_t& x, int32_t& y, uint32_t mask[32]);

    int32_t GetLeft() const { return fLeft; }
    int32_t GetTop() const { return fTop; }
    int32_t GetRight() const { return fRight; }
    int32_t GetBottom() const { return fBottom; }
    int32_t GetScannedRow() const { return fScannedRow; }

private:
    bool FindNext(int32_t& x, int32_t& y, uint32_t* mask);
    bool Bit(const uint8_t* map, int32_t x, int32_t y) const;
    void SetBit(uint8_t* map, int32_t x, int32_t y);
    uint16_t Filtered(int32_t x, int32_t y) const
    {
        return fRing[size_t(y % (2 * fRadius)) * size_t(fWidth) + size_t(x)];
    }

    const uint16_t* fPixels = nullptr;
    ptrdiff_t fPitch = 0;
    int32_t fWidth = 0, fHeight = 0;
    int32_t fRowBytes = 0, fMapRows = 0;
    std::vector<uint8_t> fMaps;   // flagged blocks, then visited blocks
    int32_t fLeft = 0, fTop = 0, fRight = 0, fBottom = 0;
    int32_t fScannedRow = -1;    // the last block row scanned
    int32_t fFilteredRow = -1;   // the last image row filtered into the ring
    int32_t fRadius = 0;
    std::vector<uint16_t> fRing;   // 2r filtered rows
    std::vector<int32_t> fColumnSums;
    double fThreshold = 0;
    bool fSearching = false;
};

// A grid of w x h cells with four values each, a counter and a mark per cell, and small RGB
// images of the grid.
class CSensorGridMap {
public:
    CSensorGridMap(int32_t w, int32_t h);

    void SetCell(int32_t x, int32_t y, const uint16_t values[4]);
    void GetCell(int32_t x, int32_t y, uint16_t values[4]) const;
    // A byte other than 0 marks the cell, 0 clears its mark; the byte is kept.
    void MarkCell(int32_t x, int32_t y, uint8_t byte);
    bool IsMarkedCell(int32_t x, int32_t y) const;
    void CountUp(int32_t x, int32_t y);
    void ClearSeen(int32_t x, int32_t y);
    int32_t GetCount(int32_t x, int32_t y) const;
    bool IsSeen(int32_t x, int32_t y) const;
    // Marked cells lose their seen bit and are counted; unmarked ones count up (past 126 the
    // byte becomes 255) and are seen. Answers the number of marked cells.
    int32_t UpdateCounts();
    // Over the cells not seen: the sum of (highest counter - counter) x weight / highest counter,
    // the weight 20, 40, 60, 80 for cells 0 to 3 cells from the nearest edge, else 100.
    double Score(double* perCell) const;
    // Kind 1: value 0; 2: mean of values 1 and 2; 3: value 3; 4: value 1; 5: value 2; scaled
    // from the inner cells' minimum to maximum into 0..255 (128 when they are equal), as gray
    // into the image of the same index.
    void RenderChannel(int32_t kind);
    // Marked cells white, the others black, into the image.
    void RenderFromImage(int32_t index);
    // Images 1 to 3, rendered from the values when they changed; null for other indexes.
    const uint8_t* GetImage(int32_t index);
    const uint8_t* GetRawImage(int32_t index) const;
    void SetPixel(int32_t x, int32_t y, int32_t image, uint8_t r, uint8_t g, uint8_t b);
    // Clears the marks and the images, sets the per-cell bytes to 255.
    void Reset();

    int32_t GetWidth() const { return fW; }
    int32_t GetHeight() const { return fH; }

private:
    bool Inside(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < fW && y < fH; }
    size_t Cell(int32_t x, int32_t y) const { return size_t(y) * size_t(fW) + size_t(x); }

    int32_t fW, fH;
    std::vector<uint8_t> fCounters;   // bits 0-6 the counter, bit 7 "seen"
    std::vector<uint32_t> fMarks;
    std::vector<uint8_t> fImages[6];   // RGB
    std::vector<uint8_t> fBitImage;    // h rows of (w + 7) / 8 bytes
    std::vector<uint8_t> fCellBytes;
    std::vector<uint16_t> fValues;
    std::vector<uint8_t> fResetBytes;
    bool fValuesChanged = true;
    bool fRendered[4] = {};
    bool fMaskRendered = false;
};
