#include "MemoryKeyCoder.h"
#include "RecordingKeyCoder.h"
#include "UOutputPreset.h"
#include "USetupHandler.h"

#include <gtest/gtest.h>

TEST(OutputPreset, DefaultKeyedForm)
{
    const COutputPreset preset;
    CRecordingKeyCoder coder;
    EXPECT_EQ(preset.Encode(coder), 0);
    EXPECT_EQ(coder.fLines,
              (std::vector<std::string>{"Quellmarin OutputPreset Version=1", "Name=u''", "FactoryID=-1", "Version=-1",
                                        "Locked=false", "OutputProfile=u''", "OutputFormat=0", "PPI=300",
                                        "QualityFactor=10", "SizeRestriction=0", "MaxWidth=0", "MaxHeight=0",
                                        "Percentage=100"}));
}

TEST(OutputPreset, RoundTripAndMissingKeys)
{
    COutputPreset source("JPEG - Half Size", 2, 768, 72, 4, 0, 0, 50, "sRGB IEC61966-2.1");
    EXPECT_EQ(source.fFactoryID, 0);
    source.fJobPerFile = true;
    CMemoryKeyCoder coder;
    source.Encode(coder);
    COutputPreset read;
    read.fJobPerFile = true;
    read.fRecordInSource = false;
    EXPECT_EQ(read.Decode(coder), 0);
    EXPECT_EQ(read.fName, "JPEG - Half Size");
    EXPECT_EQ(read.fOutputFormat, 2);
    EXPECT_EQ(read.fQualityFactor, 768);
    EXPECT_EQ(read.fPPI, 72);
    EXPECT_EQ(read.fSizeRestriction, 4);
    EXPECT_EQ(read.fPercentage, 50);
    EXPECT_EQ(read.fOutputProfile, "sRGB IEC61966-2.1");
    EXPECT_EQ(read.fFactoryID, 0);
    EXPECT_FALSE(read.fJobPerFile);
    EXPECT_FALSE(read.fRecordInSource);           // not stored, not touched

    // Without the header key "SizeRestriction" suffices; missing keys read as the coder gives them.
    coder.RemoveKey(COutputPreset::kHeaderKey);
    coder.RemoveKey("PPI");
    EXPECT_EQ(read.Decode(coder), 0);
    EXPECT_EQ(read.fPPI, 0);
    coder.RemoveKey("SizeRestriction");
    read.fPPI = 300;
    EXPECT_EQ(read.Decode(coder), -1);
    EXPECT_EQ(read.fPPI, 300);
}

TEST(SetupHandler, NoListUntilThePresetsLand)
{
    EXPECT_EQ(gSetupHandler, nullptr);
    const CSetupHandler handler;
    EXPECT_EQ(const_cast<CSetupHandler&>(handler).ApplySetting(0, nullptr, nullptr), -1);
    EXPECT_EQ(handler.AddedSettingIndex(499), -1);
    EXPECT_EQ(handler.AddedSettingIndex(502), 2);
    EXPECT_EQ(handler.GetSettingName(0), "");
    EXPECT_STREQ(kToolCategoryNames[0], "Color Corrections");
    EXPECT_STREQ(kToolCategoryNames[12], "Color Calibration");
}
