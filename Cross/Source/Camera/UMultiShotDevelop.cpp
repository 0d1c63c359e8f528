// The development of a stored multi-shot capture: the pre-processing that routes the levelled
// samples of every shot into an RGB mosaic, and the finalisation of that mosaic (six-shot
// interpolation, spot filter, bad columns, listed blemishes, border fill and the turn).
#include "UMultiShot.h"

#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGenImage.h"
#include "URgbImage.h"
#include "URotateRect.h"
#include "USaturatedAreas.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The dump number of the next pre-processing, for the whole process.
int32_t gPreProcessDumps = 0;

int32_t KeyOr(const char* name, int32_t otherwise)
{
    if (!IsDebugKeySet(name))
        return otherwise;
    const double value = GetDebugKeyValue(name);
    if (!(value == value))
        return 0;
    return int32_t(std::clamp(std::round(value), -2147483648.0, 2147483647.0));
}

int64_t FloorDiv(int64_t a, int64_t b)
{
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// What one run of the pre-processing reads besides the shot buffer.
struct sShotRouting {
    const uint16_t* fBuffer = nullptr;
    int64_t fStride = 0;
    int32_t fShots = 0;                 // samples per position
    int32_t fWidth = 0, fHeight = 0;
    const std::vector<uint32_t>* fBadColumns = nullptr;
    int32_t fBadOrigin = 0;            // the sensor column of buffer column 0
    // Every sample value levelled, per shot and Bayer phase: 65536 entries for table entry j.
    std::vector<uint16_t> fLevelled;

    // The levelling of the table's entries 0 .. 4 x shots - 1, in 64-bit arithmetic (a divisor
    // of 0 taken as 1), clamped to 0 .. 65535: looked up per sample instead of divided.
    void SetLevels(const int32_t* offset, const int32_t* scale, const int32_t* divisorTable)
    {
        fLevelled.resize(size_t(4) * fShots * 65536);
        for (int32_t j = 0; j < 4 * fShots; ++j) {
            const int64_t divisor = divisorTable[j] != 0 ? divisorTable[j] : 1;
            uint16_t* table = fLevelled.data() + size_t(j) * 65536;
            for (int64_t s = 0; s < 65536; ++s)
                table[s] = uint16_t(std::clamp<int64_t>((s + offset[j]) * scale[j] / divisor, 0, 65535));
        }
    }

    // One buffer row, clamped to the buffer, with the levelling tables of its phase: entry
    // 4 x shot + column parity.
    struct sRow {
        const uint16_t* fSamples;
        const uint16_t* fTables;
    };
    sRow Row(int32_t row) const
    {
        row = std::clamp(row, 0, fHeight - 1);
        return {fBuffer + row * fStride, fLevelled.data() + size_t(2 * (row & 1)) * 65536};
    }
    // Rows and columns outside the buffer are read at its nearest edge: the blue of the first
    // output column comes from column 0, never from the end of the row before. Inlined: the
    // routing takes this four times an output pixel.
    __attribute__((always_inline)) int32_t Levelled(const sRow& row, int32_t column, int32_t shot) const
    {
        column = std::clamp(column, 0, fWidth - 1);
        const uint16_t s = row.fSamples[int64_t(column) * fShots + shot];
        return row.fTables[size_t(4 * shot + (column & 1)) * 65536 + s];
    }
    __attribute__((always_inline)) int32_t Levelled(int32_t row, int32_t column, int32_t shot) const
    {
        return Levelled(Row(row), column, shot);
    }
    // Whether buffer column `column` is bad, for columns -1 .. width + 1 from the flags.
    std::vector<uint8_t> fBad;
    void SetBadColumns()
    {
        fBad.assign(size_t(fWidth) + 3, 0);
        for (int32_t column = -1; column <= fWidth + 1; ++column)
            fBad[size_t(column + 1)] = BadColumn(column) ? 1 : 0;
    }
    bool BadColumn(int32_t column) const
    {
        const int64_t sensorColumn = int64_t(column) + fBadOrigin;
        return sensorColumn >= 0 && CMultiShot::TestBit(*fBadColumns, sensorColumn);
    }
    bool Bad(int32_t column) const
    {
        return column >= -1 && column <= fWidth + 1 ? fBad[size_t(column + 1)] != 0 : BadColumn(column);
    }
};

// The bad-green test and its counting region.
struct sGreenRule {
    int32_t fThreshold = 800, fPercent = 25, fDeviation = 0;
    int32_t fYLo = 48, fYHi = 6148, fXLo = 54, fXHi = 8224;
    bool fMark = false;
    int32_t fCount[2] = {0, 0};

    // The green of one output pixel from its two candidates; marks and counts a bad green.
    void Apply(uint16_t* pixel, int32_t base, int32_t other, bool baseBad, bool otherBad, int32_t f, int32_t l,
               int32_t counter)
    {
        if (baseBad && otherBad) {
            pixel[1] = 65535;
            return;
        }
        if (baseBad || otherBad) {
            pixel[1] = uint16_t(baseBad ? other : base);
            return;
        }
        pixel[1] = uint16_t((base + other) / 2);
        const int32_t deviation = std::abs(base - other);
        if (base > fThreshold && other > fThreshold && deviation > base * fPercent / 100 && deviation > fDeviation) {
            if (f >= fYLo && f < fYHi && l >= fXLo && l < fXHi)
                ++fCount[counter];
            if (fMark) {
                pixel[1] = 0;
                pixel[2] = 65534;
            }
        }
    }
};

// The equalisation ratio of a pair: other / base, x 1024 inside (0.8, 1.25), else 1024.
uint16_t RatioWord(int32_t base, int32_t other, int32_t cutoff)
{
    if (base <= cutoff || other <= cutoff)
        return 1024;
    const double r = base < 1 ? 1.0 : double(other) / double(base);
    return r > 0.8 && r < 1.25 ? uint16_t(int32_t(r * 1024)) : uint16_t(1024);
}

const CCameraPreferences* Preferences()
{
    return gCameraPreferences;
}

}   // namespace

