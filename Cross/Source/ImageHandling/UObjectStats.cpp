/*
 * Measures the labelled objects of an image, then selects or prints them by those measures. For a
 * Bayer mosaic, constructing CBayerStats puts a zeroed record table on the label image;
 * ComptueBayerObjStats fills it with colour means and deviations, and Get_obj_gradient_stats adds
 * mask figures to other slots of the same records, in either order. ComputeSummaryStats derives
 * value bands from the records and Find_Objects_By_LuminanceColorVariation filters labels by them,
 * so both belong after those steps. The grey path is separate: ComputeGreyObjStats fills a table
 * held by CGreyStats from a 16-bit image. Object sizes come from the label image's fCC_stats,
 * which is only borrowed here.
 */
#include "UObjectStats.h"

#include "UDebugManager.h"
#include "ULabelImage.h"
#include "UMosaicImage.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {
// Indices of sObjStats.
enum : int32_t {
    // Several groups must stay consecutive and in this order because ComputeSummaryStats steps
    // through them by offset: R, G, B at 0 to 2 and 3 to 5, the colour differences at 7 to 10 and
    // 12 to 15, and the ratios at 48 to 50 and 51 to 53.
    kMeanR = 0,
    kMeanG = 1,
    kMeanB = 2,
    kSdR = 3,
    kSdG = 4,
    kSdB = 5,
    kMeanU = 6,
    kMeanVR = 7,
    kMeanVB = 8,
    kMeanVRU = 9,
    kMeanVBU = 10,
    kSdU = 11,
    kSdVR = 12,
    kSdVB = 13,
    kSdVRU = 14,
    kSdVBU = 15,
    // First of eight slots, 16 to 23, each a deviation divided by its mean.
    kRelative = 16,
    kMeanY = 24,
    kSdY = 25,
    kMeanYU = 26,
    kSdYU = 27,
    kMeanGA = 28,
    kMeanGB = 29,
    kSdGA = 30,
    kSdGB = 31,
    // First of four slots, 36 to 39, one per direction of the green variation.
    kVariation = 36,
    kMeanVoverR = 48,
    kMeanVoverB = 49,
    kMeanG1G2 = 50,
    kSdVoverR = 51,
    kSdVoverB = 52,
    kSdG1G2 = 53,
    kMaskMin = 54,
    kMaskMax = 55,
    kMaskMean = 56,
    kMaskSd = 57
};

// The mean/SD pairs of a record; the no-data values are mean 0 and SD -1.
constexpr int32_t kPairs[][2] = {
    {kMeanR, kSdR},   {kMeanG, kSdG},     {kMeanB, kSdB},           {kMeanU, kSdU},           {kMeanVR, kSdVR},
    {kMeanVB, kSdVB}, {kMeanVRU, kSdVRU}, {kMeanVBU, kSdVBU},       {kMeanY, kSdY},           {kMeanYU, kSdYU},
    {kMeanGA, kSdGA}, {kMeanGB, kSdGB},   {kMeanVoverR, kSdVoverR}, {kMeanVoverB, kSdVoverB}, {kMeanG1G2, kSdG1G2},
};
// Sizes the sums and the per-quad value list alike, so a new pair needs a new value at the same
// position in ComptueBayerObjStats. Position 1 must remain green, since the code there tests k ==
// 1 to count two samples.
constexpr int32_t kPairCount = int32_t(std::size(kPairs));
// The pairs whose deviation over mean fills 16-23, in that order.
constexpr int32_t kRelativePairs[] = {0, 1, 2, 3, 4, 5, 6, 7};

// The band factors: 0-3 wide and 6-9 narrow factors of the colour differences (means 7-10),
// then rows of nine by neighbour count: 11-19 and 21-29 luminance-chroma products, 31-39 and
// 41-49 normalised products, 51-59 bands of y, 61-69 bands of y / u; 71-72 the geometric means.
constexpr double kFactors[73] = {4.3, 4.3, 4.0, 4.0,  0,    0,   3,  3,  1,  1,  0,  -1, 0.5, 4,  8, 32, 64, 64, 64,
                                 64,  0,   -1,  0.01, 0.03, 0.2, 12, 13, 16, 32, 64, 0,  -1,  1,  2, 12, 16, 16, 32,
                                 32,  32,  0,   -1,   1,    1,   1,  2,  3,  3,  3,  4,  0,   -1, 1, 2,  4,  4,  4,
                                 4,   4,   4,   0,    -1,   1,   2,  5,  6,  7,  8,  9,  10,  0,  1, 1};
// The normalised colour-difference bands are never narrower than this.
constexpr double kMinNormalisedBand = 0.24;

// Sums of one label, in the order of kPairs; the green pair counts two samples per quad.
struct sLabelSums {
    // Indexed by position in kPairs, not by record slot; kPairs translates when the means are
    // stored.
    double fSum[kPairCount] = {};
    double fSquares[kPairCount] = {};
    // The divisor of the means. It counts the mosaic quads walked, which is not the object size in
    // fCCs.
    int32_t fQuads = 0;
    int32_t fLastQuad[2] = {};   // row and column of the last quad walked
};

