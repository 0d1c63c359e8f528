// Split correction: the object's limits and strategies, the five models and their dispatch.
#include "USplitCorrection.h"

#include "UDebugManager.h"
#include "URoundHalf.h"
#include "USensorArea.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <emmintrin.h>

namespace {

constexpr uint16_t kClipMark = 65534;   // samples at or above are marks the models leave alone

// The value written for a sample: marks stay, anything else is held to 0..65534.
inline uint16_t Written(uint16_t sample, double value)
{
    if (sample >= kClipMark)
        return sample;
    if (!(value > 0))
        return 0;
    return value >= kClipMark ? kClipMark : uint16_t(value);
}

// An offset as a whole number that changes no result: beyond +-131070 every sample is held at an
// end anyway, and a value that is not a number holds samples at 0 as the double form does.
inline int32_t BoundedOffset(double offset)
{
    if (!(offset >= -131070.0))
        return -131070;
    return offset > 131070.0 ? 131070 : int32_t(offset);
}

// Written() for a whole offset.
inline uint16_t AddHeld(uint16_t sample, int32_t offset)
{
    const int32_t w = std::clamp(int32_t(sample) + offset, 0, int32_t(kClipMark));
    return sample >= kClipMark ? sample : uint16_t(w);
}

// Asks for the samples 2 KB on while these are worked: a row's work outruns the hardware's own
// fetching ahead. An address past the buffer is only a hint, never read.
inline void PrefetchAhead(const uint16_t* samples)
{
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(samples) + 2048), _MM_HINT_T0);
}

// Eight samples plus whole offsets, held to 0..65534 with the marks put back. An offset splits
// into the part it adds and the part it takes away, each given here plus one (at most 65535):
// adding one more than the part and taking one away again holds a sum at 65534; a sample below
// the marks is at most 65533, so the one added to it is taken away with the other part.
inline __m128i AddHeld8(__m128i v, __m128i addPlusOne, __m128i takePlusOne)
{
    const __m128i one = _mm_set1_epi16(1), ones = _mm_set1_epi16(-1);
    const __m128i mark = _mm_cmpeq_epi16(_mm_adds_epu16(v, one), ones);   // 65534 and 65535
    const __m128i w = _mm_subs_epu16(_mm_adds_epu16(v, addPlusOne), takePlusOne);
    return _mm_xor_si128(w, _mm_and_si128(_mm_xor_si128(w, v), mark));
}

// The part of an offset that adds (adds) or takes away, plus one, as AddHeld8 takes it.
inline uint16_t PartPlusOne(int32_t offset, bool adds)
{
    const int32_t magnitude = adds ? std::max(offset, 0) : std::max(-offset, 0);
    return uint16_t(std::min(magnitude + 1, 65535));
}

// Adds offsets[(parity + x) & 1] to the samples from..to - 1 of a row, eight samples a step.
void AddToRow(uint16_t* row, int32_t from, int32_t to, const int32_t offsets[2], int32_t parity)
{
    int32_t x = from;
    if (x < to && ((parity + x) & 1)) {
        row[x] = AddHeld(row[x], offsets[1]);
        ++x;
    }
    const int32_t even = offsets[0], odd = offsets[1];
    auto pair = [](int32_t a, int32_t b) {
        const uint32_t lanes = uint32_t(a) | (uint32_t(b) << 16);
        return _mm_set1_epi32(int32_t(lanes));
    };
    const __m128i add = pair(PartPlusOne(even, true), PartPlusOne(odd, true));
    const __m128i take = pair(PartPlusOne(even, false), PartPlusOne(odd, false));
    for (; x + 8 <= to; x += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), AddHeld8(v, add, take));
    }
    for (; x + 1 < to; x += 2) {
        row[x] = AddHeld(row[x], even);
        row[x + 1] = AddHeld(row[x + 1], odd);
    }
    if (x < to)
        row[x] = AddHeld(row[x], even);
}

// Per-column whole offsets in the form the vector step adds them: the part each adds and the
// part it takes away, each plus one (AddHeld8).
struct sColumnOffsets {
    std::vector<uint16_t> add, take;
    void Resize(int32_t count)
    {
        add.assign(size_t(count), 1);
        take.assign(size_t(count), 1);
    }
    void Set(int32_t x, double offset)
    {
        const int32_t o = BoundedOffset(offset);
        add[x] = PartPlusOne(o, true);
        take[x] = PartPlusOne(o, false);
    }
};

// Adds the per-column offsets to the samples from..to - 1 of a row.
void AddColumnsToRow(uint16_t* row, int32_t from, int32_t to, const uint16_t* addPlusOne, const uint16_t* takePlusOne)
{
    int32_t x = from;
    for (; x + 8 <= to; x += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i add = _mm_loadu_si128(reinterpret_cast<const __m128i*>(addPlusOne + x));
        const __m128i take = _mm_loadu_si128(reinterpret_cast<const __m128i*>(takePlusOne + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), AddHeld8(v, add, take));
    }
    // A part of 65535 is kept as 65534 here, which holds every sample at the same end.
    for (; x < to; ++x)
        row[x] = AddHeld(row[x], int32_t(addPlusOne[x]) - int32_t(takePlusOne[x]));
}

inline uint16_t* Row16(const CGenImage& image, int32_t y)
{
    return reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes);
}

inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

// The rows (vertical line) or columns (horizontal line) of the image that a split part's range
// covers. False when the range misses the image: nothing is to be changed.
bool RangeInImage(const CSplitImage& image, int32_t start, int32_t length, bool horizontal, int32_t& first,
                  int32_t& end)
{
    const int32_t origin = horizontal ? image.fOriginX : image.fOriginY;
    const int32_t size = horizontal ? image.fWidth : image.fHeight;
    const int32_t split = horizontal ? image.fXsplit : image.fYsplit;
    first = std::max(start - origin, 0);
    end = std::min(int32_t(int64_t(start) + length - origin), size);
    if (first > size || end <= 0)
        return false;
    // The last part reaches the end of an image that starts past the split.
    if (start != 0 && origin > split && end < size)
        end = size;
    if (start == 0 && origin < 0)
        first = 0;
    return first < end;
}

// The value limit of a value polynomial: up to where it may be applied. False when the
// polynomial cannot be used (a root at or beyond 65535, a limit below 1).
bool ValueLimit(const sPolynomialRecord& poly, int32_t limit, int32_t& result)
{
    const double* c = poly.coefficients.data();
    double root = 0;
    bool hasRoot = false;
    if (poly.order == 1) {
        root = -c[0] / c[1];
        hasRoot = std::isfinite(root) || root == INFINITY;
    } else if (poly.order == 2) {
        if (c[2] == 0) {
            root = -c[0] / c[1];
            hasRoot = std::isfinite(root) || root == INFINITY;
        } else {
            const double disc = c[1] * c[1] - 4 * c[2] * c[0];
            if (disc > 0) {
                const double z1 = (std::sqrt(disc) - c[1]) / (2 * c[2]);
                const double z2 = (-c[1] - std::sqrt(disc)) / (2 * c[2]);
                if (z1 == z2)
                    root = z1;
                else if (z1 > 0 && z2 > 0)
                    root = std::min(z1, z2);
                else
                    root = std::max(z1, z2);
                hasRoot = true;
            }
        }
    }
    double l = limit;
    if (hasRoot && !(double(limit) > root)) {
        if (!(root < 65535))
            return false;
        l = std::trunc(root);
    }
    if (l < 1)
        return false;
    result = int32_t(l);
    return true;
}

