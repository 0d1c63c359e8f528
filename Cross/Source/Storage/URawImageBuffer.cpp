#include "URawImageBuffer.h"

#include "UBitMap32Buffer.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "ULinearRegression.h"
#include "UProgress.h"
#include "URawColorCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

uint16_t* AlignedPlane(void* block)
{
    if (!block)
        return nullptr;
    const uintptr_t address = (reinterpret_cast<uintptr_t>(block) + 15) & ~uintptr_t(15);
    return reinterpret_cast<uint16_t*>(address);
}

// Sets every sample of a plane: one stretch by hand, then copies of what is done, doubling, so
// that a plane of tens of millions of samples costs a few block copies.
void FillPlane(uint16_t* plane, size_t samples, uint16_t value)
{
    const size_t first = std::min<size_t>(samples, 4096);
    std::fill_n(plane, first, value);
    for (size_t done = first; done < samples;) {
        const size_t step = std::min(done, samples - done);
        std::memcpy(plane + done, plane, step * sizeof(uint16_t));
        done += step;
    }
}

// Borders by sensor type: left, right, top, bottom. Any type not listed takes the last row.
struct sSensorBorders {
    int32_t fTypes[2];
    int32_t fLeft, fRight, fTop, fBottom;
};
constexpr sSensorBorders kSensorBorders[] = {
    {{8, 9}, 24, 22, 20, 24},
    {{11, 13}, 54, 52, 16, 92},
    {{12, 14}, 44, 44, 12, 12},
    {{15, 15}, 52, 50, 100, 4},
    {{-1, -1}, 8, 8, 8, 8},
};

}  // namespace

CRawImageBuffer::CRawImageBuffer(int32_t width, int32_t height, void* const* blocks)
    : fWidth(width), fHeight(height)
{
    if (blocks) {
        fRawPlane = AlignedPlane(blocks[0]);
        fStatPlane4 = AlignedPlane(blocks[1]);
        fStatPlane5 = AlignedPlane(blocks[2]);
    }
    if (fRawPlane && fStatPlane4 && fStatPlane5 && width > 0 && height > 0)
        fPendingFills.store(kPendingRaw | kPendingStat4 | kPendingStat5, std::memory_order_release);
    if (width > 0 && height > 0) {
        fDefectWords = size_t((width + 15) / 16) * size_t(height);
        fDefectMap = NewZeroedArray<uint16_t>(fDefectWords);
    }
}

CRawImageBuffer::~CRawImageBuffer() = default;

