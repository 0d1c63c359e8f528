#pragma once
// The TF raw denoiser: removes noise from a 16-bit Bayer mosaic in place, before demosaicing.
// All of its state lives in one record that the caller owns and passes to every operation.
// Stand-in: TfRawDeNoiserRun checks its arguments, leaves the mosaic; the margin is 24 for preset 0, else 20; replaced by the TfRawDeNoiser family.
#include <cstdint>

// Progress: the fraction of the run done; a true answer asks the run to stop.
typedef bool (*tTfRawDeNoiserProgress)(double fraction);

struct sTfRawDeNoiser {
    uint16_t* fData = nullptr;
    int32_t fHalfWidth = 0;
    int32_t fHalfHeight = 0;
    tTfRawDeNoiserProgress fProgress = nullptr;
    int32_t fHotCount = 0;
};

// Results: 0 success, 2 bad arguments, 6 stopped through the progress callback.
constexpr int32_t kTfRawDeNoiserBadArguments = 2;

// Prepares a new record: no buffers, no hot samples counted.
void TfRawDeNoiserInit(sTfRawDeNoiser* context);
// Frees whatever work buffers the record holds; safe to call repeatedly.
void TfRawDeNoiserFree(sTfRawDeNoiser* context);
// Denoises width x height samples in place. 2 without touching the data when there is none,
// a size is odd or the strength lies outside 0 to 100.
int32_t TfRawDeNoiserRun(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                         tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD,
                         bool useVector);
// The border in mosaic samples that a caller adds around a rectangle so that the denoised
// interior does not depend on where the data were cut.
int32_t TfRawDeNoiserMarginSize(sTfRawDeNoiser* context, int32_t preset);
