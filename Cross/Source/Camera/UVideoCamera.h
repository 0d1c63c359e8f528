#pragma once
// The block of live-video parameters sent to the device and filled in by it: the windows to read
// (set by the live-video processor), the row zones they merge into, and what the device reports
// about the frames it will send. The camera owns one live-video processor while live video is
// wanted and asks it whether it runs; for a CCD back that processor is CVideoCamera, which
// controls the device's stream, reads its frames into a double buffer, renders them, steers the
// exposure and measures focus.
#include "UGeometry.h"
#include "UMatrix3x3.h"
#include "UCropGeometry.h"

#include <cstdint>
#include <memory>
#include <vector>

struct sLiveVideoParameters {
    int32_t fWindowCount = 0;           // 1 to 3
    int32_t fWindowTops[3] = {};
    int32_t fWindowLefts[3] = {};
    int32_t fWindowHeights[3] = {};
    int32_t fWindowWidths[3] = {};
    int32_t fZoneCount = 0;             // the windows' row ranges merged in order of their tops
    int32_t fZoneStarts[3] = {};
    int32_t fZoneEnds[3] = {};
    int32_t fFirstSamplingFactor = 0;
    int32_t fSamplingFactor = 1;        // 1 in detail mode; odd in overview
    int32_t fResamplingWord = 0;
    int32_t fReserved1 = 0;
    int32_t fFrameKind = 0;
    int32_t fFrameBytes = 0;
    int32_t fRowWidth = 0;
    int32_t fRowCount = 0;
    int32_t fDeviceValue = 0;
    int32_t fFirstImageRow = 0;
    uint8_t fReservedByte = 0;
    uint8_t fDeviceFlags = 0;
    int32_t fReadoutPattern = 0;
    int32_t fReferenceRowCount = 0;
    int32_t fSensorGeometry[4] = {};
    int32_t fSplitPosition = 0;
    int32_t fSensorGeometry5 = 0;
    int32_t fQuadrantSplitRow = 0;
    int32_t fReserved2 = 0;
    int32_t fPhaseFlags = 0;
    int32_t fReserved3 = 0;
    int32_t fVerticalTrim = 0;
    int32_t fReserved4 = 0;
    int32_t fInterval = 0;              // ms per frame
};

class CCamera;
class CCameraHW;
class CMorvaneCFCalibration;

// The focus value at a point and the peak of the recent values.
struct sFocusValue {
    double fValue = 0;
    double fPeak = 0;
};

// Adds a focus value to the ring of the last seven, of which only the largest stays (the others
// become 0): a value holds as the peak until seven newer ones have passed it. `count` counts the
// values ever added.
void AddFocusValue(double (&ring)[7], int32_t& count, double value);

// The centre row of detail window `window` (0 to 2) of a parameter block: a window one past the
// last is added with the size of the one before it; a second or third window lies against the
// one before it when it would not overlap it.
int32_t PlaceDetailWindowRow(sLiveVideoParameters& p, int32_t window, int32_t row);

// A relative point (0 to 1 over a rectangle at column `left`, row 0, of width x height) in sensor
// columns and rows, for a picture rotation of 0, 90, 180 or 270 degrees. A coordinate that is not
// a finite number counts as 0, and results far outside any sensor stop at +-2^30.
CXPoint MapRelativePoint(const Matrix2x1& point, int32_t left, int32_t width, int32_t height,
                         int32_t rotation);

// The colour matrix both live-video processors start a mode with.
Matrix3x3 DefaultLiveVideoColorMatrix();

// Where a window of a split readout lies: the frame rows its upper and lower halves are read from,
// the rows of the corrected copy they fill, the rows their dark means are taken over, and the copy
// row of the window's first shown row.
struct sSplitLayout {
    bool fBelow = false;                // the window starts at or below the split row
    int32_t fUpperSource = 0, fLowerSource = 0;
    int32_t fUpperFirst = 0, fUpperLast = 0, fLowerFirst = 0, fLowerLast = 0;
    int32_t fUpperMeanRow = 0, fLowerMeanRow = 0, fMeanRows = 0;
    int32_t fFirstRow = 0;
};

