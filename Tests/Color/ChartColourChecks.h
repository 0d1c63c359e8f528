#pragma once
// Colour maths of the chart tests, written from the CIE definitions: CIE 1976 L*a*b* with the
// D50 white and the CIE 1976 colour difference, and the differences of a measured chart's
// masked patches through a matrix alone or through the engine's correction with a whole table.
#include "UColorTarget.h"
#include "UColorTargetMeasurement.h"
#include "UMatrix3x.h"
#include "UMatrix3x3.h"
#include "URawColorCorrection.h"
#include "UXMLLut.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// CIE 1976 L*a*b* of XYZ relative to the D50 white, and the CIE 1976 colour difference.
Matrix3x1 Lab(const Matrix3x1& xyz)
{
    const double white[3] = {0.9642, 1.0, 0.8249};
    double f[3];
    for (int32_t c = 0; c < 3; ++c) {
        const double t = xyz[c] / white[c];
        f[c] = t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
    }
    return Matrix3x1(116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2]));
}

double DeltaE(const Matrix3x1& a, const Matrix3x1& b)
{
    const Matrix3x1 d = Lab(a) - Lab(b);
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

struct sStats {
    double mean = 0, maximum = 0;
};

// The masked patches through a matrix alone.
sStats MatrixDifferences(const CColorTargetMeasurement& measurement, const Matrix3x3& m)
{
    const auto a = measurement.GetPatchMatrix(CColorTargetBase::eTargetNormalized, true);
    const auto b = measurement.GetPatchMatrix(CColorTargetBase::eTargetReference, true);
    sStats s;
    for (int32_t k = 0; k < a->GetColumnCount(); ++k) {
        const double e = DeltaE(m * a->GetVector(k), b->GetVector(k));
        s.mean += e / a->GetColumnCount();
        s.maximum = std::max(s.maximum, e);
    }
    return s;
}

// The masked patches through a raw colour correction made with the table, as the engine applies
// it, decoded back to XYZ through the inverse of the correction's tone table and working space 2.
sStats TableDifferences(const CColorTargetMeasurement& measurement, const CXMLLut& table)
{
    const auto a = measurement.GetPatchMatrix(CColorTargetBase::eTargetNormalized, true);
    const auto b = measurement.GetPatchMatrix(CColorTargetBase::eTargetReference, true);
    const int32_t n = a->GetColumnCount();
    std::vector<uint16_t> samples(size_t(n) * 3);
    for (int32_t k = 0; k < n; ++k)
        for (int32_t c = 0; c < 3; ++c)
            samples[3 * k + c] = uint16_t(std::clamp(std::trunc(a->GetVector(k)[c] * 65536), 0.0, 65535.0));
    auto correction = CRawColorCorrection::CreateWithTable(11, 4, table, 5000.0, 1.0);
    correction->Apply(samples.data(), samples.data(), n);
    const uint16_t* tone = correction->GetToneTable();
    const Matrix3x3 workingToXYZ(0.64912, 0.18858, 0.12649, 0.29886, 0.65745, 0.04369, 0.00464, 0.04303, 0.77724);
    sStats s;
    for (int32_t k = 0; k < n; ++k) {
        Matrix3x1 linear;
        for (int32_t c = 0; c < 3; ++c) {
            // The first entry of the rising tone table at or above the sample.
            const uint16_t* at = std::lower_bound(tone, tone + 65536, samples[3 * k + c]);
            linear[c] = double(at - tone) / 65535;
        }
        const double e = DeltaE(workingToXYZ * linear, b->GetVector(k));
        s.mean += e / n;
        s.maximum = std::max(s.maximum, e);
    }
    return s;
}

}   // namespace
