#pragma once
// The camera controller: the one device-independent controller of a camera back and the body
// it sits on. It owns the protocol object through which the back is spoken to (a plain one while
// no device is attached), the raw buffer that captures are read into with the memory pool
// behind it, the capture pipeline, the back's streamed shot correction, the live-video
// processor, the GPS stack and the tables that the multi-shot merge hands over.
//
// Exactly one camera exists, built at start-up by the platform (CCameraMac) and kept for the
// life of the process. The import, the raw-file code and the conversion reach it directly for
// its protocol object, raw buffer, busy flag, sensor geometry, ISO, back serial, streamed
// correction, clock, host version, task manager and raw-correction worker. The controller takes
// no lock of its own; its services run on the thread that calls them.
#include "UCaptureInfo.h"
#include "UFileReference.h"
#include "URawImageBuffer.h"
#include "UStitchInterface.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CCameraHW;
class CCameraMemory;
class CCameraProxyHelper;
class CCaptureFetcher;
class CCaptureManager;
struct CCaptureSettings;
class CColorManager;
class CDateTime;
class CGenImage;
class CGPSStack;
class CHWInterface;
class CImageData;
class CImageFileDirectory;
class CMultiShot;
class CPreferences;
class CProgress;
class CProgressRelay;
class CRawImageBuffer;
class CRawTiffIFD;
class CStream;
class CStreamedShotCorrection;
class CTaskKvWriter;
class CTaskManager;
class CTaskRawCorrection;
class CVideoCameraInterface;
class CXMutex;
class CXRect;
struct CCaptureSettings;
struct sHardwarePreview;

// ---- Records of the camera and body settings (UCameraSettings.cpp) ----
// The body status the proxy caches: the first four words of the device's camera-body record and
// what its flag word (word 11) says.
struct sBodyStatusRecord {
    uint32_t fWords[4] = {};
    bool fValid = false;
    bool fFlag30 = false;               // bit 30 of the flag word
    bool fNoExternalRelease = false;    // neither 0x400 nor 0x1000, and no host settings
    bool fHostSettings = false;         // the body takes settings from the host (feature 0)
};

// The capture capabilities the proxy caches.
struct sCaptureCapabilityRecord {
    bool fValid = false;
    bool fBodyOptionA = false;
    bool fBodyOptionB = false;
    bool fLiveVideoMode4 = false;
    bool fBodyFeature2 = false;
    bool fBodyCapability = false;
    bool fBodyEvents = false;
    bool fLiveVideo = false;
    bool fTypeSupport[4] = {};          // capture types 0, 1, 2 and 7
    bool fBodyFeature0 = false;
    uint32_t fBodyStatusWord = 0;       // word 11 of the camera-body record
    bool fDeviceType4 = false;
    bool fRegisterAccess = false;
    uint32_t fBodyCapabilityBits = 0;
    double fBaseIso = 0.0;
    double fMaxIso = 0.0;
    std::vector<int32_t> fIsoValues;    // rounded to integers
};

// Where the camera's previews go: the raw buffer's preview callback with its user data, its
// reduction and the raw area it covers (as the raw buffer's preview takes them), and the preview
// mode the workflow asked for (0 none, 1, 2 or 3).
struct sPreviewTarget : sRawPreviewRequest {
    int32_t fMode = 0;
};

// Deletes the preview relay; a type of its own so that this header needs no relay header.
struct sPreviewRelayDeleter {
    void operator()(CCameraProxyHelper* relay) const;
};

class CCamera {
public:
    static constexpr int32_t kFirmwareComponentTypes = 40;
    static constexpr int32_t kMultiShotTableSize = 64;      // 16 shots of 4 channels
    static constexpr int32_t kNoBodyType = 99;
    static constexpr int32_t kNoSensorType = 255;
    static constexpr int32_t kStateNoCamera = 6;

    // Bits of the capture status.
    static constexpr uint16_t kCaptureReady = 0x10;
    static constexpr uint16_t kBackInitialised = 0x02;

    explicit CCamera(CImageData* imageData = nullptr);
    CCamera(const CCamera&) = delete;
    CCamera& operator=(const CCamera&) = delete;
    // Tears down in the order the owned objects depend on each other and frees the process-wide
    // caches; see the definition.
    virtual ~CCamera();

    // ---- The platform's operations ----
    // A monotonic millisecond clock.
    virtual uint32_t GetMilliseconds() = 0;
    // The host application's version text.
    virtual std::string GetHostVersion() = 0;
    // A firmware component file by type, read whole from the application-support folder into
    // a buffer the camera keeps (Firmware/UBackFirmware.cpp): a type below 40 in its own slot,
    // whose earlier buffer goes first; any other type in the first empty slot (slot 0 when none
    // is). Null when the file cannot be opened or holds nothing.
    virtual const std::vector<uint8_t>* GetFirmwareComponent(int32_t type);
    // A second chance to open a calibration file that could not be opened: the stream and true.
    virtual bool OpenFallbackCalibration(const char* name, CStream** stream) = 0;
    // Deletes a stream that the calibration lookup handed out; null is ignored.
    virtual void ReleaseStream(CStream* stream) = 0;
    // Writes the boot image of a firmware image container straight into the flash of a back in
    // its boot state; nothing in the base.
    virtual void ForceFirmwareUpdate(const uint8_t* data, size_t length);

