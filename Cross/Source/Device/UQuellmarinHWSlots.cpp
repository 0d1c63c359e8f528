/*
 * Mirrors the back's picture slots in the table fSlots and drives choosing, releasing and
 * discarding those pictures. Polls merge new slot records into the table. Readers work on entry 0,
 * and once a picture is done with, its slot is chosen with the 0xE1 command, released by a vendor
 * read, and dropped through NextRemote. The table and the poll record are shared between threads
 * under fStateMutex. Where the device mutex is needed too, it is taken first, and the methods here
 * let go of the state mutex before they send a command or read a page.
 */
#include "UQuellmarinHW.h"

#include "UCamera.h"
#include "UCameraHWLock.h"
#include "UCaptureTimingLog.h"
#include "UDebugManager.h"
#include "UHWInterface.h"
#include "UModePagesCapture.h"
#include "UModePagesStatus.h"
#include "UMutex.h"
#include "USystemHelpers.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

// The image slot table: the pictures waiting in the back's memory, in image-id order. Entry 0 is
// the picture read next and stays in place while it is read. The table is filled from the slot
// list of the SystemStatus page (when the back has it) or of the Memory2 page, and shrinks only
// through NextRemote.

namespace {

constexpr int32_t kEntries = sImageSlotTable::kEntries;
constexpr uint32_t kSlotWaitMs = 40000;             // the longest wait for the back after 0xE1
constexpr uint32_t kSettleLimitMs = 40000;          // the longest wait for the slots to settle
constexpr int32_t kBlackBoxBody = 250;

// The result is either a literal or the caller's own buffer, so that buffer has to outlive the use
// of the text. State 7, for example, is written there as "7".
const char* StateText(uint32_t state, char* number, size_t size)
{
    switch (state) {
    case 0: return "Free";
    case 1: return "Filling";
    case 2: return "Holding";
    default: snprintf(number, size, "%u", state); return number;
    }
}

// A picture with id 0 is reported once in the life of the program.
std::atomic<bool> gIdZeroLogged{false};

} // namespace

// On device type 3 with sensor 12 or 14 the preview flag decides, so a slot still in state 1 can
// already count as done there. For the rest a slot is done in state 2.
bool CQuellmarinHW::SlotDone(const sSlotRecord& record)
{
    const int32_t sensor = GetSensorType();
    if (GetDeviceType() == 3 && (sensor == 12 || sensor == 14))
        return record.fPreview;
    return record.fState == 2;
}

// The whole table is replaced, so fNewestId and fLowestValidId return to their initial values
// together with the entries. The ids shut out by earlier NextRemote calls are then no longer shut
// out.
void CQuellmarinHW::ClearImageTable()
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    fSlots = sImageSlotTable();
}

// Overwrites one place of the table and leaves fCount alone, which is the business of
// InsertSlotEntry. A position outside the table is ignored. `first` asks for the camera's exposure
// time to be noted with the entry.
void CQuellmarinHW::AddSlotEntry(int32_t position, int32_t slot, const sSlotRecord& record, bool first)
{
    if (position < 0 || position >= kEntries)
        return;
    const bool done = SlotDone(record);
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    sImageSlotEntry& entry = fSlots.fEntries[position];
    // InsertSlotEntry moves entries by copying, so this place may still hold an older picture's
    // values. Without the reset its fExposureTime would stay behind whenever the block below sets
    // none.
    entry = sImageSlotEntry();
    entry.fTotalSize = record.fTotalSize;
    entry.fCurrentSize = record.fCurrentSize;
    entry.fImageId = int32_t(record.fImageId);
    entry.fSlot = slot;
    entry.fDone = done ? 1 : 0;
    entry.fFinished = record.fFinished ? 1 : 0;
    entry.fEntryTime = Now();
    if (first && fCamera) {
        const uint32_t shutter = fCamera->GetCameraExposure();
        // The shutter is a fraction with the numerator in the high 16 bits. 1/125 s is 0x0001007D
        // and gives 8 + 0.5, cut to 8 ms. A denominator of 0 has no length in time, and the entry
        // then keeps its initial exposure time.
        const uint32_t numerator = shutter >> 16, denominator = shutter & 0xFFFF;
        if (denominator != 0)
            entry.fExposureTime = uint32_t(double(numerator) / denominator * 1000.0 + 0.5);
    }
}

