#pragma once
// Radial lens corrections for lenses without a tilt/shift adapter: lateral chromatic aberration
// (red and blue scaled about the optical axis), distortion (all channels) and illumination
// fall-off (a gain by radius), on the raw mosaic, on 16-bit RGB buffers, and on whole
// reduced-size images through a shared per-pixel lookup map.
//
// Radial model: for a pixel p, the centre c and r = |p - c| in pixels, a channel's sample for p
// is taken at p + (p - c) s(r), s(r) = -(k0 + k1 r + ... + k4 r^4), kj = cj (pitch / 1000)^j / 1000
// for the channel's five coefficients cj (the lens polynomial P(R) / R, P in micrometres of
// displacement for a radius R in mm).
#include "UGeometry.h"

#include <cstdint>
#include <algorithm>
#include <memory>
#include <vector>

class CGenImage;
class CLensInfo;
class CRollBuffer2;
class CXMutex;

class CCorrectChromaticAberration {
public:
    enum : uint32_t { kLateral = 1, kDistortion = 2, kIllumination = 4 };
    static constexpr int32_t kCurveSize = 4500;   // gains at 0.01 mm steps, 0 to 44.99 mm

    // Image kind 1 the raw mosaic, 4 an RGB crop of a single shot, 4, 6 or 16 the shot format of
    // a merged multi-shot image (6 and 16 at twice the sensor resolution); for these the width
    // and height are the image's. Kind 0 is a reduced-size image of a whole capture: its width
    // and height are the capture's frame in sensor pixels, or 0 for the sensor's whole frame.
    CCorrectChromaticAberration(int32_t sensorType, CLensInfo* lensInfo, uint32_t flags, uint8_t imageKind,
                                int32_t width, int32_t height);
    CCorrectChromaticAberration(const CCorrectChromaticAberration&) = delete;
    CCorrectChromaticAberration& operator=(const CCorrectChromaticAberration&) = delete;
    virtual ~CCorrectChromaticAberration();

    // Lateral aberration on the red and blue sites of a mosaic (red at even row and column, blue
    // at odd row and column, in rectangle coordinates), in place; green sites and the last four
    // rows of the area stay as they are.
    void CorrectBayer(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area);
    // Lateral aberration and distortion of interleaved 16-bit RGB, in place, over the area grown
    // to even sizes.
    void CorrectRGB(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area);
    // The fall-off gain, scaled by strength percent, over the whole buffer rectangle; the area is
    // clipped to the buffer for the caller.
    void CorrectIlluminationRGB(uint16_t* buffer, const CXRect& bufferRect, CXRect& area, double strength);
    // A whole reduced-size RGB image through the shared lookup map (flags 2 and 4).
    void CorrectThumbnail(uint16_t* image, int32_t width, int32_t height, double strength);

    // The rolling window's reach in pixels along an axis (0 horizontal, 1 vertical).
    int32_t GetWindowMargin(int32_t axis) const;
    double GetMaxDisplacement(const double coefficients[5], double half) const;
    // Fall-off by the illumination polynomial instead of the curve, over every row of the buffer
    // rectangle, and over a whole reduced-size image (the pitch rescaled to the image).
    void CorrectIlluminationPolynomial(uint16_t* buffer, const CXRect& bufferRect, double strength) const;
    void CorrectIlluminationPolynomialImage(uint16_t* image, int32_t width, int32_t height, double strength) const;
    void SetIllumPolynomial(const double q[5]) { std::copy(q, q + 5, fIllumPolynomial); }

    // A whole RGB image of width x height (lateral aberration and distortion): the pitch scaled
    // so that the image spans the frame, the centre at the image's, the row pairs of `CorrectRGB`
    // over a copy grown to even sizes (the last column and row repeated), copied back.
    void CorrectImageRGB(uint16_t* image, int32_t width, int32_t height);

