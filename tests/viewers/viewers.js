// Opens serveur-trace's run.json files where people open traces, in the
// installed chromium driven headless by puppeteer-core: the DevTools
// Performance panel of the browser itself, and speedscope served from this
// machine. Checks from what each page shows that every slice of the file is
// on its track at the file's time, that each queue's depth track is there,
// that each send has its arrow forward to its receive, and that the viewer
// warned of nothing while it read the file.
//   node viewers.js CHROMIUM SPEEDSCOPE_DIR SCREENSHOTS_DIR RUN.json...
// Ends with 0 when every file shows right, 1 otherwise (each fault said on
// the standard error stream), 2 when the browser cannot be used.
'use strict';

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const puppeteer = require('puppeteer-core');

const [chromium, speedscopeDir, shots, ...files] = process.argv.slice(2);
if (!chromium || !speedscopeDir || !shots || files.length === 0) {
  process.stderr.write('usage: node viewers.js CHROMIUM SPEEDSCOPE_DIR SCREENSHOTS_DIR RUN.json...\n');
  process.exit(2);
}

// ------------------------------------------------------------ the file

// What the file holds, as a viewer reads it: per track (pid:tid) its names
// and slices, the flows with the slices they are bound to.
function expected(text) {
  const doc = JSON.parse(text);
  const tracks = new Map();
  const processes = new Map();
  const track = (pid, tid) => {
    const key = `${pid}:${tid}`;
    if (!tracks.has(key)) tracks.set(key, {pid, tid, thread: '', slices: []});
    return tracks.get(key);
  };
  let first = Infinity;
  const flowEnds = new Map();
  for (const e of doc.traceEvents) {
    if (e.ph === 'M') {
      if (e.name === 'process_name') processes.set(e.pid, e.args.name);
      if (e.name === 'thread_name') track(e.pid, e.tid).thread = e.args.name;
      continue;
    }
    first = Math.min(first, e.ts);
    if (e.ph === 'X') track(e.pid, e.tid).slices.push({name: e.name, cat: e.cat, ts: e.ts, dur: e.dur});
    if (e.ph === 's' || e.ph === 'f') {
      if (!flowEnds.has(e.id)) flowEnds.set(e.id, {});
      flowEnds.get(e.id)[e.ph] = e;
    }
  }
  const bound = (e) => tracks.get(`${e.pid}:${e.tid}`).slices.find((s) => s.ts === e.ts && s.cat === e.cat);
  const flows = [];
  for (const [id, ends] of flowEnds) {
    flows.push({id, name: ends.s.name, from: bound(ends.s), to: bound(ends.f), fromTrack: `${ends.s.pid}:${ends.s.tid}`,
                toTrack: `${ends.f.pid}:${ends.f.tid}`});
  }
  return {doc, tracks, processes, first, flows, origin: doc.otherData.origin_ts_us};
}

// ------------------------------------------------------------ the browser

const served = new Map();  // path: [type, file]
function serve(dir, prefix) {
  for (const name of fs.readdirSync(dir, {withFileTypes: true})) {
    const full = path.join(dir, name.name);
    if (name.isDirectory()) {
      serve(full, `${prefix}${name.name}/`);
    } else {
      served.set(`${prefix}${name.name}`, full);
    }
  }
}
const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
               '.wasm': 'application/wasm', '.png': 'image/png', '.woff2': 'font/woff2'};
const server = http.createServer((request, response) => {
  const file = served.get(decodeURIComponent(new URL(request.url, 'http://localhost').pathname));
  if (!file) {
    response.writeHead(404);
    response.end();
    return;
  }
  response.writeHead(200, {'Content-Type': types[path.extname(file)] || 'application/octet-stream'});
  fs.createReadStream(file).pipe(response);
});

// A fresh page that keeps what the viewer says on its console: warnings and
// errors, but not the GL driver's notes on the software renderer that a
// browser without a GPU draws with.
async function page(browser, height) {
  const p = await browser.newPage();
  await p.setViewport({width: 1600, height});
  p.said = [];
  p.on('console', (m) => {
    if ((m.type() === 'warn' || m.type() === 'error') && !m.text().startsWith('[.WebGL-')) p.said.push(m.text());
  });
  p.on('pageerror', (e) => p.said.push(`uncaught: ${e.message}`));
  return p;
}

const near = (a, b, within) => Math.abs(a - b) <= within;

// Until the page has drawn what it changed: two animation frames.
const drawn = (p) => p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// ------------------------------------------------------------ DevTools

