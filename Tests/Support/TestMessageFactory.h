#pragma once
// A catalogue for tests, installed as the global one while it lives: texts put straight into its
// tables or read from the strings files it is pointed at, questions answered by the
// user-interface service (no while there is none), alerts recorded, dates left empty.
#include "UFileReference.h"
#include "UMessageFactory.h"
#include "UProgress.h"
#include "UUserInterface.h"

#include <string>
#include <vector>

class CTestMessageFactory : public CMessageFactory {
public:
    explicit CTestMessageFactory(std::string separator = ".") : fSeparator(std::move(separator))
    {
        gMessageFactory = this;
    }
    ~CTestMessageFactory() override { gMessageFactory = nullptr; }

    void AddText(const std::string& key, const std::string& text, bool preferred = false)
    {
        (preferred ? fPreferredTable : fEnglishTable)[Utf8ToUnicode(key)] = Utf8ToUnicode(text);
    }

    void ShowAlertText(const std::string& text) override { fAlerts.push_back(text); }
    bool ConfirmText(const std::string& question) override
    {
        fQuestions.push_back(question);
        return gUserInterface && gUserInterface->Confirm(question);
    }
    CProgress* NewProgress() override { return new CProgress; }
    tUnicodeString FormatDateUnicode(const CDateTime*, int32_t, int32_t, const tUnicodeString&) override { return {}; }
    std::string FormatDate(const CDateTime*, int32_t, int32_t, const std::string&) override { return {}; }
    std::string GetDecimalSeparator() const override { return fSeparator; }
    CFileSpec GetStringsFileSpec(bool preferred) override
    {
        return CFileSpec((preferred ? fPreferredFile : fEnglishFile).c_str(), CFileSpec::kAccessReadOnly);
    }

    std::string fSeparator;
    std::string fEnglishFile, fPreferredFile;   // empty: no file
    std::vector<std::string> fAlerts, fQuestions;
};
