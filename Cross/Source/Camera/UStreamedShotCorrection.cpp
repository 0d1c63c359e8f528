// The streamed correction of a shot of 4192-word rows: the dark-row analysis when the image's
// first raw row arrives, the per-pixel correction of each raw row as it completes, and the row
// filters that follow 3 to 16 rows behind.
#include "UStreamedShotCorrection.h"

#include "UBrightColumns.h"
#include "UCameraPreferences.h"
#include "UDebugManager.h"
#include "UDumpFile.h"
#include "UGeometry.h"
#include "UMorvaneCFCalibration.h"
#include "URawDefectKernels.h"
#include "URawRowKernels.h"
#include "UReadoutCalibration.h"
#include "UStream.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define ZR_STREAMED_AVX2 1
#endif

namespace {

constexpr int32_t kRowWords = 4192;
constexpr int32_t kDarkColumnsEnd = 4192;
constexpr int32_t kRingRows = 6, kBitmapRows = 24;
constexpr int32_t kDualRowWords = 7680, kDualDarkColumns = 7346;

constexpr uint64_t kLinearise = 0x0004, kDiffusionAlt = 0x0008, kBlackLevel = 0x0010, kDarkFrame = 0x0020,
                   kColumnOffsets = 0x0040, kGainFrame = 0x0080, kChannelGains = 0x0100, kListedDefects = 0x0400,
                   kClip = 0x0800, kLowSignal = 0x1000, kDiffusion = 0x2000, kBrightColumns = 0x4000,
                   kFullCorrection = 0x01F4;

inline int32_t Median3(int32_t a, int32_t b, int32_t c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// The sum of the 46 medians of three over the dark columns of a raw row.
int32_t DarkColumnMedians(const uint16_t* row)
{
    int32_t sum = 0;
    for (int32_t k = 4146; k < kDarkColumnsEnd; ++k)
        sum += Median3(row[k - 2], row[k - 1], row[k]);
    return sum;
}

// The full correction of a row from its linearised samples: less the dark frame times K, the
// dark offset and the column offset, times the gain frame, times the channel gain of the column's
// parity; half scale, 0x7FFF where the product's top bit is set.
void FullCorrectionSpan(uint16_t* __restrict out, const int32_t* __restrict linear, const int16_t* dark,
    const uint16_t* gain, const int16_t* offsets, int32_t width, int32_t k, int32_t o, uint32_t even, uint32_t odd)
{
    for (int32_t j = 0; j < width; ++j) {
        const int32_t v = linear[j] - ((int32_t(dark[j]) * k) >> 12) - o - offsets[j];
        const uint32_t g = (j & 1) ? odd : even;
        const uint32_t p = ((uint32_t(gain[j]) * uint32_t(std::max(v, 0))) >> 15) * g;
        out[j] = v <= 0 ? 0 : (p & 0x80000000u) ? 0x7FFF : uint16_t(p >> 16);
    }
}

#if defined(ZR_STREAMED_AVX2)
// The 8 bits of b in reverse order.
inline uint32_t Reverse8(uint32_t b)
{
    b = (b & 0xF0) >> 4 | (b & 0x0F) << 4;
    b = (b & 0xCC) >> 2 | (b & 0x33) << 2;
    return (b & 0xAA) >> 1 | (b & 0x55) << 1;
}

// The full correction of pixels 0 to the last whole group of 32, eight pixels a round: the table
// entry gathered as a 32-bit word at its byte offset (the table has one entry to spare), the
// arithmetic of FullCorrectionSpan in 32-bit lanes, saturated pixels 0x7FFF with their bits set.
// Each round reads its raw samples before it writes their image pixels, which never lie after
// them in the buffer. Answers the pixels done.
__attribute__((target("avx2"))) int32_t FullCorrectionAvx2(uint16_t* out, uint32_t* bits, const uint16_t* in,
    const uint16_t* table, const int16_t* dark, const uint16_t* gain, const int16_t* offsets, int32_t width, int32_t h,
    int32_t k, int32_t o, uint32_t even, uint32_t odd)
{
    const __m256i level = _mm256_set1_epi32(h), zero = _mm256_setzero_si256(), last = _mm256_set1_epi32(65535);
    const __m256i factor = _mm256_set1_epi32(k), offset = _mm256_set1_epi32(o), low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i channel = _mm256_setr_epi32(int32_t(even), int32_t(odd), int32_t(even), int32_t(odd), int32_t(even),
        int32_t(odd), int32_t(even), int32_t(odd));
    const __m256i top = _mm256_set1_epi32(0x7FFF), saturation = _mm256_set1_epi32(0xFFFB);
    const int* entries = reinterpret_cast<const int*>(table);
    auto load = [](const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); };
    int32_t j = 0;
    for (; j + 32 <= width; j += 32) {
        // The calibration frames come from memory once per shot: ask for them well ahead.
        _mm_prefetch(reinterpret_cast<const char*>(dark + j) + 1024, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(gain + j) + 1024, _MM_HINT_T0);
        uint32_t word = 0;
        for (int32_t q = 0; q < 4; ++q) {
            const int32_t x = j + 8 * q;
            const __m256i u = _mm256_cvtepu16_epi32(load(in + x));
            const __m256i index = _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(u, level), zero), last);
            const __m256i linear = _mm256_and_si256(_mm256_i32gather_epi32(entries, index, 2), low16);
            const __m256i darkTerm = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_cvtepi16_epi32(load(dark + x)), factor), 12);
            const __m256i v = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_sub_epi32(linear, darkTerm), offset),
                _mm256_cvtepi16_epi32(load(offsets + x)));
            const __m256i scaled = _mm256_srli_epi32(
                _mm256_mullo_epi32(_mm256_cvtepu16_epi32(load(gain + x)), _mm256_max_epi32(v, zero)), 15);
            const __m256i p = _mm256_mullo_epi32(scaled, channel);
            __m256i value = _mm256_blendv_epi8(_mm256_srli_epi32(p, 16), top, _mm256_srai_epi32(p, 31));
            value = _mm256_and_si256(value, _mm256_cmpgt_epi32(v, zero));
            const __m256i saturated = _mm256_cmpgt_epi32(u, saturation);
            value = _mm256_blendv_epi8(value, top, saturated);
            const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(value), _mm256_extracti128_si256(value, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
            word |= Reverse8(uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(saturated)))) << (24 - 8 * q);
        }
        bits[j / 32] = word;
    }
    return j;
}
#endif

