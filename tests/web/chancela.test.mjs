// chancela.js in Node.js with a stand-in fetch: what it sends, and how it turns replies into values
// and errors.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { afterEach, describe, it } from 'node:test';

import {
    assinarDesafio, assinarHash, assinarPdf, ErroChancela, listarCertificados, PERFIS,
    serialDaStore,
} from '../../web/chancela.js';

const realFetch = globalThis.fetch;
let sent = [];

// Every fetch answers `reply` (or throws it when it is an Error) and records the request.
function serviceAnswers(reply) {
    sent = [];
    globalThis.fetch = async (url, init) => {
        sent.push({ url, ...init, json: init.body === undefined ? undefined : JSON.parse(init.body) });
        if (reply instanceof Error) {
            throw reply;
        }
        const { status = 200, type = 'application/json', body = '' } = reply;
        return new Response(status === 204 ? null : body, { status, headers: type ? { 'Content-Type': type } : {} });
    };
}

afterEach(() => {
    globalThis.fetch = realFetch;
});

async function rejection(promise) {
    try {
        await promise;
    } catch (e) {
        return e;
    }
    assert.fail('expected a rejection');
}

describe('errors', () => {
    const cases = [
        ['an error string', { status: 400, body: '"Certificado com esse serial não encontrado no Windows Certificate Store"' },
            'Certificado com esse serial não encontrado no Windows Certificate Store'],
        ['an error object', { status: 400, body: '{"error":"Certificado com esse serial não encontrado."}' },
            'Certificado com esse serial não encontrado.'],
        ['an internal error', { status: 500, body: '{"error":"Erro interno: Blocking thread pool is shut down unexpectedly"}' },
            'Erro interno: Blocking thread pool is shut down unexpectedly'],
        ['a plain-text reader fault', { status: 413, type: 'text/plain; charset=utf-8', body: 'JSON payload has exceeded limit (2097152 bytes).' },
            'JSON payload has exceeded limit (2097152 bytes).'],
        ['an empty reply', { status: 404, type: '' }, 'O serviço chancela respondeu 404'],
        ['a JSON type without JSON', { status: 502, body: 'Bad gateway' }, 'Bad gateway'],
    ];
    for (const [name, reply, message] of cases) {
        it(`carries the text and status of ${name}`, async () => {
            serviceAnswers(reply);
            const error = await rejection(assinarPdf('AB', new Uint8Array([1])));
            assert.ok(error instanceof ErroChancela);
            assert.equal(error.message, message);
            assert.equal(error.status, reply.status);
            assert.equal(error.motivo, 'resposta');
        });
    }

    it('says the service is not running when nothing answers, keeping the cause', async () => {
        const cause = new TypeError('fetch failed');
        serviceAnswers(cause);
        const error = await rejection(listarCertificados({ endereco: 'http://127.0.0.1:1/' }));
        assert.equal(error.status, 0);
        assert.equal(error.message, 'Não foi possível contatar o serviço chancela em http://127.0.0.1:1: '
            + 'verifique se ele está em execução neste computador.');
        assert.equal(error.cause, cause);
    });

    // When no reply comes, the browser's loopback permission, by name, tells a refusal of the
    // browser from a service that is not running.
    const notRunning = 'Não foi possível contatar o serviço chancela em http://127.0.0.1:60320: '
        + 'verifique se ele está em execução neste computador.';
    const refused = 'O navegador não permitiu que este site acesse o serviço chancela neste computador. Permita o '
        + 'acesso à rede local nas configurações do site (ou peça ao administrador que libere o site) e tente de novo.';
    const notHttps = 'O navegador só deixa páginas abertas por HTTPS acessarem o serviço chancela neste computador: '
        + 'abra este site por https:// e tente de novo.';
    const permissionCases = [
        // name, permission states by name (absent: the name is unknown), secure page, address, motivo, text
        ['no Permissions API', null, true, undefined, 'indisponivel', notRunning],
        ['a denied loopback permission', { 'loopback-network': 'denied' }, true, undefined, 'permissao', refused],
        ['a denied permission under its older name', { 'local-network-access': 'denied' }, true, undefined, 'permissao', refused],
        ['a granted permission', { 'loopback-network': 'granted', 'local-network-access': 'denied' }, true, undefined,
            'indisponivel', notRunning],
        ['a permission not yet asked', { 'loopback-network': 'prompt' }, true, undefined, 'indisponivel', notRunning],
        ['a denied permission on an HTTP page', { 'loopback-network': 'denied' }, false, undefined, 'permissao', notHttps],
        ['a denied permission and localhost', { 'loopback-network': 'denied' }, true, 'http://localhost:60320', 'permissao',
            refused],
        ['a denied permission and an address of another computer', { 'loopback-network': 'denied' }, true,
            'http://192.168.0.5:60320', 'indisponivel',
            'Não foi possível contatar o serviço chancela em http://192.168.0.5:60320: verifique se ele está em execução '
            + 'neste computador.'],
    ];
    for (const [name, states, secure, endereco, motivo, message] of permissionCases) {
        it(`tells why no reply came: ${name}`, async (t) => {
            const permissions = states && {
                async query({ name: permission }) {
                    if (!(permission in states)) {
                        throw new TypeError(`The provided value '${permission}' is not a valid enum value`);
                    }
                    return { state: states[permission] };
                },
            };
            for (const [global, value] of [['navigator', permissions && { permissions }], ['isSecureContext', secure]]) {
                const before = Object.getOwnPropertyDescriptor(globalThis, global);
                Object.defineProperty(globalThis, global, { value, configurable: true, writable: true });
                t.after(() => (before ? Object.defineProperty(globalThis, global, before) : delete globalThis[global]));
            }
            serviceAnswers(new TypeError('Failed to fetch'));
            const error = await rejection(listarCertificados({ endereco }));
            assert.deepEqual({ status: error.status, motivo: error.motivo, message: error.message },
                { status: 0, motivo, message });
        });
    }

    it('declares the loopback address space only for this computer\'s addresses', async () => {
        serviceAnswers({ body: '[]' });
        const addresses = [[undefined, 'loopback'], ['http://localhost:60320', 'loopback'], ['http://[::1]:60320', 'loopback'],
            ['http://127.0.0.2:60320', 'loopback'], ['http://192.168.0.5:60320', undefined], ['https://exemplo.com.br', undefined]];
        for (const [endereco] of addresses) {
            await listarCertificados({ endereco });
        }
        assert.deepEqual(addresses.map(([endereco], i) => [endereco, sent[i].targetAddressSpace]), addresses);
    });

    it('lets a cancellation through as it is', async () => {
        const abort = new DOMException('cancelado', 'AbortError');
        serviceAnswers(abort);
        assert.equal(await rejection(listarCertificados()), abort);
    });

    it('refuses a success reply that is not JSON', async () => {
        serviceAnswers({ body: '<html>' });
        const error = await rejection(listarCertificados());
        assert.equal(error.status, 200);
        assert.equal(error.message, 'Resposta inesperada do serviço chancela.');
    });
});

