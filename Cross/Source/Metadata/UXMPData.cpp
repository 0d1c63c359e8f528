/*
 * Holds an image's XMP properties as one UTF-8 text and one set flag per property id, and moves
 * them to and from XMP packets, TIFF directories and keyed coders. On reading, exempi parses the
 * packet into a temporary tree and ImportFromMeta copies the known properties out; on writing,
 * FillMeta builds a fresh tree from the set properties and Serialize turns it into a packet. List
 * properties are kept as a single separated text, and SeparateItems and QuoteItem are the two
 * directions between that text and its items. The keyed form bypasses the tree and stores the
 * texts directly. Exempi needs xmp_init to have run before any tree is made.
 */
#include "UXMPData.h"

#include "UDebugManager.h"
#include "UImageFileDirectory.h"
#include "UKeyCoder.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UTiffTags.h"
#include "UUnicodeString.h"

#include <exempi/xmp.h>

#include <algorithm>
#include <cstring>

namespace {
// The TIFF field type for single bytes, so the element count given to CreateTagData equals the
// packet's size in bytes.
constexpr uint16_t kTypeByte = 1;

// Owners of toolkit objects for one operation.
struct sMeta {
    // Null when the toolkit cannot create a tree, which is why the parsing callers test it before
    // use.
    XmpPtr fMeta = xmp_new_empty();
    ~sMeta()
    {
        if (fMeta)
            xmp_free(fMeta);
    }
};

// Receives the texts the toolkit hands back. One object can serve a whole loop, since each call
// replaces its content.
struct sText {
    XmpStringPtr fText = xmp_string_new();
    ~sText() { xmp_string_free(fText); }
    // Copies, because the pointer belongs to fText and ends with it.
    std::string Get() const { return xmp_string_cstr(fText); }
};

// The items of a list text: cut at ';' and ',' outside quotes, blanks around items dropped,
// quotes of a quoted item removed (a doubled quote inside is one quote), empty items dropped.
std::vector<std::string> SeparateItems(const std::string& text)
{
    // For example, red; "a;b" , "6"" nail" gives the three items red, a;b and 6" nail.
    std::vector<std::string> items;
    std::string item;
    // quoted holds between the two quotes; wasQuoted lasts until the item ends, so that flush
    // knows not to trim it.
    bool quoted = false, wasQuoted = false;
    const auto flush = [&] {
        if (!wasQuoted) {
            const size_t first = item.find_first_not_of(' ');
            item = first == std::string::npos ? std::string() : item.substr(first, item.find_last_not_of(' ') - first + 1);
        }
        // A quoted item is kept even when it is empty: "" gives one empty item, while a;;b gives
        // just a and b. QuoteItem relies on this to carry an empty item through.
        if (!item.empty() || wasQuoted)
            items.push_back(item);
        item.clear();
        wasQuoted = false;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                // The extra step of i passes over the second quote of a pair, which would
                // otherwise be taken for the closing one.
                if (i + 1 < text.size() && text[i + 1] == '"')
                    item += text[++i];
                else
                    quoted = false;
            } else {
                item += c;
            }
        } else if (c == '"' && !wasQuoted && item.find_first_not_of(' ') == std::string::npos) {
            // A quote opens a quoted item only where nothing but blanks came before it; in 6" nail
            // it is an ordinary character.
            quoted = wasQuoted = true;
            item.clear();
        } else if (c == ';' || c == ',') {
            flush();
        } else if (!wasQuoted || c != ' ') {
            // After a closing quote, blanks up to the separator are dropped, but other characters
            // still join the item: "a"b becomes ab.
            item += c;
        }
    }
    // The last item has no separator after it. An unclosed quote also ends here, having taken the
    // rest of the text, separators included.
    flush();
    return items;
}

