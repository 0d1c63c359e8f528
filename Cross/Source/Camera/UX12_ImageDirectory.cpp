#include "UX12_ImageDirectory.h"

#include "UCamera.h"
#include "UCameraHW.h"
#include "UDebugManager.h"
#include "URawImageFile.h"
#include "UStream.h"
#include "UStreamFactory.h"
#include "UX12_ImageData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr int32_t kPathBytes = 28;
constexpr int32_t kRecordNameBytes = 64;
// The FAT is delivered as one block of whole 512-byte units.
constexpr int32_t kFATSelector = 80;
// A block of the storage holding a file record, by its number.
constexpr int32_t kRecordNameSelector = 62;
constexpr int32_t kRecordNameBlockBytes = 2048;
// At most this many id pairs go to one delete of the device.
constexpr int32_t kDeleteBatch = 32;
// Attribute bits of a directory entry that is not a plain file.
constexpr uint8_t kNotAPlainFile = 0x1E;
constexpr const char* kImageExtensions[] = {".TIF", ".DNG", ".KVW"};
// FindImage tries a name's stem with these.
constexpr const char* kFindExtensions[] = {".RAW", ".TIF", ".DNG", ".KVW"};

uint32_t LittleEndian32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

bool IsNameCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The path of a FAT entry in its stored form: upper case, '/' separators. False when the path
// is not one to list: a character outside the name set, a separator after the extension, a
// second extension or no extension at all. A '.' with four more characters after it within the
// path is an ordinary character.
bool ParseFATPath(const uint8_t* raw, int32_t available, char* path, int32_t& extensionAt)
{
    const int32_t limit = std::min(available, kPathBytes);
    int32_t length = 0;
    while (length < limit && raw[length] != 0)
        ++length;
    extensionAt = -1;
    for (int32_t i = 0; i < length; ++i) {
        char c = char(raw[i]);
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        } else if (c == '\\' || c == '/') {
            if (extensionAt >= 0)
                return false;
            c = '/';
        } else if (c == '.') {
            if (length - i - 1 < 4) {
                if (extensionAt >= 0)
                    return false;
                extensionAt = i;
            }
        } else if (!IsNameCharacter(c)) {
            return false;
        }
        path[i] = c;
    }
    return extensionAt >= 0;
}

// The length of a stored path: up to its first zero or its 28 characters.
int32_t PathLength(const char* path)
{
    return int32_t(strnlen(path, kPathBytes));
}

// Copies text into a 40-byte name, cut to 39 characters and a zero.
void CopyName(char (&name)[40], const std::string& text)
{
    std::memset(name, 0, sizeof name);
    std::memcpy(name, text.data(), std::min(text.size(), sizeof name - 1));
}

}   // namespace

CX12_ImageDirectory::CX12_ImageDirectory() = default;

CX12_ImageDirectory::CX12_ImageDirectory(CCamera* camera, const char* volumeName) : fCamera(camera)
{
    if (fCamera && fCamera->GetHW())
        fDevice = fCamera->GetHW()->GetControllerSerial();
    SetVolumeName(volumeName);
    Update(0, true);
}

CX12_ImageDirectory::CX12_ImageDirectory(const CX12_ImageDirectory* other)
{
    if (other) {
        fCamera = other->fCamera;
        fDevice = other->fDevice;
    }
    Update(0, true);
}

CX12_ImageDirectory::~CX12_ImageDirectory() = default;

void CX12_ImageDirectory::Update(int32_t, bool clear)
{
    if (clear)
        Clear();
    if (!fFileSpec.GetPath().empty()) {
        ReadDeviceList();
        return;
    }
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    if (!hw || hw->GetConnectionMode(false) != 1)
        return;
    if (fVolumeName[0] == '\0')
        SetVolumeName("MorvaneCF");
    UpdateFromFAT();
}

