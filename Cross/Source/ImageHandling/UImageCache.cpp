/*
 * Holds images by name in three ways. Items that own their pixels sit in named maps under a byte
 * capacity, where a use stamp picks what to evict and a retain count keeps lent pixels alive after
 * erasure. The thumbnail cache writes full pictures to fixed-size records of a temporary stream
 * and builds small copies from them on request, in slots of one memory slab. The simple cache is a
 * plain map that copies in and out and evicts nothing. Calls from outside lock the cache's mutex;
 * helpers such as EraseItem, DropSlotOf and TakeSlot count on their caller holding it.
 */
#include "UImageCache.h"

#include "UDebugManager.h"
#include "UDebugPrint.h"
#include "UFileReference.h"
#include "UMutex.h"
#include "UResize.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

// Items ------------------------------------------------------------------------------------------

template <class T>
CImageCacheItem<T>::CImageCacheItem(uint32_t width, uint32_t height, T** pixels, uint32_t channels, int32_t tag,
                                    bool adopt)
    : fWidth(width), fHeight(height), fChannels(channels), fTag(tag)
{
    const uint64_t bytes = uint64_t(width) * height * channels * sizeof(T);
    // Adopting takes the caller's buffer and nulls the caller's pointer, so there is one owner
    // from here on. The buffer must come from new T[], because the destructor ends it with
    // delete[].
    if (adopt) {
        fPixels = pixels ? *pixels : nullptr;
        if (pixels)
            *pixels = nullptr;
    } else if (bytes <= UINT32_MAX && (bytes == 0 || (pixels && *pixels))) {
        // A size that does not fit the cache's 32-bit byte count is never copied.
        fPixels = new (std::nothrow) T[size_t(bytes / sizeof(T))];
        if (fPixels && bytes)
            std::memcpy(fPixels, *pixels, size_t(bytes));
    }
    // Null input, a failed allocation and an oversized image all end here as an item without
    // pixels and with 0 x 0 x 0, so GetByteSize gives 0. AddItem recognises the failure by the
    // null fPixels. An adopted buffer is freed, since the caller no longer has a pointer to it. A
    // copied image of zero bytes passes: new T[0] is not null.
    if (!fPixels || bytes > UINT32_MAX) {
        if (adopt)
            delete[] fPixels;
        fPixels = nullptr;
        fWidth = fHeight = fChannels = 0;
    }
}

// Makes a deep copy, so both items can free their own pixels. The stamp and the retain count are
// not taken over: they describe the use of the other item, not of its picture.
template <class T>
CImageCacheItem<T>::CImageCacheItem(const CImageCacheItem& other)
    : fWidth(other.fWidth), fHeight(other.fHeight), fChannels(other.fChannels), fTag(other.fTag)
{
    const size_t count = size_t(other.GetByteSize() / sizeof(T));
    fPixels = new (std::nothrow) T[count];
    if (fPixels && other.fPixels)
        std::copy(other.fPixels, other.fPixels + count, fPixels);
    else if (!fPixels)
        fWidth = fHeight = fChannels = 0;
}

template <class T>
CImageCacheItem<T>::~CImageCacheItem()
{
    delete[] fPixels;
}

// The 32-bit product relies on the constructor, which empties any item whose byte count exceeds
// UINT32_MAX.
template <class T>
uint32_t CImageCacheItem<T>::GetByteSize() const
{
    return fWidth * fHeight * fChannels * uint32_t(sizeof(T));
}

// Named caches -----------------------------------------------------------------------------------

template <class T>
CImageCacheTemplate<T>::CImageCacheTemplate(const std::string& name, CXMutex* mutex, int16_t defaultChannels,
                                            uint32_t capacity)
    : fName(name), fMutex(mutex), fDefaultChannels(defaultChannels), fCapacity(capacity)
{
}

template <class T>
CImageCacheTemplate<T>::~CImageCacheTemplate()
{
    {
        CMutexProtector protector(fMutex.get());
        for (auto it = fItems.begin(); it != fItems.end();)
            it = EraseItem(it);
    }
    // Items still retained stay with their holders, as erasure leaves them.
}

