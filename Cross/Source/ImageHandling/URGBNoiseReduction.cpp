/*
 * Smooths 16-bit RGB pixels by replacing an inner pixel with the mean of those neighbours whose
 * luma and channels lie close enough to its own. Steps and thresholds are set at construction. Run
 * then picks one of four loops, keeps an unfiltered copy for the windows to read (or lets the
 * default loop roll rows through a ring instead), filters into the image and subtracts the black
 * offset. The two vector loops work on whole blocks of eight columns, leave the borders to a
 * kernel 8 band filter, and hand over to the scalar loop when the kernel does not fit.
 */
#include "URGBNoiseReduction.h"

#include "UDebugManager.h"
#include "URgbImage.h"
#include "UTaskQueues.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {
constexpr double kSignShiftGain = 2.0;
constexpr double kScalingBase = 2.0;
constexpr int32_t kKernelStep = 8;

// Runs in the constructor's initialiser list, before the base class exists, so it is a free
// function that touches no member.
sNoiseReductionParams BaseParams(const sRGBNrParams& p)
{
    sNoiseReductionParams base;
    base.fImage = p.fImage;
    base.fWidth = p.fWidth;
    base.fHeight = p.fHeight;
    base.fChannels = 3;
    base.fBlackOffset = p.fBlackOffset;
    base.fCorrectedBlackSD = p.fCorrectedBlackStdDev;
    base.fIntegrationTimeMs = p.fIntegrationTimeMs;
    base.fSignShiftGain = kSignShiftGain;
    base.fDigitalGain = p.fDigitalGain;
    base.fAnalogGain = p.fAnalogGain;
    base.fScalingBase = kScalingBase;
    base.fNoiseFilterBias = p.fNoiseFilterBias;
    base.fSignShiftHint = p.fSignShiftHint;
    base.fWhiteLevel = p.fWhiteLevel;
    base.fQueues = p.fQueues;
    base.fUseSimd = p.fUseSimd;
    base.fFileName = nullptr;
    base.fKernelStep = kKernelStep;
    base.fKernelAdder = 0;
    base.fSmallestKernel = 2;
    base.fNrFixMode = 0;
    return base;
}

// Processor seconds since start, the way the timing lines report them.
double SecondsSince(std::clock_t start)
{
    return double(int32_t(std::clock() - start)) / 1000000.0;
}

struct sCentre {
    int32_t r, g, b, sum;
};

inline sCentre PixelAt(const uint16_t* p)
{
    return {p[0], p[1], p[2], int32_t(p[0]) + p[1] + p[2]};
}

struct sAccumulator {
    int32_t r = 0, g = 0, b = 0, n = 0;

    // Both tests are strict: a threshold of 0 rejects even the centre pixel, and 1 accepts equal
    // values only. With a centre of (100, 100, 100), a luma threshold of 12 and a channel
    // threshold of 8, (105, 104, 102) passes with a sum difference of 11, while (107, 100, 105)
    // fails on its 12 although each channel is near enough.
    void TestAndAdd(const uint16_t* p, const sCentre& c, int32_t lumaThr, int32_t channelThr)
    {
        const int32_t pr = p[0], pg = p[1], pb = p[2];
        if (std::abs(pr + pg + pb - c.sum) < lumaThr && std::abs(pr - c.r) < channelThr
            && std::abs(pg - c.g) < channelThr && std::abs(pb - c.b) < channelThr)
            Add(p);
    }
    // The int32_t sums hold up to 32768 samples at full scale (32768 x 65535 is just below 2^31),
    // which bounds the number of samples a window may take.
    void Add(const uint16_t* p)
    {
        r += p[0];
        g += p[1];
        b += p[2];
        ++n;
    }
    void Store(uint16_t* d, const sCentre& c) const
    {
        // Covers the empty window, where the division would be by zero, as well as a single match.
        // Otherwise the integer division cuts the fraction off: a sum of 302 over 3 samples gives
        // 100.
        if (n < 2) {
            d[0] = uint16_t(c.r);
            d[1] = uint16_t(c.g);
            d[2] = uint16_t(c.b);
        } else {
            d[0] = uint16_t(r / n);
            d[1] = uint16_t(g / n);
            d[2] = uint16_t(b / n);
        }
    }
};
}   // namespace

CRGBNoiseReduction::CRGBNoiseReduction(const sRGBNrParams& params) : CNoiseReduction(BaseParams(params))
{
    // Must come after the base constructor, since it derives the steps from fKX and the thresholds
    // from fNoiseLevel and the scalings.
    SetStepsAndThresholds();
}

