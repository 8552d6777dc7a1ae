// The page in Debian's Chromium against the Linux programs: the same outputs
// byte for byte under the same names, the same messages, refusals that
// download nothing and leave the zone working, bounded memory on a 2 GiB
// file, a page that stays responsive on a hostile one, no request once
// loaded, the page opened from a folder, and no accessibility violation.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
    ARTIFACTS, PAGE_FOLDER, PROGRAMS, ROOT, choose, convert, drop, dropHeldFile, holdFile, launchBrowser,
    makeFixtures, openPage, pickWithChooser, rendererMemoryGrowth, programOutcome, scratchFolder, startServer, zoneSelector,
} from "./harness.mjs";

const fixtures = scratchFolder("web-fixtures");
const at = (...names) => path.join(fixtures, ...names);
// Files for each program, named as a user would have them.
const cases = {velquor: [], orvenel: []};
let browser;
let server;

function addCase(program, name, source) {
    fs.copyFileSync(source, at("cases", name));
    cases[program].push(at("cases", name));
    return at("cases", name);
}

before(async () => {
    makeFixtures(["regular", fixtures]);
    makeFixtures(["seeds", at("seeds-d88"), at("seeds-p31")]);
    makeFixtures(["worst", at("worst"), "1"]);
    const sample = spawnSync("bash", [path.join(ROOT, "scripts/make_sample_p31.sh"), at("SAMPLE.P31")]);
    assert.equal(sample.status, 0);
    fs.mkdirSync(at("cases"));

    addCase("velquor", "DISK.P31", at("DISK.P31"));
    addCase("velquor", "SAMPLE.P31", at("SAMPLE.P31"));
    addCase("velquor", "whole.p31", at("seeds-p31", "whole"));
    addCase("velquor", "Short.P31", at("seeds-p31", "short"));
    addCase("velquor", "EMPTY.P31", at("seeds-p31", "empty"));
    addCase("velquor", "ディスク №1 – Ünïcode.p31", at("SAMPLE.P31"));

    addCase("orvenel", "REGULAR-2D.D88", at("REGULAR-2D.D88"));
    addCase("orvenel", "REGULAR-2DD.D88", at("REGULAR-2DD.D88"));
    for (const name of fs.readdirSync(at("seeds-d88")).sort()) {
        addCase("orvenel", name + ".D88", at("seeds-d88", name));
    }
    for (const name of fs.readdirSync(at("worst")).sort()) {
        addCase("orvenel", "1MiB-" + name, at("worst", name));
    }
    // What velquor made of the sample comes back through orvenel.
    fs.writeFileSync(at("SAMPLE.D88"), programOutcome("velquor", at("SAMPLE.P31")).output);
    addCase("orvenel", "SAMPLE.D88", at("SAMPLE.D88"));
    addCase("orvenel", "ゲーム.d88", at("SAMPLE.D88"));
    fs.writeFileSync(at("TOO-SHORT.D88"), fs.readFileSync(at("SAMPLE.D88")).subarray(0, 600));
    addCase("orvenel", "TOO-SHORT.D88", at("TOO-SHORT.D88"));
    fs.writeFileSync(at("EMPTY.D88"), "");
    addCase("orvenel", "EMPTY.D88", at("EMPTY.D88"));

    server = await startServer(PAGE_FOLDER);
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await server?.close();
    fs.rmSync(fixtures, {recursive: true, force: true});
});

// The zone said what the program says, and downloaded what it writes (or nothing).
function assertAsTheProgram(result, expected, label) {
    assert.equal(result.message, expected.line, label);
    if (expected.output === null) {
        assert.equal(result.download, null, label);
    } else {
        assert.equal(result.download?.name, expected.outputName, label);
        assert.ok(result.download.bytes.equals(expected.output), `${label}: the output differs`);
    }
    if (expected.notice === "") {
        assert.equal(result.notice, "", label);
    } else {
        assert.ok(result.notice !== "" && expected.notice.endsWith(result.notice), `${label}: notice "${result.notice}"`);
    }
}

