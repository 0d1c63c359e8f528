// The browser model: its lists, order, selection, placeholders, approval, listener, thumbnail
// cache and job orders, through a platform class that records every call the model makes.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "UCaptureFlow.h"
#include "UExportJob.h"
#include "UImageCache.h"
#include "URawImageFile.h"
#include "URawImageFileController.h"
#include "UTaskManagerMac.h"
#include "UThumbnailHandlerMacNG.h"
#include "UX12_ImageData.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Counts the documents deleted, so that every removal is seen to delete once.
int32_t gDeleted = 0;

// A raw image file for the tests that needs no file on disk. The tests that check removals set
// gDeleted to 0 first and then compare totals. Placeholders made by the model itself are plain
// CRawImageFile objects, so their deletion does not show in the count.
class CCountedDocument : public CRawImageFile {
public:
    CCountedDocument(const std::string& path, int32_t rating, const CDateTime& date, uint64_t id)
        : CRawImageFile(CFileSpec(path.c_str()), true, 0)
    {
        // Every document has its XMP record, so that no rating is looked for in a file.
        auto* xmp = new CXMPData;
        // A rating of 0 leaves the property out altogether, so an unrated document has an XMP
        // record without a rating in it.
        if (rating > 0)
            xmp->SetProperty(kXMPRating, std::to_string(rating));
        // The exchange hands over the new record and gives back the one held before, which is then
        // the caller's to delete. Deleting a null result would be harmless.
        delete ExchangeXMPData(xmp);
        SetCaptureDateTime(date);
        SetImageUniqueID(id);
        // Tests of RemoveMissingFiles clear this flag through ClearPresentFlags. A document has to
        // start as present, as it would after a scan that found it.
        SetPresent(true);
    }
    ~CCountedDocument() override { ++gDeleted; }
};

// Makes a counted document at /f/<name>.vxf, the path by which the tests look it up again, while
// GetShortName gives back the bare name. The caller owns the result until AddFile or InsertFile
// hands it to a browser, whose removals then delete it.
CCountedDocument* Doc(const std::string& name, int32_t rating = 0, const CDateTime& date = CDateTime(),
                      uint64_t id = 0)
{
    return new CCountedDocument("/f/" + name + ".vxf", rating, date, id);
}

// Narrows each 16-bit unit to one char, which gives right UTF-8 for code points below 128 and for
// no others.
std::string Utf8(const std::u16string& text)
{
    return std::string(text.begin(), text.end());   // the names here are ASCII
}

// The platform class with every call the model makes to it recorded.
class CRecordingBrowser : public CThumbnailHandlerMacNG {
public:
    // With this prefix and a counter starting at 0, the capture paths come out as Image_00000,
    // Image_00001 and so on, which the placeholder tests rely on.
    CRecordingBrowser() { fNamer.fPrefix = u"Image_"; }
    // The flags follow the path as 1 or 0. An empty path leaves two spaces in a row, as in
    // "UpdateThumbnail  1 1", and the expected strings must keep both.
    void UpdateThumbnail(const CFileSpec& spec, bool dontRead, bool dontCreate) override
    {
        Record("UpdateThumbnail " + spec.GetPath() + (dontRead ? " 1" : " 0") + (dontCreate ? " 1" : " 0"));
    }
    // MakeName(true) moves the counter on, so each call uses up one number. A test can therefore
    // tell from the names how often the model asked for a path.
    void MakeCaptureFileSpec(CFileSpec& spec, int32_t flag) override
    {
        spec = CFileSpec(("/captures/" + Utf8(fNamer.MakeName(true)) + ".vxf").c_str());
        Record("MakeCaptureFileSpec " + std::to_string(flag));
    }
    void RefreshFull() override { Record("RefreshFull"); }
    bool ContainsFile(const CFileSpec& spec) override
    {
        Record("ContainsFile " + spec.GetPath());
        return true;
    }
    int32_t UpdateFolderInfo() override
    {
        Record("UpdateFolderInfo");
        return 3;
    }
    // Records first and then calls the CThumbnailHandler version by name, passing over the direct
    // base class. The model's own handling still runs, while any platform handling in between does
    // not.
    void FileDeleted(const CFileSpec& spec) override
    {
        Record("FileDeleted " + spec.GetPath());
        CThumbnailHandler::FileDeleted(spec);
    }
    void RefreshView() override { Record("RefreshView"); }
    void MakeItemVisible(int32_t position) override { Record("MakeItemVisible " + std::to_string(position)); }
    // The 7 is an arbitrary mark: the selection test expects SelectFiles to return it, which shows
    // that the answer of this call is passed on.
    int32_t MakeSelectionVisible() override
    {
        Record("MakeSelectionVisible");
        return 7;
    }

    void Record(const std::string& call) { fCalls.push_back(call); }
    // Hands out the calls and leaves the record empty, so each check covers just the calls since
    // the last one. Some tests call it and drop the result to forget the calls of their
    // preparation.
    std::vector<std::string> TakeCalls() { return std::exchange(fCalls, {}); }
    // These accessors return references to the live lists, so a later change to the model shows
    // through them. Take a copy, as Names does, to keep an earlier state.
    const std::vector<CRawImageFile*>& All() const { return fAllFiles; }
    const std::vector<CRawImageFile*>& Visible() const { return fVisibleFiles; }
    const std::vector<CRawImageFile*>& Pending() const { return fPendingCaptures; }
    int32_t ReadAheadNext() const { return fReadAheadNext; }
    int32_t ReadAheadPrevious() const { return fReadAheadPrevious; }
    // Stands in for a view that has scrolled: first and last are the positions from which
    // SortFiles sets the read-ahead.
    void SetShown(int32_t first, int32_t last) { fFirstShown = first, fLastShown = last; }
    void SetDeviceBrowser(bool on) { fIsDeviceBrowser = on; }
    int32_t ApprovalMask() const { return fApprovalMask; }
    // The documents stay the test's: the lists are emptied without deleting them.
    void LetGo()
    {
        // Needed when several browsers share the same documents, as in the comparison with the
        // independent model. The selection holds pointers to those documents too, so it is emptied
        // along with the lists.
        fVisibleFiles.clear();
        fAllFiles.clear();
        fSelection.clear();
    }

