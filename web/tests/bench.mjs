// Speed and size of the page in Debian's Chromium or Firefox ESR (WEB_BROWSER;
// a benchmark: it prints figures and asserts nothing). Run by
// scripts/web_bench.sh, which passes the Google Benchmark results of the
// Linux conversion routines (JSON), the folder holding DISK.P31 and the
// regular D88 images, and the folder of the Linux programs.
//   node bench.mjs NATIVE_JSON FIXTURE_FOLDER PROGRAM_FOLDER
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

import {
    BROWSER, PAGE_FOLDER, PROGRAMS, browserName, choose, convert, launchBrowser, openPage, scratchFolder, startServer,
} from "./harness.mjs";

const [nativeJson, fixtures, programFolder] = process.argv.slice(2);
const RUNS = Number(process.env.RUNS || 31);
const LOADS = Number(process.env.LOADS || 15);
const BATCHES = Number(process.env.BATCHES || 7);
const BATCH_SIZE = 20;

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const milliseconds = (value) => value.toFixed(value < 10 ? 2 : 1) + " ms";

// The page's files, as they are and as a server would send them compressed.
console.log("== Page weight");
let total = 0;
let totalCompressed = 0;
for (const name of fs.readdirSync(PAGE_FOLDER).sort()) {
    const bytes = fs.readFileSync(path.join(PAGE_FOLDER, name));
    const compressed = zlib.gzipSync(bytes, {level: 9}).length;
    total += bytes.length;
    totalCompressed += compressed;
    console.log(`${name.padEnd(16)} ${String(bytes.length).padStart(7)} bytes, ${String(compressed).padStart(6)} gzipped`);
}
const wasm = fs.statSync(path.join(PAGE_FOLDER, "../module/converters.wasm")).size;
console.log(`${"all".padEnd(16)} ${String(total).padStart(7)} bytes (${(total / 1024).toFixed(1)} KiB), ` +
    `${String(totalCompressed).padStart(6)} gzipped; the WebAssembly itself is ${wasm} bytes, in base64 in converters.js`);

const server = await startServer(PAGE_FOLDER);
const browser = await launchBrowser();
console.log(`\n${BROWSER}: ${await browserName(browser)}`);

// From the request for the page until both workers have their module running.
console.log(`\n== From opening the page until a drop can be converted (median of ${LOADS} loads, fresh context each)`);
for (const [label, url] of [["http://127.0.0.1", server.url], ["file://", "file://" + path.join(PAGE_FOLDER, "index.html")]]) {
    const times = [];
    for (let load = 0; load < LOADS; ++load) {
        const session = await openPage(browser, url);
        times.push(await session.page.evaluate((programs) =>
            Math.max(...programs.map((program) => performance.getEntriesByName(program + " ready")[0].startTime)), PROGRAMS));
        await session.close();
    }
    console.log(`${label.padEnd(18)} ${milliseconds(median(times))} (fastest ${milliseconds(Math.min(...times))})`);
}

// The Linux routines' time per conversion, from Google Benchmark.
const native = {};
for (const entry of JSON.parse(fs.readFileSync(nativeJson, "utf8")).benchmarks) {
    native[entry.name] = entry.real_time * {ns: 1e-6, us: 1e-3, ms: 1}[entry.time_unit];
}

console.log(`\n== Conversion, median of ${RUNS} after 3 unmeasured. In the worker: the whole run (front end, reading the` +
    "\n   File, converting, the output made a Blob), the parts of it spent reading the File (or waiting for the bytes" +
    "\n   read ahead while an earlier file was converted) and making the output, and" +
    "\n   the rest (the front end and the conversion in WebAssembly); from the hand-over to the message; the Linux routine" +
    "\n   in one process (Google Benchmark); the ratios of the whole run and of the rest to the Linux routine.");
