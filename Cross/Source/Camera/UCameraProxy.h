#pragma once
// The camera proxy: the camera interface the workflow holds. It keeps the values the workflow
// reads often (the camera's identity, the body status, the capture capabilities, the colour
// balance, the capture gains and the capture settings) and gives the answers of a proxy that
// cannot reach a camera; the direct proxy (UCameraProxyDirect) forwards to the one camera
// controller. Main thread only; no lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCamera;
class CCameraImage;
class CDateTime;
class CDeviceManager;
class CFileSpec;
class CGPSStack;
class CMultiShot;
class CPreferences;
class CProgress;
class CRawImageFile;
class CVideoCameraInterface;
class CX12_ImageDirectory;
struct sCaptureSettingsBlock;
struct sCapturePreview;

// The receiver of camera previews, as the capture flow hands it on: the camera's raw buffer calls
// it with each finished preview (its width and height, the raw area it covers, its interleaved
// 16-bit RGB pixels, the data, the rotation, the capture's header record and a kind) and with
// each capture whose preview will not come (no pixels, the reason as the kind).
using tPreviewTargetProc = void (*)(int32_t width, int32_t height, int32_t rawWidth, int32_t rawHeight,
                                    const uint16_t* pixels, void* data, double rotation,
                                    const sCaptureSettingsBlock* header, int32_t kind);
// The remote-capture callback of the camera: its data, and whether fetching has stopped.
using tRemoteCaptureProc = void (*)(void* data, bool stopped);
// A log line of a firmware update.
using tFirmwareLogProc = void (*)(const char* line);

// One defect of the back's streamed correction, in active-area coordinates.
struct sCFDefect {
    int32_t fX = 0;
    int32_t fY = 0;
    int32_t fYSpan = 0;
    int32_t fKind = 0;
};

// The capture settings the proxy copies from and into the preferences.
struct sCaptureSettings {
    int32_t fAperture = 0;
    int32_t fShutter = 0;
    int32_t fISO = 100;
    int32_t fBodyType = 99;
    double fGains[3] = {1.0, 1.0, 1.0};
    int32_t fPreviewSize = 0;
    bool fControlCamera = false;
};

// The identity of the attached back.
struct sCameraIdentity {
    int32_t fSensorType = 0;
    int32_t fSensorVariant = 0;
    int32_t fBackType = 0;
    int32_t fConnectionMode = 0;
    int32_t fBackProductCode = 0;
    std::string fBackTypeName;          // at most 128 characters
    std::string fImageNamePrefix;       // at most 128 characters
};

// The capture capabilities as the camera reports them.
struct sCaptureCapabilities {
    bool fValid = false;
    uint32_t fDeviceFlags = 0;
    uint32_t fBodyFlags = 0;
    bool fTypeSupport[4] = {};          // capture types 0, 1, 2 and 7
    int32_t fBodyValue = 0;
    int32_t fBaseISO = 0;
    int32_t fLargestISO = 0;
    std::vector<int32_t> fISOValues;
};

class CCameraProxy {
public:
    static constexpr int32_t kNoBodyType = 99;
    static constexpr uint32_t kMaxBlockSize = 0x100000;

    CCameraProxy();
    CCameraProxy(const CCameraProxy&) = delete;
    CCameraProxy& operator=(const CCameraProxy&) = delete;
    virtual ~CCameraProxy();

