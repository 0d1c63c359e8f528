#include "UKeywordExporter.h"

#include "UDebugManager.h"
#include "UFileReference.h"
#include "UKeyCoder.h"
#include "UMessageFactory.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"
#include "UUnicodeString.h"

#include <exception>
#include <memory>

namespace {
constexpr int32_t kPresetFileType = 0x6C617970;   // 'layp'
constexpr const char* kTagRoot = "\tZevrin keywords";

// The tag path of a keyword: the keyword, its group and the root.
std::string TagPath(const std::string& keyword, const std::string& group)
{
    return keyword + "\t" + group + kTagRoot;
}

std::string DefaultGroupName()
{
    return gMessageFactory ? gMessageFactory->GetString("Label", 27) : std::string("Keywords");
}

// The catalogue's alert for a load's result.
int32_t AlertIndex(int32_t result)
{
    switch (result) {
    case kKeywordTextNotUtf8:
        return 39;
    case kKeywordTooLong:
        return 40;
    case kKeywordTextTooManyTokens:
        return 41;
    case kKeywordTextTooLarge:
        return 42;
    default:
        return 38;
    }
}
}   // namespace

std::string GetKeywordFileExtension(bool withDot)
{
    return withDot ? ".plist" : "plist";
}

// ---- Coding records ----

int16_t CKeywordCodingKeywordTags::Encode(CKeyCoder& coder) const
{
    coder.PutString("0", fPath);
    return 0;
}

int16_t CKeywordCodingKeywordTags::Decode(CKeyCoder& coder)
{
    if (!coder.HasKey("0"))
        return -1;
    fPath = coder.GetString("0");
    return 0;
}

int16_t CKeywordCodingKeyword::Encode(CKeyCoder& coder) const
{
    coder.PutString("Name", fName);
    coder.PutObject("Tags", fTags);
    return 0;
}

int16_t CKeywordCodingKeyword::Decode(CKeyCoder& coder)
{
    if (!coder.HasKey("Name") || !coder.HasKey("Tags"))
        return -1;
    fName = coder.GetString("Name");
    coder.GetObject("Tags", fTags);
    return 0;
}

CKeywordCodingPresets::~CKeywordCodingPresets()
{
    Clear();
}

void CKeywordCodingPresets::Clear()
{
    for (CKeywordCodingKeyword* keyword : fKeywords)
        delete keyword;
    fKeywords.clear();
}

void CKeywordCodingPresets::SetKeywords(const tKeywordSet& keywords, const std::string& groupName)
{
    Clear();
    for (const std::string& name : keywords) {
        auto* keyword = new CKeywordCodingKeyword;
        keyword->fName = name;
        keyword->SetTags(TagPath(name, groupName));
        fKeywords.push_back(keyword);
    }
}

void CKeywordCodingPresets::CollectKeywords(tKeywordSet& keywords) const
{
    for (const CKeywordCodingKeyword* keyword : fKeywords)
        keywords.insert(keyword->fName);
}

int16_t CKeywordCodingPresets::Encode(CKeyCoder& coder) const
{
    coder.PutBool("Enabled", fEnabled);
    coder.PutString("Name", fName);
    if (!fKeywords.empty()) {
        std::vector<const CStreamable*> records(fKeywords.begin(), fKeywords.end());
        coder.PutObjectArray("Presets", records.data(), records.size());
    }
    return 0;
}

int16_t CKeywordCodingPresets::Decode(CKeyCoder& coder)
{
    Clear();
    if (!coder.HasKey("Name"))
        return -1;
    fEnabled = coder.GetBool("Enabled");
    fName = coder.GetString("Name");
    // Entries that are no keyword (no dictionary with a name and tags) are left out.
    for (const std::unique_ptr<CKeyCoder>& entry : coder.GetCoderArray("Presets")) {
        auto keyword = std::make_unique<CKeywordCodingKeyword>();
        if (entry && keyword->Decode(*entry) == 0)
            fKeywords.push_back(keyword.release());
    }
    return fKeywords.empty() ? -1 : 0;
}

