#pragma once
// Reading lossless JPEG streams of raw data: the marker segments (CJpegReader) and the decoding
// of rows of unsigned 16-bit samples (CLosslessJpegReader), from memory in one or more calls or
// from blocks that arrive one after another.
#include "ULosslessJpegFormat.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CLosslessRowRepair;
class CProgress;
class CXMutex;

// The reader's error codes; the first one found is kept. Results carry them negated.
enum eJpegReaderError : int32_t {
    kJpegErrNoMarker = 1,               // a marker does not start with 0xFF
    kJpegErrEndOfData = 2,              // a byte, a word or a row beyond the input
    kJpegErrNoStartOfImage = 4,
    kJpegErrUnsupportedMarker = 5,
    kJpegErrTableCounts = 6,            // DHT counts sum to more than 256
    kJpegErrTooManyTables = 7,          // more than one Huffman table, or a quantisation table
    kJpegErrMissingHeader = 8,          // no SOS, no SOF3 first, or no Huffman table
    kJpegErrShortFrame = 9,             // SOF length below 8
    kJpegErrBadTable = 10,              // overlong code, or symbols other than 0..n-1
    kJpegErrBadSymbol = 11,             // a Huffman symbol over 30
    kJpegErrNoCode = 12,                // bits that start no code of the table
    kJpegErrRowNotReached = 13,         // decoding asked to start at a row not yet reached
    kJpegErrScanComponents = 14,        // SOS with more than 12 components
    kJpegErrShortScan = 15,
    kJpegErrShortRestart = 16,          // DRI length below 4
    kJpegErrQuantPrecision = 17,
    kJpegErrShortQuantTable = 18,
    kJpegErrCancelled = 19,             // returned as -1
    kJpegErrCarryOverflow = 20,         // a header that does not fit the carry buffer
    kJpegErrUnexpectedFrame = 21,       // frame differs from the expected one, or none expected
    kJpegErrUnsupportedLayout = 22,     // a frame or scan this decoder cannot lay out safely
};

struct sJpegQuantTable {
    uint8_t fId = 0;
    uint8_t fPrecision = 0;             // 0: 8-bit values, 1: 16-bit values
    uint16_t fValues[64] = {};
};

struct sJpegFrameComponent {
    uint8_t fId = 0;
    uint8_t fH = 1;
    uint8_t fV = 1;
    uint8_t fTq = 0;
};

// A frame may have more components than the record keeps (16-shot captures have 16): the
// system's own selections need none of their sampling parameters.
struct sJpegFrame {
    static constexpr int kMaxComponents = 12;
    uint8_t fKind = 0;                  // low three bits of the SOF marker
    uint8_t fP = 16;
    uint16_t fY = 0;
    uint16_t fX = 0;
    uint8_t fNf = 1;
    sJpegFrameComponent fComponents[kMaxComponents];
};

struct sJpegAppSegment {
    uint8_t fN = 0;
    std::vector<uint8_t> fData;
};

struct sJpegScan {
    struct sComponent {
        uint8_t fCs = 0;
        uint8_t fTd = 0;
        uint8_t fTa = 0;
    };
    uint8_t fNs = 0;
    sComponent fComponents[12];
    uint8_t fSs = 0;                    // predictor selection
    uint8_t fSe = 0;
    uint8_t fAhAl = 0;
};

// An input that arrives while it is decoded: one thread reads it in order and says how many of
// its first bytes are in; the decoder waits before it touches bytes beyond them. Once the gate
// has ended, the bytes in are the whole input: a decoder given a larger size (the input's length
// not known yet when it started) ends the input there.
class CJpegInputGate {
public:
    void Arrived(uint32_t bytes);       // the first `bytes` of the input are in
    void Ended();                       // no more bytes come (all are in, or the read failed)
    // Blocks until `bytes` are in or no more come; answers the bytes in, and in `ended` whether
    // no more come.
    uint32_t WaitFor(uint32_t bytes, bool* ended = nullptr);

private:
    std::mutex fMutex;
    std::condition_variable fChanged;
    uint32_t fArrived = 0;
    bool fEnded = false;
};

