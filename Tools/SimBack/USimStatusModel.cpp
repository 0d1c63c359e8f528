/*
 * Works out what the simulated back tells its host about itself. Setters store state under the
 * back's recursive mutex, and Word picks the source in a fixed order: a script entry that is due,
 * then 0 while the model is off, then ModelWord with the live video's frame signal added. FlagsOf
 * works from the word alone, which keeps the flag byte in step with it.
 */
#include "USimStatusModel.h"

#include "USimBack.h"
#include "USimLiveVideo.h"
#include "USimPagesAux.h"
#include "USimPagesStatus.h"
#include "USimSlots.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t kCardPage = 0x27;

// SetBody relies on this comparison: a field left out of it could change without marking the
// settings changed.
bool SameBody(const sSimBodyValues& a, const sSimBodyValues& b)
{
    return a.fTethered == b.fTethered && a.fSymbols == b.fSymbols && a.fShutterCode == b.fShutterCode &&
           a.fApertureCode == b.fApertureCode && a.fFieldWord == b.fFieldWord && a.fErrorNumber == b.fErrorNumber &&
           a.fButton == b.fButton && a.fIso == b.fIso && a.fColorTemperature == b.fColorTemperature &&
           a.fTint == b.fTint && a.fBattery == b.fBattery && a.fTemperature == b.fTemperature;
}

} // namespace

CSimStatus::CSimStatus(CSimBack& back) : fBack(back) {}

void CSimStatus::FollowModel(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fFollowModel = on;
}

bool CSimStatus::FollowsModel() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fFollowModel;
}

void CSimStatus::Script(uint64_t at, int32_t bits)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // upper_bound lands behind entries of the same time, so of two entries at 100 the one added
    // later wins in Word.
    const auto later = std::upper_bound(fScript.begin(), fScript.end(), at,
                                        [](uint64_t t, const std::pair<uint64_t, int32_t>& e) { return t < e.first; });
    fScript.insert(later, {at, bits});
}

void CSimStatus::ClearScript()
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fScript.clear();
}

void CSimStatus::RaiseStatusEvent()
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fStatusEvent = true;
}

void CSimStatus::SetBody(const sSimBodyValues& body)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // The whole value set is read and written back, so page values outside fBody keep their state.
    sSimStatusValues values = fBack.StatusPages().Values();
    if (!SameBody(values.fBody, body))
        fSettingsChanged = true;
    values.fBody = body;
    fBack.StatusPages().SetValues(values);
}

void CSimStatus::SetLiveVideoPicture(bool ready)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fLiveVideoPicture = ready;
}

void CSimStatus::SetCardPresent(bool present)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fCardPresent = present;
}

void CSimStatus::SetSlotQuery(SlotQuery query)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fSlotQuery = std::move(query);
}

uint16_t CSimStatus::ModelWord(uint64_t now) const
{
    sSimSlotSummary slots;
    // A query replaces the slot list entirely and runs with the back's mutex held, as Word calls
    // this under its lock.
    if (fSlotQuery) {
        slots = fSlotQuery(now);
    } else {
        for (const sSimSlot& slot : fBack.Slots().Snapshot()) {
            slots.fFilling = slots.fFilling || slot.fState == 1;
            slots.fComplete = slots.fComplete || slot.fState == 2;
        }
        slots.fRemoteActivity = slots.fFilling;
    }
    const bool busy = fBack.IsBusy(now) || fBack.IsRebooting(now);
    bool card = fCardPresent;
    if (fBack.Page(kCardPage))
        card = (SimAux(fBack).fCard.fFlags[0] & 1) != 0;
    uint16_t word = 0;
    if (!busy)
        word |= kReady;
    else
        word |= kBusy;
    if (slots.fRemoteActivity)
        word |= kRemoteActivity;
    if (slots.fComplete)
        word |= kPictureReady;
    if (fStatusEvent)
        word |= kStatusEvent;
    if (fLiveVideoPicture)
        word |= kLiveVideoPicture;
    if (card)
        word |= kCard;
    if (fSettingsChanged)
        word |= kSettingsChanged;
    return word;
}

uint16_t CSimStatus::Word(uint64_t now, bool report)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // Entries are in time order, so the last one due wins: with entries at 100 and 200, a call at
    // 150 takes the first. In 32 bits a forced 0xFFFF is 65535 and stays distinct from the -1
    // marker.
    int32_t scripted = kSimStatusFromModel;
    for (const auto& entry : fScript)
        if (entry.first <= now)
            scripted = entry.second;
    if (scripted != kSimStatusFromModel)
        return uint16_t(scripted);
    if (!fFollowModel)
        return 0;
    uint16_t word = ModelWord(now);
    if (CSimLiveVideo* live = SimLiveVideo(fBack); live && live->FrameSignal(now, report))
        word |= kLiveVideoPicture;
    // A scripted word or a switched-off model returns earlier, so raised flags stay pending until
    // the model itself reports.
    if (report) {
        fStatusEvent = false;
        fSettingsChanged = false;
    }
    return word;
}

uint8_t CSimStatus::FlagsOf(uint16_t word)
{
    // For example, 0x3001 (ready, card, settings changed) gives 0x04 | 0x08 | 0x40 = 0x4C.
    uint8_t flags = 0;
    if (word & kBusy)
        flags |= 0x01;
    if (word & kReady)
        flags |= 0x04;
    if (word & (kStatusEvent | kSettingsChanged))
        flags |= 0x08;
    if (word & kLiveVideoPicture)
        flags |= 0x10;
    if (word & kCard)
        flags |= 0x40;
    return flags;
}
