#pragma once
// Local contrast ("clarity" and "shadow fill"): a contrast-limited, tile-wise equalisation of an
// image's luminance, turned into a smooth field of per-pixel gains.
//
// A clarity map is built once from a 16-bit RGB image (usually a preview of the capture): a grid
// of (parts + 1) x (parts + 1) nodes, each holding a gain curve of 1,024 bins over the pixel's
// luminance. Applying the map to any rectangle of the same image, or of an image an integer
// multiple of its height, multiplies each pixel's R, G and B by the gain its luminance selects
// from the four surrounding nodes.
//
// Debug keys, read when a CClarify is made or a map is built: "sfVer" (version of the tone curve,
// 15 by default), "SFTaste" (full tone amount and contrast-scaled clip limits), "sfRad" (window
// scale in percent) and "sfParts" (tiles per axis, 20 by default).
#include "UMatrix3x3.h"

#include <cstdint>
#include <string>
#include <vector>

class CXRect;

class CClarifyMap {
public:
    // A map of an image's size without curves; the bin table is zero.
    CClarifyMap(int32_t width, int32_t height);
    // A map with nodesX x nodesY curves of `bins` gains, all zero; the bin table is zero. When
    // the curves cannot be allocated the map keeps none and the failure is logged.
    CClarifyMap(int32_t width, int32_t height, int32_t nodesX, int32_t nodesY, int32_t bins);
    // Copies every field, the curves and the bin table.
    CClarifyMap(const CClarifyMap& other);
    CClarifyMap& operator=(const CClarifyMap&) = delete;
    virtual ~CClarifyMap();

    bool HasCurves() const { return !fGains.empty(); }
    // The curve of node (nx, ny); the caller keeps the node inside the grid.
    const float* GetCurve(int32_t nx, int32_t ny) const { return fGains.data() + (int64_t(ny) * fNodesX + nx) * fBins; }

    // Makes the next `count` curve allocations fail as if memory were short (0 ends it).
    static void FailAllocationsForTesting(int32_t count);

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fTileWidth = 0;
    int32_t fTileHeight = 0;
    int32_t fBins = 0;
    int32_t fNodesX = 0;
    int32_t fNodesY = 0;
    // The build gains normalised to green.
    Matrix3x1 fWhite;
    // fNodesX x fNodesY curves of fBins gains; node (x, y) starts at (y x fNodesX + x) x fBins.
    std::vector<float> fGains;
    // The bin of each 16-bit value (65,536 entries).
    std::vector<uint16_t> fBinOf;
};

class CClarify {
public:
    static constexpr int32_t kBins = 1024;
    static constexpr int32_t kDefaultParts = 20;

    // For building: keeps the map pointer (not owned; may be null) and builds the tone table for
    // the two amounts (percent): the tone amount lifts shadows, the contrast amount raises the
    // clip limits of the equalisation.
    CClarify(CClarifyMap* map, double toneAmount, double contrastAmount);
    // For applying only: keeps the map (not owned); no tone table.
    explicit CClarify(CClarifyMap* map);
    // Copies the amounts, the radius and the tone table and owns a copy of the other's map.
    CClarify(const CClarify& other);
    CClarify& operator=(const CClarify&) = delete;
    virtual ~CClarify();

    // Builds a new map of the interleaved RGB image into fMap; the caller takes it over. Does
    // nothing (fMap null) for an empty image or without a tone table.
    void BuildMap(const uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains);
    // Applies fMap to the pixels of rect, given as consecutive rows of rect's width; rect is in
    // the coordinates of an image fullHeight high, an integer multiple of the map's height
    // (a smaller height applies at the map's own scale). A map without curves changes nothing.
    void Apply(uint16_t* rgb, const CXRect& rect, int32_t fullHeight, const Matrix3x1& gains) const;

    // The tone value of a 16-bit value.
    float Tone(int32_t value) const { return fToneTable[size_t(value)]; }
    // The clip factor of each of the 1,024 bins, from the spline table and the contrast amount.
    std::vector<double> ClipFactors() const;

    // Helpers for experiments with other equalisations.
    // A histogram's running sum mapped onto a ... b: a + sum x (b - a) / total, at most b.
    static int32_t MapRange(int64_t sum, int64_t total, int32_t a, int32_t b);
    // Assigns the indexes first ... end - 1 to `groups` groups of equal size: entry i - first is
    // the group of index i.
    static std::vector<int32_t> MakeGroupTable(int32_t first, int32_t end, int32_t groups);
    // (1 - t) a + t b.
    static float Blend(float a, float b, float t);
    // 1,024 counts into floats.
    static void CopyCounts(const int64_t* counts, float* out);
    // Rows of floats into 16-bit values, each multiplied by scale, clamped to 0 ... 65535 and
    // truncated.
    static void ConvertRows(const float* in, uint16_t* out, int32_t width, int32_t height, float scale);

    // Developer dumps into the dump folder: the RGB image with each channel multiplied by its
    // gain ("clarify<w>x<h>Color<index>.raw"), a single-channel 16-bit image
    // ("<w>x<h>clarify<index>.raw") and its middle row as text ("<w>x<h>clarify<index>.txt").
    static bool DumpColor(const uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains, int32_t index);
    static bool DumpPlane(const uint16_t* plane, int32_t width, int32_t height, int32_t index);

    float fScaleX = 1;
    float fScaleY = 1;
    std::vector<float> fSplineTable;
    CClarifyMap* fMap = nullptr;
    std::vector<float> fToneTable;
    double fToneAmount = 0;
    double fContrastAmount = 0;
    float fRadius = 1;
    bool fMapNotOwned = true;

private:
    void BuildToneTable(double toneAmount);
    void ClipAndRedistribute(int64_t* histogram, int64_t total, const std::vector<double>& factors) const;

    bool fTaste = false;
};

// A new map of the image for the amounts, owned by the caller; null for an empty image.
CClarifyMap* BuildClarifyMap(const uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains,
                             double toneAmount, double contrastAmount);
// The same, also giving ceil(width / 20) / width and ceil(height / 20) / height and 20 parts per
// axis.
CClarifyMap* BuildClarifyMapWithScale(const uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains,
                                      double toneAmount, double contrastAmount, float* scaleX, float* scaleY,
                                      int32_t* partsX, int32_t* partsY);
// Applies the map to rect's pixels (consecutive rows of rect's width) of an image fullHeight high.
void ApplyClarifyMap(uint16_t* rgb, const CXRect& rect, int32_t fullHeight, const CClarifyMap* map,
                     const Matrix3x1& gains);
// Builds a map of the whole image, applies it to the whole image and deletes it.
void ClarifyImage(uint16_t* rgb, int32_t width, int32_t height, const Matrix3x1& gains, double toneAmount,
                  double contrastAmount);
