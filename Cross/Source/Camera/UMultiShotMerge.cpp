// The merge of exposures onto the output grid, in one piece or in bands on the six-shot job
// servers, and the completion of a capture after its last exposure: six-shot interpolation, spot
// filter, column repair, blemish hand-over and border fill.
#include "UMultiShot.h"

#include "UCamera.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGenImage.h"
#include "UMorvaneCFCalibration.h"
#include "UProgress.h"
#include "URawImageBuffer.h"
#include "URgbImage.h"
#include "USaturatedAreas.h"
#include "UStreamedShotCorrection.h"
#include "UTaskContext.h"
#include "UTaskManager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>
#include <vector>

namespace {

constexpr int32_t kMaxLevelFactor = 32000;
constexpr uint32_t kMaxTableFactor = 134217727;     // 2^27 - 1

// a / b rounded toward minus infinity (b > 0).
int64_t FloorDiv(int64_t a, int64_t b)
{
    // Division in C++ truncates toward zero, so negative values need their own form: -7 / 2 gives
    // -(8 / 2) = -4 instead of -3.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The repair is on when no preferences exist.
bool ColumnRepairOn()
{
    return gCameraPreferences ? gCameraPreferences->fMultiShotColumnRepair : true;
}

}   // namespace

// Here u runs along the sensor's columns and v along its rows, both in output steps; width and
// height are those of the turned output. At 180 degrees with width 100 and height 80, u = 10 and v
// = 6 give column 89, row 73.
void TurnOutputPixel(int32_t rotation, int32_t width, int32_t height, int64_t u, int64_t v, int64_t& column,
                     int64_t& row)
{
    switch (rotation) {
    case 90: column = width - 1 - v; row = u; break;
    case 180: column = width - 1 - u; row = height - 1 - v; break;
    case 270: column = v; row = height - 1 - u; break;
    default: column = u; row = v; break;
    }
}

// The active area of a raw buffer held to its planes, and the part of it whose samples of one
// shot land inside the output.
struct CMultiShot::sMergeArea {
    int32_t fTop = 0, fLeft = 0, fBottom = 0, fRight = 0;
    // Half-open ranges: the end row and end column are not part of the area.
    int32_t fFirstRow = 0, fEndRow = 0, fFirstColumn = 0, fEndColumn = 0;
};

// The planes bound the area first; then whole rows and columns that the shot's shift pushes over
// an edge are cut off.
CMultiShot::sMergeArea CMultiShot::ClipMergeArea(const CRawImageBuffer& raw, int32_t shot) const
{
    sMergeArea a;
    raw.GetActiveArea(a.fTop, a.fLeft, a.fBottom, a.fRight);
    a.fTop = std::max(a.fTop, 0);
    a.fLeft = std::max(a.fLeft, 0);
    a.fBottom = std::min(a.fBottom, raw.GetHeight());
    a.fRight = std::min(a.fRight, raw.GetWidth());
    // Shifts are in output steps, fStep of them to a sensor sample, and are rounded to the nearest
    // whole sample. With a step of 2, y = -1 gives (-1 - 1) / 2 = -1 and drops one row; with a
    // step of 4 it gives -3 / 4 = 0 and drops none. MergeShot tests the positions that remain
    // against the buffer.
    const int32_t t = fStep, half = fStep / 2, x = fShots[shot].fX, y = fShots[shot].fY;
    a.fFirstRow = y < 0 ? a.fTop - (y - half) / t : a.fTop;
    a.fFirstColumn = x < 0 ? a.fLeft - (x - half) / t : a.fLeft;
    a.fEndColumn = x > 0 ? a.fRight - (x + half) / t : a.fRight;
    a.fEndRow = y > 0 ? a.fBottom - (y + half) / t : a.fBottom;
    // An area smaller than the shift becomes empty instead of negative, which the band arithmetic
    // in MergeShot relies on.
    a.fEndRow = std::max(a.fEndRow, a.fFirstRow);
    a.fEndColumn = std::max(a.fEndColumn, a.fFirstColumn);
    return a;
}

// Per shot, once: the reference levels, the maps the bands read, and the byte maps of shots 4
// and 5 of a six-shot merge. Bands running at the same time find it done.
bool CMultiShot::PrepareMerge(const CRawImageBuffer& raw, const sShotLevels* levels)
{
    if (fPreparedShot.load() == fShotIndex)
        return true;
    const int32_t s = fShotIndex;
    // The levels of shot 0 are the multipliers for the later shots of the capture, so they are
    // copied here; the levels pointer itself belongs to the current call.
    if (levels && s == 0) {
        fRefLevels[0] = levels->fRed;
        fRefLevels[1] = levels->fGreen;
        fRefLevels[2] = levels->fBlue;
        fBadGreenCount = 0;
    }
    if (fBuffer) {
        // The bits are built when none exist yet and then serve the following shots too.
        if (fBadColumnBits.empty())
            BuildStreamColumnMap(nullptr, raw, false);
        const int32_t q = GetQuarterRotation(raw);
        // An odd first column or row of the active area moves the colours of the sensor by one
        // sample, the pattern on the output grid by a step along the axis it turns onto.
        const sMergeArea corner = ClipMergeArea(raw, s);
        const int32_t columnShift = (corner.fLeft & 1) * 2, rowShift = (corner.fTop & 1) * 2;
        // At 90 and 270 degrees a sensor column runs along an output row, so the two shifts change
        // places.
        const bool upright = q == 0 || q == 180;
        fPatternShiftX = upright ? columnShift : rowShift;
        fPatternShiftY = upright ? rowShift : columnShift;
        const bool columns = q == 0 || q == 180;
        if (fShotCount == 6) {
            try {
                // A bad sensor column shows up as an output column at 0 and 180 degrees and as an
                // output row at 90 and 270, which decides the map and its length.
                std::vector<uint8_t>& map = columns ? fColumnMap : fRowMap;
                const size_t size = size_t(std::max(columns ? fWidth : fHeight, 0));
                // The map is cleared when its size changes, and otherwise kept, so the marks of
                // shot 4 are still there when shot 5 adds its own.
                if (map.size() != size)
                    map.assign(size, 0);
            } catch (const std::bad_alloc&) {
                DebugMessage("CMultiShot::MergeShot - no byte map of %d entries", columns ? fWidth : fHeight);
                return false;
            }
            if (s == 4 || s == 5) {
                const sMergeArea a = ClipMergeArea(raw, s);
                std::vector<uint8_t>& map = columns ? fColumnMap : fRowMap;
                const int32_t limit = columns ? fWidth : fHeight;
                for (int32_t c = a.fFirstColumn; c < a.fEndColumn; ++c) {
                    if (!TestBit(fBadColumnBits, c))
                        continue;
                    const int64_t u = int64_t(c - a.fLeft) * fStep + fShots[s].fX;
                    // The turn of TurnOutputPixel, reduced to one axis. With limit = 1000, a step
                    // of 2, a shift of 1 and a column 50 to the right of the area's edge, u is
                    // 101, which stays 101 at 0 degrees and becomes 898 at 180.
                    const int64_t at = q == 0 || q == 90 ? u : limit - 1 - u;
                    if (at >= 0 && at < int64_t(map.size()))
                        map[size_t(at)] = 1;
                }
            }
        }
    }
    // Stored last, so a band that reads this shot's index here also sees the finished maps and
    // levels.
    fPreparedShot.store(fShotIndex);
    return true;
}

// Merges one band of the current shot. Reds and blues are written straight to their pixels; greens
// are written or averaged with an earlier shot's, depending on fRepeatGreen. A cancelled merge
// returns false and leaves the rows already written in the buffer.
bool CMultiShot::MergeShot(CRawImageBuffer* raw, const sShotLevels* levels, CProgress* progress, int32_t part,
                           int32_t parts)
{
    const clock_t started = clock();
    if (!IsSupported() || fShotIndex < 0 || fShotIndex >= fShotCount || !raw)
        return false;
    if (parts < 1 || part < 0 || part >= parts)
        return false;
    // AddShot raises the index after all bands have returned, so it holds still for the length of
    // this call.
    const int32_t s = fShotIndex;
    if (fChannelImage) {
        // The whole plane goes into the channel once, with the first band.
        int32_t pitch = 0;
        const uint16_t* plane = raw->GetPlane(CRawImageBuffer::kRawPlane, &pitch);
        if (part == 0 && plane) {
            const bool old = IsDebugKeySet("Old6Margin");
            fChannelImage->MergeChannel(s, plane, pitch, raw->GetHeight(), old ? 42 : 0, old ? 4 : 0);
            if (fDumpMulti)
                fChannelImage->DumpRaw("6ChanImg");
        }
        // The channel image and the output buffer can both exist; then the shot goes into both.
        if (!fBuffer)
            return true;
    }
    if (!fBuffer || fWidth <= 0 || fHeight <= 0)
        return false;
    if (!raw->GetPlane(CRawImageBuffer::kRawPlane))
        return false;
    if (!PrepareMerge(*raw, levels))
        return false;

    const int32_t q = GetQuarterRotation(*raw);
    const int32_t t = fStep, x = fShots[s].fX, y = fShots[s].fY;
    const sMergeArea a = ClipMergeArea(*raw, s);
    // This call's band: contiguous bands of whole rows inside the clipped rows.
    const int64_t rows = a.fEndRow - a.fFirstRow;
    // The end of one band is computed like the start of the next, so no row is lost or merged
    // twice: 10 rows in 3 parts give 0 to 3, 3 to 6 and 6 to 10.
    const int32_t bandFirst = a.fFirstRow + int32_t(rows * part / parts);
    const int32_t bandEnd = a.fFirstRow + int32_t(rows * (part + 1) / parts);

    // Samples that would fall outside the buffer are left out (a buffer smaller than the area).
    const bool upright = q == 0 || q == 180;
    // The extent of the output along u and v: at 90 and 270 degrees the sensor's columns run down
    // the output's height.
    const int64_t limitU = upright ? fWidth : fHeight, limitV = upright ? fHeight : fWidth;
    // The first column with u >= 0, a division rounded up: with x = -3 and t = 2 it is FloorDiv(4,
    // 2) = 2 columns in, where u is 1.
    const int32_t safeFirstColumn = int32_t(std::max<int64_t>(a.fFirstColumn, a.fLeft + FloorDiv(-x + t - 1, t)));
    // One past the last column with u < limitU: for a limit of 100, x = 1 and t = 2 it is 49 + 1 =
    // 50 columns in, and column 49 has u = 99.
    const int32_t safeEndColumn =
        int32_t(std::min<int64_t>(a.fEndColumn, a.fLeft + FloorDiv(limitU - 1 - x, t) + 1));

    // Levels: from the record, or from the histogram's tables.
    int32_t offset[4] = {0, 0, 0, 0}, multiplier[4] = {1, 1, 1, 1}, divisor[4] = {1, 1, 1, 1};
    if (levels) {
        const int32_t given[3] = {levels->fRed, levels->fGreen, levels->fBlue};
        int32_t m[3], d[3];
        // Scales to the levels of shot 0: with a reference of 1000 and a level of 900 here, a
        // sample of 450 becomes 500.
        for (int32_t c = 0; c < 3; ++c) {
            m[c] = fRefLevels[c];
            d[c] = given[c];
            if (m[c] > kMaxLevelFactor || d[c] > kMaxLevelFactor) {
                m[c] /= 2;
                d[c] /= 2;
            }
            // Tested after the halving, which can turn a level of 1 into 0, and before the value
            // is used as a divisor.
            if (d[c] <= 0) {
                DebugMessage("CMultiShot::MergeShot - shot %d: level %d of channel %d; not scaled", s, given[c], c);
                m[c] = d[c] = 1;
            }
        }
        // From the index 2 x (row parity) + column parity to red, green, green, blue; it is the
        // channel order that CShotHistogram::Fill counts in.
        const int32_t channelOf[4] = {0, 1, 1, 2};
        for (int32_t p = 0; p < 4; ++p) {
            multiplier[p] = m[channelOf[p]];
            divisor[p] = d[channelOf[p]];
        }
    }
    // Entries measured by the histogram replace those of the level record. Shot 0 is the reference
    // and keeps what it has.
    if (fHistogram && s > 0)
        for (int32_t p = 0; p < 4; ++p) {
            offset[p] = fLevelOffset[4 * s + p];
            multiplier[p] = fLevelScale[4 * s + p];
            divisor[p] = fLevelDivisor[4 * s + p] > 0 ? fLevelDivisor[4 * s + p] : 1;
        }
    // A plain shot skips the arithmetic per sample. Shot 0 is plain even with a level record, as
    // its levels are the reference; a later shot is plain when all four channels are neutral.
    bool plain = s == 0;
    if (!plain) {
        plain = true;
        for (int32_t p = 0; p < 4; ++p)
            plain = plain && offset[p] == 0 && multiplier[p] == divisor[p];
    }

    const bool repeat = fShots[s].fRepeatGreen;
    // Equalisation takes two steps over the capture: shots 2 and 3 leave the ratio of two green
    // samples in the buffer, and shots 4 and 5 read these words to correct their greens. The shot
    // order therefore matters.
    const bool equalize = fEqualizeG1G2 && (s == 4 || s == 5);
    const bool ratios = fEqualizeG1G2 && (s == 2 || s == 3);
    // Shots 4 and 5 of six store the samples of bad columns as they are; PrepareMerge has noted
    // those lines in its byte maps instead.
    const bool keepsBadColumns = fShotCount == 6 && (s == 4 || s == 5);
    const bool mark = fMarkBadGreen && !fChannelImage;
    const int64_t stride = fStride, bufferSamples = int64_t(fHeight) * fStride;
    // Output steps per sensor column.
    int64_t stepColumn = 0, stepRow = 0;
    switch (q) {
    case 90: stepRow = t; break;
    case 180: stepColumn = -t; break;
    case 270: stepRow = -t; break;
    default: stepColumn = t; break;
    }
    // The distance in the buffer between neighbouring sensor columns, at three 16-bit values per
    // pixel.
    const int64_t stepSamples = stepRow * stride + stepColumn * 3;
    // A stored word is the ratio times 1024, and 1.0 stands in for a position off the buffer or a
    // word outside 819 to 1280. The words MergeShot stores lie between 819 and 1279, as it accepts
    // ratios above 0.8 and below 1.25.
    auto ratioAt = [&](int64_t at) {
        if (at < 0 || at >= bufferSamples)
            return 1.0;
        const int32_t word = fBuffer[at];
        return word >= 819 && word <= 1280 ? word / 1024.0 : 1.0;
    };

    // The bad-column bits of the columns walked, one byte each.
    std::vector<uint8_t> badColumn(size_t(std::max(safeEndColumn - safeFirstColumn, 0)));
    for (int32_t c = safeFirstColumn; c < safeEndColumn; ++c)
        badColumn[size_t(c - safeFirstColumn)] = TestBit(fBadColumnBits, c) ? 1 : 0;

    const int32_t badGreenThreshold = fBadGreenThr, badGreenPercent = fBadGreenPercent;
    const int32_t maxDeviation = fMaxGreenDeviationAbs;
    int32_t badGreens = 0;
    bool cancelled = false;
    for (int32_t row = bandFirst; row < bandEnd && !cancelled; ++row) {
        if (row % 100 == 0 && progress) {
            // The fraction refers to all rows of the shot, not to this band. The division is sound
            // because the loop runs only when there are rows.
            progress->SetFraction(double(row - a.fFirstRow) / double(a.fEndRow - a.fFirstRow));
            cancelled = progress->IsCancelled();
        }
        const int64_t v = int64_t(row - a.fTop) * t + y;
        if (v < 0 || v >= limitV || safeFirstColumn >= safeEndColumn)
            continue;
        const uint16_t* in = raw->GetPlaneRow(CRawImageBuffer::kRawPlane, row);
        int64_t X0 = 0, Y0 = 0;
        // Just the first pixel of a row is turned; the others follow by adding the steps.
        TurnOutputPixel(q, fWidth, fHeight, int64_t(safeFirstColumn - a.fLeft) * t + x, v, X0, Y0);
        const int64_t at0 = Y0 * stride + X0 * 3;
        const bool evenRow = row % 2 == 0;
        const int32_t rowPhase = 2 * (row & 1);
        // Each sample lands on a pixel of its own: the reds or blues of the row and its greens
        // are walked apart, every second column each.
        const int32_t firstColour = safeFirstColumn + ((safeFirstColumn + row) & 1);
        const int32_t colourChannel = evenRow ? 0 : 2;
        {
            // Stepping by two columns keeps the parity, so one level entry serves the whole walk.
            const int32_t phase = rowPhase + (firstColour & 1);
            int64_t at = at0 + int64_t(firstColour - safeFirstColumn) * stepSamples + colourChannel;
            for (int32_t c = firstColour; c < safeEndColumn; c += 2, at += 2 * stepSamples) {
                const uint32_t r = in[c];
                int32_t n = int32_t(r);
                if (!plain) {
                    const int64_t levelled = (int64_t(r) + offset[phase]) * multiplier[phase] / divisor[phase];
                    // 65535 is kept free as a mark, so a levelled sample stops at 65534 and a
                    // negative one at 0. An input of 65535 is passed on unchanged below.
                    n = levelled >= 65535 ? 65534 : (levelled < 0 ? 0 : int32_t(levelled));
                }
                fBuffer[at] = uint16_t(r == 65535 ? 65535 : n);
            }
        }
        const int32_t firstGreen = safeFirstColumn + ((safeFirstColumn + row + 1) & 1);
        const int32_t phase = rowPhase + (firstGreen & 1);
        const int64_t offsetColumns = firstGreen - safeFirstColumn;
        int64_t X = X0 + offsetColumns * stepColumn, Y = Y0 + offsetColumns * stepRow;
        int64_t at = at0 + offsetColumns * stepSamples;
        // The first row and column of the area have no complete set of neighbours, so ratios are
        // neither stored nor used there.
        const bool rowInner = row > a.fFirstRow;
        auto level = [&](uint32_t r) {
            const int64_t levelled = (int64_t(r) + offset[phase]) * multiplier[phase] / divisor[phase];
            return levelled >= 65535 ? 65534 : (levelled < 0 ? 0 : int32_t(levelled));
        };
        // The usual rows, without equalisation or marks, in loops of their own.
        if (repeat && !ratios && !mark && badGreenPercent >= 0) {
            // In a scaled shot, the last column of the area is averaged without the bad-column,
            // mark and deviation tests, as in the general loop below. For a plain shot -1 matches
            // no column.
            const int32_t scaledEnd = plain ? -1 : a.fEndColumn - 1;
            for (int32_t c = firstGreen; c < safeEndColumn; c += 2, at += 2 * stepSamples) {
                const int32_t n = plain ? int32_t(in[c]) : level(in[c]);
                uint16_t& green = fBuffer[at + 1];
                const int32_t g = green;
                if (c == scaledEnd) {
                    green = uint16_t((n + g + 1) / 2);
                    continue;
                }
                // The earlier shot's green stays where this shot's column is bad.
                if (badColumn[size_t(c - safeFirstColumn)] != 0)
                    continue;
                // The earlier shot lay on a bad column here and left the mark, so this sample
                // replaces it instead of being averaged with it. The cap keeps the new value from
                // reading as a mark.
                if (g == 65535) {
                    green = uint16_t(std::min(n, 65534));
                    continue;
                }
                // deviation > g x percent / 100 (truncated), with neither side negative.
                const int32_t deviation = std::abs(n - g);
                // Multiplying out replaces the division and gives the same answer for integers
                // that are not negative, which is why this loop requires badGreenPercent >= 0:
                // with g = 1000 and 15 percent, a deviation of 150 passes and 151 counts as bad.
                badGreens += (g > badGreenThreshold) & (n > badGreenThreshold) &
                             (g * badGreenPercent < 100 * deviation) & (deviation > maxDeviation);
                // The mean rounds halves up, 100 and 101 giving 101; 65534 and 65535 would give
                // the mark, hence the cap.
                green = uint16_t(std::min((n + g + 1) / 2, 65534));
            }
            continue;
        }
        if (!repeat && !equalize) {
            const int32_t scaledEnd = plain ? -1 : a.fEndColumn - 1;
            for (int32_t c = firstGreen; c < safeEndColumn; c += 2, at += 2 * stepSamples) {
                const int32_t n = plain ? int32_t(in[c]) : level(in[c]);
                // A bad column writes the mark 65535, which a later shot with fRepeatGreen set
                // replaces by its own sample. A genuine 65535 is lowered to 65534 so that it is
                // not taken for one.
                const bool bad = c != scaledEnd && !keepsBadColumns && badColumn[size_t(c - safeFirstColumn)] != 0;
                fBuffer[at + 1] = uint16_t(bad ? 65535 : n == 65535 && c != scaledEnd ? 65534 : n);
            }
            continue;
        }
        // X and Y follow the pixel beside its buffer index, because the ratio words are addressed
        // by column and row.
        for (int32_t c = firstGreen; c < safeEndColumn;
             c += 2, X += 2 * stepColumn, Y += 2 * stepRow, at += 2 * stepSamples) {
            const uint32_t r = in[c];
            const int32_t n = plain ? int32_t(r) : level(r);
            uint16_t& green = fBuffer[at + 1];
            if (!plain && c == a.fEndColumn - 1) {
                green = uint16_t(repeat ? (n + green + 1) / 2 : n);
                continue;
            }
            const bool inner = rowInner && c > a.fFirstColumn;
            const bool bad = badColumn[size_t(c - safeFirstColumn)] != 0;
            if (!repeat) {
                if (equalize && r != 65535 && inner && n >= fG1G2Cutoff) {
                    // Ratio words sit one row above the pixel they were measured at. The rows Y -
                    // 2 and Y therefore hold the ratios of the four diagonal neighbours in rows Y
                    // - 1 and Y + 1.
                    const double mean = (ratioAt((Y - 2) * stride + (X - 1) * 3 + 1) + ratioAt(Y * stride + (X - 1) * 3 + 1) +
                                         ratioAt((Y - 2) * stride + (X + 1) * 3 + 1) +
                                         ratioAt(Y * stride + (X + 1) * 3 + 1)) / 4;
                    // Half of the mean ratio goes to each side, so the two kinds of green meet in
                    // the middle: for a mean of 1.04, f is 1.02, and 1000 becomes 980 in an even
                    // sensor row and 1020 in an odd one.
                    const double f = 1 + (mean - 1) / 2;
                    const double value = evenRow ? n / f : n * f;
                    green = uint16_t(std::clamp(value, 0.0, 65535.0));
                } else if (bad && !keepsBadColumns) {
                    green = 65535;
                } else {
                    green = uint16_t(n == 65535 ? 65534 : n);
                }
                continue;
            }
            const int32_t g = green;
            if (bad)
                continue;
            if (g == 65535) {
                green = uint16_t(std::min(n, 65534));
                continue;
            }
            // Y must be at least 1, since the word goes into the row above.
            if (ratios && inner && Y >= 1) {
                // 1024 means a ratio of 1 and stays in place for dark samples and implausible
                // ratios, so neither shifts the mean taken by shots 4 and 5.
                uint16_t word = 1024;
                if (g > fG1G2Cutoff && n > fG1G2Cutoff) {
                    // The quotient is inverted in odd rows, to match the equalising step, which
                    // divides in even rows and multiplies in odd ones. With n = 1050 and g = 1000
                    // in an even row, the stored word is 1075.
                    const double ratio = evenRow ? double(n) / g : double(g) / n;
                    if (ratio > 0.8 && ratio < 1.25)
                        word = uint16_t(ratio * 1024);
                }
                fBuffer[at - stride + 1] = word;
            }
            // The test takes no branch of its own: on noisy samples its answer cannot be guessed.
            const int32_t deviation = std::abs(n - g);
            const bool badGreen = (g > badGreenThreshold) & (n > badGreenThreshold) &
                                  (deviation > g * badGreenPercent / 100) & (deviation > maxDeviation);
            badGreens += badGreen;
            // A marked pixel gets a nearly full red and no green or blue, so it stands out in the
            // image; its averaged green is given up.
            if (mark && badGreen) {
                fBuffer[at] = 65534;
                fBuffer[at + 2] = 0;
                green = 0;
                continue;
            }
            green = uint16_t(std::min((n + g + 1) / 2, 65534));
        }
    }
    // Bands on several threads add to the same plain integer, so the addition has to be atomic.
    // Each band adds its sum once, at its end.
    std::atomic_ref<int32_t>(fBadGreenCount).fetch_add(badGreens);
    if (fLogMulti)
        DebugMessage("Merge Shot no %d took %f seconds; badGreen=%d", s, double(clock() - started) / 1000000.0,
                     badGreens);
    return !cancelled;
}

// Hands the samples to the caller, who owns them from then on; a second call without new samples
// returns null.
uint16_t* CMultiShot::TakeSampleRows(int32_t& width, int32_t& rowCount)
{
    rowCount = 30;
    width = fRowSampleWidth;
    return fRowSamples.release();
}

// ---- Adding a shot ----

bool CMultiShot::MergeInBands(CRawImageBuffer& raw, int32_t rotation)
{
    // The setting gives the number of processors left free, except that 1 leaves none free: with 8
    // processors, 1 gives 8 bands and 2 gives 6.
    int32_t parts = fProcessors - (fSMPMerge == 1 ? 0 : fSMPMerge);
    if (parts < 1)
        parts = 1;
    if (fLogMulti && fShotIndex == 0)
        DebugMessage("Merging %d shots on %d processors", int32_t(fShotCount), parts);
    std::vector<int32_t> ids(size_t(parts), 0);
    for (int32_t i = 0; i < parts; ++i) {
        // Pass 0 stands for merging. The job is not given the levels; RunSixShotJob takes them
        // from fMergeLevels, which AddShot sets beforehand.
        auto* job = new CTaskContextProcessSixShot(rotation, &raw, nullptr, i, parts, 0, fLogMulti);
        ids[size_t(i)] = fTaskManager ? fTaskManager->AddJob(job, "", false) : (delete job, 0);
    }
    // All started jobs must end before this returns: they use the caller's raw buffer, and AddShot
    // moves fShotIndex on right afterwards.
    for (int32_t i = 0; i < parts; ++i) {
        if (ids[size_t(i)] == 0)
            DebugMessage("taskID[i]=%d", i);
        else
            fTaskManager->WaitForJob(ids[size_t(i)], true);
    }
    return true;
}

// Both interpolation passes as one band here, or as one job per processor.
bool CMultiShot::RunSixShotPasses(int32_t rotation, CProgress* progress)
{
    // Returns true when cancelled, the opposite sense to MergeShot. The jobs are given no progress
    // object, so the path with several processors returns false.
    if (fProcessors < 2) {
        bool cancelled = SixShotInterpolGreen(*this, rotation, progress, 0, fHeight, true, true);
        if (!cancelled) {
            if (fDumpMulti)
                CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, "DumpP1");
            cancelled = SixShotInterpolRedBlue(*this, rotation, progress, 0, fHeight, true, true);
        }
        return cancelled;
    }
    const clock_t started = clock();
    if (fLogMulti)
        DebugMessage("Interpolating %d shots on %d processors", int32_t(fShotCount), fProcessors);
    // The passes run one after the other: all green stripes are waited for before the first red
    // and blue job starts.
    for (int32_t pass = 1; pass <= 2; ++pass) {
        BeginSixShotPass();
        std::vector<int32_t> ids;
        for (int32_t i = 0; i < fProcessors; ++i) {
            auto* job = new CTaskContextProcessSixShot(rotation, nullptr, nullptr, i, fProcessors, pass, fLogMulti);
            ids.push_back(fTaskManager ? fTaskManager->AddJob(job, "", false) : (delete job, 0));
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] == 0)
                DebugMessage("taskID[i]=%d", int32_t(i));
            else
                fTaskManager->WaitForJob(ids[i], true);
        }
        EndSixShotPass();
        if (pass == 1 && fDumpMulti)
            CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, "DumpP1");
    }
    if (fLogMulti)
        DebugMessage("Six-Shot interpolation took %f seconds", double(clock() - started) / 1000000.0);
    return false;
}

