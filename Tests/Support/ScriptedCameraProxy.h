#pragma once
// A camera proxy that plays a script: its capture imports a generated capture into the file the
// flow names (through the capture transfer, as a tethered back's capture arrives) and answers the
// scripted result and image status; the identity, preview size, GPS fixes, measured balance and
// KV-file answer are the script's too. Every call the flow makes is recorded with its arguments.
#include "FlowTestCamera.h"
#include "UCameraProxyDirect.h"
#include "UFileReference.h"
#include "UGPSHelper.h"
#include "URawImageFile.h"
#include "UX12Transfer.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

class CScriptedCameraProxy : public CCameraProxyDirect {
public:
    // One call of Capture with what it was handed.
    struct sCaptureCall {
        int32_t fType = -1;
        std::string fPath;
        CProgress* fProgress = nullptr;
        int32_t fValue = 0;
    };

    CScriptedCameraProxy() : CCameraProxyDirect(new CFlowTestCamera, nullptr, nullptr, 0) {}

    // The back the proxy reports.
    void SetIdentity(int32_t sensorType, int32_t sensorVariant, int32_t backType)
    {
        fIdentity.fSensorType = sensorType;
        fIdentity.fSensorVariant = sensorVariant;
        fIdentity.fBackType = backType;
        fIdentityValid = true;
    }

    // ---- The script ----
    // The bytes of the capture (a KVW file) the next captures import; none: no file is written.
    std::vector<uint8_t> fCaptureBytes;
    int32_t fResult = 0;
    int32_t fImageStatus = 0;
    bool fHidePreview = false;      // the proxy's own don't-show answer
    bool fHasCamera = false;        // whether GetCamera answers the camera
    bool fMeasured = false;         // a colour balance measured on a preview
    double fMeasuredBalance[3] = {1, 1, 1};
    int32_t fKVStatus = 0;
    int32_t fPreviewWidth = 900;
    int32_t fPreviewHeight = 600;
    bool fUseGPSStack = false;      // HasGPSData; the stack holds what PushFix put there
    CGPSStack fStack;
    // Runs on the written file before Capture answers (a test that damages it).
    std::function<void(const std::string&)> fAfterImport;

    // ---- What was called ----
    std::vector<std::string> fCalls;
    std::vector<sCaptureCall> fCaptures;
    std::vector<std::string> fKVFiles;
    std::vector<uint32_t> fTimings;
    std::vector<int32_t> fGeometryTypes;
    std::vector<int32_t> fPreviewModes;
    double fBalance[3] = {0, 0, 0};
    std::string fImportError;

    void PushFix(double latitude, double longitude, double altitude)
    {
        tGPSHelperData fix;
        fix.fValid = true;
        fix.fLatitude.SetDecimal(latitude, 'a');
        fix.fLongitude.SetDecimal(longitude, 'o');
        fix.fAltitude = altitude;
        fStack.Push(&fix);
    }

    int32_t Capture(int32_t type, const CFileSpec& destination, bool* dontDrawPreview, CProgress* progress,
                    int32_t value, int32_t* status) override
    {
        fCalls.push_back("Capture");
        fCaptures.push_back({type, destination.GetPath(), progress, value});
        if (!fCaptureBytes.empty())
            ImportInto(destination);
        if (fAfterImport)
            fAfterImport(destination.GetPath());
        if (dontDrawPreview)
            *dontDrawPreview = fHidePreview;
        if (status)
            *status = fImageStatus;
        return fResult;
    }
    int32_t WriteKV(const CFileSpec& file) override
    {
        fCalls.push_back("WriteKV");
        fKVFiles.push_back(file.GetPath());
        return fKVStatus;
    }
    int32_t DiscardPendingCaptures(int32_t, int32_t) override
    {
        fCalls.push_back("DiscardPendingCaptures");
        return 0;
    }
    bool UpdateSensorGeometry(int32_t captureType) override
    {
        fGeometryTypes.push_back(captureType);
        return true;
    }
    void GetPreviewSize(int32_t& width, int32_t& height) override
    {
        width = fPreviewWidth;
        height = fPreviewHeight;
    }
    int32_t SetPreviewTarget(tPreviewTargetProc, void*, int32_t, int32_t mode) override
    {
        fPreviewModes.push_back(mode);
        return 0;
    }
    void SetColorBalance(double red, double green, double blue) override
    {
        fCalls.push_back("SetColorBalance");
        fBalance[0] = red;
        fBalance[1] = green;
        fBalance[2] = blue;
        CCameraProxyDirect::SetColorBalance(red, green, blue);
    }
    void GetColorBalance(double rgb[3]) override
    {
        for (int32_t c = 0; c < 3; ++c)
            rgb[c] = fMeasured ? fMeasuredBalance[c] : fBalance[c];
    }
    bool HasMeasuredColorBalance() const override { return fMeasured; }
    void EndCaptureTiming(uint32_t start) override
    {
        fCalls.push_back("EndCaptureTiming");
        fTimings.push_back(start);
    }
    bool HasGPSData() override { return fUseGPSStack; }
    CGPSStack* GetGPSStack() override { return &fStack; }
    int32_t Tether(int32_t mode, bool flag) override
    {
        fCalls.push_back("Tether " + std::to_string(mode) + (flag ? " true" : " false"));
        return 0;
    }
    CCamera* GetCamera() override { return fHasCamera ? CCameraProxyDirect::GetCamera() : nullptr; }

    size_t CountOf(const std::string& call) const
    {
        size_t count = 0;
        for (const std::string& each : fCalls)
            count += each == call;
        return count;
    }

private:
    // The capture written beside the destination as a KVW file and converted into it.
    void ImportInto(const CFileSpec& destination)
    {
        const std::string kvw = destination.GetPath() + ".KVW";
        {
            std::ofstream out(kvw, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(fCaptureBytes.data()), std::streamsize(fCaptureBytes.size()));
        }
        {
            CRawImageFile source(CFileSpec(kvw.c_str()), false, 0);
            CRawImageFile target(destination, true, 0);
            CX12Transfer transfer(CCameraProxyDirect::GetCamera());
            const int32_t imported = transfer.ImportCapture(&target, &source, nullptr, nullptr);
            if (imported == 0) {
                transfer.StartRawDataWrite(&target, &target);
                if (transfer.FinishRawDataWrite() != 0)
                    fImportError = "the raw data of " + destination.GetPath() + " was not written";
            } else {
                fImportError = "the import into " + destination.GetPath() + " answered " + std::to_string(imported);
            }
        }
        std::remove(kvw.c_str());
    }
};
