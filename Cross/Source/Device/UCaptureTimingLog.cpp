/*
 * Records times for captures in a fixed table and prints them as tab-separated lines. AddEntry
 * opens a row; later calls locate it through Find, by image id or by slot, and fill in further
 * stages, and a call that finds no row does nothing. MarkWriteRest and MarkFlow get no id and
 * choose a row by the stages it has reached. In the time fields 0 means "not reached", so Init has
 * to supply a time source first, and start times passed in must come from that same clock.
 */
#include "UCaptureTimingLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The column order has to follow the argument order in FormatEntry. Values added by AppendValues
// come after the last column and have no heading.
const char kHeader[] =
    "Slot\tImageID\tPollEvent\tDetected\tReadHeader\tReadStart\tReadDone\tCaptureSlot\tShowPreviewStart\t"
    "ShowPreviewDone\tReadyForCapture\tCaptureStart\tCaptureDone\tWriteRest\tFlowStart\tFlowDone\tInputWait\tWaitWrite";
static_assert(sizeof(kHeader) == CCaptureTimingLog::kHeaderSize, "header line size");

// Sets a stage only once: a late or repeated marker keeps the first time.
void SetOnce(int32_t& field, int32_t value)
{
    if (field == 0)
        field = value;
}

}  // namespace

// Setting the count to 0 is enough to empty the table, because AddEntry clears a row before using
// it.
void CCaptureTimingLog::Init(tTimeSource timeSource)
{
    fTimeSource = timeSource;
    fCount = 0;
}

// Yields 0 without a time source, which SetOnce and the searches take for a stage not reached.
int32_t CCaptureTimingLog::Now() const
{
    return fTimeSource ? static_cast<int32_t>(fTimeSource()) : 0;
}

// The highest filled index: 2 after three entries, and -1 for an empty table, so that loops
// counting down from it do not run.
int32_t CCaptureTimingLog::Newest() const
{
    return std::min(fCount, kEntries) - 1;
}

// The row is cleared first because SetOnce fills only fields that hold 0. The index wraps: with
// 256 entries counted, the next one goes to index 0.
void CCaptureTimingLog::AddEntry(int32_t slot, int32_t imageId)
{
    sCaptureTiming& entry = fEntries[fCount % kEntries];
    entry = sCaptureTiming();
    entry.fSlot = slot;
    entry.fImageId = imageId;
    entry.fDetected = Now();
    ++fCount;
}

int32_t CCaptureTimingLog::FindEntry(int32_t imageId) const
{
    if (imageId > 0) {
        for (int32_t i = Newest(); i >= 0; --i)
            if (fEntries[i].fImageId == imageId)
                return i;
        return -1;
    }
    // For an id of -3 this looks at the rows of slot 3; if they hold image ids 41 and 44, the row
    // with 44 is returned.
    int32_t found = -1;
    for (int32_t i = Newest(); i >= 0; --i)
        if (fEntries[i].fSlot == -imageId && (found < 0 || fEntries[i].fImageId > fEntries[found].fImageId))
            found = i;
    return found;
}

const sCaptureTiming* CCaptureTimingLog::GetEntry(int32_t index) const
{
    return index >= 0 && index <= Newest() ? &fEntries[index] : nullptr;
}

sCaptureTiming* CCaptureTimingLog::Find(int32_t imageId)
{
    const int32_t index = FindEntry(imageId);
    return index >= 0 ? &fEntries[index] : nullptr;
}

void CCaptureTimingLog::MarkReadHeader(int32_t imageId)
{
    if (sCaptureTiming* entry = Find(imageId))
        SetOnce(entry->fReadHeader, Now());
}

// Meant to be called when the read is over: the end is the time of this call, while the start
// comes from the caller.
void CCaptureTimingLog::MarkRead(int32_t imageId, int32_t start)
{
    if (sCaptureTiming* entry = Find(imageId)) {
        SetOnce(entry->fReadStart, start);
        SetOnce(entry->fReadDone, Now());
    }
}

void CCaptureTimingLog::SetCaptureSlot(int32_t imageId, int32_t slot)
{
    if (sCaptureTiming* entry = Find(imageId))
        entry->fCaptureSlot = slot;
}

void CCaptureTimingLog::MarkShowPreview(int32_t imageId, int32_t start)
{
    if (sCaptureTiming* entry = Find(imageId)) {
        SetOnce(entry->fShowPreviewStart, start);
        SetOnce(entry->fShowPreviewDone, Now());
    }
}

void CCaptureTimingLog::MarkReadyForCapture(int32_t imageId)
{
    if (sCaptureTiming* entry = Find(imageId))
        SetOnce(entry->fReadyForCapture, Now());
}

