#include "UOutputPreset.h"

#include "UKeyCoder.h"
#include "UUnicodeString.h"

COutputPreset::COutputPreset() = default;

COutputPreset::COutputPreset(const std::string& name, int32_t outputFormat, int32_t qualityFactor, int32_t ppi,
                             int32_t sizeRestriction, double maxWidth, double maxHeight, double percentage,
                             const std::string& outputProfile)
    : fName(name),
      fOutputFormat(outputFormat),
      fQualityFactor(qualityFactor),
      fPPI(ppi),
      fSizeRestriction(sizeRestriction),
      fMaxWidth(maxWidth),
      fMaxHeight(maxHeight),
      fPercentage(percentage),
      fOutputProfile(outputProfile),
      fFactoryID(0)
{
}

COutputPreset::~COutputPreset() = default;

int16_t COutputPreset::Encode(CKeyCoder& coder) const
{
    coder.PutInt(kHeaderKey, 1);
    coder.PutUnicodeString("Name", Utf8ToUnicode(fName));
    coder.PutInt("FactoryID", fFactoryID);
    coder.PutInt("Version", fVersion);
    coder.PutBool("Locked", fLocked);
    coder.PutUnicodeString("OutputProfile", Utf8ToUnicode(fOutputProfile));
    coder.PutInt("OutputFormat", fOutputFormat);
    coder.PutInt("PPI", fPPI);
    coder.PutInt("QualityFactor", fQualityFactor);
    coder.PutInt("SizeRestriction", fSizeRestriction);
    coder.PutDouble("MaxWidth", fMaxWidth);
    coder.PutDouble("MaxHeight", fMaxHeight);
    coder.PutDouble("Percentage", fPercentage);
    return 0;
}

int16_t COutputPreset::Decode(CKeyCoder& coder)
{
    if (!coder.HasKey(kHeaderKey) && !coder.HasKey("SizeRestriction"))
        return -1;
    fName = UnicodeToUtf8(coder.GetUnicodeString("Name"));
    fFactoryID = coder.GetInt("FactoryID");
    fVersion = coder.GetInt("Version");
    fLocked = coder.GetBool("Locked");
    fOutputProfile = UnicodeToUtf8(coder.GetUnicodeString("OutputProfile"));
    fOutputFormat = coder.GetInt("OutputFormat");
    fPPI = coder.GetInt("PPI");
    fQualityFactor = coder.GetInt("QualityFactor");
    fSizeRestriction = coder.GetInt("SizeRestriction");
    fMaxWidth = coder.GetDouble("MaxWidth");
    fMaxHeight = coder.GetDouble("MaxHeight");
    fPercentage = coder.GetDouble("Percentage");
    fJobPerFile = false;
    return 0;
}
