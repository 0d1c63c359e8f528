/*
 * Prepares a raw mosaic for work on its stitch seam: it places the split column and row relative
 * to the buffer, derives value ranges and noise limits, and cuts out the strip around the vertical
 * seam. Both CSplitBase constructors run SetUp before Init, because Init reads the size, split
 * position and sensor type that SetUp stores. Init wraps the samples as a CSplitImage in fImage,
 * which ExtractVerticalRawStrips needs and without which it returns false. The histogram
 * statistics at the end serve the check for a saturated top row.
 */
#include "USplitBase.h"

#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGeometry.h"
#include "URawCrop.h"
#include "USensorArea.h"
#include "UStatistics.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

double sPolynomialRecord::Evaluate(double x) const
{
    // Terms up to the order; a record without an order uses every coefficient it holds.
    const size_t terms = order >= 0 ? std::min(coefficients.size(), size_t(order) + 1) : coefficients.size();
    // Coefficients run from the constant term upwards, and power carries x to the k. With
    // coefficients 1, 2, 3, order 1 and x = 2 the sum is 1 + 2 * 2 = 5, the third being ignored.
    // With no coefficients the result is 0.
    double sum = 0, power = 1;
    for (size_t k = 0; k < terms; ++k) {
        sum += coefficients[k] * power;
        power *= x;
    }
    return sum;
}

void sPolynomialRecord::Clear()
{
    coefficients.clear();
    // -1 is the "no order" state in which Evaluate takes every coefficient, so coefficients filled
    // in later count in full until an order is set.
    order = -1;
    residual = 65535.0;
    sampleCount = 0;
}

// The split position is stored relative to the crop: split column 2000 in a crop starting at x =
// 1900 gives fXsplit 100. It is not clamped, so a split outside the crop gives a negative value or
// one past the edge. The split and x, y must share one coordinate system.
CSplitImage::CSplitImage(int32_t x, int32_t width, int32_t y, int32_t height, int32_t splitColumn, int32_t splitRow,
                         const CMosaicImage& source)
    : CCropMosaicImage(x, width, y, height, source), fXsplit(splitColumn - x), fYsplit(splitRow - y)
{
    // Origins add up over nested crops. The split needs no such correction, since it is already
    // relative to this crop.
    if (const auto* crop = dynamic_cast<const CCropMosaicImage*>(&source)) {
        fOriginX += crop->fOriginX;
        fOriginY += crop->fOriginY;
    }
}

CSplitImage::CSplitImage(int32_t originX, int32_t originY, int32_t splitColumn, int32_t splitRow,
                         const CMosaicImage& source, int32_t initialAction)
    : CCropMosaicImage(originX, originY, source, initialAction), fXsplit(splitColumn - originX),
      fYsplit(splitRow - originY)
{
}

// The split is copied unchanged because it is already relative to the image's origin.
CSplitImage::CSplitImage(const CSplitImage& source, int32_t initialAction)
    : CCropMosaicImage(source, initialAction), fXsplit(source.fXsplit), fYsplit(source.fYsplit)
{
}

CSplitBase::CSplitBase(uint16_t* samples, int32_t width, int32_t height, int32_t bayerPhase,
                       const double* blackDeviations, double sensorTemperature, double gain, int32_t deviationCount,
                       int32_t blackLevel, int32_t ccdType, bool markStitch)
    : fBSdCount(deviationCount), fSensorTemperature(sensorTemperature), fBlackLevel(blackLevel),
      fMarkStitch(markStitch), fBayerPhase(bayerPhase)
{
    SetUp(width, height, gain, ccdType);
    Init(samples, blackDeviations, 0, 0);
    if (fDumpFile)
        std::fputs("-----------------------------------------------------------------------------", fDumpFile);
}

CSplitBase::CSplitBase(sRawCrop* crop, const char* fileName, int32_t bayerPhase, bool markStitch)
    : fMarkStitch(markStitch), fBayerPhase(bayerPhase)
{
    if (!crop) {
        DebugMessage("no crop in CSplitBase::CSplitBase()");
        return;
    }
    // This pointer refers into the crop, so the crop must outlive every use of it. Right and
    // bottom are exclusive: the size below is their plain difference from left and top.
    fRawBufferRect = &crop->fRawBufferRect;
    fSensorTemperature = crop->fSensorTemperature;
    fBlackLevel = crop->fInputBlackLevel;
    fBSdCount = 1;
    const double deviation = double(crop->fBlackSD);
    SetUp(fRawBufferRect->fRight - fRawBufferRect->fLeft, fRawBufferRect->fBottom - fRawBufferRect->fTop,
          crop->fIsoGain, crop->fCCDType);
    // A crop's buffer holds rows of fWidth samples; anything else cannot be viewed as a mosaic.
    if (crop->fBufferComponents != 1 || crop->fWidth != fBayerWidth) {
        DebugMessage("CSplitBase: crop buffer of %d components, width %d, for a %d wide rectangle",
                     crop->fBufferComponents, crop->fWidth, fBayerWidth);
        return;
    }
    // Passing the address of the local deviation is fine, as Init copies the values into fBSd.
    Init(crop->fBuffer, &deviation, fRawBufferRect->fLeft, fRawBufferRect->fTop);
    if (fDumpFile) {
        if (fileName && *fileName)
            std::fprintf(fDumpFile, "\n%s:\t", fileName);
        else
            std::fputs("\nUNKNOWN RAW FILE:\t", fDumpFile);
        std::fprintf(fDumpFile, "fRawBufferRect=%5d %5d %5d %5d\n", fRawBufferRect->fLeft, fRawBufferRect->fTop,
                     fRawBufferRect->fRight, fRawBufferRect->fBottom);
        std::fprintf(fDumpFile, "Xmiddle=%5d YactiveBayerStart=%5d YactiveBayerEnd=%5d, width=%5d, height=%5d\n",
                     fXmiddle, fYactiveBayerStart, fYactiveBayerEnd, fBayerWidth, fBayerHeight);
    }
}

