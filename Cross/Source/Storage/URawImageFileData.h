#pragma once
// Typed access to the capture values of a raw file: which tag of which directory holds a value,
// in which type, with which default and which valid range. Everything that reads or writes a
// capture value of a raw header goes through here rather than naming tags itself.
//
// The operations are class-level and take the header first; with a null header they give
// false (or the stated default). Setters of integers let the header choose the stored type from
// the values; setters of reals do the same for rationals.
#include <cstdint>

class CRawTiffHeader;
class CStream;
class CXRect;
class CDateTime;

class CRawImageFileData {
public:
    // Binds a header and the stream of its open file; owns neither.
    CRawImageFileData(CRawTiffHeader* header, CStream* stream) : fHeader(header), fStream(stream) {}
    CRawImageFileData(const CRawImageFileData&) = delete;
    CRawImageFileData& operator=(const CRawImageFileData&) = delete;
    virtual ~CRawImageFileData() = default;

    CRawTiffHeader* GetHeader() const { return fHeader; }
    CStream* GetStream() const { return fStream; }

    // ---- Raw directory ----
    // False when either is unreadable; a readable width is still returned.
    static bool GetRawSize(const CRawTiffHeader* header, int32_t& width, int32_t& height);
    static bool SetRawSize(CRawTiffHeader* header, int32_t width, int32_t height);
    // Offset of the raw samples and their total byte count over all strips, cut to the recorded
    // file size when the data runs past it.
    static bool GetRawDataLocation(CRawTiffHeader* header, uint32_t& offset, uint32_t* byteCount);
    // The data format code of a directory's Compression, SamplesPerPixel and BitsPerSample.
    static int32_t GetDataFormat(const CRawTiffHeader* header, int32_t slot);
    // Writes the four tags of a format code into the raw directory, or IFD0 when asked.
    static bool SetDataFormat(CRawTiffHeader* header, int32_t format, bool inIfd0);
    // Samples per pixel of the raw data format; 1 when it is unknown.
    static int32_t GetSampleCount(const CRawTiffHeader* header);
    static bool IsLosslessJpeg(const CRawTiffHeader* header);
    static bool GetRawCrop(const CRawTiffHeader* header, CXRect& crop);
    static bool SetRawCrop(CRawTiffHeader* header, const CXRect& crop);
    // The visible size: the crop turned by the rotation.
    static bool GetImageSize(const CRawTiffHeader* header, int32_t& width, int32_t& height);
    static bool GetBlackLevel(const CRawTiffHeader* header, int32_t& level);
    static bool SetBlackLevel(CRawTiffHeader* header, int32_t level);
    static bool GetWhiteLevel(const CRawTiffHeader* header, int32_t& level);
    static bool SetWhiteLevel(CRawTiffHeader* header, int32_t level);
    static double GetWhiteScale(const CRawTiffHeader* header);

    // ---- IFD0 ----
    // 0, 90, 180 or 270; -1 without a header.
    static int32_t GetRotation(const CRawTiffHeader* header);
    static uint16_t RotationToOrientation(int32_t degrees);
    static bool SetImageSize(CRawTiffHeader* header, int32_t width, int32_t height);
    static bool SetAnalogBalance(CRawTiffHeader* header, const double balance[3]);
    // Gains that bring the neutral to the largest of 1 and its three values.
    static bool GetAsShotNeutral(const CRawTiffHeader* header, double gains[3]);
    static bool GetColorMatrix(const CRawTiffHeader* header, double matrix[9]);
    static bool SetDateTime(CRawTiffHeader* header, const CDateTime& dateTime);
    static bool GetThumbnailSize(const CRawTiffHeader* header, int32_t& width, int32_t& height, bool sixteenBit);

