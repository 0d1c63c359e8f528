/*
 * Posts a statistics record to a configured SOAP service and extracts the result from its answer,
 * away from the calling thread. Work is queued under a mutex and run in order by one worker
 * thread, started with the first task. A check first probes that the host accepts a connection,
 * then builds the record and the envelope, sends them with curl and reads the answer with expat.
 * The atomic fStop is polled by the probe and by curl's progress callback, so the destructor can
 * cut a wait short before it joins the worker.
 */
#include "UNotificationsController.h"

#include "UBundleInfo.h"
#include "UPlistValue.h"
#include "UPlistXml.h"
#include "UPreferenceDomain.h"
#include "UTaskServer.h"

#include <curl/curl.h>
#include <expat.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Counted for the whole process, not per controller. They are atomic because the worker raises
// them while another thread may ask for the counts.
std::atomic<int> sLookups{0};
std::atomic<int> sConnections{0};

std::string DefaultString(const char* key)
{
    return CPreferenceDomain::CurrentApplication().CopyValue(key).StringValue();
}

// Text for XML character data and attribute values. Control characters XML cannot carry are
// left out; a carriage return is kept as a reference, which parsers do not fold away.
std::string EscapeXml(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&apos;";
            break;
        case '\r':
            escaped += "&#13;";
            break;
        default:
            // The cast matters where char is signed: the bytes of a UTF-8 sequence, 0x80 and up,
            // would otherwise be negative and be dropped as control characters.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n')
                escaped += c;
        }
    }
    return escaped;
}

// Goes through call_once because curl's global set-up must run once, before a handle is used,
// however many controllers are made.
void InitialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host and port the reachability test tries: the host default (the endpoint's host when
// empty) at the endpoint's port, or the scheme's. False when the endpoint is not a URL.
bool ProbeTarget(const std::string& endpoint, std::string& host, std::string& port)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, endpoint.c_str(), 0) != CURLUE_OK)
        return false;
    char* part = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) != CURLUE_OK)
        return false;
    port = part;
    curl_free(part);
    host = DefaultString(kNotificationsHostKey);
    if (host.empty()) {
        if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK)
            return false;
        host = part;
        curl_free(part);
    }
    // The resolver wants the bare address: "[::1]" becomes "::1". The size test leaves a lone "[]"
    // as it is.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);   // an address of IPv6 in its URL form
    return !host.empty();
}

// Connects to one address without blocking, waiting in short steps so that a stop request ends
// the wait at once.
bool ConnectProbe(const addrinfo& address, int timeoutMs, const std::atomic<bool>& stop)
{
    const int socketFd =
        socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (socketFd < 0)
        return false;
    // Counted once the socket exists, whether or not the connection then succeeds.
    ++sConnections;
    bool connected = connect(socketFd, address.ai_addr, address.ai_addrlen) == 0;
    if (!connected && errno == EINPROGRESS) {
        // The steady clock keeps the deadline right when the system time is changed. Each poll
        // lasts at most 50 ms, which bounds how late a stop is noticed; an interrupted poll just
        // goes round again.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!stop && std::chrono::steady_clock::now() < deadline) {
            pollfd wait = {socketFd, POLLOUT, 0};
            const int ready = poll(&wait, 1, 50);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0) {
                // Writable only means that the attempt has ended. A refused connection wakes the
                // poll too, and SO_ERROR tells the two apart: 0 when connected, otherwise the
                // error number.
                int error = 0;
                socklen_t length = sizeof error;
                connected = getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                break;
            }
        }
    }
    close(socketFd);
    return connected;
}

// The transfer's state, reached from curl's callbacks.
struct sTransfer {
    std::string fAnswer;
    size_t fMaxBytes = 0;
    const std::atomic<bool>* fStop = nullptr;
};

size_t TakeAnswer(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<sTransfer*>(user);
    const size_t bytes = size * count;
    // Compares with the room left rather than adding sizes, which could overflow. The answer never
    // grows past the limit, so the subtraction cannot wrap: with a limit of 100 and 90 bytes held,
    // 10 more are taken and 11 are refused.
    if (bytes > transfer->fMaxBytes - transfer->fAnswer.size())
        return 0;   // too long for a notifications answer: the transfer ends with an error
    transfer->fAnswer.append(data, bytes);
    return bytes;
}

// A result other than 0 makes curl abandon the transfer, and curl_easy_perform then returns an
// error.
int CheckStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return *static_cast<sTransfer*>(user)->fStop ? 1 : 0;
}

// Stands in for curl's own socket call so that connections can be counted. One transfer may count
// several, for instance when a redirect leads to another host.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address)
{
    const curl_socket_t socketFd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socketFd != CURL_SOCKET_BAD)
        ++sConnections;
    return socketFd;
}