const CCameraPreferences& Preferences()
{
    static const CCameraPreferences defaults;
    return gCameraPreferences ? *gCameraPreferences : defaults;
}

} // namespace

CStreamedShotCorrection::CStreamedShotCorrection() : fVectors(UseVectors()) {}

bool CStreamedShotCorrection::UseVectors()
{
#if defined(ZR_STREAMED_AVX2)
    return !IsDebugKeySet("noavx2") && __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}
CStreamedShotCorrection::~CStreamedShotCorrection() { CloseDump(); }

void CStreamedShotCorrection::DumpChunk(const uint16_t* chunk, size_t count)
{
    // Every attempt takes the next number, so runs never write over each other's files.
    static std::atomic<int32_t> sDumpCounter{0};
    if (fDump == nullptr) {
        if (gDebugManager == nullptr || !gDebugManager->IsKeySet("DumpStreamedShot"))
            return;
        char name[32];
        std::snprintf(name, sizeof name, "Bayer%d.raw", ++sDumpCounter);
        fDump = std::make_unique<CDumpFile>(GetDumpFolder() + name);
        if (fDump->Get() == nullptr) {
            fDump.reset();                      // the next chunk tries again
            return;
        }
    }
    if (std::fwrite(chunk, sizeof(uint16_t), count, fDump->Get()) != count) {
        DebugMessage("Streamed shot dump stops: %zu words not written", count);
        fDump.reset();                          // dropped without replacing anything
    }
}

void CStreamedShotCorrection::CloseDump()
{
    if (fDump != nullptr)
        fDump->Commit();
    fDump.reset();
}

