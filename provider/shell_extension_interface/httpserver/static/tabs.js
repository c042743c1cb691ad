// The diagnostics page: users bar, tabs, the 5-second refresh and remembered collapse states.
(function () {
  "use strict";

  var COLLAPSE_KEY = "telemetry-collapse-state";
  var REFRESH_MS = 5000;
  var selectedUser = "";
  var timer = null;

  function collapseStates() {
    try {
      var states = JSON.parse(localStorage.getItem(COLLAPSE_KEY) || "{}");
      return states && typeof states === "object" ? states : {};
    } catch (e) {
      return {};
    }
  }

  function applyCollapseStates(root) {
    var states = collapseStates();
    root.querySelectorAll("[data-collapse-id]").forEach(function (section) {
      var id = section.getAttribute("data-collapse-id");
      if (Object.prototype.hasOwnProperty.call(states, id)) section.open = !!states[id];
    });
  }

  // A toggle event does not bubble: listen in the capture phase for every section, now and later.
  document.addEventListener("toggle", function (event) {
    var section = event.target;
    if (!section.getAttribute || !section.hasAttribute("data-collapse-id")) return;
    var states = collapseStates();
    states[section.getAttribute("data-collapse-id")] = section.open;
    localStorage.setItem(COLLAPSE_KEY, JSON.stringify(states));
  }, true);

  function tabs() { return document.querySelectorAll(".tab[data-tab-name]"); }
  function activeTab() { return document.querySelector(".tab.active[data-tab-name]"); }

  function markRefreshed() {
    var at = document.getElementById("refresh-time");
    if (at) at.textContent = new Date().toLocaleTimeString();
  }

  function viewURL(view) {
    return "/telemetry?view=" + encodeURIComponent(view) + "&user=" + encodeURIComponent(selectedUser);
  }

  function loadPanel(view) {
    htmx.ajax("GET", viewURL(view), { target: "#tab-panel", swap: "innerHTML" });
  }

  function activate(tab) {
    tabs().forEach(function (t) {
      t.classList.toggle("active", t === tab);
      t.setAttribute("aria-selected", t === tab ? "true" : "false");
    });
  }

  function markSelectedUser() {
    document.querySelectorAll("#user-list .user-list-item").forEach(function (item) {
      item.classList.toggle("selected", item.getAttribute("data-user-id") === selectedUser);
    });
  }

  function refresh() {
    var tab = activeTab();
    if (!selectedUser || !tab || tab.getAttribute("data-auto-refresh") !== "true") return;
    loadPanel(tab.getAttribute("data-tab-name"));
    htmx.ajax("GET", "/telemetry?view=users", { target: "#user-list", swap: "innerHTML" });
    markRefreshed();
  }

  function restartTimer() {
    if (timer) clearInterval(timer);
    timer = setInterval(refresh, REFRESH_MS);
    markRefreshed();
  }

  function selectUser(id) {
    selectedUser = id;
    var main = document.querySelector("[data-selected-user]");
    if (main) main.setAttribute("data-selected-user", id);
    markSelectedUser();
    tabs().forEach(function (t) { t.disabled = false; });
    var overview = document.querySelector('.tab[data-tab-name="overview"]');
    activate(overview);
    loadPanel("overview");
    restartTimer();
  }

  function start() {
    var main = document.querySelector("[data-selected-user]");
    selectedUser = main ? main.getAttribute("data-selected-user") || "" : "";

    tabs().forEach(function (tab) {
      tab.addEventListener("click", function () {
        if (!selectedUser) return;
        activate(tab);
        loadPanel(tab.getAttribute("data-tab-name"));
      });
    });

    // The users bar is reloaded in place, so its items are handled where they land.
    var users = document.getElementById("user-list");
    if (users) {
      users.addEventListener("click", function (event) {
        var item = event.target.closest(".user-list-item");
        if (item) selectUser(item.getAttribute("data-user-id"));
      });
    }

    document.body.addEventListener("htmx:afterSwap", function (event) {
      var target = event.detail.target;
      if (target && target.id === "tab-panel") applyCollapseStates(target);
      if (target && target.id === "user-list") markSelectedUser();
    });
    document.body.addEventListener("htmx:afterRequest", function (event) {
      var target = event.detail.target;
      if (event.detail.successful && target && target.id === "tab-panel") markRefreshed();
    });
    // Actions of the panel act for the selected user, whatever user the fragment was made for.
    document.body.addEventListener("htmx:configRequest", function (event) {
      if (!selectedUser) return;
      var path = event.detail.path || "";
      if (path.indexOf("/telemetry/cancel-file-job") === 0) event.detail.parameters["user_id"] = selectedUser;
      if (path.indexOf("/telemetry/precheck-placeholder") === 0) event.detail.parameters["user"] = selectedUser;
    });

    applyCollapseStates(document);
    if (selectedUser) restartTimer();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
