#pragma once
// Automatic white balance of a capture from its small 16-bit RGB thumbnail (at most 360 x 360)
// and a pixel mask. Twelve candidate estimates (six statistics over two pixel selections) vote,
// and the best-supported group gives the gains. All arithmetic is integer, 4096 = 1.0; a gain
// is G/R (red) or G/B (blue) of a neutral surface.
//
// Masks: one bit per pixel, rows in order, eight pixels per byte, the first pixel of each group
// of eight in the least significant bit. A set bit selects the pixel.
#include <cstdint>
#include <memory>

// Result codes of the estimation.
enum : int32_t { kAWBSuccess = 0, kAWBOutOfMemory = 1, kAWBInvalidArguments = 2 };
constexpr int32_t kAWBCandidates = 12;
constexpr int32_t kAWBReferences = 30;
constexpr int32_t kAWBMaxSide = 360;
constexpr int32_t kAWBMaxSegments = 10000;

// Two reference sets of 30 whites (red gain, blue gain); entry 0 is the set's default.
extern const int32_t kAWBReferenceGains[2][kAWBReferences][2];
extern const int32_t kAWBReferenceRadii[kAWBReferences];
// round(atan(i / 256) x 1024), i = 0 ... 256.
extern const int16_t kAtanTable[257];

// rgb: width x height interleaved pixels; mask: the pixels to use. maskOnly skips the detail
// selection (candidates 0, 2, ... 10 get weight 0). exposureValue: log2(N^2 / t) x 4096, or 0.
// referenceSet: 0 or 1. The four optional arrays of twelve receive every candidate's red and
// blue gain, its weight and whether it agrees with the winner. 0, 1 (out of memory) or 2
// (invalid arguments); the gains are written only on success.
int32_t EstimateWhiteBalance(const uint16_t* rgb, const uint8_t* mask, int32_t width, int32_t height, bool maskOnly,
                             int32_t exposureValue, int32_t referenceSet, int32_t* redGain, int32_t* blueGain,
                             int32_t* candidateRed = nullptr, int32_t* candidateBlue = nullptr,
                             int32_t* weights = nullptr, int32_t* agreement = nullptr);

// The pixels on edges and in small enclosed areas that the mask selects (all that it selects
// when fewer than 5 % of the image count as such), in the mask format. 0, or 1 out of memory.
int32_t BuildDetailMask(const uint16_t* rgb, const uint8_t* mask, int32_t width, int32_t height, uint8_t* detail);

// The references of one estimation: the set's whites and radii with their derived chromaticity
// (R/(R+G+B) and B/(R+G+B) x 4096) and radii.
struct sAWBReferences {
    int32_t fRed[kAWBReferences];
    int32_t fBlue[kAWBReferences];
    int32_t fRadius[kAWBReferences];
    int64_t fR[kAWBReferences];
    int64_t fB[kAWBReferences];
    int64_t fCluster[kAWBReferences];      // cluster radius squared
    int64_t fSeparation[kAWBReferences];   // separation radius
    int64_t fSeed[kAWBReferences];         // region-seed radius squared
};
// False for a set other than 0 and 1. Radii of entries 11 ... 29 are 0 from exposure value
// 44647 on.
bool MakeAWBReferences(int32_t referenceSet, int32_t exposureValue, sAWBReferences& references);

// Whether the gains lie within scale x radius (scale 4096 = 1) of reference k. Gains must be
// positive.
bool IsNearReference(const sAWBReferences& references, int32_t scale, int32_t k, int32_t red, int32_t blue);

// The angle of (x, y) in 1/1024 radian from the table; 0 when y or x is 0.
int32_t FixedAtan2(int32_t y, int32_t x);

// The gains of the largest colour regions grown from the seed pixels of regionMask (which is
// consumed). Without regions: the default gains, none = true. 0, or 1 out of memory.
int32_t EstimateFromRegions(const uint16_t* rgb, uint8_t* regionMask, int32_t width, int32_t height,
                            int32_t brightnessTolerance, int32_t chromaTolerance, int32_t spreadLimit,
                            int32_t defaultRed, int32_t defaultBlue, int32_t& red, int32_t& blue, bool& consistent,
                            bool& none);

// Pending segments of the scanline seed fills: (row, left, right, row step). A push whose target
// row (row + step) lies outside 0 ... rows - 1, or onto a full stack, is dropped.
class CSegmentStack {
public:
    // Allocates the entries (std::bad_alloc when memory is short).
    explicit CSegmentStack(int32_t rows);
    void PushSegment(int32_t row, int32_t left, int32_t right, int32_t step);
    // The target row (row + step), the columns and the step of the newest entry; false when empty.
    bool PopSegment(int32_t& row, int32_t& left, int32_t& right, int32_t& step);
    int32_t GetCount() const { return fCount; }

private:
    struct sSegment {
        int32_t fRow, fLeft, fRight, fStep;
    };
    int32_t fRows;
    int32_t fCount = 0;
    std::unique_ptr<sSegment[]> fEntries;
};

// Fills the 4-connected area of 0 bytes around (x, y) with 255 and answers its size, or
// width x height + 1 when it touches the image border.
int64_t FillZeroRegion(uint8_t* map, int32_t width, int32_t height, int32_t x, int32_t y);

// A colour region's size and sums (R / 16, G / 16, B / 16 of every member).
struct sColourRegion {
    int64_t fCount = 0;
    int64_t fRed = 0;
    int64_t fGreen = 0;
    int64_t fBlue = 0;
};
// Whether a pixel of channel sum `sum` and colour (R, B) x 4096 / sum joins the region of a seed
// (seedSum, seedR, seedB).
bool IsRegionMember(int64_t sum, int64_t r, int64_t b, int64_t seedSum, int64_t seedR, int64_t seedB,
                    int32_t brightnessTolerance, int32_t chromaTolerance);
// Takes the pixel into the region: clears its seed bit, counts it and adds its sums.
void AddToRegion(const uint16_t* pixel, uint8_t* seedMask, int64_t index, sColourRegion& region);
// Grows the region of seed pixel (x, y) over the pixels still selected in the seed mask.
sColourRegion GrowColourRegion(const uint16_t* rgb, uint8_t* seedMask, int32_t width, int32_t height, int32_t x,
                               int32_t y, int32_t brightnessTolerance, int32_t chromaTolerance);
