#pragma once
// The 100-megapixel capture the whole-program benchmarks share, made once per run in a scratch
// folder: a KVW capture of the generator (free size, CCD type 6, lossless, its calibration in
// the file), imported by the card import into a VXF as a capture folder holds it, and the DNG our
// writer exports from that VXF. The folder is removed when the program ends.
#include "UCaptureGenerator.h"

#include <cstdint>
#include <string>

// The generator's parameters of that 100-megapixel capture (CCD type 6, 12000 x 8400, the
// calibration's row corrections in the file), in `encoding` (3 lossless) and with `seed`.
sCaptureParameters LargeCaptureParameters(int32_t encoding = 3, uint32_t seed = 1);

struct sLargeCapture {
    std::string fFolder;            // the scratch folder
    std::string fKvw;               // the card's capture
    std::string fCaptures;          // the capture folder the import made
    std::string fVxf;               // the imported capture
    std::string fDng;               // our DNG export of the VXF
    // The same mosaic (as LibRaw reads it from our DNG) in a minimal DNG whose lossless stream
    // uses predictor 1, for an anchor whose reader takes no other predictor. Empty when LibRaw
    // cannot read our DNG.
    std::string fPlainDng;
    int32_t fWidth = 0, fHeight = 0;    // the developed image's size
    double fImportSeconds = 0, fDngSeconds = 0;
    std::string fError;             // why the capture could not be made; empty when ready

    bool Ready() const { return fError.empty(); }
};

const sLargeCapture& LargeCapture();
