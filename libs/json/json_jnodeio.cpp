#include "json_jnodeio.h"

#include <absl/strings/numbers.h>
#include <absl/strings/str_cat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core_assert.h"
#include "core_log.h"
#include "core_string.h"
#include "json_compressor.h"
#include "core_sitelimit.h"

namespace NS_JSON {

namespace {

// ================================================================ reader

// Message text for a byte: "'c' (99)" when printable, else "(n)" with the byte taken as signed.
std::string charText(unsigned char c) {
    if (c >= 0x20 && c <= 0x7F) {
        std::string out = "' ' (";
        out[1] = static_cast<char>(c);
        return absl::StrCat(out, static_cast<int>(c), ")");
    }
    return absl::StrCat("(", static_cast<int>(static_cast<signed char>(c)), ")");
}

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that end a plain run inside a string: the quote, the backslash and control bytes.
struct StringStops {
    bool stop[256];
    constexpr StringStops() : stop() {
        for (int i = 0; i < 0x20; ++i) stop[i] = true;
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr StringStops kStringStops;

// Moves pos forward over string-body bytes that need no attention, stopping at the first stop
// byte or at end; sets high when a byte at or above 0x80 was passed, so that plain ASCII texts
// skip the UTF-8 check. Sixteen bytes at a time while sixteen remain.
inline std::size_t skipPlain(const unsigned char* text, std::size_t pos, std::size_t end,
                             bool& high) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - pos >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
        // max(v, 0x1F) == 0x1F exactly for the bytes 0x00-0x1F.
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl);
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
        const unsigned stopBits = static_cast<unsigned>(_mm_movemask_epi8(stops));
        const unsigned highBits = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (stopBits == 0) {
            high = high || highBits != 0;
            pos += 16;
            continue;
        }
        const unsigned at = static_cast<unsigned>(__builtin_ctz(stopBits));
        high = high || (highBits & ((1u << at) - 1)) != 0;
        return pos + at;
    }
#endif
    while (pos < end && !kStringStops.stop[text[pos]]) {
        high = high || text[pos] >= 0x80;
        ++pos;
    }
    return pos;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    char buf[4];
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        out.append(buf, 2);
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        out.append(buf, 3);
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        out.append(buf, 4);
    }
}

// Strict recursive-descent reader over [text, text + length). Every read is bounded by the
// length; the first failure's message is kept and every caller unwinds on a false answer.
// Members and elements read but not yet placed in their container, innermost last. Kept per
// thread between documents so that their room is not regrown for every document.
struct ParseStacks {
    std::vector<std::pair<std::string, JNode>> members;
    std::vector<JNode> elements;
    bool inUse = false;
};

class JNodeParser {
public:
    // quiet: no check report for invalid UTF-8 (the text is refused instead); maxValues: the
    // most values the document may hold.
    JNodeParser(const char* text, std::size_t length, ParseStacks& stacks, bool quiet,
                std::size_t maxValues)
        : d_text(reinterpret_cast<const unsigned char*>(text)),
          d_length(length),
          d_max_values(maxValues),
          d_quiet(quiet),
          d_members(stacks.members),
          d_elements(stacks.elements) {}

    bool parseValue(JNode& out, int depth);
    void skipWhitespace() {
        while (d_pos < d_length) {
            unsigned char c = d_text[d_pos];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
            ++d_pos;
        }
    }

