#include "UHotPixelMultiNr.h"

#include "UDebugManager.h"
#include "UGeometry.h"
#include "UHotPixelPreTest.h"
#include "UMosaicImage.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {
inline int32_t Trunc(double x)
{
    return int32_t(x);
}

// One forward walk over the black frame's list, every read bounded by the list's size. A record
// whose count runs past the end ends the list there, with one log line.
class CBlackListWalk {
public:
    CBlackListWalk(const uint16_t* list, int32_t size) : fList(list), fSize(list ? std::max(size, 0) : 0) {}

    // The next record (a row's column numbers); false once the list has ended.
    bool Next(const uint16_t*& columns, int32_t& count, int32_t sensorRow)
    {
        if (fEnded || fPos >= fSize) {
            fEnded = true;
            return false;
        }
        const int32_t n = fList[fPos];
        if (n > fSize - fPos - 1) {
            DebugMessage("CHotPixelMultiNr::Run(): the black-frame hot-pixel list ends inside the record of "
                         "sensor row %d (%d columns, %d words left); the rest is ignored",
                         sensorRow, n, fSize - fPos - 1);
            fEnded = true;
            return false;
        }
        columns = fList + fPos + 1;
        count = n;
        fPos += 1 + n;
        return true;
    }

private:
    const uint16_t* fList;
    int32_t fSize;
    int32_t fPos = 0;
    bool fEnded = false;
};

// Copies n samples from `from` to `to`; true when one of them is zero. One pass over the row,
// which the compiler widens.
bool CopyFindingZero(uint16_t* to, const uint16_t* from, int32_t n)
{
    uint16_t lowest = 0xFFFF;
    for (int32_t i = 0; i < n; ++i) {
        const uint16_t v = from[i];
        to[i] = v;
        lowest = std::min(lowest, v);
    }
    return lowest == 0;
}

struct CosmicCandidate {
    int32_t fX;
    int32_t fY;
    int32_t fShot;
    int32_t fCluster;
};
}   // namespace

std::atomic<int32_t>& HotPixelMultiDumpCounter()
{
    static std::atomic<int32_t> counter{0};
    return counter;
}

int32_t IsoToGainCode(int32_t iso)
{
    if (iso == 80)
        return 32;
    int32_t code = 24;
    while (iso >= 51) {
        code += 12;
        iso /= 2;
    }
    return code;
}

int32_t GainCodeToIso(int32_t code)
{
    if (code == 32)
        return 80;
    int32_t iso = 50;
    // Bounded so that a wild code cannot overflow the ISO.
    while (code > 24 && iso <= INT32_MAX / 2) {
        code -= 12;
        iso *= 2;
    }
    return iso;
}

namespace {
sHotPixelNrParams SharedParams(const sHotPixelMultiNrParams& params)
{
    return params;   // the shared part, by name
}
}   // namespace

CHotPixelMultiNr::CHotPixelMultiNr(const sHotPixelMultiNrParams& params)
    : CHotPixelScreening(SharedParams(params), params.fShots)
{
    fBlackHotPixels = params.fBlackHotPixels;
    fBlackHotPixelsSize = params.fBlackHotPixelsSize;
    fLeft = params.fLeft;
    fTop = params.fTop;
    fActiveHeight = params.fActiveHeight;
    fStepX2 = 2 * fShots;
    fStepX4 = 4 * fShots;
    fStepY2 = 2 * fW;
    fStepY4 = 4 * fW;
    // No wrapper for a geometry without samples: Run and CosmicRayDetect report it.
    if (fShots > 0 && params.fWidth > 0 && fH > 0)
        fImage = new CMosaicImage(params.fWidth, fH, fShots, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer,
                                  params.fData, -1, 0);
}

CHotPixelMultiNr::~CHotPixelMultiNr() = default;

sHotSamples CHotPixelMultiNr::SamplesAt(const uint16_t* buffer, int32_t x, int32_t y, int32_t s) const
{
    return {buffer + ptrdiff_t(y) * fW + ptrdiff_t(x) * fShots + s, fW, fShots};
}

sHotOutput CHotPixelMultiNr::OutputAt(uint16_t* buffer, int32_t x, int32_t y, int32_t s) const
{
    return {buffer + ptrdiff_t(y) * fW + ptrdiff_t(x) * fShots + s, fW, fShots};
}

bool CHotPixelMultiNr::HasGeometry(const char* caller) const
{
    if (fShots > 0 && fW > 0 && fH > 0 && fImage)
        return true;
    DebugMessage("CHotPixelMultiNr::%s(): no samples to repair (%d shots, %d samples a row, %d rows)", caller, fShots,
                 fW, fH);
    return false;
}

