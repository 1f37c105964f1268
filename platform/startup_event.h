#pragma once

#include <cstdint>

// Stand-in for the host's start-up event. The host creates an eventfd (or a FIFO), lets the
// process inherit it, and writes its descriptor number as a little-endian 64-bit value into the
// 8-byte start-up memory. The process signals it once it is ready and closes it.
namespace kova::platform {

// Records which descriptors the process inherited. Call first thing in main, before anything
// opens a descriptor; later calls change nothing.
void RecordInheritedDescriptors();

// Signals and closes the start-up event named by `handle`, the value read from the start-up
// memory. Accepted only when it is a descriptor above standard error, recorded as inherited,
// and an eventfd or a FIFO; anything else is left alone and answers false. Main thread.
bool SignalStartupEvent(uint64_t handle);

}  // namespace kova::platform
