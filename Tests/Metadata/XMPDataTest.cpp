// The XMP property table, list normal form, XMP data in memory, packets (ours read back, read
// by exiftool, exiftool's read by us, packets inside other data) and the keyed form.
#include "ExternalProgram.h"
#include "ExternalTools.h"
#include "InstalledStreamFactory.h"
#include "LogCapture.h"
#include "MemoryFileStream.h"
#include "MetadataTiff.h"
#include "TestMessageFactory.h"
#include "UKeyCoder.h"
#include "UStream.h"
#include "UStreamable.h"
#include "UTiffTags.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <thread>

TEST(XMPHandler, TableLookups)
{
    EXPECT_EQ(CXMPHandler::GetPath(21, true), "photoshop:DateCreated");
    EXPECT_EQ(CXMPHandler::GetPath(60, false), "Make");
    // Ids run from 0 to 61, so 62 is the first one outside the table and gets an empty path.
    EXPECT_EQ(CXMPHandler::GetPath(62, false), "");
    // A field inside a structure has the structure in its path, and the prefix flag puts a
    // namespace prefix on both parts.
    EXPECT_EQ(CXMPHandler::GetPath(6, true), "Iptc4xmpCore:CreatorContactInfo/Iptc4xmpCore:CiAdrCity");
    // An id without a row falls back to the text kind, so a caller cannot tell an unknown id from
    // a text property by its kind.
    EXPECT_EQ(CXMPHandler::GetKind(99), eXMPText);
    EXPECT_EQ(CXMPHandler::GetKind(0), eXMPSeq);
    EXPECT_EQ(CXMPHandler::GetKind(33), eXMPLangAlt);
    // Starting from -1, the 53 below can only come from the lookup.
    int32_t id = -1;
    EXPECT_EQ(CXMPHandler::FindIdByPath("GPSLatitude", id), 0);
    EXPECT_EQ(id, 53);
    // The lookup matches paths without their namespace prefix, so the prefixed spelling is not
    // found.
    EXPECT_EQ(CXMPHandler::FindIdByPath("dc:creator", id), -1);
    EXPECT_EQ(CXMPHandler::FindIdByDisplayOrder(131, id), 0);
    EXPECT_EQ(id, 59);
    // Having a row does not imply having a section: id 60 has the path Make but answers -1 here,
    // and its section title is empty in the catalogue tests.
    EXPECT_EQ(CXMPHandler::GetSection(60), -1);
    EXPECT_EQ(CXMPHandler::GetSection(18), 1);
    // An order of -1 marks a property that is not presented. SortByDisplayOrder drops such ids, as
    // the property list test shows with this same 29.
    EXPECT_EQ(CXMPHandler::GetDisplayOrder(29), -1);
    EXPECT_EQ(CXMPHandler::GetTablePrefix(31), "xap:");
    EXPECT_TRUE(CXMPHandler::IsSpecialProperty(31));
    EXPECT_FALSE(CXMPHandler::IsSpecialProperty(3));
    // Every id 0 to 61 has exactly one row, and only the last row says so.
    std::vector<int32_t> seen(kXMPPropertyCount, 0);
    for (int32_t row = 0; row < kXMPPropertyCount; ++row) {
        // Counting by fID makes the order of the rows irrelevant. A duplicated id would show as 2
        // and the id it displaced as 0.
        ++seen[kXMPProperties[row].fID];
        EXPECT_EQ(kXMPProperties[row].fLast, row == kXMPPropertyCount - 1 ? 1 : 0);
    }
    EXPECT_EQ(seen, std::vector<int32_t>(kXMPPropertyCount, 1));
}