// One item as it stands in a list text: quoted when it holds a separator, a quote or blanks at
// its ends.
std::string QuoteItem(const std::string& item)
{
    // The test for an empty item must come before front() and back(), which are undefined on an
    // empty string.
    const bool needs = item.find_first_of(";,\"") != std::string::npos || item.empty() || item.front() == ' '
                       || item.back() == ' ';
    if (!needs)
        return item;
    // Doubling the inner quotes is what SeparateItems undoes: 6" nail is written as "6"" nail" and
    // read back unchanged.
    std::string quoted = "\"";
    for (const char c : item) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

// All items of the array at `path`, joined into one normalised list text.
std::string CatenateItems(XmpPtr meta, const char* ns, const char* path)
{
    std::string text;
    sText item;
    // XMP array indexes start at 1, and the first index the toolkit does not find ends the loop.
    // Items a and b;c give a; "b;c" before normalising.
    for (int32_t index = 1; xmp_get_array_item(meta, ns, path, index, item.fText, nullptr); ++index) {
        if (index > 1)
            text += "; ";
        text += QuoteItem(item.Get());
    }
    NormalizeSeparatedList(';', ',', text);
    return text;
}

// Tells whether the pattern stands in data at offset at. A pattern quote matches either kind of
// quote, since XML allows both; the character at index wildcard is not compared, and -1 compares
// them all.
bool FindText(const std::string& data, size_t at, const char* pattern, size_t length, int32_t wildcard)
{
    // Keeps the loop inside data; a pattern cut off by the end does not match.
    if (at + length > data.size())
        return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = data[at + i];
        const char p = pattern[i];
        if (int32_t(i) == wildcard)
            continue;
        if (p == '"' ? (c != '"' && c != '\'') : c != p)
            return false;
    }
    return true;
}

// The texts leave out the leading '<', because the searches jump from one '<' to the next and
// compare from the character after it.
struct sPacketForm {
    const char* fStart;
    const char* fEnd;
    int32_t fEndWildcard;
};

