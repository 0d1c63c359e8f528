// The samples the import tool writes, checked without the engine's own conversion: CCD captures
// whose back left only the column offsets and the per-pixel gains to do ("plain" captures)
// against an independent model in python3 with numpy that reads each capture's bytes itself,
// and CMOS captures row for row against their raw samples.
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UCardWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

bool WriteSamples(const std::string& path, const std::vector<uint16_t>& samples)
{
    std::ofstream out(path, std::ios::binary);
    for (const uint16_t v : samples) {
        const char bytes[2] = {char(v & 0xFF), char(v >> 8)};
        out.write(bytes, 2);
    }
    return bool(out);
}

// A capture of the default card's shape, of the sensor type at 1/divisor of its size.
sCardCapture CardCapture(const sCardCapture& like, const std::string& name, int32_t type, int32_t encoding,
                         bool bigEndian, int32_t divisor)
{
    sCardCapture c = like;
    c.fName = name;
    sCaptureParameters& p = c.fParameters;
    p.fSeed = uint32_t(std::hash<std::string>{}(name));
    p.fSensorType = type;
    p.fBackModel = 20 + type;
    const sGeneratorSensor sensor = GeneratorSensorForType(type);
    p.fWidth = std::max(16, sensor.fWidth / divisor) & ~1;
    p.fHeight = std::max(12, sensor.fHeight / divisor) & ~1;
    p.fEncoding = encoding;
    p.fBigEndian = bigEndian;
    return c;
}

// The card: the default card's plain CCD captures and more of them (every CCD type, both
// encodings and byte orders, the 8-bit gain layout, clipped sites marked by the back), and the
// CMOS captures of the default card (with and without top dark rows); imported once by the tool.
struct sModelCard {
    std::string fScratch, fCard, fDestination;
    std::vector<sCardCapture> fCaptures;
    sCommandResult fRun;

    sModelCard()
    {
        CInstalledDebugManager<> debug;
        char pattern[] = "/tmp/zr-plain-XXXXXX";
        fScratch = mkdtemp(pattern) ? pattern : "";
        fCard = fScratch + "/card";
        fDestination = fScratch + "/imported";
        sCardParameters card;
        card.fStitchedTypes = false;   // stitched captures: StitchedImportTest (minutes more here)
        card.fRoot = fCard;
        const int32_t divisor = 12;
        card.fSizeDivisor = divisor;
        card.fMissingSensorFiles.clear();
        std::vector<sCardCapture> cmos;
        for (const sCardCapture& c : DefaultCardCaptures(card)) {
            if (IsCmosType(c.fParameters.fSensorType) && c.fName[0] == 'A')
                cmos.push_back(c);
            else if (c.fParameters.fCalibration == "plain" && !IsCmosType(c.fParameters.fSensorType))
                fCaptures.push_back(c);
        }
        if (fCaptures.empty())
            return;
        const sCardCapture like = fCaptures.front();
        fCaptures.push_back(CardCapture(like, "P0000001", 4, 3, false, divisor));
        fCaptures.push_back(CardCapture(like, "P0000002", 6, 1, false, divisor));
        fCaptures.push_back(CardCapture(like, "P0000003", 6, 3, true, divisor));
        fCaptures.back().fParameters.fEightBitImages = true;
        fCaptures.push_back(CardCapture(like, "P0000004", 7, 1, true, divisor));
        fCaptures.back().fParameters.fEightBitImages = true;
        fCaptures.push_back(CardCapture(like, "P0000005", 4, 1, false, divisor));
        fCaptures.back().fParameters.fMarkClipped = true;
        fCaptures.push_back(CardCapture(like, "P0000006", 7, 3, true, divisor));
        fCaptures.back().fParameters.fMarkClipped = true;
        fCaptures.insert(fCaptures.end(), cmos.begin(), cmos.end());
        std::string why;
        if (WriteCard(card, fCaptures, &why) != 0) {
            ADD_FAILURE() << why;
            fCaptures.clear();
            return;
        }
        // The CMOS sensors' dark files in the child's application-support folder.
        const std::string support = fScratch + "/data/" ZR_APPLICATION_NAME;
        fs::create_directories(support);
        for (const auto& entry : fs::directory_iterator(fCard + "/Calibration"))
            fs::copy_file(entry.path(), support + "/" + entry.path().filename().string());
        fRun = RunCommand("env HOME='" + fScratch + "/home' XDG_DATA_HOME='" + fScratch + "/data' XDG_CONFIG_HOME='" +
                          fScratch + "/config' TZ=UTC '" ZR_IMPORT_TOOL "' --manifest '" + fCard +
                          "/Manifest.plist' '" + fCard + "/QM_CARD' '" + fDestination + "'");
    }
    ~sModelCard()
    {
        // A failing card stays for a look at its captures and files.
        if (::testing::UnitTest::GetInstance()->current_test_suite()->Failed()) {
            std::printf("The card and its import stay in %s\n", fScratch.c_str());
        } else {
            std::error_code error;
            fs::remove_all(fScratch, error);
        }
    }
    std::string KvwPath(const sCardCapture& c) const { return fCard + "/QM_CARD/DCIM/100QUELL/" + c.fName + ".KVW"; }
    std::string VxfPath(const sCardCapture& c) const
    {
        char month[32];
        std::snprintf(month, sizeof month, "%04d-%02d.localized", c.fParameters.fYear, c.fParameters.fMonth);
        return fDestination + "/" + month + "/Raw.localized/" + c.fName + ".vxf";
    }
    // The raw samples as the generator made them (the lossless ones are not decoded here).
    static std::vector<uint16_t> RawSamples(const sCardCapture& c)
    {
        sCaptureParameters keep = c.fParameters;
        keep.fKeepSamples = true;
        sCaptureResult result;
        return MakeCapture(keep, result) == 0 ? result.fSamples : std::vector<uint16_t>{};
    }
};

