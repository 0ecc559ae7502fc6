#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "comum/seal_placement.hpp"

// What the PDF fuzz targets share: the signing path as the service runs it for a posted file,
// and the properties every signed file must have. A refusal is always an acceptable outcome; a
// signed file that breaks a property, a crash or a sanitizer report is a fault.
namespace chancela::fuzz::pdf {

// Posts `file`: Base64 as the request carries it, load_pdf_for_signing, then sign_pdf_document
// (which adds the signature objects, with a visible seal where `seal` puts one, and writes the
// update) with a stand-in signer that returns a
// fixed 256-byte value and the test certificate. When a signed file comes back, checks it with
// check_signed_file and also that the digest handed to the signer is the digest of the bytes the
// /ByteRange covers. Returns whether the file was signed.
bool sign_and_check(std::span<const std::uint8_t> file,
                    const std::optional<SealPlacement>& seal = std::nullopt);

// The properties of `signed_file` as the signature of `posted`:
// - it opens in qpdf without recovery, and `posted` is its exact prefix;
// - its last /ByteRange [0 a b c] leaves out exactly the /Contents <hex> string of the update:
//   '<' at a, '>' at b-1, hexadecimal digits between, and b + c is the length of the file;
// - every cross-reference entry of the update points at its "n g obj", and the update rewrites
//   no object of the posted file but the catalog, its AcroForm and the AcroForm's /Fields array,
//   and with a `seal` its page and the page's /Annots array, and those keep what they held (the
//   form lists the new field after its fields, the page's /Annots the widget after its own);
// - with a `seal`, the field is a widget with an appearance stream on the page the placement
//   names, as readers count pages, and its /Rect (the one asked for, if any) lies in the part of
//   the page readers show (the crop box within the media box);
// - the new objects take numbers of at most 8,388,607 that the posted file never used: no
//   "n g R", "n g obj" or cross-reference entry of it names them (a reference of the posted file
//   that led nowhere must keep leading nowhere), and the trailer's /Size exceeds every number;
// - exactly one new signature field, reached from the AcroForm's /Fields, whose /V is the new
//   signature dictionary with that /ByteRange, and whose fully qualified name no other field has
//   (fields are found through /Fields, recursively, and through every page's /Annots);
// - the posted file needed no reconstruction: each of its cross-reference entries points at its
//   "n g obj", and each object in an object stream can be read.
void check_signed_file(std::span<const std::uint8_t> posted,
                       std::span<const std::uint8_t> signed_file,
                       const std::optional<SealPlacement>& seal = std::nullopt);

} // namespace chancela::fuzz::pdf
