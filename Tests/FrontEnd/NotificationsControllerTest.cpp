// The notifications web-service client against a stand-in service on 127.0.0.1 that the test
// starts: the request as sent (read back with python3's XML reader and plistlib), the answers it
// takes and those it drops, its worker thread, and the quiet default without an endpoint.
#include "ExternalProgram.h"
#include "LogCapture.h"
#include "ScopedEnvironment.h"
#include "TestHome.h"
#include "UNotificationsController.h"
#include "UPlistValue.h"
#include "UPreferenceDomain.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A name used to tell elements apart, not an address that is fetched. The top-level domain
// "invalid" is reserved and never resolves. The slash at the end matters, as the method's name is
// joined directly to it in the SOAPAction header.
constexpr const char* kNamespace = "http://notifications.invalid/";

// NotificationsServer.py in a scratch folder, ended with the test.
class CStandInService {
public:
    // The shell starts the service in the background and prints its process id. The service's own
    // output goes to /dev/null, or it would mix with that id and hold the pipe open. The port file
    // then tells that the service is up; the wait for it is at most 200 times 25 ms, 5 s.
    CStandInService() : fFolder(NewScratchFolder())
    {
        const sCommandResult started =
            RunCommand(std::string(kSystemPython) + " '" ZR_TEST_SOURCE_DIR "/NotificationsServer.py' '" + fFolder +
                       "' >/dev/null 2>&1 & echo $!");
        // Text that is no number gives 0, which the destructor leaves alone.
        fPid = std::atoi(started.fOutput.c_str());
        for (int i = 0; i < 200 && !fs::exists(fFolder + "/port"); ++i)
            std::this_thread::sleep_for(25ms);
        fPort = std::atoi(ReadWholeFile(fFolder + "/port").c_str());
    }
    ~CStandInService()
    {
        // kill with 0 would signal the test's own process group, and with -1 every process it may
        // reach, so a service that never started must not get here.
        if (fPid > 0)
            kill(fPid, SIGTERM);
    }
    // A constructor cannot end a test with an assertion, so the tests ask this first.
    bool Running() const { return fPort > 0; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(fPort) + path; }
    std::string Request(int n) const { return fFolder + "/request-" + std::to_string(n) + ".json"; }
    // Counts the request files from 1 up to the first gap, so it relies on the service numbering
    // them without holes.
    int Requests() const
    {
        int n = 0;
        while (fs::exists(Request(n + 1)))
            ++n;
        return n;
    }
    bool WaitForRequests(int count) const
    {
        for (int i = 0; i < 200 && Requests() < count; ++i)
            std::this_thread::sleep_for(25ms);
        // Counted once more, so a request that arrived during the last sleep is not missed.
        return Requests() >= count;
    }
    // The request's parts as python3 reads them: "name=value" lines.
    std::map<std::string, std::string> Read(int n) const
    {
        // Header names are put in lower case, since HTTP does not care about theirs. Element names
        // come out in ElementTree's form, "{namespace}name". The statistics parameter is a
        // property list inside the XML text: its line is left empty and its entries follow as
        // "stat-" lines, because text of several lines would break the line format.
        const std::string script = R"(
import json, plistlib, subprocess, sys, xml.etree.ElementTree as ET
r = json.load(open(sys.argv[1]))
h = {k.lower(): v for k, v in r['headers']}
print('method=' + r['method'])
print('path=' + r['path'])
print('content-type=' + h.get('content-type', ''))
print('soapaction=' + h.get('soapaction', ''))
print('requests-with-soapaction=%d' % sum(1 for k, _ in r['headers'] if k.lower() == 'soapaction'))
lint = subprocess.run(['xmllint', '--noout', '-'], input=r['body'].encode(), capture_output=True)
print('xmllint=%d' % lint.returncode)
env = '{http://schemas.xmlsoap.org/soap/envelope/}'
root = ET.fromstring(r['body'].encode())
print('root=' + root.tag)
call = root.find(env + 'Body')[0]
print('call=' + call.tag)
for p in call:
    print('parameter-' + p.tag + '=' + ('' if p.tag == 'statistics' else p.text or ''))
stats = plistlib.loads(call.find('statistics').text.encode())
print('keys=' + ','.join(sorted(stats)))
for k in sorted(stats):
    print('stat-' + k + '=' + stats[k])
)";
        const sCommandResult result = RunPythonScript(script, "'" + Request(n) + "'");
        std::map<std::string, std::string> fields;
        std::istringstream lines(result.fOutput);
        // Splits at the first "=", so a value may hold more of them. Lines without one are passed
        // over.
        for (std::string line; std::getline(lines, line);)
            if (const size_t equals = line.find('='); equals != std::string::npos)
                fields[line.substr(0, equals)] = line.substr(equals + 1);
        // Set just when the script failed, so a test that finds "error" empty knows the other
        // fields are complete.
        if (result.fStatus != 0)
            fields["error"] = result.fOutput;
        return fields;
    }

