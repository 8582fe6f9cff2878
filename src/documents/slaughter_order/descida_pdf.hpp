#pragma once
// The slaughter order ("descida"): the day's lots of one species grouped by
// origin city, one box per city with its brands, corrals and counts, after the
// order of the cities, the closed cars and the day's observation; and the
// corral report: one box per corral listing, city by city, the brands it holds.
// Both draw A4 portrait pages under one page header and never throw.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/text_table.hpp"
#include "documents/document_result.hpp"
#include "documents/slaughter_order/descida_blocks.hpp"
#include "documents/slaughter_order/reorder.hpp"

namespace descida {

namespace fs = std::filesystem;

inline constexpr const char* SEM_DADOS = "Não há dados no sistema.";
inline constexpr const char* SO_BALANCA =
    "Não há registros no desktop principal (apenas dados da balança móvel foram encontrados).";
inline constexpr const char* CANCELADO = "Geração cancelada pelo usuário.";
inline constexpr const char* SEM_CURRAIS = "Não há currais com quantidades para gerar.";
inline constexpr const char* NAO_MAPEADO = "nao mapeado";

// The slaughter order of a species. Records are `dataframe` (display column
// names) or the current company's record view; the file goes to `output_dir`,
// else to the reports folder's day folder. With a callback, it is asked once
// for the order of the cities (and of the brands) before any box is built; no
// lock of the store is held meanwhile, and the day folder is made only after
// it answered.
DocumentResult gerar_relatorio_descida(const std::string& especie_selecionada, const std::string& observacoes = "",
                                       const std::optional<std::string>& obs_color = std::nullopt,
                                       const ReorderCallback& reorder_callback = {},
                                       const std::optional<TextTable>& dataframe = std::nullopt,
                                       const std::optional<fs::path>& output_dir = std::nullopt,
                                       const OrdemFerros& custom_ferro_orders = {},
                                       const OrdemFerros& custom_ferro_moved = {});

// The corral report ("CURRAIS.pdf").
DocumentResult gerar_relatorio_currais(const std::string& especie_selecionada = "",
                                       const std::optional<TextTable>& dataframe = std::nullopt,
                                       const std::optional<fs::path>& output_dir = std::nullopt);

// ---- the rules the generators read records by ----

// A corral text as the order groups it: "M: 4 F: 4" -> "4", "M:4 F:6" ->
// "M:4/F:6", "f:9" -> "9"; otherwise the text without one leading "M:"/"F:".
std::string limpar_curral(std::string_view curral);

// A count cell as a whole number: empty 0, a decimal truncated, other text its
// first run of digits, else 0.
long ler_inteiro(std::string_view texto);

// The corral report's order of corrals: texts with digits first by their first
// number, then by text; then the others by text.
bool curral_antes(const std::string& a, const std::string& b);

// "Rastr. 10 SUINOS COM GTA 05-03-25.pdf" for species other than cattle.
std::string nome_do_arquivo(std::string_view especie, long total, std::string_view status_gta,
                            std::string_view data_curta);

}  // namespace descida
