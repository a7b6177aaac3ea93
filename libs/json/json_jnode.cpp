/*
 * Implements the JSON node model. Val holds one scalar in a union tagged by its kind, and JNode
 * holds null, a Val, an object map or an array in a std::variant whose index is the node kind.
 * JObjectR and JObjectW read and write typed members of one object. Failed conversions and missing
 * or mistyped members record a text in a per-thread ring through JErrors::add and yield a default
 * value; callers detect failure by comparing JErrors::counter() before and after a call. Strings
 * written through JObjectW pass through checkUtf8, which reports invalid UTF-8 through a
 * rate-limited check site and cuts the text.
 */
#include "json_jnode.h"

#include <absl/strings/numbers.h>
#include <absl/strings/str_cat.h>

#include <array>
#include <cstring>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core_assert.h"
#include "core_ratelimitedcheck.h"
#include "core_string.h"

namespace NS_JSON {

namespace {

// index points at the slot written last and advances before each write, so the first entry goes to
// slot 1. counter is the id of the newest entry, and ids start as all zeros.
struct ErrorRing {
    std::int32_t counter = 0;
    int index = 0;
    std::array<std::int32_t, JErrors::RING_SIZE> ids{};
    std::array<std::string, JErrors::RING_SIZE> texts;
};

ErrorRing& ring() {
    // thread_local: each thread has its own counter and texts, so an id from one thread means
    // nothing on another.
    thread_local ErrorRing r;
    return r;
}

// This Abseil's heterogeneous lookup takes its own string_view type.
absl::string_view lookupKey(std::string_view key) {
    // Same pointer and length, so the key is not copied.
    return absl::string_view(key.data(), key.size());
}

// Range test in doubles so that NaN and infinities fail too.
bool fitsInt32(double d) { return d > -2147483649.0 && d < 2147483648.0; }

}  // namespace

// ---------------------------------------------------------------- JErrors

std::int32_t JErrors::add(std::string text) {
    ErrorRing& r = ring();
    // Wraps from INT32_MAX to 1, never to 0, because 0 means "no error" to JObjectR and "newest"
    // to text().
    std::int32_t id = r.counter == INT32_MAX ? 1 : r.counter + 1;
    r.counter = id;
    // Example: the 17th add moves index to 17 % 16 = 1, the slot id 1 went into, so id 1 is gone
    // after that.
    r.index = (r.index + 1) % RING_SIZE;
    r.ids[r.index] = id;
    r.texts[r.index] = std::move(text);
    return id;
}

std::string JErrors::text(std::int32_t id) {
    ErrorRing& r = ring();
    // Id 0 gives the slot written last.
    if (id == 0) return r.texts[r.index];
    // Linear search of all 16 slots; an id whose slot was overwritten by a later one is not found.
    for (int i = 0; i < RING_SIZE; ++i) {
        if (r.ids[i] == id) return r.texts[i];
    }
    return "unknown error";
}

std::int32_t JErrors::counter() { return ring().counter; }

// ---------------------------------------------------------------- Val

Val::Val(double d) : d_double(d), d_kind(KIND_NUMBER), d_isInt(false) {}

// Copies the tag fields first, then constructs only the live union member: a placement-new string
// for text, otherwise the scalar chosen by copyScalar.
Val::Val(const Val& other)
    : d_kind(other.d_kind), d_isInt(other.d_isInt), d_bigUnsigned(other.d_bigUnsigned) {
    if (d_kind == KIND_STRING) {
        new (&d_text) std::string(other.d_text);
    } else {
        copyScalar(other);
    }
}

// Moves the text out of other. other keeps KIND_STRING with a moved-from string, which its
// destructor still destroys.
Val::Val(Val&& other) noexcept
    : d_kind(other.d_kind), d_isInt(other.d_isInt), d_bigUnsigned(other.d_bigUnsigned) {
    if (d_kind == KIND_STRING) {
        new (&d_text) std::string(std::move(other.d_text));
    } else {
        copyScalar(other);
    }
}

Val& Val::operator=(const Val& other) {
    if (this == &other) return *this;
    // When both hold text, plain string assignment is enough and can reuse this string's storage.
    if (d_kind == KIND_STRING && other.d_kind == KIND_STRING) {
        d_text = other.d_text;
        return *this;
    }
    // Copied before anything changes, so that a failed copy leaves this value as it was.
    Val copy(other);
    return *this = std::move(copy);
}

Val& Val::operator=(Val&& other) noexcept {
    if (this == &other) return *this;
    if (d_kind == KIND_STRING && other.d_kind == KIND_STRING) {
        d_text = std::move(other.d_text);
        return *this;
    }
    // The old text must be destroyed before the union is reused for another member, or its memory
    // is never released.
    if (d_kind == KIND_STRING) d_text.~basic_string();
    d_kind = other.d_kind;
    d_isInt = other.d_isInt;
    d_bigUnsigned = other.d_bigUnsigned;
    // A new text needs placement construction, because no string is live in the union at this
    // point.
    if (d_kind == KIND_STRING) {
        new (&d_text) std::string(std::move(other.d_text));
    } else {
        copyScalar(other);
    }
    return *this;
}

// Bools give 1 or 0; numbers pass only within int32, with doubles truncated toward zero. Text is
// tried as an integer first and then as a double. Each failure adds one error text and returns 0.
std::int32_t Val::asInt() const {
    switch (d_kind) {
        case KIND_BOOL:
            return d_bool ? 1 : 0;
        case KIND_NUMBER:
            if (d_isInt) {
                // Example: the integer 3000000000 fails this test and records the range error.
                if (d_int >= INT32_MIN && d_int <= INT32_MAX)
                    return static_cast<std::int32_t>(d_int);
            } else if (fitsInt32(d_double)) {
                return static_cast<std::int32_t>(d_double);
            }
            JErrors::add("Val::asInt - out of range for int");
            return 0;
        case KIND_STRING: {
            std::int64_t i = 0;
            // SimpleAtoi accepts surrounding whitespace, so " 42 " gives 42. A text that parses as
            // an integer but lies outside int32, such as "2147483648", skips the double path and
            // fails.
            if (absl::SimpleAtoi(d_text, &i)) {
                if (i >= INT32_MIN && i <= INT32_MAX) return static_cast<std::int32_t>(i);
            } else {
                double d = 0;
                // Out-of-range, NaN and infinite texts ("1e10", "nan") are refused rather than
                // cast.
                if (absl::SimpleAtod(d_text, &d) && fitsInt32(d))
                    return static_cast<std::int32_t>(d);
            }
            JErrors::add("Val::asInt - failed converting from String");
            return 0;
        }
        default:
            // Reached only with a kind value outside the three enumerators.
            CHECKF("");
            return 0;
    }
}

bool Val::asInt(std::int32_t& out) const {
    // Every add() changes the counter, even when it wraps, so an unchanged counter means asInt
    // recorded nothing.
    std::int32_t before = JErrors::counter();
    out = asInt();
    return JErrors::counter() == before;
}

std::string Val::asString() const {
    switch (d_kind) {
        case KIND_STRING:
            return d_text;
        case KIND_NUMBER:
            // StrCat writes doubles with six significant digits, so 1234567.0 gives "1.23457e+06".
            return d_isInt ? absl::StrCat(d_int) : absl::StrCat(d_double);
        case KIND_BOOL:
            return d_bool ? "true" : "false";
        default:
            CHECKF("");
            return std::string();
    }
}

// Every kind has a text form here, so this returns true in every case.
bool Val::asString(std::string& out) const {
    out = asString();
    return true;
}

bool Val::operator==(const Val& other) const {
    if (d_kind != other.d_kind) return false;
    switch (d_kind) {
        case KIND_STRING:
            return d_text == other.d_text;
        case KIND_NUMBER:
            // Mixed number forms compare as doubles, so Val(1) == Val(1.0). The text "1" never
            // equals a number, because the kinds differ first.
            if (d_isInt && other.d_isInt) return d_int == other.d_int;
            return dbl() == other.dbl();
        default:
            return d_bool == other.d_bool;
    }
}

// ---------------------------------------------------------------- JNode

void JNode::setType(std::int32_t kind) {
    // Kinds map to the variant's alternatives in index order; any other number gives null.
    switch (kind) {
        case KIND_VALUE:
            d_content.emplace<Val>();
            break;
        case KIND_OBJECT:
            d_content.emplace<JObject>();
            break;
        case KIND_ARRAY:
            d_content.emplace<JArray>();
            break;
        default:
            d_content.emplace<std::monostate>();
            break;
    }
}

JNode& JNode::operator[](std::string_view key) {
    JObject* obj = object();
    // Any non-object, including an array with elements, is replaced by an empty object.
    if (!obj) obj = &d_content.emplace<JObject>();
    // Looking up first means a present key costs no string allocation; try_emplace builds the
    // std::string only when inserting. The returned reference points into a flat_hash_map, whose
    // elements move when it grows, so a later insertion into the same object can invalidate it.
    auto it = obj->find(lookupKey(key));
    if (it == obj->end()) it = obj->try_emplace(std::string(key)).first;
    return it->second;
}

const JNode& JNode::operator[](std::string_view key) const {
    if (const JObject* obj = object()) {
        auto it = obj->find(lookupKey(key));
        // An absent key is not an error; callers test the result with isNull().
        return it == obj->end() ? nullNode() : it->second;
    }
    // A null node is recorded as "not present"; any other non-object is recorded as "not Object".
    JErrors::add(isNull() ? "JNode::operator[] - not present" : "JNode::operator[] - not Object");
    return nullNode();
}

JNode& JNode::set(std::string_view key, JNode node) {
    // Move-assigns into the found or new member, so an existing key's content is replaced
    // entirely.
    JNode& member = (*this)[key];
    member = std::move(node);
    return member;
}

JNode& JNode::arrayMember(std::string_view key, std::size_t n) {
    JNode& member = (*this)[key];
    // An existing array is returned unchanged and n is ignored. Otherwise the size check throws
    // before the emplace, so the old member survives a throw.
    if (!member.isArray()) {
        // The system's own limit and text for an oversized element count.
        if (n > 107374182) throw std::length_error("vector<T> too long");
        member.d_content.emplace<JArray>().reserve(n);
    }
    return member;
}

void JNode::makeArray() {
    // An existing array keeps its elements.
    if (!isArray()) d_content.emplace<JArray>();
}

JNode& JNode::append(const JNode& node) {
    // Copy first: node may live inside this node's own content.
    JNode copy(node);
    return append(std::move(copy));
}

JNode& JNode::append(JNode&& node) {
    makeArray();
    // Returns the element just stored, which stays valid only until the array reallocates.
    return std::get<JArray>(d_content).emplace_back(std::move(node));
}

const JNode& JNode::nullNode() {
    // A function-local static built once, so every failed lookup returns this same address, and
    // the tests compare against it.
    static const JNode s_null;
    return s_null;
}

// ---------------------------------------------------------------- checkUtf8

bool checkUtf8(std::string& text) {
    // From its use here, bad is the length of the valid leading part; a value equal to the size
    // means the whole text is valid.
    const std::int64_t bad =
        NS_CORE::String::validUtf8Prefix(text.data(), static_cast<std::int64_t>(text.size()));
    if (bad == static_cast<std::int64_t>(text.size())) return true;
    // Reported under the source name operators search the log for at this site. A peer can
    // send such texts at will, so every one is reported but the site's log lines go through
    // the limit: a burst, then one summary line with the count.
    static NS_CORE::RateLimitedCheck s_site("json_jnode_internal", __LINE__);
    // The hex dump covers the whole text, not only the bad part, and is built before the cut.
    s_site.check("CHECKF", 0, NS_CORE::String::hexDump(text.data(), text.size()));
    // The cut NS_CORE::String::truncateToValidUtf8 makes: at the start of the bad sequence.
    text.resize(static_cast<std::size_t>(bad));
    return false;
}

// ---------------------------------------------------------------- JObjectR

JObjectR::JObjectR(const JNode& node, std::int32_t& firstError)
    : d_node(&node), d_firstError(&firstError) {
    // A non-object records one error and is swapped for the shared null node. Every later get on
    // this reader then fails with "not present" instead of reading the wrong node.
    if (!node.isObject()) {
        setError(node.isNull() ? "JObjectR - empty node" : "JObjectR - not an object");
        d_node = &JNode::nullNode();
    }
}

void JObjectR::setError(std::string text) {
    std::int32_t id = JErrors::add(std::move(text));
    // Only the first error id is kept, so the caller must start firstError at 0.
    if (*d_firstError == 0) *d_firstError = id;
}

JObjectR& JObjectR::get(std::string_view key, std::string& out) {
    const JNode& member = (*d_node)[key];
    // isNull covers both an absent key and a member stored as null.
    if (member.isNull()) {
        setError(std::string("JObjectR::get - ").append(key).append(" not present"));
    } else if (const Val* v = member.value()) {
        // Every scalar has a text form; out is left as it was for objects and arrays.
        v->asString(out);
    } else {
        setError(std::string("JObjectR::get - failed converting ").append(key));
    }
    return *this;
}

JObjectR& JObjectR::get(std::string_view key, std::int32_t& out) {
    const JNode& member = (*d_node)[key];
    if (member.isNull()) {
        setError(std::string("JObjectR::get - ").append(key).append(" not present"));
        return *this;
    }
    if (const Val* v = member.value()) {
        // Converted into a local so that out is written only on success. A range failure records
        // asInt's own error before the reader adds its own.
        std::int32_t value = 0;
        if (v->asInt(value)) {
            out = value;
            return *this;
        }
    }
    setError(std::string("JObjectR::get - failed converting ").append(key));
    return *this;
}

// ---------------------------------------------------------------- JObjectW

template <>
JObjectW& JObjectW::set<int>(std::string_view key, const int& value) {
    // Each specialization wraps the value in Val and JNode and replaces any member with that key.
    d_node->set(key, JNode(Val(value)));
    return *this;
}

template <>
JObjectW& JObjectW::set<unsigned>(std::string_view key, const unsigned& value) {
    d_node->set(key, JNode(Val(value)));
    return *this;
}

template <>
JObjectW& JObjectW::set<std::int64_t>(std::string_view key, const std::int64_t& value) {
    d_node->set(key, JNode(Val(value)));
    return *this;
}

template <>
JObjectW& JObjectW::set<bool>(std::string_view key, const bool& value) {
    d_node->set(key, JNode(Val(value)));
    return *this;
}

template <>
JObjectW& JObjectW::set<std::string>(std::string_view key, const std::string& value) {
    // The caller's string is copied, so the cut applies only to the stored member. Invalid text is
    // stored cut, not refused.
    std::string text = value;
    checkUtf8(text);
    d_node->set(key, JNode(Val(std::move(text))));
    return *this;
}

}  // namespace NS_JSON
