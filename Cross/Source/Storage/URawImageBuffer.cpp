/*
 * Keeps one capture's raw samples, two statistics planes and a defect bit map, and turns them into
 * previews and multi-shot checks. The sample planes lie in the owner's blocks; their first fill,
 * the mark map and the colour correction are put off until something asks for them, so methods
 * that read samples call FillPendingPlanes first. The borders cut the active area out of the
 * buffer, and sizes, maps and merged positions are counted from it. BeginCapture sets shot count,
 * limits, preview and rotation; AdvancePreview then bins raw rows into the preview store as they
 * arrive. Multi-shot work reads a separate merged RGB block in which the shots interleave.
 */
#include "URawImageBuffer.h"

#include "UBitMap32Buffer.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UDevelopmentDriver.h"
#include "UImageShiftEstimator.h"
#include "ULinearRegression.h"
#include "UProgress.h"
#include "URawColorCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Rounds the address up to the next multiple of 16, so 0x1008 becomes 0x1010. Up to 15 bytes at
// the start go unused, and the block has to be that much longer than its samples.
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
    // For 10000 samples the copies are 4096, 4096 and 1808 long. A step is never longer than what
    // is done, so source and destination never overlap, as memcpy demands.
    for (size_t done = first; done < samples;) {
        const size_t step = std::min(done, samples - done);
        std::memcpy(plane + done, plane, step * sizeof(uint16_t));
        done += step;
    }
}

// Borders by sensor type: left, right, top, bottom. Any type not listed takes the last row.
struct sSensorBorders {
    // Two sensor types can share a row; a row for a single type names it twice.
    int32_t fTypes[2];
    int32_t fLeft, fRight, fTop, fBottom;
};
// The row for other types has to stay last, because SetSensorBorders starts from the end of the
// table and moves away only on a match.
constexpr sSensorBorders kSensorBorders[] = {
    {{8, 9}, 24, 22, 20, 24},
    {{11, 13}, 54, 52, 16, 92},
    {{12, 14}, 44, 44, 12, 12},
    {{15, 15}, 52, 50, 100, 4},
    {{-1, -1}, 8, 8, 8, 8},
};

}  // namespace

// Takes the three blocks in the order raw, statistics 4, statistics 5, and touches none of their
// samples here.
CRawImageBuffer::CRawImageBuffer(int32_t width, int32_t height, void* const* blocks)
    : fWidth(width), fHeight(height)
{
    if (blocks) {
        fRawPlane = AlignedPlane(blocks[0]);
        fStatPlane4 = AlignedPlane(blocks[1]);
        fStatPlane5 = AlignedPlane(blocks[2]);
    }
    // The fills are noted for all three planes or for none: if one block is missing, the others
    // keep whatever they hold.
    if (fRawPlane && fStatPlane4 && fStatPlane5 && width > 0 && height > 0)
        fPendingFills.store(kPendingRaw | kPendingStat4 | kPendingStat5, std::memory_order_release);
    if (width > 0 && height > 0) {
        // One bit a position, each row rounded up to whole 16-bit words: a width of 100 takes 7
        // words. The map starts zeroed, that is, without defects.
        fDefectWords = size_t((width + 15) / 16) * size_t(height);
        fDefectMap = NewZeroedArray<uint16_t>(fDefectWords);
    }
}

// The sample planes are plain pointers into the owner's blocks, so nothing is freed for them here.
CRawImageBuffer::~CRawImageBuffer() = default;

// Gives the planes their starting values once, at the first access from whichever thread comes
// first. It is const because readers call it too.
void CRawImageBuffer::FillPendingPlanes() const
{
    // The quick way out once the fill is done. This acquire pairs with the release store at the
    // end, so a thread that reads 0 here also sees the filled samples.
    if (fPendingFills.load(std::memory_order_acquire) == 0)
        return;
    std::lock_guard<std::mutex> lock(fFillMutex);
    // A second look under the lock: another thread may have filled the planes while this one
    // waited.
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
    // Cleared only after the samples are written; done earlier, another thread could take the
    // quick way out and read unfilled memory.
    fPendingFills.store(0, std::memory_order_release);
}

// A new raw block comes from the owner as it is; the statistics planes keep their pending fill.
void CRawImageBuffer::SetRawPlane(uint16_t* samples)
{
    // The lock keeps a running fill from writing through the old pointer while it is exchanged.
    std::lock_guard<std::mutex> lock(fFillMutex);
    // The pointer is taken as given, without the rounding the constructor does.
    fRawPlane = samples;
    // With the raw bit left standing, the next access would overwrite the new samples with the
    // starting value 10.
    fPendingFills.fetch_and(uint8_t(~kPendingRaw), std::memory_order_acq_rel);
}

// Lets go of the owner's blocks without freeing them. Clearing the pending fills as well leaves
// nothing to write later; GetPlane then answers null for these three, while the defect map stays.
void CRawImageBuffer::DetachPlanes()
{
    std::lock_guard<std::mutex> lock(fFillMutex);
    fRawPlane = fStatPlane4 = fStatPlane5 = nullptr;
    fPendingFills.store(0, std::memory_order_release);
}

// The pitch counts 16-bit elements, not bytes. `pitch` may be null; for an unknown id or an absent
// plane it becomes 0 and the result is null.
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
        // The defect map is packed 16 positions to a word, so its rows are far shorter than the
        // sample planes' rows.
        planePitch = (fWidth + 15) / 16;
        break;
    default: break;
    }
    if (pitch)
        *pitch = plane ? planePitch : 0;
    return plane;
}

// Row 2 of a buffer 100 wide starts at element 200 of a sample plane but at word 14 of the defect
// map.
uint16_t* CRawImageBuffer::GetPlaneRow(int32_t id, int32_t row) const
{
    int32_t pitch = 0;
    uint16_t* plane = GetPlane(id, &pitch);
    if (!plane || row < 0 || row >= fHeight)
        return nullptr;
    return plane + size_t(row) * size_t(pitch);
}

