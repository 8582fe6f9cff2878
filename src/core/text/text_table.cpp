/*
 * Keeps a table of texts as columns of small spans that point into shared text segments, and reads
 * and writes it as CSV. The parser makes its cells point straight into the text it was given,
 * which an owner pointer keeps alive; cells whose text differs from the source, and cells set
 * later, are copied into a block the table fills from front to back. Copying, stacking and
 * appending tables therefore move spans and share the segments. When segments run out, compaction
 * gathers the live text into one block and rewrites the spans. The decoding helpers turn file
 * bytes into the UTF-8 text the parser takes.
 */
#include "core/text/text_table.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/text/text_utils.hpp"

// ---------------------------------------------------------------- TextTable

namespace {

constexpr std::size_t kFirstBlock = 64 * 1024;
// Doubling stops here, so that the 32-bit offset of a cell can reach any place in a block grown
// this way. A single cell larger than this still gets a block of its own size, where it starts at
// offset 0.
constexpr std::size_t kMaxBlock = std::size_t{1} << 31;
// A cell too long for the length bits of its span has its length written in front of its text, in
// this many bytes.
constexpr std::size_t kLongCellPrefix = sizeof(std::uint64_t);

}  // namespace

TextTable::TextTable(std::vector<std::string> columns) {
    columns_.reserve(columns.size());
    // A repeated name is dropped, so "A", "B", "A" makes two columns; positions in the table may
    // then differ from those in the list.
    for (auto& c : columns)
        if (!has_column(c)) push_column(std::move(c));
}

// The copy shares the segments but not the block being filled: two tables appending at the same
// place would overwrite each other's cells.
TextTable::TextTable(const TextTable& other)
    : columns_(other.columns_),
      index_(other.index_),
      cols_(other.cols_),
      rows_(other.rows_),
      bases_(other.bases_),
      owners_(other.owners_) {}

TextTable::TextTable(TextTable&& other) noexcept
    : columns_(std::move(other.columns_)),
      index_(std::move(other.index_)),
      cols_(std::move(other.cols_)),
      rows_(std::exchange(other.rows_, 0)),
      bases_(std::move(other.bases_)),
      owners_(std::move(other.owners_)),
      block_(std::exchange(other.block_, nullptr)),
      block_used_(std::exchange(other.block_used_, 0)),
      block_cap_(std::exchange(other.block_cap_, 0)),
      block_seg_(std::exchange(other.block_seg_, 0)) {
    // Moved-from containers are valid but not sure to be empty, so the source is reset to an empty
    // table. This uses move assignment, which does not come back to this constructor.
    other = TextTable();
}

TextTable& TextTable::operator=(const TextTable& other) {
    // The copy is made first and then moved in, so a copy that runs out of memory leaves this
    // table as it was.
    if (this != &other) *this = TextTable(other);
    return *this;
}

TextTable& TextTable::operator=(TextTable&& other) noexcept {
    if (this == &other) return *this;
    columns_ = std::move(other.columns_);
    index_ = std::move(other.index_);
    cols_ = std::move(other.cols_);
    rows_ = std::exchange(other.rows_, 0);
    bases_ = std::move(other.bases_);
    owners_ = std::move(other.owners_);
    block_ = std::exchange(other.block_, nullptr);
    block_used_ = std::exchange(other.block_used_, 0);
    block_cap_ = std::exchange(other.block_cap_, 0);
    block_seg_ = std::exchange(other.block_seg_, 0);
    // Names, index and cells are emptied together, to agree with the row count already set to 0.
    other.columns_.clear();
    other.index_.clear();
    other.cols_.clear();
    other.bases_.clear();
    other.owners_.clear();
    return *this;
}

std::string_view TextTable::view(Span s) const {
    // The low bits of meta hold the length and the bits above kSegShift the segment. Length 0
    // answers at once without looking at a segment, so a default span is valid even in a table
    // that has none.
    const std::uint32_t len = s.meta & kLenMask;
    if (len == 0) return {};
    const char* p = bases_[s.meta >> kSegShift] + s.off;
    if (len != kLenMask) return {p, len};
    // The length bits are all set, which marks a long cell: its true length stands before the
    // text. It is copied out because cells are packed without alignment.
    std::uint64_t n;
    std::memcpy(&n, p, sizeof n);
    return {p + kLongCellPrefix, static_cast<std::size_t>(n)};
}

std::uint32_t TextTable::add_segment(const char* base, std::shared_ptr<const void> owner) {
    // Compaction rewrites the spans held in cols_ and no others. A span kept elsewhere across this
    // call may afterwards name the wrong segment.
    if (bases_.size() >= kMaxSegments) compact();
    bases_.push_back(base);
    owners_.push_back(std::move(owner));
    return static_cast<std::uint32_t>(bases_.size() - 1);
}

