// The gain computation of the gain-map dust removal: for one dust point and a square region
// around it, the gain of every pixel that lifts the dust's darkening.
#include "UDust2.h"
#include "UDust2Pixels.h"

#include "UDebugManager.h"
#include "UGenImage.h"
#include "UResultCodes.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

using namespace Dust2Pixels;

constexpr int32_t kNoPass = kErrFailed;   // no pass ran
// Fills the coefficients of a pixel with no fitted plane. The sweeps recognise such a pixel by its
// zero confidence, not by this value.
constexpr float kMissingPlane = 3.4028235e38f;

// The region's geometry for a point: centre, squared radius and the two squares, kept where
// every window of the computation stays inside the image.
struct sDustGeometry {
    int32_t fSide = 0;
    double fCentre = 0;
    float fRadius2 = 0;
    float fCentre2 = 0;
    // Half-open ranges, the same for rows and columns. The margin of 3 on fLo and fHi fits a 7x7
    // window, and the margin of 1 on fLo2 and fHi2 fits a 3x3 window. With side 101 and Radius 20
    // the centre is 50, so fLo..fHi is 29..71 and fLo2..fHi2 is 28..72.
    int32_t fLo = 0, fHi = 0, fLo2 = 0, fHi2 = 0;

    sDustGeometry(const CDustPoint& point, int32_t side)
    {
        fSide = side;
        fCentre = double(side / 2);
        const double r = point.Radius;
        fRadius2 = float(r) * float(r);
        fCentre2 = float(fCentre) * float(fCentre);
        fLo = std::max(Truncate(fCentre - r - 1), 3);
        fHi = std::min(Truncate(fCentre + r + 1), side - 3);
        fLo2 = std::max(Truncate(fCentre - r - 2), 1);
        fHi2 = std::min(Truncate(fCentre + r + 2), side - 1);
    }
    // Squared distance of pixel (row, column) from the centre.
    float Distance2(int32_t row, int32_t column) const
    {
        const float dx = float(column) - float(fCentre), dy = float(row) - float(fCentre);
        return dx * dx + dy * dy;
    }
    // Converting an out-of-range double to int is undefined, so large values are clamped first.
    // The negated comparisons also catch NaN, which ends up at the lower bound.
    static int32_t Truncate(double v)
    {
        if (!(v > -1e9))
            return -1000000000;
        if (!(v < 1e9))
            return 1000000000;
        return int32_t(v);
    }
};

bool IsFloatImage(const CGenImage& image, int32_t channels)
{
    return image.fBuffer && image.fType == CGenImage::eTypeFloat && image.fChannels == channels;
}

// Leaves the smaller value at a and the larger at b. The order within a pair matters: {4, 2} puts
// the smaller value at index 4.
inline void Exchange(float* v, int32_t a, int32_t b)
{
    if (v[a] > v[b])
        std::swap(v[a], v[b]);
}

