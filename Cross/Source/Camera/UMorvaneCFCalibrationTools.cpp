// The calibration's smaller operations: the camera preview's tone curve and channel ratio,
// channel gains, section layout edits, diffusion coefficients, defect helpers and the
// flat-field statistics grid.
#include "UMorvaneCFCalibration.h"

#include "UDebugManager.h"
#include "ULinearRegression.h"
#include "USensorArea.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// The preview tone curve's points (index, value); values between them are interpolated
// linearly and rounded to the nearest integer.
constexpr int32_t kToneCurvePoints[22][2] = {
    {0, 0},         {9, 256},       {19, 768},      {23, 1024},     {28, 1280},     {40, 2048},
    {70, 4096},     {94, 6144},     {114, 8192},    {131, 10240},   {145, 12288},   {157, 14336},
    {167, 16384},   {176, 18432},   {190, 22528},   {202, 26624},   {212, 30720},   {228, 38912},
    {243, 49152},   {251, 57344},   {253, 61440},   {255, 63488},
};
}   // namespace

// Fills 256 groups of three equal values, so index i sits at 3i, 3i + 1 and 3i + 2. Index 4 lies
// between the points (0, 0) and (9, 256): 4 * 256 / 9 = 113.8, stored as 114.
std::unique_ptr<uint16_t[]> CMorvaneCFCalibration::GetPreviewToneCurve()
{
    auto curve = std::make_unique<uint16_t[]>(768);
    for (int32_t p = 0; p + 1 < 22; ++p) {
        const int32_t x0 = kToneCurvePoints[p][0], y0 = kToneCurvePoints[p][1];
        const int32_t x1 = kToneCurvePoints[p + 1][0], y1 = kToneCurvePoints[p + 1][1];
        // Both ends are included, so an inner point is written by two neighbouring segments; each
        // yields the point's own value there. The indexes in the table must rise strictly, or the
        // division below gets a zero divisor.
        for (int32_t i = x0; i <= x1; ++i) {
            const double value = y0 + double(i - x0) * (y1 - y0) / (x1 - x0);
            const uint16_t v = uint16_t(std::lround(value));
            curve[size_t(3 * i)] = curve[size_t(3 * i + 1)] = curve[size_t(3 * i + 2)] = v;
        }
    }
    return curve;
}

// Compares the slopes of the two readout directions between their points 1 and 2. 0x8000 stands
// for a ratio of 1; at most one output is raised above it, that of the steeper direction, and both
// stay neutral whenever a check fails.
void CMorvaneCFCalibration::GetPreviewChannelRatio(uint16_t& first, uint16_t& second) const
{
    first = second = 0x8000;
    // Points alternate between the two readout directions: point k of direction d is pair 2k + d.
    if (!fHeaderValid || fHeader.Readouts() != 2 || !fPointList || fPointCount <= 15)
        return;
    const auto x = [&](int32_t k, int32_t d) { return int32_t(fPointList[size_t(2 * (2 * k + d))]); };
    const auto y = [&](int32_t k, int32_t d) { return int32_t(fPointList[size_t(2 * (2 * k + d) + 1)]); };
    // The slopes can be compared only when both directions were sampled at the same positions,
    // since the run below is taken from direction 0 alone.
    for (int32_t k = 0; k < 3; ++k)
        if (x(k, 0) != x(k, 1))
            return;
    const int32_t rise0 = y(2, 0) - y(1, 0), rise1 = y(2, 1) - y(1, 1), run = x(2, 0) - x(1, 0);
    // Accepts a rise strictly within a fifth of the run: for a run of 1000, 801 to 1199. A zero or
    // negative run fails as well, so both rises are positive when they become divisors below.
    const auto close = [&](int32_t rise) { return rise > (4 * run) / 5 && rise < (6 * run) / 5; };
    if (!close(rise0) || !close(rise1) || rise0 == rise1)
        return;
    // With rises of 1100 and 1000, first becomes 1100 * 32768 / 1000 = 36044, and second stays at
    // 32768.
    if (rise0 > rise1)
        first = uint16_t(std::min<int64_t>(65535, int64_t(rise0) * 0x8000 / rise1));
    else
        second = uint16_t(std::min<int64_t>(65535, int64_t(rise1) * 0x8000 / rise0));
}

// Gives each channel the gain that lifts its level to the highest of the three, in fixed point
// with the header's shift. With a shift of 8, levels 1000, 2000 and 500 give 512, 256 and 1024.
void CMorvaneCFCalibration::SetChannelGainsFromLevels(uint32_t a, uint32_t b, uint32_t c)
{
    // The level is widened before the shift: 32 bits moved up by at most 31 still fit in 64, and
    // the mask keeps the shift count within that limit.
    const uint64_t d = uint64_t(std::max({a, b, c})) << (fHeader.ChannelGainShift() & 31);
    const uint32_t levels[3] = {a, b, c};
    for (int32_t i = 0; i < 3; ++i) {
        // A level of zero has no finite gain, so it takes the largest value the 16-bit field
        // holds, as does any quotient too big for it.
        const uint64_t q = levels[i] ? d / levels[i] : UINT64_MAX;
        fHeader.SetU16(82 + 2 * uint32_t(i), uint16_t(std::min<uint64_t>(q, 65535)));
    }
}

// Adjusts the header after delta bytes are inserted or, when negative, removed at position. It
// edits offsets only; the section data itself isn't moved here.
void CMorvaneCFCalibration::ShiftCalibrationSections(uint32_t position, int32_t delta)
{
    // darkRows, images, diffusion, defectPixels, columnOffsets, defectColumns, linearisation,
    // tileGains and extra offsets.
    static constexpr uint32_t kSections[] = {88, 92, 96, 100, 104, 108, 136, 144, 192};
    for (uint32_t at : kSections) {
        const uint32_t offset = fHeader.U32(at);
        // Only sections starting beyond the position move: with position 1000 and delta 40, an
        // offset of 1200 becomes 1240 while 1000 stays. An offset of zero can't pass the test, so
        // it remains zero.
        if (offset > position)
            fHeader.SetU32(at, uint32_t(int64_t(offset) + delta));
    }
    // Must come after the loop, so that this second copy takes the column offsets' position as
    // already shifted.
    fHeader.SetU32(112, fHeader.ColumnOffsetsOffset());
    fHeader.SetU32(4, uint32_t(int64_t(fHeader.Length()) + delta));
}

