// What the page's tests and benchmark share: the Linux programs run on a
// file to learn what the page must give, a static server on 127.0.0.1,
// Debian's Chromium driven by playwright-core, and the ways a file reaches a
// drop zone (the file chooser, a real drop, a drop of a File already in the page).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const PAGE_FOLDER = process.env.WEB_PAGE_FOLDER || path.join(ROOT, "build-web/page");
export const LINUX_BUILD = process.env.WEB_LINUX_BUILD || path.join(ROOT, "build-web/linux");
export const ARTIFACTS = process.env.WEB_ARTIFACTS || path.join(ROOT, "build-web/test-artifacts");
export const PROGRAMS = ["velquor", "orvenel"];

// Root starting Chromium headless needs these; the machine's network is
// closed, so nothing may try to reach out on its own.
const CHROMIUM_ARGUMENTS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    // gc(), so that a memory measurement starts from collected heaps.
    "--js-flags=--expose-gc"];

export function scratchFolder(name) {
    return fs.mkdtempSync(path.join(os.tmpdir(), name + "-"));
}

export function makeFixtures(arguments_) {
    const tool = path.join(ROOT, "build-web/tools/make_d88_fixtures");
    const run = spawnSync(tool, arguments_, {encoding: "utf8"});
    if (run.status !== 0) {
        throw new Error(`make_d88_fixtures ${arguments_.join(" ")}: ${run.stderr}`);
    }
}

// What the Linux program makes of the files (the first is converted): its
// message line, anything more it said on standard error, and the output it
// wrote, if any. Run on links to them in a folder of their own, so that the
// only new file is the output (and a 2 GiB input is not copied).
export function programOutcome(program, inputs) {
    const folder = scratchFolder("expected");
    const names = [];
    for (const input of [].concat(inputs)) {
        const name = path.basename(input);
        if (fs.existsSync(input)) {
            fs.symlinkSync(path.resolve(input), path.join(folder, name));
        }
        names.push(name);
    }
    const run = spawnSync(path.join(LINUX_BUILD, program), names, {cwd: folder, encoding: "utf8"});
    const created = fs.readdirSync(folder).filter((name) => !names.includes(name));
    const outcome = {
        line: (run.status === 0 ? run.stdout : run.stderr).split("\n")[0],
        // A success's standard error holds its notice, if it gave one.
        notice: run.status === 0 ? run.stderr.trim() : "",
        outputName: created.length === 1 ? created[0] : null,
        output: created.length === 1 ? fs.readFileSync(path.join(folder, created[0])) : null,
    };
    fs.rmSync(folder, {recursive: true, force: true});
    if (created.length > 1) {
        throw new Error(`${program} left ${created.join(", ")}`);
    }
    return outcome;
}

const CONTENT_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css"};

