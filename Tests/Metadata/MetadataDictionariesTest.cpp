// The dictionaries built from XMP data for image writers.
#include "UMetadataDictionaries.h"
#include "UMetadataKeys.h"
#include "UXMPData.h"

#include <gtest/gtest.h>

#include <functional>

using namespace MetadataKey;

namespace {

using tBuilder = std::function<std::unique_ptr<tMetadataDictionary>(const CXMPData*)>;

// One row of the table below: fValue is set as property fId of an otherwise empty CXMPData,
// fBuilder turns that into a dictionary, and fCheck examines what is stored under fKey.
struct sCase {
    const char* fName;
    int32_t fId;
    const char* fValue;
    tBuilder fBuilder;
    const char* fKey;
    // Checks the value under the key; null: the key (and so the dictionary) must be missing.
    std::function<void(const sMetadataValue&)> fCheck;
};

// Makes a check for a list of texts. The lambda copies expected, because the parameter is gone by
// the time the check runs. Texts() is null when the value is of another kind, and ASSERT_NE then
// leaves the lambda before the pointer is used.
std::function<void(const sMetadataValue&)> Texts(std::vector<std::string> expected)
{
    return [expected](const sMetadataValue& value) {
        ASSERT_NE(value.Texts(), nullptr);
        EXPECT_EQ(*value.Texts(), expected);
    };
}
// For a single text, as opposed to a list with one entry, which Texts checks.
std::function<void(const sMetadataValue&)> Text(std::string expected)
{
    return [expected](const sMetadataValue& value) {
        ASSERT_NE(value.Text(), nullptr);
        EXPECT_EQ(*value.Text(), expected);
    };
}
std::function<void(const sMetadataValue&)> Integer(int64_t expected)
{
    return [expected](const sMetadataValue& value) {
        ASSERT_NE(value.Integer(), nullptr);
        EXPECT_EQ(*value.Integer(), expected);
    };
}
// Compares with a tolerance, since results such as 33 + 51/60 have no exact binary form.
std::function<void(const sMetadataValue&)> Real(double expected)
{
    return [expected](const sMetadataValue& value) {
        ASSERT_NE(value.Real(), nullptr);
        EXPECT_NEAR(*value.Real(), expected, 1e-9);
    };
}

}   // namespace

TEST(MetadataDictionaries, OneValueEach)
{
    // Coordinates are degrees and minutes: "52,30.0000N" is 52 + 30/60 = 52.5, and "33,51.0000S"
    // is 33.85, positive because the S goes under a key of its own. Rationals are divided, 56/10
    // to 5.6, while 1/0 gives 1. Keywords are split at the comma, but "Editor; Writer" stays one
    // entry of its list. The date loses its dashes and its time. Ratings of -1 and 7 are left out,
    // and the GPS version is 2, 2, 0, 0 whatever the property says.
    const sCase cases[] = {
        {"keywords", 2, "sky, sea", ExportIPTCProperties, kIPTCKeywords, Texts({"sky", "sea"})},
        {"position", 18, "Editor; Writer", ExportIPTCProperties, kIPTCBylineTitle, Texts({"Editor; Writer"})},
        {"rating 5", 31, "5", ExportIPTCProperties, kIPTCStarRating, Integer(5)},
        {"rating -1", 31, "-1", ExportIPTCProperties, kIPTCStarRating, nullptr},
        {"rating 7", 31, "7", ExportIPTCProperties, kIPTCStarRating, nullptr},
        {"date", 21, "2024-03-05T10:20:30", ExportIPTCProperties, kIPTCDateCreated, Text("20240305")},
        {"exposure", 38, "1/125", ExportExifProperties, kExifExposureTime, Real(0.008)},
        {"exposure /0", 38, "1/0", ExportExifProperties, kExifExposureTime, Real(1)},
        {"no digits", 38, "fast", ExportExifProperties, kExifExposureTime, nullptr},
        {"f-number", 40, "56/10", ExportExifProperties, kExifFNumber, Real(5.6)},
        {"iso", 37, "100, 200", ExportExifProperties, kExifISOSpeedRatings,
         [](const sMetadataValue& value) {
             ASSERT_NE(value.Integers(), nullptr);
             EXPECT_EQ(*value.Integers(), (std::vector<int64_t>{100, 200}));
         }},
        {"latitude N", 53, "52,30.0000N", ExportGPSProperties, kGPSLatitude, Real(52.5)},
        {"latitude N ref", 53, "52,30.0000N", ExportGPSProperties, kGPSLatitudeRef, Text("N")},
        {"latitude S", 53, "33,51.0000S", ExportGPSProperties, kGPSLatitude, Real(33.85)},
        {"latitude S ref", 53, "33,51.0000S", ExportGPSProperties, kGPSLatitudeRef, Text("S")},
        {"bad coordinate", 53, "north", ExportGPSProperties, kGPSLatitude, nullptr},
        {"gps version", 52, "anything", ExportGPSProperties, kGPSVersion,
         [](const sMetadataValue& value) {
             ASSERT_NE(value.Integers(), nullptr);
             EXPECT_EQ(*value.Integers(), (std::vector<int64_t>{2, 2, 0, 0}));
         }},
        {"altitude rational", 55, "1234/10", ExportGPSProperties, kGPSAltitude, Real(123.4)},
        {"altitude decimal", 55, "87.5", ExportGPSProperties, kGPSAltitude, Real(87.5)},
        {"altitude ref skipped", 56, "1", ExportGPSProperties, kGPSAltitudeRef, nullptr},
        {"flash skipped", 45, "1", ExportExifProperties, kExifFlash, nullptr},
        {"lens", 58, "Lens 80mm", ExportExifAuxProperties, kExifAuxLensModel, Text("Lens 80mm")},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.fName);
        // A new object for each row keeps the property the only one, so a value left out must give
        // a null dictionary rather than one that merely lacks the key.
        CXMPData xmp;
        xmp.SetProperty(c.fId, c.fValue);
        const auto dictionary = c.fBuilder(&xmp);
        // A row with nullptr in the last column holds an empty std::function, which tests as
        // false.
        if (!c.fCheck) {
            // The one value was left out, so there is no dictionary at all.
            EXPECT_EQ(dictionary, nullptr);
            continue;
        }
        ASSERT_NE(dictionary, nullptr);
        // find rather than operator[], which would add a missing key and hide the failure.
        const auto found = dictionary->find(c.fKey);
        ASSERT_NE(found, dictionary->end());
        c.fCheck(found->second);
    }
}

