// The custom white's gain model, calculation and corrections against an independent numpy model
// (CustomWhiteModel.py) and against the scene's truth.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UCustomWhite.h"
#include "UGeometry.h"
#include "URawCrop.h"
#include "USensorArea.h"
#include "WholeFileBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

// A grid with a colour cast across it and fall-off towards its corners, as a white capture
// under uneven light gives.
CCustomWhite FieldGrid(int32_t width, int32_t height, int32_t ccdType = 12)
{
    CCustomWhite white;
    std::vector<uint16_t> levels;
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c) {
            // Offsets from the grid's middle as a fraction of its size. In the corner of a 12 x 9
            // grid dx is 5.5 / 12 and dy 4 / 9, so the light there is 1 - 0.9 * 0.408, about 0.63.
            const double dx = (c - (width - 1) / 2.0) / width, dy = (r - (height - 1) / 2.0) / height;
            const double light = 1.0 - 0.9 * (dx * dx + dy * dy);
            // Red climbs from 0.8 towards 1.1 across the columns while blue drops from 1.2 towards
            // 0.9, so a mirrored grid would not match. No level passes 30000, so the casts to
            // uint16_t cannot wrap.
            const double cast = double(c) / width;
            levels.push_back(uint16_t(20000 * light * (0.8 + 0.3 * cast)));
            levels.push_back(uint16_t(30000 * light));
            levels.push_back(uint16_t(29000 * light));
            // The row term breaks the symmetry between top and bottom, which the fall-off alone
            // would leave, so a grid read upside down shows up too.
            levels.push_back(uint16_t(15000 * light * (1.2 - 0.3 * cast) + 37 * r));
        }
    white.SetGrid(width, height, levels);
    // The sizes run from the centre of the first tile to that of the last, hence width - 1 steps
    // of 100 pixels: 12 tiles span 1100 pixels, not 1200.
    const double pitch = CSensorArea::GetPixelPitch(ccdType);
    white.fHSize = (width - 1) * 100 * pitch;
    white.fVSize = (height - 1) * 100 * pitch;
    return white;
}

// Writes the record's fields as a JSON object that is left open: the caller appends the fields of
// its own kind of run and the closing brace. It reads the record as it stands, so switches have to
// be set before the call.
std::string Json(const CCustomWhite& white, double pitch)
{
    std::ostringstream json;
    // 17 significant digits bring a double back exactly, so the model works with the same sizes
    // and pitch as the code under test.
    json.precision(17);
    json << "{\"width\": " << white.fWidth << ", \"height\": " << white.fHeight << ", \"hsize\": " << white.fHSize
         << ", \"vsize\": " << white.fVSize << ", \"recordOrientation\": " << white.fOrientation
         << ", \"tileSize\": " << white.fTileSize << ", \"version\": " << white.fVersion
         << ", \"center\": " << (white.fUseCenterAsRef ? "true" : "false")
         << ", \"colors\": " << (white.fAdjustColors ? "true" : "false")
         << ", \"light\": " << (white.fAdjustLight ? "true" : "false") << ", \"pitch\": " << pitch << ", \"levels\": [";
    for (size_t i = 0; i < white.fRGGBData.size(); ++i)
        json << (i ? "," : "") << white.fRGGBData[i];
    json << "]";
    return json.str();
}

// The process id keeps test processes running side by side out of each other's files. Within one
// process a name is reused from case to case, so the cases must run one after another.
std::filesystem::path Scratch(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("zr-cw-" + std::to_string(getpid()) + "-" + name);
}

template <class T>
void WriteFile(const std::filesystem::path& path, const std::vector<T>& values)
{
    // The stream is a temporary, closed at the end of the statement, so the data are on disk
    // before the model is started. The file is the bare array in the machine's byte order, without
    // a header.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
}

