// Dust points: their values, gain maps and keyed form, the mapping of a dust list into the frame
// of a development, and the stored gain maps applied to previews.
#include "MemoryFileStream.h"
#include "MemoryKeyCoder.h"
#include "RecordingKeyCoder.h"
#include "UDustPoint.h"
#include "UGeometry.h"
#include "UKeyCoderMac.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {
CDustPoint Spot()
{
    CDustPoint point(2, 10.5, 20.25, 3, 0.5);
    point.GainMap = {1.0f, 1.25f, 1.5f, 2.0f};
    return point;
}

// The settings as they come back from a file: written as an XML property list and read again.
std::unique_ptr<CKeyCoderMac> ThroughXml(const CKeyCoderMac& written)
{
    CMemoryFileStream out(true);
    EXPECT_EQ(written.WriteToStream(out, false), 0);
    CMemoryFileStream in(true, out.Bytes());
    return std::make_unique<CKeyCoderMac>(in, uint32_t(out.Bytes().size()));
}

std::vector<float> RadialMap(int32_t side, double centre)
{
    std::vector<float> map(size_t(side) * size_t(side));
    for (int32_t i = 0; i < side; ++i)
        for (int32_t j = 0; j < side; ++j)
            map[size_t(i * side + j)] = float(1.0 + 0.1 * std::hypot(i - centre, j - centre));
    return map;
}
}   // namespace

// Written settings carry no gain map unless the point asks for it; settings that carry one are
// read, and decoding drops what the point had.
TEST(DustPoint, KeyedForm)
{
    CDustPoint point = Spot();
    CRecordingKeyCoder written;
    point.Encode(written);
    EXPECT_EQ(written.fLines, (std::vector<std::string>{"streamableVersion=1", "X=10.5", "Y=20.25", "Radius=3",
                                                        "Amount=0.5", "Type=2"}));
    EXPECT_EQ(point.GetStreamSize(false), CStreamable().GetStreamSize(false));

    for (const bool store : {false, true}) {
        SCOPED_TRACE(store);
        point.fStoreGainMap = store;
        CKeyCoderMac coder;
        point.Encode(coder);
        CDustPoint read;
        read.GainMap = {9.0f};
        read.fGainMapPending = true;
        read.Decode(*ThroughXml(coder));
        EXPECT_EQ(read.X, 10.5);
        EXPECT_EQ(read.Y, 20.25);
        EXPECT_EQ(read.Radius, 3);
        EXPECT_EQ(read.Amount, 0.5);
        EXPECT_EQ(read.Type, 2);
        EXPECT_EQ(read.GainMap, store ? point.GainMap : std::vector<float>());
        EXPECT_FALSE(read.fStoreGainMap);
        EXPECT_FALSE(read.fGainMapPending);
    }
}

