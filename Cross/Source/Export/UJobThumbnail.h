#pragma once
// The small picture an export job shows in the job list from the moment it is queued.
#include <cstdint>
#include <functional>

class CRawImageFile;
class CTask;

// The longest side of a job thumbnail.
constexpr int32_t kJobThumbnailSide = 100;

// Builds the thumbnail of an export job (8-bit RGB, at most 100 x 100 pixels) and stores it in
// the job. The picture is the 16-bit preview handed in with the job, else the preview of a
// document of its first source: `document` when the caller has one open (the job's own source
// document, or the browser model's document of a foreign file), else one opened here for the
// time of the call. For a foreign file whose preview is not decoded yet, `openForeign` (may be
// empty) is asked once to decode it. The picture is turned by the rotation of the job's first
// setting and, unless the debug key "debugRotation" is set, cut to its crop, except when the
// preview shows the crop already. False, and no thumbnail, when no preview is to be had.
bool MakeJobThumbnail(CTask& job, CRawImageFile* document, const std::function<bool()>& openForeign);

// The whole factor by which a picture is reduced to fit a job thumbnail: 1 when both sides fit,
// else the smallest factor from 2 up that makes both fit.
int32_t JobThumbnailReduction(int32_t width, int32_t height);
