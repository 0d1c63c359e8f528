#include "UDcbDemosaic.h"
#include "UAlignedBuffer.h"
#include "UDcbDemosaicInternal.h"
#include "UDebugManager.h"
#include "UGenImage.h"
#include "UGeometry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

using dcb::FC;
using dcb::Store16;
using dcb::StoreF;

namespace {

std::atomic<int32_t> gFailAfter{0};

void FreeStats(sDcbContext& context)
{
    for (float*& buffer : context.fStats) {
        delete[] buffer;
        buffer = nullptr;
    }
}

void FreeAll(sDcbContext& context)
{
    delete[] context.fHorImage;
    delete[] context.fVerImage;
    context.fHorImage = context.fVerImage = nullptr;
    dcb::FreeZeroed(context.fImage);
    context.fImage = nullptr;
    FreeStats(context);
}

void DumpImage(const sDcbContext& context, const char* name)
{
    if (context.fDump)
        CGenImage::DumpRawBuffer(context.fImageWidth, context.fImageHeight, context.fImage, name, 4, 3);
}

void DumpCandidate(const sDcbContext& context, const float* candidate, const char* name)
{
    if (context.fDump)
        CGenImage::DumpFloatBuffer(context.fImageWidth, context.fImageHeight, candidate, name, 3, -1, 1.0f);
}

int32_t IntKey(const char* name, int32_t fallback)
{
    return IsDebugKeySet(name) ? int32_t(GetDebugKeyValue(name)) : fallback;
}

double DoubleKey(const char* name, double fallback)
{
    return IsDebugKeySet(name) ? GetDebugKeyValue(name) : fallback;
}

// Moire level to decision terms for a negative "DcbCol".
int32_t ColFromMoireLevel(int32_t level)
{
    static constexpr int32_t kTable[6] = {0, 1, 5, 9, 13, 15};
    return level >= 0 && level <= 5 ? kTable[level] : level;
}

bool MapPass(sDcbContext& context, int32_t bit, int32_t selection)
{
    const bool fix = ((context.fFixMap >> bit) & 1) != 0;
    if (context.fOldFixMap)
        DcbUpdateMapStored(context, fix, selection);
    else
        DcbUpdateMap(context, fix, selection);
    return true;
}

// The mosaic's sample at (row, column) as the run scales it into the working image.
uint16_t ScaledSample(const sDcbContext& context, int32_t row, int32_t column)
{
    const int32_t color = FC(row, column);
    const double gain = color == 0 ? context.fGainRed : color == 1 ? context.fGainGreen : context.fGainBlue;
    return Store16(context.fSource[size_t(row) * size_t(context.fWidth) + size_t(column)] * gain);
}

}   // namespace

bool dcb::AllocationAllowed()
{
    int32_t left = gFailAfter.load();
    while (left > 0) {
        if (gFailAfter.compare_exchange_weak(left, left - 1))
            return left != 1;
    }
    return true;
}

void dcb::AdviseHugePages(void* block, size_t bytes)
{
    if (bytes >= (size_t(32) << 20))
        ::AdviseHugePages(block, bytes);
}

void DcbFailAllocationAfter(int32_t count)
{
    gFailAfter.store(std::max(0, count));
}

int32_t DcbColorAt(int32_t row, int32_t column)
{
    return (row & 1) * 2 + (column & 1);
}