void CRawImageBuffer::FillPendingPlanes() const
{
    if (fPendingFills.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> lock(fFillMutex);
    const uint8_t pending = fPendingFills.load(std::memory_order_relaxed);
    if (pending == 0)
        return;
    const size_t samples = size_t(fWidth) * size_t(fHeight);
    if ((pending & kPendingRaw) && fRawPlane)
        FillPlane(fRawPlane, samples, 10);
    if ((pending & kPendingStat4) && fStatPlane4)
        std::memset(fStatPlane4, 0, samples * sizeof(uint16_t));
    if ((pending & kPendingStat5) && fStatPlane5)
        FillPlane(fStatPlane5, samples, 32768);
    fPendingFills.store(0, std::memory_order_release);
}

// A new raw block comes from the owner as it is; the statistics planes keep their pending fill.
void CRawImageBuffer::SetRawPlane(uint16_t* samples)
{
    std::lock_guard<std::mutex> lock(fFillMutex);
    fRawPlane = samples;
    fPendingFills.fetch_and(uint8_t(~kPendingRaw), std::memory_order_acq_rel);
}

void CRawImageBuffer::DetachPlanes()
{
    std::lock_guard<std::mutex> lock(fFillMutex);
    fRawPlane = fStatPlane4 = fStatPlane5 = nullptr;
    fPendingFills.store(0, std::memory_order_release);
}

uint16_t* CRawImageBuffer::GetPlane(int32_t id, int32_t* pitch) const
{
    FillPendingPlanes();
    uint16_t* plane = nullptr;
    int32_t planePitch = fWidth;
    switch (id) {
    case kRawPlane: plane = fRawPlane; break;
    case kStatPlane4: plane = fStatPlane4; break;
    case kStatPlane5: plane = fStatPlane5; break;
    case kDefectMap:
        plane = fDefectMap.get();
        planePitch = (fWidth + 15) / 16;
        break;
    default: break;
    }
    if (pitch)
        *pitch = plane ? planePitch : 0;
    return plane;
}

uint16_t* CRawImageBuffer::GetPlaneRow(int32_t id, int32_t row) const
{
    int32_t pitch = 0;
    uint16_t* plane = GetPlane(id, &pitch);
    if (!plane || row < 0 || row >= fHeight)
        return nullptr;
    return plane + size_t(row) * size_t(pitch);
}

int32_t CRawImageBuffer::GetActiveWidth(int32_t shotCount, bool rotated) const
{
    if (shotCount == 0)
        shotCount = fShotCount;
    const bool swap = rotated && fRotation % 180 == 90;
    const int32_t size = swap ? fHeight - fBorderTop - fBorderBottom : fWidth - fBorderLeft - fBorderRight;
    return shotCount == 6 || shotCount == 16 ? 2 * size : size;
}

int32_t CRawImageBuffer::GetActiveHeight(int32_t shotCount, bool rotated) const
{
    if (shotCount == 0)
        shotCount = fShotCount;
    const bool swap = rotated && fRotation % 180 == 90;
    const int32_t size = swap ? fWidth - fBorderLeft - fBorderRight : fHeight - fBorderTop - fBorderBottom;
    return shotCount == 6 || shotCount == 16 ? 2 * size : size;
}

void CRawImageBuffer::GetActiveArea(int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) const
{
    top = fBorderTop;
    left = fBorderLeft;
    bottom = fHeight - fBorderBottom;
    right = fWidth - fBorderRight;
}

CXRect CRawImageBuffer::GetActiveRect() const
{
    return CXRect(fBorderLeft, fBorderTop, fWidth - fBorderRight, fHeight - fBorderBottom);
}

void CRawImageBuffer::SetBorders(int32_t left, int32_t right, int32_t top, int32_t bottom)
{
    fBorderLeft = left;
    fBorderRight = right;
    fBorderTop = top;
    fBorderBottom = bottom;
}

void CRawImageBuffer::SetDefaultBorders()
{
    SetBorders(3, 7, 6, 4);
    RebuildMarkMap();
    RebuildColorCorrection(3, 1);
}

void CRawImageBuffer::SetUniformBorders(int32_t value)
{
    SetBorders(4, 4, 4, 4);
    RebuildMarkMap();
    RebuildColorCorrection(value, 3);
}

void CRawImageBuffer::SetSideBorders(bool flag)
{
    PresetSideBorders(flag);
    RebuildMarkMap();
    RebuildColorCorrection(2, 1);
}

void CRawImageBuffer::PresetSideBorders(bool flag)
{
    SetBorders(flag ? 26 : 24, flag ? 22 : 24, 6, 6);
}

void CRawImageBuffer::SetSensorBorders(int32_t sensorType, int32_t value, bool useSensorBorders)
{
    if (!useSensorBorders) {
        SetDefaultBorders();
        return;
    }
    const sSensorBorders* borders = std::end(kSensorBorders) - 1;
    for (const sSensorBorders& row : kSensorBorders)
        if (row.fTypes[0] == sensorType || row.fTypes[1] == sensorType) {
            borders = &row;
            break;
        }
    SetBorders(borders->fLeft, borders->fRight, borders->fTop, borders->fBottom);
    RebuildMarkMap();
    RebuildColorCorrection(sensorType, value);
}

// The map is made when first asked for, at the size the borders give now: at four bits a
// sample it is the largest thing a camera's buffer makes at launch.
void CRawImageBuffer::RebuildMarkMap()
{
    std::lock_guard<std::mutex> lock(fFillMutex);
    fMarkMap.reset();
    fMarkMapWidth = 2 * GetActiveWidth(1);
    fMarkMapHeight = 2 * GetActiveHeight(1);
    fMarkMapPending = true;
    fBadPixelMap.reset();
}

CBitMap32Buffer* CRawImageBuffer::GetMarkMap() const
{
    std::lock_guard<std::mutex> lock(fFillMutex);
    if (fMarkMapPending) {
        fMarkMap = std::make_unique<CBitMap32Buffer>(fMarkMapWidth, fMarkMapHeight);
        fMarkMapPending = false;
    }
    return fMarkMap.get();
}

// Tone-curve kind 2 (the standard curve) in mode 0, no closed loop, output space 0.
void CRawImageBuffer::RebuildColorCorrection(int32_t a, int32_t b)
{
    std::lock_guard<std::mutex> lock(fCorrectionMutex);
    fColorCorrection.reset();
    fCorrectionSensor = a;
    fCorrectionFilter = b;
    fColorCorrectionPending = true;
}

CRawColorCorrection* CRawImageBuffer::GetRawColorCorrection() const
{
    std::lock_guard<std::mutex> lock(fCorrectionMutex);
    if (fColorCorrectionPending) {
        fColorCorrection = CRawColorCorrection::Create(fCorrectionSensor, fCorrectionFilter, 2,
                                                       CRawColorCorrection::kModeStandard, 0, 0, fColorTemperature, 1.0);
        fColorCorrectionPending = false;
    }
    return fColorCorrection.get();
}

double CRawImageBuffer::SetRotation(double angle)
{
    // An angle that is no number turns nothing; a large one is first brought near its turn.
    if (!std::isfinite(angle))
        angle = 0.0;
    else if (std::fabs(angle) >= 720.0)
        angle = std::fmod(angle, 360.0);
    while (angle < -45.0)
        angle += 360.0;
    while (angle >= 315.0)
        angle -= 360.0;
    fRotation = angle < 45.0 ? 0 : angle < 135.0 ? 90 : angle < 225.0 ? 180 : 270;
    return angle;
}

bool CRawImageBuffer::IsDefect(int32_t x, int32_t y) const
{
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || !fDefectMap)
        return false;
    const size_t word = size_t(y) * size_t((fWidth + 15) / 16) + size_t(x / 16);
    return (fDefectMap[word] & (0x8000u >> (x % 16))) != 0;
}