bool CStreamedShotCorrection::LoadCalibration(CStream& stream, bool headerOnly)
{
    fUsable = false;
    fCalibration.reset();
    fBrightListMade = false;
    fRing.clear();
    fBitmap.clear();
    const uint64_t size = stream.GetSize(), position = stream.GetPosition();
    const uint32_t available = uint32_t(std::min<uint64_t>(size > position ? size - position : 0, UINT32_MAX));
    fCalibration = std::make_unique<CMorvaneCFCalibration>(&stream, available, headerOnly ? 0xF0 : 0, 0);
    const sCalibrationHeader* header = fCalibration->GetHeader();
    if (header == nullptr)
        return false;
    const bool ok = !fCalibration->GetDefectPixelRows().empty() && !fCalibration->GetDiffusionTable().empty();
    if (headerOnly) {
        fColumnOffsets.clear();
        return ok;
    }
    const int32_t e = header->ChannelGainShift();
    for (int32_t i = 0; i < 3; ++i) {
        const uint32_t gain = header->ChannelGain(i);
        fChannelGains[i] = uint16_t(e <= 14 ? gain << std::min(15 - e, 16) : gain >> std::min(e - 15, 16));
    }
    fTop = int32_t(header->ImageTop()) - header->FrameTop();
    fLeft = int32_t(header->ImageLeft()) - header->FrameLeft();
    fWidth = header->Width();
    fHeight = header->Height();
    fShift = header->FixedPointShift();
    fDarkCount = header->DarkRows();
    fDarkStart = header->DarkRowsStart();
    if (fShift < 1) {
        DebugMessage("Streamed correction refuses a calibration with fixed-point shift 0");
        return false;
    }
    fDualReadout = header->Version() >= 20;
    fImageLeft = fDualReadout ? (fLeft + 1) & ~1 : fLeft;
    fImageWidth = fDualReadout && (fLeft & 1) ? fWidth - 2 : fWidth;
    // The image must lie before the dark columns of its rows.
    const int32_t imageEnd = fDualReadout ? 2 * fImageLeft + fImageWidth : fLeft + fWidth;
    const int32_t darkColumns = fDualReadout ? kDualDarkColumns : 4144;
    if (fTop < 0 || fLeft < 0 || fImageWidth < 8 || fHeight < 1 || imageEnd > darkColumns) {
        DebugMessage("Streamed correction refuses image area %d,%d of %dx%d in rows of %d words", fLeft, fTop, fWidth,
            fHeight, fDualReadout ? kDualRowWords : kRowWords);
        return false;
    }
    fColumnOffsets.assign(size_t(fWidth), 0);
    // The linearisation table from the calibration's knots, all of them in one table.
    const std::vector<uint16_t> knots = fCalibration->GetLinearisationPoints();
    const size_t knotCount = std::min<size_t>(header->LinearisationPoints(), knots.size() / 2);
    if (knotCount > 0) {
        // One entry to spare, so that the last one can be read as a 32-bit word.
        fLinearisation.assign(65537, 0);
        BuildLinearisationTable(knots.data(), knotCount, 0, 1, fLinearisation.data());
    } else {
        fLinearisation.clear();
    }
    // The per-row defect records: a count to correct, a count held, then the held entries.
    fDefectRecords.clear();
    const std::vector<uint16_t>& records = fCalibration->GetDefectPixelRows();
    for (size_t at = 0; at + 2 <= records.size() && int32_t(fDefectRecords.size()) < fHeight;
         at += 2 + 2 * size_t(records[at + 1]))
        fDefectRecords.push_back(at);
    const bool frames = fCalibration->IsEightBitImages()
                            ? fCalibration->GetDarkCodeRow(0) != nullptr && fCalibration->GetGainCodeRow(0) != nullptr
                            : fCalibration->GetDarkImageRow(0) != nullptr && fCalibration->GetGainImageRow(0) != nullptr;
    return ok && frames && !fCalibration->GetColumnOffsets().empty() && (fUsable = true);
}

bool CStreamedShotCorrection::HasValidCalibration() const
{
    return fCalibration != nullptr && fCalibration->GetHeader() != nullptr;
}

void CStreamedShotCorrection::GetActiveArea(int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) const
{
    top = fTop;
    left = fImageLeft;
    bottom = fTop + fHeight;
    right = fImageLeft + fImageWidth;
}

void CStreamedShotCorrection::Reset()
{
    CloseDump();
    fFill = 0;
    fCompleteRows = 0;
    fNextRow = 0;
    fNoiseLevel = 0;
    fFlags = 0;
    fDarkOffset = 0;
    fRunningLevel = fLevelStep = fNextLevelRow = fK = 0;
    fAnalysed = false;
    fOverrunLogged = false;
    fVectors = UseVectors();
}

// Copies the chunk to the fill level, refusing what would not fit into the buffer.
size_t CStreamedShotCorrection::Append(const uint16_t* chunk, int32_t count, uint16_t* raw, size_t capacity)
{
    size_t take = size_t(count);
    if (fFill + take > capacity) {
        take = capacity > fFill ? capacity - fFill : 0;
        if (!fOverrunLogged)
            DebugMessage("Streamed shot overruns its buffer of %zu words at %zu: %zu words dropped", capacity, fFill,
                size_t(count) - take);
        fOverrunLogged = true;
    }
    std::memcpy(raw + fFill, chunk, take * sizeof(uint16_t));
    fFill += take;
    return take;
}

void CStreamedShotCorrection::AllocateRings(int32_t width)
{
    if (!fRing.empty())
        return;
    fRing.assign(size_t(kRingRows) * width, 0);
    fBitmapWords = (width + 31) / 32;
    fBitmap.assign(size_t(kBitmapRows) * fBitmapWords, 0);
}

int32_t CStreamedShotCorrection::Feed(const uint16_t* chunk, int32_t count, uint16_t* raw, size_t capacity,
    uint32_t mask)
{
    if (!fUsable || count <= 0 || chunk == nullptr || raw == nullptr)
        return 0;
    if (fDualReadout)
        return FeedDualReadout(chunk, count, raw, capacity, mask & uint32_t(Preferences().fCalibrationCorrectionMask));
    DumpChunk(chunk, std::min(size_t(count), capacity > fFill ? capacity - fFill : 0));
    Append(chunk, count, raw, capacity);
    const int32_t before = fCompleteRows;
    fCompleteRows = int32_t(fFill / kRowWords);
    if (!fAnalysed && before <= fTop && fCompleteRows >= std::max(fTop, 1)) {
        AllocateRings(fWidth);
        AnalyzeDarkRows(raw);
        fFlags &= mask;
        fAnalysed = true;
    }
    if (!fAnalysed)
        return 0;
    int32_t result = 0;
    for (int32_t i = fNextRow; i < fCompleteRows; ++i) {
        if (i >= fTop && i < fTop + fHeight)
            CorrectRow(raw, i);
        const int32_t n = i - fTop;
        RunLaggingSteps(raw, n);
        fNextRow = i + 1;
        result = n - 16;
        if (n - 16 >= fHeight)
            break;
    }
    return result;
}

