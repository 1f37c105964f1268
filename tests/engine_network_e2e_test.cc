// The engine's network side against the real engine and local HTTP and HTTPS servers: the
// request-handler callbacks, resource handlers, cookies and their permissions, certificates.
// Names under .test are mapped to 127.0.0.1 with the engine's host mapping switch; the test CA
// and certificates are made here, at run time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <ostream>

#include "base/clock.h"
#include "engine/cef_cookie.h"
#include "engine/cef_request.h"
#include "engine/cef_stream.h"
#include "engine/cef_url.h"
#include "engine/devtools/network/network_hooks.h"
#include "engine/devtools/session/connection.h"
#include "tests/support/network_test_certs.h"
#include "tests/support/recording_server.h"
#include "tests/support/engine_binaries.h"
#include "engine_test_support.h"

namespace kova::engine::testing_support {
namespace {

using testing_certs::KeyAndCert;
using testing_certs::MakeCert;
using testing_certs::SilentPeer;
using testing_certs::SpkiHash;
using testing_certs::ThreadCount;

// ---- The recording servers (HTTP or HTTPS) ----------------------------------------------------

using kova::test_support::RecordingServer;
using Seen = kova::test_support::SeenRequest;

// A server that answers one request per connection, listening at `port` (0: any free port;
// otherwise that port, to replace a server that was stopped); HTTPS when `cert` is given.
std::unique_ptr<RecordingServer> StartServer(X509* cert = nullptr, EVP_PKEY* key = nullptr,
                                             int port = 0) {
  // The certificate decides between the two constructors; key is passed on only together with it.
  // The caller keeps both and frees them.
  auto server = cert != nullptr ? std::make_unique<RecordingServer>(cert, key)
                                : std::make_unique<RecordingServer>();
  // Set before Start, so it holds from the first connection. Every https request then makes a
  // handshake of its own, which is how a replaced certificate comes to be noticed.
  server->SetOneRequestPerConnection();
  server->Start(port);
  return server;
}

// ---- Handlers ---------------------------------------------------------------------------------

// Serves body, reading chunk bytes per ReadResponse (0: as much as fits); async: every other
// read answers "not ready" and continues from a task.
class PageHandler : public CefResourceHandler {
 public:
  PageHandler(std::string body, int chunk, bool async, CefResponse::HeaderMap headers = {})
      : stream_(CefStreamReader::CreateForData(body.data(), body.size())),
        chunk_(chunk),
        async_(async),
        headers_(std::move(headers)) {}
  // Continue is called before the return: the headers are ready at once, and true says that this
  // handler takes the request.
  bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override {
    callback->Continue();
    return true;
  }
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& length, CefString& redirect) override {
    response->SetStatus(200);
    response->SetStatusText("OK");
    response->SetMimeType("text/html");
    response->SetHeaderMap(headers_);
    // -1 leaves the length unknown, so the body ends when ReadResponse returns false and not at a
    // byte count. The empty redirect means that this response is the answer itself.
    length = -1;
    redirect = CefString();
  }
  bool ReadResponse(void* data, int bytes_to_read, int& bytes_read, CefRefPtr<CefCallback> callback) override {
    // Reads are expected on the IO thread, which is also where the continuing task is posted, so
    // reads_ and the stream are used from one thread.
    EXPECT_TRUE(CefCurrentlyOn(TID_IO));
    bytes_read = 0;
    // With async set, calls 0, 2, 4 and so on answer true with 0 bytes, meaning "wait", and the
    // calls between them deliver data. The Eof test stops a wait at the end of the data, where the
    // read below has to return false instead.
    if (async_ && (reads_++ % 2 == 0) && !stream_->Eof()) {
      // The task runs after this call has returned, since both use the IO thread; it holds a
      // reference that keeps the callback alive until then.
      CefPostTask(TID_IO, CefCreateClosureTask([callback] { callback->Continue(); }));
      return true;
    }
    // A chunk never exceeds the space offered: chunk 7 with room for 4096 reads 7 bytes, with room
    // for 3 it reads 3.
    const int want = chunk_ > 0 ? std::min(chunk_, bytes_to_read) : bytes_to_read;
    bytes_read = static_cast<int>(stream_->Read(data, 1, static_cast<size_t>(want)));
    // No bytes together with false marks the end of the body; no bytes together with true, as
    // above, means that more will come.
    return bytes_read > 0;
  }
  void Cancel() override {}

 private:
  CefRefPtr<CefStreamReader> stream_;
  int chunk_;
  bool async_;
  CefResponse::HeaderMap headers_;
  // Counts reads in async mode only, because the test above stops at async_ before it reaches the
  // increment.
  int reads_ = 0;
  IMPLEMENT_REFCOUNTING(PageHandler);
};

// One navigation as OnBeforeBrowse saw it. main defaults to true, so a list of expected main-frame
// steps needs only address and redirect flag.
struct Browse {
  std::string url;
  bool redirect;
  bool main = true;
};

// A frame as one callback handed it out: identifier, address, whether it is the main frame,
// and its parent's identifier and address (0 and "" for none).
struct FrameView {
  int64_t id = 0;
  std::string url;
  bool main = false;
  int64_t parent_id = 0;
  std::string parent_url;
  // Comparing all five fields lets one EXPECT_EQ check identifier, address and parent together.
  bool operator==(const FrameView&) const = default;
};

// Copies the frame's state at the moment of the callback, so a later navigation of the same frame
// does not change what was recorded. A null frame gives the all-default view.
FrameView ViewOf(CefRefPtr<CefFrame> frame) {
  FrameView view;
  if (!frame) return view;
  view.id = frame->GetIdentifier();
  view.url = frame->GetURL().ToString();
  view.main = frame->IsMain();
  // The main frame has no parent, which leaves parent_id 0 and parent_url empty.
  if (CefRefPtr<CefFrame> parent = frame->GetParent()) {
    view.parent_id = parent->GetIdentifier();
    view.parent_url = parent->GetURL().ToString();
  }
  return view;
}

// googletest uses this to print both views when a comparison fails; without it the message would
// show raw bytes.
std::ostream& operator<<(std::ostream& out, const FrameView& view) {
  return out << "{" << view.id << " " << view.url << (view.main ? " main" : " sub") << " parent "
             << view.parent_id << " " << view.parent_url << "}";
}

// Records what the engine asks and answers through hooks that a test may set. Callbacks arrive on
// the UI and IO threads, so the records are guarded by mutex; the hooks are not guarded and
// therefore have to be in place before a request can reach them. An unset hook lets the request go
// on unchanged.
class NetClient : public RecordingClient, public CefRequestHandler, public CefCookieHandler {
 public:
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }
  CefRefPtr<CefCookieHandler> GetCookieHandler() override { return this; }

  bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                      bool is_redirect) override {
    EXPECT_TRUE(CefCurrentlyOn(TID_UI));
    EXPECT_TRUE(request->IsReadOnly());
    const std::string url = request->GetURL().ToString();
    std::lock_guard lock(mutex);
    browses.push_back({url, is_redirect, frame->IsMain()});
    // True cancels the navigation. The hook runs with the mutex held, so it must not lock it
    // again.
    return cancel_browse && cancel_browse(url);
  }
  cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                                          CefRefPtr<CefRequest> request,
                                          CefRefPtr<CefRequestCallback> callback) override {
    EXPECT_TRUE(CefCurrentlyOn(TID_IO));
    EXPECT_FALSE(request->IsReadOnly());
    {
      // The lock covers only the two records and is released before the hooks run, so a hook that
      // takes its time or locks the mutex itself does not block the other callbacks.
      std::lock_guard lock(mutex);
      // The maps are keyed by address: a second request for the same URL replaces the first one's
      // entry. 0 stands for a request without a frame.
      load_frames[request->GetURL().ToString()] = frame ? frame->GetIdentifier() : 0;
      load_views[request->GetURL().ToString()] = ViewOf(frame);
    }
    if (edit_headers) {
      // The whole header map is taken out, changed and put back, so a header that the hook erases
      // is gone from the request and not merely left as it was.
      CefRequest::HeaderMap headers;
      request->GetHeaderMap(headers);
      edit_headers(request->GetURL().ToString(), headers);
      request->SetHeaderMap(headers);
    }
    return decide_load ? decide_load(request, callback) : RV_CONTINUE;
  }
  CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                   CefRefPtr<CefRequest> request) override {
    // A null handler sends the request to the network as usual.
    return serve ? serve(request->GetURL().ToString()) : nullptr;
  }
  void OnResourceRedirect(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request,
                          CefString& new_url) override {
    EXPECT_TRUE(CefCurrentlyOn(TID_IO));
    std::lock_guard lock(mutex);
    // The old address is the request's and the new one is the target, so a chain of hops reads as
    // pairs in which each target is the next pair's source.
    redirects.emplace_back(request->GetURL().ToString(), new_url.ToString());
  }
  bool OnResourceResponse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request,
                          CefRefPtr<CefResponse> response) override {
    EXPECT_TRUE(CefCurrentlyOn(TID_IO));
    std::lock_guard lock(mutex);
    responses.push_back(request->GetURL().ToString() + " " + std::to_string(response->GetStatus()) +
                        " " + response->GetStatusText().ToString());
    // False lets the response through unchanged; the callback is used for its record only.
    return false;
  }
  bool OnVerifyCertificate(CefRefPtr<CefBrowser>, CefRefPtr<CefSSLInfo> info) override {
    std::vector<CefString> orgs;
    info->GetSubject()->GetOrganizationNames(orgs);
    std::string names;
    // Organisation names are joined with "|": a subject with First Org and Second Org is recorded
    // as "First Org|Second Org".
    for (const CefString& org : orgs) names += (names.empty() ? "" : "|") + org.ToString();
    std::lock_guard lock(mutex);
    verified.push_back(info->GetSubject()->GetCommonName().ToString() + " / " +
                       info->GetIssuer()->GetCommonName().ToString() + " / " + names);
    // verify_decide, when set, judges by the organisations and takes the place of the fixed
    // verify_answer.
    return verify_decide ? verify_decide(names) : verify_answer;
  }
  bool OnCertificateError(CefRefPtr<CefBrowser>, cef_errorcode_t error, const CefString& url,
                          CefRefPtr<CefSSLInfo> info, CefRefPtr<CefRequestCallback> callback) override {
    EXPECT_TRUE(CefCurrentlyOn(TID_UI));
    std::lock_guard lock(mutex);
    cert_errors.push_back(url.ToString() + " " + std::to_string(error) + " " +
                          (info ? info->GetSubject()->GetCommonName().ToString() : "-"));
    // False refuses the certificate at once. In the other case true says that an answer will
    // follow, and the posted task gives it from the IO thread.
    if (!accept_cert_error) return false;
    CefPostTask(TID_IO, CefCreateClosureTask([callback] { callback->Continue(true); }));
    return true;
  }
  bool CanGetCookie(const CefString& /*url*/, const CefCookie& cookie) override {
    EXPECT_TRUE(CefCurrentlyOn(TID_IO));
    // Cookies whose names start with "no" are refused: no_get and nope_js are, ok_js and yes_get
    // are not. Reading and setting follow the same rule, so a cookie's name tells what a test
    // expects of it.
    return cookie.name.ToString().rfind("no", 0) != 0;
  }
  bool CanSetCookie(const CefString& /*url*/, const CefCookie& cookie) override {
    EXPECT_TRUE(CefCurrentlyOn(TID_IO));
    return cookie.name.ToString().rfind("no", 0) != 0;
  }

  std::mutex mutex;
  std::vector<Browse> browses;                                  // guarded by mutex
  std::vector<std::pair<std::string, std::string>> redirects;  // guarded by mutex
  std::vector<std::string> responses, verified, cert_errors;   // guarded by mutex
  std::map<std::string, int64_t> load_frames;  // guarded by mutex: URL -> frame identifier
  std::map<std::string, FrameView> load_views;  // guarded by mutex: URL -> its request's frame
  // Set before the browser opens.
  std::function<bool(const std::string&)> cancel_browse;
  std::function<void(const std::string&, CefRequest::HeaderMap&)> edit_headers;
  std::function<cef_return_value_t(CefRefPtr<CefRequest>, CefRefPtr<CefRequestCallback>)> decide_load;
  std::function<CefRefPtr<CefResourceHandler>(const std::string&)> serve;
  // Used for every certificate while verify_decide is empty.
  bool verify_answer = true;
  std::function<bool(const std::string& organisations)> verify_decide;
  bool accept_cert_error = false;
  IMPLEMENT_REFCOUNTING(NetClient);
};

