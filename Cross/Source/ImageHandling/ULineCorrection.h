#pragma once
// The line path: an image corrected one line at a time, so that images of any size pass through
// a fixed amount of memory. A line is width x 3 unsigned 16-bit samples, interleaved R, G, B,
// 14-bit values. `CLineBuffer` is the ring of source lines in front of the correction;
// `CLineCorrection` applies, per line and in this order, the pixel step, the correction's channel
// tables, the selective colour correction, mirroring, the sharpening and blur filter and the grey
// mix, and hands the result to a line handler.
#include <cstdint>
#include <memory>
#include <vector>

class CBufferedCurve;
class CColorManager;
class CImageCorrection;
class CImageData;
class CLineHandler;
class CPixelCorrection;
class CSharpenAndBlur;
class CStream;
struct sSelectiveColorTable;

class CLineBuffer {
public:
    // Capacity = budget / (width x 6) slots. A failed allocation is tried again at half the
    // capacity while the capacity that failed was at least 6.
    CLineBuffer(uint32_t width, uint64_t budget);
    CLineBuffer(const CLineBuffer&) = delete;
    CLineBuffer& operator=(const CLineBuffer&) = delete;
    virtual ~CLineBuffer();

    // A block that can hold at least one line: a ring of fewer than 2 slots holds none, and
    // every push into it would be dropped.
    bool IsValid() const { return fLines != nullptr && fCapacity >= 2; }
    bool IsEmpty() const { return fWriteIndex == fReadIndex; }
    bool IsFull() const { return fCapacity == 0 || NextIndex(fWriteIndex) == fReadIndex; }
    // Copies one line into the write slot; dropped when the buffer is full.
    void Push(const uint16_t* line);
    // A line filled in place: the write slot (null when the buffer is full or has no block),
    // then CommitPush takes it as Push takes a copy. A slot not committed holds no line.
    uint16_t* GetPushSlot() { return fLines && !IsFull() ? fLines + size_t(fWriteIndex) * fSamplesPerLine : nullptr; }
    void CommitPush()
    {
        if (fLines && !IsFull())
            fWriteIndex = NextIndex(fWriteIndex);
    }
    // The slot at the read index; the index advances only when the buffer is not empty.
    uint16_t* Pop();
    uint8_t GetFreePercent() const;
    uint32_t NextIndex(uint32_t index) const { return index + 1 >= fCapacity ? 0 : index + 1; }
    uint32_t GetCapacity() const { return fCapacity; }

    // The allocator, replaceable by tests to make it fail; answers null on failure.
    using tAllocate = void* (*)(size_t bytes);
    static void SetAllocator(tAllocate allocate);

private:
    uint16_t* fLines = nullptr;
    uint32_t fCapacity = 0;
    uint32_t fWriteIndex = 0;
    uint32_t fReadIndex = 0;
    uint32_t fSamplesPerLine = 0;
};

class CLineCorrection {
public:
    // Export form: the hub's correction and colour manager; with a stream, the handler of the
    // correction's mode.
    CLineCorrection(uint32_t width, CImageData* imageData, CStream* stream, CPixelCorrection* pixelCorrection,
                    int32_t kept);
    // Preview form: everything from the arguments; the handler writes 16-bit RGB into memory.
    CLineCorrection(uint32_t width, CImageCorrection* correction, CImageData* imageData, CColorManager* colorManager,
                    CLineHandler* handler, int32_t kept, double zoom);
    // Curve form: in curve mode a negative-film curve and a plain filter with fixed parameters;
    // otherwise the export form's set-up with the given handler and pixel correction.
    CLineCorrection(uint32_t width, CImageData* imageData, CLineHandler* handler, CPixelCorrection* pixelCorrection,
                    bool curveMode, int32_t kept, double zoom);
    CLineCorrection(const CLineCorrection&) = delete;
    CLineCorrection& operator=(const CLineCorrection&) = delete;
    virtual ~CLineCorrection();

    // Corrects one line: the handler's result, 0 without a handler, -1 (0 in curve mode) while
    // the filter still fills its window.
    int16_t CorrectLine(const uint16_t* source);
    // Emits the lines the filter holds back and finishes the handler: the last failed result of
    // those lines, else the handler's Finish.
    int16_t Flush();
    void Reconfigure(uint32_t width, int32_t kept, double zoom);
    void SetCopyTarget(uint16_t* line) { fCopyTarget = line; }
    // The first step of every line (not owned); null falls back to the image data's.
    void SetPixelCorrection(CPixelCorrection* pixelCorrection) { fPixelCorrection = pixelCorrection; }
    bool DrainOne();
    void SetMirrorAllowed(bool allowed) { fMirrorAllowed = allowed; }
    uint16_t GetDelay() const { return fDelay; }
    CLineHandler* GetLineHandler() const { return fLineHandler.get(); }
    CSharpenAndBlur* GetFilter() const { return fFilter.get(); }

    // The line handler of an image mode, initialised (the threshold for line art).
    static CLineHandler* NewLineHandler(int32_t mode, CImageData* imageData, CStream* stream, uint32_t width,
                                        uint16_t threshold);

private:
    void SetUp(uint32_t width, double zoom);
    void LoadTables();
    void Mirror();
    void GrayMix();
    int16_t Emit();

    CColorManager* fColorManager = nullptr;
    CImageCorrection* fCorrection = nullptr;
    CImageData* fImageData = nullptr;
    std::unique_ptr<CLineHandler> fLineHandler;
    std::unique_ptr<CSharpenAndBlur> fFilter;
    const uint16_t* fTables[3] = {nullptr, nullptr, nullptr};
    std::vector<uint16_t> fWorkLine;
    uint32_t fWidth = 0;
    std::vector<uint16_t> fOutputLine;
    uint16_t* fCopyTarget = nullptr;
    CPixelCorrection* fPixelCorrection = nullptr;
    std::unique_ptr<CBufferedCurve> fCurve;
    uint16_t fDelay = 0;
    uint16_t fDrainCount = 0;
    bool fCurveMode = false;
    bool fMirrorAllowed = true;
    bool fVectorTables = false;
    std::unique_ptr<sSelectiveColorTable> fSelective;
    int32_t fKept = 0;
    int16_t fLastResult = 0;
};
