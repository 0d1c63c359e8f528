#include "USimReads.h"

#include "USimBack.h"
#include "USimPagesStatus.h"
#include "USimSlots.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kOpSendDiagnostic = 0x1D;
constexpr uint32_t kContinuation = 0x10000000u;
constexpr uint32_t kIfd0At = 8;
constexpr uint32_t kExifAt = 50;
constexpr uint32_t kRationalAt = 92;
constexpr uint32_t kIdAt = 100;
constexpr uint32_t kIdCount = 9;
constexpr uint32_t kMakerNoteAt = 110;
constexpr uint32_t kStripAt = 128;

class CWriter {
public:
    CWriter(std::vector<uint8_t>& bytes, bool little) : fBytes(bytes), fLittle(little) {}
    void U16(uint32_t at, uint32_t value)
    {
        fBytes[at + (fLittle ? 0 : 1)] = uint8_t(value);
        fBytes[at + (fLittle ? 1 : 0)] = uint8_t(value >> 8);
    }
    void U32(uint32_t at, uint32_t value)
    {
        for (uint32_t i = 0; i < 4; ++i)
            fBytes[at + (fLittle ? i : 3 - i)] = uint8_t(value >> (8 * i));
    }
    // One 12-byte directory entry; a SHORT or LONG value with count 1 sits in the value field.
    void Entry(uint32_t at, uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
    {
        U16(at, tag);
        U16(at + 2, type);
        U32(at + 4, count);
        U32(at + 8, value);
    }

private:
    std::vector<uint8_t>& fBytes;
    bool fLittle;
};

// Copies `length` bytes of `source` from `offset` into `bytes`, zeros past its end.
uint32_t Serve(const std::vector<uint8_t>& source, uint32_t offset, uint8_t* bytes, uint32_t length)
{
    if (length == 0 || !bytes)
        return 0;
    memset(bytes, 0, length);
    if (offset < source.size())
        memcpy(bytes, source.data() + offset, std::min<size_t>(length, source.size() - offset));
    return length;
}

} // namespace

CSimReads::CSimReads(CSimBack& back) : fBack(back) {}

uint32_t CSimReads::HeaderStripOffset()
{
    return kStripAt;
}

std::vector<uint8_t> CSimReads::MakeHeader(const sSimHeaderSpec& spec)
{
    std::vector<uint8_t> bytes(std::max(spec.fLength, kStripAt + spec.fStripLength), 0);
    CWriter w(bytes, spec.fLittleEndian);
    bytes[0] = bytes[1] = spec.fLittleEndian ? 'I' : 'M';
    w.U16(2, 42);
    w.U32(4, kIfd0At);
    w.U16(kIfd0At, 3);
    w.Entry(kIfd0At + 2, 273, 4, 1, kStripAt);
    w.Entry(kIfd0At + 14, 279, 4, 1, spec.fStripLength);
    w.Entry(kIfd0At + 26, 34665, 4, 1, kExifAt);
    w.U32(kIfd0At + 38, 0);
    w.U16(kExifAt, 3);
    w.Entry(kExifAt + 2, 33434, 5, 1, kRationalAt);
    w.Entry(kExifAt + 14, 37500, 7, 18, kMakerNoteAt);
    w.Entry(kExifAt + 26, 42016, 2, kIdCount, kIdAt);
    w.U32(kExifAt + 38, 0);
    w.U32(kRationalAt, spec.fExposureNumerator);
    w.U32(kRationalAt + 4, spec.fExposureDenominator);
    char id[kIdCount + 1];
    snprintf(id, sizeof id, "%08X", spec.fImageId);
    memcpy(bytes.data() + kIdAt, id, kIdCount);
    w.U16(kMakerNoteAt, spec.fLinkedId != 0 ? 1 : 0);
    if (spec.fLinkedId != 0)
        w.Entry(kMakerNoteAt + 2, 43, 4, 1, spec.fLinkedId);
    for (uint32_t i = 0; i < spec.fStripLength; ++i)
        bytes[kStripAt + i] = uint8_t(spec.fStripSeed + i);
    return bytes;
}

