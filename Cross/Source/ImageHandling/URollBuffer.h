#pragma once
// Rolling windows of padded source rows for neighbourhood filters that work down an image one
// output row at a time. A ring of line buffers holds copies of the rows around the current
// centre row, each with a margin of made-up samples left and right; moving down one row copies
// one new source row into the ring and only rewrites the row pointers. Rows and columns beyond
// the image repeat the edge: pairs of rows and of samples for a Bayer mosaic (so the colour
// phase continues), the edge row and pixel for RGB.
//
// Sample x of the row d rows below the centre (d from -fHalf to fHalf + 1) is fRows[d][x], x
// from -margin to width + margin - 1 (for RGB times 3, plus the channel).
#include <cstdint>
#include <memory>

class CRollBuffer2 {
public:
    CRollBuffer2(const CRollBuffer2&) = delete;
    CRollBuffer2& operator=(const CRollBuffer2&) = delete;
    virtual ~CRollBuffer2();

    // Moves the window down one row; the new fRows (null for a buffer that could not be built).
    virtual uint16_t** AdvanceLine();
    // Fills the ring lines above the first source row (and the first rows themselves).
    virtual void FillTop(const uint16_t* source) = 0;
    // Copies source row `row` into ring line `line` with its margins.
    virtual void LoadLine(int32_t row, int32_t line) = 0;

    uint16_t** fRows = nullptr;
    int32_t fLineSamples = 0;
    int32_t fWriteIndex = 0;
    int32_t fPadSamples = 0;
    int32_t fNbLines = 0;
    int32_t fHalf = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    const uint16_t* fSource = nullptr;
    int32_t fLinesAdvanced = 0;
    std::unique_ptr<uint16_t*[]> fRowPointers;
    std::unique_ptr<std::unique_ptr<uint16_t[]>[]> fLines;

protected:
    // Sizes the ring for the kernel (4 x (kernel / 4) + 2 lines, the centre at 2 x (kernel / 4));
    // `repeat` is how many ring lines back a row past the bottom is copied from. Nothing is
    // allocated when the geometry is not usable or the ring would hold more than 2^28 samples:
    // fRows then stays null.
    CRollBuffer2(const uint16_t* source, int32_t width, int32_t height, int32_t kernelSize, int32_t lineSamples,
                 int32_t padSamples, int32_t repeat, bool usable);
    // Allocates and fills the ring for centre row 0. Each subclass's constructor calls it, so
    // that its own FillTop and LoadLine are the ones that run.
    void Fill();
    // Copies one ring line over another.
    void CopyLine(int32_t from, int32_t to);
    void SetRowPointers();

    int32_t fRepeat = 1;
    // Source rows already in the ring after FillTop: loading starts below them.
    int32_t fTopRowsLoaded = 0;
};

// 16-bit Bayer mosaic, `width` samples per source row. The margins hold the first and the last
// sample pair repeated, so sample -1 is sample 1 and -2 is sample 0; an odd margin's extra
// outermost sample continues the same alternation (sample -3 is sample 1). Needs at least two
// rows and two columns.
class CRollBufferBeyer : public CRollBuffer2 {
public:
    CRollBufferBeyer(const uint16_t* source, int32_t width, int32_t height, int32_t margin, int32_t kernelSize);

    void FillTop(const uint16_t* source) override;
    void LoadLine(int32_t row, int32_t line) override;

protected:
    // For subclasses that run Fill themselves.
    CRollBufferBeyer(const uint16_t* source, int32_t width, int32_t height, int32_t margin, int32_t kernelSize,
                     bool fill);
};

// Interleaved 16-bit RGB, 3 x `width` samples per source row. The margins repeat the edge pixel,
// rows past the ends the edge row.
class CRollBufferRGB : public CRollBuffer2 {
public:
    CRollBufferRGB(const uint16_t* source, int32_t width, int32_t height, int32_t margin, int32_t kernelSize);

    void FillTop(const uint16_t* source) override;
    void LoadLine(int32_t row, int32_t line) override;

    int32_t fPadPixels = 0;

protected:
    CRollBufferRGB(const uint16_t* source, int32_t width, int32_t height, int32_t margin, int32_t kernelSize,
                   bool fill);
};

// The older fixed window over a 16-bit Bayer mosaic: ten lines, rows -4 .. +5 around the centre
// row, with margins of repeated sample pairs, and two sets of pointers around a current sample
// of the centre row for 5 x 5 neighbourhoods: the same-colour samples at offsets -4, -2, 0, 2, 4
// in lines -4, -2, 0, 2, 4 and the samples at offsets -3, -1, 1, 3, 5 in lines -3, -1, 1, 3, 5.
class CRollBuffer {
public:
    enum : int32_t { kLines = 10, kCentre = 4, kMarginLeft = 4, kMarginRight = 6 };

    // The window for centre row 0: rows 0, 1, 0, 1 above it. Needs at least two rows and two
    // columns; otherwise fRows stays null.
    CRollBuffer(const uint16_t* source, int32_t width, int32_t height);
    CRollBuffer(const CRollBuffer&) = delete;
    CRollBuffer& operator=(const CRollBuffer&) = delete;
    ~CRollBuffer();

    // Moves the window down one row: the next source row goes into the oldest line; rows past
    // the bottom repeat the last two rows, keeping the row parity.
    void AdvanceLine();
    // Makes column x of the centre row the current sample. Pointer type 5 builds both sets;
    // type 4 leaves the sets as they are.
    void SetSample(int32_t x, int32_t pointerType);
    // One sample to the right, both sets rebuilt.
    void MoveRight();

    // Line d (d from -4 to 5) around the centre at fRows[d], sample x from -4 to width + 5.
    uint16_t** fRows = nullptr;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fCentreRow = 0;
    int32_t fX = 0;
    int32_t fPointerType = 5;
    const uint16_t* fSameColour[25] = {};
    const uint16_t* fOtherColour[25] = {};

private:
    void LoadLine(int32_t row, int32_t line);
    void SetRowPointers();
    void BuildSets();

    const uint16_t* fSource = nullptr;
    int32_t fLineSamples = 0;
    int32_t fOldest = 0;
    std::unique_ptr<uint16_t[]> fStore;
    uint16_t* fLines[kLines] = {};
    uint16_t* fRowPointers[kLines] = {};
};
