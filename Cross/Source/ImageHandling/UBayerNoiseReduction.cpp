/*
 * Bayer samples are smoothed by averaging, for each sample, the same-site samples of a window that
 * pass threshold tests on value and neighbourhood. A constructor hands the result of BaseParams to
 * the base class, then fixes kernel size, thresholds and statistics once. Run copies the image to
 * the work buffer, picks the reference or a vector path, and the filters read the copy while
 * writing the image. SetRelThresholds must precede Run2P, which copies the image again and filters
 * with thresholds scaled by each centre. The destructor may read the image for the log, so the
 * image must outlive the object.
 */
#include "UBayerNoiseReduction.h"

#include "UDebugManager.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
constexpr int32_t kKernelStep = 16;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kPow2Quarter = 1.189207115002721;   // 2^(1/4)

// The large-kernel correction factors of the four thresholds.
constexpr double kLumaFix = 0.7142857142857143;
// Factors above 1 loosen their threshold, while the luma factor below 1 tightens it;
// LargeKernelFix blends them in by sensor gain.
constexpr double kChannelFix = 1.6129032258064515;
constexpr double kPatternFix = 1.4545454545454546;
constexpr double kPattern2Fix = 1.5483870967741935;

// Template arguments of the sample filters, so the choice of neighbours is settled at compile time
// and not inside the window loops.
enum : int32_t { kSiteA = 0, kSiteB = 1, kSiteC = 2, kSiteD = 3 };

// Signed 32-bit fields let differences go negative, and the largest signature, 3 x 65535 = 196605,
// fits.
struct sFeatures {
    int32_t fP;
    int32_t fF1;
    int32_t fF2;
    int32_t Signature() const { return fP + fF1 + fF2; }
};

// The features of the sample at flat index i of a buffer of `width` samples per row.
template <int32_t kSite>
inline sFeatures FeaturesAt(const uint16_t* w, int64_t i, int64_t width)
{
    // Four samples can add up to 262140, hence the 32-bit sums. The reads reach one row and one
    // column beyond i, so callers must keep their windows that far inside the buffer.
    const uint32_t up = w[i - width], down = w[i + width], left = w[i - 1], right = w[i + 1];
    if constexpr (kSite == kSiteA || kSite == kSiteD) {
        const uint32_t diagonals = uint32_t(w[i - width - 1]) + w[i - width + 1] + w[i + width - 1] + w[i + width + 1];
        return {w[i], int32_t((up + down + left + right) >> 2), int32_t(diagonals >> 2)};
    } else if constexpr (kSite == kSiteB) {
        // F1 at B and at C is the mean of the two neighbouring A sites and F2 that of the two D
        // sites, so the axes swap between the branches and one threshold set can serve both sites.
        return {w[i], int32_t((left + right) >> 1), int32_t((up + down) >> 1)};
    } else {
        return {w[i], int32_t((up + down) >> 1), int32_t((left + right) >> 1)};
    }
}

// Fixed for the whole image. fPattern limits both F1 and F2; the row filter fills it with
// fPatternThr at A and D and with fPatternThr2 at B and C.
struct sFixedThresholds {
    int32_t fLuma;
    int32_t fChannel;
    int32_t fPattern;
};

// One sample of the first pass: the window runs from -K to K - 2 in steps of 2, every test strict.
template <int32_t kSite>
uint16_t FilterSample(const uint16_t* w, int64_t i, int64_t width, int32_t kx, int32_t ky, const sFixedThresholds& t)
{
    const sFeatures c = FeaturesAt<kSite>(w, i, width);
    const int32_t cs = c.Signature();
    int32_t sum = 0, count = 0;
    // Steps of 2 stay on the centre's Bayer site. With kx = ky = 16 the offsets are -16 .. 14, so
    // 256 samples are compared.
    for (int32_t dy = -ky; dy < ky; dy += 2) {
        for (int32_t dx = -kx; dx < kx; dx += 2) {
            const sFeatures f = FeaturesAt<kSite>(w, i + dy * width + dx, width);
            if (std::abs(f.Signature() - cs) < t.fLuma && std::abs(f.fP - c.fP) < t.fChannel
                && std::abs(f.fF1 - c.fF1) < t.fPattern && std::abs(f.fF2 - c.fF2) < t.fPattern) {
                sum += f.fP;
                ++count;
            }
        }
    }
    // With a threshold of 0 not even the centre passes, and the guard then prevents a division by
    // zero. The mean is cut, not rounded: 301 / 2 gives 150.
    return count >= 2 ? uint16_t(sum / count) : uint16_t(c.fP);
}

