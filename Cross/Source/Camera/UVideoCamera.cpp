// Control of CCD live video: geometry, modes, aperture, start and stop, and the reading of frames
// into the double buffer.
#include "UVideoCamera.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UMorvaneCFCalibration.h"
#include "UPreferences.h"
#include "UQuellmarinHW.h"
#include "URawImageBuffer.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// The fallback packs 220 into the upper 16 bits and 10 into the lower; EffectiveAperture and
// ApplyParameters use it when a record's aperture equals kFallbackRational.
constexpr uint32_t kDetailFallbackAperture = (220u << 16) | 10u;
constexpr int32_t kDefaultTarget = 450000;
constexpr int32_t kLeastDefaultSampling = 7;
constexpr int32_t kMaxZoomHeight = 256;
// Marks that no exposure mode is saved; RestoreExposureMode then writes nothing to the body.
constexpr int32_t kNoExposureMode = 255;
constexpr int32_t kLevelOffsetSensorType = 6;
constexpr int32_t kDefaultLevelOffset = 150;
constexpr int32_t kBodyWithoutShotCheck = 125;
constexpr uint32_t kFeatureKeepsBodyAperture = 8;
// Frames larger than this are no live-video frames.
constexpr int64_t kLargestFrameBytes = int64_t(256) << 20;
// Waits of the reset exposure and of an open transfer, on the device's clock.
constexpr uint32_t kWaitStepMs = 10;
// Bounds each wait loop to 3000 steps of 10 ms; the loops simply end at the limit, so callers go
// on without being told of a timeout.
constexpr uint32_t kLongestWaitMs = 30000;

bool IsHalvedSensor(int32_t sensorType)
{
    // Setting bit 1 maps 12 (1100) to 14 (1110) and leaves 14 as it is, so these two types are the
    // only ones that pass.
    return (sensorType | 2) == 14;
}

void LogLine(const char* text)
{
    if (gDebugManager)
        gDebugManager->Log("%s", text);
}

}   // namespace

CVideoCamera::CVideoCamera(CCamera* camera, int32_t target) : fCamera(camera)
{
    // The zeroed window widths matter later: ResetGeometry(0) finds no plausible overview window
    // to keep and computes the sampling afresh.
    for (sModeRecord& record : fModes)
        std::memset(static_cast<void*>(&record.fParameters), 0, sizeof record.fParameters);
    ReadActiveArea();
    sLiveVideoParameters& detail = fModes[kDetail].fParameters;
    detail.fWindowCount = 1;
    // The first detail window starts as a point at the centre of the active area, with zero size,
    // so SetZoomSize grows it evenly to both sides.
    detail.fWindowLefts[0] = (fActiveArea.fRight + fActiveArea.fLeft) / 2;
    detail.fWindowTops[0] = (fActiveArea.fBottom + fActiveArea.fTop) / 2;
    ResetGeometry(target);
}

// Live video stops first; the owned arrays go with their members.
CVideoCamera::~CVideoCamera()
{
    // This must precede freeing the frame buffer, because draining an open transfer hands
    // fDataStart to the hardware.
    Stop();
    fLinearTable.reset();
    FreeFrameBuffer();
    fColumnBitmap.reset();
    fFocusPatch.reset();
}

// ---- Helpers ----

CCameraHW* CVideoCamera::HW() const
{
    return fCamera ? fCamera->GetHW() : nullptr;
}

int32_t CVideoCamera::SensorType() const
{
    return fCamera ? fCamera->GetSensorType() : CCamera::kNoSensorType;
}

bool CVideoCamera::IsNewBack()
{
    CCameraHW* hw = HW();
    if (!hw)
        return false;
    const int32_t backType = hw->GetBackType();
    return backType >= 50 && backType <= 53;
}

int32_t CVideoCamera::Rotation() const
{
    const CRawImageBuffer* raw = fCamera ? fCamera->GetRawBuffer() : nullptr;
    return raw ? raw->GetRotation() : 0;
}

// Keeps only the size of the raw buffer's active rectangle and moves its origin to 0,0. Without a
// raw buffer the area is empty. For sensor types 12 and 14 only fActiveHeight is halved;
// fActiveArea keeps the full height.
void CVideoCamera::ReadActiveArea()
{
    const CRawImageBuffer* raw = fCamera ? fCamera->GetRawBuffer() : nullptr;
    const CXRect active = raw ? raw->GetActiveRect() : CXRect(0, 0, 0, 0);
    fActiveArea = CXRect(0, 0, std::max(active.GetWidth(), 0), std::max(active.GetHeight(), 0));
    fActiveHeight = fActiveArea.GetHeight();
    if (IsHalvedSensor(SensorType()))
        fActiveHeight /= 2;
}

uint32_t CVideoCamera::EffectiveAperture(const sModeRecord& record)
{
    return record.fAperture == kFallbackRational ? record.fFallbackAperture : record.fAperture;
}

// With the count back at zero, AddFocusValue starts again at the first slot.
void CVideoCamera::ClearFocusHistory()
{
    fFocusCount = 0;
    std::fill(std::begin(fFocusRing), std::end(fFocusRing), 0.0);
}

void CVideoCamera::ResetVotes()
{
    fVoteThreshold = 3;
    fVoteCount = 0;
    fFramesSinceAdjust = 0;
}

void CVideoCamera::FreeFrameBuffer()
{
    fFrameBuffer.reset();
    fFrameEnd = nullptr;
    fDataStart = nullptr;
    fFrameBufferBytes = 0;
}

// Rounds up to whole 512-byte units: 1000 gives 1511 / 512 = 2 units, so 1024, while 1024 stays
// 1024. Negative input counts as zero.
int64_t CVideoCamera::WholeUnits(int32_t frameBytes)
{
    return (int64_t(std::max(frameBytes, 0)) + 511) / 512 * 512;
}

// The distance between the two halves. It follows the current mode's frame size and fLeadingSkip,
// so the position of the second half moves whenever either changes.
int64_t CVideoCamera::HalfBytes() const
{
    return WholeUnits(fModes[fMode & 1].fParameters.fFrameBytes) + fLeadingSkip;
}

