// Many runs and many streams at once: every stream sees every event of every
// run, each run's events in order, and every message is stored.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "server_fixture.h"

namespace zumi::server {
namespace {

using testing::ChatTextReply;

TEST_F(ServerTest, TwentyPromptsWithTenStreams) {
  constexpr int kSessions = 20;
  constexpr int kStreams = 10;
  constexpr int kFragments = 5;
  // Every request gets the same reply, whichever session it comes from.
  model_server_.SetResponder([](const testing::RecordedRequest&) {
    std::vector<std::string> fragments;
    for (int i = 0; i < kFragments; ++i) fragments.push_back("f" + std::to_string(i) + " ");
    return std::optional(ChatTextReply(fragments));
  });
  StartServer();

  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) ids.push_back(CreateSession());
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(std::make_unique<EventStream>(port_));
  ASSERT_TRUE(WaitForSubscribers(kStreams));

  // Every stream is read on a thread of its own until it has seen every
  // run end.
  std::vector<std::vector<util::Json>> seen(kStreams);
  std::vector<std::thread> readers;
  for (int s = 0; s < kStreams; ++s) {
    readers.emplace_back([&, s] {
      std::set<std::string> ended;
      seen[s] = streams[s]->ReadUntil(
          [&](const util::Json& e) {
            if (e.value("type", "") == "session_next_step_ended") ended.insert(SessionOf(e));
            return ended.size() == kSessions;
          },
          std::chrono::seconds(120));
    });
  }

  std::vector<std::thread> prompts;
  std::vector<int> statuses(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    prompts.emplace_back(
        [&, i] { statuses[i] = Prompt(ids[i], "tarea " + std::to_string(i)).status; });
  }
  for (auto& t : prompts) t.join();
  for (auto& t : readers) t.join();
  for (int i = 0; i < kSessions; ++i) EXPECT_EQ(statuses[i], 200) << i;

  std::vector<std::string> want_types = {"session_next_prompt", "session_next_step_started"};
  std::vector<std::string> want_deltas;
  for (int i = 0; i < kFragments; ++i) {
    want_types.push_back("session_next_text_delta");
    want_deltas.push_back("f" + std::to_string(i) + " ");
  }
  for (const char* t : {"session_next_text_ended", "session_updated", "session_next_step_ended"}) {
    want_types.push_back(t);
  }
  for (int s = 0; s < kStreams; ++s) {
    std::map<std::string, std::vector<std::string>> types, deltas;
    for (const auto& e : seen[s]) {
      types[SessionOf(e)].push_back(e.value("type", ""));
      if (e.value("type", "") == "session_next_text_delta") {
        deltas[SessionOf(e)].push_back(e["data"].value("delta", ""));
      }
    }
    EXPECT_EQ(types.size(), static_cast<size_t>(kSessions)) << "stream " << s;
    for (const auto& id : ids) {
      EXPECT_EQ(types[id], want_types) << "stream " << s << " session " << id;
      EXPECT_EQ(deltas[id], want_deltas) << "stream " << s << " session " << id;
    }
  }
  // All streams saw the same events overall (the interleaving across
  // sessions may differ only if publications raced; the per-session order
  // above is what is promised).
  for (int s = 1; s < kStreams; ++s) EXPECT_EQ(seen[s].size(), seen[0].size()) << s;

  std::string all_text;
  for (int i = 0; i < kFragments; ++i) all_text += "f" + std::to_string(i) + " ";
  for (int i = 0; i < kSessions; ++i) {
    auto messages = server_->store().GetMessages(ids[i]).value;
    ASSERT_EQ(messages.size(), 2u) << ids[i];
    EXPECT_EQ(messages[0].content, "tarea " + std::to_string(i));
    EXPECT_EQ(messages[1].content, all_text);
  }
  EXPECT_EQ(model_server_.RequestCount(), static_cast<size_t>(kSessions));
}

}  // namespace
}  // namespace zumi::server
