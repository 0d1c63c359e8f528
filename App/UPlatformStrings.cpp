/*
 * Converts text, paths and version numbers between Qt strings and the engine's types. UTF-16
 * crosses as code units, while UTF-8 is decoded and encoded by Qt. Both path conversions go
 * through an sFSRef and give an empty result when none can be made. Catalogue lookups read the
 * global gMessageFactory and come back empty while it is null.
 */
#include "UPlatformStrings.h"

#include "UFileReferencePersistentMac.h"
#include "UMessageFactory.h"

#include <vector>

tUnicodeString UnicodeStringFromNSString(const QString& text)
{
    // The length is passed explicitly, so a null character inside the text does not end it.
    return tUnicodeString(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
}

QString NSStringFromUnicodeString(const tUnicodeString& text)
{
    return QString(reinterpret_cast<const QChar*>(text.data()), qsizetype(text.size()));
}

QString NSStringFromString(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

CFileSpec FileSpecFromNSString(const QString& path)
{
    const std::string utf8 = path.toStdString();
    sFSRef ref;
    if (utf8.empty() || !MakeFSRef(CFileSpec(utf8.c_str()), ref, false))
        return CFileSpec();
    return FileSpecFromFSRef(ref);
}

QString NSStringFromFileSpec(const CFileSpec& fileSpec)
{
    sFSRef ref;
    if (fileSpec.GetPath().empty() || !MakeFSRef(fileSpec, ref, false))
        return QString();
    return NSStringFromString(ref.fPath);
}

QString LocalizedNSString(const std::string& key, int32_t index)
{
    // Without a catalogue the result is empty but not null, so isNull() is false.
    return gMessageFactory ? NSStringFromString(gMessageFactory->GetString(key, index)) : QString("");
}

QString ScriptNSString(const QString& script, const QStringList& arguments)
{
    std::vector<std::string> values;
    values.reserve(size_t(arguments.size()));
    for (const QString& argument : arguments)
        values.push_back(argument.toStdString());
    return NSStringFromString(CMessageFactory::ExpandScript(script.toStdString(), values));
}

QStringList LocalizedNSStringArray(const QString& prefix)
{
    QStringList texts;
    if (!gMessageFactory)
        return texts;
    const tUnicodeString base = UnicodeStringFromNSString(prefix) + u"#";
    for (int32_t n = 0;; ++n) {
        const tUnicodeString key = base + Utf8ToUnicode(std::to_string(n));
        // The user's language first, then English; quietly, as the first missing key ends the list.
        tUnicodeString text;
        // English is used only while text is still empty, so an empty preferred entry falls back
        // just like a missing one.
        for (const tLocalizableTable* table : {&gMessageFactory->GetPreferredTable(), &gMessageFactory->GetEnglishTable()})
            if (const auto found = table->find(key); text.empty() && found != table->end())
                text = found->second;
        // A text equal to its own key counts as missing. With #0, #1 and #3 present the list holds
        // two texts, as the gap at #2 ends it.
        if (text.empty() || text == key)
            return texts;
        texts.append(NSStringFromUnicodeString(text));
    }
}

int32_t VersionNumberFromString(const QString& version)
{
    const QStringList components = version.split(u'.');
    // Unsigned, so that a text of many components wraps instead of overflowing.
    uint64_t value = 0;
    for (const QString& component : components) {
        bool number = false;
        const qulonglong part = component.toULongLong(&number);
        value = value * 100 + (number ? part : 0);
    }
    // Two components get the missing third: "10.4" goes 10, 1004, then 100400, level with
    // "10.4.0". A lone "10" stays 10.
    if (components.size() == 2)
        value *= 100;
    return int32_t(value);
}
