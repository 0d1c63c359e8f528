// The raw document: which files it accepts, what a read-only open leaves behind, its scoped
// opens, the raw-data test and the capture values with their sources and fallbacks.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "RawDocumentSupport.h"
#include "TiffFixtures.h"
#include "UGeometry.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStreamFactory.h"
#include "UX12_ImageData.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// A small RGB TIFF: its Make and any further entries.
std::vector<uint8_t> SmallTiff(const std::string& make, std::vector<sEntry> extra = {})
{
    // The list is taken by value, so adding the Make and moving the list on leaves the caller's
    // entries untouched. The Make goes in last, after the caller's extras.
    extra.push_back(Ascii(kMake, make));
    return MakeRgb(false, 4, 3, 8, 3, std::move(extra)).Bytes();
}

// A document that has not read its file yet.
std::unique_ptr<CRawImageFile> Unread(const std::string& path)
{
    // The second argument is true where a test calls Open itself and wants that to be the first
    // access. Tests that look at a file's content straight after construction pass false instead.
    return std::make_unique<CRawImageFile>(CFileSpec(path.c_str()), true, 0);
}

// Sets a numeric debug key on the manager installed for the test. The fallback test uses it
// halfway through, once the plain values have been checked, because the keys it sets change what
// the same documents log or return from then on.
std::string Setting(CDebugManager& manager, const char* name, double value)
{
    std::string key = name;
    manager.SetKey(key, false, value);
    return key;
}
}   // namespace

// Each row pairs a file name with content, so that extension and Make are judged apart. A foreign
// Make passes with .vxf or .KVW but not with the mixed case .Vxf, while the known Make passes
// under .Vxf, .tif and .dng alike.
TEST(RawImageFile, AcceptsFilesByExtensionOrMake)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    // These two files differ in nothing but the Make, so a different result under the same
    // extension can come from the Make alone.
    const std::vector<uint8_t> foreign = SmallTiff("Kimbrel");
    const std::vector<uint8_t> ours = SmallTiff("Quellmarin");
    // This file and the next both carry the DNG version entry 50706 and the known Make. The one
    // difference is entry 34152, and it turns the result from 0 into -1.
    const std::vector<uint8_t> export_ =
        SmallTiff("Quellmarin", {Entry(50706, eTiffByte, {1, 4, 0, 0}), Long(34152, {0})});
    const std::vector<uint8_t> dng = SmallTiff("Quellmarin", {Entry(50706, eTiffByte, {1, 4, 0, 0})});
    // Sixteen bytes are more than the eight of a TIFF header, so the file is refused for what it
    // holds and not for being too short. Its accepted extension does not help it.
    const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'T', 'I', 'F', 'F', '\n', 0, 0, 0, 0, 0};
    const struct {
        const char* fName;
        const std::vector<uint8_t>* fBytes;
        // Open gives 0 for an accepted file, -1 for one that exists but is refused and -2 for one
        // that is not there.
        int16_t fResult;
    } cases[] = {
        {"a.vxf", &foreign, 0}, {"a.tif", &foreign, -1}, {"b.KVW", &foreign, 0},  {"c.Vxf", &foreign, -1},
        {"d.Vxf", &ours, 0},    {"e.tif", &ours, 0},     {"f.dng", &export_, -1}, {"g.dng", &dng, 0},
        {"h.vxf", &text, -1},   {"i.vxf", nullptr, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        // Without bytes the name is turned into a path but nothing is written, which makes the
        // missing file of the last row.
        const std::string path = c.fBytes ? folder.Write(c.fName, *c.fBytes) : folder.Path(c.fName);
        auto document = Unread(path);
        // The second round repeats the call on the same document. An accepted file must report
        // success again while it is already open, and a refused one must give the same code again
        // and still hold no stream.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(document->Open(true), c.fResult);
            EXPECT_EQ(document->IsOpen(), c.fResult == 0);
            EXPECT_EQ(document->GetStream() != nullptr, c.fResult == 0);
        }
        // Close also runs for the refused rows, where there is nothing to close, and must leave
        // the same state as after a successful open.
        document->Close();
        EXPECT_FALSE(document->IsOpen());
        EXPECT_EQ(document->GetStream(), nullptr);
    }
}