// Stores an image under the name, replacing the one held there. The old item goes first, so its
// bytes no longer count when room is made; after a failure (-1) the name is therefore not in the
// cache at all.
template <class T>
int32_t CImageCacheTemplate<T>::AddItem(const std::string& name, uint32_t width, uint32_t height, T** pixels,
                                        int32_t tag, int16_t channels, bool adopt)
{
    CMutexProtector protector(fMutex.get());
    if (auto it = fItems.find(name); it != fItems.end())
        EraseItem(it);
    // Zero channels selects the cache's default. The step through uint16_t stops a negative count
    // from being sign-extended: -1 becomes 65535, not 4294967295.
    const uint32_t itemChannels = uint32_t(uint16_t(channels != 0 ? channels : fDefaultChannels));
    // Summed in 64 bits, as the total in use plus a large image could wrap around 32 bits and seem
    // to fit. A capacity of 0 means no limit.
    if (fCapacity != 0 && uint64_t(fBytesInUse) + uint64_t(width) * height * itemChannels * sizeof(T) > fCapacity)
        MakeRoom();
    auto* item = new (std::nothrow) CImageCacheItem<T>(width, height, pixels, itemChannels, tag, adopt);
    if (!item || !item->fPixels) {
        delete item;
        return -1;
    }
    item->fStamp = TakeStamp();
    fBytesInUse += item->GetByteSize();
    // Overwrites no other item: the name was erased above under the same lock.
    fItems[name] = item;
    return 0;
}

template <class T>
bool CImageCacheTemplate<T>::Contains(const std::string& name)
{
    CMutexProtector protector(fMutex.get());
    return fItems.count(name) != 0;
}

// Copies an item out. With a null destination it only reports size and tag, so a caller can ask
// for the size, allocate, and call again; such a query does not renew the stamp and so does not
// protect the item from eviction. A missing name sets the sizes to 0, leaves the tag alone and
// answers -1.
template <class T>
int32_t CImageCacheTemplate<T>::GetItem(const std::string& name, uint32_t* width, uint32_t* height, T* destination,
                                        int32_t* tag)
{
    CMutexProtector protector(fMutex.get());
    const auto it = fItems.find(name);
    if (it == fItems.end()) {
        if (width)
            *width = 0;
        if (height)
            *height = 0;
        return -1;
    }
    CImageCacheItem<T>* item = it->second;
    if (width)
        *width = item->fWidth;
    if (height)
        *height = item->fHeight;
    if (destination) {
        std::copy(item->fPixels, item->fPixels + item->GetByteSize() / sizeof(T), destination);
        item->fStamp = TakeStamp();
    }
    if (tag)
        *tag = item->fTag;
    return 0;
}

// Copies the rectangle from (left, top) up to but not including (right, bottom). A null
// destination only tests whether the name is held.
template <class T>
int32_t CImageCacheTemplate<T>::GetItemRect(const std::string& name, int32_t left, int32_t top, int32_t right,
                                            int32_t bottom, T* destination)
{
    CMutexProtector protector(fMutex.get());
    const auto it = fItems.find(name);
    if (it == fItems.end())
        return -1;
    CImageCacheItem<T>* item = it->second;
    if (!destination)
        return 0;
    // The caller promises a rectangle inside the item; one that is not is cut to it, so that no
    // row is read from outside the pixels.
    const int32_t x0 = std::max(left, 0), y0 = std::max(top, 0);
    // Compared in 64 bits because the item's size is unsigned: a negative right edge stays
    // negative and gives no columns, where an unsigned comparison would turn it into a huge one.
    const int32_t x1 = int32_t(std::min<int64_t>(right, item->fWidth));
    const int32_t y1 = int32_t(std::min<int64_t>(bottom, item->fHeight));
    const size_t channels = item->fChannels;
    T* out = destination;
    for (int32_t y = y0; y < y1 && x0 < x1; ++y) {
        const T* row = item->fPixels + (size_t(y) * item->fWidth + size_t(x0)) * channels;
        // Rows are packed by the cut width, not the requested one: with an item 100 wide, left 90
        // and right 120, each row puts 10 pixels into the destination and the next follows
        // directly.
        out = std::copy(row, row + size_t(x1 - x0) * channels, out);
    }
    item->fStamp = TakeStamp();
    return 0;
}

