// The words a code search works with: identifiers split into their parts, the
// names a piece of code defines, the words of a file's path, and the terms of
// a question asked in plain English or Spanish.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zumi::codesearch {

// The parts of an identifier, lower case, split at "_", at case humps and at
// digit runs: "parseDirectCall" -> parse direct call, "HTTPServer" -> http
// server, "snake_case" -> snake case, "utf8Decode" -> utf 8 decode. A plain
// word gives itself.
std::vector<std::string> SplitIdentifier(std::string_view identifier);

// The parts of every identifier in `text` that has case humps, each distinct
// identifier once, separated by spaces (the search's tokenizer already splits
// at "_" and keeps the other identifiers whole).
std::string IdentifierWords(std::string_view text);

// The names that `text` defines, found by their shape in common languages
// (class/struct/def/func/fn/function/... followed by a name, or a type
// followed by a name and "(" at the start of a line), each given whole and in
// its parts, separated by spaces.
std::string DefinedNames(std::string_view text);

// The share (0 to 1) of the non-blank bytes of `text` that lie inside string
// literals ("..." or '...' closed on their line): near 1 for tables of
// messages or words, low for code and prose.
double LiteralShare(std::string_view text);

// The words of a relative path: its elements and their parts, "src/tools/
// codeRag.cpp" -> "src tools coderag code rag cpp".
std::string PathWords(std::string_view rel_path);

// The terms of a search question: its words in lower case without accents,
// identifiers also split into their parts, words too common to help (in
// English and Spanish) left out, and common Spanish programming words joined
// by their English equivalents. Distinct, in order of appearance.
std::vector<std::string> QueryTerms(std::string_view query);

// QueryTerms grouped by the question's word they come from: the English
// words of one Spanish word form one concept, every other term one of its
// own. Each term appears once, in the first concept that has it.
std::vector<std::vector<std::string>> QueryConcepts(std::string_view query);

}  // namespace zumi::codesearch
