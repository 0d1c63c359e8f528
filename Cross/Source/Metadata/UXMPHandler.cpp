/*
 * Describes the known XMP properties in one table and answers questions by scanning its rows, from
 * an id to its path, kind or titles, or back from a path or presentation order to the id.
 * Registered prefixes come from the XMP toolkit, which is started under a mutex by the record
 * constructor or by the prefix lookup itself. Records become key coder entries through Encode and
 * return through Decode; saving to a file uses the first, copying a property list uses both.
 * Property lists are stored as table paths, not ids, so changing a path text breaks lists already
 * saved.
 */
#include "UXMPHandler.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "UKeyCoder.h"
#include "UMessageFactory.h"
#include "UResultCodes.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UUnicodeString.h"

#include <exempi/xmp.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {
// A namespace URI, not a prefix, identifies a schema in a packet, so these texts must match to the
// last character, closing slash included.
constexpr const char* kNsDC = "http://purl.org/dc/elements/1.1/";
constexpr const char* kNsIptc = "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/";
constexpr const char* kNsPhotoshop = "http://ns.adobe.com/photoshop/1.0/";
constexpr const char* kNsXap = "http://ns.adobe.com/xap/1.0/";
constexpr const char* kNsXapRights = "http://ns.adobe.com/xap/1.0/rights/";
constexpr const char* kNsTiff = "http://ns.adobe.com/tiff/1.0/";
constexpr const char* kNsExif = "http://ns.adobe.com/exif/1.0/";
constexpr const char* kNsAux = "http://ns.adobe.com/exif/1.0/aux/";

// Guarded by gToolkitMutex; true only between a successful xmp_init and the next xmp_terminate.
bool gToolkitReady = false;
std::mutex gToolkitMutex;
}   // namespace

// Contact fields are members of one structure, so the path names the structure and then the member
// with its own prefix: "CiAdrCity" becomes "CreatorContactInfo/Iptc4xmpCore:CiAdrCity". They all
// belong to section 1.
#define ZR_CONTACT(id, field, order, title) \
    {0, order, id, eXMPText, "CreatorContactInfo/Iptc4xmpCore:" field, kNsIptc, "Iptc4xmpCore", title, 1}
// The two closing zeros give these rows neither title nor section, so their title lookups return
// empty text and GetSection returns -1.
#define ZR_EXIF(id, path, kind, order) {0, order, id, kind, path, kNsExif, "exif", 0, 0}