// The Performance panel of the browser's own DevTools, in a tab of its own
// (devtools://devtools/bundled/trace_app.html), the file given to its "Load
// trace…" button. What it draws is read from its flame
// chart's data: each entry's title, level and times, the tracks' groups,
// and the arrows it draws from a selected entry.
async function devtools(browser, file, want, shot) {
  const faults = [];
  const p = await page(browser, 1000);
  await p.goto('devtools://devtools/bundled/trace_app.html');
  await p.waitForFunction(() => document.querySelector('body') !== null);
  // Its Performance panel, and the file given to its "Load trace…" button.
  await p.evaluate(async () => {
    const UI = await import('./ui/legacy/legacy.js');
    await UI.ViewManager.ViewManager.instance().showView('timeline');
  });
  const [chooser, clicked] = await Promise.all([
    p.waitForFileChooser({timeout: 10000}).catch(() => null),
    p.evaluate(() => {
      const find = (root) => {
        for (const e of root.querySelectorAll('*')) {
          if (e.getAttribute('aria-label') === 'Load trace…') return e;
          const inner = e.shadowRoot ? find(e.shadowRoot) : null;
          if (inner) return inner;
        }
        return null;
      };
      const button = find(document);
      if (button) button.click();
      return button !== null;
    }),
  ]);
  if (!clicked || !chooser) {
    await p.close();
    return ['DevTools: no "Load trace…" button that asks for a file'];
  }
  await chooser.accept([path.resolve(file)]);
  const shown = await p.evaluate(async () => {
    const Timeline = await import('./panels/timeline/timeline.js');
    const panel = Timeline.TimelinePanel.TimelinePanel.instance();
    // Until the trace is read and drawn (it throws before).
    const loaded = () => {
      try {
        return panel.getParsedTraceForLayoutTests();
      } catch {
        return null;
      }
    };
    for (let i = 0; i < 300 && !loaded(); ++i) await new Promise((r) => setTimeout(r, 100));
    const parsed = loaded();
    if (!parsed) return null;
    const chart = panel.getFlameChart();
    const provider = chart.mainDataProvider;
    const data = provider.timelineData();
    const entries = [];
    for (let i = 0; i < data.entryLevels.length; ++i) {
      entries.push({title: provider.entryTitle(i), level: data.entryLevels[i], start: data.entryStartTimes[i],
                    total: data.entryTotalTimes[i]});
    }
    const groups = data.groups.map((g) => ({name: g.name, startLevel: g.startLevel, nesting: g.style.nestingLevel}));
    // The arrows drawn when each entry is selected: from, to.
    const arrows = [];
    for (let i = 0; i < entries.length; ++i) {
      if (!provider.buildFlowForInitiator(i)) continue;
      for (const a of provider.timelineData().initiatorsData || []) {
        if (a.initiatorIndex === i) arrows.push([a.initiatorIndex, a.eventIndex]);
      }
    }
    // For the screenshot: every track open, the first arrow drawn.
    data.groups.forEach((g, i) => {
      if (!g.expanded) chart.mainFlameChart.toggleGroupExpand(i);
    });
    const fromTo = (i) => [entries[arrows[i][0]].start, entries[arrows[i][1]].start + entries[arrows[i][1]].total];
    return {bounds: parsed.Meta.traceBounds, entries, groups, arrows, first: arrows.length > 0 ? fromTo(0) : null};
  });
  if (shown === null) {
    await p.close();
    return ['DevTools: the trace was not loaded within 30 s'];
  }
  // Screenshots: the whole run, then around the first record's arrow, drawn
  // from its send selected.
  await drawn(p);
  await p.screenshot({path: `${shot}-devtools.png`});
  if (shown.first !== null) {
    await p.evaluate(async (from, to, entry) => {
      const Timeline = await import('./panels/timeline/timeline.js');
      const panel = Timeline.TimelinePanel.TimelinePanel.instance();
      const view = panel.getFlameChart();
      const margin = (to - from) * 0.3;
      view.mainFlameChart.setWindowTimes(from - margin, to + margin);
      // As a click on the entry selects it.
      view.mainFlameChart.dispatchEventToListeners('EntrySelected', entry);
    }, shown.first[0], shown.first[1], shown.arrows[0][0]);
    await drawn(p);
    await p.screenshot({path: `${shot}-devtools-arrow.png`});
  }

  // The zero of its time axis, and of every time it shows, is the
  // trace's first event.
  if (!near(shown.bounds.min, want.first, 1e-6)) {
    faults.push(`DevTools: the time axis starts at ${shown.bounds.min} us, the file's first event at ${want.first} us`);
  }
  // Each entry on the track of the group above it: a thread's group
  // ("Fervane (7)") under its process's.
  const trackOf = (level) => {
    let g = null;
    for (const x of shown.groups) {
      if (x.startLevel <= level && (g === null || x.startLevel >= g.startLevel)) g = x;
    }
    return g === null ? '' : g.name;
  };
  const onTrack = new Map();  // group name: entries
  for (const e of shown.entries) {
    const t = trackOf(e.level);
    if (!onTrack.has(t)) onTrack.set(t, []);
    onTrack.get(t).push(e);
  }
  for (const [, t] of want.tracks) {
    if (t.slices.length === 0) continue;
    const group = `${t.thread} (${t.tid})`;
    const there = onTrack.get(group) || [];
    if (there.length !== t.slices.length) {
      faults.push(`DevTools: track ${group} shows ${there.length} slices, the file has ${t.slices.length}`);
    }
    for (const s of t.slices) {
      const start = s.ts - want.origin;
      const e = there.find((x) => x.title === s.name && near(x.start * 1000 - shown.bounds.min, start, 1e-6));
      if (!e) {
        faults.push(`DevTools: ${s.name} is not on track ${group} at ${start} us`);
      } else if (!near(e.total * 1000, s.dur, 1e-6)) {
        faults.push(`DevTools: ${s.name} on ${group} lasts ${e.total * 1000} us, the file says ${s.dur}`);
      }
    }
  }
  // Each queue's depth track (one queue's, or each of several).
  const depths = [...want.tracks.values()].filter((t) => t.thread === 'queue depth');
  if (depths.length === 0) faults.push('the file: no queue depth track');
  for (const t of depths) {
    if (!onTrack.has(`queue depth (${t.tid})`)) faults.push(`DevTools: no queue depth track of ${want.processes.get(t.pid)}`);
  }
  // Each flow an arrow, drawn from the end of its slice in the send forward
  // to the start of its slice in the receive.
  for (const f of want.flows) {
    if (!f.from || !f.to) {
      faults.push(`the file: flow ${f.id} (${f.name}) is bound to no slice of its category at its time`);
      continue;
    }
    const fromGroup = `${want.tracks.get(f.fromTrack).thread} (${want.tracks.get(f.fromTrack).tid})`;
    const toGroup = `${want.tracks.get(f.toTrack).thread} (${want.tracks.get(f.toTrack).tid})`;
    const ok = shown.arrows.some(([a, b]) => {
      const x = shown.entries[a];
      const y = shown.entries[b];
      return x.title === f.from.name && trackOf(x.level) === fromGroup && near(x.start * 1000, f.from.ts, 1e-6) &&
             y.title === f.to.name && trackOf(y.level) === toGroup && near(y.start * 1000, f.to.ts, 1e-6) &&
             y.start >= x.start + x.total;
    });
    if (!ok) faults.push(`DevTools: no arrow from ${f.from.name} forward to ${f.to.name}`);
  }
  for (const s of p.said) faults.push(`DevTools said: ${s}`);
  await p.close();
  return faults;
}

