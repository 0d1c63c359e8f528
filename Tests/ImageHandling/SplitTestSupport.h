#pragma once
// Debug keys for the length of a test, and development crops of a chosen place on the sensor.
#include "UDebugManager.h"
#include "UGeometry.h"
#include "URawCrop.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CScopedKeys {
public:
    CScopedKeys(CDebugManager& manager, const std::vector<std::pair<const char*, double>>& keys) : fManager(manager)
    {
        for (const auto& [name, value] : keys) {
            std::string key = name;
            fManager.SetKey(key, false, value);
            fNames.push_back(name);
        }
    }
    CScopedKeys(const CScopedKeys&) = delete;
    CScopedKeys& operator=(const CScopedKeys&) = delete;
    ~CScopedKeys()
    {
        for (std::string& name : fNames)
            fManager.RemoveKey(name, false);
    }

private:
    CDebugManager& fManager;
    std::vector<std::string> fNames;
};

// A crop record over a buffer of its own, one sample per pixel.
struct sSplitCrop {
    sSplitCrop(int32_t width, int32_t height, int32_t left, int32_t top, int32_t ccdType)
        : fWidth(width), fHeight(height), fSamples(size_t(width) * height, 300)
    {
        fCrop.fBuffer = fSamples.data();
        fCrop.fBufferComponents = 1;
        fCrop.fWidth = width;
        fCrop.fCCDType = ccdType;
        fCrop.fIsoGain = 1.0;
        fCrop.fBlackSD = 20;
        fCrop.fInputBlackLevel = 0;
        fCrop.fSensorTemperature = 20;
        Crop(left, top);
    }
    // The record, placed with its first sample at sensor (left, top).
    sRawCrop* Crop(int32_t left, int32_t top)
    {
        fCrop.fRawBufferRect = CXRect(left, top, left + fWidth, top + fHeight);
        return &fCrop;
    }
    template <class tValue>
    void Fill(tValue value)
    {
        for (int32_t y = 0; y < fHeight; ++y)
            for (int32_t x = 0; x < fWidth; ++x)
                fSamples[size_t(y) * fWidth + x] = value(x, y);
    }
    uint16_t At(int32_t x, int32_t y) const { return fSamples[size_t(y) * fWidth + x]; }

    int32_t fWidth;
    int32_t fHeight;
    std::vector<uint16_t> fSamples;
    sRawCrop fCrop;
};
