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

    // 1 / count for counts 0 to 8 (0 for 0), the table every mean multiplies by.
    static const float kReciprocals[9];

protected:
    // Sets the samples of the tile within 12 of its edges to 0.
    template <class T>
    void ClearFrame(std::vector<T>& plane, int32_t width, int32_t height) const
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
    void PeakClamp(std::vector<float>& plane, int32_t width, int32_t first, int32_t last);
    void Sharpen(int32_t width, int32_t height, double amount);
    void YccFilterF(int32_t width, int32_t height);
    void ChromaNoiseFilterF(int32_t width, int32_t height);
    void Output(int32_t width, int32_t height, int32_t border);

    std::vector<float> fMosaicF;
    std::vector<float> fRedF, fGreenF, fBlueF;
    std::vector<float> fLumaF, fRedChromaF, fBlueChromaF;
    std::vector<float> fLumaSmoothF, fRedMedianF, fBlueMedianF;
    // Green / other colour at each green, along the row and along the column; green / own colour
    // at each red and blue. Each value sits at its sample's position.
    std::vector<float> fRatioHF, fRatioVF, fRatioGF;
    std::vector<float> fEdgeWeightF;
    std::vector<float> fWorkF;
    std::vector<uint16_t> fSpare, fDumpImage;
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
