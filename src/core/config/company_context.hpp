#pragma once
// The company of the current request or job. The web server sets it for each
// request, background work runs inside a CompanyContext, and the path getters
// read it to find a company's files without every call passing an id.
//
// Each thread has its own slot; a request handler sets or clears it at its start
// and a CompanyContext always puts the previous value back.

#include <optional>
#include <string>
#include <string_view>

namespace company_context {

// The one canonical form of a company id, used for storage and every comparison:
// trimmed and upper-cased; a CNPJ (14 digits) or CPF (11 digits) typed with ".",
// "/" and "-" is reduced to its digits.
std::string canonical_company_id(std::string_view id);

// True when a canonical id is one safe path segment: ASCII letters, digits, "_",
// "-" and "." only, never "." or "..", not empty.
bool is_safe_company_id(std::string_view id);

// A non-empty id is stored canonicalised; an empty or absent one clears the slot.
// An id of blanks only is stored as the empty text, which callers treat as none.
void set_current_company(const std::optional<std::string>& company_id);
// The company set on this thread, or nothing.
std::optional<std::string> get_current_company();
void clear_current_company();

// Activates a company (or none) for its lifetime and restores the previous one
// when it ends, also when it ends by an exception.
class CompanyContext {
public:
    explicit CompanyContext(const std::optional<std::string>& company_id);
    ~CompanyContext();
    CompanyContext(const CompanyContext&) = delete;
    CompanyContext& operator=(const CompanyContext&) = delete;

    const std::optional<std::string>& company_id() const { return company_id_; }

private:
    std::optional<std::string> company_id_;
    std::optional<std::string> previous_;
};

}  // namespace company_context
