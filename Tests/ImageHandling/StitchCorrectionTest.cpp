// Stitch correction: set-up and limits, the three models against a numpy transcription, marking,
// the window statistics and filters, the fits and the choice of a model.
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "NumpyReference.h"
#include "SplitTestSupport.h"
#include "UStitchCorrection.h"

#include <gtest/gtest.h>

namespace {

}   // namespace