void CRGBNoiseReduction::SetStepsAndThresholds()
{
    int32_t step = 1;
    // Looks for the largest step, at most an eighth of the kernel, that divides the kernel, so
    // that the offsets counted up from -fKX land on 0 and the window contains its centre. A kernel
    // of 24 gives 3; 35 starts at 4 and falls through 3 and 2 to 1.
    if (fKX >= 9) {
        step = fKX / 8;
        while (step > 1 && fKX % step != 0)
            --step;
    }
    fSkipX = fSkipY = step;

    // A step of 0 or less would never leave the window; such a key is refused.
    for (const char* key : {"NRSKipX", "NRSKipY"}) {
        if (!IsDebugKeySet(key))
            continue;
        // The last letter of the key, at index 6, selects which of the two steps the value goes
        // to. On a refused value the step derived above stays in force.
        const int32_t value = KeyTrunc(key);
        if (value <= 0) {
            DebugMessage("CRGBNoiseReduction: %s=%d is not a usable step, keeping %d", key, value, step);
            continue;
        }
        (key[6] == 'X' ? fSkipX : fSkipY) = value;
    }
    // Read after the step was derived, so a kernel set here leaves the steps alone. The value is
    // taken as it comes, 0 and negatives included: the scalar and FPGA loops test for that
    // themselves, and the vector loops accept only 8, 16, 24 and 32.
    if (IsDebugKeySet("NRKernX"))
        fKX = KeyTrunc("NRKernX");
    if (IsDebugKeySet("NRKernY"))
        fKY = KeyTrunc("NRKernY");

    fLumaThr = TruncToInt(fNoiseLevel * fScalingAverages);
    fChannelThr = TruncToInt((fNoiseLevel * 4.0) * fScalingChannel);
    if (fLogNr >= 2)
        DebugMessage("RGB NoiseLevel=%g KernSize=%d x %d Skip=%d x %d LumaThr=%d ChannelThr=%d", fNoiseLevel, fKX,
                     fKY, fSkipX, fSkipY, fLumaThr, fChannelThr);
}

// Lowers the luma threshold as the kernel grows, and moves kernels 24 and 32 down one size when
// the bias is too small for them. Only one branch runs per call: a 32 reduced to 24 gets the
// factor 0.6 and is not examined again as a 24. The steps are not recomputed here.
void CRGBNoiseReduction::ClampKernelAndThresholds()
{
    const int32_t half = TruncToInt(fCorrectedBlackStdDev * 0.5);
    const int32_t bias = fNoiseFilterBias;
    if (fKX == 16) {
        fLumaThr = TruncToInt(fLumaThr * 0.6);
    } else if (fKX == 24) {
        if (bias > 4) {
            fLumaThr = TruncToInt(fLumaThr * 0.5);
        } else {
            fKX = fKY = 16;
            fLumaThr = TruncToInt(fLumaThr * 0.6);
        }
    } else if (fKX == 32) {
        if (bias > 9) {
            fLumaThr = TruncToInt(fLumaThr * 0.5);
        } else {
            fKX = fKY = 24;
            fLumaThr = TruncToInt(fLumaThr * 0.6);
        }
    } else if (fKX == 8) {
        // With a bias above 0 the threshold of a kernel of 8 stays as it is; otherwise half the
        // corrected black deviation is its ceiling.
        if (fLumaThr > half && bias <= 0)
            fLumaThr = half;
    } else {
        fKX = std::max(fKX, 8);
        fKY = std::max(fKY, 8);
        // The order of the two limits matters: the floor of 4 is applied last and wins over a
        // smaller ceiling. With half at 2, a threshold of 50 becomes 2 and then 4.
        fLumaThr = std::min(fLumaThr, half);
        fLumaThr = std::max(fLumaThr, 4);
    }
    // Keeps the channel threshold at no more than four times the final luma threshold, so it has
    // to follow the branches above: with luma at 60, a channel threshold of 300 drops to 240. The
    // product is formed in 64 bits because four times a large threshold would overflow an int32_t.
    fChannelThr = int32_t(std::min<int64_t>(fChannelThr, int64_t(4) * fLumaThr));
}

// The vector loops are chosen from a kernel of 7 upwards although they have kernels for 8, 16, 24
// and 32 only; the sizes between reach the scalar loop through their own fallback.
CRGBNoiseReduction::eLoop CRGBNoiseReduction::ChooseLoop() const
{
    if (fUseSimd && fKX >= 7)
        return IsDebugKeySet("useRGBSIMDLoop") ? eLoop::eSimpleSimd : eLoop::eVectorInterleaved;
    return IsDebugKeySet("RGBNrFPGALoop") ? eLoop::eFPGA : eLoop::eScalar;
}

bool CRGBNoiseReduction::Run()
{
    const bool dump = IsDebugKeySet("DumpNr");
    if (dump)
        CRGBImage::DumpRawBuffer(fWidth, fHeight, fImage, "befRgbNr");

    const eLoop loop = ChooseLoop();
    const bool vector = loop == eLoop::eSimpleSimd || loop == eLoop::eVectorInterleaved;
    // The default loop filters the image in place through a ring of rows: no copy of the image.
    fRollingRows = loop == eLoop::eVectorInterleaved && RollsRows();
    if (vector) {
        // Tested even when the rows will roll and the buffer stays unfilled. Returning false here
        // leaves the image unfiltered and the black offset in place.
        if (!fSrcData_da) {
            DebugMessage("fSrcData_da NULL in CRGBNoiseReduction::Run()");
            return false;
        }
        if (!fRollingRows)
            std::memcpy(fSrcData_da, fImage, size_t(fSrcBytes));
    } else {
        if (!fSrcData) {
            DebugMessage("fSrcData NULL in CRGBNoiseReduction::Run()");
            return false;
        }
        std::memcpy(fSrcData, fImage, size_t(fSrcBytes));
    }
    if (fTestDarkPixels) {
        // The count covers the copy just made, wherever it starts.
        uint16_t* base = fSrcData;
        // Points the test at whichever buffer holds the unfiltered pixels for this loop; when the
        // rows roll that is the image itself, still untouched at this point. The old pointer has
        // to come back afterwards, because the scalar and FPGA loops and the vector fallback use
        // fSrcData as their source.
        fSrcData = fRollingRows ? fImage : vector ? fSrcData_da : fSrcData;
        TestDarkPixels();
        fSrcData = base;
    }

    switch (loop) {
    case eLoop::eFPGA:
        FPGALoop();
        break;
    case eLoop::eScalar:
        ScalarLoop();
        break;
    case eLoop::eSimpleSimd:
        SimpleSimdLoop();
        break;
    case eLoop::eVectorInterleaved:
        VectorInterleavedLoop();
        break;
    }

    // An aborted loop simply returns, so this step still runs on a partly filtered image and Run
    // still returns true.
    const int32_t truncated = SubtractOffset();
    if (fLogNr >= 2)
        DebugMessage("Black Offset Subtracted %d; Ntrunc=%d", fBlackOffset, truncated);
    if (fQueues) {
        uint16_t done = 0, total = 0;
        fQueues->GetProgress(done, total);
        fQueues->SetDone(done);
    }
    if (dump)
        CRGBImage::DumpRawBuffer(fWidth, fHeight, fImage, "afterRgbNr");
    return true;
}

