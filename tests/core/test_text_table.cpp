/*
 * Checks a CSV table module from bytes to table and back: decode turns file bytes into UTF-8,
 * parse builds a TextTable and to_csv writes it out again. Most parsing inputs go through both the
 * fast and the tolerant parser, which must agree on well-formed text and part ways on over-long
 * lines and unclosed quotes. The writing tests parse their own output, since what is written must
 * read back unchanged. The last tests edit tables in memory, where rows stay as wide as the
 * columns whichever call adds to them.
 */
#include <gtest/gtest.h>

#include "core/text/text_table.hpp"

using text_table::BadLines;
using text_table::Parser;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// name labels a failure through SCOPED_TRACE; columns and rows are what csv has to turn into.
struct ParseCase {
    const char* name;
    std::string csv;
    std::vector<std::string> columns;
    Rows rows;
};

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure the
// caller still gets whatever table came back, and the message carries the parser's error.
TextTable parse_ok(const std::string& csv, text_table::ParseOptions o = {}) {
    auto r = text_table::parse(csv, o);
    EXPECT_TRUE(r.ok) << r.error;
    return r.table;
}

}  // namespace

TEST(TextTableParse, FieldsQuotesAndLineEnds) {
    // Some results are easy to misread: ",2," is three cells with the outer two empty, a closed
    // quote followed by text as in "q"z joins to qz, and an empty header cell is named after its
    // position counted from 0, hence "Unnamed: 1".
    const std::vector<ParseCase> cases = {
        {"crlf", "A,B\r\n1,2\r\n3,4\r\n", {"A", "B"}, {{"1", "2"}, {"3", "4"}}},
        {"lf and no final line end", "A,B\n1,2\n3,4", {"A", "B"}, {{"1", "2"}, {"3", "4"}}},
        {"lone cr", "A,B\r1,2\r", {"A", "B"}, {{"1", "2"}}},
        {"quoted comma, quote and line breaks",
         "A,B\r\n\"x, y\",\"diz \"\"oi\"\"\"\r\n\"l1\r\nl2\",\"a\nb\"\r\n",
         {"A", "B"},
         {{"x, y", "diz \"oi\""}, {"l1\r\nl2", "a\nb"}}},
        {"empty lines skipped, short rows padded", "A,B,C\r\n\r\n1\r\n\n,2,\r\n", {"A", "B", "C"},
         {{"1", "", ""}, {"", "2", ""}}},
        {"quoted empty single cell is a row", "A\r\n\"\"\r\nx\r\n", {"A"}, {{""}, {"x"}}},
        {"stray quote inside a plain field", "A,B\r\nab\"c,\"q\"z\r\n", {"A", "B"}, {{"ab\"c", "qz"}}},
        {"empty and repeated names made unique", "A,,A,A\r\n1,2,3,4\r\n", {"A", "Unnamed: 1", "A.1", "A.2"},
         {{"1", "2", "3", "4"}}},
        {"quoted header name with a comma", "\"PROP. (ORIGEM), X\",B\r\n1,2\r\n", {"PROP. (ORIGEM), X", "B"},
         {{"1", "2"}}},
        {"empty text", "", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (Parser p : {Parser::Fast, Parser::Tolerant}) {
            // The options are, in order, the parser, what to do with over-long lines, and the row
            // limit; nullopt leaves the last two unset.
            TextTable t = parse_ok(c.csv, {p, std::nullopt, std::nullopt});
            EXPECT_EQ(t.columns(), c.columns);
            EXPECT_EQ(t.rows(), c.rows);
        }
    }
}

TEST(TextTableParse, OverLongLines) {
    const std::string csv = "A,B\r\n1,2\r\n3,4,5\r\n6,7\r\n8,9,10,11\r\n";
    auto fast = text_table::parse(csv, {Parser::Fast, std::nullopt, std::nullopt});
    EXPECT_FALSE(fast.ok);
    EXPECT_NE(fast.error.find("linha 3"), std::string::npos) << fast.error;

    auto kept = text_table::parse(csv, {Parser::Tolerant, std::nullopt, std::nullopt});
    ASSERT_TRUE(kept.ok);
    // The longest line has four cells against two columns, so two columns are added and every
    // shorter row is padded to four.
    EXPECT_EQ(kept.table.columns(), (std::vector<std::string>{"A", "B", "_EXTRA_1", "_EXTRA_2"}));
    EXPECT_EQ(kept.table.rows(), (Rows{{"1", "2", "", ""}, {"3", "4", "5", ""}, {"6", "7", "", ""},
                                       {"8", "9", "10", "11"}}));
    EXPECT_EQ(kept.long_lines, (std::vector<std::size_t>{3, 5}));

    auto skipped = text_table::parse(csv, {Parser::Fast, BadLines::Skip, std::nullopt});
    ASSERT_TRUE(skipped.ok);
    // Skipping drops both long lines whole, instead of cutting them down to two cells.
    EXPECT_EQ(skipped.table.rows(), (Rows{{"1", "2"}, {"6", "7"}}));

    // A header that already holds "_EXTRA_1" (an earlier rewrite) takes the next name.
    TextTable again = parse_ok("A,_EXTRA_1\r\n1,2,3\r\n", {Parser::Tolerant, std::nullopt, std::nullopt});
    // Reusing the existing name would give two columns called "_EXTRA_1", so the third cell goes
    // under "_EXTRA_2".
    EXPECT_EQ(again.columns(), (std::vector<std::string>{"A", "_EXTRA_1", "_EXTRA_2"}));
}

TEST(TextTableParse, UnclosedQuote) {
    const std::string csv = "A,B\r\n1,\"aberto\r\n2,3\r\n";
    // For the fast parser the open quote runs to the end of the text, which is an error and not a
    // row.
    EXPECT_FALSE(text_table::parse(csv, {Parser::Fast, std::nullopt, std::nullopt}).ok);
    // The tolerant parser takes the quote as a plain character and loses no later row.
    TextTable t = parse_ok(csv, {Parser::Tolerant, std::nullopt, std::nullopt});
    EXPECT_EQ(t.rows(), (Rows{{"1", "\"aberto"}, {"2", "3"}}));
}

TEST(TextTableParse, RowLimitAndFirstRecord) {
    const std::string csv = "\r\n\"A\r\nB\",C\r\n1,2\r\n3,4\r\n";
    TextTable header = parse_ok(csv, {Parser::Fast, std::nullopt, 0});
    // A limit of 0 reads the header alone. The empty line ahead of it is passed over, and the line
    // break inside quotes belongs to the name.
    EXPECT_EQ(header.columns(), (std::vector<std::string>{"A\r\nB", "C"}));
    EXPECT_EQ(header.row_count(), 0u);
    EXPECT_EQ(parse_ok(csv, {Parser::Fast, std::nullopt, 1}).rows(), (Rows{{"1", "2"}}));

    // The length counts from the start of the text: 2 bytes for the leading empty line, 8 for the
    // quoted name, comma and "C", and 2 for the line end make 12.
    EXPECT_EQ(text_table::first_record_length(csv), std::optional<std::size_t>(12));
    EXPECT_EQ(text_table::first_record_length("\"A\r\nB"), std::nullopt);   // quote still open
    EXPECT_EQ(text_table::first_record_length("A,B\r"), std::nullopt);      // LF may follow
    // The doubled quote does not close the field, so the record ends at the LF, the eighth byte.
    EXPECT_EQ(text_table::first_record_length("\"A\"\"\",B\n1"), std::optional<std::size_t>(8));
}

TEST(TextTableDecode, Encodings) {
    // The literal is split because "C" is a hex digit and would otherwise be read as part of the
    // \xC9 escape.
    const std::string latin1 = "ESP\xC9" "CIE\r\nSU\xCDNO\r\n";
    EXPECT_FALSE(text_table::decode(latin1, text_table::Encoding::Utf8));
    EXPECT_EQ(text_table::decode(latin1, text_table::Encoding::Latin1), "ESPÉCIE\r\nSUÍNO\r\n");
    // The byte-order mark is dropped under both names, so it cannot end up in the first column's
    // name.
    EXPECT_EQ(text_table::decode("\xEF\xBB\xBF" "A\r\n", text_table::Encoding::Utf8), "A\r\n");
    EXPECT_EQ(text_table::decode("\xEF\xBB\xBF" "A\r\n", text_table::Encoding::Utf8Sig), "A\r\n");
    // In order: a lead byte with nothing after it, an overlong form, a surrogate, a code point
    // above U+10FFFF, and a bad byte behind eight plain ones.
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abcdefgh\xFF"})
        EXPECT_FALSE(text_table::decode(bad, text_table::Encoding::Utf8)) << bad;
    // A four-byte character after sixteen ASCII bytes is valid and must not be refused.
    EXPECT_TRUE(text_table::decode("abcdefghijklmnop\xF0\x9F\x90\x82 boi", text_table::Encoding::Utf8));
}

TEST(TextTableDecode, LatinOneFallBackKeepsTheLinesThatAreUtf8) {
    // UTF-8 lines added to a Latin-1 file (or the other way round) each keep their
    // own text, and a byte-order mark never becomes part of the first name.
    const std::string mixed = "\xEF\xBB\xBF" "FERRO,ESPECIE\r\nS1,SU\xCDNO\r\nS2,SUÍNO\r\nS3,\"S\xC3O\nF\xC9LIX\"\r\n";
    EXPECT_FALSE(text_table::decode(mixed, text_table::Encoding::Utf8));
    // The choice is made line by line. The lone CD in the S1 line is not UTF-8, so that line is
    // read as Latin-1, while S2 is valid and kept; reading it as Latin-1 would garble its "Í". The
    // quoted field of S3 spans two lines, and both are converted.
    EXPECT_EQ(text_table::decode(mixed, text_table::Encoding::Latin1),
              "FERRO,ESPECIE\r\nS1,SUÍNO\r\nS2,SUÍNO\r\nS3,\"SÃO\nFÉLIX\"\r\n");
}

TEST(TextTableWrite, StoreFormAndRoundTrip) {
    TextTable t({"HORA", "OBSERVAÇÕES", "X"});
    t.add_row({"08:00", "a, b", "diz \"oi\""});
    t.add_row({"09:00", "linha1\r\nlinha2", ""});
    t.add_row({" espaço ", "", "=1+2"});
    const std::string csv = text_table::to_csv(t);
    // Quotes appear only around cells with a comma, a quote or a line break. Outer spaces and a
    // leading "=" are written as they are, and each record ends in CRLF.
    EXPECT_EQ(csv,
              "HORA,OBSERVAÇÕES,X\r\n"
              "08:00,\"a, b\",\"diz \"\"oi\"\"\"\r\n"
              "09:00,\"linha1\r\nlinha2\",\r\n"
              " espaço ,,=1+2\r\n");
    TextTable back = parse_ok(csv);
    EXPECT_EQ(back.columns(), t.columns());
    EXPECT_EQ(back.rows(), t.rows());

    // One column of empty cells must not turn into empty lines that vanish on reading.
    TextTable single({"A"});
    single.add_row({""});
    single.add_row({"x"});
    // The parser skips empty lines, so a lone empty cell is written as a pair of quotes to remain
    // a row.
    EXPECT_EQ(text_table::to_csv(single), "A\r\n\"\"\r\nx\r\n");
    EXPECT_EQ(parse_ok(text_table::to_csv(single)).rows(), single.rows());
    // A table without columns writes nothing at all, not even a line end, matching the parser's
    // empty result for empty text.
    EXPECT_EQ(text_table::to_csv(TextTable()), "");
}

TEST(TextTableOps, NamedRowsColumnsAndDrops) {
    TextTable t({"A", "B"});
    t.add_row({"1"});
    // Cells are placed by name, not by the order given. The unknown "GTA" becomes a new last
    // column, and the first row is padded for it.
    t.add_named_row(TextTable::NamedCells{{"B", "b"}, {"GTA", "g"}, {"A", "a"}});
    EXPECT_EQ(t.columns(), (std::vector<std::string>{"A", "B", "GTA"}));
    EXPECT_EQ(t.rows(), (Rows{{"1", "", ""}, {"a", "b", "g"}}));
    // Reading an unknown column gives empty text and adds nothing, whereas set() below creates the
    // column.
    EXPECT_EQ(t.get(0, "NADA"), "");
    t.set(0, "NOVA", "n");
    EXPECT_EQ(t.record(0), (Record{{"A", "1"}, {"B", ""}, {"GTA", ""}, {"NOVA", "n"}}));
    // Returns the position of the existing column, 0 for "A", and does not put the fill value "x"
    // into its cells.
    EXPECT_EQ(t.add_column("A", "x"), 0u);  // an existing column stays as it is
    EXPECT_EQ(t.get(1, "A"), "a");

    // Cells beyond the columns are kept under added columns.
    TextTable narrow({"A"});
    narrow.add_row({"1", "2"});
    EXPECT_EQ(narrow.columns(), (std::vector<std::string>{"A", "_EXTRA_1"}));

    TextTable d({"N"});
    for (int i = 0; i < 7; ++i) d.add_row({std::to_string(i)});
    // Positions refer to the table before the call: rows 2 and 5 go together, and removing 2 does
    // not shift what 5 means. The result counts the rows really removed.
    EXPECT_EQ(d.drop_rows({5, 2, 5, 99}), 2u);  // positions as read; repeated and out of range ignored
    EXPECT_EQ(d.rows(), (Rows{{"0"}, {"1"}, {"3"}, {"4"}, {"6"}}));
}

TEST(TextTableOps, StackingUnitesColumns) {
    TextTable a({"A", "B"});
    a.add_row({"a1", "b1"});
    TextTable b({"C", "A"});
    b.add_row({"c2", "a2"});
    std::vector<TextTable> parts{a, b};
    TextTable s = text_table::stack(parts);
    // Columns keep the order of first appearance, so "A" from the second table joins the existing
    // one and "C" goes last. Its row {"c2", "a2"} is rearranged by name, with "B" left empty.
    EXPECT_EQ(s.columns(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(s.rows(), (Rows{{"a1", "b1", ""}, {"a2", "", "c2"}}));

    a.append_table(b);
    // Appending in place must match stack() in both column order and padding.
    EXPECT_EQ(a.columns(), s.columns());
    EXPECT_EQ(a.rows(), s.rows());
}
