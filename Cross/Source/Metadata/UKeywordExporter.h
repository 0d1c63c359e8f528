#pragma once
// Keyword lists a photographer reuses, in named groups: held in memory, saved as a keyword
// preset file (a property list) and loaded from such a file or from a plain keyword text.
// Keyword text is only ever read.
//
// Keyword text: keywords are separated by tabs, ',', ';' or line ends. A group is a line of its
// own followed by tab-indented lines (its keywords), or a name and ':' followed by its keywords
// on the same line; keywords outside any group go to the default group ("Label#27").
#include "UStreamable.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class CFileSpec;
class CKeyCoder;

// Results of a load.
constexpr int32_t kKeywordPresetsUnreadable = 0x00CC0001;   // no preset file, or no group in it
constexpr int32_t kKeywordTextEmpty = 0x00CD0002;           // no text file, or no keyword in it
constexpr int32_t kKeywordTextTooManyTokens = 0x00CD0003;   // more than 10,001 keywords and group names
constexpr int32_t kKeywordTextNotUtf8 = int32_t(0x80CD0012);
constexpr int32_t kKeywordTooLong = int32_t(0x80CD0013);    // a keyword of more than 50 bytes
constexpr int32_t kKeywordTextTooLarge = int32_t(0x80CD0014);   // a text of more than 49,999 bytes

using tKeywordSet = std::set<std::string>;

// "plist", with a leading dot when asked.
std::string GetKeywordFileExtension(bool withDot);

class CKeywordCodingKeywordTags : public CStreamable {
public:
    ~CKeywordCodingKeywordTags() override = default;
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    // The keyword's path up to the root, its parts separated by tabs.
    std::string fPath;
};

class CKeywordCodingKeyword : public CStreamable {
public:
    ~CKeywordCodingKeyword() override = default;
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;
    void SetTags(const std::string& path) { fTags.fPath = path; }

    std::string fName;
    CKeywordCodingKeywordTags fTags;
};

// One group: enabled, its name and its keywords.
class CKeywordCodingPresets : public CStreamable {
public:
    CKeywordCodingPresets() = default;
    CKeywordCodingPresets(const CKeywordCodingPresets&) = delete;
    CKeywordCodingPresets& operator=(const CKeywordCodingPresets&) = delete;
    ~CKeywordCodingPresets() override;
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    void Clear();
    // One keyword record per keyword, in set order, each with its tag path.
    void SetKeywords(const tKeywordSet& keywords, const std::string& groupName);
    void CollectKeywords(tKeywordSet& keywords) const;

    bool fEnabled = true;
    std::string fName;
    std::vector<CKeywordCodingKeyword*> fKeywords;   // owned
};

class CKeywordCodingPresetGroups : public CStreamable {
public:
    CKeywordCodingPresetGroups() = default;
    CKeywordCodingPresetGroups(const CKeywordCodingPresetGroups&) = delete;
    CKeywordCodingPresetGroups& operator=(const CKeywordCodingPresetGroups&) = delete;
    ~CKeywordCodingPresetGroups() override;
    int16_t Encode(CKeyCoder& coder) const override;
    // -1 without "PresetGroups" or without any group in it; entries that are no group (no
    // dictionary with a name) are left out.
    int16_t Decode(CKeyCoder& coder) override;

    void Clear();
    void AddGroup(const tKeywordSet& keywords, const std::string& name);
    // For an index inside the list, the group's name (also returned) and its keywords added
    // to `keywords`; else both untouched and an empty text.
    std::string GetGroupKeywords(std::string& name, tKeywordSet& keywords, uint32_t index) const;
    size_t GetGroupCount() const { return fGroups.size(); }

    std::vector<CKeywordCodingPresets*> fGroups;   // owned
};

class CKeywordExporter : public CStreamable {
public:
    // Limits of a keyword text.
    static constexpr uint32_t kMaxTextBytes = 49999;
    static constexpr uint32_t kMaxKeywordBytes = 50;
    static constexpr uint32_t kMaxTokens = 10001;

    CKeywordExporter() = default;
    CKeywordExporter(const CKeywordExporter&) = delete;
    CKeywordExporter& operator=(const CKeywordExporter&) = delete;
    ~CKeywordExporter() override;

    void Clear();
    // The index of the first group of that name; a new empty group at the end when none.
    uint32_t FindOrAddGroup(const std::string& name);
    void AddKeyword(const std::string& keyword, const std::string& group);
    // An empty set still makes the group.
    void AddKeywords(const tKeywordSet& keywords, const std::string& group);
    // The cursor's group: its name and keywords (null past the last group, or for a group
    // without a name entry); the cursor advances. `restart` first sets it back to 0.
    const tKeywordSet* GetNextGroup(std::string& name, bool restart);
    size_t GetGroupCount() const { return fSets.size(); }

    // Saves every group as "<name>.plist" in the folder; `folder` becomes the file's path and
    // `name` the file's name. The file replaces an earlier one only when complete. False
    // without a folder or a name, or when the file could not be written.
    bool SavePresets(CFileSpec& folder, std::string& name);
    // Replaces the groups by those of a preset file (extension exactly "plist") or a keyword
    // text. A failure shows its alert and answers false; what was read before it stays.
    bool Import(CFileSpec& file);
    // The groups of a keyword text of `size` bytes: 0 or one of the load's results.
    int32_t ParseKeywordText(const char* bytes, uint32_t size);

private:
    int32_t ImportPresets(CFileSpec& file);
    int32_t ImportText(CFileSpec& file);

    uint32_t fCursor = 0;
    std::vector<tKeywordSet*> fSets;                 // owned; the index is the group's
    std::map<uint32_t, std::string> fNames;
};
