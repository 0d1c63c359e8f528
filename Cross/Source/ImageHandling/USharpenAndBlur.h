#pragma once
// The last filter of the line path, on streamed 14-bit RGB lines in one pass over a window of at
// most 9 lines: an unsharp mask on the luminance whose strength follows the tone (full in the
// highlights, neutral at a dark limit, smoothing below it) and fades out below a noise limit; a
// Gaussian blur of the chrominance that keeps each pixel's own intensity (colour mode); and, with
// a positional record, an amount that grows towards the corners. The filter holds back half its
// window: it delivers nothing for the first h lines, and the caller repeats the last line h
// times at the end.
#include <cstddef>
#include <cstdint>
#include <vector>

class CImageCorrection;
class CImageData;
struct sMicroParams;

class CSharpenAndBlur {
public:
    static constexpr int32_t kMaxTaps = 9;
    static constexpr int32_t kLevels = 16384;

    CSharpenAndBlur(uint32_t width, const CImageCorrection* correction, CImageData* imageData, int32_t ignored,
                    double zoom);
    // Explicit parameters: no colour blur, no positional record.
    CSharpenAndBlur(uint32_t width, int32_t amount, uint16_t darkLimit, uint16_t noiseLimit, double radius);
    // Blur only: both radii given times 10.
    CSharpenAndBlur(uint32_t width, int32_t chromaRadiusTimes10, int32_t lumaRadiusTimes10);
    CSharpenAndBlur(const CSharpenAndBlur&) = delete;
    CSharpenAndBlur& operator=(const CSharpenAndBlur&) = delete;
    virtual ~CSharpenAndBlur();

    void SetParameters(uint32_t width, const CImageCorrection* correction, CImageData* imageData, int32_t ignored,
                       double zoom);
    // The lines held back: h when the amount or the chrominance radius is not 0, else 0.
    uint16_t GetDelay() const;
    // Takes one source line; true when the destination (when given) received the window's
    // centre line.
    bool ProcessLine(const uint16_t* source, uint16_t* destination);
    // The three-plane form: a luminance and two chrominance planes of signed 16-bit values.
    bool BlurPlanes(const int16_t* luma, const int16_t* chroma1, const int16_t* chroma2, int16_t* lumaOut,
                    int16_t* chroma1Out, int16_t* chroma2Out);

    double GaussWeight(double x, double radius) const;
    int32_t GetWeightedGain(int32_t luma, int32_t blurredLuma) const;
    // The unsharp-mask radius for an output reduced by the zoom fraction: the table of radii by
    // setting and octave of reduction, interpolated and extended along straight lines.
    static double RadiusForZoom(double radius, double zoom);
    static double ScaledRadiusForZoom(double radius, double zoom) { return RadiusForZoom(radius, zoom) * zoom; }

    // State, for the line correction and the tests.
    int32_t GetAmount() const { return fAmount; }
    uint16_t GetDarkLimit() const { return fDarkLimit; }
    uint16_t GetNoiseLimit() const { return fNoiseLimit; }
    double GetLumaRadius() const { return fLumaRadius; }
    double GetChromaRadius() const { return fChromaRadius; }
    int32_t GetTaps() const { return fTaps; }
    const int32_t* GetLumaKernel() const { return fLumaKernel; }
    const int32_t* GetChromaKernel() const { return fChromaKernel; }
    int32_t GetLumaTotal() const { return fLumaTotal; }
    int32_t GetChromaTotal() const { return fChromaTotal; }
    int32_t GetGain(int32_t level) const { return fGainTable[size_t(level)]; }
    uint8_t GetNoiseWeight(int32_t difference) const { return fNoiseWeights[size_t(difference)]; }

protected:
    void BuildGainTable();
    void BuildNoiseTable();
    void BuildKernels();
    bool ColorMode() const { return fChromaRadius > 0; }
    void Allocate(uint32_t width);
    void LoadLine(const uint16_t* source);
    // Colour mode: the line's luma and chroma triples and its intensities.
    virtual void SplitLine(const uint16_t* source, uint16_t* triples, uint16_t* intensity);
    void Advance();
    // Gain of one pixel of the positional record at amount a.
    int32_t PositionalGain(double amount, int32_t level) const;
    void WriteCentreLine(uint16_t* destination);
    // Colour mode without a positional record: see WriteColourLine.
    virtual void WriteColour(const uint16_t* lumaTriples, const uint16_t* intensity, uint16_t* destination);