    // Older correctors. Every output sample takes its own displacement and reads the 4 x 4
    // samples around its source position through InterpolateCubic4x4; the result is clamped into
    // the range of the 2 x 2 nearest and truncated. `window` is a rolling window whose row 0 is
    // row y, its columns the buffer's from `bufferLeft`; `out` is row y of the buffer, written
    // from column `left` to `right`.
    // RGB: red, blue and, with the distortion flag, green.
    void CorrectRowRadialRGB(const CRollBuffer2& window, uint16_t* out, int32_t y, int32_t left, int32_t right,
                             int32_t bufferLeft) const;
    // Mosaic, red and blue sites (x and y of the same parity) on their own lattice of spacing 2.
    void CorrectRowBayerRadial(const CRollBuffer2& window, uint16_t* out, int32_t y, int32_t left, int32_t right,
                               int32_t bufferLeft) const;
    // Mosaic, green sites (x + y odd) by the distortion set on the green lattice, whose nearest
    // neighbours are diagonal; only with the distortion flag.
    void CorrectRowBayerDiagonal(const CRollBuffer2& window, uint16_t* out, int32_t y, int32_t left, int32_t right,
                                 int32_t bufferLeft) const;
    // The rows of the area one by one, the window moving down after each; its row 0 is the
    // area's top when called.
    void CorrectBayerRadial(CRollBuffer2& window, uint16_t* buffer, const CXRect& bufferRect, const CXRect& area) const;
    // A whole mosaic area (clipped to the buffer), every row of it, with a window of padding 8
    // and 36 lines.
    void CorrectBayerOld(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area) const;

    bool IsValid() const { return fValid; }
    double GetCentreX() const { return fCentreX; }
    double GetCentreY() const { return fCentreY; }
    double GetPitch() const { return fPitch; }
    const double* GetRed() const { return fRed; }
    const double* GetDistortion() const { return fDistortionSet; }
    const double* GetBlue() const { return fBlue; }
    const double* GetCurve() const { return fCurve.get(); }
    int32_t GetInterpolationMode() const { return fInterpolationMode; }

    uint16_t fBorderX = 2;
    uint16_t fBorderY = 2;
    int32_t fOffsetX = 0;
    int32_t fOffsetY = 0;
    uint8_t fImageKind = 0;
    uint32_t fFlags = 0;
    int32_t fSensorType = 0;

private:
    // The row pairs of the area with a window of the given padding and lines.
    void CorrectRowPairs(uint16_t* buffer, const CXRect& bufferRect, const CXRect& area, int32_t pad,
                         int32_t windowLines);

    double fRed[5] = {};
    double fDistortionSet[5] = {};
    double fBlue[5] = {};
    double fIllumPolynomial[5] = {};
    double fCentreX = 0;
    double fCentreY = 0;
    double fPitch = 0;   // micrometres
    std::unique_ptr<double[]> fCurve;
    bool fValid = false;
    int32_t fInterpolationMode = 2;
    uint8_t fLensBlock[32] = {};
};

// Margins in pixels that a rectangle needs on each side (out as left, top, right, bottom) for the
// red, blue and, when asked, the distortion set of 15 coefficients; pitch in mm.
void ComputeLensCorrectionMargins(const double coefficients[15], bool includeDistortion, double centreX, double centreY,
                                  const CXRect& rect, CXRect& margins, double pitch);
// One edge: the most negative (smallest) or most positive (largest) displacement across the
// edge over five points along it, in pixels.
int32_t GetEdgeMargin(bool largest, const double coefficients[5], double pitch, double edge, double from, double to);
// The shift of the linear distortion term that makes the corrected image fill the frame; pitch
// in metres.
double ComputeCoefficientShift(int32_t width, int32_t height, const double coefficients[15], double pitch);
double FindLinearShift(const double coefficients[5], int32_t width, int32_t height, double pitch);
// A whole reduced-size RGB image of a lens without an adapter; always true. The image shows the
// capture's frame of frameWidth x frameHeight sensor pixels (0 x 0: the sensor's whole frame),
// so that its fall-off and distortion are those a development of the capture gives.
bool CorrectChromaticAberrationRGB(uint16_t* image, int32_t width, int32_t height, int32_t sensorType,
                                   CLensInfo* lensInfo, uint32_t flags, double strength, int32_t frameWidth = 0,
                                   int32_t frameHeight = 0);
// The lock of the shared lookup map, installed once and taken over; false when one is installed.
bool SetLensMapCacheMutexRGB(CXMutex* mutex);
// Frees the shared lookup map and its lock.
void FreeLensMapCache();
// How many lookup maps were built in this process (for diagnostics).
int64_t GetThumbnailLensMapBuilds();
// Two whole numbers |v| <= 65535 divided by 3 and by 6 the way the RGB correction's SSE2 blocks
// divide them, without a divider; for every such v the results equal the divisions. Plain
// divisions where there is no SSE2.
void DivideWholeNumbersVector(const double v[2], double third[2], double sixth[2]);

