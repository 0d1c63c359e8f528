#pragma once
// Writing lossless JPEG streams of raw data: the marker segments and bits (CJpegWriter) and the
// encoding of rows of unsigned 16-bit samples (CLosslessJpegWriter), in one call or as rows
// arrive, with restart markers and a buffer that overflow continues into.
#include "ULosslessJpegFormat.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct sCategoryCodes {
    uint32_t fCode[17] = {};            // the code of each category 0..16
    int32_t fLength[17] = {};
};

struct sJpegWriterFrame {
    uint8_t fKind = 3;                  // SOF3
    uint8_t fP = 16;
    uint16_t fX = 0;
    uint16_t fY = 0;
    uint8_t fNf = 1;
};

class CJpegWriter {
public:
    CJpegWriter();
    CJpegWriter(const CJpegWriter&) = delete;
    CJpegWriter& operator=(const CJpegWriter&) = delete;
    virtual ~CJpegWriter();

    // Writes the pending bits as big-endian bytes in whole 16-bit units, zero-padded.
    virtual void FlushBits();

    void SetRestartInterval(int32_t rows) { fRestartInterval = rows; }
    int32_t GetRestartInterval() const { return fRestartInterval; }
    // Byte offset in the whole stream where each restart interval begins.
    const std::vector<int32_t>& GetRestartOffsets() const { return fRestartOffsets; }
    int32_t GetHeaderLength() const { return fHeaderLength; }
    uint32_t GetLength() const { return fLength; }
    // The stream written so far (the caller's output buffer).
    const uint8_t* GetOutput() const { return fOutput; }

protected:
    void WriteByte(uint8_t value) { fOutput[fLength++] = value; }
    void Write16(uint16_t value);
    // FF, marker, the length of the content + 2, the content; an odd length may be followed by
    // one 0xFF fill byte.
    void WriteSegment(uint8_t marker, const std::vector<uint8_t>& content, bool fillOddLength);
    static uint32_t SegmentBytes(size_t content, bool fillOddLength);

    uint8_t* fOutput = nullptr;
    int32_t fCapacity = 0;
    int32_t fHeaderLength = 0;
    uint32_t fLength = 0;
    uint16_t* fSamples = nullptr;       // Y rows of X x Nf samples, not owned
    int32_t fRestartInterval = 0;       // rows between restart markers (0: none)
    std::vector<int32_t> fRestartOffsets;
    sJpegWriterFrame fFrame;
    std::vector<sHuffmanTable> fHuffmanTables;
    std::vector<uint8_t> fCategories;   // of every 16-bit difference
    uint64_t fAccumulator = 0;          // pending bits, most significant first
    int32_t fBitCount = 0;
};

class CLosslessJpegWriter : public CJpegWriter {
public:
    // Selections 8 to 11 are the system's own; 1 to 7 write a standard stream for other readers.
    CLosslessJpegWriter(int32_t x, int32_t y, uint16_t* samples, int32_t predictor, int32_t nf);
    ~CLosslessJpegWriter() override;

    void FlushBits() override;
    // Counts the categories (or, for selection 9, the group widths) of the whole image and
    // appends them to "Histogram.txt".
    virtual void WriteHistogram();
    virtual void BuildHuffmanTable();
    // A standard selection codes with `table` in place of the default one. The table must give
    // every category 0 to 16 a code, and each code with its additional bits at most 27 bits;
    // false (and the default table kept) otherwise.
    bool UseHuffmanTable(const sHuffmanTable& table);
    // Encodes the whole image; the stream length, or a failure code when the stream does not
    // fit the capacity (0: 2 bytes per sample).
    virtual int32_t Encode(uint8_t* output, int32_t capacity);

    int32_t BeginIncremental(uint8_t* output, uint16_t* samples, int32_t capacity, bool allowOverflow);
    // Encodes the rows not yet encoded up to the rows available; the length of the buffer written
    // last, or a failure code when the rows do not fit and no overflow is allowed.
    int32_t EncodeAvailable(uint32_t rowsAvailable);
    int32_t EncodeAvailableSamples(uint16_t* samples, uint32_t sampleCount);

    uint32_t GetRowsEncoded() const { return fRowsEncoded; }
    uint16_t GetTotalRows() const { return fFrame.fY; }
    int32_t GetPredictor() const { return fPredictor; }
    // The most bytes the whole stream can take, headers and restart markers included.
    int64_t GetWorstCaseLength() const;
    const int32_t* GetHistogram() const { return fHistogram; }
    // Takes 17 category counts as the histogram, in place of counting them.
    void SetHistogram(const int32_t counts[17]) { std::copy(counts, counts + 17, fHistogram); }