// Copies the text into the current block and answers its span, which should go into a column
// before anything can compact again. Empty text takes no room.
TextTable::Span TextTable::store(std::string_view text) {
    if (text.empty()) return {};
    const bool long_cell = text.size() >= kLenMask;
    const std::size_t need = text.size() + (long_cell ? kLongCellPrefix : 0);
    if (!block_ || block_cap_ - block_used_ < need) {
        // The text may lie in a block that a compaction is about to replace.
        std::vector<std::shared_ptr<const void>> keep;
        // Holding the owners keeps the bytes behind `text` alive until the nested call below has
        // copied them.
        if (bases_.size() >= kMaxSegments) keep = owners_;
        // Blocks grow from 64 KiB to 128 KiB, 256 KiB and so on, so the number of segments rises
        // slowly; a cell larger than that sets the size itself.
        std::size_t cap = std::max({kFirstBlock, need, std::min(block_cap_ * 2, kMaxBlock)});
        std::shared_ptr<char[]> block(new char[cap]);
        char* raw = block.get();
        // Must come before the three assignments below: a compaction inside it sets the block and
        // its counters to its own, and these then replace them.
        block_seg_ = add_segment(raw, std::move(block));
        block_ = raw;
        block_cap_ = cap;
        block_used_ = 0;
        // Goes one level deep, since the new block has room for the text.
        Span s = store(text);
        return s;
    }
    char* p = block_ + block_used_;
    // The shift leaves the length bits at zero, so the length can be put in with an or below.
    Span s{static_cast<std::uint32_t>(block_used_), block_seg_ << kSegShift};
    if (long_cell) {
        const std::uint64_t n = text.size();
        std::memcpy(p, &n, sizeof n);
        std::memcpy(p + kLongCellPrefix, text.data(), text.size());
        s.meta |= kLenMask;
    } else {
        std::memcpy(p, text.data(), text.size());
        s.meta |= static_cast<std::uint32_t>(text.size());
    }
    block_used_ += need;
    return s;
}

// Copies every cell's text into one new block, when the table has gathered more
// text segments than a cell can name.
void TextTable::compact() {
    // Measures first, with the prefixes of long cells, so that the one new block holds everything.
    // The store calls below then never need another block, which could start a compaction inside
    // this one. A text shared by several cells is counted, and written, once for each of them.
    std::size_t total = 0;
    for (const auto& col : cols_)
        for (Span s : col) {
            const std::size_t n = view(s).size();
            total += n + (n >= kLenMask ? kLongCellPrefix : 0);
        }
    // The old segments must live until the last cell is copied out of them.
    const auto old_bases = std::move(bases_);
    const auto old_owners = std::move(owners_);
    bases_.clear();
    owners_.clear();
    block_ = nullptr;
    block_used_ = block_cap_ = 0;
    std::shared_ptr<char[]> block(new char[std::max<std::size_t>(total, 1)]);
    bases_.push_back(block.get());
    owners_.push_back(block);
    block_ = block.get();
    block_cap_ = std::max<std::size_t>(total, 1);
    block_seg_ = 0;
    for (auto& col : cols_)
        for (Span& s : col) {
            const std::uint32_t len = s.meta & kLenMask;
            if (len == 0) continue;
            // view() cannot be used here, because it would look the segment up in the new list;
            // the span still has its old number.
            const char* p = old_bases[s.meta >> kSegShift] + s.off;
            std::string_view text(p, len);
            if (len == kLenMask) {
                std::uint64_t n;
                std::memcpy(&n, p, sizeof n);
                text = std::string_view(p + kLongCellPrefix, static_cast<std::size_t>(n));
            }
            s = store(text);
        }
}

// The name must not be in the table yet, as the index would keep its first position. The new
// column starts with an empty cell for each existing row, which keeps all columns equally long.
std::size_t TextTable::push_column(std::string name) {
    const std::size_t at = columns_.size();
    index_.emplace(name, at);
    columns_.push_back(std::move(name));
    cols_.emplace_back(rows_);
    return at;
}

std::vector<TextTable::Row> TextTable::rows() const {
    std::vector<Row> out;
    out.reserve(rows_);
    for (std::size_t r = 0; r < rows_; ++r) out.push_back(row(r));
    return out;
}

TextTable::Row TextTable::row(std::size_t r) const {
    Row out;
    out.reserve(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) out.emplace_back(cell(r, c));
    return out;
}