// A duration, not a point in time, so FormatEntry prints it unchanged. A duration of 0 leaves the
// field open to a later call.
void CCaptureTimingLog::SetWaitWrite(int32_t imageId, int32_t duration)
{
    if (sCaptureTiming* entry = Find(imageId))
        SetOnce(entry->fWaitWrite, duration);
}

void CCaptureTimingLog::SetInputWait(int32_t imageId, int32_t duration)
{
    if (sCaptureTiming* entry = Find(imageId))
        SetOnce(entry->fInputWait, duration);
}

void CCaptureTimingLog::MarkCapture(int32_t imageId, int32_t start)
{
    if (sCaptureTiming* entry = Find(imageId)) {
        SetOnce(entry->fCaptureStart, start);
        SetOnce(entry->fCaptureDone, Now());
    }
}

void CCaptureTimingLog::SetText(int32_t imageId, const char* text)
{
    if (sCaptureTiming* entry = Find(imageId)) {
        // Clearing the whole field and copying one byte less than its size guarantees a
        // terminator, which strncpy omits when the text is too long. A null text leaves the field
        // empty.
        std::memset(entry->fText, 0, sizeof(entry->fText));
        if (text)
            std::strncpy(entry->fText, text, sizeof(entry->fText) - 1);
    }
}

void CCaptureTimingLog::AppendValues(int32_t imageId, const int32_t* values, int32_t count, bool relative)
{
    sCaptureTiming* entry = Find(imageId);
    if (!entry || !values)
        return;
    // With 14 values stored and 5 offered, n is 2 and the other three are dropped. A full row
    // gives 0 or less, and the loop does not run.
    const int32_t n = std::min(count, kMaxExtra - entry->fExtraCount);
    for (int32_t i = 0; i < n; ++i)
        entry->fExtra[entry->fExtraCount++] = relative ? values[i] - entry->fDetected : values[i];
}

// If rows 4 and 5 are both captured and unwritten, the first call marks row 5 and the second row
// 4.
void CCaptureTimingLog::MarkWriteRest()
{
    for (int32_t i = Newest(); i >= 0; --i) {
        sCaptureTiming& entry = fEntries[i];
        if (entry.fCaptureDone != 0 && entry.fWriteRest == 0) {
            entry.fWriteRest = Now();
            return;
        }
    }
}

// Only a row that MarkWriteRest has already marked qualifies, so the write has to be reported
// before the flow.
void CCaptureTimingLog::MarkFlow(int32_t start)
{
    for (int32_t i = Newest(); i >= 0; --i) {
        sCaptureTiming& entry = fEntries[i];
        if (entry.fWriteRest != 0 && entry.fFlowStart == 0) {
            entry.fFlowStart = start;
            entry.fFlowDone = Now();
            return;
        }
    }
}

bool CCaptureTimingLog::GetHeaderLine(char* text) const
{
    if (fCount <= 0)
        return false;
    std::memcpy(text, kHeader, sizeof(kHeader));
    return true;
}

bool CCaptureTimingLog::FormatEntry(char* text, int32_t size, int32_t imageId) const
{
    const int32_t index = FindEntry(imageId);
    if (index < 0 || !text || size <= 0)
        return false;
    const sCaptureTiming& e = fEntries[index];
    // Stages never reached print 0, not a time before detection.
    const auto rel = [&e](int32_t t) { return t != 0 ? t - e.fDetected : 0; };
    // With detection at 12345 and the header read at 12500, the line shows 12.345 and 155. The
    // capture slot and the two waits are not times and go out as stored.
    int32_t used = std::snprintf(
        text, static_cast<size_t>(size), "%d\t%d\t%s\t%.3f\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d",
        e.fSlot, e.fImageId, e.fText, e.fDetected * 0.001, rel(e.fReadHeader), rel(e.fReadStart), rel(e.fReadDone),
        e.fCaptureSlot, rel(e.fShowPreviewStart), rel(e.fShowPreviewDone), rel(e.fReadyForCapture),
        rel(e.fCaptureStart), rel(e.fCaptureDone), rel(e.fWriteRest), rel(e.fFlowStart), rel(e.fFlowDone),
        e.fInputWait, e.fWaitWrite);
    // snprintf returns the length it wanted to write, so `used` can pass `size`; the test ends the
    // loop before `size - used` turns negative and becomes a huge size_t. A line cut this way
    // still returns true.
    for (int32_t i = 0; i < e.fExtraCount && used >= 0 && used < size; ++i)
        used += std::snprintf(text + used, static_cast<size_t>(size - used), "\t%d", e.fExtra[i]);
    return true;
}