TEST(XMPHandler, NormalizeSeparatedList)
{
    // Both separators split the text, whichever is the source. The items are trimmed, empty ones
    // are dropped, and the rest are joined with fTo and one blank: " a;b ,, c;  d ;" becomes "a,
    // b, c, d", and a text of nothing but separators becomes empty. Inside quotes nothing splits,
    // and a doubled quote does not end the item.
    const struct {
        char fFrom, fTo;
        const char* fText;
        const char* fExpected;
    } cases[] = {
        {';', ',', " a;b ,, c;  d ;", "a, b, c, d"},
        {';', ',', "a;;b ;c", "a, b, c"},
        {',', ';', "a, b", "a; b"},
        {';', ',', " ;, ;  ,", ""},
        {';', ',', "one item", "one item"},
        {';', ',', "\"x; y\";z", "\"x; y\", z"},            // a quoted item keeps its separators
        {';', ',', "\"say \"\"hi\"\", ok\" ; w", "\"say \"\"hi\"\", ok\", w"},
    };
    for (const auto& c : cases) {
        std::string text = c.fText;
        NormalizeSeparatedList(c.fFrom, c.fTo, text);
        EXPECT_EQ(text, c.fExpected) << c.fText;
    }
}

TEST(XMPHandler, TheToolkitStartsOnceFromTwoThreads)
{
    // Each thread has its own CXMPData, so the only thing they can share is what SerializeXMPData
    // sets up for the whole process. Both must get a packet, whichever arrives first.
    std::thread a([] { CXMPData data; data.SetProperty(3, "a"); EXPECT_FALSE(SerializeXMPData(data).empty()); });
    std::thread b([] { CXMPData data; data.SetProperty(3, "b"); EXPECT_FALSE(SerializeXMPData(data).empty()); });
    // Both threads must be joined before they go out of scope, since destroying a joinable
    // std::thread ends the program.
    a.join();
    b.join();
}

TEST(XMPData, ListValuesAndEmptyValues)
{
    CXMPData xmp;
    // A list property is normalised when it is set, so the semicolons and the stray blank are gone
    // from the stored text.
    xmp.SetProperty(kXMPSubject, "sky;sea ;lake");
    EXPECT_EQ(xmp.GetProperty(kXMPSubject), "sky, sea, lake");
    // With no vector and a limit of 0 the call only counts the items.
    EXPECT_EQ(xmp.GetPropertyArray(kXMPSubject, nullptr, 0), 3);
    std::vector<std::string> items;
    // The limit cuts the result short, and the return value is the number delivered, 2, not the 3
    // items stored.
    EXPECT_EQ(xmp.GetPropertyArray(kXMPSubject, &items, 2), 2);
    EXPECT_EQ(items, (std::vector<std::string>{"sky", "sea"}));
    // A language alternative is one item, its x-default text.
    xmp.SetProperty(kXMPTitle, "a, b");
    // The vector still holds sky and sea from the call above, so the single item expected here
    // also shows that old contents are replaced rather than appended to.
    EXPECT_EQ(xmp.GetPropertyArray(kXMPTitle, &items, 5), 1);
    EXPECT_EQ(items, (std::vector<std::string>{"a, b"}));

    CXMPData empty;
    // An empty value is set and counted in memory but is not worth a packet: with nothing else to
    // write, the serialised form is empty.
    empty.SetProperty(kXMPTitle, "");
    EXPECT_TRUE(empty.IsPropertySet(kXMPTitle));
    EXPECT_EQ(empty.CountProperties(), 1);
    EXPECT_EQ(SerializeXMPData(empty), "");
    empty.ClearAll();
    EXPECT_FALSE(empty.HasAnyProperty());

    // Items that hold separators and quotes stay items.
    CXMPData list;
    const char* const awkward[] = {"rock; stone", "sea, salt", "say \"hi\"", "plain"};
    list.SetPropertyArray(kXMPCreator, awkward, 4);
    EXPECT_EQ(list.GetPropertyArray(kXMPCreator, &items, 10), 4);
    EXPECT_EQ(items, (std::vector<std::string>{"rock; stone", "sea, salt", "say \"hi\"", "plain"}));
    // A count of 0 does not clear the list. The four creators set before are still there.
    list.SetPropertyArray(kXMPCreator, awkward, 0);
    EXPECT_EQ(list.GetPropertyArray(kXMPCreator, nullptr, 0), 4);
}