// Writes one message line to stderr and returns, so the caller still has to leave with its own
// error value. The attribute lets the compiler check the arguments against the format.
void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// A zero denominator yields 0 instead of an infinity or NaN, which would spoil every later sum it
// entered.
double Ratio(double numerator, double denominator)
{
    return denominator != 0 ? numerator / denominator : 0;
}

// SD / mean of three values (population); 0 when their mean is 0.
double Variation(double a, double b, double c)
{
    // For 10, 20 and 30 the mean is 20, the mean square 466.7 and the SD the root of 66.7, about
    // 8.16, giving 0.41. The max with 0 keeps a rounding error on equal values from putting a
    // negative number under the root.
    const double mean = (a + b + c) / 3;
    const double sd = std::sqrt(std::max(0.0, (a * a + b * b + c * c) / 3 - mean * mean));
    return Ratio(sd, mean);
}

// The ninth root of a product of nine samples; 0 when the product is not above 0.9.
double GeometricMean(const double (&samples)[9])
{
    // Samples are whole numbers, so the product is either 0 or at least 1 and the 0.9 test only
    // singles out a zero sample. Nine 16-bit factors stay below 2 to the power 144, well within a
    // double.
    double product = 1;
    for (double s : samples)
        product *= s;
    return product > 0.9 ? std::pow(product, 1.0 / 9) : 0;
}

// Touches only the slots named in kPairs; the green variation, the mask figures and the relative
// deviations keep their values. The SD of -1 cannot come from a measurement, so it marks the
// record as empty.
void NoData(sObjStats& record)
{
    for (const auto& pair : kPairs) {
        record.fValue[pair[0]] = 0;
        record.fValue[pair[1]] = -1;
    }
}

// The low limit is tested first and wins if the limits are ever reversed.
double Clamped(double value, double low, double high)
{
    return value < low ? low : value > high ? high : value;
}

// Opens the dump's target: standard output for no path or "STDOUT", else the file for
// appending; null (after the message) when the file cannot be opened.
FILE* OpenDump(const char* path, bool& isFile)
{
    // The flag goes back to CloseDump, which must know whether the stream was opened here.
    isFile = path && std::strcmp(path, "STDOUT") != 0;
    if (!isFile)
        return stdout;
    // Appending keeps earlier dumps, so repeated calls on one path add up in the same file.
    FILE* file = std::fopen(path, "a+");
    if (!file)
        Fail("cannot open file [%s] for output", path);
    return file;
}

// Standard output is shared with the rest of the program, so it is flushed and left open; only a
// file from OpenDump is closed.
void CloseDump(FILE* file, bool isFile)
{
    if (isFile)
        std::fclose(file);
    else
        std::fflush(file);
}
}   // namespace

// fCCs is a raw pointer into the label image's own table, so the label image must outlive this
// object and keep that table. Without one the object is still built with a null fCCs, which the
// computing functions check for.
CObjectStats::CObjectStats(CLabelImage* labelImage, CDebugManager* logTarget)
    : fLogTarget(logTarget), fLabelImage(labelImage), fCCs(labelImage ? labelImage->fCC_stats.get() : nullptr)
{
    if (!fCCs)
        Fail("CObjectStats ctor: cs NULL");
}

CObjectStats::~CObjectStats() = default;

// Does nothing without a log target. The text is formatted here, cut at 511 characters, and handed
// on through "%s" so that a percent sign in it is not read as a conversion a second time.
void CObjectStats::Note(const char* format, ...) const
{
    if (!fLogTarget)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fLogTarget->Message("%s", line);
}

// A size mismatch is only reported, since the constructor returns no status; ComputeGreyObjStats
// repeats the test and refuses to run.
CGreyStats::CGreyStats(CLabelImage* labelImage, CGenImage* greyImage, CDebugManager* logTarget)
    : CObjectStats(labelImage, logTarget), fGreyImage(greyImage)
{
    if (!labelImage || !greyImage || labelImage->fWidth != greyImage->fWidth ||
        labelImage->fHeight != greyImage->fHeight)
        Fail("getting object stats: inconsistency b/w image and label");
}

CGreyStats::~CGreyStats() = default;

// Installs a new zeroed table with one record per label, replacing any table the label image had,
// so building a second CBayerStats on the same label image discards the first one's results. With
// no objects or no memory nothing is installed, and ObjStats returns null unless a fitting table
// was already there.
CBayerStats::CBayerStats(CLabelImage* labelImage, CMosaicImage* mosaic, int32_t gridSize, CDebugManager* logTarget)
    : CObjectStats(labelImage, logTarget), fMosaic(mosaic), fGridSize(gridSize)
{
    if (!labelImage || labelImage->fNobj < 1 || labelImage->fNobjtot < 1)
        return;
    const size_t labels = size_t(labelImage->fNobjtot);
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[labels * sizeof(sObjStats)]());
    if (!table) {
        Fail("CBayerStats: no memory for %zu object records", labels);
        return;
    }
    auto* records = reinterpret_cast<sObjStats*>(table.get());
    // The minimum starts above every 8-bit mask value so that the first nonzero cell replaces it.
    // A label that meets no nonzero mask cell keeps 256.
    for (size_t l = 0; l < labels; ++l)
        records[l].fValue[kMaskMin] = 256;
    // The label image owns the records from here on. The stored record size is what ObjStats and
    // Get_obj_gradient_stats compare before they cast the bytes back to sObjStats, so the two
    // assignments belong together.
    labelImage->fObjStats = std::move(table);
    labelImage->fNBStatsSize = int32_t(sizeof(sObjStats));
}

