// Runs the global page scripts (files 1.js .. 7.js in the directory given as the first
// argument, in injection order) in fresh fake windows with a fake page bridge, and checks
// command calls, channel and event routing, the plugin members, and that the plugin scripts
// do nothing without the host's page global. Exits non-zero on the first failure.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const dir = process.argv[2];
const scripts = [1, 2, 3, 4, 5, 6, 7].map((i) => fs.readFileSync(path.join(dir, `${i}.js`), 'utf8'));

// Values made inside the page's realm compare by content only once copied out of it.
const plain = (x) => (x === undefined ? x : JSON.parse(JSON.stringify(x)));

// A window whose bridge records each call and answers with `answer(cmd, args)` (a value, or
// a thrown string for a rejection).
function makeWindow({ bridge = true, answer = () => null } = {}) {
  const errors = [];
  const sandbox = { console: { error: (e) => errors.push(e), log() {} }, Promise, JSON, Map };
  sandbox.window = sandbox;
  const calls = [];
  if (bridge) {
    sandbox.__HOST_IPC__ = {
      invoke(cmd, args) {
        calls.push(plain({ cmd, args }));
        try {
          return Promise.resolve(answer(cmd, args));
        } catch (e) {
          return Promise.reject(e);
        }
      },
    };
  }
  vm.createContext(sandbox);
  return { w: sandbox, calls, errors, run: (src) => vm.runInContext(src, sandbox) };
}

