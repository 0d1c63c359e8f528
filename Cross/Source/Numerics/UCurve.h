#pragma once
// Tone curves: each maps a tone value to a tone value in 8-bit (0-255) and 14-bit (0-16383)
// resolution, answers single lookups and fills whole tables. Buffered curves keep both tables
// and answer lookups from them. The adjustment record owns the curves of an image, hands itself
// to the parameterised ones as their owner, chains them in aggregates and updates them after a
// change of settings; only the user's point curves persist anything beyond the version byte.
#include "UStreamable.h"

#include <cstdint>
#include <cstdio>
#include <memory>

class CImageCorrection;

constexpr int32_t kCurve8BitSize = 256;
constexpr int32_t kCurve14BitSize = 16384;
constexpr int32_t kCurve8BitMax = kCurve8BitSize - 1;
constexpr int32_t kCurve14BitMax = kCurve14BitSize - 1;

class CCurve : public CStreamable {
public:
    CCurve();
    ~CCurve() override;

    // Enabled: table[i] = the lookup of i; disabled: the identity.
    virtual void Fill8BitTable(uint8_t* table) const;
    virtual void Fill14BitTable(uint16_t* table) const;
    virtual void Reset() {}
    virtual int32_t Lookup8(int32_t v) const = 0;
    virtual int32_t Lookup14To8(int32_t v) const;
    virtual int32_t Lookup14(int32_t v) const = 0;
    virtual void Update14BitTable() {}
    virtual void Update8BitTable() {}
    // A text dump of the curve: header, parameters and, when asked, its 14-bit values at every
    // `step`. Mode 1 dumps members too; mode 2 shows an aggregate's chain after each member over
    // `values` (one input per sample), or over the sample positions when none are given.
    virtual void Print(FILE* file, int32_t step, int32_t level, int32_t number, int32_t mode,
                       const int32_t* values) const;
    virtual void SetEnabled(bool flag);

    bool IsEnabled() const { return fEnabled; }
    // Keeps the current 8-bit table, to show later how far an edit moved the curve.
    void TakeSnapshot();
    // out[i] = i + d (or i - d when negated), d being the change of the 8-bit lookup since the
    // snapshot, limited to 0-255. Nothing without a snapshot.
    void MakeDifferenceTable(uint8_t* out, bool negate) const;

protected:
    virtual void PrintParameters(FILE* file) const {}
    static void PrintHeader(FILE* file, int32_t level, int32_t number);
    static bool WritesHeader(int32_t level, int32_t mode) { return mode < 2 || level == 1; }
    void PrintValues(FILE* file, int32_t step, int32_t level, int32_t mode) const;

    bool fEnabled = true;
    std::unique_ptr<uint8_t[]> fSnapshot;
};

// A curve that keeps its 8-bit and 14-bit tables; both are valid from an update until the
// curve changes. A lookup before the first update reads the identity.
class CBufferedCurve : public CCurve {
public:
    CBufferedCurve();
    ~CBufferedCurve() override;

    int32_t Lookup8(int32_t v) const override { return f8BitTable ? f8BitTable[v] : v; }
    int32_t Lookup14To8(int32_t v) const override { return f14BitTable ? (f14BitTable[v] >> 6) & 0xFF : (v >> 6) & 0xFF; }
    int32_t Lookup14(int32_t v) const override { return f14BitTable ? f14BitTable[v] : v; }
    void Update14BitTable() override;
    void Update8BitTable() override;
    void SetEnabled(bool flag) override;

    const uint8_t* Get8BitTable() const { return f8BitTable.get(); }
    const uint16_t* Get14BitTable() const { return f14BitTable.get(); }
    void Invalidate() { f8BitValid = f14BitValid = false; }
    bool Is8BitValid() const { return f8BitValid; }
    bool Is14BitValid() const { return f14BitValid; }

protected:
    // Fills the table through Fill...BitTable, allocating it first when absent. An allocation
    // that fails leaves the table absent and the valid flag as it was.
    void Build8BitTable();
    void Build14BitTable();

