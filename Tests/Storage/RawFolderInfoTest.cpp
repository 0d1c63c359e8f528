// A folder's job name and selection: the selection operations and the keyed form, read and
// written by python3's plistlib as well.
#include "ExternalProgram.h"
#include "RawDocumentSupport.h"
#include "UKeyCoderMac.h"
#include "UPlistXml.h"
#include "URawFolderInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {
std::vector<std::string> SelectionOf(const CRawFolderInfo& info)
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < info.GetSelectionCount(); ++i)
        names.push_back(info.GetSelectionAt(i));
    return names;
}

std::string XmlOf(const CKeyCoderMac& coder)
{
    std::string xml, error;
    EXPECT_TRUE(WritePlistXml(CPlistValue::Dictionary(coder.GetDictionary()), xml, error)) << error;
    return xml;
}
}   // namespace

TEST(RawFolderInfo, SelectionOperations)
{
    CRawFolderInfo info;
    EXPECT_EQ(info.GetSelectionAt(0), "");
    info.AddToSelection("a.vxf");
    EXPECT_EQ(info.GetSelectionAt(0), "a.vxf");
    EXPECT_EQ(info.GetSelectionAt(1), "");
    EXPECT_EQ(info.GetSelectionAt(-1), "");
    info.AddToSelection("b.vxf");
    info.AddToSelection("c.vxf");
    info.RemoveFromSelection(5);
    info.RemoveFromSelection(-2);
    EXPECT_EQ(SelectionOf(info), (std::vector<std::string>{"a.vxf", "b.vxf", "c.vxf"}));
    info.SetSelectionAt(1, "B.vxf");
    info.SetSelectionAt(3, "nowhere.vxf");
    info.RemoveFromSelection(0);
    EXPECT_EQ(SelectionOf(info), (std::vector<std::string>{"B.vxf", "c.vxf"}));
    info.RemoveFromSelection(-1);
    EXPECT_EQ(info.GetSelectionCount(), 0);
}

TEST(RawFolderInfo, BinaryFormIsTheVersionByte)
{
    CRawFolderInfo info;
    info.SetJobName(u"Job");
    info.AddToSelection("a.vxf");
    EXPECT_EQ(info.GetStreamSize(false), 1u);
    EXPECT_EQ(info.GetVersion(), 1);
    EXPECT_EQ(info.GetSubVersion(), 0);
}

TEST(RawFolderInfo, KeyedFormRoundTripsThroughPlistlib)
{
    CRawFolderInfo info;
    info.SetJobName(u"R\u00E9gion / Nord");
    for (const char* name : {"z\xC3\xA9ro.vxf", "a/b.vxf", "m.vxf"})
        info.AddToSelection(name);
    CKeyCoderMac coder;
    info.Encode(coder);
    CFolder folder;
    const std::string path = folder.Write("info.plist", {});
    {
        const std::string xml = XmlOf(coder);
        std::ofstream(path, std::ios::binary) << xml;
    }
    sCommandResult run = RunPythonScript("import plistlib, sys\nd = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                         "print(sorted(d), d['streamableVersion'], ascii(d['JobName']), "
                                         "ascii(d['Selection']))",
                                         "'" + path + "'");
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;
    EXPECT_EQ(run.fOutput, "['JobName', 'Selection', 'streamableVersion'] 1 'R\\xe9gion / Nord' "
                           "['z\\xe9ro.vxf', 'a/b.vxf', 'm.vxf']\n");

    // A file written by plistlib decodes, over a record that held something else.
    const std::string written = folder.Path("written.plist");
    run = RunPythonScript("import plistlib, sys\nplistlib.dump({'streamableVersion': 1, 'JobName': 'Sch\\u00f6n/1', "
                          "'Selection': ['\\u00e9t\\u00e9.vxf', 'x/y.vxf']}, open(sys.argv[1], 'wb'))",
                          "'" + written + "'");
    ASSERT_EQ(run.fStatus, 0) << run.fOutput;
    const std::vector<uint8_t> bytes = ReadBytes(written);
    CPlistValue root;
    std::string error;
    ASSERT_TRUE(ReadPlistXml(bytes.data(), bytes.size(), root, error)) << error;
    CKeyCoderMac reader(std::make_shared<tPlistDictionary>(*root.DictionaryValue()));
    CRawFolderInfo decoded;
    decoded.AddToSelection("stale.vxf");
    decoded.Decode(reader);
    EXPECT_EQ(decoded.GetJobName(), u"Sch\u00F6n/1");
    EXPECT_EQ(SelectionOf(decoded), (std::vector<std::string>{"\xC3\xA9t\xC3\xA9.vxf", "x/y.vxf"}));

    // Without "Selection" the selection ends empty.
    reader.RemoveKey("Selection");
    decoded.Decode(reader);
    EXPECT_EQ(decoded.GetSelectionCount(), 0);
    EXPECT_EQ(decoded.GetJobName(), u"Sch\u00F6n/1");
}