// Acts only on rows that are multiples of 32, so an abort can go unnoticed for up to 31 rows.
// Progress is counted in units of 32 rows: row 64 reports 2.
bool CRGBNoiseReduction::ContinueAfterRow(int32_t y)
{
    if (!fQueues || y % 32 != 0)
        return true;
    if (fQueues->IsAborted())
        return false;
    fQueues->ReportProgress(y / 32);
    return true;
}

// Averages over a half-open window, -k up to but not including k on both axes: 16 x 16 samples for
// kernel 8 and step 1. Nothing is checked against the image bounds, so the caller must keep x in
// kx .. width - kx and y in ky .. height - ky, and pass steps above 0. src is the whole image, out
// the start of one row; out must not be a row that a later window still reads, or filtered values
// would feed back into the means.
void CRGBNoiseReduction::FilterReferenceRow(const uint16_t* src, uint16_t* out, int32_t width, int32_t y, int32_t x0,
                                            int32_t x1, int32_t kx, int32_t ky, int32_t skipX, int32_t skipY,
                                            int32_t channelThr, int32_t lumaThr)
{
    const int64_t stride = int64_t(width) * 3;
    for (int32_t x = x0; x < x1; ++x) {
        const int64_t at = y * stride + int64_t(x) * 3;
        const sCentre c = PixelAt(src + at);
        sAccumulator sum;
        for (int32_t dy = -ky; dy < ky; dy += skipY) {
            const uint16_t* row = src + at + dy * stride;
            for (int32_t dx = -kx; dx < kx; dx += skipX)
                sum.TestAndAdd(row + int64_t(dx) * 3, c, lumaThr, channelThr);
        }
        sum.Store(out + int64_t(x) * 3, c);
    }
}

void CRGBNoiseReduction::FilterReferenceRows(const uint16_t* src, uint16_t* dst, int32_t width, int32_t y0,
                                             int32_t y1, int32_t x0, int32_t x1, int32_t kx, int32_t ky,
                                             int32_t skipX, int32_t skipY, int32_t channelThr, int32_t lumaThr)
{
    const int64_t stride = int64_t(width) * 3;
    for (int32_t y = y0; y < y1; ++y)
        FilterReferenceRow(src, dst + y * stride, width, y, x0, x1, kx, ky, skipX, skipY, channelThr, lumaThr);
}

void CRGBNoiseReduction::ScalarLoop()
{
    const std::clock_t start = std::clock();
    // A kernel of 0 or less has an empty window: every pixel keeps its value, and the margins it
    // would give are not read.
    if (fKX > 0 && fKY > 0 && fSkipX > 0 && fSkipY > 0) {
        // Rows and columns within a kernel of the border are never written and keep the values the
        // image came with. Rows go one at a time so that an abort can take effect between them.
        for (int32_t y = fKY; y < fHeight - fKY; ++y) {
            FilterReferenceRows(fSrcData, fImage, fWidth, y, y + 1, fKX, fWidth - fKX, fKX, fKY, fSkipX, fSkipY,
                                fChannelThr, fLumaThr);
            if (!ContinueAfterRow(y))
                break;
        }
    }
    if (fLogNr >= 1)
        DebugMessage("Scalar RGBNoiseReduction of %d x %d pixels took %f secs", fWidth, fHeight,
                     SecondsSince(start));
}

// Shrinks the thresholds for the second pass as the first one averages more samples, since the
// noise of a mean falls with the square root of their number. With kernel 16, step 2, a = 1 and b
// = 0.1, q is 8 and the factor 0.1 + 0.354 = 0.454. The floor of 0.2 stops long kernels from
// closing the thresholds altogether.
double CRGBNoiseReduction::FPGASecondPassFactor(int32_t kx, int32_t skipX, double a, double b)
{
    // A kernel below its step leaves one sample per side: taken as one step.
    const int32_t q = skipX > 0 ? std::max(kx / skipX, 1) : 1;
    return std::max(0.2, b + a / std::sqrt(double(q)));
}

