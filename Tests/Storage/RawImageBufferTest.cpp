// The raw buffer over the planes its owner gives it: the starting values, the plane lookup,
// the border sets with the mark map they rebuild, the active sizes by shot count and rotation,
// the rotation rule and the defect bits.
#include "URawImageBuffer.h"

#include "UBitMap32Buffer.h"

#include <gtest/gtest.h>

#include <memory>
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
    }
}

TEST(RawImageBuffer, ActiveSizesByShotCountAndRotation)
{
    CRawImageBuffer buffer(400, 300);
    buffer.SetDefaultBorders();                 // 390 x 290 active
    const struct {
        double fAngle;
        double fNormalised;
        int16_t fRotation;
    } angles[] = {{-46, 314, 270}, {44.9, 44.9, 0}, {315, -45, 0}, {45, 45, 90},
                  {180, 180, 180}, {-45, -45, 0},   {720, 0, 0}};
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
