/*
 * Feeds typed text to the entry formatters and compares what comes back, table by table. Three
 * answers have to be told apart: a rewritten value, the text handed back untouched, and no value
 * at all (nullopt). The hour and step helpers use nullopt for input they can't read, while the
 * generic formatter returns a plain string and so falls back to the input or to an empty string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store/records/entry_format.hpp"

using namespace entry_format;

namespace {
struct Case {
    const char* input;
    std::optional<std::string> expected;
};
}  // namespace

// Digits alone count: up to two are the hour, three or four end in two minute digits, and a fifth
// is dropped. Parts out of range are capped, so "2599" gives 23:59 and "075" is hour 0, minute 75,
// hence 00:59.
TEST(EntryFormat, HoraInteligente) {
    const Case cases[] = {
        {"7", "07:00"},     {"18", "18:00"},    {"915", "09:15"},   {"8h30", "08:30"},
        {"1745", "17:45"},  {"12:345", "12:34"}, {"99", "23:00"},   {"2599", "23:59"},
        {"075", "00:59"},   {"24:00", "23:00"}, {" 7 ", "07:00"},   {"00:00", "00:00"},
        {"", std::nullopt}, {"h", std::nullopt}, {"  ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(formatar_hora_inteligente(c.input), c.expected) << c.input;
}

// A date is rewritten only when it reads as a real day, month and year;
// anything else stays exactly as typed.
TEST(EntryFormat, DateIsWrittenOnlyWhenReal) {
    const Case cases[] = {
        {"1/2/2025", "01/02/2025"},   {"01/02/2025", "01/02/2025"}, {"1/2/25", "01/02/2025"},
        {"01022025", "01/02/2025"},   {"010225", "01/02/2025"},     {"1-2-2025", "01/02/2025"},
        {"1.2.2025", "01/02/2025"},   {" 1/2/2025 ", "01/02/2025"}, {"29/02/2024", "29/02/2024"},
        {"31/12/99", "31/12/1999"},   {"1/1/68", "01/01/2068"},     {"1/1/69", "01/01/1969"},
        // left alone
        {"32/13", "32/13"},           {"3213", "3213"},             {"29/02/2023", "29/02/2023"},
        {"31/04/2025", "31/04/2025"}, {"00/01/2025", "00/01/2025"}, {"1/2", "1/2"},
        {"1/2/202", "1/2/202"},       {"20250102", "20250102"},     {"1/2/2025/3", "1/2/2025/3"},
        {"abc", "abc"},               {"", ""},                     {"1//2025", "1//2025"},
        {" 32/13 ", " 32/13 "},       {"12/20/25", "12/20/25"},
    };
    // Two-digit years turn at 69: "68" becomes 2068, "69" becomes 1969.
    for (const auto& c : cases)
        EXPECT_EQ(formatar_entrada_generico(c.input, "DD/MM/AAAA", "/"), c.expected) << '"' << c.input << '"';
    EXPECT_EQ(ler_data("32/13"), std::nullopt);
    EXPECT_EQ(ler_data("1/2/2025"), "01/02/2025");
}

TEST(EntryFormat, GenericHourShapeAndUnknownFormat) {
    // This mask fills from the left without a range check, so "915" becomes "91:5", unlike the
    // smart hour's "09:15".
    const Case cases[] = {
        {"915", "91:5"}, {"12345", "12:34"}, {"7", "7"}, {"1:2", "12"}, {"abc", ""}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatar_entrada_generico(c.input, "HH:MM", ":"), c.expected) << c.input;
    EXPECT_EQ(formatar_entrada_generico("1/2/2025", "AAAA", "/"), "");
}

// Zero padding survives a step (100 to 099), zero is the floor, and the twenty-digit case exceeds
// 64-bit integers.
TEST(EntryFormat, PlusMinusStepsTrailingNumber) {
    const struct {
        const char* input;
        int step;
        std::optional<std::string> expected;
    } cases[] = {
        {"C09", +1, "C10"},  {"007", -1, "006"}, {"C00", -1, "C00"}, {"C99", +1, "C100"},
        {"C10", -1, "C09"},  {"100", -1, "099"}, {"9", +1, "10"},    {"0", -1, "0"},
        {" C09 ", +1, "C10"}, {"A1B2", +1, "A1B3"}, {"12", 0, "12"},
        {"99999999999999999999", +1, "100000000000000000000"},
        {"", +1, std::nullopt}, {"ABC", +1, std::nullopt}, {"C1-", -1, std::nullopt}, {"   ", -1, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(aplicar_passo(c.input, c.step), c.expected) << '"' << c.input << "\" " << c.step;
}
