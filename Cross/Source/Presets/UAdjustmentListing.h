#pragma once
// Adjustment settings described as text: for each setting of a preset menu, or for the
// adjustments of the image shown at the moment, the parameters whose values differ from a
// reference, tool by tool, each with both values formatted for display. The reference is the
// default preset of the application's whole-settings presets (gSetupHandler); a browser can show
// such a listing beside a preset menu so that the user sees what each preset changes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CImageCorrection;
class CImageData;
class CImageDescription;

// One parameter: its label and its value in the setting and in the reference.
struct sListingRow {
    std::string fLabel;
    std::string fValue;
    std::string fReferenceValue;
};

// One tool with differences.
struct sListingGroup {
    std::string fTitle;
    std::vector<sListingRow> fRows;
};

// One setting.
struct sListingEntry {
    int32_t fId = -1;   // the setting's id; -1 for the current image
    std::string fName;
    std::string fDateText;         // creation date of a setting of the current file
    bool fIsCurrent = false;       // the setting applied last to the image data
    bool fIsFileCurrent = false;   // the current setting stored in the current file
    bool fIsDefault = false;       // the default preset
    std::vector<sListingGroup> fGroups;
};

// The listing's own kind beside the whole-settings menu kinds: the image shown at the moment.
inline constexpr uint16_t kListingCurrentImage = 3215;

class CAdjustmentBrowserListing {
public:
    CAdjustmentBrowserListing();
    CAdjustmentBrowserListing(const CAdjustmentBrowserListing&) = delete;
    CAdjustmentBrowserListing& operator=(const CAdjustmentBrowserListing&) = delete;
    virtual ~CAdjustmentBrowserListing();

    // Keeps the image data (not owned) and takes the references from the default preset; call it
    // again whenever the default preset changes.
    void SetImageData(CImageData* imageData);
    // Rebuilds the listing of a menu kind of the whole-settings presets, or of
    // kListingCurrentImage; empty without image data.
    const std::vector<sListingEntry>& BuildListing(uint16_t kind);
    const std::vector<sListingEntry>& GetEntries() const { return fEntries; }

    // The numeric functions of the listing: the base-2 logarithm (of "EV"), 2 to the power x, a
    // line of x in 0 to 1 (3 - 4x up to 0.5, else 2 - 2x), a pair of x, and a step of x.
    static double Log2(double x);
    static double Exp2(double x);
    static double PiecewiseLine(double x);
    static void PiecewisePair(double x, double& first, double& second);
    static int32_t Step(double x);

private:
    void FillRows(sListingEntry& entry) const;
    void MarkFileSetting(sListingEntry& entry) const;

    std::vector<sListingEntry> fEntries;
    CImageData* fImageData = nullptr;
    std::unique_ptr<CImageCorrection> fReference;
    std::unique_ptr<CImageCorrection> fForeignReference;
    std::unique_ptr<CImageDescription> fReferenceDescription;
};