std::optional<std::size_t> TextTable::column_index(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

std::size_t TextTable::add_column(const std::string& name, std::string_view fill) {
    // An existing column keeps its cells, and the fill is ignored.
    if (auto idx = column_index(name)) return *idx;
    const std::size_t at = push_column(name);
    if (!fill.empty() && rows_ > 0) fill_cells(at, 0, rows_, fill);
    return at;
}

// Row and column must exist, since neither is checked. The old text stays in its segment, unused,
// until a compaction leaves it behind.
void TextTable::set_cell(std::size_t row, std::size_t column, std::string_view value) {
    cols_[column][row] = store(value);
}

// Usually changes the length bits alone: "ABCDE" cut to 3 is the same bytes read as "ABC". A long
// cell is stored anew instead, since its length is written in the segment, where other spans may
// share it. The size counts bytes, so a cut can fall inside a UTF-8 character.
void TextTable::shorten_cell(std::size_t row, std::size_t column, std::size_t size) {
    // The reference stays good across store(), because a compaction rewrites the cells in place.
    Span& s = cols_[column][row];
    const std::uint32_t len = s.meta & kLenMask;
    if (size >= view(s).size()) return;
    if (size == 0) s = Span{};
    else if (len == kLenMask || size >= kLenMask) s = store(view(s).substr(0, size));
    else s.meta = (s.meta & ~kLenMask) | static_cast<std::uint32_t>(size);
}

TextTable::Text TextTable::get(std::size_t row, std::string_view column) const {
    auto idx = column_index(column);
    return idx ? cell(row, *idx) : Text();
}

void TextTable::set(std::size_t row, std::string_view column, std::string_view value) {
    auto idx = column_index(column);
    // A name the table lacks becomes a new column, empty in the other rows.
    std::size_t c = idx ? *idx : push_column(std::string(column));
    set_cell(row, c, value);
}

void TextTable::fill_cells(std::size_t column, std::size_t from, std::size_t to, std::string_view value) {
    // Stored once and shared: filling 1,000 rows costs one text and 1,000 spans. The range is
    // clipped to the column's end.
    const Span s = store(value);
    auto& col = cols_[column];
    for (std::size_t r = from; r < to && r < col.size(); ++r) col[r] = s;
}

// Adds "_EXTRA_<k>" columns, k counting up from 1 past the names the table has.
void TextTable::add_extra_columns(std::size_t count) {
    // With "_EXTRA_1" already there and a count of 2, the new columns are "_EXTRA_2" and
    // "_EXTRA_3".
    for (std::size_t k = 1; count > 0; ++k) {
        std::string name = "_EXTRA_" + std::to_string(k);
        if (has_column(name)) continue;
        push_column(std::move(name));
        --count;
    }
}

void TextTable::push_empty_row() {
    for (auto& col : cols_) col.emplace_back();
    ++rows_;
}

std::size_t TextTable::add_row(const Row& cells) {
    // The columns come before the row, so they are filled up to the old row count and then grow
    // with all the others. Missing cells at the end of a short row stay empty.
    if (cells.size() > columns_.size()) add_extra_columns(cells.size() - columns_.size());
    push_empty_row();
    for (std::size_t c = 0; c < cells.size(); ++c) cols_[c].back() = store(cells[c]);
    return rows_ - 1;
}

std::size_t TextTable::add_named_row(const NamedCells& cells) {
    // The row comes first, so that a column added by set() already has a cell for it.
    push_empty_row();
    for (const auto& [name, value] : cells) set(rows_ - 1, name, value);
    return rows_ - 1;
}

std::size_t TextTable::add_named_row(const Record& cells) {
    push_empty_row();
    for (const auto& [name, value] : cells) set(rows_ - 1, name, value);
    return rows_ - 1;
}

void TextTable::append_table(const TextTable& other) {
    std::vector<std::size_t> target;
    target.reserve(other.columns_.size());
    for (const auto& name : other.columns_) target.push_back(add_column(name));
    // The copy duplicates spans, not text, and gives take_rows something it may empty.
    take_rows(TextTable(other), target);
}

// Moves the other table's rows to the end of this one and answers the position of the first.
// target[k] names the column here for the other's column k, and npos leaves it out. Two source
// columns must not share a target, or column lengths could come apart. Positions in only_rows must
// exist in the other table; they may repeat or change the order.
std::size_t TextTable::take_rows(TextTable&& other, std::span<const std::size_t> target,
                                 const std::vector<std::size_t>* only_rows) {
    const std::size_t first = rows_;
    const std::size_t added = only_rows ? only_rows->size() : other.rows_;
    // Segments of the other table become ours under new numbers.
    if (bases_.size() + other.bases_.size() > kMaxSegments) compact();
    // Tested again because the first compaction may have made enough room; this one runs only if
    // it did not.
    if (bases_.size() + other.bases_.size() > kMaxSegments) other.compact();
    // The other's segments follow ours. With 3 segments here, its segment 1 becomes segment 4, and
    // each copied span gets 3 added to its segment bits.
    const std::uint32_t shift = static_cast<std::uint32_t>(bases_.size());
    bases_.insert(bases_.end(), other.bases_.begin(), other.bases_.end());
    owners_.insert(owners_.end(), other.owners_.begin(), other.owners_.end());
    std::vector<char> filled(cols_.size(), 0);
    for (std::size_t k = 0; k < other.cols_.size() && k < target.size(); ++k) {
        const std::size_t t = target[k];
        if (t == npos || t >= cols_.size()) continue;
        auto& dst = cols_[t];
        auto& src = other.cols_[k];
        auto moved = [shift](Span s) {
            // Empty cells stay as they are, since their segment bits are not used.
            if ((s.meta & kLenMask) != 0) s.meta += shift << kSegShift;
            return s;
        };
        if (only_rows) {
            dst.reserve(first + added);
            for (std::size_t r : *only_rows) dst.push_back(moved(src[r]));
        } else if (shift == 0) {
            // This table had no segments, so the numbers already agree and the spans are copied
            // unchanged.
            dst.insert(dst.end(), src.begin(), src.end());
        } else {
            dst.resize(first + added);
            // Taken after the resize, which may have moved the column in memory.
            Span* out = dst.data() + first;
            for (std::size_t r = 0; r < added; ++r) out[r] = moved(src[r]);
        }
        filled[t] = 1;
        std::vector<Span>().swap(src);  // the other table's cells go as soon as they are copied
    }
    for (std::size_t c = 0; c < cols_.size(); ++c)
        if (!filled[c]) cols_[c].resize(first + added);
    rows_ = first + added;
    other = TextTable();
    return first;
}

std::size_t TextTable::drop_rows(std::vector<std::size_t> positions) {
    std::vector<char> gone(rows_, 0);
    std::size_t count = 0;
    for (std::size_t p : positions) {
        // Repeated positions and those past the end are ignored: in a table of 5 rows, {1, 1, 9}
        // drops one row.
        if (p < rows_ && !gone[p]) {
            gone[p] = 1;
            ++count;
        }
    }
    if (count == 0) return 0;
    for (auto& col : cols_) {
        // Kept cells slide down over dropped ones, in order: a, b, c, d without row 1 becomes a,
        // c, d. The write position never passes the read position, so no cell is lost.
        std::size_t w = 0;
        for (std::size_t r = 0; r < rows_; ++r)
            if (!gone[r]) col[w++] = col[r];
        col.resize(w);
    }
    rows_ -= count;
    return count;
}

// Columns and text segments stay; only the cells go.
void TextTable::clear_rows() {
    for (auto& col : cols_) col.clear();
    rows_ = 0;
}

void TextTable::reserve_rows(std::size_t n) {
    for (auto& col : cols_) col.reserve(n);
}

Record TextTable::record(std::size_t row) const {
    Record out;
    for (std::size_t c = 0; c < columns_.size(); ++c) out.emplace(columns_[c], std::string(cell(row, c)));
    return out;
}

// ---------------------------------------------------------------- helpers

namespace text_table {

TextTable stack(std::span<const TextTable> parts) {
    std::vector<std::string> names;
    // Columns come in the order they first appear: parts with A, B and B, C give A, B, C. Rows of
    // a part that lacks a column get empty cells there.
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
        // The parts are read-only, so a copy is handed over; it shares their texts.
        out.take_rows(TextTable(t), target);
    }
    return out;
}

std::string next_extra_column(const TextTable& table) {
    // Finds the name add_extra_columns would use first, without adding it.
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
#if defined(__SSE2__)
        // Gathers the top bit of 32 bytes at once; a set bit means a byte outside ASCII. The loop
        // then stops before that group, and the smaller steps below find the exact byte.
        while (end - p >= 32) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
            if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
            p += 32;
        }
#endif
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // The same test on 8 bytes: the mask keeps the top bit of each.
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // Two-byte sequences (the accents of Portuguese text) without the general path.
        if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            p += 2;
            continue;
        }
        // The general path gathers the code point from the payload bits: E2 82 AC gives 0x2, then
        // 0x82, then 0x20AC.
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
        // Refuses characters written longer than needed, such as C0 AF for 0x2F, and values past
        // the end of Unicode.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        // Surrogate halves belong to UTF-16 and are not valid in UTF-8.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        p += len;
    }
    return true;
}

}  // namespace

