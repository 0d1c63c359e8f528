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
    // allocated when the geometry is not usable: fRows then stays null.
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
