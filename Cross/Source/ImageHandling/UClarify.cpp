#include "UClarify.h"

#include "UDebugManager.h"

#include <new>

CClarifyMap::CClarifyMap(int32_t width, int32_t height) : fWidth(width), fHeight(height)
{
}

CClarifyMap::CClarifyMap(int32_t width, int32_t height, int32_t nodesX, int32_t nodesY, int32_t bins)
    : fWidth(width), fHeight(height), fBins(bins), fNodesX(nodesX), fNodesY(nodesY)
{
    const int64_t count = int64_t(nodesX) * nodesY * bins;
    if (nodesX <= 0 || nodesY <= 0 || bins <= 0)
        return;
    try {
        fGains.assign(size_t(count), 0.0f);
    } catch (const std::bad_alloc&) {
        DebugLog("CClarifyMap::CClarifyMap fpClarifyMap = NULL");
    }
}

CClarifyMap::CClarifyMap(const CClarifyMap& other)
    : fWidth(other.fWidth), fHeight(other.fHeight), fBins(other.fBins), fNodesX(other.fNodesX),
      fNodesY(other.fNodesY)
{
    try {
        fGains = other.fGains;
    } catch (const std::bad_alloc&) {
        DebugLog("CClarifyMap::CClarifyMap fpClarifyMap = NULL");
    }
}

CClarifyMap::~CClarifyMap() = default;
