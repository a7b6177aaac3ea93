/*
 * Implements the element's byte buffer, the open/closed guard of an HtmlTag and the markup escape;
 * HtmlTable writes through the first two.
 */
#include "html_element.h"

#include <utility>

#include "core_assert.h"

namespace NS_JSON {

void HtmlElement::append(const char* bytes, std::size_t length) {
    // An empty append returns before bytes is used, so a null pointer with length 0 is never read.
    if (length == 0) return;
    d_text.append(bytes, length);
}

std::string HtmlElement::takeText() {
    std::string out = std::move(d_text);
    // A moved-from string is valid but unspecified, so the clear is what makes text() read empty
    // afterwards.
    d_text.clear();
    return out;
}

bool HtmlTag::openAs(const char* tagName) {
    // A second open is reported and the first name stays, which HtmlTable's destructor uses to
    // write the closing tag.
    if (open) {
        CHECKF("");
        return false;
    }
    open = true;
    name = tagName;
    return true;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    // The reserve is only a lower bound: each escaped character adds up to five bytes, so "a<b"
    // grows from 3 to 6.
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

}  // namespace NS_JSON
