// The first-generation driver's camera storage: the storage record and the card information, the
// storage directory, deleting and marking images on the card, the tether mode and the two text
// lines of the back's display.
#include "UQuellmarinHW.h"

#include "UCamera.h"
#include "UCameraHWLock.h"
#include "UDebugManager.h"
#include "UHWInterface.h"
#include "UModePagesAux.h"
#include "UModePagesStorage.h"
#include "UX12_ImageDirectory.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using tStateLock = std::lock_guard<std::recursive_mutex>;

constexpr uint8_t kDirectorySelector = 80;
constexpr uint32_t kMinimumBufferSize = 384000;
constexpr uint32_t kAllocationUnit = 4096;
constexpr uint32_t kEntryBytes = 64;   // the form handed to callers
constexpr uint32_t kEntryBufferAlignment = 2048;
constexpr uint32_t kPieceBytes = 1024;   // selector 80 moves in pieces of this size
constexpr uint32_t kDeleteWaitMs = 5000;
constexpr uint32_t kTetherSettleMs = 17;
constexpr uint32_t kTetherReadyMs = 120000;
constexpr int32_t kHostLineLength = 29;    // characters of a display line
constexpr int32_t kCardTextLooked = 100;   // characters of a set-up text looked at
constexpr uint32_t kFeatureImageAttribute = 1024;
constexpr uint32_t kFeatureCardSetup = 0x40000;
constexpr const char* kHostDiskText = "Shooting to\nhost disk";

void PutLittleEndian32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

// One entry as the back sends it into the 64-byte form: bytes 0-47 as they are, byte 48 (0 for
// 48-byte entries), the index at 52 and two zero words. The caller's array is zeroed.
void WidenEntry(const uint8_t* raw, uint32_t entrySize, uint32_t index, uint8_t* out)
{
    std::memcpy(out, raw, 48);
    out[48] = entrySize > 48 ? raw[48] : 0;
    PutLittleEndian32(out + 52, index);
}

}   // namespace

// ---- The storage record and the card information ----

void CQuellmarinHW::ReadLogicalDisk(sStorageRecord* record, bool markDirty)
{
    sStorageRecord* target = record ? record : &fStorage;
    CModePageLogicalDisk page(0);
    if (ReadModePage(page, kModePageLogicalDisk) == 0) {
        tStateLock lock(fStateMutex);
        target->fFileCount = page.GetFileCount();
        target->fCapacity = page.GetStorageBytes() / 512;
        target->fHeaderSize = page.GetHeaderSize();
        target->fLargestBlock = page.GetLargestBlock();
        target->fBufferSize = std::max(target->fLargestBlock, kMinimumBufferSize);
        target->fAllocationUnit = kAllocationUnit;
    }
    tStateLock lock(fStateMutex);
    if (markDirty && target->fDirectory)
        target->fDirty = 1;
}

int32_t CQuellmarinHW::GetStorageFileCount(bool refresh)
{
    if (refresh) {
        CModePageLogicalDisk page(0);
        if (ReadModePage(page, kModePageLogicalDisk) == 0) {
            tStateLock lock(fStateMutex);
            fStorage.fFileCount = page.GetFileCount();
        }
    }
    tStateLock lock(fStateMutex);
    return fStorage.fFileCount;
}

int32_t CQuellmarinHW::GetDirectoryEntrySize()
{
    if (fDeviceType == 4)
        return 57;
    return fDeviceInfo.fFirmwareRevision >= 134 ? 49 : 48;
}

bool CQuellmarinHW::IsZumkoGeneration()
{
    return fDeviceType == 4;
}

bool CQuellmarinHW::ReadCardInfo(uint32_t* words, bool refresh)
{
    bool read = false;
    {
        tStateLock lock(fStateMutex);
        read = fCardInfo.fReadTime != 0;
    }
    if (refresh || !read)
        ReadCardPage();
    tStateLock lock(fStateMutex);
    if (fCardInfo.fReadTime == 0)
        return false;
    if (words) {
        words[0] = fCardInfo.fReadTime;
        std::copy(std::begin(fCardInfo.fValues), std::end(fCardInfo.fValues), words + 1);
    }
    return true;
}

void CQuellmarinHW::SetStorageChanged(bool changed)
{
    tStateLock lock(fStateMutex);
    fStorageChanged = changed ? 1 : 0;
}

// ---- The storage directory ----

