// CMOS live video: control, frame reading, rendering, focus and the simulation from TIFF files.
#include "UVideoCameraCMos.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UPreferences.h"
#include "URawImageBuffer.h"
#include "USystemHelpers.h"
#include "UTestFrame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZR_CMOS_AVX2 1
#endif

namespace {

constexpr uint32_t kCMosDetailFallbackAperture = (220u << 16) | 10u;
constexpr int32_t kCMosDetailInterval = 150;
constexpr int32_t kCMosDetailDarkSamples = 48;
constexpr int32_t kCMosOverviewDarkSamples = 16;
constexpr int32_t kCMosMaxFocusRadius = 256;
constexpr uint32_t kCMosWaitStepMs = 10;
constexpr uint32_t kCMosLongestWaitMs = 30000;
// Frames larger than this are no live-video frames.
constexpr int64_t kCMosLargestFrameBytes = int64_t(256) << 20;
// Simulation: the overview's sampling and the margins its window leaves of the file.
constexpr int32_t kCMosSimulationSampling = 5;
constexpr int32_t kCMosSimulationMargin = 20;
constexpr double kCMosPanVelocityStep = 50000000.0;
constexpr double kCMosPanLargestVelocity = 0.01;

void CMosLogLine(const char* text)
{
    if (gDebugManager)
        gDebugManager->Log("%s", text);
}

int32_t CMosRowDarkCount(const sLiveVideoParameters& p)
{
    return p.fFirstSamplingFactor == 1 ? kCMosDetailDarkSamples : kCMosOverviewDarkSamples;
}

// One tap triple of the resampling in 14-bit fixed point; a sum of 2^30 or more saturates.
uint16_t CMosTaps(int64_t sum)
{
    if (sum < 0)
        return 0;
    if (sum >= (int64_t(1) << 30))
        return 65535;
    return uint16_t(sum >> 14);
}


// ---- Rendering kernels ----

// The tone works through the values (three a pixel) in chunks of whole pixels, each copied as
// doubles between two zeros on either side; so the rendering may work in place.
constexpr int32_t kToneChunk = 96;   // values; a multiple of 12

// The tone's matrix as five taps around each value: value i, of channel k = i % 3, sums
// m[k][j] * x[i - k + j] over j, which are the taps at offsets -2 to 2 from i with 0 where j
// would leave the pixel. Lane l of register p (of three) holds value 4p + l of a period of
// twelve. Summed in order of the offsets, the zero taps change nothing, so every lane sums
// exactly as m[k][0] * r + m[k][1] * g + m[k][2] * b.
struct sToneTaps {
    alignas(32) double fTap[3][5][4];
    double fMatrix[3][3];
};

sToneTaps MakeToneTaps(const double (&m)[3][3])
{
    sToneTaps taps{};
    for (int32_t p = 0; p < 3; ++p)
        for (int32_t l = 0; l < 4; ++l) {
            const int32_t k = (4 * p + l) % 3;
            for (int32_t d = 0; d < 5; ++d) {
                const int32_t j = k + d - 2;
                taps.fTap[p][d][l] = j >= 0 && j <= 2 ? m[k][j] : 0.0;
            }
        }
    std::memcpy(taps.fMatrix, m, sizeof taps.fMatrix);
    return taps;
}

// A sum that is negative (or not a number) gives 0; the root is taken in float.
inline float ToneRoot(double sum)
{
    return std::sqrt(float(sum > 0.0 ? sum : 0.0));
}

// `count` values (a multiple of 3) from x, which holds zeros at x[-2], x[-1] and after the values.
void ToneChunkScalar(const double* x, int32_t count, const sToneTaps& taps, float* out)
{
    const auto& m = taps.fMatrix;
    for (int32_t i = 0; i < count; i += 3) {
        const double r = x[i], g = x[i + 1], b = x[i + 2];
        out[i] = ToneRoot(m[0][0] * r + m[0][1] * g + m[0][2] * b);
        out[i + 1] = ToneRoot(m[1][0] * r + m[1][1] * g + m[1][2] * b);
        out[i + 2] = ToneRoot(m[2][0] * r + m[2][1] * g + m[2][2] * b);
    }
}

#if defined(ZR_CMOS_AVX2)
// The same for `count` values rounded up to 12 (x holds zeros that far and two beyond).
__attribute__((target("avx2"))) void ToneChunkAvx2(const double* x, int32_t count, const sToneTaps& taps,
                                                   float* out)
{
    const __m256d zero = _mm256_setzero_pd();
    for (int32_t i = 0; i < count; i += 12) {
        __m128 sums[3];
        for (int32_t p = 0; p < 3; ++p) {
            const double* at = x + i + 4 * p;
            __m256d acc = _mm256_mul_pd(_mm256_load_pd(taps.fTap[p][0]), _mm256_loadu_pd(at - 2));
            for (int32_t d = 1; d < 5; ++d)
                acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_load_pd(taps.fTap[p][d]), _mm256_loadu_pd(at + d - 2)));
            // maxpd answers its second operand for a NaN, as ToneRoot does.
            sums[p] = _mm256_cvtpd_ps(_mm256_max_pd(acc, zero));
        }
        _mm256_storeu_ps(out + i, _mm256_sqrt_ps(_mm256_set_m128(sums[1], sums[0])));
        _mm_storeu_ps(out + i + 8, _mm_sqrt_ps(sums[2]));
    }
}
#endif

bool CMosUseAvx2()
{
#if defined(ZR_CMOS_AVX2)
    static const bool use = __builtin_cpu_supports("avx2");
    return use;
#else
    return false;
#endif
}

// A 16-bit value as float(v) / 65535.0f, with a multiplication instead of the much slower
// division: the product in double misses the quotient by far less than the quotient can lie
// from a point where float rounding turns, so both round to the same float.
inline double ToneInput(uint16_t v)
{
    return double(float(double(v) * (1.0 / 65535.0)));
}

inline double ToneInput(float v)
{
    return double(v);
}

#if defined(ZR_CMOS_AVX2)
__attribute__((target("avx2"))) int32_t StageAvx2(const uint16_t* in, int32_t count, double* x)
{
    const __m256d scale = _mm256_set1_pd(1.0 / 65535.0);
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i v = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i)));
        const __m256d q = _mm256_mul_pd(_mm256_cvtepi32_pd(v), scale);
        _mm256_storeu_pd(x + i, _mm256_cvtps_pd(_mm256_cvtpd_ps(q)));
    }
    return i;
}

