#pragma once
// The species a company works with: "Bovino" and "Suíno" always first, then its
// custom species of "especies_custom.json" (a JSON array of {"nome": name} or
// plain names, written with 4-space indentation). Also the species the
// slaughter-order report shows ("config_descida_species.json").
//
// Adding or removing a species pushes the file to the hosted server on a
// background worker, one push at a time, so the desktop never waits on the
// network; the local file is the one that counts.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/op_result.hpp"
#include "core/text/json_utils.hpp"

namespace config {

inline constexpr const char* ESPECIE_BOVINO = "Bovino";
inline constexpr const char* ESPECIE_SUINO = "Suíno";

// "Bovino", "Suíno", then each custom name once (compared upper-cased, accents
// kept, so "Suino" is a species of its own). Never throws.
std::vector<std::string> load_species(const CompanyArg& company_id = std::nullopt);

// True when the species is listed afterwards (added now or already there);
// false for an empty name or when the file cannot be written.
bool save_new_species(const std::string& species_name, const CompanyArg& company_id = std::nullopt);

// True when at least one stored entry was removed; the built-in species cannot be.
bool remove_species(const std::string& species_name, const CompanyArg& company_id = std::nullopt);

// The species of the slaughter-order report, as the descida dialog chose them.
bool save_species_descida(const std::vector<std::string>& lista_selecionada);
// The stored array of names, or ["Bovino"] when missing or unreadable.
Json load_species_descida();

// A name whose UTF-8 bytes were once read as Latin-1 ("SuÃ\u00adno") back to its
// text ("Suíno"); any other name unchanged.
std::string _reparar_texto_latin1(const std::string& name);

// ---- the species push ----
// Asks for a push of the species file on the background worker: a request while a
// push runs makes one more push after it, never a second one at the same time.
void _enviar_especies_em_segundo_plano();
// Waits until no push is running or pending; false on time-out.
bool _aguardar_envio_especies(std::chrono::milliseconds timeout);
// What the worker runs to push the species file: the cloud link sets it as it
// starts (its enviar_especies_para_servidor); unset, a species change is pushed
// nowhere. The layers below the cloud link never call it themselves.
void set_species_push(std::function<OpResult()> push);
// Tests: a push of their own in place of the one set above (an empty function
// puts that one back).
void _definir_envio_especies(std::function<OpResult()> envio);

}  // namespace config
