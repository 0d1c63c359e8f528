// A generated capture written as a new raw file through WriteAllBut and its write record, read
// back by the document and by independent readers; the header rewrite, whole or failing; the
// approval of a written file; the raw header's preparation.
#include "ExternalProgram.h"
#include "ForwardingStream.h"
#include "InstalledDebugManager.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "RawDocumentSupport.h"
#include "RawFileSupport.h"
#include "UCaptureGenerator.h"
#include "UGeometry.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "ULosslessJpegWriter.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UStreamFactoryMac.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {
// `everyDirectory`: also a GPS directory, a 16-bit preview directory and a thumbnail.
sCaptureResult Capture(bool bigEndian, bool everyDirectory = false)
{
    // A small capture of 16 x 12 keeps the files short enough to compare sample by sample. The
    // fixed sensor type 6 is looked up again in the written file.
    sCaptureParameters p;
    p.fGps = everyDirectory;
    p.fPreviewSubIfd = everyDirectory;
    p.fThumbnail = everyDirectory;
    p.fSensorType = 6;
    p.fWidth = 16;
    p.fHeight = 12;
    p.fCalibration = "plain";
    p.fColorTags = false;
    p.fBigEndian = bigEndian;
    p.fEncoding = 1;
    sCaptureResult capture;
    std::string why;
    // A failed check does not stop the helper, so the caller still gets a result. The generator's
    // reason is put into the message because later checks would fail without explaining why.
    EXPECT_EQ(MakeCapture(p, capture, &why), 0) << why;
    return capture;
}

// The capture's raw header with every value and strip loaded, as the import holds it.
CRawTiffHeader* LoadedHeader(const std::vector<uint8_t>& bytes)
{
    // The reader gives up its header here, so the caller owns the returned pointer. The tests pass
    // it straight to SetRawTiffHeader.
    sRead r = ReadBack(bytes);
    EXPECT_TRUE(r.fOk);
    return r.fHeader.release();
}

// Writes the capture as a new file the way the import does: WriteAllBut, then the writer's
// WriteLast on a stream of its own.
bool WriteCapture(const std::vector<uint8_t>& capture, const std::string& path, bool& finished,
                  bool withSetting = false, bool eightBitPreview = false, bool deferPreview = false)
{
    // The document is made for a path where no file exists yet. WriteAllBut creates the file
    // later, once the header has been set.
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    document.SetRawTiffHeader(LoadedHeader(capture));
    if (withSetting) {
        // The setting and its two parts are handed on by bare pointer, the parts to the setting
        // and the setting to the document. The colour temperature of 6100 and the user name are
        // what the tests look for in the finished file.
        auto* setting = new CHistoryEntry;
        setting->SetImageCorrection(new CImageCorrection);
        setting->SetImageDescription(new CImageDescription);
        setting->SetUserName("import");
        setting->GetImageCorrection()->SetColorTemperature(6100);
        document.AddSetting(setting, -1);
    }
    // The write record links the two stages: WriteAllBut fills it and WriteLast uses it to add
    // what is still missing. It has to live until both are done.
    sRawWriteInfo job;
    // On a refusal the function returns before finished is set. A caller must therefore test the
    // return value first and read finished only after success.
    if (!document.WriteAllBut(&job, eightBitPreview, deferPreview, nullptr, 10240))
        return false;
    // The owner is the address of the document as a number, which ties the record to the document
    // that filled it.
    EXPECT_EQ(job.fOwner, reinterpret_cast<uint64_t>(&document));
    // The header block keeps its spare room (zeros) between its values and the strips.
    const std::vector<uint8_t> header = ReadBytes(path);
    // Finds the longest unbroken run of zero bytes: any other byte sets the count back to 0. The
    // file is read before WriteLast has run, and the limit is the 10240 bytes asked for above.
    size_t run = 0, longest = 0;
    for (const uint8_t byte : header) {
        run = byte == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, 10240u);
    CFileSpec spec(path.c_str());
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    // If the stream could not be opened, the condition stops there and finished becomes false
    // without the writer being called.
    finished = stream && CRawTiffHeader::WriteLast(*stream, job, nullptr, 8, 1);
    // The raw data named in the record is still the caller's to free after the writer is done.
    delete[] job.fRawData;
    return true;
}

