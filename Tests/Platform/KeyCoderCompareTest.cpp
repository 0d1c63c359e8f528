/*
 * Checks how CKeyCoderMac compares two sets of keyed values: the result code, the list of
 * differing paths and the log text. Short helpers build the values, Coder wraps a dictionary into
 * a key coder, and CompareDump is then called on one coder with the other as argument. A table
 * covers the outcomes, a coder that notes its lookups shows how far the walk goes, and the last
 * test compares the log line by line. Logging hangs on a key in the global debug manager, so one
 * has to be installed before SetLogging is called.
 */
#include "InstalledDebugManager.h"
#include "LogCapture.h"
#include "MemoryKeyCoder.h"
#include "UKeyCoderMac.h"
#include "UPlistValue.h"

#include <gtest/gtest.h>

#include <memory>

namespace {
using V = CPlistValue;

V I(int64_t value) { return V::Integer(value); }
V R(double value) { return V::Real(value); }
V S(const char* text) { return V::String(std::string_view(text)); }
V B(bool value) { return V::Boolean(value); }
V Day(int32_t day) { return V::Date(sPlistDateFields{2020, 1, day, 3, 4, 5}); }
V Bytes(std::initializer_list<uint8_t> bytes) { return V::Data(tPlistData(bytes)); }
V List(std::initializer_list<V> values) { return V::Array(std::make_shared<tPlistArray>(values)); }
V Rec(tPlistDictionary entries) { return V::Dictionary(std::make_shared<tPlistDictionary>(std::move(entries))); }

CKeyCoderMac Coder(tPlistDictionary entries)
{
    return CKeyCoderMac(std::make_shared<tPlistDictionary>(std::move(entries)));
}

// A coder that notes every key whose value is asked for.
class CWatchedCoder : public CKeyCoderMac {
public:
    using CKeyCoderMac::CKeyCoderMac;
    // Sees only what CompareDump fetches through this virtual call. The key is noted before the
    // lookup, so keys that are absent count too.
    CPlistValue CopyValue(const std::string& key) const override
    {
        fAsked.push_back(key);
        return CKeyCoderMac::CopyValue(key);
    }
    mutable std::vector<std::string> fAsked;
};

// Turning logging off removes the key instead of setting it to 0, which brings back the state in
// which it was never set.
void SetLogging(bool on)
{
    std::string name = "debugKeyCoder";
    if (on)
        gDebugManager->SetKey(name, false, 1);
    else
        gDebugManager->RemoveKey(name, false);
}
}   // namespace

