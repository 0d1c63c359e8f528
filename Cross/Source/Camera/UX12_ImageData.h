#pragma once
// The records a camera back keeps per file on its own storage: a date, what every file record
// carries, a folder, and an image's record with its capture values and preview.
//
// On the storage a record block is a packed little-endian structure whose bytes are stored
// swapped in pairs: the stored byte at position k holds the logical byte at position k ^ 1. All
// offsets below are logical. The preview pixels that follow an image record are kept as stored.
#include "UBodySettings.h"
#include "UFileReference.h"
#include "UStreamable.h"

#include <cstdint>
#include <memory>

class CCamera;
class CCaptureHeader;
class CKeyCoder;
class CRawColorCorrection;
class CRawTiffHeader;
class CRawTiffIFD;
class CStream;

// Copies `units` 2-byte units from the logical position of a stored block into `out`, in stored
// order, and advances the position.
void ReadStorageBytes(const uint8_t* block, int32_t& position, void* out, int32_t units);
// Reads `count` 16-bit values from the logical position of a stored block and advances it.
void ReadStorageWords(const uint8_t* block, int32_t& position, uint16_t* out, int32_t count);
// Swaps the two bytes of each 16-bit value in place.
void SwapWords(uint16_t* words, int32_t count);

class CX12_Date : public CStreamable {
public:
    CX12_Date() = default;
    CX12_Date(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second);

    // Seven bytes in the stream's byte order, without a version byte.
    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    void Set(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second);
    // Six numbers in turn, each the run of digits after any other characters; the date changes
    // only when the text reaches the sixth (a text that ends inside it gives 0 there).
    void SetFromText(const char* text);
    // The 7-byte storage form at a logical position of a stored block; the position advances by 7.
    void Pack(uint8_t* block, int32_t& position) const;
    void Unpack(const uint8_t* block, int32_t& position);

    int16_t fYear = 2002;
    uint8_t fMonth = 8;
    uint8_t fDay = 19;
    uint8_t fHour = 13;
    uint8_t fMinute = 21;
    uint8_t fSecond = 58;
};

// What every file record of the storage carries. The binary form is the version byte alone.
class CX12_FileData : public CStreamable {
public:
    static constexpr int32_t kNameBytes = 64;
    static constexpr int32_t kStoredNameBytes = 32;
    static constexpr int32_t kFileRecordBytes = 66;

    CX12_FileData();
    CX12_FileData(const CX12_FileData& other) = default;
    CX12_FileData& operator=(const CX12_FileData& other) = default;
    ~CX12_FileData() override;

    // Both answer 0, also when the coder throws: the coding ends at that key.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    // The file record at the start of a stored block; false when the block is shorter.
    bool Unpack(const uint8_t* block, uint32_t length);

    uint8_t GetRecordVersion() const { return fRecordVersion; }
    int32_t GetSequence() const { return fSequence; }
    void SetSequence(int32_t sequence) { fSequence = sequence; }
    int32_t GetDirID() const { return fDirID; }
    int32_t GetImageID() const { return fImageID; }
    void SetImageID(int32_t id) { fImageID = id; }
    int32_t GetDataLoc() const { return fDataLoc; }
    CX12_Date GetDate() const { return fDate; }
    void SetDate(const CX12_Date& date) { fDate = date; }
    int32_t GetCtrlSN() const { return fCtrlSN; }
    void SetCtrlSN(int32_t serial) { fCtrlSN = serial; }
    int32_t GetBackSN() const { return fBackSN; }
    void SetBackSN(int32_t serial) { fBackSN = serial; }
    int32_t GetCCDSN() const { return fCCDSN; }
    void SetCCDSN(int32_t serial) { fCCDSN = serial; }
    uint8_t GetShotIndex() const { return fShotIndex; }
    void SetShotIndex(uint8_t index) { fShotIndex = index; }
    // Copies the name with its terminating zero into `name` (room for kNameBytes).
    void GetImageName(char* name) const;
    const char* GetImageNamePtr() const { return fImageName; }
    // At most kNameBytes - 1 characters are kept.
    void SetImageName(const char* name);
    // The other record exists and has the same folder, image id, data location and back serial.
    bool IsSameImage(const CX12_FileData* other) const;
    // The thousands digit of the back serial is 3.
    bool IsSeries3Back() const;
    int32_t GetReservedValue() const { return 0; }

protected:
    uint8_t fRecordVersion = 0;
    int32_t fSequence = 0;
    int32_t fDirID = 0;
    int32_t fImageID = 0;
    int32_t fDataLoc = 0;
    uint8_t fShotIndex = 0;
    CX12_Date fDate;
    char fImageName[kNameBytes] = {};
    int32_t fCtrlSN = 0;
    int32_t fBackSN = 0;
    int32_t fCCDSN = 0;
};