// Stores the two header values in every case, then rescales the tables that depend on the gain
// when x differs from 1 by more than a thousandth.
void CMorvaneCFCalibration::ApplyGainChange(uint16_t first, uint16_t second, double x)
{
    fHeader.SetU16(132, first);
    fHeader.SetU16(134, second);
    if (x >= 0.999 && x <= 1.001)
        return;
    // Written as a negation so that NaN is turned away too; it fails every comparison and would
    // otherwise reach the divisions.
    if (!(x > 0))
        return;     // a gain change of zero or less has no meaning for the tables
    for (size_t p = 0; fPointList && p < fPointCount; ++p) {
        // Only the first value of each pair is rescaled; the second keeps its meaning. With x = 2,
        // 1000 becomes 500; with x = 0.5, 40000 would be 80000 and is held at 65535. Fractions are
        // dropped.
        const double v = fPointList[2 * p] / x;
        fPointList[2 * p] = v >= 65535 ? 65535 : uint16_t(v);
    }
    fLinearisationPointsChanged = true;
    for (uint16_t i = 0; fDefectColumnList && i < fDefectColumnCount; ++i) {
        sDefectColumnRecord& record = fDefectColumnList[i];
        // Values of kind 5 move the opposite way to the points: x = 2 turns 300 into 600. Records
        // of other kinds keep their value.
        if (record.fKind == 5) {
            const double v = record.fValue * x;
            record.fValue = v >= 65535 ? 65535 : uint16_t(v);
        }
    }
}

// Produces four kernels of five weights for the row pair holding y: 0 and 1 for the even row, 2
// and 3 for the odd one, each by column parity. Only the first and last weights come from the
// table; the middle one is fixed at 1 and isn't reduced by them.
bool CMorvaneCFCalibration::GetDiffusionCoefficients(double out[4][5], double p, int32_t y) const
{
    if (fDiffusionTable.empty() || fDiffusionPerRow <= 0 || !fHeaderValid)
        return false;
    const double scale = std::ldexp(1.0, fHeader.FixedPointShift());
    const bool late = fHeader.Version() >= 20;
    for (int32_t g = 0; g < 4; ++g) {
        // Clearing or setting the lowest bit picks the pair's rows, so y = 6 and y = 7 both read
        // rows 6 and 7.
        const int32_t row = g < 2 ? (y & ~1) : (y | 1), q = g & 1;
        // From version 20 a row holds first and last weight per parity in entries 0 to 3 and the
        // slopes in 4 and 5. Earlier rows hold five weights per parity, so the outer ones are 0, 4
        // and 5, 9, and the slopes are 10 and 11.
        const int32_t F = DiffusionEntry(row, late ? 2 * q : 5 * q);
        const int32_t L = DiffusionEntry(row, late ? 2 * q + 1 : 5 * q + 4);
        const int32_t T = DiffusionEntry(row, late ? 4 + q : 10 + q);
        // The slope enters at half of p. With F = -200, T = 2, p = 100 and a shift of 14, the
        // weight is (-200 + 100) / 16384, about -0.0061.
        out[g][0] = (F + T * p / 2) / scale;
        out[g][1] = 0;
        out[g][2] = 1;
        out[g][3] = 0;
        out[g][4] = (L + T * p / 2) / scale;
    }
    return true;
}

bool CMorvaneCFCalibration::HasDefectColumn(int32_t column) const
{
    for (uint16_t i = 0; fDefectColumnList && i < fDefectColumnCount; ++i)
        if (fDefectColumnList[i].fColumn == column)
            return true;
    return false;
}

double CMorvaneCFCalibration::GetPixelsPerMillimetre(int32_t ccdType)
{
    // For a pitch in metres this yields pixels per millimetre: 0.000006 gives about 166.7.
    return 1.0 / CSensorArea::GetPixelPitch(ccdType) / 1000.0;
}