// The Lagrange cubic through samples a (-1), b (0), c (1), d (2) at fraction t.
inline double InterpolateCubic(double a, double b, double c, double d, double t)
{
    return b + t * (c - a / 3 - b / 2 - d / 6) + t * t * ((a + c) / 2 - b) + t * t * t * ((d - a) / 6 + (b - c) / 2);
}

// Smaller pieces of the radial corrections, kept for tools and checks; the correction passes do
// not use them.
// P(r) / r times `offset`, r the length of (offset, other); 0 at r = 0.
double EvaluateRadialDisplacement(const double coefficients[5], double offset, double other);
// The four edge margins of one coefficient set around a centre (pitch in mm).
void ComputeEdgeMargins(const double coefficients[5], double centreX, double centreY, const CXRect& rect,
                        CXRect& margins, double pitch);
// The largest displacement of a set for a frame of width x height centred on its middle (pitch in
// micrometres, half the reach along the axis in pixels), and the largest of three sets.
double GetMaxDisplacementAt(const double coefficients[5], int32_t width, int32_t height, double pitch, double half);
double GetMaxDisplacementOfSets(const double red[5], const double distortion[5], const double blue[5], int32_t width,
                                int32_t height, double pitch, double half);
// A point of a width x height image carried into a two-channel float displacement image and read
// there bilinearly (clamped to the nodes); false without such an image.
bool MapPointThroughImage(const CGenImage& displacement, int32_t width, int32_t height, double x, double y, double& dx,
                          double& dy);
bool InterpolatePointInImage(const CGenImage& displacement, double gx, double gy, double& dx, double& dy);
// The lookup map of a reduced-size image as source points x + fraction / 512 (in the padded
// image the map samples, borders included): of a new map, or of the shared one (false when there
// is none).
void ComputeLensMapPoints(CCorrectChromaticAberration& correction, int32_t width, int32_t height, double strength,
                          std::vector<float>& points);
bool GetThumbnailLensMapPoints(std::vector<float>& points);
// Fall-off by Q(r) = q0 + q1 r + ... + q4 r^4: each sample times 1 + Q(r) r strength / 100, r in mm
// from the centre, clipped to 0..65535.
void CorrectIlluminationRowPolynomial(uint16_t* row, int32_t left, int32_t right, int32_t y, double centreX,
                                      double centreY, double pitch, const double q[5], double strength);
void CorrectIlluminationImagePolynomial(uint16_t* image, int32_t width, int32_t height, const double q[5],
                                        double pitch, double strength);

inline double InterpolateLinear(double a, double b, double t)
{
    return a + (b - a) * t;
}
// a, b the upper and c, d the lower pair.
inline double InterpolateBilinear(double a, double b, double c, double d, double fx, double fy)
{
    return InterpolateLinear(InterpolateLinear(a, b, fx), InterpolateLinear(c, d, fx), fy);
}
inline double InterpolateCubic4(double a, double b, double c, double d, double t)
{
    return InterpolateCubic(a, b, c, d, t);
}
// Samples row by row; the rows with fx, then the column with fy.
inline double InterpolateCubic4x4(const double s[16], double fx, double fy)
{
    double r[4];
    for (int32_t j = 0; j < 4; ++j)
        r[j] = InterpolateCubic(s[4 * j], s[4 * j + 1], s[4 * j + 2], s[4 * j + 3], fx);
    return InterpolateCubic(r[0], r[1], r[2], r[3], fy);
}
// A quadratic in f through five samples (the middle one at 0).
inline double InterpolateSpline5(double a, double b, double c, double d, double e, double f)
{
    return (-0.05 * a + 0.165 * b + 0.77 * c + 0.165 * d - 0.05 * e) +
           (0.08 * a - 0.66 * b + 0.66 * d - 0.08 * e) * f + (0.04 * a + 0.34 * b - 0.76 * c + 0.34 * d + 0.04 * e) * f * f;
}
inline double InterpolateSpline5x5(const double s[25], double fx, double fy)
{
    double r[5];
    for (int32_t j = 0; j < 5; ++j)
        r[j] = InterpolateSpline5(s[5 * j], s[5 * j + 1], s[5 * j + 2], s[5 * j + 3], s[5 * j + 4], fx);
    return InterpolateSpline5(r[0], r[1], r[2], r[3], r[4], fy);
}
