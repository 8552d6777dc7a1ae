// What the page's tests and benchmark share: the Linux programs run on a
// file to learn what the page must give, a static server on 127.0.0.1,
// Debian's Chromium or Firefox ESR driven by puppeteer-core (Chromium over its
// DevTools protocol, Firefox over WebDriver BiDi), and the ways files reach a
// drop zone (the file chooser, a drop, a drop of a File already in the page).
// WEB_BROWSER=chromium (the default) or firefox picks the browser.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import puppeteer from "puppeteer-core";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const PAGE_FOLDER = process.env.WEB_PAGE_FOLDER || path.join(ROOT, "build-web/page");
export const LINUX_BUILD = process.env.WEB_LINUX_BUILD || path.join(ROOT, "build-web/linux");
export const ARTIFACTS = process.env.WEB_ARTIFACTS || path.join(ROOT, "build-web/test-artifacts");
export const PROGRAMS = ["velquor", "orvenel"];
export const BROWSER = process.env.WEB_BROWSER || "chromium";
if (!["chromium", "firefox"].includes(BROWSER)) {
    throw new Error(`WEB_BROWSER is ${BROWSER}: chromium or firefox`);
}
export const IS_CHROMIUM = BROWSER === "chromium";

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

// Runs the Linux program on links to the files in a folder of their own, so
// that the only new file is the output (and a 2 GiB input is not copied).
function runProgram(program, inputs, options = []) {
    const folder = scratchFolder("expected");
    const names = [];
    for (const input of [].concat(inputs)) {
        const name = path.basename(input);
        if (fs.existsSync(input)) {
            fs.symlinkSync(path.resolve(input), path.join(folder, name));
        }
        names.push(name);
    }
    const run = spawnSync(path.join(LINUX_BUILD, program), [...options, ...names], {cwd: folder, encoding: "utf8"});
    // The images of a file of several disks in disk order: GAME.P31, GAME[2].P31, ...
    const diskNumber = (name) => Number(/\[(\d+)\]\.[^.]*$/.exec(name)?.[1] ?? 1);
    const created = fs.readdirSync(folder).filter((name) => !names.includes(name))
        .sort((first, second) => diskNumber(first) - diskNumber(second));
    const outputs = created.map((name) => ({name, bytes: fs.readFileSync(path.join(folder, name))}));
    fs.rmSync(folder, {recursive: true, force: true});
    return {run, outputName: created.length > 0 ? created[0] : null, output: outputs[0]?.bytes ?? null, outputs};
}

// What the Linux program makes of the files (the first is converted): its
// message line, what more it said on standard error after it (its notice,
// each line without the caption, as the page shows it), and the output it
// wrote, if any
// (outputs: every image it wrote, in disk order, for a file of several disks).
export function programOutcome(program, inputs) {
    const {run, outputName, output, outputs} = runProgram(program, inputs);
    const line = (run.status === 0 ? run.stdout : run.stderr).split("\n")[0];
    const caption = line.split(": ")[0];
    return {
        line,
        // After a failure, its message is the first line on standard error
        // and the lines after it (why it failed) are the page's notice.
        notice: (run.status === 0 ? run.stderr : run.stderr.split("\n").slice(1).join("\n")).trimEnd().split("\n")
            .filter((text) => text !== "")
            .map((text) => text.startsWith(caption + ": ") ? text.slice(caption.length + 2) : text).join("\n"),
        outputName,
        output,
        outputs,
    };
}

