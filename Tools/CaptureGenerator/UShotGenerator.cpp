#include "UShotGenerator.h"

#include <algorithm>

namespace {

constexpr int32_t kRowWords = 4192, kDualRowWords = 7680;
constexpr int32_t kBlack = 256;

class CShotRandom {
public:
    explicit CShotRandom(uint64_t seed) : fState(seed * 0x9E3779B97F4A7C15ull + 0x5DEECE66Dull) {}
    uint64_t Next()
    {
        uint64_t z = (fState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int32_t Between(int32_t low, int32_t high) { return low + int32_t(Next() % uint64_t(high - low + 1)); }

private:
    uint64_t fState;
};

} // namespace

int32_t TetheredShotScene(int32_t r, int32_t j, int32_t width, int32_t height)
{
    const int32_t site = (r & 1) * 2 + (j & 1);
    static constexpr int32_t kCast[4] = {900, 1400, 1300, 700};
    if (r < height / 4)
        return 40 + 3 * (j % 16) + 5 * site;
    return kCast[site] + 21000 * j / std::max(width, 1) + 9000 * r / std::max(height, 1) + ((r * 7 + j * 3) % 11) * 13;
}

namespace {

// Per-row defect entries of every kind the repair knows: bits 16-23 neighbours, 24 edge-directed
// (with 28 choosing the direction and 29 repairing only near bright samples), 26 the 5 x 5
// kernel, and an entry with no bits.
std::vector<std::vector<uint32_t>> DefectPixels(int32_t width, int32_t height, CShotRandom& random)
{
    static constexpr uint32_t kKinds[] = {0x001A, 0x00FF, 0x0100, 0x1100, 0x2100, 0x3100, 0x0400, 0x0000, 0x0042};
    std::vector<std::vector<uint32_t>> rows(static_cast<size_t>(height));
    int32_t kind = 0;
    for (int32_t y = 1; y < height - 1; y += 3) {
        for (int32_t e = 0; e < 2; ++e) {
            const int32_t column = random.Between(1, width - 2);
            rows[size_t(y)].push_back(uint32_t(column) | kKinds[kind++ % 9] << 16);
        }
        std::sort(rows[size_t(y)].begin(), rows[size_t(y)].end(),
            [](uint32_t a, uint32_t b) { return (a & 0x7FFF) < (b & 0x7FFF); });
    }
    return rows;
}

// The stream position of image column c in a row read from both ends: the left readout at the
// even positions from the left, the right readout at the odd positions from the right.
int32_t DualPosition(int32_t left, int32_t width, int32_t c)
{
    return 2 * left + (c < width / 2 ? 2 * c : 2 * (width - 1 - c) + 1);
}

} // namespace

sTetheredShot MakeTetheredShot(const sShotParameters& p)
{
    sTetheredShot shot;
    CShotRandom random(p.fSeed);
    const bool dual = p.fDualReadout;
    const int32_t w = p.fWidth, h = p.fHeight;
    sCalibrationBlock& b = shot.fCalibration;
    b.fVersion = dual ? 20 : 15;
    b.fWidth = uint16_t(w);
    b.fHeight = uint16_t(h);
    b.fImageLeft = uint16_t(p.fLeft);
    b.fImageTop = uint16_t(p.fTop);
    b.fDarkRowsStart = uint16_t(dual ? 0 : p.fDarkRowsStart);
    b.fFixedPointShift = 14;
    b.fChannelGainShift = 15;
    for (int32_t c = 0; c < 3; ++c)
        b.fChannelGain[c] = uint16_t(p.fChannelGains ? 31000 + 2500 * c : 32768);
    b.fReadouts = dual ? 2 : 1;

    // Dark rows, per-pixel dark and gain (within half a percent of 1.0, so that the corrected
    // picture stays close to the scene), column offsets.
    b.fDarkRows.resize(size_t(w) * p.fDarkRows);
    for (uint16_t& v : b.fDarkRows)
        v = uint16_t((dual ? 2048 : 0) + random.Between(0, 24));
    const size_t pixels = size_t(w) * h;
    if (dual && p.fEightBitImages) {
        b.fGainCodeBase = 32768;
        b.fGainCodeStep = 16;
        b.fDarkCodes.resize(pixels);
        b.fGainCodes.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) {
            b.fDarkCodes[i] = int8_t(random.Between(-6, 6));
            b.fGainCodes[i] = int8_t(random.Between(-10, 10));
        }
    } else {
        b.fPixelDark.resize(pixels);
        b.fPixelGain.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) {
            b.fPixelDark[i] = int16_t(random.Between(-30, 30));
            b.fPixelGain[i] = uint16_t(random.Between(32600, 32936));
        }
    }
    b.fColumnOffsets.resize(size_t(w));
    for (int16_t& v : b.fColumnOffsets)
        v = int16_t(random.Between(-5, 5));

