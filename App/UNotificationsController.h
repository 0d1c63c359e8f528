#pragma once
// The notifications web-service client. Once per run, some time after launching, the application
// sends its maker's service a small record of anonymous usage statistics and asks for the current
// notifications: one SOAP 1.1 call over HTTP on a worker thread of low priority, whose answer is
// not used. Every failure (no network, no server, a bad answer) ends quietly with no result.
//
// The service's address, its method namespace and the host whose reachability is tested are
// user defaults of the application's domain, all empty by default: with no endpoint the check
// does nothing at all.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The user defaults of the service: the endpoint ("http://host:port/path"), the method namespace
// URI and the host name to test (empty: the endpoint's host). The reachability test connects to
// the host at the endpoint's port.
constexpr const char* kNotificationsEndpointKey = "NotificationsEndpoint";
constexpr const char* kNotificationsNamespaceKey = "NotificationsNamespace";
constexpr const char* kNotificationsHostKey = "NotificationsHost";

constexpr const char* kNotificationsMethod = "GetZevrinNotificationsAsXml";
constexpr const char* kNotificationsPassword = "K29m63T08";

using tSoapParameters = std::map<std::string, std::string>;

// What one SOAP call sends: the request's body and its extra HTTP headers, and where.
struct sSoapInvocation {
    std::string fUrl;
    std::string fMethod;
    std::string fNamespace;
    std::string fBody;                             // the SOAP 1.1 envelope, UTF-8
    std::map<std::string, std::string> fHeaders;   // besides Content-Type
    bool fFollowRedirects = true;
};

// The invocation of `method` at `url` with its parameters as strings (a parameter order is not
// needed: the service takes them by name, and they are sent sorted by name).
sSoapInvocation MakeSoapInvocation(const std::string& url, const std::string& method, const std::string& namespaceUri,
                                   const tSoapParameters& parameters,
                                   const std::map<std::string, std::string>& headers);

// From an answer's body: the text of the element "<method>Result" inside the body's response
// element; none when the body is not a SOAP envelope, holds a fault, or lacks that element.
// Document types, and nesting beyond a few dozen levels, are refused.
std::optional<std::string> ParseSoapResult(const std::string& body, const std::string& method);

class NotificationsController {
public:
    struct sLimits {
        int fConnectTimeoutMs = 10000;      // the reachability test and the call's connection
        int fCallTimeoutMs = 60000;         // the whole call
        size_t fMaxAnswerBytes = 1 << 20;   // a longer answer is dropped, never read on
    };
    // What the client did on the network since the process started: host lookups and
    // connections opened (the reachability test's and the calls').
    struct sNetworkCounts {
        int fLookups = 0;
        int fConnections = 0;
    };
    using tResultHandler = std::function<void(const std::optional<std::string>& result)>;

    NotificationsController();
    explicit NotificationsController(const sLimits& limits);
    // Stops the call under way at its next step and waits for the worker thread to end; calls
    // still queued are dropped.
    ~NotificationsController();
    NotificationsController(const NotificationsController&) = delete;
    NotificationsController& operator=(const NotificationsController&) = delete;

    // The whole check, on the main thread: nothing without an endpoint; otherwise, on the worker
    // thread, the reachability test and, when the host is reachable, the call with the password
    // and the statistics record. The answer is not used.
    void checkNotifications();
    // Whether the service's host resolves and takes a connection at the endpoint's port.
    bool onlineOK();
    // The statistics record as XML property-list text; makes "stxID" on first use.
    std::string statData();
    // The call, on the caller's thread: the method's result, or none.
    std::optional<std::string> invokeWebServiceMethod(const std::string& method, const std::string& url,
                                                      const tSoapParameters& parameters);
    // The same on the worker thread; returns at once. The handler, when given, runs there.
    void invokeWebServiceMethodAsync(const std::string& method, const std::string& url,
                                     const tSoapParameters& parameters, tResultHandler handleResult);

    static sNetworkCounts NetworkCounts();

private:
    void Dispatch(std::function<void()> task);
    void RunWorker();

    const sLimits fLimits;
    std::atomic<bool> fStop{false};   // ends the call under way
    std::mutex fMutex;
    std::condition_variable fWake;
    std::deque<std::function<void()>> fTasks;
    bool fStopping = false;
    std::thread fWorker;   // none until the first asynchronous call
};
