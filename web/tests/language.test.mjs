// The page in a browser set to Japanese and in one set to English: its own
// texts and the programs' messages in the browser's language, the switch
// between 日本語 and English, and the choice remembered on the next visit.
// Each message is held to what the Linux program says in that language.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
    PAGE_FOLDER, choose, convert, launchBrowser, openPage, programOutcome, scratchFolder, startServer, zoneSelector,
} from "./harness.mjs";

const fixtures = scratchFolder("language-fixtures");
// A short input: its outcome comes with a notice line.
const SHORT = path.join(fixtures, "SHORT.P31");
let server;

before(async () => {
    fs.writeFileSync(SHORT, Buffer.alloc(100, 0x5a));
    server = await startServer(PAGE_FOLDER);
});

after(async () => {
    await server?.close();
    fs.rmSync(fixtures, {recursive: true, force: true});
});

// What the Linux program says in the locale.
function outcomeIn(locale) {
    const settings = {LANG: locale, LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "", LC_CTYPE: ""};
    const saved = Object.fromEntries(Object.keys(settings).map((name) => [name, process.env[name]]));
    Object.assign(process.env, settings);
    try {
        return programOutcome("velquor", SHORT);
    } finally {
        for (const [name, value] of Object.entries(saved)) {
            if (value === undefined) {
                delete process.env[name];
            } else {
                process.env[name] = value;
            }
        }
    }
}

const TEXTS = {
    ja: {heading: "P31 と D88 のディスクイメージ", button: ".P31 ファイルを選ぶ", progress: "変換中", locale: "ja_JP.UTF-8"},
    en: {heading: "P31 and D88 disk images", button: "Choose .P31 files", progress: "Conversion under way", locale: "C"},
};

async function pageTexts(page) {
    return page.evaluate((zone) => ({
        language: document.documentElement.lang,
        heading: document.querySelector("h1").textContent,
        button: document.querySelector(`${zone} button`).textContent,
        caption: document.querySelector(`${zone} .caption`).textContent,
        progress: document.querySelector(`${zone} progress`).getAttribute("aria-label"),
        pressed: [...document.querySelectorAll(".languages button")]
            .filter((button) => button.getAttribute("aria-pressed") === "true").map((button) => button.dataset.language),
    }), zoneSelector("velquor"));
}

async function assertPageIn(session, language) {
    const texts = await pageTexts(session.page);
    const expected = TEXTS[language];
    assert.deepEqual(texts, {language, heading: expected.heading, button: expected.button, caption: "Mandrast",
                             progress: expected.progress, pressed: [language]});
    const result = await convert(session, "velquor", choose(session, "velquor", SHORT));
    const program = outcomeIn(expected.locale);
    assert.equal(result.message, program.line);
    assert.equal(result.notice, program.notice);
    assert.notEqual(program.notice, "");
    return result;
}

for (const [browserLanguage, other] of [["ja", "en"], ["en", "ja"]]) {
    describe(`a browser set to ${browserLanguage}`, () => {
        let browser;
        before(async () => {
            browser = await launchBrowser(browserLanguage === "ja" ? "ja-JP,ja" : "en-US,en");
        });
        after(async () => {
            await browser?.close();
        });

        test("speaks its language, switches, and keeps the switch on the next visit", async () => {
            const session = await openPage(browser, server.url);
            try {
                await assertPageIn(session, browserLanguage);
                await session.page.click(`.languages button[data-language="${other}"]`);
                await assertPageIn(session, other);
                await session.page.reload();
                for (const program of ["velquor", "orvenel"]) {
                    await session.page.waitForSelector(`.zone[data-program="${program}"][data-ready="true"]`);
                }
                await assertPageIn(session, other);
                assert.deepEqual(session.errors, []);
            } finally {
                await session.close();
            }
        });
    });
}
