/*
 * Sharpens lines of RGB pixels by an unsharp mask on their luma and, when a chroma radius is set,
 * smooths colour noise as well. Lines arrive one at a time through ProcessLine or BlurPlanes; each
 * is split, padded at its ends and filtered along the row into a ring of slots, and once enough
 * lines are in, the column filter blurs across the ring and the line in the middle is written.
 * Output therefore lags input by the half width of the kernel. Radii, limits and amount must be
 * final before the gain table, noise table and kernels are built, since the line loops read only
 * those. The SSE class replaces the row, column, split and colour-writing steps with vector forms,
 * and hands the pixels after the last block of eight to scalar code.
 */
#include "USharpenAndBlur.h"

#include "UColorManager.h"
#include "UDebugManager.h"
#include "UImageCorrection.h"
#include "UProcessParams.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

namespace {

// Top of the 14-bit range the line loops work in; levels and differences are cut to it before they
// index the gain and noise tables.
constexpr int32_t kMaxLevel = 16383;

// The gain curve through (0, 0), (D, c) and (16383, 16383), quadratic on each side of D with
// slope 3 at D, scaled so that the dark limit gives 0 and white about the amount; entries where
// the curve leaves 0..16384 take -100 below D and the amount from D up. T is float for the table
// and double for the positional record.
template <typename T>
int32_t GainOf(T amount, int32_t level, int32_t darkLimit)
{
    // An amount of zero or below is one flat gain for all levels. At -100 with full noise weight
    // the correction is -100 * 255 / 25500 = -1 times the difference, so the pixel becomes its
    // blurred value.
    if (amount <= 0)
        return int32_t(amount);
    const T d = T(darkLimit);
    // c is the curve value that scales to a gain of 0, because c * g - 100 = 1638400 / 16384 -
    // 100. For amount 100 it is 8192. The clamp breaks this at the ends: amount 50 would need
    // 10922 but gets 10000, so the gain at D is -8 instead of 0.
    const T c = std::clamp(T(1638400) / (amount + T(100)), T(1000), T(10000));
    const T g = (amount + T(100)) / T(16384);
    const T i = T(level);
    T v;
    if (level < darkLimit) {
        // At i = d this gives 3d - 6d + 2c + 3d - c = c with slope 3, so it meets the upper branch
        // without a kink. A dark limit of 0 cannot divide by zero here, as no level lies below it.
        v = (T(3) - (T(6) * d - T(2) * c) / d) * i + ((T(3) * d - c) / (d * d)) * i * i;
    } else {
        const T t = i - d;
        const T span = T(kMaxLevel) - d;
        // At t = span the terms in 3 * span cancel and leave 16383. The test for t == 0 matters
        // when the dark limit is 16383: span is then 0 too, and the division would be 0 / 0.
        v = t == 0 ? c : c + T(3) * t + ((T(kMaxLevel) - c) - T(3) * span) / (span * span) * t * t;
    }
    // Truncation makes white fall just short of the amount: for amount 100, 16383 * 200 / 16384 -
    // 100 = 99.99 gives 99.
    if (v > 0 && v < T(16384))
        return int32_t(std::trunc(v * g - T(100)));
    return level < darkLimit ? -100 : int32_t(std::trunc(amount));
}

// The radii of the table: setting 1, 2.5 and 5 at octaves 2 and 3 of reduction.
double LineThrough(double a, const double (&at)[3])
{
    static const double kSettings[3] = {1.0, 2.5, 5.0};
    // Picks the segment by the middle setting; settings below 1 or above 5 extend the nearer
    // segment. In the octave 2 row, 1.5 gives 1.9 + 0.5 * 0.7 / 1.5 = 2.13.
    const int i = a < 2.5 ? 0 : 1;
    return at[i] + (a - kSettings[i]) * (at[i + 1] - at[i]) / (kSettings[i + 1] - kSettings[i]);
}

}   // namespace

// Takes its whole state from the correction; the image data and the ignored argument are passed on
// but SetParameters leaves them unread.
CSharpenAndBlur::CSharpenAndBlur(uint32_t width, const CImageCorrection* correction, CImageData* imageData,
                                 int32_t ignored, double zoom)
{
    SetParameters(width, correction, imageData, ignored, zoom);
}

// Fixed sharpening without a correction: the limits are taken as 14-bit levels, not as settings to
// be multiplied by 64.
CSharpenAndBlur::CSharpenAndBlur(uint32_t width, int32_t amount, uint16_t darkLimit, uint16_t noiseLimit, double radius)
    : fAmount(amount), fDarkLimit(darkLimit), fNoiseLimit(noiseLimit), fLumaRadius(radius)
{
    // Capped so that the upper span of the gain curve, 16383 less the limit, cannot turn negative.
    fDarkLimitValue = std::min<double>(darkLimit, kMaxLevel);
    // Allocate comes first because it sizes the two tables that the next calls fill by index.
    Allocate(width);
    BuildGainTable();
    BuildNoiseTable();
    BuildKernels();
}

CSharpenAndBlur::CSharpenAndBlur(uint32_t width, int32_t chromaRadiusTimes10, int32_t lumaRadiusTimes10)
    : fLumaRadius(lumaRadiusTimes10 / 10.0), fChromaRadius(chromaRadiusTimes10 / 10.0)
{
    fZoom = 0;
    Allocate(width);
    BuildGainTable();
    BuildNoiseTable();
    BuildKernels();
}

CSharpenAndBlur::~CSharpenAndBlur() = default;

// Sizes and clears the buffers for lines of this width. Slots have room for three samples per
// pixel in both modes, although the luma-only mode uses one per pixel in the padded and filtered
// lines.
void CSharpenAndBlur::Allocate(uint32_t width)
{
    fWidth = width;
    const size_t samples = size_t(width) * 3;
    fBlurred.assign(samples, 0);
    for (int32_t slot = 0; slot < kMaxTaps; ++slot) {
        // The extra 30 samples are ten pixels of three channels. The kernel reaches at most four
        // pixels to each side, so 24 of them can be used by the edge copies.
        fPadded[slot].assign(samples + 30, 0);
        fSource[slot].assign(samples, 0);
        fFiltered[slot].assign(samples, 0);
    }
    fGainTable.assign(kLevels, 0);
    fNoiseWeights.assign(kLevels, 255);
}