__attribute__((target("avx2"))) int32_t StageAvx2(const float* in, int32_t count, double* x)
{
    int32_t i = 0;
    for (; i + 4 <= count; i += 4)
        _mm256_storeu_pd(x + i, _mm256_cvtps_pd(_mm_loadu_ps(in + i)));
    return i;
}
#endif

// The tone of `count` values (a multiple of 3) of `in` into `out`, which may be `in`.
template <typename tValue>
void ToneValues(const tValue* in, size_t count, const sToneTaps& taps, float* out)
{
    const bool avx2 = CMosUseAvx2();
    alignas(32) double stage[2 + kToneChunk + 2] = {};
    alignas(32) float rooted[kToneChunk];
    for (size_t start = 0; start < count; start += kToneChunk) {
        const int32_t n = int32_t(std::min<size_t>(kToneChunk, count - start));
        double* x = stage + 2;
        int32_t i = 0;
#if defined(ZR_CMOS_AVX2)
        if (avx2)
            i = StageAvx2(in + start, n, x);
#endif
        for (; i < n; ++i)
            x[i] = ToneInput(in[start + size_t(i)]);
        const int32_t rounded = (n + 11) / 12 * 12;
        std::fill(x + n, x + rounded + 2, 0.0);
        float* to = n == kToneChunk ? out + start : rooted;
#if defined(ZR_CMOS_AVX2)
        if (avx2)
            ToneChunkAvx2(x, n, taps, to);
        else
#endif
            ToneChunkScalar(x, n, taps, to);
        if (to != out + start)
            std::copy_n(rooted, n, out + start);
    }
}

// The record's matrix, set to the default, with the red and blue gains.
sToneTaps CMosToneTaps(CVideoCameraCMos::sModeRecord& record)
{
    record.fColorMatrix = DefaultLiveVideoColorMatrix();
    // The red and blue gains folded into the matrix's columns.
    double m[3][3];
    for (int32_t k = 0; k < 3; ++k) {
        m[k][0] = record.fColorMatrix(k, 0) * 25.0 / 19.0;
        m[k][1] = record.fColorMatrix(k, 1);
        m[k][2] = record.fColorMatrix(k, 2) * 25.0 / 8.0;
    }
    return MakeToneTaps(m);
}

#if defined(ZR_CMOS_AVX2)
// The byte shuffles that interleave eight red, green and blue 16-bit values into three
// registers of eight values each: [register][channel][byte], -128 for a byte from elsewhere.
struct sInterleaveMasks {
    alignas(16) int8_t fByte[3][3][16];
};

constexpr sInterleaveMasks MakeInterleaveMasks()
{
    sInterleaveMasks masks{};
    for (int32_t o = 0; o < 3; ++o)
        for (int32_t ch = 0; ch < 3; ++ch)
            for (int32_t e = 0; e < 8; ++e) {
                const int32_t value = 8 * o + e, pixel = value / 3;
                const bool mine = value % 3 == ch;
                masks.fByte[o][ch][2 * e] = mine ? int8_t(2 * pixel) : int8_t(-128);
                masks.fByte[o][ch][2 * e + 1] = mine ? int8_t(2 * pixel + 1) : int8_t(-128);
            }
    return masks;
}

constexpr sInterleaveMasks kInterleaveMasks = MakeInterleaveMasks();

__attribute__((target("avx2"))) inline __m256i LoadWide(const uint16_t* at)
{
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}

// Columns c to c + 7 of one demosaiced row (c odd; a red row when redRow), the bilinear rules as
// the scalar sites use them, less the level. The lanes of even index are the green sites of a red
// row and the blue sites of a blue row.
__attribute__((target("avx2"))) void DemosaicEightAvx2(const uint16_t* up, const uint16_t* mid, const uint16_t* down,
                                                       int32_t c, bool redRow, __m128i level, uint16_t* out)
{
    const __m256i m = LoadWide(mid + c), left = LoadWide(mid + c - 1), right = LoadWide(mid + c + 1);
    const __m256i u = LoadWide(up + c), d = LoadWide(down + c);
    const __m256i diagonal = _mm256_add_epi32(_mm256_add_epi32(LoadWide(up + c - 1), LoadWide(up + c + 1)),
                                              _mm256_add_epi32(LoadWide(down + c - 1), LoadWide(down + c + 1)));
    const __m256i across = _mm256_add_epi32(left, right), upDown = _mm256_add_epi32(u, d);
    const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2), four = _mm256_set1_epi32(4);
    // Green sites: the mean across, the mean up and down, and the centre-weighted green.
    const __m256i greenAcross = _mm256_srli_epi32(_mm256_add_epi32(across, one), 1);
    const __m256i greenUpDown = _mm256_srli_epi32(_mm256_add_epi32(upDown, one), 1);
    const __m256i greenOwn =
        _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(m, 2), diagonal), four), 3);
    // Red and blue sites: the direct neighbours' green and the diagonal's other colour.
    const __m256i cornerGreen = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(across, upDown), two), 2);
    const __m256i cornerDiagonal = _mm256_srli_epi32(_mm256_add_epi32(diagonal, two), 2);
    __m256i ch0, ch1, ch2;
    ch1 = redRow ? _mm256_blend_epi32(greenOwn, cornerGreen, 0xAA) : _mm256_blend_epi32(cornerGreen, greenOwn, 0xAA);
    if (redRow) {
        ch0 = _mm256_blend_epi32(greenAcross, m, 0xAA);
        ch2 = _mm256_blend_epi32(greenUpDown, cornerDiagonal, 0xAA);
    } else {
        ch0 = _mm256_blend_epi32(cornerDiagonal, greenUpDown, 0xAA);
        ch2 = _mm256_blend_epi32(m, greenAcross, 0xAA);
    }
    // Every value lies within 0 to 65535: packed to 16 bits, the level comes off with saturation at 0.
    const __m256i rg = _mm256_permute4x64_epi64(_mm256_packus_epi32(ch0, ch1), 0xD8);
    const __m256i bb = _mm256_permute4x64_epi64(_mm256_packus_epi32(ch2, ch2), 0xD8);
    const __m128i r = _mm_subs_epu16(_mm256_castsi256_si128(rg), level);
    const __m128i g = _mm_subs_epu16(_mm256_extracti128_si256(rg, 1), level);
    const __m128i b = _mm_subs_epu16(_mm256_castsi256_si128(bb), level);
    for (int32_t o = 0; o < 3; ++o) {
        const auto* mask = kInterleaveMasks.fByte[o];
        const __m128i v = _mm_or_si128(
            _mm_or_si128(_mm_shuffle_epi8(r, _mm_load_si128(reinterpret_cast<const __m128i*>(mask[0]))),
                         _mm_shuffle_epi8(g, _mm_load_si128(reinterpret_cast<const __m128i*>(mask[1])))),
            _mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(mask[2]))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * c + 8 * o), v);
    }
}
#endif
}   // namespace

