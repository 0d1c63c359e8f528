#pragma once
// The 16-bit raw buffer that the camera controller fills with each exposure: a full-size mosaic
// plane with the sensor's dark borders around the active area, two statistics planes of
// multi-shot captures, the capture's shot layout with the per-shot levels and the bad-pixel
// bookkeeping, a one-bit defect map, a mark bitmap over the active area, the capture's channel
// gains and rotation, and a decimated 16-bit RGB preview built from the raw rows. The buffer
// borrows its sample planes from its owner (the camera's memory pool) and never frees them; it
// owns only its maps, its shot tables, its preview store and its raw colour correction.
//
// The buffer has no lock: one capture or development thread writes it at a time. The preview's
// row count is written after the rows it counts, so a reader that sees it sees finished rows.
#include "UGeometry.h"
#include "UZeroedArray.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

class CBitMap32Buffer;
class CProgressRelay;
class CRawColorCorrection;
struct CCaptureSettings;
struct sHardwarePreview;
struct sPreviewCopy;

// The settings block of a capture header as it travels with a preview: 304 bytes in the order
// of the capture header. The buffer reads and writes only the camera value and the image id.
struct sCaptureSettingsBlock {
    static constexpr size_t kSize = 304;
    static constexpr size_t kCameraValueOffset = 76;
    static constexpr size_t kImageIdOffset = 80;

    int32_t GetInt32(size_t offset) const
    {
        int32_t value;
        std::memcpy(&value, fBytes + offset, sizeof value);
        return value;
    }
    void SetInt32(size_t offset, int32_t value) { std::memcpy(fBytes + offset, &value, sizeof value); }

    uint8_t fBytes[kSize] = {};
};

// Receives finished previews and unavailable-image reports: the preview's width and height, the
// width and height of the raw area it covers, the interleaved 16-bit RGB pixels (or none), the
// user data, a rotation in degrees, the capture's header record and a kind.
using tRawPreviewCallback = void (*)(int32_t width, int32_t height, int32_t rawWidth, int32_t rawHeight,
                                     const uint16_t* pixels, void* userData, double rotation,
                                     const sCaptureSettingsBlock* header, int32_t kind);

// What the owner asks of the preview: where it goes, how much it decimates and the raw
// rectangle it covers (bottom and right exclusive). The last value is kept and never read.
struct sRawPreviewRequest {
    tRawPreviewCallback fCallback = nullptr;
    void* fUserData = nullptr;
    int32_t fFactor = 4;
    int32_t fTop = 0;
    int32_t fLeft = 0;
    int32_t fBottom = 0;
    int32_t fRight = 0;
    int32_t fReserved = 0;
};

// The preview request and the preview store: interleaved red, green and blue per pixel.
class CRawBufferPreview {
public:
    CRawBufferPreview() = default;
    CRawBufferPreview(const CRawBufferPreview&) = delete;
    CRawBufferPreview& operator=(const CRawBufferPreview&) = delete;
    ~CRawBufferPreview() = default;

    int32_t GetWidth() const { return fStoreWidth; }
    int32_t GetHeight() const { return fStoreHeight; }
    uint16_t* GetBuffer() const { return fStore.get(); }
    // A new store of width x height pixels, or none for no pixels.
    void Resize(int32_t width, int32_t height);
    void SetRowsDone(int32_t rows) { fRowsDone = rows; }
    int32_t GetRowsDone() const { return fRowsDone; }

    tRawPreviewCallback fCallback = nullptr;
    void* fUserData = nullptr;
    int32_t fFactor = 4;
    int32_t fTop = 0;
    int32_t fLeft = 0;
    int32_t fBottom = 0;
    int32_t fRight = 0;
    int32_t fReserved = 0;
    std::unique_ptr<uint16_t[]> fStore;
    int32_t fStoreWidth = 0;
    int32_t fStoreHeight = 0;
    int32_t fRowsDone = 0;
};

// The red, green and blue sites of a rectangle whose first sample lies at (originX, originY):
// red at even column and row, blue at odd column and row, green elsewhere.
struct sBayerCounts {
    sBayerCounts(int32_t originX, int32_t originY, int32_t width, int32_t height);
    int64_t fRed = 0;
    int64_t fGreen = 0;
    int64_t fBlue = 0;
};

class CRawImageBuffer {
public:
    // Plane ids of GetPlane and GetPlaneRow.
    enum { kRawPlane = 0, kStatPlane4 = 4, kStatPlane5 = 5, kDefectMap = 6 };
    // Kinds of SetShotOffsets.
    enum { kFourShotOffsets = 1, kSixteenShotOffsets = 2, kSixShotOffsets = 7 };

