// The settings list of a raw document: the keyed settings document of raw files, the two older
// binary layouts, a document that does not parse, the sidecar of foreign images, deleting and
// the current index, and the flag that tells whether the current setting differs from the first.
#include "ExternalProgram.h"
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "RawDocumentSupport.h"
#include "TiffFixtures.h"
#include "UColorTempConversion.h"
#include "UImageCorrection.h"
#include "UImageDescription.h"
#include "UImageFileDirectory.h"
#include "UImageSetting.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
// Builds small image files in a temporary folder, puts settings into them either through a
// document or as hand-made tag bytes, and checks what a newly made document object reads back. The
// helpers up to the first test make the files, the settings and the byte blocks, and look into the
// stored tag without going through the document class. A round trip adds settings, picks the
// current one, writes, and then opens the same path with a second object, so nothing can come from
// memory. The tests of deleting and of the changed flag work on the list in memory and use a path
// that need not exist. Each test sets up its own debug manager before it makes any document.
std::vector<uint8_t> VxfBytes(bool bigEndian, std::vector<sEntry> extra = {})
{
    // The list came in by value, so adding the make here leaves the caller's entries as they were.
    extra.push_back(Ascii(kMake, "Quellmarin"));
    return MakeRgb(bigEndian, 4, 3, 8, 3, std::move(extra)).Bytes();
}

// Only constructs the object and calls nothing on it, so each test decides which call causes the
// settings to be read. The kind stays 0 for the raw files; the sidecar test passes
// kRawDocumentForeign.
std::unique_ptr<CRawImageFile> Unread(const std::string& path, int32_t kind = 0)
{
    return std::make_unique<CRawImageFile>(CFileSpec(path.c_str()), true, kind);
}

// The caller gets a bare owning pointer. Most tests hand it straight to AddSetting and never
// delete it; the binary layout test keeps it in a unique_ptr because no document takes it over
// there.
CHistoryEntry* NewSetting(const std::string& name, int32_t temperature, double tint = 0)
{
    auto* setting = new CHistoryEntry;
    // The correction must be attached before the temperature and tint are set, since both go
    // through the pointer that GetImageCorrection returns.
    setting->SetImageCorrection(new CImageCorrection);
    setting->SetImageDescription(new CImageDescription);
    setting->SetUserName(name);
    setting->GetImageCorrection()->SetColorTemperature(temperature);
    setting->GetImageCorrection()->SetTint(tint);
    return setting;
}

// Copies the characters only, without a terminating zero, so the vector's size is the text length
// that a count in front of it must state.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Entry takes its values as 32-bit numbers, so each byte is widened to an element of its own while
// the tag type stays byte.
sEntry ByteEntry(uint16_t tag, const std::vector<uint8_t>& bytes)
{
    return Entry(tag, eTiffByte, std::vector<uint32_t>(bytes.begin(), bytes.end()));
}

// The bytes of a record's binary form in the given byte order.
template <class Write>
std::vector<uint8_t> Written(bool bigEndian, Write write)
{
    std::unique_ptr<CStreamDirectMemory> stream(gStreamFactory->NewMemoryStream(0));
    // The byte order has to be set before the callback runs, because it governs how the numbers
    // are laid down.
    stream->SetByteOrder(bigEndian);
    write(*stream);
    const auto* data = stream->GetBlock();
    // The length is taken from the write position, so the callback must leave the stream at the
    // end of what it wrote. The bytes are copied out before the stream, which owns the block, goes
    // away.
    return std::vector<uint8_t>(data, data + stream->GetPosition());
}

// The two vectors must be different ones: inserting a vector's own range into itself is undefined.
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// The stored settings tag of a file: its reserved size and the XML text behind the count.
struct sStoredSettings {
    uint64_t fReserved = 0;
    std::string fXml;
};