CVideoCameraCMos::CVideoCameraCMos(CCamera* camera, int32_t target) : fCamera(camera)
{
    for (sModeRecord& record : fModes)
        std::memset(static_cast<void*>(&record.fParameters), 0, sizeof record.fParameters);
    ResetGeometry(target);
    fFramesRead = 0;
    fFramesProcessed = 0;
    fHalves[0] = fHalves[1] = nullptr;
}

// Live video is not stopped here: the camera stops it before it lets the processor go.
CVideoCameraCMos::~CVideoCameraCMos()
{
    FreeFrameBuffers();
}

// ---- Helpers ----

CCameraHW* CVideoCameraCMos::HW() const
{
    return fCamera ? fCamera->GetHW() : nullptr;
}

int32_t CVideoCameraCMos::Rotation() const
{
    const CRawImageBuffer* raw = fCamera ? fCamera->GetRawBuffer() : nullptr;
    return raw ? raw->GetRotation() : 0;
}

void CVideoCameraCMos::ClearFocusHistory()
{
    fFocusCount = 0;
    std::fill(std::begin(fFocusRing), std::end(fFocusRing), 0.0);
}

void CVideoCameraCMos::FreeFrameBuffers()
{
    fBuffer.reset();
    fCapacity = 0;
    fHalves[0] = fHalves[1] = nullptr;
}

CXPoint CVideoCameraCMos::MapPointToSensor(const Matrix2x1& point, int32_t window)
{
    int32_t left = fActiveArea.fLeft, width = fActiveArea.GetWidth(), height = fActiveArea.GetHeight();
    if (window >= 0) {
        const sLiveVideoParameters& q = Current().fParameters;
        const int32_t i = std::clamp(window, 0, 2);
        left = q.fWindowLefts[i];
        width = q.fWindowWidths[i];
        height = q.fWindowHeights[i];
    }
    return MapRelativePoint(point, left, width, height, Rotation());
}

// ---- Geometry ----

void CVideoCameraCMos::ResetGeometry(int32_t)
{
    // 1.
    const CRawImageBuffer* raw = fCamera ? fCamera->GetRawBuffer() : nullptr;
    if (raw) {
        const CXRect active = raw->GetActiveRect();
        fActiveArea = CXRect(0, 0, std::max(active.GetWidth(), 0), std::max(active.GetHeight(), 0));
        SetZoomSize(fZoomSize);
    }
    // 2.
    fMode = kOverview;
    sModeRecord& detail = fModes[kDetail];
    detail.fFallbackAperture = kCMosDetailFallbackAperture;
    detail.fAperture = gPreferences ? uint32_t(gPreferences->GetLiveVideoDetailAperture()) : kFallbackRational;
    detail.fColorMatrix = DefaultLiveVideoColorMatrix();
    sLiveVideoParameters& d = detail.fParameters;
    d.fFrameBytes = 0;
    d.fInterval = kCMosDetailInterval;
    d.fWindowCount = 1;
    d.fFirstSamplingFactor = 1;
    d.fSamplingFactor = 1;
    // 3.
    fModes[kOverview] = detail;
    fModes[kOverview].fAperture =
        gPreferences ? uint32_t(gPreferences->GetLiveVideoOverviewAperture()) : kFallbackRational;
    sLiveVideoParameters& o = fModes[kOverview].fParameters;
    o.fFirstSamplingFactor = 3;
    o.fSamplingFactor = 5;
    o.fWindowWidths[0] = fActiveArea.GetWidth() / 5;
    o.fWindowHeights[0] = fActiveArea.GetHeight() / 5;
    // 4. The detail window centred.
    d.fWindowLefts[0] = (fActiveArea.fRight + fActiveArea.fLeft) / 2 - fZoomSize.fX / 2;
    d.fWindowTops[0] = (fActiveArea.fBottom + fActiveArea.fTop) / 2 - fZoomSize.fY / 2;
    d.fWindowWidths[0] = fZoomSize.fX;
    d.fWindowHeights[0] = fZoomSize.fY;
}

void CVideoCameraCMos::SetZoomSize(const CXPoint& size)
{
    fZoomSize = CXPoint(std::clamp(size.fX, 0, fActiveArea.GetWidth()), std::clamp(size.fY, 0, fActiveArea.GetHeight()));
}

CTemplateRect<double> CVideoCameraCMos::GetZoomRect(int32_t window)
{
    const sLiveVideoParameters& p = fModes[kDetail].fParameters;
    const int32_t i = std::clamp(window, 0, 2);
    const double width = std::max(fActiveArea.GetWidth(), 1);
    const double height = std::max(fActiveArea.GetHeight(), 1);
    const double left = (p.fWindowLefts[i] - fActiveArea.fLeft) / width;
    const double top = (p.fWindowTops[i] - fActiveArea.fTop) / height;
    return CTemplateRect<double>(left, top, left + p.fWindowWidths[i] / width, top + p.fWindowHeights[i] / height);
}

double CVideoCameraCMos::SetZoomCenter(const Matrix2x1& point, int32_t window)
{
    sLiveVideoParameters& p = fModes[kDetail].fParameters;
    const int32_t count = std::clamp(p.fWindowCount, 1, 3);
    if (window < 0 || window > count || window > 2)
        return 0;
    const CXPoint mapped = MapPointToSensor(point, -1);
    const int32_t i = window;
    const int32_t y = PlaceDetailWindowRow(p, i, mapped.fY);
    int32_t left = std::max(mapped.fX - p.fWindowWidths[i] / 2, fActiveArea.fLeft);
    int32_t top = std::max(y - p.fWindowHeights[i] / 2, fActiveArea.fTop);
    // Even, so that the window starts on a red site.
    left += left & 1;
    top += top & 1;
    left = std::min(left, fActiveArea.fRight - p.fWindowWidths[i]);
    top = std::min(top, fActiveArea.fBottom - p.fWindowHeights[i]);
    p.fWindowLefts[i] = left;
    p.fWindowTops[i] = top;
    if (fSimulating) {
        fPanX = point.fX;
        fPanY = point.fY;
    }
    ClearFocusHistory();
    return double(mapped.fX);
}

