#pragma once
// The tile interpolators turn one tile of Bayer mosaic into full-resolution luminance and
// chroma planes. The mosaic has red at (even row, even column), green at (even, odd) and
// (odd, even), blue at (odd, odd); its samples are white-balanced, 1 to 65535, and its row
// stride is the width the interpolator was made with.
//
// Every interpolator answers the same three planes, each with the interpolator's own stride:
//   L  = (R + 2G + B) / 4                             unsigned 16-bit
//   c1 = (R - G) * 32768 / (R + 2G + B + 1)           signed 16-bit, truncated toward zero
//   c2 = (B - G) * 32768 / (R + 2G + B + 1)
// from which a caller rebuilds one pixel as
//   R = (3 c1 - c2 + 32768) * floor(L / 2) / 16384,  B = (3 c2 - c1 + 32768) * floor(L / 2) / 16384,
//   G = (4 L - R - B) / 2, each clipped to 0-65535.
#include <cstdint>

class CBaseInterpolate {
public:
    virtual ~CBaseInterpolate();

    // Whether every working plane could be allocated; a driver gives up on false.
    virtual bool IsReady() = 0;
    // The strength of the chroma filtering, asked for before the margin.
    virtual void SetFilterLevel(int32_t level) = 0;
    // One tile of width x height samples (both even, at most the sizes made with). The centre
    // is the image centre relative to the tile's origin; no interpolator lets it change the output.
    virtual void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height, int32_t centreX,
                             int32_t centreY) = 0;
    // The planes of the last tile, owned by the interpolator until the next tile.
    virtual const uint16_t* GetLuminance() = 0;
    virtual const int16_t* GetRedChroma() = 0;
    virtual const int16_t* GetBlueChroma() = 0;
    // How many samples at each tile edge are unreliable; tiles overlap by twice this.
    virtual int32_t GetMargin() = 0;

    // Asks for the chroma (and, where there is one, the luminance) before any filtering.
    bool fUnfilteredOutput = false;
};