// The stream factory throws while the file is being opened. The exception must end inside Open,
// which turns it into -1 and a log entry, so callers have a result to test and nothing to catch.
TEST(RawImageFile, AnExceptionInsideOpenIsLoggedAndLeavesNothingOpen)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("a.vxf", SmallTiff("Quellmarin"));
    // The factory is declared before the object that installs it, so it is destroyed after that
    // object and the installed pointer does not outlive its target.
    CRecordingFactory throwing;
    throwing.fThrow = true;
    CInstalledFactory installed(&throwing);
    auto document = Unread(path);
    // Takes away what was logged so far, so that the entry found below can come only from the Open
    // in between.
    TakeLogEntries();
    EXPECT_EQ(document->Open(true), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFile::Open - catch " + path));
    EXPECT_FALSE(document->IsOpen());
    EXPECT_EQ(document->GetStream(), nullptr);
    // The file spec keeps its creator of 0: a failed open must not mark the file as recognised.
    EXPECT_EQ(document->GetFileSpec().GetCreator(), 0);
}

// One document and one file go through all the steps up to the reload, and each step starts from
// the open state and the file content that the step before left. Moving a step changes what the
// later ones check.
TEST(RawImageFile, ScopedOpensLeaveTheDocumentAsTheyFoundItOrOpenForWriting)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    // Entry 305 holds a string that the test can change later, to see which edits reach the disk.
    const std::vector<uint8_t> bytes = SmallTiff("Quellmarin", {Ascii(305, "first")});
    const std::string path = folder.Write("a.vxf", bytes);

    auto document = Unread(path);
    {
        // The document is closed here, so the scoped object opens it and its destructor has to
        // close it again. The check after the block sees that.
        CRawImageFile::CTempOpen read(document.get(), true);
        EXPECT_FALSE(read.Failed());
        EXPECT_TRUE(document->IsOpen());
    }
    EXPECT_FALSE(document->IsOpen());

    // A writer reopens a read-only open; the document stays open for writing.
    ASSERT_EQ(document->Open(true), 0);
    // Clears the log after the plain read-only open, so that both messages about reopening belong
    // to the scoped write open.
    TakeLogEntries();
    {
        // False asks for write access, which the current read-only open cannot give. Unlike the
        // scoped read above, leaving this block does not bring back the earlier state.
        CRawImageFile::CTempOpen write(document.get(), false);
        EXPECT_FALSE(write.Failed());
    }
    const std::vector<std::string> reopened = TakeLogEntries();
    EXPECT_TRUE(LogHas(reopened, "Reopen needed (tp)"));
    EXPECT_TRUE(LogHas(reopened, "CTempOpen(tp) - Reopen " + document->GetPath()));
    EXPECT_TRUE(document->IsOpen());
    EXPECT_EQ(document->GetFileSpec().GetAccessMode(), CFileSpec::kAccessReadWrite);
    // A reader on a write open changes nothing.
    {
        // The destructor must leave alone an open that this object did not make. Closing here
        // would end the write access that the next step needs to store its edit.
        CRawImageFile::CTempOpen read(document.get(), true);
    }
    EXPECT_TRUE(document->IsOpen());
    EXPECT_EQ(document->GetFileSpec().GetAccessMode(), CFileSpec::kAccessReadWrite);

    // A changed tree reaches the file only from a write open.
    document->GetImageFileDirectory()->SetStringTag(305, "second");
    // Closing from a write open stores the changed tree. The document is then opened again, so
    // \"second\" is read from the file and not from the tree that was edited.
    document->Close();
    ASSERT_EQ(document->Open(true), 0);
    EXPECT_EQ(document->GetImageFileDirectory()->GetStringTag(305), "second");
    // The file is recorded before the next edit. Comparing all its bytes afterwards shows more
    // than the string would: the read-only close must not write anything at all.
    const std::vector<uint8_t> written = ReadBytes(path);
    document->GetImageFileDirectory()->SetStringTag(305, "third");
    document->Close();
    EXPECT_EQ(ReadBytes(path), written);

    // A read-only open asked of a write open closes it and opens it again read only.
    ASSERT_EQ(document->Open(false), 0);
    // The document is open for writing at this point. Success alone would not show a change of
    // access, so the access mode is checked as well.
    ASSERT_EQ(document->Open(true), 0);
    EXPECT_EQ(document->GetFileSpec().GetAccessMode(), CFileSpec::kAccessReadOnly);

    // A reload opens and closes again; without a source record the document is a capture.
    auto reloaded = Unread(path);
    // An unread document reports source type 2. After the reload the answer comes from the file
    // and is 1, so callers must not take the early value as final.
    EXPECT_EQ(reloaded->GetSourceType(), 2);
    EXPECT_EQ(reloaded->Reload(), 0);
    EXPECT_FALSE(reloaded->IsOpen());
    EXPECT_EQ(reloaded->GetSourceType(), 1);

    // A kept write open lasts beyond the operations until the document goes.
    auto kept = Unread(path);
    // This call opens the file at once, without an Open before it. The scoped read that follows
    // must not close it when it ends.
    kept->KeepOpenForWrite();
    EXPECT_TRUE(kept->IsOpen());
    {
        CRawImageFile::CTempOpen read(kept.get(), true);
    }
    EXPECT_TRUE(kept->IsOpen());
}