// A shot count of 0 stands for the buffer's own. With 6 or 16 shots the merged image has twice the
// resolution: 100 columns with borders of 8 and 8 give 84, or 168 for 16 shots.
int32_t CRawImageBuffer::GetActiveWidth(int32_t shotCount, bool rotated) const
{
    if (shotCount == 0)
        shotCount = fShotCount;
    // At 90 and 270 degrees the turned image's width comes from the buffer's rows, so the top and
    // bottom borders count instead.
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

// Bottom and right are one past the last active row and column. The order here is top, left,
// bottom, right, unlike the rectangle of GetActiveRect.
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

// Stores the four numbers and nothing more. The mark map keeps its former size until
// RebuildMarkMap runs, so the public setters that change the borders for good call it right after.
void CRawImageBuffer::SetBorders(int32_t left, int32_t right, int32_t top, int32_t bottom)
{
    fBorderLeft = left;
    fBorderRight = right;
    fBorderTop = top;
    fBorderBottom = bottom;
}

void CRawImageBuffer::SetDefaultBorders()
{
    // The borders come first, since RebuildMarkMap computes the map's size from them.
    SetBorders(3, 7, 6, 4);
    RebuildMarkMap();
    RebuildColorCorrection(3, 1);
}

// The borders are 4 on each side whatever `value` is; `value` goes to the colour correction as its
// sensor.
void CRawImageBuffer::SetUniformBorders(int32_t value)
{
    SetBorders(4, 4, 4, 4);
    RebuildMarkMap();
    RebuildColorCorrection(value, 3);
}

// Keeps the top left width x height samples and gives the rest to the right and bottom borders:
// 3000 of 4000 columns leave a right border of 1000. Sizes beyond the buffer are clamped, so no
// border turns negative. The colour correction stays as it is.
void CRawImageBuffer::SetPictureArea(int32_t width, int32_t height)
{
    SetBorders(0, fWidth - std::clamp(width, 0, fWidth), 0, fHeight - std::clamp(height, 0, fHeight));
    RebuildMarkMap();
}

void CRawImageBuffer::SetSideBorders(bool flag)
{
    PresetSideBorders(flag);
    RebuildMarkMap();
    RebuildColorCorrection(2, 1);
}

// Both choices take 48 columns in all, so the active width is the same; the flag only moves the
// area by two columns, which keeps red at the same parity. Neither the mark map nor the colour
// correction is rebuilt here.
void CRawImageBuffer::PresetSideBorders(bool flag)
{
    SetBorders(flag ? 26 : 24, flag ? 22 : 24, 6, 6);
}

// Without `useSensorBorders` the sensor type and `value` are both ignored and the default borders
// and correction apply.
void CRawImageBuffer::SetSensorBorders(int32_t sensorType, int32_t value, bool useSensorBorders)
{
    if (!useSensorBorders) {
        SetDefaultBorders();
        return;
    }
    // Starts at the fallback row: type 14 finds its row and gets 44, 44, 12, 12, while type 7
    // finds none and gets 8 on each side.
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
    // The mutex is not recursive and FillPendingPlanes may take it too, so code under this lock
    // must not ask for a plane.
    std::lock_guard<std::mutex> lock(fFillMutex);
    fMarkMap.reset();
    // Asking for one shot keeps the size free of the doubling for 6 and 16 shots: the map has two
    // cells a sample in each direction in any mode.
    fMarkMapWidth = 2 * GetActiveWidth(1);
    fMarkMapHeight = 2 * GetActiveHeight(1);
    fMarkMapPending = true;
    // MarkBadPixel counts this map's cells from the borders, so a map made for the former borders
    // would put its marks in the wrong place.
    fBadPixelMap.reset();
}

// Threads that ask at the same time get one and the same map. The buffer keeps ownership, and the
// pointer is good until the next RebuildMarkMap.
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
    // The correction has a mutex of its own, so making it does not hold up a plane fill.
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
        // The colour temperature is read here, at the first request, not when the rebuild was
        // asked for.
        fColorCorrection = CRawColorCorrection::Create(fCorrectionSensor, fCorrectionFilter, 2,
                                                       CRawColorCorrection::kModeStandard, 0, 0, fColorTemperature, 1.0);
        // Whatever Create returned is kept, a null result included, and is not tried again before
        // the next rebuild. Callers therefore test the pointer.
        fColorCorrectionPending = false;
    }
    return fColorCorrection.get();
}

// Returns the angle brought into -45 up to but not including 315 and keeps the nearest quarter
// turn in fRotation: 350 returns -10 and stores 0, while -100 returns 260 and stores 270.
double CRawImageBuffer::SetRotation(double angle)
{
    // An angle that is no number turns nothing; a large one is first brought near its turn.
    if (!std::isfinite(angle))
        angle = 0.0;
    else if (std::fabs(angle) >= 720.0)
        angle = std::fmod(angle, 360.0);
    // After the reduction above, two rounds at most are needed; 719 goes to 359 and then to -1.
    while (angle < -45.0)
        angle += 360.0;
    while (angle >= 315.0)
        angle -= 360.0;
    // An angle on a boundary belongs to the next quarter: exactly 45 gives 90 and exactly 225
    // gives 270.
    fRotation = angle < 45.0 ? 0 : angle < 135.0 ? 90 : angle < 225.0 ? 180 : 270;
    return angle;
}

// A position outside the buffer, or a buffer without a map, counts as no defect, so callers may
// probe neighbours across the edge.
bool CRawImageBuffer::IsDefect(int32_t x, int32_t y) const
{
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || !fDefectMap)
        return false;
    const size_t word = size_t(y) * size_t((fWidth + 15) / 16) + size_t(x / 16);
    // The highest bit is the leftmost position: x = 18 is word 1 of its row, bit 0x2000.
    return (fDefectMap[word] & (0x8000u >> (x % 16))) != 0;
}

// Unlike IsDefect this tests nothing: the map must exist and (x, y) must lie inside the buffer.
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

// BinByFour multiplies its means by these gains in its developer mode.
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

// Column and row offsets of each shot in merged pixels, used until SetShotOffsets brings others.
// Negative rows reach above the start of the merged block.
constexpr int32_t kDefaultFourShot[4][2] = {{0, 0}, {0, -1}, {1, 0}, {1, -1}};
constexpr int32_t kDefaultSixteenShot[16][2] = {{0, 1}, {0, -1}, {2, 1}, {2, -1}, {0, 0}, {0, -2}, {2, 0}, {2, -2},
                                                {1, 1}, {1, -1}, {3, 1}, {3, -1}, {1, 0}, {1, -2}, {3, 0}, {3, -2}};

// 0 red, 1 green, 2 blue: red at even column and row, blue at odd column and row.
inline int32_t SiteChannel(int32_t x, int32_t y)
{
    return ((x ^ y) & 1) ? 1 : (y & 1) ? 2 : 0;
}

// Holds a value at 65535 where a plain cast would wrap: 70000 would otherwise become 4464.
inline uint16_t Saturated(uint64_t value)
{
    return value >= 65535 ? uint16_t(0xFFFF) : uint16_t(value);
}

}   // namespace

// `dx` and `dy` must hold as many entries as the kind has shots. A null array or an unknown kind
// leaves the tables in use unchanged.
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
        // Remembered so that GetShotOffset does not take the unset entries behind a six-shot table
        // for offsets.
        fMultiShotOffsetCount = count;
    } else {
        return;
    }
    for (int32_t i = 0; i < count; ++i)
        table[i] = {dx[i], dy[i]};
}

// A shot out of range leaves dx and dy as the caller set them, so callers start them at a value of
// their own. Shot counts other than 4 and 16, six included, give 0, 0.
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
        // With a six-shot table in place, shots 6 to 15 fall back to the defaults.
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

// Null for a shot outside 0 to 15, otherwise its three channel levels inside the buffer.
const int32_t* CRawImageBuffer::GetShotLevels(int32_t shot) const
{
    return shot >= 0 && shot < 16 ? fShotLevels[shot] : nullptr;
}

