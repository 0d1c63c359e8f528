// The defective-column record: adding, detecting, marking and scaling columns, and its keyed form,
// written to and read from property lists that python3's plistlib reads and writes as well.
#include "ExternalProgram.h"
#include "UColumnCorrection.h"
#include "UKeyCoderMac.h"
#include "UPlistXml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

void PrintTo(const CColumnInfo& info, std::ostream* out)
{
    *out << "(" << info.fColumn << ", " << info.fKind << ", " << info.fCount << ")";
}

namespace {
std::vector<CColumnInfo> List(std::initializer_list<CColumnInfo> columns)
{
    return columns;
}

std::string XmlOf(const CKeyCoderMac& coder)
{
    std::string xml, error;
    EXPECT_TRUE(WritePlistXml(CPlistValue::Dictionary(coder.GetDictionary()), xml, error)) << error;
    return xml;
}

std::string TempPath(const char* name)
{
    return testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
}

// A coder whose every put and get throws, as a damaged stream's coder may.
class CThrowingCoder : public CKeyCoderMac {
public:
    void PutInt(const char*, int32_t) override { throw std::runtime_error("no room"); }
    int32_t GetInt(const char*) const override { throw std::runtime_error("damaged"); }
};
}   // namespace

TEST(ColumnCorrection, AddingColumnsKeepsTheListSortedAndCountsRepeats)
{
    CColumnCorrection columns;
    EXPECT_TRUE(columns.AddColumn(200));
    EXPECT_TRUE(columns.AddColumn(100));
    columns.SetModified(false);
    EXPECT_FALSE(columns.AddColumn(102));   // within 2 of 100
    EXPECT_FALSE(columns.AddColumn(198));
    EXPECT_FALSE(columns.IsModified());
    EXPECT_TRUE(columns.AddColumn(103));
    EXPECT_TRUE(columns.IsModified());
    EXPECT_EQ(columns.GetColumns(), List({{100, 0x8002, 0}, {103, 0x8002, 0}, {200, 0x8002, 0}}));
    EXPECT_FALSE(columns.AddColumn(100));
    EXPECT_EQ(columns.GetColumns()[0], CColumnInfo(100, 0x8002, 1));
    EXPECT_TRUE(columns.AddColumn(300));
    EXPECT_TRUE(columns.Contains(103));
    EXPECT_FALSE(columns.Contains(104));
    EXPECT_EQ(columns.GetKind(200), 0x8002);
    EXPECT_EQ(columns.GetKind(201), 0);
    EXPECT_TRUE(columns.HasAddedColumns());

    // A dead column reported again keeps its count.
    CColumnCorrection dead;
    std::vector<uint16_t> frame(8 * 4, 100);
    for (int y = 0; y < 4; ++y)
        frame[size_t(y) * 8 + 5] = 0;
    dead.DetectDeadColumns(frame.data(), 8, 4, 0, 0, 8, 4);
    EXPECT_FALSE(dead.HasAddedColumns());
    EXPECT_FALSE(dead.AddColumn(5));
    EXPECT_EQ(dead.GetColumns(), List({{5, 1, 0}}));
    columns.Clear();
    EXPECT_TRUE(columns.GetColumns().empty());
    EXPECT_EQ(columns.GetLength(), 0);
}

