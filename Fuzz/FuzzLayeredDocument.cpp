// The layered document's TIFF reader over any bytes: the image it accepts, then the same bytes
// added twice to a document of two layers written to memory, so that every strip and the
// composite are read back from the input.
#include "FuzzSupport.h"
#include "MemoryFileStream.h"
#include "UPSDWriter.h"

#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    const FuzzSupport::CRun run(data, size);
    for (bool bigEndian : {true, false}) {
        CMemoryFileStream input(bigEndian, std::vector<uint8_t>(data, data + size));
        std::unique_ptr<sTiffImageInfo> image;
        if (CSimpleTiffReader::OpenTiff(&input, image) != 0)
            continue;
        CMemoryFileStream output(true);
        CPSDWriter writer(&output, nullptr, 2);
        input.SetPosition(0);
        if (writer.AddImage(&input, nullptr) != 0)
            continue;
        CMemoryFileStream second(bigEndian, std::vector<uint8_t>(data, data + size));
        writer.AddImage(&second, nullptr);
    }
    return 0;
}