void CSplitBase::SetUp(int32_t width, int32_t height, double gain, int32_t ccdType)
{
    fCCDType = ccdType;
    fBayerWidth = width;
    fBayerHeight = height;
    fXmiddle = CSensorArea::GetFirstStitchColumn(ccdType) + int32_t(GetDebugKeyValue("SplitXofs"));
    fYmiddle = GetSplitRow(ccdType, height);
    fPartialStitch = CSensorArea::GetStitchMode(ccdType) == 2;
    if (fPartialStitch) {
        // Both band limits are inclusive rows, which is why the full-height case ends at height -
        // 1.
        fYactiveBayerStart = CSensorArea::GetStitchBandTop(ccdType);
        fYactiveBayerEnd = CSensorArea::GetStitchBandBottom(ccdType);
    } else {
        fYactiveBayerStart = 0;
        fYactiveBayerEnd = height - 1;
    }
    // A gain that is not a positive number would make the range meaningless: take the data as
    // they are.
    fGain = gain > 0 && std::isfinite(gain) ? gain : 1.0;
    // A gain of 4 gives a range of 16384 and a half range of 8192. A very small gain such as
    // 0.00001 would exceed int32_t, and converting such a double is undefined, hence the cap.
    const double range = 65536.0 / fGain;
    fValueRange = range < 2147483647.0 ? int32_t(range) : 2147483647;
    fValueRangeHalf = fValueRange / 2;
    fSeamMargin = 8;
    fDumpStitch = gDebugManager && IsDebugKeySet("DumpStitch");
    fLogStitch = int32_t(GetDebugKeyValue("LogStitch"));
}

CSplitBase::~CSplitBase()
{
    if (fDumpFile)
        std::fclose(fDumpFile);
}

int32_t CSplitBase::GetSplitRow(int32_t ccdType, int32_t height)
{
    const int32_t row = CSensorArea::GetFirstStitchRow(ccdType);
    // Without a stitch row the split lies at the end of the image, leaving all rows above it,
    // unless the debug key forces the middle.
    if (row == -1)
        return int32_t(GetDebugKeyValue("ForceSplitAlg")) == 2 ? height / 2 : height;
    // The debug offset replaces the default of -32 instead of adding to it: for stitch row 2000 an
    // offset of 10 gives 2010, not 1978.
    if (IsDebugKeySet("SplitYofs"))
        return row + int32_t(GetDebugKeyValue("SplitYofs"));
    return row - 32;
}

bool CSplitBase::Init(uint16_t* samples, const double* deviations, int32_t x, int32_t y)
{
    if (fBSdCount <= 0 || !deviations) {
        fBSd.clear();
        DebugMessage("no blk Sd in CSplitBase::Init()");
        return false;
    }
    fBSd.assign(deviations, deviations + fBSdCount);
    double largest = 0;
    for (const double d : fBSd)
        largest = std::max(largest, d);
    // The largest deviation is held between 20 and 500 and truncated: 12.5 becomes 20, 33.7
    // becomes 33 and 700 becomes 500.
    largest = std::max(largest, 20.0);
    fBSdMax = largest > 500 ? 500 : int32_t(largest);

    if (!samples || fBayerWidth <= 0 || fBayerHeight <= 0) {
        DebugMessage("CSplitBase::Init() no samples for %d x %d", fBayerWidth, fBayerHeight);
        return false;
    }
    // The mosaic is seen from the sensor's corner: a buffer that starts on an odd sensor column
    // or row has its colours shifted by that much.
    const int32_t phase = fBayerPhase ^ ((x & 1) | ((y & 1) << 1));
    // Bit 0 of the phase flips for an odd x and bit 1 for an odd y. With fBayerPhase 1, x = 3 and
    // y = 4 the phase is 1 ^ 1 = 0.
    CMosaicImage view(fBayerWidth, fBayerHeight, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples, -1,
                      phase);
    // Only a buffer that starts at the sensor's corner has the sensor's top line as its row 0, so
    // other crops skip the test.
    fToplineBlooming = x == 0 && y == 0 && HasToplineBlooming(view);
    // The constructor subtracts y from the split row, which is wrong for a split row counted in
    // the buffer: height 3000 at y = 100 would give 2900, so the value is put back to 3000 below.
    fImage = std::make_unique<CSplitImage>(x, y, fXmiddle, fYmiddle, view, CGenImage::eWrapBuffer);
    // Without a stitch row the split row is a row of the buffer itself (its end, or its middle
    // when forced), wherever the buffer lies on the sensor.
    if (CSensorArea::GetFirstStitchRow(fCCDType) == -1)
        fImage->fYsplit = fYmiddle;
    // Strips cut from an earlier image must not survive next to the new one.
    fSeamImage.reset();
    for (auto& plane : fSeamChannels)
        plane.reset();
    if (fLogStitch > 2) {
        const std::string folder = GetDumpFolder();
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        fDumpPath = folder + "Stitch_diff.txt";
        fDumpFile = std::fopen(fDumpPath.c_str(), "a+");
    }
    return true;
}

