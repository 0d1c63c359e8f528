// The decode-only anchor of the whole-process benchmarks: LibRaw opens the raw file and unpacks
// its mosaic, nothing else. Prints "unpacked: WIDTH HEIGHT"; exit code 0, or 1 when LibRaw cannot.
#include <libraw/libraw.h>

#include <cstdio>
#include <memory>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ZevrinBenchUnpack RAWFILE\n");
        return 2;
    }
    auto raw = std::make_unique<LibRaw>();
    if (const int error = raw->open_file(argv[1]); error != LIBRAW_SUCCESS) {
        std::fprintf(stderr, "open: %s\n", libraw_strerror(error));
        return 1;
    }
    if (const int error = raw->unpack(); error != LIBRAW_SUCCESS) {
        std::fprintf(stderr, "unpack: %s\n", libraw_strerror(error));
        return 1;
    }
    std::printf("unpacked: %d %d\n", raw->imgdata.sizes.raw_width, raw->imgdata.sizes.raw_height);
    return 0;
}
