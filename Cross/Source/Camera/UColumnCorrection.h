#pragma once
// The defective sensor columns of a back: dead columns found in a frame and columns reported by
// a caller, with four per-column work arrays from which a correction value per column is made.
// Both records keep their data only in the keyed form; the binary form is the version byte.
#include "UKeyCoder.h"
#include "UStreamable.h"

#include <cstdint>
#include <vector>

class CColumnInfo : public CStreamable {
public:
    static constexpr int32_t kDead = 1;         // all samples zero in a scanned frame
    static constexpr int32_t kAdded = 0x8002;   // reported by a caller

    CColumnInfo(int32_t column = 0, int32_t kind = 0, int32_t count = 0) : fColumn(column), fKind(kind), fCount(count)
    {
    }
    // "streamableVersion", "Column", "Pixel" (the kind), "count".
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;
    bool operator==(const CColumnInfo& other) const
    {
        return fColumn == other.fColumn && fKind == other.fKind && fCount == other.fCount;
    }

    int32_t fColumn;   // relative to the scanned rectangle for dead columns
    int32_t fKind;
    int32_t fCount;   // how often an added column was reported again
};

class CColumnCorrection : public CStreamable {
public:
    CColumnCorrection() = default;

    // Frees the arrays and, for n above 0, allocates them for n columns, zeroed.
    void SetLength(int32_t n);
    // Empties the list and frees the arrays.
    void Clear();
    // Zeroes the arrays and writes the kind of each listed column inside them (column 0 excluded).
    void Prepare();
    // Sets the column's mark, unless the value is 0, the column lies within 3 of the start or 2
    // of the end, or a dead column lies within 2 of it.
    bool MarkColumn(int32_t index, uint16_t value);
    // Every column's value becomes its mark times a / b (in steps of 1/4096) and its flag tells
    // whether it has a mark. A b of 0 clears every flag and value.
    void ComputeValues(uint16_t a, uint16_t b);
    bool HasAddedColumns() const;
    bool Contains(int32_t column) const;
    // The listed column's kind, or 0.
    int32_t GetKind(int32_t column) const;
    // Lists a column a caller reports: refused (false) when a listed column lies within 2 of it;
    // a column already listed as added counts one more report (false); otherwise inserted in
    // order as added (true).
    bool AddColumn(int32_t column);
    // Lists as dead, relative to the rectangle's left edge, every column whose samples in the
    // rectangle (right and bottom exclusive) are all 0. A rectangle that does not lie inside the
    // frame of `height` rows of `rowLength` samples is refused with a log line.
    void DetectDeadColumns(const uint16_t* frame, int32_t rowLength, int32_t height, int32_t left, int32_t top,
                           int32_t right, int32_t bottom);

    // "streamableVersion", "ColCount", and for a non-empty list "Column" as an array of records.
    int16_t Encode(CKeyCoder& coder) const override;
    // A "ColCount" of 0 leaves the list as it was; otherwise the list becomes the records read.
    int16_t Decode(CKeyCoder& coder) override;

    const std::vector<CColumnInfo>& GetColumns() const { return fColumns; }
    int32_t GetLength() const { return fLength; }
    const uint8_t* GetFlags() const { return fFlags.data(); }
    const int16_t* GetKinds() const { return fKinds.data(); }
    const int16_t* GetValues() const { return fValues.data(); }
    const int16_t* GetMarks() const { return fMarks.data(); }
    bool IsModified() const { return fModified; }
    void SetModified(bool modified) { fModified = modified; }

private:
    // The first listed column greater than `column`.
    std::vector<CColumnInfo>::iterator UpperBound(int32_t column);
    CColumnInfo* Find(int32_t column);
    const CColumnInfo* Find(int32_t column) const;

    std::vector<CColumnInfo> fColumns;   // sorted by column
    std::vector<uint8_t> fFlags;
    std::vector<int16_t> fKinds;
    std::vector<int16_t> fValues;
    std::vector<int16_t> fMarks;
    int32_t fLength = 0;
    bool fModified = false;
};

// Swaps the two bytes of each value.
void SwapShortArray(uint16_t* values, uint64_t count);

// Hand a vector of records to the key coder's record arrays, as pointers to its elements.
template <class tRecord>
void PutObjectVector(CKeyCoder& coder, const char* key, const std::vector<tRecord>& records)
{
    std::vector<const CStreamable*> pointers;
    pointers.reserve(records.size());
    for (const tRecord& record : records)
        pointers.push_back(&record);
    coder.PutObjectArray(key, pointers.data(), pointers.size());
}

// Reads up to `count` records into the first elements; `count` returns the number read.
template <class tRecord>
void GetObjectVector(const CKeyCoder& coder, const char* key, std::vector<tRecord>& records, uint64_t& count)
{
    if (count > records.size())
        count = records.size();
    std::vector<CStreamable*> pointers;
    pointers.reserve(count);
    for (uint64_t i = 0; i < count; ++i)
        pointers.push_back(&records[i]);
    coder.GetObjectArray(key, pointers.data(), count);
}