CBayerStats::~CBayerStats() = default;

// Looks the table up at each call instead of caching it, so a table replaced on the label image is
// noticed. A record size other than that of sObjStats gives null.
sObjStats* CBayerStats::ObjStats() const
{
    if (!fLabelImage || !fLabelImage->fObjStats || fLabelImage->fNBStatsSize != int32_t(sizeof(sObjStats)))
        return nullptr;
    return reinterpret_cast<sObjStats*>(fLabelImage->fObjStats.get());
}

int32_t CBayerStats::LabelCount() const
{
    return fLabelImage ? fLabelImage->fNobjtot : 0;
}

// Works in three passes: it sums each mosaic quad into its label, takes the green variation from
// each label's last quad, then turns the sums into means and deviations. Returns 0, -1 without
// components or records, or -5 when the mosaic and the label image do not fit together.
int32_t ComptueBayerObjStats(CBayerStats* stats, bool objectsOnly)
{
    sObjStats* records = stats ? stats->ObjStats() : nullptr;
    if (!stats || !stats->fCCs || !records) {
        Fail("ComptueBayerObjStats: fCCs NULL (no iobjects found)");
        return -1;
    }
    const CLabelImage& labels = *stats->fLabelImage;
    const CMosaicImage* mosaic = stats->fMosaic;
    const int32_t g = stats->fGridSize;
    // One label cell covers g x g mosaic samples, and the label image may be up to g - 1 cells
    // larger than the rounded-down quotient. With g 4 and a mosaic 4000 wide, label widths of 1000
    // to 1003 pass.
    if (!mosaic || !mosaic->fBuffer || g < 1 || labels.fWidth - mosaic->fWidth / g < 0 ||
        labels.fWidth - mosaic->fWidth / g > g - 1 || labels.fHeight - mosaic->fHeight / g < 0 ||
        labels.fHeight - mosaic->fHeight / g > g - 1 || !labels.fBuffer) {
        Fail("getting object stats: inconsistency b/w image and label");
        return -5;
    }
    const int32_t count = stats->LabelCount();
    // The margin e is g rounded down to an even number, so 5 gives 4. An odd start would shift the
    // Bayer phase, and sample(i, j) would no longer be red.
    const int32_t width = mosaic->fWidth, height = mosaic->fHeight, e = g & ~1;
    // objectsOnly keeps labels below eFirstObject out of the sums only. The last pass still visits
    // them and, from size 3 up, stores the no-data values because they have no quads.
    const int32_t first = objectsOnly ? int32_t(CLabelImage::eFirstObject) : 0;
    std::vector<sLabelSums> sums(static_cast<size_t>(count));
    // fRowBytes counts bytes, so the row is found on a byte pointer before the 16-bit column index
    // applies; the 64-bit product keeps large images from overflowing.
    auto sample = [&](int32_t y, int32_t x) -> double {
        return reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(mosaic->fBuffer) +
                                                 int64_t(y) * mosaic->fRowBytes)[x];
    };
    for (int32_t i = e; i + 1 < height - e; i += 2)
        for (int32_t j = e; j + 1 < width - e; j += 2) {
            // The whole quad goes to one label cell. For an even g its two rows share that cell:
            // with g 4, i 6 gives 7 / 4 = 1, the same as 6 / 4.
            const int32_t label = labels.LabelRow((i + 1) / g)[j / g];
            // Labels at or above the count have no entry in sums or records and must be skipped
            // before either is indexed.
            if (label >= count || label < first)
                continue;
            const double R = sample(i, j), G1 = sample(i, j + 1), G2 = sample(i + 1, j), B = sample(i + 1, j + 1);
            // Here u is the quad's mean, v its mean green and y green minus red and blue. For R
            // 100, G1 200, G2 220 and B 120 they are 160, 210 and 200, so v - R is 110 and its
            // normalised form 110 / 160 = 0.6875.
            const double u = (R + G1 + G2 + B) / 4, v = (G1 + G2) / 2, y = G1 + G2 - R - B;
            // Dividing by a tiny mean would blow up noise, so below 4 the normalised values are 0.
            // Such quads still count in fQuads and pull the normalised means toward 0.
            const bool bright = u >= 4;
            // Red at the quad, two left and right, two up and down; blue at the quad and at the
            // three quads above and to the left.
            const double ga[9] = {R, sample(i, j - 2),     sample(i, j + 2),     sample(i - 2, j),    sample(i + 2, j),
                                  B, sample(i - 1, j + 1), sample(i + 1, j - 1), sample(i - 1, j - 1)};
            // Red at the quad and the three quads right and below; blue at the quad, two up and
            // down and two left and right.
            const double gb[9] = {R,
                                  sample(i, j + 2),
                                  sample(i + 2, j),
                                  sample(i + 2, j + 2),
                                  B,
                                  sample(i - 1, j + 1),
                                  sample(i + 3, j + 1),
                                  sample(i + 1, j - 1),
                                  sample(i + 1, j + 3)};
            // Per pair of kPairs: the value and its square (the greens: two samples).
            const double values[kPairCount] = {R,
                                               G1 + G2,
                                               B,
                                               u,
                                               v - R,
                                               v - B,
                                               bright ? (v - R) / u : 0,
                                               bright ? (v - B) / u : 0,
                                               y,
                                               bright ? y / u : 0,
                                               GeometricMean(ga),
                                               GeometricMean(gb),
                                               Ratio(v, R),
                                               Ratio(v, B),
                                               Ratio(G1, G2)};
            sLabelSums& s = sums[size_t(label)];
            for (int32_t k = 0; k < kPairCount; ++k) {
                s.fSum[k] += values[k];
                // Green squares are added per sample, because the square of G1 + G2 would not give
                // the spread of single samples. For 200 and 220 the sum 420 and the squares 88400,
                // each halved, give mean 210 and SD 10.
                s.fSquares[k] += k == 1 ? G1 * G1 + G2 * G2 : values[k] * values[k];
            }
            ++s.fQuads;
            s.fLastQuad[0] = i;
            s.fLastQuad[1] = j;
        }
    // The green variation of a label is that of its last quad in the walk (each quad's replaced
    // the one before): the greens around G1 along four directions,
    //   vertical: G1 two rows up and down; rising: G2 below-left and above-right;
    //   horizontal: G1 two columns left and right; falling: G2 above-left and below-right.
    for (int32_t label = 0; label < count; ++label) {
        const sLabelSums& s = sums[size_t(label)];
        // A label without quads has no position to sample around, so its variation slots keep what
        // they held.
        if (!s.fQuads)
            continue;
        const int32_t i = s.fLastQuad[0], j = s.fLastQuad[1];
        const double G1 = sample(i, j + 1);
        double* variation = records[label].fValue + kVariation;
        variation[0] = Variation(G1, sample(i - 2, j + 1), sample(i + 2, j + 1));
        variation[1] = Variation(G1, sample(i + 1, j), sample(i - 1, j + 2));
        variation[2] = Variation(G1, sample(i, j - 1), sample(i, j + 3));
        variation[3] = Variation(G1, sample(i - 1, j), sample(i + 1, j + 2));
    }

    for (int32_t label = 0; label < count; ++label) {
        // Size comes from the component table while the sums come from the quads walked, so a
        // label can have a size and yet no quads, for instance when it lies wholly in the margin.
        const int32_t size = stats->fCCs[label].fSize;
        sObjStats& record = records[label];
        if (size <= 0) {
            // Label 1 stands for unlabelled white and may well be empty, so only other labels are
            // worth a note. A skipped label keeps its earlier record values.
            if (label != 1)
                stats->Note("ComptueBayerObjStats: object %d has size %d", label, size);
            continue;
        }
        const sLabelSums& s = sums[size_t(label)];
        // Below size 3 the record gets the no-data values and nothing more. From size 3 up without
        // quads it goes on to the relative deviations, which come out as 0 because Ratio sees a
        // mean of 0.
        if (size < 3 || s.fQuads < 1) {
            NoData(record);
            if (size < 3)
                continue;
        } else {
            for (int32_t k = 0; k < kPairCount; ++k) {
                // Green has two samples per quad, so its divisor is doubled to match the sums.
                const double n = k == 1 ? 2.0 * s.fQuads : double(s.fQuads);
                const double mean = s.fSum[k] / n;
                record.fValue[kPairs[k][0]] = mean;
                record.fValue[kPairs[k][1]] = std::sqrt(std::max(0.0, s.fSquares[k] / n - mean * mean));
            }
        }
        // These reuse the means and deviations just stored, so this step must follow them. A
        // colour difference with a negative mean gives a negative ratio.
        for (int32_t r = 0; r < 8; ++r) {
            const auto& pair = kPairs[kRelativePairs[r]];
            record.fValue[kRelative + r] = Ratio(record.fValue[pair[1]], record.fValue[pair[0]]);
        }
    }
    return 0;
}

