// The calls the engine core makes into its network side (one line each at its place).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kova::engine {

// Engine start-up, after the command line is final: the engine's host mapping rules (the value
// of --host-resolver-rules, empty when none), which the certificate probe follows.
void SetNetworkHostRules(const std::string& rules);
// How long a request may stay paused in the layer (handlers, certificate probe) before it is
// failed with net::ERR_TIMED_OUT; any thread, for the engine's own tests.
void SetPausedRequestLimitMs(int64_t limit_ms);
// Engine start-up, once TID_IO runs: starts the certificate probe thread.
void StartNetworkThreads();
// UI thread, at CefShutdown once the engine is gone: abandons the probes under way and waiting
// and joins the probe thread; ends every relayed WebSocket and joins the relay's threads.
void StopNetworkThreads();
// The engine's command line switches of the network side (the WebSocket relay's route), added
// after every other switch; and whether a switch of the program's command line is theirs
// (then it is dropped).
std::vector<std::string> NetworkSwitches();
bool IsNetworkSwitch(const std::string& name);

}  // namespace kova::engine