// ---- Pre-processing ----

bool CMultiShot::PreProcessShots(int32_t kind, uint16_t* destination, int32_t width, int32_t height,
                                 const CXRect& activeRect, int32_t /*storedWidth*/, int32_t /*storedHeight*/,
                                 const CXRect& /*outputRect*/)
{
    fDumpNumber = gPreProcessDumps++;
    // The map holds bit c for sensor column c; a buffer grown beyond the sensor (a strip with its
    // margins) starts left of column 0. The rectangle is on the output grid, twice the sensor's
    // for six shots.
    fBadColumnOrigin = int32_t(FloorDiv(activeRect.fLeft, kind == 7 ? 2 : 1));
    const int32_t channels = kind == 1 ? 4 : kind == 2 ? 16 : kind == 7 ? 6 : 0;
    char name[64];
    if (fDumpMulti && fBuffer && channels > 0) {
        std::snprintf(name, sizeof name, "fFull%dBuffer", fDumpNumber);
        CGenImage::DumpRawBuffer(width, height, fBuffer, name, channels, -1);
    }
    bool done = false;
    if (kind == 7 || kind == 1) {
        if (!fBuffer || !destination || width <= 0 || height <= 0 || fStride < int64_t(channels) * width) {
            DebugMessage("CMultiShot::PreProcessShots - no shot buffer of %d x %d positions (stride %d)", width,
                         height, fStride);
        } else {
            done = PreProcessShot(destination, width, height, kind == 7);
        }
    }
    const int32_t activeWidth = fActiveRect.GetWidth(), activeHeight = fActiveRect.GetHeight();
    if (fDumpMulti && destination && activeWidth > 0 && activeHeight > 0) {
        std::snprintf(name, sizeof name, "dst%dBuffer", fDumpNumber);
        CRGBImage::DumpRawBuffer(activeWidth, activeHeight, destination, name);
    }
    if (fLogMulti == 0)
        return done;
    const int64_t total = int64_t(width) * height;
    const int64_t limit = total / std::max(fMaxBadPixelThrFactor, 1) * fShotCount;
    const double percent = total > 0 ? double(fBadGreenCount) * 100 / double(total) : 0;
    const double limitPercent = total > 0 ? double(limit) * 100 / double(total) : 0;
    if (fBadGreenCount > limit)
        DebugMessage("BadMultiShotPixels=%g%% / badMultiShotPixelsThr=%g%% (Rejected)", percent, limitPercent);
    else if (fLogMulti >= 2)
        DebugMessage("BadMultiShotPixels=%g%% / badMultiShotPixelsThr=%g%% (Accepted)", percent, limitPercent);
    return done;
}

