/*
 * Exercises CKeyCoderMac, a keyed record held as a property-list dictionary, from typed puts
 * through XML in a stream to typed gets. Records go out through WriteToStream, with or without a
 * four-byte count in front, and come back through gStreamFactory->NewKeyCoder or the stream
 * constructor. Comparisons use the single values as well as a canonical text of the whole
 * dictionary, which a Python script also produces as an outside witness. Several tests check the
 * shared log, so entries are taken out before the step whose message matters. The last test puts
 * the same coder over a preference domain, where it has no dictionary of its own.
 */
#include "LogCapture.h"
#include "MemoryKeyCoder.h"
#include "PlistTestSupport.h"
#include "TestHome.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UGeometry.h"
#include "UKeyCoderMac.h"
#include "UPlistXml.h"
#include "UPreferenceDomain.h"
#include "UStream.h"
#include "UStreamFactory.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace {
// A record with a record inside, as image settings hold their parts.
class CCropSetting : public CStreamable {
public:
    CCropSetting() = default;
    CCropSetting(std::string name, CXRect crop, double angle) : fName(std::move(name)), fCrop(crop), fAngle(angle) {}
    int16_t Encode(CKeyCoder& coder) const override
    {
        // The base class goes first here and in Decode. A record that went through both reports a
        // streamed version of 1, and one decoded from an empty record reports 0, which is how the
        // tests tell them apart.
        CStreamable::Encode(coder);
        coder.PutString("Name", fName);
        coder.PutObject("Crop", fCrop);
        coder.PutDouble("Angle", fAngle);
        return 0;
    }
    // Missing keys do not act alike: GetString and GetDouble assign their empty results, so the
    // name becomes "" and the angle 0, while GetObject leaves fCrop untouched. Decoding an empty
    // record into a default object therefore gives "", {1, 2, 3, 4} and 0.
    int16_t Decode(CKeyCoder& coder) override
    {
        CStreamable::Decode(coder);
        fName = coder.GetString("Name");
        coder.GetObject("Crop", fCrop);
        fAngle = coder.GetDouble("Angle");
        return 0;
    }
    // The streamed version takes no part in equality, so tests that care about it check
    // GetStreamedVersion separately.
    bool operator==(const CCropSetting& o) const { return fName == o.fName && fCrop == o.fCrop && fAngle == o.fAngle; }

    // These defaults differ from what a missing key gives, so a field that was never decoded can
    // be told from one that was decoded from nothing.
    std::string fName = "default";
    CXRect fCrop{1, 2, 3, 4};
    double fAngle = 0.5;
};

class KeyCoderMac : public testing::Test {
protected:
    void SetUp() override
    {
        UseTestHome();
        // Entries logged before the test are dropped, so that a later LogHas can only match what
        // the test itself caused.
        TakeLogEntries();
    }
};

// Returns the XML document alone, without the count that WriteToStream can put in front. The check
// is an EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
// function that returns a string.
std::string TextOf(const CKeyCoderMac& coder)
{
    std::string xml, error;
    EXPECT_TRUE(WritePlistXml(CPlistValue::Dictionary(coder.GetDictionary()), xml, error)) << error;
    return xml;
}

std::string CanonicalOf(const CKeyCoder& coder)
{
    const auto* mac = dynamic_cast<const CKeyCoderMac*>(&coder);
    // A coder of another class gives a fixed text instead of a null dereference, so comparing it
    // with a real record fails with a readable message.
    return mac ? Canonical(CPlistValue::Dictionary(mac->GetDictionary())) : "not a property-list coder";
}

// Written with its length into a memory stream of that byte order and read back by the factory.
std::unique_ptr<CKeyCoder> ThroughStream(const CKeyCoder& coder, bool bigEndian, uint32_t& written)
{
    std::unique_ptr<CStreamDirectMemory> stream(gStreamFactory->NewMemoryStream(4096));
    stream->SetByteOrder(bigEndian);
    EXPECT_EQ(coder.WriteToStream(*stream, true), 0);
    // Writing began at position 0, so the position now equals the number of bytes written, count
    // included.
    written = stream->GetPosition();
    stream->SetPosition(0);
    // The 0 tells the factory to take the length from the count stored in the stream, which is why
    // the write above passes true. The caller owns the result, and it is null when decoding fails,
    // so callers check it before use.
    return std::unique_ptr<CKeyCoder>(gStreamFactory->NewKeyCoder(stream.get(), 0));
}