// Serves the folder on 127.0.0.1 and notes every request it gets.
export async function startServer(folder) {
    const requests = [];
    const server = http.createServer((request, response) => {
        requests.push(request.url);
        const name = decodeURIComponent(new URL(request.url, "http://x").pathname).replace(/^\/$/, "/index.html");
        const file = path.join(folder, path.normalize(name));
        if (!file.startsWith(folder + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, {"Content-Type": CONTENT_TYPES[path.extname(file)] || "application/octet-stream"});
        response.end(fs.readFileSync(file));
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        requests,
        close: () => new Promise((resolve) => server.close(resolve)),
    };
}

export function launchBrowser() {
    // playwright-core starts it with a fresh profile folder of its own.
    return chromium.launch({executablePath: process.env.CHROMIUM || "/usr/bin/chromium", args: CHROMIUM_ARGUMENTS});
}

// Opens the page in a context of its own and waits until both programs can
// take a file. Keeps every download, console error and page error.
// beforeLoad, if given, gets the context before the page is asked for.
export async function openPage(browser, url, beforeLoad = async () => {}) {
    const context = await browser.newContext({acceptDownloads: true});
    await beforeLoad(context);
    const page = await context.newPage();
    const session = {context, page, downloads: [], choosers: [], errors: []};
    page.on("download", (download) => session.downloads.push(download));
    page.on("filechooser", (chooser) => session.choosers.push(chooser));
    page.on("console", (message) => {
        if (message.type() === "error") {
            session.errors.push(message.text());
        }
    });
    page.on("pageerror", (error) => session.errors.push(error.message));
    await page.goto(url);
    for (const program of PROGRAMS) {
        await page.waitForSelector(`.zone[data-program="${program}"][data-ready="true"]`, {state: "attached"});
    }
    session.cdp = await context.newCDPSession(page);
    return session;
}

export function zoneSelector(program) {
    return `.zone[data-program="${program}"]`;
}

function conversionsDone(page, program) {
    return page.evaluate((name) => performance.getEntriesByName(name + " conversion").length, program);
}

// Runs what hands a file to the zone and waits until the program is done
// with it. Returns the zone's message and notice, the download it made (if
// any, with its bytes), and what the worker measured.
export async function convert(session, program, handOver) {
    const {page} = session;
    const before = await conversionsDone(page, program);
    const downloadsBefore = session.downloads.length;
    await handOver();
    await page.waitForFunction(([name, count]) => performance.getEntriesByName(name + " conversion").length > count,
        [program, before], {timeout: 120000});
    const zone = zoneSelector(program);
    const result = {
        message: await page.textContent(`${zone} .message`),
        notice: await page.textContent(`${zone} .notice`),
        measure: await page.evaluate((name) => {
            const entry = performance.getEntriesByName(name + " conversion").at(-1);
            const handOverToOutcome = performance.getEntriesByName(name + " drop to outcome").at(-1).duration;
            return {duration: entry.duration, handOverToOutcome, ...entry.detail};
        }, program),
        download: null,
    };
    if (result.message.endsWith(" created.")) {
        // The output is handed over before the message: its download comes.
        const deadline = Date.now() + 30000;
        while (session.downloads.length === downloadsBefore && Date.now() < deadline) {
            await page.waitForTimeout(10);
        }
        if (session.downloads.length === downloadsBefore) {
            throw new Error(`no download after "${result.message}"`);
        }
        const download = session.downloads[downloadsBefore];
        result.download = {name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path())};
    }
    return result;
}

// Presses a key or clicks until a file chooser opens, and picks the file.
// The browser hands choosers to the test a moment after the page's first
// listener asks for them; a press before that opens none, and is repeated.
export async function pickWithChooser(session, open, file) {
    for (let tries = 0; tries < 5 && session.choosers.length === 0; ++tries) {
        await open();
        for (let waits = 0; waits < 40 && session.choosers.length === 0; ++waits) {
            await session.page.waitForTimeout(50);
        }
    }
    if (session.choosers.length !== 1) {
        throw new Error(`${session.choosers.length} file choosers opened`);
    }
    await session.choosers.shift().setFiles(file);
}

// The zone's button clicked and the file picked in the chooser it opens, as
// a user does (the click also lets the page start a download, which Chromium
// allows a page only so often without one).
export function choose(session, program, file) {
    return () => pickWithChooser(session, () => session.page.click(`${zoneSelector(program)} button`), file);
}

// A real drop, as the browser makes it when files are dragged from the
// desktop onto the zone: a trusted drop event whose DataTransfer carries them
// (or, without files, the items given, such as dragged text).
export function drop(session, program, files, items = []) {
    return async () => {
        const box = await session.page.locator(zoneSelector(program)).boundingBox();
        const point = {x: box.x + box.width / 2, y: box.y + box.height / 2};
        const data = {items, files: [].concat(files), dragOperationsMask: 1};
        for (const type of ["dragEnter", "dragOver", "drop"]) {
            await session.cdp.send("Input.dispatchDragEvent", {type, ...point, data});
        }
    };
}

// Puts a File into the page without handing it to a zone, to be dropped later
// by dropHeldFile: what a page holds can change on the disk in between.
export async function holdFile(session, file) {
    await session.page.evaluate(() => {
        const holder = document.createElement("input");
        holder.type = "file";
        holder.id = "held-by-test";
        holder.hidden = true;
        document.body.append(holder);
    });
    await session.page.setInputFiles("#held-by-test", file);
}

// A drop event made in the page, its DataTransfer carrying the held File.
export function dropHeldFile(session, program) {
    return () => session.page.evaluate((zone) => {
        const holder = document.getElementById("held-by-test");
        const transfer = new DataTransfer();
        transfer.items.add(holder.files[0]);
        holder.remove();
        document.querySelector(zone).dispatchEvent(
            new DragEvent("drop", {dataTransfer: transfer, bubbles: true, cancelable: true}));
    }, zoneSelector(program));
}

// Peak growth of the memory that Chromium's renderer processes (the pages
// and their workers) hold for themselves (RssAnon, summed over them) while
// the action runs, in KiB; sampled every few milliseconds, from the moment
// the page and its workers have collected their garbage.
export async function rendererMemoryGrowth(browser, page, action) {
    for (const scope of [page, ...page.workers()]) {
        await scope.evaluate(() => gc());
    }
    const session = await browser.newBrowserCDPSession();
    const {processInfo} = await session.send("SystemInfo.getProcessInfo");
    await session.detach();
    const pids = processInfo.filter((process) => process.type === "renderer").map((process) => process.id);
    const sample = () => pids.map((pid) => {
        try {
            return Number(/RssAnon:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
        } catch {
            return 0;  // the process has ended
        }
    });
    const before = sample();
    const peak = [...before];
    let running = true;
    const sampling = (async () => {
        while (running) {
            sample().forEach((value, index) => { peak[index] = Math.max(peak[index], value); });
            await new Promise((resolve) => setTimeout(resolve, 5));
        }
    })();
    try {
        await action();
    } finally {
        running = false;
        await sampling;
    }
    return peak.reduce((sum, value, index) => sum + Math.max(0, value - before[index]), 0);
}
