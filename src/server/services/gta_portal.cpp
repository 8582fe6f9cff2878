/*
 * Turns the address of a GTA page into a flat JSON payload, and hands such payloads on to a
 * company's prefill file or to its local database. _fetch_gta_payload_from_url drives the reading:
 * URL check, cache, at most two fetches, decoding to UTF-8, then _parse_gta_page_payload. The
 * parser reduces the page to visible text with one normalised piece per line, cuts out the blocks
 * that follow known labels, and falls back to regular expressions and the URL's query. The prefill
 * functions share one file per company, guarded by a lock file beside it, and a pop renames the
 * file before reading it. Compiled patterns and the retry wait scale are shared by the whole
 * process.
 */
#include "server/services/gta_portal.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <iconv.h>
#include <pcre2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/config/company_context.hpp"
#include "core/net/http_client.hpp"
#include "core/net/ip_address.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "server/services/history_rows.hpp"
#include "server/services/server_misc.hpp"
#include "server/web/server_config.hpp"
#include "server/web/structured_logging.hpp"
#include "store/gta/db_gta.hpp"

namespace server::gta_portal {

namespace fs = std::filesystem;
using server_misc::_normalize_ws;

namespace {

// Built on first use, so nothing here depends on the order in which static objects of other files
// are initialised.
const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("gta_portal");
    return l;
}

// Local wall-clock time to the second, with no zone offset in the text.
std::string now_local_iso() { return time_utils::format_local("%Y-%m-%dT%H:%M:%S"); }

// A field of a payload as normalised text ("" when missing or not a scalar).
std::string field(const Json& payload, const char* key) {
    // A payload that is not an object reads as empty too, so callers need no type check of their
    // own before picking fields.
    if (!payload.is_object()) return "";
    return _normalize_ws(json_utils::get_text(payload, key));
}

// Appends to the whole file name instead of replacing the extension: "x.json" becomes
// "x.json.lock", which stays in the same directory as the original.
fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path p = path;
    p += suffix;
    return p;
}

// Serialises writers and poppers of one prefill file: the lock file is shared
// by the channel processes of one desktop, and flock also excludes the other
// threads of this process (each lock opens the file anew).
class PrefillLock {
public:
    // The lock lasts as long as this object, so callers keep it in a named local variable until
    // their last file operation.
    explicit PrefillLock(const fs::path& prefill) : lock_(lock_path(prefill)) {}

private:
    // Static because it runs while lock_ is still being built. The lock sits on a file of its own
    // since the prefill file is renamed away by a pop and replaced by a save; a lock on it would
    // stay with the old file and no longer exclude users of the name.
    static fs::path lock_path(const fs::path& prefill) {
        std::error_code ec;
        // The directory must exist before the lock file can be opened in it. An error is ignored
        // here because opening the lock file is the step that depends on the result.
        fs::create_directories(prefill.parent_path(), ec);
        return with_suffix(prefill, ".lock");
    }
    platform::ExclusiveFileLock lock_;
};