// Walks the file's directory itself instead of asking a document, so the tests see what is really
// on disk. The tag holds a 32-bit count followed by the text. When there is no such tag the text
// stays empty.
sStoredSettings StoredSettings(const std::string& path)
{
    sStoredSettings stored;
    CFileSpec spec(path.c_str());
    spec.SetAccessMode(CFileSpec::kAccessReadOnly);
    std::unique_ptr<CStream> stream(gStreamFactory->OpenStream(spec));
    CImageFileDirectory tree(stream.get(), true, false);
    CStream* data = tree.GetTagStream(kTagSettingsXML, &stored.fReserved);
    if (data) {
        // The count covers the text alone and not its own four bytes, which is why the block size
        // test adds 4 to the text length.
        const uint32_t length = data->ReadUInt32();
        stored.fXml.resize(length);
        data->ReadBytes(stored.fXml.data(), int32_t(length));
    }
    return stored;
}

// A raw document that names itself with a GUID of a chosen length, to steer the size of its
// settings document.
class CGuidDocument : public CRawImageFile {
public:
    CGuidDocument(const std::string& path, size_t length) : CRawImageFile(CFileSpec(path.c_str()), true, 0), fLength(length) {}
    // A plain letter needs no escaping in XML, so each character asked for makes the stored text
    // exactly one byte longer.
    std::string CreateGUID() override { return std::string(fLength, 'g'); }
    size_t fLength;
};
}   // namespace

TEST(RawImageFileSettings, WrittenSettingsReadBackEqualInBothByteOrders)
{
    CInstalledDebugManager<> manager;
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "MM" : "II");
        CFolder folder;
        const std::string path = folder.Write("a.vxf", VxfBytes(bigEndian));
        auto document = Unread(path);
        // An index of -1 appends, and the result is the index at which the setting landed.
        EXPECT_EQ(document->AddSetting(NewSetting("import", 5000), -1), 0);
        EXPECT_EQ(document->AddSetting(NewSetting("warm", 6500, 0.01), -1), 1);
        // Index 1 inserts in the middle and pushes "warm" from 1 to 2. The list is now import,
        // cool, warm, and the current index 2 set below means "warm".
        EXPECT_EQ(document->AddSetting(NewSetting("cool", 3200), 1), 1);
        document->SetCurrentSettingIndex(2);
        ASSERT_EQ(document->WriteSettings(), 0);

        const sStoredSettings stored = StoredSettings(path);
        // Even this short document takes a full block of 400,000 bytes.
        EXPECT_EQ(stored.fReserved, 400000u);
        EXPECT_NE(stored.fXml.find("<plist"), std::string::npos);

        auto reread = Unread(path);
        // Nothing has called ReadSettings on this object; asking for the count is what reads the
        // list, and the flag checked next confirms it.
        ASSERT_EQ(reread->GetSettingCount(), 3);
        EXPECT_TRUE(reread->AreSettingsRead());
        EXPECT_EQ(reread->GetCurrentSettingIndex(), 2);
        for (int32_t index = 0; index < 3; ++index) {
            SCOPED_TRACE(index);
            ASSERT_NE(reread->GetSetting(index), nullptr);
            // A result of 0 means that no difference was found. The user name is checked
            // separately below.
            EXPECT_EQ(reread->GetSetting(index)->Compare(*document->GetSetting(index), "read", "written", true), 0);
            EXPECT_EQ(reread->GetSetting(index)->GetUserName(), document->GetSetting(index)->GetUserName());
        }
        // Indexes just past either end give null instead of failing.
        EXPECT_EQ(reread->GetSetting(3), nullptr);
        EXPECT_EQ(reread->GetSetting(-1), nullptr);

        // A second, independent plist parser checks the text, but only where Python is installed.
        // It prints the number of settings and the current index, here "3 2". The path is in
        // single quotes so that the shell keeps it in one piece.
        if (HasProgram("python3")) {
            const std::string xmlPath = folder.Write("settings.xml", Bytes(stored.fXml));
            const sCommandResult parsed = RunCommand(
                "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                "print(len(d['ImageSettings']), d['CurrentIx'])\" '" + xmlPath + "'");
            EXPECT_EQ(parsed.fStatus, 0) << parsed.fOutput;
            EXPECT_EQ(parsed.fOutput, "3 2\n");
        }
    }
}

