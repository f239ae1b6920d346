#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "agent/events.h"
#include "cli/line_reader.h"
#include "cli/menu.h"
#include "cli/printer.h"

namespace zumi::cli {
namespace {

// The printed form of an event given as {"type":…,"data":…}, as web clients
// receive it; text that does not parse prints nothing.
std::string Printed(const std::string& encoded) {
  auto parsed = util::ParseJson(encoded);
  if (parsed.err || !parsed.value.is_object()) return "";
  const std::string type = util::StringMember(parsed.value, "type");
  const util::Json data = parsed.value.value("data", util::Json());
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  PrintCLIEvent({type, data}, out);
  std::fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

TEST(PrintCLIEvent, Table) {
  struct Case {
    std::string event, want;
  };
  const Case cases[] = {
      {R"({"type":"session_next_text_delta","data":{"delta":"a\u003cb\n","sessionId":"s"}})",
       "a<b\n"},
      // Every escape of the encoding.
      {R"({"type":"session_next_text_delta","data":{"delta":"\"q\" \\ \/ \t\u00e9\ud83d\ude00\r\n","sessionId":"s"}})",
       "\"q\" \\ / \t\u00e9\U0001F600\r\n"},
      {R"({"type":"session_next_text_delta","data":{"delta":"","sessionId":"s"}})", ""},
      {R"({"type":"session_next_text_delta","data":{"delta":"\ud83d","sessionId":"s"}})", ""},
      {R"({"type":"session_next_text_ended","data":{"sessionId":"s"}})", "\n"},
      {R"({"type":"session_next_tool_called","data":{"toolCall":{"name":"bash"}}})",
       "\n  🔧 bash\n"},
      {R"({"type":"session_next_tool_result","data":{}})", "  ✅\n"},
      // The error's text follows its marker, indented, up to six lines.
      {R"({"type":"session_next_error","data":{"message":"API error 401: bad key\n"}})",
       "\n  ❌ Error\n     API error 401: bad key\n"},
      {R"({"type":"session_next_error","data":{"message":"1\n2\r\n3\n4\n5\n6\n7\n8"}})",
       "\n  ❌ Error\n     1\n     2\n     3\n     4\n     5\n     6\n     …\n"},
      {R"({"type":"session_next_error","data":{}})", "\n  ❌ Error\n"},
      {R"({"type":"session_next_tool_failed","data":{}})", ""},
      // A failed call shows ❌ with its error; a command that ran, its status.
      {R"({"type":"session_next_tool_failed","data":{"toolCall":{"id":"c1","error":"open x: no such file"}}})",
       "  ❌ open x: no such file\n"},
      {R"({"type":"session_next_tool_failed","data":{"toolCall":{"id":"c1","error":"out\n\nExit code: exit status 3","exitCode":3}}})",
       "  ❌ salida 3\n"},
      {R"({"type":"session_next_tool_failed","data":{"toolCall":{"id":"c1","error":"command interrupted by user","interrupted":true}}})",
       "  ❌ interrumpida\n"},
      {R"({"type":"session_next_tool_failed","data":{"toolCall":{"id":"direct","error":"STDERR:\nls: nada\n\nExit code: exit status 2","exitCode":2}}})",
       "  ❌ salida 2\nSTDERR:\nls: nada\n\nExit code: exit status 2\n"},
      // A direct call shows its result, or its error.
      {R"({"type":"session_next_tool_result","data":{"toolCall":{"id":"direct","result":"a\nb"}}})",
       "  ✅\na\nb\n"},
      {R"({"type":"session_next_tool_result","data":{"toolCall":{"id":"direct","result":""}}})",
       "  ✅\n"},
      {R"({"type":"session_next_tool_result","data":{"toolCall":{"id":"c1","result":"hidden"}}})",
       "  ✅\n"},
      {R"({"type":"session_next_tool_failed","data":{"toolCall":{"id":"direct","error":"no such file\nsecond"}}})",
       "  ❌ no such file\n     second\n"},
      // Piped, model text reaches the output unchanged, escapes included.
      {R"({"type":"session_next_text_delta","data":{"delta":"\u001b]0;t\u0007"}})", "\x1b]0;t\x07"},
      {R"({"type":"session_next_interrupt_requested","data":{"reason":"x"}})", ""},
      {R"({"type":"session_updated"})", ""},
      {R"({"type":"session_history_compacted","data":{"sessionId":"s","messages":"42"}})",
       "  📚 Historial resumido: 42 mensajes\n"},
      {R"({"type":"session_next_text_delta","data":"not an object"})", ""},
      {R"({"type":"session_next_tool_called","data":5})", "\n  🔧 \n"},
      {R"({"type":"session_next_text_delta"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printed(c.event), c.want) << c.event;
}

TEST(CLIPrinter, PrintsEveryEventBeforeItReturns) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  {
    CLIPrinter printer(out);
    for (int i = 0; i < 1000; ++i) {
      const util::Json data{{"delta", std::to_string(i % 10)}};
      printer.OnEvent({agent::kEventTextDelta, data});
    }
    printer.Finish();
    EXPECT_FALSE(printer.write_error());
  }
  std::fclose(out);
  std::string text(buf, len);
  free(buf);
  ASSERT_EQ(text.size(), 1000u);
  EXPECT_EQ(text.substr(0, 12), "012345678901");
}