// The answer points into the caller's bytes, so it is good only as long as they are.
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
    // A Latin-1 accent takes two bytes in UTF-8; the extra eighth leaves room for them in ordinary
    // text.
    out.reserve(bytes.size() + bytes.size() / 8);
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        // The line keeps its LF, and the last one may have none. Each line is judged alone: one
        // with the byte E9 as its only accent is converted, while one with C3 A9 is kept.
        const std::string_view line = bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl + 1);
        if (valid_utf8(line)) out.append(line);
        else out += text::latin1_to_utf8(line);
        bytes.remove_prefix(line.size());
    }
    return out;
}

}  // namespace

std::optional<std::string> decode(std::string_view bytes, Encoding encoding) {
    // Latin-1 gives every byte a meaning, so this branch does not fail. The two UTF-8 kinds share
    // the path below, where a byte-order mark is optional.
    if (encoding == Encoding::Latin1) return latin1_lines(bytes);
    auto text = utf8_text(bytes);
    if (!text) return std::nullopt;
    return std::string(*text);
}

// ---------------------------------------------------------------- parsing

namespace {

// Position of the first comma, CR or LF at or after i (n when none): sixteen
// bytes at a time, since nearly every byte of a store file is a plain one.
std::size_t field_end(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i comma = _mm_set1_epi8(','), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, lf));
        // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: hits at 5
        // and 9 answer i + 5.
        if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    while (i < n && p[i] != ',' && p[i] != '\n' && p[i] != '\r') ++i;
    return i;
}

