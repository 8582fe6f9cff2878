#pragma once
// Helpers of the record-file tests: the record files of the program folder, the
// push delays the store asked the cloud link for, and short views of a table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/text_utils.hpp"
#include "store/database.hpp"
#include "store_support.hpp"

namespace curral_test {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

struct Curral : ::testing::Test {
    store_test::StoreEnv s;
    Curral() { store_test::StoreNotices::get().listen(); }

    fs::path app() const { return s.app(); }
    fs::path file_of(std::string_view species) const { return app() / config::record_file_name(species); }
    fs::path bovino() const { return file_of("Bovino"); }
    fs::path suino() const { return file_of("Suíno"); }
    fs::path geral() const { return app() / "CONTROLE_RASTREABILIDADE_CURRAL.csv"; }
    fs::path sessao() const { return app() / "BALANCA_SESSION_CACHE.csv"; }

    void custom_species(const std::string& json_array) const { write_file(app() / "especies_custom.json", json_array); }
};

// The delays of every push request made since the fixture started, in order.
inline std::vector<std::string> push_requests() {
    std::vector<std::string> out;
    for (const auto& call : store_test::StoreNotices::get().recorded())
        if (call.starts_with("agendar_envio_servidor(")) out.push_back(call);
    return out;
}

inline std::vector<std::string> pushes(std::initializer_list<const char*> delays) {
    std::vector<std::string> out;
    for (const char* d : delays) out.push_back(std::string("agendar_envio_servidor(") + d + ")");
    return out;
}

// The cells of one column, joined by "|" (a short form to compare whole columns).
inline std::string column(const TextTable& t, std::string_view name) {
    auto c = t.column_index(name);
    if (!c) return "<sem coluna " + std::string(name) + ">";
    std::vector<std::string> cells;
    for (std::size_t r = 0; r < t.row_count(); ++r) cells.push_back(t.cell(r, *c));
    return text::join(cells, "|");
}

inline std::string header_of(const TextTable& t) { return text::join(t.columns(), ","); }

inline std::string now_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// True when the text is a "%Y-%m-%d %H:%M:%S" stamp of the last few seconds.
inline bool is_recent_stamp(const std::string& stamp) {
    std::tm tm{};
    const char* end = strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || *end != '\0') return false;
    tm.tm_isdst = -1;
    const double age = std::difftime(std::time(nullptr), std::mktime(&tm));
    return age >= -1 && age <= 10;
}

}  // namespace curral_test
