/*
 * Answers the bulk read commands of the simulated back from byte vectors kept in memory. The
 * setters fill those vectors, Register installs handlers that look up the right one, turn the
 * command's address into an offset and pass both to Serve, which pads with zeros past the end.
 * Handlers and accessors share the back's mutex, so a picture can be stored while another is being
 * read. The handlers hold a pointer to the CSimReads object, which must therefore outlive the
 * commands the back answers. Scripted faults change single replies but leave the stored bytes as
 * they are.
 */
#include "USimReads.h"

#include "UCaptureGenerator.h"
#include "USimBack.h"
#include "USimPagesStatus.h"
#include "USimSlots.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kOpSendDiagnostic = 0x1D;
// Bit 28 of an address. The handlers strip it before they use the address as an offset, so
// 0x10000400 reads from 0x400.
constexpr uint32_t kContinuation = 0x10000000u;
// Writes TIFF fields in either byte order over a header, to damage it.
class CWriter {
public:
    // Keeps a reference, so each write lands in the caller's vector. Nothing here checks bounds:
    // the caller makes sure the field fits.
    CWriter(std::vector<uint8_t>& bytes, bool little) : fBytes(bytes), fLittle(little) {}
    void U16(uint32_t at, uint32_t value)
    {
        // The flag swaps the two positions: 0x1234 is stored as 34 12 in little-endian order and
        // as 12 34 in big-endian order.
        fBytes[at + (fLittle ? 0 : 1)] = uint8_t(value);
        fBytes[at + (fLittle ? 1 : 0)] = uint8_t(value >> 8);
    }
    uint32_t Read32(uint32_t at) const
    {
        uint32_t value = 0;
        for (uint32_t i = 0; i < 4; ++i)
            value |= uint32_t(fBytes[at + (fLittle ? i : 3 - i)]) << (8 * i);
        return value;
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
    // The comparison comes first because the unsigned subtraction would wrap for an offset past
    // the end. With 100 bytes held, a read of 16 at offset 90 copies 10 bytes, zeros the other 6
    // and still returns 16.
    const size_t held = offset < source.size() ? std::min<size_t>(length, source.size() - offset) : 0;
    if (held > 0)
        memcpy(bytes, source.data() + offset, held);
    memset(bytes + held, 0, length - held);
    return length;
}

} // namespace

CSimReads::CSimReads(CSimBack& back) : fBack(back) {}

std::vector<uint8_t> CSimReads::HeaderOf(const sCaptureResult& capture)
{
    // The sum is clamped to the file's size, so a strip that claims to run past the end cannot
    // push the iterator out of range.
    const size_t end = std::min(capture.fBytes.size(), size_t(capture.fPreviewOffset) + capture.fPreviewByteCount);
    return std::vector<uint8_t>(capture.fBytes.begin(), capture.fBytes.begin() + ptrdiff_t(end));
}

std::vector<uint8_t> CSimReads::MakeHeader(const sSimHeaderSpec& spec, sSimHeaderStrip* strip)
{
    // Starts from the default scene's parameters, so whatever the spec does not name keeps that
    // scene's value.
    sCaptureParameters parameters = CSimScene().Parameters();
    parameters.fSeed = spec.fSeed;
    parameters.fSensorType = 8;
    parameters.fBigEndian = !spec.fLittleEndian;
    parameters.fCaptureId = spec.fImageId;
    parameters.fLinkedImageId = spec.fLinkedId;
    parameters.fExposureNumerator = spec.fExposureNumerator;
    parameters.fExposureDenominator = spec.fExposureDenominator;
    parameters.fPreviewWidth = spec.fPreviewWidth;
    parameters.fPreviewHeight = spec.fPreviewHeight;
    parameters.fCalibration = "none";
    parameters.fReservedGap = 0;
    parameters.fKeepSamples = false;
    sCaptureResult capture;
    // On failure the result is empty and `strip` is left unwritten, so callers check the vector
    // before they use the strip.
    if (MakeCapture(parameters, capture) != 0)
        return {};
    std::vector<uint8_t> bytes = HeaderOf(capture);
    // Only lengthens: a header longer than fLength is returned whole, as cutting it could lose
    // part of the preview strip.
    if (bytes.size() < spec.fLength)
        bytes.resize(spec.fLength, 0);
    // The capture's file offsets also hold in the returned block, because HeaderOf copies from
    // byte 0.
    if (strip)
        *strip = sSimHeaderStrip{capture.fPreviewOffset, capture.fPreviewByteCount};
    return bytes;
}

