#include "ULosslessHuffEncode.h"

#include "ULosslessJpegWriter.h"
#include "UDebugManager.h"
#include "UResultCodes.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {
std::recursive_mutex& EncoderMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

constexpr int32_t kOutputBufferBytes = 4098;
constexpr int32_t kPredictor = 6;

constexpr int32_t kInputFront = 2;
constexpr int32_t kInputPiece = 4096;

struct sEncoderState {
    tLosslessJpegReadCallback fRead = nullptr;
    tLosslessJpegWriteCallback fWrite = nullptr;
    uint8_t fOutput[kOutputBufferBytes] = {};
    int32_t fOutputCount = 0;
    uint32_t fAccumulator = 0;          // pending bits in the low fBitCount bits
    int32_t fBitCount = 0;
    // The predictor trial's list.
    int32_t fPredictors[7] = {1, 2, 3, 4, 5, 6, 7};
    int32_t fPredictorCount = 7;
    // The decoder: its input with two bytes in front for bytes read back, and its bits.
    uint8_t fInput[kInputFront + kInputPiece] = {};
    int32_t fInputPosition = kInputFront;
    int32_t fInputEnd = kInputFront;
    bool fInputEnded = false;
    int32_t fReadError = 0;
    uint64_t fBits = 0;                 // most significant first
    int32_t fBits_Count = 0;
    int32_t fPhantom = 0;               // zero bits fed after the data ended
    bool fMarkerHit = false;
    bool fWordSwap = false;
    std::vector<uint16_t> fRow1, fRow2;
};

sEncoderState& State()
{
    static sEncoderState state;
    return state;
}

void HandOver(sEncoderState& s)
{
    if (s.fOutputCount > 0 && s.fWrite)
        s.fWrite(s.fOutput, s.fOutputCount);
    s.fOutputCount = 0;
}

void PutByte(sEncoderState& s, uint8_t byte)
{
    if (s.fOutputCount > kOutputBufferBytes - 2)
        HandOver(s);
    s.fOutput[s.fOutputCount++] = byte;
    if (byte == 0xFF)
        s.fOutput[s.fOutputCount++] = 0x00;
}
}   // namespace

CLosslessHuffEncodeLock::CLosslessHuffEncodeLock() : fLock(EncoderMutex()) {}
CLosslessHuffEncodeLock::~CLosslessHuffEncodeLock() = default;

int32_t SetLosslessJpegCallbacks(tLosslessJpegReadCallback read, tLosslessJpegWriteCallback write)
{
    CLosslessHuffEncodeLock lock;
    State().fRead = read;
    State().fWrite = write;
    return 0;
}

void EmitBits(uint32_t code, int32_t length)
{
    assert(length > 0 && length <= 16);
    if (length <= 0 || length > 16)
        return;
    CLosslessHuffEncodeLock lock;
    sEncoderState& s = State();
    s.fAccumulator = (s.fAccumulator << length) | (code & ((1u << length) - 1));
    s.fBitCount += length;
    while (s.fBitCount >= 8) {
        s.fBitCount -= 8;
        PutByte(s, uint8_t(s.fAccumulator >> s.fBitCount));
    }
    s.fAccumulator &= (1u << s.fBitCount) - 1;
}

void FlushLosslessJpegBits()
{
    CLosslessHuffEncodeLock lock;
    sEncoderState& s = State();
    if (s.fBitCount > 0)
        EmitBits(0x7F, 8 - s.fBitCount);        // the last byte is completed with 1-bits
    s.fAccumulator = 0;
    s.fBitCount = 0;
    HandOver(s);
}

int64_t LosslessJpegWorstCaseBytes(int32_t x, int32_t y, int32_t nf)
{
    if (x < 1 || x > 65535 || y < 1 || y > 65535 || nf < 1 || nf > 4)
        return 0;
    CLosslessJpegWriter writer(x, y, nullptr, kPredictor, nf);
    return writer.GetWorstCaseLength();
}