const session = await openPage(browser, server.url);
for (const [program, name, nativeName] of [
    ["velquor", "DISK.P31", "BM_ConvertP31ToD88"],
    ["orvenel", "REGULAR-2D.D88", "BM_ConvertD88ToP31Regular2D"],
    ["orvenel", "REGULAR-2DD.D88", "BM_ConvertD88ToP31Regular2DD"],
]) {
    const file = path.join(fixtures, name);
    const runs = {whole: [], reading: [], output: [], rest: [], handOver: []};
    for (let run = 0; run < RUNS + 3; ++run) {
        const {measure} = await convert(session, program, choose(session, program, file));
        if (run >= 3) {
            runs.whole.push(measure.duration);
            runs.reading.push(measure.readMilliseconds);
            runs.output.push(measure.outputMilliseconds);
            runs.rest.push(measure.duration - measure.readMilliseconds - measure.outputMilliseconds);
            runs.handOver.push(measure.handOverToOutcome);
        }
    }
    const linux = native[nativeName];
    const whole = median(runs.whole);
    const rest = median(runs.rest);
    console.log(`${name} (${(fs.statSync(file).size / 1024).toFixed(0)} KiB): whole ${milliseconds(whole)} ` +
        `(reading ${milliseconds(median(runs.reading))}, output ${milliseconds(median(runs.output))}, rest ${milliseconds(rest)}); ` +
        `hand-over to message ${milliseconds(median(runs.handOver))}; ` +
        `Linux ${milliseconds(linux)}; whole / Linux ${(whole / linux).toFixed(1)}, rest / Linux ${(rest / linux).toFixed(1)}`);
}

// The Linux program's whole process, as a user's shell starts it, on a link
// to the image in a folder of its own (the output is written there, durable,
// replacing the one before, which holds the same bytes and so is simply
// replaced): for one image, and for 20 images one after the other.
function timeProgram(program, files) {
    const folder = scratchFolder("bench-native");
    const names = files.map((file, index) => {
        const name = `${index} ${path.basename(file)}`;
        fs.symlinkSync(path.resolve(file), path.join(folder, name));
        return name;
    });
    const start = process.hrtime.bigint();
    for (const name of names) {
        spawnSync(path.join(programFolder, program), [name], {cwd: folder, stdio: "ignore"});
    }
    const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
    fs.rmSync(folder, {recursive: true, force: true});
    return elapsed;
}

console.log(`\n== One image and a batch of ${BATCH_SIZE}, the page against the Linux program's whole process` +
    `\n   One image: median of ${RUNS}, from the hand-over to the message (the download handed to the browser).` +
    `\n   A batch of ${BATCH_SIZE} chosen at once: median of ${BATCHES}, from the hand-over until the zip is handed to the` +
    `\n   browser. Linux: the program started ${BATCH_SIZE} times one after the other, each writing its image durably.`);
for (const [program, name] of [["velquor", "DISK.P31"], ["orvenel", "REGULAR-2D.D88"], ["orvenel", "REGULAR-2DD.D88"]]) {
    const file = path.join(fixtures, name);
    const nativeOne = median(Array.from({length: RUNS}, () => timeProgram(program, [file])));
    const batchFolder = scratchFolder("bench-batch");
    const batch = Array.from({length: BATCH_SIZE}, (_, index) => {
        const copy = path.join(batchFolder, `${String(index).padStart(2, "0")} ${name}`);
        fs.copyFileSync(file, copy);
        return copy;
    });
    const nativeBatch = median(Array.from({length: BATCHES}, () => timeProgram(program, batch)));
    const pageOne = [];
    for (let run = 0; run < RUNS + 3; ++run) {
        const {measure} = await convert(session, program, choose(session, program, file));
        if (run >= 3) {
            pageOne.push(measure.handOverToOutcome);
        }
    }
    const pageBatch = [];
    for (let run = 0; run < BATCHES + 1; ++run) {
        const {measure} = await convert(session, program, choose(session, program, batch));
        if (run >= 1) {
            pageBatch.push(measure.batchDuration);
        }
    }
    fs.rmSync(batchFolder, {recursive: true, force: true});
    const one = median(pageOne);
    const many = median(pageBatch);
    console.log(`${name}: one image ${milliseconds(one)} (Linux ${milliseconds(nativeOne)}, ${(one / nativeOne).toFixed(1)} x); ` +
        `${BATCH_SIZE} images ${milliseconds(many)}, ${milliseconds(many / BATCH_SIZE)} each ` +
        `(Linux ${milliseconds(nativeBatch)}, ${milliseconds(nativeBatch / BATCH_SIZE)} each; ${(many / nativeBatch).toFixed(1)} x)`);
}

await session.close();
await browser.close();
await server.close();