// A document built on a stream has no path to open again, so closing it must not cost it the
// stream. A document built on a path does lose its stream in Close.
TEST(RawImageFile, AMemoryStreamDocumentIsClosedButKeepsItsStream)
{
    CInstalledStreamFactory factory;
    std::vector<uint8_t> bytes = SmallTiff("Kimbrel");
    auto stream = StreamOver(bytes);
    // The bare pointer is kept for comparison because the document takes over ownership in the
    // next line. It is valid only as long as the document lives.
    CStream* held = stream.get();
    auto document = std::make_unique<CRawImageFile>(stream.release());
    // IsOpen follows calls to Open, not the presence of a stream: here the stream is already there
    // and the answer is still false.
    EXPECT_FALSE(document->IsOpen());
    EXPECT_EQ(document->GetStream(), held);
    EXPECT_EQ(document->GetKind(), kRawDocumentFile);
    EXPECT_EQ(document->Open(true), 0);   // the stream's own file: any Make
    document->Close();
    EXPECT_EQ(document->GetStream(), held);
    document.reset();   // deletes the stream
}

// Raw data counts as present when entry 46275 stands together with one of the two thumbnail
// entries in a file without a sub-directory. The log message is a separate outcome: raw data
// without a thumbnail gives false silently, the other refusals are logged.
TEST(RawImageFile, ContainsRawDataOfOldLayoutFiles)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const sEntry rawData = Entry(46275, eTiffUndefined, {1, 2, 3, 4, 5, 6, 7, 8});
    const sEntry thumbnail = Entry(50458, eTiffUndefined, {3, 0, 1, 0, 1, 0, 9, 9, 9});
    const sEntry oldThumbnail = Entry(46273, eTiffUndefined, {9, 9, 9, 9, 9, 9});

    // The sub-directory is added first because the main directory needs its offset as an entry
    // value. SetFirstIFD then makes the file start at the main directory, although it was added
    // second.
    CTiffBytes withSubIfd(false);
    const uint32_t sub = AddRgb(withSubIfd, 2, 2, 8, 2);
    const uint32_t main =
        AddRgb(withSubIfd, 4, 3, 8, 3, {Ascii(kMake, "Quellmarin"), Long(kTESubIFD, {sub}), rawData, thumbnail});
    withSubIfd.SetFirstIFD(main);

    const struct {
        const char* fName;
        std::vector<uint8_t> fBytes;
        bool fRaw;
        bool fMessage;
    } cases[] = {
        {"new.vxf", SmallTiff("Quellmarin", {rawData, thumbnail}), true, false},
        {"old.vxf", SmallTiff("Quellmarin", {rawData, oldThumbnail}), true, false},
        {"bare.vxf", SmallTiff("Quellmarin", {rawData}), false, false},
        {"none.vxf", SmallTiff("Quellmarin", {thumbnail}), false, true},
        {"sub.vxf", withSubIfd.Bytes(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        const std::string path = folder.Write(c.fName, c.fBytes);
        // The log is emptied for each row, since a message left by an earlier file could hide a
        // wrong result for this one.
        TakeLogEntries();
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        ASSERT_FALSE(document.IsOpenFailed());
        EXPECT_EQ(document.ContainsRawData(), c.fRaw);
        // Asking for raw data may need the file, but the document must be closed again afterwards.
        EXPECT_FALSE(document.IsOpen());
        // The message names the file without its extension, so the last four characters are cut
        // off: \"sub.vxf\" has seven and leaves \"sub\".
        const std::string name = std::string(c.fName).substr(0, std::string(c.fName).size() - 4);
        // The comparison works in both directions, so a message for a file that should stay silent
        // fails the test as well.
        EXPECT_EQ(LogHas(TakeLogEntries(), "No raw data in " + name), c.fMessage);
    }
}

// The accepted form has exactly 19 characters with colons in the date and a space before the time.
// The refused rows each break one rule: dashes, a letter O among the digits, a T as separator, one
// character too few and one too many.
TEST(RawImageFile, DateTimeTagTakesOnlyTheDigitForm)
{
    const struct {
        const char* fText;
        bool fOk;
    } cases[] = {
        {"2026:05:14 10:30:07", true},  {"2026-05-14 10:30:07", false}, {"2026:05:14 1O:30:07", false},
        {"2026:05:14T10:30:07", false}, {"2026:05:14 10:30:0", false},  {"2026:05:14 10:30:07 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fText);
        // The header is made with new and passed to the document by bare pointer. The test does
        // not delete it.
        auto* header = new CRawTiffHeader;
        ASSERT_TRUE(header->SetStringTag(kIfd0, kDateTime, c.fText));
        // A document built from a header, a path and an index counts as camera storage, so its
        // kind and creator are set without a file being opened.
        CRawImageFile document(header, "/card/CF000001.KVW", 3);
        EXPECT_EQ(document.GetKind(), kRawDocumentCameraStorage);
        EXPECT_EQ(document.GetCaptureIndex(), 3);
        EXPECT_EQ(document.GetFileSpec().GetCreator(), kCameraStorageCreator);
        CDateTime date;
        EXPECT_EQ(document.ReadDateTimeTag(date), c.fOk);
        if (c.fOk) {
            EXPECT_EQ(date.GetYear(), 2026);
            EXPECT_EQ(date.GetSecond(), 7);
            // The capture date and the file date are checked besides the parsed value, since both
            // must follow the same tag. Different parts are taken from each: minute 30 from one,
            // hour 10 from the other.
            EXPECT_EQ(document.GetCaptureDate().GetMinute(), 30);
            EXPECT_EQ(document.GetFileDate().GetHour(), 10);
        }
    }
    // This document is made from a spec, an ID and a date and has no raw header, so there is no
    // tag to read and the call must fail cleanly.
    CRawImageFile none(CFileSpec("/x/a.vxf"), uint64_t(5), CDateTime());
    CDateTime date;
    EXPECT_FALSE(none.ReadDateTimeTag(date));
    EXPECT_TRUE(none.IsMadeFromDate());
    EXPECT_EQ(none.GetImageUniqueID(), 5u);
}

TEST(RawImageFile, CaptureValuesFallBackWithoutTheirSources)
{
    CInstalledDebugManager<> manager;
    // Neither a white level nor a capture record.
    CRawImageFile bare(new CRawTiffHeader, "/card/a.kvw", 0);
    // The first document has a header without entries, this one has no header at all. The loop
    // expects the same defaults from both, so the getters must cope with a missing header as well
    // as a missing tag.
    CRawImageFile dated(CFileSpec("/x/b.vxf"), uint64_t(0), CDateTime());
    for (CRawImageFile* document : {&bare, &dated}) {
        EXPECT_EQ(document->GetIsoGain(), 1.0);
        EXPECT_EQ(document->GetAnalogGain(), 1.0);
        EXPECT_EQ(document->GetISO(), 50);
        EXPECT_EQ(document->GetAsShotColorTemperature(), 5000);
        EXPECT_EQ(document->GetFilmCurve(), 6);
        EXPECT_EQ(document->GetPreviewType(), 3);
        EXPECT_EQ(document->GetSensitivityGain(), 1.0);
        // In degrees Celsius -274 lies below absolute zero, so it cannot be mistaken for a
        // measured value.
        EXPECT_EQ(document->GetSensorTemperature(), -274);
        EXPECT_EQ(document->GetIntegrationSeconds(), -1);
    }
    // Orientation, CCD type and shot count are checked for the document without a header only.
    EXPECT_EQ(dated.GetOrientation(), -1);
    EXPECT_EQ(dated.GetCCDType(), 0);
    EXPECT_EQ(dated.GetShotCount(), 1);

    // 1/125 s without a timing tag.
    ASSERT_TRUE(bare.SetExposureTime((1u << 16) | 125));
    // The exposure time packs a fraction, numerator in the upper 16 bits and denominator in the
    // lower: 1/125 is 0.008 s. The expected 0.133 s shows that 0.125 s is added when no timing tag
    // gives the measured time.
    EXPECT_NEAR(bare.GetIntegrationSeconds(), 0.133, 1e-12);

    // Each fallback says so while the gain log is on.
    Setting(manager.fManager, "LogGain", 1);
    TakeLogEntries();
    // Switching the log on must not change the value, so the gain is checked again along with the
    // messages.
    EXPECT_EQ(bare.GetIsoGain(), 1.0);
    EXPECT_EQ(dated.GetIsoGain(), 1.0);   // the header-less document has no record at all
    const std::vector<std::string> log = TakeLogEntries();
    // The entries of both calls are taken together, so these checks show that each message was
    // written, not which document wrote it.
    EXPECT_TRUE(LogHas(log, "CRawImageFile::GetIsoGain() GetWhiteLevel() returned false wl=65535 reverting to "
                            "GetIsoValueBasedIsoGain() -> 1"));
    EXPECT_TRUE(LogHas(log, "CRawImageFile::GetIsoValueBasedIsoGain(): SourceInfo is NULL -> returning fallback"));

    // The debug key replaces every document's ISO.
    Setting(manager.fManager, "fakeIso", 400);
    EXPECT_EQ(bare.GetISO(), 400);
    EXPECT_EQ(dated.GetISO(), 400);
}

// The kind of code and its last digit both matter. 0xA003 and 0xB003 give 5500, but 0x2003 and
// 0xC003 end in the same digit and give 5000, which is also the answer without any code.
TEST(RawImageFile, ColourTemperatureOfTheWhiteBalanceCode)
{
    const struct {
        int32_t fCode;
        int32_t fKelvin;
    } cases[] = {{0xA000, 2850}, {0xA003, 5500}, {0xA005, 7500}, {0xA006, 5000},
                 {0x2003, 5000}, {0xB003, 5500}, {0xC003, 5000}};
    for (const auto& c : cases) {
        auto* header = new CRawTiffHeader;
        header->SetIntegerTag(kMakerNoteIfd, kWhiteBalanceMaker, c.fCode, eTiffLong);
        CRawImageFile document(header, "/card/a.kvw", 0);
        EXPECT_EQ(document.GetAsShotColorTemperature(), c.fKelvin) << std::hex << c.fCode;
    }
    // The code alone would give 5500, as in the table. The manual temperature stands beside it and
    // must win.
    auto* manual = new CRawTiffHeader;
    manual->SetIntegerTag(kMakerNoteIfd, kWhiteBalanceMaker, 0xA003, eTiffLong);
    manual->SetIntegerTag(kMakerNoteIfd, kManualColorTemperatureMaker, 4321, eTiffLong);
    EXPECT_EQ(CRawImageFile(manual, "/card/b.kvw", 0).GetAsShotColorTemperature(), 4321);
}

// Width and height swap when the image is turned by 90 or 270 degrees. Orientation tag 6 stands
// for 90 degrees, 3 for 180 and 8 for 270. CCD type 4 takes 90 off the relative angle, so 6 gives
// 0 and 8 gives 270 - 90 = 180, but the size still follows the tag.
TEST(RawImageFile, SizesTurnWithTheOrientationButNotForMergedMultiShots)
{
    const struct {
        int32_t fFormat;
        int32_t fShots;
        int32_t fCCD;
        int32_t fOrientationTag;
        int32_t fWidth, fHeight;
        int32_t fRelative;
    } cases[] = {
        {kRawFormatRGB16, 4, 9, 6, 40, 30, 90},   // merged multi-shot: stored turned
        {kRawFormatMosaic, 1, 9, 6, 30, 40, 90},
        {kRawFormatMosaic, 1, 4, 6, 30, 40, 0},   // a sensor mounted at 90 degrees
        {kRawFormatMosaic, 1, 4, 8, 30, 40, 180},
        {kRawFormatMosaic, 1, 9, 3, 40, 30, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.fFormat << " orientation " << c.fOrientationTag);
        auto* header = new CRawTiffHeader;
        ASSERT_TRUE(CRawImageFileData::SetDataFormat(header, c.fFormat, false));
        // The crop runs from 2 to 42 and from 1 to 31, which makes the 40 x 30 of the table. The
        // image size comes from this crop, not from the 50 x 35 stored below.
        ASSERT_TRUE(CRawImageFileData::SetRawCrop(header, CXRect(2, 1, 42, 31)));
        ASSERT_TRUE(header->SetIntegerTag(kIfd0, kOrientation, c.fOrientationTag, eTiffShort));
        ASSERT_TRUE(header->SetIntegerTag(kMakerNoteIfd, kCCDTypeMaker, c.fCCD, eTiffLong));
        ASSERT_TRUE(header->SetIntegerTag(kRawIfd, kImageWidth, 50, eTiffLong));
        ASSERT_TRUE(header->SetIntegerTag(kRawIfd, kImageLength, 35, eTiffLong));
        // Single-shot rows leave the tag out, so the shot count of 1 is also checked as the answer
        // for a missing tag.
        if (c.fShots > 1) {
            ASSERT_TRUE(header->SetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, &c.fShots, 1, eTiffLong));
        }
        CRawImageFile document(header, "/card/a.kvw", 0);
        int32_t width = 0, height = 0;
        document.GetImageSize(width, height);
        EXPECT_EQ(width, c.fWidth);
        EXPECT_EQ(height, c.fHeight);
        // A width of 30 means the table expects the two sides swapped. The stored size must then
        // swap in the same way, from 50 x 35 to 35 x 50, or the crop would not fit its frame.
        const bool turned = c.fWidth == 30;
        EXPECT_EQ(document.GetStoredWidth(), turned ? 35 : 50);
        EXPECT_EQ(document.GetStoredHeight(), turned ? 50 : 35);
        EXPECT_EQ(document.GetRelativeOrientation(), c.fRelative);
        EXPECT_EQ(document.GetComponentCount(), c.fFormat == kRawFormatRGB16 ? 3 : 1);
        EXPECT_EQ(document.GetShotCount(), c.fShots);
    }
}

TEST(RawImageFile, SingleTagsReadBackWhatWasWritten)
{
    // The pointer is kept after the document has been given the header, so that the test can look
    // at the stored text itself and not just at the document's own getter.
    auto* header = new CRawTiffHeader;
    CRawImageFile document(header, "/card/a.kvw", 0);

    // The 64-bit ID is stored as 32 hexadecimal digits. It fills the last 16, the first 16 are
    // zeros, and reading must give back the same number.
    ASSERT_TRUE(document.SetImageUniqueID(0x0123456789ABCDEFull));
    char text[64] = {};
    ASSERT_TRUE(header->GetStringTag(kExifIfd, kImageUniqueID, text, sizeof text));
    EXPECT_STREQ(text, "00000000000000000123456789ABCDEF");
    EXPECT_EQ(document.GetImageUniqueID(), 0x0123456789ABCDEFull);

    // Correction values are kept by number. The second call adds an entry beside the first, 9 is
    // then found with its own value, and the number 8 that was not stored is reported as missing.
    EXPECT_TRUE(document.SetCorrectionInfo(7, 70));
    EXPECT_TRUE(document.SetCorrectionInfo(9, 90));
    int32_t value = 0;
    EXPECT_TRUE(document.GetCorrectionInfo(9, value));
    EXPECT_EQ(value, 90);
    EXPECT_FALSE(document.GetCorrectionInfo(8, value));

    uint8_t imprints[34];
    // The letters start again at A after 26, so all 34 bytes are printable and a shift within the
    // block would show.
    for (int i = 0; i < 34; ++i)
        imprints[i] = uint8_t('A' + i % 26);
    ASSERT_TRUE(document.SetImprints(imprints));
    uint8_t back[34] = {};
    ASSERT_TRUE(document.GetImprints(back));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 34), std::vector<uint8_t>(imprints, imprints + 34));

    const double gains[3] = {2, 1, 4};
    EXPECT_TRUE(document.SetAsShotNeutral(gains));
    // One zero among the three gains is enough for the call to refuse the whole set.
    const double zero[3] = {2, 0, 4};
    EXPECT_FALSE(document.SetAsShotNeutral(zero));
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(document.SetColorMatrix(identity, 2));
    // The same matrix is accepted for number 2 and refused for number 3, so it is the number that
    // is checked here.
    EXPECT_FALSE(document.SetColorMatrix(identity, 3));

    EXPECT_TRUE(document.SetBackModel(21));
    EXPECT_EQ(document.GetBackModel(), 21);
    // The value has bits 32 and 10 set. Storing it in 32 bits would lose the upper one and read
    // back as 0x400.
    EXPECT_TRUE(document.SetRawCorrectionFlags(0x100000400ull));
    EXPECT_EQ(document.GetRawCorrectionFlags(), 0x100000400ull);
    EXPECT_TRUE(document.SetHostRevision("7.1"));
    EXPECT_EQ(document.GetHostRevision(), "7.1");
    EXPECT_TRUE(document.SetIRFilter(2));
    EXPECT_EQ(document.GetIRFilter(), 2);
    EXPECT_TRUE(document.SetModelName(145));
    EXPECT_EQ(document.GetModelIndex(), 145);
    // The first value is in milliseconds, so 1500 gives 1.5 s, now without the 0.125 s of the
    // fallback. The last value holds 256 steps per degree, so 5120 gives 20.0.
    const int32_t timing[7] = {1500, 0, 0, 0, 0, 0, 20 * 256};
    EXPECT_TRUE(document.SetExposureTimingVariables(timing));
    EXPECT_EQ(document.GetIntegrationSeconds(), 1.5);
    EXPECT_EQ(document.GetSensorTemperature(), 20.0);
}