namespace {
// The encoder's two candidates and the rows it samples to choose between them.
constexpr int32_t kCandidates[2] = {2, 6};
constexpr int32_t kSampledRows = 256;

// Counts the categories of each candidate's differences over rows spread evenly through the
// image, each coded as the encoder codes it (the first row from the left, the first sample of a
// row from above).
void CountSampledCategories(const uint16_t* samples, int32_t x, int32_t y, int32_t nf, int64_t (*counts)[18])
{
    const int64_t rowSamples = int64_t(x) * nf;
    const int32_t step = std::max(1, y / kSampledRows);
    for (int32_t r = 0; r < y; r += step) {
        const uint16_t* row = samples + r * rowSamples;
        const uint16_t* above = row - rowSamples;
        for (int64_t i = 0; i < rowSamples; ++i) {
            if (r == 0 || i < nf) {
                const int32_t prediction = r == 0 ? (i < nf ? 32768 : row[i - nf]) : above[i];
                const uint8_t category = DifferenceCategory(uint16_t(row[i] - prediction));
                ++counts[0][category];
                ++counts[1][category];
                continue;
            }
            const int32_t a = row[i - nf], b = above[i], c = above[i - nf];
            ++counts[0][DifferenceCategory(uint16_t(row[i] - StandardPrediction<2>(a, b, c)))];
            ++counts[1][DifferenceCategory(uint16_t(row[i] - StandardPrediction<6>(a, b, c)))];
        }
    }
}

// The optimal table for sampled counts that still codes every category, since rows outside the
// sample may hold any difference, and keeps each code with its additional bits within the 27
// bits the writer reserves per sample: categories are given a floor count, doubled until every
// code fits. The bits the sampled rows would take with it; -1 when no table can be had.
int64_t FitTable(const int64_t sampled[18], sHuffmanTable& table)
{
    int64_t total = 0;
    for (int32_t c = 0; c <= 16; ++c)
        total += sampled[c];
    for (int64_t floor = std::max<int64_t>(1, total >> 16);; floor *= 2) {
        int64_t counts[256] = {};
        for (int32_t c = 0; c <= 16; ++c)
            counts[c] = std::max(sampled[c], floor);
        if (MakeOptimalLosslessTable(counts, table) != 0)
            return -1;
        bool fits = true;
        int64_t bits = 0;
        for (int32_t c = 0; c <= 16; ++c) {
            const int32_t length = table.fBySymbol[c].fLength;
            const int32_t extra = c == 16 ? 0 : c;
            fits = fits && length > 0 && length + extra <= 27;
            bits += sampled[c] * (length + extra);
        }
        if (fits)
            return bits;
        if (floor > total)
            return -1;
    }
}
}   // namespace