// Ids run from 0 to 61, each used once, because CXMPData indexes its arrays by them; row order
// differs from id order. Presentation orders 1 to 32 have no gap, which SortByDisplayOrder relies
// on, and the camera rows start at 101. Paths are unique even without a prefix, which FindIdByPath
// needs. A new row means raising kXMPPropertyCount and keeping the fLast mark on the final row.
const sXMPProperty kXMPProperties[kXMPPropertyCount] = {
    {0, 1, 0, eXMPSeq, "creator", kNsDC, "dc", 5, 1},
    {0, 12, 1, eXMPLangAlt, "description", kNsDC, "dc", 6, 2},
    {0, 13, 2, eXMPBag, "subject", kNsDC, "dc", 7, 2},
    {0, 24, 3, eXMPLangAlt, "title", kNsDC, "dc", 8, 4},
    {0, 29, 4, eXMPLangAlt, "rights", kNsDC, "dc", 9, 4},
    ZR_CONTACT(5, "CiAdrExtadr", 3, 10),
    ZR_CONTACT(6, "CiAdrCity", 4, 11),
    ZR_CONTACT(7, "CiAdrRegion", 5, 12),
    ZR_CONTACT(8, "CiAdrPcode", 6, 13),
    ZR_CONTACT(9, "CiAdrCtry", 7, 14),
    ZR_CONTACT(10, "CiTelWork", 8, 15),
    ZR_CONTACT(11, "CiEmailWork", 9, 16),
    ZR_CONTACT(12, "CiUrlWork", 10, 17),
    {0, 18, 13, eXMPBag, "Scene", kNsIptc, "Iptc4xmpCore", 18, 3},
    {0, 19, 14, eXMPText, "Location", kNsIptc, "Iptc4xmpCore", 19, 3},
    {0, 23, 15, eXMPText, "CountryCode", kNsIptc, "Iptc4xmpCore", 20, 3},
    {0, 14, 16, eXMPBag, "SubjectCode", kNsIptc, "Iptc4xmpCore", 21, 2},
    {0, 17, 17, eXMPText, "IntellectualGenre", kNsIptc, "Iptc4xmpCore", 22, 3},
    {0, 2, 18, eXMPText, "AuthorsPosition", kNsPhotoshop, "photoshop", 23, 1},
    {0, 11, 19, eXMPText, "Headline", kNsPhotoshop, "photoshop", 24, 2},
    {0, 15, 20, eXMPText, "CaptionWriter", kNsPhotoshop, "photoshop", 25, 2},
    {0, 16, 21, eXMPDate, "DateCreated", kNsPhotoshop, "photoshop", 26, 3},
    {0, 20, 22, eXMPText, "City", kNsPhotoshop, "photoshop", 27, 3},
    {0, 21, 23, eXMPText, "State", kNsPhotoshop, "photoshop", 28, 3},
    {0, 22, 24, eXMPText, "Country", kNsPhotoshop, "photoshop", 29, 3},
    {0, 27, 25, eXMPText, "Credit", kNsPhotoshop, "photoshop", 30, 4},
    {0, 26, 26, eXMPText, "Instructions", kNsPhotoshop, "photoshop", 31, 4},
    {0, 28, 27, eXMPText, "Source", kNsPhotoshop, "photoshop", 32, 4},
    {0, 25, 28, eXMPText, "TransmissionReference", kNsPhotoshop, "photoshop", 33, 4},
    {0, -1, 29, eXMPText, "SupplementalCategories", kNsPhotoshop, "photoshop", 34, 2},
    {0, -1, 30, eXMPText, "Category", kNsPhotoshop, "photoshop", 35, 2},
    {0, 32, 31, eXMPInteger, "Rating", kNsXap, "xap", 36, 4},
    {0, 31, 32, eXMPText, "WebStatement", kNsXapRights, "xapRights", 37, 4},
    {0, 30, 33, eXMPLangAlt, "UsageTerms", kNsXapRights, "xapRights", 38, 4},
    {0, 101, 60, eXMPText, "Make", kNsTiff, "tiff", 0, 0},
    {0, 102, 61, eXMPText, "Model", kNsTiff, "tiff", 0, 0},
    ZR_EXIF(34, "ExifVersion", eXMPText, 103),
    ZR_EXIF(35, "DateTimeOriginal", eXMPDate, 104),
    ZR_EXIF(36, "DateTimeDigitized", eXMPDate, 105),
    ZR_EXIF(37, "ISOSpeedRatings", eXMPBag, 106),
    ZR_EXIF(38, "ExposureTime", eXMPText, 107),
    ZR_EXIF(39, "ShutterSpeedValue", eXMPText, 108),
    ZR_EXIF(40, "FNumber", eXMPText, 109),
    ZR_EXIF(41, "ApertureValue", eXMPText, 110),
    ZR_EXIF(42, "FocalLength", eXMPText, 111),
    ZR_EXIF(43, "FocalLengthIn35mmFilm", eXMPText, 112),
    ZR_EXIF(44, "ExposureProgram", eXMPText, 113),
    ZR_EXIF(45, "Flash", eXMPText, 114),
    ZR_EXIF(46, "MeteringMode", eXMPText, 115),
    ZR_EXIF(47, "SubjectDistance", eXMPText, 116),
    ZR_EXIF(48, "MaxApertureValue", eXMPText, 117),
    ZR_EXIF(49, "FocalPlaneXResolution", eXMPText, 118),
    ZR_EXIF(50, "FocalPlaneYResolution", eXMPText, 119),
    ZR_EXIF(51, "FocalPlaneResolutionUnit", eXMPText, 120),
    ZR_EXIF(52, "GPSVersionID", eXMPText, 121),
    ZR_EXIF(53, "GPSLatitude", eXMPText, 122),
    ZR_EXIF(54, "GPSLongitude", eXMPText, 123),
    ZR_EXIF(55, "GPSAltitude", eXMPText, 124),
    ZR_EXIF(56, "GPSAltitudeRef", eXMPInteger, 125),
    ZR_EXIF(57, "GPSTimeStamp", eXMPText, 126),
    {0, 130, 58, eXMPText, "Lens", kNsAux, "aux", 0, 0},
    {1, 131, 59, eXMPText, "SerialNumber", kNsAux, "aux", 0, 0},
};