// tiffdump finds every directory of the file at the offset our reader found it, with every entry
// (private tags included) our reader found there, and reports no error.
void ExpectTiffdumpListsEveryDirectory(const std::string& path)
{
    // Our own reader supplies the list of directories and entries. The external program then has
    // to confirm it, so an error that our writer and reader share does not go unnoticed.
    sRead read = ReadBack(ReadBytes(path), false);
    ASSERT_TRUE(read.fOk);
    int32_t directories = 0;
    for (int32_t slot = kIfd0; slot < kRawIfdSlotCount; ++slot) {
        const CRawTiffIFD* ifd = read.fHeader->GetIFD(slot);
        // A slot without a directory is normal and is passed over. The count at the end makes sure
        // that not too many were.
        if (!ifd)
            continue;
        ++directories;
        SCOPED_TRACE(testing::Message() << "slot " << slot << " at " << ifd->fOffset);
        // The option -o makes tiffdump start at the given offset, so sub-directories are reached
        // directly. The quotes keep a path with spaces in one piece.
        const sCommandResult dump = RunCommand("tiffdump -o " + std::to_string(ifd->fOffset) + " '" + path + "'");
        EXPECT_EQ(dump.fStatus, 0) << dump.fOutput;
        // The first letter is left out so that both \"Error\" and \"error\" are found.
        EXPECT_EQ(dump.fOutput.find("rror"), std::string::npos) << dump.fOutput;
        // The space at the end belongs to the search: without it, offset 12 would also match a
        // line for offset 120.
        const std::string head = "Directory 0: offset " + std::to_string(ifd->fOffset) + " ";
        const size_t start = dump.fOutput.find(head);
        ASSERT_NE(start, std::string::npos) << dump.fOutput;
        // tiffdump goes on to following directories, so the text is cut at the next heading to
        // keep their tags from counting here. With no further heading the length becomes larger
        // than the rest, and substr stops at the end of the text.
        const std::string listing = dump.fOutput.substr(start, dump.fOutput.find("Directory 1:", start) - start);
        for (uint16_t i = 0; i < ifd->GetEntryCount(); ++i) {
            const std::string number = std::to_string(ifd->GetEntry(i).fTag);
            // Known tags are listed by name with the number in parentheses, others by number.
            EXPECT_TRUE(listing.find("(" + number + ")") != std::string::npos ||
                        listing.find("\n" + number + " (0x") != std::string::npos)
                << "tag " << number << " missing from\n"
                << listing;
        }
    }
    // Guards against a pass with nothing checked: if the reader found few directories, the loop
    // above would have little to compare.
    EXPECT_GE(directories, 6);
}

// A replacing stream that fails every write after the first `budget` bytes.
class CFailingReplacingStream : public CReplacingStream {
public:
    // The wrapper takes ownership of the inner stream and passes on everything except writes
    // beyond the budget and the commit after them.
    CFailingReplacingStream(CReplacingStream* inner, int64_t budget) : fInner(inner), fBudget(budget) {}
    int32_t ReadBytes(void* destination, int32_t count) override { return fInner->ReadBytes(destination, count); }
    int16_t WriteBytes(const void* source, int32_t count) override
    {
        // The budget is reduced before the test, so a write that crosses the limit is not made
        // even in part. From 1000, a write of 600 leaves 400 and one of 500 then gives -100 and
        // fails. The budget stays negative, so later writes fail too.
        fBudget -= count;
        if (fBudget < 0)
            return 28;
        return fInner->WriteBytes(source, count);
    }
    void SetPosition(uint32_t position) override { fInner->SetPosition(position); }
    uint32_t GetPosition() override { return fInner->GetPosition(); }
    void Flush() override { fInner->Flush(); }
    uint32_t GetSize() override { return fInner->GetSize(); }
    void SetSize(uint32_t size) override { fInner->SetSize(size); }
    // Once a write has failed, the commit throws the replacement away and reports the error, so
    // the target file is not replaced by half a file.
    int32_t Commit() override { return fBudget < 0 ? (fInner->Discard(), 28) : fInner->Commit(); }
    void Discard() override { fInner->Discard(); }

private:
    std::unique_ptr<CReplacingStream> fInner;
    int64_t fBudget;
};

