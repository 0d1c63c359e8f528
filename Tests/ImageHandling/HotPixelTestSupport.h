#pragma once
// Helpers of the hot-pixel tests: a small square neighbourhood with its centre as the candidate,
// and pass objects built from a few named figures.
#include "UGeometry.h"
#include "UHotPixelNr.h"

#include <cstdint>
#include <memory>
#include <vector>

// A size x size mosaic (odd size) whose centre sample is the one under test.
struct sNeighbourhood {
    explicit sNeighbourhood(int32_t size = 13, uint16_t fill = 1000) : fSize(size), fPixels(size_t(size) * size, fill) {}

    int32_t Centre() const { return fSize / 2; }
    uint16_t& At(int32_t dy, int32_t dx) { return fPixels[size_t(Centre() + dy) * fSize + Centre() + dx]; }
    sHotSamples Source() const { return {fPixels.data() + size_t(Centre()) * fSize + Centre(), fSize, 1}; }
    // A copy to write into, and its accessor at the centre.
    void StartOutput() { fOutput = fPixels; }
    sHotOutput Output() { return {fOutput.data() + size_t(Centre()) * fSize + Centre(), fSize, 1}; }
    uint16_t& Out(int32_t dy, int32_t dx) { return fOutput[size_t(Centre() + dy) * fSize + Centre() + dx]; }

    int32_t fSize;
    std::vector<uint16_t> fPixels;
    std::vector<uint16_t> fOutput;
};

// A pass object over `data` (width x height) with the first pass's usual figures.
inline sHotPixelNrParams HotParams(uint16_t* data, const CXRect& rect, int32_t width, bool twin)
{
    sHotPixelNrParams params;
    params.fData = data;
    params.fRect = &rect;
    params.fWidth = width;
    params.fDetectTwinClusters = twin;
    params.fBlackSD = 20;
    params.fNoiseWeight = 0;
    params.fSdFactHigh = 3;
    params.fGain = 1;
    params.fBoundFactor1 = 5;
    params.fBoundFactor2 = 10;
    return params;
}

// A pass object over a neighbourhood, with its current position at the centre.
struct sHotObject {
    sHotObject(sNeighbourhood& n, bool twin)
        : fRect(0, 0, n.fSize, n.fSize), fObject(new CHotPixelNr(HotParams(n.fPixels.data(), fRect, n.fSize, twin)))
    {
        fObject->fCurX = fObject->fCurY = n.Centre();
    }
    CHotPixelNr* operator->() const { return fObject.get(); }
    CXRect fRect;
    std::unique_ptr<CHotPixelNr> fObject;
};
