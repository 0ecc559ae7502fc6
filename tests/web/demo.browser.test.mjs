// The demo page in Debian's Chromium, driven by playwright-core, against the real service with the
// demo identity: list, sign a challenge, sign a PDF and verify the download, then the module's
// error paths (unknown serial, bad PDF, service stopped). The page is served from a loopback
// origin, as a developer serves it, and from an origin Chromium takes for a public HTTPS site, as
// users meet it: there Chrome's Local Network Access lets the page reach the service only once the
// site is allowed (here by a managed policy), and the module must name the browser's refusal.
//
// Environment (set by tests/web/browser-test): CHANCELA_BIN, the service's executable, and
// CHANCELA_E2E_DIR, a folder of the build tree for the demo identity and the artefacts. For the
// public origin, CHANCELA_PUBLIC_ADDRESS, a second address of this network namespace, and
// CHANCELA_CHROMIUM_POLICIES, Chromium's managed policy folder, writable by this test only.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const web = path.join(root, 'web');
const verifier = path.join(root, 'tests/tools/verify-signed-pdf');
const workDir = process.env.CHANCELA_E2E_DIR;
const artefacts = path.join(workDir, 'artefacts');
const identityDir = path.join(workDir, 'identity');
const samplePdf = path.join(web, 'demo', 'exemplo.pdf');

const publicAddress = process.env.CHANCELA_PUBLIC_ADDRESS;
const policyDir = process.env.CHANCELA_CHROMIUM_POLICIES;
const noPublicOrigin = !publicAddress || !policyDir
    ? 'needs a network and mount namespace of its own (tests/web/browser-test makes one where permitted)' : false;

const chromiumFlags = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--lang=pt-BR'];

// ---- the pieces the page needs ----------------------------------------------------------------

function demoIdentity() {
    const made = spawnSync(path.join(root, 'scripts/demo-identity'), [identityDir], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const env = {};
    for (const [, name, value] of fs.readFileSync(path.join(identityDir, 'env'), 'utf8')
        .matchAll(/^export (\w+)='([^']*)'$/gm)) {
        env[name] = value;
    }
    return env;
}

const contentTypes = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.pdf': 'application/pdf' };

// The web folder on its own origin, as a developer's site would be.
async function staticServer(host) {
    const server = http.createServer((req, res) => {
        const file = path.join(web, path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)));
        const target = file.endsWith(path.sep) ? path.join(file, 'index.html') : file;
        if (!target.startsWith(web + path.sep) || !fs.existsSync(target) || fs.statSync(target).isDirectory()) {
            res.writeHead(404).end();
            return;
        }
        res.writeHead(200, { 'Content-Type': contentTypes[path.extname(target)] ?? 'application/octet-stream' });
        fs.createReadStream(target).pipe(res);
    });
    await new Promise((resolve) => server.listen(0, host, resolve));
    return server;
}

// The site on `host`, and Chromium with the flags that make it a public site (Chromium's address
// space override) and a secure one (as HTTPS would be), and with `policy` as a managed policy
// while it runs.
async function openSite({ host, isPublic = false, secure = true, policy }) {
    const site = await staticServer(host);
    const origin = `http://${host}:${site.address().port}`;
    const flags = [...chromiumFlags];
    if (isPublic) {
        flags.push(`--ip-address-space-overrides=${host}:${site.address().port}=public`);
    }
    if (isPublic && secure) {
        flags.push(`--unsafely-treat-insecure-origin-as-secure=${origin}`);
    }
    const policyFile = policy && path.join(policyDir, 'chancela-test.json');
    if (policyFile) {
        fs.writeFileSync(policyFile, JSON.stringify(policy(origin)));
    }
    const browser = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(os.tmpdir(), 'chancela-chromium-')), {
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: flags,
        acceptDownloads: true,
        locale: 'pt-BR',
        viewport: { width: 1100, height: 900 },
    });
    const page = browser.pages()[0] ?? await browser.newPage();
    await page.goto(`${origin}/demo/`);
    return {
        origin,
        page,
        async close() {
            await browser.close();
            site.close();
            if (policyFile) {
                fs.rmSync(policyFile, { force: true });
            }
        },
    };
}

