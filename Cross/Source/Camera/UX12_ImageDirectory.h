#pragma once
// The directory of the images on a camera's storage: its volume name and one entry per image
// (name, folder, image id halves, size).
// Stand-in: CX12_ImageDirectory keeps a list filled by SetEntries and reads no storage (Update keeps the list, TransferImages transfers nothing and answers 0, IsSkipped is false for every entry); replaced by the X12_ImageDirectory family.
#include "UFileReference.h"

#include <cstdint>
#include <string>
#include <vector>

struct sX12DirectoryEntry {
    std::string fName;     // the image's file name
    std::string fFolder;   // the folder on the storage that holds it
    uint32_t fIdHigh = 0;
    uint32_t fIdLow = 0;
    uint64_t fSize = 0;
};

class CX12_ImageDirectory {
public:
    CX12_ImageDirectory() = default;
    virtual ~CX12_ImageDirectory() = default;

    void SetEntries(std::vector<sX12DirectoryEntry> entries) { fEntries = std::move(entries); }
    // Reads the storage again; here the list stays as it is.
    int32_t Update() { return 0; }
    void Clear() { fEntries.clear(); }
    int32_t GetCount() const { return int32_t(fEntries.size()); }
    const std::string& GetVolumeName() const { return fVolumeName; }
    void SetVolumeName(const std::string& name) { fVolumeName = name; }
    // The entry at the index; false past the list.
    bool GetEntryInfo(int32_t index, sX12DirectoryEntry& entry) const;
    // The indexes of the entries in that folder, in order.
    std::vector<int32_t> GetImagesInFolder(const std::string& folder) const;
    // True for an index past the entries.
    bool IsSkipped(int32_t index) const { return index < 0 || index >= GetCount(); }
    // The index of the entry with that id, or of that name; -1 when none.
    int32_t FindImage(uint32_t idHigh, uint32_t idLow) const;
    int32_t FindByName(const std::string& name) const;
    bool RemoveImage(int32_t index);
    // Keeps the path and empties the list.
    void SetFileSpec(const CFileSpec& spec);
    const CFileSpec& GetFileSpec() const { return fFileSpec; }
    // Transfers nothing here.
    int32_t TransferImages(const std::vector<int32_t>&, const CFileSpec&) { return 0; }

private:
    std::string fVolumeName;
    CFileSpec fFileSpec;
    std::vector<sX12DirectoryEntry> fEntries;
};