bool CMultiShot::PreProcessShot(uint16_t* destination, int32_t width, int32_t height, bool sixShot)
{
    const int32_t activeWidth = std::max(fActiveRect.GetWidth(), 0);
    const int32_t activeHeight = std::max(fActiveRect.GetHeight(), 0);
    if (!sixShot && fLogMulti != 0 && fShotCount >= 2)
        for (int32_t k = 1; k < fShotCount; ++k) {
            double ratio[4];
            for (int32_t p = 0; p < 4; ++p)
                ratio[p] = fLevelDivisor[4 * k + p] != 0 ? double(fLevelScale[4 * k + p]) / fLevelDivisor[4 * k + p]
                                                         : 0.0;
            DebugMessage("shot %d ofs/scale %d,%d,%d,%d / %g,%g,%g,%g", k, fLevelOffset[4 * k],
                         fLevelOffset[4 * k + 1], fLevelOffset[4 * k + 2], fLevelOffset[4 * k + 3], ratio[0], ratio[1],
                         ratio[2], ratio[3]);
        }
    if (IsDebugKeySet("NoHistoStretch")) {
        std::fill(std::begin(fLevelOffset), std::end(fLevelOffset), 0);
        std::fill(std::begin(fLevelScale), std::end(fLevelScale), 1);
        std::fill(std::begin(fLevelDivisor), std::end(fLevelDivisor), 1);
    }
    // Routed in place, the four-shot mosaic is written over the shot buffer it reads.
    const bool inPlace = !sixShot && destination == fBuffer;
    const size_t area = size_t(activeWidth) * size_t(activeHeight) * 3;
    const bool white = IsDebugKeySet("whtMBuf");
    if (inPlace) {
        if (activeWidth > width || activeHeight > height) {
            DebugMessage("CMultiShot::PreProcessShot - an active area of %d x %d is not routed in place over %d x %d "
                         "positions",
                         activeWidth, activeHeight, width, height);
            return false;
        }
    } else if (IsDebugKeySet("clrMBuf")) {
        std::fill_n(destination, area, uint16_t(0));
    } else if (white) {
        std::fill_n(destination, area, uint16_t(65535));
    }

    sGreenRule rule;
    rule.fYLo = KeyOr("markbadGreenYLo", 48);
    rule.fYHi = KeyOr("markbadGreenYHi", 6148);
    rule.fXLo = KeyOr("markbadGreenXLo", 54);
    rule.fXHi = KeyOr("markbadGreenXHi", 8224);
    rule.fThreshold = fBadGreenThr;
    rule.fPercent = fBadGreenPercent;
    rule.fDeviation = fMaxGreenDeviationAbs;
    rule.fMark = fMarkBadGreen;

    sShotRouting in;
    in.fBuffer = fBuffer;
    in.fStride = fStride;
    in.fShots = sixShot ? 6 : 4;
    in.fWidth = width;
    in.fHeight = height;
    in.SetLevels(fLevelOffset, fLevelScale, fLevelDivisor);
    in.fBadColumns = &fBadColumnBits;
    in.fBadOrigin = fBadColumnOrigin;
    in.SetBadColumns();
    auto pixel = [&](int32_t y, int32_t x) { return destination + (int64_t(y) * activeWidth + x) * 3; };

    if (!sixShot) {
        // Shots 0 and 3 change places when the first shot lies at (0, -1); the adjacent row is
        // then the one above.
        const bool reversed = fShots[0].fX == 0 && fShots[0].fY == -1;
        const int32_t s0 = reversed ? 3 : 0, s1 = 1, s2 = 2, s3 = reversed ? 0 : 3;
        // Output row Y reads shot rows Y - 1 .. Y + 2 (clamped to the buffer), and the rows after
        // it read none before Y. In place, its samples end before shot row Y - 1 starts once
        // (Y + 1) x 3 x active width <= (Y - 1) x stride; the stride holds four samples of at
        // least as many positions, so that is so from row (stride + 3 x active width) / (stride -
        // 3 x active width) on (7 at most). The rows before are routed into a small temporary and
        // copied into place at the end.
        const int64_t outStride = int64_t(activeWidth) * 3;
        int32_t headRows = 0;
        if (inPlace && activeWidth > 0)
            headRows = int32_t(std::min<int64_t>(
                std::max<int64_t>(2, (fStride + outStride + (fStride - outStride) - 1) / (fStride - outStride)),
                activeHeight));
        std::vector<uint16_t> head(size_t(headRows) * size_t(outStride));
        for (int32_t f = 0; f < height && f < activeHeight; f += 2) {
            const bool last = f >= height - 2;
            for (int32_t odd = 0; odd < 2; ++odd) {
                const int32_t Y = f + odd;
                if (odd == 1 && Y >= activeHeight)
                    break;
                const int32_t R1 = reversed ? (odd ? f : (f == 0 ? f + 1 : f - 1)) : (odd ? (last ? f : f + 2) : f + 1);
                const sShotRouting::sRow rowY = in.Row(Y), rowR1 = in.Row(R1);
                uint16_t* const out = Y < headRows ? head.data() + Y * outStride : destination + Y * outStride;
                for (int32_t l = 0; l < width; l += 2) {
                    if (l + 1 < activeWidth) {
                        // X = l + 1: base in column l, other in column l - 1 (none at the first pair).
                        uint16_t* p = out + int64_t(l + 1) * 3;
                        const bool otherBad = l == 0 || in.Bad(l - 1);
                        if (odd == 0) {
                            p[0] = uint16_t(in.Levelled(rowY, l, s3));
                            p[2] = uint16_t(in.Levelled(rowR1, l - 1, s0));
                            rule.Apply(p, in.Levelled(rowR1, l, s2), in.Levelled(rowY, l - 1, s1), in.Bad(l), otherBad,
                                       f, l, 0);
                        } else {
                            p[0] = uint16_t(in.Levelled(rowR1, l, s2));
                            p[2] = uint16_t(in.Levelled(rowY, l - 1, s1));
                            rule.Apply(p, in.Levelled(rowY, l, s3), in.Levelled(rowR1, l - 1, s0), in.Bad(l), otherBad,
                                       f, l, 0);
                        }
                    }
                    if (l + 2 < activeWidth) {
                        // X = l + 2: base in column l + 1, other in column l.
                        uint16_t* p = out + int64_t(l + 2) * 3;
                        if (odd == 0) {
                            p[0] = uint16_t(in.Levelled(rowY, l, s1));
                            p[2] = uint16_t(in.Levelled(rowR1, l + 1, s2));
                            rule.Apply(p, in.Levelled(rowY, l + 1, s3), in.Levelled(rowR1, l, s0), in.Bad(l + 1),
                                       in.Bad(l), f, l, 1);
                        } else {
                            p[0] = uint16_t(in.Levelled(rowR1, l, s0));
                            p[2] = uint16_t(in.Levelled(rowY, l + 1, s3));
                            rule.Apply(p, in.Levelled(rowR1, l + 1, s2), in.Levelled(rowY, l, s1), in.Bad(l + 1),
                                       in.Bad(l), f, l, 1);
                        }
                    }
                }
            }
        }
        if (inPlace) {
            std::copy(head.begin(), head.end(), destination);
            // Nothing routes into the first column: as a zeroed (or whtMBuf's white) image has it.
            for (int32_t Y = 0; Y < activeHeight; ++Y)
                std::fill_n(destination + Y * outStride, 3, uint16_t(white ? 65535 : 0));
        }
    } else {
        const bool equalize = fEqualizeG1G2;
        const int32_t cutoff = fG1G2Cutoff;
        // The green of one green-rule pixel and, where asked, its ratio word one row below.
        auto greenPair = [&](int32_t y, int32_t x, int32_t base, int32_t other, bool baseBad, bool otherBad, int32_t f,
                             int32_t l, int32_t counter, bool ratio) {
            if (x >= activeWidth)
                return;
            rule.Apply(pixel(y, x), base, other, baseBad, otherBad, f, l, counter);
            // Where no ratio is taken (the first block row and column pair) the word is neutral,
            // so that the equalisation never reads a word nobody wrote.
            if (equalize && y + 1 < activeHeight)
                pixel(y + 1, x)[1] = ratio ? RatioWord(base, other, cutoff) : uint16_t(1024);
        };
        auto put = [&](int32_t y, int32_t x, int32_t channel, int32_t value) {
            if (x < activeWidth)
                pixel(y, x)[channel] = uint16_t(value);
        };
        // The mean of the ratio words around output pixel (y, x) and the row two above; words
        // outside 819..1280, and beyond the row, count as 1024.
        auto factor = [&](int32_t y, int32_t x) {
            int32_t sum = 0;
            for (int32_t dy : {0, -2})
                for (int32_t dx : {-1, 1}) {
                    const int32_t column = x + dx;
                    int32_t word = 1024;
                    if (column >= 0 && column < activeWidth && y + dy >= 0)
                        word = pixel(y + dy, column)[1];
                    sum += word >= 819 && word <= 1280 ? word : 1024;
                }
            const double m = double(sum) / 4.0 / 1024.0;
            return 1 + (m - 1) / 2;
        };
        auto equalizeRow = [&](int32_t y) {
            for (int32_t l = 2; l < width; l += 2) {
                for (int32_t x : {2 * l + 4, 2 * l + 2}) {
                    if (x >= activeWidth)
                        continue;
                    uint16_t& g = pixel(y, x)[1];
                    if (g == 65535 || g < cutoff)
                        continue;
                    const double k = factor(y, x);
                    const double v = x == 2 * l + 4 ? double(g) / k : double(g) * k;
                    g = uint16_t(std::clamp(v, 0.0, 65535.0));
                }
            }
        };
        for (int32_t f = 0; f < height && 2 * f + 1 < activeHeight; f += 2) {
            const int32_t F2 = f >= height - 2 ? f - 2 : f + 2;
            const bool lower = 2 * f + 3 < activeHeight;
            for (int32_t l = 0; l < width; l += 2) {
                const bool ratio = equalize && l >= 1 && f >= 1;
                const bool first = l == 0 || in.Bad(l - 1);
                // A pair with a sample from a bad column gives no ratio: its neutral word keeps the
                // bad column out of its neighbours' equalisation (it would draw a line beside it).
                const bool leftRatio = ratio && !in.Bad(l) && !in.Bad(first ? l + 1 : l - 1);
                const bool rightRatio = ratio && !in.Bad(l + 1) && !in.Bad(l);
                // Row 2f.
                {
                    const int32_t y = 2 * f;
                    put(y, 2 * l + 1, 0, in.Levelled(f, l, 3));
                    put(y, 2 * l + 1, 2, first ? in.Levelled(f + 1, l + 1, 0) : in.Levelled(f + 1, l - 1, 0));
                    greenPair(y, 2 * l + 1, in.Levelled(f + 1, l, 2),
                              first ? in.Levelled(f, l + 1, 1) : in.Levelled(f, l - 1, 1), in.Bad(l), first, f, l, 0,
                              leftRatio);
                    put(y, 2 * l + 3, 0, in.Levelled(f, l, 1));
                    put(y, 2 * l + 3, 2, in.Levelled(f + 1, l + 1, 2));
                    greenPair(y, 2 * l + 3, in.Levelled(f, l + 1, 3), in.Levelled(f + 1, l, 0), in.Bad(l + 1),
                              in.Bad(l), f, l, 1, rightRatio);
                }
                // Row 2f + 1: the half-pixel shots.
                {
                    const int32_t y = 2 * f + 1;
                    put(y, 2 * l + 2, 0, in.Levelled(f, l, 5));
                    put(y, 2 * l + 2, 1, in.Levelled(f + 1, l, 4));
                    put(y, 2 * l + 4, 1, in.Levelled(f, l + 1, 5));
                    put(y, 2 * l + 4, 2, in.Levelled(f + 1, l + 1, 4));
                }
                if (!lower)
                    continue;
                // Row 2f + 2.
                {
                    const int32_t y = 2 * f + 2;
                    put(y, 2 * l + 1, 0, in.Levelled(F2, l, 2));
                    put(y, 2 * l + 1, 2, in.Levelled(f + 1, l - 1, 1));
                    greenPair(y, 2 * l + 1, in.Levelled(f + 1, l, 3),
                              first ? in.Levelled(F2, l + 1, 0) : in.Levelled(F2, l - 1, 0), in.Bad(l), first, f, l, 0,
                              leftRatio);
                    put(y, 2 * l + 3, 0, in.Levelled(F2, l, 0));
                    put(y, 2 * l + 3, 2, in.Levelled(f + 1, l + 1, 3));
                    greenPair(y, 2 * l + 3, in.Levelled(F2, l + 1, 2), in.Levelled(f + 1, l, 1), in.Bad(l + 1),
                              in.Bad(l), f, l, 1, rightRatio);
                }
                // Row 2f + 3.
                {
                    const int32_t y = 2 * f + 3;
                    put(y, 2 * l + 2, 0, in.Levelled(F2, l, 4));
                    put(y, 2 * l + 2, 1, in.Levelled(f + 1, l, 5));
                    put(y, 2 * l + 4, 1, in.Levelled(F2, l + 1, 4));
                    put(y, 2 * l + 4, 2, in.Levelled(f + 1, l + 1, 5));
                }
            }
            if (equalize && f >= 2) {
                equalizeRow(2 * f - 1);
                equalizeRow(2 * f + 1);
            }
        }
    }
    if (fLogMulti != 0)
        DebugMessage("PreProcessShot badGreen=%d, %d", rule.fCount[0], rule.fCount[1]);
    fBadGreenCount = rule.fCount[0] + rule.fCount[1];
    return true;
}

