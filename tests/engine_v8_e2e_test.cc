// Page contexts, values, host-made functions and extensions against the real engine.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "engine/cef_v8.h"
#include "engine/cef_values.h"
#include "engine_test_support.h"

namespace kova::engine::testing_support {
namespace {

// Runs work on the renderer thread and waits (pumping the UI thread) until it has run.
bool OnRendererThread(const std::function<void()>& work, int timeout_ms = 10000) {
  // The flag is shared with the task because the task can outlive this call: after a time-out it
  // may still run and set the flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!CefPostTask(TID_RENDERER, CefCreateClosureTask([work, done] {
        work();
        *done = true;
      }))) {
    // The task was refused, so work will not run and waiting would only use up the time-out.
    return false;
  }
  // Pumping instead of blocking keeps the client's callbacks coming while the renderer thread
  // works.
  return PumpUntil([&] { return done->load(); }, timeout_ms);
}

// An engine value as a page value (what a bridge does with a host's JSON answer).
CefRefPtr<CefV8Value> ToV8(CefRefPtr<CefValue> value) {
  // Lists and dictionaries are converted by calling ToV8() again for each element, so nesting of
  // any depth keeps its shape. Everything is copied, and later changes to the engine value do not
  // reach the page.
  switch (value->GetType()) {
    case VTYPE_NULL: return CefV8Value::CreateNull();
    case VTYPE_BOOL: return CefV8Value::CreateBool(value->GetBool());
    case VTYPE_INT: return CefV8Value::CreateInt(value->GetInt());
    case VTYPE_DOUBLE: return CefV8Value::CreateDouble(value->GetDouble());
    case VTYPE_STRING: return CefV8Value::CreateString(value->GetString());
    case VTYPE_LIST: {
      CefRefPtr<CefListValue> list = value->GetList();
      CefRefPtr<CefV8Value> array = CefV8Value::CreateArray(static_cast<int>(list->GetSize()));
      // The index is kept, so a null in the list stays an element and the length does not change.
      for (size_t i = 0; i < list->GetSize(); ++i) array->SetValue(static_cast<int>(i), ToV8(list->GetValue(i)));
      return array;
    }
    case VTYPE_DICTIONARY: {
      CefRefPtr<CefDictionaryValue> dictionary = value->GetDictionary();
      CefDictionaryValue::KeyList keys;
      dictionary->GetKeys(keys);
      CefRefPtr<CefV8Value> object = CefV8Value::CreateObject(nullptr);
      for (const CefString& key : keys) {
        object->SetValue(key, ToV8(dictionary->GetValue(key)), V8_PROPERTY_ATTRIBUTE_NONE);
      }
      return object;
    }
    // Kinds without a case here, such as binary data, become undefined.
    default: return CefV8Value::CreateUndefined();
  }
}

// What OnContextCreated() or OnContextReleased() saw. The reference outlives the document, which
// lets a test ask a context about its state after the release. current_was_it tells whether the
// context was the entered one during creation; records of released contexts leave it false.
struct ContextRecord {
  CefRefPtr<CefV8Context> context;
  std::string url;
  bool main = false;
  bool current_was_it = false;
};

// One call from the page, as Execute() saw it. The arguments are turned into text at once, while
// the callback and its context are kept as references so that a test can answer later.
struct CallRecord {
  std::string name;
  std::vector<std::string> kinds;  // per argument: its kind and value
  CefRefPtr<CefV8Value> callback;
  CefRefPtr<CefV8Context> context;
  bool receiver_is_object = false;
};

// The order of the checks matters. Functions and arrays are objects too, so they come before the
// object check, and whole numbers come before doubles. So 42 gives "int:42", 2.5 gives
// "double:2.500000" with the six digits of std::to_string, and what matches nothing is undefined.
std::string Describe(const CefRefPtr<CefV8Value>& v) {
  if (v->IsFunction()) return "function:" + v->GetFunctionName().ToString();
  if (v->IsArray()) return "array";
  if (v->IsObject()) return "object";
  if (v->IsString()) return "string:" + v->GetStringValue().ToString();
  if (v->IsInt()) return "int:" + std::to_string(v->GetIntValue());
  if (v->IsDouble()) return "double:" + std::to_string(v->GetDoubleValue());
  if (v->IsBool()) return v->GetBoolValue() ? "bool:true" : "bool:false";
  if (v->IsNull()) return "null";
  return "undefined";
}

