// Multi-shot DNG files: merged data written as read, four separate shots merged on the fly,
// the back type's scale, missing tables, and the captures that write no file. LibRaw reads the
// linear RGB samples back, exiftool the tags and its validation.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "UMultiShot.h"
#include "URawImageFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

// The three samples a pixel LibRaw unpacks from a LinearRaw file; empty when it cannot.
struct sLinear {
    int32_t fWidth = 0, fHeight = 0;
    std::vector<uint16_t> fSamples;
    std::string fError;
};

sLinear DecodeLinear(const std::string& path)
{
    sLinear image;
    auto raw = std::make_unique<LibRaw>();
    int result = raw->open_file(path.c_str());
    if (result == LIBRAW_SUCCESS)
        result = raw->unpack();
    const libraw_rawdata_t& data = raw->imgdata.rawdata;
    if (result != LIBRAW_SUCCESS || (!data.color3_image && !data.color4_image)) {
        image.fError = result != LIBRAW_SUCCESS ? libraw_strerror(result) : "no three-channel raw image";
        return image;
    }
    image.fWidth = data.sizes.raw_width;
    image.fHeight = data.sizes.raw_height;
    for (int32_t y = 0; y < image.fHeight; ++y)
        for (int32_t x = 0; x < image.fWidth; ++x)
            for (int32_t k = 0; k < 3; ++k) {
                if (data.color3_image)
                    image.fSamples.push_back(data.color3_image[size_t(y) * (data.sizes.raw_pitch / 6) + x][k]);
                else
                    image.fSamples.push_back(data.color4_image[size_t(y) * (data.sizes.raw_pitch / 8) + x][k]);
            }
    return image;
}

class CFolder {
public:
    CFolder()
    {
        std::string pattern = testing::TempDir() + "/dngms-XXXXXX";
        fPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~CFolder() { std::system(("rm -rf '" + fPath + "'").c_str()); }
    std::string Path(const std::string& name) const { return fPath + "/" + name; }
    std::string fPath;
};

// Writes the source and its DNG: the DNG's path, empty when the writer failed.
std::string Export(const CFolder& folder, const sDngSource& o, const std::vector<uint16_t>& raw)
{
    const std::string vxf = folder.Path("shots.vxf");
    const std::vector<uint8_t> bytes = WriteDngSource(o, raw);
    std::ofstream(vxf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    const std::string dng = folder.Path("shots.dng");
    std::remove(dng.c_str());
    CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
    const bool written = document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr) == 0;
    if (written && getenv("ZR_KEEP_DNG"))
        std::system(("cp '" + dng + "' /tmp/x/last-multishot.dng").c_str());
    return written ? dng : std::string();
}

// Four shots of 48 x 32 positions (LibRaw takes no image below 22 pixels a side), with an
// active area of the whole.
sDngSource FourShots()
{
    sDngSource o;
    o.fWidth = 48;
    o.fHeight = 32;
    o.fTop = o.fLeft = 0;
    o.fBottom = 32;
    o.fRight = 48;
    o.fRawCrop = true;
    o.fLossless = false;
    o.fShots = 4;
    o.fSamples = 4;
    o.fBackType = 20;
    return o;
}

// The merge the writer makes of four or six shots, with the test's own context.
std::vector<uint16_t> MergedHere(const sDngSource& o, std::vector<uint16_t> shots, int32_t scale)
{
    const int32_t W = o.fRight - o.fLeft, H = o.fBottom - o.fTop;
    const int32_t kind = o.fSamples == 6 ? 7 : 1, factor = kind == 7 ? 2 : 1;
    CMultiShot merge(kind, false, false, 0, nullptr);
    merge.SetBufferAndMode(shots.data(), o.fSamples * o.fWidth, W, H, false);
    merge.SetActiveRect(CXRect(0, 0, W, H));
    int8_t x[16] = {3, 3, 1, 1, 2, 2, 1, 1, 2, 2, 0, 0, 2, 2, 0, 0};
    int8_t y[16] = {0, 2, 0, 2, 1, 3, 1, 3, 0, 2, 0, 2, 1, 3, 1, 3};
    if (kind == 7)
        merge.FixSixShotPositions(x, y);
    merge.SetShotPositions(x, y, 16);
    if (o.fHsMulti.size() == 192) {
        std::copy(o.fHsMulti.begin(), o.fHsMulti.begin() + 64, merge.fLevelOffset);
        std::copy(o.fHsMulti.begin() + 64, o.fHsMulti.begin() + 128, merge.fLevelScale);
        std::copy(o.fHsMulti.begin() + 128, o.fHsMulti.end(), merge.fLevelDivisor);
    }
    merge.SetBadColumns(o.fWidth, 0, nullptr, 0);
    std::vector<uint16_t> output(size_t(W) * H * 3);
    const CXRect box(o.fLeft, o.fTop, o.fRight, o.fBottom);
    EXPECT_TRUE(merge.PreProcessShots(kind, output.data(), o.fWidth, o.fHeight, CXRect(0, 0, W, H),
                                      factor * o.fWidth, factor * o.fHeight, box));
    merge.SetBufferAndMode(output.data(), 3 * W, W, H, false);
    merge.SetActiveRect(CXRect(0, 0, W, H));
    CXRect result, area(0, 0, W, H);
    int32_t width = 0;
    EXPECT_TRUE(merge.Finalize(kind, output.data(), 0, result, area, nullptr, 0, 0, width, box, nullptr));
    for (uint16_t& v : output)
        v = uint16_t(std::min<int32_t>(v * scale, 65535));
    return output;
}

}   // namespace

