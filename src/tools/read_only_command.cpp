#include "tools/read_only_command.h"

#include <algorithm>
#include <array>

namespace zumi::tools {
namespace {

// One word or operator of a command line, as far as it matters here.
struct Token {
  bool op = false;
  std::string text;           // the word without its quotes, or the operator
  bool quoted = false;        // some part of the word was quoted
  bool dollar = false;        // "$" outside single quotes: a variable or a substitution
  bool substitution = false;  // "$(" or a backtick: another command runs
  bool glob = false;          // an unquoted *, ? or [
  bool brace = false;         // an unquoted { or }
  bool odd = false;           // an unquoted backslash or "!", a control character
};

struct Lexed {
  std::vector<Token> tokens;
  bool comment = false;  // a "#" began a comment
};

// Longest first, so that ">>" is not read as two ">".
constexpr std::array<std::string_view, 21> kOperators = {
    "&>>", "<<<", "<<-", "||", "&&", ";;", "|&", ">>", "<<", ">&", "<&",
    "&>",  ">|",  "<>",  "|",  "&",  ";",  "<",  ">",  "(",  ")"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool AllDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits `s` into words and operators; none for unbalanced quotes.
std::optional<Lexed> Lex(std::string_view s) {
  Lexed out;
  Token word;
  bool in_word = false;
  auto finish = [&] {
    if (in_word) out.tokens.push_back(std::move(word));
    word = Token{};
    in_word = false;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (IsBlank(c)) {
      finish();
      ++i;
      continue;
    }
    if (c == '\n') {
      finish();
      out.tokens.push_back(Token{.op = true, .text = "\n"});
      ++i;
      continue;
    }
    if (c == '#' && !in_word) {
      out.comment = true;
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.text.append(s.substr(i + 1, end - i - 1));
      word.quoted = in_word = true;
      i = end + 1;
      continue;
    }
    if (c == '"') {
      word.quoted = in_word = true;
      ++i;
      for (;; ++i) {
        if (i >= s.size()) return std::nullopt;
        const char d = s[i];
        if (d == '"') break;
        // Inside double quotes a backslash escapes only these.
        if (d == '\\' && i + 1 < s.size() &&
            std::string_view("$`\"\\\n").find(s[i + 1]) != std::string_view::npos) {
          word.text += s[++i];
          continue;
        }
        if (d == '`') word.substitution = true;
        if (d == '$') {
          word.dollar = true;
          if (i + 1 < s.size() && s[i + 1] == '(') word.substitution = true;
        }
        word.text += d;
      }
      ++i;
      continue;
    }
    if (c == '\\') {
      word.odd = in_word = true;
      if (i + 1 < s.size()) word.text += s[i + 1];
      i += 2;
      continue;
    }
    if (c == '`') word.substitution = true;
    if (c == '$') {
      word.dollar = true;
      if (i + 1 < s.size() && s[i + 1] == '(') {
        word.substitution = true;  // "$(" is not the operator "("
        word.text += "$(";
        in_word = true;
        i += 2;
        continue;
      }
    }
    bool matched = false;
    for (std::string_view op : kOperators) {
      if (s.substr(i, op.size()) != op) continue;
      // "2>" and "2>&1": the digits name a descriptor, not a word.
      if ((op[0] == '<' || op[0] == '>') && in_word && !word.quoted && AllDigits(word.text)) {
        word = Token{};
        in_word = false;
      }
      finish();
      out.tokens.push_back(Token{.op = true, .text = std::string(op)});
      i += op.size();
      matched = true;
      break;
    }
    if (matched) continue;
    if (c == '*' || c == '?' || c == '[') word.glob = true;
    if (c == '{' || c == '}') word.brace = true;
    if (c == '!' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) word.odd = true;
    word.text += c;
    in_word = true;
    ++i;
  }
  finish();
  return out;
}

// NAME=… at the start of an unquoted word: an environment assignment.
bool IsAssignment(const Token& t) {
  const size_t eq = t.text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    const char c = t.text[i];
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool OneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An argument that names something outside the work folder: absolute, from
// the home folder, or up from the work folder (also after "--opt=").
bool LeavesWorkFolder(const std::string& arg) {
  if (arg.find("..") != std::string::npos) return true;
  if (arg.find('~') != std::string::npos) return true;
  if (arg.starts_with("/")) return true;
  for (size_t eq = arg.find('='); eq != std::string::npos; eq = arg.find('=', eq + 1)) {
    if (arg.compare(eq + 1, 1, "/") == 0) return true;
  }
  return false;
}

// Commands whose options could do harm, so that a glob (which a file's name
// could turn into an option) is refused for them.
bool OptionsMatter(std::string_view name) {
  return OneOf(name, {"find", "grep", "rg", "git", "sort", "uniq"});
}

bool StartsWithAny(const std::string& arg, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (arg.starts_with(p)) return true;
  }
  return false;
}

// Whether one simple command, already free of shell constructs, only reads.
bool ReadOnlySimpleCommand(const std::vector<const Token*>& words) {
  const std::string& name = words[0]->text;
  if (!OneOf(name,
             {"ls",       "cat",  "head", "tail", "wc",   "pwd",  "echo",  "nl",       "file",
              "stat",     "du",   "cut",  "tr",   "diff", "cmp",  "which", "basename", "dirname",
              "realpath", "grep", "rg",   "find", "sort", "uniq", "git"})) {
    return false;
  }
  std::vector<std::string> args;
  for (size_t i = 1; i < words.size(); ++i) {
    const Token& w = *words[i];
    if (w.glob && OptionsMatter(name)) return false;
    if (LeavesWorkFolder(w.text)) return false;
    args.push_back(w.text);
  }
  if (name == "find") {
    for (const auto& a : args) {
      if (OneOf(a, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fls"}) ||
          a.starts_with("-fprint")) {
        return false;
      }
    }
  } else if (name == "rg") {
    for (const auto& a : args) {
      if (a == "--pre" || a.starts_with("--pre=")) return false;
    }
  } else if (name == "sort") {
    for (const auto& a : args) {
      if (StartsWithAny(a, {"--output", "--compress-program"})) return false;
      if (a.starts_with("-") && !a.starts_with("--") && a.find('o') != std::string::npos) {
        return false;
      }
    }
  } else if (name == "uniq") {
    // "uniq in out" writes out.
    size_t operands = 0;
    for (const auto& a : args) operands += a.starts_with("-") ? 0 : 1;
    if (operands > 1) return false;
  } else if (name == "git") {
    if (args.empty() || !OneOf(args[0], {"status", "log", "diff", "show"})) return false;
    for (const auto& a : args) {
      if (StartsWithAny(a, {"--output", "--ext-diff", "--textconv", "--exec"})) return false;
    }
  }
  return true;
}

}  // namespace

bool IsReadOnlyCommand(std::string_view command) {
  auto lexed = Lex(command);
  if (!lexed || lexed->comment) return false;
  std::vector<const Token*> words;
  auto finish = [&]() {
    if (words.empty()) return false;
    const bool ok = ReadOnlySimpleCommand(words);
    words.clear();
    return ok;
  };
  for (const Token& t : lexed->tokens) {
    if (t.op) {
      if (t.text != "|" || !finish()) return false;
      continue;
    }
    if (t.dollar || t.substitution || t.brace || t.odd) return false;
    if (words.empty()) {
      if (t.text.empty() || t.text.find('/') != std::string::npos || IsAssignment(t)) {
        return false;
      }
    }
    words.push_back(&t);
  }
  return finish();
}

std::optional<std::vector<std::string>> CommandNames(std::string_view command) {
  auto lexed = Lex(command);
  if (!lexed || lexed->comment) return std::nullopt;
  std::vector<std::string> names;
  bool want_command = true;  // the next word names a command
  bool want_target = false;  // the next word is a redirection's target
  bool in_command = false;   // the current simple command has its name
  bool last_joins = false;   // the last separator joins to a command that must follow
  for (const Token& t : lexed->tokens) {
    if (t.substitution) return std::nullopt;
    if (!t.op) {
      if (want_target) {
        want_target = false;
      } else if (want_command) {
        if (t.text.empty() || t.dollar || t.glob || t.brace || t.odd || IsAssignment(t) ||
            OneOf(t.text,
                  {"if", "then", "else", "elif", "fi", "for", "while", "until", "do", "done",
                   "case", "esac", "select", "function", "time", "coproc", "[[", "]]", "!"})) {
          return std::nullopt;
        }
        if (std::find(names.begin(), names.end(), t.text) == names.end()) {
          names.push_back(t.text);
        }
        want_command = false;
        in_command = true;
      }
      continue;
    }
    if (want_target) return std::nullopt;
    if (OneOf(t.text, {"|", "||", "&&", ";", "&", "|&"})) {
      if (!in_command) return std::nullopt;  // "; ls", "ls | | wc"
      last_joins = t.text != ";" && t.text != "&";
      want_command = true;
      in_command = false;
    } else if (t.text == "\n") {
      if (in_command || names.empty()) {
        want_command = true;
        in_command = false;
      }
    } else if (OneOf(t.text, {"<", ">", ">>", ">&", "<&", "&>", "&>>", ">|", "<>", "<<<"})) {
      want_target = true;
    } else {
      return std::nullopt;  // "(", ")", ";;", here-documents
    }
  }
  // A list may end in ";" or "&", not in an operator that wants more.
  if (want_target || names.empty() || (want_command && !in_command && last_joins)) {
    return std::nullopt;
  }
  return names;
}

}  // namespace zumi::tools