int32_t CMorvaneCFCalibration::Median3(int32_t a, int32_t b, int32_t c)
{
    // Takes the larger of the lower value of a and b, and c capped at their higher one. For 5, 9
    // and 7 that is max(5, min(9, 7)) = 7.
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Steps by two to stay on columns of the same parity as x. Nothing is checked here: the caller
// must ensure that x - 2 and x + 2 lie inside the row.
int32_t CMorvaneCFCalibration::Median3(const uint16_t* row, int32_t x)
{
    return Median3(row[x - 2], row[x], row[x + 2]);
}

// ---- The statistics grid ----

CTileStatistics::CTileStatistics(int32_t columns, int32_t rows, int32_t cellSize)
    : fColumns(std::max(columns, 0)), fRows(std::max(rows, 0)), fCellSize(std::max(cellSize, 0)),
      fCells(size_t(fColumns) * size_t(fRows) * 16, 0.0), fMeans(size_t(fRows) * 16, 0.0),
      fSlopes(size_t(fRows) * 16, 0.0)
{
}

CTileStatistics::~CTileStatistics() = default;

// Stores 16 values for a cell, four quadruples of four channels. Note the argument order: q3 comes
// before q2. Positions outside the grid and a missing q0 are ignored without notice.
void CTileStatistics::SetCell(const double q0[4], int32_t column, int32_t row, const double* q1, const double* q3,
                              const double* q2)
{
    if (column < 0 || row < 0 || column >= fColumns || row >= fRows || !q0)
        return;
    double* cell = fCells.data() + (size_t(row) * size_t(fColumns) + size_t(column)) * 16;
    for (int32_t c = 0; c < 4; ++c) {
        cell[c] = q0[c];
        cell[4 + c] = q1 ? q1[c] : 0.0;
        // A missing q2 repeats quadruple 1 as just stored, which is zero when q1 is missing too,
        // so quadruple 1 has to be written first. A missing q3 repeats q0.
        cell[8 + c] = q2 ? q2[c] : cell[4 + c];
        cell[12 + c] = q3 ? q3[c] : q0[c];
    }
    // The row means and slopes no longer match the cells; the next request for them fits every row
    // again.
    fValid = false;
}

const double* CTileStatistics::Cell(int32_t column, int32_t row) const
{
    if (column < 0 || row < 0 || column >= fColumns || row >= fRows)
        return nullptr;
    return fCells.data() + (size_t(row) * size_t(fColumns) + size_t(column)) * 16;
}

// Fits a line across the columns for each grid row and each of the 16 values, and keeps the mean
// and slope until a cell changes. Fails only for a grid with no columns, no rows or no cell size.
bool CTileStatistics::GetRowStatistics()
{
    if (fValid)
        return true;
    if (fColumns <= 0 || fRows <= 0 || fCellSize <= 0)
        return false;
    for (int32_t r = 0; r < fRows; ++r)
        for (int32_t v = 0; v < 16; ++v) {
            CLinearRegression fit;
            // The column index is the x of the fit, so slopes are per grid cell rather than per
            // pixel.
            for (int32_t c = 0; c < fColumns; ++c)
                fit.Add(c, Cell(c, r)[v]);
            fMeans[size_t(16 * r + v)] = fit.MeanY();
            fSlopes[size_t(16 * r + v)] = fit.Slope();
        }
    fValid = true;
    return true;
}

// Turns an image row into a band and the fraction of the way from that band's centre to the next
// one's, for Band to interpolate with. A grid taller or shorter than the image is taken as centred
// on it.
void CTileStatistics::GetBandPosition(int32_t row, int32_t height, int32_t& band, double& fraction) const
{
    band = 0;
    fraction = 0;
    if (fRows <= 0 || fCellSize <= 0)
        return;
    // Aligns the image's middle with the grid's. With 4 bands of 100 rows and a height of 300, row
    // 130 falls at 130 + 200 - 150 = 180.
    const int64_t position = int64_t(row) + int64_t(fRows) * fCellSize / 2 - height / 2;
    if (position < 0)
        return;
    // Past the last band, as before the first, the nearest band is used alone, with no
    // extrapolation.
    if (position >= int64_t(fRows) * fCellSize) {
        band = fRows - 1;
        return;
    }
    band = int32_t(position / fCellSize);
    fraction = double(position % fCellSize) / fCellSize;
    // Fractions are measured from the band centres.
    if (fraction < 0.5) {
        // Ahead of the first centre there is no earlier band to blend with, so the first one
        // holds. Otherwise, with bands of 100 rows, position 140 is band 1 at 0.4 and becomes band
        // 0 at 0.9.
        if (band == 0) {
            fraction = 0;
        } else {
            --band;
            fraction += 0.5;
        }
    } else {
        // Position 180 is band 1 at 0.8, thus 0.3 past its centre. Beyond the last centre the last
        // band holds.
        fraction = band == fRows - 1 ? 0 : fraction - 0.5;
    }
}

double CTileStatistics::Band(const std::vector<double>& values, int32_t row, int32_t height, int32_t channel,
                             int32_t quadruple)
{
    // The values argument refers to fMeans or fSlopes, which this call fills in place, so it must
    // run before they are read. Zero is returned for an unusable grid or an index outside 0 to 3,
    // and can't be told from a real zero.
    if (!GetRowStatistics() || channel < 0 || channel > 3 || quadruple < 0 || quadruple > 3)
        return 0;
    int32_t band;
    double fraction;
    GetBandPosition(row, height, band, fraction);
    const size_t v = size_t(4 * quadruple + channel);
    const double here = values[size_t(band) * 16 + v];
    // The last band has no successor; repeating its own value keeps the read inside the table.
    const double next = band + 1 < fRows ? values[size_t(band + 1) * 16 + v] : here;
    return here + fraction * (next - here);
}

double CTileStatistics::GetBandMean(int32_t row, int32_t height, int32_t channel, int32_t quadruple)
{
    return Band(fMeans, row, height, channel, quadruple);
}

double CTileStatistics::GetBandSlope(int32_t row, int32_t height, int32_t channel, int32_t quadruple)
{
    return Band(fSlopes, row, height, channel, quadruple);
}

// ---- Image rows ----

namespace {
// Whether the stored images keep plain 16-bit rows (one readout) rather than the two-readout
// layouts that fold each row from both ends.
bool PlainRows(const sCalibrationHeader& header)
{
    // With one readout, version 20 and later count as plain only while the gain code base is zero.
    return header.Readouts() <= 1 && (header.Version() < 20 || header.GainCodeBase() == 0);
}
}   // namespace

// Writes count rows of fWidth samples, in left to right order, starting at image row first. Rows
// outside the image are skipped: their place in the destination is left as it was, and the call
// still succeeds.
bool CMorvaneCFCalibration::GetGainRows(uint16_t* destination, int32_t first, int32_t count) const
{
    if (!fHeaderValid || !destination || !fGainView.fOrigin || fWidth <= 0)
        return false;
    const bool plain = PlainRows(fHeader);
    if (!plain && fHeader.Readouts() != 2)
        return false;
    const int32_t base = fHeader.GainCodeBase(), step = fHeader.GainCodeStep();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t y = first + i;
        if (y < 0 || y >= fHeight)
            continue;
        uint16_t* out = destination + size_t(i) * size_t(fWidth);
        if (fEightBitImages) {
            // Coded images exist only in the folded layout. This stops at the first row inside the
            // image, before anything has been written.
            if (plain)
                return false;
            const int8_t* codes = GetGainCodeRow(y);
            // Unfolds a row stored from both ends inwards: even entries fill from the left, odd
            // ones from the right. For a width of 6, entries 0 to 5 go to columns 0, 5, 1, 4, 2
            // and 3.
            for (int32_t k = 0; 2 * k + 1 < fWidth; ++k) {
                // Codes are signed steps around the base: with base 16384 and step 16, code -3
                // gives 16336.
                out[k] = uint16_t(base + codes[2 * k] * step);
                out[fWidth - 1 - k] = uint16_t(base + codes[2 * k + 1] * step);
            }
        } else {
            const int16_t* values = GetGainImageRow(y);
            if (plain) {
                std::copy(values, values + fWidth, out);
            } else {
                for (int32_t k = 0; 2 * k + 1 < fWidth; ++k) {
                    out[k] = uint16_t(values[2 * k]);
                    out[fWidth - 1 - k] = uint16_t(values[2 * k + 1]);
                }
            }
        }
    }
    return true;
}

// Follows the row rules and the unfolding of GetGainRows, but the level that means zero depends on
// the layout: 2048 for folded rows, plain 0 for plain ones. Callers such as IsDefectPixelInMap
// have to undo that.
bool CMorvaneCFCalibration::GetDarkRows(uint16_t* destination, int32_t first, int32_t count) const
{
    if (!fHeaderValid || !destination || !fHasDarkPixels || fWidth <= 0)
        return false;
    const bool plain = PlainRows(fHeader);
    if (!plain && fHeader.Readouts() != 2)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t y = first + i;
        if (y < 0 || y >= fHeight)
            continue;
        uint16_t* out = destination + size_t(i) * size_t(fWidth);
        if (fEightBitImages) {
            if (plain)
                return false;
            const int8_t* codes = GetDarkCodeRow(y);
            // A signed square law, fine near zero and coarse far from it: code 10 gives 2148 and
            // code -10 gives 1948.
            const auto value = [](int32_t c) { return uint16_t(c * std::abs(c) + 2048); };
            for (int32_t k = 0; 2 * k + 1 < fWidth; ++k) {
                out[k] = value(codes[2 * k]);
                out[fWidth - 1 - k] = value(codes[2 * k + 1]);
            }
        } else {
            const int16_t* values = GetDarkImageRow(y);
            if (plain) {
                // Negative values keep their bit pattern in the unsigned output; a reader must
                // convert them back to int16_t.
                std::copy(values, values + fWidth, out);
            } else {
                for (int32_t k = 0; 2 * k + 1 < fWidth; ++k) {
                    out[k] = uint16_t(values[2 * k] + 2048);
                    out[fWidth - 1 - k] = uint16_t(values[2 * k + 1] + 2048);
                }
            }
        }
    }
    return true;
}

