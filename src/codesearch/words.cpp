/*
 * Turns code and questions into the words a code search matches on. For indexed text,
 * IdentifierWords splits camelCase and digit-joined identifiers into lowercase parts, and
 * DefinedNames picks out the names that definitions introduce, line by line. PathWords splits a
 * relative path, and LiteralShare measures how much of a text sits inside string literals. For
 * questions, QueryWords cuts the text into words and folds Latin accents. QueryConcepts then drops
 * stop words, replaces Spanish words the glossary knows with English groups, and keeps compound
 * identifiers both whole and split.
 */
#include "codesearch/words.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

namespace zumi::codesearch {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentStart(char c) { return IsLower(c) || IsUpper(c) || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }
// Only ASCII capitals are lowered; bytes of 0x80 and up pass through unchanged, so multi-byte
// UTF-8 sequences survive intact.
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// True when splitting `id` gives more than what "_" alone would: a case hump
// (aB, or ABc) or a letter next to a digit.
bool HasHumps(std::string_view id) {
  // Only the two case patterns are tested, so identifiers like v2 or md5sum return false and
  // IdentifierWords skips them. parseURL is true at eU, and HTTPServer is true at PS, which a
  // lowercase e follows.
  for (size_t i = 1; i < id.size(); ++i) {
    const char a = id[i - 1], b = id[i];
    if (IsLower(a) && IsUpper(b)) return true;
    if (IsUpper(a) && IsUpper(b) && i + 1 < id.size() && IsLower(id[i + 1])) return true;
  }
  return false;
}

void AppendWord(std::string& out, std::string_view word) {
  // Empty words are dropped and the first word gets no leading space, so out never holds doubled
  // or leading spaces.
  if (word.empty()) return;
  if (!out.empty()) out += ' ';
  out += word;
}

// The Latin-1 letter of a two-byte UTF-8 sequence "\xC3 x" without its
// accent, or 0 when it is none of the accented vowels, ñ or ç.
char Unaccented(unsigned char second) {
  static constexpr std::string_view kUpper = "AAAAAA_CEEEEIIII_NOOOOO__UUUU";  // from 0x80
  // The second row of the block is folded onto the first by its offset, so both rows index the
  // same table entry.
  const unsigned char offset = second >= 0xA0 ? second - 0xA0 : second - 0x80;
  // Second bytes outside 0x80 to 0xBC, or past the table's end, give 0; callers then treat the
  // pair as ordinary word bytes.
  if (second < 0x80 || second > 0xBC || offset >= kUpper.size()) return 0;
  const char c = kUpper[offset];
  // Entries marked '_' are not folded, and the letters that are folded come out lowercase.
  return c == '_' ? 0 : Lower(c);
}

// The question's words, with Latin accents removed and ASCII lowered: other
// letters (bytes of multi-byte sequences) stay as they are. `raw` keeps the
// word as written, for splitting identifiers.
struct QueryWord {
  // As typed, except that foldable accented letters become their plain lowercase letter;
  // SplitIdentifier needs the case kept here.
  std::string raw;
  // Lowered, for the stop-word and glossary lookups.
  std::string folded;
};

std::vector<QueryWord> QueryWords(std::string_view q) {
  std::vector<QueryWord> words;
  QueryWord cur;
  // flush keeps a word only if it has bytes and then resets cur, so runs of separators make no
  // empty words.
  auto flush = [&] {
    if (!cur.folded.empty()) words.push_back(std::move(cur));
    cur = QueryWord{};
  };
  for (size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    // Latin-1 signs (¿ ¡ « » ° ...), × and ÷, and general punctuation
    // (“ ” … —) separate words like ASCII punctuation does.
    const auto next = i + 1 < q.size() ? static_cast<unsigned char>(q[i + 1]) : 0;
    // Every two-byte sequence led by 0xC2, and the 0xC3 sequences whose second byte is 0x97 or
    // 0xB7, end the word, and both of their bytes are skipped.
    if (c == 0xC2 || (c == 0xC3 && (next == 0x97 || next == 0xB7))) {
      flush();
      ++i;
      continue;
    }
    // The size check keeps i inside q. A truncated E2 sequence at the very end falls through and
    // is kept as word bytes.
    if (c == 0xE2 && (next == 0x80 || next == 0x81) && i + 2 < q.size()) {
      flush();
      i += 2;
      continue;
    }
    // Both raw and folded get the plain lowercase letter, so raw loses the case of an accented
    // capital.
    if (c == 0xC3 && i + 1 < q.size()) {
      if (const char plain = Unaccented(static_cast<unsigned char>(q[i + 1]))) {
        cur.raw += plain;
        cur.folded += plain;
        ++i;
        continue;
      }
    }
    // Bytes of other scripts are kept as they are. Any ASCII byte that is not an identifier
    // character, including spaces and '-', ends the word.
    if (c >= 0x80 || IsIdentChar(static_cast<char>(c))) {
      cur.raw += static_cast<char>(c);
      cur.folded += Lower(static_cast<char>(c));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

// Words that tell the search nothing, in English and in Spanish (without
// accents, as QueryWords leaves them).
const std::unordered_set<std::string_view>& StopWords() {
  // Built on first use. The string_view entries point at literals, which live for the whole
  // program. Entries are ASCII lowercase without accents, so lookups must use the folded form.
  static const std::unordered_set<std::string_view> kWords = {
      // English
      "a",
      "about",
      "all",
      "also",
      "an",
      "and",
      "any",
      "are",
      "as",
      "at",
      "be",
      "been",
      "being",
      "but",
      "by",
      "can",
      "code",
      "could",
      "did",
      "do",
      "does",
      "done",
      "each",
      "for",
      "from",
      "had",
      "has",
      "have",
      "here",
      "how",
      "i",
      "if",
      "in",
      "into",
      "is",
      "it",
      "its",
      "me",
      "my",
      "of",
      "on",
      "or",
      "our",
      "so",
      "some",
      "such",
      "than",
      "that",
      "the",
      "their",
      "them",
      "then",
      "there",
      "these",
      "they",
      "this",
      "those",
      "through",
      "to",
      "was",
      "we",
      "were",
      "what",
      "when",
      "where",
      "which",
      "who",
      "whom",
      "why",
      "will",
      "with",
      "would",
      "you",
      "your",
      "happen",
      "during",
      "happens",
      "done",
      "should",
      "shall",
      "may",
      "might",
      "must",
      "does",
      "way",
      "ways",
      "thing",
      "things",
      "work",
      "works",
      "handled",
      "handle",
      "implemented",
      "implement",
      "logic",
      // Spanish
      "al",
      "algo",
      "cada",
      "codigo",
      "como",
      "con",
      "cual",
      "cuales",
      "cuando",
      "de",
      "del",
      "desde",
      "donde",
      "el",
      "ella",
      "ellos",
      "en",
      "entre",
      "es",
      "esa",
      "ese",
      "eso",
      "esta",
      "estan",
      "este",
      "esto",
      "estos",
      "estas",
      "fue",
      "ha",
      "hace",
      "hacen",
      "han",
      "hasta",
      "hay",
      "la",
      "las",
      "le",
      "les",
      "lo",
      "los",
      "mas",
      "me",
      "mi",
      "muy",
      "nos",
      "o",
      "para",
      "pero",
      "por",
      "porque",
      "que",
      "quien",
      "se",
      "si",
      "sin",
      "sobre",
      "son",
      "su",
      "sus",
      "tambien",
      "te",
      "tu",
      "u",
      "un",
      "una",
      "unas",
      "uno",
      "unos",
      "y",
      "ya",
      "parte",
      "partes",
      "manera",
      "forma",
      "ocurre",
      "pasa",
      "funciona",
      "funcionan",
      "logica",
      "implementa",
      "implementado",
      "maneja",
      "manejan",
      "realiza",
      "lugar",
      "sitio",
      "queda",
      "durante",
      "mientras",
  };
  return kWords;
}

// Spanish words of programming talk and the English words the code uses for
// them. Looked up by the folded word; the stems below catch the forms of
// verbs and plurals.
struct Gloss {
  std::string_view spanish;  // a whole word, or a stem ending in "*"
  // Space-separated English words, each of which becomes its own term.
  std::string_view english;
};
// AddGlossary scans the whole table for each word, so a word matching several entries gets all
// their English words in table order. For example, "carg*" matches "cargar", "carga" and
// "cargado".
constexpr std::array kGlossary = {
    Gloss{"guard*", "save store persist"},
    Gloss{"almacen*", "store storage"},
    Gloss{"sesion*", "session"},
    Gloss{"mensaje*", "message"},
    Gloss{"archivo*", "file"},
    Gloss{"fichero*", "file"},
    Gloss{"carpeta*", "folder directory dir"},
    Gloss{"directorio*", "directory dir"},
    Gloss{"busc*", "search find"},
    Gloss{"busqueda*", "search find"},
    Gloss{"encuentr*", "find"},
    Gloss{"leer", "read"},
    Gloss{"lee", "read"},
    Gloss{"leen", "read"},
    Gloss{"leido", "read"},
    Gloss{"lectura*", "read"},
    Gloss{"escrib*", "write"},
    Gloss{"escritura*", "write"},
    Gloss{"borr*", "delete remove"},
    Gloss{"elimin*", "delete remove"},
    Gloss{"crea", "create new"},
    Gloss{"crear", "create new"},
    Gloss{"crean", "create new"},
    Gloss{"creado*", "create new"},
    Gloss{"creacion*", "create new"},
    Gloss{"carg*", "load"},
    Gloss{"abr*", "open"},
    Gloss{"cierr*", "close"},
    Gloss{"cerrar", "close"},
    Gloss{"ejecut*", "run execute"},
    Gloss{"ejecucion*", "run execute"},
    Gloss{"corre", "run"},
    Gloss{"herramienta*", "tool"},
    Gloss{"llamada*", "call"},
    Gloss{"llam*", "call"},
    Gloss{"modelo*", "model"},
    Gloss{"proveedor*", "provider"},
    Gloss{"clave*", "key"},
    Gloss{"configuracion*", "config configuration settings"},
    Gloss{"ajuste*", "settings"},
    Gloss{"errore*", "error"},
    Gloss{"fallo*", "failure fail error"},
    Gloss{"falla*", "fail failure"},
    Gloss{"registr*", "registry register log record"},
    Gloss{"evento*", "event"},
    Gloss{"servidor*", "server"},
    Gloss{"cliente*", "client"},
    Gloss{"peticion*", "request"},
    Gloss{"solicitud*", "request"},
    Gloss{"respuesta*", "response reply answer"},
    Gloss{"respond*", "respond response"},
    Gloss{"cadena*", "string"},
    Gloss{"ruta*", "path route"},
    Gloss{"lista*", "list"},
    Gloss{"listar", "list"},
    Gloss{"datos", "data database"},
    Gloss{"tabla*", "table"},
    Gloss{"usuario*", "user"},
    Gloss{"contrasena*", "password"},
    Gloss{"coste*", "cost"},
    Gloss{"costo*", "cost"},
    Gloss{"precio*", "price cost"},
    Gloss{"uso", "usage"},
    Gloss{"cache", "cache"},
    Gloss{"catalogo*", "catalog"},
    Gloss{"actualiz*", "update refresh"},
    Gloss{"refresc*", "refresh"},
    Gloss{"renueva*", "refresh renew"},
    Gloss{"variante*", "variant"},
    Gloss{"agente*", "agent"},
    Gloss{"historial*", "history"},
    Gloss{"historia*", "history"},
    Gloss{"compact*", "compact compaction"},
    Gloss{"reintent*", "retry"},
    Gloss{"cancel*", "cancel"},
    Gloss{"interrump*", "interrupt cancel"},
    Gloss{"linea*", "line"},
    Gloss{"comando*", "command"},
    Gloss{"argumento*", "argument arg"},
    Gloss{"esquema*", "schema"},
    Gloss{"indice*", "index"},
    Gloss{"trozo*", "chunk"},
    Gloss{"fragmento*", "chunk fragment"},
    Gloss{"cort*", "cut split truncate"},
    Gloss{"separ*", "split separate"},
    Gloss{"divid*", "split"},
    Gloss{"divide*", "split"},
    Gloss{"analiz*", "parse"},
    Gloss{"interpret*", "parse"},
    Gloss{"direccion*", "address url"},
    Gloss{"puerto*", "port"},
    Gloss{"flujo*", "stream"},
    Gloss{"cola", "queue"},
    Gloss{"colas", "queue"},
    Gloss{"hilo*", "thread"},
    Gloss{"bloque*", "lock block"},
    Gloss{"cerrojo*", "lock"},
    Gloss{"espera*", "wait timeout"},
    Gloss{"tiempo*", "time timeout"},
    Gloss{"limite*", "limit"},
    Gloss{"prueba*", "test"},
    Gloss{"salida*", "output"},
    Gloss{"entrada*", "input"},
    Gloss{"menu*", "menu"},
    Gloss{"imprim*", "print"},
    Gloss{"muestr*", "show print display"},
    Gloss{"mostr*", "show print display"},
    Gloss{"pagina*", "page"},
    Gloss{"navegador*", "browser"},
    Gloss{"permiso*", "permission"},
    Gloss{"enlace*", "link"},
    Gloss{"nombre*", "name"},
    Gloss{"fecha*", "date"},
    Gloss{"tamano*", "size"},
    Gloss{"numero*", "number count"},
    Gloss{"cuent*", "count"},
    Gloss{"memoria*", "memory"},
    Gloss{"habilidad*", "skill"},
    Gloss{"plantilla*", "template"},
    Gloss{"sistema*", "system"},
    Gloss{"inicio*", "start startup init"},
    Gloss{"arranque*", "start startup"},
    Gloss{"arranc*", "start"},
    Gloss{"directa*", "direct"},
    Gloss{"directo*", "direct"},
    Gloss{"conversacion*", "conversation chat"},
    Gloss{"texto*", "text"},
    Gloss{"patron*", "pattern"},
    Gloss{"comodin*", "wildcard glob pattern"},
    Gloss{"expresion*", "expression regex"},
    Gloss{"envi*", "send"},
    Gloss{"recib*", "receive"},
    Gloss{"decodific*", "decode"},
    Gloss{"codific*", "encode"},
    Gloss{"valid*", "valid validate"},
    Gloss{"comprob*", "check"},
    Gloss{"verific*", "check verify"},
    Gloss{"permit*", "allow allowed"},
    Gloss{"rechaz*", "reject deny"},
    Gloss{"segur*", "safe secure"},
    Gloss{"proces*", "process"},
    Gloss{"hijo*", "child"},
    Gloss{"arbol*", "tree"},
    Gloss{"recorr*", "walk"},
    Gloss{"nube*", "cloud"},
    Gloss{"resumen*", "summary"},
    Gloss{"resum*", "summarize summary"},
    Gloss{"objeto*", "object"},
    Gloss{"valor*", "value"},
    Gloss{"tipo*", "type kind"},
    Gloss{"clase*", "class"},
    Gloss{"funcion*", "function"},
    Gloss{"metodo*", "method"},
    Gloss{"pregunta*", "question prompt"},
    Gloss{"instruccion*", "prompt instruction"},
    Gloss{"aviso*", "warning"},
    Gloss{"advertencia*", "warning"},
    Gloss{"estado*", "state status"},
    Gloss{"paso*", "step"},
    Gloss{"turno*", "turn"},
    Gloss{"vuelta*", "turn"},
    Gloss{"bifurc*", "fork"},
    Gloss{"copia*", "copy"},
    Gloss{"origen*", "origin"},
    Gloss{"suscri*", "subscribe subscriber"},
    Gloss{"public*", "publish"},
    Gloss{"cuerpo*", "body"},
    Gloss{"cabecera*", "header"},
    Gloss{"encabezado*", "header"},
    Gloss{"descarg*", "download fetch"},
    Gloss{"pantalla*", "screen terminal"},
    Gloss{"teclado*", "keyboard key"},
    Gloss{"raton*", "mouse"},
    Gloss{"color*", "color"},
    Gloss{"rapido*", "fast"},
    Gloss{"lento*", "slow"},
    Gloss{"grande*", "large big"},
    Gloss{"pequeno*", "small"},
    Gloss{"vacio*", "empty"},
    Gloss{"vacia*", "empty"},
    Gloss{"nuevo*", "new"},
    Gloss{"nueva*", "new"},
    Gloss{"antiguo*", "old"},
    Gloss{"ultimo*", "last"},
    Gloss{"primer*", "first"},
    Gloss{"siguiente*", "next"},
    Gloss{"genera*", "generate create new"},
    Gloss{"identificador*", "id identifier"},
    Gloss{"aleatori*", "random"},
    Gloss{"conexion*", "connection"},
    Gloss{"reutiliz*", "reuse"},
    Gloss{"inactiv*", "idle inactive"},
    Gloss{"duracion*", "duration"},
    Gloss{"cierre*", "close"},
    Gloss{"agreg*", "add append"},
    Gloss{"anad*", "add append"},
    Gloss{"obten*", "get fetch"},
    Gloss{"obtien*", "get fetch"},
    Gloss{"convert*", "convert"},
    Gloss{"conviert*", "convert"},
    Gloss{"orden*", "sort order"},
    Gloss{"compar*", "compare"},
    Gloss{"espacio*", "space"},
    Gloss{"sali*", "exit quit"},
    Gloss{"detien*", "stop"},
    Gloss{"deten*", "stop"},
    Gloss{"tarea*", "task"},
    Gloss{"trabajo*", "job work"},
    Gloss{"cifr*", "encrypt cipher"},
    Gloss{"firma*", "signature sign"},
    Gloss{"palabra*", "word"},
    Gloss{"letra*", "letter char"},
    Gloss{"caracter*", "char character"},
    Gloss{"fin", "end"},
    Gloss{"final*", "end final"},
    Gloss{"principio*", "start begin"},
    Gloss{"comienz*", "start begin"},
    Gloss{"empiez*", "start begin"},
    Gloss{"termin*", "end finish"},
    Gloss{"acab*", "end finish"},
    Gloss{"escuch*", "listen"},
    Gloss{"conect*", "connect connection"},
    Gloss{"desconect*", "disconnect"},
    Gloss{"autentic*", "auth authenticate"},
    Gloss{"acceso*", "access"},
    Gloss{"navega*", "browser"},
    Gloss{"red", "network"},
    Gloss{"pulsa", "press key"},
    Gloss{"pulsan", "press key"},
    Gloss{"pulsar", "press key"},
    Gloss{"pulsado*", "press key"},
    Gloss{"pulsacion*", "press key"},
    Gloss{"tecla*", "key"},
    Gloss{"edita", "edit"},
    Gloss{"editan", "edit"},
    Gloss{"editar", "edit"},
    Gloss{"editado*", "edit"},
    Gloss{"edicion*", "edit"},
    Gloss{"reemplaz*", "replace"},
    Gloss{"sustitu*", "replace substitute"},
    Gloss{"ignora", "ignore"},
    Gloss{"ignoran", "ignore"},
    Gloss{"ignorar", "ignore"},
    Gloss{"ignorado*", "ignore ignored"},
    Gloss{"omite", "skip omit"},
    Gloss{"omiten", "skip omit"},
    Gloss{"omitir", "skip omit"},
    Gloss{"omitido*", "skip omit"},
    Gloss{"codigo*", "code"},
};

void AddGlossary(std::string_view word, std::vector<std::string>& out) {
  for (const Gloss& g : kGlossary) {
    const std::string_view es = g.spanish;
    // Entries without '*' must equal the word. With '*', the word only has to start with the stem,
    // so "guard*" matches "guardar" and "guardado" alike.
    const bool stem = es.back() == '*';
    const std::string_view base = stem ? es.substr(0, es.size() - 1) : es;
    // substr clamps at the word's end, so a word shorter than the stem never matches it.
    if (stem ? word.substr(0, base.size()) != base : word != base) continue;
    size_t pos = 0;
    // Splits at single spaces. Words repeated across entries are kept here and dropped later by
    // the known check in QueryConcepts.
    while (pos < g.english.size()) {
      size_t end = g.english.find(' ', pos);
      if (end == std::string_view::npos) end = g.english.size();
      out.emplace_back(g.english.substr(pos, end - pos));
      pos = end + 1;
    }
  }
}

// The keywords after which the next identifier is a defined name.
bool IsDefiningKeyword(std::string_view word) {
  // Compared to the exact identifier, so "Class" or "DEFINE" is not a keyword.
  static const std::unordered_set<std::string_view> kWords = {
      "class",  "struct", "enum",     "union",     "interface", "trait",  "type",   "def",
      "func",   "fn",     "function", "namespace", "module",    "impl",   "define", "macro_rules",
      "record", "object", "protocol", "typedef",   "message",   "service"};
  return kWords.count(word) > 0;
}

// Words that start a statement, never a definition's return type.
bool IsStatementWord(std::string_view word) {
  // Used to reject lines like "return Make(x)", whose first word would otherwise pass for a return
  // type.
  static const std::unordered_set<std::string_view> kWords = {
      "return", "if",    "else",      "for",    "while", "switch", "case",  "do",    "delete",
      "new",    "throw", "co_return", "sizeof", "catch", "await",  "yield", "print", "echo",
      "assert", "elif",  "raise",     "goto",   "not",   "and",    "or"};
  return kWords.count(word) > 0;
}

void AddDefined(std::string_view name, std::string& out) {
  // Adds the whole name lowered, then its parts only when there are at least two. HandleRequest
  // gives "handlerequest handle request", while run gives just "run".
  AppendWord(out, LowerAscii(name));
  const auto parts = SplitIdentifier(name);
  if (parts.size() > 1) {
    for (const auto& p : parts) AppendWord(out, p);
  }
}

// One line's definitions, if any.
void DefinedOnLine(std::string_view line, std::string& out) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // More than eight spaces or tabs of indent count as inside a body. Members of a class indented
  // by four are still read.
  if (i > 8) return;  // deep inside a body
  // A defining keyword among the line's first words.
  size_t pos = i;
  // Looks at up to six identifiers from the indent. A '(', '=', ';' or '"' before the next
  // identifier ends this scan, and the C-like check below runs instead.
  for (int word = 0; word < 6 && pos < line.size(); ++word) {
    while (pos < line.size() && !IsIdentStart(line[pos])) {
      if (line[pos] == '(' || line[pos] == '=' || line[pos] == ';' || line[pos] == '"') {
        pos = line.size();
        break;
      }
      ++pos;
    }
    const size_t start = pos;
    while (pos < line.size() && IsIdentChar(line[pos])) ++pos;
    if (start == pos) break;
    const std::string_view w = line.substr(start, pos - start);
    // After a keyword, a Go receiver in parentheses and an attribute are skipped, and the next
    // identifier is the name unless it is a keyword itself. In "enum class Color", "class" is
    // passed over on this round and Color is found on the next.
    if (IsDefiningKeyword(w)) {
      size_t n = pos;
      while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
      if (n < line.size() && line[n] == '(') {  // func (r *T) Name(
        const size_t close = line.find(')', n);
        // A receiver whose ')' is not on this line gives up on the whole line.
        if (close == std::string_view::npos) return;
        n = close + 1;
        while (n < line.size() && line[n] == ' ') ++n;
      }
      if (n < line.size() && line[n] == '[') {  // class [[nodiscard]] Name
        // Looks for the second ']' from n, which ends a "[[attr]]" pair. If none is found, n stays
        // on the '[', and no name is read at this keyword.
        const size_t close = line.find(']', line.find(']', n) + 1);
        if (close != std::string_view::npos) n = close + 1;
        while (n < line.size() && line[n] == ' ') ++n;
      }
      const size_t name_start = n;
      while (n < line.size() && IsIdentChar(line[n])) ++n;
      if (n > name_start && !IsDefiningKeyword(line.substr(name_start, n - name_start))) {
        AddDefined(line.substr(name_start, n - name_start), out);
        return;
      }
    }
  }
  // A C-like definition or declaration: a type, then a (qualified) name and "(".
  const size_t paren = line.find('(', i);
  // A line that starts with '(' has no type or name before it.
  if (paren == std::string_view::npos || paren == i) return;
  const std::string_view before = line.substr(i, paren - i);
  // Any of these bytes before the '(' means an assignment, a string, a block, an argument list or
  // a condition, not a definition head. For example, "x = f(" and "a, b(" stop here.
  if (before.find_first_of("=;\"'{}#,!|") != std::string_view::npos) return;
  size_t end = paren;
  while (end > i && line[end - 1] == ' ') --end;
  // Walks back over the name, which may be qualified with '::' or may be a destructor with '~'.
  size_t start = end;
  while (start > i &&
         (IsIdentChar(line[start - 1]) || line[start - 1] == ':' || line[start - 1] == '~')) {
    --start;
  }
  // start equal to i means the name is the first word on the line, as in "foo(x);", so no type
  // precedes it.
  if (start == end || start == i) return;  // no type before the name: a call
  const char prev = line[start - 1];
  // The name must follow a space, tab, '*', '&' or '>', as in "int* Make(" or "std::vector<int>
  // Get(".
  if (prev != ' ' && prev != '*' && prev != '&' && prev != '>' && prev != '\t') return;
  size_t first_end = i;
  while (first_end < line.size() && IsIdentChar(line[first_end])) ++first_end;
  // A line like "return Make(x)" has a space before Make but is a call, so its first word is
  // checked.
  if (IsStatementWord(line.substr(i, first_end - i))) return;
  std::string_view name = line.substr(start, end - start);
  while (!name.empty() && (name.front() == ':' || name.front() == '~')) name.remove_prefix(1);
  // Registry::ExecuteTool: the class's parts, then the name.
  size_t sep;
  // For "Registry::ExecuteTool", Registry's parts are added first, then AddDefined adds
  // "executetool execute tool". For "Foo::~Foo", the '~' is stripped before the last part.
  while ((sep = name.find("::")) != std::string_view::npos) {
    for (const auto& p : SplitIdentifier(name.substr(0, sep))) AppendWord(out, p);
    name.remove_prefix(sep + 2);
    while (!name.empty() && name.front() == '~') name.remove_prefix(1);
  }
  // A name left empty or starting with a digit is dropped.
  if (!name.empty() && IsIdentStart(name.front())) AddDefined(name, out);
}

}  // namespace

std::vector<std::string> SplitIdentifier(std::string_view id) {
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) parts.push_back(std::move(cur));
    cur.clear();
  };
  // Cuts happen at '_' and at non-identifier bytes, which include every byte of 0x80 and up. They
  // also happen at a lower-to-upper step, before the last capital of an acronym that a lowercase
  // letter follows, and between digits and non-digits. For example, "parseHTTPRequest2x" gives
  // parse, http, request, 2, x.
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (!IsIdentChar(c)) {
      flush();
      continue;
    }
    if (c == '_') {
      flush();
      continue;
    }
    // Cuts are tested only inside a part, so a leading capital or digit never produces an empty
    // part.
    if (!cur.empty()) {
      const char prev = id[i - 1];
      const bool hump = IsLower(prev) && IsUpper(c);
      const bool acronym_end =
          IsUpper(prev) && IsUpper(c) && i + 1 < id.size() && IsLower(id[i + 1]);
      const bool digits = IsDigit(prev) != IsDigit(c);
      if (hump || acronym_end || digits) flush();
    }
    cur += Lower(c);
  }
  flush();
  return parts;
}

