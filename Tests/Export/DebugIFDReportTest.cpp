// The developers' directory report of the debug manager, on a VXF and a DNG the engine wrote: the
// same report the report tool prints, and null for whatever is no TIFF-structured file.
#include "DNGTestSupport.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "URawImageFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {
// Binary mode keeps the bytes as stored, so the text can be compared exactly with a program's
// output; a file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DebugIFDReport : public testing::Test {
protected:
    void SetUp() override
    {
        UseResourceFolder();
        // mkdtemp replaces the X's in place, so it needs a writable buffer. fFolder is set only
        // after it succeeds; otherwise it stays empty and TearDown removes nothing.
        std::string pattern = testing::TempDir() + "/ifdreport-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        fFolder = pattern;
    }
    void TearDown() override { fs::remove_all(fFolder); }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = fFolder + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
        // closed before its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }

    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    std::string fFolder;
};
}   // namespace

TEST_F(DebugIFDReport, WritesTheToolsReportBesideTheFile)
{
    const std::string vxf = Write("capture.vxf", WriteDngSource(sDngSource(), DngScene(40, 32, 3)));
    const std::string dng = fFolder + "/capture.dng";
    {
        CRawImageFile document(CFileSpec(vxf.c_str()), false, 0);
        ASSERT_EQ(document.WriteAsDNG(CFileSpec(dng.c_str()), nullptr, nullptr, nullptr), 0);
    }
    for (const std::string& path : {vxf, dng}) {
        SCOPED_TRACE(path);
        const std::unique_ptr<CFileSpec> report(fDebug.fManager.MakeIFDReport(CFileSpec(path.c_str()), true));
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->GetPath(), fFolder + "/capture_IFDReport.txt");
        // fStatus is a wait status, from which WEXITSTATUS takes the exit code.
        const sCommandResult tool = RunCommand(std::string(ZR_IFDREPORT_TOOL) + " '" + path + "'", eErrorOutput::kDrop);
        EXPECT_EQ(WEXITSTATUS(tool.fStatus), 0);
        EXPECT_EQ(ReadText(report->GetPath()), tool.fOutput);
        // Equality alone would also hold for two empty texts, so the tool's output must name the
        // file.
        EXPECT_NE(tool.fOutput.find("Reporting IFD structure for file: " + path + "\n"), std::string::npos);
        // Both sources share one report name, since the extension is dropped: without this removal
        // the DNG's pass could find the VXF's report.
        fs::remove(report->GetPath());
    }

    // Without the beside flag the report goes to the support folder, under the file's name.
    const std::unique_ptr<CFileSpec> report(fDebug.fManager.MakeIFDReport(CFileSpec(dng.c_str()), false));
    ASSERT_NE(report, nullptr);
    // Here the name keeps its extension, so capture.vxf and capture.dng would not collide.
    EXPECT_EQ(report->GetPath(), fDebug.fFolder.Path() + "/IFDReport_capture.dng.txt");
    EXPECT_TRUE(fs::exists(report->GetPath()));
}

// What is no TIFF-structured file gives null and no report, and a pipe does not hold the caller.
TEST_F(DebugIFDReport, RefusesWhatHoldsNoDirectory)
{
    const std::string text = Write("notes.txt", std::vector<uint8_t>(4000, 'x'));
    // The byte order mark and half of the 16-bit 42: the file ends before the offset of the first
    // directory.
    const std::string shortFile = Write("short.tif", {'I', 'I', 42});
    const std::string fifo = fFolder + "/pipe.tif";
    // A plain open for reading waits on a pipe until a writer comes, and none does here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    for (const std::string& path : {text, shortFile, fifo, fFolder + "/missing.tif", fFolder}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(fDebug.fManager.MakeIFDReport(CFileSpec(path.c_str()), true), nullptr);
        EXPECT_EQ(fDebug.fManager.MakeIFDReport(CFileSpec(path.c_str()), false), nullptr);
    }
    // The limit covers all ten calls, two for each of five paths.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // The search is case-sensitive, so the folder's own "ifdreport-" name does not match.
    for (const auto& entry : fs::directory_iterator(fFolder))
        EXPECT_EQ(entry.path().string().find("IFDReport"), std::string::npos) << entry.path();
    for (const auto& entry : fs::directory_iterator(fDebug.fFolder.Path()))
        EXPECT_EQ(entry.path().filename().string().find("IFDReport"), std::string::npos) << entry.path();
}