bool CMultiShot::SixShotStripe(int32_t rows, int32_t part, int32_t parts, int32_t& first, int32_t& end)
{
    first = end = 0;
    if (parts < 1 || part < 0 || part >= parts)
        return false;
    const int64_t height = std::max(rows, 0);
    // Stripe heights are rounded up to a multiple of 4, so each stripe with rows starts on such a
    // row: 1000 rows in 8 parts give 125, raised to 128, and the last stripe runs from 896 to
    // 1000. With fewer rows than parts the size is 0 and the last part takes them all.
    int64_t size = height / parts;
    if (size % 4 != 0)
        size += 4 - size % 4;
    first = int32_t(std::min(size * part, height));
    end = int32_t(part == parts - 1 ? height : std::min(size * (part + 1), height));
    return true;
}

bool CMultiShot::RunSixShotJob(int32_t orientation, CRawImageBuffer* shot, CProgress* progress, int32_t part,
                               int32_t parts, int32_t pass)
{
    if (parts < 1 || part < 0 || part >= parts)
        return false;
    // Passes 1 and 2 work on output rows, while merging divides the sensor rows itself; so it goes
    // off before the stripe is computed.
    if (pass == 0)
        return MergeShot(shot, fMergeLevels, progress, part, parts);
    int32_t first = 0, end = 0;
    SixShotStripe(fHeight, part, parts, first, end);
    if (first >= end)
        return pass == 1 || pass == 2;              // stripes past the last row have nothing to do
    // Rounding can use up the rows before the last part: 10 rows in 8 parts end with part 2, whose
    // stripe is 8 to 10. That stripe has to be treated as the bottom one.
    const bool last = part == parts - 1 || end == fHeight;
    // The interpolation functions report cancellation, a job reports success, hence the negation.
    if (pass == 1)
        return !SixShotInterpolGreen(*this, orientation, progress, first, end, part == 0, last);
    if (pass == 2)
        return !SixShotInterpolRedBlue(*this, orientation, progress, first, end, part == 0, last);
    return false;
}

