// Split correction: the polynomial fits of the measured steps, the model trials and the choice
// of one model per split part.
#include "USplitCorrection.h"

#include "UDebugManager.h"
#include "ULeastSquares.h"
#include "UStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

inline const double* RowD(const CGenImage& image, int32_t y)
{
    return reinterpret_cast<const double*>(static_cast<const uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes);
}

inline const uint16_t* RowU(const CGenImage& image, int32_t y)
{
    return reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes);
}

double Poly(int32_t order, const double* c, double x)
{
    double sum = 0, power = 1;
    for (int32_t k = 0; k <= order; ++k) {
        sum += c[k] * power;
        power *= x;
    }
    return sum;
}

// Highest order the spread of the points allows: one for halves, one for thirds.
int32_t HighestOrder(const int32_t halves[2], const int32_t thirds[3], int32_t minHalf, int32_t minThird)
{
    const int32_t byHalves = halves[0] >= minHalf && halves[1] >= minHalf ? 1 : 0;
    const int32_t byThirds = thirds[0] >= minThird && thirds[1] >= minThird && thirds[2] >= minThird ? 1 : 0;
    return byHalves + byThirds;
}

// Points as a two-column double image under a name, for the developers' dumps.
void DumpPoints(const std::vector<double>& points, const char* name)
{
    const int32_t n = int32_t(points.size() / 2);
    if (n <= 0)
        return;
    CGenImage image(2, n, 1, CGenImage::eTypeDouble, CGenImage::eAllocateUninitialised, nullptr, -1);
    if (!image.fBuffer)
        return;
    std::copy(points.begin(), points.end(), static_cast<double*>(image.fBuffer));
    image.DumpCsvColumns(name, 0, 2, 1e300);
}

}   // namespace

int32_t CSplitCorrection::FitYPolynomial(const CGenImage* image, sPolynomialRecord& record)
{
    if (!image || !image->fBuffer || image->fType != CGenImage::eTypeDouble)
        return kSplitTooFewData;
    const int32_t rows = image->fHeight;
    const int32_t values = image->fWidth * image->fChannels;
    std::vector<double> points;
    int32_t halves[2] = {0, 0}, thirds[3] = {0, 0, 0};
    const int32_t firstThird = int32_t(0.333 * rows), secondThird = int32_t(0.666 * rows);
    for (int32_t r = 0; r < rows; ++r) {
        const double* row = RowD(*image, r);
        for (int32_t k = 0; k < values; ++k) {
            if (!(row[k] < 65535.0))
                continue;
            points.push_back(r);
            points.push_back(row[k]);
            ++thirds[r <= firstThird ? 0 : (r <= secondThird ? 1 : 2)];
            ++halves[r <= rows / 2 ? 0 : 1];
        }
    }
    const int32_t n = int32_t(points.size() / 2);
    if (n < fMinYFitPoints)
        return kSplitTooFewData;
    const int32_t highest = HighestOrder(halves, thirds, fMinHalfPoints, fMinThirdPoints);
    record.sampleCount = n;
    int32_t status[3] = {-1, -1, -1};
    int32_t last = kSplitFitFailed;
    for (int32_t k = 0; k <= highest; ++k) {
        double residual = 0;
        std::vector<double> c = LeastSquaresPolyFit(k, points.data(), n, &residual);
        status[k] = c.empty() ? int32_t(kSplitFitFailed) : CheckYFit(k, rows, c, record, residual);
        last = status[k];
    }
    if (record.order >= 0 && record.order <= highest && record.HasCoefficients())
        return status[record.order];
    if (!record.HasCoefficients())
        record.order = -1;
    return last;
}

int32_t CSplitCorrection::CheckYSanity(int32_t order, const double* c, int32_t rows) const
{
    const double limit = fCorrectionLimit[3];
    switch (order) {
    case 0:
        return std::fabs(c[0]) > limit ? 0 : -1;
    case 1:
        return std::fabs(c[0] + rows * c[1]) > limit ? 0 : -1;
    case 2:
        for (int32_t r = 0; r < rows; ++r)
            if (std::fabs(Poly(2, c, r)) > limit)
                return r;
        return -1;
    default:
        DebugMessage("CSplitCorrection::CheckYSanity() warning: order=%d", order);
        return -1;
    }
}

