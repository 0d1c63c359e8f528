// The card device controller against a browser the test drives: when requests are answered, which
// devices are changed, and what the import delegate is told.
#include "UCFCardDeviceController.h"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <vector>

namespace {

// A device whose session opens only when the test says so: requestOpenSession merely counts, and
// AnswerSession later plays the device's reply. The gap between the two lets a test change the
// requested card, or make the session fail, while the controller is still waiting.
class CScriptedDevice : public CCardDevice {
public:
    CScriptedDevice(QString name, QString uuid, QString path = "", eTransport transport = kTransportMassStorage)
        : fName(std::move(name)), fUUID(std::move(uuid)), fPath(std::move(path)), fTransport(transport)
    {
    }
    QString name() const override { return fName; }
    QString UUIDString() const override { return fUUID; }
    eTransport transportType() const override { return fTransport; }
    QString autoLaunchApplicationPath() const override { return fPath; }
    void setAutoLaunchApplicationPath(const QString& path) override
    {
        // The check runs before the refusal, so a write outside a session fails the test even on a
        // device that would have dropped the path anyway.
        EXPECT_TRUE(fSessionOpen) << "the path is written in a session";
        if (!fRefuseWrites)
            fPath = path;
    }
    void requestOpenSession() override { ++fOpenRequests; }
    void requestCloseSession() override { fSessionOpen = false; }

    // The session asked for opens now (error 0) or fails.
    void AnswerSession(int32_t error = 0)
    {
        // The flag must be set before the delegate is told, because the controller writes the path
        // and closes the session from inside that callback. With a nonzero error such as 30 the
        // flag stays false, so any write the controller tried would trip the check in
        // setAutoLaunchApplicationPath.
        fSessionOpen = error == 0;
        delegate()->deviceDidOpenSessionWithError(this, error);
        EXPECT_FALSE(fSessionOpen) << "the controller closes every session it was given";
    }

    QString fName, fUUID, fPath;
    eTransport fTransport;
    int fOpenRequests = 0;
    bool fSessionOpen = false;
    bool fRefuseWrites = false;   // the session opens, but the path cannot be written in it
};

class CScriptedBrowser : public CDeviceBrowser {
public:
    void start() override { ++fStarts; }
    void stop() override { ++fStops; }
    // Hands out raw pointers in list order; fDevices keeps the ownership, so a pointer stays good
    // only while some shared_ptr holds its device.
    std::vector<CCardDevice*> devices() const override
    {
        std::vector<CCardDevice*> devices;
        for (const auto& device : fDevices)
            devices.push_back(device.get());
        return devices;
    }

    // A burst of additions, each announced after it joined the list.
    void Add(std::vector<std::shared_ptr<CScriptedDevice>> devices)
    {
        for (size_t i = 0; i < devices.size(); ++i) {
            fDevices.push_back(devices[i]);
            // The last argument says whether more devices follow at once. For three devices it is
            // true, true, false, so only the third ends the burst; an empty vector announces
            // nothing.
            delegate()->deviceBrowserDidAddDevice(this, devices[i].get(), i + 1 < devices.size());
        }
    }
    void Remove(const std::shared_ptr<CScriptedDevice>& device, bool moreGoing = false)
    {
        // The device leaves the list before the announcement, so a controller that calls devices()
        // in the callback no longer finds it. The caller's shared_ptr keeps the object alive until
        // the callback returns.
        std::erase(fDevices, device);
        delegate()->deviceBrowserDidRemoveDevice(this, device.get(), moreGoing);
    }

    std::vector<std::shared_ptr<CScriptedDevice>> fDevices;
    int fStarts = 0, fStops = 0;
};

using tAnswer = std::tuple<bool, QString, QString>;

// Keeps the answers in the order they arrive, so a test can compare the whole sequence and catch
// extra, missing or reordered ones.
class CRecordingDelegate : public CAutoLaunchInfoDelegate {
public:
    void autoLaunchInfo(bool set, const QString& cardName, const QString& uuid) override
    {
        fAnswers.emplace_back(set, cardName, uuid);
    }
    std::vector<tAnswer> fAnswers;
};

constexpr const char* kApp = "/opt/zevrin/ZevrinRazar";

struct sBench {
    // The controller takes ownership through the unique_ptr below, and this pointer only lets the
    // test keep driving the browser. It must be declared before fController, since members are
    // initialised in declaration order and the controller's initialiser reads it.
    CScriptedBrowser* fBrowser = new CScriptedBrowser;
    CFCardDeviceController fController{std::unique_ptr<CDeviceBrowser>(fBrowser)};
    CRecordingDelegate fDelegate;

