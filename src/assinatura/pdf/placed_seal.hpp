#pragma once

#include <array>
#include <expected>
#include <string>
#include <vector>

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "assinatura/pdf/document.hpp"
#include "comum/seal_placement.hpp"

class QPDF;

// The visible seal among a document's objects: where a request's placement puts it (its page,
// its rectangle, the page's turn), and the widget and appearance stream that show it there.
namespace chancela::pdf {

// Where a seal goes in one open document: its page, a handle into that document's own objects;
// the rectangle in the page's coordinates (x1 < x2, y1 < y2); and the page's turn as readers
// show it (/Rotate brought to 0, 90, 180 or 270). Made by place_seal, good for as long as the
// document it was placed in is open and unchanged.
struct PlacedSeal {
    QPDFObjectHandle page;
    std::array<double, 4> rect{};
    int rotate = 0;

    // Whether this is a place in `document` (its page is one of that document's objects).
    bool belongs_to(PdfDocument& document) const;
};

// Where `placement` puts the seal in `document`, or why it cannot go there. The seal's own
// rectangle, and any rectangle asked for, lies in the part of the page readers show: its crop box
// cut down to its media box. Errors: a PDF/A file or one whose XMP metadata cannot be read (it
// may say PDF/A), no object number free for the appearance (room_for_signature's text), a
// damaged page tree (a page twice, one not an object of its own, a kid that is neither a page nor
// a node of pages), a page the file does not have, one without a readable media box, a rectangle
// outside the shown part or of no size; "Erro ao obter objeto catálogo: {}" for a fault in what
// the catalog reaches. The signing flow asks before it opens the token, so that a seal that has
// no place costs no PIN, and hands the place on to add_signature_objects.
std::expected<PlacedSeal, std::string> place_seal(PdfDocument& document,
                                                  const SealPlacement& placement);

// Makes `field` the seal's widget at `placed` (/Rect, /P, flags Print and Locked) whose normal
// appearance, the object `drawn`, draws `lines` (UTF-8) upright as the page is shown, and lists
// it in the page's /Annots. Records in `written` what the update must write: `drawn`, and the
// page or its /Annots array when that is an object of its own. qpdf's faults are thrown: call it
// where they are caught (add_signature_objects does).
void show_seal(QPDF& pdf, const QPDFObjectHandle& field, const PlacedSeal& placed,
               const std::vector<std::string>& lines, QPDFObjGen drawn,
               std::vector<QPDFObjGen>& written);

} // namespace chancela::pdf