void CRawImageBuffer::SetDefect(int32_t x, int32_t y)
{
    const size_t word = size_t(y) * size_t((fWidth + 15) / 16) + size_t(x / 16);
    fDefectMap[word] = uint16_t(fDefectMap[word] | (0x8000u >> (x % 16)));
}

void CRawImageBuffer::SetChannelGains(const double gains[3])
{
    std::copy_n(gains, 3, fChannelGains);
}

void CRawImageBuffer::GetChannelGains(double gains[3]) const
{
    std::copy_n(fChannelGains, 3, gains);
}

void CRawImageBuffer::SetPreviewGains(const double gains[3])
{
    std::copy_n(gains, 3, fPreviewGains);
}

void CRawImageBuffer::GetPreviewGains(double gains[3]) const
{
    std::copy_n(fPreviewGains, 3, gains);
}

// ---- Shots and multi-shot bookkeeping ----

namespace {

constexpr int32_t kDefaultFourShot[4][2] = {{0, 0}, {0, -1}, {1, 0}, {1, -1}};
constexpr int32_t kDefaultSixteenShot[16][2] = {{0, 1}, {0, -1}, {2, 1}, {2, -1}, {0, 0}, {0, -2}, {2, 0}, {2, -2},
                                                {1, 1}, {1, -1}, {3, 1}, {3, -1}, {1, 0}, {1, -2}, {3, 0}, {3, -2}};

// 0 red, 1 green, 2 blue: red at even column and row, blue at odd column and row.
inline int32_t SiteChannel(int32_t x, int32_t y)
{
    return ((x ^ y) & 1) ? 1 : (y & 1) ? 2 : 0;
}

inline uint16_t Saturated(uint64_t value)
{
    return value >= 65535 ? uint16_t(0xFFFF) : uint16_t(value);
}

}   // namespace

