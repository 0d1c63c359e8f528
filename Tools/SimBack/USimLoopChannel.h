#pragma once
// The loop channel of the newest back generation: two vendor commands that move small blocks
// addressed by a 16-bit loop address. {0xE8, 0, address (big-endian), p1, p2, 0, length
// (big-endian), 0} reads: the back answers a 2-byte reply header (the reply status, 0 done, and
// the reply value, 255 ready) and the block. 0xE9 writes: two zero bytes and the block.
//
// Every loop address the driver uses has settable contents; writes land where the back keeps
// them (the clock written at 19 reads back at 2, the ADC sets written at 175 and 176 read back
// at 178 and 179, in wire order). Multi-byte values are little-endian.
#include "USimBack.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

class CSimLoopChannel {
public:
    // A write the back received: its address, parameters and block.
    struct sWrite {
        int32_t fAddress = 0;
        uint8_t fP1 = 0;
        uint8_t fP2 = 0;
        std::vector<uint8_t> fData;
    };

    explicit CSimLoopChannel(CSimBack& back);
    // Puts 0xE8 and 0xE9 on the back.
    void Register();

    // The contents a read of `address` answers (zero-padded or cut to the length asked).
    void Set(int32_t address, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> Get(int32_t address) const;
    void Set32(int32_t address, int32_t value);
    void Set16s(int32_t address, const std::vector<int16_t>& values);
    void Set32s(int32_t address, const std::vector<int32_t>& values);

    // The clock at 2: year, month, day, hour, minute, second.
    void SetClock(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second);
    // The ISO list at 174: its count, and the count again with the values.
    void SetIsoList(const std::vector<int32_t>& values);
    // The count at 174 alone (a back reporting more values than it holds).
    void SetIsoCount(int32_t count);
    // The body registers behind 51 and 52, from register 0 on.
    std::vector<uint8_t> Registers() const;
    // Accessory flag bits 1, 2 and 4 as 111 to 113 last set them.
    uint32_t AccessoryFlags() const;

    // The writes received, oldest first; the reads of each address.
    std::vector<sWrite> Writes() const;
    int32_t Reads(int32_t address) const;
    void ClearRecord();

    // The reply status the next `count` reads answer (1 busy, 2-4 failures).
    void SetReplyStatus(uint8_t status, int32_t count);

private:
    sSimReply Read(const sSimRequest& request);
    sSimReply Write(const sSimRequest& request);

    CSimBack& fBack;
    std::recursive_mutex& fMutex;
    std::map<int32_t, std::vector<uint8_t>> fContents;
    std::vector<uint8_t> fRegisters;
    uint32_t fAccessoryFlags = 0;
    std::vector<sWrite> fWrites;
    std::map<int32_t, int32_t> fReads;
    uint8_t fReplyStatus = 0;
    int32_t fReplyStatusCount = 0;
};

// The marker words the newest generation puts at the start of readout line `line` (the first
// four words) for the selected output (16, 32 or 64); other outputs carry none (zeros). Answers
// how many of the first words carry a marker on that line (0 to 4).
int32_t SimReadoutMarkerWords(uint32_t selectedOutput, int32_t line, uint16_t (&words)[4]);
