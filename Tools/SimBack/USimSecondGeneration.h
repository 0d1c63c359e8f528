#pragma once
// What a back of the second generation (sensor types 8 to 15) adds to the simulated back: the log
// data of read selector 'G', and a picture whose slot record grows while the host reads it, its
// finished flag set only some reads after the record reached the picture's size (the driver then
// learns the picture's final size during the read). Its live-video frames (selector 'S'), camera
// log (0x5A) and capture page are those of the first generation (USimReads.h, USimPagesCapture.h).

#include <cstdint>
#include <vector>

class CSimBack;

class CSimSecondGeneration {
public:
    explicit CSimSecondGeneration(CSimBack& back);

    // Registers selector 'G' and the growth of the picture's slot record on selector-9 reads.
    void Register();

    // What selector 'G' serves, by address from the start; bytes past the end read 0.
    void SetLogData(std::vector<uint8_t> bytes);
    uint32_t LogDataReads() const;

    // The picture of `slot` (also given to the reads, USimReads.h) with image id `id`: its record
    // reports `start` bytes stored (state 1, not finished); every selector-9 read of it adds the
    // bytes read, up to the picture's size, and `lateMs` ms on the clock after the size was
    // reached the record is complete (state 2, finished flag, and the preview flag on the backs
    // that mark it).
    void SetGrowingPicture(uint32_t slot, uint32_t id, std::vector<uint8_t> bytes, uint32_t start, uint32_t lateMs);
    // The size the growing picture's record reports stored.
    uint32_t GrowingCurrentSize() const;

private:
    void Grow(uint32_t length);

    CSimBack& fBack;
    std::vector<uint8_t> fLogData;
    uint32_t fLogDataReads = 0;
    bool fGrowing = false;
    uint32_t fSlot = 0;
    uint32_t fId = 0;
    uint32_t fTotal = 0;
    uint32_t fCurrent = 0;
    uint32_t fLateMs = 0;
};
