/*
 * Writes record rows as a JSON array, from a CSV file or from a table in memory. For a file,
 * Source reads growing chunks, Cursor cuts them into cells that mostly point into its buffer, and
 * append_file_rows filters each record and writes it before asking for the next, since that call
 * invalidates the cells. For a table, today_rows can choose row numbers first and shape_table
 * fills in the origin columns, filters and writes. Both paths append to a JsonRows, which may pass
 * finished stretches to a gzip stream at row ends, so written text must never be altered.
 */
#include "server/services/floor/feed_rows.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "core/text/text_utils.hpp"
#include "server/services/floor/feed_cache.hpp"
#include "server/services/floor/floor_common.hpp"
#include "store/records/db_curral.hpp"

namespace server::floor::feed_rows {

namespace {

// The padding matters because dates are compared as text: 7 becomes "07".
std::string two(int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return b;
}

// Fixed ASCII blanks: std::isspace depends on the locale and is undefined for negative char
// values, which bytes beyond ASCII can be.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A store file read piece by piece as the rows are taken, so a read that
// stops at its limit reads little more than the rows it served.
class Source {
public:
    // A missing path or a directory leaves the handle null, which open() reports; the error_code
    // form keeps the check from throwing.
    explicit Source(const fs::path& path) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return;
        // A file that cannot be opened is tried once more.
        for (int attempt = 0; attempt < 2 && !f_; ++attempt) f_ = std::fopen(path.c_str(), "rb");
    }
    ~Source() {
        if (f_) std::fclose(f_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    bool open() const { return f_ != nullptr; }
    std::size_t file_size() const {
        // Asks the open handle, not the path, so the size belongs to the file being read even if
        // the path is replaced meanwhile.
        struct stat st {};
        return f_ && ::fstat(::fileno(f_), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
    }
    bool eof() const { return eof_; }
    std::string& buffer() { return buf_; }
    // Reads the next piece onto the end of the buffer; false at the end of the
    // file (or on a read error, which ends the rows there).
    bool more() {
        if (!f_ || eof_) return false;
        const std::size_t want = next_;
        // Chunks grow from 64 KiB by doubling up to 4 MiB: a small limit reads little, a large
        // file needs few calls.
        next_ = std::min<std::size_t>(next_ * 2, 4u << 20);
        const std::size_t old = buf_.size();
        // Resizing may move the buffer, so views into it do not survive this call.
        buf_.resize(old + want);
        const std::size_t n = std::fread(buf_.data() + old, 1, want, f_);
        buf_.resize(old + n);
        // A short read marks the end. A file that ends exactly on a chunk border is noticed one
        // call later, when nothing comes back.
        if (n < want) eof_ = true;
        return n > 0;
    }
    // Drops the first `count` bytes, already consumed.
    void drop(std::size_t count) { buf_.erase(0, count); }

private:
    std::FILE* f_ = nullptr;
    std::string buf_;
    std::size_t next_ = 64u * 1024;
    bool eof_ = false;
};

// CSV records of a source one at a time: comma-separated, fields in double
// quotes may hold commas, quotes (doubled) and line breaks; empty lines are
// skipped; a quote that never closes takes the rest of the file. A cell that
// is not valid UTF-8 is read as Latin-1.
class Cursor {
public:
    explicit Cursor(Source& source) : src_(source) {}

    // The next record's cells (views valid until the next call); false at the end.
    bool next(std::vector<std::string_view>& out) {
        // Each round parses a whole record from its start. When the buffer runs out, the half-read
        // cells are discarded, more is read and the record is parsed afresh.
        while (true) {
            const std::size_t start = pos_;
            if (parse()) break;
            // The record runs past what was read: read on and parse it again.
            pos_ = start;
            // Consumed bytes are dropped only when they exceed 1 MiB and half the buffer, so each
            // move shifts less than it frees: at 3 MiB of 5, 2 MiB move. It happens here because
            // no cell of the current record is in use yet.
            if (start > (1u << 20) && start * 2 > src_.buffer().size()) {
                src_.drop(start);
                pos_ = 0;
            }
            // If bytes remain when the file ends, the loop runs once more and the parser, now
            // knowing there is no more, accepts the unfinished last record.
            if (!src_.more() && src_.eof() && pos_ >= src_.buffer().size()) return false;
        }
        // A record always has at least one cell, so none means only line ends or nothing were
        // left.
        if (cells_.empty()) return false;
        const std::string& b = src_.buffer();
        // A UTF-8 byte order mark would otherwise become part of the first column's name.
        if (first_ && !cells_.empty() && b.compare(cells_[0].off, 3, "\xEF\xBB\xBF") == 0) {
            cells_[0].off += 3;
            cells_[0].n -= 3;
        }
        first_ = false;
        out.clear();
        for (auto& c : cells_) {
            std::string_view v =
                c.owned >= 0 ? std::string_view(scratch_[c.owned]) : std::string_view(b).substr(c.off, c.n);
            // The check runs only where bytes beyond ASCII are possible. Quoted cells are always
            // checked, as their contents are not classified while parsing.
            if (c.high && !valid_utf8(v)) {
                scratch(text::latin1_to_utf8(v));
                c.owned = static_cast<int>(used_ - 1);
                v = scratch_[c.owned];
            }
            out.push_back(v);
        }
        return true;
    }

private:
    // Keeps offsets into the buffer, so a plain cell costs no copy. Text of its own is needed only
    // when quotes were doubled or characters follow the closing quote.
    struct Cell {
        std::size_t off = 0, n = 0;
        int owned = -1;    // index into scratch_, -1 for bytes of the buffer
        bool high = true;  // may hold bytes beyond ASCII (to be checked)
    };

    // 1: ends an unquoted cell; 2: a byte beyond ASCII; 0: any other.
    static constexpr auto kClass = [] {
        // The double quote is an ordinary character here, since it opens a quoted field only as
        // the first character.
        std::array<unsigned char, 256> c{};
        c[','] = c['\r'] = c['\n'] = 1;
        for (int i = 0x80; i < 256; ++i) c[i] = 2;
        return c;
    }();

    // Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF); the
    // common all-ASCII cell costs one pass.
    static bool valid_utf8(std::string_view v) {
        const auto* p = reinterpret_cast<const unsigned char*>(v.data());
        const auto* end = p + v.size();
        while (p < end) {
            const unsigned c = *p;
            if (c < 0x80) {
                ++p;
                continue;
            }
            int len;
            // The smallest code point that needs this length; a smaller result is an overlong
            // form, such as C0 80 for zero.
            unsigned min;
            if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
            else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
            else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
            else return false;
            if (end - p < len) return false;
            // The mask keeps the lead byte's payload: for C3 A9 it is 0x1F, giving 3, then 3 * 64
            // + 0x29 = 233, "é". A lone Latin-1 E9 before a letter fails the continuation test
            // below instead.
            unsigned cp = c & (0x7F >> len);
            for (int i = 1; i < len; ++i) {
                if ((p[i] & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (p[i] & 0x3F);
            }
            if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            p += len;
        }
        return true;
    }

    void scratch(std::string value) {
        if (used_ == scratch_.size()) scratch_.emplace_back();
        scratch_[used_++] = std::move(value);
    }

    // True with the record's cells (none at the end of the file); false when
    // the buffer ends before the record does and the file has more.
    bool parse() {
        const std::string& t = src_.buffer();
        const std::size_t n = t.size();
        // Decides what running out of bytes means: with more to come the record is incomplete, at
        // the end of the file it is complete as it stands.
        const bool eof = src_.eof();
        while (pos_ < n && (t[pos_] == '\r' || t[pos_] == '\n')) ++pos_;
        cells_.clear();
        used_ = 0;
        if (pos_ >= n) return eof;
        while (true) {
            if (!read_field(t, eof)) return false;
            // A comma always opens another field, even an empty one: "a,,b" gives three cells and
            // "a," at the end of the file gives two.
            if (pos_ < n && t[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ >= n && !eof) return false;  // the line end may follow
            // A line may end in "\r\n", "\n" or a lone "\r".
            if (pos_ < n && t[pos_] == '\r') ++pos_;
            if (pos_ >= n && !eof) return false;  // its "\n" may follow
            if (pos_ < n && t[pos_] == '\n') ++pos_;
            return true;
        }
    }

    bool read_field(const std::string& t, bool eof) {
        const std::size_t n = t.size();
        if (pos_ < n && t[pos_] == '"') {
            ++pos_;
            const std::size_t start = pos_;
            bool doubled = false;
            // Stays at the end of the buffer when the quote never closes, so the field takes
            // everything that is left.
            std::size_t end = n;
            while (true) {
                const void* q = pos_ < n ? std::memchr(t.data() + pos_, '"', n - pos_) : nullptr;
                if (!q) {
                    if (!eof) return false;
                    pos_ = n;
                    break;
                }
                const std::size_t at = static_cast<const char*>(q) - t.data();
                if (at + 1 >= n && !eof) return false;  // a doubled quote may follow
                if (at + 1 < n && t[at + 1] == '"') {
                    doubled = true;
                    pos_ = at + 2;
                    continue;
                }
                end = at;
                pos_ = at + 1;
                break;
            }
            // Characters after the closing quote belong to the field too.
            const std::size_t tail = pos_;
            while (pos_ < n && t[pos_] != ',' && t[pos_] != '\r' && t[pos_] != '\n') ++pos_;
            if (pos_ >= n && !eof) return false;
            // Common case: the bytes between the quotes are already the value and can be served
            // from the buffer.
            if (!doubled && pos_ == tail) {
                cells_.push_back({start, end - start, -1, true});
                return true;
            }
            // Example: "a""b" has the inner text a""b and becomes a"b, while "ab"cd becomes abcd.
            std::string inner = t.substr(start, end - start);
            std::string value = doubled ? text::replace_all(std::move(inner), "\"\"", "\"") : std::move(inner);
            value.append(t, tail, pos_ - tail);
            scratch(std::move(value));
            cells_.push_back({0, 0, static_cast<int>(used_ - 1), true});
            return true;
        }
        const std::size_t start = pos_;
        const auto* d = reinterpret_cast<const unsigned char*>(t.data());
        bool high = false;
        while (pos_ < n) {
            const unsigned char k = kClass[d[pos_]];
            if (k == 1) break;
            high |= k == 2;
            ++pos_;
        }
        // The field may go on in the next chunk, so it is not accepted at the buffer's end unless
        // the file ends there too.
        if (pos_ >= n && !eof) return false;
        cells_.push_back({start, pos_ - start, -1, high});
        return true;
    }

    Source& src_;
    std::size_t pos_ = 0;
    bool first_ = true;
    std::vector<Cell> cells_;
    std::vector<std::string> scratch_;
    std::size_t used_ = 0;
};

// Year, month, day of a date text read day first: its first word (before a
// blank or "T"), at most 10 characters, as d/m/Y, Y-m-d, d-m-Y, Y/m/d or d.m.Y.
std::optional<std::array<int, 3>> parse_day_first(std::string_view cell) {
    std::string_view s = trim_view(cell);
    std::size_t cut = 0;
    while (cut < s.size() && !is_blank(s[cut]) && s[cut] != 'T') ++cut;
    // "15/03/2024 08:10" is reduced to "15/03/2024"; longer words are cut, not refused.
    s = s.substr(0, std::min<std::size_t>(cut, 10));
    int parts[3] = {0, 0, 0};
    std::size_t digits[3] = {0, 0, 0};
    int k = 0;
    char sep = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            parts[k] = parts[k] * 10 + (c - '0');
            // The limit of four digits also keeps the number far from overflowing.
            if (++digits[k] > 4) return std::nullopt;
        } else if ((c == '/' || c == '-' || c == '.') && k < 2 && (sep == 0 || sep == c) && digits[k] > 0) {
            // Both separators must be the same and each needs digits before it, so "15/03-2024"
            // and "/03/2024" are refused.
            sep = c;
            ++k;
        } else {
            return std::nullopt;
        }
    }
    if (k != 2 || digits[2] == 0) return std::nullopt;
    int y, m, d;
    // Only a first part of four digits means year first; otherwise the day leads, so "03/04/2024"
    // is 3 April.
    if (digits[0] == 4) {
        y = parts[0], m = parts[1], d = parts[2];
    } else {
        if (digits[2] != 4 && digits[2] != 2) return std::nullopt;
        // Two-digit years belong to this century: "15/03/24" is 2024.
        d = parts[0], m = parts[1], y = digits[2] == 2 ? 2000 + parts[2] : parts[2];
    }
    // The day is not checked against the month's length: "31/02/2024" passes, counts as a date and
    // equals no real day.
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    return std::array<int, 3>{y, m, d};
}

// Accepts both kinds of slash: "a\b.csv" and "a/b.csv" both give "b.csv". A path ending in a slash
// gives an empty name.
std::string base_name(std::string_view s) {
    const std::size_t slash = s.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

}  // namespace

Today Today::now() {
    // One clock reading in local time feeds the numbers and all the texts, so they cannot disagree
    // around midnight.
    const std::time_t t = Clock::to_time_t(floor::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    Today d;
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    const std::string y = std::to_string(d.year), m = two(d.month), dd = two(d.day);
    d.ymd = y + "-" + m + "-" + dd;
    d.dmy = dd + "/" + m + "/" + y;
    d.dmy_dash = dd + "-" + m + "-" + y;
    d.ymd_slash = y + "/" + m + "/" + dd;
    return d;
}

void JsonRows::begin_row() {
    // The count before the increment is zero for the first row only, so every later row gets its
    // comma.
    if (count_++) text_.push_back(',');
    text_.push_back('{');
}

void JsonRows::end_row() {
    text_.push_back('}');
    // The size test spares a call per row until a whole piece is ready. Earlier bytes can go to
    // the compressor because rows are only appended.
    if (gzip_ && text_.size() >= gzip_->handed() + feed_cache::GzipStream::kPiece) gzip_->grow(text_);
}

std::string JsonRows::finish() && {
    text_.push_back(']');
    // Moves the text out, so the object is spent; hence the && on the method.
    return std::move(text_);
}

void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    static constexpr auto kEscape = [] {
        std::array<bool, 256> e{};
        for (int i = 0; i < 0x20; ++i) e[i] = true;
        e['"'] = e['\\'] = true;
        return e;
    }();
    out.push_back('"');
    // Start of the stretch not yet copied. Plain bytes go out in blocks: for a"b the "a" is
    // appended at the quote, then the escape, and the "b" after the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!kEscape[c]) continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

bool is_today_cell(std::string_view cell, const Today& today) {
    std::string_view s = trim_view(cell);
    std::size_t cut = 0;
    while (cut < s.size() && !is_blank(s[cut])) ++cut;
    // The cut at ten characters also removes a time after "T": "2024-03-15T08:10" leaves
    // "2024-03-15".
    s = s.substr(0, std::min<std::size_t>(cut, 10));
    // Plain text comparison keeps this cheap per row, but "5/3/2024" without zeros does not match.
    if (s == today.ymd || s == today.dmy || s == today.dmy_dash) return true;
    if (s.find('-') == std::string_view::npos) return s == today.ymd_slash;
    // The forms with two dashes were tried above, so this catches mixed separators such as
    // "15-03/2024".
    std::string slashed(s);
    for (char& c : slashed)
        if (c == '-') c = '/';
    return slashed == today.dmy || slashed == today.ymd_slash;
}

std::size_t append_file_rows(const fs::path& file, const Filter& filter, JsonRows& out) {
    Source input(file);
    if (!input.open()) return 0;
    Cursor cursor(input);
    std::vector<std::string_view> cells;
    // The first record is the header; an empty file has none and adds no rows.
    if (!cursor.next(cells)) return 0;
    // A served row is about twice its line: room for the whole file at once
    // (or for the limit's share of it), so the text is not moved as it grows.
    if (filter.limit == 0 || filter.limit > 1000) out.text().reserve(out.text().size() + 2 * input.file_size() + 4096);

    // Each normalised name once, at its first place, holding its last column's cell.
    std::vector<std::string> keys;
    // Column number behind each key. Names A, B, A give the keys A, B and the columns 2, 1, so no
    // JSON object repeats a key from the header.
    std::vector<std::size_t> source;
    std::optional<std::size_t> date_slot, species_slot;
    for (std::size_t c = 0; c < cells.size(); ++c) {
        const std::string name = db_curral::normalize_col_name(cells[c]);
        std::size_t slot = 0;
        while (slot < keys.size() && keys[slot] != name) ++slot;
        if (slot == keys.size()) {
            keys.push_back(name);
            source.push_back(c);
        } else {
            source[slot] = c;
        }
        if (name == "DATA") date_slot = slot;
        if (name == "ESPECIE") species_slot = slot;
    }
    // Names are escaped once here instead of for every row.
    std::vector<std::string> prefixes;
    for (const auto& k : keys) {
        std::string p;
        append_json_string(p, k);
        p.push_back(':');
        prefixes.push_back(std::move(p));
    }
    std::string source_prefix = "\"_SOURCE_FILE\":";
    append_json_string(source_prefix, file.filename().string());
    source_prefix += ",\"_ORIGINAL_IDX\":\"";
    const std::string record_id_start = ",\"_RECORD_ID\":";
    std::string file_name_escaped;
    append_json_string(file_name_escaped, file.filename().string());
    file_name_escaped.pop_back();  // the closing quote: "|<index>" follows

    // A filter applies only if its column exists; a file without DATA serves all its days. The
    // species in the filter must already be folded, as only the cell is folded below.
    const bool by_date = filter.today && date_slot;
    const bool by_species = filter.species && species_slot;
    auto cell_of = [&](std::size_t slot) {
        const std::size_t c = source[slot];
        // A record shorter than the header gives empty text for the missing cells; cells beyond
        // the header are ignored.
        return c < cells.size() ? cells[c] : std::string_view();
    };
    std::size_t written = 0;
    std::string& o = out.text();
    // The index counts skipped records too, so it is the record's place in the file: if the first
    // two are filtered out, the first row served carries 2.
    for (std::size_t index = 0; cursor.next(cells); ++index) {
        if (by_date && !is_today_cell(cell_of(*date_slot), *filter.today)) continue;
        if (by_species && floor::species_fold(cell_of(*species_slot)) != *filter.species) continue;
        out.begin_row();
        for (std::size_t s = 0; s < keys.size(); ++s) {
            o += prefixes[s];
            append_json_string(o, cell_of(s));
            // The comma is right even after the last key, because the origin fields always follow.
            o.push_back(',');
        }
        const std::string idx = std::to_string(index);
        o += source_prefix;
        o += idx;
        o.push_back('"');
        o += record_id_start;
        o += file_name_escaped;
        o.push_back('|');
        o += idx;
        o.push_back('"');
        out.end_row();
        // Stops before another record is read. A limit of 0 never equals the count, which is at
        // least 1 here, so it means no limit.
        if (++written == filter.limit) break;
    }
    return written;
}

std::vector<std::size_t> today_rows(const TextTable& table, const Today& today) {
    std::vector<std::size_t> all(table.row_count());
    for (std::size_t r = 0; r < all.size(); ++r) all[r] = r;
    std::optional<std::size_t> col;
    for (std::size_t c = 0; c < table.column_count() && !col; ++c)
        if (text::lower(text::trim(table.columns()[c])) == "data") col = c;
    // Without a date column nothing can be ruled out, so every row counts as today's.
    if (!col) return all;
    std::vector<std::size_t> dated, by_text;
    bool any_date = false;
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        const std::string_view cell = table.cell(r, *col);
        if (auto d = parse_day_first(cell)) {
            // One readable date anywhere in the column is enough to trust parsed dates: a table
            // holding only other days yields no rows.
            any_date = true;
            if ((*d)[0] == today.year && (*d)[1] == today.month && (*d)[2] == today.day) dated.push_back(r);
        }
        const std::string_view t = trim_view(cell);
        if (t == today.dmy || t == today.ymd) by_text.push_back(r);
    }
    return any_date ? dated : by_text;
}

std::string shape_table(TextTable table, const std::optional<std::vector<std::size_t>>& rows,
                        const std::optional<std::string>& species_folded, std::size_t limit) {
    const std::size_t n = table.row_count();
    if (!table.has_column("_SOURCE_FILE")) {
        table.add_column("_SOURCE_FILE", "internal_copy");
    } else {
        const std::size_t c = *table.column_index("_SOURCE_FILE");
        for (std::size_t r = 0; r < n; ++r) {
            // Paths are cut to their file name and blank values get the same name as rows with no
            // source column.
            const std::string name = base_name(text::trim(table.cell(r, c).view()));
            table.set_cell(r, c, name.empty() ? "internal_copy" : name);
        }
    }
    if (!table.has_column("_ORIGINAL_IDX")) {
        const std::size_t c = table.add_column("_ORIGINAL_IDX");
        for (std::size_t r = 0; r < n; ++r) table.set_cell(r, c, std::to_string(r));
    } else {
        const std::size_t c = *table.column_index("_ORIGINAL_IDX");
        for (std::size_t r = 0; r < n; ++r) table.set_cell(r, c, text::trim(table.cell(r, c).view()));
    }
    {
        // The two columns are looked up after the steps above have added and cleaned them, since
        // the id is built from their final values, such as "x.csv|3". Only blank ids are filled.
        const std::size_t src = *table.column_index("_SOURCE_FILE"), idx = *table.column_index("_ORIGINAL_IDX");
        const std::size_t c = table.add_column("_RECORD_ID");
        for (std::size_t r = 0; r < n; ++r)
            if (text::trim(table.cell(r, c).view()).empty())
                table.set_cell(r, c, table.cell(r, src).str() + "|" + table.cell(r, idx).str());
    }
    // Matched by its exact name, unlike the file path, where header names are normalised first.
    const auto species_col = table.column_index("ESPECIE");
    std::vector<std::string> prefixes;
    for (const auto& name : table.columns()) {
        std::string p;
        append_json_string(p, name);
        p.push_back(':');
        prefixes.push_back(std::move(p));
    }
    JsonRows out;
    std::size_t written = 0;
    // Returns false to stop at the limit. A row of another species returns true and does not
    // count, and a limit of 0 never stops.
    auto emit = [&](std::size_t r) {
        if (species_folded && species_col && floor::species_fold(table.cell(r, *species_col)) != *species_folded)
            return true;
        out.begin_row();
        for (std::size_t c = 0; c < table.column_count(); ++c) {
            if (c) out.text().push_back(',');
            out.text() += prefixes[c];
            append_json_string(out.text(), table.cell(r, c));
        }
        out.end_row();
        return ++written != limit;
    };
    // A list that is present but empty gives an empty array, while no list at all means every row.
    // Each number must be below the row count.
    if (rows) {
        for (std::size_t r : *rows)
            if (!emit(r)) break;
    } else {
        for (std::size_t r = 0; r < n; ++r)
            if (!emit(r)) break;
    }
    return std::move(out).finish();
}

}  // namespace server::floor::feed_rows