// The application: records contexts, publishes a mark and a function into every context, and
// registers one extension.
class V8App : public CefApp, public CefRenderProcessHandler, public CefV8Handler {
 public:
  CefRefPtr<CefRenderProcessHandler> GetRenderProcessHandler() override { return this; }
  void OnWebKitInitialized() override {
    webkit_before_contexts = created.empty();
    CefRegisterExtension("test/ext", "var __testExt = __testExt || {mark: 'ext-present'};", nullptr);
  }
  void OnContextCreated(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefV8Context> context) override {
    if (frame->GetURL().ToString().find("/child-slow") != std::string::npos) {
      // Holds its page a while: a document that starts meanwhile starts inside the hold.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (frame->GetURL().ToString().find("/stuck") != std::string::npos) {
      // A handler that does not come back in time (bounded here too).
      for (int i = 0; i < 90 && !release_stuck; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stuck_returned = true;
      return;
    }
    ContextRecord record{context, frame->GetURL().ToString(), frame->IsMain(),
                         CefV8Context::GetCurrentContext() && CefV8Context::GetCurrentContext()->IsSame(context)};
    // A context can be gone already (the first blank document is replaced at once).
    CefRefPtr<CefV8Value> global = context->GetGlobal();
    if (!global) return;
    global->SetValue("hostMark", CefV8Value::CreateString("set-by-host"), V8_PROPERTY_ATTRIBUTE_DONTENUM);
    global->SetValue("bridge", CefV8Value::CreateObject(nullptr), V8_PROPERTY_ATTRIBUTE_DONTENUM);
    CefRefPtr<CefV8Value> bridge = global->GetValue("bridge");
    if (!bridge) return;
    bridge->SetValue("call", CefV8Value::CreateFunction("call", this), V8_PROPERTY_ATTRIBUTE_DONTENUM);
    std::lock_guard lock(mutex);
    created.push_back(record);
  }
  void OnContextReleased(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
                         CefRefPtr<CefV8Context> context) override {
    std::lock_guard lock(mutex);
    released.push_back({context, frame->GetURL().ToString(), frame->IsMain(), false});
  }
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
               CefRefPtr<CefV8Value>&, CefString&) override {
    CallRecord call;
    call.name = name.ToString();
    call.receiver_is_object = object && object->IsObject();
    call.context = CefV8Context::GetCurrentContext();
    for (const auto& argument : arguments) {
      call.kinds.push_back(Describe(argument));
      if (argument->IsFunction()) call.callback = argument;
    }
    std::lock_guard lock(mutex);
    calls.push_back(call);
    return true;
  }

  // Takes the mutex itself, so a caller must not hold it: std::mutex cannot be locked twice by one
  // thread. Contexts are compared with IsSame() because two references can stand for the same
  // context.
  bool Has(const std::vector<ContextRecord>& list, const CefRefPtr<CefV8Context>& context) {
    std::lock_guard lock(mutex);
    for (const auto& r : list) {
      if (r.context->IsSame(context)) return true;
    }
    return false;
  }

  std::mutex mutex;
  std::vector<ContextRecord> created, released;  // guarded by mutex
  std::vector<CallRecord> calls;                 // guarded by mutex
  bool webkit_before_contexts = false;
  // Atomic because the test thread and the renderer thread both use them without the mutex: the
  // test sets release_stuck while the handler is polling it.
  std::atomic<bool> release_stuck{false}, stuck_returned{false};
  IMPLEMENT_REFCOUNTING(V8App);
};

// Logs what the first inline script finds, "child:set-by-host:ext-present" when all is in place.
// The debugger statement comes before the log, so a page that stopped there would never print it.
constexpr const char* kChild =
    "<html><body><script>debugger; console.log('child:' + (typeof hostMark === 'string' ? hostMark : 'missing') +"
    " ':' + (typeof __testExt === 'object' ? __testExt.mark : 'missing'));</script></body></html>";

