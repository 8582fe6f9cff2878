#pragma once
// The brands of the day: per species, the brand base numbers the office
// registered for today, the animals per base number and the day's goal, read
// from the newest snapshot of each species in the company's history database
// ("banco_rastreabilidade.db", table historico_lotes), plus the animals the scale
// users confirmed for brands the snapshot does not list (the day's extras).
//
//     auto dia = ferros_dia::ferros_validos_do_dia("PLANTA");   // shared, read-only
//     // {"data": "2026-12-15", "species": {"BOVINO": ["640", "702"]},
//     //  "quantidades": {"BOVINO": {"640": 12, "702": 7}},
//     //  "meta": {"BOVINO": 19}, "from_backup": true}
//
// Species keys are floor::species_fold of the name ("Suíno" -> "SUINO",
// "Búfalo" -> "BUFALO"), so the scale check, the lot close and the summaries
// key one species alike.
//
// The history database is only ever opened read-only. Each call reads each
// species' greatest ts_referencia; a species' records (one JSON text that may
// hold tens of thousands of records) are read and scanned again only when that
// time changed, and the day file "banco_rastreabilidade_ferros_<day>.json" is
// rewritten only then. The extras ("meta_extras_<day>.json") are read on every
// call and never cached; they change under a lock of the process and a lock file
// of the company folder, so confirmations from the channel servers (separate
// processes) are all counted.
//
// Nothing here throws: what cannot be read counts as no snapshot.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/json_utils.hpp"

namespace server::floor::ferros_dia {

namespace fs = std::filesystem;

// The species key: floor::species_fold.
std::string _specie_key(std::string_view species);

// The brand's base number: the trimmed brand, cut before a "--" that is not at
// its start ("640--5" -> "640"), a trailing ".0" dropped ("1234.0" -> "1234");
// nothing for an empty brand.
std::optional<std::string> _base_number(std::string_view brand);

// What the newest snapshots hold, by species key.
struct BackupFerros {
    std::map<std::string, std::map<std::string, long long>> animals;  // key -> base number -> animals
    std::map<std::string, long long> totals;                          // key -> the snapshot's animals
    std::string max_ts;                                               // greatest ts_referencia read
};

// Reads the newest snapshot of each species of the database (read-only, 15 s
// busy time-out). A missing table is an empty result; a database that cannot
// be read throws std::runtime_error.
BackupFerros _read_backup_ferros(const fs::path& database);

// The brands of the day of the company (empty: no company) for the day
// ("%Y-%m-%d", empty: today). Shared and never changed: calls that find the same
// snapshots and extras get the same document.
std::shared_ptr<const Json> ferros_validos_do_dia(const std::optional<std::string>& company_id = std::nullopt,
                                                  std::string day = {});

// What the scale check needs of the same: the newest snapshots' brands, without
// building the answer. Throws std::runtime_error when the database cannot be read.
std::shared_ptr<const BackupFerros> backup_do_dia(const std::optional<std::string>& company_id = std::nullopt,
                                                  std::string day = {});

// Adds a confirmed quantity to the day's extras of the species; a quantity below
// 1 or an empty species key does nothing. False when the file could not be
// written (logged).
bool somar_extra_confirmado(std::string_view species, long long quantity,
                            const std::optional<std::string>& company_id = std::nullopt, std::string day = {});

// The day's extras by species key: numeric values only, fractions cut, keys folded
// (older files keyed "Suíno" and "SUINO" add up under "SUINO").
std::map<std::string, long long> load_extras(const std::optional<std::string>& company_id = std::nullopt,
                                             std::string day = {});

// "banco_rastreabilidade_ferros_<day>.json" and "meta_extras_<day>.json".
std::string snapshot_file_name(std::string_view day);
std::string extras_file_name(std::string_view day);

// Empties the snapshot cache and the object-storage try times (tests).
void forget_cache();

}  // namespace server::floor::ferros_dia
