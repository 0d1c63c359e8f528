#pragma once
// The metadata of one raw document gathered for exports: its own copies of the source record
// and IPTC datasets, the lens, serial, date and GPS texts, and the export summary that becomes
// Make, Model and the EXIF directory of an exported file or the EXIF, TIFF, auxiliary and GPS
// properties of its XMP packet. Beside it, the lookups on a capture's camera settings block
// that import, capture and export use.
#include <cstdint>
#include <memory>
#include <string>

class CRawImageFile;
class CSourceInfo;
class CRawCaptureInfo;
class CIPTCHandler;
class CImageFileDirectory;
class CXMPData;
class CMetaCollection;

// The values an export writes. Rationals are packed: numerator << 16 | denominator.
struct sExifSummary {
    // Back to the constructor's values.
    void Reset() { *this = sExifSummary(); }

    std::string fExifVersion = "0210";
    std::string fMake;
    std::string fModel;
    std::string fDateTimeOriginal;      // "YYYY-MM-DDThh:mm:ss" (the XMP form)
    std::string fDateTimeDigitized;
    std::string fLens;
    std::string fSerialNumber;
    uint16_t fISO = 0;
    uint32_t fExposureTime = 0;
    uint32_t fFNumber = 0;
    uint32_t fFocalLength = 0;
    double fSubjectDistance = -1.0;     // metres; -1 unknown, 0 infinity
    double fMaxApertureValue = 0;       // APEX; negative unknown
    double fShutterSpeedValue = 0;
    double fApertureValue = 0;
    double fFocalPlaneResolution = 0;   // pixels per centimetre; 0 unknown
    int32_t fFocalLengthIn35mmFilm = 0;
    uint16_t fExposureProgram = 0;
    uint16_t fMeteringMode = 0;
    uint16_t fFlash = 0;
    bool fHasISO = false;
    bool fHasExposureTime = false;
    bool fHasShutterSpeedValue = false;
    bool fHasFNumber = false;
    bool fHasApertureValue = false;
    bool fHasFocalLength = false;
    bool fHasExposureProgram = false;
    bool fHasMeteringMode = false;
    bool fHasFlash = false;
};

class CMetaCollection {
public:
    CMetaCollection();
    // Builds the collection of the document (its source record, IPTC datasets and texts).
    explicit CMetaCollection(CRawImageFile* document);
    CMetaCollection(const CMetaCollection&) = delete;
    CMetaCollection& operator=(const CMetaCollection&) = delete;
    virtual ~CMetaCollection();

    // False, with the summary reset, without a source record or for a source that is not a
    // camera capture.
    bool FillExifSummary(sExifSummary& summary) const;
    // Make and Model into `directory` and the capture's exposure data into its EXIF
    // sub-directory (created when missing); nothing without a summary.
    void WriteExif(CImageFileDirectory* directory, int32_t width, int32_t height) const;
    // The summary's values and the GPS fix as XMP properties; the summary's result.
    bool FillXMPData(CXMPData& xmp) const;

    // The manual lens the export renders with: index into the manual lens table (-1 none),
    // aperture code (twelfths of a stop, -1 none), subject distance (metres, -1 unknown).
    void SetManualLens(int32_t index, int32_t apertureCode, double distance);
    // The lens name for EXIF of a chosen manual lens: the lens name text, else its table name.
    std::string GetExifLensName() const;
    // The non-empty texts of focus mode, exposure program, metering, flash and exposure value,
    // joined by ", ".
    std::string GetShootingSummary() const;
    // The focal range text; without one, the focal label of a chosen manual lens.
    std::string GetFocalLabel() const;
    // The aperture text; without one, "f/" and the label of a chosen manual lens's aperture.
    std::string GetApertureLabel() const;

    const CSourceInfo* GetSourceInfo() const { return fSourceInfo.get(); }
    const CIPTCHandler* GetIPTCHandler() const { return fIPTCHandler.get(); }
    const std::string& GetCameraModelText() const { return fCameraModel; }
    const std::string& GetShortNameText() const { return fShortName; }
    const std::string& GetSizeText() const { return fSizeText; }
    const std::string& GetFocalLengthText() const { return fFocalLengthText; }
    const std::string& GetLensNameText() const { return fLensName; }
    const std::string& GetFocalRangeText() const { return fFocalRange; }
    const std::string& GetExposureTimeText() const { return fExposureTimeText; }
    const std::string& GetApertureText() const { return fApertureText; }
    const std::string& GetISOText() const { return fISOText; }
    const std::string& GetConverterText() const { return fConverter; }
    const std::string& GetExtensionTubeText() const { return fExtensionTube; }
    const std::string& GetTiltShiftText() const { return fTiltShift; }
    const std::string& GetFocusModeText() const { return fFocusMode; }
    const std::string& GetExposureProgramText() const { return fExposureProgram; }
    const std::string& GetFlashText() const { return fFlash; }
    const std::string& GetMeteringText() const { return fMetering; }
    const std::string& GetExposureValueText() const { return fExposureValue; }
    const std::string& GetCompensationText() const { return fCompensation; }
    const std::string& GetBackSerialText() const { return fBackSerial; }
    const std::string& GetGPSPositionText() const { return fGPSPosition; }
    const std::string& GetCaptureDateText() const { return fCaptureDate; }
    const std::string& GetDigitizedDateText() const { return fDigitizedDate; }
    const std::string& GetGPSLatitudeText() const { return fGPSLatitude; }
    const std::string& GetGPSLongitudeText() const { return fGPSLongitude; }
    const std::string& GetGPSAltitudeText() const { return fGPSAltitude; }
    const std::string& GetGPSTimeText() const { return fGPSTime; }

private:
    void FillTexts();
    void FillLensTexts(const CRawCaptureInfo* capture);
    void FillGPSTexts();
    void FillCaptureTexts(const CRawCaptureInfo& capture, const uint8_t* block);

