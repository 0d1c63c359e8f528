// Further dust-removal operations of CDust2 that the development and the gain-map jobs do not
// use: a pass-by-pass form of the gain computation, a removal by a smoothed darkness mask, and
// the colour transforms and kernels they build on.
#include "UDust2.h"
#include "UDust2Pixels.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "UResultCodes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

using namespace Dust2Pixels;

// 0 below 0 (and for what is not a number), 65535 at or above it, else truncated.
inline uint16_t ToSample(double v)
{
    if (!(v > 0))
        return 0;
    return v >= 65535.0 ? uint16_t(65535) : uint16_t(v);
}

bool IsRgb16(const CGenImage& image)
{
    return image.fBuffer && image.fElemsize == 2 && image.fChannels == 3;
}

// Only the pixel counts must agree, not the shapes. The destination is filled in reading order, so
// pixel (1, 2) of a source 6 wide and 4 high is number 8 and lands at (1, 0) of a destination 8
// wide and 3 high.
void Transform(const CGenImage& source, CGenImage& destination, const Matrix3x3& matrix)
{
    if (!IsRgb16(source) || !IsRgb16(destination) ||
        int64_t(source.fWidth) * source.fHeight != int64_t(destination.fWidth) * destination.fHeight)
        return;
    double m[9];
    matrix.Get(m);
    int32_t outRow = 0, outColumn = 0;
    for (int32_t i = 0; i < source.fHeight; ++i)
        for (int32_t j = 0; j < source.fWidth; ++j) {
            const uint16_t* s = At16(source, i, j);
            uint16_t* d = At16(destination, outRow, outColumn);
            const double r = s[0], g = s[1], b = s[2];
            d[0] = ToSample(m[0] * r + m[1] * g + m[2] * b);
            d[1] = ToSample(m[3] * r + m[4] * g + m[5] * b);
            d[2] = ToSample(m[6] * r + m[7] * g + m[8] * b);
            if (++outColumn == destination.fWidth) {
                outColumn = 0;
                ++outRow;
            }
        }
}

// The least ratio RemovePointPass accepts between successive largest gains: Amount 1 asks for a
// fall by a factor of 1.05, Amount 0.5 for 1.1. The debug key replaces the formula altogether.
float LimitFor(const CDustPoint& point)
{
    return IsDebugKeySet("maxGainLimit") ? float(GetDebugKeyValue("maxGainLimit")) : float(1.0 + 0.05 / point.Amount);
}

// Plane fits in the logical coordinates of a sweep: the window's chromatically similar pixels
// (and with the gain, those of gain above 4), z the luminance or the gain times it.
float FitOriented(const CDustPoint& point, const CGenImage& L, CGenImage& Q, int32_t orientation, const CGenImage* gain,
                  float divisor)
{
    const int32_t side = L.fWidth;
    const double centre = double(side / 2);
    const float r2 = float(point.Radius) * float(point.Radius), c2 = float(centre) * float(centre);
    std::vector<Matrix3x1> points;
    points.reserve(25);
    float steepest = 0;
    for (int32_t y = 2; y <= side - 3; ++y)
        for (int32_t x = 2; x <= side - 3; ++x) {
            const float* p = AtLogical(L, orientation, x, y);
            const float x0 = p[1], y0 = p[2];
            points.clear();
            for (int32_t v = y - 2; v <= y + 2; ++v)
                for (int32_t u = x - 2; u <= x + 2; ++u) {
                    const float* c = AtLogical(L, orientation, u, v);
                    const float dx = c[1] - x0, dy = c[2] - y0;
                    const float h = gain ? AtLogical(*gain, orientation, u, v)[1] : 1.0f;
                    // 2.5e-5 is 0.005 squared: a chromaticity off by 0.003 on both axes gives
                    // 1.8e-5 and joins, one off by 0.004 on both gives 3.2e-5 and does not. NaN
                    // fails the comparison, so such a pixel can join only through the gain rule.
                    // With a gain image, z is the luminance as corrected so far.
                    if (dx * dx + dy * dy < 2.5e-5f || (gain && h > 4.0f))
                        points.emplace_back(double(u), double(v), gain ? double(h) * double(c[0]) : double(c[0]));
                }
            double a = 0, b = 0, c0 = 0;
            float* q = AtLogical(Q, orientation, x, y);
            if (points.size() >= 6 && FitDustPlane(int32_t(points.size()), points, a, b, c0)) {
                q[0] = float(a);
                q[1] = float(b);
                q[2] = float(c0);
                q[3] = std::max(0.1f, float(points.size()) / divisor);
                // The ring test is the same in every orientation: turns keep distances.
                const float dx = float(x) - float(centre), dy = float(y) - float(centre);
                const float d2 = dx * dx + dy * dy;
                if (r2 < d2 && d2 < c2)
                    steepest = std::max(steepest, float(a * a + b * b));
            } else {
                // The largest float with confidence 0 marks a position without a plane. Squaring
                // it overflows to infinity, so a slope test rejects it as well as a confidence
                // test.
                q[0] = q[1] = q[2] = 3.4028235e38f;
                q[3] = 0;
            }
        }
    return steepest;
}

}   // namespace

