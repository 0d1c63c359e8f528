/*
 * Keeps the test process away from the user's real folders. A global gtest environment makes the
 * root before the first test and removes it after the last. Until its SetUp has run gRoot is
 * empty, so the helpers that build paths from it must not be called during static initialisation.
 */
#include "TestHome.h"

#include "UCameraPreferences.h"
#include "UMessageFactory.h"
#include "UPreferences.h"
#include "UStreamFactory.h"
#include "UUserInterface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {
std::string gRoot;

class CTestHome : public testing::Environment {
public:
    void SetUp() override
    {
        // This asks for the temporary folder before UseTestHome points TMPDIR inside the root.
        // mkdtemp writes the final name over the X's in place, so pattern then holds the real
        // path.
        std::string pattern = (fs::temp_directory_path() / "zr-platform-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        gRoot = pattern;
        fs::create_directories(gRoot + "/home");
        fs::create_directories(gRoot + "/tmp");
        UseTestHome();
    }
    void TearDown() override
    {
        delete gStreamFactory;
        gStreamFactory = nullptr;
        fs::remove_all(gRoot);
    }
};

// gtest takes ownership of the environment and deletes it.
testing::Environment* const kTestHome = testing::AddGlobalTestEnvironment(new CTestHome);
}   // namespace

const std::string& TestRoot()
{
    return gRoot;
}

void UseTestHome()
{
    setenv("HOME", (gRoot + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (gRoot + "/home/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gRoot + "/home/config").c_str(), 1);
    setenv("TMPDIR", (gRoot + "/tmp").c_str(), 1);
    CreateStreamFactory();
}

std::string NewScratchFolder()
{
    std::string pattern = gRoot + "/scratch-XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

std::string ReadWholeFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string StringsFileBytes(const std::u16string& text)
{
    // The low byte goes first, so U+20AC becomes AC 20. Surrogates are written as two separate
    // units.
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    return bytes;
}

void EndFoundation()
{
    gUserInterface = nullptr;
    delete gPreferences;
    gPreferences = nullptr;
    delete gCameraPreferences;
    gCameraPreferences = nullptr;
    delete gMessageFactory;
    gMessageFactory = nullptr;
}