// A stream that takes nothing, as a full disk does.
class CFullStream : public CStreamNull {
public:
    // The failure test expects WriteToStream to hand back this same nonzero code, so the two
    // numbers must change together.
    int16_t WriteBytes(const void*, int32_t) override { return 28; }
};
}   // namespace

// Puts one value or array of every kind into a record, sends it through a little-endian and a
// big-endian stream, and compares both the canonical text and each typed get. Only the count in
// front depends on the byte order; the XML after it must read the same either way.
TEST_F(KeyCoderMac, EveryKindRoundTripsThroughAStreamInBothByteOrders)
{
    CKeyCoderMac coder;
    coder.PutInt("Int", -123456);
    coder.PutInt("IntMin", INT32_MIN);
    coder.PutUInt("UInt", 0xFFFFFFFFu);
    // Too wide for 32 bits on purpose. PutLong keeps only the low 32, so -5000000000 comes back as
    // -5000000000 + 4294967296 = -705032704.
    coder.PutLong("Long", -5000000000LL);
    coder.PutDouble("Real", -0.1);
    coder.PutDouble("Exponent", 6.02214076e23);
    coder.PutBool("Yes", true);
    coder.PutBool("No", false);
    // Holds two- and three-byte style UTF-8 text next to <, & and >, which XML can carry only when
    // they are escaped.
    coder.PutString("Text", "Belichtung \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC <&>");
    // The last character lies above U+FFFF and takes two UTF-16 units, so the conversion has to
    // keep surrogate pairs together.
    coder.PutUnicodeString("Wide", u"\u00C5ngstr\u00F6m \U0001F4F7");
    // Every byte value from 0 to 255 once, so a zero byte in the middle must not end the data.
    std::string block;
    for (int i = 0; i < 256; ++i)
        block += char(i);
    coder.PutData("Data", block.data(), block.size());
    // Null with a size of 0 is a legal value: the key is stored and later reads as present with a
    // count of 0.
    coder.PutData("NoData", nullptr, 0);
    const CCropSetting setting("Portrait", CXRect(-10, 20, 3000, 4000), 1.25);
    coder.PutObject("Setting", setting);

    const int32_t ints[] = {0, -1, INT32_MAX};
    const double reals[] = {0.5, -1e-300, 1e300};
    // Booleans keep only true or false, so the 7 comes back as 1.
    const uint8_t flags[] = {1, 0, 7};
    const std::string texts[] = {"", "\xC3\xA9t\xC3\xA9", "a\nb"};
    const tUnicodeString wides[] = {u"\u65E5", u""};
    coder.PutIntArray("Ints", ints, 3);
    coder.PutDoubleArray("Reals", reals, 3);
    coder.PutBoolArray("Flags", flags, 3);
    coder.PutStringArray("Texts", texts, 3);
    coder.PutUnicodeStringArray("Wides", wides, 2);
    const CCropSetting second("Square", CXRect(0, 0, 10, 10), -90);
    // The null holds its place in the array as an empty record. Without that, the second record
    // would move from index 2 to index 1.
    const CStreamable* records[] = {&setting, nullptr, &second};
    coder.PutObjectArray("Records", records, 3);
    // PutValueArray takes ready-made values, which lets the test store a date and a full 64-bit
    // integer that the typed puts used here do not offer.
    const CPlistValue values[] = {CPlistValue::Date(sPlistDateFields{2013, 5, 6, 7, 8, 9}), CPlistValue::Integer(INT64_MIN),
                                  CPlistValue::Data("xyz", 3)};
    coder.PutValueArray("Values", values, 3);
    CKeyCoderMac other;
    other.PutInt("Inside", 9);
    other.PutObject("Deeper", setting);
    coder.PutCoder("Coder", &other);
    // As with the records above, a null coder becomes an empty one, so the array still has three
    // entries and the middle one has no keys.
    coder.PutCoderArray("Coders", {&other, nullptr, &other});

    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        uint32_t written = 0;
        const std::unique_ptr<CKeyCoder> read = ThroughStream(coder, bigEndian, written);
        // An ASSERT, since everything below dereferences the result.
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(written, coder.GetStreamSize());
        EXPECT_EQ(CanonicalOf(*read), CanonicalOf(coder));

        EXPECT_EQ(read->GetInt("Int"), -123456);
        EXPECT_EQ(read->GetInt("IntMin"), INT32_MIN);
        EXPECT_EQ(read->GetUInt("UInt"), 0xFFFFFFFFu);
        EXPECT_EQ(read->GetInt("UInt"), -1);
        EXPECT_EQ(read->GetLong("Long"), int32_t(uint32_t(uint64_t(-5000000000LL))));   // stored in 32 bits
        EXPECT_EQ(read->GetDouble("Real"), -0.1);
        EXPECT_EQ(read->GetDouble("Exponent"), 6.02214076e23);
        EXPECT_TRUE(read->GetBool("Yes"));
        EXPECT_FALSE(read->GetBool("No"));
        // GetBool gives false for a missing key too, so only HasKey proves that the false value
        // was stored.
        EXPECT_TRUE(read->HasKey("No"));
        EXPECT_EQ(read->GetString("Text"), "Belichtung \xE2\x80\x93 \xE6\x97\xA5\xE6\x9C\xAC <&>");
        EXPECT_EQ(read->GetUnicodeString("Wide"), u"\u00C5ngstr\u00F6m \U0001F4F7");
        std::string data(300, '\0');
        // The count works in both directions: it enters as the room in the buffer and leaves as
        // the number copied. Here 300 goes in and 256 comes out. It must be set again before every
        // counted get.
        uint64_t count = data.size();
        read->GetData("Data", data.data(), count);
        EXPECT_EQ(data.substr(0, count), block);
        count = 5;
        read->GetData("NoData", data.data(), count);
        EXPECT_EQ(count, 0u);
        EXPECT_TRUE(read->HasKey("NoData"));
        CCropSetting decoded;
        read->GetObject("Setting", decoded);
        EXPECT_TRUE(decoded == setting);
        EXPECT_EQ(decoded.GetStreamedVersion(), 1);

        int32_t intsBack[3] = {};
        double realsBack[3] = {};
        uint8_t flagsBack[3] = {};
        std::string textsBack[3];
        tUnicodeString widesBack[2];
        count = 3;
        read->GetIntArray("Ints", intsBack, count);
        EXPECT_EQ(std::vector<int32_t>(intsBack, intsBack + count), std::vector<int32_t>(ints, ints + 3));
        count = 3;
        read->GetDoubleArray("Reals", realsBack, count);
        EXPECT_EQ(std::vector<double>(realsBack, realsBack + count), std::vector<double>(reals, reals + 3));
        count = 3;
        read->GetBoolArray("Flags", flagsBack, count);
        EXPECT_EQ(std::vector<uint8_t>(flagsBack, flagsBack + count), (std::vector<uint8_t>{1, 0, 1}));
        count = 3;
        read->GetStringArray("Texts", textsBack, count);
        EXPECT_EQ(std::vector<std::string>(textsBack, textsBack + count), std::vector<std::string>(texts, texts + 3));
        count = 2;
        read->GetUnicodeStringArray("Wides", widesBack, count);
        EXPECT_EQ(std::vector<tUnicodeString>(widesBack, widesBack + count), std::vector<tUnicodeString>(wides, wides + 2));

        CCropSetting first, middle, last;
        CStreamable* targets[] = {&first, &middle, &last};
        count = 3;
        read->GetObjectArray("Records", targets, count);
        EXPECT_EQ(count, 3u);
        EXPECT_TRUE(first == setting);
        // The absent record was stored as an empty one: its keys read as missing, its inner
        // record stays as it was.
        EXPECT_TRUE(middle == CCropSetting("", CXRect(1, 2, 3, 4), 0));
        EXPECT_EQ(middle.GetStreamedVersion(), 0);
        EXPECT_TRUE(last == second);

        const std::unique_ptr<CKeyCoder> inner = read->GetCoder("Coder");
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->GetInt("Inside"), 9);
        const auto coders = read->GetCoderArray("Coders");
        ASSERT_EQ(coders.size(), 3u);
        EXPECT_EQ(coders[0]->GetInt("Inside"), 9);
        EXPECT_TRUE(coders[1]->GetKeys().empty());
        EXPECT_EQ(CanonicalOf(*coders[2]), CanonicalOf(other));
    }

    // An independent reader sees the same record in the stream's XML.
    const std::string path = NewScratchFolder() + "/settings.xml";
    {
        // The inner block destroys the file stream before the script opens the same path, so
        // nothing is left unwritten or still open by then.
        std::unique_ptr<CStream> file(gStreamFactory->OpenStream(CFileSpec(path.c_str())));
        ASSERT_NE(file, nullptr);
        // Passing false leaves out the count. With it, the file would start with four binary bytes
        // and plistlib could not parse it.
        EXPECT_EQ(coder.WriteToStream(*file, false), 0);
    }
    std::string output;
    ASSERT_TRUE(RunPlistScript("print(canon(plistlib.load(open(sys.argv[1], 'rb'))))", path, output)) << output;
    EXPECT_EQ(output, CanonicalOf(coder));
}