namespace {
// Copies image rows into a readout frame at the image's place, clipped to the frame.
template <class tGetRows>
bool RowsIntoFrame(const sCalibrationHeader& header, int32_t width, int32_t height, uint16_t* frame, int32_t stride,
                   tGetRows getRows)
{
    const int32_t frameRows = int32_t(header.FrameBottom()) - int32_t(header.FrameTop());
    // The header gives image and frame in the same coordinates, so the difference is the image's
    // place inside a buffer that starts at the frame's corner.
    const int32_t top = int32_t(header.ImageTop()) - int32_t(header.FrameTop());
    const int32_t left = int32_t(header.ImageLeft()) - int32_t(header.FrameLeft());
    if (!frame || stride <= 0 || left < 0 || left >= stride)
        return false;
    std::vector<uint16_t> row(static_cast<size_t>(width));
    // Trims the copy at the right edge, so that a wide image doesn't run on into the next frame
    // row.
    const int32_t columns = std::min(width, stride - left);
    for (int32_t i = 0; i < height; ++i) {
        const int32_t y = i + top;
        if (y < 0 || y >= frameRows)
            continue;
        // A failure ends the copy at once; rows already copied stay in the frame.
        if (!getRows(row.data(), i))
            return false;
        // Only the image's rectangle is written, so the caller must preset the rest of the frame
        // if its content matters.
        std::copy(row.begin(), row.begin() + columns, frame + size_t(y) * size_t(stride) + size_t(left));
    }
    return true;
}
}   // namespace

bool CMorvaneCFCalibration::GetGainFrame(uint16_t* frame, int32_t stride) const
{
    if (!fHeaderValid || !fGainView.fOrigin)
        return false;
    return RowsIntoFrame(fHeader, fWidth, fHeight, frame, stride,
                         [this](uint16_t* row, int32_t i) { return GetGainRows(row, i, 1); });
}

// Places the dark reference rows first and the image rows after them, so the image wins wherever
// both claim a frame row.
bool CMorvaneCFCalibration::GetDarkFrame(uint16_t* frame, int32_t stride) const
{
    if (!fHeaderValid || !fHasDarkPixels || !frame || stride <= 0)
        return false;
    const int32_t left = int32_t(fHeader.ImageLeft()) - int32_t(fHeader.FrameLeft());
    const int32_t frameRows = int32_t(fHeader.FrameBottom()) - int32_t(fHeader.FrameTop());
    if (const int16_t* dark = GetDarkRows(); dark && left >= 0 && left < stride) {
        const int32_t columns = std::min(fWidth, stride - left);
        for (int32_t i = 0; i < fDarkRowCount; ++i) {
            // The start of the reference rows is already counted from the frame's first row,
            // unlike the image's top, which needs FrameTop subtracted.
            const int32_t y = int32_t(fHeader.DarkRowsStart()) + i;
            if (y < 0 || y >= frameRows)
                continue;
            const int16_t* source = dark + size_t(i) * size_t(fWidth);
            // Reference rows go in as stored, without the 2048 that folded image rows gain in
            // GetDarkRows.
            std::copy(source, source + columns, frame + size_t(y) * size_t(stride) + size_t(left));
        }
    }
    return RowsIntoFrame(fHeader, fWidth, fHeight, frame, stride,
                         [this](uint16_t* row, int32_t i) { return GetDarkRows(row, i, 1); });
}

// ---- Defective-pixel records ----

namespace {
// The record of image row `row` in the records: its start index, or SIZE_MAX.
size_t RecordStart(const std::vector<uint16_t>& rows, int32_t row, int32_t height)
{
    // A record is a count in effect, a count stored, then two words per stored entry, so 3 stored
    // entries take 8 words. Lengths vary, so a row can only be reached by walking from the start,
    // and each lookup costs more further down the image.
    size_t at = 0;
    for (int32_t r = 0; r < height; ++r) {
        if (at + 2 > rows.size())
            return SIZE_MAX;
        // The stored count is read as signed, and a negative one counts as no entries.
        const size_t stored = size_t(std::max<int16_t>(int16_t(rows[at + 1]), 0));
        // The whole record must lie inside the vector before its start is returned; callers rely
        // on this and index the entries without further checks.
        if (at + 2 + 2 * stored > rows.size())
            return SIZE_MAX;
        if (r == row)
            return at;
        at += 2 + 2 * stored;
    }
    return SIZE_MAX;
}

// The entries of a record in effect (never more than it stores).
size_t EntriesInEffect(const std::vector<uint16_t>& rows, size_t at)
{
    // The first count may be lower than the stored one, leaving spare entries that are skipped
    // over but not used.
    return std::min<size_t>(rows[at], size_t(std::max<int16_t>(int16_t(rows[at + 1]), 0)));
}
}   // namespace

// Adds up the bytes of the complete records, at most one per image row, and stops at the first
// that is cut short. Spare entries count too: rows storing 0, 2 and 1 entries need 4 + 12 + 8 = 24
// bytes.
int32_t CMorvaneCFCalibration::GetDefectPixelRowsSize(const std::vector<uint16_t>& rows) const
{
    size_t at = 0;
    int64_t bytes = 0;
    for (int32_t r = 0; r < fHeight && at + 2 <= rows.size(); ++r) {
        const size_t stored = size_t(std::max<int16_t>(int16_t(rows[at + 1]), 0));
        if (at + 2 + 2 * stored > rows.size())
            break;
        bytes += 4 + 4 * int64_t(stored);
        at += 2 + 2 * stored;
    }
    return int32_t(std::min<int64_t>(bytes, INT32_MAX));
}

namespace {
// The words of the records of `rows` image rows at the start of `source`, or SIZE_MAX when the
// source ends inside one.
size_t RecordWords(const uint16_t* source, size_t words, int32_t rows)
{
    // Walks the records as RecordStart does, but over a raw buffer and to the end of the last row.
    // Words after that row are ignored.
    size_t at = 0;
    for (int32_t r = 0; r < rows; ++r) {
        if (at + 2 > words)
            return SIZE_MAX;
        const size_t stored = size_t(std::max<int16_t>(int16_t(source[at + 1]), 0));
        if (at + 2 + 2 * stored > words)
            return SIZE_MAX;
        at += 2 + 2 * stored;
    }
    return at;
}
}   // namespace

