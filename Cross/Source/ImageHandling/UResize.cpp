#include "UResize.h"

#include "UDebugManager.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace {
constexpr uint32_t kChannels = 3;

// Developer debug value 10 set to 1 chooses the smoother B-spline over cubic convolution.
constexpr int32_t kSplineWeightsDebugValue = 10;

// Weights of the taps at distances 1 + t, t, 1 - t and 2 - t from the sample point.
void CubicConvolutionWeights(double t, double weights[4])
{
    // a = -2/3: sharper than the B-spline, with a small overshoot at edges.
    weights[0] = -2 * t * (t - 1) * (t - 1) / 3;
    weights[1] = 4 * t * t * t / 3 - 7 * t * t / 3 + 1;
    weights[2] = 2 * t * (t - 1) * (t - 1) / 3 - t * t * (2 * t - 3);
    weights[3] = 2 * t * t * (t - 1) / 3;
}

void BSplineWeights(double t, double weights[4])
{
    const double u = 1 - t;
    weights[0] = u * u * u / 6;
    weights[1] = t * t * t / 2 - t * t + 2.0 / 3;
    weights[2] = u * u * u / 2 - u * u + 2.0 / 3;
    weights[3] = t * t * t / 6;
}

// Samples are truncated, not rounded. The four weights sum to 1 only up to the rounding of
// doubles, so a flat 1000 can come out as 999.9999999999; the slack, far below any fraction a
// weighted sum of 16-bit samples really has, keeps whole results whole.
constexpr double kTruncationSlack = 1e-7;

inline uint16_t ClampSample(double value, double maximum)
{
    value += kTruncationSlack;
    if (!(value > 0))
        return 0;
    return uint16_t(value < maximum ? value : maximum);
}

// The size ratio rounded to the nearest whole factor; exact halves round down.
uint32_t NearestFactor(uint32_t input, uint32_t output)
{
    const uint32_t factor = input / output;
    const uint32_t rest = input % output;
    return output - rest < rest ? factor + 1 : factor;
}
}   // namespace

CResizeAC::~CResizeAC() = default;

void CResizeAC::SetSizes(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight)
{
    fInputWidth = inputWidth;
    fInputHeight = inputHeight;
    fOutputWidth = outputWidth;
    fOutputHeight = outputHeight;
    fLinesIn = 0;
    fLinesOut = 0;
}

// ------------------------------------------------------------------------------------------------
// Box stage

CResizeIntegralDown::CResizeIntegralDown(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth,
                                         uint32_t outputHeight)
{
    Init(inputWidth, inputHeight, outputWidth, outputHeight);
}

void CResizeIntegralDown::Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
                               bool)
{
    SetSizes(inputWidth, inputHeight, outputWidth, outputHeight);
    fFactorX = fFactorY = 1;
    fEdgeWeight = 0;
    if (outputWidth > 0 && outputWidth < inputWidth)
        fFactorX = NearestFactor(inputWidth, outputWidth);
    if (outputHeight > 0 && outputHeight < inputHeight)
        fFactorY = NearestFactor(inputHeight, outputHeight);

    // Whole groups beyond the output width are never read: rounding the factor down can leave
    // more groups than output columns, and the sums hold only the output width.
    const uint32_t groups = inputWidth / fFactorX;
    const uint32_t rest = inputWidth % fFactorX;
    fFullGroups = std::min(groups, outputWidth);
    fFilledColumns = fFullGroups;
    if (groups < outputWidth && rest > 0) {
        fEdgeWeight = double(fFactorX) / rest;
        ++fFilledColumns;
    }
    if (fSums.size() < size_t(outputWidth) * kChannels)
        fSums.resize(size_t(outputWidth) * kChannels);
    std::fill(fSums.begin(), fSums.end(), 0u);
    if (fColumnSums.size() < size_t(fFullGroups) * fFactorX * kChannels)
        fColumnSums.resize(size_t(fFullGroups) * fFactorX * kChannels);
    fHalving = fFactorX == 2 && fFactorY == 2 && fFullGroups == outputWidth && fFilledColumns == outputWidth &&
               outputWidth > 0;
    if (fHalving && fPairSums.size() < outputWidth) {
        fPairSums.resize(outputWidth);
        fFirstOfPair.resize(size_t(outputWidth) * 2 * kChannels);
    }
}

