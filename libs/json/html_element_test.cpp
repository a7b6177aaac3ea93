/*
 * Tests HtmlElement's appending, emptying and default style, HtmlTag's guard against a second
 * open, and htmlEscape on markup, plain and empty text.
 */
#include "html_element.h"

#include <gtest/gtest.h>

#include <string>

#include "core_assert.h"

namespace {

using NS_JSON::HtmlElement;
using NS_JSON::HtmlTag;

TEST(HtmlElementTest, AppendsBytesAndTakeTextEmptiesIt) {
    HtmlElement element;
    EXPECT_EQ(element.style(), 2);
    EXPECT_TRUE(element.list().empty());
    // The embedded '\0' shows that append copies by length and does not stop at a zero byte.
    const char bytes[] = {'a', '\0', 'b'};
    element.append(bytes, sizeof(bytes));
    element.append("<c>");
    EXPECT_EQ(element.takeText(), std::string("a\0b<c>", 6));
    // After takeText the element starts over, so the next append is the only content.
    EXPECT_EQ(element.text(), "");
    element.append("d");
    EXPECT_EQ(element.takeText(), "d");
}

TEST(HtmlElementTest, OpeningAnOpenTagIsReportedAndChangesNothing) {
    NS_CORE::AssertCapture capture;
    HtmlTag tag;
    EXPECT_TRUE(tag.openAs("table"));
    EXPECT_EQ(capture.count(), 0u);
    EXPECT_FALSE(tag.openAs("div"));
    ASSERT_EQ(capture.count(), 1u);
    // The captured report names the source "html_element", the file where the check was raised.
    EXPECT_EQ(capture.reports()[0].file, "html_element");
    EXPECT_EQ(tag.name, "table");
    tag.close();
    EXPECT_FALSE(tag.open);
    EXPECT_TRUE(tag.openAs("div"));
}

TEST(HtmlElementTest, EscapeCoversTheMarkupCharacters) {
    EXPECT_EQ(NS_JSON::htmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c&#39;");
    EXPECT_EQ(NS_JSON::htmlEscape("plain:12"), "plain:12");
    EXPECT_EQ(NS_JSON::htmlEscape(""), "");
}

}  // namespace
