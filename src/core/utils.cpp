/*
 * Locates the program's folders and files, and brings city, corral, brand and number texts to one
 * form for comparing, printing or naming folders. The path functions let environment variables
 * override the executable's folder. The text functions build on the text helpers, and folder names
 * pass through the number formatting first, so "12.0" and "12" end in the same folder.
 */
#include "core/utils.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdio>
#include <system_error>

#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"

namespace utils {

fs::path get_app_path() {
    // A variable that is set but empty counts as unset.
    if (auto v = platform::get_env("TAVERNIL_APP_DIR"); v && !v->empty()) return fs::path(*v);
    return platform::executable_dir();
}

fs::path shipped_files_dir() {
    if (auto v = platform::get_env("TAVERNIL_RESOURCE_DIR"); v && !v->empty()) return fs::path(*v);
    return platform::executable_dir();
}

// Tries the application folder, its "_internal" subfolder, then the shipped files, so a file in
// the application folder wins over a shipped one. When none exists the first candidate is
// returned, so the caller still has to handle an absent file.
fs::path resource_path(const fs::path& relative_path) {
    const fs::path app = get_app_path();
    const fs::path exe = shipped_files_dir();
    const fs::path candidates[] = {app / relative_path, app / "_internal" / relative_path, exe / relative_path};
    // With an error code, a place that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    for (const auto& c : candidates)
        if (fs::exists(c, ec)) return c;
    return candidates[0];
}

void ocultar_arquivo(const fs::path& path) {
    if (path.empty()) return;
    platform::hide_file(path);
}

namespace {

// Drops a trailing two-character state piece after splitting at `sep`.
std::string drop_state_suffix(const std::string& s, std::string_view sep) {
    if (!text::contains(s, sep)) return s;
    auto parts = text::split(s, sep);
    // The length is in characters, not bytes. Only the last piece goes: "A - B - SP" keeps "A -
    // B".
    if (parts.size() > 1 && text::utf8_length(parts.back()) == 2) {
        parts.pop_back();
        return text::join(parts, sep);
    }
    return s;
}

}  // namespace

// "São Félix - MT" is upper-cased, loses " - MT" and ends as "SAO FELIX".
std::string normalize_city_name(std::string_view name) {
    if (name.empty()) return "";
    std::string s = text::upper(text::trim(name));
    s = drop_state_suffix(s, " - ");
    s = drop_state_suffix(s, "/");
    // Upper-cased again because decomposition can bring in small letters: "ª" turns into "a".
    return text::upper(text::trim(text::remove_accents(s)));
}

namespace {

// The word after the first `tag`, blanks after the tag skipped ("M: C01" and
// "M:C01" both give C01); empty when the next word is itself a sex tag.
std::string word_after_tag(const std::string& s, std::string_view tag) {
    size_t p = s.find(tag);
    if (p == std::string::npos) return "";
    p = s.find_first_not_of(" \t\r\n", p + tag.size());
    if (p == std::string::npos) return "";
    // For the last word find_first_of gives npos, and substr cuts the huge count at the end of the
    // text.
    std::string word = s.substr(p, s.find_first_of(" \t\r\n", p) - p);
    const std::string head = text::upper(word.substr(0, 2));
    return head == "M:" || head == "F:" ? "" : word;
}

}  // namespace

// With both tags, "M: C01 F: C02" gives C01 and "M: F: C02" gives C02. With one tag at the start
// the tags are removed, and other text is only trimmed.
std::string extrair_curral_principal(std::string_view curral) {
    if (curral.empty()) return "";
    std::string s = text::trim(curral);
    if (text::contains(s, "M:") && text::contains(s, "F:")) {
        // The males' corral; a record whose males' corral is blank is the females'.
        std::string male = word_after_tag(s, "M:");
        return male.empty() ? word_after_tag(s, "F:") : male;
    }
    std::string head = s.substr(0, 2);
    if (head == "M:" || head == "F:" || head == "m:" || head == "f:") {
        for (const char* tag : {"M:", "F:", "m:", "f:"}) s = text::replace_all(s, tag, "");
        return text::trim(s);
    }
    return s;
}

namespace {

// A plain decimal text ("745", "-12.000", "007.") that is whole, written back from
// its own digits: a brand or GTA number longer than a double holds keeps every digit.
std::optional<std::string> whole_decimal_text(std::string_view valor) {
    std::string t = text::trim(valor);
    std::string_view v(t);
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    size_t point = v.find('.');
    std::string_view whole = v.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : v.substr(point + 1);
    auto all = [](std::string_view s, auto pred) {
        return std::all_of(s.begin(), s.end(), [&](char c) { return pred(c); });
    };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // A point or sign alone is no number, but ".000" passes and gives "0".
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (!all(whole, is_digit) || !all(fraction, is_digit)) return std::nullopt;
    // "12.5" is turned down here, while "-12.000" goes on and gives "-12".
    if (!all(fraction, [](char c) { return c == '0'; })) return std::nullopt;
    size_t first = whole.find_first_not_of('0');
    if (first == std::string_view::npos) return std::string("0");  // no "-0"
    return (negative ? "-" : "") + std::string(whole.substr(first));
}

}  // namespace

std::string formatar_para_impressao(std::string_view valor) {
    if (valor.empty()) return "";
    if (auto exact = whole_decimal_text(valor)) return *exact;
    // Reached by forms such as "1.5e3", which gives "1500". Infinity equals its own floor, so it
    // needs the separate finite test.
    if (auto v = text::parse_double(valor); v && std::isfinite(*v) && std::floor(*v) == *v) {
        double whole = *v == 0 ? 0.0 : *v;  // no "-0"
        // The first call only measures; the second writes the digits, with its terminator landing
        // on the string's own.
        int size = std::snprintf(nullptr, 0, "%.0f", whole);
        std::string out(static_cast<size_t>(size), '\0');
        std::snprintf(out.data(), out.size() + 1, "%.0f", whole);
        return out;
    }
    // Fractions and plain words come back unchanged, outer blanks included.
    return std::string(valor);
}

// Each run of characters other than ASCII letters, digits and hyphens becomes one underscore, and
// those at the ends are cut: "A / B" gives "A_B". A text with nothing to keep gives an empty name.
std::string sanitize_ferro_folder(std::string_view ferro) {
    std::string s = text::trim(formatar_para_impressao(ferro));
    if (s.empty()) return "";
    std::u32string cps = text::to_u32(s);
    std::string out;
    bool in_run = false;
    for (char32_t c : cps) {
        bool keep = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-';
        if (keep) {
            out.push_back(static_cast<char>(c));
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    size_t b = out.find_first_not_of('_');
    if (b == std::string::npos) return "";
    size_t e = out.find_last_not_of('_');
    return out.substr(b, e - b + 1);
}

fs::path get_desktop_output_path() {
    fs::path p = platform::desktop_dir() / "DADOS DO CURRAL";
    // An existing folder is fine; a failure to create it throws.
    fs::create_directories(p);
    return p;
}

std::string color_for_mark(std::string_view mark) {
    std::string up = text::upper(mark);
    // The first entry whose word occurs anywhere in the mark wins, so the order of COLOR_MAP
    // decides when several match.
    for (const auto& [word, colour] : COLOR_MAP)
        if (text::contains(up, word)) return std::string(colour);
    return "";
}

}  // namespace utils