// The first nine exchanges sort the three triples. The rest narrow the candidates to the largest
// minimum, the middle of the middles and the smallest maximum, and leave the median of those three
// at index 4. The other slots do not end up sorted.
constexpr int8_t kNetwork9[][2] = {{1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 3},
                                   {5, 8}, {4, 7}, {3, 6}, {1, 4}, {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
// An odd-even merge sorting network for 25 values, cut to the exchanges the middle one depends on.
constexpr int8_t kNetwork25[][2] = {
    {0, 1},   {2, 3},   {4, 5},   {6, 7},   {8, 9},   {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 19}, {20, 21},
    {22, 23}, {0, 2},   {1, 3},   {4, 6},   {5, 7},   {8, 10},  {9, 11},  {12, 14}, {13, 15}, {16, 18}, {17, 19},
    {20, 22}, {21, 23}, {1, 2},   {5, 6},   {9, 10},  {13, 14}, {17, 18}, {21, 22}, {0, 4},   {1, 5},   {2, 6},
    {3, 7},   {8, 12},  {9, 13},  {10, 14}, {11, 15}, {16, 20}, {17, 21}, {18, 22}, {19, 23}, {2, 4},   {3, 5},
    {10, 12}, {11, 13}, {18, 20}, {19, 21}, {1, 2},   {3, 4},   {5, 6},   {9, 10},  {11, 12}, {13, 14}, {17, 18},
    {19, 20}, {21, 22}, {0, 8},   {1, 9},   {2, 10},  {3, 11},  {4, 12},  {5, 13},  {6, 14},  {7, 15},  {16, 24},
    {4, 8},   {5, 9},   {6, 10},  {7, 11},  {20, 24}, {2, 4},   {3, 5},   {6, 8},   {7, 9},   {10, 12}, {11, 13},
    {18, 20}, {19, 21}, {22, 24}, {1, 2},   {3, 4},   {5, 6},   {7, 8},   {9, 10},  {11, 12}, {13, 14}, {17, 18},
    {19, 20}, {21, 22}, {23, 24}, {0, 16},  {1, 17},  {2, 18},  {3, 19},  {4, 20},  {5, 21},  {6, 22},  {7, 23},
    {8, 24},  {8, 16},  {9, 17},  {10, 18}, {11, 19}, {12, 20}, {13, 21}, {6, 10},  {7, 11},  {12, 16}, {13, 17},
    {10, 12}, {11, 13}, {11, 12}};

}   // namespace

// Works in place, so the caller's nine values are reordered.
float DustMedian9(float* v)
{
    for (const auto& e : kNetwork9)
        Exchange(v, e[0], e[1]);
    return v[4];
}

// Also reorders its input. After the exchanges only index 12 is meant to be read, because the
// network is cut short for the other positions.
float DustMedian25(float* v)
{
    for (const auto& e : kNetwork25)
        Exchange(v, e[0], e[1]);
    return v[12];
}

// Expects a square region of 16-bit, three-channel pixels, at least 8 on a side, and a
// three-channel float gain image of the same size. Each pass estimates the darkening that is still
// left and multiplies it into channel 1 of gain, while channel 0 keeps the mask that separates
// dust from surround. A return of kNoPass caused by Amount comes after gain has already been
// initialised.
int32_t CDust2::ComputeGainImage(CDustPoint point, const CGenImage& pixels, CGenImage& gain)
{
    const int32_t side = pixels.fWidth;
    if (!pixels.fBuffer || pixels.fElemsize != 2 || pixels.fChannels != 3 || side < 8 || pixels.fHeight != side ||
        !IsFloatImage(gain, 3) || gain.fWidth != side || gain.fHeight != side)
        return kNoPass;
    CGenImage copy(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateUninitialised, nullptr, -1);
    for (int32_t i = 0; i < side; ++i) {
        // Rows are located through fRowBytes, so padding at the end of a row does no harm.
        const uint16_t* in = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(pixels.fBuffer) +
                                                               int64_t(i) * pixels.fRowBytes);
        float* out = At(copy, i, 0);
        for (int32_t k = 0; k < side * 3; ++k)
            out[k] = float(in[k]);
    }
    float mean;
    {
        CGenImage scratch(copy, CGenImage::eAllocateCopy);
        mean = DustSurroundMean(point, scratch);
    }
    CGenImage L(side, side, 3, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    ToLuminanceChroma(point, copy, L, gain, mean);

    // Snapshot of the starting state: the dust mask in channel 0 and a gain of 1 in channel 1.
    // Each pass resets the four directional images from it.
    CGenImage initial(gain, CGenImage::eAllocateCopy);
    CGenImage d0(gain, CGenImage::eAllocateCopy), d90(gain, CGenImage::eAllocateCopy);
    CGenImage d180(gain, CGenImage::eAllocateCopy), d270(gain, CGenImage::eAllocateCopy);
    CGenImage unfiltered(L, CGenImage::eAllocateCopy);
    CGenImage Q(side, side, 4, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    CGenImage turned(side, side, 4, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    // A high starting value keeps the convergence test from stopping the first pass, unless the
    // gain found there is itself very large.
    fLastMaxGain = 100.0f;

    // Amount 1 gives 4 passes, Amount 2 gives 5, and the count is capped at 8. The negated test
    // also turns away a NaN.
    const double passes = point.Amount + 3.1;
    if (!(passes >= 1.0))
        return kNoPass;
    const int32_t n = passes >= 8.0 ? 8 : int32_t(passes);
    const sDustGeometry g(point, side);
    for (int32_t p = 1;; ++p) {
        // The median window shrinks from pass to pass: 7x7, 5x5, 3x3, then no filtering from pass
        // 4 on, since MedianFilterDustSquare returns at once for 0.
        const int32_t r = std::max(0, 4 - p);
        // The previous pass may have filtered the luminance in L, so it is restored first.
        // Otherwise the smoothing would pile up over the passes.
        CopyImagePixels(L, unfiltered);
        MedianFilterDustSquare(point, L, 0, r);
        for (CGenImage* d : {&d0, &d90, &d180, &d270})
            CopyImagePixels(*d, initial);
        // The planes are fitted to luminance times the gain so far, so this pass measures what the
        // earlier ones left over.
        const float s = FitDustPlanes(point, L, Q, gain);
        // Grows with the square of the pass number, which lowers the slope limit in
        // PropagateDustGain. Later passes therefore accept only flatter planes.
        const float slope = s * float(p) * float(p);

        PropagateDustGain(point, L, d0, Q, 0, slope);
        InterpolateGainRuns(point, L, d0, 0);
        // Q is overwritten for each orientation, so the unrotated planes are kept in turned and
        // each rotation starts from them.
        CopyImagePixels(turned, Q);
        RotatePlaneImage(turned, 180, Q);
        PropagateDustGain(point, L, d180, Q, 180, slope);
        InterpolateGainRuns(point, L, d180, 180);
        // The sweep at 0 advances from the left and the one at 180 from the right. Blending across
        // columns takes each side from the sweep that started there, where less error has
        // accumulated.
        BlendSweepColumns(d0, d180, g.fLo, g.fHi);
        RotatePlaneImage(turned, 90, Q);
        PropagateDustGain(point, L, d90, Q, 90, slope);
        InterpolateGainRuns(point, L, d90, 90);
        RotatePlaneImage(turned, 270, Q);
        PropagateDustGain(point, L, d270, Q, 270, slope);
        InterpolateGainRuns(point, L, d270, 270);
        // At 90 and 270 the sweeps advance along the image's rows, so this pair is blended from
        // top to bottom, in unrotated coordinates.
        BlendSweepRows(d90, d270, g.fLo, g.fHi, 0);

        // Element 0 is the largest gain of this pass. The call also leaves the combined gain in
        // d0, which the multiplication below uses.
        const float m = float(CombineDustDirections(point, d0, d90)[0]);
        const float limit =
            IsDebugKeySet("maxGainLimit") ? float(GetDebugKeyValue("maxGainLimit")) : float(1.0 + 0.05 / point.Amount);
        // Stops once the largest gain hardly falls any more. With Amount 1 the limit is 1.05:
        // going from 1.30 to 1.25 is a ratio of 1.04, so the loop ends and this pass's factor is
        // not applied.
        const bool last = limit > fLastMaxGain / m;
        if (!last)
            MultiplyGainChannel(gain, d0);
        // Must follow the comparison above, which needs the previous pass's value.
        fLastMaxGain = m;
        MedianFilterDustSquare(point, gain, 1, r);
        if (p >= std::min(n, 8) || last)
            break;
    }
    return 0;
}

// Sets up both working images. L receives luminance relative to the surround mean, then the x and
// y chromaticities. Channel 0 of gain is a confidence: 0 strictly inside the dust radius, where
// the gain has to be found, and 1 elsewhere.
void CDust2::ToLuminanceChroma(const CDustPoint& point, const CGenImage& pixels, CGenImage& L, CGenImage& gain,
                               float mean) const
{
    const int32_t side = pixels.fWidth;
    const sDustGeometry g(point, side);
    double m[9];
    fColorMatrix.Get(m);
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j) {
            const float* in = At(pixels, i, j);
            const double r = double(in[0]) / double(mean), gr = double(in[1]) / double(mean),
                         b = double(in[2]) / double(mean);
            const double X = m[0] * r + m[1] * gr + m[2] * b, Y = m[3] * r + m[4] * gr + m[5] * b,
                         Z = m[6] * r + m[7] * gr + m[8] * b;
            // If the sum is 0 the chromaticities become NaN. Such a pixel fails the colour test in
            // FitDustPlanes and can enter a fit only through its gain.
            const double sum = X + Y + Z;
            float* l = At(L, i, j);
            l[0] = float(Y);
            l[1] = float(X / sum);
            l[2] = float(Y / sum);
            float* h = At(gain, i, j);
            h[0] = g.fRadius2 > g.Distance2(i, j) ? 0.0f : 1.0f;
            h[1] = 1.0f;
        }
}

// Averages all three channels over the ring from the dust radius out to half the side, both bounds
// included. The dust and the corners of the square stay out of the mean.
float DustSurroundMean(const CDustPoint& point, const CGenImage& pixels)
{
    const sDustGeometry g(point, pixels.fWidth);
    float sum = 0;
    int32_t count = 0;
    for (int32_t i = 0; i < pixels.fHeight; ++i)
        for (int32_t j = 0; j < pixels.fWidth; ++j) {
            const float d2 = g.Distance2(i, j);
            if (g.fRadius2 <= d2 && d2 <= g.fCentre2) {
                const float* v = At(pixels, i, j);
                sum += v[0];
                sum += v[1];
                sum += v[2];
                ++count;
            }
        }
    return sum / float(3 * count);
}

// For each pixel, fits luminance = a * column + b * row + c0 over the similar-coloured pixels of
// its 5x5 window. Q receives a, b, c0 and a confidence. The two outermost rows and columns are not
// written, so they keep the zero confidence the caller allocated. Returns the largest squared
// slope found in the surround.
float FitDustPlanes(const CDustPoint& point, const CGenImage& L, CGenImage& Q, const CGenImage& gain)
{
    const int32_t side = L.fWidth;
    const sDustGeometry g(point, side);
    std::vector<Matrix3x1> points;
    points.reserve(25);
    float steepest = 0;
    for (int32_t i = 2; i <= side - 3; ++i)
        for (int32_t j = 2; j <= side - 3; ++j) {
            const float x0 = At(L, i, j)[1], y0 = At(L, i, j)[2];
            points.clear();
            for (int32_t k = i - 2; k <= i + 2; ++k)
                for (int32_t l = j - 2; l <= j + 2; ++l) {
                    const float* c = At(L, k, l);
                    const float dx = c[1] - x0, dy = c[2] - y0;
                    const float h = At(gain, k, l)[1];
                    // The limit is a chromaticity distance of 0.005, squared. Differences of 0.003
                    // and 0.003 give 1.8e-5 and pass; 0.004 and 0.004 give 3.2e-5 and fail. Pixels
                    // whose accumulated gain exceeds 4 are taken whatever their colour.
                    if (dx * dx + dy * dy < 2.5e-5f || h > 4.0f)
                        points.emplace_back(double(l), double(k), double(h) * double(c[0]));
                }
            double a = 0, b = 0, c0 = 0;
            float* q = At(Q, i, j);
            if (points.size() >= 6 && FitDustPlane(int32_t(points.size()), points, a, b, c0)) {
                q[0] = float(a);
                q[1] = float(b);
                q[2] = float(c0);
                // The share of the window that took part: 6 points give 0.24 and all 25 give 1.
                // PropagateGainStep passes this on as the pixel's confidence, and
                // InterpolateGainRuns treats 0.1 and above as trusted.
                q[3] = std::max(0.1f, float(points.size()) / 25.0f);
                const float d2 = g.Distance2(i, j);
                // Planes inside the dust are left out, so the slope limit reflects the undisturbed
                // surround.
                if (g.fRadius2 < d2 && d2 < g.fCentre2)
                    steepest = std::max(steepest, float(a * a + b * b));
            } else {
                q[0] = q[1] = q[2] = kMissingPlane;
                q[3] = 0;
            }
        }
    return steepest;
}

// Least squares through the normal equations: the sums build a symmetric 3x3 system whose solution
// is a, b and c0. Points that lie on one line make the system singular; the outputs then get a
// huge marker value and the result is false.
bool FitDustPlane(int32_t count, const std::vector<Matrix3x1>& points, double& a, double& b, double& c0)
{
    double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, sxz = 0, syz = 0, sz = 0;
    for (int32_t k = 0; k < count && k < int32_t(points.size()); ++k) {
        const double x = points[size_t(k)][0], y = points[size_t(k)][1], z = points[size_t(k)][2];
        sxx += x * x;
        sxy += x * y;
        sx += x;
        syy += y * y;
        sy += y;
        sxz += x * z;
        syz += y * z;
        sz += z;
    }
    const double matrix[9] = {sxx, sxy, sx, sxy, syy, sy, sx, sy, double(count)};
    const double right[3] = {sxz, syz, sz};
    double solution[3];
    if (!SolvePlaneSystem(matrix, right, solution)) {
        a = b = c0 = 3.4028234663852886e38;
        return false;
    }
    a = solution[0];
    b = solution[1];
    c0 = solution[2];
    return true;
}

// Solves the 3x3 system with cofactors, m being stored row by row. When it returns false, solution
// has not been written.
bool SolvePlaneSystem(const double* m, const double* right, double* solution)
{
    const double c[9] = {m[4] * m[8] - m[5] * m[7],    -(m[3] * m[8] - m[5] * m[6]), m[3] * m[7] - m[4] * m[6],
                         -(m[1] * m[8] - m[2] * m[7]), m[0] * m[8] - m[2] * m[6],    -(m[0] * m[7] - m[1] * m[6]),
                         m[1] * m[5] - m[2] * m[4],    -(m[0] * m[5] - m[2] * m[3]), m[0] * m[4] - m[1] * m[3]};
    const double det = m[0] * c[0] + m[1] * c[1] + m[2] * c[2];
    // Written as a negated comparison so that a NaN determinant is rejected along with one near
    // zero.
    if (!(std::fabs(det) >= 1.1920928955078125e-7))
        return false;
    // The inverse is the transposed cofactor matrix over the determinant, hence the stride of 3
    // through c.
    for (int32_t i = 0; i < 3; ++i)
        solution[i] = c[i] / det * right[0] + c[3 + i] / det * right[1] + c[6 + i] / det * right[2];
    return true;
}

// Re-expresses each plane in the coordinates of a rotated sweep. The pixels stay where they are
// stored; only the coefficients change, because x and y are the logical position AtLogical is
// given for that orientation.
void RotatePlaneImage(const CGenImage& source, int32_t orientation, CGenImage& destination)
{
    const int32_t side = source.fWidth;
    if (!IsFloatImage(source, 4) || !IsFloatImage(destination, 4) || destination.fWidth != side ||
        source.fHeight != side || destination.fHeight != side)
        return;
    const double last = side - 1;
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j) {
            const float* s = At(source, i, j);
            float* d = At(destination, i, j);
            if (s[3] == 0) {
                // A missing plane keeps its marker; the sweeps never use it.
                std::memcpy(d, s, 4 * sizeof(float));
                continue;
            }
            const double a = s[0], b = s[1], z = a * j + b * i + double(s[2]);
            double x, y, sx, sy;
            switch (orientation) {
            case 90:
                x = i, y = last - j, sx = b, sy = -a;
                break;
            case 180:
                x = last - j, y = last - i, sx = -a, sy = -b;
                break;
            case 270:
                x = last - i, y = j, sx = -b, sy = a;
                break;
            default:
                x = j, y = i, sx = a, sy = b;
            }
            d[0] = float(sx);
            d[1] = float(sy);
            // Chooses the offset so that the plane keeps its height z at this pixel. With side
            // 101, orientation 180, column 20, row 10 and the plane 2, 3, 5: z is 75, the logical
            // position is (80, 90), the slopes are -2 and -3, and the offset is 75 + 160 + 270 =
            // 505.
            d[2] = float(z - (sx * x + sy * y));
            d[3] = s[3];
        }
}

// Carries the gain into the dust with two sweeps, one with y rising and one with y falling, both
// with x rising. Each works in place on its own image, so a step builds on pixels the same sweep
// has just solved. The copy must be taken before the first sweep changes D.
void PropagateDustGain(const CDustPoint& point, const CGenImage&, CGenImage& D, const CGenImage& Q, int32_t orientation,
                       float slope)
{
    const sDustGeometry g(point, D.fWidth);
    CGenImage backward(D, CGenImage::eAllocateCopy);
    const float first = float((point.Amount - 1) / 100);
    // A steep surround makes this term small. With Amount 1, a slope of 0.004 gives 0.1 and so a
    // threshold of 0.01 on the squared slope.
    const float second = 1.0f / slope / 2500.0f;
    const float threshold = (first + second) * (first + second);
    for (int32_t y = g.fLo; y < g.fHi; ++y)
        for (int32_t x = g.fLo; x < g.fHi; ++x)
            PropagateGainStep(D, Q, CXPoint(x, y), orientation, true, threshold);
    for (int32_t y = g.fHi - 1; y >= g.fLo; --y)
        for (int32_t x = g.fLo; x < g.fHi; ++x)
            PropagateGainStep(backward, Q, CXPoint(x, y), orientation, false, threshold);
    // Low y is taken from the first sweep and high y from the second, each near its own starting
    // edge.
    BlendSweepRows(D, backward, g.fLo, g.fHi, orientation);
}

// Solves one pixel from its neighbours. x and y are logical coordinates in the given orientation,
// and the caller has to visit the pixels in sweep order, because the fallbacks read the row before
// and the pixel to the left.
void PropagateGainStep(CGenImage& D, const CGenImage& Q, const CXPoint& position, int32_t orientation, bool forward,
                       float threshold)
{
    const int32_t x = position.fX, y = position.fY, before = forward ? y - 1 : y + 1;
    auto gainAt = [&](int32_t u, int32_t v) { return AtLogical(D, orientation, u, v)[1]; };
    float* d = AtLogical(D, orientation, x, y);
    // Each sweep starts from the mask, so this is a pixel outside the dust. Its gain is fixed at 1
    // and anchors the propagation.
    if (double(d[0]) >= 0.1) {
        d[0] = 1.0f;
        d[1] = 1.0f;
        return;
    }
    const float* q = AtLogical(Q, orientation, x, y);
    const float a = q[0], b = q[1], c0 = q[2], confidence = q[3];
    // The confidence test keeps missing planes out. The slope test drops planes too steep to
    // extrapolate from, such as those across an edge in the picture.
    if (double(confidence) > 0.05 && threshold > a * a + b * b) {
        const float centre = a * float(x) + b * float(y) + c0;
        float sum = 0, count = 0;
        for (int32_t v = y - 1; v <= y + 1; ++v)
            for (int32_t u = x - 1; u <= x + 1; ++u) {
                const float* n = AtLogical(D, orientation, u, v);
                const float plane = a * float(u) + b * float(v) + c0;
                if (double(n[0]) > 0.01 && double(plane) > 0.001 && double(centre) > 0.001) {
                    // Assumes that the corrected luminance follows on smoothly from the neighbour.
                    // A neighbour with gain 1 where the plane reads 0.80, next to a centre reading
                    // 0.64, asks for a gain of 0.80 / 0.64 = 1.25. The pixel itself is skipped, as
                    // its confidence is still 0.
                    sum += n[1] * plane / centre;
                    count += 1;
                }
            }
        // No neighbour was usable, so the plain mean of the four pixels this sweep has already
        // passed is taken.
        if (count < 0.5f) {
            sum = gainAt(x - 1, before) + gainAt(x, before) + gainAt(x + 1, before) + gainAt(x - 1, y);
            count = 4;
        }
        d[1] = sum / count;
        // Makes this pixel a usable source for the steps that follow.
        d[0] = confidence;
    } else {
        // Zero confidence marks the value as provisional. InterpolateGainRuns replaces it if a
        // trusted pixel follows further along the row.
        d[0] = 0;
        d[1] = (gainAt(x - 1, before) + gainAt(x, before) + gainAt(x - 1, y)) / 3.0f;
    }
}

// Replaces the gains in each run of low-confidence pixels by a straight line between the trusted
// pixels on either side. The confidences stay as they are. A run that reaches the end of the row
// has no closing value and keeps its propagated gains.
void InterpolateGainRuns(const CDustPoint& point, const CGenImage&, CGenImage& D, int32_t orientation)
{
    const sDustGeometry g(point, D.fWidth);
    for (int32_t y = g.fLo2; y < g.fHi2; ++y) {
        bool trusted = true;
        int32_t open = 0;
        for (int32_t x = g.fLo2; x < g.fHi2; ++x) {
            const float* d = AtLogical(D, orientation, x, y);
            const bool now = d[0] >= 0.1f;
            if (!now && trusted) {
                // The last trusted pixel before the run. For a run starting at fLo2 this is one
                // pixel to the left, still inside the image because fLo2 is at least 1.
                open = x - 1;
                trusted = false;
            } else if (now && !trusted) {
                const float end = d[1];
                // Gain per pixel along the run. From 1.2 at x = 10 to 1.6 at x = 14 it is 0.1, so
                // x = 11 gets 1.6 - 3 * 0.1 = 1.3.
                const float w = (end - AtLogical(D, orientation, open, y)[1]) / float(x - open);
                for (int32_t k = open; k < x; ++k)
                    AtLogical(D, orientation, k, y)[1] = end - float(x - k) * w;
                trusted = true;
            }
        }
    }
}

// Merges second into first, confidence and gain alike. The lowest 30 percent of rows keep first,
// the highest 30 percent take second, and the rows between fade linearly. For 29..71 the margin is
// 12: rows 29 to 40 are untouched, row 50 gets t = 9 / 18 = 0.5, and second takes over at row 59.
void BlendSweepRows(CGenImage& first, const CGenImage& second, int32_t lo, int32_t hi, int32_t orientation)
{
    const int32_t m = int32_t((hi - lo) * 0.3);
    for (int32_t y = lo + m; y < hi; ++y) {
        const bool ramp = y < hi - m;
        const float t = ramp ? float(y - lo - m) / float(hi - lo - 2 * m) : 1.0f;
        for (int32_t x = lo; x < hi; ++x) {
            float* f = AtLogical(first, orientation, x, y);
            const float* s = AtLogical(second, orientation, x, y);
            for (int32_t c = 0; c < 2; ++c)
                f[c] = ramp ? f[c] * (1.0f - t) + s[c] * t : s[c];
        }
    }
}

// The same fade as BlendSweepRows, but along x and in unrotated coordinates.
void BlendSweepColumns(CGenImage& first, const CGenImage& second, int32_t lo, int32_t hi)
{
    const int32_t m = int32_t((hi - lo) * 0.3);
    for (int32_t y = lo; y < hi; ++y)
        for (int32_t x = lo + m; x < hi; ++x) {
            const bool ramp = x < hi - m;
            const float t = ramp ? float(x - lo - m) / float(hi - lo - 2 * m) : 1.0f;
            float* f = At(first, y, x);
            const float* s = At(second, y, x);
            for (int32_t c = 0; c < 2; ++c)
                f[c] = ramp ? f[c] * (1.0f - t) + s[c] * t : s[c];
        }
}

// Averages the two directions into H, smooths the gain with a 3x3 mean weighted by confidence, and
// writes the result back to H. V serves as the buffer for the smoothed values and is overwritten.
// Returns the largest gain with its row and column, or 1 at (0, 0) when no gain exceeds 1.
Matrix3x1 CombineDustDirections(const CDustPoint& point, CGenImage& H, CGenImage& V)
{
    const sDustGeometry g(point, H.fWidth);
    for (int32_t i = g.fLo2; i < g.fHi2; ++i)
        for (int32_t j = g.fLo2; j < g.fHi2; ++j) {
            float* h = At(H, i, j);
            const float* v = At(V, i, j);
            h[0] = (h[0] + v[0]) / 2.0f;
            h[1] = (h[1] + v[1]) / 2.0f;
        }
    for (int32_t i = g.fLo2; i < g.fHi2; ++i)
        for (int32_t j = g.fLo2; j < g.fHi2; ++j) {
            float weighted = 0, weights = 0;
            for (int32_t k = i - 1; k <= i + 1; ++k)
                for (int32_t l = j - 1; l <= j + 1; ++l) {
                    const float* h = At(H, k, l);
                    // The small offset keeps the weight sum above zero where all nine confidences
                    // are 0; the result is then their plain mean.
                    const float w = h[0] + 0.01f;
                    weighted += w * h[1];
                    weights += w;
                }
            // Goes to V because the windows of later pixels still need the unsmoothed gains in H.
            At(V, i, j)[1] = weighted / weights;
        }
    float largest = 1.0f;
    int32_t row = 0, column = 0;
    for (int32_t i = g.fLo2; i < g.fHi2; ++i)
        for (int32_t j = g.fLo2; j < g.fHi2; ++j) {
            const float v = At(V, i, j)[1];
            At(H, i, j)[1] = v;
            if (v > largest) {
                largest = v;
                row = i;
                column = j;
            }
        }
    return Matrix3x1(largest, row, column);
}

// Filters one channel in the square around the dust; a half size of 0 or less, or above 64, leaves
// the image unchanged. Results are gathered in a separate image and copied back at the end, so
// each window sees unfiltered values.
void MedianFilterDustSquare(const CDustPoint& point, CGenImage& image, int32_t channel, int32_t halfSize)
{
    if (halfSize <= 0 || !image.fBuffer || image.fType != CGenImage::eTypeFloat || channel < 0 ||
        channel >= image.fChannels || halfSize > 64)
        return;
    const int32_t side = image.fWidth;
    const sDustGeometry g(point, side);
    CGenImage filtered(side, side, 1, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    const int32_t n = (2 * halfSize + 1) * (2 * halfSize + 1);
    std::vector<float> window(size_t(n), 0.0f);
    for (int32_t i = g.fLo; i < g.fHi; ++i)
        for (int32_t j = g.fLo; j < g.fHi; ++j) {
            size_t k = 0;
            for (int32_t u = i - halfSize; u <= i + halfSize; ++u)
                for (int32_t v = j - halfSize; v <= j + halfSize; ++v)
                    window[k++] = At(image, std::clamp(u, 0, image.fHeight - 1), std::clamp(v, 0, side - 1))[channel];
            float median;
            if (n == 9)
                median = DustMedian9(window.data());
            else if (n == 25)
                median = DustMedian25(window.data());
            else {
                // Reorders window, which does no harm because it is filled afresh for each pixel.
                // For a 7x7 window the median is element 24 of 49.
                std::nth_element(window.begin(), window.begin() + n / 2, window.end());
                median = window[size_t(n / 2)];
            }
            At(filtered, i, j)[0] = median;
        }
    for (int32_t i = g.fLo; i < g.fHi; ++i)
        for (int32_t j = g.fLo; j < g.fHi; ++j)
            At(image, i, j)[channel] = At(filtered, i, j)[0];
}

// Accumulates this pass's factor in channel 1 and leaves the mask in channel 0 alone. Images that
// do not match in size or type are left unchanged without a report.
void MultiplyGainChannel(CGenImage& gain, const CGenImage& factor)
{
    if (!IsFloatImage(gain, gain.fChannels) || !IsFloatImage(factor, factor.fChannels) || gain.fChannels < 2 ||
        factor.fChannels < 2 || gain.fWidth != factor.fWidth || gain.fHeight != factor.fHeight)
        return;
    for (int32_t i = 0; i < gain.fHeight; ++i)
        for (int32_t j = 0; j < gain.fWidth; ++j)
            At(gain, i, j)[1] *= At(factor, i, j)[1];
}

// Copies row by row because the two images may have different row strides. If their sizes or
// element types do not match, nothing is copied and the caller is not told.
void CopyImagePixels(CGenImage& destination, const CGenImage& source)
{
    if (!destination.fBuffer || !source.fBuffer || destination.GetElemSize() != source.GetElemSize() ||
        destination.fChannels != source.fChannels || destination.fWidth != source.fWidth ||
        destination.fHeight != source.fHeight)
        return;
    const size_t bytes = size_t(source.fWidth) * size_t(source.fChannels) * source.GetElemSize();
    for (int32_t i = 0; i < source.fHeight; ++i)
        std::memcpy(static_cast<uint8_t*>(destination.fBuffer) + int64_t(i) * destination.fRowBytes,
                    static_cast<const uint8_t*>(source.fBuffer) + int64_t(i) * source.fRowBytes, bytes);
}