    // Filters the padded row of the ring slot into its filtered row.
    virtual void FilterRow(int32_t slot);
    // Filters the window's filtered rows, oldest first, into the blurred line.
    virtual void FilterColumn();

    int32_t fAmount = 0;
    std::vector<int32_t> fGainTable;
    std::vector<uint16_t> fBlurred;
    std::vector<uint16_t> fPadded[kMaxTaps];
    std::vector<uint16_t> fSource[kMaxTaps];
    int32_t fLumaKernel[kMaxTaps] = {};
    int32_t fChromaKernel[kMaxTaps] = {};
    int16_t fRingIndex = 0;
    uint16_t fDarkLimit = 640;
    int32_t fLinesReceived = 0;
    uint8_t fHalfWidth = 0;
    uint16_t fNoiseLimit = 0;
    std::vector<uint8_t> fNoiseWeights;
    uint8_t fTaps = 3;
    double fLumaRadius = 0;
    double fChromaRadius = 0;
    std::vector<uint16_t> fFiltered[kMaxTaps];
    int32_t fLumaTotal = 1;
    int32_t fChromaTotal = 1;
    uint32_t fWidth = 0;
    double fZoom = 1;
    bool fKernelsChanged = false;
    const sMicroParams* fRecord = nullptr;
    double fRecordRadiusSquared = 0;
    double fDarkLimitValue = 640;
};

// The same filter whose colour-mode row and column filters run as SSE2 kernels chosen by tap
// count; results may be one unit below the plain filter's. The colour-mode split into luma and
// chroma and the output step run in SSE2 too, giving the plain integers exactly. The plain filters
// run in luminance mode, below a chrominance radius of 0.01 and (all of them) under the debug key
// "nosimd".
class CSharpenAndBlurSSE : public CSharpenAndBlur {
public:
    using CSharpenAndBlur::CSharpenAndBlur;
    ~CSharpenAndBlurSSE() override;

protected:
    void FilterRow(int32_t slot) override;
    void FilterColumn() override;
    void SplitLine(const uint16_t* source, uint16_t* triples, uint16_t* intensity) override;
    void WriteColour(const uint16_t* lumaTriples, const uint16_t* intensity, uint16_t* destination) override;

private:
    bool UseKernels();
    void PrepareWeights();

    // Per tap, the weights of three vectors of 8 samples (8 pixels: Y, r, b repeating).
    std::vector<uint16_t> fWeights;
    float fReciprocal = 1;
    bool fVector = true;
    bool fChecked = false;
};

// The colour manager's RgbToIntensityChromaLuma14 with its arithmetic in SSE2, giving the same
// integers.
void RgbToIntensityChromaLuma14SSE2(const uint16_t* rgb, uint16_t* triples, uint16_t* intensity, int32_t count);

// One output line of colour mode without a positional record: each pixel rebuilt from its
// blurred chroma pair and its own intensity (14 bits), plus, when sharpening, the luminance delta
// gain(luma) x (luma - blurred luma) x noise weight / 25500.
void WriteColourLine(const uint16_t* lumaTriples, const uint16_t* blurred, const uint16_t* intensity,
                     const int32_t* gains, const uint8_t* noiseWeights, bool sharpen, uint16_t* destination,
                     size_t count);
// The same with its arithmetic in SSE2, giving the same integers.
void WriteColourLineSSE2(const uint16_t* lumaTriples, const uint16_t* blurred, const uint16_t* intensity,
                         const int32_t* gains, const uint8_t* noiseWeights, bool sharpen, uint16_t* destination,
                         size_t count);