    // ---- Services other subsystems call ----
    // Never null: without a device the plain protocol object.
    CCameraHW* GetHW() const { return fHW.get(); }
    // Null before the first sensor geometry set-up and after an allocation failure.
    CRawImageBuffer* GetRawBuffer() const { return fRawBuffer.get(); }
    // The capture under way: its document, raw buffer and outcome.
    CCaptureInfo& GetCaptureInfo() { return fCaptureInfo; }
    // The seam interface of the camera's own captures: it detects on the samples it is given.
    CStitchInterface& GetStitchInterface() { return fStitchInterface; }
    bool IsBusy() const { return fBusy; }
    // Setting is refused while a live-video processor runs; clearing always works.
    bool SetBusy(bool busy);
    // Lays the raw buffer out for the CCD type; false when the memory could not be had or the
    // type has no border layout. The type is recorded whatever the outcome.
    bool SetupSensorGeometry(int32_t sensorType, int32_t borderOption);
    // Width 3120 by 2060 sets up CCD type 2, 4090 by 4090 type 3; other sizes answer false.
    bool SetupSensorGeometryForSize(int32_t width, int32_t height);
    int32_t GetSensorType() const { return fSensorType; }
    int32_t GetSensorVariant() const { return fSensorVariant; }
    // The back calibration's gain of a channel (negative: overall); 1.0 without calibration.
    double GetCalibrationGain(int16_t channel) const;
    // The controller's own correction for its own serial (and for 0 when that serial's
    // ten-millions digit is above 5); another serial's correction belongs to the caller.
    CStreamedShotCorrection* GetStreamedCorrection(int32_t backSerial);
    // The correction of the current back, or null; never loads one.
    CStreamedShotCorrection* GetCurrentStreamedCorrection() const { return fStreamedCorrection.get(); }
    void FreeStreamedCorrection();
    // The serial of the back whose calibration the controller holds; -1 before any.
    int32_t GetBackSerial() const { return fCorrectionSerial; }
    // The ISO of the raw buffer's gains.
    double GetISO() const;
    double GetPixelPitch() const;
    // The settings the back and the camera body report. Each logs its call under "SynchCamera"
    // with the caller's name. The ISO sets the raw buffer's gains (ISO / the device's base ISO in
    // connection mode 1, else the preferences' base gains x ISO / 50); a shutter or aperture
    // rational (numerator << 16 | denominator) is stored only when it is valid.
    void SetISOValue(double iso, const char* name);
    void SetCameraShutterValue(uint32_t rational, const char* name);
    void SetCameraApertureValue(uint32_t rational, const char* name);
    uint32_t GetCameraExposure() const { return fShutter; }
    // While live video runs, the live-video processor's aperture; otherwise the stored one when
    // it is valid, else 0.
    uint32_t GetCameraAperture() const;
    // A focal length rational is stored only when it is valid; the release delay keeps 16 bits
    // and the body type it was given for; any body type is stored.
    void SetFocalLengthValue(uint32_t rational, const char* name);
    // The settings of a tethered capture the capture manager finished, from its header: the
    // shutter, aperture and focal length rationals (0 when the header has none), the maker-note
    // data of its tags 23 and 24 (the first 64 bytes) and the correction bits its conversion
    // added.
    void SetCaptureHeaderSettings(uint32_t shutter, uint32_t aperture, uint32_t focalLength,
                                  const std::vector<uint8_t>& makerNoteData, uint64_t addedBits);
    uint32_t GetFocalLength() const { return fFocalLength; }
    const std::vector<uint8_t>& GetCaptureMakerNoteData() const { return fCaptureMakerNoteData; }
    uint64_t GetAddedCorrectionBits() const { return fAddedCorrectionBits; }
    void SetCameraTypeValue(int32_t type, const char* name);
    void SetCameraDelayValue(int32_t delay, const char* name);
    // After an identification that reported a new device type: the protocol object is replaced by
    // the driver of that type's generation (UCameraAttach.cpp; any type without one keeps the
    // current object), which takes over the old one's base part, and initialised at level 1 with
    // the tether mode. True when nothing changed or the initialisation answered 0.
    bool SetHW(int32_t previousType, int32_t tetherMode);

    void SetTaskManager(CTaskManager* taskManager);
    CTaskManager* GetTaskManager() const { return fTaskManager; }
    CTaskRawCorrection* GetRawCorrectionTask() const { return fRawCorrectionTask.get(); }
    CCaptureFetcher* GetCaptureFetcher() const { return fCaptureFetcher.get(); }
    CCaptureManager* GetCaptureManager() const { return fCaptureManager.get(); }
    CFileSpec GetCalibrationFolderSpec() const { return fCalibrationFolderSpec; }
    void SetCalibrationFileSpec(const CFileSpec& spec) { fCalibrationFolderSpec = spec; }
    void SetColorManager(CColorManager* colorManager) { fColorManager = colorManager; }
    CColorManager* GetColorManager() const { return fColorManager; }
    CImageData* GetImageData() const { return fImageData; }

    // Tables the multi-shot merge hands over. The shot image (one channel per shot) is deleted
    // through its own destructor.
    void SetMultiColumnData(int32_t* data, int32_t count);
    bool SetBlemishList(const uint16_t* entries, int32_t count);
    bool SetMultiShotPosList(const uint8_t* x, const uint8_t* y, int32_t count);
    void SetShotImage(CGenImage* image, bool valid);
    CGenImage* GetShotImage() const { return fShotImage.get(); }
    bool IsShotImageValid() const { return fShotImageValid; }
    const int32_t* GetMultiColumnData(int32_t& count) const;
    const uint16_t* GetBlemishList(int32_t& count) const;
    const uint16_t* GetMultiShotPosList(int32_t& count) const;
    int32_t* GetMsOffsets() { return fMsOffsets; }
    int32_t* GetMsScalesA() { return fMsScalesA; }
    int32_t* GetMsScalesB() { return fMsScalesB; }
    uint16_t* GetCaptureBlock() const;

    // The capture flow's progress object when the image data has a flow that has one, else the
    // camera's own.
    CProgress* GetProgress() const;
    void SetProgress(CProgress* progress) { fProgress = progress; }
    void ReportCaptureProgress(bool active, int32_t shots, uint32_t remainingMilliseconds);
    bool IsCaptureCancelled() const;

    CGPSStack* GetGPSStack();
    CMultiShot* GetMultiShot() const { return fMultiShot; }
    int32_t GetBodyType() const { return fBodyType; }
    bool IsBodyOptionA() const;
    bool IsBodyOptionB() const;
    bool IsBodyTypeInGroupA() const;
    bool IsNotNormalMode() const;

    // Memory a capture of the type needs, in bytes.
    int64_t EstimateBufferMemory(int32_t captureType) const;
    int64_t EstimateCaptureMemory(int32_t captureType) const;
    // Runs the raw denoiser over a mosaic, in two overlapping halves on two threads when the
    // task manager has two processors and the mosaic more than 300 rows. The buffer must hold
    // 2 x margin rows beyond the mosaic for the split run.
    void DenoiseRawMosaic(uint16_t* mosaic, int32_t width, int32_t height, double strength, double blackSD);
    // Frees the camera memory, the capture manager and the fetcher, and leaves tethered mode.
    void ReleaseCaptureObjects();
    // The gains of the next capture's preview (red, green, blue); 0 leaves the preview's own.
    void SetCameraRGBGain(const double gains[3])
    {
        for (int i = 0; i < 3; ++i)
            fCameraRGBGain[i] = gains[i];
        fCameraRGBGainMeasured = false;
    }
    const double* GetCameraRGBGain() const { return fCameraRGBGain; }
    // Whether the capture's 16-bit preview took the balance the back measured (its header's
    // gains) for want of gains given to the camera.
    bool HasMeasuredRGBGain() const { return fCameraRGBGainMeasured; }
    // The white balance the user set for previews (temperature and tint); the changed flag stays
    // set until taken, so the next preview knows to follow it.
    void SetPreviewWhiteBalance(int32_t temperature, int32_t tint)
    {
        fPreviewWhiteBalanceChanged =
            fPreviewWhiteBalanceChanged || temperature != fPreviewTemperature || tint != fPreviewTint;
        fPreviewTemperature = temperature;
        fPreviewTint = tint;
    }
    int32_t GetPreviewTemperature() const { return fPreviewTemperature; }
    int32_t GetPreviewTint() const { return fPreviewTint; }
    bool TakePreviewWhiteBalanceChanged() { return std::exchange(fPreviewWhiteBalanceChanged, false); }
    // Whether the GPS stack exists (GetGPSStack creates it).
    bool HasGPSStack() const { return fGPSStack != nullptr; }

    // Small operations without callers today.
    void SetCaptureReadyBit(bool ready);
    uint16_t GetCaptureStatusBits() const { return fCaptureStatus; }
    uint8_t* AllocateHugeBlock(int64_t size);
    void FreeHugeBlock(uint8_t* block);
    int32_t GetHostDateTime(int16_t& year, int16_t& month, int16_t& day, int16_t& hour, int16_t& minute,
                            int16_t& second) const;
    int32_t GetPlatformValue() const { return fPlatformValue; }
    void SetPlatformValue(int32_t value) { fPlatformValue = value; }
    bool HasPendingCapture() const { return false; }
    // Marks the capture flow in the protocol object's capture timing log, when it keeps one.
    void MarkCaptureFlow(int32_t start);
    uint16_t GetCaptureFlags() const { return fCaptureFlags; }
    int32_t ReservedQuery() const { return 0; }
    int32_t CountFetcherCaptures(bool all) const;
    uint32_t GetStartTime() const { return fStartTime; }