int32_t CSplitCorrection::CheckYFit(int32_t order, int32_t rows, std::vector<double>& c, sPolynomialRecord& record,
                                    double residual)
{
    if (order < 0 || int32_t(c.size()) < order + 1)
        return kSplitFitFailed;
    const double limit = fCorrectionLimit[3];
    int32_t faults = 0;
    int32_t status = kSplitAccepted;
    if (CheckYSanity(order, c.data(), rows) >= 0) {
        ++faults;
        status = kSplitBeyondLimit;
    }
    const double p0 = Poly(order, c.data(), 0);
    const double pm = Poly(order, c.data(), rows / 2);
    const double pe = Poly(order, c.data(), rows);
    auto endTests = [&]() {
        for (const bool beyond : {std::fabs(pe) > limit, std::fabs(p0) > limit, std::fabs(p0 - pe) > limit})
            if (beyond) {
                ++faults;
                status = kSplitBeyondLimit;
            }
    };
    if (order == 2) {
        endTests();
        if (std::fabs(c[2] * double(rows) * double(rows)) < 1) {
            ++faults;
            status = kSplitBeyondLimit;
        }
    } else if (order == 1 && c[0] * c[1] >= 0) {
        endTests();
    }
    if (order == 0) {
        if (faults == 0 && std::fabs(c[0]) < 2)
            status = kSplitNegligible;
    } else {
        if (record.residual - residual < fMinResidualGain) {
            ++faults;
            if (status == kSplitAccepted)
                status = kSplitNoImprovement;
        }
        if (status == kSplitAccepted &&
            ((std::fabs(p0) < 2 && std::fabs(pm) < 2 && std::fabs(pe) < 2) || (order == 1 && std::fabs(p0 - pe) < 2) ||
             (std::fabs(p0 - pe) < 2 && std::fabs(p0 - pm) < 1 && std::fabs(pm - pe) < 1)))
            status = kSplitNegligible;
        if (residual > fYResidualLimit) {
            ++faults;
            if (status == kSplitAccepted)
                status = kSplitResidualTooLarge;
        }
    }
    if (faults == 0) {
        record.residual = residual;
        record.order = order;
        record.coefficients = std::move(c);
    }
    return status;
}

int32_t CSplitCorrection::FitValuePolynomial(const CGenImage* const* differences, const CGenImage* const* sideMeans,
                                             sPolynomialRecord& record, int32_t n, const char* name)
{
    if (!differences || !sideMeans || n <= 0)
        return kSplitTooFewData;
    for (int32_t j = 0; j < n; ++j)
        if (!differences[j] || !sideMeans[j] || !differences[j]->fBuffer || !sideMeans[j]->fBuffer ||
            differences[j]->fType != CGenImage::eTypeDouble || sideMeans[j]->fType != CGenImage::eTypeDouble)
            return kSplitTooFewData;
    const int32_t v = fValLim[2];
    const int32_t rows = differences[0]->fHeight;
    std::vector<double> candidates, points;
    points.reserve(size_t(2) * size_t(rows) * size_t(n));
    int32_t halves[2] = {0, 0}, thirds[3] = {0, 0, 0};
    const int32_t firstThird = int32_t(0.333 * v), half = int32_t(0.5 * v), secondThird = int32_t(0.666 * v);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t j = 0; j < n; ++j) {
            if (r >= differences[j]->fHeight || r >= sideMeans[j]->fHeight)
                continue;
            const double x = RowD(*sideMeans[j], r)[0];
            const double y = RowD(*differences[j], r)[0];
            if (fDumpStitch) {
                candidates.push_back(x);
                candidates.push_back(y);
            }
            if (!(x < v && y < v))
                continue;
            points.push_back(x);
            points.push_back(y);
            if (x <= firstThird) {
                ++thirds[0];
                ++halves[0];
            } else if (x <= half) {
                ++thirds[1];
                ++halves[0];
            } else {
                ++halves[1];
                ++thirds[x <= secondThird ? 1 : 2];
            }
        }
    const std::string label = name ? name : "";
    if (fDumpStitch) {
        DumpPoints(candidates, (label + "All").c_str());
        DumpPoints(points, label.c_str());
    }
    const int32_t count = int32_t(points.size() / 2);
    if (count < fMinAcceptedRows)
        return kSplitTooFewData;
    const int32_t highest = HighestOrder(halves, thirds, fMinHalfPoints, fMinThirdPoints);
    record.sampleCount = count;
    int32_t status[3] = {-1, -1, -1};
    int32_t last = kSplitFitFailed;
    for (int32_t k = 0; k <= highest; ++k) {
        double residual = 0;
        std::vector<double> c = LeastSquaresPolyFit(k, points.data(), count, &residual);
        status[k] = c.empty() ? int32_t(kSplitFitFailed) : CheckValueFit(k, c, record, residual);
        last = status[k];
    }
    if (record.order >= 0 && record.order <= highest && record.HasCoefficients())
        return status[record.order];
    return last;
}