void CStreamedShotCorrection::AnalyzeDarkRows(const uint16_t* raw)
{
    const CCameraPreferences& prefs = Preferences();
    uint64_t flags = 0;
    if (!prefs.fNoStreamedCorrectionSwitches) {
        const bool defects = prefs.fShotRepairMode != 0;
        flags = defects ? 0x4100 : 0x0100;
        if (prefs.fStreamedGroupA) {
            flags |= 0x0012;
            if (fCalibration->GetDarkImageRow(0) != nullptr)
                flags |= kDarkFrame;
            if (!fCalibration->GetColumnOffsets().empty())
                flags |= kColumnOffsets;
        }
        if (prefs.fStreamedGroupB && fCalibration->GetGainImageRow(0) != nullptr)
            flags |= kGainFrame;
        if (defects && !fCalibration->GetDefectPixelRows().empty())
            flags |= 0x4400;
        if (prefs.fMultiShotPassMask != 0)
            flags |= 0x1800;
        if (prefs.fStreamedGroupC && !fCalibration->GetDiffusionTable().empty())
            flags |= 0x2008;
        if (prefs.fStreamedGroupB && !fLinearisation.empty())
            flags |= kLinearise;
    }
    fFlags = flags;
    fNoiseThresholdFactor = prefs.fStreamedLevelFactor;

    const sDefectColumnRecord* listed = fCalibration->GetDefectColumns();
    const int32_t listedCount = fCalibration->GetDefectColumnCount();
    if (!fBrightListMade) {
        fBrightCapacity = size_t(listedCount) + 100;
        fBrightColumns.clear();
        fBrightCounts.clear();
        fColumnThresholds.assign(kRowWords, 0);
        for (int32_t e = 0; e < listedCount; ++e) {
            if (listed[e].fKind == 4 || listed[e].fKind == 6) {
                fBrightColumns.push_back(listed[e].fColumn);
                fBrightCounts.push_back(0);
            } else if (listed[e].fKind == 5 && listed[e].fColumn < kRowWords) {
                fColumnThresholds[listed[e].fColumn] = int16_t(listed[e].fValue);
            }
        }
        fBrightListMade = true;
    }

    // Statistics of the dark rows.
    const std::vector<int16_t>& offsets = fCalibration->GetColumnOffsets();
    const int16_t* darkRows = fCalibration->GetDarkRows();
    const int32_t darkRowCount = fCalibration->GetDarkRowCount();
    const int32_t end = fDarkCount + fDarkStart - 1;
    // Only rows that have arrived are read, so the result never depends on how the shot is cut.
    const int32_t analysedEnd = std::min(end, fCompleteRows);
    // The saturation test reads raw row top + 1 only once it has arrived.
    const bool topRowArrived = fCompleteRows > fTop + 1;
    int64_t sm = 0, se = 0, sd = 0, sc = 0, nc = 0, n = 0;
    uint64_t se2 = 0, sd2 = 0;
    for (int32_t row = 4; row < analysedEnd; ++row) {
        const uint16_t* r = raw + size_t(row) * kRowWords;
        int32_t window[3] = {0, 0, 0};
        int32_t next = 0;
        for (int32_t k = fLeft; k < fLeft + fWidth; ++k) {
            const int32_t column = k - fLeft;
            const int32_t e = int32_t(r[k]) - ((fFlags & kColumnOffsets) && size_t(column) < offsets.size() ? offsets[size_t(column)] : 0);
            window[0] = window[1];
            window[1] = window[2];
            window[2] = e;
            const int32_t darkRow = row - fDarkStart;
            const int32_t d = darkRows && darkRow >= 0 && darkRow < darkRowCount ? darkRows[size_t(darkRow) * fWidth + column] : 0;
            if (k < fLeft + 2)
                continue;
            while (next < listedCount && listed[next].fColumn < column)
                ++next;
            bool counts = true;
            if (next < listedCount && listed[next].fColumn == column
                && (listed[next].fKind < 4 || (listed[next].fKind == 4 && listed[next].fValue > 50)))
                counts = false;
            if (row > 4 && topRowArrived && raw[size_t(fTop + 1) * kRowWords + k] > 0xFFF0)
                counts = false;
            if (sm > 0x7FFEFFFF || se > 0x7FFEFFFF || sd > 0x7FFEFFFF || (se2 >> 32) >= 255 || (sd2 >> 32) >= 255)
                counts = false;
            if (!counts)
                continue;
            sm += Median3(window[0], window[1], window[2]);
            se += e;
            se2 += uint64_t(int64_t(e) * e);
            sd += d;
            sd2 += uint64_t(int64_t(d) * d);
            ++n;
        }
        for (int32_t k = 4146; k < kDarkColumnsEnd && sc <= 21409300; ++k) {
            sc += Median3(r[k - 2], r[k - 1], r[k]);
            ++nc;
        }
    }
    fNextLevelRow = std::max(end, 5);
    if (nc == 0 || n < 2) {
        DebugMessage("Streamed correction finds no dark rows to analyse (%lld dark medians, %lld samples): "
                     "no black correction for this shot", (long long)nc, (long long)n);
        fFlags &= ~uint64_t(0x0002 | kBlackLevel | kDarkFrame);
        fRunningLevel = 0;
        fLevelStep = 150;
        fDarkOffset = 0;
        fK = 0;
        fNoiseLevel = 0;
    } else {
        fRunningLevel = int32_t(sc * 100 / nc);
        fLevelStep = 150;
        fDarkOffset = double(sm) / double(n) - double(fRunningLevel / 100);
        auto deviation = [n](uint64_t squares, int64_t sum) {
            const float v = (float(squares) - float(sum) * float(sum) / float(n)) / float(n - 1);
            return v > 0 ? std::sqrt(v) : 0.0f;
        };
        const float c = deviation(se2, se), b = deviation(sd2, sd);
        fK = b > 0.01f ? std::min(int32_t(4096 * c / b), 32767) : 0;
        fNoiseLevel = uint16_t(int32_t(c * float(prefs.fMultiShotDarkLevel / 150)));
    }

    // Column offsets and the bright columns of this shot.
    if ((fFlags & kColumnOffsets) && offsets.size() >= size_t(fWidth))
        std::copy(offsets.begin(), offsets.begin() + fWidth, fColumnOffsets.begin());
    else
        std::fill(fColumnOffsets.begin(), fColumnOffsets.end(), 0);
    const int32_t brightBottom = std::min(fDarkCount + fDarkStart, fCompleteRows);
    if (fDarkCount < 1 || brightBottom <= fDarkStart + 1)
        return;
    const size_t columns = size_t(fWidth);
    std::vector<uint16_t> profile(columns), excess(columns), variance(columns);
    uint16_t threshold = 0, found = 0;
    DetectBrightColumns(raw, kRowWords, CXRect(fLeft, fDarkStart + 1, fLeft + fWidth, brightBottom),
        profile.data(), excess.data(), variance.data(), &threshold, &found);
    fBrightThreshold = int16_t(std::min<int32_t>(threshold, 200));
    if (threshold > 200 || found < 1 || found > 49)
        return;
    bool fullLogged = false;
    for (int32_t k = 2; k <= fWidth - 3; ++k) {
        if (excess[size_t(k)] == 0)
            continue;
        const auto near = std::find_if(fBrightColumns.begin(), fBrightColumns.end(),
            [k](uint16_t c) { return c != k && std::abs(int32_t(c) - k) <= 2; });
        if (near != fBrightColumns.end())
            continue;
        const auto same = std::find(fBrightColumns.begin(), fBrightColumns.end(), uint16_t(k));
        if (same != fBrightColumns.end()) {
            ++fBrightCounts[size_t(same - fBrightColumns.begin())];
        } else if (fBrightColumns.size() < fBrightCapacity) {
            fBrightColumns.push_back(uint16_t(k));
            fBrightCounts.push_back(0);
        } else {
            if (!fullLogged)
                DebugMessage("Streamed correction keeps no more than %zu bright columns; column %d not added",
                    fBrightCapacity, k);
            fullLogged = true;
            continue;
        }
        fColumnOffsets[size_t(k)] = int16_t(fColumnOffsets[size_t(k)] + excess[size_t(k)]);
    }
}