    // `blocks`, when given, holds three pointers: the raw plane and the statistics planes 4 and
    // 5, each aligned up to 16 bytes (a block needs 8 bytes to spare for it). With all three
    // present every raw sample starts at 10, every plane-4 sample at 0 and every plane-5 sample
    // at 32768. The planes are written with those values when first asked for, not here: the
    // camera makes its buffer at launch, and a run that never captures does not touch its pages.
    CRawImageBuffer(int32_t width, int32_t height, void* const* blocks = nullptr);
    CRawImageBuffer(const CRawImageBuffer&) = delete;
    CRawImageBuffer& operator=(const CRawImageBuffer&) = delete;
    virtual ~CRawImageBuffer();

    // The camera hands in its new raw block after it remade its memory.
    void SetRawPlane(uint16_t* samples);
    // Lets go of every borrowed plane, for an owner that frees the memory behind them.
    void DetachPlanes();
    // A plane's first sample and its pitch in 16-bit units; null for an absent plane or an
    // unknown id.
    uint16_t* GetPlane(int32_t id, int32_t* pitch = nullptr) const;
    uint16_t* GetPlaneRow(int32_t id, int32_t row) const;
    // Where the raw plane lies, without writing the starting values of a plane not yet written:
    // for an owner that only asks whether the buffer holds its plane, or which block it is, before
    // it lets the buffer go. Never read or write the samples through it.
    const uint16_t* GetRawBlock() const { return fRawPlane; }
    void SetMergedRGB(uint16_t* samples) { fMergedRGB = samples; }

    int32_t GetWidth() const { return fWidth; }
    int32_t GetHeight() const { return fHeight; }
    int64_t GetPixelCount() const { return int64_t(fWidth) * fHeight; }
    int32_t GetShotCount() const { return fShotCount; }
    // Shot count 0 means the buffer's own; 6 and 16 shots live on a doubled grid. With
    // `rotated` a quarter-turn rotation swaps the two.
    int32_t GetActiveWidth(int32_t shotCount = 0, bool rotated = false) const;
    int32_t GetActiveHeight(int32_t shotCount = 0, bool rotated = false) const;
    void GetActiveArea(int32_t& top, int32_t& left, int32_t& bottom, int32_t& right) const;
    CXRect GetActiveRect() const;

    // Border sets; each rebuilds the mark map and the raw colour correction.
    void SetDefaultBorders();                       // left 3, right 7, top 6, bottom 4
    void SetUniformBorders(int32_t value = 4);      // 4 on every side
    void SetSideBorders(bool flag);
    // The active area `width` x `height` at the buffer's origin (a simulated back's picture in a
    // buffer of its raw size), each clamped to the buffer.
    void SetPictureArea(int32_t width, int32_t height);
    // By sensor type; the default borders without `useSensorBorders`.
    void SetSensorBorders(int32_t sensorType, int32_t value, bool useSensorBorders);
    // The side-border values alone.
    void PresetSideBorders(bool flag);
    // The mark bitmap anew at twice the active size; the bad-pixel bitmap goes.
    void RebuildMarkMap();
    // A new colour correction for the preview rows: sensor `a`, filter `b`, the standard tone
    // curve and mode at the buffer's colour temperature. Its tables are built when it is first
    // asked for, so that a camera made at launch and never used builds none.
    void RebuildColorCorrection(int32_t a, int32_t b);
    CRawColorCorrection* GetRawColorCorrection() const;
    CBitMap32Buffer* GetMarkMap() const;
    CBitMap32Buffer* GetBadPixelMap() const { return fBadPixelMap.get(); }
    int32_t GetBorderLeft() const { return fBorderLeft; }
    int32_t GetBorderRight() const { return fBorderRight; }
    int32_t GetBorderTop() const { return fBorderTop; }
    int32_t GetBorderBottom() const { return fBorderBottom; }

    // Brings the angle into [-45, 315), keeps its quarter turn and answers the normalised angle.
    double SetRotation(double angle);
    int16_t GetRotation() const { return fRotation; }