int32_t CSplitCorrection::CheckOrderSanity(int32_t order, const double* c) const
{
    const double limit = fCorrectionLimit[2];
    const int32_t v = fValLim[2];
    switch (order) {
    case 0:
        return std::fabs(c[0]) > limit ? 0 : -1;
    case 1: {
        if (std::fabs(c[0]) > limit)
            return 0;
        const double end = std::fabs(c[0] + v * c[1]);
        if (end > limit)
            return v;
        // Compared with c0 as it is: a negative constant term always fails here.
        return end > c[0] ? 0 : -1;
    }
    case 2:
        if (v < 0)
            return -1;
        for (int32_t x = 0; x <= v; ++x)
            if (std::fabs(Poly(2, c, x)) > limit)
                return x;
        return -1;
    default:
        DebugMessage("CSplitCorrection::CheckOrderSanity() warning: order=%d", order);
        return -1;
    }
}

int32_t CSplitCorrection::CheckValueFit(int32_t order, std::vector<double>& c, sPolynomialRecord& record,
                                        double residual)
{
    if (order < 0 || int32_t(c.size()) < order + 1)
        return kSplitFitFailed;
    int32_t faults = 0;
    int32_t status = kSplitAccepted;
    if (CheckOrderSanity(order, c.data()) >= 0) {
        ++faults;
        status = kSplitBeyondLimit;
    }
    if (order == 2 && ((c[0] > 0 && c[1] > 0 && c[2] > 0) || (c[0] < 0 && c[1] < 0 && c[2] < 0))) {
        ++faults;
        status = kSplitBeyondLimit;
    }
    if (order == 1 && c[0] * c[1] >= 0) {
        ++faults;
        status = kSplitBeyondLimit;
    }
    if (record.HasCoefficients() && std::fabs(record.coefficients[0]) > std::fabs(c[0])) {
        ++faults;
        if (status == kSplitAccepted)
            status = kSplitNoImprovement;
    }
    if (order > 0) {
        if (record.residual - residual < fMinResidualGain) {
            ++faults;
            if (status == kSplitAccepted)
                status = kSplitNoImprovement;
        }
        if (residual > fValueResidualLimit) {
            ++faults;
            if (status == kSplitAccepted)
                status = kSplitResidualTooLarge;
        }
    }
    if (status == kSplitAccepted && !IsValueCorrectionSignificant(order, c.data()))
        status = kSplitNegligible;
    if (faults == 0) {
        record.residual = residual;
        record.order = order;
        record.coefficients = std::move(c);
    }
    return status;
}

bool CSplitCorrection::IsValueCorrectionSignificant(int32_t order, const double* c) const
{
    return std::fabs(Poly(order, c, fValueProbe)) >= 2 || std::fabs(c[0]) >= 2;
}

