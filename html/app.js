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

  // Every time on the page in one form, YYYY-MM-DD HH:MM:SS. The API keeps its own
  // texts: the certificate's and the recordings' times come in this form already,
  // the jobs' as "Mar 07, 2025 2:05:09PM UTC", and a job's last change as its age
  // ("1m4s ago"), which is counted back from the answer's own time.
  const TIME_KEYS = new Set(['issued_at', 'expires_at', 'start_time', 'stop_time', 'started_at', 'finished_at',
                             'updated_at']);
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  const pad = (n) => String(n).padStart(2, '0');

  function fromAge(text, answeredAt) {
    const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s) ago$/.exec(text);
    if (!m) return null;
    const seconds = (+(m[1] || 0)) * 3600 + (+(m[2] || 0)) * 60 + (+m[3]);
    if (seconds > 100 * 365 * 86400) return '—';  // never changed
    const t = new Date(answeredAt - seconds * 1000);
    return t.getUTCFullYear() + '-' + pad(t.getUTCMonth() + 1) + '-' + pad(t.getUTCDate()) + ' ' +
           pad(t.getUTCHours()) + ':' + pad(t.getUTCMinutes()) + ':' + pad(t.getUTCSeconds());
  }

  function showTime(text, answeredAt) {
    if (typeof text !== 'string' || text === '') return show(text);
    const job = /^([A-Z][a-z]{2}) (\d{2}), (\d{4}) (\d{1,2}):(\d{2}):(\d{2})(AM|PM)(?: \S+)?$/.exec(text);
    if (job && MONTHS.includes(job[1])) {
      const hour = (+job[4] % 12) + (job[7] === 'PM' ? 12 : 0);
      return job[3] + '-' + pad(MONTHS.indexOf(job[1]) + 1) + '-' + job[2] + ' ' + pad(hour) + ':' + job[5] + ':' +
             job[6];
    }
    return fromAge(text, answeredAt) || text;
  }

  function cell(key, value, answeredAt) {
    return TIME_KEYS.has(key) ? showTime(value, answeredAt) : show(value);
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
    const date = Date.parse(resp.headers.get('Date') || '');
    // The header counts whole seconds: half a second is the even guess at the rest.
    const answeredAt = Number.isNaN(date) ? Date.now() : date + 500;
    let body = null;
    try {
      body = await resp.json();
    } catch (e) {
      body = { status: resp.status === 429 ? 'Too many requests' : 'HTTP ' + resp.status, data: null };
    }
    return { code: resp.status, body, answeredAt };
  }

  function fillFields(dl, data, answeredAt) {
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
        dd.textContent = cell(f.key, value, answeredAt);
      }
      dd.dataset.key = f.key;
      dl.append(dd);
    }
  }

  function fillList(table, rows, answeredAt) {
    const cols = fieldList(table.dataset.columns);
    table.replaceChildren();
    const head = el('tr', undefined, 'head');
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
      for (const c of cols) {
        const td = el('td', cell(c.key, r[c.key], answeredAt));
        td.dataset.key = c.key;
        td.dataset.label = c.label;  // the cell's heading where rows are stacked (narrow screens)
        tr.append(td);
      }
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
      const { code, body, answeredAt } = await fetchJSON(card.dataset.route);
      const data = body && body.data;
      const dl = card.querySelector('dl.fields');
      if (dl) fillFields(dl, data, answeredAt);
      const table = card.querySelector('table.list');
      if (table) fillList(table, data ? data[table.dataset.list] : null, answeredAt);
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