class CJpegReader {
public:
    CJpegReader();
    CJpegReader(const CJpegReader&) = delete;
    CJpegReader& operator=(const CJpegReader&) = delete;
    virtual ~CJpegReader();

    // Copies up to `length` bytes of the input at the position, never past its size, and
    // advances; the marker readers call it only for inputs of unknown size (size 0).
    virtual int32_t ReadInput(uint8_t* destination, int32_t length);
    // Parses the marker segments up to and including SOS; the error field tells the outcome.
    virtual int32_t ReadHeaders();

    // Records the first error and logs every one.
    void SetError(int32_t code);
    int32_t GetError() const { return fError; }
    int32_t GetRestartInterval() const { return fRestartInterval; }
    const sJpegScan* GetScan() const { return fScan.get(); }

protected:
    void ClearRecords();
    int32_t NextByte();                 // -1 (and error 2) past the input
    int32_t Next16();
    bool SkipBytes(int64_t count);
    // False, with error 21 and a log line, when the frame is not the one the caller expects.
    bool IsExpected(const sJpegFrame& frame);
    const sJpegFrame* FirstFrame() const { return fFrames.empty() ? nullptr : &fFrames.front(); }
    // True when the input's bytes before `end` (or all of them) may be read: always without a
    // gate, else once they have arrived; false when the gated read ended short of them.
    bool Reach(uint64_t end) { return !fGate || std::min<uint64_t>(end, fSize) <= fArrived || WaitForInput(end); }

    int32_t fError = 0;
    const uint8_t* fInput = nullptr;
    std::vector<sHuffmanTable> fHuffmanTables;
    std::vector<sJpegQuantTable> fQuantTables;
    std::vector<sJpegFrame> fFrames;
    std::vector<sJpegAppSegment> fAppSegments;
    std::unique_ptr<sJpegScan> fScan;
    int32_t fRestartInterval = -1;
    uint32_t fPosition = 0;
    uint32_t fSize = 0;
    uint16_t* fOutput = nullptr;
    int32_t fFirstRow = 0;
    int32_t fRowCount = 0;
    std::atomic<int32_t> fSamplesDone{0};
    CProgress* fProgress = nullptr;
    CXMutex* fLock = nullptr;
    uint16_t fExpectedX = 0;
    uint16_t fExpectedY = 0;
    bool fCheckFrame = false;
    uint8_t fExpectedP = 0;
    uint8_t fExpectedNf = 0;
    bool fQuietEndOfData = false;       // a header still arriving: running out is not logged
    CJpegInputGate* fGate = nullptr;
    uint32_t fArrived = 0;              // input bytes known to be in, with a gate

private:
    bool WaitForInput(uint64_t end);
    int32_t ReadMarker();
    void ReadFrame(uint8_t marker, int32_t length);
    void ReadHuffmanTables(int32_t length);
    void ReadQuantTables(int32_t length);
    void ReadRestartInterval(int32_t length);
    void ReadAppSegment(uint8_t marker, int32_t length);
    void ReadScan(int32_t length);
};

class CLosslessJpegReader : public CJpegReader {
public:
    CLosslessJpegReader();
    ~CLosslessJpegReader() override;

    void SetInput(const uint8_t* input, uint32_t size);
    // The input given to SetInput has grown to `size` bytes (it starts where it started): the
    // decoding goes on where it stopped.
    void ExtendInput(uint32_t size) { fSize = size; }
    // Bytes of the input the decoding has taken so far.
    uint32_t GetInputPosition() const { return fPosition; }
    // The most bytes one row of the image can take (0 before the header is read).
    uint32_t GetWorstRowBytes() const { return fWorstRowBytes; }
    // For Decode over an input given to SetInput that is still being read: the decoder reads
    // only bytes the gate says are in, and fails with error 2 where the read ended short.
    void SetInputGate(CJpegInputGate* gate);
    // Reads and checks the header and builds the decoding tables; minus the error code.
    int32_t ReadHeader();
    bool CheckHeader() const { return fHeaderOk; }
    // Mode 0 decodes without reading a header, 1 reads it first (or continues an image when
    // samples are done and rows is -1), 2 and above read the header only. Rows -1 means to the
    // end. Returns the samples done, minus an error code, or -1 when cancelled.
    int32_t Decode(uint16_t* output, int32_t mode, int32_t rows);
    // Decodes a stream that arrives in blocks; the block may be dropped after the call.
    int32_t DecodeBuffer(uint16_t* output, const uint8_t* block, uint32_t size, bool last);
    // Samples another thread may consume while decoding is under way.
    int32_t GetAvailableBytes();
    // Bytes of earlier blocks held back until the next block completes them.
    uint32_t GetCarriedBytes() const { return uint32_t(fCarry.size()); }
    void Reset();

