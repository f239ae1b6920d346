#include "sandbox/confinement.h"

#include <dirent.h>
#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sandbox/landlock.h"
#include "util/file.h"
#include "util/path.h"

namespace zumi::sandbox {
namespace {

using namespace landlock;

// Devices that ordinary commands write to.
const char* const kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty"};

struct Rights {
  uint64_t handled = 0;  // every filesystem right this ABI knows
  uint64_t read = 0;
  uint64_t write = 0;
};

Rights RightsFor(int abi) {
  Rights r;
  r.handled = kAbi1All;
  if (abi >= 2) r.handled |= kRefer;
  if (abi >= 3) r.handled |= kTruncate;
  if (abi >= 5) r.handled |= kIoctlDev;
  r.read = (kExecute | kReadFile | kReadDir | kIoctlDev) & r.handled;
  r.write = r.handled;
  return r;
}

// Builds the rules of one ruleset; a rule that cannot be added (a path that
// vanished, an unreadable folder) only means less access, so it is skipped.
class RuleBuilder {
 public:
  RuleBuilder(int fd, std::vector<std::string> hidden) : fd_(fd), hidden_(std::move(hidden)) {}

  // Grants `rights` on `path` (real, absolute) and below, except the hidden
  // paths: a folder with a hidden path below it gets only the right to list
  // it, and its entries are granted one by one (links skipped: what they lead
  // to is granted, or not, under its own name).
  void Cover(const std::string& path, uint64_t rights, bool follow) {
    bool below = false;
    for (const auto& h : hidden_) {
      if (SameOrBelow(path, h)) return;
      below = below || SameOrBelow(h, path);
    }
    if (!below) {
      Add(path, rights, follow);
      return;
    }
    Add(path, rights & kReadDir, follow);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || e->d_type == DT_LNK) continue;
      entries.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : entries) Cover(util::JoinPath(path, name), rights, false);
  }

  void Add(const std::string& path, uint64_t rights, bool follow) {
    if (rights == 0) return;
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
      PathBeneathAttr attr{rights, fd};
      if (rights != 0) (void)AddRule(fd_, kRulePathBeneath, &attr);
    }
    ::close(fd);
  }

 private:
  int fd_;
  std::vector<std::string> hidden_;
};

Result<int> BuildRuleset(const Policy& policy, const Support& support) {
  const int abi = support.landlock_abi;
  const Rights rights = RightsFor(abi);
  RulesetAttr attr;
  attr.handled_access_fs = rights.handled;
  size_t size = sizeof(uint64_t);
  if (abi >= 4) {
    if (!policy.network) attr.handled_access_net = kBindTcp | kConnectTcp;
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attr.scoped = kScopeSignal | (policy.network ? 0 : kScopeAbstractUnixSocket);
    size = sizeof attr;
  }
  const int fd = CreateRuleset(&attr, size, 0);
  if (fd < 0) return Result<int>::Fail("landlock ruleset: " + util::ErrnoText(errno));

  std::vector<std::string> hidden;
  for (const auto& h : policy.hidden) hidden.push_back(RealLocation(h));
  RuleBuilder rules(fd, std::move(hidden));
  rules.Cover("/", rights.read, true);
  for (const auto& folder : policy.writable) {
    rules.Cover(RealLocation(folder), rights.read | rights.write, true);
  }
  for (const char* device : kWritableDevices) {
    rules.Add(device, (kReadFile | kWriteFile | kIoctlDev) & rights.handled, true);
  }
  return {fd, {}};
}

// Network off: only local sockets. io_uring could open sockets behind the
// socket() check, so it is refused too.
Result<std::vector<sock_filter>> BuildSocketFilter() {
  using R = Result<std::vector<sock_filter>>;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) return R::Fail("seccomp: cannot build the filter");
  int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                            SCMP_A0(SCMP_CMP_NE, AF_UNIX));
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
  // Written to memory through a memory file: this libseccomp exports to a
  // descriptor only.
  const int mem = rc == 0 ? ::memfd_create("seccomp-bpf", MFD_CLOEXEC) : -1;
  if (rc == 0 && mem < 0) rc = -errno;
  if (rc == 0) rc = seccomp_export_bpf(ctx, mem);
  seccomp_release(ctx);
  std::vector<sock_filter> program;
  if (rc == 0) {
    struct stat st {};
    if (::fstat(mem, &st) != 0 || st.st_size <= 0 || st.st_size % sizeof(sock_filter) != 0) {
      rc = -EINVAL;
    } else {
      program.resize(static_cast<size_t>(st.st_size) / sizeof(sock_filter));
      if (::pread(mem, program.data(), static_cast<size_t>(st.st_size), 0) != st.st_size) {
        rc = -EIO;
      }
    }
  }
  if (mem >= 0) ::close(mem);
  if (rc != 0) return R::Fail("seccomp: " + util::ErrnoText(-rc));
  return {std::move(program), {}};
}

}  // namespace

Result<std::unique_ptr<Confinement>> Confinement::Prepare(const Policy& policy,
                                                          const Support& support) {
  using R = Result<std::unique_ptr<Confinement>>;
  if (support.landlock_abi == 0) {
    return R::Fail(
        "sandbox: this kernel has no Landlock, so the command cannot be confined; it was not run");
  }
  if (!support.seccomp) {
    return R::Fail(
        "sandbox: this kernel has no seccomp, so the command cannot be confined; it was not run");
  }
  std::unique_ptr<Confinement> c(new Confinement());
  auto ruleset = BuildRuleset(policy, support);
  if (ruleset.err) return R::Fail(Wrap("sandbox", ruleset.err));
  c->ruleset_fd_ = ruleset.value;
  if (!policy.network) {
    c->new_network_namespace_ = !support.network_rules;
    auto filter = BuildSocketFilter();
    if (filter.err) return R::Fail(Wrap("sandbox", filter.err));
    c->filter_ = std::move(filter.value);
  }
  return {std::move(c), {}};
}

Confinement::~Confinement() {
  if (ruleset_fd_ >= 0) ::close(ruleset_fd_);
}

}  // namespace zumi::sandbox