// Adds a margin of one row plus 40 bytes at either end of the two halves. For a row width of 1000,
// 1000000 frame bytes and no split, each half takes 1000448 bytes and the total is 2000896 + 80 +
// 4000 = 2004976.
int64_t CVideoCamera::FrameBufferSize(const sLiveVideoParameters& p)
{
    const int64_t skip = p.fSplitPosition > 0 ? 2 * int64_t(p.fRowWidth) : 0;
    return (WholeUnits(p.fFrameBytes) + skip) * 2 + 80 + 4 * int64_t(p.fRowWidth);
}

// The old buffer is released before the new one is requested, so a failed allocation leaves all
// buffer pointers null and the size zero. The memory comes zeroed.
bool CVideoCamera::AllocateFrameBuffer(const sLiveVideoParameters& p)
{
    FreeFrameBuffer();
    fLeadingSkip = p.fSplitPosition > 0 ? 2 * p.fRowWidth : 0;
    const int64_t size = FrameBufferSize(p);
    fFrameBuffer.reset(new (std::nothrow) uint8_t[size_t(size)]());
    if (!fFrameBuffer)
        return false;
    fFrameBufferBytes = int32_t(size);
    fFrameEnd = fFrameBuffer.get() + size;
    // The data begins after the front margin, which depends on the row width at allocation time;
    // ApplyParameters has to allow for that when it keeps a buffer.
    fDataStart = fFrameBuffer.get() + 2 * p.fRowWidth + 40;
    return true;
}

bool CVideoCamera::IsColumnDefective(int32_t column) const
{
    if (!fColumnBitmap || column < 0 || column >= fColumnBitmapBytes * 8)
        return false;
    // Columns are stored from the highest bit down: column 10 is byte 1, mask 0x80 >> 2 = 0x20.
    return (fColumnBitmap[column >> 3] & (0x80u >> (column & 7))) != 0;
}

void CVideoCamera::ClearColumnBitmap()
{
    fColumnBitmapBytes = (std::max(fActiveArea.GetWidth(), 0) + 7) / 8;
    // At least one byte is allocated even for an empty area; fColumnBitmapBytes stays 0 then, so
    // lookups still answer false.
    fColumnBitmap = std::make_unique<uint8_t[]>(size_t(std::max(fColumnBitmapBytes, 1)));
}

void CVideoCamera::MarkColumn(int32_t column)
{
    // Both limits are needed: the active area can be read again after the bitmap was sized, and
    // the last byte can hold bits beyond the area's width.
    if (fColumnBitmap && column >= 0 && column < fActiveArea.GetWidth() && column < fColumnBitmapBytes * 8)
        fColumnBitmap[column >> 3] |= uint8_t(0x80u >> (column & 7));
}

const uint8_t* CVideoCamera::GetHalfData(int32_t half) const
{
    if (!fDataStart)
        return nullptr;
    // Any non-zero argument selects the second half. The skip is added for both, since each half
    // has its own leading skip.
    return fDataStart + fLeadingSkip + (half ? HalfBytes() : 0);
}

// ---- Geometry ----

namespace {

void CopyWindows(const sLiveVideoParameters& from, sLiveVideoParameters& to)
{
    to.fWindowCount = from.fWindowCount;
    std::copy(std::begin(from.fWindowTops), std::end(from.fWindowTops), std::begin(to.fWindowTops));
    std::copy(std::begin(from.fWindowLefts), std::end(from.fWindowLefts), std::begin(to.fWindowLefts));
    std::copy(std::begin(from.fWindowHeights), std::end(from.fWindowHeights), std::begin(to.fWindowHeights));
    std::copy(std::begin(from.fWindowWidths), std::end(from.fWindowWidths), std::begin(to.fWindowWidths));
}

}   // namespace

// ApplyParameters keeps the requested windows in fAsked, because the record then holds the block
// as it stands after the write. Code that edits windows comes through here first, so it works on
// what was asked for and not on adjusted values. Only the windows are put back, and a second call
// changes nothing.
sLiveVideoParameters& CVideoCamera::Asked(sModeRecord& record)
{
    if (record.fHasAsked) {
        CopyWindows(record.fAsked, record.fParameters);
        record.fHasAsked = false;
    }
    return record.fParameters;
}

// A positive target is the wanted number of overview samples. A target of 0 keeps the present
// sampling if the overview window is plausible, and otherwise falls back to kDefaultTarget.
void CVideoCamera::ResetGeometry(int32_t target)
{
    // 1.
    ReadActiveArea();
    const int32_t width = fActiveArea.GetWidth();
    const int32_t height = fActiveArea.GetHeight();

    // 2. The overview's sampling is kept for a window of a plausible size.
    const sLiveVideoParameters& overview = Asked(fModes[kOverview]);
    const bool keep = target == 0 && overview.fWindowWidths[0] > 10 && overview.fWindowWidths[0] < width / 3 &&
                      overview.fWindowHeights[0] > 10 && overview.fWindowHeights[0] < height / 3;
    // These are copied now because overview refers to the record that step 4 overwrites with the
    // detail record.
    const int32_t keptSampling = overview.fSamplingFactor;
    const int32_t keptFirstSampling = overview.fFirstSamplingFactor;

    // 3. The detail record.
    sModeRecord& detail = fModes[kDetail];
    Asked(detail);
    detail.fFallbackAperture = kDetailFallbackAperture;
    detail.fAperture = gPreferences ? uint32_t(gPreferences->GetLiveVideoDetailAperture()) : kFallbackRational;
    // Zero frame bytes mean that no block has been accepted yet; FrameReady reads nothing in that
    // state. The overview inherits it through the copy.
    detail.fParameters.fFrameBytes = 0;
    detail.fColorMatrix = DefaultLiveVideoColorMatrix();
    int32_t levelOffset = kDefaultLevelOffset;
    if (gCameraPreferences) {
        // For this sensor type the preference itself is overwritten with 500, so later readers of
        // fLiveVideoLevelOffset see that value too.
        if (SensorType() == kLevelOffsetSensorType)
            gCameraPreferences->fLiveVideoLevelOffset = 500;
        levelOffset = gCameraPreferences->fLiveVideoLevelOffset;
    }
    // With an active height of 4096 and an offset of 150 this gives 2048 / 15 = 136, plus 150 =
    // 286. Sensor types 12 and 14 enter with their halved height.
    detail.fParameters.fInterval = (fActiveHeight - 2048) / 15 + levelOffset;

    // 4. The overview record starts as a copy of it.
    fModes[kOverview] = detail;
    fModes[kOverview].fAperture =
        gPreferences ? uint32_t(gPreferences->GetLiveVideoOverviewAperture()) : kFallbackRational;
    fMode = kOverview;

    // 5. The overview covers the whole area at the sampling factor.
    int32_t s = keptSampling;
    int32_t first = keptFirstSampling;
    if (!keep) {
        const int32_t wanted = target > 0 ? target : kDefaultTarget;
        const double area = double(width) * double(height);
        // Yields an odd factor near the square root of area over target. For 8000 x 6000 and
        // 450000 the root is 10.33; half of it, rounded, is 5, so s = 11 and the overview becomes
        // 727 x 545. The minimum of 7 applies only when no target was given.
        s = 2 * int32_t(std::floor(0.5 * std::sqrt(area / wanted) + 0.5)) + 1;
        if (target <= 0 && s < kLeastDefaultSampling)
            s = kLeastDefaultSampling;
        first = s;
    }
    sLiveVideoParameters& p = fModes[kOverview].fParameters;
    p.fWindowCount = 1;
    p.fWindowLefts[0] = fActiveArea.fLeft;
    p.fWindowTops[0] = fActiveArea.fTop;
    p.fWindowWidths[0] = width / std::max(s, 1);
    p.fWindowHeights[0] = height / std::max(s, 1);
    p.fSamplingFactor = s;
    p.fFirstSamplingFactor = first > 0 ? first : s;

    // 6. Detail windows of 256 x 256, the first centred.
    SetZoomSize(CXPoint(256, 256));
    // This needs the window size set just before, since the corner is found by subtracting half of
    // it from the mapped point.
    SetZoomCenter(Matrix2x1(0.5, 0.5), 0);
}

