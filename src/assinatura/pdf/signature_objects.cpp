#include "assinatura/pdf/signature_objects.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "assinatura/pdf/qpdf_seam.hpp"
#include "comum/civil_time.hpp"
#include "comum/text.hpp"
#include "plataforma/sistema/clock.hpp"

namespace chancela::pdf {
namespace {

using Handle = QPDFObjectHandle;

// Whether `handle` resolves to an object of that kind; an object that cannot be read is none.
bool readable_dictionary(Handle handle) {
    return with_qpdf([&] { return handle.isDictionary(); }).value_or(false);
}
bool readable_array(Handle handle) {
    return with_qpdf([&] { return handle.isArray(); }).value_or(false);
}

// Readers hold object numbers in 23 bits: new objects stay within this one.
constexpr long long highest_number_readers_take = 8'388'607;

// A seal placed in another document: its page is none of this one's.
constexpr std::string_view seal_of_another_document =
    "Erro interno: o selo foi posicionado em outro documento PDF";

// "Signature1", or the first "SignatureN" the file does not hold: two fields of one name would
// be one field to a reader, hiding an earlier signature.
std::string free_field_name(const std::set<std::string>& taken) {
    for (int n = 1;; ++n) {
        std::string name = format("Signature{}", n);
        if (!taken.contains(name)) {
            return name;
        }
    }
}

Handle name(std::string_view text) {
    return Handle::newName(std::string(text));
}
Handle text(std::string_view value) {
    return Handle::newString(std::string(value));
}

Handle signature_field(std::string_view field_name, const Handle& signature) {
    Handle field = Handle::newDictionary();
    field.replaceKey("/Type", name("/Annot"));
    field.replaceKey("/Subtype", name("/Widget"));
    field.replaceKey("/FT", name("/Sig"));
    field.replaceKey("/T", text(field_name));
    field.replaceKey("/V", signature);
    field.replaceKey("/Rect", Handle::newArray(std::vector<Handle>(4, Handle::newInteger(0))));
    return field;
}

Handle signature_dictionary(std::chrono::system_clock::time_point when,
                            const SignatureFormat& form) {
    Handle sig = Handle::newDictionary();
    sig.replaceKey("/Type", name("/Sig"));
    sig.replaceKey("/Filter", name("/Adobe.PPKLite"));
    sig.replaceKey("/SubFilter", name(form.sub_filter));
    sig.replaceKey("/M", text(pdf_date(when)));
    sig.replaceKey("/Name", text("Assinatura Digital"));
    if (form.reason) {
        sig.replaceKey("/Reason", text("Documento assinado digitalmente"));
    }
    sig.replaceKey("/Location", text("Brasil"));
    // As many zero bytes as the placeholder has room for; the writer writes them as digits.
    sig.replaceKey("/Contents", text(std::string(form.contents_bytes, '\0')));
    // Filled in by the writer once the file's layout is known.
    sig.replaceKey("/ByteRange", Handle::newArray(std::vector<Handle>(4, Handle::newInteger(0))));
    return sig;
}

// Lists `field` in the AcroForm dictionary `form` (held directly or as an object) after the
// fields it lists, and sets SigFlags 3. Records the Fields array when it is an object of its own.
// A Fields array that already ends with the field (it is also the /Annots array of the seal's
// page, which got it first) keeps it once.
void list_field(Handle form, const Handle& field, std::vector<QPDFObjGen>& written) {
    Handle fields = form.getKey("/Fields");
    if (readable_array(fields)) {
        const int count = fields.getArrayNItems();
        if (count == 0 || fields.getArrayItem(count - 1).getObjGen() != field.getObjGen()) {
            fields.appendItem(field);
        }
        if (fields.isIndirect()) {
            written.push_back(fields.getObjGen());
        }
    } else {
        form.replaceKey("/Fields", Handle::newArray(std::vector<Handle>{field}));
    }
    form.replaceKey("/SigFlags", Handle::newInteger(3));
}

// The AcroForm dictionary the catalog reaches, if any.
std::optional<Handle> acro_form(const PdfDocument& document) {
    Handle catalog = document.catalog();
    Handle form = catalog.getKey("/AcroForm");
    return readable_dictionary(form) ? std::optional(form) : std::nullopt;
}

std::expected<void, std::string> add_objects(PdfDocument& document,
                                             const SignatureFormat& signature_form,
                                             const std::optional<Seal>& seal) {
    QPDF& pdf = document.qpdf();
    Handle root = document.catalog();
    const FileSurvey& survey = document.survey();
    const std::optional<Handle> found_form = acro_form(document);
    const bool form_found = found_form.has_value();
    Handle form = form_found ? *found_form : Handle::newNull();
    const long long n = survey.highest_number; // room_for_signature checked the numbers after it

    if (seal && !seal->place.belongs_to(document)) {
        return std::unexpected(std::string(seal_of_another_document));
    }

    SignatureObjects added;
    added.field = QPDFObjGen(static_cast<int>(n + 1), 0);
    added.signature = QPDFObjGen(static_cast<int>(n + 2), 0);
    added.written = {added.field, added.signature};
    const long long after_form = n + (form_found ? 3 : 4);
    added.size = static_cast<int>(after_form + (seal ? 1 : 0));

    // Each object is in the document before anything refers to it (qpdf drops a dictionary
    // entry whose reference leads nowhere).
    const auto when = std::chrono::system_clock::now();
    const std::string field_name = free_field_name(survey.names);
    pdf.replaceObject(added.signature, signature_dictionary(when, signature_form));
    pdf.replaceObject(added.field, signature_field(field_name, pdf.getObject(added.signature)));
    Handle field = pdf.getObject(added.field);
    if (seal) {
        SealText text = seal->text;
        text.when = when;
        text.utc_offset = sistema::local_utc_offset(when);
        show_seal(pdf, field, seal->place, seal_lines(text),
                  QPDFObjGen(static_cast<int>(after_form), 0), added.written);
    }

    if (form_found) {
        // An AcroForm object of its own, or a dictionary held in the catalog itself.
        added.written.push_back(form.isIndirect() ? form.getObjGen() : root.getObjGen());
        list_field(form, field, added.written);
    } else {
        // Missing, or a reference to nothing readable (a null object): the catalog gets a new
        // AcroForm, so that readers find the signature.
        const QPDFObjGen form_id(static_cast<int>(n + 3), 0);
        Handle new_form = Handle::newDictionary();
        new_form.replaceKey("/Fields", Handle::newArray(std::vector<Handle>{field}));
        new_form.replaceKey("/SigFlags", Handle::newInteger(3));
        pdf.replaceObject(form_id, new_form);
        root.replaceKey("/AcroForm", pdf.getObject(form_id));
        added.written.push_back(form_id);
        added.written.push_back(root.getObjGen());
    }

    std::sort(added.written.begin(), added.written.end());
    added.written.erase(std::unique(added.written.begin(), added.written.end()),
                        added.written.end());
    document.set_signature_objects(std::move(added));
    return {};
}

// `work`'s outcome; a fault below the catalog while it runs (an object that reads badly while it
// is changed) is a fault of what the catalog reaches.
std::expected<void, std::string>
below_catalog(const std::function<std::expected<void, std::string>()>& work) {
    std::expected<void, std::string> outcome;
    if (const auto ran = with_qpdf([&] { outcome = work(); }); !ran) {
        return std::unexpected(format("Erro ao obter objeto catálogo: {}", ran.error()));
    }
    return outcome;
}

} // namespace

std::string pdf_date(std::chrono::system_clock::time_point when) {
    const CivilTime t = civil_time(when);
    char text[32];
    std::snprintf(text, sizeof text, "D:%04d%02u%02u%02d%02d%02d+00'00'", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return text;
}

std::expected<void, std::string> room_for_signature(const PdfDocument& document,
                                                    const FileSurvey& survey, bool seal) {
    // The field, the signature, a new AcroForm, the seal's appearance, and a cross-reference
    // stream numbered last.
    const int numbers = (acro_form(document) ? 2 : 3) + (seal ? 1 : 0) +
                        (document.last_xref_kind() == XrefKind::stream ? 1 : 0);
    if (survey.highest_number > highest_number_readers_take - numbers) {
        return std::unexpected(format("O PDF não tem números de objeto livres para a assinatura: "
                                      "usa números até {} e os leitores aceitam até {}",
                                      survey.highest_number, highest_number_readers_take));
    }
    return {};
}

std::expected<void, std::string> add_signature_objects(PdfDocument& document,
                                                       const SignatureFormat& form,
                                                       const std::optional<Seal>& seal) {
    return below_catalog([&] { return add_objects(document, form, seal); });
}

} // namespace chancela::pdf
