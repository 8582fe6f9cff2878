#include "server/services/company_access.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/config/secure_store.hpp"
#include "core/platform/platform.hpp"
#include "core/text/file_fingerprint.hpp"
#include "core/text/files.hpp"
#include "core/text/files_ahead.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "server/services/desktop_relay.hpp"
#include "server/tenant/db_auth.hpp"
#include "server/tenant/session_store.hpp"
#include "server/tenant/tenant_secrets.hpp"
#include "server/web/api_error.hpp"
#include "server/web/structured_logging.hpp"
#include "sync/cloud_link.hpp"

namespace server::company_access {

namespace fs = std::filesystem;
using company_context::canonical_company_id;

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("Tavernil.auth");
    return l;
}

[[noreturn]] void refuse(const char* text) { throw ApiError(403, text); }

// A token the company once issued to its desktop and has since replaced says
// so, so that desktop asks for a new pairing instead of failing quietly.
[[noreturn]] void refuse_token(std::string_view company, std::string_view token) {
    if (desktop_token_revoked(company, token)) throw ApiError(401, kRevokedDesktopToken);
    refuse("Token de API inválido para esta empresa");
}

std::string canon(std::string_view id) {
    try {
        return canonical_company_id(id);
    } catch (...) {
        return "";
    }
}

// ---- the registry file as last read or written ----

// The look-ups over a registry's list, made on the first look-up (a writer
// that parses the file for itself does not pay for them).
struct Lookups {
    // Each record's canonical id and folded e-mail ("" when it has none),
    // where `known`.
    std::vector<std::string> ids, emails;
    std::vector<bool> known;
    std::unordered_map<std::string, std::size_t> by_id;     // first record of each canonical id
    std::unordered_map<std::string, std::size_t> by_email;  // folded e-mail -> first record of it
    // The e-mails of records without an id: no reader finds them, but a new
    // company may not take them.
    std::vector<std::string> loose_emails;
};

// The file's bytes and the list a writer starts from (as stored: tokens
// sealed). A registry this process wrote also knows where each record's text
// lies, so the next rewrite reuses the text of every record it did not change
// instead of sealing and dumping all of them again. Records are shared with
// the registry they came from: a rewrite neither copies nor frees the ones it
// leaves alone.
struct Registry {
    std::string fingerprint;
    std::string text;
    std::vector<std::shared_ptr<const Json>> records;
    // [begin, end) of each record's text in `text`; empty when unknown, and
    // {0, 0} for a record whose text must be made again.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    bool indexed = false;  // a list read from the file or written: looked into
    mutable Lookups seed;  // keys already known when made (taken by the look-ups)

    const Lookups& lookups() const;
    // The look-ups when they are made already, else nothing.
    const Lookups* lookups_if_made() const { return made_.load(std::memory_order_acquire) ? &lookups_ : nullptr; }

private:
    mutable std::once_flag once_;
    mutable Lookups lookups_;
    mutable std::atomic<bool> made_{false};
};
using RegistryPtr = std::shared_ptr<const Registry>;

std::string folded_email(std::string_view email) { return text::lower(text::trim(email)); }

// The record's keys: its canonical id and folded e-mail.
void keys_of(const Json& rec, std::string& id, std::string& email) {
    id.clear();
    email.clear();
    if (!rec.is_object()) return;
    id = canon(json_utils::get_text(rec, "company_id"));
    email = folded_email(json_utils::get_text(rec, "email"));
}

const Lookups& Registry::lookups() const {
    std::call_once(once_, [&] {
        Lookups& l = lookups_;
        const std::size_t n = indexed ? records.size() : 0;
        l = std::move(seed);
        l.ids.resize(n);
        l.emails.resize(n);
        l.known.resize(n, false);
        l.by_id.reserve(n);
        l.by_email.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!l.known[i]) keys_of(*records[i], l.ids[i], l.emails[i]);
            l.known[i] = true;
            if (l.ids[i].empty()) {
                if (!l.emails[i].empty()) l.loose_emails.push_back(l.emails[i]);
                continue;
            }
            if (!l.emails[i].empty()) l.by_email.try_emplace(l.emails[i], i);
            l.by_id.try_emplace(l.ids[i], i);
        }
        made_.store(true, std::memory_order_release);
    });
    return lookups_;
}

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
RegistryPtr& registry_slot() {
    static RegistryPtr r;
    return r;
}
RegistryPtr current_registry() {
    std::lock_guard lock(registry_mutex());
    return registry_slot();
}
void publish(RegistryPtr r) {
    {
        std::lock_guard lock(registry_mutex());
        registry_slot().swap(r);
    }
    // The registry replaced is freed here, outside the lock readers wait on.
}

