/*
 * Gives the simulated back a log-data selector and a picture whose slot record grows with the
 * host's reads. SetGrowingPicture sets the counters, stores the bytes with CSimReads and publishes
 * the first record; after that the wrapped image handler calls Grow for good reads of that slot,
 * and Grow writes the new record through CSimSlots::UpdateSlot. Register must come after the
 * back's own image handler is in place, as it wraps the one it finds.
 */
#include "USimSecondGeneration.h"

#include "USimBack.h"
#include "USimReads.h"
#include "USimSlots.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kSelectorLogData = 'G';
constexpr uint8_t kSelectorImage = 9;

}  // namespace

CSimSecondGeneration::CSimSecondGeneration(CSimBack& back) : fBack(back)
{
}

void CSimSecondGeneration::Register()
{
    fBack.RegisterReadSelector(kSelectorLogData, [this](CSimBack&, uint32_t address, uint8_t* bytes, uint32_t length) {
        ++fLogDataReads;
        // The whole buffer is cleared first, so a read across the end is filled up with zeros:
        // with 10 bytes of log data, 8 bytes from address 6 give 4 real ones and 4 zeros. The
        // address check keeps the subtraction from wrapping.
        std::memset(bytes, 0, length);
        if (address < fLogData.size())
            std::memcpy(bytes, fLogData.data() + address, std::min<size_t>(length, fLogData.size() - address));
        return sSimReply::Good(length);
    });
    // The picture reads stay those of the reads; a read of the growing picture moves its record on.
    SimReadHandler reads = fBack.ReadSelectorHandler(kSelectorImage);
    fBack.RegisterReadSelector(kSelectorImage, [this, reads](CSimBack& back, uint32_t address, uint8_t* bytes,
                                                             uint32_t length) {
        // Settled before the read is passed on, so that the wrapped handler cannot change which
        // picture the read counts for.
        const bool ofGrowing = fGrowing && back.Slots().CurrentImage() == int32_t(fSlot);
        const sSimReply reply = reads ? reads(back, address, bytes, length)
                                      : sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        if (ofGrowing && length > 0 && reply.fStatus == kScsiStatusGood)
            Grow(reply.fMoved);
        return reply;
    });
}

void CSimSecondGeneration::SetLogData(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fLogData = std::move(bytes);
}

uint32_t CSimSecondGeneration::LogDataReads() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fLogDataReads;
}

void CSimSecondGeneration::SetGrowingPicture(uint32_t slot, uint32_t id, std::vector<uint8_t> bytes, uint32_t start,
                                             uint32_t lateMs)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fGrowing = true;
    fSlot = slot;
    fId = id;
    // The size must be taken before `bytes` is moved to the reads below.
    fTotal = uint32_t(bytes.size());
    fCurrent = std::min(start, fTotal);
    fLateMs = lateMs;
    fBack.Reads().SetPicture(slot, std::move(bytes));
    Grow(0);
}

uint32_t CSimSecondGeneration::GrowingCurrentSize() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fCurrent;
}

void CSimSecondGeneration::Grow(uint32_t length)
{
    const bool reached = fCurrent == fTotal;
    fCurrent = uint32_t(std::min<uint64_t>(fTotal, uint64_t(fCurrent) + length));
    // Once the picture was full before this read, the record is left alone; writing it again would
    // push its completion time back with each further read. A length of 0 passes, so that
    // SetGrowingPicture can publish a picture that starts out full.
    if (reached && length > 0)
        return;
    sSimSlot record;
    record.fState = 1;
    record.fTotalSize = fTotal;
    record.fCurrentSize = fCurrent;
    record.fImageId = fId;
    record.fFlags = 0;
    // Once the whole picture is stored the record completes on the clock, a little later.
    const uint64_t completeAt = fCurrent == fTotal ? SimClockNow() + fLateMs : CSimSlots::kNever;
    fBack.Slots().UpdateSlot(fSlot, record, completeAt);
}
