/*
 * Keeps the slots and a queue of exposures, and works out their state from the clock whenever it
 * is asked, with no timer of its own. Advance, run by Snapshot and the 0xE1 command, lets due
 * exposures take free slots; Report then derives size and flags from the time elapsed. A due
 * exposure therefore takes its slot, and its hook runs, only at such a call. State is guarded by
 * the back's mutex, which has to be recursive because handlers and hooks call back into methods
 * that lock it again.
 */
#include "USimSlots.h"

#include "UClock.h"
#include "USimBack.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

constexpr uint8_t kOpSlotCommand = 0xE1;
constexpr uint8_t kReleaseSelector = 9;

} // namespace

uint64_t SimClockNow()
{
    // Peek reads a virtual clock without moving it, so asking for the slots' state does not itself
    // make time pass.
    CVirtualClock* virtualClock = CurrentVirtualClock();
    return uint64_t(virtualClock ? virtualClock->Peek() : CurrentClock().NowMilliseconds());
}

CSimSlots::CSimSlots(CSimBack& back) : fBack(back) {}

void CSimSlots::Register()
{
    fBack.RegisterCommand(kOpSlotCommand, [this](CSimBack&, const sSimRequest& request) {
        if (request.fCdbLength < 10)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
        // Due pictures take their slots before the command is judged, so that one due by now can
        // already be made current.
        Advance(request.fNow);
        if (request.fCdb[4] == 1) {
            const uint32_t slot = request.fCdb[2];
            // A free or absent slot is refused and the current image stays what it was.
            if (slot >= fSlots.size() || fSlots[slot].fReport.fState == 0)
                return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
            fCurrent = int32_t(slot);
        } else if (request.fCdb[5] == 1) {
            ++fCameraReleases;
            fScripted.push_back(sExposure{request.fNow, fReleaseBytes, fReleaseFillMs, nullptr});
            Advance(request.fNow);
        } else {
            // No slot is taken here: the exposure is counted and handed to the hook, if there is
            // one.
            ++fHostExposures;
            if (fHostExposureHook)
                fHostExposureHook(request.fNow);
        }
        return sSimReply::Good(0);
    });
    // A zero-length read frees the current image; reading image data is not served here.
    fBack.RegisterReadSelector(kReleaseSelector, [this](CSimBack&, uint32_t, uint8_t*, uint32_t length) {
        if (length != 0)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
        // Without a current image the release still answers good, but frees and counts nothing.
        if (fCurrent >= 0) {
            FreeSlot(uint32_t(fCurrent));
            ++fReleased;
        }
        return sSimReply::Good(0);
    });
}

void CSimSlots::SetSlotCount(uint32_t count)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fSlots.resize(std::min(count, kMaxSlots));
    // A current image in a slot that was cut off would point past the end, so it is dropped.
    if (fCurrent >= int32_t(fSlots.size()))
        fCurrent = -1;
}

uint32_t CSimSlots::SlotCount() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return uint32_t(fSlots.size());
}

void CSimSlots::SetSlots(const std::vector<sSimSlot>& slots)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fSlots.clear();
    for (size_t i = 0; i < slots.size() && i < kMaxSlots; ++i) {
        sSlot slot;
        slot.fReport = slots[i];
        fSlots.push_back(slot);
    }
    // Old completion times would otherwise finish new entries of state 1, which are meant to stay
    // as given. Exposures still queued are kept and may take the free entries.
    fCompleteAt.clear();
    fCurrent = -1;
}

std::vector<sSimSlot> CSimSlots::Snapshot() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // One instant serves both steps, so a picture placed by Advance is reported as of the same
    // moment.
    const uint64_t now = SimClockNow();
    Advance(now);
    std::vector<sSimSlot> report;
    report.reserve(fSlots.size());
    for (const sSlot& slot : fSlots)
        report.push_back(Report(slot, now));
    return report;
}

void CSimSlots::ScriptRemoteExposure(uint64_t at, uint32_t bytes, uint32_t fillMs, StoredHook stored,
                                     uint32_t imageId)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // Advance looks only at the front of the queue, so it has to be in order of time. upper_bound
    // puts an equal time behind those already there, which keeps pictures scripted for the same
    // moment in the order of the calls.
    auto place = std::upper_bound(fScripted.begin(), fScripted.end(), at,
                                  [](uint64_t time, const sExposure& exposure) { return time < exposure.fAt; });
    fScripted.insert(place, sExposure{at, bytes, fillMs, std::move(stored), imageId});
}

void CSimSlots::SetReleaseExposure(uint32_t bytes, uint32_t fillMs)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fReleaseBytes = bytes;
    fReleaseFillMs = fillMs;
}

void CSimSlots::SetNextImageId(uint32_t id)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fNextId = id;
}

uint32_t CSimSlots::NextImageId() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fNextId;
}

int32_t CSimSlots::CurrentImage() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fCurrent;
}

void CSimSlots::SetCurrentImage(int32_t slot)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fCurrent = slot;
}

bool CSimSlots::FreeSlot(uint32_t slot)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    if (slot >= fSlots.size())
        return false;
    // The reset wipes the whole entry, so the time it was freed has to be set after it. A
    // completion time left in fCompleteAt does no harm: Report uses it only for fixed entries of
    // state 1, and those come from UpdateSlot, which sets a new time, or from SetSlots, which
    // clears them all.
    fSlots[slot] = sSlot();
    fSlots[slot].fFreedAt = SimClockNow();
    if (fCurrent == int32_t(slot))
        fCurrent = -1;
    return true;
}

uint32_t CSimSlots::HostExposures() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fHostExposures;
}

uint32_t CSimSlots::CameraReleases() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fCameraReleases;
}

uint32_t CSimSlots::Released() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fReleased;
}

