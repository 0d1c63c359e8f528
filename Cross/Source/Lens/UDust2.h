#pragma once
// Gain-map dust removal on developed 16-bit RGB: every pixel of a square around each dust point
// is multiplied by a gain that lifts the soft dark disk of the dust. The gain is computed from
// the trusted surroundings of the disk (plane fits of the luminance among pixels of similar
// chromaticity, carried into the disk by four oriented sweeps, over up to eight passes); one
// gain serves all three samples of a pixel. The same computation gives the gain maps stored on
// the points for previews.
#include "UDustPoint.h"
#include "UGeometry.h"
#include "UMatrix3x3.h"

#include <cstdint>
#include <memory>
#include <vector>

class CGenImage;
struct sRawCrop;

class CDust2 {
public:
    // A view of `pixels` (interleaved 16-bit RGB, packed rows) covering `rect`; the pixels stay
    // the caller's.
    CDust2(const CXRect& rect, uint16_t* pixels, const Matrix3x3& colorMatrix);
    CDust2(const CDust2&) = delete;
    CDust2& operator=(const CDust2&) = delete;
    virtual ~CDust2();

    // Removes the points in list order, each from the pixels as corrected for the ones before.
    // Answers 0x80C80001 always.
    int32_t RemovePoints(const std::vector<CDustPoint>& points);
    // Multiplies the point's correction square (side 2 trunc(R) + 20 around the truncated
    // centre, image coordinates) by its gain. A square that leaves the region is computed on a
    // copy padded by reflection (through the point's centre where that lands inside the region,
    // else at the region's edge) and applied only inside the region. 0.
    int32_t RemovePoint(const CDustPoint& point);
    // The gain map of the point centred in the side x side region: the inner 2 ceil(R) square
    // of the gain at offset 10, with an outer ring of 1.0, set on the point. 0.
    int32_t BuildGainMap(CDustPoint& point, int32_t side);
    // The gain of every pixel of a square region (16-bit RGB, W x W, the point at W/2) into the
    // float gain image (3 channels, W x W: trust, gain, unused). 0 when at least one pass ran,
    // 0x80C80001 when none did (the gain then is 1.0 everywhere).
    int32_t ComputeGainImage(CDustPoint point, const CGenImage& pixels, CGenImage& gain);
    // Luminance and chromaticity through the colour matrix of the pixels divided by `mean` into
    // L; the gain image's trust (0 inside the dust circle, 1 outside) and gain 1.0.
    void ToLuminanceChroma(const CDustPoint& point, const CGenImage& pixels, CGenImage& L, CGenImage& gain,
                           float mean) const;

    // The point's correction square in buffer coordinates and a copy of its pixels (the
    // outside pixels reflected into the region as RemovePoint says); null when the point cannot be
    // placed or its square misses the region.
    std::unique_ptr<CGenImage> CopySquare(const CDustPoint& point, CXRect& square) const;

    // Operations that the entry points do not use.
    // One pass of the gain computation for the point, applied at once while the pass's largest
    // gain shrinks fast enough (0x80C80001); 0 when the pass is not applied. Pass 1 measures
    // the surround level that later passes reuse.
    int32_t RemovePointPass(const CDustPoint& point, int32_t pass);
    // Lifts the pixels darker than Amount / 10 of the surround by the inverse of their darkness
    // mask smoothed twice with a disk of radius "DustCR" (11 when not set). 0x80C80001.
    int32_t RemovePointSmoothed(const CDustPoint& point);
    // 16-bit RGB through the colour matrix (or its inverse) into an image of the same pixel
    // count, clipped to 0..65535 and truncated.
    void TransformPixels(const CGenImage& source, CGenImage& destination) const;
    void InverseTransformPixels(const CGenImage& source, CGenImage& destination) const;
    // As ToLuminanceChroma without the surround mean, the luminance over 65535; the mask's
    // trust 0 inside the circle, gain 1.
    void ToNormalisedLuminanceChroma(const CDustPoint& point, const CGenImage& pixels, CGenImage& L,
                                     CGenImage& mask) const;

    CXPoint fOrigin;
    Matrix3x3 fColorMatrix;
    CGenImage* fRegionImage = nullptr;
    int32_t fMargin = 10;
    float fLastMaxGain = 100.0f;
    float fSurroundLevel = 0.0f;
};

// The record's dust points (in the rectangle's coordinates) removed from interleaved 16-bit RGB
// covering `rect`, in place. Answers 0x80C80001 on every path; the caller does not test it.
int32_t RemoveDustRaw(sRawCrop* crop, uint16_t* pixels, const CXRect& rect);
// Gives point k the gain map of region k (16-bit RGB, side 2 ceil(R) + 20, the point at its
// centre); no pixel changes. 0x80C80001, changing nothing, when there is no region, a region is
// missing or there are fewer points than regions; else 0.
int32_t ComputeDustGainMaps(const std::vector<uint16_t*>& regions, std::vector<CDustPoint>& points);

// Multiplies each pixel of `square` (buffer coordinates) of the 16-bit target by channel 1 of
// the gain image, read pixel after pixel; pixels of the square outside the target are skipped.
// Products of 65535 or more give 65535, others are truncated; a gain that is not a finite
// non-negative number leaves the pixel.
void ApplyDustGain(const CXRect& square, const CGenImage& gain, CGenImage& image, float blend, float strength);

