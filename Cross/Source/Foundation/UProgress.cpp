/*
 * Turns fractions of work into whole values on a scale and, on a worker thread, into task
 * messages. SetFraction maps and rounds, then calls the virtual SetValue, which does nothing in
 * the base and posts value over range in the background form. A cancel travels the other way:
 * IsCancelled takes it from the task, keeps it and copies it to the children, so the parent must
 * go on asking for its strips to learn of it.
 */
#include "UProgress.h"

#include "UTask.h"

#include <cmath>
#include <limits>

namespace {
// Halves go away from zero; a value beyond the 32-bit range (or not a number) is pinned.
int32_t RoundHalfAway(double value)
{
    if (std::isnan(value))
        return 0;
    const double rounded = value >= 0 ? value + 0.5 : value - 0.5;
    // Casting an out-of-range double to an integer is undefined, so the limits are tested first.
    // The cast then drops the fraction: -2.5 becomes -3.0 and gives -3.
    if (rounded >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (rounded <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(rounded);
}
}   // namespace

CProgress::CProgress() = default;

CProgress::~CProgress() = default;

void CProgress::SetValue(int32_t value)
{
}

void CProgress::Start(int32_t maximum, const char* text, bool flag1, bool flag2)
{
    fMinimum = 0;
    fMaximum = maximum;
    fSubRangeStart = 0.0;
    fSubRangeEnd = 1.0;
    fRunning = true;
    fLastValue = 0;
}

void CProgress::Stop()
{
    fRunning = false;
    fCancelMessage.clear();
}

bool CProgress::IsCancelled()
{
    return false;
}

void CProgress::SetText(const char* text)
{
}

void CProgress::SetDetailText(const char* text)
{
}

void CProgress::EnableCancel(bool enable)
{
    fCancelEnabled = enable;
}

void CProgress::SetCaptureProgress(int32_t value, int32_t total, int32_t remainingSeconds)
{
}

// The minimum and the width of the range enter as unsigned 32-bit values.
void CProgress::SetFraction(double fraction)
{
    const uint32_t width = uint32_t(fMaximum) - uint32_t(fMinimum);
    // With a maximum of 1000, a sub-range of 0.5 to 1.0 and a fraction of 0.5, this is 0.75 * 1000
    // = 750.
    const double value =
        ((fSubRangeEnd - fSubRangeStart) * fraction + fSubRangeStart) * double(width) + double(uint32_t(fMinimum));
    const int32_t shown = RoundHalfAway(value);
    fLastValue = shown;
    SetValue(shown);
}

void CProgress::SetSubRange(double start, double end)
{
    fSubRangeStart = start;
    fSubRangeEnd = end;
}

CProgressBackground::CProgressBackground(CTask* task) : fTask(task)
{
}

CProgressBackground::~CProgressBackground() = default;

// An empty range has no fraction to report; the division would give no number.
void CProgressBackground::SetValue(int32_t value)
{
    const uint32_t width = uint32_t(GetMaximum()) - uint32_t(GetMinimum());
    if (fTask && width != 0)
        fTask->PostProgress(float(uint32_t(value)) / float(width));
}

void CProgressBackground::Start(int32_t maximum, const char* text, bool flag1, bool flag2)
{
    CProgress::Start(maximum, text, flag1, flag2);
    // A new start clears the cancel; SetCancelled cannot, since it ignores false.
    fCancelled = false;
}

bool CProgressBackground::IsCancelled()
{
    if (!fTask)
        return fCancelled;
    const bool found = fTask->TakeStaleCancel();
    // Existing children are told once, when the cancel is first seen; later ones get the flag from
    // NewChild.
    if (found && !fCancelled)
        for (const auto& child : fChildren)
            child->SetCancelled(true);
    if (found)
        fCancelled = true;
    return fCancelled;
}

void CProgressBackground::SetText(const char* text)
{
    if (fTask)
        fTask->PostText(text);
}

CProgressBackground* CProgressBackground::NewChild()
{
    // The list holds pointers, so an address handed out stays valid while the list grows, until
    // DeleteChildren.
    fChildren.push_back(std::make_unique<CProgressBackground>(nullptr));
    fChildren.back()->SetCancelled(fCancelled);
    return fChildren.back().get();
}

void CProgressBackground::DeleteChildren()
{
    fChildren.clear();
}

void CProgressBackground::SetCancelled(bool cancelled)
{
    if (cancelled)
        fCancelled = true;
}
