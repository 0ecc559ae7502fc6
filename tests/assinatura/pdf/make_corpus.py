#!/usr/bin/env python3
"""make_corpus.py OUT_DIR: writes the PDF files the signing tests work on, and a signer.

Hand-made files get an exact classic cross-reference table from this script; qpdf turns some of
them into the other shapes (object streams with a cross-reference stream, linearized, encrypted).
"""
import os
import subprocess
import sys

FONT = b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'
TEXT = b'BT /F1 12 Tf 20 100 Td (chancela) Tj ET\n'


def stream(data):
    return b'<< /Length %d >>\nstream\n' % len(data) + data + b'\nendstream'


def build(objects, root=1, info=None):
    """A PDF 1.7 file whose objects 1..n are `objects`, with a classic xref table."""
    out = bytearray(b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n')
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % number + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    for offset in offsets:
        out += b'%010d 00000 n \n' % offset
    out += b'trailer\n<< /Size %d /Root %d 0 R' % (len(objects) + 1, root)
    if info:
        out += b' /Info %d 0 R' % info
    out += b' /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>] >>\n'
    out += b'startxref\n%d\n%%%%EOF\n' % xref
    return bytes(out)


def append_update(pdf, number, body, root=1, info=None):
    """`pdf` followed by an incremental update that replaces object `number` with `body`."""
    prev = int(pdf[pdf.rindex(b'startxref') + 9:].split()[0])
    size = int(pdf[pdf.rindex(b'/Size') + 5:].split()[0])
    out = bytearray(pdf)
    offset = len(out)
    out += b'%d 0 obj\n' % number + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n%d 1\n%010d 00000 n \n' % (number, offset)
    out += b'trailer\n<< /Size %d /Root %d 0 R' % (size, root)
    if info:
        out += b' /Info %d 0 R' % info
    out += b' /Prev %d >>\nstartxref\n%d\n%%%%EOF\n' % (prev, xref)
    return bytes(out)


def document(catalog_extra=b'', page_extra=b'', content=TEXT, extra=()):
    """Catalog 1, pages 2, page 3, content 4, font 5, info 6, then `extra` from 7 on."""
    return [
        b'<< /Type /Catalog /Pages 2 0 R' + catalog_extra + b' >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R'
        b' /Resources << /Font << /F1 5 0 R >> >>' + page_extra + b' >>',
        stream(content),
        FONT,
        b'<< /Producer (chancela tests) /Title (Documento de teste) >>',
        *extra,
    ]


def pages(*page_extras, pages_extra=b' /MediaBox [0 0 595 842]', catalog_extra=b'', extra=()):
    """Catalog 1, pages 2, content 3, font 4, info 5, one page from 6 on for each of
    `page_extras` (the page's own keys), then `extra`. The media box and the resources are the
    Pages node's, which its pages inherit unless they name their own."""
    first = 6 + len(extra)
    kids = b' '.join(b'%d 0 R' % (first + i) for i in range(len(page_extras)))
    return [
        b'<< /Type /Catalog /Pages 2 0 R' + catalog_extra + b' >>',
        b'<< /Type /Pages /Kids [' + kids + b'] /Count %d' % len(page_extras) + pages_extra +
        b' /Resources << /Font << /F1 4 0 R >> >> >>',
        stream(TEXT),
        FONT,
        b'<< /Producer (chancela tests) /Title (Documento de teste) >>',
        *extra,
        *[b'<< /Type /Page /Parent 2 0 R /Contents 3 0 R' + e + b' >>' for e in page_extras],
    ]


XMP_PDF_A = (b'<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">'
             b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description'
             b' rdf:about="" xmlns:pdfaid="http://www.aiim.org/pdfa/ns/id/"><pdfaid:part>2'
             b'</pdfaid:part><pdfaid:conformance>B</pdfaid:conformance></rdf:Description></rdf:RDF>'
             b'</x:xmpmeta><?xpacket end="w"?>')


def text_field(name, y):
    return (b'<< /Type /Annot /Subtype /Widget /FT /Tx /T (%s) /Rect [20 %d 180 %d] /P 3 0 R'
            b' /DA (/Helv 10 Tf 0 g) /V (%s) >>' % (name, y, y + 20, name))


def hand_made():
    fields = [text_field(b'Nome', 150), text_field(b'Data', 120)]
    annots = b' /Annots [8 0 R 9 0 R]'
    form = b' /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >>'
    zeros = b'0' * 20000
    minimal = build(document(), info=6)
    return {
        'minimal.pdf': minimal,
        # AcroForm object 7 listing two fields 8 and 9.
        'form-fields.pdf': build(document(b' /AcroForm 7 0 R', annots, extra=[
            b'<< /Fields [8 0 R 9 0 R]' + form + b' /SigFlags 0 >>', *fields]), info=6),
        # The AcroForm dictionary held directly in the catalog.
        'form-in-catalog.pdf': build(document(b' /AcroForm << /Fields [8 0 R 9 0 R]' + form + b' >>',
                                              annots, extra=[b'null', *fields]), info=6),
        # Fields held in an array object of its own (10).
        'fields-reference.pdf': build(document(b' /AcroForm 7 0 R', annots, extra=[
            b'<< /Fields 10 0 R' + form + b' >>', *fields, b'[8 0 R 9 0 R]']), info=6),
        # An AcroForm reference to an object the file does not have.
        'dangling-form.pdf': build(document(b' /AcroForm 40 0 R'), info=6),
        # The page's content is a reference past /Size: readers take it for null, so its number
        # is not free for a new object.
        'dangling-contents.pdf': build([o.replace(b'/Contents 4 0 R', b'/Contents 9 0 R')
                                        for o in document()], info=6),
        # A signed "Signature1" that hangs only from the page's /Annots: no AcroForm lists it.
        'signature-in-annots.pdf': build(document(page_extra=b' /Annots [7 0 R]', extra=[
            b'<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [0 0 0 0] /P 3 0 R >>']),
            info=6),
        # A field after the end of the file that no cross-reference section lists: a reader that
        # rebuilds the table would find it.
        'field-outside-xref.pdf': minimal + b'7 0 obj\n<< /FT /Sig /T (Signature1) >>\nendobj\n',
        # Object 3's entry leads to an object that calls itself 9: only a rebuilt table reads it.
        'damaged-xref.pdf': minimal.replace(b'3 0 obj', b'9 0 obj', 1),
        # Object 5's entry says offset 0, where the header stands.
        'xref-entry-at-zero.pdf': minimal.replace(b'0000000337 00000 n', b'0000000000 00000 n', 1),
        # Damage inside an object that leaves the table sound: a key given twice.
        'duplicated-key.pdf': build(document(page_extra=b' /Rotate 0 /Rotate 90'), info=6),
        # Long runs of "0" in an uncompressed content stream, bare and as a hexadecimal string.
        'zeros-in-content.pdf': build(document(content=b'%' + zeros + b'\n%<' + zeros + b'>\n' + TEXT),
                                      info=6),
        # Pages for the visible seal: A4 pages turned by /Rotate, pages that inherit their
        # media box (not at the origin) and their turn, several pages of several sizes, an
        # /Annots array that is an object of its own, and a file that says it is PDF/A.
        'rotated-90.pdf': build(pages(b' /Rotate 90'), info=5),
        'rotated-180.pdf': build(pages(b' /Rotate 180'), info=5),
        'rotated-270.pdf': build(pages(b' /Rotate 270'), info=5),
        'inherited.pdf': build(pages(b'', pages_extra=b' /MediaBox [50 50 662 842] /Rotate 90'),
                               info=5),
        'three-pages.pdf': build(pages(b'', b' /MediaBox [0 0 300 400]', b''), info=5),
        'annots-object.pdf': build(pages(b' /Annots 6 0 R', extra=[
            b'[7 0 R]',
            b'<< /Type /Annot /Subtype /Text /Rect [20 700 40 720] /Contents (Nota) /P 8 0 R >>']),
            info=5),
        'pdf-a.pdf': build(pages(b'', catalog_extra=b' /Metadata 6 0 R', extra=[
            b'<< /Type /Metadata /Subtype /XML /Length %d >>\nstream\n' % len(XMP_PDF_A) + XMP_PDF_A +
            b'\nendstream']), info=5),
        # An earlier incremental update that changed the document information.
        'incremental.pdf': append_update(minimal, 6, b'<< /Producer (chancela tests) /Title (Revisto) >>',
                                         info=6),
    }


def qpdf(args, source, target):
    result = subprocess.run(['qpdf', *args, source, target], capture_output=True)
    if result.returncode not in (0, 3):
        sys.exit('qpdf %s: %s' % (' '.join(args), result.stderr.decode()))


def signer(out):
    """A self-signed CA certificate (so that pdfsig trusts it) and its RSA key, PEM."""
    result = subprocess.run(
        ['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '3650',
         '-subj', '/CN=FULANO DE TAL:12345678909', '-set_serial', '0x4a3f01',
         '-addext', 'basicConstraints=critical,CA:TRUE',
         '-addext', 'keyUsage=critical,digitalSignature,nonRepudiation,keyCertSign',
         '-keyout', os.path.join(out, 'signer.key'), '-out', os.path.join(out, 'signer.pem')],
        capture_output=True)
    if result.returncode != 0:
        sys.exit('openssl req: %s' % result.stderr.decode())


def certified(out, permission):
    """A document certified by the signer: catalog 1 names the signature dictionary 9 in /Perms
    /DocMDP, whose /Reference holds one DocMDP reference with `permission` (the /P entry, or
    nothing) in its /TransformParams. Its one signature, field 8 of AcroForm 7, is a detached CMS
    that openssl makes over the /ByteRange, as the certifying application would."""
    reference = (b'<< /Type /SigRef /TransformMethod /DocMDP /TransformParams'
                 b' << /Type /TransformParams' + permission + b' /V /1.2 >> >>')
    placeholder = b'0' * 8192
    pdf = build(document(b' /AcroForm 7 0 R /Perms << /DocMDP 9 0 R >>', b' /Annots [8 0 R]', extra=[
        b'<< /Fields [8 0 R] /SigFlags 3 >>',
        b'<< /Type /Annot /Subtype /Widget /FT /Sig /T (Certificacao) /Rect [0 0 0 0] /P 3 0 R'
        b' /V 9 0 R >>',
        b'<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached'
        b" /M (D:20250101120000+00'00') /Reference [" + reference + b']'
        b' /ByteRange [0 0000000000 0000000000 0000000000] /Contents <' + placeholder + b'> >>']),
        info=6)
    gap = pdf.index(b'<' + placeholder)
    end = gap + len(placeholder) + 2
    byte_range = b'[0 %d %d %d]' % (gap, end, len(pdf) - end)
    pdf = pdf.replace(b'[0 0000000000 0000000000 0000000000]', byte_range.ljust(36), 1)
    covered, container = os.path.join(out, 'covered.bin'), os.path.join(out, 'container.der')
    with open(covered, 'wb') as f:
        f.write(pdf[:gap] + pdf[end:])
    result = subprocess.run(
        ['openssl', 'cms', '-sign', '-binary', '-md', 'sha256', '-outform', 'DER',
         '-signer', os.path.join(out, 'signer.pem'), '-inkey', os.path.join(out, 'signer.key'),
         '-in', covered, '-out', container], capture_output=True)
    if result.returncode != 0:
        sys.exit('openssl cms: %s' % result.stderr.decode())
    with open(container, 'rb') as f:
        signature = f.read().hex().encode()
    os.remove(covered)
    os.remove(container)
    return pdf[:gap + 1] + signature.ljust(len(placeholder), b'0') + pdf[end - 1:]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    signer(out)
    # Certified documents: permission 1 allows no change, 2 and 3 (and a missing /P, which is 2)
    # allow a new signature.
    for name, permission in {'certified-p1.pdf': b' /P 1', 'certified-p2.pdf': b' /P 2',
                             'certified-p3.pdf': b' /P 3', 'certified-no-p.pdf': b''}.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(certified(out, permission))
    for name, data in hand_made().items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    forms = os.path.join(out, 'form-fields.pdf')
    derived = {
        'object-streams.pdf': ['--object-streams=generate'],
        'linearized.pdf': ['--linearize'],
        'encrypted-aes256.pdf': ['--encrypt', '', 'dono', '256', '--'],
        'encrypted-aes128.pdf': ['--encrypt', '', 'dono', '128', '--use-aes=y', '--'],
        'encrypted-rc4.pdf': ['--allow-weak-crypto', '--encrypt', '', 'dono', '128', '--use-aes=n', '--'],
    }
    for name, args in derived.items():
        qpdf(args, forms, os.path.join(out, name))
    # The certification and its permission inside an object stream, out of sight of the bytes.
    qpdf(['--object-streams=generate'], os.path.join(out, 'certified-p1.pdf'),
         os.path.join(out, 'certified-p1-object-streams.pdf'))
    # Opens only with a user password, which the service never has.
    qpdf(['--encrypt', 'senha', 'dono', '256', '--'], forms, os.path.join(out, 'user-password.pdf'))


if __name__ == '__main__':
    main()
