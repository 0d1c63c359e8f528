#include "ULosslessJpegReader.h"

#include "ULosslessRowRepair.h"

#include "UDebugManager.h"
#include "UMutex.h"
#include "UProgress.h"

#include <algorithm>
#include <cstring>
#include <limits>

#define ZR_ALWAYS_INLINE inline __attribute__((always_inline))

// Decoding tables of one stream, built once its header has been read.
struct CLosslessJpegReader::sTables {
    uint8_t fSs = 0;
    int32_t fNf = 1;
    int32_t fX = 0;
    uint32_t fInitial = 32768;          // prediction of the first sample of a first line
    int32_t fLongest = 0;               // longest code length
    int32_t fShortest = 0;
    int32_t fMaxSymbol = 0;
    // Single table: indexed by the next fSingleBits bits; symbol << 8 | code length, or 0 when
    // the code is longer than the index (or matches nothing).
    int32_t fSingleBits = 0;
    std::vector<uint16_t> fSingle;
    // Pair table: two whole codes within the next fPairBits bits, both of category 15 or less:
    // 0x8000 | first category << 8 | second category << 4 | both lengths; 0 elsewhere.
    int32_t fPairBits = 0;
    std::vector<uint16_t> fPair;
    // Canonical limits for codes longer than the single table's index.
    int32_t fMaxCode[18] = {};
    int32_t fValueOffset[18] = {};
    std::vector<uint8_t> fSymbols;
};

namespace {
constexpr int32_t kHeaderCarryLimit = 100000;
constexpr int32_t kMaxSymbol = 30;
constexpr int32_t kMaxPairBits = 14;
constexpr int32_t kMaxSingleBits = 12;

ZR_ALWAYS_INLINE uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

ZR_ALWAYS_INLINE uint64_t LoadBE64(const uint8_t* p)
{
    uint64_t value;
    std::memcpy(&value, p, 8);
    return __builtin_bswap64(value);
}

// T.81's EXTEND: the additional bits v of category s as a signed difference, taken modulo 2^32
// (only the low 16 bits of a sample survive).
ZR_ALWAYS_INLINE uint32_t Extend(uint32_t v, int32_t s)
{
    const uint32_t half = (1u << s) >> 1;
    const uint32_t mask = (1u << s) - 1;
    return v - (mask & (0u - uint32_t(v < half)));
}

// Bits of the system's own selections: 32-bit words stored least significant byte first, each
// filled from its most significant bit, no byte stuffing.
struct sWordReader {
    uint64_t fBits;
    int32_t fCount;
    uint32_t fPhantom;
    const uint8_t* fP;
    const uint8_t* fEnd;

    ZR_ALWAYS_INLINE void Refill()
    {
        uint64_t word = 0;
        if (fEnd - fP >= 4) {
            word = LoadLE32(fP);
            fP += 4;
        } else {
            fPhantom += 32;                     // past the data: zero bits, counted
        }
        fBits |= word << (32 - fCount);
        fCount += 32;
    }
    ZR_ALWAYS_INLINE void Need(int32_t n)       // n <= 32
    {
        if (fCount < n)
            Refill();
    }
    ZR_ALWAYS_INLINE uint32_t Take(int32_t n)   // n <= 32, enough bits buffered
    {
        const uint32_t value = uint32_t((fBits >> 1) >> (63 - n));
        fBits <<= n;
        fCount -= n;
        return value;
    }
};

// Bits of the standard selections: bytes filled from the most significant bit, a 0xFF data
// byte followed by 0x00, markers ending the data.
struct sByteReader {
    uint64_t fBits;
    int32_t fCount;
    uint32_t fPhantom;
    const uint8_t* fP;
    const uint8_t* fEnd;

