// The live video's exposure steering and focus measures. Every rendered frame gives an exposure
// verdict; a run of verdicts on one side closes or opens the body's aperture, or shortens or
// lengthens the frame interval. The focus value around a point the user picks is measured on the
// raw frame (same-colour samples) or on the rendered frame (luminance), with the peak of the
// recent values held for manual focusing.
#include "UVideoCamera.h"

#include "UCamera.h"
#include "UCameraHW.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

namespace {

// Samples above this count as clipped; half scale and more as bright.
constexpr int32_t kClippedAbove = 65531;
constexpr int32_t kHalfScale = 32768;
// Votes needed once the scene has kept the steering undecided for a while (a start needs 3).
constexpr int32_t kSteadyThreshold = 12;
// The interval's excess over its base stays within these (ms).
constexpr int64_t kLeastExcess = 150;
constexpr int64_t kMostExcess = 750;
// A patch whose mean absolute change reaches this has moved or changed.
constexpr int32_t kPatchChange = 200;
// A detail window is at most 256 rows high; a larger disc reads nothing more in that direction,
// and the stored patch grows with the square of the radius.
constexpr int32_t kMaxFocusRadius = 256;

// Relative points lie near 0 to 1; anything far outside (or not a number) maps nowhere.
bool IsPlausiblePoint(const Matrix2x1& point)
{
    return std::fabs(point.fX) < 4.0 && std::fabs(point.fY) < 4.0;
}

}   // namespace

// ---- Exposure ----

// The verdict counts clipped samples and samples of half scale or more over the image rows and
// the sampled columns of the window. The fractions compare as fractions of n (count * 250 > n),
// so that a small frame without any clipping still reads as dark.
double CVideoCamera::EstimateExposure(const uint16_t* frame, int32_t window)
{
    const sLiveVideoParameters& p = Current().fParameters;
    if (!frame || window < 0 || window > 2 || p.fRowWidth <= 0)
        return 1.0;
    const int32_t frameRows = p.fFrameBytes / 2 / p.fRowWidth;
    const int32_t step = std::max(1, p.fSamplingFactor);
    const int32_t firstRow = std::max(0, p.fFirstImageRow);
    const int32_t endRow = int32_t(std::min<int64_t>(frameRows, int64_t(p.fFirstImageRow) + p.fRowCount));
    // The window's sampled columns that lie in the row: k from kFirst up to kEnd.
    const int64_t left = p.fWindowLefts[window];
    const int64_t kFirst = left < 0 ? (-left + step - 1) / step : 0;
    const int64_t kEnd =
        std::min<int64_t>(p.fWindowWidths[window], left < p.fRowWidth ? (p.fRowWidth - left + step - 1) / step : 0);
    int64_t n = 0, clipped = 0, bright = 0;
    for (int32_t row = firstRow; row < endRow && kFirst < kEnd; ++row) {
        const uint16_t* line = frame + size_t(row) * size_t(p.fRowWidth);
        int32_t rowClipped = 0, rowBright = 0;
        if (step == 1) {
            const uint16_t* values = line + (left + kFirst);
            for (int64_t k = 0; k < kEnd - kFirst; ++k) {
                rowClipped += values[k] > kClippedAbove;
                rowBright += values[k] >= kHalfScale;
            }
        } else {
            for (int64_t k = kFirst; k < kEnd; ++k) {
                rowClipped += line[left + k * step] > kClippedAbove;
                rowBright += line[left + k * step] >= kHalfScale;
            }
        }
        n += kEnd - kFirst;
        clipped += rowClipped;
        bright += rowBright;
    }
    // The device flag byte selects the second set of thresholds.
    const int64_t clippedShare = p.fDeviceFlags ? 200 : 250;
    const int64_t noneShare = p.fDeviceFlags ? 500 : 2500;
    if (clipped * clippedShare > n)
        return 1.4;
    if (clipped * noneShare < n)
        return bright * 250 > n ? 0.8 : 0.6;
    return 1.0;
}

