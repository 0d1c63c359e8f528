#pragma once
// Noise reduction of a merged multi-shot RGB image in place (16-bit R, G, B interleaved, rows
// without gaps). Each pixel becomes the mean of the window pixels whose every channel lies
// within ChannelThr of its own and whose sample sum R + G + B lies within LumaThr of its own;
// the window and both thresholds follow from the capture's noise level. The black offset is
// subtracted afterwards.
//
// The reference filter, for KY <= y < H - KY and KX <= x < W - KX: the window offsets run from
// -K in steps of Skip while below K, every test is strict, and a pixel with fewer than two
// accepted samples keeps its value; otherwise each channel gets the integer mean rounded toward
// zero. The outer KY rows and KX columns keep their values.
#include "UNoiseReduction.h"

#include <cstdint>

// The constructor's arguments. The digital gain is the ISO gain, times the sensitivity gain when
// the colour correction has a gradation curve; a six-shot merge hands its adjusted black SD and
// bias already.
struct sRGBNrParams {
    uint16_t* fImage = nullptr;           // filtered in place
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fBlackOffset = 0;
    int32_t fNoiseFilterBias = 0;
    double fCorrectedBlackStdDev = 0;
    double fIntegrationTimeMs = 0;
    double fDigitalGain = 1;
    double fAnalogGain = 1;
    bool fSignShiftHint = false;
    int32_t* fWhiteLevel = nullptr;       // may be null
    CTaskQueues* fQueues = nullptr;       // may be null
    bool fUseSimd = false;
};

// The vector loops' thresholds, compared with signed 16-bit differences: halved under the sign
// shift (the samples are always halved), saturated to 16 bits.
struct sRGBNrSimdThresholds {
    int16_t fChannel = 0;
    int16_t fLuma = 0;
};

// The dense-window filter of the simple vector loop over the blocks of eight pixels starting at
// columns x0, x0 + 8, ... below x1 of row y, kernel k (window rows y - k to y + k - 1, columns
// x - k to x + k): tests on halved samples and Y = ((((R + B + 1) >> 1) + G + 1) >> 1) >> 1, the
// single-precision mean rounded half to even. A block's window may run past the row's end into
// the next row, which must exist. The plain form is the definition; the SSE2 form answers false
// where it is not built.
void RGBNrSimpleBlocksPlain(const uint16_t* src, uint16_t* dst, int32_t width, int32_t y, int32_t x0, int32_t x1,
                            int32_t k, sRGBNrSimdThresholds t);
bool RGBNrSimpleBlocksSSE2(const uint16_t* src, uint16_t* dst, int32_t width, int32_t y, int32_t x0, int32_t x1,
                           int32_t k, sRGBNrSimdThresholds t);

// The vector-interleaved loop's form of a row: blocks of eight pixels, each three planes of eight
// lanes, Y, D1 (green minus red) and D2 (green minus blue), 24 values a block. With the sign
// shift the samples are halved first (Y at half scale, the differences at quarter scale).
constexpr int32_t kLumaChromaBlock = 24;
struct sLumaChroma {
    int16_t fY, fD1, fD2;
};
sLumaChroma LumaChromaOf(const uint16_t* rgb, bool signShift);
// Converts a row of `width` pixels into ceil(width / 8) blocks; a last block that the row does
// not fill repeats the row's last pixel.
void ConvertRowToLumaChroma(const uint16_t* row, int32_t width, int16_t* blocks, bool signShift);
// The mean (Y, D1, D2) back to R, G, B, in saturating 16-bit arithmetic.
void LumaChromaToRgb(int16_t y, int16_t d1, int16_t d2, bool signShift, uint16_t* rgb);
// The same for eight pixels at once (eight values in each of y, d1 and d2; 24 samples out), the
// form the vector kernels write with; false where it is not built.
bool LumaChromaToRgbSSE2(const int16_t* y, const int16_t* d1, const int16_t* d2, bool signShift, uint16_t* rgb);

// The vector-interleaved kernel over the blocks starting at x0, x0 + 8, ... below x1 of row y
// (x0 - k a multiple of 8, blocks ending by the row's end): window rows y - k to y + k - 1 and
// columns x - k to x + k tested on (Y, D1, D2), the means of the accepted values rounded half to
// even in single precision and converted back. A lane that accepts nothing (a threshold of 0 or
// less) keeps its pixel. The plain form reads the image; the SSE2 form reads the ring rows
// (rows[r] is image row y - k + r in block form) and answers false where it is not built.
void RGBNrInterleavedBlocksPlain(const uint16_t* src, uint16_t* dst, int32_t width, int32_t y, int32_t x0, int32_t x1,
                                 int32_t k, sRGBNrSimdThresholds t, bool signShift);
bool RGBNrInterleavedBlocksSSE2(const int16_t* const* rows, const uint16_t* src, uint16_t* dst, int32_t width,
                                int32_t y, int32_t x0, int32_t x1, int32_t k, sRGBNrSimdThresholds t,
                                bool signShift);

