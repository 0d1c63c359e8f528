#include "UDumpFile.h"

#include "UFileReference.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {
constexpr const char* kDumpFolderName = "KDDumpDir";

std::string WithSlash(std::string folder)
{
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}
}   // namespace

std::string GetDumpFolder()
{
    if (const char* configured = std::getenv("ZR_DUMP_DIR"); configured && configured[0] == '/')
        return WithSlash(configured);
    if (const std::string support = gSupportFolderSpec.GetPath(); !support.empty())
        return WithSlash(support) + kDumpFolderName + "/";
    const char* temporary = std::getenv("TMPDIR");
    return WithSlash(temporary && temporary[0] == '/' ? temporary : "/tmp") + kDumpFolderName + "/";
}

CDumpFile::CDumpFile(std::string path) : fPath(std::move(path))
{
    if (fPath.empty() || fPath.back() == '/')
        return;
    const std::filesystem::path folder = std::filesystem::path(fPath).parent_path();
    if (!folder.empty()) {
        std::error_code ignored;   // a folder that cannot be made shows as a file that cannot be opened
        std::filesystem::create_directories(folder, ignored);
    }
    std::string pattern = fPath + ".XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0)
        return;
    fTemporaryPath = pattern;
    fFile = fdopen(descriptor, "wb");
    if (!fFile) {
        close(descriptor);
        Discard();
    }
}

CDumpFile::~CDumpFile()
{
    Discard();
}

bool CDumpFile::Commit()
{
    if (!fFile)
        return false;
    const bool written = std::fflush(fFile) == 0 && std::ferror(fFile) == 0;
    const bool closed = std::fclose(fFile) == 0;
    fFile = nullptr;
    if (written && closed && std::rename(fTemporaryPath.c_str(), fPath.c_str()) == 0) {
        fTemporaryPath.clear();
        return true;
    }
    Discard();
    return false;
}

void CDumpFile::Discard()
{
    if (fFile) {
        std::fclose(fFile);
        fFile = nullptr;
    }
    if (!fTemporaryPath.empty()) {
        std::remove(fTemporaryPath.c_str());
        fTemporaryPath.clear();
    }
}
