// Generated captures opened as raw documents: read only, their values read back, and cut short.
#include "InstalledStreamFactory.h"
#include "RawDocumentSupport.h"
#include "UCaptureGenerator.h"
#include "UGPSHelper.h"
#include "UGeometry.h"
#include "URawCaptureInfo.h"
#include "URawImageFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(RawImageFile, EveryGeneratedCaptureOpensReadOnlyAndReadsItsValues)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    for (const int32_t sensor : {1, 4, 6, 9, 12, 15})
        for (const bool colorTags : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "sensor " << sensor << (colorTags ? " with" : " without") << " ColorMatrix1");
            sCaptureParameters p;
            p.fSensorType = sensor;
            p.fWidth = 16;
            p.fHeight = 12;
            p.fCalibration = "plain";
            p.fColorTags = colorTags;
            p.fBigEndian = sensor % 2 == 0;
            p.fGps = sensor % 3 == 0;
            sCaptureResult capture;
            std::string why;
            ASSERT_EQ(MakeCapture(p, capture, &why), 0) << why;
            const std::string path = folder.Write("CF" + std::to_string(sensor) + ".KVW", capture.fBytes);
            const timespec modified = ModificationTime(path);

            CRawImageFile document(CFileSpec(path.c_str()), false, 0);
            EXPECT_FALSE(document.IsOpenFailed());
            EXPECT_FALSE(document.IsOpen());
            EXPECT_EQ(document.GetKind(), colorTags ? kRawDocumentCapture : kRawDocumentFile);
            EXPECT_EQ(document.GetFileSpec().GetAccessMode(), CFileSpec::kAccessReadOnly);
            EXPECT_EQ(document.GetShortName(), "CF" + std::to_string(sensor));

            // The raw header is read with the source record, once.
            ASSERT_NE(document.GetRawHeader(), nullptr);
            EXPECT_FALSE(document.ReadRawHeader());
            ASSERT_NE(document.GetSourceInfo(), nullptr);
            EXPECT_EQ(document.GetSourceInfo()->GetSourceType(), 1);
            if (!colorTags) {   // a file's record is built from its raw header
                EXPECT_EQ(document.GetSourceInfo()->GetDateTime().GetYear(), 2026);
            }
            CDateTime date;
            ASSERT_TRUE(document.ReadDateTimeTag(date));
            EXPECT_EQ(date.GetYear(), 2026);
            EXPECT_EQ(date.GetMonth(), 5);
            EXPECT_EQ(date.GetDay(), 14);
            EXPECT_EQ(date.GetHour(), 10);
            EXPECT_EQ(date.GetMinute(), 30);
            EXPECT_EQ(date.GetSecond(), 0);
            EXPECT_EQ(document.GetExposureTime(), (1u << 16) | 125);
            EXPECT_EQ(document.GetFNumber(), (8u << 16) | 1);
            EXPECT_EQ(document.GetFocalLength(), (80u << 16) | 1);
            EXPECT_EQ(document.GetISO(), 100);
            EXPECT_EQ(document.GetIsoGain(), 4.0);   // white level 16383
            EXPECT_EQ(document.GetCCDType(), sensor);
            EXPECT_EQ(document.GetBackModel(), 20);
            EXPECT_EQ(document.GetIRFilter(), 1);
            EXPECT_EQ(document.GetRawCorrectionFlags(), capture.fRawCorrectionFlags);
            EXPECT_EQ(document.GetImageUniqueID(), capture.fCaptureId);
            EXPECT_EQ(document.GetExposureTimingFlag(), 7);
            EXPECT_DOUBLE_EQ(document.GetIntegrationSeconds(), 0.008);   // 8 ms, not 8 s
            EXPECT_EQ(document.GetSensorTemperature(), 31.0);
            double deviation = 0;
            EXPECT_TRUE(document.GetBlackStandardDeviation(deviation));
            EXPECT_EQ(deviation, 4.0);
            uint8_t imprints[34];
            EXPECT_TRUE(document.GetImprints(imprints));
            EXPECT_EQ(document.GetMake(), "Quellmarin");
            EXPECT_EQ(document.GetSoftware(), "QB firmware 3.2");
            EXPECT_EQ(document.GetModelIndex(), 99);
            const int32_t degrees[9] = {0, 0, 0, 180, 0, 0, 90, 0, 270};
            EXPECT_EQ(document.GetOrientation(), degrees[capture.fOrientation]);
            CXRect box;
            ASSERT_TRUE(document.GetBoundingBox(box));
            EXPECT_EQ(box, CXRect(0, 0, capture.fImageWidth, capture.fImageHeight));
            int32_t width = 0, height = 0;
            document.GetImageSize(width, height);
            const bool sideways = degrees[capture.fOrientation] % 180 != 0;
            EXPECT_EQ(width, sideways ? capture.fImageHeight : capture.fImageWidth);
            EXPECT_EQ(height, sideways ? capture.fImageWidth : capture.fImageHeight);
            CXPoint raw;
            ASSERT_TRUE(document.GetRawSize(raw));
            EXPECT_EQ(raw, CXPoint(capture.fRawWidth, capture.fRawHeight));
            EXPECT_TRUE(document.IsHeaderComplete());
            EXPECT_TRUE(document.ContainsRawData());
            EXPECT_EQ(document.GetSubjectDistance(), -1);
            EXPECT_EQ(document.GetMaxAperture(), -1);
            // A capture with a GPS directory gets the fix of that directory.
            if (const CGPSHelper* gps = document.GetGPSHelper()) {
                EXPECT_NE(gps->fGPS, nullptr);
            }

            // The card's file is as it was.
            EXPECT_EQ(ReadBytes(path), capture.fBytes);
            const timespec after = ModificationTime(path);
            EXPECT_EQ(after.tv_sec, modified.tv_sec);
            EXPECT_EQ(after.tv_nsec, modified.tv_nsec);
        }
}