// ------------------------------------------------------------ speedscope

// "1.36ms", "491.12µs", "803ns", "1.2s" in microseconds.
function micros(text) {
  const m = /^([0-9.]+)(ns|µs|ms|s)$/.exec(text.trim());
  if (!m) return NaN;
  return Number(m[1]) * {ns: 1e-3, 'µs': 1, ms: 1e3, s: 1e6}[m[2]];
}

// speedscope shows one track (a "profile") at a time; its Sandwich view
// lists, as text, every name on the track with its total time. A slice's
// name shows there with its arguments after it.
async function speedscope(browser, url, want, shot) {
  const faults = [];
  const p = await page(browser, 4000);
  await p.goto(url);
  await p.waitForFunction(() => / - speedscope$/.test(document.title), {timeout: 30000});
  const tracks = [...want.tracks.values()].filter((t) => t.slices.length > 0);
  const seen = new Set();
  for (let k = 0; k < tracks.length; ++k) {
    await p.keyboard.press('1');
    await p.waitForFunction(() => !document.body.innerText.includes('Symbol Name'));
    await drawn(p);
    const text = await p.evaluate(() => document.body.innerText);
    const title = /\n(.*) \((\d+)\/(\d+)\)\n/.exec(text);
    if (!title) {
      faults.push('speedscope: no track named');
      break;
    }
    if (Number(title[3]) !== tracks.length) {
      faults.push(`speedscope: ${title[3]} tracks, the file has ${tracks.length}`);
    }
    await p.setViewport({width: 1600, height: 1000});
    await p.screenshot({path: `${shot}-speedscope-${k + 1}.png`});
    await p.setViewport({width: 1600, height: 4000});
    const t = tracks.find((x) => title[1] === `${want.processes.get(x.pid)} (pid ${x.pid}), ${x.thread} (tid ${x.tid})`);
    if (!t) {
      faults.push(`speedscope: a track named ${title[1]} that the file does not name`);
    } else {
      seen.add(t);
      await p.keyboard.press('3');
      await p.waitForFunction(() => document.body.innerText.includes('Symbol Name'));
      await drawn(p);
      const table = await p.evaluate(() => document.body.innerText);
      const rows = table.slice(table.indexOf('Symbol Name\n') + 12).split('\n');
      const totals = new Map();
      for (let i = 0; i + 2 < rows.length; i += 3) {
        let name = rows[i + 2].trim();
        const args = name.indexOf(' {');
        if (args >= 0) name = name.slice(0, args);
        // Slices of one name with other arguments are rows of their own.
        totals.set(name, (totals.get(name) || 0) + micros(rows[i].replace(/ \(.*\)$/, '')));
      }
      const sums = new Map();
      for (const s of t.slices) sums.set(s.name, (sums.get(s.name) || 0) + s.dur);
      for (const [name, sum] of sums) {
        if (!totals.has(name)) {
          faults.push(`speedscope: ${name} is not on track ${title[1]}`);
        } else if (!near(totals.get(name), sum, Math.max(0.01, sum * 0.005))) {
          faults.push(`speedscope: ${name} on ${title[1]} lasts ${totals.get(name)} us in all, the file ${sum}`);
        }
      }
      for (const name of totals.keys()) {
        if (!sums.has(name)) faults.push(`speedscope: ${name} on ${title[1]} is not in the file`);
      }
    }
    await p.keyboard.press('n');
    if (k + 1 < tracks.length) {
      await p.waitForFunction((next) => document.body.innerText.includes(next), {}, `(${k + 2}/${tracks.length})`);
    }
  }
  if (seen.size !== tracks.length) faults.push(`speedscope: showed ${seen.size} of the ${tracks.length} tracks`);
  for (const s of p.said) faults.push(`speedscope said: ${s}`);
  await p.close();
  return faults;
}

