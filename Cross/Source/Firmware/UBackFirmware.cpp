/*
 * Checks a firmware image for the camera back against the values the back reports, asks the
 * photographer whether to go on, sends the image and sees the back through its restart.
 * CheckBackFirmware drives this: CheckConfirmCIM reads the image's header and fills in the
 * versions and the restart flag, the answers to the questions decide, and DownloadBackFirmware
 * sends and waits. The restart flag found in the header settles which of two endings the download
 * takes. Beside that path, component files are named by type and loaded into blocks that the
 * camera object keeps, and version texts are packed into one integer for comparing and unpacked
 * for showing.
 */
#include "UBackFirmware.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UDebugManager.h"
#include "UFileReference.h"
#include "UHWInterface.h"
#include "UMessageFactory.h"
#include "UPlaceholderConstants.h"
#include "UProgress.h"
#include "USensorArea.h"
#include "UStreamFactory.h"
#include "USystemHelpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// The component files by type; the types past the table are sensor logic.
constexpr const char* kComponentFiles[] = {
    "FwDebug.bin",              // 0
    "PgaDebug.bin",             // 1
    "PgaDebug.bin",             // 2
    "OSCodeCC.bin",             // 3
    "Bank.bit",                 // 4
    "Link.bit",                 // 5
    "CCD.bit",                  // 6
    "Chinese_1.bit",            // 7
    "Chinese_2.bit",            // 8
    "Chinese_3.bit",            // 9
    "LeicaDMR_OSCode.bin",      // 10
    "LeicaDMR_FPGA.bit",        // 11
    "LeicaDMR_CygnalA.bin",     // 12
    "LeicaDMR_CygnalB.bin",     // 13
    "LeicaDMR_DSP.bin",         // 14
    "CCD.bit",                  // 15
    "LeicaDMR_CPLD.bit",        // 16
    "LeicaDMR_BootCode.bin",    // 17
    "LeicaDMR_LoaderCode.bin",  // 18
    "CCD.bit",                  // 19
    "CCD.bit",                  // 20
    "CCD.bit",                  // 21
    "CCD.bit",                  // 22
    "CCD.bit",                  // 23
    "ccdcpld.xsvf",             // 24
    "QUELLX29.CIM",             // 25
};
constexpr const char* kSensorLogicFile = "CCD.bit";

// A component file larger than this is not a component: it is not read.
constexpr uint64_t kCimMaxComponentBytes = 256u << 20;

// The image header the check reads: the container's header and its first 10 entries.
constexpr size_t kCimImageHeaderBytes = 528;
constexpr char kCimContainerText[] = "QUELLMARIN FIRMWARE IMAGE";
constexpr size_t kCimTextOffset = 8;
constexpr size_t kCimVersionOffset = 40;
constexpr size_t kCimCountOffset = 48;
constexpr size_t kCimEntriesOffset = 88;
constexpr size_t kCimEntryBytes = 44;
// The limit matches the header size: 88 + 10 x 44 = 528, so with a count of at most 10 the last
// entry still ends inside the header copy.
constexpr uint32_t kCimMaxCheckEntries = 10;
constexpr uint32_t kCimFirmwareVersionCode = 68;
constexpr uint32_t kCimRestartCode = 85;

// The old form: its identifier, where its length and its version text stand.
constexpr char kCimOldFormId[] = "VQLMCIM";
// The old form's fields end at byte 72 at the latest, well inside the 528 bytes that
// CheckConfirmCIM demands before it looks at either form.
constexpr size_t kCimOldFormLengthOffset = 68;
constexpr size_t kCimOldFormVersionOffset = 22;
constexpr size_t kCimOldFormVersionBytes = 14;
constexpr int32_t kCimOldFormDeviceValue = 34;

// The download: the component kind that goes block by block, and the waits.
constexpr int32_t kCimBackFirmwareKind = 13;
constexpr uint32_t kCimDownloadProgressMs = 20000;
// Longer than the 42 second reconnect wait that is measured against it, so the bar reaches about
// 0.93 before it is set to 1.0 at the end.
constexpr uint32_t kCimRestartProgressMs = 45000;
constexpr uint32_t kCimReconnectWaitMs = 42000;
constexpr uint32_t kCimRestartAlertWaitMs = 5000;
constexpr uint32_t kCimWaitStepMs = 100;
constexpr int32_t kCimDownloadFailed = -2;
constexpr int32_t kCimCancelled = -6;