void CRawImageBuffer::SetShotLevels(int32_t shot, const int32_t levels[3])
{
    if (shot >= 0 && shot < 16 && levels)
        std::copy_n(levels, 3, fShotLevels[shot]);
}

// Gives the address and the byte steps for walking one shot through the merged image. The steps
// are set even if there is no merged block and the result is null.
uint16_t* CRawImageBuffer::GetShotRGB(int32_t shot, int32_t& pixelStep, int32_t& rowStep) const
{
    const int32_t rowWidth = GetActiveWidth(fShotCount);
    // Three 16-bit values make 6 bytes; a shot of 16 uses every second pixel, hence 12. The row
    // step grows alike: at 100 pixels a row it is 600 bytes for four shots and 1200, two rows, for
    // sixteen.
    const int32_t bytes = fShotCount == 16 ? 12 : 6;
    pixelStep = bytes;
    rowStep = rowWidth * bytes;
    if (!fMergedRGB)
        return nullptr;
    // Zeroed first, because GetShotOffset leaves them alone for a shot out of range.
    int32_t dx = 0, dy = 0;
    GetShotOffset(shot, dx, dy);
    // The offset can be negative: the default (1, -1) at 100 pixels a row gives -297 values, a
    // place before the block. The caller has to begin at a position that lies inside. The signed
    // 64-bit arithmetic keeps this right.
    return fMergedRGB + (int64_t(dx) + int64_t(rowWidth) * dy) * 3;
}

// Compares each channel level of a shot with that of shot 0. A single shot has nothing to compare
// and passes.
bool CRawImageBuffer::CheckShotLevels(int32_t shot) const
{
    if (fShotCount < 2)
        return true;
    if (shot < 0 || shot >= 16)
        return false;
    // The tolerance is in percent: at 5, a level of 1040 against 1000 deviates by 0.04 and passes,
    // while 1060 fails.
    const double tolerance = fLevelTolerance * 0.01;
    for (int32_t c = 0; c < 3; ++c) {
        // The division is done in double, so a reference level of 0 does not stop the program: a
        // level other than 0 then deviates infinitely and fails.
        const double deviation = double(fShotLevels[shot][c] - fShotLevels[0][c]) / fShotLevels[0][c];
        if (deviation > tolerance || deviation < -tolerance)
            return false;
    }
    return true;
}

bool CRawImageBuffer::IsMultiShotAccepted() const
{
    // A threshold above 98 percent switches the test off.
    if (fShotCount < 2 || fBadPixelThreshold > 98)
        return true;
    const double pixels = double(GetPixelCount());
    // The merging sets the divisor before the test; without it there is no limit to compare with.
    if (fBadPixelDivisor <= 0) {
        DebugMessage("BadMultiShotPixels=%g%% / badMultiShotPixelsThr unknown, no divisor (Rejected)",
                     pixels > 0 ? 100.0 * fBadPixelCount / pixels : 0.0);
        return false;
    }
    // The divisor sets the limit per shot: 4000 x 3000 samples with a divisor of 1000 allow 12000
    // a shot, 48000 for four shots. A count equal to the limit is still accepted.
    const uint32_t limit =
        uint32_t(uint32_t(fWidth) * uint32_t(fHeight) / uint32_t(fBadPixelDivisor)) * uint32_t(fShotCount);
    const bool accepted = uint32_t(fBadPixelCount) <= limit;
    DebugMessage("BadMultiShotPixels=%g%% / badMultiShotPixelsThr=%g%% (%s)",
                 pixels > 0 ? 100.0 * fBadPixelCount / pixels : 0.0, pixels > 0 ? 100.0 * limit / pixels : 0.0,
                 accepted ? "Accepted" : "Rejected");
    return accepted;
}

// The count rises for any position, also outside the active area or without a map, since
// IsMultiShotAccepted judges by the count alone.
void CRawImageBuffer::MarkBadPixel(int32_t x, int32_t y)
{
    ++fBadPixelCount;
    // The right and bottom edges are tested separately, so that a position on them stays out
    // whatever ContainsPoint makes of an edge.
    if (fBadPixelMap && GetActiveRect().ContainsPoint(CXPoint(x, y)) && x < fWidth - fBorderRight &&
        y < fHeight - fBorderBottom)
        fBadPixelMap->SetPixel((x - fBorderLeft) / fBadPixelMapScale, (y - fBorderTop) / fBadPixelMapScale);
}

// Decides from the two statistics planes whether a position is bad. Positions outside the buffer
// and missing planes answer false.
bool CRawImageBuffer::IsBadMultiShotPixel(int32_t x, int32_t y, bool force, int32_t level) const
{
    FillPendingPlanes();
    if (x < 0 || y < 0 || x >= fWidth || y >= fHeight || !fStatPlane4 || !fStatPlane5)
        return false;
    // Dark samples are not judged unless the caller forces it.
    if (!force && level < 500)
        return false;
    const size_t at = size_t(y) * size_t(fWidth) + size_t(x);
    // 4096 is an eighth of the 32768 this plane starts with; a value below it is bad whatever the
    // level.
    if (fStatPlane5[at] < 4096)
        return true;
    // The limit falls as the level rises: 2500 at level 500, 1500 at 2000, and 1200 from about
    // 2450 on. Above 15000 it drops to 500.
    const int32_t threshold = level >= 15001 ? 500 : std::max(1200, 2500 + (1000 - 2 * level) / 3);
    return fStatPlane4[at] > threshold;
}

// True if the column's first four rows in statistics plane 5 are all zero. An untouched plane
// holds 32768 there and gives false.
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

// Fits a line down each column of statistics plane 4 and leaves the result in the column's first
// three rows: the value at row 0, the value at row fHeight, and the fit's measure.
void CRawImageBuffer::FitStatisticsColumns()
{
    FillPendingPlanes();
    if (!fStatPlane4 || fHeight < 3)
        return;
    // Casting a value too large or not a number to an integer is undefined, so such results become
    // 0. Others lose their fraction and keep the low 16 bits.
    const auto to16 = [](double value) {
        return std::isfinite(value) && std::fabs(value) < 2147483647.0 ? uint16_t(int64_t(value)) : uint16_t(0);
    };
    for (int32_t x = 0; x < fWidth; ++x) {
        CLinearRegression fit;
        // The first ten rows stay out of the fit. The results go into rows 0 to 2, so a second run
        // reads the same samples and finds the same line.
        for (int32_t y = 10; y < fHeight; ++y)
            fit.Add(y, fStatPlane4[size_t(y) * size_t(fWidth) + size_t(x)]);
        double slope = 0, intercept = 0;
        const double measure = fit.GetLine(slope, intercept);
        fStatPlane4[size_t(x)] = to16(intercept);
        fStatPlane4[size_t(fWidth) + size_t(x)] = to16(intercept + slope * fHeight);
        fStatPlane4[2 * size_t(fWidth) + size_t(x)] = to16(measure);
    }
}

// ---- Multi-shot operations on the merged data ----

