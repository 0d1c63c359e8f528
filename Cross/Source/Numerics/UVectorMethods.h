#pragma once
// The table of per-line pixel kernels. A processor-specific subclass replaces single kernels;
// exactly one object exists, a CVectorMethodsSSE2 made before the program's entry runs and
// reached through gVectorMethods. Kernels work on caller-owned buffers; `count` is a number of
// pixels (RGB triples of 16-bit samples) or of samples. Matrices are nine floats, row by row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

class CBitMap32Buffer;
class CColorCorrection;
class CFFTWorkspace;

// Called for a sample of 65000 or more before it is processed.
using tSaturationCallback = void (*)(void* context, int32_t index, const int16_t* correction,
                                     uint16_t correctionScale);

// The dark tables SubtractDarkCorrected reads, indexed by column: rows below a column's split
// entry take the second table, the others the first. Without split entries no dark value is
// taken from the tables.
struct sDarkTable {
    const uint16_t* fFirst = nullptr;
    const uint16_t* fSecond = nullptr;
    const int32_t* fSplit = nullptr;
};

struct sLineParams {
    CBitMap32Buffer* fSaturation = nullptr;
    const sDarkTable* fDark = nullptr;
    int32_t fCorrectionScale = 0;
    int32_t fGainShift = 0;
    int32_t fRowOffset = 0;
    int32_t fColumnOffset = 0;
};

class CVectorMethods {
public:
    CVectorMethods();
    virtual ~CVectorMethods();

    virtual void Prepare();
    // Subtracts the dark line and a scaled correction from a line of two interleaved colours,
    // applies gain and multiplier per colour and sums the results per colour.
    virtual void SubtractDarkLine(uint16_t* raw, const int16_t* correction, const uint16_t* gain,
                                  int32_t count, uint16_t* dark, int16_t darkIncrement,
                                  uint16_t correctionScale, int32_t* sums, const uint32_t* multipliers,
                                  tSaturationCallback callback, void* context) const;
    virtual void ApplyColorMatrixClamped(uint16_t* destination, const uint16_t* source, int32_t count,
                                         const float* m) const;
    virtual void SetupFFT2D(int32_t n1, int32_t n2);
    virtual void ReleaseFFT2D();
    virtual bool RealFFT2D(int32_t n1, int32_t n2, bool inverse, double** rows);
    virtual void ScaleHighlights4(uint32_t* out, const uint32_t* reference, const uint32_t* value,
                                  const uint32_t* base) const;
    // No clamping: the low 16 bits of each converted value are stored.
    virtual void ApplyColorMatrix(uint16_t* destination, const uint16_t* source, int32_t count,
                                  const float* m) const;
    // `lines`: two above, the centre, two below; each reaches two pixels beyond the run.
    virtual void ApplyColorMatrixSharpened(uint16_t* destination, const uint16_t* const* lines,
                                           int32_t count, const float* m, const float* weights,
                                           float amount) const;
    // Four centre pixels; the lines reach one pixel beyond them on either side.
    virtual void InterpolateColorRatios(int32_t* out1, int32_t* out2, const int16_t* above,
                                        const int16_t* centre, const int16_t* below) const;
    virtual void InterpolateColorRatios2(int32_t* out1, int32_t* out2, const int16_t* above,
                                         const int16_t* centre, const int16_t* below) const;
    virtual void ApplyColorMatrixDesaturate(uint16_t* destination, const uint16_t* source, int32_t count,
                                            const float* m, const float* luminanceWeights, float darkOffset,
                                            float darkKnee, float neutralLow, float neutralHigh) const;
    virtual void SubtractDarkScaled(CBitMap32Buffer* saturation, uint16_t* raw, uint16_t black,
                                    uint16_t bleedFactor, uint16_t* bleed, int32_t correctionScale,
                                    const int16_t* correction, const uint16_t* gain, int32_t gainShift,
                                    int32_t count, int32_t row) const;
    virtual void SetLineParams(sLineParams& params, CBitMap32Buffer* saturation, const sDarkTable* dark,
                               int32_t correctionScale, int32_t gainShift, int32_t rowOffset,
                               int32_t columnOffset) const;
    virtual void SubtractDarkCorrected(const sLineParams& params, const uint16_t* dark, uint16_t* raw,
                                       uint16_t bleedFactor, uint16_t black, uint16_t* bleed,
                                       const int16_t* correction, const uint16_t* gain, int32_t count,
                                       int32_t row) const;
    // Groups of four pairs of which the second value of each pair is used.
    virtual void MinMaxNeighbours(uint16_t* maximum, uint16_t* minimum, uint16_t* mean, const uint16_t* current,
                                  const uint16_t* reference, const uint16_t* base) const;
    // Weights (up, left, centre, right, down) per parity; the centre line reaches one sample
    // beyond the run on either side.
    virtual void Filter5Point(uint16_t* destination, const uint16_t* above, const uint16_t* centre,
                              const uint16_t* below, const int16_t* evenWeights, const int16_t* oddWeights,
                              int32_t shift, int32_t count) const;
    // The raw colour correction of `count` pixels in double precision, one pixel at a time.
    // `noDesaturation` switches the luminance desaturation off.
    virtual void ColorCorrectLine(const CColorCorrection& correction, uint16_t* destination,
                                  const uint16_t* source, int32_t count, bool noDesaturation) const;

private:
    std::unique_ptr<CFFTWorkspace> fFFT;
};

