/*
 * Produces an HTTP API's Swagger description and the HTML page that displays it, both from
 * constants compiled into the program. A call for the description parses the template, writes the
 * caller's host into it and prints it again, while the page is handed out unchanged. The two meet
 * only in the browser: the page's script fetches the description as `doc.json` and builds its list
 * from whatever it finds there. Nothing is kept between calls, and an operation added to the
 * template appears on the page without a change to the HTML.
 */
#include "drive/docs/docs.hpp"

#include <nlohmann/json.hpp>

namespace zx::docs {
namespace {

// Must stay valid JSON: it is parsed at run time, so a stray comma shows up only when `ReadDoc` is
// called, as a parse exception. `host` is empty here because each call overwrites it. An operation
// needs a `responses` object, as the page's script reads it with no fallback, whereas `summary`,
// `description` and `parameters` may be left out. Each `$ref` names an entry under `definitions`;
// the page does not follow these references, so a stale one would go unnoticed there.
constexpr std::string_view kTemplate = R"json({
  "swagger": "2.0",
  "info": {
    "description": "API for Zembrix Drive application",
    "title": "Zembrix Drive API",
    "contact": {},
    "version": "1.0"
  },
  "host": "",
  "basePath": "/",
  "paths": {
    "/browse/drive/paginated": {
      "put": {
        "description": "Lists the entries of the user's default collection one page at a time",
        "produces": ["application/json"],
        "summary": "Browse the default collection page by page",
        "parameters": [
          {"type": "string", "description": "User ID", "name": "uid", "in": "query", "required": true},
          {"type": "integer", "description": "Offset of the first entry", "name": "offset", "in": "query"},
          {"type": "integer", "description": "Number of entries in the page", "name": "limit", "in": "query"},
          {"type": "integer", "description": "Sequence at which the next page starts", "name": "next_seq", "in": "query"},
          {"type": "integer", "description": "Sub-sequence at which the next page starts", "name": "next_subseq", "in": "query"}
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"$ref": "#/definitions/daemon.jsonResponse"}},
          "400": {"description": "Bad Request", "schema": {"$ref": "#/definitions/daemon.RequestError"}},
          "404": {"description": "Not Found", "schema": {"$ref": "#/definitions/daemon.RequestError"}},
          "500": {"description": "Internal Server Error", "schema": {"$ref": "#/definitions/daemon.RequestError"}}
        }
      }
    },
    "/file/open": {
      "put": {
        "description": "Opens a synced file with its default application",
        "produces": ["text/plain"],
        "summary": "Open a file",
        "parameters": [
          {"type": "string", "description": "User ID", "name": "uid", "in": "query", "required": true},
          {"type": "string", "description": "Collection UUID", "name": "collUUID", "in": "query", "required": true},
          {"type": "string", "description": "Directory UUID", "name": "dirUUID", "in": "query", "required": true},
          {"type": "string", "description": "File UUID", "name": "fileUUID", "in": "query", "required": true},
          {"type": "string", "description": "File name", "name": "filename", "in": "query", "required": true}
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"$ref": "#/definitions/daemon.textResponse"}},
          "400": {"description": "Bad Request", "schema": {"$ref": "#/definitions/daemon.RequestError"}},
          "404": {"description": "Not Found", "schema": {"$ref": "#/definitions/daemon.RequestError"}},
          "500": {"description": "Internal Server Error", "schema": {"$ref": "#/definitions/daemon.RequestError"}}
        }
      }
    },
    "/update/cloud/migrate": {
      "put": {
        "description": "Moves the user's legacy folder into the cloud-files sync root",
        "produces": ["text/plain"],
        "summary": "Trigger the legacy folder migration",
        "parameters": [
          {"type": "string", "description": "User ID", "name": "uid", "in": "query", "required": true}
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"$ref": "#/definitions/daemon.textResponse"}},
          "400": {"description": "Bad Request", "schema": {"$ref": "#/definitions/daemon.RequestError"}},
          "404": {"description": "Not Found", "schema": {"$ref": "#/definitions/daemon.RequestError"}},
          "500": {"description": "Internal Server Error", "schema": {"$ref": "#/definitions/daemon.RequestError"}}
        }
      }
    },
    "/upgrade/collection": {
      "put": {
        "description": "Upgrades a collection to protocol version 2",
        "produces": ["text/plain"],
        "summary": "Upgrade a collection",
        "parameters": [
          {"type": "string", "description": "User ID", "name": "uid", "in": "query", "required": true},
          {"type": "string", "description": "Collection ID (base64url)", "name": "collid", "in": "query", "required": true}
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"$ref": "#/definitions/daemon.textResponse"}},
          "400": {"description": "Bad Request", "schema": {"$ref": "#/definitions/daemon.RequestError"}},
          "404": {"description": "Not Found", "schema": {"$ref": "#/definitions/daemon.RequestError"}},
          "500": {"description": "Internal Server Error", "schema": {"$ref": "#/definitions/daemon.RequestError"}}
        }
      }
    }
  },
  "definitions": {
    "daemon.RequestError": {
      "type": "object",
      "properties": {"err": {}}
    },
    "daemon.jsonResponse": {"type": "object"},
    "daemon.textResponse": {"type": "object"}
  }
})json";

