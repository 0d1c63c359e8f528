#pragma once
// The raw noise-reduction driver's per-capture decisions: which passes run and how strongly,
// from the sensor (CCD) type, the times (ms), the gains, the black standard deviation and the
// job's noise filter bias. Each decision is a small table of rules by CCD type that a debug key
// can override. CCD type 0 means undefined; 6, 8, 9, 11, 12, 13, 14 and 15 have rules of their
// own, 1 to 5, 7 and 10 are ordinary sensors.
//
// Debug keys are case-insensitive, so "LogNr" (the reduction's log level) and "LogNR" (the
// noise level's) are one key and both logs follow its value.
#include <cstdint>
#include <cstdio>
#include <memory>

class CBayerNoiseReduction;
class CHotPixelNr;
class CMosaicImage;
class CRawImageFile;
class CTaskQueues;
struct sHotPixelMultiNrParams;
struct sHotPixelNrParams;
struct sRawCrop;
struct sTfRawDeNoiser;

// The passes the driver builds and runs: by default the hot-pixel passes of the repair subsystem
// (0, 1 and 2) and the Bayer reduction's two runs. A caller may hand the driver its own to watch
// or replace them.
class CNoisePassRunner {
public:
    CNoisePassRunner();
    virtual ~CNoisePassRunner();
    CNoisePassRunner(const CNoisePassRunner&) = delete;
    CNoisePassRunner& operator=(const CNoisePassRunner&) = delete;

    virtual void BuildHotPass(int32_t pass, const sHotPixelNrParams& params);
    virtual bool HasHotPass(int32_t pass) const;
    // False for a pass that failed or does not exist.
    virtual bool RunHotPass(int32_t pass);
    // The mosaic image the pass works on (owned by the pass); null without one.
    virtual CMosaicImage* HotPassImage(int32_t pass);
    virtual void SpotDetect(int32_t pass);
    virtual void SpotSearch(int32_t pass, int32_t x, int32_t y, int32_t radius, const CMosaicImage* image);
    virtual void DeleteHotPass(int32_t pass);
    virtual bool RunBayer(CBayerNoiseReduction& nr);
    virtual bool RunBayer2P(CBayerNoiseReduction& nr);

private:
    std::unique_ptr<CHotPixelNr> fPasses[3];
};

// The repair objects of the multi-shot and CF-shot drivers: by default each call builds its
// object, runs it and deletes it. A caller may hand the drivers its own to watch the values.
class CShotHotPixelRepair {
public:
    CShotHotPixelRepair() = default;
    virtual ~CShotHotPixelRepair();
    CShotHotPixelRepair(const CShotHotPixelRepair&) = delete;
    CShotHotPixelRepair& operator=(const CShotHotPixelRepair&) = delete;

    // The cosmic-ray detection (giving up when it finds too many) when cosmicRays is set, then
    // the hot-pixel sweep.
    virtual void RunMultiShot(const sHotPixelMultiNrParams& params, bool cosmicRays);
    // One CF-shot pass.
    virtual void RunCFShot(const sHotPixelNrParams& params);
};

class CNoiseInterface {
public:
    // Only the decisions (their inputs set by hand).
    CNoiseInterface();
    // Runs the whole noise reduction of a single-shot crop in place: hot-pixel passes, spot
    // detection, the old min-max stage, the TF denoiser, the Bayer reduction in one or two passes,
    // the black offset. whiteLevel may be lowered to 32767; rawFile (may be null) names the logs
    // and gives the back model; queues (may be null) carry progress and abort. *result receives
    // whether every pass that ran succeeded (false is taken as a memory failure).
    CNoiseInterface(sRawCrop* crop, int32_t* whiteLevel, CRawImageFile* rawFile, CTaskQueues* queues, bool useSimd,
                    bool* result, CNoisePassRunner* runner = nullptr);
    ~CNoiseInterface();
    CNoiseInterface(const CNoiseInterface&) = delete;
    CNoiseInterface& operator=(const CNoiseInterface&) = delete;

    static double GetGradationGain(bool hasGradation, double isoGain, double sensitivityGain);
    static double GetExposureGain(double gain, double exposureFactor);
    static double GetReliableIntegrationTime(double integrationTimeMs, double exposureTimeMs);
    static double GetLongExposureLimit(int32_t ccdType, bool flag33);
    static bool IsLongExposure(int32_t ccdType, bool flag33, double integrationTimeMs);
    static double GetCorrectedBlackStandardDeviation(int32_t ccdType, bool flag33, double blackSD,
                                                     double integrationTimeMs, double digitalGain, double analogGain);
    static double GetMinimalBSdEstimate(double integrationTimeMs, double analogGain, int32_t ccdType, int32_t shots);
    // One plausible black SD from the stored per-channel values: their mean, or the minimal
    // estimate when there is none, it is below 1 or it is above what the time allows.
    static double CheckBlackStandardDeviation(const double* values, int32_t count, int32_t ccdType, int32_t shots,
                                              bool diagnostics, double exposureTimeMs, double integrationTimeMs,
                                              double analogGain);