// Removes the file, up to `tries` times 0.1 s apart; true when it is gone.
bool remove_with_retries(const fs::path& path, int tries) {
    // A file that was missing from the start counts as gone, since fs::remove reports no error for
    // it. No wait follows the last attempt, so 3 tries sleep 0.2 s at most.
    for (int i = 0; i < tries; ++i) {
        std::error_code ec;
        fs::remove(path, ec);
        if (!ec && !fs::exists(path, ec)) return true;
        if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Same schedule as remove_with_retries. An existing target is replaced, so a ".consumed" copy left
// by an earlier pop does not block the next one.
bool rename_with_retries(const fs::path& from, const fs::path& to, int tries) {
    for (int i = 0; i < tries; ++i) {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (!ec) return true;
        if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The caller must hold the PrefillLock. The file gets exactly the keys in kPrefillKeys, each as
// normalised text: other keys of the payload are dropped and missing ones are written as "".
void write_prefill_unlocked(const fs::path& path, const Json& payload) {
    Json out = Json::object();
    for (const char* key : kPrefillKeys) out[key] = field(payload, key);
    files::write_atomic_or_throw(path, json_utils::dumps_indented(out, 2));
}

// The warnings in _pop_gta_prefill_payload spell out "3 tentativas", so a new value here needs the
// same change in those texts.
constexpr int kTries = 3;

}  // namespace

// The slot holds one payload per company, so a save replaces one that nobody has popped yet.
// Errors from the lock or the write reach the caller, unlike in the pop below, which turns them
// into an empty object.
void _save_gta_prefill_payload(const Json& payload, const CompanyArg& company_id) {
    const fs::path path = config::get_company_gta_prefill_path(company_id);
    PrefillLock lock(path);
    write_prefill_unlocked(path, payload);
}

// Nothing is thrown to the caller: an empty slot, a lost race, a failed rename and unreadable
// content all come back as {}. Only the log tells the failures apart from an empty slot.
Json _pop_gta_prefill_payload(const CompanyArg& company_id) {
    try {
        const fs::path path = config::get_company_gta_prefill_path(company_id);
        std::error_code ec;
        // Looked at before locking so that polling an empty slot neither waits for the lock nor
        // creates the directory and lock file. The answer can be stale by the time the lock is
        // held, hence the second look.
        if (!fs::exists(path, ec)) return Json::object();
        PrefillLock lock(path);
        if (!fs::exists(path, ec)) return Json::object();  // another pop took it meanwhile
        // Taking the file out of its name first means a later pop never sees
        // it again, whatever happens to the consumed copy.
        const fs::path consumed = with_suffix(path, ".consumed");
        // When the rename fails the payload is withheld, although it could be read in place: the
        // file would keep its name and the next pop would deliver it again.
        if (!rename_with_retries(path, consumed, kTries)) {
            log().warning("Não foi possível remover " + path.string() + " após 3 tentativas");
            return Json::object();
        }
        // Read before the removal, and judged only after it. A file with malformed content is
        // therefore used up as well and does not come back on each later pop.
        const auto value = json_utils::read_file(consumed);
        // A copy that cannot be removed costs only a warning. It no longer has the slot's name,
        // and the next pop's rename overwrites it.
        if (!remove_with_retries(consumed, kTries)) {
            log().warning("Não foi possível remover " + consumed.string() + " após 3 tentativas");
        }
        if (!value || !value->is_object()) return Json::object();
        return *value;
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao ler o arquivo de pré-preenchimento da GTA: ") + e.what());
        return Json::object();
    }
}

// Stamps the import time, saves the payload, and answers with a five-field summary instead of the
// full payload. The summary is built after the save, so a failed write throws and no success
// object is returned.
Json _deliver_gta_prefill_locally(const Json& payload, const CompanyArg& company_id) {
    Json copy = payload.is_object() ? payload : Json::object();
    // Replaces any import time the payload brought along; the stamp tells when it was delivered
    // here.
    copy["importado_em"] = now_local_iso();
    _save_gta_prefill_payload(copy, company_id);
    Json summary = Json::object();
    for (const char* key : {"gta", "fazenda", "prop_origem", "municipio", "prop_destino"}) {
        summary[key] = field(copy, key);
    }
    return Json{{"success", true},
                {"delivery", "local_file"},
                {"message", "Dados da GTA enviados ao desktop."},
                {"payload", std::move(summary)}};
}

// ---- the portal reader ----

namespace {

// A compiled PCRE2 pattern: UTF mode (classes and case folding by code
// point), case ignored, and a match limit so that no page can make a
// pattern run away. Patterns of this module are written in PCRE2 syntax.
class Pattern {
public:
    // An invalid pattern throws std::logic_error, as patterns come from this module's code and not
    // from pages. With dotall, "." also matches line breaks, which the searches across several
    // lines of a page rely on.
    explicit Pattern(const std::string& source, bool dotall = false) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_NO_UTF_CHECK skips validation of the pattern text, so the source string must
        // itself be valid UTF-8, accented letters included.
        const uint32_t options = PCRE2_UTF | PCRE2_CASELESS | PCRE2_NO_UTF_CHECK | (dotall ? PCRE2_DOTALL : 0);
        code_ =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.c_str()), source.size(), options, &err, &offset, nullptr);
        if (!code_) throw std::logic_error("padrão inválido: " + source);
        // The result is ignored because JIT is only a speed-up: without it pcre2_match runs the
        // same pattern in the interpreter.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        match_context_ = pcre2_match_context_create(nullptr);
        // Reaching a limit makes pcre2_match return an error code, which find reports just like
        // "no match". A pattern that backtracks too much thus yields an empty field and not a hung
        // request.
        pcre2_set_match_limit(match_context_, 2'000'000);
        pcre2_set_depth_limit(match_context_, 10'000);
    }
    ~Pattern() {
        pcre2_match_context_free(match_context_);
        pcre2_code_free(code_);
    }
    // The object owns two raw PCRE2 handles, and a copy would free them a second time.
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first match at or after `from`: (start, end) of the whole match and
    // of group 1 (npos when the group did not take part). Texts given here are
    // valid UTF-8 (the page is decoded first).
    struct Match {
        // Offsets are bytes, not characters. The npos in `start` is what makes a Match false; a
        // match of zero length is still true.
        size_t start = std::string::npos, end = 0, g_start = std::string::npos, g_end = 0;
        explicit operator bool() const { return start != std::string::npos; }
    };
    Match find(std::string_view text, size_t from = 0) const {
        // One match block per thread, large enough for every pattern here
        // (at most a few groups), so a page's thousands of matches allocate nothing.
        thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create(16, nullptr), &pcre2_match_data_free);
        Match m;
        // `from` is passed as an offset instead of cutting the text, so \b and similar tests still
        // see the character before it. It must fall on a character boundary, because the UTF check
        // is off.
        const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                                   PCRE2_NO_UTF_CHECK, data.get(), match_context_);
        // Negative codes cover both "no match" and a limit being hit, and each leaves m empty.
        if (rc >= 0) {
            const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data.get());
            m.start = v[0];
            m.end = v[1];
            // rc is one more than the highest group that took part, so 1 means that group 1 has no
            // offsets to read. 0 means the pattern has more groups than the block has room for,
            // but the first pairs are filled all the same.
            if ((rc == 0 || rc > 1) && v[2] != PCRE2_UNSET) {
                m.g_start = v[2];
                m.g_end = v[3];
            }
        }
        return m;
    }
    // Every match replaced by `with`.
    std::string replace_all(std::string_view text, std::string_view with) const {
        std::string out;
        out.reserve(text.size());
        size_t at = 0;
        // The bound includes text.size() so that a pattern able to match nothing can still match
        // once at the very end.
        while (at <= text.size()) {
            const Match m = find(text, at);
            if (!m) break;
            out.append(text.substr(at, m.start - at));
            out.append(with);
            if (m.end == m.start) {  // an empty match moves on by one character
                // An empty match at the end has had its replacement added already; moving past the
                // end stops the loop and keeps the tail copy below from running.
                if (m.end >= text.size()) {
                    at = text.size() + 1;
                    break;
                }
                size_t next = m.end + 1;
                while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
                out.append(text.substr(m.end, next - m.end));
                at = next;
            } else {
                at = m.end;
            }
        }
        // Copies what follows the last match, or the whole text when nothing matched.
        if (at < text.size()) out.append(text.substr(at));
        return out;
    }