    CJobInfo fNamer;
    std::vector<std::string> fCalls;
};

// Turns a list into its short names, so that a failed comparison prints readable text instead of
// pointers. The documents must still be alive, so call it before anything that deletes them.
std::vector<std::string> Names(const std::vector<CRawImageFile*>& list)
{
    std::vector<std::string> names;
    for (CRawImageFile* document : list)
        names.push_back(document->GetShortName());
    return names;
}

// A full hour in March 2026 with the offset from GMT in seconds. The moment is the local time less
// the offset: Date(2, 9, -3600) is 9:00 plus one hour, the same moment as Date(2, 10).
CDateTime Date(int32_t day, int32_t hour, int32_t offset = 0)
{
    return CDateTime(2026, 3, uint8_t(day), uint8_t(hour), 0, 0, offset);
}

}   // namespace

// ---- Sorting ----

TEST(ThumbnailHandlerSort, OrderOfTheKindsWithEqualKeysKept)
{
    // One sort setting and the order it must give. The rating goes before the direction: "a",
    // rated 5, comes first both with descending names and with ascending dates, and the direction
    // applies only within equal ratings.
    struct sCase {
        const char* fWhat;
        int32_t fKind;
        bool fDescending;
        bool fByRating;
        std::vector<std::string> fOrder;
    };
    // b and B differ only in case and are dated the same moment at different offsets; c and C
    // have equal dates and offsets; "a" is rated 5 and dated last. Equal keys keep the order of
    // the list: c, B, a, C, b.
    const sCase cases[] = {
        {"names", 0, false, false, {"a", "B", "b", "c", "C"}},
        {"names descending", 0, true, false, {"c", "C", "B", "b", "a"}},
        {"dates", 1, false, false, {"B", "b", "c", "C", "a"}},
        {"dates descending", 1, true, false, {"a", "c", "C", "B", "b"}},
        {"rating, then names descending", 0, true, true, {"a", "c", "C", "B", "b"}},
        {"rating, then dates", 1, false, true, {"a", "B", "b", "c", "C"}},
        {"unsorted", 2, false, false, {"c", "B", "a", "C", "b"}},
    };
    // Each case gets a browser and documents of its own, since a list already sorted would change
    // what the equal keys and the changed result show.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fWhat);
        CRecordingBrowser browser;
        browser.AddFile(Doc("c", 0, Date(5, 10)));
        browser.AddFile(Doc("B", 0, Date(2, 10)));
        browser.AddFile(Doc("a", 5, Date(9, 10)));
        browser.AddFile(Doc("C", 0, Date(5, 10)));
        browser.AddFile(Doc("b", 0, Date(2, 9, -3600)));   // the same moment as B's date
        browser.SetSortKind(c.fKind);
        browser.SetSortDescending(c.fDescending);
        browser.SetSortByRating(c.fByRating);
        // First 4 and last 7 must give 3 and 8, one position outward on either side. There are
        // just five documents, so the expected values also show that the read-ahead is not cut to
        // the length of the list.
        browser.SetShown(4, 7);
        const bool changed = browser.SortFiles();
        EXPECT_EQ(Names(browser.Visible()), c.fOrder);
        EXPECT_EQ(Names(browser.All()), c.fOrder);
        // The return value tells whether the order changed. The starting order c, B, a, C, b
        // differs from the result of every case of kind 0 or 1, so just the unsorted kind 2
        // answers false.
        EXPECT_EQ(changed, c.fKind != 2);
        // The read-ahead starts beside what is shown, also when nothing was sorted.
        EXPECT_EQ(browser.ReadAheadNext(), 8);
        EXPECT_EQ(browser.ReadAheadPrevious(), 3);
        // Sorted once more, nothing changes.
        EXPECT_FALSE(browser.SortFiles());
    }
}

// The names stem + "b" and stem + "a" differ first at byte 256, past what is compared. They count
// as equal, keep the order in which they were added, and the sort reports no change.
TEST(ThumbnailHandlerSort, LongNamesCompareOnTheirFirst255Bytes)
{
    CRecordingBrowser browser;
    const std::string stem(255, 'x');
    browser.AddFile(Doc(stem + "b"));
    browser.AddFile(Doc(stem + "a"));
    EXPECT_FALSE(browser.SortFiles());
    EXPECT_EQ(browser.Visible()[0]->GetShortName(), stem + "b");
    // This name differs from the others at byte 255, the last one compared: 'a' against 'x'. It
    // therefore sorts to the front and the order changes.
    browser.AddFile(Doc(std::string(254, 'x') + "a"));
    EXPECT_TRUE(browser.SortFiles());
    EXPECT_EQ(browser.Visible()[0]->GetShortName(), std::string(254, 'x') + "a");
}