    // ---- Back calibration files (UCameraCalibration.cpp) ----
    // The files of a back's calibration folder, by kind.
    enum : int32_t {
        kCalibrationPixelFile = 0,      // "Back_%d_%d.pix"
        kCalibrationCacheFile = 1,      // "Back_%d_%d.ccd", the copy of what the back holds
        kCalibrationBlockFile = 2,      // "Back_%d_%d.blk"
        kCalibrationBackFile = 3,       // the back's serial name (or "MV%08d") and ".ccd"
        kCalibrationVariantFile = 4,    // "MV%08d.cvb"
        kCalibrationXmlFile = 5,        // the back's serial name (or "MV%08d") and ".xml"
        kCalibrationBlackFile = 6,      // "ShortBlack.raw"
    };
    // A calibration block of this many bytes or fewer holds nothing.
    static constexpr int32_t kCalibrationHeaderBytes = 512;
    // Read buffers: for the host's own raw correction, for sensor types 12 and 14, for others.
    static constexpr int64_t kCalibrationBufferHost = 268435456;
    static constexpr int64_t kCalibrationBufferLarge = 62914560;
    static constexpr int64_t kCalibrationBufferSmall = 5242880;
    // An update file is offered only for a back seen before in this run, and not again within
    // this many milliseconds of the last time.
    static constexpr uint32_t kBackSeenWindow = 15000;
    // How long the back takes to boot after a calibration upload, by the controller's clock.
    static constexpr uint32_t kCalibrationRebootWait = 30000;

    // The file name and type code of a kind for the back serial (the kind's table above).
    std::string GetCalibrationFileName(int32_t kind, int32_t backSerial, std::string* typeCode = nullptr);
    // Opens a calibration file of the folder whole into a memory stream (null when it is not
    // there). With `flag` set, a kind-2 file is kept only when it holds at least the raw buffer's
    // pixels x 2 + 256 bytes and any other kind found is dropped; with `flag` 1 a missing kind-1
    // file is asked of the platform (`fallbackUsed` tells). Release with ReleaseStream.
    CStream* OpenCalibrationFile(int32_t kind, bool& fallbackUsed, int32_t flag, int32_t backSerial);
    // Capture initialisation at the ready event: reads the back's calibration (or its cached
    // copy), may offer a calibration update, and hands the capture record to the capture flow.
    void InitCapture();
    // Reads the calibration into the buffer (its size the limit; null: one of the read-buffer
    // size), builds the streamed correction, keeps a copy of the block and hands it to the job
    // servers. An open update file is offered to the user first. True when the calibration is
    // usable.
    bool LoadBackCalibration(std::vector<uint8_t>* buffer, CProgress* progress, std::FILE* updateFile);
    // The debug key "RawCorrectInZevrin", or sensor type 12 or 14 below device value 344.
    bool NeedsHostRawCorrection();
    // Replaces the block by a copy of the controller's calibration block (emptied without
    // one); whether capture is initialised.
    bool CopyCalibrationData(std::vector<uint8_t>& block) const;
    // The controller's calibration block, shared with the job servers; null without one.
    std::shared_ptr<const std::vector<uint8_t>> GetCalibrationData() const { return fCalibrationData; }
    bool IsSameBackReconnected() const;
    void WaitForRawCorrection();
    // Whether the raw-correction job under way is for the serial; one for another back is
    // cancelled and capture initialisation starts again.
    bool SyncRawCorrectionJob(int32_t backSerial);
    // The update file's two places: "CalUpdate/UpdatedCalFile.ccd" under the volumes root of
    // the card watching, then "UpdatedCalFile.ccd" in the application-support folder.
    static std::vector<std::string> GetCalibrationUpdatePaths();
    // Forgets the backs this run has seen (for a new run within one process).
    static void ForgetSeenBacks();
    // The steps of capture initialisation and of the load: the capture record handed to the
    // capture flow, and the update offer (true when the back took the file and holds it now).
    void HandOverCaptureRecord();
    bool OfferCalibrationUpdate(const uint8_t* block, std::FILE* updateFile, CProgress* progress);

    // ---- Device attachment ----
    // Attaches the interface (null detaches): a unit of another generation than the protocol
    // object's gets the driver of its generation first; then the device is initialised at level
    // 1, and with readDirectory tethered and its storage directory read. A device in its boot
    // loader is attached and nothing more.
    void SetDevice(CHWInterface* hwInterface, bool readDirectory);
    // Level-1 initialisation with the tether mode (0 none, 1 host, 2 camera storage), followed by
    // the swap to the driver of the generation it identified.
    bool InitHW(int32_t tetherMode);
    // Tethers the attached device and reads its storage directory; nothing while busy.
    void Connect();
    void Disconnect();
    // After the computer woke: a tethered device is tethered again and its display set-up read.
    void ReTether();
    // Whether the INQUIRY answer (32 bytes or more) on the interface is one of our camera backs,
    // filling its identifier and name; the interface is attached for the time of the check.
    bool Validate(CHWInterface* hwInterface, const uint8_t* inquiry, char* serial, int32_t serialSize, char* name,
                  int32_t nameSize);
    // The back's identifier text ("MV%08d" for most back types).
    void GetBackSerialName(char* text, int32_t size);
    // The identifier and display name of the attached device (empty texts when it has none).
    void GetBackIdentity(char* serial, int32_t serialSize, char* name, int32_t nameSize, bool flag);
    // Appends to the connection trace; a trace that would reach 250 characters is logged and
    // started anew first.
    void AppendInitDebug(const std::string& text);
    // UCameraAttach.cpp: the device class the device list shows (2 a back in its normal firmware,
    // 1 otherwise), identifying the device again first with `check`.
    int32_t GetDeviceClass(bool check);
    // A capture fetcher exists and the device runs its normal firmware.
    bool HasNormalFetcher() const;
    // Kind 1: bit 0 of the back's flag word set or cleared, written back with the write option.
    void SetBackFlag(int32_t kind, bool value, uint8_t option);
    // Downloads a data component to the back: an 8-byte header (length, byte sum) and the data,
    // block by block for kind-and-flags 13; up to three tries (one in the normal firmware).
    // Components of kinds 61 to 66 start at their 0xFFFFFFFF marker; one without is refused.
    bool DownloadComponent(const uint8_t* data, int32_t length, int32_t kindAndFlags);