void CRawImageBuffer::SetShotOffsets(int32_t kind, const int8_t* dx, const int8_t* dy)
{
    if (!dx || !dy)
        return;
    sShotOffset* table = nullptr;
    int32_t count = 0;
    if (kind == kFourShotOffsets) {
        if (!fFourShotOffsets)
            fFourShotOffsets.reset(new sShotOffset[4]());
        table = fFourShotOffsets.get();
        count = 4;
    } else if (kind == kSixShotOffsets || kind == kSixteenShotOffsets) {
        // One table of 16 entries serves both counts, so that a later 16-shot table fits.
        if (!fMultiShotOffsets)
            fMultiShotOffsets.reset(new sShotOffset[16]());
        table = fMultiShotOffsets.get();
        count = kind == kSixShotOffsets ? 6 : 16;
        fMultiShotOffsetCount = count;
    } else {
        return;
    }
    for (int32_t i = 0; i < count; ++i)
        table[i] = {dx[i], dy[i]};
}

void CRawImageBuffer::GetShotOffset(int32_t shot, int32_t& dx, int32_t& dy) const
{
    if (fShotCount == 4) {
        if (shot < 0 || shot >= 4)
            return;
        if (fFourShotOffsets) {
            dx = fFourShotOffsets[shot].fDx;
            dy = fFourShotOffsets[shot].fDy;
        } else {
            dx = kDefaultFourShot[shot][0];
            dy = kDefaultFourShot[shot][1];
        }
    } else if (fShotCount == 16) {
        if (shot < 0 || shot >= 16)
            return;
        if (fMultiShotOffsets && shot < fMultiShotOffsetCount) {
            dx = fMultiShotOffsets[shot].fDx;
            dy = fMultiShotOffsets[shot].fDy;
        } else {
            dx = kDefaultSixteenShot[shot][0];
            dy = kDefaultSixteenShot[shot][1];
        }
    } else {
        dx = 0;
        dy = 0;
    }
}

const int32_t* CRawImageBuffer::GetShotLevels(int32_t shot) const
{
    return shot >= 0 && shot < 16 ? fShotLevels[shot] : nullptr;
}

void CRawImageBuffer::SetShotLevels(int32_t shot, const int32_t levels[3])
{
    if (shot >= 0 && shot < 16 && levels)
        std::copy_n(levels, 3, fShotLevels[shot]);
}

uint16_t* CRawImageBuffer::GetShotRGB(int32_t shot, int32_t& pixelStep, int32_t& rowStep) const
{
    const int32_t rowWidth = GetActiveWidth(fShotCount);
    const int32_t bytes = fShotCount == 16 ? 12 : 6;
    pixelStep = bytes;
    rowStep = rowWidth * bytes;
    if (!fMergedRGB)
        return nullptr;
    int32_t dx = 0, dy = 0;
    GetShotOffset(shot, dx, dy);
    return fMergedRGB + (int64_t(dx) + int64_t(rowWidth) * dy) * 3;
}

bool CRawImageBuffer::CheckShotLevels(int32_t shot) const
{
    if (fShotCount < 2)
        return true;
    if (shot < 0 || shot >= 16)
        return false;
    const double tolerance = fLevelTolerance * 0.01;
    for (int32_t c = 0; c < 3; ++c) {
        const double deviation = double(fShotLevels[shot][c] - fShotLevels[0][c]) / fShotLevels[0][c];
        if (deviation > tolerance || deviation < -tolerance)
            return false;
    }
    return true;
}

