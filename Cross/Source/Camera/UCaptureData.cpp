/*
 * Collects the bytes of one capture as they arrive and hands them out again, from a memory buffer
 * or, when that is not possible, from a stream. WriteImageBlock picks the storage on its first
 * call and then either copies each block or passes it to a decompressor thread. That exchange is
 * one request at a time: the record posted for one block is answered when the next call collects
 * it, so decoded bytes are counted one call late. ReadImageBlock follows behind with its own
 * position. Ownership flags on the buffer decide whether replacing it frees it, keeps it for a
 * borrower or leaves it alone.
 */
#include "UCaptureData.h"

#include "UAlignedBuffer.h"
#include "UCaptureHeader.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UMemoryFigures.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"
#include "UThreadMessage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {
constexpr const char* kNeedHeader = "CCaptureData: Need header before writing image data!";
// Streams and sizes count in 32 bits.
constexpr uint64_t kLargestSize = uint64_t(INT32_MAX);
}   // namespace

// Takes ownership of the stream. Both positions are absolute offsets in it, so data is written and
// read from streamStart on; the first parameter is ignored.
CCaptureData::CCaptureData(int32_t, CStream* stream, uint32_t streamStart) : fRawStream(stream)
{
    if (stream) {
        fWritePosition = streamStart;
        fBlockOut = streamStart;
        fHasReadPosition = true;
    }
}

CCaptureData::~CCaptureData()
{
    // An outstanding answer is collected before anything is freed, because the posted record is a
    // member of this object and its output pointer leads into the buffer released below.
    if (fDecompressor && fOutstanding) {
        CThreadMessage answer;
        fDecompressor->ReceiveFromThread(answer, true);
        if (answer.GetType() == kMessageRun)
            fBlock = sDecompressBlock();
    }
    if (fRawImageData && !fBufferNotOwned)
        FreeBuffer(fRawImageData);
    // These buffers were replaced while lent out; ReleaseBuffer parked them here so that their
    // borrowers could go on reading until now.
    for (uint8_t* lent : fLentBuffers)
        FreeBuffer(lent);
    FreeBuffer(fOfferedBuffer);
}

// Size in bytes at two bytes per sample: the image plus a leading area whose negative dimensions
// count as 0. A raw size of 100 by 50 with 10 and 4 for the leading area gives 2 * (5000 + 40) =
// 10080.
uint64_t CCaptureData::RawSize(const CCaptureSettings& settings)
{
    const int64_t leading = int64_t(std::max<int16_t>(settings.fTopBlackSizeMax, 0))
                            * std::max<int16_t>(settings.fTopBlackSizeMin, 0);
    return 2 * (uint64_t(settings.fRawWidth) * settings.fRawHeight + uint64_t(leading));
}

// Judges by the full raw size even for a compressed capture whose buffer starts smaller, and asks
// for a multiple of it plus a fixed reserve.
bool CCaptureData::HasMemoryFor(const CCaptureSettings& settings)
{
    return GetAvailableMemoryBytes() > kMemoryFactor * double(RawSize(settings)) + kMemoryReserve;
}

// A size of 0 gives null, which the callers treat like a missing buffer.
uint8_t* CCaptureData::NewBuffer(uint32_t size)
{
    return size ? static_cast<uint8_t*>(NewLargeBuffer(size)) : nullptr;
}

// Every owned buffer ends here, so a buffer handed over through SetBuffer or OfferBuffer must be
// one that std::free can release. Null is allowed.
void CCaptureData::FreeBuffer(uint8_t* buffer)
{
    std::free(buffer);
}

// Throws when no header is set; the sizes of the first write depend on its settings.
const CCaptureSettings& CCaptureData::RequireSettings() const
{
    if (!fHeader)
        throw std::runtime_error(kNeedHeader);
    return fHeader->GetSettings();
}

// Takes ownership of the header. The former one is kept until the capture is deleted, since
// pointers to it may still be in use, for example in a record posted to the decompressor. Setting
// the same pointer again must change nothing, or two owners would delete it.
void CCaptureData::SetHeader(CCaptureHeader* header)
{
    if (header == fHeader.get())
        return;
    if (fHeader)
        fFormerHeaders.push_back(std::move(fHeader));
    fHeader.reset(header);
}