    // ---- The virtual operations, in slot order ----
    virtual int32_t GetCameraBodyType();
    // Stores the balance; a 16-bit preview record takes it too (into its settings' three gains)
    // unless the balance is locked.
    virtual void SetColorBalance(double red, double green, double blue);
    // The preview record's balance (its settings' three gains); the three values stay as they
    // were without a record or without its settings.
    virtual void GetColorBalance(double rgb[3]);
    // The body type and the capture settings of the preferences (nothing without them).
    virtual void ApplyCaptureSettings(CPreferences* preferences);
    // Writes the capture settings back into the preferences under the same keys.
    virtual void CopyCaptureSettings(CPreferences* preferences);
    virtual bool SetRemoteKVWMode(int32_t mode, tRemoteCaptureProc callback, void* data) = 0;
    virtual int32_t GetRemoteMode() = 0;
    virtual void SetRemoteFetchState(bool fetching) = 0;
    // The file of the next capture the camera fetched by itself, handed to the caller.
    virtual int32_t SaveRemoteCapture(CFileSpec& file, bool waitForLock) = 0;
    virtual int32_t GetGPSState();
    virtual bool HasGPSData();
    virtual CGPSStack* GetGPSStack();
    virtual int32_t GetCameraDateTime(CDateTime& dateTime) = 0;
    virtual int32_t SetCameraDateTime(const CDateTime& dateTime) = 0;
    virtual int32_t SynchronizeClock(int32_t seconds) = 0;
    virtual uint32_t GetCaptureCapabilityBits() = 0;
    virtual bool CanDoThisCaptureType(int32_t type, bool quiet, bool log) = 0;
    virtual double GetISO() = 0;
    virtual int32_t SetISO(double iso) = 0;
    virtual int32_t GetCameraExposure() = 0;
    virtual int32_t SetCameraExposure(int32_t code) = 0;
    virtual int32_t GetCameraAperture() = 0;
    virtual int32_t SetCameraAperture(int32_t code) = 0;
    virtual int32_t GetFocusMode() = 0;
    virtual int32_t SetFocusMode(int32_t mode) = 0;
    virtual int32_t GetExposureMode() = 0;
    virtual int32_t SetExposureMode(int32_t mode) = 0;
    virtual int32_t GetLightmeterMode() = 0;
    virtual int32_t SetLightmeterMode(int32_t mode) = 0;
    virtual int32_t GetEvAdjust() = 0;
    virtual int32_t SetEvAdjust(int32_t value) = 0;
    virtual int32_t GetBodyStatusCode() = 0;
    virtual bool GetControlCamera() = 0;
    virtual int32_t SetControlCamera(bool control, int32_t a, int32_t b) = 0;
    virtual void InvalidatePreview(int32_t reason);
    virtual bool IsBusy() = 0;
    virtual int32_t GetMirrorPosition() = 0;
    virtual int32_t SetMirrorPosition(int32_t position) = 0;
    virtual int32_t GetCameraBodyValue(bool high) = 0;
    virtual int32_t SetBodyTimeout(int32_t value) = 0;
    virtual bool ReadDeviceParameters(void* buffer, int32_t length, int32_t index);
    virtual bool WriteDeviceParameters(const void* buffer, int32_t length, int32_t index);
    virtual int32_t SetBodyCaptureOption(bool flag) = 0;
    // The next camera event; 0 when nothing happened.
    virtual int32_t PollEvent() = 0;
    virtual bool IsReadyForCapture(bool remote) = 0;
    virtual bool CanCaptureType(bool remote, int32_t type) = 0;
    virtual bool CanReleaseFromCamera() = 0;
    virtual void ReTether();
    virtual int32_t Reserved() = 0;
    virtual int32_t Capture(int32_t type, const CFileSpec& destination, bool* dontDrawPreview, CProgress* progress,
                            int32_t value, int32_t* status) = 0;
    virtual int32_t WriteKV(const CFileSpec& file) = 0;
    virtual int32_t DiscardPendingCaptures(int32_t a, int32_t b) = 0;
    virtual void SetCameraBodyType(int32_t type);
    virtual bool UpdateSensorGeometry(int32_t captureType) = 0;
    virtual CX12_ImageDirectory* GetImageDirectory() = 0;
    virtual int32_t InitCamera(CProgress* progress);
    virtual int32_t SetPreviewSize(int32_t width, int32_t height) = 0;
    virtual int32_t Tether(int32_t mode, bool flag);
    virtual bool HasCaptureAvailable() = 0;
    virtual int32_t TakePictureFromCamera(int32_t a, int32_t b) = 0;
    virtual bool CanCapture() = 0;
    virtual int32_t UpgradeCameraBodyFirmware(CProgress* progress, const CFileSpec& package, tFirmwareLogProc log,
                                              bool flag);
    // The question before a back firmware download and the download: `data`, when given, is the
    // image as a byte vector (const std::vector<uint8_t>*); without it the camera's component 25.
    // The flag is not used.
    virtual int32_t CheckBackFirmware(CProgress* progress, void* data, bool flag);
    virtual int32_t CheckBackFirmwareAgain(CProgress* progress, void* data, bool flag);
    virtual void SyncCameraSettings(int32_t a, int32_t b);
    virtual bool SetBusy(bool busy) = 0;
    // The receiver of camera previews, reduced by `reduction`.
    virtual int32_t SetPreviewTarget(tPreviewTargetProc function, void* data, int32_t reduction, int32_t mode) = 0;
    virtual bool IsInterfaceConnected();
    virtual CMultiShot* GetMultiShot();
    virtual int32_t ReadDataBlock(int32_t selector, void* record, uint32_t offset, bool flag, uint32_t length) = 0;
    virtual uint32_t GetMaxBlockSize();
    virtual CCamera* GetCamera();
    virtual CDeviceManager* GetDeviceManager();
    virtual void ReleaseCaptureObjects();
    virtual void GetPreviewSize(int32_t& width, int32_t& height) = 0;
    // Imports the image at storage `index` into the raw file `file`, `nextIndex` (-1: none) read
    // ahead; a transfer result code, -4 without a camera.
    virtual int32_t TransferFromCameraStorage(const CFileSpec& file, int32_t index, CProgress* progress,
                                              int32_t nextIndex) = 0;
    virtual CVideoCameraInterface* GetVideoCamera(bool create) = 0;
    virtual bool IsLiveVideoRunning() = 0;
    virtual std::vector<sCFDefect> GetCFCalibration();
    // The white balance of camera previews, which the camera keeps with a changed flag.
    virtual void SetPreviewWhiteBalance(int32_t temperature, int32_t tint);