namespace {

// The root rounded down: 16 gives 4, 6 gives 2, and zero or a negative number gives 0.
int32_t IntegerSquareRoot(int32_t n)
{
    int32_t r = 0;
    while ((r + 1) * (r + 1) <= n)
        ++r;
    return r;
}

// Where the merged data keep a shot's sample of active position (0, 0); positions further on
// step by one merged position (4 shots) or two (16).
void MergedShotPlace(int32_t shotCount, int32_t shot, int32_t& dx, int32_t& dy)
{
    // Shots 0 to 3 fill a 2 x 2 cell column by column: shot 3 lies at (1, 1).
    if (shotCount == 4) {
        dx = shot / 2;
        dy = shot % 2;
        return;
    }
    // Bits 2 and 8 of the shot number choose the column, bits 1 and 4 the row, so the 16 shots
    // fill a 4 x 4 cell once each; shot 10 lies at (3, 1). These are the default shot offsets with
    // 4 added to negative rows.
    static const int32_t kDown[4] = {1, 3, 0, 2};
    dx = (shot & 2 ? 2 : 0) + (shot & 8 ? 1 : 0);
    dy = kDown[(shot & 1) | ((shot & 4) >> 1)];
}

// Keys' cubic weight (a = -0.5).
double CubicWeight(double t)
{
    // The weight is 1 at distance 0 and 0 at 1 and 2, so a whole shift copies samples unchanged.
    // Half way between samples the four weights are -0.0625, 0.5625, 0.5625 and -0.0625, which add
    // up to 1.
    t = std::fabs(t);
    if (t < 1)
        return (1.5 * t - 2.5) * t * t + 1;
    if (t < 2)
        return ((-0.5 * t + 2.5) * t - 4) * t + 2;
    return 0;
}

// A plane of doubles in rows of `fWidth`.
struct sShotPlane {
    int32_t fWidth = 0, fHeight = 0;
    std::vector<double> fValues;
    // A position outside takes the nearest edge value, so the resampling can reach past the plane.
    // The plane must not be empty.
    double At(int32_t x, int32_t y) const
    {
        x = std::clamp(x, 0, fWidth - 1);
        y = std::clamp(y, 0, fHeight - 1);
        return fValues[size_t(y) * size_t(fWidth) + size_t(x)];
    }
};

uint16_t ToSample(double v)
{
    // Rounds first and then clamps: -3.2 becomes 0 and 70000 becomes 65535.
    return uint16_t(std::clamp(std::lround(v), 0L, 65535L));
}

constexpr int32_t kShiftMargin = 6;        // samples kept around a block for the resampling
constexpr int32_t kShiftBlock = 256;       // the shortest line the estimator transforms

// The block of `plane` at (left, top), width x height, sampled at a fraction of a sample further
// on: by (dx, dy), between samples by Keys' cubic, one direction after the other.
void ResampleBlock(const sShotPlane& plane, int32_t left, int32_t top, int32_t width, int32_t height, double dx,
                   double dy, std::vector<uint16_t>& block)
{
    // The floor keeps the fraction from 0 up to 1 for negative shifts too: -0.25 is one whole
    // sample back and 0.75 on.
    const int32_t whole[2] = {int32_t(std::floor(dx)), int32_t(std::floor(dy))};
    const double fraction[2] = {dx - whole[0], dy - whole[1]};
    double weight[2][4];
    // The four taps lie at -1, 0, 1 and 2 from the whole position, hence the k - 1. With a
    // fraction of 0 the second tap has all the weight.
    for (int32_t axis = 0; axis < 2; ++axis)
        for (int32_t k = 0; k < 4; ++k)
            weight[axis][k] = CubicWeight(fraction[axis] - (k - 1));
    // Across first, over the rows the second pass needs; straight from the rows where every tap
    // lies inside the plane.
    const int32_t firstColumn = left + whole[0] - 1, firstRow = top + whole[1] - 1;
    // The test covers the taps of the entire block, so the fast path can index rows directly
    // without clamping.
    const bool inside = firstColumn >= 0 && firstColumn + width + 3 <= plane.fWidth && firstRow >= 0 &&
                        firstRow + height + 3 <= plane.fHeight;
    // Three rows more than the block: the second pass needs one above and two below each output
    // row.
    std::vector<double> across(size_t(width) * size_t(height + 3));
    for (int32_t r = 0; r < height + 3; ++r) {
        double* out = &across[size_t(r) * size_t(width)];
        if (inside) {
            const double* in = &plane.fValues[size_t(firstRow + r) * size_t(plane.fWidth) + size_t(firstColumn)];
            for (int32_t x = 0; x < width; ++x)
                out[x] = weight[0][0] * in[x] + weight[0][1] * in[x + 1] + weight[0][2] * in[x + 2] +
                         weight[0][3] * in[x + 3];
            continue;
        }
        for (int32_t x = 0; x < width; ++x) {
            double sum = 0;
            for (int32_t k = 0; k < 4; ++k)
                sum += weight[0][k] * plane.At(firstColumn + x + k, firstRow + r);
            out[x] = sum;
        }
    }
    std::vector<double> values(size_t(width) * size_t(height));
    double mean = 0;
    for (int32_t y = 0; y < height; ++y) {
        const double* in = &across[size_t(y) * size_t(width)];
        double* out = &values[size_t(y) * size_t(width)];
        for (int32_t x = 0; x < width; ++x) {
            // The four taps down a column are `width` apart in the rows made by the first pass.
            out[x] = weight[1][0] * in[x] + weight[1][1] * in[x + size_t(width)] +
                     weight[1][2] * in[x + 2 * size_t(width)] + weight[1][3] * in[x + 3 * size_t(width)];
            mean += out[x];
        }
    }
    mean /= double(values.size());
    // The outer eighth on every side fades to the mean, so that the lines the estimator
    // transforms do not start and end in steps that differ between the two blocks.
    auto taper = [](int32_t n) {
        std::vector<double> t(static_cast<size_t>(n));
        const double edge = n / 8.0;
        for (int32_t i = 0; i < n; ++i) {
            // Measured from the sample's middle to the nearer end, which makes the taper
            // symmetric. With n = 256 the fade is 32 samples long, and samples 32 to 223 keep
            // their full weight.
            const double d = std::min(i + 0.5, n - i - 0.5);
            t[size_t(i)] = d >= edge ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * d / edge);
        }
        return t;
    };
    const std::vector<double> taperX = taper(width), taperY = taper(height);
    block.resize(values.size());
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t at = size_t(y) * size_t(width) + size_t(x);
            // The deviation from the mean is faded, not the value itself; fading to zero would
            // draw a dark frame around bright blocks.
            block[at] = ToSample(mean + (values[at] - mean) * taperY[size_t(y)] * taperX[size_t(x)]);
        }
}

