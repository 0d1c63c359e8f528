// Foreign image files over any bytes, as the browser meets them in a folder: the image source's
// format, completeness and properties, its preview and its full decode. The input goes through a
// file, as the source reads files; the size limits are lowered so that a run stays within the
// heap bound.
#include "FuzzSupport.h"
#include "UImageSource.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
std::string gPath;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    char pattern[] = "/tmp/zr-fuzz-foreign-XXXXXX";
    const int file = mkstemp(pattern);
    if (file < 0)
        std::abort();
    close(file);
    gPath = pattern;
    std::atexit([] { std::remove(gPath.c_str()); });
    CImageSource::sLimits limits;
    limits.fMaxSide = 2048;
    limits.fMaxBytes = 1u << 20;
    CImageSource::SetLimits(limits);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const FuzzSupport::CRun run(data, size);
    if (std::FILE* f = std::fopen(gPath.c_str(), "wb")) {
        const bool written = std::fwrite(data, 1, size, f) == size;
        if (std::fclose(f) != 0 || !written)
            return 0;
    } else {
        return 0;
    }
    std::unique_ptr<CImageSource> source = CImageSource::Create(gPath);
    if (!source)
        return 0;
    source->CopyProperties();
    sRGB8Image image;
    source->CreatePreview(64, image);
    source->Decode(image);
    return 0;
}