private:
    pcre2_code* code_ = nullptr;
    pcre2_match_context* match_context_ = nullptr;
};

// Patterns are compiled once and kept for the life of the process.
const Pattern& pattern(const std::string& source, bool dotall = false) {
    // The map holds pointers, so a returned reference stays valid while other threads add
    // patterns. The mutex covers lookup and compilation only; matching runs outside it, on
    // compiled code that is no longer changed and with match data kept per thread.
    static std::mutex m;
    static std::map<std::pair<std::string, bool>, std::unique_ptr<Pattern>> compiled;
    std::lock_guard lock(m);
    // `dotall` is part of the key since the same source compiles to a different pattern with it.
    // If compiling throws, the slot stays null and the next call tries again.
    auto& slot = compiled[{source, dotall}];
    if (!slot) slot = std::make_unique<Pattern>(source, dotall);
    return *slot;
}

// Lowers ASCII letters for the page's charset name and the URL tests. Labels go through
// text::lower after their accents are removed.
std::string lower_ascii(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// ---- HTML character references ----

// The named references pages use: the Latin-1 set and a few others.
const std::unordered_map<std::string, char32_t>& named_references() {
    // Names are case-sensitive, as "Ccedil" and "ccedil" are different letters. The table is built
    // once, on first use.
    static const std::unordered_map<std::string, char32_t> table = [] {
        std::unordered_map<std::string, char32_t> t = {
            {"amp", '&'},      {"lt", '<'},       {"gt", '>'},        {"quot", '"'},     {"apos", '\''},
            {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018},  {"rsquo", 0x2019}, {"ldquo", 0x201C},
            {"rdquo", 0x201D}, {"bull", 0x2022},  {"hellip", 0x2026}, {"euro", 0x20AC},  {"trade", 0x2122},
        };
        // U+00A0 .. U+00FF in order.
        static const char* const latin1[] = {
            "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
            "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",
            "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12",
            "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
            "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde",
            "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",
            "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",
            "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
            "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
            "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
        // Position decides the value, so an entry added or removed in the middle shifts every name
        // after it. "ccedil" has index 71, and 0xA0 + 71 is 0xE7, the code point of "ç".
        for (size_t i = 0; i < std::size(latin1); ++i) t[latin1[i]] = static_cast<char32_t>(0xA0 + i);
        return t;
    }();
    return table;
}

void append_utf8(std::string& out, char32_t cp) { out += text::from_u32(std::u32string_view(&cp, 1)); }

// The Windows-1252 meanings of 0x80..0x9F (0 where the byte is unassigned).
constexpr char32_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Replaces references in a single pass, so the text produced by one is not scanned for another. An
// ampersand that starts no known reference is copied by itself and scanning goes on right behind
// it, so a valid reference later in the same stretch is still found.
std::string decode_references(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        i = amp + 1;
        const size_t semi = s.find(';', i);
        // A name may have up to 32 bytes. This keeps a bare ampersand from claiming everything up
        // to a distant semicolon as its name.
        if (semi == std::string_view::npos || semi - i > 32 || semi == i) {
            out += '&';
            continue;
        }
        const std::string name(s.substr(i, semi - i));
        std::optional<char32_t> cp;
        if (name[0] == '#') {
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            const std::string digits = name.substr(hex ? 2 : 1);
            char* end = nullptr;
            // Too large a number saturates at ULONG_MAX, which is above 0x10FFFF and so ends up as
            // the replacement character.
            const unsigned long v = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // The whole of `digits` must be a number; with trailing letters cp stays empty and the
            // reference remains plain text. For "#150" v is 0x96, index 22 of kCp1252High, which
            // gives 0x2013, an en dash. For "#xE7" the base is 16 and v is 231, "ç".
            if (!digits.empty() && end && *end == '\0') {
                // As browsers read them: 0x80..0x9F as Windows-1252, invalid
                // ones as the replacement character.
                if (v >= 0x80 && v <= 0x9F && kCp1252High[v - 0x80]) cp = kCp1252High[v - 0x80];
                else if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) cp = 0xFFFD;
                else cp = static_cast<char32_t>(v);
            }
        } else if (auto it = named_references().find(name); it != named_references().end()) {
            cp = it->second;
        }
        if (!cp) {
            out += '&';
            continue;
        }
        append_utf8(out, *cp);
        i = semi + 1;
    }
    return out;
}

// The last resort of _decode_page, since it has a result for each byte and cannot fail. Byte 0x93
// is index 19 and becomes 0x201C; an unassigned byte such as 0x81 keeps its own number as code
// point.
std::string cp1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char b : bytes) {
        if (b < 0x80) out += static_cast<char>(b);
        else if (b < 0xA0) append_utf8(out, kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : char32_t(b));
        else append_utf8(out, b);
    }
    return out;
}

