// The DNG writer's colour for modern raw converters (debug key "NewDNGColor"): forward matrices,
// a colour matrix and a hue-saturation map for each of two illuminants, read back with exiftool,
// tiffdump and tifffile, checked against the colour table with numpy, and the picture LibRaw
// renders from the file judged against the scene's known colours.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "UColorSpaces.h"
#include "URawColorCorrection.h"
#include "URawImageFile.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include <libraw/libraw.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Camera RGB x diag(white vector) to XYZ at flash and at tungsten light, and the white vector.
const Matrix3x3 kFlashMatrix(0.62, 0.28, 0.1, 0.26, 0.69, 0.05, 0.03, 0.09, 0.71);
const Matrix3x3 kTungstenMatrix(0.55, 0.33, 0.14, 0.21, 0.74, 0.07, 0.01, 0.14, 0.95);
const Matrix3x1 kWhite(1.6, 1.0, 1.35);

CXMLLut::tGrid BentGrid(const CXMLLut& table, double shift)
{
    CXMLLut::tGrid grid;
    for (int32_t cr = table.GetCrStart(); cr <= table.GetCrEnd(); ++cr)
        for (int32_t cb = table.GetCbStart(); cb <= table.GetCbEnd(); ++cb) {
            grid.push_back(cb * 1.1 + 3 * std::sin(cb / 10.0) + 0.05 * cr + shift);
            grid.push_back(cr * 0.9 + 2 * std::cos(cr / 7.0) - 0.03 * cb - shift);
        }
    return grid;
}

class DNGExtendedColor : public testing::Test {
protected:
    DNGExtendedColor()
    {
        UseResourceFolder();
        CRawColorParams::DestroyInstance();
        InstallTable(kTungstenMatrix);
        SetKey("NewDNGColor");
        std::string pattern = testing::TempDir() + "/dngcolor-XXXXXX";
        fFolder = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~DNGExtendedColor() override
    {
        CRawColorParams::DestroyInstance();
        std::system(("rm -rf '" + fFolder + "'").c_str());
    }
    static void InstallTable(const Matrix3x3& tungsten)
    {
        CXMLLut table;
        table.SetFlashTemperature(5500);
        table.SetTungstenTemperature(2850);
        table.SetLowTungstenTemperature(2850);
        table.SetFlashMatrix(kFlashMatrix);
        table.SetTungstenMatrix(tungsten);
        table.SetFlashNeutral(kWhite);
        EXPECT_TRUE(table.SetFlashStdTable(BentGrid(table, 1)));
        EXPECT_TRUE(table.SetTungstenStdTable(BentGrid(table, -2)));
        CRawColorParams::Instance()->SetTable(table, ComposeColorTableKey(6, 0, false));
    }
    void SetKey(const char* name, double value = 1)
    {
        std::string key = name;
        fDebug.fManager.SetKey(key, false, value);
    }
    // The DNG of a generated capture (CCD type 6); empty when the writer failed.
    std::string Export(const sDngSource& o, const std::vector<uint16_t>& raw, const std::string& name = "c")
    {
        const std::string vxf = fFolder + "/" + name + ".vxf";
        const std::vector<uint8_t> bytes = WriteDngSource(o, raw);
        std::ofstream(vxf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        const std::string dng = fFolder + "/" + name + ".dng";
        return document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr) == 0 ? dng : std::string();
    }
    static std::vector<double> Numbers(const std::string& text)
    {
        std::vector<double> values;
        std::istringstream in(text);
        for (double v; in >> v;)
            values.push_back(v);
        return values;
    }

    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    std::string fFolder;
};

}   // namespace

