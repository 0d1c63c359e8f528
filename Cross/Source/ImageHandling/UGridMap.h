#pragma once
// Values measured on a coarse regular grid of cells laid over a Bayer image, one value per cell
// and per stored colour channel, interpolated bilinearly at any pixel. The raw corrections fill
// and save such maps; the demosaicing reads them row by row: Setup_Y once per image row, then
// GetValueAt per pixel. A cell's value stands for its centre, origin + cell / 2.
#include <cstdint>
#include <memory>

class CGridMap {
public:
    // Empty, weights -1.
    CGridMap();
    // Cells across = ceiling(width / cell width), down = ceiling(height / cell height); one
    // channel for each non-zero byte of the mask (Red, Green1, Green2, Blue).
    CGridMap(int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight, int32_t originX, int32_t originY,
             const uint8_t channelMask[4], int32_t elementType);
    // Cells across = width / cell width + 1, down = height / cell height + 1; the first
    // `channels` mask entries set.
    CGridMap(int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight, int32_t originX, int32_t originY,
             int32_t channels, int32_t elementType);
    // Both constructors zero the grid and the statistics, and throw the integer 1 for an element
    // type other than 1, 3, 5 or 6, or for a geometry that makes no grid (a cell side or size
    // not positive, or more values than memory can address).
    CGridMap(const CGridMap&) = delete;
    CGridMap& operator=(const CGridMap&) = delete;
    ~CGridMap();

    // Chooses the two grid rows around image row y and their weights. Rows beyond the last
    // cell centre take the last grid row. False only for a map without a grid.
    bool Setup_Y(int32_t y);
    // The value of stored channel `channel` at (x, the row of Setup_Y), read as 32-bit floats.
    // A neighbour whose mask byte is clear is not used; a neighbour of value 0 (not above 2^-23)
    // is dropped, its mask byte cleared, and the remaining weights renormalised. 0 when nothing
    // usable remains. `used` counts the neighbours used.
    float GetValueAt(int32_t x, int32_t channel, uint8_t mask[4], int32_t& used) const;

    // The text file name + ".txt": geometry, mask, element type, one statistics line per channel,
    // then one line of fRowSamples values per grid row. It replaces an existing file only once
    // written whole. 0, or -1 when it cannot be written.
    int32_t WriteToFile(const char* name) const;
    // Reads such a file into this map; 0, or -1 (the map as it was) for a missing or damaged file.
    int32_t ReadFromFile(const char* name);

    int32_t fNbOfGridPoints_X = 0;
    int32_t fNbOfGridPoints_Y = 0;
    int32_t fResX = 0;
    int32_t fResY = 0;
    int32_t fabsOfsX = 0;
    int32_t fabsOfsY = 0;
    int32_t fCentreX = 0;
    int32_t fCentreY = 0;
    int32_t fNbChannels = 0;
    int32_t fRowSamples = 0;
    int32_t fRowBytes = 0;
    uint8_t fChannelMask[4] = {0, 0, 0, 0};
    std::unique_ptr<float[]> fMinimum;
    std::unique_ptr<float[]> fMaximum;
    std::unique_ptr<float[]> fMean;
    std::unique_ptr<float[]> fStdDev;
    int32_t fElementType = 0;
    // Cells row by row, the channels of a cell together. Never smaller than one float per value,
    // since the interpolation and the file read every element type as floats. From the C
    // allocator, zeroed (NewCells).
    struct sFreeCells {
        void operator()(uint8_t* cells) const;
    };
    std::unique_ptr<uint8_t[], sFreeCells> fGrid;
    const float* fTopRow = nullptr;
    const float* fBottomRow = nullptr;
    double fYTopWeight = -1;
    double fYBotWeight = -1;

    // The values as floats, cell (x, y) channel c at [(y x fNbOfGridPoints_X + x) x fNbChannels + c].
    float* GetValues() const { return reinterpret_cast<float*>(fGrid.get()); }

    // `bytes` of zeroed cells, null when the memory cannot be had. Fresh pages from calloc are
    // zero already, so a large grid is not written a first time just to clear it.
    static std::unique_ptr<uint8_t[], sFreeCells> NewCells(size_t bytes);

private:
    void Build(int64_t across, int64_t down, int32_t cellWidth, int32_t cellHeight, int32_t originX,
               int32_t originY, int32_t elementType);
};

// How many cells of about `small` fit in `large`: (large / small + 0.1) truncated. `large` below
// `small` or a result below 1 is a programming error that stops the program.
int32_t GridSize(int32_t large, int32_t small);