CKeywordCodingPresetGroups::~CKeywordCodingPresetGroups()
{
    Clear();
}

void CKeywordCodingPresetGroups::Clear()
{
    for (CKeywordCodingPresets* group : fGroups)
        delete group;
    fGroups.clear();
}

void CKeywordCodingPresetGroups::AddGroup(const tKeywordSet& keywords, const std::string& name)
{
    auto* group = new CKeywordCodingPresets;
    group->fName = name;
    group->SetKeywords(keywords, name);
    fGroups.push_back(group);
}

std::string CKeywordCodingPresetGroups::GetGroupKeywords(std::string& name, tKeywordSet& keywords,
                                                         uint32_t index) const
{
    if (index >= fGroups.size())
        return std::string();
    name = fGroups[index]->fName;
    fGroups[index]->CollectKeywords(keywords);
    return name;
}

int16_t CKeywordCodingPresetGroups::Encode(CKeyCoder& coder) const
{
    if (!fGroups.empty()) {
        std::vector<const CStreamable*> records(fGroups.begin(), fGroups.end());
        coder.PutObjectArray("PresetGroups", records.data(), records.size());
    }
    return 0;
}

int16_t CKeywordCodingPresetGroups::Decode(CKeyCoder& coder)
{
    Clear();
    if (!coder.HasKey("PresetGroups"))
        return -1;
    // A group without keywords decodes as -1 and stays, with its name: it is an empty group.
    for (const std::unique_ptr<CKeyCoder>& entry : coder.GetCoderArray("PresetGroups")) {
        if (!entry || !entry->HasKey("Name"))
            continue;
        auto group = std::make_unique<CKeywordCodingPresets>();
        group->Decode(*entry);
        fGroups.push_back(group.release());
    }
    return fGroups.empty() ? -1 : 0;
}

// ---- The exporter ----

CKeywordExporter::~CKeywordExporter()
{
    Clear();
}

void CKeywordExporter::Clear()
{
    fCursor = 0;
    for (tKeywordSet* set : fSets)
        delete set;
    fSets.clear();
    fNames.clear();
}

uint32_t CKeywordExporter::FindOrAddGroup(const std::string& name)
{
    for (uint32_t index = 0; index < fSets.size(); ++index)
        if (const auto found = fNames.find(index); found != fNames.end() && found->second == name)
            return index;
    fSets.push_back(new tKeywordSet);
    const uint32_t index = uint32_t(fSets.size() - 1);
    fNames[index] = name;
    return index;
}

void CKeywordExporter::AddKeyword(const std::string& keyword, const std::string& group)
{
    fSets[FindOrAddGroup(group)]->insert(keyword);
}

void CKeywordExporter::AddKeywords(const tKeywordSet& keywords, const std::string& group)
{
    fSets[FindOrAddGroup(group)]->insert(keywords.begin(), keywords.end());
}

const tKeywordSet* CKeywordExporter::GetNextGroup(std::string& name, bool restart)
{
    if (restart)
        fCursor = 0;
    if (fCursor >= fSets.size())
        return nullptr;
    const uint32_t index = fCursor++;
    const auto found = fNames.find(index);
    if (found == fNames.end())
        return nullptr;
    name = found->second;
    return fSets[index];
}

bool CKeywordExporter::SavePresets(CFileSpec& folder, std::string& name)
{
    CKeywordCodingPresetGroups groups;
    for (uint32_t index = 0; index < fSets.size(); ++index) {
        const auto found = fNames.find(index);
        groups.AddGroup(*fSets[index], found != fNames.end() ? found->second : std::string());
    }
    if (folder.GetPath().empty() || name.empty() || !gStreamFactory)
        return false;
    name = SetFileExtension(name, GetKeywordFileExtension(true));
    folder.Append(name.c_str());
    folder.SetType(kPresetFileType);
    try {
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(nullptr, 0));
        if (!coder)
            return false;
        groups.Encode(*coder);
        // A new file takes the place of an earlier one only when it is whole.
        std::unique_ptr<CReplacingStream> stream(gStreamFactory->NewReplacingStream(folder));
        return stream && coder->WriteToStream(*stream, false) == 0 && stream->Commit() == 0;
    } catch (const std::exception& error) {
        DebugMessage("CKeywordExporter::SavePresets - %s: %s", folder.GetPath().c_str(), error.what());
        return false;
    }
}