void CVideoCamera::SetSampling(int32_t sampling)
{
    // The floor of 1 protects the divisions below. Origins are sensor positions while widths and
    // heights count samples: 8000 columns at a factor of 4 give a width of 2000.
    const int32_t s = std::max(sampling, 1);
    sLiveVideoParameters& p = Asked(fModes[kOverview]);
    p.fSamplingFactor = s;
    p.fFirstSamplingFactor = s;
    p.fWindowLefts[0] = fActiveArea.fLeft;
    p.fWindowTops[0] = fActiveArea.fTop;
    p.fWindowWidths[0] = fActiveArea.GetWidth() / s;
    p.fWindowHeights[0] = fActiveArea.GetHeight() / s;
}

void CVideoCamera::ResetColorMatrix(int32_t mode)
{
    fModes[mode & 1].fColorMatrix = DefaultLiveVideoColorMatrix();
}

// The size is given in the orientation of the output and is turned into sensor rows and columns
// first. The height limit comes after the swap and so limits sensor rows: 400 x 300 at 90 degrees
// becomes 300 wide and 400, cut to 256, high.
void CVideoCamera::SetZoomSize(const CXPoint& size)
{
    int32_t width = size.fX, height = size.fY;
    const int32_t rotation = Rotation();
    if (rotation == 90 || rotation == 270)
        std::swap(width, height);
    height = std::min(height, kMaxZoomHeight);
    // Keeping the size within the area guarantees that the right and bottom limits below do not
    // fall under the area's origin.
    width = std::clamp(width, 0, fActiveArea.GetWidth());
    height = std::clamp(height, 0, fActiveArea.GetHeight());

    sLiveVideoParameters& p = Asked(fModes[kDetail]);
    const int32_t windows = std::clamp(p.fWindowCount, 1, 3);
    for (int32_t i = 0; i < windows; ++i) {
        // Each window keeps its centre: left 1000 with width 256 becomes 1064 when the width
        // shrinks to 128. Near an edge the window is pushed back inside instead.
        int32_t left = p.fWindowLefts[i] + (p.fWindowWidths[i] - width) / 2;
        int32_t top = p.fWindowTops[i] + (p.fWindowHeights[i] - height) / 2;
        left = std::min(std::max(left, fActiveArea.fLeft), fActiveArea.fRight - width);
        top = std::min(std::max(top, fActiveArea.fTop), fActiveArea.fBottom - height);
        p.fWindowLefts[i] = left;
        p.fWindowTops[i] = top;
        p.fWindowWidths[i] = width;
        p.fWindowHeights[i] = height;
    }
    p.fSamplingFactor = 1;
    p.fFirstSamplingFactor = 1;
}

CTemplateRect<double> CVideoCamera::GetZoomRect(int32_t window)
{
    const sModeRecord& record = fModes[kDetail];
    // While requested windows are stored they are used, so the result does not depend on how the
    // block was adjusted. Reading them without Asked() leaves the record unchanged.
    const sLiveVideoParameters& p = record.fHasAsked ? record.fAsked : record.fParameters;
    const int32_t i = std::clamp(window, 0, 2);
    const double width = std::max(fActiveArea.GetWidth(), 1);
    const double height = std::max(fActiveArea.GetHeight(), 1);
    // The result is a fraction of the active area in sensor orientation: left 3872 and width 256
    // in 8000 columns give 0.484 to 0.516. The divisors are at least 1, so an empty area does not
    // divide by zero.
    const double left = (p.fWindowLefts[i] - fActiveArea.fLeft) / width;
    const double top = (p.fWindowTops[i] - fActiveArea.fTop) / height;
    return CTemplateRect<double>(left, top, left + p.fWindowWidths[i] / width, top + p.fWindowHeights[i] / height);
}

Matrix3x3 DefaultLiveVideoColorMatrix()
{
    return Matrix3x3(1.6, -0.2, -0.4, -0.1, 1.2, -0.1, -0.2, -0.4, 1.6);
}

// Leaves only the peak of the recent values in the ring, the other slots being zero. After 3, 8, 5
// only the 8 remains, in slot 1; it ages out when the count returns to that slot, with the ninth
// value. The count keeps rising and must not be negative.
void AddFocusValue(double (&ring)[7], int32_t& count, double value)
{
    ring[count % 7] = value;
    ++count;
    double* peak = std::max_element(std::begin(ring), std::end(ring));
    for (double& entry : ring)
        if (&entry != peak)
            entry = 0.0;
}

