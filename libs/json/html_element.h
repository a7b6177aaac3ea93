// Accumulates HTML text for the diagnostic pages. Text is appended as given: nothing is escaped
// and no line breaks are added.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

namespace NS_JSON {

class HtmlElement {
public:
    // Colour scheme of the tables written into the element (2 by default).
    static constexpr int kDefaultStyle = 2;

    HtmlElement() = default;

    void append(const char* bytes, std::size_t length);
    void append(std::string_view text) { append(text.data(), text.size()); }
    // The text written so far; the element is left empty.
    std::string takeText();

    const std::string& text() const { return d_text; }
    int style() const { return d_style; }
    void setStyle(int style) { d_style = style; }
    const std::list<std::string>& list() const { return d_list; }

private:
    std::list<std::string> d_list;
    std::string d_text;
    int d_style = kDefaultStyle;
};

// The open/closed state of one tag that a writer opens and later closes.
struct HtmlTag {
    bool open = false;
    std::string name;

    // Marks the tag open under the given name; opening an open tag is reported and changes
    // nothing. Answers whether the tag was opened.
    bool openAs(const char* tagName);
    void close() {
        open = false;
        name.clear();
    }
};

// Escapes the five characters that would otherwise be read as markup ("<", ">", "&", the two
// quotes), for texts whose content a caller chose.
std::string htmlEscape(std::string_view text);

}  // namespace NS_JSON
