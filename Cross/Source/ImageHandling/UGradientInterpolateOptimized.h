#pragma once
// The gradient interpolation in float planes, row by row, so that the per-pixel work can run in
// vector kernels. This class owns the planes, the order of the row passes, the local row ratios,
// the sharpening, the float chroma filters and the conversion to the 16-bit output planes; the
// per-row work is twelve inner kernels that a subclass supplies.
//
// Two subclasses exist: CGradientInterpolateSSE2, the default interpolator, and
// CGradientInterpolateScalar, which computes exactly what each SSE2 lane computes, one sample at
// a time. The scalar class serves machines without SSE2 and is the oracle of the SSE2 kernels;
// the only outputs in which the two may differ are those the SSE2 kernels compute through the
// processor's approximate reciprocal (about 12 bits), which the scalar class replaces by an exact
// division.
//
// Lane semantics shared by both (where they differ from the plain interpolator):
// - gradients are built from fDetail >> 2 and the mosaic >> 3, summed in 16 bits saturating at
//   32,767; thresholds are max(floor, max(x, 8)) with the floors 50 and 400 (divided by a gain);
// - means multiply a float sum by a table of the reciprocals of 1 to 8;
// - colour completion weighs by |dG| + 1 and adds 1 to every denominator.
#include "UGradientInterpolate.h"

#include <algorithm>
#include <vector>

class CGradientInterpolateOptimized : public CGradientInterpolate {
public:
    CGradientInterpolateOptimized(int32_t width, int32_t height, int32_t noise, double gain);
    ~CGradientInterpolateOptimized() override;

    bool IsReady() override;
    void InterpolateRGB(const uint16_t* mosaic, int32_t width, int32_t height) override;
    void FinishOutput(int32_t width, int32_t height, int32_t centreX, int32_t centreY) override;

    // The float colour planes of the last tile, stride GetTileWidth().
    const float* GetRedPlaneF() const { return fRedF.data(); }
    const float* GetGreenPlaneF() const { return fGreenF.data(); }
    const float* GetBluePlaneF() const { return fBlueF.data(); }
    const float* GetLumaPlaneF() const { return fLumaF.data(); }

    // For tests: when not negative, the constructor fails as if out of memory after allocating
    // this many of its float planes.
    static int32_t sPlanesBeforeFailure;

    // The per-row kernels, in the order of the passes. Row indices are tile rows; `width` is the
    // rounded tile width. The kernels read and write the planes below.
    // Ratios at both greens of every cell of the row pair (j, j + 1); a dark green takes the
    // local row ratio: gr[k] between reds, gb[k] between blues, k = column / 2.
    virtual void EstimateGreenRatios(int32_t row, int32_t width, const float* gr, const float* gb) = 0;
    virtual void RatioAtRed(int32_t row, int32_t width) = 0;
    virtual void RatioAtBlue(int32_t row, int32_t width) = 0;
    virtual void RefineChromaRow(int32_t row, int32_t width) = 0;
    // Never called: the two spare kernels of the family.
    virtual void BlendRow(float* p, const float* q, const float* r, const float* s, float a, float b,
                          int32_t count) = 0;
    virtual void BuildEdgeMask(const float* luma, const float* green, float* mask, int32_t width,
                               int32_t height) = 0;
    virtual void InterpolateRedRow(int32_t row, int32_t width) = 0;
    virtual void InterpolateBlueRow(int32_t row, int32_t width) = 0;
    virtual void InterpolateBlueAtRed(int32_t row, int32_t width) = 0;
    virtual void InterpolateRedAtBlue(int32_t row, int32_t width) = 0;
    virtual void InterpolateGreensRedRow(int32_t row, int32_t width) = 0;
    virtual void InterpolateGreensBlueRow(int32_t row, int32_t width) = 0;

    // Never called by the interpolation: a chroma low-pass of the tile's w x h area steered by a
    // map of edges that the direction codes disagree with, blended in by a smoothed amount map.
    // Writes the error, threshold, amount and (above level 10) extra-filtered maps as dumps.
    void ErrorMapChromaFilter(int32_t w, int32_t h);

