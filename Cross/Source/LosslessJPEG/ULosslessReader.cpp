/*
 * Decodes a lossless JPEG stream into rows of 16-bit samples, in one call or in portions of any
 * size. The first Decode call parses the headers and builds the code tables, and its outcome is
 * kept for later calls, so the expected frame must be set before it. Bytes come from ReadData into
 * one input block, from there into a 64-bit bit buffer, and from the bits into rows. Selection 8
 * takes pairs of codes from byte-reversed words, while the other selections predict from
 * neighbours and honour restart markers. Finished rows go to the caller's buffer, and what does
 * not fit waits in a spill row for the next call.
 */
#include "ULosslessReader.h"

#include "UDebugManager.h"
#include "ULosslessJpegFormat.h"
#include "UStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// One Huffman table with its decoding tables: an 8-bit look-ahead for the short codes and the
// canonical limits for the longer ones.
struct CLosslessReader::sHuffman {
    sHuffmanTable fTable;
    uint16_t fLook[256] = {};            // symbol << 8 | length, 0 for a longer code
    uint16_t fLook12[4096] = {};         // the same for codes of up to 12 bits
    // Two whole codes within the next 14 bits, both of category 15 or less:
    // 0x8000 | first category << 8 | second category << 4 | both lengths; 0 elsewhere.
    uint16_t fPair[1 << 14] = {};
    int32_t fMaxCode[17] = {};           // -1 when no code has the length
    // Meaningful only where fMaxCode is not -1; for other lengths it may be stale.
    int32_t fMinCode[17] = {};
    // Index into fValues of the first code of each length.
    int32_t fFirstIndex[17] = {};
    // Symbols in the order of their codes, shortest first.
    uint8_t fValues[256] = {};
};

namespace {
// Larger than any 8-bit symbol, so it cannot be mistaken for a category.
constexpr int32_t kBadSymbol = 0xFFFF;

// T.81's EXTEND of the additional bits v of category s (0 to 15), modulo 2^32.
inline uint32_t Extend(uint32_t v, int32_t s)
{
    // Values below half stand for negative differences. With s = 3, half is 4 and mask 7: v = 5
    // stays 5, and v = 2 becomes 2 - 7 = -5. Category 0 gives 0 without a special case.
    const uint32_t half = (1u << s) >> 1;
    const uint32_t mask = (1u << s) - 1;
    return v - (mask & (0u - uint32_t(v < half)));
}

// Must match the size of fPair. At 14 the combined length of two codes still fits the entry's
// lowest four bits.
constexpr int32_t kPairBits = 14;

// Selection 0 falls to the default, so its samples past the first pixel are the bare differences.
// Selection 8 never comes here, as DecodeRow8 handles it.
int32_t Predict(int32_t selection, int32_t a, int32_t b, int32_t c)
{
    switch (selection) {
    case 1: return StandardPrediction<1>(a, b, c);
    case 2: return StandardPrediction<2>(a, b, c);
    case 3: return StandardPrediction<3>(a, b, c);
    case 4: return StandardPrediction<4>(a, b, c);
    case 5: return StandardPrediction<5>(a, b, c);
    case 6: return StandardPrediction<6>(a, b, c);
    case 7: return StandardPrediction<7>(a, b, c);
    default: return 0;
    }
}

bool IsFrameMarker(int32_t m)
{
    // The three values left out lie in the same range but are not frames: C4 defines Huffman
    // tables, C8 is reserved and CC defines arithmetic conditioning.
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}
}   // namespace

CLosslessReader::CLosslessReader() = default;
CLosslessReader::~CLosslessReader() = default;

void CLosslessReader::SetExpectedFrame(uint16_t x, uint16_t y, uint8_t precision, uint8_t nf)
{
    // Without this flag Start refuses the stream, and Decode repeats that refusal on every later
    // call.
    fExpectSet = true;
    fExpectedX = x;
    fExpectedY = y;
    fExpectedP = precision;
    fExpectedNf = nf;
}

// ---------------------------------------------------------------------------------------------
// Bytes