// The pair of offsets of a y model at one position: first side, second side.
inline void YOffsets(double p, bool dominantPositive, double& firstSide, double& secondSide)
{
    const double biased = p >= 0 ? p + kRoundHalfBias : p - kRoundHalfBias;
    const double h = 0.5 * biased;
    if (dominantPositive) {
        firstSide = std::trunc(-h);
        secondSide = RoundHalf(h);
    } else {
        firstSide = RoundHalf(-h);
        secondSide = std::trunc(h);
    }
}

void LogOrderLine(const char* prefix2, const char* prefix1, const char* prefix0, const sPolynomialRecord& poly,
                  int32_t channel, bool withChannel)
{
    const double* c = poly.coefficients.data();
    const size_t n = poly.coefficients.size();
    const double c0 = n > 0 ? c[0] : 0, c1 = n > 1 ? c[1] : 0, c2 = n > 2 ? c[2] : 0;
    if (withChannel) {
        if (poly.order == 2)
            DebugMessage(prefix2, channel, poly.order, c0, c1, c2);
        else if (poly.order == 1)
            DebugMessage(prefix1, channel, poly.order, c0, c1);
        else
            DebugMessage(prefix0, channel, poly.order, c0);
    } else {
        if (poly.order == 2)
            DebugMessage(prefix2, poly.order, c0, c1, c2);
        else if (poly.order == 1)
            DebugMessage(prefix1, poly.order, c0, c1);
        else
            DebugMessage(prefix0, poly.order, c0);
    }
}

void DumpCoefficients(std::FILE* file, const sPolynomialRecord& poly)
{
    for (const double c : poly.coefficients)
        std::fprintf(file, " %g", c);
}

// The four channels' polynomials of a per-channel model: each must have its coefficients.
bool UsableChannelPolynomials(const sPolynomialRecord polys[4])
{
    for (int32_t c = 0; c < 4; ++c)
        if (!polys[c].HasCoefficients() || polys[c].order < 0)
            return false;
    return true;
}

// The model's title and one line of coefficients a channel, in the dump file when there is one.
void DumpChannelPolynomials(std::FILE* file, const char* title, const sPolynomialRecord polys[4])
{
    if (!file)
        return;
    std::fputs(title, file);
    for (int32_t c = 0; c < 4; ++c) {
        std::fputc('\t', file);
        DumpCoefficients(file, polys[c]);
        std::fputc('\n', file);
    }
}

}   // namespace

CSplitCorrection::CSplitCorrection(uint16_t* samples, int32_t width, int32_t height, int32_t bayerPhase,
                                   const double* blackDeviations, double sensorTemperature, double gain,
                                   int32_t deviationCount, int32_t blackLevel, int32_t ccdType, bool markStitch)
    : CSplitBase(samples, width, height, bayerPhase, blackDeviations, sensorTemperature, gain, deviationCount,
                 blackLevel, ccdType, markStitch)
{
    SetLimits(false);
    Init();
    if (fXmiddle != width / 2)
        DebugMessage("CSplitCorrection warning: fXmiddle=%d Width=%d", fXmiddle, width);
    if (fHasHorizontalSplit && fYmiddle != height / 2)
        DebugMessage("CSplitCorrection warning: fYmiddle=%d Height=%d", fYmiddle, height);
}

CSplitCorrection::CSplitCorrection(sRawCrop* crop, const char* fileName, bool markStitch)
    : CSplitBase(crop, fileName, 0, markStitch)
{
    SetLimits(true);
    if (fDumpFile)
        std::fprintf(fDumpFile, "Ymiddle=%5d\n", fYmiddle);
    Init();
}

CSplitCorrection::~CSplitCorrection() = default;

void CSplitCorrection::SetLimits(bool overCrop)
{
    const int32_t b = fBSdMax;
    const int32_t g = fValueRange;
    fBlackSd = double(b);
    fRangeLimit = std::max(3.0 * b, double(g / 96));
    fValueProbe = 32.0;
    fYResidualLimit = overCrop ? 1.3 * b : double(32 * b);
    fMinResidualGain = 0.9;
    if (fPartialStitch && 8 * b > 650)
        fValueResidualLimit = 650;
    else if (fCCDType == 12 || fCCDType == 14)
        fValueResidualLimit = 32.0 * b;
    else
        fValueResidualLimit = 8.0 * b;
    switch (fCCDType) {
    case 8: case 9: case 10: case 11: case 13:
        fResidualRatioLimit = b > 1 ? 1.0 / std::log(double(b)) : -1;
        break;
    case 12: case 14:
        fResidualRatioLimit = 1;
        break;
    default:
        fResidualRatioLimit = -1;
    }
    fMaxSdDiff = IsDebugKeySet("MaxSdDiff") ? GetDebugKeyValue("MaxSdDiff") : 0.5;
    fNegligibleSdSum = IsDebugKeySet("NegligibleSdSum") ? GetDebugKeyValue("NegligibleSdSum") : 6.0;
    fSplitMinConsecutive = IsDebugKeySet("SplitMinConsecutive") ? int32_t(GetDebugKeyValue("SplitMinConsecutive")) : 8;
    fAllowYSplit = IsDebugKeySet("AllowYSplit") || fBSdCount != 4;
    fSplitAllowAll = IsDebugKeySet("SplitAllowAll");
    fVerticalStripCount = 2;
    fHasHorizontalSplit = CSensorArea::HasStitchRow(fCCDType) ? 1 : 0;
    fMedianSize = 5;
    fMinYFitPoints = 16;
    fMinHalfPoints = 16;
    fMinThirdPoints = 16;
    fMinChannelRows = 8;
    fMinAcceptedRows = 32;
    fBlockRows = 16;
}

void CSplitCorrection::Init()
{
    fRawHorizontalStrip.reset();
    for (auto& channel : fHorizontalChannels)
        channel.reset();
    fValLim[0] = -1;

    const int32_t b = fBlackLevel;
    if (IsDebugKeySet("ValLim")) {
        for (int32_t& limit : fValLim)
            limit = int32_t(GetDebugKeyValue("ValLim"));
    } else if (fSplitAllowAll) {
        for (int32_t& limit : fValLim)
            limit = 32000;
    } else {
        const int32_t k = fBSdCount == 4 ? 512 : fValueRange;
        fValLim[1] = b + 512;
        if (IsDebugKeySet("ValPolLim")) {
            fValLim[2] = int32_t(GetDebugKeyValue("ValPolLim"));
        } else {
            switch (fCCDType) {
            case 8: case 9: case 10: case 13: fValLim[2] = b + 2048; break;
            case 11: fValLim[2] = b + 700; break;
            case 12: case 14: fValLim[2] = b + k; break;
            default: fValLim[2] = -1;
            }
        }
        int32_t model = -1;
        switch (fCCDType) {
        case 8: case 9: case 10: model = b + 512; break;
        case 11: model = b + 700; break;
        case 12: case 14: model = b + k; break;
        case 13: model = b + 2048; break;
        default: model = -1;
        }
        fValLim[3] = fValLim[4] = fValLim[5] = model;
    }
    if (CSensorArea::HasStitchRow(fCCDType) && fBSdCount != 4 && fLogStitch > 0)
        DebugMessage("Warning! BSdCount=%d for sensor %d (old image?) in CSplitCorrection::Init()", fBSdCount, fCCDType);

    int32_t correctionLimit = 512;
    if (IsDebugKeySet("CorrectionLimit"))
        correctionLimit = int32_t(GetDebugKeyValue("CorrectionLimit"));
    else if (fSplitAllowAll)
        correctionLimit = 1024;
    else if (fBSdCount == 4)
        correctionLimit = 64;
    for (int32_t& limit : fCorrectionLimit)
        limit = correctionLimit;

    for (int32_t i = 0; i < 2; ++i) {
        fVerticalStrips[i].reset();
        for (auto& channel : fVerticalChannels[i])
            channel.reset();
        fSplitStrategy[i] = 0;
    }
    fSplitStrategy[2] = 0;
    for (int32_t i = 0; i < 3; ++i) {
        for (int32_t c = 0; c < 4; ++c)
            fChannelDiff[i][c] = 0;
        for (int32_t k = 0; k < 5; ++k) {
            fYPoly[i][k].Clear();
            fValuePoly[i][k].Clear();
        }
    }

    if (IsDebugKeySet("testChanOfs") && fImage && fImage->fBuffer) {
        // Known channel steps across the seam column: -50, 40, -75 and 65 when it is even.
        const int32_t width = fImage->fWidth;
        const int32_t s = Clamp(fImage->fXsplit, 0, width);
        for (int32_t y = 0; y < fBayerHeight && y < fImage->fHeight; ++y) {
            uint16_t* row = Row16(*fImage, y);
            const bool even = (y & 1) == 0;
            const uint16_t left[2] = {uint16_t(even ? 200 : 205), uint16_t(even ? 260 : 295)};
            const uint16_t right[2] = {uint16_t(even ? 250 : 280), uint16_t(even ? 220 : 230)};
            for (int32_t x = 0; x < s; ++x)
                row[x] = left[x & 1];
            for (int32_t x = s; x < width; ++x)
                row[x] = right[(x - s) & 1];
        }
    }
    for (auto& part : fMarkImages)
        for (auto& image : part)
            image.reset();
}

