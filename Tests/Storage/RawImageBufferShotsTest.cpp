// The raw buffer's operations over the shots of a multi-shot capture: the binned tiles of
// statistics plane 4, the band check of that plane, a shot extracted from merged data, the window
// and defect lookups from merged positions, and the shots' displacements measured on merged
// documents of the generator with a known misregistration.
#include "URawImageBuffer.h"

#include "UMultiShotDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace {
// Three planes for a buffer, aligned as the owner hands them in.
struct sPlanes {
    explicit sPlanes(int32_t width, int32_t height)
    {
        for (auto& block : fOwned)
            block = std::make_unique<uint16_t[]>(size_t(width) * size_t(height) + 8);
        for (int i = 0; i < 3; ++i)
            fPointers[i] = fOwned[i].get();
    }
    std::unique_ptr<uint16_t[]> fOwned[3];
    void* fPointers[3];
};

int32_t Site(int32_t x, int32_t y)
{
    return x % 2 == 0 && y % 2 == 0 ? 0 : x % 2 == 1 && y % 2 == 1 ? 2 : 1;
}

// Where merged data keep shot s's sample of active position (0, 0).
void Place(int32_t shots, int32_t s, int32_t& dx, int32_t& dy)
{
    if (shots == 4) {
        dx = s / 2;
        dy = s % 2;
        return;
    }
    const int32_t down[4] = {1, 3, 0, 2};
    dx = (s & 2 ? 2 : 0) + (s & 8 ? 1 : 0);
    dy = down[(s & 1) | ((s & 4) >> 1)];
}

// Plane 4 with `margin` in the first and last 20 columns and intercept + slope x row elsewhere.
void FillBands(CRawImageBuffer& raw, double margin, double intercept, double slope)
{
    int32_t pitch = 0;
    uint16_t* plane = raw.GetPlane(CRawImageBuffer::kStatPlane4, &pitch);
    for (int32_t y = 0; y < raw.GetHeight(); ++y)
        for (int32_t x = 0; x < pitch; ++x)
            plane[y * pitch + x] = uint16_t(x < 20 || x >= pitch - 20 ? margin : intercept + slope * y);
}
}   // namespace