bool CLosslessReader::Refill(int32_t keep)
{
    // Bytes kept go in front of the block: a 0xFF whose follower is in the next block.
    keep = std::min({keep, kFront, fPosition});
    // The kept bytes have already been consumed; they end exactly at kFront, where the new block
    // begins, so that a caller can step back over the join.
    std::memmove(fInput + kFront - keep, fInput + fPosition - keep, size_t(keep));
    fPosition = kFront - keep;
    // If the source has ended, the kept bytes now look unread, so a caller that passes keep > 0
    // must move fPosition itself on failure.
    fEnd = kFront;
    if (fSourceEnded)
        return false;
    int32_t got = 0;
    // ReadData may deliver less than asked, so only a result of 0 or below counts as the end of
    // the source.
    while (got < kBlock) {
        const int32_t n = ReadData(fInput + kFront + got, kBlock - got);
        if (n <= 0) {
            fSourceEnded = true;
            break;
        }
        got += std::min(n, kBlock - got);
    }
    if (fWordSwap) {
        // Relies on kBlock being a multiple of 4: otherwise a word that straddles two blocks would
        // lose its bytes here.
        got &= ~3;                       // a part of a word after the data is not data
        for (int32_t i = kFront; i < kFront + got; i += 4) {
            std::swap(fInput[i], fInput[i + 3]);
            std::swap(fInput[i + 1], fInput[i + 2]);
        }
    }
    fEnd = kFront + got;
    return got > 0;
}

int32_t CLosslessReader::ReadByte()
{
    if (fPosition >= fEnd && !Refill(0))
        return -1;
    // Gives -1 at the end of the data and on every later call, so a run of reads can be checked by
    // its last one.
    return fInput[fPosition++];
}

int32_t CLosslessReader::Read16()
{
    const int32_t high = ReadByte();
    const int32_t low = ReadByte();
    return high < 0 || low < 0 ? -1 : high << 8 | low;
}

// The system's own data are 32-bit words stored least significant byte first: from here on
// every word of the input has its bytes reversed, so that the bits read in byte order.
void CLosslessReader::SwapToWords()
{
    // The grid of words starts at the first unread byte, just behind the scan header, not at the
    // start of the stream. The unread bytes therefore move to kFront before the block is topped up
    // and reversed.
    const int32_t unread = fEnd - fPosition;
    std::memmove(fInput + kFront, fInput + fPosition, size_t(unread));
    fPosition = kFront;
    fEnd = kFront + unread;
    int32_t got = unread;
    while (got < kBlock && !fSourceEnded) {
        const int32_t n = ReadData(fInput + kFront + got, kBlock - got);
        if (n <= 0)
            fSourceEnded = true;
        else
            got += std::min(n, kBlock - got);
    }
    got &= ~3;
    for (int32_t i = kFront; i < kFront + got; i += 4) {
        std::swap(fInput[i], fInput[i + 3]);
        std::swap(fInput[i + 1], fInput[i + 2]);
    }
    fEnd = kFront + got;
    // From now on Refill reverses each new block itself, and FillBits treats 0xFF as plain data.
    // Running this function twice would reverse the buffered words back.
    fWordSwap = true;
}

// ---------------------------------------------------------------------------------------------
// Headers

bool CLosslessReader::ReadHuffmanSegment()
{
    int32_t remaining = Read16();
    if (remaining < 0)
        return false;
    // The segment length counts its own two bytes. One segment may hold several tables, and the
    // loop runs until the length is used up.
    remaining -= 2;
    while (remaining > 0) {
        const int32_t index = ReadByte();
        uint8_t bits[16];
        int32_t count = 0;
        for (uint8_t& b : bits) {
            const int32_t v = ReadByte();
            b = uint8_t(v);
            count += b;
            if (v < 0)
                return false;
        }
        if (index < 0)
            return false;
        // 17 is the index byte plus the 16 counts. With 29 bytes remaining, a table can have at
        // most 12 symbols; more would run over the end of the segment.
        if (count > 256 || count > remaining - 17) {
            DebugMessage("Bogus DHT counts");
            return false;
        }
        auto table = std::make_unique<sHuffman>();
        table->fTable.fClassAndId = uint8_t(index);
        std::copy(bits, bits + 16, table->fTable.fBits);
        table->fTable.fCount = uint16_t(count);
        table->fTable.fCodes.assign(size_t(count), sHuffmanCode{});
        for (int32_t i = 0; i < count; ++i) {
            const int32_t symbol = ReadByte();
            if (symbol < 0)
                return false;
            table->fTable.fCodes[size_t(i)].fSymbol = uint8_t(symbol);
        }
        remaining -= 17 + count;
        if (index & 0x10)
            DebugMessage("Huffman table for lossless JPEG is not defined.");
        // Only class 0, id 0 is accepted, which is why one fTable is enough and the scan's table
        // number is not used to choose among several.
        if (index != 0) {
            DebugMessage("Bogus DHT index %d", index);
            return false;
        }
        if (!table->fTable.GenerateCodes()) {
            DebugMessage("Bogus DHT counts");
            return false;
        }
        for (const sHuffmanCode& code : table->fTable.fCodes) {
            // The decoders use the symbol as a shift count and a number of bits to take, so
            // nothing above 16 may get through.
            if (code.fSymbol > 16) {
                DebugLog("Lossless reader: Huffman symbol %d is no category", code.fSymbol);
                return false;
            }
        }
        // The table is replaced only after all checks have passed; the last one defined before the
        // scan is the one used.
        fTable = std::move(table);
    }
    return remaining == 0;
}

