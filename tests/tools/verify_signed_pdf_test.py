#!/usr/bin/env python3
"""Tests of tests/tools/verify-signed-pdf on small signed PDF files made here.

The files are written by hand (classic cross-reference tables, exact offsets) and signed with
`openssl cms` under a throwaway self-signed certificate, so that nothing here depends on the
service's own signing code.
"""
import re
import subprocess
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).resolve().parent / 'verify-signed-pdf'
CONTENTS_SIZE = 8192  # bytes of room for the DER container; the hex string is twice as long
RANGE_WIDTH = 40      # characters between the brackets of /ByteRange, padded with spaces
TEXT = b'BT /F1 12 Tf 20 100 Td (assinado) Tj ET\n'


def stream(data):
    return b'<< /Length %d >>\nstream\n' % len(data) + data + b'\nendstream'


def signature_dictionary():
    return (b'<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached'
            b' /M (D:20240101120000Z) /ByteRange [' + b' ' * RANGE_WIDTH + b']'
            b' /Contents <' + b'0' * (2 * CONTENTS_SIZE) + b'> >>')


def field(name, value):
    return (b'<< /Type /Annot /Subtype /Widget /FT /Sig /T (%s) /Rect [0 0 0 0] /F 132'
            b' /P 3 0 R /V %d 0 R >>' % (name, value))


def catalog(fields):
    refs = b' '.join(b'%d 0 R' % n for n in fields)
    return b'<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [%s] /SigFlags 3 >> >>' % refs


def page(fields):
    refs = b' '.join(b'%d 0 R' % n for n in fields)
    return (b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R'
            b' /Resources << /Font << /F1 7 0 R >> >> /Annots [%s] >>' % refs)


def objects_and_xref(out, objects):
    """Appends `objects` ({number: body}) to `out` and returns their cross-reference subsections."""
    offsets = {}
    for number, body in sorted(objects.items()):
        offsets[number] = len(out)
        out += b'%d 0 obj\n' % number + body + b'\nendobj\n'
    table = b''
    for number, offset in offsets.items():
        table += b'%d 1\n%010d 00000 n \n' % (number, offset)
    return table


