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
#include <string>
#include <vector>

class CSimBack;

struct sSimStorageFile {
    std::string fName;        // the path as the card keeps it, e.g. "\DCIM\CF000001.TIF"
    uint32_t fId = 0;         // entry bytes 4-7
    uint32_t fSize = 0;       // entry bytes 8-11
    uint8_t fAttribute = 0;   // entry byte 0
    uint8_t fLastByte = 0;    // the last byte of 49- and 57-byte entries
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
};