void CX12_ImageDirectory::UpdateFromFAT()
{
    fCount = 0;
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    fCapacity = hw ? hw->GetStorageFileCount(true) : 0;
    if (fCapacity <= 0) {
        fCapacity = 0;
        fEntries.reset();
        return;
    }
    const int32_t entrySize = hw->GetDirectoryEntrySize();
    const int32_t pathAt = hw->IsZumkoGeneration() ? 28 : 20;
    if (entrySize <= pathAt || entrySize > int32_t(sizeof(sStorageFileEntry))) {
        DebugMessage("UpdateFromFAT: directory entries of %d bytes with the path at %d are not read", entrySize,
                     pathAt);
        Clear();
        fCapacity = 0;
        return;
    }
    const uint64_t blockLength = (uint64_t(fCapacity) * uint64_t(entrySize) + 511) / 512 * 512;
    const uint64_t slots = (blockLength + uint64_t(entrySize) - 1) / uint64_t(entrySize);
    if (blockLength > 0x7FFFFFFF) {
        DebugMessage("UpdateFromFAT: a FAT of %d entries is too large to read", fCapacity);
        Clear();
        fCapacity = 0;
        return;
    }
    // The block is read into the end of the entries' own allocation: entry i is written over
    // the bytes of entries before it, never over those of a later one.
    fEntries.reset();
    std::unique_ptr<sStorageFileEntry[]> entries(new sStorageFileEntry[slots + 8]);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(entries.get());
    const uint64_t blockAt = ((64 - uint64_t(entrySize)) * slots + 7) / 8 * 8;
    if (const int32_t status = hw->ReadDataBlock(kFATSelector, bytes + blockAt, int32_t(blockLength), 0, 0);
        status != 0) {
        // Nothing of the buffer is taken for entries: the directory lists nothing.
        DebugMessage("UpdateFromFAT: reading the FAT of %d entries failed (%d)", fCapacity, status);
        Clear();
        fCapacity = 0;
        return;
    }
    int32_t count = 0;
    for (int32_t i = 0; i < fCapacity; ++i) {
        uint8_t raw[64];
        std::memcpy(raw, bytes + blockAt + uint64_t(i) * uint64_t(entrySize), size_t(entrySize));
        sStorageFileEntry entry;
        entry.fAttributes = LittleEndian32(raw);
        entry.fWord4 = LittleEndian32(raw + 4);
        entry.fFileSize = LittleEndian32(raw + 8);
        entry.fWord12 = uint16_t(raw[12] | raw[13] << 8);
        std::memcpy(entry.fBytes14, raw + 14, sizeof entry.fBytes14);
        entry.fLastByte = entrySize >= 49 ? raw[entrySize - 1] : 0;
        entry.fFATPosition = uint32_t(i);
        if (raw[0] & kNotAPlainFile) {
            std::fprintf(stderr, "UpdateFromFAT() file%d has attribute 0x%x\n", i, entry.fAttributes);
            continue;
        }
        if (raw[pathAt] != '\\')
            std::fprintf(stderr, "UpdateFromFAT() file%d has attribute 0x%x\n", i, entry.fAttributes);
        int32_t extensionAt = -1;
        if (!ParseFATPath(raw + pathAt, entrySize - pathAt, entry.fPath, extensionAt))
            continue;
        bool taken = false;
        for (int32_t j = 0; j < count && !taken; ++j)
            taken = std::memcmp(entries[j].fPath, entry.fPath, kPathBytes) == 0;
        if (taken)
            continue;
        const char* extension = entry.fPath + extensionAt;
        const int32_t extensionLength = PathLength(entry.fPath) - extensionAt;
        const bool image = extensionLength == 4 && std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                                                               [&](const char* known) {
                                                                   return std::memcmp(extension, known, 4) == 0;
                                                               });
        if (image)
            std::memcpy(&entries[count++], &entry, sizeof entry);
    }
    fEntries = std::move(entries);
    fCount = count;
}