// Hands out replacing streams that fail early, to test what a header rewrite does when it cannot
// finish. Everything else comes from the ordinary factory.
class CFailingFactory : public CStreamFactoryMac {
public:
    CReplacingStream* NewReplacingStream(const CFileSpec& target) override
    {
        // The base class is named explicitly, since a plain call would come back to this function
        // without end.
        CReplacingStream* inner = CStreamFactoryMac::NewReplacingStream(target);
        // A missing inner stream is passed on as null and not wrapped, because the wrapper uses
        // its inner stream without testing it.
        return inner ? new CFailingReplacingStream(inner, fBudget) : nullptr;
    }
    int64_t fBudget = 1000;
};
// A file stream on a disk that fills after `budget` bytes.
class CFullDiskStream : public CForwardingStream {
public:
    CFullDiskStream(CStream* inner, int64_t budget) : CForwardingStream(inner), fBudget(budget) {}
    // Counts as the replacing stream does, but there is no commit at the end: what was written
    // before the limit is already in the file.
    int16_t WriteBytes(const void* source, int32_t count) override
    {
        fBudget -= count;
        return fBudget < 0 ? 28 : fInner->WriteBytes(source, count);
    }

private:
    int64_t fBudget;
};

// Overriding one OpenStream would hide the other overloads of the base class, so the using
// declaration brings them back.
class CFullDiskFactory : public CStreamFactoryMac {
public:
    using CStreamFactoryMac::OpenStream;
    CStream* OpenStream(CFileSpec& fileSpec) override
    {
        CStream* inner = CStreamFactoryMac::OpenStream(fileSpec);
        // The budget is copied when the stream is opened. Each stream starts with the full amount,
        // and changing fBudget later does not affect streams already open.
        return inner ? new CFullDiskStream(inner, fBudget) : nullptr;
    }
    // With 0 the first write of even one byte fails, while reading still works.
    int64_t fBudget = 0;
};
}   // namespace

// For the tests whose fixtures cannot meet the generator's own TIFF names in one file.
std::vector<uint8_t> GeneratedCaptureForWriting(bool bigEndian);
std::vector<uint8_t> GeneratedCaptureForWriting(bool bigEndian)
{
    return Capture(bigEndian).fBytes;
}

