#pragma once
// The directory of the images on a camera back's own storage. It is filled from the storage's
// FAT (file entries of the image files), from a device list (a text file naming files that stand
// in for a device's images, held as image records), or from a transfer buffer of file entries;
// every operation serves the form whose array exists.
#include "UFileReference.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCamera;
class CRawImageFile;

// One image file of the storage's FAT; also the element of a transfer buffer.
struct sStorageFileEntry {
    uint32_t fAttributes = 0;       // bytes 0-3 of the directory entry, little-endian; byte 0 the attribute byte
    uint32_t fWord4 = 0;            // bytes 4-7
    uint32_t fFileSize = 0;         // bytes 8-11
    uint16_t fWord12 = 0;           // bytes 12-13
    uint8_t fBytes14[6] = {};       // bytes 14-19 as delivered
    char fPath[28] = {};            // upper case, '/' separators, zero-padded, unterminated at 28
    uint8_t fLastByte = 0;          // the entry's last byte when it has 49 bytes or more
    uint8_t fPadding[3] = {};
    uint32_t fFATPosition = 0;
    uint32_t fIdHigh = 0;           // the storage image's unique id, 0 until set
    uint32_t fIdLow = 0;
};
static_assert(sizeof(sStorageFileEntry) == 64, "a file entry is the 64 bytes of the transfer buffer");

// One image of a device list.
struct sStorageImageRecord {
    uint32_t fIdLow = 0;
    uint32_t fIdHigh = 0;
    int32_t fFirst = 0;
    int32_t fEnd = 0;               // first plus length
    int32_t fDataLocation = 0;
    int32_t fValue = 0;
    int32_t fKind = 0;              // 1 for an image
    uint8_t fMarked = 0;            // marked for deletion
    char fName[64] = {};            // folder, '/', the image name
    std::string fPath;              // the file that stands in for the image
};

// What GetEntryInfo answers: 48 bytes.
struct sStorageEntryInfo {
    int32_t fId = -1;
    int32_t fSize = 0;
    char fName[40] = {};            // at most 39 characters and a zero
};

class CX12_ImageDirectory {
public:
    static constexpr int32_t kVolumeNameLength = 32;
    static constexpr int32_t kTransferHeaderBytes = 36;

    CX12_ImageDirectory();
    // With a camera and a volume name (may be null); reads the storage.
    CX12_ImageDirectory(CCamera* camera, const char* volumeName);
    // With the other directory's camera and device; reads the storage.
    explicit CX12_ImageDirectory(const CX12_ImageDirectory* other);
    CX12_ImageDirectory(const CX12_ImageDirectory&) = delete;
    CX12_ImageDirectory& operator=(const CX12_ImageDirectory&) = delete;
    virtual ~CX12_ImageDirectory();

    // Reads the device list when its path is set, else the storage's FAT through the camera's
    // protocol object in connection mode 1; `clear` releases the entries first.
    void Update(int32_t unused, bool clear);
    void UpdateFromFAT();
    void ReadDeviceList();
    void Clear();
    int32_t GetCount() const { return fCount; }
    // Copies the volume name with its zero (room for kVolumeNameLength + 1).
    void GetVolumeName(char* name) const;
    void SetVolumeName(const char* name);
    // Replaces the file entries by a copy of `count` entries (a transfer buffer's after its
    // 36-byte head).
    void SetEntries(int32_t count, const sStorageFileEntry* entries);
    // The file entries (GetCount of them); null for a directory of image records.
    const sStorageFileEntry* GetEntries() const { return fEntries.get(); }
    // The id, size and name of an entry; id -1 when the index is not served.
    sStorageEntryInfo GetEntryInfo(int32_t index, bool withFolder);
    // The indices of the entries whose folder has that name; empty while record names load.
    std::vector<int32_t> GetImagesInFolder(const std::string& folder);
    // True when the index is not an image to list.
    bool IsSkipped(int32_t index) const;
    // The index of the image with the id halves, else by the name (and its stem with the image
    // extensions); -1 when none. `duplicate` tells whether an earlier record has the same id.
    int32_t FindImage(uint32_t idLow, uint32_t idHigh, const char* name, bool* duplicate = nullptr);
    // The index of a document's image: FindImage with the document's image unique id and file
    // name; -1 without a document.
    int32_t FindDocumentImage(CRawImageFile* document);
    int32_t FindByName(const char* name) const;
    // The path (or name) of the first entry of each folder, then that of the first entry outside
    // any folder when there is one.
    std::vector<std::string> GetFolders() const;
    void SetImageIds(int32_t index, uint32_t idLow, uint32_t idHigh);
    // Drops the entries and keeps the path: a device list to read, or none for the storage.
    void SetFileSpec(const CFileSpec& spec);
    const CFileSpec& GetFileSpec() const { return fFileSpec; }
    void SetImageAttribute(int32_t index, uint8_t value);
    // Deletes the image on the device and removes it; `markOnly` marks an image record instead.
    // False when nothing was done: a file entry the card no longer holds at its place (read again
    // first) is neither deleted nor removed.
    bool RemoveImage(int32_t index, bool markOnly);
    // Deletes the marked image records on the device and removes them.
    void PurgeMarkedImages();
    // Takes the images of those ids from the storage: nothing to transfer on this platform.
    int32_t TransferImages(const std::vector<uint64_t>&) { return 0; }
    int32_t GetDevice() const { return fDevice; }
    bool IsComplete() const { return fComplete; }

    // Operations of the record form that nothing calls today.
    int32_t AddImage(uint32_t idLow, uint32_t idHigh);
    void SetRecord(int32_t index, int32_t kind, int32_t first, int32_t length);
    std::unique_ptr<CX12_ImageDirectory> NewForRecord(int32_t index) const;
    bool GetRecord(int32_t index, sStorageImageRecord& record) const;
    void DeleteAllImages();
    void DeleteImagesOnDevice(const uint32_t* pairs, int32_t count);
    int32_t GetReservedValueA() const { return 0; }
    int32_t GetReservedValueB() const { return 0; }

    // The bad-sector file beside the back's calibration files.
    bool HasBadSectors(int32_t first, int32_t count) const;
    void AddBadSectors(int32_t first, int32_t count) const;

private:
    // Whether the card, read again, holds the file at the entry's place (same path and size).
    bool IsStillOnCard(const sStorageFileEntry& chosen) const;
    void ResetEntries();
    // Loads the names of the image records up to `last` (all for -1).
    void LoadRecordNames(int32_t last);
    // The name of "BadSectors.txt" in the calibration folder; empty without one.
    std::string BadSectorPath() const;

    CCamera* fCamera = nullptr;
    CFileSpec fFileSpec;
    int32_t fDevice = 0;
    char fVolumeName[kVolumeNameLength + 1] = {};
    int32_t fCount = 0;
    int32_t fCapacity = 0;
    bool fMarked = false;
    bool fComplete = true;
    int32_t fLoaded = 0;
    std::unique_ptr<sStorageFileEntry[]> fEntries;
    std::unique_ptr<sStorageImageRecord[]> fRecords;
};
