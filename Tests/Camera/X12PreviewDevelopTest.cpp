// The development of a camera back's stored previews into 8-bit RGB: record blocks with encoded
// previews of every development mode, written by StoragePreviewModel.py together with its own
// 16-bit rows and 8-bit previews, developed here and compared sample for sample; the green
// highlight repair; previews made from raw pixels; the display conversion through the colour
// manager against lcms2's own transform; the half turn, the histogram and hostile previews.
#include "ExternalProgram.h"
#include "FixtureFolder.h"
#include "InjectedProfiles.h"
#include "InstalledDebugManager.h"
#include "StorageFixtures.h"
#include "UCamera.h"
#include "UColorSyncManagerNG.h"
#include "URawColorCorrection.h"
#include "UX12_ImageData.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// The script's cases, made once per test process.
class CPreviewFixtures {
public:
    static const CPreviewFixtures& Get()
    {
        static const CPreviewFixtures fixtures;
        return fixtures;
    }
    bool IsMade() const { return fMade; }
    const std::string& Output() const { return fOutput; }
    const sJsonValue& Cases() const { return fCases; }
    std::vector<uint8_t> Bytes(const std::string& name) const
    {
        std::ifstream in(fFolder / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<uint16_t> Words(const std::string& name) const
    {
        const std::vector<uint8_t> bytes = Bytes(name);
        std::vector<uint16_t> words(bytes.size() / 2);
        for (size_t k = 0; k < words.size(); ++k)
            words[k] = uint16_t(bytes[2 * k] | bytes[2 * k + 1] << 8);
        return words;
    }

private:
    CPreviewFixtures()
    {
        const sCommandResult run =
            RunCommand(std::string(kSystemPython) + " '" + ZR_STORAGE_PREVIEW_MODEL + "' '" + fFolder.Path() + "'");
        fOutput = run.fOutput;
        std::ifstream in(fFolder / "cases.json", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fMade = run.fStatus == 0 && !text.empty();
        if (fMade)
            fCases = CJsonReader(text).Read();
    }

    CFixtureFolder fFolder;
    bool fMade = false;
    std::string fOutput;
    sJsonValue fCases;
};

const CPreviewFixtures& Fixtures()
{
    const CPreviewFixtures& fixtures = CPreviewFixtures::Get();
    EXPECT_TRUE(fixtures.IsMade()) << fixtures.Output();
    return fixtures;
}

// A record decoded from one of the script's blocks.
std::unique_ptr<CX12_ImageData> Record(const std::string& name)
{
    const std::vector<uint8_t> block = Fixtures().Bytes(name + ".block");
    auto record = std::make_unique<CX12_ImageData>();
    EXPECT_TRUE(record->Unpack(block.data(), uint32_t(block.size()), false)) << name;
    return record;
}

std::vector<uint8_t> Preview(const CX12_ImageData& record)
{
    const uint8_t* pixels = record.GetPreviewPixels();
    const size_t bytes = size_t(record.GetPreviewWidth(false)) * record.GetPreviewHeight(false) * 3;
    return pixels ? std::vector<uint8_t>(pixels, pixels + bytes) : std::vector<uint8_t>();
}

// A correction that keeps the rows it is given and changes nothing: the 8-bit preview is then
// the high bytes of the decoded rows.
class CRowRecorder : public CRawColorCorrection {
public:
    CRowRecorder() : CRawColorCorrection(6, 1, 0, 5000, 1) {}
    void Apply(uint16_t* out, const uint16_t* in, int32_t count) override
    {
        EXPECT_EQ(out, in);
        fRows.insert(fRows.end(), in, in + 3 * count);
    }
    std::vector<uint16_t> fRows;
};

class CPreviewCamera : public CCamera {
public:
    uint32_t GetMilliseconds() override { return 0; }
    std::string GetHostVersion() override { return "4.2 Test"; }
    bool OpenFallbackCalibration(const char*, CStream**) override { return false; }
    void ReleaseStream(CStream* stream) override { delete stream; }
};

// Interleaved logical codes of a kind-3 preview stored pair-swapped, as the back keeps them.
std::unique_ptr<uint8_t[]> StoredInterleaved(const std::vector<uint8_t>& logical)
{
    auto stored = std::make_unique<uint8_t[]>(logical.size());
    for (size_t k = 0; k < logical.size(); ++k)
        stored[k] = (k ^ 1) < logical.size() ? logical[k ^ 1] : 0;
    return stored;
}

// Develops a kind-3 record's preview made of the given logical codes.
std::vector<uint8_t> DevelopCodes(const std::string& block, const std::vector<uint8_t>& logical)
{
    auto record = Record(block);
    record->SetPreviewPixels(StoredInterleaved(logical), uint32_t(logical.size()));
    record->DevelopPreview(nullptr);
    return Preview(*record);
}

}   // namespace

TEST(X12PreviewDevelop, CurvesAndEncodingAgreeWithTheModel)
{
    const sJsonValue& cases = Fixtures().Cases();
    uint16_t inverse[256];
    CX12_ImageData::BuildPreviewDecodeTable(inverse);
    for (int32_t code = 0; code < 256; ++code) {
        EXPECT_EQ(CX12_ImageData::PreviewCurveA(uint8_t(code)), cases["curveA"][code].Int()) << code;
        EXPECT_EQ(CX12_ImageData::PreviewCurveB(uint8_t(code)), cases["curveB"][code].Int()) << code;
        EXPECT_EQ(inverse[code], cases["inverse"][code].Int()) << code;
    }
    // The values the back's documents name: results wrap at 65536, the top code is white.
    EXPECT_EQ(CX12_ImageData::PreviewCurveB(248), 49152);
    EXPECT_EQ(CX12_ImageData::PreviewCurveB(255), 63488);
    EXPECT_EQ(inverse[254], 63488);
    EXPECT_EQ(inverse[255], 65535);
}

TEST(X12PreviewDevelop, StoredPreviewsOfEveryModeEqualTheModel)
{
    const sJsonValue& cases = Fixtures().Cases();
    ASSERT_FALSE(cases["previews"].fItems.empty());
    std::map<int64_t, int32_t> modes;
    for (const sJsonValue& c : cases["previews"].fItems) {
        const std::string name = c["name"].fText;
        SCOPED_TRACE(name);
        const std::vector<uint16_t> rows = Fixtures().Words(name + ".rows");
        const std::vector<uint8_t> expected = Fixtures().Bytes(name + ".preview");

        // The decoded 16-bit rows, seen through a correction that keeps them.
        auto record = Record(name);
        EXPECT_EQ(record->GetPreviewDevelopMode(), c["mode"].Int());
        ++modes[c["mode"].Int()];
        CRowRecorder recorder;
        record->DevelopPreview(&recorder);
        EXPECT_EQ(recorder.fRows, rows);
        EXPECT_EQ(record->GetPreviewKind(), 2);
        std::vector<uint8_t> highBytes;
        for (uint16_t v : rows)
            highBytes.push_back(uint8_t(v >> 8));
        EXPECT_EQ(Preview(*record), highBytes);

        // Without a correction the rows are rendered with the gained colour matrix.
        record = Record(name);
        record->DevelopPreview(nullptr);
        EXPECT_EQ(record->GetPreviewWidth(false), c["width"].Int());
        EXPECT_EQ(record->GetPreviewHeight(false), c["height"].Int());
        EXPECT_EQ(record->GetPreviewBufferBytes(), expected.size());
        EXPECT_EQ(Preview(*record), expected);
        // A developed preview is not developed again.
        record->DevelopPreview(nullptr);
        EXPECT_EQ(Preview(*record), expected);

        if (name == "mode4_negative") {
            // Components below 0 are dark, not wrapped into bright values.
            EXPECT_GT(std::count(rows.begin(), rows.end(), 0), 0);
        }
        if (name == "mode1") {
            // The model's first two red codes are 191 and 100.
            EXPECT_EQ(rows[0], 65535);
            EXPECT_EQ(rows[3], 22464);
        }
    }
    for (int64_t mode = 1; mode <= 5; ++mode)
        EXPECT_GT(modes[mode], 0) << mode;
}

TEST(X12PreviewDevelop, SaturatedGreenNextToClippedRedOrBlueIsRepaired)
{
    // Each pixel develops as its equal does: (r, g, b) and the codes the repair should make.
    struct sCase {
        uint8_t fCodes[3];
        uint8_t fEqual[3];
    };
    const sCase cases[] = {
        {{253, 240, 253}, {253, 253, 253}},   // both clipped: their mean
        {{253, 233, 240}, {253, 253, 240}},   // red clipped, blue bright: red
        {{236, 250, 253}, {236, 253, 253}},   // blue clipped, red bright: blue
        {{253, 232, 253}, {253, 232, 253}},   // green below the threshold
        {{254, 240, 253}, {254, 240, 253}},   // red above the clip code
        {{253, 240, 232}, {253, 240, 232}},   // red clipped but blue too dark
        {{232, 240, 253}, {232, 240, 253}},   // blue clipped but red too dark
    };
    // The pixel sits in a grey surround of a preview of the record's size.
    const auto fill = [](int32_t width, int32_t height, const uint8_t* pixel) {
        std::vector<uint8_t> logical(size_t(width) * height * 3, 120);
        std::memcpy(&logical[size_t(width + 2) * 3], pixel, 3);
        return logical;
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.fCodes[0]) << ' ' << int(c.fCodes[1]) << ' ' << int(c.fCodes[2]));
        EXPECT_EQ(DevelopCodes("mode3_repair", fill(5, 3, c.fCodes)), DevelopCodes("mode3_repair", fill(5, 3, c.fEqual)));
        EXPECT_EQ(DevelopCodes("mode5", fill(6, 4, c.fCodes)), DevelopCodes("mode5", fill(6, 4, c.fEqual)));
        // A record whose colour matrix starts at 2 or below keeps its codes.
        if (std::memcmp(c.fCodes, c.fEqual, 3) != 0)
            EXPECT_NE(DevelopCodes("mode3_plain", fill(6, 4, c.fCodes)), DevelopCodes("mode3_plain", fill(6, 4, c.fEqual)));
    }
}