bool CRawImageBuffer::IsMultiShotAccepted() const
{
    if (fShotCount < 2 || fBadPixelThreshold > 98)
        return true;
    const double pixels = double(GetPixelCount());
    // The merging sets the divisor before the test; without it there is no limit to compare with.
    if (fBadPixelDivisor <= 0) {
        DebugMessage("BadMultiShotPixels=%g%% / badMultiShotPixelsThr unknown, no divisor (Rejected)",
                     pixels > 0 ? 100.0 * fBadPixelCount / pixels : 0.0);
        return false;
    }
    const uint32_t limit =
        uint32_t(uint32_t(fWidth) * uint32_t(fHeight) / uint32_t(fBadPixelDivisor)) * uint32_t(fShotCount);
    const bool accepted = uint32_t(fBadPixelCount) <= limit;
    DebugMessage("BadMultiShotPixels=%g%% / badMultiShotPixelsThr=%g%% (%s)",
                 pixels > 0 ? 100.0 * fBadPixelCount / pixels : 0.0, pixels > 0 ? 100.0 * limit / pixels : 0.0,
                 accepted ? "Accepted" : "Rejected");
    return accepted;
}

void CRawImageBuffer::MarkBadPixel(int32_t x, int32_t y)
{
    ++fBadPixelCount;
    if (fBadPixelMap && GetActiveRect().ContainsPoint(CXPoint(x, y)) && x < fWidth - fBorderRight &&
        y < fHeight - fBorderBottom)
        fBadPixelMap->SetPixel((x - fBorderLeft) / fBadPixelMapScale, (y - fBorderTop) / fBadPixelMapScale);
}

bool CRawImageBuffer::IsBadMultiShotPixel(int32_t x, int32_t y, bool force, int32_t level) const
{
    FillPendingPlanes();
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || !fStatPlane4 || !fStatPlane5)
        return false;
    if (!force && level < 500)
        return false;
    const size_t at = size_t(y) * size_t(fWidth) + size_t(x);
    if (fStatPlane5[at] < 4096)
        return true;
    const int32_t threshold = level >= 15001 ? 500 : std::max(1200, 2500 + (1000 - 2 * level) / 3);
    return fStatPlane4[at] > threshold;
}

bool CRawImageBuffer::CheckStatisticsColumn(int32_t column) const
{
    FillPendingPlanes();
    if (!fStatPlane5 || fWidth <= 0 || fHeight < 4)
        return false;
    // The last column is the rightmost one a row holds.
    column = std::clamp(column, 0, fWidth - 1);
    for (int32_t row = 0; row < 4; ++row)
        if (fStatPlane5[size_t(row) * size_t(fWidth) + size_t(column)] != 0)
            return false;
    return true;
}

void CRawImageBuffer::FitStatisticsColumns()
{
    FillPendingPlanes();
    if (!fStatPlane4 || fHeight < 3)
        return;
    const auto to16 = [](double value) {
        return std::isfinite(value) && std::fabs(value) < 2147483647.0 ? uint16_t(int64_t(value)) : uint16_t(0);
    };
    for (int32_t x = 0; x < fWidth; ++x) {
        CLinearRegression fit;
        for (int32_t y = 10; y < fHeight; ++y)
            fit.Add(y, fStatPlane4[size_t(y) * size_t(fWidth) + size_t(x)]);
        double slope = 0, intercept = 0;
        const double measure = fit.GetLine(slope, intercept);
        fStatPlane4[size_t(x)] = to16(intercept);
        fStatPlane4[size_t(fWidth) + size_t(x)] = to16(intercept + slope * fHeight);
        fStatPlane4[2 * size_t(fWidth) + size_t(x)] = to16(measure);
    }
}

// ---- Defect map ----