    // ---- Services ----
    // The monotonic millisecond clock of the process (wraps after 49.7 days).
    static uint32_t ClockMilliseconds();
    std::string GetVersionString() const { return fHostVersion; }
    CX12_ImageDirectory* CurrentImageDirectory() { return GetImageDirectory(); }
    // 1.0 while the identity is not valid; a channel above 2 (as unsigned 16 bits) the overall
    // gain; else the overall gain times the channel's factor when that is above 0.
    double GetCaptureGain(int32_t channel) const;
    // Whether the capabilities say capture type 0, 1, 2 or 7 is supported; false otherwise.
    bool GetCaptureTypeSupport(int32_t type) const;
    // The preview record's preview into the camera image's raw buffer (the poll's event 16),
    // drawn with the gains of its settings when they are usable; nothing without a raw buffer or
    // without the record's pixels.
    virtual void InsertCameraPreview();
    // Removes the document's image from the image directory (GetImageDirectory), found by its
    // image unique id and file name; nothing without a directory or such an image. `id` is
    // not used.
    void RemoveStorageImage(CRawImageFile* document, uint64_t id);
    void AllocateImageRawBuffer();
    void SetColorBalanceLocked(bool locked) { fColorBalanceLocked = locked; }
    bool IsColorBalanceLocked() const { return fColorBalanceLocked; }
    void NotifyCaptureDone() {}
    void NotifyCaptureStarted() {}
    void EnableBodyEvents() { SetBodyTimeout(0); }
    // Whether the colour balance was measured on a preview; none without a camera.
    virtual bool HasMeasuredColorBalance() const { return false; }
    // The end of a capture's timing, with the clock reading of its start; nothing to time yet.
    virtual void EndCaptureTiming(uint32_t) {}

    // The processing source of camera captures, owned.
    CCameraImage* GetCameraImage() const { return fCameraImage.get(); }
    bool IsCameraReady() const { return fCameraReady; }
    bool IsIdentityValid() const { return fIdentityValid; }
    const sCameraIdentity& GetIdentity() const { return fIdentity; }
    // The back type the browser model reads; 0 without an identity.
    int32_t GetBackType() const { return fIdentityValid ? fIdentity.fBackType : 0; }
    const sCaptureSettings& GetCaptureSettings() const { return fCaptureSettings; }
    const double* GetStoredColorBalance() const { return fColorBalance; }

    int32_t fCaptureType = 0;           // never changed

protected:
    // The cached state of a camera that went away.
    void ClearCameraState();

    bool fCameraReady = false;
    bool fIdentityValid = false;
    sCameraIdentity fIdentity;
    bool fBodyStatusValid = false;
    std::vector<uint8_t> fBodyStatus;
    sCaptureCapabilities fCapabilities;
    bool fColorBalanceLocked = false;
    double fColorBalance[3] = {0, 0, 0};
    int32_t fBodyType = kNoBodyType;
    double fCaptureGain = 1.0;
    double fChannelFactor[3] = {0, 0, 0};
    sCaptureSettings fCaptureSettings;
    std::string fHostVersion;
    sCapturePreview* fPreviewRecord = nullptr;      // the camera's preview relay's, not owned
    std::unique_ptr<CCameraImage> fCameraImage;
};