    std::size_t position() const { return d_pos; }
    bool failed() const { return d_failed; }
    const std::string& error() const { return d_error; }
    // The first failure in words that quote nothing of the text.
    const char* reason() const { return d_reason; }

private:
    void fail(std::string message, const char* reason) {
        if (!d_failed) {
            d_error = std::move(message);
            d_reason = reason;
        }
        d_failed = true;
    }
    // A text refused in quiet mode when it is not UTF-8.
    bool validText(const std::string& text) {
        if (NS_CORE::String::validUtf8Prefix(text.data(), static_cast<std::int64_t>(text.size())) ==
            static_cast<std::int64_t>(text.size()))
            return true;
        fail("invalid UTF-8 in string", "invalid UTF-8");
        return false;
    }
    // The byte at i, or 0 past the end (so messages name a NUL there, and nothing is read).
    unsigned char at(std::size_t i) const { return i < d_length ? d_text[i] : 0; }
    bool nextToken(unsigned char& c) {
        skipWhitespace();
        if (d_pos >= d_length) {
            fail("unexpected end of input",
                 d_open > 0 ? "unterminated object" : "unexpected end of input");
            return false;
        }
        c = d_text[d_pos++];
        return true;
    }
    bool expect(std::string_view word) {
        --d_pos;
        std::size_t avail = std::min(d_length - d_pos, word.size());
        if (avail < word.size() || std::memcmp(d_text + d_pos, word.data(), word.size()) != 0) {
            // The bytes found are quoted as charText does: only printable ones as they are,
            // so no raw byte of the input reaches a log line.
            std::string message = "parse error: expected ";
            message.append(word).append(", got ");
            for (std::size_t i = 0; i < avail; ++i) {
                const unsigned char b = d_text[d_pos + i];
                if (b >= 0x20 && b < 0x7F)
                    message.push_back(static_cast<char>(b));
                else
                    absl::StrAppend(&message, "(", static_cast<int>(static_cast<signed char>(b)),
                                    ")");
            }
            fail(std::move(message), word == "true"    ? "parse error: expected true"
                                     : word == "false" ? "parse error: expected false"
                                                       : "parse error: expected null");
            return false;
        }
        d_pos += word.size();
        return true;
    }
    bool parseHex4(std::uint32_t& cp);
    // high is set when the text held a byte at or above 0x80 (escapes aside).
    bool parseString(std::string& out, bool& high);
    void reserveFrom(std::size_t from, std::string& out) const;
    bool parseNumber(JNode& out);
    bool parseObject(JNode& out, int depth);
    bool parseArray(JNode& out, int depth);

    const unsigned char* d_text;
    std::size_t d_length;
    std::size_t d_pos = 0;
    std::size_t d_values = 0;  // values begun so far
    std::size_t d_max_values;
    int d_open = 0;  // objects and arrays begun and not yet closed
    bool d_quiet;
    std::string d_error;
    const char* d_reason = "";
    bool d_failed = false;
    std::vector<std::pair<std::string, JNode>>& d_members;
    std::vector<JNode>& d_elements;
};

bool JNodeParser::parseValue(JNode& out, int depth) {
    if (depth > JNodeIO::MAX_DEPTH) {
        fail("exceeded maximum nesting depth", "exceeded maximum nesting depth");
        return false;
    }
    // Counted before the value is read: a document past the limit is refused before its
    // nodes take memory.
    if (++d_values > d_max_values) {
        fail("exceeded maximum number of values", "exceeded maximum number of values");
        return false;
    }
    unsigned char c;
    if (!nextToken(c)) return false;
    switch (c) {
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            --d_pos;
            return parseNumber(out);
        case 't':
            if (!expect("true")) return false;
            out = JNode(Val(true));
            return true;
        case 'f':
            if (!expect("false")) return false;
            out = JNode(Val(false));
            return true;
        case 'n':
            if (!expect("null")) return false;
            out = JNode();
            return true;
        case '"': {
            std::string text;
            bool high = false;
            if (!parseString(text, high)) return false;
            // Escapes always decode to well-formed sequences; only raw bytes can be invalid.
            if (high) {
                if (d_quiet) {
                    if (!validText(text)) return false;
                } else {
                    checkUtf8(text);
                }
            }
            out = JNode(Val(std::move(text)));
            return true;
        }
        case '{':
            return parseObject(out, depth);
        case '[':
            return parseArray(out, depth);
        default:
            fail("expected value, got " + charText(c), "expected value");
            return false;
    }
}

bool JNodeParser::parseObject(JNode& out, int depth) {
    // Members gather on a stack shared by all levels, so that each object gets one map of the
    // right size instead of growing one member at a time.
    const std::size_t base = d_members.size();
    ++d_open;
    unsigned char c;
    if (!nextToken(c)) return false;
    if (c != '}') {
        for (;;) {
            if (c != '"') {
                fail("expected '\"' in object, got " + charText(c), "expected '\"' in object");
                return false;
            }
            std::string key;
            bool high = false;
            if (!parseString(key, high)) return false;
            // Member names are read as they are, except by the quiet reader, which refuses any
            // text that is not UTF-8.
            if (high && d_quiet && !validText(key)) return false;
            if (!nextToken(c)) return false;
            if (c != ':') {
                fail("expected ':' in object, got " + charText(c), "expected ':' in object");
                return false;
            }
            JNode value;
            if (!parseValue(value, depth + 1)) return false;
            d_members.emplace_back(std::move(key), std::move(value));
            if (!nextToken(c)) return false;
            if (c == '}') break;
            if (c != ',') {
                fail("expected ',' in object, got " + charText(c), "expected ',' in object");
                return false;
            }
            if (!nextToken(c)) return false;
        }
    }
    --d_open;
    out.setType(JNode::KIND_OBJECT);
    JObject& members = *out.object();
    members.reserve(d_members.size() - base);
    // In text order, so that a repeated key keeps its last value.
    for (std::size_t i = base; i < d_members.size(); ++i)
        members.insert_or_assign(std::move(d_members[i].first), std::move(d_members[i].second));
    d_members.resize(base);
    return true;
}

