// Stitch correction: detection, the collection of the seam samples of every model, their
// per-channel statistics and the listings of the dump files.
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UStatistics.h"
#include "UStitchCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

// Counters of one collection, per channel.
enum : int32_t { kAccept, kReject, kRejVal, kRejDiff, kRejVar, kRejSal, kRjMidExt, kCounters };

struct sTrimmed {
    double mean = 0;
    double sd = -1;
};

// Of n samples at `step` apart, one largest and one smallest left out.
sTrimmed TrimmedStat(const uint16_t* x, int32_t n, int32_t step)
{
    double sum = 0, squares = 0;
    double lo = x[0], hi = x[0];
    for (int32_t k = 0; k < n; ++k) {
        const double v = x[k * step];
        sum += v;
        squares += v * v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    sTrimmed t;
    const int32_t kept = n - 2;
    if (kept <= 0)
        return t;
    t.mean = (sum - hi - lo) / kept;
    const double variance = (squares - hi * hi - lo * lo) / kept - t.mean * t.mean;
    t.sd = variance < 0 ? 0 : std::sqrt(variance);
    return t;
}

struct sSlotTests {
    bool value, difference, variance, middleExtreme, quietMiddle, rampDown, rampUp;
};

}   // namespace

bool CStitchCorrection::Detect()
{
    if (!fImage || !fImage->fBuffer)
        return false;
    const int32_t rs = fXRightStart;
    const int32_t height = std::max(fBayerHeight, 0);
    if (rs - 16 >= 0) {
        for (int32_t m = 1; m < 4; ++m) {
            fSamples[m] = std::make_unique<sStitchSample[]>(size_t(height));
            fWindowStats[m] = std::make_unique<sStitchWindowStat[]>(size_t(height));
        }
    } else {
        for (int32_t m = 0; m < 4; ++m) {
            fSamples[m].reset();
            fWindowStats[m].reset();
        }
    }
    fOtherColumnSlot = IsRedColumn(rs - 16) ? 1 : 0;
    fRedColumnSlot = 1 - fOtherColumnSlot;
    if (rs - 16 < 0 || !(rs + 15 < fBayerWidth)) {
        DebugMessage("Stitch Outside image");
        if (fDumpFile)
            std::fputs("Stitch Outside image\n", fDumpFile);
        return false;
    }

    bool usable[4] = {};
    if (fSeamMargin < 2) {
        usable[1] = CollectPixelData(fSamples[1].get());
    } else {
        usable[3] = CollectData(fSamples[3].get(), 3);
        usable[2] = CollectData(fSamples[2].get(), 2);
        usable[1] = CollectData(fSamples[1].get(), 1);
    }
    bool result = false;
    if (!(usable[1] || usable[2] || usable[3]) || !EvaluateData(usable)) {
        if (fDumpFile)
            std::fputs("No useable data for Stitch Detection Found\n", fDumpFile);
    } else {
        fSelectedModel = SelectModel(usable);
        if (fSelectedModel == 0) {
            if (fDumpFile)
                std::fputs("No Stitch Correction model applicable\n", fDumpFile);
        } else {
            result = true;
        }
    }
    if (fDumpFile)
        for (int32_t m = 1; m < 4; ++m)
            PrintData(fSamples[m].get(), fWindowStats[m].get());
    if (fMarkStitch && !usable[1] && fSelectedModel > 0)
        MarkData(fSamples[fSelectedModel].get(), fWindowStats[fSelectedModel].get());
    return result;
}