// Fractions of the centre's own signature, value, F1 and F2, which FilterSample2P turns into
// integer limits for each sample.
struct sRelativeThresholds {
    double fLuma;
    double fChannel;
    double fF1;
    double fF2;
};

// One sample of the second pass: the window includes both ends, the thresholds grow with the
// centre's own values and the sample-value test accepts equality.
template <int32_t kSite>
uint16_t FilterSample2P(const uint16_t* w, int64_t i, int64_t width, int32_t kx, int32_t ky,
                        const sRelativeThresholds& r)
{
    const sFeatures c = FeaturesAt<kSite>(w, i, width);
    const int32_t cs = c.Signature();
    // At fLuma = 0.0625 a signature of 799 gives 800 x 0.0625 = 50.
    const int32_t luma = TruncToInt((cs + 1.0) * r.fLuma);
    // The added 1 keeps this limit from reaching 0. The pattern limits have no such floor: F1 = 11
    // at a factor of 0.078125 gives 0.9375, cut to 0, so nothing passes and a dark centre stays as
    // it is.
    const int32_t channel = TruncToInt((c.fP + 1) * r.fChannel + 1.0);
    const int32_t t1 = TruncToInt((c.fF1 + 1) * r.fF1);
    const int32_t t2 = TruncToInt((c.fF2 + 1) * r.fF2);
    int32_t sum = 0, count = 0;
    // With both ends included, kx = ky = 16 compares 17 x 17 = 289 samples and reads two rows and
    // columns further down and right than the first pass.
    for (int32_t dy = -ky; dy <= ky; dy += 2) {
        for (int32_t dx = -kx; dx <= kx; dx += 2) {
            const sFeatures f = FeaturesAt<kSite>(w, i + dy * width + dx, width);
            if (std::abs(f.Signature() - cs) < luma && std::abs(f.fP - c.fP) <= channel
                && std::abs(f.fF1 - c.fF1) < t1 && std::abs(f.fF2 - c.fF2) < t2) {
                sum += f.fP;
                ++count;
            }
        }
    }
    return count >= 2 ? uint16_t(sum / count) : uint16_t(c.fP);
}

// Called from the constructor's initialiser list before the base class exists, so it works from
// the parameters alone.
sNoiseReductionParams BaseParams(const sBayerNrParams& p)
{
    const bool igp = p.fIGPMode == 1;
    sNoiseReductionParams base;
    base.fImage = p.fData;
    base.fWidth = p.fWidth;
    base.fHeight = p.fHeight;
    base.fChannels = 1;
    base.fBlackOffset = p.fBlackLevel;
    base.fCorrectedBlackSD = p.fCorrectedBlackSD;
    base.fIntegrationTimeMs = p.fIntegrationTimeMs;
    base.fSignShiftGain = p.fGradationIsoGain;
    base.fDigitalGain = p.fDigitalGain;
    base.fAnalogGain = p.fAnalogGain;
    base.fScalingBase = 1.0;
    base.fNoiseFilterBias = p.fNoiseFilterBias;
    base.fSignShiftHint = p.fHighlightRecovery;
    base.fWhiteLevel = p.fWhiteLevel;
    base.fQueues = p.fQueues;
    base.fUseSimd = p.fUseSimd;
    base.fFileName = p.fFileName;
    base.fKernelStep = kKernelStep;
    // GetMarginSize repeats the IGP values of this choice and the next to predict the kernel, so a
    // change here must be made there as well.
    base.fKernelAdder = igp && p.fIntegrationTimeMs > 1000 ? 8 : 4;
    base.fSmallestKernel = igp && p.fGradationIsoGain > 7 ? 16 : 4;
    base.fNrFixMode = p.fNrFixMode;
    return base;
}

// A key that is set wins over the fallback even when its value is 0.
double KeyOr(const char* name, double fallback)
{
    return IsDebugKeySet(name) ? GetDebugKeyValue(name) : fallback;
}
}   // namespace

// The base constructor has to finish before Initialise, which starts from the base's kernel size,
// noise level and scaling factors.
CBayerNoiseReduction::CBayerNoiseReduction(const sBayerNrParams& params)
    : CNoiseReduction(BaseParams(params)), fIGP(params.fIGPMode == 1), fLargeKernelFix(params.fLargeKernelFix),
      fOneDim(params.fOneDim), fLoopy(IsDebugKeySet("loopy"))
{
    Initialise();
}

