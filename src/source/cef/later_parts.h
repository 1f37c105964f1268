#pragma once

// Seams for the pieces of the browser host that later work builds: the request whitelist, the
// cookie store, the certificate exceptions and the page bridge (published functions and data,
// the page-context executor, the default URL whitelist). Each seam here gives the stock answer
// of the piece it stands for and changes nothing else; the callers are already in their final
// places so that the pieces slot in behind these declarations.

#include "engine/cef_base.h"
#include "src/source/cef/javascript_executor.h"
#include "src/source/cef/url_whitelist.h"

namespace kova::scene {

}  // namespace kova::scene