    // ---- Camera and body settings with a device (UCameraSettings.cpp) ----
    // Each setting is kept here and written through the protocol object; a failed write keeps
    // the value (SetCameraBody alone stops writing at the first failure).
    int32_t SetISO(double iso);
    // Under the preferences' body override the type becomes 250. Writes body type, aperture,
    // shutter and then the capture settings, stopping at the first failure: answers that write's
    // result (0 when everything was written or there is no protocol object).
    int32_t SetCameraBody(int32_t type, uint32_t aperture, uint32_t shutter, double iso);
    // -15 when the device, given a type other than 127 and below 250, still reports 127.
    int32_t SetCameraType(int32_t type, bool push);
    void SetCameraDelay(int32_t delay);
    // The device's release delay for the body type (16 bits); 0 without a protocol object.
    int32_t ReadCameraDelay(int32_t bodyType);
    // While live video runs the live-video processor takes the aperture.
    void SetCameraAperture(uint32_t rational);
    void SetCameraExposure(uint32_t rational);
    // Nothing without preferences or for the black-box body (250).
    void StoreSettings(CPreferences* preferences);
    int32_t SyncCameraSettings(int32_t a, int32_t b);
    bool IsValidBodyType(int32_t type);
    bool IsCaptureStateReady();
    bool UpdateSensorGeometry(int32_t captureType);
    // 1, 2, 3, 0, 0, 0, 0, 3 for capture types 0 to 7, 0 beyond.
    static int32_t GetCaptureTypeCode(int32_t type);
    // The body's modes: 255 (EV 0) without a protocol object or body status.
    int32_t GetExposureMode();
    int32_t GetMirrorPosition();
    int32_t GetLightmeterMode();
    int32_t GetFocusMode();
    double GetEvAdjust();
    int32_t SetExposureMode(int32_t mode);
    int32_t SetMirrorPosition(int32_t position);
    int32_t SetLightmeterMode(int32_t mode);
    int32_t SetFocusMode(int32_t mode);
    int32_t SetEvAdjust(double adjust);
    // The high or low byte of the body's step word (0 without a status); the setter replaces one
    // byte (values of 256 and more count as 0) and writes the word.
    int32_t GetCameraBodyValue(bool high);
    int32_t SetCameraBodyValue(int32_t value, bool high);
    uint32_t GetBodyFlags();
    // 0 unless the flag word has 0x80; then 135 with any other bit, else 129.
    int32_t GetBodyFlagCode();
    // Device capability forwarders: 0 or false without a protocol object.
    bool BodySupportsFeature(int32_t feature);
    bool SupportsLiveVideo();
    int32_t GetLiveVideoSupport();
    bool SupportsLiveVideoMode4();
    double GetBaseIso();
    double GetMaxIso();
    bool ReadDeviceMeasurement(int32_t& value);
    bool GetControllerInfo(uint32_t& firmware, int32_t& controllerSerial, int32_t& productCode);
    bool GetBackInfo(int32_t& firmware, int32_t& backSerial, int32_t& productCode, int32_t& calibrationIndex);
    bool GetBackInfoWithPrefix(int32_t& firmware, char* prefix, int32_t prefixSize, int32_t& productCode,
                               int32_t& calibrationIndex);
    bool GetBackInfoAndSensor(int32_t& firmware, int32_t& backSerial, int32_t& productCode,
                              int32_t& calibrationIndex, int32_t& sensorType);
    // The body status record; its valid flag is the answer.
    bool ReadBodyStatus(sBodyStatusRecord& record);
    // False without a protocol object or before capture initialisation.
    bool GetCaptureCapabilities(sCaptureCapabilityRecord& record);
    uint32_t GetBodyCapabilityBits();
    bool GetExposureCapabilities(sBodyStatusRecord& status, sCaptureCapabilityRecord& flags);
    // Writes the host's time to the body when the two clocks differ by more than `seconds`.
    void SynchronizeClock(int32_t seconds);
    // The body's clock, or the host's when it cannot be read. 0, or the read's failure.
    int32_t GetCameraDateTime(CDateTime& dateTime);
    int32_t SetCameraDateTime(const CDateTime& dateTime);
    // The bounding box of the capture record a document stores in tag 46274; empty without one.
    static CXRect GetPreviewBoundingBox(CImageFileDirectory* directory);
    static bool HasPreviewBoundingBox(CImageFileDirectory* directory);

    // ---- Initialisation and the event poll (UCameraInit.cpp, UCameraPoll.cpp) ----
    // Events the poll answers; the letter of each is kEventLetters[event] ('!' above 20).
    static constexpr const char* kEventLetters = "-CDcbEo?luRsmMVLPhBiU";
    // Brings a newly attached controller and back to a known state (once each) and applies the
    // capture settings of the record (none: gains of 1.0); 0.
    int32_t InitCamera(CProgress* progress, const CCaptureSettings* settings);
    // The controller's part: the back firmware of component 25 checked and downloaded unless the
    // device runs its calibration mode or firmware updates are off. False when the download
    // failed; `restart` tells that the back restarts, `failed` stays false.
    bool InitCtrl(CProgress* progress, bool& restart, bool& failed, bool skipCheck);
    // One tick of the main loop: builds the capture pipeline when it is missing, reads the
    // device's status and answers one event number (see kEventLetters).
    int32_t PollEvent();
    // Logs the state of the initialisation with the trace, `info` and the last eight events.
    void LogInitState(const char* name, int32_t result, const char* info);
    bool IsCaptureAvailable();
    // No capture available and not busy.
    bool CanCapture();
    bool HasCaptureAvailable();
    // A capture manager and a fetcher exist on a device in its normal firmware, outside the
    // camera-storage mode.
    bool UsesCaptureManager() const;
    bool IsReadyToShoot();
    // Sends a preview size the proxy asked for to the device once.
    void PushPreviewSize();
    // The work of a ready poll: the capture initialisation, the body link, a burst start.
    void PollStateIdle();
    // Whether the fetcher should fetch the captures waiting on the device now ("FetchCapturesMinimum").
    bool FetchCapturesNow();
    int32_t GetConnectionPhase() const { return fConnectionPhase; }
    int32_t GetCameraState() const { return fCameraState; }
    // The last letters of the events, oldest first (at most 15).
    std::string GetEventLetters() const { return std::string(fEventLetters); }
    // The ring of the last eight recorded events and the count of all recorded ones.
    int32_t GetEventCount() const { return fEventCount; }
    int32_t GetRingEvent(int32_t index) const { return fEvents[index & 7].fEvent; }
    uint32_t GetRingTime(int32_t index) const { return fEvents[index & 7].fTime; }
    // The back firmware download of an image (Firmware/UBackFirmware.cpp): 0, -2 when the back
    // refused the image, -6 when the user cancelled the wait for the back's restart;
    // `progressStarted` tells that the progress was started, `restartNeeded` that the back must
    // be restarted by hand before the initialisation goes on.
    virtual int32_t DownloadBackFirmware(CProgress* progress, bool* progressStarted, bool* restartNeeded,
                                         bool restartFlag, const uint8_t* image, int32_t length);
    // The exit value of a camera-body firmware package's test sequence for the body's model and
    // firmware value (Firmware/UQPKRunners.cpp); 255 asks for the upgrade. The log may be null.
    int32_t TestCameraBodyFirmware(const char* modelName, int32_t firmwareValue, const CFileSpec& package,
                                   void (*log)(const char* line) = nullptr);
    // Upgrades the camera body's firmware from the package after the user's yes (Firmware/UQPKRunners.cpp):
    // the fixed procedure's result (0 upgraded, 1, 2 or 128 to 141) or the upgrade sequence's exit
    // value. `forced` asks the question of a necessary upgrade. The log may be null.
    int32_t UpgradeCameraBodyFirmware(CProgress* progress, const CFileSpec& package, void (*log)(const char* line),
                                      bool forced);
    // The question before a back firmware download, then the download (Firmware/UBackFirmware.cpp):
    // 0 when the user declines, the check stops it or the download ends; -6 when the user
    // cancelled the wait for the back's restart, -2 when the back refused the image.
    int32_t CheckBackFirmware(CProgress* progress, const uint8_t* image, int32_t length);
    // Waits `ms` milliseconds; with a progress object in steps of 100 ms, setting it to the
    // elapsed part (at most 1) after each.
    void WaitWithProgress(uint32_t ms, CProgress* progress);
    // Whether the block names the back's product: "Tarvex" at some position below length - 50
    // with "Pelkor" 12 bytes after it.
    static bool HasBackProductSignature(const uint8_t* buffer, int32_t length);
    // Set by the event poll when the back's connection is lost; the back firmware download
    // clears it before it sends and waits for it while the back restarts.
    bool DisconnectSeen() const { return fDisconnectSeen; }