// Loads the settings for a new run of lines and restarts the ring, so a run in progress is lost.
// The order matters: the record may still change the amount and chroma radius, and the tables and
// kernels are built from the final values.
void CSharpenAndBlur::SetParameters(uint32_t width, const CImageCorrection* correction, CImageData*, int32_t,
                                    double zoom)
{
    fChromaRadius = 0;
    fZoom = zoom;
    // Colour noise is filtered only near full size, above a zoom of 0.8; otherwise the chroma
    // radius stays 0 unless the record below sets it.
    if (correction && zoom > 0.8 && (correction->GetApplyCNFilter() || correction->GetApplyNoiseFilterBias()) &&
        debugValue[36] == 0)
        fChromaRadius = correction->GetColorNoiseRadius() / 10.0;
    fLinesReceived = 0;
    fRingIndex = 0;
    fZoom = std::min(fZoom, 1.0);
    // A zoom of 0 or less has no octave of reduction; it is taken as the full size.
    const double fraction = zoom > 0 ? zoom : 1.0;
    // The radius is first widened for the reduction and then scaled to the reduced pixels. Setting
    // 1.0 at zoom 0.5 is one octave: 1 + 0.9 / 2 = 1.45, times 0.5 gives 0.725.
    fLumaRadius = correction ? RadiusForZoom(correction->GetUSMRadius() / 10.0, fraction) * fraction : 0.0;
    // Reduced images keep a blur of at least half a pixel. Setting 1.0 at zoom 0.25 gives 1.9 *
    // 0.25 = 0.475, which is raised to 0.5.
    if (std::min(fraction, 1.0) < 1 && fLumaRadius < 0.5)
        fLumaRadius = 0.5;
    if (correction && correction->GetApplyUSM()) {
        // Multiplying by 64 takes an 8-bit level to 14 bits; a setting of 10 becomes 640, the same
        // dark limit the other branch uses.
        fDarkLimit = uint16_t(correction->GetUSMDarkLimit() * 64);
        fAmount = correction->GetUSMAmount();
        fNoiseLimit = uint16_t(uint8_t(correction->GetUSMNoiseLimit()) * 64);
    } else {
        // With sharpening off, amount 0 leaves the lines unsharpened, but a record may still add
        // to it below.
        fDarkLimit = 640;
        fAmount = 0;
        fNoiseLimit = 0;
    }
    fDarkLimitValue = std::min<double>(fDarkLimit, kMaxLevel);
    fRecord = correction ? correction->GetSharpenAdjustment() : nullptr;
    fRecordRadiusSquared = 0;
    if (fRecord) {
        const double x = fRecord->fCentreX, y = fRecord->fCentreY;
        // Squared distance of the centre from the origin, the divisor that WriteCentreLine uses to
        // turn a pixel's squared distance into a fraction.
        fRecordRadiusSquared = x * x + y * y;
        // A record of radius 0 would divide by zero at every pixel: it counts as none.
        if (fRecordRadiusSquared <= 0) {
            fRecord = nullptr;
            fRecordRadiusSquared = 0;
        } else {
            // The delta is added even when sharpening is off, and the record's colour factor
            // replaces the chroma radius chosen above, whatever the zoom.
            fAmount += fRecord->fAmountDelta;
            fChromaRadius = fRecord->fColorFactor;
        }
    }
    Allocate(width);
    BuildGainTable();
    BuildNoiseTable();
    BuildKernels();
}

// Gives the radius to use at a reduced size, in full-size pixels. The number of octaves is log2(1
// / zoom): 0 at full size, 1 at a half, 2 at a quarter.
double CSharpenAndBlur::RadiusForZoom(double radius, double zoom)
{
    static const double kLevel2[3] = {1.9, 2.6, 3.1};
    static const double kLevel3[3] = {3.6, 4.0, 4.8};
    const double level = std::log2(1.0 / zoom);
    const double c = LineThrough(radius, kLevel2);
    const double e = LineThrough(radius, kLevel3);
    // Up to two octaves the radius moves in a straight line from the setting itself to the octave
    // 2 table, so full size returns the setting unchanged. Beyond that it follows the line through
    // octaves 2 and 3, also past 3.
    if (level <= 2)
        return radius + (c - radius) * level / 2;
    return c + (e - c) * (level - 2);
}

// Number of lines by which output trails input; 0 when ProcessLine just copies, because that path
// does not touch the ring.
uint16_t CSharpenAndBlur::GetDelay() const
{
    return fAmount != 0 || fChromaRadius != 0 ? fHalfWidth : 0;
}

// Bell weight exp(-(x/r)^2), which falls to 1/e at x = r. A radius of -1 stands for the luma
// radius. Zero becomes 0.1, where a neighbour at distance 1 weighs exp(-100) and the blur has
// practically no effect; other negative radii give a flat weight of 1.
double CSharpenAndBlur::GaussWeight(double x, double radius) const
{
    double r = radius == -1 ? fLumaRadius : radius;
    if (r == 0)
        r = 0.1;
    if (!(r > 0))
        return 1;
    return std::exp(-(x / r) * (x / r));
}

// The product of gain and noise weight that the line loops apply, before the multiplication by the
// difference and the division by 25500. Luma must not be negative, as only its upper end is cut
// before it indexes the table.
int32_t CSharpenAndBlur::GetWeightedGain(int32_t luma, int32_t blurredLuma) const
{
    const int32_t v = std::min(luma, kMaxLevel);
    const int32_t d = std::min(std::abs(v - blurredLuma), kMaxLevel);
    return fGainTable[size_t(v)] * fNoiseWeights[size_t(d)];
}

void CSharpenAndBlur::BuildGainTable()
{
    const int32_t dark = int32_t(fDarkLimitValue);
    for (int32_t i = 0; i < kLevels; ++i)
        fGainTable[size_t(i)] = GainOf<float>(float(fAmount), i, dark);
}

// Computes the gain for one pixel directly, since with a record the amount changes from pixel to
// pixel and a table for one amount cannot serve.
int32_t CSharpenAndBlur::PositionalGain(double amount, int32_t level) const
{
    return GainOf<double>(amount, level, int32_t(fDarkLimitValue));
}

// Builds a weight for each absolute difference between luma and its blur: 0 for small ones, taken
// as noise, 255 from the limit up, and a ramp between. With limit 640 the ramp is 160 wide: 0
// below 480, 127 at 560, 255 at 640.
void CSharpenAndBlur::BuildNoiseTable()
{
    const int32_t n = fNoiseLimit;
    int32_t ramp;
    if (debugValue[41] != 0)
        ramp = n / 4 * debugValue[41] / 10;
    else
        ramp = n < 512 ? 128 : n / 4;
    for (int32_t i = 0; i < kLevels; ++i) {
        if (i >= n)
            fNoiseWeights[size_t(i)] = 255;
        else if (i < n - ramp || ramp <= 0)
            fNoiseWeights[size_t(i)] = 0;
        else
            fNoiseWeights[size_t(i)] = uint8_t((ramp + i - n) * 255 / ramp);
    }
}

