// Network namespaces for the scenarios that run the page against a real dnsmasq: the server's
// namespace holds dnsmasq, `serve` and Chromium (so the page reaches serve's loopback there),
// the client's holds a busybox udhcpc, joined by a veth pair whose server end is renamed to
// the interface dnsmasq serves. Everything a scenario starts through the testbed, the
// namespaces with their link and the scenario's temporary folder are removed at its end, or
// when the run ends early.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { chromiumPath, skipReason, sourceDir, until } from './harness.mjs';

export const binDir = path.join(path.resolve(process.env.VARO_BUILD_DIR ?? path.join(sourceDir, 'build')), 'bin');
const onPath = (name) => (process.env.PATH ?? '').split(':').some((d) => fs.existsSync(path.join(d, name)));
const run = (cmd, args, timeout = 30000) => spawnSync(cmd, args, { encoding: 'utf8', timeout });

export class NamespaceTestbed {
  /** `tag` names the namespaces and the temporary folder, `letter` the veth pair. */
  constructor(tag, letter) {
    const id = process.pid;
    this.tag = tag;
    this.serverNs = `varo-${tag}-s${id}`;
    this.clientNs = `varo-${tag}-c${id}`;
    this.vethServer = `v${letter}${id}s`;
    this.vethClient = `v${letter}${id}c`;
    this.processes = new Set();
    this.tmp = null;
    this.root = null;
    this.cleanUp = this.cleanUp.bind(this);
  }

  /**
   * Why the scenario cannot run here, or null; on success the server's namespace exists, the
   * temporary folder (with `root` in it) is made and an early end of the run cleans up.
   */
  async missing() {
    const reason = await skipReason();
    if (reason) return reason;
    if (process.getuid?.() !== 0) return 'needs root for network namespaces';
    for (const program of ['ip', 'busybox', 'dnsmasq']) if (!onPath(program)) return `needs ${program}`;
    const made = run('ip', ['netns', 'add', this.serverNs]);
    if (made.status !== 0) return `ip netns does not work here: ${made.stderr.trim()}`;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), `varo-browser-${this.tag}-`));
    // dnsmasq reads its hosts and options files in the root after it dropped root: the way to
    // them must be open to its user, as a device's /var/lib is.
    fs.chmodSync(this.tmp, 0o755);
    this.root = path.join(this.tmp, 'root');
    process.once('exit', this.cleanUp);
    return null;
  }

  /**
   * The client's namespace and the link: the server's end named `serverIf` with `serverCidr`,
   * the client's end with `clientMac`; `more` are further `ip` steps once the link exists.
   * (Made in the namespaces: a link that comes and goes in the machine's own namespace is a
   * network change to every Chromium running, which fails its page's requests.)
   */
  link({ serverIf, serverCidr, clientMac, more = [] }) {
    const { serverNs, clientNs, vethServer, vethClient } = this;
    const steps = [
      ['netns', 'add', clientNs],
      ['-n', serverNs, 'link', 'add', vethServer, 'type', 'veth', 'peer', 'name', vethClient, 'netns', clientNs],
      ['-n', serverNs, 'link', 'set', vethServer, 'name', serverIf],
      ['-n', serverNs, 'addr', 'add', serverCidr, 'dev', serverIf],
      ...more,
      ['-n', clientNs, 'link', 'set', vethClient, 'address', clientMac],
      ['-n', serverNs, 'link', 'set', 'lo', 'up'],
      ['-n', serverNs, 'link', 'set', serverIf, 'up'],
      ['-n', clientNs, 'link', 'set', 'lo', 'up'],
      ['-n', clientNs, 'link', 'set', vethClient, 'up'],
    ];
    for (const step of steps) execFileSync('ip', step, { stdio: ['ignore', 'ignore', 'pipe'] });
  }

  /** A program run to its end in the server's namespace. */
  inServer(args, timeout) {
    return run('ip', ['netns', 'exec', this.serverNs, ...args], timeout);
  }

  /** A long-running program inside `ns`; its standard error is kept in `err`. */
  startIn(ns, args) {
    const child = spawn('ip', ['netns', 'exec', ns, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    child.err = '';
    child.stderr.on('data', (chunk) => { child.err += chunk; });
    this.processes.add(child);
    child.once('exit', () => this.processes.delete(child));
    return child;
  }

  /** `serve --no-token` on the server's loopback port 8080, once it listens. */
  async startServe() {
    const child = this.startIn(this.serverNs, [path.join(binDir, 'varo-webapi'), 'serve', '--root', this.root, '--listen', '127.0.0.1:8080', '--no-token']);
    await until(() => {
      if (child.exitCode !== null) throw new Error(`serve exited with ${child.exitCode}:\n${child.err}`);
      return /listening on 127\.0\.0\.1:8080/.test(child.err);
    }, 20000);
    return child;
  }

  /** A Chromium that runs in the server's namespace: playwright's pipe to it survives the exec. */
  chromium() {
    const wrapper = path.join(this.tmp, 'chromium-in-netns');
    fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${this.serverNs} ${chromiumPath} "$@"\n`, { mode: 0o755 });
    return wrapper;
  }

  /** Stops whatever the scenario left: the programs, dnsmasq, the namespaces (with their link), the folder. */
  cleanUp() {
    process.removeListener('exit', this.cleanUp);
    for (const child of this.processes) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    this.processes.clear();
    if (!this.tmp) return;
    const script = path.join(this.root, 'etc/rc.network');
    if (fs.existsSync(script)) this.inServer([script, 'nat-stop-dhcp'], 15000);
    for (const ns of [this.clientNs, this.serverNs]) {
      for (const pid of (run('ip', ['netns', 'pids', ns]).stdout ?? '').split(/\s+/).filter(Boolean)) {
        try {
          process.kill(Number(pid), 'SIGKILL');
        } catch {
          // gone already
        }
      }
      run('ip', ['netns', 'del', ns]);
    }
    fs.rmSync(this.tmp, { recursive: true, force: true });
    this.tmp = null;
  }
}