// Fixes which kinds a get may convert. Numbers turn into one another and 8-bit and 16-bit strings
// into one another; every other mismatch acts as if the key were missing, which gives 0, false, an
// empty string, a null coder or an untouched object.
TEST_F(KeyCoderMac, GetsConvertOnlyBetweenNumbersAndBetweenStringWidths)
{
    CKeyCoderMac coder;
    coder.PutInt("int", -7);
    coder.PutDouble("real", -2.9);
    coder.PutDouble("huge", 1e20);
    coder.PutDouble("nan", std::nan(""));
    coder.PutString("text", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7");
    coder.PutUnicodeString("wide", u"\u00E9t\u00E9 \U0001F4F7");
    coder.PutBool("bool", true);
    coder.SetValue("wide integer", CPlistValue::Integer(0x1FFFFFFFFLL));   // as another writer may store it

    EXPECT_EQ(coder.GetDouble("int"), -7.0);
    // Reals lose their fraction toward zero, so -2.9 gives -2 and not -3. Values out of range stop
    // at the limit, as 1e20 does at INT32_MAX, and a NaN gives 0. A plain C++ cast would be
    // undefined for the last two.
    EXPECT_EQ(coder.GetInt("real"), -2);
    EXPECT_EQ(coder.GetInt("huge"), INT32_MAX);
    EXPECT_EQ(coder.GetInt("nan"), 0);
    EXPECT_EQ(coder.GetLong("real"), -2);
    EXPECT_EQ(coder.GetUnicodeString("text"), u"\u00E9t\u00E9 \U0001F4F7");
    EXPECT_EQ(coder.GetString("wide"), "\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\xB7");
    EXPECT_EQ(coder.GetLong("wide integer"), 0x1FFFFFFFFLL);
    EXPECT_EQ(coder.GetInt("wide integer"), -1);          // the low 32 bits, so that an unsigned value
    EXPECT_EQ(coder.GetUInt("wide integer"), 0xFFFFFFFFu); // stored wider reads back through GetUInt
    uint64_t count = 0;

    // No other conversion: a value of another kind reads as a missing key.
    EXPECT_EQ(coder.GetInt("text"), 0);
    EXPECT_EQ(coder.GetInt("bool"), 0);
    EXPECT_FALSE(coder.GetBool("int"));
    EXPECT_EQ(coder.GetString("int"), "");
    EXPECT_EQ(coder.GetUnicodeString("real"), u"");
    EXPECT_EQ(coder.GetDouble("text"), 0.0);
    // Starts at 9 so that the 0 afterwards shows the call really wrote the count. The buffer can
    // be null because a value of the wrong kind has nothing to copy.
    count = 9;
    coder.GetData("text", nullptr, count);
    EXPECT_EQ(count, 0u);
    count = 9;
    coder.GetIntArray("int", nullptr, count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(coder.GetCoder("int"), nullptr);
    // None of these values is a default or the result of a missing key, so any decoding would
    // show. The version of 0 below confirms that Decode's base part did not run either.
    CCropSetting untouched("kept", CXRect(5, 6, 7, 8), 3);
    coder.GetObject("text", untouched);
    coder.GetObject("missing", untouched);
    EXPECT_TRUE(untouched == CCropSetting("kept", CXRect(5, 6, 7, 8), 3));
    EXPECT_EQ(untouched.GetStreamedVersion(), 0);
}

// Settles what the count means. A nonzero count is the room in the buffer, and the get copies as
// many as fit and returns that number; a count of 0 asks how many are stored, and then the buffer
// may be null. Asking first and allocating afterwards relies on this.
TEST_F(KeyCoderMac, CountedGetsCopyWhatFitsAndCountWhatIsStored)
{
    CKeyCoderMac coder;
    const int32_t five[] = {10, 20, 30, 40, 50};
    coder.PutIntArray("five", five, 5);
    coder.PutData("bytes", "abcdef", 6);
    const CPlistValue mixed[] = {CPlistValue::Integer(1), CPlistValue::String("no"), CPlistValue::Real(3.7),
                                 CPlistValue::Boolean(true)};
    coder.PutValueArray("mixed", mixed, 4);

    // The -1 entries mark places that no get has written. With room for 3 of the 5 stored numbers,
    // the buffer must end as 10, 20, 30, -1, -1.
    int32_t buffer[5] = {-1, -1, -1, -1, -1};
    uint64_t count = 3;
    coder.GetIntArray("five", buffer, count);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::vector<int32_t>(buffer, buffer + 5), (std::vector<int32_t>{10, 20, 30, -1, -1}));
    count = 0;
    coder.GetIntArray("five", nullptr, count);
    EXPECT_EQ(count, 5u);
    count = 7;
    coder.GetIntArray("none", buffer, count);
    EXPECT_EQ(count, 0u);

    // Elements of another kind are counted and leave their places as they were.
    std::fill(std::begin(buffer), std::end(buffer), -1);
    count = 5;
    coder.GetIntArray("mixed", buffer, count);
    EXPECT_EQ(count, 4u);
    // The integer 1 and the real 3.7, cut to 3, are numbers and land at their own indexes. The
    // string and the boolean are skipped without closing the gap.
    EXPECT_EQ(std::vector<int32_t>(buffer, buffer + 4), (std::vector<int32_t>{1, -1, 3, -1}));
    std::string texts[4] = {"a", "b", "c", "d"};
    count = 4;
    coder.GetStringArray("mixed", texts, count);
    EXPECT_EQ(std::vector<std::string>(texts, texts + 4), (std::vector<std::string>{"a", "no", "c", "d"}));

    // GetData copies four bytes here and the array was zeroed beforehand, so the zero that ends
    // the string below comes from this initialiser.
    char bytes[8] = {};
    count = 4;
    coder.GetData("bytes", bytes, count);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(bytes), "abcd");
    count = 0;
    coder.GetData("bytes", nullptr, count);
    EXPECT_EQ(count, 6u);

    // Records: decoded up to the smaller count.
    const CCropSetting a("a", CXRect(), 1), b("b", CXRect(), 2), c("c", CXRect(), 3);
    const CStreamable* three[] = {&a, &b, &c};
    coder.PutObjectArray("records", three, 3);
    CCropSetting x, y;
    CStreamable* two[] = {&x, &y};
    count = 2;
    coder.GetObjectArray("records", two, count);
    EXPECT_EQ(count, 2u);
    // Joining the names checks in one step that both targets were filled and in the stored order.
    // The third record has no target and is left out.
    EXPECT_EQ(x.fName + y.fName, "ab");
    count = 0;
    coder.GetObjectArray("records", nullptr, count);
    EXPECT_EQ(count, 3u);
}

