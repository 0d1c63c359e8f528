#pragma once
// The raw file's own TIFF model. A raw file is written in two steps: everything but the raw
// samples first, then the raw samples last, possibly on another thread. sRawWriteInfo carries
// the unfinished file from the first step to the second.
// Stand-in: CRawTiffHeader is only WriteLast, the raw file's second step; replaced by the RawTiffHeader family.
#include "UFileReference.h"

#include <cstdint>

class CStream;

// A block of the file still to be written, at its offset.
struct sRawWriteBlock {
    uint32_t fOffset = 0;               // 0: nothing to write
    uint32_t fCount = 0;                // elements
    uint16_t* fData = nullptr;          // new[]; elements of 16 bits, or bytes
    bool f16Bit = true;
    bool fOwned = false;                // freed once written
};

struct sRawWriteInfo {
    CFileSpec fFile;                    // the target file
    uint32_t fRawOffset = 0;            // where the raw strip begins
    int32_t fStripCount = 1;
    uint32_t fStripOffsetsPosition = 0;
    uint32_t fStripByteCountsPosition = 0;
    // The samples to write (new uint16_t[]), or a stream compressed already in one piece of
    // fCompressedSize bytes, optionally followed by a second piece (new uint8_t[]).
    uint16_t* fRawData = nullptr;
    uint8_t* fSecondPiece = nullptr;
    int32_t fSampleCount = 0;           // samples of uncompressed raw data
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fRowsPerStrip = 0;
    uint64_t fOwner = 0;
    int32_t fCompressedSize = 0;        // 0: the samples are still to be compressed
    int32_t fSecondPieceSize = 0;
    sRawWriteBlock fPendingBlocks[2];
    int32_t fPendingBlockCount = 0;
    bool fBigEndian = true;
    bool fLossless = false;             // the raw strip is lossless JPEG
    bool fFreeAfterwards = false;       // the writer frees the raw data even when it came compressed
};

class CRawTiffHeader {
public:
    // Writes the pending blocks in file order, then the raw data at the raw offset, cuts the
    // stream behind it and patches the strip's byte count. The stream is left at the end of the
    // raw data. False when nothing could be written; a failure mid-way leaves what was written.
    // `header`, when given, would receive the final strip values; no caller passes one yet.
    static bool WriteLast(CStream& stream, sRawWriteInfo& info, CRawTiffHeader* header, int32_t predictor,
                          int32_t samples);
};
