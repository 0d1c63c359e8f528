#pragma once
// The development driver: takes one full-crop description through the raw-domain and RGB-domain
// stages of the development and writes the developed rectangle, three 16-bit values per pixel,
// into the caller's output.
// Stand-in: ProcessFullCrop checks its arguments and develops nothing; replaced by the DevelopmentDriver family.
#include <cstdint>

class CCustomWhite;
class CLensInfo;
class CRawImageFile;
class CTaskQueues;
struct sMicroParams;
struct sRawCrop;

// True when the development finished. False without an output or a crop, and when the queues
// ask to stop. The lens information, the queues and the custom white are optional.
bool ProcessFullCrop(uint16_t* output, sRawCrop* crop, CLensInfo* lensInfo, int32_t colorNoiseRadius,
                     CTaskQueues* queues, int32_t lensFlags, int32_t imageWidth, int32_t imageHeight,
                     CRawImageFile* document, int32_t vignetteAmount, CCustomWhite* customWhite,
                     sMicroParams* microParams);