TEST(X12PreviewDevelop, PreviewsFromRawPixelsEqualTheModel)
{
    const sJsonValue& cases = Fixtures().Cases();
    std::map<std::string, int32_t> seen;
    for (const sJsonValue& c : cases["raw"].fItems) {
        const std::string name = c["name"].fText;
        SCOPED_TRACE(name);
        auto record = Record(name);
        EXPECT_EQ(record->GetPreviewDecimation(), c["decimation"].Int());
        const std::vector<uint16_t> raw = Fixtures().Words(name + ".raw");
        ASSERT_EQ(raw.size(), size_t(record->GetWidth()) * record->GetHeight());
        auto pixels = std::make_unique<uint16_t[]>(raw.size());
        std::copy(raw.begin(), raw.end(), pixels.get());
        record->SetRawPixels(std::move(pixels));
        record->BuildPreviewFromRaw();
        EXPECT_EQ(Preview(*record), Fixtures().Bytes(name + ".preview"));
        ++seen[(c["decimation"].Int() % 2 ? "odd " : "even ") + std::to_string(c["left"].Int()) +
               std::to_string(c["top"].Int())];
    }
    // Even and odd decimations, with blocks starting on every parity of column and row.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(X12PreviewDevelop, PreviewFromRawWithoutDecimationOrOutsideTheImageIsLeftAlone)
{
    CInstalledDebugManager<> debug;
    auto record = Record("raw_d2_00");
    record->SetRawPixels(std::make_unique<uint16_t[]>(size_t(record->GetWidth()) * record->GetHeight()));
    // A decimation of 0 (no preview kind here) evaluates nothing.
    record->SetPreviewGeometry(0, 0);
    record->BuildPreviewFromRaw();
    EXPECT_EQ(record->GetPreviewPixels(), nullptr);
    // Blocks that would pass the image's edge are refused: an image area beyond the image.
    auto outside = Record("raw_d3_11");
    outside->SetGeometry(4, 4, 0, 0, 8, 8);
    outside->SetPreviewGeometry(2, 0);
    outside->SetRawPixels(std::make_unique<uint16_t[]>(16));
    outside->BuildPreviewFromRaw();
    EXPECT_EQ(outside->GetPreviewPixels(), nullptr);
}

TEST(X12PreviewDevelop, RowsWithoutCorrectionFollowTheSquareRootRule)
{
    // The script's 16-bit rows of a record, developed row by row into a preview made for them.
    auto record = Record("mode3_plain");
    const int32_t width = record->GetPreviewWidth(false);
    const int32_t height = record->GetPreviewHeight(false);
    const std::vector<uint16_t> rows = Fixtures().Words("mode3_plain.rows");
    const std::vector<uint8_t> expected = Fixtures().Bytes("mode3_plain.preview");
    CX12_ImageData fresh(*record);
    fresh.SetPreviewPixels(nullptr, 0);
    for (int32_t i = 0; i < height; ++i) {
        std::vector<uint16_t> row(rows.begin() + i * width * 3, rows.begin() + (i + 1) * width * 3);
        fresh.DevelopPreviewRow(i, row.data(), nullptr);
    }
    EXPECT_EQ(Preview(fresh), expected);
    // Rows outside the preview change nothing.
    std::vector<uint16_t> white(size_t(width) * 3, 65535);
    fresh.DevelopPreviewRow(-1, white.data(), nullptr);
    fresh.DevelopPreviewRow(height, white.data(), nullptr);
    EXPECT_EQ(Preview(fresh), expected);
}

TEST(X12PreviewDevelop, DisplayConversionNeedsASourceAndAColourManager)
{
    CInjectedProfiles saved{sProfileLists()};
    const std::string folder = CColorSyncManagerNG::BuiltInProfileFolder();
    CColorSyncManagerNG manager({folder});
    manager.BuildProfileLists();
    CPreviewCamera camera;
    camera.SetColorManager(&manager);

    // A non-grey patch of the records' size.
    const auto patch = [](int32_t width, int32_t height) {
        std::vector<uint8_t> logical;
        for (int32_t k = 0; k < width * height; ++k)
            logical.insert(logical.end(), {200, 150, 110});
        return logical;
    };
    const auto develop = [&](const std::string& block, bool withCamera, uint64_t source) {
        auto record = Record(block);
        const std::vector<uint8_t> logical = patch(record->GetPreviewWidth(false), record->GetPreviewHeight(false));
        if (record->GetPreviewKind() == 3)
            record->SetPreviewPixels(StoredInterleaved(logical), uint32_t(logical.size()));
        if (withCamera)
            record->SetCamera(&camera);
        record->SetSource(CFileSpec("/cards/CF000041.KVW"), source);
        record->DevelopPreview(nullptr);
        return Preview(*record);
    };

    const std::vector<uint8_t> plain = develop("mode3_plain", false, 0);
    EXPECT_EQ(develop("mode3_plain", true, 0), plain);
    EXPECT_EQ(develop("mode3_plain", false, 7), plain);
    const std::vector<uint8_t> converted = develop("mode3_plain", true, 7);
    EXPECT_NE(converted, plain);

    // lcms2's own transform between the same two profiles.
    cmsHPROFILE source = cmsOpenProfileFromFile((folder + "/Quellmarin RGB").c_str(), "r");
    cmsHPROFILE display = cmsOpenProfileFromFile((folder + "/sRGB Profile.icc").c_str(), "r");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(display, nullptr);
    cmsHTRANSFORM transform = cmsCreateTransform(source, TYPE_RGB_8, display, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    ASSERT_NE(transform, nullptr);
    std::vector<uint8_t> reference(plain.size());
    cmsDoTransform(transform, plain.data(), reference.data(), cmsUInt32Number(plain.size() / 3));
    cmsDeleteTransform(transform);
    cmsCloseProfile(source);
    cmsCloseProfile(display);
    ASSERT_EQ(converted.size(), reference.size());
    for (size_t k = 0; k < converted.size(); ++k)
        EXPECT_NEAR(converted[k], reference[k], 1) << k;

    // The encoded previews of kind 1 are not converted.
    EXPECT_EQ(develop("mode2", true, 7), develop("mode2", false, 0));
    // The other interleaved modes are.
    EXPECT_NE(develop("mode4", true, 7), develop("mode4", false, 0));
    EXPECT_NE(develop("mode5", true, 7), develop("mode5", false, 0));
}

TEST(X12PreviewDevelop, HalfTurnAndHistogram)
{
    // Odd and even sizes: the middle row of an odd height turns about its centre.
    for (const auto& [width, height] : std::vector<std::pair<int32_t, int32_t>>{{4, 3}, {5, 3}, {3, 4}, {1, 1}}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        CX12_ImageData record;
        record.SetGeometry(uint16_t(width * 2), uint16_t(height * 2), 0, 0, uint16_t(height * 2), uint16_t(width * 2));
        record.SetPreviewGeometry(2, 2);
        std::vector<uint8_t> pixels(size_t(width) * height * 3);
        for (size_t k = 0; k < pixels.size(); ++k)
            pixels[k] = uint8_t(7 * k + 1);
        auto buffer = std::make_unique<uint8_t[]>(pixels.size());
        std::copy(pixels.begin(), pixels.end(), buffer.get());
        record.SetPreviewPixels(std::move(buffer), uint32_t(pixels.size()));

        record.RotatePreview180(90);
        EXPECT_EQ(Preview(record), pixels);
        record.RotatePreview180(180);
        std::vector<uint8_t> turned(pixels.size());
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                for (int32_t c = 0; c < 3; ++c)
                    turned[size_t((height - 1 - y) * width + (width - 1 - x)) * 3 + c] = pixels[size_t(y * width + x) * 3 + c];
        EXPECT_EQ(Preview(record), turned);

        // Every sample counted once, also when counted again.
        record.BuildHistogram();
        record.BuildHistogram();
        ASSERT_NE(record.GetHistogram(), nullptr);
        std::vector<uint32_t> counts(256);
        for (uint8_t v : pixels)
            ++counts[v];
        EXPECT_EQ(std::vector<uint32_t>(record.GetHistogram(), record.GetHistogram() + 256), counts);
    }
}

TEST(X12PreviewDevelop, PreviewsLargerThanTheirBufferAreRefused)
{
    CInstalledDebugManager<> debug;
    for (const char* name : {"mode1", "mode2", "mode4", "mode3_extra_rows", "mode5"}) {
        SCOPED_TRACE(name);
        auto record = Record(name);
        const uint8_t kind = record->GetPreviewKind();
        const uint32_t bytes = record->GetPreviewBufferBytes();
        std::vector<uint8_t> stored(record->GetPreviewPixels(), record->GetPreviewPixels() + bytes);
        // One byte short of what the preview proper needs.
        const int32_t mode = record->GetPreviewDevelopMode();
        const uint32_t rows = record->GetPreviewHeight(false) + (mode == 3 || mode == 5 ? record->GetPreviewExtraRows() : 0);
        const uint32_t needed = uint32_t(record->GetPreviewWidth(false)) * 3 * rows;
        auto shorter = std::make_unique<uint8_t[]>(needed - 1);
        std::copy(stored.begin(), stored.begin() + needed - 1, shorter.get());
        uint8_t* kept = shorter.get();
        record->SetPreviewPixels(std::move(shorter), needed - 1);
        record->DevelopPreview(nullptr);
        EXPECT_EQ(record->GetPreviewKind(), kind);
        EXPECT_EQ(record->GetPreviewPixels(), kept);
        record->RotatePreview180(180);
        record->BuildHistogram();
    }
    // A preview that is not there at all.
    auto empty = Record("mode3_plain");
    empty->SetPreviewPixels(nullptr, 0);
    empty->DevelopPreview(nullptr);
    EXPECT_EQ(empty->GetPreviewKind(), 3);
}

TEST(X12PreviewDevelop, MutatedStoredPreviewsDevelopSafely)
{
    // Seeded changes to the script's blocks: record fields, preview codes and block lengths. Each
    // block either is refused or develops into a preview of its own size.
    std::mt19937 random(9214);
    CInstalledDebugManager<> debug;
    const sJsonValue& cases = Fixtures().Cases();
    std::vector<std::vector<uint8_t>> blocks;
    for (const sJsonValue& c : cases["previews"].fItems)
        blocks.push_back(Fixtures().Bytes(c["name"].fText + ".block"));
    int32_t developed = 0;
    CRowRecorder recorder;
    for (int32_t run = 0; run < 3000; ++run) {
        std::vector<uint8_t> block = blocks[random() % blocks.size()];
        const int32_t changes = 1 + int32_t(random() % 6);
        for (int32_t k = 0; k < changes; ++k) {
            // Mostly the record's fields (the first 310 bytes), sometimes anywhere.
            const size_t at = random() % 4 ? random() % std::min<size_t>(310, block.size()) : random() % block.size();
            block[at] = uint8_t(random());
        }
        if (random() % 8 == 0)
            block.resize(1 + random() % block.size());
        CX12_ImageData record;
        if (!record.Unpack(block.data(), uint32_t(block.size()), false))
            continue;
        recorder.fRows.clear();
        record.DevelopPreview(random() % 4 == 0 ? &recorder : nullptr);
        if (record.GetPreviewKind() == 2) {
            ++developed;
            EXPECT_GE(uint64_t(record.GetPreviewBufferBytes()),
                      uint64_t(record.GetPreviewWidth(false)) * record.GetPreviewHeight(false) * 3);
        }
        record.RotatePreview180(180);
        record.BuildHistogram();
    }
    EXPECT_GT(developed, 100);
}

TEST(X12PreviewDevelop, GreyStaysNeutralInAStoredScene)
{
    // A scene stored as the back stores it: camera values r = v / gain for a grey of level v,
    // kept as the colour matrix's product M r in the back's 8-bit encoding, interleaved and
    // pair-swapped. Developed, the greys come out with equal components and rise with v.
    auto record = Record("mode5_scene");
    record->SetPreviewGeometry(64, 3);
    const int32_t width = record->GetPreviewWidth(false);
    const int32_t height = record->GetPreviewHeight(false);
    float matrix[9], gains[3];
    record->GetColorMatrixRaw(matrix);
    record->GetGainsRaw(gains);
    // Rows of grey steps above rows of colours (the camera values of a red, a green, a blue and
    // a skin tone).
    const double colours[4][3] = {{0.6, 0.08, 0.05}, {0.1, 0.5, 0.1}, {0.06, 0.1, 0.55}, {0.55, 0.35, 0.25}};
    std::vector<uint8_t> logical(size_t(width) * height * 3);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            double level[3];
            if (y < height / 2) {
                const double v = 65535.0 * (1 + x * 8 / width) / 9.5;
                for (int32_t c = 0; c < 3; ++c)
                    level[c] = v;
            } else {
                for (int32_t c = 0; c < 3; ++c)
                    level[c] = 65535.0 * colours[x * 4 / width][c];
            }
            for (int32_t r = 0; r < 3; ++r) {
                double camera = 0;
                for (int32_t c = 0; c < 3; ++c)
                    camera += matrix[3 * r + c] * level[c] / gains[c];
                logical[(size_t(y) * width + x) * 3 + r] =
                    CX12_ImageData::EncodePreviewValue(uint16_t(std::clamp(camera, 0.0, 65535.0)));
            }
        }
    record->SetPreviewPixels(StoredInterleaved(logical), uint32_t(logical.size()));
    record->DevelopPreview(nullptr);
    const std::vector<uint8_t> preview = Preview(*record);
    ASSERT_EQ(preview.size(), logical.size());
    int32_t previous = -1;
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t* p = &preview[(size_t(height / 4) * width + x) * 3];
        SCOPED_TRACE(testing::Message() << "column " << x << ": " << int(p[0]) << ' ' << int(p[1]) << ' ' << int(p[2]));
        EXPECT_LE(std::abs(p[0] - p[1]), 2);
        EXPECT_LE(std::abs(p[2] - p[1]), 2);
        EXPECT_GE(int32_t(p[1]), previous);
        previous = p[1];
    }
    // The colours keep their strongest component.
    for (int32_t patch = 0; patch < 4; ++patch) {
        const uint8_t* p = &preview[(size_t(height * 3 / 4) * width + patch * width / 4 + 2) * 3];
        const int32_t strongest = int32_t(std::max_element(colours[patch], colours[patch] + 3) - colours[patch]);
        EXPECT_EQ(std::max_element(p, p + 3) - p, strongest) << patch;
    }
}