// The loopy flag is read from its debug key again instead of from the source, and the statistics
// start afresh on the new image.
CBayerNoiseReduction::CBayerNoiseReduction(const CBayerNoiseReduction& source, uint16_t* image, int32_t width,
                                           int32_t height)
    : CNoiseReduction(source, image, width, height), fIGP(source.fIGP), fLargeKernelFix(source.fLargeKernelFix),
      fKernVectors(source.fKernVectors), fOneDim(source.fOneDim), fLoopy(IsDebugKeySet("loopy"))
{
    Initialise();
}

CBayerNoiseReduction::~CBayerNoiseReduction()
{
    // The statistics read the image through the mosaic wrapper and write to the log, so they come
    // before the reset and the closing of the file.
    if (fMosaic)
        WriteAfterStatistics();
    fMosaic.reset();
    if (fOwnsLogFile && fLogFile) {
        std::fputs("\n", fLogFile);
        std::fclose(fLogFile);
    }
    // The base destructor runs next and must not find a pointer to a closed file.
    fLogFile = nullptr;
}

// The order matters: SetThresholds looks at the final kernel size, and the log prints the finished
// thresholds.
void CBayerNoiseReduction::Initialise()
{
    if (fOneDim) {
        fKX = std::max(fKX, 16);
        fKY = std::max(fKY, 16);
    }
    // An even reach keeps the window offsets, stepped by 2 from -K, on the centre's Bayer site; 17
    // becomes 16.
    fKX &= ~1;
    fKY &= ~1;
    fSkipX = fSkipY = 2;
    fKernVectors = fKX / 8;
    SetThresholds();
    OpenLogAndTakeStatistics();
}

int32_t CBayerNoiseReduction::LargeKernelFix(int32_t threshold, double factor, double sensorGain)
{
    // o is the share of the uncorrected threshold, falling from 1 at gain 0 to 0 at gain 16 and
    // above. A threshold of 100 with the luma factor becomes 85 at gain 8 (35.7 + 50) and 71 from
    // gain 16 on.
    const double o = sensorGain > 16 ? 0 : 1 - sensorGain / 16;
    const double t = 1 - o;
    return TruncToInt(factor * t * threshold + o * threshold);
}

void CBayerNoiseReduction::SetThresholds()
{
    const double n = fNoiseLevel;
    // A bias of 10 scales by 1.3 and one of -10 by 0.7. The member itself changes, so calling this
    // method twice on one object would compound the factor.
    if (fIGP)
        fScalingAverages *= 1 + fNoiseFilterBias * 0.3 / 10;
    const double sa = fScalingAverages, sc = fScalingChannel;
    fPatternThr = TruncToInt(1.1 * n * sa);
    // The features at B and C average two samples where A and D average four, and the mean of two
    // has a spread larger by the square root of 2. With n = 20 and both scalings 1 the results are
    // pattern 22, pattern2 31, channel 60 and luma 54.
    fPatternThr2 = TruncToInt(kSqrt2 * fPatternThr);
    fChannelThr = TruncToInt(3 * n * sc);
    fLumaThr = TruncToInt(sa * (n * 0.9 * 3));

    // Both directions must exceed 16, so a 16 kernel keeps the plain thresholds. The second
    // pattern threshold was derived above from the uncorrected first one and gets its own factor
    // here.
    if (fLargeKernelFix && fKX > 16 && fKY > 16) {
        fLumaThr = LargeKernelFix(fLumaThr, kLumaFix, fSensorGain);
        fChannelThr = LargeKernelFix(fChannelThr, kChannelFix, fSensorGain);
        fPatternThr = LargeKernelFix(fPatternThr, kPatternFix, fSensorGain);
        fPatternThr2 = LargeKernelFix(fPatternThr2, kPattern2Fix, fSensorGain);
    } else if (fLogNr >= 3) {
        DebugMessage("BLargeKernelFix=%d KernSize=%d", int32_t(fLargeKernelFix), fKX);
    }

    // Applied last, so the debug factor scales the thresholds after the large-kernel correction.
    if (IsDebugKeySet("NRThrFact")) {
        const double factor = GetDebugKeyValue("NRThrFact");
        fLumaThr = TruncToInt(fLumaThr * factor);
        fChannelThr = TruncToInt(fChannelThr * factor);
        fPatternThr = TruncToInt(fPatternThr * factor);
        fPatternThr2 = TruncToInt(fPatternThr2 * factor);
    }
}

