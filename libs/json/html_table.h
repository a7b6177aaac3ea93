// Writes one HTML table into an HtmlElement: the table, its rows and cells are opened on demand
// and whatever is still open is closed when the writer goes. Cell text is written unchanged:
// callers that show texts chosen by someone else escape them first (htmlEscape).
//
// The settings (the public d_ members) are assigned before the first row; the two table
// colours start from the element's colour scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core_varargs.h"
#include "html_element.h"

namespace NS_JSON {

class HtmlTable {
public:
    enum RowType : std::int32_t { DataRow = 0, HeaderRow = 1 };
    enum CellKind : std::int32_t { AutoCell = 0, DataCell = 1, HeaderCell = 2 };
    // Alignment bits; in each group the first set bit in this order wins.
    enum Align : std::int32_t {
        Center = 1,
        Left = 2,
        Right = 4,
        Middle = 16,
        Top = 32,
        Bottom = 64,
    };

    explicit HtmlTable(HtmlElement* output);
    HtmlTable(const HtmlTable&) = delete;
    HtmlTable& operator=(const HtmlTable&) = delete;
    ~HtmlTable();  // closes what is open; a table without rows writes nothing

    void newRow(std::int32_t rowType);
    void addTextCell(const char* text, std::size_t length);
    void addTextCell(std::string_view text) { addTextCell(text.data(), text.size()); }
    void addHeaderCell(const char* text, std::size_t length);
    void addHeaderCell(std::string_view text) { addHeaderCell(text.data(), text.size()); }
    void addSpanCell(const char* text, std::size_t length, std::int32_t columns);
    void addSpanCell(std::string_view text, std::int32_t columns) {
        addSpanCell(text.data(), text.size(), columns);
    }
    void addIntCell(std::int32_t value);
    void addInt64Cell(std::int64_t value);
    void addUInt64Cell(std::uint64_t value);
    // The value through the core formatter ("%.2g" with a double, for instance), as one cell.
    template <class T>
    void addTextCellf(const char* format, const T& value) {
        addTextCell(NS_CORE::format(format, value));
    }

    bool tagOpen() const { return d_tag.open; }
    bool rowOpen() const { return d_row_open; }

    std::int32_t d_border = -1;
    std::string d_frame;
    std::int32_t d_cellspacing = -1;
    std::int32_t d_cellpadding = -1;
    std::int32_t d_table_align = 0;
    std::string d_width;
    std::int32_t d_cell_align = 0;
    std::string d_bgcolor;
    std::string d_header_bgcolor;
    std::string d_row_bgcolor;
    std::string d_cell_bgcolor;
    std::string d_font_color;
    std::string d_class;
    std::string d_style;

private:
    void openTable();
    void openCell(std::int32_t kind, std::int32_t columns, std::string_view width);
    void closeCell();
    void closeRow();
    void write(std::string_view text) { d_output->append(text); }
    void writeAlign(std::int32_t bits);

    HtmlElement* d_output;
    HtmlTag d_tag;
    bool d_row_open = false;
    std::int32_t d_row_type = DataRow;
    bool d_cell_open = false;
    std::int32_t d_cell_kind = DataCell;
};

}  // namespace NS_JSON