// ---- Workers ---------------------------------------------------------------------------------

void CHotPixelMultiNr::ScreenRBPixel(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                     int32_t hotLevel, const sHotOutput& q, bool blackListed)
{
    Screen(eScreen::eRB, p, minStep, stepHigh, stepLow, hotLevel, q, 0, blackListed);
}

void CHotPixelMultiNr::ScreenRBPixelExtended(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                             int32_t hotLevel, const sHotOutput& q, bool blackListed)
{
    Screen(eScreen::eRBExtended, p, minStep, stepHigh, stepLow, hotLevel, q, 0, blackListed);
}

void CHotPixelMultiNr::ScreenGreenPixel(const sHotSamples& p, int32_t minStep, int32_t stepHigh, int32_t stepLow,
                                        int32_t hotLevel, const sHotOutput& q, bool blackListed, int32_t green)
{
    Screen(eScreen::eGreen, p, minStep, stepHigh, stepLow, hotLevel, q, green, blackListed);
}

void CHotPixelMultiNr::ScreenGreenPixelExtended(const sHotSamples& p, int32_t minStep, int32_t stepHigh,
                                                int32_t stepLow, int32_t hotLevel, const sHotOutput& q,
                                                bool blackListed, int32_t green)
{
    Screen(eScreen::eGreenExtended, p, minStep, stepHigh, stepLow, hotLevel, q, green, blackListed);
}

// ---- Sweep -----------------------------------------------------------------------------------

sHotMultiLevels CHotPixelMultiNr::Levels() const
{
    const int32_t b = fBlackOffset;
    sHotMultiLevels l;
    const int32_t cap = fDetectTwinClusters ? 1400 : 1900;
    l.fStepBase = std::min(cap, std::max(84, fBrightLevel - Trunc((fNoiseFilterBias / 2 + 5.0) * fBlackSD)));
    l.fStepHigh = l.fStepBase + b;
    l.fMinStep = std::max(l.fStepBase >> 1, b + 84);
    l.fHotLevel = std::max(b + 84, std::min(l.fStepHigh, b + std::max(84, Trunc(65535 / (80 * fGain)))));
    l.fStepLow = Trunc(-l.fStepHigh / 3.0);
    l.fFillLevel = std::max(l.fStepHigh / 16, b + 42);
    return l;
}

bool CHotPixelMultiNr::Run()
{
    if (!HasGeometry("Run"))
        return false;
    if (!fImage->fBuffer) {
        DebugMessage("CHotPixelMultiNr::Run(): Bayer Image Buffer allocation failure!");
        return false;
    }
    const bool dump = IsDebugKeySet("DumpHotNr");
    std::atomic<int32_t>& counter = HotPixelMultiDumpCounter();
    char name[64];
    if (dump) {
        std::snprintf(name, sizeof name, "BefHotNr%d", int(counter.load()));
        fImage->DumpRaw(name);
    }
    if (!Sweep(static_cast<uint16_t*>(fImage->fBuffer), Levels())) {
        DebugMessage("CHotPixelMultiNr::Run(): Source Image Buffer allocation failure!");
        return false;
    }
    if (dump) {
        std::snprintf(name, sizeof name, "hotDump%d", int(counter.load()));
        fImage->DumpRaw(name);
        ++counter;
    }
    return true;
}

