// Page contexts, page values and functions, and extensions.
//
// A CefV8Context is one JavaScript context of a page: the default world of one document of one
// frame (main frames and sub-frames). It lives from OnContextCreated until OnContextReleased
// (the frame went away or navigated, or its browser closed); afterwards IsValid answers false
// and every operation through it does nothing.
//
// Threads: every object here belongs to TID_RENDERER, and a context and its handles to its own
// browser's renderer thread. Called on another thread (another browser's renderer thread too),
// IsValid answers false and the operations that reach into a page answer null / false without
// doing anything; post the work to the context's task runner instead.
//
// A CefV8Value is either a plain value (undefined, null, bool, int, uint, double, string), a
// host-side object or array (made with CreateObject / CreateArray and not yet handed to a page),
// or a handle of a page object (any object, array or function read from a page, and every
// function made with CreateFunction). A handle belongs to its context and works only there;
// operations on it run in the page and wait for the page's answer (bounded). Values cross into
// a page as data, never as script text. A host-side object or array is copied into the page
// each time it is handed over (set as a property, passed as an argument); later changes to the
// host-side value are not seen by the copies already made.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/cef_base.h"
#include "engine/cef_browser.h"
#include "engine/cef_string.h"
#include "engine/cef_task.h"

class CefV8Exception;
class CefV8Handler;
class CefV8Value;

using CefV8ValueList = std::vector<CefRefPtr<CefV8Value>>;

enum cef_v8_propertyattribute_t {
  V8_PROPERTY_ATTRIBUTE_NONE = 0,
  V8_PROPERTY_ATTRIBUTE_READONLY = 1 << 0,
  V8_PROPERTY_ATTRIBUTE_DONTENUM = 1 << 1,
  V8_PROPERTY_ATTRIBUTE_DONTDELETE = 1 << 2,
};

class CefV8Context : public virtual CefBaseRefCounted {
 public:
  // The context that is entered on this thread (innermost Enter), else the context of the page
  // whose call is being handled (inside CefV8Handler::Execute), else null.
  static CefRefPtr<CefV8Context> GetCurrentContext();
  static CefRefPtr<CefV8Context> GetEnteredContext();
  // True while a context is entered on this thread (or a page's call is being handled).
  static bool InContext();

  // The renderer thread's runner (also after the context was released).
  virtual CefRefPtr<CefTaskRunner> GetTaskRunner() = 0;
  // On TID_RENDERER and not yet released.
  virtual bool IsValid() = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  virtual CefRefPtr<CefFrame> GetFrame() = 0;
  // The context's global object (a handle); null when not valid.
  virtual CefRefPtr<CefV8Value> GetGlobal() = 0;
  // Makes this the current context of the thread until the matching Exit. False when not valid.
  virtual bool Enter() = 0;
  // False when this context is not the innermost entered one.
  virtual bool Exit() = 0;
  virtual bool IsSame(CefRefPtr<CefV8Context> that) = 0;
  // Runs code in the page (code is script the caller wrote, not data). retval: the result;
  // exception: set when the code threw. False on an exception or when not valid.
  virtual bool Eval(const CefString& code, const CefString& script_url, int start_line,
                    CefRefPtr<CefV8Value>& retval, CefRefPtr<CefV8Exception>& exception) = 0;
};

// The host side of a function made with CefV8Value::CreateFunction.
class CefV8Handler : public virtual CefBaseRefCounted {
 public:
  // TID_RENDERER, for every call of the function from its page, with the function's name, the
  // receiver (`this`), and the arguments as values (strings, numbers, booleans, null,
  // undefined; objects, arrays and functions as handles). The page's call has already returned
  // (with undefined) when this runs: retval and exception are accepted but reach nobody. The
  // current context (CefV8Context::GetCurrentContext) is the calling page's context.
  virtual bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
                       const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
                       CefString& exception) = 0;
};

class CefV8Exception : public virtual CefBaseRefCounted {
 public:
  virtual CefString GetMessage() = 0;
  virtual CefString GetSourceLine() = 0;
  virtual CefString GetScriptResourceName() = 0;
  virtual int GetLineNumber() = 0;  // from 1; 0 when unknown
  virtual int GetStartColumn() = 0;
  virtual int GetEndColumn() = 0;
};

