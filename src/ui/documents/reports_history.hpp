#pragma once
// Hub of the report, history and observation modules.

#include "ui/main_window_features/rh_documentos.hpp"
#include "ui/main_window_features/rh_exclusao.hpp"
#include "ui/main_window_features/rh_historico.hpp"
#include "ui/main_window_features/rh_observacoes.hpp"
#include "ui/main_window_features/rh_ocorrencias.hpp"
