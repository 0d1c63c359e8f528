// Split detection: the strips along the split lines, their row filter, the per-row steps, and
// the statistics that feed the fits and the model choice.
#include "USplitCorrection.h"

#include "UDebugManager.h"
#include "UMedianFilter.h"
#include "UStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace {

constexpr uint16_t kRejected = 0xFFFF;
constexpr double kRejectedD = 65535.0;

template <class T>
inline T* RowOf(const CGenImage& image, int32_t y)
{
    return reinterpret_cast<T*>(static_cast<uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes);
}

// Row status of the row filter.
enum : uint16_t {
    kRowAccepted = 0,
    kRowRamp = 1,
    kRowNoData = 2,
    kRowStepTooLarge = 3,
    kRowNoisy = 5,
    kRowUnequalNoise = 6,
    kRowOtherChannels = 7,
    kRowNeighbour = 8,
    kRowShortRun = 9
};

std::string Named(const char* a, const char* b = "")
{
    return std::string(a ? a : "") + (b ? b : "");
}

// Coefficient of variation of a record, 0 for a record without samples.
double Variation(const sStatResult& record)
{
    if (record.fNsamples <= 0 || record.fSigma < 0)
        return 0;
    return record.fSigma / (record.fMean + 0.001);
}

double NoiseFactor(double meanVariation, double weight)
{
    const double g = meanVariation > 1 ? weight : weight * std::max(meanVariation, 0.0);
    return std::clamp(1.0 - g, 0.0, 1.0);
}

// The running figures of a row's 16-bit samples as CStatMinMax keeps them, worked in place. The
// sums are whole numbers well below 2^53, so its double sums hold them exactly and the results
// are the same to the last bit.
struct sSampleStat {
    int64_t fSum = 0, fSumSquares = 0;
    int32_t fNsamples = 0;
    uint16_t fMinimum = 0, fMaximum = 0;
    bool fMinMaxValid = false;

    void Add(uint16_t v)
    {
        if (fNsamples == 0) {
            fMinimum = fMaximum = v;
            fMinMaxValid = true;
        } else if (v < fMinimum) {
            fMinimum = v;
        } else if (v > fMaximum) {
            fMaximum = v;
        }
        fSum += v;
        fSumSquares += int64_t(v) * v;
        ++fNsamples;
    }
    bool Remove(uint16_t v)
    {
        if (fNsamples <= 0)
            return false;
        --fNsamples;
        fSum -= v;
        fSumSquares -= int64_t(v) * v;
        return true;
    }
    bool ComputeStat(sStatResult& result, bool) const
    {
        result.fNsamples = fNsamples;
        result.fMinimum = 65535.0;
        result.fMaximum = 0;
        if (fNsamples <= 0) {
            result.fMean = 0;
            result.fSigma = -1;
            return false;
        }
        const double n = double(fNsamples);
        result.fMean = double(fSum) / n;
        const double variance = double(fSumSquares) / n - result.fMean * result.fMean;
        result.fSigma = variance < 0 ? 0 : std::sqrt(variance);
        if (fMinMaxValid) {
            result.fMinimum = double(fMinimum);
            result.fMaximum = double(fMaximum);
        }
        return result.fSigma >= 0;
    }
    bool DiscardExtremes(bool)
    {
        fMinMaxValid = false;
        if (!Remove(fMinimum) || fNsamples == 0)
            return false;
        return Remove(fMaximum);
    }
};

// Statistics of one side of a row; false when the side has no usable samples.
struct sSide {
    sStatResult stat;
    int32_t status = kRowAccepted;
};

template <class tStat>
bool Measure(tStat& stat, sStatResult& result, double rangeLimit, int32_t minLeft)
{
    if (!stat.ComputeStat(result, false))
        return false;
    if (result.fMaximum - result.fMinimum > rangeLimit) {
        stat.DiscardExtremes(false);
        if (stat.fNsamples <= minLeft)
            return false;
        if (!stat.ComputeStat(result, false))
            return false;
    }
    return true;
}

// The transpose of a plane as a new image. A one-channel plane of 16-bit samples, as the channel
// strips of the split row are, goes a block of rows at a time so that reads and writes both stay
// in cache; anything else goes the general way.
CGenImage* TransposedPlane(const CGenImage& plane)
{
    if (!plane.fBuffer || plane.fElemsize != 2 || plane.fChannels != 1)
        return plane.Transpose(CGenImage::eAllocateUninitialised, nullptr);
    auto* out = new CGenImage(plane.fHeight, plane.fWidth, 1, plane.fType, CGenImage::eAllocateUninitialised, nullptr,
                              -1);
    if (!out->IsValid()) {
        delete out;
        return nullptr;
    }
    constexpr int32_t kBlock = 16;
    const int32_t width = plane.fWidth, height = plane.fHeight;
    for (int32_t y0 = 0; y0 < height; y0 += kBlock) {
        const int32_t y1 = std::min(y0 + kBlock, height);
        for (int32_t x = 0; x < width; ++x) {
            uint16_t* target = RowOf<uint16_t>(*out, x);
            for (int32_t y = y0; y < y1; ++y)
                target[y] = RowOf<const uint16_t>(plane, y)[x];
        }
    }
    return out;
}

}   // namespace