TEST(ColumnCorrection, DetectsDeadColumnsInsideTheRectangleOnly)
{
    const int32_t width = 20, height = 10;
    std::vector<uint16_t> frame(size_t(width) * height, 500);
    for (int32_t y = 0; y < height; ++y) {
        frame[size_t(y) * width + 6] = 0;    // dead inside the rectangle
        frame[size_t(y) * width + 1] = 0;    // dead, but left of it
        frame[size_t(y) * width + 15] = 0;   // dead, but right of it
    }
    for (int32_t y = 2; y < 8; ++y)
        frame[size_t(y) * width + 9] = 0;   // dead only within the rectangle's rows
    frame[size_t(5) * width + 11] = 0;      // a single zero is no dead column

    CColumnCorrection columns;
    columns.AddColumn(4);   // listed as added: becomes dead
    columns.SetModified(false);
    columns.DetectDeadColumns(frame.data(), width, height, 2, 2, 14, 8);
    EXPECT_EQ(columns.GetColumns(), List({{4, 1, 0}, {7, 1, 0}}));
    EXPECT_TRUE(columns.IsModified());

    // Rectangles that leave the frame, or hold nothing, are refused and read nothing.
    const int32_t rectangles[][4] = {{-1, 0, 5, 5}, {0, -2, 5, 5}, {0, 0, 21, 5},
                                     {0, 0, 5, 11}, {5, 5, 5, 8},  {6, 5, 4, 8}};
    for (const auto& r : rectangles) {
        CColumnCorrection other;
        other.DetectDeadColumns(frame.data(), width, height, r[0], r[1], r[2], r[3]);
        EXPECT_TRUE(other.GetColumns().empty());
    }
}

TEST(ColumnCorrection, MarksAndValues)
{
    CColumnCorrection columns;
    columns.DetectDeadColumns(std::vector<uint16_t>(40 * 2, 0).data() + 10, 40, 1, 0, 1, 1, 1);   // nothing
    std::vector<uint16_t> frame(40 * 2, 9);
    frame[10] = frame[50] = 0;
    columns.DetectDeadColumns(frame.data(), 40, 2, 0, 0, 40, 2);
    columns.AddColumn(0);   // kind added, but column 0 stays out of the arrays
    columns.AddColumn(30);
    columns.SetLength(40);
    columns.Prepare();
    EXPECT_EQ(columns.GetKinds()[0], 0);
    EXPECT_EQ(columns.GetKinds()[10], 1);
    EXPECT_EQ(columns.GetKinds()[30], int16_t(0x8002));

    const struct {
        int32_t fIndex;
        uint16_t fValue;
        bool fMarked;
    } marks[] = {{2, 5, false},  {3, 6, true},   {38, 5, false},  {37, 7, true},  {20, 0, false},  {8, 5, false},
                 {12, 5, false}, {13, 40, true}, {30, 100, true}, {-1, 5, false}, {1000, 5, false}};
    for (const auto& m : marks) {
        SCOPED_TRACE(m.fIndex);
        EXPECT_EQ(columns.MarkColumn(m.fIndex, m.fValue), m.fMarked);
    }
    for (int32_t i = 8; i <= 12; ++i)
        EXPECT_EQ(columns.GetMarks()[i], 0);

    const struct {
        uint16_t fA, fB;
        int16_t fValues[4];   // of columns 3, 13, 30 and 37
    } scales[] = {{1, 2, {3, 20, 50, 3}}, {3, 1, {18, 120, 300, 21}}, {1, 1, {6, 40, 100, 7}}, {5, 0, {0, 0, 0, 0}}};
    for (const auto& s : scales) {
        SCOPED_TRACE(std::to_string(s.fA) + "/" + std::to_string(s.fB));
        columns.ComputeValues(s.fA, s.fB);
        const int32_t at[] = {3, 13, 30, 37};
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(columns.GetValues()[at[k]], s.fValues[k]);
            EXPECT_EQ(columns.GetFlags()[at[k]], s.fB != 0);
        }
        EXPECT_EQ(columns.GetFlags()[20], 0);
        EXPECT_EQ(columns.GetValues()[20], 0);
    }
    columns.Prepare();
    EXPECT_EQ(columns.GetMarks()[13], 0);

    // Without arrays nothing is marked or touched.
    CColumnCorrection empty;
    empty.AddColumn(5);
    empty.Prepare();
    EXPECT_FALSE(empty.MarkColumn(5, 3));
    empty.ComputeValues(1, 1);

    uint16_t words[] = {0x1234, 0xFF00, 0x0001};
    SwapShortArray(words, 3);
    EXPECT_EQ(words[0], 0x3412);
    EXPECT_EQ(words[1], 0x00FF);
    EXPECT_EQ(words[2], 0x0100);
}

