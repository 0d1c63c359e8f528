#pragma once
// The compact custom-white data: the four seam crops of a capture of a sensor read out in
// segments (types 12 and 14), kept in one process-wide holder while a capture is read and
// copied into every development crop, where the seam-correcting custom white evens out the
// seams and frees them. Beside it, the choice of the custom-white kind an image needs and the
// job's and the export's own copies of a custom white.
//
// The holder keeps its data behind its own lock: a capture read on one thread replaces the data
// while developments on other threads take their private copies, and a copy is always taken
// whole, under the lock, from data that stays alive until the copy is done.
#include <cstdint>
#include <string>

class CCustomWhite;
class CImageCorrection;
class CMosaicImage;
class CRawImageFile;
class CXMutex;

// The record, its array and the four crops are owned together and released together by Clear.
struct sCwSmlData {
    static constexpr int32_t kCropCount = 4;
    CMosaicImage** fImages = nullptr;   // new CMosaicImage*[kCropCount]; entries may be null
    std::string fSource;                // the path of the document the crops were cut from
    int32_t fBlackLevel = 0;            // the black level the crops' samples stand on
};

// The process-wide holder of the current seam crops. Its data is read and replaced only under
// its lock, through the operations below.
class CCwSmlHolder {
public:
    CCwSmlHolder();
    CCwSmlHolder(const CCwSmlHolder&) = delete;
    CCwSmlHolder& operator=(const CCwSmlHolder&) = delete;
    ~CCwSmlHolder();

    sCwSmlData* fCwSmlData = nullptr;
    CXMutex* fLock;
};

// The holder of the process; null while none exists, which every reader takes as no seam data.
extern CCwSmlHolder* gCwSmlHolder;

// Deletes any existing holder and makes an empty one.
CCwSmlHolder* CreateCwSmlHolder();
// Clears and deletes the holder; none exists afterwards.
void DeleteCwSmlHolder();

// Releases the holder's data and empties it; a record without an image array logs
// "Clear() fail 2" and is left in place. Nothing happens for a null holder.
void Clear(CCwSmlHolder* holder);
// Releases the four crops, the array and the record. False for a null pointer, and false with
// "Clear(pCwSmlData) fail 2" for a record without an image array, which is then left alone.
bool Clear(sCwSmlData* data);

// `*destination` becomes a deep copy of the holder's data, taken under its lock; a record the
// destination held before is released first. With a `document` path, crops cut from another
// document are not copied (null, logged under "LogCW"); an empty path copies whatever is held. Null, with "CopyCwSmlData() fCwSmlData NULL" when
// the debug key "LogCW" is above 1, for a missing or empty holder; null with
// "CopyCwSmlData() fail 1" for a record without an image array.
void CopyCwSmlData(CCwSmlHolder* holder, sCwSmlData** destination, const std::string& document = {});
// A deep copy: new crops with the same pixels and phase. Null with "CpyCwSmlData() fail 2" for
// a record without an image array, and null for a null pointer ("CpyCwSmlData() srcP NULL"
// when "LogCW" is 2 or more).
sCwSmlData* CpyCwSmlData(const sCwSmlData* source);
// Whether the record has its image array; else false with "SanityCheckCpyCwSmlData() fail 2".
// A null pointer gives false ("CpyCwSmlData() srcP NULL" when "LogCW" is 2 or more).
bool SanityCheckCpyCwSmlData(const sCwSmlData* data);

// True when the debug key "UseCWTS60" is set and "UseOldCW" is not.
bool IsCWTS60Selected();

// Keeps the four seam crops of a raw mosaic of `width` x `height` samples (one 16-bit sample a
// pixel, red first) in the holder in place of what it held, recording the document path
// `source` and the black level `blackLevel` its samples stand on (the custom white corrects the
// crops above it, as it corrects the development crop): only for sensor types 12 and 14 while
// IsCWTS60Selected, else the holder is left
// ("LogCW" logs either way). With "DumpCW" the mosaic and each crop are dumped. True when crops
// were kept; a crop that does not fit the mosaic stays null, logged.
bool SeamLessCollectData(CCwSmlHolder* holder, int32_t ccdType, const uint16_t* mosaic, int32_t width,
                         int32_t height, const std::string& source = {}, int32_t blackLevel = 0);

// The custom white of an image correction in the kind the sensor needs, converted in place:
// the seam-correcting kind for sensor types 12 and 14 with a custom white of version 200, the
// older kind otherwise ("LogCW" logs "%s Use OLD CW" here, "%s Use Old CW" in the others). Null
// without one. SelectCustomWhiteForFile chooses the seam-correcting kind by IsCWTS60Selected
// instead, and logs the tilt/shift state of the document's lens when an adapter is fitted.
CCustomWhite* SelectCustomWhite(CImageCorrection* correction, int32_t sensorType);
CCustomWhite* ConvertCustomWhite(CImageCorrection* correction, int32_t sensorType);
CCustomWhite* SelectCustomWhiteForFile(CImageCorrection* correction, int32_t sensorType, CRawImageFile* document,
                                       const std::string& name);
// New custom whites the caller owns: the job's copy (a copy of an inactive record is made all
// the same, logged "corr->GetScene() %s not active"), the export's copy, and a copy by the
// custom white's own version. Null without a custom white.
CCustomWhite* MakeJobCustomWhite(CImageCorrection* correction, int32_t sensorType);
CCustomWhite* CopyCustomWhiteForExport(const CImageCorrection* correction, int32_t sensorType);
CCustomWhite* CopyCustomWhite(const CCustomWhite* customWhite);
