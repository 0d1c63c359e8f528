/*
 * Turns adjustment settings into text rows that show where they differ from a reference, grouped
 * by tool. SetImageData comes first: it keeps the image data and loads the default preset into one
 * reference, then derives a second one for files the capture flow reports as foreign. BuildListing
 * chooses the settings, either the current image or the items of a menu, and passes them to
 * FillRows, which loads each into local objects, picks the reference and feeds a row collector
 * tool by tool. Without image data the listing stays empty.
 */
#include "UAdjustmentListing.h"

#include "UClosedLoopColor.h"
#include "UColorTempConversion.h"
#include "UCurrentFileServices.h"
#include "UCurve.h"
#include "UCustomWhite.h"
#include "UDustPoint.h"
#include "UImageCorrection.h"
#include "UImageData.h"
#include "UImageDescription.h"
#include "UImageSetting.h"
#include "UKeyCoder.h"
#include "ULensTables.h"
#include "UMessageFactory.h"
#include "USetupHandler.h"
#include "UStreamFactory.h"
#include "UStringHelpers.h"

#include <cmath>
#include <cstdio>

namespace {
// The white balance as shot, in place of a temperature or tint.
constexpr int32_t kAsShot = -5555;
// Input profiles that come with the application and are not worth a row.
constexpr const char* kBuiltInProfiles[] = {"Quellmarin RGB", "Quellmarin L* RGB", "KimbrelRGBInput"};
// Index 0 serves colour working space 0, index 1 serves every other value, so the order matters to
// FillRows.
constexpr const char* kWorkingProfiles[] = {"Quellmarin RGB", "Quellmarin L* RGB"};

std::string CatalogueText(const char* group, int32_t index)
{
    return gMessageFactory ? gMessageFactory->GetString(group, index) : std::string();
}

// Copies a record into another through its keyed form.
void CopyThroughCoder(const CStreamable& source, CStreamable& target)
{
    // A coder without a stream keeps the keys in memory. If none can be made, the target keeps the
    // values it had.
    const std::unique_ptr<CKeyCoder> coder(gStreamFactory ? gStreamFactory->NewKeyCoder(nullptr, 0) : nullptr);
    if (!coder)
        return;
    source.Encode(*coder);
    target.Decode(*coder);
}

// Collects the rows of one tool; Close makes them a group of the entry when there are any.
class CRowCollector {
public:
    // Only a reference to the entry is held, so the entry must outlive the collector.
    explicit CRowCollector(sListingEntry& entry) : fEntry(entry) {}

    void Switch(int32_t label, bool value, bool reference)
    {
        if (value != reference)
            Add(label, OnOff(value), OnOff(reference));
    }
    void Number(int32_t label, const char* format, double value, double reference)
    {
        // The raw numbers are compared, not their texts: 0.01 against 0.04 with "%.1f" gives a row
        // that reads 0.0 on both sides. A NaN on either side gives a row too.
        if (value != reference || std::isnan(value) || std::isnan(reference))
            Add(label, Formatted(format, value), Formatted(format, reference));
    }
    void Integer(int32_t label, int32_t value, int32_t reference)
    {
        if (value != reference)
            Add(label, std::to_string(value), std::to_string(reference));
    }
    void Range(int32_t label, int32_t low, int32_t high, int32_t referenceLow, int32_t referenceHigh)
    {
        // Both bounds share one row, so a change of either shows the whole range, such as "5 -
        // 250" against "0 - 255".
        if (low != referenceLow || high != referenceHigh)
            Add(label, std::to_string(low) + " - " + std::to_string(high),
                std::to_string(referenceLow) + " - " + std::to_string(referenceHigh));
    }
    // Adds the row without comparing, so callers must decide beforehand whether it belongs in the
    // listing.
    void Text(int32_t label, const std::string& value, const std::string& reference) { Add(label, value, reference); }
    // Appends the group titled by the tool's name when rows were added since the last close.
    void Close(int32_t title)
    {
        if (!fPending.empty())
            fEntry.fGroups.push_back({CatalogueText("ToolNames", title), std::move(fPending)});
        // A moved-from vector has no guaranteed content, so it is cleared before the next tool
        // starts collecting.
        fPending.clear();
    }

private:
    void Add(int32_t label, std::string value, std::string reference)
    {
        fPending.push_back({CatalogueText("UIToolLabels", label), std::move(value), std::move(reference)});
    }
    static std::string OnOff(bool on) { return CatalogueText("Label", on ? 3 : 4); }
    static std::string Formatted(const char* format, double value)
    {
        char text[256];
        // snprintf cuts a longer text to 255 characters and still ends it with a null. The format
        // must take exactly one double.
        std::snprintf(text, sizeof text, format, value);
        return text;
    }

