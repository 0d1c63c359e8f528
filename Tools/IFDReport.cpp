// Prints the directory report of TIFF-structured files (KVW, VXF, TIFF, DNG): the tree of
// directories with every entry, then every block of the file in address order, each checked
// against the bytes of the file. The first thing to run when a file will not open.
//
//   ZevrinIFDReport [--tabs] [--output REPORT] FILE...
//
// Without --output the report goes to standard output. The exit status is 0 when every file
// read as a valid TIFF structure, 1 when one did not or when its blocks reach beyond the end of
// the file or overlap each other, 2 when a file or the report could not be opened.
#include "UImageFileDirectory.h"
#include "UStream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A file read whole into memory, seen through a memory stream. It is read rather than mapped,
// so that a file another program cuts short while it is reported (a capture still being copied
// from a card) is told as changed instead of ending the tool with a bus error. What is not a
// regular file is refused before it is opened, so a pipe in a file's place cannot hold the tool.
class CFileBytes {
public:
    explicit CFileBytes(const char* path)
    {
        struct stat status {};
        if (stat(path, &status) != 0) {
            fReason = std::strerror(errno);
            return;
        }
        if (!S_ISREG(status.st_mode)) {
            fReason = "not a regular file";
            return;
        }
        if (uint64_t(status.st_size) > UINT32_MAX) {
            fReason = "larger than 4 GiB";
            return;
        }
        const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) {
            fReason = std::strerror(errno);
            return;
        }
        struct stat opened {};
        if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            fReason = "not a regular file";
        } else {
            fBytes.resize(size_t(opened.st_size));
            size_t done = 0;
            while (done < fBytes.size()) {
                const ssize_t n = pread(descriptor, fBytes.data() + done, fBytes.size() - done, off_t(done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            if (done < fBytes.size())
                fReason = "the file changed while it was read";
            else
                fOpen = true;
        }
        close(descriptor);
    }
    bool IsOpen() const { return fOpen; }
    const char* Reason() const { return fReason.c_str(); }
    CStreamDirectMemory* NewStream()
    {
        return new CStreamDirectMemory(fBytes.empty() ? nullptr : fBytes.data(), uint32_t(fBytes.size()));
    }

private:
    std::vector<uint8_t> fBytes;
    std::string fReason = "cannot read";
    bool fOpen = false;
};

bool CopyToStandardOutput(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        std::fwrite(buffer, 1, n, stdout);
    std::fclose(file);
    return true;
}

const char* const kUsage = "Usage: ZevrinIFDReport [--help] [--version] [--tabs] [--output REPORT] FILE...\n"
                           "  Prints the directory report of each TIFF-structured FILE (KVW, VXF, TIFF, DNG): its\n"
                           "  directories with every entry, then every block in address order, checked against\n"
                           "  the file's bytes; to REPORT with --output. Exits with 0 when every file is a valid\n"
                           "  TIFF structure, 1 when one is not or its blocks overlap or pass its end, 2 when a\n"
                           "  file or the report cannot be opened or on bad usage.\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// Whether the blocks of the file (directories, strips, tag data) reach beyond its end or lie over
// each other: the faults the address report lists, which a lenient read lets pass.
bool HasBlockFaults(CImageFileDirectory& tree, uint64_t fileSize)
{
    if (tree.GetOffset() == 0)
        return false;
    CBlockList blocks;
    tree.CollectBlocks(blocks);
    uint64_t cursor = 8;
    for (const CTag* block : blocks.GetBlocks()) {
        const uint64_t offset = block->GetValueField();
        const uint64_t end = offset + (block->IsTemporary() ? block->GetCount() : block->GetDataSize());
        if (end > fileSize || offset < cursor)
            return true;
        cursor = end;
    }
    return false;
}

const char* BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}   // namespace

int main(int argc, char** argv)
{
    bool tabs = false;
    std::string output;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("ZevrinIFDReport %s\n", ZR_APPLICATION_VERSION);
            return 0;
        } else if (std::strcmp(argv[i], "--tabs") == 0)
            tabs = true;
        else if (std::strcmp(argv[i], "--output") == 0 && i + 1 < argc)
            output = argv[++i];
        else if (argv[i][0] == '-')
            return Usage();
        else
            files.push_back(argv[i]);
    }
    if (files.empty())
        return Usage();

    // Without an output file the report is written to a private temporary file and copied out.
    std::string reportPath = output;
    if (output.empty()) {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/ZevrinIFDReport-XXXXXX";
        const int descriptor = mkstemp(pattern.data());
        if (descriptor < 0) {
            std::fprintf(stderr, "ZevrinIFDReport: cannot create a temporary report file\n");
            return 2;
        }
        close(descriptor);
        reportPath = pattern;
    }

    int status = 0;
    for (const char* path : files) {
        CFileBytes file(path);
        if (!file.IsOpen()) {
            std::fprintf(stderr, "ZevrinIFDReport: cannot read %s: %s\n", path, file.Reason());
            status = 2;
            continue;
        }
        const std::unique_ptr<CStreamDirectMemory> stream(file.NewStream());
        CImageFileDirectory tree(stream.get(), true, true);   // read leniently: show all there is
        if ((!tree.IsValid() || HasBlockFaults(tree, stream->GetSize())) && status == 0)
            status = 1;
        std::string used = reportPath;
        if (!CImageFileDirectory::ReportFile(&tree, path, BaseName(path), tabs, &used)) {
            std::fprintf(stderr, "ZevrinIFDReport: cannot write the report %s\n", reportPath.c_str());
            status = 2;
        }
    }
    if (output.empty()) {
        CopyToStandardOutput(reportPath);
        std::remove(reportPath.c_str());
    }
    return status;
}
