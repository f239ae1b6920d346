#include "cli/printer.h"

#include "util/json.h"

namespace zumi::cli {
namespace {

std::string StringMember(const util::Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void PrintCLIEvent(const std::string& encoded, std::FILE* out) {
  auto parsed = util::ParseJson(encoded);
  if (parsed.err || !parsed.value.is_object()) return;
  const std::string type = StringMember(parsed.value, "type");
  const util::Json data = parsed.value.value("data", util::Json());
  std::string text;
  if (type == "session_next_text_delta") {
    text = StringMember(data, "delta");
  } else if (type == "session_next_text_ended") {
    text = "\n";
  } else if (type == "session_next_tool_called") {
    const util::Json call = data.is_object() ? data.value("toolCall", util::Json()) : util::Json();
    text = "\n  🔧 " + StringMember(call, "name") + "\n";
  } else if (type == "session_next_tool_result") {
    text = "  ✅\n";
  } else if (type == "session_next_error") {
    text = "\n  ❌ Error\n";
  } else {
    return;
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

CLIPrinter::CLIPrinter(sse::EventBus& bus, std::FILE* out)
    : bus_(bus), subscription_(bus.Subscribe()) {
  thread_ = std::thread([this, out, events = subscription_.events] {
    while (true) {
      auto event = events->PopFor(std::chrono::milliseconds(50));
      if (event) {
        PrintCLIEvent(*event, out);
      } else if (finishing_) {
        return;  // everything queued before Finish was printed
      }
    }
  });
}

CLIPrinter::~CLIPrinter() { Finish(); }

void CLIPrinter::Finish() {
  if (!thread_.joinable()) return;
  finishing_ = true;
  thread_.join();
  bus_.Unsubscribe(subscription_.id);
}

}  // namespace zumi::cli