// ---- Finalisation ----

// Where the six-shot and the four-shot finalisation differ.
struct CMultiShot::sFinishing {
    int32_t fMode = 0;
    int32_t fClipShot = 0;
    int32_t fSpotFactor = 2;
    int32_t fSpotThreshold = 0;
    int32_t fLeftOffset = 0;
    int32_t fTopOffset = 0;
    int32_t fBlemishLowY = 1;
};

bool CMultiShot::Finalize(int32_t kind, uint16_t* buffer, int32_t rotation, CXRect& result, CXRect& area,
                          const uint16_t* blemishes, size_t blemishWords, int32_t mode, int32_t& resultWidth,
                          CXRect full, CTaskQueues* queues)
{
    if (kind == 7)
        return AddShotsNew6(buffer, rotation, result, area, blemishes, blemishWords, mode, resultWidth, full, queues);
    if (kind == 1)
        return AddShotsNew4(buffer, rotation, result, area, blemishes, blemishWords, mode, resultWidth, full, queues);
    DebugMessage("CMultiShot::Finalize - captures of kind %d are not finalised", kind);
    return false;
}

namespace {

int32_t SpotLevel()
{
    const CCameraPreferences* prefs = Preferences();
    return prefs ? prefs->fMultiShotDarkLevel : 1200;
}

bool Aborted(CTaskQueues* queues)
{
    return queues && queues->IsAborted();
}

bool UsableBuffer(const CMultiShot& context, const uint16_t* buffer)
{
    return buffer && context.fWidth > 0 && context.fHeight > 0;
}

}   // namespace