class ImportedSamples : public testing::Test {
protected:
    static void SetUpTestSuite() { sCard = new sModelCard; }
    static void TearDownTestSuite()
    {
        delete sCard;
        sCard = nullptr;
    }
    static sModelCard* sCard;
    CInstalledDebugManager<> fDebug;
};
sModelCard* ImportedSamples::sCard = nullptr;

}   // namespace

// Each plain capture imports through the tool into the samples the model gives.
TEST_F(ImportedSamples, EveryPlainCaptureHasTheSamplesOfTheIndependentModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    const sModelCard& card = *sCard;
    ASSERT_FALSE(card.fCaptures.empty());
    ASSERT_EQ(card.fRun.fStatus, 0) << card.fRun.fOutput;

    // The model gets each capture's bytes, the raw samples of a lossless one and the samples
    // the import wrote.
    std::string arguments;
    std::vector<std::string> names;
    for (const sCardCapture& c : card.fCaptures) {
        if (c.fParameters.fCalibration != "plain" || IsCmosType(c.fParameters.fSensorType))
            continue;
        SCOPED_TRACE(c.fName);
        names.push_back(c.fName);
        const std::vector<uint16_t> written = RawSamplesOf(card.VxfPath(c));
        ASSERT_FALSE(written.empty()) << card.VxfPath(c);
        const std::string written16 = card.fScratch + "/" + c.fName + ".vxf16";
        ASSERT_TRUE(WriteSamples(written16, written));
        std::string raw16 = "-";
        if (c.fParameters.fEncoding != 1) {
            raw16 = card.fScratch + "/" + c.fName + ".raw16";
            ASSERT_TRUE(WriteSamples(raw16, sModelCard::RawSamples(c)));
        }
        arguments += " '" + card.KvwPath(c) + "' '" + raw16 + "' '" + written16 + "'";
    }
    const sCommandResult model = RunCommand(std::string(kSystemPython) + " '" ZR_PLAIN_CAPTURE_MODEL "'" + arguments);
    EXPECT_EQ(model.fStatus, 0) << model.fOutput;
    for (const std::string& name : names)
        EXPECT_NE(model.fOutput.find(name + ".KVW equal "), std::string::npos) << name << "\n" << model.fOutput;
}

// A CMOS capture's rows keep their place and their number: each image row of the file is its
// raw row (below the sensor's masked rows) less the small dark correction, also when dark rows
// came before the image and when the stored rows are longer than the calibrated ones.
TEST_F(ImportedSamples, EveryCmosRowKeepsItsPlace)
{
    const sModelCard& card = *sCard;
    ASSERT_EQ(card.fRun.fStatus, 0) << card.fRun.fOutput;
    int32_t checked = 0;
    for (const sCardCapture& c : card.fCaptures) {
        if (!IsCmosType(c.fParameters.fSensorType))
            continue;
        SCOPED_TRACE(c.fName);
        const std::vector<uint16_t> raw = sModelCard::RawSamples(c), written = RawSamplesOf(card.VxfPath(c));
        ASSERT_EQ(written.size(), raw.size());
        // The readout frame: the sensor's masked rows above the image, rows of its full stride;
        // the file's rows start with the image's first.
        sCaptureResult frame;
        ASSERT_EQ(MakeCapture(c.fParameters, frame), 0);
        const size_t width = size_t(c.fParameters.fWidth), height = size_t(c.fParameters.fHeight);
        const size_t masked = size_t(frame.fRawHeight) - height;
        ASSERT_GT(masked, 0u);
        ASSERT_EQ(raw.size(), size_t(frame.fRawHeight) * size_t(frame.fRawWidth));
        const size_t stride = size_t(frame.fRawWidth);
        for (size_t y = 0; y < height; ++y) {
            double sum = 0;
            for (size_t x = 0; x < width; ++x)
                sum += std::abs(int32_t(written[y * stride + x]) - int32_t(raw[(y + masked) * stride + x]));
            ASSERT_LT(sum / double(width), 400.0) << "row " << y;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}
