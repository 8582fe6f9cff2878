#include "server/services/floor/ferros_dia.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/config/config.hpp"
#include "core/platform/platform.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "server/services/floor/floor_common.hpp"
#include "server/services/r2_sync.hpp"
#include "server/web/structured_logging.hpp"
#include "store/sqlite_db.hpp"

namespace server::floor::ferros_dia {

namespace {

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("ferros_backup");
    return l;
}

constexpr int kBusyTimeoutMs = 15000;
// A hosted company without a history database asks the object storage again
// only after this long: each try may wait on the storage for minutes.
constexpr auto kStorageRetry = std::chrono::minutes(5);

std::string company_key(const std::optional<std::string>& company_id) {
    return company_id ? text::upper(text::trim(*company_id)) : std::string();
}

std::optional<std::string> company_arg(const std::string& key) {
    if (key.empty()) return std::nullopt;
    return key;
}

std::string day_or_today(std::string day) { return day.empty() ? floor::today_text("%Y-%m-%d") : day; }

// ---- the records of one snapshot ----

// One value of a record as the brands of the day read it.
struct Field {
    enum Kind { Absent, Null, Text, Number, Other } kind = Absent;
    std::string text;  // a string's text, a number's JSON text, "True"/"False", or the raw JSON

    bool empty_text() const { return kind == Absent || kind == Null || (kind == Text && text.empty()); }
    bool number_zero() const {
        if (kind != Number) return false;
        auto v = text::parse_double(text);
        return v && *v == 0.0;
    }
};

// The fields of one record that count.
struct RecordFields {
    Field ferro, lote, total, quantidade, machos, femeas, femeas_acento;
    void clear() { *this = RecordFields{}; }
};

// A scanner of the snapshot's JSON text that keeps only the fields above: a
// snapshot holds every column of every record, and building the whole document
// would cost several times the scan.
class RecordScanner {
public:
    explicit RecordScanner(std::string_view json) : p_(json.data()), end_(json.data() + json.size()) {
        if (json.size() >= 3 && json.substr(0, 3) == "\xEF\xBB\xBF") p_ += 3;
    }

