/*
 * Checks the current company kept per thread, the scope objects that replace it for a while, and
 * the two functions that normalise and vet a company id. Setting a company trims and upper-cases
 * it, and a scope puts back what was there before. The slot outlives a single test on the main
 * thread, so each test that sets it clears it at the end.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/config/company_context.hpp"

using namespace company_context;

TEST(CompanyContext, SetGetClear) {
    set_current_company("  abc12 ");
    EXPECT_EQ(get_current_company(), "ABC12");
    set_current_company("");
    EXPECT_FALSE(get_current_company().has_value());
    set_current_company(std::nullopt);
    EXPECT_FALSE(get_current_company().has_value());
    set_current_company("   ");
    EXPECT_EQ(get_current_company(), "");  // blanks only: the empty text, which callers treat as none
    clear_current_company();
    EXPECT_FALSE(get_current_company().has_value());
}

// The throw unwinds the empty scope first, back to "B", and then the outer one, back to "X".
TEST(CompanyContext, NestedScopesRestoreAlsoOnError) {
    set_current_company("X");
    try {
        CompanyContext outer("b");
        EXPECT_EQ(get_current_company(), "B");
        {
            CompanyContext inner("a");
            EXPECT_EQ(get_current_company(), "A");
        }
        EXPECT_EQ(get_current_company(), "B");
        CompanyContext none(std::nullopt);
        EXPECT_FALSE(get_current_company().has_value());
        throw std::runtime_error("falha no meio do escopo");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(get_current_company(), "X");
    clear_current_company();
}

TEST(CompanyContext, EachThreadHasItsOwnSlot) {
    set_current_company("MAIN");
    // Starts with a text so that finding it empty later proves the new thread read its own slot,
    // and didn't inherit "MAIN".
    std::optional<std::string> seen_by_new_thread = "unset";
    std::optional<std::string> seen_after_set;
    std::thread t([&] {
        seen_by_new_thread = get_current_company();
        CompanyContext ctx("worker");
        seen_after_set = get_current_company();
    });
    t.join();
    EXPECT_FALSE(seen_by_new_thread.has_value());
    EXPECT_EQ(seen_after_set, "WORKER");
    EXPECT_EQ(get_current_company(), "MAIN");
    clear_current_company();
}

// Punctuation goes only when the digits make a CNPJ (14) or a CPF (11); "12.345" has five and
// keeps its dot.
TEST(CompanyContext, CanonicalIds) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"12.345.678/0001-90", "12345678000190"},
        {"123.456.789-09", "12345678909"},
        {" abc12 ", "ABC12"},
        {"12.345", "12.345"},  // neither CNPJ nor CPF: kept
        {"empresa-1", "EMPRESA-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_company_id(c.in), c.out) << c.in;
}

// Dots are allowed inside an id, yet "." and ".." alone are refused, as are separators, blanks and
// non-ASCII letters.
TEST(CompanyContext, SafeIds) {
    for (const char* ok : {"ABC12", "12345678000190", "EMP_1-A.B"}) EXPECT_TRUE(is_safe_company_id(ok)) << ok;
    for (const char* bad : {"", ".", "..", "A/B", "..\\X", "A B", "/ETC", "Ç"})
        EXPECT_FALSE(is_safe_company_id(bad)) << bad;
}
