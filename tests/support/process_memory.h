// Test and benchmark support: the memory of a process and the processes below it, as /proc
// shows them. Every reader answers -1 (or an empty list) for a process that is gone or cannot
// be read, never throws.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace kova::test_support {

// The proportional set sizes of a process in KiB, from /proc/PID/smaps_rollup; -1 where the
// line is missing or the process cannot be read.
struct MemoryRollup {
  int64_t pss = -1;
  int64_t pssAnon = -1;
  int64_t pssShmem = -1;
};

inline MemoryRollup ReadMemoryRollup(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  MemoryRollup out;
  std::string line;
  while (std::getline(rollup, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    int64_t* field = key == "Pss"         ? &out.pss
                     : key == "Pss_Anon"  ? &out.pssAnon
                     : key == "Pss_Shmem" ? &out.pssShmem
                                          : nullptr;
    if (field != nullptr) *field = std::strtoll(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

// Proportional set size of process `pid` in KiB, -1 when unreadable.
inline int64_t PssKiB(pid_t pid) { return ReadMemoryRollup(pid).pss; }

// The resident set of process `pid` in KiB (VmRSS of /proc/PID/status), -1 when unreadable.
inline int64_t ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The parent of `pid` from /proc/PID/stat (the field after the parenthesised name, which may
// itself hold spaces and parentheses), and its state letter into `state` when given; 0 when the
// process is gone.
inline pid_t ParentOf(pid_t pid, char* state = nullptr) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos || end + 4 > text.size()) return 0;
  if (state != nullptr) *state = text[end + 2];
  return static_cast<pid_t>(std::strtol(text.c_str() + end + 4, nullptr, 10));
}

// Every live process id and its parent.
inline std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = opendir("/proc")) {
    while (const dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      const pid_t parent = ParentOf(static_cast<pid_t>(pid));
      if (parent > 0) children.emplace(parent, static_cast<pid_t>(pid));
    }
    closedir(dir);
  }
  return children;
}

// `root` and all its descendants, root first, each generation in the order of its ids.
inline std::vector<pid_t> ProcessTree(pid_t root) {
  const std::multimap<pid_t, pid_t> children = ChildrenByParent();
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

// The processes the main thread of `pid` started (/proc/PID/task/PID/children).
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                     "/children");
  std::vector<pid_t> children;
  pid_t child;
  while (file >> child) children.push_back(child);
  return children;
}

// The command line of `pid`, its arguments joined by single spaces; empty when it is gone.
inline std::string CommandLineOf(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

}  // namespace kova::test_support