// Adds mask figures to the records that CBayerStats installed on the label image, so one must have
// been constructed first. The mask needs one 8-bit or 16-bit cell per label cell. Returns 0, or -1
// to -4 for no mask, no label image, no fitting records, or a mismatch of size, buffer or type.
int32_t Get_obj_gradient_stats(CGenImage* mask, CLabelImage* labelImage)
{
    if (!mask) {
        Fail("Get_obj_gradient_stats: invalid parameter g NULL");
        return -1;
    }
    if (!labelImage) {
        Fail("Get_obj_gradient_stats: invalid parameter label image NULL");
        return -2;
    }
    if (!labelImage->fObjStats || labelImage->fNBStatsSize != int32_t(sizeof(sObjStats))) {
        Fail("Get_obj_gradient_stats: os NULL");
        return -3;
    }
    if (mask->fWidth != labelImage->fWidth || mask->fHeight != labelImage->fHeight || !mask->fBuffer ||
        !labelImage->fBuffer || (mask->fType != CGenImage::eTypeUInt8 && mask->fType != CGenImage::eTypeUInt16)) {
        Fail("getting object stats: gradient mask %d,%d and label %d,%d sizes inconsistent", mask->fWidth,
             mask->fHeight, labelImage->fWidth, labelImage->fHeight);
        return -4;
    }
    auto* records = reinterpret_cast<sObjStats*>(labelImage->fObjStats.get());
    const int32_t count = labelImage->fNobjtot;
    std::vector<double> sum(size_t(std::max(count, 0))), squares(sum.size());
    std::vector<int32_t> cells(sum.size());
    for (int32_t y = 0; y < mask->fHeight; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(mask->fBuffer) + int64_t(y) * mask->fRowBytes;
        const uint16_t* labels = labelImage->LabelRow(y);
        for (int32_t x = 0; x < mask->fWidth; ++x) {
            const double h = mask->fType == CGenImage::eTypeUInt8 ? row[x] : reinterpret_cast<const uint16_t*>(row)[x];
            const int32_t label = labels[x];
            // Zero mask cells are left out, so the figures describe the nonzero cells and not the
            // whole object. Cells of 0, 10 and 20 give minimum 10, maximum 20, mean 15 and SD 5.
            if (h == 0 || label >= count)
                continue;
            double* v = records[label].fValue;
            // Minimum and maximum continue from the stored record, so a second call widens the
            // range, whereas mean and SD are computed afresh from local sums.
            v[kMaskMin] = std::min(v[kMaskMin], h);
            v[kMaskMax] = std::max(v[kMaskMax], h);
            sum[size_t(label)] += h;
            squares[size_t(label)] += h * h;
            ++cells[size_t(label)];
        }
    }
    for (int32_t label = 0; label < count; ++label) {
        double* v = records[label].fValue;
        // A label without nonzero cells keeps its former mean and SD; a mean of 0.5 or more left
        // from before is reported, except for label 1.
        if (cells[size_t(label)] > 0) {
            const double mean = sum[size_t(label)] / cells[size_t(label)];
            v[kMaskMean] = mean;
            v[kMaskSd] = std::sqrt(std::max(0.0, squares[size_t(label)] / cells[size_t(label)] - mean * mean));
        } else if (label != 1 && v[kMaskMean] >= 0.5) {
            Fail("Get_obj_gradient_stats: object %d has maskGradMean %g", label, v[kMaskMean]);
        }
    }
    return 0;
}

