#pragma once

// The two page extensions the browser host puts into every page context: custom scroll bars
// and disabled text selection. Their code only defines functions on the page-global object
// __scInternalExt; an activation snippet switches one on in a frame.

#include "engine/cef_browser.h"
#include "engine/cef_v8.h"

namespace kova::scene {

inline constexpr char kCustomScrollbarsExtension[] = "scene/custom-scrollbars";
inline constexpr char kDisableSelectExtension[] = "scene/disable-select";

// The extension codes, as registered.
const char* CustomScrollbarsCode();
const char* DisableSelectCode();

// TID_RENDERER, once before the first page context (from OnWebKitInitialized): registers both
// extensions with the process-wide EmptyV8Handler.
void RegisterPageExtensions();

// Run the activation snippet in the frame (its own URL as script URL, line 0). Any thread the
// engine allows for ExecuteJavaScript (the UI thread here).
void ActivateCustomScrollbars(CefRefPtr<CefFrame> frame);
void ActivateDisableTextSelect(CefRefPtr<CefFrame> frame);

namespace javascript {

// The native handler of both extensions. Neither declares a native function, so it is never
// asked to run one; it answers false.
class EmptyV8Handler : public CefV8Handler {
 public:
  bool Execute(const CefString& name, CefRefPtr<CefV8Value> object,
               const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval,
               CefString& exception) override;
  IMPLEMENT_REFCOUNTING(EmptyV8Handler);
};

}  // namespace javascript
}  // namespace kova::scene