std::size_t count_newlines(const char* p, std::size_t n) {
    std::size_t count = 0;
    const char* end = p + n;
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!hit) break;
        ++count;
        p = static_cast<const char*>(hit) + 1;
    }
    return count;
}

// Empty names become "Unnamed: <position>", repeated ones "<name>.1", "<name>.2", ...
// The next suffix to try is remembered per name, so a header of one name repeated
// many times costs one pass.
std::vector<std::string> unique_names(std::vector<std::string> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].empty()) names[i] = "Unnamed: " + std::to_string(i);
    std::unordered_set<std::string> seen;
    std::unordered_map<std::string, std::size_t> next_suffix;
    seen.reserve(names.size() * 2);
    // A header of "A", "A.1", "A" ends as "A", "A.1", "A.2", since the suffix 1 is already taken.
    // Names are compared with those before them, so a later "A.1" can itself get a suffix.
    for (auto& name : names) {
        if (seen.count(name)) {
            std::size_t& k = next_suffix.try_emplace(name, 1).first->second;
            while (seen.count(name + "." + std::to_string(k))) ++k;
            name += "." + std::to_string(k);
            ++k;
        }
        seen.insert(name);
    }
    return names;
}

}  // namespace

}  // namespace text_table

// The reader fills the table's cells directly: spans into the text it was given.
class TextTableAccess {
public:
    using Span = TextTable::Span;
    // A text's own segments (one per 4 GiB) and the blocks of its quoted cells,
    // which double in size: far fewer than this for any text that fits in memory.
    static constexpr std::size_t kSegmentsPerText = 24;

    TextTableAccess(std::string_view text, std::shared_ptr<const void> owner, const text_table::ParseOptions& o,
                    const text_table::ParseInto* into = nullptr)
        : s_(text), owner_(std::move(owner)), options_(o), into_(into) {
        if (into_) {
            TextTable& d = *into_->dest;
            // Room for every segment this text can need, so no compaction renumbers
            // segments while spans of the text are being made.
            if (d.bases_.size() + kSegmentsPerText > TextTable::kMaxSegments) d.compact();
            // The destination's size before this text, for roll_back(). It is read after the
            // compaction above, which changes the number of segments.
            rows0_ = d.rows_;
            columns0_ = d.columns_.size();
            segments0_ = d.bases_.size();
        }
    }