// Four samples of 14 bits add up to at most 65532, so the sums of a pixel's three channels fit
// side by side in the 16-bit lanes of one 64-bit word. A word loaded at a pixel also holds the
// next pixel's first sample in its top lane: it is summed along (lanes never carry into each
// other) and overwritten by the next pixel's store. Samples above 14 bits, which could carry,
// send the pair of lines to the exact per-sample sums.
namespace {
constexpr uint64_t kHighBits = 0xC000C000C000C000ull;
constexpr uint64_t kLaneMask = 0x3FFF3FFF3FFF3FFFull;

inline uint64_t LoadWord(const uint16_t* p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}
}   // namespace

void CResizeIntegralDown::KeepFirstOfPair(const uint16_t* first)
{
    uint64_t* pairs = fPairSums.data();
    uint64_t seen = 0;
    // The last pixel's word would reach past the line: its sums are kept apart.
    const uint32_t words = fOutputWidth - 1;
    for (uint32_t j = 0; j < words; ++j) {
        const uint64_t a0 = LoadWord(first + size_t(j) * 6), a1 = LoadWord(first + size_t(j) * 6 + 3);
        seen |= a0 | a1;
        pairs[j] = a0 + a1;
    }
    for (uint32_t c = 0; c < kChannels; ++c)
        fLastPair[c] = uint32_t(first[size_t(words) * 6 + c]) + first[size_t(words) * 6 + 3 + c];
    fFirstFits = (seen & kHighBits) == 0;
    if (!fFirstFits)
        std::copy_n(first, size_t(words) * 2 * kChannels, fFirstOfPair.data());
}

uint32_t CResizeIntegralDown::FirstPairSum(uint32_t group, uint32_t channel) const
{
    if (group + 1 == fOutputWidth)
        return fLastPair[channel];
    if (!fFirstFits) {
        const size_t at = size_t(group) * 6 + channel;
        return uint32_t(fFirstOfPair[at]) + fFirstOfPair[at + 3];
    }
    // Without carries each lane holds its exact sum; lane order follows memory order.
    const int lane = std::endian::native == std::endian::little ? int(channel) : 3 - int(channel);
    return uint32_t(fPairSums[group] >> (16 * lane)) & 0xFFFF;
}

void CResizeIntegralDown::AveragePairs(const uint16_t* second, uint16_t* destination) const
{
    const uint64_t* pairs = fPairSums.data();
    const uint32_t words = fOutputWidth - 1;
    uint64_t seen = fFirstFits ? 0 : kHighBits;
    if (fFirstFits) {
        for (uint32_t j = 0; j < words; ++j) {
            const uint64_t b0 = LoadWord(second + size_t(j) * 6), b1 = LoadWord(second + size_t(j) * 6 + 3);
            seen |= b0 | b1;
            const uint64_t average = ((pairs[j] + b0 + b1) >> 2) & kLaneMask;
            std::memcpy(destination + size_t(j) * 3, &average, sizeof average);
        }
    }
    for (uint32_t j = (seen & kHighBits) ? 0 : words; j < fOutputWidth; ++j)
        for (uint32_t c = 0; c < kChannels; ++c) {
            const size_t at = size_t(j) * 6 + c;
            destination[size_t(j) * 3 + c] = uint16_t((FirstPairSum(j, c) + second[at] + second[at + 3]) >> 2);
        }
}