// The fields after "main:" are the mark, the extension, the number of visible keys of bridge, the
// type of bridge.call, the index of hostMark among the window's keys and the type of
// __kovaEngineCall. The fallbacks such as "missing" and {} let the line be printed even when
// something is absent, so a failure shows which part it was.
constexpr const char* kParent =
    "<html><head><script>console.log('main:' + (typeof hostMark === 'string' ? hostMark : 'missing') +"
    " ':' + (typeof __testExt === 'object' ? __testExt.mark : 'missing') + ':' +"
    " Object.keys(window.bridge || {}).length + ':' + typeof (window.bridge && bridge.call) + ':' +"
    " Object.keys(window).indexOf('hostMark') + ':' + typeof __kovaEngineCall);</script></head>"
    "<body><iframe id='f' src='/child'></iframe></body></html>";

class EngineV8Test : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The pages are registered before the engine starts, so they are ready for the first Open() of
    // a test.
    server_->Page("/child", kChild);
    server_->Page("/parent", kParent);
    app_ = new V8App();
    ASSERT_TRUE(StartEngine(app_.get()));
  }
  void TearDown() override {
    // The base class shuts the engine down while app_ is still held, because release callbacks can
    // arrive during the shutdown.
    EngineTest::TearDown();
    app_ = nullptr;
  }
  CefRefPtr<V8App> app_;
};

TEST_F(EngineV8Test, ContextsOfEveryFrameArePreparedBeforeTheirFirstScript) {
  auto browser = Open(server_->Url("/parent"));
  ASSERT_TRUE(browser);
  // The property the host set, the function and the extension are there for the first inline
  // script of the main document and of the sub-frame; the host's properties are not enumerable,
  // the layer's own binding is not visible, and a debugger statement does not stop the page.
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("main:set-by-host:ext-present:0:function:-1:undefined"); }))
      << (client_->console.empty() ? "" : client_->console.front());
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("child:set-by-host:ext-present"); }));
  EXPECT_TRUE(app_->webkit_before_contexts);
  // A second browser's documents are prepared the same way.
  CefRefPtr<RecordingClient> other = new RecordingClient();
  // The second browser has a client of its own, so its console line cannot be mistaken for the one
  // the sub-frame logged before.
  auto second = Open(server_->Url("/child"), false, other);
  ASSERT_TRUE(second);
  EXPECT_TRUE(PumpUntil([&] { return other->HasConsole("child:set-by-host:ext-present"); }));

  // Nothing is pumped from here on. The renderer callbacks need the same mutex and would wait as
  // long as it is held.
  std::lock_guard lock(app_->mutex);
  bool saw_main = false, saw_child = false;
  for (const auto& record : app_->created) {
    EXPECT_TRUE(record.current_was_it);
    if (record.url == server_->Url("/parent")) saw_main = saw_main || record.main;
    // The second browser loaded /child as a main frame, so the address alone is not enough. Only a
    // record that is not a main frame proves that the sub-frame was prepared.
    if (record.url == server_->Url("/child")) saw_child = saw_child || !record.main;
  }
  EXPECT_TRUE(saw_main);
  EXPECT_TRUE(saw_child);
}

// After a failed load the main frame shows the engine's own error page: its context's frame is
// at that page, not at the page before it (which the host may trust), and so is the browser's
// main frame.
TEST_F(EngineV8Test, TheErrorPageContextIsNotTheFormerPages) {
  auto browser = Open(server_->Url("/child"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client_->HasConsole("child:set-by-host:ext-present"); }));
  const size_t before = client_->loads.size();
  // A port nobody listens on (the server's own, once it is closed, would race other tests).
  browser->GetMainFrame()->LoadURL("http://127.0.0.1:1/unreachable");
  ASSERT_TRUE(PumpUntil([&] {
    for (size_t i = before; i < client_->loads.size(); ++i) {
      if (client_->loads[i].kind == "error") return true;
    }
    return false;
  }));
  std::string error_page;
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(app_->mutex);
    for (const auto& record : app_->created) {
      if (record.main && record.url != server_->Url("/child")) error_page = record.url;
    }
    return !error_page.empty();
  })) << "no context of the error page was reported";
  EXPECT_EQ(error_page.rfind("chrome-error:", 0), 0u) << error_page;
  EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString().rfind("chrome-error:", 0), 0u);
}