bool CHotPixelMultiNr::Sweep(uint16_t* target, const sHotMultiLevels& l)
{
    const int32_t w = fImage->fWidth, h = fImage->fHeight;
    if (w <= 12 || h <= 12)
        return true;
    // Every decision reads the samples as they were before the sweep, up to kReach rows above and
    // below its own, while repairs write the row decided and the rows beside it. The rows are
    // decided band by band from a window that holds the band and kReach rows either side as they
    // were: the rows it shares with the band before are kept from that window (the repairs have
    // reached them since), the others are still untouched in the buffer. Bands start on even rows,
    // so a row's parity in the window is its parity in the buffer.
    constexpr int32_t kReach = 6, kWriteReach = 1;
    static_assert(kWriteReach <= kReach, "a window row taken from the buffer must be untouched yet");
    const int32_t band = fBandRows > 0 ? (std::min(fBandRows, h) + 1) / 2 * 2 : (h + 1) / 2 * 2;
    const size_t windowRows = size_t(std::min(band + 2 * kReach, h));
    std::unique_ptr<uint16_t[]> window(new (std::nothrow) uint16_t[windowRows * size_t(fW)]);
    if (!window)
        return false;
    const uint16_t* source = window.get();
    int32_t windowTop = 0, windowBottom = 0;   // the buffer rows the window holds
    int32_t top = 0;                           // the buffer row of window row 0
    // The black list: a walk over its records, and the listed columns of the current row.
    CBlackListWalk walk(fBlackHotPixels, fBlackHotPixelsSize);
    std::vector<uint8_t> listed(size_t(w), 0);
    std::vector<int32_t> marked;
    bool placed = false, dropped = false;
    const uint16_t* columns = nullptr;
    int32_t count = 0;
    if (fBlackHotPixels && int64_t(fTop) + 6 > 0) {
        for (int64_t r = 0; r < int64_t(fTop) + 6; ++r)
            if (!walk.Next(columns, count, int32_t(r)))
                break;
        placed = true;
    }
    auto rowRecord = [&](int32_t y) {
        for (int32_t x : marked)
            listed[size_t(x)] = 0;
        marked.clear();
        bool has = false;
        if (placed) {
            if (y >= fActiveHeight)
                dropped = true;
            has = !dropped && walk.Next(columns, count, fTop + y);
        } else if (fBlackHotPixels && int64_t(fTop) + y == 0) {
            has = walk.Next(columns, count, 0);
            placed = true;
        }
        if (!has)
            return;
        // Columns outside the buffer's width are no pixel of it.
        for (int32_t k = 0; k < count; ++k) {
            const int64_t x = int64_t(columns[k]) - fLeft;
            if (x >= 0 && x < w && !listed[size_t(x)]) {
                listed[size_t(x)] = 1;
                marked.push_back(int32_t(x));
            }
        }
    };
    // Samples the plain pre-test clears would pass the screening untouched; listed pixels are
    // never cleared.
    sHotPreTestSetup pre;
    pre.fRowStep = fW;
    pre.fSampleStep = fShots;
    pre.fExtended = !fDetectTwinClusters;
    pre.fGreenDiagonals = true;
    pre.fMinStep = l.fMinStep;
    pre.fHotLevel = l.fHotLevel;
    pre.fRatioLow = fRatioLow;
    pre.fRatioHigh = fRatioHigh;
    pre.fSdFactLow = fSdFactLow;
    pre.fSdFactHigh = fSdFactHigh;
    // The vector form tests runs of sixteen samples of a row at once (whole runs that stay within
    // the row): what it clears is what the plain pre-test clears, so a sample it tested and left
    // goes straight to the screening. The samples it does not reach take the plain pre-test.
    // Its verdicts on a row are one bit a sample, set where cleared, for the samples from
    // testedFirst to testedEnd.
    const tHotPreTestSamples16 preTest16 = UseVectorKernels() ? GetHotPreTestSamples16Avx2() : nullptr;
    std::vector<uint64_t> clearBits(preTest16 ? size_t(fW) / 64 + 2 : 0);
    const int64_t testedFirst = int64_t(6) * fShots;
    int64_t testedEnd = testedFirst;
    // n (at most 32) verdicts from sample `at` on, as the lowest bits.
    const auto verdicts = [&](int64_t at, int32_t n) {
        const size_t word = size_t(at >> 6);
        const int32_t shift = int32_t(at & 63);
        uint64_t v = clearBits[word] >> shift;
        if (shift + n > 64)
            v |= clearBits[word + 1] << (64 - shift);
        return uint32_t(v & ((uint64_t(1) << n) - 1));
    };
    const uint32_t pixelMask = fShots <= 16 ? uint32_t((uint64_t(1) << fShots) - 1) : 0;
    // True when the vector form cleared every sample of pixel x (never for a pixel of over 16 shots).
    const auto pixelCleared = [&](int32_t x) {
        const int64_t at = int64_t(x) * fShots;
        return pixelMask != 0 && at >= testedFirst && at + fShots <= testedEnd && verdicts(at, fShots) == pixelMask;
    };
    // Window rows that hold a zero (a marked sample): the vector form need not look for one in
    // the windows of a row with none in the two rows either side.
    std::vector<uint8_t> markedRows(windowRows, 0);
    sHotPreTestSetup rowPre = pre;
    rowPre.fSource = source;
    auto clearRow = [&](int32_t y) {
        if (!preTest16)
            return;
        std::fill(clearBits.begin(), clearBits.end(), uint64_t(0));
        const int32_t r = y - top;
        rowPre.fNoMarkedRows = std::none_of(markedRows.begin() + (r - 2), markedRows.begin() + (r + 3),
                                            [](uint8_t m) { return m != 0; });
        int64_t first = testedFirst;
        for (; first + 16 + 2 * fShots <= fW; first += 16) {
            const uint64_t bits = preTest16(rowPre, first, r);
            const size_t word = size_t(first >> 6);
            const int32_t shift = int32_t(first & 63);
            clearBits[word] |= bits << shift;
            if (shift > 48)
                clearBits[word + 1] |= bits >> (64 - shift);
        }
        testedEnd = first;
    };
    auto pixel = [&](int32_t x, int32_t y) {
        fCurX = x;
        fCurY = y;
        const bool blackListed = listed[size_t(x)] != 0;
        if (preTest16 && !blackListed && pixelCleared(x))
            return;
        const bool evenRow = (y & 1) == 0, evenColumn = (x & 1) == 0;
        const int32_t green = evenRow ? 1 : 2;
        for (int32_t s = 0; s < fShots; ++s) {
            const sHotSamples p = SamplesAt(source, x, y - top, s);
            const sHotOutput q = OutputAt(target, x, y, s);
            if (!blackListed && p(0, 0) != 0) {
                const int64_t at = int64_t(x) * fShots + s;
                if (preTest16 && at >= testedFirst && at < testedEnd) {
                    if (verdicts(at, 1) != 0)
                        continue;
                } else {
                    pre.fSource = source + s;
                    if (HotSampleOrdinary(pre, x, y - top))
                        continue;
                }
            }
            if (p(0, 0) == 0) {
                if (fDarkInterpolation)
                    FillMarkedPixel(p, x, y, l.fFillLevel, q);
                continue;
            }
            if (evenRow == evenColumn) {
                if (fDetectTwinClusters)
                    ScreenRBPixel(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q, blackListed);
                else
                    ScreenRBPixelExtended(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q, blackListed);
            } else if (fDetectTwinClusters) {
                ScreenGreenPixel(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q, blackListed, green);
            } else {
                ScreenGreenPixelExtended(p, l.fMinStep, l.fStepHigh, l.fStepLow, l.fHotLevel, q, blackListed, green);
            }
        }
    };
    // Two pixels side by side whose samples the vector form cleared together, neither listed.
    const uint32_t pairMask = fShots <= 16 ? uint32_t((uint64_t(1) << (2 * fShots)) - 1) : 0;
    const auto pairCleared = [&](int32_t x) {
        const int64_t at = int64_t(x) * fShots;
        return pairMask != 0 && at >= testedFirst && at + 2 * fShots <= testedEnd &&
               verdicts(at, 2 * fShots) == pairMask && !listed[size_t(x)] && !listed[size_t(x) + 1];
    };
    const size_t rowBytes = size_t(fW) * sizeof(uint16_t);
    for (int32_t first = 6; first < h - 6; first += band) {
        const int32_t last = std::min(first + band, h - 6);
        top = first - kReach;
        const int32_t bottom = std::min(last + kReach, h);
        const int32_t kept = std::max(windowBottom - top, 0);
        if (kept > 0)
            std::memmove(window.get(), window.get() + size_t(top - windowTop) * fW, size_t(kept) * rowBytes);
        if (preTest16) {
            // The rows taken from the buffer are searched for marks as they are copied.
            if (kept > 0)
                std::memmove(markedRows.data(), markedRows.data() + (top - windowTop), size_t(kept));
            for (int32_t r = kept; r < bottom - top; ++r)
                markedRows[size_t(r)] =
                    CopyFindingZero(window.get() + size_t(r) * fW, target + ptrdiff_t(top + r) * fW, fW) ? 1 : 0;
        } else {
            std::memcpy(window.get() + size_t(kept) * fW, target + ptrdiff_t(top + kept) * fW,
                        size_t(bottom - top - kept) * rowBytes);
        }
        windowTop = top;
        windowBottom = bottom;
        for (int32_t y = first; y < last; y += 2)
            for (int32_t row = y; row <= y + 1; ++row) {
                fCurY = row;
                rowRecord(row);
                clearRow(row);
                for (int32_t x = 6; x < w - 6; x += 2) {
                    if (preTest16 && pairCleared(x))
                        continue;
                    pixel(x, row);
                    pixel(x + 1, row);
                }
            }
    }
    return true;
}

