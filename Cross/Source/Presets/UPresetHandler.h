#pragma once
// Preset categories: named collections of presets of one kind, such as the capture sequences.
// Each preset is one ".xml" file holding a keyed property list whose keys the category's user
// chooses. The factory presets lie in "Settings/<category>" of the resources folder and are never
// changed; the user's lie in "Settings/<category>" of the application-support folder. A preset's
// content is read only when asked for. Handlers hold no lock: one thread at a time.
#include "UFileReference.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CKeyCoder;

class CPresetItem {
public:
    // No file, a factory preset, no content.
    CPresetItem();
    // The name is the file name without its three-letter extension; the item owns the content.
    CPresetItem(const CFileSpec& fileSpec, int32_t isFactory, CKeyCoder* content);
    CPresetItem(const CPresetItem&) = delete;
    CPresetItem& operator=(const CPresetItem&) = delete;
    virtual ~CPresetItem();

    // The content, read from the file on first use and kept; null while the file cannot be read
    // (the next call tries again). The item keeps it.
    CKeyCoder* GetContent();
    // Takes the content, deleting the one held unless it is the same object.
    void SetContent(CKeyCoder* content);
    // Writes the content as the file's whole new content: 0, or kErrFailed when there is no
    // content or the file cannot be written (the old file then stays as it was).
    int32_t Save();
    void DeletePresetFile();

    const std::string& GetName() const { return fName; }
    const CFileSpec& GetFileSpec() const { return fFileSpec; }
    bool IsFactory() const { return fIsFactory != 0; }

private:
    std::string fName;
    CFileSpec fFileSpec;
    int32_t fIsFactory = 1;
    std::unique_ptr<CKeyCoder> fContent;
};

class CPresetHandler {
public:
    // Lists the category's factory presets, then the user's (making the user folder when
    // missing); each folder in name order.
    explicit CPresetHandler(const std::string& category);
    CPresetHandler(const CPresetHandler&) = delete;
    CPresetHandler& operator=(const CPresetHandler&) = delete;
    virtual ~CPresetHandler();

    // The factory presets (indices below the factory count) or the user's, in list order; the
    // handler keeps them.
    std::vector<CPresetItem*> GetPresets(bool factory) const;
    // The content of the preset at the index; null for an index outside the list or a file
    // that cannot be read.
    CKeyCoder* GetPresetContent(int32_t index);
    // The first preset of the name in list order, factory presets first; null for none.
    CPresetItem* FindPreset(const std::string& name) const;
    // Saves the content as a new user preset under the name, cleaned for a file name and made
    // different from every user preset's (the first free "<name>#n"); answers its index, the
    // last. The handler owns the content from then on. -1, with nothing listed and the content
    // still the caller's, when no name is left or the file cannot be written.
    int32_t AddPreset(const std::string& name, CKeyCoder* content);
    // Replaces and saves the content of a user preset: 0, the save's failure, or
    // kErrInvalidArgument for a factory preset, an index past the end or no content (the
    // caller then keeps the content).
    int32_t ReplacePreset(int32_t index, CKeyCoder* content);
    // Removes a user preset and its file; factory presets and indices past the end are ignored.
    void DeletePreset(int32_t index);
    void DeletePresetByName(const std::string& name);

    const std::string& GetCategory() const { return fCategory; }
    int32_t GetPresetCount() const { return int32_t(fItems.size()); }
    int32_t GetFactoryCount() const { return fFactoryCount; }

private:
    // "Settings/<category>" in the resources (factory) or application-support folder; empty
    // while that folder is unknown.
    CFileSpec GetFolderSpec(bool factory) const;
    void AppendFolder(const CFileSpec& folder, int32_t isFactory);

    std::string fCategory;
    std::vector<std::unique_ptr<CPresetItem>> fItems;   // factory presets first
    int32_t fFactoryCount = 0;
};
