#pragma once
// The cache of processed tiles: developed 16-bit RGB crops of raw files and the gain-map tiles of
// single dust points, kept so that a tile asked for again with the same file, rectangle,
// processing parameters and adjustments comes from memory instead of being developed again.
// Every tile is addressed by a text key built from all inputs that change its pixels; keys begin
// with the file's full path, which is how the tiles of one file are found. The capture flow makes one
// controller at start-up; dust tiles also travel through the tile store of raw files under the
// same keys. Tile operations may come from any thread: the cache has its own lock. Listeners
// have none and are registered on one thread before tiles arrive.
#include "UImageCache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CCaptureFlow;
class CFileSpec;
class CImageCorrection;
class CXRect;
struct sProcessParams;

// Hears of every tile stored through PutTile: the file, the tile rectangle, its pixels, the job
// result, the processing parameters, the adjustments (may be null) and the listener's own data.
using tTileListener = void (*)(const CFileSpec& file, const CXRect& rect, const uint16_t* pixels, int32_t result,
                               const sProcessParams& params, const CImageCorrection* correction, void* userData);

class CProcessedTileController {
public:
    static constexpr uint32_t kCapacity = 0x1F400000;   // 500 MiB
    static constexpr int32_t kDustTileFlag = 1;         // processing flags: a dust gain-map tile
    static constexpr int32_t kFallbackFlag = 2;         // ... may be answered by the key with flags 0

    // The flow must have its task manager; the program stops when it has none.
    explicit CProcessedTileController(CCaptureFlow* captureFlow);
    CProcessedTileController(const CProcessedTileController&) = delete;
    CProcessedTileController& operator=(const CProcessedTileController&) = delete;
    virtual ~CProcessedTileController();

    // The key of a tile: the path; with parameters "_D" for a dust tile or their key fields (with
    // `fallback`, the processing flags printed as 0); with adjustments those that change pixels;
    // the rectangle; with parameters, their dust points.
    std::string BuildKey(const CFileSpec& file, const CXRect& rect, const sProcessParams* params, bool fallback,
                         const CImageCorrection* correction);
    // Marks the tile of the parameters' rectangle pending (a 0 x 0 item) and submits a crop job
    // with copies of the parameters and adjustments through the capture flow, the key as its
    // text. Answers the submission's job id.
    int32_t RequestTile(const CFileSpec& file, const sProcessParams& params, const CImageCorrection* correction);
    // True when the tile is held (a pending one as 0 x 0), with its pixels into a non-null
    // destination; parameters with the fallback flag also try the key with flags 0.
    bool GetTile(const CFileSpec& file, const CXRect& rect, uint32_t* width, uint32_t* height, uint16_t* destination,
                 const sProcessParams* params, const CImageCorrection* correction);
    // A finished crop job's tile: a negative result drops the pending item and is answered as it
    // is; otherwise a copy of the rectangle's pixels (3 channels) is stored, answering 0 or -1.
    // Every listener then hears of it with the job result.
    int32_t PutTile(const CFileSpec& file, const CXRect& rect, const uint16_t* pixels, int32_t result,
                    const sProcessParams& params, const CImageCorrection* correction);

    int32_t GetTileByKey(const std::string& key, uint32_t* width, uint32_t* height, uint16_t* destination,
                         int32_t* tag);
    int32_t PutTileByKey(const std::string& key, uint32_t width, uint32_t height, uint16_t** pixels, int32_t tag,
                         int16_t channels, bool adopt);
    // Every tile of the file (the file part of its key is exactly the file's full path: the tiles
    // of "/a/b.vxf2" or "/a/b.vxf_2" are not those of "/a/b.vxf"); true when one was erased.
    bool RemoveFileTiles(const CFileSpec& file);
    // Erases every tile but those of the two files, given by their full paths (empty: none).
    void KeepFileTiles(const std::string& firstPath, const std::string& secondPath);
    // Whether the key is one of the file's: it begins with the path and goes on the way a key
    // goes on after its path ("_D", "<corr:", or "_", a number and ","). A path that itself
    // ends in such a piece cannot be told from a key's.
    static bool IsKeyOfFile(const std::string& key, const std::string& path);
    bool RemoveTilesByPrefix(const std::string& prefix);
    void KeepTilesByPrefixes(const std::string& first, const std::string& second);
    void RemoveAllTiles();

    void AddListener(tTileListener callback, void* userData);
    // Removes the first listener with that user data.
    void RemoveListener(void* userData);

    CImageCacheTemplate<unsigned short>& GetCache() { return *fCache; }

private:
    CCaptureFlow* fCaptureFlow;
    std::unique_ptr<CImageCacheTemplate<unsigned short>> fCache;
    std::vector<std::pair<tTileListener, void*>> fListeners;
};
