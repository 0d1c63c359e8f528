#pragma once
// The two stage sequences the development driver frames: the single-shot sequence corrects the
// mosaic and demosaics it into the output; the multi-shot sequence merges the shots of a
// sensor-shift capture (or takes merged data) and corrects the RGB result.
// Stand-in: the single-shot sequence develops nothing and answers true; the multi-shot sequence refuses shot counts other than 4, 6 and 16 and develops nothing; replaced by the DevelopmentSequences family.

struct sDevelopment;

bool DevelopSingleShot(sDevelopment& development);
bool DevelopMultiShot(sDevelopment& development);