// ---- Cosmic rays -----------------------------------------------------------------------------

int64_t CHotPixelMultiNr::CosmicCandidateLimit(int32_t width, int32_t height)
{
    return int64_t(std::max(width / 32, 32)) * std::max(height / 32, 32);
}

int32_t CHotPixelMultiNr::CosmicRayDetect(bool discardWhenTooMany)
{
    if (!HasGeometry("CosmicRayDetect"))
        return -1;
    if (!fImage->fBuffer) {
        DebugMessage("CHotPixelMultiNr::CosmicRayDetect(): Bayer Image Buffer allocation failure!");
        return -1;
    }
    const int32_t w = fImage->fWidth, h = fImage->fHeight, shots = fShots;
    const int64_t limit = CosmicCandidateLimit(w, h);
    uint16_t* pixels = static_cast<uint16_t*>(fImage->fBuffer);

    // The search: every pair of shots of a pixel may nominate its brighter one. No sample is
    // written before the search ends, so it reads the pixels themselves.
    std::vector<CosmicCandidate> candidates;
    bool tooMany = false;
    for (int32_t y = 2; y <= h - 3 && !tooMany; ++y) {
        for (int32_t x = 2; x <= w - 3; ++x) {
            const uint16_t* s = pixels + ptrdiff_t(y) * fW + ptrdiff_t(x) * shots;
            int32_t g = -1;
            for (int32_t a = 0; a < shots; ++a)
                for (int32_t b = a + 1; b < shots; ++b) {
                    const int32_t d = int32_t(s[a]) - s[b];
                    const double r = (s[a] + 0.01) / (s[b] + 0.01);
                    int32_t nominee = -1;
                    if (d > 400 && r > 2)
                        nominee = a;
                    else if (d < -400 && r < 0.5)
                        nominee = b;
                    if (nominee >= 0)
                        g = (g == -1 || g == nominee) ? nominee : -1;
                }
            if (g < 0)
                continue;
            double sum = 0, squares = 0;
            for (int32_t k = 0; k < shots; ++k)
                if (k != g) {
                    sum += s[k];
                    squares += double(s[k]) * s[k];
                }
            const double m = sum / (shots - 1);
            const double v = squares / (shots - 1) - m * m;
            const double margin = v >= 0 && std::sqrt(v) >= 128 ? 3 * std::sqrt(v) : 384;
            if (s[g] > m + margin)
                candidates.push_back({x, y, g, -1});
        }
        if (int64_t(candidates.size()) > limit) {
            DebugMessage("too many cosmic ray Candidates");
            tooMany = true;
        }
    }
    if (tooMany && discardWhenTooMany)
        return -1;

    // Clustering: candidates of one shot closer than 4 pixels share a number. The list is in
    // row order, so the walk for partners ends at the first candidate 4 rows further down.
    int32_t clusters = 0;
    const size_t n = candidates.size();
    for (size_t i = 0; i < n; ++i) {
        CosmicCandidate& a = candidates[i];
        for (size_t j = i + 1; j < n && candidates[j].fY - a.fY < 4; ++j) {
            CosmicCandidate& b = candidates[j];
            if (b.fShot != a.fShot)
                continue;
            const double dx = b.fX - a.fX, dy = b.fY - a.fY;
            if (std::sqrt(dx * dx + dy * dy) >= 4)
                continue;
            if (a.fCluster < 0)
                a.fCluster = clusters++;
            b.fCluster = a.fCluster;
        }
    }
    // The clusters' members in list order, cluster by cluster.
    std::vector<int32_t> first(size_t(clusters) + 1, 0);
    for (const CosmicCandidate& c : candidates)
        if (c.fCluster >= 0)
            ++first[size_t(c.fCluster) + 1];
    for (size_t k = 1; k < first.size(); ++k)
        first[k] += first[k - 1];
    std::vector<int32_t> order(size_t(first.back()));
    std::vector<int32_t> next(first.begin(), first.end() - 1);
    for (size_t i = 0; i < n; ++i)
        if (candidates[i].fCluster >= 0)
            order[size_t(next[size_t(candidates[i].fCluster)]++)] = int32_t(i);
    // Repair of every cluster below 32 members from the other shots of each member's pixel.
    for (int32_t c = 0; c < clusters && shots > 1; ++c) {
        const int32_t size = first[size_t(c) + 1] - first[size_t(c)];
        if (size >= 32)
            continue;
        for (int32_t k = first[size_t(c)]; k < first[size_t(c) + 1]; ++k) {
            const CosmicCandidate& m = candidates[size_t(order[size_t(k)])];
            uint16_t* s = pixels + ptrdiff_t(m.fY) * fW + ptrdiff_t(m.fX) * shots;
            double sum = 0;
            for (int32_t j = 0; j < shots; ++j)
                if (j != m.fShot)
                    sum += s[j];
            s[m.fShot] = uint16_t(Trunc(sum / (shots - 1)));
        }
    }
    return clusters;
}