TEST_F(DNGExtendedColor, TagsCarryTheColourTable)
{
    sDngSource o;
    const std::vector<uint16_t> raw = DngScene(o.fWidth, o.fHeight, 4);
    const std::string dng = Export(o, raw);
    ASSERT_FALSE(dng.empty());

    // LibRaw still decodes the mosaic.
    const sLibRawImage decoded = DecodeWithLibRaw(dng);
    ASSERT_TRUE(decoded.fError.empty()) << decoded.fError;
    EXPECT_TRUE(decoded.fSamples == ActiveArea(o, raw, o.fBottom - o.fTop));
    EXPECT_EQ(RunCommand("raw-identify '" + dng + "'").fStatus, 0);

    if (!HasProgram("exiftool") || !HasProgram("tiffdump"))
        GTEST_SKIP() << "exiftool or tiffdump is not installed";
    std::map<std::string, std::string> tags = ExiftoolTags(dng);
    EXPECT_EQ(tags["IFD0:ProfileHueSatMapDims"], "72 50 20");
    EXPECT_EQ(tags["IFD0:CalibrationIlluminant1"], "3");
    EXPECT_EQ(tags["IFD0:CalibrationIlluminant2"], "4");
    EXPECT_EQ(tags["IFD0:AsShotNeutral"], "2 1 4");
    EXPECT_EQ(tags.count("IFD0:LightSource"), 0u);
    // The types as written: SLONG dimensions, SRATIONAL matrices, FLOAT maps.
    const std::string dump = RunCommand("tiffdump '" + dng + "'").fOutput;
    for (const char* entry : {"50937 (0xc6f9) SLONG (9) 3<72 50 20>", "50964 (0xc714) SRATIONAL (10) 9<",
                              "50965 (0xc715) SRATIONAL (10) 9<", "50721 (0xc621) SRATIONAL (10) 9<",
                              "50722 (0xc622) SRATIONAL (10) 9<", "50938 (0xc6fa) FLOAT (11) 216000<",
                              "50939 (0xc6fb) FLOAT (11) 216000<"})
        EXPECT_NE(dump.find(entry), std::string::npos) << entry;

    // The matrices against numpy.
    if (NumpyAvailable()) {
        std::vector<double> data, written;
        double m[9];
        for (const Matrix3x3& matrix : {kTungstenMatrix, kFlashMatrix}) {
            matrix.Get(m);
            data.insert(data.end(), m, m + 9);
        }
        data.insert(data.end(), {kWhite[0], kWhite[1], kWhite[2]});
        for (const char* tag : {"ForwardMatrix1", "ForwardMatrix2", "ColorMatrix1", "ColorMatrix2"}) {
            const std::vector<double> values = Numbers(tags[std::string("IFD0:") + tag]);
            ASSERT_EQ(values.size(), 9u) << tag;
            written.insert(written.end(), values.begin(), values.end());
        }
        std::vector<double> expected;
        ASSERT_TRUE(RunNumpy(R"(
m1, m2 = data[0:9].reshape(3, 3), data[9:18].reshape(3, 3); d = np.diag(data[18:21])
out(m1, m2, np.linalg.inv(m1 @ d), np.linalg.inv(m2 @ d))
)",
                             data, expected));
        ASSERT_EQ(expected.size(), written.size());
        for (size_t i = 0; i < written.size(); ++i)
            EXPECT_NEAR(written[i], expected[i], 1e-7 * std::max(1.0, std::fabs(expected[i]))) << i;
        // The two colour matrices are each their illuminant's.
        EXPECT_NE(tags["IFD0:ColorMatrix1"], tags["IFD0:ColorMatrix2"]);
    }

    // The maps, read by tifffile, are the correction's maps float for float.
    std::vector<float> maps[2];
    CRawColorCorrection::ComputeHueSatMap(6, 0, maps[0], 72, 50, 20, 2850);
    CRawColorCorrection::ComputeHueSatMap(6, 0, maps[1], 72, 50, 20, 5500);
    const sCommandResult read = RunPythonScript(R"(
import sys, struct, tifffile
tags = tifffile.TiffFile(sys.argv[1]).pages[0].tags
for number in (50938, 50939):
    print(' '.join(repr(v) for v in tags[number].value))
)",
                                                dng, eErrorOutput::kShow);
    if (read.fStatus != 0)
        GTEST_SKIP() << "tifffile cannot read the file: " << read.fOutput;
    std::istringstream lines(read.fOutput);
    for (int32_t k = 0; k < 2; ++k) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const std::vector<double> values = Numbers(line);
        ASSERT_EQ(values.size(), maps[k].size());
        int32_t different = 0;
        for (size_t i = 0; i < values.size(); ++i)
            different += float(values[i]) != maps[k][i];
        EXPECT_EQ(different, 0) << "map " << k + 1;
    }
    // The grids turn hues: the maps are no identity. (Both illuminants take the flash grid unless
    // the table interpolates its grids.)
    int32_t turned = 0;
    for (size_t i = 0; i < maps[1].size(); i += 3)
        turned += std::fabs(maps[1][i]) > 1;
    EXPECT_GT(turned, 1000);
}

