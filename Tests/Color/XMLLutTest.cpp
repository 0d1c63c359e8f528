/*
 * Checks the colour tables from key to pixel matrix: how sensor and filter become a key, how the
 * key picks a file, how files load, save and survive damage, and how matrices and chroma grids
 * follow the temperature. Most tests start with a CColorTableFixture that points the shared
 * CRawColorParams cache at the shipped tables or at a folder of the test's own. Files must be
 * written there before the cache is first asked for their key, as it keeps what it has read.
 * Settings made with SetKey act on later calls, so the order of the checks inside a test matters.
 * Independent readings come from python3, numpy and the C compiler where these are installed.
 */
#include "ColorTableFixture.h"
#include "ExternalProgram.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "ScopedEnvironment.h"
#include "UResultCodes.h"
#include "UXMLLut.h"

#include <gtest/gtest.h>

#include "UMutex.h"

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace {
// Every key of the families' list, with the closed-loop file's key.
constexpr uint32_t kFamilyKeys[] = {4, 7, 8, 9, 1028, 1032, 1033, 1035, 1037, 1036, 1291, 1293, 1292, 1038, 1294, 1295};

// A tolerance of 0 demands exact equality, which the check of the default matrix uses.
void ExpectMatrix(const double* actual, const Matrix3x3& expected, double tolerance, const char* what)
{
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(actual[i], expected.GetElement(i), tolerance) << what << " element " << i;
}

// Copies the nine elements into an array, so that EXPECT_EQ compares a whole matrix at once,
// exactly and without tolerance.
std::array<double, 9> Elements(const Matrix3x3& m)
{
    std::array<double, 9> values;
    m.Get(values.data());
    return values;
}

std::array<double, 3> Elements(const Matrix3x1& v)
{
    return {v[0], v[1], v[2]};
}

// With equal elements, any single element tells which matrix, or which mix of two, an
// interpolation returned.
Matrix3x3 Filled(double value)
{
    return Matrix3x3(value, value, value, value, value, value, value, value, value);
}

// A grid of the default ranges whose every value is the identity's moved by `shift`.
CXMLLut::tGrid ShiftedGrid(const CXMLLut& table, double shift)
{
    // Cr runs in the outer loop and Cb in the inner one, and a node is a Cb value followed by a Cr
    // value. Node (c, r) thus starts at index 2 * (r * width + c), and index 0 holds the first Cb.
    CXMLLut::tGrid grid;
    for (int32_t cr = table.GetCrStart(); cr <= table.GetCrEnd(); ++cr)
        for (int32_t cb = table.GetCbStart(); cb <= table.GetCbEnd(); ++cb) {
            grid.push_back(cb + shift);
            grid.push_back(cr + shift);
        }
    return grid;
}

// The python3 plistlib reading of a table file: the lengths of its arrays, as
// "vf vt mf mfd mt mlt grid-pairs node-count" (a grid key left out counts as complete).
std::string PlistArrayLengths(const std::string& path)
{
    // The shell gets this script inside double quotes, so it may use only single quotes itself. A
    // missing mlt is counted with the length of mt, and a grid of the wrong size makes the list of
    // the four lengths appear in place of "ok".
    const std::string script =
        "import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "n=(d['CbE']-d['CbS']+1)*(d['CrE']-d['CrS']+1)\n"
        "g=[len(d.get(k,[0]*2*n)) for k in ('LUTTableFlashStd','LUTTableTSStd','LUTTableFlashRepro','LUTTableTSRepro')]\n"
        "print(len(d['vf']),len(d['vt']),len(d['mf']),len(d['mfd']),len(d['mt']),len(d.get('mlt',d['mt'])),"
        "'ok' if all(x==2*n for x in g) else g)\n";
    return RunCommand("/usr/bin/python3 -c \"" + script + "\" '" + path + "'").fOutput;
}

bool HasPlistlib()
{
    // The command's output is thrown away; a zero status means that python3 ran and the import
    // worked.
    return std::system("/usr/bin/python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
}
}   // namespace

TEST(ColorTable, KeysAndFileNames)
{
    // For an ordinary key the filter stands above the low byte: sensor 11 with filter 4 gives 4 *
    // 256 + 11 = 1035, or 0x40B. Filters 1 to 3 are dropped here, sensor 6 shares key 4, and 0x1FF
    // with 0x104 keeps just the low bytes, 0x4FF.
    CColorTableFixture fixture;
    const struct {
        int32_t fSensor, fFilter;
        bool fClosedLoop;
        uint32_t fKey;
    } keys[] = {
        {4, 0, false, 4},      {6, 0, false, 4},       {4, 1, false, 4},          {4, 3, false, 4},
        {6, 2, false, 4},      {11, 4, false, 0x40B},  {13, 5, false, 0x50D},     {0x1FF, 0x104, false, 0x4FF},
        {4, 0, true, 0x20000}, {11, 5, true, 0x20000},
    };
    for (const auto& c : keys)
        EXPECT_EQ(ComposeColorTableKey(c.fSensor, c.fFilter, c.fClosedLoop), c.fKey) << c.fSensor << " " << c.fFilter;

    // With this setting the closed-loop key changes from 0x20000 to 0x10000, and an ordinary key
    // gains the same 0x10000 bit, which leads it to the closed-loop file.
    fixture.SetKey("ClosedLoop");
    EXPECT_EQ(ComposeColorTableKey(4, 0, true), 0x10000u);
    EXPECT_EQ(ComposeColorTableKey(11, 4, false), 0x1040Bu);
    EXPECT_EQ(CXMLLut::FileNameOfKey(ComposeColorTableKey(11, 4, false)), "LUTTableCL.xml");

    // File and family are separate answers: key 5 falls back to the file of key 4 and still counts
    // as newer. The top byte has no influence, so 0xFF000004 behaves like 4.
    const struct {
        uint32_t fKey;
        const char* fName;
        bool fNewer;
    } names[] = {
        {4, "LUTTableMorvane.xml", false},  {0, "LUTTableMorvane.xml", false}, {5, "LUTTableMorvane.xml", true},
        {1038, "LUTTableS14.xml", true},    {1294, "LUTTableS14.xml", true},   {1033, "LUTTableS09F4.xml", false},
        {0x10404, "LUTTableCL.xml", true},  {0x10000, "LUTTableCL.xml", true}, {0x20000, "", true},
        {0xFF000004, "LUTTableMorvane.xml", false},
    };
    for (const auto& c : names) {
        EXPECT_EQ(CXMLLut::FileNameOfKey(c.fKey), c.fName) << c.fKey;
        EXPECT_EQ(CXMLLut::IsNewerFamily(c.fKey), c.fNewer) << c.fKey;
    }
    EXPECT_FALSE(CXMLLut().GetInterpolateTables());
    std::set<std::string> files;
    for (uint32_t key : kFamilyKeys)
        files.insert(CXMLLut::FileNameOfKey(key));
    // Sixteen keys give fifteen names because 1038 and 1294 share LUTTableS14.xml.
    EXPECT_EQ(files.size(), 15u);
}

// Every shipped table is found, read once, and is no identity table; plistlib reads each file
// with arrays of the lengths the format gives.
TEST(ColorTable, ShippedTablesLoad)
{
    CColorTableFixture fixture;
    fixture.UseShippedTables();
    CRawColorParams& cache = *CRawColorParams::Instance();
    // A table that is not found reports itself on stderr, so the empty capture checked below shows
    // that each file was there.
    testing::internal::CaptureStderr();
    for (uint32_t key : kFamilyKeys) {
        const std::shared_ptr<const CXMLLut> table = cache.GetTable(key);
        SCOPED_TRACE(table->GetFilePath());
        EXPECT_EQ(table->GetInterpolateTables(), CXMLLut::IsNewerFamily(key));
        // Element 1 lies off the diagonal and is 0 in an identity matrix; the neutral's default is
        // 1. Values other than these prove that the file's content arrived.
        EXPECT_NE(table->GetFlashMatrix().GetElement(1), 0.0);
        EXPECT_NE(table->GetFlashNeutral()[0], 1.0);
        EXPECT_EQ(table->GetFlashTemperature(), 5500);
        // The same pointer must come back for a key that differs in its top byte alone, so no
        // second entry or file open arises.
        EXPECT_EQ(cache.GetTable(key | 0xFF000000), table);
    }
    const std::shared_ptr<const CXMLLut> closedLoop = cache.GetTable(CXMLLut::kClosedLoopFileKey);
    EXPECT_EQ(closedLoop->GetTungstenTemperature(), closedLoop->GetFlashTemperature());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Sixteen family keys and the closed-loop file's key make 17. The cache works by key and not
    // by file name, so the file shared by 1038 and 1294 is opened twice.
    EXPECT_EQ(fixture.fFactory.fTableOpens.load(), 17);
    EXPECT_EQ(cache.GetCount(), 17);

    // The one table with its own grids.
    const std::shared_ptr<const CXMLLut> gridded = cache.GetTable(1295);
    CXMLLut::tGrid flash;
    gridded->GetChromaTable(flash, 5500, false);
    // A grid holds two values per node, Cb and Cr. In an identity grid the first value would equal
    // the first Cb.
    ASSERT_EQ(flash.size(), 2 * size_t(gridded->GetNodeCount()));
    EXPECT_NE(flash[0], gridded->GetCbStart());

    // GTEST_SKIP leaves the test at once, so the checks that need python stand last and the others
    // have run by then.
    if (!HasPlistlib())
        GTEST_SKIP() << "python3 plistlib is not available";
    for (const auto& entry : std::filesystem::directory_iterator(std::string(ZR_RESOURCES_DIR) + "/Colormaps"))
        EXPECT_EQ(PlistArrayLengths(entry.path().string()), "3 3 9 9 9 9 ok\n") << entry.path();
}

TEST(ColorTable, MissingFileKeepsTheDefaults)
{
    CColorTableFixture fixture;
    const std::string folder = fixture.UseOwnTables();
    testing::internal::CaptureStderr();
    const std::shared_ptr<const CXMLLut> table = CRawColorParams::Instance()->GetTable(7);
    // The folder is still empty, so key 7 finds no file. The cache hands out a usable default
    // table all the same, and the message is the one sign of the failure.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't find " + folder + "/LUTTableS07.xml\n");
    EXPECT_EQ(table->GetFlashTemperature(), 5500);
    EXPECT_EQ(table->GetTungstenTemperature(), 2850);
    EXPECT_EQ(table->GetLowTungstenTemperature(), 2100);
    EXPECT_EQ(table->GetNodeCount(), 105 * 89);
    double m[9];
    table->InterpolateMatrix(m, 3000);
    // Flash and tungsten matrices are both the identity by default, so interpolating at 3000 K
    // must give it back exactly.
    ExpectMatrix(m, Matrix3x3(), 0, "default matrix");

    // The run-time closed-loop table has no file: defaults, and nothing is looked for.
    testing::internal::CaptureStderr();
    const std::shared_ptr<const CXMLLut> runtime = CRawColorParams::Instance()->GetTable(CXMLLut::kClosedLoopTableKey);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(runtime->GetFilePath(), "");
    // The one open counted is the failed try for key 7; the run-time key added none.
    EXPECT_EQ(fixture.fFactory.fTableOpens.load(), 1);
}

// Tables saved and read back keep every value; identity matrices are stored as 0 and -2, and a
// file without the low-tungsten pair gets the tungsten values and writes them back.
TEST(ColorTable, SaveAndReadBack)
{
    CColorTableFixture fixture;
    const std::string folder = fixture.UseOwnTables();

    CXMLLut identity;
    EXPECT_NE(identity.Save(), 0);        // no file to write to
    // A missing folder makes Save fail instead of being created.
    identity.SetFilePath(folder + "/no such folder/identity.xml");
    EXPECT_NE(identity.Save(), 0);
    identity.SetFilePath(folder + "/identity.xml");
    ASSERT_EQ(identity.Save(), 0);
    CXMLLut identityRead;
    identityRead.SetFilePath(folder + "/identity.xml");
    ASSERT_EQ(identityRead.Load(), 0);
    EXPECT_EQ(Elements(identityRead.GetFlashMatrix()), Elements(Matrix3x3()));
    EXPECT_EQ(Elements(identityRead.GetFlashNeutral()), Elements(Matrix3x1(1, 1, 1)));
    CXMLLut::tGrid grid;
    identityRead.GetChromaTable(grid, 5500, false);
    EXPECT_EQ(grid, ShiftedGrid(identityRead, 0));

    CXMLLut table;
    table.SetFlashTemperature(5600);
    table.SetTungstenTemperature(3100);
    table.SetLowTungstenTemperature(2200);
    table.SetFlashNeutral(Matrix3x1(1.9, 1, 1.4));
    table.SetTungstenNeutral(Matrix3x1(1.1, 1, 2.6));
    table.SetFlashMatrix(Matrix3x3(0.6, 0.3, 0.1, 0.25, 0.8, -0.05, 0.02, -0.1, 0.9));
    table.SetTungstenMatrix(Matrix3x3(0.7, 0.2, 0.1, 0.3, 0.75, -0.05, 0.05, -0.2, 0.95));
    table.SetLowTungstenMatrix(Matrix3x3(0.75, 0.2, 0.05, 0.3, 0.7, 0, 0.05, -0.25, 1.0));
    ASSERT_TRUE(table.SetTungstenReproTable(ShiftedGrid(table, 0.25)));
    // Ten values do not fill the default node range, so the grid is refused.
    EXPECT_FALSE(table.SetFlashStdTable(CXMLLut::tGrid(10)));
    table.SetTimeStampNow();
    table.SetFilePath(folder + "/table.xml");
    ASSERT_EQ(table.Save(), 0);
    CXMLLut read;
    read.SetFilePath(folder + "/table.xml");
    ASSERT_EQ(read.Load(), 0);
    // Both tables are encoded again and the two encodings compared, which covers whatever fields
    // Encode writes without naming them here. A result of 0 means no difference.
    std::unique_ptr<CKeyCoder> written = CColorTableFixture::NewCoder(), reread = CColorTableFixture::NewCoder();
    table.Encode(*written);
    read.Encode(*reread);
    EXPECT_EQ(written->CompareDump(*reread, nullptr, "saved", "read", nullptr, ""), 0);
    // After a successful save no file with the .partial suffix may remain beside the table.
    EXPECT_FALSE(std::filesystem::exists(folder + "/table.xml.partial"));

    // An older file without tlt and mlt.
    std::unique_ptr<CKeyCoder> old = CColorTableFixture::NewCoder();
    table.Encode(*old);
    old->RemoveKey("tlt");
    old->RemoveKey("mlt");
    ASSERT_TRUE(CColorTableFixture::WriteCoder(*old, folder + "/old.xml"));
    CXMLLut older;
    older.SetFilePath(folder + "/old.xml");
    ASSERT_EQ(older.Load(), 0);
    // The encoded table had 2200 K here, so 3100 K shows that the value was filled in from
    // tungsten when the key was missing.
    EXPECT_EQ(older.GetLowTungstenTemperature(), 3100);
    EXPECT_EQ(Elements(older.GetLowTungstenMatrix()), Elements(older.GetTungstenMatrix()));
    // Saves over old.xml, which now gains tlt and mlt; the python check of that file below depends
    // on this step.
    ASSERT_EQ(older.Save(), 0);

    if (!HasPlistlib())
        GTEST_SKIP() << "python3 plistlib is not available";
    const sCommandResult stored = RunCommand(
        "/usr/bin/python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(d['mf'], d['vf'])\" '" + folder + "/identity.xml'");
    // A stored 0 stands for 1 and a stored matrix element of -2 for 0. That is why the diagonal
    // and the neutral vector read 0.0 and the other matrix elements -2.0.
    EXPECT_EQ(stored.fOutput, "[0.0, -2.0, -2.0, -2.0, 0.0, -2.0, -2.0, -2.0, 0.0] [0.0, 0.0, 0.0]\n");
    const sCommandResult lowPair = RunCommand(
        "/usr/bin/python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(d['tlt'], d['mlt'] == d['mt'])\" '" + folder + "/old.xml'");
    EXPECT_EQ(lowPair.fOutput, "3100 True\n");
    for (const char* name : {"identity.xml", "table.xml", "old.xml"})
        EXPECT_EQ(PlistArrayLengths(folder + "/" + name), "3 3 9 9 9 9 ok\n") << name;
}

// The developers' header dump, compiled by the C compiler and its values printed: they are the
// table's, and its grids continue past the table's last column and row as the dump's rule says
// (computed here node by node from the rule).
TEST(ColorTable, HeaderDumpReadsBackThroughTheCompiler)
{
    if (!HasProgram("cc"))
        GTEST_SKIP() << "no C compiler";
    CColorTableFixture fixture;
    const std::string folder = fixture.UseOwnTables();
    CScopedEnvironment environment;
    environment.Set("ZR_DUMP_DIR", (folder + "/dump/").c_str());

    CXMLLut table;
    table.SetFlashTemperature(5600);
    table.SetTungstenTemperature(3100);
    table.SetLowTungstenTemperature(2200);
    table.SetFlashNeutral(Matrix3x1(1.9, 1, 1.4));
    table.SetFlashMatrix(Matrix3x3(0.6, 0.3, 0.1, 0.25, 0.8, -0.05, 0.02, -0.1, 0.9));
    table.SetTungstenMatrix(Matrix3x3(0.7, 0.2, 0.1, 0.3, 0.75, -0.05, 0.05, -0.2, 0.95));
    table.SetLowTungstenMatrix(Matrix3x3(0.75, 0.2, 0.05, 0.3, 0.7, 0, 0.05, -0.25, 1.0));
    // Curved grids, so that the continuation's step (o - p) differs from the last step.
    CXMLLut::tGrid flash, tungsten;
    // In the flash grid, each Cb step along a row is 0.004 longer than the one before. On an
    // identity grid the steps are equal, and a dump that used the wrong pair of columns would go
    // unnoticed.
    for (int32_t cr = table.GetCrStart(); cr <= table.GetCrEnd(); ++cr)
        for (int32_t cb = table.GetCbStart(); cb <= table.GetCbEnd(); ++cb) {
            flash.insert(flash.end(), {cb + 0.002 * cb * cb, cr - 0.001 * cr * cb});
            tungsten.insert(tungsten.end(), {0.9 * cb + 0.5, cr + 0.003 * cr * cr});
        }
    ASSERT_TRUE(table.SetFlashStdTable(flash));
    ASSERT_TRUE(table.SetTungstenStdTable(tungsten));

    TakeLogEntries();
    // The name becomes the end of C identifiers such as kTimeStampFam7, where a hyphen is not
    // allowed. The refusal must come before any file is written.
    EXPECT_EQ(table.WriteHeader("bad-name"), kErrInvalidArgument);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "cannot be part of a C name"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/dump/ColorCorrectbad-name.h"));
    ASSERT_EQ(table.WriteHeader("Fam7"), 0);
    const std::string header = folder + "/dump/ColorCorrectFam7.h";
    ASSERT_TRUE(std::filesystem::exists(header));

    const std::string program = folder + "/print.c";
    // Including the header twice proves that it guards itself against redefinition. The program
    // prints one line per array, and the reads below rely on exactly this order.
    std::ofstream(program) << "#include <stdio.h>\n#include \"" << header << "\"\n#include \"" << header << "\"\n"
        "static void p(const float* v, int n) { for (int i = 0; i < n; ++i) printf(\"%.6f \", v[i]); printf(\"\\n\"); }\n"
        "int main(void) {\n"
        "  printf(\"%s|%d %d %d %d\\n\", kTimeStampFam7, kColorVersionFam7, kColorTempFlashFam7,\n"
        "         kColorTempTungstenFam7, kColorTempLowTungstenFam7);\n"
        "  p(kNeutralVectorFam7, 3); p(kMatrixFlashFam7, 9); p(kMatrixTungstenFam7, 9); p(kMatrixLowTungstenFam7, 9);\n"
        "  p(kLUTFlashCbFam7, kNumOfLUTEntrances); p(kLUTFlashCrFam7, kNumOfLUTEntrances);\n"
        "  p(kLUTTungstenCbFam7, kNumOfLUTEntrances); p(kLUTTungstenCrFam7, kNumOfLUTEntrances);\n"
        "  return 0; }\n";
    const sCommandResult built = RunCommand("cc -std=c99 -Wall -Werror -o '" + folder + "/print' '" + program + "'");
    ASSERT_EQ(built.fStatus, 0) << built.fOutput;
    const sCommandResult printed = RunCommand("'" + folder + "/print'", eErrorOutput::kShow);
    ASSERT_EQ(printed.fStatus, 0);
    std::istringstream lines(printed.fOutput);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, table.GetTimeStamp() + "|2 5600 3100 2200");
    // Takes the next printed line on every call, so the calls below must follow the order of the
    // print statements.
    const auto values = [&lines] {
        std::string text;
        std::getline(lines, text);
        std::istringstream in(text);
        std::vector<double> v;
        for (double x; in >> x;)
            v.push_back(x);
        return v;
    };
    // The limit is 2e-5 for values up to 1 in size and grows in proportion beyond, for example
    // 0.002 at 100. This leaves room for float storage and the six printed decimals.
    const auto expectNear = [](const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
        ASSERT_EQ(actual.size(), expected.size()) << what;
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(actual[i], expected[i], 2e-5 * std::max(1.0, std::fabs(expected[i]))) << what << " " << i;
    };
    const auto vector = Elements(table.GetFlashNeutral());
    expectNear(values(), {vector.begin(), vector.end()}, "neutral");
    for (const Matrix3x3* m : {&table.GetFlashMatrix(), &table.GetTungstenMatrix(), &table.GetLowTungstenMatrix()}) {
        const auto e = Elements(*m);
        expectNear(values(), {e.begin(), e.end()}, "matrix");
    }
    // Start and end are both nodes of the grid, hence the + 1.
    const int32_t width = table.GetCbEnd() - table.GetCbStart() + 1, height = table.GetCrEnd() - table.GetCrStart() + 1;
    for (const CXMLLut::tGrid* grid : {&flash, &tungsten}) {
        // The rule, node by node: table nodes, then each row on, then each column down.
        std::vector<double> expected[2] = {std::vector<double>(128 * 128), std::vector<double>(128 * 128)};
        const auto at = [&](int32_t c, int32_t r, int32_t k) -> double& { return expected[k][size_t(r) * 128 + c]; };
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = 0; c < width; ++c)
                for (int32_t k = 0; k < 2; ++k)
                    at(c, r, k) = (*grid)[2 * (size_t(r) * width + c) + k];
        // With last, second last and third last column values 10, 9 and 8, the first new column
        // gets 10 + 9 - 8 + 0 = 11 and the next 12. Cb grows by 1 per column, while Cr keeps one
        // value along the added part of a row.
        for (int32_t r = 0; r < height; ++r)
            for (int32_t c = width; c < 128; ++c) {
                at(c, r, 0) = at(width - 1, r, 0) + at(width - 2, r, 0) - at(width - 3, r, 0) + (c - width);
                at(c, r, 1) = at(width - 1, r, 1) + at(width - 2, r, 1) - at(width - 3, r, 1);
            }
        // Runs over all 128 columns, including those just added, so the columns must be extended
        // first; the corner beyond both edges builds on them. Here Cr grows by 1 per row and Cb
        // stays constant.
        for (int32_t c = 0; c < 128; ++c)
            for (int32_t r = height; r < 128; ++r) {
                at(c, r, 0) = at(c, height - 1, 0) + at(c, height - 2, 0) - at(c, height - 3, 0);
                at(c, r, 1) = at(c, height - 1, 1) + at(c, height - 2, 1) - at(c, height - 3, 1) + (r - height);
            }
        expectNear(values(), expected[0], "Cb");
        expectNear(values(), expected[1], "Cr");
    }
}

