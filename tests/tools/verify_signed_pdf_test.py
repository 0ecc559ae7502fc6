#!/usr/bin/env python3
"""Tests of tests/tools/verify-signed-pdf on small signed PDF files made here.

The files are written by hand (classic cross-reference tables, exact offsets) and signed with
`openssl cms` under a throwaway self-signed certificate, so that nothing here depends on the
service's own signing code. The CAdES containers of the profiles are put together here from the
pieces `openssl cms -sign -cades` makes, their signed attributes signed again with `openssl dgst`,
their time-stamps made by a throwaway authority with `openssl ts -reply`.
"""
import hashlib
import re
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace

CHECKER = Path(__file__).resolve().parent / 'verify-signed-pdf'
CONTENTS_SIZE = 8192  # bytes of room for the DER container; the hex string is twice as long
RANGE_WIDTH = 40      # characters between the brackets of /ByteRange, padded with spaces
TEXT = b'BT /F1 12 Tf 20 100 Td (assinado) Tj ET\n'


def stream(data):
    return b'<< /Length %d >>\nstream\n' % len(data) + data + b'\nendstream'


def signature_dictionary(sub_filter=b'/adbe.pkcs7.detached', entries=b'/M (D:20240101120000Z)'):
    return (b'<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter ' + sub_filter + b' ' + entries +
            b' /ByteRange [' + b' ' * RANGE_WIDTH + b']'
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


def unsigned_document(dictionary=None):
    """One page, signature field 5 whose value is the empty signature dictionary 6."""
    out = bytearray(b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n')
    objects = {1: catalog([5]), 2: b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>', 3: page([5]),
               4: stream(TEXT), 5: field(b'Sig1', 6), 6: dictionary or signature_dictionary(),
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


def second_signature_update(pdf, dictionary=None):
    """`pdf` followed by an incremental update adding signature field 8 with value 9."""
    prev = int(pdf[pdf.rindex(b'startxref') + 9:].split()[0])
    out = bytearray(pdf)
    table = objects_and_xref(out, {1: catalog([5, 8]), 3: page([5, 8]), 8: field(b'Sig2', 9),
                                   9: dictionary or signature_dictionary()})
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

    def cms(self, covered, *options):
        content = self.folder / 'covered.bin'
        content.write_bytes(covered)
        return openssl('cms', '-sign', '-binary', '-outform', 'DER', '-nosmimecap', '-md', 'sha256',
                       '-in', content, '-signer', self.pem, '-inkey', self.key, *options)

    def sign(self, data):
        """A SHA-256 RSA signature of `data`."""
        message = self.folder / 'to-sign.bin'
        message.write_bytes(data)
        return openssl('dgst', '-sha256', '-sign', self.key, message)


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


# --- CAdES containers, assembled here from the pieces `openssl cms -sign -cades` makes ---

CADES = b'/ETSI.CAdES.detached'
SHA256_ALGORITHM = bytes.fromhex('300b0609608648016503040201')  # parameters absent
SHA256_ALGORITHM_NULL = bytes.fromhex('300d06096086480165030402010500')
# ICP-Brasil's AD-RT v1.3 signature-policy-identifier attribute, as its verifier takes it.
AD_RT_POLICY = bytes.fromhex(
    '30819A060B2A864886F70D010910020F31818A3081870608604C0107010C0103302F300B06096086480165030402'
    '01042021D6E8D9F85E5626DC71307337A7CABD6FFEF8D085038746775CF0CE6BA4D3B5304A3048060B2A864886F7'
    '0D01091005011639687474703A2F2F706F6C6974696361732E69637062726173696C2E676F762E62722F50415F50'
    '416445535F41445F52545F76315F332E646572')
AD_RT_HASH = bytes.fromhex('21d6e8d9f85e5626dc71307337a7cabd6ffef8d085038746775cf0ce6ba4d3b5')
AD_RB_HASH = bytes.fromhex('23e4be4b9b362172e4ebb0e72b86a133ece5aad843d8651c6e38a0ba3f08fc60')
POLICY_URI = b'http://politicas.icpbrasil.gov.br/PA_PAdES_AD_%s_v1_3.der'
NAMES = {  # the attribute types openssl writes, by the DER of their OID
    '06092a864886f70d010903': 'content-type', '06092a864886f70d010904': 'message-digest',
    '06092a864886f70d010905': 'signing-time',
    '060b2a864886f70d010910022f': 'signing-certificate-v2',
}
SIGNED_DATA = bytes.fromhex('06092a864886f70d010702')
SIGNATURE_POLICY = bytes.fromhex('060b2a864886f70d010910020f')
SIGNATURE_TIME_STAMP = bytes.fromhex('060b2a864886f70d010910020e')
SIGNING_CERTIFICATE_V2 = bytes.fromhex('060b2a864886f70d010910022f')
SP_URI = bytes.fromhex('060b2a864886f70d0109100501')


def der(tag, *contents):
    body = b''.join(contents)
    if len(body) < 0x80:
        return bytes([tag, len(body)]) + body
    length = len(body).to_bytes((len(body).bit_length() + 7) // 8, 'big')
    return bytes([tag, 0x80 | len(length)]) + length + body


def elements(data):
    """The DER elements one after another in `data` (low tag numbers, definite lengths)."""
    found, at = [], 0
    while at < len(data):
        start, length, at = at, data[at + 1], at + 2
        if length & 0x80:
            count = length & 0x7f
            length, at = int.from_bytes(data[at:at + count], 'big'), at + count
        found.append(data[start:at + length])
        at += length
    return found


def body(element):
    """The contents of one DER element."""
    return element[2 + (element[1] & 0x7f if element[1] & 0x80 else 0):]


def inner(element, *path):
    """The element reached from `element` by taking, at each step, the n-th one it holds."""
    for n in path:
        element = elements(body(element))[n]
    return element


def policy_attribute(policy=b'\x0c', algorithm=SHA256_ALGORITHM, digest=AD_RT_HASH,
                     uri=POLICY_URI % b'RT'):
    """A signature-policy-identifier attribute naming 2.16.76.1.7.1.`policy`.1.3 (11 for
    AD-RB, 12 for AD-RT); by default AD-RT's."""
    policy_id = bytes.fromhex('0608604c010701') + policy + bytes.fromhex('0103')
    qualifier = der(0x30, SP_URI, der(0x16, uri))
    return der(0x30, SIGNATURE_POLICY, der(0x31, der(0x30, policy_id, der(0x30, algorithm,
                                                                        der(0x04, digest)),
                                                     der(0x30, qualifier))))


AD_RB_POLICY = policy_attribute(b'\x0b', digest=AD_RB_HASH, uri=POLICY_URI % b'RB')


def signing_certificate(cert_hash, issuer_serial, algorithm=b''):
    """A signing-certificate-v2 attribute of one ESSCertIDv2."""
    cert_id = der(0x30, algorithm, der(0x04, cert_hash), issuer_serial)
    return der(0x30, SIGNING_CERTIFICATE_V2, der(0x31, der(0x30, der(0x30, cert_id))))


def time_stamp_attribute(token):
    return der(0x30, SIGNATURE_TIME_STAMP, der(0x31, token))


def sha256(data):
    return hashlib.sha256(data).digest()


class TimeStampAuthority:
    """A root and a time-stamping authority under it, answering with `openssl ts -reply`."""

    def __init__(self, folder):
        self.folder = folder
        ec = ('-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes')
        self.root = folder / 'tsa-root.pem'
        openssl('req', '-x509', *ec, '-days', '30', '-subj', '/CN=tsa root',
                '-addext', 'basicConstraints=critical,CA:TRUE',
                '-addext', 'keyUsage=critical,keyCertSign', '-keyout', folder / 'tsa-root.key',
                '-out', self.root)
        openssl('req', '-new', *ec, '-subj', '/CN=tsa', '-keyout', folder / 'tsa.key',
                '-out', folder / 'tsa.csr')
        (folder / 'tsa.ext').write_text('extendedKeyUsage = critical, timeStamping\n'
                                        'keyUsage = critical, digitalSignature\n')
        openssl('x509', '-req', '-in', folder / 'tsa.csr', '-CA', self.root,
                '-CAkey', folder / 'tsa-root.key', '-set_serial', '2', '-days', '30',
                '-extfile', folder / 'tsa.ext', '-out', folder / 'tsa.pem')
        (folder / 'tsa-serial').write_text('01\n')
        self.config = folder / 'tsa.cnf'
        self.config.write_text(
            '[tsa]\ndefault_tsa = here\n[here]\nserial = %s\nsigner_cert = %s\nsigner_key = %s\n'
            'signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.1\ndigests = sha256\n'
            'ess_cert_id_alg = sha256\n'
            % (folder / 'tsa-serial', folder / 'tsa.pem', folder / 'tsa.key'))

    def stamp(self, digest):
        """A time-stamp token (a DER ContentInfo) over the SHA-256 `digest`."""
        query = self.folder / 'query.tsq'  # version 1, the imprint, certReq TRUE
        query.write_bytes(der(0x30, der(0x02, b'\x01'),
                              der(0x30, SHA256_ALGORITHM, der(0x04, digest)), der(0x01, b'\xff')))
        return openssl('ts', '-reply', '-config', self.config, '-queryfile', query, '-token_out')


class Cades:
    """Signs as `openssl cms -sign -cades` does, then remakes the SignerInfo: its signed
    attributes without signing-time, with `policy` when given, then `edit` ({name: attribute}
    -> same) and in the order `order` gives; its signature over them; its unsigned attributes
    `unsigned(signature value, covered bytes)`."""

    def __init__(self, signer, policy=None, edit=None, order=sorted, unsigned=None,
                 drop=('signing-time',), digest_algorithm=None):
        self.signer, self.policy, self.edit, self.order = signer, policy, edit, order
        self.unsigned = unsigned or (lambda signature, covered: [])
        self.drop, self.digest_algorithm = drop, digest_algorithm

    def cms(self, covered):
        made = self.signer.cms(covered, '-cades')
        version, algorithms, content, certificates, signer_infos = elements(body(inner(made, 1, 0)))
        si_version, sid, digest_algorithm, signed, signature_algorithm, _ = elements(
            body(inner(signer_infos, 0)))
        attributes = {NAMES[inner(a, 0).hex()]: a for a in elements(body(signed))}
        for name in self.drop:
            del attributes[name]
        if self.digest_algorithm:
            digest_algorithm, algorithms = self.digest_algorithm, der(0x31, self.digest_algorithm)
        if self.policy:
            attributes['signature-policy-identifier'] = self.policy
        if self.edit:
            attributes = self.edit(attributes)
        ordered = self.order(attributes.values())
        signature = self.signer.sign(der(0x31, *ordered))
        unsigned = self.unsigned(signature, covered)
        signer_info = der(0x30, si_version, sid, digest_algorithm, der(0xa0, *ordered),
                          signature_algorithm, der(0x04, signature),
                          der(0xa1, *unsigned) if unsigned else b'')
        return der(0x30, SIGNED_DATA, der(0xa0, der(0x30, version, algorithms, content,
                                                    certificates, der(0x31, signer_info))))


def run_checker(*args):
    result = subprocess.run([str(CHECKER), *map(str, args)], capture_output=True,
                            text=True, timeout=120)
    return result.returncode, result.stdout.splitlines()


def run_checkers(argument_lists):
    """run_checker's results for each list of arguments, two runs at a time."""
    with ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(lambda args: run_checker(*args), argument_lists))


class VerifySignedPdfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        cls.alice = Signer(cls.dir, 'alice')
        cls.bob = Signer(cls.dir, 'bob')
        cls.one = sign_last(unsigned_document(), cls.alice)
        cls.two = sign_last(second_signature_update(cls.one), cls.bob)
        cls.tsa = TimeStampAuthority(cls.dir)
        assert policy_attribute() == AD_RT_POLICY  # the fixtures' policies are the real ones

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
        results = run_checkers([self.write(name, pdf), *certificate]
                               for name, pdf, certificate in cases)
        for (name, _, _), (status, lines) in zip(cases, results):
            with self.subTest(name):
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
        results = run_checkers([self.write(name, pdf), *certificate]
                               for name, pdf, certificate, *_ in cases)
        for (name, _, _, patterns, absent), (status, lines) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual(status, 1, lines)
                self.assertTrue(lines and all(line.startswith('FAIL ') for line in lines), lines)
                for pattern in patterns:
                    self.assertTrue(any(re.search(pattern, line) for line in lines), (pattern, lines))
                if absent:
                    self.assertFalse([line for line in lines if absent in line], lines)

    def stamped(self, digest_of=lambda signature, covered: signature):
        """Unsigned attributes of one time-stamp over the SHA-256 of `digest_of`'s bytes."""
        return lambda signature, covered: [
            time_stamp_attribute(self.tsa.stamp(sha256(digest_of(signature, covered))))]

    def cades_file(self, cades, entries=b'/M (D:20240101120000Z)', sub_filter=CADES):
        return sign_last(unsigned_document(signature_dictionary(sub_filter, entries)), cades)

    def test_profiles_accept_their_forms(self):
        alice, bob, root = self.alice, self.bob, self.tsa.root
        ad_rt = Cades(bob, AD_RT_POLICY, unsigned=self.stamped())
        no_attributes = SimpleNamespace(cms=lambda covered: alice.cms(covered, '-noattr'))
        # (name, file, profile, arguments before the file, after it)
        cases = [
            ('PAdES-B-B', self.cades_file(Cades(alice)), 'PAdES-B-B',
             ['--profile', 'PAdES-B-B'], []),
            ('PAdES-B-T, with a /Reason', self.cades_file(
                Cades(alice, unsigned=self.stamped()), b'/M (D:20240101120000Z) /Reason (ok)'),
             'PAdES-B-T', ['--profile', 'PAdES-B-T', '--tsa-ca', root], []),
            ('AD-RB', self.cades_file(Cades(alice, AD_RB_POLICY)), 'AD-RB',
             ['--profile=AD-RB'], []),
            ('AD-RT, with the signer certificate', self.cades_file(ad_rt), 'AD-RT',
             ['--tsa-ca=%s' % root], ['--profile', 'AD-RT', bob.pem]),
            ('AD-RT after a signature in the default form', sign_last(second_signature_update(
                self.one, signature_dictionary(CADES)), ad_rt), 'AD-RT',
             ['--profile', 'AD-RT', '--tsa-ca', root], []),
            ('default', sign_last(unsigned_document(), no_attributes), 'default',
             ['--profile', 'default'], [alice.der]),
        ]
        results = run_checkers([*before, self.write(name, pdf), *after]
                               for name, pdf, _, before, after in cases)
        for (name, _, profile, _, _), (status, lines) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual((status, len(lines)), (0, 1), lines)
                self.assertRegex(lines[0], r'^PASS .*; the last has the %s form' % profile)
                if profile in ('PAdES-B-T', 'AD-RT'):
                    self.assertRegex(lines[0], r'time-stamped at \d{4}-')

    def test_profiles_reject_faults(self):
        alice = self.alice

        def issuer_serial(signer):
            """openssl's issuerSerial for `signer`: ContentInfo, SignedData, SignerInfo, its
            signed attributes, signing-certificate-v2, its value, certs, the ESSCertIDv2."""
            signed = inner(signer.cms(b'x', '-cades'), 1, 0, 4, 0, 3)
            own = [a for a in elements(body(signed)) if inner(a, 0) == SIGNING_CERTIFICATE_V2][0]
            return inner(own, 1, 0, 0, 0, 1)

        alice_serial, bob_serial = issuer_serial(alice), issuer_serial(self.bob)
        alice_hash, other_hash = sha256(alice.der.read_bytes()), sha256(b'other')

        def ad_rt(policy=AD_RT_POLICY, unsigned=self.stamped(), **changes):
            return Cades(alice, policy, unsigned=unsigned, **changes)

        def certificate_id(*fields):
            return lambda attributes: {**attributes,
                                       'signing-certificate-v2': signing_certificate(*fields)}

        policy = r'signature-policy-identifier \(1\.2\.840\.113549\.1\.9\.16\.2\.15\)'
        extra = der(0x30, bytes.fromhex('060b2a864886f70d0109100215'), der(0x31, der(0x30)))
        # (name, file, profile, one pattern per FAIL line the checker must print, and no other)
        cases = [
            ('signing-time present', self.cades_file(ad_rt(drop=())), 'AD-RT',
             [r'has a signing-time \(1\.2\.840\.113549\.1\.9\.5\) signed attribute']),
            ('ESSCertIDv2 with a wrong hash', self.cades_file(ad_rt(
                edit=certificate_id(other_hash, alice_serial))), 'AD-RT',
             [r'certHash %s, not the SHA-256 of the signer certificate \(%s\)'
              % (other_hash.hex(), alice_hash.hex())]),
            ('ESSCertIDv2 with the default hashAlgorithm written', self.cades_file(ad_rt(
                edit=certificate_id(alice_hash, alice_serial, SHA256_ALGORITHM))), 'AD-RT',
             [r'ESSCertIDv2 hashAlgorithm \(300b0609608648016503040201\)']),
            ('ESSCertIDv2 with the issuerSerial of another certificate', self.cades_file(ad_rt(
                edit=certificate_id(alice_hash, bob_serial))), 'AD-RT',
             [r"issuerSerial whose issuer is not the signer's issuer \(Common Name: alice\)",
              r"has the serial \d+, not the signer's \d+"]),
            ('ESSCertIDv2 without issuerSerial', self.cades_file(ad_rt(
                edit=certificate_id(alice_hash, b''))), 'AD-RT', [r'has no issuerSerial']),
            ('hash of the policy file as the policy hash', self.cades_file(ad_rt(
                policy_attribute(digest=other_hash))), 'AD-RT',
             [r'%s has the sigPolicyHash %s, not 21d6e8d9' % (policy, other_hash.hex())]),
            ('https policy URI', self.cades_file(ad_rt(policy_attribute(
                uri=b'https://politicas.icpbrasil.gov.br/PA_PAdES_AD_RT_v1_3.der'))), 'AD-RT',
             [r'the SPuri https://politicas\.icpbrasil\.gov\.br/PA_PAdES_AD_RT_v1_3\.der,'
              r' not http://']),
            ('NULL parameters in the policy hash algorithm', self.cades_file(ad_rt(
                policy_attribute(algorithm=SHA256_ALGORITHM_NULL))), 'AD-RT',
             [r'the sigPolicyHash AlgorithmIdentifier 300d06096086480165030402010500, not'
              r' 300b0609608648016503040201']),
            ('AD-RB policy under AD-RT', self.cades_file(ad_rt(AD_RB_POLICY)), 'AD-RT',
             [r'sigPolicyId 2\.16\.76\.1\.7\.1\.11\.1\.3, not 2\.16\.76\.1\.7\.1\.12\.1\.3',
              r'the sigPolicyHash 23e4be4b\w+, not 21d6e8d9', r'the SPuri \S+_AD_RB_v1_3\.der']),
            ('no policy attribute', self.cades_file(ad_rt(None)), 'AD-RT',
             [r'has 0 %s signed attributes, not one' % policy]),
            ('PAdES-B-B with a policy and a time-stamp', self.cades_file(
                Cades(alice, AD_RB_POLICY, unsigned=self.stamped())), 'PAdES-B-B',
             [r'has a %s signed attribute \(PAdES-B-B\)' % policy,
              r'has unsigned attributes \(signature-time-stamp \(\S+\)\), PAdES-B-B none']),
            ('signed attributes out of DER order', self.cades_file(ad_rt(
                order=lambda attributes: sorted(attributes, reverse=True))), 'AD-RT',
             [r"signed attributes that are not DER: the attributes' SET OF is not in ascending"
              r" order"]),
            ('digest algorithms with NULL parameters', self.cades_file(ad_rt(
                digest_algorithm=SHA256_ALGORITHM_NULL)), 'AD-RT',
             [r'SignerInfo has the digestAlgorithm 300d06096086480165030402010500, not',
              r"SignedData's digestAlgorithms are \[300d06096086480165030402010500\], not"]),
            ('no time-stamp', self.cades_file(ad_rt(unsigned=lambda signature, covered: [])),
             'AD-RT', [r'has 0 signature-time-stamp \(\S+\) unsigned attributes, not one']),
            ('another unsigned attribute besides the time-stamp', self.cades_file(ad_rt(
                unsigned=lambda signature, covered: self.stamped()(signature, covered) + [extra])),
             'AD-RT', [r'has a 1\.2\.840\.113549\.1\.9\.16\.2\.21 unsigned attribute \(AD-RT\)']),
            ('time-stamp over the covered bytes', self.cades_file(ad_rt(
                unsigned=self.stamped(lambda signature, covered: covered))), 'AD-RT',
             [r"the time-stamp's messageImprint \(2\.16\.840\.1\.101\.3\.4\.2\.1 \w+\) is not the"
              r" SHA-256 of the signature value", r'openssl ts -verify rejects the time-stamp token']),
            ('ETSI signature in the default form', self.cades_file(Cades(alice)), 'default',
             [r'has /SubFilter /ETSI.CAdES.detached, not /SubFilter /adbe.pkcs7.detached \(default\)',
              r'has 3 signed attributes, the default form none']),
            ('adbe.pkcs7.detached under AD-RT', self.cades_file(
                ad_rt(), sub_filter=b'/adbe.pkcs7.detached'), 'AD-RT',
             [r'has /SubFilter /adbe.pkcs7.detached, not /SubFilter /ETSI.CAdES.detached \(AD-RT\)']),
            ('/Reason, /Cert and no /M under AD-RB', self.cades_file(
                Cades(alice, AD_RB_POLICY), b'/Reason (ok) /Cert <3000>'), 'AD-RB',
             [r'has a /Reason entry', r'has a /Cert entry \(AD-RB\)', r'has no /M string']),
        ]
        results = run_checkers(['--profile', profile, '--tsa-ca', self.tsa.root,
                                self.write(name, pdf)] for name, pdf, profile, _ in cases)
        for (name, _, _, patterns), (status, lines) in zip(cases, results):
            with self.subTest(name):
                self.assertEqual((status, len(lines)), (1, len(patterns)), lines)
                for pattern in patterns:
                    self.assertTrue(any(re.search('^FAIL signature 1 of 1: .*' + pattern, line)
                                        for line in lines), (pattern, lines))

    def test_time_stamp_under_another_root(self):
        pdf = self.cades_file(Cades(self.alice, AD_RT_POLICY, unsigned=self.stamped()))
        status, lines = run_checker('--profile', 'AD-RT', '--tsa-ca', self.alice.pem,
                                    self.write('AD-RT', pdf))
        self.assertEqual((status, len(lines)), (1, 1), lines)
        self.assertRegex(lines[0], r'^FAIL signature 1 of 1: the SignerInfo: openssl ts -verify'
                                   r' rejects the time-stamp token')

    def test_bad_usage_exits_2(self):
        one, not_a_cert = self.write('one', self.one), self.write('not-a-cert', b'x')
        cases = [
            ('no arguments', []),
            ('too many arguments', [one, self.alice.pem, self.bob.pem]),
            ('missing file', [self.dir / 'missing.pdf']),
            ('certificate that is none', [one, not_a_cert]),
            ('unknown profile', ['--profile', 'AD-RC', one]),
            ('profile without a name', [one, '--profile']),
            ('time-stamped profile without --tsa-ca', ['--profile', 'PAdES-B-T', one]),
            ('TSA root that is no certificate',
             ['--profile', 'AD-RT', '--tsa-ca', not_a_cert, one]),
        ]
        for name, args in cases:
            with self.subTest(name):
                status, lines = run_checker(*args)
                self.assertEqual(status, 2, lines)


if __name__ == '__main__':
    unittest.main()
