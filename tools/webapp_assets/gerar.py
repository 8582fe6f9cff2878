#!/usr/bin/env python3
"""Writes the installable-app files of the web apps into the shipped resources:
the web-app manifests and service workers (from sw_modelo.js), the icons
(from marca.svg and marca_maskable.svg) and the logo "logobrosk.png" (from
logo.svg), which is also the default logo of the printed headers, and the
form "Ficha_Template.png" behind the background-image fichas (ficha_template.svg).

    python3 tools/webapp_assets/gerar.py [--so-workers]

The drawings are rendered with libvips (render_png.cpp, built here with the
system's compiler and pkg-config). Run it again after changing a drawing, the
table below or the service-worker model, and commit what it writes
("--so-workers" writes the manifests and workers only, without libvips).
"""
import json
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
RESOURCES = ROOT / "resources"
STATIC = RESOURCES / "server" / "static"

THEME = "#2D5F86"       # the desktop's dark button blue
BACKGROUND = "#EBEBEB"  # the desktop's window background

ICONS = [
    {"src": "/static/icons/icon-192.png", "sizes": "192x192", "type": "image/png", "purpose": "any"},
    {"src": "/static/icons/icon-512.png", "sizes": "512x512", "type": "image/png", "purpose": "any"},
    {"src": "/static/icons/icon-maskable-512.png", "sizes": "512x512", "type": "image/png", "purpose": "maskable"},
]

# manifest, service worker, cache name, start page, name, short name, description
APPS = [
    ("manifest.json", "sw.js", "inicio", "/",
     "Tavernil", "Tavernil",
     "Controle de currais e rastreabilidade animal para frigoríficos"),
    ("manifest_input.json", "sw_balanca_entrada.js", "balanca-entrada", "/balanca/entrada/",
     "Tavernil • Balança Entrada", "Entrada",
     "Interface para balança com registro de entrada de animais"),
    ("manifest_conferencia.json", "sw_balanca_conferencia.js", "balanca-conferencia", "/balanca/conferencia/",
     "Tavernil • Balança Conferência", "Conferência",
     "Interface de balança para conferência de pesos"),
    ("manifest_visualizador.json", "sw_visualizador.js", "balanca-visualizador", "/balanca/visualizador/",
     "Tavernil • Balança Visualizador", "Visualizador",
     "Visualização em tempo real dos dados da balança"),
    ("manifest_escritorio.json", "sw_escritorio.js", "escritorio", "/escritorio/",
     "Tavernil • Escritório", "Escritório",
     "Painel web para escritório e acompanhamento de produção"),
    ("manifest_resumo.json", "sw_resumo.js", "resumo", "/resumo/",
     "Tavernil • Resumo", "Resumo",
     "Resumo diário e relatórios consolidados"),
    ("manifest_rastreabilidade.json", "sw_rastreabilidade.js", "rastreabilidade", "/app-rastreabilidade/",
     "Tavernil • Rastreabilidade", "Rastreio",
     "Controle por GTA, ferro, fazenda e proprietário"),
]