bool CSplitCorrection::SetSplitStrategy(int32_t splitIndex, int32_t strategy, const void* modelData)
{
    if (splitIndex < 0 || splitIndex > 2)
        return false;
    fSplitStrategy[splitIndex] = strategy;
    if (!modelData)
        return false;
    switch (strategy) {
    case 1: {
        const auto* diffs = static_cast<const double*>(modelData);
        bool all = true;
        for (int32_t c = 0; c < 4; ++c) {
            if (std::fabs(diffs[c]) < 512) {
                fChannelDiff[splitIndex][c] = diffs[c];
            } else {
                DebugMessage("CSplitCorrection::SetSplitStrategy() warning: pd[c]=%d; abs val should be <512", c);
                all = false;
            }
        }
        return all;
    }
    case 2:
    case 3: {
        const auto* record = static_cast<const sPolynomialRecord*>(modelData);
        sPolynomialRecord& target = strategy == 2 ? fValuePoly[splitIndex][4] : fYPoly[splitIndex][4];
        target = *record;
        return record->order >= 0 && record->order <= 2;
    }
    case 4:
    case 5: {
        const auto* records = static_cast<const sPolynomialRecord*>(modelData);
        sPolynomialRecord* target = strategy == 4 ? fYPoly[splitIndex] : fValuePoly[splitIndex];
        bool all = true;
        for (int32_t c = 0; c < 4; ++c) {
            target[c] = records[c];
            all = all && records[c].order >= 0 && records[c].order <= 2;
        }
        return all;
    }
    default:
        return false;
    }
}

int32_t CSplitCorrection::GetSplitStrategy(int32_t splitIndex) const
{
    if (splitIndex < 0 || splitIndex > 2) {
        DebugMessage("CSplitCorrection::GetSplitStrategy() warning: invalid split index=%d", splitIndex);
        return -1;
    }
    return fSplitStrategy[splitIndex];
}

const void* CSplitCorrection::GetModelData(int32_t splitIndex) const
{
    if (splitIndex < 0 || splitIndex > 2)
        return nullptr;
    switch (fSplitStrategy[splitIndex]) {
    case 1: return fChannelDiff[splitIndex];
    case 2: return &fValuePoly[splitIndex][4];
    case 3: return &fYPoly[splitIndex][4];
    case 4: return fYPoly[splitIndex];
    case 5: return fValuePoly[splitIndex];
    default: return nullptr;
    }
}

void CSplitCorrection::GetSplitRange(int32_t splitIndex, int32_t& start, int32_t& length) const
{
    if (splitIndex == 0) {
        start = 0;
        length = fYmiddle;
    } else if (splitIndex == 1) {
        start = fYmiddle;
        length = fYmiddle;
    } else {
        start = 0;
        length = 2 * fXmiddle;
    }
}

// Per-channel offsets over a split part. offsets[c][side] is added to channel c's samples.
namespace {

// New values looked up for samples from..to - 1 of a row: even[v] or odd[v] by (parity + x) & 1.
void LookUpRow(uint16_t* row, int32_t from, int32_t to, const uint16_t* even, const uint16_t* odd, int32_t parity)
{
    int32_t x = from;
    if (x < to && ((parity + x) & 1)) {
        row[x] = odd[row[x]];
        ++x;
    }
    // Four samples a step, read and written as one 64-bit word: one store in place of four.
    static_assert(std::endian::native == std::endian::little, "the first sample is the word's low 16 bits");
    for (; x + 4 <= to; x += 4) {
        if ((x & 31) == 0)
            PrefetchAhead(row + x);
        uint64_t in;
        std::memcpy(&in, row + x, sizeof in);
        const uint64_t out = uint64_t(even[in & 0xFFFF]) | (uint64_t(odd[(in >> 16) & 0xFFFF]) << 16) |
                             (uint64_t(even[(in >> 32) & 0xFFFF]) << 32) | (uint64_t(odd[in >> 48]) << 48);
        std::memcpy(row + x, &out, sizeof out);
    }
    for (; x + 1 < to; x += 2) {
        row[x] = even[row[x]];
        row[x + 1] = odd[row[x + 1]];
    }
    if (x < to)
        row[x] = even[row[x]];
}

// The runs of a row as CSplitCorrection describes them: whole offsets of the even and odd columns.
template <class tRun>
void OffsetRun(tRun& run, int32_t from, int32_t to, int32_t even, int32_t odd, int32_t parity)
{
    run = tRun();
    run.from = from;
    run.to = to;
    run.kind = 1;
    run.offsets[0] = even;
    run.offsets[1] = odd;
    run.parity = parity;
}

template <class tRun>
void ColumnRun(tRun& run, int32_t from, int32_t to, const sColumnOffsets& offsets)
{
    run = tRun();
    run.from = from;
    run.to = to;
    run.kind = 2;
    run.add = offsets.add.data();
    run.take = offsets.take.data();
}

template <class tRun>
void LookUpRun(tRun& run, int32_t from, int32_t to, const uint16_t* even, const uint16_t* odd, int32_t parity)
{
    run = tRun();
    run.from = from;
    run.to = to;
    run.kind = 0;
    run.even = even;
    run.odd = odd;
    run.parity = parity;
}

// One run applied to the samples from..to - 1 of a row (within the run).
template <class tRun>
void ApplyRun(uint16_t* row, const tRun& run, int32_t from, int32_t to)
{
    if (run.kind == 0)
        LookUpRow(row, from, to, run.even, run.odd, run.parity);
    else if (run.kind == 1)
        AddToRow(row, from, to, run.offsets, run.parity);
    else
        AddColumnsToRow(row, from, to, run.add, run.take);
}

// The whole offset a run of offsets adds at column x.
template <class tRun>
inline int32_t RunOffset(const tRun& run, int32_t x)
{
    return run.kind == 1 ? run.offsets[(run.parity + x) & 1] : int32_t(run.add[x]) - int32_t(run.take[x]);
}

// The eight parts (plus one) of a run of offsets at column x: whole offsets as lanes, or the
// columns' own.
template <bool kColumns>
inline __m128i PartsAt(__m128i lanes, const uint16_t* columns, int32_t x)
{
    if constexpr (kColumns)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + x));
    else
        return lanes;
}