// The charset named by a Content-Type header or by the page's own meta tag.
std::string declared_charset(const std::string& bytes, const std::string& content_type) {
    // The header is asked before the page, so a charset in Content-Type wins over a different one
    // in the meta tag. Group 1 is mandatory in both patterns, so its offsets can be used whenever
    // there is a match.
    const Pattern& p = pattern(R"(charset\s*=\s*["']?\s*([A-Za-z0-9._:-]+))");
    if (auto m = p.find(content_type)) return content_type.substr(m.g_start, m.g_end - m.g_start);
    // The page is not valid UTF-8 here: look at its first bytes only, as
    // ASCII (a charset name is ASCII), without the UTF check.
    std::string head = bytes.substr(0, 4096);
    // Each high byte turns into one blank, which makes the head valid for a UTF pattern and keeps
    // all positions the same.
    for (auto& c : head)
        if (static_cast<unsigned char>(c) >= 0x80) c = ' ';
    if (auto m = pattern(R"(<meta[^>]+charset\s*=\s*["']?\s*([A-Za-z0-9._:-]+))").find(head)) {
        return head.substr(m.g_start, m.g_end - m.g_start);
    }
    return "";
}

std::optional<std::string> iconv_to_utf8(const std::string& bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // iconv does not know the name. The page chose it, so this is ordinary input, and the caller
    // falls back to Windows-1252.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four output bytes for each input byte is the longest UTF-8 form of a one-byte character, and
    // the 16 extra bytes leave room when the input is tiny.
    std::string out(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* dst = out.data();
    size_t out_left = out.size();
    const size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    iconv_close(cd);
    // One byte sequence that does not fit the charset rejects the whole conversion, so a wrongly
    // declared charset never gives half a page.
    if (rc == static_cast<size_t>(-1)) return std::nullopt;
    out.resize(out.size() - out_left);
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Compares fixed ASCII values and so ignores the locale. Bytes of multi-byte UTF-8 characters are
// 0x80 or above and never match.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// _normalize_ws in one pass (a page has thousands of lines).
std::string normalized(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // A run of blanks is only remembered and is written before the next visible character. Leading
    // blanks are dropped because `out` is still empty, trailing ones because nothing follows: "  a
    // \t b " becomes "a b".
    bool pending_blank = false;
    for (char c : s) {
        if (is_ascii_space(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out += c;
    }
    return out;
}

// Line numbers of the input are lost, since blank lines vanish; _extract_labeled_value relies on
// that when it takes the next entry as a label's value. The carriage return of a CRLF ending goes
// with the other blanks.
std::vector<std::string> nonempty_normalized_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string n = normalized(text.substr(at, end - at));
        if (!n.empty()) out.push_back(std::move(n));
        at = end + 1;
    }
    return out;
}

// The first `n` code points.
std::string utf8_prefix(const std::string& s, size_t n) {
    // Steps over a lead byte and its continuation bytes together, so the cut never falls inside a
    // character. A shorter text comes back whole.
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++count;
    }
    return s.substr(0, i);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Regex-quoted literal text.
std::string literal_pattern(std::string_view s) { return "\\Q" + std::string(s) + "\\E"; }

// One value for the process, read by wait_seconds at each retry. Set it before fetches start on
// other threads.
double& retry_wait_scale() {
    static double scale = 1.0;
    return scale;
}

void wait_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s * retry_wait_scale())); }

const char* const kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/137.0 Safari/537.36";
constexpr std::size_t kMaxPageBytes = 2u * 1024 * 1024;
constexpr int kMaxRedirects = 5;

// The total time allows for the connection plus twice the read timeout: 15 + 2 * 40 = 95 s for the
// first attempt of _fetch_gta_payload_from_url and 20 + 2 * 60 = 140 s for the second.
http_client::Reply fetch_page(const std::string& url, double connect_s, double read_s) {
    return http_client::perform({.url = url,
                                 .headers = {{"User-Agent", kUserAgent}},
                                 .connect_timeout_seconds = connect_s,
                                 .timeout_seconds = connect_s + 2 * read_s,
                                 .read_timeout_seconds = read_s,
                                 .max_body = kMaxPageBytes,
                                 .guarded = true,
                                 .max_redirects = kMaxRedirects});
}

// Meant for statuses of 400 and above, since everything below 500 is called a client error. A 404
// gives "404 Client Error: " followed by the reason and the final URL.
std::string status_error_text(const http_client::Reply& r) {
    const std::string kind = r.status < 500 ? "Client Error" : "Server Error";
    return std::to_string(r.status) + " " + kind + ": " + r.reason + " for url: " + r.final_url;
}

// The company is part of the key so that one company's cached payload is not served to another.
// Without an explicit company the current one is used, and with neither the key ends in a bare
// colon.
std::string cache_key(const std::string& page_url, const CompanyArg& company_id) {
    const CompanyArg company = company_id ? company_id : company_context::get_current_company();
    return "gta_parse:" + text::trim(page_url) + ":" + text::trim(company.value_or(""));
}

}  // namespace

// Raised when the last answer from the portal still has a 5xx status, so that callers can tell a
// portal outage from a bad URL or an unreadable page.
AdabIndisponivelError::AdabIndisponivelError() : ApiError(503, kMessage) {}

// A factor of 0 removes the pauses between attempts; the timeouts of the requests are not scaled.
void set_retry_wait_scale_for_tests(double factor) { retry_wait_scale() = factor; }