#undef ZR_CONTACT
#undef ZR_EXIF

// With `from` ';' and `to` ',', the text "a ;; b,c" becomes "a, b, c": both characters cut, and
// the empty item between the semicolons vanishes. The text "x, y";z keeps its quoted comma and
// becomes "x, y", z.
void NormalizeSeparatedList(char from, char to, std::string& text)
{
    // Cut into items at `from` or `to` outside quotes; a quoted stretch is kept whole.
    std::string result;
    std::string item;
    bool quoted = false;
    // Appends the collected item without its outer blanks, or nothing if it held only blanks. Only
    // the space character counts as blank here, so tabs and line breaks stay.
    const auto flush = [&] {
        const size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos) {
            const size_t last = item.find_last_not_of(' ');
            // The result is still empty until the first real item, so no separator can lead the
            // list, even when the text starts with several.
            if (!result.empty()) {
                result += to;
                result += ' ';
            }
            result.append(item, first, last - first + 1);
        }
        item.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            item += c;
            if (c == '"') {
                // Both quotes of a pair are copied and the index skips the second, which would
                // otherwise be taken for the closing quote. So "a""b" stays one item with its
                // doubling intact.
                if (i + 1 < text.size() && text[i + 1] == '"')
                    item += text[++i];      // a doubled quote is a quote of the item
                else
                    quoted = false;
            }
        } else if (c == '"' && item.find_first_not_of(' ') == std::string::npos) {
            // A quote after other text is an ordinary character: in 5" lens, wide the comma still
            // separates, giving two items.
            quoted = true;                  // only a quote that opens an item quotes it
            item += c;
        } else if (c == from || c == to) {
            flush();
        } else {
            item += c;
        }
    }
    // The last item has no separator after it. An unclosed quote also ends here, which makes the
    // rest of the text a single item.
    flush();
    text = std::move(result);
}

// ---- CXMPHandler ----

CXMPHandler::CXMPHandler()
{
    InitializeXMPToolkit();
}

CXMPHandler::~CXMPHandler() = default;

void CXMPHandler::InitializeXMPToolkit()
{
    // The lock covers both the test and xmp_init, so two threads creating their first records
    // cannot both initialise. A failed start leaves the flag false, and the next call tries again.
    std::lock_guard<std::mutex> lock(gToolkitMutex);
    if (!gToolkitReady)
        gToolkitReady = xmp_init();
}

void CXMPHandler::TerminateXMPToolkit()
{
    // Clearing the flag lets a later InitializeXMPToolkit start the toolkit anew; a second call
    // here without such a start does nothing.
    std::lock_guard<std::mutex> lock(gToolkitMutex);
    if (gToolkitReady) {
        xmp_terminate();
        gToolkitReady = false;
    }
}

int16_t CXMPHandler::Encode(CKeyCoder& coder) const
{
    // The base part goes first and its result is what the caller gets; Decode reads in the same
    // order.
    const int16_t result = CStreamable::Encode(coder);
    coder.PutUnicodeString("Name", Utf8ToUnicode(fName));
    return result;
}

