#pragma once
// The moiré filter on the 16-bit Bayer mosaic, before demosaicing. It estimates the true local
// colour of the regions that the moiré mask marks: every 2 x 2 quad under a marked mask cell is
// replaced, in a working copy, by a selective average of similar quads found along the run of
// marked cells around it, blended with the unfiltered quad where the mask lies just above its
// threshold. Per cell of a chroma grid it then measures the green mean over the red mean and
// over the blue mean of the filtered copy: the moiré chroma, which the correlation demosaic
// reads where it interpolates the missing colours of marked regions. Cells whose colour ratios
// are implausible are cleared in the caller's mask.
//
// The mosaic is one channel of 16-bit samples in rows without gaps, red at even row and even
// column, blue at odd row and odd column, Green1 beside red in its row, Green2 below red. A quad
// at (i, j), i and j even, holds P00 = R (i, j), P01 = G1 (i, j+1), P10 = G2 (i+1, j) and
// P11 = B (i+1, j+1). The mask holds one byte of moiré strength (0..255) per fMaskGridSize x
// fMaskGridSize block, in rows exactly its width long.
//
// Two loops fill the copy: the plain loop and the tiled vector loop, which treats eight quads at
// once with its own, looser test arithmetic and does not reproduce the plain loop's output.
#include <cstdint>

class CGenImage;
class CGridMap;
class CMosaicImage;
class CTaskQueues;

class CBayerMoireFilter {
public:
    // smallExtent is the search extent of moderately marked cells (16 x level); thrLo and thrHi
    // are accepted for the caller's record, the blend ramp always spans maskThr - 8 .. maskThr + 8.
    // A grid size below 2 or odd is the caller's error: it is logged and Run answers null.
    CBayerMoireFilter(CGenImage* mosaic, CGenImage* mask, int32_t smallExtent, int32_t level, int32_t maskGridSize,
                      int32_t maskThr, int32_t thrLo, int32_t thrHi, bool filterChroma, int32_t chromaThr, bool useSimd,
                      CTaskQueues* queues);
    CBayerMoireFilter(const CBayerMoireFilter&) = delete;
    CBayerMoireFilter& operator=(const CBayerMoireFilter&) = delete;
    ~CBayerMoireFilter();

    // Filters the copy with the vector loop (fUseSimd) or the plain one, then builds the moiré
    // chroma over the grid's cells (two float channels) and smooths it when fFilterChroma is
    // set. The caller owns the answer, an image wrapping the grid's cells: deleting it leaves
    // them. Null when the loop cannot run (the inputs are not as described above) or the grid is
    // not one of two float channels. A cancel ends early and still answers the chroma image.
    CGenImage* Run(CGridMap* chromaGrid);

    // The plain loop: fills fFiltered and answers it; null when the inputs cannot be filtered.
    CGenImage* MoireLoop();
    // The selective average of the quad whose top-left sample is at src (in the unfiltered
    // mosaic) over the window left..right (inclusive) by up..down (exclusive), in samples from
    // the quad; out receives P00, P01, P10, P11. src points into fMosaic and maskCell at the
    // quad's cell of fMask. Candidates whose 3 x 3 neighbourhood would leave the mosaic, or whose
    // cell lies outside the mask, are not considered.
    void FilterMoireQuad(const uint16_t* src, uint16_t out[4], int32_t width, const uint8_t* maskCell, int32_t left,
                         int32_t right, int32_t up, int32_t down) const;
    // The filtered value f blended with the unfiltered o for a quad of mask value v.
    uint16_t Blend(uint16_t filtered, uint16_t unfiltered, int32_t maskValue) const;
    // True when the quad's colour ratios could belong to a real colour.
    bool IsPlausibleQuad(uint16_t r, uint16_t g1, uint16_t g2, uint16_t b) const;
    // Fills the moiré chroma over the grid's cells and answers it (the caller owns the image,
    // not the cells); null without a grid of two float channels.
    CGenImage* CreateMoireChroma(CGridMap* chromaGrid);
    // Smooths the marked cells of the moiré chroma in place over 5 x 5 cells.
    void FilterMoireChroma(CGenImage* moireChroma);

