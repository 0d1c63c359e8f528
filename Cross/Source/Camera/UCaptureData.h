#pragma once
// The raw data of one tethered capture while it arrives from the camera back, block by block,
// and while other threads read it out again. A capture fetcher makes one when the capture's
// header arrives and deletes it when the capture is no longer needed. The data goes to a memory
// buffer (as received, or decoded on arrival by a decompressor thread), to a temporary file when
// memory is short or no buffer can be had, or to the stream of a KVW file the KVW fetcher
// writes.
//
// A capture has no lock of its own: the fetcher's mutex serialises the fetch thread's writes
// with lookups and reads. The decompressor touches the capture only through the posted block
// record, which together with the source block belongs to it from the post until its answer;
// only the thread that posted collects the answer.
//
// Ownership: the capture owns its header, its stream and, unless it is a slot the fetcher
// pre-allocated, its buffer. A buffer lent out whole stays valid until the capture is deleted,
// even when the capture grows into a new one meanwhile. Buffers the capture owns, takes over
// or hands out are made by NewBuffer and freed by FreeBuffer.
#include "UWorkerTasks.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCaptureHeader;
class CStream;
class CTaskCaptureDecompressor;
struct CCaptureSettings;

class CCaptureData {
public:
    // The preferred device read until the fetcher sets the device's maximum block size.
    static constexpr uint32_t kDefaultBlockSize = 2048000;
    // Device reads are whole multiples of this.
    static constexpr uint32_t kBlockGranule = 512;
    // An undecoded compressed capture starts with this share of its raw size and grows by the
    // step when it needs more.
    static constexpr double kCompressedShare = 0.77;
    static constexpr uint32_t kGrowthStep = 20000000;
    // A capture goes to memory only while the available memory exceeds this many times its raw
    // size plus the reserve.
    static constexpr double kMemoryFactor = 8;
    static constexpr double kMemoryReserve = 200000000;

    // `imageId` is not kept. With a stream, the data is written into it from `streamStart` on.
    // The capture takes the stream over.
    CCaptureData(int32_t imageId, CStream* stream, uint32_t streamStart);
    CCaptureData(const CCaptureData&) = delete;
    CCaptureData& operator=(const CCaptureData&) = delete;
    // Collects an answer still outstanding from the decompressor; frees what the capture owns.
    virtual ~CCaptureData();

    // The raw size of a capture: 2 x (width x height + the leading area of samples the device
    // sends uncompressed), in bytes.
    static uint64_t RawSize(const CCaptureSettings& settings);
    // Whether the available memory exceeds 8 x the raw size + 200,000,000 bytes.
    static bool HasMemoryFor(const CCaptureSettings& settings);
    // Buffers that captures own or hand out: null when there is no memory for them.
    static uint8_t* NewBuffer(uint32_t size);
    static void FreeBuffer(uint8_t* buffer);

    // Stores one block: 0, or -1 when it could not be stored. A block of length 0 only collects
    // the decompressor's outstanding answer (the fetcher makes one after the last block, so the
    // capture is complete when it returns). Throws std::runtime_error when there is no buffer,
    // no stream and no header.
    int32_t WriteImageBlock(const uint8_t* source, int32_t length, bool lastBlock);
    // Copies up to `maximum` bytes from the read position and advances it; the bytes copied, 0
    // when nothing could be copied.
    int32_t ReadImageBlock(uint8_t* destination, int32_t maximum);
    // The bytes still to come: the expected size (or the buffer size, or the header's raw size)
    // minus those written, never below 0; 0 marks the capture complete. Throws
    // std::runtime_error when no size and no header exist.
    int64_t RemainingDataNeeded();
    // The length of the next device read: the remaining bytes less `offset`, at most the block
    // size, rounded up to a multiple of 512; 0 stays 0.
    uint32_t NextBlockLength(uint32_t offset);
    // Sets the expected size and grows the buffer to it; ignored while decoding.
    void SetRawSize(uint32_t size);
    // Switches decoding on arrival on (a decompressor thread) or off (null).
    void SetDecompressed(CTaskCaptureDecompressor* task);
    // Whether the next device read is the capture's first; clears the flag.
    bool TakeFirstBlockFlag();
    // Installs a buffer of `size` bytes; with `notOwned` it is never freed by the capture.
    void SetBuffer(uint8_t* buffer, uint32_t size, bool notOwned);
    // Hands an owned buffer to the caller, who frees it with FreeBuffer; null otherwise.
    uint8_t* DetachBuffer();
    // A spare buffer of `size` bytes for the first write; refused (false) when the capture has
    // a buffer, a slot or another spare already. A spare smaller than the buffer the capture
    // needs is given back at the first write (see TakeOfferedBuffer).
    bool OfferBuffer(uint8_t* buffer, uint32_t size);
    // A spare the capture did not use (or null); the caller owns it again.
    uint8_t* TakeOfferedBuffer(uint32_t* size = nullptr);
    // The whole buffer and the bytes written when nothing has been read yet; null and 0 else.
    // The buffer stays valid until the capture is deleted.
    uint8_t* LendBuffer(uint32_t* length);
    // Counts `n` bytes that someone else wrote into the stream.
    void AddWrittenLength(uint32_t n);
    // Moves the bytes written into a temporary file: only from a buffer not lent out and when
    // no stream exists; true when it moved.
    bool MoveToTemporaryStream();
    // Puts `stream` (taken over) in place of the capture's stream, which is deleted: the same
    // bytes under another stream, read from the same positions on.
    void ReplaceRawStream(CStream* stream);
    // Writes the bytes written to `path` + ".dmp".
    void Dump(const char* path);
    // Starts the capture over: positions at the start, nothing written, first block set; with a
    // decompressor, the decoding of a new image is started.
    void Restart();
    // Checks decoded test-pattern data: from byte `offset` + 2 x `column` on, every
    // (`column` + 1)-th sample holds its running number. At the first wrong one, "Pixel(%d, %d)
    // = %d" goes into `text` and false is answered.
    bool CheckTestPattern(uint32_t offset, int32_t column, std::string& text);
    // An owned copy of 16-bit samples; later calls may not pass more than the first.
    void StoreSamples(const uint16_t* samples, uint32_t count);
    // Copies up to `maximum` stored samples out; how many (0 when none are stored).
    uint32_t CopySamples(uint16_t* destination, uint32_t maximum);

