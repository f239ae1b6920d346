#include <gtest/gtest.h>

#include "e2e_fixture.h"

namespace zumi::e2e {
namespace {

using testing::ChatTextReply;

const std::string kMenu =
    "\n"
    "  ╔══════════════════════════════════════╗\n"
    "  ║       🧠  ZUMI CLI v0.1              ║\n"
    "  ╠══════════════════════════════════════╣\n"
    "  ║                                      ║\n"
    "  ║  [1]  Nueva conversación             ║\n"
    "  ║  [2]  Servidor web (UI en navegador) ║\n"
    "  ║  [3]  Acerca de                      ║\n"
    "  ║  [4]  Salir                          ║\n"
    "  ║                                      ║\n"
    "  ╚══════════════════════════════════════╝\n"
    "  > ";

const std::string kAbout =
    "\n"
    "  ╔══════════════════════════════════════╗\n"
    "  ║     ZUMI CLI v0.1                    ║\n"
    "  ║                                      ║\n"
    "  ║  Un asistente con IA que lee, busca  ║\n"
    "  ║  y cambia tu código, en la terminal  ║\n"
    "  ║  o en el navegador (zumi serve).     ║\n"
    "  ║                                      ║\n"
    "  ║  Más información:                    ║\n"
    "  ║  https://zumi.dev                    ║\n"
    "  ║                                      ║\n"
    "  ╚══════════════════════════════════════╝\n"
    "\n";

const std::string kConversation =
    "\n"
    "  ╔══════════════════════════════════════╗\n"
    "  ║     Nueva conversación               ║\n"
    "  ║  Escribe tu mensaje.                 ║\n"
    "  ║  /volver  → menú principal           ║\n"
    "  ║  /salir   → terminar                 ║\n"
    "  ╚══════════════════════════════════════╝\n"
    "  Sesión nueva · deepseek-v4-flash-free · /ayuda: órdenes\n"
    "\n";

const std::string kGoodbye = "\n  👋 Hasta luego.\n";
const std::string kAfterAnswer =
    "\n  ──────────────────────────────────────\n  Escribe otro mensaje o /volver\n";

TEST_F(ZumiE2E, MenuEndOfInputAndLeaving) {
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {{}, "", kMenu},                                   // end of input: no goodbye
      {{}, "  s  \r\n", kMenu + kGoodbye + "\n"},
      {{}, "salir", kMenu + kGoodbye + "\n"},            // last line without a line feed
      {{}, "\n3\ninfo\n", kMenu + kMenu + kAbout + kMenu + kAbout + kMenu},
      {{}, "a\nacerca\n4\n", kMenu + kAbout + kMenu + kAbout + kMenu + kGoodbye + "\n"},
      {{}, std::string(70000, 'x') + "\n4\n", kMenu},    // an overlong line ends the input
  };
  for (const auto& c : cases) {
    auto r = Run(c.words, c.input);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.want) << c.input.substr(0, 40);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Only the listed choices act: other text, "Salir" included, is answered
// with the choices and never sent.
TEST_F(ZumiE2E, MenuAnswersOtherTextWithTheChoices) {
  const std::string choices = "  Elige una opción: 1 (o n), 2 (o web), 3 (o a), 4 (o q).\n";
  auto r = Run({}, "Salir\n¿qué tal?\n4\n");
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(r.out, kMenu + choices + kMenu + choices + kMenu + kGoodbye + "\n");
}

TEST_F(ZumiE2E, ConversationLoop) {
  server_.Enqueue(ChatTextReply({"primera"}));
  server_.Enqueue(ChatTextReply({"segunda"}));
  server_.Enqueue(ChatTextReply({"tercera"}));
  // " nueva " opens a conversation; an empty line only shows the prompt
  // again; "salir" without the slash is a message; "/menu" goes back;
  // "n" opens another one, where "/salir" ends the program.
  auto r = Run({}, " nueva \n\nhola\nsalir\n/menu\nn\notra\n/salir\nnunca\n");
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_EQ(server_.RequestCount(), 3u);
  // The second message continues the first one's session; the second
  // conversation starts afresh.
  const std::string second = server_.Requests()[1].body;
  EXPECT_NE(second.find(R"({"role":"user","content":"hola"})"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("content":"primera")"), std::string::npos) << second;
  EXPECT_EQ(server_.Requests()[2].body.find(R"("content":"hola")"), std::string::npos);
  const std::string prompt = "  📝 ";
  EXPECT_EQ(r.out.rfind(kMenu + kConversation + prompt + prompt + "primera\n\n  ✨ ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("segunda\n\n  ✨ "), std::string::npos);
  EXPECT_NE(r.out.find(kAfterAnswer + prompt + kMenu + kConversation + prompt + "tercera"),
            std::string::npos)
      << r.out;
  // "/salir" says goodbye without the menu's extra empty line.
  EXPECT_EQ(r.out.substr(r.out.size() - (kAfterAnswer + prompt + kGoodbye).size()),
            kAfterAnswer + prompt + kGoodbye);
  // One session per conversation.
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(Messages(sessions[1].id).size(), 4u);
  EXPECT_EQ(Messages(sessions[0].id).size(), 2u);
}

TEST_F(ZumiE2E, ConversationEndOfInputReturnsToTheMenu) {
  auto r = Run({"chat"}, "1\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kMenu + kConversation + "  📝 " + kMenu);
}

}  // namespace
}  // namespace zumi::e2e