// Built byte by byte, so neither the alignment of the field nor the byte order of the host
// matters: 2C 01 00 00 gives 300.
uint32_t ReadLE32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

// The device value a check code is compared with; -1 for a code that is not checked on this back.
int32_t DeviceValueOfCode(uint32_t code, bool stitched)
{
    // Codes 52 and 87 both stand for device value 24, but a stitched sensor answers to 87 and
    // other sensors to 52, so an image that carries both entries is checked against the one that
    // applies.
    switch (code) {
    case 52: return stitched ? -1 : 24;
    case 54: return 22;
    case 62: return 20;
    case 64: return 21;
    case 68: return 19;
    case 85: return 26;
    case 87: return stitched ? 24 : -1;
    default: return -1;
    }
}

// Expects a header already XORed with the container key. The text is compared without its
// terminating zero. A count above 10 makes the whole header fail, and the image is then tried as
// the old form; a count of 0 passes and leaves nothing to differ.
bool IsContainerHeader(const uint8_t* header)
{
    if (std::memcmp(header + kCimTextOffset, kCimContainerText, sizeof kCimContainerText - 1) != 0)
        return false;
    const uint32_t version = ReadLE32(header + kCimVersionOffset);
    return version >= 2 && version <= 4 && ReadLE32(header + kCimCountOffset) <= kCimMaxCheckEntries;
}

// Lets callers pass null for results they do not want.
template <typename T>
void Put(T* target, T value)
{
    if (target)
        *target = value;
}

// A question through the catalogue; no catalogue answers no.
bool Ask(const std::string& question)
{
    return gMessageFactory && gMessageFactory->ConfirmText(question);
}

void Alert(int32_t index)
{
    if (gMessageFactory)
        gMessageFactory->ShowAlert("Camera", index);
}

// The note on an image's release stage, by the low byte of its packed version; none for others.
const char* ReleaseNote(int32_t versionInfo)
{
    // A note can come only from an old-form image, whose packed version may end in a letter. For a
    // container this value is the container's own version, 2 to 4, which matches no case.
    switch (versionInfo & 0xFF) {
    case 'P': return "It is a pre alpha release";
    case 'A': return "It is an alpha release";
    case 'B': return "It is a beta release";
    case 'C': return "It is a release candidate";
    default: return nullptr;
    }
}

// Whether the image's version suits a back of this sensor type that identifies with a product
// code of 32 or below; `alert` tells that the refusal is shown.
bool VersionSuitsSensor(int32_t sensorType, int32_t imageVersion, int32_t versionInfo, bool& alert)
{
    // Types 12 and 14 go by the container version alone and are refused without an alert. Type 13
    // takes versions below 300 and the remaining types 300 and up. An image without a version
    // entry arrives here as version 0, so it suits type 13 and is refused with the alert for those
    // remaining types.
    alert = false;
    if (sensorType == 12 || sensorType == 14)
        return versionInfo == 4;
    const bool suits = sensorType == 13 ? imageVersion < 300 : imageVersion >= 300;
    alert = !suits;
    return suits;
}

bool IsLetter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

const char* GetFirmwareComponentFileName(int32_t type)
{
    if (type < 0)
        return nullptr;
    return size_t(type) < std::size(kComponentFiles) ? kComponentFiles[type] : kSensorLogicFile;
}

const char* GetResourceFirmwareFileName(int32_t type)
{
    // The table is indexed without a bounds check here, so kBackFirmwareComponent has to stay an
    // index into it.
    return (type >= 3 && type <= 9) || type == kBackFirmwareComponent ? kComponentFiles[type] : nullptr;
}

// On entry length is the room in the buffer, on return the bytes read. True means that the file
// opened, even if nothing was read, so callers must look at length as well; when the file does not
// open, length is left as it was.
bool ReadFileBytes(const char* path, uint8_t* buffer, int32_t& length)
{
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file)
        return false;
    const size_t wanted = buffer && length > 0 ? size_t(length) : 0;
    length = int32_t(wanted ? std::fread(buffer, 1, wanted, file) : 0);
    std::fclose(file);
    return true;
}