// The camera-storage transfer calls WriteAllBut with the first-preview flag off and the
// deferred flag on: the writer then finishes the preview with the raw data.
TEST(RawImageFileWriteCaptures, ACaptureWrittenThroughWriteAllButReadsBackEverywhere)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> manager;
    // Runs all four combinations of byte order and preview handling, since each takes its own path
    // through the writer but must end in the same image data.
    for (const bool big : {false, true})
        for (const bool defer : {false, true}) {
            SCOPED_TRACE(std::string(big ? "MM" : "II") + (defer ? ", preview deferred" : ""));
            // This capture has the GPS, preview and thumbnail directories as well. The directory
            // check needs them to reach its minimum of six.
            const sCaptureResult capture = Capture(big, true);
            CFolder folder;
            const std::string path = folder.Path("written.vxf");
            bool finished = false;
            // The 8-bit preview is off here, so the preview samples can be compared directly with
            // those of the source.
            ASSERT_TRUE(WriteCapture(capture.fBytes, path, finished, true, false, defer));
            ASSERT_TRUE(finished);

            // The document reads its record, settings, raw samples and previews back.
            sRead original = ReadBack(capture.fBytes);
            // Both files go through the same reader, independent of CRawImageFile, and the samples
            // are compared after decoding. Offsets and the layout of the strips may therefore
            // differ.
            sRead written = ReadBack(ReadBytes(path));
            ASSERT_TRUE(written.fOk);
            EXPECT_EQ(ImageOf(written, kRawIfd), ImageOf(original, kRawIfd));
            for (const int32_t slot : {kIfd0, kPreviewIfd}) {
                // Not every capture has both directories, so a slot that the source lacks is not
                // demanded from the written file.
                if (original.fHeader->GetIFD(slot)) {
                    EXPECT_EQ(ImageOf(written, slot), ImageOf(original, slot)) << "slot " << slot;
                }
            }
            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            EXPECT_FALSE(document.IsOpenFailed());
            ASSERT_NE(document.GetSourceInfo(), nullptr);
            ASSERT_NE(document.GetSourceInfo()->GetCaptureInfo(), nullptr);
            EXPECT_EQ(document.GetImageUniqueID(), capture.fCaptureId);
            EXPECT_EQ(document.GetSourceInfo()->GetCaptureInfo()->GetCCDType(), 6);
            EXPECT_EQ(document.GetSourceInfo()->GetDateTime().GetYear(), 2026);
            ASSERT_EQ(document.GetSettingCount(), 1);
            EXPECT_EQ(document.GetSetting(0)->GetImageCorrection()->GetColorTemperature(), 6100);

            // The external programs are optional. Without them these checks are left out and the
            // test still runs.
            if (HasProgram("tiffdump")) {
                ExpectTiffdumpListsEveryDirectory(path);
                const sCommandResult dump = RunCommand("tiffdump '" + path + "'");
                // Private tags are listed by number at the start of a line, so the line break and
                // the bracket keep the digits from matching inside some other value.
                for (const char* tag : {"46279", "50457"})
                    EXPECT_NE(dump.fOutput.find(std::string("\n") + tag + " (0x"), std::string::npos)
                        << tag << dump.fOutput;
            }
            if (HasProgram("exiftool")) {
                const sCommandResult check = RunCommand("exiftool -validate -warning -a '" + path + "'");
                // Only errors count. Warnings are part of the output but do not fail the test.
                EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
            }

            // The approval of a written file reaches its maker note and its record.
            EXPECT_EQ(document.SetApproval(3), 0);
            // A second document reads the file again while the first still exists, so the approval
            // must already be on disk and not just in memory.
            CRawImageFile reread(CFileSpec(path.c_str()), false, 0);
            EXPECT_EQ(reread.GetApproval(), 3);
            ASSERT_NE(reread.GetSourceInfo(), nullptr);
            EXPECT_EQ(reread.GetSourceInfo()->fApproval, 3);
            int32_t stored = 0;
            ASSERT_NE(reread.GetRawHeader(), nullptr);
            // The stored number is read directly from the maker note, because the getter would
            // hide the offset between stored value and level.
            EXPECT_TRUE(reread.GetRawHeader()->GetIntegerTag(kMakerNoteIfd, kApprovalLevelMaker, stored));
            EXPECT_EQ(stored, 4);   // the level + 1
        }
}

// Follows one setting from the import into the file and back. The user name and the colour
// temperature are both checked, as they belong to different parts of the entry.
TEST(RawImageFileWriteCaptures, TheSettingsOfTheImportReachTheWrittenFile)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> manager;
    const sCaptureResult capture = Capture(false);
    CFolder folder;
    const std::string path = folder.Path("set.vxf");
    bool finished = false;
    ASSERT_TRUE(WriteCapture(capture.fBytes, path, finished, true));
    ASSERT_TRUE(finished);
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_EQ(document.GetSettingCount(), 1);
    // This is checked after the count above has been asked for, so it describes the state once the
    // settings have been used.
    EXPECT_TRUE(document.AreSettingsRead());
    EXPECT_EQ(document.GetSetting(0)->GetUserName(), "import");
    EXPECT_EQ(document.GetSetting(0)->GetImageCorrection()->GetColorTemperature(), 6100);
    if (HasProgram("tiffdump")) {
        const sCommandResult dump = RunCommand("tiffdump '" + path + "'");
        EXPECT_NE(dump.fOutput.find("50457"), std::string::npos) << dump.fOutput;
    }
}