// 200 documents with many equal names (up to case), dates and ratings, sorted by the model and
// by an independent one on Python's stable sort, for every kind and direction.
TEST(ThumbnailHandlerSort, AgreesWithAnIndependentModel)
{
    // The fixed seed makes the documents the same on every run of a build, so that a failure can
    // be repeated.
    std::mt19937 random(124);
    // Gives a number from 0 to n - 1, so n must be positive.
    const auto pick = [&](int32_t n) { return int32_t(random() % uint32_t(n)); };
    const int32_t offsets[] = {0, 3600, -7200, CDateTime::kUnknownGMTOffset};
    std::ostringstream input;
    std::vector<CRawImageFile*> documents;
    for (int32_t i = 0; i < 200; ++i) {
        // The first letter is a, b or c and the second a or b, which makes six names apart from
        // case. Spread over 200 documents they give long runs of equal keys, where an unstable
        // sort would show.
        std::string name = std::string(1, char('a' + pick(3))) + std::string(1, char('a' + pick(2)));
        for (char& c : name)
            if (pick(2))
                c = char(std::toupper(static_cast<unsigned char>(c)));
        // About one name in ten gets 255 leading bytes, which pushes its two letters out of the
        // compared part. All these names then count as equal to each other.
        if (pick(10) == 0)
            name = std::string(255, 'q') + name;
        // Late days with hour 0 or 23 let the offset carry a moment into another day. For instance
        // hour 23 on the 27th at -7200 is hour 1 on the 28th in GMT, so comparing the local fields
        // alone would give a wrong order.
        const CDateTime date(2026, 2, uint8_t(27 + pick(3)), uint8_t(pick(2) * 23), 0, 0, offsets[pick(4)]);
        const int32_t rating = pick(3) == 0 ? 5 : pick(2);
        documents.push_back(Doc(name, rating, date));
        // One line for each document: name, date fields and rating, separated by tabs, in the
        // order of the list. The int() casts keep byte-sized fields from being written as
        // characters.
        input << documents.back()->GetShortName() << "\t" << date.GetYear() << " " << int(date.GetMonth()) << " "
              << int(date.GetDay()) << " " << int(date.GetHour()) << " 0 0 " << date.GetGMTOffset() << "\t"
              << rating << "\n";
    }
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    char pattern[] = "/tmp/zr-sortmodel-XXXXXX";
    const std::string folder = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(folder.empty());
    // The temporary stream is closed at the end of this statement, so the text is complete on disk
    // before a command reads it.
    std::ofstream(folder + "/documents.txt") << input.str();
    for (const int32_t kind : {0, 1, 2})
        for (const bool descending : {false, true})
            for (const bool byRating : {false, true}) {
                SCOPED_TRACE(std::to_string(kind) + (descending ? " descending" : "") + (byRating ? " rating" : ""));
                CRecordingBrowser browser;
                // All twelve combinations start from the same documents in the same order. Without
                // that the positions printed by the independent model would not refer to this
                // list.
                for (CRawImageFile* document : documents)
                    browser.AddFile(document);
                browser.SetSortKind(kind);
                browser.SetSortDescending(descending);
                browser.SetSortByRating(byRating);
                const bool changed = browser.SortFiles();
                // The model takes the kind and the two flags as arguments and the documents on
                // standard input. It prints positions in the input, in sorted order.
                const sCommandResult model =
                    RunCommand(std::string(kSystemPython) + " '" ZR_COMPARE_MODEL "' " + std::to_string(kind) + " " +
                               (descending ? "1" : "0") + " " + (byRating ? "1" : "0") + " < '" + folder +
                               "/documents.txt'");
                ASSERT_EQ(model.fStatus, 0) << model.fOutput;
                std::vector<CRawImageFile*> expected;
                std::istringstream lines(model.fOutput);
                // Each number read is an index into documents. at() throws for one outside the
                // list, so broken output ends the test instead of reading past the end.
                for (size_t position; lines >> position;)
                    expected.push_back(documents.at(position));
                // Pointers are compared, not names, so two documents with equal keys in swapped
                // places count as a difference.
                EXPECT_EQ(browser.Visible(), expected);
                EXPECT_EQ(browser.All(), expected);
                EXPECT_EQ(changed, expected != documents);
                // Must come before the browser goes out of scope: the same documents go into the
                // next browser and are deleted by this test after the loops.
                browser.LetGo();
            }
    for (CRawImageFile* document : documents)
        delete document;
    fs::remove_all(folder);
}

// ---- Selection ----

