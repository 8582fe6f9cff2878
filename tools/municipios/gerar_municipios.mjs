// Builds src/store/places/municipios_data.cpp: the municipality list of the entry form and its
// numbered table, from the IBGE list of Brazilian municipalities shipped by the
// npm package @brazilian-utils/brazilian-utils (version pinned in package-lock.json).
//
//   cd tools/municipios && npm ci && node gerar_municipios.mjs
//
// Every rule the program relies on is checked here; any that does not hold stops
// the run with a message and nothing is written. See README.md for the data
// provenance and the reason for every change made to the source names.

import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { getMunicipalities } from "@brazilian-utils/brazilian-utils";

const OUT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "store", "places", "municipios_data.cpp");

// Municipalities installed after the reference list the plants number by: left out.
const INSTALADOS_DEPOIS = new Map([
    ["5101837", "Boa Esperança do Norte - MT (installed in 2025)"],
]);

// Spelling changes of single names. The apostrophe rule below covers the rest.
const GRAFIAS = new Map([
    // "ü" is outside the letters the entry form, the printed documents and the
    // brand register agree on.
    ["4209607", ["Lauro Müller", "Lauro Muller"]],
]);

// The extra first entry, kept beside "Água Fria - BA": the spelling typed for years
// in the plants' records; its quick code is "1".
const ENTRADA_EXTRA = "Agua fria - BA";
const LUGAR_EXTRA_NA_ORDEM = 43;

// Sant'Ana do Livramento is written "Santana do Livramento", and stays where the
// apostrophe form sorts (between "Sanharó - PE" and "Santa Adélia - SP").
const SANTANA_FONTE = "SantAna do Livramento - RS";
const SANTANA = "Santana do Livramento - RS";

const POR_UF = {
    AC: 22, AL: 102, AM: 62, AP: 16, BA: 418, CE: 184, DF: 1, ES: 78, GO: 246,
    MA: 217, MG: 853, MS: 79, MT: 141, PA: 144, PB: 223, PE: 185, PI: 224, PR: 399,
    RJ: 92, RN: 167, RO: 52, RR: 15, RS: 497, SC: 295, SE: 75, SP: 645, TO: 139,
};
const TOTAL = 5571;

// Quick codes of the slaughterhouses' region and the list position each city
// takes in this list (checked, so that a new package version cannot move them
// silently: a moved city changes the numbers people type).
const CODIGOS_RAPIDOS = [
    ["0", "Serrinha - BA", 4640],
    ["1", "Agua fria - BA", 1],
    ["2", "Teofilândia - BA", 5169],
    ["3", "Araci - BA", 261],
    ["4", "Barrocas - BA", 509],
    ["5", "Conceição do Coité - BA", 1294],
    ["6", "Valente - BA", 5385],
    ["7", "Salvador - BA", 4296],
    ["8", "Riachão do Jacuípe - BA", 4119],
    ["9", "Sátiro Dias - BA", 4719],
    ["10", "Candeal - BA", 972],
];

const LETRAS = /^[A-Za-zÁÂÉÍÓáâãçéêíóôõú]+(?:[ -][A-Za-zÁÂÉÍÓáâãçéêíóôõú]+)*$/u;
const MAX_NOME = 32;
const MAX_ENTRADA = 37;

const falhas = [];
const falha = (msg) => falhas.push(msg);
const mudancas = [];

// Character-code order of whole texts (every name is in the Basic Multilingual
// Plane, so UTF-16 units order like code points).
const porCodigo = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

function nomeDoMunicipio(m) {
    let nome = m.name;
    if (GRAFIAS.has(m.code)) {
        const [de, para] = GRAFIAS.get(m.code);
        if (nome !== de) falha(`${m.code}: esperado "${de}" na fonte, encontrado "${nome}"`);
        nome = para;
        mudancas.push(`${de} - ${m.stateCode} -> ${para} - ${m.stateCode}`);
    }
    if (nome.includes("'")) {
        const sem = nome.replaceAll("'", "");
        mudancas.push(`${nome} - ${m.stateCode} -> ${sem} - ${m.stateCode} (apóstrofo)`);
        nome = sem;
    }
    if (!LETRAS.test(nome)) falha(`caracteres fora do conjunto: "${nome}"`);
    if ([...nome].length > MAX_NOME) falha(`nome com mais de ${MAX_NOME} caracteres: "${nome}"`);
    return nome;
}

const fonte = getMunicipalities();
const vistos = new Set();
let entradas = [];
for (const m of fonte) {
    if (INSTALADOS_DEPOIS.has(m.code)) {
        mudancas.push(`${m.name} - ${m.stateCode} fora da lista (${INSTALADOS_DEPOIS.get(m.code)})`);
        vistos.add(m.code);
        continue;
    }
    entradas.push(`${nomeDoMunicipio(m)} - ${m.stateCode}`);
}
for (const code of INSTALADOS_DEPOIS.keys())
    if (!vistos.has(code)) falha(`município ${code} a deixar de fora não está na fonte`);

entradas.sort(porCodigo);

// Where the extra entry would sort, had it no place of its own.
const comExtra = [...entradas, ENTRADA_EXTRA].sort(porCodigo);
if (comExtra.indexOf(ENTRADA_EXTRA) + 1 !== LUGAR_EXTRA_NA_ORDEM)
    falha(`"${ENTRADA_EXTRA}" ordenaria em ${comExtra.indexOf(ENTRADA_EXTRA) + 1}, esperado ${LUGAR_EXTRA_NA_ORDEM}`);

