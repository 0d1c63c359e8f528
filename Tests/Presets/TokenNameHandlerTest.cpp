/*
 * These tests pin how file names are composed from a pattern, a list of strings in which a token
 * key is replaced by its value and other text goes in as written. SetValues takes the raw tokens
 * from a document, and MakeName does that too before composing the name and moving the sequence
 * number on. The sequence number is state that lives in the handler, so the order of MakeName
 * calls within a test decides the numbers expected. The tests reach into the handler's public
 * fields to set the pattern, digits and date style, and read invalid-token complaints back from
 * the log.
 */
#include "PresetsTestSupport.h"
#include "UDateTime.h"
#include "URawImageFile.h"
#include "UTokenNameHandler.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {
// Keys of the tokens as the English strings file gives them.
constexpr const char* kRawName = "Raw Name";
constexpr const char* kRawNumber = "Raw Number";
constexpr const char* kCaptureDate = "Capture Date";
constexpr const char* kNameText = "Name";
constexpr const char* kSequence = "Sequence Number";
constexpr const char* kFullRawName = "Full Raw Name";

// The name is wrapped in a folder and an extension, and neither may leak into a token: the full
// raw name has to come back exactly as passed in here.
std::unique_ptr<CRawImageFile> Document(const std::string& name, const CDateTime& date = CDateTime())
{
    return std::make_unique<CRawImageFile>(CFileSpec(("/cards/DCIM/" + name + ".KVW").c_str()), 1, date);
}
}   // namespace

using TokenNameHandler = CPresetsTest;

TEST_F(TokenNameHandler, KeysComeFromTheEnglishTexts)
{
    const CExportNameHandler handler;
    // Indexed by token number, so the order here is the handler's own numbering. A new token needs
    // its entry at the same place, because the loop runs up to kTokenCount.
    const char* keys[] = {kRawName, kRawNumber, kCaptureDate, kNameText, "Date", kSequence, kFullRawName};
    for (int32_t token = 0; token < CTokenNameHandler::kTokenCount; ++token)
        EXPECT_EQ(handler.GetTokenKey(token), keys[token]);
    EXPECT_EQ(handler.GetTokenCount(), 7);
    // A position is not a token number: "Capture Date" is token 2 but sorts first among the keys,
    // so it is at position 0.
    EXPECT_EQ(handler.GetTokenKeyAt(0, false), kCaptureDate);   // key order
    EXPECT_EQ(handler.GetTokenKeyAt(0, true), kCaptureDate);
    EXPECT_EQ(handler.GetTokenKeyAt(7, false), "");
    EXPECT_EQ(handler.TranslateTokenName(kSequence, 1), kSequence);
    EXPECT_EQ(handler.TranslateTokenName("no such token", 1), "no such token");
    // A position past the end and an unknown name pass without a log entry. Token number 7 below
    // also yields an empty key, but is logged.
    EXPECT_TRUE(TakeLogEntries().empty());
    EXPECT_EQ(handler.GetTokenKey(7), "");
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Attempt to use invalid token in ExportNameHandler:"));

    // The import context deletes its handler through the base.
    std::unique_ptr<CTokenNameHandler> owned = std::make_unique<CExportNameHandler>(handler);
    EXPECT_EQ(owned->GetTokenCount(), 7);
}