// How far the content of `moved` lies from that of `still` (moved(i) = still(i + shift)) within
// the block at (left, top) of width x height, starting from `shift` and refined `passes` times
// on `moved` resampled by the estimate so far: the estimator is exact only for small
// displacements.
void RefineShift(const sShotPlane& still, const sShotPlane& moved, int32_t left, int32_t top, int32_t width,
                 int32_t height, int32_t passes, double shift[2])
{
    std::vector<uint16_t> block0, block1;
    // The still block does not depend on the estimate, so it is sampled once for all passes.
    ResampleBlock(still, left, top, width, height, 0, 0, block0);
    CImageShiftEstimator estimator(width, height);
    estimator.SetBlock(0, 1, width);
    estimator.SetBlock(1, 1, width);
    for (int32_t pass = 0; pass < passes; ++pass) {
        // By the relation above, `moved` read at i - shift shows what `still` has at i. The closer
        // the estimate, the smaller the rest the estimator has to find.
        ResampleBlock(moved, left, top, width, height, -shift[0], -shift[1], block1);
        double degreesX = 0, degreesY = 0;
        estimator.Estimate(degreesX, degreesY, block0.data(), block1.data());
        // A full turn of 360 degrees is one sample, so 90 degrees add a quarter. The results add
        // up in `shift`, which the next pass starts from.
        shift[0] += degreesX / 360;
        shift[1] += degreesY / 360;
    }
}

}  // namespace

// Shrinks the raw plane by n in both directions, n being the root of the shot count, and writes it
// as one tile of an n x n grid in statistics plane 4, overwriting the statistics there. With 16
// shots, shot 5 goes to tile column 1, row 1.
void CRawImageBuffer::BinShot(int32_t shot)
{
    FillPendingPlanes();
    const int32_t n = IntegerSquareRoot(fShotCount);
    if (!fRawPlane || !fStatPlane4 || n < 1 || shot < 0 || shot >= n * n)
        return;
    // Columns and rows left over by the division belong to no tile and stay as they were.
    const int32_t tileWidth = fWidth / n, tileHeight = fHeight / n;
    const int32_t originX = (shot % n) * tileWidth, originY = (shot / n) * tileHeight;
    for (int32_t j = 0; j < tileHeight; ++j)
        for (int32_t i = 0; i < tileWidth; ++i) {
            // The colour is that of the tile's place in the whole plane, so the grid of tiles
            // keeps one unbroken colour pattern.
            const int32_t channel = SiteChannel(originX + i, originY + j);
            int64_t sum = 0;
            int32_t count = 0;
            for (int32_t y = n * j; y < n * j + n; ++y)
                for (int32_t x = n * i; x < n * i + n; ++x)
                    if (SiteChannel(x, y) == channel) {
                        sum += fRawPlane[size_t(y) * size_t(fWidth) + size_t(x)];
                        ++count;
                    }
            // A block of one sample (a single shot) may hold no site of the tile's colour.
            const size_t at = size_t(originY + j) * size_t(fWidth) + size_t(originX + i);
            fStatPlane4[at] = count ? uint16_t(sum / count) : fRawPlane[size_t(n * j) * size_t(fWidth) + size_t(n * i)];
        }
}

// Averages bands of 32 rows in statistics plane 4, compares each band's centre with the side
// margins, and judges the line fitted through the centres.
bool CRawImageBuffer::CheckStatisticsBands(bool flag) const
{
    FillPendingPlanes();
    const int32_t bands = (fHeight - fBorderTop - fBorderBottom) / 32;
    if (!fStatPlane4 || bands < 1 || fWidth < 1)
        return false;
    // The bands are centred in the buffer: 1000 rows with borders of 8 and 8 give 30 bands, 960
    // rows, starting at row 20.
    const int32_t first = (fHeight - 32 * bands) / 2;
    const int32_t centreLeft = (fBorderLeft + 19) / 20 * 20;
    const int32_t centreRight = (fWidth - fBorderRight - centreLeft) / 20 * 20;
    auto mean = [this](int32_t top, int32_t left, int32_t right) {
        // Clamped so that a narrow buffer cannot lead outside the row; an empty span gives 0
        // instead of a division by zero.
        left = std::clamp(left, 0, fWidth);
        right = std::clamp(right, left, fWidth);
        double sum = 0;
        for (int32_t y = top; y < top + 32; ++y)
            for (int32_t x = left; x < right; ++x)
                sum += fStatPlane4[size_t(y) * size_t(fWidth) + size_t(x)];
        return right > left ? sum / (32.0 * (right - left)) : 0.0;
    };
    CLinearRegression fit;
    for (int32_t b = 0; b < bands; ++b) {
        const int32_t top = first + 32 * b;
        const double leftMargin = mean(top, 0, 20), rightMargin = mean(top, fWidth - 20, fWidth);
        const double centre = mean(top, centreLeft, centreRight);
        // One band whose centre is more than twice either margin settles the answer, before any
        // line is fitted.
        if (centre > 2 * leftMargin || centre > 2 * rightMargin)
            return false;
        fit.Add(top + 16, centre);
    }
    double slope = 0, intercept = 0;
    const double measure = fit.GetLine(slope, intercept);
    // With the flag only the start of the line counts, up to 20000. Without it the limit is 10000,
    // and the line must not fall and must reach a measure of 0.7.
    if (flag)
        return intercept >= 50 && intercept <= 20000;
    return intercept >= 50 && intercept <= 10000 && slope >= 0 && measure >= 0.7;
}

// Writes one shot back from the merged data into the raw plane, as if it had been taken alone, and
// continues it into the borders.
void CRawImageBuffer::ExtractShot(int32_t shot)
{
    FillPendingPlanes();
    if (!fRawPlane || !fMergedRGB || (fShotCount != 4 && fShotCount != 16) || shot < 0 || shot >= fShotCount)
        return;
    const int32_t step = fShotCount == 16 ? 2 : 1;
    const int32_t mergedWidth = GetActiveWidth(fShotCount), mergedHeight = GetActiveHeight(fShotCount);
    int32_t dx = 0, dy = 0;
    MergedShotPlace(fShotCount, shot, dx, dy);
    // The active positions whose merged sample exists.
    const int32_t left = std::max(fBorderLeft, 0), top = std::max(fBorderTop, 0);
    // The division rounds up to count the positions with a merged sample: at a merged width of
    // 200, step 2 and dx 3 there are 99, the last at 2 * 98 + 3 = 199.
    const int32_t right = std::min(fBorderLeft + (mergedWidth - dx + step - 1) / step, fWidth - fBorderRight);
    const int32_t bottom = std::min(fBorderTop + (mergedHeight - dy + step - 1) / step, fHeight - fBorderBottom);
    // The borders are filled from two samples further in, so at least two columns and two rows
    // must exist.
    if (right - left < 2 || bottom - top < 2 || right > fWidth || bottom > fHeight)
        return;
    for (int32_t y = top; y < bottom; ++y) {
        uint16_t* row = fRawPlane + size_t(y) * size_t(fWidth);
        const uint16_t* merged = fMergedRGB + (size_t(step * (y - fBorderTop) + dy) * size_t(mergedWidth) + size_t(dx)) * 3;
        // Each merged pixel has all three colours; the site takes the one its own place in the
        // pattern calls for.
        for (int32_t x = left; x < right; ++x)
            row[x] = merged[size_t(step * (x - fBorderLeft)) * 3 + size_t(SiteChannel(x, y))];
        // Copying from two columns away keeps the colour pattern. Working outwards, each source is
        // already filled: with right = 100, column 102 copies column 100, which came from 98.
        for (int32_t x = right; x < fWidth; ++x)
            row[x] = row[x - 2];
        for (int32_t x = left - 1; x >= 0; --x)
            row[x] = row[x + 2];
    }
    // Whole rows are copied after their side borders are done, so the corners are filled as well.
    // Two rows away the pattern is again the same.
    for (int32_t y = bottom; y < fHeight; ++y)
        std::memcpy(fRawPlane + size_t(y) * size_t(fWidth), fRawPlane + size_t(y - 2) * size_t(fWidth),
                    size_t(fWidth) * sizeof(uint16_t));
    for (int32_t y = top - 1; y >= 0; --y)
        std::memcpy(fRawPlane + size_t(y) * size_t(fWidth), fRawPlane + size_t(y + 2) * size_t(fWidth),
                    size_t(fWidth) * sizeof(uint16_t));
}