CXPoint CVideoCameraCMos::GetFrameSize()
{
    const sLiveVideoParameters& p = Current().fParameters;
    CXPoint size(p.fWindowWidths[0], p.fWindowHeights[0]);
    const int32_t rotation = Rotation();
    if (rotation == 90 || rotation == 270)
        std::swap(size.fX, size.fY);
    return size;
}

// ---- Calibration, aperture, modes ----

void CVideoCameraCMos::SetCalibration(const CMorvaneCFCalibration&) {}

void CVideoCameraCMos::SetAperture(uint32_t aperture)
{
    Current().fAperture = aperture;
}

uint32_t CVideoCameraCMos::GetAperture()
{
    return Current().fAperture;
}

bool CVideoCameraCMos::IsRunning()
{
    return (fStatus & kRunning) != 0;
}

bool CVideoCameraCMos::IsCMos()
{
    return true;
}

bool CVideoCameraCMos::SetMode(int32_t mode)
{
    mode &= 1;
    if (mode != fMode) {
        fModeChangePending = true;
        ClearFocusHistory();
        if (mode == kOverview)
            fModes[kDetail].fParameters.fWindowCount = 1;
        if (!IsRunning()) {
            fMode = mode;
            fModeChangePending = false;
            FreeFrameBuffers();
        } else {
            fParametersChanged = true;
        }
    }
    return IsRunning();
}

// ---- Start and stop ----

bool CVideoCameraCMos::Start()
{
    // 1.
    fSimulating = IsDebugKeySet("VideoSimulate");
    // 2.
    if (fSimulating) {
        if (IsRunning())
            return true;
        fFileNumber = 0;
        fFileRead = -1;
        fCache.clear();
        fFramesAvailable = false;
        fPanX = fPanY = 0.5;
        fVelocityX = fVelocityY = 0.001;
        if (!LoadSimulationHeader())
            return false;
        if (!ApplyParameters())
            return false;
        fStatus = kRunning;
        return true;
    }
    // 3. A frame shown before (bit 26) does not keep live video from starting again, and a
    // camera busy with a capture is left to it.
    CCameraHW* hw = HW();
    if ((fStatus & ~kFrameAvailable) != 0 || !fCamera || !hw || fCamera->IsBusy())
        return false;
    fCamera->SetBusy(true);
    if (ApplyParameters() && hw->RunStopLiveVideo(true) == 0) {
        fStatus = kRunning;
        return true;
    }
    // A start that failed leaves the camera free for captures.
    fStatus &= kFrameAvailable;
    fCamera->SetBusy(false);
    return false;
}

bool CVideoCameraCMos::Stop()
{
    const bool wasRunning = IsRunning();
    CCameraHW* hw = HW();
    bool result = wasRunning;
    if (wasRunning && !fSimulating && hw && fCamera) {
        DrainTransfer();
        hw->RunStopLiveVideo(false);
        fStatus &= kFrameAvailable;
        result = fCamera->SetBusy(false);
    }
    fStatus &= kFrameAvailable;
    return result;
}

void CVideoCameraCMos::DrainTransfer()
{
    CCameraHW* hw = HW();
    if (!hw)
        return;
    for (uint32_t waited = 0; hw->PollAsyncCommand() && waited < kCMosLongestWaitMs; waited += kCMosWaitStepMs)
        DelayMilliseconds(kCMosWaitStepMs);
    if (fStatus & kReading) {
        uint8_t none = 0;
        int32_t length = 0;
        bool last = true;
        hw->ReadData(fHalves[0] ? fHalves[0] : &none, &length, false, &last, false, false);
        fStatus &= ~(kReading | kStartFrame | kBlockCounter);
    }
}

// ---- Parameters and frame buffers ----

bool CVideoCameraCMos::ApplyParameters()
{
    bool accepted = false;
    if (fSimulating) {
        accepted = true;
        if (IsRunning()) {
            const int32_t number = fFileNumber, read = fFileRead;
            std::FILE* file = OpenSimulationFile();
            if (file) {
                // Only a check: the frame read next is still the one that was due.
                std::fclose(file);
                fFileNumber = number;
                fFileRead = read;
            } else {
                fFramesAvailable = false;
                accepted = false;
            }
        }
        if (accepted && !AllocateFrameBuffers())
            accepted = false;
    } else {
        CCameraHW* hw = HW();
        DrainTransfer();
        sLiveVideoParameters& p = Current().fParameters;
        p.fFrameKind = 4;
        accepted = hw && hw->WriteLiveVideoParameters(p) == 0;
        // A block whose rows do not fit the frame the device sends reads nothing: the rendering
        // reads every row it names.
        if (accepted && (p.fFrameBytes < 0 || p.fFrameBytes > kCMosLargestFrameBytes || p.fRowWidth < 0 ||
                         p.fRowCount < 0 || 2 * int64_t(p.fRowWidth) * p.fRowCount > p.fFrameBytes)) {
            if (gDebugManager)
                gDebugManager->Log("CVideoCameraCMos::ApplyParameters() refused: %d rows of %d samples in %d bytes",
                                   p.fRowCount, p.fRowWidth, p.fFrameBytes);
            accepted = false;
        }
        if (!accepted)
            FreeFrameBuffers();
        else if (!AllocateFrameBuffers())
            accepted = false;
    }
    fStatus |= kSkipReport;
    fParametersChanged = false;
    return accepted;
}

void CVideoCameraCMos::ApplyPendingChanges()
{
    if (!fParametersChanged)
        return;
    if (fModeChangePending)
        fMode ^= 1;
    ApplyParameters();
    fModeChangePending = false;
}

int64_t CVideoCameraCMos::FrameBufferNeed(const sLiveVideoParameters& p)
{
    return (int64_t(std::max(p.fFrameBytes, 0)) + 8 * int64_t(std::max(p.fRowWidth, 0))) * 2 + 16384;
}

bool CVideoCameraCMos::AllocateFrameBuffers()
{
    const sLiveVideoParameters& p = Current().fParameters;
    const int64_t need = FrameBufferNeed(p);
    if (fBuffer && (fModeChangePending || fCapacity < need))
        FreeFrameBuffers();
    if (p.fFrameBytes <= 0)
        return true;
    if (!fBuffer) {
        fBuffer.reset(new (std::nothrow) uint8_t[size_t(need)]());
        if (!fBuffer) {
            CMosLogLine("CVideoCameraCMos::AllocateFrameBuffers() no memory");
            FreeFrameBuffers();
            return false;
        }
        fCapacity = need;
    }
    // Both halves start on 4,096-byte boundaries.
    const uintptr_t start = reinterpret_cast<uintptr_t>(fBuffer.get());
    const uintptr_t rowBytes = 4 * uintptr_t(std::max(p.fRowWidth, 0));
    const uintptr_t first = (start + rowBytes + 4095) & ~uintptr_t(4095);
    const uintptr_t second = (start + rowBytes + uintptr_t(p.fFrameBytes) + 12287) & ~uintptr_t(4095);
    fHalves[0] = fBuffer.get() + (first - start);
    fHalves[1] = fBuffer.get() + (second - start);
    return true;
}

