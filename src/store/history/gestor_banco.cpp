#include "store/history/gestor_banco.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "core/config/config_species.hpp"
#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "core/text/time_utils.hpp"
#include "store/database.hpp"
#include "store/gta/db_gta.hpp"
#include "store/sqlite_db.hpp"

namespace gestor_banco {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("gestor_banco"); }

const char* const COLUNAS_HISTORICO[] = {"ts_referencia", "data_lote", "especie", "dados_json", "data_atualizacao"};

using time_utils::format_tm;
using time_utils::local_tm;

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

std::string sem_ponto_zero(std::string s) {
    if (s.size() >= 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

// Sets "CIDADE_BKP" on every record from the brand register, when the register
// exists and the file has brands. A register that cannot be read only loses the
// column.
void aplicar_cidades(TextTable& table, const config::CompanyArg& company_id) {
    try {
        fs::path register_path = config::get_company_ferros_path(company_id);
        if (!file_exists(register_path)) return;
        auto ferro_col = table.column_index("FERRO");
        if (!ferro_col) return;
        auto text = json_utils::read_text(register_path);
        if (!text) throw std::runtime_error("não foi possível ler " + register_path.filename().string());
        auto mapa = _mapa_ferro_cidade(*text);
        std::size_t cidade_col = table.add_column("CIDADE_BKP");
        for (std::size_t r = 0; r < table.row_count(); ++r) {
            auto it = mapa.find(sem_ponto_zero(text::trim(table.cell(r, *ferro_col))));
            table.cell(r, cidade_col) = it == mapa.end() ? std::string() : it->second;
        }
    } catch (const std::exception& e_map) {
        log()->warn("Erro ao mapear cidades para histórico: {}", e_map.what());
    }
}

Json records_json(const TextTable& table) {
    Json list = Json::array();
    const auto& cols = table.columns();
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        Json rec = Json::object();
        for (std::size_t c = 0; c < cols.size(); ++c) rec[cols[c]] = std::string(table.cell(r, c));
        list.push_back(std::move(rec));
    }
    return list;
}

void inserir_snapshot(const fs::path& db_path, const std::string& ts, const std::string& data_lote,
                      const std::string& especie, const std::string& dados, const std::string& agora) {
    std::error_code ec;
    if (db_path.has_parent_path()) fs::create_directories(db_path.parent_path(), ec);
    auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadWriteCreate);
    _ensure_historico_table(db);
    {
        auto st = db.prepare(
            "INSERT OR REPLACE INTO historico_lotes (ts_referencia, data_lote, especie, dados_json, "
            "data_atualizacao) VALUES (?1, ?2, ?3, ?4, ?5)");
        st.bind(1, ts).bind(2, data_lote).bind(3, especie).bind(4, dados).bind(5, agora);
        st.run();  // one statement: the snapshot is written whole or not at all
    }
    db.close();
}

fs::path historico_path(const config::CompanyArg& company_id) { return db_gta::_get_historico_db_path(company_id); }

}  // namespace

// ---------------------------------------------------------------- pieces

Json BackupInfo::to_json() const {
    return Json{{"ts_referencia", ts_referencia},
                {"data_lote", data_lote},
                {"especie", especie},
                {"data_atualizacao", data_atualizacao}};
}

void _ensure_historico_table(sqlite_db::Database& db) {
    if (db.table_exists(TABELA_HISTORICO)) {
        auto cols = db.table_columns(TABELA_HISTORICO);
        std::vector<std::string> faltam;
        for (const char* c : COLUNAS_HISTORICO)
            if (std::find(cols.begin(), cols.end(), c) == cols.end()) faltam.emplace_back(c);
        if (!faltam.empty())
            throw LayoutAntigo("a tabela historico_lotes está num formato antigo (sem " + text::join(faltam, ", ") +
                               ") e não foi alterada; atualize o banco " + db.path().filename().string() +
                               " antes de salvar o histórico");
        return;
    }
    db.exec(
        "CREATE TABLE IF NOT EXISTS historico_lotes ("
        "ts_referencia TEXT, "
        "data_lote TEXT, "
        "especie TEXT, "
        "dados_json TEXT, "
        "data_atualizacao TIMESTAMP, "
        "PRIMARY KEY (ts_referencia, especie))");
}

std::string _base_time(const TextTable& table) {
    if (table.empty()) return "";
    for (const char* col : {"TIMESTAMP_MODIFICACAO", "TIMESTAMP"}) {
        std::string v = text::trim(table.get(0, col));
        if (!v.empty()) return v;
    }
    std::string data = table.has_column("DATA") ? table.get(0, "DATA").str() : "00/00/0000";
    std::string hora = table.has_column("HORA") ? table.get(0, "HORA").str() : "00:00:00";
    return text::trim(data + " " + hora);
}

std::string _data_lote(std::string_view base_time) {
    return std::string(base_time.substr(0, base_time.find(' ')));
}

std::string _ts_referencia(std::string_view base_time, std::chrono::system_clock::time_point now) {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    if (micros < 0) micros += 1000000;
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(micros));
    return std::string(base_time) + "#snapshot-" + format_tm(local_tm(now), "%Y%m%d%H%M%S") + frac;
}