// ------------------------------------------------------------ main

async function main() {
  serve(speedscopeDir, '/speedscope/');
  files.forEach((f, i) => served.set(`/runs/${i}.json`, f));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'serveur-viewers-'));
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`,
                // speedscope draws with WebGL: without a GPU, in software.
                '--enable-unsafe-swiftshader'];
  // The browser's own sandbox refuses to run as root.
  if (process.getuid() === 0) args.push('--no-sandbox');
  let browser;
  try {
    browser = await puppeteer.launch({executablePath: chromium, headless: true, args, userDataDir: profile});
  } catch (e) {
    process.stderr.write(`viewers: cannot start ${chromium}: ${e.message}\n`);
    fs.rmSync(profile, {recursive: true, force: true});
    server.close();
    return 2;
  }
  const version = await browser.version();
  process.stdout.write(`viewers: ${version}, speedscope ${require('speedscope/package.json').version}, ` +
                       `puppeteer-core ${require('puppeteer-core/package.json').version}\n`);
  let failed = 0;
  try {
    for (let i = 0; i < files.length; ++i) {
      const want = expected(fs.readFileSync(files[i], 'utf8'));
      const name = want.doc.otherData.scenario;
      const shot = path.join(shots, name);
      const url = `http://127.0.0.1:${port}/speedscope/index.html#profileURL=` +
                  encodeURIComponent(`http://127.0.0.1:${port}/runs/${i}.json`);
      const faults = [...await devtools(browser, files[i], want, shot), ...await speedscope(browser, url, want, shot)];
      const slices = [...want.tracks.values()].reduce((n, t) => n + t.slices.length, 0);
      process.stdout.write(`viewers: ${name}: ${slices} slices on ${want.tracks.size} tracks, ${want.flows.length} ` +
                           `arrows: ${faults.length === 0 ? 'shown right' : `${faults.length} faults`} ` +
                           `(screenshots ${shot}-*.png)\n`);
      for (const f of faults) process.stderr.write(`viewers: ${name}: ${f}\n`);
      if (faults.length > 0) ++failed;
    }
  } finally {
    await browser.close();
    server.close();
    fs.rmSync(profile, {recursive: true, force: true});
  }
  return failed > 0 ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
  process.stderr.write(`viewers: ${e.stack || e}\n`);
  process.exit(1);
});
