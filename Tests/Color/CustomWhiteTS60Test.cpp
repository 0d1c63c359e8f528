// The custom white of the sensors stitched from segments: its grid geometry on the full mosaic,
// a flat field with fall-off and segment steps corrected flat, the cells that never blend across
// a seam, conversion and restoring of the older record, and the refusals of a record below
// version 200.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UCustomWhiteSelection.h"
#include "UCustomWhiteTS60.h"
#include "UGeometry.h"
#include "UMosaicImage.h"
#include "URawCrop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int32_t kWidth = 9044;
constexpr int32_t kHeight = 6732;
constexpr int32_t kSeamColumns[3] = {2266, 4522, 6778};
constexpr int32_t kSeamRow = 3366;
constexpr int32_t kBlack = 256;

void SetKey(const char* name, double value = 1)
{
    std::string key = name;
    gDebugManager->SetKey(key, false, value);
}

void RemoveKey(const char* name)
{
    std::string key = name;
    gDebugManager->RemoveKey(key, false);
}

void Describe(sRawCrop& crop, uint16_t* data, const CXRect& rect)
{
    crop.fBuffer = data;
    crop.fWidth = rect.GetWidth();
    crop.fBufferComponents = 1;
    crop.fShotCount = 1;
    crop.fRawBufferRect = rect;
    crop.fCCDType = 12;
    crop.fInputBlackLevel = kBlack;
}

int32_t Segment(int32_t x, int32_t y)
{
    int32_t s = 0;
    for (const int32_t seam : kSeamColumns)
        s += x >= seam;
    return s + (y >= kSeamRow ? 4 : 0);
}

// A white surface seen through the lens and the stitched sensor: a radial fall-off to 75 % in the
// corners, a cast of the four channels and each segment's own gain per channel (up to 4 %).
std::vector<uint16_t> FlatField()
{
    static const double kBase[4] = {20000, 30000, 30500, 15000};
    double steps[8][4];
    std::mt19937 random(93);
    std::uniform_real_distribution<double> step(0.96, 1.04);
    for (auto& segment : steps)
        for (double& s : segment)
            s = step(random);
    std::vector<uint16_t> data(size_t(kWidth) * kHeight);
    const double corner = 4522.0 * 4522.0 + 3366.0 * 3366.0;
    std::vector<int32_t> segments(kWidth);
    for (int32_t x = 0; x < kWidth; ++x)
        segments[size_t(x)] = Segment(x, 0);
    for (int32_t y = 0; y < kHeight; ++y) {
        const double dy2 = (y - 3366.0) * (y - 3366.0);
        const int32_t half = y >= kSeamRow ? 4 : 0;
        uint16_t* row = &data[size_t(y) * kWidth];
        for (int32_t x = 0; x < kWidth; ++x) {
            const double r2 = (x - 4522.0) * (x - 4522.0) + dy2;
            const int32_t c = 2 * (y & 1) + (x & 1);
            row[x] = uint16_t(kBlack + kBase[c] * (1 - 0.25 * r2 / corner) * steps[segments[size_t(x)] + half][c] + 0.5);
        }
    }
    return data;
}

}   // namespace

TEST(CustomWhiteTS60, MeasuresTheFullMosaicAndCorrectsItFlat)
{
    CInstalledDebugManager<> manager;
    std::vector<uint16_t> white = FlatField();
    const std::vector<uint16_t> scene = white;
    const CXRect full(0, 0, kWidth, kHeight);
    CCustomWhiteTS60 cw;
    cw.fAdjustLight = true;   // fall-off and cast both
    sRawCrop calibration;
    Describe(calibration, white.data(), full);
    int32_t status = -1;
    ASSERT_TRUE(cw.Calculate(calibration, status));
    EXPECT_EQ(status, CCustomWhite::kStatusAccepted);
    EXPECT_EQ(cw.fWidth, 192);
    EXPECT_EQ(cw.fHeight, 198);
    EXPECT_EQ(cw.fCenterX, 4522);
    EXPECT_EQ(cw.fCenterY, 3366);
    EXPECT_EQ(cw.fGridOriginX, 10);
    EXPECT_EQ(cw.fStitchTileRow, 99);
    int32_t columns = 0, rows = 0, x0 = 0, y0 = 0;
    cw.ColsRows(columns, rows, x0, y0, calibration);
    EXPECT_EQ(x0, 34);
    EXPECT_EQ(y0, 17);
    // Tile (1, 1) covers columns 57..103 and rows 32..65 from the grid origin (10, -2): its red
    // level is the mean of its red sites less black.
    double sum = 0;
    int32_t count = 0;
    for (int32_t y = 32; y < 66; y += 2)
        for (int32_t x = 58; x < 104; x += 2, ++count)
            sum += scene[size_t(y) * kWidth + x] - kBlack;
    EXPECT_EQ(cw.fRGGBData[(192 + 1) * 4], uint16_t(int64_t(sum + count * kBlack) / count - kBlack));

    std::vector<uint16_t> corrected = scene;
    sRawCrop crop;
    Describe(crop, corrected.data(), full);
    ASSERT_TRUE(cw.CorrectCrop(crop));
    // Every channel comes out at one level, away from the rows just below the horizontal seam
    // whose tile row straddles it (the seam blend takes out what is left there).
    double low[4] = {65535, 65535, 65535, 65535}, high[4] = {0, 0, 0, 0};
    for (int32_t y = 0; y < kHeight; ++y) {
        if (y >= kSeamRow && y < kSeamRow + 34)
            continue;
        const uint16_t* row = &corrected[size_t(y) * kWidth];
        for (int32_t x = 10; x < kWidth; ++x) {
            const int32_t c = 2 * (y & 1) + (x & 1);
            low[c] = std::min(low[c], double(row[x]));
            high[c] = std::max(high[c], double(row[x]));
        }
    }
    for (int32_t c = 0; c < 4; ++c)
        EXPECT_LT((high[c] - kBlack) / (low[c] - kBlack), 1.01) << "channel " << c;
    // Across each vertical seam the two neighbouring columns agree per channel.
    for (const int32_t seam : kSeamColumns)
        for (int32_t y = 100; y < kHeight; y += 997) {
            const double before = corrected[size_t(y) * kWidth + seam - 2] - kBlack;
            const double after = corrected[size_t(y) * kWidth + seam] - kBlack;
            EXPECT_NEAR(after / before, 1.0, 0.003) << "seam " << seam << " row " << y;
        }
}

// Pinned cells of the full grid on a crop around the first vertical seam and the horizontal
// seam: the cell above the horizontal seam takes stCF times its upper grid row only, the cell
// left of a seam column takes its left grid column only, elsewhere gains blend in both ways.
TEST(CustomWhiteTS60, CellsNeverBlendAcrossASeam)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    std::vector<uint16_t> levels(192 * 198 * 4);
    std::mt19937 random(7);
    std::uniform_int_distribution<int32_t> level(8000, 12000);
    for (uint16_t& l : levels)
        l = uint16_t(level(random));
    cw.SetGrid(192, 198, levels);
    cw.fCenterX = 4522;
    cw.fCenterY = 3366;
    const std::unique_ptr<float[]> map = cw.CalculateGain(192, 198, 0, true);
    ASSERT_TRUE(map);
    const auto gain = [&](int32_t i, int32_t j, int32_t c) { return double(map[(size_t(j) * 192 + i) * 4 + c]); };

    const CXRect rect(2200, 3320, 2300, 3380);
    const uint16_t value = 10256;
    struct sCase {
        int32_t fX, fY;
        double fGain;   // expected gain of the sample
    };
    const double stCF = 1.1;
    const auto blend = [&](int32_t x, int32_t y) {
        const int32_t i = (x - 10) / 47, j = y / 34, c = 2 * (y & 1) + (x & 1);
        const double fx = double((x - 10) % 47) / 47, fy = double(y % 34) / 34;
        return (1 - fx) * ((1 - fy) * gain(i, j, c) + fy * gain(i, j + 1, c)) +
               fx * ((1 - fy) * gain(i + 1, j, c) + fy * gain(i + 1, j + 1, c));
    };
    const sCase cases[] = {
        {2230, 3340, stCF * gain(47, 98, 0)},   // above the seam row, left of the seam column
        {2231, 3341, stCF * gain(47, 98, 3)},
        {2219, 3364, stCF * gain(47, 98, 1)},
        {2266, 3332, stCF * gain(48, 98, 0)},   // right of the seam column
        {2270, 3370, blend(2270, 3370)},
        {2299, 3379, blend(2299, 3379)},
    };
    // The cell left of the seam column blends vertically only.
    const double leftOfSeam = (1 - 33.0 / 34) * gain(47, 97, 3) + 33.0 / 34 * gain(47, 98, 3);

    struct sRun {
        const char* fWhat;
        bool fIgnore;
    } runs[] = {{"corrected", false}, {"IgnCW", true}};
    for (const sRun& run : runs) {
        SCOPED_TRACE(run.fWhat);
        RemoveKey("IgnCW");
        if (run.fIgnore)
            SetKey("IgnCW");
        SetKey("stCF", stCF);
        std::vector<uint16_t> data(size_t(rect.GetWidth()) * rect.GetHeight(), value);
        data[size_t(3350 - 3320) * 100 + 40] = 65535;
        data[size_t(3350 - 3320) * 100 + 42] = 65000;
        sRawCrop crop;
        Describe(crop, data.data(), rect);
        EXPECT_TRUE(cw.CorrectCropMultiSingle(crop));
        const auto at = [&](int32_t x, int32_t y) { return data[size_t(y - 3320) * 100 + (x - 2200)]; };
        EXPECT_EQ(at(2240, 3350), 65535);
        if (run.fIgnore) {
            EXPECT_EQ(at(2242, 3350), 65000);
            EXPECT_EQ(at(2230, 3340), value);
            continue;
        }
        EXPECT_EQ(at(2242, 3350), 65534);   // beyond the range: capped below the defect mark
        for (const sCase& c : cases)
            EXPECT_EQ(at(c.fX, c.fY), uint16_t((value - kBlack) * c.fGain + kBlack)) << c.fX << ", " << c.fY;
        EXPECT_EQ(at(2265, 3331), uint16_t((value - kBlack) * leftOfSeam + kBlack));
    }
    RemoveKey("IgnCW");
    RemoveKey("stCF");
}

