#pragma once
// Rows of the tenant tables read as text, the same on both engines: every
// column is selected as text (booleans come back "true"/"false" from
// PostgreSQL and "1"/"0" from SQLite), NULL as nothing, so no reader depends
// on how a back-end maps its column types. Values are always bound, never
// written into the statement.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/tenant/dialect.hpp"
#include "server/tenant/soci.hpp"

namespace tenant_rows {

using Named = std::vector<std::pair<std::string, std::string>>;
using Row = std::vector<std::optional<std::string>>;

// One cell as text whatever type the back-end reported for it.
inline std::string cell_text(const soci::row& r, std::size_t i) {
    switch (r.get_properties(i).get_data_type()) {
        case soci::dt_integer: return std::to_string(r.get<int>(i));
        case soci::dt_long_long: return std::to_string(r.get<long long>(i));
        case soci::dt_unsigned_long_long: return std::to_string(r.get<unsigned long long>(i));
        case soci::dt_double: return std::to_string(r.get<double>(i));
        case soci::dt_date: {
            const std::tm t = r.get<std::tm>(i);
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t);
            return buf;
        }
        default: return r.get<std::string>(i);
    }
}

inline std::vector<Row> select(soci::session& sql, const std::string& query, Named binds = {}) {
    std::vector<Row> out;
    soci::rowset<soci::row> rows = [&]() -> soci::rowset<soci::row> {
        auto prep = sql.prepare << query;
        for (auto& [name, value] : binds) prep, soci::use(value, name);
        return prep;
    }();
    for (const auto& r : rows) {
        Row row;
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (r.get_indicator(i) == soci::i_null) row.emplace_back(std::nullopt);
            else row.emplace_back(cell_text(r, i));
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Runs one statement with every value bound by name; the rows it changed.
inline long long execute(soci::session& sql, const std::string& query, Named binds = {}) {
    soci::statement st(sql);
    st.alloc();
    st.prepare(query);
    for (auto& [name, value] : binds) st.exchange(soci::use(value, name));
    st.define_and_bind();
    st.execute(true);
    return st.get_affected_rows();
}

// A column as text in a SELECT list.
inline std::string text_of(const std::string& column) { return "CAST(" + column + " AS TEXT)"; }

// A timestamp column as "YYYY-MM-DDTHH:MM:SS[.ffffff]" (UTC, no zone).
inline std::string iso_of(server::tenant::Dialect d, const std::string& column) {
    if (d == server::tenant::Dialect::Postgres) return "to_char(" + column + ", 'YYYY-MM-DD\"T\"HH24:MI:SS.US')";
    return "strftime('%Y-%m-%dT%H:%M:%f', " + column + ")";
}

// The ISO text as Python's isoformat writes it: a fraction of zeros dropped,
// any other in microseconds (SQLite keeps milliseconds).
inline std::string tidy_iso(std::string iso) {
    const auto dot = iso.find('.');
    if (dot == std::string::npos) return iso;
    if (iso.find_first_not_of('0', dot + 1) == std::string::npos) iso.resize(dot);
    else if (iso.size() - dot - 1 < 6) iso.append(6 - (iso.size() - dot - 1), '0');
    return iso;
}

inline bool truthy(const std::optional<std::string>& v) {
    return v && (*v == "1" || *v == "true" || *v == "t" || *v == "TRUE");
}

// Now in UTC as both engines keep their times: "YYYY-MM-DD HH:MM:SS.ffffff".
inline std::string utc_now_text() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const long long micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", micros);
    return std::string(buf) + frac;
}

// The same instant as ISO 8601 in UTC: "YYYY-MM-DDTHH:MM:SS.ffffffZ".
inline std::string utc_now_iso() {
    std::string t = utc_now_text();
    t[10] = 'T';
    return t + "Z";
}

}  // namespace tenant_rows
