/*
 * Checks HtmlTable's output byte for byte: each test writes inside a scope so the destructor
 * closes the table, then reads the element's text. Cases cover every setting, unset settings, the
 * colour schemes per element style, automatic cell kinds, row and cell colour rules, an unknown
 * row type, unescaped text, an empty table and two tables in one element.
 */
#include "html_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core_assert.h"

namespace {

using NS_JSON::HtmlElement;
using NS_JSON::HtmlTable;

TEST(HtmlTableTest, KernelStyleTableWithClass) {
    HtmlElement element;
    {
        HtmlTable table(&element);
        table.d_class = "stats";
        table.newRow(HtmlTable::HeaderRow);
        table.addHeaderCell("Id");
        table.addHeaderCell("Class");
        table.newRow(HtmlTable::DataRow);
        table.addIntCell(7);
        table.addTextCell("Timer");
    }
    // Style 2 gives the table "#f0f0f0" and the header row "#c8b8a1"; th cells in a header row and
    // the data row carry no colour.
    EXPECT_EQ(element.takeText(),
              "<table class=\"stats\" bgcolor='#f0f0f0'>"
              "<tr bgcolor='#c8b8a1'><th>Id</th><th>Class</th></tr>"
              "<tr><td>7</td><td>Timer</td></tr>"
              "</table>");
}

TEST(HtmlTableTest, EverySettingToExactOutput) {
    HtmlElement element;
    {
        HtmlTable table(&element);
        table.d_class = "c";
        table.d_style = "s:1";
        table.d_border = 2;
        table.d_frame = "box";
        table.d_cellspacing = 0;
        table.d_cellpadding = 3;
        // Both groups hold two bits: the earlier word of each group wins.
        table.d_table_align =
            HtmlTable::Left | HtmlTable::Right | HtmlTable::Top | HtmlTable::Bottom;
        table.d_width = "100%";
        table.d_cell_align = HtmlTable::Right | HtmlTable::Middle;
        table.d_font_color = "red";
        // A span cell before any row opens the table and a data row; 3 columns write colspan='3'.
        table.addSpanCell("wide", 3);
        // The extreme values show the full range goes through std::to_string unchanged.
        table.addInt64Cell(std::numeric_limits<std::int64_t>::min());
        table.addUInt64Cell(std::numeric_limits<std::uint64_t>::max());
        table.addIntCell(-5);
        // Two significant digits of 0.125; the expected cell text is "0.12".
        table.addTextCellf("%.2g", 0.125);
    }
    // Right|Middle gives these two words, and every td repeats them after its tag name.
    const std::string cell = " align='right' valign='middle'";
    // The table's align and valign sit between cellpadding and width, the order openTable writes
    // them in.
    EXPECT_EQ(element.takeText(),
              "<table class=\"c\" style=\"s:1\" border='2' frame='box' cellspacing='0' "
              "cellpadding='3' align='left' valign='top' width='100%' bgcolor='#f0f0f0'>"
              "<tr><td" +
                  cell +
                  " colspan='3'><font color=red>wide</font></td>"
                  "<td" +
                  cell +
                  "><font color=red>-9223372036854775808</font></td>"
                  "<td" +
                  cell +
                  "><font color=red>18446744073709551615</font></td>"
                  "<td" +
                  cell +
                  "><font color=red>-5</font></td>"
                  "<td" +
                  cell + "><font color=red>0.12</font></td></tr></table>");
}

TEST(HtmlTableTest, UnsetSettingsWriteNoAttribute) {
    HtmlElement element;
    // Style 0 has no scheme, so neither the table nor the header colour exists.
    element.setStyle(0);  // no colour scheme
    {
        HtmlTable table(&element);
        table.d_border = 0;        // only above 0 is written
        table.d_cellspacing = -1;  // only 0 or more
        // One column writes no colspan; only more than one does.
        table.addSpanCell("one", 1);
    }
    EXPECT_EQ(element.takeText(), "<table><tr><td>one</td></tr></table>");
}

TEST(HtmlTableTest, ColourSchemesByElementStyle) {
    const struct {
        int style;
        std::string expected;
    } cases[] = {
        {2, "<table bgcolor='#f0f0f0'><tr bgcolor='#c8b8a1'><th>h</th></tr></table>"},
        {3, "<table bgcolor='#f8f8ff'><tr bgcolor='#8888bb'><th>h</th></tr></table>"},
        // The header colour equals the table colour: header rows carry no bgcolor.
        {4, "<table bgcolor='#ffffff'><tr><th>h</th></tr></table>"},
        {1, "<table><tr><th>h</th></tr></table>"},
        {5, "<table><tr><th>h</th></tr></table>"},
    };
    // Each case uses a fresh element so the texts do not run together.
    for (const auto& c : cases) {
        HtmlElement element;
        element.setStyle(c.style);
        {
            HtmlTable table(&element);
            table.newRow(HtmlTable::HeaderRow);
            table.addTextCell("h");
        }
        EXPECT_EQ(element.takeText(), c.expected) << "style " << c.style;
    }
}

TEST(HtmlTableTest, AutomaticCellKindsAndTheirColours) {
    HtmlElement element;
    {
        HtmlTable table(&element);
        // A cell before any row opens a data row first.
        table.addTextCell("a");
        // A header cell in a data row carries the header colour.
        table.addHeaderCell("b");
        // The new header row closes the data row left open above.
        table.newRow(HtmlTable::HeaderRow);
        // A plain cell in a header row is a th cell without a colour.
        table.addTextCell("c");
        table.addHeaderCell("d");
    }
    EXPECT_EQ(element.takeText(),
              "<table bgcolor='#f0f0f0'>"
              "<tr><td>a</td><th bgcolor='#c8b8a1'>b</th></tr>"
              "<tr bgcolor='#c8b8a1'><th>c</th><th>d</th></tr></table>");
}

TEST(HtmlTableTest, RowAndCellColourSettings) {
    HtmlElement element;
    {
        HtmlTable table(&element);
        table.d_row_bgcolor = "#aaaaaa";
        table.d_cell_bgcolor = "#bbbbbb";
        table.newRow(HtmlTable::HeaderRow);  // the row colour wins over the header colour
        // In a header row the text cell becomes th; its colour "#bbbbbb" differs from the row's
        // "#aaaaaa", so it is written.
        table.addTextCell("x");
        table.d_cell_bgcolor = "#aaaaaa";  // equal to the row colour: not written
        table.addTextCell("y");
        table.d_row_bgcolor = "";
        table.d_cell_bgcolor = "#f0f0f0";  // equal to the table colour: not written
        // With no row colour a data row writes no bgcolor.
        table.newRow(HtmlTable::DataRow);
        table.addTextCell("z");
    }
    EXPECT_EQ(element.takeText(),
              "<table bgcolor='#f0f0f0'>"
              "<tr bgcolor='#aaaaaa'><th bgcolor='#bbbbbb'>x</th><th>y</th></tr>"
              "<tr><td>z</td></tr></table>");
}

TEST(HtmlTableTest, DataCellInAnOtherRowTypeTakesTheTableColour) {
    HtmlElement element;
    {
        HtmlTable table(&element);
        table.newRow(7);  // neither data nor header: no row colour, cells are td
        // The td gets the table colour because its row type is not DataRow, even though the table
        // already has that colour.
        table.addTextCell("v");
    }
    EXPECT_EQ(element.takeText(),
              "<table bgcolor='#f0f0f0'><tr><td bgcolor='#f0f0f0'>v</td></tr></table>");
}

TEST(HtmlTableTest, TextIsWrittenUnchangedAndEmptyTableWritesNothing) {
    HtmlElement element;
    { HtmlTable table(&element); }
    // text() leaves the element as it is, so the second table starts from an empty element.
    EXPECT_EQ(element.text(), "");
    {
        HtmlTable table(&element);
        // The "<" and "&" stay as given; callers escape with htmlEscape when needed.
        table.addTextCell("a<b & c");
    }
    EXPECT_EQ(element.takeText(), "<table bgcolor='#f0f0f0'><tr><td>a<b & c</td></tr></table>");
}

TEST(HtmlTableTest, SecondTableIntoTheSameElementAppends) {
    // No check is reported because each table owns its tag state, so the second table's opening
    // does not see the first as open.
    NS_CORE::AssertCapture capture;
    HtmlElement element;
    element.setStyle(0);
    {
        HtmlTable first(&element);
        first.addIntCell(1);
    }
    {
        HtmlTable second(&element);
        second.addIntCell(2);
    }
    EXPECT_EQ(element.takeText(),
              "<table><tr><td>1</td></tr></table><table><tr><td>2</td></tr></table>");
    EXPECT_EQ(capture.count(), 0u);
}

}  // namespace