bool CStitchCorrection::CollectData(sStitchSample* samples, int32_t model)
{
    if (!samples || !fImage || !fImage->fBuffer || model < 1 || model > 3)
        return false;
    const int32_t rs = fXRightStart;
    if (rs - 16 < 0 || rs + 15 >= fBayerWidth)
        return false;
    const int32_t start = std::max(fYactiveBayerStart, 0);

    std::unique_ptr<CGenImage> dump;
    if (model == 2 && fDumpStitch && fEvenHeight > 0)
        dump = std::make_unique<CGenImage>(4 * fSeamMargin, fEvenHeight, 1, CGenImage::eTypeUInt16,
                                           CGenImage::eAllocateZeroed, nullptr, -1);
    CStatistics<double> leftMean("leftmean"), rightMean("rightmean");
    std::FILE* sampleDump = nullptr;
    bool rowLines = false;
    if (fLogStitch >= 4) {
        const std::string folder = GetDumpFolder();
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        sampleDump = std::fopen((folder + "StitchData_TRunk.txt").c_str(), "a+");
        if (sampleDump && model == 3) {
            std::fprintf(sampleDump, "%5s %10s %10s %10s\n", "Y", "Left", "Right", "Diff");
            rowLines = true;
        }
    }
    int32_t counters[4][kCounters] = {};
    auto channelAt = [&](int32_t x, int32_t r) { return ((x & 1) + 2 * (r & 1) + fBayerPhase) & 3; };
    auto rowOf = [&](int32_t r) { return SampleRow(r); };
    auto copyToDump = [&](int32_t r) {
        if (!dump || !dump->fBuffer || r >= fEvenHeight)
            return;
        auto* out = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(dump->fBuffer) + int64_t(r) * dump->fRowBytes);
        std::memcpy(out, rowOf(r) + rs - 16, 16 * sizeof(uint16_t));
        std::memcpy(out + 16, rowOf(r) + rs, 16 * sizeof(uint16_t));
    };
    const double noise = fBSdMax;
    const double valueLimit = fValueLimit[model], differenceLimit = fCorrectionLimit[model];
    auto tests = [&](double mL, double mM, double mR, double sL, double sM, double sR) {
        sSlotTests t;
        t.value = mL > valueLimit || mR > valueLimit;
        t.difference = std::fabs(mL - mR) > differenceLimit;
        const double limit = std::max(fSdFloor, 0.1 * (mL + mR) / 2);
        const double q = (sL + noise) / (sR + noise);
        t.variance =
            !(sL <= limit && sR <= limit && std::fabs(sL - sR) <= limit && q <= fSdRatioMax && q >= fSdRatioMin);
        t.middleExtreme = (mL - mM >= noise || mM - mR >= noise) && (mL - mM <= -noise || mM - mR <= -noise);
        t.quietMiddle = sM <= sL || sM <= sR;
        t.rampDown = mL > mM && mM > mR;
        t.rampUp = mL < mM && mM < mR;
        return t;
    };

    // Flags: the band usable, the rest only as outer rows of a partial seam for model 2.
    const bool outer = model == 2 && fPartialStitch;
    for (int32_t r = 0; r < fBayerHeight; ++r) {
        uint8_t flag = 0;
        if (r < start || (r >= fLastj && r < fEvenHeight))
            flag = outer;
        else if (r < fLastj)
            flag = 1;
        samples[r].fAccepted[0] = samples[r].fAccepted[1] = flag;
    }

    auto outerRow = [&](int32_t r) {
        copyToDump(r);
        const uint16_t* x = rowOf(r);
        const sTrimmed left = TrimmedStat(x + rs - 16, 16, 1), middle = TrimmedStat(x + rs - 8, 16, 1),
                       right = TrimmedStat(x + rs, 16, 1);
        sStitchSample& s = samples[r];
        s.fLeft[0] = left.mean;
        s.fMiddle[0] = middle.mean;
        s.fDiff[0] = left.mean - right.mean;
        s.fLeftSd[0] = left.sd;
        s.fMiddleSd[0] = middle.sd;
        s.fRightSd[0] = right.sd;
        const sSlotTests t = tests(left.mean, middle.mean, right.mean, left.sd, middle.sd, right.sd);
        const bool outside =
            middle.mean < std::min(left.mean, right.mean) || middle.mean > std::max(left.mean, right.mean);
        if (t.value || t.difference || t.variance || t.middleExtreme || (t.quietMiddle && outside)) {
            s.fAccepted[0] = s.fAccepted[1] = 0;
            ++counters[3][kReject];
        } else if (s.fAccepted[0]) {
            ++counters[3][kAccept];
        }
    };
    if (outer && start > 0)
        for (int32_t r = 0; r < start && r < fBayerHeight; ++r)
            outerRow(r);

    bool quietBefore[2] = {}, rampDownBefore = false, rampUpBefore = false;
    int32_t processed = 0;
    for (int32_t r = start; r < fLastj; ++r) {
        copyToDump(r);
        const uint16_t* x = rowOf(r);
        sStitchSample& s = samples[r];
        sSlotTests t[2];
        for (int32_t c = 0; c < 2; ++c) {
            const sTrimmed left = TrimmedStat(x + rs - 16 + c, 8, 2), middle = TrimmedStat(x + rs - 8 + c, 8, 2),
                           right = TrimmedStat(x + rs + c, 8, 2);
            s.fLeft[c] = left.mean;
            s.fMiddle[c] = middle.mean;
            s.fDiff[c] = left.mean - right.mean;
            s.fLeftSd[c] = left.sd;
            s.fMiddleSd[c] = middle.sd;
            s.fRightSd[c] = right.sd;
            t[c] = tests(left.mean, middle.mean, right.mean, left.sd, middle.sd, right.sd);
        }
        leftMean.Add(s.fLeft[0]);
        rightMean.Add(s.fLeft[0] - s.fDiff[0]);
        if (rowLines)
            std::fprintf(sampleDump, "%5d %10g %10g %10g\n", r, s.fLeft[0], s.fLeft[0] - s.fDiff[0], s.fDiff[0]);

        const bool quietNow = t[0].quietMiddle && t[1].quietMiddle;
        const bool rampDownNow = t[0].rampDown && t[1].rampDown, rampUpNow = t[0].rampUp && t[1].rampUp;
        const bool salient = processed >= 2 && quietNow && quietBefore[0] && quietBefore[1] &&
                             ((rampDownNow && rampDownBefore) || (rampUpNow && rampUpBefore));
        bool rejected[2];
        if (salient) {
            for (int32_t c = 0; c < 2; ++c)
                ++counters[channelAt(rs - 16 + c, r)][kRejSal];
            if (fWindowPairs >= 4)
                for (int32_t k = 1; k <= fWindowPairs / 2 - 1; ++k) {
                    if (r - k > 0)
                        for (int32_t c = 0; c < 2; ++c)
                            if (samples[r - k].fAccepted[c]) {
                                samples[r - k].fAccepted[c] = 0;
                                const int32_t ch = channelAt(rs - 16 + c, r - k);
                                ++counters[ch][kRejSal];
                                --counters[ch][kAccept];
                            }
                    if (r + k < fLastj)
                        for (int32_t c = 0; c < 2; ++c)
                            if (samples[r + k].fAccepted[c]) {
                                samples[r + k].fAccepted[c] = 0;
                                ++counters[channelAt(rs - 16 + c, r + k)][kRejSal];
                            }
                }
            rejected[0] = rejected[1] = true;
        } else {
            const bool either =
                t[0].difference || t[0].value || t[0].variance || t[1].difference || t[1].value || t[1].variance;
            rejected[0] = t[0].middleExtreme || either;
            rejected[1] = t[1].middleExtreme || either;
        }
        for (int32_t c = 0; c < 2; ++c) {
            int32_t* counter = counters[channelAt(rs - 16 + c, r)];
            counter[kRejVal] += t[c].value;
            counter[kRejDiff] += t[c].difference;
            counter[kRejVar] += t[c].variance;
            counter[kRjMidExt] += t[c].middleExtreme;
            if (rejected[c]) {
                ++counter[kReject];
                s.fAccepted[c] = 0;
            } else if (s.fAccepted[c]) {
                ++counter[kAccept];
            }
        }
        quietBefore[1] = quietBefore[0];
        quietBefore[0] = quietNow;
        rampDownBefore = rampDownNow;
        rampUpBefore = rampUpNow;
        ++processed;
    }
    if (outer)
        for (int32_t r = std::max(fEvenHeight - 4, 0); r < fEvenHeight; ++r)
            outerRow(r);

    if (dump) {
        dump->DumpRaw("stitchArea");
        dump.reset();
    }
    if (sampleDump) {
        char line[256];
        leftMean.Print(line, sizeof line, false);
        std::fputs(line, sampleDump);
        rightMean.Print(line, sizeof line, false);
        std::fputs(line, sampleDump);
        std::fclose(sampleDump);
    }
    if (fDumpFile) {
        std::fprintf(fDumpFile, "CollectData: %8s %8s %8s %8s %8s %8s %8s %8s\n", "Accept", "Reject", "RejVal",
                     "RejDiff", "RejVar", "RejSal", "RjMidExt", "Total");
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t* k = counters[c];
            std::fprintf(fDumpFile, "%11s: %8d %8d %8d %8d %8d %8d %8d %8d\n", CMosaicImage::GetChannelName(c),
                         k[kAccept], k[kReject], k[kRejVal], k[kRejDiff], k[kRejVar], k[kRejSal], k[kRjMidExt],
                         k[kAccept] + k[kReject]);
        }
    }
    return counters[0][kAccept] + counters[1][kAccept] + counters[2][kAccept] + counters[3][kAccept] > 16;
}

