// The built binary's answers that need no engine.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace zumi {
namespace {

testing::ProcessResult Zumi(const std::vector<std::string>& words, const std::string& home) {
  std::vector<std::string> argv = {ZUMI_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  testing::ProcessOptions opts;
  opts.env["HOME"] = home;
  opts.timeout = std::chrono::seconds(20);
  return testing::RunProcess(argv, opts);
}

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
      "\n"
      "FLAGS:\n"
      "  --help, -h                Mostrar ayuda\n"
      "  --version, -v             Mostrar versión\n"
      "  --json                    Output en JSON (solo modo directo)\n"
      "  --quiet, -q               Solo la respuesta, sin adornos\n"
      "  --model \"nombre\"          Modelo a usar\n"
      "  --provider \"nombre\"       Provider a usar\n"
      "  --continue, -c            Continuar la última sesión de esta carpeta\n";
  for (auto words :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-q", "-h", "hola"}}) {
    auto r = Zumi(words, home.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, want);
  }
}

}  // namespace
}  // namespace zumi