TEST(XMPData, MergeKeywords)
{
    // Removal applies to the current keywords first, then the kept ones missing from the list are
    // appended. In the first case c goes from "c, d, a", a is already present, and b is added
    // although it is also in the remove list, giving "d, a, b". The third case shows that
    // duplicates already in the list are left alone.
    const struct {
        const char* fCurrent;
        const char* fKeep;
        const char* fRemove;
        const char* fExpected;
    } cases[] = {
        {"c, d, a", "a, b", "c, b", "d, a, b"},
        {"", "x", "", "x"},
        {"a, a, b", "c", "b", "a, a, c"},
    };
    for (const auto& c : cases) {
        CXMPData xmp;
        // An unset property and one set to empty text are different states, so the empty case
        // starts from an unset one.
        if (*c.fCurrent)
            xmp.SetProperty(kXMPSubject, c.fCurrent);
        xmp.MergeKeywords(c.fKeep, c.fRemove);
        EXPECT_EQ(xmp.GetProperty(kXMPSubject), c.fExpected) << c.fCurrent;
    }
}

namespace {
// A value for every property; lists hold items with separators and quotes.
CXMPData EveryProperty()
{
    CXMPData xmp;
    // The text holds two-byte UTF-8 letters and the characters < & >, so every id also tests the
    // encoding and the XML escaping. The calls after the loop replace this value for some ids.
    for (int32_t id = 0; id < kXMPPropertyCount; ++id)
        xmp.SetProperty(id, "value " + std::to_string(id) + " \xC3\xA9t\xC3\xA9 <&>");
    const char* const creators[] = {"Ann; Bo", "Cy, Di", "Ed \"the\" Ox"};
    xmp.SetPropertyArray(kXMPCreator, creators, 3);
    const char* const keywords[] = {"sea", "rock, wet", "sky"};
    xmp.SetPropertyArray(kXMPSubject, keywords, 3);
    xmp.SetProperty(13, "011200;012300");
    xmp.SetProperty(37, "100");
    xmp.SetProperty(kXMPDateCreated, "2026-05-14T10:30:07+01:00");
    xmp.SetProperty(31, "3");
    return xmp;
}

void ExpectSameValues(const CXMPData& read, const CXMPData& written)
{
    // Presence and text are compared separately because an unset property and one set to an empty
    // text both read as "". The id is printed so that a failure names its property.
    for (int32_t id = 0; id < kXMPPropertyCount; ++id) {
        EXPECT_EQ(read.IsPropertySet(id), written.IsPropertySet(id)) << id;
        EXPECT_EQ(read.GetProperty(id), written.GetProperty(id)) << id;
    }
}
}   // namespace

TEST(XMPData, EveryPropertySurvivesAPacket)
{
    const CXMPData written = EveryProperty();
    const std::string packet = SerializeXMPData(written);
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the packet begins with its header.
    EXPECT_EQ(packet.rfind("<?xpacket begin=", 0), 0u);
    EXPECT_NE(packet.find("W5M0MpCehiHzreSzNTczkc9d"), std::string::npos);
    // The w in the end marker declares the packet writable, meaning other programs may edit it in
    // place.
    EXPECT_NE(packet.find("<?xpacket end=\"w\"?>"), std::string::npos);
    CXMPData read;
    read.ReadData(packet.data(), uint32_t(packet.size()));
    ExpectSameValues(read, written);

    // Through tag 700 of a TIFF, both byte orders.
    for (const bool bigEndian : {true, false}) {
        // The callback runs before the directory is written, so the packet is among the tags when
        // WriteAll lays out the file. The reader must be given the same byte order as the writer.
        sMetadataTiff tiff(WriteMetadataTiff(bigEndian, [&](CImageFileDirectory& root) {
                               EXPECT_EQ(written.WriteToIFD(&root), 0);
                           }),
                           bigEndian);
        // The byte type matters: single bytes are never swapped, so the same packet text comes
        // back from either byte order.
        EXPECT_EQ(tiff.fRoot.GetTagType(kTagXMP), eTiffByte);
        const CXMPData fromFile(&tiff.fRoot);
        ExpectSameValues(fromFile, written);
    }
}