// Takes the exposures of a capture in order: measures levels, merges, then advances the index, and
// completes the capture after the last one. A failed merge returns before the index moves.
bool CMultiShot::AddShot(CRawImageBuffer* raw, const sShotLevels* levels, CProgress* progress, int32_t captureMode,
                         CCamera* camera)
{
    if (!IsSupported() || !raw || fShotIndex < 0 || fShotIndex >= fShotCount) {
        DebugMessage("CMultiShot::AddShot - no exposure to add (shot %d of %d)", int32_t(fShotIndex),
                     int32_t(fShotCount));
        return false;
    }
    const int32_t s = fShotIndex;
    // Must precede the merge, which reads these entries. Each shot owns four consecutive ones, so
    // shot 5 uses 20 to 23.
    CollectShotLevels(*raw, captureMode, fLevelOffset + 4 * s, fLevelScale + 4 * s, fLevelDivisor + 4 * s);
    const bool old6 = IsDebugKeySet("Old6Margin");
    // The first exposure discards a channel image left from before and decides for the whole
    // capture whether the shots are also collected as channels.
    if (s == 0) {
        fChannelImage.reset();
        if ((fShotCount == 4 || fShotCount == 6 || fShotCount == 16) && camera && !IsDebugKeySet("useoldMulti")) {
            // The same key makes MergeShot pass 42 to MergeChannel, half of this margin, so the
            // two numbers belong together.
            const int32_t margin = old6 ? 84 : 0;
            auto image = std::make_unique<CGenImage>(raw->GetWidth() - margin, raw->GetHeight() - margin, fShotCount,
                                                     CGenImage::eTypeUInt16, CGenImage::eAllocateUninitialised,
                                                     nullptr, -1);
            if (image->fBuffer)
                fChannelImage = std::move(image);
            else
                DebugMessage("CMultiShot::AddShot - no channel image; the shots are merged in memory");
        }
    }
    const int32_t rotation = GetQuarterRotation(*raw);
    // Kept as members because the jobs of MergeInBands read the levels from here; the record must
    // stay alive until they have ended.
    fMergeLevels = levels;
    fMergeCaptureMode = captureMode;
    if (fSMPMerge != 0 && fProcessors >= 3) {
        // Done before the jobs start, so the bands find the maps finished and do not build them at
        // the same time.
        if (!PrepareMerge(*raw, levels))
            return false;
        MergeInBands(*raw, rotation);
    } else if (!MergeShot(raw, levels, progress, 0, 1)) {
        return false;
    }
    const bool last = s + 1 == fShotCount;
    double rangeStart = 0, rangeEnd = 1;
    if (last && progress) {
        rangeStart = progress->GetSubRangeStart();
        rangeEnd = progress->GetSubRangeEnd();
        // Interpolation gets the first 40 percent of the caller's range and the spot filter the
        // next 30: a range of 0.5 to 1.0 is split into 0.5 to 0.7 and 0.7 to 0.85.
        progress->SetSubRange(rangeStart, rangeStart + 0.4 * (rangeEnd - rangeStart));
    }
    // Raised before the completion, which therefore finds fShotIndex equal to fShotCount and goes
    // back by one for the last shot.
    ++fShotIndex;
    if (!last)
        return true;
    return CompleteCapture(*raw, progress, captureMode, camera, rangeStart, rangeEnd, rotation);
}