// The pre-processing copies the greens of shots 4 and 5 without the green rule, a bad column's
// too: they land in output column 2 (c - first) + 2 for sensor column c. Marked in the column map
// (as the capture's merge marks them), the green pass rebuilds them from their neighbours and
// does not estimate from them; left alone they would make a line that the column repair, which
// rebuilds only the red or the blue, cannot take out.
void CMultiShot::MarkSixShotColumns(const CXRect& area)
{
    if (fShotCount != 6 || !fColumnMap.empty())
        return;
    const int64_t first = FloorDiv(area.fLeft, 2);
    std::vector<uint8_t> map(size_t(std::max(fWidth, 0)), 0);
    bool marked = false;
    for (int64_t c = 0; c < int64_t(fBadColumnBits.size()) * 32; ++c) {
        if (!TestBit(fBadColumnBits, c))
            continue;
        const int64_t x = 2 * (c - first) + 2;
        if (x >= 0 && x < fWidth) {
            map[size_t(x)] = 1;
            marked = true;
        }
    }
    if (marked)
        fColumnMap = std::move(map);
}

bool CMultiShot::AddShotsNew6(uint16_t* buffer, int32_t rotation, CXRect& result, CXRect& area,
                              const uint16_t* blemishes, size_t blemishWords, int32_t mode, int32_t& resultWidth,
                              CXRect full, CTaskQueues* queues)
{
    fFinalizeMode = mode;
    fShotIndex = 5;
    fBuffer = buffer;
    fWidth = area.GetWidth();
    fHeight = area.GetHeight();
    // The pre-processing packs the area's rows.
    fStride = 3 * std::max(fWidth, 0);
    if (!UsableBuffer(*this, buffer)) {
        DebugMessage("CMultiShot::AddShotsNew6 - no buffer for an area of %d x %d", fWidth, fHeight);
        return false;
    }
    const int32_t rowPhase = area.fTop > 0 ? area.fTop % 4 : 0;
    char name[64];
    if (fDumpMulti) {
        std::snprintf(name, sizeof name, "Dump%dFullBuf", mode);
        CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, name);
    }
    if (Aborted(queues))
        return false;
    MarkSixShotColumns(area);
    SixShotInterpolGreen(*this, 0, nullptr, rowPhase, fHeight, true, mode <= 0);
    if (fDumpMulti) {
        std::snprintf(name, sizeof name, "Dump%dS6P1", mode);
        CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, name);
    }
    if (Aborted(queues))
        return false;
    SixShotInterpolRedBlue(*this, 0, nullptr, rowPhase, fHeight, true, mode <= 0);
    if (fDumpMulti) {
        std::snprintf(name, sizeof name, "Dump%dS6P2", mode);
        CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, name);
    }
    sFinishing how;
    how.fMode = mode;
    how.fClipShot = 5;
    const int32_t F = fShotCount == 16 || fShotCount == 6 ? 4 : 2;
    how.fSpotFactor = fKind == 2 || fKind == 7 ? 4 : 2;
    how.fSpotThreshold = 3 * how.fSpotFactor * how.fSpotFactor * SpotLevel() / 2;
    how.fLeftOffset = KeyOr("leftOfs", full.fLeft - 1);
    how.fTopOffset = KeyOr("topOfs", full.fTop + 3);
    how.fBlemishLowY = 3 * F;
    FinishMerge(how, buffer, rotation, result, area, blemishes, blemishWords, resultWidth, full);
    return true;
}

