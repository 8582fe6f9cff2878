#include "core/text/text_table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/text/text_utils.hpp"

// ---------------------------------------------------------------- TextTable

TextTable::TextTable(std::vector<std::string> columns) {
    columns_.reserve(columns.size());
    for (auto& c : columns)
        if (!has_column(c)) columns_.push_back(std::move(c));
}

std::optional<std::size_t> TextTable::column_index(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i] == name) return i;
    return std::nullopt;
}

std::size_t TextTable::add_column(const std::string& name, const std::string& fill) {
    if (auto idx = column_index(name)) return *idx;
    columns_.push_back(name);
    for (auto& r : rows_) r.push_back(fill);
    return columns_.size() - 1;
}

const std::string& TextTable::get(std::size_t row, std::string_view column) const {
    static const std::string empty;
    auto idx = column_index(column);
    return idx ? rows_[row][*idx] : empty;
}

void TextTable::set(std::size_t row, std::string_view column, std::string value) {
    auto idx = column_index(column);
    std::size_t c = idx ? *idx : add_column(std::string(column));
    rows_[row][c] = std::move(value);
}

std::size_t TextTable::add_extra_column() { return add_column(text_table::next_extra_column(*this)); }

std::size_t TextTable::add_row(Row cells) {
    while (cells.size() > columns_.size()) add_extra_column();
    if (cells.size() < columns_.size()) cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
    return rows_.size() - 1;
}

std::size_t TextTable::add_named_row(const NamedCells& cells) {
    Row row(columns_.size());
    for (const auto& [name, value] : cells) {
        auto idx = column_index(name);
        std::size_t c = idx ? *idx : add_column(name);
        if (row.size() < columns_.size()) row.resize(columns_.size());
        row[c] = value;
    }
    rows_.push_back(std::move(row));
    return rows_.size() - 1;
}

std::size_t TextTable::add_named_row(const Record& cells) {
    return add_named_row(NamedCells(cells.begin(), cells.end()));
}

void TextTable::append_table(const TextTable& other) {
    std::vector<std::size_t> target;
    target.reserve(other.columns_.size());
    for (const auto& name : other.columns_) target.push_back(add_column(name));
    rows_.reserve(rows_.size() + other.rows_.size());
    for (const auto& src : other.rows_) {
        Row row(columns_.size());
        for (std::size_t c = 0; c < src.size(); ++c) row[target[c]] = src[c];
        rows_.push_back(std::move(row));
    }
}

std::size_t TextTable::drop_rows(std::vector<std::size_t> positions) {
    std::vector<char> gone(rows_.size(), 0);
    std::size_t count = 0;
    for (std::size_t p : positions) {
        if (p < rows_.size() && !gone[p]) {
            gone[p] = 1;
            ++count;
        }
    }
    if (count == 0) return 0;
    std::size_t w = 0;
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (gone[r]) continue;
        if (w != r) rows_[w] = std::move(rows_[r]);
        ++w;
    }
    rows_.resize(w);
    return count;
}

Record TextTable::record(std::size_t row) const {
    Record out;
    for (std::size_t c = 0; c < columns_.size(); ++c) out.emplace(columns_[c], rows_[row][c]);
    return out;
}

// ---------------------------------------------------------------- helpers