// The import gives every new file a setting; the file must still take edits in place.
TEST(RawImageFileWriteCaptures, AnImportedFileWithSettingsIsEditedInPlace)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> manager;
    for (const bool big : {false, true})
        for (const bool eightBit : {false, true}) {
            SCOPED_TRACE(std::string(big ? "MM" : "II") + (eightBit ? " 8-bit preview" : " 16-bit preview"));
            const sCaptureResult capture = Capture(big);
            CFolder folder;
            const std::string path = folder.Path("edited.vxf");
            bool finished = false;
            ASSERT_TRUE(WriteCapture(capture.fBytes, path, finished, true, eightBit));
            ASSERT_TRUE(finished);
            // The imported state is kept because the edit changes the file itself and this is the
            // last chance to compare with it.
            const std::vector<uint8_t> imported = ReadBytes(path);
            {
                // The block ends the editing document before the file is read again, so nothing
                // from its memory can take part in the checks.
                CRawImageFile document(CFileSpec(path.c_str()), false, 0);
                ASSERT_EQ(document.GetSettingCount(), 1);
                EXPECT_EQ(document.SetApproval(3), 0);
                // SetRating returns no result here. It is the Write after it that reports whether
                // the change was stored.
                document.SetRating(4);
                EXPECT_EQ(document.Write(), 0);
            }
            CRawImageFile reread(CFileSpec(path.c_str()), false, 0);
            EXPECT_EQ(reread.GetApproval(), 3);
            EXPECT_EQ(reread.GetRating(), 4);
            ASSERT_EQ(reread.GetSettingCount(), 1);
            EXPECT_EQ(reread.GetSetting(0)->GetUserName(), "import");
            EXPECT_EQ(reread.GetSetting(0)->GetImageCorrection()->GetColorTemperature(), 6100);
            sRead original = ReadBack(capture.fBytes);
            // Three states are compared: the source, the file after import and the file after the
            // edit. Raw samples must equal the source throughout. The preview is compared with the
            // imported file, since the 8-bit import has already changed it from the source.
            sRead before = ReadBack(imported);
            sRead after = ReadBack(ReadBytes(path));
            ASSERT_TRUE(after.fOk);
            EXPECT_EQ(ImageOf(after, kRawIfd), ImageOf(original, kRawIfd));
            EXPECT_EQ(ImageOf(after, kIfd0), ImageOf(before, kIfd0));
            if (HasProgram("exiftool")) {
                const sCommandResult check = RunCommand("exiftool -validate -warning -a '" + path + "'");
                EXPECT_EQ(check.fOutput.find("Error"), std::string::npos) << check.fOutput;
            }
        }
}

// The two refusals have different causes. The first document has a usable path but no raw header,
// the second has a header but a folder that does not exist.
TEST(RawImageFileWriteCaptures, WriteAllButRefusesWithoutAHeaderOrATree)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> manager;
    CFolder folder;
    CRawImageFile bare(CFileSpec(folder.Path("a.vxf").c_str()), true, 0);
    sRawWriteInfo job;
    EXPECT_FALSE(bare.WriteAllBut(&job, false, false, nullptr, 10240));

    const sCaptureResult capture = Capture(false);
    CRawImageFile nowhere(CFileSpec("/nonexistent/folder/b.vxf"), true, 0);
    nowhere.SetRawTiffHeader(LoadedHeader(capture.fBytes));
    // The log is emptied first so that the message must come from this second call. It names the
    // file as \"b\", without folder or extension.
    TakeLogEntries();
    EXPECT_FALSE(nowhere.WriteAllBut(&job, false, false, nullptr, 10240));
    EXPECT_TRUE(LogHas(TakeLogEntries(), "WriteAllBut - no fImageFileDirectory b"));
}

