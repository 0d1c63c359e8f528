#include "USimCdbLog.h"

#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The CRC-32 tables, eight bytes a step: table k gives the remainder of a byte followed by k
// zero bytes.
std::array<std::array<uint32_t, 256>, 8> MakeCrcTables()
{
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (size_t k = 1; k < 8; ++k)
            tables[k][n] = tables[0][tables[k - 1][n] & 0xFF] ^ (tables[k - 1][n] >> 8);
    return tables;
}

char DirectionLetter(eDataDirection direction)
{
    switch (direction) {
    case eDataDirection::kToDevice: return 'O';
    case eDataDirection::kFromDevice: return 'I';
    default: return 'N';
    }
}

} // namespace

uint32_t SimCrc32(const uint8_t* bytes, size_t count)
{
    // Whole pictures pass through here block by block: eight bytes a step keep the log cheap.
    static const std::array<std::array<uint32_t, 256>, 8> t = MakeCrcTables();
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint32_t low, high;
        std::memcpy(&low, bytes + i, 4);
        std::memcpy(&high, bytes + i + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            low = __builtin_bswap32(low);
            high = __builtin_bswap32(high);
        }
        low ^= c;
        c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
            t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; i < count; ++i)
        c = t[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string CSimCdbLog::FormatLine(uint64_t milliseconds, bool async, const sScsiCommand& command,
                                   const sScsiOutcome& outcome, uint32_t crc)
{
    std::string cdb;
    char hex[4];
    const size_t length = command.fCdbLength <= sScsiCommand::kMaxCdbLength ? command.fCdbLength : 0;
    for (size_t i = 0; i < length; ++i) {
        snprintf(hex, sizeof hex, "%02X", command.fCdb[i]);
        cdb += hex;
    }
    if (cdb.empty())
        cdb = "-";
    char line[160];
    snprintf(line, sizeof line, "%" PRIu64 " %c %s %c %u %u %02X/%02X %u %08X", milliseconds, async ? 'A' : 'S',
             cdb.c_str(), DirectionLetter(command.fDirection), command.fLength, outcome.fTaskStatus,
             outcome.fSense[2], outcome.fSense[12], outcome.fResidual, crc);
    return line;
}

void CSimCdbLog::Record(uint64_t milliseconds, bool async, const sScsiCommand& command, const sScsiOutcome& outcome,
                        uint32_t crc)
{
    std::string line = FormatLine(milliseconds, async, command, outcome, crc);
    std::lock_guard<std::mutex> lock(fMutex);
    fLines.push_back(std::move(line));
}

std::vector<std::string> CSimCdbLog::Lines() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fLines;
}

std::string CSimCdbLog::Text() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    std::string text;
    for (const std::string& line : fLines)
        text += line + "\n";
    return text;
}

size_t CSimCdbLog::Count() const
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fLines.size();
}

void CSimCdbLog::Clear()
{
    std::lock_guard<std::mutex> lock(fMutex);
    fLines.clear();
}
