#pragma once
// The records that describe a capture as the camera made it, kept in every raw file's source
// record: the raw buffer record (geometry, levels and gains of the raw buffer), the capture
// record (body, back, sensor, exposure, the body's settings, correction flags and the stitch
// recipe) and the source record around them (origin, date, the software that made it, approval).
//
// Older files keep older versions of the same records; the readers accept every version and
// fill what an old version lacks with the values a file of its time implied. Writers always
// write the newest version. A record inside another is framed by its 32-bit byte count, and a
// damaged or short record is never read past its frame.
#include "UDateTime.h"
#include "UGeometry.h"
#include "UStitchInterface.h"
#include "UStreamable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CCamera;
class CStream;
class CRawImageBuffer;
class CRawImageFile;
class CX12_ImageData;
struct CCaptureSettings;
struct sBodySettings;

// Sizes and borders of a raw buffer record have magnitudes below this.
constexpr int32_t MAXSANITYBORDERVALUE = 20001;

class CRawImageBufferInfo : public CStreamable {
public:
    static constexpr int32_t kCurrentVersion = 5;
    static constexpr int32_t kRefusedVersion = 116;      // and above

    CRawImageBufferInfo() = default;
    // From a capture header's settings block.
    explicit CRawImageBufferInfo(const CCaptureSettings& settings);
    // From an open raw document: its raw size, bounding box, gains, shot count, capture mode
    // (its component count), black deviation and input black level.
    explicit CRawImageBufferInfo(CRawImageFile& document);
    // From a camera-storage image record: its size and image area, the shot count of its capture
    // mode (1, 3, 4, 8 give 1, 4, 16, 6 shots), the shot offsets from its shot positions, gains of
    // 65535 / its white level and its white-balance gains; level code 1100.
    explicit CRawImageBufferInfo(const CX12_ImageData& record);
    CRawImageBufferInfo(const CRawImageBufferInfo&) = default;
    CRawImageBufferInfo& operator=(const CRawImageBufferInfo&) = default;
    ~CRawImageBufferInfo() override;

    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    // The fields after the version byte; `compatible` reads the layout of the oldest files (one
    // more 16-bit word at the end). True without a stream. A version of 116 or more, or a size
    // or border of magnitude 20001 or more, fails with a log line naming the field.
    bool ReadCompatible(CStream* stream, bool compatible);
    // The record of the camera's raw buffer: size, borders, shot count, the level shot with its
    // levels, level code, black deviation and value, channel and preview gains, and the shot
    // offsets of its offset table (all 0 without one). False, with a log line and the record at
    // its defaults, for a border of magnitude 20001 or more, which no reader would accept.
    bool Make(const CRawImageBuffer& buffer);
    // Sixteen (x, y) offsets, x0 y0 x1 y1 ..., packed two bits each (two's complement, so -1 is 3).
    static void PackShotOffsets(const int32_t offsets[32], uint8_t packed[8]);

    // Top, left, bottom edge and right edge of the image area; a sixteen- or six-shot buffer of
    // capture mode 4 or more counts twice its size. False, leaving the arguments, for borders
    // outside the record's limits.
    bool GetBoundingBox(int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) const;
    // The image area: in place for a single shot; for several shots at (0, 0), turned for
    // angles outside (-45, 45) and (135, 225) and doubled for five shots or more.
    CXRect GetActiveRect(double angle) const;
    // Width, height, whether several shots, and the bytes of the buffer; false before version 3.
    bool GetBufferSize(int32_t& width, int32_t& height, bool& multiShot, uint64_t& bytes) const;
    // The record an old capture record implies for its sensor; false for a CCD type without
    // one (only the version and the borders are set then).
    bool GetDefaultFor(int32_t ccdType, int32_t backType);
    // The three channel gains into params[3..5], params[115..120] zeroed; false before version 3.
    bool FillGainParams(float* params) const;