    sListingEntry& fEntry;
    std::vector<sListingRow> fPending;
};

std::string WhiteText(int32_t value)
{
    return value == kAsShot ? CatalogueText("Label", 2) : std::to_string(value);
}

bool HasSelectiveColors(const CImageCorrection& correction)
{
    return !correction.GetSelectiveColors().empty();
}

bool IsBuiltInProfile(const std::string& name)
{
    for (const char* builtIn : kBuiltInProfiles)
        if (name == builtIn)
            return true;
    return false;
}

bool ClosedLoopActive(const CImageCorrection& correction)
{
    // The pointer is tested first because a correction may have no closed loop colour.
    return correction.GetClosedLoopColor() && correction.GetClosedLoopColor()->fActive;
}
}   // namespace

// All three references exist from the start, so FillRows can dereference them even when no default
// preset has been loaded.
CAdjustmentBrowserListing::CAdjustmentBrowserListing()
    : fReference(std::make_unique<CImageCorrection>()), fForeignReference(std::make_unique<CImageCorrection>()),
      fReferenceDescription(std::make_unique<CImageDescription>())
{
}

CAdjustmentBrowserListing::~CAdjustmentBrowserListing() = default;

// ---- Numeric functions ----

double CAdjustmentBrowserListing::Log2(double x)
{
    return std::log(x) / std::log(2.0);
}

double CAdjustmentBrowserListing::Exp2(double x)
{
    return std::pow(2.0, x);
}

double CAdjustmentBrowserListing::PiecewiseLine(double x)
{
    // Both branches give 1 at x = 0.5, so the line has no jump there; it runs from 3 at x = 0 down
    // to 0 at x = 1.
    return x <= 0.5 ? 3 - 4 * x : 2 - 2 * x;
}

// The results come back through the two references. For example, x = 0 gives 1 and 0.5, and x = 2
// gives 0.25 and 0.5.
void CAdjustmentBrowserListing::PiecewisePair(double x, double& first, double& second)
{
    if (x >= 1) {
        first = (1 - (x - 1) / 2) / 2;
        second = (x - 1) / 2;
    } else {
        first = (1 - x) / 2 + 0.5;
        second = 0.5;
    }
}

int32_t CAdjustmentBrowserListing::Step(double x)
{
    // The limits are tested from the highest down and belong to the upper step: 7 gives 20, 6.9
    // gives 15, and anything below 3 gives 9.
    return x >= 14 ? 35 : x >= 7 ? 20 : x >= 3 ? 15 : 9;
}

// ---- References ----

void CAdjustmentBrowserListing::SetImageData(CImageData* imageData)
{
    fImageData = imageData;
    const int32_t id = gSetupHandler ? gSetupHandler->GetDefaultItemId() : -1;
    // Without a default preset the image data is still kept, and the references stay as they were.
    if (id < 0)
        return;
    gSetupHandler->ApplySetting(id, fReference.get(), fReferenceDescription.get());
    fForeignReference = std::make_unique<CImageCorrection>();
    // The foreign reference is a separate copy, so the changes made to it next do not reach the
    // ordinary reference.
    CopyThroughCoder(*fReference, *fForeignReference);
    fForeignReference->SetNonRawDefaults();
    // FillRows sets the same amount on the default preset for foreign files, so that preset shows
    // no sharpening amount difference against its own reference.
    fForeignReference->SetUSMAmount(0);
}

// ---- The listing ----

const std::vector<sListingEntry>& CAdjustmentBrowserListing::BuildListing(uint16_t kind)
{
    // The returned reference points at this member, so a later call replaces the content a caller
    // still holds. Iterators and pointers into it must not be kept across calls.
    fEntries.clear();
    if (!fImageData)
        return fEntries;
    if (kind == kListingCurrentImage) {
        sListingEntry entry;
        // The id -1 tells FillRows to read the image's own correction and description instead of
        // loading a setting.
        entry.fId = -1;
        entry.fName = CatalogueText("Label", 10);
        FillRows(entry);
        fEntries.push_back(std::move(entry));
        return fEntries;
    }
    // This test follows the current image branch because that listing can be built without a setup
    // handler.
    if (!gSetupHandler)
        return fEntries;
    const int32_t defaultId = gSetupHandler->GetDefaultItemId();
    for (const sSetupMenuEntry& item : gSetupHandler->GetMenuItems(kind, 0)) {
        if (item.fId < 0)
            continue;   // headers and commands
        sListingEntry entry;
        entry.fId = item.fId;
        entry.fName = item.fText;
        entry.fIsCurrent = item.fId == fImageData->GetSetupId();
        // The default mark is given only in the factory menu; entries of other kinds keep false.
        if (kind == kSetupMenuFactory)
            entry.fIsDefault = item.fId == defaultId;
        if (kind == CSetupHandler::kSetupMenuAddedSettings)
            MarkFileSetting(entry);
        FillRows(entry);
        fEntries.push_back(std::move(entry));
    }
    return fEntries;
}

