#pragma once
// Streaming resamplers of interleaved 16-bit RGB lines. The caller pushes one source line at a
// time and gets zero or one output line back, so an image of any size is scaled without ever
// being held whole, at either size.
//
// The caller's loop, for every resampler here:
//     push the current source line;
//     when `produced`, the destination holds a new output line: move the destination on;
//     when `consumed` (or once every output line was delivered), move on to the next source line;
//     stop after the last source line.
// A line that was not consumed is pushed again; the spline stage never reports the last source
// line consumed, so the caller keeps pushing it while output lines remain.
#include <cstdint>
#include <memory>
#include <vector>

// The common shape of the resamplers: four sizes and two line counters.
class CResizeAC {
public:
    CResizeAC() = default;
    CResizeAC(const CResizeAC&) = delete;
    CResizeAC& operator=(const CResizeAC&) = delete;
    virtual ~CResizeAC();

    virtual void ResizeLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced) = 0;
    // Sets the sizes and restarts the counters. Full range clamps the interpolation at 65535
    // instead of 16383 (14-bit data).
    virtual void Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
                      bool fullRange) = 0;

    uint32_t GetInputWidth() const { return fInputWidth; }
    uint32_t GetInputHeight() const { return fInputHeight; }
    uint32_t GetOutputWidth() const { return fOutputWidth; }
    uint32_t GetOutputHeight() const { return fOutputHeight; }
    uint32_t GetLinesIn() const { return fLinesIn; }
    uint32_t GetLinesOut() const { return fLinesOut; }

protected:
    void SetSizes(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight);

    uint32_t fInputWidth = 0;
    uint32_t fOutputWidth = 0;
    uint32_t fInputHeight = 0;
    uint32_t fOutputHeight = 0;
    uint32_t fLinesIn = 0;
    uint32_t fLinesOut = 0;
};

// Integer box average: fx x fy source pixels per output pixel, each factor the size ratio
// rounded to the nearest integer. Source columns past the last whole group that still belong to
// an output column are weighed up to a whole group; the last output line may average fewer lines.
class CResizeIntegralDown : public CResizeAC {
public:
    CResizeIntegralDown(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight);

    void ResizeLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced) override;
    void Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
              bool fullRange = false) override;

    uint32_t GetFactorX() const { return fFactorX; }
    uint32_t GetFactorY() const { return fFactorY; }

private:
    void SumLine(const uint16_t* source, bool first);
    void WriteLine(uint16_t* destination, uint32_t divisor);
    void KeepFirstOfPair(const uint16_t* first);
    uint32_t FirstPairSum(uint32_t group, uint32_t channel) const;
    void AveragePairs(const uint16_t* second, uint16_t* destination) const;

    uint32_t fFactorX = 1;
    uint32_t fFactorY = 1;
    // The sums are kept per source sample down the lines of a group, and the whole groups are
    // added across only when an output line is written: the per-line work is then a plain
    // widening add. Both buffers grow and never shrink.
    std::vector<uint32_t> fColumnSums;      // full groups x fx x 3
    std::vector<uint32_t> fSums;            // output width x 3: the partial group, then the output sums
    // The half-size reduction of exports (2 x 2, every column in a whole group) adds the first
    // line of each pair across and the second line onto it, in 16-bit lanes of 64-bit words
    // while the samples have 14 bits.
    bool fHalving = false;
    bool fFirstFits = true;                 // the first line of the pair had no sample above 14 bits
    std::vector<uint64_t> fPairSums;        // per output pixel but the last, the first line's pair sums
    uint32_t fLastPair[3] = {0, 0, 0};
    std::vector<uint16_t> fFirstOfPair;     // the first line as it came, when it did not fit
    uint32_t fFullGroups = 0;               // whole groups of fx pixels that are summed
    uint32_t fFilledColumns = 0;            // output columns that receive source pixels
    double fEdgeWeight = 0;                 // fx / pixels of the partial group
};

// One output position of the separable cubic: the tap step from the previous output, the
// position D of the third tap (taps D - 2 .. D + 1) and the four weights.
struct sSplineTap {
    uint32_t fStep = 0;
    uint32_t fPosition = 0;
    double fWeight[4] = {0, 0, 0, 0};
};

// Separable four-tap cubic: cubic convolution with a = -2/3, or the uniform cubic B-spline when
// developer debug value 10 is 1. Keeps a ring of four horizontally resampled lines.
class CResizeSpline : public CResizeAC {
public:
    CResizeSpline(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
                  bool fullRange);