uint64_t CCaptureData::GetWritePosition() const
{
    return fWritePosition;
}

uint64_t CCaptureData::GetReadPosition() const
{
    return fBlockOut;
}

// The whole raw size is needed while decoding and for an uncompressed capture; an undecoded
// compressed one starts smaller and its size stays unknown.
void CCaptureData::SetUpFirstWrite()
{
    const CCaptureSettings& settings = RequireSettings();
    const uint64_t rawSize = RawSize(settings);
    // Returning without storage is enough to report the failure: WriteImageBlock finds neither
    // buffer nor stream and returns -1.
    if (rawSize > kLargestSize) {
        DebugLog("CCaptureData::WriteImageBlock, a capture of %llu bytes is too large", (unsigned long long)rawSize);
        return;
    }
    uint32_t bufferSize = uint32_t(rawSize);
    if (settings.fRawIsJpeg && !fDecompressor) {
        bufferSize = uint32_t(std::llround(kCompressedShare * double(rawSize)));
        // 0 stands for an unknown size: CheckComplete then never declares the capture finished,
        // and WriteImageBlock grows the storage instead of cutting the data off.
        fExpectedSize = 0;
    } else {
        fExpectedSize = uint32_t(rawSize);
    }
    fWritePosition = 0;
    fBlockOut = 0;
    fWritten = 0;
    // Set before the storage is chosen because it also limits the writes when the data goes to a
    // stream.
    fRawBufferSize = bufferSize;
    if (HasMemoryFor(settings)) {
        uint8_t* buffer = nullptr;
        // An offered buffer that is too small stays on offer, to be taken back or freed by the
        // destructor.
        if (fOfferedBuffer && fOfferedSize >= bufferSize) {
            buffer = fOfferedBuffer;
            fOfferedBuffer = nullptr;
            fOfferedSize = 0;
        } else {
            buffer = NewBuffer(bufferSize);
        }
        if (buffer) {
            fRawImageData = buffer;
            fBufferNotOwned = false;
            fSharedBuffer = false;
            fHasReadPosition = true;
            return;
        }
    }
    if (SpillToTemporaryStream())
        fHasReadPosition = true;
}

// Moves the capture to a temporary stream, including what the buffer already holds. The buffer is
// released only after the copy succeeded, so on failure the capture goes on with its old storage.
// Positions and counts stay valid because the bytes keep their offsets.
bool CCaptureData::SpillToTemporaryStream()
{
    if (!gStreamFactory)
        return false;
    CFileSpec spec(CFileSpec::kTemporaryIncrementPath, CFileSpec::kAccessReadWrite);
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    if (!stream)
        return false;
    if (fRawImageData && fWritten) {
        stream->SetPosition(0);
        if (stream->WriteBytes(fRawImageData, int32_t(fWritten)) != 0)
            return false;
    }
    ReleaseBuffer();
    fRawStream = std::move(stream);
    return true;
}

// Owns the new stream and deletes the old one. The positions are not touched, so the new stream
// must hold the same bytes at the same offsets.
void CCaptureData::ReplaceRawStream(CStream* stream)
{
    fRawStream.reset(stream);
}

// Lets go of the buffer according to its flags: one that is not owned is just forgotten, a lent
// one is parked for the destructor, and any other is freed. The flags are cleared afterwards, so
// callers set those of a new buffer after this call.
void CCaptureData::ReleaseBuffer()
{
    if (!fRawImageData)
        return;
    if (!fBufferNotOwned) {
        if (fSharedBuffer)
            fLentBuffers.push_back(fRawImageData);
        else
            FreeBuffer(fRawImageData);
    }
    fRawImageData = nullptr;
    fSharedBuffer = false;
    fBufferNotOwned = false;
}

void CCaptureData::CheckComplete(const char* tooMuchFormat)
{
    if (fExpectedSize == 0 || fWritten < fExpectedSize)
        return;
    fAllDataReady = true;
    if (fWritten > fExpectedSize)
        DebugLog(tooMuchFormat, int32_t(fExpectedSize), int32_t(fWritten));
}