bool DcbInit(sDcbContext& context, int32_t width, int32_t height, const uint16_t* source, const CXRect& outputRect,
             int32_t cropX, double gain, double blackSD, int32_t cropY, int32_t rotation, const double gains[3],
             int32_t level, int32_t moireLevel, uint16_t* output)
{
    context.fWidth = width;
    context.fHeight = height;
    context.fCropX = cropX;
    context.fCropY = cropY;
    context.fOutWidth = outputRect.GetWidth();
    context.fOutHeight = outputRect.GetHeight();
    context.fRotation = rotation;
    context.fBlackSD = int32_t(blackSD);
    context.fSource = source;
    context.fOutput = output;

    context.fDump = IsDebugKeySet("dumpDCB") ? 1 : 0;
    context.fCountCorr = IsDebugKeySet("DCBCountCorr") ? 1 : 0;
    context.fLog = IsDebugKeySet("logDCB") ? 1 : 0;
    context.fLogLevel = context.fLog ? int32_t(GetDebugKeyValue("logDCB")) + 1 : 0;
    context.fDecide = IntKey("DcbDecide", 4);
    context.fIniInt = IntKey("DcbIniInt", 0);
    context.fCol = IntKey("DcbCol", 18);
    context.fMapCol = IntKey("DcbMapCol", 62);
    context.fMapCol0 = IntKey("DcbMapCol0", 0);
    context.fMapCol3 = IntKey("DcbMapCol3", 56);
    context.fMapCol4 = IntKey("DcbMapCol4", 56);
    context.fMapCol5 = IntKey("DcbMapCol5", 56);
    context.fEnhance = IsDebugKeySet("NoDCBenh") ? 0 : 1;
    context.fNyquist = IntKey("DCBNyquist", 0);
    context.fChromaMinMax = IsDebugKeySet("DCBChromaMinMax") ? 1 : 0;
    context.fForceBayRB = IsDebugKeySet("DcbNoForceBayRB") ? 0 : 1;
    context.fOldFixMap = IsDebugKeySet("DcbOldFixMap") ? 1 : 0;
    context.fMultColor = IsDebugKeySet("DcbMultColor") ? 1 : 0;
    context.fHVColorFilter = IsDebugKeySet("DcbHVColorFilter") ? 1 : 0;
    context.fFixMap = IntKey("DcbFixMap", 62);
    context.fAlpha = DoubleKey("DcbAlpha", 1e-6);
    context.fBeta = DoubleKey("DcbBeta", 1.0);
    context.fPp = IntKey("DCBPp", 0);
    context.fIterations = context.fNyquist < 2 ? IntKey("DCBiter", 2) : 1;

    context.fLevel = level;
    context.fMoireLevel = moireLevel;
    if (context.fCol < 0)
        context.fCol = ColFromMoireLevel(moireLevel);
    if (context.fAlpha < -0.1)
        context.fAlpha = level / 100.0;
    context.fEpsilon = std::min(std::max(blackSD, 20.0), 100.0) * std::sqrt(gain);
    context.fGainRed = gains[0] * gain;
    context.fGainGreen = gains[1] * gain;
    context.fGainBlue = gains[2] * gain;

    context.fHorImage = context.fVerImage = nullptr;
    context.fImage = nullptr;
    for (float*& buffer : context.fStats)
        buffer = nullptr;
    context.fCorrectionCount = 0;
    context.fChannels = 4;
    if (width < 1 || height < 1 || width > kDcbMaxSide || height > kDcbMaxSide) {
        context.fImageWidth = context.fImageHeight = 0;
        DebugMessage("DCB demosaicing refused: a mosaic of %d x %d pixels is outside 1..%d per side", width, height,
                     kDcbMaxSide);
        return false;
    }
    context.fImageWidth = int32_t(uint16_t(width));
    context.fImageHeight = int32_t(uint16_t(height));
    const size_t n = size_t(context.fImageWidth) * size_t(context.fImageHeight);
    // The candidates are the run's own: a band at a time, or whole where a developer switch wants
    // them whole. Fresh zeroed pages are touched first by the scaling in.
    context.fImage = dcb::AllocateZeroed<uint16_t>(n * 4);
    if (!context.fImage) {
        FreeAll(context);
        DebugMessage("DCB demosaicing: buffer allocation failure for %d x %d pixels", width, height);
        return false;
    }
    return true;
}