TEST(MetadataDictionaries, WhichDictionariesExist)
{
    // Property 60 belongs to the TIFF dictionary alone, so the other four builders have nothing to
    // store and return null.
    CXMPData make;
    make.SetProperty(60, "Quellmarin");
    ASSERT_NE(ExportTIFFProperties(&make), nullptr);
    EXPECT_EQ(ExportTIFFProperties(&make)->size(), 1u);
    EXPECT_EQ(ExportIPTCProperties(&make), nullptr);
    EXPECT_EQ(ExportExifProperties(&make), nullptr);
    EXPECT_EQ(ExportExifAuxProperties(&make), nullptr);
    EXPECT_EQ(ExportGPSProperties(&make), nullptr);

    CXMPData contact;
    contact.SetProperty(6, "Bergen");
    contact.SetProperty(11, "a@b.c");
    const auto iptc = ExportIPTCProperties(&contact);
    ASSERT_NE(iptc, nullptr);
    // Both contact properties end up in one nested dictionary, so the outer one has a single key.
    ASSERT_EQ(iptc->size(), 1u);
    // Points into iptc, which has to stay alive while nested is used.
    const tMetadataDictionary* nested = iptc->at(kCreatorContactInfo).Dictionary();
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(*nested->at(kCiAdrCity).Text(), "Bergen");
    EXPECT_EQ(*nested->at(kCiEmailWork).Text(), "a@b.c");

    const CXMPData empty;
    for (const tBuilder& builder :
         std::initializer_list<tBuilder>{ExportIPTCProperties, ExportTIFFProperties, ExportExifProperties,
                                         ExportExifAuxProperties, ExportGPSProperties}) {
        // A null source and one without properties give the same answer, no dictionary.
        EXPECT_EQ(builder(nullptr), nullptr);
        EXPECT_EQ(builder(&empty), nullptr);
    }
    // Properties without an IPTC key give null, and so does a negative number. 0 is a real
    // property, so it cannot stand for "none".
    EXPECT_EQ(IPTCDictionaryKeyForProperty(29), nullptr);
    EXPECT_EQ(IPTCDictionaryKeyForProperty(62), nullptr);
    EXPECT_EQ(IPTCDictionaryKeyForProperty(-1), nullptr);
    EXPECT_STREQ(IPTCDictionaryKeyForProperty(0), kIPTCByline);
}