int16_t CXMPHandler::Decode(CKeyCoder& coder)
{
    const int16_t result = CStreamable::Decode(coder);
    fName = UnicodeToUtf8(coder.GetUnicodeString("Name"));
    return result;
}

int32_t CXMPHandler::SaveToFile(const std::string& relativePath) const
{
    // An empty path would leave the target at the support folder itself.
    if (!gStreamFactory || relativePath.empty())
        return kErrFailed;
    CFileSpec target = gSupportFolderSpec;
    target.Append(relativePath.c_str());
    std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
    if (!coder) {
        DebugMessage("CXMPHandler::SaveToFile - no key coder for %s", target.GetPath().c_str());
        return kErrFailed;
    }
    // A virtual call, so the derived record's keys are written along with the name.
    Encode(*coder);
    std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(target));
    if (!stream)
        return kErrFailed;      // the factory has said why
    // Nothing takes the target's place before Commit, so a failed write is dropped with Discard
    // and an error from either step is reported as kErrFailed.
    if (coder->WriteToStream(*stream, false) != 0) {
        stream->Discard();
        DebugMessage("CXMPHandler::SaveToFile - cannot write %s", target.GetPath().c_str());
        return kErrFailed;
    }
    if (const int32_t error = stream->Commit(); error != 0) {
        DebugMessage("CXMPHandler::SaveToFile - cannot write %s (%d)", target.GetPath().c_str(), error);
        return kErrFailed;
    }
    return kNoErr;
}

// Searches by fID, because an id is not a row position: ids 60 and 61 stand before 34, so id 34 is
// found at index 36. The fLast mark ends the scan before any zero-filled rows, should the array
// ever be larger than its initialisers.
const sXMPProperty* CXMPHandler::FindRow(int32_t id)
{
    for (const sXMPProperty& row : kXMPProperties) {
        if (row.fID == id)
            return &row;
        if (row.fLast)
            break;
    }
    return nullptr;
}

int32_t CXMPHandler::GetKind(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    return row ? row->fKind : eXMPText;
}

std::string CXMPHandler::GetNamespace(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    return row ? row->fNamespace : "";
}

std::string CXMPHandler::GetTablePrefix(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    return row ? std::string(row->fPrefix) + ":" : std::string();
}

std::string CXMPHandler::PrefixOfNamespace(const std::string& uri)
{
    // This static lookup can run before any record exists, so it starts the toolkit itself.
    InitializeXMPToolkit();
    XmpStringPtr prefix = xmp_string_new();
    std::string result;
    // The text belongs to the toolkit string, so it is copied into `result` before that string is
    // freed.
    if (xmp_namespace_prefix(uri.c_str(), prefix))
        result = xmp_string_cstr(prefix);
    xmp_string_free(prefix);
    return result;
}

// The toolkit decides which prefix a namespace has, so the answer can differ from the table's
// fPrefix that GetTablePrefix returns.
std::string CXMPHandler::GetRegisteredPrefix(int32_t id)
{
    const std::string prefix = PrefixOfNamespace(GetNamespace(id));
    return prefix.empty() ? std::string("dc:") : prefix;
}

std::string CXMPHandler::GetPath(int32_t id, bool qualified)
{
    const sXMPProperty* row = FindRow(id);
    if (!row)
        return std::string();
    // Only the outer prefix comes from the toolkit. The one inside a contact path, as in
    // "CreatorContactInfo/Iptc4xmpCore:CiAdrCity", is fixed table text.
    return qualified ? GetRegisteredPrefix(id) + row->fPath : std::string(row->fPath);
}

int32_t CXMPHandler::GetSection(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    // Section 0 in the table means none and is reported as -1, the same as an unknown id.
    return row && row->fSection > 0 ? row->fSection : -1;
}

int32_t CXMPHandler::GetDisplayOrder(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    return row ? row->fDisplayOrder : -1;
}

