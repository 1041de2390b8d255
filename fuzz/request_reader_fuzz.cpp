// The engine's request reader over any bytes in any split: requests one after the other
// (pipelined), each to its end, to a refusal or to a need for more; with a tight shared
// memory so that the budget's refusals are reached too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http/request_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;  // how the bytes arrive
  ++data;
  --size;
  http::MemoryBudget memory(64 << 10);
  http::RequestReader reader(memory);
  reader.Next();
  std::size_t at = 0;
  for (int requests = 0; requests < 64;) {
    switch (reader.Advance()) {
      case http::RequestReader::Progress::kComplete:
        ++requests;
        reader.DropBody();
        reader.Next();
        continue;
      case http::RequestReader::Progress::kBodyNext:
        continue;
      case http::RequestReader::Progress::kRefused:
        return 0;
      case http::RequestReader::Progress::kNeedMore:
        break;
    }
    if (at == size) return 0;
    const auto room = reader.Room(std::min(piece, size - at));
    if (room.size() == 0) continue;  // Advance refuses next
    std::memcpy(room.data(), data + at, room.size());
    reader.Received(room.size());
    at += room.size();
  }
  return 0;
}