    // The frame the caller's output is made for; rows are decoded only against such a frame.
    void SetExpectedFrame(uint16_t x, uint16_t y, uint8_t p, uint8_t nf);
    uint16_t GetHeight() const;
    uint16_t GetWidth() const;
    uint8_t GetComponents() const;
    void SetOutputWindow(uint16_t* output, int32_t firstRow, int32_t rowCount);
    void SetProgress(CProgress* progress) { fProgress = progress; }
    void SetLock(CXMutex* lock) { fLock = lock; }
    int32_t GetSamplesDone() const { return fSamplesDone.load(); }
    // For a thread that consumes rows while another decodes: blocks until the samples done are
    // no longer `done`, at most for `timeout`, and answers them.
    int32_t WaitForSamplesDone(int32_t done, std::chrono::microseconds timeout);

    // The bit state of the entropy-coded data, kept between calls.
    struct sBitState {
        uint64_t fBits = 0;             // most significant first
        int32_t fCount = 0;
        uint32_t fPhantom = 0;          // zero bits fed beyond the data, at the bottom
    };
    struct sTables;

private:
    int32_t Result() const;
    void CheckLayout();
    void BuildTables();
    bool FrameIsExpected();
    void DecodeRows(bool complete);
    bool SkipRestartMarker();
    void StoreSamplesDone(int32_t samples);
    void Publish();
    void SetInputKeepingBits(const uint8_t* input, uint32_t size);
    int32_t DecodeBufferHeader(const uint8_t* block, uint32_t size, bool last, uint32_t& used);

    // One row from the current bit state into `row`; false when the data ran out in it.
    bool DecodeOwnRow(uint16_t* row);
    bool DecodeStandardRow(uint16_t* row, const uint16_t* above, bool firstLine);
    // Hands a whole selection-8 row, decoded from `start` at `startPosition`, to the repair of
    // damaged rows; the repair may have the rest of the row decoded again from elsewhere.
    void RepairRow(int32_t row, uint16_t* out, const sBitState& start, uint32_t startPosition);

    bool fHeaderOk = false;
    bool fHeadersRead = false;
    sBitState fBitState;
    std::unique_ptr<sTables> fTables;
    std::vector<uint8_t> fCarry;        // header bytes, or the unconsumed rest of a block
    std::vector<uint16_t> fExtraRow;    // a row past the ones asked for, until it is whole
    int32_t fRowSamples = 0;            // samples of one decoded row
    int32_t fRestartRows = 0;           // rows between restart markers (0: none)
    uint32_t fWorstRowBytes = 0;        // most bytes a row can take
    uint32_t fLeastRowBytes = 0;        // fewest bytes a row can take
    int32_t fBadCodeRow = -1;           // first row with a code that matches no table entry
    // The repair of damaged selection-8 rows: wanted when the debug key "CorrectLossLessImage"
    // was set as the image's decoding began; it runs only while the output holds the image.
    bool fRepairWanted = false;
    bool fWholeImage = false;           // the output holds every row of the image from row 0
    std::unique_ptr<CLosslessRowRepair> fRepair;
    // The geometry GetAvailableBytes works with, published for a thread that polls while the
    // decoding thread reads headers.
    std::atomic<int32_t> fPublishedRowSamples{0};
    std::atomic<int32_t> fPublishedHeight{0};
    // Wakes a thread in WaitForSamplesDone when the samples done change.
    std::mutex fDoneMutex;
    std::condition_variable fDoneChanged;
};
