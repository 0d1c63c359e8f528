#pragma once
// The compact custom-white data: the four seam crops of a capture of a sensor read out in
// segments (types 12 and 14), kept in one process-wide holder while a capture is read and
// copied into every development crop, where the seam-correcting custom white evens out the
// seams and frees them.
// Stand-in: Clear releases the four crops; no holder is ever made and SeamLessCollectData keeps nothing and answers false; replaced by the CustomWhiteSelection family.
#include <cstdint>

class CMosaicImage;

// The record, its array and the four crops are owned together and released together by Clear.
struct sCwSmlData {
    static constexpr int32_t kCropCount = 4;
    CMosaicImage** fImages = nullptr;   // new CMosaicImage*[kCropCount]; entries may be null
};

// The process-wide holder of the current seam crops.
class CCwSmlHolder {
public:
    sCwSmlData* fCwSmlData = nullptr;
};

// The holder of the process; none exists yet, and every reader takes that as no seam data.
extern CCwSmlHolder* gCwSmlHolder;

// Releases the four crops, the array and the record. False for a null pointer, and false with
// "Clear(pCwSmlData) fail 2" for a record without an image array, which is then left alone.
bool Clear(sCwSmlData* data);

// Keeps the four seam crops of a raw mosaic of `width` x `height` samples in the holder.
// Today it keeps nothing and answers false.
bool SeamLessCollectData(CCwSmlHolder* holder, int32_t ccdType, const uint16_t* mosaic, int32_t width,
                         int32_t height);
