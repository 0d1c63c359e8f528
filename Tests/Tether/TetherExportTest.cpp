// A tethered session's captures exported with the four presets: the tethered tool runs a session
// script against a simulated back into a capture folder, the export tool exports every VXF of
// that folder, both as child processes, and independent readers check each file (djpeg, LibRaw,
// exiftool). No preset writes TIFF.
#include "ExportedPictures.h"
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LibRawDecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct sPreset {
    const char* fFolder;   // the preset folder's English name
    const char* fExtension;
};
constexpr sPreset kPresets[] = {
    {"DNG", ".dng"}, {"JPEG Full Size", ".jpg"}, {"JPEG Medium Size", ".jpg"}, {"JPEG Fast Preview", ".jpg"}};

// Every exported file under `destination` by its preset folder and name ("<folder>/<name>").
std::map<std::string, std::string> ExportedFiles(const std::string& destination)
{
    std::map<std::string, std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(destination, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        const std::string folder = path.parent_path().filename().string();
        if (it->is_regular_file(error) && folder != ".localized")
            files[folder.substr(0, folder.rfind(".localized")) + "/" + path.filename().string()] = path.string();
    }
    return files;
}

}   // namespace

// A capture released on the camera of a CMOS back and converted as it arrives, and a capture of
// the back's card transferred: the tool's own checks (raw samples and 16-bit previews against the
// card import's) pass; the export tool writes every VXF with every preset; djpeg decodes each
// JPEG without a word at its preset's size, the fast preview showing what the half size shows;
// LibRaw decodes each DNG to the VXF's mosaic within its active area; exiftool's validation finds
// no error in them.
TEST(TetherExport, EveryCaptureOfTheSessionExportsWithTheFourPresets)
{
    for (const char* tool : {"djpeg", "exiftool"})
        if (RunCommand(std::string("command -v ") + tool, eErrorOutput::kDrop).fStatus != 0)
            GTEST_SKIP() << tool << " is not installed";
    char pattern[] = "/tmp/zr-tether-export-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    // Removed however the test ends.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> removal(
        &scratch, [](const std::string* folder) {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        });
    fs::create_directories(scratch + "/tmp");
    const std::string environment = "env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                    "/data' XDG_CONFIG_HOME='" + scratch + "/config' TMPDIR='" + scratch +
                                    "/tmp' TZ=UTC0 ";

    const sCommandResult session =
        RunCommand(environment + "'" ZR_TETHER_TOOL "' '" ZR_TETHER_SCRIPT "' --out '" + scratch + "/session'");
    ASSERT_EQ(session.fStatus, 0) << session.fOutput;
    EXPECT_NE(session.fOutput.find("expect previews:ixen within 1 % (2): ok"), std::string::npos) << session.fOutput;
    const std::string captures = scratch + "/session/captures";
    std::vector<std::string> vxfs;
    for (const auto& entry : fs::directory_iterator(captures))
        if (entry.path().extension() == ".vxf")
            vxfs.push_back(entry.path().filename().string());
    std::sort(vxfs.begin(), vxfs.end());
    ASSERT_EQ(vxfs, (std::vector<std::string>{" 260115T100004.vxf", "Storage 1.vxf"}));

    const std::string destination = scratch + "/exported";
    const sCommandResult exported =
        RunCommand(environment + "'" ZR_EXPORT_TOOL "' '" + captures + "' '" + destination + "'");
    EXPECT_EQ(exported.fStatus, 0) << exported.fOutput;
    EXPECT_NE(exported.fOutput.find("Exported: 8, expected failures: 0, unexpected outcomes: 0"), std::string::npos)
        << exported.fOutput;

    CInstalledDebugManager<> debug;
    CInstalledStreamFactory factory;
    const std::map<std::string, std::string> files = ExportedFiles(destination);
    EXPECT_EQ(files.size(), vxfs.size() * std::size(kPresets));
    std::string dngs;
    for (const std::string& vxf : vxfs) {
        SCOPED_TRACE(vxf);
        const std::string stem = fs::path(vxf).stem().string();
        int32_t width = 0, height = 0;
        const std::vector<uint16_t> mosaic = ActiveMosaic(captures + "/" + vxf, width, height);
        ASSERT_FALSE(mosaic.empty());
        int32_t fullWidth = 0, fullHeight = 0;
        sPixels half;
        for (const sPreset& preset : kPresets) {
            SCOPED_TRACE(preset.fFolder);
            const auto found = files.find(std::string(preset.fFolder) + "/" + stem + preset.fExtension);
            ASSERT_NE(found, files.end());
            const std::string& path = found->second;
            if (std::string(preset.fExtension) == ".dng") {
                dngs += " '" + path + "'";
                const sLibRawImage decoded = DecodeWithLibRaw(path);
                ASSERT_TRUE(decoded.fError.empty()) << decoded.fError;
                EXPECT_EQ(decoded.fWidth, width);
                // The lossless stream pairs rows: an odd last row is left out.
                EXPECT_EQ(decoded.fHeight, height / 2 * 2);
                EXPECT_TRUE(decoded.fSamples.size() <= mosaic.size() &&
                            std::equal(decoded.fSamples.begin(), decoded.fSamples.end(), mosaic.begin()))
                    << "the DNG's raw samples differ from the VXF's mosaic";
                continue;
            }
            const sPixels image = DecodeJpeg(path, scratch);
            EXPECT_EQ(image.fStatus, 0);
            EXPECT_EQ(image.fMessages, "");
            ASSERT_FALSE(image.fRgb.empty());
            if (std::string(preset.fFolder) == "JPEG Full Size") {
                fullWidth = image.fWidth;
                fullHeight = image.fHeight;
                // The whole active area, upright either way.
                EXPECT_EQ(std::min(fullWidth, fullHeight), std::min(width, height));
                EXPECT_EQ(std::max(fullWidth, fullHeight), std::max(width, height));
            } else {
                // The half size and the fast preview: half the full size.
                EXPECT_EQ(image.fWidth, fullWidth / 2);
                EXPECT_EQ(image.fHeight, fullHeight / 2);
            }
            if (std::string(preset.fFolder) == "JPEG Medium Size") {
                half = image;
            } else if (std::string(preset.fFolder) == "JPEG Fast Preview" && half.fRgb.size() == image.fRgb.size()) {
                // The stored preview shows the picture the half size shows, for its plainer
                // rendering (about 21 dB; 4 dB for a preview of the readout frame's corner).
                const double psnr = Psnr(AsDoubles(image), AsDoubles(half));
                std::printf("%s: fast preview against the half size %.1f dB\n", vxf.c_str(), psnr);
                EXPECT_GE(psnr, 16.0);
            }
        }
    }
    const sCommandResult check = RunCommand("exiftool -validate -warning -a" + dngs);
    EXPECT_FALSE(HasValidationError(check.fOutput)) << check.fOutput;
}
