// Positions through a lens correction, both ways: the radial model, the tilt/shift grid against
// a bilinear reading of its nodes, and the inverse mapping.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UCorrectChromaticAberration.h"
#include "UCropGeometry.h"
#include "UDustPoint.h"
#include "UGeometry.h"
#include "ULensCodes.h"
#include "ULensCorrection.h"
#include "ULensCorrectionBase.h"
#include "ULensInfo.h"
#include "ULensMap.h"
#include "URawCaptureInfo.h"
#include "USensorArea.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tPoint = CTemplatePoint<double>;

int32_t CodeOf(int32_t focal)
{
    for (int32_t code = 1; code < 256; ++code)
        if (LensCodeToFocalLength(code) == focal)
            return code;
    return 0;
}

// A capture of a lens of the tables, with or without the adapter at a tilt in 0.01 degree.
std::unique_ptr<CSourceInfo> MakeSource(bool adapter, int32_t tilt, int32_t focal = 80)
{
    uint8_t b[32] = {};
    const int32_t converter = adapter ? 15 : 0;
    b[17] = b[18] = b[13] = uint8_t(CodeOf(focal) + converter);
    b[19] = uint8_t(converter);
    b[22] = 1;
    b[7] = 36;
    if (adapter) {
        b[16] |= 0x20;
        const uint32_t raw = uint32_t(tilt) & 0xFFF;
        b[27] = uint8_t(raw >> 8);
        b[28] = uint8_t(raw);
    }
    auto source = std::make_unique<CSourceInfo>();
    auto* capture = new CRawCaptureInfo;
    capture->fSettingsKind = 2;
    for (int32_t k = 0; k < 32; ++k)
        capture->fSettingsBlock[k < 16 ? k + 1 : k + 2] = b[k];
    capture->fSettingsLength = 34;
    source->SetCaptureInfo(capture);
    return source;
}

// A correction of sensor type 12 in its own orientation, as the document constructor makes it.
void Prepare(CLensCorrectionBase& base, CSourceInfo* source, int32_t previewDivisor)
{
    base.fSensorType = 12;
    base.fPixelPitch = CSensorArea::GetPixelPitch(12);
    base.fWidth = CSensorArea::GetImageWidth(12);
    base.fHeight = CSensorArea::GetImageHeight(12);
    base.fPreviewWidth = previewDivisor ? base.fWidth / previewDivisor : 0;
    base.fPreviewHeight = previewDivisor ? base.fHeight / previewDivisor : 0;
    base.fLensInfo.reset(new CLensInfo(source, 5000, -1, -1, -1.0));
}

}   // namespace

// Without an adapter: the centre stays, the middle of a short side moves by v P(r) / (1000 r),
// and every point comes back within 0.01 pixel.
TEST(LensCorrectionBase, RadialModel)
{
    auto source = MakeSource(false, 0, 28);
    CLensCorrectionBase base;
    Prepare(base, source.get(), 8);
    ASSERT_TRUE(base.HasLensData());
    ASSERT_FALSE(base.fLensInfo->HasTiltShift());
    base.SetupRadialModel();
    tPoint q;
    const double w = base.fWidth, h = base.fHeight;
    EXPECT_TRUE(base.MapPoint(tPoint(w / 2, h / 2), q));
    EXPECT_EQ(q.fX, w / 2);
    EXPECT_EQ(q.fY, h / 2);
    // The middle of the top edge.
    double c[15];
    base.fLensInfo->GetCoefficients(c);
    double s = 0;
    const double zoom = ComputeDistortionZoom(int32_t(w), int32_t(h), c, s, base.fPixelPitch);
    const double r = h / 2 * base.fPixelPitch * 1000;
    const double p = zoom * r + c[11] * s * s * r * r + c[12] * std::pow(s * r, 3) + c[13] * std::pow(s * r, 4) +
                     c[14] * std::pow(s * r, 5);
    EXPECT_TRUE(base.MapPoint(tPoint(w / 2, 0), q));
    EXPECT_NEAR(q.fX, w / 2, 1e-9);
    EXPECT_NEAR(q.fY, h / 2 * p / (1000 * r), 1e-9);
    // The zoom keeps the short side's middle nearly in place; the corners move.
    tPoint corner;
    EXPECT_TRUE(base.GetDisplacement(tPoint(0, 0), corner));
    EXPECT_GT(std::hypot(corner.fX, corner.fY), 0.5);
    for (double y = 0; y <= h; y += h / 7)
        for (double x = 0; x <= w; x += w / 9) {
            tPoint back, again;
            ASSERT_TRUE(base.UnmapPoint(tPoint(x, y), back));
            ASSERT_TRUE(base.MapPoint(back, again));
            EXPECT_NEAR(again.fX, x, 0.01);
            EXPECT_NEAR(again.fY, y, 0.01);
        }
}

