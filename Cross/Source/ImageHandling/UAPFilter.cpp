#include "UAPFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

// Luminance kernels sum to 1 and weigh the line of their direction against its two sides; the
// colour kernels average the colour differences along the line.
const sAPFilterKernelPair kAPFilterKernels[8] = {
    // 0: (0,0)-(4,4)
    {{3, -1, -1, 0, 0, -1, 3, -1, -1, 0, -1, -1, 3, -1, -1, 0, -1, -1, 3, -1, 0, 0, -1, -1, 3},
     {0.1, 0, 0, 0, 0, 0, 0.2, 0, 0, 0, 0, 0, 0.4, 0, 0, 0, 0, 0, 0.2, 0, 0, 0, 0, 0, 0.1}},
    // 1: (0,1)-(4,3)
    {{-1, 1, -1, 0, 0, -1, 1, 1, -1, 0, 0, -1, 5, -1, 0, 0, -1, 1, 1, -1, 0, 0, -1, 1, -1},
     {0, 0.1, 0, 0, 0, 0, 0.1, 0.1, 0, 0, 0, 0, 0.4, 0, 0, 0, 0, 0.1, 0.1, 0, 0, 0, 0, 0.1, 0}},
    // 2: (0,2)-(4,2)
    {{0, -1, 2, -1, 0, 0, -1, 2, -1, 0, 0, -1, 3, -1, 0, 0, -1, 2, -1, 0, 0, -1, 2, -1, 0},
     {0, 0, 0.1, 0, 0, 0, 0, 0.2, 0, 0, 0, 0, 0.4, 0, 0, 0, 0, 0.2, 0, 0, 0, 0, 0.1, 0, 0}},
    // 3: (0,3)-(4,1)
    {{0, 0, -1, 1, -1, 0, -1, 1, 1, -1, 0, -1, 5, -1, 0, -1, 1, 1, -1, 0, -1, 1, -1, 0, 0},
     {0, 0, 0, 0.1, 0, 0, 0, 0.1, 0.1, 0, 0, 0, 0.4, 0, 0, 0, 0.1, 0.1, 0, 0, 0, 0.1, 0, 0, 0}},
    // 4: (0,4)-(4,0)
    {{0, 0, -1, -1, 3, 0, -1, -1, 3, -1, -1, -1, 3, -1, -1, -1, 3, -1, -1, 0, 3, -1, -1, 0, 0},
     {0, 0, 0, 0, 0.1, 0, 0, 0, 0.2, 0, 0, 0, 0.4, 0, 0, 0, 0.2, 0, 0, 0, 0.1, 0, 0, 0, 0}},
    // 5: (3,0)-(1,4)
    {{0, 0, 0, -1, -1, 0, -1, -1, 1, 1, -1, 1, 5, 1, -1, 1, 1, -1, -1, 0, -1, -1, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0.1, 0.1, 0, 0.1, 0.4, 0.1, 0, 0.1, 0.1, 0, 0, 0, 0, 0, 0, 0, 0}},
    // 6: (2,0)-(2,4)
    {{0, 0, 0, 0, 0, -1, -1, -1, -1, -1, 2, 2, 3, 2, 2, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0},
     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.1, 0.2, 0.4, 0.2, 0.1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    // 7: (1,0)-(3,4)
    {{-1, -1, 0, 0, 0, 1, 1, -1, -1, 0, -1, 1, 5, 1, -1, 0, -1, -1, 1, 1, 0, 0, 0, -1, -1},
     {0, 0, 0, 0, 0, 0.1, 0.1, 0, 0, 0, 0, 0.1, 0.4, 0.1, 0, 0, 0, 0, 0.1, 0.1, 0, 0, 0, 0, 0}},
};

namespace {

// The order in which the directions are compared; the earlier wins a tie.
constexpr int32_t kDirectionOrder[8] = {0, 2, 4, 6, 1, 3, 7, 5};

double Variation(double a, double b, double u, double v)
{
    return std::fabs(a + b - u - v) / 2 + (std::fabs(a) + std::fabs(b) + std::fabs(u) + std::fabs(v)) / 4;
}

double Clamp16(double v)
{
    return std::clamp(v, 0.0, 65535.0);
}

}   // namespace

bool APFilterInit(sAPFilter& filter, uint16_t* image, int32_t width, int32_t height)
{
    filter.fKernelWidth = 5;
    filter.fKernelHeight = 5;
    filter.fWidth = width;
    filter.fHeight = height;
    filter.fImage = image;
    filter.fCopy = nullptr;
    filter.fSize = 0;
    if (!image || width <= 0 || height <= 0)
        return false;
    const int64_t size = int64_t(width) * height * 6;
    filter.fCopy = static_cast<uint16_t*>(std::malloc(size_t(size)));
    if (!filter.fCopy)
        return false;   // the caller says what it skips
    filter.fSize = size;
    return true;
}

void APFilterRun(sAPFilter& filter)
{
    if (!filter.fCopy || !filter.fImage)
        return;
    std::memcpy(filter.fCopy, filter.fImage, size_t(filter.fSize));
    APFilterApply(filter);
}

void APFilterApply(sAPFilter& filter)
{
    const int32_t width = filter.fWidth, height = filter.fHeight;
    if (!filter.fCopy || !filter.fImage || width < 5 || height < 5)
        return;
    const uint16_t* copy = filter.fCopy;
    double Y[5][5], D1[5][5], D2[5][5];
    for (int32_t row = 2; row < height - 2; ++row)
        for (int32_t col = 2; col < width - 2; ++col) {
            for (int32_t r = 0; r < 5; ++r)
                for (int32_t c = 0; c < 5; ++c) {
                    const uint16_t* p = copy + (int64_t(row + r - 2) * width + (col + c - 2)) * 3;
                    const double red = p[0], green = p[1], blue = p[2];
                    Y[r][c] = 0.29 * red + 0.5 * green + 0.21 * blue;
                    D1[r][c] = green - red;
                    D2[r][c] = green - blue;
                }
            const double centre = Y[2][2];
            const auto m = [](double p, double q) { return (p + q) / 2; };
            double variation[8];
            variation[0] =
                Variation(Y[1][1] - centre, (Y[0][0] - centre) / 2, centre - Y[3][3], (centre - Y[4][4]) / 2);
            variation[2] =
                Variation(Y[1][2] - centre, (Y[0][2] - centre) / 2, centre - Y[3][2], (centre - Y[4][2]) / 2);
            variation[4] =
                Variation(Y[1][3] - centre, (Y[0][4] - centre) / 2, centre - Y[3][1], (centre - Y[4][0]) / 2);
            variation[6] =
                Variation(Y[2][1] - centre, (Y[2][0] - centre) / 2, centre - Y[2][3], (centre - Y[2][4]) / 2);
            variation[1] = Variation(m(Y[1][1], Y[1][2]) - centre, (Y[0][1] - centre) / 2, centre - m(Y[3][2], Y[3][3]),
                                     (centre - Y[4][3]) / 2);
            variation[3] = Variation(m(Y[1][2], Y[1][3]) - centre, (Y[0][3] - centre) / 2, centre - m(Y[3][1], Y[3][2]),
                                     (centre - Y[4][1]) / 2);
            variation[7] = Variation(m(Y[1][1], Y[2][1]) - centre, (Y[1][0] - centre) / 2, centre - m(Y[2][3], Y[3][3]),
                                     (centre - Y[3][4]) / 2);
            variation[5] = Variation(m(Y[2][1], Y[3][1]) - centre, (Y[3][0] - centre) / 2, centre - m(Y[1][3], Y[2][3]),
                                     (centre - Y[1][4]) / 2);
            int32_t best = kDirectionOrder[0];
            double smallest = variation[best], largest = variation[best];
            for (int32_t k = 1; k < 8; ++k) {
                const double v = variation[kDirectionOrder[k]];
                if (v < smallest) {
                    smallest = v;
                    best = kDirectionOrder[k];
                }
                largest = std::max(largest, v);
            }
            const double strength = std::min((largest - smallest) * 0.2 / (centre + 10), 0.3);
            if (strength == 0)
                continue;   // every channel would stay

            const sAPFilterKernelPair& kernels = kAPFilterKernels[best];
            double y = 0, d1 = 0, d2 = 0;
            for (int32_t r = 0; r < 5; ++r)
                for (int32_t c = 0; c < 5; ++c) {
                    y += kernels.fLuminance[r * 5 + c] * Y[r][c];
                    d1 += kernels.fColour[r * 5 + c] * D1[r][c];
                    d2 += kernels.fColour[r * 5 + c] * D2[r][c];
                }
            const double filtered[3] = {Clamp16(y - 0.71 * d1 + 0.21 * d2), Clamp16(y + 0.29 * d1 + 0.21 * d2),
                                        Clamp16(y + 0.29 * d1 - 0.79 * d2)};
            uint16_t* pixel = filter.fImage + (int64_t(row) * width + col) * 3;
            for (int32_t c = 0; c < 3; ++c)
                pixel[c] = uint16_t(Clamp16((1 - strength) * pixel[c] + strength * filtered[c]));
        }
}

void APFilterFree(sAPFilter& filter)
{
    std::free(filter.fCopy);
    filter.fCopy = nullptr;
    filter.fSize = 0;
}
