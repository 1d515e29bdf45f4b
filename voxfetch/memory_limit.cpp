#include "memory_limit.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace voxfetch {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t roomUnder(std::uint64_t limit, std::uint64_t used) { return limit > used ? limit - used : 0; }

// cgroup v1 shows "no limit" as the largest count of pages, a little below 2^63 bytes.
constexpr std::uint64_t kNoCgroupLimit = std::uint64_t{1} << 62;

// The first number in a file ("max" and the like, and v1's "no limit", read as unlimited).
std::optional<std::uint64_t> numberInFile(const std::string & file) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word)) {
    return std::nullopt;
  }
  if (word.find_first_not_of("0123456789") != std::string::npos) {
    return kUnlimited;
  }
  const std::uint64_t number = std::stoull(word);
  return number >= kNoCgroupLimit ? kUnlimited : number;
}

// The sum of the given keys of a "key value" file such as memory.stat.
std::uint64_t sumOfKeys(const std::string & file, const std::vector<std::string> & keys) {
  std::ifstream in(file);
  std::string key;
  std::uint64_t value = 0, sum = 0;
  while (in >> key >> value) {
    for (const std::string & wanted : keys) {
      sum += key == wanted ? value : 0;
    }
  }
  return sum;
}

// The process's cgroup path in the unified (v2) hierarchy, the line "0::path" of
// /proc/self/cgroup, or in the v1 hierarchy of the memory controller ("N:memory:path").
std::optional<std::string> cgroupPath(bool unified) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    const std::string controllers = line.substr(first + 1, second - first - 1);
    bool memory = false;
    std::istringstream list(controllers);
    for (std::string name; std::getline(list, name, ',');) {
      memory |= name == "memory";
    }
    if (unified ? line.compare(0, 3, "0::") == 0 : memory) {
      return line.substr(second + 1);
    }
  }
  return std::nullopt;
}

// The process's cgroup and its ancestors, up to the root ("/a/b": "/a/b", "/a", "").
std::vector<std::string> cgroupAndAncestors(std::string group) {
  std::vector<std::string> groups;
  while (!group.empty() && group != "/") {
    groups.push_back(group);
    group = group.substr(0, group.find_last_of('/'));
  }
  groups.push_back("");
  return groups;
}

// A cgroup's limit holds for everything below it: the least room over the process's
// cgroup and its ancestors. Clean page cache is given back when a limit is reached, so it
// does not count as used. (Folders that this mount namespace does not show are skipped.)
std::uint64_t cgroupRoom(bool unified) {
  const std::optional<std::string> path = cgroupPath(unified);
  if (!path) {
    return kUnlimited;
  }
  const std::string mount = unified ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
  const std::string limitFile = unified ? "/memory.max" : "/memory.limit_in_bytes";
  const std::string usageFile = unified ? "/memory.current" : "/memory.usage_in_bytes";
  const std::vector<std::string> cacheKeys = unified ? std::vector<std::string>{"active_file", "inactive_file"}
                                                     : std::vector<std::string>{"total_active_file", "total_inactive_file"};
  std::uint64_t room = kUnlimited;
  for (const std::string & group : cgroupAndAncestors(*path)) {
    const std::string folder = mount + group;
    const std::optional<std::uint64_t> limit = numberInFile(folder + limitFile);
    if (!limit || *limit == kUnlimited) {
      continue;  // no limit here (or not shown): usage need not be read
    }
    if (const std::optional<std::uint64_t> usage = numberInFile(folder + usageFile)) {
      const std::uint64_t cache = sumOfKeys(folder + "/memory.stat", cacheKeys);
      room = std::min(room, roomUnder(*limit, roomUnder(*usage, cache)));
    }
  }
  return room;
}

// A field of /proc/self/status in bytes ("VmSize:  1234 kB").
std::uint64_t statusBytes(const std::string & field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  std::uint64_t kib = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    if (words >> key >> kib && key == field + ":") {
      return kib * 1024;
    }
  }
  return 0;
}

std::uint64_t resourceRoom(int resource, const std::string & usedField) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kUnlimited;
  }
  return roomUnder(limit.rlim_cur, statusBytes(usedField));
}

std::uint64_t machineMemory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) {
    return kUnlimited;
  }
  return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

}  // namespace

MemoryRoom memoryRoomLeft() {
  MemoryRoom least{machineMemory(), "this machine's physical memory and swap"};
  const auto consider = [&](std::uint64_t bytes, const char * what) {
    if (bytes < least.bytes) {
      least = {bytes, what};
    }
  };
  consider(cgroupRoom(true), "the limit of this process's memory cgroup (memory.max)");
  consider(cgroupRoom(false), "the limit of this process's memory cgroup (memory.limit_in_bytes)");
  consider(resourceRoom(RLIMIT_AS, "VmSize"), "this process's address-space limit (RLIMIT_AS, ulimit -v)");
  consider(resourceRoom(RLIMIT_DATA, "VmData"), "this process's data-size limit (RLIMIT_DATA, ulimit -d)");
  return least;
}

}  // namespace voxfetch