    std::unique_ptr<CSourceInfo> fSourceInfo;
    CRawImageFile* fDocument = nullptr;
    std::unique_ptr<CIPTCHandler> fIPTCHandler;
    int32_t fVisibleWidth = 0;
    int32_t fVisibleHeight = 0;
    std::string fCameraModel;
    std::string fShortName;
    std::string fSizeText;
    std::string fFocalLengthText;
    std::string fExposureTimeText;
    std::string fApertureText;
    std::string fISOText;
    std::string fLensName;
    std::string fFocalRange;
    std::string fConverter;
    std::string fExtensionTube;
    std::string fTiltShift;
    std::string fFocusMode;
    std::string fExposureProgram;
    std::string fFlash;
    std::string fMetering;
    std::string fExposureValue;
    std::string fCompensation;
    std::string fBackSerial;
    std::string fGPSPosition;
    std::string fCaptureDate;
    std::string fDigitizedDate;
    int32_t fManualLensIndex = -1;
    int32_t fApertureCode = -1;
    double fSubjectDistance = -1.0;
    std::string fGPSLatitude;
    std::string fGPSLongitude;
    std::string fGPSAltitude;
    std::string fGPSTime;
};

// Lookups on a capture's 32-byte camera settings block.
// The manual lens of the block: true with -1 when there is no source, capture record or block;
// false with -1 when the block's lens is not manual; else true with the index of the first
// manual lens whose codes match (-1 when none).
bool GetManualLensIndex(int32_t* index, const CSourceInfo* source);
// The lens is of the digital line (block byte 16 bit 6); false without a block.
bool IsRQDLens(const CSourceInfo* source);
// Whether the capture record's camera settings block has bit 6 of byte 16 set (the lens flag
// the import's automatic crop asks for); false without a record or block.
bool HasSettingsBlockBit6(const CSourceInfo* source);
// The same lookups on a settings block given directly. GetManualLensIndexFromBlock answers the
// block's manual-lens bit, with the index of the first matching manual lens (-1 when none, or
// when the lens is not manual).
bool GetManualLensIndexFromBlock(int32_t* index, const uint8_t* block);
bool IsManualLensBlock(const uint8_t* block);              // byte 23 bit 0
bool IsManualApertureKnownBlock(const uint8_t* block);     // byte 23 bit 1
bool IsRQDLensBlock(const uint8_t* block);                 // byte 16 bit 6
bool IsZoomLensBlock(const uint8_t* block);                // byte 16 bit 4
// GetManualLensIndex and CSourceInfo::GetCaptureHeaderFlag on the collection's source copy;
// false without a collection.
bool GetManualLensIndexOfSource(const CMetaCollection* collection, int32_t* index);
bool GetManualLensApertureOfSource(const CMetaCollection* collection, int32_t* aperture);
// The lens of a settings block. A manual lens: its table name, or with `label` its focal label;
// the catalogue's "Label#7" when no manual lens matches. An electronic lens: with `label`
// "shortest-longest" for a zoom, else the shortest focal length; without, its built name.
std::string FormatLensNameFromBlock(bool label, const uint8_t* block);
// The document's GPS position as the collection shows it; empty without a fix.
std::string FormatGPSPositionText(CRawImageFile* document);
// The back's serial text of a capture record; empty without one.
std::string GetBackSerialNumberString(const CRawCaptureInfo* capture);
// 43.267 mm (the 35 mm diagonal) over the image-area diagonal of the sensor type.
double GetCropFactor(int32_t ccdType);

// Display forms. Packed rationals: numerator << 16 | denominator.
// Seconds: "1/125" (nominal shutter speeds), "0.5", "2", "1:15"; empty when not above 0.
std::string FormatExposureTime(uint32_t packed);
// "5.6", "11" (nominal stops); empty when not above 0.
std::string FormatFNumber(uint32_t packed);
// The converter of block bytes 19 (converter code) and 20 (tube and macro converter).
std::string FormatConverter(uint8_t converter, uint8_t tube);
std::string FormatExtensionTube(uint8_t tube);
// The texts of exposure-program codes 1 to 9 and metering codes 1 to 8 and 254; empty else.
std::string ExposureProgramText(int32_t code);
std::string MeteringText(int32_t code);
