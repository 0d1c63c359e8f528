// Stitch correction: the fits of the level and row models, the channel-offset tests, the trial
// of each model on the seam samples and the choice of one.
#include "UDebugManager.h"
#include "ULeastSquares.h"
#include "URoundHalf.h"
#include "UStitchCorrection.h"
#include "UTTest.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

double Polynomial(int32_t order, const double* c, double x)
{
    double sum = 0, power = 1;
    for (int32_t k = 0; k <= order; ++k) {
        sum += c[k] * power;
        power *= x;
    }
    return sum;
}

double MeanLeft(const sStitchChannelStat& stat)
{
    return (stat.fMeanOfLeft[0] + stat.fMeanOfLeft[1] + stat.fMeanOfLeft[2] + stat.fMeanOfLeft[3]) / 4;
}

inline double Clip16(double v)
{
    return std::clamp(v, 0.0, 65535.0);
}

}   // namespace

int32_t CStitchCorrection::SelectModel(const bool usable[4])
{
    double out[4] = {-1, -1, -1, -1};
    bool accepted[4] = {};
    int32_t improved[4] = {}, worse[4] = {};
    double residual[4][3] = {};
    if (usable[3] && FitYCorrection(fWindowStats[3].get()))
        accepted[3] = EvaluateModel(3, &fYCorrPoly, out[3], improved[3], worse[3], residual[3]);
    if (usable[2] && FitLinearCorrection(fWindowStats[2].get()))
        accepted[2] = EvaluateModel(2, &fLinearPoly, out[2], improved[2], worse[2], residual[2]);
    double probability = 0;
    if (usable[1] && ChannelOffsetPretest(fSamples[1].get(), fSecondPassStat[1], probability))
        accepted[1] = EvaluateModel(1, nullptr, out[1], improved[1], worse[1], residual[1]);

    return ChooseModel(accepted, out, improved, worse, residual);
}

int32_t CStitchCorrection::ChooseModel(bool accepted[4], const double out[4], const int32_t improved[4],
                                       const int32_t worse[4], const double residual[4][3]) const
{
    double score[4] = {};
    for (int32_t k = 1; k < 4; ++k)
        score[k] = accepted[k] ? double(improved[k]) / double(worse[k]) : 0.0;
    int32_t best = 0;
    for (int32_t k = 1; k < 4; ++k)
        if (score[k] > score[best])
            best = k;
    if (IsDebugKeySet("StitchSelQBS"))
        return best;

    auto sum = [&](int32_t k) { return residual[k][0] + residual[k][1] + residual[k][2]; };
    if (accepted[3] && accepted[2]) {
        if (out[3] > out[2])
            accepted[2] = false;
        else
            accepted[3] = false;
    }
    if (accepted[2] && accepted[1]) {
        const double w = fLinearPoly.order == 0 ? 1.25 : (fLinearPoly.order == 2 ? 2.2 : 1.0);
        if (!(out[2] > 1 && out[1] > 1 && out[2] / out[1] < w)) {
            bool segmentWorse = false;
            for (int32_t s = 0; s < 3; ++s)
                if (std::fabs(residual[1][s]) > std::fabs(residual[2][s]))
                    segmentWorse = true;
            if (segmentWorse && best == 2)
                accepted[1] = false;
            else if (std::fabs(sum(1)) > std::fabs(sum(2)))
                accepted[1] = false;
        }
    }
    if (accepted[3] && accepted[1] && out[3] > out[1] && std::fabs(sum(1)) > std::fabs(sum(3)))
        accepted[1] = false;
    if (accepted[1] && best != 1 && score[best] - score[1] < 0.2 && fPartialStitch)
        best = 1;
    if (fModelThreshold[best] > score[best])
        return 0;
    return best;
}