TEST(ThumbnailHandlerSelection, PositionsListsAndKinds)
{
    CRecordingBrowser browser;
    browser.SelectFile(-1, true);   // an empty list: nothing to select, nothing fails
    EXPECT_EQ(browser.CountSelected(), 0);
    EXPECT_EQ(browser.GetFirstSelected(), nullptr);
    EXPECT_EQ(browser.GetLastSelectedIndex(), -1);

    for (const char* name : {"a", "b", "c", "d"})
        browser.AddFile(Doc(name));
    // An unsigned 16-bit -1 has to mean "all" just as the plain -1 does, so the four documents
    // become selected.
    browser.SelectFile(0xFFFF, true);   // -1 as 16 bits
    EXPECT_EQ(browser.CountSelected(), 4);
    browser.SelectFile(4, false);       // out of range: nothing
    browser.SelectFile(-2, false);
    EXPECT_EQ(browser.CountSelected(), 4);

    // One visible file and one the model does not show: the first is selected, every other
    // flag cleared, and the second stays in the list.
    std::vector<CFileSpec> list{CFileSpec("/f/c.vxf"), CFileSpec("/g/absent.vxf")};
    // The list is changed in place: names that were found are taken out and the rest stay for the
    // caller. The 7 comes from MakeSelectionVisible of the recording class.
    EXPECT_EQ(browser.SelectFiles(list), 7);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].GetPath(), "/g/absent.vxf");
    EXPECT_EQ(browser.CountSelected(), 1);
    EXPECT_TRUE(browser.IsSelectedAt(2));
    EXPECT_FALSE(browser.IsSelectedAt(4));
    EXPECT_EQ(browser.TakeCalls(), (std::vector<std::string>{"RefreshView", "MakeSelectionVisible"}));
    // Selecting one position leaves the others as they are, so "a" joins "c", and positions 0 and
    // 2 are now the first and last selected.
    browser.SelectFile(0, true);
    EXPECT_EQ(browser.GetFirstSelected()->GetShortName(), "a");
    EXPECT_EQ(browser.GetLastSelected()->GetShortName(), "c");
    EXPECT_EQ(browser.GetFirstSelectedIndex(), 0);
    EXPECT_EQ(browser.GetLastSelectedIndex(), 2);
    // With the last argument true the index counts selected files: 0 is "a", 1 is "c", and 2 is
    // past the end and gives null.
    EXPECT_EQ(browser.GetFileAt(1, false, true)->GetShortName(), "c");
    EXPECT_EQ(browser.GetFileAt(2, false, true), nullptr);
    browser.CheckSelectedFiles();
    EXPECT_EQ(browser.TakeCalls(), (std::vector<std::string>{"ContainsFile /f/a.vxf", "ContainsFile /f/c.vxf"}));

    // Approval levels 0, 1, 2, 3; source types 0 apart from d's.
    for (int32_t i = 0; i < 4; ++i)
        browser.GetFileAt(i, false, false)->SetApproval(i);
    uint32_t kinds = 0;
    // With kSelectAll all four documents are taken, whatever their approval, and kinds collects a
    // bit for the source type. The bit's place is the number of the type, hence the shift in the
    // next check.
    EXPECT_EQ(browser.BuildSelection(CThumbnailHandler::kSelectAll, 0, &kinds), 4);
    EXPECT_EQ(kinds, 1u << browser.GetFileAt(0, true, false)->GetSourceType());
    EXPECT_EQ(browser.ApprovalMask(), 1);
    EXPECT_EQ(Names(browser.ListSelection(CThumbnailHandler::kSelectByApproval, -1)), (std::vector<std::string>{"a"}));
    // Bit n of the mask stands for approval level n. 0b1010 has bits 1 and 3 set, which picks "b"
    // and "d"; the -1 before it picked level 0 alone, as a mask of 1 would.
    EXPECT_EQ(Names(browser.ListSelection(CThumbnailHandler::kSelectByApproval, 0b1010)),
              (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(browser.BuildSelection(CThumbnailHandler::kSelectSelected), 2);
    // Each call takes one document off the list that BuildSelection made, in the order of the
    // browser, and null marks the end.
    EXPECT_EQ(browser.TakeNextSelected()->GetShortName(), "a");
    EXPECT_EQ(browser.TakeNextSelected()->GetShortName(), "c");
    EXPECT_EQ(browser.TakeNextSelected(), nullptr);
    EXPECT_EQ(browser.BuildSelection(7), 0);
    // Here the number is a level and not a mask: 2 finds "c" at level 2, while a mask of 2 would
    // mean level 1 and find "b".
    EXPECT_EQ(Names(browser.ListByApproval(2, true)), (std::vector<std::string>{"c"}));
}

// ---- Placeholders, adding and removing ----

TEST(ThumbnailHandlerDocuments, PlaceholdersAreReplacedOnceAndSurviveAClear)
{
    CInstalledDebugManager<> log;
    gDeleted = 0;
    {
        CRecordingBrowser browser;
        const CDateTime date = Date(3, 12, 3600);
        CRawImageFile* a = browser.AddPendingCapture(0x100000001, &date);
        EXPECT_EQ(browser.AddPendingCapture(0x100000001, nullptr), a);   // the same capture
        CRawImageFile* b = browser.AddPendingCapture(0x100000002, nullptr);
        EXPECT_EQ(browser.GetFileCount(true), 2);
        // The repeated request for the first capture used up no name; otherwise the second
        // placeholder would be Image_00002.
        EXPECT_EQ(a->GetPath(), "/captures/Image_00000.vxf");
        EXPECT_EQ(b->GetPath(), "/captures/Image_00001.vxf");
        EXPECT_TRUE(a->GetCaptureDate() == date);
        EXPECT_EQ(b->GetCaptureDate().GetGMTOffset(), CDateTime::kUnknownGMTOffset);
        EXPECT_EQ(browser.FindPendingCaptureBySpec(CFileSpec("/captures/Image_00001.vxf")), b);
        EXPECT_EQ(browser.GetFirstPendingCapture(), a);

        // A file whose image id is A's and whose name is B's: the name decides, the mismatch
        // is logged, B goes and A stays.
        TakeLogEntries();
        auto* arrived = new CCountedDocument("/captures/Image_00001.vxf", 0, date, 0x100000001);
        browser.AddFile(arrived);
        // The id is logged in decimal: 0x100000001 is 2^32 + 1 = 4294967297.
        EXPECT_TRUE(LogHas(TakeLogEntries(), "imageID match issue - ID: 4294967297"));
        EXPECT_EQ(gDeleted, 0);   // b is no counted document; the pending list shows it went
        EXPECT_EQ(browser.Pending(), (std::vector<CRawImageFile*>{a}));
        // A placeholder is in the full list at once but not in the visible one, which takes it up
        // with UpdateVisibleFiles. The arrived file is in both straight away.
        EXPECT_EQ(browser.All(), (std::vector<CRawImageFile*>{a, arrived}));
        EXPECT_EQ(browser.Visible(), (std::vector<CRawImageFile*>{arrived}));

        // A clear keeps the pending captures out of the lists; the model still deletes them.
        browser.AddPendingCapture(0x100000003, nullptr);
        browser.ClearFiles();
        // The one deletion is the arrived file. The two pending captures leave the lists but stay
        // known to the model, so a later arrival can still be matched to them.
        EXPECT_EQ(gDeleted, 1);
        EXPECT_EQ(browser.GetFileCount(true), 0);
        EXPECT_EQ(browser.Pending().size(), 2u);
        browser.RemovePendingCapture(0x100000003);
        EXPECT_EQ(browser.Pending(), (std::vector<CRawImageFile*>{a}));
        browser.RemovePendingCapture(0x999);   // none: nothing
    }
}

TEST(ThumbnailHandlerDocuments, EveryRemovalDeletesOnce)
{
    CInstalledDebugManager<> log;
    gDeleted = 0;
    CRecordingBrowser browser;
    for (const char* name : {"a", "b", "c", "d"})
        browser.AddFile(Doc(name));
    browser.AddPendingCapture(7, nullptr);

    // A scan that found nothing: every document but the placeholder goes, with its path.
    browser.ClearPresentFlags();
    // Selecting and building the selection before the removal puts pointers to the four documents
    // in the model's selection list. The removal has to drop them there as well, or
    // TakeNextSelected would hand out deleted documents.
    browser.SelectFile(-1, true);
    browser.BuildSelection(CThumbnailHandler::kSelectSelected);
    std::vector<CFileSpec> removed;
    EXPECT_EQ(browser.RemoveMissingFiles(&removed), 4);
    EXPECT_EQ(gDeleted, 4);
    ASSERT_EQ(removed.size(), 4u);
    EXPECT_EQ(removed[3].GetPath(), "/f/d.vxf");
    EXPECT_EQ(browser.TakeNextSelected(), nullptr);   // no deleted document stays selected
    EXPECT_EQ(browser.GetFileCount(true), 1);

    // Insertion at the front and at the visible count, a move, and the removals.
    browser.AddFile(Doc("m"));
    browser.AddFile(Doc("n"));
    browser.UpdateVisibleFiles();   // Image_00000, m, n
    CRawImageFile* first = Doc("first");
    browser.InsertFile(first, 0);
    CRawImageFile* last = Doc("last");
    browser.InsertFile(last, browser.GetFileCount(false));
    EXPECT_EQ(Names(browser.Visible()), (std::vector<std::string>{"first", "Image_00000", "m", "n", "last"}));
    EXPECT_EQ(Names(browser.All()), Names(browser.Visible()));
    // Kind 2 is the one that SortFiles leaves in list order, so an order made by hand can stand.
    browser.SetSortKind(2);
    CRawImageFile* m = browser.FindFile(CFileSpec("/f/m.vxf"), true);
    // Position 4 counts in the list before the move: first, Image_00000, m, n, last. The two
    // documents land in front of "last" in the reverse of the order in which they were passed.
    browser.MoveFiles(4, {first, m});   // before "last": m, first, last
    EXPECT_EQ(Names(browser.All()), (std::vector<std::string>{"Image_00000", "n", "m", "first", "last"}));
    browser.TakeCalls();
    browser.RemoveFile(CFileSpec("/f/n.vxf"));
    browser.RemoveFile(CFileSpec("/f/n.vxf"));   // gone already: nothing more is deleted
    // Four went with the missing files and "n" is the fifth. The second RemoveFile still reports
    // FileDeleted to the platform class, but finds no document to delete.
    EXPECT_EQ(gDeleted, 5);
    EXPECT_EQ(browser.TakeCalls(), (std::vector<std::string>{"FileDeleted /f/n.vxf", "FileDeleted /f/n.vxf"}));
    browser.ClearFiles();
    // The clear deletes m, first and last, which makes 5 + 3 = 8. The placeholder was in the list
    // too, but is no counted document.
    EXPECT_EQ(gDeleted, 8);
}

// A temporary path, a file whose content is not raw data and a path with no file must each answer
// -1 and leave the list empty. The extension .vxf alone is not enough.
TEST(ThumbnailHandlerDocuments, AddFromSpecTakesOnlyRawFiles)
{
    CInstalledDebugManager<> log;
    CRecordingBrowser browser;
    char pattern[] = "/tmp/zr-addspec-XXXXXX";
    const std::string folder = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(folder.empty());
    std::ofstream(folder + "/text.vxf") << "no raw data";
    EXPECT_EQ(browser.AddFileFromSpec(CFileSpec(CFileSpec::kTemporaryPath), CDateTime(), CDateTime()), -1);
    EXPECT_EQ(browser.AddFileFromSpec(CFileSpec((folder + "/text.vxf").c_str()), CDateTime(), CDateTime()), -1);
    EXPECT_EQ(browser.AddFileFromSpec(CFileSpec((folder + "/none.vxf").c_str()), CDateTime(), CDateTime()), -1);
    EXPECT_EQ(browser.GetFileCount(true), 0);
    fs::remove_all(folder);
}

TEST(ThumbnailHandlerRecords, JobInfoNamesAndExportBatches)
{
    CJobInfo info;
    info.fPrefix = u"Image_";
    // MakeName builds the name from the current counter, and true moves the counter on afterwards.
    // The first two calls therefore agree and the last two give the next number.
    EXPECT_EQ(Utf8(info.MakeName(false)), "Image_00000");
    EXPECT_EQ(Utf8(info.MakeName(true)), "Image_00000");
    EXPECT_EQ(Utf8(info.MakeName(false)), "Image_00001");
    EXPECT_EQ(Utf8(info.MakeName(false)), "Image_00001");
    // Five digits are the least width, not the limit: a counter of 123456 is written in full.
    info.fCounter = 123456;
    EXPECT_EQ(Utf8(info.MakeName(false)), "Image_123456");

    sExportBatch batch(1, 2, 3);
    EXPECT_TRUE(batch.fExported.empty() && batch.fExtraFiles.empty());
    batch.fExported.push_back(CFileSpec("/x"));
    batch.AddExtraFiles({CFileSpec("/y"), CFileSpec("/z")});
    batch.AddExtraFiles({CFileSpec("/w")});
    EXPECT_EQ(batch.fExtraFiles.size(), 3u);
    batch.Reset(4, 5, 6);
    EXPECT_EQ(batch.fKind, 4);
    EXPECT_EQ(batch.fId, 5);
    EXPECT_EQ(batch.fRemaining, 6);
    EXPECT_TRUE(batch.fExported.empty() && batch.fExtraFiles.empty());
}

// ---- Binding ----

TEST(ThumbnailHandlerBinding, OneThumbnailCacheForTheProcess)
{
    CInstalledStreamFactory factory;
    CTaskManagerMac manager;
    CCaptureFlow flow(&manager);
    // The cache is shared by the whole process, so the test needs a start without one. A browser
    // left alive by other code would make the later checks meaningless.
    ASSERT_EQ(CRawImageFile::GetImageCache(), nullptr);
    {
        CRecordingBrowser device;
        // Set before the flow is bound, since binding is the moment at which a normal browser
        // creates the cache. A device browser must not create one.
        device.SetDeviceBrowser(true);
        device.SetCaptureFlow(&flow);
        EXPECT_EQ(CRawImageFile::GetImageCache(), nullptr);
    }
    {
        CRecordingBrowser first, second;
        first.SetCaptureFlow(&flow);
        CImageCache* cache = CRawImageFile::GetImageCache();
        ASSERT_NE(cache, nullptr);
        // A slot takes 100 * 100 * 3 + 8 = 30008 bytes, and the integer division drops a remainder
        // too small for another slot.
        EXPECT_EQ(cache->GetSlotCount(), CThumbnailHandler::kThumbnailCacheBytes / (100 * 100 * 3 + 8));
        second.SetCaptureFlow(&flow);
        EXPECT_EQ(CRawImageFile::GetImageCache(), cache);
        EXPECT_EQ(second.GetCaptureFlow(), &flow);
        second.SetCaptureFlow(nullptr);
        EXPECT_EQ(second.GetCaptureFlow(), nullptr);
    }
    EXPECT_EQ(CRawImageFile::GetImageCache(), nullptr);
}

// ---- Job orders ----

TEST(ThumbnailHandlerJobOrders, ACompleteOrderWritesItsFileAndDeletesItsSourcesWhenAsked)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> log;
    char pattern[] = "/tmp/zr-joborder-XXXXXX";
    const std::string folder = mkdtemp(pattern) ? pattern : "";
    ASSERT_FALSE(folder.empty());
    // The round that keeps its source runs first, and each round writes the source file anew, so
    // the second one has a file to delete.
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove);
        gDeleted = 0;
        CRecordingBrowser browser;
        const std::string source = folder + "/a.kvw";
        std::ofstream(source) << "raw";
        browser.AddFile(new CCountedDocument(source, 0, CDateTime(), 0));
        browser.AddFile(Doc("other"));
        auto* order = new CExportJob(3, CFileSpec(folder.c_str()), remove, "c", "d");
        order->AddFile(CFileSpec(source.c_str()), CFileSpec((folder + "/a.jpg").c_str()));
        // The order still has an unfinished file, so the model holds on to the pointer and no
        // job.inf is written yet.
        browser.ExportJobFinished(order);   // pending: the model keeps the order
        EXPECT_FALSE(fs::exists(folder + "/job.inf"));
        EXPECT_EQ(browser.GetExportJobs(), (std::vector<CExportJob*>{order}));
        // An entry is marked by its target path, not by its source. The target itself is never
        // created here, so completion rests on the mark and not on the file's existence.
        order->MarkDone(CFileSpec((folder + "/a.jpg").c_str()));
        browser.TakeCalls();
        // The model deletes the completed order in this call, so the pointer must not be used
        // after it.
        browser.ExportJobFinished(order);   // complete: written and deleted
        EXPECT_TRUE(browser.GetExportJobs().empty());
        EXPECT_TRUE(fs::exists(folder + "/job.inf"));
        EXPECT_EQ(fs::exists(source), !remove);
        EXPECT_EQ(browser.GetFileCount(true), remove ? 1 : 2);
        EXPECT_EQ(gDeleted, remove ? 1 : 0);
        const std::vector<std::string> calls =
            remove ? std::vector<std::string>{"FileDeleted " + source, "RefreshFull"} : std::vector<std::string>();
        EXPECT_EQ(browser.TakeCalls(), calls);
        // The next round checks that a pending order writes no job.inf, which a file left over
        // from this round would spoil.
        fs::remove(folder + "/job.inf");
    }
    // An order still waiting goes with the model.
    {
        CRecordingBrowser browser;
        auto* order = new CExportJob(3, CFileSpec(folder.c_str()), false, "c", "d");
        order->AddFile(CFileSpec("/f/a.kvw"), CFileSpec((folder + "/a.jpg").c_str()));
        browser.ExportJobFinished(order);
    }
    fs::remove_all(folder);
}