TEST(XMPData, ReadingKeepsKnownPropertiesOnly)
{
    // In the form exiftool writes: bag, seq, language alternative with two languages, struct
    // fields (one of them unknown), and a namespace we do not know.
    const std::string packet = R"(<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>
<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Image::ExifTool 12.76'>
<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>
 <rdf:Description rdf:about=''
  xmlns:dc='http://purl.org/dc/elements/1.1/'>
  <dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bo</rdf:li></rdf:Seq></dc:creator>
  <dc:subject><rdf:Bag><rdf:li>sea</rdf:li><rdf:li>rock</rdf:li></rdf:Bag></dc:subject>
  <dc:title><rdf:Alt><rdf:li xml:lang='fr'>Marée</rdf:li><rdf:li xml:lang='x-default'>Tide</rdf:li></rdf:Alt></dc:title>
 </rdf:Description>
 <rdf:Description rdf:about=''
  xmlns:Iptc4xmpCore='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/'>
  <Iptc4xmpCore:CreatorContactInfo rdf:parseType='Resource'>
   <Iptc4xmpCore:CiAdrCity>Paris</Iptc4xmpCore:CiAdrCity>
   <Iptc4xmpCore:CiAdrPcode>75001</Iptc4xmpCore:CiAdrPcode>
   <Iptc4xmpCore:CiAdrUnknown>nothing</Iptc4xmpCore:CiAdrUnknown>
  </Iptc4xmpCore:CreatorContactInfo>
 </rdf:Description>
 <rdf:Description rdf:about=''
  xmlns:zz='http://example.com/zz/1.0/'>
  <zz:Mood>calm</zz:Mood>
 </rdf:Description>
</rdf:RDF>
</x:xmpmeta>
<?xpacket end='w'?>)";
    CXMPData xmp;
    xmp.ReadData(packet.data(), uint32_t(packet.size()));
    EXPECT_EQ(xmp.GetProperty(kXMPCreator), "Ann, Bo");
    EXPECT_EQ(xmp.GetProperty(kXMPSubject), "sea, rock");
    // The x-default text is chosen by its language mark, not by position, as the French title
    // comes first in the packet.
    EXPECT_EQ(xmp.GetProperty(kXMPTitle), "Tide");
    EXPECT_EQ(xmp.GetProperty(6), "Paris");
    EXPECT_EQ(xmp.GetProperty(8), "75001");
    // The five are creator, subject, title and the two known contact fields. CiAdrUnknown and
    // zz:Mood have no row in the table and leave no trace.
    EXPECT_EQ(xmp.CountProperties(), 5);
    // Written back, only the x-default title is there.
    const std::string again = SerializeXMPData(xmp);
    // "Mar" is the plain ASCII start of the French title, so the search does not depend on how the
    // accented letter is written.
    EXPECT_EQ(again.find("Mar"), std::string::npos);
    EXPECT_NE(again.find("Tide"), std::string::npos);
}

