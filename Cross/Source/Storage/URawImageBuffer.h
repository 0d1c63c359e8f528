#pragma once
// The 16-bit raw buffer that the camera controller fills with each exposure: a full-size mosaic
// plane with the sensor's dark borders around the active area, two statistics planes of
// multi-shot captures, a one-bit defect map, a mark bitmap over the active area and the
// capture's channel gains. The buffer borrows its sample planes from its owner (the camera's
// memory pool) and never frees them; it owns only its maps.
// Stand-in: holds the planes, borders, rotation, defect and mark maps and channel gains, no previews or multi-shot bookkeeping; replaced by the CRawImageBuffer family.
#include "UGeometry.h"

#include <cstdint>
#include <cstddef>
#include <memory>

class CBitMap32Buffer;

class CRawImageBuffer {
public:
    // Plane ids of GetPlane and GetPlaneRow.
    enum { kRawPlane = 0, kStatPlane4 = 4, kStatPlane5 = 5, kDefectMap = 6 };

    // `blocks`, when given, holds three pointers: the raw plane and the statistics planes 4 and
    // 5, each aligned up to 16 bytes (a block needs 8 bytes to spare for it). With all three
    // present every raw sample starts at 10, every plane-4 sample at 0 and every plane-5 sample
    // at 32768.
    CRawImageBuffer(int32_t width, int32_t height, void* const* blocks = nullptr);
    CRawImageBuffer(const CRawImageBuffer&) = delete;
    CRawImageBuffer& operator=(const CRawImageBuffer&) = delete;
    virtual ~CRawImageBuffer();

    // The camera hands in its new raw block after it remade its memory.
    void SetRawPlane(uint16_t* samples) { fRawPlane = samples; }
    // Lets go of every borrowed plane, for an owner that frees the memory behind them.
    void DetachPlanes() { fRawPlane = fStatPlane4 = fStatPlane5 = nullptr; }
    // A plane's first sample and its pitch in 16-bit units; null for an absent plane or an
    // unknown id.
    uint16_t* GetPlane(int32_t id, int32_t* pitch = nullptr) const;
    uint16_t* GetPlaneRow(int32_t id, int32_t row) const;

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

    // Border sets; each rebuilds the mark map.
    void SetDefaultBorders();                       // left 3, right 7, top 6, bottom 4
    void SetUniformBorders(int32_t value = 4);      // 4 on every side
    void SetSideBorders(bool flag);
    // By sensor type; the default borders without `useSensorBorders`.
    void SetSensorBorders(int32_t sensorType, int32_t value, bool useSensorBorders);
    // The mark bitmap anew at twice the active size; the bad-pixel bitmap goes.
    void RebuildMarkMap();
    CBitMap32Buffer* GetMarkMap() const { return fMarkMap.get(); }
    int32_t GetBorderLeft() const { return fBorderLeft; }
    int32_t GetBorderRight() const { return fBorderRight; }
    int32_t GetBorderTop() const { return fBorderTop; }
    int32_t GetBorderBottom() const { return fBorderBottom; }

    // Brings the angle into [-45, 315), keeps its quarter turn and answers the normalised angle.
    double SetRotation(double angle);
    int16_t GetRotation() const { return fRotation; }

    bool IsDefect(int32_t x, int32_t y) const;
    void SetDefect(int32_t x, int32_t y);

    void SetChannelGains(const double gains[3]);
    void GetChannelGains(double gains[3]) const;
    void SetPreviewGains(const double gains[3]);
    void GetPreviewGains(double gains[3]) const;

protected:
    void SetBorders(int32_t left, int32_t right, int32_t top, int32_t bottom);

    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fBorderLeft = 0;
    int32_t fBorderRight = 0;
    int32_t fBorderTop = 0;
    int32_t fBorderBottom = 0;
    int32_t fShotCount = 1;
    int16_t fRotation = 0;
    uint16_t* fRawPlane = nullptr;
    uint16_t* fStatPlane4 = nullptr;
    uint16_t* fStatPlane5 = nullptr;
    std::unique_ptr<uint16_t[]> fDefectMap;         // (width + 15) / 16 words a row
    size_t fDefectWords = 0;
    std::unique_ptr<CBitMap32Buffer> fMarkMap;
    std::unique_ptr<CBitMap32Buffer> fBadPixelMap;
    double fChannelGains[3] = {1.0, 1.0, 1.0};
    double fPreviewGains[3] = {1.0, 1.0, 1.0};
    int16_t fColorTemperature = 5700;
};