    // 1 / count for counts 0 to 8 (0 for 0), the table every mean multiplies by.
    static const float kReciprocals[9];

protected:
    // Sets the samples of the tile within 12 of its edges to 0.
    template <class T>
    void ClearFrame(tTilePlane<T>& plane, int32_t width, int32_t height) const
    {
        constexpr int32_t kFrame = 12;
        for (int32_t r = 0; r < height; ++r) {
            T* line = plane.data() + ptrdiff_t(r) * fTileWidth;
            if (r < kFrame || r >= height - kFrame || width <= 2 * kFrame) {
                std::fill_n(line, width, T(0));
            } else {
                std::fill_n(line, kFrame, T(0));
                std::fill_n(line + width - kFrame, kFrame, T(0));
            }
        }
    }
    void LocalRowRatios(int32_t row, int32_t width, std::vector<float>& gr, std::vector<float>& gb) const;
    // Each sample of rows first..last clamped into the range of its eight neighbours as they
    // were before the pass.
    void PeakClamp(tTilePlane<float>& plane, int32_t width, int32_t first, int32_t last);
    void Sharpen(int32_t width, int32_t height, double amount);
    void YccFilterF(int32_t width, int32_t height);
    void ChromaNoiseFilterF(int32_t width, int32_t height);
    void Output(int32_t width, int32_t height, int32_t border);

    tTilePlane<float> fMosaicF;
    tTilePlane<float> fRedF, fGreenF, fBlueF;
    tTilePlane<float> fLumaF, fRedChromaF, fBlueChromaF;
    tTilePlane<float> fLumaSmoothF, fRedMedianF, fBlueMedianF;
    // Green / other colour at each green, along the row and along the column; green / own colour
    // at each red and blue. Each value sits at its sample's position.
    tTilePlane<float> fRatioHF, fRatioVF, fRatioGF;
    tTilePlane<float> fEdgeWeightF;
    tTilePlane<float> fWorkF;
    tTilePlane<uint16_t> fSpare, fDumpImage;
    std::vector<float> fRowRatioR, fRowRatioB;   // one gr and one gb per cell of a row pair
};

// The scalar twin of the SSE2 kernels: lane by lane what they compute, with exact divisions in
// place of the approximate reciprocal.
class CGradientInterpolateScalar : public CGradientInterpolateOptimized {
public:
    using CGradientInterpolateOptimized::CGradientInterpolateOptimized;
    ~CGradientInterpolateScalar() override;

    void EstimateGreenRatios(int32_t row, int32_t width, const float* gr, const float* gb) override;
    void RatioAtRed(int32_t row, int32_t width) override;
    void RatioAtBlue(int32_t row, int32_t width) override;
    void RefineChromaRow(int32_t row, int32_t width) override;
    void BlendRow(float* p, const float* q, const float* r, const float* s, float a, float b,
                  int32_t count) override;
    void BuildEdgeMask(const float* luma, const float* green, float* mask, int32_t width, int32_t height) override;
    void InterpolateRedRow(int32_t row, int32_t width) override;
    void InterpolateBlueRow(int32_t row, int32_t width) override;
    void InterpolateBlueAtRed(int32_t row, int32_t width) override;
    void InterpolateRedAtBlue(int32_t row, int32_t width) override;
    void InterpolateGreensRedRow(int32_t row, int32_t width) override;
    void InterpolateGreensBlueRow(int32_t row, int32_t width) override;

protected:
    // The kernels' per-sample work, shared with the SSE2 class for the columns near the tile
    // edges. `first` and `last` bound the columns handled (inclusive).
    void GreenRatiosAt(int32_t row, int32_t first, int32_t last, const float* gr, const float* gb);
    void RatioAtOwnColour(int32_t row, int32_t first, int32_t last);
    void RefineChromaAt(int32_t row, int32_t first, int32_t last);
    void GreenRowAt(int32_t row, int32_t first, int32_t last);
    void OtherAtOwnColour(int32_t row, int32_t first, int32_t last);
    void GreensRowAt(int32_t row, int32_t first, int32_t last);
    // Ranges of the columns each kernel handles in a row of the tile.
    static void RatioColumns(int32_t width, int32_t& first, int32_t& last) { first = 2, last = width - 3; }
};