bool ReadFirmwareComponentFile(const std::string& path, std::vector<uint8_t>& block)
{
    // Swapping with an empty vector gives the old memory back, which clear() need not do, and
    // leaves the block empty on each failure below.
    std::vector<uint8_t>().swap(block);
    std::error_code error;
    // The error_code form reports a missing or unreadable file without throwing.
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error || size == 0)
        return false;
    // The limit of 268435456 bytes also fits an int32_t, so the size keeps its value when it is
    // narrowed below.
    if (size > kCimMaxComponentBytes) {
        DebugLog("Firmware component %s holds %ju bytes, more than a component can", path.c_str(), size);
        return false;
    }
    block.resize(size_t(size));
    int32_t length = int32_t(size);
    if (!ReadFileBytes(path.c_str(), block.data(), length) || length <= 0) {
        std::vector<uint8_t>().swap(block);
        return false;
    }
    // The file may have become shorter since its size was taken; the block is cut to what was
    // really read.
    block.resize(size_t(length));
    return true;
}

// True means there is a version question to put: a container with at least one checked entry that
// differs from the back, or any old-form image that passes its length test. False covers an image
// that is too short, of neither form, or in full agreement. Apart from restartFlag, which is
// cleared first, results are written only when the image supplies them, so the caller must
// initialise them.
bool CheckConfirmCIM(CCamera* camera, const uint8_t* image, int32_t length, bool* restartFlag,
                     int32_t* deviceVersion, int32_t* imageVersion, int32_t* versionInfo)
{
    Put(restartFlag, false);
    if (!image || length < int32_t(kCimImageHeaderBytes))
        return false;
    CCameraHW* hw = camera ? camera->GetHW() : nullptr;
    uint8_t header[kCimImageHeaderBytes];
    // The header is decoded into a copy, because the old-form test below and the later download
    // need the image bytes as they were given.
    for (size_t i = 0; i < kCimImageHeaderBytes; ++i)
        header[i] = image[i] ^ kFirmwareContainerKey;

    if (IsContainerHeader(header)) {
        const bool stitched = hw && CSensorArea::IsStitchedSensor(hw->GetSensorType());
        const uint32_t count = ReadLE32(header + kCimCountOffset);
        bool differs = false;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* entry = header + kCimEntriesOffset + kCimEntryBytes * i;
            const uint32_t code = ReadLE32(entry);
            const int32_t kind = DeviceValueOfCode(code, stitched);
            if (kind < 0)
                continue;
            const int32_t expected = int32_t(ReadLE32(entry + 8));
            // Without hardware the back's value counts as 0, so an entry expecting anything else
            // differs.
            const int32_t value = hw ? hw->GetDeviceValue(kind) : 0;
            if (code == kCimFirmwareVersionCode) {
                Put(deviceVersion, value);
                Put(imageVersion, expected);
                Put(versionInfo, int32_t(ReadLE32(header + kCimVersionOffset)));
            }
            // The loop runs on after a difference, since a later entry may still hold the version
            // to show or the restart code.
            if (value != expected) {
                DebugLog("CheckConfirmCIM(): code %d is %d, should be %d", int32_t(code), value, expected);
                differs = true;
            }
            // The presence of this entry sets the flag, whether or not its value differs.
            if (code == kCimRestartCode)
                Put(restartFlag, true);
        }
        return differs;
    }

    if (std::memcmp(image, kCimOldFormId, sizeof kCimOldFormId - 1) != 0)
        return false;
    // The length stored in the image may not exceed the bytes supplied, which turns away a
    // truncated file; extra bytes at the end are accepted.
    if (ReadLE32(image + kCimOldFormLengthOffset) > uint32_t(length))
        return false;
    const int32_t packed = int32_t(
        PackFirmwareVersion(reinterpret_cast<const char*>(image + kCimOldFormVersionOffset), kCimOldFormVersionBytes));
    Put(imageVersion, packed);
    Put(versionInfo, packed);
    Put(deviceVersion, hw ? hw->GetDeviceValue(kCimOldFormDeviceValue) : 0);
    return true;
}

// Digits build up a decimal number in the low byte, a dot opens a new byte, and a letter takes a
// byte of its own. "4.2.1C" goes 4, 0x0402, 0x040201, 0x04020143. A part wraps at 256, so 300
// becomes 44, and a fifth byte pushes the first one out. Later parts sit in lower bytes, which
// lets two versions of the same shape be compared as numbers.
uint32_t PackFirmwareVersion(const char* text, size_t length)
{
    uint32_t value = 0;
    for (size_t i = 0; text && i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A space, zero or control character ends the text, so a padded field needs no exact
        // length.
        if (c < 33)
            break;
        if (c >= '0' && c <= '9')
            value = (value & ~0xFFu) | ((value & 0xFFu) * 10 + (c - '0')) % 256;
        else if (c == '.')
            value <<= 8;
        else if (IsLetter(c))
            value = value << 8 | c;
    }
    return value;
}