// Maps names to loopback and trusts the test key; with contexts, it also records every page
// context it is told of (its frame's address and identifier), marking each context's global
// for the page to see.
class SwitchesApp : public CefApp, public CefRenderProcessHandler {
 public:
  SwitchesApp(std::string spki, bool contexts) : spki_(std::move(spki)), with_contexts_(contexts) {}
  void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> line) override {
    // Every name under .test leads to loopback, so one local server can appear as several hosts,
    // which the browser treats as different sites.
    line->AppendSwitchWithValue("host-resolver-rules", "MAP *.test 127.0.0.1");
    // Certificate errors are ignored only for the keys in this comma-separated list. The
    // self-signed server's key is not in it, so its chain error still reaches the client.
    line->AppendSwitchWithValue("ignore-certificate-errors-spki-list", spki_);
  }
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override {
    // With no handler returned, the contexts of pages are not reported and no mark is set.
    return with_contexts_ ? this : nullptr;
  }
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context) override {
    if (CefRefPtr<CefV8Value> global = context->GetGlobal()) {
      // A page finds typeof hostMark to be "string" if the mark was set before its script ran, and
      // "undefined" if not. DONTENUM keeps the mark out of property listings.
      global->SetValue("hostMark", CefV8Value::CreateString("set"), V8_PROPERTY_ATTRIBUTE_DONTENUM);
    }
    std::lock_guard lock(mutex);
    // The vector keeps every context in the order reported, while the map keeps the latest one for
    // each frame address.
    contexts.emplace_back(frame->GetURL().ToString(), frame->GetIdentifier());
    context_views[frame->GetURL().ToString()] = ViewOf(frame);
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, int64_t>> contexts;  // guarded by mutex
  std::map<std::string, FrameView> context_views;         // guarded by mutex: by frame URL

 private:
  std::string spki_;
  const bool with_contexts_;
  IMPLEMENT_REFCOUNTING(SwitchesApp);
};

// Collects a visit; done once the engine released the visitor.
class Collect : public CefCookieVisitor {
 public:
  // Both results are shared pointers because the engine decides when the visitor dies; they stay
  // valid even if the waiting function has returned by then.
  explicit Collect(std::shared_ptr<std::vector<CefCookie>> out, std::shared_ptr<std::atomic<bool>> done,
                   std::string delete_name = {})
      : out_(std::move(out)), done_(std::move(done)), delete_name_(std::move(delete_name)) {}
  // An empty store brings no Visit call at all, so the end of a visit is taken from the visitor's
  // release and not from a last cookie.
  ~Collect() override { *done_ = true; }
  bool Visit(const CefCookie& cookie, int, int, bool& remove) override {
    EXPECT_TRUE(CefCurrentlyOn(TID_IO));
    out_->push_back(cookie);
    // The matching cookie is collected before it is removed, so the visit that deletes it still
    // lists it.
    remove = !delete_name_.empty() && cookie.name.ToString() == delete_name_;
    return true;
  }

 private:
  std::shared_ptr<std::vector<CefCookie>> out_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::string delete_name_;
  IMPLEMENT_REFCOUNTING(Collect);
};

// Gives each test three servers: plain HTTP, HTTPS with a certificate signed by the CA made here,
// and HTTPS with a self-signed one. Servers, client and certificates exist before the test body
// runs, but the engine starts only when the body calls Start, which leaves room to change settings
// first.
class NetworkTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // No issuer is passed, so this certificate signs itself, and the last argument marks it as a
    // CA that can sign the next one.
    ca_ = MakeCert("Kova Test CA", {"Kova"}, nullptr, true);
    trusted_ = MakeCert("secure.test", {"First Org", "Second Org"}, &ca_, false);
    untrusted_ = MakeCert("bad.test", {"Nobody"}, nullptr, false);
    http_ = StartServer();
    https_ = StartServer(trusted_.cert, trusted_.key);
    bad_ = StartServer(untrusted_.cert, untrusted_.key);
    net_ = new NetClient();
  }
  void TearDown() override {
    // The base class is torn down first, while the client and the servers still exist; they are
    // released only afterwards.
    EngineTest::TearDown();
    net_ = nullptr;
    http_.reset(), https_.reset(), bad_.reset();
  }
  bool Start(bool with_contexts = false) {
    // The trusted keys are fixed here, so extra_spki_ has to be filled in before Start. It begins
    // with a comma because it is joined straight onto the first hash.
    app_ = new SwitchesApp(SpkiHash(trusted_.cert) + extra_spki_, with_contexts);
    return StartEngine(app_);
  }
  // Builds on the port of the running server, so addresses can be made only after SetUp. The name
  // gets its loopback address from the engine's mapping.
  std::string Http(const std::string& path) { return "http://site.test:" + std::to_string(http_->port()) + path; }
  std::string Https(const std::string& path) {
    return "https://secure.test:" + std::to_string(https_->port()) + path;
  }
  std::string Bad(const std::string& path) { return "https://bad.test:" + std::to_string(bad_->port()) + path; }
  CefRefPtr<CefBrowser> OpenNet(const std::string& url) { return Open(url, false, net_.get()); }

  // Turns the visitor's callbacks into one returned list: the visitor fills out, and its release
  // sets done, which ends the pumping. http_only includes the cookies that scripts may not see.
  std::vector<CefCookie> VisitUrl(const std::string& url, bool http_only) {
    auto out = std::make_shared<std::vector<CefCookie>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto manager = CefCookieManager::GetGlobalManager(nullptr);
    EXPECT_TRUE(manager);
    if (!manager) return {};
    EXPECT_TRUE(manager->VisitUrlCookies(url, http_only, new Collect(out, done)));
    EXPECT_TRUE(PumpUntil([&] { return done->load(); }));
    return *out;
  }
  // Works like VisitUrl for the whole store. A non-empty delete_name also removes the cookies of
  // that name, after they have been put into the returned list.
  std::vector<CefCookie> VisitAll(const std::string& delete_name = {}) {
    auto out = std::make_shared<std::vector<CefCookie>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto manager = CefCookieManager::GetGlobalManager(nullptr);
    EXPECT_TRUE(manager);
    if (!manager) return {};
    EXPECT_TRUE(manager->VisitAllCookies(new Collect(out, done, delete_name)));
    EXPECT_TRUE(PumpUntil([&] { return done->load(); }));
    return *out;
  }
  // The names are sorted, so that tests can compare lists without depending on the order in which
  // the store returns cookies.
  static std::vector<std::string> Names(const std::vector<CefCookie>& cookies) {
    std::vector<std::string> names;
    for (const CefCookie& c : cookies) names.push_back(c.name.ToString());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool SetCookie(const std::string& url, const std::string& name, const std::string& value,
                 bool secure = false, bool http_only = false, double expires = 0) {
    CefCookie cookie;
    cookie.name = name, cookie.value = value, cookie.secure = secure, cookie.httponly = http_only;
    // expires is in seconds since 1970. At 0 no expiry is set and the cookie lasts only for the
    // session.
    if (expires > 0) cookie.has_expires = true, cookie.expires.SetDoubleT(expires);
    struct Done : CefSetCookieCallback {
      explicit Done(std::shared_ptr<std::atomic<int>> r) : result(std::move(r)) {}
      void OnComplete(bool ok) override { *result = ok ? 1 : 0; }
      std::shared_ptr<std::atomic<int>> result;
      IMPLEMENT_REFCOUNTING(Done);
    };
    // -1 means that no answer has come yet, 0 a refusal and 1 success. The wait ends on either
    // answer and only 1 is returned as true.
    auto result = std::make_shared<std::atomic<int>>(-1);
    auto manager = CefCookieManager::GetGlobalManager(nullptr);
    if (!manager || !manager->SetCookie(url, cookie, new Done(result))) return false;
    return PumpUntil([&] { return result->load() >= 0; }) && result->load() == 1;
  }
  // Pass the number of load records taken before a second navigation, or the end of the earlier
  // load satisfies the wait.
  bool WaitEnd(size_t previous = 0) { return WaitLoaded(net_.get(), previous); }

  KeyAndCert ca_, trusted_, untrusted_;
  std::string extra_spki_;  // ",<hash>" of more keys the engine trusts
  std::unique_ptr<RecordingServer> http_, https_, bad_;
  CefRefPtr<NetClient> net_;
  CefRefPtr<SwitchesApp> app_;
};