int32_t CLosslessReader::ProcessTables()
{
    // Handles table and miscellaneous segments itself and returns at the first marker that the
    // caller must judge, with the input just behind it. A result of -1 means ended data or a
    // malformed segment.
    for (;;) {
        int32_t byte = ReadByte();
        while (byte >= 0 && byte != 0xFF)
            byte = ReadByte();                   // not a marker: passed over
        while (byte == 0xFF)
            byte = ReadByte();                   // fill bytes
        if (byte < 0)
            return -1;
        const int32_t marker = byte;
        if (IsFrameMarker(marker) || marker == 0xD8 || marker == 0xD9 || marker == 0xDA)
            return marker;
        // These markers stand alone without a length field; reading one would swallow the bytes of
        // whatever follows.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            DebugMessage("Warning: unexpected marker 0x%02x", marker);
            continue;
        }
        if (marker == 0xC4) {
            if (!ReadHuffmanSegment())
                return -1;
            continue;
        }
        const int32_t length = Read16();
        if (length < 2)
            return -1;
        if (marker == 0xDD) {
            if (length != 4) {
                std::fprintf(stderr, "Bogus length in DRI");
                return -1;
            }
            // Kept in the unit of the stream, pixels of the scan; PrepareDecoding turns it into
            // rows.
            fRestartInterval = Read16();
            if (fRestartInterval < 0)
                return -1;
            continue;
        }
        if (marker == 0xDB)
            DebugMessage("Not a lossless JPEG file.");
        // Starts at 2 because the length field itself has been read already.
        for (int32_t i = 2; i < length; ++i)
            if (ReadByte() < 0)
                return -1;
    }
}

