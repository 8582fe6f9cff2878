/*
 * Keeps a current company for each thread, so a new thread starts with none. A CompanyContext sets
 * it for its own lifetime and restores the previous one when destroyed, which lets scopes nest.
 */
#include "core/config/company_context.hpp"

#include "core/text/text_utils.hpp"

namespace company_context {

namespace {

thread_local std::optional<std::string> t_company;

}  // namespace

std::string canonical_company_id(std::string_view id) {
    std::string s = text::upper(text::trim(id));
    if (s.empty()) return s;
    std::string digits;
    for (char c : s) {
        if (c >= '0' && c <= '9') digits.push_back(c);
        else if (c != '.' && c != '/' && c != '-') return s;
    }
    // Only 14 or 11 digits lose their punctuation: "11.222.333/0001-44" becomes "11222333000144",
    // while "12-34" stays as it is.
    if (digits.size() == 14 || digits.size() == 11) return digits;
    return s;
}

// Separators are outside the accepted set, and "." and ".." are refused whole, though "a..b"
// passes.
bool is_safe_company_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

void set_current_company(const std::optional<std::string>& company_id) {
    if (!company_id || company_id->empty()) {
        t_company.reset();
        return;
    }
    t_company = canonical_company_id(*company_id);
}

std::optional<std::string> get_current_company() { return t_company; }

void clear_current_company() { t_company.reset(); }

CompanyContext::CompanyContext(const std::optional<std::string>& company_id) : previous_(get_current_company()) {
    if (company_id && !text::trim(*company_id).empty()) company_id_ = canonical_company_id(*company_id);
    // A missing or blank id clears the company for this scope instead of inheriting the outer one.
    set_current_company(company_id_);
}

CompanyContext::~CompanyContext() { set_current_company(previous_); }

}  // namespace company_context