// Inserts the record at `position`, the entries from there on moving up; the caller holds the
// state mutex and has checked there is room.
void CQuellmarinHW::InsertSlotEntry(int32_t position, int32_t slot, const sSlotRecord& record)
{
    // Copying runs from the top down, so that no entry is overwritten before it has moved. With
    // three entries and position 1, entry 2 goes to 3 and then 1 to 2. The first write lands on
    // index fCount, hence the need for room.
    for (int32_t i = fSlots.fCount; i > position; --i)
        fSlots.fEntries[i] = fSlots.fEntries[i - 1];
    // The count is tested before it is raised, so the camera's exposure time goes to a picture
    // that enters an empty table and to no other.
    AddSlotEntry(position, slot, record, fSlots.fCount == 0);
    ++fSlots.fCount;
    if (fTimingLog)
        fTimingLog->AddEntry(slot, int32_t(record.fImageId));
}

// Merges the system status page, as last read, into the table. Known pictures are updated, new
// ones inserted, and none removed, even when the page no longer lists them. The result is true
// only when the record of entry 0's slot was copied to `first`, so a call with null returns false
// although it did its work.
bool CQuellmarinHW::TranslateSystemMemory(sSlotRecord* first)
{
    // At -1 nothing but the id 0 message is logged. 0 adds new and completed pictures, and a
    // higher level the growing size of those still filling.
    int32_t level = -1;
    if (gDebugManager)
        gDebugManager->GetKeyInt("DebugMemorySlots", level);
    // The page object is filled under the device's mutex by whichever thread polls: it is read
    // under it too (the device's mutex first, then the state mutex).
    CMutexProtector device(fHWMutex);
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    if (!fSystemStatusPage)
        return false;
    const int32_t count = fSystemStatusPage->GetSlotCount();
    fImageSlotCount = uint16_t(count);
    // With no slots the table stays as it is, although the count just stored says 0.
    if (count == 0)
        return false;
    // Taken once before the loop, because the first insertion already ends the emptiness. Slots
    // holding ids 9 and 7 enter an empty table as 7, 9. Had 7 been in the table alone from before,
    // later arrivals would be sorted from position 1 on.
    const bool wasEmpty = fSlots.fCount == 0;
    bool filled = false;
    for (int32_t i = 0; i < count; ++i) {
        sSlotRecord record;
        if (!fSystemStatusPage->GetSlot(i, record))
            break;
        if (record.fState == 1 || record.fState == 2) {
            const int32_t id = int32_t(record.fImageId);
            // The search leaves -1 when the id is not in the table, and that selects the insertion
            // branch below.
            int32_t found = fSlots.fCount - 1;
            while (found >= 0 && fSlots.fEntries[found].fImageId != id)
                --found;
            if (found >= 0) {
                sImageSlotEntry& entry = fSlots.fEntries[found];
                // A filling slot brings nothing but its new size. The done and finished flags wait
                // for state 2.
                if (record.fState == 1) {
                    if (level > 0 && entry.fCurrentSize != record.fCurrentSize && gDebugManager)
                        gDebugManager->Log("TranslateSystemMemory() imageID=%d in slot %d now %d bytes\n", id, i,
                                           int32_t(record.fCurrentSize));
                    entry.fCurrentSize = record.fCurrentSize;
                } else {
                    if (level >= 0 && !entry.fFinished && gDebugManager)
                        gDebugManager->Log("TranslateSystemMemory() imageID=%d in slot %d %d bytes\n", id, i,
                                           int32_t(record.fCurrentSize));
                    entry.fDone = 1;
                    entry.fFinished = record.fFinished ? 1 : 0;
                    entry.fCurrentSize = record.fCurrentSize;
                }
            } else if (fSlots.fCount < kEntries) {
                if (id == 0) {
                    if (!gIdZeroLogged.exchange(true) && gDebugManager)
                        gDebugManager->Log("TranslateSystemMemory() got an image with ID=0 in slot %d\n", i);
                    continue;
                }
                // A picture already handed out (a page read before its release and translated
                // after it) is not entered a second time.
                if (id < fSlots.fLowestValidId)
                    continue;
                // Entry 0 is the picture being read: a new one never goes before it.
                int32_t position = wasEmpty ? 0 : 1;
                while (position < fSlots.fCount && fSlots.fEntries[position].fImageId < id)
                    ++position;
                InsertSlotEntry(position, i, record);
                // The local record is changed after the insertion, so for a picture entered in
                // this pass `first` receives the outcome of SlotDone in fPreview.
                record.fPreview = SlotDone(record);
                if (level >= 0 && gDebugManager)
                    gDebugManager->Log("TranslateSystemMemory() new imageID=%d (%s) in slot %d %d bytes[%d]\n", id,
                                       fSlots.fEntries[position].fDone ? "Done" : "Pending", i,
                                       int32_t(record.fCurrentSize), position);
                fSlots.fNewestId = fSlots.fEntries[fSlots.fCount - 1].fImageId;
            }
        }
        // This stands after the insertion and outside the state test. A picture entered a moment
        // ago can therefore be delivered, and so can the record of entry 0's slot when that slot
        // has meanwhile become free.
        if (first && fSlots.fCount > 0 && fSlots.fEntries[0].fSlot == i) {
            *first = record;
            filled = true;
        }
    }
    return filled;
}