// Pins down what is shared and what is copied. GetCoder returns a view onto the nested record, so
// writes through it reach the parent, while PutCoder copies only the top level of the source
// dictionary.
TEST_F(KeyCoderMac, NestedCodersShareTheRecordAndPutCoderCopiesTheTopLevel)
{
    CKeyCoderMac parent;
    CCropSetting setting;
    parent.PutObject("Setting", setting);
    std::unique_ptr<CKeyCoder> child = parent.GetCoder("Setting");
    ASSERT_NE(child, nullptr);
    child->PutInt("Added", 5);                   // the nested record itself, not a copy
    EXPECT_EQ(parent.GetCoder("Setting")->GetInt("Added"), 5);

    CKeyCoderMac source;
    source.PutInt("a", 1);
    source.PutObject("inner", setting);
    // The copy is taken at this moment. The three changes to the source that follow, a new value,
    // a new key and a removed key, must not reach it.
    parent.PutCoder("copy", &source);
    source.PutInt("a", 2);
    source.PutInt("b", 3);
    source.RemoveKey("inner");
    std::unique_ptr<CKeyCoder> copy = parent.GetCoder("copy");
    EXPECT_EQ(copy->GetInt("a"), 1);
    EXPECT_FALSE(copy->HasKey("b"));
    EXPECT_TRUE(copy->HasKey("inner"));

    // Nested records below the top level stay shared.
    CKeyCoderMac holder;
    holder.PutObject("inner", setting);
    parent.PutCoder("shallow", &holder);
    holder.GetCoder("inner")->PutInt("seen", 1);
    EXPECT_EQ(parent.GetCoder("shallow")->GetCoder("inner")->GetInt("seen"), 1);

    // Nothing is stored for no coder or for a coder without a dictionary of its own.
    CMemoryKeyCoder foreign;
    foreign.PutInt("x", 1);
    parent.PutCoder("none", nullptr);
    parent.PutCoder("foreign", &foreign);
    EXPECT_FALSE(parent.HasKey("none"));
    EXPECT_FALSE(parent.HasKey("foreign"));
    EXPECT_EQ(parent.GetKeys(), (std::vector<std::string>{"Setting", "copy", "shallow"}));
    EXPECT_EQ(CKeyCoderMac::CopyDictionary(&foreign), nullptr);
    std::vector<std::string> differences;          // the copy kept the source's old top level
    // The copy still holds a = 1 and inner, while the source now holds a = 2 and b = 3. The list
    // names the changed a and the b that only the source has; inner, which only the copy has, is
    // not listed.
    EXPECT_EQ(copy->CompareDump(source, nullptr, "", "", &differences, ""), 1);
    EXPECT_EQ(differences, (std::vector<std::string>{"0:a", "2:b"}));
}