bool CMultiShot::AddShotsNew4(uint16_t* buffer, int32_t rotation, CXRect& result, CXRect& area,
                              const uint16_t* blemishes, size_t blemishWords, int32_t mode, int32_t& resultWidth,
                              CXRect full, CTaskQueues* queues)
{
    const bool aborted = Aborted(queues);
    fFinalizeMode = mode;
    fShotIndex = 3;
    fBuffer = buffer;
    fWidth = area.GetWidth();
    fHeight = area.GetHeight();
    // The pre-processing packs the area's rows.
    fStride = 3 * std::max(fWidth, 0);
    if (!UsableBuffer(*this, buffer)) {
        DebugMessage("CMultiShot::AddShotsNew4 - no buffer for an area of %d x %d", fWidth, fHeight);
        return false;
    }
    if (fDumpMulti) {
        char name[64];
        std::snprintf(name, sizeof name, "Dump%dFullBuf", mode);
        CRGBImage::DumpRawBuffer(fWidth, fHeight, fBuffer, name);
    }
    sFinishing how;
    how.fMode = mode;
    how.fClipShot = 3;
    how.fSpotFactor = 2;
    how.fSpotThreshold = 6 * SpotLevel();
    how.fLeftOffset = KeyOr("leftOfs", full.fLeft + 1);
    how.fTopOffset = KeyOr("topOfs", full.fTop);
    how.fBlemishLowY = 1;
    FinishMerge(how, buffer, rotation, result, area, blemishes, blemishWords, resultWidth, full);
    return !aborted;
}

namespace {

// Whether a repair window of `along` pixels (first at `alongFirst`) in the direction of
// `pixelStep` and `across` rows (first at `acrossFirst`) in the direction of `rowStep` around
// (x, y) lies inside the width x height buffer.
bool WindowInside(int32_t x, int32_t y, int32_t pixelStep, int32_t rowStep, int32_t alongFirst, int32_t along,
                  int32_t acrossFirst, int32_t across, int32_t width, int32_t height)
{
    const int32_t sx = pixelStep > 0 ? 1 : -1, sy = rowStep > 0 ? 1 : -1;
    const int32_t x0 = x + sx * alongFirst, x1 = x + sx * (alongFirst + along - 1);
    const int32_t y0 = y + sy * acrossFirst, y1 = y + sy * (acrossFirst + across - 1);
    return std::min(x0, x1) >= 0 && std::max(x0, x1) < width && std::min(y0, y1) >= 0 && std::max(y0, y1) < height;
}

}   // namespace