    int32_t GetInfoVersion() const { return fInfoVersion; }
    int32_t GetWidth() const { return fWidth; }
    int32_t GetHeight() const { return fHeight; }
    int16_t GetShotCount() const { return fShotCount; }
    void SetShotCount(int16_t count) { fShotCount = count; }
    int32_t GetCaptureMode() const { return fCaptureMode; }
    void SetCaptureMode(int32_t mode) { fCaptureMode = mode; }
    int32_t GetBlackLevel() const { return fBlackLevel; }
    void SetBlackLevel(int32_t level);
    uint16_t GetBlackStdDev() const { return fBlackStdDev; }
    void SetBlackStdDev(uint16_t deviation) { fBlackStdDev = deviation; }
    void GetGains(double gains[3]) const;
    void GetNeutral(double gains[3]) const;
    void GetNeutral(double& red, double& green, double& blue) const;
    void SetWhiteGains(double red, double green, double blue);
    // Channel gains, then white gains.
    void CopyGainsTo(double gains[6]) const;
    void SetGeometry(int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right);
    int32_t GetExtraFlags() const { return 0; }
    // Borders, shot count, the level shot's channel levels and both gain triples into the raw
    // buffer; the level code, black deviation and black value too when the record is version 5
    // with every reserved byte and float zero, else those three are cleared. False, leaving the
    // buffer as it was, when its size is not the record's: the buffer's planes are of its size.
    bool CopyToRawBuffer(CRawImageBuffer& buffer) const;

    // Stored, in this order.
    int32_t fInfoVersion = 0;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fBorderLeft = 0;
    int32_t fBorderRight = 0;
    int32_t fBorderTop = 0;
    int32_t fBorderBottom = 0;
    int16_t fShotCount = 0;                 // 1, 4, 6 or 16
    int16_t fLevelShot = 0;
    int32_t fChannelLevels[3] = {};
    // Sixteen (x, y) shot offsets of 2 bits, two shots a byte: shot 2k in bits 7-4, 2k+1 in 3-0.
    uint8_t fShotOffsets[8] = {};
    uint8_t fReserved[14] = {};
    uint16_t fBlackStdDev = 0;
    double fChannelGains[3] = {};           // stored as floats
    double fWhiteGains[3] = {};             // stored as floats
    uint16_t fLevelCode = 0;
    uint8_t fReservedTail[2] = {};          // written, never read
    float fReservedFloats[3] = {};          // written, never read
    // Not stored.
    int32_t fCaptureMode = 0;
    int32_t fBlackLevel = 0;
};

class CRawCaptureInfo : public CStreamable {
public:
    static constexpr int32_t kCurrentVersion = 15;
    static constexpr int32_t kMaxSettingsBytes = 46;
    static constexpr int32_t kCameraSettingsBlockBytes = 32;

    CRawCaptureInfo();
    // From a capture header's settings block and the capture's sensitivity gain.
    CRawCaptureInfo(const CCaptureSettings& settings, double sensitivityGain);
    // From an open raw document: every value its getters give, the imprints as the settings
    // block, and the document's stored stitch recipe.
    explicit CRawCaptureInfo(CRawImageFile& document);
    // From a camera-storage image record and the camera it came from (may be null): the record's
    // body, exposure, serials, sensor, back, settings and buffer record; with a camera the identity
    // words of its protocol object, and back type 8 becomes 9 when the protocol object's back is
    // the record's and says so in bit 2 of its back flags.
    CRawCaptureInfo(const CX12_ImageData& record, CCamera* camera);
    CRawCaptureInfo(const CRawCaptureInfo& other);
    CRawCaptureInfo& operator=(const CRawCaptureInfo&) = delete;
    ~CRawCaptureInfo() override;

    // The version byte, then the current layout.
    bool ReadFrom(CStream& stream) override;
    // Always version 15.
    void WriteTo(CStream& stream) const override;
    // The record after the version byte; `compatible` reads the oldest files' layout (no
    // version byte, two more 16-bit words, an unframed buffer record). False when the buffer
    // record is unusable and the sensor has no default one, and for a record whose stitch
    // recipe cannot be placed or that runs out of bytes. True without a stream.
    bool ReadCompatible(CStream* stream, bool compatible);

