#pragma once
// What the multi-shot tests share: scoped debug keys and camera preferences, a raw buffer over the
// test's own plane, a camera holding a streamed correction, and the reference model. The backs'
// shift tables are the simulator's (SimSeriesShiftTable, USimTetheredBack.h).
#include "NumpyReference.h"
#include "ScopedDebugKey.h"
#include "UCamera.h"
#include "UCameraMemory.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "URawImageBuffer.h"
#include "UStream.h"
#include "USimTetheredBack.h"
#include "UStreamedShotCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

// The multi-shot tests' name of the shared scoped debug key.
using CScopedKey = CScopedDebugKey;

class CPreferencesScope {
public:
    CPreferencesScope() : fSaved(gCameraPreferences)
    {
        fPrefs.SetDefaults();
        gCameraPreferences = &fPrefs;
    }
    ~CPreferencesScope() { gCameraPreferences = fSaved; }
    CCameraPreferences fPrefs;

private:
    CCameraPreferences* fSaved;
};

// A raw buffer over a plane of the test's own, with borders and rotation set directly.
class CTestRawBuffer : public CRawImageBuffer {
public:
    CTestRawBuffer(int32_t width, int32_t height) : CRawImageBuffer(width, height), fPlane(size_t(width) * height)
    {
        SetRawPlane(fPlane.data());
        SetBorders(0, 0, 0, 0);
    }
    void Borders(int32_t left, int32_t right, int32_t top, int32_t bottom) { SetBorders(left, right, top, bottom); }
    void Rotate(int16_t degrees) { fRotation = degrees; }
    uint16_t& At(int32_t row, int32_t column) { return fPlane[size_t(row) * GetWidth() + column]; }
    void Fill(const std::vector<uint16_t>& samples) { std::copy(samples.begin(), samples.end(), fPlane.begin()); }
    std::vector<uint16_t> fPlane;
};

// A camera holding the streamed correction of its back.
class CCorrectionCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return std::string(); }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
    bool Allocate(int32_t width, int32_t height)
    {
        bool changed = false;
        return AllocateRawBuffer(width, height, changed);
    }
    void Install(std::unique_ptr<CStreamedShotCorrection> correction, int32_t serial)
    {
        fStreamedCorrection = std::move(correction);
        fCorrectionSerial = serial;
    }
};

// Runs `call` after loading the model; the call sees `data` and prints with out(...).
inline std::vector<double> Model(const std::string& call, const std::vector<double>& data)
{
    std::vector<double> results;
    const std::string script = "exec(open('" ZR_MULTISHOT_MODEL "').read())\n" + call;
    EXPECT_TRUE(RunNumpy(script, data, results)) << call;
    return results;
}

template <typename T> void Append(std::vector<double>& data, const std::vector<T>& values)
{
    data.insert(data.end(), values.begin(), values.end());
}

// The camera memory's shot block (of a sixteen-shot merge where `doubled`) as an earlier capture
// left it: every sample `value`. A block fresh from the allocator may hold anything; ASan's, and a
// process's first large allocation, happen to hold zeros, which hid the merges that read it.
inline void SoilShotBlock(CCameraMemory& memory, bool doubled, uint16_t value)
{
    memory.SetMode(CCameraMemory::kMultiShot, 0);
    uint16_t* block = memory.GetShotBlock(doubled ? 1 : 0);
    const CCameraMemoryEntry* entry = memory.GetShotBlockEntry();
    ASSERT_TRUE(block && entry);
    std::fill_n(block, size_t(entry->GetCount()) * entry->GetElementSize() / sizeof(uint16_t), value);
}

inline std::vector<uint16_t> RandomSamples(uint32_t seed, size_t count, int32_t lo, int32_t hi)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> value(lo, hi);
    std::vector<uint16_t> samples(count);
    for (uint16_t& v : samples)
        v = uint16_t(value(random));
    return samples;
}