// Under "DumpCW" the crop is dumped before and after the correction, whole and as its four
// channel planes; the planes follow the sensor's grid also for a crop starting at an odd row and
// column, so each holds one channel's samples as they were and as they became.
TEST(CustomWhiteTS60, CropIsDumpedWholeAndAsChannelPlanes)
{
    CInstalledDebugManager<> manager;
    const std::string folder = testing::TempDir() + "/zr-cw-dumps-" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(folder);
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", folder.c_str());
    SetKey("DumpCW");
    CCustomWhiteTS60 cw;
    std::vector<uint16_t> levels(192 * 198 * 4);
    std::mt19937 random(11);
    std::uniform_int_distribution<int32_t> level(8000, 12000);
    for (uint16_t& l : levels)
        l = uint16_t(level(random));
    cw.SetGrid(192, 198, levels);
    cw.fCenterX = 4522;
    cw.fCenterY = 3366;
    const CXRect rect(2301, 1001, 2341, 1031);   // 40 x 30 from an odd row and column
    std::vector<uint16_t> data(size_t(rect.GetWidth()) * rect.GetHeight());
    for (int32_t y = rect.fTop; y < rect.fBottom; ++y)
        for (int32_t x = rect.fLeft; x < rect.fRight; ++x)
            data[size_t(y - rect.fTop) * 40 + size_t(x - rect.fLeft)] = uint16_t(4000 + 1000 * (2 * (y & 1) + (x & 1)));
    const std::vector<uint16_t> before = data;
    sRawCrop crop;
    Describe(crop, data.data(), rect);
    ASSERT_TRUE(cw.CorrectCropMultiSingle(crop));
    RemoveKey("DumpCW");
    const auto read = [&](const std::string& name) {
        std::ifstream in(folder + name, std::ios::binary);
        std::vector<uint16_t> v(19 * 14);
        in.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * 2));
        return in ? v : std::vector<uint16_t>();
    };
    const char* names[4] = {"Red", "Green1", "Green2", "Blue"};
    using sDump = std::pair<const std::vector<uint16_t>*, const char*>;
    for (const auto& [data0, when] : {sDump{&before, "BefCW"}, sDump{&data, "AfterCW"}}) {
        EXPECT_TRUE(std::filesystem::exists(folder + when + "W40H30.raw")) << when;
        for (int32_t c = 0; c < 4; ++c) {
            SCOPED_TRACE(std::string(when) + names[c]);
            // 38 x 28 samples from row 1002 and column 2302: planes of 19 x 14.
            const std::vector<uint16_t> plane = read(std::string(when) + "Split" + names[c] + "W19H14.raw");
            ASSERT_EQ(plane.size(), 19u * 14u);
            for (int32_t j = 0; j < 14; ++j)
                for (int32_t i = 0; i < 19; ++i) {
                    const int32_t x = 2302 + 2 * i + (c & 1), y = 1002 + 2 * j + (c >> 1);
                    ASSERT_EQ(plane[size_t(j) * 19 + i], (*data0)[size_t(y - rect.fTop) * 40 + size_t(x - rect.fLeft)]);
                }
        }
    }
    EXPECT_NE(data, before);
    std::filesystem::remove_all(folder);
}

TEST(CustomWhiteTS60, SmallGridsAndOlderVersionsTakeTheBasePath)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    cw.SetGrid(189, 198, std::vector<uint16_t>(189 * 198 * 4, 10000));
    cw.fCenterX = 4522;
    cw.fCenterY = 3366;
    cw.fHSize = cw.fVSize = 0.05;
    std::vector<uint16_t> data(64 * 64, 5000);
    sRawCrop crop;
    Describe(crop, data.data(), CXRect(1000, 1000, 1064, 1064));
    TakeLogEntries();
    EXPECT_TRUE(cw.CorrectCropMultiSingle(crop));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! CCustomWhite::CorrectCropMultiSingle Version=200 Width=189"));

    // Below version 200 every operation of the stitched kind refuses, with its line.
    cw.fVersion = 2;
    int32_t columns = 7, rows = 7, x0 = 0, y0 = 0, status = 0;
    double dx = 0, dy = 0;
    cw.ColsRows(columns, rows, x0, y0, crop);
    EXPECT_EQ(columns, 0);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(cw.CalculateGain(189, 198, 0, true), nullptr);
    EXPECT_FALSE(cw.GetX0Y0(dx, dy, 0));
    EXPECT_FALSE(cw.Calculate(crop, status));
    const std::vector<std::string> lines = TakeLogEntries();
    for (const char* line :
         {"CCustomWhiteTS60::ColsRows() version is 2", "CCustomWhiteTS60::CalculateGain() version is 2",
          "CCustomWhiteTS60::GetX0Y0() version is 2", "CCustomWhiteTS60::Calculate() version is 2"})
        EXPECT_TRUE(LogHas(lines, line)) << line;
    EXPECT_FALSE(cw.CheckSanity());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCustomWhiteTS60::CheckSanity() version is 2"));
    EXPECT_EQ(cw.fVersion, 200);
    EXPECT_TRUE(cw.CheckSanity());
}

TEST(CustomWhiteTS60, ConversionKeepsTheOlderRecordOnce)
{
    CInstalledDebugManager<> manager;
    CCustomWhite older;
    older.SetGrid(2, 2, std::vector<uint16_t>(16, 9000));
    older.fName = "Studio";
    CCustomWhiteTS60 converted(older, 0, false);
    EXPECT_EQ(converted.fVersion, 200);
    EXPECT_EQ(converted.fName, "");
    CCustomWhiteTS60 again(converted, 0, false);   // a conversion of a conversion keeps the first parent
    CCustomWhiteTS60 copy(converted, 0, true);
    EXPECT_EQ(copy.fParent, nullptr);
    std::unique_ptr<CCustomWhite> parent = converted.RestoreParams();
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->fVersion, 2);
    EXPECT_EQ(parent->fName, "Studio");
    EXPECT_EQ(parent->fRGGBData, older.fRGGBData);
    ASSERT_TRUE(again.fParent);
    EXPECT_EQ(again.fParent->fVersion, 2);
    TakeLogEntries();
    EXPECT_EQ(converted.RestoreParams(), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCustomWhiteTS60::RestoreParams() parent obj NULL"));
}

TEST(CustomWhiteTS60, SeamBandsAndSeamTiles)
{
    CInstalledDebugManager<> manager;
    const int32_t expected[4][4] = {{40, 3358, 8964, 16}, {2258, 8, 16, 6716}, {4514, 8, 16, 6716}, {6770, 8, 16, 6716}};
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(CCustomWhiteTS60::SeamCropX(i), expected[i][0]);
        EXPECT_EQ(CCustomWhiteTS60::SeamCropY(i), expected[i][1]);
        EXPECT_EQ(CCustomWhiteTS60::SeamCropWidth(i, kWidth), expected[i][2]);
        EXPECT_EQ(CCustomWhiteTS60::SeamCropHeight(i, kHeight), expected[i][3]);
    }
    EXPECT_EQ(CCustomWhiteTS60::SeamCropX(4), -1);
    TakeLogEntries();
    EXPECT_EQ(CCustomWhiteTS60::SeamCropWidth(0, 9000), 8920);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "oldWidth=9000, expected 9044"));

    const CCustomWhiteTS60 cw;
    const struct {
        int32_t fOrientation;
        int32_t fCoords[8];
    } cases[] = {{0, {48, 96, 144, 65535, 99, 65535, 65535, 65535}},
                 {90, {98, 65535, 65535, 65535, 48, 96, 144, 65535}},
                 {180, {46, 94, 142, 65535, 98, 65535, 65535, 65535}},
                 {270, {99, 65535, 65535, 65535, 46, 94, 142, 65535}}};
    for (const auto& c : cases) {
        const std::unique_ptr<int32_t[]> coords = cw.GetStitchCoords(c.fOrientation);
        EXPECT_EQ(std::vector<int32_t>(coords.get(), coords.get() + 8),
                  std::vector<int32_t>(c.fCoords, c.fCoords + 8))
            << c.fOrientation;
    }
}