// Lends the item's own pixels without copying. The pointer stays valid until the matching
// ReleaseItem, even if the item is erased or replaced meanwhile, because EraseItem parks retained
// items instead of deleting them. Each successful call needs one release; a null answer needs none
// and leaves width and height untouched.
template <class T>
T* CImageCacheTemplate<T>::RetainItem(const std::string& name, uint32_t* width, uint32_t* height)
{
    CMutexProtector protector(fMutex.get());
    const auto it = fItems.find(name);
    if (it == fItems.end())
        return nullptr;
    CImageCacheItem<T>* item = it->second;
    if (width)
        *width = item->fWidth;
    if (height)
        *height = item->fHeight;
    item->fStamp = TakeStamp();
    ++item->fRetainCount;
    return item->fPixels;
}

template <class T>
void CImageCacheTemplate<T>::ReleaseItem(const std::string& name)
{
    CMutexProtector protector(fMutex.get());
    if (auto it = fItems.find(name); it != fItems.end() && it->second->fRetainCount > 0) {
        --it->second->fRetainCount;
        return;
    }
    // The name's held item has no retain to end: the release belongs to an item erased while it
    // was retained. Its last release frees it.
    for (auto orphan = fOrphans.begin(); orphan != fOrphans.end(); ++orphan) {
        if (orphan->first != name)
            continue;
        // An item retained twice and then erased goes from 2 to 1 on the first release and is
        // deleted on the second. The byte count needs no change here: EraseItem already took the
        // item out of it.
        if (--orphan->second->fRetainCount == 0) {
            delete orphan->second;
            fOrphans.erase(orphan);
        }
        // Leaving at once also matters because the erased iterator must not be advanced.
        return;
    }
}

template <class T>
void CImageCacheTemplate<T>::RemoveItem(const std::string& name)
{
    CMutexProtector protector(fMutex.get());
    if (auto it = fItems.find(name); it != fItems.end())
        EraseItem(it);
}

// Moves an item to another name with its pixels, stamp and retain count. Since ReleaseItem
// searches by name, a holder must release under the new name afterwards. If the old name is
// unknown, an item under the new name is left alone.
template <class T>
void CImageCacheTemplate<T>::RenameItem(const std::string& oldName, const std::string& newName)
{
    CMutexProtector protector(fMutex.get());
    if (oldName == newName)
        return;
    const auto from = fItems.find(oldName);
    if (from == fItems.end())
        return;
    CImageCacheItem<T>* item = from->second;
    // Taken out of the map directly, not through EraseItem, which would subtract the bytes and
    // delete or park the item that is about to be put back.
    fItems.erase(from);
    // An item held under the new name would be lost from the map and from the byte count if it
    // were simply overwritten: it goes the way every erased item goes.
    if (auto to = fItems.find(newName); to != fItems.end())
        EraseItem(to);
    fItems[newName] = item;
}

namespace {
// These tests share the signature EraseAllWhere expects, and true means that the item is erased.
// Hence the "keep" calls pass negated tests.
bool IsNeither(const std::string& name, const std::string& first, const std::string& second)
{
    return name != first && name != second;
}

// A name shorter than the prefix compares unequal. An empty prefix matches every name, so
// RemoveByPrefix with one clears the whole cache.
bool StartsWith(const std::string& name, const std::string& prefix)
{
    return name.compare(0, prefix.size(), prefix) == 0;
}

// Unlike StartsWith, an empty prefix matches nothing here. KeepOnlyPrefixes with "a" and an empty
// second keeps just the names beginning with "a"; with two empty prefixes nothing is kept.
bool HasNeitherPrefix(const std::string& name, const std::string& first, const std::string& second)
{
    return !(!first.empty() && StartsWith(name, first)) && !(!second.empty() && StartsWith(name, second));
}

bool HasPrefix(const std::string& name, const std::string& prefix, const std::string&)
{
    return StartsWith(name, prefix);
}
}   // namespace

