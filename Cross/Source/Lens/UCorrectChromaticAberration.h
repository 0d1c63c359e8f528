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
#include <memory>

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