TEST_F(NetworkTest, CancelledNavigationNeverReachesTheServer) {
  http_->Page("/blocked", "<p>never</p>");
  ASSERT_TRUE(Start());
  // The hook is in place before the browser opens, so the first navigation already meets it.
  net_->cancel_browse = [](const std::string& url) { return url.find("/blocked") != std::string::npos; };
  ASSERT_TRUE(OpenNet(Http("/blocked")));
  ASSERT_TRUE(WaitEnd());
  ASSERT_FALSE(net_->loads.empty());
  EXPECT_EQ(net_->loads.back().kind, "error");
  EXPECT_EQ(net_->loads.back().code, ERR_BLOCKED_BY_CLIENT);
  EXPECT_EQ(net_->loads.back().url, Http("/blocked"));
  std::lock_guard lock(net_->mutex);
  // The refused navigation was asked about exactly once, and the server's record below shows that
  // no request went out before the answer.
  ASSERT_EQ(net_->browses.size(), 1u);
  EXPECT_EQ(net_->browses[0].url, Http("/blocked"));
  EXPECT_FALSE(net_->browses[0].redirect);
  EXPECT_FALSE(http_->Saw("/blocked"));
}

TEST_F(NetworkTest, SubFrameNavigationsAreCheckedWithTheirFrame) {
  http_->Page("/outer", "<iframe src='/inner'></iframe><iframe src='/allowed'></iframe>");
  http_->Page("/inner", "<p>inner</p>");
  http_->Page("/allowed", "<p>allowed</p>");
  ASSERT_TRUE(Start());
  net_->cancel_browse = [](const std::string& url) { return url.find("/inner") != std::string::npos; };
  ASSERT_TRUE(OpenNet(Http("/outer")));
  ASSERT_TRUE(WaitEnd());
  // The allowed frame serves as a yardstick: once its request has arrived, the frame refused
  // beside it has had its chance too.
  ASSERT_TRUE(PumpUntil([&] { return http_->Saw("/allowed"); }));
  EXPECT_FALSE(http_->Saw("/inner"));
  std::lock_guard lock(net_->mutex);
  // A map by address makes the comparison independent of the order in which the two frames
  // navigate.
  std::map<std::string, bool> main_by_url;
  for (const Browse& b : net_->browses) main_by_url[b.url] = b.main;
  EXPECT_EQ(main_by_url, (std::map<std::string, bool>{
                             {Http("/outer"), true}, {Http("/inner"), false}, {Http("/allowed"), false}}));
}

TEST_F(NetworkTest, RedirectChainReportsEveryHop) {
  const std::string second = Http("/second"), last = Http("/last");
  http_->On("/first", [&](const httplib::Request&, httplib::Response& r) { r.set_redirect(second); });
  http_->On("/second", [&](const httplib::Request&, httplib::Response& r) { r.set_redirect(last); });
  http_->Page("/last", "<title>end</title>");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(OpenNet(Http("/first")));
  ASSERT_TRUE(WaitEnd());
  EXPECT_TRUE(net_->HasLoad("end", 200));
  // The load's end and the response callback are recorded by different threads, so the response
  // may still be on its way when WaitEnd returns.
  EXPECT_TRUE(PumpUntil([&] {
    std::lock_guard lock(net_->mutex);
    return !net_->responses.empty();
  }));
  std::lock_guard lock(net_->mutex);
  // Three addresses make two hops, and so two redirect records but three navigation checks, of
  // which only the first is not marked as a redirect.
  ASSERT_EQ(net_->redirects.size(), 2u);
  EXPECT_EQ(net_->redirects[0], std::make_pair(Http("/first"), second));
  EXPECT_EQ(net_->redirects[1], std::make_pair(second, last));
  ASSERT_EQ(net_->browses.size(), 3u);
  const Browse expected[] = {{Http("/first"), false}, {second, true}, {last, true}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(net_->browses[i].url, expected[i].url) << i;
    EXPECT_EQ(net_->browses[i].redirect, expected[i].redirect) << i;
  }
  // The first response recorded belongs to the last address: the two redirect answers were
  // reported as redirects and not as responses.
  EXPECT_EQ(net_->responses.front(), last + " 200 OK");
}

TEST_F(NetworkTest, EditedHeadersAreWhatTheServerReceives) {
  http_->Page("/page", "<img src='/img.png'>");
  http_->On("/img.png", [](const httplib::Request&, httplib::Response& r) { r.set_content("x", "image/png"); });
  ASSERT_TRUE(Start());
  // The hook changes the page's request and the image's alike. Only the image would carry a
  // referrer, which is why both paths are checked.
  net_->edit_headers = [](const std::string&, CefRequest::HeaderMap& headers) {
    headers.erase(CefString("Referer"));
    headers.emplace(CefString("X-Added"), CefString("yes"));
  };
  ASSERT_TRUE(OpenNet(Http("/page")));
  ASSERT_TRUE(WaitEnd());
  ASSERT_TRUE(PumpUntil([&] { return http_->Saw("/img.png"); }));
  for (const char* path : {"/page", "/img.png"}) {
    auto seen = http_->Find(path);
    ASSERT_TRUE(seen) << path;
    EXPECT_EQ(seen->headers["x-added"], "yes") << path;
    EXPECT_EQ(seen->headers.count("referer"), 0u) << path << " " << seen->headers["referer"];
    EXPECT_EQ(seen->headers.count("user-agent"), 1u) << path;  // untouched headers stay
  }

  // Without the edit the sub-resource carries its referrer: the removal above was ours.
  net_->edit_headers = nullptr;
  const size_t before = net_->loads.size();
  net_->browser->Reload();
  ASSERT_TRUE(WaitEnd(before));
  // Page and image for each of the two loads make four requests, so the last one seen is the
  // reloaded image.
  ASSERT_TRUE(PumpUntil([&] { return http_->seen().size() >= 4; }));
  EXPECT_EQ(http_->seen().back().headers.count("referer"), 1u);
}

// OnBeforeResourceLoad's answers for a sub-resource: at once or later, and a rewritten URL.
struct LoadCase {
  // Names the case in the test's title, so a failure shows which answer was tried.
  const char* name;
  cef_return_value_t answer;
  int async_allow;  // for RV_CONTINUE_ASYNC: 1 allow, 0 deny, -1 drop the callback unanswered
  bool rewrite;     // send /item to /other instead
  const char* server_path;  // what the server sees, or "" for nothing
};

class ResourceLoadTest : public NetworkTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(ResourceLoadTest, AnswersDecideWhatGoesOut) {
  const LoadCase c = GetParam();
  // The page reports the outcome itself: "ok " and the body when the fetch succeeds, "failed" when
  // it is rejected. One console line thus shows what the script saw.
  http_->Page("/page", "<script>fetch('/item').then(r => r.text()).then(t => console.log('ok ' + t),"
                       " () => console.log('failed'));</script>");
  http_->Page("/item", "item");
  http_->Page("/other", "other");
  ASSERT_TRUE(Start());
  const std::string item = Http("/item"), other = Http("/other");
  net_->decide_load = [&, c](CefRefPtr<CefRequest> request, CefRefPtr<CefRequestCallback> callback) {
    // The page's own request passes untouched; the case under test applies to /item alone.
    if (request->GetURL().ToString() != item) return RV_CONTINUE;
    // The address is changed on the request itself before the answer goes back; the script still
    // believes that it fetched /item.
    if (c.rewrite) request->SetURL(other);
    // For -1 nothing is posted, so the last reference to the callback goes away unanswered, and
    // the request has to fail, not hang.
    if (c.answer == RV_CONTINUE_ASYNC && c.async_allow >= 0) {
      const bool allow = c.async_allow == 1;
      // The 20 ms delay lets this callback return first, so the request is really paused when the
      // answer comes.
      CefPostDelayedTask(TID_IO, CefCreateClosureTask([callback, allow] { callback->Continue(allow); }), 20);
    }
    return c.answer;
  };
  ASSERT_TRUE(OpenNet(Http("/page")));
  ASSERT_TRUE(PumpUntil([&] { return !net_->console.empty(); }));
  // The server path decides the expected line: none gives "failed", /item gives "ok item" and
  // /other gives "ok other", since each path serves its own name as the body.
  const std::string expected = std::string(c.server_path).empty() ? "failed"
                               : std::string(c.server_path) == "/item" ? "ok item" : "ok other";
  EXPECT_EQ(net_->console.front(), expected);
  EXPECT_EQ(http_->Saw("/item"), std::string(c.server_path) == "/item");
  EXPECT_EQ(http_->Saw("/other"), std::string(c.server_path) == "/other");
}