void CStreamedShotCorrection::CorrectRow(uint16_t* raw, int32_t i)
{
    for (int32_t q = fNextLevelRow; q <= i; ++q) {
        const int32_t a = DarkColumnMedians(raw + size_t(q) * kRowWords) * 100 / 46;
        if (fRunningLevel < a)
            fRunningLevel += fLevelStep;
        else if (fRunningLevel > a)
            fRunningLevel -= fLevelStep;
        if (fLevelStep > 20)
            fLevelStep -= 2;
    }
    fNextLevelRow = std::max(fNextLevelRow, i + 1);
    const int32_t h = fRunningLevel / 100;
    const int32_t r = i - fTop;
    const int32_t o = int32_t(fDarkOffset);
    const uint16_t* in = raw + size_t(i) * kRowWords + fLeft;
    uint16_t* out = raw + size_t(r) * fWidth;
    const int16_t* dark = fCalibration->GetDarkImageRow(r);
    const uint16_t* gain = reinterpret_cast<const uint16_t*>(fCalibration->GetGainImageRow(r));
    uint32_t* bits = fBitmap.data() + size_t(r % kBitmapRows) * fBitmapWords;
    const bool full = (fFlags & kFullCorrection) == kFullCorrection && !fLinearisation.empty() && dark && gain;
    // The steps a flag leaves out act as identities, so that every pixel takes the same path.
    const int32_t k = (full || (fFlags & kDarkFrame)) && dark ? fK : 0;
    const int32_t black = full ? 0 : (fFlags & kBlackLevel) ? h + o : 0;
    const bool offsets = full || (fFlags & kColumnOffsets);
    const bool gains = full || ((fFlags & kGainFrame) && gain);
    const int64_t channel[2] = {full || (fFlags & kChannelGains) ? fChannelGains[(r & 1)] : 32768,
                                full || (fFlags & kChannelGains) ? fChannelGains[(r & 1) + 1] : 32768};
    const uint16_t* table = fLinearisation.data();
    const int16_t* columnOffsets = fColumnOffsets.data();
    if (full) {
        int32_t first = 0;
#if defined(ZR_STREAMED_AVX2)
        if (fVectors)
            first = FullCorrectionAvx2(out, bits, in, table, dark, gain, columnOffsets, fWidth, h, k, o,
                uint32_t(channel[0]), uint32_t(channel[1]));
#endif
        // The table first, then the arithmetic in a loop without dependencies between pixels;
        // saturated pixels are set afterwards from their bits.
        thread_local std::vector<int32_t> linear;
        linear.resize(size_t(fWidth));
        for (int32_t j = first, word = first / 32; j < fWidth; ++word) {
            uint32_t saturation = 0;
            for (const int32_t wordEnd = std::min(j + 32, fWidth); j < wordEnd; ++j) {
                const int32_t u = in[j];
                linear[size_t(j)] = table[std::clamp(u - h, 0, 65535)];
                saturation |= uint32_t(u >= 0xFFFC) << (31 - (j & 31));
            }
            bits[word] = saturation;
        }
        FullCorrectionSpan(out + first, linear.data() + first, dark + first, gain + first, columnOffsets + first,
            fWidth - first, k, o, uint32_t(channel[first & 1]), uint32_t(channel[(first + 1) & 1]));
        for (int32_t word = first / 32; word < fBitmapWords; ++word)
            for (uint32_t set = bits[word]; set != 0; set &= set - 1)
                out[32 * word + __builtin_clz(set)] = 0x7FFF;
        return;
    }
    // The saturation bits gather in a word of 32 pixels, stored once.
    for (int32_t j = 0, word = 0; j < fWidth; ++word) {
        uint32_t saturation = 0;
        for (const int32_t wordEnd = std::min(j + 32, fWidth); j < wordEnd; ++j) {
            const int32_t u = in[j];
            const int32_t darkTerm = k ? (int32_t(dark[j]) * k) >> 12 : 0;
            const int32_t c = offsets ? columnOffsets[j] : 0;
            uint16_t value;
            if (full) {
                const int32_t v = int32_t(table[std::clamp(u - h, 0, 65535)]) - darkTerm - o - c;
                const uint32_t p = uint32_t((uint32_t(gain[j]) * uint32_t(std::max(v, 0))) >> 15) * uint32_t(channel[j & 1]);
                value = v <= 0 ? 0 : (p & 0x80000000u) ? 0x7FFF : uint16_t(p >> 16);
            } else {
                int64_t v = u - black - darkTerm - c;
                v = std::max<int64_t>(v, 0);
                if (gains)
                    v = (int64_t(gain[j]) * v) >> 15;
                value = uint16_t(std::min<int64_t>((v * channel[j & 1]) >> 16, 0x7FFF));
            }
            const bool saturated = u >= 0xFFFC;
            saturation |= uint32_t(saturated) << (31 - (j & 31));
            out[j] = saturated ? 0x7FFF : value;
        }
        bits[word] = saturation;
    }
}