// ---- Reading frames ----

bool CVideoCameraCMos::FrameReady(bool* moreData)
{
    if (moreData)
        *moreData = false;
    CCameraHW* hw = HW();
    if (!hw)
        return false;
    // 1. A frame signal starts the next frame.
    if ((fStatus & kRunning) && !(fStatus & (kReading | kStartFrame)) && hw->LiveVideoReady()) {
        ApplyPendingChanges();
        fStatus |= kStartFrame | kFrameReceived;
    }
    if (!(fStatus & (kReading | kStartFrame)))
        return false;
    const int32_t frameBytes = Current().fParameters.fFrameBytes;
    if (!fBuffer || frameBytes <= 0) {
        // The block was refused: nothing is read.
        fStatus &= ~(kReading | kStartFrame | kBlockCounter);
        return false;
    }
    // 2. and 3.
    const int32_t largest = hw->MaxBlockSize();
    const int32_t blockLength = largest > 0 ? std::min(largest, frameBytes) : frameBytes;
    uint8_t* target = fHalves[(fStatus & kUpperHalf) ? 1 : 0];
    int32_t offset = 0;
    if (fStatus & kStartFrame) {
        fStatus = (fStatus & ~(kStartFrame | kBlockCounter)) | kReading;
        fBlockIndex = 0;
    } else {
        ++fBlockIndex;
        fStatus = (fStatus & ~kBlockCounter) | (uint32_t(fBlockIndex) & kBlockCounter);
        offset = int32_t(std::min<int64_t>(int64_t(fBlockIndex) * blockLength, frameBytes));
    }
    bool whole = true;
    if (offset < frameBytes) {
        const int32_t needed = std::min(blockLength, frameBytes - offset);
        int32_t length = needed;
        // The back sends whole 512-byte units: the block that reaches the frame's end asks for the
        // whole unit that carries the tail, which either half has room for.
        if (offset + length >= frameBytes)
            length = int32_t(((int64_t(frameBytes) + 511) & ~int64_t(511)) - offset);
        const int32_t asked = length;
        bool last = false;
        const int32_t result = hw->ReadData(target + offset, &length, offset == 0, &last, false, false);
        length = std::clamp(length, 0, asked);
        if (moreData)
            *moreData = length > 0;
        if (!last) {
            if (result >= 0 && length >= needed)
                return false;
            // A block that failed or came short ends the frame; it is not shown.
            whole = false;
        } else if (result != 0 || length < needed) {
            whole = false;
        }
    }
    // 4. The frame is complete; the first one after a parameter change is not reported.
    bool report = whole && !(fStatus & kSkipReport);
    if (whole) {
        ++fFramesRead;
        fStatus = kRunning | kFrameReceived | kFrameAvailable | ((fStatus ^ kUpperHalf) & kUpperHalf);
    } else {
        // The half completed last keeps the frame shown before.
        fStatus = kRunning | kFrameReceived | (fStatus & (kFrameAvailable | kUpperHalf));
        if (gDebugManager)
            gDebugManager->Log("CVideoCameraCMos::FrameReady() frame of %d bytes not read whole", frameBytes);
    }
    int32_t none = 0;
    bool last = false;
    hw->ReadData(target, &none, false, &last, false, false);
    if (last) {
        report = report && !fModeChangePending;
        // 5. The next frame may already wait: its first block goes into the other half.
        if (hw->LiveVideoReady()) {
            ApplyPendingChanges();
            fStatus = (fStatus & (kUpperHalf | kSkipReport)) | kRunning | kStartFrame | kFrameReceived |
                      (fStatus & kFrameAvailable);
        }
    }
    return report;
}

bool CVideoCameraCMos::Poll()
{
    if (!fSimulating)
        return FrameReady(nullptr);
    if (!fFramesAvailable || !IsRunning())
        return false;
    ApplyPendingChanges();
    if (!fFramesAvailable)
        return false;
    fStatus |= kFrameAvailable;
    if (fMode == kDetail && IsDebugKeySet("VideoPan"))
        Pan();
    ++fFramesRead;
    return true;
}

const uint16_t* CVideoCameraCMos::GetFrameData()
{
    const int32_t half = (fStatus & kUpperHalf) ? 0 : 1;
    if (fFramesRead > fFramesProcessed) {
        if (fSimulating && !ReadSimulationFrame(half)) {
            fFramesAvailable = false;
            return nullptr;
        }
        fFramesProcessed = fFramesRead;
    }
    return reinterpret_cast<const uint16_t*>(fHalves[half]);
}

// ---- Rendering ----

int32_t CVideoCameraCMos::ResampledCount(int32_t count)
{
    return count >= 9 ? ((count - 9) / 5 + 1) * 3 : 0;
}

void CVideoCameraCMos::ResampleRow(const uint16_t* in, int32_t count, uint16_t* out)
{
    for (int32_t i = 0, o = 0; i + 8 < count; i += 5) {
        const int64_t p0 = in[i], p1 = in[i + 1], p2 = in[i + 2], p3 = in[i + 3], p4 = in[i + 4];
        const int64_t p5 = in[i + 5], p6 = in[i + 6], p8 = in[i + 8];
        out[o++] = CMosTaps(p0 * 474 + p2 * 15436 + p4 * 474);
        out[o++] = CMosTaps(p1 * -1346 + p3 * 13615 + p5 * 4115);
        out[o++] = CMosTaps(p4 * 4115 + p6 * 13615 + p8 * -1346);
    }
}

