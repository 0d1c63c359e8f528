#include "DngStrip.h"

#include "InstalledStreamFactory.h"
#include "MemoryFileStream.h"
#include "UImageFileDirectory.h"
#include "ULosslessJpegReader.h"

#include <fstream>
#include <iterator>

bool DecodeDngStrip(const std::string& path, int32_t width, int32_t height, std::vector<uint16_t>& samples,
                    std::string& why)
{
    CInstalledStreamFactory factory;
    std::ifstream in(path, std::ios::binary);
    CMemoryFileStream file(true, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
    CImageFileDirectory tree(&file, true, false);
    CImageFileDirectory* raw = tree.IsValid() ? tree.GetSubIFD(0) : nullptr;
    uint32_t bytes = 0;
    CStream* strip = raw ? raw->GetStripStream(0, &bytes) : nullptr;
    if (!strip || bytes == 0) {
        why = "no raw strip found";
        return false;
    }
    std::vector<uint8_t> stream(bytes);
    strip->ReadBytes(stream.data(), int32_t(bytes));
    samples.assign(size_t(width) * size_t(height), 0);
    CLosslessJpegReader reader;
    reader.SetInput(stream.data(), bytes);
    reader.SetExpectedFrame(uint16_t(2 * width), uint16_t(height / 2), 16, 1);
    const int32_t done = reader.Decode(samples.data(), 1, -1);
    if (done != int32_t(samples.size()) || reader.GetError() != 0) {
        why = "decode failed (" + std::to_string(done) + " samples, error " + std::to_string(reader.GetError()) + ")";
        return false;
    }
    return true;
}