    // After an overflow the stream is the main output up to the saved length, then the overflow
    // buffer up to its length.
    bool IsOverflowing() const { return fOverflowing; }
    int32_t GetSavedLength() const { return fSavedLength; }
    int32_t GetOverflowLength() const { return fOverflowLength; }
    const uint8_t* GetOverflowBuffer() const { return fOverflow.data(); }
    // Hands the overflow buffer, cut to its length, to the caller once every row is encoded.
    std::vector<uint8_t> TakeOverflowBuffer();

    // The whole image of a large image of an own selection without restart intervals, encoded
    // in bands of rows on all cores and joined bit for bit into the same stream as row by row,
    // so that the caller can write the stream's start while its end is still being encoded.
    // False when the image does not take this way (then Encode); the output must have room for
    // the worst case. Encode uses it by itself.
    bool StartBandedEncode(uint8_t* output, int32_t capacity);
    // The same encode into a ring of `ringBytes` that the writer owns (GetOutput), for a caller
    // that writes the stream away as it is joined: byte i of the stream stands at
    // GetOutput()[i % ringBytes] until the caller releases it (ReleaseFinalBytes); the join waits
    // for room. False when the image does not take this way or the ring cannot hold the headers.
    bool StartBandedEncodeInRing(int32_t ringBytes);
    // The ring of the banded encode under way (0: the output holds the whole stream).
    int32_t GetRingBytes() const { return fRingBytes; }
    // Blocks until at least `bytes` of the stream are final, the stream is complete, or (in a
    // ring) the ring is full of bytes not yet released; the bytes final so far (0 after a
    // failure), and whether the stream is complete.
    int64_t WaitForFinalBytes(int64_t bytes, bool& complete);
    // The caller is done with the stream's first `bytes`: the ring may take later bytes there.
    void ReleaseFinalBytes(int64_t bytes);
    // Waits for the last band: the stream's length with its end marker, or a failure code. In a
    // ring no bytes are released any more: a stream whose rest does not fit the room left fails.
    int32_t FinishBandedEncode();

private:
    bool IsStandard() const { return fPredictor >= 1 && fPredictor <= 7; }
    int32_t RowSamples() const { return int32_t(fFrame.fX) * fFrame.fNf; }
    int64_t RowReserve() const;
    uint32_t HeaderBytes() const;
    int32_t Begin(uint8_t* output, int32_t capacity, bool allowOverflow);
    void WriteHeaders();
    void BuildEncodeTable();
    void EncodeRows(int64_t limit, uint32_t rowsAvailable);
    void StartRestartInterval();
    void EncodeRow(uint32_t row);
    void EncodeOwnRow(const uint16_t* row);
    // The codes of the categories of the table of the own selections.
    sCategoryCodes CategoryCodes() const;
    // Starts the banded encode (see StartBandedEncode) after Begin; false when it does not apply.
    bool StartBands();
    void EncodeStandardRow(const uint16_t* row, const uint16_t* above, bool firstLine);
    void FlushOwnBits();
    void FlushStandardBits();
    void UpdateLargeLosslessLevel();
    void InflateRow(uint16_t* row);
    uint64_t EffectiveCapacity(int32_t capacity) const;

    bool fValid = false;
    bool fBegun = false;
    bool fFlushed = false;
    uint32_t fRowsEncoded = 0;
    int32_t fSizeCheckRow = 0;
    int32_t fSizeCheckLength = -1;
    int32_t fInflateLevel = 0;
    double fInflatePercent = 0;
    int32_t fHistogram[17] = {};
    int32_t fPredictor = 8;
    bool fHasGivenTable = false;
    sHuffmanTable fGivenTable;
    std::vector<uint32_t> fEncodeTable; // code and additional bits per difference, standard selections
    uint8_t* fMainOutput = nullptr;
    std::vector<uint8_t> fOverflow;
    bool fOverflowing = false;
    int32_t fSavedLength = 0;
    int32_t fOverflowLength = 0;
    bool fAllowOverflow = false;
    bool fReportedFull = false;
    std::unique_ptr<uint8_t[]> fRing;       // the ring of StartBandedEncodeInRing, with slack behind it
    int32_t fRingBytes = 0;
    struct sBandState;
    std::unique_ptr<sBandState> fBands;     // the banded encode under way
};