TEST(ColumnCorrection, KeyedFormRoundTripsAndIsReadByPlistlib)
{
    CColumnCorrection empty;
    CKeyCoderMac emptyCoder;
    empty.Encode(emptyCoder);
    EXPECT_EQ(emptyCoder.GetKeys(), (std::vector<std::string>{"ColCount", "streamableVersion"}));
    EXPECT_EQ(emptyCoder.GetInt("ColCount"), 0);

    CColumnCorrection full;
    full.AddColumn(40);
    full.AddColumn(12);
    full.AddColumn(12);
    std::vector<uint16_t> frame(4 * 3, 7);
    frame[2] = frame[6] = frame[10] = 0;
    full.DetectDeadColumns(frame.data(), 4, 3, 0, 0, 4, 3);
    CKeyCoderMac coder;
    full.Encode(coder);
    CColumnCorrection decoded;
    decoded.AddColumn(99);
    EXPECT_EQ(decoded.Decode(coder), 0);
    EXPECT_EQ(decoded.GetColumns(), full.GetColumns());
    // A count of 0 leaves the list as it was.
    decoded.Decode(emptyCoder);
    EXPECT_EQ(decoded.GetColumns(), full.GetColumns());

    const std::string path = TempPath("columns.plist");
    std::ofstream(path, std::ios::binary) << XmlOf(coder);
    sCommandResult run = RunPythonScript(
        "import plistlib, sys\nd = plistlib.load(open(sys.argv[1], 'rb'))\n"
        "print(d['streamableVersion'], d['ColCount'], [(c['Column'], c['Pixel'], c['count'], c['streamableVersion']) "
        "for c in d['Column']])",
        "'" + path + "'");
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;
    EXPECT_EQ(run.fOutput, "1 3 [(2, 1, 0, 1), (12, 32770, 1, 1), (40, 32770, 0, 1)]\n");

    // Written by plistlib: a count beyond the records, a negative count, and a good one.
    const struct {
        const char* fCount;
        std::vector<CColumnInfo> fExpected;
    } cases[] = {{"5", List({{3, 1, 0}, {9, 32770, 4}})},
                 {"-3", List({{77, 32770, 0}})},
                 {"2", List({{3, 1, 0}, {9, 32770, 4}})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fCount);
        run = RunPythonScript(
            std::string("import plistlib, sys\nplistlib.dump({'streamableVersion': 1, 'ColCount': ") + c.fCount +
                ", 'Column': [{'streamableVersion': 1, 'Column': 9, 'Pixel': 32770, 'count': 4}, "
                "{'streamableVersion': 1, 'Column': 3, 'Pixel': 1, 'count': 0}]}, open(sys.argv[1], 'wb'))",
            "'" + path + "'");
        ASSERT_EQ(run.fStatus, 0) << run.fOutput;
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        CPlistValue root;
        std::string error;
        ASSERT_TRUE(ReadPlistXml(bytes.data(), bytes.size(), root, error)) << error;
        CKeyCoderMac reader(std::make_shared<tPlistDictionary>(*root.DictionaryValue()));
        CColumnCorrection read;
        read.AddColumn(77);
        read.Decode(reader);
        EXPECT_EQ(read.GetColumns(), c.fExpected);
    }
    std::remove(path.c_str());

    // A key coder that throws: encoding answers the base's result, decoding 0, nothing escapes.
    CThrowingCoder throwing;
    EXPECT_EQ(full.Encode(throwing), 0);
    EXPECT_EQ(decoded.Decode(throwing), 0);
    EXPECT_EQ(decoded.GetColumns(), full.GetColumns());
}