// Builds the luma and chroma kernels as integers on a scale of 10000, with a shared tap count. The
// same weights serve rows and columns, so the tap count is also the length of the ring.
void CSharpenAndBlur::BuildKernels()
{
    // Tells the SSE class that its copy of the weights is stale; it makes a new one at the next
    // filter call.
    fKernelsChanged = true;
    const double sY = fLumaRadius == 0 ? 0.1 : fLumaRadius;
    double sC = fChromaRadius == -1 ? fLumaRadius : fChromaRadius;
    if (sC == 0)
        sC = 0.1;
    const auto weight = [](double x, double s) { return s > 0 ? int32_t(std::trunc(10000 * std::exp(-(x / s) * (x / s)))) : 10000; };
    int32_t taps = 0;
    fLumaTotal = fChromaTotal = 0;
    for (int32_t x = -4; x <= 4; ++x) {
        const int32_t wY = weight(x, sY), wC = weight(x, sC);
        // A tap is dropped when neither kernel gives it more than a tenth of the centre weight.
        // Radius 1 keeps 3678, 10000, 3678 and drops the 183 at distance 2; radius 2 reaches
        // distance 3 with 1053. Weights depend on the distance alone, so the kept taps are
        // symmetric and odd in number, with the centre in the middle.
        if (wY <= 1000 && wC <= 1000)
            continue;
        fLumaKernel[taps] = wY;
        fChromaKernel[taps] = wC;
        fLumaTotal += wY;
        fChromaTotal += wC;
        ++taps;
    }
    // With small radii only the centre passes the test. The kernel is then rebuilt with three taps
    // whatever their weight, so there is still one neighbour on each side and the tap count
    // matches a vector kernel.
    if (taps < 3) {
        taps = 0;
        fLumaTotal = fChromaTotal = 0;
        for (int32_t x = -1; x <= 1; ++x, ++taps) {
            fLumaKernel[taps] = weight(x, sY);
            fChromaKernel[taps] = weight(x, sC);
            fLumaTotal += fLumaKernel[taps];
            fChromaTotal += fChromaKernel[taps];
        }
    }
    fTaps = uint8_t(taps);
    if (fChromaRadius != 0) {
        // Equal totals, so that one divisor serves both kernels.
        const bool lumaSmaller = fLumaTotal < fChromaTotal;
        int32_t* smaller = lumaSmaller ? fLumaKernel : fChromaKernel;
        const int32_t larger = std::max(fLumaTotal, fChromaTotal);
        // Example: luma radius 0 gives 0, 10000, 0 and chroma radius 2 a total of 35038, so the
        // luma weights grow by about 3.5. The average stays the same, because weights and divisor
        // grow together.
        const float factor = float(larger) / float(std::max(1, std::min(fLumaTotal, fChromaTotal)));
        for (int32_t k = 0; k < taps; ++k)
            smaller[k] = int32_t(float(smaller[k]) * factor);
        fLumaTotal = fChromaTotal = larger;
        const int32_t h = (taps - 1) / 2;
        const int32_t centre = std::max(fLumaKernel[h], fChromaKernel[h]);
        // The SSE filters hold weights in unsigned 16 bits, and balancing can push a narrow
        // kernel's centre past that: against nine nearly flat taps it approaches 90000. Both
        // kernels are then shrunk by the same factor and summed again, as truncation changes the
        // totals.
        if (centre > 65500) {
            const float scale = 65000.0f / float(centre);
            fLumaTotal = fChromaTotal = 0;
            for (int32_t k = 0; k < taps; ++k) {
                fLumaKernel[k] = int32_t(float(fLumaKernel[k]) * scale);
                fChromaKernel[k] = int32_t(float(fChromaKernel[k]) * scale);
                fLumaTotal += fLumaKernel[k];
                fChromaTotal += fChromaKernel[k];
            }
        }
    }
    // The totals are divisors in the filters, so they must not be 0.
    fLumaTotal = std::max(fLumaTotal, 1);
    fChromaTotal = std::max(fChromaTotal, 1);
    fHalfWidth = uint8_t((taps - 1) / 2);
}

// Puts one input line into the current slot in the form the mode needs. Colour mode pads triples
// of luma and two chroma shares and keeps the intensity aside; otherwise luma alone is padded and
// the RGB samples are kept for the output. FilterRow then runs at once, so a slot holds its
// row-filtered line as soon as it is loaded.
void CSharpenAndBlur::LoadLine(const uint16_t* source)
{
    const int32_t slot = fRingIndex;
    const size_t h = fHalfWidth;
    const size_t width = fWidth;
    uint16_t* padded = fPadded[slot].data();
    if (ColorMode()) {
        SplitLine(source, padded + 3 * h, fSource[slot].data());
        // Repeats the first and last pixel outwards by the half width, so the row filter needs no
        // special case at the ends and edges do not darken.
        for (size_t p = 0; p < h; ++p)
            for (size_t c = 0; c < 3; ++c) {
                padded[3 * p + c] = padded[3 * h + c];
                padded[3 * (h + width + p) + c] = padded[3 * (h + width - 1) + c];
            }
    } else {
        std::memcpy(fSource[slot].data(), source, width * 3 * sizeof(uint16_t));
        CColorManager::RgbToLuma14(nullptr, source, padded + h, int32_t(width));
        for (size_t p = 0; p < h; ++p) {
            padded[p] = padded[h];
            padded[h + width + p] = padded[h + width - 1];
        }
    }
    FilterRow(slot);
}

void CSharpenAndBlur::SplitLine(const uint16_t* source, uint16_t* triples, uint16_t* intensity)
{
    CColorManager::RgbToIntensityChromaLuma14(source, triples, intensity, int32_t(fWidth));
}

// Convolves a padded line along the row. Tap k of pixel x reads padded pixel x + k, so the middle
// tap falls on x + half width, the pixel itself after the padding. Results are truncated, not
// rounded.
void CSharpenAndBlur::FilterRow(int32_t slot)
{
    const uint16_t* padded = fPadded[slot].data();
    uint16_t* out = fFiltered[slot].data();
    const int32_t taps = fTaps;
    if (ColorMode()) {
        for (size_t x = 0; x < fWidth; ++x) {
            // Sums are 64 bits wide, so 16-bit samples times the enlarged weights cannot overflow.
            int64_t y = 0, r = 0, b = 0;
            for (int32_t k = 0; k < taps; ++k) {
                const uint16_t* pixel = padded + 3 * (x + size_t(k));
                y += int64_t(pixel[0]) * fLumaKernel[k];
                r += int64_t(pixel[1]) * fChromaKernel[k];
                b += int64_t(pixel[2]) * fChromaKernel[k];
            }
            out[3 * x] = uint16_t(y / fLumaTotal);
            out[3 * x + 1] = uint16_t(r / fChromaTotal);
            out[3 * x + 2] = uint16_t(b / fChromaTotal);
        }
    } else {
        for (size_t x = 0; x < fWidth; ++x) {
            int64_t y = 0;
            for (int32_t k = 0; k < taps; ++k)
                y += int64_t(padded[x + size_t(k)]) * fLumaKernel[k];
            out[x] = uint16_t(y / fLumaTotal);
        }
    }
}

