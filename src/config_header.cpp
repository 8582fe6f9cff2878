// Header configuration: the built-in defaults only, until the header store is built.

#include "config_header.hpp"

namespace config {

// The object is built once, at the first call, and C++ makes that initialisation safe between
// threads. The reference stays valid until the process's static objects are destroyed, and being
// const it cannot be used to alter the shared defaults.
const Json& DEFAULT_HEADER_CONFIG() {
    static const Json defaults = [] {
        Json d = Json::object();
        d["estabelecimento"] = "";
        d["sie"] = "";
        d["endereco"] = "";
        d["municipio"] = "";
        d["logo_path"] = "logobrosk.png";
        d["logo_width_cm"] = 3.5;
        d["logo_height_cm"] = 1.6;
        d["titulo_rastreabilidade"] = "";
        d["titulo_rastreabilidade_bovino"] = "CONTROLE DE RASTREABILIDADE BOVINO / CURRAL";
        d["titulo_rastreabilidade_suino"] = "CONTROLE DE RASTREABILIDADE SUÍNO / CURRAL";
        d["titulo_ficha_curral_bovino"] = "FICHA DE CURRAL - BOVINO";
        d["titulo_ficha_curral_suino"] = "FICHA DE CURRAL - SUÍNO";
        d["titulo_tavernil"] = "TAVERNIL";
        d["titulo_ficha_tavernil"] = "FICHA DE TAVERNIL";
        d["titulo_descida"] = "RELATÓRIO DE DESCIDA - BOVINO";
        d["titulo_subida"] = "FICHA DE SUBIDA - SUÍNOS";
        d["titulo_currais"] = "RELATÓRIO DE CURRAIS";
        d["titulo_camaras"] = "CÂMARA FRIA";
        d["titulo_balanca"] = "";
        return d;
    }();
    return defaults;
}

// All three arguments are ignored, so every company gets the same values. The result is a copy,
// which a caller may change without touching the defaults.
Json load_header_config(const CompanyArg&, const std::optional<std::string>&, const std::optional<std::string>&) {
    return DEFAULT_HEADER_CONFIG();
}

}  // namespace config
