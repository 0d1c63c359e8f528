/*
 * Tests the tone curves, which map 8-bit values (0 to 255) and 14-bit values (0 to 16383) either
 * by direct lookup or through tables filled beforehand. Most parameterised curves read their
 * settings from a CImageCorrection owner, so the tests set up the owner first, attach the curve
 * and then refresh its table. Table14 and Table8 do that refresh and read back the full range.
 * Further tests cover chains of curves, the editing and rasterising of point curves, their binary
 * and keyed storage, and the text dump.
 */
#include "HexBytes.h"
#include "LogCapture.h"
#include "MemoryKeyCoder.h"
#include "PythonReference.h"
#include "UCurve.h"
#include "UImageCorrection.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {
// A curve that moves every value by a fixed amount, for checking how chains combine.
class CShiftCurve : public CCurve {
public:
    explicit CShiftCurve(int32_t shift) : fShift(shift) {}
    // One 8-bit step equals 64 steps of the 14-bit scale. The integer division drops the
    // remainder, so a shift of 1 leaves 8-bit values alone and a shift of 1000 moves them by 15.
    int32_t Lookup8(int32_t v) const override { return std::clamp(v + fShift / 64, 0, 255); }
    int32_t Lookup14(int32_t v) const override { return std::clamp(v + fShift, 0, 16383); }
    int32_t fShift;
};

// Refreshes the table before reading, so a changed setting takes effect. The values come through
// Lookup14 and not from the raw table, which is why a disabled curve shows up as the identity here
// although its table may hold something else.
std::vector<uint16_t> Table14(CCurve& curve)
{
    curve.Update14BitTable();
    std::vector<uint16_t> table(kCurve14BitSize);
    for (int32_t i = 0; i < kCurve14BitSize; ++i)
        table[size_t(i)] = uint16_t(curve.Lookup14(i));
    return table;
}

std::vector<uint8_t> Table8(CCurve& curve)
{
    curve.Update8BitTable();
    std::vector<uint8_t> table(kCurve8BitSize);
    for (int32_t i = 0; i < kCurve8BitSize; ++i)
        table[size_t(i)] = uint8_t(curve.Lookup8(i));
    return table;
}

template <class T>
bool IsIdentity(const std::vector<T>& table)
{
    // Compares each entry with its own index, so one routine serves both resolutions. An empty
    // table would pass, but the two helpers above return full-size ones.
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i] != i)
            return false;
    return true;
}

std::string PrintToText(const CCurve& curve, int32_t step, int32_t mode)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&text, &size);
    curve.Print(file, step, 1, 1, mode, nullptr);
    // With open_memstream the text and size variables are only up to date after a flush or close,
    // so the stream is closed before they are read. The buffer then belongs to the caller and is
    // released with free.
    std::fclose(file);
    std::string result(text, size);
    std::free(text);
    return result;
}
}   // namespace