void CMultiShot::FinishMerge(const sFinishing& how, uint16_t* buffer, int32_t rotation, CXRect& result, CXRect& area,
                             const uint16_t* blemishes, size_t blemishWords, int32_t& resultWidth, const CXRect& full)
{
    const clock_t started = clock();
    const CCameraPreferences* prefs = Preferences();
    const int32_t t = std::max(fStep, 1);
    const int32_t F = fShotCount == 16 || fShotCount == 6 ? 4 : 2;
    const int32_t margin = how.fMode <= 0 ? 0 : how.fMode <= 64 ? 32 : 94;
    const int32_t repairedRows = fHeight - margin;

    // Spot blur filter.
    const bool spot = (prefs && (prefs->fMultiShotPassMask & 0x10) != 0) || IsDebugKeySet("ForceSpotBlurFilter");
    if (spot && !IsDebugKeySet("NoSpotBlurFilter")) {
        int64_t minRow = INT64_MAX, minColumn = INT64_MAX;
        for (int32_t s = 0; s < fShotCount; ++s) {
            minRow = std::min<int64_t>(minRow, fShots[s].fY + int64_t(100 - full.fTop / t) * t);
            minColumn = std::min<int64_t>(minColumn, fShots[s].fX + int64_t(100 - full.fLeft / t) * t);
        }
        const int32_t b = how.fSpotFactor;
        SpotBlurFilter(how.fSpotThreshold, b, int32_t(((minRow % b) + b) % b), int32_t(((minColumn % b) + b) % b),
                       nullptr);
    }

    // Directions from the first corner shot toward the last one.
    int32_t first = 0, last = 0;
    GetCornerShots(first, last);
    const int32_t horizontal = fShots[first].fX < fShots[last].fX ? 3 : -3;
    const int32_t vertical = fShots[first].fY < fShots[last].fY ? fStride : -fStride;
    const int32_t left = how.fLeftOffset, top = how.fTopOffset;
    char name[64];

    // Bad columns.
    const bool columnSwitch = prefs ? prefs->fMultiShotColumnRepair : true;
    if (columnSwitch && !IsDebugKeySet("NoFixColumnMulti")) {
        const int64_t columns = FloorDiv(std::min<int64_t>(int64_t(full.fRight / t) * t, area.fRight), t) -
                                FloorDiv(std::max(area.fLeft, 0), t);
        // The repair reads a window of 10 (16) pixels along the row and 5 (7) rows.
        const int32_t alongFirst = F == 4 ? -6 : -4, along = F == 4 ? 16 : 10;
        const int32_t acrossFirst = F == 4 ? -3 : -2, across = F == 4 ? 7 : 5;
        for (int64_t c = 0; c < columns; ++c) {
            if (!TestBit(fBadColumnBits, c))
                continue;
            const int64_t x = fShots[first].fX + int64_t(left) + t * c - area.fLeft;
            if (x <= 0 || x >= fWidth)
                continue;
            // From the picture's first repaired row (or the area's top) to the area's last: a strip
            // below the top of the picture is repaired to its end, not over a span counted from
            // a row above it.
            const int64_t y0 = 3 * F + int64_t(top) - area.fTop;
            for (int64_t y = std::max<int64_t>(y0, 3 * F + 1); y < repairedRows - 3 * F; ++y) {
                if (!WindowInside(int32_t(x), int32_t(y), horizontal, vertical, alongFirst, along, acrossFirst, across,
                                  fWidth, fHeight))
                    continue;
                RepairPixelsRGB(c % 2 == 0, buffer + y * fStride + x * 3, horizontal, vertical, F, fMarkBlemish);
            }
            // Six shots: the interpolation estimated the red or blue of the pixel beyond the band
            // from the bad column's samples at the band's edge. Rebuilt once the band is sound.
            if (fShotCount != 6)
                continue;
            const int64_t beyond = x + (horizontal > 0 ? F : -F);
            if (beyond <= 0 || beyond >= fWidth)
                continue;
            for (int64_t y = std::max<int64_t>(y0, 3 * F + 1); y < repairedRows - 3 * F; ++y)
                if (WindowInside(int32_t(beyond), int32_t(y), horizontal, vertical, -4, 10, -2, 5, fWidth, fHeight))
                    RepairPixelsRGB(c % 2 == 0, buffer + y * fStride + beyond * 3, horizontal, vertical, 1,
                                    fMarkBlemish);
        }
        if (fDumpMulti) {
            std::snprintf(name, sizeof name, "CorrectColumnMulti%d_", how.fMode);
            CRGBImage::DumpRawBuffer(fWidth, fHeight, buffer, name);
        }
    }

    // Listed blemishes.
    const bool blemishSwitch = prefs ? prefs->fMultiShotFixBlemishes : true;
    if (blemishes && !IsDebugKeySet("NoFixBlemish") && blemishSwitch)
        RepairListedBlemishes(how, blemishes, blemishWords, area, full);

    if (IsDebugKeySet("ForceBorderFill"))
        FillBorder(t, repairedRows);
    if (fLogMulti)
        DebugMessage("MultiShot finalization (columns+blemishes) took %f seconds",
                     double(clock() - started) / 1000000.0);

    // The turn into the output orientation.
    if (rotation == 90 || rotation == 180 || rotation == 270) {
        int32_t turnedWidth = 0, turnedHeight = 0;
        std::unique_ptr<uint16_t[]> turned =
            RotateRect(buffer, fWidth, fHeight, turnedWidth, turnedHeight, rotation == 180 ? 180.0 : -double(rotation));
        if (turned && int64_t(turnedWidth) * turnedHeight == int64_t(fWidth) * fHeight) {
            if (fDumpMulti) {
                std::snprintf(name, sizeof name, "Rot%dBuf%d", rotation, how.fMode);
                CRGBImage::DumpRawBuffer(turnedWidth, turnedHeight, turned.get(), name);
            }
            std::memcpy(buffer, turned.get(), size_t(turnedWidth) * size_t(turnedHeight) * 3 * sizeof(uint16_t));
            const int32_t R = full.fRight, B = full.fBottom;
            const CXRect a = area;
            if (rotation == 90)
                area.Set(B - a.fBottom, a.fLeft, B - a.fTop, a.fRight);
            else if (rotation == 180)
                area.Set(R - a.fRight, B - a.fBottom, R - a.fLeft, B - a.fTop);
            else
                area.Set(a.fTop, R - a.fRight, a.fBottom, R - a.fLeft);
        } else {
            DebugMessage("CMultiShot::Finalize - the %d x %d image could not be turned by %d degrees", fWidth, fHeight,
                         rotation);
        }
    }
    result = area;
    resultWidth = area.GetWidth();
}