private:
    const std::string fFolder;
    int fPid = -1;
    int fPort = 0;
};

// A loopback port nothing listens on.
int ClosedPort()
{
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // socket never listens and is closed again, so a connection to that port is refused.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    // The port is stored in network byte order and has to be turned round before it goes into a
    // URL as a number.
    return ntohs(address.sin_port);
}

// The service's three defaults for the test, taken away again at its end with "stxID".
class CServiceDefaults {
public:
    CServiceDefaults(const std::string& endpoint, const std::string& host)
    {
        Set(kNotificationsEndpointKey, endpoint);
        Set(kNotificationsNamespaceKey, kNamespace);
        Set(kNotificationsHostKey, host);
    }
    ~CServiceDefaults()
    {
        // The id is among the keys because the client stores it itself; left behind, it would
        // upset the tests that expect none.
        for (const char* key : {kNotificationsEndpointKey, kNotificationsNamespaceKey, kNotificationsHostKey, "stxID"})
            Defaults().SetValue(key, CPlistValue());
    }
    static CPreferenceDomain& Defaults() { return CPreferenceDomain::CurrentApplication(); }
    static void Set(const char* key, const std::string& value)
    {
        // An empty string stands for "not set": the key is given an empty value object, as in the
        // destructor, rather than an empty text.
        Defaults().SetValue(key, value.empty() ? CPlistValue() : CPlistValue::String(value));
    }
};

// Looks through the names of this process's threads. The kernel ends a name with a line feed,
// hence the "\n" in the comparison, and keeps at most 15 characters, which "Notifications" with 13
// fits.
bool WorkerThreadLives()
{
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        if (ReadWholeFile((task.path() / "comm").string()) == "Notifications\n")
            return true;
    return false;
}

}   // namespace

