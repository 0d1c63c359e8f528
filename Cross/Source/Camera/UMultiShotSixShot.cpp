// The six-shot interpolation: shots 0 to 3 give full colour at a quarter of the doubled grid,
// shots 4 and 5 green and one other colour at a second quarter. The green pass fills the
// missing greens with direction weights, the red/blue pass the missing reds and blues from the
// greens. Both work on pairs of rows; a band writes only its own rows.
#include "UMultiShot.h"

#include "UDebugManager.h"
#include "UProgress.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

namespace {

struct sPass {
    CMultiShot& fMerge;
    uint16_t* fBase;                // row fLo of the rows worked on
    int64_t fStride;
    int32_t fWidth, fHeight;
    int32_t fRotation;
    bool fLayout;                   // shot 0 at (0, -2)
    int32_t fLo, fHi;               // the rows held at fBase
    const std::vector<uint8_t>* fColumns;
    const std::vector<uint8_t>* fRows;
    bool fVector;                   // the green weights' vector form

    sPass(CMultiShot& merge, int32_t rotation, uint16_t* base, int64_t stride, int32_t lo, int32_t hi)
        : fMerge(merge), fBase(base), fStride(stride), fWidth(merge.fWidth), fHeight(merge.fHeight),
          fRotation(rotation), fLayout(merge.fShots[0].fX == 0 && merge.fShots[0].fY == -2), fLo(lo), fHi(hi),
          fColumns(merge.fColumnMap.size() == size_t(merge.fWidth) ? &merge.fColumnMap : nullptr),
          fRows(merge.fRowMap.size() == size_t(merge.fHeight) ? &merge.fRowMap : nullptr),
          fVector(UseVectorKernels())
    {
    }

    // Neighbours beyond an edge are mirrored across the target.
    int32_t MirrorX(int32_t x, int32_t from) const
    {
        return x < 0 || x >= fWidth ? std::clamp(2 * from - x, 0, fWidth - 1) : x;
    }
    int32_t MirrorY(int32_t y, int32_t from) const
    {
        return y < 0 || y >= fHeight ? std::clamp(2 * from - y, 0, fHeight - 1) : y;
    }
    uint16_t* Pixel(int32_t x, int32_t y) const { return fBase + (y - fLo) * fStride + int64_t(x) * 3; }
    int32_t Get(int32_t x, int32_t y, int32_t channel) const { return Pixel(x, y)[channel]; }
    // The sample of neighbour (x, y) of a target at (tx, ty), mirrored at the edges.
    int32_t At(int32_t x, int32_t y, int32_t tx, int32_t ty, int32_t channel) const
    {
        return Get(MirrorX(x, tx), MirrorY(y, ty), channel);
    }
    bool Owns(int32_t y) const { return y >= fLo && y < fHi; }
    void Set(int32_t x, int32_t y, int32_t channel, int32_t value) const
    {
        if (Owns(y) && x >= 0 && x < fWidth)
            Pixel(x, y)[channel] = uint16_t(std::clamp(value, 0, 65535));
    }
    void CopyPixel(int32_t toX, int32_t toY, int32_t fromX, int32_t fromY) const
    {
        if (Owns(toY) && toX >= 0 && toX < fWidth && fromX >= 0 && fromX < fWidth && Owns(fromY))
            std::copy_n(Pixel(fromX, fromY), 3, Pixel(toX, toY));
    }
    void CopyRow(int32_t to, int32_t from) const
    {
        if (Owns(to) && Owns(from))
            std::copy_n(Pixel(0, from), size_t(fWidth) * 3, Pixel(0, to));
    }
    bool Column(int32_t x) const { return fColumns && x >= 0 && x < fWidth && (*fColumns)[size_t(x)] != 0; }
    bool Row(int32_t y) const { return fRows && y >= 0 && y < fHeight && (*fRows)[size_t(y)] != 0; }

    // ---- Greens ----

    int32_t MeanGreen(std::initializer_list<std::pair<int32_t, int32_t>> at, int32_t tx, int32_t ty) const
    {
        int64_t sum = 0;
        for (const auto& p : at)
            sum += At(p.first, p.second, tx, ty, 1);
        return int32_t(sum / int64_t(at.size()));
    }