namespace text_table {

TextTable stack(std::span<const TextTable> parts) {
    std::vector<std::string> names;
    std::unordered_map<std::string, std::size_t> where;
    std::size_t total = 0;
    for (const auto& t : parts) {
        total += t.row_count();
        for (const auto& c : t.columns())
            if (where.emplace(c, names.size()).second) names.push_back(c);
    }
    TextTable out(names);
    out.reserve_rows(total);
    for (const auto& t : parts) {
        std::vector<std::size_t> target;
        target.reserve(t.column_count());
        for (const auto& c : t.columns()) target.push_back(where.at(c));
        for (const auto& src : t.rows()) {
            TextTable::Row row(names.size());
            for (std::size_t c = 0; c < src.size(); ++c) row[target[c]] = src[c];
            out.add_row(std::move(row));
        }
    }
    return out;
}

std::string next_extra_column(const TextTable& table) {
    for (std::size_t k = 1;; ++k) {
        std::string name = "_EXTRA_" + std::to_string(k);
        if (!table.has_column(name)) return name;
    }
}

// ---------------------------------------------------------------- decoding

std::string_view encoding_name(Encoding e) {
    switch (e) {
        case Encoding::Utf8: return "utf-8";
        case Encoding::Utf8Sig: return "utf-8-sig";
        case Encoding::Latin1: return "latin-1";
    }
    return "utf-8";
}

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// UTF-8 validity with a fast path over ASCII runs (store files are mostly ASCII).
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < len) return false;
        for (int k = 1; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        p += len;
    }
    return true;
}

}  // namespace

std::optional<std::string_view> utf8_text(std::string_view bytes) {
    if (bytes.substr(0, BOM.size()) == BOM) bytes.remove_prefix(BOM.size());
    if (!valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

namespace {

// Latin-1 line by line: a line that is valid UTF-8 keeps its text, so UTF-8 lines
// appended to a Latin-1 file (or a Latin-1 line typed into a UTF-8 one) are not
// turned into two characters per accent; a byte-order mark is dropped.
std::string latin1_lines(std::string_view bytes) {
    if (bytes.substr(0, BOM.size()) == BOM) bytes.remove_prefix(BOM.size());
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view line = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
        if (valid_utf8(line)) out.append(line);
        else out += text::latin1_to_utf8(line);
        bytes.remove_prefix(line.size());
    }
    return out;
}

}  // namespace

std::optional<std::string> decode(std::string_view bytes, Encoding encoding) {
    if (encoding == Encoding::Latin1) return latin1_lines(bytes);
    auto text = utf8_text(bytes);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// ---------------------------------------------------------------- parsing

namespace {

bool is_field_end(char c) { return c == ',' || c == '\n' || c == '\r'; }

std::size_t plain_field_end(std::string_view s, std::size_t i) {
    while (i < s.size() && !is_field_end(s[i])) ++i;
    return i;
}

// Empty names become "Unnamed: <position>", repeated ones "<name>.1", "<name>.2", ...
std::vector<std::string> unique_names(std::vector<std::string> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].empty()) names[i] = "Unnamed: " + std::to_string(i);
    std::unordered_set<std::string> seen;
    for (auto& name : names) {
        if (seen.count(name)) {
            std::size_t k = 1;
            while (seen.count(name + "." + std::to_string(k))) ++k;
            name += "." + std::to_string(k);
        }
        seen.insert(name);
    }
    return names;
}

}  // namespace