// The same file is first rewritten with a failing stream and then with a working one, so the
// second half also shows that the failure left a file that can still be opened and changed.
TEST(RawImageFileWriteCaptures, ARewriteThatFailsLeavesTheFileAsItWas)
{
    CInstalledDebugManager<> manager;
    const sCaptureResult capture = Capture(true);
    CFolder folder;
    const std::string path = folder.Write("r.vxf", capture.fBytes);
    {
        // The block limits the failing factory to this attempt. At its end the document goes
        // first, then the installed pointer and last the factory itself.
        CFailingFactory failing;
        CInstalledFactory installed(&failing);
        CRawImageFile document(CFileSpec(path.c_str()), false, 0);
        // The header must have been read before the rewrite starts. Otherwise the refusal below
        // could come from a missing header and not from the failing stream.
        ASSERT_NE(document.GetRawHeader(), nullptr);
        EXPECT_FALSE(document.RewriteHeader());
    }
    // All bytes are compared, not only the image, so even a changed date or a longer file would be
    // noticed.
    EXPECT_EQ(ReadBytes(path), capture.fBytes);

    CInstalledStreamFactory factory;
    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_NE(document.GetRawHeader(), nullptr);
    // The new text exists only in memory until the rewrite, which makes it the proof that the new
    // header was written.
    ASSERT_TRUE(document.SetHostRevision("rewritten"));
    EXPECT_TRUE(document.RewriteHeader());
    // The document now stands on the new file: an edit after the rewrite reaches it.
    EXPECT_EQ(document.SetApproval(2), 0);
    CRawImageFile reread(CFileSpec(path.c_str()), false, 0);
    EXPECT_EQ(reread.GetHostRevision(), "rewritten");
    EXPECT_EQ(reread.GetApproval(), 2);
    // A rewritten header can move the image data, so the samples are compared through the reader
    // and not by position in the file.
    sRead before = ReadBack(capture.fBytes);
    sRead after = ReadBack(ReadBytes(path));
    ASSERT_TRUE(after.fOk);
    EXPECT_EQ(ImageOf(after, kRawIfd), ImageOf(before, kRawIfd));
}

TEST(RawImageFileWriteCaptures, WritesOnAFullDiskAreReportedAsFailures)
{
    CInstalledDebugManager<> manager;
    const sCaptureResult capture = Capture(false);
    CFolder folder;
    CFullDiskFactory full;
    CInstalledFactory installed(&full);

    // A new file whose header block does not fit: the import's transfer must learn it.
    for (const int64_t budget : {0, 4096}) {
        SCOPED_TRACE(budget);
        // The budget has to be set before the document opens its stream, because a stream takes
        // its budget when it is opened.
        full.fBudget = budget;
        CRawImageFile document(CFileSpec(folder.Path("new" + std::to_string(budget) + ".vxf").c_str()), true, 0);
        document.SetRawTiffHeader(LoadedHeader(capture.fBytes));
        sRawWriteInfo job;
        EXPECT_FALSE(document.WriteAllBut(&job, false, false, nullptr, 10240));
        // The record may hold no raw data after a refusal. Deleting a null pointer does nothing,
        // so no test is needed.
        delete[] job.fRawData;
    }

    // An edit of a file on disk that cannot be stored says so, and leaves the file as it was.
    full.fBudget = 0;
    const std::string path = folder.Write("edit.vxf", capture.fBytes);
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    // Changing the rating succeeds in memory even on a full disk. The failure shows only in the
    // result of Write, which callers therefore have to check.
    document.SetRating(4);
    EXPECT_EQ(document.Write(), -1);
    EXPECT_EQ(ReadBytes(path), capture.fBytes);
}