TEST(RawImageFileSettings, StoredCurrentIndexBeyondTheListTakesTheLast)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("a.vxf", VxfBytes(false));
    auto document = Unread(path);
    for (const char* name : {"a", "b", "c"})
        document->AddSetting(NewSetting(name, 5000), -1);
    // Three settings have the indexes 0 to 2, so 7 names none of them, and the reread document
    // must settle on 2.
    document->SetCurrentSettingIndex(7);
    ASSERT_EQ(document->WriteSettings(), 0);
    EXPECT_EQ(Unread(path)->GetSettingCount(), 3);
    // This object is read by an explicit call before its index is asked for, while the one above
    // was read by asking for its count.
    auto reread = Unread(path);
    reread->ReadSettings();
    EXPECT_EQ(reread->GetCurrentSettingIndex(), 2);
}

TEST(RawImageFileSettings, TheTagIsReservedInBlocksAboveTheTextAndItsCount)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string probePath = folder.Write("probe.vxf", VxfBytes(false));
    CGuidDocument probe(probePath, 10);
    probe.AddSetting(NewSetting("a", 5000), -1);
    ASSERT_EQ(probe.WriteSettings(), 0);
    // Everything in the text except the GUID has a fixed length, found by writing a GUID of 10
    // characters and taking those 10 off again. With a base of 2,000, for example, a target of
    // 399,999 needs a GUID of 399,999 - 4 - 2,000 = 397,995 characters.
    const size_t baseLength = StoredSettings(probePath).fXml.size() - 10;

    // XML length + 4 of 399,999 takes one block, of 400,000 two.
    const struct {
        // The reserved size is always above the needed one in these cases: a need of exactly
        // 400,000 does not fill one block but moves on to 800,000.
        uint32_t fTextPlusCount;
        uint64_t fReserved;
    } cases[] = {{399999, 400000}, {400000, 800000}, {400001, 800000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fTextPlusCount);
        const std::string path = folder.Write("a" + std::to_string(c.fTextPlusCount) + ".vxf", VxfBytes(false));
        CGuidDocument document(path, c.fTextPlusCount - 4 - baseLength);
        document.AddSetting(NewSetting("a", 5000), -1);
        ASSERT_EQ(document.WriteSettings(), 0);
        const sStoredSettings stored = StoredSettings(path);
        // Confirms that the GUID steered the text to the intended length; without this the
        // reserved size below would say nothing about the boundary.
        EXPECT_EQ(stored.fXml.size() + 4, c.fTextPlusCount);
        EXPECT_EQ(stored.fReserved, c.fReserved);
    }
}

