/*
 * Pins the answers of the camera lookup functions: codes to body and back names, text back to
 * codes, model identifiers, image name prefixes and sets of codes. The tests share no state. Input
 * that is not recognised has fixed answers too: the name "Unknown", body code 99 or model 0,
 * depending on the function. Functions that write text or fill a list work in storage the caller
 * hands in, so the tests also fix the cut, the terminator and the release.
 */
#include "UCameraUtility.h"

#include <gtest/gtest.h>

#include <string>

TEST(CameraUtilityTest, BodyNames)
{
    EXPECT_EQ(CameraBodyName(145), "Quellmarin Ostra4D");
    EXPECT_EQ(CameraBodyName(127), "Generic");
    EXPECT_EQ(CameraBodyName(255), "Generic");
    EXPECT_EQ(CameraBodyName(136), "Unknown");
    for (uint32_t code = 147; code <= 249; ++code)
        EXPECT_EQ(CameraBodyName(code), "Unknown") << code;
    EXPECT_EQ(CameraBodyName(99), "Unknown");
    EXPECT_EQ(CameraBodyShortName(146), "Ostra5D");
    EXPECT_EQ(CameraBodyShortName(143), "");
}

TEST(CameraUtilityTest, BackTypeNames)
{
    const std::string ostra4D = "Quellmarin Ostra4D";
    EXPECT_EQ(BackTypeName(32, 11), ostra4D + "-200MS");
    EXPECT_EQ(BackTypeName(30, 11), ostra4D + "-50");
    // Sensor type 6 adds an ending that depends on the back: none for 15, "MS" for 17, "-22" for
    // 20. Building the expected text from sensor type 0 keeps these lines independent of the base
    // names.
    EXPECT_EQ(BackTypeName(15, 6), BackTypeName(15, 0));
    EXPECT_EQ(BackTypeName(17, 6), BackTypeName(15, 0) + "MS");
    EXPECT_EQ(BackTypeName(20, 6), BackTypeName(20, 0) + "-22");
    EXPECT_EQ(BackTypeName(51, 15), "Quellmarin Ostra5D-50cMS");
    EXPECT_EQ(BackTypeName(18, 8), "Quellmarin Ostra2D-31");
    EXPECT_EQ(BackTypeName(10, 0), "Unknown");
    EXPECT_EQ(BackTypeName(13, 0), "Leica DMR");
}