    // The tiled vector loop: fills fFiltered and answers it; null when the inputs cannot be
    // filtered.
    CGenImage* MoireLoop_Simd();
    // The N output columns of the tile whose first quad lies at image column tileStart, in groups
    // of eight quads. tile points at the tile's first row (image row i - a - 2, column
    // tileStart - a, a = fSmallExtent); out holds two rows of N samples. lastColumn is W - 2.
    void SIMDTileInnerLoop(const uint16_t* tile, int32_t tileWidth, int32_t columns, int32_t maskCellRow,
                           int32_t tileStart, int32_t lastColumn, int32_t verticalLimit, uint16_t* out);
    // One quad of the tile with the group's window (the plain quad filter without the mask test
    // of the candidates); out is the quad's place in the first output row, the second row lies
    // `columns` (16, 32 or 48) further on.
    void FilterMoireQuadTile(const uint16_t* tileQuad, uint16_t* out, int32_t tileWidth, int32_t columns, int32_t left,
                             int32_t right, int32_t up, int32_t down) const;

    // Lane tolerances of a group of eight quads: [position][lane], positions P00, P01, P10, P11.
    struct sLaneTolerances {
        int16_t fCentre[4][8];
        int16_t f3x3[4][8];
        int16_t fGroupA[4][8];   // red and blue: the edge neighbours; greens: the left-right pair
        int16_t fGroupB[4][8];   // red and blue: the diagonals;       greens: the up-down pair
    };
    // The eight-lane kernel over a group whose first quad is at tileQuad (tile coordinates),
    // writing the eight filtered quads into out (first row) and out + columns (second row).
    // The SSE2 form and its scalar twin give the same samples.
    static void FilterMoireQuads8(const uint16_t* tileQuad, int32_t tileWidth, int32_t left, int32_t right, int32_t up,
                                  int32_t down, int32_t rowStep, const sLaneTolerances& tolerances, uint16_t* out,
                                  int32_t columns);
    static void FilterMoireQuads8Scalar(const uint16_t* tileQuad, int32_t tileWidth, int32_t left, int32_t right,
                                        int32_t up, int32_t down, int32_t rowStep, const sLaneTolerances& tolerances,
                                        uint16_t* out, int32_t columns);
    // The tile geometry of a small extent: tile width and output columns per tile.
    static void TileGeometry(int32_t smallExtent, int32_t& tileWidth, int32_t& columns);

    double fSimilarityTol;
    double fSimilarityTolNeg;
    double fGroupUpperFactor = 0.5;
    double fGroupLowerFactor = -2.0;
    double fCentreUpperFactor = 0.5;
    double fCentreLowerFactor = -2.0;
    double fMaxGreenRatio = 14.0;
    double fMinGreenRatio = 1.0 / 14;
    double fMaxRedBlueRatio = 28.0;
    double fMinRedBlueRatio = 1.0 / 28;
    double fRatioOffset = 8.0;
    int32_t fSmallExtent;
    int32_t fMaxExtent;
    int32_t fMargin = 16;
    int32_t fMaskThr;
    int32_t fStrongThr;
    int32_t fThrLo;
    int32_t fThrHi;
    int32_t fChromaThr;
    int32_t fMaskGridSize;
    int32_t fMaskWidth = 0;
    int16_t fTolCap3x3 = 8192;
    int16_t fTolCapGroup = 8192;
    int16_t fTolCapCentre = 8192;
    bool fFilterChroma;
    bool fUseSimd;
    CTaskQueues* fQueues;
    uint32_t fProgressCount = 0;
    CGenImage* fMosaic;
    CGenImage* fMask;
    CMosaicImage* fFiltered = nullptr;

private:
    // The mask value of cell (row, column); cells outside the mask count as unmarked.
    int32_t MaskAt(int32_t row, int32_t column) const;
    void ClearMaskCell(int32_t row, int32_t column);
    // The row and column step and window of a search, as FilterMoireQuad chooses them.
    static int32_t SearchStep(int32_t& low, int32_t& high);
    // The scans along the run of marked cells around cell (row, column): the horizontal window
    // within `horizontal` and the vertical one within `vertical` samples.
    void ScanWindow(int32_t row, int32_t column, int32_t horizontal, int32_t vertical, int32_t& left, int32_t& right,
                    int32_t& up, int32_t& down) const;
    // Asks for a cancel and reports progress after row `row`; true when the work is to stop.
    bool PollQueues(int32_t row);
    // True when the inputs are as the loops need them (logged otherwise).
    bool CanFilter() const;

    bool fUsable = true;
};