TEST(RawImageBufferShots, MultiShotOperations)
{
    struct sCase {
        const char* fName;
        std::function<void()> fRun;
    };
    const sCase cases[] = {
        {"BinShot tiles of 4 and 16 shots",
         [] {
             for (const int32_t shots : {4, 16}) {
                 SCOPED_TRACE(shots);
                 const int32_t n = shots == 4 ? 2 : 4, size = 8 * n;
                 sPlanes planes(size, size);
                 CRawImageBuffer raw(size, size, planes.fPointers);
                 raw.BeginCapture(shots, nullptr, 0);
                 uint16_t* samples = raw.GetPlane(CRawImageBuffer::kRawPlane);
                 for (int32_t i = 0; i < size * size; ++i)
                     samples[i] = uint16_t(100 + 7 * i % 301);
                 for (int32_t shot = 0; shot < shots; ++shot)
                     raw.BinShot(shot);
                 const uint16_t* binned = raw.GetPlane(CRawImageBuffer::kStatPlane4);
                 for (int32_t y = 0; y < size; ++y)
                     for (int32_t x = 0; x < size; ++x) {
                         // Tile sample (i, j) stands for raw block (n i, n j).
                         const int32_t i = x % 8, j = y % 8;
                         int32_t sum = 0, count = 0;
                         for (int32_t v = n * j; v < n * j + n; ++v)
                             for (int32_t u = n * i; u < n * i + n; ++u)
                                 if (Site(u, v) == Site(x, y)) {
                                     sum += samples[v * size + u];
                                     ++count;
                                 }
                         ASSERT_EQ(binned[y * size + x], sum / count) << x << ", " << y;
                     }
             }
         }},
        {"CheckStatisticsBands",
         [] {
             sPlanes planes(100, 200);
             CRawImageBuffer raw(100, 200, planes.fPointers);
             raw.SetUniformBorders(4);
             struct sBands {
                 const char* fName;
                 double fMargin, fIntercept, fSlope;
                 bool fWithFlag, fWithoutFlag;
             };
             const sBands bands[] = {
                 {"a good fit", 9000, 2000, 0.5, true, true},
                 {"an intercept for the flag only", 40000, 15000, 0.5, true, false},
                 {"an intercept too low", 9000, 30, 0.5, false, false},
                 {"a falling line", 9000, 5000, -3, true, false},
                 {"a correlation measure below 0.7 (a steep line)", 9000, 2000, 2, true, false},
                 {"a centre above twice the margins", 2000, 4100, 0.5, false, false},
             };
             for (const sBands& b : bands) {
                 SCOPED_TRACE(b.fName);
                 FillBands(raw, b.fMargin, b.fIntercept, b.fSlope);
                 EXPECT_EQ(raw.CheckStatisticsBands(true), b.fWithFlag);
                 EXPECT_EQ(raw.CheckStatisticsBands(false), b.fWithoutFlag);
             }
             // No band in an active height below 32 rows.
             sPlanes low(100, 38);
             CRawImageBuffer shallow(100, 38, low.fPointers);
             shallow.SetUniformBorders(4);
             FillBands(shallow, 9000, 2000, 0.5);
             EXPECT_FALSE(shallow.CheckStatisticsBands(true));
         }},
        {"ExtractShot of 4 and 16 shots, borders copied two inward",
         [] {
             for (const int32_t shots : {4, 16}) {
                 for (const bool oddBorders : {false, true}) {
                     SCOPED_TRACE(std::to_string(shots) + (oddBorders ? " odd" : " even"));
                     constexpr int32_t kWidth = 30, kHeight = 24;
                     sPlanes planes(kWidth, kHeight);
                     CRawImageBuffer raw(kWidth, kHeight, planes.fPointers);
                     if (oddBorders)
                         raw.SetDefaultBorders();      // left 3, right 7, top 6, bottom 4
                     else
                         raw.SetUniformBorders(4);
                     raw.BeginCapture(shots, nullptr, 0);
                     const int32_t mw = raw.GetActiveWidth(), mh = raw.GetActiveHeight(), t = shots == 16 ? 2 : 1;
                     std::vector<uint16_t> merged(size_t(mw) * mh * 3);
                     for (int32_t y = 0; y < mh; ++y)
                         for (int32_t x = 0; x < mw; ++x)
                             for (int32_t c = 0; c < 3; ++c)
                                 merged[(size_t(y) * mw + x) * 3 + c] = uint16_t(20000 * c + 100 * y + x + 1);
                     raw.SetMergedRGB(merged.data());
                     const CXRect active = raw.GetActiveRect();
                     for (int32_t shot = 0; shot < shots; ++shot) {
                         raw.ExtractShot(shot);
                         const uint16_t* plane = raw.GetPlane(CRawImageBuffer::kRawPlane);
                         int32_t dx, dy;
                         Place(shots, shot, dx, dy);
                         // What the merged data hold for the shot; the rest are copies.
                         const int32_t right = active.fLeft + (mw - dx + t - 1) / t;
                         const int32_t bottom = active.fTop + (mh - dy + t - 1) / t;
                         for (int32_t y = 0; y < kHeight; ++y)
                             for (int32_t x = 0; x < kWidth; ++x) {
                                 const uint16_t v = plane[y * kWidth + x];
                                 if (x < active.fLeft)
                                     ASSERT_EQ(v, plane[y * kWidth + x + 2]);
                                 else if (x >= right)
                                     ASSERT_EQ(v, plane[y * kWidth + x - 2]);
                                 else if (y < active.fTop)
                                     ASSERT_EQ(v, plane[(y + 2) * kWidth + x]);
                                 else if (y >= bottom)
                                     ASSERT_EQ(v, plane[(y - 2) * kWidth + x]);
                                 else
                                     ASSERT_EQ(v, merged[(size_t(t * (y - active.fTop) + dy) * mw + t * (x - active.fLeft) +
                                                          dx) * 3 + Site(x, y)])
                                         << shot << ": " << x << ", " << y;
                             }
                     }
                 }
             }
         }},
        {"GetShotWindow and IsShotDefect with even and odd borders",
         [] {
             sPlanes planes(40, 30);
             CRawImageBuffer raw(40, 30, planes.fPointers);
             raw.SetUniformBorders(4);
             raw.BeginCapture(4, nullptr, 0);
             EXPECT_EQ(raw.GetShotWindow(10, 9), CXRect(6, 4, 8, 6));
             raw.BeginCapture(16, nullptr, 0);
             EXPECT_EQ(raw.GetShotWindow(10, 9), CXRect(12, 8, 16, 12));
             raw.SetDefaultBorders();      // left 3, top 6
             EXPECT_EQ(raw.GetShotWindow(10, 9), CXRect(14, 4, 18, 8));

             raw.SetDefect(10, 8);
             raw.SetUniformBorders(4);
             raw.BeginCapture(4, nullptr, 0);
             EXPECT_TRUE(raw.IsShotDefect(6, 4, 0));
             EXPECT_FALSE(raw.IsShotDefect(7, 4, 0));
             EXPECT_TRUE(raw.IsShotDefect(7, 4, 1));     // its colour cell's neighbour across
             EXPECT_TRUE(raw.IsShotDefect(6, 5, 2));     // and below
             EXPECT_FALSE(raw.IsShotDefect(6, 5, 1));
             raw.BeginCapture(16, nullptr, 0);
             EXPECT_TRUE(raw.IsShotDefect(13, 9, 0));    // the doubled grid
             EXPECT_TRUE(raw.IsShotDefect(14, 8, 1));
             raw.SetDefaultBorders();
             raw.BeginCapture(4, nullptr, 0);
             EXPECT_TRUE(raw.IsShotDefect(7, 2, 0));     // buffer column 10 behind active 7
             EXPECT_TRUE(raw.IsShotDefect(8, 2, 1));     // 11's cell starts at 10
             EXPECT_FALSE(raw.IsShotDefect(6, 2, 1));    // 9's cell is 8 and 9
             EXPECT_FALSE(raw.IsShotDefect(7, 2, 3));
         }},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        c.fRun();
    }
}

