#pragma once
// The direct camera proxy: forwards each operation, on the caller's thread, to the one camera
// controller and keeps the cached values of the base up to date from the camera's events. The
// device operations that need a ready back (the ready event, 18, seen) answer their failure
// value and send nothing before it.
#include "UCamera.h"
#include "UCameraProxy.h"

class CCameraProxyDirect : public CCameraProxy {
public:
    // Takes the camera (deleted once, with the proxy); the device manager, which may be null,
    // and the progress object stay the caller's. The camera image is bound to the camera and
    // the host version is the camera's.
    CCameraProxyDirect(CCamera* camera, CDeviceManager* deviceManager, CProgress* progress, int32_t captureOption);
    ~CCameraProxyDirect() override;

    int32_t GetCameraBodyType() override;
    // The base; then, the first time only, the camera is initialised.
    void ApplyCaptureSettings(CPreferences* preferences) override;
    bool SetRemoteKVWMode(int32_t mode, tRemoteCaptureProc callback, void* data) override;
    int32_t GetRemoteMode() override;
    void SetRemoteFetchState(bool fetching) override;
    int32_t SaveRemoteCapture(CFileSpec& file, bool waitForLock) override;
    int32_t GetGPSState() override;
    bool HasGPSData() override;
    CGPSStack* GetGPSStack() override;
    int32_t GetCameraDateTime(CDateTime& dateTime) override;
    int32_t SetCameraDateTime(const CDateTime& dateTime) override;
    int32_t SynchronizeClock(int32_t seconds) override;
    uint32_t GetCaptureCapabilityBits() override;
    bool CanDoThisCaptureType(int32_t type, bool quiet, bool log) override;
    double GetISO() override;
    int32_t SetISO(double iso) override;
    int32_t GetCameraExposure() override;
    int32_t SetCameraExposure(int32_t code) override;
    int32_t GetCameraAperture() override;
    int32_t SetCameraAperture(int32_t code) override;
    int32_t GetFocusMode() override;
    int32_t SetFocusMode(int32_t mode) override;
    int32_t GetExposureMode() override;
    int32_t SetExposureMode(int32_t mode) override;
    int32_t GetLightmeterMode() override;
    int32_t SetLightmeterMode(int32_t mode) override;
    int32_t GetEvAdjust() override;
    int32_t SetEvAdjust(int32_t value) override;
    int32_t GetBodyStatusCode() override;
    bool GetControlCamera() override;
    int32_t SetControlCamera(bool control, int32_t a, int32_t b) override;
    bool IsBusy() override;
    int32_t GetMirrorPosition() override;
    int32_t SetMirrorPosition(int32_t position) override;
    int32_t GetCameraBodyValue(bool high) override;
    int32_t SetBodyTimeout(int32_t value) override;
    int32_t SetBodyCaptureOption(bool flag) override;
    // The camera's next event, handled: 2 (attached) initialises the camera and reads the
    // identity and the state; 3, 6 and 15 (gone) clear every cached value; 10 (settings
    // changed on the body) reads the state again and stores the settings into the applied
    // preferences; 18 (ready) opens the gate and reads the capture gains; 0 hands the camera's
    // task manager to the camera image. Without a device: 6 on the first poll, then 0.
    int32_t PollEvent() override;
    bool IsReadyForCapture(bool remote) override;
    bool CanCaptureType(bool remote, int32_t type) override;
    bool CanReleaseFromCamera() override;
    int32_t Reserved() override;
    int32_t Capture(int32_t type, const CFileSpec& destination, bool* dontDrawPreview, CProgress* progress,
                    int32_t value, int32_t* status) override;
    int32_t WriteKV(const CFileSpec& file) override;
    // The camera's capture took the balance its back measured: no balance was given to it (none
    // set, or the balance locked) and the capture's header brought usable gains.
    bool HasMeasuredColorBalance() const override;
    // The camera's pending instant preview shown into the raw buffer (the capture marked as
    // shown, the camera's last preview its id).
    void InsertCameraPreview() override;
    int32_t DiscardPendingCaptures(int32_t a, int32_t b) override;
    bool UpdateSensorGeometry(int32_t captureType) override;
    CX12_ImageDirectory* GetImageDirectory() override;
    int32_t InitCamera(CProgress* progress) override;
    int32_t SetPreviewSize(int32_t width, int32_t height) override;
    int32_t Tether(int32_t mode, bool flag) override;
    bool HasCaptureAvailable() override;
    int32_t TakePictureFromCamera(int32_t a, int32_t b) override;
    bool CanCapture() override;
    int32_t UpgradeCameraBodyFirmware(CProgress* progress, const CFileSpec& package, tFirmwareLogProc log,
                                      bool flag) override;
    int32_t CheckBackFirmware(CProgress* progress, void* data, bool flag) override;
    int32_t CheckBackFirmwareAgain(CProgress* progress, void* data, bool flag) override;
    bool SetBusy(bool busy) override;
    // The camera's previews go to the function with its data as each arrives.
    int32_t SetPreviewTarget(tPreviewTargetProc function, void* data, int32_t reduction, int32_t mode) override;
    void SetPreviewWhiteBalance(int32_t temperature, int32_t tint) override;
    // False: nothing is read or written.
    bool ReadDeviceParameters(void* buffer, int32_t length, int32_t index) override;
    bool WriteDeviceParameters(const void* buffer, int32_t length, int32_t index) override;
    // The calibration's defective columns; empty without a camera or its correction.
    std::vector<sCFDefect> GetCFCalibration() override;
    bool IsInterfaceConnected() override;
    CMultiShot* GetMultiShot() override;
    int32_t ReadDataBlock(int32_t selector, void* record, uint32_t offset, bool flag, uint32_t length) override;
    // The device's largest block once it is identified and names one; 0x10000 otherwise.
    uint32_t GetMaxBlockSize() override;
    CCamera* GetCamera() override { return fCamera; }
    CDeviceManager* GetDeviceManager() override { return fDeviceManager; }
    // The device manager of a start that makes it after the proxy (it needs the proxy's camera).
    // Not owned: it must outlive the proxy, whose end shuts it down.
    void SetDeviceManager(CDeviceManager* deviceManager) { fDeviceManager = deviceManager; }
    void ReleaseCaptureObjects() override;
    void GetPreviewSize(int32_t& width, int32_t& height) override;
    int32_t TransferFromCameraStorage(const CFileSpec& file, int32_t index, CProgress* progress,
                                      int32_t nextIndex) override;
    CVideoCameraInterface* GetVideoCamera(bool create) override;
    bool IsLiveVideoRunning() override;
    void SetCameraBodyType(int32_t type) override;
    void SyncCameraSettings(int32_t a, int32_t b) override;
    void InvalidatePreview(int32_t reason) override;
    void ReTether() override;