bool CStitchCorrection::FitYCorrection(const sStitchWindowStat* windowStats)
{
    if (!windowStats)
        return false;
    const double limit = fCorrectionLimit[3];
    const int32_t h2 = fEvenHeight;
    const int32_t y0 = FirstSensorRow();
    const int32_t quarter = int32_t(0.25 * h2), lowMiddle = int32_t(0.375 * h2), highMiddle = int32_t(0.625 * h2),
                  threeQuarters = int32_t(0.75 * h2);
    std::vector<double> points;
    int32_t bands[3] = {};
    for (int32_t row = fYactiveBayerStart; row < fLastj; ++row) {
        const sStitchWindowStat& w = windowStats[row];
        if (!(w.fAcceptCount[1] > 0 && w.fAcceptCount[0] > 0 && std::fabs(w.fMeanLeft[1] - w.fMeanRight[1]) <= limit &&
              std::fabs(w.fMeanLeft[0] - w.fMeanRight[0]) <= limit))
            continue;
        points.insert(points.end(), {double(y0 + row), w.fWindowDiff[1], double(y0 + row), w.fWindowDiff[0]});
        if (row < quarter)
            ++bands[0];
        if (row > lowMiddle && row < highMiddle)
            ++bands[1];
        if (row > threeQuarters)
            ++bands[2];
    }
    const int32_t n = int32_t(points.size() / 2);
    if (n <= 15 || bands[0] <= 15 || bands[1] <= 15 || bands[2] <= 15)
        return false;
    fYFitPoints = n;
    const double noise = fBSdMax;
    const double limits[3] = {1.2 * noise, noise, 1.4 * noise};
    for (int32_t order = 0; order <= 2; ++order) {
        double residual = 0;
        std::vector<double> coefficients = LeastSquaresPolyFit(order, points.data(), n, &residual);
        if (!coefficients.empty())
            CheckYFit(order, coefficients, fYCorrPoly, residual, limits[order]);
    }
    if (fYCorrPoly.order <= 0) {
        fYCorrPoly.Clear();
        return false;
    }
    return true;
}

bool CStitchCorrection::CheckYFit(int32_t order, std::vector<double>& coefficients, sPolynomialRecord& record,
                                  double residual, double residualLimit)
{
    if (int32_t(coefficients.size()) < order + 1)
        return false;
    const double a = residual, b = residualLimit, kept = record.residual;
    const bool keptBefore = record.order >= 0;
    const double limit = fCorrectionLimit[3];
    const int32_t height = fBayerHeight;
    const double* c = coefficients.data();
    const int32_t sanity = CheckYSanity(order, c);
    const double rel = std::fabs(a / MeanLeft(fSecondPassStat[3]));
    const double score = fSecondPassStat[3].fDiffScore;
    const int32_t suspicious = rel > 0.3 && score < 0.1 && (order > 0 || (rel > 2 && score < 0.09));
    const double f = c[0], g = Polynomial(order, c, height / 2), h = Polynomial(order, c, height);
    int32_t faults = suspicious + (a > b);
    if (order == 0) {
        faults += (sanity >= 0) + (a > kept) + (std::fabs(c[0]) < 2);
    } else {
        faults += (sanity >= 0) + (a > kept) + (std::fabs(f) < 2 && std::fabs(h) < 2 && std::fabs(g) < 2) +
                  (std::fabs(f - h) < 2 && order == 1) +
                  (std::fabs(f - h) < 2 && std::fabs(f - g) < 1 && std::fabs(g - h) < 1);
        if (keptBefore)
            faults += (kept - a < 0.2) + ((kept - a) / a < 0.07);
        if (order == 1 && c[0] * c[1] >= 0)
            faults += (std::fabs(h) > limit) + (std::fabs(f) > limit) + (std::fabs(f - h) > limit);
        if (order == 2)
            faults += (std::fabs(h) > limit) + (std::fabs(f) > limit) + (std::fabs(f - h) > limit) +
                      (std::fabs(h) < std::fabs(g) && std::fabs(f) < std::fabs(g));
    }
    if (faults != 0)
        return false;
    record.coefficients = std::move(coefficients);
    record.order = order;
    record.residual = a;
    record.sampleCount = fYFitPoints;
    return true;
}

int32_t CStitchCorrection::CheckYSanity(int32_t order, const double* coefficients) const
{
    for (int32_t row = 0; row < fBayerHeight; ++row)
        if (std::fabs(Polynomial(order, coefficients, row)) > fCorrectionLimit[3])
            return row;
    return -1;
}