// Whether a readout pattern is a four-output back's split readout (6 and 7).
inline bool IsSplitReadout(int32_t pattern)
{
    return (pattern & ~1) == 6;
}

// The live-video processor of a camera back. Relative points and rectangles run from 0 to 1
// over the sensor's active area. Modes: 0 overview (the whole sensor subsampled), 1 detail (up
// to three full-resolution windows).
class CVideoCameraInterface {
public:
    CVideoCameraInterface() = default;
    CVideoCameraInterface(const CVideoCameraInterface&) = delete;
    CVideoCameraInterface& operator=(const CVideoCameraInterface&) = delete;
    virtual ~CVideoCameraInterface() = default;

    // Reads the sensor geometry again; target pixel count of the overview, 0 the default.
    virtual void ResetGeometry(int32_t target) = 0;
    virtual void SetCalibration(const CMorvaneCFCalibration& calibration) = 0;
    // The aperture of the current mode (a packed rational; 1/0: the fallback is used).
    virtual void SetAperture(uint32_t aperture) = 0;
    virtual uint32_t GetAperture() = 0;
    // Reads from the device; true when a frame was completed.
    virtual bool Poll() = 0;
    virtual bool IsRunning() = 0;
    virtual void SetZoomSize(const CXPoint& size) = 0;
    virtual CTemplateRect<double> GetZoomRect(int32_t window) = 0;
    // True when the change waits for the next frame.
    virtual bool SetMode(int32_t mode) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    // Width and height of the rendered output.
    virtual CXPoint GetFrameSize() = 0;
    // Three floats (0 to 1) or three 16-bit values per pixel; second (may be null) receives
    // window 1 of the same frame.
    virtual bool RenderFrame(float* rgb, int32_t* width, int32_t* height, float* second) = 0;
    virtual bool RenderFrame16(uint16_t* rgb16, int32_t* width, int32_t* height, uint16_t* second16) = 0;
    // The focus value and the peak of the recent values at a relative point of a window; changed
    // (may be null) receives whether the scene around the point changed; rgb (may be null) is a
    // rendered frame.
    virtual sFocusValue MeasureFocus(const Matrix2x1& point, int32_t window, int32_t radius, bool* changed,
                                     const float* rgb) = 0;
    virtual bool GetFocus(double* peak, const Matrix2x1& point, int32_t window, int32_t radius) = 0;
    // Centres a detail window on the point; answers the mapped sensor column.
    virtual double SetZoomCenter(const Matrix2x1& point, int32_t window) = 0;
    virtual bool IsCMos() = 0;
};

// The live-video processor of a CCD back. The device fills the frame into one half of a double
// buffer while the other half holds the frame completed last.
class CVideoCamera : public CVideoCameraInterface {
public:
    // Bits of the status word.
    static constexpr uint16_t kRunning = 0x8000;
    static constexpr uint16_t kStartFrame = 0x4000;
    static constexpr uint16_t kReading = 0x2000;
    static constexpr uint16_t kUpperHalf = 0x1000;
    static constexpr uint16_t kFrameReceived = 0x0800;
    static constexpr uint16_t kFrameAvailable = 0x0400;
    static constexpr uint16_t kSkipReport = 0x0200;
    static constexpr uint16_t kBlockCounter = 0x00FF;

    static constexpr uint32_t kFallbackRational = 0x00010000;   // 1/0
    static constexpr int32_t kOverview = 0;
    static constexpr int32_t kDetail = 1;

    // A mode's aperture, colour matrix and parameter block.
    struct sModeRecord {
        uint32_t fAperture = 0;
        uint32_t fFallbackAperture = 0;
        Matrix3x3 fColorMatrix;
        sLiveVideoParameters fParameters;
        // The windows as asked for while fParameters holds those the device answered with (it
        // may widen a window, e.g. to lie symmetric about the split row); every change and the
        // next write start again from these, so repeated writes do not widen a window further.
        sLiveVideoParameters fAsked;
        bool fHasAsked = false;
    };

    CVideoCamera(CCamera* camera, int32_t target);
    ~CVideoCamera() override;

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