TEST(CompareDump, OutcomesWithAndWithoutAList)
{
    CInstalledDebugManager<> installed;
    const tPlistDictionary setting = {
        {"Name", S("a")}, {"Count", I(3)}, {"Exposure", R(0.5)}, {"On", B(true)}, {"Taken", Day(2)},
        {"Crop", Rec({{"Left", I(1)}})}, {"Points", List({R(1), R(2)})}, {"Thumbnail", Bytes({1, 2})},
    };
    // A result of 0 means equal, 1 a difference, -1 a key missing on either side and -2 values
    // that cannot be compared; when several apply, 1 outweighs -1 and -1 outweighs -2. In the
    // list, 0: marks a path that differs or cannot be compared and 2: a key only the other side
    // has, while a key only this side has changes the result alone. Paths join nested keys with a
    // dot and leave out array positions, as in 0:L.v.
    const struct {
        const char* fWhat;
        tPlistDictionary fThis, fThat;
        std::vector<std::string> fExcluded;
        int16_t fResult;
        std::vector<std::string> fDifferences;
    } cases[] = {
        {"equal records", setting, setting, {}, 0, {}},
        {"an integer and a real of one value", {{"n", I(1)}}, {{"n", R(1)}}, {}, 0, {}},
        {"extra key on the other side", {{"a", I(1)}}, {{"a", I(1)}, {"z", I(2)}}, {}, -1, {"2:z"}},
        {"extra key on this side", {{"a", I(1)}, {"z", I(2)}}, {{"a", I(1)}}, {}, -1, {}},
        {"one integer differs", {{"a", I(1)}, {"n", I(1)}}, {{"a", I(1)}, {"n", I(2)}}, {}, 1, {"0:n"}},
        {"the same key left out", {{"a", I(1)}, {"n", I(1)}}, {{"a", I(1)}, {"n", I(2)}}, {"n"}, 0, {}},
        {"values of different kinds", {{"n", I(1)}}, {{"n", S("1")}}, {}, 1, {}},
        {"first record of an array differs", {{"L", List({Rec({{"v", I(1)}}), Rec({{"v", I(2)}})})}},
         {{"L", List({Rec({{"v", I(9)}}), Rec({{"v", I(2)}})})}}, {}, 1, {"0:L.v"}},
        {"arrays of different lengths", {{"A", List({I(1), I(2)})}}, {{"A", List({I(1)})}}, {}, 1, {"0:A"}},
        {"array elements of different kinds", {{"A", List({I(1)})}}, {{"A", List({S("1")})}}, {}, 1, {"0:A"}},
        {"byte blocks never differ", {{"D", Bytes({1, 2})}}, {{"D", Bytes({3})}}, {}, 0, {}},
        {"dates differ", {{"d", Day(1)}}, {{"d", Day(2)}}, {}, 1, {"0:d"}},
        {"a nested path left out",
         {{"Name", S("x")}, {"ImageDescription", Rec({{"streamableVersion", I(1)}, {"Name", S("a")}})}},
         {{"Name", S("y")}, {"ImageDescription", Rec({{"streamableVersion", I(2)}, {"Name", S("a")}})}},
         {"Name", "ImageDescription.streamableVersion"}, 0, {}},
        {"a top-level exclusion does not reach nested keys",
         {{"ImageDescription", Rec({{"streamableVersion", I(1)}, {"Name", S("a")}})}},
         {{"ImageDescription", Rec({{"streamableVersion", I(2)}, {"Name", S("b")}})}},
         {"Name", "ImageDescription.streamableVersion"}, 1, {"0:ImageDescription.Name"}},
        {"values that cannot be compared", {{"u", List({V()})}}, {{"u", List({V()})}}, {}, -2, {"0:u"}},
        {"a missing key outweighs them, after", {{"a", List({V()})}, {"b", I(1)}}, {{"a", List({V()})}}, {}, -1,
         {"0:a"}},
        {"and before", {{"a", I(1)}, {"b", List({V()})}}, {{"b", List({V()})}}, {}, -1, {"0:b"}},
        {"a difference outweighs missing keys", {{"a", I(1)}, {"n", I(1)}}, {{"n", I(2)}, {"z", I(0)}}, {}, 1,
         {"0:n", "2:z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        const CKeyCoderMac mine = Coder(c.fThis);
        const CKeyCoderMac theirs = Coder(c.fThat);
        // The entry already in the list shows that CompareDump adds to it and does not clear it;
        // it is taken out before the comparison.
        std::vector<std::string> differences{"kept"};
        EXPECT_EQ(mine.CompareDump(theirs, &c.fExcluded, "Loaded", "Current", &differences, ""), c.fResult);
        differences.erase(differences.begin());
        EXPECT_EQ(differences, c.fDifferences);
        // Without a list the walk may end early, yet the result has to be the same.
        EXPECT_EQ(mine.CompareDump(theirs, &c.fExcluded, "", "", nullptr, ""), c.fResult);
    }
    EXPECT_TRUE(TakeLogEntries().empty());          // nothing is logged without the key

    // A key coder of another class cannot be compared and gives -2; null labels, lists and path
    // have to be accepted as well.
    CMemoryKeyCoder foreign;
    EXPECT_EQ(Coder(setting).CompareDump(foreign, nullptr, nullptr, nullptr, nullptr, nullptr), -2);
}

// Without a list and without logging, the first difference ends the walk.
TEST(CompareDump, StopsAtTheFirstDifferenceWhenNobodyListens)
{
    CInstalledDebugManager<> installed;
    const tPlistDictionary those = {{"a", I(2)}, {"b", I(1)}, {"c", I(1)}};
    CWatchedCoder mine(std::make_shared<tPlistDictionary>(tPlistDictionary{{"a", I(1)}, {"b", I(1)}, {"c", I(1)}}));
    EXPECT_EQ(mine.CompareDump(Coder(those), nullptr, "", "", nullptr, ""), 1);
    EXPECT_EQ(mine.fAsked, std::vector<std::string>{"a"});

    mine.fAsked.clear();
    // With a list the walk covers everything: one pass over this coder's keys, then one over the
    // other's to find keys that are missing here.
    std::vector<std::string> differences;
    EXPECT_EQ(mine.CompareDump(Coder(those), nullptr, "", "", &differences, ""), 1);
    EXPECT_EQ(mine.fAsked, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));   // both passes

    mine.fAsked.clear();
    // Logging alone, with no list, is enough to keep the walk going: 3 keys in 2 passes make 6
    // lookups.
    SetLogging(true);
    EXPECT_EQ(mine.CompareDump(Coder(those), nullptr, "", "", nullptr, ""), 1);
    EXPECT_EQ(mine.fAsked.size(), 6u);
    SetLogging(false);
}

TEST(CompareDump, LogsEveryDifferenceUnderItsKey)
{
    CInstalledDebugManager<> installed;
    SetLogging(true);
    TakeLogEntries();
    const CKeyCoderMac loaded = Coder({{"A", List({I(1), I(2)})}, {"b", B(true)}, {"d", Day(2)}, {"extra", I(1)},
                                       {"n", I(1)}, {"s", S("x")}, {"u", List({V()})}});
    const CKeyCoderMac current = Coder({{"A", List({I(1)})}, {"b", B(false)}, {"d", Day(3)}, {"more", I(1)},
                                        {"n", R(2.5)}, {"s", S("y")}, {"u", List({V()})}});
    EXPECT_EQ(loaded.CompareDump(current, nullptr, "Loaded", "Current", nullptr, ""), 1);
    // Entries follow the key order of this coder; more comes last because only the second pass
    // finds it. Integers are printed as reals, and arrays of different length by their counts
    // alone.
    EXPECT_EQ(TakeLogEntries(), (std::vector<std::string>{
                                    "     difference   - 0:A :: Loaded = 2 items, Current = 1 items",
                                    "     difference   - 0:b :: Loaded = true, Current = false",
                                    "     difference   - 0:d :: Loaded = 2020.1.2 3:4:5.000000, "
                                    "Current = 2020.1.3 3:4:5.000000",
                                    "     missing key  - extra",
                                    "     difference   - 0:n :: Loaded = 1.000000, Current = 2.500000",
                                    "     difference   - 0:s :: Loaded = x, Current = y",
                                    "     unknown type - 0:u",
                                    "     missing key  - 2:more",
                                }));
    // The null first label is printed as this and the empty second one as that.
    EXPECT_EQ(Coder({{"n", I(1)}}).CompareDump(Coder({{"n", I(2)}}), nullptr, nullptr, "", nullptr, nullptr), 1);
    EXPECT_EQ(TakeLogEntries(),
              std::vector<std::string>{"     difference   - 0:n :: this = 1.000000, that = 2.000000"});
    SetLogging(false);
}