// After a refusal, the next drop converts and its download is the only one
// since the refusal: nothing that went before left the zone broken or downloaded.
async function assertNextDropConverts(session, program, label, downloadsBeforeRefusal) {
    const file = cases[program][0];
    const result = await convert(session, program, drop(session, program, [file]));
    assertAsTheProgram(result, programOutcome(program, file), `${label}, then ${path.basename(file)}`);
    assert.equal(session.downloads.length, downloadsBeforeRefusal + 1, `${label} downloaded something`);
}

describe("the page", () => {
    let session;
    before(async () => { session = await openPage(browser, server.url); });
    after(async () => {
        assert.deepEqual(session.errors, []);
        await session.context.close();
    });

    test("each zone is headed with its program's caption and has a named button", async () => {
        const {page} = session;
        for (const program of PROGRAMS) {
            const caption = programOutcome(program, cases[program][0]).line.split(":")[0];
            const zone = page.locator(zoneSelector(program));
            assert.equal(await zone.locator("h2").textContent(), caption);
            assert.match(await zone.locator(".help").textContent(), /Several files dropped at once: only the first is converted\./);
            const extension = program === "velquor" ? ".P31" : ".D88";
            assert.equal(await zone.getByRole("button", {name: `Choose a ${extension} file`}).count(), 1);
            assert.equal(await zone.getByRole("status").count(), 1);
        }
        assert.match(await page.getAttribute('meta[http-equiv="Content-Security-Policy"]', "content"),
            /^default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; worker-src blob:;/);
    });

    test("the keyboard reaches each button, which opens the file chooser", async () => {
        const {page} = session;
        for (const program of PROGRAMS) {
            const button = page.locator(`${zoneSelector(program)} button`);
            let focused = false;
            for (let presses = 0; presses < 10 && !focused; ++presses) {
                await page.keyboard.press("Tab");
                focused = await button.evaluate((element) => element === document.activeElement);
            }
            assert.ok(focused, `no Tab reaches the ${program} button`);
            const file = cases[program][0];
            const result = await convert(session, program,
                () => pickWithChooser(session, () => page.keyboard.press("Enter"), file));
            assertAsTheProgram(result, programOutcome(program, file), program);
        }
    });
});

