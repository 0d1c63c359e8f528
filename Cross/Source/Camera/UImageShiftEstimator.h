#pragma once
// Measuring, to fractions of a pixel, how far the shots of a sensor-shift capture lie from each
// other: the displacement between two blocks of samples (phase correlation of their spectra,
// centroids or a gradient ratio), the level crossings of sharp edges in an interleaved multi-shot
// buffer, and a tracker of nine bright spots. The small complex type and the radix-2 transform
// belong to the estimator.
#include <cstdint>
#include <memory>

class CRawImageBuffer;

struct sComplex {
    double fRe = 0;
    double fIm = 0;

    sComplex operator+(const sComplex& b) const { return {fRe + b.fRe, fIm + b.fIm}; }
    sComplex& operator+=(const sComplex& b)
    {
        fRe += b.fRe;
        fIm += b.fIm;
        return *this;
    }
    sComplex operator-(const sComplex& b) const { return {fRe - b.fRe, fIm - b.fIm}; }
    sComplex operator*(const sComplex& b) const { return {fRe * b.fRe - fIm * b.fIm, fRe * b.fIm + fIm * b.fRe}; }
    sComplex operator-() const { return {-fRe, -fIm}; }
    // a x conj(b) / |b|^2; a divisor of squared magnitude below 1e-24 counts as 1e-24 (the factor
    // is then 1e24), so a vanishing bin gives a large value, never a division by zero.
    sComplex operator/(const sComplex& b) const;
    double Modulus() const;
    double Argument() const;
};

// In-place forward transform of n values, n a power of two: unnormalised, e^(-2 pi i k m / n).
// Other lengths leave the values as they are. wideVectors false keeps to the path that processors
// without 256-bit vectors take; both give the same bits.
void FFT(sComplex* values, int32_t n, bool wideVectors = true);

// The position, in steps relative to p0, where the parabola through (-1, pMinus), (0, p0) and
// (+1, pPlus) reaches `level`: the root nearer 0 (the second on a tie). False when it never does.
bool LevelCrossing(double& position, double level, double pMinus, double p0, double pPlus);

// For each cell of an interleaved multi-shot buffer (cellsX x cellsY sub-positions, at most 16
// cells), the mean position at which sharp edges cross the neighbouring sub-position's level:
// horizontal from edges across columns, vertical from edges across rows; 0 for a cell without
// edges. width and height count cell groups; the first and last group of each axis are skipped.
void EstimateLocalShifts(double* horizontal, double* vertical, const uint16_t* samples, int32_t sampleStep,
                         int32_t rowStep, int32_t cellsX, int32_t cellsY, int32_t width, int32_t height);

// The intensity centroid (column, row) of a block; (0, 0) for a black block.
void BlockCentroid(double& x, double& y, const uint16_t* samples, int32_t sampleStep, int32_t rowStride,
                   int32_t columns, int32_t rows);

class CImageShiftEstimator {
public:
    enum { kPhaseCorrelation = 0, kCentroid = 1, kGradient = 2 };
    static constexpr int32_t kSpotCount = 9;

    CImageShiftEstimator();
    CImageShiftEstimator(int32_t width, int32_t height);
    CImageShiftEstimator(const CImageShiftEstimator&) = delete;
    CImageShiftEstimator& operator=(const CImageShiftEstimator&) = delete;
    ~CImageShiftEstimator();

    // Block 0 or 1; other numbers are ignored.
    void SetBlock(int32_t block, int32_t sampleStep, int32_t rowStride);
    void SetMethod(int16_t method) { fMethod = method; }
    // The displacement of block 1's content against block 0's. Phase correlation answers degrees
    // of a full pixel period (block 1 lying d pixels further gives -360 d) and reads up to 20
    // samples before the block when the transform is longer than the block; the centroid and
    // gradient methods answer pixels.
    void Estimate(double& x, double& y, const uint16_t* block0, const uint16_t* block1);
    int32_t GetFFTSize() const { return fFFTSize; }

    // The bright-spot tracker over plane 0 of a raw buffer. False for a region whose sides are not
    // both within 300 to 1800 samples, or without nine well separated spots.
    bool TrackSpots(int32_t top, int32_t left, int32_t bottom, int32_t right, const CRawImageBuffer& raw);
    // The first call stores each spot's centroid as its reference and answers the mean centroid;
    // later calls answer the mean displacement of the spots left after dropping eight outliers.
    void SpotShift(double& x, double& y, const uint16_t* plane, int32_t sampleStep, int32_t rowStride);
    // The range of the spots' displacements; answers the spot count.
    int32_t GetSpotRange(double& minX, double& maxX, double& minY, double& maxY) const;

    struct sSpot {
        int32_t fTop = 0, fLeft = 0, fBottom = 0, fRight = 0;     // half-resolution plane coordinates
        double fX = 0, fY = 0;                                    // displacement
        double fRefX = 0, fRefY = 0;                              // reference centroid
        uint8_t fValid = 0;
    };
    const sSpot* GetSpots() const { return fSpots.get(); }

private:
    void PhaseCorrelation(double& x, double& y, const uint16_t* block0, const uint16_t* block1);
    // Loads one line of N samples from `start` with `step` between them, `valid` of them read.
    void LoadLine(sComplex* line, const uint16_t* start, int32_t step, int32_t valid) const;
    double Gradient(const uint16_t* u, int32_t uStep, int32_t uStride, const uint16_t* v, int32_t vStep,
                    int32_t vStride, bool horizontal) const;

    int32_t fStep[2] = {1, 1};
    int32_t fStride[2] = {0, 0};
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fFFTSize = 256;
    int16_t fMethod = kPhaseCorrelation;
    std::unique_ptr<sComplex[]> fLine0;
    std::unique_ptr<sComplex[]> fLine1;
    // The gradient method's normalisers, kept for the last block 0.
    const uint16_t* fCachedBlock0 = nullptr;
    int32_t fCachedStep = 0;
    int32_t fCachedStride = 0;
    double fNormH = 0;
    double fNormV = 0;
    int32_t fSpotCount = kSpotCount;
    std::unique_ptr<sSpot[]> fSpots;
    double fRefX = 0;
    double fRefY = 0;
    bool fHaveReference = false;
};