    // Calls `each` for every object of the list (a single object is a list of
    // one; anything else no records). Throws std::runtime_error on text that is
    // not JSON: the caller then counts no records at all.
    template <class F>
    void scan(F&& each) {
        ws();
        if (p_ >= end_) fail();
        std::vector<RecordFields> found;
        RecordFields rec;
        if (*p_ == '[') {
            ++p_;
            ws();
            if (peek() == ']') {
                ++p_;
            } else {
                while (true) {
                    ws();
                    if (peek() == '{') {
                        rec.clear();
                        object(rec, 1);
                        found.push_back(std::move(rec));
                    } else {
                        skip_value(1);
                    }
                    ws();
                    char c = next();
                    if (c == ']') break;
                    if (c != ',') fail();
                }
            }
        } else if (*p_ == '{') {
            object(rec, 0);
            found.push_back(std::move(rec));
        } else {
            skip_value(0);
        }
        ws();
        if (p_ != end_) fail();
        for (const auto& r : found) each(r);
    }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("dados_json não é JSON válido"); }
    char peek() const { return p_ < end_ ? *p_ : '\0'; }
    char next() {
        if (p_ >= end_) fail();
        return *p_++;
    }
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    void expect(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) fail();
        p_ += word.size();
    }

    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    unsigned hex4() {
        if (end_ - p_ < 4) fail();
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail();
        }
        return v;
    }

    // A string at the opening quote. Without escapes its bytes are answered as a
    // view of the text (`raw` true); else decoded into `out` when given.
    std::string_view string(std::string* out, bool& raw) {
        ++p_;  // the quote
        const char* start = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\') {
            if (static_cast<unsigned char>(*p_) < 0x20) fail();
            ++p_;
        }
        if (p_ >= end_) fail();
        if (*p_ == '"') {
            raw = true;
            return std::string_view(start, static_cast<std::size_t>(p_++ - start));
        }
        raw = false;
        std::string decoded(start, static_cast<std::size_t>(p_ - start));
        while (true) {
            char c = next();
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20) fail();
            if (c != '\\') {
                decoded += c;
                continue;
            }
            char e = next();
            switch (e) {
                case '"': decoded += '"'; break;
                case '\\': decoded += '\\'; break;
                case '/': decoded += '/'; break;
                case 'b': decoded += '\b'; break;
                case 'f': decoded += '\f'; break;
                case 'n': decoded += '\n'; break;
                case 'r': decoded += '\r'; break;
                case 't': decoded += '\t'; break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                        p_ += 2;
                        const unsigned low = hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            put_utf8(decoded, cp);  // a lone high half, then the next escape
                            cp = low;
                        }
                    }
                    put_utf8(decoded, cp);
                    break;
                }
                default: fail();
            }
        }
        if (out) *out = std::move(decoded);
        return {};
    }

    std::string_view number() {
        const char* start = p_;
        if (peek() == '-') ++p_;
        if (peek() == '0') {
            ++p_;
        } else {
            if (!(peek() >= '1' && peek() <= '9')) fail();
            while (peek() >= '0' && peek() <= '9') ++p_;
        }
        if (peek() == '.') {
            ++p_;
            if (!(peek() >= '0' && peek() <= '9')) fail();
            while (peek() >= '0' && peek() <= '9') ++p_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++p_;
            if (peek() == '+' || peek() == '-') ++p_;
            if (!(peek() >= '0' && peek() <= '9')) fail();
            while (peek() >= '0' && peek() <= '9') ++p_;
        }
        return std::string_view(start, static_cast<std::size_t>(p_ - start));
    }

    void skip_value(int depth) {
        if (depth > json_utils::MAX_NESTING) fail();
        ws();
        switch (peek()) {
            case '"': {
                bool raw = false;
                string(nullptr, raw);
                return;
            }
            case '{':
            case '[': {
                const char close = *p_ == '{' ? '}' : ']';
                const bool members = *p_ == '{';
                ++p_;
                ws();
                if (peek() == close) {
                    ++p_;
                    return;
                }
                while (true) {
                    ws();
                    if (members) {
                        if (peek() != '"') fail();
                        bool raw = false;
                        string(nullptr, raw);
                        ws();
                        if (next() != ':') fail();
                    }
                    skip_value(depth + 1);
                    ws();
                    char c = next();
                    if (c == close) return;
                    if (c != ',') fail();
                }
            }
            case 't': expect("true"); return;
            case 'f': expect("false"); return;
            case 'n': expect("null"); return;
            default: number(); return;
        }
    }

    void capture(Field& f, int depth) {
        ws();
        const char c = peek();
        if (c == '"') {
            bool raw = false;
            std::string decoded;
            std::string_view v = string(&decoded, raw);
            f.kind = Field::Text;
            f.text = raw ? std::string(v) : std::move(decoded);
        } else if (c == 't' || c == 'f') {
            expect(c == 't' ? "true" : "false");
            f.kind = Field::Other;
            f.text = c == 't' ? "True" : "False";
        } else if (c == 'n') {
            expect("null");
            f.kind = Field::Null;
            f.text.clear();
        } else if (c == '{' || c == '[') {
            const char* start = p_;
            skip_value(depth);
            f.kind = Field::Other;
            f.text.assign(start, p_);
        } else {
            f.kind = Field::Number;
            f.text = std::string(number());
        }
    }

    Field* wanted(RecordFields& rec, std::string_view key) {
        if (key == "FERRO") return &rec.ferro;
        if (key == "LOTE") return &rec.lote;
        if (key == "TOTAL") return &rec.total;
        if (key == "QUANTIDADE") return &rec.quantidade;
        if (key == "MACHOS") return &rec.machos;
        if (key == "FEMEAS") return &rec.femeas;
        if (key == "FÊMEAS") return &rec.femeas_acento;
        return nullptr;
    }

    void object(RecordFields& rec, int depth) {
        if (depth > json_utils::MAX_NESTING) fail();
        ++p_;  // the brace
        ws();
        if (peek() == '}') {
            ++p_;
            return;
        }
        std::string decoded_key;
        while (true) {
            ws();
            if (peek() != '"') fail();
            bool raw = false;
            std::string_view key = string(&decoded_key, raw);
            if (!raw) key = decoded_key;
            ws();
            if (next() != ':') fail();
            if (Field* f = wanted(rec, key)) capture(*f, depth + 1);
            else skip_value(depth + 1);
            ws();
            char c = next();
            if (c == '}') return;
            if (c != ',') fail();
        }
    }

    const char* p_;
    const char* end_;
};