bool CKeywordExporter::Import(CFileSpec& file)
{
    Clear();
    if (file.GetAccessMode() != CFileSpec::kAccessReadOnlyCheck)
        file.SetAccessMode(CFileSpec::kAccessReadOnly);
    const std::string extension = GetExtensionAfterLastDot(file.ActualName(true));
    const int32_t result = extension == GetKeywordFileExtension(false) ? ImportPresets(file) : ImportText(file);
    if (result == 0)
        return true;
    if (gMessageFactory)
        gMessageFactory->ShowAlert("Alert", AlertIndex(result));
    return false;
}

int32_t CKeywordExporter::ImportPresets(CFileSpec& file)
{
    try {
        std::unique_ptr<CStream> stream(gStreamFactory ? gStreamFactory->OpenStream(file) : nullptr);
        if (!stream)
            return kKeywordPresetsUnreadable;
        stream->SetPosition(0);
        std::unique_ptr<CKeyCoder> coder(gStreamFactory->NewKeyCoder(stream.get(), stream->GetSize()));
        if (!coder || !coder->HasKey("PresetGroups"))
            return kKeywordPresetsUnreadable;
        CKeywordCodingPresetGroups groups;
        groups.Decode(*coder);
        for (uint32_t index = 0; index < groups.GetGroupCount(); ++index) {
            std::string name;
            tKeywordSet keywords;
            groups.GetGroupKeywords(name, keywords, index);
            AddKeywords(keywords, name);
        }
        return groups.GetGroupCount() == 0 ? kKeywordPresetsUnreadable : 0;
    } catch (const std::exception& error) {
        DebugMessage("CKeywordExporter::Import - %s: %s", file.GetPath().c_str(), error.what());
        return kKeywordPresetsUnreadable;
    }
}

int32_t CKeywordExporter::ImportText(CFileSpec& file)
{
    std::string bytes;
    try {
        std::unique_ptr<CStream> stream(gStreamFactory ? gStreamFactory->OpenStream(file) : nullptr);
        if (!stream)
            return kKeywordTextEmpty;
        const uint32_t size = stream->GetSize();
        if (size < 1)
            return kKeywordTextEmpty;
        if (size > kMaxTextBytes)
            return kKeywordTextTooLarge;
        bytes.resize(size);
        stream->SetPosition(0);
        if (stream->ReadBytes(bytes.data(), int32_t(size)) != int32_t(size))
            return kKeywordTextEmpty;
    } catch (const std::exception& error) {
        DebugMessage("CKeywordExporter::Import - %s: %s", file.GetPath().c_str(), error.what());
        return kKeywordTextEmpty;
    }
    int32_t result = ParseKeywordText(bytes.data(), uint32_t(bytes.size()));
    if (result == kKeywordTextNotUtf8) {
        // Lists of older writers come in an 8-bit encoding.
        const std::string converted = ConvertTextEncoding(bytes, kEncodingLegacyText, kEncodingUTF8);
        if (!converted.empty()) {
            Clear();
            result = ParseKeywordText(converted.data(), uint32_t(converted.size()));
        }
    }
    return result;
}

// ---- Keyword text ----

namespace {
bool IsSeparatorInLook(char c)
{
    return c == ',' || c == ':' || c == ';';
}

bool IsLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

enum class eTokenEnd { kKeyword, kGroupName, kKeywordWithFlush, kTextEnd };
}   // namespace

