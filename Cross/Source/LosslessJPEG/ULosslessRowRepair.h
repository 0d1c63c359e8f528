#pragma once
// Repair of rows of selection-8 streams that a bit error damaged on the way. A damaged code
// turns the rest of its row into noise; the rows after it stand alone once the decoder finds
// where they begin. The repair watches the dark margin columns at both ends of the sensor rows:
// a row whose right margin turns bright while its left one stays dark is damaged. It locates the
// damage, searches the bit position from which decoding makes sense again, lets the decoder go
// on from there, and two rows later fills the lost samples from their neighbours.
//
// The reader runs it (debug key "CorrectLossLessImage") for every whole row of an output that
// holds the whole image; rows are S[r][c] = image[r * X + c].
#include <cstdint>
#include <vector>

// Pairs of differences of the entropy-coded data at logical bit positions (the words of the data
// in order, each from its most significant bit).
class CLosslessPairSource {
public:
    virtual ~CLosslessPairSource() = default;
    // Decodes the pair at `bit` and moves `bit` past it; false when it reaches past the data.
    virtual bool DecodePair(uint64_t& bit, uint32_t& d1, uint32_t& d2) = 0;
};

class CLosslessRowRepair {
public:
    CLosslessRowRepair(int32_t width, int32_t height) : fX(width), fY(height) {}

    // Row a has been decoded in full. Writes a pending patch when a is two rows below its
    // damaged row. Answers the even column from which the rest of the row must be decoded again
    // (the damage column), or -1 when the row stays as decoded.
    int32_t CheckRow(uint16_t* image, int32_t a);

    struct sResult {
        int32_t fColumn = 0;        // resynchronisation column: decoding goes on from here
        uint32_t fChainA = 0;       // the chains of the samples just before it (even, odd)
        uint32_t fChainB = 0;
        uint64_t fBit = 0;          // bit position of the pair at the column
    };
    // The search for the damaged row a, whose correct part ends at the damage column at bit
    // position `stopped`; no candidate lies before `earliest` (the row's start). On success the result tells where to go on; the caller writes the two
    // chains into the two samples before the column and decodes the rest of the row from there.
    bool Search(const uint16_t* image, int32_t a, int32_t damage, uint64_t stopped, uint64_t earliest,
                CLosslessPairSource& source, sResult& result);

    bool IsOff() const { return fRow == kOff; }
    int32_t GetLeftWidth() const { return fLeftWidth; }
    int32_t GetRightWidth() const { return fRightWidth; }

    static constexpr int32_t kOff = 0x7FFFFFFF;
    static constexpr int32_t kMargin = 100;         // margin columns watched at each end
    static constexpr int32_t kSumRows = 10;
    static constexpr int32_t kDarkSum = 4000;       // below it a margin column is dark
    static constexpr int32_t kBright = 400;

private:
    void Start(const uint16_t* image, int32_t a);
    int32_t Locate(const uint16_t* image, int32_t a) const;
    void Patch(uint16_t* image) const;
    const uint16_t* Row(const uint16_t* image, int32_t r) const { return image + int64_t(r) * fX; }

    int32_t fX, fY;
    bool fStarted = false;
    int32_t fDamage = -1;           // first column of a pending patch
    int32_t fResync = -1;           // its end (exclusive)
    int32_t fRow = 0;               // the damaged row while a patch is pending, else the row expected
    int32_t fLeftWidth = 0, fRightWidth = 0;
    int32_t fLeftSums[kMargin] = {};
    int32_t fRightSums[kMargin] = {};   // column X-1-k at k
};

// The profile test: a decoded segment against a reference profile of as many values. With
// offsets wanted, the level of each chain (by column parity, `firstColumn` being the column of
// the segment's first sample) is measured from the dark values and taken off before comparing;
// else the segment is compared as it stands. The offsets found are written to `offsets`.
bool LosslessProfileTest(const int32_t* reference, const uint16_t* segment, int32_t n, int32_t firstColumn,
                         bool wantOffsets, int32_t offsets[2]);