int32_t EncodeLosslessJpeg(const uint16_t* samples, int32_t x, int32_t y, int32_t nf)
{
    CLosslessHuffEncodeLock lock;
    sEncoderState& s = State();
    if (!samples || !s.fWrite) {
        DebugLog("EncodeLosslessJpeg - no samples or no write callback");
        return kErrInvalidArgument;
    }
    const int64_t worst = LosslessJpegWorstCaseBytes(x, y, nf);
    if (worst <= 0 || worst > INT32_MAX) {
        DebugLog("EncodeLosslessJpeg - Maximum image dimension for JFIF is 65535 pixels (%dx%d, %d components)", x,
                 y, nf);
        return kErrInvalidArgument;
    }
    // The stream is made whole in memory first: a refused or failed encode hands nothing over.
    // The buffer is left untouched beyond what the stream fills.
    std::unique_ptr<uint8_t[]> output(new (std::nothrow) uint8_t[size_t(worst)]);
    if (!output) {
        DebugLog("EncodeLosslessJpeg - no memory for %lld bytes", (long long)worst);
        return kErrFailed;
    }
    // The predictor and the table that code the image's own differences in the fewest bits,
    // judged on a sample of its rows; predictor 6 and the default table when no table fits.
    int64_t counts[2][18] = {};
    CountSampledCategories(samples, x, y, nf, counts);
    int32_t predictor = kPredictor;
    sHuffmanTable fitted;
    int64_t best = -1;
    for (int32_t k = 0; k < 2; ++k) {
        sHuffmanTable table;
        const int64_t bits = FitTable(counts[k], table);
        if (bits >= 0 && (best < 0 || bits < best || (bits == best && kCandidates[k] == kPredictor))) {
            best = bits;
            predictor = kCandidates[k];
            fitted = table;
        }
    }
    // The writer reads the samples only.
    CLosslessJpegWriter writer(x, y, const_cast<uint16_t*>(samples), predictor, nf);
    if (best >= 0)
        writer.UseHuffmanTable(fitted);
    const int32_t length = writer.Encode(output.get(), int32_t(worst));
    if (length <= 0)
        return length < 0 ? length : kErrFailed;
    s.fOutputCount = 0;
    s.fAccumulator = 0;
    s.fBitCount = 0;
    constexpr int32_t kPiece = 1 << 20;
    for (int32_t done = 0; done < length; done += kPiece)
        s.fWrite(output.get() + done, std::min(kPiece, length - done));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding

namespace {
struct sDecodeTable {
    bool fDefined = false;
    sHuffmanTable fTable;
    uint16_t fLook[256] = {};            // symbol << 8 | length for codes up to 8 bits
    int32_t fMaxCode[17] = {};
    int32_t fMinCode[17] = {};
    int32_t fFirst[17] = {};
    std::vector<uint8_t> fValues;

    void Build()
    {
        std::fill(std::begin(fLook), std::end(fLook), uint16_t(0));
        std::fill(std::begin(fMaxCode), std::end(fMaxCode), -1);
        fValues.clear();
        size_t index = 0;
        for (int32_t length = 1; length <= 16; ++length) {
            const size_t first = index;
            for (; index < fTable.fCodes.size() && fTable.fCodes[index].fLength == length; ++index) {
                const sHuffmanCode& code = fTable.fCodes[index];
                fValues.push_back(code.fSymbol);
                if (length <= 8)
                    for (uint32_t i = uint32_t(code.fCode) << (8 - length); i < uint32_t(code.fCode + 1) << (8 - length); ++i)
                        fLook[i] = uint16_t(code.fSymbol << 8 | length);
            }
            if (index > first) {
                fFirst[length] = int32_t(first);
                fMinCode[length] = fTable.fCodes[first].fCode;
                fMaxCode[length] = fTable.fCodes[index - 1].fCode;
            }
        }
    }
};

struct sDecodeComponent {
    int32_t fId = 0, fH = 1, fV = 1, fTable = 0;
};

constexpr int32_t kBad = 0xFFFF;

// The decoder over the process-wide state; one call of DecodeLosslessJpeg.
class CProceduralDecoder {
public:
    explicit CProceduralDecoder(sEncoderState& s) : fS(s) {}
    int32_t Run(uint16_t* destination, int64_t capacity);

private:
    bool Refill(int32_t keep);
    int32_t Byte();
    int32_t Word();
    int32_t Fail(const char* message);
    int32_t ReadMarker();
    int32_t ReadTables(int32_t& marker);
    void Fill();
    uint32_t Take(int32_t n);
    uint32_t Symbol(const sDecodeTable& t);
    uint32_t Difference(uint32_t category, bool own);
    bool Restart(int32_t expected);

    sEncoderState& fS;
    sDecodeTable fTables[4];
    sDecodeComponent fComponents[256];
    int32_t fNf = 0, fX = 0, fY = 0, fP = 0;
    int32_t fNs = 0, fSs = 0, fPt = 0;
    int32_t fScan[4] = {};               // component index per scan position
    int32_t fRestartInterval = 0;
    bool fFrameRead = false, fFrameSupported = true;
    bool fReportedBadCode = false;
};

bool CProceduralDecoder::Refill(int32_t keep)
{
    sEncoderState& s = fS;
    keep = std::min({keep, kInputFront, s.fInputPosition});
    std::memmove(s.fInput + kInputFront - keep, s.fInput + s.fInputPosition - keep, size_t(keep));
    s.fInputPosition = kInputFront - keep;
    s.fInputEnd = kInputFront;
    if (s.fInputEnded)
        return false;
    int32_t got = 0;
    while (got < kInputPiece) {
        int32_t status = 0;
        const int32_t n = s.fRead ? s.fRead(s.fInput + kInputFront + got, kInputPiece - got, &status) : 0;
        if (n < 0 || status < 0)
            s.fReadError = -1;
        if (n <= 0) {
            s.fInputEnded = true;
            break;
        }
        got += std::min(n, kInputPiece - got);
    }
    if (s.fWordSwap) {
        got &= ~3;
        for (int32_t i = kInputFront; i < kInputFront + got; i += 4) {
            std::swap(s.fInput[i], s.fInput[i + 3]);
            std::swap(s.fInput[i + 1], s.fInput[i + 2]);
        }
    }
    s.fInputEnd = kInputFront + got;
    return got > 0;
}

// The next byte of the headers; -1 past the end.
int32_t CProceduralDecoder::Byte()
{
    if (fS.fInputPosition >= fS.fInputEnd && !Refill(0))
        return -1;
    return fS.fInput[fS.fInputPosition++];
}

int32_t CProceduralDecoder::Word()
{
    const int32_t high = Byte(), low = Byte();
    return high < 0 || low < 0 ? -1 : high << 8 | low;
}

int32_t CProceduralDecoder::Fail(const char* message)
{
    if (message)
        std::fputs(message, stderr);
    return kErrFailed;
}

int32_t CProceduralDecoder::ReadMarker()
{
    int32_t byte = Byte();
    while (byte >= 0 && byte != 0xFF)
        byte = Byte();
    while (byte == 0xFF)
        byte = Byte();
    return byte;
}

// Markers up to a frame or scan header (or EOI, or SOI); the marker that ended them.
int32_t CProceduralDecoder::ReadTables(int32_t& marker)
{
    for (;;) {
        marker = ReadMarker();
        if (marker < 0)
            return Fail("Lossless JPEG data ended within the headers\n");
        if ((marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) || marker == 0xD8
            || marker == 0xD9 || marker == 0xDA)
            return 0;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            std::fprintf(stderr, "Warning: unexpected marker 0x%02x", marker);
            continue;
        }
        const int32_t length = Word();
        if (length < 2)
            return Fail("Lossless JPEG data ended within the headers\n");
        int32_t remaining = length - 2;
        if (marker == 0xC4) {
            while (remaining > 0) {
                const int32_t index = Byte();
                uint8_t bits[16];
                int32_t count = 0;
                for (uint8_t& b : bits) {
                    const int32_t v = Byte();
                    b = uint8_t(v);
                    count += b;
                    if (v < 0)
                        return Fail("Lossless JPEG data ended within the headers\n");
                }
                if (index < 0)
                    return Fail("Lossless JPEG data ended within the headers\n");
                if (count > 256 || count > remaining - 17)
                    return Fail("Bogus DHT counts");
                if (index & 0x10) {
                    std::fputs("Huffman table for lossless JPEG is not defined.\n", stderr);
                    std::fprintf(stderr, "Bogus DHT index %d", index);
                    return kErrFailed;
                }
                if (index > 3) {
                    std::fprintf(stderr, "Bogus DHT index %d", index);
                    return kErrFailed;
                }
                sDecodeTable& t = fTables[index];
                std::copy(bits, bits + 16, t.fTable.fBits);
                t.fTable.fCount = uint16_t(count);
                t.fTable.fCodes.assign(size_t(count), sHuffmanCode{});
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t symbol = Byte();
                    if (symbol < 0)
                        return Fail("Lossless JPEG data ended within the headers\n");
                    t.fTable.fCodes[size_t(i)].fSymbol = uint8_t(symbol);
                }
                remaining -= 17 + count;
                if (!t.fTable.GenerateCodes())
                    return Fail("Bogus DHT counts");
                for (const sHuffmanCode& code : t.fTable.fCodes)
                    if (code.fSymbol > 16)
                        return Fail("Bogus DHT counts");
                t.Build();
                t.fDefined = true;
            }
            if (remaining != 0)
                return Fail("Bogus DHT counts");
            continue;
        }
        if (marker == 0xDD) {
            if (length != 4)
                return Fail("Bogus length in DRI");
            fRestartInterval = Word();
            if (fRestartInterval < 0)
                return Fail("Lossless JPEG data ended within the headers\n");
            continue;
        }
        if (marker == 0xDB)
            std::fputs("Not a lossless JPEG file.\n", stderr);
        for (int32_t i = 0; i < remaining; ++i)
            if (Byte() < 0)
                return Fail("Lossless JPEG data ended within the headers\n");
    }
}

