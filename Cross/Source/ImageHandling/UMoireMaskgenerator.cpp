#include "UMoireMaskgenerator.h"

#include "UDebugManager.h"
#include "UNoiseReduction.h"

#include <algorithm>

namespace {
// Shares of large gradient samples by level 1..5; other levels take the last.
constexpr double kMinLargeShare[] = {0.13, 0.19, 0.03, 0.03, 0.03};
constexpr double kMinLargeShareClean[] = {0.075, 0.075, 0.01, 0.01, 0.01};

bool IsTableLevel(int32_t level)
{
    return level >= 1 && level <= 5;
}
}   // namespace

int32_t MoireLevelToKernel(int32_t level)
{
    if (level <= 0)
        return 0;
    return level <= 4 ? 2 : 4;
}

double MoireMinLargeShare(int32_t level)
{
    return IsTableLevel(level) ? kMinLargeShare[level - 1] : kMinLargeShare[4];
}

double MoireMinLargeShareClean(int32_t level)
{
    return IsTableLevel(level) ? kMinLargeShareClean[level - 1] : kMinLargeShareClean[4];
}

int32_t MoireLabelThreshold(int32_t level)
{
    return level >= 3 && level <= 5 ? 100 : 165 - 10 * level;
}

int32_t MoireSearchExtent(int32_t level)
{
    return 16 * level;
}

void InitMoireParams(sMoireParams* params, CMosaicImage* mosaic, int32_t level, const int32_t validOrigin[2],
                     const int32_t validEnd[2], bool useSimd, double totalGain, double blackSD, CTaskQueues* queues)
{
    if (!params)
        return;
    sMoireParams& p = *params;
    p.fTotalGain = totalGain;
    p.fBlackSD = blackSD;
    p.fMaskScale = 1024.0;
    p.fMinLargeShare = MoireMinLargeShare(level);
    p.fMinLargeShareClean = MoireMinLargeShareClean(level);
    p.fRejectFactor = IsDebugKeySet("noMoireLab") ? 2.0 : 4.0;
    p.fOutlierRatio = 1.15;
    p.fLowRatio = 0.75;
    p.fNoiseLimit = blackSD < 20 ? 180.0 : 9 * blackSD;
    p.fContrastOffset = 2.0;
    p.fContrastGain = 2.0;
    p.fTextureGain = 25.0;
    p.fLumContrastLimit = 4.0;
    p.fLargeGradient = 0.05f;
    p.fMaskThreshold = std::max(81 - 18 * level, 25);
    p.fChromaThreshold = p.fMaskThreshold + 8 + 15 * (5 - level);
    p.fLabelThreshold = MoireLabelThreshold(level);
    p.fLevel = level;
    p.fSearchExtent = MoireSearchExtent(level);
    p.fWindowSize = 9;
    p.fGridSize = MoireLevelToKernel(level);
    p.fBlockSize = MoireLevelToKernel(level);
    p.fTextureLimit = 55;
    p.fValidLeft = validOrigin ? validOrigin[0] : 0;
    p.fValidTop = validOrigin ? validOrigin[1] : 0;
    p.fValidRight = validEnd ? validEnd[0] : 0;
    p.fValidBottom = validEnd ? validEnd[1] : 0;
    p.fQueues = queues;
    p.fProgressCount = 0;
    p.fSaturationLevel = TruncToInt(65535 / totalGain);
    p.fDarkDivisor = 32;
    p.fAnalyseTexture = level < 5;
    p.fFilterChroma = level >= 0;
    p.fUseSimd = useSimd;
    p.fLabMode = !IsDebugKeySet("noMoireLab");
    p.fMosaic = mosaic;
}
