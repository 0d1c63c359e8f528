#pragma once
// The default demosaic of a development: one crop's Bayer mosaic, scaled by the white-balance
// and exposure gains in fixed point, runs through one tile interpolator in overlapping 512 x 512
// tiles; RGB is rebuilt from the interpolator's luminance and chroma and written, turned by 0,
// 90, 180 or 270 degrees clockwise, into interleaved 16-bit output. Everything runs on the
// calling thread; an export runs several calls at once, one per strip.
//
// Red lies at even row and even column of the sensor: a source rectangle with an odd left or top
// edge is read one sample to the right or below, so that every tile starts on red.
#include "UGeometry.h"

#include <cstdint>

class CBaseInterpolate;
class CTaskQueues;

// The side of the square tiles the interpolator works on.
constexpr int32_t kInterpolationTileSide = 512;

// The arguments of one call. All rectangles are in sensor coordinates, right and bottom exclusive.
// The development sequence names several of them by its own words, so map by meaning, never by
// position: its sensor rectangle is fCropRect, its crop rectangle fDestinationRect, its gain
// factor (the effective gain) fExposureGain, its exposure gain fExposureFactor and its clip level
// fNoiseDivisor. Its demosaic method 1 passes its interpolation level, method 255 level -1.
struct sInterpolateDecimateRotateArgs {
    // The mosaic: W samples per row and H rows, W x H the size of fSourceRect.
    const uint16_t* fSource = nullptr;
    CXRect fSourceRect;
    // The pixels to produce. Those nearer to the source's edges than the interpolator's margin
    // are never written.
    CXRect fCropRect;
    // Interleaved R, G, B at offsets 0, 1 and 2 of each pixel of fPixelStep samples; rows of
    // fDestinationRect's width. Only the width and the area of fDestinationRect count: it has
    // the crop's size, width and height exchanged for 90 and 270 degrees.
    uint16_t* fDestination = nullptr;
    CXRect fDestinationRect;
    // Degrees clockwise: 0, 90, 180 or 270; any other value writes unrotated.
    int16_t fRotation = 0;
    // The overall gain, and the exposure factor the gains already contain: a total exposure
    // gain (the product) below 1 is applied to the luminance after interpolation, everything
    // else to the mosaic.
    double fExposureGain = 1;
    double fExposureFactor = 1;
    // Divides the black standard deviation into the gradient interpolators' noise threshold;
    // 0 leaves it undivided.
    double fNoiseDivisor = 0;
    // The development's scale in percent, 0 when not set.
    double fScalePercent = 0;
    int32_t fPixelStep = 3;
    // Red, green and blue multipliers.
    double fGains[3] = {1, 1, 1};
    // The interpolation level: negative asks for the unfiltered chroma, 2 and more filter it.
    int16_t fLevel = 0;
    // Progress and abort; may be null.
    CTaskQueues* fQueues = nullptr;
    // The standard deviation of black, the gradient interpolators' noise figure.
    int32_t fBlackSD = 0;
};

// 0 when the crop was processed, also when the queues asked to stop part-way (the caller learns
// that from its queues); kErrCaptureOutOfMemory when the interpolator has no work buffers;
// kErrInvalidArgument, with a log line, when a buffer is missing or the crop does not fit the
// destination.
int32_t InterpolateDecimateRotate(const sInterpolateDecimateRotateArgs& args);

// The same with a given interpolator, made for tiles of kInterpolationTileSide; the caller keeps it.
int32_t InterpolateDecimateRotate(const sInterpolateDecimateRotateArgs& args, CBaseInterpolate& interpolator);

// The interpolator a call uses: linear decimation for a scale below 51 % while the debug key
// "AllowLowQuality" is set, else the gradient interpolator (its SSE2 form unless vector kernels
// are off or "nosimd" is set).
CBaseInterpolate* NewTileInterpolator(double scalePercent, int32_t blackSD, double noiseDivisor);

// The split of the gains between the mosaic (fixed point, gain x 2^shift) and the luminance.
struct sGainSplit {
    int32_t fShift = 12;
    double fInGain = 1;
    double fOutGain = 1;
    uint32_t fGain[3] = {0, 0, 0};
};
sGainSplit SplitGains(double exposureGain, double exposureFactor, const double gains[3]);
