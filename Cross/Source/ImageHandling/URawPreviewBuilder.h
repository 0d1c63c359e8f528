#pragma once
// A small 16-bit RGB preview made from a Bayer raw image while its samples stream past: each
// output pixel is one square block of sensor samples, the sum of each colour of the block
// scaled by a fixed-point gain. With blocks of 4 and more the largest and the smallest sample of
// each Bayer position are dropped from the block first, so that a single hot or dead pixel does
// not tint the preview. The builder holds the geometry, the gains, the running block sums and
// the output placement; AccumulateRawPreview and AccumulateRawPreviewDual feed it runs of
// samples and update its running fields.
#include <cstddef>
#include <cstdint>
#include <vector>

// Converts a run of 16-bit RGB pixels; the builder calls it with the same pointer twice, so the
// conversion happens in place.
class CRawPreviewLineConverter {
public:
    virtual ~CRawPreviewLineConverter() = default;
    virtual void ConvertLine(const uint16_t* source, uint16_t* destination, int32_t pixels) = 0;
};

class CRawPreviewBuilder {
public:
    CRawPreviewBuilder() = default;
    CRawPreviewBuilder(const CRawPreviewBuilder&) = delete;
    CRawPreviewBuilder& operator=(const CRawPreviewBuilder&) = delete;
    ~CRawPreviewBuilder() = default;

    // Output sizes of 0 or less follow from the raw size and the block size. `rotation` is
    // 0, 90, 180 or 270 degrees; any other value leaves no output placement, and nothing is
    // written. `blackOffset` is removed from every sample (0 for none); `pack` packs the
    // output samples for the reduction class (see ExpandPreviewSamples).
    void Init(int32_t rawWidth, int32_t rawHeight, int32_t left, int32_t top, int32_t outWidth, int32_t outHeight,
              int32_t blockSize, uint16_t* output, int32_t rotation, int32_t blackOffset, bool pack);
    // The same with the origin chosen by a selector: 4, 4 for selectors 0 and 1, else 0, 0.
    void InitForCalibrationShot(int32_t rawWidth, int32_t rawHeight, int32_t originSelector, int32_t outWidth,
                                int32_t outHeight, int32_t blockSize, uint16_t* output, int32_t rotation,
                                int32_t blackOffset, bool pack);
    void SetOrigin(int32_t top, int32_t left);
    // Chooses the reduction class for the scale from sensor units to the 16-bit range (65536 /
    // (white level + 1), or 1) and the packing parameters; returns the packed sample bits.
    // Classes of 16 and more reset the gains to 1: set the capture's gains afterwards.
    int32_t SetReduction(double scale);
    void SetChannelGains(double red, double green, double blue);
    void SetLineConverter(CRawPreviewLineConverter* converter) { fLineConverter = converter; }

    // The output value of a finished block's scaled sum `product` (overflow test, shift and
    // packing), as the accumulation routines write it.
    uint16_t Encode(uint32_t product) const;
    uint16_t PackSample(uint32_t value) const;

    // ---- Fields read and updated by the accumulation routines ----
    int32_t fRawWidth = 0, fRawHeight = 0;
    int32_t fOutWidth = 0, fOutHeight = 0;
    int32_t fBlockSize = 2;
    int32_t fLeft = 0, fTop = 0;
    int32_t fXStep = 0, fYStep = 0;             // in 16-bit words, 3 per pixel
    int32_t fBlocksPerRow = 0, fBlockRows = 0;  // on the sensor's side
    int64_t fPosition = 0;                      // samples of the frame consumed so far
    int32_t fReductionClass = 1;
    int32_t fPackShift = 0, fPackBits = 16, fPackMarker = 0, fPackLowMask = 0, fPackMiddleMask = 0xFFFF;
    int32_t fBlackOffset = 0;
    int32_t fFractionBits = 12;
    uint32_t fOverflowMask = 0xF0000000u;
    double fGainUnit = 4096;
    bool fPackSamples = false;
    // Index 2 x block-row parity + block-column parity, then red, green, blue.
    int32_t fGains[4][3] = {};
    int32_t fBlackTerms[4][3] = {};
    CRawPreviewLineConverter* fLineConverter = nullptr;
    uint16_t* fOutput = nullptr;                // the caller's buffer
    uint16_t* fOrigin = nullptr;                // the output of the first block of the first block row
    // Running sums of the current block row: red, green, blue per block.
    std::vector<uint32_t> fSums;
    // Per block the largest and smallest sample of each Bayer position (column parity + 2 x
    // row parity); empty without that filter.
    std::vector<uint16_t> fMaxima;
    std::vector<uint16_t> fMinima;
    bool fMaxFilter = false, fMinFilter = false;

    // Blocks the running arrays hold.
    int32_t SumBlocks() const { return int32_t(fSums.size() / 3); }

private:
    void Setup(int32_t rawWidth, int32_t rawHeight, int32_t left, int32_t top, int32_t outWidth, int32_t outHeight,
               int32_t blockSize, uint16_t* output, int32_t rotation);
};

// The block size a caller derives, at least 2.
int32_t ClampBlockSize(int32_t blockSize);
// The reduction class SetReduction chooses for a scale of 1.5 or more; 1 below.
int32_t PreviewReductionClass(double scale);
// Unpacks `count` samples packed for a reduction class, in place.
void ExpandPreviewSamples(uint16_t* samples, int32_t reductionClass, size_t count);