// Brings the table up to date and tells whether pictures wait. With the system status page in use
// the work is done by PollStatus, which calls TranslateSystemMemory. Otherwise the Memory2 page is
// read and merged here. A single picture still filling gives true with includeFilling and false
// without it, unless its entry is marked done. On an early false the table may be old and `count`
// is left unset.
bool CQuellmarinHW::PollForRemoteExposures(bool includeFilling, int32_t* count)
{
    const char flag = includeFilling ? 'T' : 'F';
    const bool timing = IsDebugKeySet("capturetiming");
    bool logged = false;
    std::string text;
    if (GetSystemStatusState() <= 0) {
        if (GetFirmwareRevision() < 133)
            return false;
        CModePageMemory2 page;
        if (ReadModePage(page, kModePageMemory) != 0)
            return false;
        const int32_t slots = page.GetSlotCount();
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        fImageSlotCount = uint16_t(slots);
        for (int32_t i = 0; i < slots; ++i) {
            sSlotRecord record;
            page.GetSlot(i, record);
            // A slot without an id is treated as free, which keeps it out of both branches below.
            if (record.fImageId == 0)
                record.fState = 0;
            const int32_t id = int32_t(record.fImageId);
            bool entered = false;
            // An id above fNewestId is newer than what was entered so far, so it is appended
            // without a search. Filling slots enter by this branch alone, and only if the caller
            // asked for them.
            if ((record.fState == 2 || (record.fState == 1 && includeFilling)) && id > fSlots.fNewestId &&
                fSlots.fCount < kEntries) {
                InsertSlotEntry(fSlots.fCount, i, record);
                fSlots.fNewestId = id;
                entered = true;
            } else if (record.fState == 2 && id >= fSlots.fLowestValidId && id <= fSlots.fNewestId) {
                // A finished picture inside the known id range is either in the table already or
                // was passed over while it filled. Say id 12 was entered while 11 was filling and
                // not asked for. Once 11 reaches state 2 it is not above fNewestId, so it comes
                // here, is missing by slot, and goes in before 12.
                int32_t found = 0;
                while (found < fSlots.fCount && fSlots.fEntries[found].fSlot != i)
                    ++found;
                if (found < fSlots.fCount) {
                    fSlots.fEntries[found].fDone = 1;
                } else if (fSlots.fCount < kEntries) {
                    int32_t position = 0;
                    while (position < fSlots.fCount && fSlots.fEntries[position].fImageId < id)
                        ++position;
                    InsertSlotEntry(position, i, record);
                    entered = true;
                }
            }
            if (entered && timing && gDebugManager) {
                char prefix[64] = "";
                // The prefix with the time goes on the first line of a poll alone. `logged` also
                // suppresses the table summary further down.
                if (!logged)
                    snprintf(prefix, sizeof prefix, "PollForRemoteExposures(%c): Time=%.3f ", flag, Now() / 1000.0);
                char number[16];
                gDebugManager->Log("%sslot %d: st=%s sz=%d/%d id=%d fin=%c prv=%c", prefix, i,
                                   StateText(record.fState, number, sizeof number), int32_t(record.fCurrentSize),
                                   int32_t(record.fTotalSize), id, record.fFinished ? 'T' : 'F',
                                   record.fPreview ? 'T' : 'F');
                logged = true;
            }
        }
    } else {
        // Mode 1 and a non-null `force` each stop PollStatus from answering out of its interval
        // check, so the slots are read from the device now.
        bool force = false;
        if (PollStatus(1, 500, &force) < 0)
            return false;
    }

    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    if (!logged && fSlots.fCount > 0 && timing && gDebugManager) {
        for (int32_t i = 0; i < fSlots.fCount; ++i)
            text += (i ? "," : "") + std::to_string(fSlots.fEntries[i].fSlot) + ":" +
                    std::to_string(fSlots.fEntries[i].fImageId);
        gDebugManager->Log("PollForRemoteExposures(%c) cnt=%d(%s)", flag, fSlots.fCount, text.c_str());
    }
    bool anyDone = false;
    int32_t finished = 0;
    for (int32_t i = 0; i < fSlots.fCount; ++i) {
        anyDone = anyDone || fSlots.fEntries[i].fDone;
        finished += fSlots.fEntries[i].fFinished ? 1 : 0;
    }
    // The state is looked at again, since the poll above can have changed it. While the page is in
    // use, the count covers finished pictures alone. Otherwise it covers the whole table.
    if (count)
        *count = fSystemStatusState <= 0 ? fSlots.fCount : finished;
    return includeFilling ? fSlots.fCount > 0 : anyDone;
}

