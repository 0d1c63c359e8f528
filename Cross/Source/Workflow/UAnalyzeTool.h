#pragma once
// The capture analysis tool: checks one capture for exposure level, sensor temperature and
// noise. It has the flow's current file developed into "ProcessedCrop.tif" by an ordinary export
// job, measures the per-channel statistics of that picture, compares them and the capture's
// recorded sensor temperature with the limits of "AnalyzeParams_1.xml" (built-in limits without
// it), logs every figure and appends one verdict row to "AnalyzeLog.txt" in the
// application-support folder. It runs on the main thread and blocks it while the export runs.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

class CCaptureFlow;
class CDateTime;
class CImageFileDirectory;
class CImageSetting;
class CRGBImage;
class CStream;

class CAnalyzeTool {
public:
    // The bits of the state besides 1 (tests ran; nothing but possibly the noise failed).
    static constexpr int32_t kStateTestsRan = 1;
    static constexpr int32_t kStateTemperature = 2;
    static constexpr int32_t kStateExposure = 4;
    static constexpr int32_t kStateInternalError = 8;

    static constexpr const char* kParamsFileName = "AnalyzeParams_1.xml";
    static constexpr const char* kLogFileName = "AnalyzeLog.txt";
    static constexpr const char* kCropFileName = "ProcessedCrop.tif";

    // Sets the defaults, composes the table's path and reads the parameter file: a missing or
    // damaged file leaves the built-in limits, a key the file lacks its own; the tool logs
    // nothing of it.
    explicit CAnalyzeTool(CCaptureFlow* captureFlow);
    CAnalyzeTool(const CAnalyzeTool&) = delete;
    CAnalyzeTool& operator=(const CAnalyzeTool&) = delete;
    // Deletes the standard setting.
    virtual ~CAnalyzeTool();

    // Analyses the flow's current file; the setting is not used. Always kErrFailed: the outcome
    // is in GetState, GetPassed, the measured figures, the log and the table. Without a
    // current document or a developed picture no row is written, the state is 0 and the
    // capture has not passed.
    int32_t NoiseAnalyze(CImageSetting* setting);
    // Sets the remark when the current adjustments differ from the standard setting's.
    void CheckAdjustments();
    // Reads the capture's recorded values into the tool, develops the current file into
    // "ProcessedCrop.tif" and answers an open stream on it, the caller's; null without a
    // current document, when the export did not end well or the file does not open.
    CStream* GetPictureReadStream();

    // The table opened for appending, its header written first when the file did not exist;
    // null, with a log line, when it cannot be opened.
    std::FILE* OpenTable();
    // The analysis of the developed picture in the stream, from the TIFF directory to the
    // verdict (the row closed and the table closed when given), with the capture's values as
    // they stand in the tool. `when` is the analysis time written in the row.
    void AnalyzePicture(CStream& stream, std::FILE* table, const CDateTime& when);

    // ---- The capture's recorded values, as GetPictureReadStream sets them ----
    void SetRecordedValues(const std::string& serialText, const std::string& firmware, double sensorTemperature,
                           double blackSD, const double gains[3]);

    CCaptureFlow* GetCaptureFlow() const { return fCaptureFlow; }

    // ---- Limits ----
    bool GetParamsLoaded() const { return fParamsLoaded; }
    int32_t GetMinExposureLimit() const { return fMinExposureLimit; }
    int32_t GetMaxExposureLimit() const { return fMaxExposureLimit; }
    double GetTargetSensorTemp() const { return fTargetSensorTemp; }
    double GetMinTemperature() const { return fMinTemperature; }
    double GetMaxTemperature() const { return fMaxTemperature; }
    double GetTemperatureCorrectionFactor() const { return fTemperatureCorrectionFactor; }
    double GetNoiseLevelLimit() const { return fNoiseLevelLimit; }
    double GetNoiseCalcFactor() const { return fNoiseCalcFactor; }
    const std::string& GetLogPath() const { return fLogPath; }

    // ---- The capture and the outcome of the last analysis ----
    const std::string& GetSerialText() const { return fSerialText; }
    uint32_t GetBackSerial() const { return fBackSerial; }
    const std::string& GetFirmware() const { return fFirmware; }
    const std::string& GetRemark() const { return fRemark; }
    double GetSensorTemperature() const { return fSensorTemperature; }
    double GetIntegrationTime() const { return fIntegrationTime; }
    double GetBlackSD() const { return fBlackSD; }
    int32_t GetState() const { return fState; }
    bool GetPassed() const { return fPassed; }
    double GetStdDev(int32_t channel) const { return fStdDev[channel]; }
    double GetMean(int32_t channel) const { return fMean[channel]; }
    double GetGain(int32_t channel) const { return fGain[channel]; }
    double GetAverageMean() const { return fAverageMean; }
    double GetAverageStdDev() const { return fAverageStdDev; }
    double GetNoiseLevel() const { return fNoiseLevel; }
    CImageSetting* GetStandardSetting() const { return fStandardSetting.get(); }

private:
    void ReadParams();
    bool ReadPixels(CImageFileDirectory& ifd, CRGBImage& image);
    void WriteRowFigures(std::FILE* table, const CDateTime& when) const;

    CCaptureFlow* fCaptureFlow;     // not owned
    bool fParamsLoaded = false;
    int32_t fMinExposureLimit = 20000;
    int32_t fMaxExposureLimit = 22000;
    double fTargetSensorTemp = 40.0;
    double fMinTemperature = 39.0;
    double fMaxTemperature = 41.0;
    double fTemperatureCorrectionFactor = 1.0;
    double fNoiseLevelLimit = 42.0;
    std::string fLogPath;
    std::string fSerialText;
    uint32_t fBackSerial = 0;
    std::string fFirmware;
    std::string fRemark;
    double fSensorTemperature = 0.0;
    double fIntegrationTime = 0.0;
    double fBlackSD = 0.0;
    int32_t fState = 0;
    bool fPassed = false;
    double fStdDev[3] = {0.0, 0.0, 0.0};
    double fMean[3] = {0.0, 0.0, 0.0};
    double fAverageMean = 0.0;
    double fGain[3] = {0.0, 0.0, 0.0};
    double fAverageStdDev = 0.0;
    double fNoiseLevel = 0.0;
    double fNoiseCalcFactor = 9.0;
    std::unique_ptr<CImageSetting> fStandardSetting;     // made on the first analysis
};
