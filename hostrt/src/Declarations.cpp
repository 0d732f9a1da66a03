/*
 * Turns the one-line declaration texts of methods, events, constants and properties into their
 * info rows, and supplies the name folding and type naming that go with them. Each parse function
 * first splits the whole text into tokens, then walks them once from left to right with a Parser,
 * without backtracking. Methods and events share Parser::signature; constants and properties drive
 * the parser's smaller steps themselves. Errors travel as returned strings, where empty means
 * success, so each step's answer must be tested before the next one runs. A failed parse can leave
 * the row partly filled.
 */
#include "Declarations.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

namespace zqv::host::detail {
namespace {

// The text is a view into the declaration being parsed, so that text must outlive the tokens.
// Whatever goes into a row is copied out as a std::string.
struct Token {
  enum Kind { Name, Number, Symbol, End } kind;
  std::string_view text;
};

// The cast matters where char is signed: a byte from 0x80 up would reach std::isalpha as a
// negative int, which it does not allow.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Splits a declaration into names, numbers (with an optional leading minus) and the symbols
// ( ) , = . Blanks separate tokens. Anything else is an error.
std::string tokenize(std::string_view text, std::vector<Token>& tokens) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (isNameStart(c)) {
      std::size_t j = i + 1;
      while (j < text.size() && isNameChar(text[j])) ++j;
      tokens.push_back({Token::Name, text.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '-' && i + 1 < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[i + 1])))) {
      // The first character, a digit or a minus known to precede a digit, is already accepted.
      // "-12" is therefore one token, while "- 12" fails at the lone minus. A letter ends the
      // number without an error: "12ab" gives the number 12 and the name ab.
      std::size_t j = i + 1;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      tokens.push_back({Token::Number, text.substr(i, j - i)});
      i = j;
    } else if (c == '(' || c == ')' || c == ',' || c == '=') {
      tokens.push_back({Token::Symbol, text.substr(i, 1)});
      ++i;
    } else {
      // The position is a byte offset counted from zero: "a + b" is reported at position 2.
      return "unexpected character '" + std::string(1, c) + "' at position " + std::to_string(i);
    }
  }
  // The closing End token lets Parser::peek index the list without a bounds check.
  tokens.push_back({Token::End, {}});
  return {};
}