function loadAll(options) {
  const page = makeWindow(options);
  scripts.forEach((s) => page.run(s));
  return page;
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('core script defines the page global with its modules', () => {
  const { w } = loadAll();
  assert.deepEqual(plain(Object.keys(w.__HOST__).slice(0, 12)), [
    'app', 'core', 'dpi', 'event', 'image', 'menu', 'mocks', 'path', 'tray', 'webview',
    'webviewWindow', 'window',
  ]);
  for (const member of ['clipboardManager', 'log', 'opener', 'os', 'process', 'updater'])
    assert.ok(w.__HOST__[member], member);
  assert.equal(typeof w.__HOST_IPC__.receive, 'function');
});

test('invoke passes the command and JSON arguments and settles with the answer', async () => {
  const { w, calls } = loadAll({
    answer: (cmd) => {
      if (cmd.endsWith('close_window')) throw 'Command plugin:window-manager|close_window not allowed by ACL';
      return 'tab-1';
    },
  });
  const core = w.__HOST__.core;
  assert.equal(await core.invoke('plugin:window-manager|add_tab', { url: 'http://localhost/a' }), 'tab-1');
  assert.deepEqual(calls.at(-1), { cmd: 'plugin:window-manager|add_tab', args: { url: 'http://localhost/a' } });
  await core.invoke('plugin:window-manager|switch_tab');
  assert.deepEqual(calls.at(-1).args, {});
  await assert.rejects(core.invoke('plugin:window-manager|close_window', {}), (e) => {
    assert.equal(e, 'Command plugin:window-manager|close_window not allowed by ACL');
    return true;
  });
});

test('channels travel as references and receive their own messages', async () => {
  const { w, calls, errors } = loadAll();
  const { core } = w.__HOST__;
  const got = { a: [], b: [] };
  const a = new core.Channel((m) => got.a.push(m));
  const b = new core.Channel();
  b.onmessage = (m) => got.b.push(m);
  await core.invoke('plugin:window-manager|subscribe_to_tab_events', { onEvent: a });
  assert.equal(calls.at(-1).args.onEvent, `__CHANNEL__:${a.id}`);
  assert.notEqual(a.id, b.id);
  const receive = w.__HOST_IPC__.receive;
  receive({ kind: 'channel', id: a.id, message: { type: 'TabCreated', n: 1 } });
  receive({ kind: 'channel', id: b.id, message: 'for b' });
  receive({ kind: 'channel', id: 9999, message: 'nobody' });
  receive({ kind: 'channel', id: a.id, message: { type: 'TabClosed', n: 2 } });
  receive(null);
  receive({ kind: 'something else' });
  assert.deepEqual(got.a, [{ type: 'TabCreated', n: 1 }, { type: 'TabClosed', n: 2 }]);
  assert.deepEqual(got.b, ['for b']);
  assert.deepEqual(errors, []);
});

test('page events reach the listeners of their name until unlistened', async () => {
  const { w, calls, errors } = loadAll();
  const { event } = w.__HOST__;
  const seen = [];
  const unlisten = await event.listen('tab-event', (e) => seen.push(['first', e.event, e.payload]));
  await event.listen('tab-event', () => { throw new Error('listener failed'); });
  await event.listen('tab-event', (e) => seen.push(['third', e.payload]));
  await event.once('tab-event', (e) => seen.push(['once', e.payload]));
  await event.listen('other', () => seen.push(['other']));
  const receive = w.__HOST_IPC__.receive;
  receive({ kind: 'event', event: 'tab-event', payload: { id: 1 } });
  unlisten();
  receive({ kind: 'event', event: 'tab-event', payload: 2 });
  assert.deepEqual(seen, [['first', 'tab-event', { id: 1 }], ['third', { id: 1 }], ['once', { id: 1 }], ['third', 2]]);
  assert.equal(errors.length, 2);  // the throwing listener, reported for each event
  await assert.rejects(event.listen('', () => {}));
  assert.deepEqual(calls.filter((c) => c.cmd === 'plugin:event|unlisten'), [
    { cmd: 'plugin:event|unlisten', args: { event: 'tab-event', eventId: null } },  // the once listener
    { cmd: 'plugin:event|unlisten', args: { event: 'tab-event', eventId: null } },
  ]);
  await event.emit('ready', { ok: true });
  assert.deepEqual(calls.at(-1), { cmd: 'plugin:event|emit', args: { event: 'ready', payload: { ok: true } } });
});

test('listeners are registered with the host, and dropped when it refuses', async () => {
  let next = 10;
  const { w, calls } = loadAll({
    answer: (cmd, args) => {
      if (cmd === 'plugin:event|listen' && args.event === 'secret') throw 'Command plugin:event|listen not allowed by ACL';
      return cmd === 'plugin:event|listen' ? next++ : null;
    },
  });
  const { event } = w.__HOST__;
  const seen = [];
  const unlisten = await event.listen('sync', (e) => seen.push(e.payload));
  assert.deepEqual(calls.at(-1), { cmd: 'plugin:event|listen', args: { event: 'sync' } });
  await assert.rejects(event.listen('secret', () => seen.push('secret')), (e) => e === 'Command plugin:event|listen not allowed by ACL');
  w.__HOST_IPC__.receive({ kind: 'event', event: 'secret', payload: 1 });
  w.__HOST_IPC__.receive({ kind: 'event', event: 'sync', payload: 2 });
  await unlisten();
  assert.deepEqual(calls.at(-1), { cmd: 'plugin:event|unlisten', args: { event: 'sync', eventId: 10 } });
  w.__HOST_IPC__.receive({ kind: 'event', event: 'sync', payload: 3 });
  assert.deepEqual(seen, [2]);
});

test('plugin members call their commands', async () => {
  const { w, calls } = loadAll({
    answer: (cmd) => (cmd === 'plugin:updater|check' ? { rid: 7, version: '0.85.0', currentVersion: '0.84.0' } : null),
  });
  const h = w.__HOST__;
  const cases = [
    [() => h.clipboardManager.writeText('hi'), 'plugin:clipboard-manager|write_text', { text: 'hi' }],
    [() => h.clipboardManager.readText(), 'plugin:clipboard-manager|read_text', {}],
    [() => h.log.info('started'), 'plugin:log|log', { level: 3, message: 'started' }],
    [() => h.opener.openUrl('https://example.com/'), 'plugin:opener|open_url', { url: 'https://example.com/' }],
    [() => h.opener.revealItemInDir('/tmp/a'), 'plugin:opener|reveal_item_in_dir', { paths: ['/tmp/a'] }],
    [() => h.os.platform(), 'plugin:os|platform', {}],
    [() => h.os.type(), 'plugin:os|os_type', {}],
    [() => h.process.exit(3), 'plugin:process|exit', { code: 3 }],
    [() => h.process.relaunch(), 'plugin:process|restart', {}],
    [() => h.app.getVersion(), 'plugin:app|version', {}],
    [() => h.app.getHostVersion(), 'plugin:app|host_version', {}],
    [() => h.path.join('a', 'b'), 'plugin:path|join', { paths: ['a', 'b'] }],
    [() => h.path.basename('/a/b.txt', '.txt'), 'plugin:path|basename', { path: '/a/b.txt', ext: '.txt' }],
    [() => h.path.appDataDir(), 'plugin:path|resolve_directory', { directory: 'appData' }],
    [() => h.image.create([1, 2, 3, 4], 1, 1), 'plugin:image|new', { rgba: [1, 2, 3, 4], width: 1, height: 1 }],
    [() => h.image.fromBytes(new Uint8Array([137, 80])), 'plugin:image|from_bytes', { bytes: [137, 80] }],
    [() => new h.core.Resource(4).close(), 'plugin:resources|close', { rid: 4 }],
    [() => h.window.title({ label: 'main' }), 'plugin:window|title', { label: 'main' }],
  ];
  for (const [call, cmd, args] of cases) {
    await call();
    assert.deepEqual(calls.at(-1), { cmd, args }, cmd);
  }
  const update = await h.updater.check();
  assert.equal(update.version, '0.85.0');
  const progress = [];
  await update.downloadAndInstall((e) => progress.push(e));
  const last = calls.at(-1);
  assert.equal(last.cmd, 'plugin:updater|download_and_install');
  assert.equal(last.args.rid, 7);
  const id = Number(last.args.onEvent.slice('__CHANNEL__:'.length));
  w.__HOST_IPC__.receive({ kind: 'channel', id, message: { event: 'Finished' } });
  assert.deepEqual(progress, [{ event: 'Finished' }]);
});

test('mocks answer commands instead of the bridge', async () => {
  const { w, calls } = loadAll();
  w.__HOST__.mocks.mockIPC((cmd, args) => `${cmd}:${args.x}`);
  assert.equal(await w.__HOST__.core.invoke('plugin:app|name', { x: 1 }), 'plugin:app|name:1');
  assert.equal(calls.length, 0);
  w.__HOST__.mocks.clearMocks();
  await w.__HOST__.core.invoke('plugin:app|name');
  assert.equal(calls.length, 1);
});

test('plugin scripts do nothing without the page global', () => {
  for (const bridge of [true, false]) {
    const page = makeWindow({ bridge });
    const before = Object.keys(page.w).sort();
    scripts.slice(1).forEach((s) => page.run(s));  // must not throw
    assert.deepEqual(plain(Object.keys(page.w).sort()), plain(before));
    assert.equal(page.w.__HOST__, undefined);
  }
});

test('running the core script again keeps the first page global', () => {
  const page = loadAll();
  const first = page.w.__HOST__;
  page.run(scripts[0]);
  assert.equal(page.w.__HOST__, first);
  assert.ok(page.w.__HOST__.updater);
});

(async () => {
  for (const t of tests) {
    try {
      await t.fn();
      console.log(`ok - ${t.name}`);
    } catch (e) {
      console.log(`not ok - ${t.name}\n${e.stack || e}`);
      process.exitCode = 1;
    }
  }
})();