describe('requests', () => {
    it('lists from the default address, and from another one without a doubled slash', async () => {
        serviceAnswers({ body: '[]' });
        assert.deepEqual(await listarCertificados(), []);
        await listarCertificados({ endereco: 'http://127.0.0.1:9999/' });
        assert.deepEqual(sent.map((r) => [r.method, r.url, r.json]), [
            ['GET', 'http://127.0.0.1:60320/certificates', undefined],
            ['GET', 'http://127.0.0.1:9999/certificates', undefined],
        ]);
    });

    it('sends the challenge with the serial in the form the store matches', async () => {
        serviceAnswers({ body: '{"assinatura":"YQ==","certificado":"Yg=="}' });
        assert.deepEqual(await assinarDesafio('9F11', 'olá'), { assinatura: 'YQ==', certificado: 'Yg==' });
        assert.deepEqual(sent[0].json, { serial: '009F11', frase: 'olá' });
        assert.equal(sent[0].headers['Content-Type'], 'application/json');
    });

    it('writes the store form of a serial only where DER adds a zero octet', () => {
        const cases = [['9F11', '009F11'], ['ab12', '00ab12'], ['0A1B', '0A1B'], ['7F', '7F'], ['009f11', '009f11'],
            ['0', '0'], ['F', 'F'], ['-9F', '-9F'], ['9F:11', '9F:11'], ['', '']];
        assert.deepEqual(cases.map(([serial]) => [serial, serialDaStore(serial)]), cases);
    });

    const data = new TextEncoder().encode('dados a assinar');
    const digestOf = (bytes) => crypto.createHash('sha256').update(bytes).digest('base64');
    const digest32 = crypto.randomBytes(32);
    const hashCases = [
        ['a Base64 text, as it is', 'bm90IGNoZWNrZWQgaGVyZQ==', {}, 'bm90IGNoZWNrZWQgaGVyZQ=='],
        ['32 bytes, as the digest', new Uint8Array(digest32), {}, digest32.toString('base64')],
        ['32 bytes in an ArrayBuffer', digest32.buffer.slice(digest32.byteOffset, digest32.byteOffset + 32), {},
            digest32.toString('base64')],
        ['a view into a larger buffer', new Uint8Array(new Uint8Array([9, ...digest32, 9]).buffer, 1, 32), {},
            digest32.toString('base64')],
        ['other bytes, hashed', data, {}, digestOf(data)],
        ['32 bytes asked to be hashed', new Uint8Array(digest32), { calcularHash: true }, digestOf(digest32)],
        ['a text asked to be hashed', 'dados a assinar', { calcularHash: true }, digestOf(data)],
        ['a Blob, hashed', new Blob([digest32]), {}, digestOf(digest32)],
    ];
    for (const [name, input, options, frase] of hashCases) {
        it(`signs a digest from ${name}`, async () => {
            serviceAnswers({ body: '{"assinatura":"YQ==","certificado":"Yg=="}' });
            await assinarHash('0A', input, options);
            assert.deepEqual(sent[0].json, { serial: '0A', frase });
            assert.equal(sent[0].url, 'http://127.0.0.1:60320/sign_bytes');
        });
    }

    it('sends a PDF in Base64 and returns the signed file as a PDF Blob', async () => {
        const pdf = crypto.randomBytes(200_000); // several encoding chunks
        const signed = Buffer.concat([pdf, Buffer.from('assinatura')]);
        serviceAnswers({ body: JSON.stringify({ pdf_assinado: signed.toString('base64') }) });
        const blob = await assinarPdf('0A', new Blob([pdf]));
        assert.deepEqual(sent[0].json, { serial: '0A', frase: pdf.toString('base64') });
        assert.equal(blob.type, 'application/pdf');
        assert.ok(Buffer.from(await blob.arrayBuffer()).equals(signed));
    });

    it('asks for a profile and a seal only when they are given', async () => {
        const pdf = Buffer.from('%PDF-1.7');
        const frase = pdf.toString('base64');
        const aparencia = { pagina: -1, retangulo: [36, 36, 286, 96] };
        for (const [opcoes, corpo] of [
            [{}, { serial: '0A', frase }],
            [{ perfil: 'AD-RT' }, { serial: '0A', frase, perfil: 'AD-RT' }],
            [{ aparencia }, { serial: '0A', frase, aparencia }],
        ]) {
            serviceAnswers({ body: JSON.stringify({ pdf_assinado: pdf.toString('base64') }) });
            await assinarPdf('0A', pdf, opcoes);
            assert.deepEqual(sent[0].json, corpo);
        }
        assert.deepEqual(PERFIS, ['PAdES-B-B', 'PAdES-B-T', 'AD-RB', 'AD-RT']);
    });

    it('rejects a serial or a challenge that is not a text with a TypeError, sending nothing', async () => {
        serviceAnswers({ body: '{"assinatura":"YQ==","certificado":"Yg=="}' });
        for (const [chamada, nome] of [
            [() => assinarDesafio('0A'), 'texto'],
            [() => assinarDesafio(undefined, 'desafio'), 'serial'],
            [() => assinarHash(10, new Uint8Array(32)), 'serial'],
            [() => assinarPdf(null, new Uint8Array([1])), 'serial'],
        ]) {
            const error = await rejection(chamada());
            assert.ok(error instanceof TypeError);
            assert.equal(error.message, `Esperava um texto em ${nome}.`);
        }
        assert.equal(sent.length, 0);
    });

    it('refuses a PDF reply without the signed file', async () => {
        serviceAnswers({ body: '{"outra":"coisa"}' });
        assert.equal((await rejection(assinarPdf('0A', new Uint8Array([1])))).message,
            'Resposta inesperada do serviço chancela.');
    });
});