TEST(NotificationsController, SendsOneSoapCallWithTheStatisticsAndKeepsItsId)
{
    UseTestHome();
    CStandInService service;
    ASSERT_TRUE(service.Running());
    CServiceDefaults defaults(service.Url("/ok"), "127.0.0.1");
    CScopedEnvironment environment;
    // A list in order of preference. Its first entry gives "de-AT" below, ahead of the "de_DE" in
    // LANG.
    environment.Set("LANGUAGE", "de_AT:fr");
    environment.Set("LC_ALL", nullptr);
    environment.Set("LC_MESSAGES", nullptr);
    environment.Set("LANG", "de_DE.UTF-8");
    TakeLogEntries();
    {
        NotificationsController client;
        EXPECT_TRUE(client.onlineOK());
        client.checkNotifications();
        // The block may end only after the request has arrived, since destroying the client cuts
        // off a call under way.
        ASSERT_TRUE(service.WaitForRequests(1));
    }
    std::map<std::string, std::string> request = service.Read(1);
    // A field that is missing reads as an empty string from the map, so this check stands before
    // the others.
    EXPECT_EQ(request["error"], "");
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/ok");
    // Compares just the media type; a character set may follow it.
    EXPECT_EQ(request["content-type"].substr(0, 8), "text/xml");
    EXPECT_EQ(request["soapaction"], "\"http://notifications.invalid/GetZevrinNotificationsAsXml\"");
    EXPECT_EQ(request["requests-with-soapaction"], "1");
    EXPECT_EQ(request["xmllint"], "0");
    EXPECT_EQ(request["root"], "{http://schemas.xmlsoap.org/soap/envelope/}Envelope");
    EXPECT_EQ(request["call"], "{http://notifications.invalid/}GetZevrinNotificationsAsXml");
    EXPECT_EQ(request["parameter-password"], "K29m63T08");
    // The script sorts the keys, so the order in which they were sent plays no part.
    EXPECT_EQ(request["keys"], "ActLang,ID,OS,PrefLang,Product,SW");
    EXPECT_EQ(request["stat-OS"].substr(0, 6), "Linux ");
    // "Linux " is six characters long, so something has to follow it.
    EXPECT_GT(request["stat-OS"].size(), 6u);
    EXPECT_EQ(request["stat-SW"], ZR_APPLICATION_VERSION);
    EXPECT_EQ(request["stat-PrefLang"], "de-AT");
    EXPECT_EQ(request["stat-ActLang"], "English");
    EXPECT_EQ(request["stat-Product"], "Razar");
    const std::string id = request["stat-ID"];
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, CServiceDefaults::Defaults().CopyValue("stxID").StringValue());
    // The id is on the disk at once, so that the next run finds it.
    const sCommandResult stored =
        RunPythonScript("import plistlib,sys; print(plistlib.load(open(sys.argv[1],'rb'))['stxID'])",
                        "'" + CServiceDefaults::Defaults().GetFilePath() + "'");
    EXPECT_EQ(stored.fOutput, id + "\n");

    // The next run sends the same id; no language variables give an empty preferred language.
    environment.Set("LANGUAGE", nullptr);
    environment.Set("LANG", nullptr);
    {
        NotificationsController client;
        client.checkNotifications();
        ASSERT_TRUE(service.WaitForRequests(2));
    }
    request = service.Read(2);
    EXPECT_EQ(request["stat-ID"], id);
    EXPECT_EQ(request["stat-PrefLang"], "");
    // One request for each run: the check did not repeat its call.
    EXPECT_EQ(service.Requests(), 2);
    EXPECT_TRUE(TakeLogEntries().empty());   // nothing to say about a call that went well
}