// Each row becomes a test of its own, with its name as the suffix. The number in the third column
// matters only for the three asynchronous rows.
INSTANTIATE_TEST_SUITE_P(
    Answers, ResourceLoadTest,
    ::testing::Values(LoadCase{"Continue", RV_CONTINUE, 0, false, "/item"},
                      LoadCase{"Cancel", RV_CANCEL, 0, false, ""},
                      LoadCase{"AsyncAllow", RV_CONTINUE_ASYNC, 1, false, "/item"},
                      LoadCase{"AsyncDeny", RV_CONTINUE_ASYNC, 0, false, ""},
                      LoadCase{"AsyncDropped", RV_CONTINUE_ASYNC, -1, false, ""},
                      LoadCase{"Rewritten", RV_CONTINUE, 0, true, "/other"}),
    [](const auto& info) { return std::string(info.param.name); });

// No request stays paused: an answer Chromium refuses, or a handler that never answers, ends
// the load with a net error instead of leaving it waiting.
struct StuckCase {
  const char* name;
  bool bad_header;      // a header name Chromium refuses on continue
  bool never_answered;  // OnBeforeResourceLoad keeps its callback and never calls it
  int error;
};

class StuckRequestTest : public NetworkTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckRequestTest, EndsWithANetError) {
  const StuckCase c = GetParam();
  http_->Page("/page", "<p>page</p>");
  ASSERT_TRUE(Start());
  // A limit of 1.5 s replaces the usual one, so that a handler that never answers is given up well
  // within the test's wait.
  SetPausedRequestLimitMs(1500);
  // Callbacks kept unanswered (IO thread only); released with the client.
  auto kept = std::make_shared<std::vector<CefRefPtr<CefRequestCallback>>>();
  if (c.bad_header) {
    net_->edit_headers = [](const std::string&, CefRequest::HeaderMap& headers) {
      // A header name may not contain a space, so the request cannot be continued with this map.
      headers.emplace(CefString("X Bad"), CefString("v"));
    };
  }
  if (c.never_answered) {
    net_->decide_load = [kept](CefRefPtr<CefRequest>, CefRefPtr<CefRequestCallback> callback) {
      kept->push_back(callback);
      return RV_CONTINUE_ASYNC;
    };
  }
  ASSERT_TRUE(OpenNet(Http("/page")));
  const bool ended = WaitEnd();
  // The limit is put back before the first ASSERT, because a failing ASSERT leaves the test and
  // would leave the short limit to the tests after it.
  SetPausedRequestLimitMs(30000);
  ASSERT_TRUE(ended) << "the load stayed paused";
  ASSERT_FALSE(net_->loads.empty());
  EXPECT_EQ(net_->loads.back().kind, "error");
  EXPECT_EQ(net_->loads.back().code, c.error);
  EXPECT_FALSE(http_->Saw("/page"));
  // The kept callbacks hold the request and with it the client: let them go.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The vector is emptied on the IO thread, where it was filled, so it needs no lock. The shared
  // pointers keep it and the flag alive until the task has run.
  CefPostTask(TID_IO, CefCreateClosureTask([kept, released] {
                kept->clear();
                *released = true;
              }));
  EXPECT_TRUE(PumpUntil([&] { return released->load(); }));
}