bool CStitchCorrection::CollectPixelData(sStitchSample* samples)
{
    if (!samples || !fImage || !fImage->fBuffer)
        return false;
    const int32_t rs = fXRightStart;
    if (rs - 2 < 0 || rs + 1 >= fBayerWidth)
        return false;
    const int32_t start = std::max(fYactiveBayerStart, 0);
    for (int32_t r = 0; r < fBayerHeight; ++r)
        samples[r].fAccepted[0] = samples[r].fAccepted[1] = r >= start && r < fLastj;
    int32_t accepted = 0;
    for (int32_t r = start; r < fLastj; ++r) {
        const auto* x = SampleRow(r);
        sStitchSample& s = samples[r];
        for (int32_t c = 0; c < 2; ++c) {
            const double left = x[rs - 2 + c], right = x[rs + c];
            s.fLeft[c] = left;
            s.fDiff[c] = left - right;
            s.fMiddle[c] = (left + right) / 2;
            s.fLeftSd[c] = s.fMiddleSd[c] = s.fRightSd[c] = 0;
        }
        const bool reject = std::fabs(s.fDiff[0]) > fCorrectionLimit[2] || std::fabs(s.fDiff[1]) > fCorrectionLimit[2];
        for (int32_t c = 0; c < 2; ++c) {
            if (reject)
                s.fAccepted[c] = 0;
            else if (s.fAccepted[c])
                ++accepted;
        }
    }
    return accepted > 16;
}

