/*
 * Turns loose input (names, species, record dates, the TV monitor's JSON) into the fixed forms the
 * route modules work with, and finds out the day-closing password. A change to the closed-cities
 * file goes through _update_carros_fechados_tv, which takes a process mutex, then a lock file, and
 * loads and saves inside both; the save function on its own takes neither. The password path
 * resolves the company, branches on server mode and reports trouble as a Failure kind. The weekday
 * path parses record times into tuples, keeps the smallest and turns its date into a key.
 */
#include "server/services/server_misc.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <tuple>

#include "core/config/company_context.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "server/services/company_access.hpp"
#include "server/web/http.hpp"
#include "server/web/structured_logging.hpp"
#include "sync/cloud_link.hpp"

namespace server::server_misc {

namespace {

// The one spelling that both the species rule and the repair of the closed-cities object write, so
// lookups by key meet the same text.
const std::string kSuino = "Suíno";
// "Suíno" written as UTF-8 and read back as Latin-1.
const std::string kSuinoMisencoded = "Su\xC3\x83\xC2\xADno";

// Moves the value of the misencoded key to the right one. When both keys are present neither is
// touched, so a correct entry is not overwritten by a stale one.
void fix_misencoded_pig_key(Json& data) {
    if (!data.is_object() || !data.contains(kSuinoMisencoded) || data.contains(kSuino)) return;
    // Taken out before the erase, which destroys the element it is read from.
    Json value = data[kSuinoMisencoded];
    data.erase(kSuinoMisencoded);
    data[kSuino] = std::move(value);
}

// Built on first use. The mutex is not recursive: code running under it must not ask for it again.
std::mutex& carros_fechados_lock() {
    static std::mutex m;
    return m;
}

const structured_logging::StructuredLogger& log() {
    static const structured_logging::StructuredLogger l("server_misc");
    return l;
}

// A moment of a record as comparable numbers (year, month, day, hour, minute, second, microsecond).
using Moment = std::tuple<int, int, int, int, int, int, int>;

// The month is checked before it indexes the table. February gains its day by the Gregorian rule:
// 2024 and 2000 give 29, 1900 gives 28.
bool valid_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    int dm = days[m - 1] + (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0) ? 1 : 0);
    return d <= dm;
}

// Reads exactly `width` digits (or 1..width when `loose`) at s[pos].
std::optional<int> digits(std::string_view s, size_t& pos, size_t width, bool loose = false) {
    // `pos` moves past the digits even when the read then fails, so callers give up at the first
    // empty result. The callers' widths stay at 6 or less, which keeps std::stoi within int.
    size_t start = pos;
    while (pos < s.size() && pos - start < width && std::isdigit(static_cast<unsigned char>(s[pos]))) ++pos;
    size_t n = pos - start;
    if (n == 0 || (!loose && n != width)) return std::nullopt;
    return std::stoi(std::string(s.substr(start, n)));
}

// Leaves `pos` where it was when the character does not match or the text has ended.
bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "%Y-%m-%d %H:%M:%S" with an optional ".%f".
std::optional<Moment> parse_modification_time(std::string_view s) {
    // The year needs four digits while the other parts take one or two: "2024-3-5 7:08:09.25"
    // reads as 2024, 3, 5, 7, 8, 9 and 250000 microseconds.
    size_t p = 0;
    auto y = digits(s, p, 4);
    if (!y || !expect(s, p, '-')) return std::nullopt;
    auto mo = digits(s, p, 2, true);
    if (!mo || !expect(s, p, '-')) return std::nullopt;
    auto d = digits(s, p, 2, true);
    if (!d || !expect(s, p, ' ')) return std::nullopt;
    auto h = digits(s, p, 2, true);
    if (!h || !expect(s, p, ':')) return std::nullopt;
    auto mi = digits(s, p, 2, true);
    if (!mi || !expect(s, p, ':')) return std::nullopt;
    auto se = digits(s, p, 2, true);
    if (!se) return std::nullopt;
    int micro = 0;
    if (p < s.size()) {
        if (!expect(s, p, '.')) return std::nullopt;
        size_t start = p;
        auto f = digits(s, p, 6, true);
        if (!f) return std::nullopt;
        // Scales the fraction to six digits by the count read: ".25" is 25 after two digits, then
        // four steps of ten make 250000.
        for (size_t i = p - start; i < 6; ++i) *f *= 10;
        micro = *f;
    }
    // Text left over refuses the whole value, which includes a seventh fraction digit. Seconds 60
    // and 61 pass.
    if (p != s.size() || !valid_date(*y, *mo, *d) || *h > 23 || *mi > 59 || *se > 61) return std::nullopt;
    return Moment{*y, *mo, *d, *h, *mi, *se, micro};
}