// The wildcard 14 is the index of the w in the first end text, so a packet ending in end="r" is
// found too. The second start text has no '>', which leaves room for further attributes.
const sPacketForm kForms[3] = {
    {"?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>", "?xpacket end=\"w\"?>", 14},
    {"x:xmpmeta xmlns:x=\"adobe:ns:meta/\"", "/x:xmpmeta>", -1},
    {"rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">", "/rdf:RDF>", -1},
};
constexpr uint32_t kPieceSize = 65536;
// The third start text has 64 characters, and '<' makes 65. ParseStream overlaps its pieces by
// this much, so a longer start text needs a larger value here or one cut by a piece border would
// be missed.
constexpr uint32_t kLongestStart = 65;      // '<' and the longest start text

// The offset of the first packet start in `piece` (its text whole inside it) and its form.
bool FindPacketStart(const std::string& piece, size_t& start, int32_t& form)
{
    // The earliest '<' that fits any form wins, so an outer wrapper is found before the element
    // inside it. Without a match start and form stay untouched, and ParseStream reads a form still
    // at -1 as nothing found.
    for (size_t at = piece.find('<'); at != std::string::npos; at = piece.find('<', at + 1))
        for (int32_t k = 0; k < 3; ++k)
            if (FindText(piece, at + 1, kForms[k].fStart, std::strlen(kForms[k].fStart), -1)) {
                start = at;
                form = k;
                return true;
            }
    return false;
}

// The offset just past the end text of the form, searched from `from`; npos when none.
size_t FindPacketEnd(const std::string& data, size_t from, int32_t form)
{
    // Looks for the end text of the same form as the start, so a packet opened by its outer
    // wrapper is not cut at the inner closing element.
    const size_t length = std::strlen(kForms[form].fEnd);
    for (size_t at = data.find('<', from); at != std::string::npos; at = data.find('<', at + 1))
        if (FindText(data, at + 1, kForms[form].fEnd, length, kForms[form].fEndWildcard))
            return at + 1 + length;
    return std::string::npos;
}

// Writes one value into a tree as the property's kind says.
void SetIntoMeta(XmpPtr meta, int32_t id, const std::string& value)
{
    const std::string ns = CXMPHandler::GetNamespace(id);
    const std::string path = CXMPHandler::GetPath(id, true);
    // An empty value does not create a property, but it does overwrite one the tree already holds.
    if (value.empty() && !xmp_get_property(meta, ns.c_str(), path.c_str(), nullptr, nullptr))
        return;
    switch (CXMPHandler::GetKind(id)) {
    case eXMPBag:
    case eXMPSeq: {
        // Appending would add to the items already there, so the old array goes first. An empty
        // value yields no items and thus leaves the array removed.
        xmp_delete_property(meta, ns.c_str(), path.c_str());
        const uint32_t options = CXMPHandler::GetKind(id) == eXMPBag ? XMP_PROP_VALUE_IS_ARRAY
                                                                      : XMP_PROP_ARRAY_IS_ORDERED;
        for (const std::string& item : SeparateItems(value))
            xmp_append_array_item(meta, ns.c_str(), path.c_str(), options, item.c_str(), 0);
        break;
    }
    case eXMPLangAlt:
        xmp_set_localized_text(meta, ns.c_str(), path.c_str(), "", "x-default", value.c_str(), 0);
        break;
    default:
        xmp_set_property(meta, ns.c_str(), path.c_str(), value.c_str(), 0);
        break;
    }
}

// Reads one property back from a tree; false when the tree does not hold it in that form.
bool GetFromMeta(XmpPtr meta, int32_t id, std::string& value)
{
    const std::string ns = CXMPHandler::GetNamespace(id);
    const std::string path = CXMPHandler::GetPath(id, true);
    sText text;
    switch (CXMPHandler::GetKind(id)) {
    case eXMPBag:
    case eXMPSeq: {
        uint32_t options = 0;
        // A plain value under the path of a list property is refused, and value keeps its old
        // content.
        if (!xmp_get_property(meta, ns.c_str(), path.c_str(), text.fText, &options) || !XMP_IS_PROP_ARRAY(options))
            return false;
        value = CatenateItems(meta, ns.c_str(), path.c_str());
        return true;
    }
    case eXMPLangAlt: {
        sText language;
        if (!xmp_get_localized_text(meta, ns.c_str(), path.c_str(), "", "x-default", language.fText, text.fText,
                                    nullptr))
            return false;
        value = text.Get();
        return true;
    }
    default:
        if (!xmp_get_property(meta, ns.c_str(), path.c_str(), text.fText, nullptr))
            return false;
        value = text.Get();
        return true;
    }
}

// Every property of a tree whose unqualified path is a row's path, whatever its namespace.
int32_t ImportFromMeta(XmpPtr meta, CXMPData& data)
{
    // Clears before any test, so data ends up empty on failure and no older property survives.
    data.ClearAll();
    if (!meta)
        return -1;
    XmpIteratorPtr iterator = xmp_iterator_new(meta, nullptr, nullptr, XMP_ITER_OMITQUALIFIERS);
    if (!iterator)
        return -1;
    int32_t taken = 0;
    sText ns, path, value;
    uint32_t options = 0;
    while (xmp_iterator_next(iterator, ns.fText, path.fText, value.fText, &options)) {
        // Schema nodes carry an option bit above the low sixteen and are passed over here. A
        // structure is skipped only as a node: its fields still come up later in the iteration,
        // each with its own path.
        if (options > 0xFFFF || (options & XMP_PROP_VALUE_IS_STRUCT))
            continue;
        std::string name = path.Get();
        const std::string prefix = CXMPHandler::PrefixOfNamespace(ns.Get());
        // Erased only at the front of the path; prefixes further inside, as in the path of a
        // structure's field, remain part of the name.
        if (!prefix.empty() && name.compare(0, prefix.size(), prefix) == 0)
            name.erase(0, prefix.size());
        int32_t id = -1;
        // The namespace plays no part in the match, so when two nodes lead to the same id the one
        // visited later replaces the earlier.
        if (CXMPHandler::FindIdByPath(name, id) != 0)
            continue;
        std::string text;
        if (options & XMP_PROP_VALUE_IS_ARRAY) {
            const std::string schema = ns.Get(), full = path.Get();
            // This test has to precede the one for plain alternatives, because a language
            // alternative carries that option as well and would then yield its first item instead
            // of its x-default text.
            if (options & XMP_PROP_ARRAY_IS_ALTTEXT) {
                sText language, item;
                if (xmp_get_localized_text(meta, schema.c_str(), full.c_str(), "", "x-default", language.fText,
                                           item.fText, nullptr))
                    text = item.Get();
            } else if (options & XMP_PROP_ARRAY_IS_ALT) {
                sText item;
                if (xmp_get_array_item(meta, schema.c_str(), full.c_str(), 1, item.fText, nullptr))
                    text = item.Get();
            } else {
                text = CatenateItems(meta, schema.c_str(), full.c_str());
            }
            // The array's text has been taken as a whole; without the skip the iteration would go
            // on to visit its items one by one.
            xmp_iterator_skip(iterator, XMP_ITER_SKIPSUBTREE);
        } else {
            text = value.Get();
        }
        data.SetProperty(id, text);
        // SetProperty normalises list values, which a catenated list already is.
        ++taken;
    }
    xmp_iterator_free(iterator);
    // The toolkit files some properties under another name when it parses (an alias such as
    // exif:DateTimeDigitized); asked by their own path it still finds them.
    for (int32_t id = 0; id < kXMPPropertyCount; ++id) {
        std::string text;
        // Asks just for the ids the iteration left unset, so a value found there is not
        // overwritten.
        if (!data.IsPropertySet(id) && GetFromMeta(meta, id, text)) {
            data.SetProperty(id, text);
            ++taken;
        }
    }
    return taken > 0 ? 0 : -1;
}

// Empty values are left out even when set. With nothing written the answer is -1, which lets
// Serialize return "" in place of a packet without properties.
int32_t FillMeta(XmpPtr meta, const CXMPData& data)
{
    if (!meta)
        return -1;
    int32_t written = 0;
    for (int32_t id = 0; id < kXMPPropertyCount; ++id)
        if (data.IsPropertySet(id) && !data.GetProperty(id).empty()) {
            SetIntoMeta(meta, id, data.GetProperty(id));
            ++written;
        }
    return written > 0 ? 0 : -1;
}
}   // namespace

