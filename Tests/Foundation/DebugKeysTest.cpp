#include "InstalledDebugManager.h"
#include "UDebugManager.h"
#include "UStringListArray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
const std::string kPad = "     ";

// Every pending entry of a manager, taken into its log list.
std::vector<std::string> Pending(CDebugManager& manager)
{
    std::vector<std::string> entries;
    for (int32_t index; (index = manager.TakePendingEntry()) >= 0;)
        entries.push_back(manager.GetLogEntry(index));
    return entries;
}

void Set(CDebugManager& manager, const char* key, double value)
{
    std::string name = key;
    manager.SetKey(name, false, value);
}

// A manager whose console help is scripted: it records what the listing asks of it, and holds
// help entries when a test gives it some.
class CHelpedManager : public CDebugManager {
public:
    using CDebugManager::CDebugManager;
    int16_t CommandHelp(const std::string& command, const std::string& qualifiers, const std::string& name,
                        const std::string& secondName) override
    {
        fHelpCalls.push_back(command + "|" + qualifiers + "|" + name + "|" + secondName);
        return 1;
    }
    void AddHelp(const std::string& name, const std::vector<std::string>& lines)
    {
        if (!fHelp)
            fHelp = std::make_unique<CStringListArray>();
        fHelp->SetList(name, lines);
    }
    std::vector<std::string> fHelpCalls;
};
}   // namespace