    int32_t GetHeaderValue() const { return fCaptureId; }
    void SetHeaderValue(int32_t id) { fCaptureId = id; }
    int32_t GetInfoValue() const { return fBlackLevel; }
    void SetInfoValue(int32_t blackLevel) { fBlackLevel = blackLevel; }
    int16_t GetBlackStdDev() const { return fBlackStdDev; }
    // What a stored capture record restores into the buffer: its borders, shot count, level code
    // and black deviation.
    void RestoreBorders(int32_t left, int32_t right, int32_t top, int32_t bottom) { SetBorders(left, right, top, bottom); }
    void SetShotCount(int32_t count) { fShotCount = count; }
    uint16_t GetLevelCode() const { return uint16_t(fInfoWord); }
    void SetLevelCode(uint16_t code) { fInfoWord = int16_t(code); }
    void SetBlackStdDev(int16_t deviation) { fBlackStdDev = deviation; }
    int16_t GetFirstCounter() const { return fFirstCounter; }
    int16_t GetSecondCounter() const { return fSecondCounter; }

    void SetChannelGains(const double gains[3]);
    void GetChannelGains(double gains[3]) const;
    void SetPreviewGains(const double gains[3]);
    void GetPreviewGains(double gains[3]) const;
    // What a stored capture record restores beside the levels: its 16-bit camera value (the
    // body code) and, when its gains are applied, the three values it keeps after its channel
    // gains, which follow the preview gains here. The buffer only carries them.
    void SetCameraValue(int16_t value) { fCameraValue = value; }
    int16_t GetCameraValue() const { return fCameraValue; }
    void SetPreviewGainsAfter(const double values[3])
    {
        for (int32_t c = 0; c < 3; ++c)
            fPreviewGainsAfter[c] = values[c];
    }
    void GetPreviewGainsAfter(double values[3]) const
    {
        for (int32_t c = 0; c < 3; ++c)
            values[c] = fPreviewGainsAfter[c];
    }

    // Shots. Offsets come as signed bytes: 4 for kind 1, 6 for kind 7, 16 for kind 2.
    void SetShotOffsets(int32_t kind, const int8_t* dx, const int8_t* dy);
    // The table's entry, or the default positions of 4 and 16 shots; (0, 0) for other counts.
    // A shot outside the table leaves the outputs as they were.
    void GetShotOffset(int32_t shot, int32_t& dx, int32_t& dy) const;
    // What the capture record keeps of the shots: the shot whose levels it stores, and the
    // offset table of the buffer's shot count as sixteen (x, y) pairs, x0 y0 x1 y1 ..., the
    // pairs past the table 0. False, `offsets` untouched, while no table was set.
    int32_t GetShotIndex() const { return fShotIndex; }
    bool GetShotOffsetTable(int32_t offsets[32]) const
    {
        const sShotOffset* table = fShotCount == 4 ? fFourShotOffsets.get() : fMultiShotOffsets.get();
        const int32_t count = fShotCount == 4 ? 4 : fMultiShotOffsetCount;
        if (!table)
            return false;
        for (int32_t shot = 0; shot < 16; ++shot) {
            offsets[2 * shot] = shot < count ? table[shot].fDx : 0;
            offsets[2 * shot + 1] = shot < count ? table[shot].fDy : 0;
        }
        return true;
    }
    // The red, green and blue levels of shots 0 to 15; null for any other number.
    const int32_t* GetShotLevels(int32_t shot) const;
    void SetShotLevels(int32_t shot, const int32_t levels[3]);
    // Where a shot starts in the merged data, with the byte steps of a pixel and a row.
    uint16_t* GetShotRGB(int32_t shot, int32_t& pixelStep, int32_t& rowStep) const;
    // Whether each level of the shot lies within the tolerance of shot 0's.
    bool CheckShotLevels(int32_t shot) const;
    // Whether the bad pixels counted stay within the limit of the threshold; logged.
    bool IsMultiShotAccepted() const;
    void SetBadPixelDivisor(int32_t divisor) { fBadPixelDivisor = divisor; }
    int32_t GetBadPixelCount() const { return fBadPixelCount; }
    void SetBadPixelCount(int32_t count) { fBadPixelCount = count; }
    void SetBadPixelThreshold(uint16_t hundredths) { fBadPixelThreshold = hundredths; }
    uint16_t GetBadPixelThreshold() const { return fBadPixelThreshold; }
    void SetLevelTolerance(uint16_t percent) { fLevelTolerance = percent; }
    uint16_t GetLevelTolerance() const { return fLevelTolerance; }
    void MarkBadPixel(int32_t x, int32_t y);
    bool IsBadMultiShotPixel(int32_t x, int32_t y, bool force, int32_t level) const;
    bool CheckStatisticsColumn(int32_t column) const;
    void FitStatisticsColumns();

