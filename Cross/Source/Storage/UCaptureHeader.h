#pragma once
// The header of an arriving or stored capture: a TIFF-structured block boiled down into a flat
// settings block with defaults for everything the header does not say, plus where the raw data,
// the preview and the calibration blocks lie in the file.
//
// Calling order: construct over the capture's stream, ReadTiffHeader (with `validate` when the
// capture comes straight from a back), then LoadPreviewData or SeekToRawData, read the settings,
// destroy. Buffers and texts belong to the header; take them out before it goes.
#include <cstdint>
#include <memory>

class CStream;
class CTag;
class CImageFileDirectory;
class CRawTiffIFD;

// The white-balance codes of the header: 0xA000 + a camera preset number, or a temperature.
constexpr uint16_t kWhiteBalancePresetBase = 0xA000;

struct CCaptureSettings {
    int32_t fSharpness = 2;
    int32_t fSaturation = 2;
    int32_t fContrast = 2;
    int32_t fReservedCode = 2;
    uint8_t fCompression = 1;
    uint8_t fResolution = 0;
    int16_t fISO = 100;
    uint8_t fMoire = 0;
    uint16_t fWhiteBalance = 0xA003;
    int16_t fManualColorTemperature = 5700;
    int16_t fExposureNumerator = 1;
    int16_t fExposureDenominator = 8;
    int16_t fFNumber10 = 56;
    int32_t fFocalLength = 0xC80001;        // packed: 200 / 1
    int16_t fEV10 = 0;
    int16_t fYear = 0;
    uint8_t fMonth = 0, fDay = 0, fHour = 0, fMinute = 0, fSecond = 0;
    uint8_t fMeteringMode = 0;
    uint8_t fAutoLens = 0;
    uint8_t fProfile = 0;
    uint16_t fRawWidth = 0;
    uint16_t fRawHeight = 0;
    uint8_t fPreviewType = 3;
    uint8_t fReservedByte = 12;
    uint16_t fPreviewWidth = 0;
    uint16_t fPreviewHeight = 0;
    int16_t fOrientation = 0;               // degrees
    uint16_t fCropLeft = 0, fCropRight = 0, fCropTop = 0, fCropBottom = 0;
    int32_t fCameraModel = 132;
    uint32_t fImageIdHigh = 0;
    uint32_t fImageIdLow = 0;
    int32_t fExposureTiming7 = 0;
    double fNeutralGains[3] = {0, 1, 0};
    double fColorMatrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double fWhiteLevelGain = 1.0;
    uint8_t fReserved8[8] = {};
    int32_t fCCDType = 7;
    int32_t fBackModel = 13;
    uint64_t fRawCorrectionFlags = ~uint64_t(0);
    int32_t fFNumberPacked = 0;             // numerator in the high 16 bits, denominator in the low
    uint8_t fImprint[40] = {};
    int32_t fRawByteCount = 0;
    // The leading area of 16-bit samples that the device always sends uncompressed before the
    // raw image is the product of these two.
    int16_t fTopBlackSizeMax = 0;
    int16_t fTopBlackSizeMin = 0;
    uint16_t fExtraDarkWidth = 0;
    uint16_t fExtraDarkHeight = 0;
    int32_t fExposureTiming[6] = {};
    uint8_t fImprintValid = 0;
    uint8_t fRawIsJpeg = 0;
    uint8_t fApprovalLevel = 0xFF;
    int32_t fIRFilter = 0;
};

// Values of one entry turned into numbers: at most 80 bytes of values of `fSize` bytes each
// (a rational as two 32-bit words). Values larger than 256 bytes are not read: `fLarge` is set,
// `fOffset` says where they are and `fCount` is their byte size.
struct sCaptureTagValues {
    static constexpr uint32_t kMaxBytes = 80;
    uint8_t fBytes[kMaxBytes] = {};
    int32_t fSize = 0;
    uint32_t fCount = 0;
    uint32_t fOffset = 0;
    bool fLarge = false;
    uint16_t fType = 0;

    // Value i as a signed number of its size; a rational's word i.
    int32_t Value(uint32_t index) const;
    uint32_t Word(uint32_t index) const;
};

class CCaptureHeader {
public:
    // Binds the stream, which it does not own; the settings start at their defaults.
    explicit CCaptureHeader(CStream* stream);
    // Reads a capture held in memory: the `size` bytes at `data`, which stay the caller's and
    // must outlive the header. Every read stays within them; no data reads as no stream.
    CCaptureHeader(const void* data, uint32_t size);
    CCaptureHeader(const CCaptureHeader&) = delete;
    CCaptureHeader& operator=(const CCaptureHeader&) = delete;
    ~CCaptureHeader();

    CCaptureSettings& GetSettings() { return fSettings; }
    const CCaptureSettings& GetSettings() const { return fSettings; }
    void ResetSettings();