bool JNodeParser::parseArray(JNode& out, int depth) {
    const std::size_t base = d_elements.size();
    ++d_open;
    unsigned char c;
    if (!nextToken(c)) return false;
    if (c != ']') {
        for (;;) {
            --d_pos;
            JNode value;
            if (!parseValue(value, depth + 1)) return false;
            d_elements.push_back(std::move(value));
            if (!nextToken(c)) return false;
            if (c == ']') break;
            if (c != ',') {
                fail("expected ',' in list, got " + charText(c), "expected ',' in list");
                return false;
            }
            if (!nextToken(c)) return false;
        }
    }
    --d_open;
    out.setType(JNode::KIND_ARRAY);
    JArray& elements = *out.array();
    elements.reserve(d_elements.size() - base);
    for (std::size_t i = base; i < d_elements.size(); ++i)
        elements.push_back(std::move(d_elements[i]));
    d_elements.resize(base);
    return true;
}

bool JNodeParser::parseHex4(std::uint32_t& cp) {
    std::size_t avail = std::min<std::size_t>(4, d_length - d_pos);
    const unsigned char* digits = d_text + d_pos;
    d_pos += avail;
    cp = 0;
    bool ok = avail == 4;
    for (std::size_t i = 0; ok && i < 4; ++i) {
        int v = hexValue(digits[i]);
        if (v < 0) ok = false;
        cp = cp << 4 | static_cast<std::uint32_t>(v);
    }
    if (!ok)
        fail(std::string("bad \\u escape: ").append(reinterpret_cast<const char*>(digits), avail),
             "bad escape in string");
    return ok;
}

// Makes room for a string whose body starts at from: no escape decodes to more bytes than it
// takes in the text, so the raw length up to the closing quote is enough.
void JNodeParser::reserveFrom(std::size_t from, std::string& out) const {
    std::size_t i = from;
    while (i < d_length && d_text[i] != '"') i += d_text[i] == '\\' ? 2 : 1;
    out.reserve(out.size() + std::min(i, d_length) - from);
}

bool JNodeParser::parseString(std::string& out, bool& high) {
    // A string without escapes is taken in one piece: one allocation of its exact size.
    const std::size_t first = d_pos;
    d_pos = skipPlain(d_text, d_pos, d_length, high);
    if (d_pos < d_length && d_text[d_pos] == '"') {
        out.append(reinterpret_cast<const char*>(d_text + first), d_pos - first);
        ++d_pos;
        return true;
    }
    // At an escape: room for the whole text first, then the run again with the escapes decoded.
    if (d_pos < d_length && d_text[d_pos] == '\\') reserveFrom(first, out);
    d_pos = first;
    for (;;) {
        std::size_t start = d_pos;
        d_pos = skipPlain(d_text, d_pos, d_length, high);
        out.append(reinterpret_cast<const char*>(d_text + start), d_pos - start);
        if (d_pos >= d_length) {
            fail("unexpected end of input in string", "unterminated string");
            return false;
        }
        unsigned char c = d_text[d_pos++];
        if (c == '"') return true;
        if (c != '\\') {
            fail("unescaped " + charText(c) + " in string", "control character in string");
            return false;
        }
        if (d_pos >= d_length) {
            fail("unexpected end of input in string", "unterminated string");
            return false;
        }
        c = d_text[d_pos++];
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out.push_back(static_cast<char>(c));
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                std::uint32_t cp;
                if (!parseHex4(cp)) return false;
                // A high surrogate pairs with a low surrogate escape right behind it; otherwise
                // either half is written on its own as three bytes.
                if (cp >= 0xD800 && cp <= 0xDBFF && d_length - d_pos >= 6 &&
                    d_text[d_pos] == '\\' && d_text[d_pos + 1] == 'u') {
                    std::uint32_t low = 0;
                    bool ok = true;
                    for (int i = 0; i < 4 && ok; ++i) {
                        int v = hexValue(d_text[d_pos + 2 + i]);
                        ok = v >= 0;
                        low = low << 4 | static_cast<std::uint32_t>(v);
                    }
                    if (ok && low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10 | (low - 0xDC00));
                        d_pos += 6;
                    }
                }
                appendUtf8(out, cp);
                break;
            }
            default:
                fail("invalid escape character " + charText(c), "bad escape in string");
                return false;
        }
    }
}

