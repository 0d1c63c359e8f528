// The raw buffer over the planes its owner gives it: the starting values, the plane lookup,
// the border sets with the mark map and colour correction they rebuild, the active sizes by shot
// count and rotation, the rotation rule, the shots with their levels and the acceptance test,
// the defect map and its cursor, the unavailable-image report and the previews.
#include "URawImageBuffer.h"

#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "UBitMap32Buffer.h"
#include "UCameraPreferences.h"
#include "UDevelopmentDriver.h"
#include "UProgress.h"
#include "URawColorCorrection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
// Three blocks of the size the owner would hand in, with room to align each to 16 bytes.
struct sBlocks {
    explicit sBlocks(size_t samples)
    {
        for (auto& block : fOwned)
            block = std::make_unique<uint16_t[]>(samples + 8);
        for (int i = 0; i < 3; ++i)
            fPointers[i] = reinterpret_cast<uint8_t*>(fOwned[i].get()) + 2;   // misaligned on purpose
    }
    std::unique_ptr<uint16_t[]> fOwned[3];
    void* fPointers[3];
};
}   // namespace

TEST(RawImageBuffer, StartsWithItsPlanesFilledOnlyWhenAllThreeAreGiven)
{
    constexpr int32_t kWidth = 20, kHeight = 6;
    sBlocks blocks(kWidth * kHeight);
    const CRawImageBuffer full(kWidth, kHeight, blocks.fPointers);
    const struct {
        int32_t fId;
        uint16_t fValue;
    } planes[] = {
        {CRawImageBuffer::kRawPlane, 10}, {CRawImageBuffer::kStatPlane4, 0}, {CRawImageBuffer::kStatPlane5, 32768}};
    for (const auto& p : planes) {
        SCOPED_TRACE(p.fId);
        int32_t pitch = 0;
        const uint16_t* plane = full.GetPlane(p.fId, &pitch);
        ASSERT_NE(plane, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(plane) % 16, 0u);
        EXPECT_EQ(pitch, kWidth);
        EXPECT_EQ(std::vector<uint16_t>(plane, plane + kWidth * kHeight),
                  std::vector<uint16_t>(kWidth * kHeight, p.fValue));
        EXPECT_EQ(full.GetPlaneRow(p.fId, 5), plane + 5 * kWidth);
        EXPECT_EQ(full.GetPlaneRow(p.fId, 6), nullptr);
    }
    int32_t pitch = 0;
    ASSERT_NE(full.GetPlane(CRawImageBuffer::kDefectMap, &pitch), nullptr);
    EXPECT_EQ(pitch, 2);
    EXPECT_EQ(full.GetPlane(3), nullptr);

    // Only the raw block: the statistics planes are absent and nothing is written.
    sBlocks one(kWidth * kHeight);
    std::fill_n(one.fOwned[0].get(), kWidth * kHeight + 8, uint16_t(77));
    void* first[3] = {one.fOwned[0].get(), nullptr, nullptr};
    const CRawImageBuffer raw(kWidth, kHeight, first);
    EXPECT_EQ(raw.GetPlane(CRawImageBuffer::kStatPlane4), nullptr);
    EXPECT_EQ(raw.GetPlane(CRawImageBuffer::kStatPlane5), nullptr);
    EXPECT_EQ(raw.GetPlane(CRawImageBuffer::kRawPlane)[0], 77);
}