void CBayerNoiseReduction::OpenLogAndTakeStatistics()
{
    // A failed open leaves the log pointer null and ownership false; the statistics are then still
    // taken through the level 2 branch below.
    if (fLogNr >= 3) {
        fLogFile = OpenNoiseLog("BayerLog.txt");
        fOwnsLogFile = fLogFile != nullptr;
    }
    // Made at every log level, because the DumpNr dumps go through this wrapper too.
    fMosaic = std::make_unique<CMosaicImage>(fWidth, fHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                                             fImage, -1, 0);
    if (fLogFile) {
        std::fprintf(fLogFile,
                     "Image FileName=%s, IntegrationTime = %fms, Sensorgain=%f IGP=%s SignShift=%s Build=%s\n",
                     fFileName, fIntegrationTime, fSensorGain, fIGP ? "ON" : "OFF", fSignShift ? "ON" : "OFF",
                     "Release");
        std::fprintf(fLogFile, "CorrectedBlackSD=%8g, NoiseLevel=%8g, Scaling_channel=%8g Scaling_averages=%8g\n",
                     fCorrectedBlackStdDev, fNoiseLevel, fScalingChannel, fScalingAverages);
        fMosaic->GetStats(fStatsBefore);
        std::fprintf(fLogFile, "Before NR:\n%8s %8s %8s %8s %8s\n", "channel", "mean", "stdDev", "minimae",
                     "maximae");
        for (int32_t c = 0; c < 4; ++c)
            std::fprintf(fLogFile, "%8s %8g %8g %8g %8g\n", CMosaicImage::GetChannelName(c), fStatsBefore[c].fMean,
                         fStatsBefore[c].fStdDev, fStatsBefore[c].fMin, fStatsBefore[c].fMax);
    } else if (fLogNr >= 2) {
        // WriteAfterStatistics needs these figures for its differences, also when the log file
        // could not be opened.
        fMosaic->GetStats(fStatsBefore);
    }
    if (fLogNr >= 2)
        DebugMessage("NoiseLevel=%g KernSize=%d LumaThr=%d ChannelThr=%d PatternThr=%d PatternThr2=%d", fNoiseLevel,
                     fKX, fLumaThr, fChannelThr, fPatternThr, fPatternThr2);
}

// The last column is the spread before minus the spread after, so a channel going from 12 to 9
// shows 3.
void CBayerNoiseReduction::WriteAfterStatistics()
{
    if (fLogFile) {
        fMosaic->GetStats(fStatsAfter);
        std::fprintf(fLogFile, "After NR:\n%8s %8s %8s %8s %8s %8s\n", "channel", "mean", "stdDev", "minimae",
                     "maximae", "stdDevDiff");
        for (int32_t c = 0; c < 4; ++c)
            std::fprintf(fLogFile, "%8s %8g %8g %8g %8g %8g\n", CMosaicImage::GetChannelName(c), fStatsAfter[c].fMean,
                         fStatsAfter[c].fStdDev, fStatsAfter[c].fMin, fStatsAfter[c].fMax,
                         fStatsBefore[c].fStdDev - fStatsAfter[c].fStdDev);
    } else if (fLogNr >= 4) {
        // Level 4 also asks for the log file, so this debug output stands in for it when the file
        // could not be opened.
        fMosaic->GetStats(fStatsAfter);
        std::string text = "After NR:\n";
        char line[200];
        std::snprintf(line, sizeof(line), "%8s %8s %8s %8s", "channel", "mean", "stdDev", "stdDevDiff");
        text += line;
        for (int32_t c = 0; c < 4; ++c) {
            std::snprintf(line, sizeof(line), "%8s %8g %8g %8g", CMosaicImage::GetChannelName(c), fStatsAfter[c].fMean,
                          fStatsAfter[c].fStdDev, fStatsBefore[c].fStdDev - fStatsAfter[c].fStdDev);
            text += '\n';
            text += line;
        }
        DebugMessage("%s", text.c_str());
    }
}

// The filters need this unfiltered copy: read from the image itself, later windows would mix in
// results already written.
void CBayerNoiseReduction::CopyToWork()
{
    std::memcpy(fSrcData, fImage, size_t(fSrcBytes));
}