// Waits for the answer to the posted record, skipping other message types. The result is the
// running total of decoded bytes, not the length of the last block. When the thread has quit it
// returns fWritten, which the caller turns into a growth of 0.
int64_t CCaptureData::AwaitAnswer(const char* otherTypeText)
{
    CThreadMessage answer;
    for (;;) {
        fDecompressor->ReceiveFromThread(answer, true);
        if (answer.GetType() == kMessageRun)
            break;
        if (answer.GetType() == kMessageQuit) {
            // The decompressor's thread has ended: nothing more will be decoded.
            fBlock.fCapture = nullptr;
            fDecodeError = true;
            return fWritten;
        }
        DelayMilliseconds(20);
        DebugMessage(otherTypeText, answer.GetType());
    }
    fBlock.fCapture = nullptr;
    // A non-zero pointer in the answer signals a decoding error; it is only remembered in
    // fDecodeError, and the payload is still returned.
    if (answer.GetPointer() != 0)
        fDecodeError = true;
    return answer.GetPayload();
}

// Sends the address of fBlock, not a copy. The record must therefore stay unchanged until its
// answer has been received, which is why each post is paired with fOutstanding.
void CCaptureData::PostRecord()
{
    CThreadMessage request(kMessageRun);
    request.SetPayload(int64_t(reinterpret_cast<uintptr_t>(&fBlock)));
    fDecompressor->PostToThread(request);
}

// A block decodes to about twice its length; the pages of a few blocks ahead are kept mapped.
void CCaptureData::PrepareDecodedOutput()
{
    constexpr uint64_t kAhead = uint64_t(16) << 20;
    const uint8_t* begin = fRawImageData;
    const uint8_t* end = fRawImageData + fRawBufferSize;
    const uint8_t* from = begin + std::min<uint64_t>(fWritePosition, fRawBufferSize);
    // Continues where the last call stopped. The range test drops a mark that belongs to another
    // buffer or lies behind the write position.
    if (fPreparedEnd > from && fPreparedEnd <= end)
        from = fPreparedEnd;
    const uint8_t* to = begin + std::min<uint64_t>(fWritePosition + kAhead, fRawBufferSize);
    // Only whole megabytes at a time, or the rest of the output.
    if (to < end && to - from < (1 << 20))
        return;
    if (to > from)
        PrepareForWriting(const_cast<uint8_t*>(from), size_t(to - from));
    fPreparedEnd = to;
}