// Reads the result out of a SOAP envelope: Envelope, Body, the response element, then the
// element "<method>Result", whose character data is the result.
class CSoapResultReader {
public:
    CSoapResultReader(const std::string& method) : fResultName(method + "Result")
    {
        // Names arrive as "namespace\x01local" where a namespace is declared.
        fParser = XML_ParserCreateNS("UTF-8", '\x01');
        XML_SetUserData(fParser, this);
        XML_SetElementHandler(fParser, &CSoapResultReader::Start, &CSoapResultReader::End);
        XML_SetCharacterDataHandler(fParser, &CSoapResultReader::Text);
        XML_SetStartDoctypeDeclHandler(fParser, &CSoapResultReader::Doctype);
    }
    ~CSoapResultReader() { XML_ParserFree(fParser); }

    // Use a reader for one answer: its flags are not reset and the parser is told that this is the
    // final piece. The length limit is there because XML_Parse takes an int. An empty result
    // element gives an empty string, while a missing one, or a document broken after it, gives
    // nothing.
    std::optional<std::string> Read(const std::string& body)
    {
        if (!fParser || body.size() > size_t(INT32_MAX))
            return std::nullopt;
        if (XML_Parse(fParser, body.data(), int(body.size()), XML_TRUE) != XML_STATUS_OK || fRefused || !fFound)
            return std::nullopt;
        return fResult;
    }

private:
    static constexpr int kMaxDepth = 64;

    // Dropping the namespace lets "soap:Body", "SOAP-ENV:Body" and an unprefixed "Body" match
    // alike. The separator cannot occur in an XML 1.0 name, so the last one marks the split.
    static std::string LocalName(const XML_Char* name)
    {
        const char* local = std::strrchr(name, '\x01');
        return local ? local + 1 : name;
    }

    // The flag is kept besides stopping the parser, since expat may still deliver a callback after
    // the stop, such as the end of an empty element.
    void Refuse()
    {
        fRefused = true;
        XML_StopParser(fParser, XML_FALSE);
    }

    static void XMLCALL Start(void* user, const XML_Char* name, const XML_Char**)
    {
        auto* self = static_cast<CSoapResultReader*>(user);
        const std::string local = LocalName(name);
        // Raised before the tests, so the root has depth 1. For method "Get" the path is Envelope
        // 1, Body 2, the response 3 and "GetResult" 4; the response element's own name is not
        // compared.
        ++self->fDepth;
        if (self->fDepth > kMaxDepth)
            return self->Refuse();
        // A Fault at depth 3 is the service's way to report an error, so the answer counts as
        // having no result.
        if ((self->fDepth == 1 && local != "Envelope") || (self->fDepth == 3 && local == "Fault"))
            return self->Refuse();
        if (self->fDepth == 2 && local == "Body" && !self->fSeenBody) {
            self->fSeenBody = true;
            self->fInBody = true;
        }
        // The first child of Body is taken as the response; later siblings are passed over, and so
        // is a second result element inside it.
        if (self->fDepth == 3 && self->fInBody && !self->fSeenResponse) {
            self->fSeenResponse = true;
            self->fInResponse = true;
        }
        if (self->fDepth == 4 && self->fInResponse && !self->fFound && local == self->fResultName) {
            self->fFound = true;
            self->fInResult = true;
            self->fResultDepth = self->fDepth;
        }
    }

    static void XMLCALL End(void* user, const XML_Char*)
    {
        auto* self = static_cast<CSoapResultReader*>(user);
        // Compared before the depth is lowered, so it matches the value Start stored. Elements
        // nested in the result end deeper and leave it open, which means their text is collected
        // as well.
        if (self->fInResult && self->fDepth == self->fResultDepth)
            self->fInResult = false;
        if (self->fDepth == 3)
            self->fInResponse = false;
        if (self->fDepth == 2)
            self->fInBody = false;
        --self->fDepth;
    }

    static void XMLCALL Text(void* user, const XML_Char* text, int length)
    {
        auto* self = static_cast<CSoapResultReader*>(user);
        // Expat may hand over one run of text in several pieces, for example around an entity, so
        // the pieces are appended.
        if (self->fInResult)
            self->fResult.append(text, size_t(length));
    }

    // Nothing a service answers needs a document type; its entities could make a small answer
    // expand without bound.
    static void XMLCALL Doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<CSoapResultReader*>(user)->Refuse();
    }

    const std::string fResultName;
    XML_Parser fParser = nullptr;
    int fDepth = 0;
    int fResultDepth = 0;
    bool fSeenBody = false, fInBody = false, fSeenResponse = false, fInResponse = false;
    bool fFound = false, fInResult = false, fRefused = false;
    std::string fResult;
};

}   // namespace

