#pragma once
// One colour between red, green, blue (0 to 1) and hue (degrees 0 up to 360), saturation and
// lightness (0 to 1). The mix of single and double precision is part of the result: callers
// scale the outputs back to integers.

// Leaves the hue untouched only for inputs that are not numbers.
void RgbToHsl(float* hue, float* saturation, float* lightness, float red, float green, float blue);
void HslToRgb(float* red, float* green, float* blue, float hue, float saturation, float lightness);