TEST_F(KeyCoderMac, AnEmptyCoderWritesAnEmptyDictionary)
{
    const CKeyCoderMac coder;
    std::unique_ptr<CStreamDirectMemory> stream(gStreamFactory->NewMemoryStream(1024));
    // Big-endian order makes the count's highest byte come first, which the reassembly from
    // bytes[0] to bytes[3] below depends on.
    stream->SetByteOrder(true);
    ASSERT_EQ(coder.WriteToStream(*stream, true), 0);
    const std::string xml = TextOf(coder);
    EXPECT_EQ(xml.substr(xml.find("<plist")), "<plist version=\"1.0\">\n<dict/>\n</plist>\n");
    // GetStreamSize includes the four bytes of the count, whether or not the caller goes on to
    // write one.
    EXPECT_EQ(coder.GetStreamSize(), xml.size() + 4);
    EXPECT_EQ(stream->GetPosition(), xml.size() + 4);
    const uint8_t* bytes = stream->GetBlock();
    EXPECT_EQ(uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3], xml.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 4, xml.size()), xml);

    const std::string path = NewScratchFolder() + "/empty.plist";
    WriteWholeFile(path, xml);
    std::string output;
    ASSERT_TRUE(RunPlistScript("print(canon(plistlib.load(open(sys.argv[1], 'rb'))))", path, output)) << output;
    EXPECT_EQ(output, "{}");

    // With no stream at all the factory makes a new empty coder instead of failing, so null from
    // NewKeyCoder means failure only when a stream was given.
    std::unique_ptr<CKeyCoder> made(gStreamFactory->NewKeyCoder(nullptr, 0));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetStreamSize(), coder.GetStreamSize());
}