TEST(CustomWhiteTS60, PreviewMapFollowsTheTileGridAndItsSeams)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    std::vector<uint16_t> levels(192 * 198 * 4);
    std::mt19937 random(11);
    std::uniform_int_distribution<int32_t> level(8000, 12000);
    for (uint16_t& l : levels)
        l = uint16_t(level(random));
    cw.SetGrid(192, 198, levels);
    const struct {
        int32_t fOrientation;
        bool fScale20;
        int32_t fColumns, fRows;
        double fSpacingX, fSpacingY;
    } sizes[] = {{0, false, 190, 197, 47, 34}, {90, false, 197, 190, 34, 47}, {0, true, 446, 334, 47, 34}};
    for (const auto& c : sizes) {
        RemoveKey("useScale20Prev");
        if (c.fScale20)
            SetKey("useScale20Prev");
        int32_t columns = 0, rows = 0;
        double sx = 0, sy = 0;
        EXPECT_TRUE(cw.CalculateGainWithAlpha(columns, rows, 12, c.fOrientation, &sx, &sy));
        EXPECT_EQ(columns, c.fColumns) << c.fOrientation;
        EXPECT_EQ(rows, c.fRows) << c.fOrientation;
        EXPECT_EQ(sx, c.fSpacingX);
        EXPECT_EQ(sy, c.fSpacingY);
    }
    RemoveKey("useScale20Prev");

    // A preview one pixel per map point (the width less its shrink of 2): pixel x lies in cell
    // x with weight 0.9, except the cells that end at a seam column.
    int32_t columns = 0, rows = 0;
    const std::unique_ptr<float[]> map = cw.CalculateGainWithAlpha(columns, rows, 12, 0);
    ASSERT_TRUE(map);
    const int32_t width = columns + 2, height = rows + 1;
    std::vector<uint16_t> preview(size_t(width) * height * 3, 10000);
    cw.PreviewCorrection(preview.data(), width, height, 12, 0);
    const auto gain = [&](int32_t column, int32_t k) {
        const double w = 0.3;   // the first preview row
        return (1 - w) * map[size_t(column) * 4 + size_t(k)] + w * map[(size_t(columns) + size_t(column)) * 4 + size_t(k)];
    };
    for (const int32_t x : {46, 47, 95, 143, 150})
        for (int32_t k = 0; k < 3; ++k) {
            const bool seam = x + 1 == 48 || x + 1 == 96 || x + 1 == 144;
            const double u = seam ? 0.0 : 0.9;
            const double g = (1 - u) * gain(x, k) + u * gain(x + 1, k);
            EXPECT_EQ(preview[size_t(x) * 3 + size_t(k)], uint16_t(10000 * g)) << x << " " << k;
        }
}

TEST(CustomWhiteTS60, StoredSeamlessGainIsAppliedOnce)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    cw.SetGrid(192, 198, std::vector<uint16_t>(192 * 198 * 4, 10000));   // gains of 1
    cw.fName = "Back";
    cw.fLogCW = 2;
    const std::vector<float> doubling(190 * 197 * 4, 2.0f);
    cw.SetPreviewGainAndSize(doubling.data(), doubling.size());
    std::vector<uint16_t> preview(64 * 48 * 3, 1000);
    TakeLogEntries();
    cw.PreviewCorrection(preview.data(), 64, 48, 12, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCustomWhite::PreviewCorrection() seamless gain Back applied"));
    EXPECT_TRUE(std::all_of(preview.begin(), preview.end(), [](uint16_t v) { return v == 2000; }));
    cw.PreviewCorrection(preview.data(), 64, 48, 12, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCustomWhite::PreviewCorrection() seamless gain NULL in Back"));
    EXPECT_TRUE(std::all_of(preview.begin(), preview.end(), [](uint16_t v) { return v == 2000; }));

    // A gain of another grid's size is dropped rather than read beyond its end.
    cw.SetPreviewGainAndSize(doubling.data(), 16);
    cw.PreviewCorrection(preview.data(), 64, 48, 12, 0);
    EXPECT_TRUE(std::all_of(preview.begin(), preview.end(), [](uint16_t v) { return v == 2000; }));
    EXPECT_EQ(cw.fPreviewGainSize, 0u);

    cw.fVersion = 201;
    cw.fHSize = cw.fVSize = 0.05;
    TakeLogEntries();
    cw.PreviewCorrection(preview.data(), 64, 48, 12, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCustomWhiteTS60::CalculateGainWithAlpha() version is 201"));
}

// Profiles across a seam on bands of 8 plane rows (4 each side) and 512 plane columns, and their
// transposes for a vertical seam. `level` gives the sample at (row, column) of the horizontal-seam
// band; the expected near factor of channel 0 at a few plane positions follows.
TEST(CustomWhiteTS60, SeamProfilesBringBothSidesToOneLevel)
{
    CInstalledDebugManager<> manager;
    constexpr int32_t kLong = 1024, kAcross = 16, kS = kLong / 2;
    using tLevel = std::function<double(int32_t, int32_t)>;
    const auto flat = [](double nearLevel, double farLevel) -> tLevel {
        return [=](int32_t row, int32_t) { return row < 8 ? nearLevel : farLevel; };
    };
    const double d1 = 1.0 / 201;
    const struct {
        const char* fWhat;
        tLevel fLevel;
        const char* fKey;   // a key set for the case, with its value
        double fValue;
        std::vector<std::pair<int32_t, double>> fNear;   // plane position, near factor
        const char* fLine;
    } cases[] = {
        {"equal sides", flat(10000, 10000), nullptr, 0, {{0, 1.0}, {100, 1.0}, {511, 1.0}}, nullptr},
        {"one per cent", flat(10100, 10000), nullptr, 0, {{0, 1 - d1}, {256, 1 - d1}, {511, 1 - d1}}, nullptr},
        {"six per cent", flat(10600, 10000), nullptr, 0, {{5, 1 - 600.0 / 20600}, {300, 1 - 600.0 / 20600}}, nullptr},
        {"seven per cent", flat(10700, 10000), nullptr, 0, {{0, 1.0}, {300, 1.0}},
         "Insufficient nSamp[0] Ok=0 (invVal=0 invDiff=512)"},
        {"clipped", flat(61000, 61000), nullptr, 0, {{0, 1.0}, {300, 1.0}}, "Insufficient nSamp[0] Ok=0 (invVal=512"},
        {"unsmoothed ramp", [](int32_t row, int32_t column) { return row < 8 ? 10000.0 + column / 2 : 10000.0; },
         "Seamlessfilt", 0,
         // the ends carry the seam rows; inside, the window mean rounds to 10000 + x - 1
         {{10, 1 - 10.0 / 20010}, {200, 1 - 199.0 / 20199}, {500, 1 - 500.0 / 20500}}, nullptr},
        {"filter of one", flat(10100, 10000), "Seamlessfilt", 1, {{0, 1.0}, {256, 1.0}}, nullptr},
        {"seam rows at the ends",
         [](int32_t row, int32_t) { return row < 6 ? 10100.0 : row < 8 ? 10200.0 : 10000.0; }, "Seamlessfilt", 0,
         {{31, 1 - 200.0 / 20200}, {32, 1 - 125.0 / 20125}, {479, 1 - 125.0 / 20125}, {480, 1 - 200.0 / 20200}}, nullptr},
        {"hot pixel dropped",
         [](int32_t row, int32_t column) { return row == 4 && column == 500 ? 60000.0 : row < 8 ? 10100.0 : 10000.0; },
         "Seamlessfilt", 0, {{250, 1 - d1}}, nullptr},
        {"hot pixel kept", nullptr, "SeamlessNoExtr", 1, {{250, 1 - 149.0 / 20149}}, nullptr},
    };
    tLevel last;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const tLevel level = c.fLevel ? c.fLevel : last;
        last = level;
        RemoveKey("Seamlessfilt");
        RemoveKey("SeamlessNoExtr");
        if (c.fKey)
            SetKey(c.fKey, c.fValue);
        if (!c.fLevel)
            SetKey("Seamlessfilt", 0);
        CCustomWhiteTS60 cw;
        cw.fLogCW = 1;
        for (const bool vertical : {true, false}) {
            const int32_t width = vertical ? kLong : kAcross, height = vertical ? kAcross : kLong;
            std::vector<uint16_t> samples(size_t(width) * height);
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x)
                    samples[size_t(y) * width + x] = uint16_t(vertical ? level(y, x) : level(x, y));
            const CMosaicImage band(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.data(),
                                    -1, 0);
            std::vector<double> tables(8 * kS, -7.0);
            double* nearTable[4];
            double* farTable[4];
            for (int32_t k = 0; k < 4; ++k) {
                nearTable[k] = &tables[size_t(k) * kS];
                farTable[k] = &tables[size_t(4 + k) * kS];
            }
            TakeLogEntries();
            ASSERT_TRUE(vertical ? CCustomWhiteTS60::SeamLessVert(cw, band, 8, nearTable, farTable)
                                 : CCustomWhiteTS60::SeamlessHori(cw, band, 8, nearTable, farTable));
            if (c.fLine)
                EXPECT_TRUE(LogHas(TakeLogEntries(), c.fLine));
            for (const auto& [x, factor] : c.fNear) {
                EXPECT_NEAR(nearTable[0][x], factor, 1e-12) << x << (vertical ? " rows" : " columns");
                EXPECT_NEAR(farTable[0][x], 2 - factor, 1e-12) << x;
            }
            // Both sides of an even band come to one level where corrected.
            if (c.fKey)
                continue;
            const double a = level(6, 2 * c.fNear[0].first), b = level(8, 2 * c.fNear[0].first);
            if (c.fNear[0].second != 1.0 && a == level(2, 2 * c.fNear[0].first))
                EXPECT_NEAR(a * nearTable[0][c.fNear[0].first], b * farTable[0][c.fNear[0].first], 1e-6);
        }
    }
    RemoveKey("Seamlessfilt");
    RemoveKey("SeamlessNoExtr");

    // "SeamlessCollapseGG": the greens merged measure one step, taken by both where the near side
    // is brighter; where it is darker each green keeps its own.
    SetKey("SeamlessCollapseGG");
    for (const double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        const double green1 = 10000 + sign * 100, green2 = 10000 + sign * 300;
        std::vector<uint16_t> samples(size_t(kLong) * kAcross);
        for (int32_t y = 0; y < kAcross; ++y)
            for (int32_t x = 0; x < kLong; ++x) {
                const int32_t c = 2 * (y & 1) + (x & 1);
                samples[size_t(y) * kLong + x] = uint16_t(y >= 8 || c == 0 || c == 3 ? 10000 : c == 1 ? green1 : green2);
            }
        const CMosaicImage band(kLong, kAcross, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.data(), -1,
                                0);
        std::vector<double> tables(8 * kS, -7.0);
        double* nearTable[4];
        double* farTable[4];
        for (int32_t k = 0; k < 4; ++k) {
            nearTable[k] = &tables[size_t(k) * kS];
            farTable[k] = &tables[size_t(4 + k) * kS];
        }
        CCustomWhiteTS60 cw;
        ASSERT_TRUE(CCustomWhiteTS60::SeamLessVert(cw, band, 8, nearTable, farTable));
        const double merged = 200.0 / 20200;
        for (const int32_t x : {0, 256, 511}) {
            EXPECT_EQ(nearTable[0][x], 1.0);
            EXPECT_EQ(nearTable[3][x], 1.0);
            if (sign > 0) {
                EXPECT_NEAR(nearTable[1][x], 1 - merged, 1e-12);
                EXPECT_NEAR(nearTable[2][x], 1 - merged, 1e-12);
                EXPECT_NEAR(farTable[2][x], 1 + merged, 1e-12);
            } else {
                EXPECT_NEAR(nearTable[1][x], 1 + 100.0 / 19900, 1e-12);
                EXPECT_NEAR(nearTable[2][x], 1 + 300.0 / 19700, 1e-12);
            }
        }
    }
    RemoveKey("SeamlessCollapseGG");
}