void CVideoCamera::SteerExposure(const uint16_t* frame)
{
    const double verdict = EstimateExposure(frame, 0);
    ++fFramesSinceAdjust;
    if (verdict > 1.0)
        ++fVoteCount;
    else if (verdict < 1.0)
        --fVoteCount;
    // A scene that keeps the votes undecided needs a clearer majority from then on, until the
    // next start or mode change.
    if (fFramesSinceAdjust - 1 >= fVoteThreshold + 1 && fVoteThreshold < kSteadyThreshold)
        fVoteThreshold = kSteadyThreshold;
    if (std::abs(fVoteCount) < fVoteThreshold)
        return;

    sModeRecord& record = Current();
    CCameraHW* hw = HW();
    if (record.fAperture == kFallbackRational && hw && hw->SupportsLiveVideoMode(4)) {
        int32_t limit = 0;
        // An aperture that did not change (0) keeps the fallback as it was.
        if (const uint32_t aperture = hw->AdjustCameraAperture(&limit, verdict); aperture != 0)
            record.fFallbackAperture = aperture;
    } else if (fMode == kOverview && !(hw && hw->IsBodyOptionB()) && verdict != 1.0) {
        sLiveVideoParameters& p = record.fParameters;
        const int32_t base = (fActiveHeight - 2048) / 15;
        // 70 % or 140 % of the excess in whole milliseconds, truncated: in tenths, so that
        // 70 % of 350 ms is 245 ms and not a hair less.
        const int64_t excess = int64_t(p.fInterval) - base;
        const int64_t changed = std::clamp<int64_t>(excess * (verdict > 1.0 ? 7 : 14) / 10, kLeastExcess, kMostExcess);
        if (changed != excess) {
            p.fInterval = base + int32_t(changed);
            fParametersChanged = true;          // sent before the next frame
        }
    }
    fVoteCount = 0;
    fFramesSinceAdjust = 0;
}

// ---- Focus ----

namespace {

// The rows and columns of a window that the raw measures read, in frame rows. A split readout's
// window is read as the rendering shows it: from the corrected copy of its columns, whose samples
// carry no further reference.
struct sFocusArea {
    const uint16_t* fFrame = nullptr;
    const uint16_t* fReference = nullptr;       // the first reference row
    int32_t fRowWidth = 0;
    int32_t fFirstRow = 0;                      // frame (or copy) row of window row 0
    int32_t fLeft = 0;
    int32_t fRight = 0;                         // last column
    int32_t fRowLimit = 0;                      // window rows 0 .. limit - 1
    std::vector<int32_t> fCopy;                 // split readouts: copy columns fCopyLeft on
    int32_t fCopyLeft = 0;
    int32_t fCopyRows = 0;

