#pragma once
// The scale files and the daily goal.
//
// Every scale row lands in two files of the company: the scale entry file
// "CONTROLE_BALANCA_ENTRADA.csv" (the open day's rows) and the day's scale file
// "BALANCA_SESSION_CACHE.csv" (the same rows, shown among the desktop's records).
// A write of a scale row changes both files or neither, so a phone that resends
// after a failure never counts a lot twice. The scale viewer keeps its own rows in
// "CONTROLE_BALANCA_ENTRADA_WEB.csv"; pig-lift items wait in "SUBIDA_CACHE.csv"
// until they are registered as scale rows.
//
// The daily goal of animals, one for cattle ("BOVINO") and one for pigs ("SUINO"),
// lives in "meta_diaria.json" and stays in force until it is removed.
//
// On the hosted server every operation works on the company's own files and
// fails (or answers empty) when no company is resolved.
//
// Callers reach these operations through the store facade (database.hpp).

#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace db_balanca {

// The columns a scale entry or viewer file starts with, in order.
const std::vector<std::string>& COLUNAS_BALANCA();

struct TotalDiario {
    long long meta = 0;       // the goal in force
    long long realizado = 0;  // animals on today's scale rows
    Json to_json() const { return Json{{"meta", meta}, {"realizado", realizado}}; }
};

// The goal of the species (cattle without one) and the animals of today's scale
// rows (day's scale file when it holds rows, else the entry file). Never fails:
// what cannot be read counts 0.
TotalDiario get_daily_total(const std::optional<std::string>& species = std::nullopt,
                            const config::CompanyArg& company_id = std::nullopt);
// The goal alone (get_daily_total without reading the scale files), for callers
// that poll it. Never fails: an unreadable goal file counts 0.
long long get_daily_goal(const std::optional<std::string>& species = std::nullopt,
                         const config::CompanyArg& company_id = std::nullopt);

// Sets the species' goal to a whole number (a decimal number is cut to its whole
// part; a text must be a whole number), or removes it for an empty value (null or
// blank text). Answers "Meta atualizada" or "Meta removida". Other keys of the
// goal file, the cloud link's "_last_daily_backup_date" among them, are kept.
OpResult set_daily_total(const Json& value, const std::string& species = "Bovino",
                         const config::CompanyArg& company_id = std::nullopt);

// Adds one scale row (every key of `dados`, an object, with its value's text) to
// the entry file and the day's scale file; keys a file lacks become new columns at
// its end. Answers "Registro adicionado à Balança".
OpResult adicionar_balanca_entrada(const Json& dados, const config::CompanyArg& company_id = std::nullopt);

// Corrects one stored scale row. The index counts the entry file's rows first
// (0 to n-1) and then the day's scale file's rows (n onward). Each entry of
// `dados` that names a column of that file sets the cell to the value's text
// (other names are ignored, no column is added); when `dados` sets "MACHOS" or
// "FÊMEAS", "TOTAL" becomes their sum while both cells are whole numbers (an
// empty cell counts 0). Only the addressed row changes: its twin in the other
// file, written by the same insert, stays as it is. Answers "Registro
// atualizado", or false with "Registro não encontrado para atualização" for an
// index of no row (or a file that could not be read or written, logged).
OpResult corrigir_balanca_entrada(long long index, const Json& dados,
                                  const config::CompanyArg& company_id = std::nullopt);

// Adds one row to the viewer file alone. Answers "Registro adicionado ao Visualizador".
OpResult adicionar_balanca_visualizador(const Json& dados, const config::CompanyArg& company_id = std::nullopt);

// Registers pig-lift items (an array of objects with "ferro", "quantidade",
// "curral", "p_destino", "observacao", "id") as scale rows of both files, and
// removes the registered ids from the pig-lift cache; all of it or nothing.
// Answers "<n> registros movidos com sucesso.".
OpResult registrar_subida_batch(const Json& items, const config::CompanyArg& company_id = std::nullopt);

// The pig-lift cache as a text table: an empty table when the file is missing (or,
// on the hosted server, without a company); a read that fails answers the error.
text_table::ReadResult ler_subida_cache(const config::CompanyArg& company_id = std::nullopt);

// Writes the pig-lift cache, first adding a column "id" with each row's position
// when the table lacks it. Answers "Cache salvo com sucesso".
OpResult salvar_subida_cache(const TextTable& table, const config::CompanyArg& company_id = std::nullopt);

}  // namespace db_balanca