// The IPTC dictionary of a foreign file read back into XMP properties: forms accepted, arrays
// joined, dates dashed, wrong forms and short dates left out.
TEST(MetadataDictionaries, ImportReadsTheIPTCDictionary)
{
    using tValues = std::vector<sMetadataValue>;
    // Keywords are joined with ", " and empty entries are skipped. Titles are joined with ";" and
    // no blank. In a mixed array the number is dropped from the byline, giving "a", but keeps an
    // empty place in the writer field, giving "a;". A plain text is accepted for the title and
    // refused for the byline. A date needs exactly eight digits: "20240315" becomes 2024-03-15,
    // while the seven of "2024031" are left out.
    const struct {
        const char* fName;
        const char* fKey;
        sMetadataValue fValue;
        int32_t fId;
        const char* fExpected;    // "" when the property must stay empty
    } cases[] = {
        {"keywords joined", kIPTCKeywords, {std::vector<std::string>{"sky", "", "sea"}}, 2, "sky, sea"},
        {"title array", kIPTCBylineTitle, {std::vector<std::string>{"Editor", "Writer"}}, 18, "Editor;Writer"},
        {"title text", kIPTCBylineTitle, {std::string("Editor")}, 18, "Editor"},
        {"mixed byline", kIPTCByline, {tValues{{std::string("a")}, {int64_t(7)}}}, 0, "a"},
        {"mixed writer", kIPTCWriterEditor, {tValues{{std::string("a")}, {int64_t(7)}}}, 20, "a;"},
        {"byline text refused", kIPTCByline, {std::string("a")}, 0, ""},
        {"empty array", kIPTCKeywords, {std::vector<std::string>{}}, 2, ""},
        {"rating", kIPTCStarRating, {int64_t(3)}, 31, "3"},
        {"rating as text refused", kIPTCStarRating, {std::string("3")}, 31, ""},
        {"date", kIPTCDateCreated, {std::string("20240315")}, 21, "2024-03-15"},
        {"short date", kIPTCDateCreated, {std::string("2024031")}, 21, ""},
        {"date not digits", kIPTCDateCreated, {std::string("2024-3-15")}, 21, ""},
        {"number as headline refused", kIPTCHeadline, {int64_t(12)}, 19, ""},
        {"empty text", kIPTCCity, {std::string("")}, 22, ""},
        {"usage terms", kUsageTerms, {std::string("No reuse")}, 33, "No reuse"},
        {"country code", kIPTCCountryPrimaryLocationCode, {std::string("DEU")}, 15, "DEU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fName);
        CXMPData xmp;
        // No row imports property 1, so it can only be empty afterwards if the import cleared it.
        xmp.SetProperty(1, "stale");
        tMetadataDictionary iptc{{c.fKey, c.fValue}};
        ImportIPTCProperties(&xmp, &iptc);
        EXPECT_EQ(xmp.GetProperty(c.fId), c.fExpected);
        EXPECT_EQ(xmp.GetProperty(1), "");    // everything was cleared first
    }

    // Contact fields fill 5 to 12; a dictionary-less import leaves everything cleared.
    auto contact = std::make_shared<tMetadataDictionary>();
    (*contact)[kCiAdrCity] = sMetadataValue{std::string("Bern")};
    (*contact)[kCiUrlWork] = sMetadataValue{std::string("https://example.org")};
    (*contact)[kCiTelWork] = sMetadataValue{int64_t(5)};
    tMetadataDictionary iptc{{kCreatorContactInfo, sMetadataValue{contact}}};
    CXMPData xmp;
    ImportIPTCProperties(&xmp, &iptc);
    EXPECT_EQ(xmp.GetProperty(6), "Bern");
    EXPECT_EQ(xmp.GetProperty(12), "https://example.org");
    // The telephone was given as a number and is not turned into text. A wrong form in one contact
    // field does not keep its neighbours from being imported.
    EXPECT_EQ(xmp.GetProperty(10), "");
    // xmp still holds the contact fields from the import above, so a count of 0 shows that a null
    // dictionary clears them too.
    ImportIPTCProperties(&xmp, nullptr);
    EXPECT_EQ(xmp.CountProperties(), 0);
    // There is nothing to compare here: a null target must simply be tolerated.
    ImportIPTCProperties(nullptr, &iptc);

    // A dictionary the export builder made imports back to the same properties.
    CXMPData original;
    // The values are already in the form that the import produces, so they can come back
    // unchanged. The date travels as "20240315" and regains its dashes, the lists are split and
    // joined again with ", ", the rating passes through an integer, and property 7 through the
    // nested contact dictionary. A date with a time would come back without it.
    original.SetProperty(0, "Ann, Bob");
    original.SetProperty(2, "sky, sea");
    original.SetProperty(21, "2024-03-15");
    original.SetProperty(31, "4");
    original.SetProperty(7, "Bern");
    const std::unique_ptr<tMetadataDictionary> exported = ExportIPTCProperties(&original);
    // Without this check a null dictionary would just clear the target, and the failure would show
    // up as five unequal properties.
    ASSERT_TRUE(exported);
    CXMPData imported;
    ImportIPTCProperties(&imported, exported.get());
    for (int32_t id : {0, 2, 21, 31, 7})
        EXPECT_EQ(imported.GetProperty(id), original.GetProperty(id)) << id;
}

TEST(MetadataDictionaries, JoinPropertyArray)
{
    // Entries are joined with ";" and no blank. An empty entry keeps its place, so "a" and "" give
    // "a;", unlike in the keyword import, which skips it. A value that is not a list of texts
    // gives an empty string, even when it is a single text.
    EXPECT_EQ(JoinPropertyArray(sMetadataValue{std::vector<std::string>{"a", "b"}}), "a;b");
    EXPECT_EQ(JoinPropertyArray(sMetadataValue{std::vector<std::string>{"a", ""}}), "a;");
    EXPECT_EQ(JoinPropertyArray(sMetadataValue{std::vector<std::string>{}}), "");
    EXPECT_EQ(JoinPropertyArray(sMetadataValue{std::vector<int64_t>{1, 2}}), "");
    EXPECT_EQ(JoinPropertyArray(sMetadataValue{std::string("a")}), "");
}
