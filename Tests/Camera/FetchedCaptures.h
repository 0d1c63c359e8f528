/*
 * Generates a capture in memory, cuts it to a fixed-size block, then feeds one block per id to a
 * fetcher and looks each capture up by that id to mark it available.
 */
#pragma once
// Captures as a back hands them to the fetcher: a generated capture's header block with its
// preview, and a fetcher without threads holding such captures, available.
#include "UCaptureData.h"
#include "UCaptureFetcher.h"
#include "UCaptureGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

inline std::vector<uint8_t> HeaderBlock(int32_t id)
{
    sCaptureParameters parameters;
    parameters.fSensorType = 10;
    parameters.fWidth = 64;
    parameters.fHeight = 48;
    parameters.fCalibration = "none";
    parameters.fEncoding = 1;
    parameters.fCaptureId = uint32_t(id);
    parameters.fSeed = uint32_t(id);
    parameters.fPreviewWidth = 16;
    parameters.fPreviewHeight = 12;
    sCaptureResult capture;
    std::string error;
    EXPECT_EQ(MakeCapture(parameters, capture, &error), 0) << error;
    // Stops at the preview's end or the last byte, whichever comes first, so the copy stays in
    // range; with no bytes the block is all zeros.
    const size_t end = std::min(capture.fBytes.size(), size_t(capture.fPreviewOffset) + capture.fPreviewByteCount);
    std::vector<uint8_t> block(capture.fBytes.begin(), capture.fBytes.begin() + ptrdiff_t(end));
    // Pads a shorter block with zeros and cuts a longer one.
    block.resize(65536, 0);
    return block;
}

inline std::unique_ptr<CCaptureFetcher> FetcherWith(const std::vector<int32_t>& ids)
{
    auto fetcher = std::make_unique<CCaptureFetcher>();
    for (int32_t id : ids) {
        const std::vector<uint8_t> block = HeaderBlock(id);
        // A fatal ASSERT can't be used in a function returning a value, so a refused header is
        // reported and the loop continues.
        EXPECT_TRUE(fetcher->AddHeader(block.data(), int32_t(block.size()), true)) << id;
        if (CCaptureData* capture = fetcher->CaptureDataForID(id))
            capture->SetAvailable(true);
    }
    return fetcher;
}