TEST_F(TokenNameHandler, RawNameTokens)
{
    // The digits at the end of the name are the number: leading zeros go, then it is padded to the
    // width, so "B0012345" gives 12345 at width 4 and 00012345 at width 8. Separators left at the
    // end of the name part are dropped. No digits count as 0, which is "0000" at width 4 and empty
    // at width 0.
    const struct {
        const char* fShortName;
        int32_t fDigits;
        const char* fName;
        const char* fNumber;
    } cases[] = {
        {"B0012345", 4, "B", "12345"},
        {"B0012345", 8, "B", "00012345"},
        {"IMG_0042", 4, "IMG", "0042"},
        {"Portrait _-", 4, "Portrait", "0000"},
        {"Studio", 0, "Studio", ""},
        {"0042", 4, "", "0042"},
        // A run too long for any integer is written as it stands.
        {"X_000123456789012345678901234567890", 4, "X", "123456789012345678901234567890"},
        // A stored width beyond ten digits is taken as ten.
        {"C7", 1000000, "C", "0000000007"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fShortName);
        CExportNameHandler handler;
        // The sequence width also sets the width of the raw number.
        handler.fSequenceDigits = c.fDigits;
        const auto document = Document(c.fShortName);
        handler.SetValues(document.get(), nullptr);
        EXPECT_EQ(handler.fValues[kRawName], c.fName);
        EXPECT_EQ(handler.fValues[kRawNumber], c.fNumber);
        EXPECT_EQ(handler.fValues[kFullRawName], c.fShortName);
        handler.fPattern = {kFullRawName};
        EXPECT_EQ(handler.MakeName(document.get(), nullptr), c.fShortName);
    }
    // Without a document the raw tokens are empty.
    CExportNameHandler handler;
    for (const char* key : {kRawName, kRawNumber, kCaptureDate, kFullRawName})
        EXPECT_EQ(handler.fValues[key], "") << key;
}

TEST_F(TokenNameHandler, Composition)
{
    CExportNameHandler handler;
    const auto document = Document("IMG_0042");
    // Characters unfit for a file name are replaced in the token's value: the colon becomes a dot
    // and the slash a dash.
    handler.fNameText = "10:30 a/b";
    handler.fPattern = {kNameText, "_", kRawName, "-", kRawNumber, " ", kSequence};
    EXPECT_EQ(handler.MakeName(document.get(), nullptr), "10.30 a-b_IMG-0042 0001");
    // An entry that is no token key is written out as literal text.
    handler.fPattern = {"ProcessedCrop"};
    EXPECT_EQ(handler.MakeName(document.get(), nullptr), "ProcessedCrop");
    EXPECT_EQ(handler.GetTokenText("a:b/c"), "a.b-c");
    handler.fPattern.clear();
    EXPECT_EQ(handler.ComposeName(), "");
}

TEST_F(TokenNameHandler, SequenceTexts)
{
    // The width is a minimum, so 10000 keeps its five digits at width 4. Zero at a width of 0 or
    // less gives no text at all, while 7 still shows. Widths above ten count as ten, and a
    // negative number is not padded.
    const struct {
        int32_t fDigits;
        int64_t fNumber;
        const char* fText;
    } cases[] = {
        {4, 7, "0007"},        {4, 9999, "9999"},
        {4, 10000, "10000"},   {0, 0, ""},
        {0, 7, "7"},           {-3, 0, ""},
        {1, 0, "0"},           {10, 7, "0000000007"},
        {12, 7, "0000000007"}, {INT32_MAX, INT32_MAX, "2147483647"},
        {4, -5, "-5"},
    };
    CExportNameHandler handler;
    for (const auto& c : cases) {
        handler.fSequenceDigits = c.fDigits;
        EXPECT_EQ(handler.FormatSequence(c.fNumber), c.fText) << c.fDigits << " " << c.fNumber;
    }

    // A new handler has used number 0 already: its first name shows 1.
    CExportNameHandler counting;
    counting.fPattern = {kSequence};
    EXPECT_EQ(counting.MakeName(nullptr, nullptr), "0001");
    EXPECT_EQ(counting.MakeName(nullptr, nullptr), "0002");
    // Without auto-increment the next number is shown but not used up: 3 follows 2, and then 3
    // comes again.
    counting.fAutoIncrement = false;
    EXPECT_EQ(counting.MakeName(nullptr, nullptr), "0003");
    EXPECT_EQ(counting.MakeName(nullptr, nullptr), "0003");
    counting.fSequenceNumber = INT32_MAX;
    counting.fAutoIncrement = true;
    EXPECT_EQ(counting.MakeName(nullptr, nullptr), "2147483647");
    EXPECT_EQ(counting.MakeName(nullptr, nullptr), "2147483647");   // never wraps
}