bool CStitchCorrection::EvaluateData(bool usable[4])
{
    for (const int32_t m : {2, 3, 1}) {
        if (!usable[m])
            continue;
        usable[m] = ComputeChannelStat(fSamples[m].get(), fFirstPassStat[m], nullptr);
        if (usable[m])
            usable[m] = ComputeWindowStat(fSamples[m].get(), fWindowStats[m].get(), m);
        if (!usable[m])
            continue;
        FilterWindow(fEvenHeight, fSamples[m].get(), fWindowStats[m].get());
        usable[m] = ComputeChannelStat(fSamples[m].get(), fSecondPassStat[m], fWindowStats[m].get());
        if (m == 2)
            fSecondPassStat[2].fDiffScore = std::min(fFirstPassStat[2].fDiffScore, fSecondPassStat[2].fDiffScore);
    }
    return usable[1] || usable[2] || usable[3];
}

bool CStitchCorrection::ComputeChannelStat(const sStitchSample* samples, sStitchChannelStat& stat,
                                           const sStitchWindowStat* windowStats)
{
    if (!samples || !fImage)
        return false;
    struct sSums {
        int32_t n = 0;
        double left = 0, left2 = 0, right = 0, right2 = 0, level = 0, level2 = 0, diff = 0, diff2 = 0;
        double leftSd = 0, middleSd = 0, rightSd = 0;
    } sums[4];
    const int32_t start = std::max(fYactiveBayerStart, 0);
    for (int32_t r = start; r < fLastj; ++r) {
        const bool redRow = IsRedRow(r);
        for (int32_t slot = 0; slot < 2; ++slot) {
            if (windowStats && !(samples[r].fAccepted[slot] && windowStats[r].fAcceptCount[slot] > 0))
                continue;
            const int32_t channel = (redRow ? 0 : 2) + (slot == fRedColumnSlot ? 0 : 1);
            const sStitchSample& s = samples[r];
            const double left = s.fLeft[slot], right = left - s.fDiff[slot], level = (left + right) / 2;
            const double diff = s.fDiff[slot];
            sSums& k = sums[channel];
            ++k.n;
            k.left += left;
            k.left2 += left * left;
            k.right += right;
            k.right2 += right * right;
            k.level += level;
            k.level2 += level * level;
            k.diff += diff;
            k.diff2 += diff * diff;
            k.leftSd += s.fLeftSd[slot];
            k.middleSd += s.fMiddleSd[slot];
            k.rightSd += s.fRightSd[slot];
            if (windowStats) {
                if (slot == fRedColumnSlot)
                    stat.fMaxWindowLeft[0] = std::max(stat.fMaxWindowLeft[0], windowStats[r].fMeanLeft[0]);
                if (slot == fOtherColumnSlot)
                    stat.fMaxWindowLeft[1] = std::max(stat.fMaxWindowLeft[1], windowStats[r].fMeanLeft[1]);
            }
        }
    }
    bool result = true;
    auto sd = [](double sum2, double mean, int32_t n) {
        const double variance = sum2 / n - mean * mean;
        return variance < 0 ? 0.0 : std::sqrt(variance);
    };
    for (int32_t c = 0; c < 4; ++c) {
        const sSums& k = sums[c];
        const bool degenerate = k.left < 1 || k.right < 1 || k.left2 < 1 || k.right2 < 1 || k.level2 < 1 || k.diff2 < 1;
        if (degenerate) {
            if (k.n > 0) {
                result = false;
            } else {
                stat.fMeanOfLeft[c] = stat.fSdOfLeft[c] = stat.fMeanOfLeftSd[c] = stat.fMeanOfMiddleSd[c] = 65536;
                stat.fMeanOfRightSd[c] = stat.fMeanOfRight[c] = stat.fSdOfRight[c] = stat.fMeanOfLevel[c] = 65536;
                stat.fSdOfLevel[c] = stat.fMeanOfDiff[c] = stat.fSdOfDiff[c] = 65536;
            }
            continue;
        }
        const double n = k.n;
        stat.fMeanOfLeft[c] = k.left / n;
        stat.fSdOfLeft[c] = sd(k.left2, stat.fMeanOfLeft[c], k.n);
        stat.fMeanOfLeftSd[c] = k.leftSd / n;
        stat.fMeanOfMiddleSd[c] = k.middleSd / n;
        stat.fMeanOfRightSd[c] = k.rightSd / n;
        stat.fMeanOfRight[c] = k.right / n;
        stat.fSdOfRight[c] = sd(k.right2, stat.fMeanOfRight[c], k.n);
        stat.fMeanOfLevel[c] = k.level / n;
        stat.fSdOfLevel[c] = sd(k.level2, stat.fMeanOfLevel[c], k.n);
        stat.fMeanOfDiff[c] = k.diff / n;
        stat.fSdOfDiff[c] = sd(k.diff2, stat.fMeanOfDiff[c], k.n);
    }
    double ratio = 0;
    for (int32_t c = 0; c < 4; ++c)
        ratio += stat.fMeanOfDiff[c] / stat.fSdOfDiff[c];
    stat.fDiffScore = std::fabs(stat.fDiffScore + ratio) / 4;
    stat.fLevelSpreadHigh = false;
    for (int32_t c = 0; c < 4; ++c)
        if (std::fabs(stat.fSdOfLevel[c]) > fMaxValue / 300)
            stat.fLevelSpreadHigh = true;
    if (fLogStitch >= 4 && IsG1G2diffInsignificant(stat))
        DebugMessage("Ignoring IsG1G2diffInsignificant");
    return result;
}