void CX12_ImageDirectory::ReadDeviceList()
{
    if (!gStreamFactory)
        return;
    CFileSpec listSpec = fFileSpec;
    listSpec.SetAccessMode(CFileSpec::kAccessReadOnly);
    std::unique_ptr<CStream> list(gStreamFactory->OpenStream(listSpec));
    if (!list)
        return;
    std::string text(list->GetSize(), '\0');
    text.resize(size_t(std::max(list->ReadBytes(text.data(), int32_t(text.size())), 0)));
    list.reset();

    fDevice = 0;
    std::vector<std::string> names;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find_first_of("\t\n\r", at), text.size());
        const std::string token = text.substr(at, end - at);
        at = end + 1;
        if (token.rfind("DEVICE=", 0) == 0)
            fDevice = int32_t(std::strtol(token.c_str() + 7, nullptr, 10));
        else if (token.rfind("NAME=", 0) == 0)
            names.push_back(token.substr(5));
    }

    fRecords.reset(new sStorageImageRecord[std::max<size_t>(names.size(), 1)]);
    fCount = 0;
    for (const std::string& name : names) {
        CFileSpec spec = fFileSpec;
        spec.SetPath(name);
        spec.SetAccessMode(CFileSpec::kAccessReadOnly);
        std::unique_ptr<CStream> file(gStreamFactory->OpenStream(spec));
        if (!file)
            continue;
        file->SetByteOrder(true);
        const uint32_t idLow = file->ReadUInt32();
        const uint32_t idHigh = file->ReadUInt32();
        const int32_t location = file->ReadInt32();
        const int32_t value = file->ReadInt32();
        const int32_t first = file->ReadInt32();
        const int32_t length = file->ReadInt32();
        if (location <= 0)
            continue;
        sStorageImageRecord& record = fRecords[fCount++];
        record.fIdLow = idLow;
        record.fIdHigh = idHigh;
        record.fFirst = first;
        record.fEnd = int32_t(uint32_t(first) + uint32_t(length));
        record.fDataLocation = location;
        record.fValue = value;
        record.fKind = 1;
        record.fMarked = 0;
        record.fPath = spec.GetFullPath();
    }
    // The names come from the storage when they are first asked for.
    fLoaded = 0;
    fComplete = fCount == 0;
}

void CX12_ImageDirectory::Clear()
{
    fEntries.reset();
    fRecords.reset();
    fCount = 0;
    fComplete = true;
    fLoaded = 0;
}

void CX12_ImageDirectory::GetVolumeName(char* name) const
{
    std::memcpy(name, fVolumeName, sizeof fVolumeName);
}

void CX12_ImageDirectory::SetVolumeName(const char* name)
{
    std::memset(fVolumeName, 0, sizeof fVolumeName);
    if (name)
        std::memcpy(fVolumeName, name, strnlen(name, kVolumeNameLength));
}

void CX12_ImageDirectory::SetEntries(int32_t count, const sStorageFileEntry* entries)
{
    count = entries ? std::max(count, 0) : 0;
    fEntries.reset(new sStorageFileEntry[size_t(count) + 1]);
    std::copy(entries, entries + count, fEntries.get());
    fCount = fCapacity = count;
}

