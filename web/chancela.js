/**
 * Client for the chancela signing service, for web pages.
 *
 * chancela runs on the user's own computer and answers on http://127.0.0.1:60320. Every function
 * returns a Promise; when the service refuses or cannot be reached it rejects with an
 * {@link ErroChancela} whose `message` is the service's own text (Portuguese for the signing
 * errors), whose `status` is the HTTP status (0 when no reply came) and whose `motivo` says why.
 * Arguments of the wrong kind reject with a TypeError.
 *
 * Browsers with Local Network Access (Chrome 142 and Edge 143 onwards) let a public site reach
 * the service only once the user has allowed it, or an administrator by policy, and only from a
 * secure (HTTPS) page. Requests here declare that they go to this computer (`targetAddressSpace:
 * 'loopback'`); when one gets no reply, the browser's permission tells a refusal of the browser
 * (`motivo` "permissao") from a service that is not running (`motivo` "indisponivel").
 *
 * No dependencies, no build step: `import { listarCertificados } from './chancela.js'`.
 *
 * @module chancela
 */

/** The address the service listens on. */
export const ENDERECO_PADRAO = 'http://127.0.0.1:60320';

/**
 * Options accepted by every function.
 *
 * @typedef {object} Opcoes
 * @property {string} [endereco] The service's address; {@link ENDERECO_PADRAO} when left out.
 * @property {AbortSignal} [signal] Cancels the request (the service finishes its work anyway).
 */

/**
 * The signature forms {@link assinarPdf} can ask for. Left out, the signature has the form it has
 * always had (adbe.pkcs7.detached).
 * - "PAdES-B-B": PAdES baseline B-B (ETSI.CAdES.detached, the signing certificate bound by a
 *   signed attribute).
 * - "PAdES-B-T": B-B with a time-stamp from the time-stamp server set in the user's settings.
 * - "AD-RB": ICP-Brasil's policy AD-RB (v1.3): B-B that names the policy.
 * - "AD-RT": ICP-Brasil's policy AD-RT (v1.3): AD-RB's form with a time-stamp.
 *
 * @typedef {'PAdES-B-B' | 'PAdES-B-T' | 'AD-RB' | 'AD-RT'} Perfil
 */

/** The profiles the service accepts, in the order a page may offer them. */
export const PERFIS = Object.freeze(['PAdES-B-B', 'PAdES-B-T', 'AD-RB', 'AD-RT']);

/**
 * Where a visible seal goes ("Assinado digitalmente por…": the holder's name, CPF or CNPJ, date
 * and time, and the profile). Left out, the signature is invisible.
 *
 * @typedef {object} Aparencia
 * @property {number} pagina The page: 1 the first, -1 the last (and so on from either end).
 * @property {[number, number, number, number]} [retangulo] [x1, y1, x2, y2] in PDF points in the
 *     page's own coordinates; left out, a rectangle near the bottom of the page.
 */

/**
 * Options of {@link assinarPdf}.
 *
 * @typedef {Opcoes & { perfil?: Perfil, aparencia?: Aparencia }} OpcoesPdf
 */

/**
 * A certificate of the user's personal store, as the service lists it.
 *
 * @typedef {object} Certificado
 * @property {string} nome The holder's name.
 * @property {string} documento The holder's document number, grouped (e.g. "123.456.789-09").
 * @property {string} validade The expiry date, "dd/mm/aaaa".
 * @property {string} base64 The certificate (DER) in Base64.
 * @property {string} serial The serial number in hexadecimal; pass it to the signing functions.
 */

/**
 * A signature and the certificate that made it.
 *
 * @typedef {object} Assinatura
 * @property {string} assinatura The RSA signature in Base64.
 * @property {string} certificado The signing certificate (DER) in Base64.
 */

