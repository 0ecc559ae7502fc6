#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "assinatura/pdf/document.hpp"
#include "assinatura/pdf/placed_seal.hpp"
#include "assinatura/pdf/seal.hpp"
#include "assinatura/pdf/signature_format.hpp"

namespace chancela::pdf {

// The default form's /Contents placeholder: this many zero bytes, 16384 hexadecimal digits in
// the file (a CAdES profile has a larger one: SignatureFormat::contents_bytes).
inline constexpr std::size_t placeholder_bytes = 8192;

// The signing time as a PDF date in UTC: "D:20250314093005+00'00'".
std::string pdf_date(std::chrono::system_clock::time_point when);

// Adds to the document, with N the highest object number the file defines or refers to (see
// FileSurvey): the invisible signature field N+1 (named "Signature1", or the first "SignatureN"
// the file does not hold), the signature dictionary N+2 in `form` (its /SubFilter, /Reason
// and the room of its /Contents placeholder) with a
// /ByteRange to be filled, and, when the catalog reaches no AcroForm dictionary, a new AcroForm
// N+3. The AcroForm the catalog reaches lists the new field after the fields it listed and gets
// SigFlags 3. Records what the update must write in the document. The file's own refusals came
// at intake (load_pdf_for_signing); the error here is "Erro ao obter objeto catálogo: {}" for a
// fault in what the catalog reaches while it is changed.
//
// With a `seal`, the field is the seal's widget where place_seal put it in this same document
// (show_seal: listed in its page's /Annots, with an appearance stream numbered after the
// AcroForm that draws the seal's lines upright as the page is shown). The seal's text takes the
// signing time. A place made in another document is refused ("Erro interno: o selo foi
// posicionado em outro documento PDF") before anything is added.
struct Seal {
    PlacedSeal place;
    SealText text;
};
std::expected<void, std::string>
add_signature_objects(PdfDocument& document,
                      const SignatureFormat& form = signature_format(std::nullopt),
                      const std::optional<Seal>& seal = std::nullopt);

// Whether the objects add_signature_objects makes, numbered after `survey`'s highest number, stay
// within what readers take (8388607); a `seal` takes one number more. Error: "O PDF não tem
// números de objeto livres para a assinatura: usa números até {} e os leitores aceitam até
// 8388607".
std::expected<void, std::string> room_for_signature(const PdfDocument& document,
                                                    const FileSurvey& survey, bool seal = false);

} // namespace chancela::pdf
