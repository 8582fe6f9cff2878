// Service worker of Tavernil • Escritório (Tavernil). It keeps the app shell (the app's
// page, its manifest, the icons and the logo, and for some apps their scripts,
// stylesheet and icon font) so that the app opens without a network, and never
// keeps answers of the API: those requests, and every answer marked
// "no-store", go to the network untouched.
"use strict";

const CACHE_PREFIX = "tavernil-escritorio-";
const CACHE = CACHE_PREFIX + "v4";
const START_URL = "/escritorio/";
const SHELL = [
  START_URL,
  "/manifest_escritorio.json",
  "/static/icons/icon-192.png",
  "/static/icons/icon-512.png",
  "/static/icons/icon-maskable-512.png",
  "/logobrosk.png",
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
];
// Data, uploads, downloads, sign-in and the server's own probes.
const NEVER_CACHED = [
  "/api/", "/upload", "/download", "/export-data", "/delete-me", "/direct",
  "/metrics", "/health", "/login", "/logout", "/empresa/login", "/teste_",
];

function neverCached(url) {
  return url.origin !== self.location.origin || NEVER_CACHED.some((p) => url.pathname.startsWith(p));
}

function cacheable(response) {
  if (!response || !response.ok || response.type !== "basic" || response.redirected) return false;
  return !/no-store|private/i.test(response.headers.get("Cache-Control") || "");
}

self.addEventListener("install", (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await Promise.all(SHELL.map(async (path) => {
      try {
        const response = await fetch(path, { credentials: "same-origin", cache: "no-cache" });
        if (cacheable(response)) await cache.put(path, response);
      } catch (e) {
        // Offline while installing: the shell is kept on a later visit.
      }
    }));
    await self.skipWaiting();
  })());
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    for (const name of await caches.keys()) {
      if (name.startsWith(CACHE_PREFIX) && name !== CACHE) await caches.delete(name);
    }
    await self.clients.claim();
  })());
});

// Pages: the network first (fresh data on every visit), the kept shell when offline.
async function pageFirstFromNetwork(request) {
  const cache = await caches.open(CACHE);
  try {
    const response = await fetch(request);
    if (cacheable(response)) await cache.put(request, response.clone());
    return response;
  } catch (e) {
    const kept = (await cache.match(request, { ignoreSearch: true })) || (await cache.match(START_URL));
    if (kept) return kept;
    return new Response(
      "<!doctype html><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">" +
        "<title>Sem conexão</title><p style=\"font-family:sans-serif;padding:2em\">" +
        "Sem conexão com o servidor. Tente novamente quando a rede voltar.</p>",
      { status: 503, headers: { "Content-Type": "text/html; charset=utf-8" } });
  }
}

// Shell files: the kept copy at once, refreshed in the background.
async function keptThenRefreshed(event, request) {
  const cache = await caches.open(CACHE);
  const kept = await cache.match(request);
  const refresh = fetch(request).then(async (response) => {
    if (cacheable(response)) await cache.put(request, response.clone());
    return response;
  });
  if (kept) {
    event.waitUntil(refresh.catch(() => undefined));
    return kept;
  }
  return refresh;
}

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (neverCached(url)) return;  // the browser fetches it as usual
  if (request.mode === "navigate") {
    // Only the app's own pages: the root app keeps "/" alone, never a panel page.
    const own = url.pathname === START_URL || (START_URL !== "/" && url.pathname.startsWith(START_URL));
    if (own) event.respondWith(pageFirstFromNetwork(request));
    return;
  }
  if (url.pathname.startsWith("/static/") || SHELL.includes(url.pathname)) {
    event.respondWith(keptThenRefreshed(event, request));
  }
});