    // These read the driver's long-exposure limit, log level and total gain.
    bool UseOldMinMaxNr(int32_t bias, int32_t ccdType, double integrationTimeMs, double digitalGain,
                        double blackSD) const;
    bool Use2PassHotNr(int32_t bias, int32_t ccdType, double integrationTimeMs, double digitalGain,
                       double analogGain, double blackSD) const;
    static bool Use3PassHotNr(int32_t bias, int32_t ccdType, double integrationTimeMs, double digitalGain,
                              double blackSD);
    static int32_t GetNrFixMode(int32_t backModel);
    static bool GetDetectTwinClusters(int32_t ccdType, bool flag33, double integrationTimeMs, double isoGain,
                                      double blackSD);
    static bool GetNoCrossColorEstimation(int32_t ccdType, bool flag33, double integrationTimeMs, double isoGain,
                                          double blackSD);
    static double GetHotPixelStrength(bool flag33, int32_t ccdType, double gain, double blackSD,
                                      double integrationTimeMs);
    static double GetHotPixelSdFact(int32_t ccdType, bool flag33, double integrationTimeMs);
    static bool GetDarkInterpolation(double integrationTimeMs, double isoGain, int32_t ccdType);
    static bool GetMSHotPixNr(double integrationTimeMs, double isoGain, int32_t ccdType);
    bool UseBayer2Pass(int32_t bias, int32_t ccdType) const;
    // Hands the ISO bias to the Bayer reduction's second pass; false without a Bayer reduction.
    bool SetBayerIsoBias();
    // The ISO bias of the second Bayer pass at a total gain.
    static int32_t GetBayerIsoBias(int32_t ccdType, double totalGain);
    static int32_t GetPreviewHotPixNr(int32_t bias, int32_t ccdType, double integrationTimeMs, double digitalGain,
                                      double analogGain, double blackSD);
    static double GetPreviewHotSdFact(int32_t previewHotPixels);
    static double GetIntegrationFactor(int32_t ccdType, bool flag33, bool proportional, double integrationTimeMs);
    // Window size of the noise parameters (at least 4); out1 and out2 are 0 (out3 untouched)
    // for a clean capture.
    static int32_t GetNrParameters(double blackSD, double integrationTimeMs, double digitalGain, double analogGain,
                                   int32_t bias, int32_t extraLevel, bool gainScaling, double& out1, double& out2,
                                   double& out3, int32_t backModel);

    // Hot-pixel and cosmic-ray repair of a multi-shot crop (4, 6 or 16 shots interleaved per
    // pixel) before its shots are merged, in place; queues and the last argument are not read.
    static void RunMultiShotHotPixelNr(sRawCrop* crop, CTaskQueues* queues = nullptr, int32_t reserved = 0);
    static void RunMultiShotHotPixelNr(sRawCrop* crop, CShotHotPixelRepair& repair);
    // One hot-pixel pass over a CF calibration shot, in place.
    static void RunCFShotHotPixelNr(sRawCrop* crop);
    static void RunCFShotHotPixelNr(sRawCrop* crop, CShotHotPixelRepair& repair);

    // The pass sequence; true when every pass that ran succeeded.
    bool Run();
    // The old min-max stage over the even part of the crop.
    void RunOldMinMax();

    double fBlackStdDev = 0;
    int32_t fBlackOffset = 0;
    uint16_t* fData = nullptr;
    int32_t fWidth = 0;
    int32_t fHeight = 0;
    int32_t fNoiseFilterBias = 0;
    double fIsoGain = 1;
    double fAnalogGain = 1;
    double fGradationIsoGain = 1;
    double fDigitalGain = 1;
    double fTotalGain = 1;
    double fExposureTimeMs = 0;
    double fIntegrationTimeMs = 0;
    double fSensorTemperature = -274;
    bool fCorrectionFlag33 = false;
    double fCorrectedBlackStdDev = 0;
    double fLongExposureLimit = 3999;
    sRawCrop* fCrop = nullptr;
    bool fUseSimd = false;
    bool fUseOldTfNr = false;
    bool fOldMinMaxNr = false;
    bool fNoHotPixNr = false;
    bool fSpotDetect = false;
    bool fUse2PassHotNr = false;
    bool fUse3PassHotNr = false;
    bool fNoBayerNr = false;
    int32_t fLogNr = 0;
    bool fNr1dim = false;
    int32_t fCCDType = 0;
    std::unique_ptr<CBayerNoiseReduction> fBayerNr;
    sTfRawDeNoiser* fTfRawDeNoiser = nullptr;
    std::FILE* fLogFile = nullptr;
    CRawImageFile* fRawFile = nullptr;
    int32_t fBackModel = 0;

private:
    void BuildHotPass(int32_t pass);
    void LogBeforeStatistics();

    std::unique_ptr<CNoisePassRunner> fOwnRunner;
    CNoisePassRunner* fRunner = nullptr;
};
