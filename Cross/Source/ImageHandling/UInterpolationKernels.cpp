#include "UInterpolationKernels.h"

#include <cmath>
#include <mutex>

namespace {

constexpr float kPiF = 3.1415927f;
constexpr double kPi = 3.14159265358979323846;

// Fills 512 phases of `taps` weights of the kernel. The kernel is evaluated at the distance
// j + f - taps / 2 of tap j, stored at entry taps - 1 - j, and every entry is scaled to Q14 and
// truncated on its own, so a phase sums to 16384 within one unit per tap.
template <class Kernel>
void BuildTable(int32_t* table, int32_t taps, Kernel kernel)
{
    for (int32_t p = 0; p < kInterpolationPhases; ++p) {
        const float f = (float(p) + 0.5f) / float(kInterpolationPhases);
        float values[8];
        float sum = 0;
        for (int32_t j = 0; j < taps; ++j) {
            values[taps - 1 - j] = kernel(float(j) + f - float(taps / 2));
            sum += values[taps - 1 - j];
        }
        const float scale = 1.0f / sum;
        for (int32_t k = 0; k < taps; ++k)
            table[p * taps + k] = int32_t(values[k] * scale * float(kInterpolationOne));
    }
}

int32_t gCubicTable[kInterpolationPhases * 4];
int32_t gLanczos2Table[kInterpolationPhases * 4];
int32_t gLanczos3Table[kInterpolationPhases * 6];
std::once_flag gCubicOnce;
std::once_flag gLanczos2Once;
std::once_flag gLanczos3Once;

} // namespace

float CubicKernel(float x)
{
    const float a = std::fabs(x);
    if (a < 1)
        return 1 - 2 * x * x + a * a * a;
    if (a < 2)
        return 4 - 8 * a + 5 * x * x - a * a * a;
    return 0;
}

float LanczosKernel(float x, int32_t a)
{
    const float window = float(a);
    if (std::fabs(x) > window)
        return 0;
    if (std::fabs(x) < 1e-6f)
        return 1;
    const float px = kPiF * x;
    return window * std::sin(px) * std::sin(px / window) / (px * px);
}

double Lanczos4(double x)
{
    if (std::fabs(x) < 1e-6)
        return 1;
    if (std::fabs(x) > 4)
        return 0;
    const double px = kPi * x;
    return 4 * std::sin(px) * std::sin(px / 4) / (px * px);
}

bool Lanczos4Weights(double weights[8], double x)
{
    double sum = 0;
    for (int32_t i = 0; i < 8; ++i) {
        weights[i] = Lanczos4(i + x - 4);
        sum += weights[i];
    }
    if (!(sum > 0))
        return false;
    for (int32_t i = 0; i < 8; ++i)
        weights[i] /= sum;
    return true;
}

// Several filter threads may ask for a table at the same moment: the once-guards build each
// table exactly once and make every caller wait until it is complete.
const int32_t* GetInterpolationTable4(bool lanczos)
{
    if (lanczos) {
        std::call_once(gLanczos2Once, [] { BuildTable(gLanczos2Table, 4, [](float x) { return LanczosKernel(x, 2); }); });
        return gLanczos2Table;
    }
    std::call_once(gCubicOnce, [] { BuildTable(gCubicTable, 4, CubicKernel); });
    return gCubicTable;
}

const int32_t* GetLanczos3Table()
{
    std::call_once(gLanczos3Once, [] { BuildTable(gLanczos3Table, 6, [](float x) { return LanczosKernel(x, 3); }); });
    return gLanczos3Table;
}