const uint16_t* CStreamedShotCorrection::DefectRecord(int32_t row, size_t& words) const
{
    const std::vector<uint16_t>& records = fCalibration->GetDefectPixelRows();
    if (row < 0 || size_t(row) >= fDefectRecords.size())
        return nullptr;
    const size_t at = fDefectRecords[size_t(row)];
    words = std::min(records.size() - at, 2 + 2 * size_t(records[at + 1]));
    return records.data() + at;
}

void CStreamedShotCorrection::RunLaggingSteps(uint16_t* raw, int32_t n)
{
    const int32_t w = fWidth, h = fHeight;
    int16_t* image = reinterpret_cast<int16_t*>(raw);
    auto imageRow = [&](int32_t r) { return image + size_t(r) * w; };
    auto ringRow = [&](int32_t r) { return fRing.data() + size_t(r % kRingRows) * w; };
    auto bitmapRow = [&](int32_t r) { return fBitmap.data() + size_t(r % kBitmapRows) * fBitmapWords; };

    if ((fFlags & kListedDefects) && n - 3 >= 0 && n - 3 < h) {
        size_t words = 0;
        if (const uint16_t* record = DefectRecord(n - 3, words))
            CorrectListedDefects(image, w, n - 3, h, record, words, bitmapRow(n - 3), fColumnThresholds.data());
    }
    if ((fFlags & kClip) && n - 8 >= 0 && n - 4 < h)
        ClipRow(imageRow(n - 6), imageRow(n - 6), w, w);
    if ((fFlags & kLowSignal) && n - 14 >= 0 && n - 6 < h)
        FilterLowSignal(ringRow(n - 10), imageRow(n - 10), w, w);
    else if (n - 10 >= 0 && n - 10 < h)
        std::memcpy(ringRow(n - 10), imageRow(n - 10), size_t(w) * sizeof(int16_t));
    const std::vector<int16_t>& diffusion = fCalibration->GetDiffusionTable();
    const bool diffuses = (fFlags & (kDiffusion | kDiffusionAlt)) && n - 15 >= 0 && n - 13 < h
                          && diffusion.size() >= size_t(n - 13) * 15;
    if (diffuses) {
        CorrectDiffusionRow(reinterpret_cast<uint16_t*>(imageRow(n - 14)), ringRow(n - 15), ringRow(n - 14),
            ringRow(n - 13), w, diffusion.data() + size_t(n - 14) * 15);
    } else if (n - 14 >= 0 && n - 14 < h) {
        const int16_t* from = ringRow(n - 14);
        uint16_t* to = reinterpret_cast<uint16_t*>(imageRow(n - 14));
        for (int32_t x = 0; x < w; ++x)
            to[x] = uint16_t(std::clamp(2 * int32_t(from[x]), 0, 65535));
    }
    if ((fFlags & kBrightColumns) && n - 18 >= 0 && n - 14 < h)
        SmoothBrightColumns(reinterpret_cast<uint16_t*>(imageRow(n - 16)), reinterpret_cast<uint16_t*>(imageRow(n - 18)),
            reinterpret_cast<uint16_t*>(imageRow(n - 14)), fBrightColumns.data(), int32_t(fBrightColumns.size()),
            fBrightThreshold, w);
    if (n - 16 >= 0 && n - 16 < h) {
        uint16_t* row = reinterpret_cast<uint16_t*>(imageRow(n - 16));
        const uint32_t* bits = bitmapRow(n - 16);
        for (int32_t word = 0; word < fBitmapWords; ++word)
            for (uint32_t set = bits[word]; set != 0; set &= set - 1)
                row[32 * word + __builtin_clz(set)] = 0xFFFF;
    }
    const int32_t i = n + fTop;
    if (debugValue[9] != 0 && i <= 99 && n > 0 && n < h)
        for (uint16_t c : fBrightColumns)
            if (c < w)
                imageRow(n)[c] = 32700;
}