// The low byte is taken as the letter's place: 0x04020143 shows as 4.2.1C, and a low byte that is
// not a letter is left out.
std::string FormatFirmwareVersion(uint32_t packed)
{
    char text[24];
    std::snprintf(text, sizeof text, "%d.%d.%d", int(packed >> 24), int(packed >> 16 & 0xFF),
                  int(packed >> 8 & 0xFF));
    std::string shown = text;
    if (IsLetter(static_cast<unsigned char>(packed & 0xFF)))
        shown += char(packed & 0xFF);
    return shown;
}

// ---- The camera's part ----

const std::vector<uint8_t>* CCamera::GetFirmwareComponent(int32_t type)
{
    const char* name = GetFirmwareComponentFileName(type);
    if (!name)
        return nullptr;
    // A type with a slot of its own always loads there; a higher type takes the first empty slot,
    // or slot 0 when all are full. The slot is emptied and read again on each call, so a pointer
    // handed out earlier sees its block change when the same slot is reloaded.
    int32_t slot = type;
    if (type >= kFirmwareComponentTypes) {
        slot = 0;
        for (int32_t i = 0; i < kFirmwareComponentTypes; ++i) {
            if (fFirmwareComponents[i].empty()) {
                slot = i;
                break;
            }
        }
    }
    std::vector<uint8_t>& block = fFirmwareComponents[slot];
    std::vector<uint8_t>().swap(block);
    if (!gStreamFactory || gSupportFolderSpec.GetPath().empty())
        return nullptr;
    const std::string path = gStreamFactory->GetSupportFilePath(name, false);
    return ReadFirmwareComponentFile(path, block) ? &block : nullptr;
}

bool CCamera::HasBackProductSignature(const uint8_t* buffer, int32_t length)
{
    if (!buffer)
        return false;
    // The two words start 12 bytes apart, and the 6 bytes between them are not looked at. Stopping
    // 50 bytes before the end keeps both comparisons inside the buffer; one of 50 bytes or fewer
    // never matches.
    for (int32_t p = 0; p < length - 50; ++p)
        if (std::memcmp(buffer + p, "Tarvex", 6) == 0 && std::memcmp(buffer + p + 12, "Pelkor", 6) == 0)
            return true;
    return false;
}

void CCamera::WaitWithProgress(uint32_t ms, CProgress* progress)
{
    if (!progress) {
        DelayMilliseconds(ms);
        return;
    }
    const uint32_t start = GetMilliseconds();
    for (uint32_t elapsed = 0; elapsed < ms;) {
        DelayMilliseconds(kCimWaitStepMs);
        // Elapsed time comes from the clock, as a delay may overrun its 100 ms, and the unsigned
        // difference stays right when the millisecond counter wraps. The last step can pass the
        // end, hence the cap at 1.0.
        elapsed = GetMilliseconds() - start;
        progress->SetFraction(std::min(1.0, double(elapsed) / double(ms)));
    }
}

// Returns 0 when the photographer declines or the version is refused as well as after a finished
// download; negative values come from DownloadBackFirmware.
int32_t CCamera::CheckBackFirmware(CProgress* progress, const uint8_t* image, int32_t length)
{
    bool restartFlag = true;
    int32_t deviceVersion = 0, imageVersion = 0, versionInfo = 0;
    if (CheckConfirmCIM(this, image, length, &restartFlag, &deviceVersion, &imageVersion, &versionInfo)) {
        std::string deviceText, imageText;
        const char* note = nullptr;
        // Above product code 32 versions are packed and may carry a release note; at 32 and below
        // they are plain integers held against the sensor type.
        if (fHW && fHW->GetBackProductCode() > 32) {
            deviceText = FormatFirmwareVersion(uint32_t(deviceVersion));
            imageText = FormatFirmwareVersion(uint32_t(imageVersion));
            note = ReleaseNote(versionInfo);
        } else {
            bool alert = false;
            if (!VersionSuitsSensor(fHW ? fHW->GetSensorType() : 0, imageVersion, versionInfo, alert)) {
                if (alert)
                    Alert(14);
                return 0;
            }
            deviceText = FormatInteger(deviceVersion);
            imageText = FormatInteger(imageVersion);
        }
        if (note && !Ask(note))
            return 0;
        // Script 10 is for an image older than what the back runs, such as 305 over 310; an equal
        // or newer one gets script 11.
        const int32_t script = imageVersion < deviceVersion ? 10 : 11;
        if (!gMessageFactory || !Ask(gMessageFactory->GetScriptMessage(script, {deviceText, imageText})))
            return 0;
    } else if (!gMessageFactory || !gMessageFactory->Confirm("Camera", 9)) {
        return 0;
    }
    if (fHW && fHW->GetDeviceType() <= 3)
        Alert(16);
    bool started = false, restartNeeded = false;
    const int32_t result = DownloadBackFirmware(progress, &started, &restartNeeded, restartFlag, image, length);
    // A failed send and the restart by hand return with the progress still running, and it is
    // ended here.
    if (started && progress)
        progress->Stop();
    return result;
}