bool CStitchCorrection::FitLinearCorrection(const sStitchWindowStat* windowStats)
{
    if (!windowStats)
        return false;
    const double limit = fCorrectionLimit[2];
    const int32_t h2 = fEvenHeight;
    std::vector<double> points;
    for (int32_t row = fYactiveBayerStart; row < fLastj; ++row) {
        const sStitchWindowStat& w = windowStats[row];
        if (!(w.fAcceptCount[1] > 0 && w.fAcceptCount[0] > 0 && std::fabs(w.fMeanLeft[1] - w.fMeanRight[1]) <= limit &&
              std::fabs(w.fMeanLeft[0] - w.fMeanRight[0]) <= limit))
            continue;
        points.insert(points.end(), {w.fMeanLeft[1], w.fWindowDiff[1], w.fMeanLeft[0], w.fWindowDiff[0]});
    }
    int32_t n = int32_t(points.size() / 2);
    if (n <= 15)
        return false;
    if (n >= 100) {
        const int32_t most = n / 100;
        int32_t added = 0;
        for (int32_t x = fValueLimit[2] / 2; x < fValueLimit[2] && added < most && n + added < 2 * h2; x += 10) {
            points.insert(points.end(), {double(x), 0.0});
            ++added;
        }
        n += added;
    }
    fLinearFitPoints = n;
    double limitT = 4.3 * fBSdMax;
    if (fPartialStitch)
        limitT = std::min(limitT, 129.0);
    for (int32_t order = 0; order <= 2; ++order) {
        double residual = 0;
        std::vector<double> coefficients = LeastSquaresPolyFit(order, points.data(), n, &residual);
        if (!coefficients.empty())
            CheckLinearFit(order, coefficients, fLinearPoly, residual, limitT);
    }
    return fLinearPoly.order >= 0;
}

bool CStitchCorrection::CheckLinearFit(int32_t order, std::vector<double>& coefficients, sPolynomialRecord& record,
                                       double residual, double residualLimit)
{
    if (int32_t(coefficients.size()) < order + 1)
        return false;
    const double a = residual, kept = record.residual;
    const bool keptBefore = record.order >= 0;
    const double* c = coefficients.data();
    if (CheckOrderSanity(order, c) != -1)
        return false;
    if (!(a <= kept))
        return false;
    if (!IsLinearCorrectionSignificant(order, c))
        return false;
    const double rel = std::fabs(a / MeanLeft(fSecondPassStat[2]));
    const double score = fSecondPassStat[2].fDiffScore;
    bool suspicious = false;
    if (rel > 0.3) {
        if (order == 0)
            suspicious = score < 0.2 && rel > 2 && score < 0.09;
        else
            suspicious = score < 0.2;
    }
    if (suspicious)
        return false;
    if (order == 0) {
        const int32_t consistency = CheckOffsetConsistency(fSecondPassStat[2]);
        if (consistency < 0 || (a > residualLimit && consistency <= 0))
            return false;
    } else if (a > residualLimit) {
        return false;
    }
    if (order == 1 && !(c[0] * c[1] < 0))
        return false;
    if (order >= 1 && keptBefore && !(kept - a >= 1 && (kept - a) / a >= 0.1))
        return false;
    if (order == 2 && ((c[0] > 0 && c[1] > 0 && c[2] > 0) || (c[0] < 0 && c[1] < 0 && c[2] < 0)))
        return false;
    record.coefficients = std::move(coefficients);
    record.order = order;
    record.residual = a;
    record.sampleCount = fLinearFitPoints;
    return true;
}

int32_t CStitchCorrection::CheckOrderSanity(int32_t order, const double* coefficients) const
{
    if (fValueLimit[2] < 0)
        return -1;
    for (int32_t v = 0; v <= fValueLimit[2]; ++v)
        if (std::fabs(Polynomial(order, coefficients, v)) > fCorrectionLimit[2])
            return v;
    return -1;
}

bool CStitchCorrection::IsLinearCorrectionSignificant(int32_t order, const double* coefficients) const
{
    return std::fabs(Polynomial(order, coefficients, fSignificanceLevel)) >= 2;
}

int32_t CStitchCorrection::CheckOffsetConsistency(const sStitchChannelStat& stat)
{
    const double* d = stat.fMeanOfDiff;
    const double mean = (d[0] + d[1] + d[2] + d[3]) / 4;
    double variance = (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3]) / 4 - mean * mean;
    if (variance < 0)
        variance = 0;
    const double smallest = std::min(std::min(d[0], d[1]), std::min(d[2], d[3]));
    bool sameSign = true;
    for (int32_t c = 1; c < 4; ++c)
        if (d[c] * d[0] < 0)
            sameSign = false;
    int32_t result;
    if (sameSign)
        result = std::fabs(mean) >= 2 ? 1 : 0;
    else
        result = std::fabs(mean) >= 2 ? 0 : -1;
    if (4 * variance > std::fabs(mean) && std::fabs(smallest) < 14)
        result -= 1;
    return result;
}