// ---- Document changes, approval and the thumbnail caches ----

namespace {

// A flow with a document notifier, as the platform flow would set it.
class CNotifyingFlow : public CCaptureFlow {
public:
    using CCaptureFlow::CCaptureFlow;
    void SetNotifier(CRawImageFileController* notifier) { fDocumentNotifier = notifier; }
};

// Puts a 2 x 2 image with 3 bytes for each pixel, 12 bytes in all, into the controller's preview
// cache under the path. It returns void because ASSERT_EQ needs that; a failure leaves just this
// helper, not the calling test.
void PutPreview(CRawImageFileController& controller, const std::string& path)
{
    unsigned char bytes[12] = {};
    unsigned char* pixels = bytes;
    ASSERT_EQ(controller.GetPreviewCache().AddItem(path, 2, 2, &pixels, 0, 3, false), 0);
}

}   // namespace

TEST(ThumbnailHandlerListener, EventsReloadRemoveAndDropThePreviews)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> log;
    CTaskManagerMac manager;
    CRawImageFileController controller(manager.NewMutex());
    CNotifyingFlow flow(&manager);
    flow.SetNotifier(&controller);
    gDeleted = 0;
    CRecordingBrowser browser;
    browser.SetCaptureFlow(&flow);
    browser.SetDocumentController(&controller);
    // The one listener is the model, which SetDocumentController registered.
    EXPECT_EQ(controller.GetListenerCount(), 1u);
    CRawImageFile* a = Doc("a");
    browser.AddFile(a);
    browser.AddFile(Doc("b"));
    PutPreview(controller, "/f/b.vxf");
    EXPECT_TRUE(browser.IsThumbnailCached(browser.FindFile(CFileSpec("/f/b.vxf"), true)));
    EXPECT_FALSE(browser.IsThumbnailCached(a));

    // Event 3 from another party: the document goes, once, and so does its preview.
    controller.NotifyListeners(CRawImageFileController::kEventRemovedFromBrowser, CFileSpec("/f/b.vxf"), nullptr,
                               nullptr);
    EXPECT_EQ(gDeleted, 1);
    EXPECT_EQ(browser.FindFile(CFileSpec("/f/b.vxf"), true), nullptr);
    EXPECT_FALSE(controller.GetPreviewCache().Contains("/f/b.vxf"));
    EXPECT_EQ(browser.TakeCalls(), (std::vector<std::string>{"RefreshView", "FileDeleted /f/b.vxf"}));

    // Approval through the model: redrawn, and the other listeners hear of it, not the model.
    std::vector<int32_t> heard;
    // The lambda captures nothing, so that it can be passed as a plain function. The vector
    // reaches it through the data pointer, whose address also serves as the key for
    // RemoveListener.
    controller.AddListener([](int32_t event, const CFileSpec&, void*, void*, void* data) {
        static_cast<std::vector<int32_t>*>(data)->push_back(event);
    }, &heard);
    // With "b" gone, position 0 is "a".
    browser.SetApprovalAt(0, 2);
    EXPECT_EQ(a->GetApproval(), 2);
    EXPECT_EQ(heard, (std::vector<int32_t>{CRawImageFileController::kEventApprovalChanged}));
    EXPECT_EQ(browser.TakeCalls(), (std::vector<std::string>{"UpdateThumbnail /f/a.vxf 1 1"}));

    // A removal through the model tells the listeners (not the model itself).
    browser.RemoveFile(CFileSpec("/f/a.vxf"));
    EXPECT_EQ(gDeleted, 2);
    EXPECT_EQ(heard.back(), CRawImageFileController::kEventRemovedFromBrowser);
    // The vector was declared last and is destroyed first, before the browser and the controller.
    // Its listener has to go while the address is still valid.
    controller.RemoveListener(&heard);
}