bool DcbRun(sDcbContext& context)
{
    if (!context.fImage)
        return false;
    if (context.fLogLevel != 0)
        DebugMessage("DCB demosaicing dec=%d Col=%d Iterations=%d Enhance=%d Nyquist=%d ChromaMinMax=%d ForceBayRB=%d\n"
                     "Alpha=%g Beta=%g Pp=%d FixMap=%d/%d MapCol=(%d/%d/%d/%d/%d/%d) BlackSD=%d",
                     context.fDecide, context.fCol, context.fIterations, context.fEnhance, context.fNyquist,
                     context.fChromaMinMax, context.fForceBayRB, context.fAlpha, context.fBeta, context.fPp,
                     context.fFixMap, context.fOldFixMap, context.fMapCol0, context.fMapCol, context.fMapCol,
                     context.fMapCol3, context.fMapCol4, context.fMapCol5, context.fBlackSD);

    // Scale in.
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    uint16_t* image = context.fImage;
    for (int32_t row = 0; row < H; ++row)
        for (int32_t column = 0; column < W; ++column)
            image[(size_t(row) * W + column) * 4 + FC(row, column)] = ScaledSample(context, row, column);
    DumpImage(context, "inputdcb");
    const bool ok = DcbDemosaic(context, context.fIterations, context.fEnhance);
    if (ok) {
        DumpImage(context, "dcbimage");
        // Copy out.
        const int32_t outW = context.fOutWidth, outH = context.fOutHeight;
        auto copy = [&](int32_t row, int32_t column, int32_t outRow, int32_t outColumn) {
            const uint16_t* from = image + (size_t(row) * W + column) * 4;
            uint16_t* to = context.fOutput + (size_t(outRow) * outW + outColumn) * 3;
            to[0] = from[0];
            to[1] = from[1];
            to[2] = from[2];
        };
        if (context.fRotation == 0 || context.fRotation == 180) {
            const int32_t rows = std::min(outH, H - context.fCropY), columns = std::min(outW, W - context.fCropX);
            for (int32_t i = 0; i < rows; ++i)
                for (int32_t j = 0; j < columns; ++j) {
                    if (context.fRotation == 0)
                        copy(context.fCropY + i, context.fCropX + j, i, j);
                    else
                        copy(context.fCropY + i, context.fCropX + j, outH - 1 - i, outW - 1 - j);
                }
        } else if (context.fRotation == 90 || context.fRotation == 270) {
            // The crop lies at (fCropX, fCropY) of the working image whatever the rotation.
            const int32_t rows = std::min(H - context.fCropY, outW), columns = std::min(W - context.fCropX, outH);
            for (int32_t i = 0; i < rows; ++i)
                for (int32_t j = 0; j < columns; ++j) {
                    if (context.fRotation == 90)
                        copy(context.fCropY + i, context.fCropX + j, j, outW - 1 - i);
                    else
                        copy(context.fCropY + i, context.fCropX + j, outH - 1 - j, i);
                }
        }
    }
    dcb::FreeZeroed(context.fImage);
    context.fImage = nullptr;
    return ok;
}

void DcbRelease(sDcbContext& context)
{
    FreeAll(context);
}