// Returns 0 on success and -1 when the block cannot be stored. A decoding error does not show in
// the result, only in fDecodeError. A length of 0 is valid: it collects the outstanding answer of
// the decompressor, or just checks for completion. lastBlock matters only to the decompressor.
int32_t CCaptureData::WriteImageBlock(const uint8_t* source, int32_t length, bool lastBlock)
{
    if (length < 0 || (length > 0 && !source))
        return -1;
    if (!fRawImageData && !fRawStream)
        SetUpFirstWrite();
    if (!fRawImageData && !fRawStream) {
        DebugLog("CCaptureData::WriteImageBlock, no buffer and no stream for the capture");
        return -1;
    }
    if (fDecompressor) {
        // Decoding writes straight into memory, so a capture that lives in a stream cannot use the
        // decompressor; it is detached and the block refused.
        if (fRawStream || !fRawImageData) {
            DebugLog("CCaptureData::WriteImageBlock RawStream and Compressor");
            SetDecompressed(nullptr);
            return -1;
        }
        uint32_t growth = 0;
        // The previous answer has to be in before fBlock is filled again, since the decompressor
        // reads that same record.
        if (fOutstanding) {
            const int64_t payload = AwaitAnswer("Got message %d !");
            fOutstanding = false;
            // The payload is a total, so the growth is its difference to fWritten: 5000 decoded
            // with 3000 counted adds 2000. It is limited to the room left in the buffer, and a
            // total that did not rise adds 0.
            growth = payload > int64_t(fWritten) ? uint32_t(std::min<int64_t>(payload - fWritten, fRawBufferSize - fWritten))
                                                 : 0;
            if (uint64_t(fWritten) + growth > fExpectedSize)
                DebugMessage("Too much data %d + %d > %d !", int32_t(fWritten), int32_t(growth), int32_t(fExpectedSize));
        }
        if (length > 0) {
            fBlock.fCapture = fHeader.get();
            fBlock.fOutput = fRawImageData + fWritePosition;
            fBlock.fOutputCapacity = fRawBufferSize - uint32_t(fWritePosition);
            // The record points at the caller's bytes and this call returns without waiting, so
            // the source must stay valid until the next call has collected the answer.
            fBlock.fBytes = source;
            fBlock.fByteCount = uint32_t(length);
            fBlock.fLastBlock = lastBlock ? 1 : 0;
            PostRecord();
            fOutstanding = true;
        }
        // The decoded bytes arrive with the answers: only they count as written.
        fWritePosition += growth;
        fWritten += growth;
        if (fOutstanding)
            PrepareDecodedOutput();
        CheckComplete("CCaptureData::WriteImageBlock(...), too much data %d %d");
        return 0;
    }
    if (length == 0) {
        CheckComplete("CCaptureData::WriteImageBlock(...), too much data %d %d");
        return 0;
    }
    if (uint64_t(fWritten) + uint64_t(length) > kLargestSize) {
        DebugLog("CCaptureData::WriteImageBlock, the capture passes %u bytes", uint32_t(kLargestSize));
        return -1;
    }
    uint32_t count = uint32_t(length);
    if (uint64_t(fWritten) + count > fRawBufferSize) {
        // With a known size the surplus is dropped and the call still succeeds: 9000 of 10000
        // bytes written and a block of 2000 stores 1000. With an unknown size the storage grows in
        // fixed steps until the block fits.
        if (fExpectedSize != 0) {
            count = fRawBufferSize > fWritten ? fRawBufferSize - fWritten : 0;
        } else {
            uint64_t size = uint64_t(fRawBufferSize) + kGrowthStep;
            while (size < uint64_t(fWritten) + count)
                size += kGrowthStep;
            SetRawSize(uint32_t(std::min(size, kLargestSize)));
            // SetRawSize has just stored the new capacity as the expected size. It goes back to 0
            // because the real length is still unknown and later blocks must be able to grow the
            // storage again.
            fExpectedSize = 0;
            // SetRawSize returns nothing, so the capacity is what tells whether the growth worked.
            if (uint64_t(fWritten) + count > fRawBufferSize) {
                DebugLog("CCaptureData::WriteImageBlock, the capture cannot grow to %u bytes", uint32_t(size));
                return -1;
            }
        }
    }
    if (count > 0) {
        if (fRawImageData) {
            std::memcpy(fRawImageData + fWritePosition, source, count);
        } else {
            // Reads and writes share one stream position, so both set it before each access.
            fRawStream->SetPosition(uint32_t(fWritePosition));
            if (fRawStream->WriteBytes(source, int32_t(count)) != 0) {
                DebugLog("CCaptureData::WriteImageBlock, the stream takes no more data");
                return -1;
            }
        }
        fWritePosition += count;
        fWritten += count;
    }
    CheckComplete("CCaptureData::WriteImageBlock(...), too much data %d %d");
    return 0;
}

// Returns up to `maximum` of the bytes written but not yet read, and moves the read position by
// what was delivered. With 5000 written, 4500 read and a maximum of 1000 it returns 500. A result
// of 0 means that nothing was ready or that the read failed.
int32_t CCaptureData::ReadImageBlock(uint8_t* destination, int32_t maximum)
{
    const uint64_t ready = fWritePosition > fBlockOut ? fWritePosition - fBlockOut : 0;
    const int32_t n = int32_t(std::min<uint64_t>(ready, uint64_t(std::max(maximum, 0))));
    if (n < 1)
        return 0;
    // Nothing is copied on these paths, and nothing is counted.
    if (!destination) {
        DebugLog("CCaptureData::ReadImageBlock, buffer NULL!");
        return 0;
    }
    if (fRawImageData) {
        if (!fHasReadPosition) {
            DebugLog("CCaptureData::ReadImageBlock, fBlockout NULL!");
            return 0;
        }
        if (fBlockOut + uint64_t(n) > fRawBufferSize) {
            DebugLog("CCaptureData::ReadImageBlock exceeding buffer - fBlockOut %d, fRawImageData %d, fRawBufferSize %d, "
                     "length %d",
                     int32_t(fBlockOut), int32_t(reinterpret_cast<uintptr_t>(fRawImageData)), int32_t(fRawBufferSize), n);
            return 0;
        }
        std::memcpy(destination, fRawImageData + fBlockOut, size_t(n));
        fBlockOut += uint64_t(n);
        return n;
    }
    if (fRawStream) {
        fRawStream->SetPosition(uint32_t(fBlockOut));
        const int32_t got = fRawStream->ReadBytes(destination, n);
        if (got <= 0)
            return 0;
        // A short read advances only by the bytes received, so the next call goes on from there.
        fBlockOut += uint64_t(got);
        return got;
    }
    DebugLog("CCaptureData::ReadImageBlock, fBlockout NULL and fRawStream NULL!");
    return 0;
}

