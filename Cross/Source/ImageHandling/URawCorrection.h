#pragma once
// The state that the row-by-row correction of a capture carries from row to row: a ring of
// corrected rows, a ring of one-bit pixel masks, and the dark-noise statistics of the capture
// (an integer noise level, up to four per-channel levels and the defect tolerance derived from
// them). One per capture conversion, per back calibration and per raw buffer of the development
// side; it belongs to one thread and is never copied.
//
// The calibration header is read as unsigned 16-bit words: hdr[22] samples per transferred row,
// hdr[24] and hdr[29] two column origins of the frame, hdr[33] the CCD type.
//
// Mask rows: bit 31 of word w stands for sample 32 * w, bit 0 for sample 32 * w + 31; a set bit
// marks a saturated or defective sample. Image row r lives in ring row r mod the ring's rows.
#include <cstdint>
#include <memory>

class CDalsaCorrection;
class CXRect;

class CRawCorrection {
public:
    CRawCorrection();
    CRawCorrection(const CRawCorrection&) = delete;
    CRawCorrection& operator=(const CRawCorrection&) = delete;
    ~CRawCorrection();

    // (width + 31) / 32 words a row; a new, uncleared ring. A negative or empty size leaves no ring.
    void AllocMaskRing(int32_t width, int32_t rows);
    // The width rounded up to a multiple of 8 samples a row, for the vector kernels; a new,
    // uncleared ring. A negative or empty size leaves no ring.
    void AllocRowRing(int32_t width, int32_t rows);
    // The ring rows of image row r.
    uint16_t* GetRingRow(int32_t row) const;
    uint32_t* GetMaskRow(int32_t row) const;

    // Starts a frame: measures or derives the noise statistics and answers how many leading
    // pixels belonged to a dark block (0 when none). A single noise level set before the run
    // survives a start without a dark block; four per-zone levels do not.
    int32_t StartFrame(const uint16_t* pixels, const uint16_t* hdr, bool measure, bool overscanBlack);
    // One noise level for all channels; no dark block is measured after it.
    void SetNoiseLevel(double sigma);
    // Noise levels from the dark columns beside the image area: four zones, the upper and lower
    // halves of the zone rectangle left and right of the image. `count` 4 keeps one level per
    // zone; 1 sets one level from their sum / 4.
    void MeasureDarkZoneNoise(const uint16_t* pixels, int32_t rowLength, const CXRect& zone,
                              const CXRect& imageArea, int32_t count);
    // The four channel levels the four-output sensor correction measured; the noise level is the
    // root of their sum of squares, or 0 when one of them is not positive.
    void SetNoiseFromChannelLevels(const CDalsaCorrection* correction);
    // Copies the valid levels into `levels` and answers how many there are; 0 copies nothing
    // and logs, so callers keep their defaults.
    int32_t GetNoiseLevels(double levels[4]) const;
    // The dark-row analysis of a dual-readout frame (AnalyseDualReadoutDark, starting from a
    // noise of 30.0) into this record's defect tolerance; the noise level becomes the integer
    // part of the measured 16.16 noise.
    void MeasureDualReadoutDark(const uint16_t* frame, int32_t& patternCoefficient, uint16_t blacks[4],
                                int16_t* columnOffsets, const uint16_t* reference, const uint16_t* table0,
                                const uint16_t* table1, const uint16_t* hdr, int32_t firstOverscan,
                                int32_t rowSamples, int32_t bandFirst = -1, int32_t bandCount = 0);

    std::unique_ptr<uint16_t[]> fRowRing;
    int32_t fRowStride = 0;
    int32_t fRowRingRows = 0;
    std::unique_ptr<uint32_t[]> fMaskRing;
    int32_t fMaskWords = 0;
    int32_t fMaskRingRows = 0;
    uint16_t fNoiseLevel = 0;
    uint16_t fNoiseLevelCount = 0;
    double fNoiseLevels[4] = {0, 0, 0, 0};
    int16_t fDefectTolerance = 0;
    int32_t fDarkWidth = 0;
    int32_t fDarkRows = 0;
    // Lens diffusion, filled by the back calibration: words 0-2 the top, middle and bottom
    // values, 3-5 half of those, 6-8 zero; all 0 without lens diffusion.
    int16_t fLensDiffusion[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

// The dark-block statistics of a frame. In tolerance-only mode the noise (16.16 fixed point) is
// given and only the tolerance, round(3 sigma^2) at most 200, is derived. Otherwise the block of
// `rows` rows of `width` samples is measured: rows 4 to rows - 3, less the mean of the overscan
// from column `firstOverscan` of each row's column parity, with the last row as a column mask.
// False, with the noise and the tolerance left as they were, when the block has no sample to
// measure.
bool StartKVRawCorrection(const uint16_t* pixels, uint32_t& noise16, int16_t& tolerance, const uint16_t* hdr,
                          int32_t firstOverscan, int32_t width, int32_t rows, bool toleranceOnly);

// The median of p[-1], p[0], p[1].
int16_t MedianOfThree(const int16_t* p);
// The mean of 2^shift medians of three, the j-th of the samples at (j - 1), j and (j + 1) times
// `step`, truncated to 16 bits.
uint16_t MeanOfRunningMedians(const uint16_t* p, int32_t step, int32_t shift);