    // ---- Capture previews and the live-video link (UCameraPreview.cpp) ----
    // Shows a back's preview of a capture: fills the record (a local one when none is given) and,
    // with the local record, has the raw buffer insert it; without `flag` the preview time is
    // noted. `samples` are the preview's pixels (bytes of an 8-bit preview, 16-bit values
    // otherwise), `second` the companion block (a tone table or a second 16-bit block).
    // `sampleBytes` and `secondBytes` are the bytes the two blocks hold; kBlocksAsHeader for
    // blocks that their caller made to the header's sizes.
    static constexpr size_t kBlocksAsHeader = SIZE_MAX;
    void ShowPreview(const CCaptureSettings* header, int32_t value, const uint8_t* samples, const uint16_t* second,
                     sHardwarePreview* record, bool flag, size_t sampleBytes = kBlocksAsHeader,
                     size_t secondBytes = kBlocksAsHeader);
    // Fills the record: header, value, pixels and their byte counts, the calibration's tone
    // table, preview data, balance factors and gain map, and the gains (see the definition for
    // their fallbacks).
    void ShowPreviewStep1(const CCaptureSettings* header, int32_t value, const uint8_t* samples,
                          const uint16_t* second, sHardwarePreview& record, size_t sampleBytes = kBlocksAsHeader,
                          size_t secondBytes = kBlocksAsHeader);
    void InsertPreview(sHardwarePreview& record, bool flag);
    // The preview of a card shot held in memory as a capture header with its pixels.
    void ShowCFShotPreview(const uint8_t* data, uint32_t length);
    // Shows the previews of the fetched captures after the last one shown, appending why it
    // stopped to `text` (may be null); answers minus the number shown, or the fetcher's answer
    // when it has no next capture.
    int32_t ShowFetchedPreviews(char* text, int32_t size, bool stopAfterOne);
    int32_t ShowNextFetchedPreview();
    // The capture manager's instant preview, shown into `record`.
    void ShowPendingPreview(sHardwarePreview& record);
    // The capture manager's instant preview inserted into the raw buffer's preview, the fetcher
    // held meanwhile (the record points into its capture).
    void InsertPendingPreview();
    // Reports the fetcher's next pending capture as unavailable to the preview's receiver.
    void InvalidatePreview();
    // Keeps a copy of a card shot's metadata directory (null forgets it).
    void SetCFShotMetadata(const CRawTiffIFD* directory);
    const CRawTiffIFD* GetCFShotMetadata() const { return fCFShotIFD.get(); }
    // The raw buffer's preview callback and user data, the reduction and the preview mode.
    void SetPreviewTarget(tRawPreviewCallback callback, void* userData, int32_t reduction, int32_t mode);
    const sPreviewTarget& GetPreviewTarget() const { return fPreviewTarget; }
    // Whether the size changed; a change stays pending until the poll sends it.
    bool SetPreviewSize(int32_t width, int32_t height);
    bool IsPreviewSizeChanged() const { return fPreviewSizeChanged; }
    // The raw buffer's active area, width first unless the buffer is turned by a quarter turn.
    void GetPreviewArea(int32_t& width, int32_t& height) const;
    int32_t GetLastPreviewId() const { return fLastPreviewId; }
    uint32_t GetLastPreviewTime() const { return fLastPreviewTime; }
    // The live-video processor; with `create` one is made when the device can stream.
    CVideoCameraInterface* GetLiveVideo(bool create = false);
    bool IsLiveVideoRunning() const;
    // The relay that carries previews to a proxy, made on demand with `create`.
    CCameraProxyHelper* GetPreviewRelay(bool create, bool value);
    // Frees what a preview record owns: its tone table, and with its ownership flag its gain map,
    // header and pixels.
    static void DestroyPreviewRecord(sHardwarePreview& record);
    // The status of the capture under way.
    int32_t GetCaptureStatus() const { return fCaptureInfo.GetStatus(); }

    // ---- Card-back shot reading (UCameraCFShot.cpp) ----
    // Each operation reads from the capture fetcher when the camera captures through the
    // pipeline (a fetcher, connection mode 1 and camera state 1), else from the back itself.
    // The header in front of the samples: read and parsed into the capture's document, its
    // settings handed to the controller (ISO, shutter, aperture, focal length, lens diffusion)
    // and its preview shown. With `headerRead` the host's header only sets the document's
    // raw-correction flags from `value`. `headerCopy` (4096 bytes) or none. True when a header was
    // read and parsed.
    bool MetaDataFromMorvaneCF(bool headerRead, int32_t& orientation, int32_t& imageId, int32_t& rawWidth,
                               int32_t& rawHeight, int32_t& extraWidth, int32_t& extraHeight, uint64_t& value,
                               uint32_t& backExposure, bool withPreview, uint8_t* headerCopy);
    // The raw samples of a shot, block by block into the raw plane (through the streamed
    // correction when given), building the preview as they arrive. The next block is requested
    // before the current one is processed. `headerDump` (4096 bytes) starts a numbered dump file
    // in the temporary folder; `dumpFile` receives the blocks, through `dumpBuffer` (16 rows of
    // `width` samples, `dumpBufferSamples` in all) when one is given. Sizes that do not fit the
    // raw plane or the dump buffer are refused before any read (-1). 0, -2 when cancelled, else
    // the transport's failure.
    int32_t ReadMorvaneCFShot(int32_t orientation, int32_t width, int32_t height, uint32_t dataLength,
                              CStreamedShotCorrection* correction, CMultiShot* merge, bool buildPreview,
                              const uint8_t* headerDump, CStream* dumpFile, uint16_t* dumpBuffer,
                              int32_t dumpBufferSamples, CProgress* progress);
    // A whole shot converted into the capture's document with the back calibration. 0; -1
    // without a document, a data size or when the conversion fails; -3 when the data cannot be
    // held or the conversion runs out of memory; -2 when cancelled.
    int32_t ReadMorvaneCFShot2(class CMorvaneCFCalibration* calibration, int32_t shotKind, bool buildPreview,
                               CProgress* progress);
    // Takes the fetcher's oldest available capture's buffer as lent, so that the fetcher keeps
    // that capture in memory.
    void ReserveNextCaptureBuffer();
    // Lends a merge the memory pool's shot block over the raw buffer's active area at the
    // merge's grid (twice as fine along both axes for six and sixteen shots); false without one.
    bool GiveMergeShotBlock(CMultiShot& merge, const CRawImageBuffer& raw);
    // The bytes of a shot's header block.
    static constexpr int32_t kCFShotHeaderBytes = 4096;
    // Whether the camera reads through the capture pipeline now.
    bool ReadsFromFetcher() const;
    // The pre-run step after a block whose read needed `rounds` services of its asynchronous
    // command: 128 KiB more after more than one (up to 2 MiB), 128 KiB less after none (down to
    // 128 KiB), the same after one.
    static int64_t NextPreRunStep(int64_t step, int32_t rounds);
    // The conversion's run mode of a shot: 5, or 7 for a six-shot merge unless "useOldMulti";
    // a plain shot 1 with the service keyword "SAVEUNCOMPRESSED", else 3.
    static int32_t CFShotRunMode(int32_t shotKind, bool sixShotMerge);
    // The samples the raw plane holds; 0 without one.
    int64_t RawPlaneCapacity() const;
    // Gives the capture's document the raw data a read without calibration left in the raw
    // plane (`dataLength` bytes as the back sent them), where the document's raw directory
    // places them. False, with a log line, when they do not lie within what was read, or when
    // the header's raw-correction flags ask for a correction that needs the calibration.
    bool StorePlainShotData(uint32_t dataLength);
    // The decoded samples of the compressed stream the last read without calibration kept as it
    // came, when it built its preview from them; StorePlainShotData takes them.
    std::unique_ptr<uint16_t[]> fPlainShotSamples;
    int64_t fPlainShotSampleCount = 0;
    // The last read without calibration took a compressed capture from the pipeline, which hands
    // out its samples decoded: the raw plane holds them in this machine's order where the stream
    // was, and StorePlainShotData stores them uncompressed.
    bool fPlainShotDecoded = false;
    // The preview of the fetcher's capture `id` when it was not shown yet.
    void ShowNewestFetchedPreview(int32_t id);
    // Copies a 16-bit RGB preview into the image data's preview buffer when it fits.
    void CopyPreviewToImageData(const uint16_t* preview, int32_t width, int32_t height);