// The window of merged pixels for a buffer position, two steps wide and high, starting one
// position above it. In the first active row its top is therefore negative.
CXRect CRawImageBuffer::GetShotWindow(int32_t x, int32_t y) const
{
    const int32_t step = fShotCount == 16 ? 2 : 1;
    int32_t column = x - fBorderLeft, row = y - fBorderTop;
    if ((fBorderLeft & 1) == 0 && (fBorderTop & 1) == 0) {
        // The cell of the position and its phase within the cell.
        column = 2 * (column >> 1) + (x & 1);
        row = 2 * (row >> 1) + (y & 1);
    }
    // With borders of 8, position (10, 10) gives columns 2 to 4 and rows 1 to 3 for four shots,
    // and columns 4 to 8 and rows 2 to 6 for sixteen; the far edges are exclusive.
    const int32_t left = step * column, top = step * (row - 1);
    return CXRect(left, top, left + 2 * step, top + 2 * step);
}

bool CRawImageBuffer::IsShotDefect(int32_t x, int32_t y, int32_t layout) const
{
    const int32_t step = fShotCount == 16 ? 2 : 1;
    // Negative positions are refused before the division, which rounds towards zero and would take
    // -1 / 2 for position 0.
    if (x < 0 || y < 0 || layout < 0 || layout > 2)
        return false;
    // From a merged position back to the buffer. Flipping the lowest bit then swaps the two
    // columns or rows of a cell: 8 becomes 9 and 9 becomes 8.
    int32_t column = fBorderLeft + x / step, row = fBorderTop + y / step;
    // The neighbour within the colour cell, which starts at an even buffer column and row.
    if (layout == 1)
        column ^= 1;
    else if (layout == 2)
        row ^= 1;
    return IsDefect(column, row);
}

// Measures how far each shot lies from its nominal place, in merged pixels. `outX` and `outY` need
// one entry a shot, and the results are added to what they hold, so the caller sets them first. A
// false result leaves both unchanged.
bool CRawImageBuffer::EstimateShotShifts(double* outX, double* outY, const CXRect& area, bool useGrid) const
{
    if (!outX || !outY || !fMergedRGB || (fShotCount != 4 && fShotCount != 16))
        return false;
    const int32_t count = fShotCount, step = count == 16 ? 2 : 1;
    const int32_t mergedWidth = GetActiveWidth(count), mergedHeight = GetActiveHeight(count);
    CXRect region(0, 0, mergedWidth, mergedHeight);
    if (!area.IsEmpty())
        region.Intersect(area);
    // A shot's red and blue samples of each colour cell that lies inside the region for every
    // shot: cell (i, j) has its red site at active (2i + px, 2j + py), its blue one further on by
    // one position across and down.
    const int32_t px = fBorderLeft & 1, py = fBorderTop & 1, reach = count == 16 ? 3 : 1;
    // The first cell whose red site does not lie before the edge.
    auto firstCell = [step](int32_t edge, int32_t phase) {
        int32_t i = 0;
        while (step * (2 * i + phase) < edge)
            ++i;
        return i;
    };
    auto endCell = [step, reach](int32_t edge, int32_t phase, int32_t start) {
        int32_t i = start;
        // The furthest sample of a cell is the blue one of the shot with the largest offset,
        // `reach`; it must stay inside. For four shots, edge 100 and phase 0 the end is cell 49.
        while (step * (2 * i + phase + 1) + reach < edge)
            ++i;
        return i;
    };
    const int32_t i0 = firstCell(region.fLeft, px), j0 = firstCell(region.fTop, py);
    const int32_t cellsX = endCell(region.fRight, px, i0) - i0, cellsY = endCell(region.fBottom, py, j0) - j0;
    // Less than 268 cells in either direction is too little for the shortest block with its
    // margins.
    if (cellsX < kShiftBlock + 2 * kShiftMargin || cellsY < kShiftBlock + 2 * kShiftMargin)
        return false;
    std::vector<sShotPlane> planes(static_cast<size_t>(count));
    int32_t nominalX[16], nominalY[16];
    for (int32_t s = 0; s < count; ++s) {
        MergedShotPlace(count, s, nominalX[s], nominalY[s]);
        sShotPlane& plane = planes[size_t(s)];
        plane.fWidth = cellsX;
        plane.fHeight = cellsY;
        plane.fValues.resize(size_t(cellsX) * size_t(cellsY));
        for (int32_t j = 0; j < cellsY; ++j)
            for (int32_t i = 0; i < cellsX; ++i) {
                const int32_t redX = step * (2 * (i0 + i) + px) + nominalX[s];
                const int32_t redY = step * (2 * (j0 + j) + py) + nominalY[s];
                const uint16_t* red = fMergedRGB + (size_t(redY) * size_t(mergedWidth) + size_t(redX)) * 3;
                const uint16_t* blue = fMergedRGB + (size_t(redY + step) * size_t(mergedWidth) + size_t(redX + step)) * 3;
                // Red and blue lie diagonally across the cell, so their mean gives one value a
                // cell. The greens are left out.
                plane.fValues[size_t(j) * size_t(cellsX) + size_t(i)] = (double(red[0]) + double(blue[2])) / 2;
            }
    }
    // The reference: the shot nearest the origin.
    int32_t reference = 0;
    // This is the shot at (0, 0): shot 0 of four, shot 4 of sixteen. Its own displacement stays 0,
    // and the others are relative to it.
    for (int32_t s = 1; s < count; ++s)
        if (nominalX[s] * nominalX[s] + nominalY[s] * nominalY[s] <
            nominalX[reference] * nominalX[reference] + nominalY[reference] * nominalY[reference])
            reference = s;
    // A shot's cells lie (nominal difference) / (2 step) cells from another's; what the estimate
    // finds beyond that, in output pixels, is its displacement.
    const double cell = 2.0 * step;
    // Each shot against the reference over the whole region, from its nominal place: three
    // passes.
    const int32_t inner = cellsX - 2 * kShiftMargin, innerHeight = cellsY - 2 * kShiftMargin;
    std::vector<double> whole(2 * size_t(count), 0.0);     // estimates in cells
    for (int32_t s = 0; s < count; ++s) {
        double* shift = &whole[2 * size_t(s)];
        // The nominal place is the first guess, so the estimator only has to find the deviation:
        // three merged pixels in a cell of four start at 0.75.
        shift[0] = (nominalX[s] - nominalX[reference]) / cell;
        shift[1] = (nominalY[s] - nominalY[reference]) / cell;
        if (s != reference)
            RefineShift(planes[size_t(reference)], planes[size_t(s)], kShiftMargin, kShiftMargin, inner, innerHeight,
                        3, shift);
    }
    std::vector<double> shiftX(size_t(count), 0.0), shiftY(size_t(count), 0.0);
    for (int32_t s = 0; s < count; ++s) {
        if (s == reference)
            continue;
        if (!useGrid) {
            // Back to merged pixels with the nominal part taken off: 0.8 of a cell of four is 3.2,
            // against a nominal 3 a displacement of 0.2.
            shiftX[size_t(s)] = whole[2 * size_t(s)] * cell - (nominalX[s] - nominalX[reference]);
            shiftY[size_t(s)] = whole[2 * size_t(s) + 1] * cell - (nominalY[s] - nominalY[reference]);
            continue;
        }
        // Sixteen blocks of a quarter of the region, at least as long as the estimator's
        // shortest line, spread evenly (overlapping in small regions); each refines the whole
        // region's estimate once, and their mean is the shot's.
        const int32_t width = std::max(kShiftBlock, inner / 4), height = std::max(kShiftBlock, innerHeight / 4);
        for (int32_t gy = 0; gy < 4; ++gy)
            for (int32_t gx = 0; gx < 4; ++gx) {
                double shift[2] = {whole[2 * size_t(s)], whole[2 * size_t(s) + 1]};
                // Dividing the free room by 3 puts the first block at the start and the last at
                // the end: with 1000 cells and blocks of 256 the starts are 0, 248, 496 and 744,
                // plus the margin.
                RefineShift(planes[size_t(reference)], planes[size_t(s)], kShiftMargin + gx * (inner - width) / 3,
                            kShiftMargin + gy * (innerHeight - height) / 3, width, height, 1, shift);
                shiftX[size_t(s)] += (shift[0] * cell - (nominalX[s] - nominalX[reference])) / 16;
                shiftY[size_t(s)] += (shift[1] * cell - (nominalY[s] - nominalY[reference])) / 16;
            }
    }
    // Written last, after no step can fail any more.
    for (int32_t s = 0; s < count; ++s) {
        outX[s] += shiftX[size_t(s)];
        outY[s] += shiftY[size_t(s)];
    }
    return true;
}

