/*
 * Simulates the back's memory card by answering directory, delete, attribute, tether and image
 * reads from one list of files. Changes to the list go through Mirror, which copies the totals
 * into the page state that other code reads. Register installs the handlers and wraps those
 * already in place, so it has to run after them. Image reads span several commands: a first read
 * or a selection remembers a file by its shared data pointer, and later reads go on from there as
 * long as that file is still on the card.
 */
#include "USimStorage.h"

#include "USimBack.h"
#include "USimPagesAux.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t kDirectorySelector = 80;
constexpr uint8_t kOpDeleteImage = 0xE2;
constexpr uint8_t kOpImageAttribute = 0xE5;
constexpr uint8_t kOpTether = 0xD1;
constexpr uint8_t kSimAscOutOfRange = 0x21;
constexpr uint8_t kSimAscNoMedium = 0x3A;

void PutLE32(uint8_t* bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

// The command carries the index high byte first, while Entry stores it low byte first: index
// 0x0102 arrives as 01 02 and is listed as 02 01.
uint32_t IndexOf(const uint8_t* cdb)
{
    return uint32_t(cdb[4]) << 8 | cdb[5];
}

}   // namespace

CSimStorage::CSimStorage(CSimBack& back) : fBack(back) {}

std::vector<sSimStorageFile> CSimStorage::MakeFiles(uint32_t count)
{
    std::vector<sSimStorageFile> files(count);
    // Names count from 1 and everything else from 0: i = 2 gives CF000003.TIF, id 0x1022, size
    // 1008192 and last byte 0xA2. The last byte wraps to 0 at i = 96.
    for (uint32_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "\\DCIM\\CF%06u.TIF", i + 1);
        files[i].fName = name;
        files[i].fId = 0x1000 + i * 17;
        files[i].fSize = 1000000 + i * 4096;
        files[i].fLastByte = uint8_t(0xA0 + i);
    }
    return files;
}

void CSimStorage::SetFiles(const std::vector<sSimStorageFile>& files)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // The copies share their image data with the caller's list, so putting back a list taken from
    // Files() lets reads in progress find their file again.
    fFiles = files;
    fCardPresent = true;
    Mirror();
}

std::vector<sSimStorageFile> CSimStorage::Files() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fFiles;
}

bool CSimStorage::CardPresent() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fCardPresent;
}

uint32_t CSimStorage::EntrySize() const
{
    if (fBack.Config().fGeneration == eSimGeneration::kX1006)
        return 57;
    return fBack.FirmwareRevision() >= 134 ? 49 : 48;
}

// Bytes 0-3 the attribute word, 4-7 the id, 8-11 the size, 12-13 the index, the path at 20 (at 28
// in 57-byte entries), the last byte of a longer entry its own.
std::vector<uint8_t> CSimStorage::Entry(uint32_t index) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    if (index >= fFiles.size())
        return {};
    const sSimStorageFile& file = fFiles[index];
    const uint32_t size = EntrySize();
    std::vector<uint8_t> entry(size, 0);
    entry[0] = file.fAttribute;
    PutLE32(entry.data() + 4, file.fId);
    PutLE32(entry.data() + 8, file.fSize);
    entry[12] = uint8_t(index);
    entry[13] = uint8_t(index >> 8);
    const uint32_t pathAt = size == 57 ? 28 : 20;
    // The path gets 28 bytes in a 57-byte entry (28 to 55) and 24 in the shorter ones (20 to 43).
    // A longer path is cut off, which keeps it clear of the entry's last byte.
    const uint32_t pathRoom = (size == 57 ? size - 1 : 44) - pathAt;
    std::memcpy(entry.data() + pathAt, file.fName.data(), std::min<size_t>(file.fName.size(), pathRoom));
    if (size > 48)
        entry[size - 1] = file.fLastByte;
    return entry;
}

void CSimStorage::OverstateFileCount(uint16_t count)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // Only the page value changes; directory reads still go by fFiles, and the next Mirror
    // overwrites the claim.
    SimAux(fBack).fDisk.fFileCount = count;
}

