#pragma once
// The IPTC-IIM datasets of an image: an ordered list of (record, dataset, value bytes).
// Stand-in: keeps the datasets added in memory, reads none from a directory and writes none; replaced by the IPTCHandler family.
#include <cstdint>
#include <string>
#include <vector>

class CImageFileDirectory;

// One dataset: record number (2 by default), dataset number and value bytes.
class CTagIPTC {
public:
    CTagIPTC() = default;
    CTagIPTC(uint8_t dataset, const std::string& value, uint8_t record = 2)
        : fRecord(record), fDataset(dataset), fValue(value)
    {
    }

    uint8_t GetRecord() const { return fRecord; }
    uint8_t GetDataset() const { return fDataset; }
    const std::string& GetValue() const { return fValue; }
    bool operator==(const CTagIPTC& other) const = default;

private:
    uint8_t fRecord = 2;
    uint8_t fDataset = 0;
    std::string fValue;
};

class CIPTCHandler {
public:
    CIPTCHandler() = default;
    virtual ~CIPTCHandler() = default;

    // Dataset 25 (keywords) is repeatable and added once per distinct value; any other dataset
    // replaces the one of its number and moves to the end.
    void AddTag(const CTagIPTC& tag);
    // Removes the first dataset of the number; true when one went.
    bool RemoveTags(uint8_t dataset);
    // The index-th dataset of the number in list order; an empty one of record 2 when none.
    CTagIPTC GetTag(uint8_t dataset, uint32_t index) const;
    uint16_t GetTagCount() const { return uint16_t(fTags.size()); }
    // Empties the list and reads nothing; always -1.
    int32_t ReadFromIFD(CImageFileDirectory* directory);

private:
    std::vector<CTagIPTC> fTags;
};