// Uses the expected size, else the capacity, else the size from the header, which throws without
// one. Asking also has an effect: a remainder of 0 sets fAllDataReady.
int64_t CCaptureData::RemainingDataNeeded()
{
    uint64_t size = fExpectedSize ? fExpectedSize : fRawBufferSize;
    if (size == 0)
        size = RawSize(RequireSettings());
    const int64_t remaining = std::max<int64_t>(int64_t(size) - int64_t(fWritten), 0);
    if (remaining == 0)
        fAllDataReady = true;
    return remaining;
}

// Length of the next block when `offset` further bytes are already accounted for. It is rounded up
// to a whole granule, so it can exceed what remains; 0 stays 0.
uint32_t CCaptureData::NextBlockLength(uint32_t offset)
{
    const int64_t remaining = std::max<int64_t>(RemainingDataNeeded() - int64_t(offset), 0);
    const uint64_t length = uint64_t(std::min<int64_t>(remaining, fBlockSize));
    return uint32_t((length + kBlockGranule - 1) / kBlockGranule * kBlockGranule);
}

// A buffer lent out whole is never freed here: it stays with the capture until its deletion. A
// slot of the fetcher cannot grow: its data moves to a temporary file.
void CCaptureData::SetRawSize(uint32_t size)
{
    // The decompressor may be writing into the buffer at this moment, so it must not be moved.
    if (fDecompressor)
        return;
    fExpectedSize = size;
    // Storage only grows. A smaller size changes just the expected size, which can make the
    // capture complete in the check at the end.
    if (fRawImageData && fRawBufferSize != 0 && fRawBufferSize < size) {
        if (fAllDataReady)
            DebugLog("CCaptureData::SetRawSize(...), Reallocating but AllDataReady is true");
        std::fprintf(stderr, "Raw size increased from %d to %d\n", int32_t(fRawBufferSize), int32_t(size));
        uint8_t* grown = fBufferNotOwned ? nullptr : NewBuffer(size);
        if (grown) {
            std::memcpy(grown, fRawImageData, fWritten);
            if (fSharedBuffer)
                DebugLog("CCaptureData::SetRawSize(...), oldBuffer 0x%p, old size: %d, new buffer 0x%p, new size: %d, "
                         "sharedBuffer %d",
                         static_cast<void*>(fRawImageData), int32_t(fRawBufferSize), static_cast<void*>(grown),
                         int32_t(size), int32_t(fSharedBuffer));
            // Called before the new pointer is stored, because it acts on the old buffer and its
            // flags.
            ReleaseBuffer();
            fRawImageData = grown;
            fRawBufferSize = size;
        } else {
            DebugLog("CCaptureData::SetRawSize(...), Revert oldBuffer 0x%p, old size: %d, new size: %d, outOffset %d, "
                     "sharedBuffer %d",
                     static_cast<void*>(fRawImageData), int32_t(fRawBufferSize), int32_t(size), int32_t(fBlockOut),
                     int32_t(fSharedBuffer));
            // When the move fails too, buffer and capacity stay as they were, and WriteImageBlock
            // notices this by the unchanged capacity.
            if (SpillToTemporaryStream())
                fRawBufferSize = size;
        }
    } else if (!fRawImageData && fRawStream && fRawBufferSize < size) {
        fRawBufferSize = size;
    }
    CheckComplete("CCaptureData::SetRawSize(...), too much data %d %d");
}