namespace {

// Both directional candidates of the record's rows.
void BuildCandidates(sDcbContext& context, float* hor, float* ver)
{
    if (context.fIniInt != 0) {
        DcbHorGreenRatio(context, hor);
        DcbHorColorRatio(context, hor);
        DcbVerGreenRatio(context, ver);
        DcbVerColorRatio(context, ver);
    } else {
        DcbHorGreen(context, hor);
        DcbHorColor(context, hor);
        DcbVerGreen(context, ver);
        DcbVerColor(context, ver);
    }
}

// The decision of the record's rows; false when the statistics could not be allocated.
bool Decide(sDcbContext& context, const float* hor, const float* ver)
{
    switch (context.fDecide) {
    case 1:
        DcbDecideRelativeDeviation(context, hor, ver);
        return true;
    case 2:
        DcbDecideCrossCovariance(context, hor, ver);
        return true;
    case 3:
        DecideHVCorrGreen(context, hor, ver);
        return true;
    case 4:
        return DcbDecideCovariance(context, hor, ver);
    case 5:
        return DcbDecideCovariance21(context, hor, ver);
    case 100:
        DcbTakeHorizontal(context, hor, ver);
        return true;
    case 101:
        DcbTakeVertical(context, hor, ver);
        return true;
    default:
        DcbDecideRange(context, hor, ver);
        return true;
    }
}

// The record of rows [top, bottom) of the working image: the kernels run on it as on an image of
// its own. `top` is even, so that every position keeps its colour.
sDcbContext RowsOf(const sDcbContext& context, int32_t top, int32_t bottom)
{
    sDcbContext rows = context;
    rows.fImage = context.fImage + size_t(top) * size_t(context.fImageWidth) * 4;
    rows.fImageHeight = bottom - top;
    rows.fHorImage = rows.fVerImage = nullptr;
    for (float*& buffer : rows.fStats)
        buffer = nullptr;
    return rows;
}

// The whole road of the candidates and the decision, for the developer switches that dump or keep
// whole-image buffers: candidates of the whole image, the decision, and the chroma saved into the
// horizontal candidate (the decision's mix of both candidates when dumping).
bool DecideWhole(sDcbContext& context)
{
    const size_t n = size_t(context.fImageWidth) * size_t(context.fImageHeight);
    if (!context.fHorImage)
        context.fHorImage = dcb::Allocate<float>(n * 3);
    if (!context.fVerImage)
        context.fVerImage = dcb::Allocate<float>(n * 3);
    float* hor = context.fHorImage;
    float* ver = context.fVerImage;
    if (!hor || !ver)
        return false;
    BuildCandidates(context, hor, ver);
    if (context.fDump) {
        DcbCopyMosaic(context, hor);
        DumpCandidate(context, hor, "dcbhor");
        DcbCopyMosaic(context, ver);
        DumpCandidate(context, ver, "DcbVer");
    }
    if (!Decide(context, hor, ver))
        return false;
    if (context.fDump) {
        DcbSaveDecision(context, hor, ver);
        char name[32];
        std::snprintf(name, sizeof name, "Decide%dHV", context.fDecide);
        DumpImage(context, name);
    } else {
        DcbSaveChroma(context, hor);
    }
    delete[] context.fVerImage;
    context.fVerImage = nullptr;
    DumpCandidate(context, hor, "DecideHV");
    return true;
}

// Rows decided per band, and the candidate rows built beyond a band on either side. A decision
// reads the candidates two rows away; a candidate's row is exact four rows inside the rows it
// was built from (green two rows in, the colour completion's rows around it, and the ratio
// candidates' second loop reading the first one a row away), so six would do.
constexpr int32_t kBandRows = 64;
constexpr int32_t kBandMargin = 8;

// The band road: the candidates of each band of rows and its margins, and the decision of the
// band's rows. The candidates never exist whole; every decided sample equals the whole road's, as the decision reads only the mosaic's
// own colours (which nothing changes before it) and the candidates near the row it decides.
bool DecideInBands(sDcbContext& context)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    const int32_t rows = std::min(H, kBandRows + 2 * kBandMargin);
    // Zeroed once, as the whole road's candidates start. A band writes every sample of its rows
    // that the whole road writes, except in its first and last two rows (no green there, nothing
    // at all in the outermost), which it clears first: no sample of an earlier band is left
    // there. Every band starts at an even row, so its samples keep their colours.
    const dcb::tZeroed<float> hor(dcb::AllocateZeroed<float>(size_t(rows) * size_t(W) * 3));
    const dcb::tZeroed<float> ver(dcb::AllocateZeroed<float>(size_t(rows) * size_t(W) * 3));
    if (!hor || !ver)
        return false;
    const size_t rowFloats = size_t(W) * 3;
    for (int32_t first = 0; first < H; first += kBandRows) {
        const int32_t last = std::min(H, first + kBandRows);
        const int32_t top = std::max(0, first - kBandMargin), bottom = std::min(H, last + kBandMargin);
        for (int32_t row : {0, 1, bottom - top - 2, bottom - top - 1})
            if (row >= 0 && row < bottom - top) {
                std::fill_n(hor.get() + size_t(row) * rowFloats, rowFloats, 0.0f);
                std::fill_n(ver.get() + size_t(row) * rowFloats, rowFloats, 0.0f);
            }
        sDcbContext built = RowsOf(context, top, bottom);
        BuildCandidates(built, hor.get(), ver.get());
        // The decision's own loop keeps two rows from its record's edges: its record reaches two
        // rows beyond the band, except at the image's edges.
        const int32_t from = first == 0 ? 0 : first - 2, to = last == H ? H : last + 2;
        sDcbContext decided = RowsOf(context, from, to);
        const size_t skip = size_t(from - top) * rowFloats;
        if (!Decide(decided, hor.get() + skip, ver.get() + skip))
            return false;
    }
    return true;
}

