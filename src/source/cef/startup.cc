#include "src/source/cef/startup.h"

#include <cstring>
#include <memory>
#include <string>

#include "ipc/shared_memory/shared_memory.h"
#include "platform/console_control.h"
#include "platform/startup_event.h"
#include "src/source/cef/argument_map.h"

namespace kova::scene {

std::atomic<bool> g_quitRequested{false};

int ConsoleCtrlHandler(uint32_t controlType) {
  switch (controlType) {
    case platform::CTRL_C_EVENT:
    case platform::CTRL_BREAK_EVENT:
    case platform::CTRL_CLOSE_EVENT:
      g_quitRequested.store(true);
      return 1;
    default:
      return 0;
  }
}

bool SignalStartup(char** argv) {
  ArgumentMap arguments;
  (void)arguments.Parse(argv[1]);  // pairs before a malformed token still count
  std::string name;
  if (!arguments.Get("SyncMemName", &name)) return false;

  constexpr uint32_t kStartupMemorySize = 8;
  std::unique_ptr<ipc::shared_memory::SharedMemory> memory(
      ipc::shared_memory::SharedMemory::Create(name.c_str(), kStartupMemorySize, true));
  // The host is trusted to have made the memory, but it is checked before it is read: a missing
  // or short block maps to null and nothing is signalled.
  if (memory->HasError()) return true;
  const auto* bytes = static_cast<const unsigned char*>(memory->Map());
  if (bytes == nullptr || memory->GetSize() < kStartupMemorySize) return true;
  uint64_t handle = 0;
  for (int i = 7; i >= 0; --i) handle = (handle << 8) | bytes[i];
  // The platform layer accepts only an inherited eventfd or FIFO, so a stale or forged number
  // never makes us write to, or close, a descriptor of our own.
  (void)platform::SignalStartupEvent(handle);
  return true;
}

}  // namespace kova::scene
