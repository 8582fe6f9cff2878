#pragma once
// Hub of the brand-register and form-settings modules.

#include "ui/form/fm_campos.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/registers/fm_carros_fechados.hpp"
#include "ui/registers/fm_cidades_numeros.hpp"
#include "ui/registers/fm_ferros.hpp"
#include "ui/registers/fm_selecionar_ferros.hpp"
#include "ui/window/fm_atalhos.hpp"
