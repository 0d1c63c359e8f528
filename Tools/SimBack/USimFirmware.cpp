/*
 * Takes a firmware download through four write selectors, checks it against its header and makes
 * the back report the values of the image it then runs. The header opens a download, blocks
 * collect in fIncoming, and the close replaces fImage only if length and byte sum match. Restart
 * then calls Apply, which turns fDamaged and fImage into the reported values. Blocks and a close
 * count only after a header. The download state is changed under the back's own recursive lock, so
 * a handler can run on a thread that already holds it.
 */
#include "USimFirmware.h"

#include "UPlaceholderConstants.h"
#include "USimBack.h"
#include "USimFireWire.h"

#include <cstring>

namespace {

constexpr size_t kCheckHeaderBytes = 528;
constexpr char kCheckText[] = "QUELLMARIN FIRMWARE IMAGE";
constexpr uint8_t kHeaderSelector = 20;
constexpr uint8_t kFirstBlockSelector = 13;
constexpr uint8_t kNextBlockSelector = 14;
constexpr uint8_t kCloseSelector = 150;

uint32_t LE32(const uint8_t* bytes)
{
    // The casts come before the shifts, so a top byte of 128 or more is not shifted into the sign
    // bit of an int. Bytes 16, 2, 0, 0 give 528.
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

CSimFirmware::CSimFirmware(CSimBack& back)
    : fBack(back), fMutex(back.Mutex()), fNormalFirmwareNumber(back.Config().fFirmwareNumber)
{
    Register(back);
}

void CSimFirmware::Register(CSimBack& back)
{
    for (uint8_t selector : {kHeaderSelector, kFirstBlockSelector, kNextBlockSelector, kCloseSelector}) {
        // The earlier handler is fetched before this one is registered and called last, outside
        // the lock taken here, so its reply is the one returned.
        SimWriteHandler earlier = back.WriteSelectorHandler(selector);
        back.RegisterWriteSelector(selector, [this, selector, earlier](CSimBack& target, uint32_t address,
                                                                      const uint8_t* bytes, uint32_t length) {
            {
                std::lock_guard<std::recursive_mutex> lock(fMutex);
                if (selector == kHeaderSelector && bytes && length >= 8) {
                    fHeaderLength = LE32(bytes);
                    fHeaderSum = LE32(bytes + 4);
                    fIncoming.clear();
                    fDownloading = true;
                } else if ((selector == kFirstBlockSelector || selector == kNextBlockSelector) && fDownloading) {
                    // A first block starts the collection afresh, so the blocks can be sent again
                    // from the start without a new header.
                    if (selector == kFirstBlockSelector)
                        fIncoming.clear();
                    if (bytes)
                        fIncoming.insert(fIncoming.end(), bytes, bytes + length);
                } else if (selector == kCloseSelector && fDownloading) {
                    fDownloading = false;
                    // The last block is padded to a whole sector: the header's length says how
                    // much of what arrived is the image, and its sum covers that part.
                    bool whole = fIncoming.size() >= fHeaderLength;
                    if (whole) {
                        // With 1000 bytes announced and 1024 received, the last 24 are dropped
                        // before the sum is taken.
                        fIncoming.resize(fHeaderLength);
                        uint32_t sum = 0;
                        for (uint8_t byte : fIncoming)
                            sum += byte;
                        whole = sum == fHeaderSum;
                    }
                    if (whole)
                        fImage = fIncoming;
                    // After a bad close fImage still holds the previous image, but Apply tests
                    // fDamaged first, so that image's values are not reported.
                    fDamaged = !whole;
                    Restart(true);
                }
            }
            return earlier ? earlier(target, address, bytes, length) : sSimReply::Good(length);
        });
    }
}

void CSimFirmware::Install(const std::vector<uint8_t>& image)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fImage = image;
    fDamaged = false;
    Apply();
}

std::vector<uint8_t> CSimFirmware::Image() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fImage;
}

bool CSimFirmware::IsDamaged() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fDamaged;
}

bool CSimFirmware::IsInBootState() const
{
    return fBack.FireWireNode().InBootState();
}

int32_t CSimFirmware::Restarts() const
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    return fRestarts;
}

void CSimFirmware::PowerCycle()
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    // With the flag cleared, further blocks and a close are ignored until a new header arrives.
    if (fDownloading) {
        fDownloading = false;
        fDamaged = true;
    }
    fBack.Revive();
    Restart(false);
}

void CSimFirmware::EnterBootState()
{
    fBack.FireWireNode().SetBootState(true);
}

void CSimFirmware::BootFlashedImage(const std::vector<uint8_t>& image)
{
    std::lock_guard<std::recursive_mutex> lock(fMutex);
    fImage = image;
    fDamaged = false;
    Apply();
}

void CSimFirmware::Restart(bool afterDownload)
{
    ++fRestarts;
    Apply();
    // The boot state replaces the timed wait: fRestartMs plays no part on this path.
    if (fDamaged && fBootStateOnDamage) {
        EnterBootState();
        return;
    }
    // A back of the newest generation restarts off the bus: the host sees it gone until it is
    // back with its new values.
    if (afterDownload && fBack.Config().fGeneration == eSimGeneration::kX1006) {
        fBack.LeaveFor(fRestartMs);
        return;
    }
    fBack.SetStartingFor(fRestartMs);
}

void CSimFirmware::Apply()
{
    if (fDamaged) {
        fBack.SetFirmwareNumber(kLoaderFirmwareNumber);
        return;
    }
    if (sSimBootImage boot; SimReadBootImage(fImage, boot)) {
        // A boot image is the back's whole firmware: its number holds until the next one.
        fNormalFirmwareNumber = boot.fFirmwareNumber;
        fBack.SetFirmwareNumber(boot.fFirmwareNumber);
        fBack.SetFirmwareRevision(boot.fFirmwareRevision);
        return;
    }
    // Set before the checks below, so an image without check entries still replaces the loader's
    // number that a damaged one left.
    fBack.SetFirmwareNumber(fNormalFirmwareNumber);
    if (fImage.size() < kCheckHeaderBytes)
        return;
    uint8_t header[kCheckHeaderBytes];
    for (size_t i = 0; i < kCheckHeaderBytes; ++i)
        header[i] = fImage[i] ^ kFirmwareContainerKey;
    if (std::memcmp(header + 8, kCheckText, sizeof kCheckText - 1) != 0)
        return;
    const uint32_t count = LE32(header + 48);
    // Entries of 44 bytes start at 88, so ten of them end exactly at 528. The limit keeps a larger
    // count in the image from reading past the header. A value without an entry stays as it was.
    for (uint32_t i = 0; i < count && i < 10; ++i) {
        const uint8_t* entry = header + 88 + 44 * i;
        const uint32_t value = LE32(entry + 8);
        switch (LE32(entry)) {
        case 68: fBack.SetFirmwareRevision(uint16_t(value)); break;
        case 62: fBack.SetDeviceValue(0, uint16_t(value)); break;
        case 64: fBack.SetDeviceValue(1, uint16_t(value)); break;
        case 54: fBack.SetDeviceValue(2, uint16_t(value)); break;
        case 52:
        case 87: fBack.SetDeviceValue(4, uint16_t(value)); break;
        default: break;
        }
    }
}