    void ResizeLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced) override;
    void Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
              bool fullRange) override;

    const std::vector<sSplineTap>& GetColumnTaps() const { return fColumnTaps; }
    const std::vector<sSplineTap>& GetLineTaps() const { return fLineTaps; }
    // The taps of an axis of `inputLength` positions resampled to `outputCount`.
    static void BuildTaps(uint32_t inputLength, uint32_t outputCount, std::vector<sSplineTap>& taps);

private:
    void HorizontalPass(const uint16_t* source);
    void RepeatNewestLine();
    void WriteOutput(uint16_t* destination);
    uint16_t* RingLine(uint32_t index) { return fRing.data() + size_t(index % 4) * fOutputWidth * 3; }

    std::vector<uint16_t> fRing;            // 4 x output width x 3
    uint32_t fRingCount = 0;                // lines written into the ring
    std::vector<sSplineTap> fColumnTaps;
    std::vector<uint32_t> fColumnIndex;     // per output column, the sample offsets of its four taps
    std::vector<sSplineTap> fLineTaps;
    uint32_t fColumnsFor[2] = {0, 0};       // input and output widths the column taps were built for
    uint32_t fLinesFor[2] = {0, 0};
    int32_t fPending = -1;                  // lines still to take before the next output; -1 before the first
    double fMaximum = 16383;
};

// The general resampler: an integer box reduction to an intermediate size close to the target,
// then the cubic to the exact size. Either stage is left out when it has nothing to do; with
// equal sizes lines are copied unchanged.
class CResize : public CResizeAC {
public:
    CResize(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight, bool fullRange);
    ~CResize() override;

    void ResizeLine(const uint16_t* source, uint16_t* destination, bool& consumed, bool& produced) override;
    void Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight,
              bool fullRange) override;

    // The length the box stage reduces an axis of `length` to on its way to `target`: a length
    // that a whole factor divides nearly evenly, or the length itself when it is below twice the
    // target.
    static uint32_t IntermediateSize(uint32_t length, uint32_t target);

    uint32_t GetIntermediateWidth() const { return fIntermediateWidth; }
    uint32_t GetIntermediateHeight() const { return fIntermediateHeight; }
    const CResizeIntegralDown* GetReduceStage() const { return fUseReduce ? fReduce.get() : nullptr; }
    const CResizeSpline* GetSplineStage() const { return fUseSpline ? fSpline.get() : nullptr; }

private:
    uint32_t fIntermediateWidth = 0;
    uint32_t fIntermediateHeight = 0;
    std::vector<uint16_t> fIntermediate;    // one intermediate line between the stages
    bool fPending = false;                  // the intermediate line goes to the spline stage again
    bool fUseReduce = false;
    bool fUseSpline = false;
    bool fEmpty = false;                    // a zero size: nothing to produce
    std::unique_ptr<CResizeIntegralDown> fReduce;
    std::unique_ptr<CResizeSpline> fSpline;
};

// Box-average reducer with one whole factor n for both directions, for thumbnails. The last
// output column averages the pixels left for it (fewer than n when the width does not divide).
class CIntegralDownsizer {
public:
    CIntegralDownsizer(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight);
    CIntegralDownsizer(const CIntegralDownsizer&) = delete;
    CIntegralDownsizer& operator=(const CIntegralDownsizer&) = delete;
    virtual ~CIntegralDownsizer();

    void Init(uint32_t inputWidth, uint32_t inputHeight, uint32_t outputWidth, uint32_t outputHeight);
    // 0: the downsizer cannot reduce to this size (it never enlarges); 1: the line was taken and
    // no output is ready; 3: the destination holds an output line (bit 1 = output ready).
    int32_t PushLine(const uint16_t* source, uint16_t* destination);

    uint32_t GetFactor() const { return fFactor; }
    int32_t GetLastGroupWidth() const { return fLastGroupWidth; }

    static constexpr int32_t kCannotReduce = 0;
    static constexpr int32_t kTaken = 1;
    static constexpr int32_t kOutputReady = 3;

private:
    uint32_t fFactor = 0;
    int32_t fLastGroupWidth = 0;
    std::vector<uint32_t> fSums;
    uint32_t fLineCount = 0;
    uint32_t fLinesOut = 0;
    uint32_t fOutputWidth = 0;
    uint32_t fOutputHeight = 0;
    uint32_t fInputWidth = 0;
    uint32_t fInputHeight = 0;
};
