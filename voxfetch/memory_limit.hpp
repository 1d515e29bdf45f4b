// How much more memory this process may take before the system refuses it or kills it:
// the least of what its memory cgroup, its address-space and data-size limits and the
// machine (physical memory and swap) leave.
#pragma once

#include <cstdint>
#include <string>

namespace voxfetch {

struct MemoryRoom {
  std::uint64_t bytes;
  std::string limitedBy;  // which limit leaves the least, for messages: "the memory cgroup's limit"
};

MemoryRoom memoryRoomLeft();

}  // namespace voxfetch