    std::unique_ptr<uint8_t[]> f8BitTable;
    std::unique_ptr<uint16_t[]> f14BitTable;
    bool f8BitValid = false;
    bool f14BitValid = false;
};

// The gamma of the histogram tool: with g the owner's gamma and p = g - 1, the exponent is
// 1 / p for p >= 1 and 1 / (1 - 0.8 (1 - p)) below; gamma 2 is the identity.
class CGammaCurve : public CBufferedCurve {
public:
    CGammaCurve() = default;
    ~CGammaCurve() override;
    void SetOwner(const CImageCorrection* owner) { fOwner = owner; }
    void Fill8BitTable(uint8_t* table) const override;
    void Fill14BitTable(uint16_t* table) const override;
    double GetEffectiveGamma() const;

protected:
    void PrintParameters(FILE* file) const override;
    const CImageCorrection* fOwner = nullptr;
};

// The gamma of negative film: the identity in both tables; its settings only show in the dump.
class CGammaNegCurve : public CBufferedCurve {
public:
    CGammaNegCurve() = default;
    ~CGammaNegCurve() override;
    void SetChannel(int32_t channel, const CImageCorrection* owner)
    {
        fChannel = channel;
        fOwner = owner;
    }
    void Fill8BitTable(uint8_t* table) const override;
    void Fill14BitTable(uint16_t* table) const override;

protected:
    void PrintParameters(FILE* file) const override;
    const CImageCorrection* fOwner = nullptr;
    int32_t fChannel = 0;
};

// The negative-film curve: the identity in both tables; (X1, Y1) only show in the dump.
class CNegativeCurve : public CBufferedCurve {
public:
    CNegativeCurve(const CImageCorrection* owner, float x1, float y1) : fOwner(owner), fX1(x1), fY1(y1) {}
    ~CNegativeCurve() override;
    void Fill8BitTable(uint8_t* table) const override;
    void Fill14BitTable(uint16_t* table) const override;

protected:
    void PrintParameters(FILE* file) const override;
    const CImageCorrection* fOwner;
    float fX1;
    float fY1;
};

// Contrast and brightness of the exposure tool: contrast bends the curve about the middle,
// brightness lifts the lower half (or lowers the upper half) linearly.
class CContrastCurve : public CBufferedCurve {
public:
    explicit CContrastCurve(const CImageCorrection* owner) : fOwner(owner) {}
    ~CContrastCurve() override;
    void Fill8BitTable(uint8_t* table) const override;
    void Fill14BitTable(uint16_t* table) const override;

protected:
    void PrintParameters(FILE* file) const override;
    const CImageCorrection* fOwner;
};

// A two-piece quadratic through (0, 0), the control point and the top, with slope 1 at the
// control point. Used for the gray balance and the gradation sliders.
class CSinglePointCurve : public CBufferedCurve {
public:
    CSinglePointCurve() = default;
    ~CSinglePointCurve() override;
    int32_t Lookup14(int32_t v) const override { return fUseTable ? CBufferedCurve::Lookup14(v) : v; }
    void Fill8BitTable(uint8_t* table) const override;
    void Fill14BitTable(uint16_t* table) const override;
    // Switches the 14-bit lookup between the table and the identity; the tables stay valid.
    void SetEnabled(bool flag) override { fUseTable = flag; }
    // 8-bit units; the tables follow at the next update.
    void SetPoint(float x, float y)
    {
        fX = x;
        fY = y;
    }
    float GetX() const { return fX; }
    float GetY() const { return fY; }

protected:
    void PrintParameters(FILE* file) const override;
    bool fUseTable = true;
    float fX = 128.0f;
    float fY = 128.0f;
};

class CPointCurve;