TEST(Curves, NeutralSettingsGiveTheIdentityInBothResolutions)
{
    CImageCorrection owner;   // gamma 2, contrast and brightness 0
    // The cases store factories, so each curve is made fresh inside the loop. The lambdas capture
    // owner by reference and the curves refer to it too, so it has to outlive them.
    const struct {
        const char* fWhat;
        std::function<std::unique_ptr<CCurve>()> fMake;
    } cases[] = {
        {"gamma 2", [&] { auto c = std::make_unique<CGammaCurve>(); c->SetOwner(&owner); return c; }},
        {"contrast and brightness 0", [&] { return std::make_unique<CContrastCurve>(&owner); }},
        {"linear contrast and brightness 0", [&] { auto c = std::make_unique<CContrastBrightnessCurve>(); c->SetOwner(&owner); return c; }},
        {"single point on the diagonal", [&] { return std::make_unique<CSinglePointCurve>(); }},
        {"point curve after Reset", [&] { return std::make_unique<CPointCurve>(); }},
        {"gamma of negative film", [&] { auto c = std::make_unique<CGammaNegCurve>(); c->SetChannel(2, &owner); return c; }},
        {"negative film", [&] { return std::make_unique<CNegativeCurve>(&owner, 158.7f, 100.6f); }},
        {"threshold outside line art", [&] { return std::make_unique<CThresholdCurve>(&owner); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        auto curve = c.fMake();
        EXPECT_TRUE(IsIdentity(Table14(*curve)));
        EXPECT_TRUE(IsIdentity(Table8(*curve)));
    }
}

TEST(Curves, ParameterisedCurvesFollowTheirFormulas)
{
    CImageCorrection owner;
    owner.SetGamma(1.5f);   // p = 0.5, effective gamma 1 - 0.8 x 0.5 = 0.6
    CGammaCurve gamma;
    gamma.SetOwner(&owner);
    // The cast cuts the fraction off: the power gives about 5160.8 and the table holds 5160. In 8
    // bits, input 100 gives about 53.6 and the table holds 53.
    EXPECT_EQ(Table14(gamma)[8192], uint16_t(std::pow(8192 / 16383.0, 1 / 0.6) * 16383));
    EXPECT_EQ(Table8(gamma)[100], uint8_t(std::pow(100 / 255.0, 1 / 0.6) * 255));
    gamma.SetEnabled(false);
    EXPECT_TRUE(IsIdentity(Table14(gamma)));

    owner.SetContrast(50);   // c = 1: -2048 at a quarter, +2048 at three quarters
    CContrastCurve contrast(&owner);
    const auto table = Table14(contrast);
    // A quarter of the range is 4096 and loses 2048; three quarters is 12288 and gains 2048. The
    // ends stay fixed, so contrast alone moves neither black nor white.
    EXPECT_EQ(table[4096], 2048);
    EXPECT_EQ(table[12288], 14336);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[16383], 16383);

    CSinglePointCurve single;
    single.SetPoint(100, 0);
    EXPECT_EQ(Table14(single)[6400], 0);   // through (X, 0): 0 at 64 X
    single.SetEnabled(false);                // the 14-bit lookup passes through, the table stays
    EXPECT_EQ(single.Lookup14(6400), 6400);
    EXPECT_EQ(single.Get14BitTable()[6400], 0);

    // The threshold takes effect in mode 3; in the owner's initial mode the same curve is the
    // identity, as the neutral settings test shows.
    owner.SetMode(3);
    owner.SetThreshold(100);
    CThresholdCurve threshold(&owner);
    // The threshold value itself still gives black and the next value gives white. In 14 bits the
    // limit is 100 x 64 = 6400, so the switch comes between 6400 and 6401.
    EXPECT_EQ(threshold.Lookup8(100), 0);
    EXPECT_EQ(threshold.Lookup8(101), 255);
    EXPECT_EQ(threshold.Lookup14(6400), 0);
    EXPECT_EQ(threshold.Lookup14(6401), 16383);
}

TEST(Curves, HighlightAndShadowEndModes)
{
    // The levels and dot values are set for channel 1, the same channel that SetSource is given
    // below. Both dot values are cut to whole numbers: 51 / 255 of 16383 is 3276.6 and becomes
    // 3276.
    CImageCorrection owner;
    owner.SetShadow(1, 1000);
    owner.SetHighlight(1, 15000);
    owner.SetDotColor(0, 1, 51);    // Dotmax = 51 x 16383 / 255 = 3276
    owner.SetDotColor(1, 1, 204);   // Dotmin = 13106
    CGammaCurve inner;              // gamma 2: the identity
    inner.SetOwner(&owner);
    const struct {
        int32_t fShadowMode, fHighlightMode, fInput, fExpected;
    } cases[] = {
        {0, 0, 0, 3276},       // below the shadow: the shadow dot value
        {1, 0, 500, 1638},     // ramp from black: 500 x 3276 / 1000
        {2, 0, 500, 0},        // other modes: black
        {0, 0, 16383, 13106},  // above the highlight: the highlight dot value
        {0, 1, 16383, 16380},  // ramp to white: 13106 + 3277 x 1383 / 1384
        {0, 2, 15000, 16383},  // white
        {0, 3, 15000, 0},
        {0, 0, 1000, 3276},    // the shadow level maps onto the shadow dot value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fShadowMode << "/" << c.fHighlightMode << " at " << c.fInput);
        // Index 0 selects the shadow end and index 1 the highlight end. Both are set before the
        // table is refreshed, and a new curve for each case keeps one case from showing through in
        // the next.
        owner.SetEndPoint(0, c.fShadowMode);
        owner.SetEndPoint(1, c.fHighlightMode);
        CHighShadowCurve curve;
        curve.SetSource(1, &owner, &inner);
        curve.Update14BitTable();
        EXPECT_EQ(curve.Lookup14(c.fInput), c.fExpected);
    }
    // With the histogram switched off the curve is its inner curve up to the top value.
    owner.SetApplyHistogram(false);
    CHighShadowCurve off;
    off.SetSource(1, &owner, &inner);
    EXPECT_TRUE(IsIdentity(Table14(off)));
}

TEST(Curves, AggregateChainsUpToThirtyMembers)
{
    // The chain is given bare pointers, so the vector keeps ownership and is declared first, which
    // makes it outlive the chain.
    std::vector<std::unique_ptr<CShiftCurve>> members;
    CAggregateCurve chain;
    for (int32_t k = 0; k < 31; ++k) {
        members.push_back(std::make_unique<CShiftCurve>(1));
        chain.AddCurve(members.back().get(), CAggregateCurve::eCompose);
    }
    EXPECT_EQ(chain.GetCount(), 30);   // the 31st is ignored
    // Thirty shifts of 1 turn 100 into 130. Near the top the result stops at 16383 instead of
    // reaching 16410.
    EXPECT_EQ(chain.Lookup14(100), 130);
    EXPECT_EQ(chain.Lookup14(16380), 16383);

    // Adding and subtracting read their member at the value the last composing member left.
    CShiftCurve plus1000(1000), identity(0);
    CAggregateCurve mixed;
    mixed.AddCurve(&plus1000, CAggregateCurve::eCompose);    // r = base = v + 1000
    mixed.AddCurve(&identity, CAggregateCurve::eAdd);        // r = 2 (v + 1000)
    mixed.AddCurve(&plus1000, CAggregateCurve::eSubtract);   // r - (v + 2000)
    mixed.AddCurve(&plus1000, 7);                            // unknown operation: skipped
    // For 3000 the base is 4000. Adding identity(4000) gives 8000, and subtracting plus1000(4000)
    // = 5000 leaves 3000.
    EXPECT_EQ(mixed.Lookup14(3000), 8000 - 5000);
    EXPECT_EQ(mixed.Lookup14(0), 0);   // 2000 - 2000

    // The sum of two curves stays within the table range in both resolutions.
    CAggregateCurve sum;
    sum.AddCurve(&identity, CAggregateCurve::eCompose);
    sum.AddCurve(&identity, CAggregateCurve::eAdd);
    // The plain sums would be 20000 and 400, beyond the last table index, so they are limited to
    // 16383 and 255.
    EXPECT_EQ(sum.Lookup14(10000), 16383);
    EXPECT_EQ(sum.Lookup8(200), 255);
    uint16_t table[kCurve14BitSize];
    sum.Fill14BitTable(table);
    EXPECT_EQ(*std::max_element(table, table + kCurve14BitSize), 16383);

    // A curve added and subtracted again cancels, even where the sum passes the top.
    CAggregateCurve cancel;
    cancel.AddCurve(&identity, CAggregateCurve::eCompose);
    cancel.AddCurve(&identity, CAggregateCurve::eAdd);
    cancel.AddCurve(&identity, CAggregateCurve::eSubtract);
    for (int32_t v : {0, 5000, 12000, 16383})
        EXPECT_EQ(cancel.Lookup14(v), v) << v;
    for (int32_t v : {0, 100, 200, 255})
        EXPECT_EQ(cancel.Lookup8(v), v) << v;
}

TEST(PointCurve, EditsKeepTenOrderedPointsWithDistinctX)
{
    CPointCurve curve;
    // A new curve already holds (0, 0) and (255, 255), so the first added point gets index 1. The
    // return value is the index, or -1 when the X is taken or the curve is full.
    EXPECT_EQ(curve.AddPointXY(128, 90, 1.0), 1);
    EXPECT_EQ(curve.AddPointXY(128, 10, 1.0), -1);
    EXPECT_EQ(curve.FindPoint(128), 1);
    // Three points exist at this stage, so the loop adds seven, with X from 10 to 70. It ends on
    // the point count, so it would not stop by itself if these additions failed.
    for (uint8_t x = 10; curve.GetNumPoints() < CPointCurve::kMaxPoints; x += 10)
        curve.AddPointXY(x, x, 1.0);
    EXPECT_EQ(curve.AddPointXY(250, 250, 1.0), -1);
    for (int32_t k = 1; k < curve.GetNumPoints(); ++k)
        EXPECT_LT(curve.GetPoint(k - 1).fX, curve.GetPoint(k).fX);
    curve.RemovePoint(42);   // ignored
    curve.RemovePoint(0);
    EXPECT_EQ(curve.GetNumPoints(), 9);
    // Nine points occupy indices 0 to 8, so index 9 lies past the end and yields the default point
    // with X 0 and DY 1.0.
    EXPECT_EQ(CCurvePoint(curve, 9).fX, 0);
    EXPECT_EQ(CCurvePoint(curve, 9).fDY, 1.0);
    curve.Reset();
    EXPECT_EQ(curve.GetNumPoints(), 2);
    EXPECT_EQ(curve.GetTag(), -1);
    EXPECT_TRUE(IsIdentity(Table14(curve)));
}

// The tables of the point curve against a rasteriser of the same construction written from
// scratch: Bernstein polynomials in place of the B-spline recursion, whole-number Python.
TEST(PointCurve, TablesMatchAnIndependentRasteriser)
{
    // The sets cover both construction paths. The third lies on the diagonal with more than two
    // points: its 14-bit table is drawn straight, but its 8-bit table still follows the
    // polynomial, whose rounding can differ from the identity.
    const std::vector<std::vector<std::pair<int, int>>> sets = {
        {{0, 0}, {255, 255}},
        {{0, 30}, {255, 200}},
        {{0, 0}, {64, 64}, {200, 200}, {255, 255}},
        {{0, 0}, {64, 100}, {192, 160}, {255, 255}},
        {{0, 20}, {128, 128}, {255, 230}},
        {{30, 10}, {100, 200}, {220, 240}},
        {{0, 0}, {20, 40}, {50, 60}, {80, 70}, {110, 150}, {140, 130}, {170, 200}, {200, 190}, {230, 250}, {255, 255}},
    };
    // Up to two points are joined by straight lines; more points act as control points of a
    // polynomial sampled at top - 1 steps, with the gaps between samples filled linearly. The div
    // helper rounds towards zero as C++ does, where Python's own // rounds down. In the straight
    // path 255 maps to the top value, because 64 x 255 = 16320 would miss 16383. Each set prints
    // its 14-bit table first and its 8-bit table second, the order in which the results are read
    // back.
    std::string script = R"(
import math
def div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q
def table(points, scale, top, bezier):
    n = len(points)
    out = [None] * (top + 1)
    if bezier:
        def at(t):
            sx = sy = 0
            for i, (x, y) in enumerate(points):
                b = math.comb(n - 1, i) * t ** i * (1 - t) ** (n - 1 - i)
                sx += int(scale * x * b)
                sy += int(scale * y * b)
            return min(max(sx, 0), top), min(max(sy, 0), top)
        dt, t, xe, ye = 1.0 / top, 0.0, 0, 0
        for k in range(1, top):
            t += dt
            x, y = at(t)
            if x > xe:
                for j in range(xe, x + 1):
                    out[j] = ye + div((j - xe) * (y - ye), x - xe)
            xe, ye = x, y
        if xe <= top - 1:
            s = 0
            for j in range(xe, top + 1):
                out[j] = ye + s // (top - xe)
                s += top - ye
    else:
        lv = lambda v: top if v == 255 else scale * v
        for (x0, y0), (x1, y1) in zip(points, points[1:]):
            x0, y0, x1, y1 = scale * x0, scale * y0, lv(x1), lv(y1)
            for i in range(x0, x1 + 1):
                out[i] = y0 + div((i - x0) * (y1 - y0), x1 - x0)
    return out
for points in SETS:
    diagonal = all(x == y for x, y in points)
    print(*table(points, 64, 16383, len(points) > 2 and not diagonal))
    print(*table(points, 1, 255, len(points) > 2))
)";
    // Builds a Python list of lists of tuples. The trailing commas are legal there.
    std::string sets_text = "[";
    for (const auto& set : sets) {
        sets_text += "[";
        for (const auto& [x, y] : set)
            sets_text += "(" + std::to_string(x) + "," + std::to_string(y) + "),";
        sets_text += "],";
    }
    script.replace(script.find("SETS"), 4, sets_text + "]");
    std::string output;
    ASSERT_TRUE(RunPython(script, output));
    const auto values = ParseValues<int>(output);
    // Each set contributes 16384 + 256 = 16640 values. A shorter output has to stop the test here,
    // because the comparisons below read at fixed offsets without checking.
    ASSERT_EQ(values.size(), sets.size() * (16384 + 256));
    size_t at = 0;
    for (const auto& set : sets) {
        SCOPED_TRACE(testing::Message() << set.size() << " points from (" << set[0].first << ", " << set[0].second << ")");
        CPointCurve curve;
        std::vector<CCurvePoint> points;
        for (const auto& [x, y] : set)
            points.emplace_back(uint8_t(x), uint8_t(y));
        // SetPoints takes the sets as they are, including those whose first point is not at X 0,
        // which replaces the two points of a new curve.
        curve.SetPoints(int32_t(points.size()), points.data());
        const auto t14 = Table14(curve);
        const auto t8 = Table8(curve);
        EXPECT_TRUE(std::equal(t14.begin(), t14.end(), values.begin() + long(at)));
        at += 16384;
        EXPECT_TRUE(std::equal(t8.begin(), t8.end(), values.begin() + long(at)));
        at += 256;
    }
}

