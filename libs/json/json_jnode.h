// JSON document model: nodes, scalar values, typed object reader and writer, and the
// per-thread record of error texts that the readers fill instead of failing. The reader
// (JObjectR) and the writer (JObjectW) at work: the examples at the top of json_jnodeio.h.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

class GUniqueBuf;

namespace NS_JSON {

class JNode;
using JObject = absl::flat_hash_map<std::string, JNode>;
using JArray = std::vector<JNode>;

// Per-thread ring of the last 16 error texts, each under a rising id.
class JErrors {
public:
    static constexpr int RING_SIZE = 16;
    // Records a text under a new id (counter + 1, or 1 after overflow) and returns the id.
    static std::int32_t add(std::string text);
    // The text recorded under id; id 0 gives the newest entry; "unknown error" when gone.
    static std::string text(std::int32_t id);
    // The id of the newest error: compare before and after an operation to see if it failed.
    static std::int32_t counter();
};

// A scalar: a text, a number (64-bit integer, double and is-integer flag together) or a bool.
class Val {
public:
    enum Kind : std::int32_t { KIND_STRING = 0, KIND_NUMBER = 1, KIND_BOOL = 2 };

    Val() : d_bool(false) {}  // bool false
    explicit Val(std::string text) : d_kind(KIND_STRING) {
        new (&d_text) std::string(std::move(text));
    }
    explicit Val(std::string_view text) : d_kind(KIND_STRING) { new (&d_text) std::string(text); }
    explicit Val(const char* text) : d_kind(KIND_STRING) {
        new (&d_text) std::string(text ? text : "");
    }
    explicit Val(bool b) : d_bool(b), d_kind(KIND_BOOL) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) explicit Val(T v)
        : d_int(static_cast<std::int64_t>(v)), d_kind(KIND_NUMBER), d_isInt(true) {
        // Unsigned values past the int64 range keep their own double.
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t))
            d_bigUnsigned = v > static_cast<T>(INT64_MAX);
    }
    explicit Val(double d);

    Val(const Val& other);
    Val(Val&& other) noexcept;
    Val& operator=(const Val& other);
    Val& operator=(Val&& other) noexcept;
    ~Val() {
        if (d_kind == KIND_STRING) d_text.~basic_string();
    }

    std::int32_t kind() const { return d_kind; }
    bool isString() const { return d_kind == KIND_STRING; }
    bool isNumber() const { return d_kind == KIND_NUMBER; }
    bool isBool() const { return d_kind == KIND_BOOL; }
    bool isInteger() const { return d_kind == KIND_NUMBER && d_isInt; }

    // Raw content; meaningful only for the matching kind (the others give "", 0, 0.0, false).
    const std::string& text() const { return d_kind == KIND_STRING ? d_text : s_noText; }
    std::int64_t int64() const {
        if (d_kind != KIND_NUMBER) return 0;
        return d_isInt ? d_int : truncatedInt64(d_double);
    }
    double dbl() const {
        if (d_kind != KIND_NUMBER) return 0.0;
        if (!d_isInt) return d_double;
        return d_bigUnsigned ? static_cast<double>(static_cast<std::uint64_t>(d_int))
                             : static_cast<double>(d_int);
    }
    bool boolean() const { return d_kind == KIND_BOOL && d_bool; }

    // Signed 32-bit conversion; failures are recorded in JErrors and give 0.
    std::int32_t asInt() const;
    // True when the conversion recorded no error.
    bool asInt(std::int32_t& out) const;
    // Text form: texts unchanged, integers in decimal, doubles with six significant digits,
    // bools as "true"/"false".
    std::string asString() const;
    bool asString(std::string& out) const;

    // Numbers compare by value: integers exactly, otherwise as doubles.
    bool operator==(const Val& other) const;

private:
    // The double cut toward zero when that is a 64-bit integer, else 0.
    static std::int64_t truncatedInt64(double d) {
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
        return 0;
    }
    // Takes over other's scalar content; the caller has no live text.
    void copyScalar(const Val& other) {
        if (other.d_kind == KIND_BOOL) {
            d_bool = other.d_bool;
        } else if (other.d_isInt) {
            d_int = other.d_int;
        } else {
            d_double = other.d_double;
        }
    }

    inline static const std::string s_noText;

    // Only one of these is live, chosen by d_kind (and d_isInt for numbers): large documents
    // hold many values, and sharing the storage makes each 40 bytes instead of 56.
    union {
        std::int64_t d_int = 0;
        double d_double;
        bool d_bool;
        std::string d_text;
    };
    std::int32_t d_kind = KIND_BOOL;
    bool d_isInt = false;
    bool d_bigUnsigned = false;
};