// Splits the square window into a horizontal pass and a vertical one. Both windows include their
// far end, unlike the reference filter: kernel 8 with step 1 takes 17 samples per pass.
void CRGBNoiseReduction::FPGALoop()
{
    const std::clock_t start = std::clock();
    const bool reuseOddY = IsDebugKeySet("NrreuseOddY");
    if (IsDebugKeySet("IsoGainNr")) {
        const int64_t v = KeyTrunc("IsoGainNr");
        // Multiplied in 64 bits and clamped, so a large key value saturates instead of overflowing
        // the int32_t threshold.
        fLumaThr = int32_t(std::clamp<int64_t>(v * fLumaThr, INT32_MIN, INT32_MAX));
        fChannelThr = int32_t(std::clamp<int64_t>(v * fChannelThr, INT32_MIN, INT32_MAX));
    }
    const int64_t stride = int64_t(fWidth) * 3;
    const bool usable = fKX > 0 && fKY > 0 && fSkipX > 0 && fSkipY > 0;

    if (usable) {
        for (int32_t y = fKY; y < fHeight - fKY; ++y) {
            for (int32_t x = fKX; x < fWidth - fKX; ++x) {
                const int64_t at = y * stride + int64_t(x) * 3;
                const sCentre c = PixelAt(fSrcData + at);
                sAccumulator sum;
                for (int32_t dx = -fKX; dx <= fKX; dx += fSkipX)
                    sum.TestAndAdd(fSrcData + at + int64_t(dx) * 3, c, fLumaThr, fChannelThr);
                sum.Store(fImage + at, c);
            }
            if (!ContinueAfterRow(y))
                break;
        }
    }

    // The vertical pass must read finished horizontal means, so the first result becomes the new
    // source and the unfiltered copy is lost. The top and bottom fKY rows, which the first pass
    // skipped, enter the vertical windows unfiltered.
    std::memcpy(fSrcData, fImage, size_t(fSrcBytes));
    const double a = IsDebugKeySet("ap1NrFactor") ? GetDebugKeyValue("ap1NrFactor") : 1.0;
    const double b = IsDebugKeySet("be1NrFactor") ? GetDebugKeyValue("be1NrFactor") : 0.1;
    const double f = FPGASecondPassFactor(fKX, fSkipX, a, b);
    fLumaThr = TruncToInt(fLumaThr * f);
    fChannelThr = TruncToInt(fChannelThr * f);

    if (usable) {
        for (int32_t y = fKY; y < fHeight - fKY; ++y) {
            for (int32_t x = fKX; x < fWidth - fKX; ++x) {
                const int64_t at = y * stride + int64_t(x) * 3;
                const sCentre c = PixelAt(fSrcData + at);
                sAccumulator sum;
                for (int32_t dy = -fKY; dy <= fKY; dy += fSkipY)
                    sum.TestAndAdd(fSrcData + at + dy * stride, c, fLumaThr, fChannelThr);
                sum.Store(fImage + at, c);
            }
            if (!ContinueAfterRow(y))
                break;
            if (!reuseOddY)
                continue;
            if (y + 1 >= fHeight - fKY)
                break;
            // The next row from a window shifted by one row, its centre taken untested.
            for (int32_t x = fKX; x < fWidth - fKX; ++x) {
                const int64_t at = (y + 1) * stride + int64_t(x) * 3;
                const sCentre c = PixelAt(fSrcData + at);
                sAccumulator sum;
                // Offsets count from row y + 1. With fKY 8 and step 1 they run from -9 to -2, then
                // come the centre, 1 to 6, and 8: sixteen samples. The furthest row up is y - fKY,
                // the same as for row y, so it is still inside the image; the furthest down is
                // covered by the bound tested above.
                for (int32_t dy = -(fKY + 1); dy < -1; dy += fSkipY)
                    sum.TestAndAdd(fSrcData + at + dy * stride, c, fLumaThr, fChannelThr);
                sum.Add(fSrcData + at);
                for (int32_t dy = 1; dy < fKY - 1; dy += fSkipY)
                    sum.TestAndAdd(fSrcData + at + dy * stride, c, fLumaThr, fChannelThr);
                sum.TestAndAdd(fSrcData + at + fKY * stride, c, fLumaThr, fChannelThr);
                sum.Store(fImage + at, c);
            }
            // Row y + 1 is done, so together with the loop's own increment y moves on by two.
            ++y;
        }
    }
    if (fLogNr >= 1)
        DebugMessage("FPGALoop of %d x %d pixels took %f secs", fWidth, fHeight, SecondsSince(start));
}

// The scalar loop reads fSrcData, whereas Run put the copy into fSrcData_da for the vector loops;
// it is moved over first. memmove tolerates the two buffers overlapping. This relies on the copy
// having been made, which RollsRows guarantees.
void CRGBNoiseReduction::ScalarLoopFromVectorCopy(const char* why)
{
    DebugMessage("CRGBNoiseReduction: %s; running the scalar loop", why);
    if (fSrcData_da != fSrcData)
        std::memmove(fSrcData, fSrcData_da, size_t(fSrcBytes));
    ScalarLoop();
}

// Works with kernel 8 and step 1 whatever fKX is, to reach the borders a larger kernel leaves out.
// It reads fSrcData_da, so it is usable only when Run has filled that copy.
void CRGBNoiseReduction::BandFilter(int32_t y0, int32_t y1, int32_t x0, int32_t x1)
{
    constexpr int32_t k = 8;
    y0 = std::max(y0, k);
    y1 = std::min(y1, fHeight - k);
    x0 = std::max(x0, k);
    x1 = std::min(x1, fWidth - k);
    for (int32_t y = y0; y < y1; ++y)
        BandRow(fSrcData_da, fImage + y * (int64_t(fWidth) * 3), y, x0, x1);
}