// ---- Defect map ----

bool CRawImageBuffer::NextDefect(int32_t& x, int32_t& y, bool useStatistics) const
{
    // Moves (x, y) on to the next defect after it, row by row, and returns false past the last. A
    // search starts from x = -1 in row 0 or from any negative y.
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
            // With statistics, a value of 801 to 65385 in plane 4 counts as a defect too. Without
            // that plane the map alone decides.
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
                // From x = 5 it goes on at 16. The position may land past the row's end, which
                // just ends the row.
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

// Replaces the raw samples by a picture of the defect map, white for defects and black elsewhere;
// the samples are lost.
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
    // The old store is released before the new one is made, so that both are never held together.
    // A size of zero or less leaves no store.
    fStore.reset();
    fStoreWidth = fStoreHeight = 0;
    if (width <= 0 || height <= 0)
        return;
    // Three values a pixel, set to zero, so that rows not yet built show black.
    fStore.reset(new uint16_t[size_t(width) * size_t(height) * 3]());
    fStoreWidth = width;
    fStoreHeight = height;
}

sBayerCounts::sBayerCounts(int32_t originX, int32_t originY, int32_t width, int32_t height)
{
    // An empty rectangle adds nothing to the counts.
    if (width <= 0 || height <= 0)
        return;
    // Per row parity: the sites of an even and of an odd column count.
    const auto evenColumns = [&](int32_t x0) { return int64_t((width + ((x0 & 1) ? 0 : 1)) / 2); };
    for (int32_t parity = 0; parity < 2; ++parity) {
        const int32_t y0 = originY + parity;
        // Rows of this parity: a height of 5 has three with parity 0 and two with parity 1.
        const int64_t rows = (height - parity + 1) / 2;
        const int64_t even = evenColumns(originX), odd = width - even;
        // Even buffer rows hold red and green, odd ones green and blue. A 3 x 3 rectangle at (0,
        // 0) counts 4 red, 4 green and 1 blue.
        if ((y0 & 1) == 0) {
            fRed += rows * even;
            fGreen += rows * odd;
        } else {
            fBlue += rows * odd;
            fGreen += rows * even;
        }
    }
}

// Starts the bookkeeping of a capture. Without a request the preview set up before stays in use.
void CRawImageBuffer::BeginCapture(int32_t shotCount, const sRawPreviewRequest* request, double angle)
{
    fShotCount = shotCount;
    if (gCameraPreferences && GetRawColorCorrection()) {
        // The preferences hold fractions and the limits are whole percent; the added half rounds,
        // so 0.05 becomes 5. Without preferences or a colour correction the former limits stay.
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
    // AdvancePreview refuses a factor below 2: a smaller block does not hold all three colours.
    const int32_t factor = std::max(request.fFactor, 2);
    CXRect covered(CXRect(request.fLeft, request.fTop, request.fRight, request.fBottom), GetActiveRect());
    if (covered.IsEmpty())
        covered = CXRect(0, 0, 0, 0);
    int32_t width = covered.GetWidth() / factor, height = covered.GetHeight() / factor;
    if (fRotation == 90 || fRotation == 270)
        std::swap(width, height);

    // A store of the right pixel count is kept, so repeated captures of one size allocate nothing.
    // Only the count matters, since a turned preview just swaps width and height.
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
    // Back to zero, so that AdvancePreview builds the new capture from its first row instead of
    // taking the old rows as done.
    fPreview.SetRowsDone(0);
}

// The size the covered rectangle would have at any factor, not just the one in use. A factor of
// zero or less gives 0 x 0.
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

// The store and size are set in any case; the result tells whether at least one row has been
// built.
bool CRawImageBuffer::GetPreview(uint16_t*& store, int32_t& width, int32_t& height) const
{
    store = fPreview.GetBuffer();
    GetPreviewSize(width, height, fPreview.fFactor);
    return fPreview.GetRowsDone() > 0;
}

// Chooses how to build: the buffer's own store through AdvancePreview, or factor 4 straight into
// the target. The result is true in each case.
bool CRawImageBuffer::BuildPreview(uint16_t* target, int32_t factor, bool suppressCallback, CProgressRelay* relay)
{
    // Kept aside and put back at the end, so that silencing the callback lasts for this call only.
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
    // Makes sure the starting values are in place before the raw plane is read.
    FillPendingPlanes();
    if (!target || !fRawPlane)
        return;
    const int32_t width = (fPreview.fRight - fPreview.fLeft) / 4, height = (fPreview.fBottom - fPreview.fTop) / 4;
    const bool developer = debugValue[13] == 111;
    const double one[3] = {1.0, 1.0, 1.0};
    const double* gains = developer ? fPreviewGains : one;
    // A 4 x 4 block has four red, eight green and four blue samples, so these factors turn the
    // sums into means, times the gain.
    const double scale[3] = {gains[0] * 0.25, gains[1] * 0.125, gains[2] * 0.25};
    CRawColorCorrection* correction = developer ? GetRawColorCorrection() : nullptr;
    for (int32_t r = 0; r < height; ++r) {
        // Every tenth row moves the progress, from 100 towards 800 above the relay's offset; the
        // relay and its progress object may both be missing.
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
                // Gains above 1 can lift a mean past 16 bits, so it is held at 65535.
                out[size_t(c) * 3 + k] = value >= 65535.0 ? uint16_t(0xFFFF) : uint16_t(value);
            }
        }
        // The row is corrected in place, as soon as it is complete.
        if (correction)
            correction->Apply(out, out, width);
    }
}

