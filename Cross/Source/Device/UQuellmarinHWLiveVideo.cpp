#include "UQuellmarinHW.h"

#include "UDebugManager.h"
#include "UModePagesAux.h"
#include "USensorArea.h"
#include "UVideoCamera.h"

#include <algorithm>
#include <cstdint>

// Live video on the first-generation back. The LiveVideoCF page (0x26) takes the sensor rows to
// read, the row step and the frame interval, and answers with the size of the frames the back
// will send. Once running, the back marks each frame in bit 5 of the status word (the status poll
// sets the picture-pending flag); the frame is read as data source 2.

namespace {

constexpr int32_t kBlackBoxBody = CCameraBodyStatus::kBlackBoxBody;
constexpr int32_t kLiveVideoFormat = 65;
// The sensor geometry of the older sensors is given 12 columns further right.
constexpr int32_t kOffsetBelowSensorType = 10;
constexpr int32_t kColumnOffset = 12;
// From this back type on, a sensor read in row pairs is read row by row.
constexpr int32_t kRowByRowBackType = 34;
// The firmware revisions that send one frame per start at full resolution.
constexpr int32_t kSingleFrameFirst = 179;
constexpr int32_t kSingleFrameLast = 197;
// How long after a start or stop the back counts as releasing.
constexpr uint32_t kSettleMs = 2000;

double Seconds(uint32_t milliseconds)
{
    return milliseconds / 1000.0;
}

// Rows from a window's first sensor row: the row step, then the rest of the window sampled.
int32_t RangeEnd(int32_t first, int32_t height, int32_t step, int32_t sampling)
{
    return first + step + (height - step) * sampling;
}

}  // namespace

bool CQuellmarinHW::HasLiveVideoBody()
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fBodyStatus.fBodyType != kBlackBoxBody && (fBody.fLvCap & 1) != 0;
}

int32_t CQuellmarinHW::GetLiveVideoSupport()
{
    return HasLiveVideoBody() && fBackInfo.fValid ? 1 : 0;
}

bool CQuellmarinHW::SupportsLiveVideoMode(int32_t mode)
{
    if (GetLiveVideoSupport() == 0)
        return false;
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return (uint32_t(mode) & fBody.fLvCap) != 0;
}

int32_t CQuellmarinHW::GetLiveVideoFormat()
{
    return GetLiveVideoSupport() ? kLiveVideoFormat : 0;
}

int32_t CQuellmarinHW::WriteLiveVideoParameters(sLiveVideoParameters& p)
{
    if (!HasLiveVideoBody())
        return -4;
    CModePageLiveVideoCF page;
    if (ReadModePage(page, kModePageLiveVideo) != 0)
        return -4;
    const int32_t sampling = p.fSamplingFactor;
    if (page.GetRunning() == 0 || page.GetRowStep() != sampling) {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fLiveVideoPicturePending = 0;
        fLiveVideoFrameLatched = 0;
    }

    // The whole sensor.
    const int32_t type = GetSensorType();
    const int32_t offset = type < kOffsetBelowSensorType ? kColumnOffset : 0;
    const int32_t top = GetWindowTop(1);
    const int32_t left = GetWindowLeft(1) + offset;
    const int32_t bottom = GetWindowBottom(true);
    const int32_t right = GetWindowRight(1) + offset;
    p.fSensorGeometry[0] = top;
    p.fSensorGeometry[1] = left;
    p.fSensorGeometry[2] = bottom;
    p.fSensorGeometry[3] = right;
    p.fSensorGeometry5 = GetLineLength() + offset;
    p.fSplitPosition = 0;
    p.fQuadrantSplitRow = 0;
    p.fReserved2 = 0;
    p.fVerticalTrim = 0;
    p.fDeviceFlags = CSensorArea::HasPartialStitch(type) ? 1 : 0;
    if (CSensorArea::IsStitchedSensor(type))
        p.fSplitPosition = left + (right - left) / 2 - 1;

    int32_t step = CSensorArea::GetStitchMode(type);
    const int32_t backType = GetBackType();
    if (step == 2 && backType >= kRowByRowBackType)
        step = 1;

    // The rows every window needs, sampled.
    const int32_t windows = std::clamp(p.fWindowCount, 1, 3);
    int32_t first = p.fWindowTops[0] + top;
    int32_t last = RangeEnd(first, p.fWindowHeights[0], step, sampling);
    for (int32_t i = 1; i < windows; ++i) {
        const int32_t from = p.fWindowTops[i] + top;
        first = std::min(first, from);
        last = std::max(last, RangeEnd(from, p.fWindowHeights[i], step, sampling));
    }

    if (step >= 2)
        p.fReadoutPattern = 5;
    else if (CSensorArea::HasStitchRow(type))
        p.fReadoutPattern = 7;
    else if (CSensorArea::IsStitchedSensor(type))
        p.fReadoutPattern = 3;
    else
        p.fReadoutPattern = 1;

    // A window that reaches below the sensor is moved up to end on its bottom row.
    if (last > bottom) {
        first = std::max(bottom - p.fWindowHeights[0], top);
        p.fWindowTops[0] = bottom - first;
        last = bottom;
    }

    const int32_t firstOdd = first & 1;
    if (backType < kRowByRowBackType) {
        const bool evenPhase = p.fReadoutPattern == 4 || p.fReadoutPattern == 5 || type == 9;
        p.fPhaseFlags = evenPhase ? 2 * firstOdd : 2 * (1 - firstOdd);
    } else {
        p.fPhaseFlags = sampling > 1 ? 0 : 2 * firstOdd;
    }

    page.SetReadoutRange(uint16_t(first), uint16_t(last), uint8_t(step * sampling));
    page.SetFrameInterval(uint32_t(p.fInterval));
    if (!MergeReadoutWindows(p))
        return -4;
    int32_t result = WriteModePage(page, kModePageLiveVideo);
    if (result == 0)
        result = ReadModePage(page, kModePageLiveVideo);
    if (result != 0)
        return result;
    p.fFrameBytes = int32_t(page.GetFrameBytes());
    p.fRowWidth = page.GetFrameWidth();
    p.fRowCount = page.GetFrameRows();
    p.fFirstImageRow = page.GetFirstImageRow();
    p.fDeviceValue = p.fFirstImageRow;
    const int32_t revision = GetFirmwareRevision();
    if (sampling == 1 && revision >= kSingleFrameFirst && revision <= kSingleFrameLast) {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fSingleFrameLiveVideo = 1;
    }
    if (IsDebugKeySet("livevideotimer"))
        gDebugManager->Log("CQuellmarinHW::WriteLiveVideoParameters(%d x %d bytes=%d ms=%d sample=%d) Time=%.3f",
                           p.fRowWidth, p.fRowCount, p.fFrameBytes, p.fInterval, sampling, Seconds(Now()));
    return 0;
}