// The registry of the file's bytes: only a list is looked into; a file holding
// one record object gives a writer that record as the list's first; anything
// else is an empty list.
std::shared_ptr<Registry> registry_of_text(std::string text, std::string fingerprint) {
    auto r = std::make_shared<Registry>();
    r->fingerprint = std::move(fingerprint);
    r->text = std::move(text);
    auto parsed = r->text.empty() ? std::nullopt : json_utils::parse(r->text);
    if (parsed && parsed->is_array()) {
        r->records.reserve(parsed->size());
        for (auto& rec : *parsed) r->records.push_back(std::make_shared<const Json>(std::move(rec)));
        r->indexed = true;
    } else if (parsed && parsed->is_object() && !parsed->empty()) {
        r->records.push_back(std::make_shared<const Json>(std::move(*parsed)));
    }
    return r;
}

// The file's bytes; "" when it is missing or unreadable (an empty registry).
// One read of the size it has (a stream copy costs several times more on a
// registry of a megabyte).
std::string registry_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
    const auto size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) return "";
    std::string out(static_cast<std::size_t>(size), '\0');
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    if (in.bad()) return "";
    out.resize(static_cast<std::size_t>(in.gcount()));
    // A file that grew meanwhile is read to its end.
    if (in && in.peek() != std::char_traits<char>::eof()) out.append(std::istreambuf_iterator<char>(in), {});
    return out;
}

// The registry as the file now is (parsed again only when its fingerprint changed).
RegistryPtr registry_now() {
    const fs::path path = companies_file();
    std::string fp = file_fingerprint::fingerprint(path);
    if (auto known = current_registry(); known && known->fingerprint == fp) return known;
    RegistryPtr fresh = registry_of_text(registry_text(path), std::move(fp));
    publish(fresh);
    return fresh;
}

std::optional<Json> record_of(const Registry& r, const std::unordered_map<std::string, std::size_t>& index,
                              const std::string& key) {
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return *r.records[it->second];
}

std::optional<Json> registry_record(const std::string& id) {
    auto r = registry_now();
    return record_of(*r, r->lookups().by_id, id);
}

std::optional<Json> registry_record_by_email(const std::string& email) {
    auto r = registry_now();
    return record_of(*r, r->lookups().by_email, email);
}

// A value that says nothing: null, blank text, an empty object or list.
bool blank(const Json& v) {
    return v.is_null() || (v.is_string() && text::trim(v.get<std::string>()).empty()) ||
           ((v.is_object() || v.is_array()) && v.empty());
}

// Threads of this process wait here; other processes on the lock file.
std::mutex& writer_mutex() {
    static std::mutex m;
    return m;
}

// The file holds exactly these bytes (read in pieces against them: a copy
// of a registry of a megabyte costs more than the comparison).
bool file_holds(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != text.size())
        return false;
    char buf[64 * 1024];
    std::size_t at = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return at == text.size();
        const auto got = static_cast<std::size_t>(n);
        if (got > text.size() - at || std::memcmp(buf, text.data() + at, got) != 0) return false;
        at += got;
    }
}

// What a writer starts from, read while the lock is held: the registry known
// to this process when the file still holds exactly its bytes, else the file
// parsed afresh. Comparing the bytes, not the fingerprint, keeps a change made
// within one clock tick from being lost.
RegistryPtr registry_for_update(const fs::path& path) {
    if (auto known = current_registry(); known && !known->text.empty() && file_holds(path, known->text)) return known;
    std::string bytes = registry_text(path);
    if (auto known = current_registry(); known && known->text == bytes) return known;
    return registry_of_text(std::move(bytes), "");
}

