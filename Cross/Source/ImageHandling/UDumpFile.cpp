/*
 * Picks a folder for diagnostic output and writes a file there through two layers. The caller
 * prints into an ordinary C stream, whose buffered bytes a callback hands on to the replacing
 * stream. The C stream has to be closed before the replacing stream is committed or destroyed,
 * because closing it can still push bytes through that callback.
 */
#include "UDumpFile.h"

#include "UFileReference.h"
#include "UStreamFactory.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/types.h>

namespace {
constexpr const char* kDumpFolderName = "KDDumpDir";

// An empty name would become the root folder "/", so the callers here make sure the name is not
// empty first.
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
    // The user's private temporary folder, never a folder that other users share and could plant
    // names in.
    if (gStreamFactory)
        if (const std::string temporary = gStreamFactory->GetTemporaryFolder().GetPath(); !temporary.empty())
            return WithSlash(temporary) + kDumpFolderName + "/";
    const char* temporary = std::getenv("TMPDIR");
    return WithSlash(temporary && temporary[0] == '/' ? temporary : "/tmp") + kDumpFolderName + "/";
}

CDumpFile::CDumpFile(std::string path) : fPath(std::move(path))
{
    if (fPath.empty() || fPath.back() == '/' || !gStreamFactory)
        return;
    const std::filesystem::path folder = std::filesystem::path(fPath).parent_path();
    if (!folder.empty()) {
        std::error_code ignored;   // a folder that cannot be made shows as a file that cannot be opened
        std::filesystem::create_directories(folder, ignored);
    }
    fStream.reset(gStreamFactory->NewReplacingStream(CFileSpec(fPath.c_str())));
    if (!fStream)
        return;
    // The dump writers print into a C file; its bytes go on into the replacing stream.
    const cookie_io_functions_t functions = {
        nullptr,
        [](void* cookie, const char* bytes, size_t count) -> ssize_t {
            auto* stream = static_cast<CReplacingStream*>(cookie);
            const int32_t n = int32_t(std::min<size_t>(count, INT32_MAX));
            return stream->WriteBytes(bytes, n) == 0 ? ssize_t(n) : ssize_t(-1);
        },
        nullptr,
        nullptr,
    };
    // No close callback is given, so fclose leaves the replacing stream alone: fStream still owns
    // it and can commit it afterwards.
    fFile = fopencookie(fStream.get(), "w", functions);
    if (!fFile)
        fStream.reset();
}

CDumpFile::~CDumpFile()
{
    Discard();
}

bool CDumpFile::Commit()
{
    if (!fFile)
        return false;
    // fflush sends the last bytes through the callback while ferror can still report this or an
    // earlier failure. The close runs even when writing failed.
    const bool written = std::fflush(fFile) == 0 && std::ferror(fFile) == 0;
    const bool closed = std::fclose(fFile) == 0;
    fFile = nullptr;
    const bool committed = written && closed && fStream->Commit() == 0;
    fStream.reset();
    return committed;
}

void CDumpFile::Discard()
{
    if (fFile) {
        std::fclose(fFile);
        fFile = nullptr;
    }
    fStream.reset();
}
