// What the stand-ins of this area do today, so that a replacement shows in the diff.
#include "UColorTempConversion.h"
#include "UMatrix3x.h"

#include <gtest/gtest.h>