// Walks the map with the iterator EraseItem returns, as the erased one is no longer usable. The
// caller holds the lock.
template <class T>
void CImageCacheTemplate<T>::EraseAllWhere(bool (*erase)(const std::string&, const std::string&, const std::string&),
                                           const std::string& first, const std::string& second)
{
    for (auto it = fItems.begin(); it != fItems.end();)
        it = erase(it->first, first, second) ? EraseItem(it) : std::next(it);
}

template <class T>
void CImageCacheTemplate<T>::KeepOnly(const std::string& first, const std::string& second)
{
    CMutexProtector protector(fMutex.get());
    EraseAllWhere(IsNeither, first, second);
}

// Answers whether an item left the map, seen from the change in size. Retained items count too,
// although their pixels live on with the holders.
template <class T>
bool CImageCacheTemplate<T>::RemoveByPrefix(const std::string& prefix)
{
    CMutexProtector protector(fMutex.get());
    const size_t before = fItems.size();
    EraseAllWhere(HasPrefix, prefix, std::string());
    return fItems.size() != before;
}

template <class T>
void CImageCacheTemplate<T>::KeepOnlyPrefixes(const std::string& first, const std::string& second)
{
    CMutexProtector protector(fMutex.get());
    EraseAllWhere(HasNeitherPrefix, first, second);
}

// The caller's test runs for each name while the mutex is held, so it should be short and must not
// wait for another thread that needs this cache.
template <class T>
bool CImageCacheTemplate<T>::RemoveWhere(tNameTest test, const std::string& first, const std::string& second)
{
    CMutexProtector protector(fMutex.get());
    const size_t before = fItems.size();
    EraseAllWhere(test, first, second);
    return fItems.size() != before;
}

template <class T>
void CImageCacheTemplate<T>::RemoveAll()
{
    CMutexProtector protector(fMutex.get());
    for (auto it = fItems.begin(); it != fItems.end();)
        it = EraseItem(it);
}

template <class T>
bool CImageCacheTemplate<T>::PurgeLeastUsed()
{
    CMutexProtector protector(fMutex.get());
    // The first candidate is the first item by name that no holder keeps alive, whatever its size;
    // an older one replaces it only when it is larger than 100 bytes (evicting smaller ones gains
    // nothing). Retained items are never candidates, so that one old retained item cannot stop
    // eviction for good and let the cache grow past its capacity.
    auto candidate = fItems.end();
    for (auto it = fItems.begin(); it != fItems.end(); ++it) {
        const CImageCacheItem<T>* item = it->second;
        if (item->fRetainCount != 0)
            continue;
        // Say the walk meets a (stamp 9, 50 bytes), b (stamp 5, 80 bytes) and c (stamp 7, 4000
        // bytes). a becomes the candidate, b is older but too small to replace it, and c is older
        // than a and large enough, so c is evicted.
        if (candidate == fItems.end() || (item->fStamp < candidate->second->fStamp && item->GetByteSize() > 100))
            candidate = it;
    }
    if (candidate == fItems.end())
        return false;
    EraseItem(candidate);
    return true;
}

// Evicts one item at a time until the bytes in use are within the capacity or only retained items
// remain. AddItem calls this with the lock held, and it locks again, as does PurgeLeastUsed: the
// mutex must let the same thread enter repeatedly.
template <class T>
void CImageCacheTemplate<T>::MakeRoom()
{
    CMutexProtector protector(fMutex.get());
    while (fCapacity != 0 && fBytesInUse > fCapacity && !fItems.empty() && PurgeLeastUsed()) {
    }
}