void CRGBNoiseReduction::BandRow(const uint16_t* source, uint16_t* out, int32_t y, int32_t x0, int32_t x1)
{
    constexpr int32_t k = 8;
    // Limits the columns to where a kernel of 8 fits; callers can therefore pass empty or too wide
    // ranges, and rows too close to the top or bottom do nothing.
    x0 = std::max(x0, k);
    x1 = std::min(x1, fWidth - k);
    if (y >= k && y < fHeight - k && x0 < x1)
        FilterReferenceRow(source, out, fWidth, y, x0, x1, k, k, 1, 1, fChannelThr, fLumaThr);
}

// With the sign shift the samples are compared at half scale, so the thresholds are halved too:
// 101 becomes 50. The lanes are signed 16 bits, hence the clamp: 40000 becomes 32767 without the
// shift and 20000 with it.
sRGBNrSimdThresholds CRGBNoiseReduction::SimdThresholds(int32_t channelThr, int32_t lumaThr, bool signShift)
{
    auto narrow = [](int32_t v) { return int16_t(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX)); };
    sRGBNrSimdThresholds t;
    t.fChannel = narrow(signShift ? channelThr / 2 : channelThr);
    t.fLuma = narrow(signShift ? lumaThr / 2 : lumaThr);
    return t;
}

namespace {
inline int32_t SimpleLuma(const uint16_t* p)
{
    // Weighs red and blue a quarter each and green a half, rounding both averages up, then halves
    // the result so that full scale gives 32767 and fits a signed 16-bit lane. For (100, 200, 51)
    // the steps are 76, 138 and 69.
    return ((((int32_t(p[0]) + p[2] + 1) >> 1) + p[1] + 1) >> 1) >> 1;
}

// The single-precision mean rounded half to even, as the vector division does it.
inline uint16_t RoundedMean(int32_t sum, int32_t count)
{
    // Ties go to the even neighbour under the default rounding mode: 5 / 2 gives 2 and 7 / 2 gives
    // 4, unlike the truncating division in sAccumulator.
    const float q = float(sum) / float(count);
    return uint16_t(std::clamp(std::nearbyint(q), 0.0f, 65535.0f));
}
}   // namespace

// Writes whole blocks of eight, so x1 - x0 must be a multiple of 8: a range of 8 to 20 would write
// up to column 23. The window is 2k rows by 2k + 1 columns, 16 x 17 for k = 8, which needs x0 >= k
// and x1 <= width - k.
void RGBNrSimpleBlocksPlain(const uint16_t* src, uint16_t* dst, int32_t width, int32_t y, int32_t x0, int32_t x1,
                            int32_t k, sRGBNrSimdThresholds t)
{
    const int64_t stride = int64_t(width) * 3;
    for (int32_t x = x0; x < x1; x += 8) {
        for (int32_t lane = 0; lane < 8; ++lane) {
            const int64_t at = y * stride + int64_t(x + lane) * 3;
            const uint16_t* c = src + at;
            const int32_t yc = SimpleLuma(c);
            int32_t sum[3] = {0, 0, 0}, n = 0;
            for (int32_t dy = -k; dy < k; ++dy) {
                for (int32_t dx = -k; dx <= k; ++dx) {
                    const uint16_t* p = c + dy * stride + int64_t(dx) * 3;
                    if (std::abs(SimpleLuma(p) - yc) < t.fLuma && std::abs((p[0] >> 1) - (c[0] >> 1)) < t.fChannel
                        && std::abs((p[1] >> 1) - (c[1] >> 1)) < t.fChannel
                        && std::abs((p[2] >> 1) - (c[2] >> 1)) < t.fChannel) {
                        sum[0] += p[0];
                        sum[1] += p[1];
                        sum[2] += p[2];
                        ++n;
                    }
                }
            }
            // No match at all happens when a threshold is 0 or less, as even the centre then fails
            // the strict test; the pixel is passed through unchanged.
            for (int32_t ch = 0; ch < 3; ++ch)
                dst[at + ch] = n > 0 ? RoundedMean(sum[ch], n) : c[ch];
        }
    }
}

void CRGBNoiseReduction::SimpleSimdLoop()
{
    const int32_t k = fKX;
    if (k != 8 && k != 16 && k != 24 && k != 32) {
        ScalarLoopFromVectorCopy("the simple vector loop has no kernel of this size");
        return;
    }
    // The window's height follows KX; the rows it reads must lie in the image.
    if (fKY < k) {
        ScalarLoopFromVectorCopy("the simple vector loop does not fit this kernel and image");
        return;
    }
    const std::clock_t start = std::clock();
    const bool vector = !IsDebugKeySet("nosimd") && !IsDebugKeySet("noSimd");
    const sRGBNrSimdThresholds t = SimdThresholds(fChannelThr, fLumaThr, fSignShift);
    const int32_t phase = GetSimdPhase(true, fImage);
    const int32_t first = k + phase;   // the first block's column
    const int32_t bandLeft = std::min(first, 8);

    // Rows above fKY are too near the top for the full kernel and get the kernel 8 filter, from
    // row 10 on. With fKY at 10 or less there is nothing for it to do.
    if (fKY >= 11)
        BandFilter(10, fKY, bandLeft, fWidth - 8);
    int32_t y = fKY;
    for (; y < fHeight - fKY; ++y) {
        BandFilter(y, y + 1, bandLeft, first);
        // Whole blocks only: a block reaching past W - KX would take the next row's first pixels
        // as its neighbours and write into the right margin. The columns left over go to the
        // right band.
        const int32_t end = first + std::max(0, (fWidth - k - first) / 8 * 8);
        // For a width of 100, KX 16 and no phase, the blocks cover columns 16 to 79 and the right
        // band 80 to 91. In a narrow image end equals first, and the band takes everything from
        // there.
        if (end > first) {
            // A false result from the vector kernel sends the same range to the plain one.
            if (!vector || !RGBNrSimpleBlocksSSE2(fSrcData_da, fImage, fWidth, y, first, end, k, t))
                RGBNrSimpleBlocksPlain(fSrcData_da, fImage, fWidth, y, first, end, k, t);
        }
        BandFilter(y, y + 1, end, fWidth - 8);
        if (!ContinueAfterRow(y))
            return;
    }
    // y is carried out of the loop on purpose: when the image is shorter than 2 x fKY no row ran
    // and y is still fKY, so this band continues where the top one stopped.
    BandFilter(y, fHeight - 8, bandLeft, fWidth - 8);
    if (fLogNr >= 1)
        DebugMessage("Simple SIMD RGBNoiseReduction of %d x %d pixels took %f secs", fWidth, fHeight,
                     SecondsSince(start));
}

