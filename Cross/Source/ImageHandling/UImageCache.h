#pragma once
// In-memory caches of pixel images addressed by 8-bit names. CImageCacheTemplate holds 16-bit or
// 8-bit images with a byte capacity, usage stamps, retain counts and least-used eviction (the
// workflow's previews and processed tiles, the raw document's 8-bit previews). CImageCache is
// the browser's two-tier thumbnail cache: small copies in a slab of fixed slots, the images as
// stored in a temporary file of fixed records. CImageCacheSimple is a plain locked map of
// private copies. Success is 0 and failure -1 where an operation answers a number.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CStream;
class CXMutex;

// One cached image: width x height pixels of `channels` interleaved samples, rows top to bottom.
template <class T>
class CImageCacheItem {
public:
    // With `adopt`, takes the caller's buffer (made with new T[]) and sets the caller's pointer to
    // null; otherwise copies width x height x channels samples from it. A buffer that cannot be
    // had leaves the item with null pixels and a size of 0.
    CImageCacheItem(uint32_t width, uint32_t height, T** pixels, uint32_t channels, int32_t tag, bool adopt);
    // A copy with its own pixels and no retains.
    CImageCacheItem(const CImageCacheItem& other);
    CImageCacheItem& operator=(const CImageCacheItem&) = delete;
    virtual ~CImageCacheItem();

    // width x height x channels x the sample size, in 32 bits.
    uint32_t GetByteSize() const;

    uint32_t fWidth = 0;
    uint32_t fHeight = 0;
    T* fPixels = nullptr;
    uint32_t fChannels = 0;
    uint32_t fStamp = 0;   // the cache's usage counter at the last use
    uint32_t fRetainCount = 0;
    int32_t fTag = 0;   // the caller's value, handed back by GetItem
};

template <class T>
class CImageCacheTemplate {
public:
    using tItems = std::map<std::string, CImageCacheItem<T>*>;

    // Takes the mutex (recursive; may be null). A capacity of 0 means no limit; default channels
    // serve AddItem calls that give 0.
    CImageCacheTemplate(const std::string& name, CXMutex* mutex, int16_t defaultChannels, uint32_t capacity);
    CImageCacheTemplate(const CImageCacheTemplate&) = delete;
    CImageCacheTemplate& operator=(const CImageCacheTemplate&) = delete;
    // Erases every item (a retained one is reported and left to its holders), then deletes the
    // mutex.
    virtual ~CImageCacheTemplate();

    // Stores an image under the name, replacing one held there, and makes room first when it
    // would take the cache past its capacity. 0, or -1 when its pixels could not be had.
    int32_t AddItem(const std::string& name, uint32_t width, uint32_t height, T** pixels, int32_t tag, int16_t channels,
                    bool adopt);
    bool Contains(const std::string& name);
    // Width and height (0 x 0 and -1 when the name is not held); the pixels into a non-null
    // destination, which counts as a use; the tag into a non-null pointer.
    int32_t GetItem(const std::string& name, uint32_t* width, uint32_t* height, T* destination, int32_t* tag);
    // Rows top to bottom - 1, columns left to right - 1 packed into the destination. The rectangle
    // must lie inside the item. 0, or -1 when the name is not held.
    int32_t GetItemRect(const std::string& name, int32_t left, int32_t top, int32_t right, int32_t bottom,
                        T* destination);
    // The item's pixels, kept alive for the caller until ReleaseItem; null when not held.
    T* RetainItem(const std::string& name, uint32_t* width, uint32_t* height);
    // Ends one retain of the named item. An item erased while retained is no longer held under
    // its name, but its holders still release it by that name: the last release frees it.
    void ReleaseItem(const std::string& name);
    void RemoveItem(const std::string& name);
    // Moves the item to the new name; an item held under the new name is erased first.
    void RenameItem(const std::string& oldName, const std::string& newName);
    // Erases every item whose name equals neither.
    void KeepOnly(const std::string& first, const std::string& second);
    // True when an item was erased.
    bool RemoveByPrefix(const std::string& prefix);
    // Keeps the items whose names begin with a non-empty first or second prefix; erases the rest.
    void KeepOnlyPrefixes(const std::string& first, const std::string& second);
    void RemoveAll();
    // Erases every item whose name the test answers true for, given the two texts; true when an
    // item was erased.
    using tNameTest = bool (*)(const std::string& name, const std::string& first, const std::string& second);
    bool RemoveWhere(tNameTest test, const std::string& first, const std::string& second);
    // Erases the least used unretained item; false when there is none.
    bool PurgeLeastUsed();
    // Evicts while the cache holds more bytes than its capacity.
    void MakeRoom();
    // Erases the item at the position and answers the next position.
    typename tItems::iterator EraseItem(typename tItems::iterator position);
    // One diagnostic line on standard error.
    void LogItem(const char* text, const char* label, const CImageCacheItem<T>* item);

