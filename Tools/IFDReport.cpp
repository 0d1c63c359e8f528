// Prints the directory report of TIFF-structured files (KVW, VXF, TIFF, DNG): the tree of
// directories with every entry, then every block of the file in address order, each checked
// against the bytes of the file. The first thing to run when a file will not open.
//
//   ZevrinIFDReport [--tabs] [--output REPORT] FILE...
//
// Without --output the report goes to standard output. The exit status is 0 when every file
// read as a valid TIFF structure, 1 when one did not, 2 when a file or the report could not be
// opened.
#include "UImageFileDirectory.h"
#include "UStream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// A file mapped into memory for reading, seen through a memory stream.
class CMappedFile {
public:
    explicit CMappedFile(const char* path)
    {
        const int descriptor = open(path, O_RDONLY);
        if (descriptor < 0)
            return;
        struct stat status {};
        if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && uint64_t(status.st_size) <= UINT32_MAX) {
            fSize = size_t(status.st_size);
            // Private and writable only so that the memory stream can take it; nothing writes.
            void* block = fSize ? mmap(nullptr, fSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, descriptor, 0) : nullptr;
            if (block != MAP_FAILED) {
                fBlock = block;
                fOpen = true;
            }
        }
        close(descriptor);
    }
    ~CMappedFile()
    {
        if (fBlock)
            munmap(fBlock, fSize);
    }
    bool IsOpen() const { return fOpen; }
    CStreamDirectMemory* NewStream() const { return new CStreamDirectMemory(fBlock, uint32_t(fSize)); }

private:
    void* fBlock = nullptr;
    size_t fSize = 0;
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

int Usage()
{
    std::fprintf(stderr, "usage: ZevrinIFDReport [--tabs] [--output REPORT] FILE...\n");
    return 2;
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
        if (std::strcmp(argv[i], "--tabs") == 0)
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
        CMappedFile file(path);
        if (!file.IsOpen()) {
            std::fprintf(stderr, "ZevrinIFDReport: cannot read %s\n", path);
            status = 2;
            continue;
        }
        const std::unique_ptr<CStreamDirectMemory> stream(file.NewStream());
        CImageFileDirectory tree(stream.get(), true, true);   // read leniently: show all there is
        if (!tree.IsValid() && status == 0)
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
