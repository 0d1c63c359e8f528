#include "UDeviceIdentification.h"

#include <gtest/gtest.h>

TEST(DeviceIdentificationTest, MatchIdFieldTable)
{
    struct sCase {
        const char* field;
        const char* name;
        bool fold;
        int32_t width;
        bool expected;
    };
    const sCase cases[] = {
        {"QUELLMAR        ", "QUELLMAR", true, 8, true},       // name fills the width
        {"Quellmar        ", "Quellmar", false, 16, true},     // padding after the name
        {"QuellmarZ       ", "Quellmar", false, 16, false},    // a longer word
        {"quellmar        ", "QUELLMAR", true, 8, true},       // folded
        {"quellmar        ", "Quellmar", false, 16, false},    // exact compare
        {"Quellmar\tx", "Quellmar", false, 16, true},          // control character ends the word
        {"Quellmar\xC3", "Quellmar", false, 16, true},         // a high byte counts as below 0x21
        {"Quellmar", "Quellmar", false, 16, true},             // the terminator
        {"Quell", "Quellmar", false, 16, false},               // field shorter than the name
        {"Ostra Camera!   ", "Ostra Camera", false, 16, false},
        {"", "", true, 32, true},                              // empty word, empty text
        {"X", "", true, 32, false},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(MatchIdField(c.field, c.name, c.fold, c.width), c.expected) << c.field << " / " << c.name;
    EXPECT_FALSE(MatchIdField(nullptr, "A", true, 8));
}
