#include "URawImageBuffer.h"

#include "UBitMap32Buffer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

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
    const size_t samples = width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
    if (fRawPlane && fStatPlane4 && fStatPlane5 && samples > 0) {
        FillPlane(fRawPlane, samples, 10);
        std::memset(fStatPlane4, 0, samples * sizeof(uint16_t));
        FillPlane(fStatPlane5, samples, 32768);
    }
    if (width > 0 && height > 0) {
        fDefectWords = size_t((width + 15) / 16) * size_t(height);
        fDefectMap.reset(new uint16_t[fDefectWords]());
    }
}

CRawImageBuffer::~CRawImageBuffer() = default;

uint16_t* CRawImageBuffer::GetPlane(int32_t id, int32_t* pitch) const
{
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

// Each border set also rebuilds the colour correction of the preview rows; that correction
// comes with the development road, and until then the buffer holds none.
void CRawImageBuffer::SetDefaultBorders()
{
    SetBorders(3, 7, 6, 4);
    RebuildMarkMap();
}

void CRawImageBuffer::SetUniformBorders(int32_t)
{
    SetBorders(4, 4, 4, 4);
    RebuildMarkMap();
}

void CRawImageBuffer::SetSideBorders(bool flag)
{
    SetBorders(flag ? 26 : 24, flag ? 22 : 24, 6, 6);
    RebuildMarkMap();
}

void CRawImageBuffer::SetSensorBorders(int32_t sensorType, int32_t, bool useSensorBorders)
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
}

void CRawImageBuffer::RebuildMarkMap()
{
    fMarkMap = std::make_unique<CBitMap32Buffer>(2 * GetActiveWidth(1), 2 * GetActiveHeight(1));
    fBadPixelMap.reset();
}

double CRawImageBuffer::SetRotation(double angle)
{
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