void CVideoCameraCMos::Demosaic(const uint16_t* frame, uint16_t* rgb16, int32_t width, int32_t height)
{
    const sLiveVideoParameters& p = Current().fParameters;
    const int32_t dark = CMosRowDarkCount(p);
    const int32_t rowWidth = p.fRowWidth;
    const int32_t rows = std::min(height, p.fRowCount);
    if (!frame || rowWidth <= dark || rows < 3 || width < 3) {
        std::fill(rgb16, rgb16 + size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 3, uint16_t(0));
        return;
    }
    const bool resample = p.fResamplingWord == kResamplingWord;
    const int32_t imageSamples = rowWidth - dark;
    const int32_t columns = std::min(width, resample ? ResampledCount(imageSamples) : imageSamples);
    if (columns < 3) {
        std::fill(rgb16, rgb16 + size_t(width) * size_t(height) * 3, uint16_t(0));
        return;
    }
    // What the frame does not cover stays black.
    if (rows < height || columns < width)
        std::fill(rgb16, rgb16 + size_t(width) * size_t(height) * 3, uint16_t(0));
    const bool avx2 = CMosUseAvx2();
    // The image part of a frame row, resampled when the block asks for it.
    std::vector<uint16_t> resampled[3];
    auto imageRow = [&](int32_t row, int32_t slot) -> const uint16_t* {
        const uint16_t* samples = frame + size_t(row) * size_t(rowWidth) + size_t(dark);
        if (!resample)
            return samples;
        resampled[slot].assign(size_t(ResampledCount(imageSamples)), 0);
        ResampleRow(samples, imageSamples, resampled[slot].data());
        return resampled[slot].data();
    };
    for (int32_t e = 1; e < rows - 1; ++e) {
        // The dark level of the three rows.
        int64_t sum = 0;
        for (int32_t r = e - 1; r <= e + 1; ++r) {
            const uint16_t* row = frame + size_t(r) * size_t(rowWidth);
            for (int32_t k = 2; k < dark; ++k)
                sum += row[k];
        }
        const int64_t t = sum / (3 * (dark - 2));
        const uint16_t* up = imageRow(e - 1, 0);
        const uint16_t* mid = imageRow(e, 1);
        const uint16_t* down = imageRow(e + 1, 2);
        uint16_t* out = rgb16 + size_t(e) * size_t(width) * 3;
        const int32_t level = int32_t(t);
        auto less = [level](int32_t v) {
            v -= level;
            return uint16_t(v < 0 ? 0 : (v > 65535 ? 65535 : v));
        };
        auto direct = [&](int32_t c) { return mid[c - 1] + mid[c + 1] + up[c] + down[c]; };
        auto diagonal = [&](int32_t c) { return up[c - 1] + up[c + 1] + down[c - 1] + down[c + 1]; };
        // A red or blue site, its own colour at `own`; the other two channels from its neighbours.
        auto corner = [&](int32_t c, int32_t own) {
            uint16_t* o = out + 3 * c;
            o[own] = less(mid[c]);
            o[1] = less((direct(c) + 2) >> 2);
            o[2 - own] = less((diagonal(c) + 2) >> 2);
        };
        // A green site; `across` receives the mean of its left and right neighbours.
        auto green = [&](int32_t c, int32_t across) {
            uint16_t* o = out + 3 * c;
            o[across] = less((mid[c - 1] + mid[c + 1] + 1) >> 1);
            o[1] = less((4 * mid[c] + diagonal(c) + 4) >> 3);
            o[2 - across] = less((up[c] + down[c] + 1) >> 1);
        };
        // Site pairs from column 1: on a red row green then red, on a blue row blue then green.
        const bool redRow = (e & 1) == 0;
        int32_t c = 1;
#if defined(ZR_CMOS_AVX2)
        // Eight columns at a time while the eighth's right neighbour lies in the row.
        if (avx2) {
            const __m128i levels = _mm_set1_epi16(int16_t(uint16_t(std::clamp(level, 0, 65535))));
            for (; c + 8 < columns; c += 8)
                DemosaicEightAvx2(up, mid, down, c, redRow, levels, out);
        }
#endif
        if (redRow) {
            for (; c + 1 < columns - 1; c += 2) {
                green(c, 0);
                corner(c + 1, 0);
            }
            if (c < columns - 1)
                green(c, 0);
        } else {
            for (; c + 1 < columns - 1; c += 2) {
                corner(c, 2);
                green(c + 1, 2);
            }
            if (c < columns - 1)
                corner(c, 2);
        }
        // The outermost columns copy their computed neighbours.
        std::copy_n(out + 3, 3, out);
        std::copy_n(out + 3 * (columns - 2), 3, out + 3 * (columns - 1));
    }
    // And the outermost rows.
    std::copy_n(rgb16 + size_t(width) * 3, size_t(width) * 3, rgb16);
    std::copy_n(rgb16 + size_t(rows - 2) * size_t(width) * 3, size_t(width) * 3,
                rgb16 + size_t(rows - 1) * size_t(width) * 3);
}

bool CVideoCameraCMos::RenderFrame16(uint16_t* rgb16, int32_t* width, int32_t* height, uint16_t*)
{
    if (!(fStatus & kFrameAvailable) || !rgb16)
        return false;
    const CXPoint size = GetFrameSize();
    const int32_t w = std::max(size.fX, 0), h = std::max(size.fY, 0);
    if (width)
        *width = w;
    if (height)
        *height = h;
    const bool overviewSimulation = fSimulating && fMode == kOverview;
    if (overviewSimulation) {
        int32_t largest = -1;
        const sCachedFrame* cached = nullptr;
        for (const sCachedFrame& entry : fCache) {
            largest = std::max(largest, entry.fFileNumber);
            if (entry.fFileNumber == fFileNumber && entry.fWidth == w && entry.fHeight == h)
                cached = &entry;
        }
        if (cached) {
            std::copy(cached->fImage.begin(), cached->fImage.end(), rgb16);
            fFileNumber = fFileNumber >= largest ? 0 : fFileNumber + 1;
            return true;
        }
    }
    const uint16_t* frame = GetFrameData();
    if (!frame)
        return false;
    Demosaic(frame, rgb16, w, h);
    if (overviewSimulation && fFileRead >= 0 &&
        std::none_of(fCache.begin(), fCache.end(), [&](const sCachedFrame& e) { return e.fFileNumber == fFileRead; })) {
        sCachedFrame entry;
        entry.fFileNumber = fFileRead;
        entry.fWidth = w;
        entry.fHeight = h;
        entry.fImage.assign(rgb16, rgb16 + size_t(w) * size_t(h) * 3);
        fCache.push_back(std::move(entry));
    }
    return true;
}

bool CVideoCameraCMos::RenderFrame(float* rgb, int32_t* width, int32_t* height, float*)
{
    if (!rgb)
        return false;
    const CXPoint size = GetFrameSize();
    const size_t count = size_t(std::max(size.fX, 0)) * size_t(std::max(size.fY, 0)) * 3;
    fRender16.resize(count);
    int32_t w = 0, h = 0;
    if (!RenderFrame16(fRender16.data(), &w, &h, nullptr))
        return false;
    // Each value as float(v) / 65535.0f, then the tone.
    ToneValues(fRender16.data(), size_t(std::max(w, 0)) * size_t(std::max(h, 0)) * 3, CMosToneTaps(Current()), rgb);
    if (width)
        *width = w;
    if (height)
        *height = h;
    return true;
}