// One control point of a point curve, in 8-bit units. DY is kept and persisted; nothing
// evaluates it.
class CCurvePoint : public CStreamable {
public:
    CCurvePoint() = default;
    CCurvePoint(uint8_t x, uint8_t y, double dy = 1.0) : fX(x), fY(y), fDY(dy) {}
    // A copy of point i of the curve; (0, 0) with DY 1 when there is no such point.
    CCurvePoint(const CPointCurve& curve, int32_t i);
    CCurvePoint(const CCurvePoint&) = default;
    CCurvePoint& operator=(const CCurvePoint&) = default;
    ~CCurvePoint() override;

    // Keys "X", "Y" and "DY" (DY as a truncated integer); no "streamableVersion".
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    uint8_t fX = 0;
    uint8_t fY = 0;
    double fDY = 1.0;
};

// The user's gradation curve through up to ten control points kept in order of X. Through
// points on the diagonal, or through two points or fewer, the 14-bit table joins the points by
// straight segments; otherwise it is the Bezier curve with the points as control polygon.
// Either way the table runs from (0, 0) to the first point and from the last point to the top,
// so every entry is defined.
class CPointCurve : public CBufferedCurve {
public:
    static constexpr int32_t kMaxPoints = 10;

    CPointCurve();
    ~CPointCurve() override;

    // Version byte, count (16-bit), then X (8-bit), Y (8-bit) and DY (float) per point, then
    // the tag (16-bit). A count outside 0-10 is refused and leaves the curve as it was.
    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    int32_t GetSubVersion() const override { return 3; }
    // The key "Points" with one keyed record per point; no "streamableVersion", no tag.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    void Fill8BitTable(uint8_t* table) const override;
    void Fill14BitTable(uint16_t* table) const override;
    // Rebuilds a table only while it is not valid.
    void Update14BitTable() override;
    void Update8BitTable() override;
    // The points (0, 0) and (255, 255), tag -1, and a valid identity 8-bit table.
    void Reset() override;

    // The new point's index, or -1 when ten points are present or one has the same X.
    int32_t AddPoint(const CCurvePoint& point);
    int32_t AddPointXY(uint8_t x, uint8_t y, double dy);
    // Shifts the later points down; an index outside the points is ignored.
    void RemovePoint(int32_t i);
    int32_t FindPoint(uint8_t x) const;
    // Copies the first n points (at most ten) in the given order.
    void SetPoints(int32_t n, const CCurvePoint* points);
    // Moves an existing point and refreshes the 8-bit table.
    void SetPointXY(int32_t i, uint8_t x, uint8_t y);
    int32_t GetNumPoints() const { return fNumPoints; }
    const CCurvePoint& GetPoint(int32_t i) const { return fPoints[i]; }
    int16_t GetTag() const { return fTag; }
    void SetTag(int16_t tag) { fTag = tag; }
    uint16_t GetFlags() const { return fFlags; }
    void SetFlags(uint16_t flags) { fFlags = flags; }

    // y = c1 x + c2 x^2 + c3 x^3 through the origin and the next two (three points) or three
    // points (otherwise), coordinates multiplied by the scale.
    void FitPolynomial(float scale);
    int32_t EvaluatePolynomial(float v, float scale) const;

protected:
    void PrintParameters(FILE* file) const override;

private:
    template <class T>
    void FillTable(T* table, int32_t scale, int32_t top, bool bezier) const;
    void FillSegments(int32_t* table, int32_t scale, int32_t top) const;
    void FillBezier(int32_t* table, int32_t scale, int32_t top) const;
    bool AllOnDiagonal() const;

    CCurvePoint fPoints[kMaxPoints];
    int16_t fNumPoints = 0;
    int16_t fTag = -1;
    float fCoefficients[3] = {};
    uint16_t fFlags = 0;
};