void CQuellmarinHW::ReadImageDirectory(CCamera* owner)
{
    CModePageLogicalDisk disk(0);
    if (ReadModePage(disk, kModePageLogicalDisk) != 0) {
        CX12_ImageDirectory* gone = nullptr;
        {
            tStateLock lock(fStateMutex);
            fStorage.fFileCount = 0;
            gone = fStorage.fDirectory;
            fStorage.fDirectory = nullptr;
        }
        delete gone;
        return;
    }
    {
        tStateLock lock(fStateMutex);
        fStorage.fFileCount = disk.GetFileCount();
    }
    char label[CModePageCardFAT::kTextLength + 1] = {};
    CModePageCardFAT fat;
    if (ReadModePage(fat, kModePageFAT) == 0)
        fat.GetVolumeText(label);
    // The directory reads the entries through this driver: no state lock while it does.
    CX12_ImageDirectory* directory = nullptr;
    {
        tStateLock lock(fStateMutex);
        directory = fStorage.fDirectory;
    }
    if (directory) {
        directory->Update(0, true);
    } else {
        directory = new CX12_ImageDirectory(owner, label);
        tStateLock lock(fStateMutex);
        fStorage.fDirectory = directory;
    }
    tStateLock lock(fStateMutex);
    fStorage.fDirty = 0;
}

CX12_ImageDirectory* CQuellmarinHW::GetImageDirectory()
{
    if (!fIdentified || !fInterface || !fDeviceInfo.fValid || IsCalibrationMode() || !GetStorageRecord() ||
        HasPendingEEPROMWrite())
        return nullptr;
    bool read = false;
    {
        tStateLock lock(fStateMutex);
        read = !fStorage.fDirectory || fStorage.fDirty;
    }
    if (read)
        ReadImageDirectory(fCamera);
    tStateLock lock(fStateMutex);
    return fStorage.fDirectory;
}

bool CQuellmarinHW::ReadStorageEntries(std::unique_ptr<uint8_t[]>& entries, int32_t& count)
{
    entries.reset();
    count = 0;
    int32_t files = 0;
    {
        tStateLock lock(fStateMutex);
        files = std::max(fStorage.fFileCount, 0);
    }
    const uint32_t entrySize = uint32_t(GetDirectoryEntrySize());
    const uint32_t total = uint32_t(files) * entrySize;
    auto out = std::make_unique<uint8_t[]>((size_t(files) + 8) * kEntryBytes);
    auto raw = std::make_unique<uint8_t[]>(std::max(RoundUp(total, kEntryBufferAlignment), kEntryBufferAlignment));

    // Piece by piece, as the back serves this selector: the count is the back's claim, and a
    // card that holds fewer entries (or goes away while it is listed) ends the read early. The
    // entries that arrived whole are kept.
    uint32_t arrived = 0;
    while (arrived < total) {
        const uint32_t piece = std::min(kPieceBytes, total - arrived);
        if (ReadDataBlock(kDirectorySelector, raw.get() + arrived, int32_t(piece), 0, arrived) != 0)
            break;
        arrived += piece;
    }
    if (arrived < total) {
        if (gDebugManager)
            gDebugManager->Log("ReadStorageEntries: %u of %u directory bytes arrived (%d files of %u bytes)", arrived,
                               total, files, entrySize);
        if (arrived < entrySize)
            return false;
    }
    const uint32_t whole = arrived / entrySize;
    for (uint32_t i = 0; i < whole; ++i)
        WidenEntry(raw.get() + size_t(i) * entrySize, entrySize, i, out.get() + size_t(i) * kEntryBytes);
    entries = std::move(out);
    count = int32_t(whole);
    return true;
}

// ---- Deleting and marking images ----

void CQuellmarinHW::DeleteImage(int32_t index, int32_t)
{
    int16_t result = -1;
    {
        CCameraHWLock lock(*this);
        if (lock.Failed() || !fInterface)
            return;
        const uint8_t block[10] = {0xE2, 0, 0, 0, uint8_t(index >> 8), uint8_t(index), 0, 0, 0, 0};
        std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
        std::memcpy(fCommandBlock, block, sizeof(block));
        TraceCommand(0xE2, 2, fCommandBlock + 4);
        result = fInterface->SendCommand(fCommandBlock, 0, nullptr, false);
        if (result == 0 && StatusOfLastCommand() != CHWInterface::kStatusGood &&
            StatusOfLastCommand() != CHWInterface::kStatusBusy)
            result = -1;
    }
    if (result == 0)
        AwaitReady(kDeleteWaitMs, false);
}

void CQuellmarinHW::DeleteImages(const uint32_t* pairs, int32_t count)
{
    if (!pairs)
        return;
    for (int32_t i = 0; i < count; ++i)
        DeleteImage(int32_t(pairs[2 * i]), int32_t(pairs[2 * i + 1]));
}