TEST_F(DNGExtendedColor, DivisionsFromTheDebugValues)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    sDngSource o;
    const std::vector<uint16_t> raw = DngScene(o.fWidth, o.fHeight, 6);
    const struct {
        double fHues, fValues, fSaturations;
        const char* fDims;
    } cases[] = {{1, 0, 500, "2 100 1"}, {7, 2, 3, "7 3 2"}, {200, 1, 2, "100 2 1"}};
    for (const auto& c : cases) {
        SetKey("DNGHues", c.fHues);
        SetKey("DNGValues", c.fValues);
        SetKey("DNGSaturations", c.fSaturations);
        const std::string dng = Export(o, raw);
        ASSERT_FALSE(dng.empty());
        std::map<std::string, std::string> tags = ExiftoolTags(dng);
        EXPECT_EQ(tags["IFD0:ProfileHueSatMapDims"], c.fDims);
        const std::vector<double> dims = Numbers(c.fDims);
        const sCommandResult count = RunCommand("tiffdump '" + dng + "'");
        const std::string entry = "FLOAT (11) " + std::to_string(int(dims[0] * dims[1] * dims[2] * 3)) + "<";
        EXPECT_NE(count.fOutput.find(entry), std::string::npos) << c.fDims;
        // exiftool reads long lists when minor errors are ignored (-m): the tungsten map as the correction makes it.
        std::vector<float> map;
        CRawColorCorrection::ComputeHueSatMap(6, 0, map, int32_t(dims[0]), int32_t(dims[1]), int32_t(dims[2]), 2850);
        const std::vector<double> read =
            Numbers(RunCommand("exiftool -m -b -IFD0:ProfileHueSatMapData1 '" + dng + "'").fOutput);
        ASSERT_EQ(read.size(), map.size()) << c.fDims;
        for (size_t i = 0; i < map.size(); ++i)
            EXPECT_NEAR(read[i], map[i], 1e-5 * std::max(1.0f, std::fabs(map[i]))) << c.fDims << " value " << i;
    }
}

TEST_F(DNGExtendedColor, ExiftoolValidatesTheFile)
{
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    sDngSource o;
    const std::string dng = Export(o, DngScene(o.fWidth, o.fHeight, 5));
    ASSERT_FALSE(dng.empty());
    const sCommandResult result = RunCommand("exiftool -validate -warning -a '" + dng + "'");
    const std::vector<std::pair<std::string, std::string>> known = {
        {"Validate ", "the summary line that counts the warnings below"},
        {"SensingMethod", "SensingMethod 37399 is the TIFF/EP tag, written in IFD0 and the raw directory"},
        {"LightSource (should be ExifIFD", "the raw directory keeps its TIFF/EP LightSource (IFD0 has none here)"},
        {"DateTimeOriginal (should be ExifIFD", "IFD0 carries DateTimeOriginal too (TIFF/EP)"},
        {"tag 0xc51c", "50460 is the directory writer's private flags tag"},
        {"(int32s) for SubIFD 0xc61d WhiteLevel", "WhiteLevel is written as SLONG"},
        {"(int32s) for IFD0 0xc6f9 ProfileHueSatMapDims", "ProfileHueSatMapDims is written as SLONG"},
        {"AFCP_IPTC", "the IPTC datasets are also written into tag 34152 for older readers"},
        {"Non-standard IPTC", "the same datasets in tag 34152 and in the IPTC resource of tag 34377"},
        // exiftool reads no numeric list of more than 100,000 values; tifffile reads the maps in
        // full above. It says nothing of the DNG 1.2 tags in a file of version 1.1.
        {"ProfileHueSatMapData1 with excessive count", "72 x 50 x 20 x 3 floats, beyond exiftool's list limit"},
        {"ProfileHueSatMapData2 with excessive count", "72 x 50 x 20 x 3 floats, beyond exiftool's list limit"},
    };
    EXPECT_EQ(result.fOutput.find("Error"), std::string::npos) << result.fOutput;
    std::istringstream lines(result.fOutput);
    for (std::string line; std::getline(lines, line);) {
        bool listed = false;
        for (const auto& entry : known)
            listed = listed || line.find(entry.first) != std::string::npos;
        EXPECT_TRUE(listed) << "unlisted warning: " << line;
    }
}

TEST_F(DNGExtendedColor, AMissingColourTableStillGivesAFile)
{
    CRawColorParams::DestroyInstance();
    char pattern[] = "/tmp/zr-nocolormaps-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const CFileSpec saved = gResourcesFolderSpec;
    gResourcesFolderSpec = CFileSpec(pattern);   // no "Colormaps" folder at all
    SetKey("DNGHues", 6);
    SetKey("DNGSaturations", 4);
    SetKey("DNGValues", 3);
    sDngSource o;
    const std::string dng = Export(o, DngScene(o.fWidth, o.fHeight, 8));
    gResourcesFolderSpec = saved;
    std::system((std::string("rm -rf '") + pattern + "'").c_str());
    ASSERT_FALSE(dng.empty());
    std::vector<float> map;
    CRawColorCorrection::ComputeHueSatMap(6, 0, map, 6, 4, 3, 5500);
    ASSERT_EQ(map.size(), 6u * 4 * 3 * 3);
    for (float v : map)
        EXPECT_TRUE(std::isfinite(v));
    if (HasProgram("exiftool"))
        EXPECT_EQ(ExiftoolTags(dng)["IFD0:ProfileHueSatMapDims"], "6 4 3");
}