void CResizeIntegralDown::SumLine(const uint16_t* source, bool first)
{
    uint32_t* columns = fColumnSums.data();
    const size_t samples = size_t(fFullGroups) * fFactorX * kChannels;
    if (first) {
        for (size_t i = 0; i < samples; ++i)
            columns[i] = source[i];
    } else {
        for (size_t i = 0; i < samples; ++i)
            columns[i] += source[i];
    }
    if (fFilledColumns > fFullGroups) {
        // The partial group counts as a whole one: its sum is weighed up by fx / its pixels,
        // line by line.
        uint32_t partial[kChannels] = {0, 0, 0};
        const uint16_t* q = source + samples;
        for (uint32_t k = 0; k < fInputWidth % fFactorX; ++k, q += 3)
            for (uint32_t c = 0; c < kChannels; ++c)
                partial[c] += q[c];
        uint32_t* last = fSums.data() + size_t(fFullGroups) * kChannels;
        for (uint32_t c = 0; c < kChannels; ++c)
            last[c] = (first ? 0 : last[c]) + uint32_t(partial[c] * fEdgeWeight + 0.5);
    }
}

void CResizeIntegralDown::WriteLine(uint16_t* destination, uint32_t divisor)
{
    uint32_t* sums = fSums.data();
    const uint32_t* p = fColumnSums.data();
    if (fFactorX == 1) {
        std::copy_n(p, size_t(fFullGroups) * kChannels, sums);
    } else if (fFactorX == 2) {
        for (uint32_t j = 0; j < fFullGroups; ++j, p += 6, sums += 3) {
            sums[0] = p[0] + p[3];
            sums[1] = p[1] + p[4];
            sums[2] = p[2] + p[5];
        }
    } else {
        for (uint32_t j = 0; j < fFullGroups; ++j, sums += 3) {
            uint32_t r = 0, g = 0, b = 0;
            for (uint32_t k = 0; k < fFactorX; ++k, p += 3) {
                r += p[0];
                g += p[1];
                b += p[2];
            }
            sums[0] = r;
            sums[1] = g;
            sums[2] = b;
        }
    }
    const uint32_t filled = fFilledColumns * kChannels;
    if (std::has_single_bit(divisor)) {
        const int shift = std::countr_zero(divisor);
        for (uint32_t i = 0; i < filled; ++i)
            destination[i] = uint16_t(fSums[i] >> shift);
    } else {
        for (uint32_t i = 0; i < filled; ++i)
            destination[i] = uint16_t(fSums[i] / divisor);
    }
    // Columns that no source pixel reaches (a width that leaves no partial group for the last
    // column) repeat the last column that has pixels, so every output sample is defined.
    for (uint32_t i = filled; i < fOutputWidth * kChannels; ++i)
        destination[i] = filled >= kChannels ? destination[filled - kChannels + i % kChannels] : 0;
}

void CResizeIntegralDown::ResizeLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced)
{
    consumed = true;
    produced = false;
    if (fLinesOut >= fOutputHeight)
        return;
    const uint32_t n = ++fLinesIn;
    const uint32_t b = n % fFactorY;
    if (fHalving && b == 1 && n < fInputHeight) {
        KeepFirstOfPair(source);
        return;
    }
    if (fHalving && b == 0) {
        AveragePairs(source, destination);
        ++fLinesOut;
        produced = true;
        return;
    }
    SumLine(source, b == 1 || fFactorY == 1);
    if (b == 0) {
        WriteLine(destination, fFactorY * fFactorX);
    } else if (n == fInputHeight) {
        WriteLine(destination, b * fFactorX);   // the last lines, fewer than a group
    } else {
        return;
    }
    ++fLinesOut;
    produced = true;
}

// ------------------------------------------------------------------------------------------------
// Cubic stage

CResizeSpline::CResizeSpline(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
                             bool fullRange)
{
    Init(inputWidth, inputHeight, outputWidth, outputHeight, fullRange);
}

void CResizeSpline::BuildTaps(uint32_t inputLength, uint32_t outputCount, std::vector<sSplineTap>& taps)
{
    taps.resize(outputCount);
    const bool bSpline = debugValue[kSplineWeightsDebugValue] == 1;
    const double length = inputLength;
    uint32_t previous = 0;
    for (uint32_t k = 0; k < outputCount; ++k) {
        // The centre of output k in input coordinates, plus one: D - 1 and D are the taps on
        // either side of it, t its distance from D - 1.
        const double x = ((k + 1.0) * length - length * 0.5) / outputCount + 0.5;
        const uint32_t d = uint32_t(x);
        const double t = x - d;
        sSplineTap& tap = taps[k];
        tap.fStep = d - previous;
        tap.fPosition = d;
        previous = d;
        bSpline ? BSplineWeights(t, tap.fWeight) : CubicConvolutionWeights(t, tap.fWeight);
    }
}