    // ---- Card-back capture script (UCameraCFShotScript.cpp) ----
    // One capture with a card back in normal mode: the letters of the type's script drive the
    // back through its exposures, each read into the raw buffer and the capture's document, a
    // sensor-shift series merged. Types 0 (single), 1 (four shots), 2 (sixteen) and 7 (six).
    // 0; -1 when an exposure command, a wait or a read fails; -2 when cancelled; -4 when the
    // type has no script or the back cannot take it; else a read's own failure.
    int32_t MakeMorvaneCFShot(int32_t captureType, bool hostTriggered, CProgressRelay& relay);
    // The letters a capture runs: 1 single exposure, P preshot, B dark frame, A first exposure
    // of a series the back continues, M exposure stepped by the host, R exposure the back took
    // by itself, E end. Empty for types without one.
    static std::string GetCFShotScript(int32_t captureType, bool hostTriggered, bool noFastMicro, bool noPreshot);

    // ---- Capture control and the camera-storage mode (UCameraCapture.cpp) ----
    // Capture types: 0 single shot, 1 four shots, 2 sixteen micro-steps, 3 preview, 7 six shots.
    // Whether a capture of the type can be taken now. The decision's trace ("CCamera::
    // CanDoThisCaptureType(Multi,F) Camera=143 Stat=18 ...") is logged when the answer is false
    // and not `quiet`; `withLog` lets the device log why it cannot shoot (types 0 and 3). The
    // first refused four-shot after an accepted one is logged once more, once per run.
    bool CanDoThisCaptureType(int32_t type, bool quiet, bool withLog);
    // Whether the back's calibration allows the multi-shot type: types 0 and 1 always (and every
    // type under "NoCapturePolicy"), sixteen micro-steps never, six shots when the piezo mode
    // word allows sixteen steps and the back is a six-shot back (product code 32 or 52).
    bool CheckCapturePolicy(int32_t type);
    // Forgets the four-shot answers this run has seen (for a new run within one process).
    static void ForgetCaptureTypeHistory();

