/*
 * Tracks the agent-run threads that prompts start, each in a Slot of a list guarded by mu_. Start
 * reaps finished slots, then launches a thread that builds the run request, runs the session agent
 * while publishing to the run snapshots, and marks its slot done under the lock as its last step.
 * StopAll blocks new starts, repeats cancel requests until no slot is running, and then joins
 * every thread.
 */
#include "server/prompt_runs.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "app/sessions.h"
#include "sandbox/support.h"
#include "session/run_state.h"

namespace zumi::server {

Error PromptRuns::Start(const std::string& session_id, session::ModelRef model, config::KeyMap keys,
                        config::ApprovalMode approval,
                        const std::optional<session::Message>& prompt) {
  // Finished threads are moved out here and joined only after mu_ is released, so Start does not
  // hold the lock while it waits for them.
  std::vector<std::thread> finished;
  Error err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Once StopAll has begun, nothing is started and an empty Error is returned.
    if (stopping_) return {};
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (it->done) {
        finished.push_back(std::move(it->thread));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    // The slot's address is stable (a list) and the thread marks it done
    // under the lock, so it cannot be erased before the thread is stored.
    Slot& slot = slots_.emplace_back();
    slot.session_id = session_id;
    // The snapshot begins before the thread exists, so it is in place when the run publishes; the
    // catch below ends it again when no thread can be started.
    snapshots_.Begin(session_id, prompt);
    try {
      slot.thread = std::thread(
          [this, &slot, session_id, model = std::move(model), keys = std::move(keys), approval] {
            app::Startup& opened = services_.opened;
            agent::RunRequest request = opened.NewRunRequest(session_id, model);
            request.api_keys = opened.RunKeys(keys, model);
            app::ApplyApproval(request, {approval, &permissions_, &permissions_.grants()},
                               sandbox::Probe());
            // Web clients follow the run on the bus, or pick it up from its
            // snapshot.
            RunSnapshots::Observer publisher(snapshots_);
            app::SessionAgent().Run(request, publisher);
            snapshots_.End(session_id);
            std::lock_guard<std::mutex> done_lock(mu_);
            slot.done = true;
          });
    } catch (const std::system_error& e) {
      // The new slot is the last element, so pop_back removes only it.
      slots_.pop_back();
      snapshots_.End(session_id);
      err = Error(std::string("starting run: ") + e.what());
    }
  }
  for (auto& t : finished) t.join();
  return err;
}

void PromptRuns::Cancel(const std::string& session_id) {
  app::CancelRun(services_.opened, session_id);
}

std::vector<std::string> PromptRuns::RunningSessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  for (const auto& slot : slots_) {
    // A session with several unfinished slots is listed once; each check is a linear search of the
    // ids found so far.
    if (!slot.done && std::find(ids.begin(), ids.end(), slot.session_id) == ids.end()) {
      ids.push_back(slot.session_id);
    }
  }
  return ids;
}

void PromptRuns::StopAll() {
  session::RunStateManager& states = services_.opened.run_states();
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // A run that has not claimed its session yet cannot be cancelled, so ask
  // again until every run has ended.
  while (true) {
    std::vector<std::string> running;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& slot : slots_) {
        if (!slot.done) running.push_back(slot.session_id);
      }
    }
    if (running.empty()) break;
    for (const auto& id : running) states.RequestCancel(id);
    // The 20 ms pause sets how often the cancel requests are repeated while runs are still going.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::list<Slot> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapping the list out lets the joins run without mu_; every slot is done by now, so each
    // thread has at most its exit left.
    all.swap(slots_);
  }
  for (auto& slot : all) {
    if (slot.thread.joinable()) slot.thread.join();
  }
}

size_t PromptRuns::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& slot : slots_) n += slot.done ? 0 : 1;
  return n;
}

}  // namespace zumi::server