void CResizeSpline::Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
                         bool fullRange)
{
    SetSizes(inputWidth, inputHeight, outputWidth, outputHeight);
    fMaximum = fullRange ? 65535 : 16383;
    fRingCount = 0;
    fPending = -1;
    if (fRing.size() < size_t(outputWidth) * kChannels * 4)
        fRing.resize(size_t(outputWidth) * kChannels * 4);
    if (fColumnsFor[0] != inputWidth || fColumnsFor[1] != outputWidth || fColumnTaps.size() != outputWidth) {
        BuildTaps(inputWidth, outputWidth, fColumnTaps);
        fColumnsFor[0] = inputWidth;
        fColumnsFor[1] = outputWidth;
        // Sample offsets of the four taps; taps before the first pixel read the first, taps past
        // the last read the last.
        fColumnIndex.resize(size_t(outputWidth) * 4);
        const int64_t last = int64_t(inputWidth) - 1;
        for (uint32_t k = 0; k < outputWidth; ++k)
            for (int i = 0; i < 4; ++i)
                fColumnIndex[size_t(k) * 4 + size_t(i)] = uint32_t(
                    std::clamp<int64_t>(int64_t(fColumnTaps[k].fPosition) - 2 + i, 0, std::max<int64_t>(last, 0)) *
                    kChannels);
    }
    if (fLinesFor[0] != inputHeight || fLinesFor[1] != outputHeight || fLineTaps.size() != outputHeight) {
        BuildTaps(inputHeight, outputHeight, fLineTaps);
        fLinesFor[0] = inputHeight;
        fLinesFor[1] = outputHeight;
    }
}

void CResizeSpline::HorizontalPass(const uint16_t* source)
{
    uint16_t* out = RingLine(fRingCount);
    const uint32_t* index = fColumnIndex.data();
    for (uint32_t k = 0; k < fOutputWidth; ++k, out += 3, index += 4) {
        const double* w = fColumnTaps[k].fWeight;
        const uint16_t* p0 = source + index[0];
        const uint16_t* p1 = source + index[1];
        const uint16_t* p2 = source + index[2];
        const uint16_t* p3 = source + index[3];
        for (uint32_t c = 0; c < kChannels; ++c)
            out[c] = ClampSample(w[0] * p0[c] + w[1] * p1[c] + w[2] * p2[c] + w[3] * p3[c], fMaximum);
    }
    ++fRingCount;
}

void CResizeSpline::RepeatNewestLine()
{
    std::memcpy(RingLine(fRingCount), RingLine(fRingCount + 3), size_t(fOutputWidth) * kChannels * sizeof(uint16_t));
    ++fRingCount;
}

void CResizeSpline::WriteOutput(uint16_t* destination)
{
    const sSplineTap& tap = fLineTaps[fLinesOut];
    // Oldest first: the ring line about to be overwritten holds tap D - 2.
    const uint16_t* l0 = RingLine(fRingCount);
    const uint16_t* l1 = RingLine(fRingCount + 1);
    const uint16_t* l2 = RingLine(fRingCount + 2);
    const uint16_t* l3 = RingLine(fRingCount + 3);
    const double* w = tap.fWeight;
    for (uint32_t i = 0; i < fOutputWidth * kChannels; ++i)
        destination[i] = ClampSample(w[0] * l0[i] + w[1] * l1[i] + w[2] * l2[i] + w[3] * l3[i], fMaximum);
    ++fLinesOut;
    fPending = fLinesOut < fOutputHeight ? int32_t(fLineTaps[fLinesOut].fStep) : 0;
}