// Drops pictures from the head of the table and nowhere else. With ids 4, 5 and 8, a call with 5
// drops 4 and 5, a call with -1 drops just 4, and a call with 3 drops nothing.
void CQuellmarinHW::NextRemote(int32_t id)
{
    std::string text;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        bool firstRound = true;
        while (fSlots.fCount > 0) {
            // -1 drops exactly the first entry; any other id every entry up to and including it.
            if ((!firstRound || id >= 0) && id < fSlots.fEntries[0].fImageId)
                break;
            firstRound = false;
            text += "," + std::to_string(fSlots.fEntries[0].fImageId);
            // Raised with each picture dropped, so that a page read before the release cannot
            // bring the same picture back into the table.
            fSlots.fLowestValidId = fSlots.fEntries[0].fImageId + 1;
            for (int32_t i = 1; i < fSlots.fCount; ++i)
                fSlots.fEntries[i - 1] = fSlots.fEntries[i];
            --fSlots.fCount;
            // The place freed at the end is reset. After the last picture has gone, entry 0 is
            // thus an initial entry, which GetNextRemoteImageId and GetCurrentMemorySlotState
            // return without looking at the count.
            fSlots.fEntries[fSlots.fCount] = sImageSlotEntry();
        }
    }
    if (IsDebugKeySet("capturetiming") && gDebugManager)
        gDebugManager->Log("NextRemote(%d)%s", id, text.c_str());
}

int32_t CQuellmarinHW::GetNextRemoteImageId()
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fSlots.fEntries[0].fImageId;
}

// Entry 0 is copied out even when the table is empty. The return value tells whether it stands for
// a picture.
bool CQuellmarinHW::GetCurrentMemorySlotState(sImageSlotEntry* entry)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    if (entry)
        *entry = fSlots.fEntries[0];
    return fSlots.fCount > 0;
}

// Without `id` the answer is the number of pictures in the table, or 0 when a requested poll found
// none. With `id` it is the number of entries above *id, and *id moves on to the largest. For ids
// 4, 5 and 8 and *id 4, the answer is 2 and *id becomes 8. knownOnly keeps the call off the
// device.
int32_t CQuellmarinHW::CountRemoteImages(bool knownOnly, int32_t* id, int32_t* remainingTime)
{
    int32_t count = 0;
    if (knownOnly) {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        count = fSlots.fCount;
    } else {
        const bool images = PollForRemoteExposures(true, nullptr);
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        count = images ? fSlots.fCount : 0;
    }
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    if (remainingTime) {
        // On entry *remainingTime is the shortest exposure worth reporting, on return the
        // milliseconds left.
        const int32_t least = *remainingTime;
        *remainingTime = 0;
        if (fSlots.fCount > 0) {
            const sImageSlotEntry& newest = fSlots.fEntries[fSlots.fCount - 1];
            // The sum is unsigned and the cast makes a time already past negative. Entered at
            // 10000 with a 5000 ms exposure and asked at 12000, the picture has 3000 ms left.
            const int32_t left = int32_t(newest.fEntryTime + newest.fExposureTime - Now());
            if (left > 0 && int32_t(newest.fExposureTime) >= least)
                *remainingTime = left;
        }
    }
    if (!id)
        return count;
    int32_t above = 0;
    int32_t largest = *id;
    for (int32_t i = 0; i < fSlots.fCount; ++i) {
        if (fSlots.fEntries[i].fImageId > *id) {
            ++above;
            largest = std::max(largest, fSlots.fEntries[i].fImageId);
        }
    }
    *id = largest;
    return above;
}