bool JNodeParser::parseNumber(JNode& out) {
    const std::size_t start = d_pos;
    if (at(d_pos) == '-') ++d_pos;
    unsigned char c = at(d_pos);
    if (c == '0') {
        if (isDigit(at(d_pos + 1))) {
            fail("leading 0s not permitted in numbers", "leading 0s not permitted in numbers");
            return false;
        }
        ++d_pos;
    } else if (c >= '1' && c <= '9') {
        while (isDigit(at(d_pos))) ++d_pos;
    } else {
        fail("invalid " + charText(c) + " in number", "invalid number");
        return false;
    }
    c = at(d_pos);
    if (c != '.' && c != 'e' && c != 'E' && d_pos - start <= 18) {
        // At most 18 characters: the digits fit a signed 64-bit integer without overflow.
        std::size_t i = start;
        bool negative = d_text[i] == '-';
        if (negative) ++i;
        std::int64_t value = 0;
        for (; i < d_pos; ++i) value = value * 10 + (d_text[i] - '0');
        out = JNode(Val(negative ? -value : value));
        return true;
    }
    if (c == '.') {
        ++d_pos;
        if (!isDigit(at(d_pos))) {
            fail("at least one digit required in fractional part",
                 "at least one digit required in fractional part");
            return false;
        }
        while (isDigit(at(d_pos))) ++d_pos;
        c = at(d_pos);
    }
    if (c == 'e' || c == 'E') {
        ++d_pos;
        if (at(d_pos) == '+' || at(d_pos) == '-') ++d_pos;
        if (!isDigit(at(d_pos))) {
            fail("at least one digit required in exponent",
                 "at least one digit required in exponent");
            return false;
        }
        while (isDigit(at(d_pos))) ++d_pos;
    }
    double d = 0;
    // Magnitudes beyond the double range read as infinities.
    if (!absl::SimpleAtod(
            absl::string_view(reinterpret_cast<const char*>(d_text + start), d_pos - start), &d)) {
        CHECKF("");
        d = 0;
    }
    out = JNode(Val(d));
    return true;
}

// "'<up to 10 characters>' |hh|hh|##|hh..." around pos; "|##" marks the failing byte.
std::string trailingExcerpt(const char* text, std::size_t length, std::size_t pos) {
    std::size_t from = pos > 5 ? pos - 5 : 0;
    std::size_t to = std::min(length, from + 10);
    std::string out = "'";
    for (std::size_t i = from; i < to; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.');
    }
    out += "' ";
    for (std::size_t i = from; i < to; ++i) {
        if (i == pos) out += "|##";
        absl::StrAppend(&out, "|", absl::Hex(static_cast<unsigned char>(text[i])));
    }
    if (to == pos) out += "|##";
    return out;
}

// ================================================================ writer

// What a byte of a string body becomes: 0 itself, 1 a two-character escape, 2 a \u00XX escape,
// 3 a possible start of U+2028/U+2029 (E2 80 A8/A9).
struct EscapeTable {
    unsigned char kind[256];
    char letter[256];
    constexpr EscapeTable() : kind(), letter() {
        for (int i = 0; i < 0x20; ++i) kind[i] = 2;
        const char pairs[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'},
                                 {'\r', 'r'}, {'"', '"'},  {'/', '/'},  {'\\', '\\'}};
        for (const auto& p : pairs) {
            kind[static_cast<unsigned char>(p[0])] = 1;
            letter[static_cast<unsigned char>(p[0])] = p[1];
        }
        kind[0xE2] = 3;
    }
};
constexpr EscapeTable kEscapes;

// Appends straight into the buffer's tail room and commits the content size when it grows
// the buffer and when it is done.
class Writer {
public:
    explicit Writer(GUniqueBuf& buf) : d_buf(buf) { refresh(); }
    ~Writer() { commit(); }