void CResizeSpline::ResizeLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced)
{
    consumed = false;
    produced = false;
    if (fLinesOut >= fOutputHeight || fOutputWidth == 0 || fInputWidth == 0)
        return;
    if (fPending < 0) {
        HorizontalPass(source);
        const uint32_t step = fLineTaps[0].fStep;
        // The first line stands in for the lines above the image.
        if (step <= 1) {
            RepeatNewestLine();
            if (step == 0)
                RepeatNewestLine();
        }
        fPending = step == 0 ? 1 : step == 1 ? 2 : int32_t(step) + 1;
        ++fLinesIn;
        // A one-line image: its only line is also the last, which is never reported consumed.
        consumed = fLinesIn < fInputHeight;
        return;
    }
    if (fPending == 0) {
        WriteOutput(destination);
        produced = true;
        return;
    }
    if (fPending == 1) {
        if (fLinesIn < fInputHeight)
            HorizontalPass(source);
        else
            RepeatNewestLine();   // the bottom edge repeats the last line
        WriteOutput(destination);
        produced = true;
    } else {
        HorizontalPass(source);
        --fPending;
    }
    ++fLinesIn;
    consumed = fLinesIn < fInputHeight;
}

// ------------------------------------------------------------------------------------------------
// Both stages

CResize::CResize(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
                 bool fullRange)
{
    Init(inputWidth, inputHeight, outputWidth, outputHeight, fullRange);
}

CResize::~CResize() = default;

uint32_t CResize::IntermediateSize(uint32_t length, uint32_t target)
{
    if (target == 0 || 2 * uint64_t(target) > length)
        return length;
    const uint32_t q = length / target;
    const uint32_t r = length % target;
    const uint32_t start = target - r < (q + 1) / 2 ? q + 1 : q;
    // The factor near the ratio that divides the length most evenly; ties keep the larger.
    uint32_t best = 1;
    uint32_t bestDistance = start;
    for (uint32_t i = start; i > q / 2 && bestDistance > 0; --i) {
        const uint32_t rest = length % i;
        const uint32_t distance = std::min(rest, i - rest);
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    const uint32_t rest = length % best;
    return length / best + (best - rest < rest ? 1 : 0);
}

void CResize::Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
                   bool fullRange)
{
    SetSizes(inputWidth, inputHeight, outputWidth, outputHeight);
    fPending = false;
    fUseReduce = fUseSpline = false;
    fEmpty = inputWidth == 0 || inputHeight == 0 || outputWidth == 0 || outputHeight == 0;
    if (fEmpty) {
        DebugMessage("CResize::Init(%u, %u, %u, %u) has nothing to resize", inputWidth, inputHeight, outputWidth,
                     outputHeight);
        fIntermediateWidth = fIntermediateHeight = 0;
        return;
    }
    // An axis that is nearly a whole multiple of its target is reduced by that multiple alone,
    // dropping the few pixels or lines left over.
    const auto axis = [](uint32_t length, uint32_t target, uint32_t& read, uint32_t& intermediate) {
        const uint32_t q = length / target;
        const uint32_t r = length - q * target;
        if (r < q) {
            read = q * target;
            intermediate = target;
        } else {
            read = length;
            intermediate = IntermediateSize(length, target);
        }
    };
    uint32_t readWidth, readHeight;
    axis(inputWidth, outputWidth, readWidth, fIntermediateWidth);
    axis(inputHeight, outputHeight, readHeight, fIntermediateHeight);

    fUseReduce = fIntermediateWidth < readWidth || fIntermediateHeight < readHeight;
    if (fUseReduce) {
        if (fReduce)
            fReduce->Init(readWidth, readHeight, fIntermediateWidth, fIntermediateHeight);
        else
            fReduce = std::make_unique<CResizeIntegralDown>(readWidth, readHeight, fIntermediateWidth,
                                                            fIntermediateHeight);
    }
    fUseSpline = fIntermediateWidth != outputWidth || fIntermediateHeight != outputHeight;
    if (fUseSpline) {
        if (fSpline)
            fSpline->Init(fIntermediateWidth, fIntermediateHeight, outputWidth, outputHeight, fullRange);
        else
            fSpline = std::make_unique<CResizeSpline>(fIntermediateWidth, fIntermediateHeight, outputWidth,
                                                      outputHeight, fullRange);
    }
    if (fUseReduce && fUseSpline && fIntermediate.size() < size_t(fIntermediateWidth) * kChannels)
        fIntermediate.resize(size_t(fIntermediateWidth) * kChannels);
}