void CDust2::TransformPixels(const CGenImage& source, CGenImage& destination) const
{
    Transform(source, destination, fColorMatrix);
}

void CDust2::InverseTransformPixels(const CGenImage& source, CGenImage& destination) const
{
    Transform(source, destination, fColorMatrix.Inverse());
}

// `pixels` is read as float on the 0 to 65535 scale, as CopyRgb16ToFloat gives it, not as 16-bit
// samples. L and mask must be at least as large, since no size is checked here.
void CDust2::ToNormalisedLuminanceChroma(const CDustPoint& point, const CGenImage& pixels, CGenImage& L,
                                         CGenImage& mask) const
{
    const int32_t side = pixels.fWidth;
    const double centre = double(side / 2);
    double m[9];
    fColorMatrix.Get(m);
    for (int32_t i = 0; i < pixels.fHeight; ++i)
        for (int32_t j = 0; j < side; ++j) {
            const float* in = At(pixels, i, j);
            const double r = in[0], g = in[1], b = in[2];
            const double X = m[0] * r + m[1] * g + m[2] * b, Y = m[3] * r + m[4] * g + m[5] * b,
                         Z = m[6] * r + m[7] * g + m[8] * b;
            const double sum = X + Y + Z;
            float* l = At(L, i, j);
            l[0] = float(Y / 65535.0);
            // A black pixel has a sum of 0 and gets NaN in both channels, so the chromaticity
            // tests of the plane fits leave it out.
            l[1] = float(X / sum);
            l[2] = float(Y / sum);
            const float dx = float(j) - float(centre), dy = float(i) - float(centre);
            float* h = At(mask, i, j);
            // The circle itself counts as outside: with Radius 5 the offset (3, 4) is exactly 5
            // away and gets trust 1.
            h[0] = point.Radius > std::sqrt(double(dx * dx + dy * dy)) ? 0.0f : 1.0f;
            h[1] = 1.0f;
        }
}

void CopyRgb16ToFloat(const CGenImage& source, CGenImage& destination)
{
    if (!IsRgb16(source) || !destination.fBuffer || destination.fType != CGenImage::eTypeFloat ||
        destination.fChannels != 3 || destination.fWidth != source.fWidth || destination.fHeight != source.fHeight)
        return;
    for (int32_t i = 0; i < source.fHeight; ++i)
        for (int32_t k = 0; k < source.fWidth * 3; ++k)
            At(destination, i, 0)[k] = float(At16(source, i, 0)[k]);
}

void CopyFloatToRgb16(const CGenImage& source, CGenImage& destination)
{
    if (!IsRgb16(destination) || !source.fBuffer || source.fType != CGenImage::eTypeFloat || source.fChannels != 3 ||
        destination.fWidth != source.fWidth || destination.fHeight != source.fHeight)
        return;
    for (int32_t i = 0; i < source.fHeight; ++i)
        for (int32_t k = 0; k < source.fWidth * 3; ++k)
            At16(destination, i, 0)[k] = ToSample(At(source, i, 0)[k]);
}