    ZR_ALWAYS_INLINE void Fill()                // leaves at least 32 bits
    {
        if (fCount >= 32)
            return;
        if (fEnd - fP >= 8) {
            const uint64_t bytes = LoadBE64(fP);
            const uint64_t inverse = ~bytes;
            if (((inverse - 0x0101010101010101ull) & ~inverse & 0x8080808080808080ull) == 0) {
                // No 0xFF among the next 8 bytes: take whole bytes at once. The bits below the
                // count are the next bytes themselves, so filling them again changes nothing.
                const int32_t take = (63 - fCount) >> 3;
                fBits |= bytes >> fCount;
                fP += take;
                fCount += take << 3;
                return;
            }
        }
        FillSlowly();
    }
    void FillSlowly()
    {
        while (fCount <= 56) {
            uint64_t byte = 0;
            if (fP < fEnd && fP[0] != 0xFF) {
                byte = *fP++;
            } else if (fEnd - fP >= 2 && fP[1] == 0x00) {
                byte = 0xFF;
                fP += 2;
            } else {
                fPhantom += 8;                  // a marker or the end: zero bits, counted
            }
            fBits |= byte << (56 - fCount);
            fCount += 8;
        }
    }
    ZR_ALWAYS_INLINE uint32_t Take(int32_t n)
    {
        const uint32_t value = uint32_t((fBits >> 1) >> (63 - n));
        fBits <<= n;
        fCount -= n;
        return value;
    }
};

using sTables = CLosslessJpegReader::sTables;

// Symbol and length of a code longer than the single table's index; 0 when nothing matches.
__attribute__((noinline)) uint32_t LookupLongCode(const sTables& t, uint64_t bits)
{
    for (int32_t length = t.fSingleBits + 1; length <= t.fLongest; ++length) {
        const int32_t code = int32_t(bits >> (64 - length));
        if (code <= t.fMaxCode[length])
            return uint32_t(t.fSymbols[size_t(t.fValueOffset[length] + code)]) << 8 | uint32_t(length);
    }
    return 0;
}

// Next code's symbol << 8 | length; a code that matches nothing counts as the longest code of
// category 0, so damaged data still moves on.
template <class tReader>
ZR_ALWAYS_INLINE uint32_t DecodeSymbol(tReader& r, const sTables& t, bool& bad)
{
    uint32_t entry = t.fSingle[r.fBits >> (64 - t.fSingleBits)];
    if ((entry & 31) == 0) {
        entry = LookupLongCode(t, r.fBits);
        if (entry == 0) {
            bad = true;
            entry = uint32_t(t.fLongest);
        }
    }
    const int32_t length = int32_t(entry & 31);
    r.fBits <<= length;
    r.fCount -= length;
    return entry >> 8;
}

// Additional bits of one difference of the system's own selections, at least 32 bits buffered.
// Category 16 is followed by 16 bits that say nothing: the difference is -32768.
ZR_ALWAYS_INLINE uint32_t ReadOwnDifference(sWordReader& r, int32_t category)
{
    r.Need(32);
    const uint32_t bits = r.Take(category);
    return category == 16 ? 32768u : Extend(bits, category);
}

__attribute__((noinline)) void DecodePairSlowly(sWordReader& r, const sTables& t, uint32_t& d1,
                                                 uint32_t& d2, bool& bad)
{
    const int32_t s1 = int32_t(DecodeSymbol(r, t, bad));
    r.Need(32);
    const int32_t s2 = int32_t(DecodeSymbol(r, t, bad));
    d1 = ReadOwnDifference(r, s1);
    d2 = ReadOwnDifference(r, s2);
}

// One pair: both codes, then both fields of additional bits.
ZR_ALWAYS_INLINE void DecodePair(sWordReader& r, const sTables& t, uint32_t& d1, uint32_t& d2, bool& bad)
{
    r.Need(32);
    const uint32_t entry = t.fPair[r.fBits >> (64 - t.fPairBits)];
    if (entry & 0x8000) {
        const int32_t s1 = int32_t(entry >> 8) & 15;
        const int32_t s2 = int32_t(entry >> 4) & 15;
        const int32_t codes = int32_t(entry & 15);
        r.fBits <<= codes;
        r.fCount -= codes;
        const int32_t n = s1 + s2;
        r.Need(n);
        const uint32_t both = r.Take(n);
        d1 = Extend(both >> s2, s1);
        d2 = Extend(both & ((1u << s2) - 1), s2);
    } else {
        // The slow path works on copies, so that no address of the reader or of the differences
        // escapes and the hot loop keeps them in registers.
        sWordReader slow = r;
        uint32_t e1 = 0, e2 = 0;
        bool damaged = false;
        DecodePairSlowly(slow, t, e1, e2, damaged);
        r = slow;
        d1 = e1;
        d2 = e2;
        bad |= damaged;
    }
}

void DecodeWordPair(sWordReader& r, const sTables& t, uint32_t& d1, uint32_t& d2, bool& bad)
{
    DecodePair(r, t, d1, d2, bad);
}

// Rows of selection 8: chains of the even and of the odd samples.
void DecodePredictor8(sWordReader& r, const sTables& t, uint16_t* row, int32_t samples, bool& bad)
{
    uint32_t a = 32768, b = 32768, d1, d2;
    for (int32_t i = 0; i < samples; i += 2) {
        DecodePair(r, t, d1, d2, bad);
        a += d1;
        b += d2;
        row[i] = uint16_t(a);
        row[i + 1] = uint16_t(b);
    }
}

// Pairs of a selection-8 stream at logical bit positions, for the repair of damaged rows: the
// words of the data start at `phase` (modulo 4) in the input.
class cWordPairSource final : public CLosslessPairSource {
public:
    cWordPairSource(const uint8_t* input, uint32_t size, uint32_t phase, const sTables& tables)
        : fInput(input), fSize(size), fPhase(phase), fTables(tables)
    {
    }
    // A reader at the bit position; false when the position lies outside the data.
    bool Seek(uint64_t bit, sWordReader& r) const
    {
        if (bit < uint64_t(fPhase) * 8)
            return false;
        const uint64_t relative = bit - uint64_t(fPhase) * 8;
        const uint64_t word = fPhase + relative / 32 * 4;
        if (word + 4 > fSize)
            return false;
        const int32_t skip = int32_t(relative % 32);
        r = sWordReader{(uint64_t(LoadLE32(fInput + word)) << 32) << skip, 32 - skip, 0, fInput + word + 4,
                        fInput + fSize};
        return true;
    }
    // The bit position the reader has reached.
    uint64_t Position(const sWordReader& r) const
    {
        return uint64_t(r.fP - fInput) * 8 + r.fPhantom - uint64_t(r.fCount);
    }
    bool DecodePair(uint64_t& bit, uint32_t& d1, uint32_t& d2) override
    {
        sWordReader r;
        if (!Seek(bit, r))
            return false;
        bool bad = false;
        DecodeWordPair(r, fTables, d1, d2, bad);
        if (r.fCount < int32_t(r.fPhantom))
            return false;
        bit = Position(r);
        return true;
    }

private:
    const uint8_t* fInput;
    uint32_t fSize;
    uint32_t fPhase;
    const sTables& fTables;
};

// Rows of selection 10: one chain per component, each sample from the previous one of its
// component; with one component simply the previous sample.
void DecodeRow10(sWordReader& r, const sTables& t, uint16_t* row, int32_t samples, bool& bad)
{
    uint32_t d1, d2;
    if (t.fNf == 1) {
        uint32_t a = 32768;
        for (int32_t i = 0; i < samples; i += 2) {
            DecodePair(r, t, d1, d2, bad);
            a += d1;
            row[i] = uint16_t(a);
            a += d2;
            row[i + 1] = uint16_t(a);
        }
        return;
    }
    uint32_t chains[4] = {32768, 32768, 32768, 32768};
    int32_t component = 0;
    for (int32_t i = 0; i < samples; i += 2) {
        DecodePair(r, t, d1, d2, bad);
        chains[component] += d1;
        row[i] = uint16_t(chains[component]);
        component = component + 1 == t.fNf ? 0 : component + 1;
        chains[component] += d2;
        row[i + 1] = uint16_t(chains[component]);
        component = component + 1 == t.fNf ? 0 : component + 1;
    }
}

// Rows of selection 11: even and odd pixels form two chains that run through all components
// of their pixels in order; pairs never leave a pixel, since a pixel has an even count.
void DecodeRow11(sWordReader& r, const sTables& t, uint16_t* row, int32_t samples, bool& bad)
{
    uint32_t chains[2] = {32768, 32768}, d1, d2;
    int32_t pixel = 0;
    for (int32_t i = 0; i < samples; ++pixel) {
        uint32_t value = chains[pixel & 1];
        for (int32_t c = 0; c < t.fNf; c += 2, i += 2) {
            DecodePair(r, t, d1, d2, bad);
            value += d1;
            row[i] = uint16_t(value);
            value += d2;
            row[i + 1] = uint16_t(value);
        }
        chains[pixel & 1] = value;
    }
}

// Rows of selection 9: each sample predicted from the three before it in the row (zeros before
// the start), residuals in groups of 8 of one two's-complement width.
void DecodeRow9(sWordReader& r, uint16_t* row, int32_t samples)
{
    int32_t x1 = 0, x2 = 0, x3 = 0;             // X[-1], X[-2], X[-3]
    for (int32_t i = 0; i < samples; i += 8) {
        r.Need(4);
        const int32_t width = int32_t(r.Take(4)) + 1;
        const int32_t count = std::min(8, samples - i);
        for (int32_t j = 0; j < count; ++j) {
            r.Need(width);
            const int32_t residual = int32_t(r.Take(width) << (32 - width)) >> (32 - width);
            const int32_t prediction = x2 + ((x1 - x3) >> 1);
            const int32_t sample = int32_t(uint16_t(prediction + residual));
            row[i + j] = uint16_t(sample);
            x3 = x2;
            x2 = x1;
            x1 = sample;
        }
    }
}

// One standard difference, at least 32 bits buffered before the code. Category 16 has no
// additional bits in the standard process.
ZR_ALWAYS_INLINE uint32_t DecodeStandardDifference(sByteReader& r, const sTables& t, bool& bad)
{
    r.Fill();
    const int32_t category = int32_t(DecodeSymbol(r, t, bad));
    if (__builtin_expect(category >= 16, 0)) {
        if (category == 16)
            return 32768u;
        r.Fill();
        return Extend(r.Take(category), category);
    }
    return Extend(r.Take(category), category);
}

// A row of a standard stream with its components interleaved: the first line (of the image or
// after a restart) from the left, every other line by the selection, its first samples from
// above.
template <int kSelection>
void DecodeStandardRowOf(sByteReader& r, const sTables& t, uint16_t* row, const uint16_t* above,
                         int32_t samples, bool firstLine, bool& bad)
{
    const int32_t nf = t.fNf;
    if (firstLine) {
        for (int32_t i = 0; i < nf; ++i)
            row[i] = uint16_t(t.fInitial + DecodeStandardDifference(r, t, bad));
        for (int32_t i = nf; i < samples; ++i)
            row[i] = uint16_t(row[i - nf] + DecodeStandardDifference(r, t, bad));
        return;
    }
    for (int32_t i = 0; i < nf; ++i)
        row[i] = uint16_t(above[i] + DecodeStandardDifference(r, t, bad));
    if (nf == 1) {
        int32_t a = row[0], c = above[0];
        for (int32_t i = 1; i < samples; ++i) {
            const int32_t b = above[i];
            a = uint16_t(uint32_t(StandardPrediction<kSelection>(a, b, c)) + DecodeStandardDifference(r, t, bad));
            row[i] = uint16_t(a);
            c = b;
        }
        return;
    }
    for (int32_t i = nf; i < samples; ++i) {
        const int32_t prediction = StandardPrediction<kSelection>(row[i - nf], above[i], above[i - nf]);
        row[i] = uint16_t(uint32_t(prediction) + DecodeStandardDifference(r, t, bad));
    }
}

using tStandardRow = void (*)(sByteReader&, const sTables&, uint16_t*, const uint16_t*, int32_t, bool, bool&);
constexpr tStandardRow kStandardRows[8] = {
    nullptr,
    DecodeStandardRowOf<1>, DecodeStandardRowOf<2>, DecodeStandardRowOf<3>, DecodeStandardRowOf<4>,
    DecodeStandardRowOf<5>, DecodeStandardRowOf<6>, DecodeStandardRowOf<7>,
};

bool IsStandardSelection(uint8_t ss)
{
    return ss >= 1 && ss <= 7;
}

// The record of `records` that `matches`, added when there is none.
template <class tRecord, class tMatch>
tRecord& FindOrAdd(std::vector<tRecord>& records, tMatch matches)
{
    auto found = std::find_if(records.begin(), records.end(), matches);
    if (found != records.end())
        return *found;
    records.emplace_back();
    return records.back();
}
}   // namespace