// A plausibility test on the text of the URL, made before any connection. A false result becomes a
// 400 in _fetch_gta_payload_from_url, and an exception while testing counts as false.
bool _is_likely_gta_url(const std::string& page_url) {
    try {
        const std::string url = text::trim(page_url);
        const auto parts = http_client::parse_url(url);
        if (!parts) return false;
        if (parts->scheme != "http" && parts->scheme != "https") return false;
        const std::string& host = parts->host;
        if (host.empty() || host == "localhost" || host.ends_with(".local")) return false;
        // A host written as an IP address must pass the HTTP client's own admission rule. Host
        // names are not resolved here; the guarded fetch deals with them later.
        if (ip_address::parse_address(host) && !http_client::address_admitted(host)) return false;

        const bool gov =
            host.find(".gov") != std::string::npos || contains_any(host, {"adab.", "iagro.", "idaron.", "adagro."});
        const std::string query = lower_ascii(parts->query);
        const std::string path_query = lower_ascii(parts->path) + "?" + query;
        const bool word =
            contains_any(path_query, {"gta", "validar", "guia", "animal", "trânsito", "transito", "rastreabilidade"});
        bool param = false;
        // The name must be followed by "=" or its encoded form, so "id=9" counts while "idade=9"
        // does not. The query was lowered beforehand, which is why "%3d" also covers "%3D".
        for (const auto& piece : text::split(query, "&")) {
            for (const char* name : {"id", "num", "chave", "serie", "codigo", "numero", "documento", "protocolo"}) {
                const std::string n = name;
                if (starts_with(piece, n + "=") || starts_with(piece, n + "%3d")) param = true;
            }
        }
        // A government host needs one sign, the word or the parameter. Another host needs both, or
        // "gta" in its name plus a parameter: "/validar?id=9" passes on any admitted host, while
        // "/validar" alone passes only on a government one.
        return (gov && (word || param)) || (word && param) || (host.find("gta") != std::string::npos && param);
    } catch (...) {
        return false;
    }
}

std::string _strip_accents(const std::string& value) { return text::remove_accents(value); }

// The common form in which labels are compared, applied to page lines and to the label lists
// alike. "Município :" loses its accent, case and colon, and the final trim removes the blank that
// stood before the colon, leaving "municipio".
std::string _normalize_label(const std::string& value) {
    std::string s = text::lower(_strip_accents(normalized(value)));
    while (!s.empty() && s.back() == ':') s.pop_back();
    return text::trim(s);
}

std::string _html_to_visible_text(const std::string& html) {
    // Must come before the general tag removal, which would strip the tags and leave the script or
    // style source behind as visible text. Dotall is needed because that source usually spans
    // lines.
    std::string s = pattern(R"(<(script|style)\b[^>]*>.*?</\1\s*>)", true).replace_all(html, "");
    s = pattern(R"(<br\s*/?>|</?(?:td|th)\b[^>]*>|</(?:p|div|tr|li|h[1-6]|section|article|header|footer|table)\s*>)")
            .replace_all(s, "\n");
    // The remaining tags become line breaks too, inline ones included. A label in bold thus ends
    // up on a line of its own with its value on the next, a layout _extract_labeled_value knows
    // how to read.
    s = pattern(R"(<[^>]+>)").replace_all(s, "\n");
    // Decoded only after the tags are gone; otherwise an escaped less-than sign in the text would
    // become a real one and the text behind it could be taken for a tag.
    s = decode_references(s);
    // Has to follow the decoding, which is what produces most of these characters, and precede the
    // line split, whose blank handling knows ASCII blanks only.
    s = text::replace_all(std::move(s), "\xC2\xA0", " ");  // no-break spaces are blanks
    std::string out;
    for (const auto& line : nonempty_normalized_lines(s)) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// Collects the lines from the first one that begins with a start label up to the first later one
// that begins with an end label. Without an end label the block runs to the end of the text, and
// without a start label it is empty.
std::string _extract_line_block(const std::string& text, const std::vector<std::string>& start_labels,
                                const std::vector<std::string>& end_labels) {
    std::vector<std::string> starts, ends;
    for (const auto& l : start_labels) starts.push_back(_normalize_label(l));
    for (const auto& l : end_labels) ends.push_back(_normalize_label(l));
    const auto begins_with_any = [](const std::string& line, const std::vector<std::string>& labels) {
        for (const auto& l : labels)
            if (!l.empty() && starts_with(line, l)) return true;
        return false;
    };
    // Lines are read one at a time: a block usually ends long before the page.
    std::vector<std::string> block;
    bool started = false;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = normalized(std::string_view(text).substr(at, end - at));
        at = end + 1;
        if (line.empty()) continue;
        if (!started) {
            // Compared without accents, case or final colon, and by prefix, so a line with the
            // value behind the label also starts the block.
            if (!begins_with_any(_normalize_label(line), starts)) continue;
            started = true;
            for (const auto& label : start_labels) {
                // Finds the label as written in the list, colon included, ignoring case but not
                // accents; that is why lists carry both "Procedência:" and "Procedencia:".
                // "Origem: Nome: Ana" gives "Nome: Ana" as the first line of the block, and a line
                // with only the label adds nothing.
                if (auto m = pattern(literal_pattern(label) + R"(\s*)").find(line)) {
                    const std::string rest = normalized(line.substr(m.end));
                    if (!rest.empty()) block.push_back(rest);
                    break;
                }
            }
            continue;
        }
        // Tested only on lines after the starting one, so an end label further along the starting
        // line stays in the block.
        if (begins_with_any(_normalize_label(line), ends)) break;
        block.push_back(line);
    }
    return text::join(block, "\n");
}

