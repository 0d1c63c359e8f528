// The sensor correction of four-output backs over any calibration block bytes: the object built
// from them, its row list, channel tables and dumps, then a single frame corrected with it.
#include "FuzzSupport.h"
#include "UDalsaCorrection.h"
#include "UImageFileDirectory.h"
#include "URawFileFormat.h"
#include "URawImageFileData.h"
#include "URawTiffHeader.h"
#include "UStream.h"
#include "UTiffTags.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::Install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    const FuzzSupport::CRun run(data, size);
    std::vector<uint8_t> bytes = CopyOf(data, size);
    CStreamDirectMemory stream(bytes.data(), uint32_t(bytes.size()));
    try {
        CDalsaCorrection correction(stream);
        correction.LoadRowCorrections(stream);
        correction.BuildChannelLuts(stream);
        if (std::FILE* sink = std::fopen("/dev/null", "wb")) {
            correction.WriteGainTable(sink);
            correction.WriteCoefficientImage(sink, 1, 1);
            correction.WriteRowListImage(sink, 2, 1);
            std::fclose(sink);
        }
        // A frame of the calibration's size when it is small, else a small one it does not fit.
        const bool small = int64_t(correction.fWidth) * correction.fHeight <= 128 * 128;
        const int32_t width = small ? std::max<int32_t>(correction.fWidth, 8) : 16;
        const int32_t height = small ? std::max<int32_t>(correction.fHeight, 8) : 16;
        std::vector<uint16_t> frame(size_t(width) * size_t(height));
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = bytes[i % bytes.size()] * 257u;
        CRawTiffHeader raw;
        CRawImageFileData::SetRawSize(&raw, width, height);
        const double blacks[4] = {3, 4, 5, 6}, eight[8] = {};
        raw.SetMultiDoubleTag(kMakerNoteIfd, kVerticalOverClockLevelMaker, blacks, 4, eTiffSRational);
        raw.SetMultiDoubleTag(kMakerNoteIfd, kDarkCalculationValuesMaker, eight, 8, eTiffSRational);
        correction.RunFpgaCorrection(frame.data(), &raw, 0);
        std::vector<uint16_t> black(frame.size(), 0);
        correction.RunFpgaCorrection(black.data(), &raw, 1);
        correction.RunFpgaCorrection(frame.data(), &raw, -1);
    } catch (const std::exception&) {
    }
    return 0;
}
