#pragma once
// Green balance of a Bayer mosaic before the demosaic. The two greens of a 2 x 2 cell (Green1 in
// the red rows, Green2 in the blue rows) should read the same light, but crosstalk and blooming
// from nearly saturated red or blue neighbours make them differ, and the demosaic turns that
// into maze patterns. A balancer wraps the raw samples of one development crop, without copying
// them, and offers four treatments that change the greens in place: a global balance by the
// mean Green1/Green2 ratio, a balance through a grid map of local ratios, a local equalisation
// of each green against the greens around it, and bloom suppression of greens next to nearly
// saturated red or blue samples.
//
// The channel of sample (y, x) is (2 (y mod 2) + (x mod 2)) XOR the mosaic's phase: 0 red,
// 1 Green1, 2 Green2, 3 blue. 0xFFFF marks a defective sample, which no treatment changes.
//
// With the debug key "DumpGGData" the treatments dump their images and append to
// "GGBalanceLog.txt" in the application-support folder.
#include <cstdint>
#include <cstdio>
#include <memory>

class CGenImage;
class CGridMap;
class CMosaicImage;
struct sRawCrop;

class CGGbalance {
public:
    // Wraps the crop's samples: the rectangle fRawBufferRect, rows fWidth samples apart, the
    // phase from the rectangle's left and top.
    explicit CGGbalance(const sRawCrop& crop);
    CGGbalance(const CGGbalance&) = delete;
    CGGbalance& operator=(const CGGbalance&) = delete;
    ~CGGbalance();

    // Moves both greens of every inner cell to their pair's mean by the global ratio. False only
    // without samples.
    bool BalanceGlobal();
    // Ratio image, 5 x 5 median, grid map (kept when one exists already).
    bool BuildGridMap();
    // Half-size signed 16-bit image of Green1 / Green2 x 16383 per cell; null without samples or
    // memory. The caller owns it.
    CGenImage* MakeRatioImage() const;
    // A grid map of 256 x 256 cells from the mean of the median ratio image in each cell.
    bool FillGridMap(const CGenImage& median);
    // Moves the greens to their local pair mean by the grid map's interpolated ratio.
    bool ApplyGridMap();
    // Equalises each green against the other greens around it, less where there is structure.
    bool BalanceLocal();
    // Pulls greens right after a red or blue sample above 55000 towards their close diagonal
    // neighbours.
    bool SuppressBloomGG();
    // The grid map as the text file name + ".txt" (in the dump folder unless the name is an
    // absolute path); 0, or -1 without a map or when the file cannot be written.
    int32_t WriteGridMap(const char* name) const;
    // Replaces the grid map by the one in name + ".txt"; 0, or -1 (no map left) on failure.
    int32_t ReadGridMap(const char* name);

    int32_t GetChannel(int32_t y, int32_t x) const { return ((2 * (y & 1)) | (x & 1)) ^ fPhase; }
    const CGridMap* GetGridMap() const { return fGridMap.get(); }
    int32_t GetCorrectedPixels() const { return fCorrectedPixels; }

private:
    uint16_t* Samples() const;
    int64_t Stride() const;

    bool fDump = false;
    std::FILE* fLog = nullptr;
    std::unique_ptr<CMosaicImage> fMosaic;
    std::unique_ptr<CGridMap> fGridMap;
    int32_t fPhase = 0;
    int32_t fCorrectedPixels = 0;
};
