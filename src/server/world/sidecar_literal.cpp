/*
 * Reads text made of Python-style assignments and returns, as JSON, the requested names whose
 * values are plain literals. The lexer first turns the whole text into tokens, then a
 * recursive-descent parser with operator precedence walks them statement by statement. Nothing is
 * evaluated beyond a sign or a single sum or difference of number literals. A well-formed
 * expression that is not a literal becomes the kind Other, which spreads to the containers around
 * it and drops just that assignment, while a syntax error anywhere discards the whole result.
 */
#include "server/world/sidecar_literal.h"
#include "shared/utf8.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace kelvarn::world {
namespace {

// Syntax the text cannot have; the whole text is then rejected.
struct SyntaxError {};

// Brackets nested this deep are refused as syntax, which also bounds the parser's recursion.
constexpr int MAX_SYNTAX_NESTING = 100;

// Newline marks the end of a statement, so it also stands for a semicolon; line ends inside
// brackets produce no token.
enum class TokenKind { Name, Number, String, Op, Newline, End };
enum class NumberKind { Int, Float, Opaque };  // Opaque: imaginary or beyond 64 bits

// The number fields mean something only for Number tokens: int_value for Int, float_value for
// Float, and neither for Opaque.
struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;  // name, operator, or decoded string
    NumberKind number = NumberKind::Int;
    std::int64_t int_value = 0;
    double float_value = 0.0;
    bool inert_string = true;  // false for bytes, f-strings and unresolvable escapes
};

// Names are ASCII only. A non-ASCII byte outside a string or comment matches no token form and
// ends in a syntax error.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The 99 is above every base in use, so one test, digit_value(c) >= base, rejects both foreign
// characters and digits too large for the base.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Splits the text in one forward pass. It keeps a view, so the text must outlive run(), but the
// tokens own their strings. The position is not reset, so an instance serves one run.
class Lexer {
  public:
    explicit Lexer(std::string_view text) : s_(text) {}

    std::vector<Token> run() {
        std::vector<Token> out;
        while (true) {
            skip_blanks();
            if (i_ >= s_.size()) break;
            const char c = s_[i_];
            if (c == '#') {
                while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
                continue;
            }
            // CR, LF and CR LF each count as one line end. Inside brackets the line end is
            // dropped, which lets a list or dict span many lines as one statement.
            if (c == '\n' || c == '\r') {
                ++i_;
                if (c == '\r' && i_ < s_.size() && s_[i_] == '\n') ++i_;
                if (depth_ == 0) newline(out);
                continue;
            }
            if (c == '\\') {
                ++i_;
                if (i_ < s_.size() && s_[i_] == '\r') ++i_;
                if (i_ < s_.size() && s_[i_] == '\n') {
                    ++i_;
                    continue;
                }
                // A CR without a following LF was already stepped over, so it too continues the
                // line. Any other character after the backslash, or the end of the text, is
                // refused.
                if (i_ > 0 && s_[i_ - 1] == '\r') continue;
                throw SyntaxError{};
            }
            if (c == ';') {
                if (depth_ != 0) throw SyntaxError{};
                ++i_;
                newline(out);
                continue;
            }
            if (is_name_start(c)) {
                out.push_back(name_or_string());
                continue;
            }
            // A dot starts a number only when a digit follows, so .5 is a number while the dot in
            // a.b is left to op().
            if (is_digit(c) || (c == '.' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) {
                out.push_back(number());
                continue;
            }
            if (c == '\'' || c == '"') {
                out.push_back(string_literal(false, false, false));
                continue;
            }
            out.push_back(op());
        }
        if (depth_ != 0) throw SyntaxError{};
        // Closes the last statement even when the text does not end with a line break; the End
        // token after it gives the parser's lookahead a fixed stop.
        newline(out);
        Token end;
        end.kind = TokenKind::End;
        out.push_back(end);
        return out;
    }

  private:
    void skip_blanks() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\f')) ++i_;
    }

    // Adds nothing at the start or after another Newline, so blank lines, comment lines and
    // repeated separators collapse into one token.
    static void newline(std::vector<Token>& out) {
        if (!out.empty() && out.back().kind != TokenKind::Newline) {
            Token t;
            t.kind = TokenKind::Newline;
            out.push_back(t);
        }
    }