// The two ways of getting stuck end with different codes: a refused continue gives ERR_FAILED, and
// a pause that reaches the limit gives ERR_TIMED_OUT.
INSTANTIATE_TEST_SUITE_P(
    Paused, StuckRequestTest,
    ::testing::Values(StuckCase{"RefusedHeaderName", true, false, ERR_FAILED},
                      StuckCase{"HandlerNeverAnswers", false, true, ERR_TIMED_OUT}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests paused at different times and never answered: the pause limit fails each of them,
// the later ones too, so the page's load ends without any reaching the server.
TEST_F(NetworkTest, EveryRequestLeftPausedIsFailedByThePauseLimit) {
  // The two first images are paused at once and hold back the load event, so the one added at 400
  // ms joins the same load. Its own 1500 ms end later than theirs, at about 1900 ms.
  http_->Page("/page",
              "<img src='/a.png'><img src='/b.png'><script>setTimeout(() => {"
              "const late = new Image(); late.src = '/late.png'; document.body.append(late);"
              "}, 400)</script>");
  ASSERT_TRUE(Start());
  SetPausedRequestLimitMs(1500);
  auto kept = std::make_shared<std::vector<CefRefPtr<CefRequestCallback>>>();
  net_->decide_load = [kept](CefRefPtr<CefRequest> request, CefRefPtr<CefRequestCallback> callback) {
    // Only the images are held. The page has to arrive, or its script would never ask for the
    // third one.
    if (request->GetURL().ToString().find(".png") == std::string::npos) return RV_CONTINUE;
    kept->push_back(callback);
    return RV_CONTINUE_ASYNC;
  };
  ASSERT_TRUE(OpenNet(Http("/page")));
  const bool ended = WaitEnd();
  SetPausedRequestLimitMs(30000);
  ASSERT_TRUE(ended) << "a request stayed paused";
  // Failed images do not fail the page: its load still finishes normally.
  EXPECT_EQ(net_->loads.back().kind, "end");
  auto held = std::make_shared<std::atomic<size_t>>(0);
  // Size and release are handled in one task on the thread that fills the vector, so no callback
  // can be added between counting and clearing.
  CefPostTask(TID_IO, CefCreateClosureTask([kept, held] {
                *held = kept->size();
                kept->clear();
              }));
  // held stays 0 until the task has run, so any count above 0 ends the wait; the exact number is
  // checked next.
  EXPECT_TRUE(PumpUntil([&] { return held->load() > 0; }));
  EXPECT_EQ(held->load(), 3u) << "the page's three images were held";
  for (const char* path : {"/a.png", "/b.png", "/late.png"}) EXPECT_FALSE(http_->Saw(path)) << path;
}

struct HandlerCase {
  // chunk limits the bytes given by one read, with 0 for no limit, and async makes every other
  // read a wait. Both are handed to PageHandler as they are.
  const char* name;
  int chunk;
  bool async;
};

class ResourceHandlerTest : public NetworkTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(ResourceHandlerTest, ServesThePageByteForByte) {
  // Multi-byte UTF-8 text and a length that is no multiple of the chunk size.
  std::string body = "<html><head><title>served</title></head><body>";
  // Two letters in each word take two bytes, so small chunks cut some characters in half. The
  // literal is split before the "e" because a hex escape takes in every hex digit that follows it.
  for (int i = 0; i < 300; ++i) body += "Gr\xC3\xBC\xC3\x9F" "e " + std::to_string(i) + " ";
  body += "</body></html>";
  const std::string page =
      "<html><body><script>fetch('/handled').then(r=>r.text().then(t=>console.log("
      "'got ' + r.status + ' ' + r.statusText + ' ' + r.headers.get('content-type') + ' ' + t)));"
      "</script></body></html>";
  ASSERT_TRUE(Start());
  const HandlerCase c = GetParam();
  // The page and the resource it fetches both come from handlers with the same chunk and async
  // settings. The captured texts are locals of the test, which outlive the loads it waits for.
  net_->serve = [&, c](const std::string& url) -> CefRefPtr<CefResourceHandler> {
    if (url.find("/handled") != std::string::npos) return new PageHandler(body, c.chunk, c.async);
    if (url.find("/start") != std::string::npos) return new PageHandler(page, c.chunk, c.async);
    return nullptr;
  };
  ASSERT_TRUE(OpenNet(Http("/start")));
  ASSERT_TRUE(WaitEnd());
  EXPECT_TRUE(net_->HasLoad("end", 200));
  ASSERT_TRUE(PumpUntil([&] { return !net_->console.empty(); }));
  // The script joins status, status text, content type and decoded body, so a byte lost or doubled
  // at a chunk border changes the line.
  EXPECT_EQ(net_->console.front(), "got 200 OK text/html " + body);
  EXPECT_TRUE(http_->seen().empty());  // nothing went to the network
}

INSTANTIATE_TEST_SUITE_P(Reads, ResourceHandlerTest,
                         ::testing::Values(HandlerCase{"Whole", 0, false}, HandlerCase{"Chunks7", 7, false},
                                           HandlerCase{"AsyncChunks5", 5, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkTest, CookiesBetweenApiServerAndVisits) {
  http_->On("/set", [](const httplib::Request&, httplib::Response& r) {
    r.set_header("Set-Cookie", "server=1; Path=/");
    // httplib keeps headers in a multimap, so the second Set-Cookie stands beside the first and
    // does not replace it.
    r.headers.emplace("Set-Cookie", "hidden=2; Path=/; HttpOnly");
    r.set_content("<p>set</p>", "text/html");
  });
  http_->Page("/echo", "<p>echo</p>");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SetCookie(Http("/"), "api", "7"));
  // Set for the https host, so it is the one cookie that belongs to neither page loaded below.
  ASSERT_TRUE(SetCookie(Https("/"), "safe", "s", /*secure=*/true));
  ASSERT_TRUE(OpenNet(Http("/set")));
  ASSERT_TRUE(WaitEnd());
  size_t before = net_->loads.size();
  net_->browser->GetMainFrame()->LoadURL(Http("/echo"));
  ASSERT_TRUE(WaitEnd(before));
  auto echo = http_->Find("/echo");
  ASSERT_TRUE(echo);
  const std::string sent = echo->headers["cookie"];
  for (const char* pair : {"api=7", "server=1", "hidden=2"}) EXPECT_NE(sent.find(pair), std::string::npos) << sent;
  EXPECT_EQ(sent.find("safe"), std::string::npos);  // secure cookie not over http

  using Names_t = std::vector<std::string>;
  // With true the visit includes the HttpOnly cookie "hidden"; with false, on the next line, it
  // leaves it out.
  EXPECT_EQ(Names(VisitUrl(Http("/echo"), true)), (Names_t{"api", "hidden", "server"}));
  EXPECT_EQ(Names(VisitUrl(Http("/echo"), false)), (Names_t{"api", "server"}));
  EXPECT_EQ(Names(VisitUrl(Https("/"), true)), (Names_t{"safe"}));
  // The visit that deletes "server" still lists it; the next visit shows that it is gone.
  EXPECT_EQ(Names(VisitAll("server")), (Names_t{"api", "hidden", "safe", "server"}));
  EXPECT_EQ(Names(VisitAll()), (Names_t{"api", "hidden", "safe"}));  // the visitor deleted one

  // Hands the number of deleted cookies to the test; -1 stands for "no answer yet", so that a true
  // count of 0 would end the wait too.
  struct Deleted : CefDeleteCookiesCallback {
    explicit Deleted(std::shared_ptr<std::atomic<int>> n) : count(std::move(n)) {}
    void OnComplete(int n) override { *count = n; }
    std::shared_ptr<std::atomic<int>> count;
    IMPLEMENT_REFCOUNTING(Deleted);
  };
  auto count = std::make_shared<std::atomic<int>>(-1);
  ASSERT_TRUE(CefCookieManager::GetGlobalManager(nullptr)->DeleteCookies(Http("/"), "", new Deleted(count)));
  ASSERT_TRUE(PumpUntil([&] { return count->load() >= 0; }));
  // "server" was deleted by the visitor, which leaves "api" and "hidden" for this host. The https
  // host's cookie is untouched.
  EXPECT_EQ(count->load(), 2);
  EXPECT_EQ(Names(VisitAll()), (Names_t{"safe"}));
}

TEST_F(NetworkTest, StoreKeepsPersistentCookiesAcrossRestart) {
  test_support::ScopedTempDir storeDir("kova-cookie-store-");
  ASSERT_TRUE(storeDir.valid());
  const std::string store = storeDir.Join("jar");
  for (int run = 0; run < 2; ++run) {
    // A fresh engine profile each run: only the store file carries cookies over.
    test_support::ScopedTempDir profile("kova-cookie-profile-");
    ASSERT_TRUE(profile.valid());
    // The engine takes its profile directory when it starts, so it is replaced before Start in
    // each run.
    profile_dir_ = profile.path();
    ASSERT_TRUE(Start());
    auto manager = CefCookieManager::GetGlobalManager(nullptr);
    ASSERT_TRUE(manager);
    // False keeps session cookies out of the store, which is why only one of the two cookies set
    // in the first run is expected in the second.
    ASSERT_TRUE(manager->SetStoragePath(store, false, nullptr));
    if (run == 0) {
      ASSERT_TRUE(SetCookie(Http("/"), "session", "1"));
      // An hour ahead is far enough that the cookie cannot expire between the two runs.
      ASSERT_TRUE(SetCookie(Http("/"), "kept", "2", false, false, std::time(nullptr) + 3600.0));
      EXPECT_EQ(Names(VisitAll()), (std::vector<std::string>{"kept", "session"}));
    } else {
      std::vector<CefCookie> cookies;
      // The store's cookies may not be back when the path has been set, so the visit is repeated
      // for up to 5 s.
      EXPECT_TRUE(PumpUntil([&] {
        cookies = VisitAll();
        return !cookies.empty();
      }, 5000));
      ASSERT_EQ(Names(cookies), (std::vector<std::string>{"kept"}));
      EXPECT_EQ(cookies[0].value.ToString(), "2");
      EXPECT_TRUE(cookies[0].has_expires);
    }
    // The engine is stopped within the loop body, before the temporary profile is removed at its
    // end and before the next run starts a new engine.
    CefShutdown();
  }
  struct stat st;
  ASSERT_EQ(stat((store + "/cookies.json").c_str(), &st), 0);
  // Cookie values are stored in this file, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NetworkTest, RefusedCookiesAreNeitherKeptNorSent) {
  http_->On("/set", [](const httplib::Request&, httplib::Response& r) {
    // Four cookies try to get in while /set loads, two by header and two by script, one refused
    // and one allowed each way.
    r.set_header("Set-Cookie", "nope_server=1; Path=/");
    r.headers.emplace("Set-Cookie", "ok_server=1; Path=/");
    r.set_content("<script>document.cookie='nope_js=1; path=/';document.cookie='ok_js=1; path=/';"
                  "</script>", "text/html");
  });
  http_->Page("/echo", "<p>echo</p>");
  ASSERT_TRUE(Start());
  // Set through the manager, this cookie is kept although its name is refused; the refusal shows
  // later, when it is not sent.
  ASSERT_TRUE(SetCookie(Http("/"), "no_get", "1"));
  ASSERT_TRUE(SetCookie(Http("/"), "yes_get", "1"));
  ASSERT_TRUE(OpenNet(Http("/set")));
  ASSERT_TRUE(WaitEnd());
  std::vector<std::string> names;
  // Four names are expected in the end: two from the manager, one from the header and one from the
  // script. The wait uses >= because a refused cookie may be there for a moment before it is
  // removed.
  EXPECT_TRUE(PumpUntil([&] {
    names = Names(VisitAll());
    return names.size() >= 4;
  }, 5000));
  PumpFor(200);  // a refused cookie would show up here if its removal had not happened
  // Read again after the wait: the list from the loop may hold a refused cookie that has since
  // been removed.
  names = Names(VisitAll());
  EXPECT_EQ(names, (std::vector<std::string>{"no_get", "ok_js", "ok_server", "yes_get"}));

  const size_t before = net_->loads.size();
  net_->browser->GetMainFrame()->LoadURL(Http("/echo"));
  ASSERT_TRUE(WaitEnd(before));
  auto echo = http_->Find("/echo");
  ASSERT_TRUE(echo);
  const std::string sent = echo->headers["cookie"];
  EXPECT_NE(sent.find("yes_get=1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("ok_server=1"), std::string::npos) << sent;
  // The cookie is in the store and matches the address, so its absence here is the work of
  // CanGetCookie.
  EXPECT_EQ(sent.find("no_get"), std::string::npos) << sent;
}

TEST_F(NetworkTest, CookieStoreWritesFollowTheHandler) {
  // cookieStore exists only in secure contexts, so this page comes from the https server. Both
  // call forms are used, name with value and an options object.
  https_->Page("/store", "<script>Promise.all([cookieStore.set('nope_cs', '1'), cookieStore.set("
                         "{name: 'ok_cs', value: '2', path: '/'}), cookieStore.set('ok_plain', '3')])"
                         ".then(() => console.log('set'));</script>");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(OpenNet(Https("/store")));
  ASSERT_TRUE(PumpUntil([&] { return !net_->console.empty(); }));
  std::vector<CefCookie> cookies;
  // Waits until the two allowed cookies are there; the short wait and second visit below then
  // catch a refused one that came in with them.
  EXPECT_TRUE(PumpUntil([&] {
    cookies = VisitUrl(Https("/"), true);
    return cookies.size() >= 2;
  }, 5000));
  PumpFor(100);
  cookies = VisitUrl(Https("/"), true);
  EXPECT_EQ(Names(cookies), (std::vector<std::string>{"ok_cs", "ok_plain"}));
  // cookieStore marks what it writes as secure, and that flag has to survive the handler's check.
  for (const CefCookie& cookie : cookies) EXPECT_TRUE(cookie.secure) << cookie.name.ToString();
}

TEST_F(NetworkTest, HandlerResponseCookiesFollowTheHandler) {
  ASSERT_TRUE(Start());
  // The handler's header map holds two Set-Cookie entries, so cookies from a response that never
  // touched the network are judged by the same rule.
  net_->serve = [](const std::string& url) -> CefRefPtr<CefResourceHandler> {
    if (url.find("/served") == std::string::npos) return nullptr;
    return new PageHandler("<p>served</p>", 0, false,
                           {{"Set-Cookie", "nope_h=1; Path=/"}, {"Set-Cookie", "ok_h=2; Path=/"}});
  };
  ASSERT_TRUE(OpenNet(Http("/served")));
  ASSERT_TRUE(WaitEnd());
  EXPECT_TRUE(net_->HasLoad("end", 200));
  std::vector<std::string> names;
  EXPECT_TRUE(PumpUntil([&] {
    names = Names(VisitAll());
    return !names.empty();
  }, 5000));
  EXPECT_EQ(names, (std::vector<std::string>{"ok_h"}));
}

TEST_F(NetworkTest, EveryCookieRefusedSendsNone) {
  http_->Page("/echo", "<p>echo</p>");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SetCookie(Http("/"), "no_a", "1"));
  ASSERT_TRUE(SetCookie(Http("/"), "no_b", "2"));
  ASSERT_TRUE(OpenNet(Http("/echo")));
  ASSERT_TRUE(WaitEnd());
  auto echo = http_->Find("/echo");
  ASSERT_TRUE(echo);
  // Looking up a missing header in the map yields an empty string, so this holds when no Cookie
  // header was sent as well as when it was empty.
  EXPECT_EQ(echo->headers["cookie"], "");
}

// CefParseURL against the engine's own parser (the page's URL class) on the same inputs.
TEST_F(NetworkTest, UrlPartsAgreeWithTheEngine) {
  // The list mixes ordinary addresses with ones that need care: default and oversized ports, tabs
  // and backslashes, dot segments, odd hosts, and schemes without a host. Adding an input needs no
  // other change, since the counts come from the array.
  const char* inputs[] = {
      "https://user:pw@Shop.Example.COM:8443/a/b/../c/./d?x=1&y=%20#frag", "HTTP://example.com:80",
      "  http://example.com\\x\\y?q#  ", "http://ex\tam\nple.com/p q", "https://[::1]:443/",
      "wss://h:0/s", "http://a/b/%2e%2E/c", "http://trusted.example:x@evil.test/", "http:///host/p",
      "file:///tmp/x.html", "mailto:someone@example.com?subject=hi", "about:blank",
      "https://shop.example.com/shop/simplecheckout/loading?lang=en#top", "example.com/no-scheme",
      "1http://x/", "http://", "http://a:99999/", "http://a:8x/", "http://a b/", "http://a%20b/",
      "http://a<b/", "", "http://EXAMPLE.com./", "http://a/%zz?%zz", "https://h/\xC3\xA9/x?q=\xC3\xBC#\xC3\xA4",
      "http://h/?a b'c\"d", "http://h/#f g\"", "javascript:alert(1)", "HTTPS://h:443", "http://h:08080/"};
  std::string list = "[";
  // The list starts as "[" with size 1, so the first input gets no comma and each later one does.
  for (const char* input : inputs) list += (list.size() > 1 ? "," : "") + JsonQuote(input);
  list += "]";
  // The page logs exactly one line for each input, "invalid" when URL throws, so console line i
  // belongs to input i. The charset makes it read the non-ASCII inputs as UTF-8.
  http_->Page("/urls", "<meta charset=\"utf-8\"><script>for (const x of " + list + ") { try { const u = new URL(x);"
                       " console.log(JSON.stringify([u.protocol, u.username, u.password, u.hostname,"
                       " u.port, u.pathname, u.search, u.hash, u.href])); } catch (e) {"
                       " console.log('invalid'); } }</script>");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(OpenNet(Http("/urls")));
  ASSERT_TRUE(PumpUntil([&] { return net_->console.size() >= std::size(inputs); }));
  for (size_t i = 0; i < std::size(inputs); ++i) {
    CefURLParts parts;
    std::string ours = "invalid";
    if (CefParseURL(inputs[i], parts)) {
      // The page's search and hash include their "?" and "#", while the parsed parts leave them
      // out. They are added back only for non-empty values, since URL too gives an empty string
      // for a bare "?".
      auto with = [](const char* prefix, const CefString& value) {
        return value.empty() ? std::string() : prefix + value.ToString();
      };
      // The same nine fields in the same order as the page's JSON.stringify, so the two lines can
      // be compared as text. protocol includes the colon, which the scheme lacks.
      ours = "[" + JsonQuote(parts.scheme.ToString() + ":") + "," + JsonQuote(parts.username.ToString()) +
             "," + JsonQuote(parts.password.ToString()) + "," + JsonQuote(parts.host.ToString()) + "," +
             JsonQuote(parts.port.ToString()) + "," + JsonQuote(parts.path.ToString()) + "," +
             JsonQuote(with("?", parts.query)) + "," + JsonQuote(with("#", parts.fragment)) + "," +
             JsonQuote(parts.canonical.ToString()) + "]";
    }
    EXPECT_EQ(ours, net_->console[i]) << inputs[i];
  }
}

// A page a resource handler serves has no server: the certificate gate is not asked for it.
TEST_F(NetworkTest, HandlerServedHttpsPageSkipsTheCertificateGate) {
  https_->Page("/page", "<p>server</p>");
  ASSERT_TRUE(Start());
  // The gate would refuse every certificate, so the built-in page can load only if the gate is not
  // asked.
  net_->verify_answer = false;
  net_->serve = [](const std::string& url) -> CefRefPtr<CefResourceHandler> {
    if (url.find("/built-in") == std::string::npos) return nullptr;
    return new PageHandler("<title>built-in</title>", 0, false);
  };
  ASSERT_TRUE(OpenNet(Https("/built-in")));
  ASSERT_TRUE(WaitEnd());
  EXPECT_TRUE(net_->HasLoad("end", 200));
  {
    std::lock_guard lock(net_->mutex);
    EXPECT_TRUE(net_->verified.empty());
  }
  // The same origin over the network meets the gate, which refuses it.
  const size_t before = net_->loads.size();
  // Same host and port as before, but this path has no handler, so it needs a real connection and
  // meets the refusal.
  net_->browser->GetMainFrame()->LoadURL(Https("/page"));
  ASSERT_TRUE(WaitEnd(before));
  EXPECT_EQ(net_->loads.back().code, ERR_BLOCKED_BY_CLIENT);
  EXPECT_FALSE(https_->Saw("/page"));
}

// The engine's own connection meets another certificate than the one judged (the server's was
// replaced): it goes through OnVerifyCertificate, and its refusal blocks the next loads.
TEST_F(NetworkTest, ReplacedCertificateIsJudgedAgain) {
  // Same host name and same CA as the first certificate; only the organisation and the key differ,
  // so the hook can tell the two apart by organisation.
  KeyAndCert replaced = MakeCert("secure.test", {"Other Org"}, &ca_, false);
  // The new key must be among the trusted ones when the engine starts, or its chain error would
  // end the load and hide what the gate decides.
  extra_spki_ = "," + SpkiHash(replaced.cert);
  https_->Page("/page", "<p>first</p>");
  ASSERT_TRUE(Start());
  net_->verify_decide = [](const std::string& orgs) { return orgs != "Other Org"; };
  ASSERT_TRUE(OpenNet(Https("/page")));
  ASSERT_TRUE(WaitEnd());
  ASSERT_TRUE(net_->HasLoad("end", 200));
  // The port is read while the old server exists, and the old server is stopped before the new one
  // takes the same port, so the origin stays the same.
  const int port = https_->port();
  https_.reset();
  https_ = StartServer(replaced.cert, replaced.key, port);
  ASSERT_EQ(https_->port(), port);
  https_->Page("/page", "<p>second</p>");
  PumpFor(1100);  // past the interval between two comparisons of an unchanged-looking origin
  size_t before = net_->loads.size();
  // The query gives each load an address of its own while the server still serves both under
  // /page.
  net_->browser->GetMainFrame()->LoadURL(Https("/page?2"));
  ASSERT_TRUE(WaitEnd(before));
  EXPECT_TRUE(https_->Saw("/page"));  // judged by the old decision: it had arrived already
  // The engine's connection met the new certificate: it is judged on its own.
  EXPECT_TRUE(PumpUntil([&] {
    std::lock_guard lock(net_->mutex);
    return std::count(net_->verified.begin(), net_->verified.end(),
                      "secure.test / Kova Test CA / Other Org") == 1;
  }));
  // By now the refusal has been recorded for the origin, so this load is stopped before it reaches
  // the server.
  before = net_->loads.size();
  net_->browser->GetMainFrame()->LoadURL(Https("/page?3"));
  ASSERT_TRUE(WaitEnd(before));
  EXPECT_EQ(net_->loads.back().code, ERR_BLOCKED_BY_CLIENT);
  // The new server saw only the "?2" request; the "?3" one never arrived.
  EXPECT_EQ(https_->seen().size(), 1u);
}

// Each new https origin is probed before its first request goes out. The probes of many origins
// share one thread (they do not add a thread each), and CefShutdown leaves no probe thread behind
// even while one waits on a server that never answers.
TEST_F(NetworkTest, ManyNewOriginsShareOneProbeThreadThatShutdownJoins) {
  SilentPeer many, last;
  ASSERT_TRUE(many.port && last.port);
  constexpr int kOrigins = 12;
  std::string html;
  // Each host name makes a new origin although all lead to the same loopback port, so one
  // listening peer receives all twelve probes.
  for (int i = 0; i < kOrigins; ++i) {
    html += "<img src='https://o" + std::to_string(i) + ".test:" + std::to_string(many.port) + "/i.png'>";
  }
  http_->Page("/many", html);
  http_->Page("/last", "<img src='https://last.test:" + std::to_string(last.port) + "/i.png'>");
  // Counted before the engine starts, as the number to which the shutdown must return.
  const int before_engine = ThreadCount();
  ASSERT_TRUE(Start());
  const int with_engine = ThreadCount();
  ASSERT_TRUE(OpenNet(Http("/many")));
  // Every connection is closed at once, so a probe fails fast and the next origin's may start.
  int accepted = 0, most = 0;
  ASSERT_TRUE(PumpUntil([&] {
    // Takes every connection that is waiting. Assigning the next one closes the one before, and
    // leaving the loop closes the last, so no probe is kept waiting here.
    for (UniqueFd connection; (connection = many.Accept(0)).valid(); ++accepted) {
      // Sampled at each accepted connection, when a probe is known to be under way; the highest
      // count is the one judged.
      most = std::max(most, ThreadCount());
    }
    return accepted >= kOrigins;
  }, 30000));
  // One thread more than with the engine alone is allowed, for the probes. A thread for each
  // origin could push the count up by as many as twelve.
  EXPECT_LE(most, with_engine + 1) << "threads with the engine alone: " << with_engine;

  // A probe of a server that never answers is under way when the engine shuts down.
  net_->browser->GetMainFrame()->LoadURL(Http("/last"));
  // Held open until the end of the test, so the probe gets neither data nor a close and is still
  // waiting when the shutdown begins.
  UniqueFd hanging;
  ASSERT_TRUE(PumpUntil([&] { return (hanging = last.Accept(0)).valid(); }));
  CefShutdown();
  // An exact match: a probe thread left running, or one that was detached and not joined, would
  // show as one too many.
  EXPECT_EQ(ThreadCount(), before_engine);
}

struct CertCase {
  const char* name;
  // Chooses the server, and with it whether the engine itself finds an error in the chain after
  // the gate has been asked.
  bool bad_chain;       // the self-signed server (chain error) instead of the trusted one
  bool verify_answer;   // OnVerifyCertificate
  bool accept_error;    // OnCertificateError
  bool loads;
};

class CertificateTest : public NetworkTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertificateTest, GateAndErrors) {
  const CertCase c = GetParam();
  RecordingServer& server = c.bad_chain ? *bad_ : *https_;
  // The three images bring further requests to the same origin, so the certificate is judged more
  // than once during a load.
  server.Page("/page", "<title>tls</title><img src=/a.png><img src=/b.png><img src=/c.png>");
  ASSERT_TRUE(Start());
  net_->verify_answer = c.verify_answer;
  net_->accept_cert_error = c.accept_error;
  const std::string url = c.bad_chain ? Bad("/page") : Https("/page");
  ASSERT_TRUE(OpenNet(url));
  ASSERT_TRUE(WaitEnd());
  if (c.loads) {
    EXPECT_TRUE(net_->HasLoad("end", 200));
    EXPECT_TRUE(server.Saw("/page"));
  } else {
    ASSERT_FALSE(net_->loads.empty());
    EXPECT_EQ(net_->loads.back().kind, "error");
    EXPECT_FALSE(server.Saw("/page"));
  }
  std::lock_guard lock(net_->mutex);
  ASSERT_FALSE(net_->verified.empty());
  // The record reads subject, issuer, organisations. A self-signed certificate names itself as its
  // issuer, hence "bad.test" twice.
  EXPECT_EQ(net_->verified[0], c.bad_chain ? "bad.test / bad.test / Nobody"
                                           : "secure.test / Kova Test CA / First Org|Second Org");
  // The handshake's certificate is kept for the origin and judged again for each request.
  for (const std::string& judged : net_->verified) EXPECT_EQ(judged, net_->verified[0]);
  // OnCertificateError is expected only when the chain is bad and the gate has let the certificate
  // pass; a refusal by the gate ends the load earlier.
  if (c.bad_chain && c.verify_answer) {
    ASSERT_FALSE(net_->cert_errors.empty());
    EXPECT_EQ(net_->cert_errors[0], url + " " + std::to_string(ERR_CERT_AUTHORITY_INVALID) + " bad.test");
  } else {
    EXPECT_TRUE(net_->cert_errors.empty());
  }
  if (!c.loads && !c.verify_answer) {
    EXPECT_EQ(net_->loads.back().code, ERR_BLOCKED_BY_CLIENT);
  }
}

// Four combinations: a valid chain accepted and refused by the gate, and a bad chain that passes
// the gate and is then refused or accepted by the error callback.
INSTANTIATE_TEST_SUITE_P(Tls, CertificateTest,
                         ::testing::Values(CertCase{"ValidAccepted", false, true, false, true},
                                           CertCase{"ValidRefusedByVerify", false, false, false, false},
                                           CertCase{"ChainErrorRefused", true, true, false, false},
                                           CertCase{"ChainErrorAccepted", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Child targets: frames of other sites and workers, with both engine binaries ---------------

class ChildTargetTest : public NetworkTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    NetworkTest::SetUp();
    // Each parameter is the path of an engine program. One that is not installed skips its tests
    // instead of failing them; the skip returns from SetUp, so binary_ is set only for a program
    // that can be run.
    if (access(GetParam(), X_OK) != 0) GTEST_SKIP() << GetParam() << " is not installed";
    binary_ = GetParam();
  }
  std::string Other(const std::string& path) {
    // The same server under another name: to the browser it is a different site, although port and
    // process are the same.
    return "http://other.test:" + std::to_string(http_->port()) + path;
  }
  // Loopback by address: a secure context, as service workers need.
  std::string Loopback(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(http_->port()) + path;
  }
  void Serve(const std::string& path, const std::string& body, const std::string& type) {
    // Body and type are captured by value, because the server calls the handler long after this
    // function has returned.
    http_->On(path, [body, type](const httplib::Request&, httplib::Response& r) { r.set_content(body, type); });
  }
  // Requests whose path has "/edited" get a header added and their Referer removed.
  void EditByPath() {
    // The rule looks at the whole address, so "/edited-pixel" and "/page/edited" both match, while
    // "/plain-pixel" passes unchanged.
    net_->edit_headers = [](const std::string& url, CefRequest::HeaderMap& headers) {
      if (url.find("/edited") == std::string::npos) return;
      headers.erase(CefString("Referer"));
      headers.emplace(CefString("X-Added"), CefString("yes"));
    };
  }
  void ExpectWorkersJudgedLikeThePage(const std::vector<std::string>& workers);
  // What reached the server for path: "added" / "-", "referer" / "-", and the cookie names sent.
  std::string Judged(const std::string& path) {
    // Puts the result into one string that a test can compare: "added - ok_sent" means the header
    // was added, the Referer was gone and only ok_sent was sent. Without cookies the string ends
    // in a space, as in "added - ".
    std::optional<Seen> seen = http_->Find(path);
    if (!seen) return "never seen";
    std::string cookies = seen->headers["cookie"];
    std::string names;
    // Checked in a fixed order, so the result does not depend on the order within the Cookie
    // header.
    for (const char* name : {"ok_sent", "no_sent"}) {
      if (cookies.find(name) != std::string::npos) names += std::string(names.empty() ? "" : ",") + name;
    }
    return std::string(seen->headers.count("x-added") ? "added" : "-") + " " +
           (seen->headers.count("referer") ? "referer" : "-") + " " + names;
  }
};

TEST_P(ChildTargetTest, FrameOfAnotherSiteIsControlledLikeThePage) {
  http_->Page("/outer", "<iframe src='" + Other("/frame") + "'></iframe><iframe src='" +
                            Other("/refused") + "'></iframe>");
  http_->Page("/refused", "<p>never</p>");
  // The frame's first script reports whether its context was prepared before it ran.
  // Once its images are in, the frame navigates itself to a refused address.
  http_->Page("/frame", "<script>new Image().src='/mark-'+typeof hostMark;</script>"
                        "<img src='/edited-pixel'><img src='/plain-pixel'>"
                        "<script>onload=function(){location.href='/refused-by-frame'}</script>");
  // The pattern covers both marks, "/mark-string" and "/mark-undefined", so either outcome is
  // recorded and the test can tell which one came.
  for (const char* path : {"/edited-pixel", "/plain-pixel", "/mark-.*"}) Serve(path, "x", "image/png");
  // Contexts are switched on here, since both the mark and the frame identifiers come from the
  // context callback.
  ASSERT_TRUE(Start(true));
  net_->cancel_browse = [](const std::string& url) { return url.find("/refused") != std::string::npos; };
  EditByPath();
  ASSERT_TRUE(OpenNet(Http("/outer")));
  ASSERT_TRUE(WaitEnd());
  // Either mark ends the wait; the check after it then fails with a clear message on the wrong one
  // instead of running into the time limit.
  ASSERT_TRUE(PumpUntil([&] {
    return http_->Saw("/edited-pixel") && http_->Saw("/plain-pixel") &&
           (http_->Saw("/mark-string") || http_->Saw("/mark-undefined"));
  }));
  EXPECT_TRUE(http_->Saw("/mark-string")) << "the frame's script ran before its context was reported";
  // The frame navigates only after its images have loaded, so the record is polled for. Returning
  // !b.main also demands that it was reported as a sub-frame's navigation.
  EXPECT_TRUE(PumpUntil([&] {
    std::lock_guard lock(net_->mutex);
    for (const Browse& b : net_->browses) {
      if (b.url == Other("/refused-by-frame")) return !b.main;
    }
    return false;
  })) << "the frame's own navigation did not pass the navigation check as a sub-frame's";
  PumpFor(200);
  EXPECT_FALSE(http_->Saw("/refused"));
  EXPECT_FALSE(http_->Saw("/refused-by-frame"));
  // (The frame's cookies are another site's: the engine sends and keeps none of them there, so
  // the cookie rules are shown with the workers, whose requests are the page's own site.)
  EXPECT_EQ(Judged("/edited-pixel"), "added - ");
  // The referrer stays because the path does not match the edit rule, and nothing follows it
  // because no cookie was sent.
  EXPECT_EQ(Judged("/plain-pixel"), "- referer ");

  // One frame, one identifier: its context and its requests name the same frame.
  int64_t context_frame = 0;
  {
    std::lock_guard lock(app_->mutex);
    // The last context recorded for the frame's address gives the identifier with which its
    // requests are compared.
    for (const auto& [url, id] : app_->contexts) {
      if (url == Other("/frame")) context_frame = id;
    }
  }
  std::lock_guard lock(net_->mutex);
  EXPECT_NE(context_frame, 0);
  // The main frame's identifier is the browser's, so this shows that the frame of the other site
  // was not taken for the main one.
  EXPECT_NE(context_frame, net_->browser ? net_->browser->GetIdentifier() : 0);
  EXPECT_EQ(net_->load_frames[Other("/edited-pixel")], context_frame);
  EXPECT_EQ(net_->load_frames[Other("/plain-pixel")], context_frame);
}

// A page with a frame of its own site holding a frame of another site (in a process of its own
// with the full binary). Each frame's request callbacks, its context callback and the browser's
// frames name it the same way: one identifier, its document's address, its true parent.
TEST_P(ChildTargetTest, EveryCallbackNamesAFrameTheSameWay) {
  // The outer page asks for its image 100 ms after its load event, when both inner frames are in
  // place.
  http_->Page("/outer", "<iframe src='/middle'></iframe>"
                        "<script>onload=function(){setTimeout(function(){"
                        "new Image().src='/outer-pixel'},100)}</script>");
  http_->Page("/middle", "<iframe src='" + Other("/inner") + "'></iframe>"
                         "<script>onload=function(){new Image().src='/middle-pixel'}</script>");
  http_->Page("/inner", "<script>onload=function(){new Image().src='/inner-pixel'}</script>");
  for (const char* path : {"/outer-pixel", "/middle-pixel", "/inner-pixel"}) Serve(path, "x", "image/png");
  ASSERT_TRUE(Start(true));
  CefRefPtr<CefBrowser> browser = OpenNet(Http("/outer"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] {
    return http_->Saw("/outer-pixel") && http_->Saw("/middle-pixel") && http_->Saw("/inner-pixel");
  })) << "seen: /middle " << http_->Saw("/middle") << ", /inner " << http_->Saw("/inner")
      << ", pixels " << http_->Saw("/outer-pixel") << http_->Saw("/middle-pixel")
      << http_->Saw("/inner-pixel");
  // The pixels are seen by the server and the contexts by the application object, in no fixed
  // order, so they are awaited separately.
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(app_->mutex);
    return app_->context_views.count(Http("/outer")) && app_->context_views.count(Http("/middle")) &&
           app_->context_views.count(Other("/inner"));
  }));
  const FrameView top = ViewOf(browser->GetMainFrame());
  EXPECT_EQ(top.id, browser->GetIdentifier());
  EXPECT_EQ(top, (FrameView{browser->GetIdentifier(), Http("/outer"), true, 0, ""}));

  // Both maps are copied under their own locks, so the comparisons below need no lock, and a
  // lookup with [] that finds nothing adds its empty entry to the copy alone.
  std::map<std::string, FrameView> contexts, requests;
  {
    std::lock_guard lock(app_->mutex);
    contexts = app_->context_views;
  }
  {
    std::lock_guard lock(net_->mutex);
    requests = net_->load_views;
  }
  const FrameView middle = contexts[Http("/middle")];
  const FrameView inner = contexts[Other("/inner")];
  EXPECT_EQ(contexts[Http("/outer")], top);
  // The identifier cannot be known beforehand, so the view's own is filled in and this line checks
  // the other four fields; that it is non-zero and distinct is checked below.
  EXPECT_EQ(middle, (FrameView{middle.id, Http("/middle"), false, top.id, Http("/outer")}));
  EXPECT_EQ(inner, (FrameView{inner.id, Other("/inner"), false, middle.id, Http("/middle")}));
  EXPECT_NE(middle.id, 0);
  EXPECT_NE(inner.id, 0);
  EXPECT_NE(middle.id, inner.id);
  EXPECT_NE(middle.id, top.id);
  // A request names the frame it was made in, as the frame is, not as the request is.
  EXPECT_EQ(requests[Http("/outer-pixel")], top);
  EXPECT_EQ(requests[Http("/middle-pixel")], middle);
  EXPECT_EQ(requests[Other("/inner-pixel")], inner);
  // Only the identifier is compared here: this request goes out before its document exists, so the
  // frame need not have the new address yet.
  EXPECT_EQ(requests[Other("/inner")].id, inner.id) << "the frame's own document request";
}