int32_t CQuellmarinHW::RunStopLiveVideo(bool run)
{
    int32_t result = -8;
    if (HasLiveVideoBody()) {
        {
            std::lock_guard<std::recursive_mutex> guard(fStateMutex);
            fLiveVideoPicturePending = 0;
            fLiveVideoFrameLatched = 0;
        }
        CModePageLiveVideoCF page;
        if (ReadModePage(page, kModePageLiveVideo) == 0) {
            page.SetRunning(run ? 1 : 0);
            {
                std::lock_guard<std::recursive_mutex> guard(fStateMutex);
                fLiveVideoRunning = run ? 1 : 0;
            }
            // A failed write leaves the running flag as asked; the caller sees the status.
            result = WriteModePage(page, kModePageLiveVideo);
            const uint32_t now = Now();
            fCaptureRecord.fLastCaptureStart = now + kSettleMs - fCaptureRecord.fMinimumInterval;
            if (IsDebugKeySet("livevideotimer"))
                gDebugManager->Log("CQuellmarinHW::RunStopLiveVideo(%c) Time=%.3f", run ? 'T' : 'F', Seconds(now));
            std::lock_guard<std::recursive_mutex> guard(fStateMutex);
            if (run) {
                fLiveVideoFrames = 0;
                fLiveVideoPictures = 0;
                fLiveVideoStart = now;
            } else {
                // The run's mean milliseconds per picture and per status poll.
                const uint32_t elapsed = now - fLiveVideoStart;
                if (fLiveVideoPictures != 0)
                    fLiveVideoPictures = elapsed / fLiveVideoPictures;
                if (fLiveVideoFrames != 0)
                    fLiveVideoFrames = elapsed / fLiveVideoFrames;
            }
        }
    }
    // Back to short-status polling.
    CheckBodyLink(false);
    return result;
}

bool CQuellmarinHW::LiveVideoReady()
{
    bool pending = false;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        pending = fLiveVideoPicturePending != 0;
    }
    if (!pending)
        PollStatus(1, 500, nullptr);
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    if (!fLiveVideoPicturePending)
        return false;
    if (!fLiveVideoFrameLatched) {
        // The first frame of a run arms the latch; it is not read.
        fLiveVideoFrameLatched = 1;
        fLiveVideoPicturePending = 0;
        return false;
    }
    // The first block read of the frame clears the pending flag.
    fDataSource = 2;
    if (IsDebugKeySet("livevideotimer"))
        gDebugManager->Log("CQuellmarinHW::LiveVideoReady() Time=%.3f", Seconds(Now()));
    return true;
}

bool CQuellmarinHW::IsSingleFrameLiveVideo()
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fSingleFrameLiveVideo != 0;
}