// A single shot smaller than the sensor: positions map where the radial correction of its
// developed image (centred on the image, zoomed over its frame) takes their pixels from, and not
// about the sensor's centre.
TEST(LensCorrectionBase, SmallerCaptureMapsAsItsCorrection)
{
    auto source = MakeSource(false, 0, 28);
    CLensCorrectionBase base;
    Prepare(base, source.get(), 8);
    base.fCaptureWidth = 4476 / 2;
    base.fCaptureHeight = 3348 / 2;
    base.SetupRadialModel();
    const double w = base.fCaptureWidth, h = base.fCaptureHeight;
    CCorrectChromaticAberration pixels(base.fSensorType, base.fLensInfo.get(), CCorrectChromaticAberration::kDistortion,
                                       4, base.fCaptureWidth, base.fCaptureHeight);
    const double* d = pixels.GetDistortion();
    const double q = pixels.GetPitch() / 1000, cx = pixels.GetCentreX(), cy = pixels.GetCentreY();
    EXPECT_EQ(cx, w / 2);
    EXPECT_EQ(cy, h / 2);
    for (double y = 0; y <= h; y += h / 4)
        for (double x = 0; x <= w; x += w / 5) {
            // The pixel correction's source position of (x, y).
            const double vx = x - cx, vy = y - cy, r = std::hypot(vx, vy) * q;
            const double f = -(d[0] + r * (d[1] + r * (d[2] + r * (d[3] + r * d[4])))) / 1000;
            tPoint mapped;
            ASSERT_TRUE(base.MapPoint(tPoint(x, y), mapped));
            EXPECT_NEAR(mapped.fX, x + vx * f, 1e-6) << x << ", " << y;
            EXPECT_NEAR(mapped.fY, y + vy * f, 1e-6) << x << ", " << y;
        }
    // About the sensor's centre, the corner would move otherwise.
    tPoint corner, atSensor;
    ASSERT_TRUE(base.GetDisplacement(tPoint(0, 0), corner));
    base.fCaptureWidth = base.fCaptureHeight = 0;
    base.SetupRadialModel();
    ASSERT_TRUE(base.GetDisplacement(tPoint(0, 0), atSensor));
    EXPECT_GT(std::hypot(corner.fX - atSensor.fX, corner.fY - atSensor.fY), 0.5);
}

// The inverse stops after one evaluation where the displacement is tiny, after 50 where it
// never converges; a lens without data answers false and leaves the point.
TEST(LensCorrectionBase, InverseStopsAndLensWithoutData)
{
    CLensCorrectionBase base;
    base.fWidth = 400;
    base.fHeight = 300;
    base.fPixelPitch = 9e-6;
    base.fLensInfo.reset(new CLensInfo);
    tPoint q(-1, -1);
    EXPECT_FALSE(base.MapPoint(tPoint(10, 20), q));
    EXPECT_EQ(q.fX, 10);
    EXPECT_FALSE(base.UnmapPoint(tPoint(10, 20), q));
    EXPECT_EQ(q.fY, 20);

    base.fLensInfo->fHasCoefficients = true;
    base.fDistortionZoom = 0.001;   // a thousandth of a micrometre per mm
    EXPECT_TRUE(base.UnmapPoint(tPoint(10, 20), q));
    EXPECT_EQ(CLensCorrectionBase::GetLastUnmapEvaluations(), 1);
    tPoint d;
    base.GetDisplacement(tPoint(10, 20), d);
    EXPECT_EQ(q.fX, 10 - d.fX);
    EXPECT_EQ(q.fY, 20 - d.fY);

    // Every point maps to twice its distance from the centre: the inverse swings for ever.
    base.fDistortionZoom = -1000;
    EXPECT_TRUE(base.UnmapPoint(tPoint(10, 20), q));
    EXPECT_EQ(CLensCorrectionBase::GetLastUnmapEvaluations(), 50);
}