const iSantana = entradas.indexOf(SANTANA_FONTE);
if (iSantana < 0) {
    falha(`"${SANTANA_FONTE}" não está na fonte`);
} else {
    if (entradas[iSantana - 1] !== "Sanharó - PE" || entradas[iSantana + 1] !== "Santa Adélia - SP")
        falha(`"${SANTANA_FONTE}" não está entre "Sanharó - PE" e "Santa Adélia - SP"`);
    entradas[iSantana] = SANTANA;
    mudancas.push(`${SANTANA_FONTE} -> ${SANTANA} (no mesmo lugar da lista)`);
}
entradas = [ENTRADA_EXTRA, ...entradas];

// ---- checks of the finished list ----
if (entradas.length !== TOTAL) falha(`${entradas.length} entradas, esperado ${TOTAL}`);

const contagem = {};
for (const e of entradas) {
    if (!/ - [A-Z]{2}$/.test(e)) falha(`entrada sem " - UF": "${e}"`);
    if ([...e].length > MAX_ENTRADA) falha(`entrada com mais de ${MAX_ENTRADA} caracteres: "${e}"`);
    const uf = e.slice(-2);
    contagem[uf] = (contagem[uf] ?? 0) + 1;
}
for (const [uf, n] of Object.entries(POR_UF))
    if (contagem[uf] !== n) falha(`${uf}: ${contagem[uf] ?? 0} entradas, esperado ${n}`);
for (const uf of Object.keys(contagem)) if (!(uf in POR_UF)) falha(`unidade desconhecida ${uf}`);

const semCaixa = new Map();
for (const e of entradas) {
    const k = e.toUpperCase();
    if (semCaixa.has(k)) falha(`repetida sem diferença de caixa: "${semCaixa.get(k)}" e "${e}"`);
    semCaixa.set(k, e);
}

if (entradas[0] !== ENTRADA_EXTRA) falha(`primeira entrada "${entradas[0]}"`);
if (!entradas.includes("Água Fria - BA")) falha(`"Água Fria - BA" ausente`);
const semExcecoes = entradas.filter((e) => e !== ENTRADA_EXTRA && e !== SANTANA);
for (let i = 1; i < semExcecoes.length; i++)
    if (porCodigo(semExcecoes[i - 1], semExcecoes[i]) >= 0)
        falha(`fora de ordem: "${semExcecoes[i - 1]}" antes de "${semExcecoes[i]}"`);

for (const [codigo, cidade, posicao] of CODIGOS_RAPIDOS) {
    const p = entradas.indexOf(cidade) + 1;
    if (p !== posicao) falha(`código ${codigo}: "${cidade}" na posição ${p}, esperado ${posicao}`);
}

// ---- numbering: position numbers, quick codes in place of their cities' ----
const rapidoDe = new Map(CODIGOS_RAPIDOS.map(([c, cidade]) => [cidade, c]));
const numerado = entradas.map((cidade, i) => {
    const n = i + 1;
    if (rapidoDe.has(cidade)) return [rapidoDe.get(cidade), cidade];
    if (n >= 2 && n <= 10) return [`0${n}`, cidade];
    return [String(n), cidade];
});
const chaves = new Set();
for (const [k] of numerado) {
    if (!/^[0-9]+$/.test(k)) falha(`chave não numérica "${k}"`);
    if (chaves.has(k)) falha(`chave repetida "${k}"`);
    chaves.add(k);
}

if (falhas.length) {
    console.error(`gerar_municipios: ${falhas.length} verificação(ões) falharam:`);
    for (const f of falhas) console.error("  - " + f);
    process.exit(1);
}

// ---- output ----
const lit = (s) => JSON.stringify(s); // names hold letters, blanks and hyphens only
const linhas = [];
linhas.push("// Generated by tools/municipios/gerar_municipios.mjs from the IBGE municipality list");
linhas.push("// (npm @brazilian-utils/brazilian-utils 2.4.0). Do not edit by hand: change the");
linhas.push("// generator and run it again (tools/municipios/README.md).");
linhas.push("");
linhas.push('#include "store/places/municipios.hpp"');
linhas.push("");
linhas.push("namespace municipios {");
linhas.push("");
linhas.push("const std::array<std::string_view, TOTAL_MUNICIPIOS> MUNICIPIOS_BRASILEIROS{{");
for (const e of entradas) linhas.push(`    ${lit(e)},`);
linhas.push("}};");
linhas.push("");
linhas.push("const std::array<MunicipioNumerado, TOTAL_MUNICIPIOS> MUNICIPIOS_BRASILEIROS_NUMERADO{{");
for (const [k, e] of numerado) linhas.push(`    {${lit(k)}, ${lit(e)}},`);
linhas.push("}};");
linhas.push("");
linhas.push("}  // namespace municipios");
writeFileSync(OUT, linhas.join("\n") + "\n", "utf8");

console.log(`${entradas.length} entradas escritas em ${OUT}`);
console.log(`hífens: ${entradas.filter((e) => e.slice(0, -5).includes("-")).length}; ` +
    `nomes em mais de uma unidade: ${[...countNames(entradas)].filter(([, n]) => n > 1).length}`);
console.log("mudanças em relação à fonte:");
for (const m of mudancas) console.log("  " + m);

function countNames(lista) {
    const c = new Map();
    for (const e of lista) {
        const nome = e.slice(0, -5);
        c.set(nome, (c.get(nome) ?? 0) + 1);
    }
    return c;
}