namespace {

// SplitIdentifier's parts appended to `out`, each after a space unless `out`
// is empty: the same cuts, without a string per part.
void AppendParts(std::string_view id, std::string& out) {
  bool in_part = false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Clearing in_part makes the next kept byte start a new part.
    if (!IsIdentChar(c) || c == '_') {
      in_part = false;
      continue;
    }
    if (in_part) {
      const char prev = id[i - 1];
      const bool hump = IsLower(prev) && IsUpper(c);
      const bool acronym_end =
          IsUpper(prev) && IsUpper(c) && i + 1 < id.size() && IsLower(id[i + 1]);
      const bool digits = IsDigit(prev) != IsDigit(c);
      if (hump || acronym_end || digits) in_part = false;
    }
    // The space is written before a part's first byte, so the output holds the same words as
    // SplitIdentifier joined by single spaces, also when out already has text.
    if (!in_part) {
      if (!out.empty()) out += ' ';
      in_part = true;
    }
    out += Lower(c);
  }
}

}  // namespace

std::string IdentifierWords(std::string_view text) {
  // seen holds views into text, so each distinct identifier is split only at its first occurrence.
  std::unordered_set<std::string_view> seen;
  std::string out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    if (!IsIdentStart(text[i])) {
      // Skip the rest of a number or of a word glued to digits.
      ++i;
      while (i < n && IsIdentChar(text[i]) && IsDigit(text[i - 1])) ++i;
      continue;
    }
    const size_t start = i;
    while (i < n && IsIdentChar(text[i])) ++i;
    const std::string_view id = text.substr(start, i - start);
    // Only identifiers of three or more bytes with a case hump are split. getUserName adds "get
    // user name", while get_user or count add nothing.
    if (id.size() < 3 || !HasHumps(id) || !seen.insert(id).second) continue;
    AppendParts(id, out);
  }
  return out;
}

