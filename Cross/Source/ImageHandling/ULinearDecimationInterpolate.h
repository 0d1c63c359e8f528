#pragma once
// The fast tile interpolator of low-quality previews: it works on 2 x 2 cells, so its output is
// constant over each cell, and filters only the half-resolution chroma.
#include "UBaseInterpolate.h"

#include <vector>

class CLinearDecimationInterpolate : public CBaseInterpolate {
public:
    CLinearDecimationInterpolate(int32_t width, int32_t height);
    ~CLinearDecimationInterpolate() override;

    bool IsReady() override;
    // The chroma low-pass strength is half the level.
    void SetFilterLevel(int32_t level) override;
    void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height, int32_t centreX,
                     int32_t centreY) override;
    const uint16_t* GetLuminance() override;
    const int16_t* GetRedChroma() override;
    const int16_t* GetBlueChroma() override;
    int32_t GetMargin() override;

    int32_t GetStride() const { return fStride; }

    // The tile at cell resolution only: Interpolate without the expansion to full planes. Cell
    // (i, j) holds what Interpolate writes to the full planes at rows 2i, 2i + 1 and columns
    // 2j, 2j + 1; the cell rows stay valid until the next tile. A caller that writes each cell
    // once saves the expansion and three quarters of its per-pixel work.
    void InterpolateCells(const uint16_t* mosaic, int32_t width, int32_t height);
    const uint16_t* GetCellLuminance(int32_t cellRow);
    const int16_t* GetCellRedChroma(int32_t cellRow);
    const int16_t* GetCellBlueChroma(int32_t cellRow);

private:
    enum { kLuma, kRed, kBlue, kFilteredRed, kFilteredBlue, kPlaneCount };

    bool ReturnsFiltered() const;
    // The half-resolution plane lives in the lower-right quarter of its full plane.
    uint16_t* Half(int32_t plane, int32_t row);
    bool Decimated(const uint16_t* mosaic, int32_t width, int32_t height);
    void Decimate(const uint16_t* mosaic, int32_t cellsPerRow, int32_t cellRows);
    void FilterChroma(int32_t cellsPerRow, int32_t cellRows);
    void Expand(int32_t width, int32_t cellRows);

    int32_t fWidth;
    int32_t fStrength = 0;
    int32_t fHalfWidth, fHalfHeight, fStride;
    std::vector<uint16_t> fPlanes[kPlaneCount];
};