// The day of "DATA" ("%Y-%m-%d" or "%d/%m/%Y" in its first ten characters).
std::optional<std::tuple<int, int, int>> parse_record_day(std::string_view data) {
    // Ten characters are needed even though one-digit parts parse: "5/3/2024" has eight and gives
    // nothing, while "2024-03-05 10:00" is read by its head alone.
    if (data.size() < 10) return std::nullopt;
    std::string_view head = data.substr(0, 10);
    size_t p = 0;
    std::optional<int> y, m, d;
    // The separator decides the order of the parts: a dash means year first, a slash means day
    // first. A head with a dash is not tried as the slash form.
    if (head.find('-') != std::string_view::npos) {
        y = digits(head, p, 4, true);
        if (!y || !expect(head, p, '-')) return std::nullopt;
        m = digits(head, p, 2, true);
        if (!m || !expect(head, p, '-')) return std::nullopt;
        d = digits(head, p, 2, true);
    } else if (head.find('/') != std::string_view::npos) {
        d = digits(head, p, 2, true);
        if (!d || !expect(head, p, '/')) return std::nullopt;
        m = digits(head, p, 2, true);
        if (!m || !expect(head, p, '/')) return std::nullopt;
        y = digits(head, p, 4, true);
    } else {
        return std::nullopt;
    }
    // The year and month were checked in their branches, so the day is the one part still to test
    // before the values are used.
    if (!d || p != head.size() || !valid_date(*y, *m, *d)) return std::nullopt;
    return std::tuple{*y, *m, *d};
}

// Hours and minutes of "HORA" split at the first ":"; 00:00 when it does not read.
std::pair<int, int> parse_record_time(std::string_view hora) {
    // Without a colon the whole text is the hour and the minutes stay 0, so "7" gives 7:00. A part
    // that does not read or is out of range drops both, not just itself.
    std::string t = text::trim(hora);
    auto colon = t.find(':');
    auto h = text::parse_int(t.substr(0, colon));
    std::optional<long long> m = 0;
    if (colon != std::string::npos) m = text::parse_int(t.substr(colon + 1));
    if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return {0, 0};
    return {static_cast<int>(*h), static_cast<int>(*m)};
}

// Monday 0 .. Sunday 6 of a civil date.
int weekday_of(int y, int m, int d) {
    // Counts days from 1970 with years that start in March, which puts the leap day last. For
    // 2024-03-05: era 5, year 24 of the era, day 4 of the year, 8770 days into the era, 19787 days
    // since 1970; the last line turns that into 1, Tuesday.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March counts as month 0 and February as 11. From March on, each five months have 153 days,
    // which the integer division spreads as 31, 30, 31, 30, 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;  // since 1970-01-01
    // The remainder is negative for dates before 1970, so 7 is added before the shift of 3,
    // Thursday's place when Monday is 0.
    return static_cast<int>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
}

}  // namespace

std::string _normalize_ws(const std::optional<std::string>& value) {
    if (!value) return "";
    return text::join(text::split_ws(*value), " ");
}

// The path is put together without a look at the disk, so a known name gives a path even when its
// file is absent.
std::string _doc_template_path(std::string_view filename) {
    const std::string name = text::trim(filename);
    const fs::path folder = utils::get_app_path() / "src";
    if (name == "ficha-curral.html") return (folder / "fichadetavernil.html").string();
    if (name == "tavernil.html") return (folder / "tavernil_template.html").string();
    return "";
}

