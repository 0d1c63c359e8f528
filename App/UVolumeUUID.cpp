#include "UVolumeUUID.h"

#include <blkid/blkid.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>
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
    else if (S_ISBLK(status.st_mode)) {
        uuid = FromCache(source);
        // A loop device udev never probed (a card image mounted by hand) is read where it may be.
        if (uuid.empty())
            uuid = ProbeFile(source);
    }
    return uuid.empty() ? UUIDFromLinks(source, byUuidFolder) : uuid;
}

std::string FuseImageOf(const std::string& mountPoint, const std::string& proc)
{
    // Compared as written, without following links: a stat below a FUSE mount asks its daemon.
    // The daemon's own folder is no longer the one it was started in: only absolute operands
    // count.
    const fs::path wanted = fs::path(mountPoint).lexically_normal();
    if (!wanted.is_absolute())
        return {};
    std::error_code error;
    for (fs::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream file(it->path() / "cmdline", std::ios::binary);
        std::vector<std::string> words;
        for (std::string word; std::getline(file, word, '\0');)
            words.push_back(word);
        if (words.empty() || fs::path(words[0]).filename().string().rfind("fuse", 0) != 0)
            continue;
        // The operands in order, an option's value ("-o ro") left out; the image is the one
        // before the mount point.
        std::string last;
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string& word = words[i];
            if (word == "-o") {
                ++i;
                continue;
            }
            if (word.empty() || word[0] == '-')
                continue;
            const fs::path operand = fs::path(word).lexically_normal();
            if (operand == wanted)
                return fs::path(last).is_absolute() ? last : std::string();
            last = word;
        }
    }
    return {};
}

std::string MountedVolumeUUID(const std::string& source, const std::string& mountPoint, const std::string& byUuidFolder,
                              const std::string& proc)
{
    std::string uuid = VolumeUUID(source, byUuidFolder);
    if (uuid.empty()) {
        const std::string image = FuseImageOf(mountPoint, proc);
        struct stat status {};
        if (!image.empty() && stat(image.c_str(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)))
            uuid = ProbeFile(image);
    }
    return uuid;
}
