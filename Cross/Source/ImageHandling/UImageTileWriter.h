#pragma once
// The tile store of a raw file: small processed 16-bit RGB images ("tiles", named by the keys of
// the processed-tile controller) kept in the private tag 50461 of the file's first directory,
// so that work done for a file survives closing it. The tag's data, in the file's byte order,
// counted from its first byte:
//
//     0        version (16-bit, 1)
//     2        tile count N (16-bit)
//     4        N entries of 24 bytes: name offset, name length, block offset, width, height
//              (32-bit each), channels (16-bit, 3), bytes per sample (16-bit, 2)
//     4 + 24N  the names in entry order, without terminators
//     D        the tile blocks in entry order: the magic 0xCAFE4711, then width x height x 3
//              samples of 16 bits; D is the end of the names rounded up to 4 bytes
//
// and unused space (zeros) up to the block size, which grows in steps of 131,072 bytes.
// A writer lives for one load or store pass over one open document.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageFileDirectory;
class CStream;

class CImageTileWriter {
public:
    static constexpr uint16_t kVersion = 1;
    static constexpr uint32_t kMagic = 0xCAFE4711;
    static constexpr uint32_t kEntryBytes = 24;
    static constexpr uint16_t kChannels = 3;
    static constexpr uint16_t kBytesPerSample = 2;

    // Reads the store's directory from the tree, which may be null.
    explicit CImageTileWriter(CImageFileDirectory* tree);
    CImageTileWriter(const CImageTileWriter&) = delete;
    CImageTileWriter& operator=(const CImageTileWriter&) = delete;
    virtual ~CImageTileWriter();

    // The budget of tile bytes one writer accepts, 2 MiB.
    static uint32_t MaxTileBytes() { return 0x200000; }
    // The tag's byte count for a content of `total` bytes: the next multiple of 131,072 above it.
    static uint32_t BlockSize(uint32_t total);

    // Takes the entries of the tree's tag 50461. A damaged store gives no entries, and an entry
    // that is not a 16-bit RGB tile lying wholly inside the tag within the budget reads as a
    // tile without name.
    void ReadDirectory(CImageFileDirectory* tree);
    uint32_t GetTileCount() const { return uint32_t(fEntries.size()); }
    // Empty past the end.
    std::string GetTileName(uint32_t index) const;
    // The tile's name with its size, and its width x height x 3 samples into a non-null
    // destination; an empty name (and a size of 0 x 0 when the index is past the end or the
    // tile is unreadable) when the tile cannot be read.
    std::string GetTile(uint16_t index, uint16_t* destination, uint32_t& width, uint32_t& height);
    // Reads every stored tile's pixels, once.
    void LoadAll();
    // Offers a 16-bit RGB tile for the position. True when the stored content changed.
    bool AddTile(uint16_t index, const std::string& name, const uint16_t* pixels, uint32_t width, uint32_t height);
    // Keeps the tiles offered at their positions: rewrites the tag, or removes it when no tile
    // remains. The caller writes the tree afterwards.
    void Write(CImageFileDirectory* tree);

    uint32_t GetBytesAdded() const { return fBytesAdded; }

private:
    struct sEntry {
        uint32_t fNameOffset = 0;
        uint32_t fNameLength = 0;
        uint32_t fBlockOffset = 0;
        uint32_t fWidth = 0;
        uint32_t fHeight = 0;
        uint16_t fChannels = 0;
        uint16_t fBytesPerSample = 0;
        bool fInUse = false;
        bool fReadable = false;   // a stored entry that passed the checks
        std::string fName;
        std::unique_ptr<uint16_t[]> fPixels;
    };

    bool CheckEntry(const sEntry& entry, uint64_t tagSize) const;

    CStream* fTagStream = nullptr;   // the tree's stream; null without tag 50461
    uint32_t fBase = 0;
    uint32_t fBytesAdded = 0;
    bool fPixelsLoaded = false;
    std::vector<sEntry> fEntries;
};
