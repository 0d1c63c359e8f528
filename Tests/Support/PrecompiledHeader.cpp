// The translation unit that builds the test executables' precompiled header.
#include <gtest/gtest.h>