sStorageEntryInfo CX12_ImageDirectory::GetEntryInfo(int32_t index, bool withFolder)
{
    sStorageEntryInfo info;
    if (fRecords && !fComplete)
        LoadRecordNames(-1);
    if (index < 0 || index >= fCount)
        return info;
    if (fEntries) {
        const sStorageFileEntry& entry = fEntries[index];
        info.fId = int32_t(entry.fFATPosition);
        info.fSize = int32_t(entry.fFileSize);
        const std::string path(entry.fPath, size_t(PathLength(entry.fPath)));
        if (withFolder) {
            std::string volume;
            for (int32_t i = 0; i < kVolumeNameLength && IsNameCharacter(fVolumeName[i]); ++i)
                volume += fVolumeName[i] >= 'a' && fVolumeName[i] <= 'z' ? char(fVolumeName[i] - 'a' + 'A')
                                                                         : fVolumeName[i];
            CopyName(info.fName, volume + path);
        } else {
            const size_t slash = path.find_last_of('/');
            CopyName(info.fName, slash == std::string::npos ? path : path.substr(slash + 1));
        }
    } else if (fRecords && fComplete) {
        const sStorageImageRecord& record = fRecords[index];
        info.fId = index;
        info.fSize = record.fEnd;
        const std::string name(record.fName, strnlen(record.fName, kRecordNameBytes));
        if (withFolder) {
            CopyName(info.fName, name);
        } else {
            // After the last '/' that has a character after it.
            const size_t slash = name.size() > 1 ? name.find_last_of('/', name.size() - 2) : std::string::npos;
            CopyName(info.fName, slash == std::string::npos ? name : name.substr(slash + 1));
        }
    }
    return info;
}

std::vector<int32_t> CX12_ImageDirectory::GetImagesInFolder(const std::string& folder)
{
    std::vector<int32_t> found;
    if (fRecords && !fComplete) {
        LoadRecordNames(fCount - 1);
        return found;
    }
    for (int32_t i = 0; i < fCount; ++i) {
        std::string name = GetEntryInfo(i, true).fName;
        const size_t slash = name.find_last_of('/');
        if (slash == std::string::npos)
            continue;
        name.resize(slash);
        const size_t parent = name.find_last_of('/');
        if ((parent == std::string::npos ? name : name.substr(parent + 1)) == folder)
            found.push_back(i);
    }
    return found;
}

bool CX12_ImageDirectory::IsSkipped(int32_t index) const
{
    if (fEntries)
        return false;
    return index < 0 || index >= fCount || !fRecords || fRecords[index].fKind != 1;
}

int32_t CX12_ImageDirectory::FindImage(uint32_t idLow, uint32_t idHigh, const char* name, bool* duplicate)
{
    if (duplicate)
        *duplicate = false;
    int32_t found = -1;
    if (fRecords) {
        for (int32_t i = fCount - 1; i >= 0 && found < 0; --i)
            if (fRecords[i].fIdLow == idLow && fRecords[i].fIdHigh == idHigh)
                found = i;
        if (found >= 0 && duplicate)
            for (int32_t i = 0; i < found && !*duplicate; ++i)
                *duplicate = fRecords[i].fIdLow == idLow && fRecords[i].fIdHigh == idHigh;
    } else if (fEntries && idLow != 0 && idHigh != 0) {
        for (int32_t i = fCount - 1; i >= 0 && found < 0; --i)
            if (fEntries[i].fIdLow == idLow && fEntries[i].fIdHigh == idHigh)
                found = i;
    }
    if (found < 0 && fEntries && name) {
        found = FindByName(name);
        const std::string stem(name, strcspn(name, "."));
        for (size_t k = 0; found < 0 && k < std::size(kFindExtensions); ++k)
            found = FindByName((stem + kFindExtensions[k]).c_str());
    }
    return found;
}

int32_t CX12_ImageDirectory::FindDocumentImage(CRawImageFile* document)
{
    if (!document)
        return -1;
    const uint64_t id = document->GetImageUniqueID();
    const std::string name = document->GetFileName();
    return FindImage(uint32_t(id), uint32_t(id >> 32), name.c_str());
}

int32_t CX12_ImageDirectory::FindByName(const char* name) const
{
    if (!fEntries || !name)
        return -1;
    const char* firstSlash = std::strchr(name, '/');
    const std::string wanted = firstSlash ? firstSlash : name;
    for (int32_t i = fCount - 1; i >= 0; --i) {
        const std::string path(fEntries[i].fPath, size_t(PathLength(fEntries[i].fPath)));
        if (firstSlash) {
            if (path == wanted)
                return i;
        } else {
            const size_t slash = path.find_last_of('/');
            if ((slash == std::string::npos ? path : path.substr(slash + 1)) == wanted)
                return i;
        }
    }
    return -1;
}