    bool Inside(int32_t column, int32_t row) const
    {
        return column >= fLeft && column <= fRight && row >= 0 && row < fRowLimit;
    }
    int32_t Value(int32_t column, int32_t row) const
    {
        if (!fCopy.empty())
            return fCopy[size_t(column - fCopyLeft) * size_t(fCopyRows) + size_t(fFirstRow + row)];
        return int32_t(fFrame[size_t(fFirstRow + row) * size_t(fRowWidth) + size_t(column)]) -
               int32_t(fReference[column]);
    }
};

// Builds the area of a window over the frame for the columns from `from` to `to`; false when the
// block describes no frame that holds the window's rows and (but in a split readout) its
// reference row.
bool MakeFocusArea(CVideoCamera& video, const sLiveVideoParameters& p, const uint16_t* frame, int32_t window,
                   int64_t from, int64_t to, sFocusArea& area)
{
    if (!frame || window < 0 || window >= std::clamp(p.fWindowCount, 1, 3) || p.fRowWidth <= 0 ||
        p.fFirstImageRow < 0 || p.fRowCount <= 0)
        return false;
    const int32_t frameRows = p.fFrameBytes / 2 / p.fRowWidth;
    area.fFrame = frame;
    area.fRowWidth = p.fRowWidth;
    area.fLeft = std::max(0, p.fWindowLefts[window]);
    area.fRight = int32_t(std::min<int64_t>(p.fRowWidth, int64_t(p.fWindowLefts[window]) + p.fWindowWidths[window]) - 1);
    if (!IsSplitReadout(p.fReadoutPattern)) {
        const int64_t referenceRow = int64_t(p.fFirstImageRow) + p.fRowCount;
        if (referenceRow >= frameRows)
            return false;
        area.fReference = frame + size_t(referenceRow) * size_t(p.fRowWidth);
        area.fFirstRow = p.fFirstImageRow;
        area.fRowLimit = int32_t(std::min<int64_t>(p.fWindowHeights[window], frameRows - p.fFirstImageRow));
        return true;
    }

    // The rows the rendering shows, from the copy row where it starts them; the copy's last row
    // is its reference (0), so the frame needs no reference rows after the image.
    if (frameRows < 2)
        return false;
    const sSplitLayout layout = video.SplitLayout(window);
    area.fFirstRow = std::clamp(layout.fFirstRow, 0, frameRows - 1);
    area.fRowLimit = std::clamp(p.fWindowHeights[window] - 2 * p.fVerticalTrim, 0, frameRows - 1 - area.fFirstRow);
    area.fLeft = int32_t(std::max<int64_t>(area.fLeft, from));
    area.fRight = int32_t(std::min<int64_t>(area.fRight, to));
    if (area.fLeft > area.fRight)
        return true;
    area.fCopyLeft = area.fLeft;
    area.fCopyRows = frameRows;
    area.fCopy.resize(size_t(area.fRight - area.fLeft + 1) * size_t(frameRows));
    for (int32_t c = area.fLeft; c <= area.fRight; ++c)
        video.SplitColumn(frame, frameRows, layout, c, &area.fCopy[size_t(c - area.fLeft) * size_t(frameRows)]);
    return true;
}

}   // namespace

// Same-colour samples two apart on the disc around the point, each against its column's dark
// reference:
//      s . s . s
//      . . . . .
//      s . P . s
//      . . . . .
//      s . s . s
// Pairs of neighbouring samples on either side of the middle level measure how steep the edges
// are; the square root of the square root keeps the value readable over a wide range of sharpness.
double CVideoCamera::MeasureFocusRaw(const uint16_t* frame, int32_t x, int32_t y, int32_t window, int32_t radius)
{
    sFocusArea area;
    if (radius < 0 || radius > kMaxFocusRadius ||
        !MakeFocusArea(*this, Current().fParameters, frame, window, int64_t(x) - radius - 2, int64_t(x) + radius + 2,
                       area))
        return 0.0;
    // The defective-column bitmap is read at the frame column itself here, not shifted by the
    // column offset as the rendering reads it.
    auto usable = [&](int32_t column, int32_t row) {
        return area.Inside(column, row) && !IsColumnDefective(column);
    };

    const int32_t reach = radius / 2 * 2;
    const int32_t side = reach + 1;             // samples per row and column of the disc's box
    std::vector<int32_t> values(size_t(side) * size_t(side));
    std::vector<uint8_t> present(values.size(), 0);
    int32_t count = 0, low = 0, high = 0;
    for (int32_t dy = -reach; dy <= reach; dy += 2)
        for (int32_t dx = -reach; dx <= reach; dx += 2) {
            if (dx * dx + dy * dy > radius * radius || !usable(x + dx, y + dy))
                continue;
            const size_t at = size_t((dy + reach) / 2) * size_t(side) + size_t((dx + reach) / 2);
            const int32_t v = area.Value(x + dx, y + dy);
            values[at] = v;
            present[at] = 1;
            low = count ? std::min(low, v) : v;
            high = count ? std::max(high, v) : v;
            ++count;
        }
    if (count < 2 || high <= 0)
        return 0.0;
    const double mid = (double(low) + double(high)) / 2.0;

    double sum = 0.0;
    int64_t pairs = 0;
    constexpr int32_t kNeighbours[4][2] = {{0, -2}, {0, 2}, {-2, 0}, {2, 0}};
    for (int32_t dy = -reach; dy <= reach; dy += 2)
        for (int32_t dx = -reach; dx <= reach; dx += 2) {
            const size_t at = size_t((dy + reach) / 2) * size_t(side) + size_t((dx + reach) / 2);
            if (!present[at])
                continue;
            const int32_t v = values[at];
            for (const auto& n : kNeighbours) {
                const int32_t column = x + dx + n[0], row = y + dy + n[1];
                if (!usable(column, row))
                    continue;
                const int32_t w = area.Value(column, row);
                if ((v - mid) * (w - mid) < 0) {
                    sum += double(w - v) * double(w - v);
                    ++pairs;
                }
            }
        }
    if (pairs < 2)
        return 0.0;
    return std::min(1.0, std::sqrt(std::sqrt(sum / double(pairs) / double(high - low) / 30000.0)));
}

