// Fuzz target of the store's CSV reader. Built by scripts/fuzz-csv.sh: with
// libFuzzer when clang is there, else as a bounded loop over random inputs
// (-DCSV_FUZZ_RANDOM_LOOP). Any input must read or fail with a reason, never
// crash; a table that reads writes back to text that reads as the same table.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>

#include "core/text/text_table.hpp"

namespace {

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "falhou: %s\n", what);
    std::abort();
}

void check_table(const TextTable& t) {
    std::unordered_set<std::string> names(t.columns().begin(), t.columns().end());
    check(names.size() == t.column_count(), "nomes de coluna repetidos");
    for (std::size_t r = 0; r < t.row_count(); ++r)
        check(t.row(r).size() == t.column_count(), "linha sem todas as células");
}

void one_input(std::string_view bytes) {
    using namespace text_table;
    const auto utf8 = utf8_text(bytes);
    const auto latin1 = decode(bytes, Encoding::Latin1);
    check(latin1.has_value() && utf8_text(*latin1).has_value(), "latin-1 não deu UTF-8");
    const std::string_view text = utf8 ? *utf8 : std::string_view(*latin1);
    (void)first_record_length(text);
    for (Parser p : {Parser::Fast, Parser::Tolerant})
        for (BadLines b : {BadLines::Error, BadLines::Skip, BadLines::Keep}) {
            const ParseResult r = parse(text, {p, b, std::nullopt});
            if (!r.ok) {
                check(!r.error.empty(), "falha sem motivo");
                continue;
            }
            check_table(r.table);
            // Written and read back: the same table.
            const ParseResult back = parse(to_csv(r.table), {Parser::Fast, BadLines::Error, std::nullopt});
            check(back.ok, "a escrita não se lê de volta");
            check(back.table.columns() == r.table.columns(), "colunas mudaram na volta");
            check(back.table.rows() == r.table.rows(), "células mudaram na volta");
            // A copy changed does not change the original.
            if (r.table.row_count() > 0 && r.table.column_count() > 0) {
                TextTable copy = r.table;
                const std::string before(r.table.cell(0, 0));
                copy.set_cell(0, 0, "x,\"y\"");
                check(r.table.cell(0, 0) == before, "a cópia mudou o original");
            }
        }
    // Read straight into a table that already holds rows: the rows the text reads
    // as, under the names they map to, or the table as it was.
    TextTable dest({"A", "B"});
    dest.add_row({"1", "2"});
    const TextTable before = dest;
    ParseInto into{&dest, [&](const std::vector<std::string>& names) {
                       std::vector<std::size_t> to;
                       for (const auto& n : names) to.push_back(dest.add_column(n));
                       return to;
                   }};
    for (Parser p : {Parser::Fast, Parser::Tolerant}) {
        const IntoResult r = parse_into(text, nullptr, {p, std::nullopt, std::nullopt}, into);
        const ParseResult alone = parse(text, {p, std::nullopt, std::nullopt});
        if (!r.ok) {
            check(dest.rows() == before.rows() && dest.columns() == before.columns(), "destino mudou numa falha");
            check(!alone.ok || !alone.long_lines.empty(), "falhou direto mas leu sozinho");
            continue;
        }
        check(alone.ok && alone.long_lines.empty(), "leu direto mas não sozinho");
        TextTable expected = before;
        expected.append_table(alone.table);
        check(dest.columns() == expected.columns(), "colunas diferentes lidas direto");
        check(dest.rows() == expected.rows(), "células diferentes lidas direto");
        dest = before;
    }
    const ParseResult header = parse(text, {Parser::Tolerant, std::nullopt, 0});
    if (header.ok) check(header.table.row_count() == 0, "cabeçalho com linhas");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

#ifdef CSV_FUZZ_RANDOM_LOOP
// Random inputs from the characters that matter to the reader, for `seconds`.
int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}());
    static const char alphabet[] = {',', ',',    '"',    '"',    '\r',   '\n',   'a',    'b', ' ',
                                    '.', '\xC3', '\xA9', '\xEF', '\xBB', '\xBF', '\xFF', '_', '1'};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t runs = 0;
    std::string input;
    while (std::chrono::steady_clock::now() < end) {
        input.clear();
        const std::size_t len = rng() % (rng() % 8 == 0 ? 4096 : 64);
        for (std::size_t i = 0; i < len; ++i) input.push_back(alphabet[rng() % sizeof alphabet]);
        one_input(input);
        ++runs;
    }
    std::printf("fuzz-csv: %zu entradas aleatórias sem falha\n", runs);
    return 0;
}
#endif