// The steps of the gain computation, over square float images of the region's side.
float DustSurroundMean(const CDustPoint& point, const CGenImage& pixels);
float FitDustPlanes(const CDustPoint& point, const CGenImage& L, CGenImage& Q, const CGenImage& gain);
bool FitDustPlane(int32_t count, const std::vector<Matrix3x1>& points, double& a, double& b, double& c0);
bool SolvePlaneSystem(const double* matrix, const double* right, double* solution);
void RotatePlaneImage(const CGenImage& source, int32_t orientation, CGenImage& destination);
void PropagateDustGain(const CDustPoint& point, const CGenImage& L, CGenImage& D, const CGenImage& Q,
                       int32_t orientation, float slope);
void PropagateGainStep(CGenImage& D, const CGenImage& Q, const CXPoint& position, int32_t orientation, bool forward,
                       float threshold);
void InterpolateGainRuns(const CDustPoint& point, const CGenImage& L, CGenImage& D, int32_t orientation);
void BlendSweepRows(CGenImage& first, const CGenImage& second, int32_t lo, int32_t hi, int32_t orientation);
void BlendSweepColumns(CGenImage& first, const CGenImage& second, int32_t lo, int32_t hi);
Matrix3x1 CombineDustDirections(const CDustPoint& point, CGenImage& H, CGenImage& V);
void MedianFilterDustSquare(const CDustPoint& point, CGenImage& image, int32_t channel, int32_t halfSize);
void MultiplyGainChannel(CGenImage& gain, const CGenImage& factor);
void CopyImagePixels(CGenImage& destination, const CGenImage& source);
// Conversions between 16-bit and float RGB (back clipped to 0..65535 and truncated).
void CopyRgb16ToFloat(const CGenImage& source, CGenImage& destination);
void CopyFloatToRgb16(const CGenImage& source, CGenImage& destination);
// 1/N on the N pixels of the (2k + 1) square kernel closer to its centre than k, else 0.
void MakeDiskKernel(CGenImage& kernel, int32_t k);
// One channel convolved with a square kernel into another channel; outside samples count 1.0.
void ConvolveChannel(CGenImage& image, const CGenImage& kernel, int32_t from, int32_t to);
// Plane fits in the logical coordinates of a sweep: of the luminance among chromatically similar
// pixels (confidence count / 9), or of the gain times it with the large-gain rule (count / 25);
// both answer the steepest squared slope of the surround ring.
float FitDustPlanesOriented(const CDustPoint& point, const CGenImage& L, CGenImage& Q, int32_t orientation);
float FitDustPlanesWeightedOriented(const CDustPoint& point, const CGenImage& L, CGenImage& Q, const CGenImage& gain,
                                    int32_t orientation);
// Earlier kernels: plane fits of the luminance over 7 x 7 windows (chromaticity rule, at least 5
// points, confidence count / 49); a propagation step that uses a plane only when its squared
// slope is below threshold^2 / 200 and at most the three neighbours visited before the pixel;
// its forward sweep over the inner square with the threshold Amount / 100; and the merge of the
// four sweep directions with linear weights along rows and columns over the outer square (with
// nearCircle, ramping only between c - 0.7 (R - 2) and c + 0.7 (R + 2)).
void FitDustPlanes7(const CDustPoint& point, const CGenImage& L, CGenImage& Q);
void PropagateGainStepSimple(CGenImage& D, const CGenImage& Q, const CXPoint& position, int32_t orientation,
                             bool forward, float threshold);
void PropagateDustGainSimple(const CDustPoint& point, CGenImage& D, const CGenImage& Q, int32_t orientation);
void BlendFourDirections(const CDustPoint& point, CGenImage& D0, const CGenImage& D90, const CGenImage& D180,
                         const CGenImage& D270, bool nearCircle);
// Earlier per-pixel steps of a sweep, at a logical position whose 7 x 7 window lies inside the
// images (elsewhere, and at a trusted pixel, they change nothing).
// Predicts the corrected luminance of an untrusted pixel from the trust-weighted gains of the
// four neighbours visited before it, averages the corrected luminance of the trusted pixels of
// its 5 x 5 window that share its chromaticity and lie within 20 tolerance^2 of the prediction
// (relative), and takes the gain that gives the pixel that average when the mean chromaticity
// of the row above the window and of the row below it differ by less than 0.1. The pixel is
// then trusted with the share of the window that agreed (at least 0.1). True when it took one.
bool PredictGainFromWindow(CGenImage& D, const CGenImage& L, const CXPoint& position, int32_t orientation,
                           bool forward, float tolerance);
// Fits a plane of the luminance to the pixels of the 5 x 5 window that share the pixel's
// chromaticity (at least 5 points) and, when its squared slope is below (2 threshold)^2 / 200,
// carries the gains of the three neighbours visited before the pixel across it as
// PropagateGainStep does (trust max(0.1, count / 25)); otherwise the pixel takes their average
// gain untrusted.
void PropagateGainStepLocalFit(CGenImage& D, const CGenImage& L, const CXPoint& position, int32_t orientation,
                               bool forward, float threshold);
// The middle value of 9 or 25 values by fixed exchange networks (the values are reordered).
float DustMedian9(float* values);
float DustMedian25(float* values);
