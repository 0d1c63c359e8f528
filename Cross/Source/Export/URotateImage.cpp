#include "URotateImage.h"

#include "UDebugManager.h"
#include "UInterpolationKernels.h"
#include "URotateByOrientation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Below this residual (in radians) the quarter turn alone is the result.
constexpr double kNoResidual = 0.0001;
constexpr int32_t kAllSteps = 6;

// A new buffer of width x height RGB pixels, null for a size that is not positive or does not fit
// in memory. Zeroed only when asked: most steps write every sample.
template <class T>
std::unique_ptr<T[]> NewPixels(int64_t width, int64_t height, bool zero)
{
    if (width <= 0 || height <= 0 || uint64_t(width) > std::numeric_limits<uint64_t>::max() / 3 / uint64_t(height))
        return nullptr;
    const uint64_t count = uint64_t(width) * uint64_t(height) * 3;
    if (count > std::numeric_limits<size_t>::max() / sizeof(T))
        return nullptr;
    return std::unique_ptr<T[]>(zero ? new (std::nothrow) T[size_t(count)]() : new (std::nothrow) T[size_t(count)]);
}

void Orient(int32_t width, int32_t height, const uint8_t* source, uint8_t* destination, int32_t code)
{
    OrientRGB8Image(width, height, source, destination, code);
}

void Orient(int32_t width, int32_t height, const uint16_t* source, uint16_t* destination, int32_t code)
{
    OrientRGB16Image(width, height, source, destination, code);
}

// The source column a shear tap reads: indices beyond either end are reflected about the end
// pixel (-m for m below 0, 2 width - m - 2 from the width on) until they fall inside, so that rows
// narrower than the kernel are read only inside. A row of one pixel has only that pixel.
int32_t ReflectIndex(int64_t index, int32_t width)
{
    if (width == 1)
        return 0;
    while (index < 0 || index >= width)
        index = index < 0 ? -index : 2 * int64_t(width) - index - 2;
    return int32_t(index);
}

template <class T>
std::unique_ptr<T[]> Shear(const T* source, int32_t width, int32_t rows, double factor, int32_t& newWidth)
{
    newWidth = 0;
    if (!source || width <= 0 || rows <= 0)
        return nullptr;
    const double slope = std::fabs(factor);
    const double growth = double(rows - 1) * slope;
    if (!(growth < double(std::numeric_limits<int32_t>::max() - width)))   // also a factor that is not a number
        return nullptr;
    const int32_t wide = width + int32_t(growth);
    std::unique_ptr<T[]> sheared = NewPixels<T>(wide, rows, false);
    if (!sheared)
        return nullptr;
    constexpr double kMax = std::numeric_limits<T>::max();
    const size_t line = size_t(width) * 3;
    // The row as doubles with its three mirrored pixels before it and four after it: output pixel
    // k weighs source pixels k - 3 .. k + 4.
    std::vector<double> padded((size_t(width) + 7) * 3);
    for (int32_t i = 0; i < rows; ++i) {
        const double shift = double(factor < 0 ? i : rows - 1 - i) * slope;
        const int32_t whole = int32_t(shift);
        double weights[8];
        Lanczos4Weights(weights, shift - whole);
        const T* in = source + size_t(i) * line;
        for (int32_t m = -3; m < width + 4; ++m) {
            const T* pixel = in + size_t(ReflectIndex(m, width)) * 3;
            double* to = &padded[size_t(m + 3) * 3];
            to[0] = pixel[0];
            to[1] = pixel[1];
            to[2] = pixel[2];
        }
        T* out = sheared.get() + size_t(i) * size_t(wide) * 3;
        std::fill(out, out + size_t(whole) * 3, T(0));
        T* placed = out + size_t(whole) * 3;
        // Each sum adds its eight terms in tap order, from zero.
        const double* tap = padded.data();
        const double w0 = weights[0], w1 = weights[1], w2 = weights[2], w3 = weights[3], w4 = weights[4],
                     w5 = weights[5], w6 = weights[6], w7 = weights[7];
        for (size_t x = 0; x < line; ++x) {
            double v = 0;
            v += w0 * tap[x];
            v += w1 * tap[x + 3];
            v += w2 * tap[x + 6];
            v += w3 * tap[x + 9];
            v += w4 * tap[x + 12];
            v += w5 * tap[x + 15];
            v += w6 * tap[x + 18];
            v += w7 * tap[x + 21];
            placed[x] = v < 0 ? T(0) : v >= kMax ? T(kMax) : T(v);
        }
        std::fill(placed + line, out + size_t(wide) * 3, T(0));
    }
    newWidth = wide;
    return sheared;
}