namespace {
inline int16_t Sat16(int32_t v)
{
    return int16_t(std::clamp<int32_t>(v, INT16_MIN, INT16_MAX));
}

inline uint16_t Avg16(uint32_t a, uint32_t b)
{
    return uint16_t((a + b + 1) >> 1);
}

// max(a, b) - min(a, b) formed modulo 2^16 and read as signed 16 bits.
inline int16_t SpreadOf(int16_t a, int16_t b)
{
    // For example, 30000 and -10000 are 40000 apart, which reads as -25536.
    return int16_t(uint16_t(std::max(a, b) - std::min(a, b)));
}

inline int16_t RoundedMean16(uint32_t sum, int32_t count)
{
    const float q = std::nearbyint(float(int32_t(sum)) / float(count));
    // Only the low 16 bits of the mean are kept, so an unsigned mean above 32767 comes back as a
    // negative number with the same bits: a sum of 80000 over 2 gives 40000, stored as -25536.
    return int16_t(uint16_t(uint32_t(int32_t(q))));
}
}   // namespace

// Gives a luma of (R + 2G + B) / 4 and the differences G - R and G - B, offset by 16383. Without
// the sign shift (1000, 1200, 900) becomes 1075, 16583 and 16683. With it the samples are halved
// first and the differences taken at a quarter scale, giving 538, 16433 and 16458; there the
// offset keeps the differences within 0 .. 32766, so they can be summed as unsigned values.
sLumaChroma LumaChromaOf(const uint16_t* rgb, bool signShift)
{
    if (signShift) {
        const uint16_t r = rgb[0] >> 1, g = rgb[1] >> 1, b = rgb[2] >> 1;
        return {int16_t(Avg16(Avg16(r, b), g)), Sat16((g >> 1) - (r >> 1) + 16383),
                Sat16((g >> 1) - (b >> 1) + 16383)};
    }
    return {int16_t(Avg16(Avg16(rgb[0], rgb[2]), rgb[1])), Sat16(int16_t(uint16_t(rgb[1] - rgb[0])) + 16383),
            Sat16(int16_t(uint16_t(rgb[1] - rgb[2])) + 16383)};
}

// Lays each group of eight pixels out as eight lumas, eight first differences and eight second
// ones. The last block is filled up by repeating the last pixel: a width of 20 makes 3 blocks, in
// which lanes 20 to 23 hold pixel 19.
void ConvertRowToLumaChroma(const uint16_t* row, int32_t width, int16_t* blocks, bool signShift)
{
    const int32_t count = (width + 7) / 8;
    for (int32_t b = 0; b < count; ++b) {
        int16_t* block = blocks + int64_t(b) * kLumaChromaBlock;
        for (int32_t lane = 0; lane < 8; ++lane) {
            const int32_t x = std::min(b * 8 + lane, width - 1);
            const sLumaChroma v = LumaChromaOf(row + int64_t(x) * 3, signShift);
            block[lane] = v.fY;
            block[8 + lane] = v.fD1;
            block[16 + lane] = v.fD2;
        }
    }
}

void ConvertRowToLumaChromaPlanes(const uint16_t* row, int32_t width, int16_t* planes, int64_t planeStride,
                                  bool signShift)
{
    // The AVX-512 helper returns the first column it did not convert, and this loop finishes from
    // there. It runs on past the width, repeating the last pixel, so that windows reaching over
    // the right edge find valid values; planeStride must be at least width + kLumaChromaPlanePad.
    for (int32_t x = ConvertRowToLumaChromaPlanesAvx512(row, width, planes, planeStride, signShift);
         x < width + kLumaChromaPlanePad; ++x) {
        const sLumaChroma v = LumaChromaOf(row + int64_t(std::min(x, width - 1)) * 3, signShift);
        // Flipping the top bit moves unsigned values into signed order: a luma of 1075 is stored
        // as 1075 - 32768 = -31693.
        planes[x] = int16_t(uint16_t(v.fY) ^ 0x8000u);
        planes[planeStride + x] = int16_t(uint16_t(v.fD1) ^ 0x8000u);
        planes[2 * planeStride + x] = int16_t(uint16_t(v.fD2) ^ 0x8000u);
    }
}

