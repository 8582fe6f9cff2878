#pragma once
// Hub of the brand-register and form-settings modules.

#include "ui/main_window_features/fm_atalhos.hpp"
#include "ui/main_window_features/fm_campos.hpp"
#include "ui/main_window_features/fm_cidades_numeros.hpp"
#include "ui/main_window_features/fm_especies.hpp"
#include "ui/main_window_features/fm_ferros.hpp"
