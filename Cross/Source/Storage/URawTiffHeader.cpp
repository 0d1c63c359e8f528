#include "URawTiffHeader.h"

#include "UDebugManager.h"
#include "ULosslessJpegWriter.h"
#include "UStream.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {
void WriteBlock(CStream& stream, sRawWriteBlock& block)
{
    if (stream.GetSize() < block.fOffset)
        stream.SetSize(block.fOffset);
    stream.SetPosition(block.fOffset);
    if (block.f16Bit)
        stream.WriteUInt16Array(block.fData, block.fCount);
    else
        stream.WriteBytes(block.fData, int32_t(block.fCount));
    if (block.fOwned) {
        delete[] block.fData;
        block.fData = nullptr;
    }
}

// Encodes the samples into `encoded`; the stream's length, or 0 when it could not be made.
int32_t Encode(const sRawWriteInfo& info, int32_t predictor, int32_t samples, std::vector<uint8_t>& encoded)
{
    int32_t x = info.fWidth, nf = samples;
    if (samples > 1 && predictor <= 10) {
        x *= samples;
        nf = 1;
    }
    CLosslessJpegWriter writer(x, info.fHeight, info.fRawData, predictor, nf);
    // Small images are mostly header: their room is what the encoder may need at most.
    const int64_t bytes = std::max(int64_t(info.fWidth) * samples * info.fHeight * 5 / 2, writer.GetWorstCaseLength());
    const int64_t needed = int64_t(info.fWidth) * samples * info.fHeight;
    if (info.fWidth <= 0 || info.fHeight <= 0 || bytes > INT32_MAX
        || (info.fSampleCount > 0 && info.fSampleCount < needed)) {
        DebugLog("CRawTiffHeader::WriteLast( %s ), %dx%d samples cannot be encoded from %d", info.fFile.GetPath().c_str(),
                 info.fWidth, info.fHeight, info.fSampleCount);
        return 0;
    }
    try {
        encoded.resize(size_t(bytes));
    } catch (const std::bad_alloc&) {
        DebugLog("CRawTiffHeader::WriteLast( %s ), cannot allocate destination buffer", info.fFile.GetPath().c_str());
        return 0;
    }
    const int32_t length = writer.Encode(encoded.data(), int32_t(bytes));
    return std::max(length, 0);
}
}   // namespace

bool CRawTiffHeader::WriteLast(CStream& stream, sRawWriteInfo& info, CRawTiffHeader* header, int32_t predictor,
                               int32_t samples)
{
    stream.SetByteOrder(info.fBigEndian);
    const int32_t pending = std::clamp(info.fPendingBlockCount, 0, 2);
    std::vector<sRawWriteBlock*> blocks;
    for (int32_t i = 0; i < pending; ++i)
        if (info.fPendingBlocks[i].fOffset != 0 && info.fPendingBlocks[i].fData)
            blocks.push_back(&info.fPendingBlocks[i]);
    std::sort(blocks.begin(), blocks.end(),
              [](const sRawWriteBlock* a, const sRawWriteBlock* b) { return a->fOffset < b->fOffset; });
    for (sRawWriteBlock* block : blocks)
        WriteBlock(stream, *block);

    if (!info.fRawData)
        return false;
    uint32_t end = info.fRawOffset;
    if (info.fLossless) {
        if (info.fStripCount != 1) {
            DebugLog("CRawTiffHeader::WriteLast( %s ), %d raw strips cannot be written", info.fFile.GetPath().c_str(),
                     info.fStripCount);
            return false;
        }
        std::vector<uint8_t> encoded;
        const uint8_t* first = reinterpret_cast<const uint8_t*>(info.fRawData);
        int32_t firstLength = info.fCompressedSize;
        int32_t secondLength = info.fSecondPieceSize > 0 && info.fSecondPiece ? info.fSecondPieceSize : 0;
        if (firstLength <= 0) {
            firstLength = Encode(info, predictor, samples, encoded);
            first = encoded.data();
            secondLength = 0;
        }
        if (firstLength < 1)
            return false;
        stream.SetPosition(info.fRawOffset);
        if (stream.WriteBytes(first, firstLength) != 0
            || (secondLength > 0 && stream.WriteBytes(info.fSecondPiece, secondLength) != 0))
            return false;
        end = stream.GetPosition();
        stream.SetSize(end);
        stream.SetPosition(info.fStripByteCountsPosition);
        stream.WriteUInt32(end - info.fRawOffset);
    } else {
        if (info.fSampleCount <= 0)
            return false;
        stream.SetPosition(info.fRawOffset);
        stream.WriteUInt16Array(info.fRawData, uint32_t(info.fSampleCount));
        end = stream.GetPosition();
        stream.SetSize(end);
    }
    stream.SetPosition(end);
    if (gDebugManager && gDebugManager->IsKeySet("capturetiming"))
        DebugLog("WriteLast() done");
    return true;
}
