// The job order of an export run: its files in order without regard to case, completion, the
// "job.inf" it writes and the sources it deletes.
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "UExportJob.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class ExportJob : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/zr-exportjob-XXXXXX";
        fFolder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(fFolder.empty());
    }
    void TearDown() override { fs::remove_all(fFolder); }
    CFileSpec Spec(const std::string& name) const { return CFileSpec((fFolder + "/" + name).c_str()); }
    std::string JobFile() const
    {
        std::ifstream in(fFolder + "/job.inf", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    CInstalledDebugManager<> fDebug;
    CInstalledStreamFactory fFactory;
    std::string fFolder;
};

}   // namespace

// The header lines with the sort number in six digits or in full, and one line per file in the
// order of the names without regard to case; a file added twice in another case is listed once,
// under the later name with the later source.
TEST_F(ExportJob, WritesTheHeaderAndTheFilesInOrder)
{
    const struct {
        int32_t fSort;
        const char* fLine;
    } sorts[] = {{42, "Sort = 000042\r\n"}, {1234567, "Sort = 1234567\r\n"}};
    for (const auto& s : sorts) {
        SCOPED_TRACE(s.fSort);
        CExportJob job(s.fSort, CFileSpec(fFolder.c_str()), false, "C-17", "Spring");
        job.AddFile(Spec("raw/b.kvw"), Spec("b.jpg"));
        job.AddFile(Spec("raw/a.kvw"), Spec("A.jpg"));
        job.AddFile(Spec("raw/old.kvw"), Spec("C.JPG"));
        job.AddFile(Spec("raw/c.kvw"), Spec("c.jpg"));
        EXPECT_EQ(job.GetFileCount(), 3);
        ASSERT_NE(job.GetSource(2), nullptr);
        EXPECT_EQ(job.GetSource(0)->ActualName(true), "a.kvw");
        EXPECT_EQ(job.GetSource(2)->ActualName(true), "c.kvw");
        EXPECT_EQ(job.GetSource(3), nullptr);
        EXPECT_EQ(job.GetSource(-1), nullptr);
        EXPECT_EQ(job.WriteJobFile(), 0);
        EXPECT_EQ(JobFile(), std::string("CustomerID = C-17\r\nCode = Spring\r\n") + s.fLine +
                                 "A.jpg:1:X\r\nb.jpg:1:X\r\nc.jpg:1:X\r\n");
    }
}

// Complete once every file is marked; a file the order does not hold changes nothing; an empty
// order is complete and writes nothing.
TEST_F(ExportJob, IsCompleteWhenEveryFileIsDone)
{
    CExportJob empty(1, CFileSpec(fFolder.c_str()), false, "", "");
    EXPECT_TRUE(empty.IsComplete());
    EXPECT_EQ(empty.WriteJobFile(), 0);
    EXPECT_FALSE(fs::exists(fFolder + "/job.inf"));

    CExportJob job(1, CFileSpec(fFolder.c_str()), false, "", "");
    job.AddFile(Spec("a.kvw"), Spec("a.jpg"));
    job.AddFile(Spec("b.kvw"), Spec("b.jpg"));
    job.MarkDone(Spec("B.JPG"));
    EXPECT_FALSE(job.IsComplete());
    job.MarkDone(Spec("other.jpg"));
    EXPECT_FALSE(job.IsComplete());
    EXPECT_EQ(job.GetFileCount(), 2);
    job.MarkDone(Spec("a.jpg"));
    EXPECT_TRUE(job.IsComplete());
}

// A name of 255 bytes is written whole, and a new "job.inf" shorter than the one before leaves
// nothing of the old one behind.
TEST_F(ExportJob, LongNamesAndShorterRewritesAreWrittenWhole)
{
    const std::string longName = std::string(251, 'n') + ".jpg";
    ASSERT_EQ(longName.size(), 255u);
    {
        CExportJob job(7, CFileSpec(fFolder.c_str()), false, std::string(300, 'c'), "code");
        job.AddFile(Spec("a.kvw"), Spec(longName));
        EXPECT_EQ(job.WriteJobFile(), 0);
        EXPECT_EQ(JobFile(), "CustomerID = " + std::string(300, 'c') + "\r\nCode = code\r\nSort = 000007\r\n" + longName +
                                 ":1:X\r\n");
    }
    CExportJob job(8, CFileSpec(fFolder.c_str()), false, "c", "d");
    job.AddFile(Spec("a.kvw"), Spec("a.jpg"));
    EXPECT_EQ(job.WriteJobFile(), 0);
    EXPECT_EQ(JobFile(), "CustomerID = c\r\nCode = d\r\nSort = 000008\r\na.jpg:1:X\r\n");
}

// The sources go only when the order asks for it.
TEST_F(ExportJob, DeletesItsSourcesOnlyWhenAsked)
{
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove);
        std::ofstream(fFolder + "/a.kvw") << "raw";
        std::ofstream(fFolder + "/b.kvw") << "raw";
        CExportJob job(1, CFileSpec(fFolder.c_str()), remove, "", "");
        job.AddFile(Spec("a.kvw"), Spec("a.jpg"));
        job.AddFile(Spec("b.kvw"), Spec("b.jpg"));
        job.DeleteSources();
        EXPECT_EQ(fs::exists(fFolder + "/a.kvw"), !remove);
        EXPECT_EQ(fs::exists(fFolder + "/b.kvw"), !remove);
    }
}