TEST_F(EngineV8Test, SubFrameContextsAreReleasedAndReleasedContextsDoNothing) {
  auto browser = Open(server_->Url("/parent"));
  ASSERT_TRUE(browser);
  ASSERT_TRUE(PumpUntil([&] { return client_->HasConsole("child:set-by-host:ext-present"); }));
  CefRefPtr<CefV8Context> child, main;
  {
    // The inner block gives the mutex back before the test pumps again, so that
    // OnContextReleased() can store its records. If an address was recorded twice, the later
    // context is taken.
    std::lock_guard lock(app_->mutex);
    for (const auto& record : app_->created) {
      if (record.url == server_->Url("/child")) child = record.context;
      if (record.url == server_->Url("/parent")) main = record.context;
    }
  }
  ASSERT_TRUE(child && main);
  EXPECT_FALSE(child->IsSame(main));
  EXPECT_FALSE(child->IsValid()) << "valid only on the renderer thread";
  // A main frame has the same identifier as its browser, while the sub-frame must have a different
  // one.
  EXPECT_EQ(main->GetFrame()->GetIdentifier(), browser->GetIdentifier());
  EXPECT_NE(child->GetFrame()->GetIdentifier(), browser->GetIdentifier());
  EXPECT_FALSE(child->GetFrame()->IsMain());
  // Code run in a sub-frame runs in that frame's document.
  child->GetFrame()->ExecuteJavaScript("console.log('in:' + location.pathname)", "", 0);
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("in:/child"); }));

  // Removing the frame releases its context (and only its).
  CefRefPtr<CefV8Value> kept_function;
  // A failed ASSERT in this lambda leaves only the lambda, not the test. The check of
  // kept_function after it stops the test if the work did not get that far.
  ASSERT_TRUE(OnRendererThread([&] {
    ASSERT_TRUE(child->IsValid());
    EXPECT_EQ(child->GetFrame()->GetParent()->GetURL().ToString(), server_->Url("/parent"));
    // The function is fetched while its context is alive, so that the test can call it again after
    // the release.
    kept_function = child->GetGlobal()->GetValue("bridge")->GetValue("call");
    CefRefPtr<CefV8Value> result;
    CefRefPtr<CefV8Exception> exception;
    // The removal runs in the parent's context because the iframe element belongs to that
    // document. The trailing 1 makes the script end in a plain number.
    EXPECT_TRUE(main->Eval("document.getElementById('f').remove(); 1", "", 0, result, exception));
  }));
  ASSERT_TRUE(kept_function && kept_function->IsFunction());
  ASSERT_TRUE(PumpUntil([&] { return app_->Has(app_->released, child); }));
  EXPECT_FALSE(app_->Has(app_->released, main));
  // Work posted to the released context finds it invalid and reaches nothing.
  bool valid = true;
  // The variables start with the opposite of what is expected, true and two real values. The
  // checks below can pass only if the posted work has overwritten them.
  CefRefPtr<CefV8Value> global = CefV8Value::CreateUndefined(), called = CefV8Value::CreateUndefined();
  ASSERT_TRUE(OnRendererThread([&] {
    valid = child->IsValid();
    global = child->GetGlobal();
    called = kept_function->ExecuteFunctionWithContext(child, nullptr, {});
  }));
  EXPECT_FALSE(valid);
  EXPECT_FALSE(global);
  EXPECT_FALSE(called);
  EXPECT_FALSE(kept_function->IsValid());

  // Navigating the main frame releases the main context.
  const size_t loads = client_->loads.size();
  browser->GetMainFrame()->LoadURL(server_->Url("/child"));
  // The count was taken before LoadURL(), so the end record of /parent does not satisfy this wait.
  ASSERT_TRUE(WaitLoaded(client_.get(), loads));
  EXPECT_TRUE(PumpUntil([&] { return app_->Has(app_->released, main); }));
}