// The same on a rendered frame, with the luminance of each pixel and its four direct neighbours.
// The image's outermost pixels stay out of the disc, so every neighbour exists.
double CVideoCamera::MeasureFocusRgb(const float* rgb, int32_t width, int32_t height, const Matrix2x1& point,
                                     int32_t radius)
{
    if (!rgb || width < 3 || height < 3 || radius <= 0 || radius > kMaxFocusRadius || !IsPlausiblePoint(point))
        return 0.0;
    auto luminance = [&](int32_t column, int32_t row) {
        const float* p = rgb + (size_t(row) * size_t(width) + size_t(column)) * 3;
        return 0.2 * double(p[0]) + 0.7 * double(p[1]) + 0.1 * double(p[2]);
    };
    const int32_t cx = int32_t(point.fX * width), cy = int32_t(point.fY * height);
    auto inDisc = [&](int32_t dx, int32_t dy) {
        const int32_t column = cx + dx, row = cy + dy;
        return dx * dx <= radius * radius - dy * dy && column >= 1 && column <= width - 2 && row >= 1 &&
               row <= height - 2;
    };
    double low = 1.0, high = 0.0;
    int32_t count = 0;
    for (int32_t dy = -radius; dy < radius; ++dy)
        for (int32_t dx = -radius; dx < radius; ++dx)
            if (inDisc(dx, dy)) {
                const double v = luminance(cx + dx, cy + dy);
                low = std::min(low, v);
                high = std::max(high, v);
                ++count;
            }
    if (count < 2)
        return 0.0;
    const double mid = (low + high) / 2.0;
    double sum = 0.0;
    int64_t pairs = 0;
    constexpr int32_t kNeighbours[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    for (int32_t dy = -radius; dy < radius; ++dy)
        for (int32_t dx = -radius; dx < radius; ++dx) {
            if (!inDisc(dx, dy))
                continue;
            const double v = luminance(cx + dx, cy + dy);
            for (const auto& n : kNeighbours) {
                const double w = luminance(cx + dx + n[0], cy + dy + n[1]);
                if ((v - mid) * (w - mid) < 0) {
                    sum += (w - v) * (w - v);
                    ++pairs;
                }
            }
        }
    if (pairs == 0)
        return 0.0;
    return std::min(1.0, std::sqrt(std::sqrt((high - low) * sum / double(pairs))));
}

// The dark-corrected (2r + 1)^2 patch around the point against the one stored at the previous
// measurement. Positions outside the window count as 0 in both.
bool CVideoCamera::CompareFocusPatch(const uint16_t* frame, int32_t x, int32_t y, int32_t window, int32_t radius)
{
    if (radius < 0 || radius > kMaxFocusRadius)
        return true;
    const int32_t side = 2 * radius + 1;
    const size_t size = size_t(side) * size_t(side);
    std::vector<int32_t> patch(size, 0);
    sFocusArea area;
    if (MakeFocusArea(*this, Current().fParameters, frame, window, int64_t(x) - radius, int64_t(x) + radius, area)) {
        for (int32_t dy = -radius; dy <= radius; ++dy)
            for (int32_t dx = -radius; dx <= radius; ++dx)
                if (area.Inside(x + dx, y + dy))
                    patch[size_t(dy + radius) * size_t(side) + size_t(dx + radius)] = area.Value(x + dx, y + dy);
    }
    // Without an earlier measurement at this point (or one of another size) the scene counts as
    // changed.
    bool changed = true;
    if (fFocusCount > 0 && fFocusPatch && fFocusPatchRadius == radius) {
        int64_t difference = 0;
        for (size_t i = 0; i < size; ++i)
            difference += std::abs(int64_t(patch[i]) - int64_t(fFocusPatch[i]));
        changed = difference / int64_t(size) >= kPatchChange;
    }
    if (!fFocusPatch || fFocusPatchRadius != radius) {
        fFocusPatch = std::make_unique<int32_t[]>(size);
        fFocusPatchRadius = radius;
    }
    std::copy(patch.begin(), patch.end(), fFocusPatch.get());
    return changed;
}

sFocusValue CVideoCamera::MeasureFocus(const Matrix2x1& point, int32_t window, int32_t radius, bool* changed,
                                       const float* rgb)
{
    if (changed)
        *changed = false;
    const sLiveVideoParameters& p = Current().fParameters;
    if (fMode != kDetail || window < 0 || window >= std::clamp(p.fWindowCount, 1, 3) || radius < 0 ||
        radius > kMaxFocusRadius || !IsPlausiblePoint(point))
        return {};
    // The frame the last rendering processed, while the buffer it lies in holds it whole.
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(fProcessedFrame);
    if (!frame || !fFrameBuffer || !(fStatus & kFrameAvailable) || frame < fFrameBuffer.get() ||
        p.fFrameBytes <= 0 || fFrameEnd - frame < p.fFrameBytes)
        return {};

    // Same-colour samples: the point moves to the even column and row at or after it.
    CXPoint at = MapPointToSensor(point, window);
    at.fX += at.fX & 1;
    at.fY += at.fY & 1;
    if (at.fX != fFocusX || at.fY != fFocusY) {
        ClearFocusHistory();
        fFocusX = at.fX;
        fFocusY = at.fY;
    }

    sFocusValue result;
    if (fFocusCount > 0 && fFocusFrame == fFramesProcessed) {
        // Nothing new since the last measurement: its value again, and no change to report.
        result.fValue = fLastFocusValue;
    } else {
        result.fValue = rgb && IsSplitReadout(p.fReadoutPattern)
                            ? MeasureFocusRgb(rgb, GetFrameSize().fX, GetFrameSize().fY, point, radius)
                            : MeasureFocusRaw(fProcessedFrame, at.fX, at.fY, window, radius);
        const bool moved = CompareFocusPatch(fProcessedFrame, at.fX, at.fY, window, radius);
        if (changed)
            *changed = moved;
        fFocusFrame = fFramesProcessed;
        fLastFocusValue = result.fValue;
        AddFocusValue(fFocusRing, fFocusCount, result.fValue);
    }
    result.fPeak = *std::max_element(std::begin(fFocusRing), std::end(fFocusRing));
    return result;
}

bool CVideoCamera::GetFocus(double* peak, const Matrix2x1& point, int32_t window, int32_t radius)
{
    bool changed = false;
    const sFocusValue focus = MeasureFocus(point, window, radius, &changed, nullptr);
    if (peak)
        *peak = focus.fPeak;
    return focus.fPeak > 0.0 && !changed;
}