constexpr const char* kSealedFields[] = {"api_token", "close_report_password", "desktop_token", "desktop_password"};

// Seals the record's secrets as the file keeps them, each bound to its own
// field; true when one changed.
bool seal_for_file(Json& record) {
    if (!record.is_object()) return false;
    bool changed = false;
    for (const char* field : kSealedFields) {
        auto it = record.find(field);
        if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) continue;
        if (auto s = tenant_secrets::seal(it->get<std::string>(), field); s && *s != it->get<std::string>()) {
            *it = std::move(*s);
            changed = true;
        }
    }
    return changed;
}

// No secret is left in the clear (one that could not be sealed is tried again
// on the next rewrite).
bool secrets_sealed(const Json& record) {
    if (!record.is_object()) return true;
    for (const char* field : kSealedFields) {
        auto it = record.find(field);
        if (it != record.end() && it->is_string() && !it->get<std::string>().empty() &&
            !secure_store::is_protected(it->get<std::string>()))
            return false;
    }
    return true;
}

// Equal and stored alike: the same types all the way down (5 and 5.0 compare
// equal but are written differently).
bool same_stored(const Json& a, const Json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !same_stored(i.value(), j.value())) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_stored(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// The record as an element of the file's list: its own dump at indent 2,
// every line after the first indented once more (a dumped string holds no raw
// line break).
std::string element_text(const Json& record) {
    const std::string own = json_utils::dumps_indented(record, 2);
    std::string out;
    out.reserve(own.size() + own.size() / 8);
    for (char c : own) {
        out.push_back(c);
        if (c == '\n') out += "  ";
    }
    return out;
}

// The base's record that `list[i]` leaves as it was: the one at the same place
// from the front, or from the back (so one insertion or removal anywhere keeps
// every other record's text).
std::optional<std::size_t> unchanged_in_base(const Json& list, std::size_t i, const Registry& base) {
    const std::size_t n = list.size(), m = base.records.size();
    if (i < m && same_stored(list[i], *base.records[i])) return i;
    if (m >= n - i) {
        const std::size_t j = m - (n - i);
        if (j != i && same_stored(list[i], *base.records[j])) return j;
    }
    return std::nullopt;
}

// Where each record's text lies in a whole dump of a list at indent 2: the
// list's elements are parted by the commas outside strings one level down.
std::vector<std::pair<std::size_t, std::size_t>> element_spans(const std::string& text, std::size_t count) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (count == 0) return spans;
    spans.reserve(count);
    int depth = 0;
    bool in_string = false, escaped = false;
    std::size_t begin = 4;  // after "[\n  "
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 1) {
            spans.emplace_back(begin, i);
            begin = i + 4;  // after ",\n  "
        }
    }
    spans.emplace_back(begin, text.size() - 2);  // before "\n]"
    if (spans.size() != count) spans.clear();
    return spans;
}

