// Loopback ports for tests.
#pragma once

namespace zumi::testing {

// A loopback port that was free a moment ago: bound once and released, so
// nothing listens on it (until someone else takes it).
int ReleasedLoopbackPort();

}  // namespace zumi::testing