std::string DefinedNames(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // Each line is cut to its first 300 bytes before the search, so a definition head past that
    // point is not found and very long lines cost little.
    DefinedOnLine(text.substr(pos, std::min<size_t>(end - pos, 300)), out);
    // Stepping past the last newline ends the loop, also when the text ends with a newline.
    pos = end + 1;
  }
  return out;
}

double LiteralShare(std::string_view text) {
  if (text.find('"') == std::string_view::npos && text.find('\'') == std::string_view::npos) {
    return 0;  // the common case, found quickly
  }
  // The result is the share of non-blank bytes, newlines excluded, that lie in closed literals,
  // quotes included. For "ab" x, four of five non-blank bytes are inside, giving 0.8.
  size_t inside = 0, total = 0;
  size_t pending = 0;  // non-blank bytes of the literal still open
  char quote = 0, prev = 0;
  bool escaped = false;
  for (const char c : text) {
    if (c == '\n') {  // a literal left open counts as code
      quote = 0;
      pending = 0;
      escaped = false;
      prev = c;
      continue;
    }
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    if (!blank) ++total;
    if (quote != 0) {
      // Bytes of an open literal wait in pending and only move to inside when the matching quote
      // closes it.
      if (!blank) ++pending;
      // A backslash makes the next byte ordinary, so an escaped quote does not close the literal.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        inside += pending;
        pending = 0;
        quote = 0;
      }
    } else if (c == '"' || (c == '\'' && !IsIdentChar(prev))) {
      // A quote opens a literal unless it ends a word (an apostrophe).
      quote = c;
      // The opening quote counts toward pending. A quote of the other kind inside the literal is
      // ordinary text.
      pending = 1;
    }
    prev = c;
  }
  return total == 0 ? 0.0 : static_cast<double>(inside) / static_cast<double>(total);
}

