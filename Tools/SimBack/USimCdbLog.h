#pragma once
// The record of every exchange a simulated back took part in, one line each:
//   <ms> <S|A> <cdb hex> <N|O|I> <length> <status> <key>/<asc> <residual> <crc>
// ms is the clock at arrival, S a synchronous and A an asynchronous command, the CDB as it came
// over the wire (unit bits included), the direction (none, out to the device, in from it), the
// buffer length, the task status, sense byte 2 and the additional sense code in hex, the residual and
// the CRC-32 of the bytes that moved, in hex. Two runs of one script give identical logs.

#include "UScsiPassThrough.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

uint32_t SimCrc32(const uint8_t* bytes, size_t count);

class CSimCdbLog {
public:
    void Record(uint64_t milliseconds, bool async, const sScsiCommand& command, const sScsiOutcome& outcome,
                uint32_t crc);
    std::vector<std::string> Lines() const;
    // The lines joined, each ending in a newline.
    std::string Text() const;
    size_t Count() const;
    void Clear();

    static std::string FormatLine(uint64_t milliseconds, bool async, const sScsiCommand& command,
                                  const sScsiOutcome& outcome, uint32_t crc);

private:
    mutable std::mutex fMutex;
    std::vector<std::string> fLines;
};