TEST(RawImageFileWriteCaptures, TheRawHeaderIsPreparedForWriting)
{
    CInstalledStreamFactory factory;
    const sCaptureResult capture = Capture(false);
    CRawImageFile document(CFileSpec("/nonexistent/c.vxf"), true, 0);
    // SetRawTiffHeader returns the header now in use, so the test can watch the entries change. No
    // file is written, which is why the path need not exist.
    CRawTiffHeader* header = document.SetRawTiffHeader(LoadedHeader(capture.fBytes));

    // With no table given, 16 shots are stored as 33 values: the count itself and 32 zeros after
    // it.
    ASSERT_TRUE(document.SetMultiShotInfo(16, nullptr));
    int32_t table[40] = {};
    // Goes in as the room in the table and comes back as the number of values found, here 33 of
    // 40. The loop below relies on the returned number.
    uint32_t count = 40;
    ASSERT_TRUE(header->GetMultiIntegerTag(kMakerNoteIfd, kMultiShotMaker, table, count));
    EXPECT_EQ(count, 33u);
    EXPECT_EQ(table[0], 16);
    for (uint32_t i = 1; i < count; ++i)
        EXPECT_EQ(table[i], 0);

    // The capture may or may not carry correction data, so its state is recorded and level 0 is
    // tested as \"no change\".
    const bool hadCorrection = header->FindTag(kMakerNoteIfd, kCorrectionDataMaker) != nullptr;
    document.StripCorrectionData(0);
    EXPECT_EQ(header->FindTag(kMakerNoteIfd, kCorrectionDataMaker) != nullptr, hadCorrection);
    EXPECT_NE(header->FindTag(kIfd0, kStripOffsets), nullptr);
    // Level 2 removes the correction data, the strips of the first directory and the preview
    // entries of the maker note. The raw strips must survive, or the file would lose its image.
    document.StripCorrectionData(2);
    EXPECT_EQ(header->FindTag(kMakerNoteIfd, kCorrectionDataMaker), nullptr);
    for (const uint16_t tag : {kStripOffsets, kStripByteCounts})
        EXPECT_EQ(header->FindTag(kIfd0, tag), nullptr);
    for (const uint16_t tag : {kExtraPreviewDarkDataMaker, kExtraPreviewDarkSizeMaker, kPreviewTypeMaker})
        EXPECT_EQ(header->FindTag(kMakerNoteIfd, tag), nullptr);
    EXPECT_NE(header->FindTag(kRawIfd, kStripOffsets), nullptr);
}

// When the raw data is already compressed, WriteAllBut can write it itself. No second stage
// follows, so the file must be complete as soon as the call returns.
TEST(RawImageFileWriteCaptures, ACompressedRawSourceFinishesTheFileAtOnce)
{
    CInstalledStreamFactory factory;
    CInstalledDebugManager<> manager;
    sCaptureParameters p;
    p.fSensorType = 6;
    p.fWidth = 16;
    p.fHeight = 12;
    p.fCalibration = "plain";
    p.fColorTags = false;
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    sRead original = ReadBack(capture.fBytes);
    std::vector<uint16_t> samples = ImageOf(original, kRawIfd);
    // The compressor is given a bare pointer together with a width and a height, so the number of
    // samples has to match before it is used.
    ASSERT_EQ(samples.size(), size_t(capture.fRawWidth) * size_t(capture.fRawHeight));
    CLosslessJpegWriter compressor(capture.fRawWidth, capture.fRawHeight, samples.data(), 8, 1);
    // Two bytes per sample plus 4096 leave room for data that does not shrink and for the JPEG
    // headers.
    std::vector<uint8_t> stream(samples.size() * 2 + 4096);
    // The samples are encoded before the compressor is handed to WriteAllBut, and a result above 0
    // means that there is encoded data.
    ASSERT_GT(compressor.Encode(stream.data(), int32_t(stream.size())), 0);

    CFolder folder;
    const std::string path = folder.Path("now.vxf");
    CRawImageFile document(CFileSpec(path.c_str()), true, 0);
    document.SetRawTiffHeader(LoadedHeader(capture.fBytes));
    sRawWriteInfo job;
    ASSERT_TRUE(document.WriteAllBut(&job, false, false, &compressor, 10240));
    // A null pointer shows that nothing is left for WriteLast, so the file is read back without
    // calling it.
    EXPECT_EQ(job.fRawData, nullptr);
    sRead written = ReadBack(ReadBytes(path));
    ASSERT_TRUE(written.fOk);
    EXPECT_EQ(ImageOf(written, kRawIfd), samples);
}