void CSimStorage::RemoveCardWhileListing(uint32_t afterBytes)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    // With `afterBytes` 512, a read of bytes 0 to 511 still succeeds, and the first read ending
    // beyond 512 takes the card away.
    fRemovalArmed = true;
    fRemovalAfter = afterBytes;
}

void CSimStorage::SetTetherReadiness(uint32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fTetherReadinessMs = ms;
}

uint32_t CSimStorage::TetherCount() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fTetherCount;
}

uint32_t CSimStorage::DirectoryBytes() const
{
    return uint32_t(fFiles.size()) * EntrySize();
}

// Call this after every change to fFiles or fCardPresent, or the pages go on showing the old card.
// Bit 0 of the card flags set here is the one CSimStatus reads for its card bit.
void CSimStorage::Mirror()
{
    sSimAuxState& aux = SimAux(fBack);
    // The page's count has 16 bits, so it stops at 65535 rather than wrapping; the card page's
    // storage value below keeps the 32-bit count.
    aux.fDisk.fFileCount = uint16_t(std::min<size_t>(fFiles.size(), UINT16_MAX));
    aux.fCard.fFlags[0] = fCardPresent ? 1 : 0;
    // Summed in 64 bits because the sizes together can exceed 32. Kilobytes round down: files of
    // 1000000 and 1004096 bytes give 1957.
    uint64_t bytes = 0;
    for (const sSimStorageFile& file : fFiles)
        bytes += file.fSize;
    aux.fCard.fStorageValues[0] = uint32_t(fFiles.size());
    aux.fCard.fStorageValues[1] = uint32_t(bytes / 1024);
}

void CSimStorage::Register()
{
    Mirror();

    // The directory, entry after entry from address 0.
    fBack.RegisterReadSelector(kDirectorySelector, [this](CSimBack&, uint32_t address, uint8_t* bytes,
                                                          uint32_t length) {
        // Widened to 64 bits so that a high address plus the length cannot wrap round and pass the
        // range check.
        const uint64_t end = uint64_t(address) + length;
        // Checked ahead of the range, so the read that triggers the removal reports the missing
        // medium even if it also runs past the directory. Disarming makes it happen once; later
        // reads fail on fCardPresent.
        if (fRemovalArmed && end > fRemovalAfter) {
            fRemovalArmed = false;
            fCardPresent = false;
            fFiles.clear();
            Mirror();
            return sSimReply::Check(kSimSenseNotReady, kSimAscNoMedium);
        }
        if (!fCardPresent)
            return sSimReply::Check(kSimSenseNotReady, kSimAscNoMedium);
        const uint32_t directory = DirectoryBytes();
        // Hosts read whole blocks: three 49-byte entries make 147 bytes, yet reads up to 512 are
        // served, with zeros after the entries. An empty directory rounds to 0, so a read of one
        // byte or more is refused.
        if (end > (uint64_t(directory) + 511) / 512 * 512)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscOutOfRange);
        const uint32_t size = EntrySize();
        std::memset(bytes, 0, length);
        // A read may start or end inside an entry. With 49-byte entries, address 512 falls in
        // entry 10 at byte 22, so the first pass copies 27 bytes and the next starts at entry 11.
        for (uint32_t at = 0; at < length && address + at < directory;) {
            const uint32_t position = address + at;
            const std::vector<uint8_t> entry = Entry(position / size);
            const uint32_t from = position % size;
            const uint32_t n = std::min(size - from, length - at);
            std::memcpy(bytes + at, entry.data() + from, n);
            at += n;
        }
        return sSimReply::Good(length);
    });

    // {0xE2, 0, 0, 0, index high, index low, 0, 0, 0, 0}
    fBack.RegisterCommand(kOpDeleteImage, [this](CSimBack&, const sSimRequest& request) {
        if (request.fCdbLength < 10)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        if (!fCardPresent)
            return sSimReply::Check(kSimSenseNotReady, kSimAscNoMedium);
        const uint32_t index = IndexOf(request.fCdb);
        if (index >= fFiles.size())
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        // Later files move down one index, so a host deleting several by index has to go from the
        // highest down or list again.
        fFiles.erase(fFiles.begin() + index);
        Mirror();
        return sSimReply::Good(0);
    });

    // {0xE5, 0, 0, attribute, index high, index low, 0, 0, 0, 0}; no data moves.
    fBack.RegisterCommand(kOpImageAttribute, [this](CSimBack&, const sSimRequest& request) {
        if (request.fCdbLength < 10)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        if (!fCardPresent)
            return sSimReply::Check(kSimSenseNotReady, kSimAscNoMedium);
        const uint32_t index = IndexOf(request.fCdb);
        if (index >= fFiles.size())
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        // No Mirror is needed, as the pages carry no attributes; the next directory read builds
        // its entries afresh and shows the new value.
        fFiles[index].fAttribute = request.fCdb[3];
        return sSimReply::Good(0);
    });

    // The tether as the back already answers it, and the switch of the storage on a new mode.
    const SimCommandHandler tether = fBack.CommandHandler(kOpTether);
    fBack.RegisterCommand(kOpTether, [this, tether](CSimBack& back, const sSimRequest& request) {
        const sSimReply reply = tether ? tether(back, request) : sSimReply::Good(0);
        // A refused tether command is neither counted nor taken as a mode change.
        if (reply.fStatus != kScsiStatusGood)
            return reply;
        ++fTetherCount;
        // The mode is read after the wrapped handler has run, so it reflects this command. It has
        // to be compared before fTetherMode is overwritten; the initial -1 makes the first
        // accepted mode other than -1 count as a change.
        const int32_t mode = back.Tether().fCode;
        if (mode != fTetherMode && fTetherReadinessMs > 0)
            back.SetBusyFor(fTetherReadinessMs);
        fTetherMode = mode;
        return reply;
    });
    RegisterImageReads();
}