// Works with the centre row of a window and returns the row to use. A window equal to the count is
// appended with the size of its predecessor, so the caller must have limited window to 0..2 and to
// at most the count.
int32_t PlaceDetailWindowRow(sLiveVideoParameters& p, int32_t window, int32_t row)
{
    const int32_t count = std::clamp(p.fWindowCount, 1, 3);
    const int32_t i = window;
    if (i == count) {
        p.fWindowWidths[i] = p.fWindowWidths[i - 1];
        p.fWindowHeights[i] = p.fWindowHeights[i - 1];
        p.fWindowCount = count + 1;
    }
    if (i >= 1) {
        const int32_t c = p.fWindowTops[i - 1];
        const int32_t d = p.fWindowHeights[i - 1];
        const int32_t e = p.fWindowHeights[i];
        // A window that would leave a gap is pulled against its predecessor. With c = 1000 and d =
        // e = 256, row 500 becomes 872, covering 744 to 1000, and row 2000 becomes 1384, covering
        // 1256 to 1512. Row 1100 overlaps and is kept.
        if (row < c - d / 2 && row + e / 2 < c)
            return c - e / 2;
        if (row > c - d / 2 && c + d < row - e / 2)
            return c + d + e / 2;
    }
    return row;
}

// Centres an existing window on the point, or appends the next one, up to three. Returns the
// mapped sensor column, or 0 when the window index is refused; in that case no window is moved.
double CVideoCamera::SetZoomCenter(const Matrix2x1& point, int32_t window)
{
    sLiveVideoParameters& p = Asked(fModes[kDetail]);
    const int32_t count = std::clamp(p.fWindowCount, 1, 3);
    if (window < 0 || window > count || window > 2)
        return 0;
    // The mapping comes before the row placement, which compares sensor rows with the previous
    // window's top and height.
    const CXPoint mapped = MapPointToSensor(point, -1);
    const int32_t i = window;
    const int32_t y = PlaceDetailWindowRow(p, i, mapped.fY);
    int32_t left = mapped.fX - p.fWindowWidths[i] / 2;
    int32_t top = y - p.fWindowHeights[i] / 2;
    left = std::max(left, fActiveArea.fLeft);
    top = std::max(top, fActiveArea.fTop);
    // The far edge is applied last, so it wins if a window does not fit between both limits.
    left = std::min(left, fActiveArea.fRight - p.fWindowWidths[i]);
    top = std::min(top, fActiveArea.fBottom - p.fWindowHeights[i]);
    CCameraHW* hw = HW();
    if (hw && hw->GetDeviceType() == 4)
        left += p.fSensorGeometry[1];
    p.fWindowLefts[i] = left;
    p.fWindowTops[i] = top;
    // Values gathered at the old position would otherwise stay in the ring as a peak that the new
    // position is measured against.
    ClearFocusHistory();
    return double(mapped.fX);
}

CXPoint CVideoCamera::GetFrameSize()
{
    const sLiveVideoParameters& p = Current().fParameters;
    // The trim is taken off both ends, so a height of 300 with a trim of 2 gives 296. It is
    // removed before the swap because it concerns sensor rows.
    CXPoint size(p.fWindowWidths[0], p.fWindowHeights[0] - 2 * p.fVerticalTrim);
    const int32_t rotation = Rotation();
    if (rotation == 90 || rotation == 270)
        std::swap(size.fX, size.fY);
    return size;
}

// ---- Calibration and aperture ----

void CVideoCamera::SetCalibration(const CMorvaneCFCalibration& calibration)
{
    // Starting from an empty bitmap removes the marks of an earlier calibration. Both column lists
    // are then marked in the same bitmap, so a lookup cannot tell which list a column came from.
    ClearColumnBitmap();
    const sDefectColumnRecord* lists[2] = {calibration.GetDefectColumns(), calibration.GetLowerDefectColumns()};
    const int32_t counts[2] = {calibration.GetDefectColumnCount(), calibration.GetLowerDefectColumnCount()};
    for (int32_t l = 0; l < 2; ++l) {
        if (!lists[l])
            continue;
        for (int32_t k = 0; k < counts[l]; ++k) {
            // Only these kinds mark a column as defective; entries of other kinds are passed over.
            switch (lists[l][k].fKind) {
            case 1:
            case 2:
            case 3:
            case 5:
            case 7:
            case 8:
                MarkColumn(lists[l][k].fColumn);
                break;
            default:
                break;
            }
        }
    }
    const uint16_t* words = calibration.GetHeaderWords();
    if (!words) {
        // Without a valid header neither the offset nor the table can be trusted.
        fColumnOffset = 0;
        fLinearTable.reset();
        return;
    }
    // With words[29] = 100 and words[24] = 20 the offset is 80 on a new back and 92 on others.
    fColumnOffset = int32_t(words[29]) + (IsNewBack() ? 0 : 12) - int32_t(words[24]);
    if (IsHalvedSensor(words[33])) {
        const uint16_t* table = calibration.GetLinearisation(0);
        if (!table) {
            fLinearTable.reset();
        } else {
            fLinearTable = std::make_unique<int16_t[]>(65536);
            // Stores the bit pattern of the doubled value in a signed entry: 20000 becomes 40000
            // and is held as -25536, so it must be read back as unsigned to give 40000. The source
            // table must have 65536 entries.
            for (int32_t i = 0; i < 65536; ++i)
                fLinearTable[i] = int16_t(uint16_t(2 * table[i]));
        }
    }
}