class CX12_DirectoryData : public CX12_FileData {
public:
    CX12_DirectoryData() = default;
    CX12_DirectoryData(const char* name, const CX12_Date& date, int32_t imageId);
    ~CX12_DirectoryData() override;

    void GetImageName(char* name) const { CX12_FileData::GetImageName(name); }
};

// The values of a capture the camera reports with it, from which an image record is made when
// the capture has no storage record of its own.
struct sCameraCaptureValues {
    uint16_t fISO = 0;
    uint16_t fExposureNumerator = 0;
    uint16_t fExposureDenominator = 0;
    uint16_t fFNumberTimes10 = 0;
    uint16_t fImageWidth = 0;
    uint16_t fImageHeight = 0;
    uint16_t fPreviewWidth = 0;
    uint16_t fPreviewHeight = 0;
    int32_t fCameraBodyType = 0;
};

// An image on the storage with its capture header: firmware, body and sensor codes, exposure,
// geometry, white balance, colour matrix and preview.
class CX12_ImageData : public CX12_FileData {
public:
    static constexpr int32_t kLevelTableEntries = 16;
    static constexpr int32_t kExtraBlockBytes = 350;
    static constexpr int32_t kSoftwareTextBytes = 70;
    // Fixed part of the image record that Unpack reads before its variable blocks.
    static constexpr uint32_t kFixedRecordBytes = 264;

    CX12_ImageData();
    // The record of a new capture: sequence 1, image id and the name "Picture_<index>".
    CX12_ImageData(const CX12_Date& date, int32_t index);
    // Takes over the other record's histogram, preview and raw pixels.
    CX12_ImageData(CX12_ImageData& other);
    CX12_ImageData& operator=(const CX12_ImageData&) = delete;
    ~CX12_ImageData() override;

    // The file record, the storage values and the firmware version; false for a record version
    // above 1, a sequence of 5 or more, or a block shorter than the record.
    bool UnpackHeader(const uint8_t* block, uint32_t length);
    // The whole record of a stored block of `length` bytes, with its preview unless `headerOnly`;
    // false for a record that is not valid or whose preview does not fit in the block.
    bool Unpack(const uint8_t* block, uint32_t length, bool headerOnly);
    // From the values of a capture and its rotation; a preview width of 0 gives no preview.
    void SetFromCaptureRecord(const sCameraCaptureValues& record, int16_t rotation);

    // ---- The record as a raw header, and a record from a capture's own header ----
    // Writes the record's tags, its preview as the thumbnail and the raw directory's layout into
    // the header; false at the first tag that cannot be written (the later ones are not tried).
    bool BuildRawHeader(CRawTiffHeader* header);
    // Develops the preview and copies it, turned by the rotation, into `destination` (preview
    // width x preview height x 3 bytes; a quarter turn exchanges the two). Nothing without a
    // developed preview of that size.
    void GetRotatedPreview(uint8_t* destination);
    // Fills the record from the start of a DNG or KVW file and reads its 8-bit preview (kind 99);
    // true when both were read.
    bool ReadFromCaptureHeader(CStream* stream, const char* name);
    // Fills the record from a parsed capture header; `name` (may be null) supplies the image name
    // and, for back model 13, digits of the id; `id` stands in for a header without an image id.
    void FillFromCaptureHeader(CCaptureHeader& header, const char* name, int32_t id);
    uint32_t GetPreviewOffset() const { return fPreviewOffset; }
    uint32_t GetStripOffset() const { return fStripOffset; }
    uint16_t GetPrecedingWidth() const { return fPrecedingWidth; }
    uint16_t GetPrecedingHeight() const { return fPrecedingHeight; }
    uint8_t GetHeaderByte() const { return fHeaderByte; }
    const CRawTiffIFD* GetGPSDirectory() const { return fGPSDirectory.get(); }