// The one way by which items leave the cache for good; it keeps the byte count in step with the
// map. It returns the following position, so loops can erase as they go.
template <class T>
typename CImageCacheTemplate<T>::tItems::iterator CImageCacheTemplate<T>::EraseItem(typename tItems::iterator position)
{
    if (position == fItems.end())
        return position;
    CImageCacheItem<T>* item = position->second;
    // Subtracted for retained items as well: from here on their memory is the holders' matter and
    // no longer counts against the capacity.
    fBytesInUse -= item->GetByteSize();
    if (item->fRetainCount != 0) {
        LogItem("Deleting retained cache item. Item is not deleted.", fName.c_str(), item);
        // The name is stored along with the item because ReleaseItem has nothing else to find it
        // by. This must precede the erase below, which destroys the key.
        fOrphans.emplace_back(position->first, item);
    } else {
        delete item;
    }
    return fItems.erase(position);
}

// Reads the usage counter without locking, so call it with the mutex held. Lines longer than the
// buffer are cut off.
template <class T>
void CImageCacheTemplate<T>::LogItem(const char* text, const char* label, const CImageCacheItem<T>* item)
{
    char line[1024];
    if (item)
        std::snprintf(line, sizeof line, "%s, %s: %s, Usage: %u Item Retain: %d", fName.c_str(), text, label,
                      fUsageCounter, int32_t(item->fRetainCount));
    else
        std::snprintf(line, sizeof line, "%s, %s: %s, Usage: %u", fName.c_str(), text, label, fUsageCounter);
    DebugPrint(line);
}

template <class T>
uint32_t CImageCacheTemplate<T>::GetBytesInUse()
{
    CMutexProtector protector(fMutex.get());
    return fBytesInUse;
}

template <class T>
uint32_t CImageCacheTemplate<T>::GetUsageCounter()
{
    CMutexProtector protector(fMutex.get());
    return fUsageCounter;
}

template <class T>
size_t CImageCacheTemplate<T>::GetItemCount()
{
    CMutexProtector protector(fMutex.get());
    return fItems.size();
}

// The template bodies are defined here and not in the header, so a further sample type needs its
// own lines here to link.
template class CImageCacheItem<unsigned short>;
template class CImageCacheItem<unsigned char>;
template class CImageCacheTemplate<unsigned short>;
template class CImageCacheTemplate<unsigned char>;

// Thumbnail cache --------------------------------------------------------------------------------

CImageCache::CImageCache(uint32_t slabSize, uint32_t recordSize, CXMutex* mutex)
    : fRecordSize(recordSize), fSlab(new uint8_t[slabSize]), fSlabSize(slabSize), fScratch(new uint8_t[recordSize]),
      fMutex(mutex)
{
    // Without a stream factory the stream stays null. Put then refuses every image.
    if (gStreamFactory)
        fStream.reset(gStreamFactory->OpenStream(CFileSpec(CFileSpec::kTemporaryIncrementPath)));
    SetThumbnailSize(100, 100);
}

CImageCache::~CImageCache() = default;

// A new size moves the slot boundaries in the slab, so all small copies are discarded. The full
// pictures in the stream stay, and Get builds the copies anew.
void CImageCache::SetThumbnailSize(uint32_t width, uint32_t height)
{
    if (width == fThumbnailWidth && height == fThumbnailHeight)
        return;
    fThumbnailWidth = width;
    fThumbnailHeight = height;
    ClearMemory();
    CMutexProtector protector(fMutex.get());
    // A size whose slot would not fit 32 bits leaves the slab without slots.
    const uint64_t slotSize = uint64_t(width) * height * 3 + kHeaderBytes;
    fSlotSize = slotSize > UINT32_MAX ? UINT32_MAX : uint32_t(slotSize);
}

// Forgets the small copies only; records and their names remain. The stamps and the slot count
// must be reset together, since TakeSlot adds one stamp per slot handed out and the slot number is
// the index into them.
void CImageCache::ClearMemory()
{
    CMutexProtector protector(fMutex.get());
    fSlotMap.clear();
    fSlotStamps.clear();
    fSlotsInUse = 0;
}