std::vector<std::string> CX12_ImageDirectory::GetFolders() const
{
    std::vector<std::string> folders;
    if (fRecords && !fComplete)
        return folders;
    std::vector<size_t> folderLengths;
    std::string outside;
    bool hasOutside = false;
    for (int32_t i = 0; i < fCount; ++i) {
        const std::string name = fEntries ? std::string(fEntries[i].fPath, size_t(PathLength(fEntries[i].fPath)))
                                 : fRecords ? std::string(fRecords[i].fName, strnlen(fRecords[i].fName, kRecordNameBytes))
                                            : std::string();
        const size_t slash = name.find_last_of('/');
        if (slash == std::string::npos) {
            if (!hasOutside) {
                outside = name;
                hasOutside = true;
            }
            continue;
        }
        const size_t length = slash + 1;
        const bool listed = std::any_of(folders.begin(), folders.end(), [&](const std::string& other) {
            return other.compare(0, length, name, 0, length) == 0;
        });
        if (!listed)
            folders.push_back(name);
    }
    if (hasOutside && !folders.empty())
        folders.push_back(outside);
    return folders;
}

void CX12_ImageDirectory::SetImageIds(int32_t index, uint32_t idLow, uint32_t idHigh)
{
    if (!fEntries || index < 0 || index >= fCount)
        return;
    fEntries[index].fIdLow = idLow;
    fEntries[index].fIdHigh = idHigh;
}

void CX12_ImageDirectory::SetFileSpec(const CFileSpec& spec)
{
    ResetEntries();
    fFileSpec = spec;
}

void CX12_ImageDirectory::ResetEntries()
{
    Clear();
    fCapacity = 0;
    fMarked = false;
}

// The back numbers the files of its card by their place on it, as its directory lists them
// (every file, pictures or not), and its delete and attribute commands take that number. This
// list leaves out what is no picture, so an entry's own index here is not that number: its
// FAT position is.
void CX12_ImageDirectory::SetImageAttribute(int32_t index, uint8_t value)
{
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    if (fEntries && hw && index >= 0 && index < fCount)
        hw->SetImageAttribute(int32_t(fEntries[index].fFATPosition), value);
}

bool CX12_ImageDirectory::IsStillOnCard(const sStorageFileEntry& chosen) const
{
    const CX12_ImageDirectory now(this);
    const sStorageFileEntry* entries = now.GetEntries();
    for (int32_t i = 0; entries && i < now.GetCount(); ++i) {
        const sStorageFileEntry& entry = entries[i];
        if (entry.fFATPosition == chosen.fFATPosition)
            return entry.fFileSize == chosen.fFileSize && std::memcmp(entry.fPath, chosen.fPath, kPathBytes) == 0;
    }
    return false;
}

bool CX12_ImageDirectory::RemoveImage(int32_t index, bool markOnly)
{
    if (index < 0 || index >= fCount)
        return false;
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    if (fRecords) {
        sStorageImageRecord& record = fRecords[index];
        for (int32_t i = 0; i < fCount; ++i)
            if (i != index && fRecords[i].fIdLow == record.fIdLow && fRecords[i].fIdHigh == record.fIdHigh)
                return false;
        if (markOnly) {
            record.fMarked = 1;
            fMarked = true;
            return true;
        }
        if (hw)
            hw->DeleteImage(int32_t(record.fIdLow), int32_t(record.fIdHigh));
        std::move(fRecords.get() + index + 1, fRecords.get() + fCount, fRecords.get() + index);
        fRecords[--fCount] = sStorageImageRecord();
        if (fLoaded > index)
            --fLoaded;
    } else if (fEntries) {
        // The card may have changed since it was listed (a picture taken or deleted on the
        // back): the place is read again, and unless it still holds the chosen file (its path
        // and size) nothing is deleted.
        const sStorageFileEntry chosen = fEntries[index];
        if (hw) {
            if (!IsStillOnCard(chosen)) {
                DebugLog("CX12_ImageDirectory::RemoveImage, %.28s was not deleted: the card no longer holds it at "
                         "place %u",
                         chosen.fPath, chosen.fFATPosition);
                return false;
            }
            hw->DeleteImage(int32_t(chosen.fFATPosition), 0);
        }
        std::move(fEntries.get() + index + 1, fEntries.get() + fCount, fEntries.get() + index);
        --fCount;
        // The back moves the files after the deleted one down a place.
        for (int32_t i = 0; i < fCount; ++i)
            if (fEntries[i].fFATPosition > chosen.fFATPosition)
                --fEntries[i].fFATPosition;
    }
    return true;
}

