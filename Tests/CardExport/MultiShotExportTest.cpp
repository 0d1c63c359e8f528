// Multi-shot documents of the capture generator in a capture folder (four and six separate
// shots, a merged sixteen-shot capture) exported by the export tool with the four presets: every
// file written, every JPEG decoded by djpeg without a word, every DNG unpacked by LibRaw as
// linear RGB of the developed picture's size and validated by exiftool without an error.
#include "ExternalProgram.h"
#include "UMultiShotDocument.h"

#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The size of the three-sample image LibRaw unpacks from a DNG, or its complaint.
std::string LinearSize(const std::string& path, int32_t& width, int32_t& height)
{
    auto raw = std::make_unique<LibRaw>();
    int result = raw->open_file(path.c_str());
    if (result == LIBRAW_SUCCESS)
        result = raw->unpack();
    if (result != LIBRAW_SUCCESS)
        return libraw_strerror(result);
    const libraw_rawdata_t& data = raw->imgdata.rawdata;
    if (!data.color3_image && !data.color4_image)
        return "no three-channel raw image";
    width = data.sizes.raw_width;
    height = data.sizes.raw_height;
    return "";
}

}   // namespace

TEST(MultiShotExport, EveryPresetWritesEveryFileOfEveryCapture)
{
    if (RunCommand("command -v djpeg").fStatus != 0)
        GTEST_SKIP() << "djpeg is not installed";
    char pattern[] = "/tmp/zr-multishot-export-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    const std::string raw = scratch + "/captures/2026-12.localized/Raw.localized";
    fs::create_directories(raw);
    const struct {
        const char* fName;
        int32_t fShots;
        bool fMerged;
    } documents[] = {{"M0000001", 4, false}, {"M0000002", 6, false}, {"M0000003", 16, true}};
    std::map<std::string, std::pair<int32_t, int32_t>> pictureSize;
    for (const auto& d : documents) {
        sMultiShotParameters p;
        p.fSeed = 5;
        p.fShots = d.fShots;
        p.fMerged = d.fMerged;
        p.fWidth = 96;
        p.fHeight = 64;
        if (!d.fMerged) {
            p.fLevels = true;
            p.fBadColumns = {41};
            p.fBlemishes = 2;
            p.fHotPixels = 3;
        }
        sMultiShotDocument made;
        std::string why;
        ASSERT_EQ(MakeMultiShotDocument(p, made, &why), 0) << why;
        pictureSize[d.fName] = {made.fOutputWidth, made.fOutputHeight};
        std::ofstream(raw + "/" + d.fName + ".vxf", std::ios::binary)
            .write(reinterpret_cast<const char*>(made.fBytes.data()), std::streamsize(made.fBytes.size()));
    }
    const std::string environment = "env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                    "/data' XDG_CONFIG_HOME='" + scratch + "/config' TMPDIR='" + scratch + "' TZ=UTC ";
    const sCommandResult exported =
        RunCommand(environment + "'" ZR_EXPORT_TOOL "' --preset dng --preset full --preset half --preset preview '" + scratch + "/captures' '" +
                   scratch + "/exported'");
    EXPECT_EQ(exported.fStatus, 0) << exported.fOutput;
    EXPECT_NE(exported.fOutput.find("Exported: 12, expected failures: 0, unexpected outcomes: 0"), std::string::npos) << exported.fOutput;

    std::map<std::string, std::set<std::string>> written;   // name -> preset folders
    std::string dngs;
    for (const auto& entry : fs::recursive_directory_iterator(scratch + "/exported")) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".dng" && path.extension() != ".jpg"))
            continue;
        written[path.stem().string()].insert(path.parent_path().filename().string());
        EXPECT_GT(entry.file_size(), 0u) << path;
        if (path.extension() == ".jpg") {
            const sCommandResult decoded = RunCommand("djpeg -pnm -outfile /dev/null '" + path.string() + "'");
            EXPECT_EQ(decoded.fStatus, 0) << path;
            EXPECT_EQ(decoded.fOutput, "") << path;
        } else {
            int32_t width = 0, height = 0;
            EXPECT_EQ(LinearSize(path.string(), width, height), "") << path;
            EXPECT_EQ(std::make_pair(width, height), pictureSize[path.stem().string()]) << path;
            dngs += " '" + path.string() + "'";
        }
    }
    // exiftool's validation names no error (its warnings on this maker's private tags are the
    // DNG tests' business).
    ASSERT_FALSE(dngs.empty());
    const sCommandResult validated = RunCommand("exiftool -validate -warning -a" + dngs);
    EXPECT_EQ(validated.fStatus, 0) << validated.fOutput;
    EXPECT_EQ(validated.fOutput.find("\nError"), std::string::npos) << validated.fOutput;
    EXPECT_FALSE(validated.fOutput.starts_with("Error")) << validated.fOutput;
    const std::set<std::string> presets = {"DNG.localized", "JPEG Full Size.localized", "JPEG Medium Size.localized",
                                           "JPEG Fast Preview.localized"};
    for (const auto& d : documents)
        EXPECT_EQ(written[d.fName], presets) << d.fName << "\n" << exported.fOutput;
    if (!HasFailure())
        fs::remove_all(scratch);
}
