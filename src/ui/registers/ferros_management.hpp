#pragma once
// Hub of the brand-register and form-settings modules.

#include "ui/window/fm_atalhos.hpp"
#include "ui/form/fm_campos.hpp"
#include "ui/registers/fm_cidades_numeros.hpp"
#include "ui/options/fm_especies.hpp"
#include "ui/registers/fm_ferros.hpp"
