#pragma once
// The live-video processor of a CMOS back (sensor type 15). Frames come block by block into one
// half of a double buffer while the other half holds the frame completed last; every frame row
// starts with dark samples (48 in detail mode, 16 in overview), then the window's Bayer samples.
// A frame renders with a bilinear demosaic less the rows' dark level and a square-root tone.
//
// Without a back, the debug key "VideoSimulate" shows frames from TIFF files in the
// application-support folder ("Video/Overview%d.tif", "Video/Detail%d.tif", numbered from 0), and
// "VideoPan" moves the detail window over them by itself.
#include "UVideoCamera.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

class CVideoCameraCMos : public CVideoCameraInterface {
public:
    // Bits of the status word.
    static constexpr uint32_t kRunning = 0x80000000u;
    static constexpr uint32_t kStartFrame = 0x40000000u;
    static constexpr uint32_t kReading = 0x20000000u;
    static constexpr uint32_t kUpperHalf = 0x10000000u;
    static constexpr uint32_t kFrameReceived = 0x08000000u;
    static constexpr uint32_t kFrameAvailable = 0x04000000u;
    static constexpr uint32_t kSkipReport = 0x02000000u;
    static constexpr uint32_t kBlockCounter = 0x000000FFu;

    static constexpr uint32_t kFallbackRational = 0x00010000u;   // 1/0
    static constexpr int32_t kOverview = 0;
    static constexpr int32_t kDetail = 1;
    // The 5-to-3 resampling of simulated frames.
    static constexpr int32_t kResamplingWord = 0x50003;

    struct sModeRecord {
        uint32_t fAperture = 0;
        uint32_t fFallbackAperture = 0;
        Matrix3x3 fColorMatrix;
        sLiveVideoParameters fParameters;
    };

    // A 16-bit random number for the panning.
    using tRandom = std::function<uint16_t()>;

    explicit CVideoCameraCMos(CCamera* camera, int32_t target = 0);
    ~CVideoCameraCMos() override;

    // ---- The interface ----
    void ResetGeometry(int32_t target) override;
    void SetCalibration(const CMorvaneCFCalibration& calibration) override;
    void SetAperture(uint32_t aperture) override;
    uint32_t GetAperture() override;
    bool Poll() override;
    bool IsRunning() override;
    void SetZoomSize(const CXPoint& size) override;
    CTemplateRect<double> GetZoomRect(int32_t window) override;
    bool SetMode(int32_t mode) override;
    bool Start() override;
    bool Stop() override;
    CXPoint GetFrameSize() override;
    bool RenderFrame(float* rgb, int32_t* width, int32_t* height, float* second) override;
    bool RenderFrame16(uint16_t* rgb16, int32_t* width, int32_t* height, uint16_t* second16) override;
    sFocusValue MeasureFocus(const Matrix2x1& point, int32_t window, int32_t radius, bool* changed,
                             const float* rgb) override;
    bool GetFocus(double* peak, const Matrix2x1& point, int32_t window, int32_t radius) override;
    double SetZoomCenter(const Matrix2x1& point, int32_t window) override;
    bool IsCMos() override;

    // ---- Control and reading ----
    // Sends the current mode's block (or opens the next simulation file) and sizes the frame
    // buffers; true when accepted.
    bool ApplyParameters();
    // On a frame signal: a pending mode change and the new parameters take effect.
    void ApplyPendingChanges();
    // Bytes of the double buffer a block needs.
    static int64_t FrameBufferNeed(const sLiveVideoParameters& p);
    // Lays the double buffer out for the current block; false without memory.
    bool AllocateFrameBuffers();
    // Reads the next block of the frame; true when a frame was completed and is to be reported.
    bool FrameReady(bool* moreData);
    // The frame completed last (in simulation the next file is read into it once per frame).
    const uint16_t* GetFrameData();

    // ---- Rendering ----
    // Three outputs for every five samples, for each group whose nine samples lie in the row.
    static int32_t ResampledCount(int32_t count);
    static void ResampleRow(const uint16_t* in, int32_t count, uint16_t* out);
    // The frame into 16-bit RGB of width x height pixels.
    void Demosaic(const uint16_t* frame, uint16_t* rgb16, int32_t width, int32_t height);
    // Colour matrix and square-root tone on float RGB (0 to 1).
    void ApplyTone(float* rgb, int32_t width, int32_t height);
    // Point in sensor columns and window rows.
    double MeasureFocusRaw(const uint16_t* frame, int32_t x, int32_t y, int32_t radius);