template <bool kFirstColumns, bool kSecondColumns>
void AddTwice(uint16_t* __restrict row, int32_t from, int32_t to, const __m128i lanes[4], const uint16_t* addA,
              const uint16_t* takeA, const uint16_t* addB, const uint16_t* takeB)
{
    for (int32_t x = from; x + 8 <= to; x += 8) {
        PrefetchAhead(row + x);
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        v = AddHeld8(v, PartsAt<kFirstColumns>(lanes[0], addA, x), PartsAt<kFirstColumns>(lanes[1], takeA, x));
        v = AddHeld8(v, PartsAt<kSecondColumns>(lanes[2], addB, x), PartsAt<kSecondColumns>(lanes[3], takeB, x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), v);
    }
}

// Two runs of offsets over the samples from..to - 1, one after the other, in one step.
template <class tRun>
void AddTwiceToRow(uint16_t* row, int32_t from, int32_t to, const tRun& first, const tRun& second)
{
    // Whole offsets go into the lanes by the parity of the first column; columns step by eight.
    auto lanes = [from](const tRun& run, bool adds) {
        const uint16_t a = PartPlusOne(run.offsets[(run.parity + from) & 1], adds);
        const uint16_t b = PartPlusOne(run.offsets[(run.parity + from + 1) & 1], adds);
        return _mm_set1_epi32(int32_t(uint32_t(a) | (uint32_t(b) << 16)));
    };
    const __m128i whole[4] = {lanes(first, true), lanes(first, false), lanes(second, true), lanes(second, false)};
    const bool columnsA = first.kind != 1, columnsB = second.kind != 1;
    if (columnsA && columnsB)
        AddTwice<true, true>(row, from, to, whole, first.add, first.take, second.add, second.take);
    else if (columnsA)
        AddTwice<true, false>(row, from, to, whole, first.add, first.take, second.add, second.take);
    else if (columnsB)
        AddTwice<false, true>(row, from, to, whole, first.add, first.take, second.add, second.take);
    else
        AddTwice<false, false>(row, from, to, whole, first.add, first.take, second.add, second.take);
    for (int32_t x = from + (to - from) / 8 * 8; x < to; ++x)
        row[x] = AddHeld(AddHeld(row[x], RunOffset(first, x)), RunOffset(second, x));
}

}   // namespace

// Per-channel offsets over a split part. offsets[c][side] is added to channel c's samples.
CSplitCorrection::tRowRuns CSplitCorrection::ChannelOffsetRuns(CSplitImage* image, int32_t first, int32_t end,
                                                               bool horizontal, const int32_t offsets[4][2])
{
    std::array<std::array<int32_t, 2>, 4> o;
    for (int32_t c = 0; c < 4; ++c)
        o[c] = {offsets[c][0], offsets[c][1]};
    const int32_t width = image->fWidth, height = image->fHeight;
    if (!horizontal) {
        const int32_t s = Clamp(image->fXsplit, 0, width);
        const int32_t x0 = image->fOriginX;
        return [=](int32_t y, sRowRun runs[2]) {
            if (y < first || y >= end)
                return 0;
            const int32_t rowBit = ((y - first) & 1) << 1;
            OffsetRun(runs[0], 0, s, o[rowBit][0], o[rowBit | 1][0], x0 & 1);
            OffsetRun(runs[1], s, width, o[rowBit][1], o[rowBit | 1][1], x0 & 1);
            return 2;
        };
    }
    const int32_t k = Clamp(image->fYsplit, 0, height);
    const int32_t top = image->fOriginY & 1;
    return [=](int32_t y, sRowRun runs[2]) {
        if (y < top || y >= height)
            return 0;
        const int32_t side = y < k ? 0 : 1;
        const int32_t rowBit = ((y - (side == 0 ? top : k)) & 1) << 1;
        OffsetRun(runs[0], first, end, o[rowBit][side], o[rowBit | 1][side], first & 1);
        return 1;
    };
}

namespace {

}   // namespace

bool CSplitCorrection::CorrectChannel(CSplitImage* image, int32_t start, int32_t length, const double diffs[4],
                                      bool horizontal, int32_t logLevel)
{
    if (!image || !image->fBuffer || !diffs)
        return false;
    if (fDumpFile)
        std::fprintf(fDumpFile, "Performing Channel Correction; Diff=%g %g %g %g\n", diffs[0], diffs[1], diffs[2],
                     diffs[3]);
    if (logLevel > 0)
        DebugMessage("Channel Correction; %g %g %g %g", diffs[0], diffs[1], diffs[2], diffs[3]);
    int32_t first = 0, end = 0;
    if (!RangeInImage(*image, start, length, horizontal, first, end))
        return true;
    int32_t dominant = 0;
    for (int32_t c = 1; c < 4; ++c)
        if (std::fabs(diffs[c]) > std::fabs(diffs[dominant]))
            dominant = c;
    const double half = 0.5 * diffs[dominant];
    int32_t offsets[4][2];
    for (int32_t c = 0; c < 4; ++c) {
        const int32_t d = BoundedOffset(RoundHalf(-diffs[c]));
        const int32_t q = d / 2, r = d - 2 * q;
        offsets[c][0] = q + (half <= 0 ? r : 0);
        offsets[c][1] = -q - (half > 0 ? r : 0);
    }
    RunRowRuns(*image, ChannelOffsetRuns(image, first, end, horizontal, offsets));
    return true;
}

