/*
 * Checks a set of named string lists in memory, in its keyed form and in its stream form. The
 * keyed form stores the names of the lists under "Keylist" and each list under its own name, and
 * decoding it replaces what the set held. The stream form carries the version alone, so only the
 * keyed form can bring lists back. Lookups ignore case but keep the spelling a list was first
 * stored with.
 */
#include "MemoryKeyCoder.h"
#include "UStream.h"
#include "UStringListArray.h"

#include <gtest/gtest.h>

namespace {
using tList = CStringListArray::tStringList;

tList StringArray(const CKeyCoder& coder, const char* key)
{
    // The first call passes no buffer and only learns the count, the second fills the strings. The
    // vector must have its full size before its data pointer is handed over.
    uint64_t count = 0;
    coder.GetStringArray(key, nullptr, count);
    tList strings(count);
    coder.GetStringArray(key, strings.data(), count);
    return strings;
}
}   // namespace

TEST(StringListArray, KeyedFormRoundTrip)
{
    CStringListArray lists;
    lists.SetList("commands", {"list", "set"});
    lists.SetList("Keys", {"nosimd"});
    lists.SetList("topics", {});                   // empty lists are not written

    CMemoryKeyCoder coder;
    EXPECT_EQ(lists.Encode(coder), 0);
    // Names are expected in byte order, where capitals come before small letters, so "Keys"
    // precedes "commands" although it was set later.
    EXPECT_EQ(coder.GetKeys(), (std::vector<std::string>{"Keylist", "Keys", "commands"}));
    EXPECT_EQ(StringArray(coder, "Keylist"), (tList{"Keys", "commands"}));
    EXPECT_EQ(StringArray(coder, "commands"), (tList{"list", "set"}));

    CStringListArray read;
    // This list must be gone after decoding, which proves that Decode replaces the set instead of
    // adding to it.
    read.SetList("stale", {"x"});
    EXPECT_EQ(read.Decode(coder), 0);
    tList names;
    read.GetNames(names);
    EXPECT_EQ(names, (tList{"Keys", "commands"}));
    std::string name = "commands";
    ASSERT_NE(read.FindList(name, nullptr), nullptr);
    EXPECT_EQ(*read.FindList(name, nullptr), (tList{"list", "set"}));
}

TEST(StringListArray, KeyedFormOfEmptySets)
{
    CStringListArray empty;
    CMemoryKeyCoder nothing;
    empty.Encode(nothing);
    EXPECT_TRUE(nothing.GetKeys().empty());

    // A set without lists writes no key at all, but one that holds only empty lists still writes
    // an empty "Keylist". The key thus tells an encoded set from none.
    CStringListArray onlyEmpty;
    onlyEmpty.SetList("topics", {});
    CMemoryKeyCoder marker;
    onlyEmpty.Encode(marker);
    EXPECT_EQ(marker.GetKeys(), std::vector<std::string>{"Keylist"});
    EXPECT_TRUE(StringArray(marker, "Keylist").empty());

    // Without "Keylist" the coder holds no set, whatever else it has.
    CMemoryKeyCoder unmarked;
    const std::string strings[] = {"a"};
    unmarked.PutStringArray("commands", strings, 1);
    CStringListArray read;
    read.SetList("stale", {"x"});
    // Decoding still clears the set when the marker is absent, so "stale" does not survive.
    read.Decode(unmarked);
    EXPECT_EQ(read.GetCount(), 0);
}

TEST(StringListArray, NamesAreFoundRegardlessOfCase)
{
    CStringListArray lists;
    lists.SetList("help", {"one"});

    // FindList may rewrite the name it is given, so it needs a variable of the caller's own and
    // not a literal.
    std::string name = "HELP";
    std::string stored;
    const tList* found = lists.FindList(name, &stored);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, tList{"one"});
    EXPECT_EQ(stored, "help");
    EXPECT_EQ(name, "help");                        // an inexact search leaves it lower-cased

    lists.SetList("Help", {"two"});                 // replaces, keeping the stored spelling
    tList names;
    lists.GetNames(names);
    EXPECT_EQ(names, tList{"help"});
    name = "help";
    EXPECT_EQ(*lists.FindList(name, nullptr), tList{"two"});

    // Removal ignores case too, and a name that is not there is passed over.
    lists.RemoveList("HeLp");
    lists.RemoveList("absent");
    EXPECT_EQ(lists.GetCount(), 0);
}

TEST(StringListArray, StreamFormIsTheVersionByte)
{
    CStringListArray lists;
    lists.SetList("help", {"one"});
    uint8_t block[16] = {};
    CStreamDirectMemory stream(block, sizeof block);
    lists.WriteTo(stream);
    EXPECT_EQ(stream.GetPosition(), 1u);
    EXPECT_EQ(block[0], 1);

    stream.SetPosition(0);
    EXPECT_TRUE(lists.ReadFrom(stream));
    // The count is still 1 because reading consumes the version byte and leaves the lists in
    // memory alone.
    EXPECT_EQ(lists.GetCount(), 1);
}