TEST(DebugKeys, IntegerValuesRoundHalfAwayFromZero)
{
    CInstalledDebugManager<> installed;
    CDebugManager& manager = installed.fManager;
    const struct { double fValue; int32_t fInt; } cases[] = {
        {2.5, 3}, {-2.5, -3}, {0.4, 0}, {-0.4, 0}, {0, 0}, {1.49, 1}, {-1.5, -2},
        {1e20, std::numeric_limits<int32_t>::max()},    // clamped, not undefined
        {-1e20, std::numeric_limits<int32_t>::min()},
        {std::nan(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fValue);
        Set(manager, "Tune", c.fValue);
        EXPECT_EQ(manager.GetKeyIntValue("TUNE"), c.fInt);
        int32_t value = 77;
        EXPECT_TRUE(manager.GetKeyInt("tune", value));
        EXPECT_EQ(value, c.fInt);
        EXPECT_TRUE(manager.GetKeyInteger("tune", value));
        double stored = 0;
        int32_t count = 0;
        manager.GetKeyInfo("tune", false, stored, count);
        EXPECT_EQ(count, 3);
    }
    int32_t untouched = 77;
    EXPECT_FALSE(manager.GetKeyInt("absent", untouched));
    EXPECT_EQ(untouched, 77);
    EXPECT_EQ(manager.GetKeyIntValue("absent"), 0);

    // HasKey neither counts nor confuses active and default keys.
    EXPECT_TRUE(manager.HasKey("TUNE", false));
    EXPECT_FALSE(manager.HasKey("tune", true));
    double stored = 0;
    int32_t count = 0;
    manager.GetKeyInfo("tune", false, stored, count);
    EXPECT_EQ(count, 3);

    EXPECT_EQ(debugValue[36], 1);
    for (int32_t i = 0; i < kDebugValueCount; ++i)
        EXPECT_EQ(debugValue[i], i == 36 ? 1 : 0) << i;
}

TEST(DebugKeys, ListingsAndTheirErrors)
{
    CInstalledDebugManager<CHelpedManager> installed;
    CHelpedManager& manager = installed.fManager;
    EXPECT_EQ(manager.ListKeys("list", "a", "", ""), 0);
    EXPECT_EQ(Pending(manager), std::vector<std::string>{kPad + "No active keys!"});

    Set(manager, "Alpha", 1);
    Set(manager, "Beta", 2.5);
    Set(manager, "Gamma", -3);
    Set(manager, "AutoSave", 0);
    manager.IsKeySet("beta");
    manager.IsKeySet("beta");
    const std::string alpha = kPad + "alpha" + std::string(25, ' ') + "1";
    const std::string beta = kPad + "beta" + std::string(26, ' ') + "2,5" + std::string(17, ' ') + "   Ref count: 2";
    const std::string gamma = kPad + "gamma" + std::string(25, ' ') + "-3";
    const std::string autoSave = kPad + "autosave";

    const struct {
        const char* fQualifiers;
        const char* fName;
        const char* fSecondName;
        int16_t fResult;
        std::vector<std::string> fEntries;
    } cases[] = {
        {"a", "", "", 1, {alpha, autoSave, beta, gamma}},
        {"", "", "", 1, {alpha, autoSave, beta, gamma}},
        {"", "BETA", "", 1, {beta}},
        {"", "gamma", "alpha", 1, {alpha, gamma}},          // a name and its second name
        {"", "alpha", "beta", 1, {alpha, beta}},            // a range leaves out the switches
        {"l", "a", "", 1, {alpha, beta, gamma}},
        {"l", "zz", "ph", 1, {alpha}},
        {"r", "", "", 1, {beta}},
        {"ar", "", "", 1, {beta}},
        {"r", "alpha", "", 0, {kPad + "No keys found!"}},
        {"", "autosave", "", 0, {kPad + "No keys found!"}},
        {"x", "abc", "", 0, {kPad + "Invalid qualifier! : list -x abc"}},
        {"a", "abc", "", 0, {kPad + "Invalid qualifier! : list -a abc"}},
        {"cr", "", "", 0, {kPad + "Invalid qualifier! : list -cr"}},
        {"al", "", "", 0, {kPad + "Invalid qualifier! : list -al"}},
        {"l", "", "x", 0, {kPad + "Name missing! : list -l x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fQualifiers) + " " + c.fName + " " + c.fSecondName);
        EXPECT_EQ(manager.ListKeys("list", c.fQualifiers, c.fName, c.fSecondName), c.fResult);
        EXPECT_EQ(Pending(manager), c.fEntries);
    }
    std::string name = "beta";
    manager.RemoveKey(name, false);
    EXPECT_EQ(manager.ListKeys("list", "ar", "", ""), 0);
    EXPECT_EQ(Pending(manager), std::vector<std::string>{kPad + "No active keys referred!"});

    // "c" hands the request to the help on commands.
    EXPECT_EQ(manager.ListKeys("list", "c", "", ""), 1);
    EXPECT_EQ(manager.ListKeys("list", "ac", "", ""), 1);
    EXPECT_EQ(manager.ListKeys("list", "cl", "Se", "x"), 1);
    EXPECT_EQ(manager.ListKeys("list", "c", "set", ""), 1);
    EXPECT_EQ(manager.fHelpCalls, (std::vector<std::string>{"list|csa||", "list|csa||", "list|csl|se|x", "list|cs|set|"}));

    manager.ReportCommandError("", "", "", "", "");
    manager.ReportCommandError("Unknown command!", "frob", "", "a", "b");
    EXPECT_EQ(Pending(manager), (std::vector<std::string>{kPad + "Invalid command! : cmd??",
                                                          kPad + "Unknown command! : frob a b"}));
}

TEST(DebugKeys, KeyEditorTables)
{
    CInstalledDebugManager<CHelpedManager> installed;
    CHelpedManager& manager = installed.fManager;
    Set(manager, "Beta", 2);
    Set(manager, "AutoSave", 1);
    Set(manager, "Other", 5);
    manager.IsKeySet("beta");
    const sDebugKey marker{CDebugManager::kMarkerValue, 0};
    const auto equal = [](const std::map<std::string, sDebugKey>& table,
                          const std::map<std::string, std::pair<double, int32_t>>& expected) {
        std::map<std::string, std::pair<double, int32_t>> got;
        for (const auto& [name, key] : table)
            got[name] = {key.fValue, key.fCount};
        EXPECT_EQ(got, expected);
    };

    // The active keys, filtered by name; no help is needed for them.
    equal(manager.GetKeyTable("", false, false, true),
          {{"autosave", {marker.fValue, 0}}, {"beta", {2, 1}}, {"other", {5, 0}}});
    equal(manager.GetKeyTable("ET", false, true, true), {});    // topics need the help
    equal(manager.GetKeyTable("ET", false, false, true), {{"beta", {2, 1}}});

    manager.AddHelp("Beta", {"tuning of the beta stage", "line"});
    manager.AddHelp("Unset", {"beta topic"});
    manager.AddHelp("autosave", {"switch"});
    manager.AddHelp("#set", {"command", "sets a key"});
    manager.AddHelp("#list", {"command", "lists keys"});
    equal(manager.GetKeyTable("S", true, false, false), {{"list", {marker.fValue, 0}}, {"set", {marker.fValue, 0}}});
    equal(manager.GetKeyTable("", false, false, false),
          {{"Beta", {2, 1}}, {"Unset", {marker.fValue, 0}}, {"autosave", {marker.fValue, 0}}});
    equal(manager.GetKeyTable("beta", false, true, true), {{"Beta", {2, 1}}});
    equal(manager.GetKeyTable("beta", false, true, false), {{"Beta", {2, 1}}, {"Unset", {marker.fValue, 0}}});
    equal(manager.GetKeyTable("", false, true, false),
          {{"Beta", {2, 1}}, {"Unset", {marker.fValue, 0}}, {"autosave", {marker.fValue, 0}}});
}