// ---------------------------------------------------------------------------------------------
// Marker segments

void CJpegInputGate::Arrived(uint32_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fArrived = std::max(fArrived, bytes);
    }
    fChanged.notify_all();
}

void CJpegInputGate::Ended()
{
    {
        std::lock_guard<std::mutex> lock(fMutex);
        fEnded = true;
    }
    fChanged.notify_all();
}

uint32_t CJpegInputGate::WaitFor(uint32_t bytes, bool* ended)
{
    std::unique_lock<std::mutex> lock(fMutex);
    fChanged.wait(lock, [&] { return fArrived >= bytes || fEnded; });
    if (ended)
        *ended = fEnded;
    return fArrived;
}

CJpegReader::CJpegReader() = default;
CJpegReader::~CJpegReader() = default;

bool CJpegReader::WaitForInput(uint64_t end)
{
    bool ended = false;
    fArrived = fGate->WaitFor(uint32_t(std::min<uint64_t>(end, fSize)), &ended);
    // What is in when the gate ends is all of the input: the last rows are read against its end,
    // as they would be had its size been known from the start.
    if (ended && fArrived < fSize)
        fSize = fArrived;
    return fArrived >= std::min<uint64_t>(end, fSize);
}

int32_t CJpegReader::ReadInput(uint8_t* destination, int32_t length)
{
    if (!fInput || length <= 0 || fPosition >= fSize)
        return 0;
    int32_t count = int32_t(std::min<uint32_t>(uint32_t(length), fSize - fPosition));
    if (!Reach(uint64_t(fPosition) + uint32_t(count)))
        count = int32_t(fArrived > fPosition ? fArrived - fPosition : 0);
    std::memcpy(destination, fInput + fPosition, size_t(count));
    fPosition += uint32_t(count);
    return count;
}

void CJpegReader::SetError(int32_t code)
{
    if (code == 0)
        return;
    if (!(fQuietEndOfData && code == kJpegErrEndOfData))
        DebugLog("CJpegReader::SetError(%d) err was %d pos %d byte %u/%u", code, fError,
                 fSamplesDone.load(), fPosition, fSize);
    if (fError == 0)
        fError = code;
}

void CJpegReader::ClearRecords()
{
    fHuffmanTables.clear();
    fQuantTables.clear();
    fFrames.clear();
    fAppSegments.clear();
    fScan.reset();
    fRestartInterval = -1;
}

int32_t CJpegReader::NextByte()
{
    if (fSize > 0) {
        if (fInput && fPosition < fSize && Reach(uint64_t(fPosition) + 1))
            return fInput[fPosition++];
    } else {
        uint8_t byte;
        if (ReadInput(&byte, 1) == 1)
            return byte;
    }
    // Once the data have ended, the loops that read on until they notice say nothing more.
    if (fError != kJpegErrEndOfData)
        SetError(kJpegErrEndOfData);
    return -1;
}

int32_t CJpegReader::Next16()
{
    const int32_t high = NextByte();
    const int32_t low = NextByte();
    return (high < 0 || low < 0) ? -1 : (high << 8 | low);
}

bool CJpegReader::SkipBytes(int64_t count)
{
    if (count <= 0)
        return true;
    if (fSize > 0) {
        if (int64_t(fPosition) + count > int64_t(fSize)) {
            fPosition = fSize;
            SetError(kJpegErrEndOfData);
            return false;
        }
        fPosition += uint32_t(count);
        return true;
    }
    for (int64_t i = 0; i < count; ++i)
        if (NextByte() < 0)
            return false;
    return true;
}

bool CJpegReader::IsExpected(const sJpegFrame& frame)
{
    if (frame.fP == fExpectedP && frame.fNf == fExpectedNf && frame.fY == fExpectedY && frame.fX == fExpectedX)
        return true;
    DebugLog("Lossless frame %ux%u, %u bits, %u components; expected %ux%u, %u bits, %u components", frame.fX,
             frame.fY, frame.fP, frame.fNf, fExpectedX, fExpectedY, fExpectedP, fExpectedNf);
    SetError(kJpegErrUnexpectedFrame);
    return false;
}

int32_t CJpegReader::ReadMarker()
{
    int32_t byte = NextByte();
    if (byte < 0)
        return -1;
    if (byte != 0xFF) {
        SetError(kJpegErrNoMarker);
        return -1;
    }
    do
        byte = NextByte();
    while (byte == 0xFF);                        // fill bytes
    return byte;
}