// The module, called from the page's own origin; its error as plain data.
async function callModule(page, name, ...args) {
    return page.evaluate(async ([fn, fnArgs]) => {
        const chancela = await import('/chancela.js');
        const bytes = (a) => (a && a.bytes ? new Uint8Array(a.bytes) : a);
        try {
            const result = await chancela[fn](...fnArgs.map(bytes));
            return { result: result instanceof Blob ? `Blob ${result.type}` : result };
        } catch (e) {
            return { name: e.name, message: e.message, status: e.status, motivo: e.motivo };
        }
    }, [name, args]);
}

async function portOpen(port) {
    return new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1');
        // A connection given the port itself as its source meets itself while nothing listens.
        socket.once('connect', () => { resolve(socket.localPort !== port); socket.destroy(); });
        socket.once('error', () => resolve(false));
    });
}

async function startService(env, log) {
    assert.equal(await portOpen(60320), false, 'something else already listens on 127.0.0.1:60320');
    const service = spawn(process.env.CHANCELA_BIN, [], {
        env: { ...process.env, ...env },
        stdio: ['ignore', 'ignore', fs.openSync(log, 'w')],
    });
    for (let i = 0; i < 100 && !(await portOpen(60320)); i++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.ok(await portOpen(60320), `the service did not start: see ${log}`);
    return service;
}

async function stopService(service) {
    if (service.exitCode !== null || service.signalCode !== null) {
        return service.exitCode;
    }
    const exited = new Promise((resolve) => service.once('exit', (code) => resolve(code)));
    service.kill('SIGINT');
    return exited;
}

// ---- every flow of the demo page --------------------------------------------------------------

// The policy that allows a site to reach this computer's services: its name since Chrome 146, and
// the one of Chrome 142 to 145 (a table of the README shows both).
const allowLoopback = (origin) => ({ LoopbackNetworkAllowedForUrls: [origin] });
const allowLocalNetwork = (origin) => ({ LocalNetworkAccessAllowedForUrls: [origin] });

const runs = [
    { name: 'from a loopback origin', tag: '', site: { host: '127.0.0.1' } },
    {
        name: 'from a public HTTPS site allowed by policy', tag: '-publica', skip: noPublicOrigin,
        site: { host: publicAddress, isPublic: true, policy: allowLoopback },
    },
];

for (const run of runs) describe(`demo page in Chromium, ${run.name}`, { timeout: 180_000, skip: run.skip }, () => {
    let identity;
    let service;
    let site;
    let page;
    const artefact = (name) => path.join(artefacts, name.replace(/(\.\w+)$/, `${run.tag}$1`));

    before(async () => {
        fs.mkdirSync(artefacts, { recursive: true });
        identity = demoIdentity();
        service = await startService(identity, artefact('chancela.log'));
        site = await openSite(run.site);
        page = site.page;
    });

    after(async () => {
        await site?.close();
        if (service) {
            await stopService(service);
        }
    });

    it('lists the demo certificate', async () => {
        const row = page.locator('#certificados tbody tr', { hasText: 'TITULAR EXEMPLO' });
        await row.waitFor();
        const [, nome, documento, validade, serial] = (await row.locator('td').allInnerTexts()).map((t) => t.trim());
        assert.deepEqual({ nome, documento, serial },
            { nome: 'TITULAR EXEMPLO', documento: '123.456.789-09', serial: identity.CHANCELA_DEMO_SERIAL });
        assert.match(validade, /^\d\d\/\d\d\/\d{4}$/);
        assert.ok(await row.locator('input[type=radio]').isChecked());
        assert.equal(await page.locator('#estado').innerText(), 'Serviço conectado');
    });

    it('fits a 390-pixel phone screen without sideways scrolling', async () => {
        await page.setViewportSize({ width: 390, height: 844 });
        try {
            await page.screenshot({ path: artefact('demo-390.png'), fullPage: true });
            const [scrollWidth, clientWidth] = await page.evaluate(
                () => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
            assert.ok(scrollWidth <= clientWidth, `the page is ${scrollWidth} pixels wide`);
        } finally {
            await page.setViewportSize({ width: 1100, height: 900 });
        }
    });

    it('signs a challenge with a signature the certificate verifies', async () => {
        const challenge = await page.locator('#desafio').inputValue();
        await page.getByRole('button', { name: 'Assinar desafio' }).click();
        await page.locator('#resultado-desafio').waitFor();
        const signature = Buffer.from(await page.locator('#assinatura').inputValue(), 'base64');
        const certificate = fs.readFileSync(path.join(identityDir, 'titular-exemplo.pem'));
        // The store's provider writes the signature least significant byte first.
        assert.ok(crypto.verify('sha256', Buffer.from(challenge, 'utf8'), certificate, Buffer.from(signature).reverse()));
        assert.ok(await page.locator('#erro-desafio').isHidden());
    });

    // Signs the sample PDF with the options chosen on the page and downloads it as `name`;
    // returns the download and where it was saved.
    const signSamplePdf = async (name) => {
        await page.locator('#arquivo').setInputFiles(samplePdf);
        await page.getByRole('button', { name: 'Assinar PDF' }).click();
        await page.locator('#resultado-pdf').waitFor();
        const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#baixar').click()]);
        const saved = artefact(name);
        await download.saveAs(saved);
        return { download, saved };
    };

    it('signs a PDF whose download verifies', async () => {
        const { download, saved } = await signSamplePdf('exemplo-assinado.pdf');
        assert.equal(download.suggestedFilename(), 'exemplo-assinado.pdf');
        await page.mouse.move(0, 0);
        await page.screenshot({ path: artefact('demo.png'), fullPage: true });

        const check = spawnSync(verifier, [saved, path.join(identityDir, 'titular-exemplo.pem')], { encoding: 'utf8' });
        assert.equal(check.status, 0, `${check.stdout}${check.stderr}`);
        assert.match(check.stdout, /^PASS/);
        const original = fs.readFileSync(samplePdf);
        assert.ok(fs.readFileSync(saved).subarray(0, original.length).equals(original), 'the original bytes come first');
    });

    it('signs a PDF in the profile chosen on the page', async () => {
        await page.locator('#perfil').selectOption('AD-RB');
        const { saved } = await signSamplePdf('exemplo-assinado-ad-rb.pdf');
        await page.locator('#perfil').selectOption('');

        const check = spawnSync(verifier, ['--profile', 'AD-RB', saved, path.join(identityDir, 'titular-exemplo.pem')],
            { encoding: 'utf8' });
        assert.equal(check.status, 0, `${check.stdout}${check.stderr}`);
    });

    it('signs a PDF with a visible seal on the page chosen', async () => {
        await page.locator('#selo').check();
        await page.locator('#pagina').fill('-1');
        const { saved } = await signSamplePdf('exemplo-assinado-selo.pdf');
        await page.locator('#selo').uncheck();

        const check = spawnSync(verifier, [saved, path.join(identityDir, 'titular-exemplo.pem')], { encoding: 'utf8' });
        assert.equal(check.status, 0, `${check.stdout}${check.stderr}`);
        const text = spawnSync('pdftotext', ['-f', '1', '-l', '1', saved, '-'], { encoding: 'utf8' });
        assert.match(text.stdout, /TITULAR EXEMPLO/);
        assert.match(text.stdout, /CPF 123\.456\.789-09/);
        assert.match(text.stdout, /Assinado digitalmente em \d\d\/\d\d\/\d{4} \d\d:\d\d:\d\d [+-]\d\d:\d\d/);
    });

    it('rejects with the service text and status for an unknown serial, in every reply shape', async () => {
        const digest = crypto.createHash('sha256').update('dados').digest();
        const pdf = fs.readFileSync(samplePdf);
        // route, its reply shape, the module's call and the request the module should send
        const cases = [
            ['/sign_challenge', 'string', ['assinarDesafio', '0A0B', 'desafio'], 'desafio'],
            ['/sign_bytes', 'object', ['assinarHash', '0A0B', { bytes: [...digest] }], digest.toString('base64')],
            ['/sign_pdf', 'object', ['assinarPdf', '0A0B', { bytes: [...pdf] }], pdf.toString('base64')],
        ];
        for (const [route, shape, [fn, ...args], frase] of cases) {
            const direct = await fetch(`http://127.0.0.1:60320${route}`, {
                method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ serial: '0A0B', frase }),
            });
            const reply = await direct.json();
            const text = shape === 'string' ? reply : reply.error;
            assert.equal(direct.status, 400, route);
            assert.equal(typeof text, 'string', route);
            assert.deepEqual(await callModule(page, fn, ...args), { name: 'ErroChancela', message: text, status: 400, motivo: 'resposta' }, route);
        }
    });

    it('shows the service text when the file is not a PDF', async () => {
        await page.locator('#arquivo').setInputFiles({
            name: 'nota.pdf', mimeType: 'application/pdf', buffer: Buffer.from('isto não é um PDF'),
        });
        await page.getByRole('button', { name: 'Assinar PDF' }).click();
        const error = page.locator('#erro-pdf');
        await error.waitFor();
        assert.equal(await error.innerText(),
            'O chancela recusou o pedido: Os dados decodificados não parecem ser um PDF válido. (HTTP 400)');
        assert.ok(await page.locator('#resultado-pdf').isHidden());
    });

    it('says so when the service is not running', async () => {
        assert.equal(await stopService(service), 0);
        assert.deepEqual(await callModule(page, 'listarCertificados'), {
            name: 'ErroChancela',
            status: 0,
            motivo: 'indisponivel',
            message: 'Não foi possível contatar o serviço chancela em http://127.0.0.1:60320: '
                + 'verifique se ele está em execução neste computador.',
        });
        await page.getByRole('button', { name: 'Atualizar lista' }).click();
        await page.locator('#erro-certificados').waitFor();
        assert.match(await page.locator('#erro-certificados').innerText(), /não está respondendo neste computador/);
        assert.equal(await page.locator('#estado').innerText(), 'Serviço indisponível');
        // The challenge signed earlier no longer shows under a service that is gone.
        assert.ok(await page.locator('#resultado-desafio').isHidden());
        assert.ok(await page.locator('#resultado-pdf').isHidden());
        await page.screenshot({ path: artefact('demo-servico-parado.png'), fullPage: true });
    });
});

