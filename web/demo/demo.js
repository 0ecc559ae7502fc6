// The demo page: lists the certificates, signs a challenge and a PDF through chancela.js.
import { assinarDesafio, assinarPdf, listarCertificados } from '../chancela.js';

const $ = (id) => document.getElementById(id);
const estado = $('estado');
const corpoTabela = $('certificados').tBodies[0];
const formDesafio = $('form-desafio');
const formPdf = $('form-pdf');
let urlAssinado = null;

// Words a person understands, with the service's own text where it has one.
function explicar(erro) {
    if (erro?.motivo === 'permissao') {
        return erro.message;
    }
    if (erro?.status === 0) {
        return 'O chancela não está respondendo neste computador. Inicie o serviço e tente de novo.';
    }
    if (erro?.status === 413) {
        return 'O arquivo é grande demais: o chancela aceita PDFs de até cerca de 1,5 MB.';
    }
    if (typeof erro?.status === 'number' && erro.status >= 500) {
        return `O chancela não conseguiu concluir a operação: ${erro.message}`;
    }
    if (typeof erro?.status === 'number') {
        return `O chancela recusou o pedido: ${erro.message}`;
    }
    return `Algo deu errado nesta página: ${erro?.message ?? erro}`;
}

function mostrarErro(id, erro) {
    const p = $(id);
    p.textContent = explicar(erro);
    if (erro?.status) {
        const detalhe = document.createElement('span');
        detalhe.className = 'detalhe';
        detalhe.textContent = ` (HTTP ${erro.status})`;
        p.append(detalhe);
    }
    p.hidden = false;
    marcarEstado({ permissao: 'bloqueado', indisponivel: 'fora' }[erro?.motivo] ?? 'ok');
}

function limpar(...ids) {
    for (const id of ids) {
        $(id).hidden = true;
    }
}

// When the service goes away, or the browser stands in the way, results obtained before no longer
// describe what the page can do now.
function marcarEstado(valor) {
    estado.dataset.estado = valor;
    estado.textContent = { ok: 'Serviço conectado', bloqueado: 'Bloqueado pelo navegador' }[valor] ?? 'Serviço indisponível';
    if (valor !== 'ok') {
        limpar('resultado-desafio', 'resultado-pdf');
    }
}

function serialEscolhido() {
    return corpoTabela.querySelector('input[name="certificado"]:checked')?.value ?? null;
}

function atualizarBotoes() {
    const escolhido = serialEscolhido() !== null;
    formDesafio.querySelector('button').disabled = !escolhido;
    formPdf.querySelector('button').disabled = !escolhido;
}

function linhaVazia(texto) {
    const tr = corpoTabela.insertRow();
    tr.className = 'vazio';
    const td = tr.insertCell();
    td.colSpan = 5;
    td.textContent = texto;
}

async function carregarCertificados() {
    limpar('erro-certificados');
    const anterior = serialEscolhido();
    try {
        const certificados = await listarCertificados();
        marcarEstado('ok');
        corpoTabela.replaceChildren();
        if (certificados.length === 0) {
            linhaVazia('Nenhum certificado com nome e documento foi encontrado.');
        }
        certificados.forEach((c, i) => {
            const tr = corpoTabela.insertRow();
            const radio = document.createElement('input');
            radio.type = 'radio';
            radio.name = 'certificado';
            radio.value = c.serial;
            radio.id = `cert-${i}`;
            radio.checked = c.serial === anterior || (anterior === null && i === 0);
            radio.setAttribute('aria-label', `Usar o certificado de ${c.nome}`);
            tr.insertCell().append(radio);
            for (const valor of [c.nome, c.documento, c.validade, c.serial]) {
                const td = tr.insertCell();
                const label = document.createElement('label');
                label.htmlFor = radio.id;
                label.textContent = valor;
                td.append(label);
            }
            tr.cells[4].classList.add('serial');
        });
    } catch (erro) {
        corpoTabela.replaceChildren();
        linhaVazia('Sem certificados para mostrar.');
        mostrarErro('erro-certificados', erro);
    }
    atualizarBotoes();
}

async function ocupado(form, trabalho) {
    const botao = form.querySelector('button');
    const texto = botao.textContent;
    botao.disabled = true;
    botao.textContent = 'Aguarde…';
    form.setAttribute('aria-busy', 'true');
    try {
        await trabalho();
    } finally {
        botao.textContent = texto;
        form.removeAttribute('aria-busy');
        atualizarBotoes();
    }
}

formDesafio.addEventListener('submit', (evento) => {
    evento.preventDefault();
    limpar('erro-desafio', 'resultado-desafio');
    return ocupado(formDesafio, async () => {
        try {
            const { assinatura } = await assinarDesafio(serialEscolhido(), $('desafio').value);
            $('assinatura').value = assinatura;
            $('resultado-desafio').hidden = false;
            marcarEstado('ok');
        } catch (erro) {
            mostrarErro('erro-desafio', erro);
        }
    });
});

formPdf.addEventListener('submit', (evento) => {
    evento.preventDefault();
    limpar('erro-pdf', 'resultado-pdf');
    const arquivo = $('arquivo').files[0];
    if (!arquivo) {
        $('erro-pdf').textContent = 'Escolha primeiro um arquivo PDF.';
        $('erro-pdf').hidden = false;
        return undefined;
    }
    return ocupado(formPdf, async () => {
        try {
            const perfil = $('perfil').value || undefined;
            const aparencia = $('selo').checked ? { pagina: Number($('pagina').value) } : undefined;
            const assinado = await assinarPdf(serialEscolhido(), arquivo, { perfil, aparencia });
            if (urlAssinado) {
                URL.revokeObjectURL(urlAssinado);
            }
            urlAssinado = URL.createObjectURL(assinado);
            const baixar = $('baixar');
            baixar.href = urlAssinado;
            baixar.download = arquivo.name.replace(/(\.pdf)?$/i, '-assinado.pdf');
            $('resultado-pdf').hidden = false;
            marcarEstado('ok');
        } catch (erro) {
            mostrarErro('erro-pdf', erro);
        }
    });
});

corpoTabela.addEventListener('change', atualizarBotoes);
$('atualizar').addEventListener('click', carregarCertificados);
$('desafio').value = `Entrar no site em ${new Date().toLocaleString('pt-BR')} — ${crypto.getRandomValues(new Uint32Array(1))[0].toString(16)}`;
carregarCertificados();
