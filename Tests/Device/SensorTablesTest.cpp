#include "USensorTables.h"

#include "InstalledStreamFactory.h"
#include "TemporarySupportFolder.h"
#include "UFileReference.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

TEST(SensorTables, SizeRotationAndBaseIso)
{
    const struct {
        int32_t fType;
        bool fNormal;
        int32_t fBackType;
        int32_t fWidth, fHeight, fRotation, fIso;
    } cases[] = {
        {4, true, 0, 4096, 4096, 90, 50},   {4, false, 0, 4090, 4090, 90, 50}, {6, true, 0, 4096, 5456, 90, 50},
        {6, false, 0, 4090, 5450, 90, 50},  {1, false, 0, 3120, 6304, 0, 50},  {7, false, 0, 3884, 2592, 0, 100},
        {12, false, 50, 9044, 6732, 0, 80}, {12, false, 49, 9044, 6732, 0, 50}, {14, false, 0, 9044, 6732, 0, 80},
        {15, true, 0, 8374, 6304, 0, 100},  {13, false, 0, 7410, 5586, 0, 100}, {99, false, 0, 3120, 2060, 0, 50},
        {0, true, 0, 3120, 2060, 0, 50},    {-4, false, 0, 3120, 2060, 0, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.fType));
        EXPECT_EQ(SensorWidthForType(c.fType, c.fNormal), c.fWidth);
        EXPECT_EQ(SensorHeightForType(c.fType, c.fNormal), c.fHeight);
        EXPECT_EQ(SensorRotationForType(c.fType), c.fRotation);
        EXPECT_EQ(BaseIsoForType(c.fType, c.fBackType), c.fIso);
    }
}

namespace {
// A private application-support folder with the stream factory that finds files in it.
class ServiceKeyFile : public ::testing::Test {
protected:
    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream(fFolder.Path() + "/" + name, std::ios::binary) << text;
    }
    std::string Keyword(const char* keyword, int32_t capacity, bool prefixOnly = false)
    {
        std::string value(size_t(std::max(capacity, 1)), '\x7F');
        if (!ReadServiceKeyword(keyword, value.data(), capacity, nullptr, prefixOnly))
            return "<absent>";
        return value.c_str();
    }

    CInstalledStreamFactory fFactory;
    CTemporarySupportFolder fFolder;
};
}   // namespace