TEST_F(EngineV8Test, HostFunctionReceivesArgumentsAndCallsTheCallbackLater) {
  server_->Page("/call",
                "<html><body><script>"
                "var answers = 0;"
                "bridge.call('text', 42, function (v) {"
                "  answers++;"
                "  console.log('answer' + answers + ':' + Array.isArray(v) + ':' + v.length + ':' +"
                "              Array.isArray(v[1]) + ':' + typeof v[2] + ':' + v[2].name + ':' +"
                "              v[2].nested.ok + ':' + (v[3] === null) + ':' + v[0]);"
                "});"
                "console.log('returned:' + typeof bridge.call('x', 2.5, true, null, {a: 1}, [1]));"
                "</script></body></html>");
  auto browser = Open(server_->Url("/call"));
  ASSERT_TRUE(browser);
  // The mutex is taken anew for each check and is free while the loop turns, otherwise Execute()
  // could not add its calls.
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(app_->mutex);
    return app_->calls.size() >= 2;
  }));
  // The page's call did not wait for the host.
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("returned:undefined"); }));
  CallRecord first, second;
  {
    std::lock_guard lock(app_->mutex);
    // The script runs from top to bottom, so the call with the callback is entry 0 and the one
    // inside console.log() is entry 1.
    first = app_->calls[0];
    second = app_->calls[1];
  }
  EXPECT_EQ(first.name, "call");
  // The callback has no name in the page, so nothing follows "function:".
  EXPECT_EQ(first.kinds, (std::vector<std::string>{"string:text", "int:42", "function:"}));
  EXPECT_TRUE(first.receiver_is_object);
  EXPECT_EQ(second.kinds, (std::vector<std::string>{"string:x", "double:2.500000", "bool:true",
                                                    "null", "object", "array"}));
  ASSERT_TRUE(first.callback && first.context);
  EXPECT_TRUE(first.context->IsSame(second.context));

  // Later, on the renderer thread, the callback gets a value made from JSON, twice.
  CefRefPtr<CefValue> json = CefParseJSON("[7,[1,2,],{\"name\":\"n\",\"nested\":{\"ok\":true}},null,]",
                                          JSON_PARSER_ALLOW_TRAILING_COMMAS);
  // The trailing commas add no elements: the list holds 7, [1,2], the dictionary and null. That is
  // the length 4 in the page's output, and the last field is v[0], which is 7.
  ASSERT_TRUE(json);
  bool called = false;
  ASSERT_TRUE(OnRendererThread([&] {
    for (int i = 0; i < 2; ++i) {
      CefRefPtr<CefV8Value> result =
          first.callback->ExecuteFunctionWithContext(first.context, nullptr, {ToV8(json)});
      // Holds the result of the last turn only. That both calls ran is shown by the page's
      // counter, which prints answer1 and then answer2.
      called = result && result->IsUndefined();
    }
  }));
  EXPECT_TRUE(called);
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("answer2:true:4:true:object:n:true:true:7"); }));
  // The page logged this line before answer2, so it must be there already and needs no wait.
  EXPECT_TRUE(client_->HasConsole("answer1:true:4:true:object:n:true:true:7"));
}

TEST_F(EngineV8Test, AHandlerThatDoesNotReturnHoldsThePageOnlyUpToTheLimit) {
  server_->Page("/stuck", "<html><body><script>console.log('stuck page ran');</script></body></html>");
  auto browser = Open(server_->Url("/stuck"));
  ASSERT_TRUE(browser);
  // The page's script runs while the handler is still busy (it gives up after 9 s by itself).
  EXPECT_TRUE(PumpUntil([&] { return client_->HasConsole("stuck page ran"); }, 8500));
  // The wait above ends after 8.5 s, before the handler gives up at 9 s. With the flag still
  // false, the page cannot have been waiting for the handler to return.
  EXPECT_FALSE(app_->stuck_returned);
  // Frees the renderer thread, and the next line waits until the handler has left, so that the
  // shutdown does not meet a busy thread.
  app_->release_stuck = true;
  EXPECT_TRUE(PumpUntil([&] { return app_->stuck_returned.load(); }));
}

