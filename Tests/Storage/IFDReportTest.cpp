/*
 * Builds small TIFF files byte by byte and checks the text report made of their directories, in
 * two ways. The in-process tests wrap the bytes in a stream, parse them into a CImageFileDirectory
 * and compare ReportFile's or FormatValues' output with exact strings, so a change of column
 * widths or wording breaks them. The tool tests write the bytes to disk, run the report program on
 * them and judge its exit status and printed text. Temporary files go through TempPath and are
 * removed by the code that made them.
 */
#include "ExternalProgram.h"
#include "TiffFixtures.h"
#include "UImageFileDirectory.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path again, so a user of the path has to clean up before it is reused.
std::string TempPath(const std::string& name)
{
    return testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
}

// Gives an empty string when the file can't be opened, so a missing report shows up as failed text
// searches in the caller.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole report of a file, read leniently as the developers' tools do.
std::string ReportOf(std::vector<uint8_t> bytes, bool tabLayout = false)
{
    auto stream = StreamOver(bytes);
    CImageFileDirectory tree(stream.get(), true, true);
    std::string path = TempPath("report.txt");
    // A leftover file must go first, or a ReportFile that wrote nothing could seem to succeed with
    // old text.
    std::remove(path.c_str());
    EXPECT_TRUE(CImageFileDirectory::ReportFile(&tree, "/cards/DCIM/CF000001.KVW", "CF000001.KVW", tabLayout, &path));
    const std::string text = ReadText(path);
    std::remove(path.c_str());
    return text;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
}   // namespace

TEST(IFDReport, ValidFileReportsStructureThenAddressesWithoutErrors)
{
    // Strip at 8, the IFD at 32, its data right behind it: no gaps anywhere.
    const std::string report = ReportOf(MakeRgb(false, 4, 2, 8, 2, {Ascii(kMake, "Quellmarin!")}).Bytes());
    // With a start position of 0, rfind can match at the very beginning and nowhere else, which
    // makes this a prefix test.
    EXPECT_EQ(report.rfind("Reporting IFD structure for file: /cards/DCIM/CF000001.KVW\n", 0), 0u);
    const size_t structure = report.find("\nTIFF header: II 42 (Hex 4949 2A00), Offset to IFD: 0000032 - Directory structure\n");
    const size_t directory = report.find("\nIFD 0:0014 Adress: 0000032 Next IFD: 0000000    \n");
    const size_t makeLine = report.find(
        "0:0006                  00271    kMake                                       02    0000012    0000012    "
        "000000212 -> 000000224    Quellmarin!\n");
    const size_t addresses = report.find("\nTIFF header: II 42 (Hex 4949 2A00), Offset to IFD: 0000032 - Content sorted by address\n");
    const size_t strip = report.find(
        "tag 000000008 -> 000000032    0:0007                  00273    kStripOffsets                               04    0000001   0000024\n");
    // The block ends at 206 because 2 bytes of count, 14 entries of 12 bytes and 4 bytes of
    // next-IFD offset make 174, added to 32. The kMake text takes 12 bytes, 212 to 224: eleven
    // characters and the closing NUL.
    const size_t ifdBlock = report.find("\nIFD 000000032 -> 000000206\t0:0014 Next IFD: 0000000\n");
    const size_t makeBlock = report.find("tag 000000212 -> 000000224    0:0006                  00271    kMake");
    // Must precede the order checks: npos is the largest size_t, so a missing later part would
    // pass EXPECT_LT unnoticed.
    for (size_t at : {structure, directory, makeLine, addresses, strip, ifdBlock, makeBlock})
        EXPECT_NE(at, std::string::npos);
    EXPECT_LT(structure, directory);
    EXPECT_LT(directory, makeLine);
    EXPECT_LT(makeLine, addresses);
    // The second half follows file positions, not tag numbers: strip at 8, directory at 32, kMake
    // data at 212.
    EXPECT_LT(strip, ifdBlock);
    EXPECT_LT(ifdBlock, makeBlock);
    EXPECT_EQ(report.find("free bytes"), std::string::npos);
    EXPECT_EQ(report.find("*** "), std::string::npos) << report;
}

