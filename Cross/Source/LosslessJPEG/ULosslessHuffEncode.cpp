#include "ULosslessHuffEncode.h"

#include "ULosslessJpegWriter.h"
#include "UDebugManager.h"
#include "UResultCodes.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <new>

namespace {
std::recursive_mutex& EncoderMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

constexpr int32_t kOutputBufferBytes = 4098;
constexpr int32_t kPredictor = 6;

struct sEncoderState {
    tLosslessJpegReadCallback fRead = nullptr;
    tLosslessJpegWriteCallback fWrite = nullptr;
    uint8_t fOutput[kOutputBufferBytes] = {};
    int32_t fOutputCount = 0;
    uint32_t fAccumulator = 0;          // pending bits in the low fBitCount bits
    int32_t fBitCount = 0;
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
    // The writer reads the samples only.
    CLosslessJpegWriter writer(x, y, const_cast<uint16_t*>(samples), kPredictor, nf);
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