namespace {

// New values of the value polynomial on both sides, looked up per sample value once a part is
// large enough to pay for the table; the arithmetic is the same either way.
// A polynomial of at most three terms evaluated in place, with the same operations in the same
// order as sPolynomialRecord::Evaluate, so that the sums are the same to the last bit.
struct sInlinePolynomial {
    double c[3] = {0, 0, 0};
    int32_t terms = 0;
    sInlinePolynomial() = default;
    explicit sInlinePolynomial(const sPolynomialRecord& poly)
    {
        const size_t n = poly.order >= 0 ? std::min(poly.coefficients.size(), size_t(poly.order) + 1)
                                         : poly.coefficients.size();
        terms = int32_t(std::min<size_t>(n, 3));
        for (int32_t k = 0; k < terms; ++k)
            c[k] = poly.coefficients[size_t(k)];
    }
    double Evaluate(double x) const
    {
        double sum = 0, power = 1;
        for (int32_t k = 0; k < terms; ++k) {
            sum += c[k] * power;
            power *= x;
        }
        return sum;
    }
};

struct sValueModel {
    sInlinePolynomial poly;
    int32_t limit = 0;
    uint16_t Apply(uint16_t v, int32_t side) const
    {
        if (v >= limit)
            return v;
        return OnSide(v, poly.Evaluate(double(v)), side);
    }
    // Both sides' values of one sample, the polynomial evaluated once.
    void ApplyBoth(uint16_t v, uint16_t& first, uint16_t& second) const
    {
        if (v >= limit) {
            first = second = v;
            return;
        }
        const double p = poly.Evaluate(double(v));
        first = OnSide(v, p, 0);
        second = OnSide(v, p, 1);
    }
    static uint16_t OnSide(uint16_t v, double p, int32_t side)
    {
        if (side == 0)
            return Written(v, RoundHalf(double(v) - 0.5 * p));
        const double w = double(v) + 0.5 * p;
        return Written(v, std::trunc(w > 65535 ? 65535 : (w < 0 ? 0 : w)));
    }
};

struct sChanPolyModel {
    sInlinePolynomial poly;
    int32_t limit = 0;
    uint16_t Apply(uint16_t v, int32_t side) const { return OnSide(v, poly.Evaluate(double(v)), side); }
    void ApplyBoth(uint16_t v, uint16_t& first, uint16_t& second) const
    {
        const double p = poly.Evaluate(double(v));
        first = OnSide(v, p, 0);
        second = OnSide(v, p, 1);
    }
    uint16_t OnSide(uint16_t v, double p, int32_t side) const
    {
        const double biased = p >= 0 ? p + kRoundHalfBias : p - kRoundHalfBias;
        const double w = side == 0 ? double(v) - 0.5 * biased : double(v) + 0.5 * biased;
        if (!(w < limit))
            return v;
        return Written(v, RoundHalf(w));
    }
};

constexpr int64_t kTableWorthwhile = int64_t(1) << 18;

// A table of new values for every 16-bit sample. Its memory stays with the thread for the next
// table (a few dozen at most): on a fresh 128 KB table the page faults cost more than filling it.
class CValueTable {
public:
    CValueTable() = default;
    CValueTable(const CValueTable&) = delete;
    CValueTable& operator=(const CValueTable&) = delete;
    CValueTable(CValueTable&& other) noexcept : fData(std::move(other.fData)) {}
    ~CValueTable()
    {
        std::vector<std::unique_ptr<uint16_t[]>>& pool = Pool();
        if (fData && pool.size() < kKept)
            pool.push_back(std::move(fData));
    }
    void Allocate()
    {
        std::vector<std::unique_ptr<uint16_t[]>>& pool = Pool();
        if (!pool.empty()) {
            fData = std::move(pool.back());
            pool.pop_back();
        } else {
            fData = std::make_unique<uint16_t[]>(65536);
        }
    }
    bool empty() const { return !fData; }
    uint16_t* data() const { return fData.get(); }
    uint16_t& operator[](size_t v) const { return fData[v]; }

private:
    static constexpr size_t kKept = 48;
    static std::vector<std::unique_ptr<uint16_t[]>>& Pool()
    {
        thread_local std::vector<std::unique_ptr<uint16_t[]>> pool;
        return pool;
    }
    std::unique_ptr<uint16_t[]> fData;
};

template <class tModel>
struct sSideTables {
    CValueTable table[2];
    tModel model{};
    void Build(const tModel& m, bool useTable)
    {
        model = m;
        if (!useTable)
            return;
        table[0].Allocate();
        table[1].Allocate();
        for (int32_t v = 0; v < 65536; ++v)
            m.ApplyBoth(uint16_t(v), table[0][size_t(v)], table[1][size_t(v)]);
    }
    uint16_t operator()(uint16_t v, int32_t side) const
    {
        return table[side].empty() ? model.Apply(v, side) : table[side][v];
    }
};

}   // namespace

bool CSplitCorrection::CorrectValPoly(CSplitImage* image, int32_t start, int32_t length, bool horizontal,
                                      int32_t logLevel, const sPolynomialRecord& poly)
{
    if (!image || !image->fBuffer || !poly.HasCoefficients())
        return false;
    if (fDumpFile) {
        std::fprintf(fDumpFile, "Performing Global %d Order Correction ", poly.order);
        DumpCoefficients(fDumpFile, poly);
        std::fputc('\n', fDumpFile);
    }
    if (logLevel > 0) {
        if (poly.order >= 0 && poly.order <= 2)
            LogOrderLine("CorrectValPoly %d Order Correction; %g %g %g", "CorrectValPoly %d Order Correction; %g %g",
                         "CorrectValPoly %d Order Correction; %g", poly, 0, false);
        else
            DebugMessage("CorrectValPoly Global %d Order Correction", poly.order);
    }
    if (poly.order < 0 || poly.order > 2 || int32_t(poly.coefficients.size()) < poly.order + 1) {
        DebugMessage("CSplitCorrection::CorrectValPoly() warning: order=%d!", poly.order);
        return false;
    }
    int32_t limit = 0;
    if (!ValueLimit(poly, fValLim[2], limit))
        return false;
    int32_t first = 0, end = 0;
    if (!RangeInImage(*image, start, length, horizontal, first, end))
        return true;

    const int32_t width = image->fWidth, height = image->fHeight;
    if (poly.order == 0) {
        const double c0 = poly.coefficients[0];
        const double a = c0 > 0 ? std::trunc(-0.5 * c0) : RoundHalf(-0.5 * c0);
        const double b = RoundHalf(0.5 * c0);
        const int32_t lower = BoundedOffset(a), upper = BoundedOffset(b);
        const int32_t offsets[4][2] = {{lower, upper}, {lower, upper}, {lower, upper}, {lower, upper}};
        RunRowRuns(*image, ChannelOffsetRuns(image, first, end, horizontal, offsets));
        return true;
    }
    const sValueModel model{sInlinePolynomial(poly), limit};
    const int64_t samples = horizontal ? int64_t(end - first) * height : int64_t(end - first) * width;
    auto apply = std::make_shared<sSideTables<sValueModel>>();
    apply->Build(model, samples >= kTableWorthwhile);
    if (!apply->table[0].empty()) {
        const uint16_t* tables[2] = {apply->table[0].data(), apply->table[1].data()};
        if (!horizontal) {
            const int32_t s = Clamp(image->fXsplit, 0, width);
            // The lambdas keep the tables alive.
            RunRowRuns(*image, [=, apply = apply](int32_t y, sRowRun runs[2]) {
                if (y < first || y >= end)
                    return 0;
                LookUpRun(runs[0], 0, s, tables[0], tables[0], 0);
                LookUpRun(runs[1], s, width, tables[1], tables[1], 0);
                return 2;
            });
        } else {
            const int32_t k = Clamp(image->fYsplit, 0, height);
            const int32_t top = image->fOriginY & 1;
            RunRowRuns(*image, [=, apply = apply](int32_t y, sRowRun runs[2]) {
                if (y < top || y >= height)
                    return 0;
                LookUpRun(runs[0], first, end, tables[y < k ? 0 : 1], tables[y < k ? 0 : 1], 0);
                return 1;
            });
        }
        return true;
    }
    if (!horizontal) {
        const int32_t s = Clamp(image->fXsplit, 0, width);
        RunRows(*image, [=](int32_t from, int32_t to) {
            for (int32_t y = std::max(first, from); y < std::min(end, to); ++y) {
                uint16_t* row = Row16(*image, y);
                for (int32_t x = 0; x < s; ++x)
                    row[x] = (*apply)(row[x], 0);
                for (int32_t x = s; x < width; ++x)
                    row[x] = (*apply)(row[x], 1);
            }
        });
    } else {
        const int32_t k = Clamp(image->fYsplit, 0, height);
        RunRows(*image, [=](int32_t from, int32_t to) {
            for (int32_t y = std::max(image->fOriginY & 1, from); y < std::min(height, to); ++y) {
                uint16_t* row = Row16(*image, y);
                const int32_t side = y < k ? 0 : 1;
                for (int32_t x = first; x < end; ++x)
                    row[x] = (*apply)(row[x], side);
            }
        });
    }
    return true;
}