    // To be called once, as it moves the result out of the reader.
    text_table::ParseResult run();
    bool needs_own_table() const { return needs_own_table_; }

private:
    // The position is made relative to the current segment, so it must not lie before seg_start_.
    // An empty field becomes the default span, as in store().
    Span span(std::size_t pos, std::size_t len) {
        if (len == 0) return {};
        return Span{static_cast<std::uint32_t>(pos - seg_start_),
                    (seg_ << TextTable::kSegShift) | static_cast<std::uint32_t>(len)};
    }
    // A new segment when offsets into the current one would no longer fit.
    void segment_for(std::size_t pos) {
        // Asked once at the start of each record, and leaves room for a record of the largest
        // size. All fields of a record thus share one segment, and their offsets stay within 32
        // bits.
        if (have_seg_ && pos - seg_start_ < (std::size_t{1} << 32) - text_table::MAX_RECORD_BYTES - 16) return;
        seg_ = table().add_segment(s_.data() + pos, owner_);
        seg_start_ = pos;
        have_seg_ = true;
    }
    TextTable& table() { return into_ ? *into_->dest : res_.table; }
    // Answers false in each case, so that a reader can fail and return in one statement. The rows
    // read so far are thrown away, in the result or in the destination.
    bool fail(std::string message) {
        res_.error = std::move(message);
        res_.table = TextTable();
        if (into_) roll_back();
        return false;
    }
    // The destination as it was before this text: its rows, columns and texts.
    void roll_back() {
        TextTable& d = *into_->dest;
        // Goes before the names are cut off, because it reads them to find the index entries.
        for (std::size_t c = columns0_; c < d.columns_.size(); ++c) d.index_.erase(d.columns_[c]);
        d.columns_.resize(columns0_);
        d.cols_.resize(columns0_);
        for (auto& col : d.cols_) col.resize(rows0_);
        d.rows_ = rows0_;
        // A block opened for this text loses its segment below, so nothing may be written to it
        // any more. Dropping an older block too costs just a new one at the next store.
        if (d.block_ && (d.block_seg_ >= segments0_ || d.bases_.size() <= segments0_)) {
            d.block_ = nullptr;
            d.block_used_ = d.block_cap_ = 0;
        }
        if (d.bases_.size() > segments0_) {  // (a compaction meanwhile leaves fewer)
            d.bases_.resize(segments0_);
            d.owners_.resize(segments0_);
        }
    }
    // Rows to reserve room for: the rest of the text over the mean length of its
    // first lines, with some room to spare (a guess: the columns still grow).
    std::size_t estimate_rows(std::size_t from) const {
        const std::size_t rest = s_.size() - from;
        std::size_t at = from, lines = 0;
        while (lines < 64 && at < s_.size()) {
            const void* nl = std::memchr(s_.data() + at, '\n', s_.size() - at);
            if (!nl) break;
            at = static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) + 1;
            ++lines;
        }
        // Without a line end there is no mean to take, and one row is assumed.
        if (lines == 0 || at == from) return 1;
        // If 64 lines take 3,200 bytes and 100,000 remain, the mean is 50 and the answer 2,000 *
        // 21 / 20 + 16 = 2,116. Each line has at least its LF, so the mean is not zero.
        return rest / ((at - from) / lines) * 21 / 20 + 16;
    }
    bool quoted_field(std::size_t& i, Span& cell);
    bool read_record(std::size_t& i, std::size_t cap);
    std::size_t set_header();
    void add_data_row();
    void add_row_into();

    std::string_view s_;
    // Handed to each segment made from the text, so the bytes live as long as a table points into
    // them.
    std::shared_ptr<const void> owner_;
    text_table::ParseOptions options_;
    text_table::ParseResult res_;
    std::uint32_t seg_ = 0;
    std::size_t seg_start_ = 0;
    bool have_seg_ = false;
    std::size_t line_ = 1;
    std::vector<Span> fields_;
    std::size_t fields_seen_ = 0;  // fields of the record, those kept whole included
    bool cut_ = false;             // the record had more fields than the cap
    // Where a quoted field is put together when its text differs from the bytes in the source.
    std::string scratch_;
    const text_table::ParseInto* into_ = nullptr;
    std::size_t rows0_ = 0, columns0_ = 0, segments0_ = 0;
    std::vector<std::size_t> map_;       // destination column of each column of the text
    std::vector<std::size_t> unmapped_;  // destination columns the text does not fill
    bool needs_own_table_ = false;
};

// A field that opens with a quote, i at that quote. False when the quote never
// closes (i and cell untouched).
bool TextTableAccess::quoted_field(std::size_t& i, Span& cell) {
    const char* p = s_.data();
    const std::size_t n = s_.size();
    std::size_t j = i + 1;
    bool escaped = false;
    std::size_t content_start = j, content_end = j, newlines = 0;
    for (;;) {
        const void* hit = j < n ? std::memchr(p + j, '"', n - j) : nullptr;
        if (!hit) return false;
        const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
        newlines += text_table::count_newlines(p + j, q - j);
        // A doubled quote stands for one. The field "a""b" leaves a" in scratch_ on the first
        // round and becomes a"b when the closing quote is found.
        if (q + 1 < n && p[q + 1] == '"') {
            if (!escaped) scratch_.assign(p + content_start, q - content_start);
            else scratch_.append(p + j, q - j);
            scratch_.push_back('"');
            escaped = true;
            j = q + 2;
            continue;
        }
        if (escaped) scratch_.append(p + j, q - j);
        content_end = q;
        j = q + 1;
        break;
    }
    // Counted only once the field has closed. After a failed attempt the tolerant reader goes over
    // the same bytes again as plain lines, and would otherwise count their ends twice.
    line_ += newlines;
    // Characters between the closing quote and the comma belong to the field.
    const std::size_t k = text_table::field_end(p, j, n);
    // The input "ab"cd, reads as abcd. From here the cell is no longer one run of the source, so
    // it has to be put together.
    if (k > j) {
        if (!escaped) scratch_.assign(p + content_start, content_end - content_start);
        scratch_.append(p + j, k - j);
        escaped = true;
    }
    // A field without inner changes points between its quotes in the source; only a rebuilt one is
    // copied to the table's block.
    cell = escaped ? table().store(scratch_) : span(content_start, content_end - content_start);
    i = k;
    return true;
}