TEST(RawImageFileSettings, ADocumentThatDoesNotParseGivesOnePlaceholderAndIsNotMarkedRead)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    // The count is right, as "<plist><dict" has 12 characters, so the cut-off XML is the only
    // thing wrong. It is spelled out with the high byte first, to match the big-endian file made
    // below.
    std::vector<uint8_t> data = {0, 0, 0, 12};
    Append(data, Bytes("<plist><dict"));
    const std::string path = folder.Write("broken.vxf", VxfBytes(true, {ByteEntry(kTagSettingsXML, data)}));
    const std::vector<uint8_t> before = ReadBytes(path);

    auto document = Unread(path);
    // The result is dropped on purpose: this clears earlier entries, so the message found below
    // must come from this read.
    TakeLogEntries();
    EXPECT_EQ(document->ReadSettings(), -1);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CRawImageFile::ReadSettings failed " + path));
    ASSERT_EQ(document->GetSettingCount(), 1);
    EXPECT_EQ(document->GetSetting(0)->GetName(), "Failed to read settings!");
    EXPECT_EQ(document->GetCurrentSettingIndex(), 0);
    // The placeholder is not a read list: writers that store only read settings leave the
    // stored document alone.
    EXPECT_FALSE(document->AreSettingsRead());
    EXPECT_EQ(document->CurrentSetting()->GetName(), "Failed to read settings!");
    // Neither the failed read nor asking for the current setting may touch the file.
    EXPECT_EQ(ReadBytes(path), before);

    // A count that runs past the tag is as broken as text that does not parse.
    std::vector<uint8_t> lying = {0, 0, 0x10, 0};
    Append(lying, Bytes("<plist/>"));
    const std::string lyingPath = folder.Write("lying.vxf", VxfBytes(true, {ByteEntry(kTagSettingsXML, lying)}));
    auto lyingDocument = Unread(lyingPath);
    EXPECT_EQ(lyingDocument->ReadSettings(), -1);
    EXPECT_EQ(lyingDocument->GetSetting(0)->GetName(), "Failed to read settings!");
}

TEST(RawImageFileSettings, AFileWithoutSettingsGetsThePlaceholderOnlyWhenAskedForTheCurrentOne)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string path = folder.Write("none.vxf", VxfBytes(false));
    auto document = Unread(path);
    // The result is -1, as for a broken document, but the list stays empty here instead of getting
    // a placeholder. The count is what tells the two cases apart.
    EXPECT_EQ(document->ReadSettings(), -1);
    EXPECT_FALSE(document->AreSettingsRead());
    EXPECT_EQ(document->GetSettingCount(), 0);
    // Asking for the current setting adds the placeholder on demand, so a caller gets an object to
    // work with even from an empty list.
    ASSERT_NE(document->CurrentSetting(), nullptr);
    EXPECT_EQ(document->CurrentSetting()->GetName(), "Failed to read settings!");
}

TEST(RawImageFileSettings, OlderBinaryLayoutsAreRead)
{
    CInstalledDebugManager<> manager;
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "MM" : "II");
        CFolder folder;
        std::unique_ptr<CImageSetting> first(NewSetting("first", 4000));
        std::unique_ptr<CImageSetting> second(NewSetting("second", 7000));
        first->GetImageCorrection()->SetContrast(12);
        second->GetImageCorrection()->SetContrast(-20);

        // Current index, count, then each setting framed by its length.
        std::vector<uint8_t> list = Written(bigEndian, [](CStream& s) { s.WriteInt32(1); s.WriteInt32(2); });
        for (const CImageSetting* setting : {first.get(), second.get()}) {
            // The record is written on its own first, because its length has to stand in front of
            // it.
            const std::vector<uint8_t> record = Written(bigEndian, [&](CStream& s) { setting->WriteTo(s); });
            Append(list, Written(bigEndian, [&](CStream& s) { s.WriteInt32(int32_t(record.size())); }));
            Append(list, record);
        }
        const std::string listPath = folder.Write("list.vxf", VxfBytes(bigEndian, {ByteEntry(kTagSettings, list)}));
        auto listed = Unread(listPath);
        EXPECT_EQ(listed->ReadSettings(), 0);
        ASSERT_EQ(listed->GetSettingCount(), 2);
        EXPECT_EQ(listed->GetCurrentSettingIndex(), 1);
        EXPECT_EQ(listed->GetSetting(1)->GetImageCorrection()->GetContrast(), -20);
        EXPECT_EQ(listed->GetSetting(0)->GetUserName(), "first");

        // One correction and one description, without lengths, named after the file.
        std::vector<uint8_t> oldest = Written(bigEndian, [&](CStream& s) {
            first->GetImageCorrection()->WriteTo(s);
            first->GetImageDescription()->WriteTo(s);
        });
        const std::string oldestPath =
            folder.Write("Oldest.vxf", VxfBytes(bigEndian, {ByteEntry(kImageSettings, oldest)}));
        auto old = Unread(oldestPath);
        EXPECT_EQ(old->ReadSettings(), 0);
        ASSERT_EQ(old->GetSettingCount(), 1);
        // The name is the file name without its extension. The setting's own name, "first", is in
        // neither of the two parts written above.
        EXPECT_EQ(old->GetSetting(0)->GetUserName(), "Oldest");
        EXPECT_EQ(old->GetSetting(0)->GetImageCorrection()->GetContrast(), 12);
        EXPECT_EQ(old->GetSetting(0)->GetCreated(), old->GetCaptureDate());
        EXPECT_EQ(old->GetCurrentSettingIndex(), 0);

        // A count of settings the tag cannot hold fails instead of reading on.
        std::vector<uint8_t> lying = Written(bigEndian, [](CStream& s) { s.WriteInt32(0); s.WriteInt32(100000); });
        const std::string lyingPath = folder.Write("lying.vxf", VxfBytes(bigEndian, {ByteEntry(kTagSettings, lying)}));
        auto lyingDocument = Unread(lyingPath);
        EXPECT_EQ(lyingDocument->ReadSettings(), -1);
        ASSERT_EQ(lyingDocument->GetSettingCount(), 1);
        EXPECT_EQ(lyingDocument->GetSetting(0)->GetName(), "Failed to read settings!");
    }
}

