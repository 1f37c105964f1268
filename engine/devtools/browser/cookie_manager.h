// The global cookie manager (CefCookieManager::GetGlobalManager) over the one cookie jar of the
// engine's instances (network/cookie_jar.h), and the layer's own persistent store file (SetStoragePath).
#pragma once

#include <memory>

namespace kova::engine {

class DevToolsConnection;

// UI thread: an instance's connection is up, before any of its browsers exists (it joins the
// one cookie jar); an instance is stopping or ended (it leaves it).
void NetworkInstanceStarted(const std::shared_ptr<DevToolsConnection>& connection);
void NetworkInstanceEnded(const DevToolsConnection* connection);

// UI thread, at CefShutdown while the engine still answers: writes the cookie store file.
void NetworkBeforeShutdown();

}  // namespace kova::engine