// A JSON value: null (0), a scalar (1), an object (2) or an array (3).
class JNode {
public:
    enum Kind : std::int32_t { KIND_NULL = 0, KIND_VALUE = 1, KIND_OBJECT = 2, KIND_ARRAY = 3 };

    JNode() = default;
    explicit JNode(Val v) : d_content(std::move(v)) {}
    explicit JNode(JObject o) : d_content(std::move(o)) {}
    explicit JNode(JArray a) : d_content(std::move(a)) {}

    std::int32_t kind() const { return static_cast<std::int32_t>(d_content.index()); }
    bool isNull() const { return kind() == KIND_NULL; }
    bool isValue() const { return kind() == KIND_VALUE; }
    bool isObject() const { return kind() == KIND_OBJECT; }
    bool isArray() const { return kind() == KIND_ARRAY; }

    // Drops the content: null, a value holding bool false, an empty object or an empty array.
    void setType(std::int32_t kind);

    // Writing access: turns a non-object into an empty object, then finds or inserts key.
    JNode& operator[](std::string_view key);
    // Reading access: the member, or the shared null node (absent key: no error; a node that
    // is not an object: an error recorded in JErrors).
    const JNode& operator[](std::string_view key) const;
    const JNode& get(std::string_view key) const { return (*this)[key]; }

    // Makes this an object when needed, inserts or replaces key and returns the member.
    JNode& set(std::string_view key, JNode node);
    // The member key as an array (replaced by an empty one with room for n when it is not).
    JNode& arrayMember(std::string_view key, std::size_t n);
    // Turns a non-array into an empty array.
    void makeArray();
    // Makes this an array when needed and appends a copy (or the moved node).
    JNode& append(const JNode& node);
    JNode& append(JNode&& node);

    // Content access; null when the node is of another kind.
    const Val* value() const { return std::get_if<Val>(&d_content); }
    Val* value() { return std::get_if<Val>(&d_content); }
    const JObject* object() const { return std::get_if<JObject>(&d_content); }
    JObject* object() { return std::get_if<JObject>(&d_content); }
    const JArray* array() const { return std::get_if<JArray>(&d_content); }
    JArray* array() { return std::get_if<JArray>(&d_content); }

    // Parses plain or compressed JSON; on failure the node is unchanged.
    bool fromJson(const void* data, std::size_t length);
    bool fromJson(std::string_view text) { return fromJson(text.data(), text.size()); }

    // Appends the compact JSON text of this node (an object or an array) to out.
    void save(GUniqueBuf& out) const;

    // One process-wide null node, returned for absent members.
    static const JNode& nullNode();

    // Deep comparison; object members compare by key, never by order.
    bool operator==(const JNode& other) const { return d_content == other.d_content; }

private:
    std::variant<std::monostate, Val, JObject, JArray> d_content;
};

// Checks that text is UTF-8; on the first invalid sequence reports it (with a hex dump) and
// cuts the text there. Returns true when the text was valid.
bool checkUtf8(std::string& text);

// Typed reads over one object; every failure is recorded and the first error id kept.
class JObjectR {
public:
    JObjectR(const JNode& node, std::int32_t& firstError);

    JObjectR& get(std::string_view key, std::string& out);
    JObjectR& get(std::string_view key, std::int32_t& out);
    void setError(std::string text);

    const JNode& node() const { return *d_node; }

private:
    const JNode* d_node;
    std::int32_t* d_firstError;
};

// Builds the members of one object.
class JObjectW {
public:
    explicit JObjectW(JNode& node) : d_node(&node) {}

    template <class T>
    JObjectW& set(std::string_view key, const T& value);
    JNode& setArray(std::string_view key, std::size_t n) { return d_node->arrayMember(key, n); }

    JNode& node() { return *d_node; }

private:
    JNode* d_node;
};

template <>
JObjectW& JObjectW::set<int>(std::string_view key, const int& value);
template <>
JObjectW& JObjectW::set<unsigned>(std::string_view key, const unsigned& value);
template <>
JObjectW& JObjectW::set<std::int64_t>(std::string_view key, const std::int64_t& value);
template <>
JObjectW& JObjectW::set<bool>(std::string_view key, const bool& value);
template <>
JObjectW& JObjectW::set<std::string>(std::string_view key, const std::string& value);

}  // namespace NS_JSON