bool CStitchCorrection::ChannelOffsetPretest(const sStitchSample* samples, const sStitchChannelStat& stat,
                                             double& probability)
{
    const double* d = stat.fMeanOfDiff;
    int32_t faults = 0;
    double largestAbs = 0;
    int32_t largest = 0, smallest = 0;
    for (int32_t c = 0; c < 4; ++c) {
        if (std::fabs(d[c]) > fCorrectionLimit[1])
            ++faults;
        largestAbs = std::max(largestAbs, std::fabs(d[c]));
        if (d[c] > d[largest])
            largest = c;
        if (d[c] < d[smallest])
            smallest = c;
    }
    if (largestAbs < fChannelOffsetLimits[3])
        ++faults;
    const double spread = d[largest] - d[smallest];
    if (spread > fDiffmeandiffTHR)
        ++faults;
    if (fPartialStitch) {
        if (spread < fChannelOffsetLimits[1])
            ++faults;
    } else if (!IsChannelOffsetPlausible(stat)) {
        ++faults;
    }

    std::vector<double> groups[4];   // A, B: even rows, slots 0 and 1; C, D: odd rows
    if (samples)
        for (int32_t row = fYactiveBayerStart; row < fLastj; ++row)
            if (samples[row].fAccepted[0]) {
                groups[2 * (row & 1)].push_back(samples[row].fDiff[0]);
                groups[2 * (row & 1) + 1].push_back(samples[row].fDiff[1]);
            }
    const int32_t a = int32_t(groups[0].size()), cCount = int32_t(groups[2].size());
    auto test = [&](int32_t x, int32_t y) {
        double t = 0;
        return TTestProbability(groups[x].data(), int32_t(groups[x].size()), groups[y].data(),
                                int32_t(groups[y].size()), t);
    };
    double p[6] = {10, 10, 10, 10, 10, 10};
    if (a >= 2)
        p[0] = test(0, 1);
    if (a >= 2 && a + cCount > 2) {
        p[1] = test(0, 2);
        p[2] = test(0, 3);
        p[3] = test(1, 2);
        p[4] = test(1, 3);
    }
    if (cCount >= 2)
        p[5] = test(2, 3);
    probability = p[0];
    for (int32_t k = 1; k < 6; ++k)
        if (p[k] < probability)
            probability = p[k];
    for (int32_t c = 0; c < 4; ++c) {
        fLeftOffset[c] = -0.5 * d[c];
        fRightOffset[c] = 0.5 * d[c];
    }
    if (probability > fChannelofsRejectionProbThr)
        ++faults;
    return faults == 0;
}

bool CStitchCorrection::IsChannelOffsetPlausible(const sStitchChannelStat& stat) const
{
    const double* d = stat.fMeanOfDiff;
    const double rb = d[0] + d[3], gg = d[1] + d[2];
    const double o = std::fabs(rb - gg), r = std::fabs(rb + gg);
    const double t = o / (0.5 * r);
    const int32_t m = std::fabs(rb) < 2 && std::fabs(gg) < 2 && rb * gg >= 0;
    int32_t faults = m;
    if (d[0] * d[3] >= 0 && d[1] * d[2] >= 0 && rb * gg >= 0) {
        const double qR = std::fabs(rb) / std::fabs(d[0] - d[3]);
        const double qG = std::fabs(gg) / std::fabs(d[1] - d[2]);
        faults += (std::fabs(rb) < 4 && std::fabs(gg) < 4) + (o < 1.3) + (std::fabs(rb) < 3 && r < 5) +
                  (std::fabs(gg) < 3 && r < 5) + (qR < (fPartialStitch ? 1.0 : 3.0) && qR + qG < 10) +
                  (qG < (fPartialStitch ? 1.3 : 3.0) && qR + qG < 10) + (t < 0.15);
    } else {
        const double smallest = std::min(std::min(d[0], d[1]), std::min(d[2], d[3]));
        const double largest = std::max(std::max(d[0], d[1]), std::max(d[2], d[3]));
        faults += (std::fabs(smallest) < fChannelOffsetLimits[0] && std::fabs(largest) < fChannelOffsetLimits[0]) +
                  (o < fChannelOffsetLimits[2]) + (t < (fPartialStitch ? 1.1 : 1.3)) +
                  (std::fabs(largest - smallest) < fChannelOffsetLimits[1]);
    }
    return faults == 0;
}