// Reads both layouts, "Nome: Ana" on one line and "Nome" or "Nome:" with "Ana" on the next. Labels
// must match the whole text before the colon, not just its beginning. The first usable value wins;
// a label with no usable value does not end the search.
std::string _extract_labeled_value(const std::string& text, const std::vector<std::string>& labels) {
    std::set<std::string> wanted;
    for (const auto& l : labels) wanted.insert(_normalize_label(l));
    const auto is_label = [&](const std::string& line) { return wanted.count(_normalize_label(line)) > 0; };
    // A line that can stand as a value: not a label, and not "other label: …".
    const auto usable_value = [&](const std::string& line) {
        // Keeps an empty field from taking the next field as its value: with "Nome:" followed by
        // "Município: Ilhéus", the second line is refused and the search for "Nome" goes on.
        if (is_label(line)) return false;
        const size_t colon = line.find(':');
        return colon == std::string::npos || is_label(line.substr(0, colon));
    };
    const auto lines = nonempty_normalized_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            if (is_label(line) && i + 1 < lines.size() && usable_value(lines[i + 1])) return lines[i + 1];
            continue;
        }
        if (!is_label(line.substr(0, colon))) continue;
        // Cut at the first colon only, so a value that contains colons itself is kept complete.
        const std::string after = text::trim(line.substr(colon + 1));
        if (!after.empty()) return after;
        if (i + 1 < lines.size() && usable_value(lines[i + 1])) return lines[i + 1];
    }
    return "";
}

namespace {
std::string first_match(const std::string& text, const std::vector<std::string>& patterns, bool dotall) {
    // The order of the patterns matters more than the position in the text: a match of the first
    // one near the end of the page beats a match of the second at the top. The first match ends
    // the search even when its captured text is empty.
    for (const auto& p : patterns) {
        if (auto m = pattern(p, dotall).find(text)) {
            if (m.g_start == std::string::npos) return normalized(text.substr(m.start, m.end - m.start));
            return normalized(text.substr(m.g_start, m.g_end - m.g_start));
        }
    }
    return "";
}
}  // namespace

// Without dotall "." stops at a line break, though \s and negated classes can still cross one.
std::string _extract_first_match(const std::string& text, const std::vector<std::string>& patterns) {
    return first_match(text, patterns, false);
}

// For patterns whose ".*?" has to span the lines between a section label, a field label and the
// closing label.
std::string _extract_first_match_dotall(const std::string& text, const std::vector<std::string>& patterns) {
    return first_match(text, patterns, true);
}

GtaSeed _extract_gta_seed_from_url(const std::string& page_url) {
    GtaSeed seed;
    const auto parts = http_client::parse_url(text::trim(page_url));
    if (!parts) return seed;
    // Parameters with an empty value are skipped before they can take the name:
    // "numero=&numero=12" yields 12. Names are compared exactly, case included.
    std::map<std::string, std::string> first;  // name -> first non-empty value
    for (const auto& piece : text::split(parts->query, "&")) {
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = http_client::query_decode(piece.substr(0, eq));
        const std::string value = http_client::query_decode(piece.substr(eq + 1));
        if (value.empty()) continue;
        first.emplace(name, value);
    }
    // The order of the names given decides, not their order in the query: with "id=5&chave=7" the
    // documento is "7".
    const auto pick = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (auto it = first.find(n); it != first.end()) return normalized(it->second);
        return std::string();
    };
    seed.numero = pick({"numero", "num", "n"});
    seed.serie = pick({"serie", "s"});
    seed.documento = pick({"documento", "doc", "chave", "protocolo", "id", "codigo"});
    return seed;
}

std::string _species_from_gta_label(const std::string& value) {
    const std::string n = normalized(value);
    // The test runs on the accent-free form, so that "SUÍNOS" is a pig and
    // "BUBALINOS" a buffalo as any clerk reads them.
    const std::string u = text::upper(_strip_accents(n));
    if (u.find("SUIN") != std::string::npos) return "Suíno";
    // Must stay ahead of the OVIN test, because "BOVINO" contains "OVIN" and cattle would
    // otherwise be reported as sheep.
    if (u.find("BOVIN") != std::string::npos) return "Bovino";
    if (u.find("CAPRIN") != std::string::npos) return "Caprino";
    if (u.find("OVIN") != std::string::npos) return "Ovino";
    if (u.find("EQUIN") != std::string::npos) return "Equino";
    if (u.find("BUFAL") != std::string::npos || u.find("BUBAL") != std::string::npos) return "Bubalino";
    // An unknown species is passed on as the page wrote it, accents and case kept.
    return n;
}

// The bytes are believed before the declaration: a page that is valid UTF-8 is used as it is,
// whatever charset it names. The result is valid UTF-8 on each path, which the patterns need
// because their own check is switched off.
std::string _decode_page(const std::string& bytes, const std::string& content_type) {
    if (text::is_valid_utf8(bytes)) return bytes;
    const std::string charset = lower_ascii(declared_charset(bytes, content_type));
    // A page that declares UTF-8 but is not valid goes straight to Windows-1252; converting from
    // UTF-8 would fail on the same bytes.
    if (!charset.empty() && charset != "utf-8" && charset != "utf8") {
        if (auto decoded = iconv_to_utf8(bytes, charset)) return *decoded;
    }
    return cp1252_to_utf8(bytes);
}