    // ---- Control and reading (UVideoCamera.cpp) ----
    void SetSampling(int32_t sampling);
    void ResetColorMatrix(int32_t mode);
    // False without a device or live-video support; else true with the device's format in *format.
    bool HasLiveVideoFormat(int32_t* format);
    // Sends the current mode's block and lays the frame buffer out for it; true when accepted.
    bool ApplyParameters();
    // On a frame signal: a pending mode change and the new parameters take effect.
    void ApplyPendingChanges();
    // Reads the next block of the frame; true when a frame was completed and is to be reported.
    bool FrameReady(bool* moreData);
    // Finishes an open block transfer.
    void DrainTransfer();
    // Takes one picture at exposure 0 on devices that need it after streaming.
    void TakeResetExposure();

    // ---- Rendering (UVideoCameraRender.cpp) ----
    // The frame of the given half (0 lower, 1 upper) in sensor order, processed once per frame.
    uint16_t* GetFrameData(int32_t half);
    // A window of the frame into float RGB in sample units (0 to 65535), width x height pixels
    // after rotation.
    void RenderRaw(const uint16_t* frame, int32_t window, float* rgb, int32_t width, int32_t height);
    void ApplyColorAndTone(float* rgb, int32_t width, int32_t height);
    void SetWhiteBalancePoint(const Matrix2x1& point);
    void MarkColumnsFromRow(const uint16_t* values, int32_t count);
    // A relative point in sensor columns and window rows; window -1: the whole active area.
    CXPoint MapPointToSensor(const Matrix2x1& point, int32_t window);
    // The rows of a window of a split readout in the current mode's frame.
    sSplitLayout SplitLayout(int32_t window);
    // One column of a split readout's corrected copy, as the rendering makes it: frameRows values,
    // the last row 0.
    void SplitColumn(const uint16_t* frame, int32_t frameRows, const sSplitLayout& layout, int32_t column,
                     int32_t* values);

    // ---- Exposure and focus (UVideoCameraExposure.cpp) ----
    // 1.4, 1.0, 0.8 or 0.6.
    double EstimateExposure(const uint16_t* frame, int32_t window);
    // Votes on window 0 of the frame and adjusts the aperture or the interval.
    void SteerExposure(const uint16_t* frame);
    // Point in frame columns and window rows.
    double MeasureFocusRaw(const uint16_t* frame, int32_t x, int32_t y, int32_t window, int32_t radius);
    static double MeasureFocusRgb(const float* rgb, int32_t width, int32_t height, const Matrix2x1& point,
                           int32_t radius);
    // True when the patch around the point changed since the previous measurement (or there was
    // none); stores the new patch.
    bool CompareFocusPatch(const uint16_t* frame, int32_t x, int32_t y, int32_t window, int32_t radius);

