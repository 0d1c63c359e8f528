/*
 * Lays out family and body records as one zero-filled byte image and feeds it to the host as a
 * repeating stream. Each read rebuilds the image from the current records and firmware revision,
 * while the stream position carries over. Mounting copies the record counts into the body page, so
 * records have to be added first.
 */
#include "USimBodyTable.h"

#include "USimBack.h"
#include "USimBody.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kSelector = 82;
constexpr uint32_t kLongRecord = 88;
constexpr uint32_t kShortRecord = 72;
constexpr uint32_t kLastShortRevision = 133;

void Put32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// Writes no terminator; a text under 32 bytes relies on the caller's buffer being zeroed already.
void PutText(uint8_t* p, const std::string& text)
{
    std::memcpy(p, text.data(), std::min<size_t>(text.size(), 32));
}

} // namespace

CSimBodyTable::CSimBodyTable(CSimBack& back) : fBack(back) {}

void CSimBodyTable::AddFamily(const sSimBodyRecord& record)
{
    fFamilies.push_back(record);
}

void CSimBodyTable::AddBody(const sSimBodyRecord& record)
{
    fBodies.push_back(record);
}

void CSimBodyTable::MountBody(uint32_t familyIndex, uint32_t bodyIndex)
{
    sSimCameraBody body = fBack.Body().Settings();
    body.fIdentification1 = uint32_t(fFamilies.size());
    body.fIdentification2 = uint32_t(fBodies.size());
    body.fFamilyIndex = familyIndex;
    body.fBodyIndex = bodyIndex;
    fBack.Body().SetSettings(body);
}

bool CSimBodyTable::ShortRecords(const CSimBack& back)
{
    return back.Config().fGeneration == eSimGeneration::kFirstGeneration &&
           back.FirmwareRevision() <= kLastShortRevision;
}

std::vector<uint8_t> CSimBodyTable::Bytes() const
{
    const bool shortRecords = ShortRecords(fBack);
    const uint32_t size = shortRecords ? kShortRecord : kLongRecord;
    const size_t count = fFamilies.size() + fBodies.size();
    // Six 88-byte records take 528 bytes and round up to 1024; no records give an empty vector.
    std::vector<uint8_t> bytes((count * size + 511) / 512 * 512, 0);
    size_t i = 0;
    for (const auto* part : {&fFamilies, &fBodies}) {
        for (const sSimBodyRecord& record : *part) {
            uint8_t* p = bytes.data() + i++ * size;
            p[0] = uint8_t(record.fValue);
            p[1] = uint8_t(record.fValue >> 8);
            PutText(p + 2, record.fMake);
            PutText(p + 34, record.fModel);
            Put32(p + size - 4, record.fFlags);
        }
    }
    return bytes;
}

void CSimBodyTable::Register()
{
    fBack.RegisterReadSelector(kSelector, [this](CSimBack&, uint32_t, uint8_t* bytes, uint32_t length) {
        const std::vector<uint8_t> table = Bytes();
        ++fReads;
        for (uint32_t i = 0; i < length; ++i) {
            // Checked before each byte, so a read longer than the rest of the table wraps within
            // itself, and a position beyond a table that has since shrunk restarts at 0.
            if (fPosition >= table.size())
                fPosition = 0;
            bytes[i] = table.empty() ? 0 : table[fPosition++];
        }
        // A read ending exactly at the table's end leaves position 0, not the table size.
        if (fPosition >= table.size())
            fPosition = 0;
        return sSimReply::Good(length);
    });
}