// Output that cannot be written is reported once, with its cause, and the
// rest is dropped.
TEST(CLIPrinter, WriteFailureIsReportedOnce) {
  struct Case {
    const char* path;
    ErrorKind kind;
    const char* cause;
  };
  const Case cases[] = {
      {"/dev/full", ErrorKind::kNoSpace, "No space left on device"},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::fopen(c.path, "w");
    ASSERT_NE(out, nullptr) << c.path;
    int failures = 0;
    {
      CLIPrinter printer(out, {}, stderr, [&failures] { ++failures; });
      const util::Json data{{"delta", "hola"}};
      for (int i = 0; i < 3; ++i) printer.OnEvent({agent::kEventTextDelta, data});
      printer.Finish();
      EXPECT_EQ(printer.write_error().kind, c.kind) << c.path;
      EXPECT_EQ(printer.write_error().message, std::string("write standard output: ") + c.cause);
    }
    EXPECT_EQ(failures, 1) << c.path;
    std::fclose(out);
  }

  // A pipe whose reader has gone: EPIPE, with SIGPIPE kept from ending the
  // process as zumi keeps it.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  std::FILE* out = fdopen(fds[1], "w");
  int failures = 0;
  {
    CLIPrinter printer(out, {}, stderr, [&failures] { ++failures; });
    const util::Json data{{"delta", "hola"}};
    printer.OnEvent({agent::kEventTextDelta, data});
    printer.OnEvent({agent::kEventTextDelta, data});
    EXPECT_EQ(printer.write_error().message, "write standard output: Broken pipe");
  }
  EXPECT_EQ(failures, 1);
  std::fclose(out);
  sigaction(SIGPIPE, &previous, nullptr);
}

std::vector<std::string> ReadAll(const std::string& input) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  LineReader reader(fds[0]);
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(line)) lines.push_back(line);
  writer.join();
  close(fds[0]);
  return lines;
}

TEST(LineReader, Lines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ReadAll("a\r\nb\n\nc"), (V{"a", "b", "", "c"}));
  EXPECT_EQ(ReadAll(""), V{});
  EXPECT_EQ(ReadAll("x\r\r\n"), V{"x\r"});
  const std::string longest(LineReader::kMaxLine - 1, 'z');  // with its line feed it just fits
  EXPECT_EQ(ReadAll(longest + "\nok\n"), (V{longest, "ok"}));
  EXPECT_EQ(ReadAll("first\n" + longest + "z\nnever\n"), V{"first"});
}

TEST(AboutBox, AddressLineIsPaddedToTheBorder) {
  EXPECT_EQ(AboutAddressLine("https://zumi.dev"), "  ║  https://zumi.dev                    ║");
  EXPECT_EQ(AboutAddressLine("https://ñ.dev"), "  ║  https://ñ.dev                       ║");
}

}  // namespace
}  // namespace zumi::cli