void CSimSlots::SetHostExposureHook(HostExposureHook hook)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fHostExposureHook = std::move(hook);
}

// Const because Snapshot needs it; the queue, the slots and the next id are mutable for that
// reason. The caller holds the lock.
void CSimSlots::Advance(uint64_t now) const
{
    while (!fScripted.empty() && fScripted.front().fAt <= now) {
        auto free = std::find_if(fSlots.begin(), fSlots.end(),
                                 [](const sSlot& slot) { return slot.fReport.fState == 0; });
        // The exposure stays at the front, and those behind it wait too, so pictures keep their
        // order.
        if (free == fSlots.end())
            return;     // waits for a slot
        // Moved out: its hook may hold a whole picture's bytes.
        const sExposure exposure = std::move(fScripted.front());
        fScripted.pop_front();
        sSlot slot;
        slot.fFills = true;
        // A picture that waited starts filling when its slot was freed, not when this runs: due at
        // 1000, slot freed at 5000 and looked at again at 7000, it is already 2000 ms into its
        // fill.
        slot.fFillStart = std::max(exposure.fAt, free->fFreedAt);
        slot.fFillMs = exposure.fFillMs;
        // Asked once as the picture takes its slot and kept there, since Report runs many times
        // for the same picture.
        slot.fStopsHalfway = fBack.Faults().FireKind(eSimFaultKind::kStoringStops);
        slot.fReport.fState = 1;
        slot.fReport.fTotalSize = exposure.fBytes;
        // A back that loses its count reports the picture without an id.
        if (exposure.fImageId != 0)
            fNextId = exposure.fImageId;
        // A given id has just become fNextId, so id 41 is reported as 41 and the next picture gets
        // 42. With the fault the id is not used up.
        if (fBack.Faults().FireKind(eSimFaultKind::kSlotIdZero))
            slot.fReport.fImageId = 0;
        else
            slot.fReport.fImageId = fNextId++;
        *free = slot;
        // Runs last, when the queue and the slot are settled, so the hook may call back into this
        // class.
        if (exposure.fStored)
            exposure.fStored(uint32_t(free - fSlots.begin()), slot.fReport.fImageId);
    }
}

bool CSimSlots::MarksPreview() const
{
    const sSimBackConfig& config = fBack.Config();
    return config.fGeneration == eSimGeneration::kR36 && (config.fSensorType == 12 || config.fSensorType == 14);
}

bool CSimSlots::HandsOverWhileStoring() const
{
    const eSimGeneration generation = fBack.Config().fGeneration;
    return generation == eSimGeneration::kR36 || generation == eSimGeneration::kOstra;
}

// Works on a copy: a filling slot keeps state 1 in fSlots however far the clock has moved, and
// completeness exists only in what is reported.
sSimSlot CSimSlots::Report(const sSlot& slot, uint64_t now) const
{
    sSimSlot report = slot.fReport;
    if (!slot.fFills && report.fState == 1) {
        // The index comes from the slot's address, so `slot` must be an element of fSlots itself,
        // not a copy.
        const size_t index = size_t(&slot - fSlots.data());
        if (index < fCompleteAt.size() && fCompleteAt[index] != kNever && now >= fCompleteAt[index]) {
            report.fState = 2;
            report.fCurrentSize = report.fTotalSize;
            report.fFlags = kFinishedFlag | (MarksPreview() ? kPreviewFlag : 0);
        }
        return report;
    }
    if (!slot.fFills || report.fState != 1)
        return report;
    // Both times are unsigned, so a start later than `now` has to count as 0 rather than wrap.
    const uint64_t elapsed = now > slot.fFillStart ? now - slot.fFillStart : 0;
    if (slot.fStopsHalfway) {
        const uint64_t half = report.fTotalSize / 2;
        // With 1000 bytes over 2000 ms, 600 ms give 300; 1500 ms would give 750 and are held at
        // 500. A fill time of 0 goes straight to half, as there is nothing to divide by.
        const uint64_t stored = slot.fFillMs == 0 ? half : uint64_t(report.fTotalSize) * elapsed / slot.fFillMs;
        report.fCurrentSize = uint32_t(std::min(stored, half));
        report.fFlags = 0;
        // A second-generation back hands the picture over while it stores it: the slot holds it
        // (the preview flag marks it so on the types that use it for that) before its size is
        // final, and the finished flag never comes.
        if (HandsOverWhileStoring()) {
            report.fState = 2;
            report.fFlags = MarksPreview() ? kPreviewFlag : 0;
        }
    } else if (elapsed >= slot.fFillMs) {
        report.fState = 2;
        report.fCurrentSize = report.fTotalSize;
        report.fFlags = kFinishedFlag | (MarksPreview() ? kPreviewFlag : 0);
    } else {
        // fFillMs cannot be 0 here, as the branch above takes that case. The product needs 64
        // bits: 1000000 bytes over 2000 ms give 250000 after 500 ms.
        report.fCurrentSize = uint32_t(uint64_t(report.fTotalSize) * elapsed / slot.fFillMs);
        report.fFlags = 0;
    }
    return report;
}

// ---- The second generation's growing record ----

void CSimSlots::UpdateSlot(uint32_t slot, const sSimSlot& record, uint64_t completeAt)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    if (slot >= fSlots.size())
        return;
    fSlots[slot].fReport = record;
    // Report would otherwise go on working out the size from the clock and hide the record just
    // given.
    fSlots[slot].fFills = false;
    // The list is lengthened on demand; the new entries get kNever, so other slots do not complete
    // by it.
    if (fCompleteAt.size() < fSlots.size())
        fCompleteAt.resize(fSlots.size(), kNever);
    fCompleteAt[slot] = completeAt;
}
