#pragma once
// The simulated back's card as the host lists and cleans it, and the tether switch.
//
// The card holds files in directory order. The directory read (selector 80) serves them as
// entries of the size the back's generation and firmware use (57 bytes on the newest generation,
// 49 from firmware revision 134, 48 before), the entries one after another from address 0; a read
// that reaches past the directory (rounded up to 512 bytes) is refused. 0xE2 deletes the file at
// the index of bytes 4-5, later files moving down; 0xE5 sets the attribute (entry byte 0) of the
// file at that index to byte 3. Every change of the files is mirrored into the pages: the logical
// disk's file count and the card page's first two storage values (file count, kilobytes used).
//
// The tether command (0xD1) keeps what the back's standard behaviour does with it; a command that
// changes the tether mode keeps the back busy for the readiness time while it switches its
// storage, a command that repeats the mode does not.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CSimBack;

struct sSimStorageFile {
    std::string fName;        // the path as the card keeps it, e.g. "\DCIM\CF000001.TIF"
    uint32_t fId = 0;         // entry bytes 4-7
    uint32_t fSize = 0;       // entry bytes 8-11
    uint8_t fAttribute = 0;   // entry byte 0
    uint8_t fLastByte = 0;    // the last byte of 49- and 57-byte entries
    // The file's contents and unique id when it holds a picture (AddImage). They belong to the
    // file, not to its place on the card: a file that moves down after a delete takes them along.
    std::shared_ptr<const std::vector<uint8_t>> fData;
    uint64_t fUniqueId = 0;
};

class CSimStorage {
public:
    explicit CSimStorage(CSimBack& back);
    CSimStorage(const CSimStorage&) = delete;
    CSimStorage& operator=(const CSimStorage&) = delete;

    // Registers selector 80, 0xE2, 0xE5 and the tether switch; after the standard pages.
    void Register();

    // `count` files "\DCIM\CF000001.TIF" on, with ids and sizes that follow from the index.
    static std::vector<sSimStorageFile> MakeFiles(uint32_t count);
    // A card holding these files (the card is inserted).
    void SetFiles(const std::vector<sSimStorageFile>& files);
    std::vector<sSimStorageFile> Files() const;
    bool CardPresent() const;

    // The entry size the back uses, and entry `index` as the back sends it (empty past the end).
    uint32_t EntrySize() const;
    std::vector<uint8_t> Entry(uint32_t index) const;

    // The logical-disk page claims `count` files whatever the card holds, until the files change.
    void OverstateFileCount(uint16_t count);
    // The card is taken out while the host reads the directory: the first directory read that
    // reaches past `afterBytes` fails (not ready, no medium), and the card and its files are gone.
    void RemoveCardWhileListing(uint32_t afterBytes);

    // Busy for `ms` after a tether command that changes the mode.
    void SetTetherReadiness(uint32_t ms);
    // The tether commands the back accepted.
    uint32_t TetherCount() const;

private:
    void Mirror();
    uint32_t DirectoryBytes() const;

    CSimBack& fBack;
    std::vector<sSimStorageFile> fFiles;
    bool fCardPresent = true;
    bool fRemovalArmed = false;
    uint32_t fRemovalAfter = 0;
    uint32_t fTetherReadinessMs = 0;
    uint32_t fTetherCount = 0;
    int32_t fTetherMode = -1;   // -1: no tether yet

    // ---- Image files with their data ----
    // The card's files can hold data, as the back keeps its pictures: selector 7 then serves a
    // file whole (the first block at the file's index, on device type 4 the further blocks at
    // 0x10000000 plus the offset), selector 8 a capture's first block at the file's index and
    // selector 13 its further blocks (at the read location with bit 28, or else at the back's own
    // cursor). With selection supported, a file selected by its unique id is served by selector 9
    // at the back's cursor; without it the host's selection answers -8. While no file holds data
    // these selectors serve what USimReads gives them.
public:
    // Appends a file "\DCIM\<name>" holding `bytes`, its unique id `uniqueId`.
    void AddImage(const std::string& name, std::vector<uint8_t> bytes, uint64_t uniqueId);
    // Appends the scene's captures first .. first + count - 1 as "\DCIM\CF<n>.<extension>"; their
    // unique ids are those the generator gives them.
    void AddSceneImages(uint32_t first, uint32_t count, const std::string& extension = "KVW");
    // The bytes of the file at `index` (empty without data).
    std::vector<uint8_t> ImageData(uint32_t index) const;
    uint64_t ImageUniqueId(uint32_t index) const;
    void SetSelectionSupported(bool supported);
    // The host's selection of the file with that unique id: 0, -8 without support, -2 when no
    // file has the id.
    int32_t SelectImage(uint32_t idLow, uint32_t idHigh);
    // The capture reads served (selectors 8, 13 and 9): selector, file index, length.
    struct sDataRead {
        uint8_t fSelector = 0;
        uint32_t fIndex = 0;
        uint32_t fLength = 0;
    };
    std::vector<sDataRead> DataReads() const;
    // The next data read of selector 8, 13 or 9 fails (a medium error) once `count` more have passed.
    void FailDataReadAfter(uint32_t count);

private:
    using tFileData = std::shared_ptr<const std::vector<uint8_t>>;
    void RegisterImageReads();
    // The data of the file at `index`; null when it holds none.
    const std::vector<uint8_t>* DataOf(uint32_t index) const;
    // The data a read goes on with, while its file is still on the card; null otherwise.
    const std::vector<uint8_t>* StillOnCard(const tFileData& data) const;
    // The index the file holding `data` has now (for the record of reads).
    uint32_t IndexOfData(const tFileData& data) const;
    bool HasImageData() const;
    bool TakeDataFault();

    bool fSelectionSupported = false;
    // The files the reads go on with, by their data (a delete moves the files after it down).
    tFileData fSelected;
    tFileData fWholeFile;           // the file selector 7 serves
    tFileData fCurrent;             // the file selectors 13 and 9 serve
    uint32_t fCursor = 0;
    std::vector<sDataRead> fDataReads;
    int64_t fFailAfter = -1;
};