// Frees the name's slot without lowering fSlotsInUse: the slot keeps its place and is marked by
// its stamp, for TakeSlot to choose again once no unused slots are left.
void CImageCache::DropSlotOf(const std::string& name)
{
    if (auto it = fSlotMap.find(name); it != fSlotMap.end()) {
        fSlotStamps[it->second] = kDroppedStamp;
        fSlotMap.erase(it);
    }
}

// Writes the full picture to the name's record and drops its small copy, which would otherwise
// still show the old picture. The new small copy is made by the next Get.
bool CImageCache::Put(const std::string& name, int32_t width, int32_t height, const uint8_t* pixels)
{
    CMutexProtector protector(fMutex.get());
    DropSlotOf(name);
    // Negative sizes count as 0 here, so that they cannot turn into huge unsigned factors; the
    // test below refuses them.
    const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 3;
    // The header size is compared before it is subtracted, because the unsigned difference would
    // wrap for a smaller record.
    const bool fits = width >= 0 && height >= 0 && fRecordSize >= kHeaderBytes && bytes <= fRecordSize - kHeaderBytes &&
                      (bytes == 0 || pixels);
    auto known = fRecordMap.find(name);
    const int32_t record = known != fRecordMap.end() ? known->second : fNextRecord;
    const uint64_t position = uint64_t(record) * fRecordSize;
    // With records of 1,000,000 bytes, record 4293 ends at 4,294,000,000 and is accepted; record
    // 4294 would end at 4,295,000,000, beyond 4,294,967,295, and is refused.
    if (!fits || !fStream || position + fRecordSize > UINT32_MAX) {
        // A record holds only what its size allows, and the file only what 32-bit positions
        // reach. The name's older image is dropped too: the caller meant to replace it.
        DebugMessage("CImageCache::Put - Warning! %s (%d x %d) does not fit a record of %u bytes", name.c_str(), width,
                     height, fRecordSize);
        if (known != fRecordMap.end())
            fRecordMap.erase(known);
        return false;
    }
    // Takes the same number that the position was computed from. Numbers only go up: the record of
    // a removed name is not used again.
    if (known == fRecordMap.end())
        fRecordMap[name] = fNextRecord++;
    fStream->SetPosition(uint32_t(position));
    fStream->WriteInt32(width);
    fStream->WriteInt32(height);
    return fStream->WriteBytes(pixels, int32_t(bytes)) == 0;
}

// Reads a record in the order Put wrote it: width, height, pixels. The destination must hold the
// stored picture; the scratch buffer, one whole record long, always does. The caller holds the
// lock.
bool CImageCache::ReadRecord(int32_t record, int32_t& width, int32_t& height, uint8_t* destination)
{
    width = height = 0;
    if (!fStream)
        return true;   // nothing was ever written: the record reads as 0 x 0
    fStream->SetPosition(uint32_t(uint64_t(record) * fRecordSize));
    const int32_t storedWidth = fStream->ReadInt32();
    const int32_t storedHeight = fStream->ReadInt32();
    const uint64_t bytes = uint64_t(std::max(storedWidth, 0)) * uint64_t(std::max(storedHeight, 0)) * 3;
    // Checked before any pixel is read, so that a damaged header cannot make the read run past the
    // destination.
    if (storedWidth < 0 || storedHeight < 0 || bytes > fRecordSize - kHeaderBytes) {
        DebugMessage("CImageCache - Warning! Record %d claims %d x %d pixels", record, storedWidth, storedHeight);
        return false;
    }
    width = storedWidth;
    height = storedHeight;
    return fStream->ReadBytes(destination, int32_t(bytes)) == int32_t(bytes);
}

