// The Landlock interface of the kernel (stable ABI, versions 1 to 7), defined
// here because the system's headers may predate the versions we use.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace zumi::sandbox::landlock {

inline constexpr uint32_t kCreateRulesetVersion = 1u << 0;
inline constexpr int kRulePathBeneath = 1;

// Filesystem rights.
inline constexpr uint64_t kExecute = 1ull << 0;
inline constexpr uint64_t kWriteFile = 1ull << 1;
inline constexpr uint64_t kReadFile = 1ull << 2;
inline constexpr uint64_t kReadDir = 1ull << 3;
inline constexpr uint64_t kAbi1All = (1ull << 13) - 1;  // execute .. make_sym
inline constexpr uint64_t kRefer = 1ull << 13;          // ABI 2
inline constexpr uint64_t kTruncate = 1ull << 14;       // ABI 3
inline constexpr uint64_t kIoctlDev = 1ull << 15;       // ABI 5
// The rights that apply to a file (the others only to folders).
inline constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// Network rights (ABI 4).
inline constexpr uint64_t kBindTcp = 1ull << 0;
inline constexpr uint64_t kConnectTcp = 1ull << 1;

// Scopes (ABI 6).
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
inline constexpr uint64_t kScopeSignal = 1ull << 1;

// The kernel reads as many members as the size passed says.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;  // ABI 4
  uint64_t scoped = 0;              // ABI 6
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

inline int CreateRuleset(const RulesetAttr* attr, size_t size, uint32_t flags) {
  return static_cast<int>(::syscall(SYS_landlock_create_ruleset, attr, size, flags));
}
inline int AddRule(int ruleset_fd, int type, const void* attr) {
  return static_cast<int>(::syscall(SYS_landlock_add_rule, ruleset_fd, type, attr, 0));
}

}  // namespace zumi::sandbox::landlock
