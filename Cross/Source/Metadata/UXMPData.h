#pragma once
// The XMP metadata of an image: the values of the 62 properties of the property table, each
// with a flag that tells whether it is set.
// Stand-in: holds property texts set in memory, reads no packet (a directory's read clears them) and writes none; replaced by the XMPData family.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class CImageFileDirectory;

// Property ids that the raw document fills from IPTC datasets.
enum eXMPPropertyId : int32_t {
    kXMPCreator = 0,
    kXMPDescription = 1,
    kXMPSubject = 2,
    kXMPRights = 4,
    kXMPDateCreated = 21,
};
constexpr int32_t kXMPPropertyCount = 62;

class CXMPData {
public:
    CXMPData() = default;
    virtual ~CXMPData() = default;

    bool IsPropertySet(int32_t id) const { return fSet[id] != 0; }
    bool HasAnyProperty() const;
    int32_t CountProperties() const;
    void ClearProperty(int32_t id);
    void ClearAll();
    // The value as UTF-8; empty when unset.
    std::string GetProperty(int32_t id) const { return fValues[id]; }
    // Sets the value (an empty text too) and the flag.
    void SetProperty(int32_t id, const std::string& text);
    // A list property from its items: one text, items separated by a comma and one blank.
    void SetPropertyArray(int32_t id, const std::vector<std::string>& items);
    // Clears every property; no packet is parsed yet.
    void ReadFromIFD(CImageFileDirectory* directory);

private:
    std::array<uint8_t, kXMPPropertyCount> fSet{};
    std::array<std::string, kXMPPropertyCount> fValues;
};