    // Multi-shot operations over the merged data (`SetMergedRGB`: three samples per position of
    // the active area, on the doubled grid for 16 shots). The merged data keep shot s's sample of
    // active position (x, y) at (x + s / 2, y + s mod 2) for 4 shots, and for 16 at
    // (2x + dx, 2y + dy) with dx 2 for bit 1 and 1 for bit 3 of s, dy 1, 3, 0 or 2 for bits 0 and
    // 2 of (0, 0), (1, 0), (0, 1), (1, 1).
    //
    // Statistics plane 4 as n x n tiles, n the square root of the shot count: the shot's tile
    // (shot mod n, shot / n) takes, at every sample, the average (truncated) of the raw samples
    // of its n x n block that share the sample's colour site.
    void BinShot(int32_t shot);
    // Statistics plane 4 in bands of 32 rows centred in the buffer: false at once when a band's
    // centre exceeds twice either margin (the first or the last 20 columns); else whether the
    // straight line through the centres fits: intercept 50 to 20000 with `flag`, without it
    // 50 to 10000 with a slope not below 0 and a correlation measure of at least 0.7. False
    // without a band (an active height below 32 rows) or without plane 4.
    bool CheckStatisticsBands(bool flag) const;
    // One shot's samples from the merged data into the active area of the raw plane, each site
    // taking the channel of its colour; the columns and rows the merged data do not reach and the
    // borders are copied from two columns (rows) inward. Nothing for shot counts but 4 and 16.
    void ExtractShot(int32_t shot);
    // The window (left, top, right, bottom exclusive) of the merged data around buffer position
    // (x, y): 2 positions wide and high for 4 shots, 4 on the doubled grid of 16, starting one row
    // (two) above. With even left and top borders the position keeps its colour phase: its 2 x 2
    // cell (half its distance from the active corner) and the parity of x and y within it.
    CXRect GetShotWindow(int32_t x, int32_t y) const;
    // Whether the defect map marks the sensor site behind merged position (x, y) of the active
    // area (layout 0), or its neighbour across (1) or below (2) within the site's colour cell,
    // the cells lying on even buffer columns and rows whatever the borders.
    bool IsShotDefect(int32_t x, int32_t y, int32_t layout) const;
    // Measures on the merged data how far each shot lies from its nominal place, in output-grid
    // pixels, relative to the shot nearest the origin, and adds it to outX[shot] and outY[shot]:
    // each shot paired with that shot over the whole area (`useGrid` false), or on a 4 x 4 grid
    // of blocks, averaged. `area` (merged coordinates; empty for all)
    // is where it measures. Each shot is seen through its red and blue samples, half a sensor
    // pixel's resolution; the whole area's comparison is refined twice on the resampled shot, and
    // each block of the grid refines it once more. False, adding
    // nothing, without merged data, for shot counts but 4 and 16, or for an area smaller than
    // 536 sensor positions across and down.
    bool EstimateShotShifts(double* outX, double* outY, const CXRect& area, bool useGrid) const;

    bool IsDefect(int32_t x, int32_t y) const;
    // No range check: the caller passes pixels inside the buffer.
    void SetDefect(int32_t x, int32_t y);
    // Moves the cursor to the next defect after (x, y), row by row; with `useStatistics` a
    // plane-4 sample of 801 to 65385 counts as a defect too. False past the last row.
    bool NextDefect(int32_t& x, int32_t& y, bool useStatistics) const;
    // Every raw sample 0xFFFF at a defect, 0 elsewhere.
    void PaintDefects();