CXMPData::CXMPData() = default;

CXMPData::CXMPData(CImageFileDirectory* directory)
{
    ReadFromIFD(directory);
}

CXMPData::CXMPData(const char* buffer, uint32_t length)
{
    ReadData(buffer, length);
}

// Starts from an empty object, so merging the set properties amounts to a copy.
CXMPData::CXMPData(const CXMPData& other) : CXMPHandler()
{
    MergeFrom(other);
}

// Replaces flags and texts together: a property unset in other becomes unset here, where MergeFrom
// would have kept it.
CXMPData& CXMPData::operator=(const CXMPData& other)
{
    fSet = other.fSet;
    fValues = other.fValues;
    return *this;
}

CXMPData::~CXMPData() = default;

bool CXMPData::HasAnyProperty() const
{
    return std::any_of(fSet.begin(), fSet.end(), [](uint8_t set) { return set != 0; });
}

// Adding the flags counts them because they hold 0 or 1. A property set to an empty text counts
// too.
int32_t CXMPData::CountProperties() const
{
    int32_t count = 0;
    for (const uint8_t set : fSet)
        count += set;
    return count;
}

// The id indexes the arrays directly and must lie in 0 to kXMPPropertyCount - 1. The text is
// emptied along with the flag, so getters that look only at the text find nothing.
void CXMPData::ClearProperty(int32_t id)
{
    if (fSet[id]) {
        fSet[id] = 0;
        fValues[id].clear();
    }
}

void CXMPData::ClearAll()
{
    for (int32_t id = 0; id < kXMPPropertyCount; ++id)
        ClearProperty(id);
}

// An empty text still marks the property as set, which differs from ClearProperty. The id must be
// in range, as no check is made here.
void CXMPData::SetProperty(int32_t id, const std::string& text)
{
    std::string value = text;
    const int32_t kind = GetKind(id);
    if (kind == eXMPBag || kind == eXMPSeq)
        NormalizeSeparatedList(';', ',', value);
    fValues[id] = std::move(value);
    fSet[id] = 1;
}

tUnicodeString CXMPData::GetPropertyUnicode(int32_t id) const
{
    return id >= 0 && id < kXMPPropertyCount ? Utf8ToUnicode(fValues[id]) : tUnicodeString();
}

// Ignores an id out of range. The text is stored as given, without the list normalising that
// SetProperty does.
void CXMPData::SetPropertyUnicode(int32_t id, const tUnicodeString& text)
{
    if (id < 0 || id >= kXMPPropertyCount)
        return;
    fValues[id] = UnicodeToUtf8(text);
    fSet[id] = 1;
}