    // The camera-storage (remote) mode, 1 on and 0 off. Refused (false) while a capture is
    // available or the fetcher holds captures. A tethered back leaves its tether for the change
    // (a timed-out leave, -5, goes on; any other failure restores the tether and refuses) and is
    // tethered again for the new mode afterwards; devices of type 2 and below are connected anew
    // instead. The callback hears through NotifyRemoteFetch whether fetching stops.
    bool SetRemoteKVWMode(int32_t mode, void (*callback)(void*, bool), void* data);
    // SetRemoteKVWMode on a thread of its own, for a caller whose loop must keep turning: the
    // back's readiness waits while it leaves and takes its tether may last minutes (two of
    // 120 s when it stays busy). Meanwhile PollEvent answers 0 without speaking to the device.
    // False, and nothing started, while another switch runs or when SetRemoteKVWMode would
    // refuse at once (a capture available or held by the fetcher).
    bool StartRemoteKVWMode(int32_t mode, void (*callback)(void*, bool), void* data);
    enum class eRemoteSwitch { kNone, kWaiting, kDone, kRefused, kCancelled };
    // The switch's state; once it ended (the thread joined), the message for the user in
    // `message`: empty for a switch that went through without waiting for the back.
    eRemoteSwitch RemoteSwitchState(std::string* message);
    // The user gives up waiting for the back: the waits end at once and the switch ends.
    void CancelRemoteSwitch();
    bool IsSwitchingRemoteMode() const { return fRemoteSwitchState == eRemoteSwitch::kWaiting; }
    // Cancels a switch still running and waits for its end (before the camera goes).
    void EndRemoteSwitch();
    // A changed mode drops the fetcher (the capture manager forgets it); the next poll builds
    // the fetcher of the new kind.
    void SetRemoteModeState(int32_t mode);
    int32_t GetRemoteMode() const { return fRemoteMode; }
    // With a KVW fetcher and a callback: the callback hears !`fetching` under the fetcher's lock.
    void NotifyRemoteFetch(bool fetching);
    // Answers of SaveRemoteCapture: not in the camera-storage mode on a normal-mode device with a
    // fetcher; nothing saved (no capture, another state, or the lock not had); one capture's
    // file handed over.
    static constexpr int32_t kRemoteSaveRefused = int32_t(0x80DB0002u);
    static constexpr int32_t kRemoteSaveNothing = 0x00DB0001;
    static constexpr int32_t kRemoteSaveDone = 0x00DB0003;
    // Hands the file of the fetcher's next fetched capture to the caller and removes the capture
    // from the fetcher; `waitForLock` false gives up when the fetcher's lock is held elsewhere.
    int32_t SaveRemoteCapture(CFileSpec& file, bool waitForLock);
    // Saves every available capture in turn (logging each id); whether there was one.
    bool ClearAllAvailableCapture(bool waitForLock);
    // The document's image in the device's storage directory (by its image unique id and file
    // name): removed (only marked with `markOnly`), or given the attribute `value`.
    void RemoveStorageImage(class CRawImageFile* document, int32_t value, bool markOnly);
    void MarkStorageImage(class CRawImageFile* document, int32_t value, bool flag);
    // A scoped hold of the fetcher's lock; none without a fetcher. ReleaseLock lets it go.
    std::unique_ptr<class CMutexProtector> LockFetcher();
    static void ReleaseLock(std::unique_ptr<class CMutexProtector>& lock);

protected:
    // The byte order of the last shot header read, which its samples share.
    bool fCFShotBigEndian = false;
    // A debug dump written whole under a temporary name beside `path` and given the name once
    // complete; false when it could not be written.
    static bool WriteDumpFile(const std::string& path, const uint8_t* bytes, size_t length);

public:
    // ---- Capture files and the capture toolbox (UCameraCapture.cpp) ----
    // The proxy's write answers this when the camera has no capture manager.
    static constexpr int32_t kNoManagerWrite = 0x00C80005;
    // The capture manager's write: the file was handed on, or it failed.
    static constexpr int32_t kManagerWritten = 0x00C80004;
    static constexpr int32_t kManagerWriteFailed = -1;
    // Writes the capture's document under a temporary name beside its own. While the pipeline
    // fetches (connection mode 1, state 1, a capture available) on a machine of two or more
    // processors, only the header, directories and tags are written and the raw data waits as a
    // job for the proxy's write to hand to the background writer; otherwise the file is written
    // whole, multi-shot data included, and takes its name once its size is right. Any write
    // first waits for the job before and, when its file came out whole, names it to the capture
    // flow. The outcome shows in the timings, the pending job and the file.
    void WriteKV(CRawImageFile* document);
    // The proxy's write: through the capture manager when there is one (its answer); while the
    // manager's previous write is still under way, the captures that arrive meanwhile show their
    // previews. Otherwise the pending job goes to the background writer and kNoManagerWrite is
    // answered.
    int32_t WriteKV(const CFileSpec& target, int32_t options);
    // After the capture manager finished a capture into `destination`: raw data it left for its
    // writer (other captures waiting) are written now and the file takes its name, since the
    // caller completes the file under that name next (settings, preview, metadata). 0 when the
    // file stands whole under its name, else -1 (nothing is left under it).
    int32_t FinishManagerWrite(const CFileSpec& destination);
    // The same without a capture manager, after the capture's file was finished: raw data left
    // for the background writer are written now and the file takes its name. 0 when the file
    // stands whole under `destination`, else -23 (nothing is left under it).
    int32_t FinishWriterWrite(const CFileSpec& destination);
    // Finishes a capture that reached the raw buffer: the preview built when it has no rows yet,
    // the document written unless cancelled, the record's state 2 (3 when cancelled). 0, -2 when
    // cancelled, -23 when the document has no directory tree or it failed its validation.
    int32_t FinishCaptureFile(CCaptureInfo& record, CProgressRelay* relay, int32_t reserved1, int32_t reserved2,
                              bool previewFlag);
    // `count` 32-bit words (new[]), or null with a log line.
    uint32_t* SafeBuffer(int32_t count);
    // Restores the raw buffer from a stored capture record after the memory pool is made anew:
    // geometry, levels and, with `withGains`, the record's six gains as the preview gains and the
    // three after them. `shotBlock`, when given, receives the pool's shot block. Whether the
    // record applied.
    bool ApplyCaptureRecord(const class CRawCaptureInfo& record, uint16_t** shotBlock, bool withGains);
    // The raw buffer's preview gains into the document's capture record (bit 10 of the shot
    // flags cleared), stored and written. False without a source record or on a failed write.
    bool StorePreviewGains(CRawImageFile* document);
    // Milliseconds of the last wait for the writer, of the writer's last write and of the last
    // whole write.
    uint32_t GetWriterWaitTime() const { return fWriterWaitTime; }
    uint32_t GetWriterWriteTime() const { return fWriterWriteTime; }
    uint32_t GetDirectWriteTime() const { return fDirectWriteTime; }
    // The image id of the document whose raw data waits to be posted; 0 when none.
    uint64_t GetPendingJobId() const { return fPendingJobId; }
    bool IsRawDataWriterBusy() const { return fWriterBusy; }
    // Allocations of SafeBuffer above this many 32-bit words fail (negative: no limit).
    void SetSafeBufferLimit(int64_t words) { fSafeBufferLimit = words; }

protected:
    // Whether a document's raw data goes to the background writer: the pipeline fetches (a
    // fetcher on a back in connection mode 1, the camera in state 1, a capture available).
    virtual bool FetchesThroughPipeline();
    // Waits for the posted job's answer (or the end of the writer's thread) and completes its
    // file: named (and, with `nameToFlow`, opened by the capture flow) when whole, removed
    // otherwise. The wait polls every 100 ms on the clock, or with `block` sleeps until the
    // writer answers.
    void AwaitRawDataWriter(bool nameToFlow, bool block = false);
    // Hands the pending job to the writer when it is idle; the pending-job marker is cleared.
    void PostRawDataJob();
    // Stops the writer's thread and deletes it; a job never posted is dropped with its file.
    void EndRawDataWriter();
    // Makes and starts the writer when there is none and the task manager has two processors.
    void StartRawDataWriter();
    struct sRawDataJob;
    // Names a file written whole when its size is the header's; removes it otherwise.
    bool CompleteWholeFile(sRawDataJob& job, const class CRawTiffHeader* header, bool written);
    struct sRawDataJobDeleter {
        void operator()(sRawDataJob* job) const;
    };
    std::unique_ptr<sRawDataJob, sRawDataJobDeleter> fRawDataJob;
    bool fWriterBusy = false;
    uint64_t fPendingJobId = 0;
    uint32_t fWriterWaitTime = 0;
    uint32_t fWriterWriteTime = 0;
    uint32_t fDirectWriteTime = 0;
    int64_t fSafeBufferLimit = -1;

public:
    // ---- The capture (UCameraCapture.cpp) ----
    // Takes one capture of `type` (0 single, 1 four shots, 2 sixteen, 3 preview, 7 six) into the
    // raw buffer and saves it to `destination`: through the capture manager in remote mode, else
    // as a card-back shot written by FinishCaptureFile. `dontDraw` tells the caller whether to
    // leave the preview undrawn; `value` is the exposure value in seconds; `option` goes to the
    // capture manager. 0 on success (also when a shot's levels or the merge were rejected: the
    // capture status says 8 or 9); -1 busy or no device, -2 cancelled, -3 no memory for a
    // multi-shot, -4 type not possible now, -10 no raw buffer, -14 back not initialised, or the
    // failure of the capture manager, the card-back shot or the file writing.
    int32_t Capture(int32_t type, const CFileSpec& destination, bool& dontDraw, CProgress* progress, double value,
                    int32_t option);
    // The card-back shot of a capture with a back in connection mode 1 (-4 otherwise); `shot`
    // is cleared.
    int32_t MakeCFShotIfNormal(int32_t type, bool hostTriggered, void** shot, CProgressRelay& relay);
    // Whether the camera memory has the blocks a single (or, with `multi`, a multi-shot) capture
    // needs: the pool's first buffer, and for a multi-shot the shot block (twelve buffers for the
    // raw buffer's sixteen shots, three otherwise). A raw plane elsewhere moves onto the first
    // buffer and the capture manager is dropped.
    bool PrepareCaptureMemory(bool multi);
    // Allocates (or frees) the frame buffer of the back's streamed calibration.
    void SetCalibrationFrameBuffer(bool on);
    // Logs and empties the capture debug text.
    void LogCaptureDebug();
    // The localised message of a capture's result; empty for results without one.
    static std::string CaptureResultMessage(int32_t result);
    int32_t GetCaptureCount() const { return fCaptureCount; }
    const std::string& GetCaptureDebug() const { return fCaptureDebug; }

protected:
    // The capture's entry of the capture timing log, and with "capturetimer" the table of the
    // run of captures from `runFirst` on. `times`: the capture manager's record, when it ran.
    void LogCaptureTimes(class CCaptureTimingLog& log, int32_t imageId, int32_t runFirst, uint32_t start,
                         uint32_t now, bool undrawn, const struct sCaptureTimes* times);
    int32_t fCaptureCount = 0;
    // The end of the previous capture (0 before the first) and the first image id of a run of
    // captures whose previews were left undrawn (-1 none).
    uint32_t fPreviousCaptureEnd = 0;
    int32_t fUndrawnRunFirstId = -1;

protected:
    // Makes a raw buffer of the size over blocks of the camera memory: `changed` tells whether a
    // new one was made.
    bool AllocateRawBuffer(int32_t width, int32_t height, bool& changed);
    // Remakes the camera memory empty, keeping the raw plane's block when the pool held it.
    void ResetCameraMemory(const uint16_t* plane);