// Shots collected in a channel image are handed to the camera with their tables, and the
// interpolation, spot filter, column repair and border fill are skipped. Otherwise these steps
// finish the buffer in place, in that order.
bool CMultiShot::CompleteCapture(CRawImageBuffer& raw, CProgress* progress, int32_t captureMode, CCamera* camera,
                                 double rangeStart, double rangeEnd, int32_t rotation)
{
    const clock_t started = clock();
    bool result = true;
    if (fBuffer) {
        if (IsDebugKeySet("ReadMultiBuffer"))
            CRGBImage::ReadRawBuffer(fWidth, fHeight, fBuffer, "FullBuffer");
        else if (fDumpMulti)
            CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, "FullBuffer");
    }
    if (fChannelImage && camera) {
        if (fMultiColumns) {
            camera->SetMultiColumnData(fMultiColumns.release(), fMultiColumnCount);
        } else {
            // Without column data the camera still receives an array of its own, with a count of
            // 0.
            camera->SetMultiColumnData(new int32_t[1], 0);
            DebugMessage("Warning! fMsMultiCol NULL");
        }
        fMultiColumnCount = 0;
        for (int32_t i = 0; i < 64; ++i) {
            // The unsigned comparison also catches negative entries. Both sides are halved
            // together to keep their quotient, apart from rounding.
            if (uint32_t(fLevelScale[i]) > kMaxTableFactor || uint32_t(fLevelDivisor[i]) > kMaxTableFactor) {
                fLevelScale[i] /= 2;
                fLevelDivisor[i] /= 2;
            }
            camera->GetMsOffsets()[i] = fLevelOffset[i];
            camera->GetMsScalesA()[i] = fLevelScale[i];
            camera->GetMsScalesB()[i] = fLevelDivisor[i];
        }
        if (fLogMulti)
            for (int32_t s = 1; s < fShotCount; ++s) {
                double quotient[4];
                for (int32_t p = 0; p < 4; ++p)
                    quotient[p] = fLevelDivisor[4 * s + p] ? double(fLevelScale[4 * s + p]) / fLevelDivisor[4 * s + p] : 0;
                DebugMessage("shot %d ofs/scale %d,%d,%d,%d / %g,%g,%g,%g", s, fLevelOffset[4 * s],
                             fLevelOffset[4 * s + 1], fLevelOffset[4 * s + 2], fLevelOffset[4 * s + 3], quotient[0],
                             quotient[1], quotient[2], quotient[3]);
            }
    }
    if (fShotCount == 6 && !fChannelImage && fBuffer) {
        // Cancelling here turns the result to false, but the steps below still run, including the
        // hand-over to the camera.
        if (RunSixShotPasses(rotation, progress))
            result = false;
        else if (fDumpMulti)
            CRGBImage::WriteTiffFile(fWidth, fHeight, fBuffer, (GetDumpFolder() + "DumpP2.tif").c_str(), true);
    }
    if (progress)
        progress->SetSubRange(rangeStart + 0.4 * (rangeEnd - rangeStart), rangeStart + 0.7 * (rangeEnd - rangeStart));

    const int32_t t = fStep;
    const int32_t F = fKind == 2 || fKind == 7 ? 4 : 2;
    if (fBuffer && !fChannelImage && gCameraPreferences && (gCameraPreferences->fMultiShotPassMask & 0x10) != 0 &&
        !IsDebugKeySet("NoSpotBlurFilter")) {
        const int32_t level = gCameraPreferences->fMultiShotDarkLevel;
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        raw.GetActiveArea(top, left, bottom, right);
        int64_t minRow = INT64_MAX, minColumn = INT64_MAX;
        for (int32_t s = 0; s < fShotCount; ++s) {
            int64_t column = 0, row = 0;
            // Follows the sensor position 100, 100, a red sample since both are even, through all
            // shots. The smallest output row and column it reaches fix the phase of the pattern on
            // the output grid.
            TurnOutputPixel(rotation, fWidth, fHeight, int64_t(100 - left) * t + fShots[s].fX,
                            int64_t(100 - top) * t + fShots[s].fY, column, row);
            minRow = std::min(minRow, row);
            minColumn = std::min(minColumn, column);
        }
        // The remainder of a negative number is negative in C++, so F is added and the remainder
        // taken again: -3 with F = 4 gives 1.
        const int32_t rowPhase = int32_t(((minRow % F) + F) % F), columnPhase = int32_t(((minColumn % F) + F) % F);
        // The threshold grows with the F x F block: a level of 10 gives 60 for F = 2 and 240 for F
        // = 4.
        SpotBlurFilter(3 * F * F * level / 2, F, rowPhase, columnPhase, progress);
    }

    // The index already points past the last shot, so the area is that of the shot before it.
    const sMergeArea area = ClipMergeArea(raw, std::max(fShotIndex - 1, 0));
    if (fBuffer && !fChannelImage && ColumnRepairOn())
        RepairCaptureColumns(area, rotation);

    if (captureMode == 2 && camera && fChannelImage && gCameraPreferences && gCameraPreferences->fMultiShotFixBlemishes)
        HandOverBlemishes(*camera);

    // Noted before the release below empties the pointer, as the border fill depends on it.
    const bool hadChannelImage = fChannelImage != nullptr;
    if (camera)
        camera->SetShotImage(fChannelImage.release(), true);
    fChannelImage.reset();
    if (!hadChannelImage && fBuffer)
        FillBorder(t);
    if (fLogMulti)
        DebugMessage("MultiShot finalization (columns+blemishes) took %f seconds",
                     double(clock() - started) / 1000000.0);
    return result;
}