// Prefers values found by label inside the origin or destination block, where "Nome" can only mean
// that party, and searches the whole text only when the block gives nothing. Fields that are not
// found stay "", so the keys are present for any page.
Json _parse_gta_page_payload(const std::string& page_url, const std::string& html_text) {
    const std::string text = _html_to_visible_text(html_text);
    const GtaSeed seed = _extract_gta_seed_from_url(page_url);
    const std::string origin =
        _extract_line_block(text, {"Procedência:", "Procedencia:", "Origem:", "Proprietário Origem:"},
                            {"Destino:", "Proprietário Destino:"});
    const std::string destination =
        _extract_line_block(text, {"Destino:", "Proprietário Destino:"}, {"Espécie:", "Especie:", "Finalidade:"});
    const std::string species_block =
        _extract_line_block(text, {"Espécie:", "Especie:", "Animal:"}, {"Finalidade:", "Objetivo:", "Motivo:"});

    // Takes the fallback as a callable so that the slower searches over the whole text run only
    // when the labelled value is empty.
    const auto or_else = [](std::string value, const auto& next) { return value.empty() ? next() : value; };
    // The lazy group before this needs something to stop at, or it would match nothing at all.
    // With the lines "Procedência:", "Nome:", "Ana", "Estabelecimento:", the group grows to "Ana"
    // and ends at the closing label.
    const std::string closing_estab = R"(\s*(?:Estabelecimento:|C[óo]digo do Estabelecimento:|Fazenda:|Propriedade:))";
    const std::string proced = "(?:Procedência:|Procedencia:)";

    // Runs from specific to loose. The last two accept a number by its length alone, so they must
    // stay behind the labelled forms, or some other long number on the page could win over the
    // labelled one.
    std::string gta = _extract_first_match(text, {
                                                     R"(N(?:ú|u)mero(?:\s+da)?\s*GTA:\s*(\d+))",
                                                     R"((?:Nº|N°|No)\s*GTA:\s*(\d+))",
                                                     R"(GTA[:\s]+N(?:º|°|o)?\s*(\d+))",
                                                     R"(GTA:\s*(\d{6,}))",
                                                     R"((\d{8,}))",
                                                 });
    // The number in the URL counts only when the page text offers none; the same goes for the
    // series below.
    if (gta.empty()) gta = seed.numero;
    std::string serie = _extract_first_match(text, {
                                                       R"(S(?:é|e)rie:\s*([A-Za-z0-9]+))",
                                                       R"(S(?:é|e)rie\s+da\s+GTA:\s*([A-Za-z0-9]+))",
                                                   });
    if (serie.empty()) serie = seed.serie;

    std::string prop_origem = or_else(_extract_labeled_value(origin, {"Nome", "Razão Social", "Razao Social"}), [&] {
        return _extract_first_match_dotall(
            text, {proced + R"(\s*.*?Nome:\s*(.*?))" + closing_estab, R"(Origem:\s*.*?Nome:\s*(.*?))" + closing_estab});
    });
    const std::string closing_code = R"(\s*(?:C[óo]digo do Estabelecimento:|Inscri[çc][ãa]o Estadual:))";
    std::string fazenda = or_else(_extract_labeled_value(origin, {"Estabelecimento", "Fazenda", "Propriedade"}), [&] {
        return _extract_first_match_dotall(text,
                                           {proced + R"(\s*.*?Estabelecimento:\s*(.*?))" + closing_code,
                                            proced + R"(\s*.*?Fazenda:\s*(.*?))" + closing_code,
                                            R"(Origem:\s*.*?Fazenda:\s*(.*?)\s*(?:C[óo]digo:|Inscri[çc][ãa]o:))"});
    });
    const std::string closing_city = R"(\s*(?:Marca:|Destino:|Esp[ée]cie:|Cidade:))";
    std::string municipio = or_else(_extract_labeled_value(origin, {"Município", "Cidade", "Localidade"}), [&] {
        return _extract_first_match_dotall(text, {proced + R"(\s*.*?Mun[ií]c[ií]pio:\s*(.*?))" + closing_city,
                                                  R"(Origem:\s*.*?Mun[ií]c[ií]pio:\s*(.*?))" + closing_city});
    });

    // These searches see the whole text, so a name found in the destination block replaces their
    // result just below. The dotall forms run last, if both have come out empty.
    std::string prop_destino = _extract_first_match(
        text, {R"(RAZ(?:Ã|A)O SOCIAL DESTINO:\s*([^\n]*))", R"(Destino:\s*[^\n]*?Nome:\s*([^\n]*?))" + closing_estab});
    if (!destination.empty()) {
        const std::string by_label = _extract_labeled_value(destination, {"Nome", "Razão Social", "Razao Social"});
        if (!by_label.empty()) prop_destino = by_label;
    }
    if (prop_destino.empty()) {
        const std::string closing = R"(\s*(?:Estabelecimento:|C[óo]digo do Estabelecimento:))";
        prop_destino = _extract_first_match_dotall(text, {R"(Destino:\s*.*?Nome:\s*(.*?))" + closing,
                                                          R"(Propriet[áa]rio Destino:\s*.*?Nome:\s*(.*?))" + closing});
    }
    const std::string estab_destino =
        _extract_labeled_value(destination, {"Estabelecimento", "Fazenda", "Propriedade"});
    // The \s* behind the colon also crosses a line break, so "Finalidade:" with "Abate" on the
    // next line gives "Abate".
    const std::string finalidade = _extract_first_match(
        text, {R"(Finalidade\s*:\s*([^\n]*))", R"(Objetivo\s*:\s*([^\n]*))", R"(Motivo\s*:\s*([^\n]*))"});

    const std::string word = "([A-Za-zÀ-ÿ]+)";
    // The block has already lost its "Espécie:" label, so the labelled patterns mostly serve the
    // search in the whole text. For "Espécie:" followed by "Bovinos" the block is "Bovinos", the
    // last pattern catches it, and _species_from_gta_label turns it into "Bovino".
    const std::string especie_raw =
        _extract_first_match(species_block.empty() ? text : species_block,
                             {R"(Esp(?:é|e)cie:\s*)" + word, R"(Animal:\s*)" + word, R"(Categoria:\s*)" + word,
                              R"(((?:Bovin|Caprin|Ovin)[oae]s?|Su(?:í|i)nos?))"});

    Json payload = Json::object();
    payload["source_url"] = normalized(page_url);
    payload["gta"] = normalized(gta);
    payload["serie"] = normalized(serie);
    payload["documento"] = seed.documento;
    payload["especie"] = especie_raw.empty() ? "" : _species_from_gta_label(especie_raw);
    payload["prop_origem"] = normalized(prop_origem);
    payload["fazenda"] = normalized(fazenda);
    payload["municipio"] = normalized(municipio);
    payload["prop_destino"] = normalized(prop_destino);
    payload["estabelecimento_destino"] = normalized(estab_destino);
    payload["finalidade"] = normalized(finalidade);
    payload["importado_em"] = now_local_iso();
    // The first 8000 characters of the visible text. Normalising turns their line breaks into
    // blanks, so the label functions cannot be run on this field again.
    payload["texto_bruto"] = normalized(utf8_prefix(text, 8000));
    return payload;
}

