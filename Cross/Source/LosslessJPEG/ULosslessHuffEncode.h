#pragma once
// The procedural lossless JPEG codec: the encoder of standard streams (predictor 6, the default
// table) that hands its bytes to caller-supplied callbacks, a decoder that reads through the
// read callback, and a trial of predictors that finds the one with the fewest coded bits. The
// callbacks, the bit emitter and the decoder's state are process-wide; one lock guards them,
// and a caller that installs callbacks and then encodes or decodes holds CLosslessHuffEncodeLock
// across both so that no other call can come between.
#include "ULosslessJpegFormat.h"

#include <cstdint>
#include <cstdio>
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

// Decodes one stream read through the read callback (pieces of up to 4096 bytes) into
// `destination`, which holds `capacity` samples: rows of X x Ns samples (selection 8: X x Nf)
// one after another. 0, or a failure code with its message: a header the decoder cannot take,
// a destination too small for the frame (nothing written), a wrong restart marker, data that end
// before the last row, or a failed read.
int32_t DecodeLosslessJpeg(uint16_t* destination, int64_t capacity);

// The predictors the trial tries, in order (1 to 7 until set). 0, or a failure code for an empty
// list, more than 7 entries or a predictor outside 1..7.
int32_t SetLosslessJpegPredictors(const int32_t* predictors, int32_t count);

struct sLosslessPredictorTrial {
    int32_t fPredictor = 0;              // the listed predictor with the fewest bits (first on ties)
    int64_t fTotalBits[8] = {};          // per predictor 1..7: codes and additional bits; -1 when not tried
    sHuffmanTable fTables[8];            // per predictor 1..7: its optimal table
};

// Counts the categories of every difference of `y` rows of `x` x `nf` samples (the encoder's row
// coding: a first line, then the first pixel from above and the rest by the predictor) for each
// listed predictor, builds each one's optimal table and picks the predictor with the fewest
// bits. With a dump file each table goes there as 17 lines and each total as one. 0, or a
// failure code (and no winner) for bad arguments or a table that cannot be built.
int32_t TryLosslessJpegPredictors(const uint16_t* samples, int32_t x, int32_t y, int32_t nf, FILE* dump,
                                  sLosslessPredictorTrial& trial);

// The optimal table for the counts of symbols 0..255 (a pseudo-symbol with count 1 is added so
// that no code is all 1-bits; codes are limited to 16 bits). 0, or a failure code with
// "Huffman code size table overflow" when a code would need more than 32 bits.
int32_t MakeOptimalLosslessTable(const int64_t counts[256], sHuffmanTable& table);

// A table of `rows` row pointers over one block of rows x samples (release with
// FreeLosslessRows); null, with a message on standard error, when it cannot be had.
uint16_t** AllocateLosslessRows(int32_t rows, int32_t samples);
void FreeLosslessRows(uint16_t** rows);
// Copies `rows` decoded rows of `samples` samples into consecutive rows at `destination`.
void CopyLosslessRows(uint16_t* const* from, int32_t rows, int32_t samples, uint16_t* destination);
// Prints the samples on standard output, one row of `x` values per line.
void PrintLosslessSamples(const uint16_t* samples, int32_t x, int32_t y);