    // The identity of the attached back from the protocol object (names cut to 128
    // characters); 0x80C80001 without a camera.
    int32_t UpdateCameraIdentity();
    // The body status and capabilities when not yet read, and the camera data of the camera
    // image when it holds none.
    void ReloadCameraState();
    // The calibration's overall and channel gains once the camera's capture is ready.
    void UpdateCaptureGains();
    const sBodyStatusRecord& GetBodyStatusRecord() const { return fBodyStatusRecord; }
    const sCaptureCapabilityRecord& GetCapabilityRecord() const { return fCapabilityRecord; }

    static constexpr uint32_t kNoDeviceBlockSize = 0x10000;
    static constexpr int32_t kEventNoCamera = 6;
    static constexpr int32_t kEventAttached = 2;
    static constexpr int32_t kEventSettingsChanged = 10;
    static constexpr int32_t kEventReady = 18;
    static constexpr size_t kNameLength = 128;

private:
    // The protocol object, or null without a camera.
    CCameraHW* HW() const { return fCamera ? fCamera->GetHW() : nullptr; }
    // The base's clearing and the records of a camera that went away.
    void ForgetCamera();
    // The camera's capabilities into both records.
    void ReadCapabilities();

    CDeviceManager* fDeviceManager;
    CCamera* fCamera;
    CProgress* fProgress;
    CPreferences* fAppliedSettings = nullptr;
    int32_t fCaptureOption;

protected:
    // The records as the camera filled them; the base keeps their valid flags and type support.
    sBodyStatusRecord fBodyStatusRecord;
    sCaptureCapabilityRecord fCapabilityRecord;
};