bool CSplitCorrection::CorrectYDiff(CSplitImage* image, int32_t start, int32_t length, bool horizontal,
                                    int32_t logLevel, const sPolynomialRecord& poly)
{
    if (!image || !image->fBuffer || !poly.HasCoefficients() || poly.order < 0 || poly.order > 2 ||
        int32_t(poly.coefficients.size()) < poly.order + 1)
        return false;
    if (fDumpFile) {
        std::fprintf(fDumpFile, "Performing Y %d Order Correction", poly.order);
        DumpCoefficients(fDumpFile, poly);
    }
    if (logLevel > 0) {
        DebugMessage("CorrectYDiff: BsdCount=%d", fBSdCount);
        LogOrderLine("%d Order Correction; %g %g %g", "%d Order Correction; %g %g", "%d Order Correction; %g", poly, 0,
                     false);
    }
    const int32_t origin = horizontal ? image->fOriginX : image->fOriginY;
    const double top = poly.Evaluate(double(origin));
    const double bottom = poly.Evaluate(double(origin) + length - 1);
    if (fDumpFile)
        std::fprintf(fDumpFile, "\tdiffLRTop=%g diffLRBot=%g\n", top, bottom);
    const bool dominantPositive = (std::fabs(bottom) < std::fabs(top) ? top : bottom) > 0;
    int32_t first = 0, end = 0;
    if (!RangeInImage(*image, start, length, horizontal, first, end))
        return true;

    const int32_t width = image->fWidth, height = image->fHeight;
    if (!horizontal) {
        const int32_t s = Clamp(image->fXsplit, 0, width);
        // The offsets of each row, worked out before the rows are gone over.
        auto offsets = std::make_shared<std::vector<std::array<int32_t, 2>>>(size_t(end - first));
        for (int32_t y = first; y < end; ++y) {
            double a = 0, b = 0;
            YOffsets(poly.Evaluate(double(image->fOriginY + y)), dominantPositive, a, b);
            (*offsets)[size_t(y - first)] = {BoundedOffset(a), BoundedOffset(b)};
        }
        RunRowRuns(*image, [=](int32_t y, sRowRun runs[2]) {
            if (y < first || y >= end)
                return 0;
            const std::array<int32_t, 2>& o = (*offsets)[size_t(y - first)];
            OffsetRun(runs[0], 0, s, o[0], o[0], 0);
            OffsetRun(runs[1], s, width, o[1], o[1], 0);
            return 2;
        });
        return true;
    }
    auto offsets = std::make_shared<std::array<sColumnOffsets, 2>>();
    (*offsets)[0].Resize(end);
    (*offsets)[1].Resize(end);
    for (int32_t x = first; x < end; ++x) {
        double a = 0, b = 0;
        YOffsets(poly.Evaluate(double(image->fOriginX + x)), dominantPositive, a, b);
        (*offsets)[0].Set(x, a);
        (*offsets)[1].Set(x, b);
    }
    const int32_t k = Clamp(image->fYsplit, 0, height);
    const int32_t firstRow = image->fOriginY & 1;
    RunRowRuns(*image, [=](int32_t y, sRowRun runs[2]) {
        if (y < firstRow || y >= height)
            return 0;
        ColumnRun(runs[0], first, end, (*offsets)[y < k ? 0 : 1]);
        return 1;
    });
    return true;
}

bool CSplitCorrection::CorrectYChannel(CSplitImage* image, int32_t start, int32_t length,
                                       const sPolynomialRecord polys[4], bool horizontal, int32_t logLevel)
{
    if (!image || !image->fBuffer || !polys || !UsableChannelPolynomials(polys))
        return false;
    DumpChannelPolynomials(fDumpFile, "Performing Y Channel Correction\n", polys);
    if (logLevel > 0) {
        DebugMessage("CorrectYChannel: BsdCount=%d", fBSdCount);
        for (int32_t c = 0; c < 4; ++c) {
            if (polys[c].order <= 2)
                LogOrderLine("color %d Order %d Correction; %g %g %g", "color %d Order %d Correction; %g %g",
                             "color %d Order %d Correction; %g", polys[c], c, true);
            else
                DebugMessage("error CorrectYChannel[%d] %d Order Correction", c, polys[c].order);
        }
    }
    const int32_t origin = horizontal ? image->fOriginX : image->fOriginY;
    bool dominantPositive[4];
    for (int32_t c = 0; c < 4; ++c) {
        const double e0 = polys[c].Evaluate(double(start) + origin);
        const double e1 = polys[c].Evaluate(double(start) + length + origin - 1);
        dominantPositive[c] = (std::fabs(e0) > std::fabs(e1) ? e0 : e1) > 0;
    }
    int32_t first = 0, end = 0;
    if (!RangeInImage(*image, start, length, horizontal, first, end))
        return true;
    if (first & 1)
        DebugMessage("CSplitCorrection::CorrectYChannel warning: yRelStart=%d is Odd!", first);

    const int32_t width = image->fWidth, height = image->fHeight;
    if (!horizontal) {
        const int32_t s = Clamp(image->fXsplit, 0, width);
        const int32_t x0 = image->fOriginX;
        // Per row: the left pair, then the right pair, by column parity.
        auto rowOffsets = std::make_shared<std::vector<std::array<int32_t, 4>>>(size_t(end - first));
        for (int32_t y = first; y < end; ++y) {
            const int32_t rowBit = ((y - first) & 1) << 1;
            double offsets[2][2];   // [column parity][side]
            for (int32_t p = 0; p < 2; ++p) {
                const int32_t c = rowBit | p;
                YOffsets(polys[c].Evaluate(double(image->fOriginY + y)), dominantPositive[c], offsets[p][0],
                         offsets[p][1]);
            }
            (*rowOffsets)[size_t(y - first)] = {BoundedOffset(offsets[0][0]), BoundedOffset(offsets[1][0]),
                                                BoundedOffset(offsets[0][1]), BoundedOffset(offsets[1][1])};
        }
        RunRowRuns(*image, [=](int32_t y, sRowRun runs[2]) {
            if (y < first || y >= end)
                return 0;
            const std::array<int32_t, 4>& o = (*rowOffsets)[size_t(y - first)];
            OffsetRun(runs[0], 0, s, o[0], o[1], x0 & 1);
            OffsetRun(runs[1], s, width, o[2], o[3], x0 & 1);
            return 2;
        });
        return true;
    }
    // Offsets per column for the two row parities: [row parity][side].
    auto offsets = std::make_shared<std::array<std::array<sColumnOffsets, 2>, 2>>();
    for (auto& parity : *offsets)
        for (auto& side : parity)
            side.Resize(end);
    for (int32_t x = first; x < end; ++x)
        for (int32_t rowBit = 0; rowBit < 2; ++rowBit) {
            const int32_t c = (rowBit << 1) | ((x - first) & 1);
            double a = 0, b = 0;
            YOffsets(polys[c].Evaluate(double(image->fOriginX + x)), dominantPositive[c], a, b);
            (*offsets)[rowBit][0].Set(x, a);
            (*offsets)[rowBit][1].Set(x, b);
        }
    const int32_t k = Clamp(image->fYsplit, 0, height);
    const int32_t top = image->fOriginY & 1;
    RunRowRuns(*image, [=](int32_t y, sRowRun runs[2]) {
        if (y < top || y >= height)
            return 0;
        const int32_t side = y < k ? 0 : 1;
        const int32_t rowBit = (y - (side == 0 ? top : k)) & 1;
        ColumnRun(runs[0], first, end, (*offsets)[rowBit][side]);
        return 1;
    });
    return true;
}