// Runs a table of byte blocks through both ways in. The constructor reports damage by throwing,
// while the factory turns the same damage into a null result and a log entry.
TEST_F(KeyCoderMac, RefusesDamagedStreamsWithoutReadingPastThem)
{
    const std::string valid = "<plist><dict><key>a</key><integer>1</integer></dict></plist>";
    // Puts the count in front as four bytes, highest first, to match the byte order set on the
    // stream below. The 60 bytes of the valid record give 00 00 00 3C, and -5 gives FF FF FF FB.
    const auto counted = [](const std::string& xml, int32_t count) {
        const uint32_t n = uint32_t(count);
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + xml;
    };
    std::string endless = "<plist>";
    // Opens 400 dictionaries and closes none, 7207 bytes in all. The count stored with them is
    // exact, so the refusal has to come from the content and not from the length.
    for (int i = 0; i < 400; ++i)
        endless += "<dict><key>k</key>";
    const struct {
        const char* fWhat;
        std::string fBytes;
        // Where reading begins. With four extra bytes in front the stream holds 64, but from
        // position 4 only 60 remain, so a count of 64 must be refused although it equals the whole
        // size.
        uint32_t fStart;
        uint32_t fCount;        // 0: stored first, big-endian
        bool fReads;
    } cases[] = {
        {"exactly what the stream holds", valid, 0, uint32_t(valid.size()), true},
        {"a stored count", counted(valid, int32_t(valid.size())), 0, 0, true},
        {"one byte more than the stream holds", valid, 0, uint32_t(valid.size() + 1), false},
        {"the whole stream but from a later position", "xxxx" + valid, 4, uint32_t(valid.size() + 4), false},
        {"a stored count of 2 GiB", counted(valid, INT32_MAX), 0, 0, false},
        {"a negative stored count", counted(valid, -5), 0, 0, false},
        {"a stored count of 0", counted(valid, 0), 0, 0, false},
        {"a stream too short for its count", "ab", 0, 0, false},
        {"malformed XML", "<plist><dict><key>a</key><integer>1</dict></plist>", 0, 51, false},
        {"an array at the root", "<plist><array/></plist>", 0, 23, false},
        {"nesting without end", counted(endless, int32_t(endless.size())), 0, 0, false},
        {"a value at the root", "<plist><string>x</string></plist>", 0, 33, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        // The stream works on memory it is given and wants a pointer it may write through, so each
        // case gets a copy of its own that outlives the stream.
        std::string bytes = c.fBytes;
        CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
        stream.SetByteOrder(true);
        stream.SetPosition(c.fStart);
        if (c.fReads) {
            CKeyCoderMac coder(stream, c.fCount);
            EXPECT_EQ(coder.GetInt("a"), 1);
            continue;
        }
        try {
            CKeyCoderMac coder(stream, c.fCount);
            ADD_FAILURE() << "decoded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unable to decode XML stream!");
        }
        TakeLogEntries();
        // The constructor's attempt may have moved the position, so the factory has to start again
        // from the same place. The log was emptied just before for a similar reason: the message
        // must come from the factory.
        stream.SetPosition(c.fStart);
        EXPECT_EQ(gStreamFactory->NewKeyCoder(&stream, c.fCount), nullptr);
        EXPECT_TRUE(LogHas(TakeLogEntries(), "NewKeyCoder - unable to parse: "));
    }

    // The log names the file the stream reads.
    const std::string path = NewScratchFolder() + "/damaged.vxf";
    WriteWholeFile(path, "<plist><dict>");
    std::unique_ptr<CStream> file(gStreamFactory->OpenStream(CFileSpec(path.c_str(), true)));
    ASSERT_NE(file, nullptr);
    TakeLogEntries();
    // 13 is the exact length of the text in the file, so the decoder gets all of it and fails on
    // the elements left open.
    EXPECT_EQ(gStreamFactory->NewKeyCoder(file.get(), 13), nullptr);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "NewKeyCoder - unable to parse: " + path));
}