// LibRaw renders the file with its own reading of the colour tags: a scene of patches known in
// linear sRGB, photographed through the table's matrix, must come out as those colours, the grey
// patches neutral.
TEST_F(DNGExtendedColor, LibRawRendersTheKnownColours)
{
    // One matrix for both illuminants, so that whichever colour matrix the reader takes, the
    // scene was made through it.
    InstallTable(kFlashMatrix);
    const double patches[6][3] = {{0.40, 0.40, 0.40}, {0.50, 0.15, 0.10}, {0.15, 0.45, 0.12},
                                  {0.10, 0.15, 0.50}, {0.50, 0.45, 0.10}, {0.70, 0.70, 0.70}};
    // Linear sRGB (D65) to XYZ; the camera's XYZ to raw is inverse(M x D).
    const Matrix3x3 srgbToXyz(0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522, 0.0721750, 0.0193339,
                              0.1191920, 0.9503041);
    Matrix3x3 xyzToRaw = kFlashMatrix * Matrix3x3(kWhite);
    ASSERT_TRUE(InvertMatrix3x3(xyzToRaw));
    const Matrix3x1 white = xyzToRaw * (srgbToXyz * Matrix3x1(1, 1, 1));

    sDngSource o;
    o.fWidth = 64;
    o.fHeight = 48;
    o.fTop = 2;
    o.fLeft = 2;
    o.fBottom = 46;
    o.fRight = 62;
    for (int32_t c = 0; c < 3; ++c)
        o.fNeutral[c] = white[1] / white[c];   // AsShotNeutral = 1 / neutral: the raw white, green 1
    constexpr double kLevel = 20000;
    std::vector<uint16_t> raw(size_t(o.fWidth) * o.fHeight, 0);
    for (int32_t y = 0; y < o.fHeight; ++y)
        for (int32_t x = 0; x < o.fWidth; ++x) {
            const int32_t px = std::clamp((x - o.fLeft) / 20, 0, 2), py = std::clamp((y - o.fTop) / 22, 0, 1);
            const Matrix3x1 value = xyzToRaw * (srgbToXyz * Matrix3x1(patches[3 * py + px]));
            const int32_t channel = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
            ASSERT_GT(value[channel], 0);
            raw[size_t(y) * o.fWidth + x] = uint16_t(value[channel] * kLevel);
        }
    const std::string dng = Export(o, raw);
    ASSERT_FALSE(dng.empty());

    LibRaw reader;
    ASSERT_EQ(reader.open_file(dng.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(reader.unpack(), LIBRAW_SUCCESS);
    reader.imgdata.params.use_camera_wb = 1;
    reader.imgdata.params.use_camera_matrix = 1;
    reader.imgdata.params.output_color = 1;   // sRGB
    reader.imgdata.params.gamm[0] = 1;
    reader.imgdata.params.gamm[1] = 1;
    reader.imgdata.params.no_auto_bright = 1;
    reader.imgdata.params.output_bps = 16;
    reader.imgdata.params.half_size = 1;
    ASSERT_EQ(reader.dcraw_process(), LIBRAW_SUCCESS);
    int error = 0;
    libraw_processed_image_t* image = reader.dcraw_make_mem_image(&error);
    ASSERT_NE(image, nullptr);
    const uint16_t* pixels = reinterpret_cast<const uint16_t*>(image->data);
    // The centre of each patch, in the half-size picture of the active area.
    const auto at = [&](int32_t px, int32_t py, int32_t c) {
        double sum = 0;
        for (int32_t dy = -2; dy <= 1; ++dy)
            for (int32_t dx = -2; dx <= 1; ++dx) {
                const int32_t x = px * 10 + 5 + dx, y = py * 11 + 5 + dy;
                sum += pixels[(size_t(y) * image->width + x) * 3 + c];
            }
        return sum / 16;
    };
    ASSERT_EQ(image->width, 30);
    const double scale = at(0, 0, 1) / patches[0][1];
    ASSERT_GT(scale, 1000);
    double worst = 0;
    for (int32_t p = 0; p < 6; ++p)
        for (int32_t c = 0; c < 3; ++c) {
            const double got = at(p % 3, p / 3, c) / scale;
            worst = std::max(worst, std::fabs(got - patches[p][c]));
            EXPECT_NEAR(got, patches[p][c], 0.02) << "patch " << p << " channel " << c;
        }
    std::printf("LibRaw's rendering against the scene: worst channel off by %.4f of full scale\n", worst);
    LibRaw::dcraw_clear_mem(image);
}
