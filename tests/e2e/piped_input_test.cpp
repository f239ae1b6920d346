// Text piped to a one-shot run goes with its prompt as a fenced block; too
// much, or what is not text, is refused before anything is sent.
#include <gtest/gtest.h>

#include "e2e_fixture.h"
#include "util/json.h"

namespace zumi::e2e {
namespace {

using testing::ChatTextReply;

std::string LastUserContent(const testing::RecordedRequest& request) {
  return util::ParseJson(request.body).value["messages"].back()["content"].get<std::string>();
}

TEST_F(ZumiE2E, PipedTextGoesWithThePrompt) {
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string want;  // the message the model receives
  };
  const Case cases[] = {
      {{"resume esto"}, "contenido XYZ\n", "resume esto\n\n```\ncontenido XYZ\n```"},
      {{"--json", "resume", "esto"}, "a\nb", "resume esto\n\n```\na\nb\n```"},
      // A fence inside the text gets a longer fence around it.
      {{"-q", "mira"}, "```cpp\nint x;\n```\n", "mira\n\n````\n```cpp\nint x;\n```\n````"},
      // Nothing piped (closed at once) or only blank lines: the prompt alone.
      {{"-q", "solo"}, "", "solo"},
      {{"-q", "solo"}, "\n \n", "solo"},
  };
  for (const auto& c : cases) {
    server_.Enqueue(ChatTextReply({"vale"}));
    const size_t before = server_.RequestCount();
    auto r = Run(c.words, c.input);
    EXPECT_EQ(r.exit_code, 0) << c.input << r.err;
    ASSERT_EQ(server_.RequestCount(), before + 1) << c.input;
    EXPECT_EQ(LastUserContent(server_.Requests().back()), c.want);
  }
}

TEST_F(ZumiE2E, PipedInputRefusals) {
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string error;
  };
  const std::string mb(size_t{1} << 20, 'x');
  const Case cases[] = {
      {{"resume"}, mb + "y", "la entrada estándar pasa de 1 MB; no se envió nada"},
      {{"--json", "resume"}, mb + "y", "la entrada estándar pasa de 1 MB; no se envió nada"},
      {{"resume"}, std::string("bin\0ario", 8), "la entrada estándar no es texto"},
      {{"resume"}, "\xff\xfe", "la entrada estándar no es texto"},
      {{"!bash ls"}, "algo", "una llamada directa a una herramienta no lee la entrada estándar"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.words, c.input);
    EXPECT_EQ(r.exit_code, 2) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(Sessions().empty());

  // Exactly the limit is still taken (more than the model's window: what
  // the request carries of it is the history's business; the store has it
  // whole).
  server_.SetDefaultReply(ChatTextReply({"vale"}));
  auto r = Run({"-q", "cuenta"}, mb);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(server_.RequestCount(), 0u);
  auto sessions = Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto stored = Messages(sessions[0].id);
  ASSERT_FALSE(stored.empty());
  EXPECT_TRUE(stored[0].content == "cuenta\n\n```\n" + mb + "\n```")
      << stored[0].content.size() << " bytes";
}

}  // namespace
}  // namespace zumi::e2e