// The blend of measured factors into a mosaic around the seams: full at the seam, fading with
// the ramp over the band on each side, arrays indexed from their band's origin.
TEST(CustomWhiteTS60, SeamBlendFadesTheFactorsOut)
{
    CInstalledDebugManager<> manager;
    const CCustomWhiteTS60 cw;
    constexpr int32_t kLength = 4600;
    std::vector<double> storage(2 * 16 * kLength);
    const double* nearTable[4][4];
    const double* farTable[4][4];
    const auto fill = [&](double nearStep, double farStep) {
        for (int32_t k = 0; k < 4; ++k)
            for (int32_t c = 0; c < 4; ++c) {
                double* n = &storage[size_t(k * 4 + c) * kLength];
                double* f = &storage[size_t(16 + k * 4 + c) * kLength];
                for (int32_t m = 0; m < kLength; ++m) {
                    n[m] = 1 + nearStep * (c + 1) + 1e-6 * m;
                    f[m] = 1 - farStep * (c + 1) + 1e-6 * m;
                }
                nearTable[k][c] = n;
                farTable[k][c] = f;
            }
    };
    const auto nearF = [&](int32_t k, int32_t c, int32_t m) { return nearTable[k][c][m]; };
    const auto farF = [&](int32_t k, int32_t c, int32_t m) { return farTable[k][c][m]; };
    const double v = 10000;
    const auto expect = [&](double factor) { return uint16_t(v * factor); };
    const auto ramp2 = [](double x) { return x * x / (512.0 * 512.0); };

    struct sProbe {
        int32_t fX, fY;   // sensor position
        double fFactor;
    };
    fill(0.01, 0.01);
    const int32_t m0 = (3300 - 40) / 2;
    const struct {
        const char* fWhat;
        CXRect fRect;
        const char* fKey;
        double fValue;
        std::vector<sProbe> fProbes;
    } cases[] = {
        {"order 2",
         CXRect(3300, 2800, 3400, 3900),
         nullptr,
         0,
         {{3300, 2854, nearF(0, 0, m0) * ramp2(1) + 1 - ramp2(1)},
          {3301, 3365, nearF(0, 3, m0)},
          {3300, 3366, farF(0, 0, m0)},
          {3303, 3877, farF(0, 3, m0 + 1) * (1 - ramp2(511)) + ramp2(511)},
          {3300, 3878, 1.0}}},
        {"from 100 rows above",
         CXRect(3300, 3266, 3400, 3500),
         nullptr,
         0,
         // the ramp counts from the band's start, not from the rectangle's edge
         {{3300, 3266, nearF(0, 0, m0) * ramp2(413) + 1 - ramp2(413)}, {3300, 3365, nearF(0, 2, m0)}}},
        {"from 10 rows below",
         CXRect(3300, 3376, 3400, 3500),
         nullptr,
         0,
         {{3300, 3376, farF(0, 0, m0) * (1 - ramp2(10)) + ramp2(10)}}},
        {"order 1",
         CXRect(3300, 2800, 3400, 3900),
         "SeamlessAlphaOrder",
         1,
         {{3300, 3364, nearF(0, 0, m0) * 511 / 512 + 1 - 511.0 / 512}, {3300, 3368, farF(0, 0, m0) * 510 / 512 + 2.0 / 512}}},
        {"order 0",
         CXRect(3300, 2800, 3400, 3900),
         "SeamlessAlphaOrder",
         0,
         {{3300, 2800, nearF(0, 0, m0)}, {3300, 3366, farF(0, 0, m0)}, {3300, 3899, farF(0, 2, m0)}}},
        {"ofsCorrX 2",
         CXRect(2000, 100, 2600, 104),
         "ofsCorrX",
         2,
         {{2267, 100, nearF(1, 1, 46)},
          {2001, 101, nearF(1, 3, 46) * ramp2(246) + 1 - ramp2(246)},
          {2268, 100, farF(1, 0, 46)},
          {2269, 101, farF(1, 3, 46) * (1 - ramp2(1)) + ramp2(1)}}},
        {"no band", CXRect(3300, 100, 3400, 200), nullptr, 0, {{3300, 100, 1.0}, {3399, 199, 1.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        for (const char* key : {"SeamlessAlphaOrder", "ofsCorrX"})
            RemoveKey(key);
        if (c.fKey)
            SetKey(c.fKey, c.fValue);
        const CXRect& rect = c.fRect;
        std::vector<uint16_t> data(size_t(rect.GetWidth()) * rect.GetHeight(), uint16_t(v));
        ASSERT_TRUE(CCustomWhiteTS60::CWSeamlessCorrect(cw, rect, data.data(), kLength - 1, kLength - 1, nearTable,
                                                        farTable));
        for (const sProbe& p : c.fProbes)
            EXPECT_EQ(data[size_t(p.fY - rect.fTop) * rect.GetWidth() + (p.fX - rect.fLeft)], expect(p.fFactor))
                << p.fX << ", " << p.fY;
    }
    RemoveKey("SeamlessAlphaOrder");
    RemoveKey("ofsCorrX");

    // Factors of 1 change nothing; marks stay; a missing array refuses.
    const CXRect rect(2000, 3000, 2600, 3700);
    std::vector<uint16_t> data(size_t(rect.GetWidth()) * rect.GetHeight(), uint16_t(v));
    fill(0, 0);
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t ch = 0; ch < 4; ++ch)
            nearTable[k][ch] = farTable[k][ch] = &storage[size_t(16 * kLength)];
    std::fill_n(&storage[size_t(16 * kLength)], kLength, 1.0);
    ASSERT_TRUE(CCustomWhiteTS60::CWSeamlessCorrect(cw, rect, data.data(), kLength - 1, kLength - 1, nearTable, farTable));
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [&](uint16_t s) { return s == v; }));
    fill(0.01, -0.02);   // far factors above 1
    uint16_t* seamRow = &data[size_t(3366 - 3000) * rect.GetWidth()];
    seamRow[0] = 65535;
    seamRow[2] = 65534;
    seamRow[4] = 65000;
    ASSERT_TRUE(CCustomWhiteTS60::CWSeamlessCorrect(cw, rect, data.data(), kLength - 1, kLength - 1, nearTable, farTable));
    EXPECT_EQ(seamRow[0], 65535);
    EXPECT_EQ(seamRow[2], 65534);
    EXPECT_EQ(seamRow[4], 65534);
    const std::vector<uint16_t> before = data;
    nearTable[2][3] = nullptr;
    TakeLogEntries();
    EXPECT_FALSE(CCustomWhiteTS60::CWSeamlessCorrect(cw, rect, data.data(), kLength - 1, kLength - 1, nearTable, farTable));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CWSeamlessCorrect: invalid aLTCorr"));
    EXPECT_EQ(data, before);
}

