// The camera controller's attachment of a device: identifying the unit on an interface, swapping
// in the protocol class of its generation, the level-1 initialisation, the device class the
// device list shows, the back's flag word and the download of a data component to the back.
#include "UCamera.h"

#include "UCameraHW.h"
#include "UCaptureFetcher.h"
#include "ULoaderHW.h"
#include "UProtocolR36HW.h"
#include "UProtocolX1006HW.h"
#include "UQuellmarinHW.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Level-1 initialisation of an attached device: its flags.
constexpr uint32_t kLevel1Flags = 6000;

// Component download: the header's selector of a block-wise download, the selectors of its first
// and further blocks and of its closing command, and the waits before them.
constexpr int32_t kBlockwiseKind = 13;
constexpr uint8_t kBlockwiseHeaderSelector = 20;
constexpr uint8_t kFirstBlockSelector = 13;
constexpr uint8_t kNextBlockSelector = 14;
constexpr uint8_t kCloseSelector = 150;
constexpr uint32_t kBlockWaitMs = 200;
constexpr uint32_t kCloseWaitMs = 300;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kHeaderBytes = 8;
// The buffer holds this much beyond the data, zeroed, for the rounding to whole sectors.
constexpr uint32_t kBufferSlack = 516;
constexpr int32_t kTries = 3;
// Components of these kinds start with a marker word of four 0xFF bytes.
constexpr int32_t kFirstMarkedKind = 61;
constexpr int32_t kLastMarkedKind = 66;

bool StartsWithMarker(const uint8_t* data)
{
    return data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF && data[3] == 0xFF;
}

void PutLE32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

}  // namespace

// The identification of the unit on the interface comes first: a different unit of another
// generation gets its class before the interface is handed over, and the level-1 initialisation
// may swap once more when it identifies a generation of its own.
void CCamera::SetDevice(CHWInterface* hwInterface, bool readDirectory)
{
    if (!fHW)
        return;
    const int32_t tetherMode = readDirectory ? (fRemoteMode == 1 ? 2 : 1) : 0;
    int32_t product = fHW->GetDeviceType();
    // The release value stands for no device and is never asked.
    if (hwInterface != CCameraHW::kReleaseInterface && !fHW->SameDevice(hwInterface, &product) &&
        product != fHW->GetDeviceType()) {
        const int32_t previousType = fHW->GetDeviceType();
        fHW->SetDeviceType(product);
        SetHW(previousType, tetherMode);
    }
    fHW->SetInterface(hwInterface);
    if (!InitHW(tetherMode) || fHW->IsConnectionMode2())
        return;
    fBusy = true;
    if (readDirectory)
        fHW->ReadImageDirectory(this);
    fBusy = false;
}

bool CCamera::SetHW(int32_t previousType, int32_t tetherMode)
{
    if (!fHW || fHW->GetDeviceType() == previousType)
        return true;
    std::unique_ptr<CCameraHW> next;
    switch (fHW->GetDeviceType()) {
    case 1: next = std::make_unique<CQuellmarinHW>(*fHW); break;
    case 2: next = std::make_unique<CLoaderHW>(*fHW); break;
    case 3: next = std::make_unique<CProtocolR36HW>(*fHW); break;
    case 4: next = std::make_unique<ProtocolX1006HW>(*fHW); break;
    default: return true;
    }
    // The new object took over the interface, lock, trace, timing log and time source: the old
    // one, deleted here, releases none of them.
    fHW = std::move(next);
    fSensorType = 0;
    // The capture fetcher keeps no protocol object of its own yet: nothing to hand over.
    // Identified while attaching, the object is swapped before it is given the interface: its
    // level-1 initialisation comes with the interface (InitHW). Without one it would fail at
    // once, and the driver would log a failure that is none.
    if (!fHW->GetInterface())
        return false;
    return fHW->InitCameraLevel1(kLevel1Flags, tetherMode, nullptr) == 0;
}