class DNGMultiShot : public testing::Test {
protected:
    void SetUp() override { UseResourceFolder(); }
    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    CFolder fFolder;
};

TEST_F(DNGMultiShot, FourShotsMergeIntoLinearRgb)
{
    struct sCase {
        const char* fWhat;
        int32_t fBackType;
        double fFirstGain;
        int32_t fBlackLevel;
        bool fTables;
        int32_t fScale;
    };
    const sCase cases[] = {
        {"no tables, no scale", 20, 1.0, 0, false, 1},
        {"tables, back type 20 scales by 2, black level", 20, 2.0, 256, true, 2},
        {"back type 54 does not scale", 54, 2.0, 0, true, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sDngSource o = FourShots();
        o.fBackType = c.fBackType;
        o.fFirstGain = c.fFirstGain;
        o.fBlackLevel = c.fBlackLevel;
        if (c.fTables) {
            o.fHsMulti.assign(192, 1);
            std::fill(o.fHsMulti.begin(), o.fHsMulti.begin() + 64, 0);
            o.fHsMulti[64 + 4 * 2 + 1] = 3;         // shot 2's greens of red rows x 3 / 2
            o.fHsMulti[128 + 4 * 2 + 1] = 2;
            o.fColumns = {60};                      // outside the 48 columns: nothing repaired
            o.fBlemishes = {0, 0, 0, 0};
            o.fPositions = {3, 0, 3, 2, 1, 0, 1, 2};
        }
        std::vector<uint16_t> shots(size_t(o.fWidth) * o.fHeight * 4);
        for (size_t i = 0; i < shots.size(); ++i)
            shots[i] = uint16_t(1000 + (i * 37) % 30000);
        // A bright sample the scale of 2 clips.
        shots[size_t(5 * o.fWidth + 6) * 4] = 40000;
        TakeLogEntries();
        const std::string dng = Export(fFolder, o, shots);
        const std::vector<std::string> log = TakeLogEntries();
        ASSERT_FALSE(dng.empty());
        EXPECT_EQ(LogHas(log, "Warning! HsMulti=NULL or HsMultiCnt=0"), !c.fTables);
        EXPECT_EQ(LogHas(log, "msMultiCol=NULL or msMultiColCnt=0"), !c.fTables);

        const sLinear image = DecodeLinear(dng);
        ASSERT_TRUE(image.fError.empty()) << image.fError;
        EXPECT_EQ(image.fWidth, 48);
        EXPECT_EQ(image.fHeight, 32);
        sDngSource expected = o;
        if (!c.fTables)
            expected.fHsMulti.clear();
        EXPECT_EQ(image.fSamples, MergedHere(expected, shots, c.fScale));

        if (c.fBackType == 54)
            continue;                               // its rule shows in the samples alone
        std::map<std::string, std::string> tags = ExiftoolTags(dng);
        EXPECT_EQ(tags["SubIFD:PhotometricInterpretation"], "34892");
        EXPECT_EQ(tags["SubIFD:SamplesPerPixel"], "3");
        EXPECT_EQ(tags["SubIFD:Compression"], "1");
        EXPECT_EQ(tags.count("SubIFD:WhiteLevel"), 0u);
        EXPECT_EQ(tags["SubIFD:BlackLevel"], c.fBlackLevel ? "256 256 256" : "");
        if (!c.fTables)
            continue;
        const sCommandResult validate = RunCommand("exiftool -validate -warning -a '" + dng + "'");
        // The warnings exiftool gives for the file as the format defines it, each with its reason.
        const std::vector<std::pair<std::string, std::string>> known = {
            {"Validate ", "the summary line that counts the warnings below"},
            {"LightSource (should be ExifIFD", "LightSource stands in IFD0 and the raw directory, as TIFF/EP places it"},
            {"SensingMethod", "SensingMethod 37399 is the TIFF/EP tag, written in IFD0 and the raw directory"},
            {"DateTimeOriginal (should be ExifIFD", "IFD0 carries DateTimeOriginal too (TIFF/EP)"},
            {"tag 0xc51c", "50460 is the directory writer's private flags tag"},
            {"(int32s) for SubIFD 0xc61a BlackLevel", "BlackLevel is written as SLONG"},
            {"AFCP_IPTC", "the IPTC datasets are also written into tag 34152 for older readers"},
            {"Non-standard IPTC", "the same datasets in tag 34152 and in the IPTC resource of tag 34377"},
            // The copied maker note keeps its values at their offsets in the file; for a maker
            // it does not know, exiftool guesses another base and reads the level table (192
            // values) past the end of this small file.
            {"[minor] Error reading value for MakerNotes entry", "exiftool's guessed base of an unknown maker note"},
        };
        std::istringstream lines(validate.fOutput);
        for (std::string line; std::getline(lines, line);) {
            bool listed = false;
            for (const auto& entry : known)
                listed = listed || line.find(entry.first) != std::string::npos;
            EXPECT_TRUE(listed) << "unlisted warning: " << line;
        }
    }
}

TEST_F(DNGMultiShot, SixShotsMergeAtTwiceTheResolution)
{
    sDngSource o = FourShots();
    o.fSamples = 6;
    o.fShots = 6;
    o.fBottom = 2 * o.fHeight;                  // the image area on the doubled grid
    o.fRight = 2 * o.fWidth;
    std::vector<uint16_t> shots(size_t(o.fWidth) * o.fHeight * 6);
    for (size_t i = 0; i < shots.size(); ++i)
        shots[i] = uint16_t(2000 + (i * 53) % 20000);
    const std::string dng = Export(fFolder, o, shots);
    ASSERT_FALSE(dng.empty());
    const sLinear image = DecodeLinear(dng);
    ASSERT_TRUE(image.fError.empty()) << image.fError;
    EXPECT_EQ(image.fWidth, 96);
    EXPECT_EQ(image.fHeight, 64);
    EXPECT_EQ(image.fSamples, MergedHere(o, shots, 1));
}

TEST_F(DNGMultiShot, MergedDataIsWrittenAsRead)
{
    sDngSource o = FourShots();
    o.fSamples = 3;
    std::vector<uint16_t> merged(size_t(o.fWidth) * o.fHeight * 3);
    for (size_t i = 0; i < merged.size(); ++i)
        merged[i] = uint16_t(500 + i * 11);
    const std::string dng = Export(fFolder, o, merged);
    ASSERT_FALSE(dng.empty());
    const sLinear image = DecodeLinear(dng);
    ASSERT_TRUE(image.fError.empty()) << image.fError;
    EXPECT_EQ(image.fSamples, merged);
    EXPECT_EQ(ExiftoolTags(dng)["IFD0:Orientation"], "0");
}

TEST_F(DNGMultiShot, SixteenSeparateShotsWriteNoFile)
{
    for (const int32_t samples : {16}) {
        SCOPED_TRACE(testing::Message() << samples << " samples a position");
        sDngSource o = FourShots();
        o.fSamples = samples;
        o.fShots = int16_t(samples);
        std::vector<uint16_t> shots(size_t(o.fWidth) * o.fHeight * size_t(samples), 1000);
        TakeLogEntries();
        EXPECT_TRUE(Export(fFolder, o, shots).empty());
        EXPECT_EQ(access(fFolder.Path("shots.dng").c_str(), F_OK), -1);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "separate shots")) << samples;
    }
}