    void ensure(std::size_t n) {
        if (static_cast<std::size_t>(d_end - d_cur) < n) grow(n);
    }
    void put(char c) {
        ensure(1);
        *d_cur++ = static_cast<std::uint8_t>(c);
    }
    void write(const void* p, std::size_t n) {
        ensure(n);
        std::memcpy(d_cur, p, n);
        d_cur += n;
    }
    void write(std::string_view s) { write(s.data(), s.size()); }

    void writeNode(const JNode& node);
    void writeObject(const JObject& members);
    void writeArray(const JArray& elements);
    void writeValue(const Val& v);
    void writeStringBody(const std::string& s);

private:
    void refresh() {
        d_cur = d_buf.data() ? d_buf.data() + d_buf.size() : nullptr;
        d_end = d_cur ? d_cur + d_buf.tailroom() : nullptr;
    }
    void commit() {
        if (d_cur && d_buf.data()) {
            std::int32_t added = static_cast<std::int32_t>(d_cur - (d_buf.data() + d_buf.size()));
            if (added) d_buf.adjust(0, added);
        }
    }
    void grow(std::size_t n) {
        commit();
        // Geometric growth keeps large documents linear; small ones fit the first room.
        std::int64_t want = std::max<std::int64_t>(static_cast<std::int64_t>(n),
                                                   std::max<std::int64_t>(d_buf.size(), 480));
        if (want > INT32_MAX - static_cast<std::int64_t>(d_buf.size())) throw std::bad_alloc();
        d_buf.reserve(0, static_cast<std::int32_t>(want));
        refresh();
    }

    GUniqueBuf& d_buf;
    std::uint8_t* d_cur = nullptr;
    std::uint8_t* d_end = nullptr;
};

void Writer::writeNode(const JNode& node) {
    switch (node.kind()) {
        case JNode::KIND_VALUE:
            writeValue(*node.value());
            break;
        case JNode::KIND_OBJECT:
            writeObject(*node.object());
            break;
        case JNode::KIND_ARRAY:
            writeArray(*node.array());
            break;
        default:
            write("null");
            break;
    }
}

void Writer::writeObject(const JObject& members) {
    ensure(2 + 32 * members.size());
    put('{');
    bool first = true;
    for (const auto& [key, member] : members) {
        if (!first) put(',');
        first = false;
        put('"');
        writeStringBody(key);
        write("\":", 2);
        writeNode(member);
    }
    put('}');
}

void Writer::writeArray(const JArray& elements) {
    ensure(2 + 16 * elements.size());
    put('[');
    bool first = true;
    for (const JNode& element : elements) {
        if (!first) put(',');
        first = false;
        writeNode(element);
    }
    put(']');
}

void Writer::writeValue(const Val& v) {
    switch (v.kind()) {
        case Val::KIND_STRING:
            ensure(v.text().size() + 2);
            put('"');
            writeStringBody(v.text());
            put('"');
            break;
        case Val::KIND_NUMBER:
            if (v.isInteger()) {
                ensure(24);
                d_cur = reinterpret_cast<std::uint8_t*>(
                    std::to_chars(reinterpret_cast<char*>(d_cur), reinterpret_cast<char*>(d_end),
                                  v.int64())
                        .ptr);
            } else if (!std::isfinite(v.dbl())) {
                // JSON has no NaN or infinity.
                write("null");
            } else if (v.dbl() == 0) {
                // Negative zero would be "-0", which reads back as the integer 0 and is then
                // written "0": write what it reads as, so a second round gives the same text.
                put('0');
            } else {
                absl::AlphaNum text(v.dbl());
                write(text.data(), text.size());
            }
            break;
        default:
            write(v.boolean() ? std::string_view("true") : std::string_view("false"));
            break;
    }
}

void Writer::writeStringBody(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        unsigned char k = kEscapes.kind[p[i]];
        if (k == 0) {
            ++i;
            continue;
        }
        if (k == 3) {
            if (!(i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))) {
                ++i;
                continue;
            }
            write(p + run, i - run);
            write(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
            i += 3;
            run = i;
            continue;
        }
        write(p + run, i - run);
        if (k == 1) {
            char esc[2] = {'\\', kEscapes.letter[p[i]]};
            write(esc, 2);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            char esc[6] = {'\\', 'u', '0', '0', hex[p[i] >> 4], hex[p[i] & 0xF]};
            write(esc, 6);
        }
        ++i;
        run = i;
    }
    write(p + run, n - run);
}

}  // namespace