bool CSplitCorrection::ExtractVerticalRawStrips(sStatResult* stats)
{
    if (!fImage || !fImage->fBuffer)
        return false;
    const int32_t width = fImage->fWidth, height = fImage->fHeight;
    const int32_t left = fImage->fXsplit - 2 * fSeamMargin;
    // Only a window wholly inside the buffer is measured.
    if (left < 0 || left + 4 * fSeamMargin > width)
        return false;
    const int32_t top = std::clamp(fImage->fYsplit, 0, height);
    for (auto& strip : fVerticalStrips)
        strip.reset();
    if (top > 0) {
        fVerticalStrips[0] = std::make_unique<CSplitImage>(left, 4 * fSeamMargin, 0, top, fImage->fXsplit,
                                                           fImage->fYsplit, *fImage);
        if (!fVerticalStrips[0]->fBuffer) {
            fVerticalStrips[0].reset();
            return false;
        }
    }
    if (height - top >= 1) {
        fVerticalStrips[1] = std::make_unique<CSplitImage>(left, 4 * fSeamMargin, top, height - top, fImage->fXsplit,
                                                           fImage->fYsplit, *fImage);
        if (!fVerticalStrips[1]->fBuffer) {
            fVerticalStrips[1].reset();
            return false;
        }
    }
    for (int32_t i = 0; i < 2; ++i) {
        if (!fVerticalStrips[i])
            continue;
        CGenImage* planes[4] = {};
        fVerticalStrips[i]->SplitChannels(planes);
        for (int32_t c = 0; c < 4; ++c) {
            fVerticalChannels[i][c].reset(planes[c]);
            if (stats && planes[c])
                ImageStatistics(planes[c], &stats[4 * i + c], 0, 0, 0, 0, 0, nullptr, kRejected);
        }
    }
    return true;
}

bool CSplitCorrection::Detect()
{
    if (!fImage || !fImage->fBuffer)
        return false;
    if (fDetected) {
        DebugMessage("CSplitCorrection::Detect() already ran");
        return false;
    }
    fDetected = true;
    sStatResult stats[8];
    if (!ExtractVerticalRawStrips(stats)) {
        if (fLogStitch > 0)
            DebugMessage("ExtractVerticalRawStrips returned false in CSplitCorrection::Detect()");
        return false;
    }
    double sum = 0;
    const int32_t records = fHasHorizontalSplit ? 8 : 4;
    for (int32_t k = 0; k < records; ++k)
        sum += Variation(stats[k]);
    const double noiseFactor = NoiseFactor(0.125 * sum, 0.5);

    static const char* const kStripNames[2] = {"Top", "Bot"};
    if (fDumpStitch)
        for (int32_t i = 0; i < 2; ++i) {
            if (!fVerticalStrips[i])
                continue;
            fVerticalStrips[i]->DumpRaw(Named("SplitVert", kStripNames[i]).c_str());
            for (int32_t c = 0; c < 4; ++c)
                if (fVerticalChannels[i][c])
                    fVerticalChannels[i][c]->DumpRaw(
                        (Named("SplitV", kStripNames[i]) + CMosaicImage::GetChannelName(c)).c_str());
        }

    bool measured = false, lastRejected = false;
    for (int32_t i = 0; i < fVerticalStripCount && i < 2; ++i) {
        if (!fVerticalStrips[i])
            continue;
        measured = true;
        DetectVertical(i, noiseFactor, lastRejected);
    }
    const bool horizontalRan = fImage->fYsplit >= 0 && fImage->fYsplit < fBayerHeight;
    if (horizontalRan)
        DetectHorizontal();
    if (fLogStitch > 0)
        DebugMessage("splitStrategy= %d %d %d", fSplitStrategy[0], fSplitStrategy[1], fSplitStrategy[2]);
    if (horizontalRan)
        return true;
    return measured && !lastRejected;
}

void CSplitCorrection::DetectVertical(int32_t splitIndex, double noiseFactor, bool& lastRejected)
{
    static const char* const kStripNames[2] = {"Top", "Bot"};
    const int32_t i = splitIndex;
    CSplitImage* strip = fVerticalStrips[i].get();
    CGenImage* channels[4] = {fVerticalChannels[i][0].get(), fVerticalChannels[i][1].get(),
                              fVerticalChannels[i][2].get(), fVerticalChannels[i][3].get()};
    for (CGenImage* channel : channels)
        if (!channel || !channel->fBuffer || channel->fHeight < 1) {
            lastRejected = true;
            return;
        }
    const int32_t w = channels[0]->fWidth;
    std::unique_ptr<CGenImage> ramp(ComputeRamp(channels, w, w / 2));
    std::unique_ptr<CGenImage> rampSums(ComputeRampSums(ramp.get()));

    std::unique_ptr<CGenImage> filtered[4];
    for (int32_t c = 0; c < 4; ++c) {
        filtered[c].reset(ChosenFunkyMedian(channels[c], fMedianSize, fSeamMargin));
        if (!filtered[c] || !filtered[c]->fBuffer) {
            lastRejected = true;
            return;
        }
        if (fDumpStitch) {
            char name[64];
            std::snprintf(name, sizeof name, "funky%dV%s", fMedianSize, CMosaicImage::GetChannelName(c));
            filtered[c]->DumpRaw(name);
            std::unique_ptr<CGenImage> plain(MedianFilter(channels[c], fMedianSize, fMedianSize));
            std::snprintf(name, sizeof name, "median%dV%d%s", fMedianSize, i, CMosaicImage::GetChannelName(c));
            if (plain)
                plain->DumpRaw(name);
        }
    }
    CGenImage* filteredPtrs[4] = {filtered[0].get(), filtered[1].get(), filtered[2].get(), filtered[3].get()};
    const int32_t f = fMedianSize / 2;
    const int32_t width = filtered[0]->fWidth;
    const int32_t limits[4] = {fValLim[1], fValLim[1], fValLim[1], fValLim[1]};
    int32_t accepted[4] = {0, 0, 0, 0};
    const bool ok = ValueSdDiffFilter(filteredPtrs, i, f, width, width / 2, fBSdMax * noiseFactor, fRangeLimit,
                                      fMaxSdDiff, 2, limits, rampSums.get(), accepted);
    if (fDumpStitch)
        for (int32_t c = 0; c < 4; ++c)
            filtered[c]->DumpRaw((Named("VlSdDf", kStripNames[i]) + CMosaicImage::GetChannelName(c)).c_str());
    if (fMarkStitch) {
        const int32_t originY = strip->fOriginY - fImage->fOriginY;
        for (int32_t c = 0; c < 4; ++c)
            fMarkImages[i][c] = std::make_unique<CCropImage>(0, originY, *filtered[c], CGenImage::eAllocateCopy);
    }
    lastRejected = !ok;
    if (!ok) {
        if (fLogStitch > 0)
            DebugMessage("ValueSdDiffFilter[%d] returned false in CSplitCorrection::Detect()", i);
        return;
    }
    MeasureStrip(i, strip, filteredPtrs, accepted, kStripNames[i], false);
}