// The documents' mutex held by a reader thread delays the approval, which is then written.
TEST(ThumbnailHandlerApproval, WaitsForTheDocumentsMutex)
{
    CInstalledDebugManager<> log;
    CTaskManagerMac manager;
    CCaptureFlow flow(&manager);
    CRecordingBrowser browser;
    browser.SetCaptureFlow(&flow);
    CRawImageFile* document = Doc("a");
    browser.AddFile(document);
    std::atomic<bool> held{false}, released{false};
    std::thread reader([&] {
        ASSERT_TRUE(manager.LockMutex(CThumbnailHandler::kDocumentMutex, true));
        // Set once the mutex is taken. The test thread waits for this flag, since otherwise it
        // could lock the mutex first and never have to wait.
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set before the unlock, so that a SetApproval which really waited for the mutex is
        // certain to find it true.
        released = true;
        manager.UnlockMutex(CThumbnailHandler::kDocumentMutex);
    });
    while (!held)
        std::this_thread::yield();
    browser.SetApproval(document, 3);
    EXPECT_TRUE(released);
    EXPECT_EQ(document->GetApproval(), 3);
    reader.join();
    browser.SetApproval(nullptr, 1);   // nothing
    browser.SetApprovalOfSelected(1);  // none selected: nothing
    EXPECT_EQ(document->GetApproval(), 3);
    browser.SelectFile(0, true);
    browser.SetApprovalOfSelected(1);
    EXPECT_EQ(document->GetApproval(), 1);
}

