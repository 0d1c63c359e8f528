#pragma once
// The common base of the two seam analyses. Sensors read out in parts show a level step where
// the parts meet: a vertical seam at the first column of the right half and, on sensors with a
// stitch row, a horizontal split row. CSplitBase takes the raw Bayer samples of a bare buffer or
// of a development crop and sets up what both analyses need: where the seam lines lie in this
// buffer, the rows that carry the seam, the noise and level figures of the capture, a mosaic view
// over the samples that knows where the lines cross it (CSplitImage), the blooming test of the
// sensor's top row, the debug switches and the dump file.
//
// Positions: the seam column and split row are sensor coordinates; a CSplitImage keeps its own
// origin in sensor coordinates and the two lines relative to its first pixel, so strips cut from
// a crop that does not start at the sensor's corner still measure across the lines.
#include "UMosaicImage.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

class CXRect;
struct sRawCrop;
struct sStatResult;
template <class T>
class CStatHist;

// A fitted polynomial of the seam analyses: coefficients constant term first (order + 1 of
// them, none when not fitted), the order (-1 when not fitted), the mean squared residual of the
// fit (65535 when none) and the number of points it was fitted to.
struct sPolynomialRecord {
    std::vector<double> coefficients;
    int32_t order = -1;
    double residual = 65535.0;
    int32_t sampleCount = 0;

    bool HasCoefficients() const { return !coefficients.empty(); }
    // c0 + c1 x + c2 x^2 ..., term by term over the stored coefficients; 0 without any.
    double Evaluate(double x) const;
    // Back to the state of no fit.
    void Clear();
};

// A mosaic crop that knows where the seam column and the split row cross it, both relative to
// its own first pixel. fOriginX and fOriginY are its first pixel in sensor coordinates.
class CSplitImage : public CCropMosaicImage {
public:
    // A copy of the rectangle at (x, y) of the source; splitColumn and splitRow are given in the
    // source's own coordinates. The origin is the source's origin (for a crop source) plus
    // (x, y). No pixels when the rectangle does not lie wholly inside the source.
    CSplitImage(int32_t x, int32_t width, int32_t y, int32_t height, int32_t splitColumn, int32_t splitRow,
                const CMosaicImage& source);
    // The whole source (action 0 shares its samples, 3 copies them), placed at the sensor
    // position (originX, originY); splitColumn and splitRow are sensor coordinates.
    CSplitImage(int32_t originX, int32_t originY, int32_t splitColumn, int32_t splitRow, const CMosaicImage& source,
                int32_t initialAction);
    // The source's geometry, origin and lines, made with the initial action (3 copies).
    CSplitImage(const CSplitImage& source, int32_t initialAction);

    int32_t fXsplit = 0;
    int32_t fYsplit = 0;
};

class CSplitBase {
public:
    // Over a bare raw buffer (whose first sample is the sensor's top-left corner).
    CSplitBase(uint16_t* samples, int32_t width, int32_t height, int32_t bayerPhase, const double* blackDeviations,
               double sensorTemperature, double gain, int32_t deviationCount, int32_t blackLevel, int32_t ccdType,
               bool markStitch);
    // Over a development crop: its samples, raw buffer rectangle, CCD type, gain, temperature,
    // black level and black deviation. `fileName` heads the crop's lines in the dump file.
    CSplitBase(sRawCrop* crop, const char* fileName, int32_t bayerPhase, bool markStitch);
    CSplitBase(const CSplitBase&) = delete;
    CSplitBase& operator=(const CSplitBase&) = delete;
    virtual ~CSplitBase();

    virtual bool Detect() = 0;
    virtual bool Correct() = 0;
    // The seam window: columns fXmiddle - 16 to fXmiddle + 15 of every row, and its four Bayer
    // planes. `stats` is not filled here. False when the window does not lie inside the buffer.
    virtual bool ExtractVerticalRawStrips(sStatResult* stats);

    // Copies the deviations, takes the blooming test and builds the split image at sensor
    // position (x, y); opens the dump file when "LogStitch" is above 2. False, and no image,
    // without a black deviation.
    bool Init(uint16_t* samples, const double* deviations, int32_t x, int32_t y);

    // The split row of a sensor: 32 rows above its stitch row (or the stitch row moved by
    // "SplitYofs"); without a stitch row the height, or half of it under "ForceSplitAlg" 2.
    static int32_t GetSplitRow(int32_t ccdType, int32_t height);
    // Whether the top row of the image is flooded by blooming: both column parities mostly at
    // saturation with a wide spread.
    static bool HasToplineBlooming(const CMosaicImage& image);

    // The dump file, or null when dumps are off or it could not be opened.
    std::FILE* GetDumpFile() const { return fDumpFile; }

    std::unique_ptr<CSplitImage> fImage;
    int32_t fXmiddle = 0;
    int32_t fYmiddle = 0;
    int32_t fYactiveBayerStart = 0;
    int32_t fYactiveBayerEnd = 0;
    int32_t fBSdCount = 0;
    std::vector<double> fBSd;
    double fSensorTemperature = 0;
    int32_t fBlackLevel = 0;
    int32_t fValueRange = 0;
    int32_t fValueRangeHalf = 0;
    bool fMarkStitch = false;
    double fGain = 1;
    const CXRect* fRawBufferRect = nullptr;
    int32_t fCCDType = 0;
    int32_t fBSdMax = 0;
    int32_t fSeamMargin = 8;
    int32_t fBayerWidth = 0;
    int32_t fBayerHeight = 0;
    int32_t fBayerPhase = 0;
    bool fPartialStitch = false;
    bool fDumpStitch = false;
    int32_t fLogStitch = 0;
    bool fToplineBlooming = false;
    std::FILE* fDumpFile = nullptr;
    std::string fDumpPath;
    std::unique_ptr<CMosaicImage> fSeamImage;
    std::unique_ptr<CGenImage> fSeamChannels[4];

private:
    void SetUp(int32_t width, int32_t height, double gain, int32_t ccdType);
};

// Mean of the histogram's values from lo to hi (narrowed to the samples' extremes), with their
// population deviation in `sd` and their count in `count` when asked for. lo above hi, or no
// sample in the range: mean 0, deviation -1.
double MeanSdfromHist(const CStatHist<unsigned short>& hist, double& sd, int32_t lo, int32_t hi, int32_t* count,
                      bool warn);