bool CSplitCorrection::ExtractHorizontalStrip()
{
    fRawHorizontalStrip.reset();
    if (!fImage || !fImage->fBuffer)
        return false;
    const int32_t c = int32_t(GetDebugKeyValue("SplitCropWidth"));
    const int32_t width = fBayerWidth - c;
    const int32_t top = fImage->fYsplit - 2 * fSeamMargin;
    // Only a strip wholly inside the buffer is measured.
    if (c < 0 || width < 2 || top < 0 || top + 4 * fSeamMargin > fImage->fHeight || c + width > fImage->fWidth)
        return false;
    fRawHorizontalStrip = std::make_unique<CSplitImage>(c, width, top, 4 * fSeamMargin, fImage->fXsplit,
                                                        fImage->fYsplit, *fImage);
    if (!fRawHorizontalStrip->fBuffer) {
        fRawHorizontalStrip.reset();
        return false;
    }
    return true;
}

bool CSplitCorrection::FillHorizontalTestPattern()
{
    if (!fRawHorizontalStrip || !fRawHorizontalStrip->fBuffer)
        return false;
    // Steps above minus below of 7, -9, 16 and -23 on a strip that starts on an even row.
    static constexpr uint16_t kValues[2][2][2] = {{{160, 240}, {490, 290}}, {{153, 249}, {474, 313}}};
    const int32_t half = fRawHorizontalStrip->fHeight / 2;
    for (int32_t y = 0; y < fRawHorizontalStrip->fHeight; ++y) {
        const uint16_t* pair = kValues[y < half ? 0 : 1][y & 1];
        uint16_t* row = RowOf<uint16_t>(*fRawHorizontalStrip, y);
        for (int32_t x = 0; x < fRawHorizontalStrip->fWidth; ++x)
            row[x] = pair[x & 1];
    }
    return true;
}

void CSplitCorrection::DetectHorizontal()
{
    if (!ExtractHorizontalStrip())
        return;
    for (int32_t i = 0; i < 2; ++i)
        if (!Correct(fRawHorizontalStrip.get(), i, fSplitStrategy[i], 0) && fLogStitch > 0)
            DebugMessage("Correct( RawHorizontalStrip, %d) returned false in SplitCorrection::Detect()", i);
    if (IsDebugKeySet("TestHSplit"))
        FillHorizontalTestPattern();
    CGenImage* planes[4] = {};
    fRawHorizontalStrip->SplitChannels(planes);
    for (int32_t c = 0; c < 4; ++c)
        fHorizontalChannels[c].reset(planes[c]);
    for (CGenImage* plane : planes)
        if (!plane || !plane->fBuffer || plane->fWidth < 1)
            return;
    if (fDumpStitch) {
        fRawHorizontalStrip->DumpRaw("SplitHori");
        for (int32_t c = 0; c < 4; ++c)
            planes[c]->DumpRaw(Named("SplitH", CMosaicImage::GetChannelName(c)).c_str());
    }
    double sum = 0;
    for (int32_t c = 0; c < 4; ++c) {
        sStatResult record;
        ImageStatistics(planes[c], &record, 0, 0, 0, 0, 0, nullptr, kRejected);
        sum += Variation(record);
    }
    const double noiseFactor = NoiseFactor(0.25 * sum, 0.6);

    // The ramp of the planes' columns, as ComputeRamp finds it on the transposed planes.
    const int32_t w = planes[0]->fHeight;
    std::unique_ptr<CGenImage> ramp(ComputeColumnRamp(planes, w / 2));
    std::unique_ptr<CGenImage> rampSums(ComputeRampSums(ramp.get()));

    std::unique_ptr<CGenImage> filtered[4];
    for (int32_t c = 0; c < 4; ++c) {
        std::unique_ptr<CGenImage> rows(ChosenFunkyMedianHori(planes[c], fMedianSize, fSeamMargin));
        if (!rows || !rows->fBuffer)
            return;
        if (fDumpStitch) {
            char name[64];
            std::snprintf(name, sizeof name, "funky%dH%s", fMedianSize, CMosaicImage::GetChannelName(c));
            rows->DumpRaw(name);
            std::unique_ptr<CGenImage> plain(MedianFilter(planes[c], fMedianSize, fMedianSize));
            std::snprintf(name, sizeof name, "median%dH%s", fMedianSize, CMosaicImage::GetChannelName(c));
            if (plain)
                plain->DumpRaw(name);
        }
        filtered[c].reset(TransposedPlane(*rows));
        if (!filtered[c] || !filtered[c]->fBuffer)
            return;
    }
    CGenImage* filteredPtrs[4] = {filtered[0].get(), filtered[1].get(), filtered[2].get(), filtered[3].get()};
    const int32_t limits[4] = {fValLim[1], fValLim[1], fValLim[1], fValLim[1]};
    int32_t accepted[4] = {0, 0, 0, 0};
    const int32_t width = filtered[0]->fWidth;
    const bool ok = ValueSdDiffFilter(filteredPtrs, 2, 2, width, planes[0]->fHeight / 2, fBSdMax * noiseFactor,
                                      fRangeLimit, fMaxSdDiff, 2, limits, rampSums.get(), accepted);
    if (fMarkStitch) {
        const int32_t originX = fRawHorizontalStrip->fOriginX - fImage->fOriginX;
        const int32_t originY = fRawHorizontalStrip->fOriginY - fImage->fOriginY;
        for (int32_t c = 0; c < 4; ++c) {
            std::unique_ptr<CGenImage> back(filtered[c]->Transpose(CGenImage::eAllocateUninitialised, nullptr));
            if (back && back->fBuffer)
                fMarkImages[2][c] = std::make_unique<CCropImage>(originX, originY, *back, CGenImage::eAllocateCopy);
        }
    }
    if (!ok) {
        if (fLogStitch > 0)
            DebugMessage("ValueSdDiffFilter Horizontal returned false in CSplitCorrection::Detect()");
        return;
    }
    MeasureStrip(2, fRawHorizontalStrip.get(), filteredPtrs, accepted, "Hori", true);
}