class CefV8Value : public virtual CefBaseRefCounted {
 public:
  // Plain values: any thread.
  static CefRefPtr<CefV8Value> CreateUndefined();
  static CefRefPtr<CefV8Value> CreateNull();
  static CefRefPtr<CefV8Value> CreateBool(bool value);
  static CefRefPtr<CefV8Value> CreateInt(int32_t value);
  static CefRefPtr<CefV8Value> CreateUInt(uint32_t value);
  static CefRefPtr<CefV8Value> CreateDouble(double value);
  static CefRefPtr<CefV8Value> CreateString(const CefString& value);
  // Host-side object / array of length elements (undefined each); TID_RENDERER.
  static CefRefPtr<CefV8Value> CreateObject(void* accessor = nullptr);
  static CefRefPtr<CefV8Value> CreateArray(int length);
  // A page function in the current context (null outside one) named name, whose calls reach
  // handler->Execute. TID_RENDERER; waits for the page's answer.
  static CefRefPtr<CefV8Value> CreateFunction(const CefString& name,
                                              CefRefPtr<CefV8Handler> handler);

  // False once the value's context was released (plain and host-side values stay valid).
  virtual bool IsValid() = 0;
  virtual bool IsUndefined() = 0;
  virtual bool IsNull() = 0;
  virtual bool IsBool() = 0;
  // A number that is an integer in the int32 range / the uint32 range.
  virtual bool IsInt() = 0;
  virtual bool IsUInt() = 0;
  virtual bool IsDouble() = 0;  // any number
  virtual bool IsDate() = 0;
  virtual bool IsString() = 0;
  virtual bool IsObject() = 0;  // objects, arrays and functions
  virtual bool IsArray() = 0;
  virtual bool IsFunction() = 0;
  // The same page object (handles), or equal plain values.
  virtual bool IsSame(CefRefPtr<CefV8Value> that) = 0;

  // Getters answer the type's zero value for a value of another kind; numbers convert.
  virtual bool GetBoolValue() = 0;
  virtual int32_t GetIntValue() = 0;
  virtual uint32_t GetUIntValue() = 0;
  virtual double GetDoubleValue() = 0;
  virtual CefString GetStringValue() = 0;

  // Properties of objects. Reads answer null (not undefined) when the value is no object, its
  // context is not valid or the page threw; a missing property reads as undefined. Writes
  // answer false in the same cases. Attributes: V8_PROPERTY_ATTRIBUTE_* flags; NONE assigns
  // (as `o[key] = value` does), anything else defines the property with those attributes.
  virtual bool HasValue(const CefString& key) = 0;
  virtual bool HasValue(int index) = 0;
  virtual bool DeleteValue(const CefString& key) = 0;
  virtual bool DeleteValue(int index) = 0;
  virtual CefRefPtr<CefV8Value> GetValue(const CefString& key) = 0;
  virtual CefRefPtr<CefV8Value> GetValue(int index) = 0;
  virtual bool SetValue(const CefString& key, CefRefPtr<CefV8Value> value,
                        cef_v8_propertyattribute_t attribute) = 0;
  virtual bool SetValue(int index, CefRefPtr<CefV8Value> value) = 0;
  // Own enumerable string keys, in the page's order.
  virtual bool GetKeys(std::vector<CefString>& keys) = 0;
  virtual int GetArrayLength() = 0;  // 0 for a non-array
  virtual CefString GetFunctionName() = 0;
  virtual CefRefPtr<CefV8Handler> GetFunctionHandler() = 0;

  // Calls a function handle with receiver object (null: undefined) and the arguments, in
  // context (which must be the function's own context) or in the current context. Answers the
  // result, or null when the function threw (then HasException / GetException tell why), the
  // value is no function or the context is not valid.
  virtual CefRefPtr<CefV8Value> ExecuteFunction(CefRefPtr<CefV8Value> object,
                                                const CefV8ValueList& arguments) = 0;
  virtual CefRefPtr<CefV8Value> ExecuteFunctionWithContext(CefRefPtr<CefV8Context> context,
                                                           CefRefPtr<CefV8Value> object,
                                                           const CefV8ValueList& arguments) = 0;
  virtual bool HasException() = 0;
  virtual CefRefPtr<CefV8Exception> GetException() = 0;
  virtual bool ClearException() = 0;
};

// Registers JavaScript code that runs in every page context of every frame, before the page's
// own scripts, in every browser created afterwards. Call it from
// CefRenderProcessHandler::OnWebKitInitialized (TID_RENDERER). extension_name names the code
// in error messages; handler is kept for the extension's life (this engine offers no native
// functions to extension code, so it is never called). False for an empty name or code, or a
// name registered before.
bool CefRegisterExtension(const CefString& extension_name, const CefString& javascript_code,
                          CefRefPtr<CefV8Handler> handler);
