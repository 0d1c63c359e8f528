#pragma once
// Dust removal on developed 16-bit RGB: every pixel of a square around each of the record's dust
// points is multiplied by a gain that lifts the soft dark disk of the dust.
// Stand-in: changes no pixel and logs one line when the record carries dust points; replaced by the Dust2 family.
#include <cstdint>

class CXRect;
struct sRawCrop;

// The record's dust points (in the rectangle's coordinates) removed from interleaved 16-bit RGB
// covering `rect`, in place. 0 when nothing went wrong.
int32_t RemoveDustRaw(sRawCrop* crop, uint16_t* pixels, const CXRect& rect);
