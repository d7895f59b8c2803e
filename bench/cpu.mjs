// CPU accounting for the benchmarks: how much of the machine went to processes outside the run.
import { readdirSync, readFileSync } from 'node:fs';

function cpuTicks() {
    const f = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
    const [user, nice, system, idle, iowait, irq, softirq, steal] = f;
    return { busy: user + nice + system + irq + softirq + steal, all: user + nice + system + idle + iowait + irq + softirq + steal };
}

/** user+system ticks of this process and all its descendants (the servers, the browser). */
function treeTicks() {
    const procs = new Map();
    for (const name of readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        try {
            const s = readFileSync(`/proc/${name}/stat`, 'utf8');
            const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
            procs.set(Number(name), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) });
        } catch {
            // gone meanwhile
        }
    }
    const mine = new Set([process.pid]);
    for (let grew = true; grew; ) {
        grew = false;
        for (const [pid, p] of procs) {
            if (!mine.has(pid) && mine.has(p.ppid)) {
                mine.add(pid);
                grew = true;
            }
        }
    }
    let sum = 0;
    for (const pid of mine) sum += procs.get(pid)?.ticks ?? 0;
    return sum;
}

/** A mark to measure from; `otherShare(mark)` is the share of all cores (0..1) that processes
 *  outside this run (this process and its descendants) took since then. */
export function cpuMark() {
    return { cpu: cpuTicks(), mine: treeTicks() };
}

export function otherShare(mark) {
    const now = cpuMark();
    const all = now.cpu.all - mark.cpu.all;
    if (all <= 0) return 0;
    return Math.max(0, (now.cpu.busy - mark.cpu.busy - (now.mine - mark.mine)) / all);
}