bool CStitchCorrection::EvaluateModel(int32_t model, const sPolynomialRecord* record, double& meanImprovement,
                                      int32_t& improved, int32_t& worse, double residualSeam[3])
{
    meanImprovement = -1;
    improved = worse = 0;
    for (int32_t s = 0; s < 3; ++s)
        residualSeam[s] = 0;
    const int32_t h2 = fEvenHeight;
    const int32_t s1 = int32_t(0.33 * h2) & ~1, s2 = int32_t(0.66 * h2) & ~1;
    const int32_t bounds[4] = {0, s1, s2, h2};
    sStitchSegmentTally tally[3];
    const sStitchSample* samples = model >= 1 && model <= 3 ? fSamples[model].get() : nullptr;
    int32_t faults = 0;
    for (int32_t s = 0; s < 3; ++s)
        if (!samples || !EvaluateSegment(bounds[s], bounds[s + 1], fXRightStart, model,
                                         2 * fCorrectionLimit[std::clamp(model, 0, 3)], record, samples, tally[s]))
            ++faults;

    int32_t evaluations = 6, good = 0, halves = 0, improvedAll = 0;
    for (int32_t s = 0; s < 3; ++s)
        for (int32_t parity = 0; parity < 2; ++parity) {
            const int32_t n = (bounds[s + 1] - bounds[s]) / 2 - tally[s].fRejectedRows[parity];
            halves += n / 2;
            if (n < 130) {
                --evaluations;
                continue;
            }
            for (int32_t c = 2 * parity; c < 2 * parity + 2; ++c)
                if (tally[s].fImproved[c] + tally[s].fEqual[c] > n / 2)
                    ++good;
        }
    for (int32_t s = 0; s < 3; ++s)
        for (int32_t c = 0; c < 4; ++c)
            improvedAll += tally[s].fImproved[c];
    const bool clearlyBetter = fPartialStitch && improvedAll > int32_t(1.4 * halves);
    if (evaluations >= 5 && good < evaluations && !clearlyBetter)
        ++faults;

    double raw[3], residual[3];
    int32_t used[3] = {};
    for (int32_t s = 0; s < 3; ++s) {
        raw[s] = residual[s] = 0;
        int32_t worseChannels = 0;
        for (int32_t c = 0; c < 4; ++c) {
            raw[s] += std::fabs(tally[s].fRawSum[c]);
            residual[s] += std::fabs(tally[s].fCorrectedSum[c]);
            used[s] += tally[s].fUsed[c];
            if (std::fabs(tally[s].fRawSum[c]) - std::fabs(tally[s].fCorrectedSum[c]) < fEvalLimits[3])
                ++worseChannels;
        }
        if (!fPartialStitch && worseChannels == 4 && !fToplineBlooming)
            ++faults;
        residualSeam[s] = residual[s];
    }
    int32_t count = 0, need = fEvalLimits[1];
    for (int32_t s = 0; s < 3; ++s) {
        if (residual[s] <= raw[s])
            ++count;
        if (used[s] < 11)
            --need;
        else if (residual[s] == 0 && raw[s] == 0)
            --need;
    }
    const double gain = (raw[0] + raw[1] + raw[2]) - (residual[0] + residual[1] + residual[2]);
    if (model != 1 && gain < fEvalLimits[0])
        ++faults;
    if (!fPartialStitch && count < need && gain < fEvalLimits[2])
        ++faults;

    int32_t improvedTotal = 0, equalTotal = 0, worseTotal = 0, usedTotal = 0, cells = 0, negatives = 0;
    double rel[4] = {};
    for (int32_t s = 0; s < 3; ++s)
        for (int32_t c = 0; c < 4; ++c) {
            improvedTotal += tally[s].fImproved[c];
            equalTotal += tally[s].fEqual[c];
            worseTotal += tally[s].fWorse[c];
            usedTotal += tally[s].fUsed[c];
            if (tally[s].fUsed[c] > 0) {
                ++cells;
                rel[c] += (std::fabs(tally[s].fRawSum[c]) - std::fabs(tally[s].fCorrectedSum[c])) / tally[s].fUsed[c];
            }
        }
    improved = improvedTotal;
    worse = worseTotal;
    for (int32_t c = 0; c < 4; ++c)
        if (rel[c] < 0)
            ++negatives;
    const int32_t fewestCells = model == 1 && fPartialStitch ? 4 : 6;
    if (usedTotal == 0 || cells < fewestCells)
        return false;
    const double w = (rel[0] + rel[1] + rel[2] + rel[3]) / (cells / 3.0);
    meanImprovement = w;
    const double y = double(improvedTotal + equalTotal) / usedTotal;
    const double z = w * y;
    if (model != 1 && !fPartialStitch) {
        if (w <= 0)
            ++faults;
        if (z <= 0)
            ++faults;
    }
    if (negatives > 2 && w <= 0.2 && y < 0.4 && z < 0.1)
        ++faults;
    return faults == 0;
}