    // ---- Simulation ----
    std::FILE* OpenSimulationFile();
    bool LoadSimulationHeader();
    // The next simulation file into a half (0 or 1) of the frame buffers; false when none opens.
    bool ReadSimulationFrame(int32_t half);
    void SetRandomSource(tRandom random) { fRandom = std::move(random); }

    // ---- State, read by the tests ----
    uint32_t GetStatus() const { return fStatus; }
    int32_t GetMode() const { return fMode; }
    const sModeRecord& GetModeRecord(int32_t mode) const { return fModes[mode & 1]; }
    sModeRecord& ModeRecord(int32_t mode) { return fModes[mode & 1]; }
    const CXRect& GetActiveArea() const { return fActiveArea; }
    CXPoint GetZoomSize() const { return fZoomSize; }
    uint32_t GetFramesRead() const { return fFramesRead; }
    int64_t GetFrameBufferCapacity() const { return fCapacity; }
    const uint8_t* GetFrameBuffer() const { return fBuffer.get(); }
    const uint8_t* GetHalf(int32_t half) const { return fHalves[half & 1]; }
    bool IsSimulating() const { return fSimulating; }
    bool SimulationFramesAvailable() const { return fFramesAvailable; }
    int32_t GetSimulationFileNumber() const { return fFileNumber; }
    Matrix2x1 GetPanPosition() const { return Matrix2x1(fPanX, fPanY); }
    Matrix2x1 GetPanVelocity() const { return Matrix2x1(fVelocityX, fVelocityY); }
    void SetPanVelocity(double x, double y)
    {
        fVelocityX = x;
        fVelocityY = y;
    }
    void SetPanPosition(double x, double y)
    {
        fPanX = x;
        fPanY = y;
    }

protected:
    sModeRecord& Current() { return fModes[fMode & 1]; }
    CCameraHW* HW() const;
    int32_t Rotation() const;
    void ClearFocusHistory();
    void FreeFrameBuffers();
    // A relative point in sensor columns and window rows; window -1: the whole active area.
    CXPoint MapPointToSensor(const Matrix2x1& point, int32_t window);
    void DrainTransfer();
    void Pan();
    // The overview geometry of a simulation file's header.
    void SetSimulationOverview(uint32_t width, uint32_t height);

    CCamera* fCamera = nullptr;
    sModeRecord fModes[2];                              // overview, detail
    CXRect fActiveArea;                                 // left and top 0
    CXPoint fWhitePoint;
    CXPoint fSecondPoint;
    CXPoint fZoomSize = CXPoint(300, 300);
    uint8_t fZoomFlag = 0;
    int32_t fMode = 0;
    uint32_t fStatus = 0;
    int64_t fCapacity = 0;                              // bytes
    std::unique_ptr<uint8_t[]> fBuffer;
    uint8_t* fHalves[2] = {nullptr, nullptr};
    int32_t fFocusCount = 0;
    int32_t fFocusX = -1;
    int32_t fFocusY = -1;
    uint32_t fFocusFrame = 0;
    double fFocusRing[7] = {};
    uint32_t fFramesProcessed = 0;
    uint32_t fFramesRead = 0;
    bool fModeChangePending = false;
    bool fParametersChanged = false;
    bool fSimulating = false;
    int32_t fFileNumber = 0;
    bool fFramesAvailable = false;
    struct sCachedFrame {
        int32_t fFileNumber = 0;
        int32_t fWidth = 0;
        int32_t fHeight = 0;
        std::vector<uint16_t> fImage;                   // 16-bit RGB
    };
    std::vector<sCachedFrame> fCache;
    double fPanX = 0.5, fPanY = 0.5;
    double fVelocityX = 0.001, fVelocityY = 0.001;

    // Working state.
    double fLastFocusValue = 0;
    int32_t fBlockIndex = 0;
    int32_t fFileRead = -1;                             // the simulation file read last
    uint32_t fSimWidth = 0, fSimHeight = 0;             // of the simulation file's header
    std::vector<uint8_t> fStrip;                        // a simulation file's samples
    bool fStripBigEndian = false;
    std::vector<uint16_t> fRender16;                    // RenderFrame's 16-bit rendering
    std::mt19937 fEngine{std::random_device{}()};
    tRandom fRandom;
};