/**
 * Why a call failed:
 * - "resposta": the service answered with an error (its text is the message, `status` its HTTP
 *   status) or with a reply this module does not understand;
 * - "permissao": no reply, and the browser has not allowed this site to reach the service on
 *   this computer (the user refused or dismissed its prompt, a policy blocks the site, or the page
 *   is not HTTPS); `status` is 0;
 * - "indisponivel": no reply, and nothing says the browser stood in the way: the service is most
 *   likely not running; `status` is 0.
 *
 * @typedef {'resposta' | 'permissao' | 'indisponivel'} MotivoErro
 */

/** The error every function rejects with. */
export class ErroChancela extends Error {
    /**
     * @param {string} message The service's text, or this module's own when there is none.
     * @param {number} status The HTTP status; 0 when no reply came.
     * @param {{cause?: unknown, motivo?: MotivoErro}} [extra] `motivo` defaults to "resposta"
     *     with a status and "indisponivel" without one.
     */
    constructor(message, status, { cause, motivo } = {}) {
        super(message, cause === undefined ? undefined : { cause });
        this.name = 'ErroChancela';
        /** @type {number} */
        this.status = status;
        /** @type {MotivoErro} */
        this.motivo = motivo ?? (status === 0 ? 'indisponivel' : 'resposta');
    }
}

/**
 * Lists the certificates of the user's personal store that carry a holder name and a document
 * number.
 *
 * @param {Opcoes} [opcoes]
 * @returns {Promise<Certificado[]>} In the store's order; empty when none qualifies.
 * @throws {ErroChancela} For example "Nenhum certificado encontrado no Windows Certificate Store"
 *     (status 500) when the store is empty.
 */
export async function listarCertificados(opcoes = {}) {
    return chamar('GET', '/certificates', undefined, opcoes);
}

/**
 * Signs a text challenge with the key of a store certificate. The service hashes the UTF-8 bytes
 * of `texto` with SHA-256 (SHA-1 where the key's provider cannot) and signs with RSA PKCS #1 v1.5.
 * As Windows providers do, the signature comes least significant byte first: reverse its bytes
 * before checking it with a big-endian verifier such as WebCrypto or OpenSSL.
 *
 * @param {string} serial The certificate's serial as {@link listarCertificados} gives it.
 * @param {string} texto The challenge.
 * @param {Opcoes} [opcoes]
 * @returns {Promise<Assinatura>}
 * @throws {ErroChancela} For example "Certificado com esse serial não encontrado no Windows
 *     Certificate Store" (status 400).
 */
export async function assinarDesafio(serial, texto, opcoes = {}) {
    exigirTexto(serial, 'serial');
    exigirTexto(texto, 'texto');
    return chamar('POST', '/sign_challenge', { serial: serialDaStore(serial), frase: texto }, opcoes);
}

/**
 * Signs a SHA-256 digest with the key of a store certificate (RSA PKCS #1 v1.5; the signature is
 * big-endian, ready for the usual verifiers).
 *
 * `bytesOuBase64` is one of:
 * - a string: the Base64 text of a 32-byte SHA-256 digest, sent as it is;
 * - 32 bytes (Uint8Array, ArrayBuffer or another view): the digest itself;
 * - any other bytes, or a Blob/File: the data, whose SHA-256 digest is computed here with WebCrypto.
 *
 * Data that happens to be exactly 32 bytes long is taken as a digest; pass `{ calcularHash: true }`
 * to have it hashed instead.
 *
 * @param {string} serial The certificate's serial as {@link listarCertificados} gives it.
 * @param {string | BufferSource | Blob} bytesOuBase64
 * @param {Opcoes & {calcularHash?: boolean}} [opcoes]
 * @returns {Promise<Assinatura>}
 * @throws {ErroChancela} For example "Certificado com serial 0A1B não encontrado" (status 400).
 */