// Fetches the slot record behind entry 0 and, through `more`, whether further pictures have
// arrived. With the system status page, true means that the record was found. With the Memory2
// page, true means that the page was read, and the record stays an initial one when the table is
// empty. The Memory2 way enters nothing in the table.
bool CQuellmarinHW::ReadFirstSlotRecord(sSlotRecord* record, bool* more)
{
    sSlotRecord scratch;
    if (!record)
        record = &scratch;
    if (more)
        *more = false;
    if (GetSystemStatusState() > 0) {
        // Counted before the poll, because PollStatus already merges new pictures by itself. The
        // translation after it mainly serves to fetch the record.
        const int32_t before = GetImageTable().fCount;
        bool force = false;
        if (PollStatus(1, 500, &force) < 0)
            return false;
        const bool filled = TranslateSystemMemory(record);
        if (more)
            *more = GetImageTable().fCount > before;
        return filled;
    }
    CModePageMemory2 page;
    if (ReadModePage(page, kModePageMemory) != 0)
        return false;
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    const int32_t slots = page.GetSlotCount();
    // -1 matches no slot index, so with an empty table no record is taken.
    const int32_t current = fSlots.fCount > 0 ? fSlots.fEntries[0].fSlot : -1;
    *record = sSlotRecord();
    for (int32_t i = 0; i < slots; ++i) {
        sSlotRecord slot;
        page.GetSlot(i, slot);
        if (i == current)
            *record = slot;
        else if (more && (slot.fState == 1 || slot.fState == 2) && int32_t(slot.fImageId) > fSlots.fNewestId)
            *more = true;
    }
    return true;
}

// Entry 0 counts as pending once its slot holds bytes. A failed read and a size of 0 both give
// false.
bool CQuellmarinHW::HasPendingRemoteCapture()
{
    sSlotRecord record;
    return ReadFirstSlotRecord(&record, nullptr) && record.fCurrentSize != 0;
}

int32_t CQuellmarinHW::GetImageSlotCount()
{
    if (GetSystemStatusState() > 0) {
        bool force = false;
        if (PollStatus(1, 500, &force) < 0)
            return 0;
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        return fImageSlotCount;
    }
    CModePageMemory2 page;
    if (ReadModePage(page, kModePageMemory) != 0)
        return 0;
    return page.GetSlotCount();
}

// The poll comes first, so that a picture the table has not seen yet can be discarded too. False
// means that the id was not found and nothing was sent.
bool CQuellmarinHW::DiscardImage(int32_t id)
{
    PollForRemoteExposures(true, nullptr);
    int32_t index = -1, slot = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        for (int32_t i = 0; i < fSlots.fCount && index < 0; ++i) {
            if (fSlots.fEntries[i].fImageId == id) {
                index = i;
                slot = fSlots.fEntries[i].fSlot;
            }
        }
    }
    if (index < 0)
        return false;
    // The slot has to be chosen before the release. This command also sets fReadLocation to 0,
    // which makes ReleaseBuffers treat the picture as unread and wait for the slots to settle.
    SendSlotCommand(true, slot);
    ReleaseBuffers();
    if (index == 0) {
        NextRemote(-1);
    } else {
        // A picture behind entry 0 leaves the table itself; entry 0 still waits on the back.
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // fLowestValidId is left alone here, because raising it would shut out older pictures.
        // With ids 4, 5 and 8, discarding 5 leaves 4 and 8.
        for (int32_t i = index + 1; i < fSlots.fCount; ++i)
            fSlots.fEntries[i - 1] = fSlots.fEntries[i];
        --fSlots.fCount;
        fSlots.fEntries[fSlots.fCount] = sImageSlotEntry();
    }
    return true;
}

void CQuellmarinHW::DiscardPendingImages()
{
    PollForRemoteExposures(true, nullptr);
    DiscardTable();
}

// Takes entry 0 until none is left. The state mutex is held just long enough to look at the entry,
// as the commands can wait on the back. The entry is dropped whatever the commands returned, so a
// failing device cannot hold the loop on one picture. Pictures that a poll enters meanwhile are
// discarded as well.
void CQuellmarinHW::DiscardTable()
{
    for (;;) {
        int32_t slot = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(fStateMutex);
            if (fSlots.fCount == 0)
                return;
            slot = fSlots.fEntries[0].fSlot;
        }
        SendSlotCommand(true, slot);
        ReleaseBuffers();
        NextRemote(-1);
    }
}