void CSplitCorrection::MeasureStrip(int32_t splitIndex, CSplitImage* strip, CGenImage* const filtered[4],
                                    const int32_t accepted[4], const char* stripName, bool horizontal)
{
    const int32_t i = splitIndex;
    const int32_t rows = filtered[0]->fHeight;
    const int32_t f = fMedianSize / 2;
    const int32_t s = filtered[0]->fWidth / 2;
    std::unique_ptr<CGenImage> sideMeans[4], differences[4], blocks[4];
    for (int32_t c = 0; c < 4; ++c) {
        const std::string name = horizontal ? Named("Hori", CMosaicImage::GetChannelName(c))
                                            : Named(stripName, CMosaicImage::GetChannelName(c));
        sideMeans[c].reset(RowSideMeans(filtered[c], f, s - f, s - f, 0, rows, 2.0 * fBSdMax, 1.5 * fBlackSd,
                                        kRejected));
        differences[c].reset(
            PairwiseImage(sideMeans[c].get(), sideMeans[c].get(), SplitDifference, 0, 1, 1, 0, 0, rows));
        if (!sideMeans[c] || !differences[c])
            return;
        if (fDumpStitch)
            differences[c]->DumpCsvColumns(name.c_str(), 0, 1, 65535.0);
    }

    sStatResult stats[4];
    int32_t yStatus[4] = {kSplitNotAnalysed, kSplitNotAnalysed, kSplitNotAnalysed, kSplitNotAnalysed};
    int32_t yCombined = kSplitNotAnalysed;
    int32_t blockCount = 0;
    if (fAllowYSplit || horizontal) {
        for (int32_t c = 0; c < 4; ++c) {
            blocks[c].reset(BlockMeans(differences[c].get(), fBlockRows, 0, rows, 1.5 * fBSdMax, 2.25 * fBSdMax,
                                       kRejectedD));
            if (blocks[c]) {
                if (fDumpStitch)
                    blocks[c]->DumpCsvColumns((Named("Block", stripName) + CMosaicImage::GetChannelName(c)).c_str(),
                                              0, 1, 65535.0);
                if (!ImageStatistics(blocks[c].get(), &stats[c], 0, 0, 0, 0, 0, nullptr, kRejectedD) &&
                    fLogStitch > 0)
                    DebugMessage("ImageStatistics returned false in CSplitCorrection::Detect()");
            }
        }
        blockCount = blocks[0] ? blocks[0]->fHeight : 0;
        if (fAllowYSplit) {
            for (int32_t c = 0; c < 4; ++c)
                yStatus[c] = accepted[c] < fMinChannelRows || !blocks[c] ? int32_t(kSplitTooFewData)
                                                                         : FitYPolynomial(blocks[c].get(), fYPoly[i][c]);
            if (blocks[0] && blocks[1] && blocks[2] && blocks[3]) {
                const CGenImage* parts[4] = {blocks[0].get(), blocks[1].get(), blocks[2].get(), blocks[3].get()};
                CGenImage joined(parts, 4);
                if (fDumpStitch)
                    joined.DumpCsvColumns(Named(horizontal ? "Hori" : stripName, "Combined").c_str(), 0, 1, 65535.0);
                yCombined = FitYPolynomial(&joined, fYPoly[i][4]);
            } else {
                yCombined = kSplitTooFewData;
            }
        }
    } else {
        for (int32_t c = 0; c < 4; ++c)
            ImageStatistics(differences[c].get(), &stats[c], 0, 0, 0, 0, 0, nullptr, kRejectedD);
    }

    int32_t valueStatus[4];
    for (int32_t c = 0; c < 4; ++c) {
        const CGenImage* d[1] = {differences[c].get()};
        const CGenImage* m[1] = {sideMeans[c].get()};
        const std::string name = Named(horizontal ? "Hori" : stripName, CMosaicImage::GetChannelName(c));
        valueStatus[c] = accepted[c] < fMinChannelRows ? int32_t(kSplitTooFewData)
                                                       : FitValuePolynomial(d, m, fValuePoly[i][c], 1, name.c_str());
    }
    if (!horizontal) {
        int32_t flat = 0;
        for (int32_t c = 0; c < 4; ++c)
            flat += fValuePoly[i][c].order == 0 ? 1 : 0;
        if (flat >= 3)
            for (int32_t c = 0; c < 4; ++c) {
                valueStatus[c] = kSplitBeyondLimit;
                fValuePoly[i][c].order = -1;
            }
    }
    const CGenImage* allDiffs[4] = {differences[0].get(), differences[1].get(), differences[2].get(),
                                    differences[3].get()};
    const CGenImage* allMeans[4] = {sideMeans[0].get(), sideMeans[1].get(), sideMeans[2].get(), sideMeans[3].get()};
    const int32_t valueCombined = FitValuePolynomial(
        allDiffs, allMeans, fValuePoly[i][4], 4, Named(horizontal ? "Hori" : stripName, "Combined").c_str());

    for (int32_t c = 0; c < 4; ++c)
        fChannelDiff[i][c] = stats[c].fNsamples > 0 ? stats[c].fMean : 0;
    if (fAllowYSplit)
        ScaleYPolynomials(i);

    int32_t improved[6][4] = {}, worsened[6][4] = {}, reduction[6][4] = {};
    const int32_t limits[4] = {fValLim[1], fValLim[1], fValLim[1], fValLim[1]};
    for (int32_t m = 1; m <= 5; ++m)
        EvaluateModel(m, strip, i, limits, improved[m], worsened[m], reduction[m]);
    fSplitStrategy[i] = ModelAcceptable(yStatus, yCombined, valueStatus, valueCombined, improved, worsened, reduction,
                                        i, blockCount);
}