// With an adapter: the displacement is the bilinear reading of the grid nodes; the image's right
// and bottom edges lie on the last node column and row, beyond the grid answers false; the way
// back holds to 0.01 pixel. A document without a preview has no grid and answers false, once
// logged. Update to a lens without the adapter gives the radial model.
TEST(LensCorrectionBase, TiltShiftGrid)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CInstalledDebugManager<> manager;
    TakeLogEntries();
    auto source = MakeSource(true, 340);
    CLensCorrectionBase base;
    Prepare(base, source.get(), 32);
    ASSERT_TRUE(base.fLensInfo->HasTiltShift());
    base.BuildTiltShiftMap();
    ASSERT_NE(base.fTiltShiftImage, nullptr);
    const double w = base.fWidth, h = base.fHeight;
    std::vector<tPoint> points;
    for (double y = 0; y <= h; y += h / 11)
        for (double x = 0; x <= w; x += w / 13)
            points.push_back(tPoint(std::min(x + 0.37, w), std::min(y + 0.61, h)));
    points.push_back(tPoint(w, h));
    points.push_back(tPoint(w, 17.5));
    points.push_back(tPoint(0, 0));
    std::vector<double> data = {w, h, double(base.fMapRect.fLeft), double(base.fMapRect.fTop),
                                double(base.fMapRect.GetWidth()), double(base.fMapRect.GetHeight())};
    const CLensMap* map = nullptr;
    CLensCorrection correction(12, base.fLensInfo.get(), 2, base.fPreviewWidth, base.fPreviewHeight, 0, 1);
    map = correction.GetLensMap();
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->GetGridRect(), base.fMapRect);
    for (int32_t i = 0; i < map->GetRows() * map->GetColumns(); ++i)
        data.insert(data.end(), {map->fCells[size_t(i)].fDistortion[0], map->fCells[size_t(i)].fDistortion[1]});
    for (const tPoint& p : points)
        data.insert(data.end(), {p.fX, p.fY});
    std::vector<double> expected;
    ASSERT_TRUE(RunNumpy(R"(
w, h, L, T, mw, mh = data[:6]; mw, mh = int(mw), int(mh)
nodes = data[6:6 + mw * mh * 2].reshape(mh, mw, 2)
pts = data[6 + mw * mh * 2:].reshape(-1, 2)
for x, y in pts:
    gx = (mw + 2 * L) / w * x - L; gy = (mh + 2 * T) / h * y - T
    gx = min(max(gx, 0), mw - 1); gy = min(max(gy, 0), mh - 1)
    ix, iy = min(int(gx), mw - 2), min(int(gy), mh - 2); fx, fy = gx - ix, gy - iy
    v = (1 - fy) * ((1 - fx) * nodes[iy, ix] + fx * nodes[iy, ix + 1]) + fy * ((1 - fx) * nodes[iy + 1, ix] + fx * nodes[iy + 1, ix + 1])
    out(v)
)",
                         data, expected));
    ASSERT_EQ(expected.size(), points.size() * 2);
    double largest = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        tPoint d;
        EXPECT_TRUE(base.GetDisplacement(points[i], d)) << i;
        EXPECT_NEAR(d.fX, expected[2 * i], 1e-5) << i;
        EXPECT_NEAR(d.fY, expected[2 * i + 1], 1e-5) << i;
        largest = std::max(largest, std::hypot(d.fX, d.fY));
        tPoint back, again;
        if (points[i].fX < w && points[i].fY < h && points[i].fX > 0 && points[i].fY > 0) {
            base.UnmapPoint(points[i], back);
            base.MapPoint(back, again);
            EXPECT_NEAR(again.fX, points[i].fX, 0.01) << i;
            EXPECT_NEAR(again.fY, points[i].fY, 0.01) << i;
        }
    }
    EXPECT_GT(largest, 2);
    tPoint d;
    EXPECT_FALSE(base.GetDisplacement(tPoint(w + 3 * w / base.fMapRect.GetWidth(), 10), d));
    EXPECT_FALSE(base.GetDisplacement(tPoint(10, -2 * h / base.fMapRect.GetHeight()), d));

    // No preview: no grid, no mapping, said once.
    CLensCorrectionBase blind;
    Prepare(blind, source.get(), 0);
    blind.BuildTiltShiftMap();
    EXPECT_EQ(blind.fTiltShiftImage, nullptr);
    tPoint q(0, 0);
    EXPECT_FALSE(blind.MapPoint(tPoint(5, 6), q));
    EXPECT_EQ(q.fX, 5);
    blind.BuildTiltShiftMap();
    const std::vector<std::string> log = TakeLogEntries();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) { return line.find("no tilt/shift grid") != line.npos; }),
              1);

    // The manual-lens settings of an image do not override a lens that reports itself, so the
    // adapter stays; a lens without an adapter takes the radial model.
    base.Update(-1, -1, -1.0);
    EXPECT_NE(base.fTiltShiftImage, nullptr);
    auto plain = MakeSource(false, 0);
    base.fLensInfo.reset(new CLensInfo(plain.get(), 5000, -1, -1, -1.0));
    base.Update(-1, -1, -1.0);
    EXPECT_EQ(base.fTiltShiftImage, nullptr);
    EXPECT_TRUE(base.MapPoint(tPoint(w / 2, h / 2), q));
    EXPECT_EQ(q.fX, w / 2);
    FreeLensCorrectionCache();
}