bool CRawImageBuffer::NextDefect(int32_t& x, int32_t& y, bool useStatistics) const
{
    FillPendingPlanes();
    if (!fDefectMap || fWidth <= 0)
        return false;
    const size_t pitch = size_t((fWidth + 15) / 16);
    if (++x >= fWidth) {
        x = 0;
        ++y;
    }
    if (y < 0) {
        y = 0;
        x = 0;
    }
    for (; y < fHeight; ++y, x = 0) {
        const uint16_t* words = fDefectMap.get() + size_t(y) * pitch;
        if (useStatistics) {
            const uint16_t* statistics = fStatPlane4 ? fStatPlane4 + size_t(y) * size_t(fWidth) : nullptr;
            for (; x < fWidth; ++x) {
                if (words[x / 16] & (0x8000u >> (x % 16)))
                    return true;
                if (statistics && statistics[x] >= 801 && statistics[x] <= 65385)
                    return true;
            }
            continue;
        }
        while (x < fWidth) {
            const uint16_t word = words[x / 16];
            if (word == 0) {
                x = (x / 16 + 1) * 16;   // a zero word: its 16 positions at once
                continue;
            }
            if (word & (0x8000u >> (x % 16)))
                return true;
            ++x;
        }
    }
    return false;
}

void CRawImageBuffer::PaintDefects()
{
    FillPendingPlanes();
    if (!fRawPlane)
        return;
    for (int32_t y = 0; y < fHeight; ++y) {
        uint16_t* row = fRawPlane + size_t(y) * size_t(fWidth);
        for (int32_t x = 0; x < fWidth; ++x)
            row[x] = IsDefect(x, y) ? 0xFFFF : 0;
    }
}

// ---- Capture and preview ----

void CRawBufferPreview::Resize(int32_t width, int32_t height)
{
    fStore.reset();
    fStoreWidth = fStoreHeight = 0;
    if (width <= 0 || height <= 0)
        return;
    fStore.reset(new uint16_t[size_t(width) * size_t(height) * 3]());
    fStoreWidth = width;
    fStoreHeight = height;
}

sBayerCounts::sBayerCounts(int32_t originX, int32_t originY, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return;
    // Per row parity: the sites of an even and of an odd column count.
    const auto evenColumns = [&](int32_t x0) { return int64_t((width + ((x0 & 1) ? 0 : 1)) / 2); };
    for (int32_t parity = 0; parity < 2; ++parity) {
        const int32_t y0 = originY + parity;
        const int64_t rows = (height - parity + 1) / 2;
        const int64_t even = evenColumns(originX), odd = width - even;
        if ((y0 & 1) == 0) {
            fRed += rows * even;
            fGreen += rows * odd;
        } else {
            fBlue += rows * odd;
            fGreen += rows * even;
        }
    }
}

void CRawImageBuffer::BeginCapture(int32_t shotCount, const sRawPreviewRequest* request, double angle)
{
    fShotCount = shotCount;
    if (gCameraPreferences && GetRawColorCorrection()) {
        fBadPixelThreshold = uint16_t(gCameraPreferences->fMultiShotThresholdHigh * 100.0 + 0.5);
        fLevelTolerance = uint16_t(gCameraPreferences->fMultiShotThresholdLow * 100.0 + 0.5);
    }
    if (request)
        SetupPreview(*request);
    fBadPixelCount = 0;
    SetRotation(angle);
}

// The store follows the rectangle the preview covers, kept within the active area, so that no
// rectangle wider or taller than the active area makes the builder write past the store.
void CRawImageBuffer::SetupPreview(const sRawPreviewRequest& request)
{
    const int32_t factor = std::max(request.fFactor, 2);
    CXRect covered(CXRect(request.fLeft, request.fTop, request.fRight, request.fBottom), GetActiveRect());
    if (covered.IsEmpty())
        covered = CXRect(0, 0, 0, 0);
    int32_t width = covered.GetWidth() / factor, height = covered.GetHeight() / factor;
    if (fRotation == 90 || fRotation == 270)
        std::swap(width, height);

    if (fPreview.fStore && int64_t(fPreview.fStoreWidth) * fPreview.fStoreHeight != int64_t(width) * height)
        fPreview.Resize(0, 0);
    fPreview.fCallback = request.fCallback;
    fPreview.fUserData = request.fUserData;
    fPreview.fFactor = factor;
    fPreview.fTop = covered.fTop;
    fPreview.fLeft = covered.fLeft;
    fPreview.fBottom = covered.fBottom;
    fPreview.fRight = covered.fRight;
    fPreview.fReserved = request.fReserved;
    if (!fPreview.fStore) {
        fPreview.Resize(width, height);
    } else {
        fPreview.fStoreWidth = width;
        fPreview.fStoreHeight = height;
    }
    fPreview.SetRowsDone(0);
}