// ================================================================ JNodeIO

bool JNodeIO::Load(const char* text, std::size_t length, JNode& node, std::string* error) {
    return load(text, length, node, error, nullptr);
}

bool JNodeIO::LoadQuietly(const char* text, std::size_t length, JNode& node, std::string* reason,
                          const JQuietLimits& limits) {
    if (!text && length) {
        if (reason) *reason = "null text";
        return false;
    }
    return load(text, length, node, reason, &limits);
}

bool JNodeIO::load(const char* text, std::size_t length, JNode& node, std::string* error,
                   const JQuietLimits* quiet) {
    if (!text && length) {
        CHECKF("null text");
        if (error) *error = "null text";
        return false;
    }
    thread_local ParseStacks t_stacks;
    ParseStacks local;
    // A parse already running on this thread (a log back-end that parses) uses its own stacks.
    ParseStacks& stacks = t_stacks.inUse ? local : t_stacks;
    stacks.inUse = true;
    JNodeParser parser(text, length, stacks, quiet != nullptr,
                       quiet ? std::min(quiet->maxValues, MAX_VALUES) : MAX_VALUES);
    JNode result;
    parser.parseValue(result, 0);
    parser.skipWhitespace();
    // A failed parse leaves its partial values behind; very large stacks are not kept.
    stacks.members.clear();
    stacks.elements.clear();
    if (stacks.members.capacity() > 4096)
        std::vector<std::pair<std::string, JNode>>().swap(stacks.members);
    if (stacks.elements.capacity() > 65536) std::vector<JNode>().swap(stacks.elements);
    stacks.inUse = false;
    if (parser.failed()) {
        if (quiet) {
            if (error) *error = parser.reason();
            return false;
        }
        NS_LOG_RAW(NS_CORE::LOG_WARN, "JNodeIO::Load - failed '%s'", parser.error());
        if (error) *error = parser.error();
        return false;
    }
    if (parser.position() != length) {
        if (quiet) {
            if (error)
                *error = result.isObject() ? "bytes after the object" : "bytes after the value";
            return false;
        }
        const auto pos = static_cast<std::int64_t>(parser.position());
        const auto len = static_cast<std::int64_t>(length);
        NS_LOG_RAW(NS_CORE::LOG_WARN, "JNodeIO::Load - failed unexpected trailing (%d!=%d)\n%s",
                   pos, len, trailingExcerpt(text, length, parser.position()));
        if (error) *error = absl::StrCat("unexpected trailing (", pos, "!=", len, ")");
        return false;
    }
    // Only a text that is JSON throughout is of the wrong kind; anything else is not JSON.
    if (quiet && quiet->objectOnly && !result.isObject()) {
        if (error) *error = "not a JSON object";
        return false;
    }
    node = std::move(result);
    return true;
}

GUniqueBuf JNodeIO::Save(const JNode& node) {
    if (!node.isObject() && !node.isArray()) {
        CHECKF("");
        return GUniqueBuf();
    }
    GUniqueBuf out(0, 0, 480);
    Save(node, out);
    return out;
}

void JNodeIO::Save(const JNode& node, GUniqueBuf& out) {
    if (!node.isObject() && !node.isArray()) {
        CHECKF("");
        return;
    }
    Writer writer(out);
    writer.writeNode(node);
}

// ================================================================ JNode entry points

bool JNode::fromJson(const void* data, std::size_t length) {
    if (NS_CORE::Compressor::hasMagic(data, length)) {
        GUniqueBuf inflated;
        if (!NS_CORE::Compressor::decompress(data, length, inflated)) {
            // Peers send these at will: the line goes through its site's limit.
            NS_LOG_CTX_LIMITED(NS_CORE::LOG_WARN, "JSON::JNode::fromJson",
                               "failed decompressing (%d bytes)",
                               static_cast<std::int64_t>(length));
            return false;
        }
        return JNodeIO::Load(inflated.chars(), static_cast<std::size_t>(inflated.size()), *this);
    }
    return JNodeIO::Load(static_cast<const char*>(data), length, *this);
}

void JNode::save(GUniqueBuf& out) const { JNodeIO::Save(*this, out); }

}  // namespace NS_JSON