    // The parsed header; the capture takes it over. A former one stays until the capture is
    // deleted, as the decompressor may still be working with it.
    void SetHeader(CCaptureHeader* header);
    CCaptureHeader* GetHeader() const { return fHeader.get(); }

    uint8_t* GetRawImageData() const { return fRawImageData; }
    uint32_t GetRawBufferSize() const { return fRawBufferSize; }
    CStream* GetRawStream() const { return fRawStream.get(); }
    // The next byte to write: an offset from the buffer start, or in the stream.
    uint64_t GetWritePosition() const;
    // The next byte to read, the same way.
    uint64_t GetReadPosition() const;
    uint32_t GetBlockSize() const { return fBlockSize; }
    void SetBlockSize(uint32_t size) { fBlockSize = size; }
    uint32_t GetExpectedSize() const { return fExpectedSize; }
    uint32_t GetWrittenLength() const { return fWritten; }
    CTaskCaptureDecompressor* GetDecompressor() const { return fDecompressor; }
    // The decompressor reported an error in this capture's data.
    bool HasDecodeError() const { return fDecodeError; }
    bool IsAllDataReady() const { return fAllDataReady; }
    bool IsBufferShared() const { return fSharedBuffer; }
    bool IsBufferNotOwned() const { return fBufferNotOwned; }
    bool HasOfferedBuffer() const { return fOfferedBuffer != nullptr; }

    // Set by the fetcher and the capture manager, only read here.
    bool IsFetched() const { return fFetched; }
    void SetFetched(bool on) { fFetched = on; }
    bool IsProcessed() const { return fProcessed; }
    void SetProcessed(bool on) { fProcessed = on; }
    bool IsAvailable() const { return fAvailable; }
    void SetAvailable(bool on) { fAvailable = on; }
    bool IsPreviewConsumed() const { return fPreviewConsumed; }
    void SetPreviewConsumed(bool on) { fPreviewConsumed = on; }
    bool HasPreview() const { return fHasPreview; }
    void SetHasPreview(bool on) { fHasPreview = on; }

private:
    // The header's settings; throws when there is no header.
    const CCaptureSettings& RequireSettings() const;
    // The first write: sizes from the header, then a buffer or a temporary stream.
    void SetUpFirstWrite();
    // Opens the temporary stream and writes the bytes written into it; false when it cannot be
    // opened (the buffer is then kept).
    bool SpillToTemporaryStream();
    // Drops the buffer: freed when owned and not lent, kept until deletion when lent, forgotten
    // when a slot.
    void ReleaseBuffer();
    void CheckComplete(const char* where);
    // Waits for the decompressor's type-4 answer to the outstanding record; its payload.
    int64_t AwaitAnswer(const char* otherTypeText);
    void PostRecord();
    // While the decompressor decodes a block, maps the output pages its next blocks will fill, so
    // that the decoding thread does not stop for page faults.
    void PrepareDecodedOutput();

    uint8_t* fRawImageData = nullptr;
    std::unique_ptr<uint16_t[]> fStoredSamples;
    uint64_t fWritePosition = 0;        // offset from the buffer start, or in the stream
    uint64_t fBlockOut = 0;             // likewise
    bool fHasReadPosition = false;      // a buffer or stream has set the positions
    uint32_t fBlockSize = kDefaultBlockSize;
    uint32_t fExpectedSize = 0;
    uint32_t fRawBufferSize = 0;
    uint32_t fWritten = 0;
    uint32_t fStoredSampleCount = 0;
    uint32_t fStoredSampleCapacity = 0;
    CTaskCaptureDecompressor* fDecompressor = nullptr;
    sDecompressBlock fBlock;
    bool fOutstanding = false;          // the record is with the decompressor
    const uint8_t* fPreparedEnd = nullptr;  // the output is mapped for writing up to here
    bool fDecodeError = false;          // an answer reported a decoding error
    uint8_t* fOfferedBuffer = nullptr;
    uint32_t fOfferedSize = 0;
    bool fFetched = false;
    bool fProcessed = false;
    bool fAvailable = false;
    bool fPreviewConsumed = false;
    bool fHasPreview = false;
    std::unique_ptr<CCaptureHeader> fHeader;
    std::unique_ptr<CStream> fRawStream;
    bool fAllDataReady = false;
    bool fFirstBlock = true;
    bool fSharedBuffer = false;
    bool fBufferNotOwned = false;
    // Buffers lent out whole and since replaced: freed with the capture.
    std::vector<uint8_t*> fLentBuffers;
    // Headers replaced by later ones.
    std::vector<std::unique_ptr<CCaptureHeader>> fFormerHeaders;
};