// Merged documents with known misregistrations: every shot's displacement within 0.05 of a
// sensor pixel (an output pixel of four shots, two of sixteen), pairwise and on the grid.
TEST(RawImageBufferShots, ShiftsOfMisregisteredShotsOnMergedData)
{
    struct sCase {
        const char* fName;
        int32_t fShots;
        int32_t fSize;
        bool fGrid;
        std::vector<sShotMisregistration> fMoved;
    };
    const sCase cases[] = {
        {"four shots on the grid", 4, 560, true, {{1, 0.3, -0.2}, {2, -0.25, 0.15}, {3, 0.1, 0.35}}},
        {"sixteen shots pairwise", 16, 544, false, {{5, 0.4, 0.2}, {10, -0.3, -0.1}, {15, 0.15, -0.35}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        sMultiShotParameters p;
        p.fShots = c.fShots;
        p.fWidth = p.fHeight = c.fSize;
        p.fMerged = true;
        p.fTexture = true;
        p.fTextureScale = c.fShots == 16 ? 32 : 16;    // detail the shots' red and blue samples resolve well
        p.fMisregistration = c.fMoved;
        sMultiShotDocument made;
        ASSERT_EQ(MakeMultiShotDocument(p, made), 0);
        CRawImageBuffer raw(c.fSize, c.fSize);
        raw.BeginCapture(c.fShots, nullptr, 0);
        raw.SetMergedRGB(made.fSamples.data());
        std::vector<double> x(size_t(c.fShots), 0.0), y(size_t(c.fShots), 0.0);
        ASSERT_TRUE(raw.EstimateShotShifts(x.data(), y.data(), CXRect(), c.fGrid));
        // Relative to the shot nearest the origin, which is not moved.
        std::vector<double> wantX(size_t(c.fShots), 0.0), wantY(size_t(c.fShots), 0.0);
        for (const sShotMisregistration& m : c.fMoved) {
            wantX[size_t(m.fShot)] = m.fDx;
            wantY[size_t(m.fShot)] = m.fDy;
        }
        const double tolerance = c.fShots == 16 ? 0.1 : 0.05;
        for (int32_t s = 0; s < c.fShots; ++s) {
            EXPECT_NEAR(x[size_t(s)], wantX[size_t(s)], tolerance) << "shot " << s;
            EXPECT_NEAR(y[size_t(s)], wantY[size_t(s)], tolerance) << "shot " << s;
        }
    }
    // Too small an area, or no merged data: nothing measured.
    CRawImageBuffer raw(200, 200);
    raw.BeginCapture(4, nullptr, 0);
    std::vector<uint16_t> merged(200 * 200 * 3, 1000);
    double x[4] = {}, y[4] = {};
    EXPECT_FALSE(raw.EstimateShotShifts(x, y, CXRect(), false));
    raw.SetMergedRGB(merged.data());
    EXPECT_FALSE(raw.EstimateShotShifts(x, y, CXRect(), false));
    EXPECT_EQ(x[1], 0.0);
}