// Arrays of the wrong length never run past the record: long ones are cut, short ones and
// node ranges beyond reason leave the defaults.
TEST(ColorTable, DamagedArraysLoadSafely)
{
    CColorTableFixture fixture;
    const std::string folder = fixture.UseOwnTables();
    const CXMLLut defaults;
    // Counts the doubles of one complete grid, two per node, and not the nodes.
    const size_t pairs = 2 * size_t(defaults.GetNodeCount());

    std::unique_ptr<CKeyCoder> coder = CColorTableFixture::NewCoder();
    defaults.Encode(*coder);
    const std::vector<double> longVector{2, 0, 0, 7, 7, 7, 7};       // (2, 1, 1) then extra values
    coder->PutDoubleArray("vf", longVector.data(), longVector.size());
    const std::vector<double> longMatrix(40, 2.0);                   // every element 2, 31 too many
    coder->PutDoubleArray("mf", longMatrix.data(), longMatrix.size());
    // Four of nine elements are not taken over in part: the tungsten matrix is expected to stay
    // the identity.
    const std::vector<double> shortMatrix(4, 2.0);
    coder->PutDoubleArray("mt", shortMatrix.data(), shortMatrix.size());
    std::vector<double> longGrid(3 * pairs, 1.5);
    coder->PutDoubleArray("LUTTableFlashStd", longGrid.data(), longGrid.size());
    std::vector<double> shortGrid(pairs / 2, 1.5);
    coder->PutDoubleArray("LUTTableTSStd", shortGrid.data(), shortGrid.size());
    ASSERT_TRUE(CColorTableFixture::WriteCoder(*coder, folder + "/damaged.xml"));

    CXMLLut table;
    table.SetFilePath(folder + "/damaged.xml");
    ASSERT_EQ(table.Load(), 0);
    EXPECT_EQ(Elements(table.GetFlashNeutral()), Elements(Matrix3x1(2, 1, 1)));
    EXPECT_EQ(Elements(table.GetFlashMatrix()), Elements(Filled(2)));
    EXPECT_EQ(Elements(table.GetTungstenMatrix()), Elements(Matrix3x3()));
    CXMLLut::tGrid grid;
    table.GetChromaTable(grid, 5500, false);
    // The stored grid is three times too long; the result has exactly the table's size and holds
    // the file's values.
    EXPECT_EQ(grid, CXMLLut::tGrid(pairs, 1.5));

    // The range would now span more than 2^30 columns, and multiplied by the rows the node count
    // would overflow 32 bits. The load still succeeds but returns to the default range, and the
    // flash grid becomes the identity although its array is still in the file.
    coder->PutInt("CbE", 1 << 30);
    ASSERT_TRUE(CColorTableFixture::WriteCoder(*coder, folder + "/damaged.xml"));
    ASSERT_EQ(table.Load(), 0);
    EXPECT_EQ(table.GetNodeCount(), defaults.GetNodeCount());
    table.GetChromaTable(grid, 5500, false);
    EXPECT_EQ(grid, ShiftedGrid(table, 0));

    testing::internal::CaptureStderr();
    table.SetFilePath(folder + "/absent.xml");
    EXPECT_NE(table.Load(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Couldn't find " + folder + "/absent.xml\n");
    // The object held a flash matrix of twos from the loads before. A failed load must leave
    // defaults and not these old values.
    EXPECT_EQ(Elements(table.GetFlashMatrix()), Elements(Matrix3x3()));
}

// Writes the test's own tables for an older family (key 4) and a newer one (key 1035), with
// flash elements 1, tungsten 2 and, for the newer family, low tungsten 3 at 2100 K.
class ColorTableInterpolation : public testing::Test {
protected:
    // Saves one table object under two names, changing just the low-tungsten pair in between. The
    // cache is asked for keys 4 and 1035 last, when both files are complete.
    void SetUp() override
    {
        const std::string folder = fFixture.UseOwnTables();
        CXMLLut table;
        table.SetFlashMatrix(Filled(1));
        table.SetTungstenMatrix(Filled(2));
        table.SetLowTungstenTemperature(2850);
        table.SetLowTungstenMatrix(Filled(2));
        ASSERT_TRUE(table.SetFlashStdTable(ShiftedGrid(table, 1)));
        ASSERT_TRUE(table.SetTungstenStdTable(ShiftedGrid(table, -1)));
        table.SetFilePath(folder + "/LUTTableMorvane.xml");
        ASSERT_EQ(table.Save(), 0);
        table.SetLowTungstenTemperature(2100);
        table.SetLowTungstenMatrix(Filled(3));
        table.SetFilePath(folder + "/LUTTableS11F4.xml");
        ASSERT_EQ(table.Save(), 0);
        fOlder = CRawColorParams::Instance()->GetTable(4);
        fNewer = CRawColorParams::Instance()->GetTable(1035);
    }
    // The line through flash (5500 K, 1) and tungsten (2850 K, 2).
    static double Upper(double t) { return 1 + (1.0 - 2.0) / (5500 - 2850) * (t - 5500); }
    // The line through tungsten (2850 K, 2) and low tungsten (2100 K, 3).
    static double Lower(double t) { return 2 + (2.0 - 3.0) / (2850 - 2100) * (t - 2850); }
    // Reads the middle element; the matrices of these tables have nine equal elements, so it
    // speaks for all of them.
    double At(const CXMLLut& table, int32_t temperature)
    {
        double m[9];
        table.InterpolateMatrix(m, temperature);
        return m[4];
    }

    CColorTableFixture fFixture;
    std::shared_ptr<const CXMLLut> fOlder, fNewer;
};

TEST_F(ColorTableInterpolation, MatrixByTemperature)
{
    // Above 8000 K the matrix stops changing: 9000 K gives 1 - 2500 / 2650, about 0.057.
    EXPECT_DOUBLE_EQ(At(*fOlder, 9000), Upper(8000));
    EXPECT_DOUBLE_EQ(At(*fOlder, 4000), Upper(4000));
    EXPECT_DOUBLE_EQ(At(*fOlder, 1500), Upper(1500));    // an older family extrapolates
    EXPECT_DOUBLE_EQ(At(*fNewer, 9000), Upper(8000));
    EXPECT_DOUBLE_EQ(At(*fNewer, 4000), Upper(4000));
    // Below 2850 K a newer family changes to the second line: 2 + 350 / 750, about 2.467. Staying
    // on the first line would give about 2.132.
    EXPECT_DOUBLE_EQ(At(*fNewer, 2500), Lower(2500));
    EXPECT_DOUBLE_EQ(At(*fNewer, 1500), Lower(2000));    // low tungsten: the 2000 K value

    // Equal tt and tlt in a newer family: limited at 2000 K unless "cpnolowlimit".
    CXMLLut newer(*fNewer);
    // With equal temperatures the lower line would divide by zero, so the upper one is continued.
    // At the 2000 K limit it gives 1 + 3500 / 2650, about 2.321.
    newer.SetLowTungstenTemperature(2850);
    EXPECT_TRUE(newer.GetInterpolateTables());
    EXPECT_DOUBLE_EQ(At(newer, 1500), Upper(2000));
    fFixture.SetKey("cpnolowlimit");
    EXPECT_DOUBLE_EQ(At(newer, 1500), Upper(1500));
    // A limit set by hand also binds the older family, which otherwise extrapolates freely. 2499.5
    // becomes 2500 and the matrix element 1 + 3000 / 2650, about 2.132.
    fFixture.SetKey("cplowlimit", 2499.5);
    EXPECT_DOUBLE_EQ(At(*fOlder, 1500), Upper(2500));    // rounded half away from zero

    Matrix3x3 m;
    // Temperature 0 asks for the table's DNG matrix instead of an interpolated one.
    GetCameraColorMatrix(m, 0, 4, 0, false);
    EXPECT_EQ(Elements(m), Elements(fOlder->GetDNGMatrix()));
    GetCameraColorMatrix(m, 9000, 4, 2, false);
    EXPECT_DOUBLE_EQ(m(1, 1), Upper(8000));
}

TEST_F(ColorTableInterpolation, ChromaGridByTemperature)
{
    const double cb0 = fOlder->GetCbStart();
    // Flash values are the identity + 1, tungsten - 1: the grid's first Cb at a temperature.
    auto first = [](const CXMLLut& table, int32_t temperature) {
        CXMLLut::tGrid grid;
        table.GetChromaTable(grid, temperature, false);
        return grid.at(0);
    };
    // The shift falls from +1 at 5500 K to -1 at 2850 K, a slope of 2 / 2650 per kelvin. At 3000 K
    // it is 1 - 5000 / 2650, about -0.887.
    auto line = [&](double t) { return cb0 + 1 + 2.0 / (5500 - 2850) * (t - 5500); };
    // An older family does not blend its grids: at 3000 K it still returns the flash grid.
    EXPECT_EQ(first(*fOlder, 3000), cb0 + 1);
    EXPECT_DOUBLE_EQ(first(*fNewer, 3000), line(3000));
    // Grids stop at 6200 K, earlier than the matrices with their 8000 K. Toward low temperatures
    // they follow the one line from flash through tungsten down to 2000 K.
    EXPECT_DOUBLE_EQ(first(*fNewer, 7000), line(6200));
    EXPECT_DOUBLE_EQ(first(*fNewer, 1000), line(2000));
    CXMLLut::tGrid repro;
    fNewer->GetChromaTable(repro, 3000, true);
    // SetUp filled just the two standard grids, so the repro pair is still the identity, at
    // whatever temperature.
    EXPECT_EQ(repro, ShiftedGrid(*fNewer, 0));

    // The two settings override the family's own choice, first switching blending on for the older
    // table, then off for the newer one.
    fFixture.SetKey("CPInterpolateLUT");
    EXPECT_DOUBLE_EQ(first(*fOlder, 3000), line(3000));
    fFixture.SetKey("CPNoInterpolateLUT");
    EXPECT_EQ(first(*fNewer, 3000), cb0 + 1);

    CXMLLut flashOnly(*fNewer);
    flashOnly.MakeFlashOnly();
    EXPECT_EQ(first(flashOnly, 3000), cb0 + 1);
    // MakeFlashOnly puts flash values in place of the tungsten ones, so 2500 K gives 1 and no
    // longer a value from the lower line.
    EXPECT_DOUBLE_EQ(At(flashOnly, 2500), 1.0);
}

// Kinds 0-2 are inverse(M x diag(v)) of the kind's matrix and vector, checked with numpy; any
// other kind, or "CCNC", gives the identity.
TEST(ColorTable, ColorMatrixKinds)
{
    CColorTableFixture fixture;
    fixture.UseShippedTables();
    const std::shared_ptr<const CXMLLut> table = GetColorTable(11, 5, false);
    // Kind 2 pairs the DNG matrix with the flash neutral, as there is no neutral of its own in
    // this list.
    const struct {
        int32_t fKind;
        Matrix3x3 fMatrix;
        Matrix3x1 fVector;
    } kinds[] = {
        {0, table->GetFlashMatrix(), table->GetFlashNeutral()},
        {1, table->GetTungstenMatrix(), table->GetTungstenNeutral()},
        {2, table->GetDNGMatrix(), table->GetFlashNeutral()},
    };
    Matrix3x3 m;
    GetColorMatrix(m, 11, 5, 3, false);
    EXPECT_EQ(Elements(m), Elements(Matrix3x3()));
    Matrix3x1 neutral;
    GetNeutralVector(neutral, 11, 5, false);
    EXPECT_EQ(Elements(neutral), Elements(table->GetFlashNeutral()));
    EXPECT_EQ(GetColorTemperature(11, 5, 1, false), table->GetTungstenTemperature());
    EXPECT_EQ(GetColorTemperature(11, 5, 0, false), 5500);

    if (NumpyAvailable()) {
        for (const auto& c : kinds) {
            // Nine matrix elements come first and the three of the vector after them, the layout
            // the numpy expression cuts apart. Multiplying by diag(v) scales the columns of the
            // matrix.
            std::vector<double> data(12);
            c.fMatrix.Get(data.data());
            c.fVector.Get(data.data() + 9);
            std::vector<double> expected;
            ASSERT_TRUE(RunNumpy("out(np.linalg.inv(data[:9].reshape(3, 3) @ np.diag(data[9:])))", data, expected));
            ASSERT_EQ(expected.size(), 9u);
            GetColorMatrix(m, 11, 5, c.fKind, false);
            double actual[9];
            m.Get(actual);
            ExpectMatrix(actual, Matrix3x3(expected.data()), 1e-12, "kind");
        }
    }
    // Set last, since it turns kind 0 into the identity too and would spoil the comparisons above.
    // It stands outside the numpy block and so runs without numpy as well.
    fixture.SetKey("CCNC");
    GetColorMatrix(m, 11, 5, 0, false);
    EXPECT_EQ(Elements(m), Elements(Matrix3x3()));
}

// Eight threads asking at once for one table open its file once and share one table; a table
// replaced while threads hold it stays theirs.
TEST(ColorTable, CacheSharedByThreads)
{
    CColorTableFixture fixture;
    fixture.UseShippedTables();
    CRawColorParams& cache = *CRawColorParams::Instance();
    constexpr int kThreads = 8;
    // Sized before the threads start; each thread writes just its own slot, so the vector needs no
    // lock.
    std::vector<std::shared_ptr<const CXMLLut>> seen(kThreads);
    {
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                // The latch holds the threads until all eight have arrived, so their requests meet
                // while the table is not yet cached.
                start.arrive_and_wait();
                seen[i] = cache.GetTable(1291);
            });
        for (std::thread& thread : threads)
            thread.join();
    }
    EXPECT_EQ(fixture.fFactory.fTableOpens.load(), 1);
    for (const auto& table : seen)
        EXPECT_EQ(table, seen[0]);

    // Readers keep reading the closed-loop table while it is replaced again and again.
    CXMLLut installed(*seen[0]);
    installed.MakeFlashOnly();
    // Installed before the readers start, so that their first look already finds a table whose two
    // temperatures agree.
    SetClosedLoopColorTable(installed);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < kThreads - 1; ++i)
        readers.emplace_back([&] {
            while (!done) {
                const std::shared_ptr<const CXMLLut> table = GetColorTable(4, 0, true);
                double m[9];
                table->InterpolateMatrix(m, 3000);
                EXPECT_EQ(table->GetTungstenTemperature(), table->GetFlashTemperature());
            }
        });
    for (int round = 0; round < 100; ++round) {
        // Changing the flash temperature alone would break the equality the readers check.
        // MakeFlashOnly restores it before the table is installed, so a reader must see either the
        // previous table or the new one, complete.
        installed.SetFlashTemperature(5000 + round);
        installed.MakeFlashOnly();
        SetClosedLoopColorTable(installed);
    }
    // The readers loop until this is set, so it must come before the joins, which would otherwise
    // wait forever.
    done = true;
    for (std::thread& thread : readers)
        thread.join();
    // The last round is number 99, hence 5000 + 99.
    EXPECT_EQ(cache.GetTable(CXMLLut::kClosedLoopTableKey)->GetFlashTemperature(), 5099);

    // A lock handed over later takes the place of the cache's own.
    cache.SetMutex(NewMutex());
    // The same pointer shows that the change of lock left the cached tables in place.
    EXPECT_EQ(cache.GetTable(1291), seen[0]);
}