    // The greens at (x, y - 1) and (x, y + 1) of a lone marked column x, from the columns beside it.
    void RebuildColumnGreens(int32_t x, int32_t y) const
    {
        const bool four = Column(x - 2) || Column(x + 2);
        for (int32_t dy : {-1, 1}) {
            const int32_t r = y + dy;
            const int32_t value = four ? MeanGreen({{x - 1, r - 1}, {x + 1, r - 1}, {x - 1, r + 1}, {x + 1, r + 1}}, x, y)
                                       : MeanGreen({{x - 1, r - 1}, {x + 1, r - 1}, {x - 1, r + 1}, {x + 1, r + 1},
                                                    {x - 2, r}, {x + 2, r}},
                                                   x, y);
            Set(x, r, 1, value);
        }
    }

    // The missing green at (x, y).
    void EstimateGreen(int32_t x, int32_t y) const
    {
        if (x >= 2 && x + 2 < fWidth && y >= 2 && y + 2 < fHeight) {
            // Inside, no neighbour is mirrored.
            const uint16_t* at = Pixel(x, y) + 1;
            const int64_t stride = fStride;
            EstimateGreenAt(x, y, [at, stride](int32_t dx, int32_t dy) { return int32_t(at[dy * stride + dx * 3]); });
        } else {
            EstimateGreenAt(x, y, [this, x, y](int32_t dx, int32_t dy) { return At(x + dx, y + dy, x, y, 1); });
        }
    }

    template <typename Green>
    void EstimateGreenAt(int32_t x, int32_t y, Green g) const
    {
        const int32_t h = (g(-1, 0) + g(1, 0)) / 2, v = (g(0, -1) + g(0, 1)) / 2;
        bool useH = true, useV = true;
        int32_t hv = h;
        if (fColumns) {
            if (Column(x))
                useV = false;
            if (Column(x + 1)) {
                if (Column(x - 1))
                    useH = false;
                else
                    hv = g(-1, 0);
            } else if (Column(x - 1)) {
                hv = g(1, 0);
            }
        }
        int32_t value = 65535;
        if (useH && useV) {
            const int32_t greens[12] = {g(-1, -2), g(1, -2), g(-2, -1), g(0, -1), g(2, -1), g(-1, 0),
                                        g(1, 0),   g(-2, 1), g(0, 1),   g(2, 1),  g(-1, 2), g(1, 2)};
            double w[4];
            if (fVector)
                fMerge.ComputeGreenWeightsVector(greens, w);
            else
                fMerge.ComputeGreenWeights(greens, w);
            const double estimate = w[0] * g(0, -1) + w[1] * g(-1, 0) + w[2] * g(1, 0) + w[3] * g(0, 1);
            value = int32_t(std::clamp(estimate, 0.0, 65535.0));
        } else if (useH) {
            value = hv;
        } else if (useV) {
            value = v;
        }
        Set(x, y, 1, value);
    }

    // Rebuilds the greens of a marked output row, every second pixel from `from`.
    void RepairGreenRow(int32_t y, int32_t from) const
    {
        for (int32_t x = from; x < fWidth; x += 2) {
            const int32_t left = x - 1 < 0 ? x + 1 : x - 1, right = x + 1 >= fWidth ? x - 1 : x + 1;
            const int64_t sum = int64_t(Get(left, y - 1, 1)) + Get(right, y - 1, 1) + Get(x, y - 2, 1) +
                                Get(left, y + 1, 1) + Get(right, y + 1, 1) + Get(x, y + 2, 1);
            Set(x, y, 1, int32_t(sum / 6));
        }
    }

    // The main-part step of a target: rebuilds of lone marked columns, then the estimate.
    void GreenTarget(int32_t x, int32_t y, bool oddRow) const
    {
        if (Column(x + 2) && !Column(x + 1) && !Column(x + 3))
            RebuildColumnGreens(x + 2, y);
        if (oddRow && Column(x + 1) && !Column(x) && !Column(x + 2)) {
            const int32_t r = y + 2;    // the green at (x + 1, y + 2)
            const int32_t value = Column(x - 1) || Column(x + 3)
                                      ? MeanGreen({{x, r - 1}, {x + 2, r - 1}, {x, r + 1}, {x + 2, r + 1}}, x, y)
                                      : MeanGreen({{x, r - 1}, {x + 2, r - 1}, {x, r + 1}, {x + 2, r + 1},
                                                   {x - 1, r}, {x + 3, r}},
                                                  x, y);
            Set(x + 1, r, 1, value);
        }
        EstimateGreen(x, y);
    }

