#pragma once

// Seams for the pieces of the browser host that later work builds: the request whitelist, the
// cookie store, the certificate exceptions and the page bridge (published functions and data,
// the page-context executor, the default URL whitelist). Each seam here gives the stock answer
// of the piece it stands for and changes nothing else; the callers are already in their final
// places so that the pieces slot in behind these declarations.

#include "engine/cef_base.h"

namespace kova::scene {

// The page-context executor that runs page calls on the renderer thread. Seam: holds nothing.
class AsyncJavascriptExecutor : public virtual CefBaseRefCounted {
 public:
  AsyncJavascriptExecutor() = default;
  IMPLEMENT_REFCOUNTING(AsyncJavascriptExecutor);
};

// The default URL whitelist of trusted page hosts. Seam: no host is trusted yet.
class UrlWhitelist : public virtual CefBaseRefCounted {
 public:
  UrlWhitelist() = default;
  bool IsHostAllowed(const char* /*url*/) const { return false; }
  IMPLEMENT_REFCOUNTING(UrlWhitelist);
};

}  // namespace kova::scene