// ---- Rows of 7680 words from a sensor read from both ends ----

int32_t CStreamedShotCorrection::FeedDualReadout(const uint16_t* chunk, int32_t count, uint16_t* raw, size_t capacity,
    uint32_t mask)
{
    Append(chunk, count, raw, capacity);
    fCompleteRows = int32_t(fFill / kDualRowWords);
    if (!fAnalysed) {
        // The statistics read the dark rows at the top of the frame and raw row top: they wait
        // until all of them have arrived, so that the chunks never change the result.
        if (fCompleteRows < std::max(fTop + 1, fDarkCount))
            return 0;
        AllocateRings(fImageWidth);
        fFlags = mask;
        StartDualReadoutFrame(raw);
        fAnalysed = true;
    }
    int32_t result = 0;
    for (int32_t i = fNextRow; i < fCompleteRows; ++i) {
        if (i >= fTop && i < fTop + fHeight)
            CorrectDualReadoutRow(raw, i);
        RunDualReadoutLaggingSteps(raw, i - fTop);
        fNextRow = i + 1;
        result = i - fTop - 16;
    }
    return result;
}

void CStreamedShotCorrection::StartDualReadoutFrame(const uint16_t* raw)
{
    const std::vector<int16_t>& offsets = fCalibration->GetColumnOffsets();
    if ((fFlags & kColumnOffsets) && offsets.size() >= size_t(fWidth))
        std::copy(offsets.begin(), offsets.begin() + fWidth, fColumnOffsets.begin());
    else
        std::fill(fColumnOffsets.begin(), fColumnOffsets.end(), 0);
    uint16_t blacks[4] = {0, 0, 0, 0};
    uint32_t noise = 0;
    fK = 0;
    fBrightThreshold = 0;
    AnalyseDualReadoutDark(raw, fK, blacks, noise, fBrightThreshold, fColumnOffsets.data(),
        reinterpret_cast<const uint16_t*>(fCalibration->GetDarkRows()), fCalibration->GetLinearisation(0),
        fCalibration->GetLinearisation(1), fCalibration->GetHeaderWords(), kDualDarkColumns, kDualRowWords);
    fNoiseLevel = uint16_t(noise >> 16);
    fDarkOffset = double((int32_t(blacks[0]) + blacks[1] + 1) / 2);
}