// Free slots are listed too, so that an index in the vector is the slot's number, which
// ReleaseReadPicture relies on. If the poll fails or there is no system status page, the Memory2
// page is read instead.
bool CQuellmarinHW::ReadSlotList(std::vector<sSlotRecord>& slots)
{
    slots.clear();
    if (GetSystemStatusState() > 0) {
        bool force = false;
        if (PollStatus(1, 500, &force) >= 0) {
            CMutexProtector device(fHWMutex);
            std::lock_guard<std::recursive_mutex> guard(fStateMutex);
            if (fSystemStatusPage) {
                for (int32_t i = 0; i < fSystemStatusPage->GetSlotCount(); ++i) {
                    sSlotRecord record;
                    fSystemStatusPage->GetSlot(i, record);
                    slots.push_back(record);
                }
                return true;
            }
        }
    }
    CModePageMemory2 page;
    if (ReadModePage(page, kModePageMemory) != 0)
        return false;
    for (int32_t i = 0; i < page.GetSlotCount(); ++i) {
        sSlotRecord record;
        page.GetSlot(i, record);
        slots.push_back(record);
    }
    return true;
}

void CQuellmarinHW::ReleaseBuffers()
{
    uint32_t location = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        location = fPollRecord.fReadLocation;
    }
    // A read location of 0 means that nothing of the picture was read since its slot was chosen.
    // Otherwise the release goes out at once, at the place the read had reached.
    if (location == 0) {
        // The back settles its slots before it lets go of an unread picture; one that never
        // does is given up after a while, and the release is sent all the same.
        const uint32_t start = Now();
        std::vector<sSlotRecord> slots;
        for (;;) {
            if (ReadSlotList(slots)) {
                bool allFree = true, finishedInUse = false;
                for (const sSlotRecord& slot : slots) {
                    allFree = allFree && slot.fState == 0;
                    finishedInUse = finishedInUse || (slot.fState != 0 && slot.fFinished);
                }
                // A slot in state 1 that is not finished keeps the loop waiting. It ends once a
                // used slot is finished or all are free. A failed read of the list counts as
                // unsettled and is tried again until the limit.
                if (slots.empty() || allFree || finishedInUse)
                    break;
            }
            if (Now() - start >= kSettleLimitMs) {
                if (gDebugManager)
                    gDebugManager->Log("ReleaseBuffers() slots not settled after %u ms", Now() - start);
                break;
            }
            Delay(100);
        }
    }
    alignas(2048) uint8_t buffer[4096];
    ReadVendorData(9, location, 0, buffer, false);
}

// False means that the picture still occupies its slot and nothing was sent. `close` overrides
// KeepsReadPictures and always releases.
bool CQuellmarinHW::EndPictureRead(bool close)
{
    if (!close && KeepsReadPictures()) {
        if (IsDebugKeySet("capturetiming") && gDebugManager)
            gDebugManager->Log("EndPictureRead() image %d kept in its slot", GetNextRemoteImageId());
        return false;
    }
    ReleaseBuffers();
    return true;
}

// Releases a picture by id and leaves the driver's table untouched. An id of 0 or less and an id
// the back no longer holds both give 0, as there is nothing to release. -2 means that a step on
// the device failed.
int32_t CQuellmarinHW::ReleaseReadPicture(int32_t id)
{
    if (id <= 0)
        return 0;
    // The device stays with this thread from the slots' read to the release, so that no other
    // read comes between the choice of the slot and its release.
    CMutexProtector device(fHWMutex);
    std::vector<sSlotRecord> slots;
    if (!ReadSlotList(slots)) {
        if (gDebugManager)
            gDebugManager->Log("ReleaseReadPicture(%d) the back's slots could not be read; the picture stays there", id);
        return -2;
    }
    int32_t slot = -1;
    for (size_t i = 0; i < slots.size() && slot < 0; ++i)
        if (slots[i].fState != 0 && int32_t(slots[i].fImageId) == id)
            slot = int32_t(i);
    if (slot < 0) {
        if (gDebugManager)
            gDebugManager->Log("ReleaseReadPicture(%d) no slot of the back holds it", id);
        return 0;
    }
    if (SelectSlot(slot) != 0) {
        if (gDebugManager)
            gDebugManager->Log("ReleaseReadPicture(%d) slot %d could not be chosen; the picture stays there", id, slot);
        return -2;
    }
    // At the read location a whole read of the picture leaves (its size rounded up to 512).
    alignas(2048) uint8_t buffer[4096];
    // A size of 1000 gives the location 1024, while 1024 stays 1024.
    const int32_t released = ReadVendorData(9, RoundUp(slots[size_t(slot)].fCurrentSize, 512), 0, buffer, false);
    // The picture at the head of the table may be under way: its slot is chosen again.
    int32_t headId = 0, headSlot = -1;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        if (fSlots.fCount > 0) {
            headId = fSlots.fEntries[0].fImageId;
            headSlot = fSlots.fEntries[0].fSlot;
        }
    }
    // Needed only when another picture heads the table from another slot. Otherwise the choice
    // made above does not get in its way.
    if (headId != 0 && headId != id && headSlot != slot)
        SelectSlot(headSlot);
    if (released != 0 && gDebugManager)
        gDebugManager->Log("ReleaseReadPicture(%d) the release of slot %d failed (%d)", id, slot, released);
    return released == 0 ? 0 : -2;
}

