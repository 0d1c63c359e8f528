#include "UTTest.h"

#include "UDebugManager.h"

#include <cmath>

namespace {

constexpr double kFractionEpsilon = 1.1920928955078125e-07;
constexpr double kTiny = 1.0e-30;

// Even-odd continued fraction of the incomplete beta function; -1 without convergence.
double BetaFraction(double a, double b, double x)
{
    const double qab = a + b, qap = a + 1, qam = a - 1;
    double c = 1, d = 1 - qab * x / qap;
    if (std::fabs(d) < kTiny)
        d = kTiny;
    d = 1 / d;
    double h = d;
    for (int32_t m = 1; m <= 100; ++m) {
        const int32_t m2 = 2 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < kTiny)
            d = kTiny;
        c = 1 + aa / c;
        if (std::fabs(c) < kTiny)
            c = kTiny;
        d = 1 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < kTiny)
            d = kTiny;
        c = 1 + aa / c;
        if (std::fabs(c) < kTiny)
            c = kTiny;
        d = 1 / d;
        const double step = d * c;
        h *= step;
        if (std::fabs(step - 1) < kFractionEpsilon)
            return h;
    }
    return -1;
}

}   // namespace

double LogGammaLanczos6(double z)
{
    static const double kCoefficients[6] = {76.18009173,  -86.50532033,  24.01409822,
                                            -1.231739516, 0.00120858003, -0.00000536382};
    const double u = z - 1;
    double series = 1;
    for (int32_t j = 0; j < 6; ++j)
        series += kCoefficients[j] / (u + j + 1);
    return std::log(2.50662827465 * series) - (u + 5.5 - (u + 0.5) * std::log(u + 5.5));
}

double IncompleteBeta(double a, double b, double x)
{
    if (x < 0 || x > 1 || std::isnan(x))
        return -1;
    if (x == 0)
        return 0;
    if (x == 1)
        return 1;
    const double bt = std::exp(LogGammaLanczos6(a + b) - LogGammaLanczos6(a) - LogGammaLanczos6(b) + a * std::log(x) +
                               b * std::log(1 - x));
    if (x < (a + 1) / (a + b + 2))
        return bt * BetaFraction(a, b, x) / a;
    return 1 - bt * BetaFraction(b, a, 1 - x) / b;
}

double TTestProbability(const double* a, int32_t na, const double* b, int32_t nb, double& t)
{
    t = -1;
    if (na < 1) {
        DebugMessage("n0=%d", na);
        return -1;
    }
    if (nb < 1) {
        DebugMessage("n1=%d", nb);
        return -1;
    }
    const int32_t df = na + nb - 2;
    if (df < 1) {
        DebugMessage("df=%d", df);
        return -1;
    }
    auto moments = [](const double* v, int32_t n, double& mean, double& sd) {
        double s = 0, s2 = 0;
        for (int32_t i = 0; i < n; ++i) {
            s += v[i];
            s2 += v[i] * v[i];
        }
        mean = s / n;
        const double variance = s2 / n - mean * mean;
        sd = variance < 0 ? 0 : std::sqrt(variance);
    };
    double ma, sa, mb, sb;
    moments(a, na, ma, sa);
    moments(b, nb, mb, sb);
    const double pooled = ((na - 1) * sa * sa + (nb - 1) * sb * sb) / df;
    const double tDen = (1.0 / na + 1.0 / nb) * pooled;
    if (tDen <= 0) {
        DebugMessage("tDen=%g", tDen);
        return -1;
    }
    t = (ma - mb) / std::sqrt(tDen);
    return IncompleteBeta(0.5 * df, 0.5, df / (df + t * t));
}