// A gain map from a file is kept only as a square of whole factors no wider than the cap; any
// other block leaves the point without a map and reads nothing beyond it.
TEST(DustPoint, DecodedGainMapsMustBeWholeSquares)
{
    constexpr uint32_t kCap = CDustPoint::kMaxGainMapSide;
    struct sCase {
        const char* fName;
        uint64_t fBytes;
        bool fKept;
    } cases[] = {
        {"one factor", 4, true},
        {"3 x 3", 36, true},
        {"a torn factor", 6, false},
        {"a square and a byte", 37, false},
        {"two factors", 8, false},
        {"twelve factors", 48, false},
        {"empty block", 0, false},
        {"cap x cap", uint64_t(kCap) * kCap * 4, true},
        {"one side beyond the cap", uint64_t(kCap + 1) * (kCap + 1) * 4, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CKeyCoderMac coder;
        Spot().Encode(coder);
        std::vector<uint8_t> bytes(c.fBytes, 0);
        for (size_t k = 0; k + 4 <= bytes.size(); k += 4)
            bytes[k + 3] = 0x3F;   // about 0.5
        coder.PutData("GainMap", bytes.data(), bytes.size());
        CDustPoint read;
        read.Decode(coder);
        uint32_t count = 7;
        const float* map = read.GetGainMap(count);
        EXPECT_EQ(count, c.fKept ? c.fBytes / 4 : 0);
        EXPECT_EQ(map != nullptr, c.fKept);
        EXPECT_EQ(read.X, 10.5);
    }
    // A key of another kind is no map either.
    CKeyCoderMac coder;
    Spot().Encode(coder);
    coder.PutString("GainMap", "1234567890123456");
    CDustPoint read;
    read.Decode(coder);
    EXPECT_TRUE(read.GainMap.empty());
}

// Every setter keeps the map while its value stays and drops it (with the pending request) once
// the value changes.
TEST(DustPoint, SettersDropTheGainMapOnlyOnChange)
{
    struct sCase {
        const char* fName;
        void (*fChange)(CDustPoint&);
        bool fKept;
    } cases[] = {
        {"same position", [](CDustPoint& p) { p.SetPosition(10.5, 20.25); }, true},
        {"moved right", [](CDustPoint& p) { p.SetPosition(10.5000001, 20.25); }, false},
        {"moved down", [](CDustPoint& p) { p.SetPosition(10.5, 21); }, false},
        {"same radius", [](CDustPoint& p) { p.SetRadius(3); }, true},
        {"grown", [](CDustPoint& p) { p.SetRadius(3.5); }, false},
        {"same amount", [](CDustPoint& p) { p.SetAmount(0.5); }, true},
        {"stronger", [](CDustPoint& p) { p.SetAmount(0.75); }, false},
        {"new map", [](CDustPoint& p) { p.SetGainMap(std::vector<float>(9, 2.0f).data(), 9); }, false},
        {"no map", [](CDustPoint& p) { p.SetGainMap(nullptr, 4); }, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        CDustPoint point = Spot();
        point.fGainMapPending = true;
        c.fChange(point);
        EXPECT_EQ(point.GainMap == Spot().GainMap, c.fKept);
        EXPECT_EQ(point.fGainMapPending, c.fKept);
    }
    CDustPoint point = Spot();
    point.SetPosition(1, 2);
    point.SetRadius(4);
    point.SetAmount(-1);
    EXPECT_EQ(point.X, 1);
    EXPECT_EQ(point.Y, 2);
    EXPECT_EQ(point.Radius, 4);
    EXPECT_EQ(point.Amount, -1);
    const std::vector<float> factors = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    point.SetGainMap(factors.data(), 9);
    uint32_t count = 0;
    const float* map = point.GetGainMap(count);
    ASSERT_EQ(count, 9u);
    EXPECT_NE(map, factors.data());
    EXPECT_EQ(std::vector<float>(map, map + 9), factors);
}

TEST(DustPoint, CopiesOwnTheirGainMap)
{
    CDustPoint point = Spot();
    point.fGainMapPending = true;
    point.fStoreGainMap = true;
    CDustPoint copy(point);
    CDustPoint assigned(1, 2, 3, 4, 5);
    assigned.GainMap = {3.0f};
    assigned = point;
    for (CDustPoint* other : {&copy, &assigned}) {
        EXPECT_EQ(other->GainMap, point.GainMap);
        EXPECT_NE(other->GainMap.data(), point.GainMap.data());
        EXPECT_TRUE(other->fGainMapPending);
        EXPECT_TRUE(other->fStoreGainMap);
        EXPECT_EQ(other->Type, 2);
    }
    point.FreeGainMap();
    EXPECT_TRUE(point.GainMap.empty());
    EXPECT_FALSE(point.fGainMapPending);
    EXPECT_EQ(copy.GainMap.size(), 4u);
    CDustPoint& self = copy;
    copy = self;
    EXPECT_EQ(copy.GainMap, Spot().GainMap);
}

TEST(DustPoint, RegionsAndOverlaps)
{
    struct sCase {
        double fRadius;
        int32_t fRegion;
        CXRect fBounds;
    } cases[] = {
        {0, 20, CXRect(90, 40, 110, 60)},
        {5.7, 32, CXRect(84, 34, 116, 66)},
        {20, 60, CXRect(70, 20, 130, 80)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fRadius);
        const CDustPoint point(0, 100.9, 50.2, c.fRadius, 1);
        EXPECT_EQ(point.GetGainMapRegionSize(), c.fRegion);
        EXPECT_EQ(point.GetBoundingRect(), c.fBounds);
    }

    const CDustPoint a(0, 100, 100, 5, 1);
    EXPECT_FALSE(a.Overlaps(CDustPoint(0, 300, 100, 5, 1)));
    EXPECT_TRUE(a.Overlaps(CDustPoint(0, 118, 100, 5, 1)));    // its spot reaches into a's region
    EXPECT_FALSE(a.Overlaps(CDustPoint(0, 121, 100, 5, 1)));   // region ends at 115, the spot starts at 116
    EXPECT_TRUE(a.Overlaps(a));
    const CDustPoint one(0, 10, 10, 1, 1);
    EXPECT_TRUE(one.Overlaps(one));
    const CDustPoint none(0, 100, 100, 0, 1);
    EXPECT_FALSE(none.Overlaps(none));
    EXPECT_FALSE(a.Overlaps(none));
}

// Values from a damaged file give empty or far away rectangles, never an overflow.
TEST(DustPoint, OutlandishValuesStayInRange)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<CDustPoint> points = {CDustPoint(0, 1e300, -1e300, 1, 1), CDustPoint(0, nan, nan, 1, 1),
                                      CDustPoint(0, -inf, inf, 1, 1),     CDustPoint(0, 5, 5, 1e300, 1),
                                      CDustPoint(0, 5, 5, nan, nan),      CDustPoint(0, 5, 5, -inf, 1)};
    const CDustPoint near(0, 5, 5, 3, 1);
    for (CDustPoint& p : points) {
        p.GetBoundingRect();
        p.Overlaps(near);
        near.Overlaps(p);
        p.GainMap.assign(4, 0.5f);
    }
    EXPECT_FALSE(near.Overlaps(points[4]));
    std::vector<CDustPoint> out;
    TransformDustPoints(out, nullptr, points, CXRect(0, 0, 100, 100), 90, 0, 1, 100, 100);
    CXRect margins;
    GetDustMargins(margins, points, CXRect(0, 0, 100, 100));
    std::vector<uint16_t> preview(10 * 10 * 3, 1000);
    for (const CDustPoint& p : points)
        ApplyDustGainMap(p, preview.data(), 10, 10, 40, 40, 90, 0);
    EXPECT_EQ(preview, std::vector<uint16_t>(10 * 10 * 3, 1000));
}

// Positions are turned by the orientation less the sensor's own mounting: sensor types 4 and 6
// lie turned by a quarter. (10, 20) in a 100 x 50 capture.
TEST(DustPoint, TransformTurnsIntoTheImageFrame)
{
    struct sCase {
        int32_t fOrientation;
        int32_t fType;
        double fX, fY;
    } cases[] = {
        {0, 0, 10, 20},   {0, 12, 10, 20},  {90, 0, 80, 10},  {270, 0, 20, 40},
        {180, 0, 90, 30}, {0, 4, 20, 40},   {90, 4, 10, 20},  {0, 6, 20, 40},
        {180, 6, 80, 10}, {450, 0, 10, 20},
    };
    const std::vector<CDustPoint> points = {CDustPoint(3, 10, 20, 2.5, 0.75)};
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.fOrientation) + " type " + std::to_string(c.fType));
        std::vector<CDustPoint> out(3);
        EXPECT_EQ(&TransformDustPoints(out, nullptr, points, CXRect(-50, -50, 150, 150), c.fOrientation, c.fType,
                                       1, 100, 50),
                  &out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].X, c.fX);
        EXPECT_EQ(out[0].Y, c.fY);
        EXPECT_EQ(out[0].Radius, 2.5);
        EXPECT_EQ(out[0].Amount, 0.75);
        EXPECT_EQ(out[0].Type, 3);
    }
}