// Writes the capture page with exposure time and interval at 0, waits for pictures still on their
// way, discards them, and writes the old times back. The old values are read first, as they also
// set the length of the wait.
int32_t CQuellmarinHW::ResetCaptureMode()
{
    CModePageCapture2 page(true);
    if (!PrepareCapturePage(page))
        return -2;
    const uint32_t exposure = page.GetExposureTime();
    const uint16_t interval = page.GetShotInterval();
    page.SetShotInterval(0);
    page.SetExposureTime(0);
    page.SetShotKind(16);
    const int32_t written = WriteModePage(page, kModePageCapture);
    if (written != 0)
        return written;

    // Pictures still arriving each give the back another 3 s.
    int32_t known = GetImageTable().fCount;
    uint32_t from = Now();
    // An exposure of 2000 ms and an interval of 500 ms give 5500 ms. After an arrival the wait
    // starts anew with 3000 ms.
    uint32_t timeout = exposure + interval + 3000;
    while (Now() - from < timeout) {
        PollForRemoteExposures(true, nullptr);
        const int32_t count = GetImageTable().fCount;
        if (count > known) {
            from = Now();
            timeout = 3000;
        }
        // Following the count downwards too means that an arrival after a drop still extends the
        // wait.
        known = count;
        Delay(150);
    }
    DiscardTable();

    // The page is put back as it was found.
    CModePageCapture2 again(true);
    if (!PrepareCapturePage(again))
        return 0;
    again.SetExposureTime(exposure);
    again.SetShotInterval(interval);
    return WriteModePage(again, kModePageCapture);
}

namespace {

// The 0xE1 block: a slot chosen for reading (slot 0 or more), or a release (-1).
std::array<uint8_t, 10> SlotBlock(int32_t slot)
{
    // Byte 4 tells a choice from a release, since slot 0 and -1 both put 0 in byte 2. Slot 3 gives
    // E1 00 03 00 01, and -1 gives E1 00 00 00 00, with zeros after.
    return {0xE1, 0, uint8_t(slot < 0 ? 0 : slot), 0, uint8_t(slot >= 0 ? 1 : 0), 0, 0, 0, 0, 0};
}

}   // namespace

// Sends the same block as SendSlotCommand but leaves fReadLocation, fPictureReady and the poll
// time alone, so a picture under way keeps its bookkeeping. The result is -8 without the hardware
// lock, -2 when the command failed, else 0. A sense value of 8 is accepted like 0.
int32_t CQuellmarinHW::SelectSlot(int32_t slot)
{
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -8;
    const std::array<uint8_t, 10> block = SlotBlock(slot);
    TraceCommand(0xE1, 8, block.data() + 1);
    std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
    std::memcpy(fCommandBlock, block.data(), block.size());
    if (fInterface->SendCommand(fCommandBlock, 0, nullptr, false) != 0)
        return -2;
    const uint16_t sense = StatusOfLastCommand();
    return sense == 0 || sense == 8 ? 0 : -2;
}

int32_t CQuellmarinHW::SendSlotCommand(bool skipWait, int32_t slot)
{
    CCameraHWLock lock(*this);
    if (lock.Failed())
        return -8;
    const std::array<uint8_t, 10> block = SlotBlock(slot);
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // Cleared before the command goes out, since the location belongs to the slot chosen
        // before. It stays cleared if the command fails.
        fPollRecord.fReadLocation = 0;
        if (slot < 0)
            fPictureReady = 0;
    }
    TraceCommand(0xE1, 8, block.data() + 1);
    std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
    std::memcpy(fCommandBlock, block.data(), block.size());
    int32_t result = -2;
    if (fInterface->SendCommand(fCommandBlock, 0, nullptr, false) == 0) {
        const uint16_t sense = StatusOfLastCommand();
        result = sense == 0 || sense == 8 ? 0 : -2;
        // The wait follows when the command was sent, whatever its sense value, and its outcome
        // does not enter the result.
        if (!skipWait)
            AwaitReady(SlotWaitMs(), false);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        // The command counts as a poll, so PollStatus calls within their interval do not ask the
        // back again straight after it.
        fPollRecord.fLastPoll = Now();
    }
    return result;
}