    // The step indices that a packed exposure time and f-number give (45 and 0 without them).
    static uint8_t ShutterIndexFor(uint32_t exposureTime);
    static uint8_t ApertureIndexFor(uint32_t aperture);

    int32_t GetInfoVersion() const { return fInfoVersion; }
    int32_t GetCameraType() const { return fCameraType; }
    int32_t GetBackSerial() const { return fBackSerial; }
    uint16_t GetIsoValue() const { return fISOValue; }
    int32_t GetColorTemperature() const { return fColorTemperature; }
    int32_t GetBackType() const { return fBackType; }
    int32_t GetBackTypeCompat() const { return fInfoVersion > 7 ? fBackType : fBackProductCode; }
    // The back-type code under the name the browser's filter knows it by (0 when unknown).
    int32_t GetIsoIndex() const { return fBackType; }
    int32_t GetCCDType() const { return fCCDType; }
    void GetIdentity(int16_t& productCode, int16_t& firmware, int32_t& serial) const;
    void GetBackIdentity(int16_t& productCode, int16_t& firmware, int32_t& serial) const;
    uint16_t GetShotFlags() const { return uint16_t(fShotFlags); }
    int32_t GetShotFlagsSigned() const { return fShotFlags; }
    void SetShotFlags(uint16_t flags) { fShotFlags = int16_t(flags); }
    uint8_t GetShutterIndex() const { return fShutterIndex; }
    uint8_t GetShutterIndex2() const { return fShutterIndex2; }
    uint8_t GetApertureIndex() const { return fApertureIndex; }
    uint16_t GetBackValue() const { return fBackValue; }
    int32_t GetControllerHardwareLevel() const { return fControllerHardwareLevel; }
    int16_t GetBodyValueCode() const { return fBodyValueCode; }
    float GetRotation() const { return fRotation; }
    int32_t GetIRFilter() const { return fIRFilter; }
    int32_t GetFilmCurve() const { return fFilmCurve; }
    uint8_t GetCaptureSource() const { return fCaptureSource; }
    void SetCaptureSource(uint8_t source) { fCaptureSource = source; }
    int32_t GetSettingsKind() const { return fSettingsKind; }

    // The body settings. Kind 2 reads the stored block; kind 1 its settings object; each is
    // false, leaving the argument, for kind 0 (and the block getters for kind 1 where said).
    bool GetExposureProgram(int32_t& program) const;    // 1 manual, 2 program, 3 aperture, 4 shutter, 9
    bool GetMeteringMode(int32_t& mode) const;          // 6 answers 254
    bool GetFocusMode(int32_t& mode) const;
    bool GetFlashFired(bool& fired) const;
    bool GetSecondBodySetting(int32_t& value) const;
    bool GetFlagBit6(bool& flag) const;
    // Kind 2 only: exposure value in stops (false when not set), compensation in stops of the
    // given index 0 or 1 (false when not set).
    bool GetExposureValue(float& ev) const;
    bool GetCompensation(int32_t index, float& ev) const;
    // Kind 2 only: the 32-byte camera settings block the lens code reads, which leaves out the
    // stored block's byte 17: its byte k is the stored byte k + 1 below 16 and k + 2 from 16.
    bool GetCameraSettingsBlock(uint8_t out[kCameraSettingsBlockBytes]) const;
    // Copies the stored settings bytes (room for kMaxSettingsBytes) and answers the kind.
    int32_t GetSettingsBytes(uint8_t* out, int32_t& length) const;
    const sBodySettings* GetBodySettings() const { return fBodySettings.get(); }

    // Packed rationals. With `fallback`, a record without a stored value answers the value of
    // its step index (0 when the index is out of range).
    uint32_t GetExposureTime(bool fallback) const;
    uint32_t GetAperture(bool fallback) const;
    uint32_t GetFocalLength() const { return uint32_t(fFocalLength); }
    void SetExposureTime(uint32_t packed) { fExposureTime = int32_t(packed); }
    void SetAperture(uint32_t packed) { fAperture = int32_t(packed); }
    void SetFocalLength(uint32_t packed) { fFocalLength = int32_t(packed); }
    double GetExposureTimeSeconds() const;