TEST_F(EngineV8Test, PageValuesReadWriteAndExceptions) {
  server_->Page("/plain", "<html><body>plain</body></html>");
  auto browser = Open(server_->Url("/plain"));
  ASSERT_TRUE(browser);
  CefRefPtr<CefV8Context> context;
  // The context is recorded on the renderer thread some time after Open(), so the records are
  // searched again until the page's address appears.
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(app_->mutex);
    for (const auto& r : app_->created) {
      if (r.url == server_->Url("/plain")) context = r.context;
    }
    return context != nullptr;
  }));
  ASSERT_TRUE(OnRendererThread([&] {
    // Enter() makes this the current context for the calls below that name none. It is matched by
    // Exit() at the end of the lambda.
    ASSERT_TRUE(context->Enter());
    EXPECT_TRUE(CefV8Context::InContext());
    CefRefPtr<CefV8Value> object, ignored;
    CefRefPtr<CefV8Exception> exception;
    // The outer parentheses make the braces an object literal; without them they would be read as
    // a block of statements.
    ASSERT_TRUE(context->Eval("({s: 'x', n: 1.5, i: -7, u: 4000000000, b: true, arr: [1, 'two'], nul: null})",
                              "", 0, object, exception));
    ASSERT_TRUE(object && object->IsObject());
    struct {
      const char* key;
      std::string expected;
    } cases[] = {{"s", "string:x"},   {"n", "double:1.500000"}, {"i", "int:-7"},
                 {"b", "bool:true"},  {"arr", "array"},         {"nul", "null"},
                 {"missing", "undefined"}};
    for (const auto& c : cases) EXPECT_EQ(Describe(object->GetValue(c.key)), c.expected) << c.key;
    CefRefPtr<CefV8Value> big = object->GetValue("u");
    // 4000000000 is above the largest signed 32-bit value, 2147483647, but fits an unsigned one.
    // GetIntValue() could not hold it.
    EXPECT_TRUE(big->IsUInt());
    EXPECT_FALSE(big->IsInt());
    EXPECT_EQ(big->GetUIntValue(), 4000000000u);
    CefRefPtr<CefV8Value> array = object->GetValue("arr");
    EXPECT_EQ(array->GetArrayLength(), 2);
    EXPECT_EQ(array->GetValue(1)->GetStringValue().ToString(), "two");
    // Index 2 is one past the end, so the write makes the array longer. Quotes and a closing
    // script tag in the text show that a value reaches the page and comes back unchanged even with
    // characters that have a meaning in script or HTML.
    EXPECT_TRUE(array->SetValue(2, CefV8Value::CreateString("it's \"quoted\"</script>")));
    EXPECT_EQ(array->GetValue(2)->GetStringValue().ToString(), "it's \"quoted\"</script>");

    // Attributes: DONTENUM hides from keys, READONLY refuses assignment in the page.
    EXPECT_TRUE(object->SetValue("hidden", CefV8Value::CreateInt(1), V8_PROPERTY_ATTRIBUTE_DONTENUM));
    EXPECT_TRUE(object->SetValue("fixed", CefV8Value::CreateInt(2), V8_PROPERTY_ATTRIBUTE_READONLY));
    std::vector<CefString> keys;
    ASSERT_TRUE(object->GetKeys(keys));
    std::vector<std::string> names;
    for (auto& k : keys) names.push_back(k.ToString());
    // Keys come in the order in which they were added, so "fixed" is last. "hidden" is missing
    // here, yet HasValue() still finds it.
    EXPECT_EQ(names, (std::vector<std::string>{"s", "n", "i", "u", "b", "arr", "nul", "fixed"}));
    EXPECT_TRUE(object->HasValue("hidden"));
    context->GetGlobal()->SetValue("probe", object, V8_PROPERTY_ATTRIBUTE_NONE);
    CefRefPtr<CefV8Value> after;
    // In a script that is not strict, assigning to a read-only property is ignored without an
    // exception. fixed stays 2, hidden is 1, and the sum is 3; had the assignment worked it would
    // be 10.
    ASSERT_TRUE(context->Eval("probe.fixed = 9; probe.fixed + probe.hidden", "", 0, after, exception));
    EXPECT_EQ(after->GetIntValue(), 3);

    // Exceptions: from Eval and from a called function.
    EXPECT_FALSE(context->Eval("throw new Error('boom')", "", 0, ignored, exception));
    ASSERT_TRUE(exception);
    // Only a part of the text is compared, because the engine may put words of its own around the
    // message.
    EXPECT_NE(exception->GetMessage().ToString().find("boom"), std::string::npos);
    CefRefPtr<CefV8Value> thrower;
    ASSERT_TRUE(context->Eval("(function (a) { throw new TypeError('bad ' + a); })", "", 0, thrower, exception));
    // Unlike Eval(), this call has no parameter for an exception. It returns null, and the
    // exception is then read from the function value itself.
    EXPECT_FALSE(thrower->ExecuteFunction(nullptr, {CefV8Value::CreateString("arg")}));
    ASSERT_TRUE(thrower->HasException());
    EXPECT_NE(thrower->GetException()->GetMessage().ToString().find("bad arg"), std::string::npos);
    EXPECT_TRUE(context->Exit());
    // After the single Exit() no context is entered any more, which shows that the calls in
    // between left none behind.
    EXPECT_FALSE(CefV8Context::InContext());
  }));
}