// Switches to another decompressor, or to none with null; the former task is not deleted here. Its
// outstanding answer is taken first so that fBlock can be reset. A new task at once gets a record
// that holds only the header, and the first WriteImageBlock collects the answer to it.
void CCaptureData::SetDecompressed(CTaskCaptureDecompressor* task)
{
    if (fDecompressor && fOutstanding) {
        CThreadMessage answer;
        fDecompressor->ReceiveFromThread(answer, true);
        DebugMessage("CCaptureData::SetDecompressed() got message %d", answer.GetType());
        if (answer.GetPointer() != 0 && answer.GetType() == kMessageRun)
            fDecodeError = true;
    }
    fOutstanding = false;
    fDecompressor = task;
    fBlock = sDecompressBlock();
    fBlock.fCapture = fHeader.get();
    if (task) {
        if (GetDebugKeyValue("capturetiming") >= 2)
            DebugMessage("CCaptureData::SetDecompressed() start decompressor");
        PostRecord();
        fOutstanding = true;
    }
}

// True once, then false until Restart sets the flag again.
bool CCaptureData::TakeFirstBlockFlag()
{
    const bool first = fFirstBlock;
    fFirstBlock = false;
    return first;
}

// Makes `buffer` the storage and starts counting from 0. Unless notOwned is set, the capture frees
// it later. Passing the current buffer again keeps it instead of releasing it.
void CCaptureData::SetBuffer(uint8_t* buffer, uint32_t size, bool notOwned)
{
    if (buffer != fRawImageData)
        ReleaseBuffer();
    fRawImageData = buffer;
    fRawBufferSize = size;
    fWritePosition = 0;
    fBlockOut = 0;
    fHasReadPosition = buffer != nullptr;
    fWritten = 0;
    fSharedBuffer = false;
    if (fHeader) {
        const CCaptureSettings& settings = fHeader->GetSettings();
        if (!settings.fRawIsJpeg || fDecompressor)
            fExpectedSize = uint32_t(std::min(RawSize(settings), kLargestSize));
    } else {
        fExpectedSize = 0;
    }
    fBufferNotOwned = buffer && notOwned;
}

// Hands the buffer and the duty to free it to the caller; null when there is none or the capture
// does not own it. Without a stream, the next WriteImageBlock sets up storage again and resets the
// positions.
uint8_t* CCaptureData::DetachBuffer()
{
    if (!fRawImageData || fBufferNotOwned)
        return nullptr;
    uint8_t* buffer = fRawImageData;
    fRawImageData = nullptr;
    fRawBufferSize = 0;
    fSharedBuffer = false;
    fHasReadPosition = false;
    return buffer;
}

// Offers a buffer for the first write. True means that the capture now owns it; after false it
// still belongs to the caller. The size is tested as in SetUpFirstWrite, but without a header any
// size is accepted and the test happens there.
bool CCaptureData::OfferBuffer(uint8_t* buffer, uint32_t size)
{
    if (!buffer || fRawImageData || fRawStream || fBufferNotOwned || fOfferedBuffer)
        return false;
    if (fHeader) {
        const CCaptureSettings& settings = fHeader->GetSettings();
        const uint64_t rawSize = RawSize(settings);
        const uint64_t needed =
            settings.fRawIsJpeg && !fDecompressor ? uint64_t(std::llround(kCompressedShare * double(rawSize))) : rawSize;
        if (size < needed)
            return false;
    }
    fOfferedBuffer = buffer;
    fOfferedSize = size;
    return true;
}

// Gives an unused offered buffer back to the caller, who then owns it.
uint8_t* CCaptureData::TakeOfferedBuffer(uint32_t* size)
{
    uint8_t* buffer = fOfferedBuffer;
    if (size)
        *size = buffer ? fOfferedSize : 0;
    fOfferedBuffer = nullptr;
    fOfferedSize = 0;
    return buffer;
}

// Lends the buffer from its start, so it is refused once reading has begun and for a capture in a
// stream. The capture remains the owner; the shared mark keeps the memory alive even if the
// storage is replaced later.
uint8_t* CCaptureData::LendBuffer(uint32_t* length)
{
    if (!fRawImageData || fBlockOut != 0) {
        if (length)
            *length = 0;
        return nullptr;
    }
    if (length)
        *length = fWritten;
    fSharedBuffer = true;
    return fRawImageData;
}