int32_t CJpegReader::ReadHeaders()
{
    const int32_t first = ReadMarker();
    if (fError)
        return 0;
    if (first != 0xD8) {
        SetError(kJpegErrNoStartOfImage);
        return 0;
    }
    while (!fError) {
        const int32_t marker = ReadMarker();
        if (fError)
            break;
        if (marker == 0xD8 || marker == 0xD9)     // no length: passed over
            continue;
        const int32_t length = Next16();
        if (fError)
            break;
        const int32_t content = length - 2;
        if ((marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xCB)
            || (marker >= 0xCD && marker <= 0xCF)) {
            ReadFrame(uint8_t(marker), content);
        } else if (marker == 0xC4) {
            ReadHuffmanTables(content);
        } else if (marker == 0xDB) {
            ReadQuantTables(content);
        } else if (marker == 0xDD) {
            ReadRestartInterval(length);
        } else if (marker >= 0xE0 && marker <= 0xEF) {
            ReadAppSegment(uint8_t(marker), length);
        } else if (marker == 0xDA) {
            ReadScan(content);
            break;
        } else if (marker == 0xCC || marker == 0xDC || marker == 0xDE || marker == 0xDF
                   || marker == 0xF0 || marker == 0xFD || marker == 0xFE) {
            SkipBytes(content);
        } else {
            SetError(kJpegErrUnsupportedMarker);
        }
    }
    return 0;
}

void CJpegReader::ReadFrame(uint8_t marker, int32_t content)
{
    if (content + 2 < 8) {
        SetError(kJpegErrShortFrame);
        return;
    }
    const uint8_t kind = marker & 7;
    const size_t before = fFrames.size();
    sJpegFrame& frame = FindOrAdd(fFrames, [&](const sJpegFrame& f) { return f.fKind == kind; });
    if (fFrames.size() != before) {
        frame.fKind = kind;
        for (int i = 0; i < sJpegFrame::kMaxComponents; ++i)
            frame.fComponents[i].fId = uint8_t(i);
    }
    const int32_t p = NextByte();
    const int32_t y = Next16();
    const int32_t x = Next16();
    const int32_t nf = NextByte();
    if (fError)
        return;
    frame.fP = uint8_t(p);
    frame.fY = uint16_t(y);
    frame.fX = uint16_t(x);
    frame.fNf = uint8_t(nf);
    if (fCheckFrame && !IsExpected(frame))
        return;
    int32_t remaining = content - 6;
    for (int32_t i = 0; remaining >= 3 && i < nf; ++i, remaining -= 3) {
        const int32_t id = NextByte();
        const int32_t hv = NextByte();
        const int32_t tq = NextByte();
        if (fError)
            return;
        if (i < sJpegFrame::kMaxComponents)
            frame.fComponents[i] = {uint8_t(id), uint8_t(hv >> 4), uint8_t(hv & 15), uint8_t(tq)};
    }
    SkipBytes(remaining);
}

void CJpegReader::ReadHuffmanTables(int32_t content)
{
    int32_t remaining = content;
    while (remaining > 0 && !fError) {
        const int32_t classAndId = NextByte();
        uint8_t bits[16];
        int32_t count = 0;
        for (int i = 0; i < 16; ++i) {
            const int32_t b = NextByte();
            bits[i] = uint8_t(b);
            count += uint8_t(b);
        }
        if (fError)
            return;
        remaining -= 17;
        if (count > 256) {
            SetError(kJpegErrTableCounts);
            return;
        }
        if (count > remaining) {
            DebugLog("DHT table of %d codes in a segment with %d bytes left", count, remaining);
            SetError(kJpegErrBadTable);
            return;
        }
        sHuffmanTable& table = FindOrAdd(fHuffmanTables, [&](const sHuffmanTable& t) { return t.fClassAndId == classAndId; });
        table.fClassAndId = uint8_t(classAndId);
        std::copy(bits, bits + 16, table.fBits);
        table.fCount = uint16_t(count);
        table.fCodes.assign(size_t(count), sHuffmanCode{});
        for (int32_t i = 0; i < count; ++i)
            table.fCodes[size_t(i)].fSymbol = uint8_t(NextByte());
        if (fError)
            return;
        remaining -= count;
        if (!table.GenerateCodes()) {
            SetError(kJpegErrBadTable);
            return;
        }
    }
    SkipBytes(remaining);
}

void CJpegReader::ReadQuantTables(int32_t content)
{
    int32_t remaining = content;
    while (remaining > 64 && !fError) {
        const int32_t pqTq = NextByte();
        --remaining;
        if (fError)
            return;
        const uint8_t id = uint8_t(pqTq & 15), precision = uint8_t(pqTq >> 4);
        if (precision > 1) {
            SetError(kJpegErrQuantPrecision);
            return;
        }
        if (precision == 1 && remaining < 128) {
            SetError(kJpegErrShortQuantTable);
            return;
        }
        sJpegQuantTable& table = FindOrAdd(fQuantTables, [&](const sJpegQuantTable& t) { return t.fId == id; });
        table.fId = id;
        table.fPrecision = precision;
        for (int i = 0; i < 64; ++i)
            table.fValues[i] = uint16_t(precision ? Next16() : NextByte());
        remaining -= precision ? 128 : 64;
    }
    SkipBytes(remaining);
}

void CJpegReader::ReadRestartInterval(int32_t length)
{
    if (length <= 3) {
        SetError(kJpegErrShortRestart);
        return;
    }
    const int32_t interval = Next16();
    if (fError)
        return;
    fRestartInterval = interval;
    SkipBytes(length - 4);
}

void CJpegReader::ReadAppSegment(uint8_t marker, int32_t length)
{
    if (length < 3) {
        SkipBytes(length - 2);
        return;
    }
    sJpegAppSegment segment;
    segment.fN = marker & 15;
    segment.fData.resize(size_t(length - 2));
    for (uint8_t& byte : segment.fData)
        byte = uint8_t(NextByte());
    if (!fError)
        fAppSegments.push_back(std::move(segment));
}

void CJpegReader::ReadScan(int32_t content)
{
    auto scan = std::make_unique<sJpegScan>();
    const int32_t ns = NextByte();
    if (fError)
        return;
    if (ns > 12) {
        SetError(kJpegErrScanComponents);
        return;
    }
    scan->fNs = uint8_t(ns);
    int32_t remaining = content - 1;
    for (int32_t i = 0; i < ns && remaining > 4; ++i, remaining -= 2) {
        scan->fComponents[i].fCs = uint8_t(NextByte());
        const int32_t tables = NextByte();
        scan->fComponents[i].fTd = uint8_t(tables >> 4);
        scan->fComponents[i].fTa = uint8_t(tables & 15);
    }
    if (fError)
        return;
    if (remaining < 3) {
        SetError(kJpegErrShortScan);
        return;
    }
    scan->fSs = uint8_t(NextByte());
    scan->fSe = uint8_t(NextByte());
    scan->fAhAl = uint8_t(NextByte());
    if (fError)
        return;
    SkipBytes(remaining - 3);
    fScan = std::move(scan);
}