TEST(RawImageFileWriteCaptures, RawSamplesAreAttachedToTheHeader)
{
    CInstalledStreamFactory factory;
    const sCaptureResult capture = Capture(false);
    CRawImageFile bare(CFileSpec("/nonexistent/c.vxf"), true, 0);
    // Without a raw header there is nothing to attach samples to, so both the mosaic and the RGB
    // call refuse.
    EXPECT_FALSE(bare.WriteRawData(2, 2, new uint16_t[4]()));
    std::vector<uint16_t> none(6);
    EXPECT_FALSE(bare.WriteRGBRawData(none.data(), false));
    // Passing null makes the document create an empty header and return it. That is still not
    // enough for RGB samples, which need a crop to know their size.
    CRawTiffHeader* empty = bare.SetRawTiffHeader(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(bare.GetRawHeader(), empty);
    EXPECT_FALSE(bare.WriteRGBRawData(none.data(), false));   // no crop

    // The mosaic: kRawData of the raw directory, SHORT, the samples as given.
    CRawImageFile document(CFileSpec("/nonexistent/d.vxf"), true, 0);
    CRawTiffHeader* header = document.SetRawTiffHeader(LoadedHeader(capture.fBytes));
    EXPECT_EQ(document.GetRawHeader(), header);
    auto* samples = new uint16_t[12];
    for (uint16_t i = 0; i < 12; ++i)
        samples[i] = uint16_t(i * 1000 + 7);
    // The values are copied before the array is handed over, because the test should not depend on
    // the array after that. They run from 7 to 11007 in steps of 1000, so a swapped or missing
    // sample would show.
    const std::vector<uint16_t> given(samples, samples + 12);
    ASSERT_TRUE(document.WriteRawData(4, 3, samples));
    int32_t type = 0;
    uint32_t count = 0, value = 0;
    const void* data = nullptr;
    ASSERT_TRUE(header->GetTagInfo(kRawIfd, kRawData, type, count, value, data));
    EXPECT_EQ(type, kTypeShort);
    ASSERT_EQ(count, 12u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(static_cast<const uint16_t*>(data), static_cast<const uint16_t*>(data) + 12),
              given);

    // RGB samples of the 8 x 6 crop replace the raw strip's block; the crop moves to the origin,
    // turns with the image and doubles for four shots.
    const struct {
        int32_t fRotation;
        bool fFourShot;
        int32_t fWidth, fHeight;
        uint32_t fBytes;
    } cases[] = {
        {0, false, 8, 6, 6 * 48}, {90, false, 6, 8, 6 * 48}, {0, true, 16, 12, 24 * 48}, {270, true, 12, 16, 24 * 48}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fRotation << (c.fFourShot ? " four shots" : " one shot"));
        CRawImageFile rgb(CFileSpec("/nonexistent/e.vxf"), true, 0);
        CRawTiffHeader* loaded = rgb.SetRawTiffHeader(LoadedHeader(capture.fBytes));
        // The raw strip must already have a block here, so that the later check shows a
        // replacement and not a first assignment.
        ASSERT_NE(loaded->FindBuffer(kRawIfd, kStripOffsets), nullptr);
        ASSERT_TRUE(rgb.SetDefaultCrop(CXRect(2, 1, 10, 7)));
        ASSERT_TRUE(rgb.SetOrientation(c.fRotation, 0));
        // The byte count is halved because the vector counts 16-bit samples.
        std::vector<uint16_t> pixels(c.fBytes / 2, 0x1234);
        ASSERT_TRUE(rgb.WriteRGBRawData(pixels.data(), c.fFourShot));
        const CRawTiffBuffer* block = loaded->FindBuffer(kRawIfd, kStripOffsets);
        ASSERT_NE(block, nullptr);
        // The pointers themselves are compared: the block refers to the caller's samples and holds
        // no copy, so the samples must stay alive as long as the block is used.
        EXPECT_EQ(block->GetData(), pixels.data());
        EXPECT_EQ(block->GetLength(), c.fBytes);
        CXRect crop;
        ASSERT_TRUE(CRawImageFileData::GetRawCrop(loaded, crop));
        EXPECT_EQ(crop, CXRect(0, 0, c.fWidth, c.fHeight));
        int32_t w = 0, h = 0;
        // The raw size must equal the new crop. The old size would describe more or fewer pixels
        // than the block now holds.
        ASSERT_TRUE(CRawImageFileData::GetRawSize(loaded, w, h));
        EXPECT_EQ(w, c.fWidth);
        EXPECT_EQ(h, c.fHeight);
    }
}