// The image with a mirrored border of min(side, 4) pixels: the border pixel next to an edge
// repeats the edge pixel, the next one the pixel inside it, and so on outward.
template <class T>
std::unique_ptr<T[]> AddMirroredBorder(const T* image, int32_t width, int32_t height, int32_t& outWidth,
                                       int32_t& outHeight)
{
    const int32_t px = std::min(width, 4), py = std::min(height, 4);
    outWidth = width + 2 * px;
    outHeight = height + 2 * py;
    std::unique_ptr<T[]> bordered = NewPixels<T>(outWidth, outHeight, false);
    if (!bordered)
        return nullptr;
    for (int32_t y = 0; y < outHeight; ++y) {
        int32_t from = y - py;
        if (from < 0)
            from = -from - 1;
        else if (from >= height)
            from = 2 * height - from - 1;
        const T* in = image + size_t(from) * size_t(width) * 3;
        T* out = bordered.get() + size_t(y) * size_t(outWidth) * 3;
        std::memcpy(out + size_t(px) * 3, in, size_t(width) * 3 * sizeof(T));
        for (int32_t k = 0; k < px; ++k) {
            std::memcpy(out + size_t(px - 1 - k) * 3, in + size_t(k) * 3, 3 * sizeof(T));
            std::memcpy(out + size_t(px + width + k) * 3, in + size_t(width - 1 - k) * 3, 3 * sizeof(T));
        }
    }
    return bordered;
}

// The quarter turn of each octant of a full turn and what it leaves of the angle.
struct sOctantTurn {
    int32_t fCode;        // orientation code; 1 for none
    double fTurns;        // quarter turns taken off the angle
    bool fSwapsSides;
};
constexpr sOctantTurn kOctantTurns[8] = {
    {1, 0, false}, {8, 1, true}, {8, 1, true}, {3, 2, false},
    {3, 2, false}, {6, 3, true}, {6, 3, true}, {1, 4, false},
};

}   // namespace