// ---------------------------------------------------------------------------------------------
// Decoding

CLosslessJpegReader::CLosslessJpegReader() = default;
CLosslessJpegReader::~CLosslessJpegReader() = default;

void CLosslessJpegReader::SetInput(const uint8_t* input, uint32_t size)
{
    fInput = input;
    fSize = size;
    fPosition = 0;
    fBitState = sBitState{};                     // bits of another input mean nothing here
}

void CLosslessJpegReader::SetInputGate(CJpegInputGate* gate)
{
    fGate = gate;
    fArrived = 0;
}

void CLosslessJpegReader::SetInputKeepingBits(const uint8_t* input, uint32_t size)
{
    fInput = input;
    fSize = size;
    fPosition = 0;
}

void CLosslessJpegReader::Reset()
{
    ClearRecords();
    fError = 0;
    fInput = nullptr;
    fPosition = 0;
    fSize = 0;
    fGate = nullptr;
    fArrived = 0;
    fOutput = nullptr;
    fFirstRow = 0;
    fRowCount = 0;
    StoreSamplesDone(0);
    fHeaderOk = false;
    fHeadersRead = false;
    fBitState = sBitState{};
    fTables.reset();
    fCarry.clear();
    fCarry.shrink_to_fit();
    fRowSamples = 0;
    fRestartRows = 0;
    fBadCodeRow = -1;
    fRepairWanted = false;
    fWholeImage = false;
    fRepair.reset();
    Publish();
}

void CLosslessJpegReader::SetExpectedFrame(uint16_t x, uint16_t y, uint8_t p, uint8_t nf)
{
    fExpectedX = x;
    fExpectedY = y;
    fExpectedP = p;
    fExpectedNf = nf;
    fCheckFrame = true;
}

uint16_t CLosslessJpegReader::GetHeight() const { return FirstFrame() ? FirstFrame()->fY : 0; }
uint16_t CLosslessJpegReader::GetWidth() const { return FirstFrame() ? FirstFrame()->fX : 0; }
uint8_t CLosslessJpegReader::GetComponents() const { return FirstFrame() ? FirstFrame()->fNf : 0; }

void CLosslessJpegReader::SetOutputWindow(uint16_t* output, int32_t firstRow, int32_t rowCount)
{
    fOutput = output;
    fFirstRow = firstRow;
    fRowCount = rowCount;
    fWholeImage = false;
}

int32_t CLosslessJpegReader::Result() const
{
    if (fError == kJpegErrCancelled)
        return -1;
    return fError ? -fError : fSamplesDone.load();
}

void CLosslessJpegReader::StoreSamplesDone(int32_t samples)
{
    CMutexProtector protector(fLock);
    {
        std::lock_guard<std::mutex> lock(fDoneMutex);
        fSamplesDone.store(samples);
    }
    fDoneChanged.notify_all();
}

int32_t CLosslessJpegReader::WaitForSamplesDone(int32_t done, std::chrono::microseconds timeout)
{
    std::unique_lock<std::mutex> lock(fDoneMutex);
    fDoneChanged.wait_for(lock, timeout, [&] { return fSamplesDone.load() != done; });
    return fSamplesDone.load();
}

int32_t CLosslessJpegReader::GetAvailableBytes()
{
    CMutexProtector protector(fLock);
    const int32_t done = fSamplesDone.load();
    const int32_t rowSamples = fPublishedRowSamples.load();
    if (rowSamples == 0)
        return done;
    const int32_t rowsDone = done / rowSamples;
    if (rowsDone >= fPublishedHeight.load())
        return done;
    // Rows close behind the decoder may still be rewritten, so they are held back.
    return rowsDone <= 128 ? 0 : (rowsDone - 64) * rowSamples;
}

int32_t CLosslessJpegReader::ReadHeader()
{
    fHeaderOk = false;
    if (!fError)
        ReadHeaders();
    if (!fError) {
        if (!fScan) {
            SetError(kJpegErrMissingHeader);
        } else if (fHuffmanTables.empty()
                   && !(FirstFrame() && FirstFrame()->fKind == 3 && fScan->fSs == 9)) {
            SetError(kJpegErrMissingHeader);
        } else if (fHuffmanTables.size() > 1 || !fQuantTables.empty()) {
            SetError(kJpegErrTooManyTables);
        } else if (!FirstFrame() || FirstFrame()->fKind != 3) {
            SetError(kJpegErrMissingHeader);
        }
    }
    if (!fError)
        CheckLayout();
    if (!fError)
        BuildTables();
    fHeaderOk = fError == 0;
    return -fError;
}

// Refuses what this decoder cannot lay out into rows of X x Nf samples without writing outside
// them: pairs need an even number of samples, chains have fixed limits, and a standard scan
// must cover every component with whole rows between restarts.
void CLosslessJpegReader::CheckLayout()
{
    const sJpegFrame& frame = *FirstFrame();
    const sJpegScan& scan = *fScan;
    const uint8_t ss = scan.fSs;
    const int64_t rowSamples = int64_t(frame.fX) * frame.fNf;
    const char* why = nullptr;
    if (frame.fX == 0 || frame.fY == 0 || frame.fNf == 0)
        why = "an empty frame";
    else if (frame.fP < 2 || frame.fP > 16)
        why = "a precision outside 2..16 bits";
    else if (rowSamples * frame.fY > std::numeric_limits<int32_t>::max())
        why = "more samples than a count can hold";
    else if (ss == 0 || ss > 11)
        why = "an unknown predictor selection";
    else if ((ss == 8 || ss == 10) && rowSamples % 2 != 0)
        why = "an odd number of samples per row, which pairs cannot cover";
    else if (ss == 10 && frame.fNf > 4)
        why = "more than 4 components for one chain each";
    else if (ss == 11 && (frame.fNf % 2 != 0 || frame.fX % 2 != 0))
        why = "an odd pixel count or component count, which pairs cannot cover";
    else if (IsStandardSelection(ss)) {
        bool covered = scan.fNs == frame.fNf;
        for (int i = 0; covered && i < scan.fNs; ++i) {
            int matches = 0;
            for (int j = 0; j < scan.fNs; ++j)
                matches += scan.fComponents[j].fCs == scan.fComponents[i].fCs;
            bool known = false;
            for (int c = 0; c < frame.fNf; ++c)
                known |= frame.fComponents[c].fId == scan.fComponents[i].fCs;
            covered = matches == 1 && known;
        }
        if (!covered)
            why = "a scan that does not hold every component once";
        else if ((scan.fAhAl & 15) != 0)
            why = "a point transform";
        else if (fRestartInterval > 0 && fRestartInterval % frame.fX != 0)
            why = "restart intervals that are not whole rows";
    }
    if (why) {
        DebugLog("Lossless stream %ux%u, %u components, selection %u: %s", frame.fX, frame.fY,
                 frame.fNf, ss, why);
        SetError(kJpegErrUnsupportedLayout);
    }
}