// What the Linux program's --info prints for the file on standard output.
export function programDescription(program, input) {
    const {run} = runProgram(program, input, ["--info"]);
    if (run.status !== 0) {
        throw new Error(`${program} --info ${path.basename(input)}: ${run.stderr}`);
    }
    return run.stdout;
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

// Debian's browser, headless, with a fresh profile folder of its own.
// A window tall enough that a zone with many lines stays in view. language,
// where given, is the languages the browser asks pages for ("ja", say).
export function launchBrowser(language = null) {
    const common = {headless: true, protocolTimeout: 300000, defaultViewport: {width: 1200, height: 1600}};
    if (IS_CHROMIUM) {
        const languageArguments = language === null ? [] : [`--lang=${language}`, `--accept-lang=${language}`];
        return puppeteer.launch({...common, browser: "chrome", args: [...CHROMIUM_ARGUMENTS, ...languageArguments],
            executablePath: process.env.CHROMIUM || "/usr/bin/chromium"});
    }
    // The downloads panel, opened by each download, would take the keys
    // meant for the page.
    const languagePreferences = language === null ? {} : {"intl.accept_languages": language};
    return puppeteer.launch({...common, browser: "firefox", executablePath: process.env.FIREFOX || "/usr/bin/firefox-esr",
        extraPrefsFirefox: {"browser.download.alwaysOpenPanel": false, ...languagePreferences}});
}

export function browserName(browser) {
    return browser.version();
}

// Opens the page in a context of its own, its downloads going to a folder of
// their own without a question, and waits until both programs can take a
// file. Keeps every console error and page error. beforeLoad, if given, gets
// the page before it is loaded.
export async function openPage(browser, url, beforeLoad = async () => {}) {
    // A navigation the browser never finishes (seen once in Firefox, with the
    // page opened from a folder) is tried once more, in a context of its own.
    for (let attempt = 1; ; ++attempt) {
        const session = await newSession(browser);
        let hung = null;
        const loading = (async () => {
            await beforeLoad(session.page);
            await session.page.goto(url);
        })();
        loading.catch(() => {});
        const hangTimer = new Promise((resolve) => {
            hung = setTimeout(() => resolve("hung"), NAVIGATION_WAIT_MS);
        });
        const outcome = await Promise.race([loading.then(() => "loaded"), hangTimer]);
        clearTimeout(hung);
        if (outcome === "hung" && attempt === 1) {
            console.log(`the browser never finished opening ${url}: tried again in a new context`);
            // Its context may not close either: it is left after a moment.
            await Promise.race([session.close().catch(() => {}), new Promise((resolve) => setTimeout(resolve, 5000))]);
            continue;
        }
        await loading;
        for (const program of PROGRAMS) {
            await session.page.waitForSelector(`.zone[data-program="${program}"][data-ready="true"]`);
        }
        if (IS_CHROMIUM) {
            session.cdp = await session.page.createCDPSession();
        }
        return session;
    }
}

// How long a navigation may take before it is taken for one the browser
// will never finish.
const NAVIGATION_WAIT_MS = 60000;

// A page in a browser context of its own, its downloads going to a folder of
// their own, keeping every console error and page error.
async function newSession(browser) {
    const downloadFolder = scratchFolder("downloads");
    const context = await browser.createBrowserContext({downloadBehavior: {policy: "allow", downloadPath: downloadFolder}});
    const page = await context.newPage();
    const session = {context, page, downloadFolder, downloaded: 0, errors: [], cdp: null};
    page.on("console", (message) => {
        if (message.type() === "error") {
            session.errors.push(message.text());
        }
    });
    page.on("pageerror", (error) => session.errors.push(error.message));
    session.close = async () => {
        await context.close();
        fs.rmSync(downloadFolder, {recursive: true, force: true});
    };
    return session;
}

export function zoneSelector(program) {
    return `.zone[data-program="${program}"]`;
}

function entryCount(page, name) {
    return page.evaluate((entryName) => performance.getEntriesByName(entryName).length, name);
}

// The downloads that have reached the folder whole, each read and then taken
// away (so that the next one of the same name keeps its name). A download
// under way has a partial file beside it (.crdownload in Chromium, .part in
// Firefox), and its length must hold still for a moment.
async function takeFinishedDownloads(session) {
    const finished = async () => {
        const names = fs.readdirSync(session.downloadFolder);
        return names.filter((name) => !/\.(crdownload|part)$/.test(name) &&
            !names.some((other) => other.startsWith(name) && /\.(crdownload|part)$/.test(other)) &&
            fs.statSync(path.join(session.downloadFolder, name)).size > 0);
    };
    const sizes = (names) => names.map((name) => fs.statSync(path.join(session.downloadFolder, name)).size).join();
    let names = await finished();
    let before = sizes(names);
    await new Promise((resolve) => setTimeout(resolve, 100));
    names = await finished();
    if (sizes(names) !== before) {
        return [];
    }
    const downloads = names.sort().map((name) => {
        const file = path.join(session.downloadFolder, name);
        const bytes = fs.readFileSync(file);
        fs.rmSync(file);
        return {name, bytes};
    });
    session.downloaded += downloads.length;
    return downloads;
}

// Waits for the page's downloads, as many as it made (at least one), up to
// 30 seconds; any other that came since the last is reported too.
async function awaitDownloads(session, count) {
    const deadline = Date.now() + 30000;
    const downloads = [];
    while (Date.now() < deadline) {
        downloads.push(...await takeFinishedDownloads(session));
        if (downloads.length >= Math.max(count, 1)) {
            return downloads.sort((first, second) => (first.name < second.name ? -1 : first.name > second.name ? 1 : 0));
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error(`${downloads.length} of ${count} downloads came`);
}

// The zone's lines as the page shows them, top to bottom; kind is how the
// message is shown (success, warning or failure).
function zoneLines(page, program) {
    return page.$$eval(`${zoneSelector(program)} .files > li`, (items) => items.map((item) => ({
        name: item.querySelector(".name")?.textContent ?? null,
        message: item.querySelector(".message").textContent,
        kind: ["success", "warning", "failure"].find((kind) => item.querySelector(".message").classList.contains(kind)) ?? null,
        notice: item.querySelector(".notice")?.textContent ?? "",
        saved: item.querySelector(".saved")?.textContent ?? null,
        canOpen: item.querySelector("details.inside") !== null,
    })));
}

// Runs what hands files to the zone and waits until the program is done
// with all of them. Returns each file's line (name, message, notice and where
// its image went), the zone's summary, the downloads it made, and what the
// worker measured; for one file, also its message, notice and download.
export async function convert(session, program, handOver) {
    const {page} = session;
    const before = await entryCount(page, program + " batch");
    await handOver();
    await page.waitForFunction((name, count) => performance.getEntriesByName(name).length > count,
        {timeout: 120000, polling: 20}, program + " batch", before);
    const zone = zoneSelector(program);
    const lines = await zoneLines(page, program);
    const result = {
        lines,
        message: lines[0].message,
        notice: lines[0].notice,
        summary: await page.$eval(`${zone} .summary`, (element) => element.textContent),
        measure: await page.evaluate((name) => {
            const entry = performance.getEntriesByName(name + " conversion").at(-1);
            const handOverToOutcome = performance.getEntriesByName(name + " drop to outcome").at(-1).duration;
            const batch = performance.getEntriesByName(name + " batch").at(-1);
            return {duration: entry.duration, handOverToOutcome, batchDuration: batch.duration, ...entry.detail,
                    downloads: batch.detail.downloads};
        }, program),
        downloads: [],
        download: null,
    };
    // The images are handed over before the last message: their download comes.
    if (result.measure.downloads > 0) {
        result.downloads = await awaitDownloads(session, result.measure.downloads);
        result.download = result.downloads[0];
    }
    return result;
}

// Opens the file chooser with open() and picks the files in it.
export async function pickWithChooser(session, open, files) {
    for (let tries = 0; ; ++tries) {
        try {
            const [chooser] = await Promise.all([session.page.waitForFileChooser({timeout: 5000}), open()]);
            await chooser.accept([].concat(files).map((file) => path.resolve(file)));
            return;
        } catch (error) {
            if (tries === 2) {
                throw error;
            }
        }
    }
}

// The zone's button clicked and the files picked in the chooser it opens, as
// a user does.
export function choose(session, program, files) {
    return () => pickWithChooser(session, () => session.page.click(`${zoneSelector(program)} button`), files);
}

// A drop of files (or, without files, of the items given, such as dragged
// text). In Chromium a real drop, as the browser makes it when files are
// dragged from the desktop onto the zone: a trusted drop event whose
// DataTransfer carries them. WebDriver BiDi has no file drops, so in Firefox
// the files are put into the page through a file input first and dropped by
// a drop event made in the page, as dropHeldFile does.
export function drop(session, program, files, items = []) {
    return async () => {
        if (IS_CHROMIUM) {
            const zone = await session.page.$(zoneSelector(program));
            await zone.evaluate((element) => element.scrollIntoView({block: "start"}));
            const box = await zone.boundingBox();
            const point = {x: box.x + box.width / 2, y: box.y + Math.min(box.height / 2, 100)};
            const data = {items, files: [].concat(files), dragOperationsMask: 1};
            for (const type of ["dragEnter", "dragOver", "drop"]) {
                await session.cdp.send("Input.dispatchDragEvent", {type, ...point, data});
            }
            return;
        }
        if ([].concat(files).length > 0) {
            await holdFile(session, files);
        }
        await dropHeldFile(session, program, items)();
    };
}

// Puts Files into the page without handing them to a zone, to be dropped
// later by dropHeldFile: what a page holds can change on the disk in between.
export async function holdFile(session, files) {
    await session.page.evaluate(() => {
        const holder = document.createElement("input");
        holder.type = "file";
        holder.multiple = true;
        holder.id = "held-by-test";
        holder.hidden = true;
        document.body.append(holder);
    });
    const holder = await session.page.$("#held-by-test");
    await holder.uploadFile(...[].concat(files).map((file) => path.resolve(file)));
}

// A drop event made in the page, its DataTransfer carrying the held Files
// (if any) and the items given.
export function dropHeldFile(session, program, items = []) {
    return () => session.page.evaluate((zone, texts) => {
        const holder = document.getElementById("held-by-test");
        const transfer = new DataTransfer();
        for (const file of holder?.files ?? []) {
            transfer.items.add(file);
        }
        for (const item of texts) {
            transfer.items.add(item.data, item.mimeType);
        }
        holder?.remove();
        document.querySelector(zone).dispatchEvent(
            new DragEvent("drop", {dataTransfer: transfer, bubbles: true, cancelable: true}));
    }, zoneSelector(program), items);
}

// Opens the "What's inside" of each line that offers it, one after the
// other, and returns what each shows once read.
export async function openDescriptions(session, program) {
    const {page} = session;
    const count = await page.$$eval(`${zoneSelector(program)} .files > li`, (items) => items.length);
    const texts = [];
    for (let index = 0; index < count; ++index) {
        const summary = await page.$(`${zoneSelector(program)} .files > li:nth-child(${index + 1}) details.inside > summary`);
        if (summary === null) {
            texts.push(null);
            continue;
        }
        const before = await entryCount(page, program + " description");
        await summary.click();
        await page.waitForFunction((name, count_) => performance.getEntriesByName(name).length > count_,
            {timeout: 60000, polling: 20}, program + " description", before);
        texts.push(await page.$eval(`${zoneSelector(program)} .files > li:nth-child(${index + 1}) .description`,
            (element) => element.textContent));
    }
    return texts;
}

// Peak growth of the memory that Chromium's renderer processes (the pages
// and their workers) hold for themselves (RssAnon, summed over them) while
// the action runs, in KiB; sampled every few milliseconds, from the moment
// the page and its workers have collected their garbage. Chromium only.
export async function rendererMemoryGrowth(browser, page, action) {
    for (const scope of [page, ...page.workers()]) {
        await scope.evaluate(() => gc());
    }
    const session = await browser.target().createCDPSession();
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