// A stitched capture whose segments differ by steps that change along each seam, with a flat
// custom white: after the seam correction the sides of every seam in the crop agree per channel.
TEST(CustomWhiteTS60, SeamCorrectionTakesOutPlantedSteps)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    cw.SetGrid(192, 198, std::vector<uint16_t>(192 * 198 * 4, 10000));
    cw.fCenterX = 4522;
    cw.fCenterY = 3366;
    // Right of each vertical seam and below the horizontal one the level is up to 3 % higher.
    const auto scene = [](int32_t x, int32_t y) {
        const int32_t c = 2 * (y & 1) + (x & 1);
        double level = 12000 + 500 * c;
        for (int32_t k = 0; k < 3; ++k)
            if (x >= kSeamColumns[k])
                level *= 1 + 0.01 * (k + 1) * (0.5 + 0.5 * std::sin(y / 700.0 + c));
        if (y >= kSeamRow)
            level *= 1 + 0.02 + 0.008 * std::cos(x / 900.0 + c);
        return uint16_t(level);
    };
    const auto newBand = [&](int32_t i) {
        const int32_t left = CCustomWhiteTS60::SeamCropX(i), top = CCustomWhiteTS60::SeamCropY(i);
        const int32_t width = CCustomWhiteTS60::SeamCropWidth(i, kWidth);
        const int32_t height = CCustomWhiteTS60::SeamCropHeight(i, kHeight);
        std::vector<uint16_t> samples(size_t(width) * height);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                samples[size_t(y) * width + x] = scene(left + x, top + y);
        return new CMosaicImage(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateCopy, samples.data(), -1,
                                0);
    };
    const auto newData = [&] {
        auto* data = new sCwSmlData;
        data->fImages = new CMosaicImage*[sCwSmlData::kCropCount];
        for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i)
            data->fImages[i] = newBand(i);
        return data;
    };
    CXRect rect(1700, 2800, 2900, 3900);
    std::vector<uint16_t> crop;
    const auto cut = [&] {
        crop.assign(size_t(rect.GetWidth()) * rect.GetHeight(), 0);
        for (int32_t y = rect.fTop; y < rect.fBottom; ++y)
            for (int32_t x = rect.fLeft; x < rect.fRight; ++x)
                crop[size_t(y - rect.fTop) * rect.GetWidth() + (x - rect.fLeft)] = scene(x, y);
    };
    cut();
    const auto at = [&](int32_t x, int32_t y) {
        return double(crop[size_t(y - rect.fTop) * rect.GetWidth() + (x - rect.fLeft)]);
    };
    // The largest step per channel: means of 4 plane lines each side over runs of 32 positions.
    const auto steps = [&] {
        double largest = 0;
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t py = c >> 1, px = c & 1;
            for (int32_t y0 = rect.fTop + 40; y0 + 64 < rect.fBottom; y0 += 64) {
                double before = 0, after = 0;
                for (int32_t y = y0 + py; y < y0 + 64; y += 2)
                    for (int32_t j = 0; j < 4; ++j) {
                        before += at(kSeamColumns[0] - 8 + px + 2 * j, y);
                        after += at(kSeamColumns[0] + px + 2 * j, y);
                    }
                largest = std::max(largest, std::fabs(after / before - 1));
            }
            for (int32_t x0 = rect.fLeft + 40; x0 + 64 < rect.fRight; x0 += 64) {
                double before = 0, after = 0;
                for (int32_t x = x0 + px; x < x0 + 64; x += 2)
                    for (int32_t j = 0; j < 4; ++j) {
                        before += at(x, kSeamRow - 8 + py + 2 * j);
                        after += at(x, kSeamRow + py + 2 * j);
                    }
                largest = std::max(largest, std::fabs(after / before - 1));
            }
        }
        return largest;
    };
    EXPECT_GT(steps(), 0.015);
    const std::vector<uint16_t> original = crop;
    EXPECT_TRUE(cw.CorrectSeams(rect, crop.data(), newData(), 12));   // consumes the data (LeakSanitizer)
    EXPECT_LT(steps(), 0.001);
    EXPECT_NE(crop, original);
    EXPECT_FALSE(cw.CorrectSeams(rect, crop.data(), nullptr, 12));
    const std::vector<uint16_t> byBands = crop;

    // The older way measures on the crop itself after its custom white; the seams the crop does
    // not hold with their blend bands are left, logged, and the answer is the last one's.
    crop = original;
    SetKey("CWSeamlessOld");
    SetKey("LogCW", 1);
    cw.fLogCW = 1;
    sRawCrop description;
    Describe(description, crop.data(), rect);
    TakeLogEntries();
    EXPECT_FALSE(cw.CorrectCropMultiSingle(description));
    description.fBuffer = nullptr;
    const std::vector<std::string> lines = TakeLogEntries();
    EXPECT_TRUE(LogHas(lines, "Seamless Horizontal detection at col 2822 failed - no correction performed"));
    EXPECT_TRUE(LogHas(lines, "Seamless Horizontal detection at col 5078 failed - no correction performed"));
    EXPECT_FALSE(LogHas(lines, "Seamless Vertical detection"));
    EXPECT_LT(steps(), 0.001);
    // Far from both seams nothing changes; the two ways agree closely near them.
    EXPECT_EQ(at(1700, 2800), original[0]);
    double largest = 0;
    for (size_t i = 0; i < crop.size(); ++i)
        largest = std::max(largest, std::fabs(double(crop[i]) - byBands[i]) / byBands[i]);
    EXPECT_LT(largest, 0.002);
    RemoveKey("CWSeamlessOld");
    RemoveKey("LogCW");
    cw.fLogCW = 0;
    TakeLogEntries();

    // A development strip starting at an odd row and column is corrected by the sensor's cells.
    rect = CXRect(1701, 2801, 2901, 3901);
    cut();
    EXPECT_GT(steps(), 0.015);
    EXPECT_TRUE(cw.CorrectSeams(rect, crop.data(), newData(), 12));
    EXPECT_LT(steps(), 0.001);
}