// Solves the luma equation for red: R = Y - 3(G - R)/4 + (G - B)/4, blue by symmetry, and green as
// red plus its difference. From 1075, 16583 and 16683, m is 200 and n 300, so red is 1075 - 150 +
// 75 = 1000, blue 900 and green 1200. With the sign shift the differences are already at half the
// luma's scale, hence the shift by 1 and the doubled m, and the results are doubled at the end.
void LumaChromaToRgb(int16_t y, int16_t d1, int16_t d2, bool signShift, uint16_t* rgb)
{
    const int16_t m = int16_t(uint16_t(d1 - 16383)), n = int16_t(uint16_t(d2 - 16383));
    auto times3 = [](int32_t v) { return int16_t(uint16_t(3 * v)); };
    const int32_t shift = signShift ? 1 : 2;
    const int16_t r = Sat16(Sat16(y - times3(m >> shift)) + (n >> shift));
    const int16_t b = Sat16(Sat16(y - times3(n >> shift)) + (m >> shift));
    if (signShift) {
        const int16_t g = Sat16(int16_t(uint16_t(2 * m)) + r);
        rgb[0] = uint16_t(uint16_t(r) << 1);
        rgb[1] = uint16_t(uint16_t(g) << 1);
        rgb[2] = uint16_t(uint16_t(b) << 1);
    } else {
        rgb[0] = uint16_t(r);
        rgb[1] = uint16_t(Sat16(m + r));
        rgb[2] = uint16_t(b);
    }
}

namespace {
// The plain kernel writing row y's pixels into `out`, a row of its own.
void InterleavedBlocksPlainInto(const uint16_t* src, uint16_t* out, int32_t width, int32_t y, int32_t x0, int32_t x1,
                                int32_t k, sRGBNrSimdThresholds t, bool signShift)
{
    const int64_t stride = int64_t(width) * 3;
    for (int32_t x = x0; x < x1; x += 8) {
        for (int32_t lane = 0; lane < 8; ++lane) {
            const int32_t cx = x + lane;
            const int64_t at = y * stride + int64_t(cx) * 3;
            const sLumaChroma c = LumaChromaOf(src + at, signShift);
            uint32_t sum[3] = {0, 0, 0};
            int32_t n = 0;
            for (int32_t dy = -k; dy < k; ++dy) {
                for (int32_t dx = -k; dx <= k; ++dx) {
                    // Only the right edge is held to the last pixel; the left has no such limit,
                    // so x0 must be at least k.
                    const int32_t px = std::min(cx + dx, width - 1);
                    const sLumaChroma p = LumaChromaOf(src + (y + dy) * stride + int64_t(px) * 3, signShift);
                    if (SpreadOf(p.fY, c.fY) < t.fLuma && SpreadOf(p.fD1, c.fD1) < t.fChannel
                        && SpreadOf(p.fD2, c.fD2) < t.fChannel) {
                        sum[0] += uint16_t(p.fY);
                        sum[1] += uint16_t(p.fD1);
                        sum[2] += uint16_t(p.fD2);
                        ++n;
                    }
                }
            }
            // The centre is copied from the source and not converted back, because the trip
            // through luma and differences can lose low bits: with the sign shift (1000, 1200,
            // 900) returns as (1000, 1200, 904).
            if (n == 0) {
                std::copy(src + at, src + at + 3, out + int64_t(cx) * 3);
                continue;
            }
            LumaChromaToRgb(RoundedMean16(sum[0], n), RoundedMean16(sum[1], n), RoundedMean16(sum[2], n), signShift,
                            out + int64_t(cx) * 3);
        }
    }
}
}   // namespace

void RGBNrInterleavedBlocksPlain(const uint16_t* src, uint16_t* dst, int32_t width, int32_t y, int32_t x0, int32_t x1,
                                 int32_t k, sRGBNrSimdThresholds t, bool signShift)
{
    InterleavedBlocksPlainInto(src, dst + y * (int64_t(width) * 3), width, y, x0, x1, k, t, signShift);
}

bool CRGBNoiseReduction::VectorKernelsOn()
{
    return !IsDebugKeySet("nosimd") && !IsDebugKeySet("noSimd");
}

// These conditions must stay at least as strict as the entry tests of VectorInterleavedLoop. When
// this returns true Run makes no copy, and a fallback to the scalar loop would then move an
// unfilled buffer into fSrcData.
bool CRGBNoiseReduction::RollsRows() const
{
    const int32_t k = fKX;
    return (k == 8 || k == 16 || k == 24 || k == 32) && fKY == k && fHeight >= 2 * fKY && VectorKernelsOn() &&
           !IsDebugKeySet("RGBNrWholeCopy");
}