CGenImage* CSplitCorrection::ComputeRamp(CGenImage* const strips[4], int32_t width, int32_t split) const
{
    for (int32_t c = 0; c < 4; ++c)
        if (!strips[c] || !strips[c]->fBuffer || strips[c]->fElemsize != 2 || strips[c]->fWidth < width)
            return nullptr;
    const int32_t rows = strips[0]->fHeight;
    auto* ramp = new CGenImage(8, rows, 1, CGenImage::eTypeInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    if (!ramp->fBuffer) {
        delete ramp;
        return nullptr;
    }
    auto score = [](const uint16_t* row, int32_t from, int32_t to) {
        int32_t sum = 0;
        for (int32_t x = from; x + 1 < to; ++x)
            sum += row[x + 1] > row[x] ? 1 : (row[x + 1] < row[x] ? -1 : 0);
        return sum;
    };
    for (int32_t y = 0; y < rows; ++y) {
        int16_t* out = RowOf<int16_t>(*ramp, y);
        for (int32_t c = 0; c < 4; ++c) {
            if (y >= strips[c]->fHeight)
                continue;
            const uint16_t* row = RowOf<uint16_t>(*strips[c], y);
            out[c] = int16_t(score(row, 0, split));
            out[4 + c] = int16_t(score(row, split, width));
        }
    }
    if (fDumpStitch)
        ramp->DumpCsvColumns("Ramp", 0, 8, 65535.0);
    return ramp;
}

CGenImage* CSplitCorrection::ComputeColumnRamp(CGenImage* const planes[4], int32_t split) const
{
    for (int32_t c = 0; c < 4; ++c)
        if (!planes[c] || !planes[c]->fBuffer || planes[c]->fElemsize != 2 || planes[c]->fChannels != 1 ||
            planes[c]->fWidth != planes[0]->fWidth || planes[c]->fHeight != planes[0]->fHeight)
            return nullptr;
    const int32_t columns = planes[0]->fWidth, height = planes[0]->fHeight;
    auto* ramp = new CGenImage(8, columns, 1, CGenImage::eTypeInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    if (!ramp->fBuffer) {
        delete ramp;
        return nullptr;
    }
    // Per column: the signs of the steps down it, summed above the split and from it on; rows of
    // the plane go one after another, so the column sums are kept for all columns at once.
    std::vector<int32_t> sums(size_t(columns) * 8, 0);
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t y = 0; y + 1 < height; ++y) {
            if (y + 1 == split)
                continue;   // no step across the split
            const int32_t slot = y < split ? c : 4 + c;
            const uint16_t* here = RowOf<const uint16_t>(*planes[c], y);
            const uint16_t* next = RowOf<const uint16_t>(*planes[c], y + 1);
            for (int32_t x = 0; x < columns; ++x)
                sums[size_t(x) * 8 + size_t(slot)] += next[x] > here[x] ? 1 : (next[x] < here[x] ? -1 : 0);
        }
    for (int32_t x = 0; x < columns; ++x) {
        int16_t* out = RowOf<int16_t>(*ramp, x);
        for (int32_t k = 0; k < 8; ++k)
            out[k] = int16_t(sums[size_t(x) * 8 + size_t(k)]);
    }
    if (fDumpStitch)
        ramp->DumpCsvColumns("Ramp", 0, 8, 65535.0);
    return ramp;
}

CGenImage* CSplitCorrection::ComputeRampSums(const CGenImage* ramp) const
{
    if (!ramp || !ramp->fBuffer || ramp->fHeight < 1)
        return nullptr;
    const int32_t rows = ramp->fHeight;
    CGenImage sums(2, rows, 1, CGenImage::eTypeInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    if (!sums.fBuffer)
        return nullptr;
    for (int32_t y = 0; y < rows; ++y) {
        const int16_t* in = RowOf<int16_t>(*ramp, y);
        int16_t* out = RowOf<int16_t>(sums, y);
        out[0] = int16_t(in[0] + in[1] + in[2] + in[3]);
        out[1] = int16_t(in[4] + in[5] + in[6] + in[7]);
    }
    CGenImage* smoothed = SmoothRows3(&sums);
    if (smoothed && fDumpStitch)
        smoothed->DumpCsvColumns("SumRamp", 0, 2, 65535.0);
    return smoothed;
}

CGenImage* CSplitCorrection::SmoothRows3(const CGenImage* image)
{
    if (!image || !image->fBuffer || image->fHeight < 1 || image->fType != CGenImage::eTypeInt16)
        return nullptr;
    const int32_t rows = image->fHeight, columns = image->fWidth * image->fChannels;
    auto* out = new CGenImage(image->fWidth, rows, image->fChannels, CGenImage::eTypeInt16, CGenImage::eAllocateZeroed,
                              nullptr, -1);
    if (!out->fBuffer) {
        delete out;
        return nullptr;
    }
    for (int32_t y = 1; y + 1 < rows; ++y) {
        const int16_t* above = RowOf<int16_t>(*image, y - 1);
        const int16_t* here = RowOf<int16_t>(*image, y);
        const int16_t* below = RowOf<int16_t>(*image, y + 1);
        int16_t* target = RowOf<int16_t>(*out, y);
        for (int32_t k = 0; k < columns; ++k)
            target[k] = int16_t((int32_t(above[k]) + here[k] + below[k]) / 3);
    }
    return out;
}

bool CSplitCorrection::ValueSdDiffFilter(CGenImage* const filtered[4], int32_t splitIndex, int32_t first,
                                         int32_t width, int32_t split, double sdLimit, double rangeLimit,
                                         double maxSdDiff, int32_t limitIndex, const int32_t valueLimits[4],
                                         const CGenImage* rampSums, int32_t accepted[4])
{
    for (int32_t c = 0; c < 4; ++c) {
        accepted[c] = 0;
        if (!filtered[c] || !filtered[c]->fBuffer || filtered[c]->fElemsize != 2 || filtered[c]->fWidth < width)
            return false;
    }
    const int32_t rows = filtered[0]->fHeight;
    for (int32_t c = 1; c < 4; ++c)
        if (filtered[c]->fHeight != rows)
            return false;
    limitIndex = std::clamp(limitIndex, 0, 5);
    CGenImage status(4, rows, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateZeroed, nullptr, -1);
    if (rows > 0 && !status.fBuffer)
        return false;
    const bool withRamp = rampSums && rampSums->fBuffer && rampSums->fHeight >= rows && rampSums->fWidth >= 2;
    int32_t rejectedSd[4] = {0, 0, 0, 0};

    // Per row and channel: ramp, sides, step and noise.
    for (int32_t c = 0; c < 4; ++c)
        for (int32_t r = 0; r < rows; ++r) {
            uint16_t& state = RowOf<uint16_t>(status, r)[c];
            if (withRamp) {
                const int32_t gl = RowOf<int16_t>(*rampSums, r)[0], gr = RowOf<int16_t>(*rampSums, r)[1];
                const bool flat = (std::abs(gl) <= 3 && std::abs(gr) <= 3) || std::abs(gl) + std::abs(gr) <= 7 ||
                                  std::abs(gl + gr) <= 6;
                if (!flat) {
                    state = kRowRamp;
                    continue;
                }
            }
            uint16_t* row = RowOf<uint16_t>(*filtered[c], r);
            sSide sides[2];
            const int32_t from[2] = {first, split}, to[2] = {split, width - first};
            for (int32_t side = 0; side < 2; ++side) {
                sSampleStat stat;
                for (int32_t x = from[side]; x < to[side]; ++x) {
                    if (row[x] > valueLimits[c]) {
                        row[x] = kRejected;
                        continue;
                    }
                    stat.Add(row[x]);
                }
                if (!Measure(stat, sides[side].stat, rangeLimit, 5))
                    sides[side].status = kRowNoData;
                else if (sides[side].stat.fSigma > sdLimit)
                    sides[side].status = kRowNoisy;
            }
            if (sides[0].status != kRowAccepted || sides[1].status != kRowAccepted) {
                state = uint16_t(sides[0].status != kRowAccepted ? sides[0].status : sides[1].status);
                if (state == kRowNoisy)
                    ++rejectedSd[c];
                continue;
            }
            const double sdSum = sides[0].stat.fSigma + sides[1].stat.fSigma;
            if (std::fabs(sides[0].stat.fMean - sides[1].stat.fMean) > fCorrectionLimit[limitIndex])
                state = kRowStepTooLarge;
            else if (sdSum > fNegligibleSdSum &&
                     std::fabs(sides[0].stat.fSigma - sides[1].stat.fSigma) / sdSum > maxSdDiff)
                state = kRowUnequalNoise;
            else
                state = kRowAccepted;
        }

    // A row stands only when at most one channel failed it, and not for want of data; the
    // neighbours of a rejected row go with it.
    bool previousRejected = false;
    for (int32_t r = 0; r < rows; ++r) {
        uint16_t* states = RowOf<uint16_t>(status, r);
        if (previousRejected) {
            for (int32_t c = 0; c < 4; ++c)
                if (states[c] == kRowAccepted)
                    states[c] = kRowNeighbour;
            previousRejected = false;
            continue;
        }
        int32_t failed = 0;
        bool noData = false;
        for (int32_t c = 0; c < 4; ++c) {
            failed += states[c] != kRowAccepted ? 1 : 0;
            noData = noData || states[c] == kRowNoData;
        }
        if (failed > 1 || noData) {
            for (int32_t c = 0; c < 4; ++c)
                if (states[c] == kRowAccepted)
                    states[c] = kRowOtherChannels;
            if (r > 0) {
                uint16_t* before = RowOf<uint16_t>(status, r - 1);
                for (int32_t c = 0; c < 4; ++c)
                    if (before[c] == kRowAccepted)
                        before[c] = kRowNeighbour;
            }
            previousRejected = true;
        } else {
            for (int32_t c = 0; c < 4; ++c)
                states[c] = kRowAccepted;
        }
    }
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < 4; ++c)
            accepted[c] += RowOf<uint16_t>(status, r)[c] == kRowAccepted ? 1 : 0;

    auto markRejectedRows = [&]() {
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < 4; ++c)
                if (RowOf<uint16_t>(status, r)[c] != kRowAccepted) {
                    uint16_t* row = RowOf<uint16_t>(*filtered[c], r);
                    std::fill(row, row + width, kRejected);
                }
    };
    markRejectedRows();
    PruneShortRuns(fSplitMinConsecutive, &status);
    markRejectedRows();

    if (fDumpStitch)
        for (int32_t c = 0; c < 4; ++c) {
            char name[64];
            std::snprintf(name, sizeof name, "thr%dV%d%s", valueLimits[c], splitIndex, CMosaicImage::GetChannelName(c));
            filtered[c]->DumpRaw(name);
        }
    if (fDumpFile) {
        std::fprintf(fDumpFile, "ValueSdDiffFilter[%d]:\n", splitIndex);
        std::fprintf(fDumpFile, "%5s %5s %5s\n", "Color", "nAccept", "nRejectSD");
        for (int32_t c = 0; c < 4; ++c)
            std::fprintf(fDumpFile, "%5d %5d %5d\n", c, accepted[c], rejectedSd[c]);
    }
    return accepted[0] + accepted[1] + accepted[2] + accepted[3] >= fMinAcceptedRows;
}

