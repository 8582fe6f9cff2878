#pragma once
// Hub of the report, history and observation modules.

#include "ui/documents/rh_descida.hpp"
#include "ui/documents/rh_documentos.hpp"
#include "ui/documents/rh_exclusao.hpp"
#include "ui/documents/rh_historico.hpp"
#include "ui/documents/rh_observacoes.hpp"
#include "ui/documents/rh_ocorrencias.hpp"