// Stores the value in the current mode's record and in that mode's preference, then sends it to
// the body. kFallbackRational is stored but not sent from here.
void CVideoCamera::SetAperture(uint32_t aperture)
{
    Current().fAperture = aperture;
    if (gPreferences) {
        if (fMode == kDetail)
            gPreferences->SetLiveVideoDetailAperture(int32_t(aperture));
        else
            gPreferences->SetLiveVideoOverviewAperture(int32_t(aperture));
    }
    CCameraHW* hw = HW();
    if (aperture == kFallbackRational || !hw || !hw->IsBodyOptionB())
        return;
    if (IsRunning() && !hw->SupportsLiveVideoMode(4)) {
        // The body takes the aperture only while the stream stands.
        DrainTransfer();
        // The drain has to come first, so that no half-read frame is left open when the stream
        // stops.
        hw->RunStopLiveVideo(false);
        // Drops the running and reading state but keeps the note that a finished frame is
        // available.
        fStatus &= kFrameAvailable;
        hw->WriteCameraApertureRational(aperture, true);
        if (hw->RunStopLiveVideo(true) == 0) {
            fStatus = kRunning;
        } else {
            fStatus &= kFrameAvailable;
            // Live video has stopped: the controller must not stay busy for it.
            RestoreExposureMode();
            if (fCamera)
                fCamera->SetBusy(false);
        }
        return;
    }
    hw->WriteCameraApertureRational(aperture, true);
}

uint32_t CVideoCamera::GetAperture()
{
    return Current().fAperture;
}

bool CVideoCamera::IsRunning()
{
    return (fStatus & kRunning) != 0;
}

bool CVideoCamera::IsCMos()
{
    return false;
}

bool CVideoCamera::HasLiveVideoFormat(int32_t* format)
{
    CCameraHW* hw = HW();
    if (!hw || !hw->IsOpen() || hw->GetLiveVideoSupport() <= 0)
        return false;
    // The output is written only on success; callers must not read it after a false result.
    if (format)
        *format = hw->GetLiveVideoFormat();
    return true;
}

// ---- Modes ----

bool CVideoCamera::SetMode(int32_t mode)
{
    mode &= 1;
    if (mode != fMode) {
        // While live video runs, only the wish is recorded. ApplyPendingChanges makes the switch
        // at the next frame signal, since changing fMode during a frame would change its length
        // and its place in the buffer.
        fModeChangePending = true;
        ClearFocusHistory();
        ResetVotes();
        // Returning to the overview discards additional detail windows, so the next detail view
        // starts with one.
        if (mode == kOverview)
            Asked(fModes[kDetail]).fWindowCount = 1;
        // With no stream there is no frame boundary to wait for, so the mode changes at once. The
        // buffer goes too, as its halves were laid out for the other mode's frame size.
        if (!IsRunning()) {
            fMode = uint16_t(mode);
            fModeChangePending = false;
            FreeFrameBuffer();
        } else {
            fParametersChanged = true;
        }
    }
    return fModeChangePending;
}

// ---- Start and stop ----

bool CVideoCamera::IsReadyForLiveVideo()
{
    CCameraHW* hw = HW();
    if (!fCamera || !hw || !hw->IsOpen())
        return false;
    if (fCamera->IsBusy() || fCamera->HasPendingCapture())
        return false;
    if (IsNewBack() && hw->GetCameraBodyType() != kBodyWithoutShotCheck) {
        // The check of whether a shot is possible applies only to new backs whose body type is not
        // 125.
        char text[256] = {};
        if (!hw->AbleToShoot(0, false, text, int32_t(sizeof text), 0))
            return false;
    }
    return true;
}

void CVideoCamera::RestoreExposureMode()
{
    CCameraHW* hw = HW();
    if (hw && fSavedExposureMode != kNoExposureMode)
        hw->WriteExposureMode(fSavedExposureMode);
    // Forgetting the saved mode makes a second call harmless: it writes nothing.
    fSavedExposureMode = kNoExposureMode;
}

// Returns whether live video is running afterwards, so a call while it already runs returns true
// and changes nothing.
bool CVideoCamera::Start()
{
    if (IsRunning() || !IsReadyForLiveVideo())
        return IsRunning();
    CCameraHW* hw = HW();

    // 1.
    fStatus = 0;
    // Set only after the readiness test, which refuses a busy camera. From here on, each way out
    // must release it: the failure path below, Stop, or a failed restart in SetAperture.
    fCamera->SetBusy(true);

    // 2. The body leaves its exposure program to the host.
    if (hw->IsBodyOptionB()) {
        // The mode is remembered before it is replaced by 0, so Stop or the failure path can put
        // it back.
        fSavedExposureMode = fCamera->GetExposureMode();
        if (fSavedExposureMode != kNoExposureMode && fSavedExposureMode != 0)
            hw->WriteExposureMode(0);
        hw->WriteCameraApertureRational(EffectiveAperture(Current()), true);
    }

    // 3. The orientation of the output.
    if (CRawImageBuffer* raw = fCamera->GetRawBuffer())
        raw->SetRotation(hw->GetOrientationAngle());

    // 4.
    if (ApplyParameters() && hw->RunStopLiveVideo(true) == 0) {
        if (CRawImageBuffer* raw = fCamera->GetRawBuffer())
            raw->SetHeaderValue(0);
        fStatus |= kRunning;
    }

    // 5.
    ResetVotes();

    if (!IsRunning()) {
        // A start that failed leaves neither the busy flag nor the body's exposure program behind.
        fStatus &= kFrameAvailable;
        FreeFrameBuffer();
        // A saved mode of 0 was not replaced, so there is nothing to write back; the marker is
        // still reset below.
        if (fSavedExposureMode != 0)
            RestoreExposureMode();
        fSavedExposureMode = kNoExposureMode;
        fCamera->SetBusy(false);
    }
    return IsRunning();
}

// Returns false if nothing was running. Otherwise the transfer is closed before the stream stops,
// the body's settings are restored, and the busy flag is released last, so that a reset exposure
// still runs under it.
bool CVideoCamera::Stop()
{
    CCameraHW* hw = HW();
    if (!IsRunning() || !hw || !fCamera) {
        fStatus &= kFrameAvailable;
        return false;
    }
    DrainTransfer();
    if (!hw->SupportsFeature(kFeatureKeepsBodyAperture)) {
        struct {
            sBackBodySettings fBody;
            uint8_t fReserve[256];
        } copy{};
        // The body's own aperture is read back and written while the stream still runs; zero is
        // treated as no value.
        if (hw->CopyCameraBodyStatus(&copy) && copy.fBody.fAperture != 0)
            hw->WriteCameraApertureRational(copy.fBody.fAperture, true);
    }
    hw->RunStopLiveVideo(false);
    fStatus &= kFrameAvailable;
    // The aperture for normal pictures follows once the stream has stopped; zero again means there
    // is nothing to write.
    if (const uint32_t aperture = fCamera->GetCameraAperture())
        hw->WriteCameraApertureRational(aperture, true);
    RestoreExposureMode();
    if (hw->IsSingleFrameLiveVideo())
        TakeResetExposure();
    return fCamera->SetBusy(false);
}