// What the whole road's restore of the saved red and blue changes: the own colour of red and blue
// pixels, which the post-processing may have replaced, back to the scaled mosaic. The other
// colours it would restore are those the decision left; nothing writes them at the image's edge
// rows and columns before the restore, and inside them the colour completion that follows writes
// them again without reading them.
void RestoreOwnColours(sDcbContext& context)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    for (int32_t row = 0; row < H; ++row)
        for (int32_t column = FC(row, 0) & 1; column < W; column += 2) {
            const int32_t c = FC(row, column);
            context.fImage[(size_t(row) * W + column) * 4 + c] = ScaledSample(context, row, column);
        }
}

// The switches that dump the candidates, keep the decision's statistics whole or log the
// decision's totals take the whole road.
bool DecidesInBands(const sDcbContext& context)
{
    return context.fSource && !context.fDump && !(context.fFixMap != 0 && context.fOldFixMap) &&
           context.fLogLevel < 2;
}

}   // namespace

bool DcbDemosaic(sDcbContext& context, int32_t iterations, int32_t enhance)
{
    auto fail = [&]() {
        DebugMessage("DCB demosaicing: buffer allocation failure for %d x %d pixels", context.fImageWidth,
                     context.fImageHeight);
        delete[] context.fHorImage;
        delete[] context.fVerImage;
        context.fHorImage = context.fVerImage = nullptr;
        FreeStats(context);
        return false;
    };
    DcbBorderInterpolate(context, 6);
    const bool bands = DecidesInBands(context);
    if (bands) {
        if (!DecideInBands(context))
            return fail();
    } else if (!DecideWhole(context)) {
        return fail();
    }

    for (int32_t i = 0; i < iterations; ++i) {
        if (context.fNyquist == 0) {
            DcbNyquistGreen(context);
            DcbNyquistGreen(context);
            DcbNyquistGreen(context);
            DumpImage(context, "Nyquist3");
        }
        MapPass(context, 0, context.fMapCol0);
        DcbMapGreen(context);
    }
    DumpImage(context, "Doiter");
    DcbColor(context);
    if (context.fPp == 0)
        DcbPostProcess(context);
    else if (context.fPp == 1)
        DcbPostProcessKeep(context);
    MapPass(context, 1, context.fMapCol);
    DcbMapGreenGradient(context);
    MapPass(context, 2, context.fMapCol);
    DcbMapGreen(context);
    MapPass(context, 3, context.fMapCol3);
    DcbMapGreen(context);
    MapPass(context, 4, context.fMapCol4);
    DcbMapGreen(context);
    MapPass(context, 5, context.fMapCol5);
    if (bands) {
        RestoreOwnColours(context);
    } else {
        DcbRestoreChroma(context, context.fHorImage);
        delete[] context.fHorImage;
        context.fHorImage = nullptr;
    }
    DcbColor(context);
    DumpImage(context, "Dobefref");
    if (enhance) {
        DcbRefineGreen(context);
        DumpImage(context, "Doref");
        if (!DcbFullChroma(context))
            return fail();
    }
    FreeStats(context);
    return true;
}

void DcbBorderInterpolate(sDcbContext& context, int32_t border)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    uint16_t* image = context.fImage;
    for (int32_t row = 0; row < H; ++row)
        for (int32_t column = 0; column < W; ++column) {
            if (column == border && row >= border && row < H - border)
                column = std::max(column, W - border);
            if (column >= W)
                break;
            uint32_t sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
            for (int32_t y = row - 1; y <= row + 1; ++y)
                for (int32_t x = column - 1; x <= column + 1; ++x)
                    if (y >= 0 && y < H && x >= 0 && x < W) {
                        const int32_t f = FC(y, x);
                        sum[f] += image[(size_t(y) * W + x) * 4 + f];
                        ++count[f];
                    }
            const int32_t own = FC(row, column);
            for (int32_t c = 0; c < 3; ++c)
                if (c != own && count[c] != 0)
                    image[(size_t(row) * W + column) * 4 + c] = uint16_t(sum[c] / count[c]);
        }
}

// ---- Directional candidates and colour completion ----