// Only builds the request; nothing is sent here. Parameter values and the namespace are escaped,
// but the method and parameter names go in as given and must be valid XML names. With namespace
// "urn:x", method "Get" opens as <m:Get xmlns:m="urn:x">; without one it is a plain <Get>.
sSoapInvocation MakeSoapInvocation(const std::string& url, const std::string& method, const std::string& namespaceUri,
                                   const tSoapParameters& parameters, const std::map<std::string, std::string>& headers)
{
    sSoapInvocation invocation;
    invocation.fUrl = url;
    invocation.fMethod = method;
    invocation.fNamespace = namespaceUri;
    invocation.fHeaders = headers;
    invocation.fFollowRedirects = true;
    // An RPC-style SOAP 1.1 envelope: the method element in its namespace (none without one),
    // each parameter a string element named as the parameter.
    const std::string element = namespaceUri.empty() ? method : "m:" + method;
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                       "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
                       "<SOAP-ENV:Body>\n<" +
                       element;
    if (!namespaceUri.empty())
        body += " xmlns:m=\"" + EscapeXml(namespaceUri) + "\"";
    body += ">\n";
    for (const auto& [name, value] : parameters)
        body += "<" + name + " xsi:type=\"xsd:string\">" + EscapeXml(value) + "</" + name + ">\n";
    body += "</" + element + ">\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
    invocation.fBody = std::move(body);
    return invocation;
}

std::optional<std::string> ParseSoapResult(const std::string& body, const std::string& method)
{
    return CSoapResultReader(method).Read(body);
}

NotificationsController::NotificationsController() : NotificationsController(sLimits())
{
}

NotificationsController::NotificationsController(const sLimits& limits) : fLimits(limits)
{
    InitialiseCurlOnce();
}

NotificationsController::~NotificationsController()
{
    {
        // The flag is set under the lock so that the worker cannot miss it between testing its
        // condition and going to sleep. Tasks still queued are dropped, and their result handlers
        // are not called.
        std::lock_guard lock(fMutex);
        fStopping = true;
        fTasks.clear();
    }
    // Ends the waits of a task already running, which the queue's flag does not reach. The join
    // must come last, as that task still uses the members.
    fStop = true;
    fWake.notify_all();
    if (fWorker.joinable())
        fWorker.join();
}

NotificationsController::sNetworkCounts NotificationsController::NetworkCounts()
{
    return {sLookups.load(), sConnections.load()};
}

void NotificationsController::checkNotifications()
{
    const std::string endpoint = DefaultString(kNotificationsEndpointKey);
    // Without an endpoint no task is queued, so neither the worker nor the network is touched.
    if (endpoint.empty())
        return;
    // The reachability test looks the host up and connects, which may take seconds: it runs on
    // the worker thread with the call, never on the main loop.
    Dispatch([this, endpoint] {
        if (!onlineOK())
            return;
        // The record is built after the probe has succeeded, so the identifier in it is not
        // created while the host is out of reach.
        const tSoapParameters parameters = {{"password", kNotificationsPassword}, {"statistics", statData()}};
        invokeWebServiceMethod(kNotificationsMethod, endpoint, parameters);
    });
}

bool NotificationsController::onlineOK()
{
    std::string host, port;
    if (!ProbeTarget(DefaultString(kNotificationsEndpointKey), host, port))
        return false;
    addrinfo hints = {};
    // Takes IPv4 and IPv6 addresses alike. They are tried in turn, each with the full timeout:
    // three silent addresses at 5000 ms would take up to 15 seconds.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    ++sLookups;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses) != 0 || !addresses)
        return false;
    bool reachable = false;
    for (const addrinfo* address = addresses; address && !reachable && !fStop; address = address->ai_next)
        reachable = ConnectProbe(*address, fLimits.fConnectTimeoutMs, fStop);
    freeaddrinfo(addresses);
    return reachable;
}

std::string NotificationsController::statData()
{
    CPreferenceDomain& defaults = CPreferenceDomain::CurrentApplication();
    std::string id = defaults.CopyValue("stxID").StringValue();
    if (id.empty()) {
        // Made once and kept, so that every later run sends the same one.
        uuid_t uuid;
        uuid_generate(uuid);
        // 36 characters of the UUID's text form and the closing null.
        char text[37];
        uuid_unparse_upper(uuid, text);
        id = text;
        defaults.SetValue("stxID", CPlistValue::String(id));
        defaults.Synchronize();
    }
    auto record = std::make_shared<tPlistDictionary>();
    (*record)["ID"] = CPlistValue::String(id);
    (*record)["OS"] = CPlistValue::String(OperatingSystemDescription().toStdString());
    (*record)["SW"] = CPlistValue::String(ZR_APPLICATION_VERSION);
    (*record)["PrefLang"] = CPlistValue::String(PreferredLanguage().toStdString());
    (*record)["ActLang"] = CPlistValue::String(ActiveLocalization().toStdString());
    (*record)["Product"] = CPlistValue::String("Razar");
    std::string xml, error;
    WritePlistXml(CPlistValue::Dictionary(record), xml, error);
    return xml;
}

