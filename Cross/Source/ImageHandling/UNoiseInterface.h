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
#include <memory>

class CBayerNoiseReduction;

class CNoiseInterface {
public:
    CNoiseInterface();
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

    int32_t fCCDType = 0;
    double fTotalGain = 1;
    double fLongExposureLimit = 3999;
    int32_t fLogNr = 0;
    std::unique_ptr<CBayerNoiseReduction> fBayerNr;
};
