#include "UColumnCorrection.h"

#include "UDebugManager.h"

#include <algorithm>
#include <exception>

int16_t CColumnInfo::Encode(CKeyCoder& coder) const
{
    const int16_t result = CStreamable::Encode(coder);
    coder.PutInt("Column", fColumn);
    coder.PutInt("Pixel", fKind);
    coder.PutInt("count", fCount);
    return result;
}

int16_t CColumnInfo::Decode(CKeyCoder& coder)
{
    const int16_t result = CStreamable::Decode(coder);
    fColumn = coder.GetInt("Column");
    fKind = coder.GetInt("Pixel");
    fCount = coder.GetInt("count");
    return result;
}

void CColumnCorrection::SetLength(int32_t n)
{
    const size_t count = n > 0 ? size_t(n) : 0;
    fFlags.assign(count, 0);
    fKinds.assign(count, 0);
    fValues.assign(count, 0);
    fMarks.assign(count, 0);
    fLength = int32_t(count);
}

void CColumnCorrection::Clear()
{
    fColumns.clear();
    SetLength(0);
}

void CColumnCorrection::Prepare()
{
    std::fill(fFlags.begin(), fFlags.end(), 0);
    std::fill(fKinds.begin(), fKinds.end(), 0);
    std::fill(fValues.begin(), fValues.end(), 0);
    std::fill(fMarks.begin(), fMarks.end(), 0);
    for (const CColumnInfo& info : fColumns)
        if (info.fColumn > 0 && info.fColumn < fLength)
            fKinds[size_t(info.fColumn)] = int16_t(info.fKind);
}

bool CColumnCorrection::MarkColumn(int32_t index, uint16_t value)
{
    if (value == 0 || index < 3 || index >= fLength - 2)
        return false;
    for (int32_t i = index - 2; i <= index + 2; ++i)
        if (fKinds[size_t(i)] == CColumnInfo::kDead)
            return false;
    fMarks[size_t(index)] = int16_t(value);
    return true;
}

void CColumnCorrection::ComputeValues(uint16_t a, uint16_t b)
{
    // Without a divisor there is no scale: no column is corrected.
    const uint16_t scale = b == 0 ? 0 : uint16_t((uint32_t(a) * 4096u) / b);
    for (size_t i = 0; i < size_t(fLength); ++i) {
        const bool marked = b != 0 && fMarks[i] != 0;
        fFlags[i] = marked ? 1 : 0;
        fValues[i] = marked ? int16_t((uint32_t(uint16_t(fMarks[i])) * scale) >> 12) : 0;
    }
}

bool CColumnCorrection::HasAddedColumns() const
{
    return std::any_of(fColumns.begin(), fColumns.end(),
                       [](const CColumnInfo& info) { return info.fKind == CColumnInfo::kAdded; });
}

bool CColumnCorrection::Contains(int32_t column) const
{
    return Find(column) != nullptr;
}

int32_t CColumnCorrection::GetKind(int32_t column) const
{
    const CColumnInfo* info = Find(column);
    return info ? info->fKind : 0;
}

bool CColumnCorrection::AddColumn(int32_t column)
{
    for (const CColumnInfo& info : fColumns)
        if (info.fColumn != column && int64_t(info.fColumn) >= int64_t(column) - 2 &&
            int64_t(info.fColumn) <= int64_t(column) + 2)
            return false;
    if (CColumnInfo* listed = Find(column)) {
        if (listed->fKind != CColumnInfo::kDead) {
            ++listed->fCount;
            fModified = true;
        }
        return false;
    }
    fColumns.insert(UpperBound(column), CColumnInfo(column, CColumnInfo::kAdded, 0));
    fModified = true;
    return true;
}

void CColumnCorrection::DetectDeadColumns(const uint16_t* frame, int32_t rowLength, int32_t height, int32_t left,
                                          int32_t top, int32_t right, int32_t bottom)
{
    if (!frame || rowLength <= 0 || height <= 0 || left < 0 || top < 0 || left >= right || top >= bottom ||
        right > rowLength || bottom > height) {
        DebugMessage("Dead columns: rectangle (%d, %d, %d, %d) is not inside the frame of %d x %d", left, top, right,
                     bottom, rowLength, height);
        return;
    }
    for (int32_t x = left; x < right; ++x) {
        bool dead = true;
        for (int32_t y = top; y < bottom && dead; ++y)
            dead = frame[size_t(y) * size_t(rowLength) + size_t(x)] == 0;
        if (!dead)
            continue;
        const int32_t c = x - left;
        if (CColumnInfo* listed = Find(c)) {
            if (listed->fKind != CColumnInfo::kDead) {
                listed->fKind = CColumnInfo::kDead;
                fModified = true;
            }
        } else {
            fColumns.insert(UpperBound(c), CColumnInfo(c, CColumnInfo::kDead, 0));
            fModified = true;
        }
    }
}

int16_t CColumnCorrection::Encode(CKeyCoder& coder) const
{
    int16_t result = 0;
    try {
        result = CStreamable::Encode(coder);
        coder.PutInt("ColCount", int32_t(fColumns.size()));
        if (!fColumns.empty())
            PutObjectVector(coder, "Column", fColumns);
    } catch (const std::exception& error) {
        DebugMessage("Defective columns not encoded: %s", error.what());
    }
    return result;
}

int16_t CColumnCorrection::Decode(CKeyCoder& coder)
{
    try {
        const int16_t result = CStreamable::Decode(coder);
        const int32_t count = coder.GetInt("ColCount");
        // The count is a claim: read no more records than the array holds, and take a negative
        // count for none.
        uint64_t stored = 0;
        if (count != 0)
            coder.GetObjectArray("Column", nullptr, stored);
        if (count < 0 || uint64_t(count) > stored)
            DebugMessage("Defective columns: \"ColCount\" %d, %llu records stored", count,
                         static_cast<unsigned long long>(stored));
        if (count <= 0)
            return result;
        uint64_t wanted = std::min<uint64_t>(uint64_t(count), stored);
        std::vector<CColumnInfo> columns(wanted);
        GetObjectVector(coder, "Column", columns, wanted);
        columns.resize(wanted);
        std::stable_sort(columns.begin(), columns.end(),
                         [](const CColumnInfo& a, const CColumnInfo& b) { return a.fColumn < b.fColumn; });
        fColumns = std::move(columns);
        return result;
    } catch (const std::exception& error) {
        DebugMessage("Defective columns not decoded: %s", error.what());
        return 0;
    }
}

std::vector<CColumnInfo>::iterator CColumnCorrection::UpperBound(int32_t column)
{
    return std::find_if(fColumns.begin(), fColumns.end(),
                        [column](const CColumnInfo& info) { return info.fColumn > column; });
}

CColumnInfo* CColumnCorrection::Find(int32_t column)
{
    for (CColumnInfo& info : fColumns)
        if (info.fColumn == column)
            return &info;
    return nullptr;
}

const CColumnInfo* CColumnCorrection::Find(int32_t column) const
{
    return const_cast<CColumnCorrection*>(this)->Find(column);
}

void SwapShortArray(uint16_t* values, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i)
        values[i] = uint16_t(values[i] << 8 | values[i] >> 8);
}