void CX12_ImageDirectory::PurgeMarkedImages()
{
    if (!fRecords || !fMarked)
        return;
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    // The same order as RemoveImage: (id low, id high), the low half being what the device's
    // delete takes.
    std::vector<uint32_t> pairs;
    const auto flush = [&]() {
        if (hw && !pairs.empty())
            hw->DeleteImages(pairs.data(), int32_t(pairs.size() / 2));
        pairs.clear();
    };
    for (int32_t i = 0; i < fCount; ++i) {
        if (!fRecords[i].fMarked)
            continue;
        pairs.push_back(fRecords[i].fIdLow);
        pairs.push_back(fRecords[i].fIdHigh);
        if (int32_t(pairs.size()) == 2 * kDeleteBatch)
            flush();
    }
    flush();
    int32_t kept = 0;
    int32_t loadedKept = 0;
    for (int32_t i = 0; i < fCount; ++i) {
        if (fRecords[i].fMarked)
            continue;
        if (i < fLoaded)
            ++loadedKept;
        if (kept != i)
            fRecords[kept] = std::move(fRecords[i]);
        ++kept;
    }
    for (int32_t i = kept; i < fCount; ++i)
        fRecords[i] = sStorageImageRecord();
    fCount = kept;
    fLoaded = loadedKept;
    fMarked = false;
}

void CX12_ImageDirectory::LoadRecordNames(int32_t last)
{
    if (!fRecords)
        return;
    CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr;
    const sStorageRecord* storage = hw ? hw->GetStorageInfo() : nullptr;
    if (!storage || storage->fAllocationUnit == 0)
        return;
    const int32_t end = last < 0 ? fCount : std::min(last + 1, fCount);
    std::vector<uint8_t> block(kRecordNameBlockBytes);
    for (; fLoaded < end; ++fLoaded) {
        sStorageImageRecord& record = fRecords[fLoaded];
        // The record has no data area base of its own: block numbers count from 0.
        const uint32_t number = uint32_t(record.fDataLocation) / storage->fAllocationUnit;
        if (hw->ReadDataBlock(kRecordNameSelector, block.data(), kRecordNameBlockBytes, 0, number) != 0)
            continue;
        CX12_FileData file;
        if (!file.Unpack(block.data(), kRecordNameBlockBytes))
            continue;
        const std::string image(file.GetImageNamePtr(), strnlen(file.GetImageNamePtr(), 32));
        // A name like "ABC12P0034" files the image under "ABC12"; other names under "IB".
        size_t p = image.find_last_not_of("0123456789");
        std::string name;
        if (p != std::string::npos && image[p] == 'P' && p >= 1 && p + 1 < image.size())
            name = image.substr(0, p) + "/" + image;
        else
            name = "IB/" + image;
        std::memset(record.fName, 0, sizeof record.fName);
        std::memcpy(record.fName, name.data(), std::min(name.size(), sizeof record.fName - 1));
    }
    fComplete = fLoaded >= fCount;
}