void CSimReads::Register()
{
    fBack.RegisterReadSelector(6, [this](CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        // From revision 200 on, the low 7 bits of the address name the slot and bits 8 to 23 the
        // offset: 0x00020003 reads slot 3 from offset 0x200. Earlier revisions take the whole
        // address as the slot and read from the start.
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
            // The damage goes into a copy of the reply, so the stored header stays intact for
            // later reads.
            std::vector<uint8_t> copy(bytes, bytes + length);
            CWriter c(copy, little);
            const uint32_t ifd0 = c.Read32(4);
            // Entries start 2 bytes into the directory and take 12 bytes each, so the third one,
            // at ifd0 + 26, ends at ifd0 + 38. The length check of 64 above keeps this subtraction
            // from wrapping.
            if (ifd0 <= length - 38) {
                c.U16(ifd0, 0xFFFF);
                c.Entry(ifd0 + 2, 273, 4, 1, length + 100);
                c.Entry(ifd0 + 26, 34665, 4, 1, ifd0);
            }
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
    // A selector without data set gets an empty block from the map, so its reads succeed with
    // zeros.
    for (uint8_t selector : {uint8_t(8), uint8_t(13), uint8_t(60), uint8_t(63), uint8_t(65)}) {
        fBack.RegisterReadSelector(selector, [this, selector](CSimBack& back, uint32_t address, uint8_t* bytes,
                                                              uint32_t length) {
            std::lock_guard<std::recursive_mutex> lock(back.Mutex());
            return sSimReply::Good(Serve(fBlocks[selector], address & ~kContinuation, bytes, length));
        });
    }
    // The picture data; the zero-length release stays with the handler registered before.
    SimReadHandler release = fBack.ReadSelectorHandler(9);
    // The earlier handler is fetched before this registration takes its place, so Register has to
    // run after the slot model has registered its own. Without an earlier handler, a zero-length
    // read simply succeeds.
    fBack.RegisterReadSelector(9, [this, release](CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length) {
        if (length == 0)
            return release ? release(back, address, bytes, length) : sSimReply::Good(0);
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        const int32_t current = back.Slots().CurrentImage();
        if (back.Faults().FireKind(eSimFaultKind::kHeaderInPlaceOfData)) {
            // Serves the lowest-numbered other slot's header from its start, whatever the address,
            // and leaves cursor and read count alone. If no other slot has a header, the read goes
            // on as usual.
            for (const auto& [slot, header] : fHeaders) {
                if (int32_t(slot) != current)
                    return sSimReply::Good(Serve(header, 0, bytes, length));
            }
        }
        const auto picture = fPictures.find(uint32_t(current));
        if (current < 0 || picture == fPictures.end())
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        if (current != fCursorImage) {
            fCursorImage = current;
            fCursor = 0;
        }
        const uint32_t offset = back.FirmwareRevision() <= 132 ? fCursor : address;
        // Advances by the length asked for, even past the picture's end, and on newer firmware
        // too, where the address decides. On old firmware two reads of 0x8000 bytes thus start at
        // 0 and 0x8000.
        fCursor = offset + length;
        ++fPictureReads;
        uint32_t served = Serve(picture->second, offset, bytes, length);
        // The 64-bit sum cannot wrap. With a limit of 1000, a read of 512 at offset 768 would end
        // at 1280, so 232 bytes are reported; a read ending exactly at 1000 does not trigger it.
        if (fDisconnectId != 0 && offset + uint64_t(length) > fDisconnectAfter) {
            const std::vector<sSimSlot> slots = back.Slots().Snapshot();
            // Compares the image id in the slot, not the slot number, so another picture in the
            // same slot does not set it off.
            if (size_t(current) < slots.size() && slots[size_t(current)].fImageId == fDisconnectId) {
                served = offset < fDisconnectAfter ? fDisconnectAfter - offset : 0;
                fDisconnectId = 0;
                back.Disappear();
                return sSimReply::Good(served);
            }
        }
        // Reports only the bytes the picture really has, without the zero padding: 232 for a read
        // of 512 at offset 768 of a 1000-byte picture, and 0 from its end on.
        if (back.Faults().FireKind(eSimFaultKind::kPictureEndsShort))
            return sSimReply::Good(offset < picture->second.size()
                                       ? std::min<uint32_t>(served, uint32_t(picture->second.size() - offset))
                                       : 0);
        return sSimReply::Good(served);
    });
    auto calibration = [this](CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        // Generated at the first read that finds no calibration, then kept, so later reads serve
        // the same block until it is replaced.
        if (fCalibration.empty())
            fCalibration = back.ExpectedCapture(0).fCalibrationBlock;
        return sSimReply::Good(Serve(fCalibration, address, bytes, length));
    };
    fBack.RegisterReadSelector(10, calibration);
    fBack.RegisterReadSelector(138, calibration);
    fBack.RegisterWriteSelector(138, [this](CSimBack& back, uint32_t address, const uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        // Pieces may arrive in any order: the buffer grows to the furthest byte written and gaps
        // hold zeros. Reads keep serving the old calibration until ApplyUpload.
        if (fUploaded.size() < size_t(address) + length)
            fUploaded.resize(size_t(address) + length, 0);
        memcpy(fUploaded.data() + address, bytes, length);
        return sSimReply::Good(length);
    });
    fBack.RegisterReadSelector(83, [this](CSimBack& back, uint32_t address, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        // Addresses count from the frame's location: with the frame at 0x1000, address 0x1200
        // reads from offset 0x200. Anything below the location is refused.
        if (address < fFrameLocation)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        return sSimReply::Good(Serve(fFrame, address - fFrameLocation, bytes, length));
    });
    fBack.RegisterReadSelector(90, [this](CSimBack& back, uint32_t, uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        // The address is ignored, so each read starts at the log's first character; the padding
        // supplies the zeros after the text.
        return sSimReply::Good(Serve(std::vector<uint8_t>(fLog.begin(), fLog.end()), 0, bytes, length));
    });
    fBack.RegisterCommand(kOpSendDiagnostic, [this](CSimBack& back, const sSimRequest& request) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        // Only a 6-byte command with 0x05 in byte 2 is accepted; others are refused and not
        // counted.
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
    // A picture stored in another slot during a burst leaves the cursor of the one being read.
    if (int32_t(slot) == fCursorImage)
        fCursor = 0;
}

std::vector<uint8_t> CSimReads::Picture(uint32_t slot) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    const auto found = fPictures.find(slot);
    return found == fPictures.end() ? std::vector<uint8_t>() : found->second;
}

std::vector<uint8_t> CSimReads::TakePicture(uint32_t slot)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    const auto found = fPictures.find(slot);
    if (found == fPictures.end())
        return {};
    // Moved out before the erase, which would destroy the bytes. Until SetPicture fills the slot
    // again, selector 9 refuses to read it.
    std::vector<uint8_t> bytes = std::move(found->second);
    fPictures.erase(found);
    return bytes;
}

void CSimReads::SetHeader(uint32_t slot, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fHeaders[slot] = std::move(bytes);
}

std::vector<uint8_t> CSimReads::Header(uint32_t slot) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    const auto found = fHeaders.find(slot);
    return found == fHeaders.end() ? std::vector<uint8_t>() : found->second;
}

