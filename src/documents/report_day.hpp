#pragma once
// The day a document run files its documents under: the earliest date among
// the current records, so the documents of a night shift that runs past
// midnight still land in the folder of the day the lots arrived.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/text_table.hpp"

namespace report_day {

// A moment read from a record, to the second.
struct Instante {
    int ano = 0, mes = 0, dia = 0, hora = 0, minuto = 0, segundo = 0;
    auto operator<=>(const Instante&) const = default;
};

// A "DATA" value read day first: "10/05/2025", "1-5-25", "10.05.2025", or the
// ISO "2025-05-10" (a four-digit first part is the year); an hour "08:30" or
// "08:30:15" may follow after a blank. Nothing for anything else or an
// impossible day (31/02).
std::optional<Instante> ler_data_dia_primeiro(std::string_view texto);

// A "TIMESTAMP_MODIFICACAO" value, "%Y-%m-%d %H:%M:%S", with or without a
// fraction of a second after a "." (dropped).
std::optional<Instante> ler_carimbo(std::string_view texto);

// The instant one day later (month and year ends carried).
Instante dia_seguinte(Instante i);
// Monday 0 to Sunday 6.
int dia_da_semana(const Instante& i);
// "%Y-%m-%d %H:%M:%S", "%Y-%m-%d", "%d/%m/%Y" and "%d-%m-%y" of an instant.
std::string formatar_carimbo(const Instante& i);
std::string formatar_iso(const Instante& i);
std::string formatar_dia(const Instante& i);
std::string formatar_dia_curto(const Instante& i);

// The first moment of the day's records, the one a slaughter order is filed
// and dated by: the earliest "TIMESTAMP_MODIFICACAO" that reads; else the
// earliest "DATA" (day first) with its "HORA" (hours and minutes; midnight
// without one); else the first "DATA" value read as "%Y-%m-%d" or "%d/%m/%Y";
// else now.
Instante primeiro_instante(const TextTable& registros);

// The earliest instant of the table's "DATA" and "TIMESTAMP_MODIFICACAO"
// values as "%Y-%m-%d"; values that do not read are ignored, a missing column
// adds nothing; nothing when no value reads.
std::optional<std::string> data_mais_antiga(const TextTable& registros);

// The same over the merged record view (db_curral::ler_csv): nothing when the
// view is empty, cannot be read or holds no date. Never throws.
std::optional<std::string> _folder_date_primeiro_registro();

// The day of a desktop document run as "%Y-%m-%d": the records' earliest date
// (above), else the entry form's date typed "%d/%m/%Y", else today. Every
// desktop run (all models, one model, the template PDF) files by this one rule.
std::string dia_da_execucao(std::string_view data_formulario);

// The saved-reports folder plus that day, created. `erro` tells why it could
// not be made (the folder is still named).
struct PastaDoDia {
    std::filesystem::path pasta;
    std::string dia;
    std::string erro;
};
PastaDoDia pasta_da_execucao(std::string_view data_formulario);

}  // namespace report_day