void CRGBNoiseReduction::VectorInterleavedLoop()
{
    const int32_t k = fKX;
    if (k != 8 && k != 16 && k != 24 && k != 32) {
        ScalarLoopFromVectorCopy("the vector-interleaved loop has no kernel of this size");
        return;
    }
    if (fKY != k || fHeight < 2 * fKY) {
        ScalarLoopFromVectorCopy("the vector-interleaved loop does not fit this kernel and image");
        return;
    }
    const std::clock_t start = std::clock();
    const bool vector = VectorKernelsOn();
    const sRGBNrSimdThresholds t = SimdThresholds(fChannelThr, fLumaThr, fSignShift);
    const int64_t stride = int64_t(fWidth) * 3;

    // Rolling rows: the image is its own source, and each filtered row waits in a ring of K + 1
    // rows until no later row's window reads the row it replaces (row y is read up to row y + K);
    // then its filtered columns go into the image. Otherwise the rows are filtered from the copy
    // straight into the image.
    const bool rolling = fRollingRows && vector;
    const uint16_t* const source = rolling ? fImage : fSrcData_da;
    // With K = 8, finishing row 20 sends row 12 into the image while rows 13 to 20 wait. Row 21
    // then takes slot 21 mod 9 = 3, the one row 12 has just left.
    const int32_t pendingRows = k + 1;
    std::vector<uint16_t> pending(rolling ? size_t(pendingRows) * size_t(stride) : 0);
    auto out = [&](int32_t y) {
        return rolling ? &pending[size_t(y % pendingRows) * size_t(stride)] : fImage + y * stride;
    };
    // Row 8 is the first that any of the filters here writes.
    int32_t committed = 8;
    const int32_t left = 8, right = fWidth - 8;
    auto commit = [&](int32_t below) {
        if (!rolling || right <= left)
            return;
        // Copies only the filtered columns. The outer eight on each side are never filled in a
        // pending row, so copying whole rows would overwrite the image's margins.
        for (; committed < below; ++committed)
            std::memcpy(fImage + committed * stride + left * 3, out(committed) + left * 3,
                        size_t(right - left) * 3 * sizeof(uint16_t));
    };

    // The ring: row r lives in buffer r mod 2KY, in plane form where the processor has AVX-512,
    // in block form elsewhere.
    const int32_t ringRows = 2 * fKY;
    const bool planes = vector && InterleavedPlanesAvailable();
    const int64_t planeStride = fWidth + kLumaChromaPlanePad;
    const int64_t rowValues = planes ? 3 * planeStride : int64_t((fWidth + 7) / 8) * kLumaChromaBlock;
    std::vector<int16_t> ring;
    auto convert = [&](int32_t y) {
        int16_t* row = &ring[size_t((y % ringRows) * rowValues)];
        if (planes)
            ConvertRowToLumaChromaPlanes(source + y * stride, fWidth, row, planeStride, fSignShift);
        else
            ConvertRowToLumaChroma(source + y * stride, fWidth, row, fSignShift);
    };
    std::vector<const int16_t*> window(size_t(2 * k));
    if (vector) {
        ring.resize(size_t(rowValues * ringRows));
        // Loads rows 0 to 2K - 1, exactly the window of the first full row, i = K. This needs
        // fHeight >= 2 x fKY, which was tested on entry.
        for (int32_t r = 0; r < ringRows; ++r)
            convert(r);
    }
    // Whole rows [y0, y1) from the reference filter at kernel 8.
    auto band = [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            BandRow(source, out(y), y, 8, fWidth - 8);
            commit(y - k + 1);
        }
    };

    // Needed for kernels of 16 and more; with 8 the main loop itself starts at row 8.
    if (fKY >= 9)
        band(8, fKY);
    bool aborted = false;
    int32_t i = fKY;
    for (; i < fHeight - fKY; ++i) {
        uint16_t* const row = out(i);
        BandRow(source, row, i, 8, k);
        // Whole blocks that end by W - KX; the rest of the row goes to the right band.
        const int32_t end = k + std::max(0, (fWidth - 2 * k) / 8 * 8);
        if (end > k) {
            bool done = false;
            if (vector) {
                // Puts the ring's rows back in image order, from i - K to i + K - 1. With K = 8
                // and i = 20 the window starts at slot 12 and wraps to slot 0 at row 16.
                for (int32_t r = 0; r < 2 * k; ++r)
                    window[size_t(r)] = &ring[size_t(((i - k + r) % ringRows) * rowValues)];
                // The vector kernels read the image only at the centre row: given as row 0.
                const uint16_t* centre = source + i * stride;
                done = planes ? RGBNrInterleavedPlanesAvx512(window.data(), planeStride, centre, row, fWidth, 0, k,
                                                             end, k, t, fSignShift)
                              : RGBNrInterleavedBlocksSSE2(window.data(), centre, row, fWidth, 0, k, end, k, t,
                                                           fSignShift);
            }
            if (!done)
                InterleavedBlocksPlainInto(source, row, fWidth, i, k, end, k, t, fSignShift);
        }
        // Row i + K falls into the slot of row i - K, which no later window needs; converting it
        // before row i was filtered would destroy the top of that row's window. With K = 8, row 28
        // replaces row 12 after row 20.
        if (vector && i + fKY < fHeight)
            convert(i + fKY);
        BandRow(source, row, i, end, fWidth - 8);
        // Follows the right band, since a row may be committed only when all its columns are
        // filtered. Rows up to i - K go out; the next window starts at i + 1 - K and still finds
        // unfiltered pixels.
        commit(i - k + 1);
        if (!ContinueAfterRow(i)) {
            aborted = true;
            break;
        }
    }
    ring.clear();
    ring.shrink_to_fit();
    if (aborted) {
        // Writes out the rows still waiting, up to and including row i. Without this the last
        // finished rows would be lost; those below i stay unfiltered.
        commit(i + 1);
        DebugMessage("RGBNoiseReduction Aborted");
        return;
    }
    band(fHeight - fKY, fHeight - 8);
    // The band commits with a delay of K rows, so the last ones are still pending and are flushed
    // here.
    commit(fHeight - 8);
    if (fLogNr >= 3)
        DebugMessage("Vector interleaved LRBNoiseReduction of %d x %d pixels; computation %f secs + copying %f secs = "
                     "total %f secs\n",
                     fWidth, fHeight, 0.0, 0.0, SecondsSince(start));
}