// Blurs down the ring into fBlurred. The current slot holds the newest line, so starting one slot
// after it visits the lines from oldest to newest, and the middle tap meets the line that
// WriteCentreLine writes.
void CSharpenAndBlur::FilterColumn()
{
    const int32_t taps = fTaps;
    const uint16_t* rows[kMaxTaps];
    for (int32_t k = 0; k < taps; ++k)
        rows[k] = fFiltered[(fRingIndex + 1 + k) % taps].data();
    if (ColorMode()) {
        for (size_t i = 0; i < size_t(fWidth) * 3; ++i) {
            // Sample i belongs to channel i mod 3: 0 is luma, 1 and 2 are chroma.
            const int32_t* kernel = i % 3 == 0 ? fLumaKernel : fChromaKernel;
            int64_t sum = 0;
            for (int32_t k = 0; k < taps; ++k)
                sum += int64_t(rows[k][i]) * kernel[k];
            fBlurred[i] = uint16_t(sum / (i % 3 == 0 ? fLumaTotal : fChromaTotal));
        }
    } else {
        for (size_t i = 0; i < fWidth; ++i) {
            int64_t sum = 0;
            for (int32_t k = 0; k < taps; ++k)
                sum += int64_t(rows[k][i]) * fLumaKernel[k];
            fBlurred[i] = uint16_t(sum / fLumaTotal);
        }
    }
}

// Must come after the output step, which counts back from the newest slot; from here on the ring
// index names the slot the next line overwrites, the oldest one once the ring is full.
void CSharpenAndBlur::Advance()
{
    ++fLinesReceived;
    fRingIndex = int16_t((fRingIndex + 1) % fTaps);
}

// Takes one RGB line and answers whether a line was written to the destination. The line written
// is the one received half-width calls earlier, so the last lines of an image come out only when
// the caller sends that many further lines.
bool CSharpenAndBlur::ProcessLine(const uint16_t* source, uint16_t* destination)
{
    // With nothing to do the line is copied straight through without delay; source and destination
    // may be the same buffer.
    if (fAmount == 0 && fChromaRadius == 0) {
        if (destination && destination != source)
            std::memcpy(destination, source, size_t(fWidth) * 3 * sizeof(uint16_t));
        return true;
    }
    LoadLine(source);
    // The first line is loaded half-width extra times to stand for the lines above the image. With
    // five taps it fills slots 0, 1 and 2; the second line goes to slot 3 and the third to slot 4,
    // where the middle slot is 2 and the first line is written.
    if (fLinesReceived == 0)
        for (int32_t repeat = 0; repeat < fHalfWidth; ++repeat) {   // the top edge
            fRingIndex = int16_t((fRingIndex + 1) % fTaps);
            LoadLine(source);
        }
    bool produced = false;
    // Without a destination the line still enters the ring, but the output due at this call is
    // skipped.
    if (fLinesReceived >= fHalfWidth && destination) {
        FilterColumn();
        WriteCentreLine(destination);
        produced = true;
    }
    Advance();
    return produced;
}

void CSharpenAndBlur::WriteCentreLine(uint16_t* destination)
{
    // Counts back the half width from the newest slot; adding the tap count first keeps the
    // remainder from being negative.
    const int32_t centre = (fRingIndex - fHalfWidth + fTaps) % fTaps;
    const uint16_t* padded = fPadded[centre].data();
    const uint16_t* source = fSource[centre].data();
    const size_t h = fHalfWidth;
    const bool color = ColorMode();
    const uint16_t* encode = GammaEncodeTable();
    const int32_t row = fLinesReceived;
    // With one amount for the whole line the table-driven writer does the work, in vector form
    // where available. The loop below is left with luma-only lines and with colour lines whose
    // gain depends on position.
    if (color && !(fRecord && fAmount > 0)) {
        WriteColour(padded + 3 * h, source, destination);
        return;
    }
    for (size_t x = 0; x < fWidth; ++x) {
        const int32_t luma = color ? padded[3 * (h + x)] : padded[h + x];
        const int32_t blurred = color ? fBlurred[3 * x] : fBlurred[x];
        int32_t delta = 0;
        // Luma-only lines accept a negative amount, which softens them. In colour mode only a
        // positive amount changes luma.
        if (fAmount != 0 && (!color || fAmount > 0)) {
            const int32_t v = std::min(luma, kMaxLevel);
            const int32_t d = std::min(std::abs(v - blurred), kMaxLevel);
            int32_t gain = fGainTable[size_t(v)];
            if (fRecord && fAmount > 0) {
                const double dx = double(fRecord->fOffsetX) + double(x);
                const double dy = double(fRecord->fOffsetY) + double(row);
                // The extra amount grows with the square of the distance: the full corner amount
                // at the record's radius, a quarter of it halfway there.
                const double amount = fAmount + fRecord->fCornerAmount * (dx * dx + dy * dy) / fRecordRadiusSquared;
                gain = PositionalGain(amount, v);
            }
            // The divisor is 100 for the gain in percent times 255 for the noise weight. Gain 50,
            // difference 200 and full weight give 50 * 200 * 255 / 25500 = 100.
            delta = int32_t(int64_t(gain) * (luma - blurred) * fNoiseWeights[size_t(d)] / 25500);
        }
        uint16_t* out = destination + 3 * x;
        if (color) {
            // Three times the intensity restores the sum of the decoded channels, and each chroma
            // is a share of that sum out of 16383. For a grey of 4000 the sum is 12000 and 5461 *
            // 12000 / 16383 = 4000 for red and blue; green is what remains, also 4000.
            const int64_t s = 3 * int64_t(source[x]);
            const int64_t r = std::min<int64_t>(fBlurred[3 * x + 1] * s / kMaxLevel, kMaxLevel);
            const int64_t b = std::min<int64_t>(fBlurred[3 * x + 2] * s / kMaxLevel, kMaxLevel);
            const int64_t g = std::clamp<int64_t>(s - r - b, 0, kMaxLevel);
            // The shares are linear light, so they are encoded first and the luma correction,
            // measured on encoded samples, is added afterwards.
            out[0] = uint16_t(std::clamp(encode[r] + delta, 0, kMaxLevel));
            out[1] = uint16_t(std::clamp(encode[g] + delta, 0, kMaxLevel));
            out[2] = uint16_t(std::clamp(encode[b] + delta, 0, kMaxLevel));
        } else {
            // The same correction goes to the three channels, which keeps their differences and so
            // the hue, except where the clamp cuts one off.
            const uint16_t* in = source + 3 * x;
            for (int c = 0; c < 3; ++c)
                out[c] = uint16_t(std::clamp(int32_t(in[c]) + delta, 0, kMaxLevel));
        }
    }
}

void CSharpenAndBlur::WriteColour(const uint16_t* lumaTriples, const uint16_t* intensity, uint16_t* destination)
{
    WriteColourLine(lumaTriples, fBlurred.data(), intensity, fGainTable.data(), fNoiseWeights.data(), fAmount > 0,
                    destination, fWidth);
}

