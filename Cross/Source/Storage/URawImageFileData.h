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
class CXPoint;
class CProgress;
class CMorvaneCFCalibration;
class CStitchInterface;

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

    // ---- Raw samples and raw-file previews ----
    // Sample buffers handed out are new[] arrays the caller deletes; sizes are x = width,
    // y = height.

    // The raw samples as stored. `size` enters as the requested area and leaves as the raw
    // size (with a start, the rows from it). A null *buffer is replaced by a new one; with
    // `topRowCount` and stored top dark rows a new buffer holds those rows first and the count
    // says how many samples they take. With `freed`, a failure deletes *buffer and sets it to
    // null and *freed to 1; success sets *freed to 0.
    static bool ReadRaw(CRawTiffHeader* header, CStream* stream, uint16_t** buffer, CXPoint& size, int32_t start,
                        int32_t* topRowCount, CProgress* progress, int32_t* freed);
    // Lossless strips larger than `bytes` are read in pieces of that size while they decode;
    // 0 restores the usual size.
    static void SetLosslessReadPieceForTesting(uint32_t bytes);
    // The raw samples corrected by the capture's own calibration block, unless the file says
    // they are corrected already (bit 13 of the raw-correction flags). `blackOffset` is the
    // black level of the source samples. A null *buffer is replaced by a new one.
    bool ReadCorrectedRaw(uint16_t** buffer, CXPoint& size, int32_t start, CProgress* progress, int32_t blackOffset,
                          int32_t* freed);
    // The same into a caller's buffer of the raw size.
    bool ReadCorrectedRawInto(uint16_t* buffer, CXPoint& size, int32_t start, CProgress* progress,
                              int32_t blackOffset, int32_t* freed);
    // A new buffer with the corrected samples of the whole raw image, or null.
    uint16_t* ReadCorrectedRaw(CXPoint& size);
    // The back calibration built from the capture's calibration block (maker-note tag 25), or
    // null. The block is little-endian whatever the file's byte order.
    CMorvaneCFCalibration* CreateCalibration(uint64_t rawCorrectionFlags, int32_t blackOffset);

    // A new 16-bit RGB preview of the crop from the corrected samples, turned by IFD0's
    // rotation, of about `targetPixels` pixels (0: 250,000); `size` receives its size.
    uint16_t* NewRawPreview(CXPoint& size, int32_t targetPixels);
    // The same at the caller's size, null when the samples cannot be read. A positive `dual`
    // removes a black offset of that value per sample. Seam correction is not applied yet:
    // callers pass no seam interface.
    uint16_t* NewUncorrectedPreview(const CXPoint& size, int32_t targetPixels, CStitchInterface* seams,
                                    int32_t seamValue, int32_t dual, double& seamReal,
                                    const CRawTiffHeader* captureHeader);
    // The reduction of the crop for a preview of about `targetPixels` pixels, at least 2.
    static int32_t PreviewReduction(int32_t cropWidth, int32_t cropHeight, int32_t targetPixels);

    // The pixels of a directory's strip block in their own format, turned by IFD0's rotation
    // into `destination` (null: only the size). This copies the slot's format; it does not
    // convert to 8-bit RGB.
    static bool ReadPreviewPixels(const CRawTiffHeader* header, int32_t slot, void* destination, int32_t& width,
                                  int32_t& height);
    // Copies `source` (width x height pixels of `bits` bits) turned clockwise by 0, 90, 180 or
    // 270 degrees; width and height become the result's. Bits 42: 16-bit RGB of 14-bit samples
    // into 8-bit RGB. False, copying nothing, for other angles or bit counts.
    static bool RotatePixels(void* destination, const void* source, int32_t& width, int32_t& height, int32_t bits,
                             int32_t angle);
    // A new 16-bit camera-RGB image from 8-bit RGB preview pixels, through the inverse tone
    // table and IFD0's ColorMatrix1; null without that matrix.
    uint16_t* WidenPreview(const CXPoint& size, const uint8_t* pixels) const;
    // Entry k: the smallest 16-bit value whose 8-bit tone level reaches k.
    static const uint16_t* InverseToneTable();

private:
    CRawTiffHeader* fHeader;
    CStream* fStream;
};
