/*
 * Splits a byte range into string tokens in one pass, keeping the current token's start, a length
 * counter and two quoting flags; getInt and secondsText turn texts into numbers and millisecond
 * counts into texts without overflow. A Tokens object keeps its separators, quote and skip setting
 * across splits, while each split replaces the tokens and resets the error.
 */
#include "core_tokens.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core_varargs.h"
#include "core_wrapper.h"

namespace NS_CORE {

Tokens::Tokens(const char* separators) { setSeparators(separators); }

Tokens::Tokens(const char* separators, const char* text, int length) {
    setSeparators(separators);
    split(text, length);
}

// A null list leaves no separators, so split then yields the whole text as one token.
void Tokens::setSeparators(const char* separators) {
    d_separators.clear();
    if (separators == nullptr) return;
    d_separators.assign(separators, separators + std::strlen(separators));
}

void Tokens::setQuote(char quote) { d_quote = quote; }

void Tokens::setSkipEmpty(bool skip) { d_skip_empty = skip; }

bool Tokens::isSeparator(char c) const {
    for (char s : d_separators) {
        if (s == c) return true;
    }
    return false;
}

// An empty token is kept only while skipping is off.
void Tokens::store(const char* start, std::size_t count) {
    if (count > 0) {
        d_tokens.emplace_back(start, count);
    } else if (!d_skip_empty) {
        d_tokens.emplace_back();
    }
}

void Tokens::split(const char* text, int length) {
    if (text == nullptr) return;
    d_tokens.clear();
    d_error = NoError;

    const char* start = text;
    std::size_t count = 0;
    bool inQuote = false;
    bool justClosed = false;
    const bool quoting = d_quote != '\0';

    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        // Inside quotes a separator is ordinary text, except right after the closing quote, where
        // it ends the token.
        if ((!inQuote || justClosed) && isSeparator(c)) {
            if (count > 0) {
                // An empty quoted token ("") still counts its closing quote: it is stored empty
                // even while empty tokens are skipped.
                const std::size_t n = justClosed ? count - 1 : count;
                d_tokens.emplace_back(start, n);
            } else {
                store(start, 0);
            }
            start = text + i + 1;
            count = 0;
            inQuote = false;
            justClosed = false;
            continue;
        }
        // Opening moves start past the quote so it is left out. Closing counts the quote, because
        // a following character keeps it in the token ("a"b gives a"b) and clears justClosed; only
        // a separator or the end drops it by taking count - 1.
        if (quoting && c == d_quote) {
            if (inQuote) {
                justClosed = true;
                ++count;
            } else if (count == 0) {
                start = text + i + 1;
                inQuote = true;
            } else {
                ++count;  // a quote inside a word does not start quoting
            }
            continue;
        }
        justClosed = false;
        ++count;
    }
    // The last token is stored the same way; an unclosed quote simply runs to the end of the text.
    if (count > 0) {
        d_tokens.emplace_back(start, justClosed ? count - 1 : count);
    } else {
        store(start, 0);
    }
}

int Tokens::count() const { return static_cast<int>(d_tokens.size()); }

// Only the first error is kept; split resets it to NoError.
void Tokens::setError(int error) {
    if (d_error == NoError) d_error = error;
}

const std::string& Tokens::token(unsigned index) const {
    if (index >= d_tokens.size()) return Wrapper::emptyText();
    return d_tokens[index];
}

int Tokens::getInt(unsigned index) {
    if (index >= d_tokens.size()) {
        setError(IndexOutOfRange);
        return 0;
    }
    // As "%d" reads, but a value beyond int saturates instead of being undefined.
    const std::string& t = d_tokens[index];
    std::size_t i = 0;
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // The negative limit is 2147483648, one more than INT_MAX, so INT_MIN is reached exactly;
    // magnitude never exceeds the limit before a multiply, so the int64 arithmetic cannot
    // overflow.
    const std::int64_t limit = negative ? -std::int64_t{INT_MIN} : std::int64_t{INT_MAX};
    std::int64_t magnitude = 0;
    bool digits = false;
    bool saturated = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        digits = true;
        magnitude = magnitude * 10 + (t[i] - '0');
        if (magnitude > limit) {
            magnitude = limit;
            saturated = true;
        }
    }
    if (!digits) {
        setError(ConversionFailed);
        return 0;
    }
    if (saturated) setError(ConversionFailed);
    return static_cast<int>(negative ? -magnitude : magnitude);
}

std::string secondsText(std::int64_t milliseconds, int decimals) {
    if (decimals < 0) decimals = 3;
    // Beyond 18 decimals the digits are zeros only and the scaled fraction would overflow.
    if (decimals > 18) decimals = 18;
    const bool negative = milliseconds < 0;
    // The magnitude of INT64_MIN fits in 64 unsigned bits.
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(milliseconds)
                 : static_cast<std::uint64_t>(milliseconds);
    // Example: 1299 ms with 1 decimal gives seconds 1 and fraction 299, cut twice by ten to 2, and
    // the format %lld.%01lld prints 1.2; with 5 decimals 234 is scaled up to 23400.
    const auto seconds = static_cast<std::int64_t>(magnitude / 1000);
    auto fraction = static_cast<std::int64_t>(magnitude % 1000);
    for (int d = decimals; d < 3; ++d) fraction /= 10;
    for (int d = 3; d < decimals; ++d) fraction *= 10;

    char fmt[30];
    // With 0 decimals the fraction is 0 and the width is 0, which prints a single 0 and gives 1.0.
    std::snprintf(fmt, sizeof(fmt), "%s%%lld.%%0%dlld", negative ? "-" : "", decimals);
    return format(fmt, seconds, fraction);
}

}  // namespace NS_CORE
