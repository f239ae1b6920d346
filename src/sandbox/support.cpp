/*
 * Reports which confinement features the running kernel offers and turns that into one line for
 * the user. Probe fills a Support from a Landlock version query and a seccomp mode query, and
 * Describe reads only those fields.
 */
#include "sandbox/support.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>

#include "sandbox/landlock.h"

namespace zumi::sandbox {

Support Probe() {
  Support s;
  const int abi = landlock::CreateRuleset(nullptr, 0, landlock::kCreateRulesetVersion);
  // A negative answer is an error and becomes 0, the value that Available and Describe read as no
  // Landlock.
  s.landlock_abi = abi > 0 ? abi : 0;
  s.network_rules = s.landlock_abi >= 4;
  // PR_GET_SECCOMP fails with EINVAL on a kernel built without seccomp.
  s.seccomp = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) >= 0;
  return s;
}

std::string Support::Describe() const {
  // Landlock is checked first, so a kernel lacking both reports only the Landlock message.
  if (landlock_abi == 0) {
    return "Este núcleo no ofrece Landlock: los comandos del modelo no pueden aislarse.";
  }
  if (!seccomp) {
    return "Este núcleo no ofrece seccomp: los comandos del modelo no pueden aislarse.";
  }
  std::string line =
      "Los comandos del modelo se aíslan con Landlock (ABI " + std::to_string(landlock_abi) + ")";
  line += network_rules ? ", con reglas de red, y seccomp." : " y seccomp (red por seccomp).";
  return line;
}

}  // namespace zumi::sandbox