// A count as the snapshot holds it: trimmed text, "," read as ".", cut toward
// zero; what does not read, or reads below 1, counts 0.
long long count_of(const Field& f) {
    if (f.kind == Field::Absent || f.kind == Field::Null) return 0;
    auto v = text::parse_double(text::replace_all(text::trim(f.text), ",", "."));
    if (!v || !std::isfinite(*v) || *v >= 9.2e18) return 0;
    const auto n = static_cast<long long>(std::trunc(*v));
    return n < 1 ? 0 : n;
}

// Animals of one record: "TOTAL" (else "QUANTIDADE" when "TOTAL" is missing,
// empty or the number 0), else males plus females.
long long record_animals(const RecordFields& r) {
    const Field& first = (r.total.empty_text() || r.total.number_zero()) ? r.quantidade : r.total;
    long long q = count_of(first);
    if (q != 0) return q;
    const Field& femeas = r.femeas.empty_text() ? r.femeas_acento : r.femeas;
    return count_of(r.machos) + count_of(femeas);
}

std::optional<std::string> record_base(const RecordFields& r) {
    const Field& brand = r.ferro.empty_text() ? r.lote : r.ferro;
    if (brand.empty_text()) return std::nullopt;
    return _base_number(brand.text);
}

// One species' newest snapshot, scanned.
struct SpeciesPart {
    std::string key;
    std::map<std::string, long long> animals;
    long long total = 0;
};

SpeciesPart scan_species(const std::string& especie, std::string_view dados_json) {
    SpeciesPart part;
    part.key = _specie_key(especie);
    try {
        RecordScanner(dados_json).scan([&](const RecordFields& r) {
            auto base = record_base(r);
            if (!base) return;
            long long& animals = part.animals[*base];
            const long long q = record_animals(r);
            animals += q;
            part.total += q;
        });
    } catch (const std::runtime_error&) {
        part.animals.clear();  // a text that is not JSON lists no records
        part.total = 0;
    }
    return part;
}

// The newest snapshot of each especie as stored: its ts_referencia and its
// data_atualizacao, which a correction of that snapshot's records in place (a
// GTA or split applied to a history record) changes while the time stays.
struct Head {
    std::string ts, updated;
    bool operator==(const Head&) const = default;
};
using Heads = std::map<std::string, Head>;

sqlite_db::Database open_history(const fs::path& path) {
    auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadOnly);
    sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs);
    return db;
}

Heads read_heads(sqlite_db::Database& db) {
    Heads heads;
    // Asked straight away (a look at the schema first would cost a second
    // statement on every call); a database without the table has no snapshot.
    std::optional<sqlite_db::Statement> query;
    try {
        query.emplace(
            // SQLite answers the other columns of the row that holds the maximum.
            db.prepare("SELECT especie, MAX(CAST(ts_referencia AS TEXT)), CAST(data_atualizacao AS TEXT) "
                       "FROM historico_lotes WHERE especie IS NOT NULL GROUP BY especie"));
    } catch (const sqlite_db::Error&) {
        if (!db.table_exists("historico_lotes")) return heads;
        throw;
    }
    auto& st = *query;
    while (st.step())
        if (!st.column_is_null(1)) heads[st.column_text(0)] = Head{st.column_text(1), st.column_text(2)};
    return heads;
}

// The newest snapshot of the especie, scanned straight from SQLite's buffer.
SpeciesPart scan_newest(sqlite_db::Database& db, const std::string& especie, const std::string& ts) {
    auto st = db.prepare(
        "SELECT dados_json FROM historico_lotes WHERE especie = ?1 AND CAST(ts_referencia AS TEXT) = ?2 LIMIT 1");
    st.bind(1, especie).bind(2, ts);
    return scan_species(especie, st.step() ? st.column_view(0) : std::string_view());
}