int32_t CSplitCorrection::PruneShortRuns(int32_t minRun, CGenImage* status) const
{
    if (!status || !status->fBuffer || status->fWidth * status->fChannels < 4)
        return 0;
    int32_t run = 0, marked = 0;
    for (int32_t r = 0; r < status->fHeight; ++r) {
        const uint16_t* states = RowOf<uint16_t>(*status, r);
        const bool full = states[0] == kRowAccepted && states[1] == kRowAccepted && states[2] == kRowAccepted &&
                          states[3] == kRowAccepted;
        if (full) {
            ++run;
            continue;
        }
        if (r <= minRun)
            continue;
        if (run < minRun)
            for (int32_t k = std::max(r - run, 0); k < r; ++k) {
                uint16_t* shortRow = RowOf<uint16_t>(*status, k);
                for (int32_t c = 0; c < 4; ++c)
                    if (shortRow[c] == kRowAccepted) {
                        shortRow[c] = kRowShortRun;
                        ++marked;
                    }
            }
        run = 0;
    }
    return marked;
}

CGenImage* RowSideMeans(const CGenImage* image, int32_t a, int32_t nR, int32_t nL, int32_t firstRow, int32_t count,
                        double rangeLimit, double sdLimit, uint16_t marker)
{
    if (!image || !image->fBuffer || image->fElemsize != 2 || a < 0 || nL < 0 || nR < 0 ||
        a + nL + nR > image->fWidth || firstRow < 0 || count < 1 || firstRow + count > image->fHeight)
        return nullptr;
    auto* means = new CGenImage(2, count, 1, CGenImage::eTypeDouble, CGenImage::eAllocateZeroed, nullptr, -1);
    if (!means->fBuffer) {
        delete means;
        return nullptr;
    }
    // Running figures over all samples and over the accepted means; for diagnostics only.
    CStatistics<double> beforeL("GrandStatBeforeL"), beforeR("GrandStatBeforeR");
    CStatistics<double> afterL("GrandStatAfterL"), afterR("GrandStatAfterR");
    for (int32_t k = 0; k < count; ++k) {
        const uint16_t* row = RowOf<const uint16_t>(*image, firstRow + k);
        double mean[2] = {0, 0};
        bool rejected = false;
        const int32_t from[2] = {a, a + nL}, n[2] = {nL, nR};
        for (int32_t side = 0; side < 2 && !rejected; ++side) {
            sSampleStat stat;
            for (int32_t x = from[side]; x < from[side] + n[side]; ++x) {
                if (row[x] == marker)
                    continue;
                stat.Add(row[x]);
                (side == 0 ? beforeL : beforeR).Add(row[x]);
            }
            sStatResult result;
            if (!stat.ComputeStat(result, false)) {
                rejected = true;
                break;
            }
            if (result.fMaximum - result.fMinimum > rangeLimit) {
                stat.DiscardExtremes(false);
                if (!stat.ComputeStat(result, false) || result.fSigma > sdLimit) {
                    rejected = true;
                    break;
                }
            }
            mean[side] = result.fMean;
        }
        double* out = RowOf<double>(*means, k);
        if (rejected) {
            out[0] = out[1] = kRejectedD;
        } else {
            out[0] = mean[0];
            out[1] = mean[1];
            afterL.Add(mean[0]);
            afterR.Add(mean[1]);
        }
    }
    return means;
}

