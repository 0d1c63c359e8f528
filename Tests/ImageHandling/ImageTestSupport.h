#pragma once
// Helpers of the image tests: a private dump folder and small pixel accessors.
#include "UGenImage.h"
#include "WholeFileBytes.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

// A private folder, removed with its contents at the end, that images can dump into.
class CTemporaryDumpFolder {
public:
    CTemporaryDumpFolder()
    {
        char pattern[] = "/tmp/zr-dumps-XXXXXX";
        fPath = mkdtemp(pattern) ? pattern : "";
    }
    CTemporaryDumpFolder(const CTemporaryDumpFolder&) = delete;
    CTemporaryDumpFolder& operator=(const CTemporaryDumpFolder&) = delete;
    ~CTemporaryDumpFolder()
    {
        if (!fPath.empty())
            std::filesystem::remove_all(fPath);
    }
    // The folder as a dump prefix, ending in "/".
    std::string Prefix() const { return fPath + "/"; }
    std::string operator/(const std::string& name) const { return fPath + "/" + name; }
    // The names of the files in the folder, sorted.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(fPath))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string fPath;
};

// Sets (or with null removes) an environment variable for the life of the object.
class CEnvironment {
public:
    CEnvironment(const char* name, const char* value) : fName(name)
    {
        if (const char* old = std::getenv(name)) {
            fOld = old;
            fHadOld = true;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    CEnvironment(const CEnvironment&) = delete;
    CEnvironment& operator=(const CEnvironment&) = delete;
    ~CEnvironment() { fHadOld ? setenv(fName, fOld.c_str(), 1) : unsetenv(fName); }

private:
    const char* fName;
    std::string fOld;
    bool fHadOld = false;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    return WholeFileBytes(path);
}

inline std::string ReadText(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

inline std::vector<uint8_t> WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// Element c of pixel (x, y), read through the image's row pitch.
template <class T>
T At(const CGenImage& image, int32_t x, int32_t y, int32_t c = 0)
{
    T value;
    std::memcpy(&value,
                static_cast<const uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes +
                    (int64_t(x) * image.fChannels + c) * sizeof(T),
                sizeof(T));
    return value;
}

template <class T>
void Put(CGenImage& image, int32_t x, int32_t y, int32_t c, T value)
{
    std::memcpy(static_cast<uint8_t*>(image.fBuffer) + int64_t(y) * image.fRowBytes +
                    (int64_t(x) * image.fChannels + c) * sizeof(T),
                &value, sizeof(T));
}

// A distinct 16-bit value for every sample of a small image.
inline uint16_t Sample(int32_t x, int32_t y, int32_t c)
{
    return uint16_t(1000 * y + 10 * x + c);
}

// A new 16-bit image of `channels` channels filled with Sample.
inline std::unique_ptr<CGenImage> MakeSampleImage(int32_t width, int32_t height, int32_t channels)
{
    auto image = std::make_unique<CGenImage>(width, height, channels, CGenImage::eTypeUInt16,
                                             CGenImage::eAllocateUninitialised, nullptr, -1);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c)
                Put<uint16_t>(*image, x, y, c, Sample(x, y, c));
    return image;
}