// `doc.json` is a relative address, resolved against the page's own: served as `/docs/index.html`
// the page fetches `/docs/doc.json`, but served as `/docs` with no final slash it fetches
// `/doc.json`. Values from the description are put in as `textContent`, so markup in them shows as
// plain characters. The final `catch` covers rendering as well as loading: an operation without
// `responses` makes `Object.entries` throw, and the message then replaces the boxes already added
// to `ops`.
constexpr std::string_view kIndex = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zembrix Drive API</title>
<style>
body { font-family: sans-serif; margin: 2em; max-width: 60em; }
.op { border: 1px solid #ccc; border-radius: 4px; margin: 1em 0; padding: 0.5em 1em; }
.method { font-weight: bold; text-transform: uppercase; color: #fff; background: #fca130; padding: 0 0.4em; border-radius: 3px; }
.path { font-family: monospace; font-size: 1.1em; margin-left: 0.5em; }
table { border-collapse: collapse; margin: 0.5em 0; }
td, th { border: 1px solid #ddd; padding: 0.2em 0.6em; text-align: left; }
</style>
</head>
<body>
<h1 id="title">API</h1>
<p id="description"></p>
<p>Host: <code id="host"></code>, base path <code id="base"></code>, document <a href="doc.json">doc.json</a></p>
<div id="ops"></div>
<script>
function el(tag, text) { const e = document.createElement(tag); if (text !== undefined) e.textContent = text; return e; }
fetch("doc.json").then(r => r.json()).then(doc => {
  document.getElementById("title").textContent = doc.info.title + " " + doc.info.version;
  document.getElementById("description").textContent = doc.info.description;
  document.getElementById("host").textContent = doc.host;
  document.getElementById("base").textContent = doc.basePath;
  const ops = document.getElementById("ops");
  for (const [path, methods] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(methods)) {
      const box = el("div"); box.className = "op";
      const head = el("div");
      const m = el("span", method); m.className = "method";
      const p = el("span", path); p.className = "path";
      head.append(m, p, el("span", " " + (op.summary || "")));
      box.append(head, el("p", op.description || ""));
      const params = el("table");
      const hr = el("tr"); hr.append(el("th", "name"), el("th", "in"), el("th", "type"), el("th", "required"), el("th", "description"));
      params.append(hr);
      for (const q of op.parameters || []) {
        const r = el("tr");
        r.append(el("td", q.name), el("td", q.in), el("td", q.type), el("td", q.required ? "yes" : "no"), el("td", q.description || ""));
        params.append(r);
      }
      box.append(params);
      const answers = el("p", "Answers: " + Object.entries(op.responses).map(([c, a]) => c + " " + a.description).join(", "));
      box.append(answers);
      ops.append(box);
    }
  }
}).catch(e => { document.getElementById("ops").textContent = "cannot load doc.json: " + e; });
</script>
</body>
</html>
)html";

}  // namespace

// Works on a fresh parse each time, so calls share no state and one call's host cannot show up in
// the next one's result.
std::string ReadDoc(std::string_view host) {
  // `ordered_json` keeps keys in the order they were written; plain `json` would sort them,
  // putting `basePath` ahead of `info` and `swagger`. The page lists operations in document order,
  // so the order in the template is the order on screen.
  auto doc = nlohmann::ordered_json::parse(kTemplate);
  // Replaces the value of an existing key, so `host` keeps its place between `info` and
  // `basePath`. Quotes or backslashes in the text are escaped when it is dumped.
  doc["host"] = host;
  // Indents by four spaces. `dump` throws on a string that is not valid UTF-8, so `host` has to
  // be.
  return doc.dump(4);
}

// The view points at a constant with static lifetime, so a caller may keep it and no copy is made
// per call.
std::string_view IndexHTML() { return kIndex; }

}  // namespace zx::docs