int32_t CX12_ImageDirectory::AddImage(uint32_t idLow, uint32_t idHigh)
{
    if (fEntries)
        return -1;
    std::unique_ptr<sStorageImageRecord[]> records(new sStorageImageRecord[size_t(fCount) + 1]);
    for (int32_t i = 0; i < fCount; ++i)
        records[i] = std::move(fRecords[i]);
    records[fCount].fIdLow = idLow;
    records[fCount].fIdHigh = idHigh;
    records[fCount].fKind = 1;
    fRecords = std::move(records);
    return fCount++;
}

void CX12_ImageDirectory::SetRecord(int32_t index, int32_t kind, int32_t first, int32_t length)
{
    if (!fRecords || index < 0 || index >= fCount)
        return;
    fRecords[index].fKind = kind;
    fRecords[index].fFirst = first;
    fRecords[index].fEnd = int32_t(uint32_t(first) + uint32_t(length));
}

std::unique_ptr<CX12_ImageDirectory> CX12_ImageDirectory::NewForRecord(int32_t index) const
{
    if (!fRecords || index < 0 || index >= fCount || fRecords[index].fKind != 1)
        return nullptr;
    return std::make_unique<CX12_ImageDirectory>(this);
}

bool CX12_ImageDirectory::GetRecord(int32_t index, sStorageImageRecord& record) const
{
    if (!fRecords || index < 0 || index >= fCount)
        return false;
    record = fRecords[index];
    return true;
}

void CX12_ImageDirectory::DeleteAllImages()
{
    // From the last down, so that each removal leaves the indices still to come; a record whose
    // id another shares stays, as with RemoveImage.
    for (int32_t i = fCount - 1; i >= 0; --i)
        RemoveImage(i, false);
}

void CX12_ImageDirectory::DeleteImagesOnDevice(const uint32_t* pairs, int32_t count)
{
    if (CCameraHW* hw = fCamera ? fCamera->GetHW() : nullptr)
        hw->DeleteImages(pairs, count);
}

std::string CX12_ImageDirectory::BadSectorPath() const
{
    if (!fCamera)
        return std::string();
    const std::string folder = fCamera->GetCalibrationFolderSpec().GetPath();
    if (folder.empty())
        return std::string();
    return folder + (folder.back() == '/' ? "" : "/") + "BadSectors.txt";
}

bool CX12_ImageDirectory::HasBadSectors(int32_t first, int32_t count) const
{
    const std::string path = BadSectorPath();
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
    if (!file)
        return false;
    const int64_t low = first;
    const int64_t high = int64_t(first) + count;   // exclusive
    bool found = false;
    bool inNumber = false;
    bool rangeOpen = false;
    int64_t number = 0;
    int64_t rangeStart = 0;
    const auto finish = [&](int c) {
        // A number ends at `c`: it opens a range, closes one, or stands alone.
        if (rangeOpen) {
            if (rangeStart != 0 && number != 0 && number >= low && rangeStart < high)
                found = true;
            rangeOpen = false;
        } else if (c == '-') {
            rangeOpen = true;
            rangeStart = number;
        } else if (number != 0 && number >= low && number < high) {
            found = true;
        }
        inNumber = false;
        number = 0;
    };
    for (int c; !found && (c = std::fgetc(file)) != EOF && c != 0 && c <= 127;) {
        if (c >= '0' && c <= '9') {
            inNumber = true;
            number = std::min<int64_t>(number * 10 + (c - '0'), INT64_C(1) << 40);
        } else if (inNumber) {
            finish(c);
        }
    }
    if (inNumber && !found)
        finish(EOF);
    std::fclose(file);
    return found;
}

void CX12_ImageDirectory::AddBadSectors(int32_t first, int32_t count) const
{
    const std::string path = BadSectorPath();
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "a+");
    if (!file)
        return;
    if (count < 2)
        std::fprintf(file, " %d\n", first);
    else
        std::fprintf(file, " %d-%d\n", first, int32_t(int64_t(first) + count));
    std::fclose(file);
}