template <class T>
std::unique_ptr<T[]> RotateRGBImage(const T* image, int32_t width, int32_t height, double degrees,
                                    int32_t& outWidth, int32_t& outHeight)
{
    outWidth = outHeight = 0;
    if (!image || width <= 0 || height <= 0 || !std::isfinite(degrees))
        return nullptr;
    CTemplateRect<double> frame(0, 0, width, height);
    const CTemplateRect<double> bounds = RotatedBoundingRect(frame, degrees);
    const int64_t boundsWidth = int64_t(std::round(bounds.fRight - bounds.fLeft));
    const int64_t boundsHeight = int64_t(std::round(bounds.fBottom - bounds.fTop));

    // The angle in radians within one turn, 0 .. 2 pi.
    double theta = degrees * 2 * kPi / 360;
    const double turns = std::trunc(theta / (2 * kPi));
    if (turns != 0)
        theta -= 2 * kPi * turns;
    if (theta < 0)
        theta += 2 * kPi;
    // A tiny negative angle can round up to a whole turn; it belongs to the last octant.
    const int32_t octant = std::clamp(int32_t(theta / (kPi / 4)), 0, 7);
    const sOctantTurn& turn = kOctantTurns[octant];
    const double residual = turn.fTurns == 0 ? theta : theta - turn.fTurns * kPi / 2;

    int32_t steps = gDebugManager ? gDebugManager->GetKeyIntValue("debugRotation") : 0;
    if (steps <= 0)
        steps = kAllSteps;

    int32_t w = turn.fSwapsSides ? height : width, h = turn.fSwapsSides ? width : height;
    std::unique_ptr<T[]> result = NewPixels<T>(w, h, false);
    if (!result)
        return nullptr;
    Orient(width, height, image, result.get(), turn.fCode);
    if (std::fabs(residual) < kNoResidual || steps == 1) {
        outWidth = w;
        outHeight = h;
        return result;
    }

    int32_t a = 0, d = 0;
    result = AddMirroredBorder(result.get(), w, h, a, d);
    if (!result || steps < 3) {
        outWidth = result ? a : 0;
        outHeight = result ? d : 0;
        return result;
    }

    // Three shears rotate by the residual: by -tan(r/2) along the rows, by sin(r) along the
    // columns (sheared as rows of the image turned a quarter), and by -tan(r/2) again.
    const double halfTangent = std::tan(residual / 2);
    int32_t f = 0, j = 0, k = 0;
    result = Shear(result.get(), a, d, -halfTangent, f);
    if (!result || steps < 4) {
        outWidth = result ? f : 0;
        outHeight = result ? d : 0;
        return result;
    }
    std::unique_ptr<T[]> turned = NewPixels<T>(d, f, false);
    if (!turned)
        return nullptr;
    Orient(f, d, result.get(), turned.get(), 8);
    result.reset();
    result = Shear(turned.get(), d, f, -std::sin(residual), j);
    turned.reset();
    if (!result || steps < 5) {
        outWidth = result ? j : 0;
        outHeight = result ? f : 0;
        return result;
    }
    turned = NewPixels<T>(f, j, false);
    if (!turned)
        return nullptr;
    Orient(j, f, result.get(), turned.get(), 6);
    result.reset();
    result = Shear(turned.get(), f, j, -halfTangent, k);
    turned.reset();
    if (!result || steps < 6) {
        outWidth = result ? k : 0;
        outHeight = result ? j : 0;
        return result;
    }

    // Centre the rotated image's bounding box in the sheared one and keep that. A box larger than
    // the sheared image on one side keeps that side whole.
    const int32_t left = boundsWidth < k ? int32_t((k - boundsWidth) / 2) : 0;
    const int32_t top = boundsHeight < j ? int32_t((j - boundsHeight) / 2) : 0;
    if (left > 0 || top > 0) {
        const int32_t keptWidth = int32_t(std::clamp<int64_t>(boundsWidth, 1, k));
        const int32_t keptHeight = int32_t(std::clamp<int64_t>(boundsHeight, 1, j));
        for (int32_t y = 0; y < keptHeight; ++y)
            std::memmove(result.get() + size_t(y) * size_t(keptWidth) * 3,
                         result.get() + (size_t(top + y) * size_t(k) + size_t(left)) * 3,
                         size_t(keptWidth) * 3 * sizeof(T));
        k = keptWidth;
        j = keptHeight;
    }
    outWidth = k;
    outHeight = j;
    return result;
}

template std::unique_ptr<uint8_t[]> RotateRGBImage(const uint8_t*, int32_t, int32_t, double, int32_t&, int32_t&);
template std::unique_ptr<uint16_t[]> RotateRGBImage(const uint16_t*, int32_t, int32_t, double, int32_t&, int32_t&);

std::unique_ptr<uint8_t[]> RotateRGB8Image(const uint8_t* image, int32_t width, int32_t height, double degrees,
                                           int32_t& outWidth, int32_t& outHeight)
{
    return RotateRGBImage(image, width, height, degrees, outWidth, outHeight);
}

std::unique_ptr<uint8_t[]> ShearRGB8Image(const uint8_t* source, int32_t width, int32_t rows, double factor,
                                          int32_t& newWidth)
{
    return Shear(source, width, rows, factor, newWidth);
}

std::unique_ptr<uint16_t[]> ShearRGB16Image(const uint16_t* source, int32_t width, int32_t rows, double factor,
                                            int32_t& newWidth)
{
    return Shear(source, width, rows, factor, newWidth);
}