void CMultiShot::RepairCaptureColumns(const sMergeArea& area, int32_t rotation)
{
    int32_t first = 0, last = 0;
    GetCornerShots(first, last);
    const int32_t t = fStep, xf = fShots[first].fX;
    const int32_t F = fShotCount == 16 || fShotCount == 6 ? 4 : 2;
    // Which way the neighbours lie: from the first corner shot toward the last.
    int64_t firstColumn = 0, firstRow = 0, lastColumn = 0, lastRow = 0;
    TurnOutputPixel(rotation, fWidth, fHeight, fShots[first].fX, fShots[first].fY, firstColumn, firstRow);
    TurnOutputPixel(rotation, fWidth, fHeight, fShots[last].fX, fShots[last].fY, lastColumn, lastRow);
    // A pixel to the side is 3 values away and one above or below is fStride values away. The
    // signs follow the turned positions of the corner shots, so the repair looks the same way on
    // the sensor at all four rotations.
    const int32_t horizontal = firstColumn < lastColumn ? 3 : -3;
    const int32_t vertical = firstRow < lastRow ? fStride : -fStride;
    const bool columns = rotation == 0 || rotation == 180;
    for (int32_t c = area.fFirstColumn; c < area.fEndColumn; ++c) {
        if (!TestBit(fBadColumnBits, c))
            continue;
        const int64_t along = int64_t(c - area.fLeft) * t + xf;
        // The output column or row on which the first corner shot placed this sensor column,
        // mirrored at 180 and 270 degrees.
        const int64_t line = rotation == 0 || rotation == 90 ? along : (columns ? fWidth : fHeight) - 1 - along;
        const int32_t length = columns ? fHeight : fWidth;
        // The repair reads up to 9 pixels to either side of the line: keep that inside the buffer.
        if (line < 16 || line >= (columns ? fWidth : fHeight) - 16)
            continue;
        // Walks along the damaged line and leaves 3 x F pixels at both ends untouched: 12 for F =
        // 4, 6 for F = 2.
        for (int32_t i = 3 * F; i < length - 3 * F; ++i) {
            const int64_t column = columns ? line : i, row = columns ? i : line;
            uint16_t* pixel = fBuffer + row * fStride + column * 3;
            // The step across the line is passed first and the step along it second, so they swap
            // when the line is an output row. The parity tells the colours of the sensor column:
            // even ones hold red and green, odd ones green and blue.
            if (columns)
                RepairPixelsRGB(c % 2 == 0, pixel, horizontal, vertical, F, fMarkBlemish);
            else
                RepairPixelsRGB(c % 2 == 0, pixel, vertical, horizontal, F, fMarkBlemish);
        }
    }
}