// Counts the disk before writing the weights, so that they add up to 1 and a flat area keeps its
// level. The radius is strict: k = 1 leaves just the centre with weight 1, k = 2 gives nine
// weights of 1/9, and k = 0 gives a single weight of 0.
void MakeDiskKernel(CGenImage& kernel, int32_t k)
{
    const int32_t side = 2 * k + 1;
    if (k < 0 || !kernel.fBuffer || kernel.fType != CGenImage::eTypeFloat || kernel.fChannels != 1 ||
        kernel.fWidth != side || kernel.fHeight != side)
        return;
    int32_t n = 0;
    for (int32_t i = -k; i <= k; ++i)
        for (int32_t j = -k; j <= k; ++j)
            n += i * i + j * j < k * k;
    for (int32_t i = -k; i <= k; ++i)
        for (int32_t j = -k; j <= k; ++j)
            At(kernel, i + k, j + k)[0] = i * i + j * j < k * k ? 1.0f / float(n) : 0.0f;
}

void ConvolveChannel(CGenImage& image, const CGenImage& kernel, int32_t from, int32_t to)
{
    if (!image.fBuffer || image.fType != CGenImage::eTypeFloat || !kernel.fBuffer ||
        kernel.fType != CGenImage::eTypeFloat || kernel.fWidth != kernel.fHeight || (kernel.fWidth & 1) == 0 ||
        from < 0 || to < 0 || from >= image.fChannels || to >= image.fChannels)
        return;
    const int32_t k = kernel.fWidth / 2;
    // Results wait in a separate buffer, so `from` and `to` may be the same channel and no sum
    // reads a value already replaced.
    std::vector<float> out(size_t(image.fWidth) * size_t(image.fHeight));
    for (int32_t i = 0; i < image.fHeight; ++i)
        for (int32_t j = 0; j < image.fWidth; ++j) {
            float sum = 0;
            for (int32_t u = -k; u <= k; ++u)
                for (int32_t v = -k; v <= k; ++v) {
                    const int32_t y = i + u, x = j + v;
                    // The 1.0 outside is the neutral gain: with a disk kernel of k = 1 or more, a
                    // mask of ones stays at one up to the border.
                    const float s =
                        y < 0 || x < 0 || y >= image.fHeight || x >= image.fWidth ? 1.0f : At(image, y, x)[from];
                    sum += At(kernel, u + k, v + k)[0] * s;
                }
            out[size_t(i) * size_t(image.fWidth) + size_t(j)] = sum;
        }
    for (int32_t i = 0; i < image.fHeight; ++i)
        for (int32_t j = 0; j < image.fWidth; ++j)
            At(image, i, j)[to] = out[size_t(i) * size_t(image.fWidth) + size_t(j)];
}

float FitDustPlanesOriented(const CDustPoint& point, const CGenImage& L, CGenImage& Q, int32_t orientation)
{
    return FitOriented(point, L, Q, orientation, nullptr, 9.0f);
}

float FitDustPlanesWeightedOriented(const CDustPoint& point, const CGenImage& L, CGenImage& Q, const CGenImage& gain,
                                    int32_t orientation)
{
    return FitOriented(point, L, Q, orientation, &gain, 25.0f);
}