int32_t CLosslessReader::Start()
{
    // Returns 0 when rows can be decoded, 1 for a scan of several components that cannot be laid
    // out, and -1 for everything else that is refused.
    const int32_t first = ReadByte();
    const int32_t second = ReadByte();
    if (first != 0xFF || second != 0xD8) {
        std::fprintf(stderr, "Not a JPEG file\n");
        ReadByte();
        ReadByte();
        return -1;
    }
    const int32_t frameMarker = ProcessTables();
    if (frameMarker < 0)
        return -1;
    // ProcessTables can also return a start, end or scan marker here, and this test refuses those
    // too.
    if (frameMarker != 0xC0 && frameMarker != 0xC1 && frameMarker != 0xC3) {
        DebugMessage("Unsupported SOF marker type 0x%02x", frameMarker);
        return -1;
    }
    const int32_t length = Read16();
    fPrecision = ReadByte();
    fHeight = Read16();
    fWidth = Read16();
    fComponents = ReadByte();
    if (length < 0 || fPrecision < 0 || fHeight < 0 || fWidth < 0 || fComponents < 0)
        return -1;
    if (fHeight == 0 || fWidth == 0 || fComponents == 0) {
        std::fprintf(stderr, "Empty JPEG image (DNL not supported)");
        return -1;
    }
    if (fPrecision < 2 || fPrecision > 16) {
        std::fprintf(stderr, "Unsupported JPEG data precision");
        return -1;
    }
    if (length != 8 + 3 * fComponents) {
        std::fprintf(stderr, "Bogus SOF length");
        return -1;
    }
    bool subsampled = false;
    for (int32_t i = 0; i < fComponents; ++i) {
        const int32_t id = ReadByte();
        const int32_t hv = ReadByte();
        // Once the data have ended every further read gives -1, so testing the third byte covers
        // the two before it.
        if (ReadByte() < 0)
            return -1;
        if (i == 0) {
            fComponentId = id;
            fH = hv >> 4;
            fV = hv & 15;
        }
        subsampled |= hv != 0x11;
    }

    // Huffman tables and restart intervals may also stand between the frame and scan headers,
    // hence the second pass.
    const int32_t scanMarker = ProcessTables();
    if (scanMarker < 0 || scanMarker == 0xD9)
        return -1;
    if (scanMarker != 0xDA) {
        std::fprintf(stderr, "Unexpected marker 0x%02x", scanMarker);
        return -1;
    }
    const int32_t scanLength = Read16();
    fScanComponents = ReadByte();
    if (scanLength < 0 || fScanComponents < 0)
        return -1;
    // One component needs a length of 8, four need 14.
    if (scanLength != 2 * fScanComponents + 6 || fScanComponents < 1 || fScanComponents > 4) {
        std::fprintf(stderr, "Bogus SOS length");
        return -1;
    }
    for (int32_t i = 0; i < fScanComponents; ++i) {
        ReadByte();                              // component id
        const int32_t tables = ReadByte();
        if (i == 0)
            fTableId = tables >> 4;
    }
    fSelection = ReadByte();
    ReadByte();                                  // Se
    const int32_t ahAl = ReadByte();
    if (ahAl < 0)
        return -1;
    fPointTransform = ahAl & 15;

    if (subsampled) {
        std::fprintf(stderr, "Error: Downsampling is not supported.\n");
        return -1;
    }
    const bool own = fSelection == 8;
    // An interleaved standard scan of every component of the frame decodes as rows of
    // x x nf samples, each component predicted from its own; other scans of several components
    // cannot be laid out here.
    if (fScanComponents > 1 && (own || fScanComponents != fComponents)) {
        DebugMessage("Too many components for interleaved scan");
        return 1;
    }
    // What this reader refuses, so that it never writes beyond the caller's frame nor hands out
    // rows it could not decode.
    const char* why = nullptr;
    // The first reason that applies is reported. The odd row is refused because DecodeRow8 stores
    // two samples at a time and would write past fCurrent. The remainder by fWidth is defined
    // because zero widths were refused above: at width 4000 an interval of 8000 is two rows, and
    // 6000 is refused.
    if (!fExpectSet)
        why = "the caller gave no expected frame";
    else if (fWidth != fExpectedX || fHeight != fExpectedY || fPrecision != fExpectedP || fComponents != fExpectedNf)
        why = "the frame is not the one expected";
    else if (fSelection > 8)
        why = "an undefined predictor selection";
    else if (!own && fScanComponents != fComponents)
        why = "a scan that does not hold every component";
    else if (own && (fWidth * fComponents) % 2 != 0)
        why = "an odd number of samples per row, which pairs cannot cover";
    else if (own && fRestartInterval > 0)
        why = "restart intervals in selection 8";
    else if (!own && fRestartInterval > 0 && fRestartInterval % fWidth != 0)
        why = "restart intervals that are not whole rows";
    else if (fPointTransform >= fPrecision)
        why = "a point transform as large as the precision";
    else if (!fTable)
        why = "no Huffman table";
    if (why) {
        if (fSelection > 8)
            std::fprintf(stderr, "Warning: Undefined PSV\n");
        DebugLog("Lossless reader: stream %dx%d, %d bits, %d components, selection %d not decoded: %s", fWidth,
                 fHeight, fPrecision, fComponents, fSelection, why);
        return -1;
    }
    fRowSamples = fWidth * fComponents;
    fPrevious.reset(new (std::nothrow) uint16_t[size_t(fRowSamples)]());
    fCurrent.reset(new (std::nothrow) uint16_t[size_t(fRowSamples)]());
    if (!fPrevious || !fCurrent) {
        DebugLog("Lossless reader: no memory for rows of %d samples", fRowSamples);
        return -1;
    }
    PrepareDecoding();
    return 0;
}