    // Reads a name first, then decides whether it was a string prefix: it must touch a quote and
    // be at most two letters long. In r"x" the r is a prefix, while in 1 in'a' the word fails the
    // letter test and stays a Name, leaving the quote for the next token.
    Token name_or_string() {
        std::size_t start = i_;
        while (i_ < s_.size() && is_name_char(s_[i_])) ++i_;
        std::string name(s_.substr(start, i_ - start));
        if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"') && name.size() <= 2) {
            bool raw = false, bytes = false, format = false, ok = true;
            for (char p : name) {
                // Setting bit 0x20 lower-cases an ASCII letter, so R and r are the same prefix.
                // The flags refuse a repeated letter and a mix of b with f.
                const char q = static_cast<char>(p | 0x20);
                if (q == 'r' && !raw) {
                    raw = true;
                } else if (q == 'b' && !bytes && !format) {
                    bytes = true;
                } else if (q == 'f' && !format && !bytes) {
                    format = true;
                } else if (q == 'u' && name.size() == 1) {
                } else {
                    ok = false;
                }
            }
            if (ok) return string_literal(raw, bytes, format);
        }
        Token t;
        t.kind = TokenKind::Name;
        t.text = std::move(name);
        return t;
    }

    // Digits of one base with single underscores between them; false when malformed.
    bool digits(int base, std::string& out, bool allow_leading_underscore) {
        bool any = false;
        bool last_underscore = allow_leading_underscore;
        if (allow_leading_underscore && i_ < s_.size() && s_[i_] == '_') {
            ++i_;
        } else {
            last_underscore = false;
        }
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == '_') {
                if (!any && !last_underscore) return false;
                if (last_underscore && any) return false;
                last_underscore = true;
                ++i_;
                continue;
            }
            // Stops at the first character outside the base and leaves it for the caller to judge:
            // 0b12 stops at the 2, which number() then refuses as a trailing name character.
            if (digit_value(c) >= base) break;
            // Only digits are copied, so 1_000 reaches the conversion as 1000.
            out += c;
            any = true;
            last_underscore = false;
            ++i_;
        }
        // A trailing underscore, as in 1_, or no digit at all makes the number malformed.
        return any && !last_underscore;
    }

    // Tries the 0x, 0o and 0b prefixes first, then gathers a decimal mantissa and exponent as
    // text. The kind is settled only after the suffix is seen, so the leading-zero rule touches
    // plain integers alone: 007 is refused, 007.5 is a float.
    Token number() {
        Token t;
        t.kind = TokenKind::Number;
        const char c = s_[i_];
        if (c == '0' && i_ + 1 < s_.size()) {
            const char p = static_cast<char>(s_[i_ + 1] | 0x20);
            const int base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
            if (base != 0) {
                i_ += 2;
                std::string ds;
                if (!digits(base, ds, true)) throw SyntaxError{};
                if (i_ < s_.size() && is_name_char(s_[i_])) throw SyntaxError{};
                set_int(t, ds, base);
                return t;
            }
        }
        std::string mantissa;
        bool is_float = false;
        if (c != '.') {
            if (!digits(10, mantissa, false)) throw SyntaxError{};
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            mantissa += '.';
            ++i_;
            // The fraction may be missing, so 1. is a complete float.
            if (i_ < s_.size() && is_digit(s_[i_])) {
                if (!digits(10, mantissa, false)) throw SyntaxError{};
            }
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            mantissa += 'e';
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) mantissa += s_[i_++];
            if (!digits(10, mantissa, false)) throw SyntaxError{};
        }
        if (i_ < s_.size() && (s_[i_] == 'j' || s_[i_] == 'J')) {
            ++i_;
            // Imaginary numbers are valid syntax without a JSON form. As Opaque they cost only
            // their own assignment, not the whole text.
            t.number = NumberKind::Opaque;
        } else if (is_float) {
            t.number = NumberKind::Float;
            t.float_value = std::strtod(mantissa.c_str(), nullptr);
        } else {
            // A decimal integer other than zero may not start with 0.
            if (mantissa.size() > 1 && mantissa[0] == '0' &&
                mantissa.find_first_not_of('0') != std::string::npos) {
                throw SyntaxError{};
            }
            set_int(t, mantissa, 10);
        }
        // A number running straight into a letter, as in 12abc, is an error rather than two
        // tokens.
        if (i_ < s_.size() && is_name_char(s_[i_])) throw SyntaxError{};
        return t;
    }

    // Builds the value digit by digit and tests for overflow before multiplying. In base 10 with
    // 922337203685477580 so far, a next digit 7 still fits, since (limit - 7) / 10 equals that
    // value, but 8 does not and makes the token Opaque. Results are therefore between 0 and
    // INT64_MAX.
    static void set_int(Token& t, const std::string& ds, int base) {
        std::uint64_t value = 0;
        const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
        for (char d : ds) {
            const auto v = static_cast<std::uint64_t>(digit_value(d));
            if (value > (limit - v) / static_cast<std::uint64_t>(base)) {
                t.number = NumberKind::Opaque;
                return;
            }
            value = value * static_cast<std::uint64_t>(base) + v;
        }
        t.number = NumberKind::Int;
        t.int_value = static_cast<std::int64_t>(value);
    }

    // Starts on the opening quote and leaves the position just past the closing one. Bytes and
    // f-strings are scanned like the rest, so their end is found correctly, but are marked as not
    // inert.
    Token string_literal(bool raw, bool bytes, bool format) {
        Token t;
        t.kind = TokenKind::String;
        t.inert_string = !bytes && !format;
        const char quote = s_[i_];
        // Two quotes not followed by a third are not a triple opening: the first opens an ordinary
        // literal and the second closes it at once, giving an empty string.
        const bool triple = i_ + 2 < s_.size() && s_[i_ + 1] == quote && s_[i_ + 2] == quote;
        i_ += triple ? 3 : 1;
        std::string out;
        while (true) {
            if (i_ >= s_.size()) throw SyntaxError{};
            const char c = s_[i_];
            if (c == quote) {
                if (!triple) {
                    ++i_;
                    break;
                }
                // Inside a triple-quoted literal a lone quote or a pair is content; only three in
                // a row close it.
                if (i_ + 2 < s_.size() && s_[i_ + 1] == quote && s_[i_ + 2] == quote) {
                    i_ += 3;
                    break;
                }
                out += c;
                ++i_;
                continue;
            }
            // An ordinary literal may cross a line end only through a backslash, which is handled
            // below.
            if ((c == '\n' || c == '\r') && !triple) throw SyntaxError{};
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            if (i_ + 1 >= s_.size()) throw SyntaxError{};
            const char e = s_[i_ + 1];
            if (raw) {
                // A raw literal keeps the backslash; it still protects the next quote.
                out += c;
                out += e;
                i_ += 2;
                continue;
            }
            // Both the backslash and the letter are consumed before the switch. The cases rely on
            // this: the position is at the first character after the letter, and hex_escape finds
            // the letter one step back.
            i_ += 2;
            switch (e) {
                // An escaped line end joins the two lines and adds nothing to the text.
                case '\n':
                    break;
                case '\r':
                    if (i_ < s_.size() && s_[i_] == '\n') ++i_;
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '\'':
                    out += '\'';
                    break;
                case '"':
                    out += '"';
                    break;
                case 'a':
                    out += '\a';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'v':
                    out += '\v';
                    break;
                case 'x':
                    hex_escape(out, t, 2);
                    break;
                case 'u':
                    hex_escape(out, t, bytes ? 0 : 4);
                    break;
                case 'U':
                    hex_escape(out, t, bytes ? 0 : 8);
                    break;
                case 'N': {
                    // Character names cannot be resolved here; the literal is left out.
                    t.inert_string = false;
                    if (i_ >= s_.size() || s_[i_] != '{') throw SyntaxError{};
                    const auto close = s_.find('}', i_);
                    if (close == std::string_view::npos) throw SyntaxError{};
                    i_ = close + 1;
                    break;
                }
                default:
                    // Takes one to three octal digits: \101 is 1 * 64 + 0 * 8 + 1 = 65, the letter
                    // A, while \18 is character 1 followed by a plain 8.
                    if (e >= '0' && e <= '7') {
                        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                        for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7';
                             ++k) {
                            v = v * 8 + static_cast<std::uint32_t>(s_[i_++] - '0');
                        }
                        utf8::append(out, static_cast<char32_t>(v));
                    } else {
                        // An unknown escape keeps its backslash, so \d stays two characters.
                        out += '\\';
                        out += e;
                    }
            }
        }
        t.text = std::move(out);
        return t;
    }

    // Reads exactly count hex digits as one code point, so \xe9 is U+00E9 and not a raw byte. Too
    // few digits or a value above 0x10FFFF is a syntax error.
    void hex_escape(std::string& out, Token& t, int count) {
        if (count == 0) {
            out += '\\';
            out += s_[i_ - 1];
            return;
        }
        std::uint32_t v = 0;
        for (int k = 0; k < count; ++k) {
            if (i_ >= s_.size() || digit_value(s_[i_]) >= 16) throw SyntaxError{};
            v = v * 16 + static_cast<std::uint32_t>(digit_value(s_[i_++]));
        }
        if (v > 0x10FFFF) throw SyntaxError{};
        // Surrogates are well-formed escapes but cannot be encoded as UTF-8, so the literal is
        // given up and the rest of the text stays usable.
        if (v >= 0xD800 && v <= 0xDFFF) {
            t.inert_string = false;
            return;
        }
        utf8::append(out, static_cast<char32_t>(v));
    }

    // The first match wins, so longer operators must stand before their own prefixes in the table;
    // with * ahead of **, a power sign would be read as two stars.
    Token op() {
        static constexpr std::string_view OPS[] = {
            "**=", "//=", ">>=", "<<=", "...", "->", ":=", "+=", "-=", "*=", "/=", "%=",
            "&=",  "|=",  "^=",  "@=",  "**",  "//", "<<", ">>", "<=", ">=", "==", "!=",
            "(",   ")",   "[",   "]",   "{",   "}",  ",",  ":",  ".",  "=",  "+",  "-",
            "*",   "/",   "%",   "&",   "|",   "^",  "~",  "<",  ">",  "@"};
        for (std::string_view o : OPS) {
            if (s_.substr(i_, o.size()) == o) {
                i_ += o.size();
                if (o == "(" || o == "[" || o == "{") {
                    if (++depth_ > MAX_SYNTAX_NESTING) throw SyntaxError{};
                } else if (o == ")" || o == "]" || o == "}") {
                    // Only the count of open brackets is kept here. A wrong pair such as (1]
                    // passes the lexer and fails in the parser, which expects the matching closer.
                    if (depth_ == 0) throw SyntaxError{};
                    --depth_;
                }
                Token t;
                t.kind = TokenKind::Op;
                t.text = std::string(o);
                return t;
            }
        }
        throw SyntaxError{};
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_ = 0;
};