    // ---- State, read by the tests and the camera ----
    uint16_t GetStatus() const { return fStatus; }
    int32_t GetMode() const { return fMode; }
    const sModeRecord& GetModeRecord(int32_t mode) const { return fModes[mode & 1]; }
    sModeRecord& ModeRecord(int32_t mode) { return fModes[mode & 1]; }
    uint32_t GetFramesRead() const { return fFramesRead; }
    int32_t GetColumnOffset() const { return fColumnOffset; }
    const int16_t* GetLinearisationTable() const { return fLinearTable.get(); }
    const CXRect& GetActiveArea() const { return fActiveArea; }
    int32_t GetActiveHeight() const { return fActiveHeight; }
    bool IsModeChangePending() const { return fModeChangePending; }
    bool IsColumnDefective(int32_t column) const;
    // The half (0 or 1) completed last and its frame as received.
    int32_t GetLastHalf() const { return (fStatus & kUpperHalf) ? 0 : 1; }
    const uint8_t* GetHalfData(int32_t half) const;
    int32_t GetFrameBufferBytes() const { return fFrameBufferBytes; }

protected:
    sModeRecord& Current() { return fModes[fMode & 1]; }
    // The record's parameters with the windows as asked for, put back in place for a change.
    static sLiveVideoParameters& Asked(sModeRecord& record);
    void ClearFocusHistory();
    void ResetVotes();
    bool IsNewBack();
    void ReadActiveArea();
    void FreeFrameBuffer();
    // The frame bytes in the whole 512-byte units the back sends them in.
    static int64_t WholeUnits(int32_t frameBytes);
    // One half of the double buffer: the leading skip and the frame's whole units.
    int64_t HalfBytes() const;
    static int64_t FrameBufferSize(const sLiveVideoParameters& p);
    // A new, zeroed double buffer laid out for the block (its leading skip set); false without
    // memory.
    bool AllocateFrameBuffer(const sLiveVideoParameters& p);
    // Aperture of a mode record: the fallback when the aperture is 1/0.
    static uint32_t EffectiveAperture(const sModeRecord& record);
    CCameraHW* HW() const;
    int32_t SensorType() const;
    int32_t Rotation() const;
    void ClearColumnBitmap();
    void MarkColumn(int32_t column);
    bool IsReadyForLiveVideo();
    void RestoreExposureMode();
    // Whether the rows the device reports fit the frame bytes it reports; else why not.
    bool FrameFitsBlock(const sLiveVideoParameters& p, const char** reason) const;
    enum class eBlock { kMore, kContinue, kComplete };
    uint8_t* TargetHalf();
    int32_t BlockLength();
    void BeginFrame();
    eBlock ReadBlock(int32_t offset, bool* moreData);

    CCamera* fCamera = nullptr;
    std::unique_ptr<int16_t[]> fLinearTable;            // 65,536 entries, or none
    int32_t fLeadingSkip = 0;                           // bytes
    std::unique_ptr<uint8_t[]> fFrameBuffer;
    uint8_t* fFrameEnd = nullptr;
    uint8_t* fDataStart = nullptr;                      // buffer + 2 x row width + 40
    int32_t fColumnOffset = 0;
    std::unique_ptr<uint8_t[]> fColumnBitmap;           // one bit per column, MSB first
    int32_t fColumnBitmapBytes = 0;
    std::unique_ptr<int32_t[]> fFocusPatch;             // (2r + 1)^2 values
    int32_t fFocusPatchRadius = -1;
    CXRect fActiveArea;                                 // left and top 0
    int32_t fActiveHeight = 0;                          // halved for sensor types 12 and 14
    int32_t fColorBorder = 0;
    CXPoint fWhitePoint;
    CXPoint fSecondPoint;
    int32_t fFocusX = -1;
    int32_t fFocusY = -1;
    uint32_t fFocusFrame = 0;
    int32_t fFocusCount = 0;
    double fFocusRing[7] = {};
    double fLastFocusValue = 0;                         // the value measured last, before the peak hold
    int32_t fTopTrim = 0;                               // rows: 0, 20 or 130
    int32_t fTrimmedWindow = -1;                        // the window the top trim was read above
    int32_t fTrimmedRows = 0;                           // and how many rows
    uint32_t fFramesRead = 0;
    uint32_t fFramesProcessed = 0;
    int32_t fVoteThreshold = 3;
    int32_t fVoteCount = 0;
    int32_t fFramesSinceAdjust = 0;
    sModeRecord fModes[2];                              // overview, detail
    uint16_t fMode = 0;
    uint16_t fStatus = 0;
    bool fWhiteBalanceRequest = false;
    bool fModeChangePending = false;
    bool fParametersChanged = false;
    bool fContinuation = false;
    int32_t fSavedExposureMode = 255;

    // Working storage of the rendering.
    int32_t fFrameBufferBytes = 0;
    std::vector<uint16_t> fScratch;                     // the reordering's copy of a frame
    std::vector<uint16_t> fCorrected;                   // the split readout's corrected copy
    const uint16_t* fProcessedFrame = nullptr;          // the frame GetFrameData left
    int32_t fDumpCounter = 0;

    // The frame being read: its block (the status word holds the low 8 bits), the bytes that
    // came, and whether a block failed.
    int32_t fBlockIndex = 0;
    int32_t fFrameBytesReceived = 0;
    bool fFrameFailed = false;
};