template <class T>
std::vector<T> ReadFile(const std::filesystem::path& path)
{
    const std::vector<uint8_t> bytes = WholeFileBytes(path.string());
    // A trailing part of an element is dropped by the division. Callers compare the element count
    // with what they expect before they index the result.
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Runs the model; `json` is the whole parameter object.
bool RunModel(const std::string& kind, const std::string& json, const std::filesystem::path& in,
              const std::filesystem::path& out)
{
    // Both helper files pass through the disk: the parameters are written and closed here, the
    // model is run to its end, and its exit status decides the result. The output file is left for
    // the caller to read and remove.
    const std::filesystem::path params = Scratch("params.json");
    std::ofstream(params) << json;
    // An empty input path leaves its argument out altogether, as the "gain" run needs, which works
    // from the parameters alone.
    const sCommandResult run =
        RunCommand(std::string(kSystemPython) + " '" ZR_CUSTOM_WHITE_MODEL "' " + kind + " '" + params.string() + "' " +
                       (in.empty() ? "" : "'" + in.string() + "' ") + "'" + out.string() + "'",
                   eErrorOutput::kShow);
    std::filesystem::remove(params);
    return run.fStatus == 0;
}

// A single-shot crop over `buffer`, the rectangle in raw-buffer coordinates.
void SetCrop(sRawCrop& crop, std::vector<uint16_t>& buffer, const CXRect& rect, int32_t rowLength, int32_t components,
             int16_t shots, int32_t ccdType)
{
    // The crop only borrows the vector's storage, so the vector must outlive its use and must not
    // be resized meanwhile.
    crop.fBuffer = buffer.data();
    crop.fRawBufferRect = rect;
    // The row length is given apart from the rectangle's width because a buffer row may be longer
    // than the part to be corrected.
    crop.fWidth = rowLength;
    crop.fBufferComponents = components;
    crop.fShotCount = shots;
    crop.fCCDType = ccdType;
    crop.fOrientation = 0;
}

}   // namespace

// The map of CalculateGain equals the model for both entry kinds, every turn, both spacings,
// centre reference, both versions and every pair of switches.
TEST(CustomWhiteModel, GainMapMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const int32_t type = 12;
    // 447 x 335 is the preview map's size for this sensor type, with the sides swapped at 90
    // degrees. The orientations 44 and 45 are no quarter turns: they lie at the midpoint between 0
    // and 90, where code and model must settle on the same turn.
    const struct {
        int32_t fColumns, fRows, fOrientation, fRecordOrientation, fVersion;
        bool fFour, fTiles, fCenter, fColors, fLight;
    } cases[] = {
        {12, 9, 0, 0, 2, true, true, false, true, false},      {447, 335, 0, 0, 2, false, false, false, true, false},
        {335, 447, 90, 0, 2, false, false, false, true, true}, {40, 30, 180, 0, 1, false, false, true, false, true},
        {30, 40, 270, 0, 2, true, false, false, true, true},   {30, 40, 90, 180, 2, true, false, false, true, false},
        {17, 13, 44, 0, 2, false, false, true, true, false},   {17, 13, 45, 0, 1, true, false, false, true, true},
        {12, 9, 0, 0, 2, false, true, false, false, false},
    };
    CCustomWhite white = FieldGrid(12, 9, type);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fColumns << "x" << c.fRows << " at " << c.fOrientation);
        // One record serves all cases, so each case sets every switch it depends on and inherits
        // none from the case before.
        white.fOrientation = c.fRecordOrientation;
        white.fVersion = c.fVersion;
        white.fUseCenterAsRef = c.fCenter;
        white.fAdjustColors = c.fColors;
        white.fAdjustLight = c.fLight;
        const std::unique_ptr<float[]> map =
            white.CalculateGain(c.fColumns, c.fRows, type, c.fOrientation, c.fFour, c.fTiles);
        ASSERT_TRUE(map);
        std::ostringstream json;
        json << Json(white, CSensorArea::GetPixelPitch(type)) << ", \"columns\": " << c.fColumns
             << ", \"rows\": " << c.fRows << ", \"orientation\": " << c.fOrientation
             << ", \"four\": " << (c.fFour ? "true" : "false") << ", \"tileSpacing\": " << (c.fTiles ? "true" : "false")
             << ", \"imageWidth\": " << CSensorArea::GetImageWidth(type)
             << ", \"imageHeight\": " << CSensorArea::GetImageHeight(type) << "}";
        const auto out = Scratch("gain.f64");
        ASSERT_TRUE(RunModel("gain", json.str(), {}, out));
        const std::vector<double> model = ReadFile<double>(out);
        std::filesystem::remove(out);
        // Four values per map point, whatever fFour says: 12 x 9 points give 432. The returned
        // array carries no length of its own, so this check is also what bounds the loop below.
        ASSERT_EQ(model.size(), size_t(c.fColumns) * c.fRows * 4);
        // The smallest gain starts at 2, which is enough because it is only compared with 1.
        double worst = 0, smallest = 2;
        for (size_t i = 0; i < model.size(); ++i) {
            // The error is taken relative to the gain, so large gains in the corners and small
            // ones in the middle are held to the same measure. The map is in single precision,
            // whose step near 1 is about 1.2e-7, hence a limit of 1e-6.
            worst = std::max(worst, std::abs(map[i] - model[i]) / model[i]);
            smallest = std::min<double>(smallest, map[i]);
        }
        EXPECT_LT(worst, 1e-6);
        // The lower bound of 1 is asked of version 2 records only; version 1 is checked against
        // the model alone.
        if (c.fVersion >= 2)
            EXPECT_GE(smallest, 1.0);
    }
}

