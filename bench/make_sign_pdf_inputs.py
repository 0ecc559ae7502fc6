#!/usr/bin/env python3
"""make_sign_pdf_inputs.py OUT_DIR: the PDF files of the PDF signing benchmark.

  small.pdf   about 2 KB: one page of text
  medium.pdf  about 1 MB: 2,000 small pages of text, so about 4,000 objects: a big object graph of
              which the update touches little
  large.pdf   about 1.5 MB: 100 pages, each with its text and an incompressible 12.4 KB image
  *-field.pdf  the same files with an empty signature field (object 'field' in fields.txt),
               which is what mutool sign fills in
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'tests', 'assinatura', 'pdf'))
from make_corpus import build, stream  # noqa: E402

FONT = b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'


def pages(count, image_bytes, text_lines, empty_field):
    """Objects: 1 catalog, 2 pages, 3 font, 4 info, [5 AcroForm, 6 field], then per page
    page, content[, image]."""
    rng = random.Random(7)
    objects = [None, None, FONT, b'<< /Producer (chancela bench) /Title (Documento) >>']
    if empty_field:
        objects += [b'<< /Fields [6 0 R] >>', None]
    kids = []
    for p in range(count):
        page = len(objects) + 1
        kids.append(page)
        text = b''.join(b'BT /F1 10 Tf 30 %d Td (Linha %d da pagina %d do documento de teste) Tj ET\n'
                        % (760 - 14 * i, i + 1, p + 1) for i in range(text_lines))
        resources = b'/Font << /F1 3 0 R >>'
        if image_bytes:
            resources += b' /XObject << /Im1 %d 0 R >>' % (page + 2)
            text += b'q 200 0 0 75 30 40 cm /Im1 Do Q\n'
        annots = b' /Annots [6 0 R]' if empty_field and p == 0 else b''
        objects.append(b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R'
                       b' /Resources << %s >>%s >>' % (page + 1, resources, annots))
        objects.append(stream(text))
        if image_bytes:
            width = 200
            data = rng.randbytes(image_bytes // width * width)
            objects.append(b'<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray'
                           b' /BitsPerComponent 8 /Length %d >>\nstream\n' % (width, len(data) // width, len(data))
                           + data + b'\nendstream')
    objects[0] = b'<< /Type /Catalog /Pages 2 0 R%s >>' % (b' /AcroForm 5 0 R' if empty_field else b'')
    objects[1] = b'<< /Type /Pages /Kids [%s] /Count %d >>' % (b' '.join(b'%d 0 R' % k for k in kids), count)
    if empty_field:
        objects[5] = (b'<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [0 0 0 0] /F 132'
                      b' /P %d 0 R >>' % kids[0])
    return build(objects, info=4)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    shapes = {'small': (1, 0, 20), 'medium': (2000, 0, 4), 'large': (100, 12400, 30)}
    for name, (count, image, lines) in shapes.items():
        for suffix, field in (('', False), ('-field', True)):
            with open(os.path.join(out, name + suffix + '.pdf'), 'wb') as f:
                f.write(pages(count, image, lines, field))


if __name__ == '__main__':
    main()
