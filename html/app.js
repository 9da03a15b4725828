// The status page: fills each section from the local API and runs the
// diagnostics on demand. Addresses are relative, so the page works both at the
// server's root and under the camera's package path. Every value goes in as text.
'use strict';

(function () {
  const OK_WORDS = new Set(['ok', 'ready', 'active', 'recording']);

  function el(tag, text, cls) {
    const e = document.createElement(tag);
    if (text !== undefined) e.textContent = text;
    if (cls) e.className = cls;
    return e;
  }

  function fieldList(text) {
    return (text || '').split(';').filter(Boolean).map((p) => {
      const i = p.indexOf(':');
      return { key: p.slice(0, i), label: p.slice(i + 1) };
    });
  }

  function show(value) {
    if (value === null || value === undefined || value === '') return '—';
    if (typeof value === 'object') {
      return Object.entries(value)
        .map(([k, v]) => k.replace(/_/g, ' ') + ': ' + (v === '' ? '—' : v))
        .join(', ');
    }
    return String(value);
  }

  function setSummary(node, text, code) {
    node.textContent = text || '—';
    node.classList.remove('ok', 'bad');
    const good = code === 200 && OK_WORDS.has(String(text).toLowerCase().split(' ')[0]);
    const counted = /^(\d+)\/(\d+) (Running|Complete)$/.exec(text || '');
    if (good || (counted && counted[1] === counted[2])) node.classList.add('ok');
    else if (code !== 200 || /Failed|Error|Unavailable|Expired/.test(text || '')) node.classList.add('bad');
  }

  async function fetchJSON(route, method) {
    const resp = await fetch(route, { method: method || 'GET', headers: { Accept: 'application/json' } });
    let body = null;
    try {
      body = await resp.json();
    } catch (e) {
      body = { status: resp.status === 429 ? 'Too many requests' : 'HTTP ' + resp.status, data: null };
    }
    return { code: resp.status, body };
  }

  function fillFields(dl, data) {
    dl.replaceChildren();
    for (const f of fieldList(dl.dataset.fields)) {
      dl.append(el('dt', f.label));
      const dd = el('dd');
      const value = data ? data[f.key] : undefined;
      if (f.key === 'portal_link' && value) {
        const a = el('a', value);
        a.href = value;
        a.rel = 'noopener noreferrer';
        a.target = '_blank';
        dd.append(a);
      } else {
        dd.textContent = show(value);
      }
      dd.dataset.key = f.key;
      dl.append(dd);
    }
  }

  function fillList(table, rows) {
    const cols = fieldList(table.dataset.columns);
    table.replaceChildren();
    const head = el('tr');
    for (const c of cols) head.append(el('th', c.label));
    table.append(head);
    if (!Array.isArray(rows) || rows.length === 0) {
      const tr = el('tr');
      const td = el('td', 'None', 'empty');
      td.colSpan = cols.length;
      tr.append(td);
      table.append(tr);
      return;
    }
    for (const r of rows) {
      const tr = el('tr');
      for (const c of cols) tr.append(el('td', show(r[c.key])));
      table.append(tr);
    }
  }

  function fillBanners(banners) {
    const box = document.getElementById('banners');
    box.replaceChildren();
    for (const b of banners || []) {
      const div = el('div', '', 'banner ' + (b.class === 'error' ? 'error' : 'info'));
      div.append(el('span', b.text));
      if (b.link) {
        const a = el('a', 'More');
        a.href = b.link;
        a.rel = 'noopener noreferrer';
        a.target = '_blank';
        div.append(' ', a);
      }
      box.append(div);
    }
  }

  async function loadSection(card) {
    card.dataset.state = 'loading';
    const summary = card.querySelector('.summary');
    try {
      const { code, body } = await fetchJSON(card.dataset.route);
      const data = body && body.data;
      const dl = card.querySelector('dl.fields');
      if (dl) fillFields(dl, data);
      const table = card.querySelector('table.list');
      if (table) fillList(table, data ? data[table.dataset.list] : null);
      if (card.dataset.section === 'system' && data) fillBanners(data.banners);
      setSummary(summary, body && body.status, code);
      card.dataset.state = 'filled';
      card.dataset.code = String(code);
    } catch (e) {
      setSummary(summary, 'Unreachable', 0);
      card.dataset.state = 'failed';
    }
  }

  function loadAll() {
    const cards = document.querySelectorAll('section[data-route]');
    // One after another: the local API is rate-limited.
    return Array.from(cards).reduce((p, card) => p.then(() => loadSection(card)), Promise.resolve());
  }

  async function runDiagnostic(button) {
    const box = button.parentElement;
    const result = box.querySelector('.result');
    button.disabled = true;
    result.textContent = 'Running…';
    result.classList.remove('ok', 'bad');
    try {
      const { code, body } = await fetchJSON(button.dataset.run, 'POST');
      const status = (body && body.status) || 'HTTP ' + code;
      const data = body && body.data;
      const details = data && typeof data === 'object' && Object.keys(data).length ? ' (' + show(data) + ')' : '';
      result.textContent = status + details;
      result.classList.add(code === 200 && status === 'OK' ? 'ok' : 'bad');
      box.dataset.state = 'done';
    } catch (e) {
      result.textContent = 'Unreachable';
      result.classList.add('bad');
      box.dataset.state = 'failed';
    } finally {
      button.disabled = false;
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    for (const b of document.querySelectorAll('button[data-run]')) b.addEventListener('click', () => runDiagnostic(b));
    document.getElementById('refresh').addEventListener('click', loadAll);
    loadAll().then(() => {
      document.body.dataset.loaded = 'true';
    });
  });
})();
