#include "UWeightMap.h"

#include "UGenImage.h"

#include <cmath>

namespace {
constexpr float kFullTurn = 6.283184f;
constexpr float kCircleRadius = 14.666666f;
constexpr float kNearWeight = 999.99994f;   // 1 / 0.001 in single precision
}   // namespace

CWeightMap::CWeightMap(int32_t count, int32_t size)
{
    if (count < 1 || size < 1)
        return;
    fGridSize[0] = fGridSize[1] = size;
    const int32_t middle = (size - 1) / 2;
    fPoints.resize(size_t(count));
    for (int32_t k = 0; k < count; ++k) {
        const float angle = float(k) * kFullTurn / float(count);
        fPoints[size_t(k)].fX = std::cos(angle) * kCircleRadius + float(middle);
        fPoints[size_t(k)].fY = std::sin(angle) * kCircleRadius + float(middle);
    }
    fWeights =
        std::make_unique<CGenImage>(size, size, count, CGenImage::eTypeFloat, CGenImage::eAllocateZeroed, nullptr, -1);
    if (!fWeights->fBuffer) {
        fWeights.reset();
        fPoints.clear();
        fGridSize[0] = fGridSize[1] = 0;
        return;
    }
    for (int32_t y = 0; y < size; ++y)
        for (int32_t x = 0; x < size; ++x) {
            float* weights = const_cast<float*>(GetWeights(x, y));
            float sum = 0;
            for (int32_t k = 0; k < count; ++k) {
                const float dy = float(y) - fPoints[size_t(k)].fY;
                const float dx = float(x) - fPoints[size_t(k)].fX;
                const float d = std::sqrt(dy * dy + dx * dx);
                weights[k] = d > 0.001f ? 1.0f / d : kNearWeight;
                sum += weights[k];
            }
            for (int32_t k = 0; k < count; ++k)
                weights[k] /= sum;
        }
}

CWeightMap::~CWeightMap() = default;

const float* CWeightMap::GetWeights(int32_t x, int32_t y) const
{
    const auto* row = static_cast<const uint8_t*>(fWeights->fBuffer) + int64_t(y) * fWeights->fRowBytes;
    return reinterpret_cast<const float*>(row) + int64_t(x) * GetPointCount();
}

float CWeightMap::WeightedLevel(int32_t x, int32_t y) const
{
    const float* weights = GetWeights(x, y);
    float sum = 0;
    for (int32_t k = 0; k < GetPointCount(); ++k)
        sum += weights[k] * fPoints[size_t(k)].fLevel;
    return sum;
}
