#include "UFileReference.h"

#include "UDebugManager.h"
#include "UKeyCoder.h"

#include <algorithm>

namespace {
// Longest path whose extension ActualName cuts.
constexpr size_t kMaxCutPath = 4095;

bool IsContinuationByte(char c)
{
    return (static_cast<uint8_t>(c) & 0xC0) == 0x80;
}

// Cuts a final three-character extension and its dot, when at least one character stands
// before the dot. Counts UTF-8 characters, not bytes, and leaves a "/" in the would-be
// extension alone: that dot belongs to a folder's name.
void CutExtension(std::string& path)
{
    size_t at = path.size();
    int characters = 0;
    while (at > 0 && characters < 4) {
        --at;
        while (at > 0 && IsContinuationByte(path[at]))
            --at;
        ++characters;
    }
    if (characters == 4 && at > 0 && path[at] == '.' && path.find('/', at) == std::string::npos)
        path.resize(at);
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
}   // namespace

CFileSpec gPreferencesFolderSpec;
CFileSpec gSupportFolderSpec;
CFileSpec gResourcesFolderSpec;
CFileSpec gLocalizedResourcesFolderSpec;

CFileSpec::CFileSpec() = default;

CFileSpec::CFileSpec(const char* path, bool readOnly, int32_t creator, int32_t type)
    : CFileSpec(path, readOnly ? kAccessReadOnly : kAccessReadWrite, creator, type)
{
}

CFileSpec::CFileSpec(const tUnicodeString& path, bool readOnly, int32_t creator, int32_t type)
    : fPath(UnicodeToUtf8(path)),
      fAccessMode(readOnly ? kAccessReadOnly : kAccessReadWrite),
      fCreator(creator),
      fType(type)
{
}

CFileSpec::CFileSpec(const char* path, int32_t accessMode, int32_t creator, int32_t type)
    : fPath(path ? path : ""), fAccessMode(accessMode), fCreator(creator), fType(type)
{
}

int16_t CFileSpec::Encode(CKeyCoder& coder) const
{
    CStreamable::Encode(coder);
    coder.PutString("Name", ActualName(true));
    coder.PutString("FullPath", fPath);
    coder.PutBool("ReadOnly", fAccessMode == kAccessReadOnly || fAccessMode == kAccessReadOnlyCheck);
    coder.PutInt("Type", fType);
    coder.PutInt("Creator", fCreator);
    return 0;
}

// Older stores kept the path under "Name" or "Path".
int16_t CFileSpec::Decode(CKeyCoder& coder)
{
    CStreamable::Decode(coder);
    if (coder.HasKey("FullPath")) {
        fPath = coder.GetString("FullPath");
    } else {
        fPath = coder.GetString("Name");
        if (fPath.empty())
            fPath = coder.GetString("Path");
    }
    fAccessMode = coder.GetBool("ReadOnly") ? kAccessReadOnly : kAccessReadWrite;
    fType = coder.GetInt("Type");
    fCreator = coder.GetInt("Creator");
    return 0;
}

int16_t CFileSpec::Resolve()
{
    return 0;
}

void CFileSpec::Append(const char* component)
{
    if (!component)
        return;
    if (!fPath.empty() && fPath.back() != '/')
        fPath += '/';
    fPath += component;
}

// "/" never occurs inside a multi-byte UTF-8 character, so searching the bytes splits paths
// exactly where their characters would; paths that are not valid UTF-8 split the same way.
std::string CFileSpec::ActualName(bool keepExtension) const
{
    std::string path = fPath;
    if (!keepExtension) {
        if (path.size() > kMaxCutPath)
            DebugMessage("Invalid size %d of res in ActualName()", int(path.size()));
        else
            CutExtension(path);
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string CFileSpec::GetFolderPath() const
{
    const size_t slash = fPath.rfind('/');
    return slash == std::string::npos ? std::string() : fPath.substr(0, slash);
}

bool CFileSpec::IsTemporary() const
{
    return fPath == kTemporaryPath || fPath == kTemporaryIncrementPath;
}

void CFileSpec::ResetAttributes()
{
    fAccessMode = kAccessReadWrite;
    fCreator = 0;
    fType = 0;
    fUnresolved = false;
}

bool FileSpecLessNoCase(const CFileSpec& a, const CFileSpec& b)
{
    const std::string& left = a.fPath;
    const std::string& right = b.fPath;
    const size_t common = std::min(left.size(), right.size());
    for (size_t i = 0; i < common; ++i) {
        const auto l = static_cast<uint8_t>(LowerAscii(left[i]));
        const auto r = static_cast<uint8_t>(LowerAscii(right[i]));
        if (l != r)
            return l < r;
    }
    return left.size() < right.size();
}

CFileSpec MakeDevicesFolderSpec()
{
    CFileSpec fileSpec = gSupportFolderSpec;
    fileSpec.Append("Devices");
    return fileSpec;
}