    uint32_t GetStorageValue1() const { return fStorageValues[0]; }
    uint32_t GetStorageValue2() const { return fStorageValues[1]; }
    uint32_t GetStorageValue3() const { return fStorageValues[2]; }
    uint16_t GetStorageValue4() const { return fStorageValue4; }
    const uint16_t* GetFirmwareVersion() const { return fFirmware; }
    int32_t GetCCDType() const { return fCCDType; }
    void SetCCDType(int32_t type) { fCCDType = type; }
    int32_t GetCameraBodyType() const { return fCameraBodyType; }
    int32_t GetIRFilter() const { return fIRFilter; }
    // The first sensor temperature, or the second with `second`.
    float GetTemperature(bool second) const { return fTemperatures[second ? 1 : 0]; }
    int32_t GetApertureCode() const { return fApertureCode; }
    int32_t GetExposureCode() const { return fExposureCode; }
    uint16_t GetExposureMilliseconds() const { return fExposureMilliseconds; }
    uint16_t GetIntegrationMilliseconds() const { return fIntegrationMilliseconds; }
    float GetRotation() const { return fRotation; }
    void SetRotation(float degrees) { fRotation = degrees; }
    uint64_t GetStorageFlags() const { return fStorageFlags; }
    uint32_t GetTimingValue2() const { return fTimingValues[0]; }
    uint32_t GetTimingValue3() const { return fTimingValues[1]; }
    uint32_t GetTimingValue4() const { return fTimingValues[2]; }
    uint32_t GetTimingValue5() const { return fTimingValues[3]; }
    uint32_t GetTimingValue6() const { return fTimingValue6; }
    // The low 16 bits of each: the integration milliseconds, then timing values 2 to 6.
    void SetTimingValues(uint32_t integration, uint32_t value2, uint32_t value3, uint32_t value4, uint32_t value5,
                         uint32_t value6);
    uint16_t GetWidth() const { return fWidth; }
    uint16_t GetHeight() const { return fHeight; }
    uint16_t GetLeftBorder() const { return fLeft; }
    uint16_t GetTopBorder() const { return fTop; }
    // The right and bottom edges of the image area, exclusive.
    uint16_t GetRightBorder() const { return fRight; }
    uint16_t GetBottomBorder() const { return fBottom; }
    int32_t GetImageArea() const { return (int32_t(fRight) - fLeft) * (int32_t(fBottom) - fTop); }
    // Also marks the geometry as set (bit 7 of the storage flags).
    void SetGeometry(uint16_t width, uint16_t height, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right);
    // Copies the 64 bytes of the level table: 16 pairs of 16-bit values.
    void GetLevelTable(uint16_t* table) const;
    uint8_t GetPreviewKind() const { return fPreviewKind; }
    uint8_t GetPreviewDecimation() const { return fPreviewDecimation; }
    // The preview's size from the image area; a decimation of 0 gives none.
    void SetPreviewGeometry(uint8_t decimation, uint8_t kind);
    // Swapped, with `rotated`, for a rotation strictly between 45 and 135 or 225 and 315 degrees.
    uint16_t GetPreviewWidth(bool rotated) const;
    uint16_t GetPreviewHeight(bool rotated) const;
    uint16_t GetPreviewExtraRows() const { return fPreviewExtraRows; }
    double GetISO() const { return fISO; }
    // The truncation of 1 <= iso < 65536; 1 below, 65535 above.
    void SetISO(double iso);
    uint16_t GetColorTemperatureCode() const { return fColorTemperatureCode; }
    void GetGains(double* gains) const;
    // Each element multiplied by the gain of its column when `withGains`.
    void GetColorMatrix(double* matrix, bool withGains) const;
    void SetColorMatrix(const double* matrix);
    void GetGainsRaw(float* gains) const;
    void GetColorMatrixRaw(float* matrix) const;
    const float* GetDerivedMatrix() const { return fDerivedMatrix; }
    int32_t GetBackModel() const { return fBackModel; }
    void SetBackModel(int32_t model) { fBackModel = model; }
    int32_t GetBackModelExtra() const { return fBackModelExtra; }
    const sBodySettings& GetBodySettings() const { return fBodySettings; }
    uint16_t GetWhiteLevel() const { return fWhiteLevel; }
    // As a capture header sets them.
    void SetBodySettings(const sBodySettings& settings) { fBodySettings = settings; }
    void SetWhiteLevel(uint16_t level) { fWhiteLevel = level; }
    // -1 for records of back models below 15.
    int32_t GetApproval() const { return fBackModel < 15 ? -1 : fApproval; }
    void SetApproval(int16_t approval) { fApproval = approval; }
    uint8_t* GetExtraBlock() { return fExtraBlock; }
    // Preview width x (preview height + 2 x extra rows) 8-bit RGB pixels; null while none.
    uint8_t* GetPreviewPixels() const { return fPreviewPixels.get(); }
    // Its length is taken as preview width x (preview height + 2 x extra rows) x 3 bytes.
    void SetPreviewPixels(std::unique_ptr<uint8_t[]> pixels);
    // 256 counts of preview sample values; null while none.
    const uint32_t* GetHistogram() const { return fHistogram.get(); }
    uint16_t* GetRawPixels() const { return fRawPixels.get(); }
    void SetRawPixels(std::unique_ptr<uint16_t[]> pixels) { fRawPixels = std::move(pixels); }

