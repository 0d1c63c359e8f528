#pragma once
// The fixed vocabulary of XMP properties the system knows: one table row per property (id,
// place in a packet, value form, presentation), the lookups over it, the normal form of list
// values, and the persistent base of the XMP records, which makes sure the XMP toolkit is
// initialised before any XMP work.
#include "UStreamable.h"
#include "UUnicodeString.h"

#include <cstdint>
#include <string>
#include <vector>

enum eXMPKind : int32_t {
    eXMPInteger = 0,
    eXMPDate = 1,
    eXMPText = 2,
    eXMPBag = 3,
    eXMPSeq = 4,
    eXMPLangAlt = 5,
};

struct sXMPProperty {
    uint8_t fLast;              // 1 on the last row only
    int32_t fDisplayOrder;      // -1: never presented
    int32_t fID;
    int32_t fKind;              // eXMPKind
    const char* fPath;          // inside its namespace, without prefix
    const char* fNamespace;
    const char* fPrefix;
    int16_t fTitleIndex;        // 1-based entry of "PropertyTitles"; 0: none
    int16_t fSection;           // 1-based section; 0: none
};

constexpr int32_t kXMPPropertyCount = 62;
extern const sXMPProperty kXMPProperties[kXMPPropertyCount];

// Rewrites a list text into its normal form: `from` becomes `to`, blanks and separators at both
// ends go, empty items go, and items are separated by `to` and one blank ("a, b, c"). Text
// inside double quotes (an item that holds a separator or a quote, its quotes doubled) is
// one item and kept as it is.
void NormalizeSeparatedList(char from, char to, std::string& text);

class CStreamedList;

class CXMPHandler : public CStreamable {
public:
    CXMPHandler();
    ~CXMPHandler() override;

    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    virtual bool IsPropertySet(int32_t) const { return false; }
    virtual void ClearProperty(int32_t id) = 0;
    virtual void ClearAll() = 0;
    virtual bool HasAnyProperty() const = 0;
    virtual int32_t CountProperties() const = 0;

    const std::string& GetName() const { return fName; }
    void SetName(const std::string& name) { fName = name; }
    tUnicodeString GetUnicodeName() const { return Utf8ToUnicode(fName); }
    void SetName(const tUnicodeString& name) { fName = UnicodeToUtf8(name); }

    // Writes the keyed form as an XML property list to the path inside the application-support
    // folder, through a temporary file that replaces an older one only once it is whole. 0, or
    // kErrFailed (logged) when the file cannot be made or written: an older file then stays.
    int32_t SaveToFile(const std::string& relativePath) const;

    // Initialises the toolkit once per process (safe from several threads at once).
    static void InitializeXMPToolkit();
    static void TerminateXMPToolkit();

    // Table lookups; an id without a row gives kind 2, empty texts, -1 for section and order.
    static int32_t GetKind(int32_t id);
    static std::string GetNamespace(int32_t id);
    static std::string GetTablePrefix(int32_t id);
    // The prefix the toolkit registered for the row's namespace, with ":"; "dc:" when none.
    static std::string GetRegisteredPrefix(int32_t id);
    // The path inside the namespace; qualified, with the registered prefix in front.
    static std::string GetPath(int32_t id, bool qualified);
    static int32_t GetSection(int32_t id);
    // The catalogue texts of "PropertyTitles" for the property and its section; empty for none.
    static std::string GetTitle(int32_t id);
    static std::string GetSectionTitle(int32_t id);
    static tUnicodeString GetUnicodeTitle(int32_t id);
    static tUnicodeString GetUnicodeSectionTitle(int32_t id);
    static int32_t GetDisplayOrder(int32_t id);
    // 0 and the id of the row whose path is exactly `path`; -1 when none.
    static int32_t FindIdByPath(const std::string& path, int32_t& id);
    static int32_t FindIdByDisplayOrder(int32_t order, int32_t& id);
    static bool IsSpecialProperty(int32_t id);
    // The toolkit's prefix of a namespace URI, with ":"; empty when it knows none.
    static std::string PrefixOfNamespace(const std::string& uri);

protected:
    static const sXMPProperty* FindRow(int32_t id);

private:
    std::string fName;
};

// A named, ordered selection of property ids (a field set of the metadata panel or an export),
// each id once when filled through AddProperty.
class CXMPPropertyList : public CXMPHandler {
public:
    CXMPPropertyList() = default;
    CXMPPropertyList(const CXMPPropertyList& other);
    CXMPPropertyList& operator=(const CXMPPropertyList&) = delete;

    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    bool IsPropertySet(int32_t id) const override;
    void ClearProperty(int32_t id) override;
    void ClearAll() override { fIDs.clear(); }
    bool HasAnyProperty() const override { return !fIDs.empty(); }
    int32_t CountProperties() const override { return int32_t(fIDs.size()); }

    void Reset();
    // Through the keyed form; null resets.
    void CopyFrom(const CXMPPropertyList* other);
    // Moves the id to the end (adds it when absent).
    void AddProperty(int32_t id);
    // The id at the position; at or past the end the last id (callers count first).
    int32_t GetPropertyAt(int32_t index) const;
    // Keeps the presented ids only, in presentation order.
    void SortByDisplayOrder();
    const std::vector<int32_t>& GetIDs() const { return fIDs; }

    // The three factory field sets; the caller owns the list and its records.
    static CStreamedList* MakeFactoryXMPPresets();

    bool fUseSectionTitles = true;

private:
    std::vector<int32_t> fIDs;
};