// The rectangle test reaches (int)(Radius + 1) = 4 beyond the rectangle, left and top inclusive,
// right and bottom exclusive, on the truncated position; kept points lose their gain map.
TEST(DustPoint, TransformKeepsPointsNearTheRectangle)
{
    struct sCase {
        double fX, fY;
        bool fKept;
    } cases[] = {
        {150, 150, true},  {96, 150, true},     {95.9, 150, false}, {150, 96, true},    {150, 95.99, false},
        {203.9, 150, true}, {204, 150, false},  {150, 203.5, true}, {150, 204, false},  {96, 96, true},
        {203.99, 203.99, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.fX) + ", " + std::to_string(c.fY));
        CDustPoint point(0, c.fX, c.fY, 3.5, 1);
        point.GainMap.assign(4, 0.5f);
        point.fGainMapPending = true;
        std::vector<CDustPoint> out;
        TransformDustPoints(out, nullptr, {point, CDustPoint(0, 1000, 1000, 3.5, 1)}, CXRect(100, 100, 200, 200), 0,
                            0, 1, 1000, 1000);
        ASSERT_EQ(out.size(), c.fKept ? 1u : 0u);
        if (c.fKept) {
            EXPECT_EQ(out[0].X, c.fX);
            EXPECT_TRUE(out[0].GainMap.empty());
            EXPECT_FALSE(out[0].fGainMapPending);
        }
    }
}