// Four pixels per step in single precision where the record allows it; the plain kernels
// keep the rest (the remainder of a run, and everything the record does not allow). Where the
// processor has AVX2 (and useAvx2 is left set), the colour correction takes eight pixels per
// step first, each pixel as the four-pixel step gives it.
class CVectorMethodsSSE2 : public CVectorMethods {
public:
    explicit CVectorMethodsSSE2(bool useAvx2 = true);
    void ApplyColorMatrix(uint16_t* destination, const uint16_t* source, int32_t count,
                          const float* m) const override;
    void ColorCorrectLine(const CColorCorrection& correction, uint16_t* destination, const uint16_t* source,
                          int32_t count, bool noDesaturation) const override;

private:
    bool fUseAvx2;
};

extern CVectorMethods* gVectorMethods;

// True when the record's chroma grid holds all the nodes of its ranges, at least 2 x 2. A record
// without one corrects with the identity grid: chroma passes unchanged, unclamped.
bool ChromaGridUsable(const CColorCorrection& correction);

// The per-pixel model of the colour correction from the grey protection on, giving the output
// channels before the tone table: grey protection, luminance desaturation (when asked for), the
// chroma grid at the chroma normalised by luminance, and the way back to RGB. Prepared once from
// a record, then one call per pixel; the line kernel's plain path and the correction's
// hue-saturation map and colour cube all go through it.
struct sColorCorrectModel {
    sColorCorrectModel(const CColorCorrection& correction, bool desaturate);

    // (r, g, b) is the pixel the grey protection judges; y (> 0), cb and cr its luminance and
    // chroma rows on the 16-bit scale.
    void Correct(double r, double g, double b, double y, double cb, double cr, double out[3]) const
    {
        const double m = (r + g + b) / 3;
        const double deviation = std::max({std::fabs(r - m), std::fabs(g - m), std::fabs(b - m)});
        double f = 1;
        if (m * fGreyHigh > deviation)
            f = (deviation / m - fGreyLow) / (fGreyHigh - fGreyLow);
        double x = cb * (fScale / y);
        double z = cr * (fScale / y);
        double A = x, B = z;
        if (fGrid) {
            x = std::max(std::min(x - fCbStart, fXMax), 0.0);
            z = std::max(std::min(z - fCrStart, fYMax), 0.0);
            const int32_t ix = int32_t(x), iz = int32_t(z);
            const double fx = x - ix, fz = z - iz;
            const double* e00 = fTable + 2 * (ix + iz * fWidth);
            const double* e01 = e00 + 2;
            const double* e10 = e00 + 2 * fWidth;
            const double* e11 = e10 + 2;
            A = (e00[0] * (1 - fx) + e01[0] * fx) * (1 - fz) + (e10[0] * (1 - fx) + e11[0] * fx) * fz;
            B = (e00[1] * (1 - fx) + e01[1] * fx) * (1 - fz) + (e10[1] * (1 - fx) + e11[1] * fx) * fz;
        }
        if (fDesaturate) {
            const double l = y * Brightest(A, B);
            const double c = l > fDesatFull   ? 1.0
                             : l > fDesatKnee ? (fDesatB * l + fDesatA * l * l) + fDesatC
                                              : fDesatSlope * l;
            f = std::min(c, f);
        }
        const double k = std::max(0.0, f);
        A = A * k * y;
        B = B * k * y;
        out[0] = (y + fBack[0] * A) + fBack[1] * B;
        out[1] = (y + fBack[2] * A) + fBack[3] * B;
        out[2] = (y + fBack[4] * A) + fBack[5] * B;
    }

    // The shadow desaturation takes the colour noise out of dark pixels, and judges how dark a
    // pixel is by its brightest channel with its chroma whole (per unit of luminance here, from
    // the grid's chroma a and b): for a grey that is its luminance, but a saturated blue has a
    // fraction of its blue channel's level as luminance, and judged by that alone a clearly
    // lit blue lost its chroma and went to a dark grey, nearly black.
    double Brightest(double a, double b) const
    {
        const double most = std::max({fBack[0] * a + fBack[1] * b, fBack[2] * a + fBack[3] * b,
                                      fBack[4] * a + fBack[5] * b});
        return 1 + std::max(most, 0.0);
    }

    double fScale;          // the grid's chroma scale
    double fBack[6];        // columns 1 and 2 of the way back, over the scale, row by row
    bool fGrid;             // false: the identity grid, chroma passes unclamped
    int32_t fWidth;         // nodes per grid row
    double fCbStart, fCrStart, fXMax, fYMax;
    const double* fTable;
    double fGreyLow, fGreyHigh;
    bool fDesaturate;
    double fDesatFull, fDesatKnee, fDesatA, fDesatB, fDesatC, fDesatSlope;
};

// Line helpers outside the table.
double Median3(double a, double b, double c);
// 0xFFFF samples set their bit (most significant first within 32-bit words) in `mask`.
void SubtractDarkMarkBits(uint16_t* out, const uint16_t* raw, uint32_t* mask, const uint16_t* gain,
                          const int16_t* correction, uint16_t black, int32_t correctionScale, int32_t shift,
                          int32_t count);
// Weights a, b, c, d, e, f, g, h, l, m; `stride` samples between rows.
void CrossFilterPairs(uint16_t* out, const uint16_t* line, int32_t stride, const int32_t* weights, int32_t count);
// Even and odd sums of each block of `blockSize` samples into consecutive pairs of `sums`.
void SumBlockPairs(uint32_t* sums, const uint16_t* line, int32_t blockSize, int32_t count, bool accumulate);
void ScaleRGBFixed(double* rgb);
void ApplyFixedRGBMatrix(double* rgb);