// Copies one record per image row and returns the bytes written, or -1. The source is checked in
// full first, so a refusal leaves the destination untouched.
int32_t CMorvaneCFCalibration::CopyDefectPixelRows(uint16_t* destination, size_t destinationWords,
                                                   const uint16_t* source, size_t sourceWords) const
{
    if (!destination || !source)
        return -1;
    const size_t words = RecordWords(source, sourceWords, fHeight);
    // The last limit keeps the returned byte count, twice the words, within int32_t.
    if (words == SIZE_MAX || words > destinationWords || words > size_t(INT32_MAX) / 2)
        return -1;
    for (size_t at = 0; at < words;) {
        const size_t record = 2 + 2 * size_t(std::max<int16_t>(int16_t(source[at + 1]), 0));
        std::copy(source + at, source + at + record, destination + at);
        at += record;
    }
    return int32_t(2 * words);
}

// Same result for byte buffers, by way of aligned word copies. An odd byte at the end of the
// source is dropped.
int32_t CMorvaneCFCalibration::CopyDefectPixelRows(uint8_t* destination, size_t destinationBytes, const uint8_t* source,
                                                   size_t sourceBytes) const
{
    if (!destination || !source)
        return -1;
    // The records as words; the bytes need not be aligned for them.
    std::vector<uint16_t> words(sourceBytes / 2);
    if (!words.empty())
        std::memcpy(words.data(), source, 2 * words.size());
    // As large as the source, so the word version can't run out of room here; the caller's real
    // limit is tested afterwards, before a byte reaches the destination.
    std::vector<uint16_t> copy(words.size());
    const int32_t bytes = CopyDefectPixelRows(copy.data(), copy.size(), words.data(), words.size());
    if (bytes < 0 || size_t(bytes) > destinationBytes)
        return -1;
    if (bytes > 0)
        std::memcpy(destination, copy.data(), size_t(bytes));
    return bytes;
}

// Returns the first word of the matching entry, with its second word right behind it, or null. The
// pointer leads into rows and lasts only while that vector isn't resized or replaced.
const uint16_t* CMorvaneCFCalibration::FindDefectPixel(const std::vector<uint16_t>& rows, int32_t column,
                                                       int32_t row) const
{
    const size_t at = RecordStart(rows, row, fHeight);
    if (at == SIZE_MAX)
        return nullptr;
    const size_t n = EntriesInEffect(rows, at);
    for (size_t e = 0; e < n; ++e)
        if (int32_t(rows[at + 2 + 2 * e] & 0x7FFF) == column)
            return &rows[at + 2 + 2 * e];
    return nullptr;
}

// Packs a column and what surrounds it: bits 0 to 14 hold x, bits 16 to 23 mark usable neighbours,
// bit 24 the special case and bit 26 an isolated pixel. For x = 100 with nothing taken nearby the
// entry is 0x04FF0064, or 0x05BD0064 when special.
uint32_t CMorvaneCFCalibration::EncodeDefectEntry(const std::vector<uint16_t>& rows, int32_t x, int32_t y,
                                                  bool special) const
{
    // Occupancy of rows y-3..y+3 and columns x-3..x+3; positions outside the image are taken.
    bool occupied[7][7];
    for (int32_t dy = -3; dy <= 3; ++dy) {
        const int32_t row = y + dy;
        const bool outside = row < 0 || row >= fHeight;
        for (int32_t dx = -3; dx <= 3; ++dx)
            occupied[dy + 3][dx + 3] = outside || x + dx < 0 || x + dx >= fWidth;
        if (outside)
            continue;
        const size_t at = RecordStart(rows, row, fHeight);
        // A row whose record can't be reached adds no defects; its positions inside the image
        // count as free.
        if (at == SIZE_MAX)
            continue;
        const size_t n = EntriesInEffect(rows, at);
        for (size_t e = 0; e < n; ++e) {
            const int32_t dx = int32_t(rows[at + 2 + 2 * e] & 0x7FFF) - x;
            // The pixel's own entry may mark the centre as taken. That does no harm, as none of
            // the tests below look at the centre.
            if (dx >= -3 && dx <= 3)
                occupied[dy + 3][dx + 3] = true;
        }
    }
    const auto taken = [&](int32_t dy, int32_t dx) { return occupied[dy + 3][dx + 3]; };
    uint32_t entry = uint32_t(x) & 0x7FFF;
    // Neighbours two steps away share the pixel's row and column parity. Their order here fixes
    // which bit each one gets, starting at bit 16.
    static constexpr int32_t kNeighbours[8][2] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2},
                                                  {0, 2},   {2, -2}, {2, 0},  {2, 2}};
    for (int32_t b = 0; b < 8; ++b)
        if (!taken(kNeighbours[b][0], kNeighbours[b][1]))
            entry |= 1u << (16 + b);
    if (special) {
        entry |= 1u << 24;
        // Bits 17 and 22 are the neighbours straight above and below, so a special pixel keeps
        // only those in other columns.
        entry &= ~((1u << 17) | (1u << 22));
    }
    // Isolation needs the rows two away free across five columns, the pixel's own row free on both
    // sides, and the adjacent rows free at -2, 0 and 2. Defects touching diagonally don't count
    // against it. Positions outside the image are taken, so a pixel within two of an edge isn't
    // isolated.
    bool alone = true;
    for (int32_t dx = -2; dx <= 2; ++dx)
        alone = alone && !taken(-2, dx) && !taken(2, dx);
    for (int32_t dx : {-2, -1, 1, 2})
        alone = alone && !taken(0, dx);
    for (int32_t dx : {-2, 0, 2})
        alone = alone && !taken(-1, dx) && !taken(1, dx);
    if (alone)
        entry |= 1u << 26;
    return entry;
}