TEST(RawImageFile, ContainsRawDataRefusesCutCapturesAndSparesFilesThatFailedToOpen)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    sCaptureParameters p;
    p.fWidth = 16;
    p.fHeight = 12;
    p.fCalibration = "plain";
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);

    // The raw header of a capture cut short, read by a document that read nothing yet.
    const std::string path = folder.Write("cut.kvw", capture.fBytes);
    CRawImageFile cut(CFileSpec(path.c_str()), true, 0);
    folder.Write("cut.kvw", std::vector<uint8_t>(capture.fBytes.begin(), capture.fBytes.begin() + 600));
    cut.ReadRawHeader();
    EXPECT_FALSE(cut.IsHeaderComplete());
    EXPECT_FALSE(cut.ContainsRawData());

    // A document whose file did not open is answered from memory.
    const std::string text = folder.Write("text.vxf", {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0});
    CRecordingFactory recording;
    CInstalledFactory installed(&recording);
    CRawImageFile failed(CFileSpec(text.c_str()), false, 0);
    EXPECT_TRUE(failed.IsOpenFailed());
    EXPECT_FALSE(failed.IsOpen());
    recording.fOpens = 0;
    EXPECT_FALSE(failed.ContainsRawData());
    EXPECT_EQ(recording.fOpens, 0);
}

TEST(RawImageFile, SettingTheApprovalOfACardsCaptureNeverWritesToIt)
{
    CInstalledStreamFactory factory;
    CFolder folder;
    sCaptureParameters p;
    p.fWidth = 16;
    p.fHeight = 12;
    p.fCalibration = "plain";
    p.fColorTags = false;
    sCaptureResult capture;
    ASSERT_EQ(MakeCapture(p, capture), 0);
    const std::string path = folder.Write("C0001.KVW", capture.fBytes);

    CRawImageFile document(CFileSpec(path.c_str()), false, 0);
    ASSERT_NE(document.GetRawHeader(), nullptr);
    ASSERT_NE(document.GetSourceInfo(), nullptr);
    document.SetApproval(2);
    EXPECT_EQ(document.GetApproval(), 2);
    EXPECT_TRUE(document.IsApproved());
    EXPECT_EQ(document.GetSourceInfo()->fApproval, 2);
    document.SetApproval(0);
    EXPECT_EQ(document.GetApproval(), 0);
    EXPECT_EQ(ReadBytes(path), capture.fBytes);
}