// Takes one picture with a back exposure of 0 and releases its buffers. It blocks the caller for
// up to about 30 seconds before the picture and as long again while waiting for it.
void CVideoCamera::TakeResetExposure()
{
    CCameraHW* hw = HW();
    if (!hw)
        return;
    for (uint32_t waited = 0; !hw->CaptureIntervalElapsed() && waited < kLongestWaitMs; waited += kWaitStepMs)
        DelayMilliseconds(kWaitStepMs);
    const uint32_t exposure = hw->GetBackExposure();
    hw->SetBackExposure(0);
    const int32_t taken = hw->TakePicture(0, 0, 0, 1, -1, false);
    // The exposure is put back right after the request, whether or not it succeeded, so it does
    // not depend on the wait below.
    hw->SetBackExposure(exposure);
    if (taken == 0) {
        int32_t status = 0, percent = 0;
        for (uint32_t waited = 0; waited < kLongestWaitMs; waited += kWaitStepMs) {
            if (hw->PictureReady(status, percent))
                break;
            DelayMilliseconds(kWaitStepMs);
        }
    }
    hw->ReleaseBuffers();
}

// Closes whatever transfer is open, so that parameters can be written or the stream stopped. A
// frame that was only partly read is given up.
void CVideoCamera::DrainTransfer()
{
    CCameraHW* hw = HW();
    if (!hw)
        return;
    for (uint32_t waited = 0; hw->PollAsyncCommand() && waited < kLongestWaitMs; waited += kWaitStepMs)
        DelayMilliseconds(kWaitStepMs);
    // A transfer is open either in the middle of a frame or when its closing read is still owed.
    if ((fStatus & kReading) || fContinuation) {
        uint8_t none = 0;
        int32_t length = 0;
        bool last = true;
        // A read of length 0 asks for no data; the local byte only supplies an address when there
        // is no buffer.
        hw->ReadData(fDataStart ? fDataStart : &none, &length, false, &last, false, false);
        fStatus &= uint16_t(~(kReading | kStartFrame | kBlockCounter));
        fContinuation = false;
    }
}

// ---- Parameters ----

bool CVideoCamera::FrameFitsBlock(const sLiveVideoParameters& p, const char** reason) const
{
    // Pixels take two bytes. The sums are made in 64 bits so that large values in the block cannot
    // overflow before they are compared.
    const int64_t rowBytes = 2 * int64_t(p.fRowWidth);
    if (p.fRowWidth <= 0) {
        *reason = "row width";
        return false;
    }
    // An odd length is refused because it cannot hold whole two-byte pixels.
    if (p.fFrameBytes <= 0 || p.fFrameBytes > kLargestFrameBytes || (p.fFrameBytes & 1)) {
        *reason = "frame bytes";
        return false;
    }
    if (p.fRowCount < 0 || p.fFirstImageRow < 0 || p.fReferenceRowCount < 0 || p.fVerticalTrim < 0) {
        *reason = "rows";
        return false;
    }
    // The rows the block describes, dark reference rows included, must lie inside the frame; a
    // four-output frame with a vertical trim leaves out the trimmed row at each end of both
    // halves, as its reordering reads it. The frame holds no more than the image with dark rows
    // before and after it (each at most the larger of the two counts) and one transfer unit.
    const bool fourOutputs = p.fSplitPosition > 0 && p.fQuadrantSplitRow > 0;
    const int64_t trimmed = fourOutputs ? 2 * int64_t(p.fVerticalTrim) : 0;
    const int64_t described = int64_t(p.fFirstImageRow) + p.fRowCount;
    // Without this test a trim larger than the described rows would make the count negative and
    // slip past the comparison below.
    if (trimmed > described) {
        *reason = "rows";
        return false;
    }
    const int64_t rows = described - trimmed + p.fReferenceRowCount;
    if (rows * rowBytes > p.fFrameBytes) {
        *reason = "reference rows beyond the frame";
        return false;
    }
    // With a row width of 1000, first row 20, 500 rows and 10 reference rows, a frame must hold at
    // least 530 rows, or 1060000 bytes. At most it may hold 540 rows plus one more row, or 1082000
    // bytes.
    const int64_t largest = (int64_t(p.fRowCount) + 2 * int64_t(std::max(p.fFirstImageRow, p.fReferenceRowCount))) * rowBytes;
    if (p.fFrameBytes > largest + std::max<int64_t>(rowBytes, 512)) {
        *reason = "more frame bytes than asked for";
        return false;
    }
    return true;
}

