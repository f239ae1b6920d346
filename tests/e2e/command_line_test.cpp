// The command line through the built binary: the answers that need no
// engine, the refused lines, and where the options reach.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "e2e_fixture.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace zumi {
namespace {

// Runs the built binary with HOME at `home`, so its settings come from that directory, with a
// 20-second timeout; used for the answers that need no model server.
testing::ProcessResult Zumi(const std::vector<std::string>& words, const std::string& home) {
  std::vector<std::string> argv = {ZUMI_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::ProcessOptions opts;
  opts.env["HOME"] = home;
  opts.timeout = std::chrono::seconds(20);
  return testing::RunProcess(argv, opts);
}

// -v is answered whatever else is on the line, even --help before it, a subcommand or a message:
// the version alone on standard output and nothing on standard error.
TEST(CommandLine, VersionWinsOverEverything) {
  testing::TempDir home;
  for (auto words : std::vector<std::vector<std::string>>{{"-v"},
                                                          {"--version"},
                                                          {"-v", "--help"},
                                                          {"--help", "-v"},
                                                          {"serve", "-v"},
                                                          {"hola", "--version"}}) {
    auto r = Zumi(words, home.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "zumi v0.1.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// Matched byte for byte, accents, dashes and column alignment included; any change to the help
// text needs this string changed with it.
TEST(CommandLine, HelpTextByteForByte) {
  testing::TempDir home;
  const std::string want =
      "ZUMI CLI v0.1.0 — Asistente de ingeniería desde la terminal\n"
      "\n"
      "USO:\n"
      "  zumi                      Menú interactivo\n"
      "  zumi \"mensaje\"            Respuesta directa\n"
      "  zumi \"!bash ls -la\"       Herramienta sin modelo (!read, !grep…)\n"
      "  zumi chat                 Modo conversación interactiva\n"
      "  zumi serve                Servidor web (UI en navegador)\n"
      "  zumi serve --port N       Puerto personalizado\n"
      "  zumi mcp list             Servidores MCP: estado y herramientas\n"
      "  zumi mcp add NOMBRE …     Añadir un servidor MCP: -- COMANDO ARGS… (local)\n"
      "                            o --url URL (remoto)\n"
      "  zumi mcp rm NOMBRE        Quitar un servidor MCP\n"
      "  zumi keys                 Claves de API guardadas y de variables de entorno\n"
      "  zumi keys set PROVEEDOR   Guardar la clave de un proveedor (se escribe oculta)\n"
      "  zumi keys rm PROVEEDOR    Borrar la clave guardada de un proveedor\n"
      "  zumi models [PROVEEDOR]   Modelos del catálogo: contexto y precios\n"
      "  zumi help                 Mostrar esta ayuda\n"
      "\n"
      "FLAGS:\n"
      "  --help, -h                Mostrar ayuda\n"
      "  --version, -v             Mostrar versión\n"
      "  --json                    Output en JSON (modo directo y zumi models)\n"
      "  --quiet, -q               Solo la respuesta, sin adornos (solo modo directo)\n"
      "  --verbose                 Mostrar también el registro interno (siempre va a\n"
      "                            ~/.zumi/logs/zumi.log; o ZUMI_LOG=debug)\n"
      "  --model \"nombre\"          Modelo a usar\n"
      "  --provider \"nombre\"       Provider a usar (sin --model: su modelo)\n"
      "  --continue, -c            Continuar la última sesión de esta carpeta\n"
      "  --session ID              Continuar la sesión ID\n"
      "  --approval ask|auto|full  Preguntar antes de cambiar algo (ask), ejecutar\n"
      "                            aislado sin preguntar (auto) o sin aislamiento (full)\n"
      "  --port N                  Puerto del servidor web (serve y menú; 9090 por defecto)\n"
      "  --                        Fin de las opciones: lo que sigue es el mensaje\n"
      "\n"
      "Las opciones van en cualquier orden, antes o después del mensaje.\n"
      "\n"
      "EJEMPLOS:\n"
      "  zumi \"explica qué hace src/main.cpp\"\n"
      "  zumi --model gpt-4o --json \"resume el README\"\n"
      "  zumi serve --port 9187\n"
      "  zumi keys set openai\n"
      "  zumi models openai\n"
      "  zumi -- \"--json: ¿qué hace esta opción?\"\n";
  // Help wins over -q and a message, and "help" as the first word ignores the words after it.
  for (auto words : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"-q", "-h", "hola"}, {"help"}, {"help", "serve"}}) {
    auto r = Zumi(words, home.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, want);
  }
}

using CommandLineE2E = e2e::ZumiE2E;

// Whether something accepts connections on the loopback `port`.
bool Accepts(int port) {
  // The socket's result is not checked: if it fails, connect on -1 fails and the answer is false.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect: true only if a listener takes the connection now; nothing is sent and the
  // socket is closed at once.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A refused command line exits 2 with its reason on standard error, prints
// nothing on standard output, and neither stores nor sends anything.
TEST_F(CommandLineE2E, RefusedLinesSendNothing) {
  struct Case {
    std::vector<std::string> words;
    std::string first_line;
  };
  // Each line is refused before anything runs: unknown options, with a suggestion for a near miss,
  // empty or blank messages, options missing their value, options used in the wrong mode and extra
  // words after chat.
  const Case cases[] = {
      {{"--modle", "x", "hola"}, "opción desconocida: --modle (¿quisiste decir --model?)"},
      {{"--foo"}, "opción desconocida: --foo (un mensaje que empieza con \"-\" va después de --)"},
      {{""}, "el mensaje está vacío"},
      {{"--json", " "}, "el mensaje está vacío"},
      {{"--model"}, "--model necesita un valor: --model \"nombre\""},
      {{"hola", "--model"}, "--model necesita un valor: --model \"nombre\""},
      {{"--port", "9187", "hola"},
       "--port no se usa con un mensaje: solo con zumi serve o el menú"},
      {{"serve", "--port", "http"}, "puerto inválido: http (un número de 1 a 65535)"},
      {{"chat", "extra"},
       "zumi chat no lleva mensaje: extra (para enviarlo todo como mensaje: zumi -- chat extra)"},
      {{"-q", "--json"}, "-q no se usa con el menú: solo con un mensaje"},
  };
  for (const auto& c : cases) {
    // Standard input holds what the menu would read, so a line wrongly taken as valid could go on
    // to send "hola", which the checks after the loop would catch.
    auto r = Run(c.words, "1\nhola\n");  // input the menu would take, were it opened
    const std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(r.exit_code, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    // Standard error is exactly the reason line followed by the pointer to --help, nothing more.
    EXPECT_EQ(r.err, c.first_line + "\nAyuda: zumi --help\n") << label;
  }
  // Across every case, no request reached the model server and no session was stored.
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(Sessions().empty());
}

// After "--" every word is the prompt's, options and subcommand names too.
TEST_F(CommandLineE2E, WordsAfterTheEndOfOptionsAreSent) {
  server_.Enqueue(testing::ChatTextReply({"es una opción"}));
  server_.Enqueue(testing::ChatTextReply({"sirve"}));
  // -q before "--" still applies, while "--" makes "--json" the message itself.
  auto r = Run({"-q", "--", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "es una opción\n");
  // The words after "--" are joined with a space into one message, as the second request's last
  // message shows.
  auto json = Run({"--json", "--", "serve", "-q"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  ASSERT_EQ(server_.RequestCount(), 2u);
  auto first = util::ParseJson(server_.Requests()[0].body).value["messages"];
  auto second = util::ParseJson(server_.Requests()[1].body).value["messages"];
  EXPECT_EQ(first.back()["content"], "--json");
  EXPECT_EQ(second.back()["content"], "serve -q");
  EXPECT_EQ(util::ParseJson(json.out).value["response"], "sirve");
}

// "--port N" before or after "serve": the server listens on N.
TEST_F(CommandLineE2E, PortBeforeOrAfterServe) {
  // An existing but empty directory as PATH, so zumi finds no program there to open a browser
  // with.
  const std::string empty_bin = dir_.Join("empty-bin");
  dir_.WriteFile("empty-bin/.keep", "");
  for (bool port_first : {true, false}) {
    const int port = testing::ReleasedLoopbackPort();
    const std::string n = std::to_string(port);
    std::vector<std::string> argv = {ZUMI_BINARY};
    if (port_first) {
      argv.insert(argv.end(), {"--port", n, "serve"});
    } else {
      argv.insert(argv.end(), {"serve", "--port", n});
    }
    testing::ProcessOptions o;
    o.env["HOME"] = home_;
    o.env["PATH"] = empty_bin;  // no browser to open
    o.cwd = work_;
    testing::BackgroundProcess proc(argv, o);
    // The line starting "  Abriendo: " is waited for before the checks; 60 seconds allows for a
    // slow start.
    ASSERT_TRUE(proc.WaitForOutput("  Abriendo: ", std::chrono::seconds(60)))
        << proc.Out() << proc.Err();
    EXPECT_NE(proc.Out().find("Servidor en http://localhost:" + n + "\n"), std::string::npos)
        << proc.Out();
    // Something accepts on the port once that line appears, whichever order "--port" and "serve"
    // came in.
    EXPECT_TRUE(Accepts(port)) << n;
    // SIGTERM stops the server before the next round picks another port.
    proc.Stop(SIGTERM);
  }
  // Starting the server sent no requests to the model server.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zumi