bool CSplitBase::HasToplineBlooming(const CMosaicImage& image)
{
    if (!image.fBuffer || image.fWidth < 2 || image.fHeight < 1 || image.fElemsize != 2)
        return false;
    // Even and odd columns are the two colours of a Bayer row, and both must pass every threshold.
    // The width check above ensures each histogram gets a sample. A row that is 65535 throughout
    // fails, because its deviation is 0.
    CStatHist<unsigned short> even, odd;
    const auto* row = static_cast<const uint16_t*>(image.fBuffer);
    for (int32_t x = 0; x < image.fWidth; ++x)
        ((x & 1) ? odd : even).Add(row[x]);
    for (const CStatHist<unsigned short>* hist : {&even, &odd}) {
        double sd = 0;
        const double mean = MeanSdfromHist(*hist, sd, 0, 65535, nullptr, false);
        if (hist->GetMaximum() < 65531 || hist->ComputeFractile(false, 0.9) <= 50000 || sd <= 8192 ||
            mean <= 11000 || hist->ComputeFractile(false, 0.5) <= 6144)
            return false;
    }
    return true;
}

bool CSplitBase::ExtractVerticalRawStrips(sStatResult*)
{
    if (!fImage)
        return false;
    // The strip reaches two margins to each side of the split, in fImage's own columns: with a
    // margin of 8 and a split at 1000 it covers columns 984 to 1015 over the full height.
    const int32_t left = fImage->fXsplit - 2 * fSeamMargin;
    fSeamImage = std::make_unique<CMosaicImage>(left, 4 * fSeamMargin, 0, fBayerHeight, *fImage);
    if (!fSeamImage->fBuffer) {
        fSeamImage.reset();
        return false;
    }
    CGenImage* planes[4] = {};
    const bool split = fSeamImage->SplitChannels(planes);
    // The planes are taken over even when the split failed, so that those already created are
    // owned. The null initialisation makes the others empty.
    for (int32_t c = 0; c < 4; ++c)
        fSeamChannels[c].reset(planes[c]);
    return split;
}

// Mean and standard deviation of the histogram values from lo to hi, both inclusive. With no
// samples in that range it returns 0 and sets sd to -1, so callers tell an empty result by sd and
// not by the mean.
double MeanSdfromHist(const CStatHist<unsigned short>& hist, double& sd, int32_t lo, int32_t hi, int32_t* count,
                      bool warn)
{
    // Narrowing to the occupied range avoids walking empty bins. The minimum and maximum are used
    // only when there are samples.
    if (hist.fNsamples > 0) {
        lo = std::max(lo, int32_t(hist.fMinimum));
        hi = std::min(hi, int32_t(hist.fMaximum));
    }
    if (lo > hi || hist.fNsamples <= 0 || !hist.fHist) {
        sd = -1;
        if (count)
            *count = 0;
        return 0;
    }
    double n = 0, s1 = 0, s2 = 0;
    for (int32_t v = lo; v <= hi; ++v) {
        if (v < hist.fHistOfs) {
            if (warn)
                DebugMessage("MeanSdfromHist() Error! i=%d, fHistOfs=%d\n", v, hist.fHistOfs);
            continue;
        }
        // Bin 0 stands for the value fHistOfs. Since v only grows, the first bin past the end
        // finishes the loop, while values below the offset are merely skipped.
        const int32_t bin = v - hist.fHistOfs;
        if (bin >= hist.fHistSize)
            break;
        const double c = hist.fHist[bin];
        n += c;
        s1 += double(v) * c;
        s2 += double(v) * double(v) * c;
    }
    double mean = 0;
    if (n == 0) {
        sd = -1;
    } else {
        mean = s1 / n;
        // Two samples of 10 and two of 20 give n = 4, s1 = 60 and s2 = 1000, so the mean is 15,
        // the variance 250 - 225 = 25 and sd 5. Rounding can push a variance near 0 slightly below
        // it, where the square root would be NaN.
        const double variance = s2 / n - mean * mean;
        sd = variance < 0 ? 0 : std::sqrt(variance);
    }
    if (count)
        *count = int32_t(n);
    return mean;
}