// ---- Threads ----

TEST(ThumbnailHandlerThreads, LookupsOffTheOwningThreadFindNothing)
{
    CRecordingBrowser browser;
    browser.AddFile(Doc("a"));
    const CFileSpec spec("/f/a.vxf");
    ASSERT_NE(browser.FindFile(spec, true), nullptr);
    // Both results start with values that the lookups must not give, so null and -1 afterwards
    // prove that the calls answered.
    CRawImageFile* found = reinterpret_cast<CRawImageFile*>(1);
    int32_t index = 0;
    // The join in the same statement ends the thread before the results are read, so they need no
    // lock.
    std::thread([&] {
        found = browser.FindFile(spec, true);
        index = browser.FindIndex(spec, false);
    }).join();
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(index, -1);
}

#ifndef NDEBUG
TEST(ThumbnailHandlerThreadsDeathTest, AListChangedOffTheOwningThreadStops)
{
    // With this style the test program is started anew for the death check instead of being merely
    // forked, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CRecordingBrowser browser;
    // The statement runs in a child process, so the browser here stays as it was. The list is
    // empty, so the stop has to come from the thread check and not from work on a document.
    EXPECT_DEATH(std::thread([&] { browser.RemoveFile(CFileSpec("/f/a.vxf")); }).join(),
                 "off the thread that owns the lists");
    EXPECT_DEATH(std::thread([&] { browser.ClearFiles(); }).join(), "off the thread that owns the lists");
}
#endif