// The camera makes its buffer at launch: the planes keep whatever their memory held until the
// buffer is first used, then read as if they had been filled at once. A raw block handed in
// later is the owner's and is never overwritten.
TEST(RawImageBuffer, WritesItsPlanesOnFirstUseNotAtConstruction)
{
    constexpr int32_t kWidth = 20, kHeight = 6, kSamples = kWidth * kHeight;
    const auto untouched = [](const sBlocks& b, int i) {
        const uint16_t* p = b.fOwned[i].get();
        return std::all_of(p, p + kSamples + 8, [](uint16_t v) { return v == 0xA5A5; });
    };
    const auto plane = [](const CRawImageBuffer& buffer, int32_t id) {
        const uint16_t* p = buffer.GetPlane(id);
        return std::vector<uint16_t>(p, p + kSamples);
    };
    sBlocks blocks(kSamples);
    for (auto& block : blocks.fOwned)
        std::fill_n(block.get(), kSamples + 8, uint16_t(0xA5A5));
    {
        CRawImageBuffer buffer(kWidth, kHeight, blocks.fPointers);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(untouched(blocks, i)) << i;
        // An owner asking where the raw plane lies (before it lets the buffer go) writes nothing.
        EXPECT_NE(buffer.GetRawBlock(), nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(untouched(blocks, i)) << i;
        // A member that reads a plane itself sees the starting values.
        EXPECT_FALSE(buffer.IsBadMultiShotPixel(3, 2, true, 0));
        EXPECT_EQ(plane(buffer, CRawImageBuffer::kRawPlane), std::vector<uint16_t>(kSamples, 10));
        EXPECT_EQ(plane(buffer, CRawImageBuffer::kStatPlane5), std::vector<uint16_t>(kSamples, 32768));
    }
    for (auto& block : blocks.fOwned)
        std::fill_n(block.get(), kSamples + 8, uint16_t(0xA5A5));
    {
        CRawImageBuffer buffer(kWidth, kHeight, blocks.fPointers);
        sBlocks replacement(kSamples);
        std::fill_n(replacement.fOwned[0].get(), kSamples + 8, uint16_t(77));
        buffer.SetRawPlane(replacement.fOwned[0].get());
        EXPECT_EQ(plane(buffer, CRawImageBuffer::kRawPlane), std::vector<uint16_t>(kSamples, 77));
        EXPECT_EQ(plane(buffer, CRawImageBuffer::kStatPlane4), std::vector<uint16_t>(kSamples, 0));
        EXPECT_TRUE(untouched(blocks, 0));
    }
    for (auto& block : blocks.fOwned)
        std::fill_n(block.get(), kSamples + 8, uint16_t(0xA5A5));
    {
        // An owner that frees its memory detaches first; nothing is written afterwards.
        CRawImageBuffer buffer(kWidth, kHeight, blocks.fPointers);
        buffer.DetachPlanes();
        EXPECT_EQ(buffer.GetPlane(CRawImageBuffer::kRawPlane), nullptr);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(untouched(blocks, i)) << i;
    }
}

TEST(RawImageBuffer, BorderSetsAndTheMarkMap)
{
    constexpr int32_t kWidth = 400, kHeight = 300;
    const struct {
        const char* fWhat;
        void (*fSet)(CRawImageBuffer&);
        int32_t fLeft, fRight, fTop, fBottom;
    } cases[] = {
        {"default", [](CRawImageBuffer& b) { b.SetDefaultBorders(); }, 3, 7, 6, 4},
        {"uniform", [](CRawImageBuffer& b) { b.SetUniformBorders(9); }, 4, 4, 4, 4},
        {"side, flag set", [](CRawImageBuffer& b) { b.SetSideBorders(true); }, 26, 22, 6, 6},
        {"side, flag clear", [](CRawImageBuffer& b) { b.SetSideBorders(false); }, 24, 24, 6, 6},
        {"sensor 8", [](CRawImageBuffer& b) { b.SetSensorBorders(8, 0, true); }, 24, 22, 20, 24},
        {"sensor 9", [](CRawImageBuffer& b) { b.SetSensorBorders(9, 0, true); }, 24, 22, 20, 24},
        {"sensor 11", [](CRawImageBuffer& b) { b.SetSensorBorders(11, 0, true); }, 54, 52, 16, 92},
        {"sensor 13", [](CRawImageBuffer& b) { b.SetSensorBorders(13, 0, true); }, 54, 52, 16, 92},
        {"sensor 12", [](CRawImageBuffer& b) { b.SetSensorBorders(12, 0, true); }, 44, 44, 12, 12},
        {"sensor 14", [](CRawImageBuffer& b) { b.SetSensorBorders(14, 0, true); }, 44, 44, 12, 12},
        {"sensor 15", [](CRawImageBuffer& b) { b.SetSensorBorders(15, 0, true); }, 52, 50, 100, 4},
        {"sensor 6", [](CRawImageBuffer& b) { b.SetSensorBorders(6, 0, true); }, 8, 8, 8, 8},
        {"sensor 8 without sensor borders", [](CRawImageBuffer& b) { b.SetSensorBorders(8, 0, false); }, 3, 7, 6, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawImageBuffer buffer(kWidth, kHeight);
        EXPECT_EQ(buffer.GetMarkMap(), nullptr);
        c.fSet(buffer);
        EXPECT_EQ(buffer.GetActiveRect(), CXRect(c.fLeft, c.fTop, kWidth - c.fRight, kHeight - c.fBottom));
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        buffer.GetActiveArea(top, left, bottom, right);
        EXPECT_EQ(CXRect(left, top, right, bottom), buffer.GetActiveRect());
        const int32_t width = kWidth - c.fLeft - c.fRight, height = kHeight - c.fTop - c.fBottom;
        ASSERT_NE(buffer.GetMarkMap(), nullptr);
        EXPECT_EQ(buffer.GetMarkMap()->Width(), 2 * width);
        EXPECT_EQ(buffer.GetMarkMap()->Height(), 2 * height);
        ASSERT_NE(buffer.GetRawColorCorrection(), nullptr);
        EXPECT_EQ(buffer.GetRawColorCorrection()->GetMode(), CRawColorCorrection::kModeStandard);
        EXPECT_EQ(buffer.GetRawColorCorrection()->GetColorTemperature(), 5700);
        EXPECT_TRUE(buffer.GetRawColorCorrection()->HasGradation());   // the standard tone curve
    }
}

// The preview rows' colour correction is built when first asked for: it must be the one of the
// last border set, also when an earlier one was already built.
TEST(RawImageBuffer, ColourCorrectionIsTheLastBorderSets)
{
    CRawImageBuffer buffer(400, 300);
    EXPECT_EQ(buffer.GetRawColorCorrection(), nullptr);
    buffer.SetSensorBorders(12, 1, true);
    ASSERT_NE(buffer.GetRawColorCorrection(), nullptr);
    EXPECT_EQ(buffer.GetRawColorCorrection()->GetSensorType(), 12);
    EXPECT_EQ(buffer.GetRawColorCorrection()->GetIRFilter(), 1);
    buffer.SetSensorBorders(15, 0, true);
    buffer.SetSideBorders(true);
    ASSERT_NE(buffer.GetRawColorCorrection(), nullptr);
    EXPECT_EQ(buffer.GetRawColorCorrection()->GetSensorType(), 2);
    EXPECT_EQ(buffer.GetRawColorCorrection()->GetIRFilter(), 1);
}

TEST(RawImageBuffer, ActiveSizesByShotCountAndRotation)
{
    CRawImageBuffer buffer(400, 300);
    buffer.SetDefaultBorders();                 // 390 x 290 active
    const struct {
        double fAngle;
        double fNormalised;
        int16_t fRotation;
    } angles[] = {{-46, 314, 270},
                  {44.9, 44.9, 0},
                  {315, -45, 0},
                  {45, 45, 90},
                  {180, 180, 180},
                  {-45, -45, 0},
                  {720, 0, 0},
                  {1e300, std::fmod(1e300, 360.0), 0},
                  {std::numeric_limits<double>::infinity(), 0, 0},
                  {std::nan(""), 0, 0}};
    for (const auto& a : angles) {
        SCOPED_TRACE(a.fAngle);
        EXPECT_DOUBLE_EQ(buffer.SetRotation(a.fAngle), a.fNormalised);
        EXPECT_EQ(buffer.GetRotation(), a.fRotation);
    }
    const struct {
        int32_t fShots;
        bool fRotated;
        int16_t fRotation;
        int32_t fWidth, fHeight;
    } cases[] = {
        {0, false, 0, 390, 290},   {1, false, 0, 390, 290},   {4, false, 0, 390, 290}, {6, false, 0, 780, 580},
        {16, false, 0, 780, 580}, {1, true, 90, 290, 390},   {1, false, 90, 390, 290}, {16, true, 270, 580, 780},
        {1, true, 180, 390, 290},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fShots << " shots, rotation " << c.fRotation << ", rotated "
                                        << c.fRotated);
        buffer.SetRotation(c.fRotation);
        EXPECT_EQ(buffer.GetActiveWidth(c.fShots, c.fRotated), c.fWidth);
        EXPECT_EQ(buffer.GetActiveHeight(c.fShots, c.fRotated), c.fHeight);
    }
}

TEST(RawImageBuffer, DefectBitsAndChannelGains)
{
    CRawImageBuffer buffer(20, 3);
    buffer.SetDefect(0, 0);
    buffer.SetDefect(17, 2);
    const uint16_t* map = buffer.GetPlane(CRawImageBuffer::kDefectMap);
    EXPECT_EQ(map[0], 0x8000);
    EXPECT_EQ(map[5], 0x4000);                  // row 2, second word, bit for column 17
    EXPECT_TRUE(buffer.IsDefect(17, 2));
    EXPECT_FALSE(buffer.IsDefect(16, 2));
    for (auto [x, y] : {std::pair{-1, 0}, std::pair{20, 0}, std::pair{0, 3}, std::pair{0, -1}})
        EXPECT_FALSE(buffer.IsDefect(x, y));

    double gains[3] = {0, 0, 0};
    buffer.GetChannelGains(gains);
    EXPECT_EQ(std::vector<double>(gains, gains + 3), std::vector<double>(3, 1.0));
    const double set[3] = {1.5, 1.0, 2.25};
    buffer.SetChannelGains(set);
    buffer.GetChannelGains(gains);
    EXPECT_EQ(std::vector<double>(gains, gains + 3), std::vector<double>(set, set + 3));
    buffer.GetPreviewGains(gains);
    EXPECT_EQ(gains[2], 1.0);
}

TEST(RawImageBuffer, ShotOffsetsAndLevels)
{
    CRawImageBuffer buffer(64, 48);
    const struct {
        const char* fWhat;
        int32_t fShots;
        int32_t fTableKind;   // 0: no table
        int32_t fShot;
        int32_t fDx, fDy;
    } cases[] = {
        {"16 shots without a table", 16, 0, 5, 0, -2},
        {"16 shots, last default", 16, 0, 15, 3, -2},
        {"16 shots with a table", 16, CRawImageBuffer::kSixteenShotOffsets, 5, 5, -5},
        {"4 shots without a table", 4, 0, 3, 1, -1},
        {"4 shots with a table", 4, CRawImageBuffer::kFourShotOffsets, 2, 2, -2},
        {"6 shots", 6, CRawImageBuffer::kSixShotOffsets, 4, 0, 0},
        {"single shot", 1, 0, 9, 0, 0},
        {"a shot past the table", 4, 0, 4, 77, 77},
    };
    const int8_t dx[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const int8_t dy[16] = {0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, -13, -14, -15};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawImageBuffer shots(64, 48);
        shots.BeginCapture(c.fShots, nullptr, 0);
        if (c.fTableKind)
            shots.SetShotOffsets(c.fTableKind, dx, dy);
        int32_t x = 77, y = 77;
        shots.GetShotOffset(c.fShot, x, y);
        EXPECT_EQ(x, c.fDx);
        EXPECT_EQ(y, c.fDy);
    }

    // Levels against shot 0 with the default tolerance of 15 %.
    buffer.BeginCapture(4, nullptr, 0);
    const int32_t reference[3] = {100, 100, 100};
    buffer.SetShotLevels(0, reference);
    const struct {
        int32_t fLevel;
        bool fPasses;
    } levels[] = {{115, true}, {116, false}, {85, true}, {84, false}, {100, true}};
    for (const auto& l : levels) {
        SCOPED_TRACE(l.fLevel);
        const int32_t shot[3] = {100, l.fLevel, 100};
        buffer.SetShotLevels(2, shot);
        EXPECT_EQ(buffer.CheckShotLevels(2), l.fPasses);
    }
    EXPECT_FALSE(buffer.CheckShotLevels(16));
    EXPECT_EQ(buffer.GetShotLevels(16), nullptr);
    ASSERT_NE(buffer.GetShotLevels(15), nullptr);
    buffer.BeginCapture(1, nullptr, 0);
    EXPECT_TRUE(buffer.CheckShotLevels(2));
}

TEST(RawImageBuffer, MultiShotAcceptance)
{
    CInstalledDebugManager<> manager;
    // 100 x 50 = 5000 pixels; divisor 1000 and 4 shots: a limit of 20 bad pixels (0.4 %).
    const struct {
        const char* fWhat;
        int32_t fShots;
        uint16_t fThreshold;
        int32_t fDivisor;
        int32_t fBad;
        bool fAccepted;
        const char* fLine;   // null: nothing logged
    } cases[] = {
        {"single shot", 1, 25, 0, 50, true, nullptr},
        {"threshold 99", 4, 99, 0, 50, true, nullptr},
        {"at the limit", 4, 25, 1000, 20, true, "BadMultiShotPixels=0.4% / badMultiShotPixelsThr=0.4% (Accepted)"},
        {"past the limit", 4, 25, 1000, 21, false, "BadMultiShotPixels=0.42% / badMultiShotPixelsThr=0.4% (Rejected)"},
        {"no divisor set", 4, 25, 0, 0, false, "(Rejected)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRawImageBuffer buffer(100, 50);
        buffer.BeginCapture(c.fShots, nullptr, 0);
        buffer.SetBadPixelThreshold(c.fThreshold);
        if (c.fDivisor)
            buffer.SetBadPixelDivisor(c.fDivisor);
        for (int32_t i = 0; i < c.fBad; ++i)
            buffer.MarkBadPixel(i, 0);
        EXPECT_EQ(buffer.GetBadPixelCount(), c.fBad);
        TakeLogEntries();
        EXPECT_EQ(buffer.IsMultiShotAccepted(), c.fAccepted);
        const std::vector<std::string> lines = TakeLogEntries();
        if (c.fLine) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.fLine), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }

    // The camera's preferences give the thresholds once the buffer has its colour correction.
    CCameraPreferences preferences;
    preferences.fMultiShotThresholdHigh = 0.994f;
    preferences.fMultiShotThresholdLow = 0.104f;
    CCameraPreferences* saved = gCameraPreferences;
    gCameraPreferences = &preferences;
    CRawImageBuffer buffer(100, 50);
    buffer.BeginCapture(4, nullptr, 0);
    EXPECT_EQ(buffer.GetBadPixelThreshold(), 25);
    buffer.SetDefaultBorders();
    buffer.MarkBadPixel(3, 3);
    buffer.BeginCapture(4, nullptr, 0);
    EXPECT_EQ(buffer.GetBadPixelThreshold(), 99);
    EXPECT_EQ(buffer.GetLevelTolerance(), 10);
    EXPECT_EQ(buffer.GetBadPixelCount(), 0);
    gCameraPreferences = saved;
}

TEST(RawImageBuffer, DefectCursorAndPaintedDefects)
{
    sBlocks blocks(40 * 4);
    CRawImageBuffer buffer(40, 4, blocks.fPointers);
    buffer.SetDefect(39, 0);
    buffer.SetDefect(0, 1);
    buffer.SetDefect(33, 3);
    const struct {
        int32_t fX, fY;
        bool fFound;
        int32_t fHitX, fHitY;
    } steps[] = {
        {-1, 0, true, 39, 0},   // from the start
        {39, 0, true, 0, 1},    // the last column continues at column 0 of the next row
        {0, 1, true, 33, 3},    // zero words skipped
        {33, 3, false, 0, 4},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(testing::Message() << "from " << s.fX << ", " << s.fY);
        int32_t x = s.fX, y = s.fY;
        EXPECT_EQ(buffer.NextDefect(x, y, false), s.fFound);
        if (s.fFound) {
            EXPECT_EQ(x, s.fHitX);
            EXPECT_EQ(y, s.fHitY);
        }
    }

    // With the statistics, plane-4 samples of 801 to 65385 count as defects as well.
    uint16_t* plane4 = buffer.GetPlane(CRawImageBuffer::kStatPlane4);
    plane4[5] = 800;
    plane4[6] = 65386;
    plane4[7] = 801;
    plane4[40 + 2] = 65385;
    int32_t x = -1, y = 0;
    std::vector<std::pair<int32_t, int32_t>> hits;
    while (buffer.NextDefect(x, y, true))
        hits.emplace_back(x, y);
    EXPECT_EQ(hits, (std::vector<std::pair<int32_t, int32_t>>{{7, 0}, {39, 0}, {0, 1}, {2, 1}, {33, 3}}));

    buffer.PaintDefects();
    const uint16_t* raw = buffer.GetPlane(CRawImageBuffer::kRawPlane);
    for (int32_t row = 0; row < 4; ++row)
        for (int32_t column = 0; column < 40; ++column)
            ASSERT_EQ(raw[row * 40 + column], buffer.IsDefect(column, row) ? 0xFFFF : 0) << column << ", " << row;
}

TEST(RawImageBuffer, BadMultiShotPixelsAndStatisticsColumns)
{
    sBlocks blocks(20 * 16);
    CRawImageBuffer buffer(20, 16, blocks.fPointers);
    uint16_t* plane4 = buffer.GetPlane(CRawImageBuffer::kStatPlane4);
    uint16_t* plane5 = buffer.GetPlane(CRawImageBuffer::kStatPlane5);
    plane5[1] = 4095;
    // Thresholds: level 1000 gives 2500 + (1000 - 2000) / 3 = 2167, level 600 gives 2434, level
    // 15000 gives 1200 and from 15001 on 500.
    plane4[2] = 2167;
    plane4[3] = 2168;
    plane4[4] = 501;
    const struct {
        int32_t fX;
        bool fForce;
        int32_t fLevel;
        bool fBad;
    } cases[] = {
        {1, false, 499, false}, {1, true, 0, true},     {1, false, 500, true},   {2, false, 1000, false},
        {3, false, 1000, true}, {3, false, 600, false}, {4, false, 15001, true}, {4, false, 15000, false},
        {-1, true, 0, false},   {20, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fX << " at level " << c.fLevel);
        EXPECT_EQ(buffer.IsBadMultiShotPixel(c.fX, 0, c.fForce, c.fLevel), c.fBad);
    }

    for (int32_t row = 0; row < 4; ++row)
        plane5[row * 20 + 19] = 0;
    EXPECT_TRUE(buffer.CheckStatisticsColumn(19));
    EXPECT_TRUE(buffer.CheckStatisticsColumn(25));   // clamped to the last column
    EXPECT_FALSE(buffer.CheckStatisticsColumn(0));

    // A column rising by 3 a row from 100: the line through it, from row 10 down.
    for (int32_t row = 0; row < 16; ++row)
        plane4[row * 20 + 7] = uint16_t(100 + 3 * row);
    buffer.FitStatisticsColumns();
    EXPECT_EQ(plane4[7], 100);
    EXPECT_EQ(plane4[20 + 7], 100 + 3 * 16);
}

TEST(RawImageBuffer, UnavailableImageReports)
{
    CInstalledDebugManager<> manager;
    struct sReport {
        int32_t fCalls = 0;
        int32_t fKind = 0;
        int32_t fImageId = 0;
        int32_t fCameraValue = 0;
        void* fUserData = nullptr;
    } report;
    const auto callback = [](int32_t width, int32_t height, int32_t, int32_t, const uint16_t* pixels, void* userData,
                             double, const sCaptureSettingsBlock* header, int32_t kind) {
        auto* r = static_cast<sReport*>(userData);
        EXPECT_EQ(width, 0);
        EXPECT_EQ(height, 0);
        EXPECT_EQ(pixels, nullptr);
        ++r->fCalls;
        r->fKind = kind;
        r->fUserData = userData;
        r->fImageId = header->GetInt32(sCaptureSettingsBlock::kImageIdOffset);
        r->fCameraValue = header->GetInt32(sCaptureSettingsBlock::kCameraValueOffset);
    };

    CRawImageBuffer buffer(40, 30);
    TakeLogEntries();
    buffer.ReportImageUnavailable(5, 6, 7);
    EXPECT_TRUE(TakeLogEntries().empty());

    sRawPreviewRequest request;
    request.fCallback = callback;
    request.fUserData = &report;
    buffer.SetupPreview(request);
    const struct {
        int32_t fReason;
        const char* fText;
    } reasons[] = {{1, "Remote"}, {2, "Dummy"}, {3, "FromHost"}, {4, "Invalidate"}, {5, "Remove"}, {7, "7"}, {0, "0"}};
    for (const auto& r : reasons) {
        SCOPED_TRACE(r.fReason);
        buffer.ReportImageUnavailable(-3, 1234, r.fReason);
        EXPECT_TRUE(LogHas(TakeLogEntries(), std::string("ImageUnavailable(1234) ") + r.fText));
        EXPECT_EQ(report.fKind, r.fReason);
        EXPECT_EQ(report.fImageId, 1234);
        EXPECT_EQ(report.fCameraValue, -3);
        EXPECT_EQ(report.fUserData, &report);
    }
    EXPECT_EQ(report.fCalls, 7);
}

TEST(RawImageBuffer, BayerCounts)
{
    const struct {
        int32_t fX, fY, fWidth, fHeight;
        int64_t fRed, fGreen, fBlue;
    } cases[] = {
        {0, 0, 4, 4, 4, 8, 4}, {1, 0, 3, 3, 2, 5, 2}, {0, 1, 3, 3, 2, 5, 2},
        {1, 1, 3, 3, 1, 4, 4}, {0, 0, 1, 1, 1, 0, 0}, {5, 5, 0, 7, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fX << ", " << c.fY << " " << c.fWidth << " x " << c.fHeight);
        const sBayerCounts counts(c.fX, c.fY, c.fWidth, c.fHeight);
        EXPECT_EQ(counts.fRed, c.fRed);
        EXPECT_EQ(counts.fGreen, c.fGreen);
        EXPECT_EQ(counts.fBlue, c.fBlue);
    }
}

namespace {
// A buffer of 44 x 38 samples, default borders (active 34 x 28 from (3, 6)), with a raw
// pattern that differs at every sample.
struct sPatternBuffer {
    static constexpr int32_t kWidth = 44, kHeight = 38;
    sPatternBuffer() : fBlocks(kWidth * kHeight), fBuffer(kWidth, kHeight, fBlocks.fPointers)
    {
        fBuffer.SetDefaultBorders();
        uint16_t* raw = fBuffer.GetPlane(CRawImageBuffer::kRawPlane);
        for (int32_t y = 0; y < kHeight; ++y)
            for (int32_t x = 0; x < kWidth; ++x)
                raw[y * kWidth + x] = uint16_t((x * 37 + y * 101) % 4000 + 10);
    }
    uint16_t Raw(int32_t x, int32_t y) const { return fBuffer.GetPlane(CRawImageBuffer::kRawPlane)[y * kWidth + x]; }
    sRawPreviewRequest Request(int32_t factor) const
    {
        sRawPreviewRequest request;
        request.fFactor = factor;
        const CXRect active = fBuffer.GetActiveRect();
        request.fTop = active.fTop;
        request.fLeft = active.fLeft;
        request.fBottom = active.fBottom;
        request.fRight = active.fRight;
        return request;
    }
    // The block mean of one preview pixel by hand: red, green, blue sums over their site counts.
    std::vector<uint16_t> Block(int32_t left, int32_t top, int32_t f) const
    {
        uint64_t sums[3] = {};
        for (int32_t y = top; y < top + f; ++y)
            for (int32_t x = left; x < left + f; ++x) {
                const int32_t channel = (x + y) % 2 ? 1 : y % 2 ? 2 : 0;
                sums[channel] += Raw(x, y);
            }
        const uint64_t divisors[3] = {uint64_t(f * f / 4), uint64_t(f * f / 2), uint64_t(f * f / 4)};
        std::vector<uint16_t> pixel(3);
        for (int32_t k = 0; k < 3; ++k)
            pixel[k] = uint16_t(std::min<uint64_t>(sums[k] / divisors[k], 0xFFFF));
        return pixel;
    }
    sBlocks fBlocks;
    CRawImageBuffer fBuffer;
};
}   // namespace

TEST(RawImageBuffer, PreviewSetUp)
{
    sPatternBuffer pattern;
    CRawImageBuffer& buffer = pattern.fBuffer;
    const struct {
        const char* fWhat;
        int32_t fFactor;
        double fAngle;
        CXRect fRect;   // empty: the active area
        int32_t fWidth, fHeight;
    } cases[] = {
        {"factor 1 uses 2", 1, 0, CXRect(), 17, 14},
        {"turned by 90: active height / 2 wide", 1, 90, CXRect(), 14, 17},
        {"factor 4 turned by 270", 4, 270, CXRect(), 7, 8},
        {"a rectangle wider and taller than the active area", 2, 0, CXRect(-10, -10, 100, 100), 17, 14},
        {"a rectangle inside the active area", 2, 0, CXRect(10, 10, 20, 30), 5, 10},
        {"a rectangle outside", 2, 0, CXRect(100, 100, 120, 120), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        buffer.SetRotation(c.fAngle);
        sRawPreviewRequest request = pattern.Request(c.fFactor);
        if (!c.fRect.IsEmpty()) {
            request.fTop = c.fRect.fTop;
            request.fLeft = c.fRect.fLeft;
            request.fBottom = c.fRect.fBottom;
            request.fRight = c.fRect.fRight;
        }
        buffer.SetupPreview(request);
        const CRawBufferPreview& preview = buffer.GetPreviewRecord();
        EXPECT_EQ(preview.GetWidth(), c.fWidth);
        EXPECT_EQ(preview.GetHeight(), c.fHeight);
        EXPECT_EQ(preview.GetBuffer() != nullptr, c.fWidth * c.fHeight > 0);
        EXPECT_EQ(preview.GetRowsDone(), 0);
        int32_t width = 0, height = 0;
        buffer.GetPreviewSize(width, height, preview.fFactor);
        EXPECT_EQ(width, c.fWidth);
        EXPECT_EQ(height, c.fHeight);
        // Building never writes past the store (AddressSanitizer).
        buffer.AdvancePreview(sPatternBuffer::kHeight);
    }
}

TEST(RawImageBuffer, IncrementalPreviewIsTheBlockMeans)
{
    constexpr int32_t kFactor = 2;
    sPatternBuffer whole;
    whole.fBuffer.SetupPreview(whole.Request(kFactor));
    uint16_t* store = nullptr;
    int32_t width = 0, height = 0;
    EXPECT_FALSE(whole.fBuffer.GetPreview(store, width, height));
    whole.fBuffer.BuildPreview(whole.fBuffer.GetPreviewRecord().GetBuffer(), kFactor, false, nullptr);
    ASSERT_TRUE(whole.fBuffer.GetPreview(store, width, height));
    ASSERT_EQ(width, 17);
    ASSERT_EQ(height, 14);
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c)
            ASSERT_EQ(std::vector<uint16_t>(store + (r * width + c) * 3, store + (r * width + c) * 3 + 3),
                      whole.Block(3 + c * kFactor, 6 + r * kFactor, kFactor))
                << r << ", " << c;
    const std::vector<uint16_t> reference(store, store + width * height * 3);

    // Rows arriving in pieces give the same preview.
    sPatternBuffer pieces;
    pieces.fBuffer.SetupPreview(pieces.Request(kFactor));
    for (const int32_t limit : {3, 7, 8, 8, 21, 30, sPatternBuffer::kHeight}) {
        pieces.fBuffer.AdvancePreview(limit);
        EXPECT_EQ(pieces.fBuffer.GetPreviewRecord().GetRowsDone(), std::clamp((limit - 6) / kFactor, 0, 14)) << limit;
    }
    pieces.fBuffer.GetPreview(store, width, height);
    EXPECT_EQ(std::vector<uint16_t>(store, store + width * height * 3), reference);

    // Turned previews are exact turns of the unturned one.
    for (const int32_t angle : {90, 180, 270}) {
        SCOPED_TRACE(angle);
        sPatternBuffer turned;
        turned.fBuffer.SetRotation(angle);
        turned.fBuffer.SetupPreview(turned.Request(kFactor));
        turned.fBuffer.AdvancePreview(sPatternBuffer::kHeight);
        int32_t w = 0, h = 0;
        turned.fBuffer.GetPreview(store, w, h);
        for (int32_t r = 0; r < 14; ++r)
            for (int32_t c = 0; c < 17; ++c) {
                int32_t x = c, y = r;
                if (angle == 90)
                    x = 13 - r, y = c;
                else if (angle == 180)
                    x = 16 - c, y = 13 - r;
                else if (angle == 270)
                    x = r, y = 16 - c;
                ASSERT_EQ(std::vector<uint16_t>(store + (y * w + x) * 3, store + (y * w + x) * 3 + 3),
                          std::vector<uint16_t>(&reference[(r * 17 + c) * 3], &reference[(r * 17 + c) * 3] + 3))
                    << r << ", " << c;
            }
    }

    // A marked pixel of the mark map whitens its preview pixel; bright blocks saturate.
    sPatternBuffer marked;
    marked.fBuffer.GetMarkMap()->SetPixel(2 * 5 + 0, 2 * 3 + 0);
    uint16_t* raw = marked.fBuffer.GetPlane(CRawImageBuffer::kRawPlane);
    for (int32_t y = 6; y < 8; ++y)
        for (int32_t x = 3; x < 5; ++x)
            raw[y * sPatternBuffer::kWidth + x] = 65535;
    marked.fBuffer.SetupPreview(marked.Request(kFactor));
    marked.fBuffer.AdvancePreview(sPatternBuffer::kHeight);
    marked.fBuffer.GetPreview(store, width, height);
    EXPECT_EQ(std::vector<uint16_t>(store + (3 * 17 + 5) * 3, store + (3 * 17 + 5) * 3 + 3),
              std::vector<uint16_t>(3, 0xFFFF));
    EXPECT_EQ(std::vector<uint16_t>(store, store + 3), std::vector<uint16_t>(3, 0xFFFF));   // 65535 and above
    EXPECT_NE(store[(3 * 17 + 4) * 3], 0xFFFF);
}

TEST(RawImageBuffer, PreviewBinnedByFourIntoTheCallersTarget)
{
    sPatternBuffer pattern;
    pattern.fBuffer.SetupPreview(pattern.Request(2));
    uint16_t* raw = pattern.fBuffer.GetPlane(CRawImageBuffer::kRawPlane);
    for (int32_t y = 6; y < 10; ++y)
        for (int32_t x = 3; x < 7; ++x)
            raw[y * sPatternBuffer::kWidth + x] = 65535;
    struct CRecordingProgress : CProgress {
        void SetValue(int32_t value) override { fValues.push_back(value); }
        std::vector<int32_t> fValues;
    } progress;
    CProgressRelay relay(&progress);
    relay.SetValueClearMessage(50);
    // The target is sized by the rectangle at factor 4: 8 x 7 pixels.
    std::vector<uint16_t> target(8 * 7 * 3 + 3, 0xABCD);
    EXPECT_TRUE(pattern.fBuffer.BuildPreview(target.data(), 4, false, &relay));
    for (int32_t r = 0; r < 7; ++r)
        for (int32_t c = 0; c < 8; ++c) {
            std::vector<uint16_t> pixel = pattern.Block(3 + 4 * c, 6 + 4 * r, 4);
            ASSERT_EQ(std::vector<uint16_t>(&target[(r * 8 + c) * 3], &target[(r * 8 + c) * 3] + 3), pixel)
                << r << ", " << c;
        }
    EXPECT_EQ(std::vector<uint16_t>(target.begin(), target.begin() + 3), std::vector<uint16_t>(3, 0xFFFF));
    EXPECT_EQ(target[8 * 7 * 3], 0xABCD);
    EXPECT_EQ(progress.fValues, std::vector<int32_t>({50}));   // seven rows: no tenth row to report
    // The buffer's own preview was not touched.
    EXPECT_EQ(pattern.fBuffer.GetPreviewRecord().GetRowsDone(), 0);
}