bool CSplitCorrection::CorrectChanPoly(CSplitImage* image, int32_t start, int32_t length,
                                       const sPolynomialRecord polys[4], bool horizontal, int32_t logLevel)
{
    if (!image || !image->fBuffer || !polys || !UsableChannelPolynomials(polys))
        return false;
    DumpChannelPolynomials(fDumpFile, "Performing Channel Poly Correction\n", polys);
    if (logLevel > 0)
        for (int32_t c = 0; c < 4; ++c) {
            if (polys[c].order <= 2)
                LogOrderLine("CorrectChanPoly[%d] %d Order Correction; %g %g %g",
                             "CorrectChanPoly[%d] %d Order Correction; %g %g", "CorrectChanPoly[%d] %d Order Correction; %g",
                             polys[c], c, true);
            else
                DebugMessage("error CorrectChanPoly[%d] %d Order Correction", c, polys[c].order);
        }
    int32_t limits[4];
    for (int32_t c = 0; c < 4; ++c) {
        if (polys[c].order > 2 || int32_t(polys[c].coefficients.size()) < polys[c].order + 1) {
            DebugMessage("CSplitCorrection::CorrectChanPoly() warning: order[%d]=%d!", c, polys[c].order);
            return false;
        }
        if (!ValueLimit(polys[c], fValLim[5], limits[c]))
            return false;
    }
    int32_t first = 0, end = 0;
    if (!RangeInImage(*image, start, length, horizontal, first, end))
        return true;
    if (first & 1)
        DebugMessage("CSplitCorrection::CorrectChanPoly() warning: yRelStart=%d is Odd!", first);

    const int32_t width = image->fWidth, height = image->fHeight;
    const int64_t samples = horizontal ? int64_t(end - first) * height : int64_t(end - first) * width;
    auto apply = std::make_shared<std::array<sSideTables<sChanPolyModel>, 4>>();
    for (int32_t c = 0; c < 4; ++c)
        (*apply)[c].Build(sChanPolyModel{sInlinePolynomial(polys[c]), limits[c]}, samples >= 4 * kTableWorthwhile);
    if (!(*apply)[0].table[0].empty()) {
        auto table = [apply](int32_t c, int32_t side) -> const uint16_t* { return (*apply)[c].table[side].data(); };
        if (!horizontal) {
            const int32_t s = Clamp(image->fXsplit, 0, width);
            const int32_t parity = image->fOriginX & 1;
            RunRowRuns(*image, [=](int32_t y, sRowRun runs[2]) {
                if (y < first || y >= end)
                    return 0;
                const int32_t rowBit = ((y - first) & 1) << 1;
                LookUpRun(runs[0], 0, s, table(rowBit, 0), table(rowBit | 1, 0), parity);
                LookUpRun(runs[1], s, width, table(rowBit, 1), table(rowBit | 1, 1), parity);
                return 2;
            });
            return true;
        }
        const int32_t k = Clamp(image->fYsplit, 0, height);
        const int32_t top = image->fOriginY & 1;
        RunRowRuns(*image, [=](int32_t y, sRowRun runs[2]) {
            if (y < top || y >= height)
                return 0;
            const int32_t side = y < k ? 0 : 1;
            const int32_t rowBit = ((y - (side == 0 ? top : k)) & 1) << 1;
            LookUpRun(runs[0], first, end, table(rowBit, side), table(rowBit | 1, side), first & 1);
            return 1;
        });
        return true;
    }
    if (!horizontal) {
        const int32_t s = Clamp(image->fXsplit, 0, width);
        const int32_t x0 = image->fOriginX;
        RunRows(*image, [=](int32_t from, int32_t to) {
            const auto& tables = *apply;
            for (int32_t y = std::max(first, from); y < std::min(end, to); ++y) {
                const int32_t rowBit = ((y - first) & 1) << 1;
                uint16_t* row = Row16(*image, y);
                for (int32_t x = 0; x < s; ++x)
                    row[x] = tables[rowBit | ((x0 + x) & 1)](row[x], 0);
                for (int32_t x = s; x < width; ++x)
                    row[x] = tables[rowBit | ((x0 + x) & 1)](row[x], 1);
            }
        });
        return true;
    }
    const int32_t k = Clamp(image->fYsplit, 0, height);
    const int32_t top = image->fOriginY & 1;
    RunRows(*image, [=](int32_t from, int32_t to) {
        const auto& tables = *apply;
        for (int32_t y = std::max(top, from); y < std::min(height, to); ++y) {
            const int32_t side = y < k ? 0 : 1;
            const int32_t rowBit = ((y - (side == 0 ? top : k)) & 1) << 1;
            uint16_t* row = Row16(*image, y);
            for (int32_t x = first; x < end; ++x)
                row[x] = tables[rowBit | ((x - first) & 1)](row[x], side);
        }
    });
    return true;
}

bool CSplitCorrection::Correct(CSplitImage* image, int32_t splitIndex, int32_t strategy, int32_t logLevel)
{
    if (IsDebugKeySet("forceFakeStitch")) {
        static constexpr double kFake[3][4] = {{512, 0, 0, -512}, {-512, 0, 0, 512}, {0, 0, -512, 512}};
        for (int32_t i = 0; i < 3; ++i) {
            fSplitStrategy[i] = 1;
            for (int32_t c = 0; c < 4; ++c)
                fChannelDiff[i][c] = kFake[i][c];
        }
        strategy = 1;
    }
    if (splitIndex < 0 || splitIndex > 2)
        return false;
    int32_t start = 0, length = 0;
    GetSplitRange(splitIndex, start, length);
    const bool horizontal = splitIndex > 1;
    switch (strategy) {
    case 0:
        if (logLevel > 0)
            DebugMessage("No Split to correct");
        return true;
    case 1:
        return CorrectChannel(image, start, length, fChannelDiff[splitIndex], horizontal, logLevel);
    case 2:
        return CorrectValPoly(image, start, length, horizontal, logLevel, fValuePoly[splitIndex][4]);
    case 3:
        return CorrectYDiff(image, start, length, horizontal, logLevel, fYPoly[splitIndex][4]);
    case 4:
        return CorrectYChannel(image, start, length, fYPoly[splitIndex], horizontal, logLevel);
    case 5:
        return CorrectChanPoly(image, start, length, fValuePoly[splitIndex], horizontal, logLevel);
    default:
        DebugMessage("CSplitCorrection::Correct(): unknown splitStrategy correction=%d", strategy);
        return false;
    }
}

bool CSplitCorrection::Correct()
{
    if (!fImage || !fImage->fBuffer)
        return false;
    // Marking paints between the parts, so the parts then go over the buffer one after another.
    std::vector<sGatheredWork> gathered;
    if (!fMarkStitch)
        fGatheredRows = &gathered;
    bool ok = true;
    for (int32_t i = 0; i < fVerticalStripCount && i < 2; ++i) {
        ok = Correct(fImage.get(), i, fSplitStrategy[i], fLogStitch);
        if (fMarkStitch) {
            CGenImage* strips[4] = {fMarkImages[i][0].get(), fMarkImages[i][1].get(), fMarkImages[i][2].get(),
                                    fMarkImages[i][3].get()};
            MarkSplit(strips, true);
        }
        if (!ok)
            break;
    }
    if (fHasHorizontalSplit) {
        ok = ok && Correct(fImage.get(), 2, fSplitStrategy[2], fLogStitch);
        if (fMarkStitch) {
            CGenImage* strips[4] = {fMarkImages[2][0].get(), fMarkImages[2][1].get(), fMarkImages[2][2].get(),
                                    fMarkImages[2][3].get()};
            MarkSplit(strips, false);
        }
    }
    fGatheredRows = nullptr;
    RunGathered(gathered);
    return fMarkStitch ? false : ok;
}