namespace {

// Index helpers: I(p, c) into the working image, X(p, c) into a candidate.
struct sViews {
    explicit sViews(const sDcbContext& context) : W(context.fImageWidth), H(context.fImageHeight), I(context.fImage) {}
    int32_t W, H;
    uint16_t* I;
    int32_t i(int64_t p, int32_t c) const { return I[p * 4 + c]; }
};

template <typename F>
void ForRedBlue(int32_t W, int32_t H, int32_t first, F f)
{
    if (H < 2 * first + 1)
        return;
    for (int32_t row = first; row < H - first; ++row)
        for (int32_t column = first + (FC(row, 0) & 1); column < W - first; column += 2)
            f(row, column, int64_t(row) * W + column);
}

// The two loops of the colour completion: red and blue pixels, then green pixels.
template <typename A, typename B>
void CompletionLoops(int32_t W, int32_t H, A loopA, B loopB)
{
    if (H < 3)
        return;
    for (int32_t row = 1; row < H - 1; ++row)
        for (int32_t column = 1 + (FC(row, 1) & 1); column < W - 1; column += 2)
            loopA(row, column, int64_t(row) * W + column, 2 - FC(row, column));
    for (int32_t row = 1; row < H - 1; ++row)
        for (int32_t column = 1 + (FC(row, 0) & 1); column < W - 1; column += 2) {
            const int32_t c = FC(row, column + 1);
            loopB(row, column, int64_t(row) * W + column, c, 2 - c);
        }
}

}   // namespace

void DcbHorGreen(sDcbContext& context, float* X)
{
    const sViews v(context);
    ForRedBlue(v.W, v.H, 2, [&](int32_t, int32_t, int64_t p) {
        X[p * 3 + 1] = StoreF((v.i(p - 1, 1) + v.i(p + 1, 1)) * 0.5);
    });
}

void DcbVerGreen(sDcbContext& context, float* X)
{
    const sViews v(context);
    const int64_t W = v.W;
    ForRedBlue(v.W, v.H, 2, [&](int32_t, int32_t, int64_t p) {
        X[p * 3 + 1] = StoreF((v.i(p - W, 1) + v.i(p + W, 1)) * 0.5);
    });
}

void DcbHorGreenRatio(sDcbContext& context, float* X)
{
    const sViews v(context);
    ForRedBlue(v.W, v.H, 2, [&](int32_t row, int32_t column, int64_t p) {
        const int32_t c = FC(row, column);
        const double m = (v.i(p - 2, c) + v.i(p + 2, c) + v.i(p, c)) / 3.0;
        const double green = (v.i(p - 1, 1) + v.i(p + 1, 1)) * 0.5;
        X[p * 3 + 1] = green == 0 ? 0.0f : StoreF(v.i(p, c) / (std::max(1.0, m) / green));
    });
}

void DcbVerGreenRatio(sDcbContext& context, float* X)
{
    const sViews v(context);
    const int64_t W = v.W;
    ForRedBlue(v.W, v.H, 2, [&](int32_t row, int32_t column, int64_t p) {
        const int32_t c = FC(row, column);
        const double m = (v.i(p - 2 * W, c) + v.i(p + 2 * W, c) + v.i(p, c)) / 3.0;
        X[p * 3 + 1] = StoreF((v.i(p - W, 1) + v.i(p + W, 1)) * 0.5 / std::max(1.0, m) * v.i(p, c));
    });
}

namespace {

// Loop A of the difference completion, the same for both candidates.
void DifferenceLoopA(const sViews& v, float* X, int64_t p, int32_t e)
{
    const int64_t W = v.W;
    const float sum = 4 * X[p * 3 + 1] - X[(p - W - 1) * 3 + 1] - X[(p - W + 1) * 3 + 1] - X[(p + W - 1) * 3 + 1] -
                      X[(p + W + 1) * 3 + 1] + float(v.i(p - W - 1, e)) + float(v.i(p - W + 1, e)) +
                      float(v.i(p + W - 1, e)) + float(v.i(p + W + 1, e));
    X[p * 3 + e] = StoreF(sum * 0.25f);
}

// The ratio or the difference estimate, whichever lies nearer G (the difference one on a tie).
double RatioOrDifference(double G, double r, double t)
{
    return std::fabs(G - t) > std::fabs(G - r) ? r : t;
}

}   // namespace