void CAdjustmentBrowserListing::MarkFileSetting(sListingEntry& entry) const
{
    CCurrentFileServices* flow = fImageData->fCaptureFlow;
    const int32_t index = CSetupHandler::AddedSettingIndex(entry.fId);
    // A negative index means the id is not that of an added setting, so the entry keeps its empty
    // date and false mark.
    if (!flow || index < 0)
        return;
    const int32_t current = flow->GetCurrentFileSettingIndex();
    // The current index is turned back into an id before comparing. A negative index means the
    // file has no current setting, and no entry is marked.
    entry.fIsFileCurrent = current >= 0 && CSetupHandler::AddedSettingId(current) == entry.fId;
    // The copy is owned here and released at the end of the statement. When there is no copy or no
    // message factory, the date text stays empty.
    if (const std::unique_ptr<CHistoryEntry> setting = flow->CopyCurrentFileSetting(index);
        setting && gMessageFactory) {
        const CDateTime created = setting->GetCreated();
        entry.fDateText = gMessageFactory->FormatDate(&created, 2, 2, std::string());
    }
}

void CAdjustmentBrowserListing::FillRows(sListingEntry& entry) const
{
    // S and D are local, so the adjustments made below for foreign files never change the image or
    // a stored preset.
    CImageCorrection S;
    CImageDescription D;
    if (entry.fId == -1) {
        // An image without a correction or description is listed with the default-constructed
        // values.
        if (fImageData->GetImageCorrection())
            CopyThroughCoder(*fImageData->GetImageCorrection(), S);
        if (fImageData->GetImageDescription())
            CopyThroughCoder(*fImageData->GetImageDescription(), D);
    } else if (gSetupHandler) {
        gSetupHandler->ApplySetting(entry.fId, &S, &D);   // an id it cannot load leaves both as they are
    }
    CCurrentFileServices* flow = fImageData->fCaptureFlow;
    const CImageCorrection* reference = fReference.get();
    int32_t foreignTemperature = 0, foreignTint = 0;
    // For a foreign file both sides get the non-raw defaults, so those defaults do not appear as
    // differences the setting made.
    if (flow && flow->IsForeignImageFile(foreignTemperature, foreignTint)) {
        reference = fForeignReference.get();
        S.SetNonRawDefaults();
        // Only the default preset loses its sharpening amount here; other settings keep theirs and
        // show it against the reference's 0.
        if (gSetupHandler && entry.fId == gSetupHandler->GetDefaultItemId())
            S.SetUSMAmount(0);
    }
    const CImageCorrection& Q = *reference;
    const CImageDescription& R = *fReferenceDescription;
    CRowCollector rows(entry);

    // Crop and rotation.
    rows.Switch(27, !D.HasNoRelativeCrop(), false);
    rows.Number(28, "%.1f", D.GetRotation(), R.GetRotation());
    rows.Switch(44, D.GetMirror(), R.GetMirror());
    rows.Close(4);

    // A tool that is off in the setting gets no rows, even when the reference has it on. Lens
    // corrections and sharpening are the exceptions: their switch row is offered in both cases.
    if (S.GetApplyCC()) {
        rows.Switch(0, true, Q.GetApplyCC());
        if (HasSelectiveColors(S))
            rows.Switch(1, true, false);
        rows.Integer(2, S.GetSaturation(), Q.GetSaturation());
        rows.Integer(3, S.GetVibrancy(), Q.GetVibrancy());
        rows.Close(2);
    }

    if (S.GetApplyCM()) {
        rows.Switch(0, true, Q.GetApplyCM());
        const std::string profile = S.GetInputProfile().ActualName(true);
        const std::string working = kWorkingProfiles[S.GetColorWorkingSpace() == 0 ? 0 : 1];
        // The row shows the input profile against the working profile of this setting, not against
        // the reference's input profile. Built-in names are left out.
        if (!profile.empty() && profile != ".dp:" && !IsBuiltInProfile(profile))
            rows.Text(29, profile, working);
        if (S.GetColorWorkingSpace() != 0)
            rows.Text(47, kWorkingProfiles[1], kWorkingProfiles[0]);
        rows.Switch(30, S.GetColorModel() == 1, Q.GetColorModel() == 1);
        rows.Close(3);
    }

    if (S.GetApplyCurves()) {
        rows.Switch(0, true, Q.GetApplyCurves());
        // A curve counts as set from three points on; its row is on against off whatever the
        // reference holds. Curves 0 to 3 use labels 4 to 7.
        for (int32_t curve = 0; curve < 4; ++curve)
            if (const CPointCurve* points = S.GetGradation(curve); points && points->GetNumPoints() >= 3)
                rows.Switch(4 + curve, true, false);
        rows.Close(6);
    }

    if (S.GetApplyEV()) {
        rows.Switch(0, true, Q.GetApplyEV());
        // The exposure is held as a factor and shown in stops: a factor of 2 reads 1.00, 1 reads
        // 0.00 and 0.5 reads -1.00.
        rows.Number(8, "%.2f", Log2(S.GetEV()), Log2(Q.GetEV()));
        rows.Integer(9, S.GetContrast(), Q.GetContrast());
        rows.Integer(10, S.GetBrightness(), Q.GetBrightness());
        rows.Integer(39, S.GetHighlightRecovery(), Q.GetHighlightRecovery());
        rows.Integer(40, S.GetShadowFill(), Q.GetShadowFill());
        rows.Integer(41, S.GetClarity(), Q.GetClarity());
        rows.Close(5);
    }

    if (S.GetApplyGrayScale()) {
        rows.Switch(0, true, Q.GetApplyGrayScale());
        // Weights 1 to 3 use labels 5 to 7.
        for (int32_t value = 1; value <= 3; ++value)
            rows.Number(4 + value, "%.0f", S.GetGrayScaleWeight(value), Q.GetGrayScaleWeight(value));
        rows.Close(19);
    }

    if (S.GetApplyHistogram()) {
        rows.Switch(0, true, Q.GetApplyHistogram());
        rows.Range(38, S.GetDotColor(0, 1), S.GetDotColor(1, 1), Q.GetDotColor(0, 1), Q.GetDotColor(1, 1));
        // The stored value is 64 times the one shown, so 640 reads 10. Since the unrounded
        // quotients are compared, 640 against 641 still gives a row with 10 on both sides.
        rows.Number(11, "%.0f", S.GetHighlight(0) / 64.0, Q.GetHighlight(0) / 64.0);
        rows.Number(12, "%.0f", S.GetShadow(0) / 64.0, Q.GetShadow(0) / 64.0);
        // Shown as the distance from 1, so a gamma of 1.0 reads 0.0.
        rows.Number(13, "%.1f", S.GetGamma() - 1.0, Q.GetGamma() - 1.0);
        rows.Close(7);
    }

    // Lens corrections: the switch row alone makes a group.
    rows.Switch(0, S.GetApplyLensCorrection(), Q.GetApplyLensCorrection());
    if (S.GetApplyLensCorrection()) {
        // Aperture and distance are listed only along with a lens that differs from the reference;
        // a change of them alone gives no row.
        if (S.GetVLensType() >= 0 && S.GetVLensType() != Q.GetVLensType()) {
            // A lens number from a file may lie outside the table: its name is empty then.
            rows.Text(31, GetManualLensName(S.GetVLensType()), "");
            if (S.GetLensAperture() >= 0)
                rows.Text(32, GetFNumberLabel(S.GetLensAperture()), "");
            // Distance 0 is shown as a special character from the catalogue, and a negative
            // distance gets no row.
            if (S.GetVLensDistance() >= 0)
                rows.Text(33,
                          S.GetVLensDistance() == 0 ? CatalogueText("SpecialCharacters", 0)
                                                    : DoubleToText(2, true, S.GetVLensDistance()),
                          "");
        }
        // Each of the lowest three bits is a switch of its own: a value of 5 has bits 0 and 2 set,
        // which turns on labels 14 and 16.
        for (int32_t bit = 0; bit < 3; ++bit)
            rows.Switch(14 + bit, (S.GetLensCorrection() >> bit) & 1, (Q.GetLensCorrection() >> bit) & 1);
        // The amount is reduced to 1 or 0, so two different non-zero amounts count as equal.
        rows.Integer(17, S.GetVignetteAmount() != 0 ? 1 : 0, Q.GetVignetteAmount() != 0 ? 1 : 0);
    }
    rows.Close(9);

    const CCustomWhite* white = S.GetCustomWhite();
    // The calibration needs its main switch, at least one of its two parts and a usable white;
    // otherwise no row of the group appears.
    if (S.GetApplySceneCalibration() && (S.GetApplySceneCastCorrection() || S.GetApplySceneEqualization()) && white &&
        white->IsUsable()) {
        rows.Switch(0, true, Q.GetApplySceneCalibration());
        rows.Switch(36, S.GetApplySceneCastCorrection(), Q.GetApplySceneCastCorrection());
        rows.Switch(37, S.GetApplySceneEqualization(), Q.GetApplySceneEqualization());
        // The name is added without comparing, so this group appears whenever the condition above
        // holds, even if the switches equal the reference.
        rows.Text(35, white->fName, "");
        rows.Close(21);
    }

    if (S.GetApplyColorCalibration() && ClosedLoopActive(S)) {
        rows.Switch(0, true, Q.GetApplyColorCalibration());
        rows.Switch(45, true, ClosedLoopActive(Q));
        // ClosedLoopActive has already ruled out a null pointer for S; the reference's pointer may
        // still be null and is not read here.
        rows.Text(46, S.GetClosedLoopColor()->fName, "");
        rows.Close(24);
    }

    if (S.GetApplyDustRemoval()) {
        rows.Switch(0, true, Q.GetApplyDustRemoval());
        // Only the number of points is compared, so moved points with the same count give no row.
        rows.Integer(42, int32_t(S.GetDustPoints().size()), int32_t(Q.GetDustPoints().size()));
        if (S.GetDustSerialNumber() != Q.GetDustSerialNumber())
            rows.Text(43, S.GetDustSerialNumber(), Q.GetDustSerialNumber());
        rows.Close(22);
    }

    if (S.GetApplyNoiseFilter()) {
        rows.Switch(0, true, Q.GetApplyNoiseFilter());
        rows.Integer(18, S.GetColorNoiseRadius(), Q.GetColorNoiseRadius());
        rows.Integer(19, S.GetNoiseFilterBias(), Q.GetNoiseFilterBias());
        rows.Integer(20, S.GetMoireRemoval(), Q.GetMoireRemoval());
        rows.Close(10);
    }

    // Sharpening: the switch row alone makes a group.
    rows.Switch(0, S.GetApplyUSM(), Q.GetApplyUSM());
    if (S.GetApplyUSM()) {
        rows.Integer(21, S.GetUSMAmount(), Q.GetUSMAmount());
        // The radius is stored in tenths: 8 reads 0.8.
        rows.Number(22, "%.1f", S.GetUSMRadius() / 10.0, Q.GetUSMRadius() / 10.0);
        rows.Integer(23, S.GetUSMNoiseLimit(), Q.GetUSMNoiseLimit());
        rows.Integer(24, S.GetUSMDarkLimit(), Q.GetUSMDarkLimit());
    }
    rows.Close(12);

    // White balance; kAsShot stands for the capture's own.
    int32_t sT = S.GetColorTemperature(), qT = Q.GetColorTemperature();
    int32_t sN = TintToSliderValue(S.GetTint()), qN = TintToSliderValue(Q.GetTint());
    // A reference temperature of 0 means it sets none. It becomes the as-shot marker, or the
    // capture's real numbers when the entry is the current image or a file setting with its own
    // temperature.
    if (qT == 0) {
        qT = qN = kAsShot;
        int32_t temperature = 0, tint = 0;
        if (sT != 0 && (entry.fId == -1 || CSetupHandler::AddedSettingIndex(entry.fId) >= 0) && flow &&
            flow->GetAsShotColorTemperature(temperature, tint)) {
            qT = temperature;
            qN = tint;
        }
    }
    // This must follow the block above, which tests sT against 0; the marker would pass that test.
    // A preset without a temperature then equals a reference without one, and neither row appears.
    if (sT == 0 && entry.fId != -1)
        sT = sN = kAsShot;
    // Temperature and tint are compared separately. A preset at 5000 against a reference without a
    // temperature reads 5000 against the as-shot text.
    if (sT != qT)
        rows.Text(25, WhiteText(sT), WhiteText(qT));
    if (sN != qN)
        rows.Text(26, WhiteText(sN), WhiteText(qN));
    rows.Close(13);
}