TEST(RawImageFileSettings, DeletingMovesTheCurrentIndex)
{
    CInstalledDebugManager<> manager;
    const struct {
        int32_t fCurrent;
        int32_t fDeleted;
        int32_t fCurrentAfter;
        const char* fCurrentName;
    } cases[] = {
        {2, 2, 1, "b"},   // the current one, last of three: the previous becomes current
        {0, 0, 0, "b"},   // the current one, first of three: the next takes its place
        {2, 0, 1, "c"},   // one before the current: the current keeps its setting
        {0, 2, 0, "a"},   // one after the current: nothing moves
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fCurrent << " " << c.fDeleted);
        CRawImageFile document(CFileSpec("/nonexistent/a.vxf"), true, 0);
        for (const char* name : {"a", "b", "c"})
            document.AddSetting(NewSetting(name, 5000), -1);
        document.SetCurrentSettingIndex(c.fCurrent);
        // The current index drops by one when the deleted setting stood before it, or when the
        // current one was itself the last. Otherwise the number stays: deleting 0 while 0 is
        // current leaves 0, which now means "b".
        EXPECT_TRUE(document.DeleteSetting(c.fDeleted));
        EXPECT_EQ(document.GetCurrentSettingIndex(), c.fCurrentAfter);
        EXPECT_EQ(document.CurrentSetting()->GetUserName(), c.fCurrentName);
        EXPECT_EQ(document.GetSettingCount(), 2);
    }
    CRawImageFile document(CFileSpec("/nonexistent/a.vxf"), true, 0);
    document.AddSetting(NewSetting("a", 5000), -1);
    // With one setting, 1 is just past the end, so nothing is deleted and the detach below still
    // finds the setting at 0.
    EXPECT_FALSE(document.DeleteSetting(1));
    EXPECT_EQ(document.DetachSetting(-1), nullptr);
    // Detaching passes the setting to the caller, who must delete it; the unique_ptr does that
    // here. Emptying the list this way leaves -1 as the current index.
    std::unique_ptr<CImageSetting> detached(document.DetachSetting(0));
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(document.GetCurrentSettingIndex(), -1);
}