void DcbHorColor(sDcbContext& context, float* X)
{
    const sViews v(context);
    const int64_t W = v.W;
    CompletionLoops(
        v.W, v.H, [&](int32_t, int32_t, int64_t p, int32_t e) { DifferenceLoopA(v, X, p, e); },
        [&](int32_t, int32_t, int64_t p, int32_t c, int32_t d) {
            const double G = v.i(p, 1);
            X[p * 3 + c] = StoreF((v.i(p - 1, c) + v.i(p + 1, c)) * 0.5);
            const double t = (2 * G - X[(p + W) * 3 + 1] - X[(p - W) * 3 + 1] + v.i(p + W, d) + v.i(p - W, d)) * 0.5;
            if (!context.fMultColor) {
                X[p * 3 + d] = StoreF(t);
            } else {
                const double r = (v.i(p - W, d) / (X[(p - W) * 3 + 1] + 1.0) + v.i(p + W, d) / (X[(p + W) * 3 + 1] + 1.0)) *
                                 G * 0.5;
                X[p * 3 + d] = StoreF(RatioOrDifference(G, r, t));
            }
        });
}

void DcbVerColor(sDcbContext& context, float* X)
{
    const sViews v(context);
    const int64_t W = v.W;
    CompletionLoops(
        v.W, v.H, [&](int32_t, int32_t, int64_t p, int32_t e) { DifferenceLoopA(v, X, p, e); },
        [&](int32_t, int32_t, int64_t p, int32_t c, int32_t d) {
            const double G = v.i(p, 1);
            X[p * 3 + d] = StoreF((v.i(p - W, d) + v.i(p + W, d)) * 0.5);
            const double t = (2 * G - X[(p + 1) * 3 + 1] - X[(p - 1) * 3 + 1] + v.i(p + 1, c) + v.i(p - 1, c)) * 0.5;
            if (!context.fMultColor) {
                X[p * 3 + c] = StoreF(t);
            } else {
                const double r =
                    (v.i(p - 1, c) / (X[(p - 1) * 3 + 1] + 1.0) + v.i(p + 1, c) / (X[(p + 1) * 3 + 1] + 1.0)) * G * 0.5;
                X[p * 3 + c] = StoreF(RatioOrDifference(G, r, t));
            }
        });
}

namespace {

double Weight(double a, double b, double g)
{
    if (a == b)
        return 0.5;
    return std::clamp((g - a) / (b - a), 0.0, 1.0);
}

}   // namespace

void DcbHorColorRatio(sDcbContext& context, float* X)
{
    const sViews v(context);
    const int64_t W = v.W;
    const double eps = context.fEpsilon;
    CompletionLoops(
        v.W, v.H,
        [&](int32_t, int32_t, int64_t p, int32_t e) {
            const double top = (3.0 * (v.i(p - W - 1, e) + v.i(p - W + 1, e)) + eps) /
                               (2.0 * (X[(p - W - 1) * 3 + 1] + X[(p - W + 1) * 3 + 1] + v.i(p - W, 1)) + eps);
            const double bottom = (3.0 * (v.i(p + W - 1, e) + v.i(p + W + 1, e)) + eps) /
                                  (2.0 * (X[(p + W - 1) * 3 + 1] + X[(p + W + 1) * 3 + 1] + v.i(p + W, 1)) + eps);
            const double g = X[p * 3 + 1];
            const double w = Weight(v.i(p - W, 1), v.i(p + W, 1), g);
            X[p * 3 + e] = StoreF(g * (bottom * w + top * (1 - w)));
        },
        [&](int32_t, int32_t, int64_t p, int32_t c, int32_t d) {
            const double G = v.i(p, 1);
            const double s = X[(p - 1) * 3 + 1] + X[(p + 1) * 3 + 1] + G;
            X[p * 3 + c] = StoreF(((v.i(p - 1, c) + v.i(p + 1, c)) * 3.0 + eps) / (2 * s + eps) * G);
            X[p * 3 + d] = StoreF(((X[(p - 1) * 3 + d] + X[(p + 1) * 3 + d]) * 3.0 + eps) / (2 * s + eps) * G);
        });
}