std::pair<std::optional<fs::path>, std::string> _ocorrencia_ferro_dir(std::string_view ferro,
                                                                      const CompanyArg& company_id) {
    // The folder is named, not created.
    const std::string name = utils::sanitize_ferro_folder(ferro);
    if (name.empty()) return {std::nullopt, ""};
    return {config::get_company_ocorrencias_dir(company_id) / name, name};
}

fs::path _resolve_user_or_resource_path(std::string_view filename) {
    const fs::path app = utils::get_app_path();
    // The containment check comes before the first look at the disk, so a refused name is not even
    // tested for existence.
    auto local = resolve_inside(app, filename);
    if (!local) return {};
    std::error_code ec;
    if (fs::exists(*local, ec)) return *local;
    // The resolved path is turned back into a name relative to the program folder, to look for the
    // shipped copy under that same name. A failed step leaves `ec` set, and the shipped path is
    // then not used.
    fs::path shipped = utils::resource_path(fs::relative(*local, fs::weakly_canonical(app, ec), ec));
    if (!ec && fs::exists(shipped, ec)) return shipped;
    // Neither copy exists here, so a non-empty answer does not mean there is a file.
    return *local;
}

Json _load_carros_fechados_tv(const CompanyArg& company_id) {
    try {
        auto data = json_utils::read_file(config::get_company_carros_fechados_tv_path(company_id));
        if (!data || !data->is_object()) return Json::object();
        // Repairs the object in memory; the file keeps the old key until something saves it.
        fix_misencoded_pig_key(*data);
        return *data;
    } catch (...) {
        return Json::object();
    }
}