void CSimReads::Register()
{
    fBack.RegisterReadSelector(6, [this](CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        const bool newer = back.FirmwareRevision() >= 200;
        const uint32_t slot = newer ? address & 0x7F : address;
        const uint32_t offset = newer ? (address >> 8) & 0xFFFF : 0;
        const auto header = fHeaders.find(slot);
        if (header == fHeaders.end())
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        Serve(header->second, offset, bytes, length);
        if (back.Faults().FireKind(eSimFaultKind::kInvalidHeader) && length >= 64) {
            // A damaged header: a huge entry count, a strip past the block, an EXIF loop.
            const bool little = header->second[0] == 'I';
            std::vector<uint8_t> copy(bytes, bytes + length);
            CWriter c(copy, little);
            c.U16(kIfd0At, 0xFFFF);
            c.Entry(kIfd0At + 2, 273, 4, 1, length + 100);
            c.Entry(kIfd0At + 26, 34665, 4, 1, kIfd0At);
            memcpy(bytes, copy.data(), length);
        }
        return sSimReply::Good(length);
    });
    auto file = [this](CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        const uint32_t offset = address >= kContinuation ? address - kContinuation : address;
        return sSimReply::Good(Serve(fFile, offset, bytes, length));
    };
    fBack.RegisterReadSelector(7, file);
    fBack.RegisterReadSelector(15, file);
    for (uint8_t selector : {uint8_t(8), uint8_t(13), uint8_t(60), uint8_t(63), uint8_t(65)}) {
        fBack.RegisterReadSelector(selector, [this, selector](CSimBack& back, uint32_t address, uint8_t* bytes,
                                                              uint32_t length) {
            std::lock_guard<std::recursive_mutex> lock(back.Mutex());
            return sSimReply::Good(Serve(fBlocks[selector], address & ~kContinuation, bytes, length));
        });
    }
    // The picture data; the zero-length release stays with the handler registered before.
    SimReadHandler release = fBack.ReadSelectorHandler(9);
    fBack.RegisterReadSelector(9, [this, release](CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length) {
        if (length == 0)
            return release ? release(back, address, bytes, length) : sSimReply::Good(0);
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        const int32_t current = back.Slots().CurrentImage();
        if (back.Faults().FireKind(eSimFaultKind::kHeaderInPlaceOfData)) {
            for (const auto& [slot, header] : fHeaders) {
                if (int32_t(slot) != current)
                    return sSimReply::Good(Serve(header, 0, bytes, length));
            }
        }
        const auto picture = fPictures.find(uint32_t(current));
        if (current < 0 || picture == fPictures.end())
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        const uint32_t offset = back.FirmwareRevision() <= 132 ? fCursor : address;
        fCursor = offset + length;
        ++fPictureReads;
        return sSimReply::Good(Serve(picture->second, offset, bytes, length));
    });
    auto calibration = [this](CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        return sSimReply::Good(Serve(fCalibration, address, bytes, length));
    };
    fBack.RegisterReadSelector(10, calibration);
    fBack.RegisterReadSelector(138, calibration);
    fBack.RegisterWriteSelector(138, [this](CSimBack& back, uint32_t address, const uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        if (fUploaded.size() < size_t(address) + length)
            fUploaded.resize(size_t(address) + length, 0);
        memcpy(fUploaded.data() + address, bytes, length);
        return sSimReply::Good(length);
    });
    fBack.RegisterReadSelector(90, [this](CSimBack& back, uint32_t, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        return sSimReply::Good(Serve(std::vector<uint8_t>(fLog.begin(), fLog.end()), 0, bytes, length));
    });
    fBack.RegisterCommand(kOpSendDiagnostic, [this](CSimBack& back, const sSimRequest& request) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        if (request.fCdbLength != 6 || request.fCdb[2] != 0x05)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        ++fDiagnostics;
        return sSimReply::Good(0);
    });
}

void CSimReads::SetPicture(uint32_t slot, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fPictures[slot] = std::move(bytes);
    fCursor = 0;
}

std::vector<uint8_t> CSimReads::Picture(uint32_t slot) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    const auto found = fPictures.find(slot);
    return found == fPictures.end() ? std::vector<uint8_t>() : found->second;
}

void CSimReads::SetHeader(uint32_t slot, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fHeaders[slot] = std::move(bytes);
}

void CSimReads::SetFile(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fFile = std::move(bytes);
}

void CSimReads::SetBlockData(uint8_t selector, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fBlocks[selector] = std::move(bytes);
}

void CSimReads::SetCalibration(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fCalibration = std::move(bytes);
}

std::vector<uint8_t> CSimReads::Uploaded() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fUploaded;
}

void CSimReads::SetLog(const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fLog = text;
    sSimStatusValues values = fBack.StatusPages().Values();
    values.fCameraLogLength = uint32_t((text.size() + 1 + 511) / 512 * 512);
    fBack.StatusPages().SetValues(values);
}

uint32_t CSimReads::Diagnostics() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fDiagnostics;
}

uint32_t CSimReads::PictureReads() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fPictureReads;
}