// Bins the raw rows above `rowLimit` that are not yet in the preview. Called again with a growing
// limit it continues where it stopped; fHeight finishes the preview.
void CRawImageBuffer::AdvancePreview(int32_t rowLimit)
{
    FillPendingPlanes();
    const int32_t f = fPreview.fFactor;
    uint16_t* store = fPreview.GetBuffer();
    if (f < 2 || !store || !fRawPlane)
        return;
    const int32_t blockRows = (fPreview.fBottom - fPreview.fTop) / f;
    const int32_t blockColumns = (fPreview.fRight - fPreview.fLeft) / f;
    // Only complete blocks count: with the limit at row 100, the top at 8 and a factor of 8,
    // eleven rows of blocks are ready.
    const int32_t available = (rowLimit - fPreview.fTop) / f;
    if (available < 1 || fPreview.GetRowsDone() >= available)
        return;
    // BuildPreview can change the factor after the store was made; a smaller one would need more
    // pixels than it holds, so this stops before writing past its end.
    if (int64_t(blockRows) * blockColumns > int64_t(fPreview.GetWidth()) * fPreview.GetHeight()) {
        DebugMessage("CRawImageBuffer::AdvancePreview: %d x %d preview pixels do not fit the store of %d x %d",
                     blockColumns, blockRows, fPreview.GetWidth(), fPreview.GetHeight());
        return;
    }
    // Despite the names these are divisors, the numbers of red or blue and of green samples in a
    // block: 4 and 8 for a factor of 4. They are exact for even factors.
    const uint32_t redShift = uint32_t(f * f) >> 2, greenShift = uint32_t(f * f) >> 1;
    const auto bin = [&](int32_t top, int32_t left, uint16_t* pixel) {
        uint64_t sums[3] = {0, 0, 0};
        for (int32_t j = 0; j < f; ++j) {
            const uint16_t* row = fRawPlane + size_t(top + j) * size_t(fWidth);
            // The colour is taken from buffer positions, so a block may start at any column or
            // row.
            for (int32_t i = 0; i < f; ++i)
                sums[SiteChannel(left + i, top + j)] += row[left + i];
        }
        pixel[0] = Saturated(sums[0] / redShift);
        pixel[1] = Saturated(sums[1] / greenShift);
        pixel[2] = Saturated(sums[2] / redShift);
    };

    // The limit may lie below the covered rectangle; rows past its end have no place in the store.
    const int32_t last = std::min(available, blockRows);
    if (fRotation == 0) {
        const int32_t s = fShotCount == 16 ? 2 * f : f;
        for (int32_t r = fPreview.GetRowsDone(); r < last; ++r)
            for (int32_t c = 0; c < blockColumns; ++c) {
                uint16_t* pixel = store + (size_t(r) * size_t(blockColumns) + size_t(c)) * 3;
                bin(fPreview.fTop + r * f, fPreview.fLeft + c * f, pixel);
                // A mark in this 2 x 2 patch turns the pixel white. With a factor of 8 and one
                // shot, r = 1 and c = 2 look at row 11 and column 19.
                const int32_t top = r * s + f / 2 - 1, left = c * s + f / 2 - 1;
                // A map not made yet holds no marks.
                if (fMarkMap && fMarkMap->AnyInRect(top, left, top + 2, left + 2))
                    std::fill_n(pixel, 3, uint16_t(0xFFFF));
            }
    } else {
        // Turned previews are made whole: rows of blocks become columns of the store.
        const int32_t width = fRotation == 180 ? blockColumns : blockRows;
        const int32_t height = fRotation == 180 ? blockRows : blockColumns;
        // Every block is binned on each call, also those below `rowLimit`, which show what the
        // plane holds at the time.
        for (int32_t i = 0; i < blockRows; ++i)
            for (int32_t c = 0; c < blockColumns; ++c) {
                size_t at = 0;
                switch (fRotation) {
                case 90:
                    // With 3 rows of 4 blocks the store is 3 wide and 4 high: the first block goes
                    // to index 2, the top right corner.
                    at = size_t(c) * width + (width - 1 - i);
                    break;
                case 180:
                    at = size_t(height - 1 - i) * width + (width - 1 - c);
                    break;
                default:
                    // Turned by 270 degrees, the first of 3 x 4 blocks goes to index 9, the bottom
                    // left corner.
                    at = size_t(height - 1 - c) * width + i;
                    break;
                }
                bin(fBorderTop + i * f, fBorderLeft + c * f, store + at * 3);
            }
    }
    // Set after the pixels are written, so that the next call starts at the first row not yet
    // built.
    fPreview.SetRowsDone(last);
}

// Tells the preview callback that an image will not come: no size, no pixels, and a header with
// just the image id and the camera value. Without a callback nothing happens, not even the
// message.
void CRawImageBuffer::ReportImageUnavailable(int32_t cameraValue, int32_t id, int32_t reason)
{
    if (!fPreview.fCallback)
        return;
    static const char* const kReasons[] = {"Remote", "Dummy", "FromHost", "Invalidate", "Remove"};
    // The names serve the message only: reason 2 prints "Dummy", while 9, which has no name,
    // prints "9". The callback gets the number.
    const std::string text = reason >= 1 && reason <= 5 ? kReasons[reason - 1] : std::to_string(reason);
    DebugMessage("ImageUnavailable(%d) %s", id, text.c_str());
    // The header lives on the stack, so the callback must copy what it wants to keep.
    sCaptureSettingsBlock header;
    header.SetInt32(sCaptureSettingsBlock::kImageIdOffset, id);
    header.SetInt32(sCaptureSettingsBlock::kCameraValueOffset, cameraValue);
    fPreview.fCallback(0, 0, 0, 0, nullptr, fPreview.fUserData, 0.0, &header, reason);
}