int32_t CKeywordExporter::ParseKeywordText(const char* text, uint32_t size)
{
    const std::string defaultGroup = DefaultGroupName();
    std::string token;             // leading blanks are never kept
    size_t kept = 0;               // the token's length without its trailing blanks
    std::string group = defaultGroup;
    tKeywordSet keywords;
    bool header = false;           // the last group change came from a group name
    bool colon = false;
    uint32_t tokens = 0;
    bool added = false;
    int32_t error = 0;

    const auto finish = [&](eTokenEnd end) {
        std::string word = token.substr(0, kept);
        token.clear();
        kept = 0;
        const bool flush = end != eTokenEnd::kKeyword;
        if (word.empty()) {
            if (end == eTokenEnd::kKeywordWithFlush) {
                AddKeywords(keywords, group);
                keywords.clear();
                group = defaultGroup;
                header = false;
                added = true;
            } else if (end == eTokenEnd::kTextEnd && !keywords.empty()) {
                AddKeywords(keywords, group);
                keywords.clear();
                added = true;
            }
            return;
        }
        if (tokens >= kMaxTokens)
            error = kKeywordTextTooManyTokens;   // this one is still taken
        ++tokens;
        if (end != eTokenEnd::kGroupName)
            keywords.insert(word);
        if (flush || error != 0) {
            AddKeywords(keywords, group);
            keywords.clear();
            if (end == eTokenEnd::kGroupName)
                group = word;
            else if (end == eTokenEnd::kKeywordWithFlush)
                group = defaultGroup;
            header = end == eTokenEnd::kGroupName;
            added = true;
        }
    };
    const auto append = [&](char c) {
        if (token.empty() && c == ' ')
            return;
        token.push_back(c);
        if (c != ' ')
            kept = token.size();
    };

    uint32_t pending = 0;          // continuation bytes still expected
    for (uint32_t i = 0; i < size && error == 0; ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (pending > 0) {
            if (byte < 0x80 || byte > 0xBF)
                return kKeywordTextNotUtf8;
            --pending;
            append(c);
        } else if (byte >= 0x80) {
            if (byte >= 0xC2 && byte <= 0xDF)
                pending = 1;
            else if (byte >= 0xE0 && byte <= 0xEF)
                pending = 2;
            else if (byte >= 0xF0 && byte <= 0xF4)
                pending = 3;
            else
                return kKeywordTextNotUtf8;
            append(c);
        } else if (c == '\t' || c == ',' || c == ';') {
            finish(eTokenEnd::kKeyword);
        } else if (c == ':') {
            uint32_t next = i + 1;
            while (next < size && IsSeparatorInLook(text[next]))
                ++next;
            if (next < size) {
                finish(eTokenEnd::kGroupName);
                colon = true;
            }
            i = next - 1;              // the separators after it are skipped
        } else if (IsLineEnd(c)) {
            if (colon) {
                colon = false;
                finish(eTokenEnd::kKeywordWithFlush);
            } else {
                // The indentation of the next line that holds anything.
                uint32_t next = i + 1;
                uint32_t tabs = 0;
                bool afterSeparator = false;
                while (next < size) {
                    const char look = text[next];
                    if (look == '\t' && !afterSeparator) {
                        ++tabs;
                    } else if (IsSeparatorInLook(look)) {
                        afterSeparator = true;
                    } else if (IsLineEnd(look)) {
                        tabs = 0;
                        afterSeparator = false;
                    } else {
                        break;
                    }
                    ++next;
                }
                i = next - 1;
                if (!header && tabs > 0)
                    finish(eTokenEnd::kGroupName);
                else if (header && tabs == 0)
                    finish(eTokenEnd::kKeywordWithFlush);
                else
                    finish(eTokenEnd::kKeyword);
            }
        } else {
            append(c);
        }
        if (kept > kMaxKeywordBytes)
            return kKeywordTooLong;
    }
    if (error != 0)
        return error;
    if (pending > 0)
        return kKeywordTextNotUtf8;
    finish(eTokenEnd::kTextEnd);
    if (error != 0)
        return error;
    return added ? 0 : kKeywordTextEmpty;
}