// ---- Pages with frames of every kind, with both engine binaries ------------------------------------

struct FrameCase {
  const char* name;
  // The markup that makes the frame (PORT: the server's port; FRAMESCRIPT: a script in markup,
  // JSFRAMESCRIPT: the same inside a string of the page's script). A frame with a script tells
  // its parent the host's mark it sees.
  const char* frame;
  bool frame_reports;
};

// The frame answers every "ask" of its parent as well: a message of a frame of another process
// can be lost while its parent is held (seen once in five runs with the full binary).
constexpr const char* kFrameScript =
    "<script>var seen = typeof hostMark === 'string' ? hostMark : 'missing';"
    "addEventListener('message', function (e) { if (e.data === 'ask') parent.postMessage(seen, '*'); });"
    "parent.postMessage(seen, '*')</script>";

const FrameCase kFrameCases[] = {
    {"Data", "<iframe src=\"data:text/html,hello\"></iframe>", false},
    {"DataWithScript", "<iframe src=\"data:text/html,FRAMESCRIPT\"></iframe>", true},
    {"Srcdoc", "<iframe srcdoc=\"<p>inline</p>FRAMESCRIPT\"></iframe>", true},
    {"AboutBlank", "<iframe src=\"about:blank\"></iframe>", false},
    {"NoSource", "<iframe></iframe>", false},
    {"JavascriptUrl", "<iframe src=\"javascript:'<p>made</p>'\"></iframe>", false},
    {"Blob",
     "<script>var f = document.createElement('iframe');"
     "f.src = URL.createObjectURL(new Blob(['<p>blob</p>JSFRAMESCRIPT'], {type: 'text/html'}));"
     "document.body.appendChild(f);</script>",
     true},
    {"WrittenByScript",
     "<iframe id=\"w\"></iframe><script>var d = document.getElementById('w').contentDocument;"
     "d.open(); d.write('<p>written</p>JSFRAMESCRIPT'); d.close();</script>",
     true},
    {"SameSite", "<iframe src=\"/child-plain\"></iframe>", true},
    {"OtherSite", "<iframe src=\"http://localhost:PORT/child-plain\"></iframe>", true},
    {"StartsWhileTheFrameBeforeIsHeld", "<iframe src=\"/child-slow\"></iframe><iframe src=\"/child-plain\"></iframe>",
     true},
    {"DataThenOtherSite",
     "<iframe src=\"data:text/html,hello\"></iframe><iframe src=\"http://localhost:PORT/child-plain\"></iframe>",
     true},
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class FramesTest : public EngineTest,
                   public ::testing::WithParamInterface<std::tuple<const char*, FrameCase>> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    const char* binary = std::get<0>(GetParam());
    if (access(binary, X_OK) != 0) GTEST_SKIP() << binary << " is not installed";
    binary_ = binary;
    app_ = new V8App();
    ASSERT_TRUE(StartEngine(app_.get()));
  }
  void TearDown() override {
    EngineTest::TearDown();
    app_ = nullptr;
  }
  // Waits for a console line; false (with the test failed) on time-out.
  bool Saw(const std::string& line) {
    if (PumpUntil([&] { return client_->HasConsole(line); }, 8000)) return true;
    ADD_FAILURE() << "no console line \"" << line << "\"";
    return false;
  }
  CefRefPtr<V8App> app_;
};