void CVideoCameraCMos::ApplyTone(float* rgb, int32_t width, int32_t height)
{
    const size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
    ToneValues(rgb, pixels * 3, CMosToneTaps(Current()), rgb);
}

// ---- Focus ----

// Same-colour samples two apart on the disc around the point; pairs of neighbours on either side
// of the middle level measure how steep the edges are.
double CVideoCameraCMos::MeasureFocusRaw(const uint16_t* frame, int32_t x, int32_t y, int32_t radius)
{
    const sLiveVideoParameters& p = Current().fParameters;
    if (!frame || radius < 0 || radius > kCMosMaxFocusRadius)
        return 0.0;
    const int32_t dark = CMosRowDarkCount(p);
    const int32_t left = p.fWindowLefts[0];
    const int32_t right = left + std::min(p.fWindowWidths[0], p.fRowWidth - dark) - 1;
    const int32_t bottom = std::min(p.fWindowHeights[0], p.fRowCount) - 1;
    auto usable = [&](int32_t column, int32_t row) {
        return column >= left && column <= right && row >= 0 && row <= bottom;
    };
    auto value = [&](int32_t column, int32_t row) {
        return int32_t(frame[size_t(row) * size_t(p.fRowWidth) + size_t(dark + column - left)]);
    };
    const int32_t reach = radius / 2 * 2;
    int32_t count = 0, low = 0, high = 0;
    for (int32_t dy = -reach; dy <= reach; dy += 2)
        for (int32_t dx = -reach; dx <= reach; dx += 2) {
            if (dx * dx + dy * dy > radius * radius || !usable(x + dx, y + dy))
                continue;
            const int32_t v = value(x + dx, y + dy);
            low = count ? std::min(low, v) : v;
            high = count ? std::max(high, v) : v;
            ++count;
        }
    if (count < 2 || high <= 0)
        return 0.0;
    const double mid = (double(low) + double(high)) / 2.0;
    double sum = 0.0;
    int64_t pairs = 0;
    constexpr int32_t kNeighbours[4][2] = {{0, -2}, {0, 2}, {-2, 0}, {2, 0}};
    for (int32_t dy = -reach; dy <= reach; dy += 2)
        for (int32_t dx = -reach; dx <= reach; dx += 2) {
            if (dx * dx + dy * dy > radius * radius || !usable(x + dx, y + dy))
                continue;
            const int32_t v = value(x + dx, y + dy);
            for (const auto& n : kNeighbours) {
                const int32_t column = x + dx + n[0], row = y + dy + n[1];
                if (!usable(column, row))
                    continue;
                const int32_t w = value(column, row);
                if ((v - mid) * (w - mid) < 0) {
                    sum += double(w - v) * double(w - v);
                    ++pairs;
                }
            }
        }
    if (pairs < 2)
        return 0.0;
    return std::min(1.0, std::sqrt(std::sqrt(sum / double(pairs) / double(high - low) / 30000.0)));
}

sFocusValue CVideoCameraCMos::MeasureFocus(const Matrix2x1& point, int32_t window, int32_t radius, bool* changed,
                                           const float* rgb)
{
    if (changed)
        *changed = false;
    if (fMode != kDetail || radius < 0 || radius > kCMosMaxFocusRadius || !std::isfinite(point.fX) ||
        !std::isfinite(point.fY) || !(fStatus & kFrameAvailable))
        return {};
    CXPoint at = MapPointToSensor(point, window == 0 ? 0 : -1);
    at.fX += at.fX & 1;
    at.fY += at.fY & 1;
    if (at.fX != fFocusX || at.fY != fFocusY) {
        ClearFocusHistory();
        fFocusX = at.fX;
        fFocusY = at.fY;
    }
    // The frame read last is processed first, so that a new one counts as new.
    const uint16_t* frame = GetFrameData();
    if (!frame)
        return {};
    sFocusValue result;
    if (fFocusCount > 0 && fFocusFrame == fFramesProcessed) {
        result.fValue = fLastFocusValue;
    } else {
        if (rgb) {
            const CXPoint size = GetFrameSize();
            result.fValue = CVideoCamera::MeasureFocusRgb(rgb, size.fX, size.fY, point, radius);
        } else {
            result.fValue = MeasureFocusRaw(frame, at.fX, at.fY, radius);
        }
        // A fresh measurement always counts as a change: there is no patch to compare with.
        if (changed)
            *changed = true;
        fFocusFrame = fFramesProcessed;
        fLastFocusValue = result.fValue;
        AddFocusValue(fFocusRing, fFocusCount, result.fValue);
    }
    result.fPeak = *std::max_element(std::begin(fFocusRing), std::end(fFocusRing));
    return result;
}

bool CVideoCameraCMos::GetFocus(double* peak, const Matrix2x1& point, int32_t window, int32_t radius)
{
    bool changed = false;
    const sFocusValue focus = MeasureFocus(point, window, radius, &changed, nullptr);
    if (peak)
        *peak = focus.fPeak;
    return focus.fPeak > 0.0 && !changed;
}

// ---- Simulation ----

std::FILE* CVideoCameraCMos::OpenSimulationFile()
{
    const std::string folder = gSupportFolderSpec.GetPath() + "/Video/";
    for (int32_t attempt = 0; attempt < 2; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%d.tif", fMode == kDetail ? "Detail" : "Overview", fFileNumber);
        if (std::FILE* file = std::fopen((folder + name).c_str(), "rb")) {
            fFileRead = fFileNumber;
            ++fFileNumber;
            return file;
        }
        fFileNumber = 0;
    }
    return nullptr;
}

void CVideoCameraCMos::SetSimulationOverview(uint32_t width, uint32_t height)
{
    sLiveVideoParameters& o = fModes[kOverview].fParameters;
    o.fFirstSamplingFactor = kCMosSimulationSampling;
    o.fSamplingFactor = kCMosSimulationSampling;
    o.fWindowCount = 1;
    o.fWindowLefts[0] = kCMosSimulationMargin;
    o.fWindowTops[0] = kCMosSimulationMargin;
    o.fWindowWidths[0] = std::max((int32_t(width) - 60) / 5 * 3, 0);
    o.fWindowHeights[0] = std::max(int32_t(height) - 30, 0);
    o.fResamplingWord = kResamplingWord;
}