void CBayerNoiseReduction::CommitProgress()
{
    if (!fQueues)
        return;
    uint16_t done = 0, total = 0;
    fQueues->GetProgress(done, total);
    fQueues->SetDone(done);
}

// Called with even rows, so the poll falls on each 32nd row: y = 64 reports 2. After an abort the
// rows already written stay filtered and the rest keep their input values.
bool CBayerNoiseReduction::ContinueAfterRow(int32_t y)
{
    if (!fQueues || y % 32 != 0)
        return true;
    if (fQueues->IsAborted())
        return false;
    fQueues->ReportProgress(y / 32);
    return true;
}

CBayerNoiseReduction::ePath CBayerNoiseReduction::ChoosePath(bool forceTileLoop) const
{
    // The kernels exist for windows of 16 and 32.
    if (!fUseSimd || fKX < 8 || fKX % 16 != 0 || fKX > 32 || fKY < 2 || fKY > 32)
        return ePath::eReference;
    // The simple path needs an aligned width and an image address divisible by 16; the tiled path
    // takes the remaining cases and the one-dimensional mode.
    if (!IsAligned(fWidth) || fOneDim || forceTileLoop || reinterpret_cast<uintptr_t>(fImage) % 16 != 0)
        return ePath::eTiled;
    return ePath::eSimple;
}

bool CBayerNoiseReduction::Run()
{
    if (!fSrcData || !fImage) {
        DebugMessage("BayerNoiseReduction::Run(): Image Buffer allocation failure!");
        return false;
    }
    CopyToWork();
    const bool forceTileLoop = IsDebugKeySet("NrForceTileLoop");
    if (fTestDarkPixels)
        TestDarkPixels();
    const ePath path = ChoosePath(forceTileLoop);
    // Without the sign shift a sample of 40000 would read as -25536 in a signed lane and fail its
    // comparisons. The clamp touches the work copy alone, so unfiltered borders of the image keep
    // their values. The reference filter compares in 32 bits and needs no clamp.
    if (path != ePath::eReference && !fSignShift) {
        // The kernels compare signed 16-bit lanes.
        const int64_t samples = fSrcBytes / 2;
        for (int64_t i = 0; i < samples; ++i)
            fSrcData[i] = uint16_t(std::min<int32_t>(fSrcData[i], fTruncLevel));
    }
    if (path == ePath::eSimple)
        SimpleSIMDLoop();
    else if (path == ePath::eTiled)
        SIMDTileLoop();
    else
        FilterReference();
    if (IsDebugKeySet("DumpNr"))
        fMosaic->DumpRaw("BayerNr");
    // Also reached after an abort, since the filter loops simply end early and Run still answers
    // true.
    CommitProgress();
    return true;
}

void CBayerNoiseReduction::FilterReference()
{
    const int32_t yLimit = KernelRowEnd();
    const int32_t xLimit = KernelColumnEnd();
    // Starting at fKY + 2 puts the top window row at 2 and its upper neighbours at 1. Starting at
    // column fKX puts the window's left end at column 0, whose left neighbour is the end of the
    // previous row and still inside the buffer.
    for (int32_t y = fKY + 2; y < yLimit; y += 2) {
        FilterReferenceRow(y, fKX, xLimit, fKX, fKY);
        if (!ContinueAfterRow(y))
            break;
    }
}

void CBayerNoiseReduction::FilterReferenceRow(int32_t y, int32_t x0, int32_t x1, int32_t kx, int32_t ky)
{
    const uint16_t* w = fSrcData;
    const int64_t width = fWidth;
    // A and D share one set, B and C the other with the wider pattern threshold.
    const sFixedThresholds ad = {fLumaThr, fChannelThr, fPatternThr};
    const sFixedThresholds bc = {fLumaThr, fChannelThr, fPatternThr2};
    for (int32_t x = x0; x < x1; x += 2) {
        const int64_t a = y * width + x, c = a + width;
        fImage[a] = FilterSample<kSiteA>(w, a, width, kx, ky, ad);
        fImage[a + 1] = FilterSample<kSiteB>(w, a + 1, width, kx, ky, bc);
        fImage[c] = FilterSample<kSiteC>(w, c, width, kx, ky, bc);
        fImage[c + 1] = FilterSample<kSiteD>(w, c + 1, width, kx, ky, ad);
    }
}