void CProceduralDecoder::Fill()
{
    sEncoderState& s = fS;
    while (s.fBits_Count <= 56) {
        if (s.fMarkerHit || (s.fInputEnded && s.fInputPosition >= s.fInputEnd)) {
            if (!s.fMarkerHit)
                s.fPhantom += 8;                 // past the end: 0xFF bytes read as zero bits, counted
            s.fBits_Count += 8;
            continue;
        }
        if (s.fInputPosition >= s.fInputEnd) {
            Refill(0);
            continue;
        }
        uint64_t byte = s.fInput[s.fInputPosition++];
        if (byte == 0xFF && !s.fWordSwap) {
            if (s.fInputPosition >= s.fInputEnd) {
                if (!Refill(1)) {
                    s.fInputPosition = s.fInputEnd;
                    continue;
                }
                ++s.fInputPosition;
            }
            if (s.fInput[s.fInputPosition] == 0x00) {
                ++s.fInputPosition;
            } else {
                --s.fInputPosition;              // a marker: zero bits until it is read
                s.fMarkerHit = true;
                continue;
            }
        }
        s.fBits |= byte << (56 - s.fBits_Count);
        s.fBits_Count += 8;
    }
}

uint32_t CProceduralDecoder::Take(int32_t n)
{
    const uint32_t value = uint32_t((fS.fBits >> 1) >> (63 - n));
    fS.fBits <<= n;
    fS.fBits_Count -= n;
    return value;
}

uint32_t CProceduralDecoder::Symbol(const sDecodeTable& t)
{
    const uint32_t look = t.fLook[fS.fBits >> 56];
    if (look & 0xFF) {
        Take(int32_t(look & 0xFF));
        return look >> 8;
    }
    for (int32_t length = 9; length <= 16; ++length) {
        const int32_t code = int32_t(fS.fBits >> (64 - length));
        if (code <= t.fMaxCode[length] && code >= t.fMinCode[length]) {
            Take(length);
            return t.fValues[size_t(t.fFirst[length] + code - t.fMinCode[length])];
        }
    }
    Take(16);
    return kBad;
}

// The difference of a category whose additional bits follow. Category 16 is -32768; in the
// system's own selection 16 bits that say nothing follow it, in the standard ones none.
uint32_t CProceduralDecoder::Difference(uint32_t category, bool own)
{
    if (category == 0)
        return 0;
    if (category == 16) {
        if (own)
            Take(16);
        return 32768u;
    }
    const uint32_t v = Take(int32_t(category));
    return v < (1u << (category - 1)) ? v - ((1u << category) - 1) : v;
}

