#pragma once
// Looks into generated files without the engine's readers: a directory entry's fields straight
// from the bytes, and a scratch folder that is removed at the end.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct sPeekEntry {
    uint16_t fType = 0;
    uint32_t fCount = 0;
    uint32_t fValue = 0;                // the value field as a 32-bit word (first value when inline)
    uint32_t fPosition = 0;             // of the 12-byte entry; 0 when not found
};

class CTiffPeek {
public:
    explicit CTiffPeek(const std::vector<uint8_t>& bytes) : fBytes(bytes), fBig(bytes.size() > 1 && bytes[0] == 'M') {}
    uint32_t U16(uint32_t at) const
    {
        return fBig ? uint32_t(fBytes[at] << 8 | fBytes[at + 1]) : uint32_t(fBytes[at + 1] << 8 | fBytes[at]);
    }
    uint32_t U32(uint32_t at) const
    {
        return fBig ? (U16(at) << 16 | U16(at + 2)) : (U16(at + 2) << 16 | U16(at));
    }
    uint32_t FirstDirectory() const { return U32(4); }
    uint32_t NextDirectory(uint32_t dir) const { return U32(dir + 2 + 12 * U16(dir)); }
    sPeekEntry Entry(uint32_t dir, uint16_t tag) const
    {
        sPeekEntry e;
        for (uint32_t i = 0, n = U16(dir); i < n; ++i) {
            const uint32_t at = dir + 2 + 12 * i;
            if (U16(at) != tag)
                continue;
            e.fType = uint16_t(U16(at + 2));
            e.fCount = U32(at + 4);
            // A lone SHORT stands in the first two bytes of the field.
            e.fValue = e.fType == 3 && e.fCount == 1 ? U16(at + 8) : U32(at + 8);
            e.fPosition = at;
        }
        return e;
    }
    uint32_t RawDirectory() const { return Entry(FirstDirectory(), 330).fCount == 1 ? Entry(FirstDirectory(), 330).fValue : U32(Entry(FirstDirectory(), 330).fValue); }
    uint32_t ExifDirectory() const { return Entry(FirstDirectory(), 34665).fValue; }
    uint32_t MakerNoteDirectory() const { return Entry(ExifDirectory(), 37500).fValue; }

private:
    const std::vector<uint8_t>& fBytes;
    bool fBig;
};

class CScratchFolder {
public:
    CScratchFolder()
    {
        char pattern[] = "/tmp/zr-capture-XXXXXX";
        fPath = mkdtemp(pattern) ? pattern : "";
    }
    CScratchFolder(const CScratchFolder&) = delete;
    CScratchFolder& operator=(const CScratchFolder&) = delete;
    ~CScratchFolder()
    {
        if (!fPath.empty())
            std::filesystem::remove_all(fPath);
    }
    std::string operator/(const std::string& name) const { return fPath + "/" + name; }
    const std::string& Path() const { return fPath; }

private:
    std::string fPath;
};

inline void WriteBytes(const std::string& path, const void* bytes, size_t count)
{
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(bytes), std::streamsize(count));
}

inline bool HasPython3Module(const char* module)
{
    return std::system(("/usr/bin/python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1").c_str()) == 0;
}