bool CBayerNoiseReduction::SetRelThresholds(int32_t isoBias)
{
    const int32_t m = fNoiseFilterBias;
    // Four steps of s double the luma factor and two double the channel factor: with bias 2 and
    // ISO bias 2, pL is 2 and pC is 4. The pattern factor follows the filter bias alone, here
    // 1.41.
    const int32_t s = isoBias + m;
    const double pL = std::pow(kPow2Quarter, s);
    const double pC = std::pow(kSqrt2, s);
    const double pP = std::pow(kPow2Quarter, m);

    const double alpha = KeyOr("alpha_noiselev", 2.9);
    // The cap stops the thresholds from growing with extreme noise: with the defaults a level of
    // 30 gives 87, while 50 gives 145 and is held at 128.
    const double refLevel = fNoiseLevel * alpha;
    const double maxRefLevel = KeyOr("NRmaxrefLevel", 128);
    double ref = refLevel;
    if (refLevel > maxRefLevel) {
        if (fLogNr >= 2)
            DebugMessage("Run2P refLevel=%g maxrefLevel=%g alpha_noiselev=%g", refLevel, maxRefLevel, alpha);
        ref = maxRefLevel;
    } else if (fLogNr >= 2) {
        DebugMessage("Run2P refLevel=%g maxrefLevel=%g", refLevel, maxRefLevel);
    }

    const double lumMult = KeyOr("NRlumThrMult", 32);
    const double chnMult = KeyOr("NRchnThrMult", 300);
    const double patMult = KeyOr("NRpatThrMult", 40);
    const double pt2Mult = KeyOr("NRpt2ThrMult", 120);
    // At bias 0 and the capped level of 128 the defaults give pattern 0.078, pattern2 0.234, luma
    // 0.0625 and channel 0.586.
    const double pattern = patMult * pP * ref / 65536;
    const double pattern2 = pP * pt2Mult * ref / 65536;
    // Each of these keys replaces a finished threshold, bypassing the multipliers, the biases and
    // the noise level.
    fLumaRelThr = KeyOr("NRLumaRelThr", lumMult * pL * ref / 65536);
    fChannelRelThr = KeyOr("NRChannelRelThr", chnMult * pC * ref / 65536);
    fGrGrAtRedRelThr = KeyOr("NRGrGrAtRedRelThr", pattern);
    fBlBlAtRedRelThr = KeyOr("NRBlBlAtRedRelThr", pattern);
    fGrGrAtBlueRelThr = KeyOr("NRGrGrAtBlueRelThr", pattern);
    fRdRdAtBlueRelThr = KeyOr("NRRdRdAtBlueRelThr", pattern);
    fRdRdAtGreenRelThr = KeyOr("NRRdRdAtGreenRelThr", pattern2);
    fBlBlAtGreenRelThr = KeyOr("NRBlBlAtGreenRelThr", pattern2);

    // This shrinks the object's own kernel, so it also holds for filtering done after Run2P.
    if (!IsDebugKeySet("NRNolimKern2p")) {
        fKX = std::min(fKX, 16);
        fKY = std::min(fKY, 16);
    }
    if (fLogNr >= 2)
        DebugMessage("Run2P RelThr Luma=%g Chan=%g Ptrn=%g Pt2=%g Kern=%d finalBias=%d biasContribLum=%g "
                     "biasContribChn=%g",
                     fLumaRelThr, fChannelRelThr, fGrGrAtRedRelThr, fRdRdAtGreenRelThr, fKX, s, pL, pC);
    return true;
}

bool CBayerNoiseReduction::Run2P()
{
    if (!fSrcData || !fImage) {
        DebugMessage("NoiseReduction::Run2P(): Image Buffer allocation failure!");
        return false;
    }
    // The work buffer still holds the first pass's input, so it has to be refilled before the
    // second pass can build on the filtered image.
    CopyToWork();
    FilterTwoPass();
    if (IsDebugKeySet("DumpNr"))
        fMosaic->DumpRaw("Bayer2P");
    CommitProgress();
    return true;
}