using Parts = std::map<std::string, std::shared_ptr<const SpeciesPart>>;  // especie as stored -> part

BackupFerros merge(const Heads& heads, const Parts& parts) {
    BackupFerros out;
    for (const auto& [especie, head] : heads) {
        if (head.ts > out.max_ts) out.max_ts = head.ts;
        auto it = parts.find(especie);
        if (it == parts.end()) continue;
        const SpeciesPart& p = *it->second;
        if (p.animals.empty()) continue;  // no record with a brand
        auto& animals = out.animals[p.key];
        for (const auto& [base, n] : p.animals) animals[base] += n;
        out.totals[p.key] += p.total;
    }
    return out;
}

// Parts for the heads, scanning only the especie values whose newest time is
// not among the known parts.
Parts refresh_parts(sqlite_db::Database& db, const Heads& heads, const Heads& known_heads, const Parts& known) {
    Parts parts;
    for (const auto& [especie, head] : heads) {
        auto k = known_heads.find(especie);
        auto p = known.find(especie);
        if (k != known_heads.end() && k->second == head && p != known.end()) {
            parts[especie] = p->second;
            continue;
        }
        parts[especie] = std::make_shared<const SpeciesPart>(scan_newest(db, especie, head.ts));
    }
    return parts;
}

// ---- the answer ----

// Adds a member whose key is known to be new: keys come from sorted maps, and the
// ordered object's own insertion looks every earlier key up first.
void add_new_member(Json& object, const std::string& key, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

Json species_json(const BackupFerros& b) {
    Json out = Json::object();
    for (const auto& [key, animals] : b.animals) {
        Json list = Json::array();
        list.get_ref<Json::array_t&>().reserve(animals.size());
        for (const auto& [base, n] : animals) list.push_back(base);
        add_new_member(out, key, std::move(list));
    }
    return out;
}

Json quantidades_json(const BackupFerros& b) {
    Json out = Json::object();
    for (const auto& [key, animals] : b.animals) {
        Json per = Json::object();
        for (const auto& [base, n] : animals) add_new_member(per, base, n);
        add_new_member(out, key, std::move(per));
    }
    return out;
}

Json meta_json(const BackupFerros& b, const std::map<std::string, long long>& extras) {
    std::map<std::string, long long> meta = b.totals;
    for (const auto& [key, n] : b.animals) meta.try_emplace(key, 0);
    for (const auto& [key, n] : extras) meta[key] += n;
    Json out = Json::object();
    for (const auto& [key, n] : meta) add_new_member(out, key, n);
    return out;
}

// What a refresh computes once for every later answer from the cache, and the
// last answer built from it: asked again with the same extras, the answer is
// shared, not built again (a day of a thousand brands is a large document).
struct Lists {
    BackupFerros backup;
    Json species = Json::object();
    Json quantidades = Json::object();

    mutable std::mutex answer_mutex;
    mutable std::map<std::string, long long> answer_extras;
    mutable std::shared_ptr<const Json> last_answer;
};

std::shared_ptr<const Lists> lists_of(BackupFerros backup) {
    auto l = std::make_shared<Lists>();
    l->species = species_json(backup);
    l->quantidades = quantidades_json(backup);
    l->backup = std::move(backup);
    return l;
}

// Built member by member: an initializer list would copy the lists twice.
Json answer(const std::string& day, const Lists& l, const std::map<std::string, long long>& extras) {
    Json out = Json::object();
    add_new_member(out, "data", day);
    add_new_member(out, "species", l.species);
    add_new_member(out, "quantidades", l.quantidades);
    add_new_member(out, "meta", meta_json(l.backup, extras));
    add_new_member(out, "from_backup", !l.backup.animals.empty());
    return out;
}

std::shared_ptr<const Json> shared_answer(const std::string& day, const Lists& l,
                                          const std::map<std::string, long long>& extras) {
    std::lock_guard lock(l.answer_mutex);
    if (!l.last_answer || l.answer_extras != extras) {
        l.last_answer = std::make_shared<const Json>(answer(day, l, extras));
        l.answer_extras = extras;
    }
    return l.last_answer;
}

// ---- the snapshot cache, per (company, day) ----

struct CacheEntry {
    std::mutex refresh;  // one refresh of a company's day at a time
    Heads heads;
    Parts parts;
    std::shared_ptr<const Lists> lists;  // none before the first read
};

struct Cache {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<CacheEntry>> entries;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> storage_tries;
};

Cache& cache() {
    static Cache* c = new Cache();  // never destroyed: request threads may outlive static teardown
    return *c;
}

std::shared_ptr<CacheEntry> entry_for(const std::string& company, const std::string& day) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    auto key = std::make_pair(company, day);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) return it->second;
    // A new day: the earlier days' lists are not asked for again.
    for (auto e = c.entries.begin(); e != c.entries.end();) {
        if (e->first.second != day) e = c.entries.erase(e);
        else ++e;
    }
    return c.entries.emplace(key, std::make_shared<CacheEntry>()).first->second;
}