// Without the permission, Chromium refuses the request before it leaves the browser: the module
// must name the browser's permission, not send the user to restart a service that runs.
describe('demo page in Chromium, from a public site the browser has not allowed', { timeout: 120_000, skip: noPublicOrigin }, () => {
    let service;

    before(async () => {
        fs.mkdirSync(artefacts, { recursive: true });
        service = await startService(demoIdentity(), path.join(artefacts, 'chancela-sem-permissao.log'));
    });

    after(async () => {
        if (service) {
            await stopService(service);
        }
    });

    const cases = [
        // where the page comes from, and what the text must speak of
        ['an HTTPS site', { host: publicAddress, isPublic: true }, /^O navegador não permitiu que este site acesse/],
        ['an HTTP site', { host: publicAddress, isPublic: true, secure: false }, /só deixa páginas abertas por HTTPS/],
    ];
    for (const [name, where, says] of cases) {
        it(`names the browser's permission on ${name}`, async () => {
            const site = await openSite(where);
            try {
                const shown = site.page.locator('#erro-certificados');
                await shown.waitFor();
                const error = await callModule(site.page, 'assinarDesafio', '0A', 'desafio');
                assert.deepEqual({ ...error, message: undefined },
                    { name: 'ErroChancela', status: 0, motivo: 'permissao', message: undefined });
                assert.match(error.message, says);
                assert.equal(await shown.innerText(), error.message, 'the page shows the module\'s text');
                assert.equal(await site.page.locator('#estado').innerText(), 'Bloqueado pelo navegador');
            } finally {
                await site.close();
            }
            assert.equal((await fetch('http://127.0.0.1:60320/certificates')).status, 200, 'the service ran all along');
        });
    }

    it('lets the site through under the policy name of Chrome 142 to 145 as well', async () => {
        const site = await openSite({ host: publicAddress, isPublic: true, policy: allowLocalNetwork });
        try {
            await site.page.locator('#certificados tbody tr', { hasText: 'TITULAR EXEMPLO' }).waitFor();
            assert.equal(await site.page.locator('#estado').innerText(), 'Serviço conectado');
        } finally {
            await site.close();
        }
    });
});