std::unordered_map<std::string, std::string> _mapa_ferro_cidade(std::string_view register_text) {
    auto parsed = json_utils::parse(register_text);
    if (!parsed) throw std::runtime_error("registro de ferros não é JSON");
    if (!parsed->is_array()) throw std::runtime_error("registro de ferros não é uma lista");
    std::unordered_map<std::string, std::string> mapa;
    for (const Json& item : *parsed) {
        if (!item.is_object()) continue;
        auto ferros = item.find("ferros");
        if (ferros == item.end() || !ferros->is_array()) continue;
        std::string cidade = item.contains("cidade") ? text::upper(text::trim(database::cell_text(item["cidade"]))) : "";
        for (const Json& f : *ferros) {
            std::string ferro = text::trim(database::cell_text(f));
            if (!ferro.empty()) mapa[ferro] = cidade;
        }
    }
    return mapa;
}

// ---------------------------------------------------------------- writers

OpResult salvar_consulta_historica(const std::string& especie, const config::CompanyArg& company_id) {
    try {
        auto csv_path = config::get_csv_path(especie, company_id);
        if (!csv_path) return OpResult::failure("Erro " + especie + ": Empresa não identificada.");
        if (!file_exists(*csv_path)) return OpResult::failure("Arquivo " + especie + " não encontrado.");

        auto read = database::safe_read_csv(*csv_path);
        if (!read) return OpResult::failure("Erro " + especie + ": " + read.error);
        TextTable& table = read.table;
        if (table.empty()) return OpResult::failure("CSV " + especie + " vazio.");

        aplicar_cidades(table, company_id);

        const auto now = std::chrono::system_clock::now();
        const std::string base = _base_time(table);
        const std::string data_lote = _data_lote(base);
        const std::string ts = _ts_referencia(base, now);
        const std::string agora = format_tm(local_tm(now), "%Y-%m-%d %H:%M:%S");

        fs::path db_path = historico_path(company_id);
        if (db_path.empty()) return OpResult::failure("Erro " + especie + ": Empresa não identificada.");
        inserir_snapshot(db_path, ts, data_lote, especie, json_utils::dumps(records_json(table)), agora);

        // The hosted server's copy is the desktop's upload; the server itself uploads nothing.
        if (!config::is_server_mode()) {
            try {
                database::enviar_banco_para_servidor_async(db_path);
            } catch (const std::exception& e) {
                log()->debug("Envio do banco histórico não iniciado: {}", e.what());
            }
        }
        return OpResult::success("Lote " + data_lote + " (" + especie + ") salvo.");
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar histórico de {}: {}", especie, e.what());
        return OpResult::failure("Erro " + especie + ": " + e.what());
    }
}

OpResult salvar_todos_historicos(const config::CompanyArg& company_id) {
    try {
        int sucessos = 0;
        for (const std::string& especie : config::load_species(company_id)) {
            OpResult r = salvar_consulta_historica(especie, company_id);
            if (r.ok) ++sucessos;
            else log()->info("{}", r.message);
        }
        if (sucessos > 0) return OpResult::success(std::to_string(sucessos) + " espécies salvas no backup.");
        return OpResult::failure("Nenhum dado novo para backup.");
    } catch (const std::exception& e) {
        return OpResult::failure(std::string("Erro geral backup: ") + e.what());
    }
}

// ---------------------------------------------------------------- readers

std::vector<BackupInfo> listar_backups(const config::CompanyArg& company_id) {
    std::vector<BackupInfo> out;
    try {
        fs::path db_path = historico_path(company_id);
        if (!file_exists(db_path)) return out;
        auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
        if (!db.table_exists(TABELA_HISTORICO)) return out;
        {
            // Newest write first. The web server's changes write a "T" between date and
            // time; read as a blank, both forms of one day order by their time.
            auto st = db.prepare(
                "SELECT ts_referencia, data_lote, especie, data_atualizacao FROM historico_lotes "
                "ORDER BY replace(CAST(data_atualizacao AS TEXT), 'T', ' ') DESC, ts_referencia DESC");
            while (st.step())
                out.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3)});
        }
        db.close();
    } catch (const std::exception& e) {
        log()->warn("Erro ao listar backups: {}", e.what());
        out.clear();
    }
    return out;
}

std::optional<Json> buscar_dados_backup(std::string_view ts_referencia, std::string_view especie,
                                        const config::CompanyArg& company_id) {
    try {
        fs::path db_path = historico_path(company_id);
        if (!file_exists(db_path)) return std::nullopt;
        auto db = sqlite_db::Database::open(db_path, sqlite_db::OpenMode::ReadOnly);
        if (!db.table_exists(TABELA_HISTORICO)) return std::nullopt;
        std::optional<std::string> dados;
        {
            auto st = db.prepare("SELECT especie, dados_json FROM historico_lotes WHERE ts_referencia = ?1");
            st.bind(1, ts_referencia);
            const std::string wanted = text::upper(especie);
            while (st.step()) {
                std::string_view e = st.column_view(0);
                if (e == especie) {  // the exact name wins over one that differs only in case
                    dados = st.column_text(1);
                    break;
                }
                if (!dados && text::upper(e) == wanted) dados = st.column_text(1);
            }
        }
        db.close();
        if (!dados) return std::nullopt;
        auto parsed = json_utils::parse(*dados);
        if (!parsed || !parsed->is_array()) throw std::runtime_error("dados_json não é uma lista de registros");
        return parsed;
    } catch (const std::exception& e) {
        log()->warn("Erro ao buscar dados do backup: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace gestor_banco