    // Whole pixels of row y + 1 copied before the ends of row y are estimated.
    void GreenEdgeCopy(int32_t y, bool border, bool leftEnd) const
    {
        const int32_t below = y + 1, c = y % 4;
        if (below >= fHeight)
            return;
        if (fRotation == 0 && leftEnd) {
            const bool odd = !border && c % 2 == 1;
            const int32_t redGreen = odd ? 3 : 2, blue = odd ? 3 : 4;
            for (int32_t x = 0; x < 3; ++x) {
                Set(x, below, 0, Get(redGreen, below, 0));
                Set(x, below, 1, Get(redGreen, below, 1));
                Set(x, below, 2, Get(blue, below, 2));
            }
        } else if (fRotation == 90 && !fLayout && leftEnd) {
            const int32_t from = border || c % 2 == 1 ? 2 : 3;
            CopyPixel(0, below, from, below);
            CopyPixel(1, below, from, below);
        } else if (fRotation == 270 && !fLayout && !leftEnd) {
            const int32_t from = border || c % 2 == 1 ? fWidth - 4 : fWidth - 3;
            CopyPixel(fWidth - 2, below, from, below);
            CopyPixel(fWidth - 1, below, from, below);
        } else if (fRotation == 270 && !fLayout && leftEnd && !border && y % 2 == 0 && y >= 2 && y + 2 < fHeight) {
            Set(0, below, 1, Get(1, y - 2, 1));
            Set(2, below, 1, (Get(1, y + 2, 1) + Get(1, y - 2, 1)) / 2);
        }
    }

    // The two ends of a row: targets of the row's phase before 4 and from `rightFrom` on.
    void GreenRowEnds(int32_t y, bool oddRow, bool leftEnd, int32_t rightFrom) const
    {
        if (leftEnd) {
            GreenEdgeCopy(y, false, true);
            for (int32_t x = oddRow ? 1 : 0; x < (oddRow ? 3 : 4); x += 2)
                EstimateGreen(x, y);
        } else {
            if (fRotation == 270)
                GreenEdgeCopy(y, false, false);
            for (int32_t x = rightFrom; x < fWidth; x += 2)
                EstimateGreen(x, y);
        }
    }

    void GreenRow(int32_t y, bool oddRow) const
    {
        const int32_t quarter = fWidth / 4 * 4;
        GreenRowEnds(y, oddRow, true, 0);
        if (oddRow)
            for (int32_t x = 3; x < quarter - 5; x += 2)
                GreenTarget(x, y, true);
        else
            for (int32_t x = 4; x < quarter - 4; x += 2)
                GreenTarget(x, y, false);
        GreenRowEnds(y, oddRow, false, oddRow ? quarter - 5 : quarter - 4);
    }

    // Border rows first .. end - 1; `phaseRow` is a row of the even phase.
    void GreenBorder(int32_t first, int32_t end, int32_t phaseRow, bool top) const
    {
        const bool skipFirst = (fRotation == 90 || fRotation == 270) && !fLayout;
        for (int32_t y = first; y < end; ++y) {
            if (fRotation == 0 && top)
                GreenEdgeCopy(y, true, true);
            else if (fRotation == 90 && !fLayout)
                GreenEdgeCopy(y, true, true);
            else if (fRotation == 270 && !fLayout && top)
                GreenEdgeCopy(y, true, false);
            if (skipFirst && y == first)
                continue;
            const bool oddRow = std::abs(y - phaseRow) % 2 == 1;
            for (int32_t x = oddRow ? 1 : 0; x < fWidth; x += 2)
                EstimateGreen(x, y);
        }
    }

    // ---- Reds and blues ----

    enum eSide { kLeft, kUpper, kRight, kLower };

    // Colour `channel` at (x, y) from the listed neighbours.
    void EstimateColor(int32_t x, int32_t y, int32_t channel, std::initializer_list<eSide> sides) const
    {
        if (x < 0 || x >= fWidth)
            return;
        double denominator = 0;
        int32_t n = 0;
        for (eSide side : sides) {
            const int32_t nx = side == kLeft ? x - 1 : side == kRight ? x + 1 : x;
            const int32_t ny = side == kUpper ? y - 1 : side == kLower ? y + 1 : y;
            denominator += (At(nx, ny, x, y, 1) + 1.0) / (At(nx, ny, x, y, channel) + 1.0);
            ++n;
        }
        const double value = Get(x, y, 1) * double(n) / denominator;
        Set(x, y, channel, int32_t(std::clamp(value, 0.0, 65535.0)));
    }

