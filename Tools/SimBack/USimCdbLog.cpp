/*
 * Turns each exchange with a simulated back into one line of text and keeps the lines in memory.
 * Record takes the checksum as a finished number, so the bytes themselves never reach the log.
 * SimCrc32 carries one running remainder through up to three stages, folding for long buffers
 * where the processor allows it, then eight bytes at a time by table, then single bytes, and the
 * result is the same whichever stages run. One mutex guards the list, and readers get copies.
 */
#include "USimCdbLog.h"

#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZR_SIM_FOLDED_CRC 1
#endif

namespace {

// The CRC-32 tables, eight bytes a step: table k gives the remainder of a byte followed by k
// zero bytes.
std::array<std::array<uint32_t, 256>, 8> MakeCrcTables()
{
    std::array<std::array<uint32_t, 256>, 8> tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        // Bits leave at the low end because the polynomial is reflected. Byte 128 shifts down to 1
        // in seven steps and the eighth gives 0xEDB88320.
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    // Each table is built from the one before it, so table 0 has to be complete first.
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

#if defined(ZR_SIM_FOLDED_CRC)
#define ZR_SIM_CLMUL __attribute__((target("pclmul,sse4.1")))

ZR_SIM_CLMUL inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// `x` carried 128 bits further by the constants `k`, plus the lane that arrives there.
ZR_SIM_CLMUL inline __m128i Fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

// The running remainder `c` (not inverted) carried over `count` bytes, a multiple of 16 and at
// least 64, by carry-less multiplication: four 128-bit lanes folded forward 64 bytes a step,
// then into one lane, then reduced to 32 bits (Barrett). The constants are powers of x modulo
// the reflected polynomial 0x1DB710641.
ZR_SIM_CLMUL uint32_t FoldedCrc(uint32_t c, const uint8_t* bytes, size_t count)
{
    alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[2] = {0x01db710641, 0x01f7011641};
    // The remainder so far enters by XOR into the first four bytes, as in the table loop of
    // SimCrc32.
    __m128i x1 = _mm_xor_si128(Load(bytes), _mm_cvtsi32_si128(int32_t(c)));
    __m128i x2 = Load(bytes + 16), x3 = Load(bytes + 32), x4 = Load(bytes + 48);
    bytes += 64;
    count -= 64;
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    // With 304 bytes, 240 are left after the first load: three rounds here take 192 and the
    // single-lane loop below takes the last 48.
    for (; count >= 64; bytes += 64, count -= 64) {
        x1 = Fold(x1, k, Load(bytes));
        x2 = Fold(x2, k, Load(bytes + 16));
        x3 = Fold(x3, k, Load(bytes + 32));
        x4 = Fold(x4, k, Load(bytes + 48));
    }
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    // x1 holds the earliest bytes, so it has to meet the other lanes in message order.
    x1 = Fold(x1, k, x2);
    x1 = Fold(x1, k, x3);
    x1 = Fold(x1, k, x4);
    for (; count >= 16; bytes += 16, count -= 16)
        x1 = Fold(x1, k, Load(bytes));
    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x00), _mm_srli_si128(x, 4));
    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), k, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, low32), k, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
}

bool HasCarrylessMultiply()
{
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}
#endif

} // namespace

uint32_t SimCrc32(const uint8_t* bytes, size_t count)
{
    // Whole pictures pass through here block by block: the log must stay cheap beside them.
    static const std::array<std::array<uint32_t, 256>, 8> t = MakeCrcTables();
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
#if defined(ZR_SIM_FOLDED_CRC)
    // Folding needs at least 64 bytes in a multiple of 16, and the loops below finish what is
    // left. Of 300 bytes, 288 are folded, 8 go through the tables in one step and 4 singly.
    if (count >= 256 && HasCarrylessMultiply()) {
        i = count & ~size_t(15);
        c = FoldedCrc(c, bytes, i);
    }
#endif
    for (; i + 8 <= count; i += 8) {
        uint32_t low, high;
        std::memcpy(&low, bytes + i, 4);
        std::memcpy(&high, bytes + i + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            low = __builtin_bswap32(low);
            high = __builtin_bswap32(high);
        }
        low ^= c;
        // The first of the eight bytes has seven more after it, hence table 7, and the last has
        // none, hence table 0.
        c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
            t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; i < count; ++i)
        c = t[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    // The inversion here cancels the starting value when there are no bytes, so an empty transfer
    // gives 0.
    return c ^ 0xFFFFFFFFu;
}

std::string CSimCdbLog::FormatLine(uint64_t milliseconds, bool async, const sScsiCommand& command,
                                   const sScsiOutcome& outcome, uint32_t crc)
{
    std::string cdb;
    char hex[4];
    // A length above the maximum counts as 0, so such a command is logged with a dash in place of
    // its bytes.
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
    // Formatting is done before the lock is taken; lines stand in the order in which threads get
    // the lock, whatever their milliseconds say.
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
