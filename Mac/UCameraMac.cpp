#include "UCameraMac.h"

#include "UBackFirmware.h"
#include "UCameraHW.h"
#include "UDebugManager.h"
#include "UFireWireAccess.h"
#include "UFirmwareImageContainer.h"
#include "UHWInterface.h"
#include "UPlaceholderConstants.h"
#include "UStream.h"
#include "USystemHelpers.h"
#include "UXdgFolders.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {
// The version field the host version is read into holds 255 bytes with its end.
constexpr size_t kMaxVersionCharacters = 254;

// The forced upload: the command that puts a back into its boot state, the container entry of
// the boot image, and what of it goes into the flash.
constexpr uint8_t kBootStateOpcode = 0xF1;
constexpr uint32_t kBootImageEntry = 85;
constexpr uint32_t kBootImageBlocks = 32;
constexpr size_t kBootImageBytes = size_t(kBootImageBlocks) * kFlashBlockBytes;   // 131,072
constexpr uint32_t kBootStateWaitMs = 2000;
constexpr uint32_t kFlashSettleWaitMs = 1000;

// Entry 85's payload, when the container has one of at least 131,072 bytes inside the block.
bool FindBootImage(const uint8_t* data, size_t length, uint64_t& offset)
{
    CFirmwareImageContainer container(data, length);
    sFirmwareImageEntry entry;
    if (!container.FindEntry(kBootImageEntry, &entry, &offset)) {
        if (gDebugManager)
            gDebugManager->Log("Forced update: no entry %u in the firmware image", kBootImageEntry);
        return false;
    }
    if (entry.fSize < kBootImageBytes || offset > length || length - offset < kBootImageBytes) {
        if (gDebugManager)
            gDebugManager->Log("Forced update: entry %u holds %u bytes at %llu of a %zu-byte image, "
                               "%zu needed inside it", kBootImageEntry, entry.fSize,
                               static_cast<unsigned long long>(offset), length, kBootImageBytes);
        return false;
    }
    return true;
}

// Writes the boot image block by block, then ends the programming and resets the bus so that
// the back boots it: 0, or the failure of the first register write that failed.
int32_t WriteBootImage(const uint8_t* image)
{
    std::vector<uint16_t> block(kFlashBlockWords);
    for (uint32_t n = 0; n < kBootImageBlocks; ++n) {
        const uint8_t* words = image + size_t(n) * kFlashBlockBytes;
        for (uint32_t i = 0; i < kFlashBlockWords; ++i)
            block[i] = CCameraMac::ScrambleUploadWord(uint16_t(words[2 * i] | words[2 * i + 1] << 8));
        if (int32_t err = WriteFlashBlock(n * kFlashBlockBytes, block.data()); err != 0)
            return err;
    }
    DelayMilliseconds(kFlashSettleWaitMs);
    if (int32_t err = WriteFlashBlock(0, nullptr); err != 0)
        return err;
    DelayMilliseconds(kFlashSettleWaitMs);
    ResetBus();
    DelayMilliseconds(kFlashSettleWaitMs);
    return 0;
}
}  // namespace

// The device is attached before the protocol object gets its clock, so that the clock goes to
// the driver the attachment swapped in. With no interface (the application's start-up) the
// plain protocol object stays, and the first initialisation changes nothing the import reads.
CCameraMac::CCameraMac(CImageData* imageData, CHWInterface* hwInterface, CProgress* progress) : CCamera(imageData)
{
    SetDevice(hwInterface, true);
    fHW->SetTimeSource(&ClockMilliseconds);
    fStartTime = GetMilliseconds();
    SetupSensorGeometry(6, 0);
    // Without a device only the gains (1.0) and the release delay are set.
    InitCamera(progress, nullptr);
    fVersionText = MakeVersionText(ZR_APPLICATION_VERSION);
}

CCameraMac::~CCameraMac() = default;

uint32_t CCameraMac::GetMilliseconds()
{
    return ClockMilliseconds();
}

bool CCameraMac::OpenFallbackCalibration(const char*, CStream** stream)
{
    if (stream)
        *stream = nullptr;
    return false;
}

void CCameraMac::ReleaseStream(CStream* stream)
{
    delete stream;
}

const std::vector<uint8_t>* CCameraMac::GetFirmwareComponent(int32_t type)
{
    if (const std::vector<uint8_t>* component = CCamera::GetFirmwareComponent(type))
        return component;
    const char* name = GetResourceFirmwareFileName(type);
    if (!name || type >= kFirmwareComponentTypes)
        return nullptr;
    std::vector<uint8_t>& block = fPlatformComponents[type];
    const std::filesystem::path path = std::filesystem::path(XdgFolders::Resources()) / "Firmware" / name;
    return ReadFirmwareComponentFile(path.string(), block) ? &block : nullptr;
}

std::string CCameraMac::MakeVersionText(const char* version)
{
    if (!version || !*version)
        return std::string();
    return std::string(version, strnlen(version, kMaxVersionCharacters)) + " Mac";
}

uint16_t CCameraMac::ScrambleUploadWord(uint16_t word)
{
    const uint16_t keyed = word ^ kFirmwareUploadWordKey;
    return uint16_t(keyed << 8 | keyed >> 8);
}

void CCameraMac::ForceFirmwareUpdate(const uint8_t* data, size_t length)
{
    CHWInterface* transport = fHW->GetInterface();
    fHW->Tether(0, false);
    if (transport) {
        transport->Disconnect();
        transport->BuildAndSend(kBootStateOpcode, 0, 0, nullptr, false, 0);
    }
    DelayMilliseconds(kBootStateWaitMs);

    if (InitFireWireAccess() == -1) {
        std::fputs("still connected\n", stderr);
        return;
    }
    if (!IsUnitFound())
        return;                                 // no back on the bus: the transport stays closed
    std::fputs("ready to force update\n", stderr);
    uint64_t offset = 0;
    if (!FindBootImage(data, length, offset)) {
        std::fputs("no valid firmware entry\n", stderr);
    } else if (int32_t err = WriteBootImage(data + offset); err != 0) {
        std::fprintf(stderr, "flash write failed (%d)\n", static_cast<int>(err));   // logged where it failed
    }
    if (transport)
        transport->Connect();
    fHW->Tether(1, false);
}
