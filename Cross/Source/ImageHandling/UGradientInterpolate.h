#pragma once
// The full-quality tile interpolator. At every pixel it measures how smooth the image is along
// eight directions, keeps the smooth ones and interpolates each missing colour only from
// neighbours along them, through colour ratios rather than differences. The output stage then
// forms luminance and chroma, removes isolated luminance peaks, suppresses false colour along
// edges and filters the chroma.
//
// Passes shrink inwards (4, 6 and 8 samples from each edge, the output 8 and 12), so every
// plane is meaningful only inside the margin GetMargin answers.
#include "UBaseInterpolate.h"
#include "UTilePlane.h"

#include <algorithm>
#include <cstddef>
#include <vector>

// The margin of a gradient interpolator whose chroma filter level is `level`.
int32_t GetGradientInterpolateMargin(int32_t level);

class CGradientInterpolate : public CBaseInterpolate {
public:
    // `noise` is the capture's noise figure (the standard deviation of black); a non-zero gain
    // divides it.
    CGradientInterpolate(int32_t width, int32_t height, int32_t noise, double gain);
    ~CGradientInterpolate() override;

    bool IsReady() override;
    // The level goes to the YCC chroma filter while the debug key "yccFilter" is set, else to
    // the chroma noise filter.
    void SetFilterLevel(int32_t level) override;
    void Interpolate(const uint16_t* mosaic, int32_t width, int32_t height, int32_t centreX,
                     int32_t centreY) override;
    const uint16_t* GetLuminance() override;
    const int16_t* GetRedChroma() override;
    const int16_t* GetBlueChroma() override;
    int32_t GetMargin() override;

    // The two stages of Interpolate, on sizes already rounded up to multiples of 8; the mosaic
    // has the planes' stride (GetTileWidth()).
    virtual void InterpolateRGB(const uint16_t* mosaic, int32_t width, int32_t height);
    virtual void FinishOutput(int32_t width, int32_t height, int32_t centreX, int32_t centreY);

    int32_t GetTileWidth() const { return fTileWidth; }
    int32_t GetTileHeight() const { return fTileHeight; }
    uint16_t GetNoiseLevel() const { return fNoiseLevel; }
    int32_t GetYccLevel() const { return fYccLevel; }
    int32_t GetChromaLevel() const { return fChromaLevel; }
    int16_t GetDetailFloor() const { return fDetailFloor; }
    int16_t GetRawFloor() const { return fRawFloor; }
    // The colour planes and direction codes InterpolateRGB leaves, stride GetTileWidth().
    const uint16_t* GetRedPlane() const { return fRed.data(); }
    const uint16_t* GetGreenPlane() const { return fGreen.data(); }
    const uint16_t* GetBluePlane() const { return fBlue.data(); }
    const uint16_t* GetDirections() const { return fDirections.data(); }

protected:
    // The pixel's own sample and its three steps of InterpolateRGB.
    void CopyMosaic(const uint16_t* mosaic, int32_t width, int32_t height);
    void PreFilter(int32_t width, int32_t height);
    void GreenAtRedAndBlue(int32_t width, int32_t height);
    void OtherAtRedAndBlue(int32_t width, int32_t height);
    void RedAndBlueAtGreen(int32_t width, int32_t height);
    // Steps of FinishOutput.
    void ConvertAndClamp(int32_t width, int32_t height);
    void RefineChroma(int32_t width, int32_t height);
    void YccFilter(int32_t width, int32_t height);
    void ChromaNoiseFilter(int32_t width, int32_t height);
    void IsoPush(int32_t width, int32_t height, int32_t border, double value);
    // Sets the tile's part of a plane (the first rows, up to the width) to `value`.
    template <class T>
    void ClearTile(tTilePlane<T>& plane, int32_t width, int32_t height, T value = T(0)) const
    {
        for (int32_t r = 0; r < height; ++r)
            std::fill_n(plane.begin() + ptrdiff_t(r) * fTileWidth, width, value);
    }

    int32_t fWidth, fHeight;            // as made; the caller's mosaic has the width as stride
    int32_t fTileWidth, fTileHeight;    // rounded up to multiples of 8; the planes' stride
    uint16_t fNoiseLevel;
    int32_t fYccLevel = 0;
    int32_t fChromaLevel = 0;
    // Lower bounds of the two selection thresholds; 0 here, set by the optimised form.
    int16_t fDetailFloor = 0, fRawFloor = 0;

    // The tile at the planes' stride; samples beyond the caller's tile repeat the last of their
    // colour, so no pass reads past what the caller handed over.
    tTilePlane<uint16_t> fMosaic;
    tTilePlane<uint16_t> fSmooth;         // 3 x 3 binomial of the mosaic: a luminance estimate
    tTilePlane<int16_t> fDetail;          // diagonal high-pass of fSmooth
    tTilePlane<float> fRatioH, fRatioV;   // green / other colour at greens, each way
    tTilePlane<float> fRatioG;            // green / own colour at reds and blues
    tTilePlane<uint16_t> fRed, fGreen, fBlue, fDirections;
    // Output stage.
    tTilePlane<uint16_t> fLumaRaw, fLuma, fLumaSmooth;
    tTilePlane<int16_t> fRedChromaRaw, fBlueChromaRaw, fRedChroma, fBlueChroma;
    tTilePlane<int16_t> fRedMedian, fBlueMedian, fEdgeWeight, fLumaLowPass, fYccRed, fYccBlue;
};
