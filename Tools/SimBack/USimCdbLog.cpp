#include "USimCdbLog.h"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace {

std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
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
    static const std::array<uint32_t, 256> table = MakeCrcTable();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i)
        c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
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