    // Starts a capture: shot count, thresholds from the camera preferences, the preview
    // request (optional) and the rotation.
    void BeginCapture(int32_t shotCount, const sRawPreviewRequest* request, double angle);
    // Takes the request and makes the store for it: the factor at least 2, the rectangle within
    // the active area, the store rectangle / factor (turned for 90 and 270).
    void SetupPreview(const sRawPreviewRequest& request);
    void GetPreviewSize(int32_t& width, int32_t& height, int32_t factor) const;
    // The store and the size of the preview; true once a preview row is done.
    bool GetPreview(uint16_t*& store, int32_t& width, int32_t& height) const;
    const CRawBufferPreview& GetPreviewRecord() const { return fPreview; }
    // Into the buffer's own store (target the store, or any other factor than 4), or binned by
    // 4 straight into the caller's target. Returns true.
    bool BuildPreview(uint16_t* target, int32_t factor, bool suppressCallback, CProgressRelay* relay);
    // The incremental builder: the preview rows whose raw rows lie above `rowLimit`.
    void AdvancePreview(int32_t rowLimit);
    // A back's own preview of a capture (URawHardwarePreview.h), made into the buffer's kind of
    // preview (16-bit RGB at the capture's rotation) and handed to the preview callback. `flag`
    // tells the receiver whether a further preview follows. A record whose header asks for more
    // pixels than it holds is refused with a log line and an unavailable-image report.
    void InsertHardwarePreview(const sHardwarePreview& record, bool flag);
    // An 8-bit preview (`bytes`, with the tone table `pixels`) or a 16-bit one (`pixels` alone).
    void InsertRGBPreview(const uint8_t* bytes, const CCaptureSettings& header, int32_t value, const uint16_t* pixels,
                          const sHardwarePreview& record, bool flag);
    // A raw-like preview: a dark row, then picture rows of red values and (green, blue) pairs.
    void InsertFastPreview(const uint16_t* pixels, const CCaptureSettings& header, int32_t value,
                           const sHardwarePreview& record, const uint16_t* companion, const int16_t* calibration,
                           const uint16_t halfGains[2], const int16_t* gainMap, bool flag);
    // Where every finished fast preview is copied as well; the owner keeps the record.
    void SetPreviewCopy(sPreviewCopy* copy) { fPreviewCopy = copy; }
    // Tells the preview callback that image `id` is not available and why.
    void ReportImageUnavailable(int32_t cameraValue, int32_t id, int32_t reason);
    // Called by the camera controller on every poll; nothing to do.
    void PollHook(int32_t) {}

protected:
    void SetBorders(int32_t left, int32_t right, int32_t top, int32_t bottom);

    struct sShotOffset {
        int32_t fDx;
        int32_t fDy;
    };

    void BinByFour(uint16_t* target, CProgressRelay* relay);

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fBorderLeft = 0;
    int32_t fBorderRight = 0;
    int32_t fBorderTop = 0;
    int32_t fBorderBottom = 0;
    int32_t fShotCount = 1;
    int32_t fShotIndex = 0;
    int16_t fRotation = 0;
    int32_t fCaptureId = 0;
    std::unique_ptr<sShotOffset[]> fFourShotOffsets;
    std::unique_ptr<sShotOffset[]> fMultiShotOffsets;
    int32_t fMultiShotOffsetCount = 0;
    CRawBufferPreview fPreview;
    // Writes the starting values of the planes not yet written; every member that reads or
    // writes a plane directly calls it first. Cheap once done.
    void FillPendingPlanes() const;
    enum : uint8_t { kPendingRaw = 1, kPendingStat4 = 2, kPendingStat5 = 4 };

    uint16_t* fRawPlane = nullptr;
    uint16_t* fStatPlane4 = nullptr;
    uint16_t* fStatPlane5 = nullptr;
    mutable std::atomic<uint8_t> fPendingFills{0};   // kPendingRaw | kPendingStat4 | kPendingStat5
    mutable std::mutex fFillMutex;
    ZeroedArray<uint16_t> fDefectMap;               // (width + 15) / 16 words a row; untouched until marked
    size_t fDefectWords = 0;
    mutable std::unique_ptr<CBitMap32Buffer> fMarkMap;   // made on first use (GetMarkMap)
    mutable bool fMarkMapPending = false;
    int32_t fMarkMapWidth = 0, fMarkMapHeight = 0;
    std::unique_ptr<CBitMap32Buffer> fBadPixelMap;
    int32_t fBadPixelMapScale = 2;
    int32_t fShotLevels[16][3] = {};
    int32_t fBadPixelCount = 0;
    int32_t fBadPixelDivisor = 0;   // 0 until the merging sets it
    uint16_t fBadPixelThreshold = 25;
    uint16_t fLevelTolerance = 15;
    mutable std::mutex fCorrectionMutex;
    mutable std::unique_ptr<CRawColorCorrection> fColorCorrection;   // made on first use
    mutable bool fColorCorrectionPending = false;
    int32_t fCorrectionSensor = 0, fCorrectionFilter = 0;
    double fChannelGains[3] = {1.0, 1.0, 1.0};
    double fPreviewGains[3] = {1.0, 1.0, 1.0};
    double fPreviewGainsAfter[3] = {1.0, 1.0, 1.0};
    int16_t fCameraValue = 0;
    int16_t fFirstCounter = -1;
    int16_t fSecondCounter = -1;
    uint16_t* fMergedRGB = nullptr;
    int16_t fInfoWord = 0;
    int16_t fBlackStdDev = 0;
    int32_t fBlackLevel = 0;
    sPreviewCopy* fPreviewCopy = nullptr;
    int16_t fColorTemperature = 5700;
};