void CLosslessReader::PrepareDecoding()
{
    fBits = 0;
    fBitCount = 0;
    fPhantom = 0;
    fMarkerHit = false;
    if (fTable) {
        sHuffman& h = *fTable;
        std::fill(std::begin(h.fLook), std::end(h.fLook), uint16_t(0));
        std::fill(std::begin(h.fLook12), std::end(h.fLook12), uint16_t(0));
        // With -1 the comparison against the longest code fails for every length that has no
        // codes.
        std::fill(std::begin(h.fMaxCode), std::end(h.fMaxCode), -1);
        size_t index = 0;
        for (int32_t length = 1; length <= 16; ++length) {
            const size_t first = index;
            // Relies on the codes being ordered by length, as a DHT segment lists them.
            for (; index < h.fTable.fCodes.size() && h.fTable.fCodes[index].fLength == length; ++index) {
                const sHuffmanCode& code = h.fTable.fCodes[index];
                h.fValues[index] = code.fSymbol;
                // Every index that begins with the code gets its entry. Code 101 in binary, of
                // length 3, is shifted by 5 and fills entries 160 to 191.
                if (length <= 8) {
                    const uint32_t shift = uint32_t(8 - length);
                    for (uint32_t i = uint32_t(code.fCode) << shift; i < uint32_t(code.fCode + 1) << shift; ++i)
                        h.fLook[i] = uint16_t(code.fSymbol << 8 | length);
                }
                if (length <= 12) {
                    const uint32_t shift = uint32_t(12 - length);
                    for (uint32_t i = uint32_t(code.fCode) << shift; i < uint32_t(code.fCode + 1) << shift; ++i)
                        h.fLook12[i] = uint16_t(code.fSymbol << 8 | length);
                }
            }
            // Codes of one length are consecutive, so three numbers per length suffice: if the
            // smallest code is 30 at index 7, code 32 has its symbol at index 9.
            if (index > first) {
                h.fFirstIndex[length] = int32_t(first);
                h.fMinCode[length] = h.fTable.fCodes[first].fCode;
                h.fMaxCode[length] = h.fTable.fCodes[index - 1].fCode;
            }
        }
    }
    if (fTable) {
        sHuffman& h = *fTable;
        for (uint32_t i = 0; i < (1u << kPairBits); ++i) {
            h.fPair[i] = 0;
            // fLook12 takes the upper 12 of the 14 bits.
            const uint32_t first = h.fLook12[i >> 2];
            const uint32_t l1 = first & 0xFF, s1 = first >> 8;
            // Category 16 does not fit the entry's four-bit fields and is left to the slower path.
            if (l1 == 0 || l1 > uint32_t(kPairBits) || s1 > 15)
                continue;
            // Zeros move in from the right in place of unknown bits; the test on l1 + l2 below
            // rejects a second code that would depend on them.
            const uint32_t rest = (i << l1) & ((1u << kPairBits) - 1);
            const uint32_t second = h.fLook12[rest >> 2];
            const uint32_t l2 = second & 0xFF, s2 = second >> 8;
            if (l2 == 0 || l1 + l2 > uint32_t(kPairBits) || s2 > 15)
                continue;
            // Categories 2 and 5 with code lengths 3 and 4 give 0x8257.
            h.fPair[i] = uint16_t(0x8000 | s1 << 8 | s2 << 4 | (l1 + l2));
        }
    }
    fRestartRows = fWidth > 0 ? fRestartInterval / fWidth : 0;
    fRowsToRestart = fRestartRows;
    fNextMarker = 0;
    fFirstLineNext = true;
}

// ---------------------------------------------------------------------------------------------
// Bits

void CLosslessReader::FillBits()
{
    // Leaves at least 57 bits buffered, enough for a 16-bit code and its additional bits without
    // another fill.
    while (fBitCount <= 56) {
        if (fMarkerHit || (fSourceEnded && fPosition >= fEnd)) {
            // The decoders compare fBitCount with fPhantom to learn whether made-up bits were
            // used. With 5 real and 56 counted bits, taking 6 leaves 55, fewer than 56, so the row
            // is reported as incomplete. Zeros after a marker are not counted.
            if (!fMarkerHit)
                fPhantom += 8;                   // beyond the data: counted
            fBitCount += 8;                      // zero bits
            continue;
        }
        if (fPosition >= fEnd) {
            Refill(0);
            continue;
        }
        if (fEnd - fPosition >= 8) {
            uint64_t bytes;
            std::memcpy(&bytes, fInput + fPosition, 8);
            bytes = __builtin_bswap64(bytes);
            const uint64_t inverse = ~bytes;
            // The expression is nonzero if one of the eight bytes is 0xFF, which may be stuffing
            // or a marker and must go through the byte path. Word-swapped data have neither, so
            // they can skip the test.
            if (fWordSwap || ((inverse - 0x0101010101010101ull) & ~inverse & 0x8080808080808080ull) == 0) {
                const int32_t take = (64 - fBitCount) >> 3;
                // Clears the bits of bytes not taken, which would otherwise mix with the next OR.
                // With 20 bits pending, 5 bytes are taken and the top 60 bits kept. The shift is
                // split in two because a single shift by 64 is undefined.
                fBits |= (bytes >> fBitCount) & ~(~uint64_t(0) >> (fBitCount + take * 8 - 1) >> 1);
                fPosition += take;
                fBitCount += take * 8;
                continue;
            }
        }
        uint64_t byte = fInput[fPosition++];
        if (byte == 0xFF && !fWordSwap) {
            if (fPosition >= fEnd) {
                // Keeping one byte puts the 0xFF right before the new block, so the step back to a
                // marker below still lands on it.
                if (!Refill(1)) {
                    fPosition = fEnd;            // a lone 0xFF at the end is not data
                    continue;
                }
                ++fPosition;                     // past the 0xFF kept in front
            }
            // A zero after 0xFF is stuffing and is dropped; the 0xFF itself is data.
            if (fInput[fPosition] == 0x00) {
                ++fPosition;
            } else {
                --fPosition;                     // a marker: read by the restart search
                fMarkerHit = true;
                continue;
            }
        }
        fBits |= byte << (56 - fBitCount);
        fBitCount += 8;
    }
}