void CResize::ResizeLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced)
{
    // Past the last output line nothing changes; the line counts as taken so that no caller
    // waits on it.
    consumed = true;
    produced = false;
    if (fEmpty || fLinesOut >= fOutputHeight)
        return;
    if (fUseReduce && fUseSpline) {
        bool reduced = false;
        if (!fPending)
            fReduce->ResizeLine(source, fIntermediate.data(), consumed, reduced);
        if (reduced || fPending) {
            fSpline->ResizeLine(fIntermediate.data(), destination, consumed, produced);
            fPending = !consumed;
        }
    } else if (fUseReduce) {
        fReduce->ResizeLine(source, destination, consumed, produced);
    } else if (fUseSpline) {
        fSpline->ResizeLine(source, destination, consumed, produced);
    } else {
        std::memcpy(destination, source, size_t(fInputWidth) * kChannels * sizeof(uint16_t));
        produced = true;
    }
    fLinesIn += consumed;
    fLinesOut += produced;
}

// ------------------------------------------------------------------------------------------------
// Thumbnail reducer

CIntegralDownsizer::CIntegralDownsizer(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth,
                                       uint32_t outputHeight)
{
    Init(inputWidth, inputHeight, outputWidth, outputHeight);
}

CIntegralDownsizer::~CIntegralDownsizer() = default;

void CIntegralDownsizer::Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight)
{
    fInputWidth = inputWidth;
    fInputHeight = inputHeight;
    fOutputWidth = outputWidth;
    fOutputHeight = outputHeight;
    fLineCount = 0;
    fLinesOut = 0;
    fFactor = 0;
    fLastGroupWidth = 0;
    if (outputWidth == 0 || outputWidth > inputWidth)
        return;   // cannot enlarge
    // The larger factor when the last group still gets at least one pixel; else the smaller
    // one, and the pixels past the last group are left out.
    const uint64_t c = inputWidth / outputWidth;
    if (uint64_t(outputWidth) * (c + 1) < uint64_t(inputWidth) + c + 1) {
        fFactor = uint32_t(c + 1);
        fLastGroupWidth = int32_t(inputWidth - (outputWidth - 1) * (c + 1));
    } else {
        fFactor = uint32_t(c);
        fLastGroupWidth = int32_t(c);
    }
    if (fSums.size() < size_t(outputWidth) * kChannels)
        fSums.resize(size_t(outputWidth) * kChannels);
    std::fill(fSums.begin(), fSums.end(), 0u);
}

int32_t CIntegralDownsizer::PushLine(const uint16_t* source, uint16_t* destination)
{
    if (fFactor == 0)
        return kCannotReduce;
    // The height asked for is all there is: lines past it are taken without output, so a caller
    // that sized its image by the output height is never written past its end.
    if (fLinesOut >= fOutputHeight)
        return kTaken;
    const uint32_t r = ++fLineCount % fFactor;
    const bool replace = r == 1 || fFactor == 1;
    for (uint32_t i = 0; i < fOutputWidth; ++i) {
        uint32_t sum[kChannels] = {0, 0, 0};
        const uint32_t first = i * fFactor;
        const uint32_t end = std::min(first + fFactor, fInputWidth);
        for (uint32_t x = first; x < end; ++x)
            for (uint32_t c = 0; c < kChannels; ++c)
                sum[c] += source[size_t(x) * kChannels + c];
        for (uint32_t c = 0; c < kChannels; ++c)
            fSums[size_t(i) * kChannels + c] = replace ? sum[c] : fSums[size_t(i) * kChannels + c] + sum[c];
    }
    if (r != 0)
        return kTaken;
    const uint32_t whole = fFactor * fFactor;
    const uint32_t last = uint32_t(fLastGroupWidth) * fFactor;
    for (uint32_t i = 0; i < fOutputWidth * kChannels; ++i)
        destination[i] = uint16_t(fSums[i] / (i / kChannels + 1 < fOutputWidth ? whole : last));
    ++fLinesOut;
    return kOutputReady;
}
