// The samples the import tool writes for CCD captures whose back left only the column offsets and
// the per-pixel gains to do ("plain" captures), against an independent model in python3 with
// numpy that reads each capture's bytes itself.
#include "ConvertedCapture.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "NumpyReference.h"
#include "UCardWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

// A plain capture of the default card's shape, of the sensor type at a tenth of its size or so.
sCardCapture PlainCapture(const sCardCapture& like, const std::string& name, int32_t type, int32_t encoding,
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

}   // namespace

// Each plain capture of the card (the default card's and more: every CCD type, both encodings
// and byte orders, the 8-bit gain layout, clipped sites marked by the back) imports through the
// tool into the samples the model gives.
TEST(PlainCaptureModel, EveryPlainCaptureImportsIntoTheSamplesOfTheIndependentModel)
{
    if (!NumpyAvailable())
        GTEST_SKIP() << "python3 with numpy is not installed";
    CInstalledDebugManager<> debug;
    char pattern[] = "/tmp/zr-plain-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());

    sCardParameters card;
    card.fRoot = scratch + "/card";
    const int32_t divisor = 12;
    card.fSizeDivisor = divisor;
    std::vector<sCardCapture> captures;
    for (const sCardCapture& c : DefaultCardCaptures(card))
        if (c.fParameters.fCalibration == "plain" && !IsCmosType(c.fParameters.fSensorType))
            captures.push_back(c);
    ASSERT_FALSE(captures.empty());
    const sCardCapture like = captures.front();
    captures.push_back(PlainCapture(like, "P0000001", 4, 3, false, divisor));
    captures.push_back(PlainCapture(like, "P0000002", 6, 1, false, divisor));
    captures.push_back(PlainCapture(like, "P0000003", 6, 3, true, divisor));
    captures.back().fParameters.fEightBitImages = true;
    captures.push_back(PlainCapture(like, "P0000004", 7, 1, true, divisor));
    captures.back().fParameters.fEightBitImages = true;
    captures.push_back(PlainCapture(like, "P0000005", 4, 1, false, divisor));
    captures.back().fParameters.fMarkClipped = true;
    captures.push_back(PlainCapture(like, "P0000006", 7, 3, true, divisor));
    captures.back().fParameters.fMarkClipped = true;
    std::string why;
    ASSERT_EQ(WriteCard(card, captures, &why), 0) << why;

    const std::string destination = scratch + "/imported";
    const sCommandResult run =
        RunCommand("env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch + "/data' XDG_CONFIG_HOME='" + scratch +
                   "/config' TZ=UTC '" ZR_IMPORT_TOOL "' --manifest '" + card.fRoot + "/Manifest.plist' '" +
                   card.fRoot + "/QM_CARD' '" + destination + "'");
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;

    // The model gets each capture's bytes, the raw samples of a lossless one (it decodes no
    // lossless stream) and the samples the import wrote.
    std::string arguments;
    for (const sCardCapture& c : captures) {
        SCOPED_TRACE(c.fName);
        const sCaptureParameters& p = c.fParameters;
        char month[32];
        std::snprintf(month, sizeof month, "%04d-%02d.localized", p.fYear, p.fMonth);
        const std::string vxf = destination + "/" + month + "/Raw.localized/" + c.fName + ".vxf";
        const std::vector<uint16_t> written = RawSamplesOf(vxf);
        ASSERT_FALSE(written.empty()) << vxf;
        const std::string written16 = scratch + "/" + c.fName + ".vxf16";
        ASSERT_TRUE(WriteSamples(written16, written));
        std::string raw16 = "-";
        if (p.fEncoding != 1) {
            sCaptureParameters keep = p;
            keep.fKeepSamples = true;
            sCaptureResult result;
            ASSERT_EQ(MakeCapture(keep, result), 0);
            raw16 = scratch + "/" + c.fName + ".raw16";
            ASSERT_TRUE(WriteSamples(raw16, result.fSamples));
        }
        arguments += " '" + card.fRoot + "/QM_CARD/DCIM/100QUELL/" + c.fName + ".KVW' '" + raw16 + "' '" + written16 + "'";
    }
    const sCommandResult model = RunCommand(std::string(kSystemPython) + " '" ZR_PLAIN_CAPTURE_MODEL "'" + arguments);
    EXPECT_EQ(model.fStatus, 0) << model.fOutput;
    for (const sCardCapture& c : captures)
        EXPECT_NE(model.fOutput.find(c.fName + ".KVW equal "), std::string::npos) << c.fName << "\n" << model.fOutput;
    // A failing card stays for a look at its captures and files.
    if (HasFailure())
        std::printf("The card and its import stay in %s\n", scratch.c_str());
    else
        fs::remove_all(scratch);
}