for (const program of PROGRAMS) {
    describe(`${program}: every file as the Linux program converts or refuses it`, () => {
        let session;
        before(async () => { session = await openPage(browser, server.url); });
        after(async () => {
            assert.deepEqual(session.errors, []);
            await session.context.close();
        });

        test("chosen with the button", async () => {
            for (const file of cases[program]) {
                const result = await convert(session, program, choose(session, program, file));
                assertAsTheProgram(result, programOutcome(program, file), path.basename(file));
            }
        });

        test("dropped: one file, a Unicode name, and several at once (the first is converted)", async () => {
            const [first, second] = cases[program];
            const unicode = cases[program].find((file) => /[^\x00-\x7f]/.test(path.basename(file)));
            const wrong = at("cases", "notes.txt");
            fs.writeFileSync(wrong, "not an image");
            for (const files of [[first], [unicode], [second, first], [wrong, first]]) {
                const result = await convert(session, program, drop(session, program, files));
                assertAsTheProgram(result, programOutcome(program, files), files.map((file) => path.basename(file)).join(" "));
            }
        });

        test("refused: another extension, a folder, a file the browser can't read, dragged text", async () => {
            const other = program === "velquor" ? "OTHER.D88" : "OTHER.P31";
            fs.writeFileSync(at("cases", other), "an image of the other kind");
            fs.mkdirSync(at("folders", "disks"), {recursive: true});
            fs.writeFileSync(at("folders", "disks", "GAME.P31"), "");
            const folderWithExtension = at("folders", program === "velquor" ? "FOLDER.P31" : "FOLDER.D88");
            fs.mkdirSync(folderWithExtension, {recursive: true});

            for (const [label, file, handOver] of [
                ["another extension", at("cases", other), choose],
                ["a folder", at("folders", "disks"), drop],
                ["a folder with the extension", folderWithExtension, drop],
            ]) {
                const downloadsBefore = session.downloads.length;
                const result = await convert(session, program, handOver(session, program, file));
                assertAsTheProgram(result, programOutcome(program, file), label);
                await assertNextDropConverts(session, program, label, downloadsBefore);
            }

            // The file goes away between the moment the page got it and the drop.
            const vanishing = at("cases", program === "velquor" ? "VANISHING.P31" : "VANISHING.D88");
            fs.copyFileSync(cases[program][0], vanishing);
            await holdFile(session, vanishing);
            fs.rmSync(vanishing);
            const downloadsBeforeUnreadable = session.downloads.length;
            const unreadable = await convert(session, program, dropHeldFile(session, program));
            assertAsTheProgram(unreadable, programOutcome(program, vanishing), "a file the browser can't read");
            await assertNextDropConverts(session, program, "a file the browser can't read", downloadsBeforeUnreadable);

            // Text holds no file: refused as a file of another kind is.
            const downloadsBeforeText = session.downloads.length;
            const expected = programOutcome(program, at("cases", other)).line;
            await drop(session, program, [], [{mimeType: "text/plain", data: "GAME.P31"}])();
            await session.page.waitForFunction(([zone, text]) => document.querySelector(zone + " .message").textContent === text,
                [zoneSelector(program), expected]);
            await assertNextDropConverts(session, program, "dragged text", downloadsBeforeText);
        });
    });
}

describe("large and hostile files", () => {
    let session;
    before(async () => {
        makeFixtures(["sparse", at("sparse")]);
        makeFixtures(["worst", at("worst-64"), "64"]);
        session = await openPage(browser, server.url);
    });
    after(async () => {
        assert.deepEqual(session.errors, []);
        await session.context.close();
    });

    test("a sparse D88 of 2 GiB converts, reading only what it needs, in a few MiB", async () => {
        const file = at("sparse", "SPARSE-2GIB.D88");
        assert.ok(fs.statSync(file).size > 2 ** 31);
        assert.ok(fs.statSync(file).blocks * 512 < 2 ** 20, "the fixture is not sparse");
        const expected = programOutcome("orvenel", file);
        // The first run pays for what the page keeps afterwards. Of three
        // runs after it the least growth counts: the browser's own work
        // (collecting what earlier runs left) can come on top of any one,
        // while a copy of the file would show in each.
        await convert(session, "orvenel", choose(session, "orvenel", file));
        const growthsKiB = [];
        for (let run = 0; run < 3; ++run) {
            let result;
            growthsKiB.push(await rendererMemoryGrowth(browser, session.page, async () => {
                result = await convert(session, "orvenel", choose(session, "orvenel", file));
            }));
            assertAsTheProgram(result, expected, "2 GiB");
            assert.ok(result.measure.bytesRead < 4 * 2 ** 20, `${result.measure.bytesRead} bytes read`);
            console.log(`2 GiB sparse D88: ${(result.measure.bytesRead / 2 ** 20).toFixed(2)} MiB read, the renderers' memory ` +
                `grew by ${(growthsKiB[run] / 1024).toFixed(1)} MiB, ${result.measure.duration.toFixed(0)} ms`);
        }
        assert.ok(Math.min(...growthsKiB) < 8 * 1024, `the renderers' memory grew by ${growthsKiB.join(", ")} KiB`);
    });

    test("a hostile 64 MiB D88 converts while the page goes on answering", async () => {
        const file = at("worst-64", "sectors-never-found.D88");
        const zone = zoneSelector("orvenel");
        let answeredWhileBusy = false;
        let progressShown = false;
        const result = await convert(session, "orvenel", async () => {
            await choose(session, "orvenel", file)();
            // Each answer is the page's main thread at work while the worker converts.
            for (let polls = 0; polls < 20000; ++polls) {
                const state = await session.page.evaluate((selector) => ({
                    busy: document.querySelector(selector).getAttribute("aria-busy") === "true",
                    progress: document.querySelector(selector + " .progress").hidden === false,
                }), zone);
                if (!state.busy) {
                    break;
                }
                answeredWhileBusy = true;
                progressShown ||= state.progress;
            }
        });
        assertAsTheProgram(result, programOutcome("orvenel", file), "64 MiB");
        assert.ok(answeredWhileBusy, "the page did not answer during the conversion");
        assert.ok(progressShown || result.measure.duration < 1000, "a long conversion showed no progress");
        console.log(`hostile 64 MiB D88: ${result.measure.duration.toFixed(0)} ms`);
    });
});