// Behind a tilt/shift adapter a dust point reaches a developed rectangle where the correction
// puts it, while the point handed on keeps its capture position.
TEST(LensCorrectionBase, DustPointsAreTestedWhereTheLensPutsThem)
{
    CInstalledDebugManager<> manager;
    auto source = MakeSource(true, 340);
    CLensCorrectionBase base;
    Prepare(base, source.get(), 32);
    base.BuildTiltShiftMap();
    ASSERT_NE(base.fTiltShiftImage, nullptr);
    const tPoint p(base.fWidth * 0.1 + 0.25, base.fHeight * 0.15 + 0.5);
    tPoint q;
    base.UnmapPoint(p, q);
    ASSERT_GT(std::fabs(q.fX - p.fX), 3);
    const std::vector<CDustPoint> points = {CDustPoint(1, p.fX, p.fY, 2, 0.5)};
    const int32_t qx = int32_t(q.fX), px = int32_t(p.fX);
    // grow = (int)(2 + 1) = 3: a rectangle whose test starts at column x, or ends just past it.
    auto startsAt = [&](int32_t x) { return CXRect(x + 3, 0, base.fWidth, base.fHeight); };
    auto endsAt = [&](int32_t x) { return CXRect(0, 0, x - 2, base.fHeight); };
    const bool right = q.fX > p.fX;
    const CXRect reachesQ = right ? startsAt(qx) : endsAt(qx);
    const CXRect reachesP = right ? endsAt(px) : startsAt(px);
    std::vector<CDustPoint> out;
    TransformDustPoints(out, &base, points, reachesQ, 0, 12, 1, base.fWidth, base.fHeight);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].X, p.fX);
    EXPECT_EQ(out[0].Y, p.fY);
    TransformDustPoints(out, &base, points, reachesP, 0, 12, 1, base.fWidth, base.fHeight);
    EXPECT_TRUE(out.empty());
    TransformDustPoints(out, nullptr, points, reachesP, 0, 12, 1, base.fWidth, base.fHeight);
    EXPECT_EQ(out.size(), 1u);
}