// Sends the current mode's block to the back, checks the block as it then stands and prepares a
// matching buffer. On false no frame buffer is left, and FrameReady then reads nothing. It must
// run between frames, as the buffer may be replaced.
bool CVideoCamera::ApplyParameters()
{
    CCameraHW* hw = HW();
    sModeRecord& record = Current();
    sLiveVideoParameters& p = Asked(record);
    // This copy is taken before the top window is extended and before the write, so it holds the
    // windows exactly as requested.
    const sLiveVideoParameters asked = p;

    // 1.
    p.fFrameKind = 4;
    fColorBorder = 1;
    // Must come before the new block is written, since an open transfer still belongs to the old
    // one.
    DrainTransfer();
    fTopTrim = 0;

    // 2. At full resolution the rows above the top window are read as well.
    int32_t firstRowTrim = 0;
    int32_t topWindow = -1, extension = 0;
    if (p.fSamplingFactor == 1) {
        const int32_t sensorType = SensorType();
        const bool split = sensorType != 12 && sensorType != 14;
        const bool newBack = IsNewBack();
        if (split || newBack) {
            const bool newUnsplit = newBack && !split;
            // Types 12 and 14 on a new back get 130 additional rows, none of them cut from the
            // image rows; the other cases get 20, and the first image row moves down by 20.
            fTopTrim = newUnsplit ? 130 : 20;
            firstRowTrim = newUnsplit ? 0 : 20;
            const int32_t windows = std::clamp(p.fWindowCount, 1, 3);
            topWindow = 0;
            for (int32_t i = 1; i < windows; ++i)
                if (p.fWindowTops[i] < p.fWindowTops[topWindow])
                    topWindow = i;
            // The extension stops at row 0: a window at row 8 with a trim of 20 is extended by 8,
            // one at row 1000 by the full 20.
            extension = std::clamp(std::min(fTopTrim, p.fWindowTops[topWindow]), 0, fTopTrim);
            p.fWindowTops[topWindow] -= extension;
            p.fWindowHeights[topWindow] += extension;
        }
    }

    // 3.
    bool accepted = hw && hw->WriteLiveVideoParameters(p) == 0;
    CopyWindows(asked, record.fAsked);
    record.fHasAsked = true;
    if (topWindow >= 0) {
        // Takes the extension back out of the record, so that its window describes the image area
        // again and not the additional rows above it.
        p.fWindowTops[topWindow] += extension;
        p.fWindowHeights[topWindow] -= extension;
    }
    fTrimmedWindow = topWindow;
    fTrimmedRows = topWindow >= 0 ? extension : 0;
    if (accepted && firstRowTrim > 0) {
        // Moves the start of the image past the additional rows: first row 10 with 276 rows
        // becomes first row 30 with 256. The sum stays the same, so the end of the image does not
        // move.
        p.fFirstImageRow += firstRowTrim;
        p.fRowCount -= firstRowTrim;
    }
    const char* reason = nullptr;
    if (accepted && !FrameFitsBlock(p, &reason)) {
        if (gDebugManager)
            gDebugManager->Log("CVideoCamera::ApplyParameters() refused: %s (%d x %d rows, first %d, references %d, "
                               "bytes=%d)",
                               reason, p.fRowWidth, p.fRowCount, p.fFirstImageRow, p.fReferenceRowCount,
                               p.fFrameBytes);
        accepted = false;
    }

    // 4.
    if (fModeChangePending && hw) {
        // Only a mode change sends the aperture here. The fallback goes to any body, the mode's
        // own value only to one with option B.
        if (record.fAperture == kFallbackRational)
            hw->WriteCameraApertureRational(record.fFallbackAperture, true);
        else if (hw->IsBodyOptionB())
            hw->WriteCameraApertureRational(record.fAperture, true);
    }

    // 5. The double buffer: two frames, each after a leading skip and with room for the whole
    // 512-byte unit its last bytes arrive in.
    fLeadingSkip = p.fSplitPosition > 0 ? 2 * p.fRowWidth : 0;
    const int64_t size = accepted ? FrameBufferSize(p) : 0;
    // A kept buffer keeps its data start: it must hold the block's layout from there.
    const bool tooSmall =
        fFrameBuffer && (fFrameBufferBytes < size || fFrameEnd - fDataStart < size - 2 * int64_t(p.fRowWidth) - 40);
    // Total size alone does not decide: a buffer made for wider rows has a later data start and so
    // less room behind it. A mode change replaces the buffer in any case, because its frames
    // belong to the other mode.
    if (!accepted || tooSmall || fModeChangePending)
        FreeFrameBuffer();
    if (accepted && !fFrameBuffer && !AllocateFrameBuffer(p)) {
        FreeFrameBuffer();
        LogLine("CVideoCamera::ApplyParameters() no memory for the frame buffer");
        accepted = false;
    }

    // 6.
    fStatus |= kSkipReport;
    fParametersChanged = false;
    fContinuation = false;
    return accepted;
}

void CVideoCamera::ApplyPendingChanges()
{
    if (!fParametersChanged)
        return;
    if (fModeChangePending)
        fMode ^= 1;
    // fMode must already be switched, since ApplyParameters works on the current record. The
    // pending flag is cleared only afterwards, because ApplyParameters uses it to send the
    // aperture and replace the buffer.
    ApplyParameters();
    fModeChangePending = false;
}

// ---- Reading frames ----

uint8_t* CVideoCamera::TargetHalf()
{
    // kUpperHalf names the half being filled. FrameReady flips it after a whole frame, so the
    // finished frame stays untouched while the next one arrives.
    return fDataStart + fLeadingSkip + ((fStatus & kUpperHalf) ? HalfBytes() : 0);
}

// Reads one block into the half being filled and says how to go on: kMore for another block,
// kContinue when a further call must finish the transfer, kComplete when the frame has ended or
// failed. The offset must lie below the frame size, and the buffer must exist.
CVideoCamera::eBlock CVideoCamera::ReadBlock(int32_t offset, bool* moreData)
{
    CCameraHW* hw = HW();
    const int32_t frameBytes = Current().fParameters.fFrameBytes;
    // With 1000 frame bytes and blocks of 600, the first call asks for 600. The second has 400
    // left, reaches the end and asks for 1024 - 600 = 424.
    int32_t length = std::min(BlockLength(), frameBytes - offset);
    // The back sends whole 512-byte units: the last block asks for the whole unit that carries
    // the frame's tail, which the half has room for.
    if (offset + length >= frameBytes)
        length = int32_t(WholeUnits(frameBytes) - offset);
    const int32_t asked = length;
    bool last = false;
    const int32_t result = hw->ReadData(TargetHalf() + offset, &length, offset == 0, &last, false, false);
    length = std::clamp(length, 0, asked);
    if (moreData)
        *moreData = length > 0;
    // Padding is not counted: of the 424 bytes in the last block only 400 are added, which makes
    // exactly 1000.
    fFrameBytesReceived += std::min(length, frameBytes - offset);
    if (result < 0 && result != 1)
        fFrameFailed = true;
    // A failed read ends the frame at once, even if the back has not marked the last block;
    // FrameReady then discards it.
    if (!last)
        return fFrameFailed ? eBlock::kComplete : eBlock::kMore;
    if (result == 1)
        return eBlock::kContinue;
    return eBlock::kComplete;
}