export async function assinarHash(serial, bytesOuBase64, opcoes = {}) {
    exigirTexto(serial, 'serial');
    let digest;
    if (typeof bytesOuBase64 === 'string' && !opcoes.calcularHash) {
        digest = bytesOuBase64;
    } else {
        const bytes = await paraBytes(bytesOuBase64);
        const jaDigest = bytes.length === 32 && !(bytesOuBase64 instanceof Blob) && !opcoes.calcularHash;
        digest = paraBase64(jaDigest ? bytes : new Uint8Array(await sha256(bytes)));
    }
    return chamar('POST', '/sign_bytes', { serial, frase: digest }, opcoes);
}

/**
 * Signs a whole PDF with the key of a certificate on the user's cryptographic token. The service
 * takes files up to about 1.5 MiB.
 *
 * @param {string} serial The serial of the token's certificate.
 * @param {Blob | BufferSource} arquivoOuBytes The PDF: a File from an `<input type="file">`, a Blob,
 *     or its bytes.
 * @param {OpcoesPdf} [opcoes]
 * @returns {Promise<Blob>} The signed PDF (type application/pdf).
 * @throws {ErroChancela} For example "Certificado com esse serial não encontrado." (status 400),
 *     status 413 when the file is too large, or status 400 with a text that starts "Erro no
 *     carimbo de tempo" when a profile with a time-stamp cannot get one.
 */
export async function assinarPdf(serial, arquivoOuBytes, opcoes = {}) {
    exigirTexto(serial, 'serial');
    const pdf = paraBase64(await paraBytes(arquivoOuBytes));
    const corpo = { serial, frase: pdf };
    if (opcoes.perfil !== undefined) {
        corpo.perfil = opcoes.perfil;
    }
    if (opcoes.aparencia !== undefined) {
        corpo.aparencia = opcoes.aparencia;
    }
    const resposta = await chamar('POST', '/sign_pdf', corpo, opcoes);
    if (typeof resposta?.pdf_assinado !== 'string') {
        throw new ErroChancela('Resposta inesperada do serviço chancela.', 200);
    }
    return new Blob([deBase64(resposta.pdf_assinado)], { type: 'application/pdf' });
}

/**
 * The serial in the form the challenge route matches: the store keeps the serial's DER octets,
 * so a serial whose first octet is 80 hexadecimal or above carries the zero octet DER puts in
 * front of it ("9F11" is "009f11" there). A serial already in that form, or not hexadecimal, is
 * left as it is.
 *
 * @param {string} serial
 * @returns {string}
 */
export function serialDaStore(serial) {
    return /^[89a-f][0-9a-f]*$/i.test(serial) && serial.length % 2 === 0 ? `00${serial}` : serial;
}

// ---- transport ------------------------------------------------------------------------------

async function chamar(metodo, caminho, corpo, opcoes) {
    const endereco = (opcoes.endereco ?? ENDERECO_PADRAO).replace(/\/+$/, '');
    /** @type {RequestInit} */
    const paraEsteComputador = enderecoLocal(endereco);
    const pedido = { method: metodo, mode: 'cors', credentials: 'omit', signal: opcoes.signal };
    if (paraEsteComputador) {
        // Chrome's Local Network Access: the request is meant for this computer. Browsers that do
        // not know the field ignore it.
        pedido.targetAddressSpace = 'loopback';
    }
    if (corpo !== undefined) {
        pedido.headers = { 'Content-Type': 'application/json' };
        pedido.body = JSON.stringify(corpo);
    }
    let resposta;
    try {
        resposta = await fetch(endereco + caminho, pedido);
    } catch (causa) {
        if (causa?.name === 'AbortError') {
            throw causa;
        }
        throw await semResposta(endereco, paraEsteComputador, causa);
    }
    const texto = await resposta.text();
    if (resposta.ok) {
        try {
            return JSON.parse(texto);
        } catch (causa) {
            throw new ErroChancela('Resposta inesperada do serviço chancela.', resposta.status, { cause: causa });
        }
    }
    throw new ErroChancela(mensagemDeErro(texto, resposta), resposta.status);
}