// Draws the defects in frame coordinates and returns the number of bitmap rows, which run from the
// frame's top to the image's bottom. A return of 0 leaves the bitmap as it was.
int32_t CMorvaneCFCalibration::BuildDefectBitmap(std::vector<uint32_t>& bitmap, int32_t wordsPerRow) const
{
    if (fDefectPixelRows.empty() || !fHeaderValid || wordsPerRow <= 0)
        return 0;
    const int32_t top = int32_t(fHeader.ImageTop()) - int32_t(fHeader.FrameTop());
    const int32_t left = int32_t(fHeader.ImageLeft()) - int32_t(fHeader.FrameLeft());
    const int32_t rows = top + fHeight;
    if (rows <= 0)
        return 0;
    bitmap.assign(size_t(rows) * size_t(wordsPerRow), 0);
    for (int32_t i = 0; i < fHeight; ++i) {
        const size_t at = RecordStart(fDefectPixelRows, i, fHeight);
        // Each record is found through those before it, so once one is broken the later ones can't
        // be found either. Defects drawn so far are kept.
        if (at == SIZE_MAX)
            break;
        const int32_t y = i + top;
        const size_t n = EntriesInEffect(fDefectPixelRows, at);
        for (size_t e = 0; e < n && y >= 0; ++e) {
            const int32_t x = left + int32_t(fDefectPixelRows[at + 2 + 2 * e] & 0x7FFF);
            if (x < 0 || x >= 32 * wordsPerRow)
                continue;
            // The leftmost pixel is the highest bit: x = 35 sets 0x10000000 in word 1 of its row.
            // IsDefectPixelInMap tests bits in the same order.
            bitmap[size_t(y) * size_t(wordsPerRow) + size_t(x / 32)] |= 0x80000000u >> (x % 32);
        }
    }
    return rows;
}

void CMorvaneCFCalibration::SetDefectBitmap(const std::vector<uint32_t>& bitmap, int32_t wordsPerRow)
{
    // Keeps its own copy. A row width of zero or less removes the map, after which
    // IsDefectPixelInMap answers false for every pixel, dark check included.
    fDefectBitmap = wordsPerRow > 0 ? bitmap : std::vector<uint32_t>();
    fDefectBitmapWords = wordsPerRow > 0 ? wordsPerRow : 0;
}

// Takes image coordinates and looks in the bitmap first, then on request at the pixel's dark
// value. A position beyond the bitmap ends the search before the dark check.
bool CMorvaneCFCalibration::IsDefectPixelInMap(int32_t x, int32_t y, bool checkDark) const
{
    if (!fHeaderValid || fDefectBitmapWords <= 0)
        return false;
    // The bitmap is in frame coordinates; the dark image in the calibrated image's own.
    const int64_t fx = int64_t(x) + fHeader.ImageLeft() - fHeader.FrameLeft();
    const int64_t fy = int64_t(y) + fHeader.ImageTop() - fHeader.FrameTop();
    const int64_t bitmapRows = int64_t(fDefectBitmap.size()) / fDefectBitmapWords;
    if (fx < 0 || fy < 0 || fx >= 32 * int64_t(fDefectBitmapWords) || fy >= bitmapRows)
        return false;
    // With ImageLeft 70 and FrameLeft 10, x = 5 is frame column 65: word 2 of the row, mask
    // 0x40000000.
    if (fDefectBitmap[size_t(fy * fDefectBitmapWords + fx / 32)] & (0x80000000u >> (fx % 32)))
        return true;
    if (!checkDark || x < 0 || y < 0 || x >= fWidth || y >= fHeight)
        return false;
    // A whole row is unfolded to read a single pixel, so asking for the dark check over an entire
    // image is costly.
    std::vector<uint16_t> row(static_cast<size_t>(fWidth));
    if (!GetDarkRows(row.data(), y, 1))
        return false;
    // The plain layout keeps the signed dark values; the others carry 2048 as stored.
    const int32_t dark = PlainRows(fHeader) ? int32_t(int16_t(row[size_t(x)])) : int32_t(row[size_t(x)]) - 2048;
    // Deviations in both directions count, and one equal to the threshold is already a defect.
    return std::abs(dark) >= fHeader.DarkDefectThreshold();
}

// ---- Diffusion kernels of a row ----

bool CMorvaneCFCalibration::GetRowDiffusionKernel(int16_t out[15], int32_t row,
                                                  const sDiffusionAdjustment* adjustment) const
{
    if (!out || !fHeaderValid)
        return false;
    // Entries 0 to 4 and 5 to 9 are the kernels of the two column parities, with the centres at 2
    // and 7. Entries 10 to 13 take the slopes along the row and remain zero where the table has
    // only 10 entries.
    int32_t e[15] = {};
    bool valid = true;
    if (fDiffusionTable.empty() || fDiffusionPerRow <= 0) {
        int16_t estimate[15];
        // The estimate is used even when it is judged out of range; the verdict only travels on as
        // the return value.
        valid = EstimateRowDiffusionKernel(estimate, row);
        std::copy(estimate, estimate + 15, e);
    } else {
        const int32_t entries = fHeader.Version() < 20 ? 15 : 10;
        for (int32_t k = 0; k < entries; ++k)
            e[k] = DiffusionEntry(row, k);
    }
    if (adjustment) {
        // The outer position pairs of both kernels, each with its offset and slope in both tables.
        static constexpr int32_t kPairs[4][2] = {{0, 4}, {5, 9}, {1, 3}, {6, 8}};
        static constexpr int32_t kTerms[4] = {0, 2, 6, 8};
        // Odd rows read two terms further on, so the second parity of an even row and the first of
        // an odd row share their terms: for the pair {0, 4} or {5, 9}, both use m = 2.
        const int32_t o = (row & 1) ? 2 : 0;
        for (int32_t j = 0; j < 4; ++j) {
            const int32_t m = o + kTerms[j];
            // An offset plus a slope in 1/65536 per row, counted from the middle row. A slope of
            // 655 adds 655 * 1000 >> 16 = 9 at 1000 rows below the middle; the shift rounds down,
            // so -655 gives -10.
            const int32_t rowTerm =
                adjustment->fRow[m] + int32_t((int64_t(adjustment->fRow[m + 1]) * (row - fHeight / 2)) >> 16);
            // The column offset applies at the middle column. Taking away half a width of slope
            // moves it to column 0, where the slope stored in e[10 + j] starts counting.
            const int32_t columnTerm =
                adjustment->fColumn[m] - int32_t((int64_t(adjustment->fColumn[m + 1]) * (fWidth / 2)) >> 16);
            for (int32_t position : kPairs[j])
                e[position] += rowTerm + columnTerm;
            e[10 + j] += adjustment->fColumn[m + 1];
        }
    }
    const int32_t one = int32_t(1) << (fHeader.FixedPointShift() & 15);
    // The centres are derived last, from the adjusted outer weights, so each kernel sums to one.
    // With a shift of 14 and four outer weights of -100, the centre is 16384 + 400 = 16784.
    e[2] = one - (e[0] + e[1] + e[3] + e[4]);
    e[7] = one - (e[5] + e[6] + e[8] + e[9]);
    for (int32_t k = 0; k < 15; ++k)
        out[k] = int16_t(std::clamp(e[k], -32768, 32767));
    return valid;
}