// The page starts a worker of each of the kinds; each worker, and the page, fetches one path
// with the edit rule and one without. Every request, the worker scripts' own included, must reach
// the server as the rules say, and only the allowed cookies are sent and kept.
void ChildTargetTest::ExpectWorkersJudgedLikeThePage(const std::vector<std::string>& workers) {
  std::vector<std::string> kinds = workers;
  // The page is tested as a kind of its own, so its requests and the workers' pass through the
  // same checks.
  kinds.insert(kinds.begin(), "page");
  const std::map<std::string, std::string> start = {
      {"dedicated", "new Worker('/edited-dedicated.js');"},
      {"shared", "new SharedWorker('/edited-shared.js');"},
      {"service", "navigator.serviceWorker.register('/edited-service.js');"}};
  // Each kind fetches under its own path, such as /shared/edited and /shared/plain, so the
  // server's record shows who made a request.
  auto fetches = [](const std::string& kind) {
    return "fetch('/" + kind + "/edited');fetch('/" + kind + "/plain');";
  };
  std::string script = fetches("page");
  for (const std::string& kind : workers) {
    // at throws for a kind that is not in the table, so a misspelt name ends the test at once
    // instead of starting no worker.
    script += start.at(kind);
    // The script's own path begins with /edited, so the request for the worker's script falls
    // under the edit rule as well.
    Serve("/edited-" + kind + ".js", fetches(kind), "text/javascript");
  }
  http_->Page("/workers", "<script>" + script + "</script>");
  for (const std::string& kind : kinds) {
    for (const char* rule : {"edited", "plain"}) {
      // Makes names such as no_page_edited and ok_page_edited, which show who caused a cookie and
      // whether the handler should refuse it.
      const std::string stored = kind + "_" + rule;
      http_->On("/" + kind + "/" + rule, [stored](const httplib::Request&, httplib::Response& r) {
        r.set_header("Set-Cookie", "no_" + stored + "=1; Path=/");
        r.headers.emplace("Set-Cookie", "ok_" + stored + "=1; Path=/");
        r.set_content("x", "text/plain");
      });
    }
  }
  ASSERT_TRUE(Start());
  // The manager stores this cookie despite its name, so its absence from the requests shows the
  // handler at work.
  ASSERT_TRUE(SetCookie(Loopback("/"), "no_sent", "1"));
  ASSERT_TRUE(SetCookie(Loopback("/"), "ok_sent", "1"));
  EditByPath();
  // The loopback address counts as a secure context over plain http, and the cookies above were
  // set for this same host.
  ASSERT_TRUE(OpenNet(Loopback("/workers")));
  ASSERT_TRUE(WaitEnd());
  // Starting workers takes time, above all in the browser's own processes, so all paths of all
  // kinds share one wait of 15 s.
  ASSERT_TRUE(PumpUntil([&] {
    for (const std::string& kind : kinds) {
      for (const char* rule : {"/edited", "/plain"}) {
        if (!http_->Saw("/" + kind + rule)) return false;
      }
    }
    return true;
  }, 15000));
  for (const std::string& kind : kinds) {
    EXPECT_EQ(Judged("/" + kind + "/edited"), "added - ok_sent") << kind;
    EXPECT_EQ(Judged("/" + kind + "/plain"), "- referer ok_sent") << kind;
  }
  for (const std::string& kind : workers) EXPECT_EQ(Judged("/edited-" + kind + ".js"), "added - ok_sent") << kind;
  // What the responses set is stored only where the cookie handler allows it (the two the test
  // set through the cookie manager stay).
  std::vector<std::string> want = {"no_sent", "ok_sent"};
  // Adds two names for each kind: with the shared worker alone, page and shared give 4, which with
  // the two set above makes 6.
  for (const std::string& kind : kinds) {
    for (const char* rule : {"edited", "plain"}) want.push_back("ok_" + kind + "_" + rule);
  }
  std::sort(want.begin(), want.end());
  // Enough cookies only means that the allowed ones may be in; the pause and the exact comparison
  // below also catch a refused one that stayed.
  EXPECT_TRUE(PumpUntil([&] { return Names(VisitUrl(Loopback("/"), false)).size() >= want.size(); }, 5000));
  PumpFor(200);
  EXPECT_EQ(Names(VisitUrl(Loopback("/"), false)), want);
}