// The error for a request that got no reply. The browser does not say why a request failed, but
// once it has refused the loopback permission, the permission's state is "denied" (for an HTTP
// page too: the permission can only be given to secure pages). "prompt" says nothing: it is also
// the state of pages that need no permission (the service's own machine, a private address).
async function semResposta(endereco, paraEsteComputador, causa) {
    if (paraEsteComputador && (await permissaoNegada())) {
        const texto = globalThis.isSecureContext === false
            ? 'O navegador só deixa páginas abertas por HTTPS acessarem o serviço chancela neste computador: '
                + 'abra este site por https:// e tente de novo.'
            : 'O navegador não permitiu que este site acesse o serviço chancela neste computador. Permita o '
                + 'acesso à rede local nas configurações do site (ou peça ao administrador que libere o site) e '
                + 'tente de novo.';
        return new ErroChancela(texto, 0, { cause: causa, motivo: 'permissao' });
    }
    return new ErroChancela(
        `Não foi possível contatar o serviço chancela em ${endereco}: verifique se ele está em execução neste computador.`,
        0, { cause: causa, motivo: 'indisponivel' });
}

// The permission's name since Chrome 145 first, then its earlier name; browsers without it throw.
async function permissaoNegada() {
    for (const name of ['loopback-network', 'local-network-access']) {
        try {
            return (await globalThis.navigator.permissions.query({ name })).state === 'denied';
        } catch {
            // unknown name, or no Permissions API: try the next, then give up
        }
    }
    return false;
}

// Whether the address is this computer's: 127.0.0.0/8, [::1] or localhost.
function enderecoLocal(endereco) {
    let host;
    try {
        host = new URL(endereco).hostname.toLowerCase();
    } catch {
        return false;
    }
    return /^127(\.\d{1,3}){3}$/.test(host) || host === '[::1]' || host === 'localhost' || host.endsWith('.localhost');
}

// The text of an error reply: a JSON string, a JSON object's "error", or a plain-text body.
function mensagemDeErro(texto, resposta) {
    if (/json/i.test(resposta.headers.get('Content-Type') ?? '')) {
        try {
            const valor = JSON.parse(texto);
            if (typeof valor === 'string') {
                return valor;
            }
            if (typeof valor?.error === 'string') {
                return valor.error;
            }
        } catch {
            // not JSON after all: fall through to the raw text
        }
    }
    return texto.trim() || `O serviço chancela respondeu ${resposta.status} ${resposta.statusText}`.trim();
}

// ---- bytes ----------------------------------------------------------------------------------

/** @returns {Promise<Uint8Array>} */
async function paraBytes(valor) {
    if (valor instanceof Blob) {
        return new Uint8Array(await valor.arrayBuffer());
    }
    if (valor instanceof ArrayBuffer) {
        return new Uint8Array(valor);
    }
    if (ArrayBuffer.isView(valor)) {
        return new Uint8Array(valor.buffer, valor.byteOffset, valor.byteLength);
    }
    if (typeof valor === 'string') {
        return new TextEncoder().encode(valor);
    }
    throw new TypeError('Esperava bytes (Uint8Array, ArrayBuffer), um Blob ou um arquivo.');
}

function exigirTexto(valor, nome) {
    if (typeof valor !== 'string') {
        throw new TypeError(`Esperava um texto em ${nome}.`);
    }
}

async function sha256(bytes) {
    if (!globalThis.crypto?.subtle) {
        throw new Error('WebCrypto indisponível: abra a página por https ou em localhost para calcular o hash.');
    }
    return globalThis.crypto.subtle.digest('SHA-256', bytes);
}

function paraBase64(bytes) {
    let binario = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
        binario += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binario);
}

function deBase64(texto) {
    const binario = atob(texto);
    const bytes = new Uint8Array(binario.length);
    for (let i = 0; i < binario.length; i++) {
        bytes[i] = binario.charCodeAt(i);
    }
    return bytes;
}