void CStitchCorrection::PrintData(const sStitchSample* samples, const sStitchWindowStat* windowStats)
{
    if (!fDumpFile || !samples || !windowStats)
        return;
    std::fprintf(fDumpFile, "%5s\t%5s %5s %5s %5s %5s\t%5s %5s %5s %5s %5s\t", "y", "leftR", "diffR", "ValR", "wdifR",
                 "AccR", "lefG1", "difG1", "ValG1", "wdfG1", "AccG1");
    std::fprintf(fDumpFile, "%5s %5s %5s %5s %5s\t%5s %5s %5s %5s %5s\t", "lefG2", "difG2", "ValG2", "wdiG2", "AccG2",
                 "leftB", "diffB", "ValB", "wdifB", "AccB");
    std::fputc('\n', fDumpFile);
    const int32_t slots[2] = {fRedColumnSlot, fOtherColumnSlot};
    for (int32_t i = 0; i < fEvenHeight - 1; i += 2) {
        if (!(windowStats[i].fAcceptCount[0] > 0 && windowStats[i].fAcceptCount[1] > 0 &&
              windowStats[i + 1].fAcceptCount[0] > 0 && windowStats[i + 1].fAcceptCount[1] > 0))
            continue;
        std::fprintf(fDumpFile, "%5d\t", i);
        for (int32_t k = 0; k < 2; ++k) {
            const sStitchSample& s = samples[i + k];
            const sStitchWindowStat& w = windowStats[i + k];
            for (const int32_t slot : slots)
                std::fprintf(fDumpFile, "%5.0f %5.1f %3s %5.1f %5d\t", s.fLeft[slot], s.fDiff[slot],
                             s.fAccepted[slot] ? "V" : "R", w.fWindowDiff[slot], w.fAcceptCount[slot]);
        }
        std::fputc('\n', fDumpFile);
    }
}