TEST_P(ChildTargetTest, DedicatedAndServiceWorkerRequestsAreJudgedLikeThePagesOwn) {
  ExpectWorkersJudgedLikeThePage({"dedicated", "service"});
}

// A shared worker is no page's child: it is attached for the whole engine and judged by the
// client of the window showing its origin.
TEST_P(ChildTargetTest, SharedWorkerRequestsAreJudgedLikeThePagesOwn) {
  ExpectWorkersJudgedLikeThePage({"shared"});
}

// A shared worker no window's client can be named for (a data: address has an origin of its
// own, which no window shows) never runs: none of its requests reaches the server, while the
// page's worker of its own origin beside it is judged and runs.
TEST_P(ChildTargetTest, SharedWorkerOfNoWindowsOriginNeverRuns) {
  // The script uses double quotes because it is placed inside a single-quoted string in the page.
  // It needs the full address, since a data: address gives no base for a relative one.
  const std::string orphan = "fetch(\"" + Loopback("/from-orphan") + "\")";
  Serve("/edited-shared.js", "fetch('/shared/edited')", "text/javascript");
  Serve("/shared/edited", "x", "text/plain");
  Serve("/from-orphan", "x", "text/plain");
  http_->Page("/workers", "<script>new SharedWorker('/edited-shared.js');new SharedWorker("
                          "'data:text/javascript," + orphan + "');</script>");
  ASSERT_TRUE(Start());
  EditByPath();
  ASSERT_TRUE(OpenNet(Loopback("/workers")));
  ASSERT_TRUE(WaitEnd());
  // The judged worker's fetch serves as the sign that shared workers run at all; without it, the
  // other one's silence would prove nothing.
  ASSERT_TRUE(PumpUntil([&] { return http_->Saw("/shared/edited"); }, 15000));
  EXPECT_EQ(Judged("/shared/edited"), "added - ");
  // One more second for the orphan's request to show up, if the worker had been let run.
  PumpFor(1000);
  EXPECT_FALSE(http_->Saw("/from-orphan"));
}

// Every ChildTargetTest runs once for each engine program in the list, with the program's name in
// the test's title.
INSTANTIATE_TEST_SUITE_P(Binaries, ChildTargetTest, kova::test_support::EngineBinaries(),
                         kova::test_support::EngineBinaryName);

}  // namespace
}  // namespace kova::engine::testing_support
