#pragma once
// The XMP metadata of an image: the values of the 62 properties of the property table, each
// with a flag that tells whether it is set. Read from packets (tag 700 of a TIFF directory, a
// buffer, or a packet found inside a stream of other data), written back as packets and kept in
// keyed form. List values are held as one text, items separated by a comma and one blank; an
// item that holds a separator or a quote is enclosed in quotes (inner quotes doubled).
#include "UXMPHandler.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageFileDirectory;
class CStream;
class CKeyCoder;

// Property ids that the raw document fills from IPTC datasets.
enum eXMPPropertyId : int32_t {
    kXMPCreator = 0,
    kXMPDescription = 1,
    kXMPSubject = 2,
    kXMPTitle = 3,
    kXMPRights = 4,
    kXMPDateCreated = 21,
    kXMPRating = 31,
};

class CXMPData : public CXMPHandler {
public:
    CXMPData();
    explicit CXMPData(CImageFileDirectory* directory);
    CXMPData(const char* buffer, uint32_t length);
    CXMPData(const CXMPData& other);
    CXMPData& operator=(const CXMPData& other);
    ~CXMPData() override;

    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    bool IsPropertySet(int32_t id) const override { return fSet[id] != 0; }
    void ClearProperty(int32_t id) override;
    void ClearAll() override;
    bool HasAnyProperty() const override;
    int32_t CountProperties() const override;

    // The value as UTF-8; empty when unset.
    std::string GetProperty(int32_t id) const { return fValues[id]; }
    // Sets the value (an empty text too) and the flag; a list value is normalised first.
    void SetProperty(int32_t id, const std::string& text);
    // The UTF-16 forms: the value as it is, and a value stored unchanged (lists too).
    tUnicodeString GetPropertyUnicode(int32_t id) const;
    void SetPropertyUnicode(int32_t id, const tUnicodeString& text);
    // Copies every property set in `other`.
    void MergeFrom(const CXMPData& other);

    // Replaces every value by those of the directory's packet (tag 700); no packet clears.
    void ReadFromIFD(CImageFileDirectory* directory);
    // Parses one complete packet; null or empty clears. A damaged packet is logged and clears.
    void ReadData(const char* buffer, uint32_t length);
    // Finds a packet inside a stream of other data and reads it; none found clears.
    void ParseStream(CStream* stream);
    // Serialises into tag 700 (removed when nothing has a value). 0 when written, else -1.
    int32_t WriteToIFD(CImageFileDirectory* directory) const;

    // The number of items of a list value and, given room, the first `maxItems` items.
    int32_t GetPropertyArray(int32_t id, std::vector<std::string>* items, int32_t maxItems) const;
    // Sets a list property from its items; nothing for no items.
    void SetPropertyArray(int32_t id, const char* const* items, int32_t count);
    void SetPropertyArray(int32_t id, const std::vector<std::string>& items);
    // Merges keyword lists into `subject`: `remove` items not in `keep` go, `keep` items not
    // yet there are appended.
    void MergeKeywords(const std::string& keep, const std::string& remove);
    static std::vector<std::string> SplitKeywordList(const std::string& text);

    // A new key coder holding the set properties by unqualified path; null without a factory.
    std::unique_ptr<CKeyCoder> MakeKeyCoder() const;
    int16_t CompareKeyed(const CKeyCoder& coder) const;

    // The packet of the set properties with values; empty when there are none.
    std::string Serialize(uint32_t padding) const;

private:
    std::array<uint8_t, kXMPPropertyCount> fSet{};
    std::array<std::string, kXMPPropertyCount> fValues;
};

// The packet of the properties with non-empty values; empty when there are none.
std::string SerializeXMPData(const CXMPData& xmp);
// Stores a packet as tag 700 of the directory: 0 when written; -1 without a directory, when the
// tag cannot be made, or for an empty packet (which removes the tag).
int32_t WriteXMPTag(CImageFileDirectory* directory, const std::string& packet);