// Builds one band record per label from the means and deviations, so ComptueBayerObjStats has to
// run first. Low and high limits sit in separate runs of the record: for the wide bands, slots 6
// to 10 pair with 11 to 15, and for the narrow ones 92 to 96 with 97 to 101. Returns 0, -1 without
// objects, or -2 without records or memory.
int32_t ComputeSummaryStats(CBayerStats* stats)
{
    if (!stats || !stats->fLabelImage || stats->fLabelImage->fNobj < 1) {
        Fail("ComputeSummaryStats: realnumobj=%d", stats && stats->fLabelImage ? stats->fLabelImage->fNobj : 0);
        return -1;
    }
    const sObjStats* records = stats->ObjStats();
    if (!records) {
        Fail("ComputeSummaryStats: os NULL");
        return -2;
    }
    const int32_t count = stats->LabelCount();
    // Freeing the old bands first avoids holding two arrays at once and leaves null, not outdated
    // bands, if the allocation fails.
    stats->fBounds.reset();
    stats->fBounds.reset(new (std::nothrow) sObjBounds[size_t(count)]());
    if (!stats->fBounds) {
        Fail("ComputeSummaryStats: no memory for %d band records", count);
        return -2;
    }
    const double* T = kFactors;
    for (int32_t label = 0; label < count; ++label) {
        const double* m = records[label].fValue;   // means and deviations alike, by index
        double* b = stats->fBounds[label].fValue;
        for (int32_t c = 0; c < 3; ++c) {
            // Bands of the relative deviation: a mean of 200 with SD 20 gives 0.08 to 0.13.
            // Without a positive mean the low limit 1 lies above the high limit -1, so no value
            // can fall inside.
            if (m[kMeanR + c] > 0) {
                b[c] = 0.8 * (m[kSdR + c] / m[kMeanR + c]);
                b[3 + c] = 1.3 * (m[kSdR + c] / m[kMeanR + c]);
            } else {
                b[c] = 1;
                b[3 + c] = -1;
            }
        }
        const double lum = m[kMeanU], lumSd = m[kSdU];
        // The limits are 3.6 deviations out, but held within fractions of the mean so that a flat
        // object keeps some tolerance. For mean 100, SD 10 gives 64 to 136, while SD 5 would give
        // 82 to 118 and is widened to 70 to 130.
        b[6] = Clamped(lum - 3.6 * lumSd, 0.15 * lum, 0.7 * lum);
        b[11] = Clamped(lum + 3.6 * lumSd, 1.3 * lum, 3.4 * lum);
        // The narrow counterpart uses one deviation. Mean 100 with SD 10 gives 90 to 110, which
        // the clamps widen to 85 to 115.
        b[92] = Clamped(lum - lumSd, 0.6 * lum, 0.85 * lum);
        b[97] = Clamped(lum + lumSd, 1.15 * lum, 2 * lum);
        // Steps through v - R, v - B and their normalised forms by offset, which relies on the
        // order of the slots.
        for (int32_t k = 0; k < 4; ++k) {
            const double mean = m[kMeanVR + k], sd = m[kSdVR + k];
            b[7 + k] = mean - T[k] * sd;
            b[12 + k] = mean + T[k] * sd;
            b[93 + k] = mean - T[6 + k] * sd;
            b[98 + k] = mean + T[6 + k] * sd;
        }
        const double product = lumSd * m[kSdVR] * m[kSdVB], normalised = m[kSdVRU] * m[kSdVBU];
        // The first factor of each row is -1, which makes the product limits zero or negative and
        // turns the y bands around. For a mean y of 100 and SD 10, k 0 gives 110 to 90, which no
        // value meets, k 1 gives 90 to 110 and k 3 gives 60 to 140.
        for (int32_t k = 0; k < 9; ++k) {
            b[16 + k] = product * T[11 + k];
            b[25 + k] = product * T[21 + k];
            b[34 + k] = normalised * T[31 + k];
            b[43 + k] = normalised * T[41 + k];
            b[52 + k] = m[kMeanY] - m[kSdY] * T[51 + k];
            b[61 + k] = m[kMeanY] + m[kSdY] * T[51 + k];
            b[70 + k] = m[kMeanYU] - m[kSdYU] * T[61 + k];
            b[79 + k] = m[kMeanYU] + m[kSdYU] * T[61 + k];
        }
        b[88] = m[kMeanVR] - m[kSdVR];
        b[89] = m[kMeanVR] + m[kSdVR];
        b[90] = m[kMeanVB] - m[kSdVB];
        b[91] = m[kMeanVB] + m[kSdVB];
        // Covers v / R, v / B and G1 / G2 in turn, with the low limits in 102 to 104 and the high
        // ones in 105 to 107.
        for (int32_t k = 0; k < 3; ++k) {
            b[102 + k] = m[kMeanVoverR + k] - m[kSdVoverR + k];
            b[105 + k] = m[kMeanVoverR + k] + m[kSdVoverR + k];
        }
        b[108] = m[kMeanGA] - T[71] * m[kSdGA];
        b[109] = m[kMeanGB] - T[72] * m[kSdGB];
        b[110] = m[kMeanGA] + T[71] * m[kSdGA];
        b[111] = m[kMeanGB] + T[72] * m[kSdGB];
        // Half and double of slots 32 to 47. The four green variations, at 36 to 39, land in 116
        // to 119 and 132 to 135, so a variation of 0.4 gives 0.2 to 0.8.
        for (int32_t k = 0; k < 16; ++k) {
            b[112 + k] = 0.5 * m[32 + k];
            b[128 + k] = 2 * m[32 + k];
        }
        // The normalised colour differences (9, 10) keep a band of at least 0.24, wide and narrow.
        for (const auto& band : {std::pair{9, 14}, std::pair{10, 15}, std::pair{95, 100}, std::pair{96, 101}}) {
            double& low = b[band.first];
            double& high = b[band.second];
            // Both limits move out equally, so the centre stays put: 0.50 to 0.60 becomes 0.43 to
            // 0.67. A reversed no-data band is repaired as well: 4 and -4 give a widening of 4.12
            // and end as -0.12 to 0.12.
            if (high - low < kMinNormalisedBand) {
                const double widen = (kMinNormalisedBand - (high - low)) / 2;
                low -= widen;
                high += widen;
            }
        }
    }
    return 0;
}

