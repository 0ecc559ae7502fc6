#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "assinatura/pdf/document.hpp"

namespace chancela::pdf {

// The text appended to the posted file: the objects add_signature_objects recorded, a
// cross-reference section of the kind the file ends with, a trailer pointing back to the file's
// last section (/Prev) with its /Root, /Info, /ID and /Encrypt, and "startxref" ... "%%EOF".
// Offsets are into the whole file, posted bytes first.
struct IncrementalUpdate {
    std::string text;
    std::size_t contents = 0;       // the "<" that opens the signature's /Contents placeholder
    std::size_t contents_bytes = 0; // the bytes it has room for (twice as many digits)
    std::size_t byte_range = 0;     // the "[" that opens its fixed-width /ByteRange
};

// Writes the update for a document that add_signature_objects has prepared. The error is the
// description of the fault qpdf met while reading what the update rewrites.
std::expected<IncrementalUpdate, std::string> write_incremental_update(PdfDocument& document);

// Fills the /ByteRange of an update's `text` that write_incremental_update laid out after
// `posted_size` posted bytes: [0 a b c] with a the offset of the /Contents "<", b the offset after
// its ">" and c the length of the rest of the whole file.
void fill_byte_range(std::string& text, std::size_t posted_size, const IncrementalUpdate& update);

} // namespace chancela::pdf