    // Device link
    std::unique_ptr<CCameraHW> fHW;
    int32_t fRemoteMode = 0;
    void (*fRemoteCallback)(void*, bool) = nullptr;
    void* fRemoteCallbackData = nullptr;
    // The remote-mode switch on its own thread (StartRemoteKVWMode).
    std::thread fRemoteSwitch;
    std::atomic<eRemoteSwitch> fRemoteSwitchState{eRemoteSwitch::kNone};
    std::atomic<bool> fRemoteSwitchCancelled{false};
    int32_t fRemoteSwitchMode = 0;
    uint32_t fRemoteSwitchWaited = 0;   // ms its waits for the back took
    CFileSpec fCalibrationFolderSpec;

    // State
    bool fBusy = false;
    bool fDisconnectSeen = false;
    uint16_t fCaptureStatus = 0;
    int32_t fCameraState = kStateNoCamera;
    int32_t fConnectionPhase = 0;
    bool fBackInitialised = false;
    bool fMicroShotReady = false;
    uint32_t fStartTime = 0;
    std::string fInitDebug;
    std::string fCaptureDebug;
    char fEventLetters[16] = {};
    struct sEvent {
        uint32_t fTime = 0;
        int32_t fEvent = 0;
    } fEvents[8];
    int32_t fEventCount = 0;

    // Camera body and exposure settings
    int32_t fBodyType = kNoBodyType;
    uint32_t fShutter = 0, fAperture = 0, fFocalLength = 0;
    uint16_t fDelay = 0;
    int32_t fDelayBodyType = kNoBodyType;
    double fCameraRGBGain[3] = {0.0, 0.0, 0.0};
    bool fCameraRGBGainMeasured = false;
    int32_t fPreviewTemperature = 0;
    int32_t fPreviewTint = 0;
    bool fPreviewWhiteBalanceChanged = false;

    // Sensor and memory
    int32_t fSensorType = kNoSensorType;
    int32_t fSensorVariant = 0;
    std::unique_ptr<CRawImageBuffer> fRawBuffer;
    std::unique_ptr<CCameraMemory> fCameraMemory;

    // Back calibration
    std::unique_ptr<CStreamedShotCorrection> fStreamedCorrection;
    int32_t fCorrectionSerial = -1;
    int32_t fBackSerial = -1;
    int32_t fSavedBackSerial = -1;
    // Immutable once made: a load makes a new block, so a job server reading the old one keeps
    // it alive until it lets go.
    std::shared_ptr<const std::vector<uint8_t>> fCalibrationData;

    // Capture pipeline
    CCaptureInfo fCaptureInfo{nullptr};
    std::unique_ptr<CCaptureFetcher> fCaptureFetcher;
    std::unique_ptr<CCaptureManager> fCaptureManager;
    bool fCaptureManagerAllowed = true;
    std::unique_ptr<CXMutex> fFetcherMutex;
    CTaskManager* fTaskManager = nullptr;
    std::unique_ptr<CTaskRawCorrection> fRawCorrectionTask;
    int32_t fRawCorrectionJob = -1;
    int32_t fPendingFetchId = -1;
    bool fBurstStarted = false;
    bool fSingleShot = false;
    uint16_t fCaptureFlags = 0;
    uint32_t fCaptureStartTime = 0, fCaptureDoneTime = 0;
    double fTransferSpeed = -1.0;

    // Previews
    int32_t fPreviewWidth = 0, fPreviewHeight = 0;
    bool fPreviewSizeChanged = false;
    int32_t fLastPreviewId = -1;
    uint32_t fLastPreviewTime = 0;
    sPreviewTarget fPreviewTarget;
    std::unique_ptr<CCameraProxyHelper, sPreviewRelayDeleter> fPreviewRelay;

    // Card-back shots
    std::vector<uint16_t> fDarkFrameList;
    uint16_t fCalibrationLevel = 0;
    std::unique_ptr<CStream> fCaptureStream;
    double fLensDiffusion[5] = {};
    int32_t fLensDiffusionKind = 0;
    uint64_t fAddedCorrectionBits = 0;
    std::vector<uint8_t> fCaptureMakerNoteData;   // tags 23 and 24 of the last tethered capture

    // Other owned objects
    std::unique_ptr<CVideoCameraInterface> fLiveVideo;
    std::unique_ptr<CGPSStack> fGPSStack;
    CMultiShot* fMultiShot = nullptr;
    std::unique_ptr<CTaskKvWriter> fRawDataWriter;
    std::unique_ptr<CRawTiffIFD> fCFShotIFD;
    std::vector<uint8_t> fFirmwareComponents[kFirmwareComponentTypes];
    int32_t fMsOffsets[kMultiShotTableSize] = {};
    int32_t fMsScalesA[kMultiShotTableSize] = {};
    int32_t fMsScalesB[kMultiShotTableSize] = {};
    std::unique_ptr<int32_t[]> fMsMultiCol;
    int32_t fMsMultiColCount = 0;
    std::vector<uint16_t> fBlemishList;
    std::vector<uint16_t> fMultiShotPosList;        // x, y pairs
    std::unique_ptr<CGenImage> fShotImage;
    bool fShotImageValid = false;
    CImageData* fImageData = nullptr;
    CProgress* fProgress = nullptr;
    CColorManager* fColorManager = nullptr;
    int32_t fPlatformValue = 0;
    CStitchInterface fStitchInterface;

    // Initialisation and the event poll
    // The capture manager's poll; `fromOpenDevice` when the device was open.
    void PollCaptureManager(bool& handled, int32_t& event, bool fromOpenDevice);
    // The preview mode of the preview target (1 without one).
    int32_t PreviewModeForPoll() const;
    void RecordEventLetter(int32_t event);
    void TimeTestModeEvent(int32_t event, uint32_t now);
    bool fDeviceResetSeen = false;
    int32_t fFetchWaitCount = 0;            // the count of captures waiting on the device
    uint32_t fFetchWaitSince = 0;           // when that count was first seen
    int32_t fTimedPolls = 0;                // polls since the last timed event
    uint32_t fTimedFirst = 0, fTimedLast = 0, fTimedEvent = 0;
    bool fTimerStopped = false;

private:
    // Stops the raw-correction worker's thread and deletes it.
    void DeleteRawCorrectionTask();
};
