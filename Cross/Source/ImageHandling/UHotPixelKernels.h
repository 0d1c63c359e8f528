#pragma once
// The per-sample building blocks of hot-pixel repair: fixed neighbour sets around one Bayer
// sample, the robust statistics that skip marked (zero) samples, the median networks, the
// own-colour and green estimates and the two replacements. Every kernel reaches a neighbour
// (dy, dx) through an accessor at dy row steps plus dx sample steps, so the same code serves a
// plain mosaic (sample step 1) and one shot of an interleaved multi-shot buffer (the shot count).
#include <cstddef>
#include <cstdint>

// Read access to the neighbourhood of one sample.
struct sHotSamples {
    const uint16_t* fP = nullptr;     // the sample itself
    ptrdiff_t fRowStep = 0;           // samples from one row to the next
    ptrdiff_t fSampleStep = 1;        // samples from one pixel to the next in a row

    uint16_t operator()(int32_t dy, int32_t dx) const { return fP[dy * fRowStep + dx * fSampleStep]; }
    sHotSamples At(int32_t dy, int32_t dx) const { return {fP + dy * fRowStep + dx * fSampleStep, fRowStep, fSampleStep}; }
};

// Write access to the same position in the output mosaic.
struct sHotOutput {
    uint16_t* fQ = nullptr;
    ptrdiff_t fRowStep = 0;
    ptrdiff_t fSampleStep = 1;

    uint16_t& operator()(int32_t dy, int32_t dx) const { return fQ[dy * fRowStep + dx * fSampleStep]; }
    sHotOutput At(int32_t dy, int32_t dx) const { return {fQ + dy * fRowStep + dx * fSampleStep, fRowStep, fSampleStep}; }
};

struct sHotOffset {
    int8_t fDy;
    int8_t fDx;
};

// Neighbour sets; the order matters where entries are paired or dropped by position.
namespace HotSets {
// Own colour at distance 2; entry k lies on the ray of inner-ring entry k.
inline constexpr sHotOffset kRing[8] = {{-2, -2}, {-2, 0}, {-2, 2}, {0, -2}, {0, 2}, {2, -2}, {2, 0}, {2, 2}};
inline constexpr sHotOffset kOuterRing[8] = {{-4, 0}, {-2, -2}, {-2, 2}, {0, -4}, {0, 4}, {2, -2}, {2, 2}, {4, 0}};
inline constexpr sHotOffset kCross[4] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
inline constexpr sHotOffset kDiagonals[4] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
inline constexpr sHotOffset kKnights[8] = {{-2, -1}, {-2, 1}, {-1, -2}, {-1, 2}, {1, -2}, {1, 2}, {2, -1}, {2, 1}};
inline constexpr sHotOffset kInnerRing[8] = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}};
inline constexpr sHotOffset kNearGreens[8] = {{-2, 0}, {-1, -1}, {-1, 1}, {0, -2}, {0, 2}, {1, -1}, {1, 1}, {2, 0}};
inline constexpr sHotOffset kRowColour[6] = {{-2, -1}, {-2, 1}, {0, -1}, {0, 1}, {2, -1}, {2, 1}};
inline constexpr sHotOffset kColumnColour[6] = {{-1, -2}, {-1, 0}, {-1, 2}, {1, -2}, {1, 0}, {1, 2}};
}   // namespace HotSets

// Level, spread, low and high of a list.
struct sHotStats {
    double fMean = 0;
    double fSpread = -1;
    double fLow = 0;
    double fHigh = 0;
};

// Zeros skipped; with four or more left, one smallest and one largest (first found) dropped and
// low and high the second smallest and second largest. Nothing left: mean 0, spread -1.
sHotStats HotTrimmedStats(const double* values, int32_t count);
// Over all entries, zeros included; low and high the smallest and largest.
sHotStats HotPlainStats(const double* values, int32_t count);
// Over the entries above 0 only, nothing dropped; 0 and -1 when there is none.
sHotStats HotPositiveStats(const double* values, int32_t count);
// Zeros skipped; with three or more left the smallest and largest are dropped. 0 when empty.
double HotTrimmedIntMean(const uint16_t* values, int32_t count);

// The exact medians by fixed compare-exchange networks; the arrays are reordered.
uint16_t HotMedian9(uint16_t* values);
uint16_t HotMedian5(uint16_t* values);

// b when a is 0, a when b is 0, else their mean truncated.
inline int32_t HotPairMean(int32_t a, int32_t b) { return a == 0 ? b : b == 0 ? a : (a + b) / 2; }

// The ring's median with the sample itself (medianFlag), else its trimmed mean, truncated.
uint16_t RingEstimate(const sHotSamples& p, bool medianFlag);
// Trimmed mean of the twelve greens around a red or blue sample.
double GreenMeanAroundRB(const sHotSamples& p);
// Trimmed mean of the twelve greens around a green sample, rounded just below one half.
uint16_t GreenMeanAroundGreen(const sHotSamples& p);
// Green units per unit of a red or blue sample's colour, from its ring and from its diagonals.
double RingGreenRatio(const sHotSamples& p);
double DiagonalGreenRatio(const sHotSamples& p);

// Write the estimate into q and fill direct neighbours that are 0 in both mosaics, in the order
// left, right, below, above. Always true.
bool ReplaceRBPixel(const sHotSamples& p, const sHotOutput& q, bool medianFlag);
bool ReplaceGreenPixel(const sHotSamples& p, const sHotOutput& q, bool medianFlag);