void CLosslessJpegReader::BuildTables()
{
    const sJpegFrame& frame = *FirstFrame();
    auto tables = std::make_unique<sTables>();
    sTables& t = *tables;
    t.fSs = fScan->fSs;
    t.fNf = frame.fNf;
    t.fX = frame.fX;
    t.fInitial = 1u << (frame.fP - 1);
    fRowSamples = int32_t(frame.fX) * frame.fNf;
    fRestartRows = 0;
    if (fRestartInterval > 0)
        fRestartRows = IsStandardSelection(t.fSs) ? fRestartInterval / frame.fX : fRestartInterval;

    if (t.fSs == 9) {
        // A group of 8 takes 4 + 8 x w bits: from 12 to 132 bits.
        fWorstRowBytes = uint32_t((int64_t(fRowSamples) * 17 + 7) / 8 + 16);
        fLeastRowBytes = uint32_t(int64_t(fRowSamples) * 3 / 16);
        fTables = std::move(tables);
        Publish();
        return;
    }
    const sHuffmanTable& huffman = fHuffmanTables.front();
    for (const sHuffmanCode& code : huffman.fCodes) {
        if (code.fSymbol > kMaxSymbol) {
            SetError(kJpegErrBadSymbol);
            return;
        }
        t.fMaxSymbol = std::max<int32_t>(t.fMaxSymbol, code.fSymbol);
    }
    // The system's own selections carry every category from 0; standard streams may list only
    // the categories they use.
    if (huffman.fCodes.empty() || (!IsStandardSelection(t.fSs) && !huffman.HasSymbolsFromZero())) {
        SetError(kJpegErrBadTable);
        return;
    }
    t.fLongest = huffman.LongestCode();
    t.fShortest = huffman.fCodes.front().fLength;
    t.fSingleBits = std::min(t.fLongest, kMaxSingleBits);
    t.fSingle.assign(size_t(1) << t.fSingleBits, 0);
    t.fSymbols.clear();
    for (int32_t length = 0; length < 18; ++length)
        t.fMaxCode[length] = -1;
    size_t index = 0;
    for (int32_t length = 1; length <= 16; ++length) {
        const size_t first = index;
        for (; index < huffman.fCodes.size() && huffman.fCodes[index].fLength == length; ++index) {
            const sHuffmanCode& code = huffman.fCodes[index];
            t.fSymbols.push_back(code.fSymbol);
            if (length <= t.fSingleBits) {
                const uint32_t shift = uint32_t(t.fSingleBits - length);
                const uint32_t start = uint32_t(code.fCode) << shift, end = uint32_t(code.fCode + 1) << shift;
                for (uint32_t i = start; i < end; ++i)
                    t.fSingle[i] = uint16_t(code.fSymbol << 8 | length);
            }
        }
        if (index > first) {
            t.fMaxCode[length] = huffman.fCodes[index - 1].fCode;
            t.fValueOffset[length] = int32_t(first) - huffman.fCodes[first].fCode;
        }
    }

    // Pair table of the own selections (standard streams never read it): at most 2^14 entries
    // whatever the codes, so a crafted table cannot demand a large one; pairs that do not fit go
    // the slow way.
    t.fPairBits = IsStandardSelection(t.fSs) ? 0 : std::min(kMaxPairBits, 2 * t.fLongest);
    t.fPair.assign(IsStandardSelection(t.fSs) ? 0 : size_t(1) << t.fPairBits, 0);
    auto lookup = [&](uint64_t leftAligned) -> uint32_t {
        const uint32_t entry = t.fSingle[leftAligned >> (64 - t.fSingleBits)];
        return (entry & 31) ? entry : LookupLongCode(t, leftAligned);
    };
    for (uint32_t i = 0; i < t.fPair.size(); ++i) {
        const uint64_t bits = uint64_t(i) << (64 - t.fPairBits);
        const uint32_t first = lookup(bits);
        const int32_t length1 = int32_t(first & 31), symbol1 = int32_t(first >> 8);
        if (length1 == 0 || length1 > t.fPairBits || symbol1 > 15)
            continue;
        const uint32_t second = lookup(bits << length1);
        const int32_t length2 = int32_t(second & 31), symbol2 = int32_t(second >> 8);
        if (length2 == 0 || length1 + length2 > t.fPairBits || symbol2 > 15)
            continue;
        t.fPair[i] = uint16_t(0x8000 | symbol1 << 8 | symbol2 << 4 | (length1 + length2));
    }

    const int64_t worstBits = int64_t(t.fLongest) + std::max(t.fMaxSymbol, 16);
    int64_t worst = (int64_t(fRowSamples) * worstBits + 7) / 8 + 16;
    if (IsStandardSelection(t.fSs))
        worst = worst * 2 + 16;                  // every byte may be a stuffed 0xFF
    fWorstRowBytes = uint32_t(std::min<int64_t>(worst, std::numeric_limits<int32_t>::max()));
    fLeastRowBytes = uint32_t(int64_t(fRowSamples) * t.fShortest / 8);
    fTables = std::move(tables);
    Publish();
}

void CLosslessJpegReader::Publish()
{
    CMutexProtector protector(fLock);
    fPublishedRowSamples.store(fRowSamples);
    fPublishedHeight.store(FirstFrame() ? FirstFrame()->fY : 0);
}

bool CLosslessJpegReader::FrameIsExpected()
{
    const sJpegFrame& frame = *FirstFrame();
    if (!fCheckFrame) {
        DebugLog("Lossless frame %ux%u not decoded: the caller gave no expected frame", frame.fX, frame.fY);
        SetError(kJpegErrUnexpectedFrame);
        return false;
    }
    return IsExpected(frame);
}

int32_t CLosslessJpegReader::Decode(uint16_t* output, int32_t mode, int32_t rows)
{
    const bool continuation = fSamplesDone.load() > 0 && mode == 1 && rows == -1;
    if (!continuation && mode != 0)
        ReadHeader();
    if (fError)
        return Result();
    if (!fHeaderOk) {
        SetError(kJpegErrMissingHeader);
        return Result();
    }
    const int32_t rowsDone = fSamplesDone.load() / fRowSamples;
    const int32_t height = FirstFrame()->fY;
    fWholeImage = continuation || rowsDone == 0;
    if (continuation) {
        fOutput = output + fSamplesDone.load();
        fFirstRow = rowsDone;
        fRowCount = height - rowsDone;
    } else {
        fOutput = output;
        fFirstRow = rowsDone;
        fRowCount = rows < 0 ? height - rowsDone : rows;
    }
    if (mode >= 2)
        return Result();
    if (!FrameIsExpected())
        return Result();
    fHeadersRead = true;
    DecodeRows(true);
    return Result();
}

