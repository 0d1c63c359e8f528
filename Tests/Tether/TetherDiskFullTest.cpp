// A tethered session whose capture folder is on a small disk of its own (a size-limited tmpfs in a
// private mount namespace), too small for any capture: the tethered tool runs a session script as
// a child process there.
#include "ExternalProgram.h"
#include "SmallDisk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

// A full disk fails every capture's file, in the VXF mode (the capture manager's write) and in
// the KVW mode (the KVW fetcher's file): nothing is left in the folder, not even a hidden
// temporary, the session tells which capture is still on the back, and the back's slots still
// hold the pictures (the script checks both). The slot used to be freed at the capture's last
// block, before its file was written: a full disk lost the picture.
TEST(TetherDiskFull, ACaptureThatCannotBeWrittenStaysOnTheBack)
{
    char pattern[] = "/tmp/zr-tether-disk-XXXXXX";
    const std::string scratch = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(scratch.empty());
    const std::unique_ptr<const std::string, void (*)(const std::string*)> removal(
        &scratch, [](const std::string* folder) {
            std::error_code ignored;
            fs::remove_all(*folder, ignored);
        });
    const std::string captures = scratch + "/session/captures";
    const std::string copy = scratch + "/copy";
    fs::create_directories(captures);
    fs::create_directories(copy);
    fs::create_directories(scratch + "/tmp");
    const std::string command = "env HOME='" + scratch + "/home' XDG_DATA_HOME='" + scratch +
                                "/data' XDG_CONFIG_HOME='" + scratch + "/config' TMPDIR='" + scratch +
                                "/tmp' TZ=UTC0 '" ZR_TETHER_TOOL "' '" ZR_TETHER_DISK_SCRIPT "' --out '" + scratch +
                                "/session' --log '" + scratch + "/cdb.log'";
    const sSmallDiskRun run = RunOnSmallDisk(captures, 8, command, copy);
    if (run.fSkipped)
        GTEST_SKIP() << run.fWhy;
    const std::string& output = run.fRun.fOutput;
    EXPECT_EQ(run.fRun.fStatus, 0) << output;
    EXPECT_NE(output.find("capture 1 was not saved (its file could not be written); it is still on the back"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("capture 2 was not saved (its file could not be made); it is still on the back"),
              std::string::npos)
        << output;
    EXPECT_TRUE(fs::is_empty(copy));
    ExpectNoHiddenFiles(copy);
}