// Returns a new array of the chosen labels in ascending order, which the caller must release with
// delete[]. Null with count 0 means that nothing matched, the input was unusable or memory ran
// out. The mask limits rely on the figures from Get_obj_gradient_stats, the variation test on
// those from ComptueBayerObjStats.
int32_t* Find_Objects_By_LuminanceColorVariation(CBayerStats* stats, int32_t minSize, int32_t maxSize, int32_t level,
                                                 int32_t& count, int32_t maskLow, int32_t maskHigh)
{
    count = 0;
    const sObjStats* records = stats ? stats->ObjStats() : nullptr;
    if (!stats || !stats->fLabelImage || stats->fLabelImage->fNobj < 1 || !records || !stats->fCCs)
        return nullptr;
    const int32_t total = stats->LabelCount();
    // Labels 0 and 1 are background and white, so objects exist only from a count of 3.
    if (total <= 2)
        return nullptr;
    auto chosen = [&](int32_t label) {
        const int32_t n = stats->fCCs[label].fSize;
        // The n < 1 test protects the logarithm below even when minSize is 0 or negative.
        if (n < minSize || n > maxSize || n < 1)
            return false;
        const double* m = records[label].fValue;
        // The tolerance grows with object size and is 0 for a single cell. At level 1 and 100
        // cells lambda is about 4.6, so a maskLow of 20 accepts a mask mean from about 15.4.
        const double lambda = level * std::log(double(n));
        if (maskLow > m[kMaskMean] + lambda || maskHigh > m[kMaskMean] + m[kMaskSd] + 2 * lambda)
            return false;
        // Drops objects of up to 10000 cells whose scaled luminance deviation exceeds both colour
        // deviations. At level 0 a luminance SD of 50 gives kappa 25: colour SDs of 10 and 12
        // reject the object, 10 and 30 keep it.
        const double kappa = m[kSdU] / (2 + level) - lambda * (2 + level);
        return !(kappa > m[kSdVR] && kappa > m[kSdVB] && n <= 10000);
    };
    // The first pass only counts, so that the array can be allocated at its exact size; the second
    // applies the same test to fill it.
    int32_t selected = 0;
    for (int32_t label = 2; label < total; ++label)
        selected += chosen(label);
    if (selected == 0)
        return nullptr;
    auto* list = new (std::nothrow) int32_t[size_t(selected)];
    if (!list)
        return nullptr;
    int32_t current = 0;
    for (int32_t label = 2; label < total && current < selected; ++label)
        if (chosen(label))
            list[current++] = label;
    if (current != selected)
        stats->Note("Find_Objects_By_LuminanceColorVariation: currObj=%d objsOfInterest=%d", current, selected);
    count = current;
    return list;
}