bool storage_try_due(const std::string& company) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto now = std::chrono::steady_clock::now();
    auto it = c.storage_tries.find(company);
    if (it != c.storage_tries.end() && now - it->second < kStorageRetry) return false;
    c.storage_tries[company] = now;
    return true;
}

bool missing_or_empty(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return true;
    auto size = fs::file_size(p, ec);
    return ec || size == 0;
}

// The database to read, restored first from the company's object-storage copy
// on the hosted server (at most one try per company every few minutes); nothing
// when there is none.
std::optional<fs::path> history_database(const std::string& company) {
    fs::path path = config::get_company_db_path(company_arg(company));
    if (missing_or_empty(path) && config::is_server_mode() && !company.empty() && storage_try_due(company)) {
        try {
            path = r2_sync::_ensure_local_db_from_r2(company);
        } catch (const std::exception& e) {
            log().warning(std::string("Falha ao restaurar banco do R2: ") + e.what());
        }
    }
    if (missing_or_empty(path)) return std::nullopt;
    return path;
}

void write_day_file(const std::string& company, const std::string& day, const Lists& l) {
    try {
        const auto extras = load_extras(company_arg(company), day);
        const fs::path path = config::get_company_data_dir(company_arg(company)) / snapshot_file_name(day);
        Json doc{{"data", day},
                 {"species", l.species},
                 {"quantidades", l.quantidades},
                 {"meta", meta_json(l.backup, extras)},
                 {"source_max_ts", l.backup.max_ts}};
        auto written = files::write_atomic(path, json_utils::dumps_indented(doc, 2));
        if (!written.ok) log().warning("Falha ao gravar snapshot de ferros do dia: " + written.message);
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao gravar snapshot de ferros do dia: ") + e.what());
    }
}

// ---- the extras ----

std::mutex& extras_mutex() {
    static std::mutex m;
    return m;
}

fs::path extras_path(const std::string& company, const std::string& day) {
    return config::get_company_data_dir(company_arg(company)) / extras_file_name(day);
}

std::map<std::string, long long> extras_of(const Json& data) {
    std::map<std::string, long long> out;
    if (!data.is_object()) return out;
    for (auto it = data.begin(); it != data.end(); ++it) {
        const Json& v = it.value();
        if (!v.is_number()) continue;
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) continue;
        const std::string key = _specie_key(it.key());
        if (key.empty()) continue;
        out[key] += static_cast<long long>(std::trunc(d));
    }
    return out;
}

// The extras file, with `unreadable` set for a file that exists and does not read.
std::map<std::string, long long> read_extras(const fs::path& path, bool& unreadable) {
    unreadable = false;
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    auto data = json_utils::read_file(path);
    if (!data) {
        unreadable = true;
        return {};
    }
    return extras_of(*data);
}

// The company's lists of the day, refreshed when a species has a newer snapshot
// (only that species' records are scanned again, and the day file is rewritten).
// Throws when the database cannot be read.
std::shared_ptr<const Lists> current_lists(const std::string& company, const std::string& day) {
    const auto db_path = history_database(company);
    std::optional<sqlite_db::Database> db;
    Heads heads;
    if (db_path) {
        db.emplace(open_history(*db_path));
        heads = read_heads(*db);
    }
    auto entry = entry_for(company, day);
    std::lock_guard refresh(entry->refresh);
    if (entry->lists && entry->heads == heads && !entry->lists->backup.animals.empty()) return entry->lists;

    const bool changed = !entry->lists || entry->heads != heads;
    Parts parts = db ? refresh_parts(*db, heads, entry->heads, entry->parts) : Parts{};
    if (db) db->close();
    entry->lists = lists_of(merge(heads, parts));
    entry->heads = std::move(heads);
    entry->parts = std::move(parts);
    if (changed) write_day_file(company, day, *entry->lists);
    return entry->lists;
}

}  // namespace