// The value of an expression: an inert literal, or Other for anything the text may not use.
struct Value {
    enum class Kind { Int, Float, Bool, Str, None, List, Tuple, Set, Dict, Other };
    // Other is the default, so a value is refused unless some code gives it a kind on purpose.
    Kind kind = Kind::Other;
    std::int64_t i = 0;
    double f = 0.0;
    bool b = false;
    std::string s;  // text, or the name of a plain name expression
    // A name keeps the kind Other: it can be the target of an assignment but not a value.
    bool plain_name = false;
    std::vector<Value> items;         // List, Tuple, Set
    std::vector<Value> keys, values;  // Dict, in parallel
    int height = 0;                   // container levels, 0 for a scalar
    // This flag and the next decide what a sign or a sum accepts. Results of a sum carry neither,
    // so 1 + 2 folds to 3 but 1 + 2 + 3 becomes Other.
    bool bare_number = false;         // a number literal (brackets allowed)
    bool signed_number = false;       // a number literal with one unary sign

    bool inert() const { return kind != Kind::Other; }
    bool is_number() const { return kind == Kind::Int || kind == Kind::Float; }
    static Value other() { return Value{}; }
};

// Any of these words in the place of a value or attribute name is a syntax error, apart from the
// three constants and the operators handled earlier. A text with an import or def statement is
// therefore rejected as a whole.
const std::set<std::string_view>& keywords() {
    static const std::set<std::string_view> words{
        "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
        "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
        "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
        "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
    return words;
}

// Walks the token list once with the index p_. The list must not be empty and must end with End,
// which the lexer guarantees.
class Parser {
  public:
    explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

    // Statements for names not asked for are parsed as well, so an error in one of them still
    // rejects the text. When a name is stored twice, the later value replaces the earlier one.
    nlohmann::json run(const std::set<std::string>& keys) {
        nlohmann::json out = nlohmann::json::object();
        while (peek().kind != TokenKind::End) {
            if (peek().kind == TokenKind::Newline) {
                ++p_;
                continue;
            }
            statement(keys, out);
        }
        return out;
    }

  private:
    const Token& peek(std::size_t ahead = 0) const {
        // Clamped to the last token, so looking past the end keeps seeing End instead of reading
        // outside the vector.
        const std::size_t k = std::min(p_ + ahead, t_.size() - 1);
        return t_[k];
    }
    bool at_op(std::string_view o) const {
        return peek().kind == TokenKind::Op && peek().text == o;
    }
    bool at_word(std::string_view w) const {
        return peek().kind == TokenKind::Name && peek().text == w;
    }
    void expect_op(std::string_view o) {
        if (!at_op(o)) throw SyntaxError{};
        ++p_;
    }
    bool at_statement_end() const {
        return peek().kind == TokenKind::Newline || peek().kind == TokenKind::End;
    }

    // Collects the expressions between equals signs and stores only the form name = literal. A
    // chain such as a = b = 1 has three parts and is parsed but not stored; so is a tuple target,
    // which is not a plain name.
    void statement(const std::set<std::string>& keys, nlohmann::json& out) {
        std::vector<Value> parts;
        parts.push_back(expression_list(0));
        static const std::set<std::string_view> AUGMENTED{
            "+=", "-=", "*=", "/=", "//=", "%=", "**=", ">>=", "<<=", "&=", "|=", "^=", "@="};
        // An augmented assignment is checked for syntax and then ignored: x += 1 leaves an x
        // stored earlier as it was.
        if (peek().kind == TokenKind::Op && AUGMENTED.contains(peek().text)) {
            ++p_;
            expression_list(0);
        } else {
            while (at_op("=")) {
                ++p_;
                parts.push_back(expression_list(0));
            }
        }
        if (!at_statement_end()) throw SyntaxError{};
        // The top value is level 0; a value nested more than 16 levels below it is refused.
        if (parts.size() == 2 && parts[0].plain_name && keys.contains(parts[0].s) &&
            parts[1].inert() && parts[1].height <= LITERAL_MAX_DEPTH + 1) {
            out[parts[0].s] = to_json(parts[1]);
        }
    }

    // `a, b, c` without brackets is a tuple.
    Value expression_list(int depth) {
        Value first = expression(depth);
        if (!at_op(",")) return first;
        Value tuple;
        tuple.kind = Value::Kind::Tuple;
        add_item(tuple, std::move(first), depth);
        while (at_op(",")) {
            ++p_;
            // A trailing comma is allowed, so a = 1, gives a tuple of one.
            if (at_statement_end() || at_op("=") || at_op(")")) break;
            add_item(tuple, expression(depth + 1), depth);
        }
        return finish_container(std::move(tuple), depth);
    }

    // Other is sticky: one item that is not a literal, or one item over the limit, spoils the
    // container for good. Parsing still goes on so that syntax errors further along are found.
    void add_item(Value& container, Value item, int depth) {
        (void)depth;
        if (!item.inert()) container.kind = Value::Kind::Other;
        if (container.kind == Value::Kind::Other) return;
        if (container.items.size() >= LITERAL_MAX_ENTRIES) {
            container.kind = Value::Kind::Other;
            container.items.clear();
            return;
        }
        container.items.push_back(std::move(item));
    }

    // Records how many container levels the value spans; the bound is tested per assignment.
    static Value finish_container(Value v, int depth) {
        (void)depth;
        if (v.kind == Value::Kind::Other) return v;
        int height = 0;
        for (const auto& item : v.items) height = std::max(height, item.height);
        for (const auto& key : v.keys) height = std::max(height, key.height);
        for (const auto& value : v.values) height = std::max(height, value.height);
        // A container is one level taller than its tallest member: [1] and [] have height 1, [[1],
        // 2] has height 2.
        v.height = height + 1;
        return v;
    }

    // Gives the strength of an infix operator, 0 for a token that is none. The gaps are used by
    // prefix(): 3 for not, between and and the comparisons, and 11 for signs, between
    // multiplication and power.
    static int binding_power(const Token& t) {
        if (t.kind == TokenKind::Name) {
            if (t.text == "or") return 1;
            if (t.text == "and") return 2;
            if (t.text == "in" || t.text == "is" || t.text == "not") return 4;
            return 0;
        }
        if (t.kind != TokenKind::Op) return 0;
        const std::string& o = t.text;
        if (o == "<" || o == ">" || o == "==" || o == ">=" || o == "<=" || o == "!=") return 4;
        if (o == "|") return 5;
        if (o == "^") return 6;
        if (o == "&") return 7;
        if (o == "<<" || o == ">>") return 8;
        if (o == "+" || o == "-") return 9;
        if (o == "*" || o == "/" || o == "//" || o == "%" || o == "@") return 10;
        if (o == "**") return 12;
        return 0;
    }

    // Precedence climbing: reads one operand, then absorbs operators stronger than min_power, each
    // with a right side parsed at its own strength. The nesting limit also stops long runs of
    // signs, which recurse here without opening a bracket.
    Value expression(int depth, int min_power = 0) {
        if (++nesting_ > 4 * MAX_SYNTAX_NESTING) throw SyntaxError{};
        Value left = prefix(depth);
        while (true) {
            const int power = binding_power(peek());
            // An operator of equal strength ends the operand, so 5 - 2 - 1 groups as (5 - 2) - 1.
            if (power == 0 || power <= min_power) break;
            const Token op = peek();
            ++p_;
            // After an operand, not is valid only as part of not in; is not likewise takes two
            // tokens.
            if (op.kind == TokenKind::Name && op.text == "not") {
                if (!at_word("in")) throw SyntaxError{};
                ++p_;
            } else if (op.kind == TokenKind::Name && op.text == "is" && at_word("not")) {
                ++p_;
            }
            // `**` binds to the right; everything else to the left.
            Value right = expression(depth, op.text == "**" ? power - 1 : power);
            left = binary(op, std::move(left), std::move(right));
        }
        --nesting_;
        return left;
    }

    // Folds just a sum or difference of two number literals. The left one may carry a sign and the
    // right one may not: -1 + 2 gives 1, while 1 + -2 is Other. Two integers stay an integer, and
    // a float on either side makes the result a float.
    static Value binary(const Token& op, Value left, Value right) {
        if (op.kind != TokenKind::Op || (op.text != "+" && op.text != "-")) return Value::other();
        const bool left_ok = left.bare_number || left.signed_number;
        if (!left_ok || !right.bare_number) return Value::other();
        Value out;
        const bool minus = op.text == "-";
        if (left.kind == Value::Kind::Int && right.kind == Value::Kind::Int) {
            std::int64_t r = 0;
            // The checked built-ins avoid signed overflow, which is undefined in C++; a result
            // outside 64 bits becomes Other.
            const bool overflow = minus ? __builtin_sub_overflow(left.i, right.i, &r)
                                        : __builtin_add_overflow(left.i, right.i, &r);
            if (overflow) return Value::other();
            out.kind = Value::Kind::Int;
            out.i = r;
        } else {
            const double a = left.kind == Value::Kind::Int ? static_cast<double>(left.i) : left.f;
            const double b =
                right.kind == Value::Kind::Int ? static_cast<double>(right.i) : right.f;
            out.kind = Value::Kind::Float;
            out.f = minus ? a - b : a + b;
        }
        return out;
    }

    Value prefix(int depth) {
        if (at_op("-") || at_op("+") || at_op("~")) {
            const std::string o = peek().text;
            ++p_;
            // Strength 11 lets the operand take a power but not a product: -2 ** 2 negates the
            // whole power, which is no bare number and so becomes Other.
            Value operand = expression(depth, 11);
            // One sign on a bare number is a literal; `--1` and `-(1, 2)` are not.
            if (o == "~" || !operand.bare_number) return Value::other();
            if (o == "-") {
                // A literal is never negative at this point, so the negation cannot overflow.
                if (operand.kind == Value::Kind::Int) operand.i = -operand.i;
                if (operand.kind == Value::Kind::Float) operand.f = -operand.f;
            }
            operand.bare_number = false;
            operand.signed_number = true;
            return operand;
        }
        if (at_word("not")) {
            ++p_;
            // Strength 3 takes in a whole comparison but stops before and, so not a == b and c
            // negates only a == b.
            expression(depth, 3);
            return Value::other();
        }
        if (at_word("await")) {
            ++p_;
            expression(depth, 11);
            return Value::other();
        }
        Value v = postfix(depth);
        return v;
    }

    // Follows an atom through calls, subscripts and attributes in any order, as in a.b(1)[0]. One
    // such step makes the value Other, and the loop goes on just to consume the rest.
    Value postfix(int depth) {
        Value v = atom(depth);
        while (true) {
            if (at_op("(")) {
                ++p_;
                call_arguments(depth);
                v = Value::other();
            } else if (at_op("[")) {
                ++p_;
                subscript(depth);
                v = Value::other();
            } else if (at_op(".")) {
                ++p_;
                if (peek().kind != TokenKind::Name || keywords().contains(peek().text)) {
                    throw SyntaxError{};
                }
                ++p_;
                v = Value::other();
            } else {
                break;
            }
        }
        return v;
    }

    // Entered after the opening bracket. Arguments are parsed for syntax and thrown away; keyword
    // forms, star unpacking and a trailing comma are accepted.
    void call_arguments(int depth) {
        while (!at_op(")")) {
            if (at_op("*") || at_op("**")) ++p_;
            expression(depth);
            if (at_op("=")) {
                ++p_;
                expression(depth);
            }
            if (!at_op(",")) break;
            ++p_;
        }
        expect_op(")");
    }

    // Entered after the opening bracket. Colons and commas may follow one another without an
    // expression between them, which covers slices such as [::2].
    void subscript(int depth) {
        while (!at_op("]")) {
            if (!at_op(":") && !at_op(",")) expression(depth);
            if (at_op(":") || at_op(",")) {
                ++p_;
                continue;
            }
            break;
        }
        expect_op("]");
    }

    Value atom(int depth) {
        // The reference stays valid while p_ moves on, because the token vector is not changed
        // during parsing.
        const Token& t = peek();
        switch (t.kind) {
            case TokenKind::Number: {
                ++p_;
                Value v;
                if (t.number == NumberKind::Opaque) return Value::other();
                v.kind = t.number == NumberKind::Int ? Value::Kind::Int : Value::Kind::Float;
                v.i = t.int_value;
                v.f = t.float_value;
                v.bare_number = true;
                return v;
            }
            case TokenKind::String: {
                Value v;
                v.kind = Value::Kind::Str;
                bool inert = true;
                // Neighbouring literals join into one string, so "a" "b" is "ab". A single part
                // that is not inert makes the joined string Other.
                while (peek().kind == TokenKind::String) {
                    inert = inert && peek().inert_string;
                    v.s += peek().text;
                    ++p_;
                }
                return inert ? v : Value::other();
            }
            case TokenKind::Name: {
                ++p_;
                Value v;
                if (t.text == "True" || t.text == "False") {
                    v.kind = Value::Kind::Bool;
                    v.b = t.text == "True";
                    return v;
                }
                if (t.text == "None") {
                    v.kind = Value::Kind::None;
                    return v;
                }
                if (keywords().contains(t.text)) throw SyntaxError{};
                v.plain_name = true;
                v.s = t.text;
                return v;
            }
            case TokenKind::Op:
                break;
            default:
                throw SyntaxError{};
        }
        if (at_op("...")) {
            ++p_;
            return Value::other();
        }
        if (at_op("(")) {
            ++p_;
            // Empty brackets are an empty tuple of height 1, whereas (1) further down is just the
            // number.
            if (at_op(")")) {
                ++p_;
                Value v;
                v.kind = Value::Kind::Tuple;
                return finish_container(std::move(v), depth);
            }
            Value first = starred(depth + 1);
            // The comma, not the brackets, makes a tuple: (1) stays a number that may still take a
            // sign, and (1,) is a tuple of one.
            if (!at_op(",")) {
                expect_op(")");
                // Brackets around a value do not nest it; they do end its plain-name form.
                first.plain_name = false;
                return first;
            }
            Value tuple;
            tuple.kind = Value::Kind::Tuple;
            add_item(tuple, std::move(first), depth);
            while (at_op(",")) {
                ++p_;
                if (at_op(")")) break;
                add_item(tuple, starred(depth + 1), depth);
            }
            expect_op(")");
            return finish_container(std::move(tuple), depth);
        }
        if (at_op("[")) {
            ++p_;
            Value list;
            list.kind = Value::Kind::List;
            while (!at_op("]")) {
                add_item(list, starred(depth + 1), depth);
                if (!at_op(",")) break;
                ++p_;
            }
            expect_op("]");
            return finish_container(std::move(list), depth);
        }
        if (at_op("{")) {
            ++p_;
            return braces(depth);
        }
        throw SyntaxError{};
    }

    // Unpacking depends on a value that is not computed here, so it yields Other and with it
    // spoils the surrounding container.
    Value starred(int depth) {
        if (at_op("*")) {
            ++p_;
            expression(depth);
            return Value::other();
        }
        return expression(depth);
    }

    // Entered after the opening brace. Empty braces are a dict; otherwise the first entry decides,
    // by a colon or a double star, between dict and set, and later entries must follow the same
    // form.
    Value braces(int depth) {
        Value v;
        v.kind = Value::Kind::Dict;
        if (at_op("}")) {
            ++p_;
            return finish_container(std::move(v), depth);
        }
        bool is_dict = false;
        bool first = true;
        while (!at_op("}")) {
            if (at_op("**")) {
                if (!first && !is_dict) throw SyntaxError{};
                is_dict = true;
                ++p_;
                expression(depth + 1);
                v.kind = Value::Kind::Other;
            } else {
                Value key = starred(depth + 1);
                if (first) is_dict = at_op(":");
                if (is_dict) {
                    expect_op(":");
                    Value value = expression(depth + 1);
                    // A list, dict or set cannot be a key, while a tuple can. Such a key costs the
                    // assignment and is not treated as a syntax error.
                    if (!key.inert() || !value.inert() || key.kind == Value::Kind::List ||
                        key.kind == Value::Kind::Dict || key.kind == Value::Kind::Set) {
                        v.kind = Value::Kind::Other;
                    }
                    // Keys and values are added or cleared together, which keeps the two vectors
                    // the same length for to_json().
                    if (v.kind == Value::Kind::Dict) {
                        if (v.keys.size() >= LITERAL_MAX_ENTRIES) {
                            v.kind = Value::Kind::Other;
                            v.keys.clear();
                            v.values.clear();
                        } else {
                            v.keys.push_back(std::move(key));
                            v.values.push_back(std::move(value));
                        }
                    }
                } else {
                    if (first) v.kind = Value::Kind::Set;
                    if (key.kind == Value::Kind::List || key.kind == Value::Kind::Dict ||
                        key.kind == Value::Kind::Set) {
                        v.kind = Value::Kind::Other;
                    }
                    add_item(v, std::move(key), depth);
                }
            }
            first = false;
            if (!at_op(",")) break;
            ++p_;
        }
        expect_op("}");
        return finish_container(std::move(v), depth);
    }

    // Expects an inert value. Lists and tuples both become arrays, so the difference between them
    // is lost in the result.
    static nlohmann::json to_json(const Value& v) {
        switch (v.kind) {
            case Value::Kind::Int:
                return v.i;
            case Value::Kind::Float:
                return v.f;
            case Value::Kind::Bool:
                return v.b;
            case Value::Kind::Str:
                return v.s;
            case Value::Kind::None:
                return nullptr;
            case Value::Kind::List:
            case Value::Kind::Tuple: {
                nlohmann::json out = nlohmann::json::array();
                for (const auto& item : v.items) out.push_back(to_json(item));
                return out;
            }
            case Value::Kind::Set: {
                nlohmann::json out = nlohmann::json::array();
                for (const auto& item : v.items) {
                    nlohmann::json j = to_json(item);
                    bool seen = false;
                    // Drops repeats by comparing the JSON forms and keeps the first. Numbers
                    // compare by value, so {1, 1.0} gives [1], while true and 1 remain distinct.
                    for (const auto& e : out) seen = seen || e == j;
                    if (!seen) out.push_back(std::move(j));
                }
                return out;
            }
            case Value::Kind::Dict: {
                nlohmann::json out = nlohmann::json::object();
                for (std::size_t i = 0; i < v.keys.size(); ++i) {
                    const Value& key = v.keys[i];
                    // JSON keys must be strings, so other keys use their JSON text: 1 becomes "1",
                    // True becomes "true" and (1, 2) becomes "[1,2]". If two keys end up with the
                    // same text, the later entry wins.
                    const std::string name =
                        key.kind == Value::Kind::Str ? key.s : to_json(key).dump();
                    out[name] = to_json(v.values[i]);
                }
                return out;
            }
            // Not reached through statement(), which passes inert values only, and an inert
            // container holds inert members.
            case Value::Kind::Other:
                break;
        }
        return nullptr;
    }

    std::vector<Token> t_;
    std::size_t p_ = 0;
    // Counts the expression() calls in progress. It is not restored when a syntax error is thrown,
    // because that ends the parse.
    int nesting_ = 0;
};

}  // namespace

// The lexer finishes before parsing begins, so a bad token at the very end still discards
// everything. Empty text or comments alone give an empty object; nullopt is kept for text whose
// syntax is refused.
std::optional<nlohmann::json> decode_legacy_assignments(std::string_view text,
                                                        const std::set<std::string>& keys) {
    try {
        Parser parser(Lexer(text).run());
        return parser.run(keys);
    } catch (const SyntaxError&) {
        return std::nullopt;
    }
}

}  // namespace kelvarn::world
