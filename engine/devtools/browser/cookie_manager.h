// The global cookie manager (CefCookieManager::GetGlobalManager) over the engine's browser-wide
// cookie commands, and the layer's own persistent store file (SetStoragePath).
#pragma once

namespace kova::engine {

// UI thread, at CefShutdown while the engine still answers: writes the cookie store file.
void NetworkBeforeShutdown();

}  // namespace kova::engine