void CRawImageBuffer::GetPreviewSize(int32_t& width, int32_t& height, int32_t factor) const
{
    width = height = 0;
    if (factor <= 0)
        return;
    width = (fPreview.fRight - fPreview.fLeft) / factor;
    height = (fPreview.fBottom - fPreview.fTop) / factor;
    if (fRotation == 90 || fRotation == 270)
        std::swap(width, height);
}

bool CRawImageBuffer::GetPreview(uint16_t*& store, int32_t& width, int32_t& height) const
{
    store = fPreview.GetBuffer();
    GetPreviewSize(width, height, fPreview.fFactor);
    return fPreview.GetRowsDone() > 0;
}

bool CRawImageBuffer::BuildPreview(uint16_t* target, int32_t factor, bool suppressCallback, CProgressRelay* relay)
{
    const tRawPreviewCallback callback = fPreview.fCallback;
    if (suppressCallback)
        fPreview.fCallback = nullptr;
    if (target && target == fPreview.GetBuffer()) {
        AdvancePreview(fHeight);
    } else if (factor == 4) {
        BinByFour(target, relay);
    } else {
        fPreview.fFactor = factor;
        fPreview.fCallback = nullptr;
        AdvancePreview(fHeight);
    }
    fPreview.fCallback = callback;
    return true;
}

// Bins 4 x 4 blocks of the preview's rectangle straight into the caller's target, in the
// buffer's own orientation: the block rows follow the raw rows, so a turned buffer never reads
// past its active area.
void CRawImageBuffer::BinByFour(uint16_t* target, CProgressRelay* relay)
{
    FillPendingPlanes();
    if (!target || !fRawPlane)
        return;
    const int32_t width = (fPreview.fRight - fPreview.fLeft) / 4, height = (fPreview.fBottom - fPreview.fTop) / 4;
    const bool developer = debugValue[13] == 111;
    const double one[3] = {1.0, 1.0, 1.0};
    const double* gains = developer ? fPreviewGains : one;
    const double scale[3] = {gains[0] * 0.25, gains[1] * 0.125, gains[2] * 0.25};
    CRawColorCorrection* correction = developer ? GetRawColorCorrection() : nullptr;
    for (int32_t r = 0; r < height; ++r) {
        if (r % 10 == 9 && relay && relay->GetProgressObject())
            relay->GetProgressObject()->SetValue(r * 700 / height + relay->GetOffset() + 100);
        uint16_t* out = target + size_t(r) * size_t(width) * 3;
        for (int32_t c = 0; c < width; ++c) {
            uint64_t sums[3] = {0, 0, 0};
            for (int32_t j = 0; j < 4; ++j) {
                const int32_t y = fBorderTop + 4 * r + j;
                const uint16_t* row = fRawPlane + size_t(y) * size_t(fWidth);
                for (int32_t i = 0; i < 4; ++i) {
                    const int32_t x = fBorderLeft + 4 * c + i;
                    sums[SiteChannel(x, y)] += row[x];
                }
            }
            for (int32_t k = 0; k < 3; ++k) {
                const double value = double(sums[k]) * scale[k];
                out[size_t(c) * 3 + k] = value >= 65535.0 ? uint16_t(0xFFFF) : uint16_t(value);
            }
        }
        if (correction)
            correction->Apply(out, out, width);
    }
}