// The document is built from an image record and not from a header, so the getters have to answer
// from the record. There is no file behind it, and the image name stands in for the path.
TEST(RawImageFile, ADocumentOfACameraStorageImageTakesTheRecordsValues)
{
    CInstalledStreamFactory factory;
    auto* record = new CX12_ImageData;
    record->SetImageName("Picture_12");
    record->SetImageID(12);
    record->SetBackSN(0x1234);
    record->SetDate(CX12_Date(2025, 3, 4, 5, 6, 7));
    record->SetGeometry(120, 90, 3, 2, 87, 118);
    record->SetBackModel(20);
    record->SetApproval(3);
    record->SetExposureTime((1u << 16) | 60);
    CRawImageFile document(record);
    EXPECT_EQ(document.GetKind(), kRawDocumentCameraStorage);
    EXPECT_EQ(document.GetPath(), "Picture_12");
    EXPECT_EQ(document.GetFileSpec().GetAccessMode(), CFileSpec::kAccessReadOnly);
    EXPECT_EQ(document.GetFileSpec().GetType(), kCameraStorageType);
    // The back's serial number forms the upper 32 bits and the image ID the lower. With 0x1234 and
    // 12 that makes 0x12340000000C, so equal image numbers from different backs stay apart.
    EXPECT_EQ(document.GetImageUniqueID(), (uint64_t(0x1234) << 32) | 12);
    EXPECT_EQ(document.GetCaptureDate().GetYear(), 2025);
    EXPECT_EQ(document.GetFileDate().GetSecond(), 7);
    EXPECT_EQ(document.GetApprovalLevel(), 3);
    EXPECT_TRUE(document.GetApprovedFlag());
    EXPECT_EQ(document.GetStoredWidth(), 120);
    EXPECT_EQ(document.GetExposureTime(), (1u << 16) | 60);
    EXPECT_EQ(document.GetCCDType(), 2);
    EXPECT_EQ(document.Open(true), 0);   // nothing to open on a camera's storage
    EXPECT_FALSE(document.IsOpen());
    EXPECT_FALSE(document.ContainsRawData());   // no preview

    auto* withPreview = new CX12_ImageData;
    withPreview->SetPreviewGeometry(1, 1);
    // With preview pixels present the answer of ContainsRawData changes to true. The record above
    // has none and gives false.
    withPreview->SetPreviewPixels(std::make_unique<uint8_t[]>(12));
    EXPECT_TRUE(CRawImageFile(withPreview).ContainsRawData());
    auto* older = new CX12_ImageData;
    // The approval level is the same 3 as above, but with back model 14 the document reports level
    // 0 and no approval, while model 20 passes it on.
    older->SetBackModel(14);
    older->SetApproval(3);
    CRawImageFile olderDocument(older);
    EXPECT_EQ(olderDocument.GetApprovalLevel(), 0);
    EXPECT_FALSE(olderDocument.GetApprovedFlag());
}