    uint32_t GetRawCorrectionFlags() const;
    void SetRawCorrectionFlags(uint64_t flags) { fRawCorrectionFlags = flags; }
    float GetSensitivityGain() const;
    void SetSensitivityGain(float gain) { fSensitivityGain = gain; }
    CRawImageBufferInfo& GetBufferInfo() { return fBufferInfo; }
    const CRawImageBufferInfo& GetBufferInfo() const { return fBufferInfo; }
    void SetWhiteGains(double red, double green, double blue) { fBufferInfo.SetWhiteGains(red, green, blue); }
    int32_t GetCorrectionInfo(int32_t key) const;
    const std::map<int32_t, int32_t>& GetCorrectionInfoMap() const { return fCorrectionInfo; }
    const std::map<int32_t, int32_t>& GetExtraInfo() const { return fExtraInfo; }
    const sStitchRecipe& GetStitchRecipe() const { return fStitchRecipe; }
    sStitchRecipe& GetStitchRecipe() { return fStitchRecipe; }

    // Width and height of the image area, turned for 90 and 270 degrees and doubled for a
    // multi-shot record of capture mode 3 with more than four shots; 0 for borders outside the
    // record's limits.
    int32_t GetImageWidth() const;
    int32_t GetImageHeight() const;
    int32_t GetRelativeRotation() const;
    // A crop (with its margins) of the turned image, mapped back onto the raw buffer.
    CXRect GetImageRect(const CXRect& crop, const CXRect& margin) const;
    bool GetBufferSize(int32_t& width, int32_t& height, bool& multiShot, uint64_t& bytes) const;
    bool FillGainParams(float* params) const;

    // The record of a capture the camera just took: the step indices (shutter, aperture, second
    // shutter), shot flags, body value code and rotation as given; identity words, sensor type,
    // back type and back value from the camera's protocol object; the ISO from the camera; the
    // image number and rotation from `buffer` when given; the buffer record made from `buffer`
    // (else the camera's raw buffer) and the sensitivity gain of the camera's calibration. False
    // when the buffer record could not be made (it is left at its defaults then).
    bool FillFromCamera(CCamera& camera, CRawImageBuffer* buffer, const uint8_t indices[3], uint16_t shotFlags,
                        int16_t bodyValueCode, float rotation);

    // Versions 3 and above: the camera type, the three step indices (shutter, aperture, second
    // shutter) and the shot flags to the caller, and the buffer record into the raw buffer
    // (CRawImageBufferInfo::CopyToRawBuffer). False for older versions and when the buffer record
    // did not apply.
    bool CopyToRawBuffer(CRawImageBuffer& buffer, int32_t& cameraType, uint8_t indices[3], uint16_t& shotFlags) const;
    double GetBaseIso() const;
    double GetIsoValueBasedIsoGain() const;
    double GetIsoGain() const;