// The registry the list becomes, its text exactly what
// dumps_indented(list, 2) writes. Records whose text is known and which did
// not change keep it; the others are sealed and dumped (all at once when
// none is known, as after reading the file), and a record that changed is
// read back from its text, so the list held equals what a reader of the file
// would parse.
std::shared_ptr<Registry> render(Json list, const Registry& base) {
    auto next = std::make_shared<Registry>();
    const std::size_t n = list.size();
    next->indexed = true;
    const Lookups* base_keys = base.lookups_if_made();
    Lookups& keys = next->seed;
    keys.ids.resize(n);
    keys.emails.resize(n);
    keys.known.assign(n, false);
    std::vector<std::optional<std::size_t>> kept(n);
    std::vector<bool> changed(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        kept[i] = unchanged_in_base(list, i, base);
        if (kept[i] && base_keys && *kept[i] < base_keys->known.size()) {
            keys.ids[i] = base_keys->ids[*kept[i]];
            keys.emails[i] = base_keys->emails[*kept[i]];
            keys.known[i] = true;
        }
    }
    auto text_of = [&](std::size_t i) -> const std::pair<std::size_t, std::size_t>* {
        if (!kept[i] || *kept[i] >= base.spans.size() || base.spans[*kept[i]].second == 0) return nullptr;
        return &base.spans[*kept[i]];
    };
    std::string& out = next->text;
    if (n == 0) {
        out = "[]";
    } else if (base.spans.empty()) {
        for (std::size_t i = 0; i < n; ++i) changed[i] = seal_for_file(list[i]) || !kept[i];
        out = json_utils::dumps_indented(list, 2);
        next->spans = element_spans(out, n);
        for (std::size_t i = 0; i < next->spans.size(); ++i)
            if (!secrets_sealed(list[i])) next->spans[i] = {0, 0};
    } else {
        next->spans.assign(n, {0, 0});
        out.reserve(base.text.size() + 4096);
        out += "[\n";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ",\n";
            out += "  ";
            const std::size_t begin = out.size();
            if (const auto* span = text_of(i)) {
                out.append(base.text, span->first, span->second - span->first);
                next->spans[i] = {begin, out.size()};
                continue;
            }
            changed[i] = seal_for_file(list[i]) || !kept[i];
            out += element_text(list[i]);
            // A secret that could not be sealed is tried again on the next rewrite.
            if (secrets_sealed(list[i])) next->spans[i] = {begin, out.size()};
        }
        out += "\n]";
    }
    // A record that changed is held as the file gives it back; the others
    // are the base's own.
    next->records.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!changed[i]) {
            next->records.push_back(base.records[*kept[i]]);
            continue;
        }
        keys.known[i] = false;
        if (i < next->spans.size() && next->spans[i].second != 0) {
            const auto [from, to] = next->spans[i];
            if (auto back = json_utils::parse(std::string_view(out).substr(from, to - from)))
                list[i] = std::move(*back);
        }
        next->records.push_back(std::make_shared<const Json>(std::move(list[i])));
    }
    return next;
}

// The list a transaction changes: a copy of the base's records.
Json list_of(const Registry& base) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(base.records.size());
    for (const auto& rec : base.records) list.push_back(*rec);
    return list;
}

// The base's text can take one more record by a splice: it is the dump this
// process made of a list, every record's text known and its secrets sealed.
bool splices(const Registry& base) {
    const std::string& t = base.text;
    if (!base.indexed || base.records.empty() || base.spans.size() != base.records.size()) return false;
    if (t.size() < 4 || t.compare(t.size() - 2, 2, "\n]") != 0) return false;
    for (const auto& span : base.spans)
        if (span.second == 0) return false;
    return true;
}

// The registry of the base with one record more at its end: its text the
// base's with the record's spliced in before the closing bracket, exactly
// what a whole dump of the longer list writes.
std::shared_ptr<Registry> appended(const Registry& base, Json record) {
    if (!splices(base)) {
        Json list = list_of(base);
        list.push_back(std::move(record));
        return render(std::move(list), base);
    }
    auto next = std::make_shared<Registry>();
    next->indexed = true;
    seal_for_file(record);
    const std::string element = element_text(record);
    std::string& out = next->text;
    out.reserve(base.text.size() + element.size() + 8);
    out.append(base.text, 0, base.text.size() - 2);
    out += ",\n  ";
    const std::size_t begin = out.size();
    out += element;
    const std::size_t end = out.size();
    out += "\n]";
    next->spans.reserve(base.spans.size() + 1);
    next->spans = base.spans;
    next->spans.emplace_back(secrets_sealed(record) ? std::pair{begin, end}
                                                    : std::pair<std::size_t, std::size_t>{0, 0});
    if (auto back = json_utils::parse(element)) record = std::move(*back);
    next->records.reserve(base.records.size() + 1);
    next->records = base.records;
    next->records.push_back(std::make_shared<const Json>(std::move(record)));
    if (const Lookups* known = base.lookups_if_made()) {
        next->seed.ids = known->ids;
        next->seed.emails = known->emails;
        next->seed.known = known->known;
    }
    return next;
}