bool CProceduralDecoder::Restart(int32_t expected)
{
    sEncoderState& s = fS;
    s.fBits = 0;
    s.fBits_Count = 0;
    s.fPhantom = 0;
    s.fMarkerHit = false;
    return ReadMarker() == 0xD0 + expected;
}

int32_t CProceduralDecoder::Run(uint16_t* destination, int64_t capacity)
{
    sEncoderState& s = fS;
    if (Byte() != 0xFF || Byte() != 0xD8)
        return Fail("Not a JPEG file\n");
    int32_t marker = 0;
    if (int32_t r = ReadTables(marker); r != 0)
        return r;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC3) {
        const int32_t length = Word();
        fP = Byte();
        fY = Word();
        fX = Word();
        fNf = Byte();
        if (length < 0 || fP < 0 || fY < 0 || fX < 0 || fNf < 0)
            return Fail("Lossless JPEG data ended within the headers\n");
        if (fP < 2 || fP > 16)
            return Fail("Unsupported JPEG data precision");
        if (fX <= 0 || fY <= 0 || fNf <= 0)
            return Fail("Empty JPEG image (DNL not supported)");
        if (length != 3 * fNf + 8)
            return Fail("Bogus SOF length");
        for (int32_t i = 0; i < fNf; ++i) {
            fComponents[i].fId = Byte();
            const int32_t hv = Byte();
            if (Byte() < 0)
                return Fail("Lossless JPEG data ended within the headers\n");
            fComponents[i].fH = hv >> 4;
            fComponents[i].fV = hv & 15;
        }
        fFrameRead = true;
        if (int32_t r = ReadTables(marker); r != 0)
            return r;
    } else if (marker != 0xDA && marker != 0xD9) {
        // Another frame type: the decode fails at the scan header.
        std::fprintf(stderr, "Unsupported SOF marker type 0x%02x", marker);
        fFrameSupported = false;
        const int32_t length = Word();
        for (int32_t i = 2; i < length; ++i)
            Byte();
        if (int32_t r = ReadTables(marker); r != 0)
            return r;
    }
    if (marker == 0xD9)
        return kErrFailed;                      // EOI: no scan
    if (marker != 0xDA) {
        std::fprintf(stderr, "Unexpected marker 0x%02x", marker);
        return kErrFailed;
    }
    if (!fFrameRead || !fFrameSupported)
        return kErrFailed;
    const int32_t length = Word();
    fNs = Byte();
    if (length < 0 || fNs < 0)
        return Fail("Lossless JPEG data ended within the headers\n");
    if (length != 2 * fNs + 6 || fNs < 1 || fNs > 4)
        return Fail("Bogus SOS length");
    for (int32_t i = 0; i < fNs; ++i) {
        const int32_t id = Byte();
        const int32_t tables = Byte();
        int32_t found = -1;
        for (int32_t c = 0; c < fNf && found < 0; ++c)
            if (fComponents[c].fId == id)
                found = c;
        if (found < 0 || tables < 0)
            return Fail("Invalid component number in SOS");
        fScan[i] = found;
        fComponents[found].fTable = tables >> 4;
    }
    fSs = Byte();
    Byte();
    const int32_t ahAl = Byte();
    if (ahAl < 0)
        return Fail("Lossless JPEG data ended within the headers\n");
    fPt = ahAl & 15;
    for (int32_t i = 0; i < fNf; ++i)
        if (fComponents[i].fH != 1 || fComponents[i].fV != 1)
            return Fail("Error: Downsampling is not supported.\n");
    const bool own = fSs == 8;
    const int64_t rowSamples = own ? int64_t(fX) * fNf : int64_t(fX) * fNs;
    if (fSs > 8)
        return Fail("Warning: Undefined PSV\n");
    if (own && (rowSamples % 2 != 0 || fNs != 1)) {
        DebugLog("DecodeLosslessJpeg: selection 8 needs one scan component and an even row, not %lld samples",
                 (long long)rowSamples);
        return kErrFailed;
    }
    if (fPt >= fP)
        return Fail("Unsupported JPEG data precision");
    if (!destination || rowSamples * fY > capacity) {
        DebugLog("DecodeLosslessJpeg: %lld samples do not fit a destination of %lld", (long long)(rowSamples * fY),
                 (long long)capacity);
        return kErrInvalidArgument;
    }
    s.fRow1.assign(size_t(rowSamples), 0);
    s.fRow2.assign(size_t(rowSamples), 0);
    for (int32_t i = 0; i < fNs; ++i)
        if (fComponents[fScan[i]].fTable > 3 || !fTables[fComponents[fScan[i]].fTable].fDefined)
            return Fail("Error: Use of undefined Huffman table\n");
    if (fRestartInterval > 0 && (own || fRestartInterval % fX != 0)) {
        DebugLog("DecodeLosslessJpeg: restart interval %d is not whole rows of %d", fRestartInterval, fX);
        return kErrFailed;
    }
    const int32_t restartRows = fRestartInterval > 0 ? fRestartInterval / fX : 0;

    s.fBits = 0;
    s.fBits_Count = 0;
    s.fPhantom = 0;
    s.fMarkerHit = false;
    const auto reportBadCode = [&] {
        if (!fReportedBadCode)
            std::fputs("Corrupt JPEG data: bad Huffman code", stderr);
        fReportedBadCode = true;
    };
    if (own) {
        // From here on the data are 32-bit words stored least significant byte first.
        const int32_t unread = s.fInputEnd - s.fInputPosition;
        std::memmove(s.fInput + kInputFront, s.fInput + s.fInputPosition, size_t(unread));
        s.fInputPosition = kInputFront;
        s.fInputEnd = kInputFront + unread;
        int32_t got = unread;
        while (got < kInputPiece && !s.fInputEnded) {
            int32_t status = 0;
            const int32_t n = s.fRead ? s.fRead(s.fInput + kInputFront + got, kInputPiece - got, &status) : 0;
            if (n < 0 || status < 0)
                s.fReadError = -1;
            if (n <= 0)
                s.fInputEnded = true;
            else
                got += std::min(n, kInputPiece - got);
        }
        got &= ~3;
        for (int32_t i = kInputFront; i < kInputFront + got; i += 4) {
            std::swap(s.fInput[i], s.fInput[i + 3]);
            std::swap(s.fInput[i + 1], s.fInput[i + 2]);
        }
        s.fInputEnd = kInputFront + got;
        s.fWordSwap = true;
        const sDecodeTable& t = fTables[fComponents[fScan[0]].fTable];
        for (int32_t row = 0; row < fY; ++row) {
            uint16_t* out = destination + row * rowSamples;
            uint32_t a = 32768, b = 32768;
            for (int64_t i = 0; i < rowSamples; i += 2) {
                Fill();
                uint32_t s1 = Symbol(t), s2 = Symbol(t);
                if (s1 == kBad || s2 == kBad)
                    reportBadCode();
                s1 = s1 == kBad ? 0 : s1;
                s2 = s2 == kBad ? 0 : s2;
                Fill();
                a += Difference(s1, true);
                b += Difference(s2, true);
                out[i] = uint16_t(a);
                out[i + 1] = uint16_t(b);
            }
            if (s.fBits_Count < s.fPhantom) {
                DebugLog("DecodeLosslessJpeg: the data ended in row %d of %d", row, fY);
                return kErrFailed;
            }
        }
        return s.fReadError;
    }
    const int32_t ns = fNs;
    const sDecodeTable* tables[4];
    for (int32_t i = 0; i < ns; ++i)
        tables[i] = &fTables[fComponents[fScan[i]].fTable];
    int32_t nextMarker = 0;
    for (int32_t row = 0; row < fY; ++row) {
        bool firstLine = row == 0;
        if (restartRows > 0 && row > 0 && row % restartRows == 0) {
            if (!Restart(nextMarker))
                return Fail("Error: Corrupt JPEG data.  Exiting...\n");
            nextMarker = (nextMarker + 1) & 7;
            firstLine = true;
        }
        uint16_t* out = destination + row * rowSamples;
        const uint16_t* above = out - rowSamples;
        for (int64_t i = 0; i < rowSamples; ++i) {
            Fill();
            uint32_t category = Symbol(*tables[i % ns]);
            if (category == kBad) {
                reportBadCode();
                category = 0;
            }
            const uint32_t difference = Difference(category, false);
            int32_t prediction;
            if (i < ns)
                prediction = firstLine ? 1 << (fP - fPt - 1) : above[i];
            else if (firstLine)
                prediction = out[i - ns];
            else {
                const int32_t ra = out[i - ns], rb = above[i], rc = above[i - ns];
                switch (fSs) {
                case 1: prediction = StandardPrediction<1>(ra, rb, rc); break;
                case 2: prediction = StandardPrediction<2>(ra, rb, rc); break;
                case 3: prediction = StandardPrediction<3>(ra, rb, rc); break;
                case 4: prediction = StandardPrediction<4>(ra, rb, rc); break;
                case 5: prediction = StandardPrediction<5>(ra, rb, rc); break;
                case 6: prediction = StandardPrediction<6>(ra, rb, rc); break;
                case 7: prediction = StandardPrediction<7>(ra, rb, rc); break;
                default: prediction = 0; break;
                }
            }
            out[i] = uint16_t(uint32_t(prediction) + difference);
        }
        if (s.fBits_Count < s.fPhantom) {
            DebugLog("DecodeLosslessJpeg: the data ended in row %d of %d", row, fY);
            return kErrFailed;
        }
    }
    return s.fReadError;
}
}   // namespace