std::string _specie_key(std::string_view species) { return floor::species_fold(species); }

std::optional<std::string> _base_number(std::string_view brand) {
    std::string b = text::trim(brand);
    if (auto cut = b.find("--"); cut != std::string::npos && cut > 0)
        b = text::trim(std::string_view(b).substr(0, cut));
    if (b.size() >= 2 && b.compare(b.size() - 2, 2, ".0") == 0)
        b = text::trim(std::string_view(b).substr(0, b.size() - 2));
    if (b.empty()) return std::nullopt;
    return b;
}

BackupFerros _read_backup_ferros(const fs::path& database) {
    auto db = open_history(database);  // sqlite_db::Error is a std::runtime_error
    const Heads heads = read_heads(db);
    const Parts parts = refresh_parts(db, heads, {}, {});
    db.close();
    return merge(heads, parts);
}

std::shared_ptr<const Json> ferros_validos_do_dia(const std::optional<std::string>& company_id, std::string day) {
    day = day_or_today(std::move(day));
    const std::string company = company_key(company_id);
    try {
        const auto extras = load_extras(company_arg(company), day);
        return shared_answer(day, *current_lists(company, day), extras);
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao ler ferros do backup: ") + e.what());
        return std::make_shared<const Json>(Json{{"data", day},
                                                 {"species", Json::object()},
                                                 {"meta", Json::object()},
                                                 {"quantidades", Json::object()},
                                                 {"from_backup", false}});
    }
}

std::shared_ptr<const BackupFerros> backup_do_dia(const std::optional<std::string>& company_id, std::string day) {
    day = day_or_today(std::move(day));
    auto lists = current_lists(company_key(company_id), day);
    return std::shared_ptr<const BackupFerros>(lists, &lists->backup);
}

bool somar_extra_confirmado(std::string_view species, long long quantity, const std::optional<std::string>& company_id,
                            std::string day) {
    const std::string key = _specie_key(species);
    if (quantity < 1 || key.empty()) return true;
    day = day_or_today(std::move(day));
    const std::string company = company_key(company_id);
    try {
        const fs::path path = extras_path(company, day);
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        std::lock_guard local(extras_mutex());
        // The channel servers are processes of their own writing the same file.
        platform::ExclusiveFileLock across(path.parent_path() / "meta_extras.lock");
        bool unreadable = false;
        auto extras = read_extras(path, unreadable);
        if (unreadable) log().warning("Arquivo de extras ilegível, recomeçando: " + path.string());
        extras[key] += quantity;
        Json doc = Json::object();
        for (const auto& [k, n] : extras) doc[k] = n;
        auto written = files::write_atomic(path, json_utils::dumps_indented(doc, 2));
        if (!written.ok) {
            log().warning("Falha ao gravar extras do dia: " + written.message);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao gravar extras do dia: ") + e.what());
        return false;
    }
}

std::map<std::string, long long> load_extras(const std::optional<std::string>& company_id, std::string day) {
    day = day_or_today(std::move(day));
    try {
        bool unreadable = false;
        auto extras = read_extras(extras_path(company_key(company_id), day), unreadable);
        if (unreadable) log().warning("Arquivo de extras ilegível: " + extras_file_name(day));
        return extras;
    } catch (const std::exception& e) {
        log().warning(std::string("Falha ao ler extras do dia: ") + e.what());
        return {};
    }
}

std::string snapshot_file_name(std::string_view day) {
    return "banco_rastreabilidade_ferros_" + std::string(day) + ".json";
}

std::string extras_file_name(std::string_view day) { return "meta_extras_" + std::string(day) + ".json"; }

void forget_cache() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
    c.storage_tries.clear();
}

}  // namespace server::floor::ferros_dia