    // Stored, in this order.
    int32_t fInfoVersion = 0;
    uint8_t fCameraType = 0;
    uint8_t fShutterIndex = 0;
    uint8_t fApertureIndex = 0;
    uint8_t fShutterIndex2 = 0;
    int16_t fShotFlags = 0;
    int16_t fBodyValueCode = 0;
    int16_t fFirmwareRevision = 0;
    int32_t fControllerSerial = 0;
    int16_t fControllerProductCode = 0;
    int16_t fBackFirmware = 0;
    int32_t fBackSerial = 0;
    int16_t fBackProductCode = 0;
    int32_t fControllerHardwareLevel = 0;
    int32_t fImageNumber = 0;
    int32_t fCCDType = 0;
    CRawImageBufferInfo fBufferInfo;
    float fRotation = 0;
    int32_t fBackType = 0;
    uint16_t fBackValue = 0;
    uint16_t fISOValue = 0;
    int32_t fColorTemperature = 0;
    uint8_t fSettingsLength = 0;
    int32_t fSettingsKind = 0;              // 0 none, 1 settings object, 2 stored block
    uint8_t fSettingsBlock[48] = {};        // room for a settings object's long form
    int32_t fExposureTime = 0;
    int32_t fAperture = 0;
    int32_t fFocalLength = 0;
    uint64_t fRawCorrectionFlags = 0;
    int32_t fFilmCurve = 0;
    std::map<int32_t, int32_t> fCorrectionInfo;
    float fSensitivityGain = 1.0f;
    uint8_t fCaptureSource = 0;
    std::map<int32_t, int32_t> fExtraInfo;
    sStitchRecipe fStitchRecipe;
    int32_t fIRFilter = 0;

private:
    bool ReadFields(CStream& stream, bool compatible);
    bool ReadSettings(CStream& stream);
    bool ReadMap(CStream& stream, std::map<int32_t, int32_t>& map);
    // Byte 1-based index into the stored settings block, kind 2 only.
    bool BlockByte(int32_t index, uint8_t& value) const;

    std::unique_ptr<sBodySettings> fBodySettings;   // kind 1
};

class CSourceInfo : public CStreamable {
public:
    CSourceInfo() = default;
    // A camera capture with the capture record of a camera-storage image record (no camera).
    explicit CSourceInfo(const CX12_ImageData& record);
    CSourceInfo(const CSourceInfo& other);
    CSourceInfo& operator=(const CSourceInfo&) = delete;
    ~CSourceInfo() override;

    bool ReadFrom(CStream& stream) override;
    void WriteTo(CStream& stream) const override;
    int8_t GetVersion() const override { return 4; }
    // The record inside its 32-bit byte count, as the raw file keeps it: never read past the
    // frame, and false for a frame longer than the stream or a record that runs out of bytes.
    bool ReadFramed(CStream& stream);

    // The aperture of a capture's manual lens: false, the aperture untouched, without a source,
    // capture record or camera settings block or for a lens that is not manual; otherwise the
    // aperture (twelfths of a stop, block byte 7) is set and the answer is whether the camera
    // knew it (block byte 23 bit 1).
    static bool GetCaptureHeaderFlag(int32_t* aperture, const CSourceInfo* source);

    int32_t GetSourceType() const { return fSourceType; }
    // Type 1 gets an empty capture record when it has none.
    void SetSourceType(int32_t type);
    CRawCaptureInfo* GetCaptureInfo() const { return fCaptureInfo.get(); }
    // Takes ownership; the present record is deleted.
    void SetCaptureInfo(CRawCaptureInfo* info) { fCaptureInfo.reset(info); }
    CDateTime GetDateTime() const { return fDateTime; }
    void SetDateTime(const CDateTime& dateTime) { fDateTime = dateTime; }
    bool IsMarked() const { return fMarked; }
    void SetMarked(bool marked) { fMarked = marked; }
    float GetSourceValue() const { return fSourceValue; }
    void SetSourceValue(float value) { fSourceValue = value; }
    uint16_t GetSourceCounter() const { return fSourceCounter; }
    void SetSourceCounter(uint16_t counter) { fSourceCounter = counter; }
    // The capture record's controller product code for a camera capture, else 5.
    int32_t GetOriginatorCode() const;

    bool fMarked = false;
    int32_t fSourceType = 1;                // 1 a camera capture
    float fSourceValue = 0;
    CDateTime fDateTime;
    std::unique_ptr<CRawCaptureInfo> fCaptureInfo;
    uint16_t fSourceCounter = 0;
    std::string fHostVersion;
    std::string fSecondText;
    int16_t fApproval = 1;
};

// Reads a record framed by its 32-bit byte count without letting it read past the frame; the
// stream ends at the frame's end. False for a frame longer than the stream or a record that
// needed more bytes than its frame holds (logged).
bool ReadFramedRecord(CStream& stream, CStreamable& record);
