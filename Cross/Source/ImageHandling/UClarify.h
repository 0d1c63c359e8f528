#pragma once
// Local contrast: a clarity map is a grid of gain curves built from an image, one curve of
// bins per grid node, which the development applies to raise local contrast.
// Stand-in: CClarifyMap holds a grid of zero gains; nothing builds or applies it; replaced by the Clarify family.
#include <cstdint>
#include <vector>

class CClarifyMap {
public:
    // A map of an image's size without curves.
    CClarifyMap(int32_t width, int32_t height);
    // A map with nodesX x nodesY curves of `bins` gains, all zero.
    CClarifyMap(int32_t width, int32_t height, int32_t nodesX, int32_t nodesY, int32_t bins);
    // Copies every field and the curves.
    CClarifyMap(const CClarifyMap& other);
    CClarifyMap& operator=(const CClarifyMap&) = delete;
    virtual ~CClarifyMap();

    bool HasCurves() const { return !fGains.empty(); }

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fBins = 0;
    int32_t fNodesX = 0;
    int32_t fNodesY = 0;
    // fNodesX x fNodesY curves of fBins gains; node (x, y) starts at (y x fNodesX + x) x fBins.
    std::vector<float> fGains;
};