// ---- Marks, navigation and the other lookups ----

TEST(ThumbnailHandlerLookups, MarksNavigationAndPositions)
{
    CInstalledDebugManager<> log;
    CTaskManagerMac manager;
    CCaptureFlow flow(&manager);
    CRecordingBrowser browser;
    browser.SetCaptureFlow(&flow);
    browser.AddFile(Doc("a", 0, Date(1, 10)));
    browser.AddFile(Doc("c", 0, Date(3, 10)));
    browser.UpdateVisibleFiles();
    // By name "b" belongs between "a" and "c", at 1, and "0" before both, at 0. The date plays no
    // part while the names decide.
    EXPECT_EQ(browser.FindInsertPosition(CFileSpec("/f/b.vxf"), Date(2, 10)), 1);
    EXPECT_EQ(browser.FindInsertPosition(CFileSpec("/f/0.vxf"), Date(2, 10)), 0);
    browser.SetSortKind(1);
    browser.SetSortDescending(true);
    // New sort settings do not count until the list is sorted by them. By name "z" goes to the
    // end, at 2; by descending date it would stand between the 3rd and the 1st, at 1.
    EXPECT_EQ(browser.FindInsertPosition(CFileSpec("/f/z.vxf"), Date(2, 10)), 2);   // still the old order
    EXPECT_EQ(browser.GetTag(), -1);
    browser.SetTag(9);
    EXPECT_EQ(browser.GetTag(), 9);

    // A camera-storage image: back serial number above, image id below.
    CX12_FileData wanted;
    wanted.SetBackSN(5);
    wanted.SetImageID(77);
    EXPECT_EQ(browser.FindIndexOfStorageRecord(wanted), -1);
    EXPECT_EQ(browser.FindFileOfStorageRecord(wanted), nullptr);
    auto* record = new CX12_ImageData;
    record->SetBackSN(5);
    record->SetImageID(77);
    record->SetImageName("Z.KVW");
    auto* storage = new CRawImageFile(record);
    browser.AddFile(storage);
    EXPECT_EQ(browser.FindIndexOfStorageRecord(wanted), 2);
    EXPECT_EQ(browser.FindFileOfStorageRecord(wanted), storage);
    // The image id still matches, but the serial number does not, and both have to.
    wanted.SetBackSN(6);
    EXPECT_EQ(browser.FindIndexOfStorageRecord(wanted), -1);
    // Leaves "a" and "c" in the list for the checks that follow.
    browser.RemoveFile(storage->GetFileSpec());
    EXPECT_EQ(browser.FindIndexOfCapture(nullptr), -1);
    EXPECT_EQ(browser.GetImageIDOfFile(CFileSpec("/f/none.vxf")), 0u);

    // The marks redraw the old and the new file.
    browser.TakeCalls();
    // Each change of a mark redraws the file that had it and the file that gets it. The first
    // change has no old file, so its first call has an empty path. The preview mark is kept apart
    // from the current one and starts empty as well.
    browser.SetCurrentMark(CFileSpec("/f/a.vxf"));
    browser.SetCurrentMark(CFileSpec("/f/c.vxf"));
    browser.SetPreviewMark(CFileSpec("/f/c.vxf"));
    EXPECT_EQ(browser.TakeCalls(),
              (std::vector<std::string>{"UpdateThumbnail  1 1", "UpdateThumbnail /f/a.vxf 1 1",
                                        "UpdateThumbnail /f/a.vxf 1 1", "UpdateThumbnail /f/c.vxf 1 1",
                                        "UpdateThumbnail  1 1", "UpdateThumbnail /f/c.vxf 1 1"}));
    EXPECT_EQ(browser.GetCurrentMark().GetPath(), "/f/c.vxf");

    // Opening asks the flow to switch; these documents hold no raw data, so it closes its
    // current file instead.
    TakeLogEntries();
    browser.OpenFirstSelected();   // none selected: the flow is not asked
    EXPECT_TRUE(TakeLogEntries().empty());
    // Position 1 is "c". Neither opening it nor stepping to a neighbour may leave a current file
    // behind.
    browser.SelectFile(1, true);
    browser.OpenFirstSelected();
    browser.OpenNeighbour(true, false);
    EXPECT_FALSE(flow.HasCurrentFile());
    EXPECT_EQ(flow.GetCurrentFileSpec().GetPath(), "");
}