void CXMPData::MergeFrom(const CXMPData& other)
{
    for (int32_t id = 0; id < kXMPPropertyCount; ++id)
        if (other.fSet[id]) {
            // A property that is set but empty in other also replaces the text here.
            fValues[id] = other.fValues[id];
            fSet[id] = 1;
        }
}

// ---- Packets ----

void CXMPData::ReadFromIFD(CImageFileDirectory* directory)
{
    uint64_t size = 0;
    CStream* stream = directory ? directory->GetTagStream(kTagXMP, &size) : nullptr;
    // ReadBytes takes and returns an int32_t, so a larger size could not be requested or compared.
    // Size stays 0 when there is no directory.
    if (!stream || size == 0 || size > INT32_MAX) {
        ClearAll();
        return;
    }
    std::string packet(size_t(size), '\0');
    // A partly read packet is not parsed; the object is left empty instead.
    if (stream->ReadBytes(packet.data(), int32_t(size)) != int32_t(size)) {
        DebugMessage("CXMPData::ReadFromIFD - short read of the packet");
        ClearAll();
        return;
    }
    ReadData(packet.data(), uint32_t(size));
}

// Replaces the whole content: after a null or empty buffer, or one the toolkit cannot parse, no
// property is set. The buffer needs no terminating zero, since its length is passed along.
void CXMPData::ReadData(const char* buffer, uint32_t length)
{
    ClearAll();
    if (!buffer || length == 0)
        return;
    sMeta meta;
    if (!meta.fMeta || !xmp_parse(meta.fMeta, buffer, length)) {
        DebugLog("CXMPData::ReadData - catch");
        ClearAll();
        return;
    }
    ImportFromMeta(meta.fMeta, *this);
}

// Finds a packet inside a stream of any content in two stages: overlapping pieces are searched for
// a start text, then further pieces are appended until the matching end text. A null stream leaves
// the properties as they are; otherwise they are cleared first.
void CXMPData::ParseStream(CStream* stream)
{
    if (!stream)
        return;
    ClearAll();
    const uint32_t size = stream->GetSize();
    std::string piece;
    std::string packet;
    int32_t form = -1;
    // Pieces overlap by the longest start text, so a start that straddles two pieces is
    // whole in the second.
    for (uint32_t position = 0; position < size;) {
        piece.resize(std::min<uint32_t>(kPieceSize, size - position));
        stream->SetPosition(position);
        const int32_t got = stream->ReadBytes(piece.data(), int32_t(piece.size()));
        if (got <= 0)
            break;
        piece.resize(size_t(got));
        const bool atEnd = position + uint32_t(got) >= size;
        size_t start = 0;
        if (FindPacketStart(piece, start, form)) {
            // Keeps the piece from the start text on; the stream now stands just behind that
            // piece, where the second stage goes on reading.
            packet.assign(piece, start);
            position += uint32_t(got);
            break;
        }
        // Stepping back by the overlap after a piece of 65 bytes or fewer would make no progress,
        // and the loop would not end.
        if (atEnd || got <= int32_t(kLongestStart))
            break;
        // After a full first piece the next begins at 65536 - 65 = 65471, so a start text at 65500
        // is whole in the second piece.
        position += uint32_t(got) - kLongestStart;
        if (position + kLongestStart >= size)
            break;
        continue;
    }
    if (form < 0 || packet.empty())
        return;
    // Gather the following pieces until the end of the packet (or of the stream), then parse
    // it in one piece.
    size_t searched = 0;
    uint32_t position = stream->GetPosition();
    size_t end = FindPacketEnd(packet, 0, form);
    while (end == std::string::npos && position < size) {
        // The longest end text is 19 characters with its '<', so going back 20 finds one split
        // between two pieces without searching the whole packet again.
        searched = packet.size() > 20 ? packet.size() - 20 : 0;
        const size_t had = packet.size();
        packet.resize(had + std::min<uint32_t>(kPieceSize, size - position));
        const int32_t got = stream->ReadBytes(packet.data() + had, int32_t(packet.size() - had));
        if (got <= 0) {
            // Drops the room added for bytes that did not arrive, so no padding zeros reach the
            // parser.
            packet.resize(had);
            break;
        }
        packet.resize(had + size_t(got));
        position += uint32_t(got);
        end = FindPacketEnd(packet, searched, form);
    }
    // Cuts off what follows the packet. When the stream ran out before an end text, everything
    // gathered is still handed to the parser, which decides.
    if (end != std::string::npos)
        packet.resize(end);
    sMeta meta;
    if (!meta.fMeta || !xmp_parse(meta.fMeta, packet.data(), packet.size())) {
        DebugLog("CXMPData::ParseStream - catch");
        ClearAll();
        return;
    }
    ImportFromMeta(meta.fMeta, *this);
}