uint32_t CLosslessReader::TakeBits(int32_t n)
{
    // Shifting in two steps makes n = 0 give 0, where a single shift by 64 would be undefined. The
    // caller must have n bits buffered.
    const uint32_t value = uint32_t((fBits >> 1) >> (63 - n));
    fBits <<= n;
    fBitCount -= n;
    return value;
}

// The next code's category, kBadSymbol when it matches no code of up to 16 bits (then 16 bits
// are passed over). At least 16 bits must be buffered.
uint32_t CLosslessReader::DecodeSymbol()
{
    const sHuffman& h = *fTable;
    const uint32_t look = h.fLook[fBits >> 56];
    if (look & 0xFF) {
        const int32_t length = int32_t(look & 0xFF);
        fBits <<= length;
        fBitCount -= length;
        return look >> 8;
    }
    // Codes of up to 8 bits were found above, so the search by limits starts at 9.
    for (int32_t length = 9; length <= 16; ++length) {
        const int32_t code = int32_t(fBits >> (64 - length));
        if (code <= h.fMaxCode[length] && code >= h.fMinCode[length]) {
            fBits <<= length;
            fBitCount -= length;
            return h.fValues[size_t(h.fFirstIndex[length] + code - h.fMinCode[length])];
        }
    }
    fBits <<= 16;
    fBitCount -= 16;
    return kBadSymbol;
}

// ---------------------------------------------------------------------------------------------
// Rows

// Pairs of two codes and then their two fields of additional bits, into chains of the even and
// of the odd samples that start at 32768. Category 16 is followed by 16 bits that say nothing.
// The bits are kept in locals; whole words are taken straight from the input (its words are
// already in reading order), the slow fill only near the end of a block.
bool CLosslessReader::DecodeRow8(uint16_t* row)
{
    const sHuffman& h = *fTable;
    uint64_t bits = fBits;
    int32_t count = fBitCount;
    // Guarantees at least 32 bits, just enough for two 16-bit codes or two 16-bit fields. That is
    // why it runs once before the codes and again before the fields.
    const auto refill = [&] {
        if (count > 32)
            return;
        if (fEnd - fPosition >= 4) {
            uint32_t word;
            std::memcpy(&word, fInput + fPosition, 4);
            bits |= uint64_t(__builtin_bswap32(word)) << (32 - count);
            count += 32;
            fPosition += 4;
            return;
        }
        // FillBits works on the members, so the locals are stored before the call and loaded again
        // after it.
        fBits = bits;
        fBitCount = count;
        FillBits();
        bits = fBits;
        count = fBitCount;
    };
    const auto symbol = [&]() -> uint32_t {
        const uint32_t look = h.fLook12[bits >> 52];
        int32_t length = int32_t(look & 0xFF);
        uint32_t value = look >> 8;
        if (length == 0) {
            value = kBadSymbol;
            length = 16;
            // fLook12 has covered the codes of up to 12 bits. If none of the longer lengths
            // matches either, 16 bits are passed over.
            for (int32_t l = 13; l <= 16; ++l) {
                const int32_t code = int32_t(bits >> (64 - l));
                if (code <= h.fMaxCode[l] && code >= h.fMinCode[l]) {
                    value = h.fValues[size_t(h.fFirstIndex[l] + code - h.fMinCode[l])];
                    length = l;
                    break;
                }
            }
        }
        bits <<= length;
        count -= length;
        return value;
    };
    const auto take = [&](uint32_t n) -> uint32_t {
        const uint32_t value = uint32_t((bits >> 1) >> (63 - n));
        bits <<= n;
        count -= int32_t(n);
        return value;
    };
    // Both chains start afresh in each row, so no row depends on the samples of another; only the
    // bit position carries over.
    uint32_t a = 32768, b = 32768;
    for (int32_t i = 0; i < fRowSamples; i += 2) {
        refill();
        const uint32_t pair = h.fPair[bits >> (64 - kPairBits)];
        if (pair & 0x8000) {
            const uint32_t p1 = (pair >> 8) & 15, p2 = (pair >> 4) & 15, lengths = pair & 15;
            bits <<= lengths;
            count -= int32_t(lengths);
            refill();
            // Both fields, at most 30 bits, are taken at once, the first in the upper part. For p1
            // = 3, p2 = 2 and bits 10110, the parts are 5 and 2, giving differences of +5 and +2.
            const uint32_t both = take(p1 + p2);
            a += Extend(both >> p2, int32_t(p1));
            b += Extend(both & ((1u << p2) - 1), int32_t(p2));
            row[i] = uint16_t(a);
            row[i + 1] = uint16_t(b);
            continue;
        }
        const uint32_t s1 = symbol();
        const uint32_t s2 = symbol();
        if (s1 == kBadSymbol || s2 == kBadSymbol) {
            std::fprintf(stderr, "Corrupt JPEG data: bad Huffman code\n");
            // The place of the next code is no longer known after this, so Decode checks the flag
            // and decodes no further row.
            fBadCode = true;
            break;
        }
        refill();
        const uint32_t v1 = take(s1);
        a += s1 == 16 ? 32768u : s1 == 0 ? 0 : Extend(v1, int32_t(s1));
        const uint32_t v2 = take(s2);
        b += s2 == 16 ? 32768u : s2 == 0 ? 0 : Extend(v2, int32_t(s2));
        row[i] = uint16_t(a);
        row[i + 1] = uint16_t(b);
    }
    // The next row continues in the middle of the buffered bits, so they must be stored back even
    // after a bad code.
    fBits = bits;
    fBitCount = count;
    return fBitCount >= fPhantom;
}