# What an app's worker keeps besides the page, its manifest, the icons and the
# logo: the app's scripts, the stylesheet and the icon font. Raise the version
# when the list changes so the phones drop the old copy.
SHELL_EXTRA = {
    "balanca-entrada": (2, [
        "/static/apps/kit.js",
        "/static/apps/balanca_entrada.js",
        "/static/css/paginas.css",
        "/static/font-awesome/css/font-awesome.min.css",
        "/static/font-awesome/fonts/fontawesome-webfont.woff2",
    ]),
    "rastreabilidade": (2, [
        "/static/apps/kit.js",
        "/static/apps/rastreabilidade.js",
        "/static/css/paginas.css",
        "/static/font-awesome/css/font-awesome.min.css",
        "/static/font-awesome/fonts/fontawesome-webfont.woff2",
    ]),
    "balanca-conferencia": (2, [
        "/static/apps/kit.js",
        "/static/apps/balanca_comum.js",
        "/static/apps/conferencia.js",
        "/static/css/paginas.css",
        "/static/css/acompanhamento.css",
        "/static/font-awesome/css/font-awesome.min.css",
        "/static/font-awesome/fonts/fontawesome-webfont.woff2",
    ]),
    "balanca-visualizador": (2, [
        "/static/apps/kit.js",
        "/static/apps/balanca_comum.js",
        "/static/apps/visualizador.js",
        "/static/css/paginas.css",
        "/static/css/acompanhamento.css",
        "/static/font-awesome/css/font-awesome.min.css",
        "/static/font-awesome/fonts/fontawesome-webfont.woff2",
    ]),
    "resumo": (2, [
        "/static/apps/kit.js",
        "/static/apps/balanca_comum.js",
        "/static/apps/resumo.js",
        "/static/css/paginas.css",
        "/static/css/acompanhamento.css",
        "/static/font-awesome/css/font-awesome.min.css",
        "/static/font-awesome/fonts/fontawesome-webfont.woff2",
    ]),
    "escritorio": (4, [
        "/static/apps/kit.js",
        "/static/apps/escritorio.js",
        "/static/apps/escritorio_registros.js",
        "/static/apps/escritorio_meta.js",
        "/static/apps/escritorio_documentos.js",
        "/static/apps/escritorio_descida.js",
        "/static/apps/escritorio_subida.js",
        "/static/apps/escritorio_arquivos.js",
        "/static/apps/escritorio_historico.js",
        "/static/apps/escritorio_ferros.js",
        "/static/css/paginas.css",
        "/static/css/escritorio.css",
        "/static/font-awesome/css/font-awesome.min.css",
        "/static/font-awesome/fonts/fontawesome-webfont.woff2",
    ]),
}


def shell_lines(slug):
    _, extra = SHELL_EXTRA.get(slug, (1, []))
    return "".join(f'  "{path}",\n' for path in extra)


def manifest(start, name, short_name, description):
    return {
        "id": start,
        "name": name,
        "short_name": short_name,
        "description": description,
        "lang": "pt-BR",
        "dir": "ltr",
        "start_url": start,
        "scope": start,
        "display": "standalone",
        "orientation": "any",
        "background_color": BACKGROUND,
        "theme_color": THEME,
        "categories": ["business", "productivity"],
        "icons": ICONS,
    }


def build_renderer(folder):
    exe = folder / "render_png"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "vips-cpp"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["c++", "-std=c++20", "-O1", str(HERE / "render_png.cpp"), "-o", str(exe), *flags], check=True)
    return exe


def render(exe, svg, out, width):
    out.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run([str(exe), str(HERE / svg), str(out), str(width)], check=True)


def main():
    model = (HERE / "sw_modelo.js").read_text(encoding="utf-8")
    for manifest_file, sw_file, slug, start, name, short_name, description in APPS:
        text = json.dumps(manifest(start, name, short_name, description), ensure_ascii=False, indent=2) + "\n"
        (STATIC / manifest_file).write_text(text, encoding="utf-8")
        version = SHELL_EXTRA.get(slug, (1, []))[0]
        sw = (model.replace("{{LABEL}}", name).replace("{{SLUG}}", slug)
              .replace("{{START_URL}}", start).replace("{{MANIFEST}}", manifest_file)
              .replace("{{VERSION}}", str(version)).replace("  {{SHELL_EXTRA}}\n", shell_lines(slug)))
        (STATIC / sw_file).write_text(sw, encoding="utf-8")
    if "--so-workers" in sys.argv:
        return 0

    with tempfile.TemporaryDirectory() as tmp:
        exe = build_renderer(pathlib.Path(tmp))
        render(exe, "marca.svg", STATIC / "icons" / "icon-192.png", 192)
        render(exe, "marca.svg", STATIC / "icons" / "icon-512.png", 512)
        render(exe, "marca_maskable.svg", STATIC / "icons" / "icon-maskable-512.png", 512)
        render(exe, "marca_maskable.svg", STATIC / "icons" / "apple-touch-icon.png", 180)
        render(exe, "logo.svg", STATIC / "logobrosk.png", 700)
        render(exe, "logo.svg", RESOURCES / "logobrosk.png", 700)
        # The form behind the background-image fichas: A4 at 150 dpi.
        render(exe, "ficha_template.svg", RESOURCES / "Ficha_Template.png", 1240)
    return 0


if __name__ == "__main__":
    sys.exit(main())