// Returns a zeroed table owned by the caller, or null. At least two entries are required because
// labels 0 and 1 are always reserved for background and white.
sGreyObjStats* new_obj_stats_table(int32_t numobj)
{
    if (numobj <= 1) {
        Fail("new_obj_stats_table: numobj=%d", numobj);
        return nullptr;
    }
    return new (std::nothrow) sGreyObjStats[size_t(numobj)]();
}

// Fills per label the mean, the SD, the centre of gravity weighted by grey value and a spread in x
// and y. Returns 0, or -1 for unusable input or a missing table.
int32_t ComputeGreyObjStats(CGreyStats* stats)
{
    if (!stats || !stats->fLabelImage || !stats->fGreyImage || !stats->fCCs || !stats->fLabelImage->fBuffer ||
        !stats->fGreyImage->fBuffer || stats->fGreyImage->fType != CGenImage::eTypeUInt16 ||
        stats->fGreyImage->fWidth != stats->fLabelImage->fWidth ||
        stats->fGreyImage->fHeight != stats->fLabelImage->fHeight) {
        Fail("getting object stats: inconsistency b/w image and label");
        return -1;
    }
    const CLabelImage& labels = *stats->fLabelImage;
    const int32_t count = labels.fNobjtot;
    // A table from an earlier run is reused without a look at its length, so the label count must
    // not have grown since.
    if (!stats->fTable) {
        stats->fTable.reset(new_obj_stats_table(count));
        if (!stats->fTable)
            return -1;
    }
    sGreyObjStats* table = stats->fTable.get();
    std::vector<double> weight(static_cast<size_t>(count));
    std::vector<double> gravityX(weight.size()), gravityY(weight.size()), deviationX(weight.size()),
        deviationY(weight.size());
    // Slots 0 and 1 serve as running sums before they become mean and SD, so a reused table has to
    // be cleared first.
    for (int32_t l = 0; l < count; ++l)
        table[l].fValue[0] = table[l].fValue[1] = 0;
    const CGenImage& grey = *stats->fGreyImage;
    for (int32_t y = 0; y < labels.fHeight; ++y) {
        const uint16_t* row = labels.LabelRow(y);
        const auto* values =
            reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(grey.fBuffer) + int64_t(y) * grey.fRowBytes);
        for (int32_t x = 0; x < labels.fWidth; ++x) {
            const int32_t l = row[x];
            if (l >= count)
                continue;
            const double b = values[x];
            table[l].fValue[0] += b;
            table[l].fValue[1] += b * b;
            weight[size_t(l)] += std::fabs(b);
            // Coordinates count from 1, so the first column carries weight too. Values 10 and 30
            // in the first two columns give (10 + 60) / 40 = 1.75.
            gravityX[size_t(l)] += std::fabs(b) * (x + 1);
            gravityY[size_t(l)] += std::fabs(b) * (y + 1);
            deviationX[size_t(l)] += (b * (x + 1)) * (b * (x + 1));
            deviationY[size_t(l)] += (b * (y + 1)) * (b * (y + 1));
        }
    }
    for (int32_t l = 0; l < count; ++l) {
        const int32_t n = stats->fCCs[l].fSize;
        if (n <= 0)
            continue;
        double* v = table[l].fValue;
        // The mean is kept in a local because v[0] turns from sum to mean while v[1] is still a
        // sum of squares that needs it.
        const double mean = v[0] / n;
        v[0] = mean;
        v[1] = std::sqrt(std::max(0.0, v[1] / n - mean * mean));
        const double w = weight[size_t(l)];
        // An object whose samples are all 0 has no weight; its centre is set to 0 instead of
        // dividing by 0.
        v[2] = w > 0 ? gravityX[size_t(l)] / w : 0;
        v[3] = w > 0 ? gravityY[size_t(l)] / w : 0;
        v[4] = w > 0 ? std::sqrt(std::max(0.0, deviationX[size_t(l)] / w - v[2] * v[2])) : 0;
        v[5] = w > 0 ? std::sqrt(std::max(0.0, deviationY[size_t(l)] / w - v[3] * v[3])) : 0;
    }
    // The background's position figures are cleared; its mean and SD stay.
    if (count > 0)
        table[0].fValue[2] = table[0].fValue[3] = table[0].fValue[4] = table[0].fValue[5] = 0;
    return 0;
}

