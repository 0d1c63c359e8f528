#pragma once
// The workflow controller: one object for the life of the process that holds the task manager
// with its job servers, the image data and the browser model, and through which every import,
// export, read and processing request becomes a job. It also knows the current file, whose own
// stored settings the preset menus show below the presets.
// Stand-in: submits jobs to the task manager it is given and holds the image data and browser model it is given; exports fast previews and finds the import setting; logs export records without writing them; cannot open or reveal files; no files, caches or current file (no as-shot values, film curve 2, no foreign file); runs no dust jobs and has no dust points; replaced by the CaptureFlow family.
#include "UDateTime.h"
#include "UDustPoint.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CFileSpec;
class CHistoryEntry;
class CImageData;
class CTaskContext;
class CTaskManager;
class CThumbnailHandler;

class CCaptureFlow {
public:
    // The task manager, the image data (with the colour manager exports take their profile
    // from) and the browser model stay the caller's.
    explicit CCaptureFlow(CTaskManager* taskManager = nullptr, CImageData* imageData = nullptr,
                          CThumbnailHandler* browser = nullptr);
    CCaptureFlow(const CCaptureFlow&) = delete;
    CCaptureFlow& operator=(const CCaptureFlow&) = delete;
    virtual ~CCaptureFlow();

    virtual CTaskManager* GetTaskManager() { return fTaskManager; }
    // The image data of the main window; null when none was given.
    virtual CImageData* GetImageData() { return fImageData; }
    // The browser model; null when none was given.
    virtual CThumbnailHandler* GetThumbnailHandler() { return fThumbnailHandler; }

    // ---- Platform operations (the base has no clock, encoder or user defaults) ----
    // The local date and time with the offset from GMT.
    virtual CDateTime GetCurrentDateTime();
    // Writes the preview stored in the raw file `source` as an 8-bit RGB TIFF file, turned and
    // cropped like the file's current setting; the base ignores the JPEG flag and the quality.
    // 0, the preview reader's failure, or -1 (no such raw document, or the file cannot be
    // written). The destination appears only once it is whole.
    virtual int32_t ExportFastPreview(const CFileSpec& source, const CFileSpec& destination, bool jpeg,
                                      int32_t quality);
    // Converts a TIFF file into a JPEG file of quality 0 to 1023, with the TIFF's metadata; with
    // the flag the source is deleted in every case. 0 or -1; the base cannot convert (-1).
    virtual int32_t ConvertToJPEG(const CFileSpec& source, const CFileSpec& destination, int32_t quality,
                                  bool deleteSource);
    // The name of the adjustment preset for imports; empty when none is chosen.
    virtual std::string GetImportAdjustment();
    // The application's version text; empty in the base.
    virtual std::string GetVersionString();

    // ---- Service operations ----
    // With the flag, the id of the import adjustment preset when one has that name; else the
    // setup handler's current setting id (-1 without a setup handler).
    int32_t GetImportSettingId(bool useImportAdjustment);
    // The id of the whole-settings preset of that name, a factory preset before a user preset
    // of the same name; -1 for an empty name or none.
    int32_t FindSettingIdByName(const std::string& name);
    // Whether the current capture has an as-shot colour temperature (kelvin) and tint slider
    // value; the two are written only then.
    virtual bool GetAsShotColorTemperature(int32_t& temperature, int32_t& tintSlider);
    // The current capture's film curve as shot: the capture record's value for a raw capture
    // that has one, else 2.
    virtual int32_t GetAsShotFilmCurve() { return 2; }
    // Whether the current file is a foreign image file (not a raw capture), with the colour
    // temperature and tint slider value stored for it; the two are written only then.
    virtual bool IsForeignImageFile(int32_t& temperature, int32_t& tintSlider);
    // Hands the context to the task manager, which owns it from then on, under the text without
    // one leading ":". Answers the job id, 0 when no server of the context's kind exists (or no
    // task manager: the context is deleted). The value is ignored; `finishedAtOnce` goes to the
    // task manager.
    virtual int32_t SubmitJob(CTaskContext* context, const char* text, int32_t ignored, bool finishedAtOnce);
    // Asks the front end to show the job list; nothing without one.
    virtual void ShowJobProgress(bool show);
    // Records the entry (an export, say) in the file's history; the base logs it and writes
    // nothing. The entry stays the caller's.
    virtual void AddSettingToFile(const CFileSpec& file, CHistoryEntry* entry);
    // Opens the files with their applications (the flag is the front end's), or shows them in
    // the platform's file browser; the base has neither and does nothing.
    virtual void OpenWithApplication(const std::vector<CFileSpec>& files, int32_t flag);
    virtual void RevealInFinder(const std::vector<CFileSpec>& files);

    // A copy of setting n of the current file (-1: its current setting); null when there is no
    // current file or no such setting.
    virtual std::unique_ptr<CHistoryEntry> CopyCurrentFileSetting(int32_t index);
    // The index of the current file's current setting; -1 without a current file.
    virtual int32_t GetCurrentFileSettingIndex();
    // Removes setting n from the current file: 0, or kErrFailed without a current file or such
    // a setting.
    virtual int32_t DeleteCurrentFileSetting(int32_t index);

    // Returns once no dust point of the current image waits for its gain map; the base runs no
    // dust jobs and returns at once.
    virtual void WaitForDustGainMaps() {}
    // The dust points of the current image's adjustments; none without a current file.
    virtual std::vector<CDustPoint> GetCurrentDustPoints();

private:
    CTaskManager* fTaskManager;
    CImageData* fImageData;
    CThumbnailHandler* fThumbnailHandler;
};