// The dump goes to xmlDump.xml in the current folder, so the test moves into a scratch folder
// first. The checks made while it is there are EXPECTs, which lets a failed one still reach the
// chdir back; otherwise later tests would run in the wrong folder.
TEST_F(KeyCoderMac, DumpsUndecodableBytesUnderTheDebugKey)
{
    const std::string folder = NewScratchFolder();
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder.c_str()), 0);
    const std::string damaged = "<plist><dict><key>a</key></plist>";
    // Decodes the damaged record with its length given, so no stored count is read. The result is
    // deleted at once, which is harmless for the null of a failed decode.
    const auto decode = [&] {
        CStreamDirectMemory stream(const_cast<char*>(damaged.data()), uint32_t(damaged.size()));
        delete gStreamFactory->NewKeyCoder(&stream, uint32_t(damaged.size()));
    };
    decode();
    EXPECT_FALSE(access("xmlDump.xml", F_OK) == 0);
    std::string key = "dumpkeycoderissues";
    gDebugManager->SetKey(key, false, 1);
    decode();
    // The debug manager is shared by the whole process, so the key is removed before the checks to
    // keep later tests from writing dumps.
    gDebugManager->RemoveKey(key, false);
    EXPECT_EQ(ReadWholeFile(folder + "/xmlDump.xml"), damaged);
    ASSERT_EQ(chdir(previous), 0);
}

