/*
 * Finds the shots of a series among a range of pictures, has MeasureSeriesCapture measure the
 * merged document and copies its figures into the tool's own struct.
 */
#include "UTetherSeries.h"

#include "SeriesDevelopment.h"

#include <vector>

sTetherSeriesFigures MeasureTetherSeries(const std::string& path, const CSimPictures& pictures, size_t from,
                                         size_t to, uint32_t seed, const std::string& alonePath)
{
    sTetherSeriesFigures figures;
    std::vector<size_t> shots;
    SeriesLetters(pictures, from, to, shots);
    figures.fShots = shots.size();
    // Needed before shots[0] below; the caller sees zero shots and fDeveloped still false.
    if (shots.empty())
        return figures;
    const sSeriesFigures measured = MeasureSeriesCapture(path, pictures, shots[0], seed, alonePath, "series");
    figures.fDeveloped = measured.fDeveloped;
    figures.fStep = measured.fStep;
    figures.fMerged = measured.fMerged;
    figures.fFirstAlone = measured.fFirstAlone;
    figures.fDarkEdgeLines = measured.fDarkEdgeLines;
    return figures;
}