double SplitDifference(double a, double b)
{
    if (a >= 65534.99999999 || b >= 65534.99999999)
        return kRejectedD;
    return a - b;
}

CGenImage* PairwiseImage(const CGenImage* a, const CGenImage* b, tPairFunction function, int32_t columnA,
                         int32_t columnB, int32_t columns, int32_t rowA, int32_t rowB, int32_t rows)
{
    if (!function || !a || !b || !a->fBuffer || !b->fBuffer || a->fType != CGenImage::eTypeDouble ||
        b->fType != CGenImage::eTypeDouble)
        return nullptr;
    const int32_t widthA = a->fWidth * a->fChannels, widthB = b->fWidth * b->fChannels;
    if (columns < 1 || rows < 1 || columnA < 0 || columnB < 0 || rowA < 0 || rowB < 0 || columnA + columns > widthA ||
        columnB + columns > widthB || rowA + rows > a->fHeight || rowB + rows > b->fHeight)
        return nullptr;
    auto* out = new CGenImage(columns, rows, 1, a->fType, CGenImage::eAllocateUninitialised, nullptr, -1);
    if (!out->IsValid()) {
        delete out;
        return nullptr;
    }
    for (int32_t y = 0; y < rows; ++y) {
        const double* ra = RowOf<const double>(*a, rowA + y);
        const double* rb = RowOf<const double>(*b, rowB + y);
        double* target = RowOf<double>(*out, y);
        for (int32_t x = 0; x < columns; ++x)
            target[x] = function(ra[columnA + x], rb[columnB + x]);
    }
    return out;
}