// Skips a restart marker at the start of a row when one is there; true when it was.
bool CLosslessJpegReader::SkipRestartMarker()
{
    sBitState& s = fBitState;
    uint32_t position = fPosition;
    if (IsStandardSelection(fTables->fSs)) {
        while (position + 1 < fSize && Reach(uint64_t(position) + 2) && fInput[position] == 0xFF
               && fInput[position + 1] == 0xFF)
            ++position;                          // fill bytes before the marker
    } else {
        // Whole words already buffered but not begun lie before the position.
        const uint32_t buffered = uint32_t(s.fCount / 32) * 4;
        position = buffered <= position ? position - buffered : position;
    }
    if (position + 1 < fSize && Reach(uint64_t(position) + 2) && fInput[position] == 0xFF
        && fInput[position + 1] >= 0xD0 && fInput[position + 1] <= 0xD7) {
        fPosition = position + 2;
        s = sBitState{};
        return true;
    }
    return false;
}

void CLosslessJpegReader::DecodeRows(bool complete)
{
    const sTables& t = *fTables;
    const int32_t height = FirstFrame()->fY;
    const int32_t rowsBefore = fSamplesDone.load() / fRowSamples;
    const bool standard = IsStandardSelection(t.fSs);
    if (rowsBefore < fFirstRow || (standard && rowsBefore == fFirstRow && fFirstRow > 0)) {
        SetError(kJpegErrRowNotReached);
        return;
    }
    if (rowsBefore == 0) {
        fBitState = sBitState{};                 // the bit state starts empty with the image
        fRepairWanted = t.fSs == 8 && IsDebugKeySet("CorrectLossLessImage");
    }
    const bool repairing = fRepairWanted && fWholeImage;
    const int32_t target = std::min(height, fRowCount < 0 ? height : fFirstRow + fRowCount);
    // A complete selection-8 input is decoded to its last row whatever was asked for: its rows
    // stand alone, and its callers rely on getting every row the data hold.
    const bool toTheEnd = complete && t.fSs == 8;
    // With a gate, a row starts only once the most bytes it can take, and a wide margin for the
    // bit readers' look-ahead, have arrived.
    const uint64_t lookAhead = std::max<uint64_t>(uint64_t(1) << 20,
                                                  4 * std::max<uint64_t>(fWorstRowBytes, uint64_t(fRowSamples) * 2));
    const auto arrived = [&] {
        if (Reach(uint64_t(fPosition) + lookAhead))
            return true;
        SetError(kJpegErrEndOfData);             // the read ended short: nothing beyond is decoded
        return false;
    };
    for (int32_t row = rowsBefore; row < height && !fError; ++row) {
        if (row >= target && !toTheEnd)
            break;
        if (!complete && uint64_t(fSize - std::min(fSize, fPosition)) + uint64_t(fBitState.fCount / 8) < fLeastRowBytes)
            break;                               // this row cannot have arrived yet
        if (fProgress && (row & 15) == 7 && target > rowsBefore) {
            // SetFraction maps the fraction into the current sub-range itself.
            fProgress->SetFraction(double(row - rowsBefore) / double(target - rowsBefore));
            if (fProgress->IsCancelled()) {
                SetError(kJpegErrCancelled);
                break;
            }
        }
        if (!arrived())
            break;
        const sBitState saved = fBitState;
        const uint32_t savedPosition = fPosition;
        bool firstLine = row == 0;
        if (fRestartRows > 0 && row % fRestartRows == 0) {
            firstLine |= SkipRestartMarker();
            if (!arrived())
                break;
        }
        uint16_t* out = fOutput + int64_t(row - fFirstRow) * fRowSamples;
        // Rows past the ones asked for reach the output only whole: an input that ends with the
        // rows asked for must not leave part of a further row behind them.
        const bool extra = row >= target;
        if (extra)
            fExtraRow.resize(size_t(fRowSamples));
        uint16_t* into = extra ? fExtraRow.data() : out;
        sBitState rowStart;
        uint32_t rowStartPosition = 0;
        if (repairing) {
            rowStart = fBitState;
            rowStartPosition = fPosition;
        }
        const bool whole = standard ? DecodeStandardRow(into, firstLine ? nullptr : out - fRowSamples, firstLine)
                                    : DecodeOwnRow(into);
        if (whole && extra)
            std::copy(fExtraRow.begin(), fExtraRow.end(), out);
        if (whole && repairing)
            RepairRow(row, out, rowStart, rowStartPosition);
        if (!whole) {
            fBitState = saved;                   // the next call decodes this row again
            fPosition = savedPosition;
            if (complete && row < target)
                SetError(kJpegErrEndOfData);
            break;
        }
        StoreSamplesDone((row + 1) * fRowSamples);
    }
    if (!standard) {
        // Whole words read ahead go back to the input, so that the bits buffered between calls
        // always lie before the position of the input they came from.
        const int32_t words = fBitState.fCount / 32;
        if (words > 0 && fPosition >= uint32_t(words) * 4) {
            fPosition -= uint32_t(words) * 4;
            fBitState.fCount -= words * 32;
            fBitState.fBits = fBitState.fCount == 0 ? 0 : fBitState.fBits & (~uint64_t(0) << (64 - fBitState.fCount));
        }
    }
    if (fBadCodeRow >= 0) {
        DebugMessage("Lossless data damaged: a code matches no table entry in row %d", fBadCodeRow);
        fBadCodeRow = -1;
    }
}

bool CLosslessJpegReader::DecodeOwnRow(uint16_t* row)
{
    const sTables& t = *fTables;
    sWordReader r{fBitState.fBits, fBitState.fCount, 0, fInput + fPosition, fInput + fSize};
    bool bad = false;
    switch (t.fSs) {
    case 8: DecodePredictor8(r, t, row, fRowSamples, bad); break;
    case 9: DecodeRow9(r, row, fRowSamples); break;
    case 10: DecodeRow10(r, t, row, fRowSamples, bad); break;
    default: DecodeRow11(r, t, row, fRowSamples, bad); break;
    }
    if (r.fCount < int32_t(r.fPhantom))
        return false;                            // the row used bits the data do not hold
    fBitState = {r.fBits, r.fCount - int32_t(r.fPhantom), 0};
    fPosition = uint32_t(r.fP - fInput);
    if (bad && fBadCodeRow < 0)
        fBadCodeRow = int32_t(fSamplesDone.load() / fRowSamples);
    return true;
}