// Compares the unqualified path, case included: "creator" gives id 0, "dc:creator" finds nothing.
// `id` is left untouched on failure.
int32_t CXMPHandler::FindIdByPath(const std::string& path, int32_t& id)
{
    for (const sXMPProperty& row : kXMPProperties) {
        if (path == row.fPath) {
            id = row.fID;
            return 0;
        }
        if (row.fLast)
            break;
    }
    return -1;
}

int32_t CXMPHandler::FindIdByDisplayOrder(int32_t order, int32_t& id)
{
    for (const sXMPProperty& row : kXMPProperties) {
        if (row.fDisplayOrder == order) {
            id = row.fID;
            return 0;
        }
        if (row.fLast)
            break;
    }
    return -1;
}

// A fixed choice of ids, not a test of the value form: id 37 is a bag like 2, 13 and 16, and id 56
// an integer like 31, yet neither is included.
bool CXMPHandler::IsSpecialProperty(int32_t id)
{
    return id == 2 || id == 13 || id == 16 || id == 31;
}

namespace {
constexpr int32_t kPropertyTitlesGroup = 28;

// Section and property titles share one message group: entries 1 to 4 are the sections, 5 to 38
// the properties with ids 0 to 33. Index 0, or no message factory, gives an empty text.
std::string TitleOf(int16_t index)
{
    return index > 0 && gMessageFactory ? gMessageFactory->GetGroupString(kPropertyTitlesGroup, index) : std::string();
}
}   // namespace

static tUnicodeString UnicodeTitleOf(int16_t index)
{
    return index > 0 && gMessageFactory ? gMessageFactory->GetGroupUnicodeString(kPropertyTitlesGroup, index)
                                        : tUnicodeString();
}

tUnicodeString CXMPHandler::GetUnicodeTitle(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    return row ? UnicodeTitleOf(row->fTitleIndex) : tUnicodeString();
}

tUnicodeString CXMPHandler::GetUnicodeSectionTitle(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    return row ? UnicodeTitleOf(row->fSection) : tUnicodeString();
}

std::string CXMPHandler::GetTitle(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    return row ? TitleOf(row->fTitleIndex) : std::string();
}

std::string CXMPHandler::GetSectionTitle(int32_t id)
{
    const sXMPProperty* row = FindRow(id);
    return row ? TitleOf(row->fSection) : std::string();
}

// ---- CXMPPropertyList ----

CXMPPropertyList::CXMPPropertyList(const CXMPPropertyList& other) : CXMPHandler()
{
    // The base is default-constructed, so the name comes over only through this call, together
    // with the ids.
    CopyFrom(&other);
}

bool CXMPPropertyList::IsPropertySet(int32_t id) const
{
    return std::find(fIDs.begin(), fIDs.end(), id) != fIDs.end();
}

void CXMPPropertyList::ClearProperty(int32_t id)
{
    std::erase(fIDs, id);
}

// The name stays as it is; only the selection and the section title flag go back to their
// defaults.
void CXMPPropertyList::Reset()
{
    fUseSectionTitles = true;
    fIDs.clear();
}