CGenImage* BlockMeans(const CGenImage* image, int32_t blockRows, int32_t firstRow, int32_t count, double sdLimit,
                      double rangeLimit, double marker)
{
    if (!image || !image->fBuffer || image->fType != CGenImage::eTypeDouble || blockRows < 1 || count < blockRows ||
        firstRow < 0 || firstRow + count > image->fHeight)
        return nullptr;
    const int32_t blocks = (count + blockRows - 1) / blockRows;
    const int32_t columns = image->fWidth * image->fChannels;
    auto* out = new CGenImage(columns, blocks, 1, CGenImage::eTypeDouble, CGenImage::eAllocateUninitialised, nullptr, -1);
    if (!out->fBuffer) {
        delete out;
        return nullptr;
    }
    CStatistics<double> grandBefore("GrandStatBefore"), grandAfter("GrandStatAfter");
    for (int32_t g = 0; g < blocks; ++g) {
        const int32_t start = firstRow + (g == blocks - 1 ? count - blockRows : g * blockRows);
        double* target = RowOf<double>(*out, g);
        for (int32_t x = 0; x < columns; ++x) {
            CStatMinMax<double> stat("meanvert");
            for (int32_t y = start; y < start + blockRows; ++y) {
                const double v = RowOf<const double>(*image, y)[x];
                if (v == marker)
                    continue;
                stat.Add(v);
                grandBefore.Add(v);
            }
            sStatResult result;
            if (!stat.ComputeStat(result, false)) {
                target[x] = marker;
                continue;
            }
            if (std::fabs(result.fMaximum - result.fMinimum) > rangeLimit) {
                stat.DiscardExtremes(false);
                if (!stat.ComputeStat(result, false)) {
                    target[x] = marker;
                    continue;
                }
            }
            if (result.fSigma > sdLimit) {
                target[x] = marker;
                continue;
            }
            target[x] = result.fMean;
            grandAfter.Add(result.fMean);
        }
    }
    return out;
}

namespace {

template <class T, class tStat>
bool ChannelStatistics(const CGenImage* image, sStatResult* records, int32_t x, int32_t n, int32_t y, int32_t m,
                       double fractile, double* fractiles, T marker)
{
    if (!image || !image->fBuffer || !records || x < 0 || y < 0 || n > image->fWidth || m > image->fHeight)
        return false;
    if (n < 1)
        n = image->fWidth;
    if (m < 1)
        m = image->fHeight;
    if (x + n > image->fWidth || y + m > image->fHeight)
        return false;
    const int32_t channels = image->fChannels;
    if constexpr (std::is_same_v<T, unsigned short>) {
        // Without fractiles, 16-bit samples are summed in place: the same figures to the last bit.
        if (!fractiles) {
            for (int32_t c = 0; c < channels; ++c) {
                sSampleStat stat;
                for (int32_t row = y; row < y + m; ++row) {
                    const T* values = RowOf<const T>(*image, row);
                    for (int32_t col = x; col < x + n; ++col) {
                        const T v = values[col * channels + c];
                        if (v != marker)
                            stat.Add(v);
                    }
                }
                records[c] = sStatResult();
                stat.ComputeStat(records[c], false);
            }
            return true;
        }
    }
    for (int32_t c = 0; c < channels; ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "Channel %d", c);
        std::unique_ptr<CStatMinMax<T>> stat;
        if (fractiles)
            stat = std::make_unique<tStat>(name);
        else
            stat = std::make_unique<CStatMinMax<T>>(name);
        for (int32_t row = y; row < y + m; ++row) {
            const T* values = RowOf<const T>(*image, row);
            for (int32_t col = x; col < x + n; ++col) {
                const T v = values[col * channels + c];
                if (v != marker)
                    stat->Add(v);
            }
        }
        records[c] = sStatResult();
        stat->ComputeStat(records[c], false);
        if (fractiles)
            fractiles[c] = static_cast<tStat*>(stat.get())->ComputeFractile(false, fractile);
    }
    return true;
}

}   // namespace

bool ImageStatistics(const CGenImage* image, sStatResult* records, int32_t x, int32_t n, int32_t y, int32_t m,
                     double fractile, double* fractiles, uint16_t marker)
{
    if (image && image->fElemsize != 2)
        return false;
    return ChannelStatistics<unsigned short, CStatHist<unsigned short>>(image, records, x, n, y, m, fractile, fractiles,
                                                                        marker);
}

bool ImageStatistics(const CGenImage* image, sStatResult* records, int32_t x, int32_t n, int32_t y, int32_t m,
                     double fractile, double* fractiles, double marker)
{
    if (image && image->fType != CGenImage::eTypeDouble)
        return false;
    return ChannelStatistics<double, CStatHist<double>>(image, records, x, n, y, m, fractile, fractiles, marker);
}