// Prints mean and SD for each label from 2 up. Returns 0, -1 without a table or with fewer than
// two labels, or -2 when the target cannot be opened.
int32_t DumpGreyObjStats(const char* path, const sGreyObjStats* table, int32_t count)
{
    if (count < 2 || !table)
        return -1;
    // Only background and white exist, so there is nothing to list, and the target is not even
    // opened.
    if (count == 2)
        return 0;
    bool isFile;
    FILE* out = OpenDump(path, isFile);
    if (!out)
        return -2;
    std::fprintf(out, "object=%d is background\n", 0);
    std::fprintf(out, "object=%d is white (unlabeled - all params should be zero)\n", 1);
    std::fprintf(out, "object        mean   std.     weighted gravity   weighted gravity      FWHM\n");
    std::fprintf(out, "number         Dev.         center            deviation          (-1.0=n/a)\n");
    for (int32_t i = 2; i < count; ++i) {
        std::fprintf(out, "%6d  ", i);
        std::fprintf(out, "%8.2f,%8.2f  ", table[i].fValue[0], table[i].fValue[1]);
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "total %d objects including black and white\n", count);
    CloseDump(out, isFile);
    return 0;
}

// Prints the records of the listed labels, such as those from
// Find_Objects_By_LuminanceColorVariation, or of all labels when the list is null. Returns 0, -1
// without objects or records, or -2 when the target cannot be opened.
int32_t DumpBayerObjStats(CBayerStats* stats, const char* path, int32_t count, const int32_t* labels)
{
    const sObjStats* records = stats ? stats->ObjStats() : nullptr;
    if (!stats || !stats->fLabelImage || stats->fLabelImage->fNobj < 1 || !records)
        return -1;
    bool isFile;
    FILE* out = OpenDump(path, isFile);
    if (!out)
        return -2;
    const int32_t total = stats->LabelCount();
    std::fprintf(out, "object=%d is background\n", 0);
    std::fprintf(out, "object=%d is white (unlabeled - all params should be zero)\n", 1);
    // The header names more columns than the lines print; both stay as they are.
    std::fprintf(out, "%6s", "Object");
    std::fprintf(out, "\t%15s\t%15s\t%15s\t%15s\t%15s", "Lum Stats", "Gr-Rd Stats", "Gr-Bl Stats", "GRL", "GBL");
    std::fprintf(out, "%3s", " ");
    for (int32_t k = 0; k < 4; ++k)
        std::fprintf(out, "%7s ", "vcText");
    for (int32_t k = 0; k < 2; ++k)
        std::fprintf(out, "%2s%6s%6s%6s", " ", "GRed", "GBlue", "GGrn");
    std::fprintf(out, "\t%17s\t%17s\t%17s", "Red", "Green", "Blue");
    std::fprintf(out, "\t%15s\t%15s", "Gradient", "Gradient");
    std::fprintf(out, "\n");
    std::fprintf(out, "%6s", "number");
    std::fprintf(out, "\t%15s\t%15s\t%15s\t%15s\t%15s", "Mean Stdev", "Mean Stdev", "Mean Stdev", "Mean Stdev",
                 "Mean Stdev");
    std::fprintf(out, "%3s", " ");
    // The order matches the four variation slots: vertical, rising, horizontal, falling.
    for (const char* direction : {" Vert  ", " DiagR ", " Horiz ", " DiagL "})
        std::fprintf(out, "%7s ", direction);
    std::fprintf(out, "%2s%6s%6s%6s", " ", "Mean", "Mean", "Mean");
    std::fprintf(out, "%2s%6s%6s%6s", " ", "Stdev", "Stdev", "Stdev");
    std::fprintf(out, "\t%17s\t%17s\t%17s", "weighted gravity", "weighted gravity", "weighted gravity");
    std::fprintf(out, "\t%7s %7s\t%7s %7s", "Mean", "Sd", "Minimum", "Maximum");
    std::fprintf(out, "\n");
    // count matters only together with a list, and a negative one prints no records.
    const int32_t lines = labels ? std::max(count, 0) : total;
    int32_t written = 0;
    for (int32_t n = 0; n < lines; ++n) {
        const int32_t label = labels ? labels[n] : n;
        // Labels outside the table are passed over and left out of the selected total in the last
        // line.
        if (label < 0 || label >= total)
            continue;
        const double* m = records[label].fValue;
        std::fprintf(out, "%6d\t", label);
        std::fprintf(out, "%7.1f %7.1f ", m[kMeanU], m[kSdU]);
        std::fprintf(out, "%7.1f %7.1f ", m[kMeanVR], m[kSdVR]);
        std::fprintf(out, "%7.1f %7.1f ", m[kMeanVB], m[kSdVB]);
        std::fprintf(out, "%7.4f %7.4f ", m[kMeanVRU], m[kSdVRU]);
        std::fprintf(out, "%7.4f %7.4f ", m[kMeanVBU], m[kSdVBU]);
        std::fprintf(out, "%2s", " ");
        for (int32_t k = 0; k < 4; ++k)
            std::fprintf(out, "%7.4f ", m[kVariation + k]);
        std::fprintf(out, "%3s", " ");
        std::fprintf(out, "%5.2f %5.2f %5.2f\t", m[kMeanVoverR], m[kMeanVoverB], m[kMeanG1G2]);
        std::fprintf(out, "%5.2f %5.2f %5.2f\t", m[kSdVoverR], m[kSdVoverB], m[kSdG1G2]);
        std::fprintf(out, "%7g %7g\t%7g %7g", m[kMaskMean], m[kMaskSd], m[kMaskMin], m[kMaskMax]);
        std::fprintf(out, "\n");
        ++written;
    }
    std::fprintf(out, "total objects including black and white=%d selected objs=%d\n", total, written);
    CloseDump(out, isFile);
    return 0;
}
