#pragma once
// The records a camera back keeps per file on its own storage: a date, what every file record
// carries, and an image's record with its capture values and preview.
// Stand-in: holds the name, ids, date, geometry, approval, preview, exposure time and f-number that a raw document reads, set in memory; replaced by the X12_ImageData family.
#include <cstdint>
#include <string>
#include <vector>

class CX12_Date {
public:
    CX12_Date() = default;
    CX12_Date(int16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second)
        : fYear(year), fMonth(month), fDay(day), fHour(hour), fMinute(minute), fSecond(second)
    {
    }
    virtual ~CX12_Date() = default;

    int16_t fYear = 2002;
    uint8_t fMonth = 8;
    uint8_t fDay = 19;
    uint8_t fHour = 13;
    uint8_t fMinute = 21;
    uint8_t fSecond = 58;
};

class CX12_FileData {
public:
    CX12_FileData() = default;
    virtual ~CX12_FileData() = default;

    int32_t GetImageID() const { return fImageID; }
    int32_t GetBackSN() const { return fBackSN; }
    const CX12_Date& GetDate() const { return fDate; }
    // The file name, at most 32 characters.
    std::string GetName() const { return fName; }

    void SetImageID(int32_t id) { fImageID = id; }
    void SetBackSN(int32_t serial) { fBackSN = serial; }
    void SetDate(const CX12_Date& date) { fDate = date; }
    void SetName(const std::string& name) { fName = name.substr(0, 32); }

protected:
    int32_t fImageID = 0;
    CX12_Date fDate;
    std::string fName;
    int32_t fBackSN = 0;
};

class CX12_ImageData : public CX12_FileData {
public:
    CX12_ImageData() = default;
    ~CX12_ImageData() override = default;

    int32_t GetWidth() const { return fWidth; }
    int32_t GetHeight() const { return fHeight; }
    // The image area: left, top, right and bottom (right and bottom exclusive).
    void GetImageRect(int32_t& left, int32_t& top, int32_t& right, int32_t& bottom) const;
    int32_t GetCCDType() const { return fCCDType; }
    int32_t GetBackModel() const { return fBackModel; }
    // -1 for records of back models below 15, else the stored approval.
    int32_t GetApproval() const { return fBackModel < 15 ? -1 : fApproval; }
    // 0 when the record has no preview.
    uint8_t GetPreviewKind() const { return fPreviewKind; }
    // The preview pixels; null while none are loaded.
    const uint8_t* GetPreviewData() const { return fPreview.empty() ? nullptr : fPreview.data(); }
    // Packed rationals (numerator << 16 | denominator).
    uint32_t GetExposureTime() const { return fExposureTime; }
    uint32_t GetFNumber() const { return fFNumber; }

    void SetGeometry(int32_t width, int32_t height, int32_t left, int32_t top, int32_t right, int32_t bottom);
    void SetCCDType(int32_t type) { fCCDType = type; }
    void SetBackModel(int32_t model) { fBackModel = model; }
    void SetApproval(int16_t approval) { fApproval = approval; }
    void SetPreview(uint8_t kind, const std::vector<uint8_t>& pixels);
    void SetExposureTime(uint32_t packed) { fExposureTime = packed; }
    void SetFNumber(uint32_t packed) { fFNumber = packed; }

private:
    int32_t fCCDType = 2;
    uint16_t fWidth = 0, fHeight = 0, fLeft = 0, fTop = 0, fRight = 0, fBottom = 0;
    uint8_t fPreviewKind = 0;
    int32_t fBackModel = 8;
    int16_t fApproval = 0;
    std::vector<uint8_t> fPreview;
    uint32_t fExposureTime = 0;
    uint32_t fFNumber = 0;
};