    // ---- Development of the stored preview into 8-bit RGB.
    // Kinds 1 and 3 are developed into preview width x preview height pixels, top row first, and
    // become kind 2; other kinds stay as they are. So does a preview whose buffer holds fewer bytes
    // than its size needs, with a log line. The correction, when given, develops the rows.
    void DevelopPreview(CRawColorCorrection* correction);
    // One row of 16-bit RGB triples into row `row` of the 8-bit preview, which is made when
    // missing; rows outside the preview are ignored. A correction converts `rgb` in place.
    void DevelopPreviewRow(int32_t row, uint16_t* rgb, CRawColorCorrection* correction);
    // The 8-bit preview from the raw pixels (width x height samples), one preview pixel per
    // decimation x decimation block of the image area.
    void BuildPreviewFromRaw();
    // Turns an existing preview by 180 degrees in place; other angles change nothing.
    void RotatePreview180(int32_t angle);
    // Counts every sample of the preview into the 256-entry histogram, made on first use.
    void BuildHistogram();
    // 0 when the preview is not developed here, else 1 to 5 from the preview kind, the back model
    // and the first firmware number.
    int32_t GetPreviewDevelopMode() const;
    // The two curves of the encoded previews, 8-bit code to 16-bit value.
    static uint16_t PreviewCurveA(uint8_t code);
    static uint16_t PreviewCurveB(uint8_t code);
    // The back's encoding of a 16-bit value into an 8-bit code, and its inverse: each code the
    // smallest value that encodes to it, code 255 the value 65535.
    static uint8_t EncodePreviewValue(uint16_t value);
    static void BuildPreviewDecodeTable(uint16_t* table256);
    // The preview buffer with its length in bytes.
    void SetPreviewPixels(std::unique_ptr<uint8_t[]> pixels, uint32_t bytes);
    uint32_t GetPreviewBufferBytes() const { return fPreviewBufferBytes; }

private:
    uint32_t fPreviewBufferBytes = 0;

public:
    CCamera* GetCamera() const { return fCamera; }
    void SetCamera(CCamera* camera) { fCamera = camera; }
    void SetSource(const CFileSpec& spec, uint64_t value);
    void SetValue(int32_t value) { fValue = value; }
    void SetStorageEntry(int32_t id, int32_t size);
    int32_t GetStorageEntryId() const { return fStorageEntryId; }
    int32_t GetStorageSize() const { return fStorageSize; }
    // The raw size, or width x height x 2 when none is set.
    uint32_t GetRawSize() const;
    uint32_t GetDataBeforeRaw() const;
    // Packed rationals (numerator << 16 | denominator); 0 for none.
    uint32_t GetExposureTime() const { return fExposureTime; }
    void SetExposureTime(uint32_t packed) { fExposureTime = packed; }
    uint32_t GetFNumber() const { return fFNumber; }
    void SetFNumber(uint32_t packed) { fFNumber = packed; }
    uint32_t GetFocalLength() const { return fFocalLength; }
    // The first firmware number in decimal.
    const char* GetSoftwareText() const { return fSoftwareText; }