TEST(DustPoint, MarginsCoverOnePointTwoRadii)
{
    const CXRect rect(100, 100, 1100, 900);
    CXRect margins(9, 9, 9, 9);
    EXPECT_EQ(&GetDustMargins(margins, {CDustPoint(0, 105, 500, 10, 1)}, rect), &margins);
    EXPECT_EQ(margins, CXRect(7, 0, 0, 0));
    // Each side takes the largest need: 6 - 2 on the right, 6 - 1 below; inside points need none.
    GetDustMargins(margins,
                   {CDustPoint(0, 105, 500, 10, 1), CDustPoint(0, 1098, 899, 5, 1), CDustPoint(0, 500, 500, 50, 1),
                    CDustPoint(0, 103, 101, 2, 1)},
                   rect);
    EXPECT_EQ(margins, CXRect(7, 1, 4, 5));
    GetDustMargins(margins, {}, rect);
    EXPECT_EQ(margins, CXRect(0, 0, 0, 0));
}

// A preview a quarter of the capture's size: a point of radius 8 (a 16 x 16 map) treats 5 x 5
// preview pixels, fewer at the border; a point without a map is reported and changes nothing.
TEST(DustPoint, PreviewGetsTheStoredGainMaps)
{
    constexpr int32_t kW = 100, kH = 80;
    struct sCase {
        double fX, fY;
        int32_t fLeft, fTop, fColumns, fRows;
    } cases[] = {
        {200, 160, 48, 38, 5, 5},
        {4, 4, 0, 0, 4, 4},     // its rectangle starts one preview pixel outside
        {5, 5, 0, 0, 5, 5},
        {398, 318, 97, 77, 3, 3},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.fX));
        std::vector<uint16_t> preview(kW * kH * 3, 1000);
        preview[0] = 65535;
        CDustPoint point(0, c.fX, c.fY, 8, 1);
        point.GainMap.assign(256, 0.5f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ApplyDustGainMaps({CDustPoint(0, 10, 10, 8, 1), point}, preview.data(), kW, kH, 4 * kW, 4 * kH,
                                    0, 0),
                  0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Dustpoint without gain map: 0 of 2\n");
        for (int32_t y = 0; y < kH; ++y)
            for (int32_t x = 0; x < kW; ++x) {
                const bool inside = x >= c.fLeft && x < c.fLeft + c.fColumns && y >= c.fTop && y < c.fTop + c.fRows;
                const size_t at = size_t(y * kW + x) * 3;
                ASSERT_EQ(preview[at + 1], inside ? 500 : 1000) << x << ", " << y;
                ASSERT_EQ(preview[at + 2], preview[at + 1]);
                if (at > 0)
                    ASSERT_EQ(preview[at], preview[at + 1]);
            }
        EXPECT_EQ(preview[0], c.fLeft == 0 ? 32767 : 65535);
    }
}

