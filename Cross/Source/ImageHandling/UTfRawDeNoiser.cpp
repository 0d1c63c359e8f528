#include "UTfRawDeNoiser.h"

void TfRawDeNoiserInit(sTfRawDeNoiser* context)
{
    if (context)
        *context = sTfRawDeNoiser{};
}

void TfRawDeNoiserFree(sTfRawDeNoiser* context)
{
    if (context)
        context->fData = nullptr;
}

// The stages join the record with the noise reduction; until then a run leaves the mosaic as
// it was.
int32_t TfRawDeNoiserRun(sTfRawDeNoiser* context, uint16_t* data, int32_t width, int32_t height,
                         tTfRawDeNoiserProgress progress, int32_t preset, double strength, double blackSD,
                         bool useVector)
{
    if (!context || !data || width <= 0 || height <= 0 || (width & 1) || (height & 1) || !(strength >= 0)
        || strength > 100)
        return kTfRawDeNoiserBadArguments;
    context->fData = data;
    context->fHalfWidth = width / 2;
    context->fHalfHeight = height / 2;
    context->fProgress = progress;
    return 0;
}

int32_t TfRawDeNoiserMarginSize(sTfRawDeNoiser*, int32_t preset)
{
    return preset == 0 ? 24 : 20;
}
