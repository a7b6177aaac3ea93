// Splits a text into tokens at separator characters, with an optional quote character that
// protects separators; and the seconds text of a millisecond count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace NS_CORE {

class Tokens {
public:
    enum Error { NoError = 0, ConversionFailed = 1, IndexOutOfRange = 2 };

    explicit Tokens(const char* separators);
    Tokens(const char* separators, const char* text, int length);

    void setSeparators(const char* separators);
    void setQuote(char quote);  // NUL: no quoting
    void setSkipEmpty(bool skip);

    // Replaces the tokens by those of the text's length bytes (NUL bytes included). A token is
    // always a contiguous run of the text: only a leading and a final quote are left out. A
    // null text changes nothing.
    void split(const char* text, int length);

    int count() const;
    // The token, or the shared empty text when the index is out of range.
    const std::string& token(unsigned index) const;
    // The token read as a decimal int ("%d": leading blanks, optional sign, digits up to the
    // first other character). No digits: 0 and error 1. A value beyond int saturates and sets
    // error 1. An index out of range: 0 and error 2. The first error stays until the next split.
    int getInt(unsigned index);
    int error() const { return d_error; }

private:
    void setError(int error);
    bool isSeparator(char c) const;
    void store(const char* start, std::size_t count);

    std::vector<char> d_separators;
    std::vector<std::string> d_tokens;
    char d_quote = '\0';
    bool d_skip_empty = true;
    int d_error = NoError;
};

// The milliseconds as seconds with the given number of decimals, truncated (a negative count
// means 3): 1234 ms with 2 gives "1.23", with 0 gives "1.0".
std::string secondsText(std::int64_t milliseconds, int decimals);

}  // namespace NS_CORE
