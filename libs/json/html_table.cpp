/*
 * Writes an HTML table as text into an HtmlElement: newRow opens the table when none is open, a
 * cell opens a data row when none is open, each new cell or row first closes the open one, and the
 * destructor closes the last row and the table. The table and header colours come from a scheme
 * chosen by the element's style, and a bgcolor attribute is left out wherever it would repeat the
 * colour around it. Alignment bits become one align and one valign word. All attributes are
 * written in a fixed order that the tests compare byte for byte.
 */
#include "html_table.h"

#include <string>

#include "core_assert.h"

namespace NS_JSON {

namespace {

struct Scheme {
    const char* table;
    const char* header;
};

// Only styles 2, 3 and 4 have colours; any other style gives empty colours, so no bgcolor is
// written unless a caller sets one.
Scheme schemeOf(int style) {
    switch (style) {
        case 2:
            return {"#f0f0f0", "#c8b8a1"};
        case 3:
            return {"#f8f8ff", "#8888bb"};
        case 4:
            return {"#ffffff", "#ffffff"};
        default:
            return {"", ""};
    }
}

// Checks run Center, Left, Right, so Left|Right gives "left"; no bit of the group gives no
// attribute.
const char* horizontalWord(std::int32_t bits) {
    if (bits & HtmlTable::Center) return "center";
    if (bits & HtmlTable::Left) return "left";
    if (bits & HtmlTable::Right) return "right";
    return nullptr;
}

const char* verticalWord(std::int32_t bits) {
    if (bits & HtmlTable::Middle) return "middle";
    if (bits & HtmlTable::Top) return "top";
    if (bits & HtmlTable::Bottom) return "bottom";
    return nullptr;
}

// Values are wrapped in single quotes and are not escaped.
std::string quotedAttribute(const char* name, const std::string& value) {
    return std::string(" ") + name + "='" + value + "'";
}

}  // namespace

// The colours are copied once here; a later setStyle on the element does not change this table.
HtmlTable::HtmlTable(HtmlElement* output) : d_output(output) {
    const Scheme scheme = schemeOf(output->style());
    d_bgcolor = scheme.table;
    d_header_bgcolor = scheme.header;
}

HtmlTable::~HtmlTable() {
    // closeRow also closes an open cell; the closing table tag is written only if a row ever
    // opened the table.
    closeRow();
    if (d_tag.open) {
        write("</" + d_tag.name + ">");
        d_tag.close();
    }
}

void HtmlTable::writeAlign(std::int32_t bits) {
    if (const char* word = horizontalWord(bits)) write(quotedAttribute("align", word));
    if (const char* word = verticalWord(bits)) write(quotedAttribute("valign", word));
}

void HtmlTable::openTable() {
    // newRow calls this only while no tag is open, so the check only fires on a second opening of
    // this writer's tag.
    if (d_tag.open) {
        CHECKF("");
        return;
    }
    std::string tag = "<table";
    if (!d_class.empty()) tag += " class=\"" + d_class + "\"";
    if (!d_style.empty()) tag += " style=\"" + d_style + "\"";
    // Defaults of -1 write nothing: border appears only above 0, spacing and padding at 0 or more.
    if (d_border > 0) tag += quotedAttribute("border", std::to_string(d_border));
    if (!d_frame.empty()) tag += quotedAttribute("frame", d_frame);
    if (d_cellspacing >= 0) tag += quotedAttribute("cellspacing", std::to_string(d_cellspacing));
    if (d_cellpadding >= 0) tag += quotedAttribute("cellpadding", std::to_string(d_cellpadding));
    write(tag);
    writeAlign(d_table_align);
    tag.clear();
    if (!d_width.empty()) tag += quotedAttribute("width", d_width);
    if (!d_bgcolor.empty()) tag += quotedAttribute("bgcolor", d_bgcolor);
    tag += ">";
    write(tag);
    d_tag.openAs("table");
}

void HtmlTable::newRow(std::int32_t rowType) {
    if (!d_tag.open) openTable();
    closeRow();
    std::string tag = "<tr";
    const std::string& colour =
        (rowType != HeaderRow || !d_row_bgcolor.empty()) ? d_row_bgcolor : d_header_bgcolor;
    if (!colour.empty() && colour != d_bgcolor) tag += quotedAttribute("bgcolor", colour);
    tag += ">";
    write(tag);
    d_row_open = true;
    d_row_type = rowType;
}

void HtmlTable::openCell(std::int32_t kind, std::int32_t columns, std::string_view width) {
    if (!d_row_open) newRow(DataRow);
    if (d_cell_open) closeCell();
    // An automatic cell follows its row: th in a header row, td in a data row or any other row
    // type.
    if (kind == AutoCell) kind = d_row_type == HeaderRow ? HeaderCell : DataCell;
    d_cell_kind = kind;
    std::string tag = kind == HeaderCell ? "<th" : "<td";

    std::string colour;
    // An explicit cell colour is written unless it equals the row colour, or the table colour when
    // no row colour is set; otherwise a th outside a header row gets the header colour and a td
    // outside a data row gets the table colour.
    if (!d_cell_bgcolor.empty()) {
        const std::string& around = !d_row_bgcolor.empty() ? d_row_bgcolor : d_bgcolor;
        if (d_cell_bgcolor != around) colour = d_cell_bgcolor;
    } else if (kind == HeaderCell && d_row_type != HeaderRow) {
        colour = d_header_bgcolor;
    } else if (kind != HeaderCell && d_row_type != DataRow) {
        colour = d_bgcolor;
    }
    if (!colour.empty()) tag += quotedAttribute("bgcolor", colour);
    write(tag);
    writeAlign(d_cell_align);
    tag.clear();
    if (!width.empty()) tag += quotedAttribute("width", std::string(width));
    if (columns > 1) tag += quotedAttribute("colspan", std::to_string(columns));
    tag += ">";
    // closeCell writes the matching closing font tag from the same setting.
    if (!d_font_color.empty()) tag += "<font color=" + d_font_color + ">";
    write(tag);
    d_cell_open = true;
}

void HtmlTable::closeCell() {
    if (!d_cell_open) return;
    if (!d_font_color.empty()) write("</font>");
    write(d_cell_kind == HeaderCell ? "</th>" : "</td>");
    d_cell_open = false;
    // The kind is reset so the next close of an already closed cell cannot write a stale tag.
    d_cell_kind = DataCell;
}

void HtmlTable::closeRow() {
    if (!d_row_open) return;
    closeCell();
    write("</tr>");
    d_row_open = false;
    d_row_type = DataRow;
}

void HtmlTable::addTextCell(const char* text, std::size_t length) {
    openCell(AutoCell, 1, {});
    // The text goes straight into the element, unescaped.
    d_output->append(text, length);
    closeCell();
}

void HtmlTable::addHeaderCell(const char* text, std::size_t length) {
    openCell(HeaderCell, 1, {});
    d_output->append(text, length);
    closeCell();
}

void HtmlTable::addSpanCell(const char* text, std::size_t length, std::int32_t columns) {
    openCell(AutoCell, columns, {});
    d_output->append(text, length);
    closeCell();
}

void HtmlTable::addIntCell(std::int32_t value) { addTextCell(std::to_string(value)); }

void HtmlTable::addInt64Cell(std::int64_t value) { addTextCell(std::to_string(value)); }

void HtmlTable::addUInt64Cell(std::uint64_t value) { addTextCell(std::to_string(value)); }

}  // namespace NS_JSON