    // One colour of (x + 1, y) from its four diagonal neighbours.
    void EstimateDiagonal(int32_t x, int32_t y, int32_t channel) const
    {
        const int32_t cx = x + 1;
        if (cx >= fWidth)
            return;
        double denominator = 0;
        for (int32_t dy : {-1, 1})
            for (int32_t dx : {-1, 1})
                denominator += (At(cx + dx, y + dy, cx, y, 1) + 1.0) / (At(cx + dx, y + dy, cx, y, channel) + 1.0);
        const double value = Get(cx, y, 1) * 4.0 / denominator;
        Set(cx, y, channel, int32_t(std::clamp(value, 0.0, 65535.0)));
    }

    int32_t Phase() const { return fMerge.fShots[0].fX & 2; }

    void EvenStep(int32_t x, int32_t y, int32_t phaseRow) const
    {
        const int32_t P = Phase(), p = ((x + fMerge.fPatternShiftX - P + 2) % 4 + 4) % 4;
        const int32_t q = (((P ^ 3) + phaseRow + fMerge.fPatternShiftY) % 4 + 4) % 4;
        if (fRotation == 0 || (fRotation == 90 && fLayout)) {
            if (p == 2) {
                EstimateColor(x, y, 0, {kLeft, kUpper, kRight, kLower});
                EstimateColor(x, y, 2, {kLeft, kRight});
            } else if (p == 0) {
                EstimateColor(x, y, 0, {kLeft, kRight});
                EstimateColor(x, y, 2, {kLeft, kUpper, kRight, kLower});
            }
        } else if (fRotation == 180) {
            if (p == 1) {
                EstimateColor(x, y, 0, {kLeft, kUpper, kRight, kLower});
                EstimateColor(x, y, 2, {kLeft, kRight});
            } else if (p == 3) {
                EstimateColor(x, y, 0, {kLeft, kRight});
                EstimateColor(x, y, 2, {kLeft, kUpper, kRight, kLower});
            }
        } else if (fRotation == 90) {
            if (q == 3) {
                EstimateColor(x, y, 0, {kLeft, kUpper, kRight, kLower});
                EstimateColor(x, y, 2, {kUpper, kLower});
                EstimateDiagonal(x, y, 2);
            } else if (q == 1) {
                EstimateColor(x, y, 0, {kUpper, kLower});
                EstimateColor(x, y, 2, {kLeft, kUpper, kRight, kLower});
                EstimateDiagonal(x, y, 0);
            }
        } else {
            if (q == 1) {
                EstimateColor(x, y, 0, {kRight, kLeft, kLower});
                EstimateColor(x, y, 2, {kLeft, kUpper, kRight});
            } else if (q == 3) {
                EstimateColor(x, y, 0, {kLeft, kUpper, kRight});
                EstimateColor(x, y, 2, {kRight, kLeft, kLower});
            }
        }
    }

    void OddStep(int32_t x, int32_t y, int32_t phaseRow) const
    {
        const int32_t P = Phase(), a = ((x + fMerge.fPatternShiftX - P + 2) % 4 + 4) % 4;
        const int32_t q1 = ((((P ^ 3) + phaseRow + fMerge.fPatternShiftY) % 4 + 4) % 4 + 1) % 4;
        if (fRotation == 0 || (fRotation == 90 && fLayout)) {
            if (a == 3) {
                EstimateColor(x, y, 0, {kUpper, kLower});
                EstimateColor(x, y, 2, {kRight, kUpper, kLower});
                EstimateDiagonal(x, y, 0);
            } else if (a == 1) {
                EstimateColor(x, y, 0, {kUpper, kRight, kLower});
                EstimateColor(x, y, 2, {kLower, kUpper});
                EstimateDiagonal(x, y, 2);
            }
        } else if (fRotation == 180) {
            if (a == 0) {
                EstimateColor(x, y, 0, {kUpper, kRight, kLower});
                EstimateColor(x, y, 2, {kLower, kUpper});
                EstimateDiagonal(x, y, 2);
            } else if (a == 2) {
                EstimateColor(x, y, 0, {kUpper, kLower});
                EstimateColor(x, y, 2, {kRight, kUpper, kLower});
                EstimateDiagonal(x, y, 0);
            }
        } else if (fRotation == 90) {
            if (q1 == 2) {
                EstimateColor(x, y, 0, {kRight, kLeft});
                EstimateColor(x, y, 2, {kLeft, kUpper, kRight});
            } else if (q1 == 0) {
                EstimateColor(x, y, 0, {kLeft, kUpper, kRight});
                EstimateColor(x, y, 2, {kRight, kLeft});
            }
        } else {
            if (q1 == 2) {
                EstimateColor(x, y, 0, {kUpper, kRight, kLower});
                EstimateColor(x, y, 2, {kLower, kUpper});
                EstimateDiagonal(x, y, 2);
            } else if (q1 == 0) {
                EstimateColor(x, y, 0, {kUpper, kLower});
                EstimateColor(x, y, 2, {kRight, kUpper, kLower});
                EstimateDiagonal(x, y, 0);
            }
        }
    }