// One record from i (not at a line end) into fields_; i ends past its line end.
// At `cap` fields the rest of the record is kept whole, as its text, in the last one.
bool TextTableAccess::read_record(std::size_t& i, std::size_t cap) {
    const bool tolerant = options_.parser == text_table::Parser::Tolerant;
    const char* p = s_.data();
    const std::size_t n = s_.size();
    const std::size_t start = i;
    segment_for(start);
    fields_.clear();
    fields_seen_ = 0;
    cut_ = false;
    std::size_t rest_start = 0;
    for (;;) {
        const std::size_t field_start = i;
        Span cell;
        bool plain = true;
        if (i < n && p[i] == '"') {
            if (quoted_field(i, cell)) plain = false;
            else if (!tolerant) return fail("aspas sem fechamento no campo iniciado na linha " + std::to_string(line_));
            // else the quote is a plain character of its line
        }
        if (plain) {
            const std::size_t k = text_table::field_end(p, i, n);
            cell = span(i, k - i);
            i = k;
        }
        // Measured after each field, quoted ones included, so the message can name the line while
        // the record is still being read.
        if (i - start > text_table::MAX_RECORD_BYTES)
            return fail("a linha " + std::to_string(line_) + " passa de " +
                        std::to_string(text_table::MAX_RECORD_BYTES >> 20) + " MiB; arquivo recusado");
        ++fields_seen_;
        const bool more = i < n && p[i] == ',';
        if (!cut_) {
            // With a cap of 3, the record a,b,c,d stops splitting at c and ends as a, b and "c,d",
            // while fields_seen_ still reaches 4. A record of exactly 3 fields is not cut, because
            // no comma follows the third.
            if (more && fields_.size() + 1 == cap) {
                cut_ = true;
                rest_start = field_start;
            } else {
                fields_.push_back(cell);
            }
        }
        if (more) {
            // A comma promises another field, so "a," at the end of a line gives two, the second
            // empty.
            ++i;
            continue;
        }
        // The raw source text, with any quotes as written.
        if (cut_) fields_.push_back(span(rest_start, i - rest_start));
        if (i < n) {
            // CR LF is one line end; a lone CR or LF also counts as one.
            if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;
            ++i;
            ++line_;
        }
        return true;
    }
}

// Answers the width of the text's header.
std::size_t TextTableAccess::set_header() {
    std::vector<std::string> names;
    names.reserve(fields_.size());
    // Copied out of the table, as the names are changed next and then become the table's own.
    for (Span f : fields_) names.emplace_back(table().view(f));
    names = text_table::unique_names(std::move(names));
    if (!into_) {
        for (auto& name : names)
            if (!table().has_column(name)) table().push_column(std::move(name));
        return table().column_count();
    }
    // The caller chooses a destination column for each name. The destination's width is read after
    // this call, so columns added by it are covered too.
    map_ = into_->columns(names);
    // A short answer is filled up with npos, which leaves the remaining text columns out.
    map_.resize(names.size(), TextTable::npos);
    TextTable& d = *into_->dest;
    std::vector<char> filled(d.column_count(), 0);
    for (std::size_t& t : map_) {
        // For a destination of 3 columns, the answer {0, 0, 5} becomes {0, npos, npos}; columns 1
        // and 2 then go to unmapped_ and get empty cells.
        if (t >= d.column_count() || filled[t]) t = TextTable::npos;  // one text column per destination column
        else filled[t] = 1;
    }
    for (std::size_t c = 0; c < d.column_count(); ++c)
        if (!filled[c]) unmapped_.push_back(c);
    return names.size();
}

void TextTableAccess::add_row_into() {
    TextTable& d = *into_->dest;
    // Each destination column gets exactly one cell per record, from the map or from unmapped_, so
    // that the columns stay equally long.
    for (std::size_t c = 0; c < map_.size(); ++c)
        if (map_[c] != TextTable::npos) d.cols_[map_[c]].push_back(c < fields_.size() ? fields_[c] : Span{});
    for (std::size_t t : unmapped_) d.cols_[t].emplace_back();
    ++d.rows_;
}

void TextTableAccess::add_data_row() {
    TextTable& t = table();
    // New columns must be added before this row's cells, since they are filled up to the current
    // row count. A later record of the same length finds them there.
    if (fields_.size() > t.column_count()) t.add_extra_columns(fields_.size() - t.column_count());
    for (std::size_t c = 0; c < fields_.size(); ++c) t.cols_[c].push_back(fields_[c]);
    for (std::size_t c = fields_.size(); c < t.cols_.size(); ++c) t.cols_[c].emplace_back();
    ++t.rows_;
}