// A record of the canonical id or of the folded e-mail is in the registry.
bool holds(const Registry& base, const std::string& id, const std::string& email) {
    if (!base.indexed) {
        std::string rid, remail;
        for (const auto& rec : base.records) {
            keys_of(*rec, rid, remail);
            if (rec->is_object() && ((!id.empty() && rid == id) || (!email.empty() && remail == email))) return true;
        }
        return false;
    }
    const Lookups& keys = base.lookups();
    if (!id.empty() && keys.by_id.count(id)) return true;
    if (email.empty()) return false;
    return keys.by_email.count(email) ||
           std::find(keys.loose_emails.begin(), keys.loose_emails.end(), email) != keys.loose_emails.end();
}

bool is_hosted() { return config::is_server_mode(); }

SessionLookup& lookup_slot() {
    static SessionLookup f = session_store::get_session_from_request;
    return f;
}

// The paired company and its token (desktop): what an outside peer must show.
bool paired_token_admits(const std::string& company, std::string_view token) {
    if (is_hosted() || token.empty()) return false;
    try {
        const std::string paired = canon(db_server_sync::_get_local_company_id());
        const std::string paired_token = text::trim(db_server_sync::_get_local_api_token());
        if (paired.empty() || paired_token.empty()) return false;
        if (!company.empty() && company != paired) return false;
        return tenant_secrets::tokens_equal(paired_token, token);
    } catch (...) {
        return false;
    }
}

std::string query_company(const Request& request) { return canon(request.query("company_id").value_or("")); }

void set_company(Request& request, const std::string& company) {
    request.company_id = company;
    company_context::set_current_company(company);
}

std::string body_company(const Request& request) {
    auto j = request.json();
    if (!j || !j->is_object()) return "";
    auto it = j->find("company_id");
    if (it == j->end() || !it->is_string()) return "";
    return text::trim(it->get<std::string>());
}

}  // namespace

fs::path companies_file() { return config::get_license_dir() / "companies.json"; }

void forget_registry_cache() { publish(nullptr); }