TEST_F(KeyCoderMac, WriteFailuresAreReported)
{
    CKeyCoderMac coder;
    coder.PutInt("a", 1);
    CFullStream full;
    EXPECT_EQ(coder.WriteToStream(full, true), 28);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "CKeyCoderMac::WriteToStream - the stream refused"));

    // A record nested past what any reader takes is not written at all.
    CPlistValue deep = CPlistValue::Array();
    // Starting from one empty array, each pass wraps another around it, giving kPlistMaxDepth + 1
    // arrays. The array made by PutValueArray and the root dictionary come on top, so the limit is
    // clearly passed.
    for (int i = 0; i < kPlistMaxDepth; ++i)
        deep = CPlistValue::Array(std::make_shared<tPlistArray>(tPlistArray{deep}));
    coder.PutValueArray("deep", &deep, 1);
    std::unique_ptr<CStreamDirectMemory> stream(gStreamFactory->NewMemoryStream(64));
    EXPECT_EQ(coder.WriteToStream(*stream, true), -1);
    // Not even the count may be in the stream, since a reader would then find a length with no
    // record behind it. The matching size is 0.
    EXPECT_EQ(stream->GetPosition(), 0u);
    EXPECT_EQ(coder.GetStreamSize(), 0u);
}

TEST_F(KeyCoderMac, TextThatXmlCannotCarryIsReplacedWithAWarning)
{
    CKeyCoderMac coder;
    // The literal is split because e is a hexadecimal digit and would otherwise become part of the
    // \xDF escape. The two bytes are not valid UTF-8, and each is replaced by U+FFFD, which is EF
    // BF BD in UTF-8.
    coder.PutString("latin1", "Gr\xFC\xDF" "e");
    coder.PutUnicodeString("unpaired", std::u16string(u"a") + char16_t(0xD800));
    // The length is given so that the zero byte stays inside the string; without it the text would
    // end after "a".
    const std::string controls[] = {std::string("a\0b", 3), "bell\x07"};
    coder.PutStringArray("controls", controls, 2);
    EXPECT_TRUE(LogHas(TakeLogEntries(), "Warning! CKeyCoderMac::PutString - the text of \"latin1\""));

    uint32_t written = 0;
    const std::unique_ptr<CKeyCoder> read = ThroughStream(coder, false, written);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetString("latin1"), "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e");
    // The coder in memory already gives the replaced text, so a record reads the same before it is
    // written and after.
    EXPECT_EQ(read->GetString("latin1"), coder.GetString("latin1"));
    EXPECT_EQ(read->GetUnicodeString("unpaired"), u"a\uFFFD");
    EXPECT_EQ(CanonicalOf(*read), CanonicalOf(coder));
}

// A coder built on a domain passes typed puts and gets on to it. What works on a whole record has
// no effect here: the key list is empty, RemoveKey removes nothing, the size is 0 and there is no
// dictionary.
TEST_F(KeyCoderMac, OverAPreferenceDomainItReachesTheDomainsKeys)
{
    CPreferenceDomain& domain = CPreferenceDomain::Named("coder form");
    CKeyCoderMac coder(domain);
    coder.PutInt("Count", 3);
    coder.PutObject("Setting", CCropSetting("domain", CXRect(1, 1, 2, 2), 0));
    EXPECT_EQ(domain.CopyValue("Count").IntegerValue(), 3);
    EXPECT_TRUE(coder.HasKey("Setting"));
    CCropSetting read;
    coder.GetObject("Setting", read);
    EXPECT_EQ(read.fName, "domain");

    EXPECT_TRUE(coder.GetKeys().empty());
    coder.RemoveKey("Count");
    EXPECT_EQ(coder.GetInt("Count"), 3);
    EXPECT_EQ(coder.GetStreamSize(), 0u);
    EXPECT_EQ(coder.GetDictionary(), nullptr);

    // Changing a nested record read from the domain does not change the domain behind its back.
    coder.GetCoder("Setting")->PutString("Name", "changed");
    // Unlike a coder with a dictionary of its own, this one gives out nested records as copies. To
    // change one, the caller has to put the changed record back.
    EXPECT_EQ(coder.GetCoder("Setting")->GetString("Name"), "domain");

    CStreamNull unused;
    // Writing succeeds but sends no bytes, since the values live in the domain's own file, where
    // the last check finds them.
    EXPECT_EQ(coder.WriteToStream(unused, true), 0);
    EXPECT_EQ(unused.GetPosition(), 0u);
    const std::string path = domain.GetFilePath();
    EXPECT_NE(ReadWholeFile(path).find("<key>Count</key>"), std::string::npos);
}