void CMorvaneCFCalibration::SetTileStatistics(std::unique_ptr<CTileStatistics> statistics)
{
    // Takes ownership and frees the previous grid. Passing null sends EstimateRowDiffusionKernel
    // back to the fallback weights.
    fTileStatistics = std::move(statistics);
}

// The outer weights of both column parities come from the flat-field grid's band means at the
// row (channel 2 x row parity + column parity; quadruple q is the crosstalk from direction q:
// up, left, right, down) or, without a grid, from the model's fallback weights; the model's
// offset of the parity is added to each, and its row slope to the vertical ones. CCD types 8
// and 9 measure each direction across a pair of neighbouring cells: their weight of direction q
// is half the chained mean of quadruples q and q + 1 (the last chained to the first).
bool CMorvaneCFCalibration::EstimateRowDiffusionKernel(int16_t out[15], int32_t row) const
{
    if (!out)
        return false;
    const double scale = std::ldexp(1.0, fHeaderValid ? fHeader.FixedPointShift() & 15 : 0);
    const sDiffusionModel& model = fDiffusionModel;
    // The grid's statistics are computed here on first use. A grid that can't supply them is
    // treated as absent.
    const bool grid = fTileStatistics && fTileStatistics->GetRowStatistics();
    const bool chained = fHeaderValid && (fHeader.CcdType() == 8 || fHeader.CcdType() == 9);
    const double vertical = model.fRowSlope * (double(row) - fHeight / 2);
    double weights[2][5];
    for (int32_t g = 0; g < 2; ++g) {
        const int32_t channel = 2 * (row & 1) + g;
        double outer[4];
        for (int32_t q = 0; q < 4; ++q) {
            double w = model.fFallback[g][q];
            if (grid) {
                const auto mean = [&](int32_t quadruple) {
                    return fTileStatistics->GetBandMean(row, fHeight, channel, quadruple);
                };
                // The first halving averages the two quadruples, the second takes half of that
                // mean: 0.02 and 0.04 give 0.015.
                w = chained ? (mean(q) + mean((q + 1) & 3)) / 2 / 2 : mean(q);
            }
            outer[q] = w + model.fOffset[g] + (q == 0 || q == 3 ? vertical : 0.0);
        }
        weights[g][0] = outer[0];
        weights[g][1] = outer[1];
        weights[g][3] = outer[2];
        weights[g][4] = outer[3];
        // The centre is whatever the outer weights leave of 1. Each weight is truncated separately
        // below, so the fixed-point sum can be slightly off until GetRowDiffusionKernel derives
        // the centre again.
        weights[g][2] = 1.0 - (outer[0] + outer[1] + outer[2] + outer[3]);
    }
    const auto fixed = [](double v) { return int16_t(std::clamp(std::trunc(v), -32768.0, 32767.0)); };
    for (int32_t g = 0; g < 2; ++g)
        for (int32_t k = 0; k < 5; ++k)
            out[5 * g + k] = fixed(weights[g][k] * scale);
    out[10] = 0;
    for (int32_t k = 0; k < 3; ++k)
        out[11 + k] = fixed(model.fExtra[k] * scale);
    out[14] = fixed(scale * -65536.0 * model.fColumnCoefficient);
    // The limits apply to scaled values, so the verdict depends on the shift: a centre of 1.0 is
    // 16384 and passes with a shift of 14, but is 8192 and fails with 13.
    const auto inRange = [](int16_t v) { return v >= 14000 && v <= 20000; };
    const bool valid = inRange(out[2]) && inRange(out[7]);
    // Only the first failure is recorded; while the text is filled, later rows don't overwrite it.
    if (!valid && fMessageText[0] == 0)
        std::snprintf(fMessageText, sizeof(fMessageText), "FV(%d) %.4f %.3f %.3f", row, weights[0][0], weights[0][2],
                      weights[1][2]);
    return valid;
}

// ---- Setters ----

std::vector<uint16_t> CMorvaneCFCalibration::GetLinearisationPoints() const
{
    if (!fPointList)
        return {};
    return std::vector<uint16_t>(fPointList, fPointList + 2 * fPointCount);
}

// Borrows the caller's array of count pairs instead of copying it. The array must outlive its use
// here, and ApplyGainChange writes into it. It mustn't be the object's own table, which is
// released before the pointer is stored.
bool CMorvaneCFCalibration::SetLinearisationPoints(uint16_t* points, int32_t count, bool changed)
{
    if (count < 0 || (!points && count > 0)) {
        DebugMessage("Linearisation points refused: %d points without a table", count);
        return false;
    }
    std::vector<uint16_t>().swap(fLinearisationPoints);
    fPointList = count > 0 ? points : nullptr;
    fPointCount = size_t(count);
    fHeader.SetU32(140, uint32_t(count));
    fLinearisationPointsChanged = changed;
    fOwnsTables = false;
    return true;
}

// Borrows the list on the same terms as SetLinearisationPoints, and ApplyGainChange may alter its
// values. The limit of 65535 is what the 16-bit count can hold.
bool CMorvaneCFCalibration::SetDefectColumns(sDefectColumnRecord* list, int32_t count)
{
    if (count < 0 || count > 65535 || (!list && count > 0)) {
        DebugMessage("Defective columns refused: %d records without a list", count);
        return false;
    }
    std::vector<sDefectColumnRecord>().swap(fDefectColumns);
    fDefectColumnList = count > 0 ? list : nullptr;
    fDefectColumnCount = uint16_t(count);
    // The lower count described the former list, so it can't be carried over to the new one.
    fLowerDefectColumnCount = 0;
    fOwnsTables = false;
    return true;
}

// Both tables are borrowed and must stay alive while in use. The pointers are stored unchecked,
// null included.
void CMorvaneCFCalibration::SetLinearisationTables(const uint16_t* table0, const uint16_t* table1)
{
    for (std::vector<uint16_t>& own : fLinearisation)
        std::vector<uint16_t>().swap(own);
    fLinearisationTable[0] = table0;
    fLinearisationTable[1] = table1;
    fOwnsTables = false;
}

