#pragma once
// Rebuilding of defective sensor columns from their neighbourhood, two rows at a time.
//
// Fine periodic texture (a 4 x 4 Walsh-Hadamard test on a grid turned by 45 degrees) is rebuilt
// with fixed 5 x 5 kernels; otherwise the gradient is measured in fourteen directions over five
// rows, the directions close to the smallest gradient each give an estimate, and their trimmed
// mean is refined with a filter along the row. Samples are unsigned 16-bit; `stride` is the
// distance of two rows in samples. v(r, c) below is the sample r rows and c columns away.
#include <cstdint>

class CXRect;

// The weighted sum of the 5 x 5 samples around `centre` (offsets -2..2 steps in each direction;
// weights row by row from the top-left), shifted right by `shift`. The sum is signed: callers
// that may see a negative sum read the answer as int32_t.
uint32_t ApplyKernel5x5(const uint16_t* centre, int32_t columnStep, int32_t rowStep,
                        const int32_t* weights, int32_t shift);

// Rebuilds the two pixels of column `column` (absolute; the row starts at column `origin`) for
// the even row `row` whose samples start at `rowPixels`: rows row and row + 1 for an even column,
// row + 1 and row + 2 for an odd one. Odd rows do nothing, and so does a column within 17 samples
// of either end of the row (the neighbourhood would not fit). With `mark` set and the pair
// holding `markRow`, the columns -1 to +2 around both pixels become 0. The debug key
// "NoColumnCorrection" and the service keyword "NOCOLUMNCORRECTION" switch the correction off;
// the keyword is looked up at most once a second (see RefreshColumnCorrectionSwitch). The rows
// from 6 above `row` to 8 below it must lie in the frame.
void CorrectColumn(int32_t origin, int32_t row, uint16_t* rowPixels, int32_t stride, int32_t column, int32_t markRow,
                   int32_t mark);

// One entry of a defect-column list.
struct sDefectColumn {
    uint16_t fColumn;
    uint16_t fType;
};
// CorrectColumn for every row of `area` (its left edge the column origin, its width the stride
// of `frame`, which holds the rows fTop to fBottom - 1) and every listed column whose type is not
// 4 or 6. Rows too close to the area's first or end row for the neighbourhood are left out.
void CorrectColumnList(uint16_t* frame, const sDefectColumn* columns, int32_t count, const CXRect& area);

// Reads the service keyword "NOCOLUMNCORRECTION" now. CorrectColumnList calls it for every frame;
// CorrectColumn on its own refreshes an answer older than a second.
void RefreshColumnCorrectionSwitch();

// Whether the neighbourhood of `pixel` is fine periodic texture.
bool HasFineTexture(const uint16_t* pixel, int32_t stride);
// The fourteen directional gradients of the first pixel (rows -2 ... +2) and of the pixel below
// it (rows -1 ... +3); with `swap` the rows of the other colour are the even ones.
void ColumnGradients(int32_t firstGradients[14], int32_t secondGradients[14], const uint16_t* first, int32_t stride,
                     bool swap);
// The refinement along the row (34 profile values, offsets -16 ... +17) and the vertical one (26
// values, offsets -12 ... +13): the new value of `pixel`, or its value when the filter is not
// taken.
uint16_t RefineAlongRow(const uint16_t* pixel, int32_t stride);
uint16_t RefineVerticalEstimate(const uint16_t* pixel, int32_t stride);

// The single measures and estimates of the direction search; s and a are +1 or -1 (a column and
// a row direction); (dr, dc) is an estimate's step in rows and columns.
int32_t VerticalGradient(const uint16_t* p, int32_t stride, int32_t s, int32_t a);
int32_t HorizontalGradient(const uint16_t* p, int32_t stride, int32_t s);
int32_t HorizontalGradientOther(const uint16_t* p, int32_t stride, int32_t s);
int32_t DiagonalGradient(const uint16_t* p, int32_t stride, int32_t s, int32_t a);
int32_t DiagonalGradientOther(const uint16_t* p, int32_t stride, int32_t s, int32_t a);
int32_t SteepGradient(const uint16_t* p, int32_t stride, int32_t s, int32_t a);
int32_t SteepGradientOther(const uint16_t* p, int32_t stride, int32_t s, int32_t a);
int64_t RatioEstimate(const uint16_t* p, int32_t stride, int32_t dr, int32_t dc);
int64_t ExtrapolationEstimate(const uint16_t* p, int32_t stride, int32_t dr, int32_t dc);
int64_t ColumnCrossEstimate(const uint16_t* p, int32_t stride);
int64_t SideRatioEstimate(const uint16_t* p, int32_t stride);

// out = a (rows x inner) times b (inner x columns), row-major.
void MultiplyIntMatrices(const int32_t* a, const int32_t* b, int32_t* out, int32_t rows, int32_t inner,
                         int32_t columns);
// The sequency-ordered Walsh-Hadamard transform H X H^T of a row-major 4 x 4 or 8 x 8 block.
void WalshHadamard4x4(const int32_t in[16], int32_t out[16]);
void WalshHadamard8x8(const int32_t in[64], int32_t out[64]);
// Marks with 1 (else 0) the pixels of `area` whose neighbourhood is fine texture; `marks` holds
// one byte per pixel of the area, row by row. Pixels closer than 3 to the frame's edges (width
// `stride`, `height` rows) are 0.
void MarkFineTexture(const uint16_t* frame, int32_t stride, int32_t height, const CXRect& area, uint8_t* marks);