// A flat field of a back whose segments differ is corrected flat by its custom white, whose
// gains then differ across the seams. The seam bands stand on the document's black level as
// the development crop does; measured without it, the custom white would leave a step in the
// bands that the crop does not have (about the black level over the level times the gains'
// difference), and the seam blend would put it into the crop.
TEST(CustomWhiteTS60, SeamBandsAreCorrectedAboveTheBlackLevel)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    // Tiles right of the first seam (from tile column 48) see the back 3 % brighter.
    std::vector<uint16_t> levels(192 * 198 * 4, 10000);
    for (int32_t j = 0; j < 198; ++j)
        for (int32_t i = 48; i < 192; ++i)
            for (int32_t c = 0; c < 4; ++c)
                levels[(size_t(j) * 192 + i) * 4 + c] = 10300;
    cw.SetGrid(192, 198, levels);
    cw.fCenterX = 4522;
    cw.fCenterY = 3366;
    cw.fAdjustColors = true;
    cw.fAdjustLight = true;
    const auto scene = [](int32_t x, int32_t y) {
        const int32_t c = 2 * (y & 1) + (x & 1);
        return uint16_t(std::lround(kBlack + (6000 + 400 * c) * (x >= kSeamColumns[0] ? 1.03 : 1.0)));
    };
    const CXRect rect(1900, 1000, 2640, 1400);
    // The largest step per channel at the first seam: means of 4 plane columns each side over
    // runs of 32 plane rows.
    const auto steps = [&](const std::vector<uint16_t>& crop) {
        const auto at = [&](int32_t x, int32_t y) {
            return double(crop[size_t(y - rect.fTop) * rect.GetWidth() + (x - rect.fLeft)]) - kBlack;
        };
        double largest = 0;
        for (int32_t c = 0; c < 4; ++c)
            for (int32_t y0 = rect.fTop; y0 + 64 <= rect.fBottom; y0 += 64) {
                double before = 0, after = 0;
                for (int32_t y = y0 + (c >> 1); y < y0 + 64; y += 2)
                    for (int32_t j = 0; j < 4; ++j) {
                        before += at(kSeamColumns[0] - 8 + (c & 1) + 2 * j, y);
                        after += at(kSeamColumns[0] + (c & 1) + 2 * j, y);
                    }
                largest = std::max(largest, std::fabs(after / before - 1));
            }
        return largest;
    };
    SetKey("Seamlessfilt0", 64);   // short windows: the flat bands need no more, and it keeps the test quick
    struct sCase {
        int32_t fBandBlack;   // the black level the bands are said to stand on
        bool fEven;           // the seam stays even
    } cases[] = {{kBlack, true}, {0, false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fBandBlack);
        std::vector<uint16_t> crop(size_t(rect.GetWidth()) * rect.GetHeight());
        for (int32_t y = rect.fTop; y < rect.fBottom; ++y)
            for (int32_t x = rect.fLeft; x < rect.fRight; ++x)
                crop[size_t(y - rect.fTop) * rect.GetWidth() + (x - rect.fLeft)] = scene(x, y);
        sRawCrop description;
        Describe(description, crop.data(), rect);
        ASSERT_TRUE(cw.CorrectCropMultiSingle(description));
        description.fBuffer = nullptr;
        ASSERT_LT(steps(crop), 0.0005);   // the custom white evens the seam out
        auto* data = new sCwSmlData;
        data->fBlackLevel = c.fBandBlack;
        data->fImages = new CMosaicImage*[sCwSmlData::kCropCount];
        for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i) {
            const int32_t left = CCustomWhiteTS60::SeamCropX(i), top = CCustomWhiteTS60::SeamCropY(i);
            const int32_t width = CCustomWhiteTS60::SeamCropWidth(i, kWidth);
            const int32_t height = CCustomWhiteTS60::SeamCropHeight(i, kHeight);
            std::vector<uint16_t> samples(size_t(width) * height);
            for (int32_t y = 0; y < height; ++y)
                for (int32_t x = 0; x < width; ++x)
                    samples[size_t(y) * width + x] = scene(left + x, top + y);
            data->fImages[i] = new CMosaicImage(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateCopy,
                                                samples.data(), -1, 0);
        }
        EXPECT_TRUE(cw.CorrectSeams(rect, crop.data(), data, 12));
        if (c.fEven)
            EXPECT_LT(steps(crop), 0.0005);
        else
            EXPECT_GT(steps(crop), 0.001);   // 256 / 6,000 of the 3 % between the gains
    }
    RemoveKey("Seamlessfilt0");
}

// A small stitched sensor whose crossing seams part four segments of their own gains, so that the
// step across each seam changes where it passes the other one: each seam's step is measured
// beside the crossing as well, where both blends overlap.
TEST(CustomWhiteTS60, SeamCrossingLeavesNoStep)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    cw.SetGrid(192, 198, std::vector<uint16_t>(192 * 198 * 4, 10000));
    cw.fCenterX = 4522;
    cw.fCenterY = 3366;
    // 2,048 x 1,600 samples, the seams crossing at (1024, 800); the other two vertical seams lie
    // beyond the sensor, without bands.
    constexpr int32_t kW = 2048, kH = 1600, kColumn = 1024, kRow = 800;
    cw.fStitchLine = kRow;
    cw.fStitchCols[0] = kColumn;
    cw.fStitchCols[1] = cw.fStitchCols[2] = 100000;
    // Each segment's gain per channel, as the capture generator plants them (up to 3 %, changing
    // along the seams); here the segments left and right above, then below the crossing.
    const auto gain = [](int32_t x, int32_t y, int32_t c) {
        const int32_t segment = (x >= kColumn ? 2 : 1) + (y >= kRow ? 4 : 0);
        const double g = 0.03 * (((segment * 5 + c * 3) % 7) / 6.0) - 0.01;
        return 1 + g * (1 + 0.3 * std::sin(x / 900.0 + y / 700.0 + c));
    };
    const auto truth = [](int32_t x, int32_t y, int32_t c) {
        return (9000 + 1500 * c) * (1 + 0.05 * std::sin(x / 1300.0) * std::cos(y / 1100.0));
    };
    const auto scene = [&](int32_t x, int32_t y) {
        const int32_t c = 2 * (y & 1) + (x & 1);
        return uint16_t(truth(x, y, c) * gain(x, y, c) + 0.5);
    };
    const auto band = [&](int32_t left, int32_t top, int32_t width, int32_t height) {
        std::vector<uint16_t> samples(size_t(width) * height);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                samples[size_t(y) * width + x] = scene(left + x, top + y);
        return new CMosaicImage(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateCopy, samples.data(), -1,
                                0);
    };
    auto* data = new sCwSmlData;
    data->fImages = new CMosaicImage*[sCwSmlData::kCropCount]();
    data->fImages[0] = band(40, kRow - 8, kW - 80, 16);
    data->fImages[1] = band(kColumn - 8, 8, 16, kH - 16);
    const CXRect rect(0, 0, kW, kH);
    std::vector<uint16_t> crop(size_t(kW) * kH);
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x)
            crop[size_t(y) * kW + x] = scene(x, y);
    // The largest step per channel against the scene: means of 4 plane lines each side over runs
    // of 32 positions, the runs within `apart` of the crossing left out.
    const auto steps = [&](int32_t apart) {
        std::vector<double> largest(4, 0.0);
        const auto at = [&](int32_t x, int32_t y) {
            return crop[size_t(y) * kW + x] / truth(x, y, 2 * (y & 1) + (x & 1));
        };
        for (int32_t c = 0; c < 4; ++c) {
            const int32_t py = c >> 1, px = c & 1;
            for (int32_t y0 = 32; y0 + 32 <= kH - 32; y0 += 32) {
                if (y0 + 32 > kRow - apart && y0 < kRow + apart)
                    continue;
                double before = 0, after = 0;
                for (int32_t y = y0 + py; y < y0 + 32; y += 2)
                    for (int32_t j = 0; j < 4; ++j) {
                        before += at(kColumn - 8 + px + 2 * j, y);
                        after += at(kColumn + px + 2 * j, y);
                    }
                largest[size_t(c)] = std::max(largest[size_t(c)], std::fabs(after / before - 1));
            }
            for (int32_t x0 = 48; x0 + 32 <= kW - 48; x0 += 32) {
                if (x0 + 32 > kColumn - apart && x0 < kColumn + apart)
                    continue;
                double before = 0, after = 0;
                for (int32_t x = x0 + px; x < x0 + 32; x += 2)
                    for (int32_t j = 0; j < 4; ++j) {
                        before += at(x, kRow - 8 + py + 2 * j);
                        after += at(x, kRow + py + 2 * j);
                    }
                largest[size_t(c)] = std::max(largest[size_t(c)], std::fabs(after / before - 1));
            }
        }
        return largest;
    };
    const std::vector<double> planted = steps(0);
    EXPECT_TRUE(cw.CorrectSeams(rect, crop.data(), data, 12));
    const std::vector<double> far = steps(512), near = steps(32);
    // Measured: 0.0004 to 0.0006 near the crossing (blue 0.0104 when each seam's windows reached
    // across the other one and the blends were not made to meet), 0.0002 to 0.0004 far from it.
    for (int32_t c = 0; c < 4; ++c) {
        EXPECT_GT(planted[size_t(c)], 0.005) << "channel " << c;
        EXPECT_LT(far[size_t(c)], 0.001) << "channel " << c;
        EXPECT_LT(near[size_t(c)], 0.001) << "channel " << c;
    }
}

namespace {

// Four seam bands of the full mosaic whose level right of the first vertical seam is 2 % higher.
sCwSmlData* SteppedBands()
{
    auto* data = new sCwSmlData;
    data->fImages = new CMosaicImage*[sCwSmlData::kCropCount];
    for (int32_t i = 0; i < sCwSmlData::kCropCount; ++i) {
        const int32_t left = CCustomWhiteTS60::SeamCropX(i), top = CCustomWhiteTS60::SeamCropY(i);
        const int32_t width = CCustomWhiteTS60::SeamCropWidth(i, kWidth);
        const int32_t height = CCustomWhiteTS60::SeamCropHeight(i, kHeight);
        std::vector<uint16_t> samples(size_t(width) * height);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                samples[size_t(y) * width + x] = uint16_t(left + x >= kSeamColumns[0] ? 10200 : 10000);
        (void)top;
        data->fImages[i] = new CMosaicImage(width, height, 1, CGenImage::eTypeUInt16, CGenImage::eAllocateCopy,
                                            samples.data(), -1, 0);
    }
    return data;
}

}   // namespace