// Whether a lent image can stand for the gain (or dark) image: every row the object reads from
// it must lie where the image's layout says.
bool CMorvaneCFCalibration::CheckLentImage(const int16_t* image, int32_t stride, bool dark) const
{
    const char* name = dark ? "dark" : "gain";
    if (!fHeaderValid || fWidth <= 0 || fHeight <= 0) {
        DebugMessage("Lent %s image refused: the calibration has no image size", name);
        return false;
    }
    if (!image || stride < fWidth) {
        DebugMessage("Lent %s image refused: %s with stride %d for rows of %d samples", name,
                     image ? "an image" : "no image", stride, fWidth);
        return false;
    }
    // Rows exactly as wide as the image mean that the buffer holds the image alone. A larger
    // stride means a full frame, and the checks below apply to that case.
    if (stride == fWidth)
        return true;
    if (fEightBitImages) {
        DebugMessage("Lent %s image refused: coded images are lent at the image's own size", name);
        return false;
    }
    const int32_t frameRows = int32_t(fHeader.FrameBottom()) - int32_t(fHeader.FrameTop());
    const int32_t top = int32_t(fHeader.ImageTop()) - int32_t(fHeader.FrameTop());
    const int32_t left = int32_t(fHeader.ImageLeft()) - int32_t(fHeader.FrameLeft());
    bool fits = top >= 0 && left >= 0 && int64_t(left) + fWidth <= stride && int64_t(top) + fHeight <= frameRows;
    // SetDarkImage also copies the reference rows out of a lent frame, so they have to fit in it
    // as well.
    if (dark && fDarkRowsLoaded)
        fits = fits && int64_t(fHeader.DarkRowsStart()) + fDarkRowCount <= frameRows;
    if (!fits) {
        DebugMessage("Lent %s image refused: the image at (%d, %d) does not fit a frame of %d rows of %d samples", name,
                     left, top, frameRows, stride);
        return false;
    }
    return true;
}

bool CMorvaneCFCalibration::SetGainImage(const int16_t* image, int32_t stride)
{
    if (!CheckLentImage(image, stride, false))
        return false;
    // For a frame, the view starts at the image's corner: 16 rows down and 8 samples in with a
    // stride of 1000 is sample 16008. CheckLentImage has ensured that neither difference is
    // negative.
    size_t origin = 0;
    if (stride != fWidth)
        origin = size_t(fHeader.ImageTop() - fHeader.FrameTop()) * size_t(stride) +
                 size_t(fHeader.ImageLeft() - fHeader.FrameLeft());
    std::vector<int16_t>().swap(fGainImage);
    fGainView = {image + origin, size_t(stride)};
    fOwnsTables = false;
    return true;
}

// Lends the dark pixels but keeps the reference rows in the object. An image of the calibrated
// width brings no reference rows, so the present ones stay.
bool CMorvaneCFCalibration::SetDarkImage(const int16_t* image, int32_t stride)
{
    if (!CheckLentImage(image, stride, true))
        return false;
    const size_t width = size_t(fWidth);
    // The dark reference rows stay in the object's rows of the calibrated width, which the dark
    // ramp and the dark level read; a frame-sized image supplies them.
    std::vector<int16_t> rows(fDarkImage.begin(),
                              fDarkImage.begin() + std::min(fDarkImage.size(), size_t(fDarkRowCount) * width));
    size_t origin = 0;
    if (stride != fWidth) {
        const size_t left = size_t(fHeader.ImageLeft() - fHeader.FrameLeft());
        origin = size_t(fHeader.ImageTop() - fHeader.FrameTop()) * size_t(stride) + left;
        if (fDarkRowsLoaded)
            for (int32_t i = 0; i < fDarkRowCount; ++i) {
                const int16_t* source = image + (size_t(fHeader.DarkRowsStart()) + size_t(i)) * size_t(stride) + left;
                std::copy(source, source + width, rows.begin() + ptrdiff_t(size_t(i) * width));
            }
    }
    // From here fDarkImage holds only the reference rows; the image's pixels are read through the
    // lent view.
    fDarkImage.swap(rows);
    fDarkView = {image + origin, size_t(stride)};
    fHasDarkPixels = true;
    fOwnsTables = false;
    return true;
}

bool CMorvaneCFCalibration::EnsureColumnOffsets()
{
    if (fWidth <= 0)
        return false;
    // An existing table is kept with its values; only a missing one is created, with zero for each
    // column.
    if (fColumnOffsets.empty())
        fColumnOffsets.assign(size_t(fWidth), 0);
    return true;
}

// ---- Defective-column kinds ----

int32_t CMorvaneCFCalibration::ClassifyDefectColumn(const uint16_t* frame, int32_t stride, int32_t column,
                                                    int32_t startRow, int32_t givenKind) const
{
    // Two columns on either side are needed for the comparison; without them the given kind
    // stands. The frame is indexed by the header's own row numbers, FrameTop included, unlike the
    // buffers filled by GetGainFrame.
    if (!frame || !fHeaderValid || column < 2 || column + 2 >= stride)
        return givenKind;
    const int32_t top = fHeader.FrameTop(), bottom = fHeader.FrameBottom();
    // Keeps at least the last 100 rows in play: for a bottom of 3000, a start at 2950 is pulled
    // back to 2900.
    const int32_t first = std::max(0, std::min(std::max(startRow, top), bottom - 100));
    const auto at = [&](int32_t row, int32_t x) { return int32_t(frame[size_t(row) * size_t(stride) + size_t(x)]); };
    // Takes the median of three rows of one parity, which discards a single outlier. It reaches
    // four rows up, hence the loop's start at first + 4.
    const auto median = [&](int32_t row, int32_t x) { return Median3(at(row, x), at(row - 2, x), at(row - 4, x)); };
    int64_t C[2] = {0, 0}, N[2] = {0, 0};
    for (int32_t row = first + 4; row < bottom; ++row) {
        const int32_t p = row & 1;
        C[p] += median(row, column);
        N[p] += (median(row, column - 2) + median(row, column + 2) + 1) / 2;
    }
    // p is the row parity with the lower total of column and neighbours. Sums are kept apart by
    // parity because a column may fail in one and not in the other.
    const int32_t p = C[0] + N[0] < C[1] + N[1] ? 0 : 1, other = 1 - p;
    const bool brighter0 = C[0] > N[0], brighter1 = C[1] > N[1];
    // Kinds 4 and 6 are only exchanged for one another, judged by the darker parity alone.
    if (givenKind == 4 || givenKind == 6)
        return C[p] > N[p] ? 4 : 6;
    // The order of these tests matters: kind 5 needs a column brighter in just one parity and
    // starting over 100 rows below the frame's top. The same pattern nearer the top falls through
    // to 7.
    if (brighter0 != brighter1 && startRow > top + 100)
        return 5;
    if (brighter0 && brighter1)
        return 3;
    // A stricter form of the next case, so it has to come first. With sums 300 against 1000 in
    // parity 0 and 900 against 2000 in parity 1, p is 0 and 1800 < 2000 gives kind 1; at 1100
    // against 2000 it would be kind 2.
    if (2 * C[other] < N[other] && C[p] < N[p])
        return 1;
    if (C[0] < N[0] && C[1] < N[1])
        return 2;
    return 7;
}