TEST(PointCurve, EveryTableEntryIsWrittenWhateverThePoints)
{
    const struct {
        const char* fWhat;
        std::vector<CCurvePoint> fPoints;
    } cases[] = {
        {"two points inside the range", {{64, 32}, {192, 224}}},
        {"one point", {{100, 50}}},
        {"one point at the top", {{255, 120}}},
        {"repeated X", {{0, 0}, {100, 50}, {100, 60}, {255, 255}}},
        {"points out of order", {{0, 0}, {200, 100}, {50, 120}, {255, 255}}},
        {"no points", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CPointCurve curve;
        curve.SetPoints(int32_t(c.fPoints.size()), c.fPoints.data());
        // 0xFFFF lies above the 14-bit range, so an entry that was not written fails the maximum
        // check below.
        std::vector<uint16_t> t14(kCurve14BitSize, 0xFFFF);
        curve.Fill14BitTable(t14.data());
        EXPECT_LE(*std::max_element(t14.begin(), t14.end()), 16383);
        // In 8 bits there is no spare value to mark an unwritten entry. Two fills over different
        // patterns serve instead: a skipped entry would keep 0xAA in one buffer and 0x55 in the
        // other.
        std::vector<uint8_t> first(kCurve8BitSize, 0xAA), second(kCurve8BitSize, 0x55);
        curve.Fill8BitTable(first.data());
        curve.Fill8BitTable(second.data());
        EXPECT_EQ(first, second);   // nothing of the buffer's old content shows through
    }
    // Two points inside the range: straight from (0, 0) to the first and from the last to the top.
    CPointCurve inner;
    const CCurvePoint two[] = {{64, 32}, {192, 224}};
    inner.SetPoints(2, two);
    const auto t14 = Table14(inner);
    EXPECT_EQ(t14[0], 0);
    // The first point is (4096, 2048) on the 14-bit scale, so halfway to it the line gives 2048 x
    // 2048 / 4096 = 1024.
    EXPECT_EQ(t14[2048], 1024);
    EXPECT_EQ(t14[16383], 16383);
}

TEST(PointCurve, BinaryRecordRoundTripsAndRefusesImpossibleCounts)
{
    CPointCurve curve;
    curve.AddPointXY(128, 100, 1.7);
    curve.SetTag(5);
    uint8_t block[64] = {};
    CStreamDirectMemory out(block, sizeof block);
    out.SetByteOrder(true);
    curve.WriteTo(out);
    // After the leading 01 comes the count as two bytes, then X, Y and a four-byte float DY for
    // each point, and last the tag in two bytes. That is 1 + 2 + 3 x 6 + 2 = 23 bytes, high byte
    // first.
    EXPECT_EQ(ToHex(block, out.GetPosition()),
              "01 00 03 00 00 3F 80 00 00 80 64 3F D9 99 9A FF FF 3F 80 00 00 00 05");

    CPointCurve back;
    CStreamDirectMemory in(block, out.GetPosition());
    in.SetByteOrder(true);
    ASSERT_TRUE(back.ReadFrom(in));
    EXPECT_EQ(back.GetNumPoints(), 3);
    EXPECT_EQ(back.GetTag(), 5);
    // DY is stored in single precision, so 1.7 comes back as the nearest float and does not equal
    // the double 1.7.
    EXPECT_EQ(back.GetPoint(1).fDY, double(1.7f));
    EXPECT_EQ(Table14(back), Table14(curve));

    for (const char* bytes : {"01 00 0B", "01 FF FF"}) {   // 11 points, -1 points
        SCOPED_TRACE(bytes);
        auto damaged = Hex(std::string("00 00 00 40 ") + bytes);   // framed, 64 bytes claimed
        // Four length bytes, the 64 bytes they announce and two bytes beyond the frame. The last
        // byte makes the trailing 16-bit value 0x002A, which shows where the reader stands
        // afterwards.
        damaged.resize(4 + 64 + 2, 0);
        damaged[damaged.size() - 1] = 0x2A;                        // what follows the frame
        CStreamDirectMemory stream(damaged.data(), uint32_t(damaged.size()));
        stream.SetByteOrder(true);
        CPointCurve target;
        // Gives the target a third point, so that a failed read which reset or partly changed the
        // curve would be noticed.
        target.AddPointXY(60, 70, 1.0);
        TakeLogEntries();
        EXPECT_FALSE(target.ReadFromWithLength(stream));
        EXPECT_TRUE(LogHas(TakeLogEntries(), "CPointCurve::ReadFrom"));
        EXPECT_EQ(target.GetNumPoints(), 3);            // the curve is as it was
        EXPECT_EQ(stream.ReadInt16(), 0x2A);            // and the reader is past the frame
    }
}

TEST(PointCurve, KeyedFormHoldsOnlyThePoints)
{
    CPointCurve curve;
    curve.AddPointXY(128, 100, 1.7);
    curve.SetTag(9);
    CMemoryKeyCoder coder;
    curve.Encode(coder);
    EXPECT_EQ(coder.GetKeys(), std::vector<std::string>{"Points"});
    const auto points = coder.GetCoderArray("Points");
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[1]->GetKeys(), (std::vector<std::string>{"DY", "X", "Y"}));

    CPointCurve back;
    back.Decode(coder);
    EXPECT_EQ(back.GetNumPoints(), 3);
    EXPECT_EQ(back.GetPoint(1).fX, 128);
    EXPECT_EQ(back.GetPoint(1).fY, 100);
    EXPECT_EQ(back.GetPoint(1).fDY, 1.0);   // DY travels as an integer
    // The tag 9 is not among the keys, so the decoded curve has the tag of a reset one.
    EXPECT_EQ(back.GetTag(), -1);

    // A stored array of more than ten points gives the first ten.
    std::vector<CCurvePoint> many;
    for (int k = 0; k < 12; ++k)
        many.emplace_back(uint8_t(20 * k), uint8_t(20 * k));
    std::vector<const CStreamable*> records;
    // The addresses are collected only after many is complete, because growing the vector could
    // move its elements and leave the pointers dangling.
    for (const auto& p : many)
        records.push_back(&p);
    CMemoryKeyCoder large;
    large.PutObjectArray("Points", records.data(), records.size());
    back.Decode(large);
    EXPECT_EQ(back.GetNumPoints(), 10);
    // The twelve points have X from 0 to 220 in steps of 20, so the tenth, at index 9, has X 9 x
    // 20 = 180.
    EXPECT_EQ(back.GetPoint(9).fX, 180);
}

