// Conversations that remember: every message of a conversation continues
// one session, "/nuevo" starts another, "/sesiones" takes an earlier one up,
// "-c" and "--session" open one; slash commands are answered, never sent.
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using testing::ChatTextReply;

// The user messages a request carried, in order.
std::vector<std::string> UserContents(const testing::RecordedRequest& request) {
  std::vector<std::string> out;
  const util::Json body = util::ParseJson(request.body).value;
  for (const auto& m : body["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) {
      out.push_back(m["content"].get<std::string>());
    }
  }
  return out;
}

using Contents = std::vector<std::string>;

TEST_F(ZumiE2E, ConversationRemembersUntilNew) {
  server_.SetDefaultReply(ChatTextReply({"vale"}));
  auto r = Run({"chat"}, "1\nhola, me llamo Ana\n¿cómo me llamo?\n/nuevo\n¿y ahora?\n/volver\n4\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(UserContents(requests[0]), Contents{"hola, me llamo Ana"});
  EXPECT_EQ(UserContents(requests[1]), (Contents{"hola, me llamo Ana", "¿cómo me llamo?"}));
  EXPECT_EQ(UserContents(requests[2]), Contents{"¿y ahora?"});
  // "/nuevo" says so in a new header line.
  const size_t first = r.out.find("  Sesión nueva · deepseek-v4-flash-free");
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  Sesión nueva · deepseek-v4-flash-free", first + 1), std::string::npos);
  // One session per conversation, each with its own messages.
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(Messages(sessions[1].id).size(), 4u);
  EXPECT_EQ(Messages(sessions[0].id).size(), 2u);
}

TEST_F(ZumiE2E, SessionsListsAndResumes) {
  server_.SetDefaultReply(ChatTextReply({"vale"}));
  ASSERT_EQ(Run({"-q", "la primera sesión\ncon dos líneas"}).exit_code, 0);
  ASSERT_EQ(Run({"-q", "la segunda"}).exit_code, 0);
  // The list is newest first: 2 is the first session. A number out of the
  // list is refused; the number only counts right after the list.
  auto r = Run({"chat"}, "1\n/sesiones\n7\n/sesiones\n2\n¿sigues?\n/salir\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("   1. la segunda"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("   2. la primera sesión …"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ahora · 2 mensajes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  No hay sesión 7 en la lista (1–2).\n"), std::string::npos) << r.out;
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);            // nothing new: the message went to the first one
  const std::string first = sessions[0].id;  // updated last now
  EXPECT_NE(r.out.find("  Sesión " + first + " «la primera sesión …»"), std::string::npos) << r.out;
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(UserContents(requests[2]), (Contents{"la primera sesión\ncon dos líneas", "¿sigues?"}));
  EXPECT_EQ(Messages(first).size(), 4u);
}

TEST_F(ZumiE2E, ContinueAndSessionOpenAConversation) {
  server_.SetDefaultReply(ChatTextReply({"vale"}));
  ASSERT_EQ(Run({"-q", "primera"}).exit_code, 0);
  const std::string id = Sessions()[0].id;
  ASSERT_EQ(Run({"-q", "otra sesión"}).exit_code, 0);

  auto by_id = Run({"--session", id}, "sigue\n/salir\n");
  ASSERT_EQ(by_id.exit_code, 0) << by_id.err;
  // 80 columns: the model goes to a line of its own.
  EXPECT_NE(by_id.out.find("  Sesión " + id + " «primera»\n  deepseek-v4-flash-free · /ayuda"),
            std::string::npos)
      << by_id.out;
  EXPECT_EQ(UserContents(server_.Requests().back()), (Contents{"primera", "sigue"}));

  // "-c" takes the folder's latest: now the one just continued.
  auto latest = Run({"-c"}, "y más\n/salir\n");
  ASSERT_EQ(latest.exit_code, 0) << latest.err;
  EXPECT_EQ(UserContents(server_.Requests().back()), (Contents{"primera", "sigue", "y más"}));
  EXPECT_EQ(Sessions().size(), 2u);

  // A one-shot run on a given session.
  ASSERT_EQ(Run({"-q", "--session", id, "al fin"}).exit_code, 0);
  EXPECT_EQ(UserContents(server_.Requests().back()).size(), 4u);

  const size_t sent = server_.RequestCount();
  for (const auto& words : {std::vector<std::string>{"--session", "ses_falta"},
                            std::vector<std::string>{"--session", "ses_falta", "hola"}}) {
    auto missing = Run(words, "hola\n");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE((missing.out + missing.err).find("no existe la sesión ses_falta"), std::string::npos)
        << missing.out << missing.err;
  }
  EXPECT_EQ(server_.RequestCount(), sent);
}

TEST_F(ZumiE2E, SlashCommandsAreAnsweredNotSent) {
  server_.SetDefaultReply(ChatTextReply({"vale"}));
  auto r =
      Run({"chat"}, "1\n/x\n/ayuda\n/help\n/coste\n/compactar\n/etc/hosts: ¿qué es?\n/salir\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the message that starts with a path went out.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(UserContents(requests[0]), Contents{"/etc/hosts: ¿qué es?"});
  EXPECT_NE(r.out.find("  Orden desconocida: /x (no se envió)\n  Órdenes:\n"), std::string::npos)
      << r.out;
  // The help came three times: after /x, for /ayuda and for /help.
  size_t helps = 0;
  for (size_t at = r.out.find("  Órdenes:\n"); at != std::string::npos;
       at = r.out.find("  Órdenes:\n", at + 1)) {
    ++helps;
  }
  EXPECT_EQ(helps, 3u);
  for (const char* name :
       {"/ayuda", "/nuevo", "/sesiones", "/compactar", "/coste", "/volver", "/salir"}) {
    EXPECT_NE(r.out.find(std::string("    ") + name + " "), std::string::npos) << name;
  }
  // Nothing yet to count or to summarise.
  EXPECT_NE(r.out.find("  Esta sesión · 0 tokens · coste desconocido\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  Nada que resumir\n"), std::string::npos);
}

TEST_F(ZumiE2E, CostAddsUpTheSession) {
  for (int i = 0; i < 2; ++i) {
    server_.Enqueue(
        testing::SseScript().Text("vale").Finish("stop").Usage(1000, 200).Done().Reply());
  }
  auto r = Run({"chat"}, "1\nuno\ndos\n/coste\n/salir\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  Esta sesión · 2.400 tokens"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zumi::e2e