// The type before the initialisation is the one to compare with: when the initialisation
// identified another generation, that generation gets its class. A driver of one generation may
// fail to initialise a unit of another that it has just identified (the newest generation's
// driver on a first-generation back): the identified generation's driver then gets its turn, or
// the controller would keep a driver that can never initialise the unit.
bool CCamera::InitHW(int32_t tetherMode)
{
    // A detached device (no interface) has nothing to initialise: the attempt would fail at once,
    // and the driver would log that as a failure.
    if (!fHW || !fHW->GetInterface())
        return false;
    const int32_t previousType = fHW->GetDeviceType();
    if (fHW->InitCameraLevel1(kLevel1Flags, tetherMode, nullptr) == 0)
        return SetHW(previousType, tetherMode);
    if (fHW->GetDeviceType() == previousType)
        return false;
    const CCameraHW* const failed = fHW.get();
    const bool initialised = SetHW(previousType, tetherMode);
    return fHW.get() != failed && initialised;
}

int32_t CCamera::GetDeviceClass(bool check)
{
    if (!fHW)
        return 1;
    if (check && !fHW->CheckDevice(false))
        return 1;
    if (fHW->IsConnectionMode2())
        return 1;
    if (fHW->GetConnectionMode(false) == 1)
        return 2;
    const sDeviceInfo* device = fHW->GetDeviceInfo();
    const sBackInfo* back = fHW->GetBackInfo();
    return device && device->fValid && back && back->fValid ? 2 : 1;
}

bool CCamera::HasNormalFetcher() const
{
    return fCaptureFetcher && fHW && fHW->GetConnectionMode(false) == 1;
}

void CCamera::SetBackFlag(int32_t kind, bool value, uint8_t option)
{
    if (!fHW || kind != 1)
        return;
    uint16_t flags = fHW->GetBackFlags();
    flags = uint16_t(value ? flags | 1u : flags & ~1u);
    fHW->WriteBackFlags(flags, option);
}

// A component of the marked kinds without its marker is refused: what follows the last byte
// that could start one is no component, and the back would take it as one.
bool CCamera::DownloadComponent(const uint8_t* data, int32_t length, int32_t kindAndFlags)
{
    if (!fHW || !data || length < 0 ||
        uint32_t(length) > uint32_t(std::numeric_limits<int32_t>::max()) - kBufferSlack - kSectorBytes)
        return false;
    const int32_t kind = kindAndFlags & 0x7F;
    if (kind >= kFirstMarkedKind && kind <= kLastMarkedKind) {
        int32_t skip = 0;
        while (length - skip >= 4 && !StartsWithMarker(data + skip))
            ++skip;
        if (length - skip < 4)
            return false;
        data += skip;
        length -= skip;
    }

    const uint32_t size = uint32_t(length);
    std::vector<uint32_t> words((size + kBufferSlack + 3) / 4, 0u);
    uint8_t* buffer = reinterpret_cast<uint8_t*>(words.data());
    std::memcpy(buffer, data, size);
    const bool normal = fHW->GetConnectionMode(false) == 1;
    const uint32_t sent = normal ? CCameraHW::RoundUp(size, kSectorBytes) : size;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; ++i)
        sum += buffer[i];
    uint8_t header[kHeaderBytes];
    PutLE32(header, sent);
    PutLE32(header + 4, sum);
    const bool blockwise = kindAndFlags == kBlockwiseKind;
    const uint8_t headerSelector = blockwise ? kBlockwiseHeaderSelector : uint8_t(kind - 1);

    int32_t result = -1;
    for (int32_t attempt = 0; attempt < (normal ? 1 : kTries) && result != 0; ++attempt) {
        result = fHW->SendDataCommand(headerSelector, 0, kHeaderBytes, header);
        if (result != 0)
            continue;
        if (!blockwise) {
            result = fHW->SendDataCommandAndWait(uint8_t(kindAndFlags), 0, sent, buffer);
            continue;
        }
        const int32_t maxBlock = fHW->MaxBlockSize();
        if (maxBlock <= 0) {
            result = -1;
            continue;
        }
        for (uint32_t offset = 0; offset < size && result == 0;) {
            uint32_t block = std::min(uint32_t(maxBlock), size - offset);
            const uint32_t next = offset + block;
            if (next == size)
                block = CCameraHW::RoundUp(block, kSectorBytes);
            fHW->Delay(kBlockWaitMs);
            result = fHW->SendDataCommand(offset == 0 ? kFirstBlockSelector : kNextBlockSelector, 0, block,
                                          buffer + offset);
            offset = next;
        }
        if (result != 0)
            continue;
        fHW->Delay(kCloseWaitMs);
        result = fHW->SendDataCommand(kCloseSelector, 0, 0, nullptr);
    }
    return result == 0;
}