TEST(RawImageFileSettings, TheChangedFlagComparesOnTheSliderGrid)
{
    CInstalledDebugManager<> manager;
    // A temperature next to 5000 K that the slider cannot tell from it, and one it can.
    int32_t same = 5001;
    while (TemperatureToSliderPosition(same) == TemperatureToSliderPosition(5000) &&
           SliderPositionToTemperature(TemperatureToSliderPosition(same)) == SliderPositionToTemperature(TemperatureToSliderPosition(5000)))
        ++same;
    --same;
    // If 5001 already had a position of its own, the search would end at 5000 and the first case
    // would compare a value with itself.
    ASSERT_GT(same, 5000);
    double asShotTint = 0;
    int32_t asShot = 0;

    CRawImageFile probe(CFileSpec("/nonexistent/a.vxf"), true, 0);
    const int32_t ccd = probe.GetCCDType();
    const int32_t ir = probe.GetIRFilter();
    // Gains of 1, 1, 1 are what a document without a capture record reports. Sensor type and
    // filter come from such a document, so the conversion here works on the same inputs.
    GainsToTemperatureForCamera(ccd, ir, Matrix3x1(1, 1, 1), asShot, asShotTint, true);

    const struct {
        int32_t fFirst;
        int32_t fCurrent;
        bool fChanged;
    } cases[] = {
        {5000, same, false},     // one slider position
        {5000, 9000, true},
        {asShot, 0, false},      // 0 stands for the capture's own white
        {0, asShot, false},
        {0, 9000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fFirst << " " << c.fCurrent);
        CRawImageFile document(CFileSpec("/nonexistent/a.vxf"), true, 0);
        // The as-shot temperature is paired with the tint that came out of the same conversion;
        // the other temperatures go with a tint of 0.
        document.AddSetting(NewSetting("a", c.fFirst, c.fFirst == asShot ? asShotTint : 0), -1);
        document.AddSetting(NewSetting("b", c.fCurrent, c.fCurrent == asShot ? asShotTint : 0), -1);
        // The flag compares the current setting with the one at index 0, so the second must be
        // made current or the first would be compared with itself.
        document.SetCurrentSettingIndex(1);
        EXPECT_EQ(document.IsSettingChanged(), c.fChanged);
    }
}

TEST(RawImageFileSettings, AZeroTemperatureStandsForTheWhiteOfTheCapturesRecord)
{
    CInstalledDebugManager<> manager;
    // Only a camera capture's record gives its as-shot neutral; anything else gives 1, 1, 1.
    CSourceInfo record;
    record.SetSourceType(1);
    record.GetCaptureInfo()->GetBufferInfo().SetWhiteGains(2.0, 1.0, 1.5);
    const struct {
        int32_t fSourceType;
        double fGains[3];
    } gainCases[] = {{1, {2.0, 1.0, 1.5}}, {4, {1, 1, 1}}};
    for (const auto& c : gainCases) {
        SCOPED_TRACE(c.fSourceType);
        // The gains in the record stay 2, 1, 1.5 for both types, so the 1, 1, 1 expected for type
        // 4 can only be due to the type.
        record.SetSourceType(c.fSourceType);
        CRawImageFile document(CFileSpec("/nonexistent/a.vxf"), true, 0);
        double gains[3] = {};
        document.GetCaptureWhiteGains(gains);
        EXPECT_EQ(std::vector<double>(gains, gains + 3), std::vector<double>(3, 1.0));
        // The record is a local declared before the documents, so it outlives each of them. The
        // check above covers the same document before it had a record.
        ASSERT_NE(document.SetSourceInfo(&record), nullptr);
        document.GetCaptureWhiteGains(gains);
        EXPECT_EQ(std::vector<double>(gains, gains + 3), std::vector<double>(c.fGains, c.fGains + 3));
    }

    // The changed flag compares a temperature of 0 with the temperature those gains give.
    record.SetSourceType(1);
    CRawImageFile probe(CFileSpec("/nonexistent/a.vxf"), true, 0);
    int32_t asShot = 0, plain = 0;
    double asShotTint = 0, plainTint = 0;
    GainsToTemperatureForCamera(probe.GetCCDType(), probe.GetIRFilter(), Matrix3x1(2.0, 1.0, 1.5), asShot, asShotTint,
                                true);
    GainsToTemperatureForCamera(probe.GetCCDType(), probe.GetIRFilter(), Matrix3x1(1, 1, 1), plain, plainTint, true);
    // The two whites must lie on different slider positions, or the second case below could not
    // come out as changed.
    ASSERT_NE(TemperatureToSliderPosition(asShot), TemperatureToSliderPosition(plain));
    const struct {
        int32_t fFirst;
        double fFirstTint;
        // The second setting has temperature 0 and so stands for gains 2, 1, 1.5. A first setting
        // at that white is unchanged; one at the white of 1, 1, 1 is changed.
        bool fChanged;
    } cases[] = {{asShot, asShotTint, false}, {plain, plainTint, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fFirst);
        CRawImageFile document(CFileSpec("/nonexistent/a.vxf"), true, 0);
        document.SetSourceInfo(&record);
        document.AddSetting(NewSetting("a", c.fFirst, c.fFirstTint), -1);
        document.AddSetting(NewSetting("b", 0), -1);
        document.SetCurrentSettingIndex(1);
        EXPECT_EQ(document.IsSettingChanged(), c.fChanged);
    }
}