void CMultiShot::HandOverBlemishes(CCamera& camera)
{
    // The correction, its calibration and the header may each be absent; the camera's list is then
    // left as it is, and likewise when the list is empty.
    CStreamedShotCorrection* correction = camera.GetStreamedCorrection(camera.GetBackSerial());
    const CMorvaneCFCalibration* calibration = correction ? correction->GetCalibration() : nullptr;
    if (calibration && calibration->GetHeader()) {
        const std::vector<uint16_t>& list = calibration->GetDefectPixelRows();
        if (!list.empty()) {
            if (IsDebugKeySet("DumpBlemish")) {
                const std::string path = GetDumpFolder() + "BlemishSave.txt";
                if (FILE* file = std::fopen(path.c_str(), "a")) {
                    for (size_t i = 0; i < list.size(); ++i)
                        std::fprintf(file, "%6d %6d\n", int32_t(i), int32_t(list[i]));
                    std::fclose(file);
                } else {
                    DebugMessage("CMultiShot::AddShot - cannot append to %s", path.c_str());
                }
            }
            camera.SetBlemishList(list.data(), int32_t(list.size()));
        }
    }
    if (fLogMulti)
        DebugMessage("AddShot() totBlemishCount=%d", 0);
}

// Rings from the edge inward: ring k takes its inner neighbour, corners the diagonal one.
void CMultiShot::FillBorder(int32_t rings, int32_t rows)
{
    // A negative row count stands for the full height; a larger one is held to the buffer.
    const int32_t W = fWidth, H = rows >= 0 ? std::min(rows, fHeight) : fHeight;
    auto pixel = [&](int32_t column, int32_t row) { return fBuffer + int64_t(row) * fStride + int64_t(column) * 3; };
    // Ring k copies from ring k + 1, so the inner rings have to be filled first: with two rings,
    // ring 1 takes ring 2, and then ring 0 takes the new ring 1.
    for (int32_t k = rings - 1; k >= 0; --k) {
        // A ring without at least one pixel inside it has nothing to copy from: at a width of 4,
        // ring 1 is skipped because 2 <= 2.
        if (W - 1 - k <= k + 1 || H - 1 - k <= k + 1)
            continue;
        for (int32_t column = k + 1; column < W - 1 - k; ++column) {
            std::copy_n(pixel(column, k + 1), 3, pixel(column, k));
            std::copy_n(pixel(column, H - 2 - k), 3, pixel(column, H - 1 - k));
        }
        for (int32_t row = k + 1; row < H - 1 - k; ++row) {
            std::copy_n(pixel(k + 1, row), 3, pixel(k, row));
            std::copy_n(pixel(W - 2 - k, row), 3, pixel(W - 1 - k, row));
        }
        // The two loops above leave out the corners, which are taken diagonally here.
        std::copy_n(pixel(k + 1, k + 1), 3, pixel(k, k));
        std::copy_n(pixel(W - 2 - k, k + 1), 3, pixel(W - 1 - k, k));
        std::copy_n(pixel(k + 1, H - 2 - k), 3, pixel(k, H - 1 - k));
        std::copy_n(pixel(W - 2 - k, H - 2 - k), 3, pixel(W - 1 - k, H - 1 - k));
    }
}