// The tile levels of a generated flat field equal the model's integer tile means, black taken off.
TEST(CustomWhiteModel, TileLevelsMatchTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // Neither side is a multiple of the tile size: 10 x 8 tiles of 100 leave 50 columns and 30
    // rows over. Half of that is 25 and 15, and the grid starts at the next even positions, 26 and
    // 16, so that each tile begins on a red site.
    const int32_t width = 1050, height = 830, black = 256;
    std::vector<uint16_t> mosaic(size_t(width) * height);
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double dx = (x - width / 2.0) / width, dy = (y - height / 2.0) / height;
            const double light = 1 - 1.2 * (dx * dx + dy * dy);
            const double channel[4] = {0.7 + 0.3 * x / width, 1.0, 0.97, 1.1 - 0.3 * y / height};
            // The index 2 * (y % 2) + x % 2 picks red, the two greens and blue in mosaic order.
            // The highest possible sample is about 256 + 33000 + 199, well inside 16 bits.
            mosaic[size_t(y) * width + x] =
                uint16_t(black + 30000 * light * channel[2 * (y % 2) + x % 2] + random() % 200);
        }
    sRawCrop crop;
    SetCrop(crop, mosaic, CXRect(0, 0, width, height), width, 1, 1, 12);
    crop.fInputBlackLevel = black;
    CCustomWhite white;
    // Starts at a value that differs from the expected 0, so a status that was not written would
    // be noticed.
    int32_t status = -1;
    ASSERT_TRUE(white.Calculate(crop, status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(white.fWidth, 10);
    ASSERT_EQ(white.fHeight, 8);
    std::ostringstream json;
    // The geometry is spelled out by hand instead of being read from the record, so a grid placed
    // wrongly by Calculate cannot carry its error into the model.
    json << "{\"tileSize\": 100, \"width\": 10, \"height\": 8, \"rows\": " << height << ", \"rowLength\": " << width
         << ", \"startRow\": 16, \"startColumn\": 26, \"black\": " << black << "}";
    const auto in = Scratch("mosaic.u16"), out = Scratch("tiles.u16");
    WriteFile(in, mosaic);
    ASSERT_TRUE(RunModel("tiles", json.str(), in, out));
    // Compared without tolerance, since both sides are integer means; the vector comparison covers
    // the count of 10 * 8 * 4 levels as well.
    EXPECT_EQ(ReadFile<uint16_t>(out), white.fRGGBData);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    crop.fBuffer = nullptr;
}

namespace {

// One crop layout. The shot count, the stored width and the component count together decide how
// many samples a pixel takes, and with the orientation whether the grid is turned.
struct sCropCase {
    const char* fWhat;
    CXRect fRect;
    int32_t fComponents;
    int16_t fShots;
    int16_t fOrientation;
    int32_t fStoredWidth;
};

// Corrects a crop filled with a pattern (65535 defects included) and compares it with the model,
// which gets the grid the correction used (the turned copy for a turned crop) and its origin.
void CheckCrop(const CCustomWhite& white, const sCropCase& c, int32_t ccdType)
{
    SCOPED_TRACE(c.fWhat);
    // Three spare samples' width at the end of each row: code that confused the row length with
    // the rectangle's width would drift sideways from row to row.
    const int32_t rowLength = c.fRect.GetWidth() + 3;
    // A single shot has one sample per pixel; several shots without a stored width have three;
    // otherwise the component count holds. So the case with stored width 5000 and six components
    // gets six, and the one with shot count 0 gets its single component.
    const int32_t perPixel = c.fShots == 1 ? 1 : c.fShots >= 2 && c.fStoredWidth == 0 ? 3 : c.fComponents;
    std::vector<uint16_t> buffer(size_t(rowLength) * c.fRect.GetHeight() * perPixel);
    std::mt19937 random(11);
    // Samples lie between 200 and 50199, above the black level of 180 set below, so each has a
    // positive part for the gain to act on.
    for (uint16_t& sample : buffer)
        sample = uint16_t(200 + random() % 50000);
    for (size_t i = 17; i < buffer.size(); i += 9973)
        buffer[i] = 65535;
    const std::vector<uint16_t> before = buffer;

    sRawCrop crop;
    SetCrop(crop, buffer, c.fRect, rowLength, c.fComponents, c.fShots, ccdType);
    crop.fOrientation = c.fOrientation;
    crop.fStoredWidth = c.fStoredWidth;
    crop.fInputBlackLevel = 180;
    // The correction runs on a copy, so the caller's record is unchanged for the next case and for
    // describing the grid to the model.
    CCustomWhite copy = white;
    ASSERT_TRUE(copy.CorrectCrop(crop));
    EXPECT_EQ(crop.fRawBufferRect, c.fRect);

    // A single shot keeps the grid as it is even when the crop has an orientation. Of the two
    // cases at 90 degrees only the one with shot count 0 counts as turned; the one with shot count
    // 1 is compared with the unturned grid.
    const bool turned = !(c.fShots == 1 || c.fOrientation == 0 || (c.fShots >= 2 && c.fComponents > 3));
    const CCustomWhite used = turned ? CCustomWhite(white, c.fOrientation) : white;
    int32_t columns = 0, rows = 0, x0 = 0, y0 = 0;
    const int16_t shots = crop.fShotCount;
    // The shot count is capped at 4 for this query only and put back afterwards.
    crop.fShotCount = std::min<int16_t>(shots, 4);
    used.ColsRows(columns, rows, x0, y0, crop);
    crop.fShotCount = shots;
    // Planar data of more than five samples are addressed at half size.
    CXRect rect = c.fComponents > 5 ? c.fRect / 2 : c.fRect;
    if (turned) {
        rect.fRight = std::min(rect.fRight, columns);
        rect.fBottom = std::min(rect.fBottom, rows);
    }
    std::ostringstream json;
    json << Json(used, CSensorArea::GetPixelPitch(ccdType)) << ", \"imageWidth\": 0, \"imageHeight\": 0"
         << ", \"x0\": " << x0 << ", \"y0\": " << y0 << ", \"rect\": [" << rect.fLeft << "," << rect.fTop << ","
         << rect.fRight << "," << rect.fBottom << "], \"rowLength\": " << rowLength << ", \"spp\": " << perPixel
         << ", \"black\": 180}";
    const auto in = Scratch("crop-in.u16"), out = Scratch("crop-out.u16");
    // The model gets the samples saved earlier, because the buffer has been corrected in place by
    // now.
    WriteFile(in, before);
    ASSERT_TRUE(RunModel("crop", json.str(), in, out));
    const std::vector<uint16_t> model = ReadFile<uint16_t>(out);
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    ASSERT_EQ(model.size(), buffer.size());
    int32_t worst = 0, changed = 0;
    for (size_t i = 0; i < buffer.size(); ++i) {
        // The whole buffer is compared, including the spare samples at the row ends and whatever
        // lies outside the rectangle, so a write beyond the rectangle fails here. One level of
        // difference is allowed for rounding.
        worst = std::max(worst, std::abs(int32_t(buffer[i]) - int32_t(model[i])));
        changed += buffer[i] != before[i];
        // 65535 marks a defect: a marked sample must keep the mark, and no ordinary sample may be
        // raised to it, however large its gain.
        if (before[i] == 65535)
            EXPECT_EQ(buffer[i], 65535);
        else
            EXPECT_NE(buffer[i], 65535);
    }
    EXPECT_LE(worst, 1);
    // Guards against code and model agreeing because neither did anything. With six samples about
    // 400 x 300 of 803 x 600 pixels are corrected, 25 %, so a fifth is the limit that still holds.
    EXPECT_GT(changed, int32_t(buffer.size() / 5));   // six samples: a half-size rectangle of a larger buffer
    crop.fBuffer = nullptr;
}

}   // namespace

TEST(CustomWhiteModel, CropCorrectionMatchesTheModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    // 20 x 16 tiles of 100 pixels around (1200, 900) cover columns 200 to 2200 and rows 100 to
    // 1700. The first crop nearly coincides with that area, and the second reaches past it on all
    // four sides, where there is no tile to interpolate from.
    CCustomWhite white = FieldGrid(20, 16);
    white.fCenterX = 1200;
    white.fCenterY = 900;
    const sCropCase cases[] = {
        {"mosaic at an odd origin", CXRect(201, 97, 2201, 1697), 1, 1, 0, 0},
        {"beyond the grid on every side", CXRect(-150, -121, 2601, 2037), 1, 1, 0, 0},
        {"turned, shot count 0", CXRect(300, 500, 1100, 1501), 1, 0, 90, 0},
        {"turned, shot count 1", CXRect(300, 500, 1100, 1501), 1, 1, 90, 0},
        {"RGB planes", CXRect(3, 5, 803, 605), 3, 4, 0, 0},
        {"four samples", CXRect(3, 5, 803, 605), 4, 4, 0, 5000},
        {"six samples", CXRect(3, 5, 803, 605), 6, 4, 0, 5000},
    };
    for (const sCropCase& c : cases)
        CheckCrop(white, c, 12);
}

// A flat reference changes no sample; a record without levels changes none and says so.
TEST(CustomWhiteModel, FlatAndEmptyReferencesLeaveTheCrop)
{
    CInstalledDebugManager<> debug;
    std::vector<uint16_t> buffer(size_t(400) * 300);
    // 7919 is odd, so any 65536 consecutive indices yield each 16-bit value once. The 120000
    // samples therefore include values below the black level of 250 as well as the mark 65535.
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = uint16_t(i * 7919 % 65536);
    const std::vector<uint16_t> before = buffer;
    sRawCrop crop;
    SetCrop(crop, buffer, CXRect(11, 13, 411, 313), 400, 1, 1, 12);
    crop.fInputBlackLevel = 250;
    CCustomWhite flat = FieldGrid(4, 3);
    // Equal levels in all tiles and channels leave nothing to even out, so every gain is 1
    // whichever switches are set.
    std::fill(flat.fRGGBData.begin(), flat.fRGGBData.end(), 20000);
    EXPECT_TRUE(flat.CorrectCrop(crop));
    for (size_t i = 0; i < buffer.size(); ++i)
        if (before[i] != 65535)
            ASSERT_EQ(buffer[i], std::min<uint16_t>(before[i], 65534)) << i;
    // The first correction ran on this buffer, so it is reset before the record without levels is
    // tried.
    buffer = before;
    CCustomWhite empty;
    EXPECT_FALSE(empty.CorrectCrop(crop));
    EXPECT_EQ(buffer, before);
    crop.fBuffer = nullptr;
}

// A capture mode above five is corrected on a half-size rectangle of our own: the caller's
// rectangle keeps its odd edges.
TEST(CustomWhiteModel, HalfSizeCorrectionKeepsTheCallersRectangle)
{
    CCustomWhite white = FieldGrid(6, 5);
    // Six samples per pixel in rows of 600: the rectangle's right edge of 1001 and bottom of 803
    // fit only once halved, to about 500 and 401.
    std::vector<uint16_t> buffer(size_t(600) * 450 * 6, 1000);
    sRawCrop crop;
    SetCrop(crop, buffer, CXRect(5, 7, 1001, 803), 600, 6, 4, 12);
    crop.fStoredWidth = 4000;
    EXPECT_TRUE(white.CorrectCropMultiSingle(crop));
    // Halving and doubling the caller's own rectangle would not bring it back: 5 / 2 * 2 is 4.
    EXPECT_EQ(crop.fRawBufferRect, CXRect(5, 7, 1001, 803));
    crop.fBuffer = nullptr;
}

// The previews: map sizes by turn, a flat reference, the limit, no levels, and the model.
TEST(CustomWhiteModel, PreviewCorrection)
{
    CInstalledDebugManager<> debug;
    CCustomWhite white = FieldGrid(12, 9);
    int32_t columns = 0, rows = 0;
    EXPECT_TRUE(white.CalculateGainWithAlpha(columns, rows, 12, 0));
    EXPECT_EQ(columns, 447);
    EXPECT_EQ(rows, 335);
    EXPECT_TRUE(white.CalculateGainWithAlpha(columns, rows, 12, 90));
    EXPECT_EQ(columns, 335);
    EXPECT_EQ(rows, 447);

    const int32_t width = 300, height = 200;
    std::vector<uint16_t> preview(size_t(width) * height * 3);
    // Values from 1000 to 30999 leave room for gains up to 2.1 before a sample reaches the top of
    // the range.
    for (size_t i = 0; i < preview.size(); ++i)
        preview[i] = uint16_t(1000 + i * 37 % 30000);
    const std::vector<uint16_t> before = preview;

    CCustomWhite flat = FieldGrid(4, 3);
    std::fill(flat.fRGGBData.begin(), flat.fRGGBData.end(), 20000);
    flat.PreviewCorrection(preview.data(), width, height, 12, 0);
    EXPECT_EQ(preview, before);

    // Twice the light at the edges: the centre's gain is 2.
    CCustomWhite bright = FieldGrid(3, 3);
    // Tile 4 is the middle of the 3 x 3 grid. Its four channels are equal, as in the other tiles,
    // so there is no colour difference and only the light switch can produce the gain of 20000 /
    // 10000.
    for (int32_t t = 0; t < 9; ++t)
        for (int32_t c = 0; c < 4; ++c)
            bright.fRGGBData[size_t(t) * 4 + c] = t == 4 ? 10000 : 20000;
    bright.fAdjustLight = true;
    bright.fAdjustColors = false;
    std::vector<uint16_t> pixel(size_t(447) * 335 * 3, 40000);
    bright.PreviewCorrection(pixel.data(), 447, 335, 12, 0);
    // The preview has the map's own size, so the pixel at column 223 and row 167 is its middle.
    // 40000 * 2 exceeds 16 bits and stops at 65535; previews use the full range, unlike crops,
    // which stop at 65534.
    EXPECT_EQ(pixel[(size_t(167) * 447 + 223) * 3], 65535);

    // Discards earlier entries, so that the search below finds only what this correction logged.
    TakeLogEntries();
    CCustomWhite empty;
    empty.fName = "Bare";
    empty.PreviewCorrection(preview.data(), width, height, 12, 0);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CCustomWhite::PreviewCorrection() Bare gain is NULL"));
    EXPECT_EQ(preview, before);

    // The skip comes this late on purpose of order: the checks above need no model and run without
    // numpy too.
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    for (const int32_t orientation : {0, 90}) {
        SCOPED_TRACE(orientation);
        preview = before;
        white.PreviewCorrection(preview.data(), width, height, 12, orientation);
        // Called only for the map's size at this orientation, which the model needs; the returned
        // map is dropped. The preview itself stays 300 x 200 in both turns.
        white.CalculateGainWithAlpha(columns, rows, 12, orientation);
        std::ostringstream json;
        json << Json(white, CSensorArea::GetPixelPitch(12)) << ", \"columns\": " << columns << ", \"rows\": " << rows
             << ", \"orientation\": " << orientation << ", \"imageWidth\": " << CSensorArea::GetImageWidth(12)
             << ", \"imageHeight\": " << CSensorArea::GetImageHeight(12) << ", \"previewWidth\": " << width
             << ", \"previewHeight\": " << height << "}";
        const auto in = Scratch("preview-in.u16"), out = Scratch("preview-out.u16");
        WriteFile(in, before);
        ASSERT_TRUE(RunModel("preview", json.str(), in, out));
        const std::vector<uint16_t> model = ReadFile<uint16_t>(out);
        std::filesystem::remove(in);
        std::filesystem::remove(out);
        ASSERT_EQ(model.size(), preview.size());
        int32_t worst = 0;
        for (size_t i = 0; i < model.size(); ++i)
            worst = std::max(worst, std::abs(int32_t(model[i]) - int32_t(preview[i])));
        EXPECT_LE(worst, 1);
        EXPECT_NE(preview, before);
    }
}

// The measurement of a white capture: the grid's geometry and the status of every kind of
// reference, good, warned about and refused.
TEST(CustomWhiteModel, CalculationStatus)
{
    CInstalledDebugManager<> debug;
    // One capture and its expected outcome. The status alone does not tell acceptance from
    // refusal: 2, 3 and 4 each occur with both results.
    struct sCase {
        const char* fWhat;
        int32_t fWidth;
        int16_t fShots;
        int32_t fTileSize;
        uint16_t fLevels[4];   // every tile's R, G1, G2, B
        int32_t fFirstTileR;   // tile (0, 0)'s R level; -1 for the others'
        bool fResult;
        int32_t fStatus;   // -1: untouched
        bool fFilled;      // every level the fill level
    };
    // A single tile too dark or too bright refuses the capture, while the same fault in the
    // average only warns. For colour the degree decides: a red level of 12727 against 20000 (0.64)
    // is kept with status 4, one of 3158 (0.16) is refused with the same status. The unsuitable
    // tile sizes are refused with the status untouched.
    const sCase cases[] = {
        {"even white", 1000, 1, 100, {20000, 20000, 20000, 20000}, -1, true, 0, false},
        {"wide crop", 1050, 1, 100, {20000, 20000, 20000, 20000}, -1, true, 0, false},
        {"a tile too dark", 1000, 1, 100, {20000, 20000, 20000, 20000}, 5, false, 2, true},
        {"a tile too bright", 1000, 1, 100, {20000, 20000, 20000, 20000}, 65000, false, 3, true},
        {"dim green on the average", 1000, 1, 100, {20000, 900, 20000, 20000}, -1, true, 2, false},
        {"bright on the average", 1000, 1, 100, {50000, 50000, 50000, 50000}, -1, true, 3, false},
        {"a tile a little off colour", 1000, 1, 100, {20000, 20000, 20000, 20000}, 12727, true, 4, false},
        {"a tile far off colour", 1000, 1, 100, {20000, 20000, 20000, 20000}, 3158, false, 4, true},
        {"multi-shot", 1000, 4, 100, {20000, 20000, 20000, 20000}, -1, false, -1, false},
        {"odd tiles", 1000, 1, 99, {20000, 20000, 20000, 20000}, -1, false, -1, true},
        {"tiles of one pixel", 1000, 1, 1, {20000, 20000, 20000, 20000}, -1, false, -1, true},
        {"tiles too large", 1000, 1, 130, {20000, 20000, 20000, 20000}, -1, false, -1, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const int32_t height = 800;
        std::vector<uint16_t> mosaic(size_t(c.fWidth) * height);
        const int32_t firstColumn = c.fWidth == 1050 ? 26 : 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < c.fWidth; ++x) {
                const int32_t site = 2 * (y % 2) + x % 2;
                // The 100 x 100 pixels of the first tile; of these only the red sites take the
                // special level, so the tile changes in colour as well as in brightness.
                const bool first = x >= firstColumn && x < firstColumn + 100 && y < 100;
                mosaic[size_t(y) * c.fWidth + x] =
                    site == 0 && first && c.fFirstTileR >= 0 ? uint16_t(c.fFirstTileR) : c.fLevels[site];
            }
        sRawCrop crop;
        SetCrop(crop, mosaic, CXRect(0, 0, c.fWidth, height), c.fWidth, 1, c.fShots, 12);
        CCustomWhite white;
        white.fTileSize = c.fTileSize;
        int32_t status = -1;
        TakeLogEntries();
        EXPECT_EQ(white.Calculate(crop, status), c.fResult);
        EXPECT_EQ(status, c.fStatus);
        // Multi-shot data are turned away with a log line, so the grid checks below do not apply
        // to them.
        if (c.fShots != 1) {
            EXPECT_TRUE(LogHas(TakeLogEntries(), "CCustomWhite::Calculate() from multishot data attempted"));
            continue;
        }
        // The geometry is expected for refused captures too: with a tile too dark the levels are
        // replaced by the fill level, but the 10 x 8 grid and its centre are set.
        if (c.fTileSize == 100) {
            EXPECT_EQ(white.fWidth, 10);
            EXPECT_EQ(white.fHeight, 8);
            EXPECT_EQ(white.fCenterX, c.fWidth / 2);
            EXPECT_EQ(white.fCenterY, 400);
            // Ten tiles have nine steps between their centres, also in the wide crop, whose spare
            // 50 columns do not count.
            EXPECT_DOUBLE_EQ(white.fHSize, 9 * 100 * CSensorArea::GetPixelPitch(12));
            EXPECT_EQ(white.fVersion, 2);
        }
        // This also holds for a grid without any levels, since all_of is true for an empty range.
        const bool filled = std::all_of(white.fRGGBData.begin(), white.fRGGBData.end(),
                                        [](uint16_t v) { return v == CCustomWhite::kCustomWhiteFillLevel; });
        EXPECT_EQ(filled, c.fFilled);
        if (!c.fFilled && c.fTileSize == 100) {
            // The grid kept: tile (0, 0) as measured (the wide crop's grid starts at column 26).
            EXPECT_EQ(white.fRGGBData[1], c.fLevels[1]);
            if (c.fFirstTileR >= 0)
                EXPECT_EQ(white.fRGGBData[0], c.fFirstTileR);
        }
        crop.fBuffer = nullptr;
    }
}

// The marks frame four tiles near the grid's corners, bright along the middle of each side and
// dark towards the corners, and leave the tiles themselves alone.
TEST(CustomWhiteModel, MarkTilesFramesFourTiles)
{
    CCustomWhite white = FieldGrid(6, 5);
    // With this centre the 6 x 5 tiles of 100 pixels cover the 600 x 500 crop exactly, from (0,
    // 0).
    white.fCenterX = 300;
    white.fCenterY = 250;
    std::vector<uint16_t> samples(size_t(600) * 500, 1000);
    sRawCrop crop;
    SetCrop(crop, samples, CXRect(0, 0, 600, 500), 600, 1, 1, 12);
    white.MarkTiles(crop);
    const auto at = [&](int32_t x, int32_t y) { return samples[size_t(y) * 600 + x]; };
    // Tile (1, 1) is centred at (150, 150): its frame runs from 98 to 201.
    EXPECT_EQ(at(150, 98), 60000);    // top side, middle
    EXPECT_EQ(at(99, 150), 60000);    // left side, middle
    EXPECT_EQ(at(99, 99), 500);       // corner
    EXPECT_EQ(at(150, 150), 1000);    // inside
    EXPECT_EQ(at(450, 201), 60000);   // tile (4, 1)'s bottom side, middle
    EXPECT_EQ(at(300, 250), 1000);    // the grid's centre
    // Counts each sample that no longer has the background value, so stray marks anywhere in the
    // crop would raise the number.
    const size_t marked = std::count_if(samples.begin(), samples.end(), [](uint16_t v) { return v != 1000; });
    // Each frame is two pixels wide and lies just outside its tile: 104 * 104 - 100 * 100 is 816
    // samples, 3264 for the four.
    EXPECT_EQ(marked, 4u * (104 * 104 - 100 * 100));
    crop.fBuffer = nullptr;
}
