// Multi-shot documents of the capture generator in a capture folder (four and six separate
// shots, a merged sixteen-shot capture) exported by the export tool with the two JPEG presets
// that develop the capture: every file written, every JPEG decoded by djpeg without a word.
// (The DNG and fast-preview presets need the 8-bit preview in IFD0 and the directory chained
// after it that the camera road's files hold; the generator's multi-shot documents hold neither.)
#include "ExternalProgram.h"
#include "UMultiShotDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(MultiShotExport, DevelopedPresetsWriteEveryFileOfEveryCapture)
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
        std::ofstream(raw + "/" + d.fName + ".vxf", std::ios::binary)
            .write(reinterpret_cast<const char*>(made.fBytes.data()), std::streamsize(made.fBytes.size()));
    }
    const std::string environment = "env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                    "/data' XDG_CONFIG_HOME='" + scratch + "/config' TMPDIR='" + scratch + "' TZ=UTC ";
    const sCommandResult exported =
        RunCommand(environment + "'" ZR_EXPORT_TOOL "' --preset full --preset half '" + scratch + "/captures' '" + scratch + "/exported'");
    EXPECT_EQ(exported.fStatus, 0) << exported.fOutput;
    EXPECT_NE(exported.fOutput.find("Exported: 6, expected failures: 0, unexpected outcomes: 0"), std::string::npos) << exported.fOutput;

    std::map<std::string, std::set<std::string>> written;   // name -> preset folders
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
        }
    }
    const std::set<std::string> presets = {"JPEG Full Size.localized", "JPEG Medium Size.localized"};
    for (const auto& d : documents)
        EXPECT_EQ(written[d.fName], presets) << d.fName << "\n" << exported.fOutput;
    if (!HasFailure())
        fs::remove_all(scratch);
}