ParseResult parse(std::string_view s, const ParseOptions& options) {
    ParseResult res;
    const bool tolerant = options.parser == Parser::Tolerant;
    const BadLines bad = options.bad_lines.value_or(tolerant ? BadLines::Keep : BadLines::Error);
    const std::size_t n = s.size();
    std::size_t i = 0, line = 1, width = 0, data_rows = 0;
    bool have_header = false;

    if (options.max_rows != 0u) {
        std::size_t lines = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
        res.table.reserve_rows(options.max_rows ? std::min(lines, *options.max_rows) : lines);
    }

    while (i < n) {
        // Empty lines between records are skipped.
        if (s[i] == '\n') {
            ++i;
            ++line;
            continue;
        }
        if (s[i] == '\r') {
            ++i;
            if (i < n && s[i] == '\n') ++i;
            ++line;
            continue;
        }
        const std::size_t record_line = line;
        TextTable::Row row;
        row.reserve(have_header ? width : 16);
        for (;;) {
            std::string field;
            bool plain = true;  // no quoted field: the cell is a plain slice of the text
            if (i < n && s[i] == '"') {
                std::size_t j = i + 1, newlines = 0;
                bool closed = false;
                while (j < n) {
                    std::size_t q = s.find('"', j);
                    if (q == std::string_view::npos) break;
                    std::string_view chunk = s.substr(j, q - j);
                    newlines += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
                    field.append(chunk);
                    if (q + 1 < n && s[q + 1] == '"') {
                        field.push_back('"');
                        j = q + 2;
                        continue;
                    }
                    j = q + 1;
                    closed = true;
                    break;
                }
                if (closed) {
                    plain = false;
                    line += newlines;
                    // Characters between the closing quote and the comma belong to the field.
                    std::size_t k = plain_field_end(s, j);
                    field.append(s.substr(j, k - j));
                    i = k;
                } else if (!tolerant) {
                    res.error = "aspas sem fechamento no campo iniciado na linha " + std::to_string(line);
                    return res;
                } else {
                    field.clear();  // the quote is a plain character of its line
                }
            }
            if (plain) {
                std::size_t k = plain_field_end(s, i);
                row.emplace_back(s.substr(i, k - i));
                i = k;
            } else {
                row.push_back(std::move(field));
            }
            if (i < n && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < n) {
                if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;
                ++i;
                ++line;
            }
            break;
        }

        if (!have_header) {
            res.table = TextTable(unique_names(std::move(row)));
            width = res.table.column_count();
            have_header = true;
            if (options.max_rows == 0u) break;
            continue;
        }
        if (row.size() > width) {
            if (bad == BadLines::Error) {
                res.error = "a linha " + std::to_string(record_line) + " tem " + std::to_string(row.size()) +
                            " campos; o cabeçalho tem " + std::to_string(width);
                res.table = TextTable();
                return res;
            }
            res.long_lines.push_back(record_line);
            if (bad == BadLines::Skip) continue;
        }
        res.table.add_row(std::move(row));
        if (options.max_rows && ++data_rows >= *options.max_rows) break;
    }
    res.ok = true;
    return res;
}

std::optional<std::size_t> first_record_length(std::string_view s) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n && (s[i] == '\n' || s[i] == '\r')) ++i;  // leading empty lines
    if (i == n) return std::nullopt;
    bool field_start = true;
    while (i < n) {
        char c = s[i];
        if (field_start && c == '"') {
            std::size_t j = i + 1;
            for (;;) {
                std::size_t q = s.find('"', j);
                if (q == std::string_view::npos) return std::nullopt;
                if (q + 1 < n && s[q + 1] == '"') {
                    j = q + 2;
                    continue;
                }
                if (q + 1 == n) return std::nullopt;  // a doubled quote may follow
                i = q + 1;
                break;
            }
            field_start = false;
            continue;
        }
        if (c == ',') {
            field_start = true;
            ++i;
            continue;
        }
        if (c == '\n') return i + 1;
        if (c == '\r') {
            if (i + 1 == n) return std::nullopt;  // an LF may follow
            return s[i + 1] == '\n' ? i + 2 : i + 1;
        }
        field_start = false;
        ++i;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- writing

namespace {

void append_cell(std::string& out, const std::string& cell) {
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        out += cell;
        return;
    }
    out += '"';
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

void append_csv_line(std::string& out, std::span<const std::string> cells) {
    if (cells.size() == 1 && cells[0].empty()) {
        out += "\"\"";
    } else {
        for (std::size_t c = 0; c < cells.size(); ++c) {
            if (c) out += ',';
            append_cell(out, cells[c]);
        }
    }
    out += LINE_END;
}

std::string to_csv(const TextTable& table) {
    if (table.column_count() == 0) return {};
    std::size_t size = 0;
    for (const auto& c : table.columns()) size += c.size() + 1;
    for (const auto& r : table.rows())
        for (const auto& c : r) size += c.size() + 1;
    size += (table.row_count() + 1) * LINE_END.size();
    std::string out;
    out.reserve(size + size / 64);
    append_csv_line(out, table.columns());
    for (const auto& r : table.rows()) append_csv_line(out, r);
    return out;
}

}  // namespace text_table