    // ---- EXIF ----
    static uint64_t GetImageUniqueId(const CRawTiffHeader* header);
    static bool SetImageUniqueId(CRawTiffHeader* header, uint64_t id);
    static bool GetISOSpeed(const CRawTiffHeader* header, double& iso);
    // Packed rational: numerator in the high 16 bits, denominator in the low 16 bits.
    static bool GetExposureTime(const CRawTiffHeader* header, uint32_t& packed);

    // ---- Maker note ----
    static bool GetExposureTimingVariables(const CRawTiffHeader* header, int32_t values[7]);
    static bool SetExposureTimingVariables(CRawTiffHeader* header, const int32_t values[7]);
    static int32_t GetCCDType(const CRawTiffHeader* header);
    static int32_t GetBackModel(const CRawTiffHeader* header);
    static uint64_t GetRawCorrectionFlags(const CRawTiffHeader* header);
    static bool SetRawCorrectionFlags(CRawTiffHeader* header, uint64_t flags);
    static bool SetIRFilter(CRawTiffHeader* header, int32_t filter);
    // The standard and lens imprints one after the other in 64 bytes; true when the lens
    // imprint carries something.
    static bool GetImprint(const CRawTiffHeader* header, uint8_t imprint[64]);
    static bool GetCorrectionDataLocation(const CRawTiffHeader* header, uint32_t& offset, uint32_t& byteCount);
    // A copy of a calibration block, whose second 32-bit word is its length.
    static bool SetCorrectionData(CRawTiffHeader* header, const void* block, uint32_t capacity);
    static bool GetTopBlackData(const CRawTiffHeader* header, uint32_t& offset, uint32_t& byteCount);
    static bool GetTopBlackSize(const CRawTiffHeader* header, int32_t& width, int32_t& height);
    // `count` is the capacity on entry and the channel count on return.
    static bool GetBlackStandardDeviations(const CRawTiffHeader* header, double* values, uint32_t& count);
    static bool SetBlackStandardDeviations(CRawTiffHeader* header, const double* values, uint32_t count);
    static bool GetBlackStandardDeviation(const CRawTiffHeader* header, double& value);
    static bool SetBlackStandardDeviation(CRawTiffHeader* header, double value);
    // 6 when absent.
    static int32_t GetFilmCurve(const CRawTiffHeader* header);
    static bool SetFilmCurve(CRawTiffHeader* header, int32_t curve);
    static bool SetSensitivityGain(CRawTiffHeader* header, double gain);
    // Gives the key its value in the (key, value) list, appending the pair when it is new.
    static bool SetCorrectionInfo(CRawTiffHeader* header, int32_t value, int32_t key);
    static bool SetDutVariables(CRawTiffHeader* header, const double vector[3], const double matrix[9]);
    static bool GetUserCrop(const CRawTiffHeader* header, CXRect& crop);
    static bool GetDarkCalculationValues(const CRawTiffHeader* header, double* values, uint32_t& count);
    // One dark value per channel; `channels` is the wanted count on entry and the count read.
    static bool GetBlackChannelValues(const CRawTiffHeader* header, double* values, uint32_t& channels);
    static bool GetOverclockLevels(const CRawTiffHeader* header, bool horizontal, double* values, uint32_t& count);
    static bool GetCheckSum(const CRawTiffHeader* header, int32_t slot, uint64_t& value);
    static bool SetCheckSum(CRawTiffHeader* header, uint64_t value, int32_t slot);

    // New arrays the caller frees with delete[]; null and a count of 0 when absent or empty.
    static int32_t* GetHsMulti(const CRawTiffHeader* header, uint32_t& count);
    static int32_t* GetMultiShotColumns(const CRawTiffHeader* header, uint32_t& count);
    static int16_t* GetBlemishList(const CRawTiffHeader* header, uint32_t& count);
    static int16_t* GetBlackHotPixelList(const CRawTiffHeader* header, uint32_t& count);
    static int16_t* GetMultiShotPositions(const CRawTiffHeader* header, uint32_t& count);

private:
    CRawTiffHeader* fHeader;
    CStream* fStream;
};