template <class T>
void CropRGBImageToRect(T* image, int32_t width, int32_t height, const CTemplateRect<double>& rect,
                        int32_t& outWidth, int32_t& outHeight)
{
    outWidth = width;
    outHeight = height;
    if (!image || width <= 0 || height <= 0)
        return;
    const double relativeWidth = rect.fRight - rect.fLeft, relativeHeight = rect.fBottom - rect.fTop;
    if (!std::isfinite(relativeWidth) || !std::isfinite(relativeHeight) || !std::isfinite(rect.fLeft)
        || !std::isfinite(rect.fTop) || (relativeWidth >= 1 && relativeHeight >= 1))
        return;
    // Held to the image, so that a rectangle reaching outside it never reads beyond the rows.
    const double w = width, h = height;
    const double left = std::clamp(std::round(rect.fLeft * w), 0.0, w);
    const double top = std::clamp(std::round(rect.fTop * h), 0.0, h);
    const int32_t x0 = int32_t(left), y0 = int32_t(top);
    const int32_t cutWidth = int32_t(std::clamp(std::round(w * relativeWidth), 0.0, w - left));
    const int32_t cutHeight = int32_t(std::clamp(std::round(h * relativeHeight), 0.0, h - top));
    for (int32_t y = 0; y < cutHeight; ++y)
        std::memmove(image + size_t(y) * size_t(cutWidth) * 3, image + (size_t(y0 + y) * size_t(width) + size_t(x0)) * 3,
                     size_t(cutWidth) * 3 * sizeof(T));
    outWidth = cutWidth;
    outHeight = cutHeight;
}

template void CropRGBImageToRect(uint8_t*, int32_t, int32_t, const CTemplateRect<double>&, int32_t&, int32_t&);
template void CropRGBImageToRect(uint16_t*, int32_t, int32_t, const CTemplateRect<double>&, int32_t&, int32_t&);

void CropRGB8ToRect(uint8_t* image, int32_t width, int32_t height, const CTemplateRect<double>& rect,
                    int32_t& outWidth, int32_t& outHeight)
{
    CropRGBImageToRect(image, width, height, rect, outWidth, outHeight);
}

void ReduceRGB8Image(const uint8_t* source, uint8_t* destination, int32_t samples, int32_t width, int32_t height,
                     int32_t factor)
{
    if (!source || !destination || samples <= 0 || width <= 0 || height <= 0 || factor <= 0)
        return;
    const int32_t outWidth = width / factor, outHeight = height / factor;
    const uint64_t area = uint64_t(factor) * uint64_t(factor);
    const size_t outLine = size_t(outWidth) * size_t(samples);
    std::vector<uint64_t> sums(outLine);
    for (int32_t oy = 0; oy < outHeight; ++oy) {
        std::fill(sums.begin(), sums.end(), 0);
        for (int32_t dy = 0; dy < factor; ++dy) {
            const uint8_t* row = source + (size_t(oy) * size_t(factor) + size_t(dy)) * size_t(width) * size_t(samples);
            if (samples == 3) {
                // RGB, the thumbnails' case: the three sums in registers along each block's row.
                for (int32_t ox = 0; ox < outWidth; ++ox) {
                    const uint8_t* pixel = row + size_t(ox) * size_t(factor) * 3;
                    uint64_t r = 0, g = 0, b = 0;
                    for (int32_t dx = 0; dx < factor; ++dx, pixel += 3)
                        r += pixel[0], g += pixel[1], b += pixel[2];
                    uint64_t* sum = &sums[size_t(ox) * 3];
                    sum[0] += r, sum[1] += g, sum[2] += b;
                }
                continue;
            }
            for (int32_t ox = 0; ox < outWidth; ++ox)
                for (int32_t dx = 0; dx < factor; ++dx) {
                    const uint8_t* pixel = row + (size_t(ox) * size_t(factor) + size_t(dx)) * size_t(samples);
                    for (int32_t s = 0; s < samples; ++s)
                        sums[size_t(ox) * size_t(samples) + size_t(s)] += pixel[s];
                }
        }
        uint8_t* out = destination + size_t(oy) * outLine;
        for (size_t x = 0; x < outLine; ++x)
            out[x] = uint8_t(sums[x] / area);
    }
}