// Hands out unused slots in order first, then takes over the one with the lowest stamp, the lower
// number winning a tie. UINT32_MAX means that the slab has no slots.
uint32_t CImageCache::TakeSlot()
{
    const uint32_t slots = GetSlotCount();
    if (fSlotsInUse < slots) {
        fSlotStamps.push_back(kFreshStamp);
        return fSlotsInUse++;
    }
    if (slots == 0)
        return UINT32_MAX;
    // The least recently read slot. Slots filled only by full-size reads keep the fresh stamp;
    // when every slot carries it, the first one is taken, so a slot is always found.
    uint32_t chosen = 0;
    for (uint32_t i = 1; i < fSlotsInUse; ++i)
        if (fSlotStamps[i] < fSlotStamps[chosen])
            chosen = i;
    // The previous name must lose the slot, or it would be answered with the new picture. The map
    // leads from names to slots, so it is searched as a whole; a dropped slot has no name left to
    // find.
    for (auto it = fSlotMap.begin(); it != fSlotMap.end();)
        it = it->second == chosen ? fSlotMap.erase(it) : std::next(it);
    return chosen;
}

void CImageCache::FillSlot(uint32_t slot, const uint8_t* pixels, int32_t width, int32_t height)
{
    // The smallest whole factor that brings the image inside the thumbnail size.
    // A thumbnail size of 0 leaves room for no pixels at all.
    uint32_t w = 0, h = 0;
    if (fThumbnailWidth && fThumbnailHeight) {
        // Rounded up per side, and the larger factor serves both, which keeps the proportions. 640
        // x 480 into 100 x 100 gives 7 and 5, so 7, and a copy of 91 x 68. The 1 keeps small
        // images at their size and avoids a division by 0 for empty ones.
        const uint32_t g = std::max({1u, (uint32_t(width) + fThumbnailWidth - 1) / fThumbnailWidth,
                                     (uint32_t(height) + fThumbnailHeight - 1) / fThumbnailHeight});
        w = uint32_t(width) / g;
        h = uint32_t(height) / g;
    }
    uint8_t* at = SlotAt(slot);
    const int32_t outWidth = int32_t(w), outHeight = int32_t(h);
    std::memcpy(at, &outWidth, 4);
    std::memcpy(at + 4, &outHeight, 4);
    uint8_t* out = at + kHeaderBytes;
    // Cleared first, so rows the downsizer does not deliver are black rather than left over from
    // the slot's previous picture.
    std::memset(out, 0, size_t(w) * h * 3);
    if (w == 0 || h == 0)
        return;
    // The downsizer works on 16-bit samples: the 8-bit samples travel shifted up by 4 bits.
    CIntegralDownsizer downsizer(uint32_t(width), uint32_t(height), w, h);
    std::vector<uint16_t> in(size_t(width) * 3), reduced(size_t(w) * 3);
    uint32_t row = 0;
    for (int32_t y = 0; y < height && row < h; ++y) {
        const uint8_t* source = pixels + size_t(y) * size_t(width) * 3;
        // 255 travels as 4080 and comes back as 255 through the shift down below.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = uint16_t(source[i] << 4);
        // Several source lines go into one output line, so most calls yield nothing yet when the
        // image is reduced.
        if (downsizer.PushLine(in.data(), reduced.data()) != CIntegralDownsizer::kOutputReady)
            continue;
        uint8_t* line = out + size_t(row++) * w * 3;
        for (size_t i = 0; i < reduced.size(); ++i)
            line[i] = uint8_t(reduced[i] >> 4);
    }
}