// A row of a standard scan, its components interleaved: a first line from 2^(P - Pt - 1) and
// then from the left; other rows from above for the first pixel and by the selection after.
// Category 16 has no additional bits here.
bool CLosslessReader::DecodeStandardRow(uint16_t* row, const uint16_t* above, bool firstLine)
{
    const int32_t nf = fComponents;
    bool reported = false;
    for (int32_t i = 0; i < fRowSamples; ++i) {
        FillBits();
        uint32_t category = DecodeSymbol();
        if (category == kBadSymbol) {
            if (!reported)
                std::fprintf(stderr, "Corrupt JPEG data: bad Huffman code");
            reported = true;
            // A bad code counts as a difference of 0, so the row goes on with the bare prediction.
            // The message appears once per row.
            category = 0;
        }
        const uint32_t difference = category == 0 ? 0 : category == 16 ? 32768u
                                                                         : Extend(TakeBits(int32_t(category)), int32_t(category));
        int32_t prediction;
        // The first pixel has no left neighbour. For 14 bits without a point transform, a first
        // line starts from 8192.
        if (i < nf)
            prediction = firstLine ? 1 << (fPrecision - fPointTransform - 1) : above[i];
        else if (firstLine)
            prediction = row[i - nf];
        else
            prediction = Predict(fSelection, row[i - nf], above[i], above[i - nf]);
        // The sum wraps modulo 65536, as the differences require: 65000 + 1000 is stored as 464.
        row[i] = uint16_t(uint32_t(prediction) + difference);
    }
    return fBitCount >= fPhantom;
}

// At a restart point: the bits left are padding; the next marker must be the expected restart
// marker. 0, or -1 for another marker or for data that ended.
int32_t CLosslessReader::ReadRestartMarker()
{
    // FillBits stops with the input at the marker's 0xFF, so dropping the buffered bits loses no
    // part of the marker.
    fBits = 0;
    fBitCount = 0;
    fPhantom = 0;
    fMarkerHit = false;
    int32_t byte = ReadByte();
    while (byte >= 0 && byte != 0xFF)
        byte = ReadByte();
    while (byte == 0xFF)
        byte = ReadByte();
    // Set before the marker is checked, so that a further Decode call after a wrong marker goes on
    // with a new interval.
    fRowsToRestart = fRestartRows;
    fFirstLineNext = true;
    if (byte < 0) {
        fDataEnded = true;
        return -1;
    }
    const int32_t expected = 0xD0 + fNextMarker;
    // The expected markers run from D0 to D7 and start over; the count advances even when the
    // marker found is another one.
    fNextMarker = (fNextMarker + 1) & 7;
    if (byte != expected) {
        std::fprintf(stderr, "Error: Corrupt JPEG data.  Exiting...\n");
        return -1;
    }
    return 0;
}