TEST(RawImageFile, IptcDatasetsBecomeXmpPropertiesOnlyWhenNoneIsSet)
{
    // The path does not exist and does not need to: a document made from an ID and a date lets the
    // import be tested in memory.
    CRawImageFile document(CFileSpec("/nowhere/a.vxf"), uint64_t(1), CDateTime());
    CIPTCHandler& iptc = document.GetIPTCHandler();
    iptc.AddTag(CTagIPTC(80, "Ann Author"));
    iptc.AddTag(CTagIPTC(116, "(c) 2026"));
    iptc.AddTag(CTagIPTC(120, "A caption"));
    // Keywords may repeat. Both entries of dataset 25 end up in one property, in the order they
    // were added: \"sea, rock\".
    iptc.AddTag(CTagIPTC(25, "sea"));
    iptc.AddTag(CTagIPTC(25, "rock"));
    // Date and time are two datasets but become one property, so 20260514 and 103007+0100 are
    // joined to 2026-05-14T10:30:07+01:00.
    iptc.AddTag(CTagIPTC(55, "20260514"));
    iptc.AddTag(CTagIPTC(56, "103007+0100"));
    CXMPData* xmp = document.GetXMPData();
    ASSERT_NE(xmp, nullptr);
    // The import works only on empty XMP data, so this has to hold before the call for the checks
    // below to mean anything.
    ASSERT_FALSE(xmp->HasAnyProperty());
    document.ImportIPTCIntoXMP();
    EXPECT_EQ(xmp->GetProperty(kXMPCreator), "Ann Author");
    EXPECT_EQ(xmp->GetProperty(kXMPRights), "(c) 2026");
    EXPECT_EQ(xmp->GetProperty(kXMPDescription), "A caption");
    EXPECT_EQ(xmp->GetProperty(kXMPSubject), "sea, rock");
    EXPECT_EQ(xmp->GetProperty(kXMPDateCreated), "2026-05-14T10:30:07+01:00");

    // The handler now holds a second caption, but the XMP data already has properties. The
    // repeated import must leave the first caption as it is.
    iptc.AddTag(CTagIPTC(120, "Another caption"));
    document.ImportIPTCIntoXMP();
    EXPECT_EQ(xmp->GetProperty(kXMPDescription), "A caption");

    // Without a date the property stays unset; without keywords dc:subject is an empty list.
    CRawImageFile undated(CFileSpec("/nowhere/b.vxf"), uint64_t(2), CDateTime());
    // A time without a date is not enough to build a date property.
    undated.GetIPTCHandler().AddTag(CTagIPTC(56, "1030"));
    undated.GetXMPData();
    undated.ImportIPTCIntoXMP();
    EXPECT_FALSE(undated.GetXMPData()->IsPropertySet(kXMPDateCreated));
    EXPECT_TRUE(undated.GetXMPData()->IsPropertySet(kXMPSubject));
    EXPECT_EQ(undated.GetXMPData()->GetProperty(kXMPSubject), "");
}