int32_t DecodeLosslessJpeg(uint16_t* destination, int64_t capacity)
{
    CLosslessHuffEncodeLock lock;
    sEncoderState& s = State();
    s.fInputPosition = s.fInputEnd = kInputFront;
    s.fInputEnded = false;
    s.fReadError = 0;
    s.fWordSwap = false;
    s.fBits = 0;
    s.fBits_Count = 0;
    s.fPhantom = 0;
    s.fMarkerHit = false;
    auto decoder = std::make_unique<CProceduralDecoder>(s);
    const int32_t result = decoder->Run(destination, capacity);
    s.fWordSwap = false;
    s.fRow1.clear();
    s.fRow2.clear();
    return result;
}

// ---------------------------------------------------------------------------------------------
// The predictor trial

int32_t SetLosslessJpegPredictors(const int32_t* predictors, int32_t count)
{
    if (!predictors || count < 1 || count > 7)
        return kErrInvalidArgument;
    for (int32_t i = 0; i < count; ++i)
        if (predictors[i] < 1 || predictors[i] > 7)
            return kErrInvalidArgument;
    CLosslessHuffEncodeLock lock;
    std::copy(predictors, predictors + count, State().fPredictors);
    State().fPredictorCount = count;
    return 0;
}

int32_t MakeOptimalLosslessTable(const int64_t counts[256], sHuffmanTable& table)
{
    // Code sizes by repeatedly merging the two least frequent symbols, the highest-numbered on
    // equal counts, with a pseudo-symbol 256 of count 1 so that no code is all 1-bits.
    int64_t frequency[257];
    int32_t size[257] = {};
    int32_t others[257];
    std::copy(counts, counts + 256, frequency);
    frequency[256] = 1;
    std::fill(std::begin(others), std::end(others), -1);
    for (;;) {
        int32_t v1 = -1, v2 = -1;
        for (int32_t v = 0; v <= 256; ++v)
            if (frequency[v] > 0 && (v1 < 0 || frequency[v] <= frequency[v1]))
                v1 = v;
        for (int32_t v = 0; v <= 256; ++v)
            if (v != v1 && frequency[v] > 0 && (v2 < 0 || frequency[v] <= frequency[v2]))
                v2 = v;
        if (v2 < 0)
            break;
        frequency[v1] += frequency[v2];
        frequency[v2] = 0;
        ++size[v1];
        while (others[v1] >= 0) {
            v1 = others[v1];
            ++size[v1];
        }
        others[v1] = v2;
        ++size[v2];
        while (others[v2] >= 0) {
            v2 = others[v2];
            ++size[v2];
        }
    }
    int32_t bits[33] = {};
    for (int32_t v = 0; v <= 256; ++v) {
        if (size[v] == 0)
            continue;
        if (size[v] > 32) {
            std::fprintf(stderr, "Huffman code size table overflow: codesize[%d]=%d\n", v, size[v]);
            return kErrFailed;
        }
        ++bits[size[v]];
    }
    // Codes longer than 16 bits are folded into shorter lengths.
    for (int32_t i = 32; i > 16; --i) {
        while (bits[i] > 0) {
            int32_t j = i - 2;
            while (bits[j] == 0)
                --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    // The pseudo-symbol's code, the longest, is taken out.
    int32_t longest = 16;
    while (longest > 0 && bits[longest] == 0)
        --longest;
    if (longest > 0)
        --bits[longest];
    table = sHuffmanTable{};
    table.fClassAndId = 0;
    for (int32_t i = 1; i <= 16; ++i)
        table.fBits[i - 1] = uint8_t(bits[i]);
    for (int32_t length = 1; length <= 32; ++length)
        for (int32_t v = 0; v < 256; ++v)
            if (size[v] == length) {
                sHuffmanCode code;
                code.fSymbol = uint8_t(v);
                table.fCodes.push_back(code);
            }
    table.fCount = uint16_t(table.fCodes.size());
    if (!table.GenerateCodes())
        return kErrFailed;
    return 0;
}

namespace {
// Counts the categories of one predictor's differences in the encoder's row coding.
void CountCategories(const uint16_t* samples, int32_t x, int32_t y, int32_t nf, const int32_t* predictors,
                     int32_t count, int64_t (*counts)[256])
{
    const int64_t rowSamples = int64_t(x) * nf;
    for (int32_t r = 0; r < y; ++r) {
        const uint16_t* row = samples + r * rowSamples;
        const uint16_t* above = row - rowSamples;
        for (int64_t i = 0; i < rowSamples; ++i) {
            if (r == 0 || i < nf) {
                const int32_t prediction = r == 0 ? (i < nf ? 32768 : row[i - nf]) : above[i];
                const uint8_t category = DifferenceCategory(uint16_t(row[i] - prediction));
                for (int32_t k = 0; k < count; ++k)
                    ++counts[predictors[k]][category];
                continue;
            }
            const int32_t a = row[i - nf], b = above[i], c = above[i - nf];
            for (int32_t k = 0; k < count; ++k) {
                int32_t prediction = 0;
                switch (predictors[k]) {
                case 1: prediction = StandardPrediction<1>(a, b, c); break;
                case 2: prediction = StandardPrediction<2>(a, b, c); break;
                case 3: prediction = StandardPrediction<3>(a, b, c); break;
                case 4: prediction = StandardPrediction<4>(a, b, c); break;
                case 5: prediction = StandardPrediction<5>(a, b, c); break;
                case 6: prediction = StandardPrediction<6>(a, b, c); break;
                default: prediction = StandardPrediction<7>(a, b, c); break;
                }
                ++counts[predictors[k]][DifferenceCategory(uint16_t(row[i] - prediction))];
            }
        }
    }
}
}   // namespace

int32_t TryLosslessJpegPredictors(const uint16_t* samples, int32_t x, int32_t y, int32_t nf, FILE* dump,
                                  sLosslessPredictorTrial& trial)
{
    CLosslessHuffEncodeLock lock;
    const sEncoderState& s = State();
    trial = sLosslessPredictorTrial{};
    std::fill(std::begin(trial.fTotalBits), std::end(trial.fTotalBits), int64_t(-1));
    if (!samples || x < 1 || y < 1 || nf < 1 || nf > 4 || x > 65535 || y > 65535)
        return kErrInvalidArgument;
    auto counts = std::make_unique<int64_t[][256]>(8);
    if (s.fPredictorCount < 4) {
        for (int32_t k = 0; k < s.fPredictorCount; ++k)
            CountCategories(samples, x, y, nf, &s.fPredictors[k], 1, counts.get());
    } else {
        const int32_t all[7] = {1, 2, 3, 4, 5, 6, 7};
        CountCategories(samples, x, y, nf, all, 7, counts.get());
    }
    for (int32_t k = 0; k < s.fPredictorCount; ++k) {
        const int32_t predictor = s.fPredictors[k];
        sHuffmanTable& table = trial.fTables[predictor];
        if (int32_t r = MakeOptimalLosslessTable(counts[predictor], table); r != 0) {
            trial.fPredictor = 0;
            return r;
        }
        // Codes and additional bits; category 16 has none in the standard process.
        int64_t total = 0;
        for (const sHuffmanCode& code : table.fCodes)
            total += counts[predictor][code.fSymbol] * (code.fLength + (code.fSymbol == 16 ? 0 : code.fSymbol));
        trial.fTotalBits[predictor] = total;
        if (dump) {
            for (int32_t i = 0; i < 17; ++i)
                std::fprintf(dump, "%2i: %2i Val:%2i\n", i, i == 0 ? 0 : table.fBits[i - 1],
                             i < table.fCount ? table.fCodes[size_t(i)].fSymbol : 0);
            std::fprintf(dump, "PSV %i Total bits: %d\n", predictor, int32_t(std::min<int64_t>(total, INT32_MAX)));
        }
        if (trial.fPredictor == 0 || total < trial.fTotalBits[trial.fPredictor])
            trial.fPredictor = predictor;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Rows

uint16_t** AllocateLosslessRows(int32_t rows, int32_t samples)
{
    if (rows < 1 || samples < 1) {
        std::fputs("Not enough memory for mcuTable\n", stderr);
        return nullptr;
    }
    // One block: the table of pointers, then the rows.
    const size_t table = (size_t(rows) * sizeof(uint16_t*) + 15) & ~size_t(15);
    const uint64_t bytes = uint64_t(rows) * uint64_t(samples) * sizeof(uint16_t);
    if (bytes > (uint64_t(1) << 40)) {
        std::fputs("Not enough memory for buffer\n", stderr);
        return nullptr;
    }
    uint8_t* block = new (std::nothrow) uint8_t[table + size_t(bytes)];
    if (!block) {
        std::fputs("Not enough memory for buffer\n", stderr);
        return nullptr;
    }
    uint16_t** pointers = reinterpret_cast<uint16_t**>(block);
    uint16_t* first = reinterpret_cast<uint16_t*>(block + table);
    for (int32_t r = 0; r < rows; ++r)
        pointers[r] = first + int64_t(r) * samples;
    return pointers;
}

void FreeLosslessRows(uint16_t** rows)
{
    delete[] reinterpret_cast<uint8_t*>(rows);
}

void CopyLosslessRows(uint16_t* const* from, int32_t rows, int32_t samples, uint16_t* destination)
{
    if (!from || !destination)
        return;
    for (int32_t r = 0; r < rows; ++r)
        std::copy(from[r], from[r] + samples, destination + int64_t(r) * samples);
}

void PrintLosslessSamples(const uint16_t* samples, int32_t x, int32_t y)
{
    if (!samples)
        return;
    for (int32_t r = 0; r < y; ++r) {
        for (int32_t c = 0; c < x; ++c)
            std::printf(c == 0 ? "%u" : " %u", unsigned(samples[int64_t(r) * x + c]));
        std::printf("\n");
    }
}
