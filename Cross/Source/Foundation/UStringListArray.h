#pragma once
// A persistent set of named lists of 8-bit strings. Names are found regardless of ASCII case;
// the keyed form holds one string array per non-empty list and "Keylist" with their names.
#include "UStreamable.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CStringListArray : public CStreamable {
public:
    using tStringList = std::vector<std::string>;

    CStringListArray() = default;
    ~CStringListArray() override;

    void Clear();
    // Every name, in byte order.
    void GetNames(tStringList& names) const;
    int32_t GetCount() const { return int32_t(fLists.size()); }
    // The list of that name, else of the first stored name that equals it with ASCII letters
    // lower-cased (in name order); null when none. After an inexact search `name` is left
    // lower-cased. The stored spelling goes to `storedName` when one is given.
    const tStringList* FindList(std::string& name, std::string* storedName) const;
    // Replaces the strings of a list found by FindList, keeping its spelling, or adds a list.
    void SetList(const std::string& name, const tStringList& strings);
    void RemoveList(const std::string& name);

    // Only the base's version byte travels in the stream form.
    int16_t Encode(CKeyCoder& coder) const override;
    int16_t Decode(CKeyCoder& coder) override;

private:
    std::map<std::string, tStringList> fLists;
};