// The texture blend of the preview gain, texel by texel in single precision, and the seam
// detection that reduces the measured factors to texels, turns the texture and stores it.
TEST(CustomWhiteTS60, PreviewSeamTextureAndDetection)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    ASSERT_EQ(cw.fStitchTileRow, 99);
    ASSERT_EQ(cw.fStitchTileCols[0], 48);
    constexpr int32_t W = 200, H = 120;
    std::vector<double> storage(2 * 12 * 256);
    const double* nearTable[4][3];
    const double* farTable[4][3];
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t c = 0; c < 3; ++c) {
            double* n = &storage[size_t(k * 3 + c) * 256];
            double* f = &storage[size_t(12 + k * 3 + c) * 256];
            for (int32_t m = 0; m < 256; ++m) {
                n[m] = 1.02 + 0.01 * c + 1e-4 * m;
                f[m] = 0.97 - 0.01 * c + 1e-4 * m;
            }
            nearTable[k][c] = n;
            farTable[k][c] = f;
        }
    std::vector<float> texture(size_t(W) * H * 4, 1.0f);
    for (size_t i = 3; i < texture.size(); i += 4)
        texture[i] = 0.5f;
    ASSERT_TRUE(CCustomWhiteTS60::CWSeamlessCorrectRGBA(cw, CXRect(0, 0, W, H), texture.data(), W, H, nearTable,
                                                        farTable, 4));
    const auto texel = [&](int32_t x, int32_t y) { return &texture[(size_t(y) * W + x) * 4]; };
    const auto ramp = [](double d) { return d * d / 256.0; };
    const struct {
        int32_t fX, fY, fChannel;
        double fExpected;   // the update before it goes to single precision
    } probes[] = {
        {10, 83, 0, nearTable[0][0][10] * ramp(1) + 1 - ramp(1)},
        {10, 98, 1, nearTable[0][1][10]},
        {10, 99, 2, farTable[0][2][10]},
        {11, 114, 0, farTable[0][0][11] * (1 - ramp(15)) + ramp(15)},
        {10, 115, 0, 1.0},
        {10, 82, 0, 1.0},
        {47, 20, 0, nearTable[1][0][20]},
        {48, 20, 1, farTable[1][1][20]},
        {32, 21, 2, nearTable[1][2][21] * ramp(1) + 1 - ramp(1)},
        {31, 21, 2, 1.0},
        {144, 30, 0, farTable[3][0][30]},
    };
    for (const auto& p : probes)
        EXPECT_EQ(texel(p.fX, p.fY)[p.fChannel], float(p.fExpected)) << p.fX << ", " << p.fY;
    EXPECT_EQ(texel(47, 20)[3], 1.0f);   // corrected: the fourth channel is 1
    EXPECT_EQ(texel(10, 20)[3], 0.5f);   // untouched
    nearTable[3][1] = nullptr;
    TakeLogEntries();
    EXPECT_FALSE(CCustomWhiteTS60::CWSeamlessCorrectRGBA(cw, CXRect(0, 0, W, H), texture.data(), W, H, nearTable,
                                                         farTable, 4));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CWSeamlessCorrectRGBA: invalid aLTCorr"));

    // Detection: a flat custom white, the step at the first vertical seam measured into the
    // texels either side of it; the caller's bands are left as they were.
    cw.SetGrid(192, 198, std::vector<uint16_t>(192 * 198 * 4, 10000));
    cw.fCenterX = 4522;
    cw.fCenterY = 3366;
    SetKey("Seamlessfilt0", 32);   // short windows keep the measurement quick
    sCwSmlData* bands = SteppedBands();
    const uint16_t firstSample = static_cast<const uint16_t*>(bands->fImages[1]->fBuffer)[15];
    EXPECT_EQ(cw.CWSeamlessDetect(nullptr, 12, 190, 197, 0), nullptr);
    std::unique_ptr<float[]> gain = cw.CWSeamlessDetect(bands, 12, 190, 197, 0);
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(static_cast<const uint16_t*>(bands->fImages[1]->fBuffer)[15], firstSample);
    const double d = (10000.0 - 10200.0) / 20200.0;
    const auto at = [&](const float* t, int32_t width, int32_t x, int32_t y, int32_t c) {
        return t[(size_t(y) * width + x) * 4 + c];
    };
    for (int32_t c = 0; c < 3; ++c) {
        EXPECT_NEAR(at(gain.get(), 190, 47, 20, c), 1 - d, 2e-4);
        EXPECT_NEAR(at(gain.get(), 190, 48, 20, c), 1 + d, 2e-4);
        EXPECT_FLOAT_EQ(at(gain.get(), 190, 95, 20, c), 1.0f);   // the second seam had no step
        EXPECT_FLOAT_EQ(at(gain.get(), 190, 10, 20, c), 1.0f);
    }
    ASSERT_EQ(cw.fPreviewGainSize, uint64_t(190) * 197 * 4);
    EXPECT_TRUE(std::equal(gain.get(), gain.get() + 190 * 197 * 4, cw.fPreviewGain.get()));

    // Turned textures and their marker texels.
    SetKey("markSeamlX", 10);
    SetKey("markSeamlY", 5);
    SetKey("markSeam2X", 2);
    SetKey("markSeam2Y", 3);
    const std::unique_ptr<float[]> turned90 = cw.CWSeamlessDetect(bands, 12, 40, 60, 90);
    const std::unique_ptr<float[]> turned180 = cw.CWSeamlessDetect(bands, 12, 40, 60, 180);
    ASSERT_NE(turned90, nullptr);
    ASSERT_NE(turned180, nullptr);
    // Sensor texel (10, 5) is (34, 10) at 90 degrees ((x, y) from (y, 39 - x)), (29, 54) at 180.
    EXPECT_EQ(at(turned90.get(), 40, 34, 10, 0), 2.0f);
    EXPECT_EQ(at(turned90.get(), 40, 34, 10, 2), 0.5f);
    EXPECT_EQ(at(turned180.get(), 40, 29, 54, 0), 2.0f);
    EXPECT_EQ(at(turned180.get(), 40, 29, 54, 1), 1.0f);
    EXPECT_EQ(at(turned180.get(), 40, 37, 56, 2), 2.0f);   // sensor texel (2, 3)
    EXPECT_EQ(at(turned180.get(), 40, 37, 56, 0), 0.5f);
    // The seam columns 48 of the 60 sensor columns at 90 degrees: sensor texel (47, y) is (39 - y, 47).
    EXPECT_NEAR(at(turned90.get(), 40, 39 - 20, 47, 0), 1 - d, 2e-4);
    EXPECT_EQ(cw.fPreviewGainSize, uint64_t(40) * 60 * 4);

    TakeLogEntries();
    const std::unique_ptr<float[]> empty = cw.CWSeamlessDetect(bands, 12, 0, 60, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "fPreviewGainSize=0"));
    EXPECT_EQ(cw.fPreviewGainSize, 0u);
    EXPECT_EQ(cw.fPreviewGain, nullptr);
    EXPECT_TRUE(Clear(bands));
    for (const char* key : {"markSeamlX", "markSeamlY", "markSeam2X", "markSeam2Y", "Seamlessfilt0"})
        RemoveKey(key);
}

// A seam detection replacing the stored preview gain while previews are corrected on other
// threads: every preview reads a whole gain or none (AddressSanitizer here, ThreadSanitizer by
// hand).
TEST(CustomWhiteTS60, PreviewGainIsReplacedUnderTheLock)
{
    CInstalledDebugManager<> manager;
    CCustomWhiteTS60 cw;
    cw.SetGrid(192, 198, std::vector<uint16_t>(192 * 198 * 4, 10000));
    cw.fCenterX = 4522;
    cw.fCenterY = 3366;
    const std::vector<float> gain(size_t(190) * 197 * 4, 1.0f);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int32_t round = 0; round < 120; ++round)
            cw.SetPreviewGainAndSize(gain.data(), round % 3 == 2 ? 0 : gain.size());
        stop = true;
    });
    std::vector<std::thread> previews;
    for (int32_t t = 0; t < 3; ++t)
        previews.emplace_back([&] {
            std::vector<uint16_t> rgb(size_t(48) * 32 * 3, 20000);
            while (!stop)
                cw.PreviewCorrection(rgb.data(), 48, 32, 12, 0);
        });
    setter.join();
    for (std::thread& thread : previews)
        thread.join();
    TakeLogEntries();
}

// The mosaic blend against a numpy transcription of its rules, bit for bit: ramp orders 2, 1 and
// 0, a shifted set of vertical seams, a rectangle starting at an odd row and column around the
// first vertical seam and the horizontal one, marks among the samples.
TEST(CustomWhiteTS60, SeamBlendMatchesItsTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    CInstalledDebugManager<> manager;
    const CCustomWhiteTS60 cw;
    const CXRect rect(2101, 3301, 2301, 3431);
    const int32_t w = rect.GetWidth(), h = rect.GetHeight();
    constexpr int32_t kEntries = 2001;
    std::mt19937 random(162);
    std::uniform_real_distribution<double> factor(0.95, 1.05);
    std::vector<double> tables(size_t(32) * kEntries);
    for (double& f : tables)
        f = factor(random);
    const double* nearTable[4][4];
    const double* farTable[4][4];
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t c = 0; c < 4; ++c) {
            nearTable[k][c] = &tables[size_t(k * 4 + c) * kEntries];
            farTable[k][c] = &tables[size_t(16 + k * 4 + c) * kEntries];
        }
    std::vector<uint16_t> original(size_t(w) * h);
    for (uint16_t& v : original)
        v = uint16_t(random() % 64000);
    original[5] = 65535;
    original[size_t(65) * w + 165] = 65534;
    original[size_t(66) * w + 166] = 63900;

    const std::string script = R"(