// Further filters of the gradient interpolators. No interpolation path calls them; they work on
// the planes handed to them (row-major, `stride` samples a row; ranges of rows and columns are
// inclusive). Planes that an operation clears or copies whole hold stride x stride samples.

// The source sharpened by 1.5 times its difference from the 5 x 5 Gaussian mean (s = 1.2), and
// limited to the range of its 3 x 3 neighbourhood and of the samples two to the left and right,
// over rows rowBorder to height - rowBorder - 1 and the columns likewise. The maximum and minimum
// lines of each source row go into their planes; when source and destination are one plane it
// is read from a whole copy in `copy`.
void UnsharpMaskClamped(const float* source, float* maxLines, float* minLines, float* copy, float* destination,
                        int32_t columnBorder, int32_t rowBorder, int32_t width, int32_t height, int32_t stride);
// A map as a headerless big-endian 16-bit file in the dump folder, under the base name of
// `name` (the part after its last backslash or slash): rows rowBorder to height - rowBorder - 1
// hold the first 8 * floor(width / 8) samples of the map, each v as 2 * clamp(round(v) >> 1, 0,
// 32767) (ties to even); every other sample is 0. `buffer` (stride x planeHeight) receives the
// samples. Nothing is reported; a file that cannot be written is left as it was.
void WriteMapDump(const char* name, const float* map, uint16_t* buffer, int32_t rowBorder, int32_t width,
                  int32_t height, int32_t stride, int32_t planeHeight);
// Red and blue chroma low-passed (fourth order, row `level` of the fixed table) into the out
// planes, and a texture mask (1024 where the texture is flat or the luminance at most 1000,
// lower on curved texture in bright parts) low-passed, then `maskValue` where it stays below 716
// and 0 elsewhere, low-passed again. `result` receives max(level, 20).
void CurvatureMaskChromaFilter(int32_t level, const uint16_t* luma, const int16_t* texture, const int16_t* redIn,
                               const int16_t* blueIn, int16_t* redOut, int16_t* blueOut, uint16_t* mask,
                               uint16_t maskValue, int32_t border, int32_t width, int32_t height, int32_t* result,
                               int32_t stride);
// The green at the red and blue sites of each cell from row and column 24 on, by local ratios of
// green to the site's colour among samples chosen with the guide; the greens of those cells are
// copied. `guideMean` receives the 15 x 15 Gaussian mean of the guide.
void GuidedGreenInterpolation(const uint16_t* mosaic, const uint16_t* guide, const int16_t* flags,
                              uint16_t* guideMean, uint16_t* output, int32_t stride, int32_t width, int32_t height);
// One site's green: its own sample times the ratio of green to its own colour over the 2R x 2R
// samples around it, among samples like it (no flag) or on the other side of the guide's mean
// (flag). The own sample when a group lacks samples; at most 65535.
uint16_t GuidedGreenRatioAt(bool flag, const uint16_t* mosaic, const uint16_t* guide, const uint16_t* guideMean,
                            int32_t stride, int32_t radius);
// Rows firstRow to height - 2 clamped in place, in raster order, into the range of their four
// axial neighbours; the first and last sample of each row stay.
void AxialPeakClampFloat(float* plane, int32_t firstRow, int32_t height, int32_t count, int32_t stride);
// 1.0 in `bright` where the narrow 9 x 9 Gaussian mean (s = 1) of the source exceeds the wide
// one (s = 3) by more than 5 % of the wide one, in `dark` where it falls short by as much.
void LocalContrastMasks(const float* source, float* bright, float* dark, int32_t columnBorder, int32_t rowBorder,
                        int32_t width, int32_t height, int32_t stride);
// A k x k kernel over width x height samples; reads k / 2 samples beyond each edge.
void ConvolveFloatPlane(const float* source, float* destination, int32_t width, int32_t height, int32_t stride,
                        const double* kernel, double norm, int32_t k);
// 100 times the amounts by which |P1 - P3| and |P2 - P4| exceed 5 % of |P1 + P3| and |P2 + P4|.
void RelativeErrorMap(const float* p1, const float* p2, const float* p3, const float* p4, float* output,
                      int32_t columnBorder, int32_t rowBorder, int32_t width, int32_t height, int32_t stride);