void CSplitCorrection::ScaleYPolynomials(int32_t splitIndex)
{
    if (splitIndex < 0 || splitIndex > 2)
        return;
    const double unit = 2.0 * fBlockRows;
    for (sPolynomialRecord& record : fYPoly[splitIndex]) {
        if (record.order <= 0 || !record.HasCoefficients())
            continue;
        double scale = 1;
        for (int32_t k = 1; k <= record.order && k < int32_t(record.coefficients.size()); ++k) {
            scale *= unit;
            record.coefficients[k] /= scale;
        }
    }
    if (splitIndex != 1)
        return;
    // The lower part's polynomials were fitted from its first row: move them to sensor rows,
    // P'(p) = P(p - Y).
    const double y = fYmiddle;
    for (sPolynomialRecord& record : fYPoly[1]) {
        std::vector<double>& c = record.coefficients;
        if (record.order == 2 && c.size() >= 3) {
            c[0] = c[0] - c[1] * y + c[2] * y * y;
            c[1] = c[1] - 2 * c[2] * y;
        } else if (record.order == 1 && c.size() >= 2) {
            c[0] = c[0] - c[1] * y;
        }
    }
}

bool CSplitCorrection::DumpResiduals(const double* points, int32_t count, int32_t rows, int32_t columns,
                                     const double* residuals, const char* prefix) const
{
    if (!points || !residuals || count <= 0 || rows <= 0 || columns <= 0)
        return false;
    CGenImage image(columns, rows, 1, CGenImage::eTypeDouble, CGenImage::eAllocateUninitialised, nullptr, -1);
    if (!image.fBuffer)
        return false;
    auto* cells = static_cast<double*>(image.fBuffer);
    std::fill(cells, cells + int64_t(columns) * rows, 65535.0);
    std::vector<int32_t> used(size_t(rows), 0);
    for (int32_t i = 0; i < count; ++i) {
        const double x = points[2 * i];
        if (!(x >= 0 && x < rows))
            continue;
        const int32_t y = int32_t(x);
        if (used[y] < columns)
            cells[int64_t(y) * columns + used[y]++] = residuals[i];
    }
    if (fLogStitch > 0)
        for (int32_t y = 0; y < rows; ++y)
            if (used[y] == 0)
                DebugMessage("no values at y=%d", y);
    char name[256];
    if (prefix)
        std::snprintf(name, sizeof name, "Prefix%s, res%d", prefix, count);
    else
        std::snprintf(name, sizeof name, "Residual%d", count);
    return image.DumpCsvColumns(name, 0, columns, 1e300);
}