TEST_F(TokenNameHandler, HighestSequenceNumber)
{
    CExportNameHandler handler;
    handler.fPattern = {"P", kSequence, "S"};
    // A name counts if prefix, suffix and digit width all fit the pattern. P0007S and P0012S do;
    // P12S has too few digits at width 4, PabcdS has none, and the last two differ in prefix or
    // suffix.
    EXPECT_EQ(handler.FindHighestSequenceNumber({"P0007S", "P0012S", "P12S", "PabcdS", "Q0099S", "P0099T"}), 12);
    EXPECT_EQ(handler.FindHighestSequenceNumber({}), 0);
    EXPECT_EQ(handler.FindHighestSequenceNumber({"P12S"}), 0);
    handler.fSequenceDigits = 10;
    // Ten digits can exceed a 32-bit integer, so the result is held at the maximum.
    EXPECT_EQ(handler.FindHighestSequenceNumber({"P9999999999S"}), INT32_MAX);
    handler.fPattern = {"P", "S"};
    EXPECT_EQ(handler.FindHighestSequenceNumber({"P0007S"}), 0);
    // Token values count as they stand.
    const auto document = Document("B0012345");
    // The values must be set before the search, which compares names with "B0012345_" as prefix.
    // That rules out the 099 of another document, and "_7" is too short for width 3.
    handler.SetValues(document.get(), nullptr);
    handler.fSequenceDigits = 3;
    handler.fPattern = {kFullRawName, "_", kSequence};
    EXPECT_EQ(handler.FindHighestSequenceNumber({"B0012345_041", "B0012346_099", "B0012345_7"}), 41);
}

TEST_F(TokenNameHandler, CaptureNames)
{
    CCaptureNameHandler handler;
    handler.fPattern = {kNameText, "_", kSequence};
    // The text passed in serves as the name text for this call, whereas MakeNameWithStoredText
    // uses fNameText. Both draw on one counter, hence 0001 and then 0002.
    EXPECT_EQ(handler.MakeName("Base", nullptr), "Base_0001");
    handler.fNameText = "Stored";
    EXPECT_EQ(handler.MakeNameWithStoredText(nullptr), "Stored_0002");
    // Empties the log so that the checks below see just what SetTokenValue writes.
    TakeLogEntries();
    for (const int32_t token : {0, 6}) {
        handler.SetTokenValue(token, "x");
        EXPECT_TRUE(LogHas(TakeLogEntries(), "Attempt to use invalid token in CaptureNameHandler: " +
                                                 CExportNameHandler().GetTokenKey(token) +
                                                 " - key no: " + std::to_string(token)));
    }
    EXPECT_FALSE(handler.HasToken(kRawName));
    EXPECT_FALSE(handler.HasToken(kFullRawName));
    EXPECT_EQ(handler.GetTokenCount(), 3);
    const CCaptureNameHandler copy(handler);
    EXPECT_EQ(copy.fSequenceNumber, handler.fSequenceNumber);
    EXPECT_EQ(copy.fPattern, handler.fPattern);
}

// Under a pinned locale and time zone: the custom pattern counts only with date style 5, so the
// import's handler (styles 1 and 0 with the pattern set) shows the short date.
TEST_F(TokenNameHandler, Dates)
{
    fEnvironment.Set("LC_ALL", "C");
    fEnvironment.Set("TZ", "UTC0");
    const CDateTime capture(2024, 3, 7, 9, 5, 3, CDateTime::kUnknownGMTOffset);
    const auto document = Document("B0012345", capture);
    CExportNameHandler handler;
    handler.fPattern = {kCaptureDate};
    // Case tells month from minute: MM gives 03 and mm gives 05 for this capture time.
    handler.fCustomDateFormat = "YYYY-MM-DD hh.mm.ss";
    EXPECT_EQ(handler.MakeName(document.get(), nullptr), "03-07-24");
    handler.fDateFormat = CTokenNameHandler::kCustomDateStyle;
    EXPECT_EQ(handler.MakeName(document.get(), nullptr), "2024-03-07 09.05.03");
    handler.fPattern = {"Date"};
    const CDateTime naming(2025, 12, 31, 23, 59, 58, CDateTime::kUnknownGMTOffset);
    // The "Date" token takes the time passed to MakeName, not the document's capture date, and is
    // empty when none is passed.
    EXPECT_EQ(handler.MakeName(document.get(), &naming), "2025-12-31 23.59.58");
    EXPECT_EQ(handler.MakeName(document.get(), nullptr), "");
}