TEST_F(ServiceKeyFile, KeywordLines)
{
    const struct {
        const char* fWhat;
        std::string fText;
        const char* fKeyword;
        int32_t fCapacity;
        bool fPrefixOnly;
        const char* fValue;
    } cases[] = {
        {"plain line", "A 1\nKEY value\n", "KEY", 100, false, "KEY value"},
        {"lines ending in CR alone", "A 1\rKEY 2\r", "KEY", 100, false, "KEY 2"},
        {"keyword alone, no line end", "X\r\nKEY", "KEY", 100, false, "KEY"},
        {"continuation joined", "KEY one \\\r\ntwo\r\nNEXT", "KEY", 100, false, "KEY one two"},
        {"definition put in", "@X@12\nKEY @X@\n", "KEY", 100, false, "KEY 12"},
        {"definition deleting a character", "@X@12\\b3\nKEY @X@ @X@\n", "KEY", 100, false, "KEY 13 13"},
        {"nearest definition above wins", "@X@1\n@X@2\nKEY @X@\n@X@3\n", "KEY", 100, false, "KEY 2"},
        {"definition below does not count", "KEY @X@\n@X@12\n", "KEY", 100, false, "KEY @X@"},
        {"other name stays", "@X@12\nKEY @XY@ @\n", "KEY", 100, false, "KEY @XY@ @"},
        {"longer word needs prefix matching", "KEYWORD on\n", "KEY", 100, false, "<absent>"},
        {"prefix matching", "KEYWORD on\n", "KEY", 100, true, "KEYWORD on"},
        {"never in mid-line", "X KEY\n  KEY\n", "KEY", 100, true, "<absent>"},
        {"case matters", "key 1\n", "KEY", 100, false, "<absent>"},
        {"line too long is skipped", "KEY 123456\nKEY 12345\n", "KEY", 10, false, "KEY 12345"},
        {"the only line too long", "KEY 123456\n", "KEY", 10, false, "<absent>"},
        {"a NUL ends the text", std::string("A\0KEY 1\n", 8), "KEY", 100, false, "<absent>"},
        {"empty keyword", "KEY 1\n", "", 100, true, "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        Write("Calibration.txt", c.fText);
        EXPECT_EQ(Keyword(c.fKeyword, c.fCapacity, c.fPrefixOnly), c.fValue);
    }
}

// A short line can name a long definition thousands of times; it is too long for any buffer and
// must be given up without spelling out gigabytes.
TEST_F(ServiceKeyFile, LineNamingALongDefinitionManyTimes)
{
    std::string text = "@a@" + std::string(40000, 'x') + "\nKEY";
    while (text.size() < 99990)
        text += " @a@";
    Write("Calibration.txt", text + "\nKEY 2\n");
    EXPECT_EQ(Keyword("KEY", 400), "KEY 2");
}

TEST_F(ServiceKeyFile, FilesWithoutKeywords)
{
    EXPECT_FALSE(ReadServiceKeyword("KEY", nullptr, 0, nullptr, true)) << "no file";
    const struct {
        const char* fWhat;
        size_t fSize;
        bool fFound;
    } cases[] = {{"empty", 0, false}, {"largest", 99999, true}, {"too large", 100000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        std::string text(c.fSize, 'x');
        if (c.fSize)
            text.replace(0, 5, "KEY\r\n");
        Write("Calibration.txt", text);
        EXPECT_EQ(ReadServiceKeyword("KEY", nullptr, 0, nullptr, true), c.fFound);
        std::vector<char> buffer;
        int32_t length = -1;
        EXPECT_EQ(ReadServiceKeyFile(buffer, length), c.fFound);
        EXPECT_EQ(length, int32_t(c.fSize));
        EXPECT_EQ(buffer.size(), c.fFound ? c.fSize + 1000 : 0);
    }
}

TEST_F(ServiceKeyFile, NumbersAndSwitches)
{
    Write("Calibration.txt", "TEMP 5000 -1.5e-1 7\nUSB2\nTINT x-12.5 .5\nEMPTY\nCASTSHOT 12a-3 4\nDUMPBACKDATA1\n"
                             "NOFIRMWAREUPDATE");
    double values[3] = {};
    ASSERT_EQ(ReadServiceNumbers("TEMP", values, 2), 2);
    EXPECT_EQ(values[0], 5000);
    EXPECT_DOUBLE_EQ(values[1], -0.15);
    ASSERT_EQ(ReadServiceNumbers("USB", values, 3), 1);
    EXPECT_DOUBLE_EQ(values[0], 5);
    ASSERT_EQ(ReadServiceNumbers("TINT", values, 3), 2);
    EXPECT_DOUBLE_EQ(values[0], -12.5);
    EXPECT_DOUBLE_EQ(values[1], 0.5);
    EXPECT_EQ(ReadServiceNumbers("EMPTY", values, 3), 0);
    EXPECT_EQ(ReadServiceNumbers("TEMP", values, 0), 0);
    EXPECT_EQ(ReadServiceNumbers("ABSENT", values, 3), -1);
    EXPECT_EQ(CastShotNumber(), 1234);
    EXPECT_TRUE(DumpBackData());
    EXPECT_TRUE(NoFirmwareUpdate());
    Write("Calibration.txt", "NOTHING\n");
    EXPECT_EQ(CastShotNumber(), 0);
    EXPECT_FALSE(DumpBackData());
    EXPECT_FALSE(NoFirmwareUpdate());
}

TEST_F(ServiceKeyFile, CursorFindsSuccessiveLinesAndStartsAgain)
{
    Write("Calibration.txt", "KEY 1\nOTHER\nKEY 2\n");
    sServiceKeyCursor cursor;
    char value[16];
    std::vector<std::string> found;
    for (int32_t i = 0; i < 4; ++i)
        found.push_back(ReadServiceKeyword(cursor, "KEY", value, sizeof value) ? value : "<end>");
    EXPECT_EQ(found, (std::vector<std::string>{"KEY 1", "KEY 2", "<end>", "KEY 1"}));
    // The file is read again after the end, so a change shows then and not before.
    Write("Calibration.txt", "KEY 3\n");
    ASSERT_TRUE(ReadServiceKeyword(cursor, "KEY", value, sizeof value));
    EXPECT_STREQ(value, "KEY 2");
    EXPECT_FALSE(ReadServiceKeyword(cursor, "KEY", value, sizeof value));
    ASSERT_TRUE(ReadServiceKeyword(cursor, "KEY", value, sizeof value));
    EXPECT_STREQ(value, "KEY 3");
}

TEST_F(ServiceKeyFile, PathForms)
{
    // The support folder one level down, so that its parent is private too.
    const std::string support = fFolder.Path() + "/support";
    std::filesystem::create_directory(support);
    gSupportFolderSpec = CFileSpec(support.c_str());
    std::ofstream(support + "/cALIBRATION.TXT") << "WHERE default\n";
    std::ofstream(support + "/other.txt") << "WHERE support\n";
    std::ofstream(fFolder.Path() + "/other.txt") << "WHERE parent\n";
    const std::string absolute = fFolder.Path() + "/absolute.txt";
    std::ofstream(absolute) << "WHERE absolute\n";
    const struct { const char* fPath; const char* fValue; } cases[] = {
        {nullptr, "WHERE default"}, {"", "WHERE default"}, {":other.txt", "WHERE support"},
        {":../other.txt", "WHERE parent"}, {absolute.c_str(), "WHERE absolute"}, {":missing.txt", "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fPath ? c.fPath : "(none)");
        char value[32];
        EXPECT_EQ(ReadServiceKeyword("WHERE", value, sizeof value, c.fPath) ? std::string(value) : "<absent>", c.fValue);
    }
    // Of two spellings, the usual one is the file.
    std::ofstream(support + "/Calibration.txt") << "WHERE usual\n";
    char value[32];
    ASSERT_TRUE(ReadServiceKeyword("WHERE", value, sizeof value));
    EXPECT_STREQ(value, "WHERE usual");
}

TEST_F(ServiceKeyFile, WritingReplacesTheFile)
{
    std::vector<char> text = {'K', 'E', 'Y', ' ', '1', '\n', 'x'};
    int32_t length = 6;
    ASSERT_TRUE(ReadServiceKeyFile(text, length, true));
    EXPECT_TRUE(std::filesystem::exists(fFolder.Path() + "/Calibration.txt")) << "a new file gets the usual name";
    EXPECT_EQ(Keyword("KEY", 16), "KEY 1");

    std::filesystem::rename(fFolder.Path() + "/Calibration.txt", fFolder.Path() + "/calibration.TXT");
    text[4] = '2';
    ASSERT_TRUE(ReadServiceKeyFile(text, length, true));
    EXPECT_FALSE(std::filesystem::exists(fFolder.Path() + "/Calibration.txt")) << "the file in place is replaced";
    EXPECT_EQ(Keyword("KEY", 16), "KEY 2");

    length = 8;   // more than the buffer holds
    EXPECT_FALSE(ReadServiceKeyFile(text, length, true));
    length = 6;
    EXPECT_FALSE(ReadServiceKeyFile(text, length, true, "/nonexistent-folder/Calibration.txt"));
    EXPECT_EQ(Keyword("KEY", 16), "KEY 2");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fFolder.Path()), {}), 1) << "no temporary file left";
}