TEST(NotificationsController, TakesOnlyAResultAndEndsEveryFailureQuietly)
{
    UseTestHome();
    CStandInService service;
    ASSERT_TRUE(service.Running());
    CServiceDefaults defaults(service.Url("/ok"), "");
    // Short limits keep the failing cases quick: a call may take 1.5 s, and the loop below allows
    // 5 s for each.
    NotificationsController::sLimits limits;
    limits.fConnectTimeoutMs = 2000;
    limits.fCallTimeoutMs = 1500;
    limits.fMaxAnswerBytes = 256 * 1024;
    NotificationsController client(limits);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/ok";
    struct sCase {
        std::string fUrl;
        // No value means that the answer was dropped, which is different from a result that is
        // empty.
        std::optional<std::string> fResult;
    };
    const sCase cases[] = {
        {service.Url("/ok"), "<notes/>"},
        {service.Url("/redirect"), "<notes/>"},
        {service.Url("/500"), std::nullopt},
        {service.Url("/notxml"), std::nullopt},
        {service.Url("/noresult"), std::nullopt},
        {service.Url("/fault"), std::nullopt},
        {service.Url("/doctype"), std::nullopt},
        {service.Url("/huge"), std::nullopt},   // dropped at the cap, never read on
        {service.Url("/slow"), std::nullopt},   // the call's time runs out
        {service.Url("/missing"), std::nullopt},
        {closed, std::nullopt},
        {"not a url", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
    };
    TakeLogEntries();
    for (const sCase& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        // The synchronous form: the call runs on the test's own thread and its result is returned
        // directly.
        const std::optional<std::string> result =
            client.invokeWebServiceMethod(kNotificationsMethod, c.fUrl, {{"password", kNotificationsPassword}});
        EXPECT_EQ(result, c.fResult) << c.fUrl;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.fUrl;
    }
    EXPECT_TRUE(TakeLogEntries().empty());

    // A closed port: the host is not reachable, and the check neither calls nor makes an id.
    CServiceDefaults::Set(kNotificationsEndpointKey, closed);
    EXPECT_FALSE(client.onlineOK());
    // A name under "invalid" never resolves, so here the lookup fails rather than the connection.
    CServiceDefaults::Set(kNotificationsHostKey, "no-such-host.invalid");
    EXPECT_FALSE(client.onlineOK());
    CServiceDefaults::Set(kNotificationsHostKey, "");
    CServiceDefaults::Set(kNotificationsEndpointKey, "nonsense");
    EXPECT_FALSE(client.onlineOK());
    CServiceDefaults::Set(kNotificationsEndpointKey, closed);
    // The counters belong to the class and already hold the calls above, so what follows compares
    // differences.
    const int lookups = NotificationsController::NetworkCounts().fLookups;
    const int requests = service.Requests();
    client.checkNotifications();
    // The check runs on the worker thread, so its first lookup is waited for, up to 200 times 10
    // ms, 2 s.
    for (int i = 0; i < 200 && NotificationsController::NetworkCounts().fLookups == lookups; ++i)
        std::this_thread::sleep_for(10ms);
    // Time for a call to follow if one were wrongly made; it would raise the lookups by more than
    // one.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(NotificationsController::NetworkCounts().fLookups, lookups + 1);   // the test's, no call's
    EXPECT_EQ(service.Requests(), requests);
    EXPECT_FALSE(CServiceDefaults::Defaults().HasKey("stxID"));
}

TEST(NotificationsController, WithoutAnEndpointNothingReachesTheNetwork)
{
    UseTestHome();
    CStandInService service;
    ASSERT_TRUE(service.Running());
    CServiceDefaults defaults("", "127.0.0.1");   // the namespace and host alone do nothing
    // Counted for the whole process, so earlier tests may have left numbers behind.
    const NotificationsController::sNetworkCounts before = NotificationsController::NetworkCounts();
    {
        NotificationsController client;
        client.checkNotifications();
        std::this_thread::sleep_for(300ms);
        // Without an endpoint the worker is not even started; 300 ms would be enough to see one.
        EXPECT_FALSE(WorkerThreadLives());
    }
    const NotificationsController::sNetworkCounts after = NotificationsController::NetworkCounts();
    EXPECT_EQ(after.fLookups, before.fLookups);
    EXPECT_EQ(after.fConnections, before.fConnections);
    EXPECT_EQ(service.Requests(), 0);
    EXPECT_FALSE(CServiceDefaults::Defaults().HasKey("stxID"));
}

TEST(NotificationsController, CallsAsynchronouslyOnOneLowPriorityThreadJoinedAtTheEnd)
{
    UseTestHome();
    CStandInService service;
    ASSERT_TRUE(service.Running());
    CServiceDefaults defaults(service.Url("/ok"), "");
    // Written by the worker and read by the test, hence the mutex. It is declared before the
    // client, so it is still there for callbacks that arrive while the client is being destroyed.
    struct sSeen {
        std::mutex fMutex;
        std::vector<std::optional<std::string>> fResults;
        std::vector<std::thread::id> fThreads;
        std::vector<int> fNice;
    } seen;
    const auto record = [&seen](const std::optional<std::string>& result) {
        std::lock_guard lock(seen.fMutex);
        seen.fResults.push_back(result);
        seen.fThreads.push_back(std::this_thread::get_id());
        // getpriority can return -1 as a proper value, so errno is cleared first, as is usual with
        // it.
        errno = 0;
        // On Linux the nice value belongs to the thread, so asking for gettid() gives that of the
        // worker running this callback.
        seen.fNice.push_back(getpriority(PRIO_PROCESS, gettid()));
    };
    const auto start = std::chrono::steady_clock::now();
    {
        NotificationsController client;
        client.invokeWebServiceMethodAsync(kNotificationsMethod, service.Url("/ok"), {}, record);
        client.invokeWebServiceMethodAsync(kNotificationsMethod, service.Url("/500"), {}, record);
        // Without a callback the call is still made, which the wait for three requests proves.
        client.invokeWebServiceMethodAsync(kNotificationsMethod, service.Url("/ok"), {}, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);   // returns at once
        ASSERT_TRUE(service.WaitForRequests(3));
        EXPECT_TRUE(WorkerThreadLives());
        // A call the service holds for 30 s ends with the client, at once.
        client.invokeWebServiceMethodAsync(kNotificationsMethod, service.Url("/slow"), {}, record);
        // The service must hold the request before the block ends, or the client might go before
        // the slow call had begun.
        ASSERT_TRUE(service.WaitForRequests(4));
    }
    // Well below the 30 s of the held call, so the destructor cannot have waited for its answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(WorkerThreadLives());
    std::lock_guard lock(seen.fMutex);
    // Four calls but three results, as one had no callback. They come in the order of the calls:
    // "/ok", "/500", and the cut-off "/slow", whose callback still runs, with no value.
    ASSERT_EQ(seen.fResults.size(), 3u);
    EXPECT_EQ(seen.fResults[0], "<notes/>");
    EXPECT_EQ(seen.fResults[1], std::nullopt);
    EXPECT_EQ(seen.fResults[2], std::nullopt);
    for (size_t i = 0; i < seen.fThreads.size(); ++i) {
        EXPECT_NE(seen.fThreads[i], std::this_thread::get_id());
        EXPECT_EQ(seen.fThreads[i], seen.fThreads[0]);
        // 19 is the lowest priority Linux has.
        EXPECT_EQ(seen.fNice[i], 19);
    }
}

TEST(NotificationsController, ReadsTheResultOutOfEnvelopesOnly)
{
    const std::string envelope =
        "<e:Envelope xmlns:e='http://schemas.xmlsoap.org/soap/envelope/'><e:Body>%</e:Body></e:Envelope>";
    // Puts the body in place of the "%", which is why the envelope text holds that character just
    // once.
    const auto in = [&envelope](const std::string& body) {
        return envelope.substr(0, envelope.find('%')) + body + envelope.substr(envelope.find('%') + 1);
    };
    std::string deep;
    // Wraps the text 100 times, giving well-formed XML that is nested too deeply to be taken.
    for (int i = 0; i < 100; ++i)
        deep = "<d>" + deep + "</d>";
    // The result has to be a direct child of the first element in the Body, so "deeper" and
    // "second" are refused. Prefixes do not count: "x:MResult" matches, and being the first of two
    // it gives "1". An empty element gives an empty text, not a missing one. The last row needs
    // its length of 4 spelled out, since a plain literal would end at the zero byte after two
    // characters.
    const struct {
        std::string fBody;
        std::optional<std::string> fResult;
    } cases[] = {
        {in("<R><MResult>a &amp; b</MResult></R>"), "a & b"},
        {in("<x:R xmlns:x='n'><x:MResult>1</x:MResult><MResult>2</MResult></x:R>"), "1"},
        {in("<R><MResult/></R>"), ""},
        {in("<R><MResult><![CDATA[<n/>]]></MResult></R>"), "<n/>"},
        {in("<R><Other><MResult>deeper</MResult></Other></R>"), std::nullopt},
        {in("<R/><S><MResult>second</MResult></S>"), std::nullopt},
        {in("<e:Fault><MResult>no</MResult></e:Fault>"), std::nullopt},
        {in("<R><MResult>" + deep + "</MResult></R>"), std::nullopt},
        {in("<R><MResult>cut"), std::nullopt},
        {"<Other><Body><R><MResult>x</MResult></R></Body></Other>", std::nullopt},
        {"<!DOCTYPE e [<!ENTITY x 'y'>]>" + in("<R><MResult>&x;</MResult></R>"), std::nullopt},
        {"", std::nullopt},
        {std::string("<e\0>", 4), std::nullopt},
    };
    // The method "M" makes "MResult" the name looked for.
    for (const auto& c : cases)
        EXPECT_EQ(ParseSoapResult(c.fBody, "M"), c.fResult) << c.fBody;
}