// The AVX-512 form of the same kernel reads the ring in plane form: row r holds the Y, D1 and D2
// planes of the row's pixels, each `planeStride` values apart and offset by 32768 (the values'
// bits with the top one flipped), so that unsigned order is the values' signed order. A plane
// holds at least width + kLumaChromaPlanePad values; those past the row's end repeat its last
// pixel. It gathers 32 centres at a time, the same integer sums as the other forms, and answers
// false where the processor or the build lacks AVX-512 (InterleavedPlanesAvailable).
constexpr int32_t kLumaChromaPlanePad = 32;
bool InterleavedPlanesAvailable();
void ConvertRowToLumaChromaPlanes(const uint16_t* row, int32_t width, int16_t* planes, int64_t planeStride,
                                  bool signShift);
// Its AVX-512 part: the pixels 32 at a time while 32 whole pixels remain; answers the first
// column it left (0 where the processor or the build lacks AVX-512).
int32_t ConvertRowToLumaChromaPlanesAvx512(const uint16_t* row, int32_t width, int16_t* planes, int64_t planeStride,
                                           bool signShift);
bool RGBNrInterleavedPlanesAvx512(const int16_t* const* rows, int64_t planeStride, const uint16_t* src, uint16_t* dst,
                                  int32_t width, int32_t y, int32_t x0, int32_t x1, int32_t k,
                                  sRGBNrSimdThresholds t, bool signShift);

class CRGBNoiseReduction : public CNoiseReduction {
public:
    explicit CRGBNoiseReduction(const sRGBNrParams& params);

    // Filters the image and subtracts the black offset; false (image untouched) only without a
    // work buffer. An abort inside the filter still answers true.
    bool Run() override;

    // The ways Run filters.
    enum class eLoop { eScalar, eFPGA, eVectorInterleaved, eSimpleSimd };
    eLoop ChooseLoop() const;

    // The reference filter from fSrcData into the image, with progress and abort every 32 rows.
    void ScalarLoop();
    // Two one-dimensional passes, rows then columns, the second with lowered thresholds (which
    // it leaves in LumaThr and ChannelThr).
    void FPGALoop();

    // The dense vector filter over the interior, the margins from row and column 8 with the
    // reference filter at kernel 8; reads fSrcData_da. Kernels other than 8, 16, 24 and 32, a
    // KY below KX or an image too small for the window run the scalar loop instead, with a line.
    void SimpleSimdLoop();
    // The default vector loop: each row converted once into a ring of 2 x KY rows in block form,
    // the kernel on whole blocks, the margins from row and column 8 with the reference filter at
    // kernel 8. Kernels other than 8, 16, 24 and 32, KX other than KY or an image lower than
    // 2 x KY rows run the scalar loop instead, with a line. Run has it filter the image in place
    // (RollsRows: the rows read from the image, each filtered row held back in a ring until no
    // later window reads it) instead of from the copy; "RGBNrWholeCopy" keeps the copy.
    void VectorInterleavedLoop();
    bool RollsRows() const;
    static sRGBNrSimdThresholds SimdThresholds(int32_t channelThr, int32_t lumaThr, bool signShift);

    // Tighter kernels and thresholds for the larger kernels; nothing applies it by default.
    void ClampKernelAndThresholds();

    // The reference filter over rows [y0, y1) and columns [x0, x1) (already clipped to the
    // kernel's margins by the caller) from src into dst, both W x H x 3.
    static void FilterReferenceRows(const uint16_t* src, uint16_t* dst, int32_t width, int32_t y0, int32_t y1,
                                    int32_t x0, int32_t x1, int32_t kx, int32_t ky, int32_t skipX, int32_t skipY,
                                    int32_t channelThr, int32_t lumaThr);
    // Its row y into `out`, a row of its own (columns [x0, x1) written).
    static void FilterReferenceRow(const uint16_t* src, uint16_t* out, int32_t width, int32_t y, int32_t x0,
                                   int32_t x1, int32_t kx, int32_t ky, int32_t skipX, int32_t skipY,
                                   int32_t channelThr, int32_t lumaThr);

    // The second-pass factor of the FPGA loop for a kernel and step, with the two tuning values.
    static double FPGASecondPassFactor(int32_t kx, int32_t skipX, double a, double b);

private:
    void SetStepsAndThresholds();
    // The scalar loop over the copy the vector loops were given.
    void ScalarLoopFromVectorCopy(const char* why);
    // The reference filter at kernel 8 over rows [y0, y1) and columns [x0, x1), clipped to the
    // region from row and column 8 to 8 before the ends.
    void BandFilter(int32_t y0, int32_t y1, int32_t x0, int32_t x1);
    // Its row y from `source` into `out`, a row of its own, with the same clipping.
    void BandRow(const uint16_t* source, uint16_t* out, int32_t y, int32_t x0, int32_t x1);
    // Whether the vector kernels may run ("nosimd" and "noSimd" turn them off).
    static bool VectorKernelsOn();
    // Set by Run: the default loop filters in place through its ring of filtered rows.
    bool fRollingRows = false;
    // After row y: false when the job was aborted (checked every 32 rows).
    bool ContinueAfterRow(int32_t y);
};