void DcbVerColorRatio(sDcbContext& context, float* X)
{
    const sViews v(context);
    const int64_t W = v.W;
    const double eps = context.fEpsilon;
    CompletionLoops(
        v.W, v.H,
        [&](int32_t, int32_t, int64_t p, int32_t e) {
            const double left = 3.0 * (v.i(p - W - 1, e) + v.i(p + W - 1, e)) /
                                (2.0 * (X[(p - W - 1) * 3 + 1] + X[(p + W - 1) * 3 + 1] + v.i(p - 1, 1)) + 1);
            const double right = 3.0 * (v.i(p - W + 1, e) + v.i(p + W + 1, e)) /
                                 (2.0 * (X[(p - W + 1) * 3 + 1] + X[(p + W + 1) * 3 + 1] + v.i(p + 1, 1)) + 1);
            const double g = X[p * 3 + 1];
            const double w = Weight(v.i(p - 1, 1), v.i(p + 1, 1), g);
            X[p * 3 + e] = StoreF(g * (right * w + left * (1 - w)));
        },
        [&](int32_t, int32_t, int64_t p, int32_t c, int32_t d) {
            const double G = v.i(p, 1);
            const double s = X[(p - W) * 3 + 1] + X[(p + W) * 3 + 1] + G;
            X[p * 3 + d] = StoreF(((v.i(p - W, d) + v.i(p + W, d)) * 3.0 + eps) / (2 * s + eps) * G);
            X[p * 3 + c] = StoreF(((X[(p - W) * 3 + c] + X[(p + W) * 3 + c]) * 3.0 + eps) / (2 * s + eps) * G);
        });
}

void DcbCopyMosaic(sDcbContext& context, float* X)
{
    const int32_t W = context.fImageWidth, H = context.fImageHeight;
    for (int32_t row = 0; row < H; ++row)
        for (int32_t column = 0; column < W; ++column) {
            const int64_t p = int64_t(row) * W + column;
            const int32_t f = FC(row, column);
            X[p * 3 + f] = context.fImage[p * 4 + f];
        }
}

void DcbColor(sDcbContext& context)
{
    const sViews v(context);
    const int64_t W = v.W;
    uint16_t* I = v.I;
    CompletionLoops(
        v.W, v.H,
        [&](int32_t, int32_t, int64_t p, int32_t e) {
            const int32_t sum = 4 * v.i(p, 1) + v.i(p - W - 1, e) + v.i(p - W + 1, e) + v.i(p + W - 1, e) +
                                v.i(p + W + 1, e) - v.i(p - W - 1, 1) - v.i(p - W + 1, 1) - v.i(p + W - 1, 1) -
                                v.i(p + W + 1, 1);
            I[p * 4 + e] = Store16(sum * 0.25);
        },
        [&](int32_t, int32_t, int64_t p, int32_t c, int32_t d) {
            const int32_t G = v.i(p, 1);
            const int32_t tc = 2 * G + v.i(p - 1, c) + v.i(p + 1, c) - v.i(p - 1, 1) - v.i(p + 1, 1);
            const int32_t td = 2 * G + v.i(p - W, d) + v.i(p + W, d) - v.i(p - W, 1) - v.i(p + W, 1);
            if (!context.fMultColor) {
                I[p * 4 + c] = Store16(tc * 0.5);
                I[p * 4 + d] = Store16(td * 0.5);
                return;
            }
            const double rc = (v.i(p - 1, c) / (v.i(p - 1, 1) + 1.0) + v.i(p + 1, c) / (v.i(p + 1, 1) + 1.0)) * G * 0.5;
            const double rd =
                (v.i(p - W, d) / (v.i(p - W, 1) + 1.0) + v.i(p + W, d) / (v.i(p + W, 1) + 1.0)) * G * 0.5;
            const double htc = tc * 0.5, htd = td * 0.5;
            // The two choices compare the estimates of the two colours with each other.
            I[p * 4 + d] = Store16(std::fabs(G - rc) > std::fabs(G - rd) ? rd : htd);
            I[p * 4 + c] = Store16(std::fabs(G - htc) > std::fabs(G - htd) ? rc : htc);
        });
}