// Passes must start with 1 and run in order: pass 1 sets fSurroundLevel, and each pass copies the
// square afresh from the region, so it works on what earlier passes applied. fLastMaxGain is not
// reset here; before a new point it has to be back at 100, as RemovePoints sets it.
int32_t CDust2::RemovePointPass(const CDustPoint& point, int32_t pass)
{
    CXRect square;
    const std::unique_ptr<CGenImage> square16 = CopySquare(point, square);
    if (!square16)
        return 0;
    const CGenImage& copy = *square16;
    const int32_t side = copy.fWidth;
    CGenImage pixels(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CopyRgb16ToFloat(copy, pixels);
    if (pass == 1) {
        CGenImage scratch(pixels, CGenImage::eAllocateCopy);
        fSurroundLevel = DustSurroundMean(point, scratch);
    }
    CGenImage L(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CGenImage gain(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    ToLuminanceChroma(point, pixels, L, gain, fSurroundLevel);
    if (pass == 1)
        MedianFilterDustSquare(point, L, 0, 2);
    const double centre = double(side / 2);
    const int32_t lo = std::max(int32_t(centre - point.Radius - 1), 3);
    const int32_t hi = std::min(int32_t(centre + point.Radius + 1), side - 3);
    CGenImage Q(side, side, 4, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CGenImage d[4] = {CGenImage(gain, CGenImage::eAllocateCopy), CGenImage(gain, CGenImage::eAllocateCopy),
                      CGenImage(gain, CGenImage::eAllocateCopy), CGenImage(gain, CGenImage::eAllocateCopy)};
    // Opposite directions sit next to each other because BlendSweepColumns takes d[0] with d[1]
    // and BlendSweepRows takes d[2] with d[3]; another order would blend the wrong pairs.
    const int32_t orientations[4] = {0, 180, 90, 270};
    float slope = 0;
    for (int32_t k = 0; k < 4; ++k) {
        // Q is shared by the four directions and overwritten by each fit, so the sweep that uses
        // it has to run before the next fit.
        const float s = FitDustPlanesOriented(point, L, Q, orientations[k]);
        if (k == 0)
            slope = s * float(pass) * float(pass);
        PropagateDustGain(point, L, d[k], Q, orientations[k], slope);
        InterpolateGainRuns(point, L, d[k], orientations[k]);
    }
    BlendSweepColumns(d[0], d[1], lo, hi);
    BlendSweepRows(d[2], d[3], lo, hi, 0);
    const float m = float(CombineDustDirections(point, d[0], d[2])[0]);
    // With a limit of 1.05, a maximum falling from 1.5 to 1.3 has the ratio 1.15 and goes on,
    // while one falling from 1.3 to 1.27 has 1.02 and stops. fLastMaxGain takes the new value even
    // when the pass is dropped.
    const bool stop = LimitFor(point) > fLastMaxGain / m;
    fLastMaxGain = m;
    if (stop)
        return 0;
    ApplyDustGain(square, d[0], *fRegionImage, 1.0f, m);
    return kDustResult;
}

// The mask image changes roles: channel 0 is first the trust and then the first smoothing, channel
// 2 holds the darkness mask, and channel 1 becomes the second smoothing and finally the gain. The
// surround level must be taken before the first convolution, which overwrites the trust.
int32_t CDust2::RemovePointSmoothed(const CDustPoint& point)
{
    CXRect square;
    const std::unique_ptr<CGenImage> square16 = CopySquare(point, square);
    if (!square16)
        return kDustResult;
    const CGenImage& copy = *square16;
    const int32_t side = copy.fWidth;
    CGenImage pixels(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CopyRgb16ToFloat(copy, pixels);
    CGenImage L(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CGenImage mask(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    ToNormalisedLuminanceChroma(point, pixels, L, mask);
    MedianFilterDustSquare(point, L, 0, 2);
    double sum = 0;
    int32_t count = 0;
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j)
            if (At(mask, i, j)[0] > 0.5f) {
                sum += At16(copy, i, j)[0];
                ++count;
            }
    const double level = count > 0 ? sum / count : 0;
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j)
            At(mask, i, j)[2] = point.Amount * level / 10 > double(At(L, i, j)[0]) * 65535.0 ? 0.0f : 1.0f;
    // The value is clamped before rounding so that the result fits its integer type, then limited
    // to 0..200, which bounds the kernel at 401 x 401.
    const int32_t k = IsDebugKeySet("DustCR")
                          ? std::clamp(int32_t(std::lround(std::clamp(GetDebugKeyValue("DustCR"), -1e6, 1e6))), 0, 200)
                          : 11;
    CGenImage kernel(2 * k + 1, 2 * k + 1, 1, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    MakeDiskKernel(kernel, k);
    ConvolveChannel(mask, kernel, 2, 0);
    ConvolveChannel(mask, kernel, 0, 1);
    // A smoothed mask of 0.8 becomes a gain of 1.25. Where it is exactly 0, as deep inside a wide
    // dark area, the gain is infinite and ApplyDustGain leaves the pixel unchanged.
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j)
            At(mask, i, j)[1] = 1.0f / At(mask, i, j)[1];
    ApplyDustGain(square, mask, *fRegionImage, 1.0f, 1.0f);
    return kDustResult;
}

// Works in plain image coordinates, column as x and row as y, without a turn. The confidence runs
// from 0.10 at five points to 1 at all 49. The three outermost rows and columns of Q are not
// written.
void FitDustPlanes7(const CDustPoint&, const CGenImage& L, CGenImage& Q)
{
    const int32_t side = L.fWidth;
    std::vector<Matrix3x1> points;
    points.reserve(49);
    for (int32_t i = 3; i <= side - 4; ++i)
        for (int32_t j = 3; j <= side - 4; ++j) {
            const float x0 = At(L, i, j)[1], y0 = At(L, i, j)[2];
            points.clear();
            for (int32_t k = i - 3; k <= i + 3; ++k)
                for (int32_t l = j - 3; l <= j + 3; ++l) {
                    const float* c = At(L, k, l);
                    const float dx = c[1] - x0, dy = c[2] - y0;
                    if (dx * dx + dy * dy < 2.5e-5f)
                        points.emplace_back(double(l), double(k), double(c[0]));
                }
            double a = 0, b = 0, c0 = 0;
            float* q = At(Q, i, j);
            if (points.size() >= 5 && FitDustPlane(int32_t(points.size()), points, a, b, c0)) {
                q[0] = float(a);
                q[1] = float(b);
                q[2] = float(c0);
                q[3] = std::max(0.1f, float(points.size()) / 49.0f);
            } else {
                q[0] = q[1] = q[2] = 3.4028235e38f;
                q[3] = 0;
            }
        }
}

// The caller must keep column x - 1 and the row before inside the image, as nothing is checked
// here. It must also go by ascending x, with rows in the direction `forward` says, so that the
// three neighbours are finished first.
void PropagateGainStepSimple(CGenImage& D, const CGenImage& Q, const CXPoint& position, int32_t orientation,
                             bool forward, float threshold)
{
    const int32_t x = position.fX, y = position.fY, before = forward ? y - 1 : y + 1;
    float* d = AtLogical(D, orientation, x, y);
    // A pixel trusted on entry is reset to gain 1.0. One that took its gain from a plane of
    // FitDustPlanes7 has a trust of at least 0.1 and would be reset too on a second visit, so a
    // pixel may be visited once.
    if (double(d[0]) >= 0.1) {
        d[0] = 1.0f;
        d[1] = 1.0f;
        return;
    }
    const int32_t visited[3][2] = {{x - 1, before}, {x, before}, {x - 1, y}};
    float average = 0;
    for (const auto& n : visited)
        average += AtLogical(D, orientation, n[0], n[1])[1];
    average /= 3.0f;
    const float* q = AtLogical(Q, orientation, x, y);
    const float a = q[0], b = q[1], c0 = q[2], confidence = q[3];
    // With threshold 0.1 the squared slope must stay below 0.01 / 200 = 5e-5, a slope of about
    // 0.007 per pixel.
    if (double(confidence) > 0.05 && a * a + b * b < threshold * threshold / 200.0f) {
        const float centre = a * float(x) + b * float(y) + c0;
        float sum = 0, count = 0;
        for (const auto& n : visited) {
            const float* v = AtLogical(D, orientation, n[0], n[1]);
            const float plane = a * float(n[0]) + b * float(n[1]) + c0;
            // Carries the corrected luminance over, not the gain itself: a neighbour with gain 1.2
            // and plane value 0.6 is lifted to 0.72, so a pixel with plane value 0.5 needs 1.44 to
            // reach the same. Plane values near or below 0 are kept out because the quotient would
            // explode or change sign.
            if (double(v[0]) > 0.01 && double(plane) > 0.001 && double(centre) > 0.001) {
                sum += v[1] * plane / centre;
                count += 1;
            }
        }
        d[1] = count < 0.5f ? average : sum / count;
        d[0] = confidence;
    } else {
        // With trust 0 the pixel is no source for later plane steps, but its gain still enters
        // their plain averages, which do not look at trust.
        d[0] = 0;
        d[1] = average;
    }
}

void PropagateDustGainSimple(const CDustPoint& point, CGenImage& D, const CGenImage& Q, int32_t orientation)
{
    const int32_t side = D.fWidth;
    const double centre = double(side / 2);
    const int32_t lo = std::max(int32_t(centre - point.Radius - 1), 1);
    const int32_t hi = std::min(int32_t(centre + point.Radius + 1), side - 1);
    const float threshold = float(point.Amount / 100);
    for (int32_t y = lo; y < hi; ++y)
        for (int32_t x = lo; x < hi; ++x)
            PropagateGainStepSimple(D, Q, CXPoint(x, y), orientation, true, threshold);
}

void BlendFourDirections(const CDustPoint& point, CGenImage& D0, const CGenImage& D90, const CGenImage& D180,
                         const CGenImage& D270, bool nearCircle)
{
    const int32_t side = D0.fWidth;
    const double centre = double(side / 2), r = point.Radius;
    const int32_t lo2 = std::max(int32_t(centre - r - 2), 0), hi2 = std::min(int32_t(centre + r + 2), side);
    const double from = nearCircle ? centre - 0.7 * (r - 2) : lo2, to = nearCircle ? centre + 0.7 * (r + 2) : hi2 - 1;
    // Without nearCircle, centre 20 and radius 8 ramp from 0 at index 10 to 1 at index 29. The
    // even 0.5 avoids a division by 0 when the ramp has no length.
    auto weight = [&](int32_t v) { return to > from ? float(std::clamp((v - from) / (to - from), 0.0, 1.0)) : 0.5f; };
    for (int32_t i = lo2; i < hi2; ++i)
        for (int32_t j = lo2; j < hi2; ++j) {
            const float tx = weight(j), ty = weight(i);
            float* d = At(D0, i, j);
            const float *v = At(D90, i, j), *h = At(D180, i, j), *w = At(D270, i, j);
            for (int32_t c = 0; c < 2; ++c)
                d[c] = 0.5f * ((1 - tx) * d[c] + tx * h[c]) + 0.5f * ((1 - ty) * v[c] + ty * w[c]);
        }
}

namespace {

// Whether the 7 x 7 window of logical position (x, y) lies inside both square float images.
bool WindowInside(const CGenImage& D, const CGenImage& L, int32_t x, int32_t y)
{
    // Three pixels are needed on each side because PredictGainFromWindow also reads the rows y - 3
    // and y + 3; a side of 36 admits positions 3 to 32.
    const int32_t side = D.fWidth;
    return D.fBuffer && L.fBuffer && D.fType == CGenImage::eTypeFloat && L.fType == CGenImage::eTypeFloat &&
           D.fChannels >= 2 && L.fChannels >= 3 && D.fHeight == side && L.fWidth == side && L.fHeight == side &&
           x >= 3 && y >= 3 && x <= side - 4 && y <= side - 4;
}

// A pixel with NaN chromaticity does not even match itself, so a window around it collects no
// pixel and both callers take their fallback.
bool SameChroma(const float* a, const float* b)
{
    const float dx = a[1] - b[1], dy = a[2] - b[2];
    return dx * dx + dy * dy < 2.5e-5f;
}

// Mean chromaticity of the five pixels of logical row y around column x.
void RowChroma(const CGenImage& L, int32_t orientation, int32_t x, int32_t y, double& cx, double& cy)
{
    cx = cy = 0;
    for (int32_t u = x - 2; u <= x + 2; ++u) {
        const float* c = AtLogical(L, orientation, u, y);
        cx += c[1] / 5.0;
        cy += c[2] / 5.0;
    }
}

}   // namespace

// The neighbours visited before the pixel (B is the previous row of the sweep):
//      1 2 3      row B
//      4 x        row y
// The prediction weighs all four by their trust; the window is the 5 x 5 square around x, and
// the rows just above and below it tell whether the window straddles a colour edge.
bool PredictGainFromWindow(CGenImage& D, const CGenImage& L, const CXPoint& position, int32_t orientation,
                           bool forward, float tolerance)
{
    const int32_t x = position.fX, y = position.fY;
    if (!WindowInside(D, L, x, y))
        return false;
    float* d = AtLogical(D, orientation, x, y);
    if (double(d[0]) >= 0.1)
        return false;
    const int32_t before = forward ? y - 1 : y + 1;
    const int32_t visited[4][2] = {{x - 1, before}, {x, before}, {x + 1, before}, {x - 1, y}};
    double weight = 0, weighted = 0;
    for (const auto& n : visited) {
        const float* v = AtLogical(D, orientation, n[0], n[1]);
        weight += v[0];
        weighted += double(v[0]) * v[1];
    }
    const float* centre = AtLogical(L, orientation, x, y);
    // Both values are divisors below, and the negated form refuses NaN too. D is still unwritten
    // at this and the other false returns.
    if (!(weight > 0) || !(centre[0] > 0))
        return false;
    // Neighbours of trust 1, 1, 0 and 1 with gains 1.2, 1.3, 9 and 1.1 average 1.2, so a luminance
    // of 0.5 predicts 0.6. With tolerance 0.05 the band is 20 * 0.0025 * 0.6 = 0.03, and corrected
    // values from 0.57 to 0.63 agree.
    const double predicted = weighted / weight * centre[0];
    const double band = 20.0 * double(tolerance) * double(tolerance) * predicted;
    double sum = 0;
    int32_t count = 0;
    for (int32_t v = y - 2; v <= y + 2; ++v)
        for (int32_t u = x - 2; u <= x + 2; ++u) {
            const float* g = AtLogical(D, orientation, u, v);
            const float* c = AtLogical(L, orientation, u, v);
            const double corrected = double(g[1]) * c[0];
            // The pixel itself is still untrusted and cannot count, so at most 24 pixels of the
            // window agree.
            if (double(g[0]) >= 0.1 && SameChroma(c, centre) && std::abs(corrected - predicted) <= band) {
                sum += corrected;
                ++count;
            }
        }
    if (count == 0)
        return false;
    double ax, ay, bx, by;
    RowChroma(L, orientation, x, y - 3, ax, ay);
    RowChroma(L, orientation, x, y + 3, bx, by);
    if (!(std::hypot(ax - bx, ay - by) < 0.1))
        return false;
    // A mean of 0.61 over a luminance of 0.5 gives the gain 1.22. Two agreeing pixels would give a
    // trust of 0.08, which is raised to 0.1 so that later pixels can count this one as trusted.
    d[1] = float(sum / count / centre[0]);
    d[0] = std::max(0.1f, float(count) / 25.0f);
    return true;
}

void PropagateGainStepLocalFit(CGenImage& D, const CGenImage& L, const CXPoint& position, int32_t orientation,
                               bool forward, float threshold)
{
    const int32_t x = position.fX, y = position.fY;
    if (!WindowInside(D, L, x, y))
        return;
    float* d = AtLogical(D, orientation, x, y);
    if (double(d[0]) >= 0.1) {
        d[0] = 1.0f;
        d[1] = 1.0f;
        return;
    }
    const int32_t before = forward ? y - 1 : y + 1;
    const int32_t visited[3][2] = {{x - 1, before}, {x, before}, {x - 1, y}};
    float average = 0;
    for (const auto& n : visited)
        average += AtLogical(D, orientation, n[0], n[1])[1];
    average /= 3.0f;

    const float* centre = AtLogical(L, orientation, x, y);
    std::vector<Matrix3x1> points;
    points.reserve(25);
    // The plane is fitted to uncorrected luminance, so similar pixels join whether trusted or not;
    // trust matters only for the gains carried across it.
    for (int32_t v = y - 2; v <= y + 2; ++v)
        for (int32_t u = x - 2; u <= x + 2; ++u) {
            const float* c = AtLogical(L, orientation, u, v);
            if (SameChroma(c, centre))
                points.emplace_back(double(u), double(v), double(c[0]));
        }
    double a = 0, b = 0, c0 = 0;
    const float limit = 2.0f * threshold;
    // The negated comparison also sends a NaN slope to the fallback. With threshold 0.1 the
    // squared slope must be below 0.04 / 200 = 2e-4, four times what PropagateGainStepSimple
    // allows.
    if (points.size() < 5 || !FitDustPlane(int32_t(points.size()), points, a, b, c0) ||
        !(float(a * a + b * b) < limit * limit / 200.0f)) {
        d[0] = 0;
        d[1] = average;
        return;
    }
    const float pc = float(a) * float(x) + float(b) * float(y) + float(c0);
    float sum = 0, count = 0;
    for (const auto& n : visited) {
        const float* v = AtLogical(D, orientation, n[0], n[1]);
        const float plane = float(a) * float(n[0]) + float(b) * float(n[1]) + float(c0);
        if (double(v[0]) > 0.01 && double(plane) > 0.001 && double(pc) > 0.001) {
            sum += v[1] * plane / pc;
            count += 1;
        }
    }
    d[1] = count < 0.5f ? average : sum / count;
    d[0] = std::max(0.1f, float(points.size()) / 25.0f);
}