    // Crosstalk: 15 entries a row below version 20, 10 from it on.
    b.fDiffusionLayout = eDiffusionLayout::kNew;
    b.fDiffusionPerRow = dual ? 10 : 15;
    b.fDiffusion.resize(size_t(h) * b.fDiffusionPerRow);
    static constexpr int16_t kRow15[15] = {-300, -500, 0, -450, -320, -280, -520, 0, -470, -300, 0, 0, 0, 0, 0};
    static constexpr int16_t kRow10[10] = {-300, -280, -320, -260, 0, 0, -150, -170, 0, 0};
    for (int32_t y = 0; y < h; ++y)
        for (uint32_t k = 0; k < b.fDiffusionPerRow; ++k)
            b.fDiffusion[size_t(y) * b.fDiffusionPerRow + k] = int16_t((dual ? kRow10[k] : kRow15[k]) + (y % 5) * 4);

    b.fDefectPixels = p.fDefects ? DefectPixels(w, h, random) : std::vector<std::vector<uint32_t>>(size_t(h));
    if (p.fDefects) {
        b.fDefectColumns = {{uint16_t(w / 8), 4, 0, 0}, {uint16_t(w / 3), 5, 0, 900}, {uint16_t(w / 2 + 1), 6, 0, 0},
            {uint16_t(w - 7), 7, 0, 0}};
        std::sort(b.fDefectColumns.begin(), b.fDefectColumns.end(),
            [](const sDefectColumn& x, const sDefectColumn& y) { return x.fColumn < y.fColumn; });
    }
    if (p.fLinearisation) {
        // Knots, interleaved by readout direction.
        const uint16_t xs[5] = {0, 3000, 12000, 40000, 65535};
        const uint16_t ys[2][5] = {{0, 3090, 12150, 40100, 65535}, {0, 2950, 11900, 39900, 65535}};
        for (int32_t i = 0; i < 5; ++i)
            for (int32_t d = 0; d < b.fReadouts; ++d)
                b.fPoints.emplace_back(xs[i], ys[d][i]);
    }

    // The frame.
    shot.fRowWords = dual ? kDualRowWords : kRowWords;
    shot.fRows = p.fTop + h + p.fRowsBelow;
    b.fFrameRight = uint16_t(shot.fRowWords);
    b.fFrameBottom = uint16_t(shot.fRows);
    const int32_t left = dual ? (p.fLeft + 1) & ~1 : p.fLeft;
    const int32_t width = dual && (p.fLeft & 1) ? w - 2 : w;
    auto position = [&](int32_t c) { return dual ? DualPosition(left, width, c) : left + c; };
    for (int32_t k = 0; k < p.fBrightColumns; ++k)
        shot.fBrightColumns.push_back(5 + (k * 11 + 3) % std::max(1, width - 10));
    shot.fRaw.resize(size_t(shot.fRows) * shot.fRowWords);
    const int32_t darkFirst = dual ? 0 : p.fDarkRowsStart;
    for (int32_t i = 0; i < shot.fRows; ++i) {
        uint16_t* row = shot.fRaw.data() + size_t(i) * shot.fRowWords;
        for (int32_t k = 0; k < shot.fRowWords; ++k)
            row[k] = uint16_t(kBlack + (dual && (k & 1) ? 6 : 0) + random.Between(0, 6));
        const int32_t d = i - darkFirst, r = i - p.fTop;
        for (int32_t c = 0; c < width; ++c) {
            int32_t v = row[position(c)];
            if (d >= 0 && d < p.fDarkRows)
                v += b.fDarkRows[size_t(d) * w + c] - (dual ? 2048 : 0);
            if (r >= 0 && r < h)
                v += TetheredShotScene(r, c, width, h) + random.Between(0, 12);
            if (std::find(shot.fBrightColumns.begin(), shot.fBrightColumns.end(), c) != shot.fBrightColumns.end())
                v += 150;
            row[position(c)] = uint16_t(std::min(v, 0xFFF0));
        }
    }
    if (p.fSaturated) {
        auto raw = [&](int32_t r, int32_t c) -> uint16_t& {
            return shot.fRaw[size_t(p.fTop + r) * shot.fRowWords + size_t(position(c))];
        };
        raw(h / 2, width / 2) = 0xFFFC;
        raw(h / 2 + 3, width / 3) = 0xFFFE;
        raw(h - 6, 5) = 0xFFFF;
        raw(h / 3, width - 9) = 0xFFFD;
        if (p.fDefects) {
            // A saturated sample at a listed pixel is repaired, not marked.
            for (int32_t y = h / 4; y < h - 4; ++y)
                if (!b.fDefectPixels[size_t(y)].empty()) {
                    const uint32_t entry = b.fDefectPixels[size_t(y)].front();
                    raw(y, int32_t(entry & 0x7FFF)) = 0xFFFC;
                    break;
                }
        }
    }
    shot.fBlock = WriteCalibrationBlock(b);
    return shot;
}