describe("nothing leaves the machine", () => {
    test("no request once loaded; none but the page's own files before", async () => {
        const elsewhere = [];
        const servedBefore = server.requests.length;
        const session = await openPage(browser, server.url, (context) => context.route("**/*", (route) => {
            const url = route.request().url();
            if (!url.startsWith(server.url) && !url.startsWith("blob:")) {
                elsewhere.push(url);
                return route.abort();
            }
            return route.continue();
        }));
        const afterLoad = [];
        session.page.on("request", (request) => afterLoad.push(request.url()));
        assert.deepEqual(server.requests.slice(servedBefore).sort(), ["/", "/converters.js", "/page.css", "/page.js"]);
        for (const program of PROGRAMS) {
            const file = cases[program][0];
            assertAsTheProgram(await convert(session, program, choose(session, program, file)), programOutcome(program, file), program);
            assertAsTheProgram(await convert(session, program, drop(session, program, [file])), programOutcome(program, file), program);
        }
        assert.deepEqual(elsewhere, []);
        assert.deepEqual(afterLoad.filter((url) => !url.startsWith("blob:")), []);
        assert.equal(server.requests.length, servedBefore + 4);
        assert.deepEqual(session.errors, []);
        await session.context.close();
    });

    test("the page works opened from a folder (file://)", async () => {
        const folder = scratchFolder("saved page");
        fs.cpSync(PAGE_FOLDER, folder, {recursive: true});
        const session = await openPage(browser, "file://" + encodeURI(path.join(folder, "index.html")));
        for (const program of PROGRAMS) {
            const file = cases[program][0];
            assertAsTheProgram(await convert(session, program, drop(session, program, [file])), programOutcome(program, file), program);
        }
        assert.deepEqual(session.errors, []);
        await session.context.close();
        fs.rmSync(folder, {recursive: true, force: true});
    });
});

describe("accessibility", () => {
    test("axe finds no violation, before and after conversions; a screenshot is kept", async () => {
        const session = await openPage(browser, server.url);
        const axeSource = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "node_modules/axe-core/axe.min.js"), "utf8");
        const violations = async () => {
            await session.page.evaluate(axeSource);
            const results = await session.page.evaluate(() => axe.run(document, {resultTypes: ["violations"]}));
            return results.violations.map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target).join(", ")}`);
        };
        assert.deepEqual(await violations(), []);
        await convert(session, "velquor", choose(session, "velquor", cases.velquor[0]));
        await convert(session, "orvenel", choose(session, "orvenel", at("cases", "TOO-SHORT.D88")));
        assert.deepEqual(await violations(), []);
        await convert(session, "orvenel", choose(session, "orvenel", cases.orvenel[0]));
        fs.mkdirSync(ARTIFACTS, {recursive: true});
        const screenshot = path.join(ARTIFACTS, "page-after-conversion.png");
        await session.page.screenshot({path: screenshot, fullPage: true});
        console.log(`screenshot: ${screenshot}`);
        assert.deepEqual(session.errors, []);
        await session.context.close();
    });
});