// Scalar writer for colour lines, built from the blurred chroma, the unblurred intensity and the
// optional luma correction. It takes its data as arguments so that WriteColourLineSSE2 can use it
// for the pixels left after the last block; the luma triples must start at the first real pixel,
// past the padding.
void WriteColourLine(const uint16_t* lumaTriples, const uint16_t* blurred, const uint16_t* intensity,
                     const int32_t* gains, const uint8_t* noiseWeights, bool sharpen, uint16_t* destination,
                     size_t count)
{
    const uint16_t* encode = GammaEncodeTable();
    for (size_t x = 0; x < count; ++x) {
        const int32_t luma = lumaTriples[3 * x];
        const int32_t blurredLuma = blurred[3 * x];
        int32_t delta = 0;
        if (sharpen) {
            const int32_t v = std::min(luma, kMaxLevel);
            const int32_t d = std::min(std::abs(v - blurredLuma), kMaxLevel);
            delta = int32_t(int64_t(gains[v]) * (luma - blurredLuma) * noiseWeights[d] / 25500);
        }
        uint16_t* out = destination + 3 * x;
        const int64_t s = 3 * int64_t(intensity[x]);
        const int64_t r = std::min<int64_t>(blurred[3 * x + 1] * s / kMaxLevel, kMaxLevel);
        const int64_t b = std::min<int64_t>(blurred[3 * x + 2] * s / kMaxLevel, kMaxLevel);
        const int64_t g = std::clamp<int64_t>(s - r - b, 0, kMaxLevel);
        out[0] = uint16_t(std::clamp(encode[r] + delta, 0, kMaxLevel));
        out[1] = uint16_t(std::clamp(encode[g] + delta, 0, kMaxLevel));
        out[2] = uint16_t(std::clamp(encode[b] + delta, 0, kMaxLevel));
    }
}

// Runs three separate signed planes through the same ring and filters and returns them blurred,
// with no sharpening. The result says whether the output planes were written, with the same delay
// and the same need for extra lines at the end as ProcessLine.
bool CSharpenAndBlur::BlurPlanes(const int16_t* luma, const int16_t* chroma1, const int16_t* chroma2, int16_t* lumaOut,
                                 int16_t* chroma1Out, int16_t* chroma2Out)
{
    const size_t width = fWidth;
    if (fAmount == 0 && fChromaRadius == 0) {
        std::memcpy(lumaOut, luma, width * sizeof(int16_t));
        std::memcpy(chroma1Out, chroma1, width * sizeof(int16_t));
        std::memcpy(chroma2Out, chroma2, width * sizeof(int16_t));
        return true;
    }
    const size_t h = fHalfWidth;
    const auto load = [&] {
        uint16_t* padded = fPadded[fRingIndex].data();
        for (size_t x = 0; x < width; ++x) {
            uint16_t* pixel = padded + 3 * (h + x);
            // Brings the planes into the unsigned 14-bit range of the filters: luma is halved,
            // signed chroma is quartered and centred on 8192. A chroma of -4000 becomes -1000 +
            // 8192 = 7192.
            pixel[0] = uint16_t(luma[x] / 2);
            pixel[1] = uint16_t(chroma1[x] / 4 + 8192);
            pixel[2] = uint16_t(chroma2[x] / 4 + 8192);
        }
        for (size_t p = 0; p < h; ++p)
            for (size_t c = 0; c < 3; ++c) {
                padded[3 * p + c] = padded[3 * h + c];
                padded[3 * (h + width + p) + c] = padded[3 * (h + width - 1) + c];
            }
        FilterRow(fRingIndex);
    };
    // The planes always take the colour-mode filters.
    const double chroma = fChromaRadius;
    // A tiny positive radius selects the mode for this call only. The kernels are not rebuilt, so
    // the weights stay as they were, and the real value is put back before returning.
    if (!(fChromaRadius > 0))
        fChromaRadius = 1e-9;
    load();
    // Fills the ring above the first line as ProcessLine does; the loader reads the ring index
    // afresh at each call, so the repeats land in successive slots.
    if (fLinesReceived == 0)
        for (size_t repeat = 0; repeat < h; ++repeat) {
            fRingIndex = int16_t((fRingIndex + 1) % fTaps);
            load();
        }
    bool produced = false;
    if (fLinesReceived >= int32_t(h) && chroma > 0) {
        FilterColumn();
        for (size_t x = 0; x < width; ++x) {
            lumaOut[x] = int16_t(fBlurred[3 * x] * 2);
            // Undoes the centring: 7192 * 4 = 28768, and flipping the top bit subtracts 32768,
            // which gives -4000 again. The bits lost in the division on loading do not come back.
            chroma1Out[x] = int16_t(uint16_t(fBlurred[3 * x + 1] * 4) ^ 0x8000u);
            chroma2Out[x] = int16_t(uint16_t(fBlurred[3 * x + 2] * 4) ^ 0x8000u);
        }
        produced = true;
    }
    fChromaRadius = chroma;
    Advance();
    return produced;
}

// ---------------------------------------------------------------------------------------------
// SSE2 kernels

CSharpenAndBlurSSE::~CSharpenAndBlurSSE() = default;

// Decides whether the vector filters may run and refreshes their weights. The processor check is
// made once and remembered.
bool CSharpenAndBlurSSE::UseKernels()
{
    if (!fChecked) {
        fVector = UseVectorKernels();
        fChecked = true;
    }
    // The vector filters divide both channels by one total, which holds only for kernels that
    // BuildKernels balanced. A chroma radius of 0 leaves them unbalanced, and the 1e-9 BlurPlanes
    // puts in its place is below this bound, so such lines take the plain filters.
    if (!fVector || !ColorMode() || fChromaRadius < 0.01)
        return false;
    if (fKernelsChanged) {
        PrepareWeights();
        fKernelsChanged = false;
    }
    return true;
}

void CSharpenAndBlurSSE::PrepareWeights()
{
    // Three vectors of 8 samples cover 8 pixels; sample j of the 24 is channel j mod 3.
    fWeights.assign(size_t(kMaxTaps) * 24, 0);
    for (int32_t k = 0; k < fTaps; ++k)
        for (int32_t j = 0; j < 24; ++j)
            fWeights[size_t(k) * 24 + size_t(j)] = uint16_t(j % 3 == 0 ? fLumaKernel[k] : fChromaKernel[k]);
    fReciprocal = 1.0f / float(fLumaTotal);
}

namespace {

// The exact 32-bit products of 8 unsigned samples and 8 unsigned weights, added to two sums.
inline void MultiplyAdd(__m128i samples, __m128i weights, __m128i& low, __m128i& high)
{
    // SSE2 gives the low and high halves of the 16-bit products separately; interleaving them
    // yields the full 32-bit products. The sums are later read as signed, which holds for 14-bit
    // samples: 16383 times a total near 90000 is about 1.47 billion, below 2^31.
    const __m128i lo = _mm_mullo_epi16(samples, weights);
    const __m128i hi = _mm_mulhi_epu16(samples, weights);
    low = _mm_add_epi32(low, _mm_unpacklo_epi16(lo, hi));
    high = _mm_add_epi32(high, _mm_unpackhi_epi16(lo, hi));
}

// Sums times the reciprocal, truncated and saturated to unsigned 16 bits.
inline __m128i Scale(__m128i low, __m128i high, __m128 reciprocal)
{
    // SSE2 can narrow 32-bit lanes only with signed saturation. Shifting the range down by 32768
    // and flipping the top bit afterwards makes it unsigned: 40000 becomes 7232, passes the pack,
    // and the flip gives 40000 again.
    const __m128i bias = _mm_set1_epi32(32768);
    // Single precision holds 24 bits, so large sums are rounded and a result may differ by one
    // from the integer division of the plain filter.
    __m128i a = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(low), reciprocal));
    __m128i b = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(high), reciprocal));
    a = _mm_sub_epi32(a, bias);
    b = _mm_sub_epi32(b, bias);
    return _mm_xor_si128(_mm_packs_epi32(a, b), _mm_set1_epi16(int16_t(0x8000)));
}