// A small copy comes from the slab, and is built from the record if the name has no slot. A
// full-size read goes to the stream each time and refreshes the small copy on the way. Width,
// height and destination may each be null.
bool CImageCache::Get(const std::string& name, int32_t* width, int32_t* height, uint8_t* destination, bool fullSize)
{
    CMutexProtector protector(fMutex.get());
    auto slotOf = fSlotMap.find(name);
    if (fullSize || slotOf == fSlotMap.end()) {
        const auto record = fRecordMap.find(name);
        if (record == fRecordMap.end())
            return false;
        int32_t w = 0, h = 0;
        // For a small request the destination has room for a thumbnail only, so the full picture
        // must go through the scratch buffer.
        uint8_t* into = fullSize && destination ? destination : fScratch.get();
        if (!ReadRecord(record->second, w, h, into))
            return false;
        // The name keeps the slot it has; a new name takes one.
        const uint32_t slot = slotOf != fSlotMap.end() ? slotOf->second : TakeSlot();
        if (slot == UINT32_MAX) {
            if (!fullSize)
                return false;   // a slab without slots has no small copies to give
        } else {
            FillSlot(slot, into, w, h);
            fSlotMap[name] = slot;
        }
        if (fullSize) {
            if (width)
                *width = w;
            if (height)
                *height = h;
            return true;
        }
        // Looked up again because the iterator from above is still the end position for a name
        // that has just received its slot.
        slotOf = fSlotMap.find(name);
    }
    const uint8_t* at = SlotAt(slotOf->second);
    int32_t w = 0, h = 0;
    std::memcpy(&w, at, 4);
    std::memcpy(&h, at + 4, 4);
    if (width)
        *width = w;
    if (height)
        *height = h;
    if (destination)
        std::memcpy(destination, at + kHeaderBytes, size_t(w) * size_t(h) * 3);
    // Small reads alone renew the stamp; full-size reads return earlier and do not keep a slot
    // from being reused.
    fSlotStamps[slotOf->second] = ++fSlotUsageCounter;
    return true;
}

void CImageCache::Remove(const std::string& name)
{
    CMutexProtector protector(fMutex.get());
    const auto record = fRecordMap.find(name);
    if (record == fRecordMap.end())
        return;
    // Names with a slot also have a record, so the early return above leaves no slot behind.
    DropSlotOf(name);
    fRecordMap.erase(record);
}

bool CImageCache::Contains(const std::string& name)
{
    CMutexProtector protector(fMutex.get());
    return fRecordMap.count(name) != 0;
}

int32_t CImageCache::GetSlotOf(const std::string& name)
{
    CMutexProtector protector(fMutex.get());
    const auto it = fSlotMap.find(name);
    return it == fSlotMap.end() ? -1 : int32_t(it->second);
}

// Simple cache -----------------------------------------------------------------------------------

CImageCacheSimple::CImageCacheSimple(CXMutex* mutex) : fMutex(mutex)
{
}

CImageCacheSimple::~CImageCacheSimple() = default;

// The first image under a name stays: a second Put changes nothing and still answers 0. To replace
// an image, remove it first.
int32_t CImageCacheSimple::Put(const std::string& name, uint32_t width, uint32_t height, const uint8_t* pixels)
{
    CMutexProtector protector(fMutex);
    if (fItems.count(name))
        return 0;
    uint8_t* source = const_cast<uint8_t*>(pixels);   // copied, never written
    // Builds the item in place inside the map, which spares a second copy of the pixels through
    // the copy constructor. The arguments after the pixels are 3 channels, tag 0 and no adoption.
    fItems.emplace(std::piecewise_construct, std::forward_as_tuple(name),
                   std::forward_as_tuple(width, height, &source, 3u, 0, false));
    return 0;
}

// A missing name answers -1 and leaves width and height as they were, unlike GetItem of the named
// caches, which sets them to 0.
int32_t CImageCacheSimple::Get(const std::string& name, uint32_t* width, uint32_t* height, uint8_t* destination)
{
    CMutexProtector protector(fMutex);
    const auto it = fItems.find(name);
    if (it == fItems.end())
        return -1;
    const CImageCacheItem<uint8_t>& item = it->second;
    if (width)
        *width = item.fWidth;
    if (height)
        *height = item.fHeight;
    // An item whose pixels could not be allocated is held as 0 x 0 with a null pointer, which must
    // not reach memcpy.
    if (destination && item.fPixels)
        std::memcpy(destination, item.fPixels, item.GetByteSize());
    return 0;
}

bool CImageCacheSimple::Contains(const std::string& name)
{
    CMutexProtector protector(fMutex);
    return fItems.count(name) != 0;
}

// Frees the pixels at once. No retain count is needed, as Get gives out copies and no pointers
// into the items.
void CImageCacheSimple::Remove(const std::string& name)
{
    CMutexProtector protector(fMutex);
    fItems.erase(name);
}

void CImageCacheSimple::RemoveAll()
{
    CMutexProtector protector(fMutex);
    fItems.clear();
}
