/*
 * Keeps string lists in a map sorted by name and moves them to and from a key coder. SetList and
 * RemoveList both go through FindList, so they act on the stored spelling whatever case the caller
 * used. Encode and Decode work on the map directly and compare names exactly.
 */
#include "UStringListArray.h"

#include "UKeyCoder.h"
#include "UStringHelpers.h"

namespace {
constexpr const char* kKeylist = "Keylist";
}   // namespace

CStringListArray::~CStringListArray()
{
    Clear();
}

void CStringListArray::Clear()
{
    fLists.clear();
}

void CStringListArray::GetNames(tStringList& names) const
{
    names.clear();
    for (const auto& entry : fLists)
        names.push_back(entry.first);
}

const CStringListArray::tStringList* CStringListArray::FindList(std::string& name, std::string* storedName) const
{
    // The exact spelling is tried first, so it wins over an earlier name that differs only in
    // case; only a miss pays for the scan of the whole map.
    auto found = fLists.find(name);
    if (found == fLists.end()) {
        name = LowerCaseAscii(name);
        for (found = fLists.begin(); found != fLists.end(); ++found)
            if (LowerCaseAscii(found->first) == name)
                break;
    }
    if (found == fLists.end())
        return nullptr;
    if (storedName)
        *storedName = found->first;
    return &found->second;
}

void CStringListArray::SetList(const std::string& name, const tStringList& strings)
{
    // FindList may lower-case its argument, so it gets a copy and `name` keeps the caller's
    // spelling for a new list. With "Fonts" stored, setting "FONTS" replaces the strings under
    // "Fonts".
    std::string search = name;
    std::string stored;
    fLists[FindList(search, &stored) ? stored : name] = strings;
}

void CStringListArray::RemoveList(const std::string& name)
{
    std::string search = name;
    std::string stored;
    if (FindList(search, &stored))
        fLists.erase(stored);
}

int16_t CStringListArray::Encode(CKeyCoder& coder) const
{
    if (fLists.empty())
        return 0;
    tStringList names;
    for (const auto& [name, strings] : fLists) {
        // An empty list is left out of the names too, so it does not come back after Decode.
        if (strings.empty())
            continue;
        coder.PutStringArray(name.c_str(), strings.data(), strings.size());
        names.push_back(name);
    }
    coder.PutStringArray(kKeylist, names.data(), names.size());
    return 0;
}

// Every string array of the coder becomes a list; "Keylist" only marks a stored set, its names
// are not consulted.
int16_t CStringListArray::Decode(CKeyCoder& coder)
{
    // Clearing comes before the marker test, so a coder without "Keylist" leaves the set empty
    // instead of keeping the old lists.
    Clear();
    if (!coder.HasKey(kKeylist))
        return 0;
    for (const std::string& key : coder.GetKeys()) {
        if (key == kKeylist)
            continue;
        uint64_t count = 0;
        // With no buffer this call only asks for the count, which sizes the vector for the second
        // call.
        coder.GetStringArray(key.c_str(), nullptr, count);
        if (count == 0)
            continue;
        tStringList strings(count);
        coder.GetStringArray(key.c_str(), strings.data(), count);
        strings.resize(count);
        fLists[key] = std::move(strings);
    }
    return 0;
}
