#pragma once
// Inverse-distance weights of a few points on a circle over a square grid: the surface-model
// dust remover estimates the clean image under a dust spot as the weighted mix of levels it
// measures near each point of the circle.
#include <cstdint>
#include <memory>
#include <vector>

class CGenImage;

// One point of the circle: its grid position and the level measured for it (0 until set).
struct sWeightPoint {
    float fX = 0;
    float fY = 0;
    float fLevel = 0;
};

class CWeightMap {
public:
    // count points evenly spaced on a circle of radius 14.666666 around the middle pixel
    // ((size - 1) / 2 in integers) of a size x size grid, and for every pixel of the grid the
    // weights of the points, 1 / distance (999.99994 within 0.001 of a point), adding up to 1.
    // A count or size below 1 gives an empty map.
    CWeightMap(int32_t count, int32_t size);
    CWeightMap(const CWeightMap&) = delete;
    CWeightMap& operator=(const CWeightMap&) = delete;
    virtual ~CWeightMap();

    int32_t GetPointCount() const { return int32_t(fPoints.size()); }
    int32_t GetGridWidth() const { return fGridSize[0]; }
    int32_t GetGridHeight() const { return fGridSize[1]; }
    const sWeightPoint& GetPoint(int32_t k) const { return fPoints[size_t(k)]; }
    void SetLevel(int32_t k, float level) { fPoints[size_t(k)].fLevel = level; }
    // The point-count weights of grid pixel (x, y), which the caller keeps inside the grid.
    const float* GetWeights(int32_t x, int32_t y) const;
    // Sum over the points of weight x level at grid pixel (x, y), in point order.
    float WeightedLevel(int32_t x, int32_t y) const;
    const CGenImage* GetWeightImage() const { return fWeights.get(); }

private:
    int32_t fGridSize[2] = {0, 0};
    std::vector<sWeightPoint> fPoints;
    std::unique_ptr<CGenImage> fWeights;   // size x size floats, one channel per point
};