TEST(RawImageFileSettings, TheSidecarKeepsOtherKeysAndLeavesNoStaleTail)
{
    CInstalledDebugManager<> manager;
    CFolder folder;
    const std::string imagePath = folder.Write("photo.jpg", {0xFF, 0xD8, 0xFF, 0xD9});
    auto document = Unread(imagePath, kRawDocumentForeign);
    // The suffix goes after the whole file name, extension included, so photo.jpg gets
    // photo.jpg.zevs.
    EXPECT_EQ(document->GetSidecarSpec().GetPath(), imagePath + ".zevs");
    // There is no sidecar on disk yet, so opening it gives null and reading the settings reports
    // -1.
    EXPECT_EQ(document->OpenSidecarStream(true), nullptr);
    EXPECT_EQ(document->ReadSettings(), -1);

    // Another writer's key survives.
    const std::string extra =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>XMPData</key>"
        "<string>packet</string></dict></plist>\n";
    // The file appears only after the document's failed read, so the foreign key can survive only
    // if the document picks it up from disk later on.
    folder.Write("photo.jpg.zevs", Bytes(extra));
    for (const char* name : {"a", "b", "c"})
        document->AddSetting(NewSetting(name, 5000), -1);
    ASSERT_EQ(document->WriteSettings(), 0);
    const std::vector<uint8_t> longer = ReadBytes(imagePath + ".zevs");
    const std::string text(longer.begin(), longer.end());
    EXPECT_NE(text.find("XMPData"), std::string::npos);
    EXPECT_NE(text.find("Approval"), std::string::npos);

    // A shorter rewrite ends where its document ends.
    document->DeleteSetting(2);
    document->DeleteSetting(1);
    ASSERT_EQ(document->WriteSettings(), 0);
    const std::vector<uint8_t> shorter = ReadBytes(imagePath + ".zevs");
    // A file overwritten from the start but not cut would keep its old length, so the smaller size
    // shows that the tail is gone.
    EXPECT_LT(shorter.size(), longer.size());
    const std::string shortText(shorter.begin(), shorter.end());
    // Steps over trailing line breaks to the last real character, then back 7 to take the 8
    // characters of the closing tag. In a text of 100 bytes with one line break at the end, that
    // is position 98 and a start at 91.
    EXPECT_EQ(shortText.substr(shortText.find_last_not_of("\n") - 7, 8), "</plist>");

    // A new object sees only what the sidecar holds, which must be the one setting left after the
    // deletions.
    auto reread = Unread(imagePath, kRawDocumentForeign);
    EXPECT_EQ(reread->ReadSettings(), 0);
    EXPECT_EQ(reread->GetSettingCount(), 1);
    EXPECT_EQ(reread->GetApprovalLevel(), 1);
}
