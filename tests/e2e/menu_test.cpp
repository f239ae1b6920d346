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
    "  ║  ZUMI desde la terminal, sin         ║\n"
    "  ║  navegador, sin servidores.          ║\n"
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

TEST_F(ZumiE2E, MenuSendsOtherWordsAsPrompts) {
  server_.Enqueue(ChatTextReply({"respuesta uno"}));
  server_.Enqueue(ChatTextReply({"respuesta dos"}));
  auto r = Run({}, "Salir\nSALIR\n4\n");
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_NE(server_.Requests()[0].body.find(R"({"role":"user","content":"Salir"})"), std::string::npos);
  EXPECT_EQ(r.out.rfind(kMenu + "respuesta uno\n\n  ✨ ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("respuesta dos\n\n  ✨ "), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - (kMenu + kGoodbye + "\n").size()), kMenu + kGoodbye + "\n");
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
  const std::string prompt = "  📝 ";
  EXPECT_EQ(r.out.rfind(kMenu + kConversation + prompt + prompt + "primera\n\n  ✨ ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("segunda\n\n  ✨ "), std::string::npos);
  EXPECT_NE(r.out.find(kAfterAnswer + prompt + kMenu + kConversation + prompt + "tercera"),
            std::string::npos)
      << r.out;
  // "/salir" says goodbye without the menu's extra empty line.
  EXPECT_EQ(r.out.substr(r.out.size() - (kAfterAnswer + prompt + kGoodbye).size()),
            kAfterAnswer + prompt + kGoodbye);
  // Every message is a session of its own.
  EXPECT_EQ(Sessions().size(), 3u);
}

TEST_F(ZumiE2E, ConversationEndOfInputReturnsToTheMenu) {
  auto r = Run({"chat"}, "1\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kMenu + kConversation + "  📝 " + kMenu);
}

}  // namespace
}  // namespace zumi::e2e