bool CStitchCorrection::EvaluateSegment(int32_t first, int32_t end, int32_t seamColumn, int32_t model,
                                        int32_t differenceLimit, const sPolynomialRecord* record,
                                        const sStitchSample* samples, sStitchSegmentTally& tally) const
{
    if (model < 1 || model > 3 || !samples || !fImage || !fImage->fBuffer)
        return false;
    const int32_t rs = seamColumn;
    if (rs - 4 < 0 || rs + 3 >= fBayerWidth)
        return false;
    // Channels by buffer column parity, as the correction numbers them: the even columns of
    // the four nearest same-colour pairs on each side, then the odd ones.
    const int32_t evenFirst = (rs & 1) ? rs - 3 : rs - 4;
    const int32_t oddFirst = (rs & 1) ? rs - 4 : rs - 3;
    const int32_t y0 = FirstSensorRow();
    const int32_t valueLimit = fValueLimit[model];
    end = std::min(end, fBayerHeight);
    for (int32_t i = first; i < end; i += 2) {
        const double p = model == 3 && record ? record->Evaluate(double(y0 + i)) : 0.0;
        for (int32_t parity = 0; parity < 2 && i + parity < end; ++parity) {
            const int32_t row = i + parity;
            if (!(samples[row].fAccepted[0] && samples[row].fAccepted[1])) {
                ++tally.fRejectedRows[parity];
                continue;
            }
            const auto* x = SampleRow(row);
            for (int32_t k = 0; k < 2; ++k) {
                const int32_t c = 2 * parity + k;
                const int32_t a = k == 0 ? evenFirst : oddFirst;   // left columns a and a + 2
                const int32_t l = (int32_t(x[a]) + int32_t(x[a + 2])) >> 1;
                const int32_t r = (int32_t(x[a + 4]) + int32_t(x[a + 6])) >> 1;
                if (!(l < valueLimit && r < valueLimit && std::abs(l - r) < differenceLimit))
                    continue;
                double lc, rc;
                switch (model) {
                case 1:
                    lc = RoundHalf(l + fLeftOffset[c]);
                    rc = std::trunc(r + fRightOffset[c]);
                    break;
                case 2:
                    lc = RoundHalf(l - 0.5 * record->Evaluate(l));
                    rc = std::trunc(r + 0.5 * record->Evaluate(r));
                    break;
                default:
                    lc = std::trunc(l - 0.5 * p);
                    rc = std::trunc(r + 0.5 * p + 0.5);
                    break;
                }
                const double d = l - r;
                const double dc = Clip16(lc) - Clip16(rc);
                ++tally.fUsed[c];
                tally.fRawSum[c] += d;
                tally.fCorrectedSum[c] += dc;
                tally.fRawAbsSum[c] += std::fabs(d);
                tally.fCorrectedAbsSum[c] += std::fabs(dc);
                if (std::fabs(dc) < std::fabs(d))
                    ++tally.fImproved[c];
                else if (std::fabs(dc) > std::fabs(d))
                    ++tally.fWorse[c];
                else
                    ++tally.fEqual[c];
            }
        }
    }
    return true;
}

bool CStitchCorrection::IsG1G2diffInsignificant(const sStitchChannelStat& stat)
{
    const double epsilon = 1.1920928955078125e-07;
    const double* d = stat.fMeanOfDiff;
    const double* level = stat.fMeanOfLevel;
    const double g = std::fabs(d[1] - d[2]);
    if (g <= 2)
        return true;
    auto rel = [&](int32_t c) { return std::fabs(d[c]) / (epsilon + level[c]); };
    const double relG = rel(1) + rel(2), relRB = rel(0) + rel(3);
    const int32_t score =
        (g > 8) + (relG > 0.05) + (d[1] * d[2] < 0) + (g > (level[1] + level[2]) * 0.5 / 4.5) + (relG > 2 * relRB);
    return score == 0;
}