void _save_carros_fechados_tv(const Json& data, const CompanyArg& company_id) {
    Json out = data.is_object() ? data : Json::object();
    fix_misencoded_pig_key(out);
    fs::path path;
    // Whatever standard exception the path lookup raises leaves as std::runtime_error, the one
    // type promised to callers.
    try {
        path = config::get_company_carros_fechados_tv_path(company_id);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    // A failure to create the folder is not reported here; the write that follows then has nowhere
    // to go and reports it.
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    json_utils::atomic_write_text(path, json_utils::dumps_indented(out, 2));
}

Json _update_carros_fechados_tv(const std::function<void(Json&)>& change, const CompanyArg& company_id) {
    // The mutex comes first, so threads of this process queue here and one at a time asks for the
    // file's lock.
    std::lock_guard lock(carros_fechados_lock());
    // The channel servers are processes of their own over the same file.
    const fs::path path = config::get_company_carros_fechados_tv_path(company_id);
    std::error_code ec;
    // The lock file lies beside the data file, so the folder must exist before the lock is opened.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    platform::ExclusiveFileLock file_lock(fs::path(path) += ".lock");
    Json data = _load_carros_fechados_tv(company_id);
    // Runs with both locks held, after a fresh read. It should be short and must not call this
    // function, which would wait on its own mutex. If it throws, the save below is skipped and
    // both locks are released.
    change(data);
    if (!data.is_object()) data = Json::object();
    _save_carros_fechados_tv(data, company_id);
    return data;
}

std::string _normalize_species_key(std::string_view species) {
    const std::string s = text::trim(species);
    if (s.empty()) return "Bovino";
    if (text::contains(text::upper(text::remove_accents(s)), "SUINO")) return kSuino;
    return s;
}

namespace {

ClosePassword password_or_none(std::string value) {
    value = text::trim(value);
    if (value.empty()) return {};
    return {ClosePassword::Kind::Password, std::move(value)};
}

// The text goes to the log as it is, so callers must pass a description of the problem and not the
// password.
ClosePassword close_password_failure(const std::string& problem) {
    log().warning("Erro ao consultar senha de fechamento no servidor: " + problem);
    return {ClosePassword::Kind::Failure, ""};
}

}  // namespace

ClosePassword _fetch_close_report_password(const std::string& base_url, const std::string& token,
                                           const std::string& company_id) {
    std::string base = text::trim(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A missing server address is a failure, but a missing token or company is "none": such a
    // desktop has no company account to ask about.
    if (base.empty()) return close_password_failure("servidor central não configurado");
    if (token.empty() || company_id.empty()) return {};
    auto reply = http_client::get(base + "/api/company/close-report-password/" + url_quote(company_id, ""),
                                  {{"X-API-Token", token}}, 10.0);
    // Each unclear reply becomes a failure and not "none", because "none" would let the day close
    // without a password that may well be set.
    if (!reply.error.empty()) return close_password_failure(reply.error);
    if (reply.status != 200) return close_password_failure("HTTP " + std::to_string(reply.status));
    auto json = json_utils::parse(reply.body);
    if (!json || !json->is_object()) return close_password_failure("resposta não é um objeto JSON");
    auto it = json->find("close_report_password");
    // A missing or null field means no password is configured, and so does a blank text, through
    // password_or_none. Another type is a failure.
    if (it == json->end() || it->is_null()) return {};
    if (!it->is_string()) return close_password_failure("senha de fechamento não é texto");
    return password_or_none(it->get<std::string>());
}

ClosePassword get_close_report_password(const CompanyArg& company_id) {
    try {
        const auto resolved = config::_resolve_company_id(company_id);
        const std::string company = resolved ? company_context::canonical_company_id(*resolved) : "";
        // The hosted server must know the company, so an empty one is a failure here, while the
        // desktop below answers "none" for it.
        if (config::is_server_mode()) {
            if (company.empty()) return close_password_failure("empresa não identificada");
            auto stored = company_access::get_company_close_report_password(company);
            if (!stored) return close_password_failure("senha de fechamento ilegível no cadastro");
            return password_or_none(*stored);
        }
        const std::string token = text::trim(db_server_sync::_get_local_api_token());
        if (token.empty() || company.empty()) return {};
        return _fetch_close_report_password(config::server_url(), token, company);
    } catch (const std::exception& e) {
        return close_password_failure(e.what());
    }
}

std::string _infer_weekday_key(const Records& records, std::chrono::system_clock::time_point now) {
    std::optional<Moment> earliest;
    // Keeps the smallest moment. Tuples compare from left to right, so the year decides first and
    // the microsecond last.
    auto consider = [&](const Moment& m) {
        if (!earliest || m < *earliest) earliest = m;
    };
    for (const auto& r : records)
        if (auto m = parse_modification_time(text::trim(record_get(r, "TIMESTAMP_MODIFICACAO")))) consider(*m);
    // "DATA" is looked at when no record gave a readable modification time. One readable time is
    // enough to leave the days of the other records out.
    if (!earliest) {
        for (const auto& r : records) {
            auto day = parse_record_day(text::trim(record_get(r, "DATA")));
            if (!day) continue;
            auto [h, mi] = parse_record_time(record_get(r, "HORA"));
            consider(Moment{std::get<0>(*day), std::get<1>(*day), std::get<2>(*day), h, mi, 0, 0});
        }
    }
    if (earliest) return std::to_string(weekday_of(std::get<0>(*earliest), std::get<1>(*earliest), std::get<2>(*earliest)));

    // No record gives a day: today in Brasília (UTC-3).
    std::time_t t = std::chrono::system_clock::to_time_t(now - std::chrono::hours(3));
    // The three hours are already taken off, so the UTC breakdown gives Brasília's day.
    std::tm tm{};
    gmtime_r(&t, &tm);
    // tm_wday starts at Sunday 0: Sunday becomes (0 + 6) % 7 = 6 and Monday (1 + 6) % 7 = 0.
    return std::to_string((tm.tm_wday + 6) % 7);
}

std::string _infer_weekday_key_for_species(std::string_view species, const SpeciesRecordsReader& read_records) {
    Records records;
    // An empty reader is skipped, since calling an empty std::function throws. Either way the
    // weekday then comes from the clock.
    try {
        if (read_records) records = read_records(species);
    } catch (...) {
        records.clear();
    }
    return _infer_weekday_key(records);
}

}  // namespace server::server_misc