// Blocks until the call has ended. A stop, a transport error, a status other than 200 and an
// answer without the result element all come back as nullopt, with no sign of which it was.
std::optional<std::string> NotificationsController::invokeWebServiceMethod(const std::string& method,
                                                                           const std::string& url,
                                                                           const tSoapParameters& parameters)
{
    const std::string namespaceUri = DefaultString(kNotificationsNamespaceKey);
    // SOAP 1.1 quotes the action in its header.
    const std::string action = namespaceUri + method;
    const sSoapInvocation invocation =
        MakeSoapInvocation(url, method, namespaceUri, parameters, {{"SOAPAction", "\"" + action + "\""}});

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl || fStop)
        return std::nullopt;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    // curl copies the string into its list, so the temporary may go at the end of the statement.
    // The list itself is not copied by the handle and has to outlive the transfer.
    for (const auto& [name, value] : invocation.fHeaders)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    headers = curl_slist_append(headers, "Expect:");   // the whole request at once
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);

    sTransfer transfer;
    transfer.fMaxBytes = fLimits.fMaxAnswerBytes;
    transfer.fStop = &fStop;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, invocation.fUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so an answer cannot send curl on to a local
    // file, for example.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, invocation.fFollowRedirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    // On a 301, 302 or 303 curl would by default repeat the request as a GET and lose the
    // envelope; this keeps it a POST.
    curl_easy_setopt(handle, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_ALL));
    // Keeps curl from using signals for its timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // curl keeps the pointer without copying, so the invocation must live until the transfer is
    // over. The size is given separately, so curl need not look for a closing null.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, invocation.fBody.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(invocation.fBody.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, ZR_APPLICATION_NAME "/" ZR_APPLICATION_VERSION);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(fLimits.fConnectTimeoutMs));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(fLimits.fCallTimeoutMs));
    // Refuses an answer whose announced length is too great before it is read; TakeAnswer enforces
    // the limit when no length is announced.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(fLimits.fMaxAnswerBytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TakeAnswer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    // Progress reporting is off by default, and CheckStop would not be called without this.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CheckStop);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    ++sLookups;   // curl looks the endpoint's host up itself

    if (curl_easy_perform(handle) != CURLE_OK)
        return std::nullopt;
    long status = 0;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return std::nullopt;
    return ParseSoapResult(transfer.fAnswer, method);
}

void NotificationsController::invokeWebServiceMethodAsync(const std::string& method, const std::string& url,
                                                          const tSoapParameters& parameters,
                                                          tResultHandler handleResult)
{
    // The arguments are captured by value because the caller may have returned long before the
    // task runs. The handler is called on the worker thread, so it must not destroy the
    // controller, whose destructor joins that thread.
    Dispatch([this, method, url, parameters, handleResult = std::move(handleResult)] {
        const std::optional<std::string> result = invokeWebServiceMethod(method, url, parameters);
        if (handleResult)
            handleResult(result);
    });
}

void NotificationsController::Dispatch(std::function<void()> task)
{
    std::lock_guard lock(fMutex);
    if (fStopping)
        return;
    fTasks.push_back(std::move(task));
    // Tested under the lock, so two callers cannot both start a worker. A new worker finds the
    // task through its wait condition even if the notification comes before it waits.
    if (!fWorker.joinable())
        fWorker = std::thread([this] { RunWorker(); });
    fWake.notify_one();
}

void NotificationsController::RunWorker()
{
    SetCurrentThreadName("Notifications");
    // On Linux the nice value belongs to the thread, so passing the thread id slows this worker
    // alone.
    setpriority(PRIO_PROCESS, gettid(), 19);   // the lowest: this work waits for everything else
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(fMutex);
            fWake.wait(lock, [this] { return fStopping || !fTasks.empty(); });
            // Stopping is looked at before the queue, so no further task starts once the
            // destructor has begun.
            if (fStopping)
                return;
            task = std::move(fTasks.front());
            fTasks.pop_front();
        }
        // Runs with the mutex released, so tasks can be queued meanwhile, even from within a task.
        // A task must not let an exception out: nothing here catches it, and the process would
        // end.
        task();
    }
}