// ---- Image files with their data ----

namespace {

constexpr uint32_t kImageContinuation = 0x10000000u;
constexpr uint8_t kSelectorWholeFile = 7;
constexpr uint8_t kSelectorFirstBlock = 8;
constexpr uint8_t kSelectorSelectedImage = 9;
constexpr uint8_t kSelectorNextBlock = 13;
constexpr uint8_t kSenseMediumError = 3;
constexpr uint8_t kAscUnrecoveredRead = 0x11;

// `length` bytes of `data` from `offset`, zeros past its end.
void ServeImage(const std::vector<uint8_t>& data, uint64_t offset, uint8_t* bytes, uint32_t length)
{
    if (!bytes || length == 0)
        return;
    std::memset(bytes, 0, length);
    if (offset < data.size())
        std::memcpy(bytes, data.data() + offset, std::min<uint64_t>(length, data.size() - offset));
}

}   // namespace

void CSimStorage::AddImage(const std::string& name, std::vector<uint8_t> bytes, uint64_t uniqueId)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    sSimStorageFile file;
    file.fName = "\\DCIM\\" + name;
    file.fId = 0x1000 + uint32_t(fFiles.size()) * 17;
    // The size has to be taken before `bytes` is moved into the shared data below.
    file.fSize = uint32_t(bytes.size());
    file.fLastByte = uint8_t(0xA0 + fFiles.size());
    // Each call allocates its own vector, and reads compare the pointers, so two files with
    // identical contents remain distinct.
    file.fData = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    file.fUniqueId = uniqueId;
    fFiles.push_back(file);
    fCardPresent = true;
    Mirror();
}

void CSimStorage::AddSceneImages(uint32_t first, uint32_t count, const std::string& extension)
{
    // Capture numbers start at 0 and file names at 1: capture 0 becomes CF000001.
    for (uint32_t n = first; n < first + count; ++n) {
        const sCaptureResult capture = fBack.ExpectedCapture(n);
        char name[32];
        std::snprintf(name, sizeof name, "CF%06u.%s", n + 1, extension.c_str());
        AddImage(name, capture.fBytes, capture.fCaptureId);
    }
}