// A straight line from the owner's contrast and brightness, v x a + b, without tables of its
// own.
class CContrastBrightnessCurve : public CCurve {
public:
    CContrastBrightnessCurve() = default;
    ~CContrastBrightnessCurve() override;
    int32_t Lookup8(int32_t v) const override { return Lookup14To8(v * 64); }
    int32_t Lookup14(int32_t v) const override;
    void Update14BitTable() override { Recompute(); }
    void Update8BitTable() override { Recompute(); }
    void SetOwner(const CImageCorrection* owner);
    float GetA() const { return fA; }
    float GetB() const { return fB; }

protected:
    void PrintParameters(FILE* file) const override;

private:
    void Recompute();
    const CImageCorrection* fOwner = nullptr;
    float fA = 1.0f;
    float fB = 0.0f;
};

// The histogram levels of one channel: input between the shadow and highlight levels runs
// through the inner curve onto the range between the two dot values; below and above, the end
// modes decide (0 the dot value, 1 a linear ramp to black or white, 2 white above).
class CHighShadowCurve : public CCurve {
public:
    CHighShadowCurve() = default;
    ~CHighShadowCurve() override;
    int32_t Lookup8(int32_t v) const override;
    int32_t Lookup14(int32_t v) const override;
    void Update14BitTable() override;
    void Update8BitTable() override;
    void Print(FILE* file, int32_t step, int32_t level, int32_t number, int32_t mode,
               const int32_t* values) const override;
    // The inner curve stays the caller's.
    void SetSource(int32_t channel, const CImageCorrection* owner, CCurve* inner)
    {
        fChannel = channel;
        fOwner = owner;
        fInner = inner;
    }

protected:
    void PrintParameters(FILE* file) const override;

private:
    void Recompute();
    const CImageCorrection* fOwner = nullptr;
    int32_t fChannel = 1;
    CCurve* fInner = nullptr;
    uint16_t fShadow = 0;
    uint16_t fHighlight = 0;
    uint16_t fDotmax = 0;       // output at the shadow level
    uint16_t fDotmin = 16384;   // output at the highlight level
    float fXScale = 1.0f;
    float fYScale = 1.0f;
    int32_t fShadowMode = 0;
    int32_t fHighlightMode = 0;
};

// A chain of up to 30 curves that the aggregate does not own. Each member composes (0), adds
// (1) or subtracts (2); adding and subtracting read the member at the value left by the last
// composing member. A sum may pass the top until a later step brings it back; what a composing
// member reads, and the result, stay within the table range.
class CAggregateCurve : public CCurve {
public:
    static constexpr int32_t kMaxMembers = 30;
    enum { eCompose = 0, eAdd = 1, eSubtract = 2 };

    CAggregateCurve() = default;
    ~CAggregateCurve() override;
    int32_t Lookup8(int32_t v) const override;
    int32_t Lookup14(int32_t v) const override;
    void Update14BitTable() override;
    void Update8BitTable() override;
    void Print(FILE* file, int32_t step, int32_t level, int32_t number, int32_t mode,
               const int32_t* values) const override;

    // With 30 members present the call is ignored.
    void AddCurve(CCurve* curve, int32_t operation);
    CCurve* GetCurve(int32_t i) const { return i >= 0 && i < fCount ? fMembers[i].fCurve : nullptr; }
    int32_t GetCount() const { return fCount; }
    void Clear() { fCount = 0; }

protected:
    void PrintParameters(FILE* file) const override;

private:
    // The chain's 14-bit value over its first `members` members.
    int32_t Chain14(int32_t v, int32_t members) const;

    struct sMember {
        CCurve* fCurve;
        int32_t fOperation;
    };
    sMember fMembers[kMaxMembers] = {};
    int16_t fCount = 0;
};

// Line art: everything above the owner's threshold is white, the rest black; other image modes
// pass the value through.
class CThresholdCurve : public CCurve {
public:
    explicit CThresholdCurve(const CImageCorrection* owner) : fOwner(owner) {}
    ~CThresholdCurve() override;
    int32_t Lookup8(int32_t v) const override;
    int32_t Lookup14(int32_t v) const override;

private:
    bool IsLineArt() const;
    const CImageCorrection* fOwner;
};