def unsigned_document():
    """One page, signature field 5 whose value is the empty signature dictionary 6."""
    out = bytearray(b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n')
    objects = {1: catalog([5]), 2: b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>', 3: page([5]),
               4: stream(TEXT), 5: field(b'Sig1', 6), 6: signature_dictionary(),
               7: b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'}
    objects_and_xref(out, objects)
    xref = len(out)
    out += b'xref\n0 8\n0000000000 65535 f \n'
    for match in re.finditer(rb'(?m)^\d+ 0 obj$', bytes(out)):
        out += b'%010d 00000 n \n' % match.start()
    out += b'trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % xref
    return out


def shift_xref_entry(pdf, number):
    """Moves object `number`'s entry in the last cross-reference table one byte off its object."""
    at = pdf.rindex(b'\nxref\n') + len(b'\nxref\n')
    while True:
        line_end = pdf.index(b'\n', at)
        first, count = map(int, pdf[at:line_end].split())
        at = line_end + 1
        if first <= number < first + count:
            at += 20 * (number - first)  # entries are 20 bytes long
            pdf[at:at + 10] = b'%010d' % (int(pdf[at:at + 10]) + 1)
            return pdf
        at += 20 * count


def second_signature_update(pdf):
    """`pdf` followed by an incremental update adding signature field 8 with value 9."""
    prev = int(pdf[pdf.rindex(b'startxref') + 9:].split()[0])
    out = bytearray(pdf)
    table = objects_and_xref(out, {1: catalog([5, 8]), 3: page([5, 8]),
                                   8: field(b'Sig2', 9), 9: signature_dictionary()})
    xref = len(out)
    out += b'xref\n0 1\n0000000000 65535 f \n' + table
    out += b'trailer\n<< /Size 10 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n' % (prev, xref)
    return out


class Signer:
    """A throwaway RSA key and self-signed certificate in `folder`."""

    def __init__(self, folder, name):
        self.key = folder / (name + '.key')
        self.pem = folder / (name + '.pem')
        self.der = folder / (name + '.der')
        self.folder = folder
        openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '30', '-subj', '/CN=' + name,
                '-keyout', self.key, '-out', self.pem)
        openssl('x509', '-in', self.pem, '-outform', 'DER', '-out', self.der)

    def cms(self, covered):
        content = self.folder / 'covered.bin'
        content.write_bytes(covered)
        return openssl('cms', '-sign', '-binary', '-outform', 'DER', '-nosmimecap', '-md', 'sha256',
                       '-in', content, '-signer', self.pem, '-inkey', self.key)


def openssl(*args):
    return subprocess.run(['openssl', *map(str, args)], check=True, capture_output=True,
                          timeout=60).stdout


def sign_last(pdf, signer, byte_range=None, container=None, corrupt_signature=False):
    """Fills the last empty signature dictionary of `pdf` (a bytearray) in place.

    `byte_range(start, end, length)` may replace the honest range, given the offsets of the `<`
    and just past the `>` of the placeholder; `container` may replace the CMS produced by `signer`;
    `corrupt_signature` flips the last byte of the container, which ends with the signature value.
    """
    start = pdf.rindex(b'/Contents <' + b'0' * 16) + len(b'/Contents ')
    end = pdf.index(b'>', start) + 1
    a, b, c, d = (byte_range or (lambda s, e, n: (0, s, e, n - e)))(start, end, len(pdf))
    text = b'%d %d %d %d' % (a, b, c, d)
    slot = pdf.rindex(b'/ByteRange [', 0, start) + len(b'/ByteRange [')
    pdf[slot:slot + RANGE_WIDTH] = text.ljust(RANGE_WIDTH)
    der = container if container is not None else signer.cms(bytes(pdf[a:a + b] + pdf[c:c + d]))
    if corrupt_signature:
        der = der[:-1] + bytes([der[-1] ^ 0x01])
    pdf[start + 1:start + 1 + 2 * len(der)] = der.hex().encode()
    return pdf


def changed(pdf, old, new):
    """`pdf` with the one occurrence of `old` replaced by `new`, of the same length."""
    assert pdf.count(old) == 1 and len(old) == len(new)
    return pdf.replace(old, new)


def run_checker(*args):
    result = subprocess.run([str(CHECKER), *map(str, args)], capture_output=True,
                            text=True, timeout=120)
    return result.returncode, result.stdout.splitlines()


class VerifySignedPdfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        cls.alice = Signer(cls.dir, 'alice')
        cls.bob = Signer(cls.dir, 'bob')
        cls.one = sign_last(unsigned_document(), cls.alice)
        cls.two = sign_last(second_signature_update(cls.one), cls.bob)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def write(self, name, data):
        path = self.dir / (re.sub(r'\W+', '-', name) + '.pdf')
        path.write_bytes(bytes(data))
        return path

    def test_accepts_good_files(self):
        inherited = sign_last(second_signature_update(
            sign_last(shift_xref_entry(unsigned_document(), 7), self.alice)), self.bob)
        cases = [
            ('one signature', self.one, []),
            ('one signature, PEM certificate', self.one, [self.alice.pem]),
            ('one signature, DER certificate', self.one, [self.alice.der]),
            ('two signatures, certificate of the last signer', self.two, [self.bob.pem]),
            ('qpdf warning already in the revision before the last signature', inherited, []),
        ]
        for name, pdf, certificate in cases:
            with self.subTest(name):
                status, lines = run_checker(self.write(name, pdf), *certificate)
                self.assertEqual((status, len(lines)), (0, 1), lines)
                self.assertTrue(lines[0].startswith('PASS '), lines)

    def test_rejects_faults(self):
        alice, bob = self.alice, self.bob

        def with_range(byte_range):
            return sign_last(unsigned_document(), alice, byte_range=byte_range)

        def with_container(der):
            return sign_last(unsigned_document(), None, container=der)

        def then_bob(first):
            return sign_last(second_signature_update(first), bob)

        no_field = changed(changed(unsigned_document(), b'/Fields [5 0 R]', b'/Fields [     ]'),
                           b'/Annots [5 0 R]', b'/Annots [     ]')
        data_info = bytes.fromhex('300b06092a864886f70d010701')  # a ContentInfo of type data
        # (name, file, certificate, patterns that some FAIL line must match, text no line may hold)
        cases = [
            ('covered byte changed', changed(self.one, b'assinado', b'Assinado'), [],
             [r'signature 1 of 1: openssl cms -verify rejects',
              r'pdfsig: signature 1 of 1 .* not valid'],
             None),
            ('another expected certificate', self.one, [bob.pem],
             [r'signature 1 of 1: the signer certificate \(.*alice\) is not the given one'], None),
            ('bytes appended after the signed range', self.one + b'%%EOF\n', [],
             [r'covers up to byte \d+, not the whole file', r'not reported as "Total document signed"'],
             None),
            ('contents a ContentInfo of type data', with_container(data_info), [],
             [r'/Contents is not a CMS SignedData: content type 1.2.840.113549.1.7.1'], None),
            ('contents never filled', with_container(b''), [],
             [r'/Contents is not a CMS SignedData: only zeros'], None),
            ('gap starts inside the hex string', with_range(lambda s, e, n: (0, s + 1, e, n - e)), [],
             [r'gap that is not exactly one <hex> string'], None),
            ('range does not start at 0', with_range(lambda s, e, n: (9, s - 9, e, n - e)), [],
             [r'does not start at 0'], 'gap'),
            ('earlier signature ending inside its revision',
             then_bob(with_range(lambda s, e, n: (0, s, e, n - e - 10))), [],
             [r'signature 1 of 2: .* ends at byte \d+, not at the end of an earlier revision'],
             'signature 2'),
            ('first of two signatures broken',
             then_bob(sign_last(unsigned_document(), alice, corrupt_signature=True)), [bob.pem],
             [r'signature 1 of 2: openssl cms -verify rejects',
              r'pdfsig: signature 1 of 2 .* not valid'],
             'signature 2 of 2'),
            ('signature field missing from the form', sign_last(no_field, alice), [],
             [r'pdfsig lists 0 signatures, the file has 1', r'pdfsig does not list signature 1 of 1'],
             None),
            ('qpdf warning in a single revision',
             sign_last(shift_xref_entry(unsigned_document(), 7), alice), [],
             [r'qpdf --check warns: WARNING: FILE'], None),
            ('qpdf warning added by the last update',
             sign_last(shift_xref_entry(second_signature_update(self.one), 8), bob), [],
             [r'qpdf --check warns: WARNING: FILE'], 'signature'),
        ]
        for name, pdf, certificate, patterns, absent in cases:
            with self.subTest(name):
                status, lines = run_checker(self.write(name, pdf), *certificate)
                self.assertEqual(status, 1, lines)
                self.assertTrue(lines and all(line.startswith('FAIL ') for line in lines), lines)
                for pattern in patterns:
                    self.assertTrue(any(re.search(pattern, line) for line in lines), (pattern, lines))
                if absent:
                    self.assertFalse([line for line in lines if absent in line], lines)

    def test_bad_usage_exits_2(self):
        cases = [
            ('no arguments', []),
            ('too many arguments', [self.write('one', self.one), self.alice.pem, self.bob.pem]),
            ('missing file', [self.dir / 'missing.pdf']),
            ('certificate that is none', [self.write('one', self.one), self.write('not-a-cert', b'x')]),
        ]
        for name, args in cases:
            with self.subTest(name):
                status, lines = run_checker(*args)
                self.assertEqual(status, 2, lines)


if __name__ == '__main__':
    unittest.main()