// One block of 24 samples: out[j] = sum over taps of in(k)[j] x weight(k)[j], scaled. `Taps` is
// fixed per kernel so the loop has a known length.
template <int Taps, typename Source>
inline void Block(Source source, const uint16_t* weights, float reciprocal, uint16_t* out)
{
    const __m128 scale = _mm_set1_ps(reciprocal);
    for (int v = 0; v < 3; ++v) {
        __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
        for (int k = 0; k < Taps; ++k) {
            const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source(k) + 8 * v));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + 24 * k + 8 * v));
            MultiplyAdd(samples, w, low, high);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * v), Scale(low, high, scale));
    }
}

template <int Taps>
void RowKernel(const uint16_t* padded, const uint16_t* weights, float reciprocal, uint16_t* out, size_t blocks)
{
    for (size_t block = 0; block < blocks; ++block) {
        const uint16_t* base = padded + 24 * block;
        // Neighbouring taps lie three samples apart, so sample j keeps its channel in each tap and
        // one weight layout fits them all.
        Block<Taps>([base](int k) { return base + 3 * k; }, weights, reciprocal, out + 24 * block);
    }
}

template <int Taps>
void ColumnKernel(const uint16_t* const* rows, const uint16_t* weights, float reciprocal, uint16_t* out, size_t blocks)
{
    for (size_t block = 0; block < blocks; ++block) {
        const size_t offset = 24 * block;
        // Here the taps are lines of the ring, read at the same offset; the weights line up
        // because a block of 24 samples starts on a whole pixel.
        Block<Taps>([rows, offset](int k) { return rows[k] + offset; }, weights, reciprocal, out + offset);
    }
}

}   // namespace

// Filters whole blocks of eight pixels with vectors and the rest one by one. The padding after the
// line covers the reads of the later taps in the last block.
void CSharpenAndBlurSSE::FilterRow(int32_t slot)
{
    if (!UseKernels()) {
        CSharpenAndBlur::FilterRow(slot);
        return;
    }
    const size_t blocks = fWidth / 8;
    const uint16_t* padded = fPadded[slot].data();
    uint16_t* out = fFiltered[slot].data();
    // BuildKernels yields 3, 5, 7 or 9 taps, so the default case is 9.
    switch (fTaps) {
    case 3: RowKernel<3>(padded, fWeights.data(), fReciprocal, out, blocks); break;
    case 5: RowKernel<5>(padded, fWeights.data(), fReciprocal, out, blocks); break;
    case 7: RowKernel<7>(padded, fWeights.data(), fReciprocal, out, blocks); break;
    default: RowKernel<9>(padded, fWeights.data(), fReciprocal, out, blocks); break;
    }
    // The pixels after the last whole block as in the plain filter.
    for (size_t x = blocks * 8; x < fWidth; ++x) {
        int64_t y = 0, r = 0, b = 0;
        for (int32_t k = 0; k < fTaps; ++k) {
            const uint16_t* pixel = padded + 3 * (x + size_t(k));
            y += int64_t(pixel[0]) * fLumaKernel[k];
            r += int64_t(pixel[1]) * fChromaKernel[k];
            b += int64_t(pixel[2]) * fChromaKernel[k];
        }
        out[3 * x] = uint16_t(y / fLumaTotal);
        out[3 * x + 1] = uint16_t(r / fChromaTotal);
        out[3 * x + 2] = uint16_t(b / fChromaTotal);
    }
}

// Vector form of the column blur, with the same order of lines from oldest to newest. A block is
// 24 samples, so the remainder starts at blocks * 24.
void CSharpenAndBlurSSE::FilterColumn()
{
    if (!UseKernels()) {
        CSharpenAndBlur::FilterColumn();
        return;
    }
    const uint16_t* rows[kMaxTaps];
    for (int32_t k = 0; k < fTaps; ++k)
        rows[k] = fFiltered[(fRingIndex + 1 + k) % fTaps].data();
    const size_t blocks = fWidth / 8;
    switch (fTaps) {
    case 3: ColumnKernel<3>(rows, fWeights.data(), fReciprocal, fBlurred.data(), blocks); break;
    case 5: ColumnKernel<5>(rows, fWeights.data(), fReciprocal, fBlurred.data(), blocks); break;
    case 7: ColumnKernel<7>(rows, fWeights.data(), fReciprocal, fBlurred.data(), blocks); break;
    default: ColumnKernel<9>(rows, fWeights.data(), fReciprocal, fBlurred.data(), blocks); break;
    }
    for (size_t i = blocks * 24; i < size_t(fWidth) * 3; ++i) {
        const int32_t* kernel = i % 3 == 0 ? fLumaKernel : fChromaKernel;
        int64_t sum = 0;
        for (int32_t k = 0; k < fTaps; ++k)
            sum += int64_t(rows[k][i]) * kernel[k];
        fBlurred[i] = uint16_t(sum / (i % 3 == 0 ? fLumaTotal : fChromaTotal));
    }
}

void CSharpenAndBlurSSE::SplitLine(const uint16_t* source, uint16_t* triples, uint16_t* intensity)
{
    // Looks at the processor check alone instead of calling UseKernels, because splitting a line
    // depends on neither the kernels nor the chroma radius.
    if (!fChecked) {
        fVector = UseVectorKernels();
        fChecked = true;
    }
    if (fVector)
        RgbToIntensityChromaLuma14SSE2(source, triples, intensity, int32_t(fWidth));
    else
        CSharpenAndBlur::SplitLine(source, triples, intensity);
}

namespace {

// The low 32 bits of the products of four pairs, which SSE2 has no single instruction for.
inline __m128i MultiplyLow32(__m128i a, __m128i b)
{
    // The multiply instruction takes lanes 0 and 2 only; shifting both inputs right by 32 bits
    // brings lanes 1 and 3 into place. The shuffles then gather the low halves so the four
    // products can be interleaved in order.
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// x / 1000, exact for every unsigned 32-bit x.
inline __m128i DivideBy1000(__m128i x)
{
    // The multiplier is 2^38 / 1000 rounded up. Even for the largest 32-bit x the overshoot stays
    // below one thousandth, so the result cannot slip to the next integer.
    const __m128i magic = _mm_set1_epi32(274877907);
    const __m128i even = _mm_srli_epi64(_mm_mul_epu32(x, magic), 38);
    const __m128i odd = _mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(x, 32), magic), 38);
    return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}