// The back takes the image block by block, then restarts by itself, or (with the restart flag)
// waits for the photographer to switch it off and on. A back on the newest transport (device
// type 4) says when it has gone; the others are given 42 seconds.
int32_t CCamera::DownloadBackFirmware(CProgress* progress, bool* progressStarted, bool* restartNeeded,
                                      bool restartFlag, const uint8_t* image, int32_t length)
{
    Put(progressStarted, false);
    Put(restartNeeded, false);
    if (!fHW)
        return kCimDownloadFailed;
    const int32_t deviceType = fHW->GetDeviceType();
    const uint32_t restartWait = deviceType == 4 ? 20000 : 40000;
    // Cleared before sending, so that a loss seen earlier cannot cut short the reconnect wait of a
    // type 4 back.
    fDisconnectSeen = false;
    if (progress) {
        progress->EnableCancel(false);
        progress->Start(deviceType == 4 ? 0 : 1000, "CameraProgress#40", false, false);
        Put(progressStarted, true);
        // Without the restart flag a reconnect stage follows, so sending stops at 0.3 and the wait
        // at 0.6, leaving 0.6 to 1.0 for it.
        progress->SetSubRange(0.0, restartFlag ? 1.0 : 0.3);
        progress->SetText("CameraProgress#41");
    }

    fHW->SetProgress(progress, kCimDownloadProgressMs);
    const bool sent = DownloadComponent(image, length, kCimBackFirmwareKind);
    // Taken back before the result is looked at, so that the failure return does not leave the
    // hardware holding the progress.
    fHW->SetProgress(nullptr, 0);
    if (!sent) {
        // A refused image is a failure of its own: the back keeps what it runs and the caller
        // must not carry on as if it had been replaced.
        DebugLog("CCamera::DownloadBackFirmware(): the back did not take the %d-byte image", length);
        return kCimDownloadFailed;
    }

    if (progress) {
        progress->SetText("CameraProgress#42");
        fBusy = true;
        progress->SetSubRange(0.1, restartFlag ? 1.0 : 0.6);
        WaitWithProgress(restartWait, progress);
        fBusy = false;
    } else if (!restartFlag) {
        return 0;
    }

    if (progress && !restartFlag) {
        progress->SetSubRange(0.6, 1.0);
        fHW->SetProgress(progress, kCimRestartProgressMs);
        const uint32_t start = GetMilliseconds();
        // The interface is reopened for every device type, but a failure counts only below type 4;
        // there the code falls through to the alerts for a restart by hand.
        if (fHW->OpenInterface(true) != -1 || deviceType >= 4) {
            int32_t result = 0;
            for (;;) {
                if (CHWInterface* hwInterface = fHW->GetInterface(); hwInterface && hwInterface->IsDeviceLost())
                    fDisconnectSeen = true;
                const uint32_t elapsed = GetMilliseconds() - start;
                if (elapsed >= kCimReconnectWaitMs || (deviceType == 4 && fDisconnectSeen))
                    break;
                progress->SetFraction(double(elapsed) / double(kCimRestartProgressMs));
                // A cancel changes the code returned but does not shorten the wait.
                if (progress->IsCancelled())
                    result = kCimCancelled;
                DelayMilliseconds(kCimWaitStepMs);
            }
            fHW->OpenInterface(false);
            fHW->SetProgress(nullptr, 0);
            progress->SetFraction(1.0);
            progress->Stop();
            return result;
        }
        progress->SetFraction(1.0);
        progress->Stop();
        fHW->SetProgress(nullptr, 0);
    }

    // Reached with the restart flag set, or when the interface could not be reopened. The 5 second
    // pause separates the two alerts, and restartNeeded tells the caller that this ending was
    // taken.
    Alert(12);
    DelayMilliseconds(kCimRestartAlertWaitMs);
    Alert(13);
    Put(restartNeeded, true);
    return 0;
}