void CBayerNoiseReduction::FilterTwoPass()
{
    const uint16_t* w = fSrcData;
    const int64_t width = fWidth;
    const int32_t yLimit = KernelRowEnd();
    const int32_t xLimit = KernelColumnEnd();
    // The last two values limit F1 and F2 in that order. A and D get separate sets because their
    // neighbours differ in role, though the values differ only when debug keys set them apart.
    const sRelativeThresholds atA = {fLumaRelThr, fChannelRelThr, fGrGrAtRedRelThr, fBlBlAtRedRelThr};
    const sRelativeThresholds atD = {fLumaRelThr, fChannelRelThr, fGrGrAtBlueRelThr, fRdRdAtBlueRelThr};
    const sRelativeThresholds atBC = {fLumaRelThr, fChannelRelThr, fRdRdAtGreenRelThr, fBlBlAtGreenRelThr};
    for (int32_t y = fKY + 2; y < yLimit; y += 2) {
        for (int32_t x = fKX; x < xLimit; x += 2) {
            const int64_t a = y * width + x, c = a + width;
            fImage[a] = FilterSample2P<kSiteA>(w, a, width, fKX, fKY, atA);
            fImage[a + 1] = FilterSample2P<kSiteB>(w, a + 1, width, fKX, fKY, atBC);
            fImage[c] = FilterSample2P<kSiteC>(w, c, width, fKX, fKY, atBC);
            fImage[c + 1] = FilterSample2P<kSiteD>(w, c + 1, width, fKX, fKY, atD);
        }
        if (!ContinueAfterRow(y))
            break;
    }
}

int32_t CBayerNoiseReduction::GetMarginSize(int32_t bias, double gain, double integrationTimeMs,
                                            double blackStandardDeviation)
{
    const bool usableGain = std::isfinite(gain) && gain > 0;
    // Odd figures are only reported; the calculation goes on with the substitutes below.
    if (!usableGain || integrationTimeMs < 1 || blackStandardDeviation < 1)
        DebugMessage("CBayerNoiseReduction::GetMarginSize(): isoGain=%g integrationTimeMs=%g blackStandardDeviation=%g",
                     gain, integrationTimeMs, blackStandardDeviation);
    if (bias > 9)
        return 40;

    // Without a usable gain the logarithm is minus infinity and the sum ends at the lower bound.
    const int32_t lower = gain > 7 ? 16 : 4;
    int32_t e = lower;
    if (usableGain) {
        // A NaN would pass through the clamp and make the conversion to an integer undefined.
        const double sd = std::isnan(blackStandardDeviation) ? 0 : blackStandardDeviation;
        // Gain 4 and a black deviation of 20 give 10 + 8 + 4 = 22. The clamp keeps the value
        // within integer range before conversion.
        e = TruncToInt(std::clamp(5 * std::log2(gain) + 8 + sd / 20 * 4, -1000.0, 1000.0));
        // A positive bias adds 2.5 per step, cut to an integer, so 3 adds 7. A negative one
        // weakens with gain: -4 at gain 4 takes away 6.
        if (bias > 0)
            e += (bias * 25) / 10;
        else if (bias < 0)
            e += TruncToInt(std::clamp(bias * 6.0 / gain, -1000.0, 1000.0));
    }
    e = std::min(std::max(e, lower), 32);

    int32_t margin;
    if (e < 7) {
        margin = gain < 4 && integrationTimeMs > 0 && integrationTimeMs < 2000 ? 24 : 40;
    } else {
        // Rounds to the nearest multiple of 16, halves upwards: 22 gives 16 and a margin of 24, 24
        // gives 32 and a margin of 40.
        int32_t k = (e + 8) & ~15;
        k = std::min(std::max(k, 16), 32);
        margin = bias == -10 && k > 16 ? 24 : k + 8;
    }

    // The estimate above can fall short of the kernel the filter itself makes from the same
    // figures (its noise level grows faster than the black SD just above 30, and long exposures
    // widen the kernel), which would leave a band of every strip unfiltered. The filter reaches
    // kernel + 2 samples, which 24 covers for kernels up to 16 and 40 for 32.
    const double g = usableGain ? gain : 1;
    // The larger of the two levels is taken so that the margin suffices for either setting.
    const double level = std::max(GetNoiseLevel(blackStandardDeviation, g, 1, 0, 0),
                                  GetNoiseLevel(blackStandardDeviation, g, 1, 1, 0));
    const int32_t kernel = GetKernelSize(g, 1, level, bias, integrationTimeMs > 1000 ? 8 : 4, g > 7 ? 16 : 4,
                                         kKernelStep);
    // The prediction can only widen the margin, never narrow the estimate above.
    if (kernel > 16)
        margin = std::max(margin, 40);
    return margin;
}
