#pragma once
// The procedural lossless JPEG encoder of standard streams (predictor 6, the default table)
// that hands its bytes to caller-supplied callbacks. The callbacks and the bit emitter are
// process-wide; one lock guards them, and a caller that installs callbacks and then encodes
// holds CLosslessHuffEncodeLock across both so that no other encode can come between.
#include <cstdint>
#include <mutex>

// Reads up to `length` bytes; answers the bytes read (negative on failure, with `status`).
using tLosslessJpegReadCallback = int32_t (*)(uint8_t* buffer, int32_t length, int32_t* status);
// Writes `length` bytes; its answer is not used.
using tLosslessJpegWriteCallback = int32_t (*)(const uint8_t* data, int32_t length);

// Holds the encoder's lock for its lifetime (the lock is recursive).
class CLosslessHuffEncodeLock {
public:
    CLosslessHuffEncodeLock();
    CLosslessHuffEncodeLock(const CLosslessHuffEncodeLock&) = delete;
    CLosslessHuffEncodeLock& operator=(const CLosslessHuffEncodeLock&) = delete;
    ~CLosslessHuffEncodeLock();

private:
    std::unique_lock<std::recursive_mutex> fLock;
};

// Installs the two callbacks (null allowed); 0.
int32_t SetLosslessJpegCallbacks(tLosslessJpegReadCallback read, tLosslessJpegWriteCallback write);

// Encodes `y` rows of `x` samples (`nf` components listed in the frame, the samples read as rows
// of x values) as one standard stream, predictor 6, 16-bit precision, and hands it to the write
// callback. 0, or a failure code (nothing handed over) for a size the format cannot hold, no
// samples, no write callback or no memory.
int32_t EncodeLosslessJpeg(const uint16_t* samples, int32_t x, int32_t y, int32_t nf);

// The most bytes EncodeLosslessJpeg can hand over for such an image; 0 for a size it refuses.
int64_t LosslessJpegWorstCaseBytes(int32_t x, int32_t y, int32_t nf);

// Appends the low `length` bits (1 to 16) of `code` to the entropy-coded output: whole bytes go
// to the output buffer, each 0xFF followed by 0x00; a full buffer goes to the write callback.
void EmitBits(uint32_t code, int32_t length);
// Completes the last byte with 1-bits and hands the output buffer to the write callback.
void FlushLosslessJpegBits();