// Eight 32-bit values of 0..65535 (in two vectors) as eight unsigned 16-bit lanes.
inline __m128i PackUnsigned(__m128i low, __m128i high)
{
    const __m128i bias = _mm_set1_epi32(32768);
    return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias)),
                         _mm_set1_epi16(int16_t(0x8000)));
}

// 299 R + 587 G + 114 B for four pixels whose samples are the low or high halves of the vectors.
inline __m128i WeightedSum(__m128i r, __m128i g, __m128i b, bool high)
{
    // The three weights add up to 1000, so the sum is at most 65535 * 1000, well inside 32 bits,
    // and after the division by 1000 it fits 16 bits again.
    const auto product = [high](__m128i samples, int16_t weight) {
        const __m128i w = _mm_set1_epi16(weight);
        const __m128i lo = _mm_mullo_epi16(samples, w);
        const __m128i hi = _mm_mulhi_epu16(samples, w);
        return high ? _mm_unpackhi_epi16(lo, hi) : _mm_unpacklo_epi16(lo, hi);
    };
    return _mm_add_epi32(_mm_add_epi32(product(r, 299), product(g, 587)), product(b, 114));
}

// numerator / sum for four pixels the way the colour manager takes it: through the float
// reciprocal, corrected by one step towards the exact quotient.
inline __m128i Quotient(__m128i decoded, __m128i sum, __m128 reciprocal)
{
    const __m128i numerator = _mm_sub_epi32(_mm_slli_epi32(decoded, 14), decoded);   // x 16383
    __m128i q = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(numerator), reciprocal));
    const __m128i product = MultiplyLow32(q, sum);
    // A comparison gives -1 where true. Where (q + 1) * sum does not exceed the numerator, -1 is
    // subtracted and q rises by one; where q * sum is already too large, -1 is added and it falls
    // by one.
    const __m128i keep = _mm_cmpgt_epi32(_mm_add_epi32(product, sum), numerator);
    const __m128i down = _mm_cmpgt_epi32(product, numerator);
    // Up where (q + 1) sum <= numerator, down where q sum > numerator (never both).
    return _mm_add_epi32(_mm_sub_epi32(q, _mm_andnot_si128(keep, _mm_set1_epi32(-1))), down);
}

}   // namespace

// Splits RGB pixels into triples of luma, red share and blue share, plus an intensity per pixel,
// eight pixels at a time. Luma comes from the encoded samples, intensity and shares from the
// decoded ones. The remaining zero to seven pixels go through the colour manager's own routine.
void RgbToIntensityChromaLuma14SSE2(const uint16_t* rgb, uint16_t* triples, uint16_t* intensity, int32_t count)
{
    const int16_t* decode = GammaDecodeTable();
    constexpr uint32_t kLastIndex = uint32_t(kGammaDecodeSize - 1);
    const int32_t blocks = count / 8;
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi16(16383);
    alignas(16) uint16_t planes[6][8];
    alignas(16) uint16_t results[4][8];
    for (int32_t block = 0; block < blocks; ++block) {
        const uint16_t* pixels = rgb + 24 * size_t(block);
        for (int i = 0; i < 8; ++i)
            for (int c = 0; c < 3; ++c) {
                const uint16_t sample = pixels[3 * i + c];
                planes[c][i] = sample;
                // SSE2 has no table lookup, so decoding is done one sample at a time; samples
                // beyond the table use its last entry.
                planes[3 + c][i] = uint16_t(decode[std::min<uint32_t>(sample, kLastIndex)]);
            }
        const auto plane = [&planes](int c) { return _mm_load_si128(reinterpret_cast<const __m128i*>(planes[c])); };
        const __m128i r = plane(0), g = plane(1), b = plane(2);
        const __m128i dr = plane(3), dg = plane(4), db = plane(5);
        // Decoded samples stay below 16400, so their sum fits 16 bits.
        const __m128i sum = _mm_add_epi16(_mm_add_epi16(dr, dg), db);
        // Divides by 3: 43691 is (2^17 + 1) / 3, the high half of the product drops 16 bits and
        // the shift one more. A sum of 12000 gives 4000.
        const __m128i third = _mm_srli_epi16(_mm_mulhi_epu16(sum, _mm_set1_epi16(int16_t(43691))), 1);
        const __m128i level = _mm_min_epi16(third, top);
        const __m128i luma =
            PackUnsigned(DivideBy1000(WeightedSum(r, g, b, false)), DivideBy1000(WeightedSum(r, g, b, true)));
        __m128i chroma[2];
        const __m128i decoded[2] = {dr, db};
        for (int half = 0; half < 2; ++half) {
            const auto widen = [half, zero](__m128i v) {
                return half ? _mm_unpackhi_epi16(v, zero) : _mm_unpacklo_epi16(v, zero);
            };
            const __m128i sum32 = widen(sum);
            // For a black pixel the sum is 0 and this is infinite, so its quotients are
            // meaningless; the black mask below replaces them.
            const __m128 reciprocal = _mm_div_ps(_mm_set1_ps(1.0f), _mm_cvtepi32_ps(sum32));
            for (int k = 0; k < 2; ++k) {
                const __m128i q = Quotient(widen(decoded[k]), sum32, reciprocal);
                // The first pass leaves four 32-bit quotients here and the second packs them
                // together with its own, so the two halves must run in this order.
                chroma[k] = half ? _mm_packs_epi32(chroma[k], q) : q;   // low quotients, then both packed
            }
        }
        const __m128i black = _mm_cmpeq_epi16(sum, zero);
        for (int k = 0; k < 2; ++k) {
            const __m128i clamped = _mm_min_epi16(_mm_max_epi16(chroma[k], zero), top);
            // Black has no colour of its own and gets 5461, a third of 16383, so it counts as
            // neutral when its neighbours are blurred.
            chroma[k] = _mm_or_si128(_mm_and_si128(black, _mm_set1_epi16(5461)), _mm_andnot_si128(black, clamped));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(results[0]), luma);
        _mm_store_si128(reinterpret_cast<__m128i*>(results[1]), chroma[0]);
        _mm_store_si128(reinterpret_cast<__m128i*>(results[2]), chroma[1]);
        _mm_store_si128(reinterpret_cast<__m128i*>(results[3]), level);
        uint16_t* triple = triples + 24 * size_t(block);
        for (int i = 0; i < 8; ++i) {
            triple[3 * i] = results[0][i];
            triple[3 * i + 1] = results[1][i];
            triple[3 * i + 2] = results[2][i];
        }
        std::memcpy(intensity + 8 * size_t(block), results[3], sizeof(results[3]));
    }
    const size_t done = size_t(blocks) * 8;
    CColorManager::RgbToIntensityChromaLuma14(rgb + 3 * done, triples + 3 * done, intensity + done, count - blocks * 8);
}