void CSplitCorrection::RunRows(const CSplitImage& image, tRowWork work)
{
    if (fGatheredRows)
        fGatheredRows->push_back({std::move(work), nullptr});
    else
        work(0, image.fHeight);
}

void CSplitCorrection::RunRowRuns(const CSplitImage& image, tRowRuns runs)
{
    const CSplitImage* target = &image;
    tRowWork work = [target, runs](int32_t from, int32_t to) {
        sRowRun row[2];
        for (int32_t y = from; y < to; ++y) {
            const int32_t n = runs(y, row);
            for (int32_t r = 0; r < n; ++r)
                ApplyRun(Row16(*target, y), row[r], row[r].from, row[r].to);
        }
    };
    if (fGatheredRows)
        fGatheredRows->push_back({std::move(work), std::move(runs)});
    else
        work(0, image.fHeight);
}

void CSplitCorrection::RunGathered(const std::vector<sGatheredWork>& gathered)
{
    if (gathered.empty())
        return;
    const int32_t height = fImage->fHeight;
    const bool allRuns =
        std::all_of(gathered.begin(), gathered.end(), [](const sGatheredWork& g) { return bool(g.runs); });
    if (!allRuns) {
        // Bands of about 256 KB: every part that touches a band corrects it, in the parts' order,
        // while it is in cache.
        const int32_t band =
            int32_t(std::clamp<int64_t>((int64_t(1) << 18) / std::max(fImage->fRowBytes, 1), 1, height));
        for (int32_t from = 0; from < height; from += band)
            for (const sGatheredWork& g : gathered)
                g.work(from, std::min(from + band, height));
        return;
    }
    // Two look-ups in a row are one in the composed table, made when first needed.
    std::map<std::pair<const uint16_t*, const uint16_t*>, CValueTable> composed;
    auto compose = [&composed](const uint16_t* first, const uint16_t* second) -> const uint16_t* {
        CValueTable& table = composed[{first, second}];
        if (table.empty()) {
            table.Allocate();
            for (int32_t v = 0; v < 65536; ++v)
                table[size_t(v)] = second[first[v]];
        }
        return table.data();
    };
    // The table of a look-up run for columns of parity c.
    auto tableOf = [](const sRowRun& run, int32_t c) { return ((run.parity + c) & 1) ? run.odd : run.even; };
    std::vector<std::array<sRowRun, 2>> runs(gathered.size());
    std::vector<int32_t> counts(gathered.size());
    for (int32_t y = 0; y < height; ++y) {
        int32_t touching = 0, a = -1, b = -1;
        for (size_t g = 0; g < gathered.size(); ++g) {
            counts[g] = gathered[g].runs(y, runs[g].data());
            if (counts[g] > 0) {
                ++touching;
                (a < 0 ? a : b) = int32_t(g);
            }
        }
        uint16_t* row = Row16(*fImage, y);
        if (touching != 2) {
            for (size_t g = 0; g < gathered.size(); ++g)
                for (int32_t r = 0; r < counts[g]; ++r)
                    ApplyRun(row, runs[g][r], runs[g][r].from, runs[g][r].to);
            continue;
        }
        // The columns in pieces on which each of the two parts has one run or none.
        int32_t cuts[8], n = 0;
        for (const int32_t g : {a, b})
            for (int32_t r = 0; r < counts[g]; ++r) {
                cuts[n++] = runs[g][r].from;
                cuts[n++] = runs[g][r].to;
            }
        for (int32_t i = 1; i < n; ++i)
            for (int32_t j = i; j > 0 && cuts[j - 1] > cuts[j]; --j)
                std::swap(cuts[j - 1], cuts[j]);
        auto covering = [&](int32_t g, int32_t from, int32_t to) -> const sRowRun* {
            for (int32_t r = 0; r < counts[g]; ++r)
                if (runs[g][r].from <= from && to <= runs[g][r].to)
                    return &runs[g][r];
            return nullptr;
        };
        for (int32_t i = 0; i + 1 < n; ++i) {
            const int32_t from = cuts[i], to = cuts[i + 1];
            if (from >= to)
                continue;
            const sRowRun* first = covering(a, from, to);
            const sRowRun* second = covering(b, from, to);
            if (first && second && first->kind == kRunLookUp && second->kind == kRunLookUp) {
                LookUpRow(row, from, to, compose(tableOf(*first, 0), tableOf(*second, 0)),
                          compose(tableOf(*first, 1), tableOf(*second, 1)), 0);
            } else if (first && second && first->kind != kRunLookUp && second->kind != kRunLookUp) {
                AddTwiceToRow(row, from, to, *first, *second);
            } else {
                if (first)
                    ApplyRun(row, *first, from, to);
                if (second)
                    ApplyRun(row, *second, from, to);
            }
        }
    }
}

bool CSplitCorrection::MarkSplit(CGenImage* const strips[4], bool vertical)
{
    if (!fImage || !fImage->fBuffer)
        return false;
    for (int32_t c = 0; c < 4; ++c)
        if (!strips[c] || !strips[c]->fBuffer || strips[c]->fElemsize != 2)
            return false;
    const auto* crop = dynamic_cast<const CCropImage*>(strips[0]);
    const int32_t originX = crop ? crop->fOriginX : 0;
    const int32_t originY = crop ? crop->fOriginY : 0;
    auto at = [](const CGenImage* strip, int32_t x, int32_t y) -> uint16_t {
        if (x < 0 || y < 0 || x >= strip->fWidth || y >= strip->fHeight)
            return 0;
        const uint16_t v = Row16(*strip, y)[x];
        return v == 0xFFFF ? 0 : v;
    };
    const int32_t width = fImage->fWidth, height = fImage->fHeight;
    if (vertical) {
        const int32_t xs = fImage->fXsplit;
        for (int32_t r = 0; r < strips[0]->fHeight; ++r)
            for (int32_t parity = 0; parity < 2; ++parity) {
                const int32_t y = originY + 2 * r + parity;
                if (y < 0 || y >= height)
                    continue;
                uint16_t* row = Row16(*fImage, y);
                const int32_t c0 = 2 * parity;
                for (int32_t k = 0; k < 16; ++k) {
                    const int32_t left = xs - 16 + k, right = xs + k;
                    if (left >= 0 && left < width)
                        row[left] = at(strips[c0 + (k & 1)], 7, r);
                    if (right >= 0 && right < width)
                        row[right] = at(strips[c0 + (k & 1)], 8, r);
                }
            }
        return true;
    }
    const int32_t ys = fImage->fYsplit;
    for (int32_t col = 0; col < strips[0]->fWidth; ++col)
        for (int32_t parity = 0; parity < 2; ++parity) {
            const int32_t x = originX + 2 * col + parity;
            if (x < 0 || x >= width)
                continue;
            for (int32_t k = 0; k < 16; ++k) {
                const int32_t channel = ((k & 1) << 1) | parity;
                const int32_t above = ys - 16 + k, below = ys + k;
                if (above >= 0 && above < height)
                    Row16(*fImage, above)[x] = at(strips[channel], col, 7);
                if (below >= 0 && below < height)
                    Row16(*fImage, below)[x] = at(strips[channel], col, 8);
            }
        }
    return true;
}
