#pragma once
// Helpers of the history and stored-GTA tests: days counted back from today in
// both written forms, snapshot rows put straight into a real history file, and
// plain reads of a SQLite table.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/record.hpp"
#include "core/text/json_utils.hpp"
#include "store/history/gestor_banco.hpp"
#include "store/sqlite_db.hpp"

namespace history_test {

namespace fs = std::filesystem;

// Today minus `n` days, written with `format` ("%Y-%m-%d" or "%d/%m/%Y").
inline std::string days_ago(int n, const char* format = "%Y-%m-%d") {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_mday -= n;
    tm.tm_hour = 12;  // clear of a daylight-saving change at midnight
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// A record of a snapshot as the history writer stores it (every value text).
inline Json lot(const std::string& gta, const std::string& curral = "C1", const std::string& ferro = "12",
                const std::string& total = "10", const std::string& hora = "08:00") {
    return Json{{"HORA", hora},
                {"CURRAL", curral},
                {"FERRO", ferro},
                {"ESPÉCIE", "Bovino"},
                {"TOTAL", total},
                {"MUNICÍPIO (ORIGEM)", "ITABUNA"},
                {"NOME DA FAZENDA", "FAZENDA BOA VISTA"},
                {"PROP. (DESTINO)", "FRIGORIFICO"},
                {"PROP. (ORIGEM)", "JOAO"},
                {"G.T.A.", gta}};
}

// Adds one snapshot row (creating the file and table when missing). The
// reference gets a serial suffix so rows of one day never collide.
inline void add_snapshot(const fs::path& db_path, const std::string& data_lote, const std::string& especie,
                         const Json& records, const std::string& dados_override = {}) {
    static int serial = 0;
    auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadWriteCreate);
    gestor_banco::_ensure_historico_table(db);
    auto st = db.prepare(
        "INSERT INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, data_atualizacao) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    std::string ts = data_lote + " 08:00:00#snapshot-" + std::to_string(10000000000000000000ull + ++serial);
    st.bind(1, ts).bind(2, data_lote).bind(3, especie);
    st.bind(4, dados_override.empty() ? json_utils::dumps(records) : dados_override);
    st.bind(5, "2025-01-01 00:00:00");
    st.run();
}

// Leaves `db_path` as a writer that died in the middle of `change` leaves it: the
// file with some of the changed pages already written and, beside it, the hot
// journal that holds the pages as they were. Made on a copy whose transaction is
// still open, then rolled back there.
inline void leave_hot_journal(const fs::path& db_path, const std::string& change) {
    fs::path work = db_path;
    work += ".work";
    fs::copy_file(db_path, work, fs::copy_options::overwrite_existing);
    auto db = sqlite_db::Database::open(work, sqlite_db::OpenMode::ReadWrite);
    db.exec("PRAGMA cache_size = 1");  // changed pages spill into the file before the commit
    db.exec("BEGIN");
    db.exec(change);
    fs::path journal = work, hot = db_path;
    journal += "-journal";
    hot += "-journal";
    fs::copy_file(work, db_path, fs::copy_options::overwrite_existing);
    fs::copy_file(journal, hot, fs::copy_options::overwrite_existing);
    db.exec("ROLLBACK");
    db.close();
    fs::remove(work);
}

// Every row of a table (columns by name, NULL as "").
inline std::vector<Record> rows_of(const fs::path& db_path, const std::string& table) {
    auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
    auto st = db.prepare("SELECT * FROM " + table);
    std::vector<Record> out;
    while (st.step()) {
        Record r;
        for (int c = 0; c < st.column_count(); ++c) r[sqlite3_column_name(st.handle(), c)] = st.column_text(c);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace history_test
