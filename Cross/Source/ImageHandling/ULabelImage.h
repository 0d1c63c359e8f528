#pragma once
// Connected objects of a binary mask. CLabelImage is the 16-bit label plane: 0 background
// ("Black"), 1 foreground not yet labelled ("White"), 2 and above object numbers, with one
// statistics record per label. CConnectedComponents labels it: a two-pass 4-connected labelling
// with a table of label equivalences that restarts when its labels or its table run out, then
// renumbers the objects, measures them, selects some and reports them.
#include "UGenImage.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// One object's measures. While counting, the centre holds the sums of x and y and the deviation
// the sums of their squares. The extremes are the first pixel in raster order on the topmost
// row, reaching the leftmost column, reaching the rightmost column and on the bottommost row.
struct sCCStats {
    int32_t fSize = 0;
    double fGravityX = 0;
    double fGravityY = 0;
    double fDeviationX = 0;
    double fDeviationY = 0;
    // 4-neighbour contacts with background (outside the image counts as background); for label
    // 0 the contacts of background pixels with anything else.
    int32_t fWetSurface = 0;
    int32_t fTopX = 0, fTopY = 0;
    int32_t fLeftX = 0, fLeftY = 0;
    int32_t fRightX = 0, fRightY = 0;
    int32_t fBottomX = 0, fBottomY = 0;
};

class CLabelImage : public CGenImage {
public:
    enum : uint16_t { eBlack = 0, eWhite = 1, eFirstObject = 2, eLastLabel = 65534 };

    // A 16-bit plane of the source's size: 1 where channel 0 of the source (8- or 16-bit) is
    // above the threshold, else 0. Another source type is logged and leaves the pixels unset.
    CLabelImage(const CGenImage& source, uint32_t threshold);
    ~CLabelImage() override;

    // Zeroes the pixels and forgets the objects; the pixel clear's result.
    bool Clear() override;

    // The 16-bit label of (x, y); the image must have pixels.
    uint16_t* LabelRow(int32_t y) const { return reinterpret_cast<uint16_t*>(Row(y)); }

    int32_t fNobj = 0;
    int32_t fNobjtot = 0;
    int32_t fLabelStep = 1;
    int32_t fLastObject = 0;
    int32_t fNbForeground = -1;
    int32_t fNbBackground = -1;
    // Indexed by label, fLastObject + 1 records usable.
    std::unique_ptr<sCCStats[]> fCC_stats;
    // fNBStatsSize bytes per label, indexed like fCC_stats; filled by the owner.
    std::unique_ptr<uint8_t[]> fObjStats;
    int32_t fNBStatsSize = 0;
    bool fDirty = false;
};

// The labeller's fixed-size table of label equivalences (pairs low <= high).
struct sEquivalenceTable;

class CConnectedComponents {
public:
    // maxCycles 2 or more lets a labelling that ran out of labels or table entries run further
    // passes; tableSize is the capacity of the equivalence table.
    CConnectedComponents(int32_t maxCycles, int32_t tableSize);
    CConnectedComponents(const CConnectedComponents&) = delete;
    CConnectedComponents& operator=(const CConnectedComponents&) = delete;
    ~CConnectedComponents();

    // Empties the table, between two labellings with one labeller.
    void ClearEquivalences();
    // Labels the mask, numbers the objects 2, 3, ... in raster order of their first pixel and
    // fills their statistics. 0, or -1 when there is no object, when the table cannot be
    // resolved, or when a further pass cannot get past the point where the previous one stopped.
    int32_t Labelize_binary(CLabelImage& image);
    // Keeps the listed objects: with step -1 under their numbers, otherwise object i of the list
    // numbered 2 + i x step with its statistics moved along; every other object becomes
    // background. -1 (nothing changed) for a null list (the image is cleared), more objects
    // listed than the image holds, an object it does not hold, a step below 1 other than -1, or
    // an image without pixels.
    int32_t Select_objs(CLabelImage& image, const int32_t* list, int32_t count, int32_t step);
    // A new array (delete[]) of the objects whose size lies in minimum..maximum, in increasing
    // order; null, count 0, when none does.
    int32_t* Find_Objects_By_Size(const CLabelImage& image, int32_t minimum, int32_t maximum, int32_t& count);
    // The smallest left x, largest right x, smallest top y and largest bottom y over the objects
    // 2 .. labels - 1, or over the listed ones. -1 for no statistics, no labels or an empty list.
    static int32_t get_extreme_obj_coor(const sCCStats* stats, int32_t labels, const int32_t* list,
                                        int32_t listCount, int32_t& left, int32_t& right, int32_t& top,
                                        int32_t& bottom);
    // True when the list is null or holds the object.
    static bool is_obj_in_list(int32_t object, int32_t count, const int32_t* list);
    // The table of the listed objects, or of labels 0 .. fLastObject without a list.
    int32_t PrintCcfeatures(const CLabelImage& image, FILE* file, const char* title, int32_t count,
                            const int32_t* list);
    // The same appended to the file at path, or written to standard output for a null path.
    int32_t print_ccfeatures_to_file(const CLabelImage& image, const char* path, const char* title, int32_t count,
                                     const int32_t* list);

    bool fOverflow = false;
    int32_t fLinesLabelled = 0;
    int32_t fMaxCycles = 0;
    int32_t fTableSize = 0;
    // The labeller's own diagnostics, one line each.
    std::string fMessages;
    std::unique_ptr<sEquivalenceTable> fCleq;

private:
    // One pass over the image; false when it stopped early (fOverflow, fLinesLabelled and
    // stopIndex, the raster index where it stopped, set).
    bool LabelPass(CLabelImage& image, int64_t& stopIndex);
    // 0 when recorded or already there; -1 when the pass must stop.
    int32_t Record(uint16_t a, uint16_t b);
    // Resolves the table and renumbers rows 0 .. lastRow; with statistics the whole image is
    // measured and the table replaced. False when the table is empty.
    bool Relabel(CLabelImage& image, int32_t lastRow, bool statistics);
    void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));
};