void CLosslessJpegReader::RepairRow(int32_t row, uint16_t* out, const sBitState& start, uint32_t startPosition)
{
    if (!fRepair)
        fRepair = std::make_unique<CLosslessRowRepair>(fRowSamples, int32_t(FirstFrame()->fY));
    uint16_t* image = out - int64_t(row) * fRowSamples;
    const int32_t damage = fRepair->CheckRow(image, row);
    if (damage < 0)
        return;
    // The search seeks bit positions in the input at hand: a row that began in bits of an earlier
    // block is not searched.
    if (uint64_t(startPosition) * 8 < uint64_t(start.fCount))
        return;
    // The row again from its start up to the damage: where its correct part ends.
    const sTables& t = *fTables;
    sWordReader r{start.fBits, start.fCount, 0, fInput + startPosition, fInput + fSize};
    uint32_t d1, d2;
    bool bad = false;
    for (int32_t c = 0; c < damage; c += 2)
        DecodePair(r, t, d1, d2, bad);
    if (r.fCount < int32_t(r.fPhantom))
        return;
    cWordPairSource source(fInput, fSize, startPosition % 4, t);
    const uint64_t earliest = uint64_t(startPosition) * 8 - uint64_t(start.fCount);
    CLosslessRowRepair::sResult found;
    if (!fRepair->Search(image, row, damage, source.Position(r), earliest, source, found))
        return;
    // Go on from the position found, with the chains it implies.
    sWordReader from;
    if (!source.Seek(found.fBit, from))
        return;
    uint16_t tail[2] = {uint16_t(found.fChainA), uint16_t(found.fChainB)};
    uint32_t chainA = found.fChainA, chainB = found.fChainB;
    std::vector<uint16_t> rest(size_t(fRowSamples - found.fColumn));
    for (size_t i = 0; i < rest.size(); i += 2) {
        DecodePair(from, t, d1, d2, bad);
        chainA += d1;
        chainB += d2;
        rest[i] = uint16_t(chainA);
        rest[i + 1] = uint16_t(chainB);
    }
    if (from.fCount < int32_t(from.fPhantom))
        return;                                  // the search saw these bits whole; never here
    out[found.fColumn - 2] = tail[0];
    out[found.fColumn - 1] = tail[1];
    std::copy(rest.begin(), rest.end(), out + found.fColumn);
    fBitState = {from.fBits, from.fCount - int32_t(from.fPhantom), 0};
    fPosition = uint32_t(from.fP - fInput);
    DebugLog("Lossless row %d repaired: decoding went on from column %d after damage at column %d", row,
             found.fColumn, damage);
}

bool CLosslessJpegReader::DecodeStandardRow(uint16_t* row, const uint16_t* above, bool firstLine)
{
    const sTables& t = *fTables;
    sByteReader r{fBitState.fBits, fBitState.fCount, 0, fInput + fPosition, fInput + fSize};
    bool bad = false;
    kStandardRows[t.fSs](r, t, row, above, fRowSamples, firstLine, bad);
    if (r.fCount < int32_t(r.fPhantom))
        return false;
    fBitState = {r.fBits, r.fCount - int32_t(r.fPhantom), 0};
    fPosition = uint32_t(r.fP - fInput);
    if (bad && fBadCodeRow < 0)
        fBadCodeRow = int32_t(fSamplesDone.load() / fRowSamples);
    return true;
}

// Reads the header from the carried bytes and the block; `used` tells how many bytes of the
// block the header took. 0 while the header is still incomplete.
int32_t CLosslessJpegReader::DecodeBufferHeader(const uint8_t* block, uint32_t size, bool last, uint32_t& used)
{
    const uint32_t carried = uint32_t(fCarry.size());
    const uint8_t* input = block;
    uint32_t inputSize = size, appended = size;
    if (carried > 0) {
        appended = std::min<uint32_t>(size, kHeaderCarryLimit - std::min<uint32_t>(carried, kHeaderCarryLimit));
        fCarry.insert(fCarry.end(), block, block + appended);
        input = fCarry.data();
        inputSize = uint32_t(fCarry.size());
    }
    ClearRecords();
    SetInput(input, inputSize);
    fQuietEndOfData = true;
    ReadHeader();
    fQuietEndOfData = false;
    if (fError == kJpegErrEndOfData && !last) {
        if (inputSize < uint32_t(kHeaderCarryLimit) && appended == size) {
            fError = 0;                          // the header is still arriving
            if (carried == 0)
                fCarry.assign(block, block + size);
            return 0;
        }
        fError = 0;
        DebugLog("Lossless header not complete within %d bytes", kHeaderCarryLimit);
        SetError(kJpegErrCarryOverflow);
        return Result();
    }
    if (fError) {
        if (fError == kJpegErrEndOfData)
            DebugLog("Lossless stream ended within its header after %u bytes", fSize);
        return Result();
    }
    if (fPosition < carried) {
        SetError(kJpegErrCarryOverflow);
        return Result();
    }
    used = fPosition - carried;
    fCarry.clear();
    fHeadersRead = true;
    return 0;
}

int32_t CLosslessJpegReader::DecodeBuffer(uint16_t* output, const uint8_t* block, uint32_t size, bool last)
{
    if (fError)
        return Result();
    uint32_t offset = 0;
    if (!fHeadersRead) {
        const int32_t result = DecodeBufferHeader(block, size, last, offset);
        if (result != 0 || !fHeadersRead)
            return result;
        fOutput = output;
        fFirstRow = 0;
        fRowCount = -1;
        fWholeImage = true;
        fBitState = sBitState{};
        if (!FrameIsExpected())
            return Result();
    }
    const int32_t height = FirstFrame()->fY;
    if (fSamplesDone.load() / fRowSamples >= height)
        return Result();
    const uint8_t* data = block + offset;
    uint32_t dataSize = size - offset;

    // Carried bytes first: stitch them to enough of the block to finish the row they begin.
    if (!fCarry.empty()) {
        const uint32_t carried = uint32_t(fCarry.size());
        const uint64_t stitch = uint64_t(fWorstRowBytes) * 2 + 64;
        const uint32_t taken = uint32_t(std::min<uint64_t>(dataSize, stitch));
        fCarry.insert(fCarry.end(), data, data + taken);
        SetInputKeepingBits(fCarry.data(), uint32_t(fCarry.size()));
        DecodeRows(last && taken == dataSize);
        if (fError || fSamplesDone.load() / fRowSamples >= height) {
            fCarry.clear();
            return Result();
        }
        if (fPosition < carried || taken == dataSize) {
            // No row could finish beyond the old bytes: everything given is carried.
            fCarry.erase(fCarry.begin(), fCarry.begin() + fPosition);
            fCarry.insert(fCarry.end(), data + taken, data + dataSize);
            SetInputKeepingBits(fCarry.data(), uint32_t(fCarry.size()));
            if (taken < dataSize)
                DecodeRows(last);
            fCarry.erase(fCarry.begin(), fCarry.begin() + std::min<size_t>(fPosition, fCarry.size()));
            SetInputKeepingBits(fCarry.data(), uint32_t(fCarry.size()));
            if (fError || fSamplesDone.load() / fRowSamples >= height)
                fCarry.clear();
            return Result();
        }
        const uint32_t consumed = fPosition - carried;
        data += consumed;
        dataSize -= consumed;
        fCarry.clear();
    }

    // Then the rest of the block directly; what it leaves unconsumed is carried.
    SetInputKeepingBits(data, dataSize);
    DecodeRows(last);
    if (!fError && fSamplesDone.load() / fRowSamples < height)
        fCarry.assign(data + std::min(fPosition, dataSize), data + dataSize);
    else
        fCarry.clear();
    SetInputKeepingBits(fCarry.data(), uint32_t(fCarry.size()));
    return Result();
}
