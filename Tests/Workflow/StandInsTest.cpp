// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "InstalledStreamFactory.h"
#include "UCaptureFlow.h"
#include "UExportJob.h"
#include "UImageCorrection.h"
#include "UImageSetting.h"
#include "UProcessParams.h"
#include "URawImageFile.h"
#include "UResultCodes.h"
#include "UTaskContext.h"
#include "UTaskManagerMac.h"
#include "UXMPData.h"
#include "UThumbnailHandlerMacNG.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

TEST(WorkflowStandIns, CaptureFlowSubmitsToItsTaskManagerOnly)
{
    CTaskManagerMac manager;
    CCaptureFlow flow(&manager);
    EXPECT_EQ(flow.GetTaskManager(), &manager);
    EXPECT_EQ(flow.GetImageData(), nullptr);
    // No server of kind 8 is registered: the manager deletes the context and answers 0.
    const sProcessParams params;
    EXPECT_EQ(flow.SubmitJob(new CTaskContextProcessCrop(CFileSpec("/a.vxf"), params, nullptr), ":key", 1, false), 0);
    EXPECT_FALSE(manager.HasActiveJobs());
}

TEST(WorkflowStandIns, CaptureFlowHasNoCurrentFile)
{
    CCaptureFlow flow;
    EXPECT_EQ(flow.CopyCurrentFileSetting(0), nullptr);
    EXPECT_EQ(flow.CopyCurrentFileSetting(-1), nullptr);
    EXPECT_EQ(flow.GetCurrentFileSettingIndex(), -1);
    EXPECT_EQ(flow.DeleteCurrentFileSetting(0), kErrFailed);
    // No dust jobs to wait for and no dust points of a current image.
    flow.WaitForCurrentDustAnalysis();
    EXPECT_TRUE(flow.GetCurrentDustPoints().empty());
    // Without a browser model or adjustments the record takes the fall-backs and a new setting's
    // adjustments.
    sProcessParams record;
    record.fExposure = 2;
    flow.UpdateProcessParams(record, nullptr, nullptr, CFileSpec("/b.vxf"), nullptr);
    EXPECT_EQ(record.fFileSpec.GetPath(), "/b.vxf");
    EXPECT_EQ(record.fIntegrationMs, 1000.0);
    EXPECT_EQ(record.fBlackNoise, 25.0);
    EXPECT_EQ(record.fColorModel, 3);
    // Without a task manager a submitted context is deleted (the sanitizers see a leak otherwise).
    const sProcessParams params;
    EXPECT_EQ(flow.SubmitJob(new CTaskContextProcessCrop(CFileSpec("/a.vxf"), params, nullptr), "key", 0, false), 0);
}

TEST(WorkflowStandIns, CaptureFlowHasNoCaptureAndBrowserModelNoFiles)
{
    CCaptureFlow flow;
    int32_t temperature = 7, tint = 7;
    EXPECT_FALSE(flow.GetAsShotColorTemperature(temperature, tint));
    EXPECT_FALSE(flow.IsForeignImageFile(temperature, tint));
    EXPECT_EQ(temperature, 7);
    EXPECT_EQ(flow.GetCaptureFilmCurve(), 2);
    EXPECT_EQ(flow.GetThumbnailHandler(), nullptr);
    // A file without raw data closes the current file: nothing becomes current.
    bool largePreview = true;
    EXPECT_TRUE(flow.SwitchToFile(CFileSpec("/a.vxf"), largePreview, -1, true, false, false));
    EXPECT_FALSE(largePreview);
    EXPECT_EQ(flow.GetCurrentFileSpec().GetPath(), "");
}

TEST(WorkflowStandIns, AnalyzeToolHoldsTheFlow)
{
    CCaptureFlow flow;
    // The later operations of the flow answer as they do without a current file or a camera.
    EXPECT_TRUE(flow.AskToSaveChanges());
    EXPECT_EQ(flow.GetMetadataTemplate(false), nullptr);
    EXPECT_EQ(flow.GetStatusText(), "");
}