void CSimReads::SetFile(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fFile = std::move(bytes);
}

void CSimReads::SetBlockData(uint8_t selector, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // Any selector is stored, but only the five that Register loops over are served from here.
    fBlocks[selector] = std::move(bytes);
}

void CSimReads::SetCalibration(std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // An empty vector brings back the generated block at the next calibration read.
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
    // Reads the values, changes one and writes them back, so the other status values survive.
    sSimStatusValues values = fBack.StatusPages().Values();
    // Rounds up to whole 512-byte blocks with room for a closing zero: 511 characters give 512,
    // 512 give 1024, and an empty log still gives 512.
    values.fCameraLogLength = uint32_t((text.size() + 1 + 511) / 512 * 512);
    fBack.StatusPages().SetValues(values);
}

void CSimReads::SetLiveVideoFrame(uint32_t location, std::vector<uint8_t> bytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fFrameLocation = location;
    fFrame = std::move(bytes);
}

uint32_t CSimReads::Diagnostics() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fDiagnostics;
}

uint32_t CSimReads::PictureReads() const
{
    // Counts reads that found a picture, including those a fault then cut short, but not releases,
    // refused reads or headers served in place of data.
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fPictureReads;
}

std::vector<uint8_t> CSimReads::Calibration() const
{
    // Also returns a block generated by a calibration read or taken over by ApplyUpload.
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fCalibration;
}

void CSimReads::SetDisconnect(uint32_t imageId, uint32_t afterBytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fDisconnectId = imageId;
    // Compared with the end position of a read within the picture, not with a running total of
    // bytes moved.
    fDisconnectAfter = afterBytes;
}

void CSimReads::ApplyUpload()
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    if (fUploaded.empty())
        return;
    // A copy, so Uploaded still returns the upload afterwards, and a further call applies it again
    // over any calibration set in between.
    fCalibration = fUploaded;
}