void CStreamedShotCorrection::CorrectDualReadoutRow(uint16_t* raw, int32_t i)
{
    const uint16_t* in = raw + size_t(i) * kDualRowWords;
    // The row's dark level per column parity: the mean of the 165 medians of three of its 167
    // dark samples of that parity.
    for (int32_t p = 0; p < 2; ++p) {
        int32_t sum = 0;
        for (int32_t k = kDualDarkColumns + p + 4; k < kDualRowWords; k += 2)
            sum += Median3(in[k - 4], in[k - 2], in[k]);
        fDarkLevels[p] = uint16_t(sum / 165);
    }
    const int32_t r = i - fTop;
    uint32_t* bits = fBitmap.data() + size_t(r % kBitmapRows) * fBitmapWords;
    std::fill(bits, bits + fBitmapWords, 0u);
    const bool codes = fCalibration->GetHeader()->GainCodeBase() != 0;
    const void* dark = codes ? static_cast<const void*>(fCalibration->GetDarkCodeRow(r))
                             : static_cast<const void*>(fCalibration->GetDarkImageRow(r));
    const void* gain = codes ? static_cast<const void*>(fCalibration->GetGainCodeRow(r))
                             : static_cast<const void*>(fCalibration->GetGainImageRow(r));
    const int32_t o = int32_t(fDarkOffset);
    const int32_t secondBlacks[2] = {o, o};
    // The image row may lie over the raw row it comes from (an image at the top of the frame),
    // and the kernel writes the right readout's columns from the row's far end.
    fScratch.resize(size_t(fImageWidth));
    CalibrateDualReadoutRow(r, fScratch.data(), in + 2 * fImageLeft, fImageWidth, fDarkLevels, uint32_t(fFlags),
        fK * (codes ? 2 : 16), secondBlacks, fColumnOffsets.data(), bits, dark, gain,
        fCalibration->GetLinearisation(0), fCalibration->GetLinearisation(1), fCalibration->GetHeaderWords());
    std::copy(fScratch.begin(), fScratch.end(), raw + size_t(r) * fImageWidth);
}

void CStreamedShotCorrection::RunDualReadoutLaggingSteps(uint16_t* raw, int32_t n)
{
    const int32_t w = fImageWidth, h = fHeight;
    auto imageRow = [&](int32_t r) { return raw + size_t(r) * w; };
    auto ringRow = [&](int32_t r) { return reinterpret_cast<uint16_t*>(fRing.data()) + size_t(r % kRingRows) * w; };
    auto bitmapRow = [&](int32_t r) { return fBitmap.data() + size_t(r % kBitmapRows) * fBitmapWords; };

    if ((fFlags & kListedDefects) && n - 3 >= 0 && n - 3 < h) {
        size_t words = 0;
        if (const uint16_t* record = DefectRecord(n - 3, words)) {
            // Only the entries whose repair stays inside the image: the rows above image row 0
            // are not in the buffer.
            const int32_t r = n - 3;
            const int32_t held = std::min<int64_t>(record[0], int64_t(words - 2) / 2);
            fRecord.assign(2, 0);
            for (int32_t e = 0; e < held; ++e) {
                const uint32_t entry = record[2 + 2 * e] | uint32_t(record[3 + 2 * e]) << 16;
                const int32_t c = int32_t(entry & 0x7FFF), reach = (entry & (1u << 24)) ? 3 : 2;
                if (c >= w || r < reach || r + reach >= h)
                    continue;
                fRecord.push_back(uint16_t(c));
                fRecord.push_back(uint16_t(entry >> 16));
            }
            fRecord[0] = fRecord[1] = uint16_t((fRecord.size() - 2) / 2);
            RepairListedPixels(imageRow(r), w, fRecord.data(), 0, bitmapRow(r), nullptr);
        }
    }
    if ((fFlags & kClip) && n - 8 >= 0 && n - 4 < h)
        ClipRowOutliers(imageRow(n - 6), imageRow(n - 6), w, bitmapRow(n - 6), w);
    if ((fFlags & kLowSignal) && n - 14 >= 0 && n - 6 < h)
        FilterLowSignalRow(ringRow(n - 10), imageRow(n - 10), w, w, fNoiseLevel);
    else if (n - 10 >= 0 && n - 10 < h)
        std::memcpy(ringRow(n - 10), imageRow(n - 10), size_t(w) * sizeof(uint16_t));
    if ((fFlags & kDiffusion) && n - 15 >= 0 && n - 13 < h && !fCalibration->GetDiffusionTable().empty()) {
        sDiffusionParams params;
        fCalibration->GetRowDiffusionParams(n - 14, params);
        DiffusionRowKernel(imageRow(n - 14), ringRow(n - 15), ringRow(n - 14), ringRow(n - 13), w, params,
            uint32_t(fShift), nullptr);
    } else if (n - 14 >= 0 && n - 14 < h) {
        std::memcpy(imageRow(n - 14), ringRow(n - 14), size_t(w) * sizeof(uint16_t));
    }
    if ((fFlags & kBrightColumns) && n - 18 >= 0 && n - 14 < h)
        SmoothBrightColumns(imageRow(n - 16), imageRow(n - 18), imageRow(n - 14), fBrightColumns.data(),
            int32_t(fBrightColumns.size()), fBrightThreshold, w);
    if (n - 16 >= 0 && n - 16 < h)
        MarkSaturatedPixels(imageRow(n - 16), bitmapRow(n - 16), w);
}