// An empty string stands both for no property with a text and for a toolkit failure; WriteXMPTag
// treats either as nothing to store.
std::string CXMPData::Serialize(uint32_t padding) const
{
    sMeta meta;
    if (FillMeta(meta.fMeta, *this) != 0)
        return std::string();
    sText packet;
    if (!xmp_serialize_and_format(meta.fMeta, packet.fText, 0, padding, "", "", 0)) {
        DebugMessage("CXMPData::Serialize - the toolkit failed (%d)", xmp_get_error());
        return std::string();
    }
    return packet.Get();
}

std::string SerializeXMPData(const CXMPData& xmp)
{
    // The toolkit takes a padding of 0 as a request for its default amount, so 1 asks for a packet
    // with almost none.
    return xmp.Serialize(1);
}

int32_t WriteXMPTag(CImageFileDirectory* directory, const std::string& packet)
{
    if (!directory)
        return -1;
    // Removing the tag keeps an outdated packet from staying in the directory. The answer is -1
    // here too, since no packet was written.
    if (packet.empty()) {
        directory->RemoveTag(kTagXMP);
        return -1;
    }
    if (packet.size() > INT32_MAX)
        return -1;
    CStream* stream = directory->CreateTagData(kTagXMP, uint32_t(packet.size()), kTypeByte);
    if (!stream || stream->WriteBytes(packet.data(), int32_t(packet.size())) != 0) {
        DebugMessage("WriteXMPTag - no room for a packet of %zu bytes", packet.size());
        return -1;
    }
    return 0;
}

int32_t CXMPData::WriteToIFD(CImageFileDirectory* directory) const
{
    if (!directory)
        return -1;
    return WriteXMPTag(directory, Serialize(0));
}

// ---- Lists ----

int32_t CXMPData::GetPropertyArray(int32_t id, std::vector<std::string>* items, int32_t maxItems) const
{
    // Lets the toolkit split the text: the value goes into a temporary tree and its items are read
    // back one at a time.
    const std::string value = GetProperty(id);
    if (value.empty())
        return 0;
    sMeta meta;
    SetIntoMeta(meta.fMeta, id, value);
    const std::string ns = GetNamespace(id);
    const std::string path = GetPath(id, true);
    sText item;
    int32_t count = 0;
    // Without a vector or a positive maxItems the loop just counts all items; otherwise it stops
    // at maxItems and returns the number fetched.
    const bool fetch = items && maxItems > 0;
    if (fetch)
        items->clear();
    while ((!fetch || count < maxItems) && xmp_get_array_item(meta.fMeta, ns.c_str(), path.c_str(), count + 1,
                                                               item.fText, nullptr)) {
        if (fetch)
            items->push_back(item.Get());
        ++count;
    }
    return count;
}

// Builds the array in a temporary tree and reads it back as list text, so items with separators
// come out quoted. The property changes only at the very end: a count of 0, a failed append or a
// property that is no list leaves the old value standing.
void CXMPData::SetPropertyArray(int32_t id, const char* const* items, int32_t count)
{
    if (count <= 0 || !items)
        return;
    sMeta meta;
    const std::string ns = GetNamespace(id);
    const std::string path = GetPath(id, true);
    const uint32_t options = GetKind(id) == eXMPBag ? XMP_PROP_VALUE_IS_ARRAY : XMP_PROP_ARRAY_IS_ORDERED;
    for (int32_t i = 0; i < count; ++i)
        if (!xmp_append_array_item(meta.fMeta, ns.c_str(), path.c_str(), options, items[i] ? items[i] : "", 0)) {
            DebugLog("CXMPData::SetPropertyArray - catch");
            return;
        }
    std::string value;
    const int32_t kind = GetKind(id);
    if ((kind != eXMPBag && kind != eXMPSeq) || !GetFromMeta(meta.fMeta, id, value)) {
        DebugLog("CXMPData::SetPropertyArray - catch");
        return;
    }
    fValues[id] = value;
    fSet[id] = 1;
}