void CLosslessReader::HandOut(const uint16_t* row)
{
    // Expects an empty spill: Decode decodes a new row only if the earlier spill has been used up
    // and the destination still has room.
    int64_t take = fRowSamples;
    if (fLimit > 0)
        take = std::min<int64_t>(take, fLimit - fWritten);
    std::copy(row, row + take, fDestination + fWritten);
    fWritten += take;
    if (take < fRowSamples) {
        if (!fSpill)
            fSpill.reset(new uint16_t[size_t(fRowSamples)]);
        fSpillCount = int32_t(fRowSamples - take);
        fSpillOffset = 0;
        std::copy(row + take, row + fRowSamples, fSpill.get());
    }
    // Counts a row as out even if part of it is still in the spill.
    ++fRowsOut;
}

int32_t CLosslessReader::Decode(uint16_t* destination, int32_t limit)
{
    // A limit of 0 asks for everything left, so the destination must then hold the spill and all
    // remaining rows. A positive limit is the number of samples wanted.
    if (!fStarted) {
        fStarted = true;
        fStartResult = Start();
    }
    if (fStartResult != 0)
        return fStartResult;
    if (limit < 0 || !destination)
        return -1;
    fDestination = destination;
    fLimit = limit;
    fWritten = 0;
    // Samples left over from the last call come before any new row, or the output would be out of
    // order.
    if (fSpillCount > 0) {
        const int32_t take = limit > 0 ? std::min(limit, fSpillCount) : fSpillCount;
        std::copy(fSpill.get() + fSpillOffset, fSpill.get() + fSpillOffset + take, destination);
        fWritten = take;
        fSpillOffset += take;
        fSpillCount -= take;
    }
    // After the data have ended, each further call fails as long as rows are missing, without
    // touching the input again.
    if (fDataEnded)
        return fRowsOut < fHeight ? -1 : 0;
    int32_t lastRow = fHeight;
    if (limit > 0) {
        // Rows needed, rounded up. For a limit of 10000 and rows of 4000 this is 3, and 2000
        // samples spill. The next such call takes those 2000 and needs only 2 rows.
        const int64_t wanted = fWritten >= limit ? 0 : 1 + (limit - 1 - fWritten) / fRowSamples;
        lastRow = int32_t(std::min<int64_t>(fHeight, fRowsOut + wanted));
    }
    const bool own = fSelection == 8;
    // Has to wait until the headers have been read, since they are in plain byte order; fWordSwap
    // keeps it from happening twice.
    if (own && !fWordSwap && fRowsOut < lastRow)
        SwapToWords();
    int32_t result = 0;
    while (fRowsOut < lastRow) {
        if (own) {
            // After a code that matched nothing the rows are no longer decoded.
            if (!fBadCode && !DecodeRow8(fCurrent.get())) {
                // A row that used bits beyond the data is not handed out.
                fDataEnded = true;
                result = -1;
                break;
            }
            HandOut(fCurrent.get());
            continue;
        }
        // A marker is looked for only when another row is wanted, so none is demanded after the
        // last row.
        if (fRestartRows > 0 && fRowsOut > 0 && fRowsToRestart == 0 && ReadRestartMarker() != 0) {
            result = -1;
            break;
        }
        const bool firstLine = fFirstLineNext;
        if (!DecodeStandardRow(fCurrent.get(), fPrevious.get(), firstLine)) {
            fDataEnded = true;
            result = -1;
            break;
        }
        fFirstLineNext = false;
        if (fRestartRows > 0)
            --fRowsToRestart;
        HandOut(fCurrent.get());
        // The row just decoded becomes the row above for the next one, and the older buffer is
        // reused. HandOut has to copy from fCurrent before this.
        std::swap(fPrevious, fCurrent);
    }
    if (result != 0 && fDataEnded)
        DebugLog("Lossless reader: the data ended in row %d of %d", fRowsOut, fHeight);
    return result;
}

int32_t CLosslessReaderStream::ReadData(uint8_t* buffer, int32_t count)
{
    // A missing stream reads as ended data, so Start fails on the first bytes.
    if (!fStream)
        return 0;
    // Streams refuse a read past their end, so the last read asks only for what is left.
    const uint32_t before = fStream->GetPosition();
    const uint32_t size = fStream->GetSize();
    if (before >= size || count <= 0)
        return 0;
    count = int32_t(std::min<uint32_t>(uint32_t(count), size - before));
    fStream->ReadBytes(buffer, count);
    // Reports how far the stream really moved, so a read that delivers less than asked is counted
    // correctly.
    return int32_t(fStream->GetPosition() - before);
}