TEST(Curves, SnapshotDifferenceAndTextDump)
{
    CPointCurve curve;
    // The snapshot has to be taken before the edit. It holds the identity here, so the later
    // difference at 128 is simply the new value minus 128.
    curve.TakeSnapshot();
    curve.AddPointXY(128, 160, 1.0);
    curve.Update8BitTable();
    // The middle point is a control point that the curve need not pass through, so the rise is
    // read from the table and not assumed to be 160 - 128 = 32.
    const int32_t d = curve.Lookup8(128) - 128;
    ASSERT_GT(d, 0);
    uint8_t raised[256], lowered[256];
    curve.MakeDifferenceTable(raised, false);
    curve.MakeDifferenceTable(lowered, true);
    EXPECT_EQ(raised[128], 128 + d);
    // The flag turns the sign of the difference around: the same change d is drawn below the
    // diagonal instead of above it.
    EXPECT_EQ(lowered[128], 128 - d);
    EXPECT_EQ(raised[255], 255);

    CImageCorrection owner;
    CGammaCurve gamma;
    gamma.SetOwner(&owner);
    gamma.Update14BitTable();
    const std::string text = PrintToText(gamma, 8192, 0);
    // The dump shows the effective gamma, which is 1 for the owner's setting of 2. A step of 8192
    // over 16384 entries prints two values, for inputs 0 and 8192.
    EXPECT_EQ(text, "\n\nEj cross\tLevel 1, No 1\nParameters:\tGamma 1.00e+00\n0\t8192\t\n");
    CAggregateCurve chain;
    chain.AddCurve(&gamma, CAggregateCurve::eCompose);
    chain.AddCurve(&curve, CAggregateCurve::eCompose);
    const std::string members = PrintToText(chain, 4096, 1);
    EXPECT_NE(members.find("Contain 2 curves\n"), std::string::npos);
    // Members of a chain are printed one level deeper than the chain and numbered from 1 in the
    // order they were added, so the point curve appears as Level 2, No 2.
    EXPECT_NE(members.find("Ej cross\tLevel 2, No 2\nParameters:\tNumOfPoints (X,Y): 3\t(0 , 0)\t(128 , 160)\t(255 , 255)\t\n"),
              std::string::npos);
}