void CSharpenAndBlurSSE::WriteColour(const uint16_t* lumaTriples, const uint16_t* intensity, uint16_t* destination)
{
    if (!fChecked) {
        fVector = UseVectorKernels();
        fChecked = true;
    }
    if (!fVector) {
        CSharpenAndBlur::WriteColour(lumaTriples, intensity, destination);
        return;
    }
    // Needs only the processor check, because the arithmetic here depends on the finished blur and
    // not on the kernels.
    WriteColourLineSSE2(lumaTriples, fBlurred.data(), intensity, fGainTable.data(), fNoiseWeights.data(), fAmount > 0,
                        destination, fWidth);
}

namespace {

// min(chroma x s / 16383, 16383) for four pixels whose exact products are the low or high halves
// of lo and hi (the low and high 16 bits of each): products from 16383 x 16383 up give 16383,
// below it the float quotient is within one of the exact one and one step corrects it.
inline __m128i ChromaShare(__m128i lo, __m128i hi, bool high)
{
    const __m128i product = high ? _mm_unpackhi_epi16(lo, hi) : _mm_unpacklo_epi16(lo, hi);
    // Products of two 16-bit values can pass 2^31, and SSE2 compares 32-bit lanes as signed.
    // Flipping the top bit on both sides makes the comparison unsigned.
    const __m128i sign = _mm_set1_epi32(int32_t(0x80000000u));
    const int32_t limit = kMaxLevel * kMaxLevel;
    const __m128i over = _mm_cmpgt_epi32(_mm_xor_si128(product, sign), _mm_xor_si128(_mm_set1_epi32(limit - 1), sign));
    // Products at or above the limit become the limit itself, whose quotient is exactly 16383.
    // This applies the cap and also keeps the value positive for the signed conversion to float.
    const __m128i x = _mm_or_si128(_mm_and_si128(over, _mm_set1_epi32(limit)), _mm_andnot_si128(over, product));
    __m128i q = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(x), _mm_set1_ps(1.0f / float(kMaxLevel))));
    const __m128i p = _mm_sub_epi32(_mm_slli_epi32(q, 14), q);
    const __m128i down = _mm_cmpgt_epi32(p, x);
    // True when x is at least p + 16383, so that the quotient is one too small. The mask is -1,
    // hence the subtraction for a step up and the addition for a step down.
    const __m128i up = _mm_cmpgt_epi32(x, _mm_add_epi32(p, _mm_set1_epi32(kMaxLevel - 1)));
    q = _mm_sub_epi32(q, up);
    return _mm_add_epi32(q, down);
}

// Two int32 values of each array from index i as doubles.
inline __m128d Pair(const int32_t* values, int i)
{
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + i)));
}

}   // namespace

// Vector form of WriteColourLine with the same arithmetic, eight pixels at a time. Table lookups
// stay scalar; the divisions and the split into channels are done in vectors.
void WriteColourLineSSE2(const uint16_t* lumaTriples, const uint16_t* blurred, const uint16_t* intensity,
                         const int32_t* gains, const uint8_t* noiseWeights, bool sharpen, uint16_t* destination,
                         size_t count)
{
    const uint16_t* encode = GammaEncodeTable();
    const size_t blocks = count / 8;
    // Gain, difference and weight start at zero and are filled only when sharpening, so without it
    // the corrections computed below come out as 0.
    alignas(16) int32_t gain[8] = {}, difference[8] = {}, weight[8] = {}, delta[8];
    alignas(16) uint16_t planes[3][8], shares[3][8];
    const __m128d divisor = _mm_set1_pd(25500.0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi16(kMaxLevel);
    for (size_t block = 0; block < blocks; ++block) {
        const size_t first = 8 * block;
        for (int i = 0; i < 8; ++i) {
            const size_t x = first + size_t(i);
            if (sharpen) {
                const int32_t luma = lumaTriples[3 * x];
                const int32_t blurredLuma = blurred[3 * x];
                const int32_t v = std::min(luma, kMaxLevel);
                gain[i] = gains[v];
                weight[i] = noiseWeights[std::min(std::abs(v - blurredLuma), kMaxLevel)];
                difference[i] = luma - blurredLuma;
            }
            // Fits 16 bits as long as the intensity is at most 16383, the cap the split applies: 3
            // * 16383 = 49149.
            planes[0][i] = uint16_t(3 * intensity[x]);
            planes[1][i] = blurred[3 * x + 1];
            planes[2][i] = blurred[3 * x + 2];
        }
        // Products below 2^53 are exact as doubles, and so is the truncated quotient.
        for (int i = 0; i < 8; i += 4) {
            const auto quotient = [&](int j) {
                const __m128d product = _mm_mul_pd(_mm_mul_pd(Pair(gain, j), Pair(difference, j)), Pair(weight, j));
                // Conversion with truncation rounds towards zero, as the integer division of the
                // scalar writer does for negative corrections too.
                return _mm_cvttpd_epi32(_mm_div_pd(product, divisor));
            };
            _mm_store_si128(reinterpret_cast<__m128i*>(delta + i), _mm_unpacklo_epi64(quotient(i), quotient(i + 2)));
        }
        const __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[0]));
        __m128i share[2];
        for (int k = 0; k < 2; ++k) {
            const __m128i chroma = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[1 + k]));
            const __m128i lo = _mm_mullo_epi16(chroma, s);
            const __m128i hi = _mm_mulhi_epu16(chroma, s);
            // The shares are at most 16383, so the signed pack leaves them unchanged.
            share[k] = _mm_packs_epi32(ChromaShare(lo, hi, false), ChromaShare(lo, hi, true));
        }
        // s - r - b in 32 bits, clamped to 0..16383 (saturating to 16 bits keeps the clamp).
        const auto green = [&](bool high) {
            const auto widen = [high, zero](__m128i v) {
                return high ? _mm_unpackhi_epi16(v, zero) : _mm_unpacklo_epi16(v, zero);
            };
            return _mm_sub_epi32(_mm_sub_epi32(widen(s), widen(share[0])), widen(share[1]));
        };
        const __m128i g = _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(green(false), green(true)), zero), top);
        _mm_store_si128(reinterpret_cast<__m128i*>(shares[0]), share[0]);
        _mm_store_si128(reinterpret_cast<__m128i*>(shares[1]), g);
        _mm_store_si128(reinterpret_cast<__m128i*>(shares[2]), share[1]);
        uint16_t* out = destination + 3 * first;
        for (int i = 0; i < 8; ++i)
            for (int c = 0; c < 3; ++c)
                out[3 * i + c] = uint16_t(std::clamp(encode[shares[c][i]] + delta[i], 0, kMaxLevel));
    }
    const size_t done = blocks * 8;
    // The scalar writer finishes the last zero to seven pixels, with the pointers moved on by
    // three samples per pixel except for the intensity, which has one.
    WriteColourLine(lumaTriples + 3 * done, blurred + 3 * done, intensity + done, gains, noiseWeights, sharpen,
                    destination + 3 * done, count - done);
}
