#include "UVolumeUUID.h"

#include <blkid/blkid.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// Reads the file system's superblock in an image file.
std::string ProbeFile(const std::string& path)
{
    blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
    if (!probe)
        return {};
    std::string uuid;
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    const char* value = nullptr;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value)
        uuid = value;
    blkid_free_probe(probe);
    return uuid;
}

std::string FromCache(const std::string& device)
{
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, nullptr) != 0)
        return {};
    std::string uuid;
    if (char* value = blkid_get_tag_value(cache, "UUID", device.c_str())) {
        uuid = value;
        std::free(value);
    }
    blkid_put_cache(cache);
    return uuid;
}

}   // namespace

std::string UUIDFromLinks(const std::string& source, const std::string& byUuidFolder)
{
    std::error_code error;
    const fs::path target = fs::canonical(source, error);
    if (error)
        return {};
    for (fs::directory_iterator it(byUuidFolder, error), end; !error && it != end; it.increment(error)) {
        std::error_code linkError;
        if (fs::canonical(it->path(), linkError) == target && !linkError)
            return it->path().filename().string();
    }
    return {};
}

std::string VolumeUUID(const std::string& source, const std::string& byUuidFolder)
{
    struct stat status {};
    if (source.empty() || stat(source.c_str(), &status) != 0)
        return {};
    std::string uuid;
    if (S_ISREG(status.st_mode))
        uuid = ProbeFile(source);
    else if (S_ISBLK(status.st_mode))
        uuid = FromCache(source);
    return uuid.empty() ? UUIDFromLinks(source, byUuidFolder) : uuid;
}
