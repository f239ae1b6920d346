// A TCP listener on 127.0.0.1 at a free port that never accepts: a
// connection that reaches it waits in its queue, where Reached() sees it.
#pragma once

namespace zumi::testing {

class LoopbackListener {
 public:
  LoopbackListener();  // a failure to listen fails the current test
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Whether a connection waits to be accepted.
  bool Reached() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zumi::testing