    // A whole row of the pass, the ends included; `phaseRow` is the even-phase row of its pair.
    void ColorRow(int32_t y, bool oddRow, int32_t phaseRow, int32_t firstColumn) const
    {
        if (!oddRow) {
            for (int32_t x = firstColumn % 2; x < fWidth; x += 2)
                EvenStep(x, y, phaseRow);
        } else {
            for (int32_t x = (firstColumn + 1) % 2; x < fWidth; x += 2)
                OddStep(x, y, phaseRow);
        }
    }
};

int32_t RoundDown4(int32_t row)
{
    return row - row % 4;
}

// On rows divisible by 100: the progress and the cancel question, whose last answer counts.
void Report(CProgress* progress, int32_t row, int32_t start, int32_t end, bool& answer)
{
    if (!progress || row % 100 != 0)
        return;
    progress->SetFraction(end > start ? double(row - start) / double(end - start) : 1.0);
    answer = progress->IsCancelled();
}

bool IsQuarterTurn(int32_t rotation)
{
    return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}

bool GreenPass(const sPass& pass, CProgress* progress, int32_t firstRow, int32_t endRow, bool firstBand,
               bool lastBand)
{
    const int32_t H = pass.fHeight, rotation = pass.fRotation;
    const int32_t f4 = std::max(4, RoundDown4(firstRow));
    int32_t start = f4;
    if ((rotation == 90 || rotation == 270) && !pass.fLayout)
        start = firstRow == 0 ? 5 : std::max(5, RoundDown4(firstRow) - 3);
    const int32_t end = endRow == H ? H - 4 : endRow;
    if (firstBand) {
        if (rotation == 90 && !pass.fLayout) {
            pass.CopyRow(0, 4);
            pass.CopyRow(1, 3);
        }
        pass.GreenBorder(0, start, start, true);
    }
    bool cancelled = false;
    for (int32_t r = start; r < end; r += 2) {
        Report(progress, r, start, end, cancelled);
        if (pass.Row(r + 2))
            pass.RepairGreenRow(r + 2, 3);
        pass.GreenRow(r, false);
        if (r + 1 < end) {
            Report(progress, r + 1, start, end, cancelled);
            if (pass.Row(r + 3))
                pass.RepairGreenRow(r + 3, 2);
            pass.GreenRow(r + 1, true);
        }
    }
    if (lastBand && !cancelled) {
        if (rotation == 0) {
            pass.CopyRow(H - 3, H - 5);
            pass.CopyRow(H - 2, H - 4);
            pass.CopyRow(H - 1, H - 5);
        } else if (rotation == 270) {
            pass.CopyRow(H - 3, H - 7);
            pass.CopyRow(H - 2, H - 4);
            pass.CopyRow(H - 1, H - 5);
        }
        pass.GreenBorder(end, H, start, false);
    }
    return cancelled;
}

bool RedBluePass(const sPass& pass, CProgress* progress, int32_t firstRow, int32_t endRow, bool firstBand,
                 bool lastBand)
{
    const int32_t H = pass.fHeight, rotation = pass.fRotation;
    const int32_t f4 = RoundDown4(firstRow);
    int32_t start = std::max(4, f4), firstColumn = 4;
    if (rotation == 90 && !pass.fLayout) {
        start = firstRow == 0 ? 6 : std::max(6, f4 - 2);
        firstColumn = 5;
    } else if (rotation == 180) {
        start = firstRow == 0 ? 5 : std::max(5, f4 - 3);
        firstColumn = 5;
    } else if (rotation == 270) {
        start = firstRow == 0 ? 6 : std::max(6, f4 - 2);
        firstColumn = 5;
    }
    const int32_t end = endRow == H ? H - 4 : endRow;
    // Rows before the start and from the end on take the phase of the pairs.
    auto borderRow = [&](int32_t y) {
        const bool odd = std::abs(y - start) % 2 == 1;
        pass.ColorRow(y, odd, odd ? y - 1 : y, firstColumn);
    };
    if (firstBand)
        for (int32_t y = 0; y < start; ++y)
            borderRow(y);
    bool cancelled = false;
    for (int32_t r = start; r < end; r += 2) {
        Report(progress, r, start, end, cancelled);
        pass.ColorRow(r, false, r, firstColumn);
        if (r + 1 < end) {
            Report(progress, r + 1, start, end, cancelled);
            pass.ColorRow(r + 1, true, r, firstColumn);
        }
    }
    if (lastBand && !cancelled)
        for (int32_t y = end; y < H; ++y)
            borderRow(y);
    return cancelled;
}

// A band works on its own copy of its rows and the rows around them, taken from the buffer as it
// was before the pass, and starts a few pairs early so that what the rows before it do to its
// rows is done again; only its own rows are written back. One band works in place.
bool RunBand(CMultiShot& m, int32_t rotation, CProgress* progress, int32_t first, int32_t end, bool firstBand,
             bool lastBand, bool (*body)(const sPass&, CProgress*, int32_t, int32_t, bool, bool))
{
    const int32_t W = m.fWidth, H = m.fHeight;
    if (firstBand && lastBand) {
        const sPass pass(m, rotation, m.fBuffer, m.fStride, 0, H);
        return body(pass, progress, first, end, true, true);
    }
    const bool snapshot = m.fPassSource.size() == size_t(W) * size_t(H) * 3;
    const uint16_t* source = snapshot ? m.fPassSource.data() : m.fBuffer;
    const int64_t sourceStride = snapshot ? int64_t(W) * 3 : m.fStride;
    int32_t replayFirst = firstBand ? 0 : RoundDown4(first) - 12;
    if (replayFirst <= 8)
        replayFirst = 0;            // near the top the top border pass is done again too
    const bool replayFirstBand = replayFirst == 0;
    const int32_t lo = std::max(0, replayFirst - 8);
    const int32_t hi = lastBand ? H : std::min(H, end + 8);
    std::vector<uint16_t> rows(size_t(hi - lo) * size_t(W) * 3);
    for (int32_t y = lo; y < hi; ++y)
        std::copy_n(source + y * sourceStride, size_t(W) * 3, rows.data() + size_t(y - lo) * W * 3);
    const sPass pass(m, rotation, rows.data(), int64_t(W) * 3, lo, hi);
    const bool cancelled = body(pass, progress, replayFirst, end, replayFirstBand, lastBand);
    const int32_t ownFirst = firstBand ? 0 : first, ownEnd = lastBand ? H : end;
    for (int32_t y = ownFirst; y < ownEnd; ++y)
        std::copy_n(rows.data() + size_t(y - lo) * W * 3, size_t(W) * 3, m.fBuffer + y * m.fStride);
    return cancelled;
}

bool Usable(const CMultiShot& m, int32_t first, int32_t end)
{
    return m.fBuffer && m.fWidth >= 16 && m.fHeight >= 16 && first >= 0 && end <= m.fHeight && first < end;
}

}   // namespace