    sBench()
    {
        fController.setZevrinRazarPath(kApp);
        fController.setImportDelegate(&fDelegate);
    }
};

std::shared_ptr<CScriptedDevice> Card(const char* name, const char* uuid, const char* path = "")
{
    return std::make_shared<CScriptedDevice>(name, uuid, path);
}

}   // namespace

TEST(CardDeviceController, StartsItsBrowserForLocalCamerasAndStopsIt)
{
    sBench bench;
    // The bench never calls start itself, so the single start comes from the controller.
    EXPECT_EQ(bench.fBrowser->fStarts, 1);
    EXPECT_EQ(bench.fBrowser->browsedDeviceTypeMask(), 257u);
    EXPECT_EQ(bench.fBrowser->delegate(), &bench.fController);
    bench.fController.stopBrowsing();
    EXPECT_EQ(bench.fBrowser->fStops, 1);
}

TEST(CardDeviceController, AnswersEveryQualifyingDeviceOnceTheBrowserHasSettled)
{
    sBench bench;
    // Asked while the device list is still empty, so the request has to be held until a burst of
    // additions ends.
    bench.fController.requestAutoLaunchInfo("EOS");
    EXPECT_TRUE(bench.fDelegate.fAnswers.empty()) << "the browser has not reported yet";

    // The first burst: nothing is answered before its last device.
    auto first = Card("EOS", "1111-AAAA", kApp);
    auto other = Card("NIKON", "2222-BBBB");
    auto usb = std::make_shared<CScriptedDevice>("EOS", "3333-CCCC", kApp, CCardDevice::kTransportOther);
    auto second = Card("EOS", "4444-DDDD", "/opt/other/App");
    // Added by hand instead of through Add, which would mark a lone device as the last of its
    // burst. Passing true leaves the burst unfinished, so the test can look at the answers halfway
    // through.
    bench.fBrowser->fDevices.push_back(first);
    bench.fBrowser->delegate()->deviceBrowserDidAddDevice(bench.fBrowser, first.get(), true);
    EXPECT_TRUE(bench.fDelegate.fAnswers.empty());
    // Only the last of these three ends the burst. NIKON is left out for its name and usb for its
    // transport, although its path matches; second counts, but its path belongs to another
    // application, so it is told as false.
    bench.fBrowser->Add({other, usb, second});
    // Both cards of the name, in the browser's order; registered only where the path is exactly ours.
    EXPECT_EQ(bench.fDelegate.fAnswers,
              (std::vector<tAnswer>{{true, "EOS", "1111-AAAA"}, {false, "EOS", "4444-DDDD"}}));

    // The request was served: a later burst answers nothing until it is asked again.
    bench.fDelegate.fAnswers.clear();
    bench.fBrowser->Add({Card("CANON", "5555-EEEE")});
    EXPECT_TRUE(bench.fDelegate.fAnswers.empty());
    // The browser is still settled from the previous burst, so the answer arrives within this
    // call.
    bench.fController.requestAutoLaunchInfo("NIKON");
    EXPECT_EQ(bench.fDelegate.fAnswers, (std::vector<tAnswer>{{false, "NIKON", "2222-BBBB"}}));

    // A path that merely resembles ours is not ours.
    bench.fDelegate.fAnswers.clear();
    bench.fBrowser->Add({Card("LEICA", "6666-FFFF", "/opt/zevrin/ZevrinRazar/")});
    bench.fController.requestAutoLaunchInfo("LEICA");
    EXPECT_EQ(bench.fDelegate.fAnswers, (std::vector<tAnswer>{{false, "LEICA", "6666-FFFF"}}));
}

TEST(CardDeviceController, KeepsARequestOpenWhileNoDeviceQualifies)
{
    sBench bench;
    bench.fBrowser->Add({Card("NIKON", "2222-BBBB")});
    bench.fController.requestAutoLaunchInfo("EOS");
    // The name matches the open request, but no such card is present, so there is no session to
    // open and nothing to tell.
    bench.fController.updateAutoLaunchPath("EOS", false);
    EXPECT_TRUE(bench.fDelegate.fAnswers.empty());

    // A null name asks nothing and leaves no request open.
    bench.fController.requestAutoLaunchInfo(QString());
    // The null name replaced the pending EOS request, which is why EOS has to be asked for again
    // before its card arrives.
    EXPECT_TRUE(bench.fController.requestCardName().isNull());

    // The card arrives: the request made for it is answered then.
    bench.fController.requestAutoLaunchInfo("EOS");
    bench.fBrowser->Add({Card("EOS", "1111-AAAA")});
    EXPECT_EQ(bench.fDelegate.fAnswers, (std::vector<tAnswer>{{false, "EOS", "1111-AAAA"}}));
}