void CQuellmarinHW::SetImageAttribute(int32_t index, int32_t attribute)
{
    if (!SupportsFeature(kFeatureImageAttribute))
        return;
    CCameraHWLock lock(*this);
    if (lock.Failed() || !fInterface)
        return;
    const uint8_t block[10] = {0xE5, 0, 0, uint8_t(attribute), uint8_t(index >> 8), uint8_t(index), 0, 0, 0, 0};
    std::memset(fCommandBlock, 0, sizeof(fCommandBlock));
    std::memcpy(fCommandBlock, block, sizeof(block));
    TraceCommand(0xE5, 3, fCommandBlock + 3);
    // Eight bytes named and no buffer: the transport sends it without a data phase. What the
    // back answers is not used.
    fInterface->SendCommand(fCommandBlock, 8, nullptr, false);
}

// ---- Tether mode ----

int32_t CQuellmarinHW::Tether(int32_t mode, bool confirm)
{
    auto setModeWord = [&] {
        tStateLock lock(fStateMutex);
        fPollRecord.fTetherMode = (fPollRecord.fTetherMode & 0x10) | (confirm ? 0 : 0x8) | (uint32_t(mode) & 7);
    };
    // A switch into a tether mode is always confirmed first; without confirmation asked for, the
    // same mode follows once the back is ready.
    int32_t result = CCameraHW::Tether(mode, mode != 0 ? true : confirm);
    setModeWord();
    if (mode == 0)
        return result;
    CCameraHW::Delay(kTetherSettleMs);
    AwaitReady(kTetherReadyMs, false);
    ReadLogicalDisk(nullptr, false);
    if (!confirm) {
        result = CCameraHW::Tether(mode, false);
        setModeWord();
    }
    {
        tStateLock lock(fStateMutex);
        fPollRecord.fLastPoll = Now();
    }
    // The display says where the pictures go, once the back has taken the mode.
    if (mode == 2 && result == 0)
        result = SetHostName(kHostDiskText);
    return result;
}

int32_t CQuellmarinHW::SetTetherMode(int32_t mode, bool)
{
    if (mode != 0)
        return Tether(mode, true);
    CX12_ImageDirectory* gone = nullptr;
    {
        tStateLock lock(fStateMutex);
        gone = fStorage.fDirectory;
        fStorage.fDirectory = nullptr;
        fStorage.fDirty = 0;
        fPollRecord.fTetherMode = 0;
        fCardInfo.fReadTime = 0;
        fCardInfo.fRereadSoon = 0;
        fCardInfo.fPresent = 0;
    }
    delete gone;
    return 0;
}

// ---- Display texts ----

int32_t CQuellmarinHW::SetHostName(const char* text)
{
    std::memset(fHostName, 0, sizeof fHostName);
    if (text) {
        int32_t line = 0;
        int32_t column = 0;
        for (const char* c = text; *c != '\0'; ++c) {
            if (*c == '\n') {
                if (++line > 1)
                    break;
                column = 0;
                continue;
            }
            if (column >= kHostLineLength) {
                std::memset(fHostName, 0, sizeof fHostName);
                return -4;
            }
            fHostName[line][column++] = *c;
        }
    }
    CModePageDisplaySetupCF page;
    if (const int32_t status = ReadModePage(page, kModePageDisplaySetup); status != 0)
        return status;
    page.SetTextLines(text ? 1 : 0, fHostName[0], fHostName[1]);
    page.SetDisplayMode(0);
    return WriteModePage(page, kModePageDisplaySetup);
}

int32_t CQuellmarinHW::WriteCardSetup(int32_t displayMode, int32_t flags, int32_t value1, int32_t value2,
                                      const char* text)
{
    if (!SupportsFeature(kFeatureCardSetup))
        return -3;
    CModePageDisplaySetupCF page;
    if (const int32_t status = ReadModePage(page, kModePageDisplaySetup); status != 0)
        return status;
    bool changed = false;
    if ((flags & 0x8000) == 0) {
        page.SetFlagsWord(uint16_t(flags));
        changed = true;
    }
    if (int16_t(value1) >= 0) {
        page.SetSetupValue1(uint16_t(value1));
        changed = true;
    }
    if (value2 >= 0) {
        page.SetSetupValue2(uint32_t(value2));
        changed = true;
    }
    if (text) {
        // Lines end at carriage returns and line feeds; empty lines are skipped, long ones cut.
        char lines[2][kHostLineLength + 1] = {};
        int32_t line = 0;
        int32_t column = 0;
        for (int32_t i = 0; i < kCardTextLooked && text[i] != '\0' && line < 2; ++i) {
            const char c = text[i];
            if (c == '\r' || c == '\n') {
                if (column > 0) {
                    ++line;
                    column = 0;
                }
                continue;
            }
            if (column < kHostLineLength)
                lines[line][column++] = c;
        }
        page.SetTextLines(text[0] != '\0' ? 1 : 0, lines[0], lines[1]);
        changed = true;
    }
    if (!changed)
        return 0;
    page.SetDisplayMode(uint16_t(displayMode & 0xFF));
    return WriteModePage(page, kModePageDisplaySetup);
}