void CXMPData::SetPropertyArray(int32_t id, const std::vector<std::string>& items)
{
    std::vector<const char*> texts;
    // The pointers refer to the strings in items, which outlive the call below. An empty vector
    // gives a count of 0 and changes nothing.
    for (const std::string& item : items)
        texts.push_back(item.c_str());
    SetPropertyArray(id, texts.data(), int32_t(texts.size()));
}

std::vector<std::string> CXMPData::SplitKeywordList(const std::string& text)
{
    return SeparateItems(text);
}

// Takes the items of remove out of the subject list and adds those of keep that it lacks. With a,
// b, c as the current list, keep c, d and remove b, c, the result is a, c, d.
void CXMPData::MergeKeywords(const std::string& keep, const std::string& remove)
{
    const std::string current = GetProperty(kXMPSubject);
    // With no keywords yet there is nothing to remove, and keep becomes the whole list.
    if (current.empty()) {
        SetProperty(kXMPSubject, keep);
        return;
    }
    const std::vector<std::string> keepItems = SplitKeywordList(keep);
    std::vector<std::string> removeItems = SplitKeywordList(remove);
    std::vector<std::string> items = SplitKeywordList(current);
    const auto holds = [](const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    // An item named in both lists stays, because it is struck from the removals first. Items
    // compare exactly, so case matters.
    std::erase_if(removeItems, [&](const std::string& item) { return holds(keepItems, item); });
    std::erase_if(items, [&](const std::string& item) { return holds(removeItems, item); });
    for (const std::string& item : keepItems)
        if (!holds(items, item))
            items.push_back(item);
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty())
            text += ", ";
        // Quoting again is needed because splitting took the quotes away; a keyword holding a
        // comma would otherwise fall apart into two.
        text += QuoteItem(item);
    }
    SetProperty(kXMPSubject, text);
}

// ---- Keyed form ----

std::unique_ptr<CKeyCoder> CXMPData::MakeKeyCoder() const
{
    // Null without a stream factory, and the callers then do without the values. Only set
    // properties get a key, so the presence of a key is what tells Decode that a property was set.
    std::unique_ptr<CKeyCoder> coder(gStreamFactory ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
    if (!coder)
        return coder;
    for (int32_t id = 0; id < kXMPPropertyCount; ++id)
        if (fSet[id])
            coder->PutUnicodeString(GetPath(id, false).c_str(), Utf8ToUnicode(fValues[id]));
    return coder;
}

int16_t CXMPData::Encode(CKeyCoder& coder) const
{
    const int16_t result = CXMPHandler::Encode(coder);
    // The nested coder is destroyed at the end of this statement, so PutCoder has to take what it
    // needs during the call. The result is that of the base class alone.
    if (std::unique_ptr<CKeyCoder> values = MakeKeyCoder())
        coder.PutCoder("XMPData", values.get());
    return result;
}

int16_t CXMPData::Decode(CKeyCoder& coder)
{
    const int16_t result = CXMPHandler::Decode(coder);
    if (std::unique_ptr<CKeyCoder> values = coder.GetCoder("XMPData"))
        for (int32_t id = 0; id < kXMPPropertyCount; ++id) {
            const std::string path = GetPath(id, false);
            // A property without a key keeps what it held before, since nothing is cleared first.
            if (values->HasKey(path.c_str())) {
                fValues[id] = UnicodeToUtf8(values->GetUnicodeString(path.c_str()));
                fSet[id] = 1;
            }
        }
    return result;
}

// Compares the flat form of path and text that Encode nests under "XMPData". The answer is -1 when
// no coder can be made.
int16_t CXMPData::CompareKeyed(const CKeyCoder& coder) const
{
    std::unique_ptr<CKeyCoder> mine = MakeKeyCoder();
    if (!mine)
        return -1;
    return mine->CompareDump(coder, nullptr, "", "", nullptr, "");
}
