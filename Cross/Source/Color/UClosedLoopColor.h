#pragma once
// Closed-loop colour calibration: makes a camera's colour table from a photograph of the 14 x 10
// colour chart. The capture's preview is developed, turned and cropped to the chart, measured and
// normalised; a white-preserving camera matrix and a pair of chroma grids are fitted to the
// patches, the table is checked against the chart and, when it passes, written to the caller's
// file and installed as the process's closed-loop colour table.
//
// The record lives in every image's adjustment record under "ClosedLoopColor"; only its name,
// version and active flag persist. It owns the measurement of its last calibration and the table
// that calibration built (also one that failed the check).
#include "UMatrix3x3.h"
#include "UStreamable.h"

#include <cstdint>
#include <memory>
#include <string>

class CCaptureFlow;
class CColorTargetMeasurement;
class CFileSpec;
class CGenImage;
class CImageCorrection;
class CImageDescription;
class CRawImageFile;
class CXMLLut;

// The XYZ the fitted matrix maps camera white (1, 1, 1) onto.
extern const double kClosedLoopWhite[3];

class CClosedLoopColor : public CStreamable {
public:
    CClosedLoopColor();
    CClosedLoopColor(const CClosedLoopColor&) = delete;
    CClosedLoopColor& operator=(const CClosedLoopColor&) = delete;
    ~CClosedLoopColor() override;

    // "Name", "Version", "Active", in that order; missing keys read as the coder gives them.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

    // 0 when a table was made, saved and installed; kErrFailed otherwise (one log line for the
    // reason), with nothing saved or installed.
    int32_t Calibrate(CRawImageFile& capture, CCaptureFlow& flow, CImageCorrection& correction,
                      const CImageDescription& description, const CFileSpec& tableFile);
    // The calibration from the chart's developed, straightened and cropped preview on.
    int32_t CalibrateFromPreview(const CGenImage* preview, const CFileSpec& tableFile);
    // Fits the record's table to the measured chart: 0, or kErrFailed (the table unchanged) for
    // two patches or fewer, patches that admit no fit, or a fit that is not finite.
    int32_t FitColorTable(int32_t temperature, int32_t tint);
    // The capture's developed 16-bit RGB preview, turned and cropped as the description says;
    // the image is left alone when the document holds no raw data.
    static void PrepareChartPreview(std::unique_ptr<CGenImage>& image, CRawImageFile& capture, CCaptureFlow& flow,
                                    CImageCorrection& correction, const CImageDescription& description);
    // The check a fitted table must pass: mean below 7 and largest below 30.
    static bool IsAcceptable(double meanDeltaE, double maxDeltaE);

    CColorTargetMeasurement* GetMeasurement() const { return fMeasurement.get(); }
    CXMLLut& GetColorTable() const { return *fColorTable; }

    int32_t fVersion = 1;
    std::string fName;
    bool fActive = false;

private:
    std::unique_ptr<CColorTargetMeasurement> fMeasurement;
    std::unique_ptr<CXMLLut> fColorTable;
};