// Answers from the cache or makes one request, plus a second after a 5xx status, a timeout or a
// TLS failure. Every failure leaves as an ApiError: 400 for an unsuitable URL or page, 502 or 504
// for trouble reaching the portal, 503 when the portal itself keeps failing.
Json _fetch_gta_payload_from_url(const std::string& page_url, const CompanyArg& company_id) {
    if (!_is_likely_gta_url(page_url)) throw ApiError(400, kInvalidGtaUrl);
    const std::string url = text::trim(page_url);
    const std::string key = cache_key(page_url, company_id);
    // An entry without a GTA number is treated as a miss and the page is fetched again.
    if (auto cached = history_rows::_history_cache_get(key);
        cached && cached->is_object() && !json_utils::get_text(*cached, "gta").empty()) {
        return *cached;
    }

    std::optional<http_client::Reply> answer;
    std::string noted;
    bool noted_timeout = false;
    http_client::Reply first = fetch_page(url, 15, 40);
    bool second = false;
    if (first.error.empty()) {
        answer = first;
        // A 5xx reply is kept as the answer even though a retry follows, so that it still decides
        // the outcome if the second request brings no reply at all.
        if (first.status >= 500) {
            wait_seconds(2.5);
            second = true;
        }
    } else if (first.failure == http_client::Failure::timeout || first.failure == http_client::Failure::tls) {
        noted = first.error;
        noted_timeout = first.failure == http_client::Failure::timeout;
        wait_seconds(0.45);
        second = true;
    } else {
        noted = first.error;
        // An address refused by the client is reported as an invalid URL and not as a network
        // fault. The same check is repeated after the second request.
        if (first.failure == http_client::Failure::refused) throw ApiError(400, kInvalidGtaUrl);
    }
    if (second) {
        http_client::Reply again = fetch_page(url, 20, 60);
        if (again.error.empty()) {
            // The newer reply replaces the first one whatever its status. If the second request
            // fails after a 5xx reply, the earlier answer stays and leads to the 503 below; its
            // error is not noted.
            answer = again;
        } else if (!answer) {
            noted = again.error;
            noted_timeout = again.failure == http_client::Failure::timeout;
            if (again.failure == http_client::Failure::refused) throw ApiError(400, kInvalidGtaUrl);
        }
    }
    if (!answer) {
        // Reflects the last failure: a timeout followed by a TLS error ends as 502 with the TLS
        // text, the reverse order as 504.
        if (noted_timeout) {
            throw ApiError(504, "O portal de consulta demorou para responder. Tente novamente em alguns segundos.");
        }
        if (!noted.empty()) throw ApiError(502, noted);
        throw ApiError(504, "Não foi possível acessar o portal de consulta da GTA no momento.");
    }
    if (answer->status >= 500) throw AdabIndisponivelError();
    if (answer->status >= 400) throw ApiError(502, status_error_text(*answer));

    const std::string html = _decode_page(answer->body, answer->header("content-type").value_or(""));
    // The address after redirects is the one parsed, so query values added by the portal can fill
    // gaps and "source_url" shows where the data came from. The cache key keeps the address that
    // was asked for.
    Json payload = _parse_gta_page_payload(answer->final_url.empty() ? url : answer->final_url, html);
    // Checked before the cache is written, so a page without a number is not remembered and a
    // later call can succeed.
    if (json_utils::get_text(payload, "gta").empty()) {
        throw ApiError(400, "Não foi possível extrair os dados da GTA dessa página.");
    }
    history_rows::_history_cache_set(key, payload, server_config::_GTA_PARSE_CACHE_TTL);
    return payload;
}

// Works on a stamped copy; the caller's payload is left as it was. Only a stored result with a
// truthy "success" counts, and anything else becomes a 400 with the store's own error text when it
// gives one.
Json _store_gta_locally(const Json& payload, const CompanyArg& company_id) {
    Json copy = payload.is_object() ? payload : Json::object();
    copy["importado_em"] = now_local_iso();
    const Json stored = db_gta::salvar_gta_guardada(copy, company_id);
    if (!stored.is_object() || !json_utils::truthy(stored.value("success", Json(false)))) {
        std::string reason = stored.is_object() ? json_utils::get_text(stored, "error") : "";
        throw ApiError(400, reason.empty() ? "Falha ao guardar GTA." : reason);
    }
    Json summary = Json::object();
    // Read from what the database layer returned, not from the payload sent, so the summary
    // reflects the stored record. A field missing there shows as "".
    for (const char* k : {"gta", "fazenda", "prop_origem", "municipio", "prop_destino", "especie", "importado_em"}) {
        summary[k] = field(stored, k);
    }
    return Json{{"success", true},
                {"delivery", "local_db"},
                {"message", "GTA guardada no desktop com sucesso."},
                {"payload", std::move(summary)}};
}

}  // namespace server::gta_portal