    const std::string& GetName() const { return fName; }
    uint32_t GetBytesInUse();
    uint32_t GetCapacity() const { return fCapacity; }
    int16_t GetDefaultChannels() const { return fDefaultChannels; }
    CXMutex* GetMutex() const { return fMutex.get(); }
    uint32_t GetUsageCounter();
    size_t GetItemCount();

private:
    uint32_t TakeStamp() { return fUsageCounter++; }
    void EraseAllWhere(bool (*erase)(const std::string& name, const std::string& first, const std::string& second),
                       const std::string& first, const std::string& second);

    std::string fName;
    tItems fItems;
    std::unique_ptr<CXMutex> fMutex;
    uint32_t fUsageCounter = 0;
    uint32_t fBytesInUse = 0;
    int16_t fDefaultChannels;
    uint32_t fCapacity;
    // Items erased while retained, with the names they had, until their last release.
    std::vector<std::pair<std::string, CImageCacheItem<T>*>> fOrphans;
};

// The browser's thumbnail cache: 8-bit RGB images as stored, in records of a temporary file,
// and reduced copies of the images last read, in a slab of fixed-size slots.
class CImageCache {
public:
    static constexpr int32_t kFreshStamp = 99999999;   // a slot handed out and not read since
    static constexpr int32_t kDroppedStamp = -1;       // a slot whose name was dropped

    // Takes the mutex. The slab holds slab size / slot size slots; a record holds an image of up
    // to record size - 8 bytes of pixels.
    CImageCache(uint32_t slabSize, uint32_t recordSize, CXMutex* mutex);
    CImageCache(const CImageCache&) = delete;
    CImageCache& operator=(const CImageCache&) = delete;
    virtual ~CImageCache();

    // A new size of the small copies empties the slab's slots.
    void SetThumbnailSize(uint32_t width, uint32_t height);
    void ClearMemory();
    // Stores the image (width x height x 3 bytes) in the name's record. False when the image does
    // not fit a record or there is no file to hold it.
    bool Put(const std::string& name, int32_t width, int32_t height, const uint8_t* pixels);
    // The reduced copy, or with `fullSize` the image as stored, into the destination (which must
    // hold width x height x 3 bytes of the largest image asked for). False when the name has no
    // record.
    bool Get(const std::string& name, int32_t* width, int32_t* height, uint8_t* destination, bool fullSize);
    void Remove(const std::string& name);
    bool Contains(const std::string& name);

    uint32_t GetSlotCount() const { return fSlotSize ? fSlabSize / fSlotSize : 0; }
    uint32_t GetSlotsInUse() const { return fSlotsInUse; }
    // The slot that holds the name's small copy, or -1.
    int32_t GetSlotOf(const std::string& name);

private:
    uint32_t TakeSlot();
    void DropSlotOf(const std::string& name);
    void FillSlot(uint32_t slot, const uint8_t* pixels, int32_t width, int32_t height);
    bool ReadRecord(int32_t record, int32_t& width, int32_t& height, uint8_t* destination);
    uint8_t* SlotAt(uint32_t slot) { return fSlab.get() + size_t(slot) * fSlotSize; }
    // Pixels of one slot or record: the image as three bytes per pixel after width and height.
    static constexpr uint32_t kHeaderBytes = 8;

    uint32_t fSlotsInUse = 0;
    int32_t fNextRecord = 0;
    uint32_t fSlotSize = 0;
    uint32_t fRecordSize;
    std::map<std::string, uint32_t> fSlotMap;
    std::map<std::string, int32_t> fRecordMap;
    uint32_t fThumbnailWidth = 0;
    uint32_t fThumbnailHeight = 0;
    std::unique_ptr<uint8_t[]> fSlab;
    uint32_t fSlabSize;
    int32_t fSlotUsageCounter = 0;
    std::vector<int32_t> fSlotStamps;
    std::unique_ptr<uint8_t[]> fScratch;
    std::unique_ptr<CStream> fStream;
    std::unique_ptr<CXMutex> fMutex;
};

// A locked map from name to a private copy of an 8-bit image; no capacity and no eviction.
class CImageCacheSimple {
public:
    // The mutex stays the caller's.
    explicit CImageCacheSimple(CXMutex* mutex);
    CImageCacheSimple(const CImageCacheSimple&) = delete;
    CImageCacheSimple& operator=(const CImageCacheSimple&) = delete;
    virtual ~CImageCacheSimple();

    // Keeps a copy of the 3-channel image; a name already held keeps its image. Answers 0.
    int32_t Put(const std::string& name, uint32_t width, uint32_t height, const uint8_t* pixels);
    // 0 with the size, and the pixels into a non-null destination; -1 when not held.
    int32_t Get(const std::string& name, uint32_t* width, uint32_t* height, uint8_t* destination);
    bool Contains(const std::string& name);
    void Remove(const std::string& name);
    void RemoveAll();

private:
    std::map<std::string, CImageCacheItem<uint8_t>> fItems;
    CXMutex* fMutex;
};

extern template class CImageCacheItem<unsigned short>;
extern template class CImageCacheItem<unsigned char>;
extern template class CImageCacheTemplate<unsigned short>;
extern template class CImageCacheTemplate<unsigned char>;