// Each preview pixel takes the map's bilinear value at its centre; a product at 65535 or above
// stays 65535, and a broken factor gives black or white rather than a wrapped sample.
TEST(DustPoint, PreviewGainsAreInterpolatedAndHeld)
{
    std::vector<float> map(16);
    for (int32_t i = 0; i < 16; ++i)
        map[size_t(i)] = 1.0f + 0.125f * float(i % 4) + 0.5f * float(i / 4);
    CDustPoint point(0, 2, 2, 2, 1);   // map columns 0..3 are capture columns 0..3
    point.GainMap = map;
    std::vector<uint16_t> preview(4 * 4 * 3, 1000);
    preview[3 * 5 + 1] = 60000;
    ApplyDustGainMap(point, preview.data(), 4, 4, 4, 4, 0, 0);
    // Pixel (row i, column j) reads the map at (j + 0.5, i + 0.5), held below 2.999.
    for (int32_t i = 0; i < 4; ++i)
        for (int32_t j = 0; j < 4; ++j) {
            const double gx = std::min(j + 0.5, 2.999), gy = std::min(i + 0.5, 2.999);
            const float gain = float(1.0 + 0.125 * gx + 0.5 * gy);
            const size_t at = size_t(i * 4 + j) * 3;
            EXPECT_EQ(preview[at], uint16_t(1000.0f * gain)) << i << ", " << j;
            if (i != 1 || j != 1)
                EXPECT_EQ(preview[at + 1], uint16_t(1000.0f * gain)) << i << ", " << j;
        }
    EXPECT_EQ(preview[3 * 5 + 1], 65535);

    // Factors below zero touch pixel (0, 0), one that is not a number pixel (3, 3).
    point.GainMap.assign(16, 1.0f);
    point.GainMap[0] = point.GainMap[1] = point.GainMap[4] = point.GainMap[5] = -2.0f;
    point.GainMap[15] = std::numeric_limits<float>::quiet_NaN();
    std::vector<uint16_t> broken(4 * 4 * 3, 1000);
    ApplyDustGainMap(point, broken.data(), 4, 4, 4, 4, 0, 0);
    EXPECT_EQ(broken[0], 0);
    EXPECT_EQ(broken[3 * 5], 250);
    EXPECT_EQ(broken[3 * 15], 65535);
}

// A stored map is the square of side 2 ceil(Radius) centred on the point; it is read with that
// side, so a radially symmetric map comes out symmetric about the point also for a fractional
// radius, and a map of another size is left alone.
TEST(DustPoint, PreviewReadsAMapWithItsOwnSide)
{
    constexpr int32_t kSize = 100;
    CDustPoint point(0, 50.5, 50.5, 5.3, 1);
    point.GainMap = RadialMap(12, 6);
    std::vector<uint16_t> preview(kSize * kSize * 3, 10000);
    ApplyDustGainMap(point, preview.data(), kSize, kSize, kSize, kSize, 0, 0);
    auto at = [&](int32_t x, int32_t y) { return preview[size_t(y * kSize + x) * 3 + 1]; };
    EXPECT_EQ(at(50, 50), 10000);
    EXPECT_GT(at(55, 50), 10000);
    for (int32_t dy = -4; dy <= 4; ++dy)
        for (int32_t dx = -4; dx <= 4; ++dx) {
            ASSERT_EQ(at(50 + dx, 50 + dy), at(50 - dx, 50 - dy)) << dx << ", " << dy;
            ASSERT_EQ(at(50 + dx, 50 + dy), at(50 + dy, 50 + dx)) << dx << ", " << dy;
        }

    for (const size_t count : {size_t(121), size_t(144 - 1), size_t(100), size_t(196)}) {
        point.GainMap.assign(count, 0.5f);
        std::vector<uint16_t> untouched(kSize * kSize * 3, 10000);
        ApplyDustGainMap(point, untouched.data(), kSize, kSize, kSize, kSize, 0, 0);
        EXPECT_EQ(untouched, std::vector<uint16_t>(kSize * kSize * 3, 10000)) << count;
    }
}
