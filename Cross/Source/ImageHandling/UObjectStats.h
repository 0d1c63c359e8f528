#pragma once
// Statistics of the connected objects of a label image (0 background, 1 unlabelled foreground,
// real objects from 2 on): the colour statistics of the Bayer mosaic under each object, the
// tolerance bands derived from them, the choice of objects by their colour variation, grey
// statistics, and two tabular dumps. Failures answer negative values and write one line to
// standard error.
#include <cstdint>
#include <memory>

class CDebugManager;
class CGenImage;
class CLabelImage;
class CMosaicImage;
struct sCCStats;
struct sMorphParams;

// 58 values per label, kept in the label image. Per Bayer quad (R, G1 beside it, G2 below it, B
// diagonal): u = (R + G1 + G2 + B) / 4, v = (G1 + G2) / 2, y = G1 + G2 - R - B. Means and
// population deviations over the object's quads:
//   0-2 mean R, G, B          3-5 SD R, G, B           6 mean u
//   7, 8 mean v - R, v - B    9, 10 mean (v - R) / u, (v - B) / u (0 for u below 4)
//   11 SD u                   12, 13 SD v - R, v - B   14, 15 SD of 9, 10
//   16-18 SD / mean of R, G, B  19-23 SD / mean of u, v - R, v - B and of 9, 10
//   24, 25 mean, SD y         26, 27 mean, SD y / u (0 for u below 4)
//   28, 29 mean of the geometric means GA, GB   30, 31 their SD
//   36-39 the green neighbourhood's variation at the object's last quad: vertical, rising
//         diagonal, horizontal, falling diagonal
//   48-50 mean v / R, v / B, G1 / G2   51-53 their SD
//   54, 55 minimum and maximum summed-mask value   56, 57 its mean and SD
// An object of one or two cells has mean 0 and SD -1 in every pair.
struct sObjStats {
    double fValue[58];
};
static_assert(sizeof(sObjStats) == 464, "the label image keeps 464-byte records");

// 144 tolerance bands per label, from its sObjStats.
struct sObjBounds {
    double fValue[144];
};

// Six values per label of the grey statistics: mean and SD of the grey value, the weighted
// gravity centre (x, y) and its deviation (x, y), coordinates counted from 1.
struct sGreyObjStats {
    double fValue[6];
};

class CObjectStats {
public:
    // logTarget receives the statistics' notes (none without one).
    CObjectStats(CLabelImage* labelImage, CDebugManager* logTarget);
    CObjectStats(const CObjectStats&) = delete;
    CObjectStats& operator=(const CObjectStats&) = delete;
    virtual ~CObjectStats();

    // A note to the log target; nothing without one.
    void Note(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    CDebugManager* fLogTarget;
    CLabelImage* fLabelImage;
    sCCStats* fCCs;
};

class CGreyStats : public CObjectStats {
public:
    CGreyStats(CLabelImage* labelImage, CGenImage* greyImage, CDebugManager* logTarget);
    ~CGreyStats() override;

    std::unique_ptr<sGreyObjStats[]> fTable;
    CGenImage* fGreyImage;
};

class CBayerStats : public CObjectStats {
public:
    // With at least one real object, gives the label image a zeroed sObjStats per label (54 at
    // 256).
    CBayerStats(CLabelImage* labelImage, CMosaicImage* mosaic, int32_t gridSize, CDebugManager* logTarget);
    ~CBayerStats() override;

    // The label image's sObjStats table, null without one.
    sObjStats* ObjStats() const;
    // The number of labels, background and unlabelled foreground included.
    int32_t LabelCount() const;

    // Grows object `label` from its cell (x, y) into the cells of the spiral (`spiralCount` (x, y)
    // pairs) that lie clear of objects of another colour character and whose colour agrees with
    // the object's: those get label + 1 in labelImage and 255 in `out`. A cell (c, r) reads the
    // quad at mosaic row (rowOffset + r x yScale) and column (c x xScale + columnOffset), both
    // rounded down to even; rowStride is two mosaic rows. maskFloor is the mask value at which a
    // cell's mask counts neither for nor against it. Defined with the morphology.
    void ChromaSignTest(const sMorphParams* params, int32_t x, int32_t xScale, int32_t columnOffset, int32_t y,
                        int32_t yScale, int32_t rowOffset, int32_t rowStride, uint8_t maskFloor, int32_t label,
                        const CGenImage* mask, const int32_t* spiral, int32_t spiralCount, CBayerStats* stats,
                        const CMosaicImage* mosaic, CLabelImage* labelImage, CGenImage* out);

    CMosaicImage* fMosaic;
    int32_t fGridSize;
    std::unique_ptr<sObjBounds[]> fBounds;
};

// The colour statistics of every label over the mosaic: 0, -1 without objects, -5 when the
// label image is not the mosaic's size over the grid. With `objectsOnly` the background and the
// unlabelled cells (labels 0 and 1, nearly every quad of a mosaic) are passed over and their
// records left without data: for callers that read only the objects' records and bands.
int32_t ComptueBayerObjStats(CBayerStats* stats, bool objectsOnly = false);
// The summed-mask statistics (54-57) of every label: 0, -1 without a mask, -2 without a label
// image, -3 without sObjStats, -4 for sizes that differ.
int32_t Get_obj_gradient_stats(CGenImage* mask, CLabelImage* labelImage);
// The bands of every label: 0, -1 without a real object, -2 without sObjStats.
int32_t ComputeSummaryStats(CBayerStats* stats);
// A new array (delete[]) of the labels of size minSize..maxSize whose summed mask is high
// enough and whose colour varies enough for their luminance (any colour above 10000 cells);
// null, count 0, when none is chosen.
int32_t* Find_Objects_By_LuminanceColorVariation(CBayerStats* stats, int32_t minSize, int32_t maxSize, int32_t level,
                                                 int32_t& count, int32_t maskLow, int32_t maskHigh);
// numobj grey records (the first two values zeroed), delete[] by the caller; null for 1 or fewer.
sGreyObjStats* new_obj_stats_table(int32_t numobj);
// The grey statistics of every label into the grey table (made when missing): 0, -1 when the
// grey image does not match the labels.
int32_t ComputeGreyObjStats(CGreyStats* stats);
// The tables to standard output (path null or "STDOUT") or appended to the file at path: 0; -1
// with nothing to print; -2 when the file cannot be opened.
int32_t DumpGreyObjStats(const char* path, const sGreyObjStats* table, int32_t count);
int32_t DumpBayerObjStats(CBayerStats* stats, const char* path, int32_t count, const int32_t* labels);