TEST(XMPData, DamagedAndMissingPacketsClear)
{
    // Starting from a full set makes clearing visible. The object is filled again before each of
    // the next two reads for the same reason.
    CXMPData xmp = EveryProperty();
    // Taking the entries now keeps earlier messages out of the check after the read.
    TakeLogEntries();
    // The text stops inside dc:title with nothing closed, so the parser fails. The failure is
    // caught and logged inside ReadData, and the properties end up cleared instead of half read.
    const std::string damaged = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/"
                                "22-rdf-syntax-ns#'><rdf:Description><dc:title>";
    xmp.ReadData(damaged.data(), uint32_t(damaged.size()));
    EXPECT_FALSE(xmp.HasAnyProperty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CXMPData::ReadData - catch"));

    xmp = EveryProperty();
    xmp.ReadData(nullptr, 0);
    EXPECT_FALSE(xmp.HasAnyProperty());
    xmp = EveryProperty();
    xmp.ReadFromIFD(nullptr);
    EXPECT_FALSE(xmp.HasAnyProperty());

    // An empty packet removes tag 700.
    sMetadataTiff tiff(WriteMetadataTiff(true, [&](CImageFileDirectory& root) {
                           EXPECT_EQ(WriteXMPTag(&root, SerializeXMPData(EveryProperty())), 0);
                       }),
                       true);
    // Without this the removal check below would also pass on a file that never had the tag.
    ASSERT_NE(tiff.fRoot.FindTag(kTagXMP), nullptr);
    // Writing an empty packet returns -1 even though it changes the directory by removing the tag,
    // so -1 does not mean that nothing happened.
    EXPECT_EQ(WriteXMPTag(&tiff.fRoot, ""), -1);
    EXPECT_EQ(tiff.fRoot.FindTag(kTagXMP), nullptr);
    EXPECT_EQ(WriteXMPTag(nullptr, "x"), -1);
    // An object without properties serialises to an empty packet and therefore ends in the same
    // -1.
    EXPECT_EQ(CXMPData().WriteToIFD(&tiff.fRoot), -1);
}

TEST(XMPData, PacketsInsideOtherData)
{
    CXMPData one;
    one.SetProperty(kXMPTitle, "inside");
    one.SetProperty(kXMPSubject, "a, b");
    const std::string packet = SerializeXMPData(one);
    // The second case below puts only 100 bytes of the packet before the 65536 boundary, so a
    // packet longer than 200 is certain to continue well past it.
    ASSERT_GT(packet.size(), 200u);

    const auto parse = [](const std::string& bytes) {
        CMemoryFileStream stream(true, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        CXMPData xmp;
        // A property that the packets do not contain. It must be gone after ParseStream, whether
        // or not a packet is found.
        xmp.SetProperty(kXMPCreator, "before");
        xmp.ParseStream(&stream);
        return xmp;
    };
    // The offsets are set around a piece size of 65536. At 65536 - 40 = 65496 only the first 40
    // bytes of the packet lie in the first piece, so its header is itself split; at 65436 the
    // first 100 bytes do. A size of 0 leaves nothing after the end marker.
    const struct {
        const char* fName;
        size_t fAt;
        size_t fSize;
    } cases[] = {
        {"header in the last 52 bytes of the first piece", 65536 - 40, 200000},
        {"packet across two pieces", 65536 - 100, 150000},
        {"at the start", 0, 1000},
        {"at the very end", 150000, 0},
    };
    for (const auto& c : cases) {
        std::string bytes(c.fAt, 'q');
        bytes += packet;
        bytes.append(c.fSize, 'r');
        const CXMPData xmp = parse(bytes);
        EXPECT_EQ(xmp.GetProperty(kXMPTitle), "inside") << c.fName;
        EXPECT_EQ(xmp.GetProperty(kXMPSubject), "a, b") << c.fName;
        EXPECT_FALSE(xmp.IsPropertySet(kXMPCreator)) << c.fName;
    }
    // These 140000 bytes span more than two pieces of 65536 and hold no packet, so the search runs
    // to the end and the creator set in parse is still cleared.
    EXPECT_FALSE(parse(std::string(140000, 'z')).HasAnyProperty());

    TakeLogEntries();
    // Header and end marker are both present, so the packet is found, but the XML between them is
    // cut off. The error therefore comes from parsing and not from the search.
    std::string damaged = std::string(100, 'q') + packet.substr(0, packet.size() / 2) + "<?xpacket end=\"w\"?>";
    EXPECT_FALSE(parse(damaged).HasAnyProperty());
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CXMPData::ParseStream - catch"));
}

TEST(XMPData, KeyedFormRoundTrips)
{
    CInstalledStreamFactory factory;
    CXMPData written = EveryProperty();
    // An empty title that is set must survive the keyed form, although SerializeXMPData treats an
    // empty value as nothing to write.
    written.SetProperty(kXMPTitle, "");
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    ASSERT_NE(coder, nullptr);
    written.Encode(*coder);
    ASSERT_TRUE(coder->HasKey("XMPData"));
    CXMPData read;
    read.Decode(*coder);
    ExpectSameValues(read, written);
    EXPECT_EQ(read.CompareKeyed(*written.MakeKeyCoder()), 0);

    // The round trip is already checked in memory, so a machine without python3 ends here with a
    // pass instead of a skip.
    if (!HasProgram("python3"))
        return;
    CMemoryFileStream stream(true);
    coder->WriteToStream(stream, false);
    CScratchFolder folder;
    const std::string path = folder.File("xmp.plist");
    WriteFile(path, stream.Bytes());
    // The script prints the number of entries, one value and the title. repr shows the empty title
    // as a pair of quotes, and the count of 62 includes it, so empty values are written as well.
    const sCommandResult result = RunCommand(std::string(kSystemPython)
                                             + " -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
                                               " x=d['XMPData']; print(len(x), x['GPSLatitude'], repr(x['title']))\" "
                                             + path);
    EXPECT_EQ(result.fOutput, "62 value 53 \xC3\xA9t\xC3\xA9 <&> ''\n");
}

TEST(XMPData, ExiftoolReadsOurPacketAndWeReadItsPacket)
{
    // Nothing in this test works without the tool, so it is reported as skipped rather than
    // passed.
    if (!HasProgram("exiftool"))
        GTEST_SKIP() << "exiftool is not installed";
    CScratchFolder folder;
    CXMPData ours;
    ours.SetProperty(kXMPTitle, "Low tide");
    ours.SetProperty(kXMPSubject, "sea, rock");
    ours.SetProperty(6, "Paris");
    const std::string path = folder.File("xmp.tif");
    WriteFile(path, WriteMetadataTiff(false, [&](CImageFileDirectory& root) {
                  EXPECT_EQ(WriteXMPTag(&root, SerializeXMPData(ours)), 0);
              }));
    const sCommandResult read = RunCommand("exiftool -xmp:all " + path);
    EXPECT_NE(read.fOutput.find("Low tide"), std::string::npos) << read.fOutput;
    // exiftool joins list items with a comma and a blank, the same form GetProperty gives.
    EXPECT_NE(read.fOutput.find("sea, rock"), std::string::npos) << read.fOutput;
    EXPECT_NE(read.fOutput.find("Paris"), std::string::npos) << read.fOutput;

    const std::string written = folder.File("theirs.xmp");
    // Naming Subject twice makes a list of two items. DocumentID is there as a property that must
    // be ignored, which leaves five to count: subject, creator, title, city and rating.
    RunCommand("exiftool -q -o " + written
               + " -XMP-dc:Subject=sea -XMP-dc:Subject=rock -XMP-dc:Creator=Ann -XMP-dc:Title=Tide"
                 " -XMP-iptcCore:CreatorCity=Paris -XMP-xmp:Rating=4 -XMP-xmpMM:DocumentID=zz");
    const std::vector<uint8_t> bytes = ReadFile(written);
    ASSERT_FALSE(bytes.empty());
    CXMPData theirs(reinterpret_cast<const char*>(bytes.data()), uint32_t(bytes.size()));
    EXPECT_EQ(theirs.GetProperty(kXMPSubject), "sea, rock");
    EXPECT_EQ(theirs.GetProperty(kXMPCreator), "Ann");
    EXPECT_EQ(theirs.GetProperty(kXMPTitle), "Tide");
    EXPECT_EQ(theirs.GetProperty(6), "Paris");
    EXPECT_EQ(theirs.GetProperty(31), "4");
    EXPECT_EQ(theirs.CountProperties(), 5);
}

TEST(XMPPropertyList, ListsSortKeyedFormAndFactoryPresets)
{
    CXMPPropertyList list;
    for (const int32_t id : {53, 3, 0, 29})
        list.AddProperty(id);
    // Adding an id that is already listed moves it to the end: 53, 3, 0, 29 becomes 53, 0, 29, 3.
    list.AddProperty(3);
    EXPECT_EQ(list.GetIDs(), (std::vector<int32_t>{53, 0, 29, 3}));
    // Index 9 lies past the four entries and answers with the last one, 3.
    EXPECT_EQ(list.GetPropertyAt(9), 3);
    // Sorting also filters: 53 and 29 are not presented and drop out, leaving 0 and 3.
    list.SortByDisplayOrder();
    EXPECT_EQ(list.GetIDs(), (std::vector<int32_t>{0, 3}));

    CInstalledStreamFactory factory;
    std::unique_ptr<CKeyCoder> empty(gStreamFactory->NewKeyCoder(nullptr, 0));
    // An untouched list writes neither key, so a reader has to cope with their absence. A missing
    // UseSectionTitles decodes as false.
    CXMPPropertyList().Encode(*empty);
    EXPECT_FALSE(empty->HasKey("XMPFields"));
    EXPECT_FALSE(empty->HasKey("UseSectionTitles"));
    CXMPPropertyList decoded;
    decoded.Decode(*empty);
    EXPECT_FALSE(decoded.fUseSectionTitles);

    list.fUseSectionTitles = false;
    list.AddProperty(6);
    list.SetName("Mine");
    const CXMPPropertyList copy(list);
    EXPECT_EQ(copy.GetIDs(), (std::vector<int32_t>{0, 3, 6}));
    EXPECT_FALSE(copy.fUseSectionTitles);
    EXPECT_EQ(copy.GetName(), "Mine");

    std::unique_ptr<CStreamedList> presets(CXMPPropertyList::MakeFactoryXMPPresets());
    ASSERT_EQ(presets->Count(), 3);
    const auto ids = [&](int32_t index) { return static_cast<CXMPPropertyList*>(presets->GetAt(index))->GetIDs(); };
    EXPECT_EQ(ids(0).size(), 32u);
    EXPECT_EQ(ids(0).front(), 0);
    EXPECT_EQ(ids(0).back(), 31);
    EXPECT_EQ(ids(1), (std::vector<int32_t>{0, 5, 6, 7, 8, 9, 11, 1, 21, 3, 4}));
    EXPECT_EQ(ids(2), (std::vector<int32_t>{0, 11, 3, 4}));
    EXPECT_FALSE(static_cast<CXMPPropertyList*>(presets->GetAt(2))->fUseSectionTitles);
    // The presented properties in presentation order are the first preset.
    CXMPPropertyList all;
    // The ids go in from highest to lowest, so the expected order can only come from the sort. It
    // also has to drop 30 of the 62 ids to match the 32 of the first preset.
    for (int32_t id = kXMPPropertyCount - 1; id >= 0; --id)
        all.AddProperty(id);
    all.SortByDisplayOrder();
    EXPECT_EQ(all.GetIDs(), ids(0));
}

TEST(XMPHandler, TitlesComeFromTheCatalogue)
{
    CTestMessageFactory messages;
    // Titles are looked up by a number from the table, not by the id: property 29 uses entry 33
    // for its title and entry 1 for its section.
    messages.AddText("PropertyTitles#33", "Supplemental categories");
    messages.AddText("PropertyTitles#1", "Content");
    EXPECT_EQ(CXMPHandler::GetTitle(29), "Supplemental categories");
    EXPECT_EQ(CXMPHandler::GetSectionTitle(29), "Content");
    EXPECT_EQ(CXMPHandler::GetSectionTitle(60), "");
    EXPECT_EQ(CXMPHandler::GetTitle(99), "");
}

TEST(XMPHandler, UnicodeFormsOfNamesTitlesAndValues)
{
    CTestMessageFactory messages;
    messages.AddText("PropertyTitles#33", "Catégories");
    messages.AddText("PropertyTitles#1", "Contenu");
    EXPECT_EQ(CXMPHandler::GetUnicodeTitle(29), u"Catégories");
    EXPECT_EQ(CXMPHandler::GetUnicodeSectionTitle(29), u"Contenu");
    EXPECT_EQ(CXMPHandler::GetUnicodeSectionTitle(60), u"");
    EXPECT_EQ(CXMPHandler::GetUnicodeTitle(99), u"");

    CXMPPropertyList list;
    list.SetName(tUnicodeString(u"Légendes \U0001F4F7"));
    // Names are kept as UTF-8. The camera sign takes two units in UTF-16 and four bytes here, so
    // this also covers characters beyond the 16-bit range.
    EXPECT_EQ(list.GetName(), "L\xC3\xA9gendes \xF0\x9F\x93\xB7");
    EXPECT_EQ(list.GetUnicodeName(), u"Légendes \U0001F4F7");

    CXMPData data;
    data.SetPropertyUnicode(kXMPSubject, u"mer;rocher");     // stored unchanged, list or not
    data.SetPropertyUnicode(kXMPTitle, u"Marée basse");
    EXPECT_EQ(data.GetProperty(kXMPSubject), "mer;rocher");
    EXPECT_EQ(data.GetPropertyUnicode(kXMPTitle), u"Marée basse");
    EXPECT_TRUE(data.IsPropertySet(kXMPTitle));
    // The property count is the first id past the end. Setting it is ignored, and the total below
    // stays at 2.
    data.SetPropertyUnicode(kXMPPropertyCount, u"x");
    EXPECT_EQ(data.GetPropertyUnicode(kXMPPropertyCount), u"");
    EXPECT_EQ(data.GetPropertyUnicode(-1), u"");
    EXPECT_EQ(data.CountProperties(), 2);
}

// The keyed form saved into the application-support folder, read by python3's plistlib and by
// exiftool; a failed save keeps the older file.
TEST(XMPHandler, SaveToFileWritesAPropertyList)
{
    CInstalledStreamFactory factory;
    CScratchFolder folder;
    // SaveToFile takes paths relative to this global folder, so it is pointed at a scratch folder
    // for the test and put back on the last line.
    const CFileSpec savedSupport = gSupportFolderSpec;
    gSupportFolderSpec = CFileSpec(folder.File("support").c_str());
    RunCommand("mkdir -p " + folder.File("support/Metadata"));

    CXMPData data;
    data.SetName("Sidecar");
    // Angle brackets, an ampersand and quotes must be escaped in the XML of the property list and
    // come back unchanged.
    data.SetProperty(kXMPTitle, "Marée <basse> & \"haute\"");
    data.SetProperty(kXMPSubject, "sea;rock");
    data.SetProperty(53, "48,15.0000N");
    ASSERT_EQ(data.SaveToFile("Metadata/IMG_0001.plist"), 0);
    const std::string path = folder.File("support/Metadata/IMG_0001.plist");
    const std::vector<uint8_t> first = ReadFile(path);
    ASSERT_FALSE(first.empty());

    // Read back through our own coder.
    CMemoryFileStream stream(true, first);
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(&stream, uint32_t(first.size())));
    ASSERT_NE(coder, nullptr);
    CXMPData read;
    read.Decode(*coder);
    EXPECT_EQ(read.GetName(), "Sidecar");
    EXPECT_EQ(read.GetProperty(kXMPTitle), data.GetProperty(kXMPTitle));
    EXPECT_EQ(read.GetProperty(kXMPSubject), "sea, rock");
    // The object's name travels in the same file but is not counted as a property.
    EXPECT_EQ(read.CountProperties(), 3);

    // A property list that cannot be made leaves the older file as it was.
    data.SetProperty(kXMPTitle, "changed");
    EXPECT_NE(data.SaveToFile("No such folder/IMG_0001.plist"), 0);
    EXPECT_NE(data.SaveToFile(""), 0);
    EXPECT_EQ(ReadFile(path), first);

    if (HasProgram("python3")) {
        const sCommandResult result = RunCommand(
            std::string(kSystemPython)
            + " -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); x=d['XMPData'];"
              " print(d['Name'], '|', x['title'], '|', x['subject'], '|', x['GPSLatitude'], '|', len(x))\" "
            + path);
        // The literal is split after \xA9 because a hex escape takes every hex digit that follows,
        // and the next letter, e, is one.
        EXPECT_EQ(result.fOutput, "Sidecar | Mar\xC3\xA9" "e <basse> & \"haute\" | sea, rock | 48,15.0000N | 3\n");
    }
    if (HasProgram("exiftool")) {
        // Three -s options print bare values. exiftool names a nested entry by joining its keys,
        // so title inside XMPData becomes XMPDataTitle.
        const sCommandResult result = RunCommand("exiftool -s -s -s -XMPDataTitle -Name " + path);
        EXPECT_EQ(result.fOutput, "Mar\xC3\xA9" "e <basse> & \"haute\"\nSidecar\n");
    }
    gSupportFolderSpec = savedSupport;
}