std::string PathWords(std::string_view rel) {
  std::string out;
  size_t pos = 0;
  // Splits at '/', '.' and '-' and adds each piece lowered, then its parts when there are two or
  // more. For example, "src/HttpServer.cc" gives "src httpserver http server cc". Empty pieces
  // from doubled or trailing separators are skipped.
  while (pos <= rel.size()) {
    size_t end = rel.find_first_of("/.-", pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view piece = rel.substr(pos, end - pos);
    if (!piece.empty()) {
      AppendWord(out, LowerAscii(piece));
      const auto parts = SplitIdentifier(piece);
      if (parts.size() > 1) {
        for (const auto& p : parts) AppendWord(out, p);
      }
    }
    pos = end + 1;
  }
  return out;
}

std::vector<std::vector<std::string>> QueryConcepts(std::string_view query) {
  std::vector<std::vector<std::string>> concepts;
  // known searches every group so far, so a term appears at most once across all groups.
  auto known = [&](const std::string& term) {
    for (const auto& c : concepts) {
      if (std::find(c.begin(), c.end(), term) != c.end()) return true;
    }
    return false;
  };
  // Adds `term` to the last group, or to a new one when `fresh`.
  auto add = [&](std::string term, bool fresh) {
    // Empty terms, stop words and terms already in a group are dropped. fresh starts a new group;
    // otherwise the term joins the last group as an alternative.
    if (term.empty() || StopWords().count(term) > 0 || known(term)) return;
    if (fresh || concepts.empty()) concepts.emplace_back();
    concepts.back().push_back(std::move(term));
  };
  for (const QueryWord& w : QueryWords(query)) {
    // Parts come from raw because camelCase splitting needs the case that folded has lost.
    const auto parts = SplitIdentifier(w.raw);
    const bool compound = parts.size() > 1;
    // Only single-part words are dropped as stop words here. A compound goes on, and add later
    // drops any stop-word parts.
    if (!compound && StopWords().count(w.folded) > 0) continue;
    // A Spanish word that the glossary knows is replaced by its English
    // words, one group: code names things in English, and the Spanish
    // word, rare in code, would outweigh them.
    std::vector<std::string> english;
    if (!compound) AddGlossary(w.folded, english);
    if (!english.empty()) {
      // fresh stays true until one English word is actually added, so all of an entry's new words
      // share one group. "guardar" gives the group {save, store, persist}; if every word is
      // already known, no group is made.
      bool fresh = true;
      for (auto& e : english) {
        const size_t before = concepts.size();
        add(std::move(e), fresh);
        if (concepts.size() != before) fresh = false;
      }
      // The Spanish word itself is never added once the glossary knows it.
      continue;
    }
    // A snake_case word is its parts; the tokenizer never sees it whole.
    if (w.folded.find('_') == std::string::npos) {
      if (compound) {
        // "ReadFile" gives the group {readfile}, then the groups {read} and {file} from the loop
        // below.
        if (!known(w.folded)) concepts.push_back({w.folded});  // never a stop word
      } else {
        add(w.folded, true);
      }
    }
    if (compound) {
      // Each part opens its own group, so matching a part counts as a separate concept in
      // LiteralSearch.
      for (const auto& p : parts) add(p, true);
    }
  }
  return concepts;
}

// Flattens the groups in order, losing which terms were alternatives of one another.
std::vector<std::string> QueryTerms(std::string_view query) {
  std::vector<std::string> terms;
  for (auto& group : QueryConcepts(query)) {
    for (auto& t : group) terms.push_back(std::move(t));
  }
  return terms;
}

}  // namespace zumi::codesearch