text_table::ParseResult TextTableAccess::run() {
    using text_table::BadLines;
    const bool tolerant = options_.parser == text_table::Parser::Tolerant;
    // Unless told otherwise, the tolerant parser keeps lines with too many fields and the strict
    // one fails on them.
    const BadLines bad = options_.bad_lines.value_or(tolerant ? BadLines::Keep : BadLines::Error);
    const char* p = s_.data();
    const std::size_t n = s_.size();
    std::size_t i = 0, width = 0, data_rows = 0;
    bool have_header = false;
    fields_.reserve(64);

    while (i < n) {
        // Empty lines between records are skipped.
        if (p[i] == '\n') {
            ++i;
            ++line_;
            continue;
        }
        if (p[i] == '\r') {
            ++i;
            if (i < n && p[i] == '\n') ++i;
            ++line_;
            continue;
        }
        // Noted before reading, because a quoted field may carry line_ past several line ends.
        const std::size_t record_line = line_;
        // The header is split without limit. For data the cap is at least the header's width, so a
        // record that fits the header is not cut.
        const std::size_t cap = have_header ? std::max(width, text_table::MAX_FIELDS) : static_cast<std::size_t>(-1);
        // The error is already set and the rows undone by fail().
        if (!read_record(i, cap)) return std::move(res_);

        if (!have_header) {
            width = set_header();
            have_header = true;
            // With a limit of 0 rows, only the column names are wanted.
            if (options_.max_rows == 0u) break;
            const std::size_t lines = estimate_rows(i);
            table().reserve_rows(table().row_count() +
                                 (options_.max_rows ? std::min(lines, *options_.max_rows) : lines));
            continue;
        }
        if (fields_seen_ > width) {
            if (bad == BadLines::Error) {
                fail("a linha " + std::to_string(record_line) + " tem " + std::to_string(fields_seen_) +
                     " campos; o cabeçalho tem " + std::to_string(width));
                return std::move(res_);
            }
            // Extra columns are not added to a destination shared with other texts. The reader
            // undoes its rows and sets a flag that tells the caller to parse this text into a
            // table of its own.
            if (into_ && bad == BadLines::Keep) {
                needs_own_table_ = true;
                fail("a linha " + std::to_string(record_line) + " tem mais campos que o cabeçalho");
                return std::move(res_);
            }
            res_.long_lines.push_back(record_line);
            // The line is left out of the table but stays in long_lines, and does not count
            // towards max_rows.
            if (bad == BadLines::Skip) continue;
        }
        if (into_) add_row_into();
        else add_data_row();
        if (options_.max_rows && ++data_rows >= *options_.max_rows) break;
    }
    // An empty text, or one of empty lines, also ends here: it succeeds without columns or rows.
    res_.ok = true;
    return std::move(res_);
}

namespace text_table {

// The cells point into `text`, so `owner` must keep those bytes alive and unmoved.
ParseResult parse(std::string_view text, std::shared_ptr<const void> owner, const ParseOptions& options) {
    return TextTableAccess(text, std::move(owner), options).run();
}

IntoResult parse_into(std::string_view text, std::shared_ptr<const void> owner, const ParseOptions& options,
                      const ParseInto& into) {
    // The flag and the error are read from the reader after the run; on failure the destination
    // has its former rows and columns.
    TextTableAccess reader(text, std::move(owner), options, &into);
    ParseResult r = reader.run();
    return IntoResult{r.ok, reader.needs_own_table(), std::move(r.error)};
}

ParseResult parse(std::string_view text, const ParseOptions& options) {
    auto copy = std::make_shared<const std::string>(text);
    // Taken before the pointer is moved on. Moving a shared pointer leaves the string where it is,
    // so the view stays good.
    const std::string_view kept(*copy);
    return parse(kept, std::move(copy), options);
}

// Answers how many bytes the first record takes, with its line end and any empty lines before it,
// or nothing when the text may stop short of its end. A line end inside quotes does not count: for
// a,"x LF y" LF the answer is 8, not 5.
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
            // A quote later in the same field is a plain character and opens nothing.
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
        // Any other character means the field has begun, so a quote after it is plain as well.
        field_start = false;
        ++i;
    }
    // Even a whole record without a line end is not answered, since more of it could follow.
    return std::nullopt;
}

// ---------------------------------------------------------------- writing

namespace {

void append_cell(std::string& out, std::string_view cell) {
    // Only these characters force quotes. A cell a"b is written as "a""b", which quoted_field
    // reads back as it was.
    if (cell.find_first_of(",\"\r\n") == std::string_view::npos) {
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
    // A single empty cell would make an empty line, which the reader skips; the two quotes keep
    // the row.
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

void append_csv_row(std::string& out, const TextTable& table, std::size_t row) {
    const std::size_t width = table.column_count();
    // The same rule as in append_csv_line, without copying the cells into strings first.
    if (width == 1 && table.cell(row, 0).empty()) {
        out += "\"\"";
    } else {
        for (std::size_t c = 0; c < width; ++c) {
            if (c) out += ',';
            append_cell(out, table.cell(row, c));
        }
    }
    out += LINE_END;
}

std::string to_csv(const TextTable& table) {
    // Without columns there is no header to write, so the text is empty.
    if (table.column_count() == 0) return {};
    std::size_t size = 0;
    for (const auto& c : table.columns()) size += c.size() + 1;
    for (std::size_t r = 0; r < table.row_count(); ++r)
        for (std::size_t c = 0; c < table.column_count(); ++c) size += table.cell(r, c).size() + 1;
    // One line end for each row and one for the header. The sum leaves out added quotes, for which
    // a 64th is reserved below; a text with more of them just grows.
    size += (table.row_count() + 1) * LINE_END.size();
    std::string out;
    out.reserve(size + size / 64);
    append_csv_line(out, table.columns());
    for (std::size_t r = 0; r < table.row_count(); ++r) append_csv_row(out, table, r);
    return out;
}

}  // namespace text_table