std::vector<uint8_t> CSimStorage::ImageData(uint32_t index) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    const std::vector<uint8_t>* data = DataOf(index);
    // Returns a copy, which stays valid after the lock is released even if the file is then
    // deleted.
    return data ? *data : std::vector<uint8_t>();
}

uint64_t CSimStorage::ImageUniqueId(uint32_t index) const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return index < fFiles.size() && fFiles[index].fData ? fFiles[index].fUniqueId : 0;
}

void CSimStorage::SetSelectionSupported(bool supported)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fSelectionSupported = supported;
}

int32_t CSimStorage::SelectImage(uint32_t idLow, uint32_t idHigh)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    if (!fSelectionSupported)
        return -8;
    // idHigh 1 and idLow 2 make 0x100000002. The first file with the id wins, and a failed
    // selection leaves the previous one in place.
    const uint64_t id = uint64_t(idHigh) << 32 | idLow;
    for (const sSimStorageFile& file : fFiles) {
        if (file.fData && file.fUniqueId == id) {
            fSelected = file.fData;
            // Setting fCurrent as well lets selector 13 go on with the selected file, and keeps
            // selector 9 from resetting the cursor again.
            fCurrent = file.fData;
            fCursor = 0;
            return 0;
        }
    }
    return -2;
}

std::vector<CSimStorage::sDataRead> CSimStorage::DataReads() const
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    return fDataReads;
}

void CSimStorage::FailDataReadAfter(uint32_t count)
{
    std::lock_guard<std::recursive_mutex> lock(fBack.Mutex());
    fFailAfter = count;
}

// The pointer is borrowed from the file, so use it only while the back's mutex is held and the
// list is unchanged.
const std::vector<uint8_t>* CSimStorage::DataOf(uint32_t index) const
{
    return index < fFiles.size() ? fFiles[index].fData.get() : nullptr;
}

// Compares the pointer, not the index or the contents: a file that moved down is still found,
// while a deleted one ends the read even though the shared pointer keeps its bytes alive.
const std::vector<uint8_t>* CSimStorage::StillOnCard(const tFileData& data) const
{
    if (!data)
        return nullptr;
    for (const sSimStorageFile& file : fFiles)
        if (file.fData == data)
            return data.get();
    return nullptr;
}

uint32_t CSimStorage::IndexOfData(const tFileData& data) const
{
    for (size_t i = 0; i < fFiles.size(); ++i)
        if (data && fFiles[i].fData == data)
            return uint32_t(i);
    return UINT32_MAX;
}

bool CSimStorage::HasImageData() const
{
    return std::any_of(fFiles.begin(), fFiles.end(), [](const sSimStorageFile& file) { return file.fData != nullptr; });
}

// -1 means no fault is set. With a count of 2, two calls take it to 1 and 0 and pass; the third
// finds 0, fails and disarms. Each call uses up one read, so callers ask only once the read is
// otherwise valid.
bool CSimStorage::TakeDataFault()
{
    if (fFailAfter < 0)
        return false;
    if (fFailAfter-- > 0)
        return false;
    fFailAfter = -1;
    return true;
}

