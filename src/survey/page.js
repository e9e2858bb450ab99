// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

"use strict";
// The survey's device table, changes and CSV, from the data embedded once
// (gzip, base64) and rendered on demand, so that a page of a large fleet
// stays small and quick. Every text from the data goes in as text, never as
// markup.
(async function () {
  const el = (tag, attrs, text) => {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const packed = document.getElementById("survey-data").textContent.trim();
  const raw = atob(packed);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("gzip"));
  const data = JSON.parse(await new Response(stream).text());
  const rows = data.rows, n = rows.key.length;
  const reason = (i) => rows.error[i] || data.notes[i] || "";
  const levels = data.levels, statuses = data.statuses, kinds = data.kinds;
  const kindsOf = (i) => kinds.filter((_, k) => rows.kinds[i] & (1 << k));

  // Search and filters.
  const search = document.querySelector("input[type=search]");
  const selects = {};
  for (const s of document.querySelectorAll("select[data-filter]")) selects[s.dataset.filter] = s;
  const fill = (select, names) => {
    for (const name of names) select.append(el("option", { value: name }, name));
  };
  fill(selects.status, statuses);
  fill(selects.severity, levels.slice().reverse());
  fill(selects.kind, kinds);
  let group = -1;
  const groupItems = document.querySelectorAll("li[data-index]");
  const lowKey = rows.key.map((k) => k.toLowerCase());
  const lowDump = rows.dump.map((d) => d.toLowerCase());

  // A dump's change since the baseline, as the page's data codes it.
  const change = rows.change || [];
  const changeName = ["", "changed", "new-loss", "added", "new-loss"];
  const changeMark = ["", "\u25cf", "\u25b2", "+", "\u25b2"];
  const changeWords = ["", "changed", "new loss", "added", "added, with a new loss"];
  const sinceMatches = {
    "new-loss": (c) => c === 2 || c === 4, changed: (c) => c === 1 || c === 2,
    added: (c) => c === 3 || c === 4, unchanged: (c) => !c,
  };

  let order = [], sortBy = null, sortDown = false, limit = 100;
  const value = (col, i) => {
    switch (col) {
      case "change": return -(change[i] || 0);
      case "status": return rows.status[i];
      case "severity": return -rows.level[i];
      case "losses": return -rows.losses[i];
      case "warnings": return -rows.warnings[i];
      case "kinds": return kindsOf(i).join(" ");
      default: return rows[col][i];
    }
  };
  const matching = () => {
    const q = search.value.trim().toLowerCase();
    const st = statuses.indexOf(selects.status.value);
    const lv = levels.indexOf(selects.severity.value);
    const kd = kinds.indexOf(selects.kind.value);
    const since = selects.change && sinceMatches[selects.change.value];
    const out = [];
    for (let i = 0; i < n; i++) {
      if (since && !since(change[i] || 0)) continue;
      if (st >= 0 && rows.status[i] !== st) continue;
      if (lv >= 0 && rows.level[i] !== lv) continue;
      if (kd >= 0 && !(rows.kinds[i] & (1 << kd))) continue;
      if (group >= 0 && !rows.lines[i].includes(group)) continue;
      if (q && !lowKey[i].includes(q) && !lowDump[i].includes(q)) continue;
      out.push(i);
    }
    if (sortBy) {
      out.sort((a, b) => {
        const x = value(sortBy, a), y = value(sortBy, b);
        const c = x < y ? -1 : x > y ? 1 : a - b;
        return sortDown ? -c : c;
      });
    }
    return out;
  };

  const body = document.querySelector("#device-table tbody");
  const shown = document.querySelector("[data-shown]");
  const more = document.getElementById("more");
  // A detail spans the columns shown: one that spanned hidden ones too
  // would make columns of nothing that squeeze the key's.
  const heads = [...document.querySelectorAll("#device-table thead th")];
  const columns = heads.map((th) => th.dataset.sort);
  const shownColumns = () => String(heads.filter((th) => getComputedStyle(th).display !== "none").length);
  const detail = (i) => {
    const tr = el("tr", { class: "detail" });
    const td = el("td", { colspan: shownColumns() });
    td.append(el("div", {}, rows.dump[i]));
    if (reason(i)) td.append(el("div", {}, statuses[rows.status[i]] + ": " + reason(i)));
    const words = rows.words[i];
    td.append(el("pre", {}, words.length ? words.join("") : "no findings"));
    tr.append(td);
    return tr;
  };
  const row = (i) => {
    const tr = el("tr", {
      "data-key": rows.key[i], "data-status": statuses[rows.status[i]],
      "data-severity": levels[rows.level[i]], "data-kinds": kindsOf(i).join(" "),
    });
    if (change[i]) tr.dataset.change = changeName[change[i]];
    const cells = {
      key: rows.key[i], dump: rows.dump[i], status: statuses[rows.status[i]], layout: rows.layout[i],
      severity: levels[rows.level[i]], losses: String(rows.losses[i]), warnings: String(rows.warnings[i]),
      kinds: kindsOf(i).join(" "),
    };
    for (const c of columns) {
      if (c === "change") {
        // The mark of its change, in words where there is room.
        const td = el("td", { class: "since", title: changeWords[change[i] || 0] });
        if (change[i]) {
          td.append(el("span", { class: "mark" }, changeMark[change[i]]),
            el("span", { class: "word" }, changeWords[change[i]]));
          if (change[i] === 2 || change[i] === 4) td.dataset.severity = "loss";
        }
        tr.append(td);
        continue;
      }
      const text = cells[c];
      const td = el("td", { class: (c === "severity" ? "sev" : c) + (c === "key" || c === "dump" || c === "kinds" ? " cut" : "") +
        (c === "losses" || c === "warnings" ? " num" : ""), title: text }, text);
      // A dump that does not migrate says why, in its line.
      if (c === "status" && reason(i)) {
        td.title = text + ": " + reason(i);
        td.append(el("span", { class: "reason" }, reason(i)));
      }
      tr.append(td);
    }
    tr.addEventListener("click", () => {
      const next = tr.nextElementSibling;
      if (next && next.classList.contains("detail")) next.remove();
      else tr.after(detail(i));
    });
    return tr;
  };
  matchMedia("(max-width: 640px)").addEventListener("change", () => {
    for (const td of document.querySelectorAll("#device-table tr.detail td")) td.colSpan = Number(shownColumns());
  });
  const render = () => {
    body.replaceChildren();
    const frag = document.createDocumentFragment();
    for (const i of order.slice(0, limit)) frag.append(row(i));
    body.append(frag);
    shown.textContent = order.length + " of " + n + " dumps match" +
      (order.length > limit ? ", the first " + limit + " shown" : "");
    more.hidden = order.length <= limit;
  };
  const update = () => {
    limit = 100;
    order = matching();
    render();
  };
  let timer = 0;
  search.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(update, n > 200000 ? 120 : 0);
  });
  for (const s of Object.values(selects)) s.addEventListener("change", update);
  more.addEventListener("click", () => {
    limit += 500;
    render();
  });
  for (const th of document.querySelectorAll("#device-table th[data-sort]")) {
    th.addEventListener("click", () => {
      sortDown = sortBy === th.dataset.sort ? !sortDown : false;
      sortBy = th.dataset.sort;
      for (const other of document.querySelectorAll("#device-table th")) other.removeAttribute("aria-sort");
      th.setAttribute("aria-sort", sortDown ? "descending" : "ascending");
      update();
    });
  }
  // The table is in a section of its own, opened when something filters
  // it.
  const devices = document.getElementById("devices");
  const showTable = () => {
    devices.open = true;
    devices.scrollIntoView();
  };
  const groupShown = document.getElementById("group-shown");
  // A line by its kind and concerns: a fold by its first and last.
  const lineName = (item) => {
    const kind = item.closest("[data-kind]").dataset.kind;
    const names = [...item.querySelectorAll("q")].map((q) => "\u201c" + q.textContent + "\u201d");
    const fold = item.querySelector(".fold");
    if (!fold) return kind + " " + names[0];
    return kind + ", " + fold.textContent.replace(/:$/, "") + " (" + names[0] + " \u2026 " + names[names.length - 1] + ")";
  };
  const pressGroup = (g, item) => {
    group = g;
    for (const other of groupItems) other.setAttribute("aria-pressed", String(Number(other.dataset.index) === group));
    groupShown.textContent = item ? "\u2014 only the dumps with " + lineName(item) : "";
  };
  for (const item of groupItems) {
    const press = () => {
      const g = Number(item.dataset.index);
      pressGroup(group === g ? -1 : g, group === g ? null : item);
      update();
      showTable();
    };
    item.addEventListener("click", press);
    item.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); press(); } });
  }
  // A kind's heading filters the table by kind.
  for (const head of document.querySelectorAll("[data-kind-filter]")) {
    const press = () => {
      const kind = head.dataset.kindFilter;
      selects.kind.value = selects.kind.value === kind ? "" : kind;
      update();
      showTable();
    };
    head.addEventListener("click", press);
    head.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); press(); } });
  }
  // "N more" opens the rest of a kind's lines.
  for (const button of document.querySelectorAll("button[data-more]")) {
    button.addEventListener("click", () => {
      const rest = document.querySelector('[data-rest="' + button.dataset.more + '"]');
      rest.hidden = !rest.hidden;
      button.setAttribute("aria-expanded", String(!rest.hidden));
    });
  }
  // A key that a list names opens its row.
  const find = (key) => {
    search.value = key;
    update();
    showTable();
    const tr = [...body.querySelectorAll("tr[data-key]")].find((r) => r.dataset.key === key);
    if (tr) tr.click();
  };
  for (const a of document.querySelectorAll("a[data-find]")) {
    a.addEventListener("click", (e) => {
      e.preventDefault();
      find(a.dataset.find);
    });
  }
  // "and N more" of the new losses: the table, filtered to them.
  for (const a of document.querySelectorAll("a[data-since]")) {
    a.addEventListener("click", (e) => {
      e.preventDefault();
      selects.change.value = a.dataset.since;
      update();
      showTable();
    });
  }
  document.getElementById("clear").addEventListener("click", () => {
    search.value = "";
    for (const s of Object.values(selects)) s.value = "";
    pressGroup(-1, null);
    update();
  });

  // The CSV of the dumps that match, as morvane-survey --csv writes it.
  const csvField = (t) => /[",\r\n]/.test(t) ? '"' + t.replace(/"/g, '""') + '"' : t;
  const csvLink = document.querySelector('a[download$=".csv"]');
  csvLink.addEventListener("click", () => {
    const lines = ["key,dump,status,layout,severity,losses,warnings,kinds,error"];
    for (const i of order) {
      lines.push([rows.key[i], rows.dump[i], statuses[rows.status[i]], rows.layout[i], levels[rows.level[i]],
        String(rows.losses[i]), String(rows.warnings[i]), kindsOf(i).join(" "), rows.error[i]].map(csvField).join(","));
    }
    if (csvLink.href) URL.revokeObjectURL(csvLink.href);
    csvLink.href = URL.createObjectURL(new Blob([lines.join("\r\n") + "\r\n"], { type: "text/csv" }));
  });

  // The changes since the baseline: each changed device opens to its
  // findings added and gone and a line diff of its output.
  const diff = (a, b) => {
    const x = a === null ? [] : a.split("\n"), y = b === null ? [] : b.split("\n");
    if (x.length * y.length > 4e6) return null;
    const w = y.length + 1, t = new Uint32Array((x.length + 1) * w);
    for (let i = x.length - 1; i >= 0; i--)
      for (let j = y.length - 1; j >= 0; j--)
        t[i * w + j] = x[i] === y[j] ? t[(i + 1) * w + j + 1] + 1 : Math.max(t[(i + 1) * w + j], t[i * w + j + 1]);
    const out = [];
    let i = 0, j = 0;
    while (i < x.length || j < y.length) {
      if (i < x.length && j < y.length && x[i] === y[j]) { out.push([" ", x[i]]); i++; j++; }
      else if (j < y.length && (i === x.length || t[i * w + j + 1] >= t[(i + 1) * w + j])) out.push(["+", y[j++]]);
      else out.push(["-", x[i++]]);
    }
    return out;
  };
  const changes = document.getElementById("changed");
  if (changes && data.changes) {
    // The new losses first, each part in the run's order.
    const changed = data.changes.changed.slice().sort((a, b) => (b.sort === "new-loss") - (a.sort === "new-loss"));
    for (const c of changed) {
      // What changed reads in words without opening; opened, the findings
      // that came and went and the output's diff.
      const d = el("details", { "data-change-key": c.key, "data-change": c.sort,
        "data-severity": c.sort === "new-loss" ? "loss" : "info" });
      d.append(el("summary", {}, c.key + ": " + c.words));
      d.addEventListener("toggle", () => {
        if (!d.open || d.dataset.done) return;
        d.dataset.done = "1";
        d.append(el("div", {}, "status " + c.before + " \u2192 " + c.after));
        for (const [sign, list] of [["+", c.added], ["\u2212", c.gone]])
          for (const [kind, concern] of list) d.append(el("div", {}, sign + " " + kind + (concern ? " " + concern : "")));
        if (c.out_before === c.out_after) return;
        const lines = diff(c.out_before, c.out_after);
        const pre = el("pre", { class: "diff" });
        if (!lines) pre.textContent = "the outputs are too long to compare here";
        else for (const [sign, text] of lines)
          pre.append(el("span", { class: sign === "+" ? "add" : sign === "-" ? "del" : "" }, sign + " " + text + "\n"));
        d.append(pre);
      });
      changes.append(d);
    }
  }
  // A link to a section opens it.
  const opened = () => {
    const target = location.hash && document.getElementById(location.hash.slice(1));
    if (target && target.tagName === "DETAILS") target.open = true;
  };
  addEventListener("hashchange", opened);
  opened();
  update();
  document.body.dataset.ready = "true";
})().catch((e) => {
  const p = document.querySelector("[data-shown]");
  if (p) p.textContent = "the device table could not be shown: " + e;
  document.body.dataset.ready = "error";
});