void CMultiShot::RepairListedBlemishes(const sFinishing& how, const uint16_t* blemishes, size_t blemishWords,
                                       const CXRect& area, const CXRect& full)
{
    const int32_t t = std::max(fStep, 1), half = t / 2;
    const int32_t F = fShotCount == 16 || fShotCount == 6 ? 4 : 2;
    // The sensor area of the full rectangle, clipped by the offset of the last shot as the merge
    // clips it.
    const int32_t x = fShots[how.fClipShot].fX, y = fShots[how.fClipShot].fY;
    int32_t firstRow = full.fTop / t, firstColumn = full.fLeft / t;
    int32_t endRow = full.fBottom / t, endColumn = full.fRight / t;
    if (y < 0)
        firstRow -= (y - half) / t;
    if (x < 0)
        firstColumn -= (x - half) / t;
    if (x > 0)
        endColumn -= (x + half) / t;
    if (y > 0)
        endRow -= (y + half) / t;
    const int32_t rowFrom = firstRow + 3 * F, rowEnd = endRow - 3 * F;
    const int32_t columnFrom = firstColumn + 3 * F, columnEnd = endColumn - 3 * F;

    int32_t first = 0, last = 0;
    GetCornerShots(first, last);
    const int32_t horizontal = fShots[first].fX < fShots[last].fX ? 3 : -3;
    const int32_t vertical = fShots[first].fY < fShots[last].fY ? fStride : -fStride;
    const int32_t bottom = fHeight - (how.fMode > 0 ? 22 : 0);
    // The repair reads a window of 6 (12) pixels each way from two (four) before the block.
    const int32_t windowFirst = F == 4 ? -4 : -2, window = F == 4 ? 12 : 6;

    std::FILE* dump = nullptr;
    if (IsDebugKeySet("DumpBlemish")) {
        const std::string path = GetDumpFolder() + "Blemish2.txt";
        dump = std::fopen(path.c_str(), "a");
        if (dump)
            std::fprintf(dump, "blemFirstRow=%6d blemLastRow=%6d\tblemLeft=%6d blemRight=%6d\n%6s %6s\t%6s %6s\n",
                         rowFrom, rowEnd, columnFrom, columnEnd, "rawX", "rawY", "x", "y");
    }
    int32_t count = 0;
    size_t at = 0;
    // One record a sensor row from row 0; the list ends where its words do.
    for (int32_t r = 0; r < rowEnd && at + 2 <= blemishWords; ++r) {
        const int32_t entries = int16_t(blemishes[at + 1]);
        if (entries < 0 || at + 2 + 2 * size_t(entries) > blemishWords) {
            DebugMessage("CMultiShot::Finalize - blemish record of row %d claims %d entries, %d words left", r,
                         entries, int32_t(blemishWords - at - 2));
            break;
        }
        const uint16_t* entry = blemishes + at + 2;
        at += 2 + 2 * size_t(entries);
        if (r < rowFrom)
            continue;
        const int32_t outY = t * (r - full.fTop / t) + how.fTopOffset + fShots[first].fY - area.fTop;
        for (int32_t e = 0; e < entries; ++e) {
            const int32_t c = entry[2 * e];
            if (c < columnFrom || c >= columnEnd || TestBit(fBlemishSkipBits, c))
                continue;
            const int32_t channel = ((c ^ r) & 1) != 0 ? 1 : (r % 2 == 0 ? 0 : 2);
            if (outY <= how.fBlemishLowY || outY >= bottom)
                continue;
            const int32_t outX = fShots[first].fX + how.fLeftOffset + t * (c - full.fLeft / t) - area.fLeft;
            if (outX <= 0 || outX >= fWidth)
                continue;
            if (!WindowInside(outX, outY, horizontal, vertical, windowFirst, window, windowFirst, window, fWidth,
                              fHeight))
                continue;
            RepairPixelsRGBOrdered(channel, fBuffer + int64_t(outY) * fStride + int64_t(outX) * 3, horizontal, vertical,
                                   F, fMarkBlemish);
            ++count;
            if (dump)
                std::fprintf(dump, "%6d %6d\t%6d %6d\n", c, r, outX, outY);
        }
    }
    if (dump)
        std::fclose(dump);
    if (fLogMulti)
        DebugMessage("AddShotsNew6() totBlemishCount=%d", count);
}
