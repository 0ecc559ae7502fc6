#pragma once

#include <expected>
#include <string>

#include "assinatura/pdf/document.hpp"

namespace chancela::pdf {

// Reads the file's bytes and, through qpdf, the objects whose bytes do not tell everything (those
// in object streams, and those with a possible /T name or a comment). A fault that a reader could
// get past only by rebuilding the cross-reference table (an entry that leads to another object or
// to none) fails with the fault's description ("The object id found did not match the requested
// object", ...): an update would point into the damage. Faults inside an object (a duplicated
// key, a stream's wrong /Length) leave the table sound and are no failure.
std::expected<FileSurvey, std::string> survey_file(PdfDocument& document);

} // namespace chancela::pdf
