// Runs one service worker of the web apps against a made-up browser: a cache
// storage in memory and a network that answers from a table. Prints "ok" and
// exits 0 when the worker keeps its app shell, answers from it offline and
// never keeps an API answer or a "no-store" answer; else prints each failure
// and exits 1.
//
//     node sw_harness.mjs <service worker file> <start page> <manifest address>
import fs from "node:fs";
import vm from "node:vm";

const [file, startUrl, manifestUrl] = process.argv.slice(2);
const ORIGIN = "https://app.example.test";
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// ---- cache storage ----
const stores = new Map();
const keyOf = (req, ignoreSearch) => {
  const url = new URL(typeof req === "string" ? req : req.url, ORIGIN);
  return url.origin + url.pathname + (ignoreSearch ? "" : url.search);
};
class FakeCache {
  constructor() { this.entries = new Map(); }
  async put(req, res) { this.entries.set(keyOf(req), res.clone()); }
  async match(req, opts = {}) {
    if (opts.ignoreSearch) {
      const want = keyOf(req, true);
      for (const [k, v] of this.entries) if (k.split("?")[0] === want) return v.clone();
      return undefined;
    }
    const hit = this.entries.get(keyOf(req));
    return hit ? hit.clone() : undefined;
  }
}
const caches = {
  async open(name) { if (!stores.has(name)) stores.set(name, new FakeCache()); return stores.get(name); },
  async keys() { return [...stores.keys()]; },
  async delete(name) { return stores.delete(name); },
};
const keptPaths = () => {
  const out = new Set();
  for (const c of stores.values()) for (const k of c.entries.keys()) out.add(new URL(k).pathname + new URL(k).search);
  return out;
};

// ---- network ----
let offline = false;
const fetched = [];
function answer(path) {
  if (path.startsWith("/api/") || path.startsWith("/download")) {
    // What the server sends for its data (the security layer marks it no-store);
    // a worker that ignores the mark must still leave the API alone.
    return new Response(JSON.stringify({ dados: [1, 2, 3] }),
      { status: 200, headers: { "Content-Type": "application/json", "Cache-Control": "no-store" } });
  }
  if (path === "/static/js/privado.js") {
    return new Response("x", { status: 200, headers: { "Cache-Control": "no-store" } });
  }
  if (path === "/static/nao-existe.js") return new Response("Not Found", { status: 404 });
  const type = path.endsWith(".png") ? "image/png" : path.endsWith(".json") ? "application/json"
    : path.endsWith(".js") ? "application/javascript" : "text/html; charset=utf-8";
  return new Response(`conteudo de ${path}`, { status: 200, headers: { "Content-Type": type } });
}
async function fakeFetch(input) {
  const url = new URL(typeof input === "string" ? input : input.url, ORIGIN);
  fetched.push(url.pathname + url.search);
  if (offline) throw new TypeError("Failed to fetch");
  const res = answer(url.pathname);
  Object.defineProperty(res, "type", { value: "basic" });
  return res;
}

// ---- the worker's global scope ----
const listeners = {};
const self = {
  location: new URL("/" + file.split("/").pop(), ORIGIN),
  addEventListener: (type, fn) => { listeners[type] = fn; },
  skipWaiting: async () => {},
  clients: { claim: async () => {} },
};
const context = vm.createContext({ self, caches, fetch: fakeFetch, Response, Request, Headers, URL, console });
vm.runInContext(fs.readFileSync(file, "utf8"), context, { filename: file });

async function lifecycle(type) {
  const waits = [];
  listeners[type]?.({ waitUntil: (p) => waits.push(p) });
  await Promise.all(waits);
}

// Fires a fetch event; answers what the worker responded with, or null when it
// let the browser fetch by itself.
async function request(path, { method = "GET", mode = "no-cors" } = {}) {
  let responded = null;
  const waits = [];
  const req = { url: new URL(path, ORIGIN).href, method, mode };
  listeners.fetch({ request: req, respondWith: (p) => { responded = p; }, waitUntil: (p) => waits.push(p) });
  const res = responded ? await responded : null;
  await Promise.all(waits.map((p) => p.catch(() => undefined)));
  return res;
}

// ---- the checks ----
check(typeof listeners.install === "function" && typeof listeners.fetch === "function", "install and fetch handlers");
await lifecycle("install");
await lifecycle("activate");
for (const p of [startUrl, manifestUrl, "/static/icons/icon-192.png", "/static/icons/icon-512.png", "/logobrosk.png"]) {
  check(keptPaths().has(p), `shell file kept at install: ${p}`);
}

for (const p of ["/api/data", "/api/data?species=Bovino", "/api/history/dates", "/api/sync/status", "/download/x.pdf",
                 "/metrics", "/health"]) {
  check((await request(p)) === null, `left to the network: GET ${p}`);
  check((await request(p, { mode: "navigate" })) === null, `left to the network: page ${p}`);
}
check((await request("/api/obs", { method: "POST" })) === null, "a POST is left to the network");
check((await request(startUrl, { method: "POST", mode: "navigate" })) === null, "a form post is left to the network");

const js = await request("/static/js/app.js");
check(js && js.status === 200, "a static file is answered");
check(keptPaths().has("/static/js/app.js"), "a static file is kept");
await request("/static/js/privado.js");
check(!keptPaths().has("/static/js/privado.js"), "a no-store answer is not kept");
await request("/static/nao-existe.js");
check(!keptPaths().has("/static/nao-existe.js"), "an error answer is not kept");
if (startUrl === "/") {
  check((await request("/empresa/hub/", { mode: "navigate" })) === null, "the root app keeps no panel page");
}
for (const p of keptPaths()) {
  check(!p.startsWith("/api/") && !p.startsWith("/download") && !p.startsWith("/metrics"), `nothing of the API kept: ${p}`);
}

// Offline: the app still opens from its kept shell.
offline = true;
const page = await request(startUrl + "?x=1", { mode: "navigate" });
check(page && page.status === 200 && (await page.text()) === `conteudo de ${startUrl}`, "the kept page opens offline");
const icon = await request("/static/icons/icon-192.png");
check(icon && icon.status === 200, "a kept icon is answered offline");

if (failures.length) {
  for (const f of failures) console.log("FALHOU: " + f);
  process.exit(1);
}
console.log("ok");