void CSimStorage::RegisterImageReads()
{
    // Selector 7: a file whole, its first block at the file's index.
    const SimReadHandler wholeFile = fBack.ReadSelectorHandler(kSelectorWholeFile);
    fBack.RegisterReadSelector(kSelectorWholeFile, [this, wholeFile](CSimBack& back, uint32_t address,
                                                                      uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        // One file with data switches the selector over for the whole card: a file without data is
        // then refused instead of going to the earlier handler.
        if (!HasImageData())
            return wholeFile ? wholeFile(back, address, bytes, length) : sSimReply::Good(0);
        uint64_t offset = 0;
        // Address 0x10000200 goes on at offset 512 of the remembered file. A smaller address is an
        // index and picks the file anew; an index past the end clears it, so the read is refused.
        if (address >= kImageContinuation)
            offset = address - kImageContinuation;
        else
            fWholeFile = address < fFiles.size() ? fFiles[address].fData : nullptr;
        const std::vector<uint8_t>* data = StillOnCard(fWholeFile);
        if (!data)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        ServeImage(*data, offset, bytes, length);
        return sSimReply::Good(length);
    });

    // Selector 8: a capture's first block at the file's index; selector 13 its further blocks.
    const SimReadHandler firstBlock = fBack.ReadSelectorHandler(kSelectorFirstBlock);
    fBack.RegisterReadSelector(kSelectorFirstBlock, [this, firstBlock](CSimBack& back, uint32_t address,
                                                                        uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        if (!HasImageData())
            return firstBlock ? firstBlock(back, address, bytes, length) : sSimReply::Good(0);
        const std::vector<uint8_t>* data = DataOf(address);
        if (!data)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        // Tested before any state changes, so a failed read leaves fCurrent, the cursor and the
        // record as they were.
        if (TakeDataFault())
            return sSimReply::Check(kSenseMediumError, kAscUnrecoveredRead);
        fCurrent = fFiles[address].fData;
        // The cursor moves by the length asked for, even past the end of the data, where
        // ServeImage returns zeros.
        fCursor = length;
        fDataReads.push_back(sDataRead{kSelectorFirstBlock, address, length});
        ServeImage(*data, 0, bytes, length);
        return sSimReply::Good(length);
    });
    const SimReadHandler nextBlock = fBack.ReadSelectorHandler(kSelectorNextBlock);
    fBack.RegisterReadSelector(kSelectorNextBlock, [this, nextBlock](CSimBack& back, uint32_t address,
                                                                      uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        if (!HasImageData())
            return nextBlock ? nextBlock(back, address, bytes, length) : sSimReply::Good(0);
        const std::vector<uint8_t>* data = StillOnCard(fCurrent);
        if (!data)
            return sSimReply::Check(kSimSenseIllegalRequest, kSimAscInvalidField);
        // Answered ahead of the fault check, so an empty read does not use up the fault count.
        if (length == 0)
            return sSimReply::Good(0);
        if (TakeDataFault())
            return sSimReply::Check(kSenseMediumError, kAscUnrecoveredRead);
        // Address 0x10008000 reads at 0x8000; without bit 28 the read starts at the cursor. Either
        // way the cursor ends up behind this block, so the two styles can be mixed.
        const uint32_t offset = address & kImageContinuation ? address & ~kImageContinuation : fCursor;
        fCursor = offset + length;
        fDataReads.push_back(sDataRead{kSelectorNextBlock, IndexOfData(fCurrent), length});
        ServeImage(*data, offset, bytes, length);
        return sSimReply::Good(length);
    });

    // Selector 9: the selected file at the back's cursor.
    const SimReadHandler selected = fBack.ReadSelectorHandler(kSelectorSelectedImage);
    fBack.RegisterReadSelector(kSelectorSelectedImage, [this, selected](CSimBack& back, uint32_t address,
                                                                         uint8_t* bytes, uint32_t length) {
        std::lock_guard<std::recursive_mutex> lock(back.Mutex());
        const std::vector<uint8_t>* data = StillOnCard(fSelected);
        // With no selection, a selected file that has been deleted, or no length, the earlier
        // handler answers.
        if (!data || length == 0)
            return selected ? selected(back, address, bytes, length) : sSimReply::Good(0);
        if (TakeDataFault())
            return sSimReply::Check(kSenseMediumError, kAscUnrecoveredRead);
        // The cursor is shared with selectors 8 and 13. If they moved on to another file, its
        // position means nothing here and the selected file starts again at 0; on the same file
        // the read carries on. The address plays no part.
        if (fCurrent != fSelected) {
            fCurrent = fSelected;
            fCursor = 0;
        }
        const uint32_t offset = fCursor;
        fCursor += length;
        fDataReads.push_back(sDataRead{kSelectorSelectedImage, IndexOfData(fSelected), length});
        ServeImage(*data, offset, bytes, length);
        return sSimReply::Good(length);
    });
}
