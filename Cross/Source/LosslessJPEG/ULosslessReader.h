#pragma once
// A lossless JPEG decoder for data that is still arriving: it pulls the compressed bytes from
// its source in blocks of 4096 bytes and hands the decoded samples to its caller in portions of
// any size, keeping its whole state (bits, two rows, restart count, the rest of a row that did
// not fit the last portion) between calls. It never holds the image or its stream whole.
#include <cstdint>
#include <memory>

class CStream;

class CLosslessReader {
public:
    CLosslessReader();
    CLosslessReader(const CLosslessReader&) = delete;
    CLosslessReader& operator=(const CLosslessReader&) = delete;
    virtual ~CLosslessReader();

    // Copies up to `count` compressed bytes into `buffer`; the bytes copied, 0 or less once the
    // data have ended.
    virtual int32_t ReadData(uint8_t* buffer, int32_t count) = 0;

    // The frame the caller's destination is made for: rows of x x nf samples. A stream with
    // another frame fails its start, so a header never makes Decode write more than this frame.
    void SetExpectedFrame(uint16_t x, uint16_t y, uint8_t precision, uint8_t nf);

    // Writes the next `limit` samples (unsigned 16-bit, rows one after another) to `destination`;
    // 0 means all remaining rows. The rest of a row beyond the limit is kept and handed out first
    // by the next call. 0 on success; -1 for a stream that cannot be decoded (also on every call
    // after a failed start), for a wrong restart marker (that call only) and for data that end
    // before the rows asked for (after handing out the whole rows before); 1 for a scan of
    // several components that this reader cannot lay out.
    int32_t Decode(uint16_t* destination, int32_t limit);
    // Empties the bit buffer, builds the decoding tables and restarts the restart count, as the
    // first Decode does after reading the headers.
    void PrepareDecoding();

    int32_t GetRowsHandedOut() const { return fRowsOut; }
    int32_t GetSpilledSamples() const { return fSpillCount; }
    // A code of a selection-8 row matched no table entry: that row and every later one were not
    // decoded.
    bool HadBadCode() const { return fBadCode; }

    struct sHuffman;

private:
    int32_t Start();
    int32_t ReadByte();                  // -1 once the source has ended
    int32_t Read16();
    bool Refill(int32_t keep);           // keeps `keep` bytes before the position in front
    int32_t ProcessTables();             // the marker that ended them, -1 when the data ended
    bool ReadHuffmanSegment();
    void SwapToWords();
    void FillBits();
    uint32_t DecodeSymbol();
    uint32_t TakeBits(int32_t n);
    bool DecodeRow8(uint16_t* row);
    bool DecodeStandardRow(uint16_t* row, const uint16_t* above, bool firstLine);
    int32_t ReadRestartMarker();
    void HandOut(const uint16_t* row);

    // Expected frame.
    bool fExpectSet = false;
    uint16_t fExpectedX = 0, fExpectedY = 0;
    uint8_t fExpectedP = 0, fExpectedNf = 0;
    // Frame and scan.
    int32_t fPrecision = 0, fHeight = 0, fWidth = 0, fComponents = 0;
    int32_t fComponentId = 0, fH = 0, fV = 0;
    int32_t fScanComponents = 0, fTableId = 0, fSelection = 0, fPointTransform = 0;
    int32_t fRowSamples = 0;
    std::unique_ptr<sHuffman> fTable;
    // Restarts.
    int32_t fRestartInterval = 0, fRestartRows = 0, fRowsToRestart = 0, fNextMarker = 0;
    bool fFirstLineNext = true;
    // Input: a front area for bytes pushed back, then one block.
    static constexpr int32_t kFront = 8;
    static constexpr int32_t kBlock = 4096;
    uint8_t fInput[kFront + kBlock] = {};
    int32_t fPosition = kFront, fEnd = kFront;
    bool fSourceEnded = false;
    // Bits, most significant first; fPhantom counts zero bits fed after the source ended.
    uint64_t fBits = 0;
    int32_t fBitCount = 0;
    int32_t fPhantom = 0;
    bool fMarkerHit = false;             // zero bits are fed until the marker is read
    bool fWordSwap = false;
    bool fStarted = false;
    int32_t fStartResult = 0;
    bool fBadCode = false;
    bool fDataEnded = false;             // a row needed bits beyond the data: final failure
    // Rows.
    std::unique_ptr<uint16_t[]> fPrevious, fCurrent;
    // Output of the current call.
    uint16_t* fDestination = nullptr;
    int64_t fLimit = 0, fWritten = 0;
    int32_t fRowsOut = 0;
    std::unique_ptr<uint16_t[]> fSpill;
    int32_t fSpillCount = 0, fSpillOffset = 0;
};

// Reads from a stream (none: no data).
class CLosslessReaderStream : public CLosslessReader {
public:
    explicit CLosslessReaderStream(CStream* stream) : fStream(stream) {}
    int32_t ReadData(uint8_t* buffer, int32_t count) override;

private:
    CStream* fStream;
};
