// Feeds arbitrary bytes to the registry block's reader, as another process could leave them.
// Beyond not crashing, the entries read must survive a store: writing the parsed list back and
// reading it again gives the same entries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ipc/server_list/registry_format.h"
#include "proto/server_list.pb.h"

namespace format = kova::ipc::registry_format;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader always sees a whole data area: the input, then the zero tail.
  std::vector<uint8_t> area(format::kDataSize, 0);
  std::memcpy(area.data(), data, size < area.size() ? size : area.size());

  kova::ipc::server_list::List list;
  format::ParseList(area.data(), area.size(), &list);
  const auto entries = format::EntriesFromList(list);

  std::vector<uint8_t> stored(format::kDataSize, 0xAA);
  std::vector<uint8_t> scratch;
  if (!format::WriteList(list, stored.data(), stored.size(), &scratch)) return 0;
  kova::ipc::server_list::List again;
  format::ParseList(stored.data(), stored.size(), &again);
  if (format::EntriesFromList(again) != entries) abort();
  return 0;
}