TEST(IFDReport, FlagsWhatDisagreesWithTheFile)
{
    const struct {
        const char* fWhat;
        // A function, so a case's file is built inside the loop, under its SCOPED_TRACE.
        std::function<std::vector<uint8_t>()> fMake;
        // Parts that must all occur, in no checked order. Their numbers follow from the files: 4
        // by 2 pixels of 3 bytes need 24 bytes, so a strip of 6 is 25.00%; a 24-byte strip
        // starting 8 bytes before the end runs 16 bytes past it; 12 bytes appended behind the
        // 8-byte header leave 8 to 20 free.
        std::vector<std::string> fExpected;
    } cases[] = {
        {"strip cut by the end of the file",
         [] { auto f = MakeRgb(false, 4, 2, 8, 2); f.SetValueField(f.FirstIFD(), kStripOffsets, f.Size() - 8); return f.Bytes(); },
         {"*** End of file reached in tag 0:0006 - EOF:", "\n\n*** Errors:\n*** tag ", "\t0:0006\t Tag extending file - EOF: "}},
        {"entries out of order",
         [] { auto f = MakeRgb(false, 4, 2, 8, 2); auto at = f.Bytes().begin() + f.FirstIFD() + 2;
              // Entries are 12 bytes long and start after the 2-byte count, so this swaps the
              // second and third, 256 and 257. The star in the expected text marks the tag that is
              // lower than the one before it.
              std::swap_ranges(at + 12, at + 24, at + 24); return f.Bytes(); },
         {"0 IFD\tOrder not ascending - Tags in file: 254, 257, * 256, 258, 259"}},
        {"entries in falling order throughout",
         [] { auto f = MakeRgb(false, 4, 2, 8, 2); auto at = f.Bytes().begin() + f.FirstIFD() + 2;
              // Mirrors the 13 entries around the seventh, which stays in place: 0 with 12, 1 with
              // 11, up to 5 with 7.
              for (int i = 0, j = 12; i < j; ++i, --j) std::swap_ranges(at + 12 * i, at + 12 * i + 12, at + 12 * j);
              return f.Bytes(); },
         {"0 IFD\tOrder not ascending - Tags in file: 296, * 283, * 282"}},
        {"tag data laid over other tags' data",
         [] { auto f = MakeRgb(false, 4, 2, 8, 2, {Long(60001, {1, 2, 3})});
              auto stream = StreamOver(f.Bytes());
              // The value field of kXResolution is the offset of its 8-byte rational. Giving tag
              // 60001 the same offset lays its 12 bytes over that rational.
              const uint32_t resolution = CImageFileDirectory(stream.get(), true, false).FindTag(kXResolution)->GetValueField();
              f.SetValueField(f.FirstIFD(), 60001, resolution); return f.Bytes(); },
         {"overlapping tag 0:0013 60001"}},
        {"compressed strip", [] { return MakeRgb(false, 4, 2, 8, 2, {Short(kCompression, {5}), Long(kStripByteCounts, {6})}).Bytes(); },
         {"Nota bene: Image compressed to 25.00% of original size\n"}},
        {"gap before the IFD",
         [] { CTiffBytes f(true); f.AppendData(std::vector<uint8_t>(12)); AddRgb(f, 1, 1, 8, 1); return f.Bytes(); },
         {"--- 000000008 -> 000000020                                     free bytes                                        0000012\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string report = ReportOf(c.fMake());
        for (const std::string& expected : c.fExpected)
            EXPECT_NE(report.find(expected), std::string::npos) << expected << "\n" << report;
    }
}

TEST(IFDReport, FormatsTheFirstValues)
{
    // Twelve rationals of 1/2 as 24 numbers, more than the formatter prints.
    std::vector<uint32_t> twelveHalves;
    for (int i = 0; i < 12; ++i)
        twelveHalves.insert(twelveHalves.end(), {1, 2});
    CTiffBytes f(true);
    f.SetFirstIFD(AddRgb(f, 1, 1, 8, 1, {Rational(60001, {1, 2, 1, 2, 1, 2}), Rational(60002, twelveHalves),
                                         Entry(60003, eTiffSRational, {0xFFFFFFFD, 4}), Short(60004, {1, 65535, 3}),
                                         Entry(60005, eTiffUndefined, std::vector<uint32_t>(30, 0xAB))}));
    auto stream = StreamOver(f.Bytes());
    CImageFileDirectory tree(stream.get(), true, false);
    ASSERT_TRUE(tree.IsValid());
    auto format = [&](uint32_t tagNumber) {
        const CTag* tag = tree.FindTag(tagNumber);
        return CImageFileDirectory::FormatValues(&tree, tag->GetValueField(), tag->GetType(), tag->GetCount(), "\t");
    };
    EXPECT_EQ(format(60001), "{0.5, 0.5, 0.5}     (1/2, 1/2, 1/2) ");
    const std::string twelve = format(60002);
    // Ten values are printed, the tenth still followed by its comma and then "..", so the
    // separator occurs ten times in both the decimal and the fraction list.
    EXPECT_EQ(Occurrences(twelve, "0.5, "), 10u);
    EXPECT_EQ(Occurrences(twelve, "1/2, "), 10u);
    EXPECT_NE(twelve.find("0.5, ..}"), std::string::npos);
    EXPECT_NE(twelve.find("1/2, ..) "), std::string::npos);
    // 0xFFFFFFFD is -3 as a signed 32-bit number, hence -3/4.
    EXPECT_EQ(format(60003), "{-0.75}     (-3/4) ");
    // Shorts are right-aligned to five places with a space after them, which 65535 fills exactly.
    EXPECT_EQ(format(60004), "    1 65535     3 ");
    // Raw bytes are cut off too: 25 of the 30 are shown.
    EXPECT_EQ(Occurrences(format(60005), "AB "), 25u);
    EXPECT_EQ(CImageFileDirectory::FormatValues(&tree, 8, 99, 1, ""), "Unknown tiff type");
    EXPECT_EQ(CImageFileDirectory::FormatValues(&tree, 8, eTiffShort, 0, ""), "");
}

TEST(IFDReport, LayoutAndReportPath)
{
    const std::string tabbed = ReportOf(MakeRgb(false, 1, 1, 8, 1).Bytes(), true);
    EXPECT_EQ(tabbed.rfind("Reporting IFD structure for file: /cards/DCIM/CF000001.KVW - Use Monaco size 10 and "
                           "tab-stops at: 6, 11, 13, 21, 23, 26, 29 & 34\n", 0), 0u);
    EXPECT_NE(tabbed.find("\n\tIFD:tag\tTagNum\tName\tType\tCount\tLength\tValues\n"), std::string::npos);

    auto bytes = MakeRgb(false, 1, 1, 8, 1).Bytes();
    auto stream = StreamOver(bytes);
    CImageFileDirectory tree(stream.get(), true, true);
    // A missing folder makes the open fail for root as well, which a write-protected one would
    // not.
    std::string unwritable = "/nonexistent-folder/report.txt";
    EXPECT_FALSE(CImageFileDirectory::ReportFile(&tree, "a.tif", "a.tif", false, &unwritable));
    // The path is handed over by pointer, so a failed report must also leave the caller's string
    // as it was.
    EXPECT_EQ(unwritable, "/nonexistent-folder/report.txt");
}

TEST(IFDReportTool, PrintsTheReportAndTellsWhetherTheFileIsValid)
{
    const struct {
        const char* fWhat;
        // Finished bytes here: the lambdas in the table are called on the spot. With 12 bytes of
        // data for tag 60001, offset Size() - 4 runs 8 bytes past the end, and offset 8 falls into
        // the strip at 8 to 32.
        std::vector<uint8_t> fBytes;
        int fStatus;
    } cases[] = {
        {"valid", MakeRgb(true, 3, 2, 16, 1).Bytes(), 0},
        {"not a TIFF file", std::vector<uint8_t>(64, 'x'), 1},
        // Read leniently, these trees are valid; only the address report finds the fault.
        {"strip cut by the end of the file",
         [] { auto f = MakeRgb(false, 4, 2, 8, 2); f.SetValueField(f.FirstIFD(), kStripOffsets, f.Size() - 8); return f.Bytes(); }(), 1},
        {"tag data beyond the end of the file",
         [] { auto f = MakeRgb(false, 4, 2, 8, 2, {Long(60001, {1, 2, 3})}); f.SetValueField(f.FirstIFD(), 60001, f.Size() - 4); return f.Bytes(); }(), 1},
        {"tag data laid over the strip",
         [] { auto f = MakeRgb(false, 4, 2, 8, 2, {Long(60001, {1, 2, 3})}); f.SetValueField(f.FirstIFD(), 60001, 8); return f.Bytes(); }(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const std::string path = TempPath("tool-input.tif");
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the tool opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.fBytes.data()), std::streamsize(c.fBytes.size()));
        const sCommandResult run = RunCommand(std::string(ZR_IFDREPORT_TOOL) + " " + path, eErrorOutput::kDrop);
        ASSERT_NE(run.fStatus, -1);
        const std::string& output = run.fOutput;
        const int status = run.fStatus;
        std::remove(path.c_str());
        EXPECT_EQ(WEXITSTATUS(status), c.fStatus) << output;
        // Holds for the non-TIFF input too: the heading is printed even when the status is 1.
        EXPECT_EQ(output.rfind("Reporting IFD structure for file: " + path + "\n", 0), 0u) << output;
    }
}

// A pipe in a file's place is refused at once instead of holding the tool, and a file that is not
// there is named with its reason; both end with status 2.
TEST(IFDReportTool, RefusesWhatIsNotARegularFile)
{
    const std::string fifo = TempPath("tool-input.fifo");
    // mkfifo fails if the name already exists.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string fPath;
        const char* fReason;
    } cases[] = {
        {fifo, "not a regular file"},
        {TempPath("no-such-file.tif"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPath);
        // Nothing writes to the pipe, so a tool that opened it in the usual blocking way would
        // wait forever. After 20 seconds timeout ends it with status 124, which fails the check
        // for 2.
        const sCommandResult run =
            RunCommand("timeout 20 " + std::string(ZR_IFDREPORT_TOOL) + " " + c.fPath, eErrorOutput::kCollect);
        ASSERT_NE(run.fStatus, -1);
        EXPECT_EQ(WEXITSTATUS(run.fStatus), 2) << run.fOutput;
        EXPECT_NE(run.fOutput.find(c.fReason), std::string::npos) << run.fOutput;
    }
    std::remove(fifo.c_str());
}


// A file cut short and written again by another program while it is reported (a capture still
// being copied from a card) never ends the tool with a signal: each run reports what it read or
// says the file changed.
TEST(IFDReportTool, SurvivesAFileThatShrinksWhileItIsReported)
{
    const std::string path = TempPath("tool-shrinking.tif");
    const std::vector<uint8_t> bytes = MakeRgb(false, 1024, 512, 8, 512).Bytes();
    auto writeWhole = [&] {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    // The file has to exist before the thread starts, since truncate doesn't create one.
    writeWhole();
    // Written here and read by the copier thread, hence atomic.
    std::atomic<bool> done{false};
    // Cut short and grown again as fast as the file system allows: most reads of the directory
    // at the file's end meet a file of 100 bytes.
    std::thread copier([&] {
        while (!done) {
            truncate(path.c_str(), 100);
            // Growing a file this way fills it with zero bytes. After the first round the header
            // still stands, but everything past byte 100 reads as zeros, so the outcome of a run
            // depends on timing.
            truncate(path.c_str(), off_t(bytes.size()));
        }
    });
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(run);
        // The order of the redirections matters: errors go to the captured output first, then the
        // report itself is dropped. The other way round both would be lost.
        const sCommandResult result =
            RunCommand("timeout 20 " + std::string(ZR_IFDREPORT_TOOL) + " " + path + " 2>&1 >/dev/null", eErrorOutput::kShow);
        ASSERT_TRUE(WIFEXITED(result.fStatus));
        const int status = WEXITSTATUS(result.fStatus);
        // Also rejects 124 from timeout and the 128 plus signal number by which a killed tool is
        // reported.
        EXPECT_TRUE(status == 0 || status == 1 || status == 2) << status << " " << result.fOutput;
        // Needed besides the status check, because AddressSanitizer by default exits with 1, an
        // accepted status.
        EXPECT_EQ(result.fOutput.find("Sanitizer"), std::string::npos) << result.fOutput;   // a caught bus error
        if (status == 2) {
            EXPECT_NE(result.fOutput.find("the file changed while it was read"), std::string::npos) << result.fOutput;
        }
    }
    // The copier loops until it sees the flag, so join would never return without it. The file is
    // removed after the thread has stopped using it.
    done = true;
    copier.join();
    std::remove(path.c_str());
}