void CRawImageBuffer::AdvancePreview(int32_t rowLimit)
{
    FillPendingPlanes();
    const int32_t f = fPreview.fFactor;
    uint16_t* store = fPreview.GetBuffer();
    if (f < 2 || !store || !fRawPlane)
        return;
    const int32_t blockRows = (fPreview.fBottom - fPreview.fTop) / f;
    const int32_t blockColumns = (fPreview.fRight - fPreview.fLeft) / f;
    const int32_t available = (rowLimit - fPreview.fTop) / f;
    if (available < 1 || fPreview.GetRowsDone() >= available)
        return;
    if (int64_t(blockRows) * blockColumns > int64_t(fPreview.GetWidth()) * fPreview.GetHeight()) {
        DebugMessage("CRawImageBuffer::AdvancePreview: %d x %d preview pixels do not fit the store of %d x %d",
                     blockColumns, blockRows, fPreview.GetWidth(), fPreview.GetHeight());
        return;
    }
    const uint32_t redShift = uint32_t(f * f) >> 2, greenShift = uint32_t(f * f) >> 1;
    const auto bin = [&](int32_t top, int32_t left, uint16_t* pixel) {
        uint64_t sums[3] = {0, 0, 0};
        for (int32_t j = 0; j < f; ++j) {
            const uint16_t* row = fRawPlane + size_t(top + j) * size_t(fWidth);
            for (int32_t i = 0; i < f; ++i)
                sums[SiteChannel(left + i, top + j)] += row[left + i];
        }
        pixel[0] = Saturated(sums[0] / redShift);
        pixel[1] = Saturated(sums[1] / greenShift);
        pixel[2] = Saturated(sums[2] / redShift);
    };

    const int32_t last = std::min(available, blockRows);
    if (fRotation == 0) {
        const int32_t s = fShotCount == 16 ? 2 * f : f;
        for (int32_t r = fPreview.GetRowsDone(); r < last; ++r)
            for (int32_t c = 0; c < blockColumns; ++c) {
                uint16_t* pixel = store + (size_t(r) * size_t(blockColumns) + size_t(c)) * 3;
                bin(fPreview.fTop + r * f, fPreview.fLeft + c * f, pixel);
                const int32_t top = r * s + f / 2 - 1, left = c * s + f / 2 - 1;
                // A map not made yet holds no marks.
                if (fMarkMap && fMarkMap->AnyInRect(top, left, top + 2, left + 2))
                    std::fill_n(pixel, 3, uint16_t(0xFFFF));
            }
    } else {
        // Turned previews are made whole: rows of blocks become columns of the store.
        const int32_t width = fRotation == 180 ? blockColumns : blockRows;
        const int32_t height = fRotation == 180 ? blockRows : blockColumns;
        for (int32_t i = 0; i < blockRows; ++i)
            for (int32_t c = 0; c < blockColumns; ++c) {
                size_t at = 0;
                switch (fRotation) {
                case 90:
                    at = size_t(c) * width + (width - 1 - i);
                    break;
                case 180:
                    at = size_t(height - 1 - i) * width + (width - 1 - c);
                    break;
                default:
                    at = size_t(height - 1 - c) * width + i;
                    break;
                }
                bin(fBorderTop + i * f, fBorderLeft + c * f, store + at * 3);
            }
    }
    fPreview.SetRowsDone(last);
}

void CRawImageBuffer::ReportImageUnavailable(int32_t cameraValue, int32_t id, int32_t reason)
{
    if (!fPreview.fCallback)
        return;
    static const char* const kReasons[] = {"Remote", "Dummy", "FromHost", "Invalidate", "Remove"};
    const std::string text = reason >= 1 && reason <= 5 ? kReasons[reason - 1] : std::to_string(reason);
    DebugMessage("ImageUnavailable(%d) %s", id, text.c_str());
    sCaptureSettingsBlock header;
    header.SetInt32(sCaptureSettingsBlock::kImageIdOffset, id);
    header.SetInt32(sCaptureSettingsBlock::kCameraValueOffset, cameraValue);
    fPreview.fCallback(0, 0, 0, 0, nullptr, fPreview.fUserData, 0.0, &header, reason);
}