    static constexpr uint32_t GetFileRecordSize() { return 88; }
    static constexpr uint32_t GetImageRecordSize() { return 568; }
    uint32_t GetPreviewHeaderSize() const { return fPreviewKind != 0 ? 1024 : 0; }
    uint32_t GetPreviewByteCount() const;
    uint32_t GetRawByteCount() const { return uint32_t(fWidth) * fHeight * 2; }

private:
    // Every member of the image record at its default; the buffers are released.
    void ResetImageValues();

    uint32_t fStorageValues[3] = {};
    uint16_t fStorageValue4 = 0;
    uint16_t fFirmware[4] = {};
    int32_t fCameraBodyType = 99;
    int32_t fCCDType = 2;
    float fTemperatures[2] = {25.0f, 25.0f};
    int32_t fApertureCode = 80;
    int32_t fExposureCode = 70;
    uint16_t fExposureMilliseconds = 100;
    uint16_t fIntegrationMilliseconds = 100;
    float fRotation = 0.0f;
    uint64_t fStorageFlags = 0;
    uint32_t fTimingValue6 = 0;
    uint16_t fWidth = 0, fHeight = 0, fLeft = 0, fTop = 0, fRight = 0, fBottom = 0;
    uint16_t fLevelTable[2 * kLevelTableEntries] = {};
    uint8_t fPreviewKind = 0;
    uint8_t fPreviewDecimation = 0;
    uint16_t fPreviewWidth = 0;
    uint16_t fPreviewHeight = 0;
    uint16_t fPreviewExtraRows = 0;
    uint16_t fISO = 50;
    uint16_t fColorTemperatureCode = 5700;
    float fGains[3] = {2.3128f, 1.1519f, 1.4461f};
    float fColorMatrix[9] = {1.8799f, -1.5894f, 0.71f, -0.2258f, 0.6903f, 0.5357f, 0.0344f, -0.5927f, 1.5584f};
    float fDerivedMatrix[9] = {};
    uint32_t fTimingValues[4] = {137, 30182, 2297, 2297};
    int32_t fBackModel = 8;
    int32_t fBackModelExtra = 0;
    sBodySettings fBodySettings;
    uint16_t fWhiteLevel = 65535;
    int16_t fApproval = 0;
    uint8_t fExtraBlock[kExtraBlockBytes] = {};
    std::unique_ptr<uint32_t[]> fHistogram;
    std::unique_ptr<uint8_t[]> fPreviewPixels;
    std::unique_ptr<uint16_t[]> fRawPixels;
    CCamera* fCamera = nullptr;
    int32_t fIRFilter = 1;
    CFileSpec fSourceSpec;
    uint64_t fSourceValue = 0;
    int32_t fValue = 0;
    int32_t fStorageEntryId = -1;
    int32_t fStorageSize = -1;
    uint32_t fPreviewOffset = 0;
    uint32_t fStripOffset = 0;
    uint32_t fRawSize = 0;
    uint16_t fPrecedingWidth = 0;
    uint16_t fPrecedingHeight = 0;
    int32_t fHeaderValues[2] = {};
    uint32_t fExposureTime = 0;
    uint32_t fFNumber = 0;
    uint32_t fFocalLength = 0;
    uint8_t fHeaderByte = 0;
    char fSoftwareText[kSoftwareTextBytes] = {};
    std::unique_ptr<CRawTiffIFD> fGPSDirectory;
};
