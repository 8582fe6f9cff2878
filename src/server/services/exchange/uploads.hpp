#pragma once
// What a paired desktop mirrors to a server: a species record file, the species
// list, the brand register by city, the city order, the closed brands, a
// generated report and the history database. Each upload replaces the stored
// copy whole, through the file's own writer and under its lock, so a reader
// sees the old file or the new one and a failed write leaves the old one:
// - record files under the store lock, by the atomic writer;
// - the city order through `city_order_config::atualizar`;
// - the brand register through `ferros_cidade` (the desktop's register and its
//   mirror; the hosted server's one JSON file, "ferros_cidade.csv");
// - the closed brands through `ferros_fechados::substituir`;
// - the database to a temporary name, checked as a sound SQLite file, then
//   renamed over the old one.
// An upload that does not read as what it claims to be is refused before
// anything is written, so a broken push never replaces a good copy.
//
// Every function answers an Outcome and never throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace server::exchange::uploads {

namespace fs = std::filesystem;

// 200 with the file written, else the answer's status (400: the request or the
// file is wrong, nothing written; 500: the store failed) and its text.
struct Outcome {
    int status = 200;
    std::string message{};
    fs::path path{};
    bool ok() const { return status == 200; }
};

inline constexpr const char* kInvalidFile = "Arquivo inválido";
inline constexpr const char* kNoSpecies = "Espécie não informada";
inline constexpr const char* kNoCompany = "Empresa não identificada";
inline constexpr const char* kBadSubfolder = "Subpasta invalida";
inline constexpr const char* kBadReportName = "Arquivo invalido";
inline constexpr const char* kBadDatabase = "Banco de dados inválido.";

// A record file's bytes: empty, or a first line (byte-order mark skipped)
// holding the column "FERRO". The column name is ASCII, so the UTF-8 and the
// Latin-1 forms of a header read alike.
bool is_record_csv(std::string_view bytes);
// "especies_custom.json" as the species reader takes it: an array of names or
// of objects with a text "nome".
bool is_species_list(std::string_view bytes);

using Company = std::optional<std::string>;

// The species' record file of the company ("Suíno", "suino" and "SUINO" name
// one file). An empty species answers 400 kNoSpecies.
Outcome store_record_csv(std::string_view species, const Company& company, std::string_view bytes);
Outcome store_species(const Company& company, std::string_view bytes);
// The brand register by city (a JSON array).
Outcome store_ferros_cidade(const Company& company, std::string_view bytes);
// The city order (a JSON object), replacing the stored object whole.
Outcome store_city_order(const Company& company, std::string_view bytes);
// The closed brands, any JSON shape, re-serialised; a body that is not JSON
// answers 500 with the parse failure.
Outcome store_ferros_fechados(const Company& company, std::string_view bytes);

struct Report {
    std::string filename;     // as the client sent it
    std::string report_date;  // "%Y-%m-%d", or empty for today
    std::string subfolder;    // "PENDENCIAS/<day>", a folder below the day, or empty
};
// The report in the company's reports folder: "PENDENCIAS..." below the
// folder itself, else below the day's folder. The stored name is the base name
// without "..", "/" and "\"; on the hosted server a store file's name, and any
// name not of a listed document type, answers 400 kBadReportName.
Outcome store_report(const Company& company, const Report& report, std::string_view bytes);

// The history database ("banco_rastreabilidade.db"): 400 kBadDatabase when the
// bytes are not a sound SQLite database (the old one stays). Drops the
// history caches after the rename.
Outcome store_database(const Company& company, std::string_view bytes);
// The same for an upload kept on disk: the file is moved (or, across file
// systems, copied by the system) beside the database, never read into memory.
Outcome store_database_file(const Company& company, const fs::path& upload);

}  // namespace server::exchange::uploads