void CXMPPropertyList::CopyFrom(const CXMPPropertyList* other)
{
    // There is no coder when `other` is null or no coder can be made. A null source then only
    // resets, while a real one has its members copied directly.
    std::unique_ptr<CKeyCoder> coder(other && gStreamFactory ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
    if (!coder) {
        Reset();
        if (other) {
            fIDs = other->fIDs;
            fUseSectionTitles = other->fUseSectionTitles;
            SetName(other->GetName());
        }
        return;
    }
    other->Encode(*coder);
    Decode(*coder);
}

void CXMPPropertyList::AddProperty(int32_t id)
{
    // Removing the id first keeps it unique and moves a repeated one to the end: adding 0 to {0,
    // 11, 3} gives {11, 3, 0}.
    ClearProperty(id);
    fIDs.push_back(id);
}

int32_t CXMPPropertyList::GetPropertyAt(int32_t index) const
{
    if (fIDs.empty())
        return -1;
    // A negative index also yields the last id. For {0, 11, 3, 4}, index 1 gives 11, while 9 and
    // -1 both give 4; only an empty list gives -1.
    return index >= 0 && size_t(index) < fIDs.size() ? fIDs[size_t(index)] : fIDs.back();
}

void CXMPPropertyList::SortByDisplayOrder()
{
    if (fIDs.empty())
        return;
    std::vector<int32_t> sorted;
    int32_t id = -1;
    // Walks the orders from 1 until one has no row, which is 33 in the present table. From {34,
    // 31, 0} it builds {0, 31}: id 34 has order 103 and is dropped, as are ids 29 and 30 with
    // order -1. A gap in the low orders would cut off everything behind it.
    for (int32_t order = 1; FindIdByDisplayOrder(order, id) == 0; ++order)
        if (IsPropertySet(id))
            sorted.push_back(id);
    fIDs = std::move(sorted);
}

int16_t CXMPPropertyList::Encode(CKeyCoder& coder) const
{
    const int16_t result = CXMPHandler::Encode(coder);
    if (!fIDs.empty()) {
        std::vector<std::string> paths;
        // Paths are written in list order, so the order of the selection survives a round trip.
        for (const int32_t id : fIDs)
            paths.push_back(GetPath(id, false));
        coder.PutStringArray("XMPFields", paths.data(), paths.size());
        coder.PutBool("UseSectionTitles", fUseSectionTitles);
    }
    return result;
}

int16_t CXMPPropertyList::Decode(CKeyCoder& coder)
{
    const int16_t result = CXMPHandler::Decode(coder);
    fIDs.clear();
    fUseSectionTitles = coder.HasKey("UseSectionTitles") && coder.GetBool("UseSectionTitles");
    uint64_t count = 0;
    // The call without a buffer only asks for the number of entries. The cap of 4096 below bounds
    // the allocation, however large the stored count is.
    coder.GetStringArray("XMPFields", nullptr, count);
    std::vector<std::string> paths(size_t(std::min<uint64_t>(count, 4096)));
    count = paths.size();
    if (count > 0)
        coder.GetStringArray("XMPFields", paths.data(), count);
    // The second fetch may change `count`, so the vector's size limits the loop as well. Paths
    // without a table row are skipped, and ids are appended directly, so a repeated path yields a
    // repeated id.
    for (uint64_t i = 0; i < count && i < paths.size(); ++i) {
        int32_t id = -1;
        if (FindIdByPath(paths[size_t(i)], id) == 0)
            fIDs.push_back(id);
    }
    return result;
}

CStreamedList* CXMPPropertyList::MakeFactoryXMPPresets()
{
    // Each set already follows the presentation order, since AddProperty keeps the order given
    // here. The first holds all 32 presented properties.
    static const std::vector<int32_t> kPresetIds[3] = {
        {0, 18, 5, 6, 7, 8, 9, 10, 11, 12, 19, 1, 2, 16, 20, 21, 17, 13, 14, 22, 23, 24, 15, 3, 28, 26, 25, 27, 4, 33,
         32, 31},
        {0, 5, 6, 7, 8, 9, 11, 1, 21, 3, 4},
        {0, 11, 3, 4},
    };
    auto* presets = new CStreamedList;
    for (int32_t preset = 0; preset < 3; ++preset) {
        auto* list = new CXMPPropertyList;
        if (gMessageFactory)
            list->SetName(gMessageFactory->GetString("FactoryPresetName", preset + 2));
        // Names are entries 2 to 4 of "FactoryPresetName" and stay empty without a message
        // factory. Only the third, four-field set turns section titles off.
        for (const int32_t id : kPresetIds[preset])
            list->AddProperty(id);
        list->fUseSectionTitles = preset != 2;
        presets->InsertAt(list, preset);
    }
    return presets;
}