// Whatever its frames, a page finishes loading: its load event runs, the load ends, the script
// after the frame runs, and the first script of every context sees what the host set up for
// it. The page comes in two shapes (the frame before any script, and a script before the frame),
// each loaded twice.
TEST_P(FramesTest, PageLoadsAndEveryContextIsPreparedBeforeItsFirstScript) {
  const FrameCase& c = std::get<1>(GetParam());
  server_->Page("/child-plain", std::string("<html><body><p>child</p>") + kFrameScript + "</body></html>");
  server_->Page("/child-slow", std::string("<html><body><p>slow</p>") + kFrameScript + "</body></html>");
  std::string frame = Replace(c.frame, "PORT", std::to_string(server_->port()));
  frame = Replace(frame, "JSFRAMESCRIPT", Replace(Replace(kFrameScript, "</", "<\\/"), "'", "\\x27"));
  frame = Replace(frame, "FRAMESCRIPT", kFrameScript);
  const std::string mark = "(typeof hostMark === 'string' ? hostMark : 'missing')";
  const std::string body =
      "<body onload=\"console.log('onload' + location.search)\""
      " onmessage=\"console.log('frame' + location.search + ':' + event.data); told = 1\">"
      "<p>top</p>" + frame + "<script>console.log('after' + location.search + ':' + " + mark + ");"
      "var asking = setInterval(function () {"
      "  if (window.told) return clearInterval(asking);"
      "  for (var i = 0; i < frames.length; ++i) frames[i].postMessage('ask', '*');"
      "}, 200);</script></body></html>";
  server_->Page("/frame-first", "<html>" + body);
  server_->Page("/script-first",
                "<html><head><script>console.log('first' + location.search + ':' + " + mark +
                    ")</script></head>" + body);
  auto browser = Open(server_->Url("/frame-first?0"));
  ASSERT_TRUE(browser);
  int n = 0;
  for (const char* path : {"/frame-first", "/script-first", "/frame-first", "/script-first"}) {
    const std::string query = "?" + std::to_string(n++);
    const std::string url = server_->Url(path) + query;
    if (n > 1) browser->GetMainFrame()->LoadURL(url);
    SCOPED_TRACE(url);
    if (std::string(path) == "/script-first") Saw("first" + query + ":set-by-host");
    Saw("after" + query + ":set-by-host");
    Saw("onload" + query);
    if (c.frame_reports) Saw("frame" + query + ":set-by-host");
    EXPECT_TRUE(PumpUntil([&] {
      for (const LoadRecord& load : client_->loads) {
        if (load.kind == "end" && load.url == url && load.code == 200) return true;
      }
      return false;
    }, 8000)) << "no load end";
  }
  for (const std::string& line : client_->console) {
    EXPECT_EQ(line.find("missing"), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Binaries, FramesTest,
    ::testing::Combine(::testing::Values("/usr/lib/chromium/chromium-headless-shell",
                                         "/usr/lib/chromium/chromium"),
                       ::testing::ValuesIn(kFrameCases)),
    [](const auto& info) {
      const bool shell = std::string(std::get<0>(info.param)).find("headless-shell") != std::string::npos;
      return std::string(shell ? "HeadlessShell_" : "FullBinary_") + std::get<1>(info.param).name;
    });

}  // namespace
}  // namespace kova::engine::testing_support