    // Parses the header into the settings. With `validate`, the raw size must also fit the CCD
    // type and the header size is measured.
    bool ReadTiffHeader(bool validate);
    // The raw size check of a validated header against the sensor of its CCD type, on by default.
    // A session of simulated backs that take captures of small test sizes turns it off for all
    // headers while it runs; everything else of the validation stays.
    static void SetSensorSizeCheck(bool on);
    static bool SensorSizeCheck();
    // Loads the preview pixels, the extra preview dark data and the header bytes; a buffer that
    // cannot be loaded stays null.
    void LoadPreviewData();
    // Positions the stream at the top dark data when there is some, else at the raw strip.
    bool SeekToRawData();
    bool SeekToLargeRaw();
    // New buffer of the 8-bit preview (width x height x 3 bytes), or null; the caller frees it.
    uint8_t* ReadPreview8();
    // Reads the 16-bit RGB preview (width x height x 3 samples in the stream's byte order) when
    // the preview directory holds one of sides 1 to 14,999 that the stream holds whole; true
    // when it was read. The samples stay the header's (GetPreview16).
    bool ReadPreview();
    const uint16_t* GetPreview16() const { return fPreview16.get(); }
    // A new zero-terminated text of `count` bytes read at `offset`; the position is kept.
    char* ReadTagString(uint32_t offset, uint32_t count);
    double ReadRationalAt(uint32_t offset);
    // One 12-byte entry at the stream's position; `external` says whether its values live
    // elsewhere. False for types outside 1 to 10.
    bool ReadDirectoryEntry(uint16_t& tag, uint16_t& type, uint32_t& count, uint32_t& value, bool& external);
    bool ReadTagValues(const CTag* tag, sCaptureTagValues& values);
    // A tag of the first EXIF or maker-note directory of the root; tag 37500 stands for the
    // maker note inside it, where `makerNoteId` is looked up.
    bool ReadExifTag(const CImageFileDirectory* root, uint16_t tagId, uint16_t makerNoteId, sCaptureTagValues& values);
    void ReadGPSDirectory(const CImageFileDirectory* gps);

    // Positions and sizes found in the header.
    int32_t GetRawBitsPerSample() const { return fRawBitsPerSample; }
    int32_t GetPreviewBitsPerSample() const { return fPreviewBitsPerSample; }
    uint32_t GetRawStripOffset() const { return fRawStripOffset; }
    uint32_t GetPreviewStripOffset() const { return fPreviewStripOffset; }
    uint32_t GetCorrectionDataOffset() const { return fCorrectionDataOffset; }
    uint32_t GetCorrectionDataCount() const { return fCorrectionDataCount; }
    uint32_t GetTopBlackDataOffset() const { return fTopBlackDataOffset; }
    uint32_t GetTopBlackDataCount() const { return fTopBlackDataCount; }
    uint32_t GetExtraDarkDataOffset() const { return fExtraDarkDataOffset; }
    uint32_t GetExtraDarkDataCount() const { return fExtraDarkDataCount; }
    int32_t GetHeaderSize() const { return fHeaderSize; }
    int16_t GetOrientation() const { return fOrientation; }
    int32_t GetState() const { return fState; }
    void SetState(int32_t state) { fState = state; }
    bool IsRawMosaic() const { return fRawIsMosaic; }
    const char* GetImageDescription() const { return fImageDescription.get(); }
    const char* GetMake() const { return fMake.get(); }
    const char* GetModel() const { return fModel.get(); }
    const char* GetSoftware() const { return fSoftware.get(); }
    const uint8_t* GetPreviewData() const { return fPreview.get(); }
    const uint16_t* GetExtraDarkData() const { return fExtraDark.get(); }
    const uint8_t* GetHeaderBytes() const { return fHeaderBytes.get(); }
    const CRawTiffIFD* GetGPSDirectory() const { return fGps.get(); }
    // Hands a buffer to the caller, who frees it with delete[].
    uint8_t* TakePreviewData() { return fPreview.release(); }
    uint16_t* TakeExtraDarkData() { return fExtraDark.release(); }
    uint8_t* TakeHeaderBytes() { return fHeaderBytes.release(); }
    CRawTiffIFD* TakeGPSDirectory();

private:
    bool ParseDirectories(const CImageFileDirectory& root, bool validate);
    void ReadSettings(const CImageFileDirectory& root, const CImageFileDirectory& raw,
                      const CImageFileDirectory& preview);
    void ReadMakerNoteValues(const CImageFileDirectory& root);
    void ReadExifValues(const CImageFileDirectory& root);
    void ReadCameraModel(const CImageFileDirectory& root);
    void ReadImageId(const CImageFileDirectory& root);
    void ReadNeutralGains(const CImageFileDirectory& root);
    void ReadDate(const CImageFileDirectory& root);
    void ReadImprint(const CImageFileDirectory& root);
    void ReadDirectoryValues(const CImageFileDirectory& raw, const CImageFileDirectory& preview);
    void ReadOrientation(const CImageFileDirectory& root);
    char* ReadText(const CImageFileDirectory& directory, uint16_t tag, uint32_t maxBytes);
    bool StreamHolds(uint64_t offset, uint64_t bytes) const;

    std::unique_ptr<CStream> fMemoryStream;     // over the caller's data
    CStream* fStream;
    CCaptureSettings fSettings;
    int32_t fRawBitsPerSample = 0;
    int32_t fPreviewBitsPerSample = 0;
    uint32_t fRawStripOffset = 0;
    uint32_t fPreviewStripOffset = 0;
    uint32_t fCorrectionDataOffset = 0, fCorrectionDataCount = 0;
    uint32_t fTopBlackDataOffset = 0, fTopBlackDataCount = 0;
    uint32_t fExtraDarkDataOffset = 0, fExtraDarkDataCount = 0;
    int32_t fHeaderSize = 0;
    std::unique_ptr<char[]> fImageDescription, fMake, fModel, fSoftware;
    int16_t fOrientation = 0;
    int32_t fState = 0;
    [[maybe_unused]] uint8_t fReservedFlag = 0;   // kept for the record's layout; nothing reads it
    bool fRawIsMosaic = false;
    std::unique_ptr<uint8_t[]> fPreview;
    std::unique_ptr<uint16_t[]> fExtraDark;
    std::unique_ptr<uint8_t[]> fHeaderBytes;
    std::unique_ptr<uint16_t[]> fPreview16;
    std::unique_ptr<CRawTiffIFD> fGps;
};
