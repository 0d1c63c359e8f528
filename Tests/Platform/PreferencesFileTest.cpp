#include "PreferencesGolden.h"
#include "TestHome.h"
#include "UKeyCoderMac.h"
#include "UNeutralization.h"
#include "UPreferenceDomain.h"
#include "UPreferencesMacNG.h"
#include "UStream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {
// Every key of the record away from its default, so that a key dropped, renamed, retyped or
// moved shows in the bytes.
void SetEveryKey(CPreferences& p)
{
    p.SetUseLink(true);
    p.SetCurrentSetup(u"Studio \u00E9t\u00E9", true);
    p.SetPickerSize(5);
    p.SetAutoAuto(true);
    p.SetCameraType(117);
    p.SetFlashDelay(40000);
    p.SetCameraGains(1.25, 1.0, -2.5e-3);
    p.SetIconSize(3);
    p.SetIconOrdering(-4);
    p.SetIconFileName("Icons \u00FC.png");
    p.SetGridLines(-12);
    p.SetGridColor(CRGBPixel(1, 65535, 300));
    p.SetDeviceID(CDeviceID(2, 7));
    p.SetProcessWorkflow(9);
    p.SetSortByApproval(true);
    p.SetColorTemperature(5600);
    p.SetByline("By <me> & \"you\"");
    p.SetCopyright("\u00A9 2026");
    p.SetLiveVideoOverviewAperture(8);
    p.SetLiveVideoDetailAperture(-11);
    p.SetCropMaskColor(CRGBPixel(9, 8, 7));
    p.SetUseMonitorFeedback(true);
    p.SetMeasureUnit(2);
    p.SetHWIconSize(1);
    p.SetHWIconOrdering(2);
    p.SetHWSortByApproval(true);
    p.SetControlCamera(false);
    p.SetSaveProcessedData(true);
    CNeutralization preset("Tungsten", true, 0.5, 1.0, 2.0);
    preset.SetTemperature(3200);
    preset.SetTint(-7);
    p.AddNeutralization(preset);
    p.SetLastRecent(3);
    p.SetLastRecentImport(4);
    p.SetLastRecentCapture(5);
    p.SetLastRecentExport(6);
    p.SetGradationLines(10);
    p.SetShowAllOutputProfiles(true);
    p.SetJPEGQuality(11);
    p.SetPennacottCustomerID("C-42");
    p.SetPennacottJobID(-1234567);
    p.SetShowAsFStops(true);
    p.SetDefaultApprovalLevel(3);
    p.SetCaptureJobName(u"Job \u65E5");
    p.SetDetailViewLayout(2);
    p.SetUseLensCorrection(false);
    p.SetCaptureShutter(125);
    p.SetCaptureAperture(56);
    p.SetCaptureISO(400);
    p.SetHWIncludeTransferred(false);
    p.SetAdjustmentsFlow(1);
    p.SetNewPreviewSize25(3);
    p.SetAutoExport(true);
    p.SetShowCaptures(false);
    p.SetAutoCropRQD(false);
    auto sequence = std::make_unique<CKeyCoderMac>();
    sequence->PutInt("Shots", 3);
    sequence->PutString("Name", "bracket");
    p.SetCaptureSequence(std::move(sequence));
}

// The file with the contents of a nested record left out. The image adjustments and the image
// description are records of their own, pinned by their own tests, and grow with them; every
// other byte of the file stays.
std::string WithoutRecordContents(std::string xml, const std::string& key)
{
    // The record's own closing line starts a line at its own depth; a nested record's closing
    // line (deeper) must not end it.
    const std::string opening = "\t<key>" + key + "</key>\n\t<dict>\n", closing = "\n\t</dict>\n";
    const size_t start = xml.find(opening);
    const size_t end = start == std::string::npos ? start : xml.find(closing, start + opening.size() - 1);
    if (end != std::string::npos)
        xml.erase(start + opening.size(), end + 1 - start - opening.size());
    return xml;
}

std::string OwnKeys(const std::string& xml)
{
    return WithoutRecordContents(WithoutRecordContents(xml, "ImageCorrection"), "ImageDescription");
}

std::string XmlOf(const CPreferences& preferences)
{
    CKeyCoderMac coder;
    preferences.Encode(coder);
    CStreamDirectMemory bytes(nullptr, 4096);
    EXPECT_EQ(coder.WriteToStream(bytes, false), 0);
    return std::string(reinterpret_cast<const char*>(bytes.GetBlock()), bytes.GetPosition());
}
}   // namespace

// The preference file is what earlier runs left on the user's disk and what the next run reads:
// its bytes stay as they were, key for key and value for value.
TEST(PreferencesFile, IsWrittenByteForByteAsBefore)
{
    UseTestHome();
    CPreferencesMacNG preferences;
    SetEveryKey(preferences);
    CPreferences* saved = gPreferences;
    gPreferences = &preferences;
    CPreferenceDomain& domain = CPreferenceDomain::Named("golden");
    const int32_t result = SavePreferences(domain);
    gPreferences = saved;
    ASSERT_EQ(result, 0);
    const std::string written = ReadWholeFile(domain.GetFilePath());
    if (std::getenv("ZR_WRITE_GOLDEN"))
        WriteWholeFile(std::getenv("ZR_WRITE_GOLDEN"), written);
    EXPECT_EQ(OwnKeys(written), OwnKeys(kPreferencesGolden));
    EXPECT_NE(OwnKeys(written).find("\t<key>ImageCorrection</key>\n\t<dict>\n\t</dict>\n"), std::string::npos);
}

// Every key written is read back into its member: the record read from the file writes the
// same keys and values again.
TEST(PreferencesFile, ReadsBackEveryKey)
{
    CPreferences written;
    SetEveryKey(written);
    const std::string xml = XmlOf(written);
    CStreamDirectMemory source(const_cast<char*>(xml.data()), uint32_t(xml.size()));
    CKeyCoderMac coder(source, uint32_t(xml.size()));
    CPreferences read;
    read.Decode(coder);
    EXPECT_EQ(XmlOf(read), xml);
    EXPECT_NE(XmlOf(CPreferences()), xml);
}