// Counts bytes that are already in place; nothing is copied here. `n` must stay within the
// storage.
void CCaptureData::AddWrittenLength(uint32_t n)
{
    fWritePosition += n;
    fWritten += n;
    if (fExpectedSize != 0 && fWritten >= fExpectedSize)
        fAllDataReady = true;
}

// A lent buffer is refused, as its borrower still needs it and moving the data would free no
// memory.
bool CCaptureData::MoveToTemporaryStream()
{
    if (!fRawImageData || fSharedBuffer || fRawStream)
        return false;
    return SpillToTemporaryStream();
}

void CCaptureData::Dump(const char* path)
{
    if (!fRawImageData || !path)
        return;
    const std::string target = std::string(path) + ".dmp";
    const std::string temporary = target + ".part";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        DebugLog("CCaptureData::Dump cannot write \"%s\"", target.c_str());
        return;
    }
    const bool written = std::fwrite(fRawImageData, 1, fWritten, file) == fWritten;
    // fclose comes first so that the file is closed in every case and late write errors are seen.
    // The rename follows only after a complete write, so a broken dump never gets the final name.
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), target.c_str()) != 0) {
        std::remove(temporary.c_str());
        DebugLog("CCaptureData::Dump cannot write \"%s\"", target.c_str());
    }
}

// Starts the same capture over and keeps the storage for reuse.
void CCaptureData::Restart()
{
    fWritePosition = 0;
    fBlockOut = 0;
    fWritten = 0;
    fFirstBlock = true;
    fAllDataReady = false;
    if (fDecompressor) {
        if (fOutstanding)
            AwaitAnswer("Got message %d !");
        // Cleared only after the old answer is in, because AwaitAnswer can set it for the
        // abandoned run.
        fDecodeError = false;
        fBlock = sDecompressBlock();
        fBlock.fCapture = fHeader.get();
        PostRecord();
        fOutstanding = true;
    }
}

// Checks that the sample at `column` in each row equals the row number, with rows of column + 1
// samples, so `column` is the last one of a row. For column 3 the samples 3, 7 and 11 must be 0, 1
// and 2; the expected value wraps at 65536. Without a decompressor, a buffer or enough data it
// returns true and leaves the text empty.
bool CCaptureData::CheckTestPattern(uint32_t offset, int32_t column, std::string& text)
{
    text.clear();
    if (!fDecompressor || fWritten < offset || !fRawImageData || column < 0)
        return true;
    const uint64_t step = uint64_t(column) + 1;
    const uint64_t count = (uint64_t(fWritten - offset) / 2) / step;
    const uint8_t* first = fRawImageData + offset + 2 * uint64_t(column);
    for (uint64_t i = 0; i < count; ++i) {
        uint16_t sample;
        // Copied bytewise because `offset` may be odd and leave the samples unaligned.
        std::memcpy(&sample, first + 2 * i * step, sizeof sample);
        if (sample != uint16_t(i)) {
            char line[64];
            std::snprintf(line, sizeof line, "Pixel(%d, %d) = %d", column, int32_t(i), int32_t(sample));
            text = line;
            return false;
        }
    }
    return true;
}

void CCaptureData::StoreSamples(const uint16_t* samples, uint32_t count)
{
    if (!samples)
        return;
    if (!fStoredSamples) {
        fStoredSamples = std::make_unique<uint16_t[]>(count);
        fStoredSampleCapacity = count;
    }
    // The block keeps the first call's size.
    fStoredSampleCount = std::min(count, fStoredSampleCapacity);
    std::memcpy(fStoredSamples.get(), samples, size_t(fStoredSampleCount) * sizeof(uint16_t));
}

// Returns the number of samples copied, at most `maximum`; 0 when nothing was stored.
uint32_t CCaptureData::CopySamples(uint16_t* destination, uint32_t maximum)
{
    if (!destination || !fStoredSamples)
        return 0;
    const uint32_t n = std::min(maximum, fStoredSampleCount);
    std::memcpy(destination, fStoredSamples.get(), size_t(n) * sizeof(uint16_t));
    return n;
}