W, H, left, top, order, L, ofs, n = [int(v) for v in data[:8]]
img = data[8:8 + W * H].reshape(H, W).astype(np.int64)
t = data[8 + W * H:].reshape(2, 4, 4, n)
def ramp(d, length):
    if order == 1:
        return d / length if length > 0 else 0.0
    sq = float(length) * float(length)
    return 0.0 if sq < 2.220446049250313e-16 else float(d) * float(d) / sq
def upd(v, f):
    if v >= 65534:
        return v
    x = float(v) * f
    return 65534 if x >= 65534.0 else (int(x) if x > 0.0 else 0)
def near(f, a):
    return f if order == 0 else f * a + (1 - a)
def far(f, a):
    return f if order == 0 else f * (1 - a) + a
s = 3366 - top
s1 = min(max(s, 0), H)
length = s1 if order == 0 else L
for r in range(min(max(s - length, 0), H), min(max(s + length, 0), H)):
    isnear = r < s1
    a = ramp(r - (s - length) + 1, length) if isnear else ramp(r - s, length)
    pair = ((top + r) & 1) * 2
    for x in range(W):
        m = min(max((left + x - 40) // 2, 0), n - 1)
        ch = pair + ((left + x) & 1)
        img[r, x] = upd(img[r, x], near(t[0, 0, ch, m], a) if isnear else far(t[1, 0, ch, m], a))
cols = [2266 + ofs - left, 4522 + ofs - left, 6778 + ofs - left]
if order == 0:
    length = cols[0]
for k in range(1, 4):
    c = cols[k - 1]
    a0 = min(max(c - length, 0), W); b = min(max(c, 0), W); e = min(max(c + length, 0), W)
    for y in range(H):
        m = min(max((top + y - 8) // 2, 0), n - 1)
        pair = ((top + y) & 1) * 2
        for x in range(a0, b):
            img[y, x] = upd(img[y, x], near(t[0, k, pair + ((left + x) & 1), m], ramp(x - (c - length) + 1, length)))
        for x in range(b, e):
            img[y, x] = upd(img[y, x], far(t[1, k, pair + ((left + x) & 1), m], ramp(x - c, length)))
out(img)
)";
    const struct {
        int32_t fOrder, fLength, fShift;
    } cases[] = {{2, 64, 0}, {1, 48, 0}, {0, 512, 0}, {2, 40, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "order " << c.fOrder << ", L " << c.fLength << ", ofsCorrX " << c.fShift);
        SetKey("SeamlessAlphaOrder", c.fOrder);
        SetKey("SeamlessBlendSize", c.fLength);
        SetKey("ofsCorrX", c.fShift);
        std::vector<uint16_t> ours = original;
        ASSERT_TRUE(CCustomWhiteTS60::CWSeamlessCorrect(cw, rect, ours.data(), kEntries - 1, kEntries - 1, nearTable,
                                                        farTable));
        std::vector<double> input = {double(w), double(h), double(rect.fLeft), double(rect.fTop),
                                     double(c.fOrder), double(c.fLength), double(c.fShift), double(kEntries)};
        input.insert(input.end(), original.begin(), original.end());
        input.insert(input.end(), tables.begin(), tables.end());
        std::vector<double> reference;
        ASSERT_TRUE(RunNumpy(script, input, reference));
        ASSERT_EQ(reference.size(), ours.size());
        size_t differing = 0;
        for (size_t i = 0; i < ours.size(); ++i)
            differing += double(ours[i]) != reference[i];
        EXPECT_EQ(differing, 0u);
        EXPECT_NE(ours, original);
    }
    for (const char* key : {"SeamlessAlphaOrder", "SeamlessBlendSize", "ofsCorrX"})
        RemoveKey(key);
}

// The seam profile of a noisy band against a numpy transcription of its rules: window means with
// the rejection pass, deviations with their limits, the smoothing in place and the ends; factors
// to 1e-12. A hot pixel, a clipped stretch (its samples fall out of the windows' ranges) and a
// step that changes along the seam.
TEST(CustomWhiteTS60, SeamProfileMatchesItsTranscription)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "numpy is not available";
    CInstalledDebugManager<> manager;
    constexpr int32_t kLong = 1200, kAcross = 16, kS = kLong / 2;
    std::mt19937 random(161);
    std::vector<uint16_t> samples(size_t(kLong) * kAcross);
    for (int32_t y = 0; y < kAcross; ++y)
        for (int32_t x = 0; x < kLong; ++x) {
            const int32_t c = 2 * (y & 1) + (x & 1);
            double level = 9000 + 800 * c + 2 * x;
            if (y < 8)
                level *= 1 + 0.012 * std::sin(x / 150.0 + c);
            level += int32_t(random() % 201) - 100;
            if (x >= 900 && x < 940)
                level = 61000;   // clipped
            samples[size_t(y) * kLong + x] = uint16_t(level);
        }
    samples[size_t(5) * kLong + 400] = 40000;   // hot
    const CMosaicImage band(kLong, kAcross, 1, CGenImage::eTypeUInt16, CGenImage::eWrapBuffer, samples.data(), -1, 0);
    const std::string script = R"(
W, H, seam = [int(v) for v in data[:3]]
img = data[3:].reshape(H, W)
eps = 2.0 ** -23
t = 256 // 2; q = t // 4; o = 4; F = 32; h = F // 2; thr = 0.03
p = seam // 2
res = []
for k in range(4):
    plane = img[k // 2::2, k % 2::2]
    S = plane.shape[1]
    nearl = plane[p - 1].copy(); farl = plane[p].copy()
    for x in range(S):
        if t <= x <= S - t - 1:
            lo, hi = x - t, x + t
        elif q <= x <= S - q - 1:
            lo, hi = x - q, x + q
        else:
            continue
        A = plane[p - o:p, lo:hi]; B = plane[p:p + o, lo:hi]
        mA, mB = A.mean(), B.mean(); sA, sB = A.std(), B.std()
        r = (sA - sB) / (sA + sB + eps)
        cA, cB = mA, mB
        if r > 0.1:
            cA = cB = mB
        elif r < -0.1:
            cA = cB = mA
        spA = max(mA * 0.1, sA) * 1.1; spB = max(mB * 0.1, sB) * 1.1
        loA, hiA = np.trunc(cA - spA), np.trunc(cA + spA)
        loB, hiB = np.trunc(cB - spB), np.trunc(cB + spB)
        keep = (A >= loA) & (A <= hiA) & (B >= loB) & (B <= hiB)
        if keep.sum() == 0:
            nearl[x] = farl[x] = 65535
        else:
            def rnd(m):
                return np.trunc(m + 0.5 - eps) if m >= 0 else np.trunc(m - 0.5 + eps)
            nearl[x] = rnd(A[keep].mean()); farl[x] = rnd(B[keep].mean())
    rel = np.zeros(S); ok = 0
    for x in range(S):
        a, b = nearl[x], farl[x]
        if a < 256 or a > 60000 or b < 256 or b > 60000:
            rel[x] = -1
        else:
            d = (a - b) / (a + b)
            if abs(d) >= thr:
                rel[x] = 0
            else:
                rel[x] = d; ok += 1
    if ok > S // 10:
        for x in range(h, S - h):
            w = [v for v in rel[x - h:x + h] if v > -1]
            if len(w) > h:
                m = sum(w) / len(w)
                rel[x] = 0 if abs(m) >= thr else m
            else:
                rel[x] = 0
        rel[:h] = rel[h]; rel[S - h:] = rel[S - h - 1]
    else:
        rel[:] = 0
    res.append(np.where(rel <= -1, 1.0, 1 - rel))
    res.append(np.where(rel <= -1, 1.0, 1 + rel))
out(*res)
)";
    std::vector<double> input = {double(kLong), double(kAcross), 8};
    input.insert(input.end(), samples.begin(), samples.end());
    std::vector<double> reference;
    ASSERT_TRUE(RunNumpy(script, input, reference));
    ASSERT_EQ(reference.size(), size_t(8) * kS);
    std::vector<double> tables(8 * kS, -7.0);
    double* nearTable[4];
    double* farTable[4];
    for (int32_t k = 0; k < 4; ++k) {
        nearTable[k] = &tables[size_t(k) * kS];
        farTable[k] = &tables[size_t(4 + k) * kS];
    }
    CCustomWhiteTS60 cw;
    ASSERT_TRUE(CCustomWhiteTS60::SeamLessVert(cw, band, 8, nearTable, farTable));
    double largest = 0;
    for (int32_t k = 0; k < 4; ++k)
        for (int32_t x = 0; x < kS; ++x) {
            largest = std::max(largest, std::fabs(nearTable[k][x] - reference[size_t(2 * k) * kS + x]));
            largest = std::max(largest, std::fabs(farTable[k][x] - reference[size_t(2 * k + 1) * kS + x]));
        }
    EXPECT_LT(largest, 1e-12);
    EXPECT_NE(nearTable[0][100], 1.0);   // a step was measured
}
