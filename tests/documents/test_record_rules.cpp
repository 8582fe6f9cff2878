// Whether a lot has a GTA and how many animals it holds, as every document reads it.

#include <gtest/gtest.h>

#include "documents/record_rules.hpp"

using namespace record_rules;

TEST(RecordRules, SemGtaAndHeadCount) {
    // The whole text is compared after trimming and without regard to case. "SEM GTA 12" therefore
    // counts as a GTA, and "0123" is not taken for zero.
    struct GtaCase {
        const char* name;
        const char* gta;
        bool sem;
    } gtas[] = {
        {"empty", "", true},
        {"zero with blanks", " 0 ", true},
        {"dash", "-", true},
        {"typed words", "sem gta", true},
        {"upper words", "SEM GTA", true},
        {"pandas nan", "NaN", true},
        {"python none", "None", true},
        {"number", "123", false},
        {"number with zero", "0123", false},
        {"word inside", "SEM GTA 12", false},
    };
    for (const auto& c : gtas) EXPECT_EQ(sem_gta(c.gta), c.sem) << c.name;

    // Males plus females win whenever they give a number above zero: 3 + 5 = 8 beats a stored 9.
    // Otherwise the stored total is read and cut to whole animals, so "7,9" gives 7, and text that
    // is no number gives 0.
    struct TotalCase {
        const char* name;
        double machos, femeas;
        const char* total;
        double esperado;
    } totais[] = {
        {"counts beat the stored total", 3, 5, "9", 8},
        {"total only", 0, 0, "7", 7},
        {"total with a decimal comma", 0, 0, "7,9", 7},
        {"total with a decimal point", 0, 0, "7.0", 7},
        {"nothing at all", 0, 0, "", 0},
        {"unreadable total", 0, 0, "sete", 0},
        {"females only", 0, 4, "", 4},
    };
    for (const auto& c : totais) EXPECT_EQ(total_animais(c.machos, c.femeas, c.total), c.esperado) << c.name;

    // Unlike total_animais, this reader keeps the fraction, and it accepts a decimal comma.
    EXPECT_EQ(ler_quantidade("2,5"), 2.5);
    EXPECT_EQ(ler_quantidade(" 12 "), 12);
    EXPECT_EQ(ler_quantidade("x"), 0);
}