TEST(CameraUtilityTest, ModelIdentifiers)
{
    // The hundreds number the line of backs and the last two digits come from the sensor type:
    // (17, 6) gives 600 + 22 and (18, 8) gives 1000 + 31. Sensor type 99 adds nothing, so (30, 99)
    // is 1300. A back without a line gives 0 whatever the sensor.
    const struct {
        int32_t fBackType, fSensorType, fModel;
    } cases[] = {
        {1, 6, 122},  {7, 8, 231},  {11, 9, 339},  {13, 0, 400},   {17, 6, 622},  {24, 13, 640},
        {25, 15, 850}, {18, 8, 1031}, {29, 12, 1260}, {32, 11, 1350}, {52, 14, 1460}, {30, 99, 1300},
        {10, 11, 0},  {0, 6, 0},    {53, 11, 0},   {-1, 6, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModelIdentifier(c.fBackType, c.fSensorType), c.fModel) << c.fBackType << " " << c.fSensorType;
    // Back types that share a line's name (the multi-shot "MS" aside) share a line, and only they.
    const auto line = [](int32_t backType) {
        std::string name = BackTypeName(backType, 0);
        // The length is tested first because size() - 2 would wrap on a shorter name and compare
        // would throw.
        if (name.size() > 2 && name.compare(name.size() - 2, 2, "MS") == 0)
            name.resize(name.size() - 2);
        return name;
    };
    for (int32_t backType = 1; backType <= 60; ++backType) {
        for (int32_t other = backType + 1; other <= 60; ++other) {
            if (line(backType) == "Unknown" || line(other) == "Unknown")
                continue;
            // The sensor type is held at 8 so that only the line can differ. Comparing the two
            // equalities fails both when two lines share an identifier and when one line has two.
            EXPECT_EQ(ModelIdentifier(backType, 8) == ModelIdentifier(other, 8), line(backType) == line(other))
                << backType << " " << other;
        }
    }
}

TEST(CameraUtilityTest, BodyCodeFromText)
{
    struct sCase {
        const char* text;
        uint32_t code;
    };
    const sCase cases[] = {
        {"quellmarin\tostra4d", 145},
        {"Quellmarin   Ostra1", 128},
        {"QUELLMARIN", 99},
        {"quellmarin ostra9", 99},
        {"pinhole", 126},
        {"Pinhole any model at all", 126},
        {"Generic x", 127},
        {"Mamiya 645AFD", 130},
        {"Fuji GX680 I&II", 110},
        {"Rollei 6008 AF", 123},
        {"Black Box", 250},
        {"Flash Sync", 125},
        {"Unknown", 99},
        {"", 99},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(CameraBodyCode(c.text), c.code) << c.text;
    EXPECT_EQ(CameraBodyCode(nullptr), 99u);
    // Parts longer than 63 characters are cut, never overrun.
    const std::string longText = "Quellmarin " + std::string(200, 'O');
    EXPECT_EQ(CameraBodyCode(longText.c_str()), 99u);
}

TEST(CameraUtilityTest, BodyAndFamilyMatching)
{
    EXPECT_TRUE(CameraBodyMatches(135, "Quellmarin", "Ostra4D"));
    EXPECT_TRUE(CameraBodyMatches(101, "mamiya", "rz67 pro"));
    EXPECT_FALSE(CameraBodyMatches(101, "mamiya", "rz67x"));
    EXPECT_TRUE(CameraBodyMatches(126, "", "Pinhole"));
    EXPECT_FALSE(CameraBodyMatches(126, "Some", "Pinhole"));
    EXPECT_TRUE(CameraBodyMatches(255, "", "generic"));
    // CameraBodyName gives 145 exactly this name, yet the match takes these words for 135 and not
    // for 145, so the two lookups cannot stand in for each other.
    EXPECT_FALSE(CameraBodyMatches(145, "Quellmarin", "Ostra4D"));
    EXPECT_TRUE(CameraFamilyMatches(3, "FUJI", "GX680 III"));
    EXPECT_FALSE(CameraFamilyMatches(12, "FUJI", "GX680"));
}

TEST(CameraUtilityTest, ImageNamePrefixes)
{
    char text[64];
    EXPECT_EQ(MakeImageNamePrefix(text, sizeof text, 40, 0, 1234, -1), 10);
    EXPECT_STREQ(text, "MV00001234");
    MakeImageNamePrefix(text, sizeof text, 40, 0, 1234, 0);
    EXPECT_STREQ(text, "MV00001234_0");
    // These backs take serial B, 42, while back 13 below takes serial A, 7, although B is set.
    for (int32_t backType : {1, 5, 12, 14}) {
        MakeBackSerialName(text, sizeof text, 7, 42, backType, 11);
        EXPECT_STREQ(text, "MV00000042") << backType;
    }
    MakeBackSerialName(text, sizeof text, 7, 42, 13, 0);
    EXPECT_STREQ(text, "LeicaDMR00000007");
    // Other backs use their prefix with serial B, or serial A when B is 0.
    MakeBackSerialName(text, sizeof text, 7, 0, 30, 11);
    EXPECT_STREQ(text, "KH00000007");
    // A small buffer is cut and terminated.
    char small[5];
    // The result is the length after the cut, 4 characters plus the terminator in 5 bytes, not the
    // 12 that the whole "MV00001234_3" would need.
    EXPECT_EQ(MakeImageNamePrefix(small, sizeof small, 40, 0, 1234, 3), 4);
    EXPECT_STREQ(small, "MV00");
}

TEST(CameraUtilityTest, CodeSets)
{
    EXPECT_TRUE(IsCameraSystemBody(143));
    EXPECT_FALSE(IsCameraSystemBody(145));
    EXPECT_TRUE(IsMultiShotBackType(52));
    EXPECT_FALSE(IsMultiShotBackType(30));
    EXPECT_TRUE(IsSixShotBackType(32));
    EXPECT_TRUE(IsBodyNameOmitted(28));
    EXPECT_FALSE(IsBodyNameOmitted(27));
    EXPECT_TRUE(UsesDeviceImagePrefix(19, 6));
    EXPECT_FALSE(UsesDeviceImagePrefix(19, 11));
    EXPECT_EQ(BodyCodeFromDeviceType(8), 146u);
    EXPECT_EQ(BodyCodeFromDeviceType(7), 99u);
    sCameraBodyList list;
    FillCameraSystemBodyList(list);
    FillCameraSystemBodyList(list);     // frees the first fill
    // Still 8 after two fills, so a fill replaces the list and does not append. A code may occur
    // twice: 143 stands both first and last.
    ASSERT_EQ(list.fCount, 8);
    EXPECT_EQ(list.fCodes[0], 143u);
    EXPECT_EQ(list.fCodes[7], 143u);
    FreeCameraBodyList(list);
    EXPECT_EQ(list.fCodes, nullptr);
}