TEST(CardDeviceController, RecomputesReadinessAfterRemovalsOnlyForAnImportDelegate)
{
    const struct {
        const char* fWhat;
        bool fDelegateDuringRemoval;
        bool fAnsweredAtOnce;
    } cases[] = {
        {"with a delegate the browser is ready again after the last removal", true, true},
        {"without one it stays not ready until the next addition", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sBench bench;
        auto gone = Card("OLD", "0000-0000");
        auto kept = Card("EOS", "1111-AAAA");
        bench.fBrowser->Add({gone, kept});
        // Only the removal happens without a delegate. It is set again before the request, so a
        // missing answer can come only from readiness and not from having nobody to tell.
        if (!c.fDelegateDuringRemoval)
            bench.fController.setImportDelegate(nullptr);
        bench.fBrowser->Remove(gone);
        bench.fController.setImportDelegate(&bench.fDelegate);
        bench.fController.requestAutoLaunchInfo("EOS");
        EXPECT_EQ(bench.fDelegate.fAnswers.size(), c.fAnsweredAtOnce ? 1u : 0u);
        bench.fBrowser->Add({Card("NIKON", "2222-BBBB")});
        // Both rows end at one answer for different reasons: in the first the request was already
        // served and is not answered twice, in the second the held request is answered once this
        // addition settles the browser.
        EXPECT_EQ(bench.fDelegate.fAnswers.size(), 1u);
    }

    // A burst of removals: not ready until its last.
    sBench bench;
    auto a = Card("A", "0000-000A"), b = Card("EOS", "0000-000B"), c = Card("EOS", "0000-000C");
    bench.fBrowser->Add({a, b, c});
    bench.fBrowser->Remove(a, true);
    bench.fController.requestAutoLaunchInfo("EOS");
    EXPECT_TRUE(bench.fDelegate.fAnswers.empty());
    // By the time the burst ends both a and b have left the list, so c alone is answered for,
    // although b also carried the requested name.
    bench.fBrowser->Remove(b, false);
    EXPECT_EQ(bench.fDelegate.fAnswers, (std::vector<tAnswer>{{false, "EOS", "0000-000C"}}));
}

TEST(CardDeviceController, ChangesOnlyTheDevicesWhoseRegistrationDiffers)
{
    // fRemove false registers our path and true clears it. The session counts show that a device
    // already in the wanted state is left alone: registering opens one unless the path is ours,
    // clearing opens one only if it is, so another application's path survives a clear.
    const struct {
        const char* fWhat;
        const char* fPathA;
        const char* fPathB;
        bool fRemove;
        int fSessionsA, fSessionsB;
    } cases[] = {
        {"registering both cards of the name", "", "/opt/other/App", false, 1, 1},
        {"registering a card registered already", kApp, kApp, false, 0, 0},
        {"registering where one of two is registered", kApp, "", false, 0, 1},
        {"clearing both", kApp, kApp, true, 1, 1},
        {"clearing where none is registered", "", "/opt/other/App", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fWhat);
        sBench bench;
        auto a = Card("EOS", "1111-AAAA", c.fPathA), b = Card("EOS", "2222-BBBB", c.fPathB);
        // This card is given the state that the update would have to change, so its zero sessions
        // can be due only to its name and not to its being right already.
        auto other = Card("NIKON", "3333-CCCC", c.fRemove ? kApp : "");
        bench.fBrowser->Add({a, other, b});
        // Makes EOS the card asked about, which the updates below depend on. The settled browser
        // answers at once, and those answers are cleared so that only the ones from sessions are
        // compared.
        bench.fController.requestAutoLaunchInfo("EOS");
        bench.fDelegate.fAnswers.clear();

        bench.fController.updateAutoLaunchPath("NIKON", c.fRemove);   // not the card asked about
        EXPECT_EQ(other->fOpenRequests, 0);
        bench.fController.updateAutoLaunchPath("EOS", c.fRemove);
        EXPECT_EQ(a->fOpenRequests, c.fSessionsA);
        EXPECT_EQ(b->fOpenRequests, c.fSessionsB);
        EXPECT_TRUE(bench.fDelegate.fAnswers.empty()) << "nothing is told before a session opens";

        std::vector<tAnswer> expected;
        // Sessions are answered in the order a, b, and expected grows alongside. In the third row
        // a already has our path and is skipped, leaving the single answer true, EOS, 2222-BBBB.
        for (const auto& device : {a, b}) {
            if (device->fOpenRequests == 0)
                continue;
            device->AnswerSession();
            EXPECT_EQ(device->fPath, c.fRemove ? QString("") : QString(kApp));
            // Qt treats a null and an empty QString as equal, so the comparison above cannot tell
            // them apart; this checks that clearing writes an empty path and not a null one.
            EXPECT_FALSE(device->fPath.isNull());
            expected.emplace_back(!c.fRemove, "EOS", device->fUUID);
        }
        EXPECT_EQ(bench.fDelegate.fAnswers, expected);
    }
}

TEST(CardDeviceController, IgnoresSessionsThatFailOrBelongToAnotherCard)
{
    // A session that fails changes nothing and tells nothing; the task is kept for a retry.
    {
        sBench bench;
        auto card = Card("EOS", "1111-AAAA");
        bench.fBrowser->Add({card});
        bench.fController.requestAutoLaunchInfo("EOS");
        bench.fDelegate.fAnswers.clear();
        bench.fController.updateAutoLaunchPath("EOS", false);
        card->AnswerSession(30);   // EROFS
        EXPECT_EQ(card->fPath, "");
        EXPECT_TRUE(bench.fDelegate.fAnswers.empty());
        // No new update is requested in between: the task kept from the failed attempt is enough
        // for this session to write the path.
        card->AnswerSession();
        EXPECT_EQ(card->fPath, kApp);
        EXPECT_EQ(bench.fDelegate.fAnswers, (std::vector<tAnswer>{{true, "EOS", "1111-AAAA"}}));

        // A session that opens once the task is done changes nothing.
        bench.fDelegate.fAnswers.clear();
        card->AnswerSession();
        EXPECT_TRUE(bench.fDelegate.fAnswers.empty());
    }
    // A write that fails inside an open session is told as it stands: not registered.
    {
        sBench bench;
        auto card = Card("EOS", "1111-AAAA");
        card->fRefuseWrites = true;
        bench.fBrowser->Add({card});
        bench.fController.requestAutoLaunchInfo("EOS");
        bench.fDelegate.fAnswers.clear();
        bench.fController.updateAutoLaunchPath("EOS", false);
        card->AnswerSession();
        // The update asked to register, yet the answer is false, so what the delegate hears
        // follows the path the device really holds after the write.
        EXPECT_EQ(bench.fDelegate.fAnswers, (std::vector<tAnswer>{{false, "EOS", "1111-AAAA"}}));
    }
    // The card asked about changed while its session was opening.
    {
        sBench bench;
        auto eos = Card("EOS", "1111-AAAA"), nikon = Card("NIKON", "2222-BBBB");
        bench.fBrowser->Add({eos, nikon});
        bench.fController.requestAutoLaunchInfo("EOS");
        bench.fController.updateAutoLaunchPath("EOS", false);
        // Replaces EOS as the card asked about while its session is still pending. NIKON is
        // answered at once, and that answer is cleared before the EOS session opens.
        bench.fController.requestAutoLaunchInfo("NIKON");
        bench.fDelegate.fAnswers.clear();
        // The session is still closed, as AnswerSession checks, but the path is left unwritten
        // because the name no longer matches.
        eos->AnswerSession();
        EXPECT_EQ(eos->fPath, "");
        EXPECT_TRUE(bench.fDelegate.fAnswers.empty());
    }
}

TEST(CardDeviceController, WithoutAnImportDelegateStillChangesTheCard)
{
    // Without an import delegate, requests are served silently and sessions still change the card.
    CScriptedBrowser* browser = new CScriptedBrowser;
    // Built without sBench, which would install an import delegate.
    CFCardDeviceController controller{std::unique_ptr<CDeviceBrowser>(browser)};
    controller.setZevrinRazarPath(kApp);
    auto card = Card("EOS", "1111-AAAA", kApp);
    browser->Add({card});
    // Still needed although nobody hears the answer: it names the card that the update is allowed
    // to change.
    controller.requestAutoLaunchInfo("EOS");
    controller.updateAutoLaunchPath("EOS", true);
    card->AnswerSession();
    // The card started out registered, so the empty path proves that the session did its write.
    EXPECT_EQ(card->fPath, "");
}