int32_t CVideoCamera::BlockLength()
{
    CCameraHW* hw = HW();
    const int32_t frameBytes = Current().fParameters.fFrameBytes;
    const int32_t largest = hw ? hw->MaxBlockSize() : 0;
    // If the hardware names no block limit, the whole frame is read in one block.
    return largest > 0 ? std::min(largest, frameBytes) : frameBytes;
}

void CVideoCamera::BeginFrame()
{
    fStatus = uint16_t((fStatus & ~(kStartFrame | kBlockCounter)) | kReading);
    fBlockIndex = 0;
    fFrameBytesReceived = 0;
    fFrameFailed = false;
}

// Advances the reading by at most one step per call and returns true when a new frame should be
// shown. The state between calls lies in fStatus, fBlockIndex and fContinuation. moreData tells
// the caller that bytes arrived and another call is worthwhile at once.
bool CVideoCamera::FrameReady(bool* moreData)
{
    if (moreData)
        *moreData = false;
    CCameraHW* hw = HW();
    if (!hw)
        return false;

    // 1. A frame signal starts the next frame.
    if ((fStatus & kRunning) && !(fStatus & (kReading | kStartFrame)) && hw->LiveVideoReady()) {
        // No frame is open here, so this is the point where a new mode, block or buffer can take
        // effect.
        ApplyPendingChanges();
        fStatus |= kStartFrame | kFrameReceived;
    }
    if (!(fStatus & (kReading | kStartFrame)))
        return false;
    if (!fFrameBuffer || Current().fParameters.fFrameBytes <= 0) {
        // The block was refused: nothing is read.
        fStatus &= uint16_t(~(kReading | kStartFrame | kBlockCounter));
        return false;
    }

    // 2. and 3.
    const int32_t frameBytes = Current().fParameters.fFrameBytes;
    bool complete = false;
    if (fContinuation) {
        fContinuation = false;
        if (!(fStatus & kReading) && !(fStatus & kStartFrame))
            return false;   // the frame was completed before its final read
        // If the frame's last block had already been read, it only needs completing now; no
        // further block is requested.
        complete = (fStatus & kReading) != 0;
    }
    if (!complete) {
        int32_t offset = 0;
        if (fStatus & kStartFrame) {
            BeginFrame();
        } else {
            ++fBlockIndex;
            fStatus = uint16_t((fStatus & ~kBlockCounter) | (fBlockIndex & kBlockCounter));
            // The offset uses fBlockIndex because fStatus holds only the bits of the counter that
            // fit its mask. With blocks of 600 and 1000 bytes, index 1 gives 600 and index 2 is
            // capped at 1000, which completes the frame.
            offset = int32_t(std::min<int64_t>(int64_t(fBlockIndex) * BlockLength(), frameBytes));
        }
        if (offset >= frameBytes) {
            complete = true;
        } else {
            switch (ReadBlock(offset, moreData)) {
            case eBlock::kMore:
                return false;
            case eBlock::kContinue:
                fContinuation = true;
                return false;
            case eBlock::kComplete:
                complete = true;
                break;
            }
        }
    }

    // 4. The frame is complete.
    const bool skip = (fStatus & kSkipReport) != 0;
    // A frame that arrived short, by however few bytes, or failed is not shown; the previous one
    // stays.
    const bool whole = !fFrameFailed && fFrameBytesReceived >= frameBytes;
    // Only a whole frame flips the halves. After a short one the same half is filled again, so the
    // previous picture remains in the other.
    if (whole) {
        ++fFramesRead;
        fStatus = uint16_t(kRunning | kFrameReceived | kFrameAvailable | ((fStatus ^ kUpperHalf) & kUpperHalf));
    } else {
        fStatus = uint16_t(kRunning | kFrameReceived | (fStatus & (kFrameAvailable | kUpperHalf)));
        if (gDebugManager)
            gDebugManager->Log("CVideoCamera::FrameReady() short frame %d of %d bytes", fFrameBytesReceived,
                               frameBytes);
    }
    int32_t none = 0;
    bool last = false;
    // A closing read of length 0 follows each completed frame, short ones included; its answer
    // decides whether the next frame may be started in this call.
    const int32_t closing = hw->ReadData(fDataStart, &none, false, &last, false, false);
    if (closing == 1) {
        fContinuation = true;
        return false;
    }
    // The first frame completed after ApplyParameters is not reported, because kSkipReport was set
    // there; the status written above has dropped the flag by now.
    bool report = whole && !skip;
    if (last) {
        // A frame of the old mode is held back once a switch is waiting.
        report = report && !fModeChangePending;
        // 5. The next frame may already wait: its first block goes into the other half.
        if (hw->LiveVideoReady()) {
            // The finished frame has been dealt with and the next not begun, so pending changes go
            // in before its first block is read.
            ApplyPendingChanges();
            fStatus = uint16_t((fStatus & (kUpperHalf | 0x0300)) | kRunning | kReading | kFrameReceived |
                               kFrameAvailable);
            if (fFrameBuffer && Current().fParameters.fFrameBytes > 0) {
                BeginFrame();
                bool more = false;
                switch (ReadBlock(0, &more)) {
                case eBlock::kMore:
                    break;
                case eBlock::kContinue:
                case eBlock::kComplete:
                    // kReading is set at this point, so the next call takes the continuation
                    // branch and treats the frame as complete without another block.
                    fContinuation = true;   // the next call completes it
                    break;
                }
                if (moreData)
                    *moreData = *moreData || more;
            } else {
                fStatus &= uint16_t(~(kReading | kStartFrame | kBlockCounter));
            }
        }
    }

    // 6.
    if (report && IsDebugKeySet("livevideotimer") && gDebugManager)
        gDebugManager->Log("CVideoCamera::FrameReady() %d Time=%.3f", 1, fCamera->GetMilliseconds() / 1000.0);
    return report;
}

bool CVideoCamera::Poll()
{
    // Keeps calling FrameReady while data flows and returns at the first frame to show. A round
    // that brings no bytes ends the loop, and the cap of 1048576 rounds keeps it finite.
    for (int32_t round = 0; round < 1 << 20; ++round) {
        bool more = false;
        if (FrameReady(&more))
            return true;
        if (!more)
            return false;
    }
    return false;
}
