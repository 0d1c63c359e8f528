#pragma once
// The IPTC-IIM datasets of an image: an ordered list of (record, dataset, value bytes), read
// from and written to a TIFF directory (tags 33723 and 34152, and the IPTC resource of the
// image-resource block in tag 34377). The dataset stream and the resource block are
// big-endian whatever the byte order of the file, as every other reader expects them.
#include <cstdint>
#include <string>
#include <vector>

class CImageFileDirectory;
class CStream;

// One dataset: record number (2 by default), dataset number and value bytes.
class CTagIPTC {
public:
    // A value holds at most this many bytes (its length field has 16 bits).
    static constexpr uint32_t kMaximumValueLength = 65535;

    CTagIPTC() = default;
    CTagIPTC(uint8_t dataset, const std::string& value, uint8_t record = 2)
        : fRecord(record), fDataset(dataset), fValue(value)
    {
    }
    virtual ~CTagIPTC() = default;

    uint8_t GetRecord() const { return fRecord; }
    uint8_t GetDataset() const { return fDataset; }
    int32_t GetDataSet() const { return fDataset; }
    void SetDataSet(int32_t dataset) { fDataset = uint8_t(dataset); }
    const std::string& GetValue() const { return fValue; }
    void SetValue(const std::string& value) { fValue = value; }
    bool IsRepeatable() const { return fDataset == 25; }
    bool operator==(const CTagIPTC& other) const
    {
        return fRecord == other.fRecord && fDataset == other.fDataset && fValue == other.fValue;
    }

    // Writes the dataset (marker, record, dataset, big-endian length, value); nothing, with a
    // log line, when the value is longer than its length field can tell. False then.
    bool Write(CStream& stream) const;
    // Reads one dataset with its length in the stream's byte order; false (the value read so far
    // dropped) when the marker is not 0x1C or the stream ends before the value does.
    bool Read(CStream& stream);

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
    // replaces the one of its record and number and moves to the end. A value too long to be
    // written is refused with a log line.
    void AddTag(const CTagIPTC& tag);
    // Removes the first dataset of record 2 with the number; true when one went.
    bool RemoveTags(uint8_t dataset);
    // The index-th dataset of record 2 with the number in list order; an empty one when none.
    CTagIPTC GetTag(uint8_t dataset, uint32_t index) const;
    uint16_t GetTagCount() const { return uint16_t(fTags.size()); }
    // Replaces the list with the datasets of tag 33723 (else 34152); a directory without either
    // leaves it. Reading never goes past the tag's data and stops at zero padding. Always -1.
    int32_t ReadFromIFD(CImageFileDirectory* directory);
    // Writes tags 33723, 34152 and 34377, adding the record version dataset when it is
    // missing and declaring the texts UTF-8 (dataset 1:90); 0. The caller lays out and writes
    // the directory.
    int32_t WriteToIFD(CImageFileDirectory* directory);
    // Every dataset in list order, then `zeroBytes` zero bytes.
    void WriteTags(CStream& stream, uint32_t zeroBytes) const;
    // The datasets of a dataset stream held in memory: big-endian lengths, or the other order
    // when only those frame the data (as some writers of little-endian files stored them).
    // Replaces the list. The texts are held as UTF-8: unless dataset 1:90 declares UTF-8, a
    // text that is not well-formed UTF-8 is converted from the legacy 8-bit encoding.
    void ReadStream(const uint8_t* data, uint32_t size, bool fileBigEndian);

private:
    void ConvertTextsToUtf8();

    std::vector<CTagIPTC> fTags;
};