// A cursor over a token list that must end with End. No method steps past that token, so peek
// stays valid however short the declaration is.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  const Token& peek() const { return tokens_[pos_]; }
  bool atEnd() const { return peek().kind == Token::End; }
  void advance() {
    if (!atEnd()) ++pos_;
  }
  // Moves on only when the symbol matches, so a caller can test one alternative after another at
  // the same place.
  bool symbol(char c) {
    if (peek().kind == Token::Symbol && peek().text[0] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Keywords are not reserved: "as" is an ordinary name token that counts as a keyword only where
  // one is asked for. "as as integer" thus declares a property called as.
  bool keyword(std::string_view word) {
    if (peek().kind == Token::Name && sameName(peek().text, word)) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string name(std::string& out, const char* what) {
    // The cursor is still on the offending token here, so found() can quote it in the message.
    if (peek().kind != Token::Name) return std::string("expected ") + what + found();
    out = std::string(peek().text);
    ++pos_;
    return {};
  }
  std::string type(TypeInfo& out) {
    std::string word;
    if (auto error = name(word, "a type name after \"as\""); !error.empty()) return error;
    static const struct {
      const char* name;
      TypeInfo::Kind kind;
    } kBuiltIn[] = {
        {"integer", TypeInfo::Kind::Integer},       {"boolean", TypeInfo::Kind::Boolean},
        {"string", TypeInfo::Kind::String},         {"double", TypeInfo::Kind::Double},
        {"folderitem", TypeInfo::Kind::FolderItem},
    };
    for (const auto& builtIn : kBuiltIn) {
      if (sameName(word, builtIn.name)) {
        out = TypeInfo{builtIn.kind, {}};
        return {};
      }
    }
    // Any other name stands for a registered class; it is looked up when the row is used,
    // since a class may name one that is registered after it.
    out = TypeInfo{TypeInfo::Kind::Object, word};
    return {};
  }
  std::string found() const {
    if (atEnd()) return " at the end";
    return " before \"" + std::string(peek().text) + "\"";
  }

  // name [ "(" [ param { "," param } ] ")" ] [ "as" type ]
  std::string signature(std::string& nameOut, std::vector<ParameterInfo>& parameters, bool& hasList,
                        TypeInfo& result) {
    if (auto error = name(nameOut, "a name"); !error.empty()) return error;
    // Tells "Foo" from "Foo()": both give no parameters, but only the second sets the flag.
    hasList = false;
    if (symbol('(')) {
      hasList = true;
      // The empty list is settled before the loop, so the loop can insist on a parameter after
      // each comma. "(a as integer,)" therefore fails with a parameter name expected before ")".
      if (!symbol(')')) {
        for (;;) {
          ParameterInfo parameter;
          if (auto error = name(parameter.name, "a parameter name"); !error.empty()) return error;
          if (!keyword("as")) return "expected \"as\" after parameter " + parameter.name;
          if (auto error = type(parameter.type); !error.empty()) return error;
          // Parameters are appended to what the vector already holds, so the caller must pass it
          // in empty.
          parameters.push_back(std::move(parameter));
          if (symbol(')')) break;
          if (!symbol(',')) return "expected \",\" or \")\"" + found();
        }
      }
    }
    result = TypeInfo{};
    if (keyword("as")) {
      if (auto error = type(result); !error.empty()) return error;
    }
    if (!atEnd()) return "unexpected text" + found();
    return {};
  }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// Fills the token list for a Parser the caller then builds. A text of blanks alone passes here,
// yields just the End token and fails at the first name instead.
std::string makeParser(std::string_view text, std::vector<Token>& tokens) {
  if (text.empty()) return "the declaration is empty";
  return tokenize(text, tokens);
}

}  // namespace

// Uses the same byte-by-byte folding as sameName, so two names match there exactly when their
// results here are equal.
std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = foldCase(c);
  return out;
}

std::string typeName(const TypeInfo& type) {
  switch (type.kind) {
    case TypeInfo::Kind::Nothing:
      return "nothing";
    case TypeInfo::Kind::Integer:
      return "integer";
    case TypeInfo::Kind::Boolean:
      return "boolean";
    case TypeInfo::Kind::String:
      return "string";
    case TypeInfo::Kind::Double:
      return "double";
    case TypeInfo::Kind::FolderItem:
      return "folderitem";
    case TypeInfo::Kind::Object:
      return type.className;
  }
  return "?";
}

std::string parseMethod(std::string_view text, MethodInfo& info) {
  std::vector<Token> tokens;
  if (auto error = makeParser(text, tokens); !error.empty()) return error;
  Parser parser(std::move(tokens));
  return parser.signature(info.name, info.parameters, info.hasParameterList, info.result);
}

std::string parseEvent(std::string_view text, EventInfo& info) {
  std::vector<Token> tokens;
  if (auto error = makeParser(text, tokens); !error.empty()) return error;
  Parser parser(std::move(tokens));
  bool hasList = false;
  TypeInfo result;
  if (auto error = parser.signature(info.name, info.parameters, hasList, result); !error.empty())
    return error;
  // A result type is read in full and then refused, since the closures made by Runtime::on return
  // void.
  if (result.kind != TypeInfo::Kind::Nothing) return "an event has no result";
  return {};
}

std::string parseConstant(std::string_view text, ConstantInfo& info) {
  std::vector<Token> tokens;
  if (auto error = makeParser(text, tokens); !error.empty()) return error;
  Parser parser(std::move(tokens));
  if (auto error = parser.name(info.name, "a constant name"); !error.empty()) return error;
  if (!parser.symbol('=')) return "expected \"=\"" + parser.found();
  if (parser.peek().kind != Token::Number) return "expected a decimal integer" + parser.found();
  const std::string_view digits = parser.peek().text;
  // Reading into 64 bits lets a value just outside the 32-bit range be parsed and then refused by
  // the comparison: 2147483647 passes, 2147483648 does not. A number too long even for 64 bits is
  // caught through ec.
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return "the value " + std::string(digits) + " is not a 32-bit integer";
  // Stored before the check for trailing text, so "a = 5 b" returns an error with the value
  // already set to 5.
  info.value = value;
  parser.advance();
  if (!parser.atEnd()) return "unexpected text" + parser.found();
  return {};
}

std::string parseProperty(std::string_view text, PropertyInfo& info) {
  std::vector<Token> tokens;
  if (auto error = makeParser(text, tokens); !error.empty()) return error;
  Parser parser(std::move(tokens));
  if (auto error = parser.name(info.name, "a property name"); !error.empty()) return error;
  // The type is compulsory here, whereas a method may leave out its "as" part.
  if (!parser.keyword("as")) return "expected \"as\"" + parser.found();
  if (auto error = parser.type(info.type); !error.empty()) return error;
  if (!parser.atEnd()) return "unexpected text" + parser.found();
  return {};
}

}  // namespace zqv::host::detail