// The longest wait for the back. Body type 250 with an exposure over 30 s gets the exposure, a
// tenth of it and 10 s more: 60000 ms gives 76000. Otherwise it is 40000 ms.
uint32_t CQuellmarinHW::SlotWaitMs()
{
    const uint32_t exposure = fCaptureRecord.fBackExposure;
    if (GetCameraBodyType() == kBlackBoxBody && exposure > 30000)
        return exposure + 10000 + exposure / 10;
    return kSlotWaitMs;
}

// True when the same picture has shown the same stored size for SlotWaitMs. The first call,
// another id or another size starts the measurement again. With a limit of 40000 ms, a size first
// seen at 1000 and unchanged at 41000 has stalled.
bool CQuellmarinHW::StoringStalled(int32_t id, uint32_t stored)
{
    const uint32_t now = Now();
    if (!fStoringTracked || id != fStoringId || stored != fStoringSize) {
        fStoringTracked = true;
        fStoringId = id;
        fStoringSize = stored;
        fStoringSince = now;
        return false;
    }
    return now - fStoringSince >= SlotWaitMs();
}

// Returns 0 when the command was sent, -8 when the body does not allow it, -2 when sending failed,
// and 2 when the back or the device was busy or its state could not be read.
int32_t CQuellmarinHW::TakePictureFromCamera()
{
    if (!CanReleaseFromHost())
        return -8;
    // Read for its effect on fBusy, which is tested next. The flags themselves are not used.
    uint32_t flags = 0;
    if (ReadCaptureStateFlags(&flags, 500) < 0)
        return 2;
    {
        std::lock_guard<std::recursive_mutex> guard(fStateMutex);
        if (fBusy)
            return 2;
    }
    if (IsDebugKeySet("SynchCamera"))
        gDebugManager->Log("TakePictureFromCamera");

    int32_t result = 2;
    int32_t retry = 0;
    // Ten tries with 10 ms between them, so a device held by others is given up after roughly 100
    // ms with result 2.
    for (; retry < 10; ++retry) {
        // Another thread holding the device is waited for in steps, not blocked on.
        if (fHWMutex && !fHWMutex->Lock(false)) {
            DelayMilliseconds(10);
            continue;
        }
        // fHWBusy is looked at with the mutex held, and the mutex is given back before waiting so
        // that its user can finish.
        if (fHWBusy) {
            if (fHWMutex)
                fHWMutex->Unlock();
            DelayMilliseconds(10);
            continue;
        }
        {
            // The inner scope ends the hardware lock before fHWMutex is unlocked. If that lock
            // fails, the result stays 2.
            CCameraHWLock lock(*this);
            if (!lock.Failed()) {
                // Byte 5 is set here and byte 4 is not, so no slot is chosen, unlike in SlotBlock.
                const uint8_t block[10] = {0xE1, 0, 0, 0, 0, 1, 0, 0, 0, 0};
                std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
                std::memcpy(fCommandBlock, block, sizeof(block));
                result = fInterface->SendCommand(fCommandBlock, 0, nullptr, false) == 0 ? 0 : -2;
            }
        }
        if (fHWMutex)
            fHWMutex->Unlock();
        // Leaves the loop even when sending failed, so the command goes out at most once in a
        // call.
        break;
    }
    if (IsDebugKeySet("capturetiming"))
        gDebugManager->Log("TakePictureFromCamera %s, retry: %d", result == 2 ? "hwProtect was locked" : "OK", retry);
    return result;
}

bool CQuellmarinHW::CanReleaseFromHost()
{
    sBackBodySettings body;
    return CopyCameraBodyStatus(&body) && (body.fCCap & 0x80000000u) != 0;
}

// Ending remote capture also takes back a picture reported as ready. Starting it leaves that flag
// alone.
void CQuellmarinHW::SetRemoteCapture(uint8_t value)
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    fPollRecord.fRemoteCapture = value;
    if (!value)
        fPictureReady = 0;
}

// Returns a copy made under the mutex. It stays consistent while the table changes, but does not
// follow it.
sImageSlotTable CQuellmarinHW::GetImageTable() const
{
    std::lock_guard<std::recursive_mutex> guard(fStateMutex);
    return fSlots;
}
