/*
 * Maps qpdf's faults to the texts callers see. Thrown exceptions come in through
 * describe_current_fault and collected warnings through take_warning; both pass a QPDFExc to
 * describe, so the same damage reads the same either way. describe goes by the error code first,
 * then by words in the message, then by the file position.
 */
#include "assinatura/pdf/qpdf_seam.hpp"

#include <array>
#include <exception>
#include <new>
#include <string_view>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFSystemError.hh>

#include "comum/text.hpp"

namespace chancela::pdf {
namespace {

// `found` must itself be in lower case, as describe lowers only the message: "/Prev" would never
// match.
struct Clue {
    std::string_view found;       // part of qpdf's message, compared in lower case
    std::string_view description; // what callers see
};

// First match wins: the more specific clues come first.
constexpr std::array damage_clues{
    Clue{"/prev", "Invalid cross-reference table (invalid start value in Prev field)"},
    Clue{"cross-reference stream", "Invalid cross-reference table (invalid stream start value)"},
    Clue{"xref stream", "Invalid cross-reference table (invalid stream start value)"},
    Clue{"startxref", "Invalid file trailer"},
    Clue{"trailer", "Invalid file trailer"},
    Clue{"xref", "Invalid cross-reference table (could not parse xref)"},
    Clue{"header", "Invalid file header"},
    Clue{"loop", "Could not dereference an object; possible reference loop"},
    Clue{"object id", "The object id found did not match the requested object"},
    Clue{"nesting", "Too deep embedding of ()'s."},
    Clue{"/encrypt", "the /Encrypt dictionary is missing"},
    Clue{"/r or /v", "unsupported revision"},
    Clue{"key length", "unsupported key length"},
    Clue{"/perms", "the supplied password is incorrect"},
    Clue{"encrypt", "the document uses an encryption scheme that is not supported"},
    Clue{"decrypt", "the object is not capable of being decrypted"},
};

std::string describe(const QPDFExc& fault) {
    const std::string& detail = fault.getMessageDetail();
    switch (fault.getErrorCode()) {
    case qpdf_e_password:
        return "the supplied password is incorrect";
    case qpdf_e_system:
        return detail;
    default:
        break;
    }
    const std::string text = ascii_lower(detail);
    // "expected 12 0 obj": another object, or none, stands where the xref says object 12 is.
    if (text.starts_with("expected ") && text.ends_with(" obj")) {
        return "The object id found did not match the requested object";
    }
    // Order decides here: "startxref" contains "xref" and "/encrypt" contains "encrypt", so with
    // the shorter clue first the longer one would never be reached.
    for (const Clue& clue : damage_clues) {
        if (text.find(clue.found) != std::string::npos) {
            return std::string(clue.description);
        }
    }
    // Asked after the clues, so that a message about a key length or revision keeps its narrower
    // text.
    if (fault.getErrorCode() == qpdf_e_unsupported) {
        return "the document uses an encryption scheme that is not supported";
    }
    // Position 0 gives no usable place and falls through to the message itself; 512 gives "Invalid
    // object at byte 512".
    if (fault.getFilePosition() > 0) {
        return format("Invalid object at byte {}", static_cast<long long>(fault.getFilePosition()));
    }
    return format("Syntax error: {}", detail);
}

} // namespace

std::string describe_current_fault() {
    try {
        // Rethrows the exception being handled to sort it by type; with none, this ends in
        // std::terminate. The handlers for derived types must stand before std::exception.
        throw;
    } catch (const QPDFExc& fault) {
        return describe(fault);
    } catch (const QPDFSystemError& fault) {
        return fault.what();
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& fault) {
        return fault.what();
    } catch (...) {
        return "unknown fault";
    }
}

std::optional<std::string> take_warning(QPDF& pdf) {
    // getWarnings also empties qpdf's list, so warnings after the first are dropped here.
    const auto warnings = pdf.getWarnings();
    if (warnings.empty()) {
        return std::nullopt;
    }
    return describe(warnings.front());
}

} // namespace chancela::pdf