std::optional<Json> get_company_record(std::string_view company_id) {
    try {
        const std::string id = canon(company_id);
        if (id.empty()) return std::nullopt;
        auto file = registry_record(id);
        if (db_auth::db_enabled()) {
            if (auto row = db_auth::get_company_by_id_db(id, false)) return merge_company_record(*row, file);
        }
        return file;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Json> get_file_company_record(std::string_view company_id) {
    try {
        const std::string id = canon(company_id);
        if (id.empty()) return std::nullopt;
        return registry_record(id);
    } catch (...) {
        return std::nullopt;
    }
}

// A registry's head on disk ahead of the append that ends it.
class AppendAhead {
public:
    RegistryPtr base;
    std::size_t head = 0;  // the bytes of base->text written ahead
    std::unique_ptr<files::AheadWrite> write;

    // The write ahead ends in `next`: it was begun on this very base and
    // `next` keeps the head it wrote.
    bool ends(const Registry& from, const Registry& next) const {
        return write && write->ready() && base.get() == &from && next.text.size() >= head &&
               std::string_view(next.text).substr(0, head) == std::string_view(from.text).substr(0, head);
    }
};

namespace {

// The one writer's frame: holds the in-process lock and the lock file from the
// read to the write, and writes the registry `next_of` makes of the file's
// (nothing: leave the file as it is), ending `ahead` when it was begun on the
// registry found. False, logged, when the file cannot be locked or written, or
// when called again from inside `next_of`.
bool write_registry(const std::function<std::shared_ptr<Registry>(const Registry& base)>& next_of,
                    AppendAhead* ahead = nullptr) {
    // A nested call would wait for the lock file this thread already holds.
    static thread_local bool inside = false;
    if (inside) {
        log().error("Erro ao salvar companies.json: escrita aninhada no mesmo registro");
        return false;
    }
    const fs::path path = companies_file();
    RegistryPtr base;
    try {
        std::lock_guard guard(writer_mutex());
        inside = true;
        struct Leave {
            ~Leave() { inside = false; }
        } leave;
        fs::create_directories(path.parent_path());
        platform::ExclusiveFileLock lock(fs::path(path) += ".lock");
        base = registry_for_update(path);
        auto next = next_of(*base);
        if (!next) return true;
        const auto r = ahead && ahead->ends(*base, *next)
                           ? ahead->write->finish(std::string_view(next->text).substr(ahead->head))
                           : files::write_atomic(path, next->text);
        if (!r.ok) throw std::runtime_error(r.message);
        try {
            utils::ocultar_arquivo(path);
        } catch (...) {}
        // Readers find the new list without parsing the file again.
        next->fingerprint = file_fingerprint::fingerprint(path);
        publish(std::move(next));
    } catch (const std::exception& e) {
        log().error(std::string("Erro ao salvar companies.json: ") + e.what());
        return false;
    } catch (...) {
        log().error("Erro ao salvar companies.json: erro desconhecido");
        return false;
    }
    // The registry replaced is freed here, after both locks are given back.
    base.reset();
    return true;
}

}  // namespace

bool update_company_list(const std::function<bool(Json& companies)>& change) {
    return write_registry([&](const Registry& base) -> std::shared_ptr<Registry> {
        Json list = list_of(base);
        if (!change(list)) return nullptr;
        if (!list.is_array()) throw std::runtime_error("the registry is not a list");
        return render(std::move(list), base);
    });
}

AppendOutcome append_company_record(Json record, const std::function<bool()>& admit, AppendAhead* ahead) {
    if (!record.is_object()) return AppendOutcome::Failed;
    std::string id, email;
    keys_of(record, id, email);
    AppendOutcome outcome = AppendOutcome::Failed;
    const bool written = write_registry(
        [&](const Registry& base) -> std::shared_ptr<Registry> {
            if (holds(base, id, email)) {
                outcome = AppendOutcome::Taken;
                return nullptr;
            }
            if (admit && !admit()) {
                outcome = AppendOutcome::Refused;
                return nullptr;
            }
            outcome = AppendOutcome::Appended;
            return appended(base, std::move(record));
        },
        ahead);
    return written || outcome != AppendOutcome::Appended ? outcome : AppendOutcome::Failed;
}

std::shared_ptr<AppendAhead> begin_append() {
    try {
        const fs::path path = companies_file();
        RegistryPtr known = current_registry();
        if (!known || !splices(*known) || !file_holds(path, known->text)) return nullptr;
        auto ahead = std::make_shared<AppendAhead>();
        ahead->head = known->text.size() - 2;  // all but the closing "\n]"
        ahead->write = std::make_unique<files::AheadWrite>(path, std::string_view(known->text).substr(0, ahead->head));
        if (!ahead->write->ready()) return nullptr;
        ahead->base = std::move(known);
        return ahead;
    } catch (...) {
        return nullptr;
    }
}

bool save_company_list(const Json& companies) {
    if (!companies.is_array()) return false;
    return update_company_list([&](Json& list) {
        list = companies;
        return true;
    });
}

void save_company_record(const Json& record) {
    if (!record.is_object()) return;
    const std::string id = canon(json_utils::get_text(record, "company_id"));
    if (id.empty()) return;
    update_company_list([&](Json& list) {
        for (auto& rec : list) {
            if (!rec.is_object() || canon(json_utils::get_text(rec, "company_id")) != id) continue;
            for (auto it = record.begin(); it != record.end(); ++it) rec[it.key()] = it.value();
            return true;
        }
        list.push_back(record);
        return true;
    });
    // The table gets the token only when the record names one: a save of
    // other fields must not blank it there.
    if (db_auth::db_enabled() && record.contains("api_token")) {
        try {
            db_auth::update_company_db(id, {{"api_token", json_utils::get_text(record, "api_token")}});
        } catch (...) {}
    }
}

Json merge_company_record(const Json& row, const std::optional<Json>& file) {
    Json out = file && file->is_object() ? *file : Json::object();
    for (auto it = row.begin(); it != row.end(); ++it)
        if (!blank(it.value()) || !out.contains(it.key()) || blank(out[it.key()])) out[it.key()] = it.value();
    return out;
}

std::optional<Json> get_file_company_by_email(std::string_view email) {
    try {
        const std::string wanted = folded_email(email);
        if (wanted.empty()) return std::nullopt;
        return registry_record_by_email(wanted);
    } catch (...) {
        return std::nullopt;
    }
}

std::string get_company_api_token(std::string_view company_id) {
    auto rec = get_company_record(company_id);
    if (!rec) return "";
    const std::string stored = text::trim(json_utils::get_text(*rec, "api_token"));
    if (stored.empty()) return "";
    return text::trim(tenant_secrets::open(stored, "api_token").value_or(""));
}

std::optional<std::string> get_company_close_report_password(std::string_view company_id) {
    auto rec = get_company_record(company_id);
    if (!rec) return "";
    const std::string stored = text::trim(json_utils::get_text(*rec, "close_report_password"));
    if (stored.empty()) return "";
    auto opened = tenant_secrets::open(stored, "close_report_password");
    if (!opened) return std::nullopt;
    return text::trim(*opened);
}

void set_company_api_token(std::string_view company_id, std::string_view token) {
    save_company_record({{"company_id", std::string(company_id)}, {"api_token", std::string(token)}});
}

std::string generate_company_api_token(std::string_view company_id) {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("gerador aleatório indisponível");
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    set_company_api_token(company_id, token);
    return token;
}

bool verify_company_api_token(std::string_view company_id, std::string_view token) {
    const std::string given = text::trim(token);
    if (given.empty()) return false;
    auto rec = get_company_record(company_id);
    if (!rec) return false;
    const std::string stored = text::trim(json_utils::get_text(*rec, "api_token"));
    const std::string opened = stored.empty() ? "" : text::trim(tenant_secrets::open(stored, "api_token").value_or(""));
    // Both compared, so the time does not tell which of the two matched.
    const bool api = !opened.empty() && tenant_secrets::tokens_equal(opened, given);
    const bool desktop = desktop_token_matches(*rec, given);
    return api || desktop;
}

bool desktop_token_matches(const Json& record, std::string_view token) {
    const std::string given = text::trim(token);
    const std::string stored = text::trim(json_utils::get_text(record, "desktop_token"));
    if (given.empty() || stored.empty()) return false;
    const std::string opened = text::trim(tenant_secrets::open(stored, "desktop_token").value_or(""));
    return !opened.empty() && tenant_secrets::tokens_equal(opened, given);
}

bool desktop_token_revoked(std::string_view company_id, std::string_view token) {
    const std::string given = text::trim(token);
    if (given.empty()) return false;
    auto rec = get_company_record(company_id);
    if (!rec) return false;
    auto it = rec->find("desktop_revoked_sha256");
    if (it == rec->end() || !it->is_array()) return false;
    const std::string digest = tenant_secrets::session_digest(given);
    bool found = false;
    for (const auto& d : *it)
        if (d.is_string() && tenant_secrets::tokens_equal(d.get<std::string>(), digest)) found = true;
    return found;
}

bool token_admits(std::string_view company, std::string_view token) {
    const std::string id = canon(company);
    return verify_company_api_token(id, token) || paired_token_admits(id, token);
}

std::string request_token(const Request& request) {
    auto h = request.header("X-API-Token");
    if (h && !text::trim(*h).empty()) return text::trim(*h);
    return text::trim(request.query("token").value_or(""));
}

void set_session_lookup(SessionLookup lookup) {
    lookup_slot() = lookup ? std::move(lookup) : SessionLookup(session_store::get_session_from_request);
}

std::optional<std::string> session_company(const Request& request) {
    try {
        auto s = lookup_slot()(request);
        if (!s) return std::nullopt;
        const std::string id = canon(s->company_id);
        if (id.empty()) return std::nullopt;
        return id;
    } catch (...) {
        return std::nullopt;
    }
}

void require_company_token(Request& request, const std::optional<std::string>& company_id) {
    const auto session = session_company(request);
    if (session) request.company_id = *session;
    const std::string claimed = canon(company_id.value_or(query_company(request)));
    if (session && !claimed.empty() && claimed != *session) refuse("company_id não confere com a sessão");
    const std::string company = !claimed.empty() ? claimed : session.value_or("");
    if (company.empty()) refuse("company_id obrigatório");
    if (!get_company_record(company) && !paired_token_admits(company, request_token(request)))
        refuse("Empresa não encontrada");
    if (session) return;
    if (!token_admits(company, request_token(request))) refuse_token(company, request_token(request));
}

void require_company_access(Request& request, const std::optional<std::string>& company_id) {
    const bool hosted = is_hosted();
    // A local client of the desktop is the plant's own machine or network;
    // a peer from outside (the tunnel) must prove the company like on the server.
    if (!hosted && !request.from_outside) return;
    // A call the hosted server relayed proves the paired company by its
    // signature: the token itself never travels. The gate checked it already
    // (a second check would see a replay); without the gate it is checked here.
    if (!hosted && request.relay_proven && request.company_id && !request.company_id->empty()) {
        set_company(request, canon(*request.company_id));
        return;
    }
    if (!hosted && !request.relay_proven && request.header("x-relay-signature")) {
        const auto relayed = desktop_relay::check_relay_signature(request);
        if (relayed.outcome == desktop_relay::RelayCheck::Outcome::Busy) throw ApiError(503, desktop_relay::kRelayBusy);
        if (relayed.company) {
            set_company(request, *relayed.company);
            return;
        }
    }
    const auto session = session_company(request);
    std::string company = canon(company_id.value_or(query_company(request)));
    if (company.empty()) company = canon(body_company(request));
    if (company.empty() && session) company = *session;
    const std::string token = request_token(request);
    if (company.empty() && !hosted) company = canon(db_server_sync::_get_local_company_id());
    if (company.empty()) refuse("company_id obrigatório");
    if (!get_company_record(company) && !paired_token_admits(company, token)) refuse("Empresa não encontrada");
    if (session) {
        if (company != *session) refuse("company_id não confere com a sessão");
        set_company(request, *session);
        return;
    }
    if (!token_admits(company, token)) refuse_token(company, token);
    set_company(request, company);
}

std::string _resolve_company_id(const Request& request) {
    try {
        if (request.company_id && !request.company_id->empty()) return *request.company_id;
        if (!request.cookie("session_token")) return "";
        auto s = lookup_slot()(request);
        return s ? s->company_id : "";
    } catch (...) {
        return "";
    }
}

std::optional<std::string> _get_company_id_from_request(const Request* request) {
    auto current = [] { return company_context::get_current_company(); };
    try {
        if (!request) {
            auto c = current();
            return c && !c->empty() ? c : std::nullopt;
        }
        const Request& r = *request;
        const bool hosted = is_hosted();
        if (hosted && r.company_id && !r.company_id->empty()) return canon(*r.company_id);
        const std::string named[] = {query_company(r), canon(r.header("X-Company-Id").value_or(""))};
        for (const auto& n : named) {
            if (n.empty()) continue;
            // On the server a company the request only names must be proven.
            if (!hosted || verify_company_api_token(n, request_token(r)) || session_company(r) == n) return n;
        }
        if (r.company_id && !r.company_id->empty()) return canon(*r.company_id);
        if (auto c = current(); c && !c->empty()) return c;
        const std::string resolved = canon(_resolve_company_id(r));
        if (!resolved.empty()) return resolved;
    } catch (...) {}
    return std::nullopt;
}

std::optional<Response> _check_app_access(const Request& request, std::string_view slug) {
    const std::string company = _resolve_company_id(request);
    if (company.empty()) return std::nullopt;
    auto rec = get_company_record(company);
    if (!rec) return std::nullopt;
    const std::string allowed = text::trim(json_utils::get_text(*rec, "allowed_apps"));
    if (allowed.empty()) return std::nullopt;
    size_t start = 0;
    while (start <= allowed.size()) {
        size_t comma = allowed.find(',', start);
        if (comma == std::string::npos) comma = allowed.size();
        if (text::trim(std::string_view(allowed).substr(start, comma - start)) == slug) return std::nullopt;
        start = comma + 1;
    }
    return Response::redirect("/hub/", 302);
}

}  // namespace server::company_access