void CMultiShot::BeginSixShotPass()
{
    fPassSource.clear();
    if (!fBuffer || fWidth <= 0 || fHeight <= 0)
        return;
    fPassSource.resize(size_t(fWidth) * size_t(fHeight) * 3);
    for (int32_t y = 0; y < fHeight; ++y)
        std::copy_n(fBuffer + int64_t(y) * fStride, size_t(fWidth) * 3, fPassSource.data() + size_t(y) * fWidth * 3);
}

void CMultiShot::EndSixShotPass()
{
    std::vector<uint16_t>().swap(fPassSource);
}

bool SixShotInterpolGreen(CMultiShot& context, int32_t rotation, CProgress* progress, int32_t firstRow,
                          int32_t endRow, bool firstBand, bool lastBand)
{
    if (!IsQuarterTurn(rotation))
        return true;
    if (!Usable(context, firstRow, endRow))
        return false;
    return RunBand(context, rotation, progress, firstRow, endRow, firstBand, lastBand, GreenPass);
}

bool SixShotInterpolRedBlue(CMultiShot& context, int32_t rotation, CProgress* progress, int32_t firstRow,
                            int32_t endRow, bool firstBand, bool lastBand)
{
    if (!IsQuarterTurn(rotation)) {
        DebugMessage("0==orientation");
        return true;
    }
    if (!Usable(context, firstRow, endRow))
        return false;
    return RunBand(context, rotation, progress, firstRow, endRow, firstBand, lastBand, RedBluePass);
}