bool CVideoCameraCMos::LoadSimulationHeader()
{
    std::FILE* file = OpenSimulationFile();
    if (!file) {
        fFramesAvailable = false;
        return false;
    }
    uint32_t width = 0, height = 0, bits = 0, photometric = 0, compression = 0, offset = 0, bytes = 0;
    const bool read =
        ReadTestFrameTiffHeader(file, width, height, bits, photometric, compression, offset, bytes);
    std::fclose(file);
    // The first file is shown first: the header only peeked at it.
    fFileNumber = 0;
    fFileRead = -1;
    if (!read || width == 0 || height == 0 || bytes == 0 || int64_t(bytes) > kCMosLargestFrameBytes) {
        CMosLogLine("CVideoCameraCMos::LoadSimulationHeader() no usable simulation file");
        fFramesAvailable = false;
        return false;
    }
    fSimWidth = width;
    fSimHeight = height;
    SetSimulationOverview(width, height);
    sLiveVideoParameters& o = fModes[kOverview].fParameters;
    o.fRowWidth = int32_t(width);
    o.fRowCount = int32_t(height);
    o.fFrameBytes = int32_t(bytes);
    o.fDeviceValue = int32_t(bits);
    fFramesAvailable = true;
    return true;
}

bool CVideoCameraCMos::ReadSimulationFrame(int32_t which)
{
    std::FILE* file = OpenSimulationFile();
    if (!file)
        return false;
    uint32_t width = 0, height = 0, bits = 0, photometric = 0, compression = 0, offset = 0, bytes = 0;
    char order[2] = {};
    bool ok = std::fread(order, 1, 2, file) == 2;
    std::rewind(file);
    ok = ok && ReadTestFrameTiffHeader(file, width, height, bits, photometric, compression, offset, bytes);
    ok = ok && width > 0 && height > 0 && bytes > 0 && int64_t(bytes) <= kCMosLargestFrameBytes;
    if (ok) {
        fStrip.assign(bytes, 0);
        ok = std::fseek(file, long(offset), SEEK_SET) == 0 && std::fread(fStrip.data(), 1, bytes, file) == bytes;
    }
    std::fclose(file);
    if (!ok) {
        CMosLogLine("CVideoCameraCMos::ReadSimulationFrame() unreadable simulation file");
        return false;
    }
    fStripBigEndian = order[0] == 'M';
    auto sample = [&](uint32_t row, uint32_t column) -> uint16_t {
        const size_t at = (size_t(row) * width + column) * 2;
        if (row >= height || column >= width || at + 1 >= fStrip.size())
            return 0;
        return fStripBigEndian ? uint16_t(fStrip[at] << 8 | fStrip[at + 1]) : uint16_t(fStrip[at] | fStrip[at + 1] << 8);
    };
    sLiveVideoParameters& p = Current().fParameters;
    p.fDeviceValue = int32_t(bits);
    if (fMode == kOverview) {
        SetSimulationOverview(width, height);
        // A strip shorter than the image gives the rows it holds whole.
        p.fRowWidth = int32_t(width);
        p.fRowCount = int32_t(std::min<uint64_t>(height, bytes / (2 * uint64_t(width))));
        p.fFrameBytes = p.fRowWidth * p.fRowCount * 2;
    } else {
        p.fRowWidth = p.fWindowWidths[0] + kCMosDetailDarkSamples;
        p.fRowCount = p.fWindowHeights[0];
        p.fFrameBytes = p.fRowWidth * p.fRowCount * 2;
        p.fResamplingWord = 0;
    }
    // The buffers follow a file larger than the one they were made for.
    if (fCapacity < FrameBufferNeed(p) || !fHalves[0]) {
        FreeFrameBuffers();
        if (!AllocateFrameBuffers())
            return false;
    }
    uint16_t* half = reinterpret_cast<uint16_t*>(fHalves[which & 1]);
    if (!half)
        return false;
    if (fMode == kOverview) {
        for (int32_t r = 0; r < p.fRowCount; ++r)
            for (int32_t c = 0; c < p.fRowWidth; ++c)
                half[size_t(r) * size_t(p.fRowWidth) + size_t(c)] = sample(uint32_t(r), uint32_t(c));
    } else {
        const int32_t top = p.fWindowTops[0], left = p.fWindowLefts[0];
        for (int32_t i = 0; i < p.fRowCount; ++i) {
            uint16_t* row = half + size_t(i) * size_t(p.fRowWidth);
            // The dark samples start 4 bytes into the file's row.
            for (int32_t k = 0; k < kCMosDetailDarkSamples; ++k)
                row[k] = sample(uint32_t(top + i), uint32_t(2 + k));
            for (int32_t c = 0; c < p.fWindowWidths[0]; ++c)
                row[kCMosDetailDarkSamples + c] = sample(uint32_t(top + i), uint32_t(left + c));
        }
    }
    return true;
}

void CVideoCameraCMos::Pan()
{
    const sLiveVideoParameters& p = fModes[kDetail].fParameters;
    // 1.
    fPanX += fVelocityX;
    fPanY += fVelocityY;
    const double x = fPanX, y = fPanY;
    SetZoomCenter(Matrix2x1(x, y), 0);
    // 2.
    const CXPoint at = MapPointToSensor(Matrix2x1(x, y), -1);
    const int32_t halfWidth = p.fWindowWidths[0] / 2, halfHeight = p.fWindowHeights[0] / 2;
    const bool reverseX = at.fX - halfWidth < fActiveArea.fLeft || at.fX + halfWidth > fActiveArea.fRight;
    const bool reverseY = at.fY - halfHeight < fActiveArea.fTop || at.fY + halfHeight > fActiveArea.fBottom;
    if (!reverseX && !reverseY)
        return;
    // 3.
    fPanX = x - fVelocityX;
    fPanY = y - fVelocityY;
    const double directionX = (fVelocityX < 0) != reverseX ? -1.0 : 1.0;
    const double directionY = (fVelocityY < 0) != reverseY ? -1.0 : 1.0;
    auto random = [&]() { return fRandom ? fRandom() : uint16_t(fEngine() & 0xFFFF); };
    double vx = std::fabs(fVelocityX + (double(random()) - 32768.0) / kCMosPanVelocityStep);
    double vy = std::fabs(fVelocityY + (double(random()) - 32768.0) / kCMosPanVelocityStep);
    if (vx > kCMosPanLargestVelocity)
        vx = kCMosPanLargestVelocity;
    if (vy > kCMosPanLargestVelocity)
        vy = kCMosPanLargestVelocity;
    fVelocityX = directionX * vx;
    fVelocityY = directionY * vy;
}
