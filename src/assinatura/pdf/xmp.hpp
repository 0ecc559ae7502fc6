#pragma once

#include <expected>
#include <string>
#include <string_view>

// XMP metadata read as the XML it is, for the one question the seal asks of it: does the file
// say it is PDF/A?
namespace chancela::pdf {

// Whether the XMP packet `xmp` (the bytes of a /Metadata stream) holds the PDF/A identification
// property "part" of the namespace http://www.aiim.org/pdfa/ns/id/, whatever prefix binds it (or
// the default namespace), as an element or as an attribute. The packet is read in UTF-8, UTF-16
// or UTF-32 (either byte order), told by a byte order mark or by its first bytes, and must be
// well-formed XML with well-formed namespaces; it may hold no document type declaration.
// Otherwise the error says, in Portuguese, why it cannot be read ("XML malformado: ... (caractere
// 12)", "UTF-16 inválido no byte 40", ...).
std::expected<bool, std::string> xmp_claims_pdf_a(std::string_view xmp);

} // namespace chancela::pdf