bool CSplitCorrection::EvaluateModel(int32_t model, const CSplitImage* strip, int32_t splitIndex,
                                     const int32_t* valueLimits, int32_t improved[4], int32_t worsened[4],
                                     int32_t reduction[4])
{
    if (!strip || !strip->fBuffer) {
        for (int32_t c = 0; c < 4; ++c)
            improved[c] = -1;
        return false;
    }
    // Every model moves a sample by its value and its place alone, so the trial runs on a copy
    // of the columns (rows) next to the line that it compares. The copy of the split row starts
    // on a row of the strip's own parity, or on its first row, so that it takes the same rows.
    const bool vertical = splitIndex < 2;
    const int32_t s = vertical ? strip->fXsplit : strip->fYsplit;
    const int32_t extent = vertical ? strip->fWidth : strip->fHeight;
    const bool compared = s - 2 >= 0 && s + 1 < extent;
    int32_t from = 0;
    std::unique_ptr<CSplitImage> copy;
    if (compared && vertical) {
        from = s - 2;
        copy = std::make_unique<CSplitImage>(from, 4, 0, strip->fHeight, strip->fXsplit, strip->fYsplit, *strip);
    } else if (compared) {
        from = s - 2;
        if (from > 0 && ((strip->fOriginY + from) & 1))
            --from;
        copy = std::make_unique<CSplitImage>(0, strip->fWidth, from, s + 2 - from, strip->fXsplit, strip->fYsplit,
                                             *strip);
    } else {
        copy = std::make_unique<CSplitImage>(*strip, CGenImage::eAllocateCopy);
    }
    if (!copy->fBuffer || !Correct(copy.get(), splitIndex, model, 0)) {
        for (int32_t c = 0; c < 4; ++c)
            improved[c] = -1;
        return false;
    }
    if (!compared)
        return true;
    int32_t limits[4];
    for (int32_t c = 0; c < 4; ++c)
        limits[c] = valueLimits ? valueLimits[c] : fValueRange;
    auto count = [&](int32_t t, int32_t a, int32_t b, int32_t a1, int32_t b1) {
        if (a > limits[t] || b > limits[t])
            return;
        const int32_t before = std::abs(a - b), after = std::abs(a1 - b1);
        reduction[t] += before - after;
        if (before > after)
            ++improved[t];
        else if (before < after)
            ++worsened[t];
    };
    if (vertical) {
        for (int32_t y = 0; y < strip->fHeight; ++y) {
            const uint16_t* before = RowU(*strip, y);
            const uint16_t* after = RowU(*copy, y);
            for (int32_t p = 0; p < 2; ++p)
                count(2 * (y % 2) + p, before[s - 2 + p], before[s + p], after[s - 2 + p - from], after[s + p - from]);
        }
    } else {
        for (int32_t j = 0; j < 2; ++j) {
            const uint16_t* beforeA = RowU(*strip, s - 2 + j);
            const uint16_t* beforeB = RowU(*strip, s + j);
            const uint16_t* afterA = RowU(*copy, s - 2 + j - from);
            const uint16_t* afterB = RowU(*copy, s + j - from);
            for (int32_t x = 0; x < strip->fWidth; ++x)
                count(2 * j + (x % 2), beforeA[x], beforeB[x], afterA[x], afterB[x]);
        }
    }
    return true;
}

bool CSplitCorrection::IsSplitStatusAcceptable(int32_t status, bool acceptNegligible)
{
    if (status > 7) {
        DebugMessage("CSplitCorrection::ModelAcceptable() warning: SplitStatus=%d", status);
        return false;
    }
    return status == kSplitAccepted || status == kSplitNoImprovement ||
           (acceptNegligible && status == kSplitNegligible);
}

bool CSplitCorrection::IsModelAllowed(int32_t model) const
{
    return (model != 3 && model != 4) || fAllowYSplit;
}

int32_t CSplitCorrection::ModelAcceptable(const int32_t yStatus[4], int32_t yCombined, const int32_t valueStatus[4],
                                          int32_t valueCombined, const int32_t improved[6][4],
                                          const int32_t worsened[6][4], const int32_t reduction[6][4],
                                          int32_t splitIndex, int32_t blockCount)
{
    if (splitIndex < 0 || splitIndex > 2)
        return 0;
    const int32_t i = splitIndex;
    int64_t s1[6], s2[6], s3[6], d[6], w[6];
    for (int32_t m = 0; m < 6; ++m) {
        s1[m] = s2[m] = s3[m] = 0;
        for (int32_t c = 0; c < 4; ++c) {
            s1[m] += improved[m][c];
            s2[m] += worsened[m][c];
            s3[m] += reduction[m][c];
        }
        d[m] = s1[m] - s2[m];
        w[m] = (m == 3 || m == 4) && !fAllowYSplit ? 0 : d[m] * s3[m];
    }
    auto best = [](const int64_t* values) {
        int32_t m = 0;
        for (int32_t k = 1; k < 6; ++k)
            if (values[k] > values[m])
                m = k;
        return m;
    };
    const int32_t bestReduction = best(s3);

    bool yOk = true;
    for (int32_t c = 0; c < 4; ++c)
        yOk = IsSplitStatusAcceptable(yStatus[c], true) && yOk;
    const sPolynomialRecord& yCombinedPoly = fYPoly[i][4];
    const bool ySignificant = yCombinedPoly.order > 0 ||
                              (yCombinedPoly.order == 0 && yCombinedPoly.HasCoefficients() &&
                               std::fabs(yCombinedPoly.coefficients[0]) > 1);

    bool channelsDiffer = false;
    {
        CStatMinMax<double> colorStat("ColorStat");
        for (int32_t c = 0; c < 4; ++c)
            colorStat.Add(fChannelDiff[i][c]);
        sStatResult stat;
        if (colorStat.ComputeStat(stat, false))
            channelsDiffer = (stat.fMaximum - stat.fMinimum) * std::fabs(stat.fSigma / stat.fMean) > 3;
    }
    bool yChanOk = false;
    if (yOk) {
        double e0[4], e1[4];
        for (int32_t c = 0; c < 4; ++c) {
            const sPolynomialRecord& poly = fYPoly[i][c];
            if (poly.HasCoefficients() && poly.order >= 0) {
                e0[c] = poly.Evaluate(0);
                e1[c] = poly.Evaluate(double(blockCount - 1));
            } else {
                // An acceptable status without a stored polynomial: the channel's own difference.
                e0[c] = e1[c] = fChannelDiff[i][c];
            }
        }
        for (int32_t a = 0; a < 4; ++a)
            for (int32_t b = a + 1; b < 4; ++b)
                if (std::fabs(e0[a] - e0[b]) > 1 && std::fabs(e1[a] - e1[b]) > 1)
                    channelsDiffer = true;
        double sum0 = 0, sum1 = 0;
        for (int32_t c = 0; c < 4; ++c) {
            sum0 += std::fabs(fChannelDiff[i][c] - e0[c]);
            sum1 += std::fabs(fChannelDiff[i][c] - e1[c]);
        }
        yChanOk = sum0 < 8 || sum1 < 8;
    }
    bool vOk = true;
    for (int32_t c = 0; c < 4; ++c)
        vOk = IsSplitStatusAcceptable(valueStatus[c], true) && vOk;

    int32_t candidate = 0;
    if (IsSplitStatusAcceptable(valueCombined, false)) {
        candidate = 2;
        if (IsSplitStatusAcceptable(yCombined, false) &&
            fYPoly[i][4].residual / fValuePoly[i][4].residual <= fResidualRatioLimit)
            candidate = 3;
    } else if (channelsDiffer) {
        bool allChannelsSloped = true;
        for (int32_t c = 0; c < 4; ++c)
            allChannelsSloped = allChannelsSloped && fYPoly[i][c].order > 0;
        if (!vOk && !yChanOk)
            candidate = 1;
        else if (allChannelsSloped && !ySignificant)
            candidate = 4;
        else
            candidate = IsSplitStatusAcceptable(yCombined, false) ? 3 : 1;
    } else {
        candidate = IsSplitStatusAcceptable(yCombined, false) ? 3 : 0;
    }

    const int32_t bestNet = best(d);
    const int32_t bestWeighted = best(w);

    static const struct {
        const char* key;
        int32_t model;
    } kForced[] = {{"ForceChanPoly", 5}, {"ForceChanOfs", 1}, {"ForceValPoly", 2}, {"ForceYPoly", 3}, {"ForceYChannel", 4}};
    for (const auto& forced : kForced)
        if (IsDebugKeySet(forced.key))
            return forced.model;
    if (IsDebugKeySet("ForceMaxImprove"))
        return bestNet;
    if (IsDebugKeySet("ForcequalImprove"))
        return bestReduction;
    if (IsDebugKeySet("PreferChannelOfs") && d[1] > 0 && s3[1] > 0)
        return 1;
    if (d[bestWeighted] > 0 && s3[bestWeighted] > 0 && IsModelAllowed(bestWeighted))
        return bestWeighted;
    if ((d[bestNet] > 0 || s3[bestNet] > 0) && IsModelAllowed(bestNet))
        return bestNet;
    if ((d[bestReduction] > 0 || s3[bestReduction] > 0) && IsModelAllowed(bestReduction))
        return bestReduction;
    if (candidate != 0 && (d[candidate] > 0 || s3[candidate] > 0) && IsModelAllowed(candidate))
        return candidate;
    return 0;
}
